/*
 * Tests how the daemon runner drives a unit of work and how signals reach it, then the command
 * line records and deletion in the event loop thread. A scripted work object logs each callback in
 * order, and the tests compare that log with the expected sequence and exit code. Signal handlers
 * belong to the whole process, so the tests also check that the default handlers are back, because
 * a leftover handler would affect the tests that follow.
 */
#include "LinkTestApp.h"
#include "qmx/DaemonRunner.h"

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <stdexcept>

namespace {

// Scripted work: where selects the callback that throws, and calls records the callbacks in order.
// The entry is added before the throw, so a failing step still appears in the log.
struct Work : qmx::DaemonRunner::Runnable {
    enum Throw { None, InInit, InRun, InShutdown };
    Throw where = None;
    bool waitForInterrupt = false;
    QStringList calls;
    QEventLoop* loop = nullptr;

    void init(int&, char**) override {
        calls << "init";
        if (where == InInit) throw std::runtime_error("init failed");
    }
    void run() override {
        calls << "run";
        if (where == InRun) throw std::runtime_error("run failed");
        if (waitForInterrupt) {
            QEventLoop l;
            loop = &l;
            // The signal goes to the test process itself once the loop is running, so interrupt()
            // finds a loop to quit.
            QTimer::singleShot(50, [] { ::kill(::getpid(), SIGTERM); });
            // A fallback: if the signal never arrives, the loop ends after five seconds and the
            // missing "interrupt" entry fails the test instead of hanging it.
            QTimer::singleShot(5000, &l, &QEventLoop::quit);
            l.exec();
            // The loop is a local object, so the pointer is cleared before it goes out of scope; a
            // later interrupt() then has nothing to quit.
            loop = nullptr;
        }
    }
    void shutdown() override {
        calls << "shutdown";
        if (where == InShutdown) throw std::runtime_error("shutdown failed");
    }
    void interrupt() override {
        calls << "interrupt";
        if (loop) loop->quit();
    }
    QString getServiceName() override { return "qmxtest"; }
    void reportError(const QString& text) override { calls << "error:" + text; }
    void reportInfo(const QString&) override {}
};

// Passing no new action to sigaction only queries the current one, so the check changes nothing.
bool defaultHandler(int sig) {
    struct sigaction now;
    ::sigaction(sig, nullptr, &now);
    return now.sa_handler == SIG_DFL;
}

}  // namespace

// Covers a failure in each phase. A failed init skips both run and shutdown, whereas a failed run
// is still followed by shutdown. The error text is reported directly after the callback that threw
// it.
TEST(DaemonRunner, ExitCodes) {
    linktest::app();
    struct Case {
        Work::Throw where;
        int code;
        QStringList calls;
    };
    const Case cases[] = {
        {Work::None, 0, {"init", "run", "shutdown"}},
        // A run that failed is no success: exit code 1 after shutdown.
        {Work::InRun, 1, {"init", "run", "error:run failed", "shutdown"}},
        {Work::InInit, 1, {"init", "error:init failed"}},
        {Work::InShutdown, 1, {"init", "run", "shutdown", "error:shutdown failed"}},
    };
    for (const Case& c : cases) {
        Work w;
        w.where = c.where;
        char name[] = "svc";
        char* argv[] = {name, nullptr};
        EXPECT_EQ(qmx::DaemonRunner::run(false, 1, argv, w), c.code);
        EXPECT_EQ(w.calls, c.calls);
        EXPECT_TRUE(defaultHandler(SIGINT));
    }
}

// A SIGTERM during run leads to exactly one interrupt, then a normal shutdown and exit code 0, so
// being stopped by a signal is not an error.
TEST(DaemonRunner, SignalStopsTheWorkOnce) {
    linktest::app();
    Work w;
    w.waitForInterrupt = true;
    char name[] = "svc";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(qmx::DaemonRunner::run(false, 1, argv, w), 0);
    EXPECT_EQ(w.calls, QStringList({"init", "run", "interrupt", "shutdown"}));
    EXPECT_TRUE(defaultHandler(SIGTERM));
}

// A signal that arrives as the work's run ends, before the runner lets go of
// its interrupt helper: once run has returned, nothing reaches the work.
TEST(DaemonRunner, SignalAsTheRunEndsReachesNobody) {
    linktest::app();
    struct LateSignal : Work {
        void run() override {
            calls << "run";
            ::raise(SIGHUP);
        }
    } w;
    char name[] = "svc";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(qmx::DaemonRunner::run(false, 1, argv, w), 0);
    // Gives a late notification up to 20 passes through the event queue to show itself; without
    // them the test would pass merely because nothing had been dispatched.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Outside a running event loop, processEvents does not carry out deleteLater requests, so they
    // are flushed explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(w.calls, QStringList({"init", "run", "shutdown"}));
    EXPECT_TRUE(defaultHandler(SIGHUP));
    // The next registration is woken by its own signal only.
    struct R : qmx::InterruptRecipient {
        int hits = 0;
        void interrupt() override { ++hits; }
    } next;
    qmx::InterruptHelper::registerForNext(next, nullptr);
    ::raise(SIGHUP);
    for (int i = 0; i < 20 && !next.hits; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Exactly one hit: a second would mean that the SIGHUP from the earlier run had leaked into
    // this registration.
    EXPECT_EQ(next.hits, 1);
    qmx::InterruptHelper::unregister();
}

// While one recipient is registered, a second registration has no effect: the signal reaches first
// and not second. Delivery also ends the registration, since SIGHUP has its default handler again
// before unregister is called.
TEST(InterruptHelper, SecondRegistrationKeepsTheFirst) {
    linktest::app();
    struct R : qmx::InterruptRecipient {
        int hits = 0;
        void interrupt() override { ++hits; }
    } first, second;
    qmx::InterruptHelper::registerForNext(first, nullptr);
    qmx::InterruptHelper::registerForNext(second, nullptr);
    EXPECT_FALSE(defaultHandler(SIGINT));
    ::raise(SIGHUP);
    for (int i = 0; i < 20 && !first.hits; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(first.hits, 1);
    EXPECT_EQ(second.hits, 0);
    EXPECT_TRUE(defaultHandler(SIGHUP));
    qmx::InterruptHelper::unregister();  // nothing registered: nothing happens
}

// The has... queries reflect what was set: no argument name was given, so hasArgName is false. A
// scope of 1 makes the option non-public, and a new parser result starts with deferred start
// switched on.
TEST(CommandLineRecords, OptionAndParserResult) {
    qmx::Option o("v", "verbose output");
    o.setLongName("verbose").setFlags(2).setScope(1);
    EXPECT_TRUE(o.hasLongName());
    EXPECT_FALSE(o.hasArgName());
    EXPECT_TRUE(o.hasFlags());
    EXPECT_FALSE(o.isPublic());
    EXPECT_EQ(o.getDesciption(), QString("verbose output"));
    qmx::ParserResult r;
    EXPECT_TRUE(r.deferredStart());
    EXPECT_FALSE(r.hasConfigFile());
    r.setConfigFile("a.ini");
    r.clearDeferredStart();
    EXPECT_TRUE(r.hasConfigFile());
    EXPECT_FALSE(r.deferredStart());
}

TEST(DeletionWaiter, DeletesInTheLoopThread) {
    linktest::app();
    qmx::MainEventLoop::startThread();
    auto* object = new QObject();
    qmx::MainEventLoop::moveObject(object);
    QThread* deletedOn = nullptr;
    // The lambda has no context object, so it runs directly in the thread that destroys the object
    // and records that thread.
    QObject::connect(object, &QObject::destroyed, [&deletedOn] { deletedOn = QThread::currentThread(); });
    // deleteNow must return only after the deletion, because deletedOn is read straight afterwards
    // without a lock. A null object counts as success.
    EXPECT_TRUE(qmx::DeletionWaiter::deleteNow(object));
    EXPECT_EQ(deletedOn, qmx::MainEventLoop::getThread());
    EXPECT_TRUE(qmx::DeletionWaiter::deleteNow(nullptr));
    EXPECT_TRUE(qmx::MainEventLoop::stopThread());
}
