// Call records and capabilities, call operations, call events and video windows.
#include <sstream>

#include "BrokerLog.h"
#include "CapabilityRules.h"
#include "DtmfDigit.h"
#include "broker/IdleStateManager.h"
#include "QzCCBroker.h"

namespace tolq {
namespace qzc {

namespace {
// Turns the library's calls into the records the front ends show, carries out operations on calls
// and keeps the video windows in step with them. An operation such as hold or mute finds its call
// by id among the active device's calls, invokes the library and then runs generateCapabilities(),
// which reads the calls afresh and hands the full list to the listeners. Library events enter
// through onCallEvent(), which attaches windows, applies the rules for preview, login and logout,
// and then reports the same way. Reports are built and delivered under the listener lock; the
// window handles have a separate lock and are copied out before they are walked.
#define BLOG(level, expr) BROKER_LOG(level, expr)

// Indexed by the numeric value of the capability, so the order must match the enum: entry 7 is
// canEndCall. A new capability needs its name at the same position, and toString() takes
// canAnswerCall as the last valid value.
const char* const kCapabilityNames[] = {
    "canControlCall", "canMuteAudio",          "canUnmuteAudio",        "canMuteVideo",
    "canUnmuteVideo", "canStartVideo",         "canStopVideo",          "canEndCall",
    "canSetVolume",   "canDisplayVideoWindow", "canDisplayVideoRequestWindow",
    "canSetCapfAuthorizationString",           "canHold",               "canResume",
    "canSendDigit",   "canImmediateDivert",    "canAnswerCall"};

// Formats the address for the log; the handle is not dereferenced.
std::string pointerText(void* handle) {
    std::ostringstream out;
    out << handle;
    return out.str();
}

// A missing info gives -1, so that callers can compare states without a null check of their own.
int stateOf(const mrw::CC_CallInfoPtr& info) { return info ? static_cast<int>(info->getCallState()) : -1; }
}  // namespace

// ------------------------------------------------------------------ CallInfo

std::string BrokerCapabilityEnum::toString(int capability) {
    // Both ends are checked, so -1 or 17 yields a text instead of a read outside the table.
    if (capability < 0 || capability > canAnswerCall) return "unknown cap in BrokerCapabilityEnum::toString";
    return kCapabilityNames[capability];
}

CallInfo::CallInfo(const std::string& id, int s, const std::string& name, const std::string& number, bool video,
                   bool flag)
    : callId(id), state(s), remoteName(name), remoteNumber(number), hasVideo(video), videoFlag(flag) {}

// The set iterates in ascending value order whatever the order of insertion: canHold (12) added
// before canMuteAudio (1) still gives "canMuteAudio, canHold". No capabilities give an empty
// string.
std::string CallInfo::getCapabilities() const {
    std::string out;
    for (BrokerCapability c : capabilities) {
        if (!out.empty()) out += ", ";
        out += BrokerCapabilityEnum::toString(c);
    }
    return out;
}

// Adding a capability twice has no further effect, which addCapabilities() relies on for
// canSetVolume.
void CallInfo::addCapability(BrokerCapability capability) { capabilities.insert(capability); }

bool CallInfo::hasCapability(BrokerCapability capability) const { return capabilities.count(capability) != 0; }

// The capabilities are compared through their joined names, which works as a set comparison
// because each valid capability has a distinct name and the order is fixed.
bool CallInfo::operator==(const CallInfo& o) const {
    return getCapabilities() == o.getCapabilities() && state == o.state && videoFlag == o.videoFlag &&
           hasVideo == o.hasVideo && remoteName == o.remoteName && remoteNumber == o.remoteNumber &&
           callId == o.callId;
}

// Condenses the library's states for display: 5 becomes Active and 3 Alerting. Anything not listed
// becomes NotActive, including 6, which the activity checks below nevertheless count as a call in
// progress. The result is therefore no substitute for the library state in those checks.
BrokerCallState toBrokerCallState(int s) {
    switch (s) {
    case 0:
    case 5:
    case 10:
    case 11:
    case 19: return BrokerCallStateEnum::Active;
    case 3: return BrokerCallStateEnum::Alerting;
    case 2: return BrokerCallStateEnum::Connecting;
    case 13: return BrokerCallStateEnum::Ignore;
    default: return BrokerCallStateEnum::NotActive;
    }
}

// Maps a key offset to its character. Digits start at 13 and letters at 30, so 18 gives '5' and 31
// gives 'B'. An unknown offset gives '+', the same as offset 8, so the caller cannot tell the two
// apart.
int toDtmfDigit(int offset) {
    if (offset == 0) return '#';
    if (offset == 7) return '*';
    if (offset == 8) return '+';
    if (offset >= 13 && offset <= 22) return '0' + (offset - 13);
    if (offset >= 30 && offset <= 33) return 'A' + (offset - 30);
    return '+';
}

// Translates the library's capability numbers into the broker's own. It only adds, so the record
// has to come in without capabilities. The context matters just for ending a call: a legacy client
// on a working channel does not get canEndCall, but gets it when the device is out of service, the
// network is down or the network was lost during the call.
void addCapabilities(CallInfo& record, const mrw::CC_CallInfo& info, const CapabilityContext& context) {
    typedef BrokerCapabilityEnum B;
    const int s = static_cast<int>(info.getCallState());
    if (s == 5 || s == 6) record.addCapability(B::canControlCall);
    // One library capability gives two of the broker's. Number 42 below also gives canSetVolume,
    // so a call may have the volume without being mutable.
    if (info.hasCapability(37)) {
        record.addCapability(B::canMuteAudio);
        record.addCapability(B::canSetVolume);
    }
    if (info.hasCapability(38)) record.addCapability(B::canUnmuteAudio);
    if (info.hasCapability(39)) record.addCapability(B::canMuteVideo);
    if (info.hasCapability(40)) record.addCapability(B::canUnmuteVideo);
    if (info.hasCapability(10)) record.addCapability(B::canHold);
    if (info.hasCapability(11)) record.addCapability(B::canResume);
    if (info.hasCapability(14)) record.addCapability(B::canSendDigit);
    if (info.hasCapability(23)) record.addCapability(B::canImmediateDivert);
    if (info.hasCapability(9)) record.addCapability(B::canAnswerCall);
    if (info.hasCapability(42)) record.addCapability(B::canSetVolume);
    // Capability 35 stands for changing the media. Whether the call has video now decides which of
    // the two is offered, so a record holds start or stop but not both, and neither in state 6.
    if (s != 6 && info.hasCapability(35)) record.addCapability(info.hasVideo() ? B::canStopVideo : B::canStartVideo);
    // A legacy client on a working channel ends calls itself, unless the device or
    // the network failed under it.
    if (info.hasCapability(12) && (!context.legacyClientWithChannel || !context.deviceInService ||
                                   !context.networkAvailable || context.networkLostDuringCall))
        record.addCapability(B::canEndCall);
}

// ------------------------------------------------------------------ look-ups

bool QzCCBroker::isCallServiceAvailable() {
    // Copied once, so that the three comparisons see the same value even if another thread changes
    // the state between them. States 4 and 5, in which a login or logout waits for calls to end,
    // count as available, because those calls must still be found.
    int s = connectionState_;
    return callControlManager_ && (s == 1 || s == 4 || s == 5);
}

// An unavailable service, a missing device and missing device info all give an empty list. Callers
// cannot tell these from a device without calls, so hasNoActiveCalls() is also true when the calls
// cannot be read.
std::vector<mrw::CC_CallPtr> QzCCBroker::getAllCalls() {
    if (!isCallServiceAvailable()) return {};
    mrw::CC_DevicePtr device = callControlManager_->getActiveDevice();
    if (!device) {
        BLOG(ZVF_LOG_INFO, "The devicePtr in the getAllCalls method is null");
        return {};
    }
    mrw::CC_DeviceInfoPtr info = device->getDeviceInfo();
    if (!info) {
        BLOG(ZVF_LOG_INFO, "The deviceInfoPtr in the getAllCalls method is null");
        return {};
    }
    std::vector<mrw::CC_CallPtr> calls = info->getCalls();
    BLOG(ZVF_LOG_TRACE, "Returning " << calls.size() << " calls");
    return calls;
}

// Returns null for an unknown id and also while the service is unavailable; the operations below
// treat both as a missing call.
mrw::CC_CallPtr QzCCBroker::findCallById(const std::string& callId) {
    for (const mrw::CC_CallPtr& call : getAllCalls())
        if (call && call->getCallId() == callId) return call;
    return mrw::CC_CallPtr();
}

// Takes the library's state number, not the broker's summary. Calls without info are left out, as
// their state is unknown.
std::vector<mrw::CC_CallPtr> QzCCBroker::getCallsInState(int state) {
    std::vector<mrw::CC_CallPtr> out;
    for (const mrw::CC_CallPtr& call : getAllCalls()) {
        if (!call) continue;
        mrw::CC_CallInfoPtr info = call->getCallInfo();
        if (info && static_cast<int>(info->getCallState()) == state) out.push_back(call);
    }
    return out;
}

// When several calls are connected, the first in the device's order is taken; null means there is
// none.
mrw::CC_CallPtr QzCCBroker::getConnectedCall() {
    std::vector<mrw::CC_CallPtr> connected = getCallsInState(mrw::CC_CallStateEnum::CONNECTED);
    return connected.empty() ? mrw::CC_CallPtr() : connected.front();
}

// Decides whether a waiting login or logout may go ahead. It counts states 5, 6 and 3, while
// updateHasActiveCalls() counts 5, 6 and 2, so the two are not interchangeable: a call in state 3
// holds up a logout without setting hasActiveCalls_.
bool QzCCBroker::hasNoActiveCalls() {
    for (const mrw::CC_CallPtr& call : getAllCalls()) {
        mrw::CC_CallInfoPtr info = call ? call->getCallInfo() : mrw::CC_CallInfoPtr();
        if (!info) continue;
        int s = stateOf(info);
        if (s == 5 || s == 6 || s == 3) return false;
    }
    return true;
}

void QzCCBroker::updateHasActiveCalls() {
    // The result is stored because onCallEvent() reads it after the report, when it decides
    // whether the registration can be dropped.
    hasActiveCalls_ = !getCallsInState(5).empty() || !getCallsInState(6).empty() || !getCallsInState(2).empty();
}

// Both conditions are needed: once the channel is down, a legacy client is treated like any other,
// and ending calls is offered here again.
bool QzCCBroker::isLegacyClientWithChannel() { return virtualChannelUp_ && getUcClientName() == "legacy"; }

void QzCCBroker::setNetworkAvailable(bool available) {
    networkAvailable_ = available;
    // Remembers the loss beyond the return of the network. If it drops during a connected call and
    // comes back, canEndCall stays on offer until applyCallChangeRules() finds no connected call
    // and clears the flag.
    if (!available && getConnectedCall()) networkLostDuringCall_ = true;
}

// Builds the complete list of records and sends it to the listeners. It takes no notice of what
// changed, so it can be called after any operation or event, whether that succeeded or not.
void QzCCBroker::generateCapabilities() {
    BLOG(ZVF_LOG_TRACE, "Entering QzCCBroker::generateCapabilities()");
    BLOG(ZVF_LOG_TRACE, "generateCapabilities");
    // Commands and the library's events both report: the calls are read and
    // handed on under one lock, or an older reading could reach the listeners
    // after a newer one and leave them with a state the calls have left.
    zvf::ScopedLock reporting(listenerMutex_);
    updateHasActiveCalls();
    std::vector<CallInfo> result;
    // Filled once before the loop, so that all calls in one report are judged by the same channel,
    // device and network state.
    CapabilityContext context;
    context.legacyClientWithChannel = isLegacyClientWithChannel();
    context.deviceInService = deviceInService_;
    context.networkAvailable = networkAvailable_;
    context.networkLostDuringCall = networkLostDuringCall_;
    for (const mrw::CC_CallPtr& call : getAllCalls()) {
        if (!call) continue;
        mrw::CC_CallInfoPtr info = call->getCallInfo();
        if (!info) {
            BLOG(ZVF_LOG_INFO, "Failed to create a call info object for call: " << call->getCallId());
            // A call whose info cannot be read is left out of this report; the others are still
            // sent.
            continue;
        }
        const int s = stateOf(info);
        // Calls in these two states are not shown to the front ends at all, in contrast to state
        // 13, which is sent with the summary Ignore.
        if (s == 1 || s == 23) continue;
        std::string name, number;
        // A conference has no single remote party, so it gets a fixed name and no number.
        // Otherwise the first remote party stands for the call, and with no party yet both texts
        // stay empty.
        if (info->isConference()) {
            name = "Conference";
        } else {
            std::vector<mrw::CC_CallParty> parties = info->getRemoteParties();
            if (!parties.empty()) {
                name = parties.front().getName();
                number = parties.front().getNumber();
            }
        }
        const std::string id = call->getCallId();
        BLOG(ZVF_LOG_INFO, "Generating capabilities for call " << id << " with " << name);
        // The state is summarised here, but addCapabilities() gets the library's info, since its
        // rules depend on states that the summary merges.
        CallInfo record(id, toBrokerCallState(s), name, number, info->hasVideo(), info->getVideoFlag());
        addCapabilities(record, *info, context);
        result.push_back(record);
    }
    // An empty list is sent too: that is how a front end learns that the last call has gone.
    notifyListeners([&result](BrokerListener* l) { l->capabilitesChanged(result); });
    BLOG(ZVF_LOG_TRACE, "Leaving QzCCBroker::generateCapabilities()");
}

// ------------------------------------------------------------------ call operations

#define CALL_VERB(NAME, OPENING, INVOKE, FAILURE, MISSING)                           \
    void QzCCBroker::NAME(std::string callId) {                                      \
        mrw::CC_CallPtr call = findCallById(callId);                                 \
        if (!call) {                                                                 \
            BLOG(ZVF_LOG_INFO, "No call with number " << callId << MISSING);         \
        } else {                                                                     \
            OPENING;                                                                 \
            if (!(INVOKE)) BLOG(ZVF_LOG_INFO, FAILURE);                              \
        }                                                                            \
        generateCapabilities();                                                      \
    }

// The macro supplies callId and call, so the arguments below can use both names. The library is
// asked only when the call was found, but each of these operations ends with a report, so a front
// end is brought back to the real state after a failure as well.
CALL_VERB(holdCall, BLOG(ZVF_LOG_INFO, "Putting call " << callId << " on HOLD..."), call->hold(0),
          "Attempt to HOLD call " << callId << " failed.", " exists that can be put on HOLD.")
CALL_VERB(resumeCall, BLOG(ZVF_LOG_INFO, "RESUMING call " << callId), call->resume(4),
          "Attempt to RESUME call " << callId << " failed.", " exists that can be RESUMED.")
CALL_VERB(endCall, BLOG(ZVF_LOG_INFO, "endCall() called on call number " << callId), call->endCall(),
          "end call failed", " exist that can be ended.")
CALL_VERB(divertCall, BLOG(ZVF_LOG_INFO, "Diverting call " << callId), call->immediateDivert(),
          "Attempt to divert call " << callId << " failed.", " exists that can be immediateDivert.")
CALL_VERB(muteAudio, (void)0, call->muteAudio(), "audio mute failed", " exist that can be audio muted.")
CALL_VERB(unmuteAudio, (void)0, call->unmuteAudio(), "audio unmute failed", " exist that can be audio unmuted.")
CALL_VERB(muteVideo, (void)0, call->muteVideo(), "video mute failed", " exist that can be video muted.")
CALL_VERB(unmuteVideo, (void)0, call->unmuteVideo(), "video unmute failed", " exist that can be video unmuted.")
#undef CALL_VERB

void QzCCBroker::answer(std::string callId) {
    // Unlike the operations above, answering does not report by itself, neither when the call is
    // missing nor when the library accepts; listeners hear of the change through onCallEvent().
    mrw::CC_CallPtr call = findCallById(callId);
    if (!call) {
        BLOG(ZVF_LOG_INFO, "No call with id " << callId << " exists that can be answered.");
        return;
    }
    BLOG(ZVF_LOG_INFO, "Answering incoming call from softphone");
    // Uses the stored preference, so a change made by updateAnswerWithVideoPreference() applies to
    // the next call answered.
    if (!call->answerCall(videoPreference_)) BLOG(ZVF_LOG_INFO, "Attempt to answer incoming call failed.");
}

// The digit is the library's own code and not a character; digit_getname() gives its name for the
// log. False covers both an unknown call and a refusal by the library. No report follows a digit.
bool QzCCBroker::sendDTMF(const int& digit, std::string callId) {
    mrw::CC_CallPtr call = findCallById(callId);
    if (!call) {
        BLOG(ZVF_LOG_INFO, "No call with number " << callId << " exists that can be sent a DTMF digit");
        return false;
    }
    BLOG(ZVF_LOG_INFO, "Sending DTMF digit " << mrw::digit_getname(digit) << " on call " << callId);
    if (!call->sendDigit(digit)) {
        BLOG(ZVF_LOG_INFO, "Attempt to send DTMF digit failed.");
        return false;
    }
    BLOG(ZVF_LOG_INFO, "Sending DTMF digit successful.");
    return true;
}

void QzCCBroker::startVideo(std::string callId) {
    mrw::CC_CallPtr call = findCallById(callId);
    if (!call) {
        BLOG(ZVF_LOG_INFO, "No call with number " << callId << " exists that can start video on.");
    } else {
        mrw::CC_CallInfoPtr info = call->getCallInfo();
        // Checked on the call's current info, because the front end may act on a report that is
        // out of date by now. Without capability 35 the library is not asked at all.
        if (!info || !info->hasCapability(35)) {
            BLOG(ZVF_LOG_INFO, "Call " << callId << " does not have capability to update media.");
        } else if (call->updateVideo(3)) {
            BLOG(ZVF_LOG_INFO, "Attempt to start video on call " << callId << " succeeded.");
        } else {
            BLOG(ZVF_LOG_INFO, "Attempt to start video on call " << callId << " failed.");
        }
    }
    // Reached from each branch, so that the front ends get the current choice of start or stop
    // even when nothing was done.
    generateCapabilities();
}

void QzCCBroker::stopVideo(std::string callId) {
    // Follows startVideo() step by step, with the same capability check; only the value given to
    // updateVideo() differs, 2 here and 3 there.
    mrw::CC_CallPtr call = findCallById(callId);
    if (!call) {
        BLOG(ZVF_LOG_INFO, "No call with number " << callId << " exists that can stop video on.");
    } else {
        mrw::CC_CallInfoPtr info = call->getCallInfo();
        if (!info || !info->hasCapability(35)) {
            BLOG(ZVF_LOG_INFO, "Call " << callId << " does not have capability to update media.");
        } else if (call->updateVideo(2)) {
            BLOG(ZVF_LOG_INFO, "Attempt to stop video of active call succeeded.");
        } else {
            BLOG(ZVF_LOG_INFO, "Attempt to stop video of call " << callId << " failed.");
        }
    }
    generateCapabilities();
}

void QzCCBroker::startVideo() {
    // For callers that have no call id: picks the connected call and passes its id on, so the call
    // is looked up again and may have ended in between, which the other overload handles. Without
    // a connected call there is no report.
    if (mrw::CC_CallPtr call = getConnectedCall())
        startVideo(call->getCallId());
    else
        BLOG(ZVF_LOG_INFO, "No connected call available to start video on");
}

void QzCCBroker::stopVideo() {
    // Chooses the call the same way as startVideo() without an id.
    if (mrw::CC_CallPtr call = getConnectedCall())
        stopVideo(call->getCallId());
    else
        BLOG(ZVF_LOG_INFO, "No connected call available to stop video on");
}

// Creates the call first and dials second, so a call can exist for a moment without a number.
// False means that no device, no call or no dialling was possible. Listeners get a report from
// here only on success.
bool QzCCBroker::makeCall(std::string number) {
    mrw::CC_DevicePtr device = callControlManager_->getActiveDevice();
    if (!device) {
        BLOG(ZVF_LOG_INFO, "Unable to get device pointer to active device");
        return false;
    }
    mrw::CC_CallPtr call = device->createCall();
    if (!call) {
        BLOG(ZVF_LOG_INFO, "Unable to create an outgoing call");
        return false;
    }
    // Read once, so that the log names the very value the call was made with.
    const int preference = videoPreference_;
    if (!call->originateCall(preference, number)) {
        BLOG(ZVF_LOG_INFO, "Unable to originate an outgoing call");
        return false;
    }
    BLOG(ZVF_LOG_INFO, "Making a call to " << number << " with video preferences " << preference);
    BLOG(ZVF_LOG_INFO, "Outgoing call has successfully been created");
    generateCapabilities();
    return true;
}

// ------------------------------------------------------------------ call events and windows

std::set<void*> QzCCBroker::copyHandles(const std::set<void*>& handles) {
    // The copy lets callers walk the handles and call the library without holding the lock, so
    // windows can be added or removed meanwhile. Handles added after the copy are attached by
    // addRemoteVideoHandle() or addPreviewVideoHandle() themselves.
    std::lock_guard<std::mutex> g(handlesLock_);
    return handles;
}

// Handles an event in a fixed order: windows first, then the change rules, then the report, and
// the end-of-call steps last. The later steps use what the earlier ones set, so they cannot be
// swapped freely.
void QzCCBroker::onCallEvent(mrw::CC_CallEvent event, mrw::CC_CallPtr call, mrw::CC_CallInfoPtr info) {
    if (event == mrw::CC_CallEventEnum::evStateChanged && stateOf(info) == mrw::CC_CallStateEnum::CONNECTED &&
        call) {
        // Each known remote window is attached when the call connects, which covers windows
        // registered before there was a connected call.
        for (void* h : copyHandles(remoteVideoHandles_)) {
            BLOG(ZVF_LOG_INFO, "Setting Video Window Handle (for evStateChanged): " << pointerText(h));
            call->setRemoteWindow(h, 0);
        }
    }
    if (event == mrw::CC_CallEventEnum::evCallStarted) {
        idleState_->disableIdleState();
        // Held to the end of this block, so the listeners are told of the start and the windows
        // are attached without another report in between.
        zvf::ScopedLock g(listenerMutex_);
        // An event without a call is still announced, with an empty id.
        const std::string id = call ? call->getCallId() : std::string();
        notifyListeners([&id](BrokerListener* l) { l->callStarted(id); });
        if (call) {
            for (void* h : copyHandles(remoteVideoHandles_)) {
                BLOG(ZVF_LOG_INFO, "Setting Video Window Handle (for evCallStarted): " << pointerText(h));
                call->setRemoteWindow(h, 0);
            }
        }
    }
    // Must come before the report: the rules may clear networkLostDuringCall_ or change the
    // connection state, and both decide what generateCapabilities() offers.
    applyCallChangeRules(call, info);
    generateCapabilities();
    // Sent after the new list, so a listener reacting to this already has the current records.
    notifyListeners([](BrokerListener* l) { l->callsChanged(); });
    if (event == mrw::CC_CallEventEnum::evCallEnded) {
        // Asks for no calls at all, a stricter test than the activity check below: a call left in
        // any state keeps the idle state off.
        if (getAllCalls().empty()) idleState_->enableIdleState();
        // While calls were active, the registration outlived the channel. The end of the last one
        // is the moment to drop it; hasActiveCalls_ was refreshed by the report just above.
        if (!hasActiveCalls_ && !virtualChannelUp_) {
            BLOG(ZVF_LOG_INFO,
                 "QzC is unregistering as the virtual channel has gone down and there are no active calls");
            receivedConnectionInfo("", "", zvf::SecureString(), zvf::SecureString(), zvf::SecureString(), false);
        }
    }
}

void QzCCBroker::applyCallChangeRules(mrw::CC_CallPtr, mrw::CC_CallInfoPtr) {
    // The rules look at the connected call, whichever call the event was about, which is why both
    // parameters stay unnamed. An event on a second call thus leaves the preview of the connected
    // one alone.
    mrw::CC_CallPtr connected = getConnectedCall();
    bool remove = false, add = false;
    if (!connected) {
        // The loss matters only to the call it happened in, so the flag ends with the last
        // connected call.
        networkLostDuringCall_ = false;
        remove = previewActive_;
    } else {
        mrw::CC_CallInfoPtr info = connected->getCallInfo();
        bool video = info && info->hasVideo();
        // The preview follows the video of the connected call. Removing needs an active preview
        // and adding an inactive one, so the two exclude each other, and repeated events without a
        // change do nothing.
        remove = previewActive_ && !video;
        add = !previewActive_ && video;
    }
    if (remove) {
        BLOG(ZVF_LOG_DEBUG, "Removing preview video handles");
        if (mrw::VideoControlPtr vc = callControlManager_->getVideoControl())
            for (void* h : copyHandles(previewVideoHandles_)) vc->removePreviewWindow(h);
        // Also read by the methods that add and remove preview windows, which touch the library
        // only while the preview is on.
        previewActive_ = false;
    }
    if (add) {
        BLOG(ZVF_LOG_DEBUG, "Adding preview video handles");
        if (mrw::VideoControlPtr vc = callControlManager_->getVideoControl())
            for (void* h : copyHandles(previewVideoHandles_)) vc->addPreviewWindow(h, 0);
        previewActive_ = true;
    }
    // A logout that waited for the calls leaves the waiting state once it is done,
    // or every later call event would log out again and the registration could
    // never be dropped.
    if (connectionState_ == 5 && hasNoActiveCalls()) {
        // A failed logout leaves it too: the registration goes with the channel,
        // and the session on the call server with it.
        if (extensionMobilityLogout() != 0) {
            BLOG(ZVF_LOG_ERROR, "The EM logout that waited for the calls failed; the EM session is dropped");
            emLoggedIn_ = false;
            // The credentials are shared with other users of this lock, so the pair is replaced
            // under it and no half-cleared pair can be read.
            std::lock_guard<std::mutex> g(fieldsLock_);
            emLoggedInCredentials_ = std::pair<std::string, std::string>();
        }
        // Runs after a successful logout and a failed one alike, so this branch is taken once per
        // waiting logout.
        changeConnectionState(1);
    }
    // A login that waited for the calls starts here, under the same condition as the logout: no
    // call may be in state 5, 6 or 3.
    if (connectionState_ == 4 && hasNoActiveCalls()) extensionMobilityLogin();
}

void QzCCBroker::addRemoteVideoHandle(void* handle) {
    {
        // The handle is stored before the connected call is looked up. A call that connects in
        // between then finds it in the set through onCallEvent(); the other way round, the window
        // could be missed. The inner block releases the lock before the library is called.
        std::lock_guard<std::mutex> g(handlesLock_);
        remoteVideoHandles_.insert(handle);
    }
    if (mrw::CC_CallPtr call = getConnectedCall()) call->setRemoteWindow(handle, 0);
}

void QzCCBroker::removeRemoteVideoHandle(void* handle) {
    // The window is taken off the connected call first and forgotten afterwards, so later calls no
    // longer get it. Removing an unknown handle leaves the set unchanged.
    if (mrw::CC_CallPtr call = getConnectedCall()) {
        BLOG(ZVF_LOG_INFO, "setting window for live call");
        call->removeRemoteWindow(handle);
    }
    std::lock_guard<std::mutex> g(handlesLock_);
    remoteVideoHandles_.erase(handle);
}

void QzCCBroker::addPreviewVideoHandle(void* handle) {
    {
        // Stored even while the preview is off; applyCallChangeRules() attaches the stored windows
        // once a connected call has video.
        std::lock_guard<std::mutex> g(handlesLock_);
        previewVideoHandles_.insert(handle);
    }
    // With the preview already on, no later rule would add this window, so it is attached at once.
    if (previewActive_) {
        if (mrw::VideoControlPtr vc = callControlManager_->getVideoControl()) vc->addPreviewWindow(handle, 0);
    }
}

void QzCCBroker::removePreviewVideoHandle(void* handle) {
    // Windows are attached only while the preview is on, so otherwise it is enough to forget the
    // handle.
    if (previewActive_) {
        if (mrw::VideoControlPtr vc = callControlManager_->getVideoControl()) vc->removePreviewWindow(handle);
    }
    std::lock_guard<std::mutex> g(handlesLock_);
    previewVideoHandles_.erase(handle);
}

void QzCCBroker::updateAnswerWithVideoPreference(int preference) {
    BLOG(ZVF_LOG_INFO, "updateAnswerWithVideoPreference: " << preference);
    // Stored before the service is checked, so a preference set while unregistered still applies
    // to later calls made or answered here. Only the library's own default needs an available
    // service.
    videoPreference_ = preference;
    if (callControlManager_ && isCallServiceAvailable()) {
        if (callControlManager_->setAnswerVideoPreference(preference))
            BLOG(ZVF_LOG_INFO, "Update of Default Video Preference Successful: " << preference);
        else
            BLOG(ZVF_LOG_INFO, "Update of Default Video Preference Unsuccessful: " << preference);
    } else {
        BLOG(ZVF_LOG_INFO, "No call manager to get device from to update answer video direction preference");
    }
}

}  // namespace qzc
}  // namespace tolq
