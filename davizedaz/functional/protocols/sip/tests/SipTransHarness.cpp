/*
 * Runs the transaction species against recorders that stand in for the user, the transport and,
 * unless withLayer is set, the layer. A test posts messages; settle or advanceTo lets the runtime
 * handle them, and record appends what reaches a recorder to g_seen, which seen returns. As
 * transport, record also answers sends according to Harness::script, and those answers drive a
 * transaction onward. Script, records and clock are shared by the whole process, so start sets
 * them up before the runtime comes up.
 */
#include "SipTransHarness.h"

#include <glib.h>

#include <cstring>

namespace siptest {

TransportScript Harness::script;

namespace {

std::mutex g_lock;
std::vector<Seen> g_seen;

struct RecPriv {
    FsmStateJob state;
};

// Turns a signal into a Seen. The body is read only when its length covers the expected struct, so
// a short or absent one (len 0) leaves transId at -1, and such a send then gets no answer from the
// transport part below.
void record(FsmTask* task) {
    Seen s;
    s.signal = task->signal;
    s.at = task->self.specId;
    s.sender = task->sender;
    s.ms = sys_manualClockNow();
    const void* body = task->msg ? fsm_msgData(task->msg) : nullptr;
    const uint32_t len = task->msg ? task->msg->len : 0;
    switch (task->signal) {
    case SipTrnsp_Send_Msg_Req:
        if (len >= sizeof(SipTrnspSendMsgReq)) {
            const auto* r = static_cast<const SipTrnspSendMsgReq*>(body);
            s.transId = r->iTransId;
            s.userRef = r->iUserRef;
            s.retransCount = r->bRetransCount;
            s.text = encode(&r->Msg);
        }
        break;
    case SIPTrans_Ind:
    case SIPTrans_Prov_Cnf:
    case SIPTrans_Cnf:
    case SIPTrans_200_Ack_Ind:
    case SIPTrans_200_Ok_Ind:
        if (len >= sizeof(SipTransUserMsg)) {
            const auto* u = static_cast<const SipTransUserMsg*>(body);
            s.transId = u->iTransId;
            s.userRef = u->iUserRef;
            s.text = encode(&u->Msg);
        }
        break;
    case SIPTrans_Auth_Challenge:
        if (len >= sizeof(SipTransAuthChallenge)) {
            const auto* c = static_cast<const SipTransAuthChallenge*>(body);
            s.transId = c->iTransId;
            s.userRef = c->iUserRef;
            s.text = encode(&c->Request);
            s.text2 = encode(&c->Response);
        }
        break;
    case SIPTrans_Rej:
        if (len >= sizeof(SipTransRej)) {
            const auto* r = static_cast<const SipTransRej*>(body);
            s.transId = r->iTransId;
            s.userRef = r->iUserRef;
            s.exception = r->iException;
        }
        break;
    case SIPTrans_Term_Ind:
    case SipTrnsp_Trans_Term_Req:
        if (len >= sizeof(SipTransTerm)) s.transId = static_cast<const SipTransTerm*>(body)->iTransId;
        break;
    case SipTrnsp_Recv_Msg_Res:
    case SipTrnsp_Recv_Msg_Dny:
        if (len >= sizeof(SipTrnspRecvMsgRes)) {
            s.transId = static_cast<const SipTrnspRecvMsgRes*>(body)->iTransId;
            // For these two signals the exception field of the record holds the socket id.
            s.exception = static_cast<const SipTrnspRecvMsgRes*>(body)->iSocketId;
        }
        break;
    default: break;
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_seen.push_back(s);
    }
    // The recording transport answers each send at once.
    if (task->self.specId == SPEC_SipTrnsp && task->signal == SipTrnsp_Send_Msg_Req && s.transId >= 0) {
        TransportScript& sc = Harness::script;
        // A refusal goes before a confirmation and is used up by one send: with one code in the
        // list the first send is rejected and the resend is confirmed. With none left and confirm
        // false, the send gets no answer.
        if (!sc.refusals.empty()) {
            MsgBuf* buf = fsm_getBuf(task, sizeof(SipTrnspSendMsgRej));
            auto* r = static_cast<SipTrnspSendMsgRej*>(fsm_msgData(buf));
            memset(r, 0, sizeof *r);
            r->iTransId = s.transId;
            r->iUnused = -1;
            r->iException = sc.refusals.front();
            sc.refusals.erase(sc.refusals.begin());
            NetAddr_init(&r->Addr);
            // The answer goes to the instance that sent the request. When the send fails the
            // buffer is still held here and has to be given back.
            if (!fsm_sendMsg(task, SipTrnsp_Send_Msg_Rej, task->sender.specId, task->sender.instance, buf))
                fsm_returnMsgBuf(task, buf);
        } else if (sc.confirm) {
            MsgBuf* buf = fsm_getBuf(task, sizeof(SipTrnspSendMsgCnf));
            auto* c = static_cast<SipTrnspSendMsgCnf*>(fsm_msgData(buf));
            memset(c, 0, sizeof *c);
            c->iTransId = s.transId;
            c->iUnused = -1;
            // The protocol here is how script.reliable reaches the transaction: toTrans always
            // gives UDP addresses, so a test of stream behaviour depends on this confirmation.
            NetAddr_initFromString(&c->DestAddr, "192.0.2.9", 5060, sc.reliable ? NET_PROTO_TCP : NET_PROTO_UDP);
            if (!fsm_sendMsg(task, SipTrnsp_Send_Msg_Cnf, task->sender.specId, task->sender.instance, buf))
                fsm_returnMsgBuf(task, buf);
        }
    }
}

const FsmStateRow kRecStates[] = {{0, "Recording", record}};
void recConstruct(FsmTask* task) {
    auto* p = static_cast<RecPriv*>(g_malloc0(sizeof(RecPriv)));
    p->state = record;
    task->privData = p;
}
void recDestruct(FsmTask* task) { g_free(task->privData); }
const char* recName(int i) { return fsm_stateTableName(kRecStates, 1, i); }
int recIndex(const char* n) { return fsm_stateTableIndex(kRecStates, 1, n); }
int recCurrent(const void* p) { return fsm_stateTableCurrent(kRecStates, 1, p); }
void recSet(void* p, int i) { fsm_stateTableSet(kRecStates, 1, p, i); }
const SPEC_DESC kRecDesc = {fsm_runStateJob, recConstruct, recDestruct, recName, recIndex, recCurrent, recSet};

const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
const FsmInstCfg kThirty = {-1, nullptr, fsm_spreadEven, 0, 0, SIPTRANS_COUNT};

const FsmSpecCfg kTransOnly[] = {
    {SPEC_SipTrans, &SipTrans_specDesc, 1, &kThirty},
    {SPEC_SipTrnsp, &kRecDesc, 1, &kOne},
    {SPEC_SipTrLay, &kRecDesc, 1, &kOne},
    {SPEC_SipUa, &kRecDesc, 1, &kOne},
    {FSM_NO_ID, nullptr, -1, nullptr},
};
const FsmSpecCfg kWithLayer[] = {
    {SPEC_SipTrans, &SipTrans_specDesc, 1, &kThirty},
    {SPEC_SipTrnsp, &kRecDesc, 1, &kOne},
    {SPEC_SipTrLay, &SipTrLay_specDesc, 1, &kOne},
    {SPEC_SipUa, &kRecDesc, 1, &kOne},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

}  // namespace

// The clock is made manual and the species table chosen before the runtime starts. The resource
// check begins after start-up, so it measures what the test itself adds.
void Harness::start(bool withLayer) {
    script = TransportScript{};
    clear();
    sys_useManualClock(true);
    fsmcfg_setSpeciesConfig(withLayer ? kWithLayer : kTransOnly);
    ASSERT_EQ(start_zul_icemodule(), 0);
    resources.begin();
}

void Harness::stop() {
    // Every transaction back to idle: its timers go with it.
    for (uint32_t i = 0; i < SIPTRANS_COUNT; ++i) postEmpty(SIP_Reset_To_Idle_Req, FsmAddr{SPEC_SipTrans, i}, kLayer);
    // The resets are only queued by the loop; they have to be handled before resources.end looks
    // at what is left.
    settle();
    resources.end();
    stop_zul_icemodule();
    fsmcfg_setSpeciesConfig(nullptr);
    sys_useManualClock(false);
}

void Harness::post(uint32_t signal, FsmAddr to, FsmAddr from, const void* body, size_t size) {
    GlobData* glob = sys_getGlobData();
    MsgBuf* buf = sys_getBuf(glob, from, uint32_t(size));
    if (size) memcpy(fsm_msgData(buf), body, size);
    if (!sys_postMsg(glob, signal, to.specId, to.instance, from.specId, from.instance, buf)) {
        sys_freeBuf(buf);
        ADD_FAILURE() << "post failed";
    }
}

// Takes buf over: the runtime gets it, or it is freed here when posting fails, so the caller must
// not touch it afterwards.
void Harness::postBuilt(uint32_t signal, FsmAddr to, FsmAddr from, MsgBuf* buf) {
    if (!sys_postMsg(sys_getGlobData(), signal, to.specId, to.instance, from.specId, from.instance, buf)) {
        sys_freeBuf(buf);
        ADD_FAILURE() << "post failed";
    }
}

void Harness::postEmpty(uint32_t signal, FsmAddr to, FsmAddr from) { post(signal, to, from, nullptr, 0); }

void Harness::toTrans(int instance, uint32_t signal, const SipMsg& msg, int userRef, bool secure) {
    MsgBuf* buf;
    SipTransMsg* m = build<SipTransMsg>(kLayer, &buf);
    m->iTransId = instance;
    m->iUserRef = userRef;
    NetAddr_initFromString(&m->RemoteAddr, "192.0.2.9", 5060, NET_PROTO_UDP);
    NetAddr_initFromString(&m->LocalAddr, "192.0.2.1", 5060, NET_PROTO_UDP);
    m->bSecure = secure ? 1 : 0;
    // Tests pass *parse(...), a temporary gone once the call returns, so the message is copied
    // into the buffer first.
    SipMsg_copy(&m->Msg, &msg);
    postBuilt(signal, FsmAddr{SPEC_SipTrans, uint32_t(instance)}, kLayer, buf);
}

void Harness::settle() { EXPECT_TRUE(fsmtest::settleLoop()); }

// Settles first so that messages already posted set their timers at the present time. Timers then
// fire one by one with a settle after each, because handling one may start another that is also
// due by ms: a resend at 500 starts the one for 1500.
void Harness::advanceTo(uint64_t ms) {
    settle();
    while (sys_manualClockFireNext(ms)) settle();
}

std::vector<Seen> Harness::seen() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_seen;
}

std::vector<Seen> Harness::seen(uint32_t signal) {
    std::vector<Seen> out;
    for (const Seen& s : seen())
        if (s.signal == signal) out.push_back(s);
    return out;
}

// Drops the records only; the script, the clock and running transactions stay as they are.
void Harness::clear() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_seen.clear();
}

}  // namespace siptest
