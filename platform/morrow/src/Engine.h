// Private: the call-control engine behind the public interfaces.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "morrow/CallControl.h"
#include "tesk/Tesk.h"

namespace mrw {
namespace engine {

class Engine;

struct CallState {
    int id = 0;
    CC_CallState state = CC_CallStateEnum::OFFHOOK;
    CC_CallDirection direction = CC_CallDirectionEnum::eNone;
    CC_VideoDirection video = CC_VideoDirectionEnum::eInactive;
    std::string remoteName;
    std::string remoteNumber;
    bool audioMuted = false;
    bool videoMuted = false;
    bool conference = false;
    int volume = 50;
    long connectedAt = -1;  // steady seconds when connected
    std::set<void*> remoteWindows;
};

class CallImpl : public CC_Call, public std::enable_shared_from_this<CallImpl> {
public:
    CallImpl(std::weak_ptr<Engine> engine, int id) : engine_(std::move(engine)), id_(id) {}
    std::string getCallId() const override { return std::to_string(id_); }
    std::string getCallHandle() const override;
    CC_CallInfoPtr getCallInfo() override;
    bool originateCall(int videoDirection, const std::string& number) override;
    bool answerCall(int videoDirection) override;
    bool hold(int reason) override;
    bool resume(int videoDirection) override;
    bool endCall() override;
    bool sendDigit(int digit) override;
    bool redial(int videoDirection) override;
    bool immediateDivert() override;
    bool decline() override;
    bool updateVideo(int videoDirection, int sdpDirection = -1) override;
    bool muteAudio() override;
    bool unmuteAudio() override;
    bool muteVideo() override;
    bool unmuteVideo() override;
    bool dialVoicemail() override;
    bool setVolume(int volume) override;
    bool setRemoteWindow(void* windowHandle, int flags) override;
    bool removeRemoteWindow(void* windowHandle) override;
    int id() const { return id_; }

private:
    std::weak_ptr<Engine> engine_;
    int id_;
};

// One manager's whole state. Every public object reaches it through a weak
// pointer, so objects the host keeps never keep the engine alive.
class Engine : public std::enable_shared_from_this<Engine> {
public:
    Engine();
    ~Engine();
    void stop();  // ends the event thread; no event is delivered afterwards

    std::recursive_mutex mutex;

    // settings
    std::vector<std::string> journalEntries;
    void note(const std::string& entry);
    std::vector<CC_Observer*> ccObservers;
    std::vector<Mrw_Observer*> mrwObservers;
    std::vector<ConnectionStatusObserver*> statusObservers;
    Media_Observer* mediaObserver = nullptr;
    HttpHelperPtr httpHelper;
    // The host's judge of server certificates (not owned; null when none is set).
    CertificateVerifier* verifier = nullptr;
    StorageHelperPtr storageHelper;
    std::string tftpAddress;
    std::vector<std::string> tftpServers;
    std::string configScheme;
    int configPort = 6970;
    int defaultVolume = 50;
    int answerVideoPreference = 3;
    bool secure = false;

    // one-shot results forced by the control interface
    int nextConnectResult = -1;
    int nextEmResult = -1;
    std::map<std::string, bool> nextCallResults;
    bool takeForcedResult(const std::string& operation, bool& result);

    // registration
    bool registered = false;
    ConnectionStatus status = ConnectionStatusEnum::eNone;
    CallControlMode mode = CallControlModeEnum::eSoftphone;
    std::string deviceName;
    std::string lastConfig;
    int serviceState = 0;
    bool lineRegistered = false;
    std::string lineName, lineLabel, lineNumber, voicemailPilot;
    bool messageWaiting = false;
    std::string emUser;
    CC_DevicePtr device;
    CC_LinePtr line;

    // calls
    int nextCallId = 1;
    std::map<int, CallState> calls;         // every call that has not ended
    std::vector<std::shared_ptr<CallImpl>> callObjects;  // in creation order
    std::string lastDialed;
    // Renderers the host's factory made for each call's remote windows; owned here.
    std::map<int, std::map<void*, std::shared_ptr<RenderSink>>> sinks;
    CC_CallPtr callObject(int id);
    CC_CallInfoPtr callInfo(int id);
    std::vector<CC_CallPtr> activeCalls();
    std::shared_ptr<CallImpl> newCall();
    void endCall(int id);  // ONHOOK, removed, events 4 and 1
    void setCallState(int id, CC_CallState state);

    // media
    bool videoAvailable = true, audioAvailable = true, ringerAvailable = true;
    VideoControlPtr video;
    AudioControlPtr audio;
    RingerControlPtr ringer;

    // event delivery on the library's own thread
    void post(std::function<void()> fn);
    void postCallEvent(CC_CallEvent event, int id);
    void postLineEvent(CC_LineEvent event);
    void postDeviceEvent(CC_DeviceEvent event);
    void postStatus(ConnectionStatus status);
    void postRing(bool start, int id);
    bool drain(int timeoutMs);
    // Returns once no callback to an observer removed before the call is running.
    void waitForDeliveries();
    CC_LineInfoPtr lineInfo();
    CC_DeviceInfoPtr deviceInfo();

    ConnectionFailureCode connect(const std::string& deviceName);
    void disconnect();
    void unregister();  // ends calls, line and device out of service

private:
    tesk::WorkerThread worker_;
    std::atomic<bool> stopped_{false};
};

}  // namespace engine
}  // namespace mrw
