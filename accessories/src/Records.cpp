// Accessory call records: one per call worth showing to a headset, the map from
// call instance number back to the call, and the look-ups that choose a call.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <sstream>

#include "AccessoriesManager.h"

namespace zvf {
namespace accessory {

// Turns the phone's calls into the records a headset is shown, and finds the call a headset
// command should act on. A call's handle text becomes its instance number, which keys both
// callList_, the records, and mapAccCallId_, the way back to the call object.
// updateAccCallInfoVector refreshes or adds a record, and deleteAccCallInfoFromMap drops it from
// both. Some look-ups search the records and then go through the map, while others ask the active
// device for its live calls. Each container has its own mutex; where both are held, callListMutex_
// is taken first, and that order must be kept to avoid a deadlock.
Accessory_CallState toAccessoryCallState(int s) {
    switch (s) {
    case 0: case 23: return CALL_STATE_OFFHOOK;
    case 1: case 13: return CALL_STATE_ONHOOK;
    case 2: return CALL_STATE_REMOTE_ALERTING;
    case 3: return CALL_STATE_INCOMING;
    case 4: case 12: return CALL_STATE_DIALING;
    case 5: case 8: case 11: case 21: return CALL_STATE_CONNECTED;
    case 6: case 7: return CALL_STATE_HELD;
    case 9: return CALL_STATE_BUSY;
    case 10: return CALL_STATE_REORDER;
    default: return CALL_STATE_NONE;
    }
}

// The number cannot simply be cast: incoming is 1 or 3 here, while in the accessory enumeration 1
// is outgoing and 2 is incoming, so a cast would swap the two.
Accessory_CallDirection toAccessoryCallDirection(int d) {
    switch (d) {
    case 1: case 3: return CALL_DIRECTION_INCOMING;
    case 2: return CALL_DIRECTION_OUTGOING;
    default: return CALL_DIRECTION_NONE;
    }
}

// Values 0 to 3 pass through, and anything else, such as 9 or -1, becomes 4.
int toMrwVideoPreference(int p) { return p >= 0 && p <= 3 ? p : 4; }

// Works on the raw state, not on the state stored in a record, and the two groupings differ: 19
// passes here although toAccessoryCallState turns it into CALL_STATE_NONE. Null information counts
// as not controllable.
bool isControllableCallState(const mrw::CC_CallInfoPtr& info) {
    if (!info) return false;
    switch (info->getCallState()) {
    case 2: case 3: case 5: case 6: case 7: case 8: case 12: case 19: case 23: return true;
    default: return false;
    }
}

// Cuts the text to fit and ends it with a zero byte: "abcdef" into a field of 4 bytes gives "abc".
// A null field or a size of 0 is left untouched, which also keeps fieldSize - 1 from wrapping
// round.
void copyToField(char* field, std::size_t fieldSize, const std::string& text) {
    if (!field || fieldSize == 0) return;
    const std::size_t n = text.size() < fieldSize - 1 ? text.size() : fieldSize - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

namespace {
int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Takes the first remote party, even when the call has several. With no party or no information
// both fields are emptied, so a refreshed record does not keep the previous name and number.
void fillParty(Accessory_CallInfo_v1_0_t* r, const mrw::CC_CallInfoPtr& info) {
    std::vector<mrw::CC_RemoteParty> parties = info ? info->getRemoteParties() : std::vector<mrw::CC_RemoteParty>();
    if (parties.empty()) {
        r->remotePartyNumber[0] = '\0';
        r->remotePartyName[0] = '\0';
        return;
    }
    copyToField(r->remotePartyNumber, sizeof r->remotePartyNumber, parties.front().getNumber());
    copyToField(r->remotePartyName, sizeof r->remotePartyName, parties.front().getName());
}

// A null call gives an empty handle, which convertCallToInt rejects by its length, so callers need
// no null test of their own.
std::string handleOf(const mrw::CC_CallPtr& call) { return call ? call->getCallHandle() : std::string(); }
}  // namespace

// Expects "0x" and exactly five more characters: "0x0001a" gives 26. Five hexadecimal digits reach
// at most 1048575, so the value fits an int.
int AccessoriesManager::convertCallToInt(const std::string& text) {
    if (text.size() != 7 || text[0] != '0' || text[1] != 'x') {
        EVT_LOG(ZVF_LOG_DEBUG, "convertCallToInt() is returning -1 because the input string: "
                                   << text << " is not the correct size or has an incorrect 1st 2 characters");
        return -1;
    }
    // Read as a hexadecimal stream extraction does: it stops at the first
    // character that is not part of the number.
    std::istringstream in(text.substr(2));
    // Reading stops at the first character that is not hexadecimal, so "0x12g45" gives 18. A
    // failed read stores 0 here, which is why the stream's state is tested and not the -1.
    int value = -1;
    in >> std::hex >> value;
    if (in.fail()) {
        // Nothing readable at all: as malformed as any other bad handle.
        EVT_LOG(ZVF_LOG_DEBUG, "convertCallToInt() is returning -1 because the input string: "
                                   << text << " is not the correct size or has an incorrect 1st 2 characters");
        return -1;
    }
    EVT_LOG(ZVF_LOG_DEBUG,
            "convertCallToInt() recevied the input value: " << text << " and is returning the int value: " << value);
    return value;
}

// Returns a new record that the caller owns, or null when memory runs out or the handle gives no
// usable number. Besides building the record it enters the call in mapAccCallId_, and it does so
// even when info is null.
Accessory_CallInfo_v1_0_t* AccessoriesManager::createAccCallInfo(const mrw::CC_CallPtr& call,
                                                                 const mrw::CC_CallInfoPtr& info) {
    Accessory_CallInfo_v1_0_t* r = new (std::nothrow) Accessory_CallInfo_v1_0_t();
    if (!r) {
        API_LOG(ZVF_LOG_ERROR, "Unable to allocate memory");
        return nullptr;
    }
    // Fields not filled below stay zero, for example when info is null, and the padding bytes that
    // getAllCallInfo copies along are cleared too.
    std::memset(r, 0, sizeof *r);
    const int n = convertCallToInt(handleOf(call));
    if (n < 0) {
        // A sign can be read as part of the number: "0x-0002" gives -2, which is refused like -1
        // but logged differently.
        if (n == -1)
            API_LOG(ZVF_LOG_DEBUG, "failed convertCallToInt, returning NULL");
        else
            API_LOG(ZVF_LOG_DEBUG, "An invalid value has been returned by convertCallToInt");
        delete r;
        return nullptr;
    }
    r->callId = n;
    {
        // The lock ends with this block, before the call information is queried.
        ScopedLock lock(callIdMapMutex_);
        mapAccCallId_[n] = call;
    }
    if (info) {
        r->callDirection = toAccessoryCallDirection(info->getCallDirection());
        fillParty(r, info);
        r->callState = toAccessoryCallState(info->getCallState());
        const long duration = info->getCallDuration();
        // The start time is worked out backwards: a call 60 seconds old at time 1000 gets 940. A
        // negative duration leaves the field at zero.
        if (duration >= 0) r->connectedTime = nowSeconds() - duration;
        r->isConference = info->isConference() ? 1 : 0;
    }
    return r;
}

// Rewrites a record in place from fresh information. updateAccCallInfoVector calls it with
// callListMutex_ held, so the record cannot be erased meanwhile.
bool AccessoriesManager::updateAccCallInfo(const mrw::CC_CallPtr&, const mrw::CC_CallInfoPtr& info,
                                           Accessory_CallInfo_v1_0_t* r) {
    if (!info || !r) return false;
    // This has to come before callState is overwritten, because it compares the old state with the
    // new one to notice a call leaving the connected state.
    if (r->callState == CALL_STATE_CONNECTED && info->getCallState() != mrw::CC_CallStateEnum::CONNECTED) {
        API_LOG(ZVF_LOG_DEBUG, "setting callConnected_ to be false");
        callConnected_ = false;
    }
    r->callState = toAccessoryCallState(info->getCallState());
    r->isConference = info->isConference() ? 1 : 0;
    r->callDirection = toAccessoryCallDirection(info->getCallDirection());
    // While the direction is unknown, the name and number already in the record are kept.
    if (r->callDirection != CALL_DIRECTION_NONE) fillParty(r, info);
    const long duration = info->getCallDuration();
    if (duration >= 0) r->connectedTime = nowSeconds() - duration;
    return true;
}

// Returns false for null information or a handle without a usable number. True does not promise a
// record: an off-hook call and a failed creation also return true.
bool AccessoriesManager::updateAccCallInfoVector(const mrw::CC_CallPtr& call, const mrw::CC_CallInfoPtr& info) {
    API_LOG(ZVF_LOG_INFO, "updateAccCallInfoVector() has been called");
    const int n = info ? convertCallToInt(handleOf(call)) : -1;
    if (!info || n < 0) {
        API_LOG(ZVF_LOG_DEBUG, "Failed to add call to vector because the CC_CallInfoPtr was null or call instance "
                               "number was invalid");
        return false;
    }
    {
        ScopedLock lock(callListMutex_);
        for (CallRecordPtr& r : callList_) {
            if (r->callId == n) {
                API_LOG(ZVF_LOG_DEBUG, "updateAccCallInfoVector has matched the new call "
                                           << handleOf(call) << " to an existing call so it is being updated");
                updateAccCallInfo(call, info, r.get());
                return true;
            }
        }
    }
    const int state = info->getCallState();
    // Reached just for calls not yet in the list, so the ringing call is compared with the others
    // and not with itself. A record that is ringing or connected sets callWaiting_, a list without
    // one clears it, and an empty list leaves it as it was.
    if (state == mrw::CC_CallStateEnum::RINGIN) {
        ScopedLock lock(callListMutex_);
        bool busy = false;
        for (const CallRecordPtr& r : callList_)
            if (r->callState == CALL_STATE_INCOMING || r->callState == CALL_STATE_CONNECTED) busy = true;
        if (busy)
            callWaiting_ = true;
        else if (!callList_.empty())
            callWaiting_ = false;
    }
    if (state == mrw::CC_CallStateEnum::OFFHOOK) {
        API_LOG(ZVF_LOG_DEBUG,
                "updateAccCallInfoVector is returning true without adding the call beause it's in an offHook state");
        return true;
    }
    // The list lock is not held by this function here, so createAccCallInfo can take
    // callIdMapMutex_ without nesting the two.
    Accessory_CallInfo_v1_0_t* r = createAccCallInfo(call, info);
    if (!r) {
        API_LOG(ZVF_LOG_WARN, "Cannot add call got null callinfo");
        return true;
    }
    ScopedLock lock(callListMutex_);
    // The list takes over the record, and erasing the entry later frees it.
    callList_.emplace_back(r);
    API_LOG(ZVF_LOG_DEBUG, "Added Accessories Call Info object to Map as it is not found");
    return true;
}

// Removes the map entry first and the record second, with the two locks taken one after the other.
// True is also returned when no record had that number, so it does not tell whether anything was
// removed.
bool AccessoriesManager::deleteAccCallInfoFromMap(const mrw::CC_CallPtr& call) {
    API_LOG(ZVF_LOG_DEBUG, "AccMgr::deleteAccCallInfoFromMap");
    const int n = convertCallToInt(handleOf(call));
    if (n == -1) {
        API_LOG(ZVF_LOG_DEBUG, "failed convertCallToInt, returning false");
        return false;
    }
    {
        ScopedLock lock(callIdMapMutex_);
        mapAccCallId_.erase(n);
        API_LOG(ZVF_LOG_DEBUG, "AccMgr::Removing mapAccCallId & mapCallId : " << n);
    }
    ScopedLock lock(callListMutex_);
    for (auto it = callList_.begin(); it != callList_.end(); ++it) {
        if ((*it)->callId == n) {
            // The erase invalidates the iterator, so the function has to return at once.
            callList_.erase(it);
            API_LOG(ZVF_LOG_DEBUG, "AccMgr::Removed : " << n);
            return true;
        }
    }
    API_LOG(ZVF_LOG_DEBUG, "Call Object not found to remove");
    return true;
}

bool AccessoriesManager::callInfoChanged(const mrw::CC_CallInfoPtr& info) {
    if (info) {
        // The information is queried before the lock is taken, which keeps these calls outside
        // callListMutex_.
        const bool conference = info->isConference();
        const Accessory_CallDirection direction = toAccessoryCallDirection(info->getCallDirection());
        const std::string name = getRemoteNameFromCallInfo(info);
        const std::string number = getRemoteNumberFromCallInfo(info);
        ScopedLock lock(callListMutex_);
        for (const CallRecordPtr& r : callList_) {
            if (!conference && r->isConference) {
                EVT_LOG(ZVF_LOG_DEBUG, "callInfoChangedm returning  true for conference");
                return true;
            }
            if (direction != r->callDirection) {
                EVT_LOG(ZVF_LOG_DEBUG, "callInfoChangedm returning  true for callDirection");
                return true;
            }
            if (name != r->remotePartyName) {
                API_LOG(ZVF_LOG_DEBUG, "getRemoteNameFromCallInfo(" << name << ") || remotePartyName("
                                                                    << r->remotePartyName << ")");
                return true;
            }
            if (number != r->remotePartyNumber) {
                API_LOG(ZVF_LOG_DEBUG, "getRemoteNumberFromCallInfo(" << number << ") || remotePartyNumber("
                                                                      << r->remotePartyNumber << ")");
                return true;
            }
        }
    }
    EVT_LOG(ZVF_LOG_TRACE, "exiting callInfoChanged with false");
    return false;
}

std::string AccessoriesManager::getRemoteNameFromCallInfo(const mrw::CC_CallInfoPtr& info) {
    if (!info) return std::string();
    std::vector<mrw::CC_RemoteParty> parties = info->getRemoteParties();
    return parties.empty() ? std::string() : parties.front().getName();
}

std::string AccessoriesManager::getRemoteNumberFromCallInfo(const mrw::CC_CallInfoPtr& info) {
    if (!info) return std::string();
    std::vector<mrw::CC_RemoteParty> parties = info->getRemoteParties();
    return parties.empty() ? std::string() : parties.front().getNumber();
}

// Copies at most n records and returns the full count: with three records and n of 1, one is
// copied and 3 is returned. A null buffers therefore asks for the count alone, and a null entry is
// skipped without shifting the others.
int AccessoriesManager::getAllCallInfo(Accessory_CallInfo_v1_0_t** buffers, int n) {
    API_LOG(ZVF_LOG_INFO, "AM Device sent getAllCallInfo, asking for info for call " << n);
    ScopedLock lock(callListMutex_);
    if (buffers) {
        for (int i = 0; i < n && i < static_cast<int>(callList_.size()); ++i)
            if (buffers[i]) std::memcpy(buffers[i], callList_[i].get(), sizeof(Accessory_CallInfo_v1_0_t));
    }
    return static_cast<int>(callList_.size());
}

int AccessoriesManager::getAllCallsFromMrw() {
    int count = 0;
    for (const mrw::CC_CallPtr& call : activeDeviceCalls()) {
        if (!call) continue;
        mrw::CC_CallInfoPtr info = call->getCallInfo();
        if (!info) continue;
        ++count;
        // A call with information but without a positive instance number is counted and gets no
        // record, so the result can exceed the number of records.
        if (info->getCallInstance() > 0) updateAccCallInfoVector(call, info);
    }
    API_LOG(ZVF_LOG_DEBUG, "Retrieved the Calls from MRW :: No Of Calls: " << count);
    return count;
}

// Refreshes or adds the record before returning the call, so this look-up changes the list as well
// as reading it.
mrw::CC_CallPtr AccessoriesManager::getFirstControlableCall() {
    for (const mrw::CC_CallPtr& call : activeDeviceCalls()) {
        if (!call) continue;
        mrw::CC_CallInfoPtr info = call->getCallInfo();
        if (isControllableCallState(info) && updateAccCallInfoVector(call, info)) {
            EVT_LOG(ZVF_LOG_DEBUG, "getFirstControlableCall() is returning the controlable call: " << handleOf(call));
            return call;
        }
    }
    return nullptr;
}

bool AccessoriesManager::hasConnectedCall() {
    for (const mrw::CC_CallPtr& call : activeDeviceCalls()) {
        if (!call) continue;
        mrw::CC_CallInfoPtr info = call->getCallInfo();
        if (info && info->getCallState() == mrw::CC_CallStateEnum::CONNECTED) return true;
    }
    return false;
}

// Returns a copy of the stored pointer, made under the lock, so the caller can go on using it
// after the entry is erased.
mrw::CC_CallPtr AccessoriesManager::getCallPtrByAccCallID(int id) {
    API_LOG(ZVF_LOG_TRACE, "getCallPtrByAccCallID has been called on call with id: " << id);
    ScopedLock lock(callIdMapMutex_);
    auto it = mapAccCallId_.find(id);
    if (it == mapAccCallId_.end()) {
        API_LOG(ZVF_LOG_TRACE, "getCallPtrByAccCallID found no call with id: " << id);
        return nullptr;
    }
    API_LOG(ZVF_LOG_DEBUG, "getCallPtrByAccCallID is returning call " << it->second.get() << " for id: " << id);
    return it->second;
}

// Reads decimal text, unlike convertCallToInt: "26" finds call 26, while "0x1a" is read as 0.
mrw::CC_CallPtr AccessoriesManager::getCallPtrByMrwCallID(const std::string& id) {
    API_LOG(ZVF_LOG_TRACE, "getCallPtrByMrwCallID has been called with: " << id);
    return getCallPtrByAccCallID(std::atoi(id.c_str()));
}

// Strict needs state and direction to match. Otherwise either is enough, so held with incoming
// also finds a connected incoming call; CALL_DIRECTION_NONE leaves the state alone to decide. The
// first match in list order wins.
mrw::CC_CallPtr AccessoriesManager::getCallPtrByStateAndDirection(Accessory_CallState state,
                                                                  Accessory_CallDirection direction, bool strict) {
    API_LOG(ZVF_LOG_TRACE, "getCallPtrByStateAndDirection has been called with Accessory_CallState "
                               << toString(state) << " and Accessory_CallDirection " << toString(direction));
    ScopedLock lock(callListMutex_);
    for (const CallRecordPtr& r : callList_) {
        bool match;
        if (strict)
            match = r->callState == state && r->callDirection == direction;
        else if (direction != CALL_DIRECTION_NONE)
            match = r->callState == state || r->callDirection == direction;
        else
            match = r->callState == state;
        // Takes callIdMapMutex_ while callListMutex_ is held, the order the look-ups in this file
        // share.
        if (match) return getCallPtrByAccCallID(r->callId);
    }
    API_LOG(ZVF_LOG_TRACE, "getCallPtrByStateAndDirection is returning callPtr: NULL");
    return nullptr;
}

// List order decides, not the kind of match. An outgoing call still dialling qualifies, while a
// held outgoing call and a ringing incoming one do not.
mrw::CC_CallPtr AccessoriesManager::getCallPtrToEndCall() {
    API_LOG(ZVF_LOG_TRACE, "getCallPtrToEndCall called");
    ScopedLock lock(callListMutex_);
    for (const CallRecordPtr& r : callList_) {
        if (r->callState == CALL_STATE_CONNECTED || r->callState == CALL_STATE_REORDER ||
            (r->callDirection == CALL_DIRECTION_OUTGOING && r->callState != CALL_STATE_HELD &&
             r->callState != CALL_STATE_ONHOOK))
            return getCallPtrByAccCallID(r->callId);
    }
    API_LOG(ZVF_LOG_TRACE, "getCallPtrToEndCall is returning callPtr: NULL");
    return nullptr;
}

// Asks the live calls and not the records, because records do not store capabilities.
mrw::CC_CallPtr AccessoriesManager::getCallPtrByCapability(int capability) {
    for (const mrw::CC_CallPtr& call : activeDeviceCalls()) {
        if (!call) continue;
        mrw::CC_CallInfoPtr info = call->getCallInfo();
        if (info && info->hasCapability(capability)) return call;
    }
    return nullptr;
}

// Compares raw states, so 6 and 7 can be told apart here although a record shows both as
// CALL_STATE_HELD.
mrw::CC_CallPtr AccessoriesManager::getCallPtrByCallState(int state) {
    for (const mrw::CC_CallPtr& call : activeDeviceCalls()) {
        if (!call) continue;
        mrw::CC_CallInfoPtr info = call->getCallInfo();
        if (info && info->getCallState() == state) return call;
    }
    return nullptr;
}

}  // namespace accessory
}  // namespace zvf
