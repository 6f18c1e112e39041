// Shared test helpers: a scriptable call-control manager, the real call-control
// stand-in registered against an in-memory configuration, a temporary registry,
// the test plug-ins and a C++ callback table that notes what it receives.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fennick/AccessoryPluginAPI.h"
#include "fennick/AccessoryProvider.h"
#include "morrow/CallControl.h"

namespace fennicktest {

// ---- a scriptable call-control manager ----

struct FakeCallState {
    // Also the source of getCallId and, unless handle is set, of getCallHandle. Nothing enforces
    // unique ids, so give each call its own when looking them up by id.
    int id = 1;
    // This, direction, video and the capabilities are plain ints that FakeCallInfo casts to the
    // mrw types.
    int state = 0;
    int direction = 0;
    std::set<int> capabilities;
    std::vector<mrw::CC_RemoteParty> parties;
    // Anything other than 0 makes hasVideo() true, and the same value is reported as the video
    // direction.
    int video = 0;
    bool muted = false;
    bool conference = false;
    long duration = -1;
    int volume = 50;
    int instance = 1;
    // Makes getCallInfo return null, to test callers against a call without info. The id, the
    // handle and the operations keep working.
    bool noInfo = false;
    std::string handle;  // overrides "0x%05x" of id when set
};

// Declared ahead because FakeCall stores only a pointer to it. FakeCall::op uses the full type and
// is therefore defined in the .cpp file.
class FakeMrw;

// A call whose operations have no effect on its own state: hold() journals and returns the
// scripted result, but the call does not become held. A test moves the call on by itself with
// update(), then notifies the observers it wants to reach.
class FakeCall : public mrw::CC_Call {
public:
    FakeCall(FakeMrw* owner, FakeCallState s) : owner_(owner), s_(std::move(s)) {}
    // Taken from the current state, so an update that changes the id also changes the prefix of
    // later journal entries.
    std::string getCallId() const override { return std::to_string(state().id); }
    std::string getCallHandle() const override;
    mrw::CC_CallInfoPtr getCallInfo() override;
    // Arguments are written without spaces, so originateCall(0, "1234") on call 1 is journaled as
    // "1.originateCall(0,1234)". Tests compare these strings, so a change in format breaks them.
    bool originateCall(int v, const std::string& n) override { return op("originateCall(" + std::to_string(v) + "," + n + ")"); }
    bool answerCall(int v) override { return op("answerCall(" + std::to_string(v) + ")"); }
    bool hold(int r) override { return op("hold(" + std::to_string(r) + ")"); }
    bool resume(int v) override { return op("resume(" + std::to_string(v) + ")"); }
    bool endCall() override { return op("endCall()"); }
    // The digit is a character code and not a number from 0 to 9: 53, the code of '5', is
    // journaled as "sendDigit(5)".
    bool sendDigit(int d) override { return op(std::string("sendDigit(") + static_cast<char>(d) + ")"); }
    bool redial(int v) override { return op("redial(" + std::to_string(v) + ")"); }
    bool immediateDivert() override { return op("immediateDivert()"); }
    bool decline() override { return op("decline()"); }
    bool updateVideo(int v, int sdp) override {
        return op("updateVideo(" + std::to_string(v) + "," + std::to_string(sdp) + ")");
    }
    bool muteAudio() override { return op("muteAudio()"); }
    bool unmuteAudio() override { return op("unmuteAudio()"); }
    bool muteVideo() override { return op("muteVideo()"); }
    bool unmuteVideo() override { return op("unmuteVideo()"); }
    bool dialVoicemail() override { return op("dialVoicemail()"); }
    bool setVolume(int v) override { return op("setVolume(" + std::to_string(v) + ")"); }
    // The window calls bypass the journal and succeed regardless of the scripted results.
    bool setRemoteWindow(void*, int) override { return true; }
    bool removeRemoteWindow(void*) override { return true; }

    // Returns a copy made under the lock, so its fields belong together even if another thread
    // calls update meanwhile.
    FakeCallState state() const {
        std::lock_guard<std::mutex> g(m_);
        return s_;
    }
    // Replaces the whole state. To change one field, take state(), edit the copy and pass it back,
    // or the others fall back to whatever s holds.
    void update(const FakeCallState& s) {
        std::lock_guard<std::mutex> g(m_);
        s_ = s;
    }

private:
    bool op(const std::string& what);
    // Not owning: the manager holds its calls through shared_ptr, so an owning pointer here would
    // be a cycle. A test that keeps a call must keep the manager alive while it operates on it.
    FakeMrw* owner_;
    // Mutable so that the const state() can lock it.
    mutable std::mutex m_;
    FakeCallState s_;
};

// Stands in for the whole call-control manager. Tests script it through the first group of
// methods, the code under test uses the overridden interface, and journal() shows which operations
// arrived. Scripting does not notify anyone: after changing a call, line or status, the test has
// to call the registered observers itself.
class FakeMrw : public mrw::CallControlManager, public std::enable_shared_from_this<FakeMrw> {
public:
    FakeMrw();

    // scripting
    std::shared_ptr<FakeCall> addCall(FakeCallState s);
    void removeCall(int id);
    void clearCalls();
    // With false, getActiveDevice returns null. The calls and lines are kept and are there again
    // once the device returns.
    void setDevicePresent(bool present);
    void setMode(int mode) { mode_ = mode; }
    // Changes only what getConnectionStatus reports; connect() and disconnect() leave it alone.
    void setStatus(int status) { status_ = status; }
    // Until this is called getDeviceByName returns null. Afterwards one entry, with this softphone
    // flag, answers to any name.
    void setDeviceEntry(bool softphone, bool present = true);
    void addLine(const std::string& number, const std::string& label, bool registered);
    void setLineRegistered(std::size_t index, bool registered);
    void setRinger(bool present, int volume = 50);
    // The fallback for operations that match no key given to the overload below. It also covers
    // the ringer and default volume setters.
    void setResult(bool result) { result_ = result; }  // of every call operation
    // The key may match anywhere in the journaled text: "hold" covers all calls, "2.hold" also
    // matches call 12. Setting the same key again replaces its result, and keys cannot be removed.
    void setResult(const std::string& prefix, bool result);
    std::vector<std::string> journal();
    // Empties the journal only; scripted results stay in force.
    void clearJournal();
    std::shared_ptr<FakeCall> call(int id);

    // what the manager registered
    std::vector<mrw::CC_Observer*> ccObservers;
    std::vector<mrw::Mrw_Observer*> mrwObservers;
    std::vector<mrw::ConnectionStatusObserver*> statusObservers;

    // ---- mrw::CallControlManager ----
    void addCCObserver(mrw::CC_Observer* o) override { ccObservers.push_back(o); }
    void removeCCObserver(mrw::CC_Observer* o) override;
    void addMrwObserver(mrw::Mrw_Observer* o) override { mrwObservers.push_back(o); }
    void removeMrwObserver(mrw::Mrw_Observer* o) override;
    void addConnectionStatusObserver(mrw::ConnectionStatusObserver* o) override { statusObservers.push_back(o); }
    void removeConnectionStatusObserver(mrw::ConnectionStatusObserver* o) override;
    void setMediaObserver(mrw::Media_Observer*) override {}
    void setFeatureList(const std::vector<int>&) override {}
    // Video and audio controls are absent, so code under test has to cope with null here; only the
    // ringer control can be provided.
    mrw::VideoControlPtr getVideoControl() override { return nullptr; }
    mrw::AudioControlPtr getAudioControl() override { return nullptr; }
    mrw::RingerControlPtr getRingerControl() override;
    void setDeviceManagerControl(std::shared_ptr<void>) override {}
    void setCertificateVerifier(mrw::CertificateVerifier*) override {}
    void setStorageHelper(mrw::StorageHelperPtr) override {}
    void setHttpHelper(mrw::HttpHelperPtr) override {}
    void setConnectionMode(int) override {}
    void setTftpAddress(const std::string&) override {}
    void setTftpServers(const std::vector<std::string>&) override {}
    void setMoveAudioPortOnVideoCall(bool) override {}
    void setBfcpEnabled(bool) override {}
    void setLocalIpAddresses(const std::string&, const std::string&, int) override {}
    void setSkarnEnabled(bool) override {}
    bool setSkarnClientModel(const std::string&) override { return true; }
    bool setSkarnClientVersion(const std::string&) override { return true; }
    bool setMacAddress(const std::string&) override { return true; }
    mrw::ConnectionFailureCode connect(int, const std::string&, const std::string&, bool,
                                       std::shared_ptr<void>) override {
        // Reports success at once without a change of status, so a test that needs a connected
        // manager also calls setStatus.
        return mrw::ConnectionFailureCodeEnum::eNoError;
    }
    void disconnect() override {}
    mrw::ConnectionStatus getConnectionStatus() const override {
        return static_cast<mrw::ConnectionStatus>(status_.load());
    }
    mrw::ExtensionMobilityFailureCode extensionMobilityLogin(const std::string&, const std::string&,
                                                             const std::string&, const mrw::SecureString&,
                                                             int) override {
        return mrw::ExtensionMobilityFailureCodeEnum::eNoError;
    }
    mrw::ExtensionMobilityFailureCode extensionMobilityLogout(const std::string&, const std::string&,
                                                              const mrw::SecureString&, int) override {
        return mrw::ExtensionMobilityFailureCodeEnum::eNoError;
    }
    mrw::CC_DevicePtr getActiveDevice() override;
    mrw::CallControlMode getCallControlMode() const override {
        return static_cast<mrw::CallControlMode>(mode_.load());
    }
    mrw::DeviceEntryPtr getDeviceByName(const std::string& name) override;
    bool setAnswerVideoPreference(int) override { return true; }
    bool setDefaultVolume(int v) override;
    int getDefaultVolume() const override { return defaultVolume_; }
    bool setResolutionWhiteList(const std::vector<mrw::Resolution>&) override { return true; }
    bool setMaxRxBandwidth(int) override { return true; }
    bool setMaxTxBandwidth(int) override { return true; }
    bool setMaxRxCodec(bool, int, int, int, int, int, int) override { return true; }
    bool setMaxTxCodec(bool, int, int, int, int, int, int) override { return true; }

    // used by the fake objects
    bool operation(const std::string& what);
    std::vector<mrw::CC_CallPtr> calls();
    std::vector<mrw::CC_LinePtr> lines();
    std::shared_ptr<FakeCall> createdCall(FakeCallState s);
    // Copied on each createCall, so calls created in a row share an id unless the test changes it
    // in between. Its noInfo flag also allows a created call without info.
    FakeCallState newCallTemplate;  // what createCall makes
    // Atomic because getDefaultVolume and the ringer's getVolume read without taking m_.
    std::atomic<int> defaultVolume_{50};
    std::atomic<int> ringerVolume_{50};

private:
    // Guards the lists, the journal, the keyed results and the presence flags. It is not
    // recursive, so a method holding it must not call operation, calls or lines.
    std::mutex m_;
    // Stored as FakeCall and not as the interface, so lookups by id can read state() without a
    // cast; calls() converts for outside callers.
    std::vector<std::shared_ptr<FakeCall>> calls_;
    std::vector<mrw::CC_LinePtr> lines_;
    std::vector<std::string> journal_;
    // Sorted by key, which settles which result wins when several keys match.
    std::map<std::string, bool> results_;
    bool result_ = true;
    bool devicePresent_ = true;
    bool entryPresent_ = false;
    bool entrySoftphone_ = false;
    bool ringerPresent_ = true;
    std::atomic<int> mode_{0};
    std::atomic<int> status_{0};
    // Made once in the constructor and returned as the same object each time, so its identity
    // survives setDevicePresent(false) and back.
    mrw::CC_DevicePtr device_;
};

// ---- the real call-control stand-in, registered ----

struct MorrowSession {
    MorrowSession();
    ~MorrowSession();
    // Registers the device with one line "1001" / "Alice"; false when it could not.
    bool registerDevice();
    mrw::CallControlManagerPtr manager;
    std::shared_ptr<mrw::HttpHelper> http;
    std::shared_ptr<mrw::StorageHelper> storage;
};

// ---- a temporary registry ----

struct TempRegistry {
    // Creates the directory and makes it the registry root; the destructor resets the root and
    // deletes the directory. Instances share that one root, so two must not be alive at the same
    // time.
    TempRegistry();
    ~TempRegistry();
    std::string root;
};

std::string makeTempDir();
void removeTree(const std::string& path);

// ---- the test plug-ins ----

std::string pluginPath(const std::string& name);  // "complete", "recorder", ...

// Reads the plug-in trace file that the test plug-ins append to.
struct PluginTrace {
    // Creates the file and puts its path in an environment variable, where the plug-ins look for
    // it. Construct it before a plug-in that should be traced runs; the destructor clears the
    // variable and deletes the file, so read lines() first.
    PluginTrace();
    ~PluginTrace();
    // Reads the file anew on each call, so later entries show up in a later call. A file that
    // cannot be opened gives an empty result.
    std::vector<std::string> lines() const;
    std::string path;
};

// The recording plug-in, while it is loaded.
struct RecorderView {
    // Empty journal when the recorder is not loaded.
    static std::vector<std::string> journal();
    // Does nothing when the recorder is not loaded.
    static void clear();
    // Null when the recorder is not loaded or does not export the function that supplies the
    // table.
    static const Accessory_CallControlAPI_v1_0_t* callControl();
    static bool loaded();
};

// ---- a callback table in C++ ----

// Notes from the C++ callback tables below, shared by all of them, in order.
void addNote(const std::string& note);
// Also empties the list. Call it at the start of a test to drop notes left by an earlier one.
std::vector<std::string> takeNotes();
std::string describeCall(const Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t** all, int32_t n);

// A callback table whose slots note "T<N> <slot> <arguments>"; any slot can be
// set to null. setLocaleResult is what its setLocale answers.
template <int N>
struct NotingTable {
    // Marks the table a note came from: NotingTable<2> writes "T2 onHold ...", so the order of
    // notes across several tables can be checked.
    static std::string tag() { return "T" + std::to_string(N) + " "; }
    // One value per N and not per object, because the callbacks are static and have no object to
    // ask. A test that changes it should put 0 back, as it lasts for the whole process.
    static int16_t& setLocaleResult() {
        static int16_t r = 0;
        return r;
    }
    static int16_t micMute() { addNote(tag() + "onMicrophoneAudioMute"); return 0; }
    static int16_t micUnmute() { addNote(tag() + "onMicrophoneAudioUnmute"); return 0; }
    static int16_t videoStart() { addNote(tag() + "onVideoStart"); return 0; }
    static int16_t videoStop() { addNote(tag() + "onVideoStop"); return 0; }
// The call slots share one signature, so the macro makes one function each; #slot turns the name
// into the text of the note, which keeps the two identical.
#define NOTING_CALL(slot)                                                                        \
    static int16_t slot(Accessory_CallInfo_v1_0_t* c, Accessory_CallInfo_v1_0_t** a, int32_t n) { \
        addNote(tag() + #slot + " " + describeCall(c, a, n));                                      \
        return 0;                                                                                  \
    }
    NOTING_CALL(onOffHook)
    NOTING_CALL(onReorder)
    NOTING_CALL(onBusy)
    NOTING_CALL(onIncoming)
    NOTING_CALL(onCallWaiting)
    NOTING_CALL(onConnected)
    NOTING_CALL(onHold)
    NOTING_CALL(onOnHook)
    NOTING_CALL(onRemoteAlerting)
#undef NOTING_CALL
    static int16_t speakerVolume(int32_t t, int32_t l) {
        addNote(tag() + "onSpeakerVolumeChanged " + std::to_string(t) + " " + std::to_string(l));
        return 0;
    }
    static int16_t speakerMute(int32_t t) { addNote(tag() + "onSpeakerAudioMute " + std::to_string(t)); return 0; }
    static int16_t activeDevice(int32_t t, const char* id, const char* name) {
        // id and name are appended as C strings, so neither may be null; the other callbacks with
        // text arguments need the same.
        addNote(tag() + "onActiveDeviceChanged " + std::to_string(t) + " " + id + " " + name);
        return 0;
    }
    static int16_t voicemail(int32_t v) { addNote(tag() + "onVoicemail " + std::to_string(v)); return 0; }
    static int16_t micVolume(const char* id, int32_t l) {
        addNote(tag() + "setDeviceMicrophoneVolume " + id + " " + std::to_string(l));
        return 0;
    }
    static int16_t spkVolume(const char* id, int32_t l) {
        addNote(tag() + "setDeviceSpeakerVolume " + id + " " + std::to_string(l));
        return 0;
    }
    static int16_t status(int32_t s) { addNote(tag() + "onPhoneRegistrationStatusChanged " + std::to_string(s)); return 0; }
    static int16_t lines(Accessory_Subscriber_Info** l, int32_t n) {
        std::string text = tag() + "notifySubscriberNumbers " + std::to_string(n);
        // Each line is added as number and label: one line "1001" with label "Alice" gives
        // "notifySubscriberNumbers 1 1001|Alice".
        for (int32_t i = 0; i < n; ++i) text += std::string(" ") + l[i]->lineNumber + "|" + l[i]->lineLabel;
        addNote(text);
        return 0;
    }
    static int16_t digits(const char* d) { addNote(tag() + "onDialDigitsEntered " + d); return 0; }
    static int16_t locale(const char* l) {
        addNote(tag() + "setLocale " + l);
        // The note is written whatever the answer is, so a test sees the attempt even when the
        // locale is refused.
        return setLocaleResult();
    }

    // Filled by position, so the order must follow the members of Accessory_Callbacks_v1_0_t. Many
    // slots share a signature, such as the mute and video ones, and a swap among them would still
    // compile. The table belongs to the object, so setting a slot to null affects this one only,
    // even among tables with the same N.
    Accessory_Callbacks_v1_0_t table{micMute,    micUnmute,     videoStart,    videoStop,     onOffHook,
                                     onReorder,  onBusy,        onIncoming,    onCallWaiting, onConnected,
                                     onHold,     onOnHook,      onRemoteAlerting, speakerVolume, speakerMute,
                                     activeDevice, voicemail,   micVolume,     spkVolume,     status,
                                     lines,      digits,        locale};
};

// Waits for the manager's dispatcher to run everything queued so far.
void drain(const std::shared_ptr<zvf::accessory::AccessoryProvider>& provider);

}  // namespace fennicktest
