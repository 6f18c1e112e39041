/*
 * Exercises the INI reader and writer with fixed tables, random maps and QSettings as an
 * independent second implementation. The read tables go from raw text to an expected value or to
 * an exception's message, code and line; the write tables compare exact bytes and then parse them
 * again. Most cases run through in-memory buffers, while those that need a path or QSettings use a
 * temporary directory. Names compare without regard to case yet keep their spelling, so the round
 * trips compare the spelling separately.
 */
#include "qmx/service/Ini.h"

#include "qmx/Errors.h"

#include <QBuffer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <random>

using qmx::ConfigException;
using qmx::IniFile;
using qmx::IniKey;
using qmx::IniSection;

namespace {

// Exceptions from readIni pass straight through, which the error table relies on.
IniFile readText(const QByteArray& text) {
    QBuffer b;
    b.setData(text);
    b.open(QIODevice::ReadOnly);
    return qmx::readIni(b);
}

QByteArray writeText(const IniFile& f) {
    QBuffer b;
    b.open(QIODevice::WriteOnly);
    qmx::writeIni(f, b);
    return b.data();
}

// The default is a visible marker, so a key that was not read cannot pass for one with an empty
// value, as in the case "k =".
QString valueOf(const IniFile& f, const QString& section, const QString& key) {
    return f.value(section).value(key, QStringLiteral("<missing>"));
}

struct ReadCase {
    const char* text;
    const char* section;
    const char* key;
    const char* value;
};

TEST(IniRead, ValuesAndNames) {
    // An empty section name stands for [General], and %General is the way to write a section
    // really called General. A semicolon starts a comment only outside quotes, and quotes may open
    // in mid-value: ab"cd"ef gives abcdef. In names, %2F and a backslash both become a slash. An
    // unknown escape yields the character itself, so \X\0\t reads as X, 0 and a tab.
    const ReadCase cases[] = {
        {"a = 1\n", "", "a", "1"},
        {"[General]\na = 1\n", "", "a", "1"},
        {"[%General]\na = 1\n", "General", "a", "1"},
        {"[ Name ]\na = 1\n", "Name ", "a", "1"},
        {"[]\na = 1\n", "", "a", "1"},
        {"[a]]\nk = v\n", "a]", "k", "v"},
        {"k =\n", "", "k", ""},
        {"a = b = c\n", "", "a", "b = c"},
        {"k = x ; note\n", "", "k", "x"},
        {"k = \"x;y\"\n", "", "k", "x;y"},
        {"k = ab\"cd\"ef\n", "", "k", "abcdef"},
        {"k = \" x \"\n", "", "k", " x "},
        {"k = \"a\\\";b\"\n", "", "k", "a\";b"},
        {"k = \\x41\\x4a\n", "", "k", "AJ"},
        {"k = \\X\\0\\t\n", "", "k", "X0\t"},
        {"a%2Fb = 1\n", "", "a/b", "1"},
        {"a\\b = 1\n", "", "a/b", "1"},
        {"[Trust%20Store]\nca1\\certificate = file:c.pem\n", "Trust Store", "ca1/certificate", "file:c.pem"},
        {"# = hash\n", "", "#", "hash"},
        {"\xEF\xBB\xBFk = v\n", "", "k", "v"},
        {"k = v\r\n", "", "k", "v"},
        {"k = \\x{263A}\n", "", "k", "\xE2\x98\xBA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const IniFile f = readText(c.text);
        EXPECT_EQ(valueOf(f, QString::fromUtf8(c.section), QString::fromUtf8(c.key)), QString::fromUtf8(c.value));
    }
}

TEST(IniRead, SectionsAndCase) {
    // Key stands before any header and KEY under [General], so both land in the unnamed section
    // and the later value 3 wins. The lower-case [general] is not the special name and forms a
    // section of its own, which makes two sections with the empty one dropped.
    const IniFile f = readText("Key = 1\n[general]\nx = 2\n[General]\nKEY = 3\n%U263A = s\n; c\n\n[Empty]\n");
    ASSERT_EQ(f.size(), 2);  // "Empty" has no keys
    const IniSection& g = f.value(IniKey());
    ASSERT_EQ(g.size(), 2);
    EXPECT_EQ(g.firstKey().getOrigCase(), "Key");  // first spelling kept
    EXPECT_EQ(g.value("key"), "3");
    EXPECT_EQ(g.value(QString(QChar(0x263A))), "s");
    EXPECT_EQ(f.value("GENERAL").value("x"), "2");
    EXPECT_TRUE(readText("").isEmpty());
    EXPECT_TRUE(readText("; only\n\n   \n").isEmpty());
}

struct ErrorCase {
    const char* text;
    const char* message;
    int error;
    int line;
};

TEST(IniRead, ErrorsCarryLineAndCode) {
    const ErrorCase cases[] = {
        {"[a]b\n", "Invalid section definition", QMX_ERR_INVALID_PARAMETER, 1},
        {"a = 1\n\n; c\n=value\n", "Cannot parse line", QMX_ERR_INVALID_PARAMETER, 4},
        {"key\n", "Cannot parse line", QMX_ERR_INVALID_PARAMETER, 1},
        {"%ZZ = 1\n", "Invalid hexadecimal character", QMX_ERR_INVALID_PARAMETER, 1},
        {"a% = 1\n", "Invalid hexadecimal character", QMX_ERR_INVALID_PARAMETER, 1},
        {"k = ab\\\n", "Invalid quote (missing the character following the backslash)", QMX_ERR_INVALID_PARAMETER, 1},
        {"k = \\x4\n", "Invalid hex quote (missing the 2 hexa chars)", QMX_ERR_INVALID_PARAMETER, 1},
        {"k = \\x\n", "Invalid hex quote (missing the 2 hexa chars)", QMX_ERR_INVALID_PARAMETER, 1},
        {"k = \\xG1\n", "Illegal hex quote (bad hexa value)", QMX_ERR_INVALID_PARAMETER, 1},
        {"k = \\x{12345}\n", "Illegal hex quote (bad hexa value)", QMX_ERR_INVALID_PARAMETER, 1},
        {"k = \\x{41\n", "Illegal hex quote (bad hexa value)", QMX_ERR_INVALID_PARAMETER, 1},
        {"k = a\"b\n", "Missing quote end", QMX_ERR_INVALID_PARAMETER, 1},
        {"\xFF\xFEk = v\n", "UTF-16 or UTF-32 encodings are not supported", QMX_ERR_WRONG_FORMAT, 1},
        {"\xFE\xFF", "UTF-16 or UTF-32 encodings are not supported", QMX_ERR_WRONG_FORMAT, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            readText(c.text);
            ADD_FAILURE() << "no exception";
        } catch (const ConfigException& e) {
            EXPECT_EQ(e.getMessage(), QByteArray(c.message));
            EXPECT_EQ(e.getError(), c.error);
            EXPECT_EQ(e.getLineNumber(), c.line);
        }
    }
}

TEST(IniRead, FilePathAndToString) {
    QTemporaryDir dir;
    const QString path = dir.filePath("x.ini");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // One good line and five blank ones put the bad line at number 7. The file is closed next so
    // that its content is on disk before readIni opens it by path.
    f.write("a = 1\n\n\n\n\n\nbad line\n");
    f.close();
    try {
        qmx::readIni(path);
        FAIL();
    } catch (const ConfigException& e) {
        EXPECT_EQ(e.toString(), "Cannot parse line file=" + path + " line=7 error=Invalid parameter");
    }
    try {
        qmx::readIni(dir.filePath("missing.ini"));
        FAIL();
    } catch (const ConfigException& e) {
        EXPECT_EQ(e.getError(), QMX_ERR_NO_RESOURCES);
        EXPECT_EQ(e.getMessage(), "Cannot open file");
    }
    // With only a message given, the file, line and error parts are left out.
    EXPECT_EQ(ConfigException("m").toString(), "m");
}

TEST(IniWrite, Layout) {
    IniFile f;
    f[IniKey()]["a"] = "1";
    f["Trust Store"]["ca1/certificate"] = "file:c.pem";
    // Merely indexing creates an empty section, and the writer must leave out its header.
    f["Unused"];
    const QByteArray text = writeText(f);
    EXPECT_EQ(text, "[General]\na = 1\n\n[Trust%20Store]\nca1\\certificate = file:c.pem\n");
    EXPECT_EQ(readText(text).value("trust store").value("CA1/Certificate"), "file:c.pem");

    IniFile g;
    // Without the percent sign this section would be read back as the unnamed one.
    g["General"]["v"] = "x";
    EXPECT_EQ(writeText(g), "[%General]\nv = x\n");
}

TEST(IniWrite, ValueAndNameEncoding) {
    struct Case {
        QString key;
        QString value;
        const char* line;
    };
    // Values are quoted for outer spaces and for separators, and control characters become
    // escapes: two hex digits up to FF, braces above. An opening bracket in a name is escaped only
    // in first place, where the line would otherwise look like a section header.
    const Case cases[] = {
        {"k", " x", "k = \" x\""},
        {"k", "a;b", "k = \"a;b\""},
        {"k", "a=b,c", "k = \"a=b,c\""},
        {"k", "\t", "k = \\t"},
        {"k", QString(QChar(0xE9)), "k = \\xe9"},
        {"k", QString(QChar(1)), "k = \\x01"},
        {"k", QString(QChar(0)), "k = \\x00"},
        {"k", "q\"b\\", "k = q\\\"b\\\\"},
        {"k", QString(QChar(0x263A)), "k = \\x{263A}"},
        {"a b=%", "v", "a%20b%3D%25 = v"},
        {"x;y\"z", "v", "x%3By%22z = v"},
        {"[k", "v", "%5Bk = v"},
        {"k[", "v", "k[ = v"},
        {QString(QChar(0x263A)), "v", "%U263A = v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        IniFile f;
        f["s"][c.key] = c.value;
        const QByteArray text = writeText(f);
        EXPECT_EQ(text, "[s]\n" + QByteArray(c.line) + "\n");
        const IniFile back = readText(text);
        ASSERT_EQ(back.value("s").size(), 1);
        // Compares the spelling because two keys that differ only in case count as equal.
        EXPECT_EQ(back.value("s").firstKey().getOrigCase(), c.key);
        EXPECT_EQ(back.value("s").first(), c.value);
    }
}

// Random maps over every UTF-16 code unit class come back unchanged.
TEST(IniWrite, RandomMapsRoundTrip) {
    // The fixed seed gives the same maps in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // The surrogates 0xD83D and 0xDE00 are drawn separately, so unpaired halves occur and must
    // survive as well.
    const ushort pool[] = {'a', 'Z', '0', ' ', '\t', '\n', '\r', 0, 1, 127, 0xE9, 0xFF, 0x100, 0x263A, 0xD83D, 0xDE00,
                           ';', '"', '\\', '/', '=', '%', '[', ']', ',', '#', 'U', 'x', '{', '}'};
    // The length runs from minLen to minLen + 7: names have 1 to 8 units, values 0 to 7. Names are
    // never empty because the writer drops such keys.
    auto text = [&](int minLen) {
        QString s;
        const int n = minLen + static_cast<int>(rng() % 8);
        for (int i = 0; i < n; ++i) s += QChar(pool[rng() % (sizeof pool / sizeof pool[0])]);
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        IniFile f;
        for (int s = 0; s < 3; ++s) {
            const QString section = s == 0 ? QString() : text(1);
            // Random names may collide, also by case, and then replace a value. The checks below
            // therefore use the sizes of f rather than a fixed 3.
            for (int k = 0; k < 3; ++k) f[section][text(1)] = text(0);
        }
        const IniFile back = readText(writeText(f));
        ASSERT_EQ(back.size(), f.size());
        for (auto s = f.constBegin(); s != f.constEnd(); ++s) {
            ASSERT_TRUE(back.contains(s.key()));
            const IniSection& b = back.value(s.key());
            EXPECT_EQ(back.find(s.key()).key().getOrigCase(), s.key().getOrigCase());
            ASSERT_EQ(b.size(), s.value().size());
            for (auto k = s.value().constBegin(); k != s.value().constEnd(); ++k) {
                EXPECT_EQ(b.find(k.key()).key().getOrigCase(), k.key().getOrigCase());
                EXPECT_EQ(b.value(k.key()), k.value());
            }
        }
    }
}

TEST(IniKeyTest, CaseAndDataStream) {
    EXPECT_EQ(IniKey("Trust Store"), IniKey(QStringLiteral("trust store")));
    EXPECT_TRUE(IniKey("A") < IniKey("b"));
    // Equal keys must hash alike, or look-ups in a hash container would miss them.
    EXPECT_EQ(qHash(IniKey("ABC")), qHash(IniKey("abc")));
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << IniKey("MixedCase");
    }
    QDataStream in(bytes);
    IniKey k;
    in >> k;
    // The stream carries the folded name, so the spelling is lost on the way, unlike in an INI
    // file.
    EXPECT_EQ(k.getOrigCase(), "mixedcase");
}

// The subset both define: simple names (no "/", "%", spaces) and printable ASCII
// values without the characters the two formats quote differently.
TEST(IniDifferential, AgainstQSettings) {
    QTemporaryDir dir;
    struct Pair {
        const char* section;
        const char* key;
        const char* value;
    };
    const Pair pairs[] = {{"net", "port", "8443"},      {"net", "host", "example.test"}, {"log", "level", "debug"},
                          {"log", "path", "C:\\logs"},  {"Misc", "Flag", "true"},         {"Misc", "empty", ""},
                          {"tls", "list", "a,b,c"},     {"tls", "semi", "x;y"},           {"tls", "tab", "a\tb"}};
    // Ours written, QSettings reading.
    IniFile ours;
    for (const Pair& p : pairs) ours[p.section][p.key] = p.value;
    const QString oursPath = dir.filePath("ours.ini");
    {
        QFile f(oursPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Text));
        qmx::writeIni(ours, f);
    }
    QSettings theirs(oursPath, QSettings::IniFormat);
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.key);
        // The list is joined again with commas, so a,b,c compares equal whichever way QSettings
        // returns it.
        const QVariant v = theirs.value(QString(p.section) + "/" + p.key);
        // QSettings reads an unquoted "a,b,c" as a list.
        const QString got = v.type() == QVariant::StringList ? v.toStringList().join(",") : v.toString();
        EXPECT_EQ(got, QString(p.value));
    }
    // QSettings writing, ours reading.
    const QString theirsPath = dir.filePath("theirs.ini");
    {
        QSettings w(theirsPath, QSettings::IniFormat);
        for (const Pair& p : pairs) w.setValue(QString(p.section) + "/" + p.key, QString(p.value));
        // Forces the values out to the file before the reader opens it.
        w.sync();
    }
    const IniFile back = qmx::readIni(theirsPath);
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.key);
        EXPECT_EQ(back.value(p.section).value(p.key, "<missing>"), QString(p.value));
    }
}

}  // namespace

namespace {

TEST(IniEdge, EmptyKeyNames) {
    // U+00A0 trims away, leaving no name.
    EXPECT_THROW(readText("\xA0 = v\n"), ConfigException);
    IniFile f;
    // A key without a name cannot be written. It is the only one in s, so that section vanishes
    // with its header, while t keeps k.
    f["s"][""] = "lost";
    f["t"][""] = "x";
    f["t"]["k"] = "v";
    EXPECT_EQ(writeText(f), "[t]\nk = v\n");
}

}  // namespace
