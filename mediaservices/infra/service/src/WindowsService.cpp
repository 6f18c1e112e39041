/*
 * Controls one Windows service by name through the Service Control Manager. The shared manager
 * hands out service objects, which open no handles until the first start or stop; both then go
 * through open(), which keeps the two handles for later calls. Start and stop poll query() until
 * the wanted state or the deadline, sleeping between rounds. Errors from Windows calls are kept in
 * the object as a code and a text.
 */
#include "qmx/service/WindowsService.h"

#include "win32/EventLog.h"
#include "win32/Service.h"

#include <algorithm>
#include <cstdio>

namespace qmx {

WindowsService::~WindowsService() = default;
WindowsServiceManager::~WindowsServiceManager() = default;

namespace {

constexpr unsigned int kDefaultTimeoutMs = 20000;
constexpr int kUnexpected = static_cast<int>(0x8000FFFFu);

const char* stateName(uint32_t state) {
    switch (state) {
    case win32::SERVICE_STOPPED: return "stopped";
    case win32::SERVICE_START_PENDING: return "start pending";
    case win32::SERVICE_STOP_PENDING: return "stop pending";
    case win32::SERVICE_RUNNING: return "running";
    case 5: return "continue pending";
    case 6: return "pause pending";
    case 7: return "paused";
    default: return "unknown";
    }
}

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
    // Returns false in every case, so callers can write "return fail(...)". The format may hold at
    // most one %s, which receives the service name; text beyond 1023 characters is cut off.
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
    // Unsigned subtraction stays right when the tick counter wraps to 0: from 0xFFFFFFF0 to
    // 0x00000010 gives 0x20, so 32 ms.
    static uint32_t elapsedSince(uint32_t start) { return win32::GetTickCount() - start; }

    std::string _name;
    win32::SC_HANDLE _manager = nullptr;
    win32::SC_HANDLE _service = nullptr;
    int _lastError = 0;
    std::string _lastErrorText;
};

// Both handles must be set or both empty on entry; one alone is refused. Once opened they stay
// open until the destructor.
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
        // Called again on every round. Once the service is launching, the manager answers that it
        // already runs, which counts as started; a request timeout is retried until the deadline,
        // and other errors end the call.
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
            // The wait hint is the service's own estimate, capped at a tenth of the timeout so
            // that the deadline is checked often: with 20000 ms and a hint of 5000 the pause is
            // 2000 ms.
            win32::Sleep(std::min<uint32_t>(timeoutMs / 10, status.dwWaitHint));
        } else {
            win32::Sleep(timeoutMs / 10);
        }
        if (elapsedSince(began) > timeoutMs) {
            // A service that never ran is not started: say what the manager saw last.
            win32::SERVICE_STATUS_PROCESS status{};
            // One more look after the deadline: a service that reached running during the last
            // sleep still counts as a success.
            if (!query(status)) return false;
            if (status.dwCurrentState == win32::SERVICE_RUNNING) return true;
            _lastError = static_cast<int>(win32::ERROR_SERVICE_REQUEST_TIMEOUT);
            char text[1024];
            std::snprintf(text, sizeof text, "The %s service did not start in time (state: %s)\n", _name.c_str(),
                          stateName(status.dwCurrentState));
            _lastErrorText = text;
            return false;
        }
    }
}

bool WindowsServiceImpl::stop(unsigned int timeoutMs) {
    if (!open()) return false;
    const uint32_t began = win32::GetTickCount();
    // First settles what is already under way: a stopped service needs no request, a pending stop
    // is waited for, and a state such as running leaves the loop at once.
    while (elapsedSince(began) <= timeoutMs) {
        win32::SERVICE_STATUS_PROCESS status{};
        if (!query(status)) return false;
        if (status.dwCurrentState == win32::SERVICE_STOPPED) return true;
        // A service still starting takes no controls yet (a stop sent now is lost,
        // as right after a start from a console): it is asked once it runs.
        if (status.dwCurrentState == win32::SERVICE_START_PENDING) {
            win32::Sleep(std::min<uint32_t>(timeoutMs / 10, 50));
            continue;
        }
        if (status.dwCurrentState != win32::SERVICE_STOP_PENDING) break;
        win32::Sleep(std::min<uint32_t>(timeoutMs / 10, status.dwWaitHint));
    }
    win32::SERVICE_STATUS ignored{};
    if (!win32::ControlService(_service, win32::SERVICE_CONTROL_STOP, &ignored))
        return failLast("Error stopping the %s service\n");
    // Shares the deadline with the loop above, since began is not reset: 15000 ms spent waiting
    // for a start leaves 5000 of 20000 for the stop.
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
    // The caller gets a new object on each call and must delete it; whether the service exists is
    // not checked here.
    WindowsService* getService(const std::string& name) override { return new WindowsServiceImpl(name); }
    // Opens the service through a temporary object, whose destructor closes the handles again. It
    // needs the same access rights as a real start.
    bool isInstalled(const std::string& name) override { return WindowsServiceImpl(name).open(); }
};

}  // namespace

WindowsServiceManager& getWindowsServiceManager() {
    static WindowsServiceManagerImpl manager;
    return manager;
}

}  // namespace qmx
