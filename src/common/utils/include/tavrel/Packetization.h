// Splits messages into packets and joins received packets back into messages.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tavrel/Packet.h"

namespace Tavrel {

class PacketizationObserver {
public:
    virtual void OnFullPacketReceived(const uint8_t* data, size_t length) = 0;
    virtual ~PacketizationObserver() = default;
};

// Process-wide message ids: calendar seconds, strictly increasing within the process.
class MessageIdSource {
public:
    uint32_t Next(uint32_t nowSeconds);
    uint32_t Next();

private:
    std::atomic<uint32_t> last_{0};
};
uint32_t NextMessageId();

// One message ready for the host: its bytes once, behind room for one header. Each
// packet is written just before it is sent, its header in front of its payload and so
// over the last 24 payload bytes of the packet before it: the host takes a message's
// packets one at a time and in order, and is done with a packet when its send call
// returns. A packet's bytes hold until the next packet is written. The send workers of
// the message share the buffer, and only the one sending writes to it.
struct PacketizedMessage {
    std::shared_ptr<uint8_t[]> bytes;
    uint32_t messageId = 0;
    size_t count = 0;
    size_t maxPayloadSize = 0;
    size_t length = 0;  // the message's bytes
    uint8_t header[kHeaderSize] = {};  // packet number and payload length left 0

    // Where packet i (from 0) starts; its bytes are there once WritePacket(i) has run.
    const uint8_t* PacketData(size_t i) const { return bytes.get() + i * maxPayloadSize; }
    size_t PacketLength(size_t i) const {
        return kHeaderSize + (i + 1 == count ? length - i * maxPayloadSize : maxPayloadSize);
    }
    // Writes packet i's header in front of its payload; returns PacketData(i).
    const uint8_t* WritePacket(size_t i) const {
        uint8_t* at = bytes.get() + i * maxPayloadSize;
        const uint32_t number = static_cast<uint32_t>(i + 1);
        const uint32_t payload = static_cast<uint32_t>(PacketLength(i) - kHeaderSize);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // Three 8-byte stores, each read back by one load (DecodeHeader): the reader
        // takes the header from the store queue while it is still there.
        uint64_t w[3];
        std::memcpy(w, header, sizeof w);
        w[0] = (w[0] & 0xFFFFFFFFu) | (static_cast<uint64_t>(number) << 32);
        w[2] = (w[2] & ~static_cast<uint64_t>(0xFFFFFFFFu)) | payload;
        std::memcpy(at, w, sizeof w);
#else
        std::memcpy(at, header, kHeaderSize);
        for (int k = 0; k < 4; ++k) {
            at[4 + k] = static_cast<uint8_t>(number >> (8 * k));
            at[16 + k] = static_cast<uint8_t>(payload >> (8 * k));
        }
#endif
        return at;
    }
};

// Bounds on what incomplete messages may hold, so a peer cannot exhaust memory.
struct ReassemblyLimits {
    uint64_t maxMessageSize = 64ull * 1024 * 1024;
    size_t maxIncompleteMessages = 64;
    uint64_t maxIncompleteBytes = 128ull * 1024 * 1024;
};

class Packetization {
public:
    Packetization(int maxPacketSize, PacketizationObserver* observer,
                  ReassemblyLimits limits = ReassemblyLimits());
    Packetization(const Packetization&) = delete;
    Packetization& operator=(const Packetization&) = delete;

    int MaxPacketSize() const { return maxPacketSize_; }
    size_t MaxPayloadSize() const { return static_cast<size_t>(maxPacketSize_) - kHeaderSize; }

    // Splits one message; returns the number of packets appended to out.
    size_t PacketizeData(const uint8_t* data, size_t length,
                         std::deque<std::unique_ptr<Packet>>& out,
                         MessageIdSource* ids = nullptr);

    // The same split, in one buffer that the packets are written into as they go.
    PacketizedMessage PacketizeMessage(const uint8_t* data, size_t length, MessageIdSource* ids = nullptr);

    // Takes one accepted packet; delivers whole messages to the observer.
    void EnqueuePacket(const Packet& packet);
#if defined(__GNUC__)
    __attribute__((always_inline))
#endif
    void EnqueuePacket(const PacketView& packet) {
        if (packet.valid) Enqueue(packet.header, packet.payload);
    }

    size_t IncompleteMessages() const { return pending_.size(); }
    uint64_t IncompleteBytes() const { return storedBytes_; }

private:
    // size bytes for a laid-out message; at points to the first one.
    static std::shared_ptr<uint8_t[]> AllocateBlock(size_t size, uint8_t*& at);
    // A message's bytes as they are joined; unlike a vector, never zero-filled first.
    // The bytes start up to kAlignRoom - 1 bytes into the block, where the first payload
    // copied in lines up with its source: a message's packets usually come from one
    // buffer, and a copy whose source and destination share their alignment runs at
    // the speed of one long copy.
    struct MessageBuffer {
        static constexpr size_t kAlignRoom = 64;
        std::unique_ptr<uint8_t[]> block;
        uint8_t* data = nullptr;
        size_t size = 0;
        size_t capacity = 0;
        void Reserve(size_t n);
        void Append(const uint8_t* p, size_t n);
        // Empty only: moves the start to line up with p.
        void AlignTo(const uint8_t* p) {
            const uintptr_t base = reinterpret_cast<uintptr_t>(block.get());
            data = block.get() + ((reinterpret_cast<uintptr_t>(p) - base) & (kAlignRoom - 1));
        }
    };
    struct Pending {
        uint32_t count = 0;
        uint32_t totalLength = 0;
        uint32_t arrived = 0;
        uint32_t next = 1;     // lowest packet number not yet in the buffer
        uint32_t skipped = 0;  // payloads that did not fit; reported on delivery
        uint64_t bytes = 0;
        uint64_t sequence = 0;  // arrival order of the first packet
        MessageBuffer buffer;  // payloads 1 .. next - 1, in order
        // Payloads that came ahead of a gap, by packet number: memory follows the packets
        // held, never the count a header claims.
        std::map<uint32_t, std::vector<uint8_t>> early;
        bool Has(uint32_t number) const { return number < next || early.count(number) != 0; }
    };
    using PendingMap = std::map<uint32_t, Pending>;

    // Takes the next in-order packet of the current message itself, the rest through
    // EnqueueAny, kept out of line so that the short path stays small. Inlined where a
    // block is read, so that the header's fields stay in registers.
#if defined(__GNUC__)
    __attribute__((always_inline))
#endif
    inline void Enqueue(const PacketHeader& h, const uint8_t* payload);
#if defined(__GNUC__)
    __attribute__((noinline))
#endif
    void EnqueueAny(const PacketHeader& h, const uint8_t* payload);
    bool NumberInRange(const PacketHeader& h) const;
    bool Admissible(const PacketHeader& h) const;
    static void Append(Pending& m, const uint8_t* data, size_t size);
    // One payload into a message's buffer; the two never overlap.
    static void CopyPayload(uint8_t* d, const uint8_t* s, size_t n);
    // Delivers a message whose packets have all arrived.
    void ReassemblePackets(PendingMap::iterator it);
    void DropOldest();
    void Forget(PendingMap::iterator it);

    int maxPacketSize_;
    PacketizationObserver* observer_;
    ReassemblyLimits limits_;
    PendingMap pending_;
    PendingMap::iterator recent_ = pending_.end();  // the entry the last packet went to
    // One more than the payload bytes recent_'s message takes on the short path: what its
    // buffer, its length and the caps still allow, once nothing is held ahead of a gap.
    // 0 (no recent entry, payloads held, or unknown) sends every packet to EnqueueAny.
    size_t shortRoom_ = 0;
    uint64_t storedBytes_ = 0;
    // A delivered message's buffer, kept for the next one: a fresh large buffer costs
    // page faults every time.
    static constexpr size_t kKeptAssemblyCapacity = 4u << 20;
    MessageBuffer spare_;
    uint64_t sequence_ = 0;
};

inline void Packetization::Enqueue(const PacketHeader& h, const uint8_t* payload) {
    const size_t size = h.payloadLength;
    // The common case on a quiet channel: the next packet of the message the last one
    // went to, in order, fitting what the message and the caps allow (shortRoom_, so
    // that recent_ is valid). EnqueueAny would do exactly this; it takes everything
    // else, and every packet while debug or trace entries are on, so that they are all
    // written. A matching count means a split message: only those are held.
    if (size < shortRoom_ && recent_->first == h.messageId && !ZvfLog_isDebugEnabled(detail::packetLogger)) {
        Pending& m = recent_->second;
        if (h.packetNumber == m.next && m.count == h.packetCount && m.totalLength == h.totalLength) {
            MessageBuffer& b = m.buffer;
            if (size > 0) CopyPayload(b.data + b.size, payload, size);
            b.size += size;
            shortRoom_ -= size;
            ++m.next;
            ++m.arrived;
            m.bytes += size;
            storedBytes_ += size;
            if (m.arrived == m.count) ReassemblePackets(recent_);
            return;
        }
    }
    EnqueueAny(h, payload);
}

}  // namespace Tavrel
