// The out-of-session INFO species: builds each INFO, hands it to the user
// agent, answers one credential challenge per request, and reports the final
// answer to the stack. Idle until configured; no Common state.
#include <glib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "sip/sipconfig.h"
#include "sip/sipmodule.h"
#include "sip/sipooinfo.h"
#include "sip/sipshared.h"
#include "sip/siptrans.h"
#include "sipevnotifycommon.h"
#include "sipfsmhelpers.h"

// It is a macro so that __LINE__ gives the place of use; inside a function each warning would
// report the same line.
#define SIPOOINFO_WARNING() fsm_log(logOf(), FSM_LOG_WARNING, "SIP_WARNING, File: %s, Line %d\n", "sipooinfo", __LINE__)

namespace {

using sipspecies::newBuf;
using sipspecies::payload;

// One INFO in flight. A slot is free when inUse is 0, whatever else it still holds, because
// doInfoReq zeroes the whole slot before using it again. That zeroing also empties callId, which
// tells buildInfo to generate a new one.
struct OoInfoEntry {
    uint8_t inUse;
    uint8_t challenged;  // a challenge was answered for this request
    // Sent as the cookie and matched against iUserRef in every answer. The low 15 bits come from
    // the requester, the species instance starts at bit 15 and the top bits are fixed: requester 5
    // at instance 1 gives 0xA0008005.
    int32_t transId;
    int32_t requesterId;
    // Taken from cseqCounter for the first INFO and raised by one for the answer to a challenge.
    // The next request may carry that same number, but under its own Call-ID.
    int32_t cseq;
    SipBody body;
    int32_t expires;
    char fromUri[SIPOOINFO_URI_TEXT];
    char toUri[SIPOOINFO_URI_TEXT];
    char callId[100];  // of the first INFO; its answer to a challenge keeps it
};

struct OoInfoData {
    FsmStateJob state;  // first: the runtime's generic state operations read it
    FsmAddr self;
    FsmAddr uaAddr;
    FsmAddr stackAddr;
    FsmAddr trLayAddr;
    int32_t ipVersion;
    // Scratch for the Call-ID generated last. Each entry keeps its own copy, so a later request
    // cannot change the Call-ID of one that is waiting for its answer.
    char callId[100];
    char localTag[100];
    SipServerQuirks quirks;
    SipAuthState auth;
    OoInfoEntry entries[SIPOOINFO_COUNT];
    int32_t cseqCounter;
    SipMsg* challenge;  // heap; null when none is kept
    // Stays set after the challenged request has ended, so sendInfo also puts credentials on later
    // INFOs without waiting for a challenge. Cleared together with the message in forgetChallenge.
    uint8_t challengeKept;
    SipConfig* config;  // heap copy of the last configuration (its ports and transport make the Contact)
};

LogModule* logOf() { return fsm_getLogModule("SipStack"); }

void Idle(FsmTask* task);
void Active(FsmTask* task);

const FsmStateRow kStates[] = {{0, "Idle", Idle}, {1, "Active", Active}};
constexpr int kStateCount = 2;

OoInfoData* privOf(FsmTask* task) { return static_cast<OoInfoData*>(task->privData); }

void setState(OoInfoData* d, FsmStateJob next) { fsm_stateTableEnter(kStates, kStateCount, d->self, &d->state, next); }

void post(FsmTask* task, uint32_t signal, FsmAddr dest, MsgBuf* buf) {
    sipspecies::postOrWarn(task, signal, dest, buf, "SipStack", "Sipoosessioninfo");
}

FsmAddr addrOf(const SipConfigAddr& a) { return FsmAddr{uint32_t(a.species), uint32_t(a.instance)}; }

// Keeps pointer and flag in step, so a set flag implies a message to answer. Calling it with
// nothing kept does no harm, since g_free accepts null.
void forgetChallenge(OoInfoData* d) {
    g_free(d->challenge);
    d->challenge = nullptr;
    d->challengeKept = 0;
}

// Serves both construction and the return to Idle. It frees what the record owns, so the pointers
// must be valid or null on entry; construct ensures this with zeroed memory. Entries in flight are
// dropped without a message to their requesters.
void reset(OoInfoData* d) {
    d->uaAddr = FsmAddr{SPEC_SipUa, 0};
    d->stackAddr = FsmAddr{SPEC_SipStack, 0};
    d->trLayAddr = FsmAddr{SPEC_SipTrLay, 0};
    d->ipVersion = SIP_IP_UNDEFINED;
    d->callId[0] = '\0';
    // One tag serves the From header of all INFOs until the next reset, including the answer to a
    // challenge.
    SIP_generateTag(d->localTag, sizeof d->localTag);
    memset(&d->quirks, 0, sizeof d->quirks);
    d->cseqCounter = SIPOOINFO_FIRST_CSEQ;
    SIPAUTH_resetState(&d->auth);
    for (OoInfoEntry& e : d->entries) e.inUse = 0;
    forgetChallenge(d);
    g_free(d->config);
    d->config = nullptr;
}

// Runs in Idle and again in Active. Entries in flight stay as they are, so an INFO repeated after
// a challenge takes its Contact and destination from the newer configuration.
void configure(FsmTask* task, OoInfoData* d) {
    const auto* c = payload<SipConfig>(task);
    if (!c) {
        SIPOOINFO_WARNING();
        return;
    }
    d->uaAddr = addrOf(c->uaAddr);
    d->stackAddr = addrOf(c->stackAddr);
    d->trLayAddr = addrOf(c->trLayAddr);
    d->ipVersion = c->profile.ipVersion;
    d->quirks = c->serverQuirks;
    // The copy is allocated at the first configuration and overwritten by later ones; reset and
    // destruct free it. A copy is needed because buildInfo reads the configuration long after this
    // message is gone.
    if (!d->config) d->config = static_cast<SipConfig*>(g_malloc(sizeof(SipConfig)));
    SipConfig_copy(d->config, c);
    setState(d, Active);
}

// A status of 0 means that no SIP error code is behind the refusal: the table was full, a 2xx came
// without a usable body, or the transport rejected the request.
void sendRej(FsmTask* task, OoInfoData* d, int32_t requesterId, int32_t status) {
    SipOoInfoRej* r;
    MsgBuf* buf = newBuf(task, &r);
    r->requesterId = requesterId;
    r->status = status;
    post(task, SIP_Oosessioninfo_Rej, d->stackAddr, buf);
}

// The INFO of an entry.
void buildInfo(OoInfoData* d, OoInfoEntry& e, SipMsg* msg) {
    // Used for the first INFO and for its repetition, with everything taken from the entry, so the
    // two differ in CSeq and not in parties or body. Failures to set a header are logged and
    // building goes on.
    SipMsg_initRequest(msg);
    SipMsg_setMethod(msg, SIPMETHOD_INFO);
    if (!SipEvCommon_setParty(msg, SIPHDR_FROM, e.fromUri, d->localTag))
        fsm_log(logOf(), FSM_LOG_ERROR, "Sipoosessioninfo() F Trying to sendINFO with invalid URI: %s", e.fromUri);
    if (!SipEvCommon_setParty(msg, SIPHDR_TO, e.toUri, nullptr))
        fsm_log(logOf(), FSM_LOG_ERROR, "Sipoosessioninfo() F Trying to search with invalid URI: '%s'", e.toUri);
    const char* reqUri = e.toUri;
    std::string fromTo;
    // With no target text the Request-URI is taken from the To header just written, so the To
    // party has to be set first. fromTo owns the text that reqUri points to until the call is
    // done.
    if (!*reqUri) {
        fromTo = SipEvCommon_uri(msg, SIPHDR_TO);
        reqUri = fromTo.c_str();
    }
    if (!SipEvCommon_setRequestUri(msg, reqUri))
        fsm_log(logOf(), FSM_LOG_ERROR, "F Trying to invalid to URI: \"%s\"", reqUri);
    SipEvCommon_setCSeq(msg, e.cseq, SIPMETHOD_INFO);
    SipEvCommon_setNumber(msg, SIPHDR_EXPIRES, uint32_t(e.expires));
    SipEvCommon_setNumber(msg, SIPHDR_MAX_FORWARDS, 70);
    // Call-ID, Contact and Via all depend on the IP version. With an undefined or unknown one they
    // are left out and the error is logged.
    if (d->ipVersion == SIP_IP_UNDEFINED) {
        fsm_log(logOf(), FSM_LOG_ERROR, "Sipoosessioninfo() F IP address type undefined");
    } else if (d->ipVersion < SIP_IP_V4 || d->ipVersion > SIP_IP_BOTH) {
        fsm_log(logOf(), FSM_LOG_ERROR, "Sipoosessioninfo() F IP address type unknown (FIX ME!)");
    } else {
        // Empty for a fresh entry, so the first pass generates the Call-ID and stores it. The pass
        // after a challenge finds it filled and sends the same one again.
        if (!e.callId[0]) {
            SIPUA_generateCallID(d->callId, sizeof d->callId, SipEvCommon_localAddrText(d->ipVersion).c_str());
            SipEvCommon_copyText(e.callId, sizeof e.callId, d->callId);
        }
        SipEvCommon_setCallId(msg, e.callId);
        if (!SipEvCommon_addContact(msg, d->config, d->ipVersion)) SIPOOINFO_WARNING();
        // The transport refuses a request without Via.
        if (!SipEvCommon_addVia(msg, d->ipVersion)) SIPOOINFO_WARNING();
    }
    SipEvCommon_setBody(msg, &e.body);
}

void sendInfo(FsmTask* task, OoInfoData* d, OoInfoEntry& e) {
    MsgBuf* buf = fsm_getBuf(task, sizeof(struct SIPUA_Trans_Req));
    auto* r = static_cast<struct SIPUA_Trans_Req*>(fsm_msgData(buf));
    // Clears just the fields in front of msg; the message itself is prepared by SipMsg_initRequest
    // in buildInfo.
    memset(r, 0, offsetof(struct SIPUA_Trans_Req, msg));
    // The names cross over here: transId carries the requester's number, while the entry's own
    // transId travels as the cookie that entryByTrans looks for later.
    r->transId = e.requesterId;
    r->cookie = e.transId;
    r->profile = 0;
    r->outboundIndex = 0;
    buildInfo(d, e, &r->msg);
    // This has to follow buildInfo, because the credentials are added to the finished request. If
    // none can be produced, the INFO is still sent and the failure is logged.
    if (d->challengeKept && !SipEvCommon_answerChallenge(&r->msg, d->challenge, &d->auth))
        fsm_log(logOf(), FSM_LOG_INFO, "Sipoosessioninfo() no credentials for the INFO of requester %d", e.requesterId);
    r->bSecure = 0;
    r->bKeepRouting = 0;
    post(task, SIPUA_Trans_Req, d->uaAddr, buf);
}

OoInfoEntry* entryByTrans(OoInfoData* d, int32_t transId) {
    for (OoInfoEntry& e : d->entries)
        if (e.inUse && e.transId == transId) return &e;
    return nullptr;
}

// Takes a free slot, fills it and sends. The slot stays taken until a final answer, a second
// challenge, a transport rejection or a reset.
void doInfoReq(FsmTask* task, OoInfoData* d) {
    const auto* q = payload<SipOoInfoReq>(task);
    if (!q) {
        SIPOOINFO_WARNING();
        return;
    }
    // Drawn before the search for a slot, so a refused request uses up a number too.
    const int32_t cseq = d->cseqCounter++;
    OoInfoEntry* e = nullptr;
    for (OoInfoEntry& x : d->entries)
        if (!x.inUse) {
            e = &x;
            break;
        }
    if (!e) {
        fsm_log(logOf(), FSM_LOG_INFO, "Sipoosessioninfo() %d INFO requests in flight; requester %d refused",
                SIPOOINFO_COUNT, q->requesterId);
        sendRej(task, d, q->requesterId, 0);
        return;
    }
    memset(e, 0, sizeof *e);
    e->inUse = 1;
    e->cseq = cseq;
    e->requesterId = q->requesterId;
    e->expires = SIPOOINFO_EXPIRES;
    SipBody_copy(&e->body, &q->body);
    SipEvCommon_copyText(e->fromUri, sizeof e->fromUri, q->fromUri);
    SipEvCommon_copyText(e->toUri, sizeof e->toUri, q->toUri);
    // The requester's number stays in the cookie's free low bits, so the
    // owner kind above them still routes the answer here.
    e->transId = int32_t((uint32_t(q->requesterId) & 0x7fffu) | (uint32_t(d->self.instance) << 15) | 0xA0000000u);
    sendInfo(task, d, *e);
}

void doTransCnf(FsmTask* task, OoInfoData* d) {
    const auto* u = payload<SipTransUserMsg>(task);
    if (!u) {
        SIPOOINFO_WARNING();
        return;
    }
    int32_t number = 0;
    if (!SipEvCommon_cseq(&u->Msg, &number)) {
        fsm_log(logOf(), FSM_LOG_ERROR,
                "SipOosessioninfo() SIPOOSESSIONINFO_Active_doSIPTransCnf: Received response to INFO without CSEQ!");
        return;
    }
    // The transaction answer may belong to another method; it is dropped before any entry is
    // touched.
    if (SipMsg_getCSeqMethod(&u->Msg) != SIPMETHOD_INFO) return;
    OoInfoEntry* e = entryByTrans(d, u->iUserRef);
    if (!e) {
        fsm_log(logOf(), FSM_LOG_ERROR,
                "SipOosessioninfo() SIPOOSESSIONINFO_Active_doSIPTransCnf: Could not find transId for CSEQ %d!",
                number);
        return;
    }
    const int status = SipMsg_getStatusCode(&u->Msg);
    const int32_t requester = e->requesterId;
    // Success counts as an answer for the requester only when there is content with a type. A bare
    // 200 is therefore reported as a rejection with status 0.
    if (status >= 200 && status <= 299) {
        const char* type = SipEvCommon_text(&u->Msg, SIPHDR_CONTENT_TYPE);
        if (*type && u->Msg.iContentLength > 0 && u->Msg.szContent) {
            SipOoInfoCnf* c;
            MsgBuf* buf = newBuf(task, &c);
            c->requesterId = requester;
            // Longer bodies are cut to SIP_BODY_MAX bytes. The terminator is written at index n,
            // so the body field needs room for SIP_BODY_MAX + 1 bytes.
            const uint32_t n = u->Msg.iContentLength > SIP_BODY_MAX ? SIP_BODY_MAX : u->Msg.iContentLength;
            memcpy(c->body, u->Msg.szContent, n);
            c->body[n] = '\0';
            c->bodyLength = int32_t(n);
            SipEvCommon_copyText(c->contentType, sizeof c->contentType, type);
            post(task, SIP_Oosessioninfo_Cnf, d->stackAddr, buf);
        } else {
            sendRej(task, d, requester, 0);
        }
    } else if (status >= 300 && status <= 699) {
        // A redirection ends the request as well: the requester must hear of it.
        sendRej(task, d, requester, status);
    } else {
        // Reached for provisional answers such as 180: the entry must stay in use, because the
        // final answer is still to come.
        return;
    }
    for (OoInfoEntry& x : d->entries)
        if (x.inUse && x.requesterId == requester) {
            x.inUse = 0;
            break;
        }
}

void doAuthChallenge(FsmTask* task, OoInfoData* d) {
    const auto* a = payload<SipTransAuthChallenge>(task);
    if (!a) {
        SIPOOINFO_WARNING();
        return;
    }
    OoInfoEntry* e = entryByTrans(d, a->iUserRef);
    if (!e) {
        fsm_log(logOf(), FSM_LOG_INFO, "SIPOOSESSIONINFO_Active_doSIPTransAuthChallenge - invalid Cookie ?: %d",
                a->iUserRef);
        return;
    }
    // One challenge per request: a second one means the credentials were refused.
    if (e->challenged) {
        fsm_log(logOf(), FSM_LOG_INFO, "Sipoosessioninfo() second challenge for requester %d; giving up",
                e->requesterId);
        // The status of the second challenge, normally 401 or 407, goes to the requester. The
        // entry is freed afterwards, since its requesterId is read here.
        sendRej(task, d, e->requesterId, SipMsg_getStatusCode(&a->Response));
        e->inUse = 0;
        return;
    }
    e->challenged = 1;
    // The repeated INFO is a new request and needs a higher CSeq. transId does not change, so its
    // answer finds this same entry.
    e->cseq += 1;
    // One buffer holds the latest challenge for all entries. It has to be filled and flagged
    // before sendInfo, which builds the credentials from it.
    if (!d->challenge) d->challenge = static_cast<SipMsg*>(g_malloc(sizeof(SipMsg)));
    SipMsg_copy(d->challenge, &a->Response);
    d->challengeKept = 1;
    // Drops what was derived from an earlier challenge, so the answer starts from the one just
    // stored.
    SIPAUTH_resetState(&d->auth);
    sendInfo(task, d, *e);
}

void doTransRej(FsmTask* task, OoInfoData* d) {
    const auto* r = payload<SipTransRej>(task);
    if (!r) {
        SIPOOINFO_WARNING();
        return;
    }
    OoInfoEntry* e = entryByTrans(d, r->iUserRef);
    // A cookie that matches no entry is still reported, with requester -1. The entry is released
    // only after its requesterId has been read.
    sendRej(task, d, e ? e->requesterId : -1, 0);
    if (e) e->inUse = 0;
}

void Idle(FsmTask* task) {
    OoInfoData* d = privOf(task);
    switch (task->signal) {
    case SIP_Int_Config_Req: configure(task, d); return;
    case SIP_Reset_To_Idle_Req:
    case SIP_Config_Notice_Req: return;
    default: fsm_unexpectedMsg(task, task->msg);
    }
}

// Each transaction answer ends in one of the handlers below, which find their entry through the
// cookie. After a reset such answers reach Idle instead and are treated as unexpected there.
void Active(FsmTask* task) {
    OoInfoData* d = privOf(task);
    switch (task->signal) {
    case SIP_Int_Config_Req: configure(task, d); return;
    case SIP_Reset_To_Idle_Req:
        reset(d);
        setState(d, Idle);
        return;
    case SIP_Oosessioninfo_Req: doInfoReq(task, d); return;
    case SIPTrans_Cnf: doTransCnf(task, d); return;
    case SIPTrans_Auth_Challenge: doAuthChallenge(task, d); return;
    case SIPTrans_Rej: doTransRej(task, d); return;
    case SIPTrans_Ind: SIPOOINFO_WARNING(); return;
    default: fsm_unexpectedMsg(task, task->msg);
    }
}

void construct(FsmTask* task) {
    // The zeroed memory matters: reset frees challenge and config, which must be null the first
    // time.
    auto* d = static_cast<OoInfoData*>(g_malloc0(sizeof(OoInfoData)));
    d->self = task->self;
    d->state = Idle;
    reset(d);
    task->privData = d;
}

// privData is cleared at the end, so a second call finds null and returns.
void destruct(FsmTask* task) {
    OoInfoData* d = privOf(task);
    if (!d) return;
    forgetChallenge(d);
    g_free(d->config);
    g_free(d);
    task->privData = nullptr;
}

using States = sipspecies::StateTable<kStates>;

}  // namespace

const SPEC_DESC SipOoSessionInfo_specDesc = {fsm_runStateJob, construct, destruct, States::name, States::index, States::current, States::set};
