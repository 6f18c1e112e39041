// The plug-in interface: getAccessoryAPI, the call-control and logger tables.
// Every entry checks its arguments before it reaches the manager: a plug-in is
// code from outside, and a bad pointer or size must cost it a refusal, not the
// process.
#include "PluginApi.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "AccessoriesManager.h"

namespace zvf {
namespace accessory {

namespace {

// The manager the entries act on, held as a bare pointer without ownership. It is atomic because
// setPluginApiManager may swap it while plug-in threads load it.
std::atomic<AccessoriesManager*> g_manager{nullptr};

// Entries nested on this thread. An entry can run inside another when a callback calls back into
// the interface, so a count is kept: a plain flag would be cleared too early by the inner return.
thread_local int t_entryDepth = 0;
thread_local std::shared_ptr<PluginEntryExit> t_entryExit;

// Longest device id or digit string taken from a plug-in.
constexpr std::size_t kMaxPluginText = 256;

// Reads at most 257 bytes, so text without a terminator cannot send the scan further: 256
// characters pass, 257 are refused. Null is not too long; a caller that needs a string must test
// for it.
bool textTooLong(const char* text) { return text && ::strnlen(text, kMaxPluginText + 1) > kMaxPluginText; }

// The manager for a command with a device id, or null (logged) when the call
// cannot go on.
AccessoriesManager* forDevice(const char* deviceId) {
    if (textTooLong(deviceId)) {
        API_LOG(ZVF_LOG_WARN, "deviceId is longer than " << kMaxPluginText << " characters, returning -1");
        return nullptr;
    }
    // Loaded once, so that the pointer tested is the pointer returned even if setPluginApiManager
    // changes it in between.
    AccessoriesManager* m = g_manager.load();
    if (!m) API_LOG(ZVF_LOG_WARN, "No accessories manager to serve the plug-in, returning -1");
    return m;
}

AccessoriesManager* manager() {
    AccessoriesManager* m = g_manager.load();
    if (!m) API_LOG(ZVF_LOG_WARN, "No accessories manager to serve the plug-in, returning -1");
    return m;
}

int16_t apiGetAllCallInfo(Accessory_CallInfo_v1_0_t** calls, int32_t capacity) {
    // Declared first in the entry so that it is destroyed last, after the manager has done its
    // work; the same holds in the other entries that reach the manager.
    PluginEntryScope entry;
    if (!calls || capacity < 0) {
        API_LOG(ZVF_LOG_WARN, "getAllCallInfo given no buffer array or a negative capacity, returning -1");
        return -1;
    }
    AccessoriesManager* m = manager();
    return m ? static_cast<int16_t>(m->getAllCallInfo(calls, capacity)) : -1;
}

int16_t apiGetVoicemails(int32_t* unread) {
    PluginEntryScope entry;
    AccessoriesManager* m = manager();
    return m ? static_cast<int16_t>(m->getVoicemails(unread)) : -1;
}

int16_t apiGetSubscriberInfo(Accessory_Subscriber_Info** lines, int32_t numberOfLines) {
    PluginEntryScope entry;
    AccessoriesManager* m = manager();
    return m ? static_cast<int16_t>(m->getSubscriberInfo(lines, numberOfLines)) : -1;
}

int16_t apiMakeCall(const char* deviceId, const char* digits) {
    PluginEntryScope entry;
    // The digits are tested here because forDevice looks only at the device id. Both lengths are
    // settled before the manager is asked to call.
    if (textTooLong(digits)) {
        API_LOG(ZVF_LOG_WARN, "digits longer than " << kMaxPluginText << " characters, returning -1");
        return -1;
    }
    AccessoriesManager* m = forDevice(deviceId);
    return m ? m->makeCall(deviceId, digits) : -1;
}

// Builds one entry for each command whose sole argument is a device id. The name serves twice:
// answerCall yields the function api_answerCall, which calls m->answerCall. A command added here
// also needs its line in getAccLibInvokableAPIs, or plug-ins cannot reach it.
#define DEVICE_ENTRY(name)                                  \
    int16_t api_##name(const char* deviceId) {              \
        PluginEntryScope entry;                             \
        AccessoriesManager* m = forDevice(deviceId);        \
        return m ? m->name(deviceId) : -1;                  \
    }
DEVICE_ENTRY(answerCall)
DEVICE_ENTRY(endCall)
DEVICE_ENTRY(micAudioMute)
DEVICE_ENTRY(micAudioUnmute)
DEVICE_ENTRY(startVideo)
DEVICE_ENTRY(stopVideo)
DEVICE_ENTRY(speakerVolumeUp)
DEVICE_ENTRY(speakerVolumeDown)
DEVICE_ENTRY(hold)
DEVICE_ENTRY(resume)
DEVICE_ENTRY(redial)
DEVICE_ENTRY(activeDeviceChanged)
DEVICE_ENTRY(rejectCall)
DEVICE_ENTRY(dialVoicemail)
#undef DEVICE_ENTRY

int16_t apiAnswerCallWithDeviceType(int32_t type) {
    PluginEntryScope entry;
    AccessoriesManager* m = manager();
    return m ? m->answerCallWithDeviceType(type) : -1;
}

int16_t apiSendDigit(const char* deviceId, int32_t digit) {
    PluginEntryScope entry;
    AccessoriesManager* m = forDevice(deviceId);
    return m ? m->sendDigit(deviceId, digit) : -1;
}

int16_t apiIsMicrophoneMuted() {
    PluginEntryScope entry;
    AccessoriesManager* m = manager();
    return m ? m->isMicrophoneMuted() : -1;
}

int16_t apiIsVideoSending() {
    PluginEntryScope entry;
    AccessoriesManager* m = manager();
    return m ? m->isVideoSending() : -1;
}

int16_t apiOnDeviceMicVolumeChanged(const char* deviceId, int32_t level) {
    PluginEntryScope entry;
    AccessoriesManager* m = forDevice(deviceId);
    return m ? m->onDeviceMicVolumeChanged(deviceId, level) : -1;
}

int16_t apiOnDeviceSpeakerVolumeChanged(const char* deviceId, int32_t level) {
    PluginEntryScope entry;
    AccessoriesManager* m = forDevice(deviceId);
    return m ? m->onDeviceSpeakerVolumeChanged(deviceId, level) : -1;
}

// Gives the reserved slot something callable, so that a plug-in calling it gets 0 and not a jump
// through null. It touches no manager and needs no scope.
int16_t apiReserved() { return 0; }

int16_t apiRegisterCallbacks(Accessory_Callbacks_v1_0* table) {
    PluginEntryScope entry;
    AccessoriesManager* m = manager();
    return m ? m->registerCallbacks(table) : -1;
}

int16_t apiUnregisterCallbacks(Accessory_Callbacks_v1_0* table) {
    PluginEntryScope entry;
    AccessoriesManager* m = manager();
    return m ? m->unregisterCallbacks(table) : -1;
}

int16_t apiSetDefaultAudioPath(int32_t type) {
    PluginEntryScope entry;
    AccessoriesManager* m = manager();
    return m ? m->setDefaultAudioPath(type) : -1;
}

}  // namespace

PluginEntryScope::PluginEntryScope() { ++t_entryDepth; }

// Only the outermost scope goes past the first line: at depth 2 the inner one counts down to 1 and
// returns. The gate is swapped into a local before it opens, which leaves the thread's slot empty
// for the next entry and keeps the object alive while open() runs.
PluginEntryScope::~PluginEntryScope() {
    if (--t_entryDepth > 0 || !t_entryExit) return;
    std::shared_ptr<PluginEntryExit> exit;
    exit.swap(t_entryExit);
    exit->open();
}

bool inPluginEntry() { return t_entryDepth > 0; }

// Sets the flag under the mutex, so a waiter either sees open_ already true or is asleep and gets
// woken. The gate does not close again, and all its waiters are released.
void PluginEntryExit::open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
}

// Returns at once if the gate is already open. It must not be called on the thread whose entry it
// stands for: that entry could not return while waiting, so the gate would never open.
void PluginEntryExit::wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return open_; });
}

// Makes the gate on the first request and returns the same one for the rest of the outermost
// entry, nested entries included. Ask on the plug-in's own thread and wait on another, since both
// the depth and the gate are thread-local.
std::shared_ptr<PluginEntryExit> currentPluginEntryExit() {
    if (t_entryDepth == 0) return nullptr;
    if (!t_entryExit) t_entryExit = std::make_shared<PluginEntryExit>();
    return t_entryExit;
}

void setPluginApiManager(AccessoriesManager* m) { g_manager = m; }
AccessoriesManager* pluginApiManager() { return g_manager.load(); }

// Writes plain function addresses. The entries look up the manager anew on each call, so a table
// fetched before a manager exists begins to work once one is set. The pointer must not be null,
// which getAccessoryAPI sees to.
void AccessoriesManager::getAccLibInvokableAPIs(Accessory_CallControlAPI_v1_0_t* t) {
    API_LOG(ZVF_LOG_INFO, "Setting Accessories Call Control API callbacks");
    t->getAllCallInfo = apiGetAllCallInfo;
    t->getVoicemails = apiGetVoicemails;
    t->getSubscriberInfo = apiGetSubscriberInfo;
    t->makeCall = apiMakeCall;
    t->answerCall = api_answerCall;
    t->answerCallWithDeviceType = apiAnswerCallWithDeviceType;
    t->endCall = api_endCall;
    t->sendDigit = apiSendDigit;
    t->micAudioMute = api_micAudioMute;
    t->micAudioUnmute = api_micAudioUnmute;
    t->isMicrophoneMuted = apiIsMicrophoneMuted;
    t->startVideo = api_startVideo;
    t->stopVideo = api_stopVideo;
    t->isVideoSending = apiIsVideoSending;
    t->speakerVolumeUp = api_speakerVolumeUp;
    t->speakerVolumeDown = api_speakerVolumeDown;
    t->onDeviceMicVolumeChanged = apiOnDeviceMicVolumeChanged;
    t->onDeviceSpeakerVolumeChanged = apiOnDeviceSpeakerVolumeChanged;
    t->hold = api_hold;
    t->resume = api_resume;
    t->redial = api_redial;
    t->activeDeviceChanged = api_activeDeviceChanged;
    t->reserved = apiReserved;
    t->registerCallbacks = apiRegisterCallbacks;
    t->unregisterCallbacks = apiUnregisterCallbacks;
    t->rejectCall = api_rejectCall;
    t->dialVoicemail = api_dialVoicemail;
    t->setDefaultAudioPath = apiSetDefaultAudioPath;
}

// Keeps the pointer, not a copy of the table, so the table has to outlive its registration.
int16_t AccessoriesManager::registerCallbacks(const Accessory_Callbacks_v1_0_t* table) {
    ScopedLock lock(callbackMutex_);
    callbacks_.insert(table);
    return 0;
}

int16_t AccessoriesManager::unregisterCallbacks(const Accessory_Callbacks_v1_0_t* table) {
    ScopedLock lock(callbackMutex_);
    callbacks_.erase(table);
    return 0;
}

// Removes the tables tied to a library, as told by inLibrary, and returns how many went. A table
// counts when it lies in the library or when one of its function pointers does; null entries are
// left alone.
std::size_t AccessoriesManager::dropCallbacksOf(const std::function<bool(const void*)>& inLibrary) {
    static_assert(sizeof(Accessory_Callbacks_v1_0_t) % sizeof(void (*)()) == 0, "a table is only slots");
    // The table is read as a row of function pointers, so new slots are covered without being
    // named here; 160 bytes with 8-byte pointers would make 20 slots.
    constexpr std::size_t kSlots = sizeof(Accessory_Callbacks_v1_0_t) / sizeof(void (*)());
    ScopedLock lock(callbackMutex_);
    std::size_t dropped = 0;
    for (auto it = callbacks_.begin(); it != callbacks_.end();) {
        const Accessory_Callbacks_v1_0_t* t = *it;
        bool owned = t && inLibrary(t);
        // A table of its own memory still runs the library's code.
        for (std::size_t i = 0; t && !owned && i < kSlots; ++i) {
            void (*slot)() = nullptr;
            // Copied out as bytes, since the slots have differing function types and only the
            // address is wanted.
            std::memcpy(&slot, reinterpret_cast<const char*>(t) + i * sizeof slot, sizeof slot);
            owned = slot && inLibrary(reinterpret_cast<const void*>(slot));
        }
        if (owned) {
            it = callbacks_.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    return dropped;
}

// Answers 1 for muted, 0 for not muted or no connected call, and -1 when the phone is not
// registered or the call gives no information.
int16_t AccessoriesManager::isMicrophoneMuted() {
    API_LOG(ZVF_LOG_INFO, "AM Device sent isMicrophoneMuted");
    if (!registered()) {
        API_LOG(ZVF_LOG_DEBUG, "Ignoring user event, phone not registered");
        return -1;
    }
    mrw::CC_CallPtr call = getCallPtrByStateAndDirection(CALL_STATE_CONNECTED, CALL_DIRECTION_NONE, false);
    if (!call) {
        API_LOG(ZVF_LOG_INFO, " No Connected Call Available");
        return 0;
    }
    mrw::CC_CallInfoPtr info = call->getCallInfo();
    if (!info) {
        API_LOG(ZVF_LOG_INFO, "Could not get Call-Info");
        return -1;
    }
    if (info->isAudioMuted()) {
        API_LOG(ZVF_LOG_DEBUG, "Audio is Muted");
        return 1;
    }
    API_LOG(ZVF_LOG_DEBUG, "Audio is UnMuted");
    return 0;
}

int16_t AccessoriesManager::isVideoSending() {
    API_LOG(ZVF_LOG_INFO, "AM Device sent isVideoSending");
    if (!registered()) {
        API_LOG(ZVF_LOG_DEBUG, "Ignoring user event, phone not registered");
        return -1;
    }
    mrw::CC_CallPtr call = getCallPtrByStateAndDirection(CALL_STATE_CONNECTED, CALL_DIRECTION_NONE, false);
    if (!call) {
        API_LOG(ZVF_LOG_INFO, "No Connected Call");
        return 0;
    }
    mrw::CC_CallInfoPtr info = call->getCallInfo();
    if (!info) {
        API_LOG(ZVF_LOG_INFO, "Could not get CallInfo");
        return 0;
    }
    const int direction = info->getVideoDirection();
    // Only directions 1 and 3 count as sending; another value, 0 or 2 for instance, answers 0.
    if (direction == 1 || direction == 3) {
        API_LOG(ZVF_LOG_DEBUG, "Video is Sending");
        return 1;
    }
    API_LOG(ZVF_LOG_DEBUG, "Video is not Sending");
    return 0;
}

// ---- logger table ----

int16_t pluginGetLogger(const char* pluginName, void** loggerHandle) {
    ACC_LOG(ZVF_LOG_INFO, "pluginName : " << (pluginName ? pluginName : ""));
    if (!loggerHandle) return -1;
    if (!pluginName || textTooLong(pluginName)) {
        ACC_LOG(ZVF_LOG_WARN, "getLogger given no plug-in name or one too long, returning -1");
        return -1;
    }
    // The prefix puts plug-in loggers under one branch: the name headset gives
    // zvf.accessory.headset.
    const std::string name = std::string("zvf.accessory.") + pluginName;
    ZvfLogger* logger = ZvfLogger_getLogger(name.c_str());
    *loggerHandle = logger;
    return logger ? 0 : -1;
}

int32_t pluginLogMessage(void** loggerHandle, int32_t level, const char* format, ...) {
    if (!loggerHandle || !*loggerHandle) {
        ACC_LOG(ZVF_LOG_WARN, "Unable to log message from plug-in");
        return 0;
    }
    if (!format) {
        ACC_LOG(ZVF_LOG_WARN, "Plug-in message without a format ignored");
        return 0;
    }
    ZvfLogger* logger = static_cast<ZvfLogger*>(*loggerHandle);
    int at = level;
    // A level outside the known range is logged as information, not dropped.
    if (level < ZVF_LOG_FATAL || level > ZVF_LOG_TRACE) at = ZVF_LOG_INFO;
    if (!ZvfLog_isEnabled(logger, at)) return 0;
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf uses up args, so the second pass for long text needs its own copy, taken
    // beforehand.
    va_copy(copy, args);
    char small[512];
    // The count leaves out the terminator: 511 characters still fit the 512-byte buffer, while 512
    // take the last branch with a 513-byte one.
    const int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string text;
    if (needed < 0) {
        // Formatting failed, so the raw format string is logged rather than nothing.
        text = format;
    } else if (static_cast<std::size_t>(needed) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(needed));
    } else {
        std::vector<char> big(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(big.data(), big.size(), format, copy);
        text.assign(big.data(), static_cast<std::size_t>(needed));
    }
    va_end(copy);
    ZvfLog(logger, at, __FILE__, __LINE__, "logMessage", text);
    return 0;
}

}  // namespace accessory
}  // namespace zvf

extern "C" int16_t getAccessoryAPI(Accessory_APIVersion_t version, void* table) {
    using namespace zvf::accessory;
    // The apiType field alone selects the table, and the untyped pointer is cast to match, so the
    // caller must pass a structure of the kind it asked for. A null table or an unknown type
    // answers -1 with nothing written.
    if (version.apiType == ACCESSORY_CALL_CONTROL) {
        API_LOG(ZVF_LOG_INFO, "getAccessoryAPI: ACCESSORY_CALL_CONTROL");
        if (!table) return -1;
        AccessoriesManager::getAccLibInvokableAPIs(static_cast<Accessory_CallControlAPI_v1_0_t*>(table));
        return 0;
    }
    if (version.apiType == ACCESSORY_LOGGER) {
        API_LOG(ZVF_LOG_INFO, "getAccessoryAPI: ACCESSORY_LOGGER");
        if (!table) return -1;
        Accessory_LoggerAPI_v1_0_t* t = static_cast<Accessory_LoggerAPI_v1_0_t*>(table);
        t->getLogger = pluginGetLogger;
        t->logMessage = pluginLogMessage;
        return 0;
    }
    API_LOG(ZVF_LOG_INFO, "getAccessoryAPI: Unknown API type " << version.apiType);
    return -1;
}
