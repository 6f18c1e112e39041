// Construction, listeners and the two virtual-channel info streams.
#include "QzCCBroker.h"

#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "AccessoriesIntegration.h"
#include "BrokerLog.h"
#include "broker/IdleStateManager.h"
#include "QZCCComponent.h"
#include "sounds/SoundsAndAlerts.h"
#include "broker/StorageHelperImpl.h"
#include "TCRenderSink.h"
#include "TCRenderSinkFactory.h"
#include "telemetry/TelemetryDataManager.h"
#include "cert/TolqCertVerifier.h"
#include "bexon/Bexon.h"
#include "devicemgr/BrimletStreamFactory.h"
#include "devicemgr/DeviceManager.h"

// Builds the broker, takes it apart again, and serves its listeners and two info streams. The
// constructor creates the call-control root first, then lends it the render sink factory, the
// device parts, the sounds and the certificate verifier; the destructor withdraws the factory, the
// sounds and the verifier before they are destroyed. A message on an info stream is answered with
// one fixed record on the sending stream. Listener changes and notification rounds share one
// re-entrant lock.
mrw::RenderSink* TCRenderSinkFactory::createRenderSink(void* windowHandle, int) {
    return new TCRenderSink(windowHandle);
}

namespace tolq {
namespace qzc {

namespace {
// The names are seen from the far end: the broker opens TX for receiving and RX for sending.
const char* const kInfoTx = "Tolq Info TX";
const char* const kInfoRx = "Tolq Info RX";

// call_once makes a second broker skip the set-up, and a thread that arrives while it runs waits
// until it is finished.
void initialiseOpenSsl() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    });
}

// Low byte first on every host: 10438 is 0x28C6 and becomes C6 28 00 00. Going through uint32_t
// keeps the shifts well defined for negative values too.
void putLittleEndian(unsigned char* out, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}
}  // namespace

QzCCBroker::QzCCBroker(devicemgr::StreamFactory* streams)
    : voskConnection_(this, this),
      storageHelper_(std::make_shared<StorageHelperImpl>(StorageHelperImpl::defaultStorageFolder())),
      renderSinkFactory_(new TCRenderSinkFactory()),
      telemetry_(new TelemetryDataManager()),
      idleState_(new IdleStateManager()),
      streams_(streams) {
    if (!streams_) {
        ownStreams_.reset(new devicemgr::BrimletStreamFactory());
        streams_ = ownStreams_.get();
    }
    initialiseOpenSsl();

    callControlManager_ = mrw::CallControlManager::create(false, std::shared_ptr<mrw::MediaProvider>());
    callControlManager_->setFeatureList(std::vector<int>{26, 13});
    callControlManager_->addCCObserver(this);
    if (mrw::VideoControlPtr video = callControlManager_->getVideoControl())
        video->setRenderSinkFactory(renderSinkFactory_.get());

    deviceLibrary_ = dqv::Bexon::create();
    if (mrw::AudioControlPtr audio = callControlManager_->getAudioControl()) (void)audio->getPlayoutDevices();
    callControlManager_->setDeviceManagerControl(deviceLibrary_->getPcmPlayer());
    deviceManager_ = new DeviceManager(this, deviceLibrary_->getDeviceMonitor(), deviceLibrary_->getVolumeControl(),
                                       deviceLibrary_->getPcmPlayer(), streams_);
    soundsAndAlerts_ = new SoundsAndAlerts(deviceManager_, deviceLibrary_->getPcmPlayer());
    callControlManager_->setMediaObserver(soundsAndAlerts_);

    QzcCommunication::IStream* stream = nullptr;
    if (streams_->createStream(&stream, kInfoTx, QzcCommunication::STREAM_RECEIVE, true, true) ==
            QzcCommunication::STREAM_OK &&
        stream) {
        infoTxStream_ = stream;
        stream->RegisterObserver(this);
    }
    stream = nullptr;
    if (streams_->createStream(&stream, kInfoRx, QzcCommunication::STREAM_SEND, true, true) ==
            QzcCommunication::STREAM_OK &&
        stream) {
        // Stored before the observer is registered: OnStreamStateChange compares against this
        // pointer, and an event arriving while it is still null would be dropped.
        infoRxStream_ = stream;
        stream->RegisterObserver(this);
    }

    certVerifier_ = new TolqCertVerifier();
    callControlManager_->setCertificateVerifier(certVerifier_);

    BROKER_LOG(ZVF_LOG_INFO, "MRW Version: " << mrw::CallControlManager::getVersionDetails().toString());
}

QzCCBroker::~QzCCBroker() {
    voskConnection_.stopNetworkEvents();
    releaseInfoStreams();
    // renderSinkFactory_ is declared after callControlManager_ and so is destroyed before it; the
    // pointer lent to the video control has to go first.
    if (mrw::VideoControlPtr video = callControlManager_->getVideoControl()) video->setRenderSinkFactory(nullptr);
    stopAccessoriesIntegration();
    // No library event may reach the parts that go now.
    callControlManager_->removeCCObserver(this);
    callControlManager_->setMediaObserver(nullptr);
    callControlManager_->setCertificateVerifier(nullptr);
    delete soundsAndAlerts_;
    soundsAndAlerts_ = nullptr;
    delete deviceManager_;
    deviceManager_ = nullptr;
    delete certVerifier_;
    certVerifier_ = nullptr;
}

// Streams that failed to open are null and skipped, and a second call finds both null.
// Unregistering comes first, so a stream given back no longer has the broker as observer.
void QzCCBroker::releaseInfoStreams() {
    for (std::atomic<QzcCommunication::IStream*>* s : {&infoTxStream_, &infoRxStream_}) {
        if (QzcCommunication::IStream* stream = s->load()) {
            stream->UnregisterObserver(this);
            streams_->releaseStream(stream);
        }
        s->store(nullptr);
    }
}

// Only the sending stream counts here. When it comes up, 16 zero bytes go out, the size of a full
// record; when it goes down, the channel listener hears false. Coming up is not reported to that
// listener.
void QzCCBroker::OnStreamStateChange(QzcCommunication::IStream* stream, bool available) {
    QzcCommunication::IStream* const infoRx = infoRxStream_.load();
    if (!stream || stream != infoRx) return;
    if (available) {
        char zeros[16];
        std::memset(zeros, 0, sizeof zeros);
        infoRx->Send(zeros, sizeof zeros);
        return;
    }
    std::lock_guard<std::recursive_mutex> g(channelListenerLock_);
    if (channelListener_)
        channelListener_->channelStateChange(false);
    else
        BROKER_LOG(ZVF_LOG_INFO, "There is no stream state listener.");
}

void QzCCBroker::OnStreamMessageReceived(QzcCommunication::IStream*, const char*, int) {
    // The record is the same whatever was asked; the question is not read.
    unsigned char record[16];
    putLittleEndian(record, 9);
    putLittleEndian(record + 4, 7);
    putLittleEndian(record + 8, 3);
    putLittleEndian(record + 12, 10438);
    if (QzcCommunication::IStream* infoRx = infoRxStream_.load())
        infoRx->Send(reinterpret_cast<const char*>(record), sizeof record);
}

// The set holds a listener once, however often it is added, so one removal is enough.
void QzCCBroker::addListener(BrokerListener* listener) {
    zvf::ScopedLock g(listenerMutex_);
    listeners_.insert(listener);
}

void QzCCBroker::removeListener(BrokerListener* listener) {
    zvf::ScopedLock g(listenerMutex_);
    listeners_.erase(listener);
}

// The lock is held through the callbacks, so removeListener on another thread returns only after
// the round has ended. A listener added during a round is first called in the next one.
void QzCCBroker::notifyListeners(const std::function<void(BrokerListener*)>& notify) {
    zvf::ScopedLock g(listenerMutex_);
    // A listener may leave from inside its notification (the lock is re-entrant):
    // the round walks a copy and skips whoever left before their turn.
    const std::set<BrokerListener*> round = listeners_;
    for (BrokerListener* listener : round)
        if (listeners_.count(listener)) notify(listener);
}

// There is one channel listener at a time: a new one replaces the old, and null removes it.
void QzCCBroker::addChannelListener(::qzc::ChannelListener* listener) {
    {
        std::lock_guard<std::recursive_mutex> g(channelListenerLock_);
        channelListener_ = listener;
    }
    if (!listener) BROKER_LOG(ZVF_LOG_INFO, "Remove current listener.");
}

void QzCCBroker::setComponent(QZCCComponent* component) { component_ = component; }

QZCCComponent* QzCCBroker::getComponent() { return component_; }

}  // namespace qzc
}  // namespace tolq
