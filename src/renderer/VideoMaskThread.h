// Receives the hosted client's placement texts on "TorlixVideoWndInfo" and moves,
// sizes, clips, shows and hides the video windows accordingly.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "brimlet/IStream.h"
#include "devicemgr/StreamFactory.h"
#include "win32/Gui.h"
#include "zvf/Mutex.h"

class VideoMaskThread : public QzcCommunication::IStreamObserver {
public:
    typedef win32::gui::HWND HWND;

    // Without a factory the stream library's own streams are used.
    explicit VideoMaskThread(devicemgr::StreamFactory* streams = nullptr);
    ~VideoMaskThread() override;

    void OnStreamStateChange(QzcCommunication::IStream* stream, bool available) override;
    void OnStreamMessageReceived(QzcCommunication::IStream* stream, const char* data, int size) override;

    void addWindow(const std::string& id, HWND handle);
    void removeWindow(const std::string& id);
    // The caller holds the placement lock.
    HWND findWindow(const std::string& windowId);

    zvf::Mutex& placementLock() { return lock_; }

private:
    std::unique_ptr<devicemgr::StreamFactory> ownStreams_;
    devicemgr::StreamFactory* streams_;
    QzcCommunication::IStream* stream_ = nullptr;
    zvf::Mutex lock_;
    std::map<std::string, HWND> windows_;
    std::string activeR_, activeP_, activeO_;
    std::string lastRegionR_, lastRegionP_, lastRegionO_;
};
