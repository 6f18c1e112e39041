// What the call procedures of the dialog share with the species: state ids,
// the species' own actions (state changes, timers, termination, answers to
// the application) and the procedures of each file, so that the state
// functions only name them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include <glib.h>

#include "sipdialog.h"
#include "sipfsmhelpers.h"

enum SipDialogStateId {
    SIPDIALOG_ST_IDLE = 1,
    SIPDIALOG_ST_READY = 2,
    SIPDIALOG_ST_INVITE_SENT = 3,
    SIPDIALOG_ST_RECVD_PROV = 4,
    SIPDIALOG_ST_CANCEL_SENT = 5,
    SIPDIALOG_ST_CANCELED_WAIT_INV_RESP = 6,
    SIPDIALOG_ST_WAIT_CANCEL_RESP = 7,
    SIPDIALOG_ST_OK_WAIT_CNF_ACK = 8,
    SIPDIALOG_ST_WAIT_DIALOG_ALLOC = 9,
    SIPDIALOG_ST_WAIT_INVITE_RES = 10,
    SIPDIALOG_ST_CANCELED_WAIT_BYE_RES = 11,
    SIPDIALOG_ST_WAIT_OK_ACK = 12,
    SIPDIALOG_ST_CONNECTED = 13,
    SIPDIALOG_ST_UPDATE_SENT = 14,
    SIPDIALOG_ST_RECV_NEWSDP = 15,
    SIPDIALOG_ST_RECVNEWSDP_WAIT_ACK = 16,
    SIPDIALOG_ST_WAIT_BYE_RES = 17,
    SIPDIALOG_ST_BYE_SENT = 18,
    SIPDIALOG_ST_CLEANUP_BYE_SENT = 19,
    SIPDIALOG_ST_TERMINATED = 20,
};

#define SIPDIALOG_WARN(file) g_log("SIP", G_LOG_LEVEL_WARNING, "SIP_WARNING, File: %s, Line %d\n", file, __LINE__)

// ---- the species' actions (sipdialogfsm.cpp) -------------------------------------------------------

void SIPDIALOG_enter(SipDialogData* d, int stateId);
int SIPDIALOG_stateOf(const SipDialogData* d);
void SIPDIALOG_startTimerMs(FsmTask* task, SipDialogData* d, int kind, uint32_t ms);
void SIPDIALOG_startTimerSeconds(FsmTask* task, SipDialogData* d, int kind, uint32_t seconds);
void SIPDIALOG_stopTimer(FsmTask* task, SipDialogData* d, int kind);
void SIPDIALOG_terminate(FsmTask* task, SipDialogData* d);
// Queues the saved requests for the state the dialog is in.
void SIPDIALOG_processSaved(FsmTask* task);
// A response to a received request (retryAfter 0: none).
bool SIPDIALOG_respond(FsmTask* task, SipDialogData* d, const SipTransUserMsg* request, int status, const char* reason,
                       int cookie, uint32_t retryAfter);
void SIPDIALOG_sendCallRef(FsmTask* task, SipDialogData* d, uint32_t signal);
void SIPDIALOG_sendReason(FsmTask* task, SipDialogData* d, uint32_t signal, int kind, int status, const char* text);
void SIPDIALOG_sendException(FsmTask* task, SipDialogData* d, int code);
void SIPDIALOG_sendUpdateRej(FsmTask* task, SipDialogData* d, int kind);
// The BYE of an established call (reason may be null); state Bye_Sent.
void SIPDIALOG_sendBye(FsmTask* task, SipDialogData* d, const SipReason* reason);
// The busy answer.
void SIPDIALOG_busy(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u);
// Saves the task's request for a later state; false when it could not be kept.
bool SIPDIALOG_saveRequest(FsmTask* task, SipDialogData* d);
// A message to the layer (SIPTrans_Res, _Prov_Res, _200_Ok_Req, _200_Ack_Req) carrying msg.
void SIPDIALOG_toLayer(FsmTask* task, SipDialogData* d, uint32_t signal, const SipMsg* msg, int32_t transId, int cookie,
                       bool outgoingStep);

bool SIPDIALOG_setCSeq(SipMsg* msg, uint32_t number, int method);
uint32_t SIPDIALOG_cseqNumber(const SipMsg* msg);
void SIPDIALOG_setBody(SipMsg* msg, const SipBody* body);
// The branch parameter of the message's first Via, or null.
const char* SIPDIALOG_topBranch(const SipMsg* msg);

// ---- peer capabilities, identity, authentication (sipdialog_peer.cpp) -----------------------------

enum SipDialogAllowBit {
    SIPDIALOG_ALLOW_UPDATE = 2,
    SIPDIALOG_ALLOW_REFER = 4,
    SIPDIALOG_ALLOW_NOTIFY = 8,
    SIPDIALOG_ALLOW_SUBSCRIBE = 16,
    SIPDIALOG_ALLOW_INFO = 32,
};
enum SipDialogSupportedBit {
    SIPDIALOG_SUP_REPLACES = 1,
    SIPDIALOG_SUP_100REL = 2,
    SIPDIALOG_SUP_TIMER = 4,
    SIPDIALOG_SUP_GRUU = 8,
    SIPDIALOG_SUP_PATH = 16,
    SIPDIALOG_SUP_OUTBOUND = 32,
};

void SIPDIALOG_takeRemoteAllow(SipDialogData* d, const SipMsg* msg);
void SIPDIALOG_takeRemoteSupported(SipDialogData* d, const SipMsg* msg);
void SIPDIALOG_takeRemoteRequire(SipDialogData* d, const SipMsg* msg);
void SIPDIALOG_takeCapabilities(SipDialogData* d, const SipMsg* msg);
bool SIPDIALOG_allowUpdate(const SipDialogData* d);
bool SIPDIALOG_replacesFlag(const SipDialogData* d);
// Extension bits of the Require values of msg.
int32_t SIPDIALOG_extensionBits(const SipMsg* msg);
bool SIPDIALOG_hasOptionTag(const SipMsg* msg, int id, const char* tag);
SipPeerInfo SIPDIALOG_getPeerInfo(const char* headerText);
// Peer info from Server (preferServer) else User-Agent; focus also from the first Contact's isfocus.
SipPeerInfo SIPDIALOG_peerInfoOf(const SipMsg* msg, bool preferServer);
// The display name of the first usable Remote-Party-ID of party (true), or false.
bool SIPDIALOG_getRpidName(const SipMsg* msg, const char* party, char* out, size_t size);
bool SIPDIALOG_getPaiName(const SipMsg* msg, char* out, size_t size);
// Remote description from Remote-Party-ID, P-Asserted-Identity, else the party header (From or To).
void SIPDIALOG_remoteDescription(const SipMsg* msg, const char* party, int partyHeader, char* out, size_t size);
void SIPDIALOG_sendAllowedEventsIndication(FsmTask* task, SipDialogData* d, const SipMsg* msg);
void SIPDIALOG_handleAuthChallenge(FsmTask* task, SipDialogData* d, const SipTransAuthChallenge* c);
void SIPDIALOG_addCredentials(SipDialogData* d, SipMsg* msg);
// The entry of (method, cseq): a response evaluates it; a final answer frees it.
void SIPDIALOG_authEvaluate(SipDialogData* d, const SipMsg* response);
void SIPDIALOG_authFree(SipDialogData* d, int method, uint32_t cseq);
void SIPDIALOG_authFreeFor(SipDialogData* d, const SipMsg* response);
int SIPDIALOG_hexIncrement(char* text);

// ---- outgoing call (sipdialog_outgoing.cpp) --------------------------------------------------------

#define SIPDIALOG_MAX_REDIRECTS 5
void SIPDIALOG_Ready_doSIPUAInviteReq(FsmTask* task, SipDialogData* d);
void SIPDIALOG_handleInviteResponse(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u);
void SIPDIALOG_inviteTransRej(FsmTask* task, SipDialogData* d, const SipTransRej* r);
void SIPDIALOG_proxyAuthFatal(FsmTask* task, SipDialogData* d, int32_t code);
void SIPDIALOG_answerGuardExpired(FsmTask* task, SipDialogData* d);
void SIPDIALOG_cancelCall(FsmTask* task, SipDialogData* d);
void SIPDIALOG_handleCancelResponse(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u);
void SIPDIALOG_canceledInviteResponse(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u);
void SIPDIALOG_handleMultiple200(FsmTask* task, SipDialogData* d);
// The normal ACK of a 2xx (CSeq: the answered CSeq), body may be null.
void SIPDIALOG_sendNormalAck(FsmTask* task, SipDialogData* d, const SipBody* body);
void SIPDIALOG_doInviteCnfAck(FsmTask* task, SipDialogData* d);
void SIPDIALOG_sendInviteRejToStack(FsmTask* task, SipDialogData* d, const SipCallRef& ref, const SipReason& reason,
                                    const char* errorInfo, int32_t retryBits, int32_t dialogEvent);
const char* SIPDIALOG_exceptionName(int code);
int SIPDIALOG_exceptionKind(int code);
void SIPDIALOG_sendSipFragToReferrer(FsmTask* task, SipDialogData* d, const SipMsg* response);
// ACK built from a final response, then a BYE from that ACK.
void SIPDIALOG_ackAndBye(FsmTask* task, SipDialogData* d, const SipMsg* response);

// ---- incoming call (sipdialog_incoming.cpp) --------------------------------------------------------

// The route set as Record-Route headers of a response, as far as the message has room.
void SIPDIALOG_addRecordRoutes(SipDialogData* d, SipMsg* msg);
void SIPDIALOG_Ready_doSIPUARecvInviteReq(FsmTask* task, SipDialogData* d);
void SIPDIALOG_WaitDialogAlloc_doSIPUADialogAllocated(FsmTask* task, SipDialogData* d);
void SIPDIALOG_WaitInviteRes_doSIPUAAlertReq(FsmTask* task, SipDialogData* d);
void SIPDIALOG_WaitInviteRes_doSIPUAInviteRes(FsmTask* task, SipDialogData* d);
void SIPDIALOG_WaitInviteRes_doSIPUAInviteDny(FsmTask* task, SipDialogData* d);
void SIPDIALOG_WaitInviteRes_ringingTimeout(FsmTask* task, SipDialogData* d);
void SIPDIALOG_WaitInviteRes_cancel(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u);
void SIPDIALOG_WaitOkAck_doSIPTransInd(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u);
void SIPDIALOG_WaitOkAck_ackArrived(FsmTask* task, SipDialogData* d);
// The 200 again (SIPTrans_200_Ok_Req) and the next retransmission time.
void SIPDIALOG_retransmitOk(FsmTask* task, SipDialogData* d);
void SIPDIALOG_startOkRetransmission(FsmTask* task, SipDialogData* d);

// ---- BYE, INFO, REFER, NOTIFY (sipdialog_requests.cpp) ---------------------------------------------

void SIPDIALOG_peerByeConnected(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u);
void SIPDIALOG_sendInfo(FsmTask* task, SipDialogData* d);
void SIPDIALOG_recvInfo(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u);
void SIPDIALOG_answerInfo(FsmTask* task, SipDialogData* d);
void SIPDIALOG_sendRefer(FsmTask* task, SipDialogData* d);
void SIPDIALOG_recvRefer(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u);
void SIPDIALOG_answerRefer(FsmTask* task, SipDialogData* d, bool accept);
void SIPDIALOG_sendReferNotify(FsmTask* task, SipDialogData* d);
void SIPDIALOG_sendNotify(FsmTask* task, SipDialogData* d);
void SIPDIALOG_recvNotify(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u);

// ---- re-INVITE and UPDATE (sipdialog_update.cpp) ---------------------------------------------------

void SIPDIALOG_Connected_doSIPUAUpdateReq(FsmTask* task, SipDialogData* d);
void SIPDIALOG_keepPendingUpdate(FsmTask* task, SipDialogData* d);
void SIPDIALOG_sendUpdate(FsmTask* task, SipDialogData* d, const SipBody* offer, bool sessionRefresh);
void SIPDIALOG_sendPendingUpdate(FsmTask* task, SipDialogData* d);
void SIPDIALOG_UpdateSent_doSIPTransCnf(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u);
void SIPDIALOG_UpdateSent_doSIPTransRej(FsmTask* task, SipDialogData* d, const SipTransRej* r);
void SIPDIALOG_UpdateSent_doSIPTransInd(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u);
void SIPDIALOG_UpdateSent_doSIPUAUpdateCnfAck(FsmTask* task, SipDialogData* d);
// A peer's re-INVITE or UPDATE; savedBuf: the saved request's buffer, which it
// keeps (true) when the request waits in the incoming table.
bool SIPDIALOG_handleNewSdp(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u, MsgBuf* savedBuf);
void SIPDIALOG_RecvNewSdp_doSIPUAUpdateRes(FsmTask* task, SipDialogData* d);
void SIPDIALOG_RecvNewSdp_doSIPUAUpdateDny(FsmTask* task, SipDialogData* d);
void SIPDIALOG_RecvNewSdp_doSIPTransInd(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u);
void SipDialog_RecvNewSdpWaitAck_doSIPTransInd(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u);
void SIPDIALOG_RecvNewSdpWaitAck_giveUp(FsmTask* task, SipDialogData* d);
void SIPDIALOG_RecvNewSdpWaitAck_ackArrived(FsmTask* task, SipDialogData* d);
// Glare back-off in milliseconds (a multiple of 10).
uint32_t SIPDIALOG_glareDelayMs(bool ownsCallId, uint32_t random);

// ---- session timer and commands (sipdialog_sessiontimer.cpp) ---------------------------------------

void SIPDIALOG_startSessionTimer(FsmTask* task, SipDialogData* d, uint32_t seconds);
void SIPDIALOG_stopSessionTimer(FsmTask* task, SipDialogData* d);
void SIPDIALOG_refreshSessionTimer(FsmTask* task, SipDialogData* d, const SipMsg* msg, bool weAreUac);
void SIPDIALOG_addSessionTimerHeaders(SipDialogData* d, SipMsg* msg, bool request, bool firstInvite);
void SIPDIALOG_RefreshSession(FsmTask* task, SipDialogData* d);
bool SIPDIALOG_timersOff(const SipDialogData* d);
extern const struct CmdTableRow SIPDIALOG_commands[];
