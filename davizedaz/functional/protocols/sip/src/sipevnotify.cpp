// The event notification species: up to 51 outgoing subscriptions with
// refresh and un-subscribe, the one incoming subscription (the watcher), up to
// 2 publications, the 10 s tick and unsubscribe-all. Requests are built here
// and handed to the user agent; results go to the stack.
#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "sip/sipconfig.h"
#include "sip/sipevnotify.h"
#include "sip/sipmodule.h"
#include "sip/sipshared.h"
#include "sip/siptrans.h"
#include "sipevnotifycommon.h"
#include "strbuf.h"
#include "sipfsmhelpers.h"

// __LINE__ expands where the macro is used, so each warning carries the line of the check that
// failed.
#define SIPEV_WARNING() fsm_log(logOf(), FSM_LOG_WARNING, "SIP_WARNING, File: %s, Line %d\n", "sipevnotify", __LINE__)

namespace {

using sipspecies::newBuf;
using sipspecies::nextTimerValue;
using sipspecies::payload;
using sipspecies::postEmpty;
using sipspecies::stopValuedTimer;

// takeRoutes stops once this many routes are held; further Record-Route values are left out.
constexpr int kMaxRoutes = 8;
// The counter is raised before it is compared, so the first and second challenge are answered with
// a new request and the third in a row gives up.
constexpr int kMaxChallengesInARow = 2;

struct RouteSet {
    int32_t count;
    char routes[kMaxRoutes][SIPEV_TEXT];
};

// One outgoing subscription and its dialog. Records are cleared with memset and copied with memcpy
// in recreate, so members have to stay plain data, and challenge is the one pointer the slot must
// free.
struct Subscription {
    int32_t index;  // -1 free
    int32_t userID, stackID, cookie;
    // Holds the full reference sendRequest returned, not the bare counter, because answers are
    // matched by their iUserRef.
    int32_t transId;
    // Entry 0 is the event text as requested, entry 1 the bare package name when the text has
    // parameters.
    int32_t eventCount;
    char events[3][SIPEV_TEXT];
    char callId[100];
    char localTag[100];
    char remoteTag[100];
    SipEvUrls urls;
    int32_t expires;
    // Seconds until the next SUBSCRIBE; tick lowers it and sends when less than one tick is left.
    int32_t countdown;
    int32_t cseq;
    // awaiting means an answer is due and makes tick pass the slot over. sendPending queues the
    // slot for sendNextSubscribe. unsubscribePending forces Expires 0 into the SUBSCRIBE.
    // reportTerminated makes the next event indication say "terminated" once.
    uint8_t awaiting, inUse, sendPending, unsubscribePending, reportTerminated;
    uint8_t unsubscribeSent;  // the SUBSCRIBE that ends it has left
    SipAuthState auth;
    SipBody body;
    RouteSet routes;
    SipMsg* challenge;  // heap; null when none kept
    uint8_t challengeFlag;
    // Counts challenges since the last final answer; subscribeResponse sets it back to 0.
    int32_t challengesInARow;
};

// The subscriber's side of the one incoming subscription. The names follow its SUBSCRIBE: fromUri
// and remoteTag are the subscriber, toUri and localTag are this end, so a NOTIFY swaps them.
struct Watcher {
    int32_t index;
    int32_t transId;
    char event[SIPEV_TEXT];
    char callId[100];
    char remoteTag[100];
    char localTag[100];
    char fromUri[SIPEV_TEXT];
    char toUri[SIPEV_TEXT];
    // Seconds left, lowered by tick; a refresh sets it again.
    int32_t expires;
    int32_t cseq;
    uint8_t inUse, markedForTermination;
};

// Publications do not go through the requestOutstanding gate of the subscriptions; each has its
// own awaiting flag to keep a second PUBLISH back while one is unanswered.
struct Publication {
    int32_t index;
    int32_t cookie;
    int32_t transId;
    char event[255];
    char callId[100];
    char localTag[100];
    char remoteTag[100];
    SipEvUrls urls;
    int32_t expires, countdown, cseq;
    uint8_t awaiting, inUse;
    SipAuthState auth;
    SipBody body;
    RouteSet routes;
    // With an ETag the PUBLISH changes what the server already holds; without one it starts a new
    // publication.
    uint8_t hasETag;
    char etag[255];
    SipMsg* challenge;
    uint8_t challengeFlag;
    int32_t challengesInARow;
};

// The private data of one instance, reached through task->privData from construct to destruct.
struct EvData {
    FsmStateJob state;  // first: the runtime's generic state operations read it
    FsmAddr self;
    char proxy[SIP_OUTBOUND_TEXT];
    uint8_t bSysAuth;
    Subscription subs[SIPEV_SUBSCRIPTIONS];
    Watcher watcher;
    // Lets one SUBSCRIBE out at a time. Answers, challenges and transport rejections clear it, and
    // tick does too, so a lost answer holds the queue up for one tick at the longest.
    uint8_t requestOutstanding;
    Publication pubs[SIPEV_PUBLICATIONS];
    int32_t ipVersion;
    FsmAddr uaAddr, stackAddr, trLayAddr;
    SipServerQuirks quirks;
    // A value of 0 means that no timer is running, which timerIsCurrent relies on.
    uint32_t tickTimer, tickValue;
    uint32_t cleanupTimer, cleanupValue;
    // Starting point for CSeq numbers: a new subscription moves it on by 100, a new publication by
    // 1.
    int32_t cseqBase;
    int32_t transCounter;
    uint8_t unsubscribeAll;
    uint8_t unsubscribeAllConfirmed;
    // Kept because the application's answer comes in a later message and the response has to be
    // built from the original request.
    SipMsg* incoming;  // the kept incoming SUBSCRIBE; null when none
    int32_t incomingTransId;
    SipConfig* config;
};

struct PackageRow {
    const char* name;
    bool enabled;
};
// The first row whose name occurs in the Event text decides. "dialog;sla" finds the second row,
// which is disabled, so it is refused just like a package that is not listed.
const PackageRow kPackages[] = {{"zul-status", true}, {"dialog", false}, {"ua-profile", true}};

LogModule* logOf() { return fsm_getLogModule("sipevnotify"); }

void Common(FsmTask* task);
void Idle(FsmTask* task);
void Active(FsmTask* task);

const FsmStateRow kStates[] = {{0, "Common", Common}, {1, "Idle", Idle}, {2, "Active", Active}};
constexpr int kStateCount = 3;

EvData* privOf(FsmTask* task) { return static_cast<EvData*>(task->privData); }
// The state is changed through the table rather than by assigning d->state, so the runtime's table
// function handles the transition.
void setState(EvData* d, FsmStateJob next) { fsm_stateTableEnter(kStates, kStateCount, d->self, &d->state, next); }

void post(FsmTask* task, uint32_t signal, FsmAddr dest, MsgBuf* buf) {
    sipspecies::postOrWarn(task, signal, dest, buf, "sipevnotify", "SipEvNotify");
}

FsmAddr addrOf(const SipConfigAddr& a) { return FsmAddr{uint32_t(a.species), uint32_t(a.instance)}; }

// ---- timers: each carries a value of its own, so one already queued when stopped is dropped ------

uint32_t g_timerSerial;

void stopTimer(FsmTask* task, uint32_t* id, uint32_t* value) { stopValuedTimer(task, *id, *value); }

// Stopping first means that a restart cannot leave two timers of one kind running. The fresh value
// makes a timeout of the earlier timer, already in the queue, fail timerIsCurrent.
void startTimer(FsmTask* task, uint32_t* id, uint32_t* value, uint32_t seconds, uint32_t signal) {
    stopTimer(task, id, value);
    *value = nextTimerValue(g_timerSerial);
    *id = fsm_startTimerSec(task, seconds, signal, *value);
}

// Tells a live timeout from a stale one and uses it up: on a match the id and value are cleared,
// so the same timeout cannot match twice. A missing payload or a stopped timer gives false.
bool timerIsCurrent(FsmTask* task, uint32_t* id, uint32_t* value) {
    const auto* v = payload<uint32_t>(task);
    if (v && *value != 0 && *v == *value) {
        *id = 0;
        *value = 0;
        return true;
    }
    return false;
}

// ---- small pieces ---------------------------------------------------------------------------

// Three quarters of a period in seconds; a negative one counts as 0.
int32_t threeQuarters(int32_t seconds) { return seconds > 0 ? int32_t(int64_t(seconds) * 3 / 4) : 0; }

// IPv6 alone selects the IPv6 local address; every other setting, also both versions together,
// takes the other one.
void newCallId(EvData* d, char* out, size_t size) {
    SIPUA_generateCallID(out, int(size), SipEvCommon_localAddrText(d->ipVersion == SIP_IP_V6 ? 1 : 0).c_str());
}

// Turns header i back into text, as the routes and Call-Info are kept as strings rather than as
// slots tied to the message's pool. A header that is not there gives an empty string.
std::string headerValue(const SipMsg* msg, int id, uint32_t i) {
    const SipHdrSlot* slot = SipMsg_getHeaderAt(msg, id, i);
    if (!slot) return "";
    char text[1024];
    StrBuf sink;
    StrBuf_init(&sink, text, sizeof text);
    SipHdr_encodeValue(slot, &sink, id, &msg->pool);
    return std::string(text, StrBuf_length(&sink));
}

// Route set from the Record-Route values: in order from a request, reversed from a response.
void takeRoutes(RouteSet* set, const SipMsg* msg) {
    // A dialog's route set is fixed by the message that first supplied it; later Record-Route
    // values must not alter it.
    if (set->count) return;
    const uint32_t n = SipMsg_numHeaders(msg, SIPHDR_RECORD_ROUTE);
    const bool reverse = !SipMsg_isRequest(msg);
    for (uint32_t i = 0; i < n && set->count < kMaxRoutes; ++i) {
        // With three values in a response, i = 0, 1, 2 reads values 2, 1, 0, so the proxy nearest
        // to this end comes first; a request is read as 0, 1, 2.
        const std::string v = headerValue(msg, SIPHDR_RECORD_ROUTE, reverse ? n - 1 - i : i);
        // A value too long for the slot is left out whole, since a cut one would name a different
        // route.
        if (v.empty() || v.size() >= SIPEV_TEXT) continue;
        SipEvCommon_copyText(set->routes[set->count++], SIPEV_TEXT, v.c_str());
    }
}

void addRoutes(SipMsg* msg, const RouteSet* set) {
    for (int i = 0; i < set->count; ++i) SipEvCommon_addText(msg, SIPHDR_ROUTE, set->routes[i]);
}

// Depends on the IP version from the configuration: without a known one it returns with neither
// header added, and the callers are told nothing but the log line.
void addContactAndVia(EvData* d, SipMsg* msg) {
    if (d->ipVersion == SIP_IP_UNDEFINED) {
        fsm_log(logOf(), FSM_LOG_ERROR, "SipEvNotify() F IP address type undefined");
        return;
    }
    // The range test relies on SIP_IP_V4 being the lowest and SIP_IP_BOTH the highest of the known
    // values.
    if (d->ipVersion < SIP_IP_V4 || d->ipVersion > SIP_IP_BOTH) {
        fsm_log(logOf(), FSM_LOG_ERROR, "SipEvNotify() F IP address type unknown (FIX ME!)");
        return;
    }
    if (!SipEvCommon_addContact(msg, d->config, d->ipVersion)) SIPEV_WARNING();
    // The transport refuses a request without Via.
    if (!SipEvCommon_addVia(msg, d->ipVersion)) SIPEV_WARNING();
}

// The request reference keeps the counter in the cookie's 15 free bits, so the
// owner kind and instance above them route every answer back here.
int32_t nextReference(EvData* d, int32_t* counter) {
    // The counter runs from 1 to 0x7fff and then starts at 1 again, so it stays within 15 bits and
    // is not 0. construct leaves it at 1, so the first request carries 2.
    d->transCounter = d->transCounter >= 0x7fff ? 1 : d->transCounter + 1;
    *counter = d->transCounter;
    // Instance 2 with counter 5 gives 0x80010005: 5 in the low bits, 2 shifted to 0x10000, and the
    // top bit for the owner kind. The casts keep the shift and the top bit in unsigned arithmetic.
    return int32_t(uint32_t(d->transCounter) | (uint32_t(d->self.instance) << 15) | 0x80000000u);
}

// Hands a built request to the user agent; the request's reference.
int32_t sendRequest(FsmTask* task, EvData* d, MsgBuf* buf) {
    // The caller must store the returned reference in its transId, or the answer will find no
    // owner.
    auto* r = static_cast<struct SIPUA_Trans_Req*>(fsm_msgData(buf));
    int32_t counter = 0;
    const int32_t ref = nextReference(d, &counter);
    // The bare counter goes here and the full reference into cookie; the latter is what the
    // answers are matched by.
    r->transId = counter;
    r->cookie = ref;
    r->profile = 0;
    r->outboundIndex = 0;
    r->bSecure = 0;
    r->bKeepRouting = 0;
    // Posting gives the buffer away, so the message has to be complete, credentials included,
    // before this point.
    post(task, SIPUA_Trans_Req, d->uaAddr, buf);
    return ref;
}

MsgBuf* requestBuf(FsmTask* task, SipMsg** msg) {
    MsgBuf* buf = fsm_getBuf(task, sizeof(struct SIPUA_Trans_Req));
    auto* r = static_cast<struct SIPUA_Trans_Req*>(fsm_msgData(buf));
    // Clears just the fields in front of msg; the message itself is initialised by the build
    // functions, which start with SipMsg_initRequest.
    memset(r, 0, offsetof(struct SIPUA_Trans_Req, msg));
    *msg = &r->msg;
    return buf;
}

// Answers an incoming request through the transaction layer. A negative expires or minExpires
// leaves that header out, so an Expires of 0 can still be sent, and a null or empty toTag adds no
// tag.
void sendResponse(FsmTask* task, EvData* d, const SipMsg* request, int32_t transId, int status, const char* reason,
                  int32_t expires = -1, int32_t minExpires = -1, const char* toTag = nullptr) {
    SipTransUserMsg* u;
    MsgBuf* buf = newBuf(task, &u);
    u->iTransId = transId;
    // Carries the owner kind and instance but no counter, since a response has no answer of its
    // own to match.
    u->iUserRef = int32_t(0x80000000u | (uint32_t(d->self.instance) << 15));
    NetAddr_init(&u->RemoteAddr);
    NetAddr_init(&u->LocalAddr);
    if (!SipMsg_initResponse(&u->Msg, request, uint16_t(status), reason)) {
        SIPEV_WARNING();
        // The buffer has not been posted, so it is still ours to return.
        fsm_returnMsgBuf(task, buf);
        return;
    }
    if (expires >= 0) SipEvCommon_setNumber(&u->Msg, SIPHDR_EXPIRES, uint32_t(expires));
    if (minExpires >= 0) SipEvCommon_setNumber(&u->Msg, SIPHDR_MIN_EXPIRES, uint32_t(minExpires));
    if (toTag && *toTag) {
        SipHdrSlot* to = SipMsg_getHeader(&u->Msg, SIPHDR_TO);
        // A request inside a dialog already has our tag in To; a second tag parameter would make
        // the header invalid.
        if (to && !SipParams_has(&to->nameAddr.params, &u->Msg.pool, "tag", SIP_PARAM_MODE_NOCASE))
            SipParams_add(&to->nameAddr.params, "tag", toTag, &u->Msg.pool);
    }
    post(task, SIPTrans_Res, d->trLayAddr, buf);
}

// ---- subscriptions ----------------------------------------------------------------------------

void freeSubscription(Subscription* s) {
    // Must come before the memset, which would lose the pointer. g_free takes null, so a slot that
    // never kept a challenge needs no test.
    g_free(s->challenge);
    memset(s, 0, sizeof *s);
    s->index = -1;
}

// Same order as freeSubscription: the heap copy first, then the record. The slot counts as free
// afterwards because inUse is 0.
void freePublication(Publication* p) {
    g_free(p->challenge);
    memset(p, 0, sizeof *p);
    p->index = -1;
}

// The watcher owns no heap memory, so clearing the record is enough. The kept SUBSCRIBE is
// separate and goes through releaseIncoming.
void freeWatcher(Watcher* w) {
    memset(w, 0, sizeof *w);
    w->index = -1;
}

// Tests the full event text and the bare package name, so a caller may give either. The bound of 3
// keeps the index inside the array.
bool hasEvent(const Subscription& s, const char* event) {
    for (int i = 0; i < s.eventCount && i < 3; ++i)
        if (SipEvCommon_contains(s.events[i], event)) return true;
    return false;
}

// Event, To and From have to match together; when several slots do, the lowest one is returned.
Subscription* findSubscription(EvData* d, const char* event, const SipEvUrls& urls) {
    for (Subscription& s : d->subs)
        if (s.inUse && hasEvent(s, event) && SipEvCommon_contains(s.urls.toUri, urls.toUri) &&
            SipEvCommon_contains(s.urls.fromUri, urls.fromUri))
            return &s;
    return nullptr;
}

// A slot whose SUBSCRIBE has not been sent yet has transId 0, which no reference equals because
// nextReference sets the top bit.
Subscription* subByTrans(EvData* d, int32_t transId) {
    for (Subscription& s : d->subs)
        if (s.inUse && s.transId == transId) return &s;
    return nullptr;
}

Publication* pubByTrans(EvData* d, int32_t transId) {
    for (Publication& p : d->pubs)
        if (p.inUse && p.transId == transId) return &p;
    return nullptr;
}

// Confirms an unsubscribe-all once the last subscription is gone, so a path that frees one during
// it has to call this. Publications are not waited for. unsubscribeAllConfirmed keeps the
// confirmation from going out twice.
void checkUnsubscribeAll(FsmTask* task, EvData* d) {
    if (!d->unsubscribeAll || d->unsubscribeAllConfirmed) return;
    for (const Subscription& s : d->subs)
        if (s.inUse) return;
    // Set before the cleanup timer is stopped, so a cleanup timeout that is already queued finds
    // the work confirmed.
    d->unsubscribeAllConfirmed = 1;
    postEmpty(task, SIP_UnRegister_And_UnSubscribe_Cnf, d->uaAddr);
    stopTimer(task, &d->cleanupTimer, &d->cleanupValue);
}

// Writes the SUBSCRIBE from the record alone; the caller has raised cseq already. Having neither a
// To nor a request URI is the one case that returns false. Other bad URIs are logged and the
// message is still handed back.
bool buildSubscribe(EvData* d, Subscription& s, SipMsg* msg) {
    if (!s.urls.toUri[0] && !s.urls.requestUri[0]) return false;
    SipMsg_initRequest(msg);
    SipMsg_setMethod(msg, SIPMETHOD_SUBSCRIBE);
    if (s.urls.routeUri[0]) {
        SipUrl route;
        SipUrl_init(&route);
        // Decoded just to see whether it parses. The text is what gets used: "sip:proxy" becomes
        // "<sip:proxy;lr>", with lr inside the brackets so that it belongs to the URI and asks for
        // loose routing.
        if (SipUrl_decodeFromString(&route, s.urls.routeUri, &msg->pool, true))
            SipEvCommon_addText(msg, SIPHDR_ROUTE, (std::string("<") + s.urls.routeUri + ";lr>").c_str());
        else
            fsm_log(logOf(), FSM_LOG_ERROR, "SipUrl_decodeFromString failed. '%s'", s.urls.routeUri);
    }
    if (!SipEvCommon_setParty(msg, SIPHDR_FROM, s.urls.fromUri, s.localTag))
        fsm_log(logOf(), FSM_LOG_ERROR, "SipEvNotify() F Trying to SUBSCRIBE with invalid URI: \"%s\"", s.urls.fromUri);
    if (d->bSysAuth) {
        SipHdrSlot* from = SipMsg_getHeader(msg, SIPHDR_FROM);
        if (from) SipParams_add(&from->nameAddr.params, "sysauth", nullptr, &msg->pool);
    }
    // remoteTag is empty until a response has brought a To tag, so the first SUBSCRIBE goes out
    // outside a dialog.
    if (!SipEvCommon_setParty(msg, SIPHDR_TO, s.urls.toUri, s.remoteTag))
        fsm_log(logOf(), FSM_LOG_ERROR, "SipEvNotify() F Trying to SUBSCRIBE with invalid URI: '%s'", s.urls.toUri);
    const char* reqUri = s.urls.requestUri[0] ? s.urls.requestUri : s.urls.toUri;
    if (!SipEvCommon_setRequestUri(msg, reqUri))
        fsm_log(logOf(), FSM_LOG_ERROR, "F Trying to SUBSCRIBE with invalid req URI: \"%s\"", reqUri);
    SipEvCommon_setCallId(msg, s.callId);
    SipEvCommon_setCSeq(msg, s.cseq, SIPMETHOD_SUBSCRIBE);
    SipEvCommon_addText(msg, SIPHDR_EVENT, s.events[0]);
    // Index 0 stands for no appearance. Index 2 with From host "pbx" gives
    // "<sip:pbx>;appearance-index=2".
    if (s.urls.appearanceIndex != 0) {
        const SipHdrSlot* from = SipMsg_getHeader(msg, SIPHDR_FROM);
        const char* host = from && from->nameAddr.nameAddr.url.host ? from->nameAddr.nameAddr.url.host : "localhost";
        char info[SIPEV_TEXT + 64];
        snprintf(info, sizeof info, "<sip:%s>;appearance-index=%u", host, uint32_t(s.urls.appearanceIndex));
        SipEvCommon_addText(msg, SIPHDR_CALL_INFO, info);
    }
    // The pending flag wins over s.expires, so the ending SUBSCRIBE says 0 even if a 423 has put a
    // new period into the record meanwhile.
    SipEvCommon_setNumber(msg, SIPHDR_EXPIRES, uint32_t(s.unsubscribePending ? 0 : s.expires));
    SipEvCommon_setNumber(msg, SIPHDR_MAX_FORWARDS, 70);
    addRoutes(msg, &s.routes);
    addContactAndVia(d, msg);
    // The count comes with the request, so it is held to 0..10 before it bounds the loop: -1 gives
    // 0 and 12 gives 10.
    const int tags = std::min<int32_t>(std::max<int32_t>(s.urls.supportedCount, 0), 10);
    for (int i = 0; i < tags; ++i)
        if (s.urls.supported[i][0]) SipEvCommon_addText(msg, SIPHDR_SUPPORTED, s.urls.supported[i]);
    SipMsg_setCommaList(msg, SIPHDR_SUPPORTED);
    if (s.urls.proxyRequire[0]) SipEvCommon_addText(msg, SIPHDR_PROXY_REQUIRE, s.urls.proxyRequire);
    SipEvCommon_addText(msg, SIPHDR_ACCEPT, s.urls.accept[0] ? s.urls.accept : "application/pidf+xml");
    if (s.body.length > 0)
        SipEvCommon_setBody(msg, &s.body);
    else
        SipMsg_setContent(msg, "", 0);
    return true;
}

// Reads its ids and URI from the record, so it has to run before the slot is freed. status may be
// a transport exception code instead of a SIP status when doTransRej is the origin.
void sendSubscribeRej(FsmTask* task, EvData* d, const Subscription& s, int32_t status, const char* reason) {
    SipEvSubscribeRej* r;
    MsgBuf* buf = newBuf(task, &r);
    r->userID = s.userID;
    r->stackID = s.stackID;
    r->cookie = s.cookie;
    r->status = status;
    SipEvCommon_copyText(r->reason, sizeof r->reason, reason);
    SipEvCommon_copyText(r->toUri, sizeof r->toUri, s.urls.toUri);
    post(task, SipEvNotify_Subscribe_Rej, d->stackAddr, buf);
}

// Refuses a subscribe request that has no subscription to answer for it.
void refuseSubscribeReq(FsmTask* task, EvData* d, const SipEvSubscribeReq* q, int32_t status, const char* reason) {
    // A temporary record with just the ids and URI of the request, so the refusal takes the same
    // path as that of a real subscription.
    Subscription none;
    memset(&none, 0, sizeof none);
    none.userID = q->userID;
    none.stackID = q->stackID;
    none.cookie = q->cookie;
    SipEvCommon_copyText(none.urls.toUri, sizeof none.urls.toUri, q->urls.toUri);
    sendSubscribeRej(task, d, none, status, reason);
}

// Sends the SUBSCRIBE of the lowest pending subscription unless one is in flight.
void sendNextSubscribe(FsmTask* task, EvData* d) {
    // Usually ends after one SUBSCRIBE, because sending closes the gate. It goes round again only
    // when a subscription could not be built and was dropped, to give the next one its turn.
    while (!d->requestOutstanding) {
        Subscription* s = nullptr;
        for (Subscription& x : d->subs)
            if (x.inUse && x.sendPending) {
                s = &x;
                break;
            }
        if (!s) return;
        // Raised here for first sends, refreshes and resends after a challenge alike, so the
        // number grows within the dialog.
        s->cseq += 1;
        SipMsg* msg;
        MsgBuf* buf = requestBuf(task, &msg);
        if (!buildSubscribe(d, *s, msg)) {
            fsm_returnMsgBuf(task, buf);
            fsm_log(logOf(), FSM_LOG_WARNING, "SipEvNotify, trying to send invalid SIP message");
            // The refusal reads the record, so it goes out before the slot is cleared.
            sendSubscribeRej(task, d, *s, 400, "trying to send invalid SIP message");
            // It would fail the same way at every turn.
            freeSubscription(s);
            checkUnsubscribeAll(task, d);
            continue;
        }
        // The challenge stays in the record, so later refreshes are sent with credentials from the
        // start. Without credentials the request still leaves, just unauthenticated.
        if (s->challengeFlag && !SipEvCommon_answerChallenge(msg, s->challenge, &s->auth))
            fsm_log(logOf(), FSM_LOG_INFO, "SipEvNotify() no credentials for the SUBSCRIBE to %s", s->urls.toUri);
        d->requestOutstanding = 1;
        // Overwrites the former reference; a late answer to the previous SUBSCRIBE no longer finds
        // this slot.
        s->transId = sendRequest(task, d, buf);
        s->awaiting = 1;
        s->sendPending = 0;
        // Lets subscribeResponse and tick tell an un-SUBSCRIBE that has left from one still
        // waiting for the gate.
        if (s->unsubscribePending) s->unsubscribeSent = 1;
        fsm_log(logOf(), FSM_LOG_INFO, "SipEvNotify() Sending SubscribeReq cSeq:%d", s->cseq);
    }
}

// Returns a cleared slot that still counts as free; fillSubscription sets inUse, so call it before
// allocating another. Null when the slots are used up.
Subscription* allocSubscription(EvData* d) {
    for (int i = 0; i < SIPEV_SUBSCRIPTIONS; ++i)
        if (!d->subs[i].inUse) {
            freeSubscription(&d->subs[i]);
            d->subs[i].index = i;
            return &d->subs[i];
        }
    return nullptr;
}

void fillSubscription(EvData* d, Subscription* s, const char* event) {
    // With cseqBase at 100 the first subscription starts at 200 and its first SUBSCRIBE carries
    // 201, as sendNextSubscribe adds one; the next subscription starts at 300.
    s->cseq = d->cseqBase + 100;
    d->cseqBase += 100;
    s->inUse = 1;
    SipEvCommon_copyText(s->events[0], sizeof s->events[0], event);
    s->eventCount = 1;
    // "dialog;sla" gives a token of 6 characters, so entry 1 becomes "dialog". "ua-profile" has no
    // delimiter and keeps one entry, as does a text that begins with a delimiter.
    const size_t token = strcspn(event, ";, \t");
    if (token && token < strlen(event)) {
        std::string lead(event, token);
        SipEvCommon_copyText(s->events[1], sizeof s->events[1], lead.c_str());
        s->eventCount = 2;
    }
    SIPAUTH_resetState(&s->auth);
    SIPAUTH_resetNonceCount(&s->auth);
    // A new local tag and Call-ID make this a dialog of its own, also when recreate fills the slot
    // from an older subscription.
    SIP_generateTag(s->localTag, sizeof s->localTag);
    newCallId(d, s->callId, sizeof s->callId);
}

void doSubscribeReq(FsmTask* task, EvData* d) {
    const auto* q = payload<SipEvSubscribeReq>(task);
    if (!q) {
        SIPEV_WARNING();
        return;
    }
    // Bounded by the field size, so a text without a terminator is not read past its end.
    std::string event(q->event, strnlen(q->event, sizeof q->event));
    if (event.empty()) {
        fsm_log(logOf(), FSM_LOG_WARNING, "SipEvNotify() subscribe request without event package refused");
        refuseSubscribeReq(task, d, q, 400, "empty event package");
        return;
    }
    Subscription* s = findSubscription(d, event.c_str(), q->urls);
    // A subscription that is being ended is not revived; the request gets a slot of its own beside
    // it.
    if (!s || s->unsubscribePending) {
        s = allocSubscription(d);
        if (!s) {
            fsm_log(logOf(), FSM_LOG_WARNING, "Could not allocate more subscriptions. Max %d allowed\n",
                    SIPEV_SUBSCRIPTIONS);
            refuseSubscribeReq(task, d, q, 487, "maximum 50 presence subscribes");
            return;
        }
        fillSubscription(d, s, event.c_str());
        s->urls = q->urls;
        s->expires = q->expires;
        s->userID = q->userID;
        s->stackID = q->stackID;
        s->cookie = q->cookie;
        // The wait is three quarters of the delay: 40 gives 30 seconds, and tick sends at its
        // third turn, after 20 and 10.
        s->countdown = threeQuarters(q->delay);
        if (q->body.length > 0) SipBody_copy(&s->body, &q->body);
        // A new subscription with Expires 0 is a single fetch. The flag makes it go out with 0 and
        // lets tick clear the slot once it has been answered.
        if (q->expires == 0) s->unsubscribePending = 1;
        if (q->delay > 0)
            fsm_log(logOf(), FSM_LOG_DEBUG, "Subscribe registered, will be sent within %d seconds", q->delay);
        else
            s->sendPending = 1;
    } else {
        if (q->expires != 0) s->expires = q->expires;
        s->countdown = 0;
        s->userID = q->userID;
        s->stackID = q->stackID;
        s->cookie = q->cookie;
        // tick passes over subscriptions that await an answer, so the flag is cleared to let the
        // refresh go; with countdown at 0 the next tick sends it.
        s->awaiting = 0;
        if (q->expires == 0) {
            s->reportTerminated = 1;
            s->sendPending = 1;
        }
    }
    sendNextSubscribe(task, d);
}

void doUnSubscribeReq(FsmTask* task, EvData* d) {
    const auto* q = payload<SipEvUnSubscribeReq>(task);
    if (!q) {
        SIPEV_WARNING();
        return;
    }
    std::string event(q->event, strnlen(q->event, sizeof q->event));
    Subscription* s = event.empty() ? nullptr : findSubscription(d, event.c_str(), q->urls);
    if (s) {
        s->cseq += 1;
        s->expires = 0;
        s->sendPending = 1;
        // Has to be set before the send below, because buildSubscribe takes Expires 0 from it and
        // sendNextSubscribe derives unsubscribeSent from it.
        s->unsubscribePending = 1;
        sendNextSubscribe(task, d);
        // Logs from the request, not from s: sendNextSubscribe may have freed the slot.
        fsm_log(logOf(), FSM_LOG_INFO, "SipEvNotify - Unsubsribing to %s", q->urls.toUri);
    } else {
        fsm_log(logOf(), FSM_LOG_WARNING, "Could not find subscription and therefore not release it (%s/%s)",
                event.c_str(), q->urls.toUri);
    }
    // Sent whether or not a subscription was found, and without waiting for the server's answer.
    postEmpty(task, SipEvNotify_Un_Subscribe_Cnf, d->stackAddr);
}

void doSendEvent(FsmTask* task, EvData* d) {
    // Opens the gate, so the send below is not held back by a SUBSCRIBE still in flight.
    d->requestOutstanding = 0;
    if (d->unsubscribeAll) return;
    const auto* q = payload<SipEvSendEventReq>(task);
    if (!q) {
        SIPEV_WARNING();
        return;
    }
    std::string event(q->event, strnlen(q->event, sizeof q->event));
    for (Subscription& s : d->subs) {
        if (!s.inUse || s.awaiting) continue;
        bool match = false;
        // Compares whole strings with the stored forms, stricter than the lookup in hasEvent.
        for (int i = 0; i < s.eventCount && i < 3; ++i) match = match || event == s.events[i];
        if (!match) continue;
        s.countdown = 0;
        s.sendPending = 1;
        // The queue takes the lowest pending slot, so if an earlier one is waiting, that one
        // leaves first and this one follows in its turn.
        sendNextSubscribe(task, d);
        return;
    }
}

// A subscription refused or lost for good: made again from its request, unless it was ending.
void recreate(FsmTask* task, EvData* d, Subscription* s) {
    // Reached for refusals that subscribeResponse does not handle itself and for requests the
    // transport could not deliver, not just for a 481.
    fsm_log(logOf(), FSM_LOG_INFO, "Got 481 on Subscribe, ment for %s, expires: %d", s->urls.toUri, s->expires);
    // An ending subscription has reached its goal when the server no longer knows it, so it is
    // dropped without a successor.
    if (s->expires == 0 || s->unsubscribePending) {
        freeSubscription(s);
        checkUnsubscribeAll(task, d);
        sendNextSubscribe(task, d);
        return;
    }
    // The slot is cleared before the new one is filled, so the old contents need a copy elsewhere
    // to be read from.
    auto* old = static_cast<Subscription*>(g_malloc(sizeof(Subscription)));
    memcpy(old, s, sizeof *old);
    s->challenge = nullptr;  // stays with the old copy, freed below
    freeSubscription(s);
    // Takes the lowest free slot, which need not be the one just freed; s must not be used from
    // here on.
    Subscription* fresh = allocSubscription(d);
    if (fresh) {
        fillSubscription(d, fresh, old->events[0]);
        fresh->urls = old->urls;
        fresh->expires = old->expires;
        fresh->userID = old->userID;
        fresh->stackID = old->stackID;
        fresh->cookie = old->cookie;
        SipBody_copy(&fresh->body, &old->body);
        // A whole period passes before the new SUBSCRIBE leaves, so a server that keeps refusing
        // is not asked again at once.
        fresh->countdown = old->expires;
        fresh->sendPending = 0;
    }
    g_free(old->challenge);
    g_free(old);
    sendNextSubscribe(task, d);
}

// The order matters: the refusal reads the record, freeing it may complete an unsubscribe-all, and
// the queue moves on last. s is no longer valid when this returns.
void rejectSubscription(FsmTask* task, EvData* d, Subscription* s, int status, const char* phrase) {
    sendSubscribeRej(task, d, *s, status, phrase && *phrase ? phrase : "Not Found");
    fsm_log(logOf(), FSM_LOG_DEBUG, "rejected transmission:transid %d ", s->transId);
    freeSubscription(s);
    checkUnsubscribeAll(task, d);
    sendNextSubscribe(task, d);
}

void subscribeResponse(FsmTask* task, EvData* d, const SipTransUserMsg* u) {
    // Done before the lookup, so an answer whose subscription is gone still opens the gate.
    d->requestOutstanding = 0;
    const SipMsg* m = &u->Msg;
    Subscription* s = subByTrans(d, u->iUserRef);
    if (!s) {
        checkUnsubscribeAll(task, d);
        return;
    }
    const int status = SipMsg_getStatusCode(m);
    s->challengesInARow = 0;
    // During an unsubscribe-all the status does not matter: an answer of whatever kind ends the
    // subscription, and the next un-SUBSCRIBE can leave.
    if (s->unsubscribePending && d->unsubscribeAll) {
        freeSubscription(s);
        checkUnsubscribeAll(task, d);
        sendNextSubscribe(task, d);
        return;
    }
    const bool ok = status >= 200 && status <= 299;
    if (s->awaiting) {
        s->awaiting = 0;
        if (ok) {
            int32_t expires = 0;
            // An Expires of 3600 in the answer refreshes after 2700 seconds, well before the
            // server lets it lapse. Without the header the requested period is taken whole.
            s->countdown = SipEvCommon_number(m, SIPHDR_EXPIRES, &expires) ? threeQuarters(expires) : s->expires;
            SipEvSubscribeCnf* c;
            MsgBuf* buf = newBuf(task, &c);
            c->userID = s->userID;
            c->stackID = s->stackID;
            c->cookie = s->cookie;
            NetAddr_copy(&c->localAddr, &u->LocalAddr);
            NetAddr_copy(&c->remoteAddr, &u->RemoteAddr);
            c->bSecure = u->bSecure;
            SipEvCommon_copyText(c->toUri, sizeof c->toUri, s->urls.toUri);
            post(task, SipEvNotify_Subscribe_Cnf, d->stackAddr, buf);
        }
    }
    const char* tag = SipEvCommon_tag(m, SIPHDR_TO);
    // Puts later SUBSCRIBEs inside the dialog the server has opened; an answer without a tag keeps
    // the known one.
    if (tag && *tag) SipEvCommon_copyText(s->remoteTag, sizeof s->remoteTag, tag);
    // An un-SUBSCRIBE asked for while a refresh was in flight still has to leave.
    s->sendPending = s->unsubscribePending && !s->unsubscribeSent ? 1 : 0;
    if (ok) {
        takeRoutes(&s->routes, m);
        sendNextSubscribe(task, d);
        return;
    }
    int32_t value = 0;
    switch (status) {
    case 403:
        fsm_log(logOf(), FSM_LOG_DEBUG, "Got 403 forbidden on Subscribe");
        rejectSubscription(task, d, s, status, SipMsg_getReasonPhrase(m));
        return;
    case 423:
        // Takes the server's minimum as the new period. sendPending is usually 0 here, so the
        // countdown of 0 makes the next tick repeat it, while the call below serves the others.
        if (SipEvCommon_number(m, SIPHDR_MIN_EXPIRES, &value)) {
            s->expires = value;
            s->countdown = 0;
            sendNextSubscribe(task, d);
            return;
        }
        // Without Min-Expires there is no period to retry with, so it is treated like other
        // refusals below.
        break;
    case 480:
    case 500:
    case 503:
        if (SipEvCommon_number(m, SIPHDR_RETRY_AFTER, &value)) {
            // A Retry-After of 30 makes tick send at its third turn, after 20 and 10.
            s->countdown = value;
            sendNextSubscribe(task, d);
        } else {
            rejectSubscription(task, d, s, status, SipMsg_getReasonPhrase(m));
        }
        return;
    default: break;
    }
    // A refused profile subscription is reported to the stack and dropped; other packages are set
    // up again by recreate.
    if (SipEvCommon_contains(s->events[0], "ua-profile"))
        rejectSubscription(task, d, s, status, SipMsg_getReasonPhrase(m));
    else
        recreate(task, d, s);
}

// ---- publications -----------------------------------------------------------------------------

bool buildPublish(EvData* d, Publication& p, SipMsg* msg) {
    SipMsg_initRequest(msg);
    SipMsg_setMethod(msg, SIPMETHOD_PUBLISH);
    SipEvCommon_setParty(msg, SIPHDR_FROM, p.urls.fromUri, p.localTag);
    SipEvCommon_setParty(msg, SIPHDR_TO, p.urls.toUri, p.remoteTag);
    if (!SipEvCommon_setRequestUri(msg, p.urls.toUri)) {
        const SipHdrSlot* to = SipMsg_getHeader(msg, SIPHDR_TO);
        const SipHdrSlot* from = SipMsg_getHeader(msg, SIPHDR_FROM);
        SipUrl* r = &msg->line.req.url;
        SipUrl_init(r);
        // user and host are taken over as pointers, which holds because the header they come from
        // lies in this same message.
        if (to) r->user = to->nameAddr.nameAddr.url.user;
        r->host = from ? from->nameAddr.nameAddr.url.host : nullptr;
    }
    SipEvCommon_setCallId(msg, p.callId);
    SipEvCommon_setCSeq(msg, p.cseq, SIPMETHOD_PUBLISH);
    SipEvCommon_addText(msg, SIPHDR_EVENT, "presence");
    SipEvCommon_setNumber(msg, SIPHDR_EXPIRES, uint32_t(p.expires));
    SipEvCommon_setNumber(msg, SIPHDR_MAX_FORWARDS, 70);
    addRoutes(msg, &p.routes);
    addContactAndVia(d, msg);
    // Tells the server which stored publication this one refreshes or replaces.
    if (p.hasETag) SipEvCommon_addText(msg, SIPHDR_SIP_IF_MATCH, p.etag);
    SipEvCommon_setBody(msg, &p.body);
    return !msg->bOverflow;
}

// The caller sets or raises cseq first; unlike sendNextSubscribe this does not touch it. The gate
// for subscriptions is neither read nor closed.
void sendPublish(FsmTask* task, EvData* d, Publication& p) {
    SipMsg* msg;
    MsgBuf* buf = requestBuf(task, &msg);
    if (!buildPublish(d, p, msg)) SIPEV_WARNING();
    if (p.challengeFlag && !SipEvCommon_answerChallenge(msg, p.challenge, &p.auth))
        fsm_log(logOf(), FSM_LOG_INFO, "SipEvNotify() no credentials for the PUBLISH to %s", p.urls.toUri);
    p.transId = sendRequest(task, d, buf);
    p.awaiting = 1;
}

// The length is checked first, then that the first terminator sits exactly at it. That rules out
// embedded zeros and makes sure strstr stops inside the buffer. An empty body fails because it has
// no "<?xml".
bool isXmlDocument(const SipBody& b) {
    return b.length >= 0 && b.length <= SIP_BODY_MAX && strnlen(b.text, SIP_BODY_MAX + 1) == size_t(b.length) &&
           strstr(b.text, "<?xml") != nullptr;
}

void doPublishReq(FsmTask* task, EvData* d) {
    const auto* q = payload<SipEvPublishReq>(task);
    if (!q) {
        SIPEV_WARNING();
        return;
    }
    // Expires 0 withdraws a publication and so needs no document.
    if (q->expires != 0 && !isXmlDocument(q->body)) {
        fsm_log(logOf(), FSM_LOG_WARNING, "SipEvNotify() publish request whose body is not an XML document refused");
        return;
    }
    Publication* p = nullptr;
    // The To URI alone identifies a publication, so a second request for it reuses the record with
    // its dialog and ETag.
    for (Publication& x : d->pubs)
        if (x.inUse && SipEvCommon_contains(x.urls.toUri, q->urls.toUri)) {
            p = &x;
            break;
        }
    if (p) {
        p->cseq += 1;
    } else {
        // Stops at the first free slot because p is then set.
        for (int i = 0; i < SIPEV_PUBLICATIONS && !p; ++i)
            if (!d->pubs[i].inUse) {
                p = &d->pubs[i];
                freePublication(p);
                p->index = i;
            }
        if (!p) {
            fsm_log(logOf(), FSM_LOG_WARNING, "SipEvNotify(), unable to allocate a publication\n");
            return;
        }
        // The first PUBLISH carries this number unchanged; repeats raise it before they are sent.
        p->cseq = d->cseqBase + 1;
        d->cseqBase += 1;
        p->inUse = 1;
        SIPAUTH_resetState(&p->auth);
        SIPAUTH_resetNonceCount(&p->auth);
        SIP_generateTag(p->localTag, sizeof p->localTag);
        newCallId(d, p->callId, sizeof p->callId);
    }
    p->urls = q->urls;
    SipEvCommon_copyText(p->event, sizeof p->event, q->event);
    p->expires = q->expires;
    p->cookie = q->cookie;
    SipBody_copy(&p->body, &q->body);
    if (q->expires == 0) {
        freePublication(p);
        return;
    }
    sendPublish(task, d, *p);
}

void sendPublishRej(FsmTask* task, EvData* d, const Publication& p, int32_t status, const char* reason) {
    SipEvPublishRej* r;
    MsgBuf* buf = newBuf(task, &r);
    r->cookie = p.cookie;
    r->status = status;
    SipEvCommon_copyText(r->reason, sizeof r->reason, reason);
    post(task, SipEvNotify_Publish_Rej, d->stackAddr, buf);
}

void publishResponse(FsmTask* task, EvData* d, const SipTransUserMsg* u) {
    const SipMsg* m = &u->Msg;
    Publication* p = pubByTrans(d, u->iUserRef);
    if (!p) {
        fsm_log(logOf(), FSM_LOG_DEBUG, "SipEvnotify TransCnf:Not my publish ???");
        return;
    }
    p->challengesInARow = 0;
    // The answer to a withdrawal: nothing is left to keep or report, whatever the status.
    if (p->expires == 0) {
        freePublication(p);
        return;
    }
    const int status = SipMsg_getStatusCode(m);
    const char* tag = SipEvCommon_tag(m, SIPHDR_TO);
    if (tag && *tag) SipEvCommon_copyText(p->remoteTag, sizeof p->remoteTag, tag);
    takeRoutes(&p->routes, m);
    int32_t value = 0;
    if (status == 412) {
        fsm_log(logOf(), FSM_LOG_INFO, "Got 412 on %d\n", p->index);
        // The server no longer knows the ETag. Forgetting it makes the next PUBLISH a fresh one,
        // as repeating it would bring the same 412.
        p->hasETag = 0;
        p->etag[0] = '\0';
    } else if (status == 423) {
        if (SipEvCommon_number(m, SIPHDR_MIN_EXPIRES, &value)) {
            fsm_log(logOf(), FSM_LOG_INFO, "Got 423 on %d, with min expires, delta = %d and inited = %d", p->index,
                    value, p->inUse);
            p->expires = value;
            p->countdown = 0;
        }
        // tick leaves out publications that await an answer, so the flag must be cleared for the
        // retry to happen.
        p->awaiting = 0;
        return;
    } else if (status == 503) {
        if (SipEvCommon_number(m, SIPHDR_RETRY_AFTER, &value)) {
            fsm_log(logOf(), FSM_LOG_INFO,
                    "Got 503 - Retry after, on %d, with min expires, delta = %d and inited = %d\n", p->index, value,
                    p->inUse);
            p->expires = value;
            p->countdown = value;
        }
        p->awaiting = 0;
        return;
    }
    if (status < 200 || status > 299) {
        const SipHdrSlot* w = SipMsg_getHeaderAt(m, SIPHDR_WARNING, 0);
        // The text of a Warning header is passed on when there is one, as it says more than the
        // reason phrase.
        const char* text = w && (w->warning.flags & 8) && w->warning.text ? w->warning.text : SipMsg_getReasonPhrase(m);
        sendPublishRej(task, d, *p, status, text ? text : "");
        p->awaiting = 0;
        // 412 publishes afresh (without the ETag) at the next tick; any other refusal would repeat for ever.
        if (status != 412) freePublication(p);
        return;
    }
    p->awaiting = 0;
    int32_t expires = 0;
    p->countdown = SipEvCommon_number(m, SIPHDR_EXPIRES, &expires) ? threeQuarters(expires) : p->expires;
    const char* etag = SipEvCommon_text(m, SIPHDR_SIP_ETAG);
    // An answer without an ETag leaves the known one in place.
    if (*etag) {
        SipEvCommon_copyText(p->etag, sizeof p->etag, etag);
        p->hasETag = 1;
    }
    SipEvPublishCnf* c;
    MsgBuf* buf = newBuf(task, &c);
    c->cookie = p->cookie;
    post(task, SipEvNotify_Publish_Cnf, d->stackAddr, buf);
}

// ---- the watcher (incoming subscription) ------------------------------------------------------

bool buildNotify(EvData* d, SipMsg* msg, const SipBody* body, const char* state) {
    Watcher& w = d->watcher;
    SipMsg_initRequest(msg);
    SipMsg_setMethod(msg, SIPMETHOD_NOTIFY);
    // From and To are swapped against the SUBSCRIBE, since the NOTIFY runs the other way: our
    // side, its toUri, becomes From, and the subscriber, its fromUri, becomes To.
    if (!SipEvCommon_setParty(msg, SIPHDR_FROM, w.toUri, w.localTag))
        fsm_log(logOf(), FSM_LOG_ERROR, "SipEvNotify() F Trying to NOTIFY with invalid URI: \"%s\"", w.toUri);
    if (!SipEvCommon_setParty(msg, SIPHDR_TO, w.fromUri, w.remoteTag))
        fsm_log(logOf(), FSM_LOG_ERROR, "SipEvNotify() F Trying to NOTIFY with invalid URI: '%s'", w.fromUri);
    const char* reqUri = w.fromUri[0] ? w.fromUri : w.toUri;
    if (!SipEvCommon_setRequestUri(msg, reqUri))
        fsm_log(logOf(), FSM_LOG_ERROR, "F Trying to NOTIFY with invalid req URI: \"%s\"", reqUri);
    SipEvCommon_setCallId(msg, w.callId);
    SipEvCommon_setCSeq(msg, w.cseq, SIPMETHOD_NOTIFY);
    SipEvCommon_addText(msg, SIPHDR_EVENT, w.event);
    addContactAndVia(d, msg);
    SipEvCommon_addText(msg, SIPHDR_SUBSCRIPTION_STATE, state);
    if (body && body->length > 0)
        SipEvCommon_setBody(msg, body);
    else
        SipMsg_setContent(msg, "", 0);
    return !msg->bOverflow;
}

void sendWatcherNotify(FsmTask* task, EvData* d, const SipBody* body, const char* state) {
    d->watcher.cseq += 1;
    SipMsg* msg;
    MsgBuf* buf = requestBuf(task, &msg);
    if (!buildNotify(d, msg, body, state)) SIPEV_WARNING();
    // Remembered so that doTransRej can tell a NOTIFY that could not be delivered from the other
    // requests.
    d->watcher.transId = sendRequest(task, d, buf);
}

void terminateWatcher(FsmTask* task, EvData* d) {
    Watcher& w = d->watcher;
    if (!w.inUse) return;
    // The mark has to be set beforehand; without it the call logs and leaves the watcher as it is.
    if (!w.markedForTermination) {
        fsm_log(logOf(), FSM_LOG_INFO,
                "SipEvNotify() SIPEVNOTIFY_terminateInboundSubscription: Attempt to             terminate "
                "subscription not marked for termination! callId = %s,             event_str = %s",
                w.callId, w.event);
        return;
    }
    // Built from the watcher's fields, so it has to go before they are cleared.
    sendWatcherNotify(task, d, nullptr, "terminated;reason=timeout");
    freeWatcher(&w);
}

// Forgets the kept SUBSCRIBE. The null pointer is what doSubscribeRes tests, so a second
// application answer to the same request is refused.
void releaseIncoming(EvData* d) {
    g_free(d->incoming);
    d->incoming = nullptr;
    d->incomingTransId = -1;
}

bool packageAccepted(const char* event) {
    for (const PackageRow& row : kPackages)
        if (strstr(event, row.name)) return row.enabled;
    return false;
}

void receiveSubscribe(FsmTask* task, EvData* d, const SipTransUserMsg* u) {
    const SipMsg* m = &u->Msg;
    // The starting value for a request without Expires.
    int32_t expires = 200;
    SipEvCommon_number(m, SIPHDR_EXPIRES, &expires);
    const char* event = SipEvCommon_text(m, SIPHDR_EVENT);
    if (!*event) {
        fsm_log(logOf(), FSM_LOG_INFO, "SipEvNotify() SIPEVNOTIFY_receiveSubscribe: Received SUBSCRIBE without Event!");
        sendResponse(task, d, m, u->iTransId, 500, "Missing event header");
        return;
    }
    if (!packageAccepted(event)) {
        fsm_log(logOf(), FSM_LOG_INFO,
                "SipEvNotify() SIPEVNOTIFY_receiveSubscribe: Received SUBSCRIBE for unsupported Event package!");
        sendResponse(task, d, m, u->iTransId, 489, "Bad event");
        return;
    }
    // 0 is let through because it ends a subscription; 1 up to just below the minimum is refused,
    // and Min-Expires tells the subscriber what to ask for.
    if (expires >= 1 && expires < SIPEV_MIN_EXPIRES) {
        fsm_log(logOf(), FSM_LOG_INFO,
                "SipEvNotify() SIPEVNOTIFY_receiveSubscribe: Received SUBSCRIBE with too low expires value!");
        sendResponse(task, d, m, u->iTransId, 423, "Interval too short", -1, SIPEV_MIN_EXPIRES);
        return;
    }
    const char* callId = SipEvCommon_text(m, SIPHDR_CALL_ID);
    Watcher& w = d->watcher;
    // The watcher's own Call-ID, whole: a stranger's that is part of it
    // would end or refresh the watcher.
    if (w.inUse && *callId && strcmp(w.callId, callId) == 0) {
        if (expires == 0) {
            fsm_log(logOf(), FSM_LOG_INFO, "SipEvNotify() SIPEVNOTIFY_receiveSubscribe: expires == 0, unsubscribe");
            // The un-SUBSCRIBE is a request of its own and takes its answer.
            sendResponse(task, d, m, u->iTransId, 200, "OK", 0, -1, w.localTag);
            w.markedForTermination = 1;
            terminateWatcher(task, d);
            return;
        }
        fsm_log(logOf(), FSM_LOG_INFO,
                "SipEvNotify() SIPEVNOTIFY_receiveSubscribe: expires > 0, subscription refresh detected");
        // A longer wish is cut to the maximum; the 200 sent later carries this value, so the
        // subscriber learns the real period.
        w.expires = std::min(expires, SIPEV_MAX_WATCHER_EXPIRES);
    } else if (!w.inUse) {
        freeWatcher(&w);
        w.index = 0;
        w.inUse = 1;
        w.cseq = d->cseqBase + 100;
        w.expires = std::min(expires, SIPEV_MAX_WATCHER_EXPIRES);
        SipEvCommon_copyText(w.remoteTag, sizeof w.remoteTag, SipEvCommon_tag(m, SIPHDR_FROM));
        // Made once here and used both in the 200 and in the NOTIFYs, because the two must name
        // the same dialog.
        SIP_generateTag(w.localTag, sizeof w.localTag);
        SipEvCommon_copyText(w.callId, sizeof w.callId, callId);
        SipEvCommon_copyText(w.event, sizeof w.event, event);
        SipEvCommon_copyText(w.fromUri, sizeof w.fromUri, SipEvCommon_uri(m, SIPHDR_FROM).c_str());
        SipEvCommon_copyText(w.toUri, sizeof w.toUri, SipEvCommon_uri(m, SIPHDR_TO).c_str());
    } else {
        fsm_log(logOf(), FSM_LOG_INFO, "SipEvNotify() SIPEVNOTIFY_receiveSubscribe: Unable to allocate subscription");
        // Left unanswered its transaction would be held until it times out.
        sendResponse(task, d, m, u->iTransId, 503, "Service Unavailable");
        return;
    }
    // Refreshes and new subscriptions alike are put to the application; the SIP answer waits for
    // doSubscribeRes.
    SipEvSubscribeInd* ind;
    MsgBuf* buf = newBuf(task, &ind);
    SipEvCommon_copyText(ind->callId, sizeof ind->callId, callId);
    if (m->szContent && m->iContentLength) {
        // Capped at SIP_BODY_MAX, and the terminator then goes right behind the copied bytes.
        const uint32_t n = std::min<uint32_t>(m->iContentLength, SIP_BODY_MAX);
        memcpy(ind->body, m->szContent, n);
        ind->body[n] = '\0';
    }
    SipEvCommon_copyText(ind->event, sizeof ind->event, event);
    SipEvCommon_copyText(ind->fromUri, sizeof ind->fromUri, SipEvCommon_uri(m, SIPHDR_FROM).c_str());
    SipEvCommon_copyText(ind->requestUri, sizeof ind->requestUri, SipEvCommon_requestUri(m).c_str());
    post(task, SipEvNotify_Subscribe_Ind, d->stackAddr, buf);
    // The buffer is reused when one is still held, and its contents are replaced by the newer
    // request.
    if (!d->incoming) d->incoming = static_cast<SipMsg*>(g_malloc(sizeof(SipMsg)));
    SipMsg_copy(d->incoming, m);
    d->incomingTransId = u->iTransId;
}

void doSubscribeRes(FsmTask* task, EvData* d) {
    const auto* r = payload<SipEvSubscribeRes>(task);
    if (!r || !d->incoming) {
        fsm_log(logOf(), FSM_LOG_WARNING, "SipEvNotify() subscribe answer without a kept SUBSCRIBE refused");
        return;
    }
    // Provisional codes and values outside SIP's range are refused here, before the one kept
    // request is used up on them.
    if (r->status < 200 || r->status > 699) {
        fsm_log(logOf(), FSM_LOG_WARNING, "SipEvNotify() subscribe answer with status %d refused", r->status);
        return;
    }
    std::string callId(r->callId, strnlen(r->callId, sizeof r->callId));
    Watcher& w = d->watcher;
    // The test for an empty Call-ID is needed because strstr finds an empty string in every text.
    const bool ours = w.inUse && !callId.empty() && strstr(w.callId, callId.c_str());
    if (r->status == 200 && ours) {
        // Carries the remaining period and the tag generated for the watcher, which opens the
        // dialog for the subscriber.
        sendResponse(task, d, d->incoming, d->incomingTransId, 200, "OK", w.expires, -1, w.localTag);
    } else {
        std::string reason(r->reason, strnlen(r->reason, sizeof r->reason));
        sendResponse(task, d, d->incoming, d->incomingTransId, r->status, reason.c_str(), -1,
                     r->status == 423 ? SIPEV_MIN_EXPIRES : -1);
        // A subscriber the application refused does not keep the watcher.
        if ((r->status < 200 || r->status > 299) && ours) freeWatcher(&w);
    }
    releaseIncoming(d);
}

void doNotifyReq(FsmTask* task, EvData* d) {
    const auto* q = payload<SipEvNotifyReq>(task);
    if (!q) {
        SIPEV_WARNING();
        return;
    }
    if (!d->watcher.inUse) return;
    sendWatcherNotify(task, d, &q->body, "active");
}

// ---- incoming NOTIFY and BENOTIFY ---------------------------------------------------------------

void eventIndication(FsmTask* task, EvData* d, Subscription* s, const SipTransUserMsg* u) {
    const SipMsg* m = &u->Msg;
    if (s) takeRoutes(&s->routes, m);
    // Without a body nothing is reported, and a waiting reportTerminated stays for a later NOTIFY
    // that has one.
    if (!m->szContent || !m->iContentLength) return;
    SipEvEventInd* e;
    MsgBuf* buf = newBuf(task, &e);
    if (s) {
        e->userID = s->userID;
        e->stackID = s->stackID;
        e->cookie = s->cookie;
    } else {
        e->cookie = u->iTransId;
    }
    const uint32_t n = std::min<uint32_t>(m->iContentLength, SIP_BODY_MAX);
    memcpy(e->body, m->szContent, n);
    e->body[n] = '\0';
    e->bodyLength = int32_t(n);
    SipEvCommon_copyText(e->event, sizeof e->event, SipEvCommon_text(m, SIPHDR_EVENT));
    if (s && s->reportTerminated) {
        SipEvCommon_copyText(e->subscriptionState, sizeof e->subscriptionState, "terminated");
        s->reportTerminated = 0;
    } else {
        SipEvCommon_copyText(e->subscriptionState, sizeof e->subscriptionState,
                             SipEvCommon_text(m, SIPHDR_SUBSCRIPTION_STATE));
    }
    const uint32_t infos = SipMsg_numHeaders(m, SIPHDR_CALL_INFO);
    if (infos) {
        // When several Call-Info values are present, the last one is passed on.
        const std::string v = headerValue(m, SIPHDR_CALL_INFO, infos - 1);
        SipEvCommon_copyText(e->callInfo, sizeof e->callInfo, v.c_str());
    }
    const char* boundary = SipEvCommon_param(m, SIPHDR_CONTENT_TYPE, "boundary");
    if (boundary) {
        std::string b(boundary);
        // Removes one pair of quotes, so "\"abc\"" becomes abc. The length test keeps a lone quote
        // character from counting as both ends.
        if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
        SipEvCommon_copyText(e->boundary, sizeof e->boundary, b.c_str());
    }
    post(task, SipEvNotify_Event_Ind, d->stackAddr, buf);
}

void receiveNotify(FsmTask* task, EvData* d, const SipTransUserMsg* u) {
    const SipMsg* m = &u->Msg;
    const bool benotify = SipMsg_getMethod(m) == SIPMETHOD_BENOTIFY;
    if (u->iTransId == -1) fsm_log(logOf(), FSM_LOG_INFO, "invalid transaction_id: '%d'", u->iTransId);
    const char* event = SipEvCommon_text(m, SIPHDR_EVENT);
    if (!*event) {
        sendResponse(task, d, m, u->iTransId, 500, "Missing event");
        return;
    }
    const char* callId = SipEvCommon_text(m, SIPHDR_CALL_ID);
    if (!*callId) {
        sendResponse(task, d, m, u->iTransId, 500, "Missing CallId");
        return;
    }
    Subscription* s = nullptr;
    // The whole Call-ID: one that is only part of ours is a stranger's, and
    // its "terminated" would end our subscription.
    for (Subscription& x : d->subs)
        if (x.inUse && strcmp(x.callId, callId) == 0 && hasEvent(x, event)) {
            s = &x;
            break;
        }
    // Answered and still shown to the stack, as it may be an event the server sends without a
    // subscription.
    if (!s) {
        sendResponse(task, d, m, u->iTransId, 200, "Ok");
        eventIndication(task, d, nullptr, u);
        return;
    }
    // Comes before the slot can be freed below, because the indication takes its ids from it.
    eventIndication(task, d, s, u);
    // A BENOTIFY that has found its subscription is done here, as its sender expects no answer.
    if (benotify) return;
    // A NOTIFY takes exactly one final answer, with or without Subscription-State.
    sendResponse(task, d, m, u->iTransId, 200, "OK");
    if (strcmp(SipEvCommon_text(m, SIPHDR_SUBSCRIPTION_STATE), "terminated") == 0) {
        freeSubscription(s);
        checkUnsubscribeAll(task, d);
    }
}

// Requests from the network, sorted by method. The payload must be a request, since the answers
// below are built from it.
void doTransInd(FsmTask* task, EvData* d) {
    const auto* u = payload<SipTransUserMsg>(task);
    if (!u || !SipMsg_isRequest(&u->Msg)) {
        SIPEV_WARNING();
        return;
    }
    switch (SipMsg_getMethod(&u->Msg)) {
    case SIPMETHOD_SUBSCRIBE: receiveSubscribe(task, d, u); return;
    case SIPMETHOD_NOTIFY:
    case SIPMETHOD_BENOTIFY: receiveNotify(task, d, u); return;
    default:
        fsm_log(logOf(), FSM_LOG_INFO,
                "SipEvNotify() SIPEVNOTIFY_Active_doSIPTransInd: Received MSG \"%s\", expected \"NOTIFY\" or "
                "\"BENOTIFY\"",
                SipMsg_getMethodText(&u->Msg) ? SipMsg_getMethodText(&u->Msg) : "");
        sendResponse(task, d, &u->Msg, u->iTransId, 405, "Method not allowed");
    }
}

// ---- answers, challenges and failures of our requests ---------------------------------------

void doTransCnf(FsmTask* task, EvData* d) {
    const auto* u = payload<SipTransUserMsg>(task);
    if (!u || SipMsg_isRequest(&u->Msg)) {
        SIPEV_WARNING();
        return;
    }
    int32_t number = 0;
    if (!SipEvCommon_cseq(&u->Msg, &number)) {
        fsm_log(logOf(), FSM_LOG_WARNING,
                "SipEvNotify() SIPEVNOTIFY_Active_doSIPTransCnf: Received sipMsg without CSEQ!");
        return;
    }
    // A response has no method of its own; the one in its CSeq says which kind of request it
    // answers.
    switch (SipMsg_getCSeqMethod(&u->Msg)) {
    case SIPMETHOD_SUBSCRIBE: subscribeResponse(task, d, u); return;
    case SIPMETHOD_PUBLISH: publishResponse(task, d, u); return;
    case SIPMETHOD_NOTIFY: {
        const char* callId = SipEvCommon_text(&u->Msg, SIPHDR_CALL_ID);
        if (!*callId) {
            fsm_log(logOf(), FSM_LOG_INFO, "SipEvnotify TransCnf: notify with no CallId! ignoring");
            return;
        }
        if (!d->watcher.inUse || !strstr(d->watcher.callId, callId)) {
            fsm_log(logOf(), FSM_LOG_INFO, "SipEvnotify TransCnf:Not my notify?");
            return;
        }
        if (SipMsg_getStatusCode(&u->Msg) == 481) terminateWatcher(task, d);
        return;
    }
    default: return;
    }
}

// A template because Subscription and Publication have no common base but share the members used
// here. The buffer is allocated at the first challenge, reused by later ones and freed with the
// record.
template <typename Entry>
void keepChallenge(Entry* e, const SipMsg* response) {
    if (!e->challenge) e->challenge = static_cast<SipMsg*>(g_malloc(sizeof(SipMsg)));
    SipMsg_copy(e->challenge, response);
    e->challengeFlag = 1;
    // State worked out for the former challenge does not fit the new one.
    SIPAUTH_resetState(&e->auth);
}

void doAuthChallenge(FsmTask* task, EvData* d) {
    const auto* a = payload<SipTransAuthChallenge>(task);
    if (!a) {
        SIPEV_WARNING();
        return;
    }
    int32_t number = 0;
    if (!SipEvCommon_cseq(&a->Response, &number)) {
        fsm_log(logOf(), FSM_LOG_WARNING,
                "SipEvNotify() SIPEVNOTIFY_Active_doSIPTransAuthChallenge: Received sipMsg without CSEQ!");
        return;
    }
    const int status = SipMsg_getStatusCode(&a->Response);
    switch (SipMsg_getCSeqMethod(&a->Response)) {
    case SIPMETHOD_SUBSCRIBE: {
        // The challenged request is finished, so the gate has to open or the resend below would
        // not leave.
        d->requestOutstanding = 0;
        Subscription* s = subByTrans(d, a->iUserRef);
        if (!s) {
            fsm_log(logOf(), FSM_LOG_WARNING,
                    "SipEvNotify() SIPEVNOTIFY_Active_doSIPTransAuthChallenge: Could not find subscriber for CSEQ %d!",
                    number);
            return;
        }
        if (!s->awaiting) {
            sendSubscribeRej(task, d, *s, 0, "");
            return;
        }
        // Credentials refused again and again: the server will not take them.
        if (++s->challengesInARow > kMaxChallengesInARow) {
            rejectSubscription(task, d, s, status, SipMsg_getReasonPhrase(&a->Response));
            return;
        }
        keepChallenge(s, &a->Response);
        // Both flags are set before the call: sendNextSubscribe looks for sendPending, raises cseq
        // and adds the credentials from the kept challenge.
        s->sendPending = 1;
        s->awaiting = 0;
        sendNextSubscribe(task, d);
        return;
    }
    case SIPMETHOD_PUBLISH: {
        Publication* p = pubByTrans(d, a->iUserRef);
        if (!p) {
            fsm_log(logOf(), FSM_LOG_INFO, "SipEvnotify AuthChallenge:Not my publish ?");
            return;
        }
        // The same limit as for subscriptions; the count goes back to 0 with the next final
        // answer.
        if (++p->challengesInARow > kMaxChallengesInARow) {
            sendPublishRej(task, d, *p, status, SipMsg_getReasonPhrase(&a->Response));
            freePublication(p);
            return;
        }
        keepChallenge(p, &a->Response);
        // The resend is a new request and needs a higher number; for subscriptions
        // sendNextSubscribe does this.
        p->cseq += 1;
        sendPublish(task, d, *p);
        return;
    }
    default:
        fsm_log(logOf(), FSM_LOG_WARNING,
                "SipEvNotify() SIPEVNOTIFY_Active_doSIPTransAuthChallenge: Received challenge for unknown METHOD %d",
                SipMsg_getCSeqMethod(&a->Response));
    }
}

// The transport could not deliver a request or got no answer. The reference is looked up among the
// subscriptions, then the watcher, then the publications, and the first owner found handles it.
void doTransRej(FsmTask* task, EvData* d) {
    const auto* r = payload<SipTransRej>(task);
    if (!r) {
        SIPEV_WARNING();
        return;
    }
    d->requestOutstanding = 0;
    if (Subscription* s = subByTrans(d, r->iUserRef)) {
        s->sendPending = 0;
        s->awaiting = 0;
        fsm_log(logOf(), FSM_LOG_DEBUG, "rejected transmission:transid %d ", r->iUserRef);
        if (SipEvCommon_contains(s->events[0], "ua-profile")) {
            sendSubscribeRej(task, d, *s, r->iException, "unable to connect");
            freeSubscription(s);
            checkUnsubscribeAll(task, d);
            sendNextSubscribe(task, d);
        } else {
            recreate(task, d, s);
        }
        return;
    }
    if (d->watcher.inUse && d->watcher.transId == r->iUserRef) {
        terminateWatcher(task, d);
        return;
    }
    if (Publication* p = pubByTrans(d, r->iUserRef)) {
        // A withdrawal that got no answer is not reported, as nobody waits for it; the record goes
        // either way.
        if (p->expires != 0) sendPublishRej(task, d, *p, r->iException, "no reponse from server");
        freePublication(p);
        return;
    }
    fsm_log(logOf(), FSM_LOG_DEBUG, "SipEvNotify TransRej: Unknown message is rejected. Ignoring");
    sendNextSubscribe(task, d);
}

void doSetCSeq(EvData* d, FsmTask* task) {
    // Both integers must be there before they are read: the second is the request's reference, the
    // first goes into the log alone.
    if (!task->msg || task->msg->len < 2 * sizeof(int32_t)) {
        SIPEV_WARNING();
        return;
    }
    const auto* w = static_cast<const int32_t*>(fsm_msgData(task->msg));
    if (Subscription* s = subByTrans(d, w[1])) {
        // Counts one up so that the next request of this dialog does not repeat a number already
        // used.
        s->cseq += 1;
        fsm_log(logOf(), FSM_LOG_INFO, "SipEvNotify - Cseq has been incremented for subscribe, -> %d", w[0]);
    } else if (Publication* p = pubByTrans(d, w[1])) {
        p->cseq += 1;
        fsm_log(logOf(), FSM_LOG_INFO, "SipEvNotify - Cseq has been incremented for publish, -> %d", w[0]);
    }
}

// ---- tick, unsubscribe-all, configuration and reset -------------------------------------------

void tick(FsmTask* task, EvData* d) {
    d->requestOutstanding = 0;
    // Returns without starting the timer again, so an unsubscribe-all ends the regular tick; the
    // cleanup timer bounds the rest.
    if (d->unsubscribeAll) return;
    for (Subscription& s : d->subs) {
        if (!s.inUse || s.awaiting) continue;
        // An ended subscription whose last SUBSCRIBE was answered has given its NOTIFY a tick to arrive.
        if (s.unsubscribePending && s.unsubscribeSent && !s.sendPending) {
            freeSubscription(&s);
            continue;
        }
        s.countdown = std::max(0, s.countdown - SIPEV_TICK_SECONDS);
        // With 10 s ticks a countdown of 25 goes to 15 and then 5, and is sent at the second turn.
        // If the gate is closed, sendPending keeps its place in the queue.
        if (s.countdown < SIPEV_TICK_SECONDS) {
            s.sendPending = 1;
            sendNextSubscribe(task, d);
        }
    }
    for (Publication& p : d->pubs) {
        if (!p.inUse) continue;
        if (p.expires == 0) {
            freePublication(&p);
            continue;
        }
        // One PUBLISH at a time: a second one without the ETag would make a second publication.
        if (p.awaiting) continue;
        p.countdown = std::max(0, p.countdown - SIPEV_TICK_SECONDS);
        // Equal counts as due here, so a countdown of 30 is sent at the second turn, at 10, one
        // tick earlier than a subscription would be.
        if (p.countdown <= SIPEV_TICK_SECONDS) {
            p.cseq += 1;
            sendPublish(task, d, p);
        }
    }
    Watcher& w = d->watcher;
    if (w.inUse) {
        w.expires = std::max(0, w.expires - SIPEV_TICK_SECONDS);
        if (w.expires == 0) {
            // A subscriber that did not refresh in time has let its subscription lapse.
            w.markedForTermination = 1;
            terminateWatcher(task, d);
        }
    }
    // The timer runs once, so it is started anew after the work of each turn.
    startTimer(task, &d->tickTimer, &d->tickValue, SIPEV_TICK_SECONDS, SipEvNotify_Timeout);
}

void unsubscribeAll(FsmTask* task, EvData* d) {
    fsm_log(logOf(), FSM_LOG_INFO, "SipEvNotify_Active_doSIPUnRegisterAndUnSubscribeReq");
    for (Publication& p : d->pubs) {
        if (!p.inUse) continue;
        p.cseq += 1;
        // Expires 0 withdraws the publication; publishResponse frees the record when the answer
        // arrives.
        p.expires = 0;
        sendPublish(task, d, p);
    }
    for (Subscription& s : d->subs) {
        if (!s.inUse) continue;
        s.cseq += 1;
        s.expires = 0;
        s.sendPending = 1;
        // The slots are marked first and then leave one by one: each answer frees its slot and
        // sends the next.
        s.unsubscribePending = 1;
    }
    // Has to be set before checkUnsubscribeAll below, which does nothing without it.
    d->unsubscribeAll = 1;
    d->unsubscribeAllConfirmed = 0;
    startTimer(task, &d->cleanupTimer, &d->cleanupValue, SIPEV_CLEANUP_SECONDS, SipEvNotify_Cleanup_Timeout);
    sendNextSubscribe(task, d);
    // With no subscription in use this confirms at once and stops the cleanup timer just started.
    checkUnsubscribeAll(task, d);
}

void reset(FsmTask* task, EvData* d) {
    stopTimer(task, &d->tickTimer, &d->tickValue);
    stopTimer(task, &d->cleanupTimer, &d->cleanupValue);
    d->proxy[0] = '\0';
    d->bSysAuth = 0;
    memset(&d->quirks, 0, sizeof d->quirks);
    d->requestOutstanding = 0;
    for (Publication& p : d->pubs) freePublication(&p);
    d->unsubscribeAll = 0;
    d->unsubscribeAllConfirmed = 0;
    d->ipVersion = SIP_IP_UNDEFINED;
    releaseIncoming(d);
    // Subscriptions outlive the reset; without the remote tag their next SUBSCRIBE no longer
    // refers to the former dialog.
    for (Subscription& s : d->subs) s.remoteTag[0] = '\0';
}

// Takes the addresses and settings and starts the tick; a repeated configuration reuses the buffer
// of the first.
void configure(FsmTask* task, EvData* d) {
    const auto* c = payload<SipConfig>(task);
    if (!c) {
        SIPEV_WARNING();
        return;
    }
    fsm_setLogLevel(logOf(), fsm_logLevelFromTrace(task));
    d->uaAddr = addrOf(c->uaAddr);
    d->stackAddr = addrOf(c->stackAddr);
    d->trLayAddr = addrOf(c->trLayAddr);
    d->bSysAuth = c->bSysAuth;
    d->ipVersion = c->profile.ipVersion;
    d->quirks = c->serverQuirks;
    SipEvCommon_copyText(d->proxy, sizeof d->proxy, c->profile.aszOutboundProxy[0]);
    // A private copy, because addContactAndVia reads the configuration long after this message has
    // been handled.
    if (!d->config) d->config = static_cast<SipConfig*>(g_malloc(sizeof(SipConfig)));
    SipConfig_copy(d->config, c);
    startTimer(task, &d->tickTimer, &d->tickValue, SIPEV_TICK_SECONDS, SipEvNotify_Timeout);
    setState(d, Active);
}

// ---- states -----------------------------------------------------------------------------------

void Common(FsmTask* task) {
    EvData* d = privOf(task);
    switch (task->signal) {
    case SIP_Reset_To_Idle_Req:
        for (Publication& p : d->pubs) p.remoteTag[0] = '\0';
        d->cseqBase = 100;
        d->transCounter = 1;
        reset(task, d);
        setState(d, Idle);
        return;
    case SipEvNotify_Subscribe_Send_Event_Req: doSendEvent(task, d); return;
    case SipEvNotify_Event_Cap_Ind:
    case CMD_Ignore:
    case CMD_Exec_Req: return;
    case SipEvNotify_Timeout:
    case SipEvNotify_Cleanup_Timeout: return;  // a timer stopped after it was queued
    default: fsm_unexpectedMsg(task, task->msg);
    }
}

void Idle(FsmTask* task) {
    EvData* d = privOf(task);
    switch (task->signal) {
    case SIP_Int_Config_Req: configure(task, d); return;
    case SIP_Config_Notice_Req: postEmpty(task, SIP_Config_Notice_Cnf, task->sender); return;
    case SipEvNotify_Go_Inactive:
    // Dropped without an answer: before the configuration no request could be built.
    case SipEvNotify_Subscribe_Req: return;
    default: Common(task);
    }
}

void Active(FsmTask* task) {
    EvData* d = privOf(task);
    switch (task->signal) {
    case SipEvNotify_Subscribe_Req: doSubscribeReq(task, d); return;
    case SipEvNotify_Un_Subscribe_Req: doUnSubscribeReq(task, d); return;
    case SipEvNotify_Publish_Req: doPublishReq(task, d); return;
    case SipEvNotify_Notify_Req: doNotifyReq(task, d); return;
    case SIP_Subscribe_Res: doSubscribeRes(task, d); return;
    case SIP_UnRegister_And_UnSubscribe_Req: unsubscribeAll(task, d); return;
    case SIPTrans_Cnf: doTransCnf(task, d); return;
    case SIPTrans_Auth_Challenge: doAuthChallenge(task, d); return;
    case SIPTrans_Rej: doTransRej(task, d); return;
    case SIPTrans_Ind: doTransInd(task, d); return;
    case SIPTrans_Prov_Cnf: return;
    case SIPUA_Set_CSeq: doSetCSeq(d, task); return;
    case SipEvNotify_Timeout:
        // A timeout from a timer stopped or restarted meanwhile fails the value test and is
        // dropped.
        if (timerIsCurrent(task, &d->tickTimer, &d->tickValue)) tick(task, d);
        return;
    case SipEvNotify_Cleanup_Timeout:
        if (!timerIsCurrent(task, &d->cleanupTimer, &d->cleanupValue)) return;
        d->requestOutstanding = 0;
        // The wait for answers is over: the user agent gets its confirmation even if subscriptions
        // are left, and the flag keeps a late answer from sending another.
        if (d->unsubscribeAll && !d->unsubscribeAllConfirmed) {
            d->unsubscribeAllConfirmed = 1;
            postEmpty(task, SIP_UnRegister_And_UnSubscribe_Cnf, d->uaAddr);
        }
        return;
    case SipEvNotify_Go_Inactive:
        postEmpty(task, SIPUA_Reset_Allow_Event, d->uaAddr);
        reset(task, d);
        setState(d, Idle);
        return;
    default: Common(task);
    }
}

void construct(FsmTask* task) {
    // Zeroed memory makes the slots free and the pointers null. g_malloc0 ends the program when
    // memory runs out, so no test follows.
    auto* d = static_cast<EvData*>(g_malloc0(sizeof(EvData)));
    d->self = task->self;
    d->state = Idle;
    for (Subscription& s : d->subs) s.index = -1;
    for (Publication& p : d->pubs) p.index = -1;
    d->watcher.index = -1;
    // Default addresses, in force until configure replaces them with those of the configuration.
    d->uaAddr = FsmAddr{SPEC_SipUa, 0};
    d->stackAddr = FsmAddr{SPEC_SipStack, 0};
    d->trLayAddr = FsmAddr{SPEC_SipTrLay, 0};
    d->ipVersion = SIP_IP_UNDEFINED;
    d->cseqBase = 100;
    d->transCounter = 1;
    d->incomingTransId = -1;
    task->privData = d;
}

void destruct(FsmTask* task) {
    EvData* d = privOf(task);
    if (!d) return;
    // Frees the heap copies alone, since the records go with the whole block; this has to happen
    // before g_free(d).
    for (Subscription& s : d->subs) g_free(s.challenge);
    for (Publication& p : d->pubs) g_free(p.challenge);
    releaseIncoming(d);
    g_free(d->config);
    g_free(d);
    // A second call then returns at the null test above.
    task->privData = nullptr;
}

using States = sipspecies::StateTable<kStates>;

}  // namespace

const SPEC_DESC SipEvNotify_specDesc = {fsm_runStateJob, construct, destruct, States::name, States::index, States::current, States::set};
