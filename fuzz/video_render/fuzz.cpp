// Hands the render sink frames whose description and buffer need not agree:
// format, width and height (32 bits each, any sign), the window's client size,
// then the frame's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "TCRenderSink.h"
#include "win32/Gui.h"

using namespace win32::gui;

namespace {

HWND window = nullptr;

LRESULT proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

std::int32_t take32(const uint8_t*& data, size_t& size) {
    std::int32_t v = 0;
    if (size >= 4) {
        std::memcpy(&v, data, 4);
        data += 4;
        size -= 4;
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TOLQ_WINDOWS", "memory", 1);
    WNDCLASSEXW wc;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = L"FuzzRender";
    RegisterClassExW(&wc);
    window = CreateWindowExW(0, L"FuzzRender", L"fuzz", WS_CHILD, 0, 0, 64, 48, nullptr, nullptr, nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::int32_t format = take32(data, size);
    // Frames up to 256 x 256 keep a run fast; the sign and the edges stay free.
    std::int32_t width = take32(data, size), height = take32(data, size);
    if (width > 256 && width < 0x7FFFFF00) width %= 257;
    if (height > 256 && height < 0x7FFFFF00) height %= 257;
    const std::int32_t client = take32(data, size);
    MoveWindow(window, 0, 0, (client & 0x1FF), (client >> 16) & 0x1FF, 1);
    TCRenderSink sink(window);
    sink.render(std::make_shared<mrw::VideoFrameDescription>(format, width, height),
                std::make_shared<mrw::VideoFrameBuffer>(std::vector<unsigned char>(data, data + size)));
    return 0;
}
