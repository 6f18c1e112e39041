// What the plug-ins learn from the call-control library: call-state
// notifications with the call list, call-event handling, the registration status
// and the subscriber lines.
#include <cstring>
#include <ctime>

#include "AccessoriesManager.h"

namespace zvf {
namespace accessory {

// Short name for the callback table of a plug-in. Expressions such as &CB::onBusy name a slot in
// it, and forEachTable with callSlot applies that slot to each table.
typedef Accessory_Callbacks_v1_0_t CB;

// ---- plug-in event notification ----

int AccessoriesManager::buildAccCallListForLibs(const mrw::CC_CallPtr& call, const mrw::CC_CallInfoPtr& info,
                                                Accessory_CallInfo_v1_0_t* current, CallRecordList& list) {
    API_LOG(ZVF_LOG_TRACE, "buildAccCallListForLibs() has been called");
    // A null call is given as an empty handle, so the conversion has to report it through a
    // negative number. The two tests below both return 0 and differ only in what they log. On that
    // path neither `current` nor `list` has been touched.
    const int n = convertCallToInt(call ? call->getCallHandle() : std::string());
    if (n == -1) {
        API_LOG(ZVF_LOG_TRACE, "failed convertCallToInt, returning 0");
        return 0;
    }
    if (n < 0) {
        API_LOG(ZVF_LOG_TRACE,
                "buildAccCallListForLibs() is returning 0, because an invalid call instance number was returned");
        return 0;
    }
    // The update stands first in the condition so that it runs even when `info` is null. If it
    // reports failure, the four fields below keep what the caller put there, which is zero in
    // notifyObserversOfCallEvent.
    if (updateAccCallInfoVector(call, info) && info) {
        current->callId = n;
        current->callState = toAccessoryCallState(info->getCallState());
        current->isConference = info->isConference() ? 1 : 0;
        current->callDirection = toAccessoryCallDirection(info->getCallDirection());
    }
    std::vector<mrw::CC_RemoteParty> parties = info ? info->getRemoteParties() : std::vector<mrw::CC_RemoteParty>();
    // Only the first remote party is passed on. For a call with several parties the plug-ins learn
    // the others neither here nor from the list.
    if (!parties.empty()) {
        copyToField(current->remotePartyName, sizeof current->remotePartyName, parties.front().getName());
        copyToField(current->remotePartyNumber, sizeof current->remotePartyNumber, parties.front().getNumber());
    } else {
        current->remotePartyName[0] = '\0';
        current->remotePartyNumber[0] = '\0';
    }
    // The library gives a duration, the plug-ins get a point in time. With the clock at 1000 and a
    // duration of 60 seconds, connectedTime is 940. A negative duration leaves the field as the
    // caller set it.
    if (info && info->getCallDuration() >= 0) {
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        const long duration = info->getCallDuration();
        current->connectedTime = now - duration;
        API_LOG(ZVF_LOG_TRACE, "Time NOW-(" << now << ")SECONDS | Call Duration-(" << duration
                                            << ")SECONDS | connected_time-(" << current->connectedTime << ")SECONDS");
    }
    {
        // The records are copied while the list is locked, and the lock ends with this block.
        // Plug-ins can then be called without the mutex, and a later change to callList_ does not
        // reach the copies they are reading.
        ScopedLock lock(callListMutex_);
        list.clear();
        list.reserve(callList_.size());
        for (std::size_t i = 0; i < callList_.size(); ++i) {
            API_LOG(ZVF_LOG_DEBUG, "buildAccCallListForLibs() is building callInfoList["
                                       << i << "] : " << toString(static_cast<Accessory_CallState>(callList_[i]->callState)));
            CallRecordPtr copy(new Accessory_CallInfo_v1_0_t());
            // Clears the whole record, padding included, before the fields are copied one by one.
            // A field added to the structure later stays zero until it gets its own line below.
            std::memset(copy.get(), 0, sizeof *copy);
            const Accessory_CallInfo_v1_0_t& r = *callList_[i];
            copy->callId = r.callId;
            copy->callDirection = r.callDirection;
            copy->callState = r.callState;
            copy->isConference = r.isConference;
            // The full arrays are copied, terminator and all, so both fields must remain arrays:
            // with pointers, sizeof would give only the size of the pointer.
            std::memcpy(copy->remotePartyName, r.remotePartyName, sizeof copy->remotePartyName);
            std::memcpy(copy->remotePartyNumber, r.remotePartyNumber, sizeof copy->remotePartyNumber);
            copy->connectedTime = r.connectedTime;
            list.push_back(std::move(copy));
        }
    }
    const int count = static_cast<int>(list.size());
    API_LOG(ZVF_LOG_TRACE, "buildAccCallListForLibs() is returning: " << count);
    return count;
}

// Sends one call's state to every plug-in, along with a snapshot of all calls. Nothing is sent if
// the list is empty, so a caller that removes a call has to notify first and delete afterwards, as
// handleCallEnded does.
void AccessoriesManager::notifyObserversOfCallEvent(const mrw::CC_CallPtr& call, const mrw::CC_CallInfoPtr& info) {
    Accessory_CallInfo_v1_0_t current;
    // buildAccCallListForLibs fills `current` only in part on some paths, so what it skips must
    // already be zero.
    std::memset(&current, 0, sizeof current);
    CallRecordList list;
    const int count = buildAccCallListForLibs(call, info, &current, list);
    if (count < 1) {
        EVT_LOG(ZVF_LOG_ERROR, "Something went wrong, No Calls found :- " << count);
        return;
    }
    EVT_LOG(ZVF_LOG_DEBUG, "After Building CallInfoList, No Of Calls:" << count);
    std::vector<Accessory_CallInfo_v1_0_t*> all;
    all.reserve(list.size());
    // The plug-in interface wants an array of plain pointers. `list` keeps ownership, and
    // `current` lives on the stack, so all these pointers end with this method; a plug-in has to
    // copy what it wants to keep.
    for (CallRecordPtr& r : list) all.push_back(r.get());
    Accessory_CallInfo_v1_0_t** allCalls = all.data();
    const int32_t n = count;
    Accessory_CallInfo_v1_0_t* cur = &current;

    // The state comes from the library's information and not from `current`, which may not have
    // been filled. Without information, -1 is converted instead.
    const Accessory_CallState s = toAccessoryCallState(info ? info->getCallState() : -1);
    switch (s) {
    case CALL_STATE_ONHOOK:
        EVT_LOG(ZVF_LOG_INFO, "Sending ONHOOK Event to Plugins. With " << count << " acc Call infos");
        forEachTable([&](const CB* t) {
            callSlot(t, &CB::onOnHook, "onOnHook NOT-initialized/NULL in Plugin.", cur, allCalls, n);
        });
        break;
    case CALL_STATE_OFFHOOK:
        EVT_LOG(ZVF_LOG_INFO, "Sending OFFHOOK Event to Plugins.");
        forEachTable([&](const CB* t) {
            callSlot(t, &CB::onOffHook, "onOffHook NOT-initialized/NULL in Plugin.", cur, allCalls, n);
        });
        break;
    case CALL_STATE_DIALING:
    // Dialing and remote alerting share one slot, so a plug-in cannot tell the two apart by the
    // callback alone; it can look at callState in the record.
    case CALL_STATE_REMOTE_ALERTING:
        EVT_LOG(ZVF_LOG_DEBUG, "notifyObserversOfCallEvent() is handling an event of type CALL_STATE_DIALING");
        forEachTable([&](const CB* t) {
            if (callSlot(t, &CB::onRemoteAlerting, "onRemoteAlerting NOT-initialized/NULL in Plugin.", cur, allCalls,
                         n))
                EVT_LOG(ZVF_LOG_INFO, "Sent RINGOUT(Remote-Alerting) Event to plugin.");
        });
        break;
    case CALL_STATE_REORDER:
        EVT_LOG(ZVF_LOG_INFO, "Sending REORDER Event to Plugins.");
        forEachTable([&](const CB* t) {
            callSlot(t, &CB::onReorder, "onReorder NOT-initialized/NULL in Plugin.", cur, allCalls, n);
        });
        break;
    case CALL_STATE_BUSY:
        EVT_LOG(ZVF_LOG_INFO, "Sening BUSY Event to Plugins.");
        forEachTable([&](const CB* t) {
            callSlot(t, &CB::onBusy, "onBusy NOT-initialized/NULL in Plugin.", cur, allCalls, n);
        });
        break;
    case CALL_STATE_CONNECTED:
        EVT_LOG(ZVF_LOG_INFO, "Sending CONNECTED event to Plugins.");
        forEachTable([&](const CB* t) {
            callSlot(t, &CB::onConnected, "onConnected NOT-initialized/NULL in Plugin.", cur, allCalls, n);
        });
        break;
    case CALL_STATE_HELD:
        // A held call neither mutes nor sends video from the headset's view, so unmute and video
        // stop follow the hold. Each plug-in gets all three callbacks, in this order, before the
        // next one is served.
        EVT_LOG(ZVF_LOG_INFO, "Sending following events to plugins: ONHOLD, AudioUnmute, VideoStopped.");
        forEachTable([&](const CB* t) {
            callSlot(t, &CB::onHold, "onHold NOT-initialized/NULL in Plugin.", cur, allCalls, n);
            callSlot(t, &CB::onMicrophoneAudioUnmute, "onMicrophoneAudiounmute NOT-initialized/NULL in Plugin.");
            callSlot(t, &CB::onVideoStop, "onVideoStopped NOT-initialized/NULL in Plugin.");
        });
        break;
    case CALL_STATE_INCOMING:
    case CALL_STATE_CALLWAITING:
        // Do-not-disturb silences only the notice. The call has already been put in the list and
        // will show up in the snapshot sent with the next event.
        if (doNotDisturb_) {
            EVT_LOG(ZVF_LOG_INFO, "notifyObserversOfCallEvent() dropping this CALL_STATE_INCOMING event because the "
                                  "client has set the DoNotDisturb flag");
            break;
        }
        EVT_LOG(ZVF_LOG_DEBUG, "notifyObserversOfCallEvent() is handling an event of type CALL_STATE_INCOMING");
        forEachTable([&](const CB* t) {
            // The flag picks the slot, not the state: both incoming and call-waiting states arrive
            // as onIncoming while callWaiting_ is false. processOnCallEvent resets the flag before
            // it handles a state change.
            if (callWaiting_) {
                if (callSlot(t, &CB::onCallWaiting, "onCallWaiting NOT-initialized/NULL in Plugin.", cur, allCalls,
                             n))
                    EVT_LOG(ZVF_LOG_DEBUG, "Sent CALLWAITING Event to Plugin's:");
            } else if (callSlot(t, &CB::onIncoming, "onIncoming NOT-initialized/NULL in Plugin.", cur, allCalls, n)) {
                EVT_LOG(ZVF_LOG_INFO, "Sent IncomingCall Event to Plugin's:");
            }
        });
        break;
    default:
        EVT_LOG(ZVF_LOG_DEBUG, "Unknown or not currently handled event received by notifyObserversOfCallEvent()");
        break;
    }
}

void AccessoriesManager::notifyObserversOfVoicemail() {
    // Read once, so that the log and all plug-ins get the same value even if it changes during the
    // walk.
    const int unread = unreadVoicemailsPresent_;
    EVT_LOG(ZVF_LOG_INFO, "Sending unreadVoicemailsPresent status to Plugins: " << (unread ? "True 1" : "False 0"));
    forEachTable([&](const CB* t) {
        callSlot(t, &CB::onVoicemail, "onVoicemail NOT-initialized/NULL in Plugin.", static_cast<int32_t>(unread));
    });
}

// Only the text for the chosen direction is used, so callers pass nullptr for the other one. A
// caller that mixes up the two would hand callSlot a null message.
void AccessoriesManager::walkMicrophoneState(bool muted, const char* muteWarning, const char* unmuteWarning) {
    forEachTable([&](const CB* t) {
        if (muted)
            callSlot(t, &CB::onMicrophoneAudioMute, muteWarning);
        else
            callSlot(t, &CB::onMicrophoneAudioUnmute, unmuteWarning);
    });
}

// Derives start or stop from the call's video direction. Directions 1 and 3 mean start; everything
// else means stop, including a missing `info`, which counts as 0. Each call sends one of the two,
// even if nothing has changed since the last one.
void AccessoriesManager::walkVideo(const mrw::CC_CallInfoPtr& info, const char* startMessage) {
    forEachTable([&](const CB* t) {
        const int direction = info ? info->getVideoDirection() : 0;
        if (direction == 1 || direction == 3) {
            if (callSlot(t, &CB::onVideoStart, "onVideoStart NOT-initialized/NULL in Plugin"))
                EVT_LOG(ZVF_LOG_INFO, startMessage);
        } else if (callSlot(t, &CB::onVideoStop, "onVideoStop NOT-initialized/NULL in Plugin")) {
            EVT_LOG(ZVF_LOG_INFO, "Sent Video Stop Event to Plugin");
        }
    });
}

// Sends the status it is given and does not read or set phoneStatus_. Callers must store the new
// status first, so that a plug-in reacting at once with a command is judged by it.
void AccessoriesManager::sendPhoneStatus(Accessory_PhoneConnectionStatus status) {
    EVT_LOG(ZVF_LOG_DEBUG, "Sending Phone Connection Status to Plugins: " << toString(status));
    forEachTable([&](const CB* t) {
        callSlot(t, &CB::onPhoneRegistrationStatusChanged,
                 "onPhoneRegistrationStatusChanged NOT-initialized/NULL in Plugin.", static_cast<int32_t>(status));
    });
}

// ---- call-event handling ----

void AccessoriesManager::processOnCallEvent(mrw::CC_CallEvent event, mrw::CC_CallPtr call, mrw::CC_CallInfoPtr info) {
    EVT_LOG(ZVF_LOG_INFO, "Processing OnCallEvent from MRW - "
                              << mrw::CC_CallEventEnum::toString(event)
                              << " call: " << (call ? call->getCallHandle() : std::string()) << " state: "
                              << (info ? mrw::CC_CallStateEnum::toString(info->getCallState()) : std::string()));
    // An ended call is handled before the registration check, so that its record is removed even
    // while the phone is not registered.
    if (event == mrw::CC_CallEventEnum::evCallEnded) {
        handleCallEnded(call, info);
        return;
    }
    // A resync also comes before that check, because it can itself bring the phone back to
    // registered. The call list is reloaded first, since the lookup and the notice below rely on
    // it.
    if (event == mrw::CC_CallEventEnum::evResync) {
        getAllCallsFromMrw();
        mrw::CC_CallPtr c = getFirstControlableCall();
        if (c) {
            // A call that can be controlled is taken as proof of registration. Plug-ins hear of
            // the status first, then of voicemail and of the call, so the call reaches them as
            // registered.
            phoneStatus_ = ACCESSORY_PHONE_REGISTERED;
            sendPhoneStatus(ACCESSORY_PHONE_REGISTERED);
            notifyObserversOfVoicemail();
            notifyObserversOfCallEvent(c, c->getCallInfo());
        }
        // Recomputed after every resync, with or without a call, so that an old value does not
        // suppress the next connected notice.
        callConnected_ = hasConnectedCall();
        return;
    }
    if (!registered()) {
        EVT_LOG(ZVF_LOG_DEBUG, "Ignoring call event while phone not registered");
        return;
    }
    callWaiting_ = false;
    if (!info) return;  // nothing to judge the call by
    // The raw state number of the library. The cases below use these numbers, while
    // notifyObserversOfCallEvent works with the converted accessory states.
    const int s = info->getCallState();
    if (event == mrw::CC_CallEventEnum::evStateChanged) {
        switch (s) {
        case 0:
        case 23:
            EVT_LOG(ZVF_LOG_DEBUG,
                    "Call OFFHOOOK event received from MRW: getCallInstance() = " << info->getCallInstance());
            // An off-hook report with no valid call instance does not belong to a usable call yet.
            // It is dropped before it can enter the list.
            if (info->getCallInstance() <= 0) {
                EVT_LOG(ZVF_LOG_DEBUG, "Dropping/NOT Processing OFFHOOOK event as getCallInstance() = 0");
                return;
            }
            [[fallthrough]];  // refreshed like the other states
        case 2: case 3: case 8: case 9: case 10: case 21:
            // The list is refreshed before the notice, and a failed refresh suppresses it, so
            // plug-ins do not hear of a call that the list could not take.
            if (updateAccCallInfoVector(call, info)) notifyObserversOfCallEvent(call, info);
            return;
        case 1:
        case 13:
            // These states end the call just as evCallEnded does and share its handling, which
            // notifies and then deletes the record.
            handleCallEnded(call, info);
            return;
        case 5: {
            // Only the first connected call is announced. The flag is worked out again when a call
            // ends or on a resync, and cleared when the connection status changes. Microphone and
            // video state are sent below in either case, so the headset follows them even without
            // a new notice.
            if (callConnected_) {
                EVT_LOG(ZVF_LOG_INFO, "Not sending CONNECTED event to plugins. There is a call already connected.");
            } else {
                callConnected_ = true;
                if (updateAccCallInfoVector(call, info)) notifyObserversOfCallEvent(call, info);
            }
            if (info->isAudioMuted()) {
                EVT_LOG(ZVF_LOG_INFO, "Sending AudioMute Event to Plugins.");
                walkMicrophoneState(true, "onMicrophoneAudioMute NOT-initialized/NULL in Plugin.", nullptr);
            } else {
                EVT_LOG(ZVF_LOG_INFO, "Sending Audio Unmute Event to Plugins.");
                walkMicrophoneState(false, nullptr, "onMicrophoneAudioUnmute NOT-initialized/NULL in Plugin.");
            }
            walkVideo(info, "Sent Video Start Event to Plugin.");
            return;
        }
        case 6:
        case 7:
            if (updateAccCallInfoVector(call, info)) {
                const int id = convertCallToInt(call ? call->getCallHandle() : std::string());
                // Remembered for resume, which tries this call before any other held one. It is
                // stored before the plug-ins are told, so a plug-in that answers the hold with a
                // resume finds the right ID.
                lastHeldCallId_ = id;
                EVT_LOG(ZVF_LOG_DEBUG, "The last hold CallId = " << id);
                notifyObserversOfCallEvent(call, info);
            }
            return;
        default:
            return;
        }
    }
    if (event == mrw::CC_CallEventEnum::evMediaChanged) {
        // Media changes matter only for a connected call; for a call in another state they are
        // ignored.
        if (s != mrw::CC_CallStateEnum::CONNECTED) return;
        const bool muted = info->isAudioMuted();
        // The capability and the mute flag have to agree before anything is sent. A call that can
        // be muted should be unmuted and the other way round; if the two contradict each other,
        // the headset keeps its present state.
        if (info->hasCapability(mrw::CC_CallCapabilityEnum::canMuteAudio)) {
            if (!muted) {
                EVT_LOG(ZVF_LOG_DEBUG, "Sending Audiounmute Event to Plugins.");
                walkMicrophoneState(false, nullptr, "onMicrophoneAudiounmute NOT-initialized/NULL in Plugin.");
            }
        } else if (info->hasCapability(mrw::CC_CallCapabilityEnum::canUnmuteAudio) && muted) {
            EVT_LOG(ZVF_LOG_DEBUG, "Sending Audio Mute Event to Plugins.");
            walkMicrophoneState(true, "onMicrophoneAudioMute NOT-initialized/NULL in Plugin.", nullptr);
        }
        walkVideo(info, "Sending Video Start Event to Plugins.");
        // The full notice goes out only if the call information differs, so a mere mute or video
        // change does not repeat the connected event. The comparison stands before the refresh,
        // which is skipped when nothing changed.
        if (callInfoChanged(info) && updateAccCallInfoVector(call, info)) notifyObserversOfCallEvent(call, info);
        return;
    }
    if (event == mrw::CC_CallEventEnum::evVideoAvailable) EVT_LOG(ZVF_LOG_DEBUG, "Video Available..");
}

// Announces the end of a call, removes its record and then turns the plug-ins' attention to a call
// that remains. If A ends while B is on hold and B is the call found, the plug-ins first hear of A
// and then get the held event for B.
void AccessoriesManager::handleCallEnded(const mrw::CC_CallPtr& call, const mrw::CC_CallInfoPtr& info) {
    if (updateAccCallInfoVector(call, info)) {
        // The notice has to precede the deletion: if this was the only call, the list would be
        // empty afterwards and notifyObserversOfCallEvent would send nothing.
        notifyObserversOfCallEvent(call, info);
        deleteAccCallInfoFromMap(call);
    }
    mrw::CC_CallPtr c = getFirstControlableCall();
    if (c) {
        mrw::CC_CallInfoPtr ci = c->getCallInfo();
        if (ci) notifyObserversOfCallEvent(c, ci);
    }
    // Set last, from the calls that are left. If none is connected, the next connected state is
    // announced again.
    callConnected_ = hasConnectedCall();
}

// ---- registration status and subscriber lines ----

bool AccessoriesManager::registered() const {
    // Copied once, because the two comparisons must look at the same status. Recovery pending
    // counts as registered, so headset commands and call events keep working while the connection
    // is being restored.
    const Accessory_PhoneConnectionStatus s = phoneStatus_;
    return s == ACCESSORY_PHONE_REGISTERED || s == ACCESSORY_PHONE_RECOVERY_PENDING;
}

void AccessoriesManager::processOnConnectionStatusChange(mrw::ConnectionStatus status) {
    EVT_LOG(ZVF_LOG_INFO, "in processOnConnectionStatusChange - old status: "
                              << mrw::ConnectionStatusEnum::toString(lastConnectionStatus_)
                              << " new status: " << mrw::ConnectionStatusEnum::toString(status));
    // Taken before phoneStatus_ is overwritten, since the cleanup below depends on the difference
    // between the two.
    const Accessory_PhoneConnectionStatus old = phoneStatus_;
    lastConnectionStatus_ = status;
    Accessory_PhoneConnectionStatus now;
    switch (status) {
    case 1: now = ACCESSORY_PHONE_REGISTERING; break;
    case 2: now = ACCESSORY_PHONE_REGISTERED; break;
    case 3: now = ACCESSORY_PHONE_RECOVERY_PENDING; break;
    case 4: now = ACCESSORY_PHONE_NO_NETWORK; break;
    default: now = ACCESSORY_PHONE_NOT_REGISTERED; break;
    }
    // In control mode 1 the phone counts as not registered for the accessories, whatever the
    // library reports. Status 2 in that mode is therefore stored and sent as not registered, and
    // the commands are refused.
    if ((now == ACCESSORY_PHONE_REGISTERED || now == ACCESSORY_PHONE_RECOVERY_PENDING) && callControlManager_ &&
        callControlManager_->getCallControlMode() == 1) {
        EVT_LOG(ZVF_LOG_DEBUG, "Registered, but not in softphone mode, so treating as unregistered");
        now = ACCESSORY_PHONE_NOT_REGISTERED;
    }
    phoneStatus_ = now;
    EVT_LOG(ZVF_LOG_INFO, "Phone Connection Status changed - old status: " << toString(old) << " new status: "
                                                                           << toString(now)
                                                                           << ". Sending new status to plugins");
    // Entering recovery keeps the calls and sends nothing: going from registered to recovery
    // pending leaves the list as it is. The way back to registered is again a change, so then the
    // list is cleared and the status sent. The same status twice does nothing here.
    if (now != old && now != ACCESSORY_PHONE_RECOVERY_PENDING) {
        ACC_LOG(ZVF_LOG_INFO, "Cleaning up call list");
        EVT_LOG(ZVF_LOG_DEBUG, "Cleaning up Accessory CallInfo");
        {
            // The mutex is held only for the clearing and is free again when sendPhoneStatus calls
            // the plug-ins.
            ScopedLock lock(callListMutex_);
            callList_.clear();
        }
        callConnected_ = false;
        sendPhoneStatus(now);
    }
    // Not tied to a change: each registered report repeats the voicemail status, so a plug-in gets
    // it again even if the status stayed the same.
    if (now == ACCESSORY_PHONE_REGISTERED) notifyObserversOfVoicemail();
    // Only this status drops the subscriber lines; registering, recovery and no network keep them.
    // The plug-ins get no empty list for it, only the phone status.
    if (now == ACCESSORY_PHONE_NOT_REGISTERED) clearMapSubscriberLines();
}

// Mode 0 means softphone without a further look. In any other mode the entry of the active device
// decides, and if the device, its information or its entry is missing, the answer is no.
bool AccessoriesManager::isSoftphone() {
    mrw::CC_DevicePtr device = refreshActiveDevice();
    if (!callControlManager_) return false;
    const int mode = callControlManager_->getCallControlMode();
    bool answer = mode == 0;
    if (mode != 0 && device) {
        mrw::CC_DeviceInfoPtr info = device->getDeviceInfo();
        if (info) {
            mrw::DeviceEntryPtr entry = callControlManager_->getDeviceByName(info->getName());
            if (entry) answer = entry->isSoftphoneDevice();
        }
    }
    return answer;
}

// Keeps subscriberLines_ in step with one line and then sends the whole list. A line is listed
// only while it is registered and the phone is a softphone; if either condition fails, the line is
// removed.
void AccessoriesManager::handleRegStateOrModeChange(const mrw::CC_LinePtr& line, const mrw::CC_LineInfoPtr& info) {
    // One lock covers the test for the line, the change and the copying, so the list sent out
    // matches a single state of the map.
    ScopedLock lock(subscriberLineMutex_);
    EVT_LOG(ZVF_LOG_TRACE, "In handleRegStateOrModeChange");
    const bool reg = info && info->isRegistered();
    const bool soft = isSoftphone();
    EVT_LOG(ZVF_LOG_DEBUG, "handleRegStateOrModeChange - reg=" << (reg ? 1 : 0) << ", isSoftphone=" << (soft ? 1 : 0));
    if (reg && soft) {
        // A known line ends the method early: its record is not rewritten and nothing is sent, so
        // repeated registration reports do not flood the plug-ins.
        if (subscriberLines_.count(line)) {
            EVT_LOG(ZVF_LOG_DEBUG, "exiting because line already created");
            return;
        }
        EVT_LOG(ZVF_LOG_DEBUG, "Number: " << info->getNumber() << " Label: " << info->getLabel());
        std::unique_ptr<Accessory_Subscriber_Info> record(new Accessory_Subscriber_Info());
        std::memset(record.get(), 0, sizeof *record);
        copyToField(record->lineNumber, sizeof record->lineNumber, info->getNumber());
        copyToField(record->lineLabel, sizeof record->lineLabel, info->getLabel());
        subscriberLines_[line] = std::move(record);
    } else {
        // Erasing a line that was not listed does nothing, but the current list is still sent
        // afterwards.
        subscriberLines_.erase(line);
    }
    // Plug-ins get copies, so whatever they do to the records leaves the map untouched. The
    // pointers are collected in a second pass, once the vector is complete, because growing it
    // could move its elements.
    std::vector<Accessory_Subscriber_Info> copies;
    copies.reserve(subscriberLines_.size());
    for (const auto& entry : subscriberLines_) copies.push_back(*entry.second);
    std::vector<Accessory_Subscriber_Info*> pointers;
    for (Accessory_Subscriber_Info& c : copies) pointers.push_back(&c);
    const int32_t count = static_cast<int32_t>(pointers.size());
    EVT_LOG(ZVF_LOG_INFO, "Sending Subscriber Numbers to Plugins: " << count);
    // With no lines the plug-ins get a null array and a count of 0. An empty vector's data() is
    // not guaranteed to be null, hence the explicit choice.
    Accessory_Subscriber_Info** array = pointers.empty() ? nullptr : pointers.data();
    forEachTable([&](const CB* t) {
        callSlot(t, &CB::notifySubscriberNumbers, "notifySubscriberNumbers NOT-initialized/NULL in Plugin.", array,
                 count);
    });
}

void AccessoriesManager::clearMapSubscriberLines() {
    ACC_LOG(ZVF_LOG_DEBUG, "Cleaning up Accessory_Subscriber_Info that was used");
    ScopedLock lock(subscriberLineMutex_);
    subscriberLines_.clear();
}

// Copies one subscriber record into the caller's buffer. Only a request for exactly one line is
// accepted, and the buffer must have room for a whole Accessory_Subscriber_Info.
int AccessoriesManager::getSubscriberInfo(Accessory_Subscriber_Info** buffers, int numberOfLines) {
    API_LOG(ZVF_LOG_INFO, "AM Device sent getSubscriberInfo, asking for subscriber using following value for "
                          "numberOfLines: "
                              << numberOfLines);
    if (numberOfLines != 1) {
        API_LOG(ZVF_LOG_INFO, "Invalid numebr of lines requested");
        return -1;
    }
    if (!buffers || !buffers[0]) {
        API_LOG(ZVF_LOG_WARN, "getSubscriberInfo was given no buffer to fill");
        return -1;
    }
    ScopedLock lock(subscriberLineMutex_);
    if (subscriberLines_.empty()) {
        API_LOG(ZVF_LOG_INFO, "No subscriber info available");
        return -1;
    }
    // Takes the record the map lists first, which need not be the line that registered first. The
    // copy is made under the lock, so the record cannot be erased meanwhile.
    std::memcpy(buffers[0], subscriberLines_.begin()->second.get(), sizeof(Accessory_Subscriber_Info));
    return 0;
}

// Stricter than registered(): recovery pending is refused here, so a plug-in gets a voicemail
// status only while the phone is fully registered.
int AccessoriesManager::getVoicemails(int32_t* unread) {
    API_LOG(ZVF_LOG_INFO, "AM Device sent getVoicemails");
    if (phoneStatus_ != ACCESSORY_PHONE_REGISTERED) {
        EVT_LOG(ZVF_LOG_DEBUG, "Ignoring event while phone not registered");
        return -1;
    }
    if (!unread) {
        API_LOG(ZVF_LOG_WARN, "getVoicemails was given no variable to fill");
        return -1;
    }
    const int value = unreadVoicemailsPresent_;
    // The variable is written only when there is something unread. A caller should set it to 0
    // beforehand, because a result of 0 with no voicemail leaves it as it was.
    if (value != 0) *unread = value;
    return 0;
}

}  // namespace accessory
}  // namespace zvf
