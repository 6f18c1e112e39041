// qzc's end of the hosted client's control channel: three streams, the decoding
// of every QZCCMessage and QzsMessage the hosted client sends, the collection of
// what registration needs, and the sending of the broker's messages.
#pragma once

#include <atomic>

#include <memory>
#include <mutex>
#include <string>

#include "brimlet/IStream.h"
#include "zvf/SecureString.h"

class QzsMessage;
namespace NorvelParvoVC {
class QZCCMessage;
}
namespace devicemgr {
class StreamFactory;
}
namespace tolq {
namespace qzc {
class QzCCBroker;
}
}  // namespace tolq

class QZCCComponent : public QzcCommunication::IStreamObserver {
public:
    // Streams come from the stream library unless a factory is given (tests).
    explicit QZCCComponent(tolq::qzc::QzCCBroker* broker, devicemgr::StreamFactory* streams = nullptr);
    ~QZCCComponent() override;
    QZCCComponent(const QZCCComponent&) = delete;
    QZCCComponent& operator=(const QZCCComponent&) = delete;

    void OnStreamStateChange(QzcCommunication::IStream* stream, bool available) override;
    void OnStreamMessageReceived(QzcCommunication::IStream* stream, const char* data, int size) override;

    // Decoders of the two receiving streams; the text console calls them too.
    void onUcDataReceived(const char* data, int size);
    void onQzcSettingsDataReceived(const char* data, int size);

    void sendMessageToChannel(const NorvelParvoVC::QZCCMessage& message);
    void sendData(const char* data, int size);
    void tryConnection();
    void resetConnectionInfo();

    // Snapshot of the collected state, for the console and tests.
    struct Collected {
        std::string tftpAddress, locale, deviceName;
        bool ctlReceived = false, srtpReceived = false, connectionAttempted = false;
        bool hasCtl = false, hasSrtpCertificate = false, hasSrtpKey = false;
    };
    Collected collected();

private:
    void initStreams();
    void releaseStreams();
    void parseUcClientStartUp(const NorvelParvoVC::QZCCMessage& message);
    void handleConfiguration(const NorvelParvoVC::QZCCMessage& message);
    void handleSrtp(const NorvelParvoVC::QZCCMessage& message);
    void handlePrt(const NorvelParvoVC::QZCCMessage& message);
    void parseAuthenticationMessage(const QzsMessage& message);
    void sendConfigurationRequest(int configurationType);

    tolq::qzc::QzCCBroker* broker_;
    std::mutex fieldsLock_;  // held around field access only, never across a broker call
    std::string tftpAddress_;
    std::string locale_;
    std::string deviceName_;
    zvf::SecureString srtpCertificate_;
    zvf::SecureString srtpKey_;
    zvf::SecureString ctl_;
    bool ctlReceived_ = false;
    bool srtpReceived_ = false;
    bool connectionAttempted_ = false;
    // Set by initStreams while the streams' workers may already call in: atomic.
    std::atomic<QzcCommunication::IStream*> sendStream_{nullptr};
    std::atomic<QzcCommunication::IStream*> clientStream_{nullptr};
    std::atomic<QzcCommunication::IStream*> settingsStream_{nullptr};
    std::unique_ptr<devicemgr::StreamFactory> ownStreams_;
    devicemgr::StreamFactory* streams_;
};
