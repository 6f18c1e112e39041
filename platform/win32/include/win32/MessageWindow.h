// Windows, window classes and per-thread message queues, enough for a hidden
// window that receives the system's power and session messages. Windows live in
// memory; a window belongs to the thread that created it and its procedure runs
// only on that thread (from dispatchMessage, from a sent message picked up by
// getMessage, or directly when the sender is the owner).
#pragma once

#include <cstdint>
#include <vector>

namespace win32 {

using UINT = unsigned int;
using DWORD = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using ATOM = std::uint16_t;

struct HWND__;
using HWND = HWND__*;  // an id, never dereferenced; a stale handle is simply unknown
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

// The parent of a message-only window: found by no search and left out of broadcasts.
inline HWND const HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-3));

struct WNDCLASSEX {
    UINT cbSize = sizeof(WNDCLASSEX);
    UINT style = 0;
    WNDPROC lpfnWndProc = nullptr;
    int cbClsExtra = 0;
    int cbWndExtra = 0;
    HINSTANCE hInstance = nullptr;
    void* hIcon = nullptr;
    void* hCursor = nullptr;
    HBRUSH hbrBackground = nullptr;
    const char* lpszMenuName = nullptr;
    const char* lpszClassName = nullptr;
    void* hIconSm = nullptr;
};

struct POINT {
    long x = 0;
    long y = 0;
};

struct MSG {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD time = 0;
    POINT pt;
};

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ENDSESSION = 0x0016;
constexpr UINT WM_POWERBROADCAST = 0x0218;
constexpr UINT WM_USER = 0x0400;

constexpr WPARAM PBT_APMQUERYSUSPEND = 0x0000;
constexpr WPARAM PBT_APMSUSPEND = 0x0004;
constexpr WPARAM PBT_APMRESUMECRITICAL = 0x0006;
constexpr WPARAM PBT_APMRESUMESUSPEND = 0x0007;
constexpr WPARAM PBT_APMPOWERSTATUSCHANGE = 0x000A;
constexpr WPARAM PBT_APMRESUMEAUTOMATIC = 0x0012;

constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
constexpr DWORD WS_EX_CLIENTEDGE = 0x00000200;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);
constexpr int COLOR_WINDOW = 5;

// nullptr names the program itself; other module names are not known here.
HINSTANCE getModuleHandle(const char* moduleName);

// 0 when the class has no name or procedure, or is already registered.
ATOM registerClassEx(const WNDCLASSEX* wc);
bool getClassInfoEx(HINSTANCE instance, const char* className, WNDCLASSEX* out);

// The window belongs to the calling thread. nullptr when the class is unknown.
HWND createWindowEx(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, void* menu, HINSTANCE instance, void* param);
// Only the owning thread may destroy a window; the procedure gets WM_DESTROY first.
bool destroyWindow(HWND hwnd);
bool isWindow(HWND hwnd);
// First top-level window, in creation order, whose class and title match (nullptr matches any).
HWND findWindow(const char* className, const char* windowName);

// Waits for the calling thread's next message: messages sent from other threads
// are handed to their window procedures meanwhile. Returns 0 for WM_QUIT, -1 for a
// bad filter window, else a positive value. hwnd and the range filter the posted
// messages (nullptr and 0, 0 take all).
int getMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
bool translateMessage(const MSG* msg);
LRESULT dispatchMessage(const MSG* msg);
// nullptr posts to the calling thread's own queue.
bool postMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
void postQuitMessage(int exitCode);
// Runs the window's procedure on its owning thread and returns its answer; waits
// for ever. A sender that waits does not serve messages sent to its own thread.
LRESULT sendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// As sendMessage, but false when the window is unknown, its thread has ended or
// it did not answer within timeoutMs.
bool sendMessageTimeout(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT timeoutMs, LRESULT* result);
LRESULT defWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Steering for tests and for whatever feeds the machine's power and session news.
namespace control {

// Top-level windows in creation order.
std::vector<HWND> topLevelWindows();

// Sends a message to every top-level window, as the system does with
// WM_POWERBROADCAST, WM_QUERYENDSESSION and WM_ENDSESSION, and returns the
// answers in creation order; a window that does not answer within timeoutMs is
// left out.
std::vector<LRESULT> broadcastMessage(UINT msg, WPARAM wParam, LPARAM lParam, UINT timeoutMs);

// The machine's own sleep and wake news: logind's PrepareForSleep on the system
// bus (D-Bus), sent by the owner of "org.freedesktop.login1", becomes the same
// broadcast: true gives PBT_APMSUSPEND, false PBT_APMRESUMEAUTOMATIC. Listening
// starts with the process's first top-level window, on a thread of its own;
// without a system bus one line goes to standard error and only broadcastMessage
// feeds the windows.
enum class SleepSignals { Off, Starting, Listening, NoBus };
// Waits up to timeoutMs while listening is being set up; says where it stands.
SleepSignals waitForSleepSignals(UINT timeoutMs);

enum class Fault { ModuleHandle, ClassRegistration, WindowCreation };
// While set, the matching call fails as it would on Windows.
void setFault(Fault fault, bool on);

}  // namespace control

}  // namespace win32
