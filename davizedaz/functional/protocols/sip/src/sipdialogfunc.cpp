/*
 * Keeps the state of one SIP dialog and builds, sends and interprets its messages.
 * SipDialogData_init prepares a record, SipDialogData_configure fills in its addressees, and
 * SipDialogData_reset makes it ready for the next call. The Call-ID, parties, routes and local
 * contact lie in the record's own string pool, so the builders name that pool when they put them
 * into a message. The builders return false on overflow. The senders pass a buffer to another task
 * and give it back when sending fails. Results of tracked requests return through the two
 * handleOutgoing functions, which turn them into signals to the owner.
 */
#include <glib.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "sip/sipmodule.h"
#include "sip/sipuabuild.h"
#include "sipdialog.h"
#include "sipdialogcall.h"

// The transport species' listening address of a family (0 IPv4, 1 IPv6),
// when the transport is linked in.
const NetAddr* SipTrnsp_getLocalAddr(int family) __attribute__((weak));

// A macro rather than a function, so that __LINE__ names the place that raised the warning.
#define SIPDIALOG_WARNING() \
    g_log("SIP", G_LOG_LEVEL_WARNING, "SIP_WARNING, File: %s, Line %d\n", "sipdialogfunc", __LINE__)

namespace {

// One list for the whole process: a change shows in the next message of whichever dialog. Only the
// first allowEventCount rows of allowEvents are filled.
struct SipDialogSettings {
    int32_t allowEventCount;
    char allowEvents[SIPDIALOG_MAX_ALLOW_EVENTS][SIPDIALOG_EVENT_TEXT];
};
SipDialogSettings g_settings;
// Null until set. Once set it takes precedence over the transport's listening address, which is
// then not asked even when the source has no answer.
SipDialogSelfAddrSource g_selfAddrSource;

// Looks the module up on first use, so a record without a log can still report errors.
LogModule* logOf(SipDialogData* d) {
    if (!d->log) d->log = fsm_getLogModule("SipStack");
    return d->log;
}

// Starting the pool afresh invalidates the strings handed out from it. The record's pointers into
// it (callId, inviteBranch, routes, parties, local contact) must be cleared in the same go, as
// SipDialogData_reset does.
void initPool(SipDialogData* d) {
    SipPool_init(&d->pool, d->poolBuf, sizeof d->poolBuf, SIPDIALOG_POOL_PARAMS, SIPDIALOG_POOL_URL_HEADERS);
}

// A party record is smaller than a header slot: it is cleared by its own size, so
// that the fields after it in the dialog record stay as they are.
void initParty(SipHdrNameAddrParams* party) {
    memset(party, 0, sizeof *party);
    SipNameAddr_init(&party->nameAddr);
}

// The remote target has a pool of its own, so it can be emptied and refilled when a new Contact
// arrives while the Call-ID, parties and routes in the main pool stay valid.
void initTargetPool(SipDialogData* d) {
    SipPool_init(&d->targetPool, d->targetPoolBuf, sizeof d->targetPoolBuf, SIPDIALOG_TARGET_PARAMS,
                 SIPDIALOG_TARGET_URL_HEADERS);
    SipUrl_init(&d->remoteTarget);
    d->remoteTargetValid = 0;
}

// An id of 0 means no timer is running. Zeroing it after the cancel makes a second call do
// nothing.
void stopTimer(uint32_t* id) {
    if (*id) sys_cancelTimer(*id);
    *id = 0;
}

// The buffers go first, because setting up the table anew would lose the pointers to them. The
// saved list must already have been through blInit.
void freeKeptBuffers(SipDialogData* d) {
    for (SipMsgTabIncEntry& e : d->incoming.entries)
        if (e.bUsed && e.buffer) sys_freeBuf(e.buffer);
    SIPMSGTAB_Inc_init(&d->incoming);
    SIPMSGTAB_Out_init(&d->outgoing);
    while (MsgBuf* buf = blRemHead(&d->saved)) sys_freeBuf(buf);
}

// The caller names the pool holding the URL's strings, since it differs: routes lie in the dialog
// pool, the remote target in its own pool, and the Contact of a response in that response's pool.
// False means no further Route could be added.
bool addRouteUrl(SipMsg* msg, const SipUrl* url, const StrPool* urlPool) {
    const int at = SipMsg_addMultiHeader(msg, SIPHDR_ROUTE);
    if (at < 0) return false;
    SipHdrSlot* r = SipMsg_getHeaderAt(msg, SIPHDR_ROUTE, uint32_t(at));
    SipHdr_init(r, SIPHDR_ROUTE);
    SipUrl_init(&r->nameAddr.nameAddr.url);
    SipUrl_copy(&r->nameAddr.nameAddr.url, &msg->pool, url, urlPool);
    r->nameAddr.flags |= 1;
    return true;
}

bool setCSeq(SipMsg* msg, uint32_t number, int method) {
    SipHdrSlot* cseq = SipMsg_addHeader(msg, SIPHDR_CSEQ);
    if (!cseq) return false;
    SipHdr_init(cseq, SIPHDR_CSEQ);
    cseq->cseq.number = number;
    // Marks the number as present. Without this bit cseqNumber would read the header back as 0.
    cseq->cseq.flags |= 2;
    SipMsg_setCSeqMethod(msg, method);
    return true;
}

// Gives 0 both for a missing header and for one without a number, so a caller can't tell these
// from a real CSeq of 0.
uint32_t cseqNumber(const SipMsg* msg) {
    const SipHdrSlot* c = SipMsg_getHeader(msg, SIPHDR_CSEQ);
    return c && (c->cseq.flags & 2) ? c->cseq.number : 0;
}

void setMaxForwards(SipMsg* msg) {
    if (SipHdrSlot* mf = SipMsg_addHeader(msg, SIPHDR_MAX_FORWARDS)) {
        // 70 is the starting hop limit RFC 3261 recommends. Proxies count it down, which ends
        // routing loops.
        mf->number.value = 70;
        mf->number.flags = 1;
    }
}

// A null or empty body leaves the message without content and without Content-Type. A multipart
// body needs its boundary in the header or the peer can't split it: type "multipart/mixed" with
// boundary "b1" gives "multipart/mixed;boundary=b1".
void setBody(SipMsg* msg, const SipBody* body) {
    if (!body || body->length <= 0) return;
    if (body->contentType[0]) {
        // Room for two texts of SIP_BODY_TEXT_SIZE, the 10 characters of ";boundary=" and the
        // terminator. Longer text would be cut by snprintf, not written past the end.
        char type[SIP_BODY_TEXT_SIZE * 2 + 16];
        if (body->boundary[0])
            snprintf(type, sizeof type, "%s;boundary=%s", body->contentType, body->boundary);
        else
            snprintf(type, sizeof type, "%s", body->contentType);
        SIPUA_addHeaderText(msg, SIPHDR_CONTENT_TYPE, type);
    }
    SipMsg_setContent(msg, body->text, uint32_t(body->length));
}

}  // namespace

// These three give code outside this file access to the file-local helpers above.
bool SIPDIALOG_setCSeq(SipMsg* msg, uint32_t number, int method) { return setCSeq(msg, number, method); }
uint32_t SIPDIALOG_cseqNumber(const SipMsg* msg) { return cseqNumber(msg); }
void SIPDIALOG_setBody(SipMsg* msg, const SipBody* body) { setBody(msg, body); }

// ---- the shared Allow-Events list -------------------------------------------------------------

int SipDialog_allowEventCount() { return g_settings.allowEventCount; }

// Null for an index outside the filled rows, so a caller may count up until it gets null. The
// pointer leads into the shared list, and its text disappears with SipDialog_resetAllowEvents.
const char* SipDialog_allowEvent(int i) {
    return i >= 0 && i < g_settings.allowEventCount ? g_settings.allowEvents[i] : nullptr;
}

// False once the list is full. Text longer than SIPDIALOG_EVENT_TEXT - 1 characters is cut, a null
// event takes a row with empty text, and an event added twice takes two rows.
bool SipDialog_addAllowEvent(const char* event) {
    if (g_settings.allowEventCount >= SIPDIALOG_MAX_ALLOW_EVENTS) return false;
    snprintf(g_settings.allowEvents[g_settings.allowEventCount], SIPDIALOG_EVENT_TEXT, "%s", event ? event : "");
    ++g_settings.allowEventCount;
    return true;
}

void SipDialog_resetAllowEvents() { memset(&g_settings, 0, sizeof g_settings); }

void SipDialog_setSelfAddrSource(SipDialogSelfAddrSource source) { g_selfAddrSource = source; }

void SipDialogInviteIndPool_init(SipDialogInviteIndPool* p) {
    SipPool_init(&p->pool, p->buf, sizeof p->buf, SIPDIALOG_INVITE_IND_PARAMS, SIPDIALOG_INVITE_IND_URL_HEADERS);
}

// ---- the record ---------------------------------------------------------------------------------

void SipDialogData_init(SipDialogData* d, FsmAddr self) {
    // Zeroing has to come before the reset below, which cancels timers and frees buffers by what
    // it finds in the record. For the same reason this is meant for a fresh record: on a live one
    // the ids and pointers would be wiped before anything was released.
    memset(d, 0, sizeof *d);
    d->self = self;
    d->log = fsm_getLogModule("SipStack");
    // No addressees yet; SipDialogData_configure supplies them, and a reset leaves them alone.
    d->ownerAddr = d->trLayAddr = d->uaAddr = FsmAddr{FSM_NO_ID, FSM_NO_ID};
    d->ipVersion = SIP_IP_UNDEFINED;
    d->contactTransport = SIP_DT_UDP;
    // Must precede the reset, which drains this list.
    blInit(&d->saved, SIPDIALOG_SAVED_MAX, 0);
    SipDialogData_reset(d);
}

// Brings the record back to its state between calls. The addresses, IP version, transport,
// features and MAC stay, so the instance can take another call without being configured again. It
// may run on a record that is already reset.
void SipDialogData_reset(SipDialogData* d) {
    d->call.stackID = -1;
    d->routeSet.count = 0;
    d->isUac = 0;
    d->secure = 0;
    // createRequest counts up before it writes the number, so starting from -1 the first request
    // with a new CSeq carries 0, unless another value was put here in between.
    d->localCSeq = -1;
    d->answeredCSeq = -1;
    d->inviteBranch = nullptr;
    d->ownsCallId = 0;
    d->callId = nullptr;
    d->updateKind = 0;
    d->remoteAllow = d->remoteSupported = d->remoteRequire = 0;
    d->updatePending = d->sessionRefresh = 0;
    d->byeRequested = 0;
    d->cancelMet2xx = 0;
    d->lastTransError = -1;
    d->sessionInterval = SIPDIALOG_SESSION_INTERVAL;
    d->minInterval = SIPDIALOG_MIN_INTERVAL;
    d->localRefresher = 1;
    // A timer left running would fire into the next call of this instance.
    stopTimer(&d->sessionTimer);
    stopTimer(&d->ringingTimer);
    stopTimer(&d->retransTimer);
    stopTimer(&d->giveUpTimer);
    memset(d->timerValue, 0, sizeof d->timerValue);
    d->retransCount = 0;
    memset(d->routeSet.routes, 0, sizeof d->routeSet.routes);
    // The strings in the pool are gone from here on. callId, inviteBranch and the routes were
    // cleared above for that reason, and the parties and the local contact are started afresh
    // below.
    initPool(d);
    initTargetPool(d);
    initParty(&d->fromParty);
    initParty(&d->toParty);
    SipUrl_init(&d->localContact);
    d->localContactValid = 0;
    d->localTag[0] = '\0';
    freeKeptBuffers(d);
    d->transferMode = 0;
    d->transferRef = -1;
    d->ackDue = 0;
    d->prackAnswered = 0;
    d->referTrans = -1;
    d->referPending = d->transferInProgress = 0;
    d->authenticating = 0;
    for (SipDialogAuthEntry& e : d->auth) {
        e.inUse = 0;
        SIPAUTH_resetState(&e.state);
    }
    d->byeReasonCode = 0;
    // This text lies on the heap, not in the pool, so it has to be freed by itself. g_free accepts
    // null, which is what a fresh record holds.
    g_free(d->byeReasonText);
    d->byeReasonText = nullptr;
    d->inviteExpiry = 0;
    d->inviteServerTrans = -1;
    d->redirects = 0;
    memset(d->triedTargets, 0, sizeof d->triedTargets);
    SipBody_clear(&d->pendingOffer);
    SipBody_clear(&d->provisionalBody);
}

// Gives up what the record holds outside itself: timers, message buffers and the heap-held reason
// text. The pools are part of the record and need no freeing. Ids and pointers are cleared along
// the way, so a second call finds nothing to release.
void SipDialogData_release(SipDialogData* d) {
    stopTimer(&d->sessionTimer);
    stopTimer(&d->ringingTimer);
    stopTimer(&d->retransTimer);
    stopTimer(&d->giveUpTimer);
    freeKeptBuffers(d);
    g_free(d->byeReasonText);
    d->byeReasonText = nullptr;
}

// Has to follow SipDialogData_init, which would put the addresses back to FSM_NO_ID. The
// configuration's signed species and instance numbers are converted to the unsigned ones used for
// addressing.
void SipDialogData_configure(SipDialogData* d, const SipConfig* config) {
    d->ownerAddr = FsmAddr{uint32_t(config->stackAddr.species), uint32_t(config->stackAddr.instance)};
    d->trLayAddr = FsmAddr{uint32_t(config->trLayAddr.species), uint32_t(config->trLayAddr.instance)};
    d->uaAddr = FsmAddr{uint32_t(config->uaAddr.species), uint32_t(config->uaAddr.instance)};
    d->ipVersion = config->profile.ipVersion;
    d->contactTransport = config->profile.eDefaultTransport;
    d->features = config->serverQuirks;
    // The length comes from the destination, so the configured address must be at least as long.
    memcpy(d->mac, config->macAddress, sizeof d->mac);
}

// Null forgets the Call-ID. The string is put into the dialog pool and stays valid until the next
// reset; the space of an earlier value is not given back here.
void SIPDIALOG_setCallId(SipDialogData* d, const char* callId) {
    d->callId = callId ? StrPool_addString(&d->pool, callId) : nullptr;
}

// Kept because a CANCEL must carry the branch of the INVITE it cancels; SIPDIALOG_buildCancel puts
// it into the Via.
void SIPDIALOG_setInviteBranch(SipDialogData* d, const char* branch) {
    d->inviteBranch = branch ? StrPool_addString(&d->pool, branch) : nullptr;
}

void SIPDIALOG_setParty(SipDialogData* d, SipHdrNameAddrParams* party, const SipHdrNameAddrParams* from,
                        const StrPool* fromPool) {
    // The destination is cleared before the copy, so from must not point to the same party record.
    initParty(party);
    SipHdr_copyNameAddr(party, &d->pool, from, fromPool);
}

void SIPDIALOG_setLocalContact(SipDialogData* d, const SipUrl* url, const StrPool* urlPool) {
    // Cleared first, so url must not be the dialog's own localContact.
    SipUrl_init(&d->localContact);
    SipUrl_copy(&d->localContact, &d->pool, url, urlPool);
    d->localContactValid = 1;
}

// ---- routing ------------------------------------------------------------------------------------

bool SIPDIALOG_setRouteSet(SipDialogData* d, const SipMsg* msg) {
    return SipRouteSet_fromRecordRoute(&d->routeSet, &d->pool, msg);
}

// A null set counts as one without routes.
uint32_t SIPDIALOG_routeCount(const SipRouteSet* set) { return set ? set->count : 0; }

bool SIPDIALOG_setRemoteTarget(SipDialogData* d, const SipMsg* msg) {
    const SipHdrSlot* c = SipMsg_getHeaderAt(msg, SIPHDR_CONTACT, 0);
    // This test comes before the pool is emptied, so a message without a usable Contact leaves the
    // previous target in force.
    if (!c || !(c->flags & 1)) return false;
    initTargetPool(d);
    SipUrl_copy(&d->remoteTarget, &d->targetPool, &c->contact.nameAddr.url, &msg->pool);
    d->remoteTargetValid = 1;
    return true;
}

void SIPDIALOG_getSelfAddr(SipDialogData* d, NetAddr* out) {
    NetAddr_init(out);
    bool known = true;
    if (d->ipVersion == SIP_IP_UNDEFINED) {
        fsm_log(logOf(d), FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) IP address type undefined (SIPDIALOG_getSelfAddr)",
                SIPDIALOG_IDS(d));
        known = false;
    } else if (d->ipVersion < SIP_IP_UNDEFINED || d->ipVersion > SIP_IP_BOTH) {
        fsm_log(logOf(d), FSM_LOG_ERROR,
                "SipDialog(ui=%d,s=%d) IP address type unknown (FIX ME!) (SIPDIALOG_getSelfAddr)", SIPDIALOG_IDS(d));
        known = false;
    } else if (g_selfAddrSource) {
        if (g_selfAddrSource(d->ipVersion == SIP_IP_V6 ? NET_ADDR_TYPE_IPV6 : NET_ADDR_TYPE_IPV4, out) &&
            NetAddr_isSet(out))
            return;
    } else if (SipTrnsp_getLocalAddr) {
        // Without a source of its own the dialog takes the transport's listening address.
        const NetAddr* listening = SipTrnsp_getLocalAddr(d->ipVersion == SIP_IP_V6 ? 1 : 0);
        if (listening && NetAddr_isSet(listening)) {
            NetAddr_copy(out, listening);
            return;
        }
    }
    // Reached when no early return found an address. An address that the source wrote while
    // reporting failure is still kept, because it counts as set.
    if (!known || !NetAddr_isSet(out)) {
        fsm_log(logOf(d), FSM_LOG_ERROR,
                "SipDialog(ui=%d,s=%d) missing interface IP config. Setting Self Addr set to 127.0.0.1",
                SIPDIALOG_IDS(d));
        NetAddr_initAsLoopback(out, NET_ADDR_TYPE_IPV4);
    }
}

// ---- building ---------------------------------------------------------------------------------

void SIPDIALOG_addCapabilities(SipDialogData*, SipMsg* msg) {
    // Only enabled rows are announced, so the peer learns what the tables allow at this moment. An
    // empty Allow-Events list adds no such header.
    const SipAllowTable* allow = SIPUA_allowTable();
    for (const SipCapabilityRow& r : allow->rows)
        if (r.enabled) SIPUA_addHeaderText(msg, SIPHDR_ALLOW, r.name);
    const SipSupportedTable* supported = SIPUA_supportedTable();
    for (const SipCapabilityRow& r : supported->rows)
        if (r.enabled) SIPUA_addHeaderText(msg, SIPHDR_SUPPORTED, r.name);
    for (int i = 0; i < g_settings.allowEventCount; ++i)
        SIPUA_addHeaderText(msg, SIPHDR_ALLOW_EVENTS, g_settings.allowEvents[i]);
    SipMsg_setCommaList(msg, SIPHDR_ALLOW);
    SipMsg_setCommaList(msg, SIPHDR_SUPPORTED);
    SipMsg_setCommaList(msg, SIPHDR_ALLOW_EVENTS);
}

// Puts the dialog's local contact into the message, so SIPDIALOG_setLocalContact must have run
// before. False means that no Contact slot was available or the message overflowed; in the second
// case it holds an incomplete header.
bool SIPDIALOG_addContact(SipDialogData* d, SipMsg* msg) {
    const int at = SipMsg_addMultiHeader(msg, SIPHDR_CONTACT);
    if (at < 0) return false;
    SipHdrSlot* c = SipMsg_getHeaderAt(msg, SIPHDR_CONTACT, uint32_t(at));
    SipHdr_init(c, SIPHDR_CONTACT);
    c->contact.flags |= 1;
    SipUrl* url = &c->contact.nameAddr.url;
    SipUrl_init(url);
    SipUrl_copy(url, &msg->pool, &d->localContact, &d->pool);
    // "gr" marks a GRUU (RFC 5627), which is passed on as it was given, so no transport is added
    // to it. UDP gets no parameter either.
    if (!SipUrl_hasParam(url, "gr", &msg->pool)) {
        if (d->contactTransport == SIP_DT_TCP) SipUrl_addParam(url, "transport", "tcp", &msg->pool);
        if (d->contactTransport == SIP_DT_TLS) SipUrl_addParam(url, "transport", "tls", &msg->pool);
    }
    return !msg->bOverflow;
}

// Builds a request inside the dialog from the record alone, so the Call-ID, parties and remote
// target must be set. With newCSeq false the current number is used again. A build that fails
// later has still used up its new number. False means that the Via is missing or the message
// overflowed.
bool SIPDIALOG_createRequest(SipDialogData* d, SipMsg* msg, int method, bool newCSeq, const char* branch) {
    SipMsg_initRequest(msg);
    SipMsg_setMethod(msg, method);

    // Tells the peer why the call ends, when the cause was an error: code 503 with text "Service
    // Unavailable" gives protocol SIP, cause 503 and that text. A code of 200 or below, such as
    // the 0 left by a reset, or an empty text adds no Reason.
    if (method == SIPMETHOD_BYE && d->byeReasonCode > 200 && d->byeReasonText && d->byeReasonText[0]) {
        const int at = SipMsg_addMultiHeader(msg, SIPHDR_REASON);
        if (at >= 0) {
            SipHdrSlot* r = SipMsg_getHeaderAt(msg, SIPHDR_REASON, uint32_t(at));
            SipHdr_init(r, SIPHDR_REASON);
            r->reason.protocol = StrPool_addString(&msg->pool, "SIP");
            r->reason.flags |= 1;
            r->reason.cause = uint32_t(d->byeReasonCode);
            r->reason.text = StrPool_addString(&msg->pool, d->byeReasonText);
        }
    }

    if (SipHdrSlot* cid = SipMsg_addHeader(msg, SIPHDR_CALL_ID)) {
        cid->text.text = StrPool_addString(&msg->pool, d->callId ? d->callId : "");
        cid->text.flags = 1;
    }
    for (int id : {SIPHDR_FROM, SIPHDR_TO})
        if (SipHdrSlot* slot = SipMsg_addHeader(msg, id)) SipHdr_init(slot, id);
    // fromParty and toParty keep the roles of the INVITE. The caller's requests use them as they
    // are; the called side swaps them, because in its own requests it is the From.
    SipMsg_setFrom(msg, d->isUac ? &d->fromParty : &d->toParty, &d->pool);
    SipMsg_setTo(msg, d->isUac ? &d->toParty : &d->fromParty, &d->pool);

    // An ACK or CANCEL repeats the number of its INVITE, so a wish for a new one is logged and not
    // followed. With localCSeq at 4, a re-INVITE goes out as 5 and its ACK must say 5 too.
    if (newCSeq) {
        if (method == SIPMETHOD_ACK || method == SIPMETHOD_CANCEL)
            SIPDIALOG_WARNING();
        else
            ++d->localCSeq;
    }
    setCSeq(msg, uint32_t(d->localCSeq), method);

    SIPDIALOG_addCapabilities(d, msg);

    const SipRouteSet* rs = &d->routeSet;
    // Loose routing, also used when there are no routes: the Request-URI is the remote target and
    // the routes follow in order. With routes A;lr and B and target T, the Request-URI is T and
    // the Route headers are A, B. Only the first route decides.
    if (rs->count == 0 || SipUrl_hasParam(&rs->routes[0].nameAddr.url, "lr", &d->pool)) {
        if (d->remoteTargetValid)
            SipMsg_setRequestUrl(msg, &d->remoteTarget, &d->targetPool);
        else
            SIPDIALOG_WARNING();
        for (uint32_t i = 0; i < rs->count; ++i) addRouteUrl(msg, &rs->routes[i].nameAddr.url, &d->pool);
    } else {
        // Strict routing: the first hop is the Request-URI, the target travels as the last Route.
        SipMsg_setRequestUrl(msg, &rs->routes[0].nameAddr.url, &d->pool);
        // A method parameter may stand in a route's URL but is not allowed in a Request-URI. In
        // this branch routes A and B with target T give Request-URI A and Route headers B, T.
        SipMsg_removeRequestUrlMethodParam(msg);
        for (uint32_t i = 1; i < rs->count; ++i) addRouteUrl(msg, &rs->routes[i].nameAddr.url, &d->pool);
        if (d->remoteTargetValid)
            addRouteUrl(msg, &d->remoteTarget, &d->targetPool);
        else
            SIPDIALOG_WARNING();
    }

    setMaxForwards(msg);

    NetAddr self;
    SIPDIALOG_getSelfAddr(d, &self);
    const bool via = SIPUA_addVia(msg, branch, &self);
    if (!via) SIPDIALOG_WARNING();
    // Comes after the method and Request-URI are final, since a digest answer covers both.
    if (d->authenticating) SIPDIALOG_addCredentials(d, msg);
    return via && !msg->bOverflow;
}

// Builds a response in one of two ways: straight from request when the caller has it, or from the
// incoming request stored under transId, which needs a task. Without a match in the table there is
// nothing to answer, and the result is false.
bool SIPDIALOG_makeResponse(FsmTask* task, SipDialogData* d, SipMsg* rsp, const SipMsg* request, int status,
                            const char* reason, int32_t transId, const SipBody* body) {
    if (status < 100 || status > 699 || !reason) SIPDIALOG_WARNING();
    // An odd status is logged but the build goes on. Limiting it keeps the cast from wrapping:
    // 70000 becomes 65535, where a plain cast would give 4464.
    const uint16_t code = uint16_t(status < 0 ? 0 : status > 0xffff ? 0xffff : status);
    if (request) {
        if (!SipMsg_initResponse(rsp, request, code, reason ? reason : "")) return false;
    } else if (!task || !SIPMSGTAB_Inc_makeResponse(task, rsp, code, reason ? reason : "", &d->incoming,
                                                    uint32_t(transId), true)) {
        fsm_log(logOf(d), FSM_LOG_ERROR,
                "SipDialog(ui=%d,s=%d) Unable to find stored incoming request to match outgoing response - throwing "
                "away",
                SIPDIALOG_IDS(d));
        return false;
    }
    SIPDIALOG_addCapabilities(d, rsp);
    setBody(rsp, body);
    // The called side must put its tag into the To, or the caller can't tell which dialog was
    // formed. A tag already there stays, so requests that carry it are echoed unchanged.
    if (!d->isUac) {
        SipHdrSlot* to = SipMsg_getHeader(rsp, SIPHDR_TO);
        if (to && !SipParams_has(&to->nameAddr.params, &rsp->pool, "tag", SIP_PARAM_MODE_NOCASE) && d->localTag[0])
            SipParams_add(&to->nameAddr.params, "tag", d->localTag, &rsp->pool);
    }
    return !rsp->bOverflow;
}

void SIPDIALOG_outgoingStep(SipDialogData* d, SipMsg* msg) {
    SIPUA_addServerTypeExtras(msg, &d->features, d->updateKind, d->mac, false);
}

// Builds the response directly in the message buffer for the transaction layer. This function owns
// the buffer until fsm_sendMsg succeeds; on both failure paths it has to give it back.
bool SIPDIALOG_sendResponse(FsmTask* task, SipDialogData* d, int status, const char* reason, const SipMsg* request,
                            int32_t transId, const SipBody* body, int cookieValue) {
    MsgBuf* buf = fsm_getBuf(task, sizeof(SipTransUserMsg));
    auto* u = static_cast<SipTransUserMsg*>(fsm_msgData(buf));
    // Clears only the fields ahead of Msg; the message itself is filled in by
    // SIPDIALOG_makeResponse.
    memset(u, 0, offsetof(SipTransUserMsg, Msg));
    if (!SIPDIALOG_makeResponse(task, d, &u->Msg, request, status, reason, transId, body)) {
        fsm_log(logOf(d), FSM_LOG_ERROR, "SIPDIALOG_makeResponse - failed: %d %s not sent", status,
                reason ? reason : "");
        fsm_returnMsgBuf(task, buf);
        return false;
    }
    SIPDIALOG_outgoingStep(d, &u->Msg);
    u->iTransId = transId;
    u->iUserRef = SipDialog_cookie(int(d->self.instance), cookieValue);
    NetAddr_init(&u->RemoteAddr);
    NetAddr_init(&u->LocalAddr);
    u->bSecure = d->secure;
    u->bTlsVerified = 0;
    u->iProfile = d->profile;
    if (fsm_sendMsg(task, SIPTrans_Res, d->trLayAddr.specId, d->trLayAddr.instance, buf)) return true;
    fsm_returnMsgBuf(task, buf);
    return false;
}

// Builds the ACK from the INVITE and its response rather than from the dialog's own route set and
// target, so it works before those are stored. The caller chooses the branch and the Via address.
bool SIPDIALOG_constructAck(SipDialogData* d, SipMsg* ack, const SipMsg* invite, const SipMsg* response,
                            const char* branch, const NetAddr* self) {
    fsm_log(logOf(d), FSM_LOG_INFO, "SipDialog(ui=%d,s=%d) Calling construct ack in sipdialog", SIPDIALOG_IDS(d));
    SipMsg_initRequest(ack);
    SipMsg_setMethod(ack, SIPMETHOD_ACK);
    SipMsg_copyHeader(ack, invite, SIPHDR_FROM);
    SipMsg_copyHeader(ack, invite, SIPHDR_CALL_ID);
    // The To comes from the response because it carries the tag the peer added; the INVITE's To
    // may have none.
    SipMsg_copyHeader(ack, response, SIPHDR_TO);
    setCSeq(ack, cseqNumber(invite), SIPMETHOD_ACK);
    SIPDIALOG_addCapabilities(d, ack);
    const bool via = SIPUA_addVia(ack, branch, self);

    // The response's Record-Route values in reverse are this side's route set.
    const int n = int(SipMsg_numHeaders(response, SIPHDR_RECORD_ROUTE));
    const bool hasContact = SipMsg_numHeaders(response, SIPHDR_CONTACT) > 0;
    // The last Record-Route is the hop nearest to this side. For R1, R2, R3 and Contact C, if R3
    // has "lr", the Request-URI is C and the routes are R3, R2, R1. Without "lr" the Request-URI
    // is R3 and the routes are R2, R1, C.
    if (n > 0) {
        const SipHdrSlot* first = SipMsg_getHeaderAt(response, SIPHDR_RECORD_ROUTE, uint32_t(n - 1));
        if (SipUrl_hasParam(&first->nameAddr.nameAddr.url, "lr", &response->pool)) {
            if (hasContact)
                SipMsg_setRequestUrlFromContact(ack, response, 0);
            else
                SipMsg_copyRequestUrl(ack, invite);
            SipMsg_addRoutesFromRecordRoute(ack, response, 0, n, true);
        } else {
            SipMsg_setRequestUrlFromRecordRoute(ack, response, n - 1);
            SipMsg_removeRequestUrlMethodParam(ack);
            SipMsg_addRoutesFromRecordRoute(ack, response, 0, n - 1, true);
            if (hasContact)
                addRouteUrl(ack, &SipMsg_getHeaderAt(response, SIPHDR_CONTACT, 0)->contact.nameAddr.url,
                            &response->pool);
        }
    } else if (hasContact) {
        SipMsg_setRequestUrlFromContact(ack, response, 0);
    } else {
        // With neither Record-Route nor Contact, the INVITE's own Request-URI is the only
        // destination known.
        SipMsg_copyRequestUrl(ack, invite);
    }
    return via && !ack->bOverflow;
}

// A CANCEL finds its INVITE by the same Request-URI, Call-ID, From, To, CSeq number and Via
// branch, so d->invite and d->inviteBranch must be set. It replaces d->invite by the CANCEL, after
// which the INVITE's body is gone. The headers needed here survive, so a second call can still
// build from that copy.
bool SIPDIALOG_buildCancel(SipDialogData* d, SipMsg* cancel) {
    const SipMsg* invite = &d->invite;
    SipMsg_initRequest(cancel);
    SipMsg_setMethod(cancel, SIPMETHOD_CANCEL);
    SipMsg_copyHeader(cancel, invite, SIPHDR_TO);
    SipMsg_copyHeader(cancel, invite, SIPHDR_FROM);
    SipMsg_copyHeader(cancel, invite, SIPHDR_CALL_ID);
    SipMsg_copyRequestUrl(cancel, invite);
    setCSeq(cancel, cseqNumber(invite), SIPMETHOD_CANCEL);
    NetAddr self;
    SIPDIALOG_getSelfAddr(d, &self);
    const bool via = SIPUA_addVia(cancel, d->inviteBranch, &self);
    if (!via) SIPDIALOG_WARNING();
    SipMsg_copyHeader(cancel, invite, SIPHDR_ROUTE);
    // Later ACKs take From, Call-ID and the CSeq number from the CANCEL.
    SipMsg_copy(&d->invite, cancel);
    SipMsg_clearMultiHeader(&d->invite, SIPHDR_VIA);
    return via && !cancel->bOverflow;
}

// The ACK already has the right destination, routes and both tags, so the BYE needs nothing from
// the dialog record.
bool SIPDIALOG_buildByeFromAck(SipDialogData*, SipMsg* bye, const SipMsg* ack) {
    SipMsg_initRequest(bye);
    SipMsg_setMethod(bye, SIPMETHOD_BYE);
    SipMsg_copyRequestUrl(bye, ack);
    static const int kCopied[] = {SIPHDR_VIA, SIPHDR_FROM, SIPHDR_TO, SIPHDR_CALL_ID, SIPHDR_ROUTE};
    for (int id : kCopied) SipMsg_copyHeader(bye, ack, id);
    // The BYE is a new request and takes the next number: after an ACK with CSeq 7 it carries 8.
    setCSeq(bye, cseqNumber(ack) + 1, SIPMETHOD_BYE);
    return !bye->bOverflow;
}

// Copies request into a buffer for the user agent task, so the caller keeps its own message and
// may free it at once. Responses take another way, straight to the transaction layer.
bool SIPDIALOG_sendRequest(FsmTask* task, SipDialogData* d, const SipMsg* request, int cookieValue) {
    MsgBuf* buf = fsm_getBuf(task, sizeof(struct SIPUA_Trans_Req));
    auto* r = static_cast<struct SIPUA_Trans_Req*>(fsm_msgData(buf));
    // Nothing here clears the buffer, so a field added to this struct must be given a value here
    // as well.
    r->transId = -1;
    r->cookie = SipDialog_cookie(int(d->self.instance), cookieValue);
    r->profile = d->profile;
    r->outboundIndex = 0;
    SipMsg_copy(&r->msg, request);
    r->bSecure = d->secure;
    r->bKeepRouting = d->isUac ? 0 : 1;
    if (fsm_sendMsg(task, SIPUA_Trans_Req, d->uaAddr.specId, d->uaAddr.instance, buf)) return true;
    fsm_returnMsgBuf(task, buf);
    return false;
}

bool SIPDIALOG_sendCancel(FsmTask* task, SipDialogData* d) {
    // The message is built on the heap instead of the task's stack. g_malloc ends the program when
    // memory runs out, so no null test is needed.
    SipMsg* cancel = static_cast<SipMsg*>(g_malloc(sizeof(SipMsg)));
    SIPDIALOG_buildCancel(d, cancel);
    const bool sent = SIPDIALOG_sendRequest(task, d, cancel, SIPDIALOG_COOKIE_CALL);
    g_free(cancel);
    return sent;
}

bool SIPDIALOG_sendByeFromAck(FsmTask* task, SipDialogData* d, const SipMsg* ack) {
    SipMsg* bye = static_cast<SipMsg*>(g_malloc(sizeof(SipMsg)));
    SIPDIALOG_buildByeFromAck(d, bye, ack);
    const bool sent = SIPDIALOG_sendRequest(task, d, bye, SIPDIALOG_COOKIE_CALL);
    g_free(bye);
    return sent;
}

// Microseconds since 1970 by the wall clock, which can jump when the system time is changed.
uint64_t SIPDIALOG_currentTimeUs() { return uint64_t(g_get_real_time()); }

// Refuses just one case: a secure dialog hearing from an insecure channel. It only reports this;
// dropping the message is up to the caller.
bool SIPDIALOG_verifyEnc(SipDialogData* d, bool channelSecure) {
    if (!d->secure || channelSecure) return true;
    fsm_log(logOf(d), FSM_LOG_ERROR,
            "SipDialog(ui=%d,s=%d) SIPDIALOG_verifyEnc: Received SIP message on an insecure channel for a secure "
            "dialog!!!",
            SIPDIALOG_IDS(d));
    return false;
}

// Maps a result to what the owner is told and whether the table entry is finished, without
// touching the dialog. A negative status stands for a request that got no answer. For a REFER, 100
// keeps the entry, 202 gives SIPUA_Refer_Cnf, and 603 gives SIPUA_Refer_Rej with the peer's code
// and phrase.
SipDialogOutcome SIPDIALOG_outgoingOutcome(uint32_t kind, int status, const char* phrase) {
    SipDialogOutcome o{};
    o.signal = 0;
    o.removeEntry = true;
    SipReason_init(&o.reason);
    const bool failed = status < 0;
    // A provisional answer is not the request's outcome: its final one follows.
    if (!failed && status < 200) {
        o.removeEntry = false;
        return o;
    }
    const bool rejected = !failed && status >= 400 && status <= 699;
    switch (kind) {
    case SIPDIALOG_OUT_REFER:
        if (failed) {
            o.signal = SIPUA_Refer_Rej;
            SipReason_set(&o.reason, SIPDIALOG_REASON_TRANSPORT, 0, "");
        } else if (rejected) {
            o.signal = SIPUA_Refer_Rej;
            SipReason_set(&o.reason, SIPDIALOG_REASON_PEER_ERROR, status, phrase ? phrase : "");
        } else {
            o.signal = SIPUA_Refer_Cnf;
        }
        break;
    case SIPDIALOG_OUT_INFO:
        if (failed) {
            o.signal = SIPUA_Info_Rej;
            SipReason_set(&o.reason, SIP_REASON_WRONG_STATE, 0, "");
        } else if (rejected) {
            o.signal = SIPUA_Info_Rej;
            SipReason_set(&o.reason, SIPDIALOG_REASON_PEER_ERROR, status, phrase ? phrase : "");
        } else {
            if (status > 299) SIPDIALOG_WARNING();
            o.signal = SIPUA_Info_Cnf;
        }
        break;
    // For other kinds the signal stays 0: the entry is removed without a word to the owner.
    default: break;
    }
    return o;
}

namespace {

// The signal decides the layout of the message, and the receiver reads it by that signal. The
// default case serves the rejections, which carry a reason; a new signal with another layout needs
// its own case.
void sendOutcome(FsmTask* task, SipDialogData* d, const SipDialogOutcome& o) {
    MsgBuf* buf = nullptr;
    switch (o.signal) {
    case 0: return;
    case SIPUA_Refer_Cnf: {
        buf = fsm_getBuf(task, sizeof(SipDialogCallRefMsg));
        auto* m = static_cast<SipDialogCallRefMsg*>(fsm_msgData(buf));
        memset(m, 0, sizeof *m);
        m->ref = d->call;
        break;
    }
    case SIPUA_Info_Cnf: {
        struct InfoCnf {
            SipCallRef ref;
            SipBody body;
        };
        buf = fsm_getBuf(task, sizeof(InfoCnf));
        auto* m = static_cast<InfoCnf*>(fsm_msgData(buf));
        m->ref = d->call;
        // The confirmation has room for a body but the peer's is not passed on, so it is marked
        // empty.
        SipBody_clear(&m->body);
        break;
    }
    default: {
        buf = fsm_getBuf(task, sizeof(SipDialogReasonMsg));
        auto* m = static_cast<SipDialogReasonMsg*>(fsm_msgData(buf));
        memset(m, 0, sizeof *m);
        m->ref = d->call;
        m->reason = o.reason;
        break;
    }
    }
    if (!fsm_sendMsg(task, o.signal, d->ownerAddr.specId, d->ownerAddr.instance, buf)) fsm_returnMsgBuf(task, buf);
}

}  // namespace

void SIPDIALOG_handleOutgoingTransRes(FsmTask* task, SipDialogData* d, const SipTransUserMsg* u) {
    // The low 15 bits of the reference are the table index: 0x18005 gives 5. The conversion to
    // unsigned comes first so that a negative reference is masked the same way.
    const int index = int(uint32_t(u->iUserRef) & 0x7fffu);
    const uint32_t kind = SIPMSGTAB_Out_get(&d->outgoing, index);
    // Happens, for instance, when a final answer comes again after its entry was removed.
    if (kind == SIPDIALOG_OUT_NONE) {
        fsm_log(logOf(d), FSM_LOG_ERROR, "SipDialog(ui=%d,s=%d) Unable to find request in queue from response (%x)",
                SIPDIALOG_IDS(d), unsigned(u->iUserRef));
        return;
    }
    if (SipMsg_isRequest(&u->Msg)) {
        SIPDIALOG_WARNING();
        return;
    }
    const int status = SipMsg_getStatusCode(&u->Msg);
    const SipDialogOutcome o = SIPDIALOG_outgoingOutcome(kind, status, SipMsg_getReasonPhrase(&u->Msg));
    // A provisional answer leaves the entry in place, so that the final one can still be matched.
    if (!o.removeEntry) return;
    if (kind == SIPDIALOG_OUT_REFER && o.signal == SIPUA_Refer_Cnf) d->transferInProgress = 1;
    if (kind != SIPDIALOG_OUT_NOTIFY && kind != SIPDIALOG_OUT_PRACK && kind != SIPDIALOG_OUT_REFER &&
        kind != SIPDIALOG_OUT_INFO)
        fsm_log(logOf(d), FSM_LOG_INFO, "SipDialog(ui=%d,s=%d) Received response for msg = %d", SIPDIALOG_IDS(d),
                int(kind));
    sendOutcome(task, d, o);
    SIPMSGTAB_Out_remove(task, &d->outgoing, index, "SIPDIALOG_handleOutgoingTransRes");
}

// The request failed without an answer from the peer, so status -1 selects the failure branch of
// SIPDIALOG_outgoingOutcome. No final answer is awaited any more, and the entry is removed
// whatever its kind.
void SIPDIALOG_handleOutgoingTransRej(FsmTask* task, SipDialogData* d, const SipTransRej* r) {
    const int index = int(uint32_t(r->iUserRef) & 0x7fffu);
    const uint32_t kind = SIPMSGTAB_Out_get(&d->outgoing, index);
    const SipDialogOutcome o = SIPDIALOG_outgoingOutcome(kind, -1, nullptr);
    if (o.signal == 0)
        fsm_log(logOf(d), FSM_LOG_INFO, "SipDialog(ui=%d,s=%d) Unhandled rej in SIPDIALOG_handleOutgoingTransRej: %d",
                SIPDIALOG_IDS(d), int(kind));
    sendOutcome(task, d, o);
    SIPMSGTAB_Out_remove(task, &d->outgoing, index, "SIPDIALOG_handleOutgoingTransRej");
}
