/*
 * Pins the text syntax of common names: which strings parse, how they are written back, which one
 * message each refused string logs, and how names match, hash and stream. The fixture resets the
 * captured log before each test, and errors() drains it, so a call returns just what was logged
 * since the one before. The table tests rely on that draining to tie a message to its row.
 */
#include "qmx/service/CommonName.h"

#include "LogCapture.h"

#include <QSet>

#include <gtest/gtest.h>

#include <stdexcept>

using qmx::CommonName;
using qmx::CommonNameElement;

namespace {

class CommonNameTest : public ::testing::Test {
protected:
    void SetUp() override { qmxtest::resetLogging(); }
    QStringList errors() {
        QStringList out;
        for (const auto& c : qmxtest::CaptureBackend::take()) out << c.message;
        return out;
    }
};

TEST_F(CommonNameTest, ParsesAndFormats) {
    struct Case {
        const char* text;
        int elements;
        const char* formatted;
    };
    // Digits come back bare, so "5" loses its quotes while 007 keeps its zeros. Twenty nines fit
    // no 64-bit integer and gain quotes. Text such as "+1" or " 2" stays quoted, since a bare form
    // would not give the same text back.
    const Case cases[] = {
        {"", 0, ""},
        {"a/b/", 2, "a/b"},
        {"a[1]/", 1, "a[1]"},
        {"a[\"5\"]", 1, "a[5]"},
        {"a[\"\"]", 1, "a[\"\"]"},
        {"a[\"\",\"\"]", 1, "a[\"\",\"\"]"},
        {"a[007]", 1, "a[007]"},
        {"a[99999999999999999999]", 1, "a[\"99999999999999999999\"]"},
        {"session-service/sessions/session-element[\"5\"]/flows", 4, "session-service/sessions/session-element[5]/flows"},
        {"x_y[1,\"a,b\"]/z", 2, "x_y[1,\"a,b\"]/z"},
        {"a[\"+1\",\" 2\"]", 1, "a[\"+1\",\" 2\"]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CommonName n;
        ASSERT_TRUE(n.parse(c.text));
        EXPECT_EQ(n.size(), c.elements);
        EXPECT_EQ(QString(n), c.formatted);
        EXPECT_TRUE(n.isValid());
    }
    EXPECT_TRUE(errors().isEmpty());
    CommonName two("a[\"\",\"\"]");
    EXPECT_EQ(two.at(0).params, QStringList({"", ""}));
}

TEST_F(CommonNameTest, RefusesWithOneMessage) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Positions count from zero: in a[1"x"] the stray quote is character 3. For an escape it is
    // the character after the backslash, 5 in the last row. Where the text simply runs out, the
    // message carries no position.
    const Case cases[] = {
        {"a1", "Unrecognized character at pos=1 in: a1"},
        {"/a", "Empty element name at pos=0 in: /a"},
        {"a//b", "Empty element name at pos=2 in: a//b"},
        {"[1]", "Start of parameter with empty element name at pos=0 in: [1]"},
        {"a[]", "Empty last parameter at pos=2 in: a[]"},
        {"a[1,]", "Empty last parameter at pos=4 in: a[1,]"},
        {"a[,1]", "Empty parameter at pos=2 in: a[,1]"},
        {"a[x]", "Invalid character 'x' in un-quoted parameter at pos=2 in: a[x]"},
        {"a[1\"x\"]", "Bad quote (not at the beginning) at pos=3 in: a[1\"x\"]"},
        {"a[\"x\"1]", "Invalid character '1' following an end of string at pos=5 in: a[\"x\"1]"},
        {"a[1", "Unexpected end of parameter (missing ']') in: a[1"},
        {"a[1]b", "Invalid character following a parameter at pos=4 in: a[1]b"},
        {"a[1][2]", "Invalid character following a parameter at pos=4 in: a[1][2]"},
        {"a[\"x", "Invalid end of string in: a[\"x"},
        {"a[\"x\"", "Invalid end of parameter in: a[\"x\""},
        {"a[\"x\\", "Quote at the end of the string in: a[\"x\\"},
        {"a[\"x\\t\"]", "Invalid quoted character at pos=5 in: a[\"x\\t\"]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CommonName n;
        EXPECT_FALSE(n.parse(c.text));
        EXPECT_EQ(errors(), QStringList{c.message});
        EXPECT_THROW(CommonName{c.text}, std::runtime_error);
        // Drops what the throwing constructor logged, so the next row compares its own message
        // alone.
        errors();
    }
}

TEST_F(CommonNameTest, LengthLimit) {
    // The limit is inclusive: a name of exactly kMaxLength characters parses, one more is refused
    // and leaves the name empty.
    const QString ok(CommonName::kMaxLength, QLatin1Char('a'));
    CommonName n;
    EXPECT_TRUE(n.parse(ok));
    const QString tooLong = ok + "a";
    EXPECT_FALSE(n.parse(tooLong));
    EXPECT_TRUE(n.isEmpty());
    const QStringList e = errors();
    ASSERT_EQ(e.size(), 1);
    EXPECT_TRUE(e[0].startsWith("Too long common name: aaa"));
}

TEST_F(CommonNameTest, EscapesRoundTrip) {
    CommonNameElement el("a");
    // Set directly and not parsed, so the raw newline, quote and backslash reach the formatter,
    // which must escape all three for the text to parse back.
    el.params << QStringLiteral("l\nq\"b\\");
    CommonName n;
    n << el;
    EXPECT_EQ(QString(n), "a[\"l\\nq\\\"b\\\\\"]");
    EXPECT_TRUE(n.isValid());
    const CommonName back{QString(n)};
    EXPECT_EQ(back, n);
    CommonName bad;
    // Appending does not check the element name; isValid() is what reports it.
    bad << CommonNameElement("a1");
    EXPECT_FALSE(bad.isValid());
}

TEST_F(CommonNameTest, Matching) {
    const CommonName five("session-service/sessions/session-element[\"5\"]");
    const CommonName templ("session-service/sessions/session-element[\"$1\"]");
    const CommonName sessions("session-service/sessions");
    EXPECT_TRUE(five.matches(templ, CommonName::SameStructure));
    EXPECT_FALSE(five.matches(templ, CommonName::Exact));
    EXPECT_FALSE(sessions.matches(five, CommonName::SameStructure));
    EXPECT_FALSE(five.matches(sessions, CommonName::SameStructure));
    // The argument is the prefix and the object the longer name; the reverse order does not match.
    // Parameter values are ignored here, so "5" fits "1".
    EXPECT_TRUE(CommonName("session-service/sessions/session-element[\"5\"]/flows")
                    .matches(CommonName("session-service/sessions/session-element[\"1\"]"), CommonName::StructurePrefix));
    EXPECT_FALSE(sessions.matches(five, CommonName::StructurePrefix));
    EXPECT_TRUE(five.matches(CommonName(), CommonName::StructurePrefix));
    EXPECT_FALSE(five.matches(CommonName(), CommonName::SameStructure));
    EXPECT_TRUE(CommonName().matches(CommonName(), CommonName::SameStructure));
    EXPECT_FALSE(five.matches(five, static_cast<CommonName::MatchType>(3)));
    // Structure includes the number of parameters, though not their values.
    EXPECT_FALSE(CommonName("a[1]").matches(CommonName("a"), CommonName::SameStructure));
}

TEST_F(CommonNameTest, HashAndStreams) {
    CommonNameElement a("x"), b("x");
    a.params << "1" << "2";
    b.params << "2" << "1";
    EXPECT_NE(a, b);
    // Parameter order counts for equality but not for the hash, so these two unequal elements
    // share one hash value.
    EXPECT_EQ(qHash(a), qHash(b));
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << a;
    }
    QDataStream in(bytes);
    CommonNameElement c;
    in >> c;
    EXPECT_EQ(c, a);
    QString text;
    QTextStream ts(&text);
    ts << CommonName("p/q[3]");
    ts.flush();
    EXPECT_EQ(text, "p/q[3]");
}

TEST(CommonNameDeath, CreateAbortsOnBadText) {
    EXPECT_EQ(QString(CommonName::create("a/b[\"$1\"]")), "a/b[\"$1\"]");
    // The abort happens in a child process, so the test run itself goes on.
    EXPECT_DEATH(CommonName::create("bad name"), "");
}

}  // namespace
