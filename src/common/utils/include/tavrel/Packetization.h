// Splits messages into packets and joins received packets back into messages.
#pragma once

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
    std::mutex mutex_;
    uint32_t last_ = 0;
};
uint32_t NextMessageId();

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

    int MaxPacketSize() const { return maxPacketSize_; }
    size_t MaxPayloadSize() const { return static_cast<size_t>(maxPacketSize_) - kHeaderSize; }

    // Splits one message; returns the number of packets appended to out.
    size_t PacketizeData(const uint8_t* data, size_t length,
                         std::deque<std::unique_ptr<Packet>>& out,
                         MessageIdSource* ids = nullptr);

    // Takes one accepted packet; delivers whole messages to the observer.
    void EnqueuePacket(const Packet& packet);
    // The same, taking the packet's payload over instead of copying it.
    void EnqueuePacket(Packet&& packet);

    size_t IncompleteMessages() const { return pending_.size(); }
    uint64_t IncompleteBytes() const { return storedBytes_; }

private:
    struct Pending {
        uint32_t count = 0;
        uint32_t totalLength = 0;
        uint32_t arrived = 0;
        uint64_t bytes = 0;
        uint64_t sequence = 0;  // arrival order of the first packet
        std::vector<std::unique_ptr<std::vector<uint8_t>>> slots;  // by packet number - 1
    };

    void Enqueue(const PacketHeader& h, std::vector<uint8_t>&& payload);
    bool Admissible(const PacketHeader& h) const;
    void ReassemblePackets(uint32_t messageId);
    void DropOldest();
    void Forget(std::map<uint32_t, Pending>::iterator it);

    int maxPacketSize_;
    PacketizationObserver* observer_;
    ReassemblyLimits limits_;
    std::map<uint32_t, Pending> pending_;
    uint64_t storedBytes_ = 0;
    static constexpr size_t kKeptAssemblyCapacity = 4u << 20;
    std::vector<uint8_t> assembly_;
    uint64_t sequence_ = 0;
};

}  // namespace Tavrel
