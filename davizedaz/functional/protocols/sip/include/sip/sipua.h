// The SIP user agent SipUa: the transaction user between the transaction
// layer and every species that makes or takes SIP requests. It hands the
// configuration down in order, completes outgoing requests, routes what the
// layer delivers by the dialog map and the transaction-user cookie, answers
// what no owner takes, and runs the reset and unregister sequences. This
// header holds its descriptor, the cookie kinds and the records of the
// signals it builds or reads.
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "netaddr.h"
#include "sip/sipauth.h"
#include "sip/sipconfig.h"
#include "sip/sipdialog.h"
#include "sip/sipshared.h"
#include "sip/sipuacall.h"
#include "sip/siputil.h"
#include "sipmsg/sipmsg.h"

// ---- transaction-user cookies: owner kind in bits 29..31, instance in 15..28 -----------------

enum SipUaCookieKind {
    SIPUA_TU_DIALOG = 0,
    SIPUA_TU_REG = 1,
    SIPUA_TU_UA = 2,
    SIPUA_TU_SERVICE = 3,
    SIPUA_TU_EVNOTIFY = 4,
    SIPUA_TU_OOSESSION = 5,
    SIPUA_TU_MESSAGE = 6,
    SIPUA_TU_INVALID = 7,
};
inline int SipUa_cookieKind(int32_t cookie) { return int((uint32_t(cookie) >> 29) & 7u); }
inline int SipUa_cookieInstance(int32_t cookie) { return int((uint32_t(cookie) >> 15) & 0x3fffu); }
inline int32_t SipUa_makeCookie(int kind, int instance, int low) {
    return int32_t((uint32_t(kind) << 29) | ((uint32_t(instance) & 0x3fffu) << 15) | (uint32_t(low) & 0x7fffu));
}
// The cookie of the user agent's own answers.
#define SIPUA_OWN_ANSWER_COOKIE int32_t(0x40000000)

#define SIPUA_REG_COUNT 12

// SIP_Message_Req and SIP_Message_Ind.
struct SipUaMessage {
    SipCallRef ref;
    char target[SIPUA_URI_TEXT];
    char originator[SIPUA_URI_TEXT];
    SipBody body;
};
// SIP_Message_Cnf.
struct SipUaMessageCnf {
    SipCallRef ref;
};
// SIP_Message_Rej.
struct SipUaMessageRej {
    SipCallRef ref;
    SipReason reason;
};
// SIP_Register_Ind.
struct SipUaRegisterInd {
    char user[SIPUA_URI_TEXT];
    int32_t transId;
    int32_t expires;
};
// SIP_Register_Res.
struct SipUaRegisterRes {
    int32_t status;
    char reason[SIPUA_URI_TEXT];
    int32_t transId;
};
// SIP_Register_Req (copied to each SipReg of the profile).
struct SipUaRegisterReq {
    int32_t profile;
    int32_t regNum;
    char aor[SIPUA_URI_TEXT];
    int32_t waitForNewConfig;
    NetAddr addrs[SIPUA_REG_COUNT];
    uint8_t secure[SIPUA_REG_COUNT];
    char instance[SIPUA_URI_TEXT];
};

// ---- records between the user agent and the dialogs that the user agent builds or edits -------
// (the call records both read are in sip/sipuacall.h; SIPUA_Term_Ind,
// SIPUA_Recv_Invite_Req, SIPUA_Bye_Ind and the other records the dialogs
// define are in sip/sipdialog.h.)

// SIPUA_Dialog_Allocated.
struct SipUaDialogAllocated {
    SipCallRef ref;
    int32_t dialogIndex;
};
// SIPUA_Set_Gruu (from a SipReg).
#define SIPUA_GRUU_TEXT_MAX 512
struct SipUaSetGruu {
    int32_t profile;
    char gruu[SIPUA_GRUU_TEXT_MAX];
};
// The transport's local addresses, which the user agent reads on the
// runtime's thread: from the reader set here, else from the transport
// species when it is linked in; without either every address reads as the
// any-address (written as the loopback address).
typedef bool (*SipUaLocalAddrReader)(int ipVersion, NetAddr* out);
void SipUa_setLocalAddrReader(SipUaLocalAddrReader reader);

// The user agent's authentication context of a profile (only profile 0
// exists), for the transport's signing step; null while no user agent runs.
// Read on the runtime's one thread only.
SipAuthContext* SipUa_authContext(int32_t profile);

extern const SPEC_DESC SipUa_specDesc;
