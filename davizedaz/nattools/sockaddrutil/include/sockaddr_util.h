// Converters between NetAddr and the platform's IPv4/IPv6 socket addresses.
// Any family other than AF_INET and AF_INET6 counts as no IP address. The
// record must be large enough for the IPv6 form (sockaddr_storage will do).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "netaddr.h"

bool sockaddr_netaddr_to_sockaddr(struct sockaddr* sa, const NetAddr* a);
bool sockaddr_sockaddr_to_netaddr(NetAddr* a, const struct sockaddr* sa);
bool sockaddr_initFromString(struct sockaddr* sa, const char* text);
const char* sockaddr_formatText(const struct sockaddr* sa, char* dst, size_t dstLen, bool withPort);
// Port and address in network order.
void sockaddr_makeIPv4(struct sockaddr_in* sa, uint32_t addr, uint16_t port);
void sockaddr_makeIPv6(struct sockaddr_in6* sa, const uint8_t addr[16], uint16_t port);
void sockaddr_assign(struct sockaddr* dst, const struct sockaddr* src);
bool sockaddr_equalAddr(const struct sockaddr* x, const struct sockaddr* y);
bool sockaddr_equalAddrAndPort(const struct sockaddr* x, const struct sockaddr* y);
bool sockaddr_ipv6BytesAllZero(const uint8_t addr[16]);
bool sockaddr_isUnspecified(const struct sockaddr* sa);
bool sockaddr_hasIpFamily(const struct sockaddr* sa);
uint16_t sockaddr_portOf(const struct sockaddr* sa);   // host order
void sockaddr_putPort(struct sockaddr* sa, uint16_t port);  // port in host order
