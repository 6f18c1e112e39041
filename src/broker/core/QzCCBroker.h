// The centre of qzc: owns the call-control library's root object and the
// services registration and calls need, receives the library's device, line and
// call events, maps the hosted client's requests onto the library and tells the
// front ends what changed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BrokerListener.h"
#include "CallInfo.h"
#include "DtmfDigit.h"
#include "VoskConnection.h"
#include "brimlet/IStream.h"
#include "devicemgr/DeviceHooks.h"
#include "morrow/CallControl.h"
#include "zvf/Mutex.h"
#include "zvf/SecureString.h"

// Holds the broker's state and offers it to several threads at once: stream workers, the
// call-control library and the console. Requests arrive through the received methods and library
// events through the on methods; changes are reported to the front ends through notifyListeners
// and to the hosted client through sendVoskStatusToChannel. Flags and numbers are atomic and can
// be read without a lock. Texts belong to fieldsLock_, window handles to handlesLock_, listeners
// to listenerMutex_, and stateMutex_ keeps connection requests and channel changes from
// overlapping.
class DeviceManager;
class QZCCComponent;
class TCRenderSinkFactory;

namespace devicemgr {
class StreamFactory;
}
namespace dqv {
class Bexon;
}

namespace tolq {
namespace qzc {

class StorageHelperImpl;
class IdleStateManager;
class SoundsAndAlerts;
class TelemetryDataManager;
class TolqCertVerifier;

// One object plays all the observer roles, and the constructor passes this to the Vosk connection,
// the call-control manager, the device manager and the info streams. Its address must therefore
// stay fixed, hence no copying.
class QzCCBroker : public mrw::CC_Observer,
                   public mrw::Media_Observer,
                   public VoskConnectionObserver,
                   public QzcCommunication::IStreamObserver,
                   public DeviceBroker {
public:
    // Streams come from the stream library unless a factory is given (tests).
    explicit QzCCBroker(devicemgr::StreamFactory* streams = nullptr);
    ~QzCCBroker() override;
    QzCCBroker(const QzCCBroker&) = delete;
    QzCCBroker& operator=(const QzCCBroker&) = delete;

    // Library events ---------------------------------------------------------------
    void onDeviceEvent(mrw::CC_DeviceEvent event, mrw::CC_DevicePtr device, mrw::CC_DeviceInfoPtr info) override;
    void onDeviceInfoEvent(mrw::CC_DeviceInfoEvent event, mrw::CC_DeviceInfoPtr info) override;
    void onLineEvent(mrw::CC_LineEvent event, mrw::CC_LinePtr line, mrw::CC_LineInfoPtr info) override;
    void onCallEvent(mrw::CC_CallEvent event, mrw::CC_CallPtr call, mrw::CC_CallInfoPtr info) override;
    // Stored apart from connectionState_ and read by receivedConnectionInfo: with 2 a repeated
    // request for the same server and device is ignored, with 6 the old connection is dropped and
    // a new one tried in the same call.
    virtual void setRegistrationState(int state);
    // Returns 1 only when the library asks for a storage helper. Failures return 0 as well, so 0
    // does not mean registered; isRegistered tells that.
    virtual int receivedConnectionInfo(const std::string& tftpAddress, const std::string& deviceName,
                                       zvf::SecureString ctl, zvf::SecureString lsc, zvf::SecureString privateKey,
                                       bool fromConfigFile);
    void onRingStart(mrw::CC_CallPtr call) override {}
    void onRingStop(mrw::CC_CallPtr call) override {}

    // Info streams ("Tolq Info TX" / "Tolq Info RX") ----------------------------------
    void OnStreamStateChange(QzcCommunication::IStream* stream, bool available) override;
    void OnStreamMessageReceived(QzcCommunication::IStream* stream, const char* data, int size) override;

    // Listeners ----------------------------------------------------------------------
    void addListener(BrokerListener* listener);
    void removeListener(BrokerListener* listener);
    void addChannelListener(::qzc::ChannelListener* listener);

    // Endpoint link --------------------------------------------------------------------
    void setComponent(QZCCComponent* component);
    QZCCComponent* getComponent();

    // Registration and line status ------------------------------------------------------
    void changeConnectionState(int state);
    void sendVoskStatusToChannel();
    void disconnectComplete() override;
    void setStorageHelper();
    static void clearSecureCache();
    int getConnectionState() const { return connectionState_; }
    bool isRegistered() const { return registered_; }
    std::string getDirectoryNumber();
    std::string getLineLabel();
    bool isDeviceInService() const { return deviceInService_; }
    bool isLineInService() const { return lineInService_; }

    // Extension mobility ------------------------------------------------------------------
    void receivedExtensionMobilityCredentials(const std::string& user, const std::string& password);
    // Returns 0 on success, eNotConnected when the broker is not in a registered state, otherwise
    // the library's failure code; the logout does the same.
    int extensionMobilityLogin();
    int extensionMobilityLogout();
    void receivedUcClientIsPreferredHead(bool flag);
    void setUcClientIsPreferredHead();
    bool isEmLoggedIn() const { return emLoggedIn_; }

    // Hosted-client state, locale, CPU score, accessories -------------------------------------
    void virtualChannelStateChange(bool up);
    void receivedUcClientStartUp(const std::string& name, const std::string& version);
    void updateLocale(std::string locale);
    void receivedShowDialPadRequest();
    int calculateTolqCPUScore();
    void setTolqCPUScore(int score);
    int getTolqCPUScore();
    // Reads the stored score without asking the library: -1 until one has been calculated or set.
    // getTolqCPUScore asks the video control instead and gives -1 when there is none.
    int getCachedTolqCPUScore();
    void setCachedTolqCPUScore(int score);
    void startAccessoriesIntegration();
    static void stopAccessoriesIntegration();
    int getVolume();
    // Same field as getVideoPreference, so the two agree.
    int getMediaTypePreference() const { return videoPreference_; }
    std::string getUcClientName();
    std::string getUcClientVersion();
    bool isVirtualChannelUp() const { return virtualChannelUp_; }

    // Calls and capabilities ---------------------------------------------------------------
    std::vector<mrw::CC_CallPtr> getAllCalls();
    mrw::CC_CallPtr findCallById(const std::string& callId);
    std::vector<mrw::CC_CallPtr> getCallsInState(int state);
    mrw::CC_CallPtr getConnectedCall();
    bool hasNoActiveCalls();
    void updateHasActiveCalls();
    bool isCallServiceAvailable();
    bool isLegacyClientWithChannel();
    void setNetworkAvailable(bool available);
    void generateCapabilities();
    bool getHasActiveCalls() const { return hasActiveCalls_; }

    // Call operations -------------------------------------------------------------------------
    bool makeCall(std::string number);
    void answer(std::string callId);
    void holdCall(std::string callId);
    void resumeCall(std::string callId);
    void endCall(std::string callId);
    void divertCall(std::string callId);
    void muteAudio(std::string callId);
    void unmuteAudio(std::string callId);
    void muteVideo(std::string callId);
    void unmuteVideo(std::string callId);
    void startVideo(std::string callId);
    void stopVideo(std::string callId);
    void startVideo();
    void stopVideo();
    bool sendDTMF(const int& digit, std::string callId);

    // Call events and video windows ------------------------------------------------------------
    void applyCallChangeRules(mrw::CC_CallPtr call, mrw::CC_CallInfoPtr info);
    void addRemoteVideoHandle(void* handle);
    void removeRemoteVideoHandle(void* handle);
    void addPreviewVideoHandle(void* handle);
    void removePreviewVideoHandle(void* handle);
    void updateAnswerWithVideoPreference(int preference);
    int getVideoPreference() const { return videoPreference_; }
    bool isPreviewActive() const { return previewActive_; }

    // Device selection ----------------------------------------------------------------------------
    std::string getCameraDevice();
    std::vector<std::string> getCameraDevices();
    void setCameraDevice(const std::string& name) override;
    std::string getSpeakerDevice();
    std::vector<std::string> getSpeakerDevices();
    void setSpeakerDevice(const std::string& name) override;
    std::string getMicrophoneDevice();
    std::vector<std::string> getMicrophoneDevices();
    void setMicrophoneDevice(const std::string& name) override;
    DeviceManager* getDeviceManager() { return deviceManager_; }

    // Volumes, ringer and ringtones -----------------------------------------------------------------
    bool setVolume(int volume);
    void passAppVolumeToDeviceManager(int volume);
    void setRingerVolume(int volume);
    int getRingerVolume();
    void playTestSound();
    std::string getPersonalRingtone();
    void setPersonalRingtone(const std::string& name);
    void setMuteRingtones(const std::string& value);
    void setDNDState(const std::string& value);
    int getSavedVolume() const { return savedVolume_; }

    // Access for the owner's neighbours and for tests.
    mrw::CallControlManagerPtr getCallControlManager() { return callControlManager_; }
    VoskConnection& getVoskConnection() { return voskConnection_; }
    std::shared_ptr<dqv::Bexon> getDeviceLibrary() { return deviceLibrary_; }
    SoundsAndAlerts* getSoundsAndAlerts() { return soundsAndAlerts_; }

private:
    void notifyUcClientReset();
    void notifyListeners(const std::function<void(BrokerListener*)>& notify);
    std::set<void*> copyHandles(const std::set<void*>& handles);
    void releaseInfoStreams();

    // Set while the streams' workers may already call in: atomic.
    std::atomic<QzcCommunication::IStream*> infoTxStream_{nullptr};
    std::atomic<QzcCommunication::IStream*> infoRxStream_{nullptr};
    // Back to "unknown" when the virtual channel goes down, so the name of a departed client is
    // not reported.
    std::string ucClientName_ = "unknown";
    std::string ucClientVersion_ = "unknown";
    // Members are built in order of declaration, so at this point those below do not exist yet;
    // the VoskConnection constructor receives this but must not call the broker through it.
    VoskConnection voskConnection_;
    std::set<BrokerListener*> listeners_;
    // Has to be re-entrant: updateLocale and receivedShowDialPadRequest hold it when they call
    // notifyListeners, which locks it again.
    zvf::Mutex listenerMutex_;
    std::atomic<int> cachedCpuScore_{-1};
    std::mutex handlesLock_;  // the two window-handle sets
    std::set<void*> remoteVideoHandles_;
    std::set<void*> previewVideoHandles_;
    std::atomic<bool> previewActive_{false};
    mrw::CallControlManagerPtr callControlManager_;
    std::shared_ptr<StorageHelperImpl> storageHelper_;
    // -1 means nothing saved: registration then leaves the volume as it is. A value of 40 is
    // applied with setVolume(40) after each successful connect.
    std::atomic<int> savedVolume_{-1};
    std::atomic<bool> networkAvailable_{true};
    // Derived from connectionState_ by changeConnectionState: true for 1 and 5. State 4 is written
    // directly and leaves it as it was.
    std::atomic<bool> registered_{false};
    std::atomic<bool> networkLostDuringCall_{false};
    // Not owned, and may be replaced at any time: methods copy it into a local before testing it,
    // so the pointer tested is the pointer used.
    std::atomic<QZCCComponent*> component_{nullptr};
    zvf::Mutex stateMutex_;
    // 0 is not connected, 1 connected, 2 a failed connect, 4 connected with an EM login waiting
    // for calls to end, and 5 connected with an EM user still logged in because calls were open
    // when the virtual channel went down.
    std::atomic<int> connectionState_{0};
    std::atomic<int> videoPreference_{3};
    std::atomic<bool> deviceInService_{false};
    std::atomic<bool> lineInService_{false};
    // onLineEvent fills these under fieldsLock_: directoryNumber_ takes the line's getName() and
    // lineNumber_ its getNumber().
    std::string directoryNumber_, lineLabel_, lineNumber_;
    std::atomic<bool> virtualChannelUp_{false};
    std::atomic<bool> emLoggedIn_{false};
    // Credentials wait in the pending pair and move to the logged-in pair when the login succeeds.
    // The logout and the comparison with a new user read the logged-in pair.
    std::pair<std::string, std::string> emLoggedInCredentials_, emPendingCredentials_;
    std::atomic<bool> ucClientIsPreferredHead_{false};
    std::atomic<bool> hasActiveCalls_{false};
    std::atomic<int> registrationStatus_{0};
    std::shared_ptr<dqv::Bexon> deviceLibrary_;
    DeviceManager* deviceManager_ = nullptr;
    std::unique_ptr<TCRenderSinkFactory> renderSinkFactory_;
    // Held while the listener is called: a listener that removes itself (a window
    // being deleted) waits for a call in progress, and is never called afterwards.
    std::recursive_mutex channelListenerLock_;
    ::qzc::ChannelListener* channelListener_ = nullptr;
    std::unique_ptr<TelemetryDataManager> telemetry_;
    std::unique_ptr<IdleStateManager> idleState_;
    std::string personalRingtone_ = "ringer.wav";
    SoundsAndAlerts* soundsAndAlerts_ = nullptr;
    TolqCertVerifier* certVerifier_ = nullptr;

    // Filled only when no factory was passed in. streams_ is the pointer used in both cases, and a
    // passed factory must outlive the broker, whose destructor returns streams through it.
    std::unique_ptr<devicemgr::StreamFactory> ownStreams_;
    devicemgr::StreamFactory* streams_ = nullptr;
    // A plain mutex, not re-entrant: sendVoskStatusToChannel takes it through getDirectoryNumber
    // and must not be called with it held.
    std::mutex fieldsLock_;  // texts shared between the stream, library and console threads
    // Held from reading the state to sending it: the connect thread and the library's
    // line events both report, and the report sent last must carry the latest state.
    std::mutex statusLock_;
};

}  // namespace qzc
}  // namespace tolq

// qzc's start-up names the broker without its namespace.
using tolq::qzc::QzCCBroker;
