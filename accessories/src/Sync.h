// The manager's own re-entrant mutex and scoped guard: the thread that holds the
// mutex may lock it again and unlocks it as often as it locked it.
#pragma once

#include <mutex>

namespace zvf {
namespace accessory {

class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    int lock() {
        m_.lock();
        return 0;
    }
    int unlock() {
        m_.unlock();
        return 0;
    }

private:
    std::recursive_mutex m_;
};

class ScopedLock {
public:
    explicit ScopedLock(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~ScopedLock() {
        if (held_) mutex_.unlock();
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
    void unlock() {
        if (held_) {
            held_ = false;
            mutex_.unlock();
        }
    }

private:
    Mutex& mutex_;
    bool held_ = true;
};

}  // namespace accessory
}  // namespace zvf
