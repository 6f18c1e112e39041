// Headset commands: the call commands, the volume, device and audio-path
// commands, and the consultations of the UC application that precede them.
#include "AccessoriesManager.h"

namespace zvf {
namespace accessory {

namespace {
const char kNullDevice[] = "deviceId is NULL, returning -1";
const char kNotRegistered[] = "Ignoring user event, phone not registered";

// Turns the number a plug-in sends into the character handed to sendDigit. The input must be a
// character code: 53 is '5' and stays '5', while the plain number 5 is not in the list and becomes
// '#'. Lowercase letters become '#' as well, so the caller gets no error value to test for.
int mappedDigit(int32_t digit) {
    // Only the low byte counts, so 309 (0x135) is cut to 0x35 and treated as '5'.
    const char c = static_cast<char>(digit & 0xFF);
    if ((c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+' || (c >= 'A' && c <= 'D')) return c;
    return '#';
}

// The invoke functions share one signature so that commonCall can take any of them as its last
// step. Only invokeSendDigit reads the int; the commands that use the others pass 0 for it.
bool invokeEndCall(mrw::CC_Call& c, int) { return c.endCall(); }
bool invokeSendDigit(mrw::CC_Call& c, int digit) { return c.sendDigit(digit); }
bool invokeMute(mrw::CC_Call& c, int) { return c.muteAudio(); }
bool invokeUnmute(mrw::CC_Call& c, int) { return c.unmuteAudio(); }
bool invokeStartVideo(mrw::CC_Call& c, int) { return c.updateVideo(3, mrw::CC_SDP_DIRECTION_SENDRECV); }
// Stopping video keeps the call and its video negotiation: the direction becomes receive-only, so
// the local side stops sending but can still show the remote picture.
bool invokeStopVideo(mrw::CC_Call& c, int) { return c.updateVideo(2, mrw::CC_SDP_DIRECTION_RECVONLY); }
bool invokeHold(mrw::CC_Call& c, int) { return c.hold(0); }
}  // namespace

// ---- consultations ----

short AccessoriesManager::notifyAccessoryDeviceActionControllers(Accessory_EventType event,
                                                                 const std::string& deviceId) {
    API_LOG(ZVF_LOG_INFO,
            "Sending Event Type " << toString(event) << " and Device ID " << deviceId << " to UC Application");
    // The member is read once into a local, so the null test and the call below work on the same
    // pointer even if the controller is replaced in between.
    AccessoryDeviceActionsController* c = deviceActionController_;
    // Without a controller there is nobody to object, so the answer is 0 and the command goes
    // ahead.
    if (!c) return 0;
    // The controller's yes or no becomes 0 or -1, the same convention the commands return to the
    // plug-ins.
    return c->onAccessoryDeviceAction(event, deviceId) ? 0 : -1;
}

// The volume form only informs the application. The controller's answer is not looked at and the
// result is 0 in every case, so callers cannot use it to stop a command.
short AccessoriesManager::notifyAccessoryDeviceActionControllers(Accessory_EventType event,
                                                                 const std::string& deviceId, int volumeLevel) {
    API_LOG(ZVF_LOG_INFO, "Sending Event Type " << toString(event) << " and Device ID " << deviceId
                                                << " and Volume Level " << volumeLevel << " to UC Application");
    AccessoryDeviceActionsController* c = deviceActionController_;
    if (c) c->onAccessoryDeviceAction(event, deviceId, volumeLevel);
    return 0;
}

// Used where the plug-in names a kind of accessory instead of a device ID. As in the device ID
// form, 0 means go ahead and -1 means the application refused.
short AccessoriesManager::notifyAccessoryDeviceActionControllers(Accessory_EventType event,
                                                                 Accessory_AccessoryType type) {
    API_LOG(ZVF_LOG_INFO, "Sending Event Type " << toString(event) << " and Accessory Type " << static_cast<int>(type)
                                                << " to UC Application");
    AccessoryDeviceActionsController* c = deviceActionController_;
    if (!c) return 0;
    return c->onAccessoryDeviceAction(event, type) ? 0 : -1;
}

// Asks the application which call an event is meant for. An empty string means that it made no
// choice or that no controller is set; the caller must then pick a call itself, as answerCall
// does.
std::string AccessoriesManager::notifyAccessoryCallActionControllers(Accessory_EventType event) {
    API_LOG(ZVF_LOG_INFO, "Sending EventType " << toString(event) << " to UC Application");
    AccessoryCallActionsController* c = callActionController_;
    std::string id = c ? c->onAccessoryCallAction(event) : std::string();
    if (id.empty())
        API_LOG(ZVF_LOG_DEBUG,
                "notifyAccessoryCallActionControllers - No CallId given by Application so fetching it from Accessories");
    return id;
}

// Lets the application supply the number to dial. `number` is passed on by reference for the
// controller to fill, and -1 tells makeCall that there is nothing to dial yet.
short AccessoriesManager::notifyAccessoryMakeCallAction(const std::string& deviceId, std::string& number) {
    API_LOG(ZVF_LOG_INFO, "Sending Make Call Action with Device ID " << deviceId << " to UC Application");
    AccessoryCallActionsController* c = callActionController_;
    if (!c) return 0;
    return c->onAccessoryMakeCallAction(deviceId, number) ? 0 : -1;
}

// Hands the voicemail request to the application instead of placing a call. A missing controller
// counts as success here too; only a controller that answers false gives -1.
short AccessoriesManager::notifyAccessoryVisualVoicemail() {
    API_LOG(ZVF_LOG_INFO, "Sending Visual Voicemail to UC Application");
    AccessoryCallActionsController* c = callActionController_;
    if (!c) return 0;
    if (!c->onAccessoryVisualVoicemail()) return -1;
    API_LOG(ZVF_LOG_DEBUG, "onAccessoryVisualVoicemail returned TRUE");
    return 0;
}

// ---- shared pieces ----

int AccessoriesManager::videoDirection() {
    AccessoryPreferenceSettings* p = preferences_;
    // Without preference settings the call is treated as wanting video both ways. The preference
    // is an accessory value, so it has to pass through toMrwVideoPreference before a call method
    // can take it.
    const int preference = p ? static_cast<int>(p->getVideoPreference()) : ACCESSORY_VIDEO_DIRECTION_SENDRECV;
    return toMrwVideoPreference(preference);
}

// Wraps the general lookup in a method without parameters, because the `choose` argument of
// commonCall points to a method of that shape. The direction is left open, so incoming and
// outgoing calls both qualify.
mrw::CC_CallPtr AccessoriesManager::connectedCall() {
    return getCallPtrByStateAndDirection(CALL_STATE_CONNECTED, CALL_DIRECTION_NONE, false);
}

// The gate in front of most commands: device ID present, phone registered, application agrees,
// tested in that order. The application is therefore not asked about a command that could not run
// anyway. Callers must stop with -1 when this returns false, since the reason has already been
// logged.
bool AccessoriesManager::commandGoesAhead(const char* deviceId, const char* action, Accessory_EventType event,
                                          int* video) {
    // This test has to stay first: the ID is streamed into the log and turned into a std::string
    // below, and building a std::string from a null pointer is undefined behaviour.
    if (!deviceId) {
        API_LOG(ZVF_LOG_WARN, kNullDevice);
        return false;
    }
    API_LOG(ZVF_LOG_INFO, "AM Device " << deviceId << " sent " << action);
    if (!registered()) {
        API_LOG(ZVF_LOG_DEBUG, kNotRegistered);
        return false;
    }
    // The preference is read before the application is consulted, so a change made during the
    // consultation takes effect with the next command. Commands that need no video direction leave
    // `video` null.
    if (video) *video = videoDirection();
    if (notifyAccessoryDeviceActionControllers(event, deviceId) != 0) {
        API_LOG(ZVF_LOG_DEBUG, "UC Application returned NOT TO PROCEED with " << action);
        return false;
    }
    return true;
}

// Creates a fresh call on the active device for makeCall, redial and dialVoicemail. It can return
// null for two reasons, no device or no call, and logs either one, so callers only need to return
// -1. `noCall` is the caller's text for the second case.
mrw::CC_CallPtr AccessoriesManager::newCall(const char* noCall) {
    mrw::CC_DevicePtr device = refreshActiveDevice();
    if (!device) {
        API_LOG(ZVF_LOG_WARN, "Could not get device");
        return nullptr;
    }
    mrw::CC_CallPtr call = device->createCall();
    if (!call) API_LOG(ZVF_LOG_WARN, noCall);
    return call;
}

// The last part of both answer commands, which differ only in how they choose the call. A null
// `call` is allowed and gives -1, so the callers pass on the result of their lookup untested.
int16_t AccessoriesManager::answerChosen(const mrw::CC_CallPtr& call, int video, const char* noCapability) {
    if (!call) {
        API_LOG(ZVF_LOG_WARN, "Could not get Call");
        return -1;
    }
    mrw::CC_CallInfoPtr info = call->getCallInfo();
    if (!info) {
        API_LOG(ZVF_LOG_WARN, "Could not get Call Info");
        return -1;
    }
    // Either capability is enough, and both lead to the same answerCall below. The command is
    // refused only if the call has neither.
    if (!info->hasCapability(mrw::CC_CallCapabilityEnum::canAnswerCall) &&
        !info->hasCapability(mrw::CC_CallCapabilityEnum::canEndCallAndAnswer)) {
        API_LOG(ZVF_LOG_WARN, noCapability);
        return -1;
    }
    if (call->answerCall(video)) {
        API_LOG(ZVF_LOG_INFO, "Invoked Answer Call on MRW");
        return 0;
    }
    API_LOG(ZVF_LOG_ERROR, "Failed to Invoke Answer Call on MRW");
    return -1;
}

// Steps 1 to 9 of a call command on the call chosen by `choose`.
int16_t AccessoriesManager::commonCall(const char* deviceId, const char* action, Accessory_EventType event,
                                       mrw::CC_CallPtr (AccessoriesManager::*choose)(), const char* noCall,
                                       int capability, const char* noCapability, int noCapabilityLevel,
                                       bool (*invoke)(mrw::CC_Call&, int), int argument, const char* success,
                                       const char* failure) {
    // The gate comes before the choice of the call, because the consultation can take time or
    // change things in the application; the call is then picked from the state that holds
    // afterwards.
    if (!commandGoesAhead(deviceId, action, event)) return -1;
    // `choose` is a pointer to a member function, hence the unusual call syntax. It lets endCall
    // use its own lookup while the other commands share connectedCall.
    mrw::CC_CallPtr call = (this->*choose)();
    if (!call) {
        API_LOG(ZVF_LOG_WARN, noCall);
        return -1;
    }
    mrw::CC_CallInfoPtr info = call->getCallInfo();
    if (!info) {
        API_LOG(ZVF_LOG_WARN, "Could not get Call Info");
        return -1;
    }
    // The capability is tested on information fetched for this very command, so a call that may
    // not be muted or held at the moment is refused here and `invoke` is not run.
    if (!info->hasCapability(capability)) {
        // The level comes from the caller: startVideo reports a missing capability as an error,
        // the other commands as a warning.
        API_LOG(noCapabilityLevel, noCapability);
        return -1;
    }
    // True means that the library took the request. The effect on the call is reported separately
    // through the call events, so 0 does not say that the call has already changed.
    if (invoke(*call, argument)) {
        API_LOG(ZVF_LOG_INFO, success);
        return 0;
    }
    API_LOG(ZVF_LOG_ERROR, failure);
    return -1;
}

// ---- call commands ----

int16_t AccessoriesManager::endCall(const char* deviceId) {
    // This command does not use connectedCall: its own lookup decides which call to end, so it is
    // not tied to the connected state by this code.
    return commonCall(deviceId, "EndCall", ACC_END_CALL, &AccessoriesManager::getCallPtrToEndCall,
                      "Could not get Call which can be terminated", mrw::CC_CallCapabilityEnum::canEndCall,
                      "DO NOT have End Call Capability on this call", ZVF_LOG_WARN, invokeEndCall, 0,
                      "Invoked End Call on MRW", "Failed to Invoke End Call on MRW");
}

int16_t AccessoriesManager::sendDigit(const char* deviceId, int32_t digit) {
    // The digit is mapped while the arguments are built, before any check in commonCall runs. That
    // does no harm, because mappedDigit only computes a value.
    return commonCall(deviceId, "SendDigit", ACC_SEND_DIGIT, &AccessoriesManager::connectedCall,
                      "Could not get Call to send Digits", mrw::CC_CallCapabilityEnum::canSendDigit,
                      "Do NOT have send digit capability", ZVF_LOG_WARN, invokeSendDigit, mappedDigit(digit),
                      "Invoked sendDigit on MRW", "Failed to Invoke sendDigit on MRW");
}

int16_t AccessoriesManager::micAudioMute(const char* deviceId) {
    return commonCall(deviceId, "MicAudioMute", ACC_AUDIO_MUTE, &AccessoriesManager::connectedCall,
                      "Could not get Call that can be muted", mrw::CC_CallCapabilityEnum::canMuteAudio,
                      "Do NOT have Mic Mute Audio capability", ZVF_LOG_WARN, invokeMute, 0, "Invoked Mute on MRW",
                      "Failed to Invoke Mute on MRW");
}

int16_t AccessoriesManager::micAudioUnmute(const char* deviceId) {
    return commonCall(deviceId, "MicAudioUnmute", ACC_AUDIO_UNMUTE, &AccessoriesManager::connectedCall,
                      "Could not get Call that can be unmuted", mrw::CC_CallCapabilityEnum::canUnmuteAudio,
                      "Do NOT have Mic Unmute Audio capability", ZVF_LOG_WARN, invokeUnmute, 0,
                      "Invoked Unmute on MRW", "Failed to Invoke Unmute on MRW");
}

int16_t AccessoriesManager::startVideo(const char* deviceId) {
    // Starting and stopping video need the same capability, the one to change the media direction,
    // so that single capability decides about both commands.
    return commonCall(deviceId, "StartVideo", ACC_START_VIDEO, &AccessoriesManager::connectedCall,
                      "Could not get Call that video can be started on",
                      mrw::CC_CallCapabilityEnum::canUpdateVideoMediaDirection,
                      "no capability for vidio direction change", ZVF_LOG_ERROR, invokeStartVideo, 0,
                      "Sent CC_SDP_DIRECTION_SENDRECV to MRW",
                      "Failed to update video direction to CC_SDP_DIRECTION_SENDRECV on MRW");
}

int16_t AccessoriesManager::stopVideo(const char* deviceId) {
    return commonCall(deviceId, "StopVideo", ACC_STOP_VIDEO, &AccessoriesManager::connectedCall,
                      "Could not get Call that can stop video on",
                      mrw::CC_CallCapabilityEnum::canUpdateVideoMediaDirection,
                      "Call does not have Update Video Capability", ZVF_LOG_WARN, invokeStopVideo, 0,
                      "Sent CC_SDP_DIRECTION_RECVONLY to MRW",
                      "Failed to update video direction to CC_SDP_DIRECTION_RECVONLY on MRW");
}

int16_t AccessoriesManager::hold(const char* deviceId) {
    // Holding starts from a connected call. Once the library reports the held state,
    // processOnCallEvent stores the call's ID in lastHeldCallId_, which is where resume begins its
    // search.
    return commonCall(deviceId, "Hold", ACC_HOLD, &AccessoriesManager::connectedCall,
                      "Could not get Call which can be held", mrw::CC_CallCapabilityEnum::canHold,
                      "Do NOT have hold call capability", ZVF_LOG_WARN, invokeHold, 0, "Invoked hold Call on MRW",
                      "Failed to Invoke hold Call on MRW");
}

// With several calls in the list the application may choose which one to answer; otherwise the
// incoming call is looked up by state. The application can thus be consulted twice: first whether
// to proceed, then which call to take.
int16_t AccessoriesManager::answerCall(const char* deviceId) {
    int video = 0;
    if (!commandGoesAhead(deviceId, "AnswerCall", ACC_ANSWER_CALL, &video)) return -1;
    std::size_t records;
    {
        // The lock covers only the reading of the size. It is released before the application is
        // called, so the list is not blocked for as long as the application takes to answer.
        ScopedLock lock(callListMutex_);
        records = callList_.size();
    }
    mrw::CC_CallPtr call;
    std::string id;
    // With no or one record there is nothing to choose, so `id` stays empty and the lookup by
    // state is used. With two records, say one connected and one ringing, the application is
    // asked.
    if (records > 1) id = notifyAccessoryCallActionControllers(ACC_ANSWER_CALL);
    if (!id.empty()) {
        API_LOG(ZVF_LOG_DEBUG, "UC Application returned a call ID that needs to be answered. Call ID: " << id);
        // An ID from the application is binding: if no call is found for it, answerChosen returns
        // -1 and no other incoming call is tried.
        call = getCallPtrByMrwCallID(id);
    } else {
        call = getCallPtrByStateAndDirection(CALL_STATE_INCOMING, CALL_DIRECTION_INCOMING, true);
    }
    return answerChosen(call, video, "Do NOT have answer call or endCallAndAnswer capability");
}

// Variant for plug-ins that give an accessory type and no device ID. It cannot use
// commandGoesAhead, which needs an ID, so it repeats the registration check and the consultation
// here. The application is not asked to choose among several calls.
int16_t AccessoriesManager::answerCallWithDeviceType(int32_t accessoryType) {
    const Accessory_AccessoryType type = static_cast<Accessory_AccessoryType>(accessoryType);
    API_LOG(ZVF_LOG_INFO, "AM Device of type " << accessoryType << " sent AnswerCallWithDeviceType");
    if (!registered()) {
        API_LOG(ZVF_LOG_DEBUG, kNotRegistered);
        return -1;
    }
    // Read before the consultation, in the same order as commandGoesAhead, so that both answer
    // commands treat a changed preference alike.
    const int video = videoDirection();
    if (notifyAccessoryDeviceActionControllers(ACC_ANSWER_CALL, type) != 0) {
        API_LOG(ZVF_LOG_DEBUG, "UC Application returned NOT TO PROCEED with AnswerCallWithDeviceType");
        return -1;
    }
    mrw::CC_CallPtr call = getCallPtrByStateAndDirection(CALL_STATE_INCOMING, CALL_DIRECTION_INCOMING, true);
    return answerChosen(call, video, "Do NOT have answer call capability");
}

// Prefers the call that was put on hold last and falls back to another held call. With calls A and
// then B held, B is tried first; if B is gone or cannot be resumed, the lookup by held state
// decides.
int16_t AccessoriesManager::resume(const char* deviceId) {
    if (!commandGoesAhead(deviceId, "Resume", ACC_RESUME)) return -1;
    mrw::CC_CallPtr call = getCallPtrByAccCallID(lastHeldCallId_);
    if (call) {
        mrw::CC_CallInfoPtr last = call->getCallInfo();
        // Missing information on the last held call ends the command. The fallback is only for a
        // call that is gone or lacks the capability.
        if (!last) {
            API_LOG(ZVF_LOG_WARN, "Could not get Call Info buy the last held Call");
            return -1;
        }
        if (!last->hasCapability(mrw::CC_CallCapabilityEnum::canResume)) {
            API_LOG(ZVF_LOG_WARN, "Could not resume the last held Call. Looking for another held Call");
            call = getCallPtrByStateAndDirection(CALL_STATE_HELD, CALL_DIRECTION_NONE, false);
        }
    } else {
        API_LOG(ZVF_LOG_WARN, "Could not get the last held Call which can be resumed. Looking for another held Call");
        call = getCallPtrByStateAndDirection(CALL_STATE_HELD, CALL_DIRECTION_NONE, false);
    }
    if (!call) {
        API_LOG(ZVF_LOG_WARN, "Could not get Call which can be resumed");
        return -1;
    }
    // Information is fetched again because `call` may have been replaced by the fallback, and the
    // replacement has not been tested for canResume yet.
    mrw::CC_CallInfoPtr info = call->getCallInfo();
    if (!info) {
        API_LOG(ZVF_LOG_WARN, "Could not get Call Info");
        return -1;
    }
    if (!info->hasCapability(mrw::CC_CallCapabilityEnum::canResume)) {
        API_LOG(ZVF_LOG_WARN, "Do NOT have resume call capability");
        return -1;
    }
    if (call->resume(4)) {
        API_LOG(ZVF_LOG_INFO, "Invoked resume Call on MRW");
        return 0;
    }
    API_LOG(ZVF_LOG_ERROR, "Failed to Invoke resume Call on MRW");
    return -1;
}

// Gets rid of an incoming call in one of two ways, diverting it or declining it, depending on what
// the call allows.
int16_t AccessoriesManager::rejectCall(const char* deviceId) {
    if (!commandGoesAhead(deviceId, "RejectCall", ACC_REJECT_CALL)) return -1;
    mrw::CC_CallPtr call = getCallPtrByStateAndDirection(CALL_STATE_INCOMING, CALL_DIRECTION_INCOMING, true);
    if (!call) {
        API_LOG(ZVF_LOG_WARN, "Could not get the Call that can be Rejected/immediate-diverted");
        return -1;
    }
    mrw::CC_CallInfoPtr info = call->getCallInfo();
    if (!info) {
        API_LOG(ZVF_LOG_WARN, "Could not get Call Info to the call");
        return -1;
    }
    // Diverting comes first when the call allows both. If the library then refuses the divert, the
    // command fails with -1 and does not go on to decline.
    if (info->hasCapability(mrw::CC_CallCapabilityEnum::canImmediateDivert)) {
        if (call->immediateDivert()) {
            API_LOG(ZVF_LOG_INFO, "Successfully Invoked immediateDivert Call on MRW");
            return 0;
        }
        API_LOG(ZVF_LOG_ERROR, "Request was not accepted to immediateDivert by MRW");
        return -1;
    }
    if (info->hasCapability(mrw::CC_CallCapabilityEnum::canDecline)) {
        if (call->decline()) {
            API_LOG(ZVF_LOG_INFO, "Successfully Invoked decline Call on on MRW");
            return 0;
        }
        API_LOG(ZVF_LOG_ERROR, "Request was not accepted to decline call by MRW");
        return -1;
    }
    API_LOG(ZVF_LOG_WARN, "Do NOT have capability to immediate divert or decline call");
    return -1;
}

// Digits from the device win over the application's number. The application is still asked for
// permission in the gate; only the second question, for the number, is skipped. The number is
// settled before newCall, so a refusal leaves no new call behind.
int16_t AccessoriesManager::makeCall(const char* deviceId, const char* digits) {
    if (!commandGoesAhead(deviceId, "MakeCall", ACC_MAKE_CALL)) return -1;
    std::string number;
    // A null pointer and an empty string both count as no digits. The null test must come first,
    // since the second one reads through the pointer.
    if (digits && *digits) {
        API_LOG(ZVF_LOG_DEBUG,
                "MakeCall with digits: " << digits << " so not checking with UC Application for a number to dial");
        number = digits;
    } else {
        API_LOG(ZVF_LOG_DEBUG, "MakeCall without digits");
        if (notifyAccessoryMakeCallAction(deviceId, number) != 0) {
            API_LOG(ZVF_LOG_INFO, "UC Application did not have a number to dial, so informing Plugin to wait for the "
                                  "digits to be entered");
            // To the plug-in this -1 means that the user still has to enter digits, so it is
            // logged as information and not as a failure.
            return -1;
        }
        API_LOG(ZVF_LOG_DEBUG,
                "MakeCall from Device : Checked with UC Application and got the number to dial: " << number);
    }
    // Unlike redial, this reads the direction after the consultations, so a preference changed
    // during them already applies to this call.
    const int video = videoDirection();
    mrw::CC_CallPtr call = newCall("Could not get call");
    if (!call) return -1;
    mrw::CC_CallInfoPtr info = call->getCallInfo();
    // A new call without information cannot be judged: as good as without the capability.
    if (!info || !info->hasCapability(mrw::CC_CallCapabilityEnum::canOriginateCall)) {
        API_LOG(ZVF_LOG_INFO, "Do NOT have originate call capability");
        return -1;
    }
    if (call->originateCall(video, number)) {
        API_LOG(ZVF_LOG_INFO, "Invoked originate call on MRW");
        return 0;
    }
    API_LOG(ZVF_LOG_ERROR, "Failed to Invoke originate call on MRW");
    return -1;
}

// The library keeps the number to redial, so none is passed and none is asked for. The video
// direction comes from the gate.
int16_t AccessoriesManager::redial(const char* deviceId) {
    int video = 0;
    if (!commandGoesAhead(deviceId, "Redial", ACC_REDIAL, &video)) return -1;
    mrw::CC_CallPtr call = newCall("Could not get call");
    if (!call) return -1;
    if (call->redial(video)) {
        API_LOG(ZVF_LOG_INFO, "Invoked redial on MRW");
        return 0;
    }
    API_LOG(ZVF_LOG_ERROR, "Failed to Invoke redial on MRW");
    return -1;
}

int16_t AccessoriesManager::dialVoicemail(const char* deviceId) {
    if (!commandGoesAhead(deviceId, "DialVoicemail", ACC_VOICEMAIL)) return -1;
    AccessoryPreferenceSettings* p = preferences_;
    // Without preference settings the ordinary voicemail call is the default. Visual voicemail has
    // to be chosen explicitly.
    const Accessory_VoicemailPreference preference = p ? p->getVoicemailPreference() : ACCESSORY_VOICEMAIL;
    API_LOG(ZVF_LOG_DEBUG, "Voicemail Preference is " << toString(preference));
    if (preference == ACCESSORY_VOICEMAIL) {
        mrw::CC_CallPtr call = newCall("Could not get call to voicemail");
        if (!call) return -1;
        mrw::CC_CallInfoPtr info = call->getCallInfo();
        // A new call without information is treated like one that lacks the capability, as in
        // makeCall.
        if (!info || !info->hasCapability(mrw::CC_CallCapabilityEnum::canDialVoicemail)) {
            API_LOG(ZVF_LOG_WARN, "Do NOT have Dial Voicemail Capability");
            return -1;
        }
        if (call->dialVoicemail()) {
            API_LOG(ZVF_LOG_INFO, "Successfully Dialed Voicemail on MRW");
            return 0;
        }
        API_LOG(ZVF_LOG_ERROR, "CallControl Refused to Dial Voicemail");
        return -1;
    }
    // No call is created on this path; the application's answer is the result of the command. Any
    // other preference falls through to the warning and -1.
    if (preference == ACCESSORY_VISUAL_VOICEMAIL) return notifyAccessoryVisualVoicemail();
    API_LOG(ZVF_LOG_WARN, "Voicemail preference is " << toString(preference) << ". Cannot invoke voicemail");
    return -1;
}

// ---- volume, device and audio-path commands ----

namespace {
// Keeps a volume within 0 to 100 after a step has been added: 95 + 10 gives 105 and becomes 100, 5
// - 10 gives -5 and becomes 0.
int clampVolume(int v) { return v < 0 ? 0 : (v > 100 ? 100 : v); }
}  // namespace

// Changes one volume by 10, picking the target in a fixed order: the ringer while a call is
// ringing in, then a call whose volume can be set, then the default volume. Once a target is
// picked, a failure there returns false and the next one is not tried.
bool AccessoriesManager::setVolume(bool increase) {
    API_LOG(ZVF_LOG_INFO, "AM Device sent setVolume " << (increase ? "INCREASE" : "DECREASE"));
    const int step = increase ? 10 : -10;
    if (!callControlManager_) return false;
    // The ringing call is only tested for existence. The ringer volume belongs to the ringer
    // control and not to the call.
    if (getCallPtrByCallState(mrw::CC_CallStateEnum::RINGIN)) {
        mrw::RingerControlPtr ringer = callControlManager_->getRingerControl();
        if (!ringer) return false;
        if (ringer->setVolume(clampVolume(ringer->getVolume() + step))) {
            API_LOG(ZVF_LOG_INFO, "Invoked SetRingerVolume on MRW");
            return true;
        }
        API_LOG(ZVF_LOG_ERROR, "Failed to Invoke SetRingerVolume on MRW");
        return false;
    }
    mrw::CC_CallPtr call = getCallPtrByCapability(mrw::CC_CallCapabilityEnum::canSetVolume);
    if (call) {
        mrw::CC_CallInfoPtr info = call->getCallInfo();
        if (!info) {
            API_LOG(ZVF_LOG_WARN, "Could not get Call Info");
            return false;
        }
        // The present level comes from the call information and the new one goes to the call: at
        // 40, an increase sets 50 and a decrease sets 30.
        if (call->setVolume(clampVolume(info->getVolume() + step))) {
            API_LOG(ZVF_LOG_INFO, "Invoked SetVolume on MRW");
            return true;
        }
        API_LOG(ZVF_LOG_ERROR, "Failed to Invoke SetVolume on MRW");
        return false;
    }
    // Reached when no call is ringing and none can have its volume set, so the button press still
    // takes effect and moves the default volume.
    if (callControlManager_->setDefaultVolume(clampVolume(callControlManager_->getDefaultVolume() + step))) {
        API_LOG(ZVF_LOG_INFO, "Invoked SetDefaultVolume on MRW");
        return true;
    }
    API_LOG(ZVF_LOG_ERROR, "Failed to Invoke SetDefaultVolume on MRW");
    return false;
}

int16_t AccessoriesManager::speakerVolumeUp(const char* deviceId) {
    if (!commandGoesAhead(deviceId, "SpeakerVolumeUp", ACC_VOLUME_UP)) return -1;
    return setVolume(true) ? 0 : -1;
}

int16_t AccessoriesManager::speakerVolumeDown(const char* deviceId) {
    if (!commandGoesAhead(deviceId, "SpeakerVolumeDown", ACC_VOLUME_DOWN)) return -1;
    return setVolume(false) ? 0 : -1;
}

// Reports a level that the device has already changed by itself, so nothing is set here and there
// is nothing for the application to refuse. Registration is not required, unlike for the speaker
// volume.
int16_t AccessoriesManager::onDeviceMicVolumeChanged(const char* deviceId, int32_t level) {
    if (!deviceId) {
        API_LOG(ZVF_LOG_WARN, kNullDevice);
        return -1;
    }
    API_LOG(ZVF_LOG_INFO, "AM Device " << deviceId << " sent OnDeviceMicVolumeChanged with volume level " << level);
    notifyAccessoryDeviceActionControllers(ACC_MICROPHONE_VOLUME_CHANGED, deviceId, level);
    return 0;
}

int16_t AccessoriesManager::onDeviceSpeakerVolumeChanged(const char* deviceId, int32_t level) {
    if (!deviceId) {
        API_LOG(ZVF_LOG_WARN, kNullDevice);
        return -1;
    }
    API_LOG(ZVF_LOG_INFO,
            "AM Device " << deviceId << " sent OnDeviceSpeakerVolumeChanged with volume level " << level);
    // The speaker report is dropped with -1 while the phone is not registered. Past this point the
    // result is 0, since the volume form of the consultation cannot refuse.
    if (!registered()) {
        API_LOG(ZVF_LOG_DEBUG, kNotRegistered);
        return -1;
    }
    notifyAccessoryDeviceActionControllers(ACC_SPEAKER_VOLUME_CHANGED, deviceId, level);
    return 0;
}

// The gate is the whole command: it tells the application about the device and returns its
// decision. No state is changed here.
int16_t AccessoriesManager::activeDeviceChanged(const char* deviceId) {
    if (!commandGoesAhead(deviceId, "ActiveDeviceChanged", ACC_ACTIVE_DEVICE_CHANGED)) return -1;
    return 0;
}

// Passes the wish on to the application and returns its answer. The path itself is neither set nor
// stored here, and the phone does not have to be registered.
int16_t AccessoriesManager::setDefaultAudioPath(int32_t accessoryType) {
    const Accessory_AccessoryType type = static_cast<Accessory_AccessoryType>(accessoryType);
    API_LOG(ZVF_LOG_INFO, "AM Device sent SetDefaultDeviceType " << toString(type));
    if (notifyAccessoryDeviceActionControllers(ACC_SET_DEFAULT_AUDIO_PATH, type) != 0) {
        API_LOG(ZVF_LOG_DEBUG, "UC Application returned NOT TO PROCEED with SetDefaultAudioPath");
        return -1;
    }
    return 0;
}

}  // namespace accessory
}  // namespace zvf
