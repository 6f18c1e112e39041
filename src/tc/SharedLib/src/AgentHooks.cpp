#include "tavrel/tc/ChannelAgentHooks.h"

namespace Tavrel {
namespace tc {
// The transport runs without an agent until one is built in.
std::shared_ptr<VirtualChannelAgent::Agent> MakeAgent(VirtualChannel*) { return nullptr; }
std::shared_ptr<VirtualChannelAgent::CommandQueue> MakeCommandQueue(VirtualChannelAgent::Agent*, const char*) {
    return nullptr;
}
}  // namespace tc
}  // namespace Tavrel
