// Fixed-size tables of transport addresses.
#pragma once

#include <cstdint>

#include "netaddr.h"

#define NETADDRTAB_SIZE 50

struct NetAddrTab {
    int32_t count;
    NetAddr addr[NETADDRTAB_SIZE];
};

void NetAddrTab_init(NetAddrTab* t);
void NetAddrTab_add(NetAddrTab* t, const NetAddr* a);   // full table: fatal
NetAddr* NetAddrTab_get(NetAddrTab* t, int i);            // null when i >= count
bool NetAddrTab_isEmpty(const NetAddrTab* t);
void NetAddrTab_setIPPort(NetAddrTab* t, int port);
void NetAddrTab_setProtocol(NetAddrTab* t, NetProto proto);

// Result table of the DNS look-ups and of the address-list helpers below.
#define DNS_ADDR_TAB_SIZE 25

#ifndef DNS_ADDR_TAB_DEFINED
#define DNS_ADDR_TAB_DEFINED
struct DnsAddrTab {
    NetAddr addr[DNS_ADDR_TAB_SIZE];
    uint8_t secure[DNS_ADDR_TAB_SIZE];
    int32_t count;
};
#endif

// ';'-separated list of addresses with optional ":port"; returns how many parsed.
int dnsresolver_parseAddressList(DnsAddrTab* t, const char* text);
// Text file of "host port" lines; true when at least one entry was read.
bool dnsresolver_readAddressFile(DnsAddrTab* t, const char* path);
