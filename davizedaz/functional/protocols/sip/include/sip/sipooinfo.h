// The out-of-session INFO species SipOoSessionInfo (one instance): INFO
// requests outside any dialog for the application, up to 10 in flight, a
// credential challenge answered once, the final answer reported to the stack.
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "sip/siputil.h"

#define SIPOOINFO_COUNT 10
#define SIPOOINFO_URI_TEXT 256
#define SIPOOINFO_EXPIRES 10
#define SIPOOINFO_FIRST_CSEQ 100

// SIP_Oosessioninfo_Req (application -> stack -> species).
struct SipOoInfoReq {
    int32_t requesterId;
    int32_t unused;
    SipBody body;
    char toUri[SIPOOINFO_URI_TEXT];
    char fromUri[SIPOOINFO_URI_TEXT];
};
// SIP_Oosessioninfo_Cnf (species -> stack -> requester).
struct SipOoInfoCnf {
    int32_t requesterId;
    int32_t bodyLength;
    char body[SIP_BODY_MAX + 1];
    char contentType[SIP_BODY_TEXT_SIZE];
};
// SIP_Oosessioninfo_Rej: status of a 3xx-6xx answer, the status of a second
// challenge, or 0.
struct SipOoInfoRej {
    int32_t requesterId;
    int32_t status;
};

extern const SPEC_DESC SipOoSessionInfo_specDesc;
