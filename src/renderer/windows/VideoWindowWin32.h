// One borderless video window over the VDI session window, with its own thread
// and message loop. The option preview is also the broker's channel listener and,
// while shown, a preview window of the call-control library's video control.
#pragma once

#include <atomic>
#include <string>

#include "BrokerListener.h"
#include "morrow/CallControl.h"
#include "morrow/Interfaces.h"
#include "tesk/Tesk.h"
#include "win32/Gui.h"
#include "zvf/Thread.h"

namespace tolq {
namespace qzc {
class QzCCBroker;
}
}  // namespace tolq

class VideoWindowWin32 : public zvf::Runnable, public qzc::ChannelListener, public mrw::VideoRenderObserver {
public:
    typedef win32::gui::HWND HWND;

    VideoWindowWin32(int kind, tolq::qzc::QzCCBroker* broker, const std::string& name);
    ~VideoWindowWin32() override;

    bool startThread();
    void stopThread();
    void run() override;
    int initilizeWindow();

    static bool initWindowClass(win32::gui::HINSTANCE module);
    static win32::gui::LRESULT WindowProc(HWND hwnd, win32::gui::UINT msg, win32::gui::WPARAM wParam,
                                          win32::gui::LPARAM lParam);
    static HWND findParent();
    static HWND findWindowByClass(HWND start, const char* className);
    static void setOrigin(int x, int y);

    void setPosition(int x, int y);
    void setSize(int width, int height);
    void addRegion(int x, int y, int width, int height);
    void applyRegion();
    void show();
    void hide();
    void close();

    void channelStateChange(bool up) override;
    void onVideoResolutionChanged(int streamId, std::shared_ptr<mrw::VideoLayout> layout) override;

    HWND waitForHandle();
    static VideoWindowWin32* fromHandle(HWND handle);

    int kind() const { return kind_; }
    const std::string& name() const { return name_; }

    // The three windows; written only by the window set.
    static VideoWindowWin32* video_;
    static VideoWindowWin32* selView_;
    static VideoWindowWin32* optionPreview_;

private:
    // The placement of the window in its parent, in 64 bits; false when it leaves the int range.
    bool placement(int* x, int* y) const;
    void moveToPlacement();
    mrw::VideoControlPtr videoControl();

    std::atomic<HWND> handle_{nullptr};
    HWND parent_ = nullptr;
    win32::gui::HRGN pendingRegion_;
    // Position, size and visibility: set by the placement receiver and the broker's
    // threads (channel down hides the option preview); recursive.
    mutable tesk::Mutex stateLock_;
    int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
    bool visible_ = false;
    const int kind_;
    const std::string name_;
    zvf::Thread thread_;
    std::atomic<bool> running_{false};
    bool started_ = false;
    tolq::qzc::QzCCBroker* broker_;
    tesk::ThreadEvent created_;
};
