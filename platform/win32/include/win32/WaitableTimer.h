// A manual-reset waitable timer on the steady clock: signalled once its due time
// has passed, until it is armed again. A timer never armed is not signalled.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace win32 {

class WaitableTimer {
public:
    // Relative due time in 100-nanosecond units, negative as SetWaitableTimer takes it.
    bool set(int64_t relativeDue100ns);
    // A wait with zero time-out: true when signalled.
    bool signalled() const;

private:
    mutable std::mutex m_;
    bool armed_ = false;
    std::chrono::steady_clock::time_point due_{};
};

}  // namespace win32
