// The session species SipSession (10 instances): the application-side face
// of one call. It turns the application's call requests (SIP_...) into the
// user agent's (SIPUA_...) and the user agent's indications back. This header
// holds the records of the call-level SIP_... signals and session_map, the
// application interface's call table.
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "sip/sipdialog.h"
#include "sip/sipshared.h"
#include "sip/siputil.h"

#define SIPSESSION_COUNT 10
#define SIPSESSION_URI_TEXT 256

// Reason kinds the session produces itself.
enum SipSessionRejectKind {
    SIPSESSION_REJ_BAD_TARGET = 1,
    SIPSESSION_REJ_BAD_LOCAL = 7,
    SIPSESSION_REJ_NO_RESOURCE = 10,
    SIPSESSION_REJ_ENCRYPTION = 11,
};

// SIP_Invite_Req.
struct SipSessInviteReq {
    SipCallRef ref;  // stackID -1 and cookie -1 for a new call
    char localUri[SIPSESSION_URI_TEXT];
    char targetUri[SIPSESSION_URI_TEXT];
    char replyTo[SIPSESSION_URI_TEXT];
    char displayName[SIPSESSION_URI_TEXT];
    uint8_t secure;
    int32_t transfer;  // 1: the call carries out a received REFER
    SipCallRef referCall;
    SipBody offer;
    char referToHeaders[SIPSESSION_URI_TEXT];
    char referredBy[SIPSESSION_URI_TEXT];
    int32_t referSubscription;
    int32_t passInt;
    uint8_t passFlag;
    int32_t passInt2;
};
// SIP_Invite_Ind.
struct SipSessInviteInd {
    SipCallRef ref;
    uint8_t unused;
    char from[SIPSESSION_URI_TEXT];
    char to[SIPSESSION_URI_TEXT];
    char requestUri[SIPSESSION_URI_TEXT];
    char replyTo[SIPSESSION_URI_TEXT];
    char referredBy[SIPSESSION_URI_TEXT];
    char pAssertedIdentity[SIPSESSION_URI_TEXT];
    char remoteDesc[SIPSESSION_URI_TEXT];
    uint8_t replaces;
    uint8_t allowUpdate;
    uint8_t hasReplaces;
    SipCallRef replaced;
    SipBody offer;
    uint8_t secure;
    uint8_t zero;
    SipPeerInfo peer;
    int32_t extensions;
    int32_t profile;
    uint8_t appearancePresent;
    int32_t appearance;
    int32_t answerAfter;
};
// SIP_Invite_Cnf.
struct SipSessInviteCnf {
    SipCallRef ref;
    char remoteDesc[SIPSESSION_URI_TEXT];
    char requestUri[SIPSESSION_URI_TEXT];
    uint8_t carried;
    char contact[SIPSESSION_URI_TEXT];
    char replyTo[SIPSESSION_URI_TEXT];
    char pAssertedIdentity[SIPSESSION_URI_TEXT];
    uint8_t replaces;
    uint8_t allowUpdate;
    SipBody answer;
    uint8_t secure;
    SipPeerInfo peer;
};
// SIP_Invite_Res.
struct SipSessInviteRes {
    SipCallRef ref;
    char localUri[SIPSESSION_URI_TEXT];
    uint8_t secure;
    SipBody answer;
};
// SIP_Invite_Res_Ack.
struct SipSessInviteResAck {
    SipCallRef ref;
    uint8_t replaces;
    uint8_t allowUpdate;
    SipBody body;
    uint8_t secure;
};
// SIP_Prov_Ind.
struct SipSessProvInd {
    SipCallRef ref;
    int32_t status;
    SipBody body;
    uint8_t secure;
};
// SIP_Invite_Cnf_Ack.
struct SipSessBodyMsg {
    SipCallRef ref;
    SipBody body;
};
// SIP_Invite_Rej.
struct SipSessInviteRej {
    SipCallRef ref;
    SipReason reason;
    char errorInfo[SIPSESSION_URI_TEXT];
    int32_t retryBits;
    int32_t transferRef;  // -1: none
    int32_t dialogEvent;
};
// SIP_Invite_Dny.
struct SipSessInviteDny {
    SipCallRef ref;
    uint8_t secure;
    SipReason reason;
    char forward[SIPSESSION_URI_TEXT];
};
// SIP_Alert_Req, SIP_Info_Res, SIP_Update_Dny.
struct SipSessSecureMsg {
    SipCallRef ref;
    uint8_t secure;
};
// SIP_Refer_Res, SIP_Refer_Dny, SIP_Refer_Cnf, SIP_Bye_Cnf, SIP_Update_Req_Ind.
struct SipSessRefMsg {
    SipCallRef ref;
};
// SIP_Bye_Req, SIP_Bye_Ind.
struct SipSessByeMsg {
    SipCallRef ref;
    uint8_t secure;
    SipReason reason;
};
// SIP_Refer_Req.
struct SipSessReferReq {
    SipCallRef ref;
    uint8_t secure;
    char referTo[SIPSESSION_URI_TEXT];
    uint8_t attended;
    SipCallRef replaced;
    uint8_t last;
};
// SIP_Refer_Ind.
struct SipSessReferInd {
    SipCallRef ref;  // cookie: the event cookie
    uint8_t unused;
    char referTo[SIPSESSION_URI_TEXT];
    char referToHeaders[512];
    char referredBy[SIPSESSION_URI_TEXT];
    char pAssertedIdentity[SIPSESSION_URI_TEXT];
    uint8_t focus;
    int32_t referSubscription;
    uint8_t flag;
};
// SIP_Refer_Rej.
struct SipSessReferRej {
    SipCallRef ref;
    uint8_t unused[16];
    SipReason reason;
};
// SIP_NotifyRefer_Ind.
struct SipSessNotifyReferInd {
    SipCallRef ref;
    int32_t status;
    char reason[255];
};
// SIP_Update_Req.
struct SipSessUpdateReq {
    SipCallRef ref;
    uint8_t secure;
    SipBody offer;
    int32_t kind;
};
// SIP_Update_Res, SIP_Info_Req.
struct SipSessSecureBodyMsg {
    SipCallRef ref;
    uint8_t secure;
    SipBody body;
};
// SIP_Update_Ind.
struct SipSessUpdateInd {
    SipCallRef ref;
    uint8_t secure;
    SipBody offer;
    uint8_t replaces;
    uint8_t allowUpdate;
    SipPeerInfo peer;
};
// SIP_Update_Cnf.
struct SipSessUpdateCnf {
    SipCallRef ref;
    SipBody answer;
    uint8_t replaces;
    uint8_t allowUpdate;
    uint8_t secure;
    SipPeerInfo peer;
};
// SIP_Update_Res_Ack, SIP_Info_Cnf.
struct SipSessBodySecureMsg {
    SipCallRef ref;
    SipBody body;
    uint8_t secure;
};
// SIP_Update_Rej.
struct SipSessUpdateRej {
    SipCallRef ref;
    SipReason reason;
    uint8_t secure;
};
// SIP_Info_Dny.
struct SipSessInfoDny {
    SipCallRef ref;
    uint8_t secure;
    SipReason reason;
    char contentType[SIPSESSION_URI_TEXT];
};
// SIP_Info_Rej.
struct SipSessReasonMsg {
    SipCallRef ref;
    SipReason reason;
};
// SIP_Internal_Exception.
struct SipSessException {
    SipCallRef ref;
    int32_t exception;  // 0 and 6: no response from the remote side
};

extern const SPEC_DESC SipSession_specDesc;

// ---- session_map: the application interface's call table --------------------------------------

#define SESSION_MAP_ENTRIES 10
#define SESSION_MAP_MAX_CALLS 4

// The call record an entry owns; the application interface gives its
// construction and release (its record is its own).
struct SessionMapCallOps {
    void* (*create)();
    void (*release)(void* call);
};

struct SessionMapEntry {
    int32_t inUse;  // 1: used
    int32_t userID;
    int32_t stackID;
    int32_t cookie;
    void* call;
};

struct SessionMap {
    SessionMapEntry entries[SESSION_MAP_ENTRIES];
    SessionMapCallOps ops;
};

void session_map_init(SessionMap* map, SessionMapCallOps ops);
// Frees every call record.
void session_map_clear(SessionMap* map);
// The entry's index, or -1 (userID already in the table, or 4 calls exist).
int session_map_take(SessionMap* map, int32_t userID, int32_t stackID, int32_t cookie);
// The first used entry with that number, or -1.
int session_map_findByUserID(const SessionMap* map, int32_t userID);
int session_map_findByStackID(const SessionMap* map, int32_t stackID);
// The entry found by userID takes the stackID; false when none.
bool session_map_adoptStackID(SessionMap* map, int32_t userID, int32_t stackID);
// The entry found by stackID takes the userID; false when none.
bool session_map_adoptUserID(SessionMap* map, int32_t stackID, int32_t userID);
// Frees the first used entry whose stackID or userID matches; false when none.
bool session_map_free(SessionMap* map, int32_t userID, int32_t stackID);
