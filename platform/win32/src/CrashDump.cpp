#include "win32/CrashDump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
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

// Number texts without printf (not safe in a signal handler); out holds 32 bytes.
const char* formatDecimal(char* out, long value) {
    char* end = out + 31;
    *end = '\0';
    char* p = end;
    unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--p = '-';
    return p;
}

const char* formatAddress(char* out, const void* address) {
    if (!address) return "(nil)";
    char* end = out + 31;
    *end = '\0';
    char* p = end;
    auto value = reinterpret_cast<uintptr_t>(address);
    do {
        *--p = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    *--p = 'x';
    *--p = '0';
    return p;
}

// One alternate stack per thread, made by installThreadCrashStack and unmapped
// when the thread ends.
constexpr size_t kAltStackSize = 64 * 1024;
struct ThreadCrashStack {
    void* memory = nullptr;
    ~ThreadCrashStack() {
        if (!memory) return;
        stack_t off {};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(memory, kAltStackSize);
    }
};
thread_local ThreadCrashStack t_crashStack;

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
        installThreadCrashStack();
        struct sigaction action {};
        action.sa_sigaction = onFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (int sig : kSignals) ::sigaction(sig, &action, nullptr);
    }
    return previous;
}

void installThreadCrashStack() {
    if (t_crashStack.memory) return;
    stack_t current {};
    // A stack someone else installed on this thread stays.
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    void* memory = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t ss {};
    ss.ss_sp = memory;
    ss.ss_size = kAltStackSize;
    if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(memory, kAltStackSize);
        return;
    }
    t_crashStack.memory = memory;
}

bool miniDumpWriteDump(int fd, const ExceptionPointers* pointers) {
    if (fd < 0) return false;
    bool ok = writeText(fd, "qzc crash dump\n");
    char number[32];
    if (pointers) {
        ok = ok && writeText(fd, "signal: ") && writeText(fd, formatDecimal(number, pointers->signal)) &&
             writeText(fd, " (") && writeText(fd, signalName(pointers->signal)) && writeText(fd, ")\ncode: ") &&
             writeText(fd, formatDecimal(number, pointers->code)) && writeText(fd, "\naddress: ") &&
             writeText(fd, formatAddress(number, pointers->faultAddress)) && writeText(fd, "\n");
    }
    ok = ok && writeText(fd, "process: ") && writeText(fd, formatDecimal(number, ::getpid())) &&
         writeText(fd, "\nthread: ") && writeText(fd, formatDecimal(number, static_cast<long>(::syscall(SYS_gettid)))) &&
         writeText(fd, "\nbacktrace:\n");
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
