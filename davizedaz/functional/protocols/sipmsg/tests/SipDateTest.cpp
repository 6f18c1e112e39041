// RFC 1123 dates: decoding with its error texts, and encoding.
#include <gtest/gtest.h>

#include <string>

#include "SipTestUtil.h"
#include "sipmsg/rfc1123date.h"

namespace {

// Checks the date codec in both directions: a table of texts is decoded to either a date or an
// exact error text, and a decoded date is written back in its normal form. encodeDate supplies the
// written form through a StrBuf over a local buffer, taking the length from the StrBuf and not
// from a terminator. Single fields, the final lexer position and month lookups are checked
// separately.
std::string encodeDate(const Rfc1123Date& d)
{
    char buf[64];
    StrBuf sb;
    StrBuf_init(&sb, buf, sizeof buf);
    Rfc1123Date_encode(&d, &sb);
    return std::string(buf, sb.length);
}

TEST(Rfc1123Date, Decode)
{
    const struct {
        std::string text;
        std::string error;     // empty: decodes
        std::string encoded;   // when it decodes
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", "", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"sun, 6 nov 1994 8:49:37 GMT", "", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"Sun,06 Nov 1994 08:49:37 GMT", "", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"Sat, 31 Dec 0 23:59:59 GMT", "", "Sat, 31 Dec 0000 23:59:59 GMT"},
        {"Sun, 06 Nov 1994 08:49:37 gmt", "Invalid GMT string", ""},
        {"Sun, 06 Nov 1994 08:49:37 123", "Invalid characters in GMT", ""},
        {"Sun, 32 Nov 1994 08:49:37 GMT", "monthday out of range", ""},
        {"Sun, 0 Nov 1994 08:49:37 GMT", "monthday out of range", ""},
        {"Sun, 06 Nov 1994 24:00:00 GMT", "hour out of range", ""},
        {"Sun, 06 Nov 1994 08:60:00 GMT", "minute out of range", ""},
        {"Sun, 06 Nov 10000 08:49:37 GMT", "year out of range", ""},
        {"Sun, 06 Nov 1994 08:49:99999999999 GMT", "second out of range", ""},
        {"Sun 06 Nov 1994 08:49:37 GMT", "Missing comma", ""},
        {"Sun, 06 Nov 1994 08-49:37 GMT", "Missing colon", ""},
        {"Sun, 06  Nov 1994 08:49:37 GMT", "Invalid characters in month", ""},
        {"Sun, 06 Nox 1994 08:49:37 GMT", "Invalid month", ""},
        {"Sunday, 06 Nov 1994 08:49:37 GMT", "Invalid weekday", ""},
        {"06 Nov 1994", "Invalid characters in weekday", ""},
        {"Sun, xx Nov 1994 08:49:37 GMT", "Invalid characters in monthday", ""},
        {"Sun, 06 Nov 1994", "Missing space", ""},
    };
    // Lexer and date are new for each row, so an error from one row cannot show up in the next.
    for (const auto& c : cases) {
        siptest::LexerOn l(c.text);
        Rfc1123Date d{};
        bool ok = Rfc1123Date_decode(&d, &l.lex, &l.errors);
        EXPECT_EQ(ok, c.error.empty()) << c.text;
        if (ok) {
            EXPECT_EQ(encodeDate(d), c.encoded);
        } else {
            EXPECT_EQ(l.error(), c.error) << c.text;
        }
    }
    siptest::LexerOn l("Sun, 06 Nov 1994 08:49:37 GMT");
    Rfc1123Date d{};
    ASSERT_TRUE(Rfc1123Date_decode(&d, &l.lex, &l.errors));
    // Weekday and month count from zero, with Sunday as 0 and November as 10, while the day of the
    // month is the plain number 6.
    EXPECT_EQ(d.weekday, 0);
    EXPECT_EQ(d.month, 10);
    EXPECT_EQ(d.year, 1994);
    EXPECT_EQ(d.day, 6);
    EXPECT_EQ(d.hour, 8);
    EXPECT_EQ(d.minute, 49);
    EXPECT_EQ(d.second, 37);
    // The decoder must stop right after GMT, with the whole text read.
    EXPECT_EQ(Lexer_getPos(&l.lex), l.text.size());
}

TEST(Rfc1123Date, NamesOutsideTheTablesWriteNothing)
{
    // Weekday 7 and month 12 are one past the last valid index. Their names come out empty while
    // the separators stay, hence the leading comma and the two spaces before 2024.
    Rfc1123Date d{7, 12, 2024, 1, 2, 3, 4};
    EXPECT_EQ(encodeDate(d), ", 01  2024 02:03:04 GMT");
    EXPECT_EQ(Rfc1123Date_monthIndex("dec", 3), 11);
    // The lookup ignores case but needs the whole name: dec gives 11, Decem gives -1.
    EXPECT_EQ(Rfc1123Date_monthIndex("Decem", 5), -1);
}

}  // namespace
