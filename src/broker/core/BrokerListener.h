// What the broker's front ends hear of it. Every operation is called while the
// broker holds its listener lock: a listener neither adds nor removes listeners
// nor calls back into registration from inside a notification.
#pragma once

#include <string>
#include <vector>

#include "CallInfo.h"
#include "morrow/CallControl.h"

namespace tolq {
namespace qzc {

class BrokerListener {
public:
    virtual void capabilitesChanged(std::vector<CallInfo> calls) {}
    virtual void virtualChannelStateChange(bool up) {}
    virtual void callsChanged() {}
    virtual void callStarted(std::string callId) {}
    virtual void localeChange(std::string locale) {}
    virtual void lineChange(mrw::CC_LineInfoPtr line) {}
    virtual void registrationStateChange(bool registered) {}
    virtual void ucClientReset() {}

protected:
    ~BrokerListener() {}
};

}  // namespace qzc
}  // namespace tolq

namespace qzc {

// The video window's interest in the channel: told when the info stream to the
// hosted side goes away.
class ChannelListener {
public:
    virtual void channelStateChange(bool up) = 0;

protected:
    ~ChannelListener() {}
};

}  // namespace qzc
