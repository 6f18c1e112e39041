/*
 * Tests the shared event loop thread, the condition wrapper, the default IPC port and the mapping
 * of socket errors. Small runnables count their runs and note their thread, which shows where and
 * when the loop executed them. The loop and its start count are process-wide, so each test must
 * balance its starts and stops and undo a switch to the main thread, or later tests would begin in
 * the wrong state.
 */
#include "LinkTestApp.h"
#include "qmx/HappensBefore.h"
#include "qmx/MainEventLoop.h"
#include "qmx/SocketIpc.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

using qmx::MainEventLoop;

namespace {

// A probe whose outputs are all optional: it counts runs, records the executing thread and counts
// its own destruction. The counters are atomic because the loop thread writes them while the test
// thread reads them.
struct Flag : MainEventLoop::Runnable {
    explicit Flag(std::atomic<int>* counter = nullptr, QThread** where = nullptr) : counter(counter), where(where) {}
    ~Flag() override {
        if (destroyed) destroyed->fetch_add(1);
    }
    void run() override {
        if (counter) counter->fetch_add(1);
        if (where) *where = QThread::currentThread();
    }
    std::atomic<int>* counter;
    QThread** where;
    std::atomic<int>* destroyed = nullptr;
};

class EventLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        linktest::app();
        qmxtest::resetLogging();
    }
};

}  // namespace

// Starts are counted: after two starts the first stop returns false and the thread lives on, and
// the second returns true and ends it. A surplus stop returns false and must not push the count
// below zero, or the next start would not work.
TEST_F(EventLoopTest, CountedStartAndStop) {
    MainEventLoop::startThread();
    MainEventLoop::startThread();
    QThread* loop = MainEventLoop::getThread();
    ASSERT_NE(loop, nullptr);
    EXPECT_FALSE(MainEventLoop::stopThread());
    // Still serving after the first stop.
    QThread* ranOn = nullptr;
    Flag f(nullptr, &ranOn);
    // The call blocks until run() has finished, so a runnable on the stack is fine and ranOn can
    // be read at once.
    MainEventLoop::runInEventLoopThread(f);
    EXPECT_EQ(ranOn, loop);
    EXPECT_TRUE(MainEventLoop::stopThread());
    EXPECT_EQ(MainEventLoop::getThread(), nullptr);
    // More stops than starts leave nothing half-done, and a new start works.
    EXPECT_FALSE(MainEventLoop::stopThread());
    MainEventLoop::startThread();
    EXPECT_NE(MainEventLoop::getThread(), nullptr);
    EXPECT_TRUE(MainEventLoop::stopThread());
}

// From the loop thread itself, a blocking call must run inline, since waiting for its own queue
// would deadlock. runLater, in contrast, must not run before the current runnable returns.
TEST_F(EventLoopTest, InlineOnLoopThreadAndLaterAfterReturn) {
    MainEventLoop::startThread();
    std::atomic<int> inner{0}, later{0};
    bool innerInline = false, laterDeferred = false;
    struct Outer : MainEventLoop::Runnable {
        std::atomic<int>* inner;
        std::atomic<int>* later;
        bool* innerInline;
        bool* laterDeferred;
        void run() override {
            Flag f(inner);
            MainEventLoop::runInEventLoopThread(f);
            *innerInline = inner->load() == 1;
            // The loop takes ownership of the runnable passed to runLater, hence the plain new
            // without a delete.
            MainEventLoop::runLater(new Flag(later));
            *laterDeferred = later->load() == 0;
        }
    } outer;
    outer.inner = &inner;
    outer.later = &later;
    outer.innerInline = &innerInline;
    outer.laterDeferred = &laterDeferred;
    MainEventLoop::runInEventLoopThread(outer);
    EXPECT_TRUE(innerInline);
    EXPECT_TRUE(laterDeferred);
    // An empty runnable queued behind the deferred one: when it has finished, the earlier one must
    // have run too.
    Flag barrier;
    MainEventLoop::runInEventLoopThread(barrier);
    EXPECT_EQ(later.load(), 1);
    EXPECT_TRUE(MainEventLoop::stopThread());
}

// Without a loop, runLater still owns its runnable and destroys it unexecuted, so nothing leaks. A
// null runnable is tolerated, and the blocking call returns without running anything.
TEST_F(EventLoopTest, CallsWithoutLoopLogAndFree) {
    std::atomic<int> ran{0}, destroyed{0};
    auto* f = new Flag(&ran);
    f->destroyed = &destroyed;
    MainEventLoop::runLater(f);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_TRUE(linktest::logged("MainEventLoop::runLater() called when the event loop has not been started"));
    MainEventLoop::runLater(nullptr);
    Flag g(&ran);
    MainEventLoop::runInEventLoopThread(g);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_TRUE(linktest::logged("MainEventLoop::runInEventLoopThread() called when the event loop has not been started"));
}

TEST_F(EventLoopTest, RunnerCarriesExceptionBack) {
    MainEventLoop::startThread();
    try {
        // The exception crosses threads as a std::runtime_error with the same text. The original
        // type is lost: std::logic_error is not derived from runtime_error, so the handler below
        // would not catch it unconverted.
        qmx::Runner::call([] { throw std::logic_error("x"); });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "x");
    }
    EXPECT_EQ(qmx::Runner::call<int>([] { return 42; }), 42);
    EXPECT_TRUE(MainEventLoop::stopThread());
}

// In this mode the application's own thread serves as the loop, so work queued with runLater waits
// until the test processes events.
TEST_F(EventLoopTest, MainThreadMode) {
    MainEventLoop::switchToUsingMainThread(true);
    EXPECT_TRUE(MainEventLoop::usesMainThread());
    EXPECT_EQ(MainEventLoop::getThread(), QCoreApplication::instance()->thread());
    std::atomic<int> ran{0};
    MainEventLoop::runLater(new Flag(&ran));
    EXPECT_EQ(ran.load(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(ran.load(), 1);
    // The mode is global, so it is switched back for the tests that follow.
    MainEventLoop::switchToUsingMainThread(false);
    EXPECT_FALSE(MainEventLoop::usesMainThread());
    EXPECT_EQ(MainEventLoop::getThread(), nullptr);
}

TEST_F(EventLoopTest, ConditionWaitsAndWakes) {
    QMutex m;
    qmx::Condition c(m);
    QElapsedTimer t;
    t.start();
    m.lock();
    // Nobody notifies, so the wait times out and returns false. The lower bound of 45 ms leaves
    // some room for timer rounding.
    EXPECT_FALSE(c.wait(quint64(50)));
    EXPECT_GE(t.elapsed(), 45);
    // 2^32 + 1 ms must not shrink to 1 ms.
    std::atomic<bool> woken{false};
    QThread* waker = QThread::create([&] {
        QThread::msleep(100);
        // The test thread holds the mutex until its wait releases it, so the notification cannot
        // come before the wait has begun and be lost.
        qmx::MutexLocker l(&m);
        woken = true;
        c.notifyAll();
    });
    waker->start();
    t.restart();
    // Cut to 32 bits, the timeout would be 1 ms and would expire long before the waker's 100 ms
    // are over.
    EXPECT_TRUE(c.wait((quint64(1) << 32) + 1));
    EXPECT_TRUE(woken.load());
    EXPECT_GE(t.elapsed(), 90);
    m.unlock();
    waker->wait();
    delete waker;
}

// Accepts a number in the valid port range. Text, 0, 70000 and negative values fall back to 2754
// with a log message, while an unset variable falls back silently.
TEST_F(EventLoopTest, DefaultPort) {
    struct Case {
        const char* value;
        int port;
        bool logs;
    };
    const Case cases[] = {{nullptr, 2754, false}, {"3000", 3000, false}, {"abc", 2754, true},
                          {"0", 2754, true},      {"70000", 2754, true}, {"-5", 2754, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        qmxtest::CaptureBackend::take();
        if (c.value) qputenv("QMX_IPC_PORT", c.value);
        else qunsetenv("QMX_IPC_PORT");
        EXPECT_EQ(qmx::TcpIpc::getDefaultPort(), c.port);
        // The expected message contains the value itself, so a message about one bad value cannot
        // satisfy the check for another.
        EXPECT_EQ(linktest::logged(QString("Invalid value in QMX_IPC_PORT (%1) switching to default: 2754").arg(c.value)),
                  c.logs);
    }
    qunsetenv("QMX_IPC_PORT");
}

// Several Qt errors share one result code; for example, a closed remote host, a network error and
// a closed proxy connection all give -8. The Qt error is printed on failure to identify the row.
TEST_F(EventLoopTest, SocketErrorTable) {
    using E = QAbstractSocket;
    const std::pair<E::SocketError, int> table[] = {
        {E::ConnectionRefusedError, -10}, {E::RemoteHostClosedError, -8}, {E::NetworkError, -8},
        {E::ProxyConnectionClosedError, -8}, {E::HostNotFoundError, -3}, {E::AddressInUseError, -3},
        {E::SocketAccessError, -13}, {E::SocketResourceError, -6}, {E::SocketTimeoutError, -9},
        {E::SslHandshakeFailedError, -22}, {E::DatagramTooLargeError, -1}, {E::UnknownSocketError, -1}};
    for (const auto& row : table) EXPECT_EQ(qmx::SocketIpc::socketError2qmx(row.first), row.second) << row.first;
}
