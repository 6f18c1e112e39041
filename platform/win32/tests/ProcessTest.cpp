#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "win32/Process.h"

namespace {

// A child started from a thread that blocks and ignores signals still stops on SIGTERM.
TEST(Process, ChildStartsWithNoSignalBlockedOrIgnored) {
    char dir[] = "/tmp/win32-process-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/status";

    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
    struct sigaction ignore {}, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &previous), 0);

    win32::ProcessHandle child;
    bool started = win32::createProcess(
        {"/bin/sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status > " + out}, child);
    sigaction(SIGHUP, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(started);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    win32::closeProcess(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("SigBlk:\t0000000000000000"), std::string::npos) << text.str();
    // The C library keeps a few real-time signals of its own; SIGHUP is ours to reset.
    std::size_t at = text.str().find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos) << text.str();
    unsigned long long ignored = std::stoull(text.str().substr(at + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGHUP - 1)), 0u) << text.str();
    std::remove(out.c_str());
    rmdir(dir);
}

}  // namespace
