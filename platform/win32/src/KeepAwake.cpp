/*
 * Implements a thread execution state call whose display request resets the X11 screen saver.
 * SetThreadExecutionState keeps the continuous flags per thread, while the display connection, the
 * reset counter and the last outcome are shared by all threads under stateMutex. The two query
 * functions read that shared result under the same lock.
 */
#include "win32/KeepAwake.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace win32 {

namespace {

// libX11 is loaded only when a display is named, so headless hosts need no X.
struct XScreenSaver {
    typedef void* (*OpenDisplay)(const char*);
    typedef int (*DisplayCall)(void*);
    void* library = nullptr;
    void* display = nullptr;
    DisplayCall resetScreenSaver = nullptr;
    DisplayCall flush = nullptr;
    // Set before the first attempt, so a failed one is final: a DISPLAY set later in the process
    // has no effect, and reset keeps returning false.
    bool tried = false;

    bool reset() {
        if (!tried) {
            tried = true;
            const char* name = std::getenv("DISPLAY");
            if (name == nullptr || *name == '\0') return false;
            library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
            if (library == nullptr) return false;
            OpenDisplay open = reinterpret_cast<OpenDisplay>(dlsym(library, "XOpenDisplay"));
            resetScreenSaver = reinterpret_cast<DisplayCall>(dlsym(library, "XResetScreenSaver"));
            flush = reinterpret_cast<DisplayCall>(dlsym(library, "XFlush"));
            if (open == nullptr || resetScreenSaver == nullptr || flush == nullptr) return false;
            display = open(nullptr);
        }
        if (display == nullptr) return false;
        resetScreenSaver(display);
        // Xlib buffers requests; without the flush the reset could sit in the client and not reach
        // the server.
        flush(display);
        return true;
    }
};

std::mutex& stateMutex() {
    static std::mutex m;
    return m;
}
XScreenSaver screenSaver;
unsigned long resets = 0;
bool reachedDisplay = false;
// Starts non-zero, and every value stored later contains ES_CONTINUOUS, so a return of 0 from
// SetThreadExecutionState can only mean rejected flags.
thread_local unsigned latched = ES_CONTINUOUS;

}  // namespace

unsigned SetThreadExecutionState(unsigned flags) {
    const unsigned known = ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_USER_PRESENT | ES_AWAYMODE_REQUIRED |
                           ES_CONTINUOUS;
    if ((flags & ~known) != 0) return 0;
    const unsigned previous = latched;
    // Without ES_CONTINUOUS the call acts once and leaves the latched flags as they were.
    if (flags & ES_CONTINUOUS) latched = flags;
    if (flags & ES_DISPLAY_REQUIRED) {
        std::lock_guard<std::mutex> lock(stateMutex());
        reachedDisplay = screenSaver.reset();
        ++resets;
    }
    return previous;
}

unsigned long displayIdleResetCount() {
    std::lock_guard<std::mutex> lock(stateMutex());
    return resets;
}

bool displayIdleResetReachedDisplay() {
    std::lock_guard<std::mutex> lock(stateMutex());
    return reachedDisplay;
}

}  // namespace win32
