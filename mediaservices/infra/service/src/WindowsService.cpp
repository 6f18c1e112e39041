#include "qmx/service/WindowsService.h"

#include "qmx/DaemonRunner.h"
#include "qmx/EventLog.h"
#include "win32/EventLog.h"
#include "win32/Service.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <vector>

namespace qmx {

WindowsService::~WindowsService() = default;
WindowsServiceManager::~WindowsServiceManager() = default;

namespace {

constexpr unsigned int kDefaultTimeoutMs = 20000;
constexpr int kUnexpected = static_cast<int>(0x8000FFFFu);

class WindowsServiceImpl : public WindowsService {
public:
    explicit WindowsServiceImpl(const std::string& name) : _name(name) {}
    ~WindowsServiceImpl() override {
        if (_service) win32::CloseServiceHandle(_service);
        if (_manager) win32::CloseServiceHandle(_manager);
    }
    bool start() override { return start(kDefaultTimeoutMs); }
    bool start(unsigned int timeoutMs) override;
    bool stop() override { return stop(kDefaultTimeoutMs); }
    bool stop(unsigned int timeoutMs) override;
    const std::string& lastErrorText() const override { return _lastErrorText; }
    int lastError() const override { return _lastError; }

    bool open();

private:
    bool fail(int code, const char* format) {
        _lastError = code;
        char text[1024];
        std::snprintf(text, sizeof text, format, _name.c_str());
        _lastErrorText = text;
        return false;
    }
    bool failLast(const char* format) { return fail(static_cast<int>(win32::GetLastError()), format); }
    // The state and wait hint, or false after setting the error.
    bool query(win32::SERVICE_STATUS_PROCESS& status) {
        uint32_t needed = 0;
        if (!win32::QueryServiceStatusEx(_service, win32::SC_STATUS_PROCESS_INFO, reinterpret_cast<uint8_t*>(&status),
                                         sizeof status, &needed))
            return failLast("Error retrieving the status of the %s service\n");
        return true;
    }
    static uint32_t elapsedSince(uint32_t start) { return win32::GetTickCount() - start; }

    std::string _name;
    win32::SC_HANDLE _manager = nullptr;
    win32::SC_HANDLE _service = nullptr;
    int _lastError = 0;
    std::string _lastErrorText;
};

bool WindowsServiceImpl::open() {
    if (_manager && _service) return true;
    if (_manager || _service) return fail(kUnexpected, "The %s service is in an invalid state.\n");
    _manager = win32::OpenSCManagerA(nullptr, "ServicesActive", win32::SC_MANAGER_CONNECT);
    if (!_manager) return failLast("Failed to open the Service Control Manager.Run the program with admin credentials\n");
    _service = win32::OpenServiceA(_manager, _name.c_str(),
                                   win32::SERVICE_START | win32::SERVICE_STOP | win32::SERVICE_QUERY_STATUS);
    if (!_service) return failLast("The %s service is not installed.\n");
    return true;
}

bool WindowsServiceImpl::start(unsigned int timeoutMs) {
    if (!open()) return false;
    const uint32_t began = win32::GetTickCount();
    for (;;) {
        bool started = false;
        if (win32::StartServiceA(_service, 0, nullptr)) {
            started = true;
        } else {
            const uint32_t e = win32::GetLastError();
            if (e == win32::ERROR_SERVICE_ALREADY_RUNNING)
                started = true;
            else if (e != win32::ERROR_SERVICE_REQUEST_TIMEOUT)
                return fail(static_cast<int>(e), "Error starting the %s service\n");
        }
        if (started) {
            win32::SERVICE_STATUS_PROCESS status{};
            if (!query(status)) return false;
            if (status.dwCurrentState == win32::SERVICE_RUNNING) return true;
            win32::Sleep(std::min<uint32_t>(timeoutMs / 10, status.dwWaitHint));
        } else {
            win32::Sleep(timeoutMs / 10);
        }
        // The start counts as requested once the limit has passed.
        if (elapsedSince(began) > timeoutMs) return true;
    }
}

bool WindowsServiceImpl::stop(unsigned int timeoutMs) {
    if (!open()) return false;
    const uint32_t began = win32::GetTickCount();
    while (elapsedSince(began) <= timeoutMs) {
        win32::SERVICE_STATUS_PROCESS status{};
        if (!query(status)) return false;
        if (status.dwCurrentState == win32::SERVICE_STOPPED) return true;
        if (status.dwCurrentState != win32::SERVICE_STOP_PENDING) break;
        win32::Sleep(std::min<uint32_t>(timeoutMs / 10, status.dwWaitHint));
    }
    win32::SERVICE_STATUS ignored{};
    if (!win32::ControlService(_service, win32::SERVICE_CONTROL_STOP, &ignored))
        return failLast("Error stopping the %s service\n");
    for (;;) {
        if (elapsedSince(began) > timeoutMs) return false;
        win32::SERVICE_STATUS_PROCESS status{};
        if (!query(status)) return false;
        if (status.dwCurrentState == win32::SERVICE_STOPPED) return true;
        win32::Sleep(std::min<uint32_t>(timeoutMs / 10, status.dwWaitHint));
    }
}

class WindowsServiceManagerImpl : public WindowsServiceManager {
public:
    WindowsService* getService(const std::string& name) override { return new WindowsServiceImpl(name); }
    bool isInstalled(const std::string& name) override { return WindowsServiceImpl(name).open(); }
};

// ---- the service side: one service per process

std::atomic<DaemonRunner::Runnable*> g_current{nullptr};
win32::SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
win32::SERVICE_STATUS g_status{};
uint32_t g_checkPoint = 0;

void report(uint32_t state, uint32_t waitHint, uint32_t controls, uint32_t exitCode) {
    g_status.dwServiceType = win32::SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted = controls;
    g_status.dwWin32ExitCode = exitCode;
    g_status.dwServiceSpecificExitCode = 0;
    const bool pending = state == win32::SERVICE_START_PENDING || state == win32::SERVICE_STOP_PENDING;
    g_status.dwCheckPoint = pending ? ++g_checkPoint : 0;
    g_status.dwWaitHint = waitHint;
    win32::SetServiceStatus(g_statusHandle, &g_status);
}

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
    g_statusHandle = win32::RegisterServiceCtrlHandlerA(name.constData(), controlHandler);
    if (!g_statusHandle) {
        work->reportError(QString("Couldn't register control handler: %1")
                              .arg(qmxStrerror(static_cast<int>(win32::GetLastError()))));
        work->reportError(QStringLiteral("Service will abort"));
        return;
    }
    report(win32::SERVICE_START_PENDING, 30000, 0, 0);
    try {
        int count = static_cast<int>(argc);
        work->init(count, argv);
        report(win32::SERVICE_RUNNING, 0, win32::SERVICE_ACCEPT_STOP, 0);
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
        report(win32::SERVICE_STOPPED, 0, 0, static_cast<uint32_t>(e.error()));
    } catch (const std::exception& e) {
        work->reportError(QString::fromLocal8Bit(e.what()));
        report(win32::SERVICE_STOPPED, 0, 0, win32::ERROR_INTERNAL_ERROR);
    }
}

}  // namespace

WindowsServiceManager& getWindowsServiceManager() {
    static WindowsServiceManagerImpl manager;
    return manager;
}

int DaemonRunner::runDetached(int argc, char** argv, Runnable& work) {
    Runnable* expected = nullptr;
    if (!g_current.compare_exchange_strong(expected, &work)) return 1;
    QByteArray name = work.getServiceName().toLatin1();
    const win32::SERVICE_TABLE_ENTRYA table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
    int result = 0;
    if (!win32::StartServiceCtrlDispatcherA(table)) {
        // Not started by the manager: ask it to start the installed service.
        bool started = false;
        win32::SC_HANDLE manager = win32::OpenSCManagerA(nullptr, nullptr, win32::SC_MANAGER_ALL_ACCESS);
        if (manager) {
            win32::SC_HANDLE service = win32::OpenServiceA(manager, name.constData(), win32::SERVICE_ALL_ACCESS);
            if (service) {
                std::vector<const char*> args;
                for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
                started = win32::StartServiceA(service, static_cast<uint32_t>(args.size()), args.data());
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
    g_current.store(nullptr);
    return result;
}

}  // namespace qmx
