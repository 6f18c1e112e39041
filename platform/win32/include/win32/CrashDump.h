// Unhandled-exception filter and crash dumps, mapped to fatal signals.
#pragma once

namespace win32 {

// What the filter is told about a crash.
struct ExceptionPointers {
    int signal = 0;                 // SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT
    int code = 0;                   // si_code
    void* faultAddress = nullptr;   // si_addr
    void* context = nullptr;        // ucontext_t of the crashing thread
};

using TopLevelExceptionFilter = long (*)(ExceptionPointers*);

// Installs filter for the fatal signals (on an alternate stack, so a stack
// overflow is caught too) and returns the previous one. After the filter has run
// the signal takes its default action, as if no handler had been there. The
// filter runs inside the signal handler: it may only do async-signal-safe work.
TopLevelExceptionFilter setUnhandledExceptionFilter(TopLevelExceptionFilter filter);

// Gives the calling thread its own alternate signal stack (once; freed when the
// thread ends), so a stack overflow on that thread still reaches the filter.
// Every thread wrapper of the program calls it first.
void installThreadCrashStack();

// Writes a text dump of the calling process to the open file: signal, faulting
// address, thread, a backtrace of the calling thread and the memory map. Uses only
// calls that are safe inside a signal handler (the unwinder is loaded when the
// filter is installed). Returns false when writing failed.
bool miniDumpWriteDump(int fd, const ExceptionPointers* pointers);

}  // namespace win32
