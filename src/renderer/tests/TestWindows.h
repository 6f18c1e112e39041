// Windows for the renderer tests: the memory back end, a window class of the
// test's own and windows made on the calling thread.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"
#include "win32/Gui.h"

namespace rendertest {

using namespace win32::gui;

inline void useMemoryWindows() { setenv("TOLQ_WINDOWS", "memory", 1); }

inline LRESULT testProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

// A window of class cls on the calling thread, child of parent (the desktop when null).
inline HWND makeWindow(const wchar_t* cls, int width, int height, HWND parent = nullptr) {
    useMemoryWindows();
    WNDCLASSEXW wc;
    wc.lpfnWndProc = testProc;
    wc.lpszClassName = cls;
    RegisterClassExW(&wc);  // 0 when it exists already
    return CreateWindowExW(0, cls, L"test", WS_CHILD, 0, 0, width, height, parent, nullptr, nullptr, nullptr);
}

// Every entry at trace level, kept while it lives.
class LogCapture {
public:
    LogCapture() {
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(6);
        Zvf::cantlow::testing::startCapture();
    }
    ~LogCapture() { Zvf::cantlow::testing::stopCapture(); }
    void clear() { Zvf::cantlow::testing::startCapture(); }
    int count(const std::string& fragment) const {
        int n = 0;
        for (const auto& e : Zvf::cantlow::testing::capturedEntries())
            if (e.text.find(fragment) != std::string::npos) ++n;
        return n;
    }
    bool contains(const std::string& fragment) const { return count(fragment) > 0; }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& e : Zvf::cantlow::testing::capturedEntries()) out.push_back(e.text);
        return out;
    }
};

}  // namespace rendertest
