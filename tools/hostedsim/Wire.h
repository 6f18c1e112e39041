// The hosted desktop's view of the channel's wire format: 24-byte packet header,
// packetization, reassembly and decimal acknowledgements.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace hostedsim {

typedef std::vector<uint8_t> Bytes;

struct Header {
    uint32_t versionWord = 0x005B005B;
    uint32_t number = 1;
    uint32_t count = 1;
    uint32_t id = 0;
    uint32_t payload = 0;
    uint32_t total = 24;
};

inline void Put32(Bytes& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline Bytes MakePacket(const Header& h, const uint8_t* payload, size_t n) {
    Bytes b(24 + n);
    Put32(b, 0, h.versionWord);
    Put32(b, 4, h.number);
    Put32(b, 8, h.count);
    Put32(b, 12, h.id);
    Put32(b, 16, h.payload);
    Put32(b, 20, h.total);
    for (size_t i = 0; i < n; ++i) b[24 + i] = payload[i];
    return b;
}

// Splits one message into packets of at most packetSize bytes.
inline std::vector<Bytes> Split(const Bytes& msg, uint32_t id, size_t packetSize) {
    const size_t room = packetSize - 24;
    const size_t count = msg.empty() ? 1 : (msg.size() + room - 1) / room;
    std::vector<Bytes> out;
    for (size_t i = 0; i < count; ++i) {
        const size_t off = i * room;
        const size_t n = std::min(room, msg.size() - std::min(off, msg.size()));
        Header h;
        h.number = static_cast<uint32_t>(i + 1);
        h.count = static_cast<uint32_t>(count);
        h.id = id;
        h.payload = static_cast<uint32_t>(n);
        h.total = static_cast<uint32_t>(msg.size() + 24);
        out.push_back(MakePacket(h, msg.data() + off, n));
    }
    return out;
}

// Parses one block; false for anything that is not a well-formed packet.
inline bool Parse(const uint8_t* p, size_t n, Header& h, Bytes& payload) {
    if (n < 24) return false;
    h.versionWord = Get32(p);
    if ((h.versionWord >> 16) != 0x005B) return false;
    h.number = Get32(p + 4);
    h.count = Get32(p + 8);
    h.id = Get32(p + 12);
    h.payload = Get32(p + 16);
    h.total = Get32(p + 20);
    if (uint64_t(h.payload) + 24 > n || uint64_t(h.payload) + 24 > h.total) return false;
    payload.assign(p + 24, p + 24 + h.payload);
    return true;
}

// Joins packets by message id; a number counts once.
class Joiner {
public:
    // Returns true and fills msg when the packet completed a message.
    bool Add(const Header& h, const Bytes& payload, Bytes& msg) {
        // A resent copy of a message already delivered is not delivered again.
        if (done_.count(h.id)) return false;
        if (h.count <= 1) {
            msg = payload;
            Done(h.id);
            return true;
        }
        if (h.number == 0 || h.number > h.count || h.count > (1u << 20)) return false;
        auto& m = pending_[h.id];
        if (m.parts.empty()) {
            m.parts.resize(h.count);
            m.total = h.total;
        }
        if (m.parts.size() != h.count || m.got.count(h.number)) return false;
        m.got[h.number] = true;
        m.parts[h.number - 1] = payload;
        if (m.got.size() != h.count) return false;
        msg.clear();
        for (auto& p : m.parts) msg.insert(msg.end(), p.begin(), p.end());
        pending_.erase(h.id);
        Done(h.id);
        return true;
    }
    size_t Pending() const { return pending_.size(); }

private:
    void Done(uint32_t id) {
        done_.insert(id);
        order_.push_back(id);
        if (order_.size() > 4096) {
            done_.erase(order_.front());
            order_.pop_front();
        }
    }
    std::set<uint32_t> done_;
    std::deque<uint32_t> order_;
    struct Partial {
        std::vector<Bytes> parts;
        std::map<uint32_t, bool> got;
        uint32_t total = 0;
    };
    std::map<uint32_t, Partial> pending_;
};

inline std::string Fnv1a(const Bytes& b) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t c : b) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

// The bytes that "send N SEED" produces.
inline Bytes PatternBytes(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 131 + (i >> 8));
    return b;
}

}  // namespace hostedsim
