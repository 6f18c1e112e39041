// The transport's own addresses in what it sends: the six listening
// addresses, the port a socket advertises, the Contact's transport and port,
// and the sent-by of a request's top Via.
#pragma once

#include "netaddr.h"
#include "sipmsg/sipmsg.h"

// Listening addresses, in this order.
enum SipListenKind {
    SIPLISTEN_UDP4 = 0,
    SIPLISTEN_TCP4 = 1,
    SIPLISTEN_TLS4 = 2,
    SIPLISTEN_UDP6 = 3,
    SIPLISTEN_TCP6 = 4,
    SIPLISTEN_TLS6 = 5,
    SIPLISTEN_COUNT = 6,
};

struct SipTrnspListenAddrs {
    NetAddr addr[SIPLISTEN_COUNT];
};

// The listening address of the remote address's family for the transport; null (logged) when there is none.
const NetAddr* SipTrnsp_getListenAddr(const SipTrnspListenAddrs* listen, const NetAddr* remote, int transport);
// The TLS (secure) or TCP listening port of the local address's family when it is 10 or more, else the local port.
int SipTrnsp_advertisedPort(const SipTrnspListenAddrs* listen, const NetAddr* local, bool secure);
// The first Contact (not in a 3xx, not a GRUU) names the transport and our listening port.
void SipTrnsp_updateContact(SipMsg* msg, const SipTrnspListenAddrs* listen, const NetAddr* dest, int transport);
// The top Via of a request names our listening address, the transport, the
// advertised port and asks for rport. 0, or exception 3.
int SipTrnsp_setSentBy(SipMsg* msg, const SipTrnspListenAddrs* listen, const NetAddr* dest, int transport,
                       int advertisedPort);
