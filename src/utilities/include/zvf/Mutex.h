// The main program's lock and its scope guard.
#pragma once

#include <mutex>

namespace zvf {

// Recursive: the holder may lock again and unlocks as often as it locked.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // 0, or 1 (and no effect) when the lock could not be allocated.
    int lock();
    int unlock();

private:
    std::recursive_mutex* section_;
};

class ScopedLock {
public:
    explicit ScopedLock(Mutex& mutex);
    ~ScopedLock();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    // Releases early; 0 when already released.
    int unlock();

private:
    Mutex* mutex_;
};

}  // namespace zvf
