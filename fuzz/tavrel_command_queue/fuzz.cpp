// Request texts into the command queue's parser and handler.
#include <cstddef>
#include <cstdint>
#include <string>

#include "NullChannel.h"
#include "vc_agent/Agent.h"
#include "vc_agent/CommandQueue.h"

namespace {
VirtualChannelAgent::CommandQueue& TheQueue() {
    static auto* channel = new tavrelfuzz::NullChannel();
    static auto* agent = new VirtualChannelAgent::Agent(channel, "");
    static auto* queue = new VirtualChannelAgent::CommandQueue(agent, "tcp://127.0.0.1:5558");
    return *queue;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json parsed;
    if (VirtualChannelAgent::ParseJsonObject(text, parsed)) {
        std::string name;
        // Each new queue name holds a socket; keep their number small so a long run
        // does not exhaust descriptors or ports.
        if (VirtualChannelAgent::GetJsonString(parsed, "name", name) && name.size() > 1) return 0;
    }
    const std::string reply = TheQueue().Process(text);
    if (reply.empty() || reply.front() != '{' || reply.back() != '}') __builtin_trap();
    return 0;
}
