// Bytes of one reassembled message into the agent's record dispatch.
#include <cstddef>
#include <cstdint>

#include "cantlow/ZvfLogger.h"
#include "NullChannel.h"
#include "vc_agent/Agent.h"

namespace {
VirtualChannelAgent::Agent& TheAgent() {
    // Made once: construction binds the notice socket and waits for subscribers.
    static auto* channel = new tavrelfuzz::NullChannel();
    static auto* agent = [] {
        auto* a = new VirtualChannelAgent::Agent(channel, "");
        std::string address;
        a->RegisterQueue(address, VirtualChannelAgent::kSocketPull, "QzccLibQ");
        a->RegisterQueue(address, VirtualChannelAgent::kSocketSub, "InfoQ");
        return a;
    }();
    return *agent;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TheAgent().OnVirtualChannelReceiveData(data, size);
    // Keep the logging switches where a record may have turned them.
    auto controller = Zvf::cantlow::LogController::GetInstance();
    controller->setLogWritingEnabled(false);
    controller->setLogLevel(4);
    return 0;
}
