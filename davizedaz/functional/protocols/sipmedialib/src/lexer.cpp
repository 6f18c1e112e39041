/*
 * Cuts tokens out of a writable text buffer by trying a zero-terminated list of kinds at one
 * position, where a kind is either a literal character or an index into a table of recognizer
 * functions. A match at the lexer's own position moves the lexer, while the At variants move only
 * a position held by the caller. A requested NUL terminator is held back until the lexer next
 * moves, so the delimiter behind a token can still be matched. Tokens point into the buffer and
 * are not copied; error texts go to an optional string pool.
 */
#include "lexer.h"

#include <glib.h>

#include <cassert>
#include <cstdarg>
#include <cstdio>

namespace {

const LexTokenTable kNoTokens = {nullptr, 0};

// Matches the kinds of the list at position p; on a match the token is
// text + p with the returned length.
LexKind matchAt(const Lexer* lex, const LexKind* kinds, uint32_t p, uint32_t* tokenLength)
{
    *tokenLength = 0;
    // The order of the list decides: the first kind that matches wins, even if a later one would
    // take more text.
    for (const LexKind* k = kinds; k && *k; ++k) {
        LexKind kind = *k;
        if (kind >= 2 && kind <= 127) {
            if (p + 1 > lex->length) return LEX_END;
            if (static_cast<unsigned char>(lex->text[p]) == kind) {
                *tokenLength = 1;
                return kind;
            }
            continue;
        }
        if (kind >= LEX_TABLE_BASE) {
            uint32_t index = kind - LEX_TABLE_BASE;
            if (index >= lex->tokens->count) g_error("Lexer: token kind %u outside the token table", kind);
            if (p >= lex->length) return LEX_END;
            uint32_t r = lex->tokens->entries[index].fn(lex->text + p, lex->length - p);
            // An error ends the whole list, whereas zero only means that this kind does not fit
            // and the next one gets its turn.
            if (r == LEX_TOKEN_ERROR) return LEX_ERROR;
            if (r == 0) continue;
            if (r > lex->length - p) r = lex->length - p;  // a recognizer never hands out more than remains
            *tokenLength = r;
            return kind;
        }
    }
    return LEX_NONE;
}

inline bool isMatch(LexKind k) { return (k >= 2 && k <= 127) || k >= LEX_TABLE_BASE; }

} // namespace

void Lexer_init(Lexer* lex, char* text, uint32_t length, const LexTokenTable* tokens, StrPool* errorPool)
{
    assert(lex && (text || length == 0));
    lex->text = text;
    lex->length = length;
    lex->position = 0;
    lex->tokens = tokens ? tokens : &kNoTokens;
    lex->lastError = nullptr;
    lex->errorPool = errorPool;
    lex->terminatorPos = 0;
    lex->terminatorPending = false;
}

void Lexer_flushTerminate(Lexer* lex)
{
    assert(lex);
    if (!lex->terminatorPending) return;
    // A token that runs to the end of the text gets no NUL here, because that byte lies outside
    // the given length.
    if (lex->terminatorPos < lex->length) lex->text[lex->terminatorPos] = '\0';
    lex->terminatorPending = false;
}

LexKind Lexer_mGet(Lexer* lex, const LexKind* kinds, const char** token, uint32_t* tokenLength, bool terminate)
{
    assert(lex);
    const char* tok = nullptr;
    uint32_t len = 0;
    LexKind r = LEX_NONE;
    // There is room for one pending terminator only, so a second request is turned down with
    // LEX_NONE before anything is matched. A call with terminate false still works and settles the
    // first one.
    if (terminate && lex->terminatorPending) {
        g_debug("Lexer_mGet: Cannot terminate while another terminate is pending\n");
    } else {
        r = matchAt(lex, kinds, lex->position, &len);
        if (isMatch(r)) {
            tok = lex->text + lex->position;
            lex->position += len;
            // Must follow the match: in "abc:12" the ':' has to be read as a token before it
            // becomes the NUL that ends "abc".
            Lexer_flushTerminate(lex);
            if (terminate) {
                lex->terminatorPos = lex->position;
                lex->terminatorPending = true;
            }
        } else {
            len = 0;
        }
    }
    if (token) *token = tok;
    if (tokenLength) *tokenLength = len;
    return r;
}

LexKind Lexer_get(Lexer* lex, LexKind kind, const char** token, uint32_t* tokenLength, bool terminate)
{
    const LexKind kinds[2] = {kind, 0};
    return Lexer_mGet(lex, kinds, token, tokenLength, terminate);
}

LexKind Lexer_mGetAt(Lexer* lex, const LexKind* kinds, uint32_t* position)
{
    assert(lex && position);
    // Zero stands for the lexer's own position, so a caller starts with 0 and passes the updated
    // value on to chain matches.
    if (*position == 0) *position = lex->position;
    uint32_t len = 0;
    LexKind r = matchAt(lex, kinds, *position, &len);
    if (isMatch(r)) *position += len;
    return r;
}

LexKind Lexer_getAt(Lexer* lex, LexKind kind, uint32_t* position)
{
    const LexKind kinds[2] = {kind, 0};
    return Lexer_mGetAt(lex, kinds, position);
}

void Lexer_setPos(Lexer* lex, uint32_t position)
{
    assert(lex);
    Lexer_flushTerminate(lex);
    lex->position = position <= lex->length ? position : lex->length;
}

void Lexer_takeTo(Lexer* lex, uint32_t position, const char** token, uint32_t* tokenLength)
{
    assert(lex);
    if (position > lex->length) position = lex->length;
    // A target behind the lexer gives an empty token; without this the unsigned subtraction below
    // would wrap to a huge length.
    if (position < lex->position) position = lex->position;
    if (token) *token = lex->text + lex->position;
    if (tokenLength) *tokenLength = position - lex->position;
    lex->position = position;
    Lexer_flushTerminate(lex);
}

uint32_t Lexer_getPos(const Lexer* lex)
{
    assert(lex);
    return lex->position;
}

void Lexer_storeError(Lexer* lex, const char* format, ...)
{
    assert(lex && format);
    char text[LEXER_ERROR_MAX];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) return;
    if (!lex->errorPool) {
        g_debug("Lexer_storeError: No pool supplied\n");
        return;
    }
    // vsnprintf returns the full length even when it cut the text, so the count is capped at what
    // the array holds.
    uint32_t len = uint32_t(n) < sizeof text ? uint32_t(n) : uint32_t(sizeof text - 1);
    // If the pool is full this stores null, and an earlier message is no longer reported.
    lex->lastError = StrPool_addStringN(lex->errorPool, text, len);
}

const char* Lexer_getError(const Lexer* lex)
{
    assert(lex);
    return lex->lastError;
}
