// The thin-client end of the hosted client's device dialogs: answers requests
// arriving on the two receiving streams and reports every device-manager event
// on both sending streams.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "DeviceManagerMessages.pb.h"
#include "brimlet/IStream.h"
#include "devicemgr/DeviceDescriptor.h"
#include "zvf/Thread.h"

class DeviceManager;

namespace devicemgr {
class StreamFactory;
}

class DeviceManagerProxy : public DeviceManager_Observer,
                           public Volume_Observer,
                           public QzcCommunication::IStreamObserver,
                           public zvf::Runnable {
public:
    // Without a factory the proxy runs without streams.
    DeviceManagerProxy(DeviceManager* manager, devicemgr::StreamFactory* streams);
    ~DeviceManagerProxy() override;
    DeviceManagerProxy(const DeviceManagerProxy&) = delete;
    DeviceManagerProxy& operator=(const DeviceManagerProxy&) = delete;

    // Serialises the message once and sends it on both sending streams.
    void SendData(const DeviceManagerVC::DeviceManagerMessage& message);

    static void fillDevice(const DeviceDescriptor& descriptor, DeviceManagerVC::Device* device);

    // DeviceManager_Observer
    void onDeviceAdded(const DeviceDescriptor& device) override;
    void onDeviceChanged(const DeviceDescriptor& device) override;
    void onDeviceRemoved(const DeviceDescriptor& device) override;
    void onDeviceSelected(const DeviceDescriptor& device) override;
    void onBucketChanged(int bucket, const DeviceDescriptor& device) override {}
    void onBucketSelected(int bucket) override;
    void onTestSoundFinished() override;

    // Volume_Observer
    void onDeviceVolumeChanged(const DeviceDescriptor& device, int volume) override {}
    void onApplicationVolumeChange(const DeviceDescriptor& device, int volume) override;

    // IStreamObserver
    void OnStreamStateChange(QzcCommunication::IStream* stream, bool available) override;
    void OnStreamMessageReceived(QzcCommunication::IStream* stream, const char* data, int size) override;

    // Peak thread body.
    void run() override;

    bool peaksWanted() const { return peaksWanted_.load(); }

private:
    void sendDevice(DeviceManagerVC::DeviceMessageType type, const DeviceDescriptor& device);
    void sendDeviceList();
    void handleSetDevice(const DeviceManagerVC::DeviceManagerMessage& message);
    void handlePeakRequest(bool wanted);
    void handleVolume(const DeviceManagerVC::DeviceManagerMessage& message);
    void stopPeakThread();
    // Stores the stream before observing it: its first callback may come at once.
    void createStream(std::atomic<QzcCommunication::IStream*>& slot, const char* name, int direction,
                      const char* failure);

    std::unique_ptr<zvf::Thread> peakThread_;
    std::atomic<bool> peaksWanted_{false};
    int lastPeak_ = 0;
    DeviceManager* manager_;
    // Written while the proxy is built and torn down, read by every thread
    // that reports through the proxy.
    std::atomic<QzcCommunication::IStream*> push_{nullptr};
    std::atomic<QzcCommunication::IStream*> pull_{nullptr};
    std::atomic<QzcCommunication::IStream*> torlixPush_{nullptr};
    std::atomic<QzcCommunication::IStream*> torlixPull_{nullptr};
    devicemgr::StreamFactory* factory_;
    // Serialises starting and stopping the peak thread.
    std::mutex peakControl_;
    bool closing_ = false;
};
