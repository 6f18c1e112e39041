// The service species SipService (one instance): out-of-dialog SERVICE
// requests for a presence client, their final answers, and the user agent's
// GRUU passed on to that client.
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "sip/siputil.h"

#define SIPSERVICE_URI_TEXT 256
#define SIPSERVICE_GRUU_TEXT 512
#define SIPSERVICE_INSTANCE_TEXT 50

// SIP_Service_Req.
struct SipServiceReq {
    uint8_t head[16];  // not read
    SipBody body;
    uint8_t gap[4];
    char fromUri[SIPSERVICE_URI_TEXT];
    char toUri[SIPSERVICE_URI_TEXT];
};
// SIP_Service_Cnf.
struct SipServiceCnf {
    uint8_t head[12];  // not set
    uint8_t flag;      // bSecure of the transaction's confirmation
    int32_t status;
    SipBody body;
};
// SIP_Service_Config_Ind.
struct SipServiceConfigInd {
    uint8_t head[13];  // not set
    char gruu[SIPSERVICE_GRUU_TEXT];
    char instance[SIPSERVICE_INSTANCE_TEXT];
};

extern const SPEC_DESC SipService_specDesc;
