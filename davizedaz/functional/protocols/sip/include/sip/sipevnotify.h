// The event notification species SipEvNotify (one instance): outgoing
// subscriptions with refresh and un-subscribe, the one incoming subscription,
// publications, and the payloads it exchanges with the stack. Also the two
// readers the out-of-dialog senders (SipEvNotify, SipOoSessionInfo,
// SipService) take from other species on the runtime's thread.
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "netaddr.h"
#include "sip/sipauth.h"
#include "sip/siputil.h"

// The transport's local address of an IP version (0/2 IPv4, 1 IPv6); until a
// reader is set, or when it fails, the loopback address is written.
typedef bool (*SipEvLocalAddrReader)(int ipVersion, NetAddr* out);
void SipEvNotify_setLocalAddrReader(SipEvLocalAddrReader reader);
// The user agent's profile-0 authentication context, which answers the
// challenges; until a reader is set no challenge can be answered.
typedef SipAuthContext* (*SipEvAuthContextReader)();
void SipEvNotify_setAuthContextReader(SipEvAuthContextReader reader);

#define SIPEV_SUBSCRIPTIONS 51
#define SIPEV_PUBLICATIONS 2
#define SIPEV_TEXT 256
#define SIPEV_TICK_SECONDS 10
#define SIPEV_CLEANUP_SECONDS 3
#define SIPEV_MIN_EXPIRES 30
#define SIPEV_MAX_WATCHER_EXPIRES 200

struct SipEvUrls {
    char requestUri[SIPEV_TEXT];  // empty: the To URI
    char toUri[SIPEV_TEXT];
    char fromUri[SIPEV_TEXT];
    char routeUri[SIPEV_TEXT];  // empty: none
    char supported[10][100];
    int32_t supportedCount;
    char proxyRequire[100];
    char accept[104];         // empty: "application/pidf+xml"
    int32_t appearanceIndex;  // 0: none
};

// SipEvNotify_Subscribe_Req.
struct SipEvSubscribeReq {
    int32_t userID, stackID, cookie;
    int32_t unused[2];
    char event[SIPEV_TEXT];
    int32_t expires;
    int32_t delay;
    uint8_t flags[2];
    SipEvUrls urls;
    SipBody body;
};
// SipEvNotify_Un_Subscribe_Req.
struct SipEvUnSubscribeReq {
    int32_t first;
    int32_t unused[4];
    char event[SIPEV_TEXT];
    SipEvUrls urls;
};
// SipEvNotify_Publish_Req.
struct SipEvPublishReq {
    int32_t userID, stackID, cookie;
    int32_t unused[2];
    char event[SIPEV_TEXT];
    SipBody body;
    SipEvUrls urls;
    int32_t expires;  // 0 removes the publication
};
// SipEvNotify_Notify_Req.
struct SipEvNotifyReq {
    char unused[100];
    SipBody body;
    char text[SIPEV_TEXT];
};
// SipEvNotify_Subscribe_Send_Event_Req.
struct SipEvSendEventReq {
    char event[255];
};
// SipEvNotify_Subscribe_Cnf.
struct SipEvSubscribeCnf {
    int32_t userID, stackID, cookie;
    int32_t unused[2];
    NetAddr localAddr;
    NetAddr remoteAddr;
    int32_t zero[2];
    uint8_t bSecure;
    char toUri[SIPEV_TEXT];
};
// SipEvNotify_Subscribe_Rej.
struct SipEvSubscribeRej {
    int32_t userID, stackID, cookie;
    int32_t unused[2];
    int32_t status;  // a SIP status, a failure kind, 400 or 487
    char reason[100];
    char toUri[SIPEV_TEXT];
};
// SipEvNotify_Publish_Cnf.
struct SipEvPublishCnf {
    int32_t unused[2];
    int32_t cookie;
    int32_t unused2[2];
};
// SipEvNotify_Publish_Rej.
struct SipEvPublishRej {
    int32_t userID, stackID, cookie;
    int32_t unused[2];
    int32_t status;
    char reason[255];
};
// SipEvNotify_Subscribe_Ind.
struct SipEvSubscribeInd {
    char callId[100];
    char body[SIP_BODY_MAX + 1];
    char event[SIPEV_TEXT];
    char fromUri[SIPEV_TEXT];
    char requestUri[SIPEV_TEXT];
};
// SipEvNotify_Event_Ind.
struct SipEvEventInd {
    int32_t userID, stackID, cookie;
    int32_t unused[2];
    int32_t bodyLength;
    char body[SIP_BODY_MAX + 1];
    char event[SIPEV_TEXT];
    char subscriptionState[100];
    char callInfo[512];
    char boundary[100];
};
// SIP_Subscribe_Res (the application's answer to the incoming SUBSCRIBE).
struct SipEvSubscribeRes {
    int32_t status;
    char reason[255];
    char callId[100];
};

extern const SPEC_DESC SipEvNotify_specDesc;
