// The memory back end of the window layer: threads and their queues, lookups,
// regions, classes and drawing bounds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "win32/Gui.h"

using namespace win32::gui;

namespace {

// The constructor of this global runs before main, so the variable is set before any test makes a
// window. The final 1 overwrites a value inherited from the environment.
struct UseMemory {
    UseMemory() { setenv("TOLQ_WINDOWS", "memory", 1); }
} useMemory;

// Never reset, and all classes here share proc. The loop test expects exactly 1, so it has to run
// before the other tests destroy windows.
int destroyed = 0;
// Posting the quit message on WM_DESTROY is what lets the owning thread's GetMessageW loop finish.
// WM_CLOSE goes to DefWindowProcW, which answers it by destroying the window.
LRESULT proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_DESTROY) {
        ++destroyed;
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

ATOM registerClass(const wchar_t* name) {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = name;
    return RegisterClassExW(&wc);
}

TEST(Gui, WindowThreadEndsItsLoopOnClosePostedFromElsewhere) {
    ASSERT_NE(0, registerClass(L"LoopClass"));
    EXPECT_EQ(0, registerClass(L"LoopClass"));  // once only
    HWND made = nullptr;
    // Set after `made` is written, so once the main thread sees true it can read the handle.
    std::atomic<bool> created{false};
    int loopEnd = 99;
    std::thread t([&] {
        made = CreateWindowExW(0, L"LoopClass", L"w", WS_CHILD, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        created = true;
        MSG m;
        int r;
        while ((r = GetMessageW(&m, made, 0, 0)) > 0) DispatchMessageW(&m);
        // 0 stands for the quit message, a negative value for an error such as the filter window
        // being gone; the check below takes either.
        loopEnd = r;
    });
    while (!created) std::this_thread::yield();
    EXPECT_EQ(0, DestroyWindow(made));  // not the owner
    EXPECT_EQ(0, UnregisterClassW(L"LoopClass", nullptr));  // a window still uses it
    EXPECT_TRUE(PostMessageW(made, WM_CLOSE, 0, 0));
    // `destroyed` and `loopEnd` are plain ints written by the thread, so they are read after the
    // join.
    t.join();
    EXPECT_EQ(1, destroyed);
    EXPECT_LE(loopEnd, 0);
    EXPECT_FALSE(IsWindow(made));
    EXPECT_EQ(1, UnregisterClassW(L"LoopClass", nullptr));
}

TEST(Gui, LookupWalksChildrenAndNamesClassesTruncated) {
    registerClass(L"Outer");
    registerClass(L"Inner");
    HWND outer = CreateWindowExW(0, L"Outer", L"o", 0, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    HWND inner = CreateWindowExW(0, L"Inner", L"i", WS_CHILD, 0, 0, 50, 50, outer, nullptr, nullptr, nullptr);
    // Null class and title match any child. Continuing the search after `inner` finds nothing, as
    // it is the sole child.
    EXPECT_EQ(inner, FindWindowExW(outer, nullptr, nullptr, nullptr));
    EXPECT_EQ(nullptr, FindWindowExW(outer, inner, nullptr, nullptr));
    // Room for three characters and the terminating zero, so "Inner" is cut to "Inn" and the
    // returned length is 3.
    char name[4];
    EXPECT_EQ(3, GetClassNameA(inner, name, sizeof name));
    EXPECT_STREQ("Inn", name);
    EXPECT_EQ(outer, GetParent(inner));
    EXPECT_EQ(nullptr, SetParent(outer, inner));  // no cycles
    HWND other = CreateWindowExW(0, L"Outer", L"o2", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    // SetParent returns the previous parent, here `outer`.
    EXPECT_EQ(outer, SetParent(inner, other));
    EXPECT_EQ(other, control::windowState(inner).parent);
    DestroyWindow(other);
    EXPECT_FALSE(IsWindow(inner));  // went with its parent
    DestroyWindow(outer);
}

TEST(Gui, RegionsUniteAndWindowsTakeThem) {
    registerClass(L"RegionClass");
    HWND w = CreateWindowExW(0, L"RegionClass", L"r", 0, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    // An empty region serves as the starting value that the others are united into.
    HRGN pending = CreateRectRgn(0, 0, 0, 0);
    RECT box;
    EXPECT_EQ(NULLREGION, GetRgnBox(pending, &box));
    HRGN a = CreateRectRgn(10, 10, 20, 20);
    HRGN b = CreateRectRgn(30, 5, 40, 15);
    CombineRgn(pending, pending, a, RGN_OR);
    EXPECT_EQ(COMPLEXREGION, CombineRgn(pending, pending, b, RGN_OR));
    DeleteObject(a);
    DeleteObject(b);
    // The box spans both rectangles: left and right come from 10 and 40, top is the smaller of 10
    // and 5, bottom the larger of 20 and 15.
    EXPECT_EQ(COMPLEXREGION, GetRgnBox(pending, &box));
    EXPECT_EQ(10, box.left);
    EXPECT_EQ(5, box.top);
    EXPECT_EQ(40, box.right);
    EXPECT_EQ(20, box.bottom);
    // The window owns the region after this succeeds, so `pending` is not deleted here, unlike `a`
    // and `b`.
    EXPECT_EQ(1, SetWindowRgn(w, pending, 1));
    EXPECT_EQ(2u, control::windowState(w).region.size());
    // An empty region is still a region; passing null is what takes it away.
    SetWindowRgn(w, CreateRectRgn(0, 0, 0, 0), 1);
    EXPECT_TRUE(control::windowState(w).hasRegion);
    EXPECT_TRUE(control::windowState(w).region.empty());
    SetWindowRgn(w, nullptr, 1);
    EXPECT_FALSE(control::windowState(w).hasRegion);
    DestroyWindow(w);
}

TEST(Gui, DrawingStaysInsideTheFramebufferAndChecksThePicture) {
    registerClass(L"DrawClass");
    HWND w = CreateWindowExW(0, L"DrawClass", L"d", 0, 0, 0, 8, 8, nullptr, nullptr, nullptr, nullptr);
    HDC dc = GetDC(w);
    HDRAWDIB dib = DrawDibOpen();
    // I420 holds a full-size luma plane and two quarter-size chroma planes: 256 + 64 + 64 = 384
    // bytes. Declaring 383 must make the draw fail.
    std::vector<unsigned char> white(16 * 16 * 3 / 2, 235);
    BITMAPINFOHEADER h;
    h.biWidth = 16;
    h.biHeight = 16;
    h.biCompression = FOURCC_I420;
    h.biSizeImage = static_cast<std::uint32_t>(white.size() - 1);
    EXPECT_EQ(0, DrawDibDraw(dib, dc, 0, 0, 8, 8, &h, white.data(), 0, 0, 16, 16, 0));  // too short
    h.biSizeImage = static_cast<std::uint32_t>(white.size());
    // The target runs from -4 to 12 both ways and so covers the whole 8 by 8 window.
    EXPECT_EQ(1, DrawDibDraw(dib, dc, -4, -4, 16, 16, &h, white.data(), 0, 0, 16, 16, 0));  // clipped
    EXPECT_GT(control::pixel(w, 7, 7), 0);
    // The black square ends at -100 + 104 = 4, exclusive: pixel 3,3 turns black while 4,4 keeps
    // the picture.
    EXPECT_EQ(1, PatBlt(dc, -100, -100, 104, 104, BLACKNESS));
    EXPECT_EQ(0, control::pixel(w, 3, 3));
    EXPECT_GT(control::pixel(w, 4, 4), 0);
    // Column 8 is the first one outside; -1 tells that apart from black, which is 0.
    EXPECT_EQ(-1, control::pixel(w, 8, 0));
    DrawDibClose(dib);
    ReleaseDC(w, dc);
    DestroyWindow(w);
}

}  // namespace
