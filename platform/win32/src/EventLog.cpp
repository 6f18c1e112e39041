/*
 * Keeps Windows-style event logs as text files, one per source or log name, and copies each event
 * to the local syslog socket. Opening a handle validates the name, creates the folder and proves
 * the file can be opened for writing; ReportEventA then reopens that file for each event. The file
 * decides success, while the syslog copy is best effort. The formatter and socket path are shared
 * under one mutex, and the last error is kept per thread.
 */
#include "win32/EventLog.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

// Holds no descriptor, only the source name for syslog and the file path fixed at open time. A
// later change of the folder variables does not move an open handle.
struct win32::EventLogHandle {
    std::string name;
    std::string file;
};

namespace win32 {

namespace {

// Set on failure only; a successful call leaves the old value, so read it just after a call has
// failed.
thread_local uint32_t t_lastError = 0;
std::mutex g_mutex;
std::string g_syslogPath = "/dev/log";
eventlog::MessageFormatter g_formatter = nullptr;

constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kBadNetPath = 53;

// Maps errno to Windows codes; 3 is the path-not-found code, and errors without a case become
// kNotSupported.
uint32_t fromErrno(int e) {
    switch (e) {
    case EACCES:
    case EPERM:
    case EROFS: return kAccessDenied;
    case ENOENT: return 3;
    default: return kNotSupported;
    }
}

// Source and log names become file names: path separators and dots in front are refused.
bool saneName(const char* name) {
    if (!name || !*name || name[0] == '.') return false;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20) return false;
    // At most 199 bytes, so the name plus ".log" stays below the 255-byte limit for file names on
    // Linux.
    return std::strlen(name) < 200;
}

// Creates each level in turn: /a/b makes /a, then /a/b. The loop runs to i == dir.size() so that
// the last part, which has no slash after it, is made too.
bool makePath(const std::string& dir) {
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i < dir.size() && dir[i] != '/') continue;
        const std::string part = dir.substr(0, i);
        if (::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) return false;
    }
    // EEXIST is also reported for a plain file, so the end result is checked to be a directory.
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

HANDLE_EVENTLOG openHandle(const char* server, const char* name) {
    if (server && *server) {
        t_lastError = kBadNetPath;  // no remote event logs here
        return nullptr;
    }
    if (!saneName(name)) {
        t_lastError = kInvalidParameter;
        return nullptr;
    }
    const std::string dir = eventlog::folder();
    if (!makePath(dir)) {
        t_lastError = kAccessDenied;
        return nullptr;
    }
    const std::string file = dir + "/" + name + ".log";
    // Opened only to create the file and find permission errors now instead of at the first event.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        t_lastError = fromErrno(errno);
        return nullptr;
    }
    ::close(fd);
    // The caller owns the handle and releases it with DeregisterEventSource or CloseEventLog.
    return new EventLogHandle{name, file};
}

const char* typeName(uint16_t type) {
    switch (type) {
    case EVENTLOG_SUCCESS: return "Success";
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    default: return "Information";
    }
}

// Facility "user" (1); the level follows the event type.
int priorityOf(uint16_t type) {
    // A syslog priority is facility * 8 + level: 1 << 3 is 8, so an error gives 8 | 3 = 11 and the
    // record starts with "<11>".
    const int facility = 1 << 3;
    switch (type) {
    case EVENTLOG_SUCCESS: return facility | 5;
    case EVENTLOG_WARNING_TYPE: return facility | 4;
    case EVENTLOG_ERROR_TYPE: return facility | 3;
    default: return facility | 6;
    }
}

// Failures are dropped without touching the last error, because the event is already in the file.
void mirror(const EventLogHandle& h, uint16_t type, uint16_t category, uint32_t eventId, const std::string& text) {
    std::string path;
    {
        // The path is copied so that the socket calls run without the lock.
        std::lock_guard<std::mutex> lock(g_mutex);
        path = g_syslogPath;
    }
    sockaddr_un addr{};
    // An empty path turns the mirror off. The strict size limit leaves room for a null byte, which
    // the zeroed addr supplies.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm;
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    char head[160];
    std::snprintf(head, sizeof head, "<%d>%s ", priorityOf(type), stamp);
    char fields[64];
    std::snprintf(fields, sizeof fields, "[%ld]: [category=%u event_id=0x%08X] ", static_cast<long>(::getpid()),
                  static_cast<unsigned>(category), static_cast<unsigned>(eventId));
    const std::string record = std::string(head) + h.name + fields + text;
    ::sendto(fd, record.data(), record.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
}

}  // namespace

HANDLE_EVENTLOG RegisterEventSourceA(const char* server, const char* source) { return openHandle(server, source); }
HANDLE_EVENTLOG OpenEventLogA(const char* server, const char* logName) { return openHandle(server, logName); }

// Frees the handle, so it must not be used or closed again by either function.
bool DeregisterEventSource(HANDLE_EVENTLOG handle) {
    if (!handle) {
        t_lastError = kInvalidHandle;
        return false;
    }
    delete handle;
    return true;
}

bool CloseEventLog(HANDLE_EVENTLOG handle) { return DeregisterEventSource(handle); }

bool ReportEventA(HANDLE_EVENTLOG handle, uint16_t type, uint16_t category, uint32_t eventId, const void*,
                  uint16_t numStrings, uint32_t, const char** strings, const void*) {
    if (!handle || (numStrings > 0 && !strings)) {
        t_lastError = handle ? kInvalidParameter : kInvalidHandle;
        return false;
    }
    std::vector<std::string> list;
    // A null entry becomes an empty string, which keeps the positions of later strings for the
    // formatter.
    for (uint16_t i = 0; i < numStrings; ++i) list.emplace_back(strings[i] ? strings[i] : "");
    eventlog::MessageFormatter formatter;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Called after the lock is released, so a formatter may itself use functions that take
        // g_mutex.
        formatter = g_formatter;
    }
    std::string text;
    if (formatter) {
        text = formatter(category, eventId, list);
    } else {
        for (const std::string& s : list) text += (text.empty() ? "" : " ") + s;
    }
    // One line per event: line breaks inside the text are shown escaped.
    std::string flat;
    for (char c : text) {
        if (c == '\n') flat += "\\n";
        else if (c == '\r') flat += "\\r";
        else flat += c;
    }
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm;
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char fields[96];
    std::snprintf(fields, sizeof fields, " %s category=%u event_id=0x%08X ", typeName(type),
                  static_cast<unsigned>(category), static_cast<unsigned>(eventId));
    const std::string line = std::string(stamp) + fields + flat + "\n";
    // O_APPEND places each line at the current end, even after another handle has written or
    // ClearEventLogA has emptied the file. O_CREAT brings back a deleted file, but not a deleted
    // folder.
    const int fd = ::open(handle->file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        t_lastError = fromErrno(errno);
        return false;
    }
    const ssize_t n = ::write(fd, line.data(), line.size());
    // Saved at once, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
        t_lastError = fromErrno(e);
        return false;
    }
    std::string raw;
    // Syslog gets the plain strings joined by spaces, not the formatter's text.
    for (const std::string& s : list) raw += (raw.empty() ? "" : " ") + s;
    mirror(*handle, type, category, eventId, raw);
    return true;
}

bool ClearEventLogA(HANDLE_EVENTLOG handle, const char* backupFile) {
    if (!handle) {
        t_lastError = kInvalidHandle;
        return false;
    }
    // Backups are not supported, so a request for one fails before anything is erased.
    if (backupFile) {
        t_lastError = kNotSupported;
        return false;
    }
    if (::truncate(handle->file.c_str(), 0) != 0) {
        t_lastError = fromErrno(errno);
        return false;
    }
    return true;
}

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t code) { t_lastError = code; }

namespace eventlog {

void setMessageFormatter(MessageFormatter formatter) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_formatter = formatter;
}

void setSyslogPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_syslogPath = path;
}

std::string syslogPath() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_syslogPath;
}

// The first variable that is set and not empty wins; /tmp is the last resort.
std::string folder() {
    if (const char* d = std::getenv("TOLQ_EVENTLOG_DIR"); d && *d) return d;
    if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s) return std::string(s) + "/tolq/eventlog";
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/state/tolq/eventlog";
    return "/tmp/tolq-eventlog";
}

}  // namespace eventlog

}  // namespace win32
