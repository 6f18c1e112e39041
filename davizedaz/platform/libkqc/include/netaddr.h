// Transport address value of the connection manager: plain record, copied by
// value into messages, socket entries, candidates and server tables.
#pragma once

#include <cstddef>
#include <cstdint>

#define NET_ADDR_TYPE_IPV4 0
#define NET_ADDR_TYPE_IPV6 1
#define NET_ADDR_TYPE_UNDEFINED (-1)

#define NET_PROTO_TCP 0
#define NET_PROTO_UDP 1
#define NET_PROTO_NONE (-1)

#define NET_ADDR_FLAG_VALID 0x01u
#define NET_ADDR_FLAG_PROTO 0x02u
#define NET_ADDR_FLAG_PORT 0x04u
#define NET_ADDR_FLAG_IPV4 0x08u
#define NET_ADDR_FLAG_IPV6 0x10u
#define NET_ADDR_FLAG_SCOPE 0x20u

#define NET_ADDR_NO_PORT 0xFFFFu

// Wherever an address is formatted for a protocol or a log.
#define MAX_NET_ADDR_STRING_SIZE 100

typedef int32_t NetProto;

struct net_addr {
    int32_t type;       // NET_ADDR_TYPE_*
    int32_t protocol;   // NetProto
    uint32_t flags;     // NET_ADDR_FLAG_*
    uint16_t port;      // network byte order; NET_ADDR_NO_PORT when unset
    uint8_t addr[16];   // network byte order; IPv4 in the first 4 bytes
    uint32_t scopeId;
};
typedef struct net_addr NetAddr;

// Construction and parsing. A failed parse leaves the target as it was unless
// stated otherwise.
void NetAddr_init(NetAddr* a);
void NetAddr_initAsAny(NetAddr* a, int type);
void NetAddr_initAsLoopback(NetAddr* a, int type);
void NetAddr_initAsIPv4(NetAddr* a, uint32_t hostOrderAddr, int port, NetProto proto);
void NetAddr_initAsIPv6(NetAddr* a, const uint8_t bytes[16], int port, NetProto proto);
void NetAddr_initFromByteArray(NetAddr* a, int type, const uint8_t* bytes);
bool NetAddr_initFromString(NetAddr* a, const char* text, int port, NetProto proto);
bool NetAddr_initFromIPPortString(NetAddr* a, const char* text, NetProto proto);
bool NetAddr_initFromIPv4String(NetAddr* a, const char* text, int port, NetProto proto);
bool NetAddr_initFromIPv6String(NetAddr* a, const char* text, int port, NetProto proto);
bool NetAddr_initFromIPv4PortString(NetAddr* a, const char* text, NetProto proto);
bool NetAddr_initFromIPv6PortString(NetAddr* a, const char* text, NetProto proto);
// Number of characters used (0 on error); the value in host order.
size_t NetAddr_decodeIPv4Addr(const char* text, size_t length, uint32_t* value);
// NUL-terminated text; port (optional) is -1 when the text carries none.
bool NetAddr_decodeIPv6Addr(const char* text, uint8_t out[16], int* port);

// Access and change.
void NetAddr_copy(NetAddr* dst, const NetAddr* src);
void NetAddr_copyWithPortProto(NetAddr* dst, const NetAddr* src, int port, NetProto proto);
void NetAddr_setIpPort(NetAddr* a, int port);
void NetAddr_setProto(NetAddr* a, NetProto proto);
int NetAddr_getPort(const NetAddr* a);
void NetAddr_toByteArray(const NetAddr* a, uint8_t* dst, size_t dstLen);
bool NetAddr_isSet(const NetAddr* a);

// Comparison and classification.
bool NetAddr_sameAddr(const NetAddr* a, const NetAddr* b);
bool NetAddr_samePortAndProto(const NetAddr* a, const NetAddr* b);
bool NetAddr_alike(const NetAddr* a, const NetAddr* b);
bool NetAddr_isAddrAny(const NetAddr* a);
bool NetAddr_isLoopback(const NetAddr* a);
bool NetAddr_isLinkLocal(const NetAddr* a);
bool NetAddr_isNetworkAddress(const NetAddr* a, unsigned prefixLength);
bool NetAddr_isPrivateIPv4(const NetAddr* a);
bool NetProto_isReliable(NetProto proto);
bool NetAddr_isReliable(const NetAddr* a);

// Printing: true on success, else "[bad]" (cut to the buffer) and false.
bool NetAddr_toString(const NetAddr* a, bool withPort, char* dst, size_t dstLen);
bool NetAddr_toURLStringWithOptionalPort(const NetAddr* a, bool withPort, char* dst, size_t dstLen);
bool NetAddr_toURLString(const NetAddr* a, char* dst, size_t dstLen);
bool NetAddr_ipv4ToString(uint32_t hostOrderAddr, int port, char* dst, size_t dstLen);
bool NetAddr_ipv6ToString(const uint8_t bytes[16], int port, bool brackets, char* dst, size_t dstLen);
