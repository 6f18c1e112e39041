// Frames a second through TCRenderSink::render (fit, bars, the draw lock and the
// window layer's DrawDib into the window's framebuffer) beside libyuv and
// libswscale doing the same convert-and-scale of the same I420 frames into a
// buffer of the window's size. One sink, and three sinks on three threads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}
#include <libyuv.h>

#include "../common/RatioReporter.h"
#include "TCRenderSink.h"
#include "morrow/VideoSource.h"
#include "win32/Gui.h"

using namespace win32::gui;

namespace {

LRESULT proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

HWND makeWindow(int w, int h) {
    // A local static is initialised once even when several threads arrive together, as they do in
    // the three-thread cases, so the class is registered a single time per process.
    static bool registered = [] {
        WNDCLASSEXW wc;
        wc.lpfnWndProc = proc;
        wc.lpszClassName = L"BenchVideo";
        return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
    return CreateWindowExW(0, L"BenchVideo", L"bench", WS_CHILD, 0, 0, w, h, nullptr, nullptr, nullptr, nullptr);
}

struct Frame {
    int w, h;
    std::shared_ptr<mrw::VideoFrameDescription> description;
    std::shared_ptr<mrw::VideoFrameBuffer> buffer;
};

// Builds one I420 test picture with its description. The benchmarks call it before their timed
// loops, so making the picture is not part of the figures.
Frame frame(int w, int h) {
    Frame f{w, h, std::make_shared<mrw::VideoFrameDescription>(1, w, h),
            std::make_shared<mrw::VideoFrameBuffer>(mrw::control::testPattern(1, w, h, 0))};
    return f;
}

// Times render alone: the window, the frame and the sink are made before the loop. Arguments 0 and
// 1 are the frame's size, 2 and 3 the window's. An item is one frame, so items per second reads as
// frames per second.
void Sink(benchmark::State& state) {
    const int fw = static_cast<int>(state.range(0)), fh = static_cast<int>(state.range(1));
    HWND window = makeWindow(static_cast<int>(state.range(2)), static_cast<int>(state.range(3)));
    Frame f = frame(fw, fh);
    TCRenderSink sink(window);
    for (auto _ : state) sink.render(f.description, f.buffer);
    state.SetItemsProcessed(state.iterations());
    DestroyWindow(window);
}

// What the sink's picture costs with libyuv alone: scale the planes to the fitted
// size, convert into the window-sized buffer; the bars are left out.
void Libyuv(benchmark::State& state) {
    const int fw = static_cast<int>(state.range(0)), fh = static_cast<int>(state.range(1));
    const int W = static_cast<int>(state.range(2)), H = static_cast<int>(state.range(3));
    TCRenderSink::Fit fit;
    // Taking the rectangle from the sink's own fit makes both sides produce a picture of the same
    // size at the same place.
    TCRenderSink::fit(fw, fh, W, H, &fit);
    Frame f = frame(fw, fh);
    std::vector<std::uint32_t> out(static_cast<size_t>(W) * H);
    // Chroma planes have half the size rounded up, so a width of 101 needs 51 samples; plain
    // halving would lose the last column or row.
    const int dcw = (fit.width + 1) / 2, dch = (fit.height + 1) / 2, cw = (fw + 1) / 2, ch = (fh + 1) / 2;
    // One block holds the three scaled planes in a row. A fitted size of 1440 by 1080 takes
    // 1,555,200 bytes of luma and twice 388,800 of chroma, 2,332,800 in all.
    std::vector<std::uint8_t> scaled(static_cast<size_t>(fit.width) * fit.height + 2 * dcw * dch);
    const std::uint8_t* y = f.buffer->getData();
    for (auto _ : state) {
        std::uint8_t* sy = scaled.data();
        std::uint8_t* su = sy + fit.width * fit.height;
        std::uint8_t* sv = su + dcw * dch;
        // The source planes lie back to back without row padding: for 640 by 480, U starts at byte
        // 307,200 and V at 384,000. Scaling comes first, so the conversion below handles just the
        // fitted pixels.
        libyuv::I420Scale(y, fw, y + fw * fh, cw, y + fw * fh + cw * ch, cw, fw, fh, sy, fit.width, su, dcw, sv, dcw,
                          fit.width, fit.height, libyuv::kFilterBilinear);
        // The offset is added while the pointer still counts 32-bit pixels, but the stride is in
        // bytes. With a left bar of 240 pixels in a 1920-wide window, each row starts 960 bytes in
        // and the next row is 7,680 bytes further on.
        libyuv::I420ToARGB(sy, fit.width, su, dcw, sv, dcw,
                           reinterpret_cast<std::uint8_t*>(out.data() + fit.y * W + fit.x), W * 4, fit.width,
                           fit.height);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

// Scales and converts in a single call per frame. The context is created before the loop and freed
// after it, so its setup is not timed.
void Swscale(benchmark::State& state) {
    const int fw = static_cast<int>(state.range(0)), fh = static_cast<int>(state.range(1));
    const int W = static_cast<int>(state.range(2)), H = static_cast<int>(state.range(3));
    TCRenderSink::Fit fit;
    TCRenderSink::fit(fw, fh, W, H, &fit);
    Frame f = frame(fw, fh);
    std::vector<std::uint32_t> out(static_cast<size_t>(W) * H);
    // BGRA here is the same byte order in memory as libyuv's ARGB on a little-endian machine, so
    // both write the same pixel layout.
    SwsContext* ctx = sws_getContext(fw, fh, AV_PIX_FMT_YUV420P, fit.width, fit.height, AV_PIX_FMT_BGRA,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    const int cw = (fw + 1) / 2, ch = (fh + 1) / 2;
    const std::uint8_t* y = f.buffer->getData();
    // The library takes arrays of four planes. Planar YUV fills three, and the packed output below
    // fills one.
    const std::uint8_t* planes[4] = {y, y + fw * fh, y + fw * fh + cw * ch, nullptr};
    int strides[4] = {fw, cw, cw, 0};
    std::uint8_t* dst[4] = {reinterpret_cast<std::uint8_t*>(out.data() + fit.y * W + fit.x), nullptr, nullptr,
                            nullptr};
    int dstStrides[4] = {W * 4, 0, 0, 0};
    for (auto _ : state) {
        sws_scale(ctx, planes, strides, 0, fh, dst, dstStrides);
        benchmark::DoNotOptimize(out.data());
    }
    sws_freeContext(ctx);
    state.SetItemsProcessed(state.iterations());
}

// Crosses two frame sizes with two window sizes, one enlarging and one shrinking, for four cases.
// The order of the four numbers must match the state.range indices above, and main lists the same
// combinations by name.
void Sizes(benchmark::internal::Benchmark* b) {
    for (auto f : {std::make_pair(640, 480), std::make_pair(1280, 720)})
        for (auto w : {std::make_pair(1920, 1080), std::make_pair(320, 240)}) b->Args({f.first, f.second, w.first, w.second});
    // Rates go by elapsed time rather than the thread's CPU time, so waiting, as on a lock, counts
    // as well.
    b->UseRealTime();
}

// The wrappers exist for their names, since a benchmark is named after its function. Each of the
// three threads runs the whole body, with a window, a frame and a sink of its own.
void SinkThree(benchmark::State& s) { Sink(s); }
void LibyuvThree(benchmark::State& s) { Libyuv(s); }

BENCHMARK(Sink)->Apply(Sizes);
BENCHMARK(Libyuv)->Apply(Sizes);
BENCHMARK(Swscale)->Apply(Sizes);
BENCHMARK(SinkThree)->Apply(Sizes)->Threads(3);
BENCHMARK(LibyuvThree)->Apply(Sizes)->Threads(3);

}  // namespace

int main(int argc, char** argv) {
    // Set before any benchmark runs, and so before the first window is made.
    setenv("TOLQ_WINDOWS", "memory", 1);
    initializeInterleaved(argc, argv);
    // One sink: at least 0.8x libyuv's frame rate. libswscale and three sinks on
    // three threads are shown beside, without a goal.
    std::vector<tolqbench::RatioPair> pairs;
    for (const char* a : {"640/480/1920/1080", "640/480/320/240", "1280/720/1920/1080", "1280/720/320/240"}) {
        const std::string size = std::string(a);
        // The limit is on time per frame, the inverse of the frame rate: 1 / 0.8 = 1.25. If libyuv
        // needs 1.00 ms for a frame, the sink may take 1.25 ms.
        pairs.emplace_back("Sink/" + size, "Libyuv/" + size, "video render, one sink " + size, 1.25,
                           "at least 0.8x its frame rate");
        pairs.emplace_back("Sink/" + size, "Swscale/" + size, "video render vs libswscale " + size, 0);
        pairs.emplace_back("SinkThree/" + size + "/threads:3", "LibyuvThree/" + size + "/threads:3",
                           "video render, three sinks " + size, 0);
    }
    tolqbench::RatioReporter reporter(pairs);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
