/*
 * Runs SIP user agent, transaction and layer tasks on the real message loop while recording tasks
 * stand in for their neighbours. A recorder logs what reaches it in g_seen and then sends the
 * confirmations its Script allows, so tests drive the stack by posting messages and reading the
 * log. The loop thread writes that log and the test thread reads it, both under g_lock. A test
 * calls start, then configure, then posts or receives messages, and finally stop, which returns
 * the tasks to idle before the module goes down.
 */
#include "SipUaHarness.h"

#include <glib.h>
#include <unistd.h>

#include <mutex>

#include "cfg/applstrt.h"
#include "sip/sipdialog.h"
#include "sip/siptrnsp.h"
#include "sipmsg/sippartialdecoder.h"
#include "sockhandler/socklib.h"
#include "strbuf.h"

namespace uatest {

// Encodes into a fixed 40000-byte string, then cuts it to the length the sink reports, so the
// caller gets no trailing zero bytes.
std::string encode(const SipMsg* m) {
    std::string out(40000, '\0');
    StrBuf sink;
    StrBuf_init(&sink, &out[0], uint32_t(out.size()));
    SipMsg_encode(m, &sink);
    out.resize(StrBuf_length(&sink));
    return out;
}

// An incomplete message marks the test as failed but does not end it: EXPECT_EQ carries on and the
// caller still gets a SipMsg. The result is a separate object because the decoder that holds
// d->msg is destroyed on return.
std::unique_ptr<SipMsg> parse(const std::string& text) {
    std::unique_ptr<SIPPartialDecoder> d(new SIPPartialDecoder);
    SIPPartialDecoder_init(d.get());
    uint32_t rest = 0;
    const int rc = SIPPartialDecoder_process(d.get(), text.data(), uint32_t(text.size()), false, &rest);
    EXPECT_EQ(rc, SIP_PARTIAL_COMPLETE) << text;
    std::unique_ptr<SipMsg> m(new SipMsg);
    SipMsg_copy(m.get(), &d->msg);
    return m;
}

namespace {

// Guards both g_seen and g_scripts. It is not recursive, so code holding it must not call
// scriptOf, clearScripts or the Harness methods that lock it.
std::mutex g_lock;
std::vector<Seen> g_seen;
// By species id. The test thread changes them while the loop thread reads them.
std::map<uint32_t, Script> g_scripts;

// Returns a copy, so the caller can use it without the lock. A species without an entry gets a
// default Script.
Script scriptOf(uint32_t specId) {
    std::lock_guard<std::mutex> guard(g_lock);
    const auto it = g_scripts.find(specId);
    return it == g_scripts.end() ? Script{} : it->second;
}

void clearScripts() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_scripts.clear();
}

// Answers whoever sent the message now being handled. If sending fails, the buffer still belongs
// to this task and has to be given back.
void reply(FsmTask* task, uint32_t signal, uint32_t len = 0) {
    MsgBuf* buf = fsm_getBuf(task, len);
    if (len) memset(fsm_msgData(buf), 0, len);
    if (!fsm_sendMsg(task, signal, task->sender.specId, task->sender.instance, buf)) fsm_returnMsgBuf(task, buf);
}

// The single state job of the recorders. It logs the message before answering it, so a test that
// sees the effect of an answer will also find the request in the log.
void record(FsmTask* task) {
    Seen s;
    s.signal = task->signal;
    s.at = task->self;
    s.sender = task->sender;
    // A message may come without a buffer. The length is then 0, so the size checks below fail and
    // the null body is never read.
    const void* body = task->msg ? fsm_msgData(task->msg) : nullptr;
    const uint32_t len = task->msg ? task->msg->len : 0;
    switch (task->signal) {
    case SipTrnsp_Send_Msg_Req:
        if (len >= sizeof(SipTrnspSendMsgReq)) {
            const auto* r = static_cast<const SipTrnspSendMsgReq*>(body);
            s.transId = r->iTransId;
            s.userRef = r->iUserRef;
            s.text = encode(&r->Msg);
        }
        break;
    case SIPTrans_Ind:
    case SIPTrans_Prov_Cnf:
    case SIPTrans_Cnf:
    case SIPTrans_200_Ack_Ind:
    case SIPTrans_200_Ok_Ind:
    case SIPUA_Multiple200_Ind:
        if (len >= sizeof(SipTransUserMsg)) {
            const auto* u = static_cast<const SipTransUserMsg*>(body);
            s.transId = u->iTransId;
            s.userRef = u->iUserRef;
            s.text = encode(&u->Msg);
        }
        break;
    case SIPUA_Recv_Invite_Req:
        if (len >= sizeof(SipDialogRecvInviteReq)) {
            const auto* r = static_cast<const SipDialogRecvInviteReq*>(body);
            // This request has no transaction field of its own in the log, so its cookie is kept
            // in transId.
            s.transId = r->ref.cookie;
            s.text = encode(&r->invite);
            // strnlen stops at the array's end, so a tag that fills it without a terminator is
            // still read within bounds.
            s.bytes.assign(r->localTag, strnlen(r->localTag, sizeof r->localTag));
        }
        break;
    case SIPUA_Invite_Req:
        if (len >= sizeof(SipUaInviteReq)) {
            const auto* r = static_cast<const SipUaInviteReq*>(body);
            char gruu[600] = "";
            if (r->gruuContact.host) SipUrl_encodeToString(&r->gruuContact, gruu, sizeof gruu, &r->pool.pool);
            // Joins three parts with bars and leaves absent ones empty: call id "a1" with no tag
            // and no contact host gives "a1||".
            s.text = std::string(r->callId ? r->callId : "") + "|" + (r->fromTag ? r->fromTag : "") + "|" + gruu;
        }
        break;
    case SIPUA_Refer_Req:
        if (len >= sizeof(SipUaReferReq)) {
            const auto* r = static_cast<const SipUaReferReq*>(body);
            char text[1200] = "";
            SipUrl_encodeToString(&r->referTo, text, sizeof text, &r->pool.pool);
            s.text = text;
        }
        break;
    default:
        // Other signals keep their raw bytes. A body of 65536 bytes or more is left out, though
        // the signal itself is still logged.
        if (body && len < 65536) s.bytes.assign(static_cast<const char*>(body), len);
    }
    {
        // The inner block releases the lock before scriptOf below takes the same mutex; holding it
        // across that call would deadlock.
        std::lock_guard<std::mutex> guard(g_lock);
        g_seen.push_back(s);
    }
    const Script sc = scriptOf(task->self.specId);
    switch (task->signal) {
    case SIP_Int_Config_Req:
        if (sc.config) reply(task, SIP_Config_Cnf);
        break;
    case SIP_Reset_To_Idle_Req:
        if (sc.reset) reply(task, SIP_Reset_To_Idle_Cnf);
        break;
    case SIP_Config_Notice_Req:
        if (sc.notice) reply(task, SIP_Config_Notice_Cnf);
        break;
    case SIP_UnRegister_And_UnSubscribe_Req:
        if (sc.unregister) reply(task, SIP_UnRegister_And_UnSubscribe_Cnf);
        break;
    case SipTrnsp_Send_Msg_Req:
        // Confirms a send at once, whatever the Script says, and echoes the transaction id. A
        // negative id gets no confirmation. The reported destination is fixed and has the same
        // host and port that receive uses as its source.
        if (s.transId >= 0) {
            MsgBuf* buf = fsm_getBuf(task, sizeof(SipTrnspSendMsgCnf));
            auto* c = static_cast<SipTrnspSendMsgCnf*>(fsm_msgData(buf));
            memset(c, 0, sizeof *c);
            c->iTransId = s.transId;
            c->iUnused = -1;
            NetAddr_initFromString(&c->DestAddr, "192.0.2.9", 5060, NET_PROTO_UDP);
            if (!fsm_sendMsg(task, SipTrnsp_Send_Msg_Cnf, task->sender.specId, task->sender.instance, buf))
                fsm_returnMsgBuf(task, buf);
        }
        break;
    default: break;
    }
}

// Private data of a recorder. The framework helpers get it as a plain void pointer, so keep the
// state job as the first member.
struct RecPriv {
    FsmStateJob state;
};
const FsmStateRow kRecStates[] = {{0, "Recording", record}};
// The block must hold a state job before the first message is run. g_malloc0 aborts when memory
// runs out, so the result needs no check; recDestruct frees it.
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
const FsmInstCfg kEleven = {-1, nullptr, fsm_spreadEven, 0, 0, 11};
const FsmInstCfg kTwelve = {-1, nullptr, fsm_spreadEven, 0, 0, 12};
// The size follows SIPTRANS_COUNT, whatever the constant's name suggests.
const FsmInstCfg kThirty = {-1, nullptr, fsm_spreadEven, 0, 0, SIPTRANS_COUNT};

// The last row is the socket handler's when the transport is real, else the end.
const FsmSpecCfg kSpecies[] = {
    {SPEC_SipStack, &kRecDesc, 1, &kOne},
    {SPEC_SipDialog, &kRecDesc, 1, &kEleven},
    {SPEC_SipReg, &kRecDesc, 1, &kTwelve},
    {SPEC_SipEvNotify, &kRecDesc, 1, &kOne},
    {SPEC_SipOoSessionInfo, &kRecDesc, 1, &kOne},
    {SPEC_SipService, &kRecDesc, 1, &kOne},
    {SPEC_turn_prober, &kRecDesc, 1, &kOne},
    {SPEC_SipTrnsp, &kRecDesc, 1, &kOne},
    {SPEC_SipTrans, &SipTrans_specDesc, 1, &kThirty},
    {SPEC_SipTrLay, &SipTrLay_specDesc, 1, &kOne},
    {SPEC_SipUa, &SipUa_specDesc, 1, &kOne},
    {FSM_NO_ID, nullptr, -1, nullptr},
    {FSM_NO_ID, nullptr, -1, nullptr},
};
constexpr size_t kRows = sizeof kSpecies / sizeof kSpecies[0];

// Writable copy of the table that start adapts. It is static because the framework is handed a
// pointer to it, which stop later replaces with null.
FsmSpecCfg g_species[kRows];

// Deadlines bound faults only; sanitizer trees run slower.
int scaled(int ms) { return getenv("TOLQ_SANITIZED") || getenv("ASAN_OPTIONS") ? ms * 5 : ms; }

}  // namespace

// The clock mode and species table must be in place before the module starts. If the start fails,
// ASSERT_EQ leaves this method and resources.begin is not reached.
void Harness::start(bool realDialogs, bool realTransport) {
    clearScripts();
    clear();
    realTransport_ = realTransport;
    if (!realTransport) sys_useManualClock(true);
    memcpy(g_species, kSpecies, sizeof kSpecies);
    // Rows are patched by position: 1 is the dialog and 7 the transport. Reordering kSpecies means
    // changing these numbers too.
    if (realDialogs) g_species[1].desc = &SipDialog_specDesc;
    if (realTransport) {
        g_species[7].desc = &SipTrnsp_specDesc;
        // With 13 rows this is index 11, the first of the two end rows; index 12 stays behind it
        // as the end of the table.
        g_species[kRows - 2] = FsmSpecCfg{SPEC_SockHandler, &sockhandler_specDesc, 1, &kOne};
    }
    fsmcfg_setSpeciesConfig(g_species);
    ASSERT_EQ(start_zul_icemodule(), 0);
    resources.begin();
}

void Harness::stop() {
    // Everything back to idle: the transactions' timers go with them.
    clearScripts();
    // Counted before posting, since the log may already hold resets. With one logged earlier, the
    // wait ends when the second arrives.
    const size_t answered = count(SIP_Reset_To_Idle_Cnf, SPEC_SipStack);
    postEmpty(SIP_Reset_To_Idle_Req, kUa, kStack);
    // The real transport confirms once its sockets are closed.
    EXPECT_TRUE(waitUntil([&] { return count(SIP_Reset_To_Idle_Cnf, SPEC_SipStack) > answered; }))
        << "the reset was not answered";
    resources.end();
    stop_zul_icemodule();
    fsmcfg_setSpeciesConfig(nullptr);
    if (!realTransport_) sys_useManualClock(false);
    realTransport_ = false;
}

// Takes a pointer to member, such as &Script::reset, and switches off that one answer for all
// instances of the species. It lasts until the next start or stop clears the scripts.
void Harness::holdBack(uint32_t specId, bool Script::*answer) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_scripts[specId].*answer = false;
}

// Copies the body into a framework buffer, so the caller keeps its own. With size 0 the body may
// be null.
void Harness::post(uint32_t signal, FsmAddr to, FsmAddr from, const void* body, size_t size) {
    GlobData* glob = sys_getGlobData();
    MsgBuf* buf = sys_getBuf(glob, from, uint32_t(size));
    if (size) memcpy(fsm_msgData(buf), body, size);
    postBuilt(signal, to, from, buf);
}

// Takes over buf: it is freed here if posting fails, and the caller must not touch it afterwards.
void Harness::postBuilt(uint32_t signal, FsmAddr to, FsmAddr from, MsgBuf* buf) {
    if (!sys_postMsg(sys_getGlobData(), signal, to.specId, to.instance, from.specId, from.instance, buf)) {
        sys_freeBuf(buf);
        ADD_FAILURE() << "post failed";
    }
}

// Plays the transport: the parsed text goes to the layer as a received message from a fixed peer,
// over TCP if reliable, else UDP. It returns after the loop has been settled, so tests can check
// the log directly.
void Harness::receive(const std::string& text, bool reliable, bool flagReferTo) {
    auto msg = parse(text);
    if (flagReferTo) msg->bReferToError = 1;
    MsgBuf* buf;
    auto* ind = build<SipTrnspRecvMsgInd>(&buf);
    ind->iTransId = -1;
    ind->iUserRef = -1;
    const NetProto proto = reliable ? NET_PROTO_TCP : NET_PROTO_UDP;
    NetAddr_initFromString(&ind->SrcAddr, "192.0.2.9", 5060, proto);
    NetAddr_initFromString(&ind->LocalAddr, "192.0.2.1", 5060, proto);
    SipMsg_copy(&ind->Msg, msg.get());
    ind->iSocketId = 1;
    postBuilt(SipTrnsp_Recv_Msg_Ind, kLayer, kTransport, buf);
    settle();
}

void Harness::settle() { EXPECT_TRUE(fsmtest::settleLoop()); }

// Polls about every 10 ms: 1000 ms gives 100 rounds, or 500 when scaled. Settling takes time on
// top of that. The last check after the loop catches what arrived during the final sleep, and is
// the only one when ms is below 10.
bool Harness::waitUntil(const std::function<bool()>& cond, int ms) {
    const int rounds = scaled(ms) / 10;
    for (int i = 0; i < rounds; ++i) {
        settle();
        if (cond()) return true;
        usleep(10000);
    }
    settle();
    return cond();
}

std::unique_ptr<SipConfig> Harness::config(std::vector<int> options, bool forceProxy) {
    // Value-initialised, so fields not set below start out as zero or their declared defaults.
    std::unique_ptr<SipConfig> c(new SipConfig{});
    auto addr = [](FsmAddr a) { return SipConfigAddr{int32_t(a.specId), int32_t(a.instance)}; };
    c->stackAddr = addr(kStack);
    c->uaAddr = addr(kUa);
    c->trLayAddr = addr(kLayer);
    c->trnspAddr = addr(kTransport);
    c->sockHandlerAddr = addr(FsmAddr{SPEC_SockHandler, 0});
    c->evNotifyAddr = addr(kEvNotify);
    c->serviceAddr = addr(FsmAddr{SPEC_SipService, 0});
    c->profile.inUse = 1;
    c->profile.ipVersion = 0;
    // tcpDefault is read here, so a test has to set it before calling configure.
    c->profile.eDefaultTransport = tcpDefault ? SIP_DT_TCP : SIP_DT_UDP;
    c->profile.udpPortV4 = 5060;
    c->profile.tcpPortV4 = 5060;
    g_strlcpy(c->profile.aszOutboundProxy[0], "proxy.example.net", SIP_OUTBOUND_TEXT);
    c->bForceProxy = forceProxy ? 1 : 0;
    for (size_t i = 0; i < options.size() && i < SIP_MAX_OPTIONS; ++i) c->optionList[i] = options[i];
    c->optionCount = uint8_t(options.size());
    SipServerQuirks_build(&c->serverQuirks, 0);
    return c;
}

void Harness::configure(std::vector<int> options, bool forceProxy) {
    auto c = config(options, forceProxy);
    const size_t confirmed = count(SIP_Config_Cnf, SPEC_SipStack);
    // Posted in the stack's name, so the confirmation comes back to the stack's recorder, where it
    // is counted. The bytes are copied, and c can go when this method returns.
    post(SIP_Int_Config_Req, kUa, kStack, c.get(), sizeof *c);
    // The real transport confirms once its listeners are open.
    EXPECT_TRUE(waitUntil([&] { return count(SIP_Config_Cnf, SPEC_SipStack) > confirmed; }))
        << "the stack was not told";
    ASSERT_EQ(uaState(), "Ready");
}

// Returns a copy, so tests can walk it while the loop thread keeps adding. The other lookups build
// on this and take no lock themselves.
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

std::vector<Seen> Harness::seenAt(uint32_t specId) {
    std::vector<Seen> out;
    for (const Seen& s : seen())
        if (s.at.specId == specId) out.push_back(s);
    return out;
}

void Harness::clear() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_seen.clear();
}

size_t Harness::count(uint32_t signal, uint32_t specId) {
    size_t n = 0;
    for (const Seen& s : seen())
        if (s.signal == signal && s.at.specId == specId) ++n;
    return n;
}

// Gives an index into the whole log, so two results can be compared to check order. With matches
// at 2 and 5, searching from 0 gives 2, from 3 gives 5 and from 6 gives -1. Indexes lose their
// meaning after clear.
int Harness::find(uint32_t signal, uint32_t specId, int from) {
    const auto all = seen();
    for (int i = from; i < int(all.size()); ++i)
        if (all[i].signal == signal && all[i].at.specId == specId) return i;
    return -1;
}

std::string Harness::uaState() {
    const char* n = fsm_getStateName(kUa);
    // Building a std::string from a null pointer is undefined, so a missing name becomes an empty
    // string.
    return n ? n : "";
}

}  // namespace uatest
