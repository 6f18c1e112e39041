// The SIP transport species (SipTrnsp): listening and connected sockets over
// the socket handler, received bytes to the transaction layer, messages from
// the transactions to their destinations, keep-alive flows to the outbound
// proxies. One instance; everything else talks to it by signals.
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "netaddr.h"
#include "sip/sipauth.h"

extern const SPEC_DESC SipTrnsp_specDesc;

// A listening address of the transport for family 0 (IPv4) or 1 (IPv6): the
// TCP one, or the TLS one when the TCP one is link-local or the any-address.
// Null for another family or while the species is not registered. Read on
// the runtime's one thread only.
const NetAddr* SipTrnsp_getLocalAddr(int family);

// SipTrnsp_Configure_KeepAlive_Pings.
struct SipTrnspKeepAliveCfg {
    int32_t iGroup;
    int32_t iFlowIndex;
    uint8_t bEnable;
    uint8_t bExpectPong;
    int32_t iIntervalSec;
};

// SipTrnsp_Open_Listen_Req, SipTrnsp_Open_Listen_Resp, SipTrnsp_Close_Listen_Req/_Resp.
struct SipTrnspOpenListenReq {
    NetAddr Listen[6];  // UDP, TCP, TLS over IPv4, then over IPv6
    uint8_t bVerifyPeer;
    uint8_t bVerifyServer;
    char szCertFile[129];
    char szCipherList[64];
    FsmAddr AnswerAddr;
};
struct SipTrnspOpenListenResp {
    int32_t iResult;
    uint8_t bInUse[6];
};
struct SipTrnspCloseListenReq {
    int32_t iGroup;
    FsmAddr AnswerAddr;
};

// The user agent's authentication context of a profile, for the signing
// step on send; the user agent provides it (null: nothing to sign with).
SipAuthContext* SipUa_authContext(int32_t profile) __attribute__((weak));
