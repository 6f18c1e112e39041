/*
 * Tests where log lines end up: in rotating files, on standard streams, and in an event log that
 * writes both to a syslog socket and to a file. The backends are mostly driven directly through
 * init and log; several tests go through the logger repository instead, to see that a backend that
 * fails to start is replaced by standard output. Files live in temporary folders and a local
 * datagram socket plays the syslog daemon, so the system log is left alone. Socket path, event
 * folder and allowed folders are shared by the whole process, so they must be set before a backend
 * is configured and reset afterwards.
 */
#include "LogCapture.h"
#include "qmx/EventLog.h"
#include "qmx/LogBackends.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

using qmxtest::CaptureBackend;

// A file that cannot be opened reads as a null string, so a check for its content fails in the
// normal way.
QString readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromLocal8Bit(f.readAll());
}

// The log file does not exist at first; only its folder does, and the backend creates the file.
class FileBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        qmxtest::resetLogging();
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("rot.log");
    }
    // A line of exactly 40 characters as the backend builds it: "[" + 21-character
    // time stamp + " t] " + 13 characters + line end.
    static QString body(char c) { return QString(13, QLatin1Char(c)); }
    QTemporaryDir dir;
    QString path;
};

TEST_F(FileBackendTest, RotatesThroughThreeFilesAtOneHundredBytes) {
    qmx::FileLoggerBackend b;
    QString error;
    ASSERT_TRUE(b.init({path, "100", "3"}, error)) << error.toStdString();
    const char letters[] = "ABCDEFG";
    // Two lines make 80 bytes, and a third would make 120, over the limit of 100, so the file is
    // rotated before that third line is written. This happens at C, E and G.
    for (int i = 0; i < 7; ++i) b.log("t", body(letters[i]), 1);
    // A B | C D | E F | G : the first file was lost at the third rotation.
    const QString f0 = readAll(path), f1 = readAll(path + ".1"), f2 = readAll(path + ".2");
    EXPECT_EQ(f0.count('\n'), 1);
    EXPECT_TRUE(f0.contains(body('G')));
    EXPECT_TRUE(f1.contains(body('E')) && f1.contains(body('F')));
    EXPECT_TRUE(f2.contains(body('C')) && f2.contains(body('D')));
    // The count of 3 includes the live file, so the numbered ones stop at .2.
    EXPECT_FALSE(QFileInfo::exists(path + ".3"));
    EXPECT_FALSE((f0 + f1 + f2).contains(body('A')));
    EXPECT_EQ(QFileInfo(path + ".1").size(), 80);
    EXPECT_TRUE(QRegularExpression("^\\[\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d t\\] G{13}\n$").match(f0).hasMatch())
        << f0.toStdString();
}

// Lines of several loggers in turn, from two threads, with text outside ASCII:
// each line carries its own logger's name and the text in the local encoding.
TEST_F(FileBackendTest, LinesKeepTheirLoggerNameAndTextAcrossLoggersAndThreads) {
    qmx::FileLoggerBackend b;
    QString error;
    ASSERT_TRUE(b.init({path, "1000000", "1"}, error)) << error.toStdString();
    const QString accented = QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac");
    b.log("alpha", "one", 1);
    b.log(QString::fromUtf8("b\xc3\xa9ta"), accented, 1);
    b.log("alpha", "three", 1);
    std::unique_ptr<QThread> other(QThread::create([&] {
        b.log("gamma", "four", 1);
        b.log("alpha", "five", 1);
    }));
    other->start();
    // Waiting here fixes the order of the lines although two threads write them. It also ends the
    // thread before its QThread object is destroyed.
    other->wait();
    b.log("gamma", "six", 1);
    // The last line end would leave an empty piece after the split, so empty parts are skipped.
    const QStringList lines = readAll(path).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 6) << readAll(path).toStdString();
    const QStringList expected = {"alpha] one", QString::fromUtf8("b\xc3\xa9ta] ") + accented, "alpha] three",
                                  "gamma] four", "alpha] five", "gamma] six"};
    // The space in front belongs to the check: it shows that the name starts right after the time
    // stamp, with nothing left over from a longer name used before.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(lines[i].endsWith(" " + expected[i])) << lines[i].toStdString();
}

TEST_F(FileBackendTest, HugeFileCountRotatesOnlyWhatExists) {
    qmx::FileLoggerBackend b;
    QString error;
    // A stray file far up the numbers (another log named like a rotated one)
    // must not make each rotation walk every number below it.
    {
        QFile stray(path + ".100004000");
        ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
        stray.write("stray\n");
    }
    ASSERT_TRUE(b.init({path, "100", "100005000"}, error));
    // With two lines per file, rotations happen at c, e, g and i. The first pair therefore ends in
    // .4, the pair g and h in .1, and i is in the live file.
    for (int i = 0; i < 9; ++i) b.log("t", body('a' + i), 1);  // four rotations
    // Each of the four rotations moves the stray file up by one as well, from 100004000 to
    // 100004004. It stays below the limit of 100005000, so it is kept.
    EXPECT_EQ(readAll(path + ".100004004"), "stray\n");
    EXPECT_TRUE(readAll(path + ".4").contains(body('a')));
    EXPECT_TRUE(readAll(path + ".1").contains(body('g')));
    EXPECT_TRUE(readAll(path).contains(body('i')));
    EXPECT_FALSE(QFileInfo::exists(path + ".5"));
}

TEST_F(FileBackendTest, OneFileIsCutAtRotationNotGrown) {
    qmx::FileLoggerBackend b;
    QString error;
    // Without a third parameter there is just one file. Rotation then empties it, and the last
    // pair, i and j, leaves 80 bytes.
    ASSERT_TRUE(b.init({path, "100"}, error));
    for (int i = 0; i < 10; ++i) b.log("t", body('a' + i), 1);
    EXPECT_LE(QFileInfo(path).size(), 100);
    EXPECT_TRUE(readAll(path).contains(body('j')));
    EXPECT_FALSE(QFileInfo::exists(path + ".1"));
}

TEST_F(FileBackendTest, LongLineDroppedAndOversizedFileRotatedAtInit) {
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(150, 'x'));
    }
    qmx::FileLoggerBackend b;
    QString error;
    // init itself rotates a file that is already over the limit, before any line is logged.
    ASSERT_TRUE(b.init({path, "100", "2"}, error));
    EXPECT_EQ(QFileInfo(path + ".1").size(), 150);
    EXPECT_EQ(QFileInfo(path).size(), 0);
    // With its 27 characters of frame this line takes 227 bytes and could not fit even into an
    // empty file. It is dropped, and the live file stays empty.
    b.log("t", QString(200, 'y'), 1);
    EXPECT_EQ(QFileInfo(path).size(), 0);
    b.log("t", body('z'), 1);
    EXPECT_EQ(QFileInfo(path).size(), 40);
}

// A number must parse as a whole, so a suffix as in "12k" is an error and not 12. Faulty
// parameters are reported through the error argument, while a file that cannot be opened is
// reported in the error log.
TEST_F(FileBackendTest, InitErrors) {
    struct Row {
        QStringList params;
        QString error;
    } rows[] = {
        {{}, "Cannot instantiate a file logger backend without filename"},
        {{path, "12k"}, "Cannot parse the maxSize for file logger " + path + ": 12k"},
        {{path, "100", "x3"}, "Cannot parse the maxFiles for file logger " + path + ": x3"},
    };
    for (const auto& r : rows) {
        qmx::FileLoggerBackend b;
        QString error;
        EXPECT_FALSE(b.init(r.params, error));
        EXPECT_EQ(error, r.error);
    }
    qmx::FileLoggerBackend b;
    QString error;
    EXPECT_FALSE(b.init({dir.filePath("no/such/dir/x.log")}, error));
    EXPECT_TRUE(CaptureBackend::messages("error").last().startsWith("Cannot open '" + dir.filePath("no/such/dir/x.log") +
                                                                     "' for writing: "));
}

TEST_F(FileBackendTest, AllowedFoldersAreChecked) {
    // These settings are static and apply to all loggers, so the check is turned on here and off
    // again in the last line. Left on, it would refuse the files of later tests.
    qmx::LoggerRepository::allowedDirsUnrestricted = false;
    qmx::LoggerRepository::setAllowedDirs(dir.path());
    qmx::FileLoggerBackend inside;
    QString error;
    EXPECT_TRUE(inside.init({path}, error));
    qmx::FileLoggerBackend outside;
    EXPECT_FALSE(outside.init({"/etc/qmx-test.log"}, error));
    EXPECT_EQ(error, "Given filename is not allowed for logging: /etc/qmx-test.log");

    // Through a logger: the refused file falls back to the default configuration.
    EXPECT_EQ(qmx::LoggerRepository::configure("server", "file;/etc/qmx-test.log", qmxtest::captureFactory()), -3);
    EXPECT_EQ(qmx::LoggerRepository::getLogger("server").getTarget(), "stdout");
    EXPECT_EQ(qmx::LoggerRepository::configure("s2", ("file;" + path + ";12k").toLocal8Bit(), qmxtest::captureFactory()),
              -3);
    EXPECT_EQ(qmx::LoggerRepository::getLogger("s2").getTarget(), "stdout");
    // When the backend is created through configure, the text that init returned ends up in the
    // error log.
    EXPECT_TRUE(CaptureBackend::messages("error").contains("Cannot parse the maxSize for file logger " + path + ": 12k"));
    qmx::LoggerRepository::allowedDirsUnrestricted = true;
}

TEST(StdioBackend, LineLayoutAndLetters) {
    char* text = nullptr;
    size_t size = 0;
    // A memory stream sets text and size only on flush or close, so they are read after fclose.
    // The buffer then belongs to the test, which frees it.
    FILE* mem = ::open_memstream(&text, &size);
    ASSERT_NE(mem, nullptr);
    {
        // The inner scope ends the backend before the stream is closed. The backend must not close
        // the stream itself, or fclose would run on it twice.
        qmx::StdioLoggerBackend b(mem, "stdout");
        EXPECT_EQ(b.getName(), "stdout");
        for (int sev : {0, 1, 2, 3, 4, 7}) b.log("client.ipc", "m" + QString::number(sev), sev);
    }
    std::fclose(mem);
    const QStringList lines = QString::fromLocal8Bit(text).split('\n', Qt::SkipEmptyParts);
    std::free(text);
    ASSERT_EQ(lines.size(), 6);
    // Severities 0 to 3 have a letter, 4 has none, and a value outside that range shows a question
    // mark.
    const char* letters[] = {"D", "I", "S", "W", "", "?"};
    const int sev[] = {0, 1, 2, 3, 4, 7};
    for (int i = 0; i < 6; ++i) {
        // The letter is escaped because a bare "?" would act as a quantifier in the pattern.
        QRegularExpression re(QString("^\\[\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d %1\\d{1,2} client\\.ipc\\] m%2$")
                                  .arg(QRegularExpression::escape(letters[i]))
                                  .arg(sev[i]));
        EXPECT_TRUE(re.match(lines[i]).hasMatch()) << lines[i].toStdString();
    }
}

TEST(EventLogBackend, SeverityAndCategoryTables) {
    struct Row {
        int severity;
        int type;
        uint32_t id;
    } rows[] = {{0, 1, 0x400003EA}, {1, 0, 0x400003EA}, {2, 1, 0x000003EB}, {3, 2, 0x800003E9},
                {4, 3, 0xC00003E8}, {7, 3, 0xC00003E8}, {-1, 3, 0xC00003E8}};
    // Values outside 0 to 4 are treated like 4, so a wrong severity is reported as an error and
    // not lost. Severities 0 and 1 share one event id but differ in type.
    for (const auto& r : rows) {
        EXPECT_EQ(qmx::SyslogLoggerBackendBase::getEventType(r.severity), r.type) << r.severity;
        EXPECT_EQ(qmx::SyslogLoggerBackendBase::getEventId(r.severity), r.id) << r.severity;
    }
    qmx::SyslogLoggerBackend b;
    EXPECT_EQ(b.getCategory("error"), 1);
    EXPECT_EQ(b.getCategory("client.event"), 4);
    EXPECT_EQ(b.getCategory("server.services.md"), 17);
    EXPECT_EQ(b.getCategory("server.protocols.qmx2qmx"), 24);
    EXPECT_EQ(b.getCategory("server.ext.process"), 26);
    // A name that is not in the table gives 0, even when other names under the same parent are
    // known.
    EXPECT_EQ(b.getCategory("server.protocols.other"), 0);
    EXPECT_EQ(b.getName(), "syslog");
}

// A stand-in syslog daemon: a datagram socket that keeps every record.
class SyslogDouble {
public:
    // The path is cut to the size of sun_path and stays terminated. The test must look at bound
    // before relying on the socket. The receive timeout of two seconds keeps a missing record from
    // blocking the test run.
    explicit SyslogDouble(const QString& path) : _path(path) {
        _fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.toLocal8Bit().constData());
        bound = ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval tv{2, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // Closing the descriptor does not remove the socket's file, so it is unlinked as well.
    ~SyslogDouble() {
        ::close(_fd);
        ::unlink(_path.toLocal8Bit().constData());
    }
    // A datagram socket keeps message borders, so one call returns exactly one record. A null
    // string means that nothing arrived in time.
    QString next() {
        char buf[65536];
        const ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
        return n < 0 ? QString() : QString::fromLocal8Bit(buf, static_cast<int>(n));
    }
    bool bound = false;

private:
    QString _path;
    int _fd;
};

TEST(EventLogBackend, WritesSyslogRecordsWithCategoryAndEventId) {
    qmxtest::resetLogging();
    QTemporaryDir dir;
    SyslogDouble daemon(dir.filePath("log"));
    ASSERT_TRUE(daemon.bound);
    qmx::EventLog::setSocketPath(dir.filePath("log"));
    qputenv("TOLQ_EVENTLOG_DIR", dir.filePath("events").toLocal8Bit());

    ASSERT_EQ(qmx::LoggerRepository::configure("server.protocols.qmx2qmx", "syslog", qmxtest::captureFactory()), 0);
    // The threshold warn still lets the message below through, as it is logged with severity 7.
    ASSERT_EQ(qmx::LoggerRepository::configure("client", "syslog;warn", qmxtest::captureFactory()), 0);
    const auto& server = qmx::LoggerRepository::getLogger("server.protocols.qmx2qmx");
    EXPECT_EQ(server.getTarget(), "syslog");
    server.log("peer link up", 1);
    qmx::LoggerRepository::getLogger("client").log("lost the service", 7);

    const QString pid = QString::number(::getpid());
    const QString stamp = "<\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d>";
    const QString first = daemon.next();
    // The number in angle brackets is facility * 8 + priority: 13 is 1 * 8 + 5, a notice from a
    // user process. Severity 1 maps to that notice. The first letter of the message comes out as a
    // capital, though it was logged in lower case.
    EXPECT_TRUE(QRegularExpression("^<13>\\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d Norvel QMX Service\\[" + pid +
                                   "\\]: \\[category=24 event_id=0x400003EA\\] Peer link up" + stamp + "$")
                    .match(first)
                    .hasMatch())
        << first.toStdString();
    const QString second = daemon.next();
    // Severity 7 becomes priority 3, an error, so the number is 1 * 8 + 3 = 11.
    EXPECT_TRUE(QRegularExpression("^<11>.* Norvel QMX Service\\[" + pid +
                                   "\\]: \\[category=2 event_id=0xC00003E8\\] Lost the service" + stamp + "$")
                    .match(second)
                    .hasMatch())
        << second.toStdString();
    qmx::LoggerRepository::clearRepository();
    // The same events are in the source's file, with the viewer's texts.
    QFile file(dir.filePath("events/Norvel QMX Service.log"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromLocal8Bit(file.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    // Unlike the syslog record, the line in the file also carries the category's text in brackets
    // and ends with a full stop.
    EXPECT_TRUE(lines[0].contains(" category=24 event_id=0x400003EA [QMX2QMX Protocol Events] Peer link up<"));
    EXPECT_TRUE(lines[0].endsWith(">."));
    EXPECT_TRUE(lines[1].contains(" Error category=2 event_id=0xC00003E8 [General Client Events] Lost the service<"));
    qmx::EventLog::setSocketPath("/dev/log");
    qunsetenv("TOLQ_EVENTLOG_DIR");
}

TEST(EventLogBackend, NoDaemonStillWritesTheFile) {
    qmxtest::resetLogging();
    QTemporaryDir dir;
    // Nothing is bound to this path, so no record can be delivered. init must succeed all the
    // same, and the file must still get the event.
    qmx::EventLog::setSocketPath(dir.filePath("nobody-listens"));
    qputenv("TOLQ_EVENTLOG_DIR", dir.filePath("events").toLocal8Bit());
    qmx::SyslogLoggerBackend b;
    QString error;
    EXPECT_TRUE(b.init({}, error));
    b.log("server", "kept", 3);
    EXPECT_TRUE(QFileInfo(dir.filePath("events/Norvel QMX Service.log")).size() > 0);
    qmx::EventLog::setSocketPath("/dev/log");
    qunsetenv("TOLQ_EVENTLOG_DIR");
}

TEST(EventLogBackend, NoLogFolderFallsBackToStandardOutput) {
    qmxtest::resetLogging();
    QTemporaryDir dir;
    // A plain file stands where a folder is needed, so events cannot be created below it. This
    // fails for root too, which a test based on permissions would not.
    QFile blocker(dir.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    qputenv("TOLQ_EVENTLOG_DIR", dir.filePath("file/events").toLocal8Bit());
    qmx::SyslogLoggerBackend b;
    QString error;
    EXPECT_FALSE(b.init({}, error));
    // The failed init reaches the caller as -3, and the logger falls back to standard output.
    EXPECT_EQ(qmx::LoggerRepository::configure("server", "syslog", qmxtest::captureFactory()), -3);
    EXPECT_EQ(qmx::LoggerRepository::getLogger("server").getTarget(), "stdout");
    qmx::LoggerRepository::clearRepository();
    qunsetenv("TOLQ_EVENTLOG_DIR");
}

// A capturing event log: the exact reports the backend makes.
struct Report {
    int type;
    uint16_t category;
    uint32_t id;
    QStringList strings;
};

// Keeps a reference to the caller's vector, so that vector must outlive the backend that owns this
// object. The test declares it first, and it is therefore destroyed last.
class CapturingEventLog : public qmx::EventLog {
public:
    explicit CapturingEventLog(std::vector<Report>& out) : _out(out) {}
    bool report(int type, uint16_t category, uint32_t id, const QStringList& s) override {
        _out.push_back({type, category, id, s});
        return true;
    }
    bool clear() override { return true; }

private:
    std::vector<Report>& _out;
};

class InspectableBackend : public qmx::SyslogLoggerBackend {
public:
    // The backend takes ownership of log, so it must come from new and must not be deleted by the
    // caller. Setting it this way replaces init, and neither socket nor folder is needed.
    void useLog(qmx::EventLog* log) { _eventLog.reset(log); }
};

TEST(EventLogBackend, ReportsExactRecords) {
    std::vector<Report> reports;
    InspectableBackend b;
    b.useLog(new CapturingEventLog(reports));
    b.log("server.services.sd", "query done", 2);
    b.log("unknown", "odd", 3);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].type, 1);
    EXPECT_EQ(reports[0].category, 15);
    EXPECT_EQ(reports[0].id, 0x000003EBu);
    ASSERT_EQ(reports[0].strings.size(), 1);
    // The text reaches the event log with its time stamp added but still in lower case, so the
    // capital letter seen in the syslog records is made by the event log, not by the backend.
    EXPECT_TRUE(QRegularExpression("^query done<\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d>$")
                    .match(reports[0].strings[0])
                    .hasMatch());
    EXPECT_EQ(reports[1].type, 2);
    // A logger name without a category is still reported, under category 0.
    EXPECT_EQ(reports[1].category, 0);
    EXPECT_EQ(reports[1].id, 0x800003E9u);
}

TEST(BackendFactory, TypesToBackends) {
    qmx::DefaultLogBackendFactory f;
    // None yields no object at all, so callers must be ready for null. Each other result here
    // belongs to the caller, hence the smart pointers.
    EXPECT_EQ(f.createBackend(qmx::LogInfo::None), nullptr);
    std::unique_ptr<qmx::LoggerBackend> out(f.createBackend(qmx::LogInfo::Stdout));
    EXPECT_EQ(out->getName(), "stdout");
    std::unique_ptr<qmx::LoggerBackend> err(f.createBackend(qmx::LogInfo::Stderr));
    EXPECT_EQ(err->getName(), "stderr");
    // Logcat has no backend of its own here and is served by the syslog one.
    std::unique_ptr<qmx::LoggerBackend> sys(f.createBackend(qmx::LogInfo::Logcat));
    EXPECT_EQ(sys->getName(), "syslog");
    qmxtest::resetLogging();
    // A value outside the enumeration gives a working backend on standard output and logs one
    // error with the number, so a bad type does not silence the logger.
    std::unique_ptr<qmx::LoggerBackend> odd(f.createBackend(static_cast<qmx::LogInfo::Type>(9)));
    EXPECT_EQ(odd->getName(), "stdout");
    EXPECT_EQ(CaptureBackend::messages("error"), QStringList{"Unknown logger backend: 9"});
    qmx::LoggerRepository::clearRepository();
}

}  // namespace
