// The dialog species SipDialog: one INVITE-initiated call leg per instance
// (11 instances). The records below are the payloads of the SIPUA_...
// signals between the dialogs, the user agent and the stack that no call
// procedure defines on its own.
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "netaddr.h"
#include "sip/sipauth.h"
#include "sip/sipshared.h"
#include "sip/sipuacall.h"
#include "sipmsg/sipmsg.h"
#include "sip/siputil.h"

#define SIPDIALOG_COUNT 11

// Low 15 bits of the transaction-user cookie of what a dialog hands down.
enum SipDialogCookie {
    SIPDIALOG_COOKIE_OTHER = 0,   // other responses
    SIPDIALOG_COOKIE_CALL = 11,   // INVITE, CANCEL, BYE, ACK and the call's 2xx and final responses
    SIPDIALOG_COOKIE_ERROR = 12,  // error responses to in-dialog requests
};
inline int32_t SipDialog_cookie(int instance, int value) {
    return static_cast<int32_t>((static_cast<uint32_t>(instance) << 15) | (static_cast<uint32_t>(value) & 0x7fffu));
}

// SIPUA_Bye_Cnf, SIPUA_Refer_Cnf, SIPUA_Update_Req_Ind, SIPUA_Dialog_Allocated.
struct SipDialogCallRefMsg {
    SipCallRef ref;
};
// SIPUA_Bye_Res, SIPUA_Term_Res, SIPUA_Refer_Res, SIPUA_Refer_Dny, SIPUA_Alert_Req.
struct SipDialogCallRefSecureMsg {
    SipCallRef ref;
    uint8_t secure;
};
// SIPUA_Bye_Ind, SIPUA_Info_Rej, SIPUA_Refer_Rej.
struct SipDialogReasonMsg {
    SipCallRef ref;
    SipReason reason;
};
// SIPUA_Bye_Req: a status above 200 with a text puts a Reason header into the BYE.
struct SipDialogByeReq {
    SipCallRef ref;
    uint8_t secure;
    SipReason reason;
};
// SIPUA_Internal_Exception.
enum SipDialogException {
    SIPDIALOG_EXC_SESSION_EXPIRED = 0,
    SIPDIALOG_EXC_UPDATE_FAILED = 1,
    SIPDIALOG_EXC_PEER_GONE = 6,
};
struct SipDialogInternalException {
    SipCallRef ref;
    int32_t exception;
};
// SIPUA_Update_Rej.
struct SipDialogUpdateRej {
    SipCallRef ref;
    int32_t kind;
};
// SIPUA_Term_Ind.
struct SipDialogTermInd {
    SipCallRef ref;
    uint8_t transferInProgress;
};
// SIPUA_Set_CSeq, SIPUA_ProxyAuth_Fatal.
struct SipDialogNumberMsg {
    int32_t value;
};
// SIPUA_Set_Allow_Event.
#define SIPDIALOG_EVENT_TEXT 256
#define SIPDIALOG_MAX_ALLOW_EVENTS 10
struct SipDialogAllowEventMsg {
    char event[SIPDIALOG_EVENT_TEXT];
};

// SIPUA_Recv_Invite_Req: the user agent hands a dialog an incoming INVITE.
struct SipDialogRecvInviteReq {
    SipCallRef ref;  // only the cookie is set: the INVITE's transaction id
    int32_t unused;
    uint8_t secure;  // the INVITE arrived over a secure channel
    uint8_t tlsVerified;
    SipMsg invite;
    int32_t dialogNumber;  // the user agent's dialog map index
    char localTag[100];
    SipCallRef replaced;  // stack id -1 without Replaces or when its dialog was not found
    int32_t profile;
};

// Reason kinds the dialog reports beside those of siputil.h.
enum SipDialogReasonKind {
    SIPDIALOG_REASON_TRANSPORT = 4,
    SIPDIALOG_REASON_PEER_ERROR = 6,
    SIPDIALOG_REASON_PEER_BYE = 8,
};

// The shared Allow-Events list of all dialogs.
int SipDialog_allowEventCount();
const char* SipDialog_allowEvent(int i);

// Where the dialogs take the transport's listening address of a family
// (NET_ADDR_TYPE_IPV4 or _IPV6) for their Via; false when there is none.
// Without a source the dialogs write 127.0.0.1.
typedef bool (*SipDialogSelfAddrSource)(int family, NetAddr* out);
void SipDialog_setSelfAddrSource(SipDialogSelfAddrSource source);

// ---- records of the call procedures ---------------------------------------------------------------

// What the peer's User-Agent or Server header (and Contact's isfocus) says about it.
enum SipPeerKind {
    SIP_PEER_UNKNOWN = 0,
    SIP_PEER_ENDPOINT = 1,  // the maker's endpoint
    SIP_PEER_BRIDGE = 2,    // the maker's conference bridge
};
struct SipPeerInfo {
    int32_t version;
    int32_t kind;
    int32_t focus;  // 1: the peer acts as conference focus
};

// The call records the dialogs share with the user agent (sip/sipuacall.h),
// under the names the dialog's callers know them by.
using SipDialogPayloadPool = SipUaPayloadPool;
inline void SipDialogPayloadPool_init(SipDialogPayloadPool* p) { SipUaPayloadPool_init(p); }
using SipDialogInviteReq = SipUaInviteReq;
using SipDialogInviteRes = SipUaInviteRes;
using SipDialogInviteDny = SipUaInviteDny;
using SipDialogInviteRej = SipUaInviteRej;
using SipDialogReferReq = SipUaReferReq;
using SipDialogSipFragReq = SipUaSipFragReq;

// The pool of SIPUA_Invite_Ind: the payload pool's text room with one more
// parameter and URL header.
#define SIPDIALOG_PAYLOAD_POOL SIPUA_PAYLOAD_POOL
#define SIPDIALOG_INVITE_IND_PARAMS 5
#define SIPDIALOG_INVITE_IND_URL_HEADERS 5
struct SipDialogInviteIndPool {
    StrPool pool;
    alignas(
        8) char buf[SIPDIALOG_PAYLOAD_POOL + (SIPDIALOG_INVITE_IND_PARAMS + SIPDIALOG_INVITE_IND_URL_HEADERS) * 8 + 8];
};
void SipDialogInviteIndPool_init(SipDialogInviteIndPool* p);

#define SIPDIALOG_URI_TEXT 256
#define SIPDIALOG_DESC_TEXT 80
#define SIPDIALOG_SIPFRAG_TEXT 700

// Extension bits of a 421 or of an incoming INVITE's Require.
enum SipDialogExtension {
    SIPDIALOG_EXT_DUO = 1,       // "com.sovrak.sdp.duo.enable"
    SIPDIALOG_EXT_BFCP_UDP = 2,  // "com.sovrak.sdp.bfcp.udp"
};

// SIPUA_Prov_Ind.
struct SipDialogProvInd {
    SipCallRef ref;
    SipBody body;
    char remoteDesc[SIPDIALOG_URI_TEXT];
    int32_t status;
};
// SIPUA_Invite_Cnf.
struct SipDialogInviteCnf {
    SipCallRef ref;
    SipBody answer;
    char remoteDesc[SIPDIALOG_DESC_TEXT];
    char requestUri[SIPDIALOG_URI_TEXT];
    uint8_t spare;
    char contact[SIPDIALOG_URI_TEXT];
    char replyTo[SIPDIALOG_URI_TEXT];
    char pAssertedIdentity[SIPDIALOG_URI_TEXT];
    uint8_t allowUpdate;
    uint8_t replaces;
    SipPeerInfo peer;
};
// SIPUA_Invite_Cnf_Ack, SIPUA_Update_Cnf_Ack, SIPUA_Info_Req, SIPUA_Update_Res: a body from the application.
struct SipDialogSecureBodyMsg {
    SipCallRef ref;
    uint8_t secure;
    SipBody body;
};
// SIP_Invite_Redirected.
struct SipDialogRedirected {
    SipCallRef ref;
    char target[SIPDIALOG_URI_TEXT];
    int32_t status;
};
// SIP_Refer_Start_Ind.
struct SipDialogReferStart {
    SipCallRef ref;
    char contact[SIPDIALOG_URI_TEXT];
};
// SIPUA_Invite_Ind: an incoming call for the application.
struct SipDialogInviteInd {
    SipCallRef ref;  // cookie: the INVITE's transaction id
    SipDialogInviteIndPool pool;
    SipUrl from, to, replyTo, requestUri, referredBy;
    char pAssertedIdentity[SIPDIALOG_URI_TEXT];
    SipBody offer;
    char remoteDesc[SIPDIALOG_DESC_TEXT];
    uint8_t secure;
    uint8_t allowUpdate;
    uint8_t replaces;
    int32_t dialogNumber;
    SipCallRef replaced;
    SipPeerInfo peer;
    int32_t extensions;  // SipDialogExtension bits of the INVITE's Require
    int32_t profile;
    uint8_t appearancePresent;
    int32_t appearance;   // -1 for "*"
    int32_t answerAfter;  // -1 when absent
};
// SIPUA_Invite_Res_Ack.
struct SipDialogInviteResAck {
    SipCallRef ref;
    uint8_t allowUpdate;
    uint8_t replaces;
    SipBody body;  // the ACK's application/sdp body, else empty
};
// SIPUA_Update_Cnf, SIPUA_Update_Ind (peer and flags).
struct SipDialogAnswerMsg {
    SipCallRef ref;
    SipBody body;
    uint8_t allowUpdate;
    uint8_t replaces;
    SipPeerInfo peer;
};
// SIPUA_Update_Req.
struct SipDialogUpdateReq {
    SipCallRef ref;
    uint8_t secure;
    SipBody offer;
    int32_t kind;  // 1 hold, 2 resume, else 0
};
// SIPUA_Update_Res_Ack, SIP_Info_Ind, SIPUA_Info_Cnf.
struct SipDialogBodyMsg {
    SipCallRef ref;
    SipBody body;
};
// SIPUA_Info_Dny.
struct SipDialogInfoDny {
    SipCallRef ref;
    uint8_t secure;
    SipReason reason;
    char contentType[SIPDIALOG_URI_TEXT];  // the Accept of a 415
};
// SIPUA_Refer_Ind (the layout of the user agent's SipUaReferInd under the
// names the session species reads).
struct SipDialogReferInd {
    SipCallRef ref;  // cookie: the REFER's transaction id
    SipDialogPayloadPool pool;
    SipUrl referredBy;
    SipUrl referTo;
    char pAssertedIdentity[SIPDIALOG_URI_TEXT];
    uint8_t focus;
    int32_t instance;
    uint8_t flag;  // always 1
};
// SIPUA_SipFrag_Ind (dialog to dialog).
struct SipDialogSipFragInd {
    char text[SIPDIALOG_SIPFRAG_TEXT];
    int32_t length;
    int32_t status;
};
// SIPUA_NotifyRefer_Ind: the layout SIP_processReferNotify sends (siputil.h).
struct SipDialogNotifyReferInd {
    int32_t userID;
    int32_t stackID;
    int32_t id3;
    int32_t pad;
    int32_t status;
    char reason[100];
};
// SIP_Notify_Req inside a call.
struct SipDialogNotifyReq {
    SipCallRef ref;
    uint8_t unused[92];
    SipBody body;
    char event[SIPDIALOG_EVENT_TEXT];
};
// SipEvNotify_Event_Cap_Ind: the event packages a peer offers.
#define SIPDIALOG_EVENTS_AREA 256
struct SipDialogEventCapInd {
    char from[100];
    int32_t zero;
    uint8_t source;                      // 0 a dialog, 1 a registration
    char events[SIPDIALOG_EVENTS_AREA];  // names one after another, each with its NUL
    int32_t count;
};

// Where the dialogs take the authentication context that answers challenges;
// without a source, the user agent's first profile when the user agent is
// linked in (SipUa_authContext), else none and no challenge is answered.
typedef SipAuthContext* (*SipDialogAuthContextSource)();
void SipDialog_setAuthContextSource(SipDialogAuthContextSource source);

extern const SPEC_DESC SipDialog_specDesc;
