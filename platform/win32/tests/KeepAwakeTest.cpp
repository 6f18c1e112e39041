#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "win32/KeepAwake.h"

namespace {

TEST(KeepAwake, DisplayResetsAreCountedAndNothingLatches) {
    // Without a display the reset is only counted.
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    unsetenv("DISPLAY");
    const unsigned long before = win32::displayIdleResetCount();
    EXPECT_EQ(win32::ES_CONTINUOUS, win32::SetThreadExecutionState(win32::ES_DISPLAY_REQUIRED));
    EXPECT_EQ(win32::ES_CONTINUOUS, win32::SetThreadExecutionState(win32::ES_DISPLAY_REQUIRED));
    EXPECT_EQ(before + 2, win32::displayIdleResetCount());
    EXPECT_FALSE(win32::displayIdleResetReachedDisplay());

    // Only a continuous request latches; the system flag alone resets no display.
    EXPECT_EQ(win32::ES_CONTINUOUS,
              win32::SetThreadExecutionState(win32::ES_CONTINUOUS | win32::ES_SYSTEM_REQUIRED));
    EXPECT_EQ(win32::ES_CONTINUOUS | win32::ES_SYSTEM_REQUIRED,
              win32::SetThreadExecutionState(win32::ES_CONTINUOUS));
    EXPECT_EQ(before + 2, win32::displayIdleResetCount());
    EXPECT_EQ(0u, win32::SetThreadExecutionState(0x100u));  // unknown flag refused
    if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
