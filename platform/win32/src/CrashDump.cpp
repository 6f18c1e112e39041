#include "win32/CrashDump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace win32 {

namespace {
const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
std::atomic<TopLevelExceptionFilter> g_filter{nullptr};
std::atomic<bool> g_inHandler{false};

const char* signalName(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool writeText(int fd, const char* text) { return writeAll(fd, text, std::strlen(text)); }

void onFatalSignal(int sig, siginfo_t* info, void* context) {
    // A second crash while the dump is written goes straight to the default action.
    if (!g_inHandler.exchange(true)) {
        ExceptionPointers pointers;
        pointers.signal = sig;
        pointers.code = info ? info->si_code : 0;
        // Only a fault has an address; a signal sent by a process has none.
        pointers.faultAddress = (info && info->si_code > 0) ? info->si_addr : nullptr;
        pointers.context = context;
        if (TopLevelExceptionFilter filter = g_filter.load()) filter(&pointers);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    // A signal sent by another process would not come back on return; a fault
    // would. Raising covers both: it is delivered when the handler returns.
    ::raise(sig);
}
}  // namespace

TopLevelExceptionFilter setUnhandledExceptionFilter(TopLevelExceptionFilter filter) {
    static bool installed = false;
    TopLevelExceptionFilter previous = g_filter.exchange(filter);
    if (!installed) {
        installed = true;
        // Load the unwinder now: its first use allocates, which a handler must not.
        void* frames[4];
        ::backtrace(frames, 4);
        static char altStack[64 * 1024];
        stack_t ss {};
        ss.ss_sp = altStack;
        ss.ss_size = sizeof altStack;
        ::sigaltstack(&ss, nullptr);
        struct sigaction action {};
        action.sa_sigaction = onFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (int sig : kSignals) ::sigaction(sig, &action, nullptr);
    }
    return previous;
}

bool miniDumpWriteDump(int fd, const ExceptionPointers* pointers) {
    if (fd < 0) return false;
    char line[256];
    bool ok = writeText(fd, "qzc crash dump\n");
    if (pointers) {
        std::snprintf(line, sizeof line, "signal: %d (%s)\ncode: %d\naddress: %p\n", pointers->signal,
                      signalName(pointers->signal), pointers->code, pointers->faultAddress);
        ok = ok && writeText(fd, line);
    }
    std::snprintf(line, sizeof line, "process: %ld\nthread: %ld\nbacktrace:\n", static_cast<long>(::getpid()),
                  static_cast<long>(::syscall(SYS_gettid)));
    ok = ok && writeText(fd, line);
    void* frames[128];
    int count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, fd);
    ok = ok && writeText(fd, "memory map:\n");
    int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(maps, buffer, sizeof buffer)) > 0) ok = ok && writeAll(fd, buffer, static_cast<size_t>(n));
        ::close(maps);
    }
    return ok;
}

}  // namespace win32
