// The session species: one call between the application side (through
// SipStack) and the user agent. Requests become the user agent's records with
// URLs decoded from the application's texts; indications become the
// application's records with URLs written as text.
#include <glib.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "netaddr.h"
#include "sip/sipconfig.h"
#include "sip/sipmodule.h"
#include "sip/sipsession.h"
#include "sip/sipua.h"

// Translates between the application side and the user agent for one call at a time, copying each
// incoming record into a newly allocated one for the other side. Idle waits for a configuration,
// which supplies both addresses and leads to Ready; an INVITE from either side then leads to
// Active. There, request forwards the application's signals and indication the user agent's, both
// drawing on the session's call numbers, secure flag and local URI. A release message the session
// sends to itself ends the call, clears those fields and returns it to Ready, while a reset leads
// back to Idle from any state.
const NetAddr* SipTrnsp_getLocalAddr(int family) __attribute__((weak));

namespace {

constexpr size_t kAddrText = 100;

// Plain data that owns no memory: the reset in Common clears it with memset, and destruct frees
// just the block. A member that owns something would need handling in both places.
struct SessionData {
    FsmStateJob state;  // first: the runtime's generic state operations read it
    FsmAddr self;
    // owner is the application side and ua the user agent. Both are FSM_NO_ID until the first
    // configuration and survive a reset.
    FsmAddr owner;
    FsmAddr ua;
    // userID and stackID are -1 while there is no call.
    int32_t userID;
    int32_t stackID;
    char firstProxy[SIP_OUTBOUND_TEXT];
    // Both address texts are taken when the configuration arrives, not per call; hostOf picks
    // between them.
    char ipv4[kAddrText];
    char ipv6[kAddrText];
    int32_t transport;
    int32_t port;
    int32_t securePort;
    SipServerQuirks quirks;
    int32_t ipVersion;
    // The secure flag of the current call. Most outgoing records take it from here rather than
    // from the message being translated, so it must be settled before a contact or record is
    // built.
    uint8_t encrypted;
    uint8_t tlsAvailable;
    // Set by an incoming INVITE and handed back when that call is denied; -1 for a call this side
    // started.
    int32_t dialogNumber;
    // Info requests passed to the user agent and not yet answered; infoReq compares it with the
    // server mode's limit.
    int32_t outstandingInfo;
    // Local URI text of the current call, kept so that referReq can name the referring party.
    // Empty when no usable text was given.
    char localUri[SIPSESSION_URI_TEXT];
};

LogModule* logOf() { return fsm_getLogModule("SipStack"); }

// Declared ahead because kStates needs the handlers' addresses, while the handlers reach kStates
// through setState.
void Common(FsmTask* task);
void Idle(FsmTask* task);
void Ready(FsmTask* task);
void Active(FsmTask* task);

const FsmStateRow kStates[] = {{0, "Common", Common}, {1, "Idle", Idle}, {2, "Ready", Ready}, {3, "Active", Active}};
// Has to match the rows of kStates; the state wrappers at the end pass both to the runtime.
constexpr int kStateCount = 4;

SessionData* privOf(FsmTask* task) { return static_cast<SessionData*>(task->privData); }
void setState(SessionData* d, FsmStateJob next) { fsm_stateTableEnter(kStates, kStateCount, d->self, &d->state, next); }

template <typename T>
const T* payload(FsmTask* task) {
    // The length test is what permits the cast. Longer payloads pass as well, so a record that
    // merely begins with T is accepted. Null stands for a missing or short payload, which callers
    // log and drop.
    return task->msg && task->msg->len >= sizeof(T) ? static_cast<const T*>(fsm_msgData(task->msg)) : nullptr;
}

void warning(int line) { fsm_log(logOf(), FSM_LOG_WARNING, "SIP_WARNING, File: %s, Line %d\n", "sipsessionfsm", line); }

template <typename T>
T* newPayload(FsmTask* task, MsgBuf** buf) {
    *buf = fsm_getBuf(task, sizeof(T));
    // Zeroing matters because callers fill only the fields they have; where 0 would be a real
    // value, as with transferRef in rejectInvite, they set -1 themselves. The caller owns the
    // buffer until it goes to send or fsm_returnMsgBuf.
    auto* p = static_cast<T*>(fsm_msgData(*buf));
    memset(p, 0, sizeof(T));
    return p;
}

// Takes the buffer over in both outcomes, so callers must not touch it or its payload afterwards.
// A failed delivery is logged and not reported back.
void send(FsmTask* task, uint32_t signal, FsmAddr to, MsgBuf* buf) {
    if (!fsm_sendMsg(task, signal, to.specId, to.instance, buf)) {
        warning(__LINE__);
        fsm_returnMsgBuf(task, buf);
    }
}

void postEmpty(FsmTask* task, uint32_t signal, FsmAddr to) { send(task, signal, to, fsm_getBuf(task, 0)); }

// Cuts the text to fit and always terminates it: size 4 with "abcdef" gives "abc". size must be at
// least 1, since size - 1 would wrap for 0.
void copyText(char* to, size_t size, const char* from) {
    const size_t n = strnlen(from, size - 1);
    memcpy(to, from, n);
    to[n] = '\0';
}

// Gives an empty text for a URL with neither host nor user, and also when encoding fails, so that
// no partial output reaches the application. pool must be the one that belongs to the record
// holding the URL.
void urlText(const SipUrl* url, const StrPool* pool, char* out, size_t size) {
    out[0] = '\0';
    if (!url->host && !url->user) return;
    if (SipUrl_encodeToString(url, out, uint32_t(size), pool) <= 0) out[0] = '\0';
}

void localAddrText(int family, char* out, size_t size) {
    // The loopback address is written first and replaced only if the transport yields a non-empty
    // text, so the result is never empty. Family 1 is IPv6, anything else is treated as IPv4.
    copyText(out, size, family == 1 ? "::1" : "127.0.0.1");
    // The function is declared weak, so its address is null in a program that links no definition;
    // calling it untested would crash there.
    const NetAddr* a = SipTrnsp_getLocalAddr ? SipTrnsp_getLocalAddr(family) : nullptr;
    char host[MAX_NET_ADDR_STRING_SIZE] = "";
    if (a && NetAddr_toURLStringWithOptionalPort(a, false, host, sizeof host) && host[0]) copyText(out, size, host);
}

// A session for both IP versions uses its IPv4 text. Undefined and unknown versions are logged and
// yield loopback, so callers always get a host. The pointer may lead into the session, which is
// why callers copy the text into a pool.
const char* hostOf(SessionData* d) {
    switch (d->ipVersion) {
    case SIP_IP_V4:
    case SIP_IP_BOTH: return d->ipv4;
    case SIP_IP_V6: return d->ipv6;
    case SIP_IP_UNDEFINED:
        fsm_log(logOf(), FSM_LOG_WARNING, "SipSession(ui=%d,s=%d) F IP address type undefined (getNWFromHost)",
                d->userID, d->stackID);
        return "127.0.0.1";
    default:
        fsm_log(logOf(), FSM_LOG_WARNING, "SipSession(ui=%d,s=%d) F IP address type unknown (FIX ME!) (getNWFromHost)",
                d->userID, d->stackID);
        return "127.0.0.1";
    }
}

// Takes only the user part from the local URL; host and port come from the session. Strings go
// into the pool of the outgoing payload so that they travel with it.
void buildContact(SessionData* d, const SipUrl* local, SipUrl* contact, StrPool* pool) {
    SipUrl_init(contact);
    if (local->user) contact->user = StrPool_addString(pool, local->user);
    contact->host = StrPool_addString(pool, hostOf(d));
    // Without TLS the plain port is used whatever the call asks for. With ports 5060 and 5061 and
    // tlsAvailable 1, an encrypted call gets 5061, as does any call whose default transport is
    // TLS; with tlsAvailable 0 it is 5060.
    const bool tls = d->tlsAvailable && (d->encrypted || d->transport == SIP_DT_TLS);
    contact->port = tls ? d->securePort : d->port;
}

// Accepted in Idle and Ready but not in Active, so ports, transport and addresses stay fixed
// during a call. The owner has to be stored before the confirmation, which is sent to it.
void configure(FsmTask* task, SessionData* d) {
    const auto* c = payload<SipConfig>(task);
    if (!c) {
        warning(__LINE__);
        return;
    }
    d->owner = FsmAddr{uint32_t(c->stackAddr.species), uint32_t(c->stackAddr.instance)};
    d->ua = FsmAddr{uint32_t(c->uaAddr.species), uint32_t(c->uaAddr.instance)};
    d->quirks = c->serverQuirks;
    d->ipVersion = c->profile.ipVersion;
    d->port = c->profile.tcpPortV4;
    d->securePort = c->profile.tlsPortV4;
    d->transport = c->profile.eDefaultTransport;
    copyText(d->firstProxy, sizeof d->firstProxy, c->profile.aszOutboundProxy[0]);
    d->tlsAvailable = c->bTlsAvailable;
    localAddrText(0, d->ipv4, sizeof d->ipv4);
    localAddrText(1, d->ipv6, sizeof d->ipv6);
    postEmpty(task, SIP_Config_Cnf, d->owner);
    setState(d, Ready);
}

// Puts the call fields into their "no call" values. localUri is left alone, so the release in
// Active empties it separately.
void clearCall(SessionData* d) {
    d->userID = d->stackID = -1;
    d->outstandingInfo = 0;
    d->encrypted = 0;
    d->dialogNumber = -1;
}

// Ends the call by a message rather than by clearing the fields on the spot. Only Active handles
// the signal, so the session has to be in that state when it arrives.
void releaseSelf(FsmTask* task) { fsm_sendQuickSelfMsg(task, SIPSession_Release, fsm_getBuf(task, 0)); }

// A rejection the session makes itself; the session frees itself afterwards.
void rejectInvite(FsmTask* task, SessionData* d, const SipCallRef& ref, int kind) {
    MsgBuf* buf;
    auto* r = newPayload<SipSessInviteRej>(task, &buf);
    r->ref = ref;
    SipReason_set(&r->reason, kind, 0, "");
    // Set explicitly because the zeroed payload would otherwise name reference 0.
    r->transferRef = -1;
    send(task, SIP_Invite_Rej, d->owner, buf);
    releaseSelf(task);
}

// Whether the text names a host after its scheme and user part.
bool textHasHost(const char* text) {
    // Looks behind the last '@', else behind the first ':', else at the whole text. "sip:100@" and
    // "sip:" leave nothing and give false, "sip::5060" leaves ":5060" and gives false too, while
    // "sip:100@host" gives true.
    const char* at = strrchr(text, '@');
    const char* rest = at ? at + 1 : strchr(text, ':');
    if (!at && rest) ++rest;
    if (!rest) rest = text;
    return *rest && *rest != ';' && *rest != '>' && *rest != ':';
}

// Builds the user agent's INVITE from the application's texts. An unusable target, a local URI
// that names a host but cannot be decoded, or encryption over plain transport ends in a rejection;
// faulty Reply-To or Referred-By texts are logged and left out.
void inviteReq(FsmTask* task, SessionData* d) {
    const auto* q = payload<SipSessInviteReq>(task);
    if (!q) {
        warning(__LINE__);
        return;
    }
    d->userID = q->ref.userID;
    d->stackID = q->ref.stackID;
    // Entered before the checks because every rejection posts SIPSession_Release, which Ready
    // would treat as unexpected.
    setState(d, Active);
    // 1 only if the request asks for it and TLS is available. The transport test below and
    // buildContact both read the result.
    d->encrypted = q->secure && d->tlsAvailable;
    if (d->encrypted && (d->transport == SIP_DT_TCP || d->transport == SIP_DT_UDP)) {
        fsm_log(logOf(), FSM_LOG_DEBUG,
                "SipSession(ui=%d,s=%d) SIPSESSION_Ready_doSIPInviteReq: Discarding encrypted call since UDP/TCP "
                "has been set",
                d->userID, d->stackID);
        rejectInvite(task, d, q->ref, SIPSESSION_REJ_ENCRYPTION);
        return;
    }
    MsgBuf* buf;
    auto* r = newPayload<SipUaInviteReq>(task, &buf);
    SipUaPayloadPool_init(&r->pool);
    // The pool is part of the payload, so the decoded strings reach the user agent together with
    // the URLs that refer to them.
    StrPool* pool = &r->pool.pool;
    r->ref = q->ref;
    r->bSecure = d->encrypted;
    // All URLs are initialised up front because some may stay unfilled: gruuContact gets no value
    // here, and replyTo and referredBy only from a non-empty text.
    SipUrl_init(&r->from);
    SipUrl_init(&r->to);
    SipUrl_init(&r->requestUri);
    SipUrl_init(&r->replyTo);
    SipUrl_init(&r->referredBy);
    SipUrl_init(&r->gruuContact);
    char local[SIPSESSION_URI_TEXT];
    copyText(local, sizeof local, q->localUri);
    // A local URI that fails to decode is fatal only if it names a host. One without a host, such
    // as "sip:100@", is replaced by a URL holding just the first outbound proxy, or the local
    // address if no proxy is set.
    if (!SipUrl_decodeFromString(&r->from, local, pool, true)) {
        if (textHasHost(local)) {
            warning(__LINE__);
            // The half-built request goes back before rejectInvite allocates its own message.
            fsm_returnMsgBuf(task, buf);
            rejectInvite(task, d, q->ref, SIPSESSION_REJ_BAD_LOCAL);
            return;
        }
        SipUrl_init(&r->from);
        r->from.host = StrPool_addString(pool, d->firstProxy[0] ? d->firstProxy : hostOf(d));
    }
    char text[SIPSESSION_URI_TEXT];
    copyText(text, sizeof text, q->referredBy);
    if (text[0] && !SipUrl_decodeFromString(&r->referredBy, text, pool, true)) {
        fsm_log(logOf(), FSM_LOG_WARNING, "SIPSESSION_Ready_doSIPInviteReq- unable to decode referredBy");
        // Drops whatever the failed decoding left behind, so the field is sent as an empty URL.
        SipUrl_init(&r->referredBy);
    }
    copyText(r->referTo, sizeof r->referTo, q->referToHeaders);
    // Kept for a later referReq in the same call.
    copyText(d->localUri, sizeof d->localUri, local);
    copyText(text, sizeof text, q->targetUri);
    if (!SipUrl_decodeFromString(&r->to, text, pool, true)) {
        fsm_returnMsgBuf(task, buf);
        rejectInvite(task, d, q->ref, SIPSESSION_REJ_BAD_TARGET);
        return;
    }
    // A structure copy: both URLs share their strings, which is fine as they lie in the same
    // payload pool.
    r->requestUri = r->to;
    copyText(text, sizeof text, q->replyTo);
    if (text[0] && !SipUrl_decodeFromString(&r->replyTo, text, pool, true)) {
        fsm_log(logOf(), FSM_LOG_WARNING,
                "SipSession(ui=%d,s=%d) SIPSESSION_Ready_doSIPInviteReq unable to decode Reply-To '%s'", d->userID,
                d->stackID, text);
        SipUrl_init(&r->replyTo);
    }
    // Comes after the From fallback and after encrypted is settled, since the contact takes its
    // user from one and its port from the other.
    buildContact(d, &r->from, &r->contact, pool);
    copyText(r->displayName, sizeof r->displayName, q->displayName);
    SipBody_copy(&r->offer, &q->offer);
    r->profile = 0;
    r->transferMode = q->transfer;
    r->transferRef = q->referCall.stackID;
    r->bSharedLine = q->passFlag;
    r->appearance = q->passInt2;
    send(task, SIPUA_Invite_Req, d->ua, buf);
}

// Starts an incoming call and sends two messages: the user agent learns which session took the
// dialog, then the application gets the INVITE with its URLs written as text.
void inviteInd(FsmTask* task, SessionData* d) {
    const auto* in = payload<SipDialogInviteInd>(task);
    if (!in) {
        warning(__LINE__);
        return;
    }
    d->userID = in->ref.userID;
    d->stackID = in->ref.stackID;
    d->dialogNumber = in->dialogNumber;
    d->encrypted = in->secure;
    setState(d, Active);
    MsgBuf* buf;
    auto* a = newPayload<SipUaDialogAllocated>(task, &buf);
    a->ref = in->ref;
    a->dialogIndex = in->dialogNumber;
    send(task, SIPUA_Dialog_Allocated, d->ua, buf);

    auto* o = newPayload<SipSessInviteInd>(task, &buf);
    // The received URLs refer to strings in the indication's own pool, so they are encoded with
    // that one.
    const StrPool* pool = &in->pool.pool;
    o->ref = in->ref;
    urlText(&in->from, pool, o->from, sizeof o->from);
    urlText(&in->to, pool, o->to, sizeof o->to);
    urlText(&in->requestUri, pool, o->requestUri, sizeof o->requestUri);
    urlText(&in->replyTo, pool, o->replyTo, sizeof o->replyTo);
    urlText(&in->referredBy, pool, o->referredBy, sizeof o->referredBy);
    copyText(o->pAssertedIdentity, sizeof o->pAssertedIdentity, in->pAssertedIdentity);
    copyText(o->remoteDesc, SIPDIALOG_DESC_TEXT + 1 < sizeof o->remoteDesc ? SIPDIALOG_DESC_TEXT : sizeof o->remoteDesc,
             in->remoteDesc);
    o->replaces = in->replaces;
    o->allowUpdate = in->allowUpdate;
    o->replaced = in->replaced;
    // A stackID of -1 means no call is being replaced; hasReplaces then keeps the 0 from
    // newPayload.
    if (in->replaced.stackID != -1) {
        o->hasReplaces = 1;
        fsm_log(logOf(), FSM_LOG_DEBUG, "SipSession(ui=%d,s=%d) CallInd has Replaces!", d->userID, d->stackID);
    }
    SipBody_copy(&o->offer, &in->offer);
    o->secure = in->secure;
    fsm_log(logOf(), FSM_LOG_DEBUG, "SipSession(ui=%d,s=%d) im->secure: %d", d->userID, d->stackID, o->secure);
    o->peer = in->peer;
    o->extensions = in->extensions;
    o->profile = in->profile;
    o->appearancePresent = in->appearancePresent;
    o->appearance = in->appearance;
    o->answerAfter = in->answerAfter;
    send(task, SIP_Invite_Ind, d->owner, buf);
}

// Runs in Ready as well as in Active and changes no state, so a REFER can be passed on without a
// call in progress. The log line then shows the call numbers as -1.
void referInd(FsmTask* task, SessionData* d) {
    const auto* in = payload<SipDialogReferInd>(task);
    if (!in) {
        warning(__LINE__);
        return;
    }
    const StrPool* pool = &in->pool.pool;
    MsgBuf* buf;
    auto* o = newPayload<SipSessReferInd>(task, &buf);
    o->ref = in->ref;
    // Works on a copy, since the indication is read-only and its headers are needed again below.
    SipUrl bare = in->referTo;
    SipUrlHeaders_clear(&bare.headers);
    if (SipUrl_encodeToString(&bare, o->referTo, sizeof o->referTo, pool) <= 0) {
        // The owner has heard nothing of this REFER yet, so the refusal goes back to the user
        // agent. The unused indication is returned first because buf is about to be reused.
        fsm_returnMsgBuf(task, buf);
        auto* rej = newPayload<SipDialogReasonMsg>(task, &buf);
        rej->ref = in->ref;
        SipReason_set(&rej->reason, SIPSESSION_REJ_BAD_LOCAL, 0, "Unable to decode SIPURL");
        send(task, SIPUA_Refer_Rej, d->ua, buf);
        return;
    }
    // The URI headers alone, as they would follow the '?'.
    char full[1024];
    // Encodes the URL again with its headers and keeps what follows the first '?'.
    // "sip:200@host?Replaces=abc" thus yields "sip:200@host" in referTo and "Replaces=abc" here.
    // Without a '?', or if encoding fails, the field stays empty.
    if (SipUrl_encodeToString(&in->referTo, full, sizeof full, pool) > 0) {
        const char* q = strchr(full, '?');
        if (q) copyText(o->referToHeaders, sizeof o->referToHeaders, q + 1);
    }
    // If the URL cannot be written but has a host, the bare host text is passed on instead of
    // nothing.
    if (SipUrl_encodeToString(&in->referredBy, o->referredBy, sizeof o->referredBy, pool) <= 0 && in->referredBy.host)
        copyText(o->referredBy, sizeof o->referredBy, in->referredBy.host);
    copyText(o->pAssertedIdentity, sizeof o->pAssertedIdentity, in->pAssertedIdentity);
    o->focus = in->focus;
    o->referSubscription = in->instance;
    o->flag = in->flag;
    fsm_log(logOf(), FSM_LOG_DEBUG,
            "SipSession(ui=%d,s=%d) received Refer, with ReferTo:'%s' and ReferTo params:'%s' and eventCookie=0x%x",
            d->userID, d->stackID, o->referTo, o->referToHeaders, unsigned(in->ref.cookie));
    send(task, SIP_Refer_Ind, d->owner, buf);
}

// Forwards the application's answer to an incoming call. If the local URI cannot be decoded the
// answer still goes out, but its contact carries no user part and the stored localUri is not
// replaced.
void inviteRes(FsmTask* task, SessionData* d) {
    const auto* q = payload<SipSessInviteRes>(task);
    if (!q) {
        warning(__LINE__);
        return;
    }
    // The answer decides the secure flag from here on. It has to be taken over before
    // buildContact, which chooses the port by it.
    d->encrypted = q->secure;
    fsm_log(logOf(), FSM_LOG_DEBUG,
            "SipSession(ui=%d,s=%d) SIPSESSION_Active_doSIPInviteRes: Setting encryption to: %s", d->userID, d->stackID,
            d->encrypted ? "ACTIVE" : "INACTIVE");
    if (q->ref.userID != d->userID) d->userID = q->ref.userID;
    MsgBuf* buf;
    auto* r = newPayload<SipUaInviteRes>(task, &buf);
    SipUaPayloadPool_init(&r->pool);
    r->ref = q->ref;
    r->bSecure = d->encrypted;
    SipBody_copy(&r->answer, &q->answer);
    SipUrl local;
    SipUrl_init(&local);
    char text[SIPSESSION_URI_TEXT];
    copyText(text, sizeof text, q->localUri);
    if (!SipUrl_decodeFromString(&local, text, &r->pool.pool, true)) {
        fsm_log(logOf(), FSM_LOG_WARNING, "SipSession(ui=%d,s=%d) Cannot decode source in callres", d->userID,
                d->stackID);
        warning(__LINE__);
        SipUrl_init(&local);
    } else {
        copyText(d->localUri, sizeof d->localUri, text);
    }
    buildContact(d, &local, &r->contact, &r->pool.pool);
    SipUrl_init(&r->gruuContact);
    send(task, SIPUA_Invite_Res, d->ua, buf);
}

// Asks the user agent to refer the other party. Texts that cannot be decoded do not stop the
// request; the URL concerned is sent empty after a warning.
void referReq(FsmTask* task, SessionData* d) {
    const auto* q = payload<SipSessReferReq>(task);
    if (!q) {
        warning(__LINE__);
        return;
    }
    MsgBuf* buf;
    auto* r = newPayload<SipUaReferReq>(task, &buf);
    SipUaPayloadPool_init(&r->pool);
    StrPool* pool = &r->pool.pool;
    r->ref = q->ref;
    r->bSecure = d->encrypted;
    SipUrl_init(&r->referTo);
    SipUrl_init(&r->referredBy);
    char text[SIPSESSION_URI_TEXT];
    copyText(text, sizeof text, q->referTo);
    if (text[0] && !SipUrl_decodeFromString(&r->referTo, text, pool, true)) {
        fsm_log(logOf(), FSM_LOG_WARNING, "SipUrl_decodeFromString failed in SIPSESSION_Active_doSIPReferReq");
        SipUrl_init(&r->referTo);
    }
    char by[SIPSESSION_URI_TEXT];
    if (d->localUri[0]) {
        copyText(by, sizeof by, d->localUri);
    } else {
        char host[kAddrText];
        localAddrText(d->ipVersion == SIP_IP_V6 ? 1 : 0, host, sizeof host);
        snprintf(by, sizeof by, "sip:%s", host);
    }
    if (!SipUrl_decodeFromString(&r->referredBy, by, pool, true)) {
        fsm_log(logOf(), FSM_LOG_WARNING, "NetAddr_toURLString failed in SIPSESSION_Active_doSIPReferReq");
        SipUrl_init(&r->referredBy);
    }
    fsm_log(logOf(), FSM_LOG_DEBUG,
            "SipSession(ui=%d,s=%d) Executing Refer in SIPsesion: TransTO='%s', refered By:'%s'", d->userID, d->stackID,
            text, by);
    r->bReplace = q->attended;
    r->replaceStackID = q->replaced.stackID;
    r->bLast = q->last;
    send(task, SIPUA_Refer_Req, d->ua, buf);
}

// Limits how many Info requests may wait for an answer. With a limit of 1 the first raises the
// count to 1 and goes out; a second is refused to the application with SIP_Info_Rej until
// SIPUA_Info_Cnf or SIPUA_Info_Rej lowers the count. A limit of 0 refuses them all.
void infoReq(FsmTask* task, SessionData* d) {
    const auto* q = payload<SipSessSecureBodyMsg>(task);
    if (!q) {
        warning(__LINE__);
        return;
    }
    const int limit = d->quirks.words[SIP_QUIRK_MAX_INFO];
    fsm_log(logOf(), FSM_LOG_DEBUG, "SipSession(ui=%d,s=%d) Max outstanding info messages in this Server mode is: %d",
            d->userID, d->stackID, limit);
    fsm_log(logOf(), FSM_LOG_DEBUG,
            "SipSession(ui=%d,s=%d) This Session has %d outstanding Info messages before this one !", d->userID,
            d->stackID, d->outstandingInfo);
    MsgBuf* buf;
    if (d->outstandingInfo < limit) {
        d->outstandingInfo += 1;
        auto* r = newPayload<SipDialogSecureBodyMsg>(task, &buf);
        r->ref = q->ref;
        r->secure = d->encrypted;
        SipBody_copy(&r->body, &q->body);
        send(task, SIPUA_Info_Req, d->ua, buf);
        return;
    }
    auto* r = newPayload<SipSessReasonMsg>(task, &buf);
    r->ref = q->ref;
    SipReason_set(&r->reason, SIPSESSION_REJ_NO_RESOURCE, 0, "");
    send(task, SIP_Info_Rej, d->owner, buf);
}

void infoAnswered(SessionData* d) {
    // The test keeps the count from going negative when an answer arrives with nothing
    // outstanding, for instance after clearCall has reset it.
    if (d->outstandingInfo > 0) d->outstandingInfo -= 1;
}

// The requests whose output is the call reference and the session's secure byte.
void secureOnly(FsmTask* task, SessionData* d, uint32_t out) {
    // Reads just the leading call reference, so any request record that begins with one will do.
    const auto* q = payload<SipCallRef>(task);
    if (!q) {
        warning(__LINE__);
        return;
    }
    MsgBuf* buf;
    auto* r = newPayload<SipDialogCallRefSecureMsg>(task, &buf);
    r->ref = *q;
    r->secure = d->encrypted;
    send(task, out, d->ua, buf);
}

// Copies nothing but the call reference. The destination is a parameter; indication uses it to
// reach the owner.
void refOnly(FsmTask* task, FsmAddr to, uint32_t out) {
    const auto* q = payload<SipCallRef>(task);
    if (!q) {
        warning(__LINE__);
        return;
    }
    MsgBuf* buf;
    auto* r = newPayload<SipSessRefMsg>(task, &buf);
    r->ref = *q;
    send(task, out, to, buf);
}

// Two input layouts lead to one output record, and hasSecure says which one the signal carries; a
// wrong value would read the body at the wrong place. Both pointers lead into the received
// message, so they are good only while it is being handled. The record sent takes the session's
// secure flag, not the received one.
void bodyToUa(FsmTask* task, SessionData* d, uint32_t out, bool hasSecure) {
    const SipBody* body = nullptr;
    const SipCallRef* ref = nullptr;
    if (hasSecure) {
        const auto* q = payload<SipSessSecureBodyMsg>(task);
        if (q) ref = &q->ref, body = &q->body;
    } else {
        const auto* q = payload<SipSessBodyMsg>(task);
        if (q) ref = &q->ref, body = &q->body;
    }
    if (!ref) {
        warning(__LINE__);
        return;
    }
    MsgBuf* buf;
    auto* r = newPayload<SipDialogSecureBodyMsg>(task, &buf);
    r->ref = *ref;
    r->secure = d->encrypted;
    SipBody_copy(&r->body, body);
    send(task, out, d->ua, buf);
}

// The user agent reports a refused update as a bare number, which is turned into a reason here.
// Kind 2, for example, becomes status 500 with its text, while kind 1 and any unlisted value get
// an empty text.
void updateRejReason(SipReason* r, int32_t kind) {
    switch (kind) {
    case 0: SipReason_set(r, 6, 0, "Response timed-out"); break;
    case 2: SipReason_set(r, 0, 500, "Too Early, need to finish Invite first"); break;
    case 3: SipReason_set(r, 6, 0, "Remotedly Rejected"); break;
    default: SipReason_set(r, 6, 0, "");
    }
}

// The user agent's indications.
bool indication(FsmTask* task, SessionData* d) {
    // True means the signal belongs to this group, even if its payload was unusable: those cases
    // break out of the switch to the warning and are then finished. False lets Active hand the
    // signal on to Common.
    MsgBuf* buf;
    switch (task->signal) {
    case SIPUA_Invite_Cnf: {
        const auto* in = payload<SipDialogInviteCnf>(task);
        if (!in) break;
        auto* o = newPayload<SipSessInviteCnf>(task, &buf);
        o->ref = in->ref;
        copyText(o->remoteDesc, SIPDIALOG_DESC_TEXT, in->remoteDesc);
        copyText(o->requestUri, sizeof o->requestUri, in->requestUri);
        o->carried = in->spare;
        copyText(o->contact, sizeof o->contact, in->contact);
        copyText(o->replyTo, sizeof o->replyTo, in->replyTo);
        copyText(o->pAssertedIdentity, sizeof o->pAssertedIdentity, in->pAssertedIdentity);
        o->replaces = in->replaces;
        o->allowUpdate = in->allowUpdate;
        SipBody_copy(&o->answer, &in->answer);
        o->secure = d->encrypted;
        o->peer = in->peer;
        send(task, SIP_Invite_Cnf, d->owner, buf);
        return true;
    }
    case SIPUA_Invite_Rej: {
        const auto* in = payload<SipDialogInviteRej>(task);
        if (!in) break;
        auto* o = newPayload<SipSessInviteRej>(task, &buf);
        o->ref = in->ref;
        o->reason = in->reason;
        copyText(o->errorInfo, sizeof o->errorInfo, in->errorInfo);
        o->retryBits = in->retryBits;
        o->transferRef = in->transferRef;
        o->dialogEvent = in->dialogEvent;
        send(task, SIP_Invite_Rej, d->owner, buf);
        return true;
    }
    case SIPUA_Invite_Res_Ack: {
        const auto* in = payload<SipDialogInviteResAck>(task);
        if (!in) break;
        fsm_log(logOf(), FSM_LOG_DEBUG, "SipSession(ui=%d,s=%d) InviteREsAck for ID: %d,%d", d->userID, d->stackID,
                in->ref.userID, in->ref.stackID);
        auto* o = newPayload<SipSessInviteResAck>(task, &buf);
        o->ref = in->ref;
        o->replaces = in->replaces;
        o->allowUpdate = in->allowUpdate;
        SipBody_copy(&o->body, &in->body);
        o->secure = d->encrypted;
        send(task, SIP_Invite_Res_Ack, d->owner, buf);
        return true;
    }
    case SIPUA_Prov_Ind: {
        const auto* in = payload<SipDialogProvInd>(task);
        if (!in) break;
        auto* o = newPayload<SipSessProvInd>(task, &buf);
        o->ref = in->ref;
        o->status = in->status;
        SipBody_copy(&o->body, &in->body);
        o->secure = d->encrypted;
        send(task, SIP_Prov_Ind, d->owner, buf);
        return true;
    }
    case SIPUA_Refer_Cnf: refOnly(task, d->owner, SIP_Refer_Cnf); return true;
    case SIPUA_Bye_Cnf: refOnly(task, d->owner, SIP_Bye_Cnf); return true;
    case SIPUA_Update_Req_Ind: refOnly(task, d->owner, SIP_Update_Req_Ind); return true;
    case SIPUA_Refer_Rej: {
        const auto* in = payload<SipDialogReasonMsg>(task);
        if (!in) break;
        auto* o = newPayload<SipSessReferRej>(task, &buf);
        o->ref = in->ref;
        o->reason = in->reason;
        send(task, SIP_Refer_Rej, d->owner, buf);
        return true;
    }
    case SIPUA_NotifyRefer_Ind: {
        const auto* in = payload<SipDialogNotifyReferInd>(task);
        if (!in) break;
        auto* o = newPayload<SipSessNotifyReferInd>(task, &buf);
        // This record carries the three parts of the call reference as separate fields, so the
        // reference is put together here.
        o->ref = SipCallRef{in->userID, in->stackID, in->id3};
        o->status = in->status;
        copyText(o->reason, sizeof o->reason, in->reason);
        send(task, SIP_NotifyRefer_Ind, d->owner, buf);
        return true;
    }
    case SIPUA_Bye_Ind: {
        const auto* in = payload<SipDialogReasonMsg>(task);
        if (!in) break;
        auto* o = newPayload<SipSessByeMsg>(task, &buf);
        o->ref = in->ref;
        o->secure = d->encrypted;
        o->reason = in->reason;
        send(task, SIP_Bye_Ind, d->owner, buf);
        return true;
    }
    case SIPUA_Internal_Exception: {
        const auto* in = payload<SipDialogInternalException>(task);
        if (!in) break;
        auto* o = newPayload<SipSessException>(task, &buf);
        o->ref = in->ref;
        o->exception = in->exception;
        send(task, SIP_Internal_Exception, d->owner, buf);
        return true;
    }
    case SIPUA_Update_Ind: {
        const auto* in = payload<SipDialogAnswerMsg>(task);
        if (!in) break;
        auto* o = newPayload<SipSessUpdateInd>(task, &buf);
        o->ref = in->ref;
        o->secure = d->encrypted;
        SipBody_copy(&o->offer, &in->body);
        o->replaces = in->replaces;
        o->allowUpdate = in->allowUpdate;
        o->peer = in->peer;
        send(task, SIP_Update_Ind, d->owner, buf);
        return true;
    }
    case SIPUA_Update_Cnf: {
        const auto* in = payload<SipDialogAnswerMsg>(task);
        if (!in) break;
        auto* o = newPayload<SipSessUpdateCnf>(task, &buf);
        o->ref = in->ref;
        SipBody_copy(&o->answer, &in->body);
        o->replaces = in->replaces;
        o->allowUpdate = in->allowUpdate;
        o->secure = d->encrypted;
        o->peer = in->peer;
        send(task, SIP_Update_Cnf, d->owner, buf);
        return true;
    }
    // Both signals have the same payload and differ in two points: only the Info answer lowers the
    // outstanding count, and each has its own output signal.
    case SIPUA_Update_Res_Ack:
    case SIPUA_Info_Cnf: {
        const auto* in = payload<SipDialogBodyMsg>(task);
        if (!in) break;
        if (task->signal == SIPUA_Info_Cnf) infoAnswered(d);
        auto* o = newPayload<SipSessBodySecureMsg>(task, &buf);
        o->ref = in->ref;
        SipBody_copy(&o->body, &in->body);
        o->secure = d->encrypted;
        send(task, task->signal == SIPUA_Info_Cnf ? SIP_Info_Cnf : SIP_Update_Res_Ack, d->owner, buf);
        return true;
    }
    case SIPUA_Update_Rej: {
        const auto* in = payload<SipDialogUpdateRej>(task);
        if (!in) break;
        auto* o = newPayload<SipSessUpdateRej>(task, &buf);
        o->ref = in->ref;
        updateRejReason(&o->reason, in->kind);
        o->secure = d->encrypted;
        send(task, SIP_Update_Rej, d->owner, buf);
        return true;
    }
    case SIPUA_Info_Rej: {
        const auto* in = payload<SipDialogReasonMsg>(task);
        if (!in) break;
        // A refusal is an answer too and frees a place under the Info limit.
        infoAnswered(d);
        auto* o = newPayload<SipSessReasonMsg>(task, &buf);
        o->ref = in->ref;
        o->reason = in->reason;
        send(task, SIP_Info_Rej, d->owner, buf);
        return true;
    }
    default: return false;
    }
    warning(__LINE__);
    return true;
}

// The application's requests.
bool request(FsmTask* task, SessionData* d) {
    // Follows the same convention as indication: true for every signal of this group, also after a
    // short payload was logged, and false for the rest.
    MsgBuf* buf;
    switch (task->signal) {
    case SIP_Alert_Req: secureOnly(task, d, SIPUA_Alert_Req); return true;
    case SIP_Update_Dny: secureOnly(task, d, SIPUA_Update_Dny); return true;
    case SIP_Info_Res: secureOnly(task, d, SIPUA_Info_Res); return true;
    case SIP_Refer_Res: secureOnly(task, d, SIPUA_Refer_Res); return true;
    case SIP_Refer_Dny: secureOnly(task, d, SIPUA_Refer_Dny); return true;
    case SIP_Bye_Req: {
        const auto* q = payload<SipSessByeMsg>(task);
        if (!q) break;
        auto* r = newPayload<SipDialogByeReq>(task, &buf);
        r->ref = q->ref;
        r->secure = d->encrypted;
        r->reason = q->reason;
        send(task, SIPUA_Bye_Req, d->ua, buf);
        return true;
    }
    case SIP_Invite_Res: inviteRes(task, d); return true;
    case SIP_Invite_Dny: {
        const auto* q = payload<SipSessInviteDny>(task);
        if (!q) break;
        auto* r = newPayload<SipUaInviteDny>(task, &buf);
        r->ref = q->ref;
        r->bSecure = d->encrypted;
        // Gives the user agent back the number that came with the incoming INVITE.
        r->dialogIndex = d->dialogNumber;
        r->reason = q->reason;
        copyText(r->forward, sizeof r->forward, q->forward);
        send(task, SIPUA_Invite_Dny, d->ua, buf);
        return true;
    }
    // The payload of this signal has no secure byte, hence false; the two update signals below use
    // the layout that has one.
    case SIP_Invite_Cnf_Ack: bodyToUa(task, d, SIPUA_Invite_Cnf_Ack, false); return true;
    case SIP_Update_Cnf_Ack: bodyToUa(task, d, SIPUA_Update_Cnf_Ack, true); return true;
    case SIP_Update_Res: bodyToUa(task, d, SIPUA_Update_Res, true); return true;
    case SIP_Refer_Req: referReq(task, d); return true;
    case SIP_Update_Req: {
        const auto* q = payload<SipSessUpdateReq>(task);
        if (!q) break;
        auto* r = newPayload<SipDialogUpdateReq>(task, &buf);
        r->ref = q->ref;
        r->secure = d->encrypted;
        SipBody_copy(&r->offer, &q->offer);
        r->kind = q->kind;
        send(task, SIPUA_Update_Req, d->ua, buf);
        return true;
    }
    case SIP_Info_Req: infoReq(task, d); return true;
    case SIP_Info_Dny: {
        const auto* q = payload<SipSessInfoDny>(task);
        if (!q) break;
        auto* r = newPayload<SipDialogInfoDny>(task, &buf);
        r->ref = q->ref;
        r->secure = d->encrypted;
        r->reason = q->reason;
        copyText(r->contentType, SIP_REASON_TEXT_SIZE, q->contentType);
        send(task, SIPUA_Info_Dny, d->ua, buf);
        return true;
    }
    case SIP_Notify_Req: {
        // The received buffer itself is passed on under the same signal, without a copy or a look
        // at its contents. If it cannot be delivered it is returned here.
        MsgBuf* in = task->msg;
        if (in && !fsm_sendMsg(task, SIP_Notify_Req, d->ua.specId, d->ua.instance, in)) fsm_returnMsgBuf(task, in);
        return true;
    }
    default: return false;
    }
    warning(__LINE__);
    return true;
}

void Common(FsmTask* task) {
    SessionData* d = privOf(task);
    switch (task->signal) {
    // No other handler takes the reset, so it works in every state, even in the middle of a call.
    case SIP_Reset_To_Idle_Req: {
        const FsmAddr owner = d->owner, ua = d->ua;
        const FsmAddr self = d->self;
        // memset also wipes the current state, which setState hands to the runtime for the
        // transition, so it is saved and put back along with the addresses.
        const FsmStateJob state = d->state;
        memset(d, 0, sizeof *d);
        d->state = state;
        d->self = self;
        d->owner = owner;
        d->ua = ua;
        // Needed after the memset because the call numbers mean "none" at -1, not at 0.
        clearCall(d);
        d->ipVersion = SIP_IP_UNDEFINED;
        // A session that was never configured has no owner, so the confirmation goes to whoever
        // sent the reset.
        postEmpty(task, SIP_Reset_To_Idle_Cnf, d->owner.specId != FSM_NO_ID ? d->owner : task->sender);
        setState(d, Idle);
        return;
    }
    case CMD_Ignore: return;
    default: fsm_unexpectedMsg(task, task->msg);
    }
}

// Without a configuration there is no address to send to, so calls are not accepted here.
void Idle(FsmTask* task) {
    SessionData* d = privOf(task);
    switch (task->signal) {
    case SIP_Int_Config_Req: configure(task, d); return;
    default: Common(task);
    }
}

// Configured and without a call. An INVITE from either side moves the session to Active; a REFER
// is passed on and a new configuration replaces the old one, both leaving it in Ready.
void Ready(FsmTask* task) {
    SessionData* d = privOf(task);
    switch (task->signal) {
    case SIP_Int_Config_Req: configure(task, d); return;
    case SIP_Invite_Req: inviteReq(task, d); return;
    case SIPUA_Invite_Ind: inviteInd(task, d); return;
    case SIPUA_Refer_Ind: referInd(task, d); return;
    default: Common(task);
    }
}

void Active(FsmTask* task) {
    SessionData* d = privOf(task);
    switch (task->signal) {
    case SIPUA_Refer_Ind: referInd(task, d); return;
    // The user agent's end of the call takes the same path as a rejected INVITE: a release message
    // to itself, handled just below.
    case SIPUA_Term_Ind: releaseSelf(task); return;
    case SIPSession_Release:
        // The fields are cleared and Ready is entered before the owner is told, so a new call sent
        // in response finds the session able to take it.
        clearCall(d);
        d->localUri[0] = '\0';
        setState(d, Ready);
        postEmpty(task, SIPSession_Release, d->owner);
        return;
    default:
        // Each function returns false for signals outside its group, so Common sees only what
        // neither of them knows.
        if (request(task, d) || indication(task, d)) return;
        Common(task);
    }
}

// g_malloc0 leaves texts empty and flags 0; only values whose "none" is not zero are then set by
// hand.
void construct(FsmTask* task) {
    auto* d = static_cast<SessionData*>(g_malloc0(sizeof(SessionData)));
    d->self = task->self;
    d->state = Idle;
    d->owner = d->ua = FsmAddr{FSM_NO_ID, FSM_NO_ID};
    clearCall(d);
    d->ipVersion = SIP_IP_UNDEFINED;
    task->privData = d;
}

void destruct(FsmTask* task) {
    // Enough on its own, since the record owns nothing else; g_free also accepts null.
    g_free(task->privData);
    task->privData = nullptr;
}

// These four bind the runtime's generic table functions to this species' kStates. The last two get
// the instance record untyped, which works because its first member is the state.
const char* stateName(int index) { return fsm_stateTableName(kStates, kStateCount, index); }
int stateIndex(const char* name) { return fsm_stateTableIndex(kStates, kStateCount, name); }
int stateCurrent(const void* priv) { return fsm_stateTableCurrent(kStates, kStateCount, priv); }
void stateSet(void* priv, int index) { fsm_stateTableSet(kStates, kStateCount, priv, index); }

}  // namespace

const SPEC_DESC SipSession_specDesc = {fsm_runStateJob, construct,    destruct, stateName,
                                       stateIndex,      stateCurrent, stateSet};
