// The token functions of the SIP lexer, by kind.
#include <gtest/gtest.h>

#include <string>

#include "sipmsg/siptok.h"

namespace {

// A token function is looked up by its kind and run on a text, and its result is the length of the
// match at the start of that text, with 0 for no match. The tests check these lengths, then that
// the table is ordered by kind, and last that a function stays within the length it is given.
uint32_t run(LexKind kind, const std::string& text)
{
    LexTokenFn fn = siptok_function(kind);
    EXPECT_NE(fn, nullptr) << kind;
    // A missing function has been recorded as a failure by now; returning 0 avoids the null call
    // and lets the remaining rows run.
    return fn ? fn(text.data(), uint32_t(text.size())) : 0;
}

TEST(SipTok, KindsOnTexts)
{
    // An empty rest of a line gives 0xFFFF, since 0 already means no match. Spaces around a fold
    // count too: two spaces, CR LF and two spaces make 6. A line end without a space or tab after
    // it is no fold and gives 0.
    const struct {
        LexKind kind;
        std::string text;
        uint32_t length;
    } cases[] = {
        {SIPTOK_SIP, "SIP/2.0", 3},
        {SIPTOK_SIP, "sip/2.0", 3},
        {SIPTOK_SIP, "SI", 0},
        {SIPTOK_SIP_SCHEME, "SIP:a", 4},
        {SIPTOK_SIPS_SCHEME, "sips:a", 5},
        {SIPTOK_SIPS_SCHEME, "sip:a", 0},
        {SIPTOK_X_DASH, "x-foo", 2},
        {SIPTOK_Q850, "q.850;cause=16", 5},
        {SIPTOK_FOO, "foo", 0},
        {SIPTOK_FOO, "Foo", 3},
        {SIPTOK_DIGITS, "12a", 2},
        {SIPTOK_DIGITS, "a", 0},
        {SIPTOK_TOKEN, "INVITE sip:x", 6},
        {SIPTOK_TOKEN, "a.b-c!%*_+'~`d:", 14},
        {SIPTOK_USER, "alice;x=y@host", 9},
        {SIPTOK_PASSWORD, "pw&=+$,:x", 7},
        {SIPTOK_PARAMCHAR, "a[1]/:&+$=b", 9},
        {SIPTOK_HNVCHAR, "a?b=c", 3},
        {SIPTOK_REASON_PHRASE, "Not Found\r\n", 9},
        {SIPTOK_WORD, "abc <x>@h", 7},
        {SIPTOK_ALPHA, "Sun,", 3},
        {SIPTOK_CRLF, "\r\nx", 2},
        {SIPTOK_CRLF, "\nx", 1},
        {SIPTOK_LWS, " \t x", 3},
        {SIPTOK_LWS, "\r\nx", 0},
        {SIPTOK_LWS, "  \r\n  x", 6},
        {SIPTOK_LWS, "\r\n \r\n x", 3},  // one folded line end only
        {SIPTOK_HEADER_REST, "abc\r\n def\r\nX", 9},
        {SIPTOK_HEADER_REST, "\r\n", 0xFFFF},
        {SIPTOK_HEADER_REST, "abc", 3},
        {SIPTOK_LINE_REST, "abc\r\n def", 3},
        {SIPTOK_LINE_REST, "\r\n", 0xFFFF},
        {SIPTOK_QUOTED_STRING, " \"a\\\"b\" x", 7},
        {SIPTOK_QUOTED_STRING, "\"abc", 0},
        {SIPTOK_QUOTED_STRING, "\"a\\\r\"", 0},
        {SIPTOK_QUOTED_STRING, "\"\xc3\xa9t\xc3\xa9\"", 7},
        {SIPTOK_TEXT, "ab\x01" "cd", 2},
        {SIPTOK_TEXT, "ab \x80x", 3},
        {SIPTOK_TEXT, "caf\xc3\xa9 ok", 8},
        {SIPTOK_TEXT, "ok \xc3(", 3},  // a malformed character voids its run
        {SIPTOK_HCOLON, " : x", 3},
        {SIPTOK_SEMI, " ;x", 2},
        {SIPTOK_RAQUOT, "> ;", 2},
        {SIPTOK_RAQUOT, " >", 0},
        {SIPTOK_LAQUOT, "  <sip", 3},
        {SIPTOK_LDQUOT, " \"a", 2},
        {SIPTOK_RDQUOT, "\" <", 2},
        {SIPTOK_SLASH, " / x", 3},
        {SIPTOK_IPV4, "10.0.0.1:5060", 8},
        {SIPTOK_IPV6_REFERENCE, "[2001:db8::1]:5061", 13},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.kind, c.text), c.length) << c.kind << " on '" << c.text << "'";
}

TEST(SipTok, TableCoversEveryKind)
{
    EXPECT_EQ(siptok_table.count, uint32_t(SIPTOK_LAST - SIPTOK_SIP + 1));
    // Entry i must hold kind SIPTOK_SIP + i, so the table has neither gaps nor entries out of
    // order.
    for (uint32_t i = 0; i < siptok_table.count; ++i) EXPECT_EQ(siptok_table.entries[i].kind, SIPTOK_SIP + i);
    EXPECT_EQ(siptok_function(128), nullptr);
    EXPECT_EQ(siptok_function(182), nullptr);
}

TEST(SipTok, NothingReadBeyondTheLength)
{
    // The text continues past the given length: the functions must stop there.
    const char text[] = "abc\r\n defXYZ";
    // Five bytes end right after CR LF. The space that would make it a fold lies at index 5,
    // outside the length, so the match stays at the 3 bytes of abc.
    EXPECT_EQ(siptok_function(SIPTOK_HEADER_REST)(text, 5), 3u);
    // From index 6 the text reads defXYZ, all token characters, so only the length stops the match
    // at 3.
    EXPECT_EQ(siptok_function(SIPTOK_TOKEN)(text + 6, 3), 3u);
    // The closing quote is the fourth byte, so within three bytes the string is unterminated.
    EXPECT_EQ(siptok_function(SIPTOK_QUOTED_STRING)("\"ab\"", 3), 0u);
}

}  // namespace
