/*
 * A timer that is polled: set stores a steady-clock deadline, and signalled stays true once it has
 * passed.
 */
#include "win32/WaitableTimer.h"

namespace win32 {

bool WaitableTimer::set(int64_t relativeDue100ns) {
    if (relativeDue100ns > 0) return false;  // absolute times are not used here
    std::lock_guard<std::mutex> g(m_);
    // -10000 units of 100 ns become 1000000 ns, 1 ms from now.
    due_ = std::chrono::steady_clock::now() + std::chrono::nanoseconds(-relativeDue100ns * 100);
    armed_ = true;
    return true;
}

bool WaitableTimer::signalled() const {
    std::lock_guard<std::mutex> g(m_);
    return armed_ && std::chrono::steady_clock::now() >= due_;
}

}  // namespace win32
