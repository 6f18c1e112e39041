/*
 * Builds and tears down the set of three video windows and answers the broker's events about them.
 * Set-up makes the windows one after another, then gives their handles to the placement receiver
 * and those of the two call windows to the broker; teardown withdraws them in the reverse order
 * before it deletes the windows. The windows live in static slots of VideoWindowWin32, so one set
 * at a time can own them. windowsCreated_ tells whether a set exists, and a repeated teardown does
 * nothing but log.
 */
#include "VideoWindow.h"

#include "QzCCBroker.h"
#include "RendererLog.h"
#include "VideoWindowWin32.h"

using renderer::logger;
using namespace win32::gui;

VideoWindow::VideoWindow(QzCCBroker* broker, devicemgr::StreamFactory* streams) : broker_(broker), mask_(streams) {
    ZVF_LOG(logger(), ZVF_LOG_TRACE, "Entered.");
    SetupVideoWindows();
    // Listening only once the windows exist: the broker's threads call in at once and
    // read the windows the set-up writes.
    broker_->addListener(this);
    ZVF_LOG(logger(), ZVF_LOG_TRACE, "Completed.");
}

// Stops listening before the windows go, the reverse of the constructor, so that a channel-up
// cannot start making windows during the teardown.
VideoWindow::~VideoWindow() {
    broker_->removeListener(this);
    ZVF_LOG(logger(), ZVF_LOG_TRACE, "Entered.");
    DestroyVideoWindows();
    ZVF_LOG(logger(), ZVF_LOG_TRACE, "Completed.");
}

void VideoWindow::SetupVideoWindows() {
    ZVF_LOG(logger(), ZVF_LOG_DEBUG, "Entered");
    // A channel-up can come while windows exist. Without this the slots would be overwritten, and
    // the old objects and their threads lost.
    if (windowsCreated_) DestroyVideoWindows();
    struct Slot {
        VideoWindowWin32** slot;
        int kind;
        const char* name;
    };
    for (const Slot& s : {Slot{&VideoWindowWin32::video_, 0, "Remote Video"},
                          Slot{&VideoWindowWin32::selView_, 1, "Local Video"},
                          Slot{&VideoWindowWin32::optionPreview_, 2, "Option Preview"}}) {
        VideoWindowWin32* w = new VideoWindowWin32(s.kind, broker_, s.name);
        *s.slot = w;
        w->startThread();
        // Blocks until the window's thread has created it or failed, so the windows come into
        // being one at a time in the order of the list.
        HWND h = w->waitForHandle();
        SetParent(h, VideoWindowWin32::findParent());
    }
    HWND remote = VideoWindowWin32::video_->waitForHandle();
    HWND local = VideoWindowWin32::selView_->waitForHandle();
    mask_.addWindow("R0", remote);
    mask_.addWindow("P0", local);
    // The option preview's handle does not go to the broker: that window joins the video control
    // by itself when shown.
    mask_.addWindow("O0", VideoWindowWin32::optionPreview_->waitForHandle());
    broker_->addRemoteVideoHandle(remote);
    broker_->addPreviewVideoHandle(local);
    windowsCreated_ = true;
    ZVF_LOG(logger(), ZVF_LOG_DEBUG, "Completed");
}

void VideoWindow::DestroyVideoWindows() {
    ZVF_LOG(logger(), ZVF_LOG_DEBUG, "Entered");
    if (windowsCreated_) {
        // The handles must be read here, since close() sets them to null further down.
        broker_->removeRemoteVideoHandle(VideoWindowWin32::video_->waitForHandle());
        broker_->removePreviewVideoHandle(VideoWindowWin32::selView_->waitForHandle());
        // No placement message may reach a window between its removal and its deletion.
        zvf::ScopedLock g(mask_.placementLock());
        mask_.removeWindow("R0");
        mask_.removeWindow("P0");
        mask_.removeWindow("O0");
        struct Step {
            VideoWindowWin32** slot;
            const char* close;
            const char* stop;
            const char* del;
        };
        // For each window close() posts the message that ends its loop, stopThread() waits for the
        // thread, and only then may the object be deleted, because run() works on it to the end.
        for (const Step& s : {Step{&VideoWindowWin32::selView_, "Call CloseWindow for selfView window",
                                   "Call stopThread for selfView window", "Delete selView_"},
                              Step{&VideoWindowWin32::video_, "Call CloseWindow for video window",
                                   "Call stopThread for video window", "Delete video_"},
                              Step{&VideoWindowWin32::optionPreview_, "Call CloseWindow for option preview window",
                                   "Call stopThread for option preview window", "Delete video_"}}) {
            VideoWindowWin32* w = *s.slot;
            ZVF_LOG(logger(), ZVF_LOG_DEBUG, s.close);
            w->close();
            ZVF_LOG(logger(), ZVF_LOG_DEBUG, s.stop);
            w->stopThread();
            ZVF_LOG(logger(), ZVF_LOG_DEBUG, s.del);
            delete w;
            *s.slot = nullptr;
        }
        windowsCreated_ = false;
    }
    ZVF_LOG(logger(), ZVF_LOG_DEBUG, "Completed");
}

void VideoWindow::capabilitesChanged(std::vector<tolq::qzc::CallInfo> calls) {
    ZVF_LOG(logger(), ZVF_LOG_TRACE, "Entered.");
    // An empty list means no call is left. The remote window is hidden and 0 x 0 stored as its
    // size, so a later placement that names no size does not bring back the old one.
    if (windowsCreated_ && calls.empty() && VideoWindowWin32::video_) {
        VideoWindowWin32::video_->hide();
        VideoWindowWin32::video_->setSize(0, 0);
    } else {
        ZVF_LOG(logger(), ZVF_LOG_TRACE, "Completed.");
    }
}

void VideoWindow::virtualChannelStateChange(bool up) {
    if (up) {
        ZVF_LOG(logger(), ZVF_LOG_DEBUG, "VC is up - Call findParent and SetParent");
        // Rebuilds the set even when one exists, which also looks for the session window again.
        SetupVideoWindows();
    } else {
        ZVF_LOG(logger(), ZVF_LOG_DEBUG, "VC is down");
        DestroyVideoWindows();
    }
}
