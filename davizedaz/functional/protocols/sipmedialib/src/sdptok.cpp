/*
 * Supplies the recognizers through which the lexer finds SDP tokens. A recognizer looks at the n
 * bytes from t and returns how many belong to its token, or 0 for no match; restOfLine can also
 * return LEX_TOKEN_ERROR, which ends the lexer's list. The lexer picks an entry by kind minus
 * LEX_TABLE_BASE and ignores the kind stored in it, so the table order has to follow the numbering
 * of the kinds.
 */
#include "sdptok.h"

#include "commontok.h"
#include "netaddr.h"

namespace {

uint32_t lower(const char* t, uint32_t n) { return siptok_span(t, n, CC_LOWER); }
uint32_t digits(const char* t, uint32_t n) { return siptok_span(t, n, CC_DIGIT); }
uint32_t blanks(const char* t, uint32_t n) { return siptok_span(t, n, CC_BLANK); }
uint32_t alnum(const char* t, uint32_t n) { return siptok_span(t, n, CC_ALNUM); }
uint32_t alnumDash(const char* t, uint32_t n) { return siptok_span(t, n, CC_ALNUM | CC_DASH); }
uint32_t alnumUnderscore(const char* t, uint32_t n) { return siptok_span(t, n, CC_ALNUM | CC_UNDERSCORE); }
uint32_t base64(const char* t, uint32_t n) { return siptok_span(t, n, CC_ALNUM | CC_BASE64_EXTRA); }
uint32_t base64NoPad(const char* t, uint32_t n) { return siptok_span(t, n, CC_ALNUM | CC_BASE64_NOPAD_EXTRA); }

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
inline bool isEol(char c) { return c == '\r' || c == '\n'; }

// Up to the first blank; line ends are ordinary characters here.
uint32_t word(const char* t, uint32_t n)
{
    if (n == 0 || isBlank(t[0])) return 0;
    for (uint32_t i = 1; i < n; ++i)
        if (isBlank(t[i])) return i;
    // A word needs a blank behind it: "first second" gives 5, but "first" alone gives 0.
    return 0;
}

uint32_t eol(const char* t, uint32_t n) { return commontok_CRLF(t, n); }

uint32_t finalEol(const char* t, uint32_t n)
{
    uint32_t e = commontok_CRLF(t, n);
    // The line end must also be the last thing in the text, so "\r\n" gives 2 and "\r\nv" gives 0.
    return e == n ? e : 0;
}

uint32_t ipv4(const char* t, uint32_t n)
{
    uint32_t v = 0;
    return uint32_t(NetAddr_decodeIPv4Addr(t, n, &v));
}

uint32_t restOfLine(const char* t, uint32_t n)
{
    // An empty line and a text without a line end are both errors here, not mere mismatches.
    for (uint32_t i = 0; i < n; ++i)
        if (isEol(t[i])) return i == 0 ? LEX_TOKEN_ERROR : i;
    return LEX_TOKEN_ERROR;
}

uint32_t upTo(const char* t, uint32_t n, char stop)
{
    for (uint32_t i = 0; i < n; ++i) {
        // A stop character at the very front returns 0, which the lexer takes as no match: "=v"
        // has no key to hand out.
        if (t[i] == stop) return i;
        if (isEol(t[i])) return 0;
    }
    return 0;
}

uint32_t upToSlash(const char* t, uint32_t n) { return upTo(t, n, '/'); }
uint32_t upToColon(const char* t, uint32_t n) { return upTo(t, n, ':'); }
uint32_t upToSemicolon(const char* t, uint32_t n) { return upTo(t, n, ';'); }
uint32_t upToEquals(const char* t, uint32_t n) { return upTo(t, n, '='); }

const LexTokenEntry kEntries[] = {
    {SDPTOK_LOWER, lower},
    {SDPTOK_DIGITS, digits},
    {SDPTOK_BLANKS, blanks},
    {SDPTOK_ALNUM, alnum},
    {SDPTOK_ALNUM_DASH, alnumDash},
    {SDPTOK_ALNUM_UNDERSCORE, alnumUnderscore},
    {SDPTOK_BASE64, base64},
    {SDPTOK_BASE64_NOPAD, base64NoPad},
    {SDPTOK_WORD, word},
    {SDPTOK_EOL, eol},
    {SDPTOK_FINAL_EOL, finalEol},
    {SDPTOK_IPV4, ipv4},
    {SDPTOK_IPV6, commontok_IPv6address},
    {SDPTOK_HOSTNAME, commontok_hostname},
    {SDPTOK_REST_OF_LINE, restOfLine},
    {SDPTOK_UPTO_SLASH, upToSlash},
    {SDPTOK_UPTO_COLON, upToColon},
    {SDPTOK_UPTO_SEMICOLON, upToSemicolon},
    {SDPTOK_UPTO_EQUALS, upToEquals},
};

} // namespace

const LexTokenTable sdptok_table = {kEntries, sizeof kEntries / sizeof kEntries[0]};
