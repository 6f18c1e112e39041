// The service runtime and the service manager against tools/scm, with a small
// service program whose every step is written to a trace file.
#include "qmx/DaemonRunner.h"
#include "qmx/service/WindowsService.h"
#include "win32/EventLog.h"
#include "win32/Service.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>

namespace {

// Bounds for faults only: every wait below ends as soon as its condition holds.
// A start or stop sleeps up to a tenth of its limit between looks, so that
// limit stays at a minute; the manager's own start wait is longer still.
constexpr int kWaitMs = 120000;
constexpr unsigned kServiceLimitMs = 60000;
constexpr unsigned kManagerStartWaitMs = 120000;

class ServiceRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The services' local sockets go under a folder of this test's own: a
        // service or benchmark running beside it on the machine may hold the
        // default names.
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        hadRuntimeDir = !runtime.isNull();
        savedRuntimeDir = runtime;
        ::setenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()).constData(), 1);
        // The manager's start wait is generous: a loaded machine may take long to
        // bring a sanitizer build of the service to its dispatcher.
        ASSERT_NO_FATAL_FAILURE(startManager(scm, "main", kManagerStartWaitMs));
        ::setenv("TOLQ_SCM_SOCKET", QFile::encodeName(dir.filePath("main/scm.sock")).constData(), 1);
    }
    void TearDown() override {
        for (QProcess* p : {&scm, &quickScm}) {
            p->kill();
            p->waitForFinished();
        }
        ::unsetenv("TOLQ_SCM_SOCKET");
        if (hadRuntimeDir)
            ::setenv("XDG_RUNTIME_DIR", savedRuntimeDir.constData(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    void startManager(QProcess& p, const QString& sub, unsigned startLimitMs) {
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(SCM_PATH, {"--dir", dir.filePath(sub), "--start-limit", QString::number(startLimitMs)});
        QByteArray seen;
        while (!seen.contains("listening") && p.waitForReadyRead(kWaitMs)) seen += p.readAll();
        ASSERT_TRUE(seen.contains("listening")) << seen.constData();
    }

    QString trace(const QString& name) const { return dir.filePath(name + ".trace"); }

    // Installs NAME to run the test service in MODE.
    void install(const QString& name, const QString& mode) {
        win32::SC_HANDLE m = win32::OpenSCManagerA(nullptr, nullptr, win32::SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m, nullptr);
        const std::string cmd = QString("%1\t%2\t%3\t%4").arg(SERVICE_PATH, name, trace(name), mode).toStdString();
        win32::SC_HANDLE s = win32::CreateServiceA(m, name.toLatin1().constData(), cmd);
        ASSERT_NE(s, nullptr) << win32::GetLastError();
        win32::CloseServiceHandle(s);
        win32::CloseServiceHandle(m);
    }

    // The status reports the manager recorded for NAME.
    QStringList reports(const QString& name) const {
        QFile f(dir.filePath("main/reports.log"));
        QStringList out;
        if (!f.open(QIODevice::ReadOnly)) return out;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith(name.toLatin1() + " ")) out << QString::fromLatin1(line.mid(name.size() + 1));
        return out;
    }
    QStringList traceLines(const QString& name) const {
        QFile f(trace(name));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromLocal8Bit(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    // Waits for the service's trace to show a line: the process works on its own.
    bool waitTrace(const QString& name, const QString& line) const {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < kWaitMs) {
            for (const QString& l : traceLines(name))
                if (l.startsWith(line)) return true;
            QThread::msleep(20);
        }
        return false;
    }
    // Waits until the manager has recorded a "stopped" report for NAME: the
    // process may write its trace before the manager has read its last report.
    bool waitStoppedReport(const QString& name) const {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < kWaitMs) {
            const QStringList r = reports(name);
            if (!r.isEmpty() && r.last().startsWith("1 ")) return true;
            QThread::msleep(20);
        }
        return false;
    }
    bool startOnce(const QString& name) {
        std::unique_ptr<qmx::WindowsService> s(qmx::getWindowsServiceManager().getService(name.toStdString()));
        win32::SC_HANDLE m = win32::OpenSCManagerA(nullptr, nullptr, win32::SC_MANAGER_ALL_ACCESS);
        win32::SC_HANDLE h = win32::OpenServiceA(m, name.toLatin1().constData(), win32::SERVICE_ALL_ACCESS);
        const bool ok = h && win32::StartServiceA(h, 0, nullptr);
        if (h) win32::CloseServiceHandle(h);
        win32::CloseServiceHandle(m);
        return ok;
    }
    uint32_t pidOf(const QString& name) {
        win32::SC_HANDLE m = win32::OpenSCManagerA(nullptr, nullptr, win32::SC_MANAGER_ALL_ACCESS);
        win32::SC_HANDLE h = win32::OpenServiceA(m, name.toLatin1().constData(), win32::SERVICE_ALL_ACCESS);
        win32::SERVICE_STATUS_PROCESS p{};
        uint32_t needed = 0;
        win32::QueryServiceStatusEx(h, win32::SC_STATUS_PROCESS_INFO, reinterpret_cast<uint8_t*>(&p), sizeof p, &needed);
        win32::CloseServiceHandle(h);
        win32::CloseServiceHandle(m);
        return p.dwProcessId;
    }

    QTemporaryDir dir;
    bool hadRuntimeDir = false;
    QByteArray savedRuntimeDir;
    QProcess scm;
    QProcess quickScm;  // a manager whose start wait is short, for a program that never dispatches
};

TEST_F(ServiceRuntimeTest, StartAndStopReportEveryState) {
    install("Svc", "wait");
    std::unique_ptr<qmx::WindowsService> s(qmx::getWindowsServiceManager().getService("Svc"));
    ASSERT_TRUE(s->start(kServiceLimitMs)) << s->lastErrorText();
    EXPECT_TRUE(s->start(kServiceLimitMs));  // already running: one status query
    // A pause or an interrogation is not a stop.
    win32::SC_HANDLE m = win32::OpenSCManagerA(nullptr, nullptr, win32::SC_MANAGER_ALL_ACCESS);
    win32::SC_HANDLE h = win32::OpenServiceA(m, "Svc", win32::SERVICE_ALL_ACCESS);
    win32::SERVICE_STATUS st{};
    EXPECT_TRUE(win32::ControlService(h, win32::SERVICE_CONTROL_PAUSE, &st));
    EXPECT_TRUE(win32::ControlService(h, win32::SERVICE_CONTROL_INTERROGATE, &st));
    win32::CloseServiceHandle(h);
    win32::CloseServiceHandle(m);
    ASSERT_TRUE(s->stop(kServiceLimitMs)) << s->lastErrorText();
    EXPECT_EQ(reports("Svc"), QStringList({"2 0 0 0 1 30000", "4 1 0 0 0 0", "3 0 0 0 2 5000", "1 0 0 0 0 0"}));
    // The program writes its last line after it reported "stopped".
    ASSERT_TRUE(waitTrace("Svc", "exit 0"));
    EXPECT_EQ(traceLines("Svc"), QStringList({"info: Service launched with 1 arguments: \"Svc\" ", "init 1: Svc",
                                              "run", "interrupt", "shutdown", "exit 0"}));
    // Stopping a stopped service sends nothing.
    EXPECT_TRUE(s->stop(kServiceLimitMs));
    EXPECT_EQ(traceLines("Svc").count("interrupt"), 1);
}

// A stop asked for while the service is still starting (as right after a start
// from a console) waits until it runs: sent at once, it reaches the service before
// the service takes controls and is lost.
TEST_F(ServiceRuntimeTest, StopWhileStartingWaitsUntilTheServiceRuns) {
    install("Slow", "slow-launch");
    ASSERT_TRUE(startOnce("Slow"));
    std::unique_ptr<qmx::WindowsService> s(qmx::getWindowsServiceManager().getService("Slow"));
    EXPECT_TRUE(s->stop(kServiceLimitMs)) << s->lastErrorText();
    EXPECT_TRUE(traceLines("Slow").contains("interrupt")) << traceLines("Slow").join('\n').toStdString();
}

TEST_F(ServiceRuntimeTest, FailuresEndInStoppedWithTheirCode) {
    struct Case {
        const char* mode;
        QString last;          // the last report
        bool shutdownCalled;
        const char* error;
    };
    const Case cases[] = {
        {"init-syserror", "1 0 5 0 0 0", false, "error: Access is denied."},
        {"init-runtime", "1 0 1359 0 0 0", false, "error: init failed"},
        {"run-throws", "1 0 0 0 0 0", true, "error: run failed"},
    };
    for (const Case& c : cases) {
        const QString name = QString("Fail-%1").arg(c.mode);
        install(name, c.mode);
        ASSERT_TRUE(startOnce(name)) << c.mode;
        ASSERT_TRUE(waitTrace(name, "exit 0")) << c.mode;
        ASSERT_TRUE(waitStoppedReport(name)) << c.mode;
        const QStringList r = reports(name);
        ASSERT_FALSE(r.isEmpty());
        EXPECT_EQ(r.first(), "2 0 0 0 1 30000") << c.mode;
        EXPECT_EQ(r.last(), c.last) << c.mode;
        EXPECT_EQ(r.contains("3 0 0 0 2 5000"), c.shutdownCalled) << c.mode;
        EXPECT_EQ(traceLines(name).contains("shutdown"), c.shutdownCalled) << c.mode;
        EXPECT_TRUE(traceLines(name).contains(c.error)) << c.mode;
    }
}

TEST_F(ServiceRuntimeTest, FromAConsoleTheInstalledServiceIsStarted) {
    install("Console", "wait");
    // Run as a plain process: the dispatcher refuses, the manager starts the service.
    QProcess p;
    p.start(SERVICE_PATH, {"Console", trace("Console"), "wait", "extra"});
    ASSERT_TRUE(p.waitForFinished(kWaitMs));
    EXPECT_EQ(p.exitCode(), 0);
    ASSERT_TRUE(waitTrace("Console", "run"));
    const QStringList t = traceLines("Console");
    EXPECT_TRUE(t.contains("info: Service launched with 5 arguments: \"Console\" \"Console\" \"" + trace("Console") +
                           "\" \"wait\" \"extra\" "))
        << t.join('\n').toStdString();
    std::unique_ptr<qmx::WindowsService> s(qmx::getWindowsServiceManager().getService("Console"));
    EXPECT_TRUE(s->stop(kServiceLimitMs));

    QProcess q;
    q.start(SERVICE_PATH, {"Nobody", trace("Nobody"), "wait"});
    ASSERT_TRUE(q.waitForFinished(kWaitMs));
    EXPECT_EQ(q.exitCode(), 1);
    EXPECT_TRUE(traceLines("Nobody").contains(
        "error: Couldn't start service: The specified service does not exist as an installed service."));
}

TEST_F(ServiceRuntimeTest, OneWorkObjectAtATime) {
    install("Nested", "nested");
    ASSERT_TRUE(startOnce("Nested"));
    ASSERT_TRUE(waitTrace("Nested", "nested"));
    EXPECT_TRUE(traceLines("Nested").contains("nested 1"));
    std::unique_ptr<qmx::WindowsService> s(qmx::getWindowsServiceManager().getService("Nested"));
    EXPECT_TRUE(s->stop(kServiceLimitMs));
}

TEST_F(ServiceRuntimeTest, ManagerErrorsAndTimeLimits) {
    qmx::WindowsServiceManager& m = qmx::getWindowsServiceManager();
    EXPECT_FALSE(m.isInstalled("Nope"));
    std::unique_ptr<qmx::WindowsService> nope(m.getService("Nope"));
    EXPECT_FALSE(nope->start(1000));
    EXPECT_EQ(nope->lastError(), 1060);
    EXPECT_EQ(nope->lastErrorText(), "The Nope service is not installed.\n");
    // The first opening kept the manager handle: the object is in an invalid state now.
    EXPECT_FALSE(nope->stop(1000));
    EXPECT_EQ(nope->lastError(), static_cast<int>(0x8000FFFFu));
    EXPECT_EQ(nope->lastErrorText(), "The Nope service is in an invalid state.\n");

    // A program that never reaches the dispatcher, under a manager that waits
    // 300 ms for it: every start times out, and once the limit has passed the
    // start is refused with the state the manager reports.
    ASSERT_NO_FATAL_FAILURE(startManager(quickScm, "quick", 300));
    ::setenv("TOLQ_SCM_SOCKET", QFile::encodeName(dir.filePath("quick/scm.sock")).constData(), 1);
    win32::SC_HANDLE mh = win32::OpenSCManagerA(nullptr, nullptr, win32::SC_MANAGER_ALL_ACCESS);
    win32::SC_HANDLE sh = win32::CreateServiceA(mh, "Silent", "sleep\t30");
    ASSERT_NE(sh, nullptr);
    EXPECT_FALSE(win32::StartServiceA(sh, 0, nullptr));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_SERVICE_REQUEST_TIMEOUT);
    win32::CloseServiceHandle(sh);
    win32::CloseServiceHandle(mh);
    std::unique_ptr<qmx::WindowsService> silent(m.getService("Silent"));
    EXPECT_FALSE(silent->start(1000));
    EXPECT_EQ(silent->lastError(), static_cast<int>(win32::ERROR_SERVICE_REQUEST_TIMEOUT));
    EXPECT_TRUE(QString::fromStdString(silent->lastErrorText())
                    .contains(QRegularExpression("^The Silent service did not start in time \\(state: "
                                                 "(stopped|start pending)\\)\n$")))
        << silent->lastErrorText();
    EXPECT_TRUE(m.isInstalled("Silent"));
    ::setenv("TOLQ_SCM_SOCKET", QFile::encodeName(dir.filePath("main/scm.sock")).constData(), 1);

    // A service that hears the stop but does not stop: the limit passes, false.
    install("Deaf", "deaf");
    std::unique_ptr<qmx::WindowsService> deaf(m.getService("Deaf"));
    ASSERT_TRUE(deaf->start(kServiceLimitMs)) << deaf->lastErrorText();
    const uint32_t pid = pidOf("Deaf");
    EXPECT_FALSE(deaf->stop(1000));
    EXPECT_TRUE(waitTrace("Deaf", "interrupt"));
    ASSERT_GT(pid, 0u);
    ::kill(static_cast<pid_t>(pid), SIGKILL);

    // No manager at all.
    ::setenv("TOLQ_SCM_SOCKET", QFile::encodeName(dir.filePath("none.sock")).constData(), 1);
    std::unique_ptr<qmx::WindowsService> lost(m.getService("Svc"));
    EXPECT_FALSE(lost->start(1000));
    EXPECT_EQ(lost->lastErrorText(), "Failed to open the Service Control Manager.Run the program with admin credentials\n");
}

}  // namespace
