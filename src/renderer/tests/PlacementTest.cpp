// Placement texts on "TorlixVideoWndInfo" and what the window layer records for
// them: moves, sizes, regions, visibility, ignored and unknown commands.
#include <gtest/gtest.h>

#include "BrokerFixtures.h"
#include "TestWindows.h"
#include "VideoWindow.h"
#include "VideoWindowWin32.h"

using namespace brokertest;
using namespace rendertest;

namespace {

class PlacementTest : public BrokerTest {
protected:
    // Memory windows are chosen before VideoWindow is built, and VideoWindow before the first
    // text, which needs its stream. The origin is set through a static call, so it is put back to
    // zero here in case an earlier test moved it.
    void SetUp() override {
        useMemoryWindows();
        BrokerTest::SetUp();
        windows.reset(new VideoWindow(broker.get(), &streams));
        place("Desktop Origin 0 0");
    }
    void TearDown() override {
        // The windows were built on the base fixture's broker and streams, so they go first.
        windows.reset();
        BrokerTest::TearDown();
    }
    // The tests read the window state right after this call, so they rely on deliver having run
    // the handler by then.
    void place(const std::string& text) { streams.get("TorlixVideoWndInfo")->deliver(text); }
    HWND remote() { return VideoWindowWin32::video_->waitForHandle(); }
    control::WindowState state() { return control::windowState(remote()); }

    std::unique_ptr<VideoWindow> windows;
};

struct Rect {
    long l, t, r, b;
};

// The texts in before set the scene and are not logged for the check. An empty region together
// with hasRegion means that the window is clipped away completely.
struct PlacementCase {
    const char* name;
    std::vector<std::string> before;
    std::string message;
    Rect rect;
    bool visible;
    bool hasRegion;
    std::vector<Rect> region;
    const char* logged;  // a log line the message must write, or null
};

TEST_F(PlacementTest, TextsMoveClipShowAndHide) {
    // Position 100 50 with Size 320 240 gives the edges 100 50 420 290, and the region, less the
    // position, becomes 0 0 320 240.
    const std::string shown = "R7 Position 100 50 Size 320 240 Region 1 100 50 420 290 Show";
    // Origin 15 30 shifts the window to 115 80 but not its region, which is relative to Position.
    // A message without Region, such as Close or a lone Show, leaves an empty region behind, while
    // an ignored one leaves the old region alone. "Position 10 abc" moves to 10 0, since the
    // failed number reads as 0, and Show is never reached. In the last case both rectangles start
    // too far from -2147483648: the offsets are 4294967295 and 2147483648, and an int ends at
    // 2147483647.
    const PlacementCase cases[] = {
        {"typical shown window", {"R7 Activate"}, shown, {100, 50, 420, 290}, true, true, {{0, 0, 320, 240}}, nullptr},
        {"origin moves the next placement",
         {"R7 Activate", "Desktop Origin 15 30"},
         shown,
         {115, 80, 435, 320},
         true,
         true,
         {{0, 0, 320, 240}},
         nullptr},
        {"region relative to the position",
         {"R7 Activate", shown},
         "R7 Position 100 100 Region 2 0 0 10 10 20 20 30 30",
         {100, 100, 420, 340},
         true,
         true,
         {{-100, -100, -90, -90}, {-80, -80, -70, -70}},
         nullptr},
        {"no rectangle clips everything", {"R7 Activate", shown}, "R7 Region 0", {100, 50, 420, 290}, true, true, {},
         nullptr},
        {"inactive id ignored", {"R7 Activate", shown}, "R8 Position 1 1", {100, 50, 420, 290}, true, true,
         {{0, 0, 320, 240}}, "Ignored - windowId("},
        {"unreadable number ends the message",
         {"R7 Activate", shown},
         "R7 Position 10 abc Show",
         {10, 0, 330, 240},
         true,
         true,
         {},
         nullptr},
        {"origin ends the message", {"R7 Activate", shown, "R7 Hide"}, "R7 Origin 5 5 Show", {100, 50, 420, 290},
         false, true, {}, "Origin X: 5 Y: 5"},
        {"close hides only", {"R7 Activate", shown}, "R7 Close", {100, 50, 420, 290}, false, true, {}, nullptr},
        {"show after close", {"R7 Activate", shown, "R7 Close"}, "R7 Show", {100, 50, 420, 290}, true, true, {},
         nullptr},
        {"activation does not serve the same message",
         {"R7 Activate", shown},
         "R9 Activate Position 10 10",
         {100, 50, 420, 290},
         true,
         true,
         {{0, 0, 320, 240}},
         "Ignored - windowId("},
        {"trailing white space", {"R7 Activate", shown}, "R7 Show ", {100, 50, 420, 290}, true, true, {},
         "Unknown message received (......)"},
        {"unknown command read on", {"R7 Activate"}, "R7 Wobble Position 10 20 Size 30 40 Region 1 10 20 40 60 Show",
         {10, 20, 40, 60}, true, true, {{0, 0, 30, 40}}, "Unknown message received (...Wobble...)"},
        {"rectangles beyond int range dropped",
         {"R7 Activate"},
         "R7 Position -2147483648 0 Size 10 10 Region 2 2147483647 0 2147483647 10 0 0 10 10 Show",
         {-2147483647L - 1, 0, -2147483638L, 10},
         true,
         true,
         {},
         "Region rectangle out of range, dropped"},
    };
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh set of windows for every case; the active ids survive it.
        windows.reset();
        // The old set is destroyed in a step of its own, because reset with a new object would
        // build the second set while the first still exists. Every case activates R7 itself.
        windows.reset(new VideoWindow(broker.get(), &streams));
        place("Desktop Origin 0 0");
        for (const std::string& b : c.before) place(b);
        // Started after the preparing texts, so a matching line must come from the message under
        // test.
        LogCapture log;
        place(c.message);
        control::WindowState s = state();
        EXPECT_EQ(c.rect.l, s.rect.left);
        EXPECT_EQ(c.rect.t, s.rect.top);
        EXPECT_EQ(c.rect.r, s.rect.right);
        EXPECT_EQ(c.rect.b, s.rect.bottom);
        EXPECT_EQ(c.visible, s.visible);
        EXPECT_EQ(c.hasRegion, s.hasRegion);
        // Stops here on a different count, since the loop below indexes both lists.
        ASSERT_EQ(c.region.size(), s.region.size());
        for (size_t i = 0; i < c.region.size(); ++i) {
            EXPECT_EQ(c.region[i].l, s.region[i].left);
            EXPECT_EQ(c.region[i].t, s.region[i].top);
            EXPECT_EQ(c.region[i].r, s.region[i].right);
            EXPECT_EQ(c.region[i].b, s.region[i].bottom);
        }
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        }
    }
    place("Desktop Origin 0 0");
}

TEST_F(PlacementTest, OnlyActivateAndOriginActBeforeActivation) {
    LogCapture log;
    place("P3 Position 10 10 Size 20 20 Region 1 10 10 30 30 Show");
    EXPECT_FALSE(control::windowState(VideoWindowWin32::selView_->waitForHandle()).visible);
    EXPECT_TRUE(log.contains("Ignored - windowId(0000000000000000) msgType(Position) P3 Position"));
    // Sent as a separate message, because the window is looked up before the commands of a message
    // run.
    place("P3 Activate");
    place("P3 Position 10 10 Size 20 20 Region 1 10 10 30 30 Show");
    control::WindowState local = control::windowState(VideoWindowWin32::selView_->waitForHandle());
    EXPECT_TRUE(local.visible);
    EXPECT_EQ(10, local.rect.left);
    EXPECT_EQ(30, local.rect.right);
    // The remote window was not touched.
    EXPECT_FALSE(state().visible);
}

TEST_F(PlacementTest, RegionTextLoggedOnceAtDebugLevel) {
    place("R7 Activate");
    LogCapture log;
    const std::string text = "R7 Position 1 1 Size 5 5 Region 1 1 1 6 6 Show";
    place(text);
    place(text);
    // The same words are also written at trace level for each message, so the level has to be
    // matched as well as the text.
    int debug = 0;
    for (const auto& e : Zvf::cantlow::testing::capturedEntries())
        if (e.text == "RX: " + text && e.level == ZVF_LOG_DEBUG) ++debug;
    EXPECT_EQ(1, debug);
    // One rectangle, not two: the second message replaces the region instead of adding to it.
    EXPECT_EQ(1u, state().region.size());  // applied again all the same
}

TEST_F(PlacementTest, HostileTextsAreDroppedWithoutHarm) {
    place("R7 Activate");
    // The explicit lengths keep the embedded zero bytes. A zero byte is not white space, so
    // "R7\0Show" is one long id that is not active. The count 99999999 stops at the first
    // incomplete rectangle, and after the count -5 the four numbers are read as unknown commands.
    // The blank texts and the bare ids end before any command is read.
    const std::string texts[] = {
        std::string("R7 Region 99999999 1 2", 22),
        std::string("R7\0Show", 7),
        std::string("R7 Position \0 3", 15),
        "R7 Region -5 1 1 2 2",
        "R7 Size 2147483647 2147483647 Show",
        "R7 Position 99999999999 1",
        "",
        "   ",
        "R7",
        "Desktop",
        "Desktop Show",
    };
    for (const std::string& t : texts) place(t);
    control::WindowState s = state();
    EXPECT_TRUE(s.exists);
    EXPECT_LE(s.rect.right - s.rect.left, 16384);

    // A window placed at the end of the int range keeps a rectangle that ends there too.
    place("R7 Position 2147483600 0 Size 100 100 Region 1 2147483600 0 2147483647 100 Show");
    // Moved again without a Size, so the window has to work out its right edge from what it kept.
    place("R7 Position 2147483600 0");
    s = state();
    EXPECT_EQ(2147483600, s.rect.left);
    // 2147483600 + 100 would be 53 past the largest int, so the edge stops there.
    EXPECT_EQ(2147483647, s.rect.right);
    // Origin and position together beyond the int range: the window stays where it was.
    LogCapture log;
    place("Desktop Origin 2147483647 0");
    // 2147483647 + 10 does not fit an int, so the move is refused as a whole and the left edge
    // from before remains.
    place("R7 Position 10 10 Size 5 5 Show");
    EXPECT_TRUE(log.contains("placement out of range, not moved"));
    EXPECT_EQ(2147483600, state().rect.left);
    // The origin outlives this test's windows, so it is not left at the extreme value.
    place("Desktop Origin 0 0");
}

}  // namespace
