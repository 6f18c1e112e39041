/*
 * Writes packet headers as bytes, applies the reading rules with their log entries, and holds
 * packets that own their payload. A received block goes through ReadPacket to a view, and the
 * Packet constructor copies the payload out of it, so the block may go once construction ends. A
 * broken rule throws nothing: it leaves the view or packet marked invalid, which callers must
 * check.
 */
#include "tavrel/Packet.h"

#include <cstring>

#include "cantlow/ZvfLogger.h"

namespace Tavrel {
namespace {
ZvfLogger* const logger = ZvfLogger_getLogger("VirtualChannel");

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
}  // namespace

void EncodeHeader(const PacketHeader& h, uint8_t* out) {
    put16(out, h.productCode);
    put16(out + 2, h.protocolVersion);
    put32(out + 4, h.packetNumber);
    put32(out + 8, h.packetCount);
    put32(out + 12, h.messageId);
    put32(out + 16, h.payloadLength);
    put32(out + 20, h.totalLength);
}

namespace detail {
// Must stay below logger: within one source file these are initialised in order, so this copies a
// pointer already set.
ZvfLogger* const packetLogger = logger;

// Repeats every check from the start, since the inline ReadPacket comes here both for a failed
// check and for tracing; a good block therefore still yields a valid view.
PacketView ReadPacketLogged(const uint8_t* data, size_t length) {
    PacketView v;
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Retreiving the header from the packet.");
    if (data == nullptr || length < kHeaderSize) return v;
    // Tested before decoding, so a version mismatch returns a default header, while the later
    // rejections keep the decoded one.
    if (get16(data + 2) != kProtocolVersion) {
        ZVF_LOG(logger, ZVF_LOG_WARN,
                "Packet belongs to an incompatible version of the protocol and cannot be used.");
        return v;
    }
    v.header = DecodeHeader(data);
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Retrieving the data from the packet.");
    // 64-bit sums: a header must not wrap a length past the checks.
    if (static_cast<uint64_t>(length) < kHeaderSize + static_cast<uint64_t>(v.header.payloadLength)) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Broken packet received. Ignoring it!");
        return v;
    }
    // A payload of 100 bytes needs a total length of at least 124; a packet of a split message
    // normally carries more.
    if (kHeaderSize + static_cast<uint64_t>(v.header.payloadLength) > v.header.totalLength) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "The packet size information is incorrect.");
        return v;
    }
    v.payload = data + kHeaderSize;
    v.valid = true;
    return v;
}
}  // namespace detail

Packet::Packet(const uint8_t* data, size_t length) : Packet(ReadPacket(data, length)) {}

Packet::Packet(const PacketView& view) : header_(view.header) {
    if (!view.valid) return;
    payload_.assign(view.payload, view.payload + header_.payloadLength);
    valid_ = true;
}

Packet::Packet(const uint8_t* payload, const PacketHeader& header) : header_(header) {
    if (header.protocolVersion != kProtocolVersion) {
        ZVF_LOG(logger, ZVF_LOG_ERROR,
                "Invalid version of the protocol specified in header (" << header.protocolVersion << ")");
        return;
    }
    if (kHeaderSize + static_cast<uint64_t>(header.payloadLength) > header.totalLength) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "The packet size information is incorrect.");
        return;
    }
    // An empty payload is valid, and its pointer is never read, so it may be null.
    if (header.payloadLength > 0) payload_.assign(payload, payload + header.payloadLength);
    valid_ = true;
}

uint32_t Packet::GetPayloadData(uint8_t* dest) const {
    if (!valid_) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "The payload is NULL.");
        return 0;
    }
    if (dest != nullptr && !payload_.empty()) std::memcpy(dest, payload_.data(), payload_.size());
    return static_cast<uint32_t>(payload_.size());
}

// For 100 payload bytes of a 1000-byte message this writes 124 bytes but returns 1024, so the
// result is not the count written.
uint32_t Packet::GetPacketData(uint8_t* dest) const {
    if (!valid_) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "The payload is NULL.");
        return 0;
    }
    if (dest != nullptr) {
        ZVF_LOG(logger, ZVF_LOG_TRACE, "Copying the header into the new data structure.");
        EncodeHeader(header_, dest);
        ZVF_LOG(logger, ZVF_LOG_TRACE, "Copying the payload into the new data structure.");
        if (!payload_.empty()) std::memcpy(dest + kHeaderSize, payload_.data(), payload_.size());
    }
    return header_.totalLength;
}

// Does not test valid_: a packet rejected on construction gives its 24 header bytes alone.
std::vector<uint8_t> Packet::Serialize() const {
    std::vector<uint8_t> out(kHeaderSize + payload_.size());
    EncodeHeader(header_, out.data());
    if (!payload_.empty()) std::memcpy(out.data() + kHeaderSize, payload_.data(), payload_.size());
    return out;
}

}  // namespace Tavrel
