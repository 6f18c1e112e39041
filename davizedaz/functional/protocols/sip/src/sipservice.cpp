// The service species: SERVICE requests with consecutive CSeq numbers on one
// Call-ID and From tag, their final answers and the GRUU for the presence
// client. Nothing in this system registers a presence client, so what would
// go to it is dropped with a warning.
#include <glib.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "sip/sipconfig.h"
#include "sip/sipmodule.h"
#include "sip/sipservice.h"
#include "sip/sipshared.h"
#include "sip/siptrans.h"
#include "sip/sipuabuild.h"
#include "sipevnotifycommon.h"
#include "sipfsmhelpers.h"

namespace {

using sipspecies::payload;

// Sends SERVICE requests through the user agent and passes their answers, plus a received GRUU, to
// a presence address. configure must come first: it stores the addresses, proxy and Call-ID and
// moves the instance from Idle to Active, the one state where requests, answers and the GRUU are
// handled. doServiceReq has buildService fill the message inside the outgoing transaction record,
// and the answer comes back as SIPTrans_Cnf to doTransCnf. From tag and CSeq are drawn once in
// construct and outlive a reconfiguration, whereas each configuration with a usable IP version
// makes a new Call-ID.
struct ServiceData {
    FsmStateJob state;  // first: the runtime's generic state operations read it
    FsmAddr self;
    int32_t cseq;
    FsmAddr uaAddr;
    FsmAddr presenceAddr;
    char callId[100];
    SipServerQuirks quirks;
    int32_t ipVersion;
    char firstProxy[SIP_OUTBOUND_TEXT];
    char fromTag[100];
    char gruu[SIPSERVICE_GRUU_TEXT];
    char instance[SIPSERVICE_INSTANCE_TEXT];
    SipConfig* config;  // heap copy of the last configuration (its ports and transport make the Contact)
};

LogModule* logOf() { return fsm_getLogModule("SipStack"); }

// Declared ahead because kStates needs the handlers' addresses, while the handlers themselves
// reach kStates through setState.
void Common(FsmTask* task);
void Idle(FsmTask* task);
void Active(FsmTask* task);

const FsmStateRow kStates[] = {{0, "Common", Common}, {1, "Idle", Idle}, {2, "Active", Active}};
// Has to change together with the rows of kStates, since setState hands both to the runtime's
// table function.
constexpr int kStateCount = 3;

ServiceData* privOf(FsmTask* task) { return static_cast<ServiceData*>(task->privData); }

void setState(ServiceData* d, FsmStateJob next) { fsm_stateTableEnter(kStates, kStateCount, d->self, &d->state, next); }

void warning(int line) { fsm_log(logOf(), FSM_LOG_WARNING, "SIP_WARNING, File: %s, Line %d\n", "sipservicefsm", line); }

// The presence client's results; there is none to take them in this system.
bool presenceKnown(FsmTask* task, ServiceData* d, uint32_t signal) {
    // An address counts only if it was configured and the runtime still verifies it. The first
    // test covers the FSM_NO_ID that construct sets. On false the drop is already logged, so
    // callers simply return, and they ask before they take a buffer.
    if (d->presenceAddr.specId != FSM_NO_ID && fsm_verifyAddr(task->globData, d->presenceAddr)) return true;
    fsm_log(logOf(), FSM_LOG_WARNING, "SipService: no presence client registered; %s dropped",
            fsm_getSignalName(signal));
    return false;
}

// Runs in Idle and again in Active, so everything taken from the configuration is overwritten on a
// repeat. A payload that is missing or too short changes nothing and leaves the state as it was.
void configure(FsmTask* task, ServiceData* d) {
    const auto* c = payload<SipConfig>(task);
    if (!c) {
        warning(__LINE__);
        return;
    }
    d->uaAddr = FsmAddr{uint32_t(c->uaAddr.species), uint32_t(c->uaAddr.instance)};
    d->presenceAddr = FsmAddr{uint32_t(c->presenceAddr.species), uint32_t(c->presenceAddr.instance)};
    d->ipVersion = c->profile.ipVersion;
    SipEvCommon_copyText(d->firstProxy, sizeof d->firstProxy, c->profile.aszOutboundProxy[0]);
    d->quirks = c->serverQuirks;
    SipEvCommon_copyText(d->instance, sizeof d->instance, c->instanceId);
    // Allocated at the first configuration and reused by later ones; destruct frees it. g_malloc
    // ends the process rather than return null, so there is no check.
    if (!d->config) d->config = static_cast<SipConfig*>(g_malloc(sizeof(SipConfig)));
    SipConfig_copy(d->config, c);
    if (d->ipVersion == SIP_IP_UNDEFINED)
        fsm_log(logOf(), FSM_LOG_WARNING, "SipService F IP address type undefined)");
    else if (d->ipVersion < SIP_IP_V4 || d->ipVersion > SIP_IP_BOTH)
        fsm_log(logOf(), FSM_LOG_WARNING, "SipService F IP address type unknown (FIX ME!)");
    else
        SIPUA_generateCallID(d->callId, sizeof d->callId, SipEvCommon_localAddrText(d->ipVersion).c_str());
    setState(d, Active);
}

// Adds a From or To header. A URI that cannot be set is only logged and the request goes on. If
// the header exists but its URL names no host, the first outbound proxy becomes the host, copied
// into the message's own pool so that it lives as long as the message.
void addParty(ServiceData* d, SipMsg* msg, int id, const char* uri, const char* tag) {
    if (!SipEvCommon_setParty(msg, id, uri, tag))
        fsm_log(logOf(), FSM_LOG_WARNING, "SipService F Trying to send SERVICE with invalid URI: '%s'", uri);
    SipHdrSlot* slot = SipMsg_getHeader(msg, id);
    if (slot && !SipUrl_hasHost(&slot->nameAddr.nameAddr.url) && d->firstProxy[0])
        slot->nameAddr.nameAddr.url.host = StrPool_addString(&msg->pool, d->firstProxy);
}

// Fills a message that the caller left uninitialised, so SipMsg_initRequest has to come first.
// From and To are added before the request line, because the line copies the To URL, including a
// host that addParty may have filled in from the proxy.
void buildService(ServiceData* d, const SipServiceReq* q, SipMsg* msg) {
    SipMsg_initRequest(msg);
    SipMsg_setMethod(msg, SIPMETHOD_SERVICE);
    addParty(d, msg, SIPHDR_FROM, q->fromUri, d->fromTag);
    addParty(d, msg, SIPHDR_TO, q->toUri, nullptr);
    const SipHdrSlot* to = SipMsg_getHeader(msg, SIPHDR_TO);
    if (to) {
        const SipUrl& t = to->nameAddr.nameAddr.url;
        // Host and user are shared with the To header, not duplicated; both belong to the same
        // message and so to the same pool.
        SipUrl* r = &msg->line.req.url;
        r->bSecure = t.bSecure;
        r->host = t.host;
        r->user = t.user;
        r->port = t.port;
    }
    SipEvCommon_setCallId(msg, d->callId);
    SipEvCommon_setCSeq(msg, d->cseq, SIPMETHOD_SERVICE);
    // The number is used up here, before the send, so a request that cannot be delivered still
    // leaves a gap of one.
    d->cseq += 1;

    for (const SipCapabilityRow& row : SIPUA_allowTable()->rows)
        if (row.name && row.enabled) SipEvCommon_addText(msg, SIPHDR_ALLOW, row.name);
    SipMsg_setCommaList(msg, SIPHDR_ALLOW);
    for (const SipCapabilityRow& row : SIPUA_supportedTable()->rows)
        if (row.name && row.enabled) SipEvCommon_addText(msg, SIPHDR_SUPPORTED, row.name);
    SipMsg_setCommaList(msg, SIPHDR_SUPPORTED);

    if (d->ipVersion == SIP_IP_UNDEFINED) {
        fsm_log(logOf(), FSM_LOG_WARNING, "SipService F IP address type undefined");
    } else if (d->ipVersion < SIP_IP_V4 || d->ipVersion > SIP_IP_BOTH) {
        fsm_log(logOf(), FSM_LOG_WARNING, "SipService F IP address type unknown (FIX ME!)");
    } else if (!SipEvCommon_addVia(msg, d->ipVersion)) {
        warning(__LINE__);
    }
    SipBody body;
    SipBody_copy(&body, &q->body);
    // A body without a length is measured from its text, at most SIP_BODY_MAX bytes: length 0 with
    // the text "abc" becomes 3. A positive length is kept as given.
    if (body.length <= 0) body.length = int32_t(strnlen(body.text, SIP_BODY_MAX));
    SipEvCommon_setBody(msg, &body);
}

void doServiceReq(FsmTask* task, ServiceData* d) {
    const auto* q = payload<SipServiceReq>(task);
    if (!q) {
        warning(__LINE__);
        return;
    }
    // The struct keyword is needed because the same name is also the signal passed to fsm_sendMsg
    // below.
    MsgBuf* buf = fsm_getBuf(task, sizeof(struct SIPUA_Trans_Req));
    auto* r = static_cast<struct SIPUA_Trans_Req*>(fsm_msgData(buf));
    // Clears only the fields before msg; buildService initialises the message itself.
    memset(r, 0, offsetof(struct SIPUA_Trans_Req, msg));
    r->transId = -1;
    // Puts the instance number above the low 15 bits: instance 2 gives 0x10000, so the cookie is
    // 0x60010001. Numbers below 16384 stay clear of the fixed high bits and so give distinct
    // cookies.
    r->cookie = int32_t((uint32_t(d->self.instance) << 15) | 0x60000001u);
    r->profile = 0;
    buildService(d, q, &r->msg);
    r->bSecure = 0;
    r->bKeepRouting = 0;
    // A failed send leaves the buffer with this function, which has to give it back.
    if (!fsm_sendMsg(task, SIPUA_Trans_Req, d->uaAddr.specId, d->uaAddr.instance, buf)) {
        warning(__LINE__);
        fsm_returnMsgBuf(task, buf);
    }
}

// Reduces the final answer to status code, body and the secure flag. Without a valid presence
// address the answer ends here.
void doTransCnf(FsmTask* task, ServiceData* d) {
    const auto* u = payload<SipTransUserMsg>(task);
    if (!u) {
        warning(__LINE__);
        return;
    }
    if (!presenceKnown(task, d, SIP_Service_Cnf)) return;
    MsgBuf* buf = fsm_getBuf(task, sizeof(SipServiceCnf));
    auto* c = static_cast<SipServiceCnf*>(fsm_msgData(buf));
    memset(c, 0, sizeof *c);
    c->flag = u->bSecure;
    c->status = SipMsg_getStatusCode(&u->Msg);
    SipBody_fromMsg(&c->body, &u->Msg);
    if (!fsm_sendMsg(task, SIP_Service_Cnf, d->presenceAddr.specId, d->presenceAddr.instance, buf))
        fsm_returnMsgBuf(task, buf);
}

void doSetGruu(FsmTask* task, ServiceData* d) {
    // The payload is an int32_t followed by text, so anything shorter than the integer is refused
    // before the subtraction for room could wrap.
    if (!task->msg || task->msg->len < sizeof(int32_t)) {
        warning(__LINE__);
        return;
    }
    const char* text = static_cast<const char*>(fsm_msgData(task->msg)) + sizeof(int32_t);
    const size_t room = task->msg->len - sizeof(int32_t);
    // The text need not be terminated: the scan stops at the end of the message or one byte short
    // of the GRUU buffer, whichever is nearer. A message of exactly 4 bytes gives room 0 and an
    // empty GRUU.
    const size_t n = strnlen(text, room < SIPSERVICE_GRUU_TEXT - 1 ? room : SIPSERVICE_GRUU_TEXT - 1);
    memcpy(d->gruu, text, n);
    d->gruu[n] = '\0';
    // The GRUU is stored before this test, so it is kept even when there is no one to tell.
    if (!presenceKnown(task, d, SIP_Service_Config_Ind)) return;
    MsgBuf* buf = fsm_getBuf(task, sizeof(SipServiceConfigInd));
    auto* c = static_cast<SipServiceConfigInd*>(fsm_msgData(buf));
    memset(c, 0, sizeof *c);
    SipEvCommon_copyText(c->gruu, sizeof c->gruu, d->gruu);
    SipEvCommon_copyText(c->instance, sizeof c->instance, d->instance);
    if (!fsm_sendMsg(task, SIP_Service_Config_Ind, d->presenceAddr.specId, d->presenceAddr.instance, buf))
        fsm_returnMsgBuf(task, buf);
}

void Common(FsmTask* task) {
    if (task->signal == CMD_Ignore) return;
    fsm_unexpectedMsg(task, task->msg);
}

void Idle(FsmTask* task) {
    ServiceData* d = privOf(task);
    switch (task->signal) {
    case SIP_Int_Config_Req: configure(task, d); return;
    default: Common(task);
    }
}

void Active(FsmTask* task) {
    ServiceData* d = privOf(task);
    switch (task->signal) {
    case SIP_Int_Config_Req: configure(task, d); return;
    case SIP_Service_Req: doServiceReq(task, d); return;
    case SIPTrans_Cnf: doTransCnf(task, d); return;
    case SIPUA_Set_Gruu: doSetGruu(task, d); return;
    case SIP_Reset_To_Idle_Req: return;
    default: Common(task);
    }
}

void construct(FsmTask* task) {
    auto* d = static_cast<ServiceData*>(g_malloc0(sizeof(ServiceData)));
    d->self = task->self;
    d->state = Idle;
    // One 16-bit draw supplies both bytes. For 0x00ff the high byte 0 becomes 1 and the low byte
    // 255 becomes 255 % 254 + 1 = 2, giving 0x0102 = 258. The start lies between 257 and 65278, so
    // it is never 0.
    const uint16_t r = SIP_random16();
    // Two random bytes, each 1 to 254.
    d->cseq = int32_t(((((r >> 8) & 0xff) % 254 + 1) << 8) | ((r & 0xff) % 254 + 1));
    d->uaAddr = d->presenceAddr = FsmAddr{FSM_NO_ID, FSM_NO_ID};
    d->ipVersion = SIP_IP_UNDEFINED;
    SIP_generateTag(d->fromTag, sizeof d->fromTag);
    task->privData = d;
}

void destruct(FsmTask* task) {
    ServiceData* d = privOf(task);
    if (!d) return;
    // Null if no configuration ever arrived, which g_free accepts.
    g_free(d->config);
    g_free(d);
    task->privData = nullptr;
}

using States = sipspecies::StateTable<kStates>;

}  // namespace

const SPEC_DESC SipService_specDesc = {fsm_runStateJob, construct, destruct, States::name, States::index, States::current, States::set};
