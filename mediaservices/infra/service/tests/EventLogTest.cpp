/*
 * Checks how reported events become lines in per-source log files, and how error codes and event
 * identifiers become text. The fixture points the logger at a fresh temporary folder through an
 * environment variable; a test then creates or opens a log, reports to it and reads the file back
 * with lines(). The variable, the socket path and the locale codec are process-wide, so they are
 * set again once a test is done with them.
 */
#include "qmx/EventLog.h"

#include <QFile>
#include <QTextCodec>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        qputenv("TOLQ_EVENTLOG_DIR", dir.path().toLocal8Bit());
        qmx::EventLog::setSocketPath(QString());
    }
    void TearDown() override {
        qunsetenv("TOLQ_EVENTLOG_DIR");
        qmx::EventLog::setSocketPath("/dev/log");
    }
    // A file that cannot be opened gives an empty list, so a missing log and an empty one look the
    // same to the tests.
    QStringList lines(const QString& source) {
        QFile f(dir.filePath(source + ".log"));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromLocal8Bit(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    QTemporaryDir dir;
};

TEST(SystemErrorTest, WhatIsTheSystemTextOfTheCode) {
    const qmx::SystemError plain(5);
    EXPECT_STREQ(plain.what(), "Access is denied.");
    EXPECT_EQ(plain.error(), 5);
    // This HRESULT carries Win32 code 5 in its low 16 bits, so the text matches the plain 5 above,
    // while error() keeps the full value. The context string stays out of what().
    const qmx::SystemError withContext("opening the key", -2147024891);  // 0x80070005
    EXPECT_STREQ(withContext.what(), "Access is denied.");
    EXPECT_EQ(withContext.error(), -2147024891);
    const qmx::SystemError unknown(QString("ctx"), 40000);
    EXPECT_STREQ(unknown.what(), "unknown error 40000 (0x00009c40)");
    qmx::SystemError copy = unknown;
    EXPECT_STREQ(copy.what(), unknown.what());
}

TEST(EventMessageTable, CategoriesAndMessages) {
    EXPECT_EQ(qmx::EventLog::categoryText(1), "Error Events");
    EXPECT_EQ(qmx::EventLog::categoryText(7), "Client<->Server Message Dispatching Events");
    EXPECT_EQ(qmx::EventLog::categoryText(16), qmx::EventLog::categoryText(17));
    EXPECT_EQ(qmx::EventLog::categoryText(26), "QMX External Process Events");
    EXPECT_TRUE(qmx::EventLog::categoryText(0).isNull());
    EXPECT_TRUE(qmx::EventLog::categoryText(27).isNull());
    // The low 16 bits run from 1000 to 1003 and the top two bits hold the severity. Only the first
    // string is used, and its case is left alone here; the capital letter comes from report().
    for (uint32_t id : {0xC00003E8u, 0x800003E9u, 0x400003EAu, 0x000003EBu})
        EXPECT_EQ(qmx::EventLog::messageText(id, {"went well", "unused"}), "went well.") << id;
    EXPECT_TRUE(qmx::EventLog::messageText(1000, {"x"}).isNull());  // the full identifier is needed
}

TEST_F(EventLogTest, ReportSendsNullForEmptyAndUpperCasesTheFirstLetter) {
    std::unique_ptr<qmx::EventLog> log(qmx::EventLog::create("Test Source", QString()));
    EXPECT_TRUE(log->report(qmx::EventLog::Warning, 3, 0x800003E9u, {"", "abc", "x"}));
    // With no strings to insert, the %1 placeholder stays in the line, and category 0 brings no
    // bracketed category name.
    EXPECT_TRUE(log->report(7, 0, 0x400003EAu, {}));
    EXPECT_TRUE(log->report(qmx::EventLog::Error, 1, 0xC00003E8u, {QString(40000, 'a')}));
    const QStringList l = lines("Test Source");
    ASSERT_EQ(l.size(), 3);
    EXPECT_TRUE(l[0].endsWith(" Warning category=3 event_id=0x800003E9 [Client IPC Events] Null.")) << l[0].toStdString();
    EXPECT_TRUE(l[1].endsWith(" Information category=0 event_id=0x400003EA %1.")) << l[1].toStdString();
    // 40000 letters are cut to 31839, the capital and 31838 more. The full stop comes after the
    // cut and is not counted.
    EXPECT_TRUE(l[2].endsWith(" [Error Events] A" + QString(31838, 'a') + "."));
    EXPECT_TRUE(log->clear());
    EXPECT_TRUE(lines("Test Source").isEmpty());
}

// A cut at the limit never splits a UTF-8 character.
TEST_F(EventLogTest, LongStringsAreCutBetweenCharacters) {
    QTextCodec* before = QTextCodec::codecForLocale();
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    std::unique_ptr<qmx::EventLog> log(qmx::EventLog::create("Cut Source", QString()));
    const QString e = QString::fromUtf8("\u00e9");  // two bytes
    struct Case {
        QString text;
        QString kept;
    };
    // The limit is 31839 bytes. In the first case 31838 + 2 = 31840 is one too many, so the whole
    // é goes; in the second 31837 + 2 = 31839 just fits and only the b is lost.
    const Case cases[] = {
        {QString(31838, 'a') + e, "A" + QString(31837, 'a')},              // the limit falls inside the é
        {QString(31837, 'a') + e + "b", "A" + QString(31836, 'a') + e},      // the é ends at the limit
        {QString(31839, 'a') + e, "A" + QString(31838, 'a')},              // the limit falls before it
    };
    for (const Case& c : cases) EXPECT_TRUE(log->report(qmx::EventLog::Error, 1, 0xC00003E8u, {c.text}));
    const QStringList l = lines("Cut Source");
    // Restored only after lines() has decoded the file as UTF-8, but before the ASSERT, which
    // would leave the test early with the codec still changed.
    QTextCodec::setCodecForLocale(before);
    ASSERT_EQ(l.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(l[i].endsWith(" [Error Events] " + cases[i].kept + ".")) << i << ": " << l[i].right(8).toStdString();
}

TEST_F(EventLogTest, OpenNamesTheStandardLogsAndRefusesRemoteOnes) {
    std::unique_ptr<qmx::EventLog> app(qmx::EventLog::open(static_cast<qmx::EventLog::EventSource>(5), QString()));
    EXPECT_TRUE(app->report(qmx::EventLog::Success, 2, 0x000003EBu, {"ok"}));
    EXPECT_EQ(lines("Application").size(), 1);
    std::unique_ptr<qmx::EventLog> sys(qmx::EventLog::open(qmx::EventLog::System, QString()));
    // Nothing has been reported to this log, so opening it must be enough to create the file.
    EXPECT_TRUE(QFile::exists(dir.filePath("System.log")));
    try {
        qmx::EventLog::create("x", "otherhost");
        FAIL();
    } catch (const qmx::SystemError& e) {
        EXPECT_EQ(e.error(), 53);
    }
    // A source name is a file name here: no way out of the folder.
    EXPECT_THROW(qmx::EventLog::create("../escape", QString()), qmx::SystemError);
}

}  // namespace
