// The dialog's instance record and the procedures that build and hand down
// its messages: in-dialog requests, responses, ACK, CANCEL, the BYE after an
// unwanted answer, route set, remote target and capability headers.
#pragma once

#include <cstdint>

#include "api/bl.h"
#include "fsm/fsm.h"
#include "netaddr.h"
#include "sip/sipauth.h"
#include "sip/sipconfig.h"
#include "sip/sipdialog.h"
#include "sip/sipmsgtab.h"
#include "sip/sipshared.h"
#include "sip/siptrans.h"
#include "sip/siputil.h"
#include "sipmsg/sipmsg.h"

#define SIPDIALOG_POOL_SIZE 5420
#define SIPDIALOG_POOL_PARAMS 120
#define SIPDIALOG_POOL_URL_HEADERS 120
#define SIPDIALOG_TARGET_POOL_SIZE 596
#define SIPDIALOG_TARGET_PARAMS 10
#define SIPDIALOG_TARGET_URL_HEADERS 2
#define SIPDIALOG_AUTH_ENTRIES 5
#define SIPDIALOG_SAVED_MAX 30
#define SIPDIALOG_LOCAL_TAG_SIZE 100
#define SIPDIALOG_SESSION_INTERVAL 1800
#define SIPDIALOG_MIN_INTERVAL 90
#define SIPDIALOG_UAC_FIRST_CSEQ 100
#define SIPDIALOG_UAS_FIRST_CSEQ 500
#define SIPDIALOG_BUSY_RETRY_AFTER 10

struct SipDialogAuthEntry {
    uint8_t inUse;
    int32_t method;
    uint32_t cseq;
    SipAuthState state;
};

struct SipDialogData {
    FsmStateJob state;  // first: the runtime's generic state operations read it
    LogModule* log;
    FsmAddr self;
    int32_t byeReasonCode;
    char* byeReasonText;  // heap; freed once the BYE is built
    uint8_t isUac;
    SipHdrNameAddrParams fromParty;
    SipHdrNameAddrParams toParty;
    uint8_t ownsCallId;
    char* callId;
    char* inviteBranch;
    uint32_t remoteAllow;
    uint32_t remoteSupported;
    uint32_t remoteRequire;
    int32_t localCSeq;
    int32_t answeredCSeq;
    SipRouteSet routeSet;
    SipUrl remoteTarget;
    StrPool targetPool;
    alignas(8) char targetPoolBuf[SIPDIALOG_TARGET_POOL_SIZE];
    uint8_t remoteTargetValid;
    int32_t updateKind;
    uint8_t secure;
    FsmAddr ownerAddr;
    FsmAddr trLayAddr;
    FsmAddr uaAddr;
    SipMsg invite;
    SipMsg responseTemplate;
    SipMsg ack;
    SipMsg sipfrag;
    SipServerQuirks features;
    int32_t contactTransport;
    int32_t ipVersion;
    SipBody pendingOffer;
    uint8_t updatePending;
    uint8_t sessionRefresh;
    SipCallRef call;
    uint8_t mac[6];
    int32_t inviteServerTrans;
    SipMsg storedRefer;
    int32_t referTrans;
    uint8_t referPending;
    uint8_t transferInProgress;
    uint8_t byeRequested;
    uint8_t cancelMet2xx;
    int32_t lastTransError;
    StrPool pool;
    alignas(8) char poolBuf[SIPDIALOG_POOL_SIZE];
    char localTag[SIPDIALOG_LOCAL_TAG_SIZE];
    SipUrl localContact;
    uint8_t localContactValid;
    int32_t retransCount;
    uint32_t retransTimer;
    uint32_t giveUpTimer;
    SIPMSGTAB_Inc incoming;
    SIPMSGTAB_Out outgoing;
    int32_t transferMode;
    int32_t transferRef;
    uint32_t sessionInterval;
    uint32_t minInterval;
    uint32_t sessionTimer;
    uint8_t localRefresher;
    int32_t inviteExpiry;
    uint32_t ringingTimer;
    int32_t profile;
    SipDialogAuthEntry auth[SIPDIALOG_AUTH_ENTRIES];
    uint8_t ackDue;
    SipBody provisionalBody;
    uint8_t prackAnswered;
    SipMsg challenge;
    uint8_t authenticating;
    BufferList saved;
    // The value each running timer carries (0: none), by SipDialogTimer.
    uint32_t timerValue[4];
    // Redirect targets tried by this call (bounded, never one twice).
    int32_t redirects;
    char triedTargets[6][256];
};

enum SipDialogTimer {
    SIPDIALOG_TIMER_SESSION = 0,
    SIPDIALOG_TIMER_RINGING = 1,
    SIPDIALOG_TIMER_RETRANS = 2,
    SIPDIALOG_TIMER_GIVEUP = 3,
};

// The dialog's log prefix values.
#define SIPDIALOG_IDS(d) (d)->call.userID, (d)->call.stackID

// A record as construction leaves it: every field reset, no configuration.
// self: the instance's address (its index makes the cookies).
void SipDialogData_init(SipDialogData* d, FsmAddr self);
// Reset: the fields of an idle dialog; kept and saved buffers are freed.
void SipDialogData_reset(SipDialogData* d);
// Frees what the record holds outside itself.
void SipDialogData_release(SipDialogData* d);
// Takes addresses, IP version, contact transport, feature table and MAC address.
void SipDialogData_configure(SipDialogData* d, const SipConfig* config);

// Dialog identity and parties (texts go into the dialog pool).
void SIPDIALOG_setCallId(SipDialogData* d, const char* callId);
void SIPDIALOG_setInviteBranch(SipDialogData* d, const char* branch);
void SIPDIALOG_setParty(SipDialogData* d, SipHdrNameAddrParams* party, const SipHdrNameAddrParams* from,
                        const StrPool* fromPool);
void SIPDIALOG_setLocalContact(SipDialogData* d, const SipUrl* url, const StrPool* urlPool);

// In-dialog request of method into msg. newCSeq: take the next local CSeq
// first. branch: null for a new one. False when the Via could not be made
// (the request is otherwise complete).
bool SIPDIALOG_createRequest(SipDialogData* d, SipMsg* msg, int method, bool newCSeq, const char* branch);
// Response to request (or, without it, to the incoming-table entry of
// transId, which is taken out). body may be null.
bool SIPDIALOG_makeResponse(FsmTask* task, SipDialogData* d, SipMsg* rsp, const SipMsg* request, int status,
                            const char* reason, int32_t transId, const SipBody* body);
// makeResponse, then SIPTrans_Res to the layer with the cookie value.
bool SIPDIALOG_sendResponse(FsmTask* task, SipDialogData* d, int status, const char* reason, const SipMsg* request,
                            int32_t transId, const SipBody* body, int cookieValue);
// The ACK of a final response to invite (or to the CANCEL that replaced it).
bool SIPDIALOG_constructAck(SipDialogData* d, SipMsg* ack, const SipMsg* invite, const SipMsg* response,
                            const char* branch, const NetAddr* self);
// CANCEL of the stored INVITE; it then replaces the stored INVITE.
bool SIPDIALOG_buildCancel(SipDialogData* d, SipMsg* cancel);
bool SIPDIALOG_sendCancel(FsmTask* task, SipDialogData* d);
// The BYE that ends the dialog an ACK confirmed.
bool SIPDIALOG_buildByeFromAck(SipDialogData* d, SipMsg* bye, const SipMsg* ack);
bool SIPDIALOG_sendByeFromAck(FsmTask* task, SipDialogData* d, const SipMsg* ack);
// SIPUA_Trans_Req to the user agent.
bool SIPDIALOG_sendRequest(FsmTask* task, SipDialogData* d, const SipMsg* request, int cookieValue);
// The user agent's outgoing-message step for what goes straight to the layer.
void SIPDIALOG_outgoingStep(SipDialogData* d, SipMsg* msg);

// Route set from the Record-Route values (in order from a request, reversed
// from a response); false for more than 30.
bool SIPDIALOG_setRouteSet(SipDialogData* d, const SipMsg* msg);
uint32_t SIPDIALOG_routeCount(const SipRouteSet* set);
// Remote target := the URL of the first Contact; false when there is none.
bool SIPDIALOG_setRemoteTarget(SipDialogData* d, const SipMsg* msg);
void SIPDIALOG_getSelfAddr(SipDialogData* d, NetAddr* out);
void SIPDIALOG_addCapabilities(SipDialogData* d, SipMsg* msg);
// The local contact as the message's Contact.
bool SIPDIALOG_addContact(SipDialogData* d, SipMsg* msg);
uint64_t SIPDIALOG_currentTimeUs();
// A secure dialog takes requests only from secure channels (logged and false otherwise).
// channelSecure: the request's secure-channel flag.
bool SIPDIALOG_verifyEnc(SipDialogData* d, bool channelSecure);

// Kinds of the outgoing request table's entries.
enum SipDialogOutKind {
    SIPDIALOG_OUT_NONE = 0,
    SIPDIALOG_OUT_NOTIFY = 1,
    SIPDIALOG_OUT_REFER = 2,
    SIPDIALOG_OUT_PRACK = 3,
    SIPDIALOG_OUT_INFO = 4,
};

// What the answer to a sent non-INVITE request tells the application:
// signal 0 for nothing; reason for the rejections.
struct SipDialogOutcome {
    uint32_t signal;
    SipReason reason;
    bool removeEntry;
};
// For a response (status, phrase) or, with status -1, a transaction failure.
SipDialogOutcome SIPDIALOG_outgoingOutcome(uint32_t kind, int status, const char* phrase);
// The response (SIPTrans_Cnf / _Prov_Cnf payload) or rejection of a sent
// non-INVITE request, by the outgoing-table entry its cookie names.
void SIPDIALOG_handleOutgoingTransRes(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u);
void SIPDIALOG_handleOutgoingTransRej(FsmTask* task, SipDialogData* d, const SipTransRej* r);

// The shared Allow-Events list (false when it is full) and its reset.
bool SipDialog_addAllowEvent(const char* event);
void SipDialog_resetAllowEvents();
