// The window set: three windows at start-up, made anew on channel up, gone on
// channel down, the remote window hidden when no call is left; the option preview
// as preview window of the video control.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <atomic>

#include "BrokerFixtures.h"
#include "DeviceManagerMessages.pb.h"
#include "TestWindows.h"
#include "VideoWindow.h"
#include "VideoWindowWin32.h"
#include "devicemgr/DeviceManager.h"

using namespace brokertest;
using namespace rendertest;

namespace {

// Fixture that runs the window set against a fake broker and fake streams on the memory back end.
// A test makes the set with start(), drives it through channel changes, placement texts and call
// lists, and reads the outcome from window states and captured log entries. The windows themselves
// sit in static slots of VideoWindowWin32, so a test must have one set at a time.
class WindowSetTest : public BrokerTest {
protected:
    void SetUp() override {
        // The back end is picked through the environment, so this comes before the base set-up and
        // before a window is made.
        useMemoryWindows();
        BrokerTest::SetUp();
    }
    void TearDown() override {
        // The set goes first because its destructor still calls the broker, which belongs to the
        // base fixture.
        windows.reset();
        for (HWND h : sessions) DestroyWindow(h);
        BrokerTest::TearDown();
    }
    // reset() builds the new set before it deletes an old one, and the old destructor would then
    // tear down the new windows through the shared slots. Call windows.reset() before a second
    // start().
    void start() { windows.reset(new VideoWindow(broker.get(), &streams)); }
    // Returned as remote, local, option preview, so the index equals the window's kind. The slots
    // are dereferenced unchecked: call it while the set exists, not after a channel-down.
    std::vector<HWND> handles() {
        return {VideoWindowWin32::video_->waitForHandle(), VideoWindowWin32::selView_->waitForHandle(),
                VideoWindowWin32::optionPreview_->waitForHandle()};
    }
    // Index of the first entry at or after from that holds the fragment, or texts.size() when
    // there is none. A missing entry on the left of an EXPECT_LT therefore fails it, while one on
    // the right needs a check of its own.
    static size_t indexOf(const std::vector<std::string>& texts, const std::string& fragment, size_t from = 0) {
        for (size_t i = from; i < texts.size(); ++i)
            if (texts[i].find(fragment) != std::string::npos) return i;
        return texts.size();
    }

    std::unique_ptr<VideoWindow> windows;
    std::vector<HWND> sessions;
};

TEST_F(WindowSetTest, StartUpWithoutSessionWindowUsesTheDesktop) {
    // Capture starts before start(), since the parent search and the addWindow entries are logged
    // during construction.
    LogCapture log;
    start();
    EXPECT_TRUE(log.contains("Can't locate a VDI session Window"));
    const char* names[] = {"Remote Video", "Local Video", "Option Preview"};
    std::vector<HWND> h = handles();
    for (int i = 0; i < 3; ++i) {
        control::WindowState s = control::windowState(h[i]);
        ASSERT_TRUE(s.exists) << names[i];
        EXPECT_EQ("QZC Video Window", s.className);
        EXPECT_EQ(names[i], s.title);
        EXPECT_EQ(GetDesktopWindow(), s.parent);
        EXPECT_FALSE(s.visible);
        EXPECT_EQ(0, s.rect.right - s.rect.left);
        EXPECT_EQ(0, s.rect.bottom - s.rect.top);
        // Just the remote window, kind 0, is created with WS_CLIPSIBLINGS.
        EXPECT_EQ(WS_CHILD | WS_DISABLED | (i == 0 ? WS_CLIPSIBLINGS : 0), s.style);
    }
    EXPECT_TRUE(log.contains("addWindow: R0 WindowId: "));
    EXPECT_TRUE(log.contains("addWindow: P0 WindowId: "));
    EXPECT_TRUE(log.contains("addWindow: O0 WindowId: "));
}

TEST_F(WindowSetTest, SessionWindowsBecomeTheParent) {
    struct Case {
        const wchar_t* cls;
        const char* logged;
        bool clipChildren;
    };
    const Case cases[] = {{L"CtxICADisp", "This is a Citrix Session", false},
                          {L"MKSEmbedded", "This is a VMWare Session", true}};
    for (const Case& c : cases) {
        // The session window lies one level down, as a client's display window does.
        HWND frame = makeWindow(L"SessionFrame", 1600, 900);
        HWND session = makeWindow(c.cls, 1600, 900, frame);
        // Kept for TearDown() in case the round does not reach its own DestroyWindow; the list is
        // cleared after that call so the frame is not destroyed twice.
        sessions.push_back(frame);
        LogCapture log;
        start();
        EXPECT_TRUE(log.contains(c.logged));
        for (HWND h : handles()) EXPECT_EQ(session, control::windowState(h).parent);
        // findParent() adds WS_CLIPCHILDREN in the MKSEmbedded branch and leaves a CtxICADisp
        // window's style alone.
        EXPECT_EQ(c.clipChildren, (control::windowState(session).style & WS_CLIPCHILDREN) != 0);
        windows.reset();
        // Destroying the frame takes the session window with it. A CtxICADisp window left over
        // from the first round would win in the second, because findParent() looks for that class
        // first.
        DestroyWindow(frame);
        sessions.clear();
    }
}

// A channel-up with windows present goes through a full teardown before the set-up, so each of the
// two calls must end the former three windows and give three with other handles.
TEST_F(WindowSetTest, ChannelUpTwiceMakesNewWindowsInOrder) {
    start();
    std::vector<HWND> first = handles();
    LogCapture log;
    windows->virtualChannelStateChange(true);
    std::vector<HWND> second = handles();
    windows->virtualChannelStateChange(true);
    std::vector<HWND> third = handles();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(IsWindow(first[i]));
        EXPECT_FALSE(IsWindow(second[i]));
        EXPECT_TRUE(IsWindow(third[i]));
        EXPECT_NE(first[i], second[i]);
        EXPECT_NE(second[i], third[i]);
    }
    // The log holds two rebuilds; searching from the start finds the entries of the first one.
    std::vector<std::string> t = log.texts();
    // Old entries leave the table before new ones come; local, remote, preview are destroyed in that order.
    size_t removed = indexOf(t, "removeWindow: R0");
    size_t added = indexOf(t, "addWindow: R0");
    EXPECT_LT(removed, added);
    size_t local = indexOf(t, "Call CloseWindow for selfView window");
    size_t remote = indexOf(t, "Call CloseWindow for video window");
    size_t preview = indexOf(t, "Call CloseWindow for option preview window");
    EXPECT_LT(local, remote);
    EXPECT_LT(remote, preview);
    // The remote window and the option preview both log "Delete video_", so the search start tells
    // them apart: from the remote close it finds the remote's entry, from the preview close the
    // preview's. The check of del2 against t.size() also fails if the preview close was never
    // logged.
    size_t del1 = indexOf(t, "Delete video_", remote);
    size_t del2 = indexOf(t, "Delete video_", preview);
    EXPECT_LT(del1, preview);
    EXPECT_LT(del2, t.size());
    EXPECT_EQ(2, log.count("VC is up - Call findParent and SetParent"));
}

TEST_F(WindowSetTest, ChannelDownDestroysAndTwiceDoesNothingMore) {
    start();
    std::vector<HWND> h = handles();
    windows->virtualChannelStateChange(false);
    for (HWND w : h) EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(nullptr, VideoWindowWin32::video_);
    LogCapture log;
    windows->virtualChannelStateChange(false);
    std::vector<std::string> t = log.texts();
    // The capture began after the first channel-down, so these three entries are all the second
    // one logs: no removeWindow, close or delete step among them.
    std::vector<std::string> expected = {"VC is down", "Entered", "Completed"};
    EXPECT_EQ(expected, t);
    // Placement texts for absent windows are ignored.
    streams.get("TorlixVideoWndInfo")->deliver("R1 Activate");
    streams.get("TorlixVideoWndInfo")->deliver("R1 Show");
    windows->virtualChannelStateChange(true);
    // The region is a count and then corners: 1 2 4 6 is position 1, 2 plus size 3 x 4, the whole
    // window.
    streams.get("TorlixVideoWndInfo")->deliver("R1 Position 1 2 Size 3 4 Region 1 1 2 4 6 Show");
    EXPECT_TRUE(control::windowState(VideoWindowWin32::video_->waitForHandle()).visible);  // R1 stayed active
}

TEST_F(WindowSetTest, NoCallLeftHidesTheRemoteWindow) {
    start();
    FakeStream* placement = streams.get("TorlixVideoWndInfo");
    placement->deliver("R2 Activate");
    placement->deliver("R2 Position 5 5 Size 100 80 Region 1 5 5 105 85 Show");
    HWND remote = VideoWindowWin32::video_->waitForHandle();
    // One default CallInfo is enough: the handler looks at whether the list is empty, not at what
    // is in it.
    windows->capabilitesChanged(std::vector<tolq::qzc::CallInfo>(1));
    EXPECT_TRUE(control::windowState(remote).visible);
    windows->capabilitesChanged({});
    EXPECT_FALSE(control::windowState(remote).visible);
    // The stored size is 0 x 0 now: a placement without Size keeps it empty.
    placement->deliver("R2 Position 5 5 Region 1 5 5 105 85 Show");
    // Applying the region moves the window to its stored placement, and that is where the 0 x 0
    // stored by the empty call list reaches it.
    control::WindowState s = control::windowState(remote);
    EXPECT_EQ(0, s.rect.right - s.rect.left);
}

TEST_F(WindowSetTest, OptionPreviewReportsTheCameraPictureWhileShown) {
    FakeStream* pull = streams.get("DeviceManagerPull");
    ASSERT_NE(nullptr, pull);
    pull->setAvailableQuietly(true);
    // Set before the preview is shown, so that joining the video control has a 1280 x 720 picture
    // to report.
    mrw::control::setCameraResolution(manager, 1280, 720);
    start();
    // Counts the camera aspect messages among everything sent so far. The number is cumulative,
    // hence the expected 1, 2 and 3 as the test goes on.
    auto aspectMessages = [&] {
        int n = 0;
        for (const std::string& bytes : pull->sent()) {
            DeviceManagerVC::DeviceManagerMessage m;
            if (m.ParseFromString(bytes) && m.type() == DeviceManagerVC::eCameraAspectChange) {
                EXPECT_EQ(1280, m.camerawidth());
                EXPECT_EQ(720, m.cameraheight());
                ++n;
            }
        }
        return n;
    };
    // This pointer holds until the channel-up near the end, which deletes the object; it must not
    // be used after that.
    VideoWindowWin32* preview = VideoWindowWin32::optionPreview_;
    preview->show();
    preview->show();  // added once
    ASSERT_TRUE(mrw::control::waitForEvents(manager));
    EXPECT_EQ(1, aspectMessages());
    preview->hide();
    preview->hide();
    // After hide() the preview has left the video control, so a camera change adds no message.
    mrw::control::setCameraResolution(manager, 1280, 720);
    ASSERT_TRUE(mrw::control::waitForEvents(manager));
    EXPECT_EQ(1, aspectMessages());
    // Channel up does nothing to it; the channel going down hides it.
    preview->show();
    ASSERT_TRUE(mrw::control::waitForEvents(manager));
    EXPECT_EQ(2, aspectMessages());
    preview->channelStateChange(true);
    EXPECT_TRUE(control::windowState(preview->waitForHandle()).visible);
    preview->channelStateChange(false);
    EXPECT_FALSE(control::windowState(preview->waitForHandle()).visible);
    // Shown when the windows are made anew: it leaves the video control before it goes.
    preview->show();
    ASSERT_TRUE(mrw::control::waitForEvents(manager));
    EXPECT_EQ(3, aspectMessages());
    // The teardown inside this call runs close() on the shown preview, which takes it out of the
    // video control. The new preview has not been shown, so the next camera change reaches neither
    // and the count stays at 3.
    windows->virtualChannelStateChange(true);
    mrw::control::setCameraResolution(manager, 1280, 720);
    ASSERT_TRUE(mrw::control::waitForEvents(manager));
    EXPECT_EQ(3, aspectMessages());
}

// The channel goes down: the broker tells the option preview on the stream's thread
// while the window set, told by the same channel-down, deletes and makes the windows.
TEST_F(WindowSetTest, ChannelDownWhileTheBrokerTellsTheOptionPreview) {
    FakeStream* info = streams.get("Tolq Info RX");
    ASSERT_NE(nullptr, info);
    start();
    std::atomic<bool> done{false};
    std::thread streamWorker([&] {
        while (!done.load()) info->setAvailable(false);
    });
    // Each round shows the preview first, so that the worker's hide() and the teardown's close()
    // both have an observer to remove and compete for it.
    for (int round = 0; round < 40; ++round) {
        VideoWindowWin32::optionPreview_->show();
        VideoWindowWin32::optionPreview_->setPosition(round, round);
        windows->virtualChannelStateChange(false);
        windows->virtualChannelStateChange(true);
    }
    done = true;
    // Joined before the last checks, so that the one channel-down below is the only thing that can
    // hide the preview.
    streamWorker.join();
    // The new option preview is the listener: shown, then hidden by the next channel-down.
    VideoWindowWin32* preview = VideoWindowWin32::optionPreview_;
    preview->show();
    EXPECT_TRUE(control::windowState(preview->waitForHandle()).visible);
    info->setAvailable(false);
    EXPECT_FALSE(control::windowState(preview->waitForHandle()).visible);
}

TEST_F(WindowSetTest, CloseTwiceSaysAlreadyClosed) {
    start();
    LogCapture log;
    VideoWindowWin32::selView_->close();
    VideoWindowWin32::selView_->close();
    // The first close() sets the handle to null and the second finds it so.
    EXPECT_EQ(1, log.count("Already closed"));
    // The teardown closes the local window a third time. Its handle is null but its thread has
    // already been sent WM_CLOSE, so the join in stopThread() can return.
    windows->virtualChannelStateChange(false);  // the set still tears it down cleanly
}

}  // namespace
