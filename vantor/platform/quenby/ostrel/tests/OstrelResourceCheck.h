// The end-of-test check for the tests that drive the exported class: once the
// last destroy has stopped the module, armed timers and outstanding message
// buffers are back where they were before the test created it. The tests keep
// ports and ICE instances to the end, so the counts are read after the stop,
// which must give back everything the module still held.
#pragma once

#include "../ostreltestsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ostreltest {

class ResourceCheck {
public:
    // Before the test's first create.
    void begin() {
        timers_ = Ostrel::TestSupport::armedTimerCount();
        buffers_ = Ostrel::TestSupport::outstandingBufCount();
    }
    // After the test's last destroy. The stop is synchronous; the wait only
    // keeps a count that another thread is still giving back from being taken
    // for a leak. A leak never comes back, and the bound only ends the wait.
    void end() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!balanced() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(Ostrel::TestSupport::armedTimerCount(), timers_) << "timers left armed";
        EXPECT_EQ(Ostrel::TestSupport::outstandingBufCount(), buffers_) << "message buffers left outstanding";
    }

private:
    bool balanced() const {
        return Ostrel::TestSupport::armedTimerCount() == timers_ &&
               Ostrel::TestSupport::outstandingBufCount() == buffers_;
    }
    long timers_ = 0;
    long buffers_ = 0;
};

}  // namespace ostreltest
