/*
 * Runs the SIP transport on the real runtime and lets a test drive it with posted signals and
 * watch what it sends to its users. start() chooses a species table and starts the runtime;
 * afterwards post(), configure() and send() put messages on its queue. Messages to a recorder
 * species pass through recordTask, which flattens them into a Seen and hands it to the one shared
 * Recorder, where the test thread waits. stop() first brings the stack to idle and then undoes the
 * start.
 */
#include "SipTrnspRig.h"

#include <glib.h>

namespace trnsptest {

namespace {

struct RecPriv {
    FsmStateJob state;
};

}  // namespace

// Signals without a case are kept too, with just signal and address, which is enough to wait for a
// confirmation. A body shorter than its struct is not read: the Seen keeps its defaults, such as
// transId -1, but is still recorded.
void recordTask(FsmTask* task) {
    Seen s;
    s.signal = task->signal;
    s.at = task->self.specId;
    s.instance = task->self.instance;
    // A task without a message gets length 0, so each size check below fails and the null body is
    // not touched.
    const void* body = task->msg ? fsm_msgData(task->msg) : nullptr;
    const uint32_t len = task->msg ? task->msg->len : 0;
    switch (task->signal) {
    case SipTrnsp_Recv_Msg_Ind:
        if (len >= sizeof(SipTrnspRecvMsgInd)) {
            const auto* m = static_cast<const SipTrnspRecvMsgInd*>(body);
            s.addr = addrText(&m->SrcAddr);
            s.secure = m->bSecure;
            s.verified = m->bTlsVerified;
            s.socketId = m->iSocketId;
            s.text = encode(&m->Msg);
        }
        break;
    case SipTrnsp_Send_Msg_Cnf:
        if (len >= sizeof(SipTrnspSendMsgCnf)) {
            const auto* c = static_cast<const SipTrnspSendMsgCnf*>(body);
            s.transId = c->iTransId;
            s.addr = addrText(&c->DestAddr);
            s.secure = c->bSecure;
            s.verified = c->bTlsVerified;
        }
        break;
    // Both signals are read through the same struct, so a rejected send and a later exception fill
    // the same fields.
    case SipTrnsp_Send_Msg_Rej:
    case SipTrnsp_Msg_Excpt:
        if (len >= sizeof(SipTrnspSendMsgRej)) {
            const auto* r = static_cast<const SipTrnspSendMsgRej*>(body);
            s.transId = r->iTransId;
            s.exception = r->iException;
            // An unset address leaves the text empty, so a test can tell it from a real one.
            if (NetAddr_isSet(&r->Addr)) s.addr = addrText(&r->Addr);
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
            s.addr = addrText(&u->RemoteAddr);
            s.text = encode(&u->Msg);
        }
        break;
    case SIPTrans_Rej:
        if (len >= sizeof(SipTransRej)) {
            const auto* r = static_cast<const SipTransRej*>(body);
            s.transId = r->iTransId;
            s.exception = r->iException;
        }
        break;
    default: break;
    }
    Recorder::get().add(s);
    // A copy, called outside the lock: the hook may post, and the test may set another.
    if (auto hook = Recorder::get().onMessage()) hook(task);
}

namespace {

// The literal 1 in the four helpers below is the number of rows here, so adding a state means
// changing them all.
const FsmStateRow kRecStates[] = {{0, "Recording", recordTask}};
// Allocates the private block that recDestruct releases with g_free, so the two must stay a pair.
void recConstruct(FsmTask* task) {
    auto* p = static_cast<RecPriv*>(g_malloc0(sizeof(RecPriv)));
    p->state = recordTask;
    task->privData = p;
}
void recDestruct(FsmTask* task) { g_free(task->privData); }
const char* recName(int i) { return fsm_stateTableName(kRecStates, 1, i); }
int recIndex(const char* n) { return fsm_stateTableIndex(kRecStates, 1, n); }
int recCurrent(const void* p) { return fsm_stateTableCurrent(kRecStates, 1, p); }
void recSet(void* p, int i) { fsm_stateTableSet(kRecStates, 1, p, i); }

const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
const FsmInstCfg kTwelve = {-1, nullptr, fsm_spreadEven, 0, 0, 12};
const FsmInstCfg kThirty = {-1, nullptr, fsm_spreadEven, 0, 0, SIPTRANS_COUNT};

}  // namespace

const SPEC_DESC kRecorderDesc = {fsm_runStateJob, recConstruct, recDestruct, recName, recIndex, recCurrent, recSet};

namespace {

// A recorder takes the layer's place, so whatever the transport sends to kLayer is recorded. The
// FSM_NO_ID row ends the table.
const FsmSpecCfg kTransportOnly[] = {
    {kSockHandler.specId, &sockhandler_specDesc, 1, &kOne},
    {SPEC_SipTrnsp, &SipTrnsp_specDesc, 1, &kOne},
    {SPEC_SipTrLay, &kRecorderDesc, 1, &kOne},
    {SPEC_SipReg, &kRecorderDesc, 1, &kTwelve},
    {FSM_NO_ID, nullptr, -1, nullptr},
};
// The real layer sits above the transport here, so messages to kLayer are no longer recorded; the
// recorder moves up to the user agent.
const FsmSpecCfg kWithTransactions[] = {
    {kSockHandler.specId, &sockhandler_specDesc, 1, &kOne},
    {SPEC_SipTrnsp, &SipTrnsp_specDesc, 1, &kOne},
    {SPEC_SipTrLay, &SipTrLay_specDesc, 1, &kOne},
    {SPEC_SipTrans, &SipTrans_specDesc, 1, &kThirty},
    {SPEC_SipUa, &kRecorderDesc, 1, &kOne},
    {SPEC_SipReg, &kRecorderDesc, 1, &kTwelve},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

SipConfigAddr cfgAddr(FsmAddr a) { return SipConfigAddr{int32_t(a.specId), int32_t(a.instance)}; }

}  // namespace

// Fields not named here are zero. The result is posted as raw bytes by Rig::configure.
SipConfig baseConfig(int udpPort, int tcpPort, int tlsPort) {
    SipConfig c;
    memset(&c, 0, sizeof c);
    c.stackAddr = cfgAddr(FsmAddr{SPEC_SipStack, 0});
    c.uaAddr = cfgAddr(FsmAddr{SPEC_SipUa, 0});
    c.trLayAddr = cfgAddr(kLayer);
    c.trnspAddr = cfgAddr(kTransport);
    c.sockHandlerAddr = cfgAddr(kSockHandler);
    c.profile.inUse = 1;
    c.profile.ipVersion = SIP_IP_V4;
    c.profile.udpPortV4 = udpPort;
    c.profile.tcpPortV4 = tcpPort;
    c.profile.tlsPortV4 = tlsPort;
    c.profile.eDefaultTransport = SIP_DT_UDP;
    return c;
}

// The Recorder is shared by all tests in the process, so what an earlier one left is dropped
// first. The clock and the species table must be set before the runtime starts. A failed start
// returns before running_ is set, and stop() then does nothing.
void Rig::start(bool manualClock, bool withTransactions) {
    Recorder::get().clear();
    Recorder::get().setOnMessage(nullptr);
    manual_ = manualClock;
    withTransactions_ = withTransactions;
    if (manualClock) sys_useManualClock(true);
    resources.begin();
    fsmcfg_setSpeciesConfig(withTransactions ? kWithTransactions : kTransportOnly);
    ASSERT_EQ(start_zul_icemodule(), 0);
    running_ = true;
}

void Rig::stop() {
    if (!running_) return;
    // Back to idle: every socket closed, every timer stopped.
    Recorder::get().clear();
    // In both cases the sender named is a recorder species, so that the confirmation comes back to
    // where the wait below can see it.
    if (withTransactions_)
        post(SIP_Reset_To_Idle_Req, kLayer, FsmAddr{SPEC_SipUa, 0}, nullptr, 0);
    else
        post(SIP_Reset_To_Idle_Req, kTransport, kLayer, nullptr, 0);
    // The recorder was cleared before the request, so an older confirmation cannot satisfy this
    // wait.
    EXPECT_TRUE(Recorder::get().waitFor(SIP_Reset_To_Idle_Cnf)) << "the transport did not confirm its reset";
    settle();
    Recorder::get().setOnMessage(nullptr);
    // The runtime must be down before its species table is taken away and before the resource
    // check is closed.
    stop_zul_icemodule();
    fsmcfg_setSpeciesConfig(nullptr);
    resources.end();
    if (manual_) sys_useManualClock(false);
    running_ = false;
}

// Once posted, the buffer belongs to the runtime; if the post is refused it is still ours and is
// freed here. A size of 0 allows a null body.
void Rig::post(uint32_t signal, FsmAddr to, FsmAddr from, const void* body, size_t size) {
    GlobData* glob = sys_getGlobData();
    MsgBuf* buf = sys_getBuf(glob, from, uint32_t(size));
    if (size) memcpy(fsm_msgData(buf), body, size);
    if (!sys_postMsg(glob, signal, to.specId, to.instance, from.specId, from.instance, buf)) {
        sys_freeBuf(buf);
        ADD_FAILURE() << "post failed";
    }
}

void Rig::configure(const SipConfig& cfg, FsmAddr from) { post(SIP_Int_Config_Req, kTransport, from, &cfg, sizeof cfg); }

// Fills the request directly in the message buffer, because it contains a whole SipMsg that is
// copied with SipMsg_copy.
void Rig::send(const std::string& text, int32_t transId, bool secure) {
    std::unique_ptr<SipMsg> msg = parse(text);
    GlobData* glob = sys_getGlobData();
    MsgBuf* buf = sys_getBuf(glob, kLayer, uint32_t(sizeof(SipTrnspSendMsgReq)));
    auto* r = static_cast<SipTrnspSendMsgReq*>(fsm_msgData(buf));
    memset(r, 0, sizeof *r);
    r->iTransId = transId;
    r->iUserRef = 1;
    r->bSecure = secure ? 1 : 0;
    SipMsg_copy(&r->Msg, msg.get());
    if (!sys_postMsg(glob, SipTrnsp_Send_Msg_Req, kTransport.specId, 0, kLayer.specId, 0, buf)) {
        sys_freeBuf(buf);
        ADD_FAILURE() << "post failed";
    }
}

// Settles first, so timers set by messages still queued are counted. Settling after each firing
// lets a new timer fire within the same span: from 1000 with 500 ms, one at 1200 may set another
// for 1400, while one at 1600 waits.
void Rig::advanceBy(uint64_t ms) {
    settle();
    const uint64_t until = sys_manualClockNow() + ms;
    while (sys_manualClockFireNext(until)) settle();
}

}  // namespace trnsptest
