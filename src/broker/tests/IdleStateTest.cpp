/*
 * Drives the idle-state manager through start, stop and destruction, judging its worker by the
 * display idle reset count and the captured log. The count is not zeroed between rounds, so the
 * checks work on differences from a value read at the start of a round.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "broker/IdleStateManager.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"
#include "win32/KeepAwake.h"

namespace capture = Zvf::cantlow::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Gives up after 300 tries 10 ms apart, roughly three seconds, so a worker that never resets fails
// the test instead of hanging it.
bool waitForResets(unsigned long target) {
    for (int i = 0; i < 300; ++i) {
        if (win32::displayIdleResetCount() >= target) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(IdleState, KeepsTheDisplayAwakeUntilEnabled) {
    unsetenv("DISPLAY");
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_DEBUG);
    capture::startCapture();
    tolq::qzc::IdleStateManager idle;

    // Before any call: nothing to do, nothing logged.
    EXPECT_EQ(0, idle.enableIdleState());
    EXPECT_TRUE(capture::capturedEntries().empty());

    for (int round = 0; round < 2; ++round) {  // the same worker runs again
        SCOPED_TRACE(round);
        const unsigned long before = win32::displayIdleResetCount();
        idle.disableIdleState();
        idle.disableIdleState();  // a second call starts no second worker
        EXPECT_TRUE(idle.isKeepingAwake());
        ASSERT_TRUE(waitForResets(before + 1));
        auto t0 = Clock::now();
        EXPECT_EQ(0, idle.enableIdleState());
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 3.0);
        EXPECT_FALSE(idle.isKeepingAwake());
        const unsigned long after = win32::displayIdleResetCount();
        // Longer than the one-second pace the limit below assumes, so a surviving worker would
        // change the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_EQ(after, win32::displayIdleResetCount()) << "the worker is gone";
        // One reset per round of one worker: never two per second.
        EXPECT_LE(after - before, 2u);
    }
    int disabled = 0;
    for (const auto& e : capture::capturedEntries())
        if (e.text == "Idle State is now Disabled") ++disabled;
    // Two rounds make four disable calls but two entries: the message marks a worker starting, not
    // a call.
    EXPECT_EQ(2, disabled);
    capture::stopCapture();
}

TEST(IdleState, DestroyingStopsARunningWorker) {
    // The clock starts outside the inner scope so that it includes the destructor, which has to
    // stop the worker without enableIdleState being called.
    auto t0 = Clock::now();
    {
        tolq::qzc::IdleStateManager idle;
        idle.disableIdleState();
    }
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 3.0);
}

}  // namespace
