// The call-control library: the manager, devices, lines, calls and media controls.
// Objects are handed out as shared pointers; information objects are snapshots
// taken when they were asked for. Observers are called on the library's event
// thread and are not owned.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "morrow/Interfaces.h"
#include "morrow/Types.h"

namespace mrw {

// One far-end party as a plain value. Default construction leaves both texts empty.
class CC_RemoteParty {
public:
    CC_RemoteParty() = default;
    // Takes the texts by value and moves them in, so a caller passing temporaries pays for no
    // extra copy.
    CC_RemoteParty(std::string name, std::string number) : name_(std::move(name)), number_(std::move(number)) {}
    const std::string& getName() const { return name_; }
    const std::string& getNumber() const { return number_; }

private:
    std::string name_, number_;
};
// An alias, not a new type, so the two names are interchangeable and functions cannot be
// overloaded on them.
typedef CC_RemoteParty CC_CallParty;

// The state of a call at one moment. Values held here do not follow the call, so ask
// CC_Call::getCallInfo again after an event or an operation.
class CC_CallInfo {
public:
    virtual ~CC_CallInfo() {}
    virtual CC_CallState getCallState() const = 0;
    virtual CC_CallDirection getCallDirection() const = 0;
    virtual int getCallType() const = 0;
    virtual bool hasCapability(int capability) const = 0;
    virtual std::vector<CC_CallCapability> getCapabilities() const = 0;
    virtual int getCallInstance() const = 0;
    virtual bool isConference() const = 0;
    // Returned by value, so the caller owns the list and may change it without touching the call.
    virtual std::vector<CC_RemoteParty> getRemoteParties() const = 0;
    virtual CC_VideoDirection getVideoDirection() const = 0;
    virtual bool hasVideo() const = 0;
    virtual bool getVideoFlag() const = 0;
    virtual bool isAudioMuted() const = 0;
    virtual bool isVideoMuted() const = 0;
    virtual long getCallDuration() const = 0;  // seconds since connected
    virtual int getVolume() const = 0;
};

// The live call: its operations act on the call itself, while its state is read through
// getCallInfo. Operations report success as a bool, so check the result before assuming that the
// state changed.
class CC_Call {
public:
    virtual ~CC_Call() {}
    // The form in which Control.h's far-end functions name a call; the handle below is a different
    // text and will not do there.
    virtual std::string getCallId() const = 0;      // decimal text
    virtual std::string getCallHandle() const = 0;  // "0x" + five hex digits
    virtual CC_CallInfoPtr getCallInfo() = 0;
    // The number is given here and not to CC_Device::createCall, so a call object exists before
    // anything is dialled.
    virtual bool originateCall(int videoDirection, const std::string& number) = 0;
    virtual bool answerCall(int videoDirection) = 0;
    virtual bool hold(int reason) = 0;
    virtual bool resume(int videoDirection) = 0;
    virtual bool endCall() = 0;
    virtual bool sendDigit(int digit) = 0;
    virtual bool redial(int videoDirection) = 0;
    virtual bool immediateDivert() = 0;
    virtual bool decline() = 0;
    // The session-description direction defaults to the one the video direction implies.
    virtual bool updateVideo(int videoDirection, int sdpDirection = -1) = 0;
    virtual bool muteAudio() = 0;
    virtual bool unmuteAudio() = 0;
    virtual bool muteVideo() = 0;
    virtual bool unmuteVideo() = 0;
    virtual bool dialVoicemail() = 0;
    virtual bool setVolume(int volume) = 0;
    // The handle is an opaque pointer that also identifies the window later: pass the same value
    // to removeRemoteWindow.
    virtual bool setRemoteWindow(void* windowHandle, int flags) = 0;
    virtual bool removeRemoteWindow(void* windowHandle) = 0;
};

class CC_LineInfo {
public:
    virtual ~CC_LineInfo() {}
    virtual bool isRegistered() const = 0;
    virtual std::string getLabel() const = 0;
    virtual std::string getName() const = 0;    // the directory number
    virtual std::string getNumber() const = 0;  // the external number
    virtual bool hasVoicemailWaiting() const = 0;
    virtual bool hasMessageWaiting() const = 0;
    virtual int getLineId() const = 0;
};

// The lasting line object. Its registration and waiting flags are read from a fresh getLineInfo,
// not from one kept earlier.
class CC_Line {
public:
    virtual ~CC_Line() {}
    virtual CC_LineInfoPtr getLineInfo() = 0;
};

class CC_DeviceInfo {
public:
    virtual ~CC_DeviceInfo() {}
    virtual std::string getName() const = 0;
    virtual int getServiceState() const = 0;  // 1 in service
    // The list is fixed when the snapshot is taken, but its entries are shared pointers to live
    // calls. Keeping the list also keeps those call objects alive.
    virtual std::vector<CC_CallPtr> getCalls() const = 0;
    virtual std::vector<CC_LinePtr> getLines() const = 0;
};

class CC_Device {
public:
    virtual ~CC_Device() {}
    virtual CC_DeviceInfoPtr getDeviceInfo() = 0;
    // Takes no number and gives back a call on which originateCall is the dialling step.
    virtual CC_CallPtr createCall() = 0;
};

// An entry of the library's list of devices the user may control.
class DeviceEntry {
public:
    // Both values are set here and no method changes them afterwards.
    DeviceEntry(std::string name, bool softphone) : name_(std::move(name)), softphone_(softphone) {}
    // The reference is valid only while the entry exists, so hold the DeviceEntryPtr for as long
    // as the text is in use.
    const std::string& getName() const { return name_; }
    bool isSoftphoneDevice() const { return softphone_; }

private:
    std::string name_;
    bool softphone_;
};
typedef std::shared_ptr<DeviceEntry> DeviceEntryPtr;

class VideoControl {
public:
    virtual ~VideoControl() {}
    // A raw pointer, so nothing in this interface keeps the factory alive. The host must keep it
    // for as long as the library may create sinks.
    virtual void setRenderSinkFactory(RenderSinkFactory* factory) = 0;
    virtual RenderSinkFactory* getRenderSinkFactory() const = 0;
    // The observer (may be null) hears the camera's picture layout for this window
    // until the window is removed.
    virtual bool addPreviewWindow(void* windowHandle, VideoRenderObserver* observer) = 0;
    virtual bool removePreviewWindow(void* windowHandle) = 0;
    virtual std::vector<std::string> getCaptureDevices() const = 0;
    virtual std::string getCaptureDevice() const = 0;
    // Devices are chosen by name, with getCaptureDevices giving the candidates. Two devices with
    // one name could not be told apart here.
    virtual bool setCaptureDevice(const std::string& name) = 0;
    // Calculating and setting are separate calls, so a host can set a score without running the
    // calculation first.
    virtual int calculateCPUScore() = 0;
    virtual void setCPUScore(int score) = 0;
    virtual int getCPUScore() const = 0;
};
typedef std::shared_ptr<VideoControl> VideoControlPtr;

// Capture and playout devices are listed and chosen separately, so changing the one leaves the
// caller to decide about the other.
class AudioControl {
public:
    virtual ~AudioControl() {}
    virtual std::vector<std::string> getCaptureDevices() const = 0;
    virtual std::vector<std::string> getPlayoutDevices() const = 0;
    virtual std::string getCaptureDevice() const = 0;
    virtual std::string getPlayoutDevice() const = 0;
    virtual bool setCaptureDevice(const std::string& name) = 0;
    virtual bool setPlayoutDevice(const std::string& name) = 0;
};
typedef std::shared_ptr<AudioControl> AudioControlPtr;

class RingerControl {
public:
    virtual ~RingerControl() {}
    virtual int getVolume() const = 0;           // 0 to 100
    // Both ends of the range are valid: 0 and 100 are accepted, -1 and 101 are refused.
    virtual bool setVolume(int volume) = 0;      // false outside 0 to 100
};
typedef std::shared_ptr<RingerControl> RingerControlPtr;

// Declared ahead so that the pointer type exists before the class body, where create returns it.
class CallControlManager;
typedef std::shared_ptr<CallControlManager> CallControlManagerPtr;

// The root of the library. A host creates it, registers observers, hands over helpers and
// settings, and then connects. After that, getActiveDevice leads to lines and calls.
class CallControlManager {
public:
    // secure: whether the library starts in secure signalling mode.
    static CallControlManagerPtr create(bool secure, std::shared_ptr<MediaProvider> mediaProvider);
    // Static, so the version can be read without creating a manager.
    static VersionDetails getVersionDetails();

    virtual ~CallControlManager() {}

    // The observer is kept as a raw pointer. Remove it before destroying it, or the event thread
    // would call into a dead object.
    virtual void addCCObserver(CC_Observer* observer) = 0;
    virtual void removeCCObserver(CC_Observer* observer) = 0;
    virtual void addMrwObserver(Mrw_Observer* observer) = 0;
    virtual void removeMrwObserver(Mrw_Observer* observer) = 0;
    virtual void addConnectionStatusObserver(ConnectionStatusObserver* observer) = 0;
    virtual void removeConnectionStatusObserver(ConnectionStatusObserver* observer) = 0;
    // A single setter with no matching remove, unlike the add and remove pairs above.
    virtual void setMediaObserver(Media_Observer* observer) = 0;

    virtual void setFeatureList(const std::vector<int>& features) = 0;
    // Control.h can withhold this control and the two below, so callers must allow for an empty
    // pointer.
    virtual VideoControlPtr getVideoControl() = 0;
    virtual AudioControlPtr getAudioControl() = 0;
    virtual RingerControlPtr getRingerControl() = 0;
    // The device library's PCM player, kept opaque.
    virtual void setDeviceManagerControl(std::shared_ptr<void> control) = 0;
    // Passed as a raw pointer, so the host keeps ownership and must keep it alive. The two helpers
    // below are shared pointers, which the library can hold by itself.
    virtual void setCertificateVerifier(CertificateVerifier* verifier) = 0;
    virtual void setStorageHelper(StorageHelperPtr helper) = 0;
    virtual void setHttpHelper(HttpHelperPtr helper) = 0;
    virtual void setConnectionMode(int mode) = 0;
    virtual void setTftpAddress(const std::string& address) = 0;
    virtual void setTftpServers(const std::vector<std::string>& servers) = 0;
    virtual void setMoveAudioPortOnVideoCall(bool enabled) = 0;
    virtual void setBfcpEnabled(bool enabled) = 0;
    // Address and gateway are both plain strings, so swapping them still compiles. Keep the order.
    virtual void setLocalIpAddresses(const std::string& address, const std::string& gateway, int ipMode) = 0;
    virtual void setSkarnEnabled(bool enabled) = 0;
    // Returns a result, unlike setSkarnEnabled, so a value can be refused; check it.
    virtual bool setSkarnClientModel(const std::string& model) = 0;
    virtual bool setSkarnClientVersion(const std::string& version) = 0;
    virtual bool setMacAddress(const std::string& mac) = 0;

    // Fetches the device's configuration document by name, so "PHONE1" asks for "PHONE1.cnf.xml".
    // Server settings therefore belong before this call. The credentials are typeless, yet the
    // shared pointer still destroys them as their original type.
    virtual ConnectionFailureCode connect(int mode, const std::string& deviceName, const std::string& user,
                                          bool autoRegister, std::shared_ptr<void> credentials) = 0;
    // Gives no result; the outcome is seen through getConnectionStatus or a
    // ConnectionStatusObserver.
    virtual void disconnect() = 0;
    virtual ConnectionStatus getConnectionStatus() const = 0;
    // userId and user are separate arguments of the same type, so mind their order. Logout takes
    // no userId.
    virtual ExtensionMobilityFailureCode extensionMobilityLogin(const std::string& userId,
                                                                const std::string& deviceName,
                                                                const std::string& user,
                                                                const SecureString& password, int flags) = 0;
    virtual ExtensionMobilityFailureCode extensionMobilityLogout(const std::string& deviceName,
                                                                 const std::string& user,
                                                                 const SecureString& password, int flags) = 0;

    virtual CC_DevicePtr getActiveDevice() = 0;
    virtual CallControlMode getCallControlMode() const = 0;
    // Gives a list entry with a name and a kind, not a CC_Device, so calls cannot be made from it.
    virtual DeviceEntryPtr getDeviceByName(const std::string& name) = 0;

    virtual bool setAnswerVideoPreference(int videoDirection) = 0;
    virtual bool setDefaultVolume(int volume) = 0;
    virtual int getDefaultVolume() const = 0;

    virtual bool setResolutionWhiteList(const std::vector<Resolution>& resolutions) = 0;
    // In thousands of bits per second, so a limit of 2 Mbit/s is passed as 2000. Receiving and
    // sending are limited separately.
    virtual bool setMaxRxBandwidth(int kbps) = 0;
    virtual bool setMaxTxBandwidth(int kbps) = 0;
    // The numbers are told apart by position alone, and a swapped pair still compiles. Check the
    // order at each call.
    virtual bool setMaxRxCodec(bool enabled, int level, int frameSize, int macroblockRate, int bitRate,
                               int reserved1, int reserved2) = 0;
    virtual bool setMaxTxCodec(bool enabled, int level, int frameSize, int macroblockRate, int bitRate,
                               int reserved1, int reserved2) = 0;
};

}  // namespace mrw
