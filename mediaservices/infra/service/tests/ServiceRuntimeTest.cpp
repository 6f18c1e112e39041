// The service runtime and the service manager against tools/scm, with a small
// service program whose every step is written to a trace file.
#include "qmx/DaemonRunner.h"
#include "qmx/service/WindowsService.h"
#include "win32/EventLog.h"
#include "win32/Service.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>

namespace {

class ServiceRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ::setenv("TOLQ_SCM_SOCKET", QFile::encodeName(dir.filePath("scm.sock")).constData(), 1);
        scm.setProcessChannelMode(QProcess::MergedChannels);
        scm.start(SCM_PATH, {"--dir", dir.path(), "--start-limit", "400"});
        QByteArray seen;
        while (!seen.contains("listening") && scm.waitForReadyRead(10000)) seen += scm.readAll();
        ASSERT_TRUE(seen.contains("listening")) << seen.constData();
    }
    void TearDown() override {
        scm.kill();
        scm.waitForFinished();
        ::unsetenv("TOLQ_SCM_SOCKET");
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
        QFile f(dir.filePath("reports.log"));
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
        while (t.elapsed() < 15000) {
            for (const QString& l : traceLines(name))
                if (l.startsWith(line)) return true;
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
    QProcess scm;
};

TEST_F(ServiceRuntimeTest, StartAndStopReportEveryState) {
    install("Svc", "wait");
    std::unique_ptr<qmx::WindowsService> s(qmx::getWindowsServiceManager().getService("Svc"));
    ASSERT_TRUE(s->start(10000)) << s->lastErrorText();
    EXPECT_TRUE(s->start(10000));  // already running: one status query
    // A pause or an interrogation is not a stop.
    win32::SC_HANDLE m = win32::OpenSCManagerA(nullptr, nullptr, win32::SC_MANAGER_ALL_ACCESS);
    win32::SC_HANDLE h = win32::OpenServiceA(m, "Svc", win32::SERVICE_ALL_ACCESS);
    win32::SERVICE_STATUS st{};
    EXPECT_TRUE(win32::ControlService(h, win32::SERVICE_CONTROL_PAUSE, &st));
    EXPECT_TRUE(win32::ControlService(h, win32::SERVICE_CONTROL_INTERROGATE, &st));
    win32::CloseServiceHandle(h);
    win32::CloseServiceHandle(m);
    ASSERT_TRUE(s->stop(10000)) << s->lastErrorText();
    EXPECT_EQ(reports("Svc"), QStringList({"2 0 0 0 1 30000", "4 1 0 0 0 0", "3 0 0 0 2 5000", "1 0 0 0 0 0"}));
    // The program writes its last line after it reported "stopped".
    ASSERT_TRUE(waitTrace("Svc", "exit 0"));
    EXPECT_EQ(traceLines("Svc"), QStringList({"info: Service launched with 1 arguments: \"Svc\" ", "init 1: Svc",
                                              "run", "interrupt", "shutdown", "exit 0"}));
    // Stopping a stopped service sends nothing.
    EXPECT_TRUE(s->stop(10000));
    EXPECT_EQ(traceLines("Svc").count("interrupt"), 1);
}

// A stop asked for while the service is still starting (as right after a start
// from a console) waits until it runs: sent at once, it reaches the service before
// the service takes controls and is lost.
TEST_F(ServiceRuntimeTest, StopWhileStartingWaitsUntilTheServiceRuns) {
    install("Slow", "slow-launch");
    ASSERT_TRUE(startOnce("Slow"));
    std::unique_ptr<qmx::WindowsService> s(qmx::getWindowsServiceManager().getService("Slow"));
    EXPECT_TRUE(s->stop(10000)) << s->lastErrorText();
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
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 0);
    ASSERT_TRUE(waitTrace("Console", "run"));
    const QStringList t = traceLines("Console");
    EXPECT_TRUE(t.contains("info: Service launched with 5 arguments: \"Console\" \"Console\" \"" + trace("Console") +
                           "\" \"wait\" \"extra\" "))
        << t.join('\n').toStdString();
    std::unique_ptr<qmx::WindowsService> s(qmx::getWindowsServiceManager().getService("Console"));
    EXPECT_TRUE(s->stop(10000));

    QProcess q;
    q.start(SERVICE_PATH, {"Nobody", trace("Nobody"), "wait"});
    ASSERT_TRUE(q.waitForFinished(20000));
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
    EXPECT_TRUE(s->stop(10000));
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

    // A program that never reaches the dispatcher: every start times out, and the
    // start counts as requested once the limit has passed.
    win32::SC_HANDLE mh = win32::OpenSCManagerA(nullptr, nullptr, win32::SC_MANAGER_ALL_ACCESS);
    win32::SC_HANDLE sh = win32::CreateServiceA(mh, "Silent", "sleep\t30");
    ASSERT_NE(sh, nullptr);
    EXPECT_FALSE(win32::StartServiceA(sh, 0, nullptr));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_SERVICE_REQUEST_TIMEOUT);
    win32::CloseServiceHandle(sh);
    win32::CloseServiceHandle(mh);
    std::unique_ptr<qmx::WindowsService> silent(m.getService("Silent"));
    EXPECT_TRUE(silent->start(1000));
    EXPECT_TRUE(m.isInstalled("Silent"));

    // A service that hears the stop but does not stop: the limit passes, false.
    install("Deaf", "deaf");
    std::unique_ptr<qmx::WindowsService> deaf(m.getService("Deaf"));
    ASSERT_TRUE(deaf->start(10000));
    const uint32_t pid = pidOf("Deaf");
    EXPECT_FALSE(deaf->stop(1000));
    EXPECT_TRUE(traceLines("Deaf").contains("interrupt"));
    ASSERT_GT(pid, 0u);
    ::kill(static_cast<pid_t>(pid), SIGKILL);

    // No manager at all.
    ::setenv("TOLQ_SCM_SOCKET", QFile::encodeName(dir.filePath("none.sock")).constData(), 1);
    std::unique_ptr<qmx::WindowsService> lost(m.getService("Svc"));
    EXPECT_FALSE(lost->start(1000));
    EXPECT_EQ(lost->lastErrorText(), "Failed to open the Service Control Manager.Run the program with admin credentials\n");
}

}  // namespace
