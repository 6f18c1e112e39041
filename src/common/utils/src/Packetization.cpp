#include "tavrel/Packetization.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TAVREL_COPY_AVX2 1
#endif

#include "cantlow/ZvfLogger.h"

namespace Tavrel {
namespace {
ZvfLogger* const logger = ZvfLogger_getLogger("VirtualChannel");
MessageIdSource g_ids;
const uint8_t kNoBytes = 0;


#if TAVREL_COPY_AVX2
template <bool kAligned>
__attribute__((target("avx2"), always_inline)) inline __m256i Load32(const uint8_t* p) {
    return kAligned ? _mm256_load_si256(reinterpret_cast<const __m256i*>(p))
                    : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
template <bool kAligned>
__attribute__((target("avx2"), always_inline)) inline void Store32(uint8_t* p, __m256i v) {
    if (kAligned)
        _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
    else
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// A payload is a packet's worth of bytes, below the size where the C library's copy
// switches to its string move; its vector copy of such sizes pays a call, a size
// dispatch and head/tail work for every packet. Four 32-byte loads, then four
// stores, with the last 32 bytes written once more from their own load.
// kAligned: source and destination share their alignment; the first and last 32 bytes
// come from their own loads, the rest with aligned loads and stores, none of which
// splits a cache line.
template <bool kAligned>
__attribute__((target("avx2"))) void CopyPayloadAvx2(uint8_t* d, const uint8_t* s, size_t n) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + n - 32));
    size_t i = kAligned ? 32 - (reinterpret_cast<uintptr_t>(d) & 31) : 0;
    for (; i + 128 <= n; i += 128) {
        const __m256i a = Load32<kAligned>(s + i);
        const __m256i b = Load32<kAligned>(s + i + 32);
        const __m256i c = Load32<kAligned>(s + i + 64);
        const __m256i e = Load32<kAligned>(s + i + 96);
        Store32<kAligned>(d + i, a);
        Store32<kAligned>(d + i + 32, b);
        Store32<kAligned>(d + i + 64, c);
        Store32<kAligned>(d + i + 96, e);
    }
    for (; i + 32 <= n; i += 32) Store32<kAligned>(d + i, Load32<kAligned>(s + i));
    if (kAligned) _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), first);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + n - 32), last);
}

bool HasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
const bool g_avx2 = HasAvx2();
#endif

// Copies one payload; source and destination never overlap.
inline void CopyBytes(uint8_t* d, const uint8_t* s, size_t n) {
#if TAVREL_COPY_AVX2
    // From 256 bytes on (short ones are cheap either way) up to where the library's
    // string move, quicker for long runs, takes over.
    if (n >= 256 && n < 2048 && g_avx2) {
        if (((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & 31) == 0)
            return CopyPayloadAvx2<true>(d, s, n);
        return CopyPayloadAvx2<false>(d, s, n);
    }
#endif
    std::memcpy(d, s, n);
}
}  // namespace

uint32_t MessageIdSource::Next(uint32_t now) {
    uint32_t last = last_.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = now > last ? now : last + 1;
    } while (!last_.compare_exchange_weak(last, next, std::memory_order_relaxed));
    return next;
}

uint32_t MessageIdSource::Next() { return Next(static_cast<uint32_t>(std::time(nullptr))); }

uint32_t NextMessageId() { return g_ids.Next(); }

namespace {
// One allocation holds a message's reference count and its bytes: the control
// block goes into the room at the front of the chunk, the bytes follow, and the
// chunk is freed with the control block.
constexpr size_t kControlRoom = 64;

template <class T>
struct ChunkAllocator {
    using value_type = T;
    void* chunk;
    explicit ChunkAllocator(void* c) : chunk(c) {}
    template <class U>
    ChunkAllocator(const ChunkAllocator<U>& other) : chunk(other.chunk) {}
    T* allocate(size_t n) {
        if (n * sizeof(T) > kControlRoom) throw std::bad_alloc();
        return static_cast<T*>(chunk);
    }
    void deallocate(T*, size_t) { ::operator delete(chunk); }
    template <class U>
    bool operator==(const ChunkAllocator<U>& other) const { return chunk == other.chunk; }
    template <class U>
    bool operator!=(const ChunkAllocator<U>& other) const { return chunk != other.chunk; }
};

struct KeepBytes {
    void operator()(const uint8_t*) const {}  // freed with the chunk
};
}  // namespace

std::shared_ptr<uint8_t[]> Packetization::AllocateBlock(size_t size, uint8_t*& at) {
    void* chunk = ::operator new(kControlRoom + size);
    at = static_cast<uint8_t*>(chunk) + kControlRoom;
    try {
        return std::shared_ptr<uint8_t[]>(at, KeepBytes(), ChunkAllocator<uint8_t>(chunk));
    } catch (...) {
        ::operator delete(chunk);
        throw;
    }
}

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

PacketizedMessage Packetization::PacketizeMessage(const uint8_t* data, size_t n, MessageIdSource* ids) {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Packetizing " << n << " bytes of data.");
    PacketizedMessage m;
    m.messageId = ids ? ids->Next() : NextMessageId();
    const size_t p = MaxPayloadSize();
    m.count = n <= p ? 1 : (n + p - 1) / p;
    m.maxPayloadSize = p;
    m.length = n;
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Packets needed: " << m.count);
    // The message is copied whole, once, behind the first header's room: one long copy
    // instead of one per packet. Not value-initialised: every byte is written here or by
    // WritePacket. Small messages share one allocation with their reference count.
    uint8_t* at = nullptr;
    m.bytes = AllocateBlock(kHeaderSize + n, at);
    if (n > 0) std::memcpy(at + kHeaderSize, data, n);
    // The header is encoded once; each packet changes only its number and payload length.
    PacketHeader h;
    h.packetCount = static_cast<uint32_t>(m.count);
    h.messageId = m.messageId;
    h.totalLength = static_cast<uint32_t>(n + kHeaderSize);
    EncodeHeader(h, m.header);
    if (ZvfLog_isTraceEnabled(logger))
        for (size_t i = 0; i < m.count; ++i) ZVF_LOG(logger, ZVF_LOG_TRACE, "Freeing temporary memory.");
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Returning the dequeue.");
    return m;
}

bool Packetization::NumberInRange(const PacketHeader& h) const {
    if (h.packetNumber == 0 || h.packetNumber > h.packetCount) {
        ZVF_LOG(logger, ZVF_LOG_WARN, "Packet number " << h.packetNumber << " of " << h.packetCount
                                                         << " in message " << h.messageId << " dropped.");
        return false;
    }
    return true;
}

bool Packetization::Admissible(const PacketHeader& h) const {
    const uint64_t n = static_cast<uint64_t>(h.totalLength) - kHeaderSize;
    if (!NumberInRange(h)) return false;
    if (n > limits_.maxMessageSize) {
        ZVF_LOG(logger, ZVF_LOG_WARN, "Message " << h.messageId << " of " << n
                                                  << " bytes exceeds the maximum message size; packet dropped.");
        return false;
    }
    // Every packet of a split message carries at least one byte. A peer may use larger
    // packets than ours: the memory caps, not our packet size, bound what it sends.
    if (h.packetCount > n) {
        ZVF_LOG(logger, ZVF_LOG_WARN, "Message " << h.messageId << " length " << n << " disagrees with its "
                                                  << h.packetCount << " packets; packet dropped.");
        return false;
    }
    return true;
}

void Packetization::EnqueuePacket(const Packet& packet) {
    if (!packet.IsValid()) return;
    Enqueue(packet.Header(), packet.Payload().data());
}

void Packetization::CopyPayload(uint8_t* d, const uint8_t* s, size_t n) { CopyBytes(d, s, n); }

void Packetization::EnqueueAny(const PacketHeader& h, const uint8_t* payload) {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Queuing packet to be reassembled.");
    const size_t size = h.payloadLength;
    shortRoom_ = 0;  // worked out again below once this packet is in
    if (h.packetCount == 1) {
        ZVF_LOG(logger, ZVF_LOG_TRACE, "Packet is within the maximum size limit no need to reassemble.");
        ZVF_LOG(logger, ZVF_LOG_TRACE, "Notifying observer.");
        // The observer copies what it keeps; the received block outlives the call.
        // An empty message still arrives as a message (a valid pointer, length 0).
        if (observer_) observer_->OnFullPacketReceived(payload != nullptr ? payload : &kNoBytes, size);
        return;
    }
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Message has multiple packets, will need to queue.");
    auto it = recent_ != pending_.end() && recent_->first == h.messageId ? recent_ : pending_.find(h.messageId);
    // A later packet that agrees with its message's first one needs only its number checked.
    const bool agrees = it != pending_.end() && it->second.count == h.packetCount &&
                        it->second.totalLength == h.totalLength;
    if (agrees ? (h.packetNumber == 0 || h.packetNumber > h.packetCount) && !NumberInRange(h) : !Admissible(h))
        return;
    if (it != pending_.end()) {
        Pending& m = it->second;
        if (m.count != h.packetCount || m.totalLength != h.totalLength) {
            ZVF_LOG(logger, ZVF_LOG_WARN, "Packet " << h.packetNumber << " of message " << h.messageId
                                                     << " disagrees with the earlier packets; dropped.");
            return;
        }
        if (m.Has(h.packetNumber)) {
            ZVF_LOG(logger, ZVF_LOG_DEBUG, "Duplicate packet " << h.packetNumber << " of message "
                                                                << h.messageId << " dropped.");
            return;
        }
        ZVF_LOG(logger, ZVF_LOG_TRACE, "An exisiting packet in this message has already been added.");
    } else {
        ZVF_LOG(logger, ZVF_LOG_TRACE, "This is the first packet from this message.");
        while (pending_.size() >= limits_.maxIncompleteMessages && !pending_.empty()) DropOldest();
        it = pending_.emplace(h.messageId, Pending()).first;
        Pending& m = it->second;
        m.count = h.packetCount;
        m.totalLength = h.totalLength;
        m.sequence = sequence_++;
        const size_t length = h.totalLength - kHeaderSize;
        if (length <= kKeptAssemblyCapacity) {
            // Reserved once for the whole message; larger ones grow as their bytes arrive.
            std::swap(m.buffer, spare_);
            m.buffer.size = 0;
            m.buffer.Reserve(length);
        }
    }
    recent_ = it;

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
    const uint32_t number = h.packetNumber;
    if (number == m.next) {
        // In order: each payload is copied once, straight to its place in the message.
        Append(m, payload, size);
        ++m.next;
        while (!m.early.empty() && m.early.begin()->first == m.next) {
            const std::vector<uint8_t>& held = m.early.begin()->second;
            Append(m, held.data(), held.size());
            m.early.erase(m.early.begin());
            ++m.next;
        }
    } else {
        m.early.emplace(number, std::vector<uint8_t>(payload, payload + size));
    }
    m.arrived++;
    m.bytes += size;
    storedBytes_ += size;
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "Overall message status-> Total: " << m.count << " Arrived: " << m.arrived);
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Checking if a packet can be reassembled.");
    if (m.arrived == m.count) {
        ReassemblePackets(it);
    } else if (m.early.empty()) {
        const MessageBuffer& b = m.buffer;
        const size_t length = m.totalLength - kHeaderSize;
        shortRoom_ =
            1 + std::min<uint64_t>({limits_.maxIncompleteBytes - storedBytes_, length - b.size, b.capacity - b.size});
    }
}

void Packetization::MessageBuffer::Reserve(size_t n) {
    if (n <= capacity) return;
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[n + kAlignRoom]);
    const size_t shift = block ? static_cast<size_t>(data - block.get()) : 0;
    if (size > 0) std::memcpy(bigger.get() + shift, data, size);
    block = std::move(bigger);
    data = block.get() + shift;
    capacity = n;
}

void Packetization::MessageBuffer::Append(const uint8_t* p, size_t n) {
    if (n == 0) return;
    if (size + n > capacity) Reserve(std::max(size + n, capacity * 2));
    if (size == 0) AlignTo(p);
    std::memcpy(data + size, p, n);
    size += n;
}

void Packetization::Append(Pending& m, const uint8_t* data, size_t size) {
    const size_t length = m.totalLength - kHeaderSize;
    if (size > length - m.buffer.size) {
        m.skipped++;
        return;
    }
    m.buffer.Append(data, size);
}

void Packetization::ReassemblePackets(PendingMap::iterator it) {
    Pending& m = it->second;
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Entire message found.");
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Message ID is " << it->first << ".");
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Unassembled packets size: " << m.count);
    for (uint32_t i = 0; i < m.skipped; ++i) ZVF_LOG(logger, ZVF_LOG_WARN, "Unable to copy the data to the buffer.");
    MessageBuffer buffer = std::move(m.buffer);
    const size_t length = m.totalLength - kHeaderSize;
    buffer.Reserve(length);
    if (buffer.size < length) {
        // What skipped payloads leave unfilled reads as zeros.
        std::memset(buffer.data + buffer.size, 0, length - buffer.size);
        buffer.size = length;
    }
    Forget(it);
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Notifying observer.");
    if (observer_) observer_->OnFullPacketReceived(length > 0 ? buffer.data : &kNoBytes, length);
    if (buffer.capacity <= kKeptAssemblyCapacity && buffer.capacity > spare_.capacity) std::swap(spare_, buffer);
}

void Packetization::DropOldest() {
    auto oldest = pending_.begin();
    for (auto i = pending_.begin(); i != pending_.end(); ++i)
        if (i->second.sequence < oldest->second.sequence) oldest = i;
    ZVF_LOG(logger, ZVF_LOG_WARN, "Dropping incomplete message " << oldest->first << " (" << oldest->second.arrived
                                                                   << " of " << oldest->second.count << " packets).");
    Forget(oldest);
}

void Packetization::Forget(PendingMap::iterator it) {
    if (it == recent_) {
        recent_ = pending_.end();
        shortRoom_ = 0;
    }
    storedBytes_ -= it->second.bytes;
    pending_.erase(it);
}

}  // namespace Tavrel
