// The detached run: the work object as a service under the service control
// manager (tools/scm plays it), or a request to the manager to start it.
#include "qmx/DaemonRunner.h"
#include "qmx/EventLog.h"
#include "win32/EventLog.h"
#include "win32/Service.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <exception>
#include <vector>

namespace qmx {

namespace {

// One service per process: the manager's calls reach it through these.

std::atomic<DaemonRunner::Runnable*> g_current{nullptr};
// Set by serviceMain before its first report(), which needs it to address the manager.
win32::SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
win32::SERVICE_STATUS g_status{};
// Grows with every pending report and is not reset: the start reports 1, the stop that follows
// reports 2.
uint32_t g_checkPoint = 0;

void report(uint32_t state, uint32_t waitHint, uint32_t controls, uint32_t exitCode) {
    g_status.dwServiceType = win32::SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted = controls;
    g_status.dwWin32ExitCode = exitCode;
    g_status.dwServiceSpecificExitCode = 0;
    const bool pending = state == win32::SERVICE_START_PENDING || state == win32::SERVICE_STOP_PENDING;
    // Only pending states carry a checkpoint, whose growth shows the manager that work is
    // progressing; settled states report 0.
    g_status.dwCheckPoint = pending ? ++g_checkPoint : 0;
    g_status.dwWaitHint = waitHint;
    win32::SetServiceStatus(g_statusHandle, &g_status);
}

// Passes a stop request on to the work object and reports no state itself: serviceMain announces
// the stop once run() has returned. Other controls are ignored, as is a stop when no work is
// registered.
void controlHandler(uint32_t control) {
    if (control != win32::SERVICE_CONTROL_STOP) return;
    if (DaemonRunner::Runnable* work = g_current.load()) work->interrupt();
}

void serviceMain(uint32_t argc, char** argv) {
    DaemonRunner::Runnable* work = g_current.load();
    if (!work) return;
    QString line = QString("Service launched with %1 arguments: ").arg(argc);
    for (uint32_t i = 0; i < argc; ++i) line += "\"" + QString::fromLocal8Bit(argv[i]) + "\" ";
    work->reportInfo(line);
    const QByteArray name = work->getServiceName().toLatin1();
    // Registration comes before any report(), as it yields the handle. If it fails, no state can
    // be reported and the function just logs and returns.
    g_statusHandle = win32::RegisterServiceCtrlHandlerA(name.constData(), controlHandler);
    if (!g_statusHandle) {
        work->reportError(QString("Couldn't register control handler: %1")
                              .arg(qmxStrerror(static_cast<int>(win32::GetLastError()))));
        work->reportError(QStringLiteral("Service will abort"));
        return;
    }
    // No controls are accepted while init() runs, so stop is offered only with the running state.
    // The hint gives the start 30000 ms.
    report(win32::SERVICE_START_PENDING, 30000, 0, 0);
    try {
        int count = static_cast<int>(argc);
        work->init(count, argv);
        report(win32::SERVICE_RUNNING, 0, win32::SERVICE_ACCEPT_STOP, 0);
        // An exception from run() is logged here, so shutdown() still happens and the service ends
        // with exit code 0. One thrown by init() goes to the outer handlers instead and skips
        // shutdown().
        try {
            work->run();
        } catch (const std::exception& e) {
            work->reportError(QString::fromLocal8Bit(e.what()));
        }
        report(win32::SERVICE_STOP_PENDING, 5000, 0, 0);
        work->shutdown();
        report(win32::SERVICE_STOPPED, 0, 0, 0);
    } catch (const SystemError& e) {
        work->reportError(QString::fromLocal8Bit(e.what()));
        // The exception's own error number becomes the exit code; other standard exceptions end
        // with ERROR_INTERNAL_ERROR.
        report(win32::SERVICE_STOPPED, 0, 0, static_cast<uint32_t>(e.error()));
    } catch (const std::exception& e) {
        work->reportError(QString::fromLocal8Bit(e.what()));
        report(win32::SERVICE_STOPPED, 0, 0, win32::ERROR_INTERNAL_ERROR);
    }
}

}  // namespace

int DaemonRunner::runDetached(int argc, char** argv, Runnable& work) {
    Runnable* expected = nullptr;
    // Claims the single service slot. While another run holds it, the call returns 1 and leaves
    // that run's work in place.
    if (!g_current.compare_exchange_strong(expected, &work)) return 1;
    // The table below points into this array, so it must live until the dispatcher returns.
    QByteArray name = work.getServiceName().toLatin1();
    const win32::SERVICE_TABLE_ENTRYA table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
    int result = 0;
    // When the manager launched the process, this call blocks while serviceMain runs and returns
    // true after the service has stopped.
    if (!win32::StartServiceCtrlDispatcherA(table)) {
        // Not started by the manager: ask it to start the installed service.
        bool started = false;
        win32::SC_HANDLE manager = win32::OpenSCManagerA(nullptr, nullptr, win32::SC_MANAGER_ALL_ACCESS);
        if (manager) {
            win32::SC_HANDLE service = win32::OpenServiceA(manager, name.constData(), win32::SERVICE_ALL_ACCESS);
            if (service) {
                std::vector<const char*> args;
                // Skips the program name: with argc of 3, the service is handed two arguments.
                for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
                started = win32::StartServiceA(service, static_cast<uint32_t>(args.size()), args.data());
                // Closing a handle may overwrite the last error, so it is saved and put back
                // around each close for the message below.
                const uint32_t e = win32::GetLastError();
                win32::CloseServiceHandle(service);
                win32::SetLastError(e);
            }
            const uint32_t e = win32::GetLastError();
            win32::CloseServiceHandle(manager);
            win32::SetLastError(e);
        }
        if (!started) {
            work.reportError(QStringLiteral("Couldn't start service: %2")
                                 .replace(QLatin1String("%2"), qmxStrerror(static_cast<int>(win32::GetLastError()))));
            result = 1;
        }
    }
    // Frees the slot for a later run and keeps the control handler from reaching a work object
    // that may be gone.
    g_current.store(nullptr);
    return result;
}

}  // namespace qmx
