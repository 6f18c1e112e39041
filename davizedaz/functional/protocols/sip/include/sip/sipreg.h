// The registration species SipReg: one instance per registrar or outbound
// proxy (instance i serves outbound index i). It registers, answers
// challenges, refreshes, de-registers, learns GRUUs and outbound support and
// reports every change upward. This header holds its descriptor, the
// registration and server status values and the records of its reports.
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "netaddr.h"

#define SIPREG_INSTANCES 12
#define SIPREG_AOR_TEXT 256
#define SIPREG_REASON_TEXT 513
#define SIPREG_LOCAL_ADDR_TEXT 100
#define SIPREG_LIST_TEXT 256
// Seconds from a peer are held here: the runtime's timers count milliseconds in 32 bits.
#define SIPREG_MAX_SECONDS (0xffffffffu / 1000u)

enum SipRegStatus {
    SIP_REG_STATUS_INACTIVE = 0,
    SIP_REG_STATUS_REGISTER = 1,
    SIP_REG_STATUS_REGISTERED = 2,
    SIP_REG_STATUS_DEREGISTER = 3,
    SIP_REG_STATUS_FAILED = 4,
};
const char* SipRegStatus_name(int status);

// Server status of SIP_Server_Status_Ind, from the cause of the last change.
enum SipServerStatus {
    SIP_SERVER_STATUS_NONE = 0,          // no registrar configured
    SIP_SERVER_STATUS_NO_RESOURCE = 1,   // causes 6, 7
    SIP_SERVER_STATUS_TIMEOUT = 2,       // cause 9
    SIP_SERVER_STATUS_UNREACHABLE = 3,   // cause 1
    SIP_SERVER_STATUS_TLS = 4,           // causes 11..13
    SIP_SERVER_STATUS_ANSWERING = 5,     // no cause
    SIP_SERVER_STATUS_OTHER = 6,
};

// Cause of a connection loss reported as "Proxy Down" (server quirk 13).
#define SIPREG_CAUSE_PROXY_DOWN 8
#define SIPREG_CAUSE_NONE (-1)

// SIP_Reg_Status_Ind (to SipStack). remaining: seconds until the refresh
// (registered) or until a retry is due (after a failure), the delay the
// layer above waits before it asks again.
struct SipRegStatusInd {
    int32_t profile;
    uint32_t remaining;
    int32_t outboundIndex;
    NetAddr registrar;
    char aor[SIPREG_AOR_TEXT];
    int32_t status;
    char reason[SIPREG_REASON_TEXT];
    int32_t cause;
    char localAddr[SIPREG_LOCAL_ADDR_TEXT];  // where the response arrived; empty when none
};

// SIP_Server_Status_Ind (to SipStack).
struct SipServerStatusInd {
    int32_t profile;
    int32_t outboundIndex;
    char registrar[SIPREG_AOR_TEXT];
    int32_t serverStatus;
    int32_t authState;  // the answered scheme once accepted (1 NTLM, 2 Digest), else 0
    uint8_t bSecure;    // of the last final response; only with server status 5
    uint8_t bTlsVerified;
    char supported[SIPREG_LIST_TEXT];  // option tags, each ended by NUL
    int32_t supportedCount;
    char server[SIPREG_AOR_TEXT];
};

// SIP_Register_Redirect_Ind (to SipStack).
struct SipRegisterRedirectInd {
    int32_t zero1;
    int32_t zero2;
    char contact[SIPREG_AOR_TEXT];  // URI of the 3xx's first Contact
};

// SipEvNotify_Event_Cap_Ind: the event packages a peer allows.
#define SIPEVCAP_FROM_TEXT 100
#define SIPEVCAP_SOURCE_DIALOG 0
#define SIPEVCAP_SOURCE_REGISTRATION 1
struct SipEvNotifyEventCapInd {
    char from[SIPEVCAP_FROM_TEXT];
    int32_t zero;
    uint8_t source;
    char events[SIPREG_LIST_TEXT];  // each ended by NUL
    int32_t count;
};

extern const SPEC_DESC SipReg_specDesc;
