#include "tesk/Tesk.h"

#include <atomic>

#include <pthread.h>

#include <algorithm>

namespace tesk {

namespace {
std::atomic<ThreadStartHook> g_startHook{nullptr};

void nameThisThread(const std::string& name) {
    if (ThreadStartHook hook = g_startHook.load()) hook();
    if (name.empty()) return;
    // The kernel keeps at most 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
}  // namespace

void setThreadStartHook(ThreadStartHook hook) { g_startHook.store(hook); }

ThreadEvent::ThreadEvent(bool manualReset, bool initiallySet) : manual_(manualReset), set_(initiallySet) {}

void ThreadEvent::Set() {
    // Notified under the lock: a waiter that wakes may destroy the event at once
    // (events often live on the waiter's stack), so Set touches nothing after unlocking.
    std::lock_guard<std::mutex> guard(m_);
    set_ = true;
    if (manual_)
        cv_.notify_all();
    else
        cv_.notify_one();
}

void ThreadEvent::Reset() {
    std::lock_guard<std::mutex> guard(m_);
    set_ = false;
}

bool ThreadEvent::IsSet() {
    std::lock_guard<std::mutex> guard(m_);
    return set_;
}

bool ThreadEvent::Wait(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_);
    if (timeoutMs < 0)
        cv_.wait(lock, [this] { return set_; });
    else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return set_; }))
        return false;
    if (!manual_) set_ = false;
    return true;
}

WorkerThread::WorkerThread() : WorkerThread(std::string()) {}

WorkerThread::WorkerThread(const std::string& name) : name_(name), queue_(std::make_shared<Queue>()) {
    thread_ = std::thread([queue = queue_, name = name_] {
        nameThisThread(name);
        loop(queue);
    });
}

WorkerThread::~WorkerThread() {
    join();
    // On its own thread (an item dropped the last owner): the frames of that item
    // still run, so the thread is let go and ends once the queue is empty.
    if (thread_.joinable()) thread_.detach();
}

void WorkerThread::enqueue(WorkItem* item) {
    if (!item) return;
    std::unique_ptr<WorkItem> owned(item);
    {
        std::lock_guard<std::mutex> guard(queue_->m);
        if (queue_->stopping) return;  // joined: the item is dropped
        queue_->items.push_back(std::move(owned));
    }
    queue_->cv.notify_one();
}

void WorkerThread::join() {
    {
        std::lock_guard<std::mutex> guard(queue_->m);
        queue_->stopping = true;
    }
    queue_->cv.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void WorkerThread::loop(const std::shared_ptr<Queue>& queue) {
    for (;;) {
        std::unique_ptr<WorkItem> item;
        {
            std::unique_lock<std::mutex> lock(queue->m);
            queue->cv.wait(lock, [&] { return queue->stopping || !queue->items.empty(); });
            if (queue->items.empty()) return;
            item = std::move(queue->items.front());
            queue->items.pop_front();
        }
        item->run();
    }
}

Timer::Timer() : Timer(std::string()) {}

Timer::Timer(const std::string& name) : name_(name), entries_(std::make_shared<Entries>()) {
    thread_ = std::thread([entries = entries_, name = name_] {
        nameThisThread(name);
        loop(entries);
    });
}

Timer::~Timer() {
    join();
    // On its own thread: the item that dropped the last owner is still running.
    if (thread_.joinable()) thread_.detach();
}

void Timer::schedule(WorkItem* item, int delayMs) {
    if (!item) return;
    std::unique_ptr<WorkItem> owned(item);
    {
        std::lock_guard<std::mutex> guard(entries_->m);
        if (entries_->stopping) return;
        entries_->items.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, delayMs)),
                                   entries_->seq++, std::move(owned)});
    }
    entries_->cv.notify_all();
}

void Timer::join() {
    {
        std::lock_guard<std::mutex> guard(entries_->m);
        entries_->stopping = true;
    }
    entries_->cv.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Timer::loop(const std::shared_ptr<Entries>& entries) {
    std::unique_lock<std::mutex> lock(entries->m);
    auto& items = entries->items;
    for (;;) {
        if (entries->stopping) {
            items.clear();
            return;
        }
        if (items.empty()) {
            entries->cv.wait(lock);
            continue;
        }
        auto next = std::min_element(items.begin(), items.end(), [](const Entry& a, const Entry& b) {
            return a.due != b.due ? a.due < b.due : a.seq < b.seq;
        });
        if (std::chrono::steady_clock::now() < next->due) {
            // A copy: wait_until reads the time again after waking, by which time a
            // schedule() may have moved the entries.
            const auto due = next->due;
            entries->cv.wait_until(lock, due);
            continue;
        }
        std::unique_ptr<WorkItem> item = std::move(next->item);
        items.erase(next);
        lock.unlock();
        item->run();
        item.reset();
        lock.lock();
    }
}

}  // namespace tesk
