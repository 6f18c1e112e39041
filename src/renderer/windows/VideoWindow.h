// The three video windows and the placement receiver, kept in step with the
// broker: made at start-up and anew when the channel comes up, gone when it goes
// down, their handles handed to the broker for the call's video.
#pragma once

#include <vector>

#include "BrokerListener.h"
#include "VideoMaskThread.h"

namespace tolq {
namespace qzc {
class QzCCBroker;
}
}  // namespace tolq
using tolq::qzc::QzCCBroker;

class VideoWindow : public tolq::qzc::BrokerListener {
public:
    // Without a factory the placement receiver uses the stream library's streams.
    explicit VideoWindow(QzCCBroker* broker, devicemgr::StreamFactory* streams = nullptr);
    virtual ~VideoWindow();

    void capabilitesChanged(std::vector<tolq::qzc::CallInfo> calls) override;
    void virtualChannelStateChange(bool up) override;

    void SetupVideoWindows();
    void DestroyVideoWindows();

    VideoMaskThread& placementReceiver() { return mask_; }

private:
    bool windowsCreated_ = false;
    QzCCBroker* broker_;
    VideoMaskThread mask_;
};
