// The bridge to the call-control server: turns an address list and a device name
// into the library's settings, in a fixed order, registers the device, keeps the
// library told of the local address towards the server, and applies the video
// limits of "norvel.conf" for the camera in use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morrow/CallControl.h"
#include "system/SystemMonitor.h"
#include "tesk/Tesk.h"
#include "utilities/QzcConfiguration.h"

namespace ZvfSystemMonitor {
class SystemMonitorImpl;
}

namespace tolq {
namespace qzc {

class QzCCBroker;

class VoskConnectionObserver {
public:
    virtual void disconnectComplete() = 0;

protected:
    ~VoskConnectionObserver() {}
};

class VoskConnection : public mrw::Mrw_Observer, public ZvfSystemMonitor::NetworkEventObserver {
public:
    VoskConnection(VoskConnectionObserver* observer, QzCCBroker* broker);
    ~VoskConnection() override;
    VoskConnection(const VoskConnection&) = delete;
    VoskConnection& operator=(const VoskConnection&) = delete;

    int connectToDevice(const std::string& tftpAddressList, const std::string& device,
                        mrw::CallControlManagerPtr manager);
    void disconnect();
    void queueDisconnect();
    int reconnectToDevice();

    std::string getDeviceName() const;
    std::string getTftpAddress() const;
    bool hasDeviceName(const std::string& name) const;
    std::vector<std::string> getTftpServers() const;

    void onNetworkEvent(int event) override;
    // No network event reaches the connection (or its broker) after this returns.
    void stopNetworkEvents();

    std::string determineVideoSettings(const std::string& camera);
    void setVideoQualitySettings(const std::string& kind);

    // How long a connect waits for a local address towards the server: the
    // number of tries, 500 ms apart, before it goes on without one.
    void setLocalAddressAttempts(int attempts) { localAddressAttempts_ = attempts; }

private:
    std::string firstServer() const;

    mutable std::mutex fieldsLock_;  // the texts and the server list
    std::string deviceName_;
    std::string tftpAddress_;
    std::string videoEncodingKind_;
    std::vector<std::string> tftpServers_;
    mrw::CallControlManagerPtr callControlManager_;
    std::unique_ptr<ZvfSystemMonitor::SystemMonitorImpl> systemMonitor_;
    std::unique_ptr<tesk::WorkerThread> workerThread_;
    VoskConnectionObserver* observer_;
    QzcConfiguration softwareSettings_;
    QzcConfiguration hardwareSettings_;
    QzcConfiguration specificSoftwareSettings_;
    QzCCBroker* broker_;
    int localAddressAttempts_ = 10;
};

}  // namespace qzc
}  // namespace tolq
