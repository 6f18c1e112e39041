// Virtual-channel packet: a 24-byte little-endian header followed by a payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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
PacketHeader DecodeHeader(const uint8_t* in24);

// A received block read in place: the payload points into the block, which must
// outlive the view.
struct PacketView {
    PacketHeader header;
    const uint8_t* payload = nullptr;
    bool valid = false;
};
// Applies the reading rules (and their log entries) to a received block.
PacketView ReadPacket(const uint8_t* data, size_t length);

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

}  // namespace Tavrel
