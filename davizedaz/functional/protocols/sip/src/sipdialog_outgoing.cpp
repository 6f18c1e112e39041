// The outgoing call: the INVITE from the application's request, its
// provisional answers with PRACK, the 2xx and its acknowledgement, redirects,
// the 422 and 421 retries, cancelling, and the 2xx of other forks.
#include <glib.h>

#include <cstdio>
#include <cstring>

#include "sip/sipmodule.h"
#include "sip/sipuabuild.h"
#include "sipdialogcall.h"

#define WARN() SIPDIALOG_WARN("sipdialog_outgoing")

namespace {

void copyText(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text ? text : ""); }

// The result is a terminated string in each case: empty at the start, and cut at the last byte if
// encoding fails. size must be at least 1.
void urlText(const SipUrl* url, const StrPool* pool, char* out, size_t size) {
    out[0] = '\0';
    if (SipUrl_encodeToString(url, out, uint32_t(size), pool) < 0) out[size - 1] = '\0';
}

// A URL counts as given when it has a user or a host; an initialised but unfilled one does not.
bool urlPresent(const SipUrl* url) { return (url->user && url->user[0]) || (url->host && url->host[0]); }

// Adds a header holding a copy of url, as a further entry where the header may repeat, otherwise
// as the single one. Returns null when the message has no room, so callers must test the result
// before adding parameters.
SipHdrSlot* addNameAddr(SipMsg* msg, int id, const SipUrl* url, const StrPool* urlPool) {
    SipHdrSlot* h;
    if (SipHdr_isMulti(id)) {
        const int at = SipMsg_addMultiHeader(msg, id);
        h = at < 0 ? nullptr : SipMsg_getHeaderAt(msg, id, uint32_t(at));
    } else {
        h = SipMsg_addHeader(msg, id);
    }
    if (!h) return nullptr;
    SipHdr_init(h, id);
    // Marks the value as present; readers such as handleRedirect skip a header without this bit.
    h->nameAddr.flags |= 1;
    SipUrl_copy(&h->nameAddr.nameAddr.url, &msg->pool, url, urlPool);
    return h;
}

void addText(SipMsg* msg, int id, const char* text) {
    if (SipHdrSlot* h = SipMsg_addHeader(msg, id)) {
        SipHdr_init(h, id);
        h->text.text = StrPool_addString(&msg->pool, text);
        h->text.flags = 1;
    }
}

// Percent-decoding of a URL header value.
std::string percentDecoded(const char* text, size_t max) {
    std::string out;
    for (size_t i = 0; text[i] && out.size() < max; ++i) {
        // Reads the second digit only once the first has proved to be one, so it does not run past
        // the terminator. "%3B" becomes ";", while "%2" at the end and "%zz" are kept as they
        // stand. max limits the decoded length, not the input.
        if (text[i] == '%' && g_ascii_isxdigit(text[i + 1]) && g_ascii_isxdigit(text[i + 2])) {
            out += char(g_ascii_xdigit_value(text[i + 1]) * 16 + g_ascii_xdigit_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The stored INVITE again, without Via and credentials, with the next CSeq.
SipMsg* nextInvite(SipDialogData* d) {
    SipMsg* copy = static_cast<SipMsg*>(g_malloc(sizeof(SipMsg)));
    SipMsg_copy(copy, &d->invite);
    SipMsg_clearMultiHeader(copy, SIPHDR_VIA);
    SipMsg_clearMultiHeader(copy, SIPHDR_AUTHORIZATION);
    SipMsg_clearMultiHeader(copy, SIPHDR_PROXY_AUTHORIZATION);
    // The dialog's counter and the copy move together: after an INVITE with CSeq 5 the new one
    // carries 6, and the next request continues from there. The caller adds a Via and frees the
    // copy.
    ++d->localCSeq;
    if (SipHdrSlot* c = SipMsg_getHeader(copy, SIPHDR_CSEQ)) c->cseq.number = uint32_t(d->localCSeq);
    return copy;
}

// A resent INVITE is a new transaction and needs its own Via. On false the callers give up the
// call.
bool addNewVia(SipDialogData* d, SipMsg* msg) {
    NetAddr self;
    SIPDIALOG_getSelfAddr(d, &self);
    return SIPUA_addVia(msg, nullptr, &self);
}

// Stores msg (with its Via) as the dialog's INVITE and sends it.
void storeAndSendInvite(FsmTask* task, SipDialogData* d, const SipMsg* msg) {
    // The branch is taken from msg, because the stored copy loses its Via below. handleMultiple200
    // needs it for its ACK.
    SIPDIALOG_setInviteBranch(d, SIPDIALOG_topBranch(msg));
    SIPDIALOG_sendRequest(task, d, msg, SIPDIALOG_COOKIE_CALL);
    SipMsg_copy(&d->invite, msg);
    SipMsg_clearMultiHeader(&d->invite, SIPHDR_VIA);
    SipMsg_clearMultiHeader(&d->invite, SIPHDR_AUTHORIZATION);
    SipMsg_clearMultiHeader(&d->invite, SIPHDR_PROXY_AUTHORIZATION);
}

// Tells the application first and then ends the dialog by a message to itself, not directly.
// Callers may therefore go on using d after this returns, as finalFailure does for the referrer.
void rejectAndTerminate(FsmTask* task, SipDialogData* d, const SipReason& reason, const char* errorInfo = "",
                        int32_t retryBits = 0, int32_t dialogEvent = 0) {
    SIPDIALOG_sendInviteRejToStack(task, d, d->call, reason, errorInfo, retryBits, dialogEvent);
    sipspecies::selfMsg(task, SIPUA_Terminate);
}

// A final answer we cannot follow ends the call with that answer as its reason.
void failWithResponse(FsmTask* task, SipDialogData* d, const SipMsg* rsp) {
    SipReason r;
    SipReason_set(&r, SIP_REASON_BAD_MESSAGE, SipMsg_getStatusCode(rsp), SipMsg_getReasonPhrase(rsp));
    rejectAndTerminate(task, d, r);
}

// A redirect target is followed once per call, and at most SIPDIALOG_MAX_REDIRECTS times.
bool takeRedirectTarget(SipDialogData* d, const char* target) {
    const int slots = int(sizeof d->triedTargets / sizeof d->triedTargets[0]);
    // Slot 0 holds the target of the first INVITE, so a redirect back to it is refused too. Empty
    // slots are skipped, and case does not matter.
    for (int i = 0; i < slots; ++i)
        if (d->triedTargets[i][0] && g_ascii_strcasecmp(d->triedTargets[i], target) == 0) return false;
    if (d->redirects >= SIPDIALOG_MAX_REDIRECTS) return false;
    // Counted up before use, so the first redirect goes into slot 1 and slot 0 is kept.
    // triedTargets therefore needs SIPDIALOG_MAX_REDIRECTS + 1 slots.
    ++d->redirects;
    copyText(d->triedTargets[d->redirects], sizeof d->triedTargets[0], target);
    return true;
}

// Finds the new target, in the Contact of a 3xx or the Error-Info of a 403, checks it against
// those already tried, and sends the stored INVITE again towards it. Each way out that sends no
// INVITE ends the call with a reject to the application.
void handleRedirect(FsmTask* task, SipDialogData* d, const SipMsg* rsp) {
    const int status = SipMsg_getStatusCode(rsp);
    char target[SIPDIALOG_URI_TEXT] = "";
    if (status < 400) {
        const SipHdrSlot* c = SipMsg_getHeaderAt(rsp, SIPHDR_CONTACT, 0);
        if (!c || !(c->flags & 1)) {
            fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) no contact, but received redirect response %d",
                    SIPDIALOG_IDS(d), status);
            failWithResponse(task, d, rsp);
            return;
        }
        urlText(&c->contact.nameAddr.url, &rsp->pool, target, sizeof target);
    } else {
        const SipHdrSlot* e = SipMsg_getHeaderAt(rsp, SIPHDR_ERROR_INFO, 0);
        if (!e || !(e->flags & 1) || !e->text.text) {
            fsm_log(d->log, FSM_LOG_ERROR,
                    "SipDialog(ui=%d,s=%d) no error-uri, but issued redirect attempt on 4xx response %d",
                    SIPDIALOG_IDS(d), status);
            failWithResponse(task, d, rsp);
            return;
        }
        copyText(target, sizeof target, e->text.text);
    }
    // Checked before nextInvite, so a refused redirect does not use up a CSeq.
    if (!takeRedirectTarget(d, target)) {
        fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) redirect %d to %s not followed (%d followed)",
                SIPDIALOG_IDS(d), status, target, int(d->redirects));
        failWithResponse(task, d, rsp);
        return;
    }
    SipMsg* copy = nextInvite(d);
    bool ok = true;
    if (status == 301 || status == 302) {
        // The Contact replaces the request URL; the To stays as it was.
        SipMsg_setRequestUrlFromContact(copy, rsp, 0);
    } else if (status == 305) {
        const uint32_t routes = SipMsg_numHeaders(copy, SIPHDR_ROUTE);
        if (routes)
            fsm_log(d->log, FSM_LOG_INFO,
                    "SipDialog(ui=%d,s=%d) got 305 use proxy, but we already had %d Route fields -- appending",
                    SIPDIALOG_IDS(d), int(routes));
        // 305 names a proxy, not a new callee: the request URL is kept and the Contact is added as
        // a Route.
        SipMsg_addRouteFromContact(copy, rsp, 0);
    } else {
        SipUrl url;
        SipUrl_init(&url);
        // A writable copy for the decoder; target itself is still needed for the messages below.
        std::string text(target);
        // Decoded into the copy's own pool, so the URL's strings live as long as the message that
        // uses them.
        if (SipUrl_decodeFromString(&url, &text[0], &copy->pool, true)) {
            SipMsg_setRequestUrl(copy, &url, &copy->pool);
        } else {
            fsm_log(d->log, FSM_LOG_ERROR,
                    "SipDialog(ui=%d,s=%d) error-uri is not sip-scheme, so the %d response is not handled by UAC",
                    SIPDIALOG_IDS(d), status);
            SipReason r;
            SipReason_set(&r, SIP_REASON_GENERAL, 0, "Failed resend with target from Error-Info response");
            // Passes the undecodable target on as error info, so the application can still make
            // use of it.
            rejectAndTerminate(task, d, r, target);
            ok = false;
        }
    }
    if (ok && !addNewVia(d, copy)) {
        fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) Failed to initialize Via", SIPDIALOG_IDS(d));
        SipReason r;
        SipReason_set(&r, SIP_REASON_GENERAL, 0, "Failed to Initalize Via");
        rejectAndTerminate(task, d, r);
        ok = false;
    }
    if (ok) {
        SipDialogRedirected* m;
        MsgBuf* buf = sipspecies::newBuf(task, &m);
        m->ref = d->call;
        copyText(m->target, sizeof m->target, target);
        m->status = status;
        // The application hears of the new target before the INVITE goes out, and only when the
        // resend was fully prepared.
        sipspecies::post(task, SIP_Invite_Redirected, d->ownerAddr, buf);
        storeAndSendInvite(task, d, copy);
    }
    g_free(copy);
}

// The peer finds our session interval too short. Its Min-SE becomes the new interval and minimum,
// and the INVITE is sent again. With a minimum of 90 and a Min-SE of 1800 both become 1800; a
// second 422 with 1800 then ends the call.
void handle422(FsmTask* task, SipDialogData* d, const SipMsg* rsp) {
    fsm_log(d->log, FSM_LOG_DEBUG, "SipDialog(ui=%d,s=%d) SIPDIALOG_handleInviteRetransmit422Increase",
            SIPDIALOG_IDS(d));
    const SipHdrSlot* minSe = SipMsg_getHeader(rsp, SIPHDR_MIN_SE);
    if (!minSe || !(minSe->number.flags & 1)) {
        fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) Received 422 from peer without Min-SE", SIPDIALOG_IDS(d));
        SipReason r;
        SipReason_set(&r, SIPDIALOG_REASON_PEER_ERROR, SipMsg_getStatusCode(rsp), SipMsg_getReasonPhrase(rsp));
        rejectAndTerminate(task, d, r);
        return;
    }
    // Only a Min-SE above the minimum we asked for is worth another INVITE: a peer
    // that answers every INVITE with the same 422 ends the call instead of looping.
    if (minSe->number.value <= d->minInterval) {
        fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) 422 with Min-SE %u does not raise the minimum %u",
                SIPDIALOG_IDS(d), minSe->number.value, d->minInterval);
        failWithResponse(task, d, rsp);
        return;
    }
    d->minInterval = d->sessionInterval = minSe->number.value;
    SipMsg* copy = nextInvite(d);
    // Removed first, so that the new values are the only ones in the message.
    SipMsg_removeHeader(copy, SIPHDR_MIN_SE);
    SipMsg_removeHeader(copy, SIPHDR_SESSION_EXPIRES);
    if (SipHdrSlot* se = SipMsg_addHeader(copy, SIPHDR_SESSION_EXPIRES)) {
        SipHdr_init(se, SIPHDR_SESSION_EXPIRES);
        se->sessionExpires.interval = d->sessionInterval;
        se->sessionExpires.flags = 1;
    }
    if (SipHdrSlot* ms = SipMsg_addHeader(copy, SIPHDR_MIN_SE)) {
        SipHdr_init(ms, SIPHDR_MIN_SE);
        ms->number.value = d->minInterval;
        ms->number.flags = 1;
    }
    if (!addNewVia(d, copy)) {
        fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) Failed to initialize Via", SIPDIALOG_IDS(d));
        SipReason r;
        SipReason_set(&r, SIP_REASON_GENERAL, 0, "Failed to Initalize Via");
        rejectAndTerminate(task, d, r);
    } else {
        storeAndSendInvite(task, d, copy);
    }
    g_free(copy);
}

// Acknowledges a reliable provisional answer. The request is entered in the outgoing table first,
// and its index travels as the cookie that lets the answer be matched. When the table is full, no
// PRACK is sent.
void sendPrack(FsmTask* task, SipDialogData* d, const SipMsg* rsp) {
    const int16_t index = SIPMSGTAB_Out_addRequest(&d->outgoing, SIPDIALOG_OUT_PRACK, "SIPDIALOG_sendPrack");
    if (index < 0) return;
    SipMsg* prack = static_cast<SipMsg*>(g_malloc(sizeof(SipMsg)));
    SIPDIALOG_createRequest(d, prack, SIPMETHOD_PRACK, true, nullptr);
    const SipHdrSlot* rseq = SipMsg_getHeader(rsp, SIPHDR_RSEQ);
    const SipHdrSlot* cseq = SipMsg_getHeader(rsp, SIPHDR_CSEQ);
    char rack[64];
    // RAck repeats the answer's RSeq, then its CSeq number and method, for example "7 5 INVITE". A
    // missing part falls back to 1, 1 or INVITE. In the CSeq flags, 2 marks the number and 1 the
    // method.
    snprintf(rack, sizeof rack, "%u %u %s", rseq && (rseq->number.flags & 1) ? rseq->number.value : 1u,
             cseq && (cseq->cseq.flags & 2) ? cseq->cseq.number : 1u,
             cseq && (cseq->cseq.flags & 1) && cseq->cseq.method ? cseq->cseq.method : "INVITE");
    SIPUA_addHeaderText(prack, SIPHDR_RACK, rack);
    SIPDIALOG_sendRequest(task, d, prack, index);
    g_free(prack);
}

// Handles 1xx answers in three steps: cancel if the application already hung up, acknowledge with
// PRACK if the answer requires 100rel, and report anything above 100.
void provisional(FsmTask* task, SipDialogData* d, const SipMsg* rsp) {
    const int status = SipMsg_getStatusCode(rsp);
    // The user has hung up already, so the progress is not reported and the answer is met with a
    // CANCEL.
    if (d->byeRequested) {
        SIPDIALOG_sendCancel(task, d);
        SIPDIALOG_enter(d, SIPDIALOG_ST_CANCEL_SENT);
        SIPDIALOG_processSaved(task);
        return;
    }
    char desc[SIPDIALOG_URI_TEXT] = "";
    if (const SipHdrSlot* to = SipMsg_getHeader(rsp, SIPHDR_TO)) {
        const SipNameAddr& na = to->nameAddr.nameAddr;
        // Picks the first name that is not empty: display name, then user, then host.
        copyText(desc, sizeof desc,
                 na.displayName && na.displayName[0] ? na.displayName
                 : na.url.user && na.url.user[0]     ? na.url.user
                                                     : na.url.host);
    }
    if (SIPDIALOG_hasOptionTag(rsp, SIPHDR_REQUIRE, "100rel")) {
        // The PRACK is addressed to the answer's Contact. Target, To party and route set must
        // therefore be stored before sendPrack builds the request from them.
        if (SipMsg_numHeaders(rsp, SIPHDR_CONTACT) > 0) {
            SIPDIALOG_setRemoteTarget(d, rsp);
            if (const SipHdrSlot* to = SipMsg_getHeader(rsp, SIPHDR_TO))
                SIPDIALOG_setParty(d, &d->toParty, &to->nameAddr, &rsp->pool);
            if (!SIPDIALOG_setRouteSet(d, rsp))
                fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) unable to init record-route", SIPDIALOG_IDS(d));
            if (d->pool.overflow)
                fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) E Pool exhausted when storing Contact",
                        SIPDIALOG_IDS(d));
            sendPrack(task, d, rsp);
        } else {
            fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) Missing Contact in 1XX response", SIPDIALOG_IDS(d));
        }
    }
    if (status > 100) {
        // Kept in the dialog as well as sent on: accept2xx uses it as the answer when the later
        // 200 comes without a body.
        SipBody_fromMsg(&d->provisionalBody, rsp);
        SipDialogProvInd* m;
        MsgBuf* buf = sipspecies::newBuf(task, &m);
        m->ref = d->call;
        SipBody_copy(&m->body, &d->provisionalBody);
        copyText(m->remoteDesc, sizeof m->remoteDesc, desc);
        m->status = status;
        // Goes to the dialog itself and not to the owner, unlike the other indications built here.
        fsm_sendQuickSelfMsg(task, SIPUA_Prov_Ind, buf);
    }
}

// A 2xx has set up the call at the other end, so even one we cannot use is acknowledged and then
// ended with BYE. text is a format string and must hold the two %d that SIPDIALOG_IDS fills.
void fail2xx(FsmTask* task, SipDialogData* d, const SipMsg* rsp, const char* text) {
    fsm_log(d->log, FSM_LOG_ERROR, text, SIPDIALOG_IDS(d));
    SIPDIALOG_ackAndBye(task, d, rsp);
    sipspecies::selfMsg(task, SIPUA_Fail);
}

// Takes over the answered call. What later requests need is stored first: target, answered CSeq,
// To party with its tag, routes. Then the application gets SIPUA_Invite_Cnf. The ACK is not sent
// here; it follows from SIPDIALOG_doInviteCnfAck once the application has replied.
void accept2xx(FsmTask* task, SipDialogData* d, const SipMsg* rsp) {
    SipPeerInfo peer = SIPDIALOG_peerInfoOf(rsp, true);
    if (SipMsg_numHeaders(rsp, SIPHDR_CONTACT) == 0) {
        fail2xx(task, d, rsp, "SipDialog(ui=%d,s=%d) Missing Contact in 200 response");
        return;
    }
    SIPDIALOG_authEvaluate(d, rsp);
    SIPDIALOG_setRemoteTarget(d, rsp);
    // Remembered for the ACK, which must repeat the INVITE's number even if a PRACK has moved
    // localCSeq on.
    d->answeredCSeq = int32_t(SIPDIALOG_cseqNumber(rsp));
    if (const SipHdrSlot* to = SipMsg_getHeader(rsp, SIPHDR_TO))
        SIPDIALOG_setParty(d, &d->toParty, &to->nameAddr, &rsp->pool);
    if (!SIPDIALOG_setRouteSet(d, rsp)) {
        fail2xx(task, d, rsp, "SipDialog(ui=%d,s=%d) unable to init record-route");
        return;
    }
    // The last check that can fail comes before the buffer is taken, so no error path has a buffer
    // to give back.
    if (d->pool.overflow) {
        fail2xx(task, d, rsp, "SipDialog(ui=%d,s=%d) Pool exhausted when storing Contact");
        return;
    }
    SipDialogInviteCnf* m;
    MsgBuf* buf = sipspecies::newBuf(task, &m);
    m->ref = d->call;
    SIPDIALOG_remoteDescription(rsp, "called", SIPHDR_TO, m->remoteDesc, sizeof m->remoteDesc);
    SIPDIALOG_takeCapabilities(d, rsp);
    SIPDIALOG_refreshSessionTimer(task, d, rsp, true);
    SipBody_fromMsg(&m->answer, rsp);
    // The answer was already given in a provisional response that we acknowledged, so an empty 200
    // does not mean a call without media.
    if (m->answer.length == 0 && d->prackAnswered) {
        fsm_log(d->log, FSM_LOG_INFO,
                "SipDialog(ui=%d,s=%d) Received empty 200 OK, use answer from 18X - Ringing instead!",
                SIPDIALOG_IDS(d));
        SipBody_copy(&m->answer, &d->provisionalBody);
    }
    // Read from the stored INVITE, so after a redirect this is the address that was really called.
    if (const SipUrl* ru = SipMsg_getRequestUrl(&d->invite))
        urlText(ru, &d->invite.pool, m->requestUri, sizeof m->requestUri);
    if (const SipHdrSlot* c = SipMsg_getHeaderAt(rsp, SIPHDR_CONTACT, 0))
        urlText(&c->contact.nameAddr.url, &rsp->pool, m->contact, sizeof m->contact);
    if (const SipHdrSlot* r = SipMsg_getHeader(rsp, SIPHDR_REPLY_TO))
        urlText(&r->nameAddr.nameAddr.url, &rsp->pool, m->replyTo, sizeof m->replyTo);
    if (const SipHdrSlot* p = SipMsg_getHeader(rsp, SIPHDR_P_ASSERTED_IDENTITY))
        urlText(&p->nameAddr.nameAddr.url, &rsp->pool, m->pAssertedIdentity, sizeof m->pAssertedIdentity);
    m->allowUpdate = SIPDIALOG_allowUpdate(d);
    m->replaces = SIPDIALOG_replacesFlag(d);
    m->peer = peer;
    sipspecies::post(task, SIPUA_Invite_Cnf, d->ownerAddr, buf);
    // This call came from a transfer, so the referring dialog is told how it went.
    if (d->transferMode == 1 && d->transferRef >= 0) SIPDIALOG_sendSipFragToReferrer(task, d, rsp);
    sipspecies::selfMsg(task, SIPUA_Outgoing_OK);
    SIPDIALOG_authFreeFor(d, rsp);
}

// These five statuses are kept from the referrer: a 486 is passed on, a 488 is not.
bool reportedToReferrer(int status) {
    return status != 413 && status != 415 && status != 421 && status != 488 && status != 606;
}

// Turns a final failure into the application's reject. Busy, a 421 that asks for a known
// extension, and everything else get different reason kinds; a transfer's referrer may be told
// afterwards.
void finalFailure(FsmTask* task, SipDialogData* d, const SipMsg* rsp) {
    const int status = SipMsg_getStatusCode(rsp);
    char errorInfo[SIPDIALOG_URI_TEXT] = "";
    if (const SipHdrSlot* e = SipMsg_getHeaderAt(rsp, SIPHDR_ERROR_INFO, 0))
        if ((e->flags & 1) && e->text.text) copyText(errorInfo, sizeof errorInfo, e->text.text);
    SipReason r;
    int32_t bits = 0, dialogEvent = 0;
    const char* phrase = SipMsg_getReasonPhrase(rsp);
    if (status == 486 || status == 600) {
        SipReason_set(&r, SIP_REASON_ERROR_RESPONSE, status, phrase && phrase[0] ? phrase : "Remote Busy");
        // Tells the application whether a busy peer offers the dialog event, which would let it
        // watch for the line to become free.
        dialogEvent = SIPDIALOG_hasOptionTag(rsp, SIPHDR_ALLOW_EVENTS, "dialog") ? 1 : 0;
    } else if (status == 421 && (bits = SIPDIALOG_extensionBits(rsp)) != 0) {
        if (bits & SIPDIALOG_EXT_DUO)
            fsm_log(d->log, FSM_LOG_INFO, "SipDialog(ui=%d,s=%d) 421 w/'..duo.enable'\n", SIPDIALOG_IDS(d));
        if (bits & SIPDIALOG_EXT_BFCP_UDP)
            fsm_log(d->log, FSM_LOG_INFO, "SipDialog(ui=%d,s=%d) 421 w/'..bfcp.udp'\n", SIPDIALOG_IDS(d));
        SipReason_set(&r, SIP_REASON_RETRY, 421, "Retry with Sovrak extension enabled");
    } else {
        SipReason_set(&r, SIP_REASON_BAD_MESSAGE, status, phrase);
    }
    // For the retry case bits tells the application which extensions to switch on before it calls
    // again; otherwise it is 0.
    rejectAndTerminate(task, d, r, errorInfo, bits, dialogEvent);
    if (d->transferMode == 1 && reportedToReferrer(status)) SIPDIALOG_sendSipFragToReferrer(task, d, rsp);
}

}  // namespace

// The result points into msg's pool and is valid as long as msg is. It is null without a Via or
// without a branch.
const char* SIPDIALOG_topBranch(const SipMsg* msg) {
    const SipHdrSlot* via = SipMsg_getHeaderAt(msg, SIPHDR_VIA, 0);
    return via ? SipParams_getValue(&via->via.params, &msg->pool, "branch", SIP_PARAM_MODE_NOCASE) : nullptr;
}

// Builds the first INVITE and with it the dialog's own state. Failures on the way are not handled
// one by one: the pools remember an overflow, which is checked once before sending. Success sends
// SIPUA_Outgoing_OK to the dialog, failure a reject to the application and SIPUA_Terminate.
void SIPDIALOG_Ready_doSIPUAInviteReq(FsmTask* task, SipDialogData* d) {
    const auto* r = sipspecies::payload<SipUaInviteReq>(task);
    if (!r) return;
    const StrPool* rp = &r->pool.pool;
    d->call = r->ref;
    d->localCSeq = SIPDIALOG_UAC_FIRST_CSEQ;
    d->profile = r->profile;
    d->secure = r->bSecure;
    SipMsg* inv = static_cast<SipMsg*>(g_malloc(sizeof(SipMsg)));
    SipMsg_initRequest(inv);
    SipMsg_setMethod(inv, SIPMETHOD_INVITE);
    SipMsg_setRequestUrl(inv, &r->requestUri, rp);

    char tag[SIPDIALOG_LOCAL_TAG_SIZE];
    // A longer tag is cut. The same cut text goes into the From and into localTag, so the two
    // agree.
    if (r->fromTag && strlen(r->fromTag) >= sizeof tag) WARN();
    copyText(tag, sizeof tag, r->fromTag);
    if (SipHdrSlot* from = addNameAddr(inv, SIPHDR_FROM, &r->from, rp)) {
        if (r->displayName[0]) from->nameAddr.nameAddr.displayName = StrPool_addString(&inv->pool, r->displayName);
        SipParams_add(&from->nameAddr.params, "tag", tag, &inv->pool);
    }
    copyText(d->localTag, sizeof d->localTag, tag);
    if (r->instance && r->instance[0]) addText(inv, SIPHDR_NORVEL_INSTANCE, r->instance);
    addNameAddr(inv, SIPHDR_TO, &r->to, rp);
    if (urlPresent(&r->replyTo)) addNameAddr(inv, SIPHDR_REPLY_TO, &r->replyTo, rp);
    if (!r->callId) WARN();
    addText(inv, SIPHDR_CALL_ID, r->callId ? r->callId : "");
    // Has to come before addContact, which writes the local contact stored here.
    if (r->gruuContact.host && r->gruuContact.host[0])
        SIPDIALOG_setLocalContact(d, &r->gruuContact, rp);
    else
        SIPDIALOG_setLocalContact(d, &r->contact, rp);
    SIPDIALOG_addContact(d, inv);
    SIPDIALOG_setCSeq(inv, SIPDIALOG_UAC_FIRST_CSEQ, SIPMETHOD_INVITE);
    SIPDIALOG_addCapabilities(d, inv);
    if (SipHdrSlot* mf = SipMsg_addHeader(inv, SIPHDR_MAX_FORWARDS)) {
        // 70 is the hop limit SIP recommends for new requests.
        mf->number.value = 70;
        mf->number.flags = 1;
    }
    SIPDIALOG_addSessionTimerHeaders(d, inv, true, true);

    if (r->transferMode == 1) {
        d->transferMode = 1;
        d->transferRef = r->transferRef;
        char referTo[sizeof r->referTo + 1];
        copyText(referTo, sizeof referTo, r->referTo);
        SipUrl url;
        SipUrl_init(&url);
        // A Refer-To may carry a Replaces inside its URL, with the special characters escaped. It
        // becomes a header of the INVITE: "a%40b%3Bto-tag%3D1" turns into "a@b;to-tag=1", limited
        // to 500 characters.
        if (referTo[0] && SipUrl_decodeFromString(&url, referTo, &inv->pool, false)) {
            if (const SipUrlHeader* h = SipUrlHeaders_find(&url.headers, "Replaces", &inv->pool)) {
                const char* value = SipPool_text(&inv->pool, h->value);
                if (value) SIPUA_addHeaderText(inv, SIPHDR_REPLACES, percentDecoded(value, 500).c_str());
            }
        }
        if (urlPresent(&r->referredBy)) addNameAddr(inv, SIPHDR_REFERRED_BY, &r->referredBy, rp);
    } else {
        // No referrer: sendSipFragToReferrer returns at once for a negative reference.
        d->transferRef = -1;
    }
    d->isUac = 1;
    d->ownsCallId = 1;
    SIPDIALOG_setCallId(d, r->callId ? r->callId : "");
    // The parties are read back from the finished message, so the From party includes the tag
    // added above.
    if (const SipHdrSlot* f = SipMsg_getHeader(inv, SIPHDR_FROM))
        SIPDIALOG_setParty(d, &d->fromParty, &f->nameAddr, &inv->pool);
    if (const SipHdrSlot* t = SipMsg_getHeader(inv, SIPHDR_TO))
        SIPDIALOG_setParty(d, &d->toParty, &t->nameAddr, &inv->pool);
    if (r->bSharedLine) {
        const int at = SipMsg_addMultiHeader(inv, SIPHDR_CALL_INFO);
        if (at >= 0) {
            SipHdrSlot* ci = SipMsg_getHeaderAt(inv, SIPHDR_CALL_INFO, uint32_t(at));
            SipHdr_init(ci, SIPHDR_CALL_INFO);
            ci->callInfo.uri = StrPool_addString(&inv->pool, r->from.host ? r->from.host : "");
            ci->callInfo.flags |= 1;
            // Large enough for any 32-bit number with sign and terminator, which is 12 characters.
            char index[16];
            snprintf(index, sizeof index, "%d", int(r->appearance));
            SipParams_add(&ci->callInfo.params, "appearance-index", index, &inv->pool);
        }
    }
    SIPDIALOG_setBody(inv, &r->offer);
    // The first target counts as tried for the redirects.
    if (const SipUrl* ru = SipMsg_getRequestUrl(inv))
        urlText(ru, &inv->pool, d->triedTargets[0], sizeof d->triedTargets[0]);

    // Stored before the Via is added, which gives the form that nextInvite starts from.
    SipMsg_copy(&d->invite, inv);
    SipReason reason;
    SipReason_init(&reason);
    // Covers both pools at once: the dialog's own and that of the message.
    if (d->pool.overflow || inv->bOverflow) {
        fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) Dialog pool exhausted", SIPDIALOG_IDS(d));
        SipReason_set(&reason, SIP_REASON_WRONG_STATE, 0, "");
    } else if (!addNewVia(d, inv)) {
        fsm_log(d->log, FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) Failed to initialize Via", SIPDIALOG_IDS(d));
        SipReason_set(&reason, SIP_REASON_GENERAL, 0, "");
    } else {
        SIPDIALOG_setInviteBranch(d, SIPDIALOG_topBranch(inv));
        SIPDIALOG_sendRequest(task, d, inv, SIPDIALOG_COOKIE_CALL);
        sipspecies::selfMsg(task, SIPUA_Outgoing_OK);
    }
    g_free(inv);
    // The reason doubles as the failure flag, so the message is freed on one path for success and
    // failure alike.
    if (SipReason_isSet(&reason)) {
        SIPDIALOG_sendInviteRejToStack(task, d, r->ref, reason, "", 0, 0);
        sipspecies::selfMsg(task, SIPUA_Terminate);
    }
}

// Sorts the answers to the INVITE by status class. Provisional ones leave the call going, a 2xx is
// accepted or undone, redirects and 422 may send the INVITE again, and all others end the call.
void SIPDIALOG_handleInviteResponse(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u) {
    const SipMsg* rsp = &u->Msg;
    if (SipMsg_isRequest(rsp)) {
        WARN();
        return;
    }
    const int status = SipMsg_getStatusCode(rsp);
    if (status < 200) {
        provisional(task, d, rsp);
    } else if (status < 300) {
        // The answer crossed the user's hanging up. The call exists at the other end, so it is
        // acknowledged and ended with BYE instead of being reported.
        if (d->byeRequested) {
            SIPDIALOG_ackAndBye(task, d, rsp);
            sipspecies::selfMsg(task, SIPUA_Fail);
        } else {
            accept2xx(task, d, rsp);
        }
    } else if (status < 400) {
        // Other 3xx answers, such as 300 or 380, are not followed and end the call with that
        // status.
        if (status == 301 || status == 302 || status == 305) {
            fsm_log(d->log, FSM_LOG_INFO, "SipDialog received response %d", status);
            handleRedirect(task, d, rsp);
            SipDialogReferStart* m;
            MsgBuf* buf = sipspecies::newBuf(task, &m);
            m->ref = d->call;
            if (const SipHdrSlot* c = SipMsg_getHeaderAt(rsp, SIPHDR_CONTACT, 0))
                urlText(&c->contact.nameAddr.url, &rsp->pool, m->contact, sizeof m->contact);
            sipspecies::post(task, SIP_Refer_Start_Ind, d->ownerAddr, buf);
        } else {
            fsm_log(d->log, FSM_LOG_INFO,
                    "SipDialog(ui=%d,s=%d) received response with unknown status code %d -- not doing anything",
                    SIPDIALOG_IDS(d), status);
            failWithResponse(task, d, rsp);
        }
    } else if (status == 403 && SipMsg_numHeaders(rsp, SIPHDR_ERROR_INFO) > 0) {
        handleRedirect(task, d, rsp);
    } else if (status == 422) {
        SIPDIALOG_authEvaluate(d, rsp);
        handle422(task, d, rsp);
    } else {
        finalFailure(task, d, rsp);
    }
}

const char* SIPDIALOG_exceptionName(int code) {
    static const char* const kNames[] = {
        "Unknown exception",   "Cannot connect",       "Internal exception",
        "Invalid address",     "Out of resources",     "Message to large",
        "DNS Failure",         "DNS, no client",       "Connection closed by remote side",
        "Transaction timeout", "Protocol unavailable", "SSL reject",
        "Certificate Error",   "SSL handshake error",  "Message in wait queue"};
    // -1 has its own name and must be caught before the table, which covers 0 to 14. For example 9
    // gives "Transaction timeout" and 15 "Illegal exception code". The texts are constants and
    // need no freeing.
    if (code == -1) return "Undefined exception";
    if (code >= 0 && code < int(sizeof kNames / sizeof kNames[0])) return kNames[code];
    return "Illegal exception code";
}

// Groups the codes named above into the reason kinds the application gets: a refused and a closed
// connection (1 and 8) share 4, the timeout (9) gives 6. Codes not listed, including those outside
// the name table, give 1.
int SIPDIALOG_exceptionKind(int code) {
    switch (code) {
    case -1: return -1;
    case 0:
    case 2: return 0;
    case 1:
    case 8: return 4;
    case 4: return 3;
    case 9: return 6;
    default: return 1;
    }
}

// The transaction layer could not complete the INVITE. The application is told at once, but the
// dialog stays to send a CANCEL, since the request may have reached the peer all the same.
void SIPDIALOG_inviteTransRej(FsmTask* task, SipDialogData* d, const SipTransRej* r) {
    fsm_log(d->log, FSM_LOG_INFO, "SipDialog(ui=%d,s=%d) InviteSent_doSIPTransRej: received iTUCookie = %x",
            SIPDIALOG_IDS(d), unsigned(r->iUserRef));
    // handleCancelResponse reads this: after a timeout it ends the dialog on the CANCEL's answer
    // and does not wait for one to the INVITE.
    d->lastTransError = r->iException;
    SipReason reason;
    SipReason_set(&reason, SIPDIALOG_exceptionKind(r->iException), 0, SIPDIALOG_exceptionName(r->iException));
    SIPDIALOG_sendInviteRejToStack(task, d, d->call, reason, "", 0, 0);
    SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_SESSION);
    SIPDIALOG_sendCancel(task, d);
    SIPDIALOG_enter(d, SIPDIALOG_ST_CANCEL_SENT);
    SIPDIALOG_processSaved(task);
}

// Differs from inviteTransRej in that no CANCEL is sent: the dialog ends at once after the reject.
void SIPDIALOG_proxyAuthFatal(FsmTask* task, SipDialogData* d, int32_t code) {
    SipReason reason;
    SipReason_set(&reason, SIPDIALOG_exceptionKind(code), 0, SIPDIALOG_exceptionName(code));
    SIPDIALOG_sendInviteRejToStack(task, d, d->call, reason, "", 0, 0);
    SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_SESSION);
    SIPDIALOG_terminate(task, d);
}

// No answer came in time. The application gets its reject now, while the dialog lives on in the
// cancel state to deal with an answer that still arrives.
void SIPDIALOG_answerGuardExpired(FsmTask* task, SipDialogData* d) {
    SipReason reason;
    SipReason_set(&reason, SIP_REASON_TIMEOUT, 0, "");
    SIPDIALOG_sendInviteRejToStack(task, d, d->call, reason, "", 0, 0);
    SIPDIALOG_sendCancel(task, d);
    SIPDIALOG_enter(d, SIPDIALOG_ST_CANCEL_SENT);
}

// The application gets its SIPUA_Bye_Cnf straight away and need not wait for the network. What
// follows, including a 200 that crosses the CANCEL, is settled by the dialog alone.
void SIPDIALOG_cancelCall(FsmTask* task, SipDialogData* d) {
    SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_SESSION);
    SIPDIALOG_sendCallRef(task, d, SIPUA_Bye_Cnf);
    // Makes provisional and handleInviteResponse treat later answers as unwanted.
    d->byeRequested = 1;
    SIPDIALOG_sendCancel(task, d);
    SIPDIALOG_enter(d, SIPDIALOG_ST_CANCEL_SENT);
}

void SIPDIALOG_sendInviteRejToStack(FsmTask* task, SipDialogData* d, const SipCallRef& ref, const SipReason& reason,
                                    const char* errorInfo, int32_t retryBits, int32_t dialogEvent) {
    fsm_log(d->log, FSM_LOG_TRACE, "SipDialog(ui=%d,s=%d) sendInviteRejToStack (%d:%s)", SIPDIALOG_IDS(d),
            int(reason.status), reason.text);
    SipUaInviteRej* m;
    MsgBuf* buf = sipspecies::newBuf(task, &m);
    m->ref = ref;
    m->reason = reason;
    copyText(m->errorInfo, sizeof m->errorInfo, errorInfo);
    m->retryBits = retryBits;
    // Names the referring dialog for a transferred call; -1 tells the application that there is
    // none.
    m->transferRef = d->transferMode == 1 ? d->transferRef : -1;
    m->dialogEvent = dialogEvent;
    sipspecies::post(task, SIPUA_Invite_Rej, d->ownerAddr, buf);
}

// Reports the result of a transferred call to the dialog that received the REFER. The text is the
// status line alone, such as "SIP/2.0 486 Busy Here".
void SIPDIALOG_sendSipFragToReferrer(FsmTask* task, SipDialogData* d, const SipMsg* response) {
    // transferRef becomes an instance number in the address below, so it must lie between 0 and
    // SIPDIALOG_COUNT - 1.
    if (d->transferRef < 0 || d->transferRef >= SIPDIALOG_COUNT) return;
    SipDialogSipFragInd* m;
    MsgBuf* buf = sipspecies::newBuf(task, &m);
    StrBuf sink;
    StrBuf_init(&sink, m->text, sizeof m->text);
    SipStatusLine_encode(&response->line.status, &sink);
    // Stops one byte short of the field, which leaves room for the terminator written next.
    m->length = int32_t(strnlen(m->text, sizeof m->text - 1));
    m->text[m->length] = '\0';
    m->status = SipMsg_getStatusCode(response);
    sipspecies::post(task, SIPUA_SipFrag_Ind, FsmAddr{d->self.specId, uint32_t(d->transferRef)}, buf);
}

// Ends a call that the peer answered but we do not want. A 2xx must be acknowledged first, and the
// BYE is derived from that ACK, so the order is fixed. The caller sets the state.
void SIPDIALOG_ackAndBye(FsmTask* task, SipDialogData* d, const SipMsg* response) {
    NetAddr self;
    SIPDIALOG_getSelfAddr(d, &self);
    SipMsg* ack = static_cast<SipMsg*>(g_malloc(sizeof(SipMsg)));
    SIPDIALOG_constructAck(d, ack, &d->invite, response, nullptr, &self);
    // Stored because sendByeFromAck reads it here.
    SipMsg_copy(&d->ack, ack);
    SIPDIALOG_toLayer(task, d, SIPTrans_200_Ack_Req, ack, -1, SIPDIALOG_COOKIE_CALL, true);
    SIPDIALOG_stopTimer(task, d, SIPDIALOG_TIMER_SESSION);
    SIPDIALOG_sendByeFromAck(task, d, &d->ack);
    g_free(ack);
}

// After a CANCEL two answers are due, one to the CANCEL and one to the INVITE, in either order.
// The CSeq method tells them apart, and the state entered here names the one still missing.
void SIPDIALOG_handleCancelResponse(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u) {
    const SipMsg* rsp = &u->Msg;
    if (SipMsg_isRequest(rsp)) {
        WARN();
        return;
    }
    const int status = SipMsg_getStatusCode(rsp);
    const int method = SipMsg_getCSeqMethod(rsp);
    if (method == SIPMETHOD_CANCEL) {
        if (status < 200) {
            WARN();
        } else if (d->lastTransError == SIPEXC_TIMEOUT) {
            SIPDIALOG_terminate(task, d);
            SIPDIALOG_processSaved(task);
        } else {
            SIPDIALOG_enter(d, SIPDIALOG_ST_CANCELED_WAIT_INV_RESP);
            SIPDIALOG_processSaved(task);
        }
    } else if (method == SIPMETHOD_INVITE) {
        if (status < 200) {
            WARN();
        } else if (status < 300) {
            // The callee answered before the CANCEL took effect. The call is set up, so it takes
            // an ACK and a BYE to end it.
            d->cancelMet2xx = 1;
            SIPDIALOG_ackAndBye(task, d, rsp);
            SIPDIALOG_enter(d, SIPDIALOG_ST_CLEANUP_BYE_SENT);
            SIPDIALOG_processSaved(task);
        } else {
            // The layer acknowledges a non-2xx itself; the dialog now waits for the CANCEL's answer.
            SIPDIALOG_enter(d, SIPDIALOG_ST_WAIT_CANCEL_RESP);
            SIPDIALOG_processSaved(task);
        }
    } else {
        // Answers to other requests of the dialog, such as a PRACK.
        SIPDIALOG_handleOutgoingTransRes(task, d, u);
    }
}

// The CANCEL has its answer and the INVITE's final one is awaited. Provisional answers and those
// to other methods are ignored. A failure, normally 487, ends the dialog; a 2xx has to be
// acknowledged and ended with BYE first.
void SIPDIALOG_canceledInviteResponse(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u) {
    const SipMsg* rsp = &u->Msg;
    if (SipMsg_isRequest(rsp)) {
        WARN();
        return;
    }
    const int status = SipMsg_getStatusCode(rsp);
    if (SipMsg_getCSeqMethod(rsp) != SIPMETHOD_INVITE || status < 200) return;
    if (status < 300) {
        SIPDIALOG_ackAndBye(task, d, rsp);
        SIPDIALOG_enter(d, SIPDIALOG_ST_CLEANUP_BYE_SENT);
    } else {
        SIPDIALOG_terminate(task, d);
    }
}

// Another fork answered too. Its call is acknowledged and ended with BYE while the dialog keeps
// the first one: the state, the target and d->ack stay as they are, unlike in ackAndBye.
void SIPDIALOG_handleMultiple200(FsmTask* task, SipDialogData* d) {
    const auto* u = sipspecies::payload<SipTransUserMsg>(task);
    if (!u || SipMsg_isRequest(&u->Msg)) return;
    NetAddr self;
    SIPDIALOG_getSelfAddr(d, &self);
    SipMsg* ack = static_cast<SipMsg*>(g_malloc(sizeof(SipMsg)));
    SIPDIALOG_constructAck(d, ack, &d->invite, &u->Msg, d->inviteBranch, &self);
    SIPDIALOG_toLayer(task, d, SIPTrans_200_Ack_Req, ack, -1, SIPDIALOG_COOKIE_CALL, true);
    // Built a second time without the INVITE's branch, to serve as the pattern for the BYE. The
    // same memory is reused, as the first ACK has been sent.
    SIPDIALOG_constructAck(d, ack, &d->invite, &u->Msg, nullptr, &self);
    SIPDIALOG_sendByeFromAck(task, d, ack);
    g_free(ack);
}

// The regular ACK of an accepted 2xx, to the stored target and routes. body may be null or empty;
// it carries our answer when the offer came in the 200.
void SIPDIALOG_sendNormalAck(FsmTask* task, SipDialogData* d, const SipBody* body) {
    SipMsg* ack = static_cast<SipMsg*>(g_malloc(sizeof(SipMsg)));
    SIPDIALOG_createRequest(d, ack, SIPMETHOD_ACK, false, nullptr);
    // An ACK has the number of the INVITE it belongs to. If the INVITE had 5 and a PRACK 6, the
    // ACK must say 5, so the value saved by accept2xx is written over the one from createRequest.
    if (SipHdrSlot* c = SipMsg_getHeader(ack, SIPHDR_CSEQ)) c->cseq.number = uint32_t(d->answeredCSeq);
    if (body && body->length > 0) SIPDIALOG_setBody(ack, body);
    SipMsg_copy(&d->ack, ack);
    SIPDIALOG_toLayer(task, d, SIPTrans_200_Ack_Req, ack, -1, SIPDIALOG_COOKIE_CALL, true);
    g_free(ack);
}

// The application has taken note of the answer. The ACK goes out now, without a body if the
// message has no payload, and the call counts as connected.
void SIPDIALOG_doInviteCnfAck(FsmTask* task, SipDialogData* d) {
    const auto* m = sipspecies::payload<SipDialogSecureBodyMsg>(task);
    SIPDIALOG_sendNormalAck(task, d, m ? &m->body : nullptr);
    SIPDIALOG_enter(d, SIPDIALOG_ST_CONNECTED);
}
