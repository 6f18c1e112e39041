// Wexley: the second headset vendor's accessory plug-in. It starts the vendor's
// SDK process, talks to it over a loopback TCP link in XML messages and mirrors
// the softphone's calls towards it.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MessageCutter.h"
#include "SdkMessage.h"
#include "fennick/AccessoryPluginAPI.h"

namespace wexley {

enum LogLevel { kError = 2, kInfo = 4 };

extern const char* const kSdkExecutable;  // "NurvoSDK.exe"
extern const char* const kSdkArgument;    // "-initiateListener"
extern const char* const kSdfName;        // "Norvel Torlix"

// ---- logging and host tables ----
void pluginLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The host's call-control table. Once unloading has begun it is a table whose every
// entry refuses (-1) without reaching the host.
const Accessory_CallControlAPI_v1_0_t* hostApi();
// Looks the table up at each call: for handlers that hold it across waits.
struct HostApi {
    const Accessory_CallControlAPI_v1_0_t* operator->() const { return hostApi(); }
    explicit operator bool() const { return hostApi() != nullptr; }
};
// True from the start of uninitialize (or of a failed initialize's clean-up).
bool unloading();

// ---- shared helpers ----
std::string vendorIdLower();  // "vid_xxxx"
std::string vendorIdUpper();  // "VID_XXXX"
bool isVendorDevice(const std::string& text);
std::string vendorDevicePart(const std::string& text);
size_t findNoCase(const std::string& text, const std::string& part);
std::string getHeadsetIconPath();

// .NET presence from the registry.
bool isNetFramework35Installed();
bool isNetFramework45Installed();
bool isNetFramework451Installed();
bool isNetFramework452Installed();

// ---- the call mirror, shared by the host's callbacks and the SDK events ----
struct Mirror {
    std::mutex m;  // never held across host calls, waits or sends
    int callCount = 0;
    int lastConnectedCallId = -1;
    int resumeCallId = 0;
    std::string activeDeviceId, subscriberNumber, lastDialedNumber;
    bool holdFromHeadset = false, softphoneMutedByHeadset = false, muteReported = false,
         headsetMuteRequested = false, offHookSeen = false, skipDeviceDelay = false, rejectFromHeadset = false,
         incomingPendingDevice = false, incomingDuringOutgoing = false, endedWithIncomingWaiting = false,
         noNetwork = false, signedIn = false;
    std::vector<int> reportedCalls, outgoingCalls, heldCalls, answeredCalls, rejectedCalls, waitingIncomingCalls;
    // Polled by waits on the other thread.
    std::atomic<bool> headsetActionPending{false}, redialPending{false}, resumePending{false};

    void resetCallDataLocked(bool keepRedial = false);
    void removeCallFromListsLocked(int id);
    void resetAll();
};
Mirror& mirror();

bool listHas(const std::vector<int>& list, int id);
void listRemove(std::vector<int>& list, int id);

// Test hook: scales every wait of the plug-in (1 = as specified).
void setWaitScale(double scale);
// Ends at once when unloading begins.
void waitMs(int ms);

// ---- the SDK link ----
class CPluginSDKListener {
public:
    static CPluginSDKListener* getInstance();
    // Callers on other threads keep the listener alive while they use it.
    static std::shared_ptr<CPluginSDKListener> existing();
    static void destroyInstance();

    bool startSDKListener();
    bool stopSDKListener();
    int sendMessage(const CSDKMessage& message);
    bool sdkConnected() const { return sdkConnected_; }
    std::string sdkDeviceId();
    void setSdkDeviceId(const std::string& id);

    // One received document, then the event dispatch.
    void handleReceiveData(const char* text);
    void handleSDKEvent(const std::string& name, const CSDKMessage& record);

    // Request and response builders.
    void reqEstablishConnection();
    void reqTerminateConnection();
    void reqSimple(const char* name);                              // ReqID, SFID
    void reqCall(const char* name, int callId, bool callerName, const std::string& caller = {});
    void reqAccepted(const char* name, int callId, int hsStatus);
    void reqActiveDeviceChanged(const std::string& headsetPath, int hsStatus);
    void respMuteStatus(bool muted);
    void respRedial(int returnCode, const std::string& placedTo);
    void respOffHook(int returnCode);

private:
    CPluginSDKListener() = default;
    ~CPluginSDKListener();
    void receiveDataFromSDK();
    void setDeviceFrom(const CSDKMessage& record);
    int fetchCalls(std::vector<Accessory_CallInfo_v1_0_t>& records, bool* incomingWaiting);
    void onInCallAccepted(const CSDKMessage& r);
    void onCallEnded(const CSDKMessage& r);
    void onOffHook(const CSDKMessage& r);
    void onRedial(const CSDKMessage& r);
    void onCallOnHold(const CSDKMessage& r);
    void onHeldCallResumed(const CSDKMessage& r);

    int socket_ = -1;
    std::mutex sendLock_;
    std::thread receiveThread_;
    std::atomic<bool> sdkConnected_{false};
    std::mutex deviceLock_;
    std::string sdkDeviceId_;
    MessageCutter cutter_;
};

int loadPDSFile();
// Numbers shared by the link's messages.
struct LinkNumbers {
    std::atomic<int32_t> requestCounter{1};
    std::atomic<int32_t> lastIDForResponse{0};
    std::mutex sfidLock;
    std::string sfid;
};
LinkNumbers& linkNumbers();

// ---- the plug-in core: SDK process and link ----
class CPluginCore {
public:
    static CPluginCore* getInstance();
    static CPluginCore* existing();
    static void resetInstance();
    bool startPluginSDK();

private:
    CPluginCore() = default;
    int pidfd_ = -1;
    int pid_ = 0;
    bool startedByPlugin_ = false;
};

namespace CPluginUtility {
bool IsPluginSDKRunning();
std::string getSDKRegistryPath();
}  // namespace CPluginUtility

extern std::atomic<bool> coreInitFailed;

void cleanup();

// ---- the callbacks registered with the host ----
int16_t onMicrophoneAudioMute();
int16_t onMicrophoneAudioUnmute();
int16_t onOffHook(Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t** calls, int32_t count);
int16_t onBusy(Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t** calls, int32_t count);
int16_t onIncoming(Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t** calls, int32_t count);
int16_t onCallWaiting(Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t** calls, int32_t count);
int16_t onConnected(Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t** calls, int32_t count);
int16_t onHold(Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t** calls, int32_t count);
int16_t onOnHook(Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t** calls, int32_t count);
int16_t onRemoteAlerting(Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t** calls, int32_t count);
int16_t onActiveDeviceChanged(int32_t type, const char* deviceId, const char* deviceName);
int16_t onPhoneRegistrationStatusChanged(int32_t status);
int16_t notifySubscriberNumbers(Accessory_Subscriber_Info** lines, int32_t count);
void processOnHookCallback(int id);
void clearAllCallRelatedData();
void processSignOut();

}  // namespace wexley

extern "C" {
__attribute__((visibility("default"))) int16_t initialize(Accessory_GetAPIFunc_t getAccessoryAPI);
__attribute__((visibility("default"))) int16_t uninitialize(void);
}
