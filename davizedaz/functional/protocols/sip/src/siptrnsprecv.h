// The checks the transport applies to every received message before the
// transaction layer sees it, and the 400 answer to one that fails: pure
// functions of the message and the peer's address.
#pragma once

#include <cstddef>

#include "netaddr.h"
#include "sipsockmap.h"
#include "sipmsg/sipmsg.h"

#define SIPTRNSP_REASON_LIMIT 129
#define SIPTRNSP_VALIDATION_FAILED "Primary request validation failed"

// Copies printable ASCII; any other byte becomes "%XX" while the escape and
// the terminator still fit. "Bad Request" for no text or an empty result.
// limit counts the terminator and must be above 0.
void sanitiseParserReasonPhrase(const char* text, char* dest, size_t limit);

// The top Via of a request: "received" set to the peer's address, "rport"
// filled with the peer's port when asked for or when the sent-by host is not
// the peer's address. False (the reason logged) when the request is unfit:
// no Via, an unknown transport, no host, or a CSeq method other than the
// request's.
bool SipTrnsp_checkTopVia(SipMsg* request, const NetAddr* peer);

// The 400 answer to a request that failed decoding or the top-Via check,
// with the error text as its reason phrase. False when it cannot be built.
bool SipTrnsp_build400(SipMsg* request, const NetAddr* peer, const char* errorText, SipMsg* response);

// What processing received bytes asks of the transport.
struct SipTrnspRecvPort {
    void* ctx;
    // A message that passed every check: SipTrnsp_Recv_Msg_Ind to the layer.
    void (*deliver)(void* ctx, SIP_SOCK_MAP_ENTRY* entry, const NetAddr* peer, const SipMsg* msg);
    // A 400 the transport sends itself (no transaction, retransmission count 1).
    void (*send400)(void* ctx, SIP_SOCK_MAP_ENTRY* entry, const SipMsg* response);
    // A STUN message (a keep-alive flow's answer).
    void (*stun)(void* ctx, const NetAddr* peer, const uint8_t* data, uint32_t length);
    // Whether the transport listens for this family (NET_ADDR_TYPE_*) and transport.
    bool (*haveListenAddr)(void* ctx, int family, int transport);
};

// The answer check: a response with a Via whose sent-by is an address of a
// family and transport we listen on; a 2xx to INVITE with a Contact.
bool SipTrnsp_checkResponse(const SipMsg* response, const SipTrnspRecvPort* port);

// The bytes the socket handler put in the entry's receive buffer: framed on
// the entry's decoder, checked and delivered. False when the socket's input
// failed (a stream then goes to CLOSEWAIT).
bool SipTrnsp_processReceived(SIP_SOCK_MAP_ENTRY* entry, const NetAddr* peer, uint32_t length, bool reliable,
                              const SipTrnspRecvPort* port);
