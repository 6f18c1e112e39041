// Entry points, presence watch and host binding.
#include "Plugin.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TarnbyProxy.h"
#include "Text.h"
#include "win32/Module.h"
#include "win32/Rendezvous.h"

namespace harnwick {

// Keeps the host's call control linked to the vendor runtime for as long as no other holder of the
// presence name exists. initialize starts a watch thread that looks for the name about every two
// seconds and calls connect or disconnect as it goes and comes. connect fetches the host's tables
// into file-level storage, registers the callbacks and starts the event thread. From then on call
// and mute callbacks push events to eventQueue, and new calls also enter callList. uninitialize
// must stop the watch first, because that step disconnects through the bridge and the plug-in that
// are deleted after it.
const char* const kModuleName = "libHarnwick.so";
const char* const kRuntimeName = "libTarnby.so";
const char* const kPresenceName = "Global\\BDA8E61F-CF29-4b7a-95B5-2CC7D1EFA5E6";

namespace {

constexpr int kPresencePassMs = 2000;

// Table storage the host fills and the table handed to it.
Accessory_CallControlAPI_v1_0_t gCallControlStorage;
Accessory_LoggerAPI_v1_0_t gLoggerStorage;
void* gLoggerCell = nullptr;
Accessory_Callbacks_v1_0_t gCallbackStorage;

// The presence name held during one check.
win32::Rendezvous gProcessMutex;

std::mutex gInstanceLock;
QrnTorlixPlugin* gInstance = nullptr;

std::string settingOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// ---- the callback table ----
int16_t cbNothing() { return 0; }
// The table's slots differ in signature, so each shape needs its own do-nothing function. Slots
// for ignored events then hold something callable instead of null.
int16_t cbNothingCall(Accessory_CallInfo_v1_0_t*, Accessory_CallInfo_v1_0_t**, int32_t) { return 0; }
int16_t cbNothingInt(int32_t) { return 0; }
int16_t cbNothingInt2(int32_t, int32_t) { return 0; }
int16_t cbNothingTextInt(const char*, int32_t) { return 0; }
int16_t cbNothingSubscribers(Accessory_Subscriber_Info**, int32_t) { return 0; }
int16_t cbNothingText(const char*) { return 0; }

// Callbacks look the plug-in up each time and never create it, so one that arrives after Dispose
// has cleared the pointer does nothing.
QrnTorlixPlugin* plugin() { return QrnTorlixPlugin::existingInstance(); }

int16_t cbMute() {
    if (auto* p = plugin()) p->onMute(true);
    return 0;
}
int16_t cbUnmute() {
    if (auto* p = plugin()) p->onMute(false);
    return 0;
}
// The host's callback carries no slot number, so the template parameter supplies it: cbCall<9>
// passes 9 to onCallEvent. The numbers used in fillCallbacks and the cases in that switch must
// therefore change together.
template <int Slot>
int16_t cbCall(Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t**, int32_t) {
    if (auto* p = plugin()) p->onCallEvent(Slot, call);
    return 0;
}
int16_t cbActiveDevice(int32_t, const char* deviceId, const char*) {
    if (auto* p = plugin()) p->changeActiveDevice(deviceId);
    return 0;
}

void fillCallbacks(Accessory_Callbacks_v1_0_t& t) {
    t.onMicrophoneAudioMute = cbMute;
    t.onMicrophoneAudioUnmute = cbUnmute;
    t.onVideoStart = cbNothing;
    t.onVideoStop = cbNothing;
    t.onOffHook = cbNothingCall;
    t.onReorder = cbCall<5>;
    t.onBusy = cbCall<6>;
    t.onIncoming = cbCall<7>;
    t.onCallWaiting = cbCall<8>;
    t.onConnected = cbCall<9>;
    t.onHold = cbCall<10>;
    t.onOnHook = cbCall<11>;
    t.onRemoteAlerting = cbCall<12>;
    t.onSpeakerVolumeChanged = cbNothingInt2;
    t.onSpeakerAudioMute = cbNothingInt;
    t.onActiveDeviceChanged = cbActiveDevice;
    t.onVoicemail = cbNothingInt;
    t.setDeviceMicrophoneVolume = cbNothingTextInt;
    t.setDeviceSpeakerVolume = cbNothingTextInt;
    t.onPhoneRegistrationStatusChanged = cbNothingInt;
    t.notifySubscriberNumbers = cbNothingSubscribers;
    t.onDialDigitsEntered = cbNothingText;
    t.setLocale = cbNothingText;
}

}  // namespace

std::string vendorIdToken() { return "VID_" + settingOr("HARNWICK_VENDOR_ID", "2E4A") + "&"; }
std::string muteGuardProductId() { return settingOr("HARNWICK_MUTE_GUARD_PID", "pid_a1c3"); }

EventPtr makeEvent(int kind, int callNumber, int code, std::string device, std::string first, std::string second) {
    auto e = std::make_shared<QrnTorlixEvent>();
    e->kind = kind;
    e->callNumber = callNumber;
    e->code = code;
    e->device = std::move(device);
    e->firstText = std::move(first);
    e->secondText = std::move(second);
    return e;
}

QrnTorlixContact::QrnTorlixContact(const Accessory_CallInfo_v1_0_t& record) {
    // Each text field is copied into a zeroed buffer one byte longer, which guarantees an end mark
    // even when the field is filled to its last byte.
    char name[sizeof record.remotePartyName + 1] = {};
    char number[sizeof record.remotePartyNumber + 1] = {};
    std::memcpy(name, record.remotePartyName, sizeof record.remotePartyName);
    std::memcpy(number, record.remotePartyNumber, sizeof record.remotePartyNumber);
    t1_ = widenText(name);
    number_ = record.callId;
    t_[1] = widenText(number);
}

QrnTorlixContact::QrnTorlixContact(IContact& o) {
    setText1(o.getText1());
    setText2(o.getText2());
    setNumber(o.getNumber());
    setText3(o.getText3());
    setText4(o.getText4());
    setText5(o.getText5());
    setText6(o.getText6());
    setText7(o.getText7());
    setText8(o.getText8());
}

QrnTorlixCall::QrnTorlixCall(const Accessory_CallInfo_v1_0_t& record, int ph)
    : phase(ph), contact(std::make_shared<QrnTorlixContact>(record)), id_(record.callId),
      flag_(record.isConference != 0) {}

// ---- the instance ----

QrnTorlixPlugin::QrnTorlixPlugin() = default;
QrnTorlixPlugin::~QrnTorlixPlugin() = default;

QrnTorlixPlugin* QrnTorlixPlugin::getInstance() {
    std::lock_guard<std::mutex> g(gInstanceLock);
    if (!gInstance) gInstance = new QrnTorlixPlugin();
    return gInstance;
}

QrnTorlixPlugin* QrnTorlixPlugin::existingInstance() {
    std::lock_guard<std::mutex> g(gInstanceLock);
    return gInstance;
}

// Frees the object, so the caller must not touch it afterwards. stopPresence has to run first: it
// joins the watch thread and, through disconnect, the event thread. Both use this object, and
// destroying a std::thread that is still joinable ends the program.
void QrnTorlixPlugin::Dispose() {
    {
        std::lock_guard<std::mutex> g(gInstanceLock);
        if (gInstance == this) gInstance = nullptr;
    }
    eventQueue.clear();
    callList.clear();
    muteGuardTimer_.reset();
    eventThread_.reset();
    if (presenceThread_.joinable()) presenceThread_.detach();
    delete this;
}

void QrnTorlixPlugin::log(int level, const char* format, ...) {
    // Both pointers are read once into locals, so a disconnect on another thread cannot turn them
    // null between the test and the call.
    auto* api = loggerApi_.load();
    void** handle = loggerHandle_.load();
    if (!api || !handle || !api->logMessage) return;
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);  // longer texts are cut at 255 characters
    va_end(ap);
    std::string line = "QrnTorlixPlugin v." + version_ + ": " + text;
    // The finished text goes in as an argument of "%s", so a percent sign inside it, from a path
    // for example, is not read as a format again.
    api->logMessage(handle, level, "%s", line.c_str());
}

int16_t QrnTorlixPlugin::start(Accessory_GetAPIFunc_t getApi) {
    // Cleared before the thread starts, since a true value left by an earlier stop would end the
    // loop at once.
    stopRequested_ = false;
    presenceThread_ = std::thread(&QrnTorlixPlugin::presenceLoop, this, getApi);
    return 0;
}

void QrnTorlixPlugin::presenceLoop(Accessory_GetAPIFunc_t getApi) {
    while (!stopRequested_.load()) {
        // A name that already exists means another holder, so an open connection is dropped. If it
        // is absent this pass tries to create it: success allows a connect, and failure is treated
        // like finding it.
        if (win32::Rendezvous::exists(kPresenceName)) {
            if (connected_) {
                disconnect();
                connected_ = false;
            }
        } else if (gProcessMutex.create(kPresenceName)) {
            if (!connected_) {
                connect(getApi);
                connected_ = true;  // a failed connect is not repeated until a disconnect
            }
        } else if (connected_) {
            disconnect();
            connected_ = false;
        }
        // The name is held only during the pass. Kept open, it would be found by the exists check
        // of the next pass and taken for another holder.
        gProcessMutex.close();
        std::unique_lock<std::mutex> g(sleepLock_);
        sleepCv_.wait_for(g, std::chrono::milliseconds(kPresencePassMs), [this] { return stopRequested_.load(); });
    }
}

void QrnTorlixPlugin::stopPresence() {
    {
        // The flag changes under the lock the sleeper uses. Otherwise it could change between the
        // sleeper's test and its wait, and the wake-up would be lost until the pass time ran out.
        std::lock_guard<std::mutex> g(sleepLock_);
        stopRequested_.exchange(true);
    }
    sleepCv_.notify_all();
    if (presenceThread_.joinable()) presenceThread_.join();
    // The watch loop ends without disconnecting, so an open connection is closed here, after the
    // join, when no connect can still be running.
    if (connected_) {
        disconnect();
        connected_ = false;
    }
}

bool moduleFile(std::string& path) {
    // The function's own address lies inside this module, which lets the lookup find the file
    // without knowing its name.
    return win32::getModuleFileNameOf(reinterpret_cast<const void*>(&moduleFile), path);
}

int QrnTorlixPlugin::fileVersionText(const std::string& moduleName, std::string& text) {
    std::string path;
    if (!moduleFile(path)) return -1;
    win32::FileVersion v;
    if (!win32::readFileVersion(path, v)) return -1;
    text = win32::fileVersionText(v);
    return 0;
}

void QrnTorlixPlugin::checkHostVersion() {
    win32::FileVersion v;
    // If the version cannot be read the flag keeps its value, false at first, and connect goes on
    // to ask the runtime for the active device.
    if (!win32::readFileVersion(win32::mainProgramPath(), v)) return;
    if (v.major > 9 || v.minor > 5)
        hostSupportsDeviceChange_ = true;
    else
        log(kDebug, "Torlix does not support changing of activeDevice from plugin side. Torlix version '%s'",
            win32::fileVersionText(v).c_str());
}

// Returns -1 at the first step that fails and leaves the earlier steps in place. presenceLoop
// marks the plug-in connected even then, so a later disconnect undoes them.
int QrnTorlixPlugin::connect(Accessory_GetAPIFunc_t getApi) {
    if (getApi({ACCESSORY_CALL_CONTROL, 1, 0}, &gCallControlStorage) == -1) return -1;
    callControl_ = &gCallControlStorage;
    if (getApi({ACCESSORY_LOGGER, 1, 0}, &gLoggerStorage) == -1) return -1;
    loggerApi_ = &gLoggerStorage;
    loggerHandle_ = &gLoggerCell;
    if (!gLoggerStorage.getLogger || gLoggerStorage.getLogger("QrnTorlixPlugin", &gLoggerCell) == -1) return -1;
    // Comes before the first log line because log puts version_ in front of each text. A failure
    // is ignored and leaves version_ as it was.
    fileVersionText(kModuleName, version_);
    checkHostVersion();
    log(kInfo, "Velmont Torlix Plug-in Version: %s ", version_.c_str());

    fillCallbacks(gCallbackStorage);
    callbacks_ = &gCallbackStorage;
    // Callbacks can arrive from here on, before the event thread exists. Their call and mute
    // events wait in eventQueue until it starts.
    if (gCallControlStorage.registerCallbacks(callbacks_) == -1) {
        log(kFatal, "Failed to register the AM callbacks");
        return -1;
    }
    eventThread_ = std::make_shared<std::thread>(&QrnTorlixPlugin::pluginThread, this);
    log(kInfo, "Connected to Torlix successfully");

    if (QrnTorlixTarnbyProxy::getInstance()->connectToTarnby(&eventQueue) != 0) {
        log(kInfo, "Failed to connect to Tarnby3G");
        return -1;
    }
    log(kInfo, "Connected to Tarnby3G successfully");
    if (hostSupportsDeviceChange_) return 0;

    int r;
    {
        // This lock is held while getActiveDevicePath takes the bridge's own device lock. Taking
        // the two in the opposite order elsewhere could deadlock.
        std::lock_guard<std::recursive_mutex> g(deviceLock_);
        std::string path;
        r = QrnTorlixTarnbyProxy::getInstance()->getActiveDevicePath(path);
        // If the query fails, devicePath_ keeps its earlier value and the product id below is
        // derived from that.
        if (r != -1) devicePath_ = path;
        isVendorDevice_ = true;
        productId_ = productIdOf(devicePath_);
    }
    log(kDebug, "change tarnby active device by force returns '%d'", r);
    return 0;
}

int QrnTorlixPlugin::disconnect() {
    // Only a running event thread is told to stop: after a connect that failed before
    // it started, a queued STOP would end the next connect's thread at once.
    if (eventThread_ && eventThread_->joinable()) {
        eventQueue.push(makeEvent(STOP_THREAD_EVENT, 0));
        eventThread_->join();
    }
    eventThread_.reset();
    QrnTorlixTarnbyProxy::getInstance()->shutDown();
    log(kInfo, "Disconnected from Tarnby3G successfully");
    if (auto* cc = callControl_.load()) {
        if (cc->unregisterCallbacks(callbacks_) != 0) log(kFatal, "Failed to unregister callbacks...");
        callControl_ = nullptr;
    }
    // Cleared last, so that the messages above still reach the host.
    loggerApi_ = nullptr;
    loggerHandle_ = nullptr;
    callbacks_ = nullptr;
    return 0;
}

// ---- callbacks ----

void QrnTorlixPlugin::onMute(bool on) { eventQueue.push(makeEvent(on ? MUTEON_CALL_EVENT : MUTEOFF_CALL_EVENT, 0)); }

void QrnTorlixPlugin::onCallEvent(int slot, const Accessory_CallInfo_v1_0_t* call) {
    switch (slot) {
    case 7:  // onIncoming
        if (call) {
            if (!findCallById(call->callId)) {
                // The record enters callList before its event is queued, so whoever handles the
                // event can already find the call.
                callList.push(std::make_shared<QrnTorlixCall>(*call, kPhaseIncoming));
                eventQueue.push(makeEvent(INCOMING_CALL_EVENT, call->callId));
            }
        }
        addCallOnConnect_ = false;
        break;
    case 8:  // onCallWaiting
        if (call) {
            callList.push(std::make_shared<QrnTorlixCall>(*call, kPhaseIncoming));
            eventQueue.push(makeEvent(INCOMING_CALL_EVENT, call->callId));
        }
        break;
    case 9:  // onConnected
        if (call) {
            // One record per call number: a second one would be ended and
            // re-announced by every resync.
            if (addCallOnConnect_ && !findCallById(call->callId))
                callList.push(std::make_shared<QrnTorlixCall>(*call, kPhaseConnected));
            eventQueue.push(makeEvent(CONNECTED_CALL_EVENT, call->callId));
        }
        // Lets a call that connects without an earlier event get a record. For example, incoming
        // 42 adds a record and clears the flag, connected 42 queues only its event and sets the
        // flag again, and a direct connected 43 then adds its own record.
        addCallOnConnect_ = true;
        break;
    case 10:  // onHold
        if (call) eventQueue.push(makeEvent(ON_HOLD_CALL_EVENT, call->callId));
        // The next connected event after a hold is taken as a resume, so it must not add a record.
        addCallOnConnect_ = false;
        break;
    case 6:   // onBusy
    case 11:  // onOnHook
        if (call) eventQueue.push(makeEvent(TERMINATED_CALL_EVENT, call->callId));
        break;
    case 5:   // onReorder
    case 12:  // onRemoteAlerting
        if (call) {
            // addCallOnConnect_ is not cleared on this path. On the later connect it is the search
            // by call id that prevents a second record.
            callList.push(std::make_shared<QrnTorlixCall>(*call, kPhaseOutgoing));
            eventQueue.push(makeEvent(OUTGOING_CALL_EVENT, call->callId));
        }
        break;
    default:
        break;
    }
}

}  // namespace harnwick

// ---- exports ----

extern "C" __attribute__((visibility("default"))) int16_t initialize(Accessory_GetAPIFunc_t getAccessoryAPI) {
    // An exception must not cross the C boundary into the host. The std::thread constructor throws
    // when no thread can be started, and that becomes -1.
    try {
        return harnwick::QrnTorlixPlugin::getInstance()->start(getAccessoryAPI);
    } catch (...) {
        return -1;
    }
}

extern "C" __attribute__((visibility("default"))) int16_t uninitialize(void) {
    try {
        if (auto* p = harnwick::QrnTorlixPlugin::existingInstance()) p->stopPresence();
        // Has to follow stopPresence, because a disconnect after this point would create a new
        // bridge through getInstance.
        harnwick::QrnTorlixTarnbyProxy::disposeInstance();
        if (auto* p = harnwick::QrnTorlixPlugin::existingInstance()) p->Dispose();
    } catch (...) {
    }
    return 0;
}
