// Offer and answer inside a call: our offers as UPDATE or re-INVITE, the
// peer's offers up to the application, requests that cross an exchange, the
// 491 back-off and the 422 retry.
#include <glib.h>

#include <cstdio>
#include <cstring>

#include "sip/sipmodule.h"
#include "sip/sipuabuild.h"
#include "sipdialogcall.h"

#define WARN() SIPDIALOG_WARN("sipdialog_update")

namespace {

// Wait before an offer refused with 422 goes out again. It runs on the same timer as the 491
// back-off but can be short, because no collision with the peer has to be avoided.
constexpr uint32_t k422RetryMs = 20;
// Passed with the 480 for requests that arrive while the ACK for our 200 is still awaited.
constexpr uint32_t kBusyRetryAfter = 10;

// Uncleared heap memory: the message has to be built before use, and the caller frees it on each
// way out.
SipMsg* newMsg() { return static_cast<SipMsg*>(g_malloc(sizeof(SipMsg))); }

// Gives the log calls a printable text even when the message has no method text, as %s must not
// get a null pointer.
const char* methodText(const SipMsg* m) {
    const char* t = SipMsg_getMethodText(m);
    return t ? t : "?";
}

// Decides whether a request carries an offer for the application. The 21 characters compared are
// the length of "multipart/alternative", so parameters after that type do not matter, while
// application/sdp has to match as a whole.
bool isSdp(const SipMsg* msg) {
    const SipHdrSlot* ct = SipMsg_getHeader(msg, SIPHDR_CONTENT_TYPE);
    const char* type = ct && (ct->flags & 1) ? ct->textParams.text : nullptr;
    return type && (g_ascii_strcasecmp(type, "application/sdp") == 0 ||
                    g_ascii_strncasecmp(type, "multipart/alternative", 21) == 0);
}

// Sends the offer (or none) as UPDATE or re-INVITE; reinvite forces the re-INVITE.
void sendOffer(FsmTask* task, SipDialogData* d, const SipBody* offer, bool refresh, bool reinvite) {
    const bool empty = !offer || offer->length <= 0;
    int method;
    // A forced re-INVITE, or an empty offer that is no refresh, goes out without a body: the peer
    // then makes the offer in its 200 and our answer travels in the ACK. An empty refresh is not
    // caught here and may still go as UPDATE.
    if (reinvite || (empty && !refresh)) {
        fsm_log(d->log, FSM_LOG_DEBUG, "SipDialog(ui=%d,s=%d) No content in UpdateReq - sending empty re-invite",
                SIPDIALOG_IDS(d));
        method = SIPMETHOD_INVITE;
        offer = nullptr;
    } else if (SIPDIALOG_allowUpdate(d)) {
        fsm_log(d->log, FSM_LOG_DEBUG, "SipDialog(ui=%d,s=%d) RemoteSide allow Update", SIPDIALOG_IDS(d));
        method = SIPMETHOD_UPDATE;
    } else {
        fsm_log(d->log, FSM_LOG_DEBUG, "SipDialog(ui=%d,s=%d) RemoteSide DOES NOT allow Update - using re-INVITE",
                SIPDIALOG_IDS(d));
        method = SIPMETHOD_INVITE;
    }
    SipMsg* req = newMsg();
    SIPDIALOG_createRequest(d, req, method, true, nullptr);
    SIPDIALOG_addContact(d, req);
    SIPDIALOG_addSessionTimerHeaders(d, req, true, false);
    if (offer) SIPDIALOG_setBody(req, offer);
    // Only an INVITE needs this: its branch and a copy without the Via headers are kept in the
    // dialog, while an UPDATE leaves the stored INVITE alone.
    if (method == SIPMETHOD_INVITE) {
        SIPDIALOG_setInviteBranch(d, SIPDIALOG_topBranch(req));
        SipMsg_copy(&d->invite, req);
        SipMsg_clearMultiHeader(&d->invite, SIPHDR_VIA);
    }
    // Tells the response handlers whose exchange this is: a refresh is finished inside the dialog,
    // anything else is reported to the application.
    d->sessionRefresh = refresh ? 1 : 0;
    // SIPDIALOG_COOKIE_CALL in place of a table index makes the response come back to the
    // UpdateSent handlers themselves and not to the handling of INFO, REFER and NOTIFY.
    SIPDIALOG_sendRequest(task, d, req, SIPDIALOG_COOKIE_CALL);
    g_free(req);
    SIPDIALOG_enter(d, SIPDIALOG_ST_UPDATE_SENT);
}

// For the moments when an exchange has ended and an offer is still waiting; callers test
// updatePending first.
void queuePendingThenConnected(FsmTask* task) {
    // The last self message queued is taken first: Connected, then the pending offer.
    sipspecies::selfMsg(task, SIPUA_Process_Pending_Update);
    sipspecies::selfMsg(task, SIPUA_XTo_Connected);
}

// A saved request's buffer kept in the incoming table (the table frees it with the answer).
bool keepSaved(SipDialogData* d, const SipTransUserMsg* u, MsgBuf* buf) {
    SIPMSGTAB_Inc* t = &d->incoming;
    if (t->iNoElements >= SIPMSGTAB_INC_ENTRIES) return false;
    for (SipMsgTabIncEntry& e : t->entries) {
        if (e.bUsed) continue;
        e.bUsed = 1;
        e.transId = uint32_t(u->iTransId);
        // The entry points into the saved message and does not copy it, so the buffer is stored
        // beside it and has to live as long as the entry.
        e.request = const_cast<SipMsg*>(&u->Msg);
        e.buffer = buf;
        ++t->iNoElements;
        return true;
    }
    return false;
}

}  // namespace

// Wait after a 491, when both sides sent an offer at once. The owner of the Call-ID waits 2100 to
// 4000 ms, the other side 0 to 1990 ms; the ranges do not overlap, so the retries do not start
// together. Results are cut to whole 10 ms: a random value of 1234 gives 3330 for the owner and
// 1230 otherwise. From 1901 on, the owner's value is held at 4000.
uint32_t SIPDIALOG_glareDelayMs(bool ownsCallId, uint32_t random) {
    const uint32_t r = random % 2000u;
    uint32_t ms;
    if (ownsCallId)
        ms = r >= 1901 ? 4000 : 2100 + r;
    else
        ms = r;
    return ms / 10 * 10;
}

// Sends the application's offer from the connected state. The offer is first copied into the
// dialog, because a 491 or 422 makes SIPDIALOG_sendPendingUpdate send it a second time, long after
// this signal.
void SIPDIALOG_Connected_doSIPUAUpdateReq(FsmTask* task, SipDialogData* d) {
    const auto* m = sipspecies::payload<SipDialogUpdateReq>(task);
    if (!m) return;
    SipBody_copy(&d->pendingOffer, &m->offer);
    d->updateKind = m->kind;
    d->sessionRefresh = 0;
    sendOffer(task, d, &d->pendingOffer, false, false);
}

// Keeps an offer that cannot go out now. It is sent when the running exchange ends, or dropped if
// SIPDIALOG_handleNewSdp or SIPDIALOG_RecvNewSdpWaitAck_giveUp clears updatePending before that.
void SIPDIALOG_keepPendingUpdate(FsmTask* task, SipDialogData* d) {
    const auto* m = sipspecies::payload<SipDialogUpdateReq>(task);
    if (!m) return;
    // The last offer wins.
    SipBody_copy(&d->pendingOffer, &m->offer);
    d->updatePending = 1;
    d->sessionRefresh = 0;
    d->updateKind = m->kind;
}

// Entry for callers that bring their own body or none. It does not force a re-INVITE, so the
// method depends on the body, the refresh flag and what the peer allows.
void SIPDIALOG_sendUpdate(FsmTask* task, SipDialogData* d, const SipBody* offer, bool sessionRefresh) {
    sendOffer(task, d, offer, sessionRefresh, false);
}

// Sends what is waiting, either after an exchange or when a back-off has passed. The flag and the
// timer are cleared first, so the same offer cannot be started again by the other of the two
// triggers.
void SIPDIALOG_sendPendingUpdate(FsmTask* task, SipDialogData* d) {
    d->updatePending = 0;
    SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_RETRANS);
    // A refresh that met 491 or 422 goes again as a re-INVITE without body.
    if (d->sessionRefresh)
        sendOffer(task, d, nullptr, true, true);
    else
        sendOffer(task, d, &d->pendingOffer, false, false);
}

// Handles the response to our offer. A success goes to the application, or is finished here if it
// was our own refresh. A failure returns to Connected and is either repeated after a delay or
// reported. A BYE requested meanwhile overrides all of this as soon as the final response is
// there.
void SIPDIALOG_UpdateSent_doSIPTransCnf(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u) {
    const SipMsg* rsp = &u->Msg;
    if (SipMsg_isRequest(rsp)) {
        WARN();
        return;
    }
    // The low 15 bits of the user reference hold the cookie. Any value other than that of the call
    // belongs to a request tracked in the outgoing table, such as an INFO.
    if ((uint32_t(u->iUserRef) & 0x7fffu) != SIPDIALOG_COOKIE_CALL) {
        SIPDIALOG_handleOutgoingTransRes(task, d, u);
        return;
    }
    const int status = SipMsg_getStatusCode(rsp);
    const int method = SipMsg_getCSeqMethod(rsp);
    if (d->byeRequested) {
        // The requested BYE waits for the final response; a provisional one leaves the INVITE or
        // UPDATE open.
        if (status < 200) return;
        if (method == SIPMETHOD_INVITE) {
            d->answeredCSeq = int32_t(SIPDIALOG_cseqNumber(rsp));
            // A 2xx to an INVITE has to be acknowledged even though the call is about to end, so
            // the ACK goes out before the BYE. For a failure the transaction layer sends the ACK.
            if (status < 300) SIPDIALOG_sendNormalAck(task, d, nullptr);
        }
        SIPDIALOG_sendBye(task, d, nullptr);
        SIPDIALOG_processSaved(task);
        SIPDIALOG_authFreeFor(d, rsp);
        return;
    }
    if (method != SIPMETHOD_INVITE && method != SIPMETHOD_UPDATE) {
        fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) SipDialog; Unknown response method %s to Update/Reinvite",
                SIPDIALOG_IDS(d), SipMethod_name(method) ? SipMethod_name(method) : "?");
        return;
    }
    if (status < 200) {
        WARN();
        return;
    }
    const bool refresh = d->sessionRefresh != 0;
    bool retry = false;
    uint32_t delay = 0;
    if (status < 300) {
        SIPDIALOG_authEvaluate(d, rsp);
        SIPDIALOG_takeCapabilities(d, rsp);
        // The last argument is true because this answers our own request: a refresher of uas
        // therefore means the peer.
        SIPDIALOG_refreshSessionTimer(task, d, rsp, true);
        if (method == SIPMETHOD_INVITE) {
            d->answeredCSeq = int32_t(SIPDIALOG_cseqNumber(rsp));
            // An UPDATE has no ACK, so this is set for a re-INVITE alone. It stays set until the
            // ACK is sent, here for a refresh or in SIPDIALOG_UpdateSent_doSIPUAUpdateCnfAck.
            d->ackDue = 1;
        }
        if (refresh) {
            // Our own refresh needs no answer from the application: acknowledged at once.
            if (d->ackDue) {
                SIPDIALOG_sendNormalAck(task, d, nullptr);
                d->ackDue = 0;
            }
            d->sessionRefresh = 0;
            SIPDIALOG_enter(d, SIPDIALOG_ST_CONNECTED);
            SIPDIALOG_processSaved(task);
        } else {
            // The state is not changed on this path. The dialog stays in the update until the
            // application has confirmed the body, since its confirmation may hold the answer that
            // the ACK has to carry.
            SipDialogAnswerMsg* m;
            MsgBuf* buf = sipspecies::newBuf(task, &m);
            m->ref = d->call;
            SipBody_fromMsg(&m->body, rsp);
            m->allowUpdate = SIPDIALOG_allowUpdate(d);
            m->replaces = SIPDIALOG_replacesFlag(d);
            m->peer = SIPDIALOG_peerInfoOf(rsp, true);
            sipspecies::post(task, SIPUA_Update_Cnf, d->ownerAddr, buf);
        }
    } else {
        const SipHdrSlot* minSe = SipMsg_getHeader(rsp, SIPHDR_MIN_SE);
        const bool hasMinSe = minSe && (minSe->number.flags & 1);
        // Repeated only if the peer's minimum is above ours, since the same request would
        // otherwise meet the same 422 again and again. With our minimum at 90, a Min-SE of 120
        // sets minimum and interval to 120 and retries after 20 ms; a Min-SE of 90 is not retried.
        if (status == 422 && hasMinSe && minSe->number.value > d->minInterval) {
            d->sessionInterval = d->minInterval = minSe->number.value;
            delay = k422RetryMs;
            retry = true;
        } else if (status == 422) {
            if (!hasMinSe)
                fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) E 422 Response with no Min-SE", SIPDIALOG_IDS(d));
            else
                fsm_log(d->log, FSM_LOG_ERROR,
                        "SipDialog(ui=%d,s=%d) 422 with Min-SE %u does not raise the minimum %u: not retried",
                        SIPDIALOG_IDS(d), minSe->number.value, d->minInterval);
        } else if (status == 491) {
            delay = SIPDIALOG_glareDelayMs(d->ownsCallId != 0, SIP_random16());
            retry = true;
        }
        // The application hears of a failure only when it is final and concerns its own offer. A
        // coming retry or a failed refresh is not reported as a rejection.
        if (!refresh && !retry) SIPDIALOG_sendUpdateRej(task, d, 1);
        // These statuses mean that the peer or its side of the dialog can no longer be reached,
        // which is more than a refused offer, so an exception follows as well.
        if (status == 408 || status == 477 || status == 481 || status == 503)
            SIPDIALOG_sendException(task, d, SIPDIALOG_EXC_PEER_GONE);
        else if (status == 488)
            fsm_log(d->log, FSM_LOG_INFO, "SipDialog(ui=%d,s=%d) SipDialog; New SDP not accepted by peer",
                    SIPDIALOG_IDS(d));
        else if (status != 422 && status != 491)
            fsm_log(d->log, FSM_LOG_INFO, "SipDialog(ui=%d,s=%d) SipDialog; Unhandled response to Update/Reinvite, %d",
                    SIPDIALOG_IDS(d), status);
        SIPDIALOG_enter(d, SIPDIALOG_ST_CONNECTED);
        SIPDIALOG_processSaved(task);
        if (retry) {
            // sessionRefresh is left as it was, so SIPDIALOG_sendPendingUpdate can tell whether to
            // repeat a refresh as an empty re-INVITE or to send pendingOffer again.
            SIPDIALOG_startTimerMs(task, d, SIPDIALOG_TIMER_RETRANS, delay);
            d->updatePending = 1;
        }
    }
    SIPDIALOG_authFreeFor(d, rsp);
}

// The application has taken the result of its offer. For a re-INVITE the ACK is sent now, with a
// body if the application gave one, which is the case when the peer's 200 held the offer. For an
// UPDATE only the state changes.
void SIPDIALOG_UpdateSent_doSIPUAUpdateCnfAck(FsmTask* task, SipDialogData* d) {
    const auto* m = sipspecies::payload<SipDialogSecureBodyMsg>(task);
    SIPDIALOG_enter(d, SIPDIALOG_ST_CONNECTED);
    if (d->ackDue) {
        SIPDIALOG_sendNormalAck(task, d, m && m->body.length > 0 ? &m->body : nullptr);
        d->ackDue = 0;
    }
    // An offer that came in during the exchange was kept by SIPDIALOG_keepPendingUpdate and gets
    // its turn now.
    if (d->updatePending) sipspecies::selfMsg(task, SIPUA_Process_Pending_Update);
}

// The transaction ended without a response. A requested BYE goes out instead of any report.
// Otherwise the application gets the rejection of its own offer and an exception, which also
// covers a failed refresh.
void SIPDIALOG_UpdateSent_doSIPTransRej(FsmTask* task, SipDialogData* d, const SipTransRej* r) {
    if ((uint32_t(r->iUserRef) & 0x7fffu) != SIPDIALOG_COOKIE_CALL) {
        SIPDIALOG_handleOutgoingTransRej(task, d, r);
        return;
    }
    if (d->byeRequested) {
        SIPDIALOG_sendBye(task, d, nullptr);
        SIPDIALOG_processSaved(task);
        return;
    }
    if (!d->sessionRefresh) SIPDIALOG_sendUpdateRej(task, d, 3);
    SIPDIALOG_sendException(task, d,
                            r->iException == SIPEXC_TIMEOUT ? SIPDIALOG_EXC_PEER_GONE : SIPDIALOG_EXC_UPDATE_FAILED);
    d->sessionRefresh = 0;
    SIPDIALOG_enter(d, SIPDIALOG_ST_CONNECTED);
    SIPDIALOG_processSaved(task);
}

// Requests that cross our open offer. A new offer or a REFER gets 491, so the peer tries again
// later, while an INFO does not disturb the exchange and is passed on.
void SIPDIALOG_UpdateSent_doSIPTransInd(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u) {
    switch (SipMsg_getMethod(&u->Msg)) {
    case SIPMETHOD_INVITE:
    case SIPMETHOD_UPDATE:
    case SIPMETHOD_REFER: SIPDIALOG_respond(task, d, u, 491, "Request Pending", SIPDIALOG_COOKIE_ERROR, 0); return;
    case SIPMETHOD_BYE:
        // The BYE also ends our offer, so the application gets its rejection before the indication
        // that the call is over.
        if (!d->sessionRefresh) SIPDIALOG_sendUpdateRej(task, d, 1);
        SIPDIALOG_respond(task, d, u, 200, "OK", SIPDIALOG_COOKIE_CALL, 0);
        // Both sides want to hang up: the application has already asked for the end, so no further
        // indication or reply is needed.
        if (d->byeRequested) {
            SIPDIALOG_terminate(task, d);
        } else {
            SIPDIALOG_sendReason(task, d, SIPUA_Bye_Ind, SIPDIALOG_REASON_PEER_BYE, 0, "");
            SIPDIALOG_enter(d, SIPDIALOG_ST_WAIT_BYE_RES);
        }
        SIPDIALOG_stopSessionTimer(task, d);
        SIPDIALOG_processSaved(task);
        return;
    case SIPMETHOD_INFO: SIPDIALOG_recvInfo(task, d, u); return;
    default:
        fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) Unknown request while update: %s", SIPDIALOG_IDS(d),
                methodText(&u->Msg));
        SIPDIALOG_respond(task, d, u, 491, "Request Pending", SIPDIALOG_COOKIE_ERROR, 0);
        return;
    }
}

// Takes an offer from the peer, either just arrived or saved earlier with its buffer. The result
// concerns that buffer alone: true means the incoming table now holds it and the caller must not
// free it; false leaves it with the caller, and is also the result for each request that came
// without savedBuf.
bool SIPDIALOG_handleNewSdp(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u, MsgBuf* savedBuf) {
    const bool saved = savedBuf != nullptr;
    const SipMsg* req = &u->Msg;
    const bool update = SipMsg_getMethod(req) == SIPMETHOD_UPDATE;
    // A Contact in an UPDATE moves the address for later requests, so it is taken over before the
    // response is built.
    if (update && SipMsg_numHeaders(req, SIPHDR_CONTACT) > 0) SIPDIALOG_setRemoteTarget(d, req);
    // An UPDATE without SDP is only a session refresh. It is answered here with 200, and the
    // application does not hear of it.
    if (update && !isSdp(req)) {
        SipMsg* rsp = newMsg();
        if (SIPDIALOG_makeResponse(task, d, rsp, req, 200, "OK", u->iTransId, nullptr)) {
            // Has to come before the headers are added, because it settles the interval and
            // refresher that the response must state. The argument is false as the peer sent the
            // request.
            SIPDIALOG_refreshSessionTimer(task, d, req, false);
            SIPDIALOG_addSessionTimerHeaders(d, rsp, false, false);
            SIPDIALOG_toLayer(task, d, SIPTrans_Res, rsp, u->iTransId, SIPDIALOG_COOKIE_CALL, true);
        }
        g_free(rsp);
        return false;
    }
    SIPDIALOG_takeCapabilities(d, req);
    SIPDIALOG_refreshSessionTimer(task, d, req, false);
    // A saved request is no longer the task's current message, so it is entered together with its
    // own buffer; a new one goes in with task->msg.
    const bool kept = saved ? keepSaved(d, u, savedBuf)
                            : SIPMSGTAB_Inc_addRequest(task, &d->incoming, uint32_t(u->iTransId),
                                                       const_cast<SipMsg*>(req), task->msg, "SIPDIALOG_handleNewSdp");
    if (!kept) {
        fsm_log(d->log, FSM_LOG_ERROR, "SIPMSGTAB_Inc_addRequest - full: %d / %d", int(d->incoming.iNoElements),
                SIPMSGTAB_INC_ENTRIES);
        return false;
    }
    SipDialogAnswerMsg* m;
    MsgBuf* buf = sipspecies::newBuf(task, &m);
    m->ref = d->call;
    // The transaction number comes back in the application's answer and leads
    // SIPDIALOG_RecvNewSdp_doSIPUAUpdateRes to the stored request.
    m->ref.cookie = u->iTransId;
    SipBody_fromMsg(&m->body, req);
    m->allowUpdate = SIPDIALOG_allowUpdate(d);
    m->replaces = SIPDIALOG_replacesFlag(d);
    m->peer = SIPDIALOG_peerInfoOf(req, false);
    sipspecies::post(task, SIPUA_Update_Ind, d->ownerAddr, buf);
    // An UPDATE can also arrive while the ACK of an earlier re-INVITE is awaited. The state is
    // then left alone, so that wait goes on.
    if (SIPDIALOG_stateOf(d) == SIPDIALOG_ST_CONNECTED) {
        // The peer's offer replaces our waiting one if it was saved or if updateKind is 0. An
        // offer of another kind stays pending and is sent after this exchange.
        if (d->updatePending && (saved || d->updateKind == 0)) {
            SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_RETRANS);
            d->updatePending = 0;
        }
        SIPDIALOG_enter(d, SIPDIALOG_ST_RECV_NEWSDP);
        SIPDIALOG_processSaved(task);
    }
    return saved;
}

// Sends the application's answer as a 200. An UPDATE is complete with that and the dialog is
// connected again; a re-INVITE still needs the peer's ACK, so the 200 is repeated until it comes.
void SIPDIALOG_RecvNewSdp_doSIPUAUpdateRes(FsmTask* task, SipDialogData* d) {
    const auto* m = sipspecies::payload<SipDialogSecureBodyMsg>(task);
    if (!m) return;
    const int32_t trans = m->ref.cookie;
    const SipMsg* stored = SIPMSGTAB_Inc_findRequest(&d->incoming, uint32_t(trans), "RecvNewSdp_doSIPUAUpdateRes");
    if (!stored) {
        fsm_log(d->log, FSM_LOG_ERROR,
                "SipDialog(ui=%d,s=%d) RecvNewSdp_doSIPUAUpdateRes: unable to find matching request to response. "
                "Throwing away",
                SIPDIALOG_IDS(d));
        return;
    }
    // Read before the response is built, since the table gives up the stored request together with
    // its answer.
    const bool reinvite = SipMsg_getMethod(stored) == SIPMETHOD_INVITE;
    SipMsg* rsp = newMsg();
    if (!SIPDIALOG_makeResponse(task, d, rsp, nullptr, 200, "OK", trans, &m->body)) {
        fsm_log(d->log, FSM_LOG_ERROR,
                "SipDialog(ui=%d,s=%d) trying to send update response without matching request. Throwing away",
                SIPDIALOG_IDS(d));
        g_free(rsp);
        return;
    }
    SIPDIALOG_addRecordRoutes(d, rsp);
    SIPDIALOG_addContact(d, rsp);
    SIPDIALOG_addSessionTimerHeaders(d, rsp, false, false);
    // Only the 200 to an INVITE is kept, because only that one has to be sent again while its ACK
    // is missing.
    if (reinvite) SipMsg_copy(&d->responseTemplate, rsp);
    SIPDIALOG_toLayer(task, d, SIPTrans_Res, rsp, trans, SIPDIALOG_COOKIE_CALL, true);
    g_free(rsp);
    // No ACK follows an UPDATE, so the application gets its confirmation right away, without a
    // body. After a re-INVITE the same signal comes from SIPDIALOG_RecvNewSdpWaitAck_ackArrived.
    if (!reinvite) {
        SipDialogBodyMsg* ack;
        MsgBuf* buf = sipspecies::newBuf(task, &ack);
        ack->ref = d->call;
        sipspecies::post(task, SIPUA_Update_Res_Ack, d->ownerAddr, buf);
    }
    // A BYE requested while the offer was open had to wait until the peer's request was answered.
    if (d->byeRequested) {
        SIPDIALOG_sendBye(task, d, nullptr);
    } else if (reinvite) {
        SIPDIALOG_startOkRetransmission(task, d);
        SIPDIALOG_enter(d, SIPDIALOG_ST_RECVNEWSDP_WAIT_ACK);
    } else {
        SIPDIALOG_enter(d, SIPDIALOG_ST_CONNECTED);
        if (d->updatePending) queuePendingThenConnected(task);
    }
    SIPDIALOG_processSaved(task);
}

// Refuses the peer's offer with 488, the same for UPDATE and re-INVITE. No ACK has to be awaited
// here, as the transaction layer deals with it for a failure, so the dialog is connected again at
// once and a waiting offer can follow.
void SIPDIALOG_RecvNewSdp_doSIPUAUpdateDny(FsmTask* task, SipDialogData* d) {
    const auto* m = sipspecies::payload<SipDialogCallRefSecureMsg>(task);
    if (!m) return;
    SIPDIALOG_sendResponse(task, d, 488, "RE-INVITE Not Accepted at this time", nullptr, m->ref.cookie, nullptr,
                           SIPDIALOG_COOKIE_CALL);
    if (d->byeRequested) {
        SIPDIALOG_sendBye(task, d, nullptr);
    } else {
        SIPDIALOG_enter(d, SIPDIALOG_ST_CONNECTED);
        if (d->updatePending) queuePendingThenConnected(task);
    }
    SIPDIALOG_processSaved(task);
}

// Requests that arrive while the application is still considering the peer's offer. A second offer
// or a REFER gets 491; INFO and NOTIFY do not touch the offer and are handled as usual.
void SIPDIALOG_RecvNewSdp_doSIPTransInd(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u) {
    switch (SipMsg_getMethod(&u->Msg)) {
    case SIPMETHOD_BYE:
        SIPDIALOG_respond(task, d, u, 200, "OK", SIPDIALOG_COOKIE_CALL, 0);
        SIPDIALOG_sendReason(task, d, SIPUA_Bye_Ind, SIPDIALOG_REASON_PEER_BYE, 0, "");
        SIPDIALOG_stopSessionTimer(task, d);
        SIPDIALOG_enter(d, SIPDIALOG_ST_WAIT_BYE_RES);
        return;
    case SIPMETHOD_INFO: SIPDIALOG_recvInfo(task, d, u); return;
    case SIPMETHOD_NOTIFY: SIPDIALOG_recvNotify(task, d, u); return;
    case SIPMETHOD_INVITE:
    case SIPMETHOD_UPDATE:
    case SIPMETHOD_REFER: SIPDIALOG_respond(task, d, u, 491, "Request Pending", SIPDIALOG_COOKIE_ERROR, 0); return;
    default:
        fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) SipDialog; Unknown request while update: %s",
                SIPDIALOG_IDS(d), methodText(&u->Msg));
        SIPDIALOG_respond(task, d, u, 491, "Request Pending", SIPDIALOG_COOKIE_ERROR, 0);
        return;
    }
}

// Requests that arrive between our 200 and its ACK. INVITE, INFO and REFER are put off with 480
// and a retry time, whereas an UPDATE is passed on to the application even now.
void SipDialog_RecvNewSdpWaitAck_doSIPTransInd(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u) {
    switch (SipMsg_getMethod(&u->Msg)) {
    case SIPMETHOD_INVITE:
    case SIPMETHOD_INFO:
    case SIPMETHOD_REFER:
        if (!SIPDIALOG_respond(task, d, u, 480, "Temporarily Unavailable", SIPDIALOG_COOKIE_OTHER, kBusyRetryAfter))
            fsm_log(d->log, FSM_LOG_ERROR, "SipDialog_RecvNewSdpWaitAck_doSIPTransInd, unable to create response");
        return;
    case SIPMETHOD_BYE:
        SIPDIALOG_respond(task, d, u, 200, "OK", SIPDIALOG_COOKIE_CALL, 0);
        SIPDIALOG_enter(d, SIPDIALOG_ST_WAIT_BYE_RES);
        SIPDIALOG_sendReason(task, d, SIPUA_Bye_Ind, SIPDIALOG_REASON_PEER_BYE, 0, "");
        // With the call over, the missing ACK no longer matters, so both the repetition of the 200
        // and the limit on waiting for the ACK are stopped.
        SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_RETRANS);
        SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_GIVEUP);
        SIPDIALOG_stopSessionTimer(task, d);
        return;
    // The result can be ignored: without a saved buffer it is false and there is no ownership to
    // settle.
    case SIPMETHOD_UPDATE: SIPDIALOG_handleNewSdp(task, d, u, nullptr); return;
    case SIPMETHOD_NOTIFY: SIPDIALOG_recvNotify(task, d, u); return;
    default:
        fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) F Unknown request: %s", SIPDIALOG_IDS(d),
                methodText(&u->Msg));
        SIPDIALOG_respond(task, d, u, 491, "Request Pending", SIPDIALOG_COOKIE_ERROR, 0);
        return;
    }
}

// The ACK did not come. Our own waiting offer is rejected and not sent, then either the requested
// BYE goes out or the application gets an exception, and the dialog counts as connected again.
void SIPDIALOG_RecvNewSdpWaitAck_giveUp(FsmTask* task, SipDialogData* d) {
    SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_RETRANS);
    if (d->updatePending) {
        SIPDIALOG_sendUpdateRej(task, d, 0);
        d->updatePending = 0;
    }
    if (d->byeRequested) {
        SIPDIALOG_sendBye(task, d, nullptr);
    } else {
        SIPDIALOG_sendException(task, d, SIPDIALOG_EXC_SESSION_EXPIRED);
        SIPDIALOG_enter(d, SIPDIALOG_ST_CONNECTED);
    }
    SIPDIALOG_processSaved(task);
}

// The ACK completes the peer's re-INVITE. Both timers stop, the application gets the ACK's body,
// and the dialog sends the requested BYE, starts the waiting offer or just returns to Connected.
void SIPDIALOG_RecvNewSdpWaitAck_ackArrived(FsmTask* task, SipDialogData* d) {
    const auto* u = sipspecies::payload<SipTransUserMsg>(task);
    SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_RETRANS);
    SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_GIVEUP);
    SipDialogBodyMsg* m;
    MsgBuf* buf = sipspecies::newBuf(task, &m);
    m->ref = d->call;
    if (u) {
        SipBody_fromMsg(&m->body, &u->Msg);
        // Only SDP in the ACK is of use as an answer; another body, or none, reaches the
        // application as an empty one.
        if (g_ascii_strcasecmp(m->body.contentType, "application/sdp") != 0) SipBody_clear(&m->body);
    }
    sipspecies::post(task, SIPUA_Update_Res_Ack, d->ownerAddr, buf);
    if (d->byeRequested) {
        SIPDIALOG_sendBye(task, d, nullptr);
        SIPDIALOG_processSaved(task);
    } else if (d->updatePending) {
        // The state is not entered directly here; the queued SIPUA_XTo_Connected comes first and
        // the offer follows it.
        queuePendingThenConnected(task);
    } else {
        SIPDIALOG_enter(d, SIPDIALOG_ST_CONNECTED);
        SIPDIALOG_processSaved(task);
    }
}
