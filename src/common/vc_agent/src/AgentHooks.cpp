/*
 * Builds the agent for a channel and the command queue that answers requests about it. MakeAgent
 * lets exceptions through, while MakeCommandQueue logs them and returns null.
 */
#include "vc_agent/Agent.h"
#include "vc_agent/ChannelAgentHooks.h"
#include "vc_agent/CommandQueue.h"

#include "cantlow/ZvfLogger.h"

namespace Tavrel {
namespace tc {

std::shared_ptr<VirtualChannelAgent::Agent> MakeAgent(VirtualChannel* channel) {
    return std::make_shared<VirtualChannelAgent::Agent>(channel, "");
}

std::shared_ptr<VirtualChannelAgent::CommandQueue> MakeCommandQueue(VirtualChannelAgent::Agent* agent,
                                                                    const char* address) {
    try {
        // A non-null result does not prove the address usable: binding happens later, on the
        // queue's own thread.
        return std::make_shared<VirtualChannelAgent::CommandQueue>(agent, address);
    } catch (const std::exception& e) {
        static ZvfLogger* const logger = ZvfLogger_getLogger("VirtualChannel");
        ZVF_LOG(logger, ZVF_LOG_ERROR, "VCACQ - the command queue could not be made: " << e.what());
        return nullptr;
    }
}

}  // namespace tc
}  // namespace Tavrel
