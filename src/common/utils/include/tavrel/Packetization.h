// Splits messages into packets and joins received packets back into messages.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// One message's packets back to back in one buffer, each exactly as it goes on the
// wire (header + payload). The send workers of the message share the buffer.
struct PacketizedMessage {
    std::shared_ptr<const uint8_t[]> bytes;
    uint32_t messageId = 0;
    size_t count = 0;
    size_t maxPacketSize = 0;
    size_t lastLength = 0;  // every packet but the last is maxPacketSize long

    const uint8_t* PacketData(size_t i) const { return bytes.get() + i * maxPacketSize; }
    size_t PacketLength(size_t i) const { return i + 1 == count ? lastLength : maxPacketSize; }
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

    // The same split, laid out in one buffer ready for the host.
    PacketizedMessage PacketizeMessage(const uint8_t* data, size_t length, MessageIdSource* ids = nullptr);

    // Takes one accepted packet; delivers whole messages to the observer.
    void EnqueuePacket(const Packet& packet);
    void EnqueuePacket(const PacketView& packet) {
        if (packet.valid) Enqueue(packet.header, packet.payload);
    }

    size_t IncompleteMessages() const { return pending_.size(); }
    uint64_t IncompleteBytes() const { return storedBytes_; }

private:
    // size bytes for a laid-out message; at points to the first one.
    static std::shared_ptr<const uint8_t[]> AllocateBlock(size_t size, uint8_t*& at);
    // A message's bytes as they are joined; unlike a vector, never zero-filled first.
    struct MessageBuffer {
        std::unique_ptr<uint8_t[]> data;
        size_t size = 0;
        size_t capacity = 0;
        void Reserve(size_t n);
        void Append(const uint8_t* p, size_t n);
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
    // EnqueueAny, kept out of line so that the short path stays small.
    void Enqueue(const PacketHeader& h, const uint8_t* payload);
#if defined(__GNUC__)
    __attribute__((noinline))
#endif
    void EnqueueAny(const PacketHeader& h, const uint8_t* payload);
    bool NumberInRange(const PacketHeader& h) const;
    bool Admissible(const PacketHeader& h) const;
    static void Append(Pending& m, const uint8_t* data, size_t size);
    // Delivers a message whose packets have all arrived.
    void ReassemblePackets(PendingMap::iterator it);
    void DropOldest();
    void Forget(PendingMap::iterator it);

    int maxPacketSize_;
    PacketizationObserver* observer_;
    ReassemblyLimits limits_;
    PendingMap pending_;
    PendingMap::iterator recent_ = pending_.end();  // the entry the last packet went to
    uint64_t storedBytes_ = 0;
    // A delivered message's buffer, kept for the next one: a fresh large buffer costs
    // page faults every time.
    static constexpr size_t kKeptAssemblyCapacity = 4u << 20;
    MessageBuffer spare_;
    uint64_t sequence_ = 0;
};

}  // namespace Tavrel
