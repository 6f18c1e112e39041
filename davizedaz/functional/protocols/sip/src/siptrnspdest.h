// Where an outgoing message goes: the transport and the candidate addresses
// of a request (Route with "lr", "maddr", the URL, the default transport) and
// of a response (the top Via's "received", "rport" and sent-by), and the next
// try after a connection failed. Host names are left to the caller's look-up.
#pragma once

#include "sip/sipconfig.h"
#include "sipsockmap.h"

// The configured default transport (SipConfig's SipDefaultTransport).
constexpr int SIPTRNSP_DEFAULT_TCP = SIP_DT_TCP;
constexpr int SIPTRNSP_DEFAULT_UDP = SIP_DT_UDP;
constexpr int SIPTRNSP_DEFAULT_TLS = SIP_DT_TLS;
constexpr int SIPTRNSP_DEFAULT_TLS_AUTO = SIP_DT_TLS_TCP;  // TLS, falling back to TCP ("SIP TLS AUTO")

struct SipTrnspDestConfig {
    int eDefaultTransport;
    bool bTlsAvailable;
};

// Results besides the exception codes.
#define SIPTRNSP_DEST_DONE 0
#define SIPTRNSP_DEST_NEEDS_DNS (-2)

// 5060 for TCP and UDP, 5061 for TLS, -1 for anything else.
int SipTrnsp_defaultPort(int transport);

// An IPv4 or IPv6 literal (brackets allowed) as an address.
bool SipTrnsp_literalAddr(const char* host, int port, int transport, NetAddr* out);

// DONE: DestTab holds the address (a top Route with "lr" and "ds" removed);
// NEEDS_DNS: the target is the host name in szTargetHost, the transport is
// chosen; otherwise an exception code.
int SIPTRNSP_resolveRequestDest(const SipTrnspDestConfig* cfg, SIP_MSG_QUEUE_ITEM* item);
// DONE, NEEDS_DNS (a host name in szTargetHost, its port in iDestPort), or an
// exception code (3 no Via, 10 unknown transport).
int SIPTRNSP_resolveResponseDest(SIP_MSG_QUEUE_ITEM* item);
// After a failed connection: true when the item is to be tried again (the
// next address, or resolved anew for TCP after TLS under TLS AUTO).
bool SIPTRNSP_updateDestAddrOrTrnsp(const SipTrnspDestConfig* cfg, SIP_MSG_QUEUE_ITEM* item);
