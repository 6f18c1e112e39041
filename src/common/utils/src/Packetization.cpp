#include "tavrel/Packetization.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "cantlow/ZvfLogger.h"

namespace Tavrel {
namespace {
ZvfLogger* const logger = ZvfLogger_getLogger("VirtualChannel");
MessageIdSource g_ids;
}  // namespace

uint32_t MessageIdSource::Next(uint32_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = now > last_ ? now : last_ + 1;
    return last_;
}

uint32_t MessageIdSource::Next() { return Next(static_cast<uint32_t>(std::time(nullptr))); }

uint32_t NextMessageId() { return g_ids.Next(); }

Packetization::Packetization(int maxPacketSize, PacketizationObserver* observer, ReassemblyLimits limits)
    : maxPacketSize_(maxPacketSize), observer_(observer), limits_(limits) {}

size_t Packetization::PacketizeData(const uint8_t* data, size_t n, std::deque<std::unique_ptr<Packet>>& out,
                                    MessageIdSource* ids) {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Packetizing " << n << " bytes of data.");
    const uint32_t id = ids ? ids->Next() : NextMessageId();
    const size_t p = MaxPayloadSize();
    const size_t count = n <= p ? 1 : (n + p - 1) / p;
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Packets needed: " << count);
    const size_t before = out.size();
    size_t offset = 0;
    for (size_t i = 1; i <= count; ++i) {
        const size_t chunk = std::min(n - offset, p);
        PacketHeader h;
        h.packetNumber = static_cast<uint32_t>(i);
        h.packetCount = static_cast<uint32_t>(count);
        h.messageId = id;
        h.payloadLength = static_cast<uint32_t>(chunk);
        h.totalLength = static_cast<uint32_t>(n + kHeaderSize);
        out.push_back(std::make_unique<Packet>(data ? data + offset : nullptr, h));
        ZVF_LOG(logger, ZVF_LOG_TRACE, "Freeing temporary memory.");
        offset += chunk;
    }
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Returning the dequeue.");
    return out.size() - before;
}

bool Packetization::Admissible(const PacketHeader& h) const {
    const uint64_t n = static_cast<uint64_t>(h.totalLength) - kHeaderSize;
    if (h.packetNumber == 0 || h.packetNumber > h.packetCount) {
        ZVF_LOG(logger, ZVF_LOG_WARN, "Packet number " << h.packetNumber << " of " << h.packetCount
                                                         << " in message " << h.messageId << " dropped.");
        return false;
    }
    if (n > limits_.maxMessageSize) {
        ZVF_LOG(logger, ZVF_LOG_WARN, "Message " << h.messageId << " of " << n
                                                  << " bytes exceeds the maximum message size; packet dropped.");
        return false;
    }
    // Every packet of a split message carries at least one byte and at most a full payload.
    if (h.packetCount > n || n > static_cast<uint64_t>(h.packetCount) * MaxPayloadSize()) {
        ZVF_LOG(logger, ZVF_LOG_WARN, "Message " << h.messageId << " length " << n << " disagrees with its "
                                                  << h.packetCount << " packets; packet dropped.");
        return false;
    }
    return true;
}

void Packetization::EnqueuePacket(const Packet& packet) {
    if (!packet.IsValid()) return;
    Enqueue(packet.Header(), std::vector<uint8_t>(packet.Payload()));
}

void Packetization::EnqueuePacket(Packet&& packet) {
    if (!packet.IsValid()) return;
    const PacketHeader h = packet.Header();
    Enqueue(h, packet.TakePayload());
}

void Packetization::Enqueue(const PacketHeader& h, std::vector<uint8_t>&& payload) {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Queuing packet to be reassembled.");
    if (h.packetCount == 1) {
        ZVF_LOG(logger, ZVF_LOG_TRACE, "Packet is within the maximum size limit no need to reassemble.");
        ZVF_LOG(logger, ZVF_LOG_TRACE, "Notifying observer.");
        if (observer_) observer_->OnFullPacketReceived(payload.data(), payload.size());
        return;
    }
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Message has multiple packets, will need to queue.");
    if (!Admissible(h)) return;

    auto it = pending_.find(h.messageId);
    if (it != pending_.end()) {
        Pending& m = it->second;
        if (m.count != h.packetCount || m.totalLength != h.totalLength) {
            ZVF_LOG(logger, ZVF_LOG_WARN, "Packet " << h.packetNumber << " of message " << h.messageId
                                                     << " disagrees with the earlier packets; dropped.");
            return;
        }
        if (m.slots[h.packetNumber - 1]) {
            ZVF_LOG(logger, ZVF_LOG_DEBUG, "Duplicate packet " << h.packetNumber << " of message "
                                                                << h.messageId << " dropped.");
            return;
        }
        ZVF_LOG(logger, ZVF_LOG_TRACE, "An exisiting packet in this message has already been added.");
    } else {
        ZVF_LOG(logger, ZVF_LOG_TRACE, "This is the first packet from this message.");
        while (pending_.size() >= limits_.maxIncompleteMessages && !pending_.empty()) DropOldest();
        Pending m;
        m.count = h.packetCount;
        m.totalLength = h.totalLength;
        m.sequence = sequence_++;
        m.slots.resize(h.packetCount);
        it = pending_.emplace(h.messageId, std::move(m)).first;
    }

    const uint64_t size = payload.size();
    if (size > limits_.maxIncompleteBytes) {
        ZVF_LOG(logger, ZVF_LOG_WARN, "Incomplete message " << h.messageId << " dropped: too large to hold.");
        Forget(it);
        return;
    }
    while (storedBytes_ + size > limits_.maxIncompleteBytes) {
        auto oldest = pending_.end();
        for (auto i = pending_.begin(); i != pending_.end(); ++i)
            if (i != it && (oldest == pending_.end() || i->second.sequence < oldest->second.sequence)) oldest = i;
        if (oldest == pending_.end()) {
            ZVF_LOG(logger, ZVF_LOG_WARN, "Incomplete message " << h.messageId << " dropped: too large to hold.");
            Forget(it);
            return;
        }
        ZVF_LOG(logger, ZVF_LOG_WARN, "Dropping incomplete message " << oldest->first << " ("
                                                                       << oldest->second.arrived << " of "
                                                                       << oldest->second.count << " packets).");
        Forget(oldest);
    }

    Pending& m = it->second;
    m.slots[h.packetNumber - 1] = std::make_unique<std::vector<uint8_t>>(std::move(payload));
    m.arrived++;
    m.bytes += size;
    storedBytes_ += size;
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "Overall message status-> Total: " << m.count << " Arrived: " << m.arrived);
    ReassemblePackets(h.messageId);
}

void Packetization::ReassemblePackets(uint32_t messageId) {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Checking if a packet can be reassembled.");
    auto it = pending_.find(messageId);
    if (it == pending_.end() || it->second.arrived != it->second.count) return;
    Pending& m = it->second;
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Entire message found.");
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Message ID is " << messageId << ".");
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Unassembled packets size: " << m.slots.size());
    const size_t length = m.totalLength - kHeaderSize;
    // Reused between messages: a fresh large buffer costs page faults every time.
    std::vector<uint8_t>& buffer = assembly_;
    buffer.clear();
    buffer.reserve(length);
    for (const auto& slot : m.slots) {
        if (!slot || slot->size() > length - buffer.size()) {
            ZVF_LOG(logger, ZVF_LOG_WARN, "Unable to copy the data to the buffer.");
            continue;
        }
        buffer.insert(buffer.end(), slot->begin(), slot->end());
    }
    buffer.resize(length, 0);  // what skipped payloads leave unfilled reads as zeros
    Forget(it);
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Notifying observer.");
    if (observer_) observer_->OnFullPacketReceived(buffer.data(), buffer.size());
    if (buffer.capacity() > kKeptAssemblyCapacity) std::vector<uint8_t>().swap(buffer);
}

void Packetization::DropOldest() {
    auto oldest = pending_.begin();
    for (auto i = pending_.begin(); i != pending_.end(); ++i)
        if (i->second.sequence < oldest->second.sequence) oldest = i;
    ZVF_LOG(logger, ZVF_LOG_WARN, "Dropping incomplete message " << oldest->first << " (" << oldest->second.arrived
                                                                   << " of " << oldest->second.count << " packets).");
    Forget(oldest);
}

void Packetization::Forget(std::map<uint32_t, Pending>::iterator it) {
    storedBytes_ -= it->second.bytes;
    pending_.erase(it);
}

}  // namespace Tavrel
