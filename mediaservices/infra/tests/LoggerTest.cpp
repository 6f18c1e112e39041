/*
 * Drives the logging library through its public calls: parsing of specifications, configuring and
 * reconfiguring named loggers, falling back when a back end fails, routing Qt messages and
 * formatting values for streams. Text for standard output and error goes to capture back ends that
 * share one static list, which tests read with messages() or empty with take(). The repository and
 * that list belong to the whole process, so both are reset around the logger tests, and a test
 * empties the list just before a step whose lines it counts. File back ends stay real and write
 * into a temporary folder.
 */
#include "LogCapture.h"
#include "qmx/Logger.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QTextStream>
#include <QUrl>
#include <QVariant>

#include <gtest/gtest.h>

namespace {

using qmx::LogInfo;
using qmxtest::CaptureBackend;
using qmxtest::captureFactory;

// Resetting on both sides keeps loggers, configurator and captured lines of one test from reaching
// the next, even when a test stops early at a failed ASSERT.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { qmxtest::resetLogging(); }
    void TearDown() override { qmxtest::resetLogging(); }
};

// The first word picks the type regardless of case, a following severity word sets the minimum and
// is dropped, and the rest become trimmed parameters. So " file ; info ; /tmp/x.log ; 100 ; 3 "
// gives File, minimum 1 and three parameters. The word "error" is not taken as a severity but
// stays a parameter, and for the logger named "error" the words for off give Stdout.
TEST_F(LoggerTest, SpecificationGrammar) {
    struct Row {
        const char* logger;
        const char* conf;
        LogInfo::Type type;
        int minSeverity;
        QStringList params;
        // True where the text names no known type: parse then returns the default and writes one
        // line to the error logger.
        bool reported;
    } rows[] = {
        {"client", "", LogInfo::None, 0, {}, false},
        {"client", "off", LogInfo::None, 0, {}, false},
        {"client", "OfF", LogInfo::None, 0, {}, false},
        {"client", "No", LogInfo::None, 0, {}, false},
        {"client", "FALSE", LogInfo::None, 0, {}, false},
        {"client", "0", LogInfo::None, 0, {}, false},
        {"client", "off;warn", LogInfo::None, 3, {}, false},
        {"error", "", LogInfo::Stdout, 0, {}, false},
        {"error", "off", LogInfo::Stdout, 0, {}, false},
        {"error", "no", LogInfo::Stdout, 0, {}, false},
        {"error", "0", LogInfo::Stdout, 0, {}, false},
        {"client", "STDOUT", LogInfo::Stdout, 0, {}, false},
        {"client", "YES", LogInfo::Stdout, 0, {}, false},
        {"client", "true", LogInfo::Stdout, 0, {}, false},
        {"client", "1", LogInfo::Stdout, 0, {}, false},
        {"client", "01", LogInfo::Stdout, 0, {}, true},   // default "stdout;Debug"
        {"client", "00", LogInfo::Stdout, 0, {}, true},
        {"client", "bogus", LogInfo::Stdout, 0, {}, true},
        {"client", "stderr", LogInfo::Stderr, 0, {}, false},
        {"client", "syslog", LogInfo::Syslog, 0, {}, false},
        {"client", "logcat", LogInfo::Logcat, 0, {}, false},
        {"client", "stdout;WARN", LogInfo::Stdout, 3, {}, false},
        {"client", "stdout;info", LogInfo::Stdout, 1, {}, false},
        {"client", "stdout;Success", LogInfo::Stdout, 2, {}, false},
        {"client", "stdout;error", LogInfo::Stdout, 0, {"error"}, false},
        {"client", " file ; info ; /tmp/x.log ; 100 ; 3 ", LogInfo::File, 1, {"/tmp/x.log", "100", "3"}, false},
        {"client", "file;/tmp/x.log", LogInfo::File, 0, {"/tmp/x.log"}, false},
    };
    for (const auto& r : rows) {
        // Drops what earlier rows left, so the errors read below belong to this row alone.
        CaptureBackend::take();
        LogInfo info = LogInfo::parse(r.logger, r.conf);
        EXPECT_EQ(info.getType(), r.type) << r.conf;
        EXPECT_EQ(info.getMinSeverity(), r.minSeverity) << r.conf;
        EXPECT_EQ(info.getParams(), r.params) << r.conf;
        const QStringList errors = CaptureBackend::messages("error");
        if (r.reported) {
            EXPECT_EQ(errors, QStringList{QString("Unknown logger type for ") + r.logger + ": " + r.conf});
        } else {
            EXPECT_TRUE(errors.isEmpty()) << r.conf;
        }
    }
}

// The order looks at the type and the first parameter only, so a and a2 are equivalent although
// one has a further 100 and the other a higher minimum. isSame() is stricter about parameters but
// ignores the severity, and == compares the severity as well.
TEST_F(LoggerTest, OrderingIsTypeThenFirstParameter) {
    const LogInfo a = LogInfo::parse("x", "file;/a;100");
    const LogInfo a2 = LogInfo::parse("x", "file;warn;/a");
    const LogInfo b = LogInfo::parse("x", "file;/b");
    const LogInfo plain = LogInfo::parse("x", "stdout");
    const LogInfo plainWarn = LogInfo::parse("x", "stdout;warn");
    EXPECT_FALSE(a < a2);
    EXPECT_FALSE(a2 < a);
    EXPECT_FALSE(a.isSame(a2));
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(plain < a);
    EXPECT_TRUE(plain.isSame(plainWarn));
    EXPECT_FALSE(plain == plainWarn);
    // With equal types, having a parameter sorts before having none, the reverse of comparing "p"
    // with an empty string.
    EXPECT_TRUE(LogInfo(LogInfo::Stdout, {"p"}) < LogInfo(LogInfo::Stdout));
}

TEST_F(LoggerTest, LevelsAndTargets) {
    // Success is severity 2, so Info (1) is disabled below while Success and Error (4) pass.
    EXPECT_EQ(qmx::LoggerRepository::configure("client", "stdout;success", captureFactory()), 0);
    const qmx::Logger& client = qmx::LoggerRepository::getLogger("client");
    EXPECT_EQ(client.getTarget(), "stdout");
    EXPECT_FALSE(client.isEnabled(qmx::LoggerBase::Info));
    EXPECT_TRUE(client.isEnabled(qmx::LoggerBase::Success));
    EXPECT_TRUE(client.isEnabled(qmx::LoggerBase::Error));
    client.log("below the minimum but written: the caller tests isEnabled", qmx::LoggerBase::Debug);
    EXPECT_EQ(CaptureBackend::messages("client").size(), 1);

    // Asking for an unknown name creates the logger. The fixture's configurator acts only on
    // "error", so this one has no target and refuses even the highest severity used here.
    const qmx::Logger& silent = qmx::LoggerRepository::getLogger("never.configured");
    EXPECT_EQ(silent.getTarget(), "off");
    EXPECT_FALSE(silent.isEnabled(qmx::LoggerBase::Error));
}

TEST_F(LoggerTest, ReconfigureWritesBothLinesAndSameTargetNothing) {
    ASSERT_EQ(qmx::LoggerRepository::configure("server", "stdout", captureFactory()), 0);
    CaptureBackend::take();
    // The same specification again is a successful no-op: it returns 0 and writes nothing.
    EXPECT_EQ(qmx::LoggerRepository::configure("server", "stdout", captureFactory()), 0);
    EXPECT_TRUE(CaptureBackend::take().empty());
    EXPECT_EQ(qmx::LoggerRepository::configure("server", "stderr;warn", captureFactory()), 0);
    // The stdout and stderr captures feed the same list, so the lines written before and after the
    // switch are both found here, in order.
    auto lines = CaptureBackend::take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "Logger is being configured: stdout -> stderr;warn");
    EXPECT_EQ(lines[0].severity, 2);
    EXPECT_EQ(lines[1].message, "Logger has been configured: stdout -> stderr;warn");
    EXPECT_EQ(qmx::LoggerRepository::getLogger("server").getTarget(), "stderr");
    EXPECT_EQ(qmx::LoggerRepository::configure("server", "off", captureFactory()), 0);
    lines = CaptureBackend::take();
    // Only the announcement appears when switching off, as there is no new back end left to take
    // the second line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Logger is being configured: stderr;warn -> off");
    EXPECT_EQ(qmx::LoggerRepository::getLogger("server").getTarget(), "off");

    // A new logger configured with an empty text stays unconfigured.
    EXPECT_EQ(qmx::LoggerRepository::configure("fresh", "", captureFactory()), 0);
    // Had the empty text counted as a configuration, this call would be a reconfiguration and
    // would announce the change.
    EXPECT_EQ(qmx::LoggerRepository::configure("fresh", "stdout", captureFactory()), 0);
    EXPECT_TRUE(CaptureBackend::take().empty());  // first configuration: no lines
}

TEST_F(LoggerTest, ErrorLoggerCannotBeSwitchedOff) {
    // The call succeeds rather than failing, because "off" is parsed as Stdout for this logger;
    // errors therefore keep a destination.
    EXPECT_EQ(qmx::LoggerRepository::configure("error", "off", captureFactory()), 0);
    EXPECT_EQ(qmx::LoggerRepository::getLogger("error").getTarget(), "stdout");
    qmx::log_error("still here");
    EXPECT_TRUE(CaptureBackend::messages("error").contains("still here"));
}

// Loggers that name the same path share one file back end, but each keeps its own minimum: a
// accepts severity 1, b only from 3 up.
TEST_F(LoggerTest, FileBackendsSharedByPathAndParameterClash) {
    QTemporaryDir dir;
    const QString path = dir.filePath("shared.log");
    EXPECT_EQ(qmx::LoggerRepository::configure("a", ("file;info;" + path).toLocal8Bit(), captureFactory()), 0);
    EXPECT_EQ(qmx::LoggerRepository::configure("b", ("file;warn;" + path).toLocal8Bit(), captureFactory()), 0);
    CaptureBackend::take();
    // The path alone identifies the back end, so the extra 4096 clashes with the one already open.
    // The result is -3, yet c is still attached to the existing back end, with its own minimum of
    // 0.
    EXPECT_EQ(qmx::LoggerRepository::configure("c", ("file;" + path + ";4096").toLocal8Bit(), captureFactory()), -3);
    EXPECT_EQ(CaptureBackend::messages("error"),
              QStringList{"Trying to configure the logger <c> with the same backend as an existing one, but with "
                          "different parameters: " +
                          path + "\n4096"});
    const auto& a = qmx::LoggerRepository::getLogger("a");
    const auto& b = qmx::LoggerRepository::getLogger("b");
    const auto& c = qmx::LoggerRepository::getLogger("c");
    EXPECT_EQ(a.getTarget(), "file:" + path);
    EXPECT_EQ(c.getTarget(), "file:" + path);
    EXPECT_TRUE(a.isEnabled(1));
    EXPECT_FALSE(b.isEnabled(1));
    EXPECT_TRUE(b.isEnabled(3));
    EXPECT_TRUE(c.isEnabled(0));
    a.log("from a", 1);
    b.log("from b", 3);
    c.log("from c", 0);
    // The file is read while the loggers still hold it, so each line must have reached it by the
    // time log() returns.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = f.readAll();
    EXPECT_TRUE(text.contains(" a] from a\n"));
    EXPECT_TRUE(text.contains(" b] from b\n"));
    EXPECT_TRUE(text.contains(" c] from c\n"));

    // A configured logger keeps its backend when a reconfiguration clashes.
    EXPECT_EQ(qmx::LoggerRepository::configure("b", ("file;warn;" + path + ";1").toLocal8Bit(), captureFactory()), -3);
    EXPECT_EQ(b.getTarget(), "file:" + path);
}

TEST_F(LoggerTest, InitFailureFallsBackToTheDefault) {
    // "file" parses correctly, but the back end cannot start without a path. The return value -3
    // reports that, while the logger still ends up usable on the default "stdout;Debug".
    EXPECT_EQ(qmx::LoggerRepository::configure("server", "file", captureFactory()), -3);
    const auto& server = qmx::LoggerRepository::getLogger("server");
    EXPECT_EQ(server.getTarget(), "stdout");
    EXPECT_TRUE(server.isEnabled(0));
    EXPECT_EQ(CaptureBackend::messages("error"), QStringList{"Cannot instantiate a file logger backend without filename"});

    // The error logger reports its own failure into its fallback.
    CaptureBackend::take();
    EXPECT_EQ(qmx::LoggerRepository::configure("error", "file", captureFactory()), -3);
    auto lines = CaptureBackend::take();
    bool reported = false;
    // Searches the list instead of comparing all of it, since the error logger was already
    // configured and lines about its own reconfiguration may stand beside the report.
    for (const auto& l : lines)
        reported |= l.logger == "error" && l.severity == 4 &&
                    l.message == "Cannot instantiate a file logger backend without filename";
    EXPECT_TRUE(reported);
    EXPECT_EQ(qmx::LoggerRepository::getLogger("error").getTarget(), "stdout");
}

// Works only for Stdout. Other types get a back end that is created normally and then fails in
// init, which reaches the fallback without needing a real fault.
class RefusingFactory : public qmx::LogBackendFactory {
public:
    qmx::LoggerBackend* createBackend(qmx::LogInfo::Type type) override {
        if (type == qmx::LogInfo::Stdout) return new qmxtest::CaptureBackend("stdout");
        return new Failing;
    }
    struct Failing : qmx::LoggerBackend {
        // The text put into e is what the repository passes on to the error logger.
        bool init(const QStringList&, QString& e) override {
            e = "refused";
            return false;
        }
        void log(const QString&, const QString&, int) override {}
        QString getName() const override { return "failing"; }
    };
};

TEST_F(LoggerTest, FallbackOfTheDefaultItselfIsPlainStdout) {
    RefusingFactory factory;
    // "stdout;Debug" is the default: when a stderr one fails, the default stdout one is used.
    EXPECT_EQ(qmx::LoggerRepository::configure("x", "stderr", factory), -3);
    EXPECT_EQ(qmx::LoggerRepository::getLogger("x").getTarget(), "stdout");
    // The error logger was set up through the other factory, but both hand out captures with the
    // same static list, so the report is visible here.
    EXPECT_TRUE(CaptureBackend::messages("error").contains("refused"));
}

TEST_F(LoggerTest, QtMessagesReachTheirLoggers) {
    qmx::LoggerRepository::configureQt();
    qmx::LoggerRepository::configure("qt", "stdout;warn", captureFactory());
    CaptureBackend::take();
    // Debug lies below the warn minimum. Since log() does not filter, the message handler has to
    // test isEnabled() for this line to stay out.
    qDebug("quiet");
    qWarning("loud %d", 1);
    qCritical("bad");
    auto lines = CaptureBackend::take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].logger, "qt");
    EXPECT_EQ(lines[0].message, "loud 1");
    EXPECT_EQ(lines[0].severity, 3);
    // Critical messages go to the error logger, not to "qt", whatever minimum "qt" has.
    EXPECT_EQ(lines[1].logger, "error");
    EXPECT_EQ(lines[1].message, "bad");

    // After the repository is cleared, the handler and log_error fetch their loggers again.
    qmxtest::resetLogging();
    qmx::LoggerRepository::configureQt();
    // No severity is given this time, so the minimum is 0 and the debug message passes.
    qmx::LoggerRepository::configure("qt", "stdout", captureFactory());
    qDebug("again");
    qmx::log_error("fresh error logger");
    EXPECT_EQ(CaptureBackend::messages("qt"), QStringList{"again"});
    EXPECT_EQ(CaptureBackend::messages("error"), QStringList{"fresh error logger"});
    qmx::LoggerRepository::clearRepository();
}

// Global because the configurator is a plain function and cannot carry state; the test zeroes it
// before counting.
int g_configured = 0;
void countingConfigurator(qmx::Logger& l) {
    ++g_configured;
    // Passing the logger on keeps "error" captured while the calls are counted.
    qmxtest::captureConfigurator(l);
}

TEST_F(LoggerTest, ConfiguratorRunsOnNewAndExistingLoggers) {
    qmx::LoggerRepository::setConfigurator(countingConfigurator);
    g_configured = 0;
    qmx::LoggerRepository::getLogger("one");
    qmx::LoggerRepository::getLogger("two");
    qmx::LoggerRepository::getLogger("one");
    // Two names make two calls; the second request for "one" finds the existing logger.
    // configureLoggers() then visits both again, giving 4, so any further logger in the repository
    // would upset that count.
    EXPECT_EQ(g_configured, 2);
    qmx::LoggerRepository::configureLoggers();
    EXPECT_EQ(g_configured, 4);
    EXPECT_EQ(qmx::LoggerRepository::getConfigurator(), countingConfigurator);
    qmx::LoggerRepository::clearRepository();
}

TEST(LoggerStreams, Formats) {
    QString out;
    QTextStream s(&out);
    using qmx::operator<<;
    // The bytes are UTF-8, two for each of the last two letters; reading them as Latin-1 would
    // give four characters instead.
    const unsigned char utf8[] = "gr\xC3\xBC\xC3\x9F";
    qmx::operator<<(s, utf8) << "|";
    qmx::operator<<(s, QHostAddress("192.0.2.1")) << "|";
    // Microseconds beyond a million carry over: 3 s plus 2500000 us is 5.500000. The next value
    // shows the padding, where 42 us must become .000042 and not .42.
    qmx::operator<<(s, timeval{3, 2500000}) << "|";
    qmx::operator<<(s, timeval{1, 42}) << "|";
    qmx::operator<<(s, QUrl("http://h/p?q=1")) << "|";
    qmx::operator<<(s, QList<QString>{"a", "b"}) << "|";
    qmx::operator<<(s, QVariant(5)) << "|";
    // The path is printed in its cleaned form, so /tmp/../tmp/x comes out as /tmp/x.
    qmx::operator<<(s, QFileInfo("/tmp/../tmp/x"));
    s.flush();
    EXPECT_EQ(out, QString::fromUtf8("gr\xC3\xBC\xC3\x9F|192.0.2.1|5.500000|1.000042|http://h/p?q=1|a\nb|5|/tmp/x"));
}

}  // namespace
