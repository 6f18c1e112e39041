// The other requests of a call: the peer's BYE, INFO both ways, REFER both
// ways with the sipfrag NOTIFYs of a transfer, and the application's NOTIFY.
#include <glib.h>

#include <cstdio>
#include <cstring>

#include "sip/sipmodule.h"
#include "sip/sipuabuild.h"
#include "sipdialogcall.h"

namespace {

// Handed to SIPDIALOG_respond as its last argument with the 480 that meets a second REFER; the
// other answers in recvRefer pass 0 there.
constexpr uint32_t kReferRetryAfter = 10;

// The memory is not cleared, so SIPDIALOG_createRequest or SIPDIALOG_makeResponse has to fill the
// message before anything is added to it. g_malloc aborts when memory runs out, which is why
// callers test no null. Whoever calls this also calls g_free.
SipMsg* newMsg() { return static_cast<SipMsg*>(g_malloc(sizeof(SipMsg))); }

// Plain-text way to add a header, used by SIPDIALOG_sendNotify when SIPUA_addHeaderText reports
// failure. The string goes into the message's own pool, and flag 1 marks the value as present. If
// no header slot is left, the message stays as it was.
void addText(SipMsg* msg, int id, const char* text) {
    if (SipHdrSlot* h = SipMsg_addHeader(msg, id)) {
        SipHdr_init(h, id);
        h->text.text = StrPool_addString(&msg->pool, text);
        h->text.flags = 1;
    }
}

// Reserves the table entry under which an outgoing request is tracked. Callers pass the index to
// SIPDIALOG_sendRequest, so it must be taken before the message is built and sent. A negative
// result means the table is full; it is logged here, and the caller must then send nothing.
int16_t takeOutEntry(SipDialogData* d, uint32_t kind, const char* ctx) {
    const int16_t index = SIPMSGTAB_Out_addRequest(&d->outgoing, kind, ctx);
    if (index < 0) fsm_log(d->log, FSM_LOG_ERROR, "SipDialog() SIPMSGTAB_Out_addRequest: queue full for %d", int(kind));
    return index;
}

}  // namespace

// The BYE is answered before anything else. What follows depends on a running transfer: without
// one the application gets SIPUA_Bye_Ind and the dialog waits for its reply; with one the leg
// either ends here without that indication or, under the quirk, first reports the transfer as done
// and then goes the normal way.
void SIPDIALOG_peerByeConnected(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u) {
    SIPDIALOG_respond(task, d, u, 200, "OK", SIPDIALOG_COOKIE_CALL, 0);
    if (d->transferInProgress) {
        if (SipServerQuirks_isSet(&d->features, SIP_QUIRK_DIALOG_19)) {
            SipDialogNotifyReferInd* m;
            MsgBuf* buf = sipspecies::newBuf(task, &m);
            m->userID = d->call.userID;
            m->stackID = d->call.stackID;
            m->id3 = d->call.cookie;
            // The BYE itself stands for the success of the transfer, so the application gets a
            // final 200 as if a NOTIFY had brought it. Control then runs on to the normal
            // SIPUA_Bye_Ind below.
            m->status = 200;
            sipspecies::post(task, SIPUA_NotifyRefer_Ind, d->ownerAddr, buf);
        } else {
            // The transferee leaves after the transfer: this leg ends quietly.
            SIPDIALOG_terminate(task, d);
            SIPDIALOG_stopSessionTimer(task, d);
            SIPDIALOG_processSaved(task);
            return;
        }
    }
    SIPDIALOG_sendReason(task, d, SIPUA_Bye_Ind, SIPDIALOG_REASON_PEER_BYE, 0, "");
    SIPDIALOG_stopSessionTimer(task, d);
    SIPDIALOG_enter(d, SIPDIALOG_ST_WAIT_BYE_RES);
}

// Takes the table entry first, so that a full table can be reported to the application as
// SIPUA_Info_Rej before any message is allocated. A signal without payload still sends an INFO,
// only without a body.
void SIPDIALOG_sendInfo(FsmTask* task, SipDialogData* d) {
    const auto* m = sipspecies::payload<SipDialogSecureBodyMsg>(task);
    const int16_t index = takeOutEntry(d, SIPDIALOG_OUT_INFO, "SIPDIALOG_sendInfo");
    if (index < 0) {
        SIPDIALOG_sendReason(task, d, SIPUA_Info_Rej, SIP_REASON_WRONG_STATE, 0, "");
        return;
    }
    SipMsg* info = newMsg();
    SIPDIALOG_createRequest(d, info, SIPMETHOD_INFO, true, nullptr);
    if (m) SIPDIALOG_setBody(info, &m->body);
    SIPDIALOG_addContact(d, info);
    SIPDIALOG_sendRequest(task, d, info, index);
    g_free(info);
}

// Keeps the request in the incoming table and passes its body up. SIPDIALOG_answerInfo later
// builds the response from the transaction number alone, so the entry has to exist before the
// application hears of the INFO.
void SIPDIALOG_recvInfo(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u) {
    if (!SIPMSGTAB_Inc_addRequest(task, &d->incoming, uint32_t(u->iTransId), const_cast<SipMsg*>(&u->Msg), task->msg,
                                  "SIPDIALOG_recvInfo")) {
        fsm_log(d->log, FSM_LOG_ERROR, "SIPMSGTAB_Inc_addRequest - full: %d / %d", int(d->incoming.iNoElements),
                SIPMSGTAB_INC_ENTRIES);
        return;
    }
    SipDialogBodyMsg* m;
    MsgBuf* buf = sipspecies::newBuf(task, &m);
    m->ref = d->call;
    // The call's own cookie is replaced by the transaction number. The application returns it in
    // its answer, and SIPDIALOG_answerInfo uses it to find the stored request.
    m->ref.cookie = u->iTransId;
    SipBody_fromMsg(&m->body, &u->Msg);
    sipspecies::post(task, SIP_Info_Ind, d->ownerAddr, buf);
}

// SIPUA_Info_Res gives a plain 200; the other signal carries a refusal with its own status and
// phrase. Both pass no request and let the transaction number in ref.cookie select the stored one.
void SIPDIALOG_answerInfo(FsmTask* task, SipDialogData* d) {
    if (task->signal == SIPUA_Info_Res) {
        const auto* m = sipspecies::payload<SipDialogCallRefSecureMsg>(task);
        if (m) SIPDIALOG_sendResponse(task, d, 200, "OK", nullptr, m->ref.cookie, nullptr, SIPDIALOG_COOKIE_OTHER);
        return;
    }
    const auto* m = sipspecies::payload<SipDialogInfoDny>(task);
    if (!m) return;
    SipMsg* rsp = newMsg();
    char phrase[SIP_REASON_TEXT_SIZE + 1];
    // The precision limits the read to the size of the field, so a text that fills it without a
    // terminator is still copied correctly; snprintf then ends the copy.
    snprintf(phrase, sizeof phrase, "%.*s", int(sizeof m->reason.text), m->reason.text);
    if (!SIPDIALOG_makeResponse(task, d, rsp, nullptr, m->reason.status, phrase, m->ref.cookie, nullptr)) {
        fsm_log(d->log, FSM_LOG_ERROR,
                "SipDialog(ui=%d,s=%d) trying to send Info dny response without matching request. Throwing away",
                SIPDIALOG_IDS(d));
    } else {
        // With 415 the Accept header tells the peer which body type would have been taken. For
        // other statuses, or with an empty contentType, it is left out.
        if (m->reason.status == 415 && m->contentType[0]) {
            char type[SIPDIALOG_URI_TEXT + 1];
            snprintf(type, sizeof type, "%.*s", int(sizeof m->contentType), m->contentType);
            SIPUA_addHeaderText(rsp, SIPHDR_ACCEPT, type);
        }
        SIPDIALOG_toLayer(task, d, SIPTrans_Res, rsp, m->ref.cookie, SIPDIALOG_COOKIE_OTHER, true);
    }
    g_free(rsp);
}

// Builds a REFER from the application's URLs. Without a payload or a free table entry nothing is
// sent; the second case is logged by takeOutEntry.
void SIPDIALOG_sendRefer(FsmTask* task, SipDialogData* d) {
    const auto* m = sipspecies::payload<SipUaReferReq>(task);
    if (!m) return;
    const int16_t index = takeOutEntry(d, SIPDIALOG_OUT_REFER, "SIPDIALOG_sendRefer");
    if (index < 0) return;
    SipMsg* refer = newMsg();
    SIPDIALOG_createRequest(d, refer, SIPMETHOD_REFER, true, nullptr);
    if (SipHdrSlot* h = SipMsg_addHeader(refer, SIPHDR_REFER_TO)) {
        SipHdr_init(h, SIPHDR_REFER_TO);
        // Bit 1 marks the address as present; SIPDIALOG_recvRefer tests the same bit on its side
        // before it reads a Refer-To.
        h->nameAddr.flags |= 1;
        // The URL's strings belong to the payload's pool, so the copy names both pools and places
        // them in that of the REFER.
        SipUrl_copy(&h->nameAddr.nameAddr.url, &refer->pool, &m->referTo, &m->pool.pool);
        // The isfocus parameter tells the peer that the target is a conference; recvRefer reads it
        // back into focus.
        if (m->bFocus) SipParams_add(&h->nameAddr.params, "isfocus", nullptr, &refer->pool);
    }
    // Referred-By is optional: either a user or a host that is not empty is enough to add it, and
    // with both empty or null the header is left out.
    if ((m->referredBy.user && m->referredBy.user[0]) || (m->referredBy.host && m->referredBy.host[0])) {
        if (SipHdrSlot* h = SipMsg_addHeader(refer, SIPHDR_REFERRED_BY)) {
            SipHdr_init(h, SIPHDR_REFERRED_BY);
            h->nameAddr.flags |= 1;
            SipUrl_copy(&h->nameAddr.nameAddr.url, &refer->pool, &m->referredBy, &m->pool.pool);
        }
    }
    SIPDIALOG_addContact(d, refer);
    SIPDIALOG_sendRequest(task, d, refer, index);
    g_free(refer);
}

// Checks first, then stores, then informs the application. A Refer-To that failed to parse or is
// absent gets 400, and a REFER during a pending one gets 480. None of these touches the stored
// REFER, so the earlier transfer goes on undisturbed.
void SIPDIALOG_recvRefer(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u) {
    const SipMsg* msg = &u->Msg;
    const SipHdrSlot* referTo = SipMsg_getHeader(msg, SIPHDR_REFER_TO);
    if (msg->bReferToError) {
        SIPDIALOG_respond(task, d, u, 400, "Bad Request", SIPDIALOG_COOKIE_OTHER, 0);
        return;
    }
    if (!referTo || !(referTo->flags & 1)) {
        SIPDIALOG_respond(task, d, u, 400, "Bad Request, missing Refer-To", SIPDIALOG_COOKIE_OTHER, 0);
        return;
    }
    // There is one storedRefer and one referTrans per dialog, so a second REFER would overwrite
    // the one still being worked on.
    if (d->referPending) {
        if (!SIPDIALOG_respond(task, d, u, 480, "Temporarily Unavailable", SIPDIALOG_COOKIE_OTHER, kReferRetryAfter))
            fsm_log(d->log, FSM_LOG_ERROR, "SIPDIALOG_Connected_doSIPTransInd, unable to create response: 480");
        return;
    }
    // The application answers in a later signal, so the request is copied into the dialog for
    // SIPDIALOG_answerRefer to build its response from.
    SipMsg_copy(&d->storedRefer, msg);
    d->referTrans = u->iTransId;
    // Stays set after an acceptance until the final NOTIFY has been dealt with in
    // SIPDIALOG_sendReferNotify; a refusal clears it at once.
    d->referPending = 1;
    SipDialogReferInd* m;
    MsgBuf* buf = sipspecies::newBuf(task, &m);
    m->ref = d->call;
    m->ref.cookie = u->iTransId;
    // The pool must be ready before the URL copies below put their strings into it.
    SipUaPayloadPool_init(&m->pool);
    SipUrl_init(&m->referredBy);
    if (const SipHdrSlot* rb = SipMsg_getHeader(msg, SIPHDR_REFERRED_BY))
        if (rb->flags & 1) SipUrl_copy(&m->referredBy, &m->pool.pool, &rb->nameAddr.nameAddr.url, &msg->pool);
    SipUrl_init(&m->referTo);
    SipUrl_copy(&m->referTo, &m->pool.pool, &referTo->nameAddr.nameAddr.url, &msg->pool);
    if (const SipHdrSlot* pai = SipMsg_getHeader(msg, SIPHDR_P_ASSERTED_IDENTITY))
        SipUrl_encodeToString(&pai->nameAddr.nameAddr.url, m->pAssertedIdentity, sizeof m->pAssertedIdentity,
                              &msg->pool);
    m->pAssertedIdentity[sizeof m->pAssertedIdentity - 1] = '\0';
    m->focus = SipParams_has(&referTo->nameAddr.params, &msg->pool, "isfocus", SIP_PARAM_MODE_NOCASE) ? 1 : 0;
    m->instance = int32_t(d->self.instance);
    m->flag = 1;
    sipspecies::post(task, SIPUA_Refer_Ind, d->ownerAddr, buf);
}

// Answers the REFER kept by SIPDIALOG_recvRefer. Acceptance leaves referPending set, because
// NOTIFYs on the transfer's progress are still to come; refusal clears it, so the next REFER can
// be taken at once.
void SIPDIALOG_answerRefer(FsmTask* task, SipDialogData* d, bool accept) {
    if (d->referTrans < 0 || !SipMsg_isValid(&d->storedRefer)) {
        fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) no stored REFER to answer", SIPDIALOG_IDS(d));
        return;
    }
    if (accept) {
        SIPDIALOG_sendResponse(task, d, 202, "Accepted", &d->storedRefer, d->referTrans, nullptr,
                               SIPDIALOG_COOKIE_OTHER);
    } else {
        SIPDIALOG_sendResponse(task, d, 405, "Method Not Allowed", &d->storedRefer, d->referTrans, nullptr,
                               SIPDIALOG_COOKIE_OTHER);
        d->referPending = 0;
    }
    // Marks the REFER as answered. A second answer then stops at the check above instead of
    // sending another response for the same transaction.
    d->referTrans = -1;
}

// Reports the progress of an accepted transfer to the peer as a NOTIFY with a sipfrag body. The
// two signals carry different payload types with the same three values, so these are read out
// first and share the rest of the way.
void SIPDIALOG_sendReferNotify(FsmTask* task, SipDialogData* d) {
    const char* text;
    int32_t length, status;
    if (task->signal == SIPUA_SipFrag_Ind) {
        const auto* m = sipspecies::payload<SipDialogSipFragInd>(task);
        if (!m) return;
        text = m->text;
        length = m->length;
        status = m->status;
    } else {
        const auto* m = sipspecies::payload<SipUaSipFragReq>(task);
        if (!m) return;
        text = m->text;
        length = m->length;
        status = m->status;
    }
    // A length that is negative or does not fit the field is not used; the text is measured
    // instead, up to one less than the field size. A length of -1, for example, gives the distance
    // to the terminator.
    if (length < 0 || length >= SIPDIALOG_SIPFRAG_TEXT) length = int32_t(strnlen(text, SIPDIALOG_SIPFRAG_TEXT - 1));
    // Provisional statuses pass at any time, final ones only while a REFER is pending. After a 180
    // and a 200, a second 200 stops here because the first one cleared referPending.
    if (!(status < 200 || d->referPending)) return;
    const int16_t index = takeOutEntry(d, SIPDIALOG_OUT_NOTIFY, "SIPDIALOG_sendReferNotify");
    if (index < 0) {
        fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) Cannot send outgoing notify msg", SIPDIALOG_IDS(d));
    } else {
        SipMsg* notify = newMsg();
        SIPDIALOG_createRequest(d, notify, SIPMETHOD_NOTIFY, true, nullptr);
        SIPDIALOG_addContact(d, notify);
        SIPUA_addHeaderText(notify, SIPHDR_EVENT, "refer");
        // A provisional status keeps the subscription that the REFER created alive, a final one
        // ends it.
        SIPUA_addHeaderText(notify, SIPHDR_SUBSCRIPTION_STATE,
                            status < 200 ? "active;expires=60" : "terminated;reason=noresource");
        SipBody body;
        SipBody_set(&body, text, length, "message/sipfrag", "");
        SIPDIALOG_setBody(notify, &body);
        SIPDIALOG_sendRequest(task, d, notify, index);
        g_free(notify);
    }
    // Stands outside the branch above, so a final status ends the transfer even when no table
    // entry was free, and recvRefer accepts a new REFER again.
    if (status >= 200) d->referPending = 0;
}

// Sends the application's own event with its body. Unlike SIPDIALOG_sendReferNotify it does not
// look at the state of a transfer.
void SIPDIALOG_sendNotify(FsmTask* task, SipDialogData* d) {
    const auto* m = sipspecies::payload<SipDialogNotifyReq>(task);
    if (!m) return;
    const int16_t index = takeOutEntry(d, SIPDIALOG_OUT_NOTIFY, "SIPDIALOG_sendNotify");
    if (index < 0) return;
    SipMsg* notify = newMsg();
    SIPDIALOG_createRequest(d, notify, SIPMETHOD_NOTIFY, true, nullptr);
    SIPDIALOG_addContact(d, notify);
    char event[SIPDIALOG_EVENT_TEXT + 1];
    snprintf(event, sizeof event, "%.*s", int(sizeof m->event), m->event);
    // The event name may be one that SIPUA_addHeaderText does not take; the header is then added
    // as plain text.
    if (!SIPUA_addHeaderText(notify, SIPHDR_EVENT, event)) addText(notify, SIPHDR_EVENT, event);
    SIPDIALOG_setBody(notify, &m->body);
    SIPDIALOG_sendRequest(task, d, notify, index);
    g_free(notify);
}

// Matches a NOTIFY to this call's transfer by the three ids. A true result ends the transfer,
// after which a BYE from the peer takes the normal path in SIPDIALOG_peerByeConnected. The peer
// gets 200 whatever the result was.
void SIPDIALOG_recvNotify(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u) {
    const int32_t ids[3] = {d->call.userID, d->call.stackID, d->call.cookie};
    if (SIP_processReferNotify(task, d->ownerAddr.specId, d->ownerAddr.instance, &u->Msg, ids, &d->sipfrag))
        d->transferInProgress = 0;
    SIPDIALOG_respond(task, d, u, 200, "OK", SIPDIALOG_COOKIE_OTHER, 0);
}
