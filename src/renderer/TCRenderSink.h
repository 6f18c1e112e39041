// Draws the call-control library's decoded frames into one video window, the
// picture's aspect kept and the rest of the client area painted black.
#pragma once

#include <memory>

#include "morrow/Interfaces.h"
#include "win32/Gui.h"

class TCRenderSink : public mrw::RenderSink {
public:
    explicit TCRenderSink(void* windowHandle);
    ~TCRenderSink() override;
    void render(std::shared_ptr<mrw::VideoFrameDescription> description,
                std::shared_ptr<mrw::VideoFrameBuffer> buffer) override;

    // Where a frame lands in a client area of W x H, and its four bars.
    struct Fit {
        int x = 0, y = 0, width = 0, height = 0;
        int top = 0, bottom = 0, left = 0, right = 0;
    };
    // false when nothing is to be drawn (an empty frame or client area).
    static bool fit(int frameWidth, int frameHeight, int clientWidth, int clientHeight, Fit* out);
    // Bytes a frame of the format needs; 0 for a format that is not drawn.
    static std::size_t bytesNeeded(int pixelFormat, int width, int height);

private:
    win32::gui::HWND window_;
    bool disabled_ = false;
    win32::gui::HDRAWDIB drawDib_;
    win32::gui::BITMAPINFOHEADER header_;
};
