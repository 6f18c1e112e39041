// A channel under the agent that drops what it is given; both channel-agent fuzz
// targets build their agent over it.
#pragma once

#include <cstdint>

#include "vc_agent/Agent.h"

namespace tavrelfuzz {

struct NullChannel : Tavrel::VirtualChannel {
    int GetMaxPacketSize() override { return 4992; }
    int SendData(const uint8_t*, int) override { return 0; }
    void AddObserver(Tavrel::Observer*) override {}
    void RemoveObserver(Tavrel::Observer*) override {}
    int GetType() override { return 1; }
    void Reset() override {}
};

}  // namespace tavrelfuzz
