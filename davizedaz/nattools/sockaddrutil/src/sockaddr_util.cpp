/*
 * Converts between NetAddr and socket address records, and reads, compares or edits such records
 * in place. Text passes through NetAddr in both directions, so parsing and formatting rest on the
 * same two converters. Records hold address and port in network order, while ports cross to and
 * from NetAddr, sockaddr_portOf and sockaddr_putPort in host order. The family field decides how a
 * record is read, and no state is kept between calls.
 */
#include "sockaddr_util.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

inline const sockaddr_in* v4(const sockaddr* sa) { return reinterpret_cast<const sockaddr_in*>(sa); }
inline const sockaddr_in6* v6(const sockaddr* sa) { return reinterpret_cast<const sockaddr_in6*>(sa); }

} // namespace

bool sockaddr_netaddr_to_sockaddr(struct sockaddr* sa, const NetAddr* a)
{
    if (!sa || !a) return false;
    if (a->type != NET_ADDR_TYPE_IPV4 && a->type != NET_ADDR_TYPE_IPV6) return false;
    // Cleared only after the checks, so a refused call leaves sa untouched. The clear spans the
    // IPv6 size even for an IPv4 result, so a bare sockaddr_in is too small here.
    memset(sa, 0, sizeof(sockaddr_in6));  // the record is sized for IPv6
    int port = NetAddr_getPort(a);
    // A negative port becomes 0; cast straight to 16 bits, -1 would turn into 65535.
    uint16_t nport = port < 0 ? 0 : htons(uint16_t(port));
    if (a->type == NET_ADDR_TYPE_IPV4) {
        uint32_t addr;
        // Copied without a swap, because sockaddr_makeIPv4 takes the address in network order.
        memcpy(&addr, a->addr, 4);
        sockaddr_makeIPv4(reinterpret_cast<sockaddr_in*>(sa), addr, nport);
        return true;
    }
    if (a->type == NET_ADDR_TYPE_IPV6) {
        sockaddr_makeIPv6(reinterpret_cast<sockaddr_in6*>(sa), a->addr, nport);
        return true;
    }
    return false;
}

bool sockaddr_sockaddr_to_netaddr(NetAddr* a, const struct sockaddr* sa)
{
    if (!a || !sa) return false;
    if (sa->sa_family == AF_INET) {
        // A socket address names no transport, so UDP is filled in; a TCP NetAddr sent through
        // both converters comes back as UDP.
        NetAddr_initAsIPv4(a, ntohl(v4(sa)->sin_addr.s_addr), ntohs(v4(sa)->sin_port), NET_PROTO_UDP);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        NetAddr_initAsIPv6(a, v6(sa)->sin6_addr.s6_addr, ntohs(v6(sa)->sin6_port), NET_PROTO_UDP);
        return true;
    }
    return false;
}

bool sockaddr_initFromString(struct sockaddr* sa, const char* text)
{
    if (!sa || !text || !*text) return false;
    NetAddr a;
    NetAddr_init(&a);
    if (!NetAddr_initFromIPPortString(&a, text, NET_PROTO_UDP)) return false;
    return sockaddr_netaddr_to_sockaddr(sa, &a);
}

const char* sockaddr_formatText(const struct sockaddr* sa, char* dst, size_t dstLen, bool withPort)
{
    if (!dst || dstLen == 0) return nullptr;
    NetAddr a;
    if (!sockaddr_sockaddr_to_netaddr(&a, sa)) {
        // dst gets a terminated text, cut to dstLen if need be, although the result is null. A
        // null sa ends here too.
        snprintf(dst, dstLen, "[bad]");
        return nullptr;
    }
    return NetAddr_toString(&a, withPort, dst, dstLen) ? dst : nullptr;
}

void sockaddr_makeIPv4(struct sockaddr_in* sa, uint32_t addr, uint16_t port)
{
    memset(sa, 0, sizeof(*sa));
    sa->sin_family = AF_INET;
    sa->sin_port = port;
    sa->sin_addr.s_addr = addr;
}

void sockaddr_makeIPv6(struct sockaddr_in6* sa, const uint8_t addr[16], uint16_t port)
{
    // Also zeroes flow info and scope id. This happens before the copy, so addr must not point
    // into *sa.
    memset(sa, 0, sizeof(*sa));
    sa->sin6_family = AF_INET6;
    sa->sin6_port = port;
    memcpy(sa->sin6_addr.s6_addr, addr, 16);
}

void sockaddr_assign(struct sockaddr* dst, const struct sockaddr* src)
{
    if (!dst || !src) return;
    // Family, address and port carry over, an IPv6 scope id does not. Another family leaves dst as
    // it was.
    if (src->sa_family == AF_INET)
        sockaddr_makeIPv4(reinterpret_cast<sockaddr_in*>(dst), v4(src)->sin_addr.s_addr, v4(src)->sin_port);
    else if (src->sa_family == AF_INET6)
        sockaddr_makeIPv6(reinterpret_cast<sockaddr_in6*>(dst), v6(src)->sin6_addr.s6_addr, v6(src)->sin6_port);
}

bool sockaddr_equalAddr(const struct sockaddr* x, const struct sockaddr* y)
{
    if (!x || !y || x->sa_family != y->sa_family) return false;
    if (x->sa_family == AF_INET) return v4(x)->sin_addr.s_addr == v4(y)->sin_addr.s_addr;
    if (x->sa_family == AF_INET6) return memcmp(v6(x)->sin6_addr.s6_addr, v6(y)->sin6_addr.s6_addr, 16) == 0;
    return false;
}

bool sockaddr_equalAddrAndPort(const struct sockaddr* x, const struct sockaddr* y)
{
    if (!sockaddr_equalAddr(x, y)) return false;
    // Both records are known to be IP by now, so equal zeros are real ports and not the fallback
    // of sockaddr_portOf.
    return sockaddr_portOf(x) == sockaddr_portOf(y);
}

bool sockaddr_ipv6BytesAllZero(const uint8_t addr[16])
{
    for (int i = 0; i < 16; ++i)
        if (addr[i]) return false;
    return true;
}

bool sockaddr_isUnspecified(const struct sockaddr* sa)
{
    if (!sa) return false;
    if (sa->sa_family == AF_INET) return v4(sa)->sin_addr.s_addr == 0;
    if (sa->sa_family == AF_INET6) return sockaddr_ipv6BytesAllZero(v6(sa)->sin6_addr.s6_addr);
    return false;
}

bool sockaddr_hasIpFamily(const struct sockaddr* sa)
{
    return sa && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6);
}

uint16_t sockaddr_portOf(const struct sockaddr* sa)
{
    if (!sa) return 0;
    if (sa->sa_family == AF_INET) return ntohs(v4(sa)->sin_port);
    if (sa->sa_family == AF_INET6) return ntohs(v6(sa)->sin6_port);
    // 0 can thus mean port 0 or no IP family; sockaddr_hasIpFamily tells them apart.
    return 0;
}

void sockaddr_putPort(struct sockaddr* sa, uint16_t port)
{
    if (!sa) return;
    if (sa->sa_family == AF_INET) reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
    else if (sa->sa_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
}
