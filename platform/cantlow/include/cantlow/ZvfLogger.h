// Logging library stand-in: named loggers, levels 1 (fatal) to 6 (trace),
// a buffered file sink and a process-wide controller.
#pragma once

#include <atomic>
#include <memory>
#include <sstream>
#include <string>

struct ZvfLogger;

enum ZvfLogLevel {
    ZVF_LOG_FATAL = 1,
    ZVF_LOG_ERROR = 2,
    ZVF_LOG_WARN = 3,
    ZVF_LOG_INFO = 4,
    ZVF_LOG_DEBUG = 5,
    ZVF_LOG_TRACE = 6,
};

// Valid at once, also before main and before ZvfLogger_initialize; never freed.
ZvfLogger* ZvfLogger_getLogger(const char* name);

// Opens the log file (backslashes are taken as folder separators, missing folders
// are created). Entries written before this call are kept and written first. The
// open file carries a shared advisory lock (flock), so that a cleaner can tell a
// log in use from one that is not.
void ZvfLogger_initialize(const char* path);

// Writes out what is buffered.
void ZvfLogger_flush();

void ZvfLog(ZvfLogger* logger, int level, const char* file, int line, const char* function,
            const std::string& text);
void ZvfLog(ZvfLogger* logger, int level, const char* file, int line, const char* function,
            const char* text);

namespace Zvf {
namespace cantlow {
namespace detail {
// Current level; read without a lock so that disabled debug and trace cost one load.
extern std::atomic<int> g_level;

class TextBuffer;

// A per-thread text stream reused by ZVF_LOG, since building a stream per entry
// costs more than the rest of the entry; its text is handed on in place, not
// copied out. A nested use (an operator<< that logs) gets a fresh stream.
class EntryText {
public:
    EntryText();
    ~EntryText();
    EntryText(const EntryText&) = delete;
    EntryText& operator=(const EntryText&) = delete;
    std::ostream& stream();
    void log(ZvfLogger* logger, int level, const char* file, int line, const char* function);

private:
    TextBuffer* buffer_;
    bool owned_;
};
}  // namespace detail

class LogController {
public:
    static std::shared_ptr<LogController> GetInstance();

    virtual ~LogController();
    virtual void setLogLevel(int level);
    virtual bool isLogWritingEnabled() const;
    virtual void setLogWritingEnabled(bool enabled);
    virtual int getLogLevel() const;
    // Writes every buffered entry before it returns. Entries also reach the file
    // within half a second without it, and at once from level error up.
    virtual void flush();

protected:
    LogController() = default;
};

// For a fatal-signal handler: writes the buffered entries with write(2) when the
// sink's lock is free at that moment, else nothing. Never waits, never allocates.
void flushInSignalHandler();
}  // namespace cantlow
}  // namespace Zvf

inline bool ZvfLog_isDebugEnabled(ZvfLogger*) {
    return Zvf::cantlow::detail::g_level.load(std::memory_order_relaxed) >= ZVF_LOG_DEBUG;
}
inline bool ZvfLog_isTraceEnabled(ZvfLogger*) {
    return Zvf::cantlow::detail::g_level.load(std::memory_order_relaxed) >= ZVF_LOG_TRACE;
}
inline bool ZvfLog_isEnabled(ZvfLogger*, int level) {
    return Zvf::cantlow::detail::g_level.load(std::memory_order_relaxed) >= level;
}

// ZVF_LOG(logger, level, "text " << value): the text is built only when the level is on.
#define ZVF_LOG_AT(logger, level, file, function, expr)                          \
    do {                                                                         \
        if (ZvfLog_isEnabled((logger), (level))) {                               \
            Zvf::cantlow::detail::EntryText zvf_log_text_;                       \
            zvf_log_text_.stream() << expr;                                      \
            zvf_log_text_.log((logger), (level), (file), __LINE__, (function));  \
        }                                                                        \
    } while (0)
#define ZVF_LOG(logger, level, expr) ZVF_LOG_AT(logger, level, __FILE__, __func__, expr)
