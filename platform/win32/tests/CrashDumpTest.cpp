/*
 * Checks the crash dump writer in two ways: called directly with made-up exception data, and
 * called from an unhandled-exception filter inside a forked child that really crashes. The parent
 * waits for the child, then inspects both its exit status and the dump file the two share.
 */
#include "win32/CrashDump.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The filter receives only the exception pointers, so the child leaves the descriptor here before
// it installs the filter.
int g_dumpFd = -1;
long writeDumpFilter(win32::ExceptionPointers* p) {
    win32::miniDumpWriteDump(g_dumpFd, p);
    return 0;
}

TEST(CrashDump, WritesSignalAddressAndBacktrace) {
    char path[] = "/tmp/win32-dump-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    win32::ExceptionPointers p;
    p.signal = SIGSEGV;
    // An arbitrary address, which the dump is expected to print as 0x1234.
    p.faultAddress = reinterpret_cast<void*>(0x1234);
    ASSERT_TRUE(win32::miniDumpWriteDump(fd, &p));
    ::close(fd);
    std::string dump = readFile(path);
    ::unlink(path);
    EXPECT_NE(std::string::npos, dump.find("signal: 11 (SIGSEGV)"));
    EXPECT_NE(std::string::npos, dump.find("address: 0x1234"));
    EXPECT_NE(std::string::npos, dump.find("backtrace:\n"));
    EXPECT_NE(std::string::npos, dump.find("memory map:\n"));
    EXPECT_FALSE(win32::miniDumpWriteDump(-1, &p));
}

// Each case crashes a child process: the filter runs, then the default action.
TEST(CrashDump, FilterRunsThenTheSignalTakesItsDefaultAction) {
    struct Case {
        const char* name;
        int signal;
        void (*crash)();
    } cases[] = {
        {"null write", SIGSEGV, [] { *static_cast<volatile int*>(nullptr) = 1; }},
        {"abort", SIGABRT, [] { std::abort(); }},
        {"sent SIGBUS", SIGBUS, [] { ::kill(::getpid(), SIGBUS); }},
    };
    for (const auto& c : cases) {
        char path[] = "/tmp/win32-dump-XXXXXX";
        int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        pid_t child = ::fork();
        if (child == 0) {
            // Stops the deliberate crashes from leaving core files behind.
            struct rlimit noCore {0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            g_dumpFd = fd;
            win32::setUnhandledExceptionFilter(writeDumpFilter);
            // Should the crash not end the child, the _exit after it keeps it from running the
            // remaining tests, and the parent then sees a normal exit and fails the case.
            c.crash();
            ::_exit(0);
        }
        ::close(fd);
        int status = 0;
        // Waiting first guarantees the child has finished writing before the file is read.
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        EXPECT_TRUE(WIFSIGNALED(status)) << c.name;
        if (WIFSIGNALED(status)) { EXPECT_EQ(c.signal, WTERMSIG(status)) << c.name; }
        std::string dump = readFile(path);
        ::unlink(path);
        EXPECT_NE(std::string::npos, dump.find("signal: " + std::to_string(c.signal))) << c.name;
    }
}

}  // namespace
