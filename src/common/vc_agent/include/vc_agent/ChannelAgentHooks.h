// How a channel makes its agent and command queue.
#pragma once

#include <memory>

#include "tavrel/VirtualChannel.h"

namespace VirtualChannelAgent {
class Agent;
class CommandQueue;
}  // namespace VirtualChannelAgent

namespace Tavrel {
namespace tc {
std::shared_ptr<VirtualChannelAgent::Agent> MakeAgent(VirtualChannel* channel);
std::shared_ptr<VirtualChannelAgent::CommandQueue> MakeCommandQueue(VirtualChannelAgent::Agent* agent,
                                                                    const char* address);
}  // namespace tc
}  // namespace Tavrel
