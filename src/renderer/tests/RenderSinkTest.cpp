// The render sink: where a frame lands and its bars, the pixels drawn for I420 and
// bottom-up RGB24 against libswscale, and the frames it must not draw.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "TCRenderSink.h"
#include "TestWindows.h"

using namespace rendertest;

namespace {

// The frame and client sizes go in; the picture's place and size and then the four bars are
// expected back.
struct FitCase {
    int fw, fh, W, H;
    int x, y, w, h, top, bottom, left, right;
};

TEST(RenderSinkFit, ExamplesKeepAspectInMultiplesOfFourAndTwo) {
    // In the third case 321 x 241 is slightly narrower in shape than 4:3, so the width decides:
    // 321 is cut to 320, the height becomes 240, and the spare pixel of each direction goes right
    // and down. In the fourth the width 703 is cut to 700, 700 / 1.222 rounds to 573 and is cut to
    // 572, leaving 3 columns split 1 and 2 and 5 rows split 2 and 3.
    const FitCase cases[] = {
        {640, 480, 1280, 480, 320, 0, 640, 480, 0, 0, 320, 320},
        {1280, 720, 640, 480, 0, 60, 640, 360, 60, 60, 0, 0},
        {640, 480, 321, 241, 0, 0, 320, 240, 0, 1, 0, 1},
        {352, 288, 703, 577, 1, 2, 700, 572, 2, 3, 1, 2},
        {640, 480, 640, 480, 0, 0, 640, 480, 0, 0, 0, 0},
    };
    for (const FitCase& c : cases) {
        TCRenderSink::Fit f;
        // Asserted, because on false the result keeps its zeros and the checks below would mean
        // nothing.
        ASSERT_TRUE(TCRenderSink::fit(c.fw, c.fh, c.W, c.H, &f));
        SCOPED_TRACE(std::to_string(c.fw) + "x" + std::to_string(c.fh) + " in " + std::to_string(c.W) + "x" +
                     std::to_string(c.H));
        EXPECT_EQ(c.x, f.x);
        EXPECT_EQ(c.y, f.y);
        EXPECT_EQ(c.w, f.width);
        EXPECT_EQ(c.h, f.height);
        EXPECT_EQ(c.top, f.top);
        EXPECT_EQ(c.bottom, f.bottom);
        EXPECT_EQ(c.left, f.left);
        EXPECT_EQ(c.right, f.right);
    }
}

// One size is zero at a time, so each of the four tests in fit is reached by itself. They come
// before the divisions by the heights.
TEST(RenderSinkFit, ZeroSizesAreSkipped) {
    TCRenderSink::Fit f;
    EXPECT_FALSE(TCRenderSink::fit(0, 480, 640, 480, &f));
    EXPECT_FALSE(TCRenderSink::fit(640, 0, 640, 480, &f));
    EXPECT_FALSE(TCRenderSink::fit(640, 480, 0, 480, &f));
    EXPECT_FALSE(TCRenderSink::fit(640, 480, 640, 0, &f));
}

// A moving-free test picture with edges, gradients and colour.
std::vector<unsigned char> i420Pattern(int w, int h) {
    // Rounded up as in bytesNeeded, so that the buffer is exactly as large as the sink demands:
    // 352 x 288 gives 101376 + 2 * 25344 = 152064 bytes.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<unsigned char> f(static_cast<size_t>(w) * h + 2 * cw * ch);
    // Luma stays within 16 to 235. The sum inside the brackets can pass 220 near the right side
    // and then wraps to a dark value, which makes the sharp edge.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f[y * w + x] = static_cast<unsigned char>(16 + (x * 219 / w + y * 37 / h) % 220);
    // The planes follow each other without gaps: luma, then U, then V.
    unsigned char* u = f.data() + w * h;
    unsigned char* v = u + cw * ch;
    // U grows to the right and V falls downwards, so swapped or shifted chroma planes would change
    // the colours visibly.
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            u[y * cw + x] = static_cast<unsigned char>(16 + x * 224 / cw);
            v[y * cw + x] = static_cast<unsigned char>(240 - y * 224 / ch);
        }
    return f;
}

// Bottom-up BGR rows padded to 4 bytes: the top row of the picture comes last.
std::vector<unsigned char> rgbPattern(int w, int h) {
    // A row of 33 pixels takes 99 bytes and is padded to 100.
    const int stride = (w * 3 + 3) & ~3;
    std::vector<unsigned char> f(static_cast<size_t>(stride) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Row 0 of the picture is written at row h - 1 of the buffer.
            unsigned char* p = &f[(h - 1 - y) * stride + x * 3];
            p[0] = static_cast<unsigned char>(x * 255 / w);          // blue grows to the right
            p[1] = static_cast<unsigned char>(y * 255 / h);          // green grows downwards
            p[2] = static_cast<unsigned char>((x < w / 2) ? 220 : 30);  // red on the left half
        }
    return f;
}

// libswscale's bilinear picture of the frame at dw x dh, as B, G, R bytes.
std::vector<unsigned char> reference(int format, const std::vector<unsigned char>& frame, int w, int h, int dw,
                                     int dh) {
    std::vector<unsigned char> out(static_cast<size_t>(dw) * dh * 3);
    AVPixelFormat src = format == 1 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_BGR24;
    SwsContext* ctx = sws_getContext(w, h, src, dw, dh, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    // libswscale takes four plane pointers and strides; packed BGR uses the first and leaves the
    // others empty.
    uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {dw * 3, 0, 0, 0};
    if (format == 1) {
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        // The same plane layout that i420Pattern writes; the offsets must change together with it.
        const uint8_t* planes[4] = {frame.data(), frame.data() + w * h, frame.data() + w * h + cw * ch, nullptr};
        int strides[4] = {w, cw, cw, 0};
        sws_scale(ctx, planes, strides, 0, h, dst, dstStride);
    } else {
        const int stride = (w * 3 + 3) & ~3;
        // Starts at the buffer's last row and steps backwards with a negative stride, so
        // libswscale reads the bottom-up picture from its top.
        const uint8_t* planes[4] = {frame.data() + stride * (h - 1), nullptr, nullptr, nullptr};
        int strides[4] = {-stride, 0, 0, 0};
        sws_scale(ctx, planes, strides, 0, h, dst, dstStride);
    }
    sws_freeContext(ctx);
    return out;
}

// Peak signal-to-noise ratio in decibels over the picture area, bars left out. The low byte of a
// pixel is blue, which matches the B, G, R order of the reference.
double psnr(HWND window, const TCRenderSink::Fit& f, const std::vector<unsigned char>& ref) {
    double se = 0;
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) {
            std::int64_t p = control::pixel(window, f.x + x, f.y + y);
            const unsigned char* r = &ref[(y * f.width + x) * 3];
            int d[3] = {static_cast<int>(p & 0xFF) - r[0], static_cast<int>((p >> 8) & 0xFF) - r[1],
                        static_cast<int>((p >> 16) & 0xFF) - r[2]};
            for (int k : d) se += k * k;
        }
    double mse = se / (3.0 * f.width * f.height);
    // An exact match would divide by zero, so it is given the fixed high value 99.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Every pixel of the four bars is black and none of the picture is.
void expectBars(HWND window, int W, int H, const TCRenderSink::Fit& f) {
    // Counted and reported once, so a missing bar gives one failure instead of one for each pixel.
    int wrong = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            bool inPicture = x >= f.x && x < f.x + f.width && y >= f.y && y < f.y + f.height;
            if (!inPicture && control::pixel(window, x, y) != 0) ++wrong;
        }
    EXPECT_EQ(0, wrong) << "bar pixels not black";
}

void fill(HWND window, int W, int H, std::uint32_t colour) {
    // The memory back end shows what a draw left: start from a known non-black picture.
    HDC dc = GetDC(window);
    HDRAWDIB dib = DrawDibOpen();
    std::vector<unsigned char> px(static_cast<size_t>((W * 3 + 3) & ~3) * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // The rows are not flipped here, as a single colour looks the same either way up.
            unsigned char* p = &px[y * ((W * 3 + 3) & ~3) + x * 3];
            // Blue is the low byte: 0x123456 is stored as 0x56, 0x34, 0x12 and is read back by
            // control::pixel as the same number.
            p[0] = colour & 0xFF;
            p[1] = (colour >> 8) & 0xFF;
            p[2] = (colour >> 16) & 0xFF;
        }
    BITMAPINFOHEADER h;
    h.biWidth = W;
    h.biHeight = H;
    h.biBitCount = 24;
    h.biSizeImage = static_cast<std::uint32_t>(px.size());
    // Source and target sizes are equal, so the colour arrives without scaling.
    DrawDibDraw(dib, dc, 0, 0, W, H, &h, px.data(), 0, 0, W, H, 0);
    DrawDibClose(dib);
    ReleaseDC(window, dc);
}

struct PixelCase {
    int format, fw, fh, W, H;
};

TEST(RenderSinkPixels, BarsBlackAndPictureCloseToLibswscale) {
    const PixelCase cases[] = {
        {1, 1280, 720, 640, 480},  // scaled down, top and bottom bars
        {1, 640, 480, 1280, 480},  // as is, left and right bars
        {1, 352, 288, 703, 577},   // scaled up, four uneven bars
        {3, 352, 288, 703, 577},   // bottom-up RGB24
        {3, 640, 480, 321, 241},   // RGB24 scaled down, one-pixel bars
    };
    for (const PixelCase& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + " " + std::to_string(c.fw) + "x" + std::to_string(c.fh) +
                     " in " + std::to_string(c.W) + "x" + std::to_string(c.H));
        HWND window = makeWindow(L"RenderSinkTest", c.W, c.H);
        ASSERT_NE(nullptr, window);
        // Grey, so that a bar the sink failed to paint does not pass as black.
        fill(window, c.W, c.H, 0x808080);
        auto frame = c.format == 1 ? i420Pattern(c.fw, c.fh) : rgbPattern(c.fw, c.fh);
        TCRenderSink sink(window);
        sink.render(std::make_shared<mrw::VideoFrameDescription>(c.format, c.fw, c.fh),
                    std::make_shared<mrw::VideoFrameBuffer>(frame));
        TCRenderSink::Fit f;
        // The place comes from fit itself, whose numbers have their own tests; here the pixels are
        // what counts.
        ASSERT_TRUE(TCRenderSink::fit(c.fw, c.fh, c.W, c.H, &f));
        expectBars(window, c.W, c.H, f);
        double quality = psnr(window, f, reference(c.format, frame, c.fw, c.fh, f.width, f.height));
        // 30 dB corresponds to a mean squared error of about 65, or roughly 8 levels per channel.
        // That leaves room for a different scaler but not for a shifted or flipped picture.
        EXPECT_GT(quality, 30.0);
        if (c.format == 3) {
            // Bottom-up rows: the picture's top row is the buffer's last; red lies on the left.
            std::int64_t topLeft = control::pixel(window, f.x + 2, f.y + 2);
            // The pattern has red 220 at the left and green near 0 at the top. Drawn upside down,
            // green would be close to 255 here.
            EXPECT_GT((topLeft >> 16) & 0xFF, 150);
            EXPECT_LT((topLeft >> 8) & 0xFF, 40);  // little green at the top
        }
        DestroyWindow(window);
    }
}

TEST(RenderSinkPixels, FramesItMustNotDrawLeaveTheWindowAlone) {
    LogCapture log;
    HWND window = makeWindow(L"RenderSinkTest", 64, 48);
    // A known colour, so any drawing at all shows up in the pixel read below.
    fill(window, 64, 48, 0x123456);
    TCRenderSink sink(window);
    struct Bad {
        int format, w, h;
        size_t bytes;
        bool warns;
    };
    // An unknown format returns before the size checks and so logs nothing. 32 x 24 in I420 needs
    // 768 + 2 * 192 = 1152 bytes and gets 1151; 33 x 25 needs 1267 and gets 1237; 33 x 24 in RGB24
    // needs 100 * 24 = 2400 and gets 2376.
    const Bad bad[] = {
        {2, 32, 24, 32 * 24 * 4, false},    // a format that is not drawn
        {1, 0, 24, 1000, true},             // empty width
        {1, 32, -24, 1000, true},           // negative height
        {1, 32, 24, 32 * 24 * 3 / 2 - 1, true},  // I420 one byte short
        {1, 33, 25, 33 * 25 * 3 / 2, true},      // odd sizes need the rounded-up chroma planes
        {3, 33, 24, 33 * 3 * 24, true},          // RGB24 rows are padded to 4 bytes
        {3, 32, 24, 0, true},
    };
    for (const Bad& b : bad) {
        // One sink takes all the frames in turn.
        sink.render(std::make_shared<mrw::VideoFrameDescription>(b.format, b.w, b.h),
                    std::make_shared<mrw::VideoFrameBuffer>(std::vector<unsigned char>(b.bytes, 0)));
        EXPECT_EQ(0x123456, control::pixel(window, 10, 10)) << b.format << " " << b.w << "x" << b.h;
        EXPECT_EQ(b.warns, log.contains("Frame skipped")) << b.format << " " << b.w << "x" << b.h;
        // Cleared so that a warning from this frame is not counted for the next.
        log.clear();
    }
    DestroyWindow(window);
}

TEST(RenderSinkPixels, DestroyedWindowDisablesTheSinkForGood) {
    LogCapture log;
    HWND window = makeWindow(L"RenderSinkTest", 64, 48);
    TCRenderSink sink(window);
    EXPECT_TRUE(log.contains("TCRenderSink::TCRenderSink("));
    DestroyWindow(window);
    auto frame = i420Pattern(32, 24);
    auto d = std::make_shared<mrw::VideoFrameDescription>(1, 32, 24);
    sink.render(d, std::make_shared<mrw::VideoFrameBuffer>(frame));
    EXPECT_EQ(1, log.count("Not a valid window handle, disabling rendering."));
    // The sink must stay disabled even if the new window should happen to get the old handle
    // value.
    HWND again = makeWindow(L"RenderSinkTest", 64, 48);
    fill(again, 64, 48, 0x123456);
    sink.render(d, std::make_shared<mrw::VideoFrameBuffer>(frame));
    // Still one line: the second call returned at the disabled flag, before the window test that
    // logs.
    EXPECT_EQ(1, log.count("Not a valid window handle, disabling rendering."));
    EXPECT_EQ(0x123456, control::pixel(again, 10, 10));
    DestroyWindow(again);
}

TEST(RenderSinkPixels, SinksOnManyThreadsDrawTheirOwnWindows) {
    // The first frames of several sinks may come at once; the shared draw lock is made once.
    const int n = 6;
    std::vector<HWND> windows;
    for (int i = 0; i < n; ++i) windows.push_back(makeWindow(L"RenderSinkTest", 160, 120));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            // Each thread has its own sink; what they share is the draw lock. The index is
            // captured by value because the loop changes it, and the rest by reference, which
            // holds because the threads are joined in this function.
            TCRenderSink sink(windows[i]);
            // One value fills all three planes, from 40 for the first thread to 190 for the sixth,
            // so each window gets a colour of its own.
            std::vector<unsigned char> frame(160 * 120 * 3 / 2, static_cast<unsigned char>(40 + i * 30));
            for (int k = 0; k < 20; ++k)
                sink.render(std::make_shared<mrw::VideoFrameDescription>(1, 160, 120),
                            std::make_shared<mrw::VideoFrameBuffer>(frame));
        });
    // All drawing has ended before any pixel is read.
    for (auto& t : threads) t.join();
    for (int i = 0; i < n; ++i) {
        std::int64_t p = control::pixel(windows[i], 80, 60);
        std::int64_t q = control::pixel(windows[(i + 1) % n], 80, 60);
        EXPECT_NE(p, q);
        DestroyWindow(windows[i]);
    }
}

}  // namespace
