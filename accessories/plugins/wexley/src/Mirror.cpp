// The host's call callbacks, told to the SDK in its own words through a small
// mirror of what the SDK has been told.
#include <algorithm>
#include <cstring>

#include "Plugin.h"

namespace wexley {

namespace {

// May come back empty, so each use tests it; the mirror is still updated when there is no listener
// to tell.
std::shared_ptr<CPluginSDKListener> link() { return CPluginSDKListener::existing(); }

std::string remoteNumber(const Accessory_CallInfo_v1_0_t* c) {
    // One byte longer than the field and zero-filled, so a number that fills the field without a
    // terminator still ends properly.
    char buf[sizeof c->remotePartyNumber + 1] = {};
    std::memcpy(buf, c->remotePartyNumber, sizeof c->remotePartyNumber);
    return buf;
}

// A null array, a null entry or a count of zero simply gives false; a true result therefore also
// proves that `calls` can be indexed.
bool anyInState(Accessory_CallInfo_v1_0_t** calls, int32_t count, int state) {
    for (int32_t i = 0; calls && i < count; ++i)
        if (calls[i] && calls[i]->callState == state) return true;
    return false;
}

// Reads activeDeviceId, so the caller must hold m.
int hsStatusLocked() { return isVendorDevice(mirror().activeDeviceId) ? 1 : 0; }

// The part of the device id from its first "pid" (else "PID") up to "&MI_".
std::string headsetPathOf(const std::string& id) {
    // For example "vid_0001&pid_0002&MI_03" gives "pid_0002". Without "&MI_" the rest of the id is
    // taken, and without either spelling of "pid" the result is empty.
    size_t start = id.find("pid");
    if (start == std::string::npos) start = id.find("PID");
    if (start == std::string::npos) return {};
    size_t end = id.find("&MI_", start);
    return id.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// Built on first use, and C++ makes that first construction thread-safe, so callbacks on different
// threads share one object.
Mirror& mirror() {
    static Mirror m;
    return m;
}

bool listHas(const std::vector<int>& list, int id) { return std::find(list.begin(), list.end(), id) != list.end(); }
// Removes every occurrence, so an id that was pushed twice leaves no copy behind.
void listRemove(std::vector<int>& list, int id) { list.erase(std::remove(list.begin(), list.end(), id), list.end()); }

// The caller must hold m. Only per-call state goes: the device id, the numbers, signedIn and
// headsetMuteRequested survive, and so does incomingPendingDevice. With keepRedial a redial in
// progress survives as well.
void Mirror::resetCallDataLocked(bool keepRedial) {
    lastConnectedCallId = -1;
    callCount = 0;
    resumeCallId = 0;
    headsetActionPending = false;
    if (!keepRedial) redialPending = false;
    holdFromHeadset = false;
    offHookSeen = false;
    resumePending = false;
    muteReported = false;
    softphoneMutedByHeadset = false;
    rejectFromHeadset = false;
    heldCalls.clear();
    outgoingCalls.clear();
    answeredCalls.clear();
    waitingIncomingCalls.clear();
    reportedCalls.clear();
    rejectedCalls.clear();
}

// The caller must hold m and adjusts callCount itself. rejectedCalls and waitingIncomingCalls are
// left alone, as is resumeCallId.
void Mirror::removeCallFromListsLocked(int id) {
    listRemove(heldCalls, id);
    listRemove(reportedCalls, id);
    listRemove(outgoingCalls, id);
    listRemove(answeredCalls, id);
    if (id == resumeCallId && resumePending) resumePending = false;
}

// Takes m itself, and the mutex is not recursive, so it must not be called with m held.
void Mirror::resetAll() {
    std::lock_guard<std::mutex> g(m);
    resetCallDataLocked();
    activeDeviceId.clear();
    subscriberNumber.clear();
    lastDialedNumber.clear();
    headsetMuteRequested = skipDeviceDelay = incomingPendingDevice = incomingDuringOutgoing = false;
    endedWithIncomingWaiting = noNetwork = signedIn = false;
}

// Passes a softphone mute on to the headset once. The lock is taken three times because neither
// the host query nor the send may run under it.
int16_t onMicrophoneAudioMute() {
    Mirror& mi = mirror();
    {
        std::lock_guard<std::mutex> g(mi.m);
        // Equal sizes mean that no call is active: one call with one held is skipped, and so is
        // zero calls with zero held. muteReported stops a repeated callback until an unmute or a
        // call reset clears it.
        if (mi.holdFromHeadset || static_cast<int>(mi.heldCalls.size()) == mi.callCount || mi.muteReported) return 0;
    }
    const HostApi cc;
    // Only 1 counts as muted, so the -1 of the refusing table during unloading sends nothing.
    if (!cc || cc->isMicrophoneMuted() != 1) return 0;
    {
        std::lock_guard<std::mutex> g(mi.m);
        mi.muteReported = true;
    }
    pluginLog(kInfo, "AudioMute CallBack from SF");
    if (auto l = link()) l->reqSimple("ReqMuteHeadset");
    std::lock_guard<std::mutex> g(mi.m);
    // Opens the gate in onMicrophoneAudioUnmute, which otherwise ignores the unmute.
    mi.headsetMuteRequested = true;
    return 0;
}

int16_t onMicrophoneAudioUnmute() {
    Mirror& mi = mirror();
    {
        std::lock_guard<std::mutex> g(mi.m);
        // An unmute matters only after a mute that was sent to the headset or came from it.
        if (!mi.headsetMuteRequested && !mi.softphoneMutedByHeadset) return 0;
    }
    pluginLog(kInfo, "AudioUnmute CallBack from SF");
    const HostApi cc;
    // Any answer but 0 returns before the flags are cleared, so a later unmute callback can still
    // go through.
    if (!cc || cc->isMicrophoneMuted() != 0) return 0;
    if (auto l = link()) l->reqSimple("ReqUnmuteHeadset");
    std::lock_guard<std::mutex> g(mi.m);
    mi.headsetMuteRequested = false;
    mi.softphoneMutedByHeadset = false;
    mi.muteReported = false;
    return 0;
}

// Announces a new incoming call, or parks it while an outgoing call is still ringing. The lock is
// dropped around each send and wait, so state is read again in separate locked blocks.
int16_t onIncoming(Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t** calls, int32_t count) {
    if (!call) return 0;
    Mirror& mi = mirror();
    int id = call->callId;
    pluginLog(kInfo, "Incoming CallBack from SF CallID- %d", id);
    if (mi.redialPending) {
        pluginLog(kInfo, "Returning from IncomingCallBack(Redial-True)");
        return 0;
    }
    bool duringOutgoing;
    {
        std::lock_guard<std::mutex> g(mi.m);
        duringOutgoing = mi.incomingDuringOutgoing;
    }
    if (duringOutgoing) {
        // An earlier call was parked behind an outgoing one; this delays the next announcement,
        // and the flag falls only after the wait.
        waitMs(1500);
        std::lock_guard<std::mutex> g(mi.m);
        mi.incomingDuringOutgoing = false;
    }
    if (anyInState(calls, count, CALL_STATE_REMOTE_ALERTING)) {
        std::lock_guard<std::mutex> g(mi.m);
        // Parks the first incoming call without counting or sending it. onConnected announces it
        // once the outgoing call is accepted.
        for (int32_t i = 0; i < count; ++i)
            if (calls[i] && calls[i]->callState == CALL_STATE_INCOMING) {
                mi.waitingIncomingCalls.push_back(calls[i]->callId);
                break;
            }
        mi.incomingDuringOutgoing = true;
        pluginLog(kInfo, "Returning from IncomingCallBack(OutgoingActive-True)");
        return 0;
    }
    int callCount;
    {
        std::lock_guard<std::mutex> g(mi.m);
        // The host may repeat the callback for a call; one already in reportedCalls is neither
        // sent nor counted again.
        if (listHas(mi.reportedCalls, id)) {
            pluginLog(kInfo, "Returning from IncomingCallBack(Incoming already sent)");
            return 0;
        }
        callCount = mi.callCount;
    }
    auto l = link();
    // With one host call and a mirror count of 0 or 2, the SDK gets the "first call" request and
    // stale state is dropped. If the mirror also counts one call, the state is reset too, but the
    // ordinary request is used. With two host calls nothing is reset.
    if (count == 1 && callCount != 1) {
        if (l) l->reqCall("ReqFirstIncomingCall", id, true, remoteNumber(call));
        pluginLog(kInfo, "Send RequestFirstIncommingCall:%d", id);
        std::lock_guard<std::mutex> g(mi.m);
        mi.resetCallDataLocked();
    } else {
        if (count == 1) {
            std::lock_guard<std::mutex> g(mi.m);
            mi.resetCallDataLocked();
        }
        if (l) l->reqCall("ReqIncomingCall", id, true, remoteNumber(call));
        pluginLog(kInfo, "Send RequestIncommingCall:%d", id);
    }
    // Must come after the resets above, which would otherwise wipe the new entry; after a reset
    // callCount goes from 0 to 1.
    std::lock_guard<std::mutex> g(mi.m);
    ++mi.callCount;
    mi.reportedCalls.push_back(id);
    // Makes the next onActiveDeviceChanged act even if the device id is the same as before.
    mi.incomingPendingDevice = true;
    return 0;
}

// Records the call before sending, and resets nothing because another call is already in progress.
int16_t onCallWaiting(Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t**, int32_t) {
    if (!call) return 0;
    Mirror& mi = mirror();
    pluginLog(kInfo, "In onCallWaiting CallId-%d", call->callId);
    {
        std::lock_guard<std::mutex> g(mi.m);
        ++mi.callCount;
        mi.reportedCalls.push_back(call->callId);
    }
    if (auto l = link()) l->reqCall("ReqIncomingCall", call->callId, true, remoteNumber(call));
    pluginLog(kInfo, "Send RequestIncommingCall:%d", call->callId);
    return 0;
}

// Tells the SDK that a call was answered on the softphone, unless the mirror already lists it as
// answered or rejected.
int16_t onOffHook(Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t**, int32_t) {
    if (!call) return 0;
    Mirror& mi = mirror();
    int id = call->callId;
    pluginLog(kInfo, "In onOffHook callID-%d", id);
    const char* request;
    int hs;
    {
        std::lock_guard<std::mutex> g(mi.m);
        // The acceptance is already known, so nothing is sent; offHookSeen still makes the coming
        // onConnected stop early.
        if (listHas(mi.answeredCalls, id)) {
            mi.headsetActionPending = false;
            mi.offHookSeen = true;
            return 0;
        }
        if (listHas(mi.rejectedCalls, id)) return 0;
        // Never announced to the SDK, so the call is counted here and accepted under a request
        // name of its own.
        if (!listHas(mi.reportedCalls, id)) {
            ++mi.callCount;
            mi.reportedCalls.push_back(id);
            mi.incomingPendingDevice = true;
            request = "ReqDNDIncomingCallAccepted";
        } else {
            request = "ReqInCallAccepted";
        }
        // Read while m is held, since the send below runs without it.
        hs = hsStatusLocked();
    }
    if (auto l = link()) l->reqAccepted(request, id, hs);
    {
        std::lock_guard<std::mutex> g(mi.m);
        mi.offHookSeen = true;
        mi.answeredCalls.push_back(id);
    }
    pluginLog(kInfo, "Send ReqInCallAccepted:");
    return 0;
}

// Announces an outgoing call that has begun to ring. When a redial is pending, its response goes
// out ahead of the announcement.
int16_t onRemoteAlerting(Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t** calls, int32_t count) {
    if (!call) return 0;
    Mirror& mi = mirror();
    int id = call->callId;
    pluginLog(kInfo, "In onRemoteAlerting CallId-%d", id);
    {
        std::lock_guard<std::mutex> g(mi.m);
        mi.lastDialedNumber = remoteNumber(call).substr(0, 33);
        // A pending redial survives: its waiter takes the clearing as the success response.
        if (count == 1) mi.resetCallDataLocked(true);
    }
    // While another call is coming in, a ringing outgoing call is not announced, unless it belongs
    // to a redial.
    if (anyInState(calls, count, CALL_STATE_INCOMING) && !mi.redialPending) {
        pluginLog(kInfo, "return from onRemoteAlerting(callstate Incoming) CallId-%d", id);
        return 0;
    }
    mi.headsetActionPending = false;
    auto l = link();
    bool expected = true;
    if (mi.redialPending.load()) {
        if (l) l->respRedial(0, remoteNumber(call));
        pluginLog(kInfo, "Send RespRedialLastUser CallID-%d", id);
        if (l) l->reqCall("ReqOutgoingCall", id, true, remoteNumber(call));
        {
            std::lock_guard<std::mutex> g(mi.m);
            ++mi.callCount;
            mi.reportedCalls.push_back(id);
            mi.outgoingCalls.push_back(id);
        }
        // Cleared last, so a waiter that sees false finds the response sent and the call recorded.
        // If something else cleared it meanwhile, the exchange changes nothing.
        mi.redialPending.compare_exchange_strong(expected, false);
    } else {
        {
            std::lock_guard<std::mutex> g(mi.m);
            // Without a redial, only a call that is really ringing outwards goes on. When other
            // calls exist, an id already in outgoingCalls is not announced again.
            if (call->callState != CALL_STATE_REMOTE_ALERTING || call->callDirection != CALL_DIRECTION_OUTGOING ||
                listHas(mi.outgoingCalls, id))
                return 0;
            if (count == 1) mi.resetCallDataLocked();
        }
        if (l) l->reqCall("ReqOutgoingCall", id, true, remoteNumber(call));
        std::lock_guard<std::mutex> g(mi.m);
        mi.outgoingCalls.push_back(id);
        ++mi.callCount;
        mi.reportedCalls.push_back(id);
    }
    pluginLog(kInfo, "Send ReqOutgoingCall:%d", id);
    return 0;
}

// Sorts out what a connect means: a repeat, an answer already reported, a resume, or an outgoing
// call being accepted. The checks run in that order under one lock, and several consume a flag, so
// moving one changes what the next callback sees.
int16_t onConnected(Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t** calls, int32_t count) {
    if (!call) return 0;
    Mirror& mi = mirror();
    int id = call->callId;
    pluginLog(kInfo, "In onConnected CallID-%d", id);
    auto l = link();
    std::vector<int> toResume;
    bool waitBetween = false;
    {
        std::lock_guard<std::mutex> g(mi.m);
        // onHold and the resets set this back to -1, so the same call can connect again after a
        // hold.
        if (id == mi.lastConnectedCallId) {
            pluginLog(kInfo, "return from onConnected current and previous call same");
            return 0;
        }
        mi.lastConnectedCallId = id;
        mi.redialPending = false;
        bool incomingWaiting = false;
        if (count == 2 && calls)
            for (int i = 0; i < 2; ++i)
                if (calls[i] && calls[i]->callState == CALL_STATE_INCOMING &&
                    (listHas(mi.waitingIncomingCalls, calls[i]->callId) || listHas(mi.reportedCalls, calls[i]->callId)))
                    incomingWaiting = true;
        // A parked call was not counted by onIncoming, so it is counted here: with the outgoing
        // call at 1, the count becomes 2.
        if (incomingWaiting && mi.callCount < 2) ++mi.callCount;
        // With count 2, a mirror count raised from 1 to 2 matches and goes on; one raised from 0
        // to 1 stops here unless the call is a conference.
        if (incomingWaiting && count != mi.callCount && call->isConference == 0) return 0;
        // onOffHook has already sent the acceptance; the flag is used up by this one connect.
        if (mi.offHookSeen) {
            pluginLog(kInfo, "return from onConnected already answered");
            mi.offHookSeen = false;
            return 0;
        }
        // An answered call that is also held is let through, because its connect is a resume.
        if (listHas(mi.answeredCalls, id) && !listHas(mi.heldCalls, id)) {
            pluginLog(kInfo, "return from onConnected(either already answered or in hold)");
            return 0;
        }
        // The mirror was already expecting this resume, so the call leaves heldCalls without a
        // message.
        if (mi.resumePending && listHas(mi.heldCalls, id)) {
            mi.resumePending = false;
            if (mi.resumeCallId == id) mi.resumeCallId = 0;
            listRemove(mi.heldCalls, id);
            return 0;
        }
        // Taken before the loop shrinks heldCalls; with two or more held calls, the resume
        // messages are spaced out.
        waitBetween = mi.heldCalls.size() > 1;
        for (int32_t i = 0; calls && i < count; ++i) {
            Accessory_CallInfo_v1_0_t* c = calls[i];
            if (!c || !listHas(mi.heldCalls, c->callId) || c->callState != CALL_STATE_CONNECTED) continue;
            // With 4 and 7 held, both now connected and resumeCallId 4, only 7 is sent to the SDK;
            // 4 is just taken off the list.
            if (c->callId == mi.resumeCallId) {
                mi.resumeCallId = 0;
                mi.resumePending = false;
            } else {
                toResume.push_back(c->callId);
            }
            listRemove(mi.heldCalls, c->callId);
        }
    }
    // Sent from a copy of the ids, since m must not be held across sends and waits.
    for (int rid : toResume) {
        if (l) l->reqCall("ReqHeldCallResumed", rid, false);
        pluginLog(kInfo, "send Resume from SF Callid-%d", rid);
        if (waitBetween) waitMs(1500);
        pluginLog(kInfo, "Send ReqHeldCallResumed:%d", rid);
    }
    // Incoming calls are accepted through onOffHook, so only a connected outgoing call outside a
    // conference goes on.
    if (call->callState != CALL_STATE_CONNECTED || call->callDirection != CALL_DIRECTION_OUTGOING ||
        call->isConference == 1)
        return 0;
    std::vector<Accessory_CallInfo_v1_0_t*> announce;
    {
        std::lock_guard<std::mutex> g(mi.m);
        // Stops a resumed outgoing call, which passed the earlier check because it was still held,
        // from being reported as accepted a second time.
        if (listHas(mi.answeredCalls, id)) {
            pluginLog(kInfo, "return from onConnected already answered 2");
            return 0;
        }
        mi.answeredCalls.push_back(id);
    }
    if (l) l->reqCall("ReqOutCallAccepted", id, false);
    pluginLog(kInfo, "Send ReqOutCallAccepted:%d", id);
    // Now the incoming call parked by onIncoming is announced. Clearing the waiting list on the
    // first match limits this to one announcement.
    if (count == 2 && calls) {
        for (int i = 0; i < 2; ++i) {
            Accessory_CallInfo_v1_0_t* c = calls[i];
            bool go;
            {
                std::lock_guard<std::mutex> g(mi.m);
                go = c && c->callState == CALL_STATE_INCOMING && !mi.waitingIncomingCalls.empty();
                if (go) {
                    mi.reportedCalls.push_back(c->callId);
                    mi.waitingIncomingCalls.clear();
                }
            }
            if (go && l) l->reqCall("ReqIncomingCall", c->callId, true, remoteNumber(c));
        }
    }
    return 0;
}

int16_t onHold(Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t**, int32_t count) {
    if (!call) return 0;
    Mirror& mi = mirror();
    int id = call->callId;
    pluginLog(kInfo, "In onHold callID-%d", id);
    bool send = false;
    {
        std::lock_guard<std::mutex> g(mi.m);
        // Lets onConnected treat the next connect of this same call as new rather than as a
        // repeat.
        mi.lastConnectedCallId = -1;
        // One host call and one held call means the hold is already recorded, so a repeat is not
        // sent.
        if (static_cast<size_t>(count) == mi.heldCalls.size() && count == 1 && !mi.holdFromHeadset) return 0;
        // A hold made on the softphone is sent to the SDK. One started from the headset is only
        // recorded, without a duplicate, and its flag is used up.
        if (!mi.holdFromHeadset) {
            mi.heldCalls.push_back(id);
            send = true;
        } else {
            if (!listHas(mi.heldCalls, id)) mi.heldCalls.push_back(id);
            mi.holdFromHeadset = false;
        }
    }
    if (send) {
        if (auto l = link()) l->reqCall("ReqCallHeld", id, false);
        pluginLog(kInfo, "Send ReqCallHeld:%d", id);
    }
    return 0;
}

// Reports the end but leaves the mirror untouched; the call's entries stay until
// processOnHookCallback or a reset removes them.
int16_t onBusy(Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t**, int32_t) {
    if (!call) return 0;
    pluginLog(kInfo, "In onBusy");
    if (auto l = link()) l->reqCall("ReqCallEnded", call->callId, false);
    pluginLog(kInfo, "Send ReqCallEnded:%d", call->callId);
    return 0;
}

int16_t onOnHook(Accessory_CallInfo_v1_0_t* call, Accessory_CallInfo_v1_0_t** calls, int32_t count) {
    Mirror& mi = mirror();
    pluginLog(kInfo, "In onOnHook");
    {
        std::lock_guard<std::mutex> g(mi.m);
        // Worked out afresh for each on-hook: true only if the headset rejected a call while more
        // than one exists and one is still incoming. It is set before processOnHookCallback, which
        // reads it.
        mi.endedWithIncomingWaiting = false;
        if (count > 1 && mi.rejectFromHeadset && anyInState(calls, count, CALL_STATE_INCOMING)) {
            mi.endedWithIncomingWaiting = true;
            mi.rejectFromHeadset = false;
        }
    }
    if (call) processOnHookCallback(call->callId);
    return 0;
}

// Settles the end of a call: decides under the lock what to tell the SDK, sends without it, then
// removes the call from the lists.
void processOnHookCallback(int id) {
    Mirror& mi = mirror();
    pluginLog(kInfo, "In processOnHookCallback");
    auto l = link();
    bool redialFailed = false, sendEnded = false, waitAfter = false;
    {
        std::lock_guard<std::mutex> g(mi.m);
        // Taking a rejected call out of reportedCalls here keeps the test further down from
        // counting it off twice or sending ReqCallEnded for it.
        if (listHas(mi.rejectedCalls, id)) {
            --mi.callCount;
            listRemove(mi.reportedCalls, id);
            listRemove(mi.rejectedCalls, id);
        }
        // A call that ends without ever being reported while a redial is pending means the redial
        // failed; it is answered with code 1 and the call id as text.
        if (mi.redialPending && !listHas(mi.reportedCalls, id)) {
            redialFailed = true;
            mi.redialPending = false;
        }
        // When a headset action is pending, its flag is used up and no ReqCallEnded is sent.
        if (!mi.headsetActionPending && listHas(mi.reportedCalls, id)) {
            --mi.callCount;
            sendEnded = true;
            waitAfter = mi.endedWithIncomingWaiting;
        } else if (mi.headsetActionPending) {
            mi.headsetActionPending = false;
        }
    }
    if (redialFailed) {
        if (l) l->respRedial(1, std::to_string(id));
        pluginLog(kInfo, "Send RespRedialLastUser(false):%d", id);
    }
    if (sendEnded) {
        if (l) l->reqCall("ReqCallEnded", id, false);
        pluginLog(kInfo, "Send ReqCallEnded:%d", id);
        if (waitAfter) waitMs(1500);
    }
    // Done after the send and wait, so the sign-out loop, which polls reportedCalls, sees the call
    // disappear only after ReqCallEnded was sent.
    std::lock_guard<std::mutex> g(mi.m);
    mi.removeCallFromListsLocked(id);
}

int16_t onActiveDeviceChanged(int32_t, const char* deviceId, const char* deviceName) {
    pluginLog(kInfo, "In onActiveDeviceChanged");
    if (!deviceId || !deviceName) {
        pluginLog(kInfo, "onActiveDeviceChangeddeviceId or deviceName found null hence returning");
        return 0;
    }
    Mirror& mi = mirror();
    std::string id(deviceId);
    // Cut before the comparison, so an overlong id still equals its stored form next time.
    id = id.substr(0, 511);
    bool changed, skip;
    {
        std::lock_guard<std::mutex> g(mi.m);
        changed = id != mi.activeDeviceId;
        // A new incoming call needs the device reported again, even when the id has not changed.
        bool pending = mi.callCount >= 1 && mi.incomingPendingDevice;
        if (!changed && !pending) return 0;
        mi.activeDeviceId = id;
        if (pending) mi.incomingPendingDevice = false;
    }
    if (CPluginCore::existing() && isVendorDevice(id))
        if (auto l = link()) l->setSdkDeviceId(id);
    bool vendor = isVendorDevice(id);
    // An unchanged vendor device needs only the id update above; an unchanged foreign device is
    // still reported, with status 0.
    if (!changed && vendor) return 0;
    {
        std::lock_guard<std::mutex> g(mi.m);
        skip = mi.skipDeviceDelay;
    }
    if (!skip) waitMs(1000);
    {
        std::lock_guard<std::mutex> g(mi.m);
        // skipDeviceDelay spares one device change the one-second wait, then lapses.
        mi.skipDeviceDelay = false;
    }
    if (auto l = link()) l->reqActiveDeviceChanged(headsetPathOf(id), vendor ? 1 : 0);
    return 0;
}

int16_t onPhoneRegistrationStatusChanged(int32_t status) {
    Mirror& mi = mirror();
    pluginLog(kInfo, "In onPhoneRegistrationStatusChanged");
    switch (status) {
    case ACCESSORY_PHONE_NOT_REGISTERED: {
        pluginLog(kInfo, "ACCESSORY_PHONE_NOT_REGISTERED.");
        // Gives the calls up to 10 x 100 ms, one second at scale 1, to end on their own before
        // they are ended by force.
        for (int i = 0; i < 10; ++i) {
            {
                std::lock_guard<std::mutex> g(mi.m);
                if (mi.reportedCalls.empty()) break;
            }
            waitMs(100);
            pluginLog(kInfo, "In [Loop] waiting to SP end all the call before signout");
        }
        // The remaining calls must be reported as ended before the sign-out request goes out.
        clearAllCallRelatedData();
        processSignOut();
        std::lock_guard<std::mutex> g(mi.m);
        mi.signedIn = false;
        break;
    }
    case ACCESSORY_PHONE_REGISTERING:
        pluginLog(kInfo, "ACCESSORY_PHONE_REGISTERING.");
        break;
    case ACCESSORY_PHONE_REGISTERED: {
        pluginLog(kInfo, "ACCESSORY_PHONE_REGISTERED.");
        {
            std::lock_guard<std::mutex> g(mi.m);
            // Leaves the switch, so a repeated registered status does not send a second login.
            if (mi.signedIn) break;
        }
        // Waits up to 20 x 500 ms, ten seconds at scale 1, for the SDK to connect, and stops as
        // soon as it has.
        for (int i = 0; i < 20; ++i) {
            auto l = link();
            if (l && l->sdkConnected()) break;
            pluginLog(kInfo, "While[LOOP] SFLoggedIn");
            waitMs(500);
        }
        if (auto l = link()) l->reqSimple("ReqSFLoggedIn");
        pluginLog(kInfo, "Request SFLoggedIn");
        std::lock_guard<std::mutex> g(mi.m);
        mi.signedIn = true;
        break;
    }
    case ACCESSORY_PHONE_RECOVERY_PENDING:
        pluginLog(kInfo, "ACCESSORY_PHONE_RECOVERY_PENDING.");
        break;
    case ACCESSORY_PHONE_NO_NETWORK: {
        pluginLog(kInfo, "ACCESSORY_PHONE_NO_NETWORK.");
        // Ends the calls but sends no sign-out, and signedIn keeps its value.
        clearAllCallRelatedData();
        std::lock_guard<std::mutex> g(mi.m);
        mi.noNetwork = true;
        break;
    }
    default:
        break;
    }
    return 0;
}

void clearAllCallRelatedData() {
    Mirror& mi = mirror();
    pluginLog(kInfo, "In clearAllCallRelatedData........");
    std::vector<int> reported;
    {
        std::lock_guard<std::mutex> g(mi.m);
        // Works on a copy, because other callbacks may change the list while m is released for the
        // sends and waits.
        reported = mi.reportedCalls;
    }
    for (int id : reported) {
        if (auto l = link()) l->reqCall("ReqCallEnded", id, false);
        pluginLog(kInfo, "Request CallEnd:%d", id);
        {
            std::lock_guard<std::mutex> g(mi.m);
            listRemove(mi.heldCalls, id);
        }
        // Paces the messages: three calls take about 1.5 seconds at scale 1.
        waitMs(500);
    }
    std::lock_guard<std::mutex> g(mi.m);
    // Empties every call list, including entries added during the loop, and drops a pending
    // redial.
    mi.resetCallDataLocked();
}

// Changes no mirror state; the registration callback clears signedIn afterwards.
void processSignOut() {
    pluginLog(kInfo, "Processing Signount........");
    pluginLog(kInfo, "Send Req SFLoggedOut");
    if (auto l = CPluginSDKListener::existing()) l->reqSimple("ReqSFLoggedOut");
}

int16_t notifySubscriberNumbers(Accessory_Subscriber_Info** lines, int32_t count) {
    pluginLog(kInfo, "In notifySubscriberNumbers");
    // Only the first line's number is kept, cut to 33 characters; an empty list leaves the old
    // number in place.
    if (count > 0 && lines && lines[0]) {
        char number[sizeof lines[0]->lineNumber + 1] = {};
        std::memcpy(number, lines[0]->lineNumber, sizeof lines[0]->lineNumber);
        std::lock_guard<std::mutex> g(mirror().m);
        mirror().subscriberNumber = std::string(number).substr(0, 33);
    }
    return 0;
}

}  // namespace wexley
