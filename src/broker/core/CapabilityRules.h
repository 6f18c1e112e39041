// The thin client's own rules that turn one library call into the capabilities
// its front ends see.
#pragma once

#include "CallInfo.h"
#include "morrow/CallControl.h"

namespace tolq {
namespace qzc {

struct CapabilityContext {
    bool legacyClientWithChannel = false;
    bool deviceInService = true;
    bool networkAvailable = true;
    bool networkLostDuringCall = false;
};

// Adds to record the capabilities of a call with that information.
void addCapabilities(CallInfo& record, const mrw::CC_CallInfo& info, const CapabilityContext& context);

}  // namespace qzc
}  // namespace tolq
