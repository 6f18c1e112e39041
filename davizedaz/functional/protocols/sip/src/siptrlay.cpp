// The transaction layer: gives each new transaction an instance, routes what
// belongs to a transaction to it, passes what belongs to none to the user,
// answers 480 while a configuration waits for the transactions to drain, and
// carries configuration and reset down to the transactions and the transport.
#include <glib.h>

#include <cstring>

#include "sip/sipmodule.h"
#include "sip/siptrans.h"
#include "siptransmap.h"
#include "sipfsmhelpers.h"

namespace {

using sipspecies::forward;
using sipspecies::newBuf;
using sipspecies::payload;
using sipspecies::post;

// Both 480 answers carry this in Retry-After: the one while a configuration waits and the one when
// no transaction instance is free. RFC 3261 counts that header in seconds.
constexpr uint32_t kRetryAfterSeconds = 30;
const char kConfiguringPhrase[] = "Configuration in Progess";  // the peers' logs know this spelling
const char kNoTransactionPhrase[] = "Unable to process request";

// iCount serves two separate rounds, configuring the transactions one after another and collecting
// their reset confirmations, and starts from zero in each. bConfigPending holds back new work
// until Map has all SIPTRANS_COUNT instances free. Config is owned here: grown in configure, freed
// at the end of a reset and in destruct.
struct SipTrLayData {
    FsmStateJob state;  // first: the runtime's generic state operations read it
    LogModule* log;
    FsmAddr self;
    uint8_t bConfigPending;
    int32_t iCount;
    void* Config;  // the last configuration as it came
    uint32_t ConfigLen;
    FsmAddr TransportAddr;
    FsmAddr UserAddr;
    SipTransMap Map;
};

void Common(FsmTask* task);
void Idle(FsmTask* task);
void WaitTransCfg(FsmTask* task);
void WaitTrnspCfg(FsmTask* task);
void WaitTransIdle(FsmTask* task);
void WaitTranspIdle(FsmTask* task);
void Ready(FsmTask* task);

// setState and the species operations at the end work from this table, so a new state needs a row
// before it can be entered. Common has a row too, but no setState call enters it: the other
// handlers call it for signals they don't take themselves.
const FsmStateRow kStates[] = {
    {0, "Common", Common},
    {1, "Idle", Idle},
    {2, "Wait_Trans_Cfg", WaitTransCfg},
    {3, "Wait_Trnsp_Cfg", WaitTrnspCfg},
    {4, "Wait_Trans_Idle", WaitTransIdle},
    {5, "Wait_Transp_Idle", WaitTranspIdle},
    {6, "Ready", Ready},
};
constexpr int kStateCount = int(sizeof kStates / sizeof kStates[0]);

SipTrLayData* privOf(FsmTask* task) { return static_cast<SipTrLayData*>(task->privData); }

void setState(SipTrLayData* p, FsmStateJob next) {
    fsm_stateTableEnter(kStates, kStateCount, p->self, &p->state, next);
}

// A transaction id is both the index into Map and the instance number of the species that serves
// it. An id that came in a message must pass SipTransMap_isUsed before it is turned into an
// address here.
FsmAddr transAddr(int index) { return FsmAddr{SPEC_SipTrans, uint32_t(index)}; }

// Each receiver gets a fresh copy from the stored configuration, because the pass is spread over
// many signals and the message that brought the configuration is not the one being handled by
// then. The copy is skipped for a length of zero, when Config may be null.
void sendConfig(FsmTask* task, SipTrLayData* p, FsmAddr dest) {
    MsgBuf* buf = fsm_getBuf(task, p->ConfigLen);
    if (p->ConfigLen) memcpy(fsm_msgData(buf), p->Config, p->ConfigLen);
    post(task, SIP_Int_Config_Req, dest, buf);
}

// Starts a chain that WaitTransCfg carries on, one receiver per confirmation. With four instances
// it would run like this: instance 0 is configured here, confirmations 1 to 3 send to instances 1
// to 3, and the fourth makes iCount 4 and sends to the transport. Clearing the flag keeps
// transactionEnded from starting the same pass twice.
void startConfigPass(FsmTask* task, SipTrLayData* p) {
    p->iCount = 0;
    p->bConfigPending = 0;
    sendConfig(task, p, transAddr(0));
    setState(p, WaitTransCfg);
}

// An empty message, or one that sipTrans_config refuses, is logged and changes nothing: the state,
// the stored configuration and the addresses stay as they were. A configuration naming another
// layer instance only gets a warning and is still taken.
void configure(FsmTask* task, SipTrLayData* p) {
    const uint32_t len = task->msg ? task->msg->len : 0;
    const SipConfig* cfg = len ? sipTrans_config(fsm_msgData(task->msg), len) : nullptr;
    if (!cfg) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrLay() E configuration too short (%u bytes)", len);
        return;
    }
    fsm_setLogLevel(p->log, fsm_logLevelFromTrace(task));
    if (uint32_t(cfg->trLayAddr.species) != p->self.specId || uint32_t(cfg->trLayAddr.instance) != p->self.instance)
        fsm_log(p->log, FSM_LOG_WARNING, "SipTrLay() the configuration names another transaction layer");
    // The whole message is kept, since the transactions and the transport read it as well. A
    // second configuration that comes while one waits replaces it, so the pass hands out the
    // latest.
    p->Config = g_realloc(p->Config, len);
    memcpy(p->Config, fsm_msgData(task->msg), len);
    p->ConfigLen = len;
    p->TransportAddr = sipTrans_addr(cfg->trnspAddr);
    p->UserAddr = sipTrans_addr(cfg->uaAddr);
    // The new addresses count at once, but the pass itself needs all instances free. If even one
    // is in use, the flag is set and transactionEnded starts the pass when the last one is
    // released.
    if (p->Map.iFreeCount == SIPTRANS_COUNT)
        startConfigPass(task, p);
    else
        p->bConfigPending = 1;
}

// All instances are told, in use or not, so WaitTransIdle can simply count up to SIPTRANS_COUNT
// confirmations without asking the map who was busy.
void startReset(FsmTask* task, SipTrLayData* p) {
    for (int i = 0; i < SIPTRANS_COUNT; ++i) post(task, SIP_Reset_To_Idle_Req, transAddr(i), fsm_getBuf(task, 0));
    p->iCount = 0;
    setState(p, WaitTransIdle);
}

void sendToTransport(FsmTask* task, SipTrLayData* p, int32_t transId, int32_t userRef, uint8_t secure,
                     const SipMsg* msg, int32_t profile) {
    SipTrnspSendMsgReq* r;
    MsgBuf* buf = newBuf(task, &r);
    r->iTransId = transId;
    r->iUserRef = userRef;
    r->bRetransCount = 0;
    r->bSecure = secure;
    SipMsg_copy(&r->Msg, msg);
    r->iProfile = profile;
    post(task, SipTrnsp_Send_Msg_Req, p->TransportAddr, buf);
}

// The answer has no transaction behind it, hence the -1: the transport then confirms it to no one,
// and transportResult drops a rejection. If Retry-After can't be added, the answer goes without
// it; if the response can't be built, nothing is sent. sendToTransport copies the message, so the
// temporary is freed on both paths.
void answer480(FsmTask* task, SipTrLayData* p, const SipTrnspRecvMsgInd* ind, const char* phrase) {
    SipMsg* rsp = static_cast<SipMsg*>(g_malloc(sizeof(SipMsg)));
    if (SipMsg_initResponse(rsp, &ind->Msg, 480, phrase)) {
        if (SipHdrSlot* slot = SipMsg_addHeader(rsp, SIPHDR_RETRY_AFTER)) {
            slot->number.value = kRetryAfterSeconds;
            slot->number.flags = 1;
        }
        sendToTransport(task, p, -1, ind->iUserRef, ind->bSecure, rsp, 0);
    } else {
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrLay() E could not build the 480 answer");
    }
    g_free(rsp);
}

// Tells the transport what became of a message it delivered. An index makes its recvMsgRes tie the
// socket to that transaction; -1 leaves its table alone.
void recvRes(FsmTask* task, SipTrLayData* p, uint32_t signal, int32_t transId, int32_t socketId) {
    SipTrnspRecvMsgRes* r;
    MsgBuf* buf = newBuf(task, &r);
    r->iTransId = transId;
    r->iUnused = -1;
    r->iSocketId = socketId;
    post(task, signal, p->TransportAddr, buf);
}

// Serves the messages the user has to match to a dialog itself: a 2xx to an INVITE, or an ACK, for
// which no transaction is found. In SIP both are handled end to end above the transaction layer.
void toUserNoTrans(FsmTask* task, SipTrLayData* p, uint32_t signal, const SipTrnspRecvMsgInd* ind) {
    SipTransUserMsg* u;
    MsgBuf* buf = newBuf(task, &u);
    u->iTransId = -1;
    u->iUserRef = -1;
    NetAddr_copy(&u->RemoteAddr, &ind->SrcAddr);
    NetAddr_copy(&u->LocalAddr, &ind->LocalAddr);
    SipMsg_copy(&u->Msg, &ind->Msg);
    u->bSecure = ind->bSecure;
    u->bTlsVerified = ind->bTlsVerified;
    u->iProfile = -1;
    post(task, signal, p->UserAddr, buf);
}

void toTrans(FsmTask* task, uint32_t signal, int index, int32_t userRef, const NetAddr* remote, const NetAddr* local,
             uint8_t secure, uint8_t verified, int32_t profile, const SipMsg* msg) {
    SipTransMsg* m;
    MsgBuf* buf = newBuf(task, &m);
    m->iTransId = index;
    m->iUserRef = userRef;
    if (remote)
        NetAddr_copy(&m->RemoteAddr, remote);
    else
        NetAddr_init(&m->RemoteAddr);
    if (local)
        NetAddr_copy(&m->LocalAddr, local);
    else
        NetAddr_init(&m->LocalAddr);
    m->bSecure = secure;
    m->bTlsVerified = verified;
    m->iProfile = profile;
    SipMsg_copy(&m->Msg, msg);
    post(task, signal, transAddr(index), buf);
}

// ---- handlers of Ready ------------------------------------------------------------------------

void userRequest(FsmTask* task, SipTrLayData* p) {
    const auto* u = payload<SipTransUserMsg>(task);
    if (!u) return;
    const SipMsg* msg = &u->Msg;
    if (SipTransMap_lookupByMsg(&p->Map, msg, true) >= 0)
        fsm_log(p->log, FSM_LOG_WARNING, "SipTrLay() a transaction already matches this request");
    if (!SipMsg_isRequest(msg)) fsm_log(p->log, FSM_LOG_WARNING, "SipTrLay() SIPTrans_Req carries no request");
    // The checks around here only warn. Something that is not a request counts as
    // SIPMETHOD_UNKNOWN and goes the way of a regular request.
    const int method = SipMsg_isRequest(msg) ? SipMsg_getMethod(msg) : SIPMETHOD_UNKNOWN;
    if (method == SIPMETHOD_ACK) fsm_log(p->log, FSM_LOG_WARNING, "SipTrLay() SIPTrans_Req carries an ACK");
    if (method >= SIPMETHOD_COUNT) fsm_log(p->log, FSM_LOG_WARNING, "SipTrLay() method index %d", method);

    const int index = SipTransMap_allocate(&p->Map, msg, true);
    if (index < 0) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrLay() F Could not allocate transaction");
        SipTransRej* r;
        MsgBuf* buf = newBuf(task, &r);
        r->iTransId = -1;
        // There is no transaction id to name the request by, so the user recognises it by its own
        // reference.
        r->iUserRef = u->iUserRef;
        r->iException = SIPEXC_NO_TRANSACTION;
        NetAddr_init(&r->Addr);
        post(task, SIPTrans_Rej, p->UserAddr, buf);
        return;
    }
    uint32_t signal = SIPTrans_Send_Regular_Request;
    if (method == SIPMETHOD_INVITE) {
        signal = SIPTrans_Send_Invite_Request;
    } else if (method == SIPMETHOD_CANCEL) {
        // The INVITE it cancels hears of it before the CANCEL goes.
        const int cancelled = SipTransMap_lookupCancelTrans(&p->Map, msg);
        // The CANCEL has a transaction of its own at index, next to the one it cancels. If no
        // INVITE matches, the CANCEL is still sent.
        if (cancelled >= 0) post(task, SIPTrans_Canceled_Req, transAddr(cancelled), fsm_getBuf(task, 0));
    }
    toTrans(task, signal, index, u->iUserRef, &u->RemoteAddr, &u->LocalAddr, u->bSecure, u->bTlsVerified, u->iProfile,
            msg);
}

void userResponse(FsmTask* task, SipTrLayData* p) {
    const auto* u = payload<SipTransUserMsg>(task);
    if (!u) return;
    if (SipMsg_isRequest(&u->Msg)) fsm_log(p->log, FSM_LOG_WARNING, "SipTrLay() a response signal with a request");
    // Must come before toTrans, which would address an instance by whatever id the user gave.
    // SipTransMap_isUsed reports an unused id with a negative result.
    if (SipTransMap_isUsed(&p->Map, u->iTransId) < 0) {
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrLay() F Trying to send response for a non-existing transaction ID, %d",
                int(u->iTransId));
        SipTransMap_print(&p->Map, p->log, true);
        return;
    }
    // A status line names no method, so the CSeq decides: a 200 with CSeq "1 INVITE" goes to the
    // INVITE machine, one with "2 BYE" is regular.
    const uint32_t signal = SipMsg_getCSeqMethod(&u->Msg) == SIPMETHOD_INVITE ? SIPTrans_Send_Invite_Response
                                                                              : SIPTrans_Send_Regular_Response;
    toTrans(task, signal, u->iTransId, u->iUserRef, &u->RemoteAddr, &u->LocalAddr, u->bSecure, u->bTlsVerified, 0,
            &u->Msg);
}

void userAbandon(FsmTask* task, SipTrLayData* p) {
    const auto* r = payload<SipTransRej>(task);
    if (r && SipTransMap_isUsed(&p->Map, r->iTransId) >= 0)
        forward(task, transAddr(r->iTransId));
    else
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrLay() F Failed to find transaction");
}

void withoutTransaction(FsmTask* task, SipTrLayData* p) {
    const auto* u = payload<SipTransUserMsg>(task);
    if (!u) return;
    if (u->iTransId != -1)
        fsm_log(p->log, FSM_LOG_WARNING, "SipTrLay() transaction %d given to a 2xx signal", int(u->iTransId));
    sendToTransport(task, p, -1, u->iUserRef, u->bSecure, &u->Msg, u->iProfile);
}

// Confirmation, rejection and exception are first read as a bare int32_t, which relies on each of
// them beginning with iTransId. A transaction in use gets the message forwarded as it is; the rest
// of the function only decides what is worth logging about one that has gone.
void transportResult(FsmTask* task, SipTrLayData* p) {
    const int32_t* transId = payload<int32_t>(task);
    if (!transId) return;
    if (SipTransMap_isUsed(&p->Map, *transId) >= 0) {
        forward(task, transAddr(*transId));
        return;
    }
    const bool debug = fsm_traceEnabled(task, 2);
    if (task->signal == SipTrnsp_Send_Msg_Cnf) {
        if (!debug) return;
        if (*transId == -1)
            fsm_log(p->log, FSM_LOG_DEBUG, "SipTrLay() Got SIPSendMsgCnf for undefined transaction - probably an ACK");
        else
            fsm_log(p->log, FSM_LOG_DEBUG, "SipTrLay() E Failed to find transaction %d. Must have gone idle!",
                    int(*transId));
        return;
    }
    // The confirmation has returned by now, and the transport builds both remaining signals with
    // the same structure. r is null when the message is too short for it, which the branches below
    // allow for.
    const auto* r = payload<SipTrnspSendMsgRej>(task);
    if (task->signal == SipTrnsp_Send_Msg_Rej) {
        if (*transId == -1) {
            if (debug)
                fsm_log(p->log, FSM_LOG_DEBUG,
                        "SipTrLay() Got SIPSendMsgRej for undefined transaction - probably an ACK");
        } else if (r && !NetAddr_isReliable(&r->Addr)) {
            fsm_log(p->log, FSM_LOG_ERROR, "SipTrLay() E Failed to find transaction: %d", int(*transId));
        }
        return;
    }
    if (r && r->iException == SIPEXC_SOCKET_CLOSED) {
        if (debug) fsm_log(p->log, FSM_LOG_DEBUG, "SipTrLay() TCP connection with no trans closed by remote side.");
    } else {
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrLay() F Failed to find transaction for unknown exception: %d",
                r ? int(r->iException) : -1);
    }
}

// A received CANCEL whose INVITE has a server transaction here.
bool cancelsServerTrans(SipTransMap* map, const SipMsg* cancel) {
    // The ordinary look-up misses the INVITE, because the method is part of a transaction's
    // identity. The last argument switches to the comparison meant for a CANCEL.
    for (SIPTRANS_ADDR* a = map->pInUseList; a; a = a->pNext)
        if (SipTransId_matchMsg(&a->Id, cancel, false, &a->Pool, true)) return true;
    return false;
}

// The order of the decisions matters: an existing transaction wins, then a waiting configuration
// turns new requests away, then responses and ACKs without a transaction are sorted out, and only
// what is left gets a new server transaction.
void received(FsmTask* task, SipTrLayData* p) {
    const auto* ind = payload<SipTrnspRecvMsgInd>(task);
    if (!ind) return;
    const SipMsg* msg = &ind->Msg;
    const int ti = ind->iSocketId;
    const bool request = SipMsg_isRequest(msg);
    const int method = request ? SipMsg_getMethod(msg) : SipMsg_getCSeqMethod(msg);
    int index = SipTransMap_lookupByMsg(&p->Map, msg, false);
    // A waiting configuration turns away only what would start something new:
    // a retransmission (its transaction answers it), an ACK (never answered)
    // and the CANCEL of an INVITE in flight belong to what the wait is for.
    if (request && p->bConfigPending && index < 0 && method != SIPMETHOD_ACK &&
        !(method == SIPMETHOD_CANCEL && cancelsServerTrans(&p->Map, msg))) {
        recvRes(task, p, SipTrnsp_Recv_Msg_Res, -1, ti);
        answer480(task, p, ind, kConfiguringPhrase);
        return;
    }
    if (index < 0) {
        if (!request) {
            const uint16_t status = SipMsg_getStatusCode(msg);
            // A 2xx can arrive after the INVITE transaction is over, for example repeated because
            // its ACK was lost, and the user must see it to acknowledge it. Other responses mean
            // nothing without their transaction and are dropped.
            if (method == SIPMETHOD_INVITE && status >= 200 && status < 300) {
                toUserNoTrans(task, p, SIPTrans_200_Ok_Ind, ind);
                recvRes(task, p, SipTrnsp_Recv_Msg_Res, -1, ti);
            } else if (fsm_traceEnabled(task, 2)) {
                SipMsg_log(msg);
                fsm_log(p->log, FSM_LOG_DEBUG,
                        "SipTrLay(ti=%d) Discarding response (%d %s), as we have no matching request", ti, int(status),
                        SipMsg_getMethodText(msg) ? SipMsg_getMethodText(msg) : "");
            }
            return;
        }
        // An ACK is never answered, so it never gets a transaction of its own. One that matches
        // none is taken as the ACK of a 2xx.
        if (method == SIPMETHOD_ACK) {
            toUserNoTrans(task, p, SIPTrans_200_Ack_Ind, ind);
            recvRes(task, p, SipTrnsp_Recv_Msg_Res, -1, ti);
            return;
        }
        index = SipTransMap_allocate(&p->Map, msg, false);
        if (index < 0) {
            fsm_log(p->log, FSM_LOG_ERROR, "SipTrLay(ti=%d) F Could not allocate transaction", ti);
            recvRes(task, p, SipTrnsp_Recv_Msg_Res, -1, ti);
            answer480(task, p, ind, kNoTransactionPhrase);
            recvRes(task, p, SipTrnsp_Recv_Msg_Dny, -1, -1);
            return;
        }
    }
    uint32_t signal;
    // For instance, a 180 with CSeq INVITE becomes SIPTrans_Recv_Invite_Response and a BYE becomes
    // SIPTrans_Recv_Regular_Request. ACK is tested together with request, so a response whose CSeq
    // names ACK counts as regular.
    if (method == SIPMETHOD_INVITE)
        signal = request ? SIPTrans_Recv_Invite_Request : SIPTrans_Recv_Invite_Response;
    else if (method == SIPMETHOD_ACK && request)
        signal = SIPTrans_Recv_Ack;
    else
        signal = request ? SIPTrans_Recv_Regular_Request : SIPTrans_Recv_Regular_Response;
    toTrans(task, signal, index, -1, &ind->SrcAddr, &ind->LocalAddr, ind->bSecure, ind->bTlsVerified, -1, msg);
    recvRes(task, p, SipTrnsp_Recv_Msg_Res, index, ti);
}

// The instance gets its SIPTrans_Term_Res even if the map could not free the id. The configuration
// check has to follow the release, since it is the last release that brings iFreeCount to
// SIPTRANS_COUNT. If only a notice set the flag, the pass hands out the stored configuration
// again.
void transactionEnded(FsmTask* task, SipTrLayData* p) {
    const auto* t = payload<SipTransTerm>(task);
    if (!t) return;
    if (!SipTransMap_free(&p->Map, t->iTransId))
        fsm_log(p->log, FSM_LOG_ERROR, "SipTrLay() F Failed freeing transaction");
    SipTransTerm* r;
    MsgBuf* buf = newBuf(task, &r);
    r->iTransId = t->iTransId;
    post(task, SIPTrans_Term_Res, task->sender, buf);
    if (p->bConfigPending && p->Map.iFreeCount == SIPTRANS_COUNT) startConfigPass(task, p);
}

// ---- states -----------------------------------------------------------------------------------

void Common(FsmTask* task) {
    // Reached from the default branch of the other handlers, which is why a reset is accepted in
    // each state, even halfway through a configuration or another reset.
    SipTrLayData* p = privOf(task);
    switch (task->signal) {
    case SIP_Reset_To_Idle_Req: startReset(task, p); return;
    case CMD_Ignore: return;
    default: fsm_unexpectedMsg(task, task->msg);
    }
}

void Idle(FsmTask* task) {
    SipTrLayData* p = privOf(task);
    if (task->signal == SIP_Int_Config_Req)
        configure(task, p);
    else
        Common(task);
}

void WaitTransCfg(FsmTask* task) {
    SipTrLayData* p = privOf(task);
    switch (task->signal) {
    case SIP_Config_Cnf:
        ++p->iCount;
        if (p->iCount < SIPTRANS_COUNT) {
            sendConfig(task, p, transAddr(p->iCount));
        } else {
            sendConfig(task, p, p->TransportAddr);
            setState(p, WaitTrnspCfg);
        }
        return;
    // One refusal ends the pass. The user gets the rejection as it came, and Idle is ready for
    // another configuration.
    case SIP_Config_Rej:
        forward(task, p->UserAddr);
        setState(p, Idle);
        return;
    default: Common(task);
    }
}

void WaitTrnspCfg(FsmTask* task) {
    SipTrLayData* p = privOf(task);
    switch (task->signal) {
    case SIP_Config_Cnf:
        // The transport is last in the chain, so its confirmation stands for the whole pass and
        // goes to the user unchanged.
        forward(task, p->UserAddr);
        p->bConfigPending = 0;
        setState(p, Ready);
        return;
    case SIP_Config_Rej:
        forward(task, p->UserAddr);
        setState(p, Idle);
        return;
    default: Common(task);
    }
}

void WaitTransIdle(FsmTask* task) {
    SipTrLayData* p = privOf(task);
    if (task->signal != SIP_Reset_To_Idle_Cnf) {
        Common(task);  // a repeated reset starts the count again
        return;
    }
    // The transport is reset only after the last transaction has confirmed, so none of them still
    // has work going through it.
    if (++p->iCount == SIPTRANS_COUNT) {
        post(task, SIP_Reset_To_Idle_Req, p->TransportAddr, fsm_getBuf(task, 0));
        setState(p, WaitTranspIdle);
    }
}

void WaitTranspIdle(FsmTask* task) {
    SipTrLayData* p = privOf(task);
    switch (task->signal) {
    // The end of the reset: the stored configuration goes and the map returns to all instances
    // free. The two addresses stay as they were until the next configuration.
    case SIP_Reset_To_Idle_Cnf:
        post(task, SIP_Reset_To_Idle_Cnf, p->UserAddr, fsm_getBuf(task, 0));
        p->iCount = 0;
        p->bConfigPending = 0;
        g_free(p->Config);
        p->Config = nullptr;
        p->ConfigLen = 0;
        SipTransMap_init(&p->Map);
        setState(p, Idle);
        return;
    // Messages the transport throws away while resetting can still be reported here. Their
    // transactions are idle already, so there is nobody to tell.
    case SipTrnsp_Send_Msg_Rej:
    case SipTrnsp_Msg_Excpt: return;
    default: Common(task);
    }
}

void Ready(FsmTask* task) {
    SipTrLayData* p = privOf(task);
    switch (task->signal) {
    case SIP_Int_Config_Req: configure(task, p); return;
    case SIP_Config_Notice_Req:
        // Only transactions in flight are waited for. With none, the flag
        // would never clear: every request would get 480 (the BYE of the very
        // call the user agent holds the configuration for) until one of ours ended.
        if (p->Map.iFreeCount != SIPTRANS_COUNT) p->bConfigPending = 1;
        post(task, SIP_Config_Notice_Cnf, task->sender, fsm_getBuf(task, 0));
        return;
    case SIPTrans_Req: userRequest(task, p); return;
    case SIPTrans_Prov_Res:
    case SIPTrans_Res: userResponse(task, p); return;
    case SIPTrans_Rej: userAbandon(task, p); return;
    case SIPTrans_200_Ack_Req:
    case SIPTrans_200_Ok_Req: withoutTransaction(task, p); return;
    case SipTrnsp_Send_Msg_Cnf:
    case SipTrnsp_Send_Msg_Rej:
    case SipTrnsp_Msg_Excpt: transportResult(task, p); return;
    case SipTrnsp_Recv_Msg_Ind: received(task, p); return;
    case SIPTrans_Term_Ind: transactionEnded(task, p); return;
    case SipTrnsp_Dialogs_Term_Req:
    case SipTrnsp_White_Space_Req:
    case SipTrnsp_Stun_KeepAlive_Req:
    case SipTrnsp_Configure_KeepAlive_Pings: forward(task, p->TransportAddr); return;
    default: Common(task);
    }
}

// ---- species operations -----------------------------------------------------------------------

void construct(FsmTask* task) {
    // Zeroed memory gives an empty Config, which g_realloc in configure treats as a first
    // allocation, and a clear pending flag.
    auto* p = static_cast<SipTrLayData*>(g_malloc0(sizeof(SipTrLayData)));
    p->state = Idle;
    p->log = fsm_getLogModule("SipStack");
    p->self = task->self;
    p->TransportAddr = p->UserAddr = FsmAddr{FSM_NO_ID, FSM_NO_ID};
    SipTransMap_init(&p->Map);
    task->privData = p;
}

void destruct(FsmTask* task) {
    SipTrLayData* p = privOf(task);
    if (!p) return;
    g_free(p->Config);
    g_free(p);
    task->privData = nullptr;
}

using States = sipspecies::StateTable<kStates>;

}  // namespace

const SPEC_DESC SipTrLay_specDesc = {fsm_runStateJob, construct, destruct, States::name, States::index, States::current, States::set};
