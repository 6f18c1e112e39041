/*
 * Builds waiting and waking from a counting semaphore and a small record of waiters, granted
 * wake-ups and a generation number. A waiter registers, unlocks the caller's mutex and blocks on
 * the semaphore; signal and broadcast record a grant first and release tokens afterwards. The
 * record decides who may return, while a token merely wakes a thread to look at it.
 */
#include "zvf/ConditionVariable.h"

#include "zvf/Mutex.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace zvf {

namespace {
// Counting semaphore with timed acquisition (the count never exceeds INT_MAX).
class Semaphore {
public:
    bool acquire(unsigned milliseconds) {
        std::unique_lock<std::mutex> lock(m_);
        if (milliseconds == ConditionVariable::kInfinite) {
            cv_.wait(lock, [this] { return count_ > 0; });
        } else if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                 [this] { return count_ > 0; })) {
            return false;
        }
        --count_;
        return true;
    }
    bool tryAcquire() {
        std::lock_guard<std::mutex> lock(m_);
        if (count_ == 0) return false;
        --count_;
        return true;
    }
    void release(long n) {
        {
            std::lock_guard<std::mutex> lock(m_);
            count_ += n;
        }
        if (n == 1)
            cv_.notify_one();
        else
            cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    long count_ = 0;
};
}  // namespace

// The three numbers are guarded by section and keep 0 <= releases <= waiters, where releases
// counts wake-ups granted but not yet taken.
struct ConditionBlock {
    Semaphore semaphore;
    std::mutex section;
    long waiters = 0;
    long releases = 0;
    unsigned long generation = 0;
};

ConditionVariable::ConditionVariable() : block_(new (std::nothrow) ConditionBlock) {}

ConditionVariable::~ConditionVariable() { delete block_; }

int ConditionVariable::signal() {
    if (!block_) return -1;
    bool release = false;
    {
        std::lock_guard<std::mutex> guard(block_->section);
        // When no waiter lacks a grant nothing is recorded, so an early signal is not kept for a
        // later wait.
        if (block_->releases < block_->waiters) {
            ++block_->releases;
            ++block_->generation;
            release = true;
        }
    }
    if (release) block_->semaphore.release(1);
    return 0;
}

int ConditionVariable::broadcast() {
    if (!block_) return -1;
    long granted = 0;
    {
        std::lock_guard<std::mutex> guard(block_->section);
        if (block_->releases < block_->waiters) {
            // With 3 waiters and 1 grant still open, 2 more are granted.
            granted = block_->waiters - block_->releases;
            block_->releases = block_->waiters;
            ++block_->generation;
        }
    }
    if (granted > 0) block_->semaphore.release(granted);
    return 0;
}

int ConditionVariable::timedWait(Mutex& mutex, unsigned milliseconds) {
    if (!block_) return -1;
    unsigned long myGeneration;
    {
        std::lock_guard<std::mutex> guard(block_->section);
        // Registering before the mutex is unlocked lets a signal from its next holder count this
        // thread.
        ++block_->waiters;
        myGeneration = block_->generation;
    }
    // Unlocks once, so a caller with nested locks would keep the mutex held while waiting.
    mutex.unlock();
    for (;;) {
        bool gotToken = block_->semaphore.acquire(milliseconds);
        std::unique_lock<std::mutex> guard(block_->section);
        if (block_->releases > 0 && block_->generation != myGeneration) {
            // A wake-up granted after this wait began.
            if (!gotToken) gotToken = block_->semaphore.tryAcquire();
            --block_->releases;
            --block_->waiters;
            // The section is left before locking the mutex, since a thread holding the mutex may
            // be in signal, waiting for the section.
            guard.unlock();
            mutex.lock();
            return 0;
        }
        if (block_->releases > 0) {
            // The token belongs to a waiter of an earlier generation: hand it back
            // and let that waiter take it.
            guard.unlock();
            if (gotToken) {
                block_->semaphore.release(1);
                std::this_thread::yield();
            }
            continue;
        }
        // A token without an open grant is used up here, and the loop waits again for up to the
        // full milliseconds.
        if (!gotToken) {
            --block_->waiters;
            guard.unlock();
            mutex.lock();
            return 1;
        }
    }
}

int ConditionVariable::wait(Mutex& mutex) { return timedWait(mutex, kInfinite); }

}  // namespace zvf
