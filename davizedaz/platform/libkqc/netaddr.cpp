/*
 * Builds, parses, compares and prints transport addresses held in NetAddr. The type tells how many
 * bytes of addr count, and the flags tell which parts are set: validity, family, port and
 * protocol. The typed init functions clear the struct, then set type and flags before the port,
 * because NetAddr_setIpPort ignores an address without an IP type. The string parsers decode into
 * local variables and touch the NetAddr only once the text is accepted. Printing goes through
 * formatAddr, which writes "[bad]" when type and flags disagree.
 */
#include "netaddr.h"

#include <arpa/inet.h>
#include <glib.h>

#include <cassert>
#include <cstdio>
#include <cstring>

namespace {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Maps each of the 256 byte values to its hexadecimal value or -1. It is built at compile time,
// and since it covers every byte a look-up needs no range check.
struct HexTable {
    int8_t v[256];
    constexpr HexTable() : v()
    {
        for (int i = 0; i < 256; ++i) v[i] = -1;
        for (int i = 0; i < 10; ++i) v['0' + i] = int8_t(i);
        for (int i = 0; i < 6; ++i) v['a' + i] = v['A' + i] = int8_t(10 + i);
    }
};
constexpr HexTable kHex;

// The cast matters where char is signed: a byte above 127 would otherwise become a negative index.
inline int hexValue(char c) { return kHex.v[static_cast<unsigned char>(c)]; }

void writeBad(char* dst, size_t dstLen)
{
    // Cut to fit, as snprintf would (a short buffer is the caller's choice).
    static const char kBad[] = "[bad]";
    if (!dst || dstLen == 0) return;
    // sizeof counts the terminator, hence the - 1. A 4-byte buffer gets "[ba"; 6 bytes or more
    // hold the whole word.
    const size_t n = dstLen - 1 < sizeof kBad - 1 ? dstLen - 1 : sizeof kBad - 1;
    memcpy(dst, kBad, n);
    dst[n] = '\0';
}

void checkProto(const char* who, NetProto proto)
{
    // g_error ends the process, so the init functions do not go on with an unknown protocol.
    if (proto != NET_PROTO_TCP && proto != NET_PROTO_UDP && proto != NET_PROTO_NONE)
        g_error("%s: Invald net proto: %d", who, proto);
}

// Value of the first run of digits at or after p; -1 when there is none, -2
// when the run is no valid port.
int portAfter(const char* p)
{
    while (*p && !isDigit(*p)) ++p;
    if (!*p) return -1;
    long v = 0;
    for (; isDigit(*p); ++p) {
        v = v * 10 + (*p - '0');
        // Tested after each digit, so v cannot overflow however long the run is. "65535" passes
        // and "65536" gives -2.
        if (v > 65535) return -2;
    }
    return static_cast<int>(v);
}

void setCommon(NetAddr* a, int port, NetProto proto)
{
    // A negative port leaves the address without one. The caller must have set the type already,
    // and NET_PROTO_NONE leaves the protocol as NetAddr_init set it.
    NetAddr_setIpPort(a, port);
    if (proto != NET_PROTO_NONE) {
        a->protocol = proto;
        a->flags |= NET_ADDR_FLAG_PROTO;
    }
}

// The dotted quad at p, read up to the first character that cannot go on
// it; null when there is none. Bounded: end limits the read, else the text is
// NUL-terminated (a NUL ends the read as any other stray character would).
template <bool Bounded>
const char* decodeDottedQuad(const char* p, const char* end, uint32_t* value)
{
    // In the bounded form the comparison with end comes before the read, so the character at end
    // is not touched.
    auto more = [&p, end]() { return (!Bounded || p != end) && isDigit(*p); };
    uint32_t result = 0;
    for (int part = 0; part < 4; ++part) {
        if (!more()) return nullptr;
        uint32_t v = uint32_t(*p++ - '0');
        if (more()) {
            if (v == 0 && *p == '0') return nullptr;  // "00"
            v = v * 10 + uint32_t(*p++ - '0');
            if (more()) {
                v = v * 10 + uint32_t(*p++ - '0');
                // Two digits reach 99 at most, so only a third can exceed 255. Both "256" and
                // "1921" are refused here.
                if (v > 255 || more()) return nullptr;  // a fourth digit: no part
            }
        }
        result = (result << 8) | v;
        if (part < 3) {
            if ((Bounded && p == end) || *p != '.') return nullptr;
            ++p;
        }
    }
    *value = result;
    return p;
}

// The candidate of the IPv4 forms: the text up to the first ':', which must be
// a whole dotted quad (no ':' can occur inside one, so the read stops there).
bool ipv4Candidate(const char* text, uint32_t* value, const char** colon)
{
    const char* p = decodeDottedQuad<false>(text, nullptr, value);
    if (!p || (*p != '\0' && *p != ':')) return false;
    *colon = *p == ':' ? p : nullptr;
    return true;
}

// The type alone is not enough: the valid flag and the flag of the same family must be set too. A
// struct that was only cleared by NetAddr_init therefore fails.
bool typeMatches(const NetAddr* a)
{
    if (!(a->flags & NET_ADDR_FLAG_VALID)) return false;
    if (a->type == NET_ADDR_TYPE_IPV4) return (a->flags & NET_ADDR_FLAG_IPV4) != 0;
    if (a->type == NET_ADDR_TYPE_IPV6) return (a->flags & NET_ADDR_FLAG_IPV6) != 0;
    return false;
}

// Each byte is widened to uint32_t before the shift, since a promoted signed int could overflow
// when shifted by 24. The bytes 10, 0, 0, 1 give 0x0A000001.
uint32_t ipv4Value(const NetAddr* a)
{
    return (uint32_t(a->addr[0]) << 24) | (uint32_t(a->addr[1]) << 16) | (uint32_t(a->addr[2]) << 8) |
           uint32_t(a->addr[3]);
}

bool formatAddr(const NetAddr* a, bool withPort, bool brackets, char* dst, size_t dstLen)
{
    assert(a && dst && dstLen > 0);
    if (!typeMatches(a)) {
        writeBad(dst, dstLen);
        return false;
    }
    // Both print functions take -1 as "no port", so an address without a port prints the same
    // whether or not withPort is set.
    int port = (withPort && (a->flags & NET_ADDR_FLAG_PORT)) ? NetAddr_getPort(a) : -1;
    if (a->type == NET_ADDR_TYPE_IPV4) return NetAddr_ipv4ToString(ipv4Value(a), port, dst, dstLen);
    return NetAddr_ipv6ToString(a->addr, port, brackets, dst, dstLen);
}

} // namespace

void NetAddr_init(NetAddr* a)
{
    assert(a);
    // Clears the flags as well, so the address counts as not valid until one of the typed init
    // functions sets them.
    memset(a, 0, sizeof(*a));
    a->type = NET_ADDR_TYPE_UNDEFINED;
    a->protocol = NET_PROTO_NONE;
    a->port = NET_ADDR_NO_PORT;
}

void NetAddr_initAsAny(NetAddr* a, int type)
{
    assert(a);
    if (type == NET_ADDR_TYPE_IPV4) {
        NetAddr_initAsIPv4(a, 0, -1, NET_PROTO_NONE);
    } else if (type == NET_ADDR_TYPE_IPV6) {
        static const uint8_t any[16] = {};
        NetAddr_initAsIPv6(a, any, -1, NET_PROTO_NONE);
    } else {
        g_error("Unknown addr type");
    }
}

void NetAddr_initAsLoopback(NetAddr* a, int type)
{
    assert(a);
    if (type == NET_ADDR_TYPE_IPV4) {
        NetAddr_initAsIPv4(a, 0x7F000001u, -1, NET_PROTO_NONE);
    } else if (type == NET_ADDR_TYPE_IPV6) {
        static const uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        NetAddr_initAsIPv6(a, loop, -1, NET_PROTO_NONE);
    } else {
        g_error("NetAddr_initAsLoopback(): Unknown addr type");
    }
}

void NetAddr_initAsIPv4(NetAddr* a, uint32_t hostOrderAddr, int port, NetProto proto)
{
    assert(a);
    checkProto("NetAddr_initAsIPv4", proto);
    NetAddr_init(a);
    a->type = NET_ADDR_TYPE_IPV4;
    a->flags = NET_ADDR_FLAG_VALID | NET_ADDR_FLAG_IPV4;
    // Stores the most significant byte first, whatever the byte order of the host: 0x7F000001
    // becomes 127, 0, 0, 1.
    a->addr[0] = uint8_t(hostOrderAddr >> 24);
    a->addr[1] = uint8_t(hostOrderAddr >> 16);
    a->addr[2] = uint8_t(hostOrderAddr >> 8);
    a->addr[3] = uint8_t(hostOrderAddr);
    setCommon(a, port, proto);
}

void NetAddr_initAsIPv6(NetAddr* a, const uint8_t bytes[16], int port, NetProto proto)
{
    assert(a && bytes);
    checkProto("NetAddr_initAsIPv6", proto);
    NetAddr_init(a);
    a->type = NET_ADDR_TYPE_IPV6;
    a->flags = NET_ADDR_FLAG_VALID | NET_ADDR_FLAG_IPV6;
    memcpy(a->addr, bytes, 16);
    setCommon(a, port, proto);
}

// The type decides how much is read: bytes must hold 4 bytes for IPv4 and 16 for IPv6. The result
// has neither port nor protocol.
void NetAddr_initFromByteArray(NetAddr* a, int type, const uint8_t* bytes)
{
    assert(a && bytes);
    if (type == NET_ADDR_TYPE_IPV4) {
        uint32_t v = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
        NetAddr_initAsIPv4(a, v, -1, NET_PROTO_NONE);
    } else if (type == NET_ADDR_TYPE_IPV6) {
        NetAddr_initAsIPv6(a, bytes, -1, NET_PROTO_NONE);
    } else {
        g_error("NetAddr_initFromByteArray(): Unknown type %d", type);
    }
}

size_t NetAddr_decodeIPv4Addr(const char* text, size_t length, uint32_t* value)
{
    assert(text && value);
    const char* p = decodeDottedQuad<true>(text, text + length, value);
    return p ? size_t(p - text) : 0;
}

// Reads the groups from left to right into buf, notes in doubleColon the byte offset where "::"
// stood, and at the end moves the bytes behind that offset to the end of the address. The brackets
// are optional but must come as a pair, and a port is looked for only after the closing one. The
// array out is written only on success.
bool NetAddr_decodeIPv6Addr(const char* text, uint8_t out[16], int* port)
{
    assert(text && out);
    if (port) *port = -1;
    // Short cut for the bracketed loopback address; it gives the same 16 bytes as the general path
    // below.
    if (text[0] == '[' && strncmp(text, "[::1]", 5) == 0) {
        if (port && text[5] == ':') {
            int p = portAfter(text + 6);
            if (p == -2) return false;
            *port = p;
        }
        memset(out, 0, 16);
        out[15] = 1;
        return true;
    }
    const char* p = text;
    bool bracketed = false;
    if (*p == '[') {
        bracketed = true;
        ++p;
    }
    uint8_t buf[16];
    int n = 0;
    int doubleColon = -1;
    // A leading colon is valid only as half of "::". Offset 0 means that the zeros go before all
    // groups; for "::" alone, n stays 0 and the whole address becomes zero.
    if (*p == ':') {
        if (p[1] != ':') return false;
        doubleColon = 0;
        p += 2;
    }
    for (;;) {
        int h = hexValue(*p);
        if (h < 0) break;  // the end, ']' or a stray character: judged below
        const char* groupStart = p;
        uint32_t group = uint32_t(h);
        ++p;
        // A long run may shift bits out of group, but the length check below refuses more than
        // four digits before group is stored.
        while ((h = hexValue(*p)) >= 0) {
            group = (group << 4) | uint32_t(h);
            ++p;
        }
        if (*p == '.') {
            // The group starts a dotted IPv4 tail.
            if (n + 4 > 16) return false;
            uint32_t v = 0;
            const char* after = decodeDottedQuad<false>(groupStart, nullptr, &v);
            if (!after) return false;
            buf[n++] = uint8_t(v >> 24);
            buf[n++] = uint8_t(v >> 16);
            buf[n++] = uint8_t(v >> 8);
            buf[n++] = uint8_t(v);
            p = after;
            // The quad supplies the last four bytes, so no further group may follow it.
            break;
        }
        // After eight groups n is 16, so a ninth group fails here before it could be written past
        // buf.
        if (p - groupStart > 4 || n + 2 > 16) return false;
        buf[n++] = uint8_t(group >> 8);
        buf[n++] = uint8_t(group);
        if (*p != ':') break;
        ++p;
        if (*p == ':') {
            // A second "::" is refused because the zeros could not be divided between the two
            // gaps.
            if (doubleColon >= 0) return false;
            doubleColon = n;
            ++p;
            // No group has to follow "::". The loop then ends at its first test, which is how
            // "fe80::" is accepted.
            continue;
        }
        if (hexValue(*p) < 0) return false;  // a single colon must lead to a group
    }
    if (*p != '\0' && *p != ']') return false;
    bool closed = (*p == ']');
    if (closed != bracketed) return false;
    if (port && closed && p[1] == ':') {
        int v = portAfter(p + 2);
        if (v == -2) return false;
        *port = v;
    }
    if (doubleColon >= 0) {
        // With 16 bytes already read, "::" would stand for no zeros at all, so the text is
        // refused.
        if (n >= 16) return false;
        int tail = n - doubleColon;
        // For "1::2", buf holds 00 01 00 02 with n 4 and doubleColon 2. The tail of 2 bytes moves
        // to offsets 14 and 15, and the 12 bytes from offset 2 become zero. A long tail overlaps
        // its new place, hence memmove.
        memmove(buf + 16 - tail, buf + doubleColon, size_t(tail));
        memset(buf + doubleColon, 0, size_t(16 - tail - doubleColon));
        memcpy(out, buf, 16);
    } else {
        // Without "::" the text must fill the address: eight groups, or six and a dotted quad.
        if (n != 16) return false;
        memcpy(out, buf, 16);
    }
    return true;
}

bool NetAddr_initFromIPv4String(NetAddr* a, const char* text, int port, NetProto proto)
{
    assert(a && text);
    uint32_t v = 0;
    const char* colon = nullptr;
    if (!ipv4Candidate(text, &v, &colon)) return false;
    NetAddr_initAsIPv4(a, v, port, proto);
    return true;
}

bool NetAddr_initFromIPv4PortString(NetAddr* a, const char* text, NetProto proto)
{
    assert(a && text);
    uint32_t v = 0;
    const char* colon = nullptr;
    if (!ipv4Candidate(text, &v, &colon)) return false;
    int port = colon ? portAfter(colon + 1) : -1;
    // Only a number out of range refuses the text. A colon with no digits after it gives -1, which
    // means an address without a port.
    if (port == -2) return false;
    NetAddr_initAsIPv4(a, v, port, proto);
    return true;
}

bool NetAddr_initFromIPv6String(NetAddr* a, const char* text, int port, NetProto proto)
{
    assert(a && text);
    uint8_t bytes[16];
    // A port after the brackets is not looked at; the port argument is used.
    if (!NetAddr_decodeIPv6Addr(text, bytes, nullptr)) return false;
    NetAddr_initAsIPv6(a, bytes, port, proto);
    return true;
}

bool NetAddr_initFromIPv6PortString(NetAddr* a, const char* text, NetProto proto)
{
    assert(a && text);
    uint8_t bytes[16];
    int port = -1;
    if (!NetAddr_decodeIPv6Addr(text, bytes, &port)) return false;
    NetAddr_initAsIPv6(a, bytes, port, proto);
    return true;
}

bool NetAddr_initFromString(NetAddr* a, const char* text, int port, NetProto proto)
{
    assert(a && text);
    // Only an empty text resets the address. When both parsers below refuse a text, it keeps its
    // former content.
    if (*text == '\0') {
        NetAddr_init(a);
        return false;
    }
    return NetAddr_initFromIPv4String(a, text, port, proto) || NetAddr_initFromIPv6String(a, text, port, proto);
}

bool NetAddr_initFromIPPortString(NetAddr* a, const char* text, NetProto proto)
{
    assert(a && text);
    if (*text == '\0' || strchr(text, ';')) {
        NetAddr_init(a);
        return false;
    }
    return NetAddr_initFromIPv4PortString(a, text, proto) || NetAddr_initFromIPv6PortString(a, text, proto);
}

void NetAddr_copy(NetAddr* dst, const NetAddr* src)
{
    assert(dst && src);
    *dst = *src;
}

// A negative port and NET_PROTO_NONE remove what was copied from src, while a port above 65535
// leaves the one of src in place. An address that is not IPv4 or IPv6 ends the process in
// NetAddr_setProto.
void NetAddr_copyWithPortProto(NetAddr* dst, const NetAddr* src, int port, NetProto proto)
{
    NetAddr_copy(dst, src);
    NetAddr_setIpPort(dst, port);
    NetAddr_setProto(dst, proto);
}

void NetAddr_setIpPort(NetAddr* a, int port)
{
    assert(a);
    if (a->type != NET_ADDR_TYPE_IPV4 && a->type != NET_ADDR_TYPE_IPV6) {
        g_debug("NetAddr_setIpPort: Not an IP address");
        return;
    }
    if (port > 65535) {
        // Never wrap into another port.
        g_debug("NetAddr_setIpPort: Port %d out of range", port);
        return;
    }
    // Any negative value removes the port. Port 0 counts as a port that is set, so the flag, not
    // the number, tells the two apart.
    if (port < 0) {
        a->port = NET_ADDR_NO_PORT;
        a->flags &= ~NET_ADDR_FLAG_PORT;
    } else {
        // Kept in network byte order; NetAddr_getPort turns it back.
        a->port = htons(uint16_t(port));
        a->flags |= NET_ADDR_FLAG_PORT;
    }
}

void NetAddr_setProto(NetAddr* a, NetProto proto)
{
    assert(a);
    if (a->type != NET_ADDR_TYPE_IPV4 && a->type != NET_ADDR_TYPE_IPV6) g_error("NetAddr_setProto: Not an IP address");
    if (proto == NET_PROTO_NONE) {
        a->protocol = NET_PROTO_NONE;
        a->flags &= ~NET_ADDR_FLAG_PROTO;
    } else {
        a->protocol = proto;
        a->flags |= NET_ADDR_FLAG_PROTO;
    }
}

int NetAddr_getPort(const NetAddr* a)
{
    assert(a);
    if (!(a->flags & NET_ADDR_FLAG_PORT)) return -1;
    return ntohs(a->port);
}

bool NetAddr_isSet(const NetAddr* a)
{
    assert(a);
    return a->type != NET_ADDR_TYPE_UNDEFINED;
}

// Writes 4 or 16 bytes according to the type and leaves the rest of dst alone. Any other type ends
// the process.
void NetAddr_toByteArray(const NetAddr* a, uint8_t* dst, size_t dstLen)
{
    assert(a && dst && dstLen > 0);
    if (a->type == NET_ADDR_TYPE_IPV4) {
        assert(dstLen >= 4);
        memcpy(dst, a->addr, 4);
    } else if (a->type == NET_ADDR_TYPE_IPV6) {
        assert(dstLen >= 16);
        memcpy(dst, a->addr, 16);
    } else {
        g_error("NetAddr_toByteArray(): struct net_addr not of supported type.");
    }
}

bool NetAddr_sameAddr(const NetAddr* a, const NetAddr* b)
{
    assert(a && b);
    bool av = (a->flags & NET_ADDR_FLAG_VALID) != 0, bv = (b->flags & NET_ADDR_FLAG_VALID) != 0;
    // Two addresses that were never set are the same; one set and one unset are not.
    if (!av && !bv) return a->type == NET_ADDR_TYPE_UNDEFINED && b->type == NET_ADDR_TYPE_UNDEFINED;
    if (!av || !bv || a->type != b->type) return false;
    // Only the address bytes decide. Port, protocol and scopeId take no part.
    if (a->type == NET_ADDR_TYPE_IPV4)
        return (a->flags & b->flags & NET_ADDR_FLAG_IPV4) && memcmp(a->addr, b->addr, 4) == 0;
    if (a->type == NET_ADDR_TYPE_IPV6)
        return (a->flags & b->flags & NET_ADDR_FLAG_IPV6) && memcmp(a->addr, b->addr, 16) == 0;
    return false;
}

bool NetAddr_samePortAndProto(const NetAddr* a, const NetAddr* b)
{
    assert(a && b);
    if (!(a->flags & NET_ADDR_FLAG_VALID) || !(b->flags & NET_ADDR_FLAG_VALID)) return false;
    // Two addresses without a port match here, since both give -1.
    return NetAddr_getPort(a) == NetAddr_getPort(b) && a->protocol == b->protocol;
}

// The strictest comparison: the same parts must be set on both sides, and each part that is set
// must be equal. Because the flags are equal, the tests below need to look at those of one side
// only.
bool NetAddr_alike(const NetAddr* a, const NetAddr* b)
{
    assert(a && b);
    if (a->flags != b->flags) return false;
    if ((a->flags & NET_ADDR_FLAG_PROTO) && a->protocol != b->protocol) return false;
    if (!(a->flags & NET_ADDR_FLAG_VALID)) return true;  // flags equal: neither is valid
    if (a->type != b->type) return false;
    if (a->type != NET_ADDR_TYPE_IPV4 && a->type != NET_ADDR_TYPE_IPV6) g_error("NetAddr_alike: Unknown address type");
    if (!NetAddr_sameAddr(a, b)) return false;
    // Both ports are in network byte order, so they can be compared without conversion.
    if ((a->flags & NET_ADDR_FLAG_PORT) && a->port != b->port) return false;
    if (a->type == NET_ADDR_TYPE_IPV6 && (a->flags & NET_ADDR_FLAG_SCOPE) && a->scopeId != b->scopeId) return false;
    return true;
}

bool NetAddr_isAddrAny(const NetAddr* a)
{
    assert(a);
    if (a->type == NET_ADDR_TYPE_UNDEFINED) return false;
    if (a->type != NET_ADDR_TYPE_IPV4 && a->type != NET_ADDR_TYPE_IPV6) g_error("NetAddr_isAddrAny(): Unknown type");
    NetAddr ref;
    NetAddr_initAsAny(&ref, a->type);
    // The reference has no port, which does not matter because NetAddr_sameAddr ignores ports.
    return NetAddr_sameAddr(a, &ref);
}

bool NetAddr_isLoopback(const NetAddr* a)
{
    assert(a);
    if (a->type == NET_ADDR_TYPE_UNDEFINED) return false;
    if (a->type != NET_ADDR_TYPE_IPV4 && a->type != NET_ADDR_TYPE_IPV6) g_error("NetAddr_isLoopback(): Unknown type");
    NetAddr ref;
    NetAddr_initAsLoopback(&ref, a->type);
    return NetAddr_sameAddr(a, &ref);
}

bool NetAddr_isLinkLocal(const NetAddr* a)
{
    assert(a);
    if (a->type == NET_ADDR_TYPE_UNDEFINED) return false;
    if (a->type != NET_ADDR_TYPE_IPV4 && a->type != NET_ADDR_TYPE_IPV6) g_error("NetAddr_isLinkLocal(): Unknown type");
    NetAddr ref;
    NetAddr_initAsLoopback(&ref, a->type);
    return NetAddr_sameAddr(a, &ref);
}

bool NetAddr_isNetworkAddress(const NetAddr* a, unsigned prefixLength)
{
    assert(a);
    if (a->type != NET_ADDR_TYPE_IPV4 && a->type != NET_ADDR_TYPE_IPV6)
        g_error("NetAddr_isNetworkAddress: struct net_addr not of supported type.");
    uint8_t mask[16] = {};
    // Sets the mask bits from the highest bit of each byte down: length 20 gives FF FF F0 and
    // zeros after it. Lengths above 128 act like 128.
    for (unsigned i = 0; i < prefixLength && i < 128; ++i) mask[i / 8] |= uint8_t(0x80u >> (i % 8));
    // An IPv4 address fills only the first four bytes. The other twelve stay zero and pass the
    // test below.
    uint8_t bytes[16] = {};
    NetAddr_toByteArray(a, bytes, sizeof bytes);
    for (int i = 0; i < 16; ++i)
        if ((bytes[i] & mask[i]) != bytes[i]) return false;
    return true;
}

bool NetAddr_isPrivateIPv4(const NetAddr* a)
{
    assert(a);
    if (a->type != NET_ADDR_TYPE_IPV4 || !(a->flags & NET_ADDR_FLAG_IPV4)) return false;
    static const uint8_t ranges[3][2][4] = {
        {{10, 0, 0, 0}, {10, 255, 255, 255}},
        {{172, 16, 0, 0}, {172, 31, 255, 255}},
        {{192, 168, 0, 0}, {192, 168, 255, 255}},
    };
    for (const auto& r : ranges) {
        bool inside = true;
        for (int i = 0; i < 4 && inside; ++i) inside = a->addr[i] >= r[0][i] && a->addr[i] <= r[1][i];
        if (inside) return true;
    }
    return false;
}

bool NetProto_isReliable(NetProto proto)
{
    if (proto == NET_PROTO_TCP) return true;
    // NET_PROTO_NONE is logged as well and counts as not reliable.
    if (proto != NET_PROTO_UDP) g_debug("NetProto_isReliable: Invalid proto: %d", proto);
    return false;
}

bool NetAddr_isReliable(const NetAddr* a)
{
    assert(a);
    return NetProto_isReliable(a->protocol);
}

bool NetAddr_ipv4ToString(uint32_t v, int port, char* dst, size_t dstLen)
{
    assert(dst && dstLen > 0);
    if (dstLen < 16) {
        writeBad(dst, dstLen);
        return false;
    }
    int n = snprintf(dst, dstLen, "%d.%d.%d.%d", int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF),
                     int(v & 0xFF));
    if (port != -1) {
        size_t left = dstLen - size_t(n);
        // A port that does not fit replaces the whole text by "[bad]", so no address with a
        // shortened port is returned. Six bytes hold a four-digit port; for five digits the result
        // of snprintf decides.
        if (left < 6 || size_t(snprintf(dst + n, left, ":%d", port)) >= left) {
            writeBad(dst, dstLen);
            return false;
        }
    }
    return true;
}

bool NetAddr_ipv6ToString(const uint8_t bytes[16], int port, bool brackets, char* dst, size_t dstLen)
{
    assert(bytes && dst && dstLen > 0);
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = uint16_t((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        // A single zero group is not shortened, and of two equally long runs the first one wins:
        // 2001:db8:0:0:1:0:0:1 prints as 2001:db8::1:0:0:1.
        if (j - i >= 2 && j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    // A port forces the brackets, since its colon would otherwise read as one more group.
    bool bracket = brackets || port != -1;
    size_t pos = 0;
    if (bracket) {
        if (dstLen < 2) {
            writeBad(dst, dstLen);
            return false;
        }
        dst[pos++] = '[';
    }
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            // The run becomes "::": one colon for its start, one after it or at the end.
            if (dstLen - pos < 6) {
                writeBad(dst, dstLen);
                return false;
            }
            dst[pos++] = ':';
            // The loop adds the last step itself. For ::1 the run starts at 0 with length 7, so i
            // becomes 6 here and then 7, where ":1" follows the first colon.
            i += bestLen - 1;
            if (i == 7) dst[pos++] = ':';
            continue;
        }
        // Room for a colon, four hexadecimal digits and the terminator.
        if (dstLen - pos < 6) {
            writeBad(dst, dstLen);
            return false;
        }
        const char* sep = i == 0 ? "" : ":";
        pos += size_t(snprintf(dst + pos, dstLen - pos, "%s%x", sep, g[i]));
    }
    dst[pos] = '\0';
    if (bracket) {
        size_t left = dstLen - pos;
        int n = port != -1 ? snprintf(dst + pos, left, "]:%d", port) : snprintf(dst + pos, left, "]");
        if (n < 0 || size_t(n) >= left) {
            writeBad(dst, dstLen);
            return false;
        }
    }
    return true;
}

// An IPv6 address gets brackets here only when a port is printed with it.
bool NetAddr_toString(const NetAddr* a, bool withPort, char* dst, size_t dstLen)
{
    return formatAddr(a, withPort, false, dst, dstLen);
}

bool NetAddr_toURLStringWithOptionalPort(const NetAddr* a, bool withPort, char* dst, size_t dstLen)
{
    return formatAddr(a, withPort, true, dst, dstLen);
}

bool NetAddr_toURLString(const NetAddr* a, char* dst, size_t dstLen)
{
    return formatAddr(a, false, true, dst, dstLen);
}
