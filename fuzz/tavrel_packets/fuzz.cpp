// Received blocks into the packet reader and reassembly. The input is a sequence of
// blocks, each preceded by a 16-bit little-endian length; the first byte picks the
// channel's packet size.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tavrel/Packetization.h"

namespace {
struct Sink : Tavrel::PacketizationObserver {
    size_t bytes = 0;
    void OnFullPacketReceived(const uint8_t* data, size_t length) override {
        // Touch every byte so a bad length shows up under the sanitizer.
        for (size_t i = 0; i < length; ++i) bytes += data[i];
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Sink sink;
    Tavrel::ReassemblyLimits limits;
    limits.maxMessageSize = 1 << 20;
    limits.maxIncompleteMessages = 8;
    limits.maxIncompleteBytes = 1 << 20;
    Tavrel::Packetization p((data[0] & 1) ? 4992 : 1000, &sink, limits);
    size_t at = 1;
    while (at + 2 <= size) {
        size_t n = data[at] | (data[at + 1] << 8);
        at += 2;
        if (n > size - at) n = size - at;
        Tavrel::Packet packet(data + at, n);
        if (packet.IsValid()) {
            uint8_t out[64];
            if (packet.Payload().size() + 24 <= sizeof out) packet.GetPacketData(out);
            p.EnqueuePacket(packet);
        }
        at += n;
    }
    return 0;
}
