// The dialog species: 20 states and Common, configuration and reset, the
// busy answer, the secure-channel check, termination and the saved requests.
// The work of each call procedure lives in a file of its own
// (sipdialog_*.cpp); the state functions only name it.
#include <glib.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "sip/sipcmd.h"
#include "sip/sipmodule.h"
#include "sip/siptrans.h"
#include "sip/sipuabuild.h"
#include "sipdialog.h"
#include "sipdialogcall.h"
#include "sipfsmhelpers.h"

// Runs one SIP dialog as a state machine. A message enters the handler stored in d->state, which
// first drops a superseded timer message, then acts on the signals it knows and leaves the rest to
// Common. Requests parked in d->saved are worked off by a message the dialog sends to itself, so
// the state reached by then decides how they are answered. A call ends in terminate, which reports
// to the user agent and leaves the dialog in Terminated until SIPUA_Term_Res resets it to Ready.
// The external functions at the end give the call procedures the same helpers the states use.
#define SIPDIALOG_WARNING() \
    g_log("SIP", G_LOG_LEVEL_WARNING, "SIP_WARNING, File: %s, Line %d\n", "sipdialogfsm", __LINE__)

namespace {

using sipspecies::newBuf;
using sipspecies::nextTimerValue;
using sipspecies::payload;
using sipspecies::post;
using sipspecies::postEmpty;
using sipspecies::selfMsg;
using sipspecies::stopValuedTimer;

// Ten minutes, handed to the session timer when an outgoing INVITE is under way. The early states
// read that timer's expiry as "no answer came"; in a state that leaves the signal to Common the
// same expiry means a session refresh.
constexpr uint32_t kAnswerGuardSeconds = 600;

void Common(FsmTask* task);
void Idle(FsmTask* task);
void Ready(FsmTask* task);
void InviteSent(FsmTask* task);
void RecvdProv(FsmTask* task);
void CancelSent(FsmTask* task);
void CanceledWaitInvResp(FsmTask* task);
void WaitCancelResp(FsmTask* task);
void OkWaitCnfAck(FsmTask* task);
void WaitDialogAlloc(FsmTask* task);
void WaitInviteRes(FsmTask* task);
void CanceledWaitByeRes(FsmTask* task);
void WaitOkAck(FsmTask* task);
void Connected(FsmTask* task);
void UpdateSent(FsmTask* task);
void RecvNewSdp(FsmTask* task);
void RecvNewSdpWaitAck(FsmTask* task);
void WaitByeRes(FsmTask* task);
void ByeSent(FsmTask* task);
void CleanupByeSent(FsmTask* task);
void Terminated(FsmTask* task);

// The position of a row must equal its number: SIPDIALOG_enter uses the state id as an index into
// this array. A new state goes at the end, or the ids in SipDialogStateId must move with the rows.
const FsmStateRow kStates[] = {
    {0, "Common", Common},
    {1, "Idle", Idle},
    {2, "Ready", Ready},
    {3, "Invite_Sent", InviteSent},
    {4, "Recvd_Prov", RecvdProv},
    {5, "Cancel_Sent", CancelSent},
    {6, "Canceled_Wait_Inv_Resp", CanceledWaitInvResp},
    {7, "Wait_Cancel_Resp", WaitCancelResp},
    {8, "OK_Wait_Cnf_Ack", OkWaitCnfAck},
    {9, "Wait_Dialog_Alloc", WaitDialogAlloc},
    {10, "Wait_Invite_Res", WaitInviteRes},
    {11, "Canceled_Wait_Bye_Res", CanceledWaitByeRes},
    {12, "Wait_Ok_Ack", WaitOkAck},
    {13, "Connected", Connected},
    {14, "Update_Sent", UpdateSent},
    {15, "Recv_NewSdp", RecvNewSdp},
    {16, "RecvNewSdp_Wait_Ack", RecvNewSdpWaitAck},
    {17, "Wait_Bye_Res", WaitByeRes},
    {18, "Bye_Sent", ByeSent},
    {19, "Cleanup_Bye_Sent", CleanupByeSent},
    {20, "Terminated", Terminated},
};
constexpr int kStateCount = int(sizeof kStates / sizeof kStates[0]);

SipDialogData* privOf(FsmTask* task) { return static_cast<SipDialogData*>(task->privData); }

// State changes after construction go through here, with a handler that has a row in kStates.
// SIPDIALOG_stateOf finds the state id by comparing d->state with those rows, so a handler without
// a row would be reported as 0.
void setState(SipDialogData* d, FsmStateJob next) {
    fsm_stateTableEnter(kStates, kStateCount, d->self, &d->state, next);
}

// The low 15 bits carry the dialog's own cookie; the bits above them are dropped before comparing.
// For example 0x38005 gives 5, and the -1 that cookieOf returns for an unusable payload gives
// 0x7fff.
int cookieValue(int32_t cookie) { return int(uint32_t(cookie) & 0x7fffu); }

// ---- timers -------------------------------------------------------------------------------------

uint32_t SipDialogData::*timerId(int kind) {
    // Maps a timer kind to the field that holds its id. This switch and the one in timerSignal
    // must agree, default included, because staleTimer goes from signal to kind to field; a
    // mismatch would clear the id of a different timer.
    switch (kind) {
    case SIPDIALOG_TIMER_SESSION: return &SipDialogData::sessionTimer;
    case SIPDIALOG_TIMER_RINGING: return &SipDialogData::ringingTimer;
    case SIPDIALOG_TIMER_RETRANS: return &SipDialogData::retransTimer;
    default: return &SipDialogData::giveUpTimer;
    }
}

// The signal identifies the kind on the way back, so two kinds must not share one. Anything but
// the three named kinds is treated as the give-up timer.
uint32_t timerSignal(int kind) {
    switch (kind) {
    case SIPDIALOG_TIMER_SESSION: return SIP_Session_Timeout;
    case SIPDIALOG_TIMER_RINGING: return SIP_Ringing_Timeout;
    case SIPDIALOG_TIMER_RETRANS: return SIP_Retrans_Timeout;
    default: return SIP_Max_Retrans_Timeout;
    }
}

// Inverts timerSignal by trying kinds 0 to 3, the same numbers that index timerValue. The result
// -1 tells staleTimer that the message is not a timer's and has to pass.
int timerKindOf(uint32_t signal) {
    for (int k = 0; k < 4; ++k)
        if (timerSignal(k) == signal) return k;
    return -1;
}

// One counter serves the timers of all dialogs, so a restarted timer gets a different value from
// the one it replaces. Zero is reserved: staleTimer reads a stored 0 as "not running".
uint32_t g_timerSerial;

void stopTimer(FsmTask* task, SipDialogData* d, int kind) {
    stopValuedTimer(task, d->*timerId(kind), d->timerValue[kind]);
}

// Each timer carries a value of its own, so one that was already queued
// when it was stopped is dropped instead of firing into the next state.
void startTimerMs(FsmTask* task, SipDialogData* d, int kind, uint32_t ms) {
    // The old timer has to be stopped while its id is still in the field; the assignments below
    // overwrite it, and after that it could no longer be cancelled.
    stopTimer(task, d, kind);
    d->timerValue[kind] = nextTimerValue(g_timerSerial);
    d->*timerId(kind) = fsm_startTimer(task, ms, timerSignal(kind), d->timerValue[kind]);
}

// True for a timer message that no running timer of this dialog sent.
bool staleTimer(FsmTask* task, SipDialogData* d) {
    // Compares the value in the message with the one stored for that kind. Say a timer was started
    // with value 7 and restarted with 8: a queued message carrying 7 does not match and is
    // dropped, while the one carrying 8 passes to the state.
    const int kind = timerKindOf(task->signal);
    if (kind < 0) return false;
    const auto* value = payload<uint32_t>(task);
    if (value && d->timerValue[kind] != 0 && *value == d->timerValue[kind]) {
        // A matching expiry uses the timer up: id and value are cleared before the state sees the
        // signal. So this check may run just once per message, as a second run would find 0 and
        // call the same expiry stale. Wait_Ok_Ack also relies on the cleared value to know that
        // the give-up timer has fired.
        d->*timerId(kind) = 0;
        d->timerValue[kind] = 0;
        return false;
    }
    fsm_log(d->log, FSM_LOG_TRACE, "SipDialog(ui=%d,s=%d) stale %s dropped", SIPDIALOG_IDS(d),
            fsm_getSignalName(task->signal));
    return true;
}

// ---- shared actions -----------------------------------------------------------------------------

void sendCallRef(FsmTask* task, SipDialogData* d, uint32_t signal) {
    SipDialogCallRefMsg* m;
    MsgBuf* buf = newBuf(task, &m);
    // The reference is copied as it stands now. Since terminate sets call.stackID to -1, a message
    // that must name the call has to be sent before terminate runs.
    m->ref = d->call;
    post(task, signal, d->ownerAddr, buf);
}

void sendReason(FsmTask* task, SipDialogData* d, uint32_t signal, int kind, int status, const char* text) {
    SipDialogReasonMsg* m;
    MsgBuf* buf = newBuf(task, &m);
    m->ref = d->call;
    SipReason_set(&m->reason, kind, status, text);
    post(task, signal, d->ownerAddr, buf);
}

// Note BYE: the application learns at once; the BYE or CANCEL follows when the running exchange ends.
void noteBye(FsmTask* task, SipDialogData* d) {
    sendCallRef(task, d, SIPUA_Bye_Cnf);
    // Remembers that SIPUA_Bye_Cnf has already gone out. Bye_Sent checks this flag so that the
    // application does not get a second one, and Wait_Ok_Ack uses it to send the BYE itself once
    // the wait for the ACK is over.
    d->byeRequested = 1;
}

void freeAuthEntries(SipDialogData* d) {
    // Empties the whole table, entries in use or not, so no authentication state of this call is
    // left for the next call that runs in the same dialog.
    for (SipDialogAuthEntry& e : d->auth) {
        e.inUse = 0;
        SIPAUTH_resetState(&e.state);
    }
}

void terminate(FsmTask* task, SipDialogData* d) {
    SipDialogTermInd* m;
    MsgBuf* buf = newBuf(task, &m);
    // The order matters: the indication takes the call reference before stackID is set to -1
    // below, otherwise the user agent could not tell which call ended. The transfer flag is copied
    // into the message but stays set in the dialog, because Terminated still needs it to pass on
    // NOTIFY requests.
    m->ref = d->call;
    m->transferInProgress = d->transferInProgress;
    post(task, SIPUA_Term_Ind, d->uaAddr, buf);
    d->call.stackID = -1;
    freeAuthEntries(d);
    setState(d, Terminated);
}

// Does not touch the list itself but queues a signal to this dialog. Callers that change state
// first therefore get the saved requests treated by the new state: after a move to Connected they
// are offers, after a move to Bye_Sent they get the busy answer.
void processSaved(FsmTask* task) { selfMsg(task, SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND); }

// A response to request, handed to the layer; retryAfter 0 adds no Retry-After.
bool respond(FsmTask* task, SipDialogData* d, const SipTransUserMsg* request, int status, const char* reason,
             int cookie, uint32_t retryAfter) {
    // The buffer belongs to this function until post hands it on. If the response cannot be built
    // it goes back to the pool and the caller gets false; nothing has been sent then.
    MsgBuf* buf = fsm_getBuf(task, sizeof(SipTransUserMsg));
    auto* u = static_cast<SipTransUserMsg*>(fsm_msgData(buf));
    // Clears just the fields in front of Msg; the message itself is filled by
    // SIPDIALOG_makeResponse below.
    memset(u, 0, offsetof(SipTransUserMsg, Msg));
    if (!SIPDIALOG_makeResponse(task, d, &u->Msg, &request->Msg, status, reason, request->iTransId, nullptr)) {
        fsm_returnMsgBuf(task, buf);
        return false;
    }
    if (retryAfter) {
        // When no Retry-After header can be added, the response still goes out without it; the
        // missing header is not treated as a failure.
        if (SipHdrSlot* ra = SipMsg_addHeader(&u->Msg, SIPHDR_RETRY_AFTER)) {
            ra->number.value = retryAfter;
            ra->number.flags = 1;
        }
    }
    SIPDIALOG_outgoingStep(d, &u->Msg);
    u->iTransId = request->iTransId;
    // The cookie chosen by the caller comes back if the layer rejects this response. With
    // SIPDIALOG_COOKIE_CALL a state such as Wait_Invite_Res takes the rejection as the end of the
    // call, so answers that do not decide the call's fate use another cookie.
    u->iUserRef = SipDialog_cookie(int(d->self.instance), cookie);
    NetAddr_init(&u->RemoteAddr);
    NetAddr_init(&u->LocalAddr);
    u->bSecure = d->secure;
    u->iProfile = d->profile;
    post(task, SIPTrans_Res, d->trLayAddr, buf);
    return true;
}

// Guards the paths that answer or dispatch by request method. A response arriving there is logged
// and refused, as a response must not itself be answered.
bool isRequest(const SipTransUserMsg* u) {
    if (SipMsg_isRequest(&u->Msg)) return true;
    SIPDIALOG_WARNING();
    return false;
}

// The busy answer: 480 with Retry-After 10.
void busy(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u) {
    // Accepts null, so busyIndication can pass on the payload without checking it. This answer
    // leaves the dialog state as it is.
    if (!u || !isRequest(u)) return;
    fsm_log(d->log, FSM_LOG_WARNING, "SipDialog(ui=%d,s=%d) W Ignoring transaction!", SIPDIALOG_IDS(d));
    if (SipMsg_getMethod(&u->Msg) == SIPMETHOD_ACK) return;  // an ACK is never answered
    if (!respond(task, d, u, 480, "Temporarily Unavailable - Busy", SIPDIALOG_COOKIE_OTHER, SIPDIALOG_BUSY_RETRY_AFTER))
        fsm_log(d->log, FSM_LOG_ERROR, "SIPDIALOG_doIgnoreTransInd, unable to create repsonse");
}

void busyIndication(FsmTask* task, SipDialogData* d) { busy(task, d, payload<SipTransUserMsg>(task)); }

// A received request a state handles itself: checked, or null when it is dropped.
const SipTransUserMsg* handledRequest(FsmTask* task, SipDialogData* d) {
    const auto* u = payload<SipTransUserMsg>(task);
    // Three checks in order: a usable payload, a request rather than a response, and
    // SIPDIALOG_verifyEnc on the channel the request came over. A request that fails is dropped
    // without an answer, and callers just return on null.
    if (!u || !isRequest(u) || !SIPDIALOG_verifyEnc(d, u->bSecure != 0)) return nullptr;
    return u;
}

const char* methodText(const SipTransUserMsg* u) {
    const char* m = SipMsg_getMethodText(&u->Msg);
    return m ? m : "?";
}

int32_t cookieOf(FsmTask* task) {
    // A rejection has a message layout of its own, so the signal decides which type the payload is
    // read as. Callers use this for confirmations and rejections; other signals would be read as
    // SipTransUserMsg whatever they carry.
    switch (task->signal) {
    case SIPTrans_Rej: {
        const auto* r = payload<SipTransRej>(task);
        return r ? r->iUserRef : -1;
    }
    default: {
        const auto* u = payload<SipTransUserMsg>(task);
        return u ? u->iUserRef : -1;
    }
    }
}

// True for the exchanges that decide the call, such as the BYE built by sendBye. A confirmation or
// rejection with another cookie belongs to a side request and must not end the call.
bool isCallCookie(FsmTask* task) { return cookieValue(cookieOf(task)) == SIPDIALOG_COOKIE_CALL; }

// Each saved request in order, freed after fn has seen it.
template <typename Fn>
void drainSaved(SipDialogData* d, Fn fn) {
    // Runs until the list is empty, even if fn changes the state. The buffer is freed straight
    // after fn returns, so fn must not keep the pointer; savedNewSdp has its own loop because its
    // handler may want to keep the buffer. A buffer too short for the structure is freed without
    // being shown to fn.
    while (MsgBuf* buf = blRemHead(&d->saved)) {
        const SipTransUserMsg* u =
            buf->len >= sizeof(SipTransUserMsg) ? static_cast<const SipTransUserMsg*>(fsm_msgData(buf)) : nullptr;
        if (u) fn(u);
        sys_freeBuf(buf);
    }
}

void savedBusy(FsmTask* task, SipDialogData* d) {
    drainSaved(d, [&](const SipTransUserMsg* u) { busy(task, d, u); });
}

// Saved UPDATEs as the peer's offers (others dropped); what is left after a
// state change waits for the new state's handler.
void savedNewSdp(FsmTask* task, SipDialogData* d) {
    // The loop goes on only while the state is the one it began in. An UPDATE that moves the
    // dialog from Connected to Recv_NewSdp, say, stops it, and the requests behind it stay in
    // d->saved rather than being handled as if no offer were open.
    const FsmStateJob at = d->state;
    while (d->state == at) {
        MsgBuf* buf = blRemHead(&d->saved);
        if (!buf) return;
        const SipTransUserMsg* u =
            buf->len >= sizeof(SipTransUserMsg) ? static_cast<const SipTransUserMsg*>(fsm_msgData(buf)) : nullptr;
        // Ownership hangs on this flag: when SIPDIALOG_handleNewSdp returns true it has kept the
        // buffer, and freeing it here would leave the incoming table with a dangling pointer. In
        // the other cases the buffer is freed in this loop.
        bool kept = false;
        if (u && SipMsg_isRequest(&u->Msg) && SipMsg_getMethod(&u->Msg) == SIPMETHOD_UPDATE)
            kept = SIPDIALOG_handleNewSdp(task, d, u, buf);
        if (!kept) sys_freeBuf(buf);
    }
}

// Saved requests of method answered with status (others dropped).
void savedAnswer(FsmTask* task, SipDialogData* d, int method, int method2, int status, const char* reason, int cookie,
                 bool retryAfter) {
    drainSaved(d, [&](const SipTransUserMsg* u) {
        // Two methods can be given; a caller interested in one passes it twice. Requests with
        // another method fall through to drainSaved, which frees them unanswered.
        const int m = SipMsg_getMethod(&u->Msg);
        // The delay is 2 to 5 seconds, picked anew for each answer: a random number of 7 gives 2 +
        // 7 % 4 = 5. Without the flag the value is 0, for which respond adds no header.
        if (m == method || m == method2)
            respond(task, d, u, status, reason, cookie, retryAfter ? 2u + (SIP_random16() % 4u) : 0u);
    });
}

// The BYE of an established call, with the application's reason.
void sendBye(FsmTask* task, SipDialogData* d, const SipReason* reason) {
    // The reason travels through fields of the dialog, set just before the BYE is built. With null
    // they are left untouched here.
    if (reason) {
        d->byeReasonCode = reason->status;
        g_free(d->byeReasonText);
        // Copies at most the size of the array, so a text that fills it without a terminator is
        // still read within bounds, and the copy gets its own terminator.
        d->byeReasonText = g_strndup(reason->text, sizeof reason->text);
    }
    SipMsg* bye = static_cast<SipMsg*>(g_malloc(sizeof(SipMsg)));
    SIPDIALOG_createRequest(d, bye, SIPMETHOD_BYE, true, nullptr);
    // Cleared as soon as the BYE is built, so that a later request of this dialog does not carry
    // the same reason. Setting the pointer to null also keeps a later g_free from freeing the text
    // twice.
    d->byeReasonCode = 0;
    g_free(d->byeReasonText);
    d->byeReasonText = nullptr;
    // The message is freed on the next line, so SIPDIALOG_sendRequest must not hold on to the
    // pointer. The call cookie is what lets Bye_Sent recognise the answer.
    SIPDIALOG_sendRequest(task, d, bye, SIPDIALOG_COOKIE_CALL);
    g_free(bye);
}

// Connected, OK_Wait_Cnf_Ack and Recv_NewSdp: the application ends the call.
void byeFromApplication(FsmTask* task, SipDialogData* d) {
    const auto* req = payload<SipDialogByeReq>(task);
    // The application gets its confirmation right away, not when the peer answers the BYE. Setting
    // byeRequested afterwards stops Bye_Sent from confirming again. A request without a usable
    // payload still ends the call, just without a reason.
    sendCallRef(task, d, SIPUA_Bye_Cnf);
    d->byeRequested = 1;
    SIPDIALOG_sendBye(task, d, req ? &req->reason : nullptr);
}

// A BYE from the peer before the call is up: 200, then the application is told.
void peerBye(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u) {
    respond(task, d, u, 200, "OK", SIPDIALOG_COOKIE_CALL, 0);
    sendReason(task, d, SIPUA_Bye_Ind, SIPDIALOG_REASON_PEER_BYE, 0, "");
    // In the early states this timer is the answer guard. Left running, it would expire in
    // Wait_Bye_Res, which passes the signal to Common, and Common would try to refresh the session
    // of a call that is ending.
    stopTimer(task, d, SIPDIALOG_TIMER_SESSION);
    setState(d, WaitByeRes);
}

void unknownRequest(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u, const char* format) {
    // The format comes from the caller and must take two integers and a string, in that order: the
    // two from SIPDIALOG_IDS and the method text.
    fsm_log(d->log, FSM_LOG_ERROR, format, SIPDIALOG_IDS(d), methodText(u));
    respond(task, d, u, 500, "Server Internal Error", SIPDIALOG_COOKIE_ERROR, 0);
    (void)task;
}

// The kept ACK again, with the CSeq number of a retransmitted 2xx.
void resendAck(FsmTask* task, SipDialogData* d) {
    const auto* u = payload<SipTransUserMsg>(task);
    // Without a kept ACK there is nothing to repeat, and the retransmitted 2xx goes unanswered
    // here.
    if (!u || !SipMsg_isValid(&d->ack)) return;
    SipTransUserMsg* out;
    MsgBuf* buf = fsm_getBuf(task, sizeof(SipTransUserMsg));
    out = static_cast<SipTransUserMsg*>(fsm_msgData(buf));
    memset(out, 0, offsetof(SipTransUserMsg, Msg));
    SipMsg_copy(&out->Msg, &d->ack);
    const SipHdrSlot* answered = SipMsg_getHeader(&u->Msg, SIPHDR_CSEQ);
    SipHdrSlot* cseq = SipMsg_getHeader(&out->Msg, SIPHDR_CSEQ);
    // The number is taken from the 2xx being answered, so that the ACK matches the INVITE it
    // belongs to. The kept copy is changed as well and stays in step with the one sent.
    if (answered && cseq) {
        cseq->cseq.number = answered->cseq.number;
        SipMsg_getHeader(&d->ack, SIPHDR_CSEQ)->cseq.number = answered->cseq.number;
    }
    SIPDIALOG_outgoingStep(d, &out->Msg);
    // The ACK of a 2xx is not part of the INVITE transaction, so no transaction id is given.
    out->iTransId = -1;
    out->iUserRef = SipDialog_cookie(int(d->self.instance), SIPDIALOG_COOKIE_CALL);
    NetAddr_init(&out->RemoteAddr);
    NetAddr_init(&out->LocalAddr);
    out->bSecure = d->secure;
    out->iProfile = d->profile;
    post(task, SIPTrans_200_Ack_Req, d->trLayAddr, buf);
}

// Tells whether a call was set up after all. A request logs a warning and counts as "no", just
// like a status outside 200 to 299.
bool isFinal2xx(const SipTransUserMsg* u) {
    if (SipMsg_isRequest(&u->Msg)) {
        SIPDIALOG_WARNING();
        return false;
    }
    const uint16_t status = SipMsg_getStatusCode(&u->Msg);
    return status >= 200 && status < 300;
}

// ---- configuration and commands -----------------------------------------------------------------

bool takeConfig(FsmTask* task, SipDialogData* d, bool full) {
    // The payload is null when the message cannot hold a SipConfig. Then nothing is changed, no
    // confirmation is sent, and Idle stays in Idle because of the false result.
    const auto* cfg = payload<SipConfig>(task);
    if (!cfg) {
        fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) E configuration too short (%u bytes)", SIPDIALOG_IDS(d),
                task->msg ? task->msg->len : 0u);
        return false;
    }
    if (full) {
        SipDialogData_configure(d, cfg);
        // The sender of the full configuration becomes the user agent address, which terminate
        // uses for SIPUA_Term_Ind. A later partial configuration in Ready changes two settings and
        // leaves this address alone.
        d->uaAddr = task->sender;
    } else {
        d->features = cfg->serverQuirks;
        d->contactTransport = cfg->profile.eDefaultTransport;
    }
    fsm_setLogLevel(d->log, fsm_logLevelFromTrace(task));
    postEmpty(task, SIP_Config_Cnf, task->sender);
    return true;
}

// ---- Common -------------------------------------------------------------------------------------

void Common(FsmTask* task) {
    // There is no stale-timer check here because the calling state has already made it; a second
    // check would drop a valid session timeout.
    SipDialogData* d = privOf(task);
    switch (task->signal) {
    case SIP_Reset_To_Idle_Req:
        // The confirmation goes out last, so whoever asked can count on the dialog being idle and
        // its data reset when it arrives.
        setState(d, Idle);
        SipDialogData_reset(d);
        postEmpty(task, SIP_Reset_To_Idle_Cnf, task->sender);
        return;
    case SIPUA_XTo_Connected:
        // The state changes before the saved requests are queued, so they are handled as offers on
        // a connected call.
        setState(d, Connected);
        processSaved(task);
        return;
    case SIPUA_Set_Allow_Event: {
        const auto* m = payload<SipDialogAllowEventMsg>(task);
        if (!m) return;
        char event[SIPDIALOG_EVENT_TEXT];
        // The precision bounds the read to the array in the message, which need not be terminated.
        // The target buffer always gets a terminator, and a longer name is cut to fit.
        snprintf(event, sizeof event, "%.*s", int(sizeof m->event), m->event);
        if (!SipDialog_addAllowEvent(event))
            fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) Maximum number of supported headers exceeded!",
                    SIPDIALOG_IDS(d));
        return;
    }
    case SIPUA_Reset_Allow_Event: SipDialog_resetAllowEvents(); return;
    case SIPUA_Info_Res:
    case SIPUA_Info_Dny: SIPDIALOG_answerInfo(task, d); return;
    case SIPUA_SipFrag_Ind:
    case SIPUA_SipFrag_Req: SIPDIALOG_sendReferNotify(task, d); return;
    case SIP_Notify_Req: SIPDIALOG_sendNotify(task, d); return;
    case SIPUA_Multiple200_Ind: SIPDIALOG_handleMultiple200(task, d); return;
    case SIPTrans_Auth_Challenge:
        if (const auto* c = payload<SipTransAuthChallenge>(task)) SIPDIALOG_handleAuthChallenge(task, d, c);
        return;
    case SIP_Session_Timeout: SIPDIALOG_RefreshSession(task, d); return;
    case CMD_Ignore: return;
    case CMD_Exec_Req: sipspecies::runCommandLine(task, SIPDIALOG_commands, d); return;
    default: fsm_unexpectedMsg(task, task->msg);
    }
}

// ---- states -------------------------------------------------------------------------------------

#define DIALOG_STATE_BEGIN           \
    SipDialogData* d = privOf(task); \
    if (staleTimer(task, d)) return;

void Idle(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    case SIP_Int_Config_Req:
        // The dialog leaves Idle only after a configuration was accepted. The signals that start a
        // call are known to Ready, so until then they end up in Common as unexpected.
        if (takeConfig(task, d, true)) setState(d, Ready);
        return;
    default: Common(task);
    }
}

void Ready(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    case SIP_Int_Config_Req: takeConfig(task, d, false); return;
    case SIPUA_Invite_Req: SIPDIALOG_Ready_doSIPUAInviteReq(task, d); return;
    case SIPUA_Outgoing_OK:
        // The session timer does double duty: until the call is answered it limits the wait, and
        // earlyCommon sends its expiry to SIPDIALOG_answerGuardExpired.
        SIPDIALOG_startSessionTimer(task, d, kAnswerGuardSeconds);
        setState(d, InviteSent);
        return;
    case SIPUA_Recv_Invite_Req: SIPDIALOG_Ready_doSIPUARecvInviteReq(task, d); return;
    case SIPUA_Incoming_OK: setState(d, WaitDialogAlloc); return;
    case SIPUA_Terminate: terminate(task, d); return;
    // Swallowed on purpose: Common would turn these into a NOTIFY, but in Ready there is no call
    // to send one in.
    case SIPUA_SipFrag_Ind:
    case SIPUA_SipFrag_Req: return;
    default: Common(task);
    }
}

// A 2xx to our PRACK, and the answers to the other requests of an early dialog.
void earlyOtherResponse(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u) {
    // The outgoing table tells which request the cookie stands for. For a PRACK a 2xx first
    // evaluates the authentication entry and then frees it; the other way round there would be
    // nothing left to evaluate. Whatever the request was, the response then goes on to the general
    // handling.
    if (!SipMsg_isRequest(&u->Msg) &&
        SIPMSGTAB_Out_get(&d->outgoing, cookieValue(u->iUserRef)) == SIPDIALOG_OUT_PRACK) {
        const int status = SipMsg_getStatusCode(&u->Msg);
        if (status >= 200 && status < 300) {
            SIPDIALOG_authEvaluate(d, &u->Msg);
            d->prackAnswered = 1;
            SIPDIALOG_authFreeFor(d, &u->Msg);
        }
    }
    SIPDIALOG_handleOutgoingTransRes(task, d, u);
}

// The branch of an INVITE the user agent re-sent, from the first answer to it.
void adoptResentInviteBranch(SipDialogData* d, const SipMsg* rsp) {
    // Does something only while no branch is stored, so the first matching answer wins. If the
    // INVITE went out again with CSeq 102, a late answer to 101 fails the number check below and
    // cannot supply the branch of the old transaction.
    if (d->inviteBranch || SipMsg_isRequest(rsp) || SipMsg_getCSeqMethod(rsp) != SIPMETHOD_INVITE) return;
    const SipHdrSlot* sent = SipMsg_getHeader(&d->invite, SIPHDR_CSEQ);
    const SipHdrSlot* got = SipMsg_getHeader(rsp, SIPHDR_CSEQ);
    if (!sent || !got || sent->cseq.number != got->cseq.number) return;
    const char* branch = SIPDIALOG_topBranch(rsp);
    if (branch && branch[0]) SIPDIALOG_setInviteBranch(d, branch);
}

// What Invite_Sent and Recvd_Prov share.
bool earlyCommon(FsmTask* task, SipDialogData* d) {
    // Returns true when the signal has been dealt with, even if its payload was unusable; false
    // lets the calling state go on to Common. The states test their own signals first, so an entry
    // there takes precedence over one here.
    switch (task->signal) {
    case SIPUA_Bye_Req: SIPDIALOG_cancelCall(task, d); return true;
    case SIPUA_Outgoing_OK: setState(d, OkWaitCnfAck); return true;
    case SIPUA_Fail: setState(d, CleanupByeSent); return true;
    case SIPUA_Terminate: terminate(task, d); return true;
    case SIPTrans_Cnf:
    case SIPTrans_Prov_Cnf:
        if (const auto* u = payload<SipTransUserMsg>(task)) {
            // The call cookie separates answers to the INVITE from answers to other requests of
            // the early dialog, such as PRACK. Mixing them up would let a 200 to a PRACK pass for
            // an answered call.
            if (isCallCookie(task)) {
                // Must come before the response is handled, so that a CANCEL sent from then on can
                // name the right transaction.
                adoptResentInviteBranch(d, &u->Msg);
                if (task->signal == SIPTrans_Cnf && !SipMsg_isRequest(&u->Msg) && SipMsg_getStatusCode(&u->Msg) >= 200)
                    SIPDIALOG_sendAllowedEventsIndication(task, d, &u->Msg);
                SIPDIALOG_handleInviteResponse(task, d, u);
            } else {
                earlyOtherResponse(task, d, u);
            }
        }
        return true;
    case SIPTrans_Rej:
        if (isCallCookie(task)) {
            if (const auto* r = payload<SipTransRej>(task)) SIPDIALOG_inviteTransRej(task, d, r);
        } else if (const auto* r = payload<SipTransRej>(task)) {
            SIPDIALOG_handleOutgoingTransRej(task, d, r);
        }
        return true;
    case SIP_Session_Timeout: SIPDIALOG_answerGuardExpired(task, d); return true;
    default: return false;
    }
}

void InviteSent(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    case SIPUA_Prov_Ind:
        if (task->msg) {
            post(task, SIPUA_Prov_Ind, d->ownerAddr, task->msg);
        }
        // The state advances even when the indication has no message to pass on to the owner.
        setState(d, RecvdProv);
        return;
    case SIPUA_Set_CSeq:
        if (const auto* m = payload<SipDialogNumberMsg>(task)) {
            // The number is stored twice, as the dialog's counter and in the kept INVITE. The
            // second is the one adoptResentInviteBranch compares with the answers.
            d->localCSeq = m->value;
            // The user agent re-sent our INVITE with this CSeq and a branch of its
            // own, learnt from the first answer: a CANCEL must name that transaction.
            if (SipHdrSlot* c = SipMsg_getHeader(&d->invite, SIPHDR_CSEQ)) c->cseq.number = uint32_t(m->value);
            // Forgets the branch of the first INVITE; as long as it is set,
            // adoptResentInviteBranch does not look at any answer.
            SIPDIALOG_setInviteBranch(d, nullptr);
        }
        return;
    case SIPUA_ProxyAuth_Fatal:
        if (const auto* m = payload<SipDialogNumberMsg>(task)) SIPDIALOG_proxyAuthFatal(task, d, m->value);
        return;
    // No provisional answer has been seen yet, so requests from the peer get the busy answer.
    // Recvd_Prov, by contrast, accepts a BYE or an UPDATE.
    case SIPTrans_Ind: busyIndication(task, d); return;
    case SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND: savedBusy(task, d); return;
    default:
        if (!earlyCommon(task, d)) Common(task);
    }
}

void RecvdProv(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    case SIPUA_Prov_Ind:
        if (task->msg) {
            post(task, SIPUA_Prov_Ind, d->ownerAddr, task->msg);
        }
        return;
    case SIPTrans_Ind: {
        const SipTransUserMsg* u = handledRequest(task, d);
        if (!u) return;
        switch (SipMsg_getMethod(&u->Msg)) {
        case SIPMETHOD_BYE: peerBye(task, d, u); return;
        // The null buffer says that this request did not come from the saved list, so there is no
        // saved buffer to hand over.
        case SIPMETHOD_UPDATE: SIPDIALOG_handleNewSdp(task, d, u, nullptr); return;
        default: unknownRequest(task, d, u, "SipDialog(ui=%d,s=%d) F Unknown request for state: %s"); return;
        }
    }
    case SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND: savedNewSdp(task, d); return;
    default:
        if (!earlyCommon(task, d)) Common(task);
    }
}

void CancelSent(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    case SIPUA_Bye_Req: noteBye(task, d); return;
    case SIPTrans_Cnf:
        if (const auto* u = payload<SipTransUserMsg>(task)) SIPDIALOG_handleCancelResponse(task, d, u);
        return;
    case SIPTrans_Prov_Cnf: return;
    case SIPTrans_Rej:
        // If the exchange itself fails there is no answer left to wait for and the dialog ends.
        // Rejections of other requests are ignored.
        if (isCallCookie(task)) terminate(task, d);
        return;
    case SIPTrans_Ind: busyIndication(task, d); return;
    case SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND: savedBusy(task, d); return;
    default: Common(task);
    }
}

void cancelRej(FsmTask* task, SipDialogData* d) {
    if (isCallCookie(task))
        terminate(task, d);
    else
        fsm_log(d->log, FSM_LOG_INFO, "SipDialog(ui=%d,s=%d) Cancel handle of trans rej for non-invite request",
                SIPDIALOG_IDS(d));
}

void CanceledWaitInvResp(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    case SIPUA_Bye_Req: noteBye(task, d); return;
    case SIPTrans_Cnf: {
        const auto* u = payload<SipTransUserMsg>(task);
        if (!u) return;
        // The CANCEL may cross with the peer's 2xx. The call then exists on the peer's side and
        // has to be acknowledged and ended with a BYE; simply terminating would leave the peer in
        // an open call. Any other confirmation means no call came about.
        if (isFinal2xx(u)) {
            SIPDIALOG_ackAndBye(task, d, &u->Msg);
            setState(d, CleanupByeSent);
        } else {
            terminate(task, d);
        }
        return;
    }
    case SIPTrans_Rej: cancelRej(task, d); return;
    case SIPTrans_Ind: busyIndication(task, d); return;
    case SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND: savedBusy(task, d); return;
    default: Common(task);
    }
}

void WaitCancelResp(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    case SIPUA_Bye_Req: noteBye(task, d); return;
    // Ends on any confirmation without looking at the status: nothing that could still be undone
    // depends on it.
    case SIPTrans_Cnf: terminate(task, d); return;
    case SIPTrans_Rej: cancelRej(task, d); return;
    case SIPTrans_Ind: busyIndication(task, d); return;
    case SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND: savedBusy(task, d); return;
    default: Common(task);
    }
}

void OkWaitCnfAck(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    case SIPUA_Invite_Cnf_Ack: SIPDIALOG_doInviteCnfAck(task, d); return;
    case SIPUA_Bye_Req: byeFromApplication(task, d); return;
    case SIPTrans_Ind: {
        const SipTransUserMsg* u = handledRequest(task, d);
        if (!u) return;
        switch (SipMsg_getMethod(&u->Msg)) {
        case SIPMETHOD_INVITE:
        // The INVITE's own offer exchange is still waiting for the application's acknowledgement,
        // so a new offer is put off with 491. The error cookie keeps a rejected answer from being
        // taken for a failure of the call.
        case SIPMETHOD_UPDATE: respond(task, d, u, 491, "Request Pending", SIPDIALOG_COOKIE_ERROR, 0); return;
        case SIPMETHOD_BYE: peerBye(task, d, u); return;
        case SIPMETHOD_INFO: SIPDIALOG_recvInfo(task, d, u); return;
        default: unknownRequest(task, d, u, "SipDialog(ui=%d,s=%d) Unknown request in OKWaitCnfAck: %s"); return;
        }
    }
    // Ignored here, while Connected answers it with the kept ACK: in this state the application
    // has not yet given the go-ahead for the ACK.
    case SIPTrans_200_Ok_Ind: return;
    case SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND:
        savedAnswer(task, d, SIPMETHOD_UPDATE, SIPMETHOD_UPDATE, 491, "Request Pending", SIPDIALOG_COOKIE_ERROR, false);
        return;
    default: Common(task);
    }
}

void WaitDialogAlloc(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    case SIPUA_Dialog_Allocated: SIPDIALOG_WaitDialogAlloc_doSIPUADialogAllocated(task, d); return;
    case SIPTrans_Ind: {
        const SipTransUserMsg* u = handledRequest(task, d);
        if (u) unknownRequest(task, d, u, "SipDialog(ui=%d,s=%d) Unknown request in WaitInviteAlloc: %s");
        return;
    }
    case SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND:
        // Requests saved before the dialog was allocated are thrown away with a warning; no answer
        // is sent.
        drainSaved(d, [](const SipTransUserMsg*) { SIPDIALOG_WARNING(); });
        return;
    default: Common(task);
    }
}

void waitInviteResRequest(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u) {
    switch (SipMsg_getMethod(&u->Msg)) {
    case SIPMETHOD_CANCEL: SIPDIALOG_WaitInviteRes_cancel(task, d, u); return;
    case SIPMETHOD_UPDATE:
        // An UPDATE without a body makes no offer and can just refresh the peer's contact, so it
        // is accepted at once. One with a body would open a second offer while the INVITE is still
        // unanswered, and gets 491.
        if (u->Msg.iContentLength > 0) {
            respond(task, d, u, 491, "Request Pending", SIPDIALOG_COOKIE_ERROR, 0);
        } else {
            SIPDIALOG_setRemoteTarget(d, &u->Msg);
            respond(task, d, u, 200, "OK", SIPDIALOG_COOKIE_ERROR, 0);
        }
        return;
    default:
        fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) F Unknown request in WaitInviteRes: %s", SIPDIALOG_IDS(d),
                methodText(u));
        respond(task, d, u, 491, "Request Pending", SIPDIALOG_COOKIE_ERROR, 0);
        return;
    }
}

void WaitInviteRes(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    case SIPUA_Invite_Res: SIPDIALOG_WaitInviteRes_doSIPUAInviteRes(task, d); return;
    case SIPUA_Alert_Req: SIPDIALOG_WaitInviteRes_doSIPUAAlertReq(task, d); return;
    case SIP_Ringing_Timeout: SIPDIALOG_WaitInviteRes_ringingTimeout(task, d); return;
    case SIPUA_Invite_Dny: SIPDIALOG_WaitInviteRes_doSIPUAInviteDny(task, d); return;
    case SIPTrans_Rej:
        stopTimer(task, d, SIPDIALOG_TIMER_RINGING);
        if (isCallCookie(task)) {
            // State first, then the saved requests, then the application: the requests find
            // Wait_Bye_Res and get the busy answer, and the application's reply to SIPUA_Bye_Ind
            // meets a state that can terminate on it.
            setState(d, WaitByeRes);
            processSaved(task);
            sendReason(task, d, SIPUA_Bye_Ind, SIP_REASON_GENERAL, 0, "");
        } else {
            fsm_log(d->log, FSM_LOG_INFO, "SipDialog(ui=%d,s=%d) sip trans rej for queued element", SIPDIALOG_IDS(d));
        }
        return;
    case SIPTrans_Ind: {
        const SipTransUserMsg* u = handledRequest(task, d);
        if (u) waitInviteResRequest(task, d, u);
        return;
    }
    case SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND:
        // UPDATEs are treated exactly as if they had just arrived; other saved requests are freed
        // without an answer.
        drainSaved(d, [&](const SipTransUserMsg* u) {
            if (SipMsg_getMethod(&u->Msg) == SIPMETHOD_UPDATE) waitInviteResRequest(task, d, u);
        });
        return;
    default: Common(task);
    }
}

void CanceledWaitByeRes(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    // An application that ends the call itself and one that replies to our indication have the
    // same effect. The two messages can cross, and both must finish the dialog.
    case SIPUA_Bye_Req:
    case SIPUA_Bye_Res: terminate(task, d); return;
    // The application may ask for ringing before it has learnt that the caller cancelled; such a
    // late request has no effect.
    case SIPUA_Alert_Req: return;
    case SIPTrans_Ind: busyIndication(task, d); return;
    case SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND: savedBusy(task, d); return;
    default: Common(task);
    }
}

void WaitOkAck(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    case SIPUA_Bye_Req:
        // Once the 200 is given up no ACK is awaited: the BYE goes now, or the
        // dialog would wait for ever.
        if (d->timerValue[SIPDIALOG_TIMER_GIVEUP] == 0) {
            byeFromApplication(task, d);
            processSaved(task);
        } else {
            noteBye(task, d);
        }
        return;
    case SIPUA_Update_Req: {
        SipDialogUpdateRej* m;
        MsgBuf* buf = newBuf(task, &m);
        // Refused straight away with a message to the owner. Update_Sent and RecvNewSdp_Wait_Ack
        // instead keep such a request for later.
        m->ref = d->call;
        m->kind = 2;
        post(task, SIPUA_Update_Rej, d->ownerAddr, buf);
        return;
    }
    case SIPTrans_Ind:
        if (const SipTransUserMsg* u = handledRequest(task, d)) SIPDIALOG_WaitOkAck_doSIPTransInd(task, d, u);
        return;
    case SIPTrans_200_Ack_Ind: SIPDIALOG_WaitOkAck_ackArrived(task, d); return;
    case SIP_Retrans_Timeout: SIPDIALOG_retransmitOk(task, d); return;
    case SIP_Max_Retrans_Timeout:
        // The give-up timer ends the wait, so sending the 200 again stops too. If the application
        // has not asked to end the call it is told that the peer is gone and the state stays; its
        // later SIPUA_Bye_Req finds the give-up value at 0 and the BYE goes out at once.
        stopTimer(task, d, SIPDIALOG_TIMER_RETRANS);
        if (d->byeRequested) {
            // The application already ended the call: its BYE goes instead of waiting for an ACK.
            SIPDIALOG_sendBye(task, d, nullptr);
            processSaved(task);
            return;
        }
        SIPDIALOG_sendException(task, d, SIPDIALOG_EXC_PEER_GONE);
        return;
    default: Common(task);
    }
}

void Connected(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    case SIPUA_Bye_Req: byeFromApplication(task, d); return;
    case SIPUA_Update_Req: SIPDIALOG_Connected_doSIPUAUpdateReq(task, d); return;
    case SIPUA_Process_Pending_Update: SIPDIALOG_sendPendingUpdate(task, d); return;
    case SIPUA_SessionRefresh_Update_Req:
        // A pure session refresh carries no offer, hence the null body, and an offer kept from
        // before is discarded.
        SipBody_clear(&d->pendingOffer);
        SIPDIALOG_sendUpdate(task, d, nullptr, true);
        return;
    case SIPUA_Info_Req: SIPDIALOG_sendInfo(task, d); return;
    case SIPUA_Refer_Req: SIPDIALOG_sendRefer(task, d); return;
    case SIPUA_Refer_Res: SIPDIALOG_answerRefer(task, d, true); return;
    case SIPUA_Refer_Dny: SIPDIALOG_answerRefer(task, d, false); return;
    case SIPTrans_Cnf:
        if (const auto* u = payload<SipTransUserMsg>(task)) {
            // Any final answer to our REFER means the transfer is under way.
            if (SIPMSGTAB_Out_get(&d->outgoing, cookieValue(u->iUserRef)) == SIPDIALOG_OUT_REFER &&
                !SipMsg_isRequest(&u->Msg) && SipMsg_getStatusCode(&u->Msg) >= 200)
                d->transferInProgress = 1;
            // Runs for the REFER answers too; the flag set above outlives the table entry and is
            // read again by terminate and Terminated.
            SIPDIALOG_handleOutgoingTransRes(task, d, u);
        }
        return;
    case SIPTrans_Rej:
        if (const auto* r = payload<SipTransRej>(task)) SIPDIALOG_handleOutgoingTransRej(task, d, r);
        return;
    case SIPTrans_Ind: {
        const SipTransUserMsg* u = handledRequest(task, d);
        if (!u) return;
        switch (SipMsg_getMethod(&u->Msg)) {
        case SIPMETHOD_BYE: SIPDIALOG_peerByeConnected(task, d, u); return;
        case SIPMETHOD_INFO: SIPDIALOG_recvInfo(task, d, u); return;
        case SIPMETHOD_REFER: SIPDIALOG_recvRefer(task, d, u); return;
        case SIPMETHOD_NOTIFY: SIPDIALOG_recvNotify(task, d, u); return;
        case SIPMETHOD_INVITE:
        case SIPMETHOD_UPDATE: SIPDIALOG_handleNewSdp(task, d, u, nullptr); return;
        default: unknownRequest(task, d, u, "SipDialog(ui=%d,s=%d) SipDialog; Unknown request: %s"); return;
        }
    }
    case SIPTrans_200_Ack_Ind: {
        const auto* u = payload<SipTransUserMsg>(task);
        // Called for the warning it logs when the message is not a request. A valid ACK needs no
        // further work once the call is connected.
        if (u) isRequest(u);
        return;
    }
    case SIPTrans_200_Ok_Ind: resendAck(task, d); return;
    case SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND: savedNewSdp(task, d); return;
    case SIP_Retrans_Timeout:
        // In Connected there is no 200 to repeat, so this timer's expiry means that a postponed
        // update may be tried again. Without a pending update it has no effect.
        if (d->updatePending) SIPDIALOG_sendPendingUpdate(task, d);
        return;
    default: Common(task);
    }
}

void UpdateSent(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    // A BYE is not sent in the middle of our own exchange: the application is confirmed now and
    // byeRequested remembers the rest.
    case SIPUA_Bye_Req: noteBye(task, d); return;
    case SIPUA_Update_Req: SIPDIALOG_keepPendingUpdate(task, d); return;
    case SIPUA_Update_Cnf_Ack: SIPDIALOG_UpdateSent_doSIPUAUpdateCnfAck(task, d); return;
    case SIPTrans_Cnf:
        if (const auto* u = payload<SipTransUserMsg>(task)) SIPDIALOG_UpdateSent_doSIPTransCnf(task, d, u);
        return;
    case SIPTrans_Rej:
        if (const auto* r = payload<SipTransRej>(task)) SIPDIALOG_UpdateSent_doSIPTransRej(task, d, r);
        return;
    case SIPTrans_Ind:
        if (const SipTransUserMsg* u = handledRequest(task, d)) SIPDIALOG_UpdateSent_doSIPTransInd(task, d, u);
        return;
    // An INFO is not kept as an update would be; the application gets a retry reason and has to
    // ask again.
    case SIPUA_Info_Req: sendReason(task, d, SIPUA_Info_Rej, SIP_REASON_RETRY, 0, "Too early"); return;
    case SIPUA_Fail: setState(d, CleanupByeSent); return;
    case SIPTrans_Prov_Cnf: return;
    case SIPTrans_200_Ok_Ind: resendAck(task, d); return;
    case SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND:
        // Our own offer is open, so an offer from the peer collides with it and gets 491.
        // Recv_NewSdp answers differently because there it is the peer's earlier offer that is
        // still open.
        savedAnswer(task, d, SIPMETHOD_UPDATE, SIPMETHOD_UPDATE, 491, "Request Pending", SIPDIALOG_COOKIE_ERROR, false);
        return;
    default: Common(task);
    }
}

void RecvNewSdp(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    case SIPUA_Bye_Req: byeFromApplication(task, d); return;
    case SIPUA_Update_Res: SIPDIALOG_RecvNewSdp_doSIPUAUpdateRes(task, d); return;
    case SIPUA_Update_Dny: SIPDIALOG_RecvNewSdp_doSIPUAUpdateDny(task, d); return;
    case SIPTrans_Ind:
        if (const SipTransUserMsg* u = handledRequest(task, d)) SIPDIALOG_RecvNewSdp_doSIPTransInd(task, d, u);
        return;
    case SIPUA_Update_Req: return;
    case SIPTrans_200_Ok_Ind: resendAck(task, d); return;
    case SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND:
        // The peer sent a second offer before the first was answered. It gets 500 with a
        // Retry-After of 2 to 5 seconds, so it can come back once the application has dealt with
        // the first.
        savedAnswer(task, d, SIPMETHOD_INVITE, SIPMETHOD_UPDATE, 500, "Server Internal Error", SIPDIALOG_COOKIE_ERROR,
                    true);
        return;
    default: Common(task);
    }
}

void RecvNewSdpWaitAck(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    case SIPUA_Bye_Req: noteBye(task, d); return;
    // The new offer waits until the ACK has closed the current exchange.
    case SIPUA_Update_Req: SIPDIALOG_keepPendingUpdate(task, d); return;
    case SIPTrans_Ind:
        if (const SipTransUserMsg* u = handledRequest(task, d)) SipDialog_RecvNewSdpWaitAck_doSIPTransInd(task, d, u);
        return;
    case SIPTrans_200_Ack_Ind: SIPDIALOG_RecvNewSdpWaitAck_ackArrived(task, d); return;
    // The same repetition of the 200 as in Wait_Ok_Ack, but giving up is handled differently
    // because here a call is already established.
    case SIP_Retrans_Timeout: SIPDIALOG_retransmitOk(task, d); return;
    case SIP_Max_Retrans_Timeout: SIPDIALOG_RecvNewSdpWaitAck_giveUp(task, d); return;
    case SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND: savedNewSdp(task, d); return;
    default: Common(task);
    }
}

void WaitByeRes(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    // The application may end the call just as SIPUA_Bye_Ind is on its way to it. Its own request
    // then counts as the reply, and no BYE is sent since the peer has already sent one.
    case SIPUA_Bye_Req:
    case SIPUA_Bye_Res: terminate(task, d); return;
    case SIPTrans_Ind: busyIndication(task, d); return;
    case SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND: savedBusy(task, d); return;
    default: Common(task);
    }
}

void ByeSent(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    case SIPTrans_Cnf:
    case SIPTrans_Rej:
        // Answers to earlier requests, an INFO for example, can still arrive after the BYE.
        // Without this test the first of them would end the dialog before the BYE is answered.
        if (!isCallCookie(task)) {
            fsm_log(d->log, FSM_LOG_INFO, "SipDialog(ui=%d,s=%d) %s for another request in Bye_Sent dropped",
                    SIPDIALOG_IDS(d), fsm_getSignalName(task->signal));
            return;
        }
        // The saved requests are queued with Terminated already entered, where they get the busy
        // answer. SIPUA_Bye_Cnf must precede terminate, which wipes the stackID that the message
        // carries; it is skipped when the application already has one.
        setState(d, Terminated);
        processSaved(task);
        if (!d->byeRequested) sendCallRef(task, d, SIPUA_Bye_Cnf);
        terminate(task, d);
        return;
    case SIPTrans_Ind: busyIndication(task, d); return;
    case SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND: savedBusy(task, d); return;
    default: Common(task);
    }
}

void CleanupByeSent(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    case SIPTrans_Cnf: {
        const auto* u = payload<SipTransUserMsg>(task);
        if (!u || SipMsg_isRequest(&u->Msg)) {
            SIPDIALOG_WARNING();
            return;
        }
        // Provisional answers decide nothing and are passed over; the dialog keeps waiting for
        // final ones.
        if (SipMsg_getStatusCode(&u->Msg) < 200) return;
        const int method = SipMsg_getCSeqMethod(&u->Msg);
        if (method == SIPMETHOD_CANCEL) {
            // CANCEL and BYE may both be open and can be answered in either order. If the CANCEL
            // is answered first, the flag falls and the BYE's answer terminates. If the BYE is
            // answered first, the flag is still set and Wait_Cancel_Resp takes over.
            d->cancelMet2xx = 0;
        } else if (method == SIPMETHOD_BYE) {
            if (d->cancelMet2xx)
                setState(d, WaitCancelResp);
            else
                terminate(task, d);
        }
        return;
    }
    case SIPTrans_Rej:
        if (isCallCookie(task))
            terminate(task, d);
        else
            fsm_log(d->log, FSM_LOG_TRACE,
                    "SipDialog(ui=%d,s=%d) Got REJ for not setup ref in sipdialog_cleanup when bye sent",
                    SIPDIALOG_IDS(d));
        return;
    case SIPTrans_200_Ok_Ind: resendAck(task, d); return;
    case SIPTrans_Ind: busyIndication(task, d); return;
    case SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND: savedBusy(task, d); return;
    default: Common(task);
    }
}

void Terminated(FsmTask* task) {
    DIALOG_STATE_BEGIN
    switch (task->signal) {
    case SIPUA_Term_Res:
        // The data is kept until the user agent has replied to SIPUA_Term_Ind; only this reply
        // makes the dialog available for another call.
        SipDialogData_reset(d);
        setState(d, Ready);
        return;
    case SIPTrans_Ind: {
        const auto* u = payload<SipTransUserMsg>(task);
        // After a transfer the peer may still report progress by NOTIFY although the call is over.
        // The user agent gets those requests; the others are dropped here without an answer.
        if (u && d->transferInProgress && SipMsg_isRequest(&u->Msg) && SipMsg_getMethod(&u->Msg) == SIPMETHOD_NOTIFY) {
            post(task, SIPTrans_Ind, d->uaAddr, task->msg);
        }
        return;
    }
    case SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND: savedBusy(task, d); return;
    default: Common(task);
    }
}

// ---- species operations -------------------------------------------------------------------------

void construct(FsmTask* task) {
    // Zeroed memory gives the timer values their "not running" state from the start. The state is
    // set directly, as there is no earlier state to leave.
    auto* d = static_cast<SipDialogData*>(g_malloc0(sizeof(SipDialogData)));
    SipDialogData_init(d, task->self);
    d->state = Idle;
    // The list of allowed events is shared by the dialogs, since its functions take no dialog
    // argument. Letting just instance 0 reset it keeps the construction of later dialogs from
    // wiping it.
    if (task->self.instance == 0) SipDialog_resetAllowEvents();
    task->privData = d;
}

void destruct(FsmTask* task) {
    SipDialogData* d = privOf(task);
    // Tolerates a task without data, and the pointer is cleared at the end, so a second call does
    // nothing.
    if (!d) return;
    SipDialogData_release(d);
    g_free(d);
    task->privData = nullptr;
}

using States = sipspecies::StateTable<kStates>;

}  // namespace

const SPEC_DESC SipDialog_specDesc = {fsm_runStateJob, construct, destruct, States::name, States::index, States::current, States::set};

// ---- what the call procedures share with the species ---------------------------------------------

void SIPDIALOG_enter(SipDialogData* d, int stateId) {
    // Id 0 is Common, a fallback and not a state to be in, so it is refused along with negative
    // and too large ids; the state then stays as it was. Id 13, for instance, enters Connected.
    if (stateId > 0 && stateId < kStateCount) setState(d, kStates[stateId].handler);
}
int SIPDIALOG_stateOf(const SipDialogData* d) {
    for (const FsmStateRow& r : kStates)
        if (r.handler == d->state) return r.index;
    // No row matched. Zero is also Common's number, so it cannot be mistaken for one of the real
    // states.
    return 0;
}
void SIPDIALOG_startTimerMs(FsmTask* task, SipDialogData* d, int kind, uint32_t ms) { startTimerMs(task, d, kind, ms); }
// Seconds are turned into milliseconds in 64 bits: a large value never wraps into a short timer.
void SIPDIALOG_startTimerSeconds(FsmTask* task, SipDialogData* d, int kind, uint32_t seconds) {
    // With 5,000,000 seconds the product is 5,000,000,000, above the 32-bit limit, and the timer
    // gets the maximum of 4,294,967,295 ms, nearly 50 days. In 32 bits it would have wrapped to
    // 705,032,704 ms, about eight days.
    const uint64_t ms = uint64_t(seconds) * 1000u;
    startTimerMs(task, d, kind, ms > 0xffffffffull ? 0xffffffffu : uint32_t(ms));
}
void SIPDIALOG_stopTimer(FsmTask* task, SipDialogData* d, int kind) { stopTimer(task, d, kind); }
void SIPDIALOG_terminate(FsmTask* task, SipDialogData* d) { terminate(task, d); }
void SIPDIALOG_processSaved(FsmTask* task) { processSaved(task); }
bool SIPDIALOG_respond(FsmTask* task, SipDialogData* d, const SipTransUserMsg* request, int status, const char* reason,
                       int cookie, uint32_t retryAfter) {
    return respond(task, d, request, status, reason, cookie, retryAfter);
}
void SIPDIALOG_sendCallRef(FsmTask* task, SipDialogData* d, uint32_t signal) { sendCallRef(task, d, signal); }
void SIPDIALOG_sendReason(FsmTask* task, SipDialogData* d, uint32_t signal, int kind, int status, const char* text) {
    sendReason(task, d, signal, kind, status, text);
}
void SIPDIALOG_sendException(FsmTask* task, SipDialogData* d, int code) {
    SipDialogInternalException* m;
    MsgBuf* buf = newBuf(task, &m);
    m->ref = d->call;
    m->exception = code;
    post(task, SIPUA_Internal_Exception, d->ownerAddr, buf);
}
void SIPDIALOG_sendUpdateRej(FsmTask* task, SipDialogData* d, int kind) {
    SipDialogUpdateRej* m;
    MsgBuf* buf = newBuf(task, &m);
    m->ref = d->call;
    m->kind = kind;
    post(task, SIPUA_Update_Rej, d->ownerAddr, buf);
}
void SIPDIALOG_sendBye(FsmTask* task, SipDialogData* d, const SipReason* reason) {
    // Stopped before the state changes, as Bye_Sent leaves a session timeout to Common, which
    // would start a refresh on a call being ended.
    stopTimer(task, d, SIPDIALOG_TIMER_SESSION);
    sendBye(task, d, reason);
    setState(d, ByeSent);
}
void SIPDIALOG_busy(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u) { busy(task, d, u); }
bool SIPDIALOG_saveRequest(FsmTask* task, SipDialogData*) {
    if (!task->msg) return false;
    // The buffer must be marked as kept before it joins the list, since it then has to outlive the
    // handling of this message. From here on it belongs to d->saved, and the functions that empty
    // that list free it or pass it on.
    fsm_keepMsgBuf(task);
    blAddTail(&privOf(task)->saved, task->msg);
    return true;
}
void SIPDIALOG_toLayer(FsmTask* task, SipDialogData* d, uint32_t signal, const SipMsg* msg, int32_t transId, int cookie,
                       bool outgoingStep) {
    MsgBuf* buf = fsm_getBuf(task, sizeof(SipTransUserMsg));
    auto* out = static_cast<SipTransUserMsg*>(fsm_msgData(buf));
    memset(out, 0, offsetof(SipTransUserMsg, Msg));
    // The caller's message is copied into the new buffer, so msg may be a kept one, such as a
    // stored 200, and remains usable for the next repetition. The optional outgoing step works on
    // the copy and leaves the original unchanged.
    SipMsg_copy(&out->Msg, msg);
    if (outgoingStep) SIPDIALOG_outgoingStep(d, &out->Msg);
    out->iTransId = transId;
    out->iUserRef = SipDialog_cookie(int(d->self.instance), cookie);
    NetAddr_init(&out->RemoteAddr);
    NetAddr_init(&out->LocalAddr);
    out->bSecure = d->secure;
    out->iProfile = d->profile;
    post(task, signal, d->trLayAddr, buf);
}
