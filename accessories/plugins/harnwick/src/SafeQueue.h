// A locked list with a blocking pop: the event queue and the call list.
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace harnwick {

// Keeps items in arrival order behind one mutex, so several threads can add, take and erase them.
// waitAndPop sleeps until an item is there and has no timeout, so a consumer thread is ended by
// queueing an item that it understands as a stop. snapshot returns copies, which callers can walk
// without the lock while the list changes.
template <typename T>
class safeQueue {
public:
    virtual ~safeQueue() = default;

    void push(T value) {
        std::lock_guard<std::mutex> g(m_);
        items_.push_back(std::move(value));
        cv_.notify_all();
    }
    T waitAndPop() {
        std::unique_lock<std::mutex> g(m_);
        // The test covers stray wake-ups and the case where another consumer took the item first.
        cv_.wait(g, [this] { return !items_.empty(); });
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }
    size_t size() const {
        std::lock_guard<std::mutex> g(m_);
        return items_.size();
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        items_.clear();
    }
    // Erases the first element holding the same object.
    void remove(const T& value) {
        std::lock_guard<std::mutex> g(m_);
        for (auto it = items_.begin(); it != items_.end(); ++it)
            if (*it == value) {
                items_.erase(it);
                return;
            }
    }
    std::vector<T> snapshot() const {
        std::lock_guard<std::mutex> g(m_);
        return std::vector<T>(items_.begin(), items_.end());
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::list<T> items_;
};

}  // namespace harnwick
