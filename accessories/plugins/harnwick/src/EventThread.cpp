// The event thread: host call events to runtime commands, headset events to host
// call operations; the call list, the active device and the mute guard.
#include <chrono>
#include <thread>

#include "Plugin.h"
#include "TarnbyProxy.h"
#include "Text.h"

namespace harnwick {

namespace {
QrnTorlixTarnbyProxy* bridge() { return QrnTorlixTarnbyProxy::getInstance(); }
}  // namespace

// Returns a copy taken under deviceLock_, so callers can pass its text to the host while another
// thread replaces devicePath_. The lock is recursive, so a thread that already holds it may call
// this.
std::string QrnTorlixPlugin::devicePathCopy() const {
    std::lock_guard<std::recursive_mutex> g(deviceLock_);
    return devicePath_;
}

// Restarts the window in which mute keys from the headset are ignored. It runs after a resume,
// from either the host or the headset, when the active product id equals muteGuardProductId().
void QrnTorlixPlugin::armMuteGuard() {
    if (!muteGuardTimer_ || !muteGuardTimer_->set(muteGuardDelay_))
        log(kError, "SetWaitableTimer FAILED. The error code '%d' ", 6);
}

// The window is open until the timer is signalled. A missing timer also counts as running, so mute
// keys are ignored rather than acted on.
bool QrnTorlixPlugin::muteGuardRunning() const { return !muteGuardTimer_ || !muteGuardTimer_->signalled(); }

// Takes one event at a time from eventQueue and handles it to the end before the next, so phase
// changes made here follow queue order. Host events look up their call by number and are dropped
// when it is no longer listed; the call's phase then decides which runtime command fits. Headset
// events go on to processTarnbyEvent. A slow handler delays everything queued behind it.
void QrnTorlixPlugin::pluginThread() {
    muteGuardTimer_ = std::make_unique<win32::WaitableTimer>();
    // Arming the timer at thread start means that mute keys arriving within the first
    // muteGuardDelay_ are ignored too.
    if (!muteGuardTimer_->set(muteGuardDelay_)) log(kError, "SetWaitableTimer FAILED. The error code '%d' ", 87);

    while (true) {
        EventPtr e = eventQueue.waitAndPop();
        CallPtr call;
        switch (e->kind) {
        case STOP_THREAD_EVENT:
            // The runtime is told to drop its calls before the thread ends; events still queued
            // behind the stop event are not handled.
            terminateAllCalls();
            log(kDebug, "Stopping QrnTorlixPlugin::pluginThread()...");
            return;
        case OUTGOING_CALL_EVENT:
            log(kDebug, "into pluginThread() case: OUTGOING_CALL_EVENT");
            if (!(call = findCallById(e->callNumber))) break;
            log(kDebug, "Outgoing Call Info: CallID = %d, CallState = %d", call->getId(), call->phase.load());
            // The phase may have moved on while the event was queued, so a call that is no longer
            // outgoing is not shown as such.
            if (call->phase == kPhaseOutgoing) {
                log(kDebug, "into pluginThread() Render outgoing call");
                bridge()->performOutgoingCall(call.get(), call->contact.get());
            }
            break;
        case INCOMING_CALL_EVENT:
            log(kDebug, "into pluginThread() case: INCOMING_CALL_EVENT");
            if (!(call = findCallById(e->callNumber))) break;
            log(kDebug, "Incoming Call Info: CallID = %d, CallState = %d", call->getId(), call->phase.load());
            if (call->phase == kPhaseIncoming) {
                log(kDebug, "into pluginThread() render incoming call");
                bridge()->performIncomingCall(call.get(), call->contact.get());
            }
            break;
        case CONNECTED_CALL_EVENT: {
            log(kDebug, "into pluginThread() case: CONNECTED_CALL_EVENT");
            if (!(call = findCallById(e->callNumber))) break;
            log(kDebug, "Connected Call Info: CallID = %d, CallState = %d", call->getId(), call->phase.load());
            bool vendor;
            {
                std::lock_guard<std::recursive_mutex> g(deviceLock_);
                vendor = isVendorDevice_;
            }
            // With another vendor's device active, the call is taken off the runtime; the switch
            // below still runs, so the phase is tracked either way.
            if (!vendor) bridge()->performTerminateCall(call.get());
            switch (call->phase.load()) {
            case kPhaseOutgoing:
                // No runtime command is needed here, because performOutgoingCall has already
                // announced the call; only the phase moves.
                call->phase = kPhaseConnected;
                break;
            case kPhaseIncoming:
                log(kDebug, "into pluginThread() render answered call");
                bridge()->performAnsweredCall(call.get());
                call->phase = kPhaseConnected;
                break;
            case kPhaseConnected:
                log(kDebug, "into pluginThread() render connected call");
                bridge()->performInsertCall(call.get(), call->contact.get());
                break;
            case kPhaseHeld: {
                log(kDebug, "into pluginThread() render resume call");
                bridge()->performResumeCall(call.get());
                call->phase = kPhaseConnected;
                std::lock_guard<std::recursive_mutex> g(deviceLock_);
                // A resume restarts the mute guard for this one product, so a mute key event that
                // follows it closely does not change the host's microphone.
                if (productId_ == muteGuardProductId()) armMuteGuard();
                break;
            }
            case kPhaseEndOnConnect:
                log(kDebug, "into pluginThread() try to end call resumed previously from the device");
                // The headset asked to end this call before it connected. The request goes through
                // the queue again as if the headset had just sent it, and processTarnbyEvent ends
                // the call in the host.
                eventQueue.push(makeEvent(TARNBY_CALL_EVENT, call->getId(), tarnby::kTerminateCall, devicePathCopy()));
                break;
            }
            break;
        }
        case TERMINATED_CALL_EVENT:
            log(kDebug, "into pluginThread() case: TERMINATED_CALL_EVENT");
            if (!(call = findCallById(e->callNumber))) break;
            log(kDebug,
                "Terminated Call Info: CallID = %d, CallState = %d. \t\t\t\t\t\t\t\t\t\t   Render terminate call.",
                call->getId(), call->phase.load());
            bridge()->performTerminateCall(call.get());
            // Once the call is off the list, later events with its number find nothing and are
            // dropped.
            callList.remove(call);
            break;
        case MUTEON_CALL_EVENT:
            log(kDebug, "into pluginThread() case: MUTEON_CALL_EVENT");
            bridge()->performMuteCall(true);
            // muted_ holds the last mute state the host reported. resyncCalls sends it to the
            // runtime again, and a terminate from the headset uses it to decide whether to unmute
            // first.
            muted_ = true;
            break;
        case MUTEOFF_CALL_EVENT:
            log(kDebug, "into pluginThread() case: MUTEOFF_CALL_EVENT");
            bridge()->performMuteCall(false);
            muted_ = false;
            break;
        case TARNBY_CALL_EVENT:
            log(kDebug, "into pluginThread() case: TARNBY_CALL_EVENT");
            if (findCallById(e->callNumber)) {
                log(kDebug, "into pluginThread() case: TARNBY_CALL_EVENT call is found, Start processing");
                processTarnbyEvent(e);
            } else if (e->callNumber == -1) {
                log(kDebug,
                    "into pluginThread() case: TARNBY_CALL_EVENT, Start processing which is not related to a call");
                processTarnbyEvent(e);
            }
            break;
        case ON_HOLD_CALL_EVENT:
            log(kDebug, "into pluginThread() case: ON_HOLD_CALL_EVENT");
            if (!(call = findCallById(e->callNumber))) break;
            // A call marked to end on connect keeps that mark; overwriting it with the held phase
            // would turn the next connected event into a resume and lose the pending end.
            if (call->phase != kPhaseEndOnConnect) {
                log(kDebug, "Held Call Info: CallID = %d, CallState = %d", call->getId(), call->phase.load());
                bridge()->performHoldCall(call.get());
                call->phase = kPhaseHeld;
            }
            break;
        case QRN_TORLIX_MAKE_CALL_EVENT:
            if (!e->secondText.empty()) {
                log(kDebug, "QRN_TORLIX_MAKE_CALL_EVENT put outbound call");
                if (auto* c = cc()) c->makeCall(devicePathCopy().c_str(), e->secondText.c_str());
            }
            break;
        case SET_ACTIVE_DEVICE_EVENT: {
            // This is the retry queued by changeActiveDevice when the runtime answered -1. The
            // whole event thread waits for the second. The product id is read only afterwards, so
            // a device change made meanwhile is picked up. The result is just logged, so one
            // failure leads to one retry.
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            std::string pid;
            {
                std::lock_guard<std::recursive_mutex> g(deviceLock_);
                pid = productId_;
            }
            int r = bridge()->setActiveTarnbyDevice(pid);
            log(kDebug, "setActiveTarnbyDevice returns '%d' for device '%s' ", r, pid.c_str());
            break;
        }
        default:
            break;
        }
    }
}

// Turns a headset event into a host call operation. Without the host's table, or with an empty
// device path, the event is dropped; that includes a terminate event queued by pluginThread while
// no device path is set.
void QrnTorlixPlugin::processTarnbyEvent(const EventPtr& e) {
    log(kDebug, "processTarnbyEvent(EventPtr comeEvent): CallID = %d", e->callNumber);
    auto* c = cc();
    if (!c) {
        log(kError, "processTarnbyEvent(EventPtr comeEvent): Failed to get Accessory Provider API!");
        return;
    }
    if (e->device.empty()) {
        log(kInfo, "processTarnbyEvent(EventPtr comeEvent): Fake device, ignore events!");
        return;
    }
    const char* dev = e->device.c_str();
    auto caseLine = [this](const char* name) { log(kDebug, "processTarnbyEvent(EventPtr comeEvent): case: %s", name); };
    switch (e->code) {
    case tarnby::kAcceptCall:
        caseLine("CALL_STATE_ACCEPT_CALL");
        c->answerCall(dev);
        break;
    case tarnby::kTerminateCall:
    case tarnby::kTerminateCallAlt: {
        caseLine("CALL_STATE_TERMINATE_CALL");
        if (e->callNumber == -1) break;
        CallPtr call = findCallById(e->callNumber);
        bool vendor;
        {
            std::lock_guard<std::recursive_mutex> g(deviceLock_);
            vendor = isVendorDevice_;
        }
        if (!call || vendor) {
            // The microphone is unmuted before the call ends, so the mute does not outlast the
            // call.
            if (muted_) c->micAudioUnmute(dev);
            c->endCall(dev);
            log(kDebug, "processTarnbyEvent(EventPtr comeEvent): case: CALL_STATE_TERMINATE_CALL. "
                        "\t\t\t\t\t\t\t\t\t   endCall fails. Mark the call for termination on connected.");
            // The mark is set whatever endCall returned. If the call connects later, the connected
            // event queues another terminate; until then hold events leave it alone.
            if (call) call->phase = kPhaseEndOnConnect;
        } else {
            log(kDebug, "CALL_STATE_TERMINATE_CALL is ignored as the call is hadled by other vendor");
        }
        break;
    }
    case tarnby::kHoldCall:
        caseLine("CALL_STATE_HOLD_CALL");
        // The hold key works only with exactly one call listed; with two or more it has no effect.
        if (callList.size() == 1) c->hold(dev);
        break;
    case tarnby::kResumeCall: {
        caseLine("CALL_STATE_RESUME_CALL");
        c->resume(dev);
        std::lock_guard<std::recursive_mutex> g(deviceLock_);
        if (productId_ == muteGuardProductId()) armMuteGuard();
        break;
    }
    case tarnby::kMuteOn:
        if (muteGuardRunning()) {
            log(kDebug, "processTarnbyEvent ignores CALL_STATE_MUTEON");
            // The headset has already switched its own mute state, so it is set back to what the
            // host reports.
            bridge()->performMuteCall(isMicrophoneMuted());
        } else {
            caseLine("CALL_STATE_MUTEON");
            c->micAudioMute(dev);
        }
        break;
    case tarnby::kMuteOff:
        if (muteGuardRunning()) {
            log(kDebug, "processTarnbyEvent ignores CALL_STATE_MUTEOOF");
            bridge()->performMuteCall(isMicrophoneMuted());
        } else {
            caseLine("CALL_STATE_MUTEOFF");
            c->micAudioUnmute(dev);
        }
        break;
    case tarnby::kDtmfKey:
        log(kDebug, "processTarnbyEvent(EventPtr comeEvent): case: CALL_STATE_DTMF_KEY: %s", e->secondText.c_str());
        if (e->secondText != "255")
            for (unsigned char ch : e->secondText) c->sendDigit(dev, ch);
        break;
    case tarnby::kRejectCall:
        caseLine("CALL_STATE_REJECT_CALL");
        c->rejectCall(dev);
        break;
    case tarnby::kForeground:
        reportActiveDevice(e->device);
        setTorlixForeground();
        break;
    case tarnby::kDeviceChange:
        // When the host cannot change devices, the headset's path is recorded here, as no change
        // from the host would do it.
        if (!hostSupportsDeviceChange_) {
            {
                std::lock_guard<std::recursive_mutex> g(deviceLock_);
                devicePath_ = e->device;
                isVendorDevice_ = true;
                productId_ = productIdOf(devicePath_);
            }
            log(kDebug, "CALL_STATE_DEVICE_CHANGE is gotten but torlix client does not support changing of the "
                        "active device.");
        }
        reportActiveDevice(e->device);
        // The calls are presented again for the new device before the host is asked to come
        // forward.
        if (callList.size() != 0) resyncCalls();
        setTorlixForeground();
        break;
    default:
        break;
    }
}

// Called with the device the host selected; null counts as an empty path. An unchanged path
// returns 0 without touching the runtime. The three device fields change together under the lock,
// and copies are taken so that the runtime is called after its release.
int QrnTorlixPlugin::changeActiveDevice(const char* device) {
    std::string text = device ? device : "";
    bool vendor;
    std::string pid, path;
    {
        std::lock_guard<std::recursive_mutex> g(deviceLock_);
        if (text == devicePath_) return 0;
        DeviceInfo info = parseDevicePath(text, vendorIdToken());
        isVendorDevice_ = info.isVendor;
        productId_ = info.productId;
        devicePath_ = text;
        vendor = isVendorDevice_;
        pid = productId_;
        path = devicePath_;
    }
    if (vendor) {
        int r = bridge()->setActiveTarnbyDevice(pid);
        log(kDebug, "setActiveTarnbyDevice returns '%d' for device '%s' ", r, pid.c_str());
        if (r == -1) eventQueue.push(makeEvent(SET_ACTIVE_DEVICE_EVENT, -1));
        return r;
    }
    int r = bridge()->setActiveNonTarnbyDevice(path);
    log(kDebug, "setActiveNonTarnbyDevice returns '%d' for device '%s' ", r, text.c_str());
    // Only the runtime's view of the call ends; the host's call and its entry in callList remain.
    // A connected call is preferred to a held one, and calls in other phases are left alone.
    if (CallPtr call = findActiveOrHeldCall()) bridge()->performTerminateCall(call.get());
    return r;
}

// Tells the host which headset is in use. Returns -2 without the host's table, 0 when a vendor
// device is active and the given path contains its product id, and otherwise the host's result.
// The lock is not held during host calls, so other threads can still reach the device fields.
int QrnTorlixPlugin::reportActiveDevice(const std::string& device) {
    auto* c = cc();
    if (!c) return -2;
    {
        std::lock_guard<std::recursive_mutex> g(deviceLock_);
        if (isVendorDevice_ && device.find(productId_) != std::string::npos) return 0;
    }
    // The reserved entry does nothing; the manager's table declares it without arguments.
    if (c->reserved) c->reserved();
    {
        std::lock_guard<std::recursive_mutex> g(deviceLock_);
        isVendorDevice_ = true;
        productId_ = productIdOf(devicePath_);
    }
    int r = c->activeDeviceChanged(device.c_str());
    log(kDebug, "activeDeviceChanged returns '%d' for device '%s' ", r, device.c_str());
    return r;
}

int QrnTorlixPlugin::setTorlixForeground() {
    log(kDebug, "setTorlixForeground() is called");
    auto* c = cc();
    // The empty number sets this request apart from dialling; the make-call event skips empty
    // text.
    return c ? c->makeCall(devicePathCopy().c_str(), "") : -1;
}

bool QrnTorlixPlugin::isMicrophoneMuted() {
    auto* c = cc();
    if (!c) {
        log(kError, "isMicrophoneMuted(): Failed to get Accessory Provider API!");
        return false;
    }
    // Any nonzero answer counts as muted.
    return c->isMicrophoneMuted() != 0;
}

// A null result is normal: the call may have ended while its event was still queued.
CallPtr QrnTorlixPlugin::findCallById(int id) const {
    for (auto& c : callList.snapshot())
        if (c->getId() == id) return c;
    return nullptr;
}

CallPtr QrnTorlixPlugin::findCallByPhase(int phase) const {
    for (auto& c : callList.snapshot())
        if (c->phase == phase) return c;
    return nullptr;
}

CallPtr QrnTorlixPlugin::findActiveOrHeldCall() const {
    if (CallPtr c = findCallByPhase(kPhaseConnected)) return c;
    return findCallByPhase(kPhaseHeld);
}

// Rebuilds the runtime's picture of the calls. Each call is inserted before its hold is sent,
// because the hold refers to a call the runtime must know. The mute state follows once, after all
// calls, and is not sent when there are none.
void QrnTorlixPlugin::resyncCalls() {
    auto calls = callList.snapshot();
    for (auto& c : calls) {
        bridge()->performInsertCall(c.get(), c->contact.get());
        if (c->phase == kPhaseHeld) bridge()->performHoldCall(c.get());
    }
    if (!calls.empty()) bridge()->performMuteCall(muted_);
}

// Carries on after a failure so that each listed call gets its terminate command; one failure is
// enough for a result of -1. The calls stay in callList.
int QrnTorlixPlugin::terminateAllCalls() {
    int result = 0;
    for (auto& c : callList.snapshot())
        if (!bridge()->performTerminateCall(c.get())) result = -1;
    return result;
}

}  // namespace harnwick
