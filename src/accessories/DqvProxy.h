// Mirrors the device library's device monitor to the hosted client: each
// physical device added, changed or removed goes out on "DqvPull" as a composite
// device with its recording, playout and capture parts, and a list request on
// "DqvPush" is answered with every device. The program does not create one.
#pragma once

#include <memory>

#include "DqvMessages.pb.h"
#include "bexon/Bexon.h"
#include "brimlet/IStream.h"

namespace devicemgr {
class StreamFactory;
}

class DqvProxy : public QzcCommunication::IStreamObserver, public dqv::DeviceMonitor_Observer {
public:
    // Streams come from the stream library unless a factory is given (tests).
    explicit DqvProxy(std::shared_ptr<dqv::DeviceMonitor> monitor, devicemgr::StreamFactory* streams = nullptr);
    ~DqvProxy() override;
    DqvProxy(const DqvProxy&) = delete;
    DqvProxy& operator=(const DqvProxy&) = delete;

    void OnStreamStateChange(QzcCommunication::IStream* stream, bool available) override;
    void OnStreamMessageReceived(QzcCommunication::IStream* stream, const char* data, int size) override;

    void onDeviceAdded(dqv::DeviceInfoPtr info) override;
    void onDeviceRemoved(dqv::DeviceInfoPtr info) override;
    void onDeviceChanged(dqv::DeviceInfoPtr info) override;

    static void toCompositeDevice(const dqv::DeviceInfo& info, DqvVC::CompositeDevice* device);

private:
    void sendDeviceEvent(DqvVC::DqvMessageType type, const dqv::DeviceInfoPtr& info);
    void sendDeviceList();
    void send(const DqvVC::DqvMessage& message);
    QzcCommunication::IStream* createStream(const char* name, int direction);
    void releaseStream(QzcCommunication::IStream* stream);

    std::shared_ptr<dqv::DeviceMonitor> monitor_;
    devicemgr::StreamFactory* streams_;
    QzcCommunication::IStream* pushStream_ = nullptr;  // "DqvPush", receiving
    QzcCommunication::IStream* pullStream_ = nullptr;  // "DqvPull", sending
};
