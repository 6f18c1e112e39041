#include "zvf/ConditionVariable.h"
#include "zvf/Mutex.h"
#include "zvf/Thread.h"

#include "win32/CrashDump.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct FunctionRunnable : zvf::Runnable {
    explicit FunctionRunnable(std::function<void()> f) : body(std::move(f)) {}
    void run() override { body(); }
    std::function<void()> body;
};

bool eventually(const std::function<bool()>& condition, int ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

TEST(Thread, RunsOnceAndClearsRunningFlag) {
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    FunctionRunnable body([&] {
        ++runs;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    zvf::Thread thread;
    EXPECT_EQ("Unknown name", thread.getName());
    ASSERT_EQ(0, thread.start(&body));
    EXPECT_TRUE(thread.isRunning());
    EXPECT_EQ(1, thread.setStackSize(1 << 20)) << "stack size is fixed while running";
    EXPECT_EQ(0, thread.getStackSize());
    release = true;
    EXPECT_EQ(0, thread.join());
    EXPECT_FALSE(thread.isRunning());
    EXPECT_EQ(1, runs.load());
}

TEST(Thread, NamesStackSizeAndJoinWithoutStart) {
    zvf::Thread thread("peak meter");
    EXPECT_EQ("peak meter", thread.getName());
    thread.setName("idle");
    EXPECT_EQ("idle", thread.getName());
    EXPECT_EQ(0, thread.setStackSize(256 * 1024));
    EXPECT_EQ(256 * 1024, thread.getStackSize());
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, thread.join());
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("Error waiting for thread: "));
}

TEST(Thread, StartsWithChosenStackSize) {
    std::atomic<bool> ran{false};
    FunctionRunnable body([&] { ran = true; });
    zvf::Thread thread;
    ASSERT_EQ(0, thread.setStackSize(512 * 1024));
    ASSERT_EQ(0, thread.start(&body));
    EXPECT_EQ(0, thread.join());
    EXPECT_TRUE(ran);
}

TEST(Mutex, IsRecursiveAndScopedLockReleasesOnce) {
    zvf::Mutex mutex;
    EXPECT_EQ(0, mutex.lock());
    EXPECT_EQ(0, mutex.lock());
    EXPECT_EQ(0, mutex.unlock());
    EXPECT_EQ(0, mutex.unlock());

    std::atomic<bool> otherHasIt{false};
    {
        zvf::ScopedLock guard(mutex);
        std::thread other([&] {
            zvf::ScopedLock g(mutex);
            otherHasIt = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(otherHasIt);
        EXPECT_EQ(0, guard.unlock());
        EXPECT_EQ(0, guard.unlock()) << "second unlock is a no-op";
        other.join();
    }
    EXPECT_TRUE(otherHasIt);
}

// Waiters that count their wake-ups; each runs on its own zvf::Thread.
class Waiters {
public:
    Waiters(zvf::ConditionVariable& cv, zvf::Mutex& mutex) : cv_(cv), mutex_(mutex) {}
    ~Waiters() { joinAll(); }

    void add(unsigned timeoutMs) {
        auto runnable = std::make_unique<FunctionRunnable>([this, timeoutMs] {
            mutex_.lock();
            ++waiting;
            int r = cv_.timedWait(mutex_, timeoutMs);
            if (r == 0) ++woken;
            if (r == 1) ++timedOut;
            mutex_.unlock();
        });
        auto thread = std::make_unique<zvf::Thread>();
        ASSERT_EQ(0, thread->start(runnable.get()));
        runnables_.push_back(std::move(runnable));
        threads_.push_back(std::move(thread));
    }
    void joinAll() {
        for (auto& t : threads_) t->join();
        threads_.clear();
    }

    std::atomic<int> waiting{0};
    std::atomic<int> woken{0};
    std::atomic<int> timedOut{0};

private:
    zvf::ConditionVariable& cv_;
    zvf::Mutex& mutex_;
    std::vector<std::unique_ptr<FunctionRunnable>> runnables_;
    std::vector<std::unique_ptr<zvf::Thread>> threads_;
};

TEST(ConditionVariable, SignalWithoutWaiterIsLost) {
    zvf::ConditionVariable cv;
    zvf::Mutex mutex;
    EXPECT_EQ(0, cv.signal());
    EXPECT_EQ(0, cv.broadcast());
    Waiters w(cv, mutex);
    w.add(200);
    w.joinAll();
    EXPECT_EQ(0, w.woken.load());
    EXPECT_EQ(1, w.timedOut.load());
}

TEST(ConditionVariable, SignalWakesOneWaiter) {
    zvf::ConditionVariable cv;
    zvf::Mutex mutex;
    Waiters w(cv, mutex);
    w.add(zvf::ConditionVariable::kInfinite);
    w.add(zvf::ConditionVariable::kInfinite);
    ASSERT_TRUE(eventually([&] { return w.waiting == 2; }));
    mutex.lock();  // both are inside the wait once they released the mutex
    mutex.unlock();
    cv.signal();
    ASSERT_TRUE(eventually([&] { return w.woken == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, w.woken.load());
    cv.signal();
    w.joinAll();
    EXPECT_EQ(2, w.woken.load());
}

TEST(ConditionVariable, BroadcastWakesOnlyTheWaitersOfItsGeneration) {
    zvf::ConditionVariable cv;
    zvf::Mutex mutex;
    Waiters early(cv, mutex);
    for (int i = 0; i < 3; ++i) early.add(zvf::ConditionVariable::kInfinite);
    ASSERT_TRUE(eventually([&] { return early.waiting == 3; }));
    mutex.lock();
    mutex.unlock();
    // Hold the mutex so that none of the three can take its wake-up yet: the
    // tokens are still pending when the late waiter begins.
    mutex.lock();
    cv.broadcast();
    Waiters late(cv, mutex);
    late.add(300);
    mutex.unlock();
    early.joinAll();
    late.joinAll();
    EXPECT_EQ(3, early.woken.load());
    EXPECT_EQ(0, late.woken.load());
    EXPECT_EQ(1, late.timedOut.load());
}

TEST(ConditionVariable, TimedWaitTimesOutHoldingTheMutex) {
    zvf::ConditionVariable cv;
    zvf::Mutex mutex;
    mutex.lock();
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(1, cv.timedWait(mutex, 100));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(90));
    std::atomic<bool> otherHasIt{false};
    std::thread other([&] {
        mutex.lock();
        otherHasIt = true;
        mutex.unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(otherHasIt) << "the waiter holds the mutex again after a time-out";
    mutex.unlock();
    other.join();
    EXPECT_TRUE(otherHasIt);
}

}  // namespace

namespace {
int g_overflowDumpFd = -1;
long writeOverflowDump(win32::ExceptionPointers* p) {
    win32::miniDumpWriteDump(g_overflowDumpFd, p);
    return 0;
}

// Deep enough to run through any thread stack; the volatile buffer keeps the
// frames from being folded away.
int recurse(int depth) {
    if (depth < 0) return 0;  // never: depth only grows
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}
}  // namespace

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// A stack overflow on a thread the wrapper made reaches the crash filter, which
// runs on that thread's own signal stack, and the dump is written.
TEST(ZvfThread, StackOverflowOnAWorkerThreadWritesADump) {
    if (kThreadSanitizer) {
        // The child forked from this threaded test starts a thread, which ThreadSanitizer
        // refuses ("starting new threads after multi-threaded fork is not supported").
        GTEST_SKIP() << "not under ThreadSanitizer";
    }
    char path[] = "/tmp/zvf-overflow-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    pid_t child = ::fork();
    if (child == 0) {
        struct rlimit noCore {0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        g_overflowDumpFd = fd;
        win32::setUnhandledExceptionFilter(writeOverflowDump);
        FunctionRunnable body([] { recurse(0); });
        zvf::Thread worker("overflow");
        worker.setStackSize(256 * 1024);
        worker.start(&body);
        worker.join();
        ::_exit(0);
    }
    ::close(fd);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
    std::ifstream in(path);
    std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(path);
    EXPECT_NE(std::string::npos, dump.find("signal: 11 (SIGSEGV)")) << dump;
    EXPECT_NE(std::string::npos, dump.find("backtrace:\n"));
}
