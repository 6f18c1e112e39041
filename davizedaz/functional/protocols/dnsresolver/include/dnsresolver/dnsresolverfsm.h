// The resolver species dnsresolver (module 10): a server name, an address
// list or an address file turned into up to 25 server addresses, by service
// kind. Look-ups run off the state-machine thread.
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "netaddrtab.h"

constexpr uint32_t SPEC_dnsresolver_ID = FSM_ID(FSMMOD_DNSRESOLVER, 0);

enum DnsResolverSignal : uint32_t {
    DNSRESOLVER_HostByName_Reg = 0xa0000,
    DNSRESOLVER_HostByName_Cnf = 0xa0001,
    DNSRESOLVER_HostByName_Rej = 0xa0002,
    DNSRESOLVER_Config_Req = 0xa0003,
    DNSRESOLVER_Config_Cnf = 0xa0004,
    DNSRESOLVER_Force_To_Idle_Req = 0xa0005,
    DNSRESOLVER_Force_To_Idle_Cnf = 0xa0006,
};

enum DnsResolverScheme : int32_t { DNSRES_SCHEME_SECURE_SIP = 2, DNSRES_SCHEME_AUTO = 3 };
enum DnsResolverService : int32_t {
    DNSRES_SERVICE_SIP = 0,
    DNSRES_SERVICE_XMPP_CLIENT = 2,
    DNSRES_SERVICE_HTTP = 3,
    DNSRES_SERVICE_HTTPS = 4,
};
enum DnsResolverIpVersion : int32_t { DNSRES_IPV4 = 0, DNSRES_IPV6 = 1, DNSRES_IP_BOTH = 2 };

#define DNSRESOLVER_NAME_SIZE 256

struct DNSRESOLVER_HOSTBYNAME_REQ {
    char name[DNSRESOLVER_NAME_SIZE];
    int32_t scheme;   // DnsResolverScheme; any other value: plain SIP
    int32_t service;  // DnsResolverService; any other value: addresses with port 5060
    int32_t ipVersion;
    int32_t cookie;
};

struct DnsAddressTable {
    DnsAddrTab table;
    int32_t cookie;
};

struct DNSRESOLVER_HOSTBYNAME_REJ {
    int32_t cookie;
};

extern const SPEC_DESC dnsresolver_specDesc;

// The look-up itself, blocking (a worker thread runs it for the species):
// file, address list, then SRV and address records by service kind.
bool dnsresolver_lookup(const DNSRESOLVER_HOSTBYNAME_REQ* req, DnsAddrTab* out);
