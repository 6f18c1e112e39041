#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"

#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

struct ZvfLogger {
    std::string name;
};

namespace Zvf {
namespace cantlow {
namespace detail {

std::atomic<int> g_level{ZVF_LOG_INFO};

void writeEntry(ZvfLogger* logger, int level, const char* file, int line, const char* function,
                const char* text, size_t length);

// A stream buffer over a growing string, so that an entry's text is read in
// place when the entry is written.
class TextBuffer : public std::streambuf {
public:
    TextBuffer() : out_(this) { reset(); }
    void reset() {
        // A thread that once logged a huge entry does not keep its room.
        if (storage_.size() > kKeep || storage_.empty()) storage_.assign(kStart, '\0');
        setp(&storage_[0], &storage_[0] + storage_.size());
        out_.clear();
    }
    std::ostream& stream() { return out_; }
    const char* data() const { return pbase(); }
    size_t size() const { return static_cast<size_t>(pptr() - pbase()); }

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        grow(1);
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
        return ch;
    }
    std::streamsize xsputn(const char* text, std::streamsize n) override {
        if (n <= 0) return 0;
        size_t count = static_cast<size_t>(n);
        if (static_cast<size_t>(epptr() - pptr()) < count) grow(count);
        std::memcpy(pptr(), text, count);
        advance(count);
        return n;
    }

private:
    static constexpr size_t kStart = 256;
    static constexpr size_t kKeep = 64 * 1024;
    void grow(size_t more) {
        size_t used = size();
        size_t want = std::max(storage_.size() * 2, used + more);
        storage_.resize(want);
        setp(&storage_[0], &storage_[0] + storage_.size());
        advance(used);
    }
    // pbump takes an int; an entry may be longer.
    void advance(size_t count) {
        while (count > 0) {
            int step = static_cast<int>(std::min<size_t>(count, 1u << 30));
            pbump(step);
            count -= static_cast<size_t>(step);
        }
    }
    std::string storage_;
    std::ostream out_;
};

namespace {
thread_local TextBuffer* t_buffer = nullptr;
thread_local bool t_bufferBusy = false;
// Frees the thread's buffer when the thread ends; an entry written later still
// gets a buffer (and frees it with the next reaper it wakes, if any).
struct BufferReaper {
    bool armed = false;
    ~BufferReaper() {
        delete t_buffer;
        t_buffer = nullptr;
    }
};
thread_local BufferReaper t_reaper;
}  // namespace

EntryText::EntryText() : owned_(t_bufferBusy) {
    if (owned_) {
        buffer_ = new TextBuffer;
        return;
    }
    if (!t_buffer) {
        t_buffer = new TextBuffer;
        t_reaper.armed = true;
    } else {
        t_buffer->reset();
    }
    buffer_ = t_buffer;
    t_bufferBusy = true;
}

EntryText::~EntryText() {
    if (owned_)
        delete buffer_;
    else
        t_bufferBusy = false;
}

std::ostream& EntryText::stream() { return buffer_->stream(); }

void EntryText::log(ZvfLogger* logger, int level, const char* file, int line, const char* function) {
    writeEntry(logger, level, file, line, function, buffer_->data(), buffer_->size());
}

namespace {

// Entries are buffered and written in blocks, by the writer as the buffer fills,
// by the flush thread at least once per kFlushPeriod, and at once for errors;
// before initialisation they wait here.
constexpr size_t kWriteThreshold = 32 * 1024;
constexpr size_t kPendingLimit = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kFlushPeriod(500);

struct Sink {
    std::recursive_timed_mutex lock;
    std::string buffer;
    int fd = -1;
    std::string path;
    bool writing = true;
    int echoLevel = 0;  // entries at or below this level also go to stderr
    bool capturing = false;
    std::vector<testing::Entry> captured;
    std::map<std::string, ZvfLogger*> loggers;
    // Set while the buffer is being changed, so that a crash handler that
    // interrupts its own thread never writes a half-changed buffer.
    std::atomic<bool> changing{false};
    std::atomic<int> signalFd{-1};
    std::condition_variable_any wake;
    bool flusherStarted = false;

    Sink() {
        if (const char* echo = std::getenv("CANTLOW_ECHO")) echoLevel = std::atoi(echo);
        if (const char* level = std::getenv("CANTLOW_LEVEL")) {
            int value = std::atoi(level);
            if (value >= 1 && value <= 6) g_level.store(value);
        }
    }

    static bool writeAll(int to, const char* data, size_t length) {
        while (length > 0) {
            ssize_t n = ::write(to, data, length);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            data += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

    // Under the lock.
    void writeOut() {
        if (fd < 0 || buffer.empty()) return;
        changing.store(true);
        writeAll(fd, buffer.data(), buffer.size());
        buffer.clear();
        changing.store(false);
    }

    // The flush thread: started with the first log file, never ended (the sink
    // outlives every other object of the process).
    void startFlusher() {
        if (flusherStarted) return;
        flusherStarted = true;
        std::thread([this] {
            std::unique_lock<std::recursive_timed_mutex> guard(lock);
            for (;;) {
                wake.wait_for(guard, kFlushPeriod);
                writeOut();
            }
        }).detach();
    }
};

// Never destroyed: entries may come from static destructors and crash handlers.
Sink& sink() {
    static Sink* instance = new Sink;
    return *instance;
}

const char* levelName(int level) {
    switch (level) {
    case 1: return "FATAL";
    case 2: return "ERROR";
    case 3: return "WARN ";
    case 4: return "INFO ";
    case 5: return "DEBUG";
    case 6: return "TRACE";
    default: return "?????";
    }
}

void flushAtExit() { LogController::GetInstance()->flush(); }

void makeFolders(const std::string& path) {
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        ::mkdir(path.substr(0, pos).c_str(), 0755);
}

// The date and time up to the second change rarely; each thread keeps its own
// formatted copy and its thread id text.
struct ThreadStamp {
    std::time_t second = -1;
    char text[72] = {0};  // "YYYY-MM-DD HH:MM:SS"; sized for any int fields
    std::string tid;
};

void appendStamp(std::string& out) {
    thread_local ThreadStamp cache;
    using namespace std::chrono;
    auto now = system_clock::now();
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    if (secs != cache.second) {
        std::tm tm{};
        localtime_r(&secs, &tm);
        std::snprintf(cache.text, sizeof cache.text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cache.second = secs;
    }
    if (cache.tid.empty()) cache.tid = std::to_string(static_cast<long>(::syscall(SYS_gettid)));
    int millis = static_cast<int>(ms % 1000);
    out += cache.text;
    out += '.';
    out += static_cast<char>('0' + millis / 100);
    out += static_cast<char>('0' + millis / 10 % 10);
    out += static_cast<char>('0' + millis % 10);
    out += " [";
    out += cache.tid;
    out += "] ";
}

// Into the thread's own entry text, whose room is kept from entry to entry.
void formatEntry(std::string& out, const std::string& logger, int level, const char* file, int line,
                 const char* function, const char* text, size_t length) {
    out.clear();
    appendStamp(out);
    out += levelName(level);
    out += ' ';
    out += logger;
    out += ' ';
    out += function ? function : "";
    out += " (";
    out += file ? file : "";
    out += ':';
    char num[12];
    const auto written = std::to_chars(num, num + sizeof num, line);
    out.append(num, static_cast<size_t>(written.ptr - num));
    out += ") - ";
    out.append(text, length);
    out += '\n';
}

}  // namespace
}  // namespace detail

using detail::sink;

namespace {
class Controller : public LogController {};
}  // namespace

std::shared_ptr<LogController> LogController::GetInstance() {
    static std::shared_ptr<LogController>* instance =
        new std::shared_ptr<LogController>(new Controller);
    return *instance;
}

LogController::~LogController() = default;

void LogController::setLogLevel(int level) {
    if (level < ZVF_LOG_FATAL) level = ZVF_LOG_FATAL;
    if (level > ZVF_LOG_TRACE) level = ZVF_LOG_TRACE;
    detail::g_level.store(level);
}

int LogController::getLogLevel() const { return detail::g_level.load(); }

bool LogController::isLogWritingEnabled() const {
    auto& s = sink();
    std::lock_guard<std::recursive_timed_mutex> guard(s.lock);
    return s.writing;
}

void LogController::setLogWritingEnabled(bool enabled) {
    auto& s = sink();
    std::lock_guard<std::recursive_timed_mutex> guard(s.lock);
    s.writing = enabled;
}

void LogController::flush() {
    auto& s = sink();
    std::lock_guard<std::recursive_timed_mutex> guard(s.lock);
    s.writeOut();
}

void flushInSignalHandler() {
    auto& s = sink();
    // Only what is safe in a signal handler: a lock that is free now or never,
    // and write(2). A buffer being changed (perhaps by the crashing thread
    // itself) is left alone; the flush thread wrote it out less than a period ago.
    if (!s.lock.try_lock()) return;
    int to = s.signalFd.load();
    if (!s.changing.load() && to >= 0 && !s.buffer.empty()) {
        s.changing.store(true);
        detail::Sink::writeAll(to, s.buffer.data(), s.buffer.size());
        s.buffer.clear();
        s.changing.store(false);
    }
    s.lock.unlock();
}

namespace testing {
void startCapture() {
    auto& s = sink();
    std::lock_guard<std::recursive_timed_mutex> guard(s.lock);
    s.captured.clear();
    s.capturing = true;
}
void stopCapture() {
    auto& s = sink();
    std::lock_guard<std::recursive_timed_mutex> guard(s.lock);
    s.capturing = false;
    s.captured.clear();
}
std::vector<Entry> capturedEntries() {
    auto& s = sink();
    std::lock_guard<std::recursive_timed_mutex> guard(s.lock);
    return s.captured;
}
bool captured(const std::string& fragment) {
    for (const auto& e : capturedEntries())
        if (e.text.find(fragment) != std::string::npos) return true;
    return false;
}
}  // namespace testing

}  // namespace cantlow
}  // namespace Zvf

using Zvf::cantlow::detail::sink;

ZvfLogger* ZvfLogger_getLogger(const char* name) {
    auto& s = sink();
    std::lock_guard<std::recursive_timed_mutex> guard(s.lock);
    std::string key = name ? name : "";
    auto it = s.loggers.find(key);
    if (it != s.loggers.end()) return it->second;
    auto* logger = new ZvfLogger{key};
    s.loggers.emplace(key, logger);
    return logger;
}

void ZvfLogger_initialize(const char* path) {
    auto& s = sink();
    std::lock_guard<std::recursive_timed_mutex> guard(s.lock);
    std::string p = path ? path : "";
    for (char& c : p)
        if (c == '\\') c = '/';
    if (s.fd >= 0) {
        s.writeOut();
        s.signalFd.store(-1);
        ::close(s.fd);
        s.fd = -1;
    }
    s.path = p;
    if (p.empty()) return;
    Zvf::cantlow::detail::makeFolders(p);
    s.fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (s.fd < 0) {
        std::fprintf(stderr, "cantlow: cannot open log file %s: %s\n", p.c_str(), std::strerror(errno));
        return;
    }
    // Held while open: log deletion skips a file a running program writes.
    ::flock(s.fd, LOCK_SH | LOCK_NB);
    s.signalFd.store(s.fd);
    // Entries written before the file existed go out now, not at the next period.
    s.writeOut();
    static bool exitHook = false;
    if (!exitHook) {
        exitHook = true;
        std::atexit(Zvf::cantlow::detail::flushAtExit);
    }
    s.startFlusher();
}

void ZvfLogger_flush() { Zvf::cantlow::LogController::GetInstance()->flush(); }

namespace Zvf {
namespace cantlow {
namespace detail {

void writeEntry(ZvfLogger* logger, int level, const char* file, int line, const char* function,
                const char* text, size_t length) {
    if (!ZvfLog_isEnabled(logger, level)) return;
    auto& s = sink();
    static const std::string noName;
    const std::string& name = logger ? logger->name : noName;
    // A nested entry (an error logged while this thread formats one) gets its own text.
    thread_local std::string t_entry;
    thread_local bool t_entryBusy = false;
    std::string nested;
    std::string& entry = t_entryBusy ? nested : t_entry;
    bool owner = !t_entryBusy;
    t_entryBusy = true;
    formatEntry(entry, name, level, file, line, function, text, length);
    {
        std::lock_guard<std::recursive_timed_mutex> guard(s.lock);
        if (s.capturing)
            s.captured.push_back({name, level, file ? file : "", line, function ? function : "",
                                  std::string(text, length)});
        if (level <= s.echoLevel) std::fwrite(entry.data(), 1, entry.size(), stderr);
        if (s.writing && !(s.fd < 0 && s.buffer.size() > kPendingLimit)) {
            // Only a signal on this very thread can see the buffer half-changed;
            // other threads are kept out by the lock.
            s.changing.store(true, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            s.buffer += entry;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            s.changing.store(false, std::memory_order_relaxed);
            // Errors and worse go to disk at once: the process may not live to the next period.
            if (level <= ZVF_LOG_ERROR || s.buffer.size() >= kWriteThreshold) s.writeOut();
        }
    }
    if (owner) {
        t_entryBusy = false;
        if (entry.capacity() > 64 * 1024) std::string().swap(entry);
    }
}

}  // namespace detail
}  // namespace cantlow
}  // namespace Zvf

void ZvfLog(ZvfLogger* logger, int level, const char* file, int line, const char* function,
            const char* text) {
    if (!text) text = "";
    Zvf::cantlow::detail::writeEntry(logger, level, file, line, function, text, std::strlen(text));
}

void ZvfLog(ZvfLogger* logger, int level, const char* file, int line, const char* function,
            const std::string& text) {
    Zvf::cantlow::detail::writeEntry(logger, level, file, line, function, text.data(), text.size());
}
