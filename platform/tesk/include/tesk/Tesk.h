// Common-library stand-in: recursive mutex, events, a worker thread that runs
// queued work items in order, and a one-shot timer thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tesk {

// Run first on every thread this library makes (the program installs its crash
// handler's signal stack through it); null for none.
using ThreadStartHook = void (*)();
void setThreadStartHook(ThreadStartHook hook);

class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void Lock() { m_.lock(); }
    void Unlock() { m_.unlock(); }
    bool TryLock() { return m_.try_lock(); }
    // Lowercase aliases let std::lock_guard take it.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    std::recursive_mutex m_;
};

// manualReset true: once set, releases every present and later waiter until Reset.
// false: Set releases one waiter (or the next one) and clears itself.
class ThreadEvent {
public:
    explicit ThreadEvent(bool manualReset = false, bool initiallySet = false);
    void Set();
    void Reset();
    // Waits until set; a negative time-out waits for ever. Returns true when set.
    bool Wait(int timeoutMs = -1);
    bool IsSet();

private:
    const bool manual_;
    bool set_;
    std::mutex m_;
    std::condition_variable cv_;
};

class WorkItem {
public:
    virtual ~WorkItem() = default;
    virtual void run() {}
};

// Runs enqueued items one at a time in queue order on its own thread; owns and
// deletes each item after its run.
class WorkerThread {
public:
    WorkerThread();
    explicit WorkerThread(const std::string& name);
    // Joins; destroyed by one of its own items, the thread goes on alone with the
    // items already queued and ends after them.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    void enqueue(WorkItem* item);
    // Lets the queued items finish, then ends the thread. Idempotent.
    void join();
    const std::string& name() const { return name_; }
    bool isCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    // Shared with the thread, which may outlive this object (see the destructor).
    struct Queue {
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::unique_ptr<WorkItem>> items;
        bool stopping = false;
    };
    static void loop(const std::shared_ptr<Queue>& queue);

    std::string name_;
    std::shared_ptr<Queue> queue_;
    std::thread thread_;
};

// One-shot scheduling on the timer's own thread; owns scheduled items.
class Timer {
public:
    Timer();
    explicit Timer(const std::string& name);
    // Joins; items not yet due are dropped. Destroyed by one of its own items,
    // the thread is let go and ends after that item.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void schedule(WorkItem* item, int delayMs);
    void join();
    const std::string& name() const { return name_; }

private:
    struct Entry {
        std::chrono::steady_clock::time_point due;
        unsigned long long seq;
        std::unique_ptr<WorkItem> item;
    };
    // Shared with the thread, which may outlive this object (see the destructor).
    struct Entries {
        std::mutex m;
        std::condition_variable cv;
        std::vector<Entry> items;
        unsigned long long seq = 0;
        bool stopping = false;
    };
    static void loop(const std::shared_ptr<Entries>& entries);

    std::string name_;
    std::shared_ptr<Entries> entries_;
    std::thread thread_;
};

}  // namespace tesk
