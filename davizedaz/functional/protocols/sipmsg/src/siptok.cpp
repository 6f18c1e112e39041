/*
 * Measures SIP tokens at the start of a text for the lexer. A token function gets a pointer and
 * the count of bytes left and returns the length of its match, or 0 when there is none; the two
 * rest-of-line functions return LEX_TOKEN_ERROR when they find nothing. kEntries ties the
 * functions to token kinds and reaches the lexer through siptok_table. siptok_lws handles blanks
 * and folds for the others, while siptok_get takes a token from a lexer and siptok_at only looks
 * ahead.
 */
#include "sipmsg/siptok.h"


#include "commontok.h"

namespace {

inline bool isWsp(char c) { return c == ' ' || c == '\t'; }

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

// lit is given in lower case.
uint32_t literalNoCase(const char* t, uint32_t n, const char* lit, uint32_t litLen)
{
    // Only the start of the text is compared: "sipx" gives 3 for the literal "sip".
    if (n < litLen) return 0;
    for (uint32_t i = 0; i < litLen; ++i)
        if (asciiLower(t[i]) != lit[i]) return 0;
    return litLen;
}

// Length of a UTF-8 character at t (lead byte and continuation bytes), 0 when
// malformed or cut by the end of the text.
uint32_t utf8Char(const char* t, uint32_t n)
{
    // The lead byte tells how many bytes follow, up to five: C3 A9 gives 2, and C3 as the last
    // byte gives 0. n has to be at least 1, as the lead byte is read before n is tested.
    unsigned char c = static_cast<unsigned char>(t[0]);
    uint32_t more;
    if (c >= 0xC0 && c <= 0xDF) more = 1;
    else if (c >= 0xE0 && c <= 0xEF) more = 2;
    else if (c >= 0xF0 && c <= 0xF7) more = 3;
    else if (c >= 0xF8 && c <= 0xFB) more = 4;
    else if (c >= 0xFC && c <= 0xFD) more = 5;
    else return 0;
    if (n < more + 1) return 0;
    for (uint32_t i = 1; i <= more; ++i) {
        unsigned char d = static_cast<unsigned char>(t[i]);
        if (d < 0x80 || d > 0xBF) return 0;
    }
    return more + 1;
}

uint32_t tokSip(const char* t, uint32_t n) { return literalNoCase(t, n, "sip", 3); }
uint32_t tokSipScheme(const char* t, uint32_t n) { return literalNoCase(t, n, "sip:", 4); }
uint32_t tokSipsScheme(const char* t, uint32_t n) { return literalNoCase(t, n, "sips:", 5); }
uint32_t tokXDash(const char* t, uint32_t n) { return literalNoCase(t, n, "x-", 2); }
uint32_t tokQ850(const char* t, uint32_t n) { return literalNoCase(t, n, "q.850", 5); }
uint32_t tokFoo(const char* t, uint32_t n) { return n >= 3 && t[0] == 'F' && t[1] == 'o' && t[2] == 'o' ? 3 : 0; }
uint32_t tokUser(const char* t, uint32_t n) { return siptok_span(t, n, 0x38F); }
uint32_t tokPassword(const char* t, uint32_t n) { return siptok_span(t, n, 0x397); }
uint32_t tokToken(const char* t, uint32_t n) { return siptok_span(t, n, 0x407); }
uint32_t tokDigits(const char* t, uint32_t n) { return siptok_span(t, n, 0x4); }
uint32_t tokParamchar(const char* t, uint32_t n) { return siptok_span(t, n, 0x3A7); }
uint32_t tokHnvchar(const char* t, uint32_t n) { return siptok_span(t, n, 0x3C7); }
uint32_t tokReason(const char* t, uint32_t n) { return siptok_span(t, n, 0x1B87); }
uint32_t tokWord(const char* t, uint32_t n) { return siptok_span(t, n, 0x2007); }
uint32_t tokAlpha(const char* t, uint32_t n) { return siptok_span(t, n, 0x3); }

uint32_t tokHeaderRest(const char* t, uint32_t n)
{
    uint32_t i = 0;
    for (;;) {
        while (i < n && t[i] != '\r' && t[i] != '\n') ++i;
        if (i >= n) break;
        uint32_t eol = commontok_CRLF(t + i, n - i);
        // A line end with a blank after it is a fold and belongs to the value: "a\r\n b\r\n" gives
        // 5 and leaves the last CR LF unread.
        if (i + eol < n && isWsp(t[i + eol])) {
            i += eol;
            continue;
        }
        break;
    }
    return i == 0 ? LEX_TOKEN_ERROR : i;
}

uint32_t tokText(const char* t, uint32_t n)
{
    uint32_t i = 0;
    for (;;) {
        // Blanks and folds alternate with runs of visible characters: "ab cd\r\n" gives 5, as a
        // line end without a blank after it is no fold. A stray byte from 0x80 to 0xBF ends a run
        // but keeps it, while a malformed lead byte drops the whole run before it.
        uint32_t w = siptok_lws(t + i, n - i);
        if (w) {
            i += w;
            continue;
        }
        uint32_t run = 0;
        while (i + run < n) {
            unsigned char c = static_cast<unsigned char>(t[i + run]);
            if (c >= 0x21 && c <= 0x7E) {
                ++run;
                continue;
            }
            if (c >= 0x80) {
                uint32_t u = utf8Char(t + i + run, n - i - run);
                if (u == 0) {
                    // A malformed character voids its run; the token ends before it.
                    if (c >= 0xC0 && c <= 0xFD) run = 0;
                    break;
                }
                run += u;
                continue;
            }
            break;
        }
        if (run == 0) break;
        i += run;
        if (i < n) {
            unsigned char c = static_cast<unsigned char>(t[i]);
            if (c >= 0xC0 && c <= 0xFD) break;  // malformed character after a good run
        }
    }
    return i;
}

uint32_t tokQuotedString(const char* t, uint32_t n)
{
    // The length covers the blanks before the opening quote and both quotes. A string that is
    // never closed gives 0.
    uint32_t i = siptok_lws(t, n);
    if (i >= n || t[i] != '"') return 0;
    ++i;
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c == '"') return i + 1;
        if (c == '\\') {
            if (i + 1 >= n) return 0;
            unsigned char d = static_cast<unsigned char>(t[i + 1]);
            // A NUL is refused too: values are kept as C strings, and one would cut
            // the text so that it no longer reads back.
            if (d == '\0' || d == '\r' || d == '\n' || d >= 0x80) return 0;
            // Both bytes of an escape are passed at once, so an escaped quote does not end the
            // string: "a\"b" gives 6 with its outer quotes.
            i += 2;
            continue;
        }
        uint32_t w = siptok_lws(t + i, n - i);
        if (w) {
            i += w;
            continue;
        }
        if (c == 0x21 || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E)) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            uint32_t u = utf8Char(t + i, n - i);
            if (!u) return 0;
            i += u;
            continue;
        }
        return 0;
    }
    return 0;
}

uint32_t charToken(const char* t, uint32_t n, char c)
{
    // Blanks and folds on both sides are part of the token, so " ; " gives 3 and the caller need
    // not skip them.
    uint32_t i = siptok_lws(t, n);
    if (i >= n || t[i] != c) return 0;
    ++i;
    return i + siptok_lws(t + i, n - i);
}

template <char C>
uint32_t tokChar(const char* t, uint32_t n)
{
    return charToken(t, n, C);
}

uint32_t tokRaquot(const char* t, uint32_t n)
{
    // No blanks are taken before '>', and tokLaquot takes none after '<', so blanks next to the
    // enclosed text are not swallowed.
    if (n == 0 || t[0] != '>') return 0;
    return 1 + siptok_lws(t + 1, n - 1);
}
uint32_t tokLaquot(const char* t, uint32_t n)
{
    uint32_t i = siptok_lws(t, n);
    return i < n && t[i] == '<' ? i + 1 : 0;
}
uint32_t tokLdquot(const char* t, uint32_t n)
{
    uint32_t i = siptok_lws(t, n);
    // The match stops right after the quote, because blanks inside the quotes belong to the quoted
    // text.
    return i < n && t[i] == '"' ? i + 1 : 0;
}
uint32_t tokRdquot(const char* t, uint32_t n)
{
    if (n == 0 || t[0] != '"') return 0;
    return 1 + siptok_lws(t + 1, n - 1);
}

// Entries stand in the order of the SIPTOK_ kinds, as siptok_function uses the kind minus
// SIPTOK_SIP as index. The assertion below checks their number, not their order, so a new kind
// needs the same place in both lists.
const LexTokenEntry kEntries[] = {
    {SIPTOK_SIP, tokSip},
    {SIPTOK_SIP_SCHEME, tokSipScheme},
    {SIPTOK_SIPS_SCHEME, tokSipsScheme},
    {SIPTOK_X_DASH, tokXDash},
    {SIPTOK_Q850, tokQ850},
    {SIPTOK_FOO, tokFoo},
    {SIPTOK_USER, tokUser},
    {SIPTOK_PASSWORD, tokPassword},
    {SIPTOK_METHOD, tokToken},
    {SIPTOK_DIGITS, tokDigits},
    {SIPTOK_PARAMCHAR, tokParamchar},
    {SIPTOK_HNVCHAR, tokHnvchar},
    {SIPTOK_REASON_PHRASE, tokReason},
    {SIPTOK_TOKEN, tokToken},
    {SIPTOK_WORD, tokWord},
    {SIPTOK_ALPHA, tokAlpha},
    {SIPTOK_HOSTNAME, commontok_hostname},
    {SIPTOK_IPV4, commontok_IPv4address},
    {SIPTOK_IPV6_REFERENCE, commontok_IPv6reference},
    {SIPTOK_IPV6, commontok_IPv6address},
    {SIPTOK_CRLF, commontok_CRLF},
    {SIPTOK_LWS, siptok_lws},
    {SIPTOK_HEADER_REST, tokHeaderRest},
    {SIPTOK_LINE_REST, commontok_lineRest},
    {SIPTOK_TEXT, tokText},
    {SIPTOK_LWS2, siptok_lws},
    {SIPTOK_QUOTED_STRING, tokQuotedString},
    {SIPTOK_HCOLON, tokChar<':'>},
    {SIPTOK_DASH, tokChar<'-'>},
    {SIPTOK_DOT, tokChar<'.'>},
    {SIPTOK_PERCENT, tokChar<'%'>},
    {SIPTOK_BANG, tokChar<'!'>},
    {SIPTOK_PLUS, tokChar<'+'>},
    {SIPTOK_STAR, tokChar<'*'>},
    {SIPTOK_SLASH, tokChar<'/'>},
    {SIPTOK_TILDE, tokChar<'~'>},
    {SIPTOK_EQUAL, tokChar<'='>},
    {SIPTOK_LPAREN, tokChar<'('>},
    {SIPTOK_RPAREN, tokChar<')'>},
    {SIPTOK_LT, tokChar<'<'>},
    {SIPTOK_RAQUOT, tokRaquot},
    {SIPTOK_LAQUOT, tokLaquot},
    {SIPTOK_GT, tokChar<'>'>},
    {SIPTOK_PIPE, tokChar<'|'>},
    {SIPTOK_AT, tokChar<'@'>},
    {SIPTOK_COMMA, tokChar<','>},
    {SIPTOK_SEMI, tokChar<';'>},
    {SIPTOK_COLON, tokChar<':'>},
    {SIPTOK_DQUOTE, tokChar<'"'>},
    {SIPTOK_LDQUOT, tokLdquot},
    {SIPTOK_RDQUOT, tokRdquot},
    {SIPTOK_LBRACE, tokChar<'{'>},
    {SIPTOK_RBRACE, tokChar<'}'>},
};
static_assert(sizeof kEntries / sizeof kEntries[0] == SIPTOK_LAST - SIPTOK_SIP + 1, "one entry per kind");

}  // namespace

const LexTokenTable siptok_table = {kEntries, sizeof kEntries / sizeof kEntries[0]};

LexTokenFn siptok_function(LexKind kind)
{
    if (kind < SIPTOK_SIP || kind > SIPTOK_LAST) return nullptr;
    return kEntries[kind - SIPTOK_SIP].fn;
}

uint32_t siptok_lws(const char* t, uint32_t n)
{
    uint32_t i = 0;
    while (i < n && isWsp(t[i])) ++i;
    // At most one line end is taken, and only with a blank after it: " \r\n\tx" gives 4, while "
    // \r\nX" gives 1.
    if (i < n && (t[i] == '\r' || t[i] == '\n')) {
        uint32_t eol = commontok_CRLF(t + i, n - i);
        if (i + eol < n && isWsp(t[i + eol])) {
            i += eol;
            while (i < n && isWsp(t[i])) ++i;
        }
    }
    return i;
}

uint32_t commontok_lineRest(const char* t, uint32_t n)
{
    // Unlike tokHeaderRest, this stops at the first line end, folded or not.
    uint32_t i = 0;
    while (i < n && t[i] != '\r' && t[i] != '\n') ++i;
    return i == 0 ? LEX_TOKEN_ERROR : i;
}

bool siptok_get(Lexer* lex, LexKind kind, const char** token, uint32_t* length)
{
    const char* t = nullptr;
    uint32_t n = 0;
    bool ok = Lexer_get(lex, kind, &t, &n, false) == kind;
    // Both outputs are optional and are written on failure too.
    if (token) *token = t;
    if (length) *length = n;
    return ok;
}

bool siptok_at(Lexer* lex, LexKind kind, uint32_t* pos)
{
    // A position of 0 means the lexer's own position. A match moves *pos behind the token, so
    // calls can be chained while the lexer itself takes nothing.
    if (*pos == 0) *pos = Lexer_getPos(lex);
    return Lexer_getAt(lex, kind, pos) == kind;
}

bool siptok_skipLWS(Lexer* lex) { return siptok_get(lex, SIPTOK_LWS); }
