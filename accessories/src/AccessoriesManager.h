// The one object behind the provider: observes the call-control library, keeps the
// accessory call records and subscriber lines, runs the dispatcher thread, serves
// the plug-in interface and carries out the headsets' commands.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fennick/AccessoryProvider.h"
#include "morrow/CallControl.h"
#include "tesk/Tesk.h"
#include "Loggers.h"
#include "Sync.h"

namespace zvf {
namespace accessory {

class PluginLoader;

typedef std::unique_ptr<Accessory_CallInfo_v1_0_t> CallRecordPtr;
typedef std::vector<CallRecordPtr> CallRecordList;

// Value tables between the call-control library and the plug-in interface.
Accessory_CallState toAccessoryCallState(int mrwCallState);
Accessory_CallDirection toAccessoryCallDirection(int mrwCallDirection);
int toMrwVideoPreference(int videoPreference);
bool isControllableCallState(const mrw::CC_CallInfoPtr& info);
// Copies text into a fixed field, cut at the field with a terminating NUL.
void copyToField(char* field, std::size_t fieldSize, const std::string& text);

class AccessoriesManager : public AccessoryProvider,
                           public mrw::CC_Observer,
                           public mrw::Mrw_Observer,
                           public mrw::ConnectionStatusObserver {
public:
    explicit AccessoriesManager(mrw::CallControlManagerPtr callControlManager);
    ~AccessoriesManager() override;

    // ---- provider ----
    void setPreferences(AccessoryPreferenceSettings* preferences) override;
    void setDeviceActionController(AccessoryDeviceActionsController* controller) override;
    void setCallActionController(AccessoryCallActionsController* controller) override;
    bool onVolumeChanged(Accessory_AudioType type, int level) override;
    bool onSpeakerMute(Accessory_AudioType type) override;
    bool onDialDigitsEntered(std::string digits) override;
    bool onActiveDeviceChanged(Accessory_AccessoryType type, std::string deviceId, std::string deviceName) override;
    bool setDeviceMicrophoneVolume(std::string deviceId, int level) override;
    bool setDeviceSpeakerVolume(std::string deviceId, int level) override;
    void setDoNotDisturb(bool enabled) override;
    bool setLocale(std::string locale) override;
    void ignorePlugin(const char* libraryFileName) override;
    Accessory_PluginLoaderResult loadPluginsFromSystemDefault() override;
    Accessory_PluginLoaderResult loadPluginsFromDirectory(const char* folder) override;
    void setProduct(Accessory_PluginProductName product) override;

    // ---- work run on the dispatcher thread ----
    virtual void processOnCallControlModeChange(mrw::CallControlMode mode);
    virtual void processOnLineEvent(mrw::CC_LineEvent event, mrw::CC_LinePtr line, mrw::CC_LineInfoPtr info);
    virtual void processOnCallEvent(mrw::CC_CallEvent event, mrw::CC_CallPtr call, mrw::CC_CallInfoPtr info);
    virtual void processOnConnectionStatusChange(mrw::ConnectionStatus status);
    virtual void processOnActiveDeviceChanged(Accessory_AccessoryType type, std::string deviceId,
                                              std::string deviceName);

    // ---- call-control observers (library threads) ----
    void onLineEvent(mrw::CC_LineEvent event, mrw::CC_LinePtr line, mrw::CC_LineInfoPtr info) override;
    void onCallEvent(mrw::CC_CallEvent event, mrw::CC_CallPtr call, mrw::CC_CallInfoPtr info) override;
    void onCallControlModeChange(mrw::CallControlMode mode) override;
    void onConnectionStatusChange(mrw::ConnectionStatus status) override;

    // ---- plug-in interface ----
    static void getAccLibInvokableAPIs(Accessory_CallControlAPI_v1_0_t* table);
    int16_t registerCallbacks(const Accessory_Callbacks_v1_0_t* table);
    int16_t unregisterCallbacks(const Accessory_Callbacks_v1_0_t* table);
    // Removes the tables that a library about to be released left registered: those
    // that lie in it or point into it, as `inLibrary` tells. Returns how many went.
    std::size_t dropCallbacksOf(const std::function<bool(const void*)>& inLibrary);
    int16_t isMicrophoneMuted();
    int16_t isVideoSending();

    // ---- call records ----
    static int convertCallToInt(const std::string& handle);
    Accessory_CallInfo_v1_0_t* createAccCallInfo(const mrw::CC_CallPtr& call, const mrw::CC_CallInfoPtr& info);
    bool updateAccCallInfo(const mrw::CC_CallPtr& call, const mrw::CC_CallInfoPtr& info,
                           Accessory_CallInfo_v1_0_t* record);
    bool updateAccCallInfoVector(const mrw::CC_CallPtr& call, const mrw::CC_CallInfoPtr& info);
    bool deleteAccCallInfoFromMap(const mrw::CC_CallPtr& call);
    bool callInfoChanged(const mrw::CC_CallInfoPtr& info);
    static std::string getRemoteNameFromCallInfo(const mrw::CC_CallInfoPtr& info);
    static std::string getRemoteNumberFromCallInfo(const mrw::CC_CallInfoPtr& info);
    int getAllCallInfo(Accessory_CallInfo_v1_0_t** buffers, int n);
    int getAllCallsFromMrw();
    mrw::CC_CallPtr getFirstControlableCall();
    bool hasConnectedCall();
    mrw::CC_CallPtr getCallPtrByAccCallID(int id);
    mrw::CC_CallPtr getCallPtrByMrwCallID(const std::string& id);
    mrw::CC_CallPtr getCallPtrByStateAndDirection(Accessory_CallState state, Accessory_CallDirection direction,
                                                  bool strict);
    mrw::CC_CallPtr getCallPtrToEndCall();
    mrw::CC_CallPtr getCallPtrByCapability(int capability);
    mrw::CC_CallPtr getCallPtrByCallState(int state);
    mrw::CC_LinePtr getFirstLineOfActiveDevice();

    // ---- notifications ----
    void notifyObserversOfCallEvent(const mrw::CC_CallPtr& call, const mrw::CC_CallInfoPtr& info);
    void notifyObserversOfVoicemail();
    int buildAccCallListForLibs(const mrw::CC_CallPtr& call, const mrw::CC_CallInfoPtr& info,
                                Accessory_CallInfo_v1_0_t* current, CallRecordList& list);
    void handleCallEnded(const mrw::CC_CallPtr& call, const mrw::CC_CallInfoPtr& info);

    // ---- registration and lines ----
    void handleRegStateOrModeChange(const mrw::CC_LinePtr& line, const mrw::CC_LineInfoPtr& info);
    bool isSoftphone();
    void clearMapSubscriberLines();
    int getSubscriberInfo(Accessory_Subscriber_Info** buffers, int numberOfLines);
    int getVoicemails(int32_t* unread);

    // ---- headset commands ----
    int16_t makeCall(const char* deviceId, const char* digits);
    int16_t answerCall(const char* deviceId);
    int16_t answerCallWithDeviceType(int32_t accessoryType);
    int16_t endCall(const char* deviceId);
    int16_t sendDigit(const char* deviceId, int32_t digit);
    int16_t micAudioMute(const char* deviceId);
    int16_t micAudioUnmute(const char* deviceId);
    int16_t startVideo(const char* deviceId);
    int16_t stopVideo(const char* deviceId);
    int16_t hold(const char* deviceId);
    int16_t resume(const char* deviceId);
    int16_t redial(const char* deviceId);
    int16_t rejectCall(const char* deviceId);
    int16_t dialVoicemail(const char* deviceId);
    int16_t speakerVolumeUp(const char* deviceId);
    int16_t speakerVolumeDown(const char* deviceId);
    int16_t onDeviceMicVolumeChanged(const char* deviceId, int32_t level);
    int16_t onDeviceSpeakerVolumeChanged(const char* deviceId, int32_t level);
    int16_t activeDeviceChanged(const char* deviceId);
    int16_t setDefaultAudioPath(int32_t accessoryType);
    bool setVolume(bool increase);

    short notifyAccessoryDeviceActionControllers(Accessory_EventType event, const std::string& deviceId);
    short notifyAccessoryDeviceActionControllers(Accessory_EventType event, const std::string& deviceId,
                                                 int volumeLevel);
    short notifyAccessoryDeviceActionControllers(Accessory_EventType event, Accessory_AccessoryType type);
    std::string notifyAccessoryCallActionControllers(Accessory_EventType event);
    short notifyAccessoryMakeCallAction(const std::string& deviceId, std::string& number);
    short notifyAccessoryVisualVoicemail();

    // ---- state, as the tests read it ----
    Accessory_PhoneConnectionStatus phoneConnectionStatus() const { return phoneStatus_.load(); }
    int lastHeldCallId() const { return lastHeldCallId_.load(); }
    bool callWaiting() const { return callWaiting_; }
    bool callConnected() const { return callConnected_; }
    int unreadVoicemails() const { return unreadVoicemailsPresent_.load(); }
    std::vector<Accessory_CallInfo_v1_0_t> callRecords();
    std::size_t callIdMapSize();
    std::size_t subscriberLineCount();
    // Waits until everything queued on the dispatcher so far has run.
    void drainDispatcher();
    bool onDispatcherThread() const { return dispatcherThread_.isCurrentThread(); }

private:
    template <typename Fn>
    void forEachTable(Fn fn);
    template <typename Slot, typename... Args>
    bool callSlot(const Accessory_Callbacks_v1_0_t* table, Slot Accessory_Callbacks_v1_0_t::*slot,
                  const char* nullWarning, Args... args);
    void walkMicrophoneState(bool muted, const char* muteWarning, const char* unmuteWarning);
    void walkVideo(const mrw::CC_CallInfoPtr& info, const char* startMessage);
    void sendPhoneStatus(Accessory_PhoneConnectionStatus status);
    mrw::CC_DevicePtr activeDevice();
    void setActiveDevice(mrw::CC_DevicePtr device);
    mrw::CC_DevicePtr refreshActiveDevice();
    std::vector<mrw::CC_CallPtr> activeDeviceCalls();
    int videoDirection();
    bool registered() const;
    int16_t commonCall(const char* deviceId, const char* action, Accessory_EventType event,
                       mrw::CC_CallPtr (AccessoriesManager::*choose)(), const char* noCall, int capability,
                       const char* noCapability, int noCapabilityLevel, bool (*invoke)(mrw::CC_Call&, int),
                       int argument, const char* success, const char* failure);
    mrw::CC_CallPtr connectedCall();
    // Steps 1 to 4 of a device command: a device id, the phone registered, the UC
    // application agreeing. video, when given, gets the video direction before the
    // application is asked.
    bool commandGoesAhead(const char* deviceId, const char* action, Accessory_EventType event, int* video = nullptr);
    // A new call on the active device; logs noCall when none can be made.
    mrw::CC_CallPtr newCall(const char* noCall);
    // Answers the chosen incoming call.
    int16_t answerChosen(const mrw::CC_CallPtr& call, int video, const char* noCapability);

    mrw::CallControlManagerPtr callControlManager_;
    std::mutex activeDeviceMutex_;
    mrw::CC_DevicePtr activeDevice_;
    mrw::ConnectionStatus lastConnectionStatus_ = mrw::ConnectionStatusEnum::eNone;
    std::atomic<Accessory_PhoneConnectionStatus> phoneStatus_{ACCESSORY_PHONE_NOT_REGISTERED};
    std::atomic<bool> doNotDisturb_{false};
    bool callConnected_ = false;
    bool callWaiting_ = false;
    std::atomic<int> unreadVoicemailsPresent_{0};
    std::unique_ptr<PluginLoader> pluginLoader_;
    tesk::WorkerThread dispatcherThread_;
    std::atomic<AccessoryCallActionsController*> callActionController_{nullptr};
    std::atomic<AccessoryDeviceActionsController*> deviceActionController_{nullptr};
    std::atomic<AccessoryPreferenceSettings*> preferences_{nullptr};
    CallRecordList callList_;
    std::map<int, mrw::CC_CallPtr> mapAccCallId_;
    Mutex callListMutex_, callIdMapMutex_, callbackMutex_, subscriberLineMutex_;
    std::set<const Accessory_Callbacks_v1_0_t*> callbacks_;
    std::map<mrw::CC_LinePtr, std::unique_ptr<Accessory_Subscriber_Info>> subscriberLines_;
    std::atomic<int> lastHeldCallId_{-1};
};

// The callback walk: under the callback mutex, every registered table in ascending
// address order. The walk goes over a copy of the set, so a plug-in that registers
// or unregisters a table from inside its callback cannot derail it: a table added
// meanwhile is called from the next walk on, a table removed is skipped from the
// moment unregisterCallbacks returned.
template <typename Fn>
void AccessoriesManager::forEachTable(Fn fn) {
    ScopedLock lock(callbackMutex_);
    if (callbacks_.empty()) return;
    const std::vector<const Accessory_Callbacks_v1_0_t*> tables(callbacks_.begin(), callbacks_.end());
    for (const Accessory_Callbacks_v1_0_t* t : tables) {
        if (!t || callbacks_.count(t) == 0) continue;
        fn(t);
    }
}

// Calls one slot of a table that is still registered; a null slot logs the
// warning (none when nullWarning is null). True when the slot was called.
template <typename Slot, typename... Args>
bool AccessoriesManager::callSlot(const Accessory_Callbacks_v1_0_t* table, Slot Accessory_Callbacks_v1_0_t::*slot,
                                  const char* nullWarning, Args... args) {
    if (!table || callbacks_.count(table) == 0) return false;
    Slot fn = table->*slot;
    if (!fn) {
        if (nullWarning) EVT_LOG(ZVF_LOG_WARN, nullWarning);
        return false;
    }
    fn(args...);
    return true;
}

}  // namespace accessory
}  // namespace zvf
