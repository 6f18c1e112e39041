/*
 * Carries Windows service-control calls as text lines over a local Unix socket to a manager
 * process. On the client side a handle holds just a kind and a name, and request opens a new
 * connection for each command, sends one tab-separated line and reads one answer. On the service
 * side StartServiceCtrlDispatcherA holds one connection while the service's main runs on a second
 * thread, and passes incoming controls to the registered handler. RegisterServiceCtrlHandlerA and
 * SetServiceStatus depend on that running dispatcher and share its connection and name under
 * g_statusMutex.
 */
#include "win32/Service.h"

#include "win32/EventLog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace win32 {

// Calls check the manager flag to refuse one kind of handle where the other is needed; name stays
// empty for a manager.
struct ScHandleObject {
    bool manager;
    std::string name;
};

struct ServiceStatusObject {
    int fd;
};

namespace {

constexpr uint32_t kRpcUnavailable = 1722;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kInvalidParameter = 87;

// Returns a connected descriptor that the caller must close, or -1.
int connectScm() {
    const std::string path = scm::socketPath();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the zero that strcpy adds: with a 108-byte sun_path, 107
    // characters fit and 108 are refused.
    if (fd < 0 || path.size() >= sizeof addr.sun_path) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeLine(int fd, const std::string& line) {
    const std::string out = line + "\n";
    size_t done = 0;
    while (done < out.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would by default end
        // the process.
        const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One line, without its newline; false at the end of the link.
bool readLine(int fd, std::string& buffer, std::string& line) {
    for (;;) {
        // The buffer is searched before reading because one read may bring several lines; whatever
        // follows the newline stays for the next call.
        const size_t nl = buffer.find('\n');
        if (nl != std::string::npos) {
            line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return true;
        }
        char chunk[1024];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

// Empty fields in the middle are kept, but none is added after a final separator: "a,,b" gives
// three fields and "a," gives one.
std::vector<std::string> fields(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string f;
    std::istringstream in(line);
    while (std::getline(in, f, sep)) out.push_back(f);
    return out;
}

// One request to the manager; the answer's words after "OK", or the code of "ERR".
bool request(const std::string& line, std::vector<std::string>* words = nullptr) {
    const int fd = connectScm();
    if (fd < 0) {
        SetLastError(kRpcUnavailable);
        return false;
    }
    std::string buffer, answer;
    const bool ok = writeLine(fd, line) && readLine(fd, buffer, answer);
    ::close(fd);
    if (!ok) {
        SetLastError(ERROR_SERVICE_DATABASE_LOCKED_CODE);
        return false;
    }
    const std::vector<std::string> w = fields(answer, ' ');
    if (!w.empty() && w[0] == "OK") {
        if (words) words->assign(w.begin() + 1, w.end());
        return true;
    }
    // "ERR 5" sets last error 5; an answer with no second word sets kInvalidParameter.
    SetLastError(w.size() > 1 ? static_cast<uint32_t>(std::strtoul(w[1].c_str(), nullptr, 10)) : kInvalidParameter);
    return false;
}

// A tab separates fields and a newline ends a request, so either one inside a name would change
// the meaning of the line sent.
bool plainName(const char* name) {
    if (!name || !*name) return false;
    for (const char* p = name; *p; ++p)
        if (*p == '\t' || *p == '\n' || *p == '/') return false;
    return true;
}

// The service side of the one service this process runs.
std::mutex g_statusMutex;
// -1 means that no dispatcher is running.
int g_dispatchFd = -1;
std::string g_dispatchName;
// Atomic so that the dispatch loop can read it without taking g_statusMutex.
std::atomic<LPHANDLER_FUNCTION> g_handler{nullptr};
ServiceStatusObject g_statusHandle{-1};

}  // namespace

namespace scm {
// A variable set to nothing counts as unset. With no override and XDG_RUNTIME_DIR=/run/user/1000
// the result is /run/user/1000/tolq-scm.sock.
std::string socketPath() {
    if (const char* p = std::getenv("TOLQ_SCM_SOCKET"); p && *p) return p;
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    return std::string(run && *run ? run : "/tmp") + "/tolq-scm.sock";
}
}  // namespace scm

SC_HANDLE OpenSCManagerA(const char* machine, const char*, uint32_t) {
    if (machine && *machine) {
        SetLastError(kRpcUnavailable);  // no remote managers here
        return nullptr;
    }
    // This connection just proves that a manager is listening; the handle does not keep it, and
    // later requests connect for themselves.
    const int fd = connectScm();
    if (fd < 0) {
        SetLastError(kRpcUnavailable);
        return nullptr;
    }
    ::close(fd);
    return new ScHandleObject{true, std::string()};
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, uint32_t) {
    if (!manager || !manager->manager) {
        SetLastError(kInvalidHandle);
        return nullptr;
    }
    if (!plainName(name)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (!request(std::string("OPEN\t") + name)) return nullptr;
    return new ScHandleObject{false, name};
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const std::string& commandLine) {
    if (!manager || !manager->manager) {
        SetLastError(kInvalidHandle);
        return nullptr;
    }
    // A newline would end the request early, so it is refused; a tab in the command line is let
    // through.
    if (!plainName(name) || commandLine.empty() || commandLine.find('\n') != std::string::npos) {
        SetLastError(kInvalidParameter);
        return nullptr;
    }
    if (!request(std::string("INSTALL\t") + name + "\t" + commandLine)) return nullptr;
    return new ScHandleObject{false, name};
}

bool DeleteService(SC_HANDLE service) {
    if (!service || service->manager) {
        SetLastError(kInvalidHandle);
        return false;
    }
    return request("DELETE\t" + service->name);
}

bool CloseServiceHandle(SC_HANDLE handle) {
    if (!handle) {
        SetLastError(kInvalidHandle);
        return false;
    }
    delete handle;
    return true;
}

bool StartServiceA(SC_HANDLE service, uint32_t argc, const char** argv) {
    if (!service || service->manager) {
        SetLastError(kInvalidHandle);
        return false;
    }
    std::string line = "START\t" + service->name;
    // Null entries are sent as empty fields. Service "spool" with arguments "a" and "b" gives
    // START, spool, a, b, joined by tabs.
    for (uint32_t i = 0; i < argc; ++i) {
        const std::string a = argv[i] ? argv[i] : "";
        if (a.find_first_of("\t\n") != std::string::npos) {
            SetLastError(kInvalidParameter);
            return false;
        }
        line += "\t" + a;
    }
    return request(line);
}

bool ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS* status) {
    if (!service || service->manager) {
        SetLastError(kInvalidHandle);
        return false;
    }
    if (!request("CONTROL\t" + service->name + "\t" + std::to_string(control))) return false;
    if (status) {
        // The status comes from a second request, so it may already show a later state. If that
        // query fails, status is left untouched and the call still succeeds. The copy takes the
        // leading bytes of the larger struct, so both structs must begin with the same fields.
        SERVICE_STATUS_PROCESS p{};
        uint32_t needed = 0;
        if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<uint8_t*>(&p), sizeof p, &needed))
            std::memcpy(status, &p, sizeof *status);
    }
    return true;
}

bool QueryServiceStatusEx(SC_HANDLE service, int level, uint8_t* buffer, uint32_t size, uint32_t* needed) {
    if (!service || service->manager) {
        SetLastError(kInvalidHandle);
        return false;
    }
    if (level != SC_STATUS_PROCESS_INFO || !needed) {
        SetLastError(kInvalidParameter);
        return false;
    }
    *needed = sizeof(SERVICE_STATUS_PROCESS);
    // needed is already filled in, so a caller can pass a null buffer to learn the size and then
    // call again.
    if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) {
        SetLastError(122);
        return false;
    }
    std::vector<std::string> w;
    if (!request("QUERY\t" + service->name, &w)) return false;
    // All seven positions are read below; further words are ignored.
    if (w.size() < 7) {
        SetLastError(kInvalidParameter);
        return false;
    }
    SERVICE_STATUS_PROCESS p{};
    p.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    p.dwCurrentState = static_cast<uint32_t>(std::stoul(w[0]));
    p.dwControlsAccepted = static_cast<uint32_t>(std::stoul(w[1]));
    p.dwWin32ExitCode = static_cast<uint32_t>(std::stoul(w[2]));
    p.dwServiceSpecificExitCode = static_cast<uint32_t>(std::stoul(w[3]));
    p.dwCheckPoint = static_cast<uint32_t>(std::stoul(w[4]));
    p.dwWaitHint = static_cast<uint32_t>(std::stoul(w[5]));
    p.dwProcessId = static_cast<uint32_t>(std::stoul(w[6]));
    std::memcpy(buffer, &p, sizeof p);
    return true;
}

// Blocks until the service's main returns. The first table entry is the one used, and its name
// must equal TOLQ_SCM_SERVICE exactly.
bool StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
    const char* started = std::getenv("TOLQ_SCM_SERVICE");
    if (!table || !table->lpServiceName || !table->lpServiceProc) {
        SetLastError(kInvalidParameter);
        return false;
    }
    if (!started || std::strcmp(started, table->lpServiceName) != 0) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return false;
    }
    const int fd = connectScm();
    std::string buffer, line;
    // The handshake runs in this order: DISPATCH with name and process id, then an "OK" line, then
    // an "ARGS" line. Bytes read past those lines stay in buffer for the loop below.
    if (fd < 0 || !writeLine(fd, std::string("DISPATCH\t") + started + "\t" + std::to_string(::getpid())) ||
        !readLine(fd, buffer, line) || line != "OK" || !readLine(fd, buffer, line) || line.rfind("ARGS", 0) != 0) {
        if (fd >= 0) ::close(fd);
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return false;
    }
    // The manager's arguments: the service's name, then those given to the start.
    std::vector<std::string> args = fields(line, '\t');
    // Drops the "ARGS" word itself: ARGS, spool, -v leaves spool and -v, so the service's main
    // gets a count of 2.
    args.erase(args.begin());
    {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        g_dispatchFd = fd;
        g_dispatchName = started;
    }
    // The pipe lets the service thread wake the poll below, which otherwise waits without a time
    // limit.
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0) {
        ::close(fd);
        SetLastError(8);
        return false;
    }
    std::thread main([&]() {
        std::vector<char*> argv;
        // These pointers lead into args, which outlives the thread because of the join below.
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        table->lpServiceProc(static_cast<uint32_t>(args.size()), argv.data());
        const char b = 1;
        ssize_t w = ::write(done[1], &b, 1);
        (void)w;
    });
    bool linkOpen = true;
    for (;;) {
        pollfd p[2] = {{done[0], POLLIN, 0}, {fd, static_cast<short>(linkOpen ? POLLIN : 0), 0}};
        if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
        // Checked before the link, so a finished service ends the loop even if controls are still
        // waiting.
        if (p[0].revents & POLLIN) break;
        if (!(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // Complete lines only; the manager writes one control a line.
        char chunk[256];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            linkOpen = false;
            continue;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // A chunk may end inside a line: after "CONTROL\t1\nCONT" control 1 is handled and "CONT"
        // waits for more bytes.
        while ((nl = buffer.find('\n')) != std::string::npos) {
            const std::vector<std::string> f = fields(buffer.substr(0, nl), '\t');
            buffer.erase(0, nl + 1);
            // No lock is held during the call, so the handler may itself call SetServiceStatus,
            // which takes g_statusMutex.
            LPHANDLER_FUNCTION h = g_handler.load();
            if (f.size() == 2 && f[0] == "CONTROL" && h) h(static_cast<uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10)));
        }
    }
    // Joined before the shared state is cleared, so a last status sent from the service's main
    // still finds the link.
    main.join();
    {
        // Cleared under the lock before the descriptor is closed, so a later SetServiceStatus is
        // refused and does not write to a reused number.
        std::lock_guard<std::mutex> lock(g_statusMutex);
        g_dispatchFd = -1;
        g_dispatchName.clear();
    }
    g_handler.store(nullptr);
    ::close(done[0]);
    ::close(done[1]);
    ::close(fd);
    return true;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name, LPHANDLER_FUNCTION handler) {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    if (g_dispatchFd < 0 || !name || g_dispatchName != name) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (!handler) {
        SetLastError(kInvalidParameter);
        return nullptr;
    }
    g_handler.store(handler);
    g_statusHandle.fd = g_dispatchFd;
    // The process's single static handle, which the caller must not free; registering again
    // replaces the handler and returns the same address.
    return &g_statusHandle;
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    // Held across the write so that status lines from two threads cannot mix.
    std::lock_guard<std::mutex> lock(g_statusMutex);
    if (handle != &g_statusHandle || g_dispatchFd < 0 || !status) {
        SetLastError(kInvalidHandle);
        return false;
    }
    const std::string line = "STATUS\t" + std::to_string(status->dwCurrentState) + "\t" +
                             std::to_string(status->dwControlsAccepted) + "\t" +
                             std::to_string(status->dwWin32ExitCode) + "\t" +
                             std::to_string(status->dwServiceSpecificExitCode) + "\t" +
                             std::to_string(status->dwCheckPoint) + "\t" + std::to_string(status->dwWaitHint);
    if (!writeLine(g_dispatchFd, line)) {
        SetLastError(kInvalidHandle);
        return false;
    }
    return true;
}

// The count wraps after 2^32 ms, about 49.7 days, so intervals need unsigned subtraction: from
// 4294967290 to 10 is 16 ms.
uint32_t GetTickCount() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace win32
