// The stack species SipStack (one instance): the one entry of the SIP side
// for the top-level machine. It configures the user agent and the sessions in
// order, resets and unregisters, gives every call a session and routes the
// call signals by SipCallRef, converts event requests and results, and keeps
// the register-redirect override. This header holds the records of the event
// signals it converts.
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "netaddr.h"
#include "sip/sipevnotify.h"
#include "sip/sipshared.h"
#include "sip/siputil.h"

#define SIPSTACK_TEXT 256

// SIP_Subscribe_Req.
struct SipStackSubscribeReq {
    SipCallRef ref;  // the cookie is the requester's reference
    char event[SIPSTACK_TEXT];
    uint8_t flag1;
    SipEvUrls urls;
    uint8_t flag2;
    int32_t expires;
    int32_t delay;
    SipBody body;
};
// SIP_Subscribe_Ind.
struct SipStackSubscribeInd {
    char body[20000];
    char event[SIPSTACK_TEXT];
    char fromUri[SIPSTACK_TEXT];
    char requestUri[SIPSTACK_TEXT];
    char callId[100];
};
// SIP_Subscribe_Cnf.
struct SipStackSubscribeCnf {
    int32_t bodyLength;  // always 0
    char body[10000];
    int32_t userID, stackID;
    int32_t cookie;
    NetAddr localAddr;
    NetAddr remoteAddr;
    uint8_t bSecure;
    char toUri[SIPSTACK_TEXT];
};
// SIP_Subscribe_Rej.
struct SipStackSubscribeRej {
    int32_t status;
    char reason[SIPSTACK_TEXT];  // at most 99 characters used
    int32_t userID, stackID;
    int32_t cookie;
    char toUri[SIPSTACK_TEXT];
};
// SIP_Un_Subscribe_Req.
struct SipStackUnSubscribeReq {
    char event[SIPSTACK_TEXT];
    SipEvUrls urls;
};
// SIP_Un_Subscribe_Cnf: the event species' confirmation carries nothing, so
// the word is 0.
struct SipStackUnSubscribeCnf {
    int32_t value;
};
// SIP_Notify_Req (outside calls).
struct SipStackNotifyReq {
    int32_t unused;
    char unusedText[100];
    SipBody body;
    char text[SIPSTACK_TEXT];
};
// SIP_Publish_Req.
struct SipStackPublishReq {
    int32_t cookie;
    char event[SIPSTACK_TEXT];
    SipBody body;
    SipEvUrls urls;
    int32_t expires;  // 0 removes the publication
};
// SIP_Publish_Cnf.
struct SipStackPublishCnf {
    int32_t cookie;
};
// SIP_Publish_Rej.
struct SipStackPublishRej {
    int32_t cookie;
    char empty[SIPSTACK_TEXT];
    char reason[SIPSTACK_TEXT];  // at most 254 characters
    int32_t status;
};
// SIP_Event_Ind.
struct SipStackEventInd {
    int32_t bodyLength;
    char body[10000];
    char event[SIPSTACK_TEXT];
    char subscriptionState[100];
    int32_t userID, stackID;
    int32_t cookie;
    char callInfo[512];
    char boundary[100];
    char* extra;  // a heap text the receiver frees; the stack sends none
};
// SIP_Event_Cap_Ind.
struct SipStackEventCapInd {
    char uri[SIPSTACK_TEXT];
    int32_t zero;
    uint8_t source;
    char events[SIPSTACK_TEXT];
    int32_t count;
};
// SIP_Subscribe_Send_Event_Req.
struct SipStackSendEventReq {
    char event[255];
};

// The first words of the requests SipStack reads beyond the call reference.
// SIP_ReferNotify_Req.
struct SipStackReferNotifyReq {
    SipCallRef ref;
    int32_t dialogRef;
    int32_t unused;
    int32_t status;
    char reason[SIPSTACK_TEXT];
};
// SIP_Options_Res.
struct SipStackOptionsRes {
    SipCallRef ref;
    int32_t unused;
    SipBody body;
};

extern const SPEC_DESC SipStack_specDesc;
