// Helpers shared by the SDP sources.
#pragma once

#include <cstdint>
#include <cstring>

#include "commontok.h"
#include "lexer.h"
#include "sdptok.h"
#include "strbuf.h"
#include "strpool.h"

namespace sdpint {

// The token helpers run several times per line; forced inline, a constant
// kind folds the switch of get() away.
#if defined(__GNUC__)
#define SDPINT_INLINE inline __attribute__((always_inline))
#else
#define SDPINT_INLINE inline
#endif

SDPINT_INLINE uint32_t spanOf(const Lexer* lx, uint32_t mask)
{
    uint32_t p = lx->position;
    while (p < lx->length) {
        unsigned char c = static_cast<unsigned char>(lx->text[p]);
        if (c >= 128 || !(commontok_charClass[c] & mask)) break;
        ++p;
    }
    return p - lx->position;
}

// Lexer_get for one kind, without a terminator. The kinds the decoder asks
// for most are matched here directly, with the token table's meaning; the
// rest go through the lexer.
SDPINT_INLINE bool get(Lexer* lx, LexKind k, const char** t = nullptr, uint32_t* n = nullptr)
{
    if (lx->terminatorPending) return Lexer_get(lx, k, t, n, false) == k;
    uint32_t len = 0;
    const uint32_t p = lx->position;
    switch (k) {
    case SDPTOK_DIGITS: len = spanOf(lx, CC_DIGIT); break;
    case SDPTOK_BLANKS: len = spanOf(lx, CC_BLANK); break;
    case SDPTOK_LOWER: len = spanOf(lx, CC_LOWER); break;
    case SDPTOK_ALNUM: len = spanOf(lx, CC_ALNUM); break;
    case SDPTOK_ALNUM_DASH: len = spanOf(lx, CC_ALNUM | CC_DASH); break;
    case SDPTOK_ALNUM_UNDERSCORE: len = spanOf(lx, CC_ALNUM | CC_UNDERSCORE); break;
    case SDPTOK_BASE64: len = spanOf(lx, CC_ALNUM | CC_BASE64_EXTRA); break;
    case SDPTOK_BASE64_NOPAD: len = spanOf(lx, CC_ALNUM | CC_BASE64_NOPAD_EXTRA); break;
    case SDPTOK_REST_OF_LINE: {
        uint32_t e = p;
        while (e < lx->length && lx->text[e] != '\r' && lx->text[e] != '\n') ++e;
        if (e == p || e == lx->length) len = 0;  // empty, or no line end: the table's error
        else len = e - p;
        break;
    }
    default:
        if (k >= 2 && k <= 127) {
            len = p < lx->length && static_cast<unsigned char>(lx->text[p]) == k ? 1 : 0;
            break;
        }
        return Lexer_get(lx, k, t, n, false) == k;
    }
    if (len == 0) {
        if (t) *t = nullptr;
        if (n) *n = 0;
        return false;
    }
    if (t) *t = lx->text + p;
    if (n) *n = len;
    lx->position = p + len;
    return true;
}

inline bool isMatchKind(LexKind k) { return (k >= 2 && k <= 127) || k >= LEX_TABLE_BASE; }

// True when a letter or digit stands at the position.
inline bool alnumAhead(const Lexer* lx)
{
    return lx->position < lx->length && commontok_isCharClass(lx->text[lx->position], CC_ALNUM);
}

inline bool peekDigit(const Lexer* lx)
{
    return lx->position < lx->length && lx->text[lx->position] >= '0' && lx->text[lx->position] <= '9';
}

inline bool peekChar(const Lexer* lx, char c)
{
    return lx->position < lx->length && lx->text[lx->position] == c;
}

inline bool atLineEnd(const Lexer* lx)
{
    return lx->position >= lx->length || lx->text[lx->position] == '\r' || lx->text[lx->position] == '\n';
}

// Skips blanks; true when the line ends there.
inline bool restIsBlank(Lexer* lx)
{
    uint32_t p = lx->position;
    while (p < lx->length && (lx->text[p] == ' ' || lx->text[p] == '\t')) ++p;
    if (p >= lx->length || lx->text[p] == '\r' || lx->text[p] == '\n') {
        Lexer_setPos(lx, p);
        return true;
    }
    return false;
}

// A word inside the line: up to the first blank or line end, never empty.
// (The table's word runs across line ends, which would swallow the next line.)
inline bool wordInLine(Lexer* lx, const char** t, uint32_t* n)
{
    uint32_t p = lx->position;
    while (p < lx->length) {
        char c = lx->text[p];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
        ++p;
    }
    if (p == lx->position) return false;
    Lexer_takeTo(lx, p, t, n);
    return true;
}

// RFC 4566 token-char: any visible ASCII except the separators "(),/:;<=>?@[\]{}.
struct TokenCharTable {
    bool v[256] = {};
    constexpr TokenCharTable()
    {
        for (int c = 0x21; c <= 0x7E; ++c) v[c] = true;
        for (const char* s = "\"(),/:;<=>?@[\\]{}"; *s; ++s) v[static_cast<unsigned char>(*s)] = false;
    }
};
inline constexpr TokenCharTable kTokenChars{};

inline bool isTokenChar(char c) { return kTokenChars.v[static_cast<unsigned char>(c)]; }

inline bool tokenAhead(const Lexer* lx)
{
    return lx->position < lx->length && isTokenChar(lx->text[lx->position]);
}

// A token (RFC 4566) within the line.
inline bool tokenInLine(Lexer* lx, const char** t, uint32_t* n)
{
    uint32_t p = lx->position;
    while (p < lx->length && isTokenChar(lx->text[p])) ++p;
    if (p == lx->position) return false;
    Lexer_takeTo(lx, p, t, n);
    return true;
}

// Decimal digits; wraps like the unsigned type it is stored in.
SDPINT_INLINE uint64_t toU64(const char* t, uint32_t n)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < n && t[i] >= '0' && t[i] <= '9'; ++i) v = v * 10 + uint64_t(t[i] - '0');
    return v;
}

// Decimal digits up to max. A number past max is refused and the lexer stays
// where it was: wrapped, 4294967296 would be read as 0 and 65537 as 1.
SDPINT_INLINE bool digitsUpTo(Lexer* lx, uint64_t max, uint64_t* v)
{
    const uint32_t start = lx->position;
    const char* t;
    uint32_t n;
    if (!get(lx, SDPTOK_DIGITS, &t, &n)) return false;
    uint64_t x = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t d = uint64_t(t[i] - '0');
        if (x > (max - d) / 10) {
            Lexer_setPos(lx, start);
            return false;
        }
        x = x * 10 + d;
    }
    *v = x;
    return true;
}

SDPINT_INLINE bool digits64(Lexer* lx, uint64_t* v) { return digitsUpTo(lx, UINT64_MAX, v); }

SDPINT_INLINE bool digits32(Lexer* lx, uint32_t* v, uint32_t max = UINT32_MAX)
{
    uint64_t x;
    if (!digitsUpTo(lx, max, &x)) return false;
    *v = uint32_t(x);
    return true;
}

inline bool tokEq(const char* t, uint32_t n, const char* word)
{
    for (uint32_t i = 0; i < n; ++i)
        if (word[i] == '\0' || word[i] != t[i]) return false;
    return word[n] == '\0';
}

inline int lookup(const char* t, uint32_t n, const char* const* names, int count)
{
    if (n == 0) return -1;
    for (int i = 0; i < count; ++i)
        if (names[i][0] == t[0] && tokEq(t, n, names[i])) return i;
    return -1;
}

// The rest of the line, with an empty line giving an empty text. False only
// when no line end follows at all.
inline bool restOrEmpty(Lexer* lx, StrPool* pool, const char** out)
{
    const char* t;
    uint32_t n;
    if (get(lx, SDPTOK_REST_OF_LINE, &t, &n)) {
        *out = StrPool_addStringN(pool, t, n);
        return true;
    }
    if (lx->position < lx->length && (lx->text[lx->position] == '\r' || lx->text[lx->position] == '\n')) {
        *out = StrPool_addStringN(pool, "", 0);
        return true;
    }
    return false;
}

inline void putU(StrBuf* sb, uint64_t v)
{
    if (v <= 0xFFFFFFFFu)
        StrBuf_putUInt(sb, uint32_t(v));
    else
        StrBuf_putUInt64(sb, v);
}

inline void putS(StrBuf* sb, const char* s)
{
    if (s) sb->putString(sb, s);
}

} // namespace sdpint
