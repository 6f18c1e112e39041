/*
 * Checks the order, ownership and shutdown of the worker thread and the timer, and the reset rules
 * of events and the mutex. Items append numbers to a shared vector and count their own deletion,
 * which shows what ran, in which order, and that dropped items are freed as well. Two tests let an
 * item destroy the object whose thread runs it; events hold that item back until the test has
 * finished queuing.
 */
#include "tesk/Tesk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Holds references to the test's vector and mutex, so both must outlive the item. The optional
// counter rises on deletion, whether or not the item ran.
struct Record : tesk::WorkItem {
    Record(std::vector<int>& out, std::mutex& m, int value, std::atomic<int>* deleted = nullptr)
        : out(out), m(m), value(value), deleted(deleted) {}
    ~Record() override {
        if (deleted) ++*deleted;
    }
    void run() override {
        std::lock_guard<std::mutex> guard(m);
        out.push_back(value);
    }
    std::vector<int>& out;
    std::mutex& m;
    int value;
    std::atomic<int>* deleted;
};

TEST(WorkerThread, RunsItemsInOrderAndDeletesThem) {
    std::vector<int> out;
    std::mutex m;
    std::atomic<int> deleted{0};
    {
        tesk::WorkerThread worker("worker");
        for (int i = 0; i < 100; ++i) worker.enqueue(new Record(out, m, i, &deleted));
        // Returns after the queued items have run and the thread has ended, so out can be read
        // below without the mutex.
        worker.join();
        worker.enqueue(new Record(out, m, 999, &deleted));  // after join: dropped, still freed
    }
    ASSERT_EQ(out.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(out[i], i);
    // 100 items that ran plus the one refused after join.
    EXPECT_EQ(deleted.load(), 101);
}

// An item that drops its thread's last owner, as a host releasing its last
// reference inside a callback does: the process lives on, the items queued behind
// it still run, and the thread ends on its own.
struct DropOwner : tesk::WorkItem {
    // Captures the caller's unique_ptr by reference, so that variable must still exist when the
    // item runs. The std::function hides the owner's type, so one item class serves both
    // WorkerThread and Timer.
    template <class T>
    explicit DropOwner(std::unique_ptr<T>& owner) : drop([&owner] { owner.reset(); }) {}
    void run() override { drop(); }
    std::function<void()> drop;
};

struct SetOnRun : tesk::WorkItem {
    explicit SetOnRun(tesk::ThreadEvent& e) : e(e) {}
    void run() override { e.Set(); }
    tesk::ThreadEvent& e;
};

TEST(WorkerThread, DestroyedByItsOwnItemFinishesTheQueueAlone) {
    auto worker = std::make_unique<tesk::WorkerThread>("dropped");
    tesk::ThreadEvent gate(true), after(true);
    struct WaitFor : tesk::WorkItem {
        explicit WaitFor(tesk::ThreadEvent& e) : e(e) {}
        void run() override { e.Wait(); }
        tesk::ThreadEvent& e;
    };
    // Held until both are queued: the owner is gone once the drop has run.
    worker->enqueue(new WaitFor(gate));
    worker->enqueue(new DropOwner(worker));
    worker->enqueue(new SetOnRun(after));
    // Opened after the third enqueue: once the drop has run, worker is null and could not be used
    // for queuing.
    gate.Set();
    // The event is set by the item behind the drop, so success shows that the thread went on
    // without its owner. The 30 seconds are just an upper limit.
    EXPECT_TRUE(after.Wait(30000));
}

TEST(Timer, DestroyedByItsOwnItemEndsAfterIt) {
    auto timer = std::make_unique<tesk::Timer>("dropped");
    tesk::ThreadEvent gate(true), ran(true);
    struct DropThenSet : DropOwner {
        DropThenSet(std::unique_ptr<tesk::Timer>& owner, tesk::ThreadEvent& gate, tesk::ThreadEvent& e)
            : DropOwner(owner), gate(gate), e(e) {}
        void run() override {
            gate.Wait();  // until schedule() has returned
            DropOwner::run();
            // Reached after the timer is destroyed, which shows that the running item is allowed
            // to finish.
            e.Set();
        }
        tesk::ThreadEvent& gate;
        tesk::ThreadEvent& e;
    };
    timer->schedule(new DropThenSet(timer, gate, ran), 0);
    gate.Set();
    EXPECT_TRUE(ran.Wait(30000));
}

TEST(Timer, RunsByDueTimeThenByOrderOfScheduling) {
    std::vector<int> out;
    std::mutex m;
    tesk::Timer timer("timer");
    // Scheduled first but due last, so queue order alone would give 3, 1, 2.
    timer.schedule(new Record(out, m, 3), 60);
    timer.schedule(new Record(out, m, 1), 0);
    timer.schedule(new Record(out, m, 2), 0);
    tesk::ThreadEvent done(true);
    struct Done : tesk::WorkItem {
        explicit Done(tesk::ThreadEvent& e) : e(e) {}
        void run() override { e.Set(); }
        tesk::ThreadEvent& e;
    };
    // Its due time is later than the three above, so once it has run they have too, and out is
    // complete.
    timer.schedule(new Done(done), 80);
    ASSERT_TRUE(done.Wait(5000));
    EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
}

TEST(Timer, PendingItemsAreDroppedAtDestruction) {
    std::vector<int> out;
    std::mutex m;
    std::atomic<int> deleted{0};
    {
        tesk::Timer timer("timer");
        // Due in a minute; the destructor does not wait for that but wakes the thread, which
        // deletes the item without running it.
        timer.schedule(new Record(out, m, 1, &deleted), 60000);
    }
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(deleted.load(), 1);
}

TEST(ThreadEvent, ManualResetReleasesEveryWaiterAutoResetOne) {
    tesk::ThreadEvent manual(true);
    EXPECT_FALSE(manual.Wait(10));
    manual.Set();
    EXPECT_TRUE(manual.Wait(0));
    // A second wait succeeds because a manual-reset event stays set until Reset.
    EXPECT_TRUE(manual.Wait(0));
    manual.Reset();
    EXPECT_FALSE(manual.Wait(0));

    tesk::ThreadEvent automatic(false);
    automatic.Set();
    EXPECT_TRUE(automatic.Wait(0));
    // The wait before it used up the one Set.
    EXPECT_FALSE(automatic.Wait(0));
}

TEST(Mutex, IsRecursive) {
    tesk::Mutex m;
    m.Lock();
    EXPECT_TRUE(m.TryLock());
    // Two successful locks need two unlocks before another thread could take the mutex.
    m.Unlock();
    m.Unlock();
}

}  // namespace
