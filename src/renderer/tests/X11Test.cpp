// The video windows on a real X server (run by x11_test.sh with Xvfb and the
// session-window stand-in): the tree xwininfo shows, their shapes, and the
// remote window's pixels while a picture is drawn.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "BrokerFixtures.h"
#include "TCRenderSink.h"
#include "TestWindows.h"
#include "VideoWindow.h"
#include "VideoWindowWin32.h"
#include "morrow/VideoSource.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

using namespace brokertest;
using namespace rendertest;

namespace {

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

std::string hexId(std::uint64_t id) {
    char t[32];
    std::snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(id));
    return t;
}

// The line of xwininfo's tree that names the window, or empty.
std::string treeLine(const std::string& tree, std::uint64_t id) {
    std::string key = hexId(id) + " ";
    size_t at = tree.find(key);
    if (at == std::string::npos) return std::string();
    size_t end = tree.find('\n', at);
    return tree.substr(at, end - at);
}

class X11Test : public BrokerTest {
protected:
    void SetUp() override {
        if (!std::getenv("TOLQ_SESSION_XID")) GTEST_SKIP() << "run by x11_test.sh";
        BrokerTest::SetUp();
        ASSERT_EQ(control::Backend::X11, control::backend());
        windows.reset(new VideoWindow(broker.get(), &streams));
    }
    void TearDown() override {
        windows.reset();
        if (std::getenv("TOLQ_SESSION_XID")) BrokerTest::TearDown();
    }
    void place(const std::string& text) { streams.get("TorlixVideoWndInfo")->deliver(text); }
    std::unique_ptr<VideoWindow> windows;
};

TEST_F(X11Test, WindowsUnderTheSessionWindowWithTheirPlacementAndShape) {
    const std::uint64_t session = std::strtoull(std::getenv("TOLQ_SESSION_XID"), nullptr, 16);
    place("Desktop Origin 20 10");
    place("R1 Activate");
    place("R1 Position 100 50 Size 320 240 Region 2 100 50 420 170 100 170 260 290 Show");
    place("P1 Activate");
    place("P1 Position 500 50 Size 160 120 Region 1 500 50 660 170 Show");

    HWND remote = VideoWindowWin32::video_->waitForHandle();
    HWND local = VideoWindowWin32::selView_->waitForHandle();
    HWND preview = VideoWindowWin32::optionPreview_->waitForHandle();
    const std::uint64_t rx = control::windowState(remote).x11Window, lx = control::windowState(local).x11Window,
                        ox = control::windowState(preview).x11Window;
    ASSERT_NE(0u, rx);

    std::string tree = run("xwininfo -tree -id " + hexId(session));
    std::printf("%s", tree.c_str());
    EXPECT_NE(std::string::npos, tree.find("3 children:")) << tree;
    std::string r = treeLine(tree, rx), l = treeLine(tree, lx), o = treeLine(tree, ox);
    EXPECT_NE(std::string::npos, r.find("\"Remote Video\"")) << r;
    EXPECT_NE(std::string::npos, r.find("(\"QZC Video Window\" \"QZC Video Window\")")) << r;
    EXPECT_NE(std::string::npos, r.find("320x240+120+60")) << r;  // origin + position
    EXPECT_NE(std::string::npos, l.find("\"Local Video\"")) << l;
    EXPECT_NE(std::string::npos, l.find("160x120+520+60")) << l;
    EXPECT_NE(std::string::npos, o.find("\"Option Preview\"")) << o;

    // Shown windows are mapped, the preview (never shown) is not.
    EXPECT_NE(std::string::npos, run("xwininfo -id " + hexId(rx)).find("Map State: IsViewable"));
    EXPECT_NE(std::string::npos, run("xwininfo -id " + hexId(ox)).find("Map State: IsUnMapped"));
    std::string shape = run("xwininfo -shape -id " + hexId(rx));
    EXPECT_NE(std::string::npos, shape.find("Window shape extents:  320x240+0+0")) << shape;

    // The exact shape: the two rectangles of the region, in window coordinates.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(nullptr, d);
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d, rx, ShapeBounding, &count, &ordering);
    ASSERT_EQ(2, count);
    EXPECT_EQ(0, rects[0].x);
    EXPECT_EQ(0, rects[0].y);
    EXPECT_EQ(320, rects[0].width);
    EXPECT_EQ(120, rects[0].height);
    EXPECT_EQ(0, rects[1].x);
    EXPECT_EQ(120, rects[1].y);
    EXPECT_EQ(160, rects[1].width);
    EXPECT_EQ(120, rects[1].height);
    XFree(rects);

    // A 16:9 call picture in the 4:3 window: black bars of 30 above and below.
    TCRenderSink sink(remote);
    auto frame = mrw::control::testPattern(1, 1280, 720, 0);
    sink.render(std::make_shared<mrw::VideoFrameDescription>(1, 1280, 720),
                std::make_shared<mrw::VideoFrameBuffer>(frame));
    XSync(d, False);
    XImage* image = XGetImage(d, rx, 0, 0, 320, 240, AllPlanes, ZPixmap);
    ASSERT_NE(nullptr, image);
    EXPECT_EQ(0u, XGetPixel(image, 10, 10) & 0xFFFFFF);    // top bar
    EXPECT_EQ(0u, XGetPixel(image, 150, 235) & 0xFFFFFF);  // bottom bar (visible part)
    unsigned long first = XGetPixel(image, 10, 60), yellow = XGetPixel(image, 70, 60);
    EXPECT_GT((first >> 16) & 0xFF, 200u);  // white-ish first bar
    EXPECT_GT(first & 0xFF, 200u);
    EXPECT_GT((yellow >> 16) & 0xFF, 200u);  // yellow: red and green, no blue
    EXPECT_LT(yellow & 0xFF, 60u);
    XDestroyImage(image);
    XCloseDisplay(d);

    // The screenshot of the remote window.
    if (const char* shot = std::getenv("TOLQ_X11_SCREENSHOT")) {
        run("xwd -silent -id " + hexId(rx) + " -out " + shot);
        FILE* f = std::fopen(shot, "rb");
        ASSERT_NE(nullptr, f);
        std::fseek(f, 0, SEEK_END);
        EXPECT_GT(std::ftell(f), 320 * 240 * 3);
        std::fclose(f);
    }

    // Channel up: new windows, again under the session window.
    windows->virtualChannelStateChange(true);
    std::uint64_t again = control::windowState(VideoWindowWin32::video_->waitForHandle()).x11Window;
    EXPECT_NE(rx, again);
    tree = run("xwininfo -tree -id " + hexId(session));
    EXPECT_NE(std::string::npos, tree.find("3 children:")) << tree;
    EXPECT_FALSE(treeLine(tree, again).empty());
    EXPECT_TRUE(treeLine(tree, rx).empty());
}

}  // namespace
