// The records of the call signals that pass through the user agent to a
// dialog and back (SIPUA_Invite_Req, SIPUA_Invite_Res, SIPUA_Invite_Dny,
// SIPUA_Invite_Rej, SIPUA_Refer_Req, SIPUA_Refer_Ind, SIPUA_SipFrag_Req):
// one layout, read by both.
#pragma once

#include <cstdint>

#include "sip/sipshared.h"
#include "sip/siputil.h"
#include "sipmsg/sipmsg.h"
#include "sipmsg/sipparams.h"

#define SIPUA_URI_TEXT 256
#define SIPUA_SIPFRAG_TEXT 700

// A SIP string pool inside a payload: texts and the URLs' parameter and header tables.
#define SIPUA_PAYLOAD_POOL 764
#define SIPUA_PAYLOAD_PARAMS 4
#define SIPUA_PAYLOAD_URL_HEADERS 4
struct SipUaPayloadPool {
    StrPool pool;
    alignas(8) char buf[SIPUA_PAYLOAD_POOL + (SIPUA_PAYLOAD_PARAMS + SIPUA_PAYLOAD_URL_HEADERS) * 8 + 8];
};
inline void SipUaPayloadPool_init(SipUaPayloadPool* p) {
    SipPool_init(&p->pool, p->buf, sizeof p->buf, SIPUA_PAYLOAD_PARAMS, SIPUA_PAYLOAD_URL_HEADERS);
}

// SIPUA_Invite_Req (an outgoing call; URL texts in the payload's pool).
struct SipUaInviteReq {
    SipCallRef ref;
    uint8_t bSecure;
    SipUaPayloadPool pool;
    char displayName[SIPUA_URI_TEXT];
    SipUrl from, to, contact, requestUri, replyTo;  // a URL without user and host means none
    int32_t profile;
    SipUrl gruuContact;  // used as Contact when it has a host
    SipBody offer;
    char* callId;
    char* fromTag;
    const char* instance;  // the user agent's instance text (may be empty)
    int32_t transferMode;  // 1: the call carries out a received REFER
    int32_t transferRef;   // the SipDialog instance that received it
    SipUrl referredBy;
    char referTo[512];
    uint8_t bSharedLine;
    int32_t appearance;
};
// SIPUA_Invite_Res (the application answers an incoming call).
struct SipUaInviteRes {
    SipCallRef ref;
    uint8_t bSecure;
    SipBody answer;
    SipUaPayloadPool pool;
    SipUrl contact;
    SipUrl gruuContact;
};
// SIPUA_Invite_Dny.
struct SipUaInviteDny {
    SipCallRef ref;
    uint8_t bSecure;
    int32_t dialogIndex;  // -1: none
    SipReason reason;
    char forward[SIPUA_URI_TEXT];  // with status 302
};
// SIPUA_Refer_Req.
struct SipUaReferReq {
    SipCallRef ref;
    uint8_t bSecure;
    SipUaPayloadPool pool;
    SipUrl referTo;
    SipUrl referredBy;
    uint8_t bFocus;
    uint8_t bReplace;        // attended: Refer-To names the call to replace
    int32_t replaceStackID;  // the stack id of that call
    uint8_t bLast;
};
// SIPUA_Refer_Ind (a dialog sends it for a REFER it received, the user agent
// for a REFER without subscription).
struct SipUaReferInd {
    SipCallRef ref;  // cookie: the REFER's transaction id
    SipUaPayloadPool pool;
    SipUrl referredBy;
    SipUrl referTo;
    char pAssertedIdentity[SIPUA_URI_TEXT];
    uint8_t bFocus;
    int32_t instance;
    uint8_t bFromDialog;
};
// SIPUA_SipFrag_Req (from the application, routed by the user agent).
struct SipUaSipFragReq {
    SipCallRef ref;
    int32_t dialogRef;  // the user agent's routing: -1 by stack id
    uint8_t bSecure;
    char text[SIPUA_SIPFRAG_TEXT];
    int32_t length;
    int32_t status;
};
// SIPUA_Invite_Rej (a call that could not be started or was refused).
struct SipUaInviteRej {
    SipCallRef ref;
    SipReason reason;
    char errorInfo[SIPUA_URI_TEXT];
    int32_t retryBits;    // SipDialogExtension
    int32_t transferRef;  // -1: none
    int32_t dialogEvent;  // 1: a busy answer's Allow-Events lists "dialog"
};
