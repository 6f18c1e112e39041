// Windows user/GDI/DrawDib calls of the video windows: classes, child windows with
// their own thread's message queue, placement, rectangle regions, visibility,
// device contexts and DrawDib drawing of I420 and 24-bit RGB pictures.
//
// Two back ends behind one interface, chosen once per process by the setting
// TOLQ_WINDOWS ("memory" or "x11"; X11 when unset and DISPLAY is set):
// - memory: every window keeps its rectangle, region, visibility, parent and a
//   framebuffer that tests read pixel by pixel (control namespace);
// - x11: the same state, mirrored to real X windows (children of the X window of
//   the parent, XShape for regions, XPutImage for pixels). Top-level X windows of
//   other programs are seen as windows too, with their WM_CLASS class as class name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32/MessageWindow.h"

namespace win32 {
namespace gui {

using win32::ATOM;
using win32::DWORD;
using win32::HINSTANCE;
using win32::HWND;
using win32::LPARAM;
using win32::LRESULT;
using win32::MSG;
using win32::UINT;
using win32::WPARAM;
using win32::WNDPROC;
using LONG = std::int32_t;
using BOOL = int;

struct HRGN__;
using HRGN = HRGN__*;
struct HDC__;
using HDC = HDC__*;
struct HDRAWDIB__;
using HDRAWDIB = HDRAWDIB__*;
using HICON = void*;
using HCURSOR = void*;

struct RECT {
    LONG left = 0, top = 0, right = 0, bottom = 0;
};

struct WNDCLASSEXW {
    UINT cbSize = sizeof(WNDCLASSEXW);
    UINT style = 0;
    WNDPROC lpfnWndProc = nullptr;
    int cbClsExtra = 0;
    int cbWndExtra = 0;
    HINSTANCE hInstance = nullptr;
    HICON hIcon = nullptr;
    HCURSOR hCursor = nullptr;
    void* hbrBackground = nullptr;
    const wchar_t* lpszMenuName = nullptr;
    const wchar_t* lpszClassName = nullptr;
    HICON hIconSm = nullptr;
};

// The 40-byte bitmap information header of a DIB.
#pragma pack(push, 2)
struct BITMAPINFOHEADER {
    std::uint32_t biSize = 40;
    std::int32_t biWidth = 0;
    std::int32_t biHeight = 0;
    std::uint16_t biPlanes = 1;
    std::uint16_t biBitCount = 0;
    std::uint32_t biCompression = 0;
    std::uint32_t biSizeImage = 0;
    std::int32_t biXPelsPerMeter = 0;
    std::int32_t biYPelsPerMeter = 0;
    std::uint32_t biClrUsed = 0;
    std::uint32_t biClrImportant = 0;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");

constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t FOURCC_I420 = 0x30323449;  // "I420"

constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr int GWL_STYLE = -16;
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;
constexpr int RGN_OR = 2;
constexpr int NULLREGION = 1, SIMPLEREGION = 2, COMPLEXREGION = 3, RGN_ERROR = 0;
constexpr DWORD BLACKNESS = 0x00000042;
constexpr UINT WM_CLOSE = win32::WM_CLOSE;
constexpr UINT WM_DESTROY = win32::WM_DESTROY;
constexpr UINT WM_QUIT = win32::WM_QUIT;
#define TOLQ_IDI_APPLICATION reinterpret_cast<const wchar_t*>(32512)
#define TOLQ_IDC_ARROW reinterpret_cast<const wchar_t*>(32512)

HINSTANCE GetModuleHandleW(const wchar_t* moduleName);
HICON LoadIconW(HINSTANCE instance, const wchar_t* name);
HCURSOR LoadCursorW(HINSTANCE instance, const wchar_t* name);
DWORD GetLastError();

ATOM RegisterClassExW(const WNDCLASSEXW* wc);
// Fails while windows of the class exist.
BOOL UnregisterClassW(const wchar_t* className, HINSTANCE instance);

// The window belongs to the calling thread; its messages are read by that thread.
HWND CreateWindowExW(DWORD exStyle, const wchar_t* className, const wchar_t* windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, void* menu, HINSTANCE instance, void* param);
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
HWND GetDesktopWindow();
HWND SetParent(HWND child, HWND newParent);
HWND GetParent(HWND hwnd);
HWND FindWindowExW(HWND parent, HWND childAfter, const wchar_t* className, const wchar_t* windowName);
int GetClassNameA(HWND hwnd, char* buffer, int size);
LONG GetWindowLongW(HWND hwnd, int index);
LONG SetWindowLongW(HWND hwnd, int index, LONG value);
BOOL SetWindowTextA(HWND hwnd, const char* text);
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
BOOL UpdateWindow(HWND hwnd);
BOOL ShowWindow(HWND hwnd, int command);
BOOL GetClientRect(HWND hwnd, RECT* rect);

int GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

HRGN CreateRectRgn(int left, int top, int right, int bottom);
int CombineRgn(HRGN destination, HRGN source1, HRGN source2, int mode);
BOOL DeleteObject(HRGN region);
int GetRgnBox(HRGN region, RECT* rect);
// The window owns the region from then on; nullptr shows the whole window.
int SetWindowRgn(HWND hwnd, HRGN region, BOOL redraw);

HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC dc);
BOOL PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop);

HDRAWDIB DrawDibOpen();
BOOL DrawDibClose(HDRAWDIB dib);
// Scales the source rectangle of the picture into the destination rectangle.
// The picture is I420 (compression FOURCC_I420) or bottom-up 24-bit BGR with rows
// padded to 4 bytes (BI_RGB, 24 bits); biSizeImage must cover it.
BOOL DrawDibDraw(HDRAWDIB dib, HDC dc, int xDst, int yDst, int dxDst, int dyDst, BITMAPINFOHEADER* header,
                 const void* bits, int xSrc, int ySrc, int dxSrc, int dySrc, UINT flags);

// Steering and inspection for tests, tools and the main job.
namespace control {

enum class Backend { Memory, X11 };
// The back end in use; fixed by the first window call.
Backend backend();
// "memory" or "x11".
const char* backendName();

struct WindowState {
    bool exists = false;
    std::string className;
    std::string title;
    DWORD style = 0;
    HWND parent = nullptr;
    RECT rect;           // in the parent's client coordinates
    bool visible = false;
    bool hasRegion = false;  // false: the whole window shows
    std::vector<RECT> region;  // window coordinates
    std::uint64_t x11Window = 0;  // the X window behind it, 0 in memory
};
WindowState windowState(HWND hwnd);
// 0x00RRGGBB of one framebuffer pixel, or -1 outside the window.
std::int64_t pixel(HWND hwnd, int x, int y);
// The whole framebuffer, row by row, 0x00RRGGBB.
std::vector<std::uint32_t> framebuffer(HWND hwnd, int* width, int* height);
// Every window of this process, children after parents, in creation order.
std::vector<HWND> windows();

}  // namespace control

}  // namespace gui
}  // namespace win32
