// Condition variable over a counting semaphore, for use with zvf::Mutex.
#pragma once

#include <climits>

namespace zvf {

class Mutex;
struct ConditionBlock;

// A wake-up goes only to threads that were waiting when it was granted: each
// signal or broadcast starts a new generation, and a waiter takes a wake-up only
// from a generation later than the one it began waiting in.
class ConditionVariable {
public:
    static constexpr unsigned kInfinite = UINT_MAX;

    ConditionVariable();
    ~ConditionVariable();
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    // 0; -1 without state.
    int signal();
    int broadcast();
    // The caller holds mutex; it holds it again on return, whatever the outcome.
    // 0 woken; 1 timed out; -1 without state.
    int timedWait(Mutex& mutex, unsigned milliseconds);
    int wait(Mutex& mutex);

private:
    ConditionBlock* block_;
};

}  // namespace zvf
