// The front ends' view of one call: its summary state and the operations that
// make sense on it now.
#pragma once

#include <set>
#include <string>

namespace tolq {
namespace qzc {

struct BrokerCapabilityEnum {
    enum BrokerCapability {
        canControlCall = 0,
        canMuteAudio = 1,
        canUnmuteAudio = 2,
        canMuteVideo = 3,
        canUnmuteVideo = 4,
        canStartVideo = 5,
        canStopVideo = 6,
        canEndCall = 7,
        canSetVolume = 8,
        canDisplayVideoWindow = 9,
        canDisplayVideoRequestWindow = 10,
        canSetCapfAuthorizationString = 11,
        canHold = 12,
        canResume = 13,
        canSendDigit = 14,
        canImmediateDivert = 15,
        canAnswerCall = 16,
    };
    static std::string toString(int capability);
};
typedef BrokerCapabilityEnum::BrokerCapability BrokerCapability;

struct BrokerCallStateEnum {
    enum BrokerCallState { Active = 0, NotActive = 1, Alerting = 2, Connecting = 3, Ignore = 4 };
};
typedef BrokerCallStateEnum::BrokerCallState BrokerCallState;

class CallInfo {
public:
    CallInfo() = default;
    CallInfo(const std::string& callId, int state, const std::string& remoteName, const std::string& remoteNumber,
             bool hasVideo, bool videoFlag);
    virtual ~CallInfo() {}
    CallInfo(const CallInfo&) = default;
    CallInfo& operator=(const CallInfo&) = default;

    // Names in ascending value order, joined by ", ".
    std::string getCapabilities() const;
    void addCapability(BrokerCapability capability);
    bool hasCapability(BrokerCapability capability) const;

    bool operator==(const CallInfo& other) const;
    bool operator!=(const CallInfo& other) const { return !(*this == other); }

    std::string callId;
    int state = BrokerCallStateEnum::NotActive;
    std::set<BrokerCapability> capabilities;
    std::string remoteName;
    std::string remoteNumber;
    bool hasVideo = false;
    bool videoFlag = false;
};

// The broker's summary of a library call state.
BrokerCallState toBrokerCallState(int libraryState);

}  // namespace qzc
}  // namespace tolq
