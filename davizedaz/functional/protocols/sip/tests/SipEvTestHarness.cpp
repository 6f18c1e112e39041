/*
 * Runs one species on the manual clock while its neighbours are played by a single recording state
 * job, so a test sees what the species sends as plain data. SetUp installs a small species table
 * and starts the runtime. The builder methods then fill a message buffer and post it to the
 * subject as if it came from a neighbour, and record() appends what comes back to g_seen. Posting
 * only queues work, so a test calls settle() or advanceTo() before it reads seen(). g_seen is
 * global and keeps growing until clear(), which SetUp also calls.
 */
#include "SipEvTestHarness.h"

#include <glib.h>

#include <mutex>

#include "SipMsgText.h"
#include "cfg/applstrt.h"
#include "sip/sipmodule.h"
#include "sip/sipshared.h"
#include "strbuf.h"

namespace sipev {

namespace {

// Guards g_seen. Readers get copies made under the lock, so a test can keep its results while more
// signals are recorded.
std::mutex g_lock;
std::vector<Seen> g_seen;

// The one state job of the recording species. It copies the payload, so what a test reads later
// does not depend on how long the message lives.
void record(FsmTask* task) {
    Seen s;
    s.signal = task->signal;
    s.at = task->self;
    s.sender = task->sender;
    const char* body = task->msg ? static_cast<const char*>(fsm_msgData(task->msg)) : nullptr;
    const uint32_t len = task->msg ? task->msg->len : 0;
    if (body) s.data.assign(body, body + len);
    // The struct shares its name with the signal, hence the struct keyword. A payload too short
    // for the cast is kept as raw bytes only, with transId and cookie 0 and no text.
    if (task->signal == SIPUA_Trans_Req && len >= sizeof(struct SIPUA_Trans_Req)) {
        const auto* r = reinterpret_cast<const struct SIPUA_Trans_Req*>(body);
        s.transId = r->transId;
        s.cookie = r->cookie;
        s.text = encode(&r->msg);
    } else if (task->signal == SIPTrans_Res && len >= sizeof(SipTransUserMsg)) {
        const auto* u = reinterpret_cast<const SipTransUserMsg*>(body);
        s.transId = u->iTransId;
        s.cookie = u->iUserRef;
        s.text = encode(&u->Msg);
    }
    // Taken only now, so the decoding and encoding above run without the lock.
    std::lock_guard<std::mutex> guard(g_lock);
    g_seen.push_back(std::move(s));
}

struct RecPriv {
    FsmStateJob state;
};
// The row count 1 passed in the four table functions below must follow the length of this table.
const FsmStateRow kRecStates[] = {{0, "Recording", record}};
void recConstruct(FsmTask* task) {
    auto* p = static_cast<RecPriv*>(g_malloc0(sizeof(RecPriv)));
    // A state is the pointer to its job, so this puts the task in Recording from the start.
    p->state = record;
    task->privData = p;
}
void recDestruct(FsmTask* task) { g_free(task->privData); }
const char* recName(int i) { return fsm_stateTableName(kRecStates, 1, i); }
int recIndex(const char* n) { return fsm_stateTableIndex(kRecStates, 1, n); }
int recCurrent(const void* p) { return fsm_stateTableCurrent(kRecStates, 1, p); }
void recSet(void* p, int i) { fsm_stateTableSet(kRecStates, 1, p, i); }

const int kProc0[] = {0};
// Shared by all rows of SetUp: one instance per species, which is why the addresses in these tests
// use instance 0.
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};

}  // namespace

const SPEC_DESC kRecordingDesc = {fsm_runStateJob, recConstruct, recDestruct, recName, recIndex, recCurrent, recSet};

// The codec writes straight into the string's storage, so the string is first made large enough
// and then cut to the length written.
std::string encode(const SipMsg* m) {
    std::string out(60000, '\0');
    StrBuf sink;
    StrBuf_init(&sink, &out[0], uint32_t(out.size()));
    SipMsg_encode(m, &sink);
    out.resize(StrBuf_length(&sink));
    return out;
}

// The leading CR LF ties the name to the start of a line, so a name inside another header or in
// the first line does not match. The 4 skips CR LF, colon and space: for CSeq the value starts 8
// characters after the match. The first match wins, case counts, and a missing header reads like
// an empty one.
std::string headerOf(const std::string& text, const std::string& name) {
    const size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 4;
    return text.substr(from, text.find("\r\n", from) - from);
}

// atoi stops at the space, so "101 INFO" gives 101; a missing header gives 0.
int cseqOf(const std::string& text) { return atoi(headerOf(text, "CSeq").c_str()); }

Runtime::Runtime(uint32_t fsmId, const SPEC_DESC* desc, uint32_t presenceSpec)
    : fsmId_(fsmId), desc_(desc), presence_(presenceSpec) {}

void Runtime::SetUp() {
    clear();
    sys_useManualClock(true);
    int n = 0;
    cfg_[n++] = FsmSpecCfg{fsmId_, desc_, 1, &kOne};
    cfg_[n++] = FsmSpecCfg{kUa.specId, &kRecordingDesc, 1, &kOne};
    cfg_[n++] = FsmSpecCfg{kLayer.specId, &kRecordingDesc, 1, &kOne};
    cfg_[n++] = FsmSpecCfg{kStack.specId, &kRecordingDesc, 1, &kOne};
    if (presence_ != FSM_NO_ID) cfg_[n++] = FsmSpecCfg{presence_, &kRecordingDesc, 1, &kOne};
    // The end marker. With a presence species it takes index 5, the last place in cfg_, so another
    // row needs a larger array.
    cfg_[n] = FsmSpecCfg{FSM_NO_ID, nullptr, -1, nullptr};
    fsmcfg_setSpeciesConfig(cfg_);
    ASSERT_EQ(start_zul_icemodule(), 0);
    // The resource check begins after the start and ends before the stop, so what the runtime
    // itself sets up and tears down stays outside it.
    resources.begin();
}

void Runtime::TearDown() {
    // The subject is reset and the queue drained first, so that requests a test left open are
    // given up before the resource check ends.
    postEmpty(SIP_Reset_To_Idle_Req, subject(), kUa);
    settle();
    resources.end();
    stop_zul_icemodule();
    fsmcfg_setSpeciesConfig(nullptr);
    sys_useManualClock(false);
}

void Runtime::clear() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_seen.clear();
}

// Keeps the order of arrival and mixes all recording species; Seen::at tells which one got the
// signal.
std::vector<Seen> Runtime::seen(uint32_t signal) {
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<Seen> out;
    for (const Seen& s : g_seen)
        if (s.signal == signal) out.push_back(s);
    return out;
}

std::vector<Seen> Runtime::all() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_seen;
}

void Runtime::advanceTo(uint64_t ms) {
    // Signals still queued may start timers due by ms, so they run first. Each timer's effects are
    // settled before the next fires, so timers started along the way also fire when they fall due
    // by ms.
    settle();
    while (sys_manualClockFireNext(ms)) settle();
}

MsgBuf* Runtime::buffer(FsmAddr from, uint32_t size) {
    MsgBuf* buf = sys_getBuf(sys_getGlobData(), from, size);
    // Fields a builder does not set are then zero.
    memset(fsm_msgData(buf), 0, size);
    return buf;
}

void Runtime::send(uint32_t signal, FsmAddr to, FsmAddr from, MsgBuf* buf) {
    if (!sys_postMsg(sys_getGlobData(), signal, to.specId, to.instance, from.specId, from.instance, buf)) {
        // A refused post leaves the buffer with the caller, so it is freed here.
        sys_freeBuf(buf);
        ADD_FAILURE() << "post failed";
    }
}

void Runtime::postEmpty(uint32_t signal, FsmAddr to, FsmAddr from) {
    send(signal, to, from, sys_getBuf(sys_getGlobData(), from, 0));
}

void Runtime::configure(int ipVersion, const char* proxy, uint8_t sysAuth) {
    MsgBuf* buf;
    SipConfig* c = build<SipConfig>(kUa, &buf);
    c->stackAddr = SipConfigAddr{int32_t(kStack.specId), 0};
    c->uaAddr = SipConfigAddr{int32_t(kUa.specId), 0};
    c->trLayAddr = SipConfigAddr{int32_t(kLayer.specId), 0};
    // Species -1 tells the subject that there is no presence client.
    c->presenceAddr = presence_ != FSM_NO_ID ? SipConfigAddr{int32_t(presence_), 0} : SipConfigAddr{-1, 0};
    c->profile.ipVersion = ipVersion;
    c->profile.eDefaultTransport = SIP_DT_UDP;
    c->profile.udpPortV4 = 5060;
    c->bSysAuth = sysAuth;
    g_strlcpy(c->profile.aszOutboundProxy[0], proxy, sizeof c->profile.aszOutboundProxy[0]);
    g_strlcpy(c->instanceId, "\"<urn:uuid:00000000-0000-5000-8000-000000000001>\"", sizeof c->instanceId);
    SipServerQuirks_build(&c->serverQuirks, SIP_SERVER_TYPE_2);
    send(SIP_Int_Config_Req, subject(), kUa, buf);
}

void Runtime::deliver(uint32_t signal, const std::string& text, int32_t userRef, int32_t transId, uint8_t secure) {
    auto m = siptext::parse(text);
    // ASSERT leaves only this function: a text the framer refuses sends nothing, and the test goes
    // on with a failure noted.
    ASSERT_TRUE(m) << text;
    MsgBuf* buf;
    SipTransUserMsg* u = build<SipTransUserMsg>(kUa, &buf);
    u->iTransId = transId;
    u->iUserRef = userRef;
    u->bSecure = secure;
    SipMsg_copy(&u->Msg, m.get());
    send(signal, subject(), kUa, buf);
}

void Runtime::challenge(const std::string& request, const std::string& response, int32_t userRef) {
    auto q = siptext::parse(request);
    auto r = siptext::parse(response);
    ASSERT_TRUE(q && r);
    MsgBuf* buf;
    SipTransAuthChallenge* a = build<SipTransAuthChallenge>(kUa, &buf);
    // A fixed transaction id; the tests tell requests apart by userRef.
    a->iTransId = 5;
    a->iUserRef = userRef;
    SipMsg_copy(&a->Request, q.get());
    SipMsg_copy(&a->Response, r.get());
    send(SIPTrans_Auth_Challenge, subject(), kUa, buf);
}

void Runtime::transRej(int32_t userRef, int32_t exception) {
    MsgBuf* buf;
    SipTransRej* r = build<SipTransRej>(kUa, &buf);
    r->iTransId = 5;
    r->iUserRef = userRef;
    r->iException = exception;
    send(SIPTrans_Rej, subject(), kUa, buf);
}

}  // namespace sipev
