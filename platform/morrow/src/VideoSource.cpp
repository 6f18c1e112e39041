/*
 * Draws a moving test picture and feeds a call with frames at a steady rate. Each pixel comes from
 * one colour function, and testPattern packs the pixels in the layout that the format number
 * selects. The feeder runs on a detached thread that looks up the manager and the call again for
 * each frame, and ends when either is gone.
 */
#include "morrow/VideoSource.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "morrow/Control.h"

namespace mrw {
namespace control {

namespace {

struct Colour {
    unsigned char r, g, b;
};
const Colour kBars[] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                        {235, 16, 235},  {235, 16, 16},  {16, 16, 235}};

// Tests three layers in order: the white moving block, the bars in the upper two thirds, then a
// grey ramp.
Colour colourAt(int x, int y, int width, int height, int frameNumber) {
    const int block = std::max(4, height / 6);
    // At least 1, so the modulo below never divides by zero. At 64x48 the block is 8 and the span
    // 56, so frame 7 starts again at the left edge.
    const int span = std::max(1, width - block);
    const int bx = (frameNumber * 8) % span;
    const int by = height * 2 / 3 + std::max(0, (height / 3 - block) / 2);
    if (x >= bx && x < bx + block && y >= by && y < by + block) return {255, 255, 255};
    // At width 64 the last pixel gives 63 * 7 / 64 = 6, the last bar.
    if (y < height * 2 / 3) return kBars[std::min(6, x * 7 / width)];
    unsigned char g = static_cast<unsigned char>(16 + x * 219 / width);
    return {g, g, g};
}

unsigned char clamp(int v) { return static_cast<unsigned char>(std::min(255, std::max(0, v))); }

}  // namespace

std::vector<unsigned char> testPattern(int format, int width, int height, int frameNumber) {
    if (width <= 0 || height <= 0) return {};
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    if (format == 3) {
        // Rounds each row up to a multiple of four bytes: a width of 5 needs 15 and gets 16.
        const std::size_t stride = (w * 3 + 3) & ~static_cast<std::size_t>(3);
        std::vector<unsigned char> out(stride * h, 0);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                Colour c = colourAt(x, y, width, height, frameNumber);
                // Rows are stored bottom up, so y = 0 lands in the last row.
                unsigned char* p = &out[(h - 1 - static_cast<std::size_t>(y)) * stride + static_cast<std::size_t>(x) * 3];
                p[0] = c.b;
                p[1] = c.g;
                p[2] = c.r;
            }
        return out;
    }
    if (format == 1) {
        // Rounded up so that odd sizes keep their last column and row: width 5 has 3 chroma
        // samples.
        const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
        std::vector<unsigned char> out(w * h + 2 * cw * ch, 128);
        unsigned char* u = out.data() + w * h;
        unsigned char* v = u + cw * ch;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                Colour c = colourAt(x, y, width, height, frameNumber);
                // BT.601, studio range.
                out[static_cast<std::size_t>(y) * w + x] = clamp((66 * c.r + 129 * c.g + 25 * c.b + 128) / 256 + 16);
                // Chroma is taken from the top left pixel of each 2x2 block, without averaging.
                if ((x % 2) == 0 && (y % 2) == 0) {
                    std::size_t i = static_cast<std::size_t>(y / 2) * cw + static_cast<std::size_t>(x / 2);
                    u[i] = clamp((-38 * c.r - 74 * c.g + 112 * c.b + 128) / 256 + 128);
                    v[i] = clamp((112 * c.r - 94 * c.g - 18 * c.b + 128) / 256 + 128);
                }
            }
        return out;
    }
    return std::vector<unsigned char>(w * h * 4, 0);
}

bool startVideoPattern(const CallControlManagerPtr& manager, const std::string& callId, int format, int width,
                       int height, int fps, int count) {
    // A count of 0 is allowed and means frames until the call ends.
    if (!manager || width < 1 || height < 1 || width > 4096 || height > 4096 || fps < 1 || fps > 60 || count < 0)
        return false;
    bool known = false;
    if (CC_DevicePtr device = manager->getActiveDevice())
        if (CC_DeviceInfoPtr info = device->getDeviceInfo())
            for (const CC_CallPtr& c : info->getCalls())
                if (c->getCallId() == callId) known = true;
    if (!known) return false;
    // A weak pointer, so the thread does not keep the manager alive.
    std::weak_ptr<CallControlManager> weak = manager;
    std::thread([weak, callId, format, width, height, fps, count] {
        const auto period = std::chrono::microseconds(1000000 / fps);
        auto next = std::chrono::steady_clock::now();
        for (int n = 0; count == 0 || n < count; ++n) {
            CallControlManagerPtr m = weak.lock();
            if (!m) return;
            bool live = false;
            if (CC_DevicePtr device = m->getActiveDevice())
                if (CC_DeviceInfoPtr info = device->getDeviceInfo())
                    for (const CC_CallPtr& c : info->getCalls())
                        if (c->getCallId() == callId) live = true;
            if (!live) return;
            deliverVideoFrame(m, callId, format, width, height);
            deliverPreviewFrame(m, format, width, height);
            // Released before the sleep, so the manager can be destroyed between frames.
            m.reset();
            // Adds to the planned time, not the current one, so delivery time does not accumulate
            // as drift.
            next += period;
            std::this_thread::sleep_until(next);
        }
    }).detach();
    return true;
}

}  // namespace control
}  // namespace mrw
