// Keeping the display awake: SetThreadExecutionState mapped to this system.
#pragma once

namespace win32 {

enum ExecutionState : unsigned {
    ES_SYSTEM_REQUIRED = 0x00000001u,
    ES_DISPLAY_REQUIRED = 0x00000002u,
    ES_USER_PRESENT = 0x00000004u,
    ES_AWAYMODE_REQUIRED = 0x00000040u,
    ES_CONTINUOUS = 0x80000000u,
};

// ES_DISPLAY_REQUIRED resets the display idle timer once: the X screen saver is
// reset when a display can be opened, and every reset is counted either way.
// ES_CONTINUOUS latches the given flags as the thread's state. Returns the
// previous latched state (with ES_CONTINUOUS set, as Windows does).
unsigned SetThreadExecutionState(unsigned flags);

// How many display idle-timer resets there were in this process.
unsigned long displayIdleResetCount();
// Whether the last reset reached an X display.
bool displayIdleResetReachedDisplay();

}  // namespace win32
