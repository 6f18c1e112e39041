// Virtual-channel packet: a 24-byte little-endian header followed by a payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cantlow/ZvfLogger.h"

namespace Tavrel {

constexpr uint16_t kProductCode = 0x005B;
constexpr uint16_t kProtocolVersion = 0x005B;
constexpr size_t kHeaderSize = 24;

struct PacketHeader {
    uint16_t productCode = kProductCode;
    uint16_t protocolVersion = kProtocolVersion;
    uint32_t packetNumber = 0;
    uint32_t packetCount = 0;
    uint32_t messageId = 0;
    uint32_t payloadLength = 0;
    uint32_t totalLength = 0;  // whole message length + 24
};

void EncodeHeader(const PacketHeader& h, uint8_t* out24);
inline PacketHeader DecodeHeader(const uint8_t* in24);

// A received block read in place: the payload points into the block, which must
// outlive the view.
struct PacketView {
    PacketHeader header;
    const uint8_t* payload = nullptr;
    bool valid = false;
};
// Applies the reading rules (and their log entries) to a received block.
inline PacketView ReadPacket(const uint8_t* data, size_t length);

class Packet {
public:
    // Reads a received block; a block that breaks a reading rule gives a rejected packet.
    Packet(const uint8_t* data, size_t length);
    explicit Packet(const PacketView& view);
    // Makes a packet from its fields; the payload holds header.payloadLength bytes.
    Packet(const uint8_t* payload, const PacketHeader& header);

    bool IsValid() const { return valid_; }
    const PacketHeader& Header() const { return header_; }
    const std::vector<uint8_t>& Payload() const { return payload_; }
    // Moves the payload out; the packet is left rejected.
    std::vector<uint8_t> TakePayload() {
        valid_ = false;
        return std::move(payload_);
    }

    // Copies the payload into dest (when given); returns its length, 0 when rejected.
    uint32_t GetPayloadData(uint8_t* dest) const;
    // Writes header and payload into dest (24 + payload bytes); returns the total-length
    // field, 0 when rejected.
    uint32_t GetPacketData(uint8_t* dest) const;
    // Header and payload as one block.
    std::vector<uint8_t> Serialize() const;

private:
    PacketHeader header_;
    std::vector<uint8_t> payload_;
    bool valid_ = false;
};

inline PacketHeader DecodeHeader(const uint8_t* in) {
    PacketHeader h;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Read as the three 8-byte words a packet's header is written as
    // (PacketizedMessage::WritePacket): a load that spans two stores just made waits for
    // both to reach the cache instead of taking their bytes from the store queue.
    uint64_t w[3];
    std::memcpy(w, in, sizeof w);
    h.productCode = static_cast<uint16_t>(w[0]);
    h.protocolVersion = static_cast<uint16_t>(w[0] >> 16);
    h.packetNumber = static_cast<uint32_t>(w[0] >> 32);
    h.packetCount = static_cast<uint32_t>(w[1]);
    h.messageId = static_cast<uint32_t>(w[1] >> 32);
    h.payloadLength = static_cast<uint32_t>(w[2]);
    h.totalLength = static_cast<uint32_t>(w[2] >> 32);
#else
    auto get16 = [](const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); };
    auto get32 = [](const uint8_t* p) {
        return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    };
    h.productCode = get16(in);
    h.protocolVersion = get16(in + 2);
    h.packetNumber = get32(in + 4);
    h.packetCount = get32(in + 8);
    h.messageId = get32(in + 12);
    h.payloadLength = get32(in + 16);
    h.totalLength = get32(in + 20);
#endif
    return h;
}

namespace detail {
extern ZvfLogger* const packetLogger;
// The reading rules with their log entries; out of line, so that a block that passes
// them with trace entries off costs no more than its checks.
PacketView ReadPacketLogged(const uint8_t* data, size_t length);
}  // namespace detail

inline PacketView ReadPacket(const uint8_t* data, size_t length) {
    if (data == nullptr || length < kHeaderSize || ZvfLog_isTraceEnabled(detail::packetLogger))
        return detail::ReadPacketLogged(data, length);
    PacketView v;
    v.header = DecodeHeader(data);
    // 64-bit sums: a header must not wrap a length past the checks.
    const uint64_t payloadEnd = kHeaderSize + static_cast<uint64_t>(v.header.payloadLength);
    if (v.header.protocolVersion != kProtocolVersion || payloadEnd > length || payloadEnd > v.header.totalLength)
        return detail::ReadPacketLogged(data, length);
    v.payload = data + kHeaderSize;
    v.valid = true;
    return v;
}

}  // namespace Tavrel
