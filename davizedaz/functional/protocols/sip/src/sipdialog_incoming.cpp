// The incoming call: the dialog set up from the INVITE, the application told,
// ringing under a timer, the answer (retransmitted until the ACK), the
// rejection and the caller's CANCEL.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sip/sipmodule.h"
#include "sip/sipuabuild.h"
#include "sipdialogcall.h"

#define WARN() SIPDIALOG_WARN("sipdialog_incoming")

namespace {

// Used when the INVITE gives no positive Expires: the phone then rings for 190 seconds.
constexpr uint32_t kRingingDefaultSeconds = 190;
// Added to the caller's own Expires, so an INVITE with Expires 60 rings for 70 seconds and the
// caller's limit runs out first.
constexpr uint32_t kRingingAfterExpires = 10;
// First wait before the 200 is repeated; retransmitOk doubles it from there.
constexpr uint32_t kOkRetransMs = 500;
// 64 times kOkRetransMs, the span SIP gives a 2xx to be acknowledged.
constexpr uint32_t kOkGiveUpMs = 32000;

// Cuts text that does not fit and still terminates it; a null text gives an empty string.
void copyText(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text ? text : ""); }

// The URL is initialised before the header is looked up, so a missing or unparsed header leaves an
// empty URL and not old memory. The strings go from the message's pool into the given one, because
// the indication outlives the message.
void copyUrlOf(const SipMsg* msg, int id, SipUrl* out, StrPool* pool) {
    SipUrl_init(out);
    const SipHdrSlot* h = SipMsg_getHeader(msg, id);
    if (h && (h->flags & 1)) SipUrl_copy(out, pool, &h->nameAddr.nameAddr.url, &msg->pool);
}

// A decimal of at most digits digits, or -1.
int32_t smallDecimal(const char* text, size_t digits) {
    // The length test comes before atoi, so the number cannot overflow an int. With digits 2, "07"
    // gives 7, while "123", "-1" and an empty text give -1.
    if (!text || !*text || strlen(text) > digits) return -1;
    for (const char* p = text; *p; ++p)
        if (!g_ascii_isdigit(*p)) return -1;
    return int32_t(atoi(text));
}

// The response template with another status, to the layer.
void sendFromTemplate(FsmTask* task, SipDialogData* d, uint32_t signal, int status, const char* phrase,
                      int32_t transId) {
    // Works on a copy: responseTemplate has to stay the 200 it was built as, since a 180 may be
    // followed by the real answer from the same template.
    SipMsg* rsp = static_cast<SipMsg*>(g_malloc(sizeof(SipMsg)));
    SipMsg_copy(rsp, &d->responseTemplate);
    SipMsg_setStatusCode(rsp, uint16_t(status));
    SipMsg_setReasonPhrase(rsp, phrase);
    // The last argument is false for a provisional answer and true for a final one.
    SIPDIALOG_toLayer(task, d, signal, rsp, transId, SIPDIALOG_COOKIE_CALL, signal != SIPTrans_Prov_Res);
    g_free(rsp);
}

// Fills the application's indication from the INVITE and from what the dialog has already taken
// over, so it must run after setRouteSet and takeCapabilities. Returns false when the strings did
// not fit the indication's pool; the buffer then still belongs to the caller.
bool buildInviteInd(SipDialogData* d, const SipDialogRecvInviteReq* r, const SipPeerInfo& peer, SipDialogInviteInd* m) {
    const SipMsg* inv = &r->invite;
    m->ref.cookie = r->ref.cookie;
    // No call is tied to the dialog yet; the application's reference arrives later, in
    // SIPDIALOG_WaitDialogAlloc_doSIPUADialogAllocated.
    m->ref.stackID = -1;
    SipDialogInviteIndPool_init(&m->pool);
    StrPool* p = &m->pool.pool;
    copyUrlOf(inv, SIPHDR_FROM, &m->from, p);
    copyUrlOf(inv, SIPHDR_TO, &m->to, p);
    copyUrlOf(inv, SIPHDR_REPLY_TO, &m->replyTo, p);
    SipMsg_getRequestUrlCopy(inv, &m->requestUri, p);
    copyUrlOf(inv, SIPHDR_REFERRED_BY, &m->referredBy, p);
    if (const SipHdrSlot* pai = SipMsg_getHeader(inv, SIPHDR_P_ASSERTED_IDENTITY))
        SipUrl_encodeToString(&pai->nameAddr.nameAddr.url, m->pAssertedIdentity, sizeof m->pAssertedIdentity,
                              &inv->pool);
    // Forces an end on a text that fills the whole field.
    m->pAssertedIdentity[sizeof m->pAssertedIdentity - 1] = '\0';
    SipBody_fromMsg(&m->offer, inv);
    SIPDIALOG_remoteDescription(inv, "calling", SIPHDR_FROM, m->remoteDesc, sizeof m->remoteDesc);
    m->secure = d->secure;
    m->allowUpdate = SIPDIALOG_allowUpdate(d);
    m->replaces = SIPDIALOG_replacesFlag(d);
    m->dialogNumber = r->dialogNumber;
    m->replaced = r->replaced;
    m->peer = peer;
    m->extensions = SIPDIALOG_extensionBits(inv);
    m->profile = r->profile;
    m->appearance = 0;
    // -1 stands for no answer-after, and also for a value smallDecimal refuses; 0 is a real value.
    m->answerAfter = -1;
    // Looks at the first Call-Info header and no further one.
    if (const SipHdrSlot* ci = SipMsg_getHeaderAt(inv, SIPHDR_CALL_INFO, 0)) {
        const char* idx =
            SipParams_getValue(&ci->callInfo.params, &inv->pool, "appearance-index", SIP_PARAM_MODE_NOCASE);
        if (idx) {
            m->appearancePresent = 1;
            // "*" becomes -1, "3" becomes 3. A value of more than two digits also becomes -1, with
            // appearancePresent set in each case.
            m->appearance = strcmp(idx, "*") == 0 ? -1 : smallDecimal(idx, 2);
        }
        const char* after = SipParams_getValue(&ci->callInfo.params, &inv->pool, "answer-after", SIP_PARAM_MODE_NOCASE);
        if (after) m->answerAfter = smallDecimal(after, 4);
    }
    // One check at the end covers all the copies above, because the pool remembers that it
    // overflowed.
    return !p->overflow;
}

}  // namespace

// Copies the stored routes in their order, which the caller relies on to build its own route set.
// Stops at the first header that finds no room, leaving those already added.
void SIPDIALOG_addRecordRoutes(SipDialogData* d, SipMsg* msg) {
    for (uint32_t i = 0; i < d->routeSet.count; ++i) {
        const int at = SipMsg_addMultiHeader(msg, SIPHDR_RECORD_ROUTE);
        if (at < 0) return;
        SipHdrSlot* rr = SipMsg_getHeaderAt(msg, SIPHDR_RECORD_ROUTE, uint32_t(at));
        SipHdr_init(rr, SIPHDR_RECORD_ROUTE);
        SipHdr_copyNameAddr(&rr->nameAddr, &msg->pool, &d->routeSet.routes[i], &d->pool);
    }
}

// Takes over the caller's INVITE. The dialog's fields are filled first, then the application is
// told, and the outcome is a message to the dialog itself: SIPUA_Incoming_OK, or SIPUA_Terminate
// after a 500. A missing payload, a failed encryption check or a message that is no request leaves
// the dialog as it was.
void SIPDIALOG_Ready_doSIPUARecvInviteReq(FsmTask* task, SipDialogData* d) {
    const auto* r = sipspecies::payload<SipDialogRecvInviteReq>(task);
    if (!r || !SIPDIALOG_verifyEnc(d, r->secure != 0)) return;
    const SipMsg* inv = &r->invite;
    if (!SipMsg_isRequest(inv)) {
        WARN();
        return;
    }
    SIPDIALOG_stopSessionTimer(task, d);
    d->profile = r->profile;
    d->secure = r->secure;
    d->isUac = 0;
    if (const SipHdrSlot* f = SipMsg_getHeader(inv, SIPHDR_FROM))
        SIPDIALOG_setParty(d, &d->fromParty, &f->nameAddr, &inv->pool);
    if (const SipHdrSlot* t = SipMsg_getHeader(inv, SIPHDR_TO))
        SIPDIALOG_setParty(d, &d->toParty, &t->nameAddr, &inv->pool);
    // The Call-ID was made by the caller, unlike in the outgoing call, where this is 1.
    d->ownsCallId = 0;
    const SipHdrSlot* cid = SipMsg_getHeader(inv, SIPHDR_CALL_ID);
    SIPDIALOG_setCallId(d, cid && (cid->flags & 1) ? cid->text.text : "");
    d->localCSeq = SIPDIALOG_UAS_FIRST_CSEQ;
    const SipPeerInfo peer = SIPDIALOG_peerInfoOf(inv, false);
    copyText(d->localTag, sizeof d->localTag, r->localTag);
    // A tag already in the To is removed before ours is added, so toParty ends up with one tag,
    // the one stored in localTag.
    SipParams_remove(&d->toParty.params, &d->pool, "tag", SIP_PARAM_MODE_NOCASE);
    SipParams_add(&d->toParty.params, "tag", d->localTag, &d->pool);
    if (!SIPDIALOG_setRemoteTarget(d, inv)) WARN();
    // The result is kept and judged further down, so that the remaining fields are filled before a
    // failure is answered with 500.
    const bool routeOk = SIPDIALOG_setRouteSet(d, inv);
    SIPDIALOG_takeCapabilities(d, inv);
    SIPDIALOG_refreshSessionTimer(task, d, inv, false);
    d->remoteRequire = uint32_t(SIPDIALOG_extensionBits(inv));
    const SipHdrSlot* expires = SipMsg_getHeader(inv, SIPHDR_EXPIRES);
    // inviteExpiry is signed, so the unsigned header value is capped: 4294967295 becomes
    // 2147483647 instead of a negative number. 0 means no usable Expires.
    d->inviteExpiry = expires && (expires->number.flags & 1)
                          ? int32_t(expires->number.value > 0x7fffffffu ? 0x7fffffffu : expires->number.value)
                          : 0;

    bool ok = false;
    if (!routeOk) {
        fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) Failed to init dialog individ", SIPDIALOG_IDS(d));
    } else if (d->pool.overflow) {
        fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) Dialog pool exhausted", SIPDIALOG_IDS(d));
    } else {
        SipDialogInviteInd* m;
        // The buffer has one of two ends: post hands it to the application, or it is returned here
        // when building failed.
        MsgBuf* buf = sipspecies::newBuf(task, &m);
        if (buildInviteInd(d, r, peer, m)) {
            sipspecies::post(task, SIPUA_Invite_Ind, d->ownerAddr, buf);
            ok = true;
        } else {
            fsm_returnMsgBuf(task, buf);
            fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) Failed to send InviteInd to stack", SIPDIALOG_IDS(d));
        }
    }
    if (ok) {
        SIPDIALOG_sendAllowedEventsIndication(task, d, inv);
        // The INVITE itself is not stored, so the 200 is prepared while it is at hand. The 180,
        // the 408, the 487, the rejection and the answer all start from this template.
        SIPDIALOG_makeResponse(task, d, &d->responseTemplate, inv, 200, "OK", r->ref.cookie, nullptr);
        // Later answers to the INVITE need this transaction; the CANCEL handler replaces it.
        d->inviteServerTrans = r->ref.cookie;
        sipspecies::selfMsg(task, SIPUA_Incoming_OK);
    } else {
        // The caller gets its final answer before the dialog is told to end.
        SIPDIALOG_sendResponse(task, d, 500, "Server Internal Error", inv, r->ref.cookie, nullptr,
                               SIPDIALOG_COOKIE_CALL);
        sipspecies::selfMsg(task, SIPUA_Terminate);
    }
}

// The application has accepted the dialog and names its call. From here the ringing timer bounds
// the wait for an answer, a rejection or a CANCEL. Expires 60 gives 70 seconds; an absent Expires
// and Expires 0 both give 190.
void SIPDIALOG_WaitDialogAlloc_doSIPUADialogAllocated(FsmTask* task, SipDialogData* d) {
    if (const auto* m = sipspecies::payload<SipDialogCallRefMsg>(task)) d->call = m->ref;
    // The INVITE's Expires counts in 64 bits: a huge value never wraps into a short ring.
    const uint64_t seconds =
        d->inviteExpiry > 0 ? uint64_t(d->inviteExpiry) + kRingingAfterExpires : uint64_t(kRingingDefaultSeconds);
    // The narrowing loses nothing: the largest sum is 2147483647 + 10, which fits 32 unsigned
    // bits.
    SIPDIALOG_startTimerSeconds(task, d, SIPDIALOG_TIMER_RINGING, uint32_t(seconds));
    SIPDIALOG_enter(d, SIPDIALOG_ST_WAIT_INVITE_RES);
}

// The state and the ringing timer stay untouched, so each further alert request sends another 180
// without prolonging the ringing.
void SIPDIALOG_WaitInviteRes_doSIPUAAlertReq(FsmTask* task, SipDialogData* d) {
    sendFromTemplate(task, d, SIPTrans_Prov_Res, 180, "Ringing", d->inviteServerTrans);
}

// Nobody answered in time. The caller gets the 408 on the INVITE's transaction, the application a
// SIPUA_Bye_Ind with the timeout reason, and the dialog then waits for the application's reply
// before it ends.
void SIPDIALOG_WaitInviteRes_ringingTimeout(FsmTask* task, SipDialogData* d) {
    sendFromTemplate(task, d, SIPTrans_Res, 408, "Request Timout", d->inviteServerTrans);
    SIPDIALOG_sendReason(task, d, SIPUA_Bye_Ind, SIP_REASON_TIMEOUT, 408, "Request Timeout");
    SIPDIALOG_stopSessionTimer(task, d);
    SIPDIALOG_enter(d, SIPDIALOG_ST_CANCELED_WAIT_BYE_RES);
}

// Two transactions are answered: the INVITE with 487 and the CANCEL with 200. The application then
// hears a SIPUA_Bye_Ind whose reason comes from the CANCEL's Reason header, where there is one.
void SIPDIALOG_WaitInviteRes_cancel(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u) {
    SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_RINGING);
    // Must go out before the next line, which overwrites the INVITE's transaction with that of the
    // CANCEL.
    sendFromTemplate(task, d, SIPTrans_Res, 487, "Request Terminated", d->inviteServerTrans);
    d->inviteServerTrans = u->iTransId;
    SIPDIALOG_respond(task, d, u, 200, "OK", SIPDIALOG_COOKIE_CALL, 0);
    SipReason reason;
    const SipMsg* cancel = &u->Msg;
    const uint32_t n = SipMsg_numHeaders(cancel, SIPHDR_REASON);
    if (n == 0) {
        SipReason_set(&reason, 7, 487, "Request Terminated");
    } else {
        // Stays in force when Reason headers are there but none is for SIP: status 0 and an empty
        // text.
        SipReason_set(&reason, 7, 0, "");
        for (uint32_t i = 0; i < n; ++i) {
            const SipHdrSlot* h = SipMsg_getHeaderAt(cancel, SIPHDR_REASON, i);
            if (!h || !(h->flags & 1) || !h->reason.protocol || g_ascii_strncasecmp(h->reason.protocol, "sip", 3) != 0)
                continue;
            const char* cause = SipParams_getValue(&h->reason.params, &cancel->pool, "cause", SIP_PARAM_MODE_NOCASE);
            const char* text = SipParams_getValue(&h->reason.params, &cancel->pool, "text", SIP_PARAM_MODE_NOCASE);
            std::string t = text ? text : "";
            // Strips the quotes of a quoted string. The size test keeps a lone quote, which is
            // both front and back, from being taken for a pair.
            if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
            const int status = cause ? int(strtol(cause, nullptr, 10)) : 0;
            fsm_log(d->log, FSM_LOG_INFO, "Found Reason Header in CANCEL: %s", t.c_str());
            // Cause 200 is how a forking server says that the call was answered elsewhere. For
            // example SIP;cause=200;text="Call completed elsewhere" gives the kind
            // SIPDIALOG_REASON_PEER_BYE with the text unquoted; other causes keep kind 7.
            SipReason_set(&reason, status == 200 ? SIPDIALOG_REASON_PEER_BYE : 7, status, t.c_str());
            // The first SIP reason wins; later headers are not read.
            break;
        }
    }
    SIPDIALOG_sendReason(task, d, SIPUA_Bye_Ind, reason.kind, reason.status, reason.text);
    SIPDIALOG_stopSessionTimer(task, d);
    SIPDIALOG_enter(d, SIPDIALOG_ST_CANCELED_WAIT_BYE_RES);
    // Follows the state change, so that requests held back for it meet the new state.
    SIPDIALOG_processSaved(task);
}

// The application's refusal. Its status picks the answer: 0, or no payload at all, becomes 480,
// 302 carries the forward address as Contact, and others go out with the application's own phrase.
// The dialog ends right after the answer is sent.
void SIPDIALOG_WaitInviteRes_doSIPUAInviteDny(FsmTask* task, SipDialogData* d) {
    const auto* m = sipspecies::payload<SipUaInviteDny>(task);
    SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_RINGING);
    int status = m ? m->reason.status : 0;
    // The text field may be full without a terminator, so its length is bounded by the field's
    // size.
    std::string phrase = m ? std::string(m->reason.text, strnlen(m->reason.text, sizeof m->reason.text)) : "";
    SipMsg* rsp = static_cast<SipMsg*>(g_malloc(sizeof(SipMsg)));
    SipMsg_copy(rsp, &d->responseTemplate);
    if (status == 0) {
        status = 480;
        phrase = "Temporarily Unavailable";
    } else if (status == 302) {
        phrase = "Moved Temporarily";
        char poolBuf[1024];
        // This pool lies on the stack and holds the decoded URL's strings for this branch alone;
        // SipUrl_copy below moves them into the response's pool before it goes away.
        StrPool pool;
        SipPool_init(&pool, poolBuf, sizeof poolBuf, 10, 4);
        SipUrl url;
        SipUrl_init(&url);
        char forward[SIPDIALOG_URI_TEXT + 1];
        // Decodes a local copy, which leaves the message's own text untouched.
        copyText(forward, sizeof forward, m ? m->forward : "");
        if (!SipUrl_decodeFromString(&url, forward, &pool, true)) {
            fsm_log(d->log, FSM_LOG_ERROR, "SIPDIALOG_WaitInviteRes_doSIPUAInviteDny - unable to decode forwardUri");
        } else {
            // Reuses the template's Contact if it has one, so the caller sees the forward address
            // first and not our own.
            SipHdrSlot* c = SipMsg_getHeaderAt(rsp, SIPHDR_CONTACT, 0);
            if (!c) {
                const int at = SipMsg_addMultiHeader(rsp, SIPHDR_CONTACT);
                c = at < 0 ? nullptr : SipMsg_getHeaderAt(rsp, SIPHDR_CONTACT, uint32_t(at));
            }
            if (c) {
                SipHdr_init(c, SIPHDR_CONTACT);
                c->contact.flags |= 1;
                SipUrl_copy(&c->contact.nameAddr.url, &rsp->pool, &url, &pool);
            }
        }
    }
    // Keeps the status within 100 to 699: 42 or 700 goes out as 480, still with the application's
    // phrase.
    SipMsg_setStatusCode(rsp, uint16_t(status < 100 || status > 699 ? 480 : status));
    SipMsg_setReasonPhrase(rsp, phrase.c_str());
    // A 415 has to tell the caller which body type would be accepted.
    if (status == 415) SIPUA_addHeaderText(rsp, SIPHDR_ACCEPT, "application/sdp");
    SIPDIALOG_toLayer(task, d, SIPTrans_Res, rsp, d->inviteServerTrans, SIPDIALOG_COOKIE_CALL, true);
    g_free(rsp);
    SIPDIALOG_terminate(task, d);
}

// Turns the template into the complete 200 and sends it. The template is changed in place, not
// copied, because retransmitOk sends the same message again until the ACK arrives.
void SIPDIALOG_WaitInviteRes_doSIPUAInviteRes(FsmTask* task, SipDialogData* d) {
    const auto* m = sipspecies::payload<SipUaInviteRes>(task);
    SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_RINGING);
    if (!m) return;
    d->call = m->ref;
    d->secure = m->bSecure;
    SipMsg* t = &d->responseTemplate;
    // Record-Route headers already in the template would be doubled by the next call.
    if (SipMsg_numHeaders(t, SIPHDR_RECORD_ROUTE) > 0) WARN();
    SIPDIALOG_addRecordRoutes(d, t);
    // The GRUU is preferred as our Contact when the application supplied one with a host.
    if (m->gruuContact.host && m->gruuContact.host[0])
        SIPDIALOG_setLocalContact(d, &m->gruuContact, &m->pool.pool);
    else
        SIPDIALOG_setLocalContact(d, &m->contact, &m->pool.pool);
    // The Contact from the template's creation is dropped, since setLocalContact has just changed
    // the address that addContact writes.
    SipMsg_clearMultiHeader(t, SIPHDR_CONTACT);
    SIPDIALOG_addContact(d, t);
    SIPDIALOG_addSessionTimerHeaders(d, t, false, false);
    SIPDIALOG_setBody(t, &m->answer);
    SIPDIALOG_toLayer(task, d, SIPTrans_Res, t, d->inviteServerTrans, SIPDIALOG_COOKIE_CALL, true);
    SIPDIALOG_startOkRetransmission(task, d);
    SIPDIALOG_enter(d, SIPDIALOG_ST_WAIT_OK_ACK);
}

// Starts both clocks of the wait for the ACK: the short one repeats the 200, the long one limits
// the whole wait. The count goes back to 0 so the doubling starts afresh.
void SIPDIALOG_startOkRetransmission(FsmTask* task, SipDialogData* d) {
    d->retransCount = 0;
    SIPDIALOG_startTimerMs(task, d, SIPDIALOG_TIMER_RETRANS, kOkRetransMs);
    SIPDIALOG_startTimerMs(task, d, SIPDIALOG_TIMER_GIVEUP, kOkGiveUpMs);
}

void SIPDIALOG_retransmitOk(FsmTask* task, SipDialogData* d) {
    // The 200 is sent again outside a transaction, hence -1: after a 2xx the repeating is the
    // dialog's task.
    SIPDIALOG_toLayer(task, d, SIPTrans_200_Ok_Req, &d->responseTemplate, -1, SIPDIALOG_COOKIE_CALL, true);
    ++d->retransCount;
    // Counted after the send, so the waits run 500, 1000, 2000, 4000 ms and so on. Repeats fall at
    // 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 seconds, the sixth just before the 32 second limit. The
    // cap at 16 keeps the shifted value, at most 32768000, within 32 bits.
    const int shift = d->retransCount > 16 ? 16 : int(d->retransCount);
    SIPDIALOG_startTimerMs(task, d, SIPDIALOG_TIMER_RETRANS, kOkRetransMs << shift);
}

void SIPDIALOG_WaitOkAck_ackArrived(FsmTask* task, SipDialogData* d) {
    const auto* u = sipspecies::payload<SipTransUserMsg>(task);
    SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_RETRANS);
    SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_GIVEUP);
    SIPDIALOG_enter(d, SIPDIALOG_ST_CONNECTED);
    // The application hung up while the ACK was outstanding. A called party may not send BYE
    // before the ACK, so it goes out now and the call is not reported as connected.
    if (d->byeRequested) {
        SIPDIALOG_sendBye(task, d, nullptr);
    } else {
        SipDialogInviteResAck* m;
        MsgBuf* buf = sipspecies::newBuf(task, &m);
        m->ref = d->call;
        if (u) {
            // Comes before allowUpdate and replacesFlag are read below, so that they can reflect
            // what this ACK says.
            SIPDIALOG_takeCapabilities(d, &u->Msg);
            SipBody_fromMsg(&m->body, &u->Msg);
            // When the INVITE had no offer, the ACK carries the answer. Bodies other than SDP are
            // dropped, so the application sees an empty one.
            if (g_ascii_strcasecmp(m->body.contentType, "application/sdp") != 0) SipBody_clear(&m->body);
        }
        m->allowUpdate = SIPDIALOG_allowUpdate(d);
        m->replaces = SIPDIALOG_replacesFlag(d);
        sipspecies::post(task, SIPUA_Invite_Res_Ack, d->ownerAddr, buf);
    }
    SIPDIALOG_processSaved(task);
}

// Requests that arrive between our 200 and its ACK. Each is answered at once except UPDATE, which
// is saved and taken up by processSaved when the ACK arrives.
void SIPDIALOG_WaitOkAck_doSIPTransInd(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u) {
    switch (SipMsg_getMethod(&u->Msg)) {
    case SIPMETHOD_INVITE:
        if (!SIPDIALOG_respond(task, d, u, 480, "Temporarily Unavailable", SIPDIALOG_COOKIE_ERROR,
                               2u + SIP_random16() % 4u))
            fsm_log(d->log, FSM_LOG_ERROR, "SIPDIALOG_WaitOkAck_doSIPTransInd, unable to create repsonse");
        return;
    // The INVITE already has its final answer, so there is nothing left to cancel.
    case SIPMETHOD_CANCEL: SIPDIALOG_respond(task, d, u, 481, "Cancel Rejected", SIPDIALOG_COOKIE_CALL, 0); return;
    case SIPMETHOD_BYE:
        SIPDIALOG_respond(task, d, u, 200, "OK", SIPDIALOG_COOKIE_CALL, 0);
        SIPDIALOG_enter(d, SIPDIALOG_ST_WAIT_BYE_RES);
        SIPDIALOG_sendReason(task, d, SIPUA_Bye_Ind, SIPDIALOG_REASON_PEER_BYE, 0, "");
        // A BYE shows that the caller knows of the answer, so the 200 is not repeated any more
        // even though no ACK came.
        SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_RETRANS);
        SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_GIVEUP);
        return;
    case SIPMETHOD_UPDATE:
        if (!SIPDIALOG_saveRequest(task, d))
            fsm_log(d->log, FSM_LOG_ERROR, "Failed to save message pending state change.");
        return;
    default:
        fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) F Unknown request in WaitOkAck: %s", SIPDIALOG_IDS(d),
                SipMsg_getMethodText(&u->Msg) ? SipMsg_getMethodText(&u->Msg) : "?");
        SIPDIALOG_respond(task, d, u, 491, "Request Pending", SIPDIALOG_COOKIE_ERROR, 0);
        return;
    }
}
