/*
 * Paints decoded frames into a window through the Windows DrawDib calls. render checks the window,
 * the format and the buffer in turn, and describes a frame that passes in header_, which the sink
 * keeps from frame to frame. The static helpers bytesNeeded and fit do the arithmetic without
 * touching a window: one says how large the buffer must be, the other where the scaled picture and
 * its bars go. One process-wide lock covers the painting of all sinks.
 */
#include "TCRenderSink.h"

#include "RendererLog.h"
#include "tesk/Tesk.h"

using namespace win32::gui;

namespace {

// Made on first use and kept for the whole process; the first use may come from
// two video threads at once.
tesk::Mutex& drawLock() {
    // C++ runs this initialiser once even when threads race for it. The mutex is never deleted, so
    // static destruction at exit cannot take it from a thread still drawing.
    static tesk::Mutex* lock = new tesk::Mutex();
    return *lock;
}

}  // namespace

TCRenderSink::TCRenderSink(void* windowHandle)
    : window_(static_cast<HWND>(windowHandle)), drawDib_(DrawDibOpen()) {
    header_.biSize = 40;
    header_.biWidth = 0;
    header_.biHeight = 0;
    header_.biPlanes = 1;
    header_.biBitCount = 0;
    header_.biCompression = 0;
    header_.biSizeImage = 0;
    header_.biXPelsPerMeter = 0;
    header_.biYPelsPerMeter = 0;
    header_.biClrUsed = 0;
    header_.biClrImportant = 0;
    ZVF_LOG(renderer::logger(), ZVF_LOG_TRACE, "TCRenderSink::TCRenderSink(" << renderer::handleText(windowHandle) << ")");
}

TCRenderSink::~TCRenderSink() { DrawDibClose(drawDib_); }

std::size_t TCRenderSink::bytesNeeded(int pixelFormat, int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    // The two chroma planes round odd sizes up: 33 x 25 needs 825 + 2 * 17 * 13 = 1267 bytes.
    if (pixelFormat == 1) return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    if (pixelFormat == 3) return ((w * 3 + 3) & ~static_cast<std::size_t>(3)) * h;
    return 0;
}

bool TCRenderSink::fit(int frameWidth, int frameHeight, int clientWidth, int clientHeight, Fit* out) {
    if (frameWidth <= 0 || frameHeight <= 0 || clientWidth <= 0 || clientHeight <= 0) return false;
    const float r = static_cast<float>(frameWidth) / static_cast<float>(frameHeight);
    const int W = clientWidth, H = clientHeight;
    int dw, dh;
    // A client area wider than the frame's shape is limited by its height, otherwise by its width.
    // 1280 x 720 in 640 x 480 takes the second branch: width 640, height 640 / 1.78 = 360.
    if (static_cast<float>(W) / static_cast<float>(H) > r) {
        dh = H / 2 * 2;
        dw = static_cast<int>(static_cast<double>(static_cast<float>(dh) * r) + 0.5) / 4 * 4;
    } else {
        dw = W / 4 * 4;
        dh = static_cast<int>(static_cast<double>(static_cast<float>(dw) / r) + 0.5) / 2 * 2;
    }
    out->width = dw;
    out->height = dh;
    // An odd remainder goes to the bottom and right: 577 - 572 leaves 5, so top is 2 and bottom 3.
    out->top = (H - dh) / 2;
    out->bottom = H - out->top - dh;
    out->left = (W - dw) / 2;
    out->right = W - out->left - dw;
    out->x = out->left;
    out->y = out->top;
    return true;
}

void TCRenderSink::render(std::shared_ptr<mrw::VideoFrameDescription> description,
                          std::shared_ptr<mrw::VideoFrameBuffer> buffer) {
    tesk::Mutex& lock = drawLock();
    if (disabled_) return;
    if (!IsWindow(window_)) {
        ZVF_LOG(renderer::logger(), ZVF_LOG_TRACE, "Not a valid window handle, disabling rendering.");
        // Latched for the life of the sink; later calls return before they test the handle again.
        disabled_ = true;
        return;
    }
    if (!description || !buffer) return;
    const int format = description->getPixelFormat();
    if (format == 1) {
        header_.biCompression = FOURCC_I420;
        header_.biBitCount = 0;
    } else if (format == 3) {
        header_.biCompression = BI_RGB;
        header_.biBitCount = 24;
    } else {
        return;
    }
    const int width = description->getWidth(), height = description->getHeight();
    // A frame whose size is empty or whose bytes do not cover it is never read.
    if (width <= 0 || height <= 0) {
        ZVF_LOG(renderer::logger(), ZVF_LOG_WARN, "Frame skipped: size " << width << " x " << height);
        return;
    }
    const std::size_t need = bytesNeeded(format, width, height);
    // The upper limit is there because biSizeImage, which takes the whole buffer size below, has
    // 32 bits.
    if (buffer->getSize() < need || buffer->getData() == nullptr || buffer->getSize() > 0xFFFFFFFFu) {
        ZVF_LOG(renderer::logger(), ZVF_LOG_WARN,
                "Frame skipped: " << buffer->getSize() << " bytes for " << width << " x " << height << " need " << need);
        return;
    }
    header_.biWidth = width;
    header_.biHeight = height;
    header_.biSizeImage = static_cast<std::uint32_t>(buffer->getSize());

    RECT client;
    if (!GetClientRect(window_, &client)) return;
    const int W = client.right - client.left, H = client.bottom - client.top;
    if (W == 0 || H == 0) return;
    Fit f;
    if (!fit(width, height, W, H, &f)) return;

    HDC dc = GetDC(window_);
    if (!dc) return;
    lock.Lock();
    // Top and bottom bars span the full width and side bars the full height, so corners may be
    // painted twice. The picture's own area is left out to avoid a black flash.
    if (f.top != 0) PatBlt(dc, 0, 0, W, f.top, BLACKNESS);
    if (f.bottom != 0) PatBlt(dc, 0, f.top + f.height, W, f.bottom, BLACKNESS);
    if (f.left != 0) PatBlt(dc, 0, 0, f.left, H, BLACKNESS);
    if (f.right != 0) PatBlt(dc, f.left + f.width, 0, f.right, H, BLACKNESS);
    DrawDibDraw(drawDib_, dc, f.left, f.top, f.width, f.height, &header_, buffer->getData(), 0, 0, width, height, 0);
    lock.Unlock();
    ReleaseDC(window_, dc);
}
