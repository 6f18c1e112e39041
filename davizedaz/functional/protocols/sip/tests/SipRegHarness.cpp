/*
 * Drives the registration tasks on their own, with recording tasks in place of the stack, the user
 * agent, event notify and the service. A test calls start(), configures an instance and posts a
 * register request; it then reads the REGISTER from requests(), writes a reply with response() and
 * delivers it with answer() or challenge(). Every post lets the message loop settle, and time
 * moves only through advance(), so the record is complete when a call returns. The tasks append to
 * a list under a lock, and the two weak functions at the end lend them the harness's address and
 * credentials.
 */
#include "SipRegHarness.h"

#include <glib.h>

#include <mutex>

#include "cfg/applstrt.h"
#include "sipmsg/sippartialdecoder.h"
#include "strbuf.h"

namespace regtest {

const char* const kLocalV4 = "192.0.2.1";

namespace {

std::mutex g_lock;
std::vector<Seen> g_seen;
// Set from start() to stop() and not owned; it is how SipUa_authContext() finds the credentials of
// the running test.
Harness* g_harness = nullptr;
NetAddr g_local;

// A transaction request is kept as message text, because its message points into its own pool and
// raw bytes would not outlast the buffer. Other payloads are kept as bytes; one of 65536 bytes or
// more leaves only its signal, addresses and time.
void recordSeen(FsmTask* task) {
    Seen s;
    s.signal = task->signal;
    s.at = task->self;
    s.sender = task->sender;
    s.when = sys_manualClockNow();
    const void* body = task->msg ? fsm_msgData(task->msg) : nullptr;
    const uint32_t len = task->msg ? task->msg->len : 0;
    // The word struct is needed, as the type and the signal share one name.
    if (task->signal == SIPUA_Trans_Req && len >= sizeof(struct SIPUA_Trans_Req)) {
        const auto* r = static_cast<const struct SIPUA_Trans_Req*>(body);
        s.text = encode(&r->msg);
        s.cookie = r->cookie;
        s.outboundIndex = r->outboundIndex;
        s.secure = r->bSecure;
    } else if (body && len < 65536) {
        s.bytes.assign(static_cast<const char*>(body), len);
    }
    std::lock_guard<std::mutex> guard(g_lock);
    g_seen.push_back(s);
}

struct RecPriv {
    FsmStateJob state;
};
const FsmStateRow kRecStates[] = {{0, "Recording", recordSeen}};
void recConstruct(FsmTask* task) {
    auto* p = static_cast<RecPriv*>(g_malloc0(sizeof(RecPriv)));
    p->state = recordSeen;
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
const FsmInstCfg kTwelve = {-1, nullptr, fsm_spreadEven, 0, 0, 12};

const FsmSpecCfg kSpecies[] = {
    {SPEC_SipStack, &kRecDesc, 1, &kOne},
    {SPEC_SipUa, &kRecDesc, 1, &kOne},
    {SPEC_SipEvNotify, &kRecDesc, 1, &kOne},
    {SPEC_SipService, &kRecDesc, 1, &kOne},
    {SPEC_SipReg, &SipReg_specDesc, 1, &kTwelve},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

std::string encode(const SipMsg* m) {
    std::string out(40000, '\0');
    StrBuf sink;
    StrBuf_init(&sink, &out[0], uint32_t(out.size()));
    SipMsg_encode(m, &sink);
    out.resize(StrBuf_length(&sink));
    return out;
}

// A text that is not one complete message fails the test but does not stop it: the caller still
// gets a message, never null, with whatever the decoder holds.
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

std::string header(const std::string& text, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = text.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return trimmed(text.substr(start, text.find("\r\n", start) - start));
}

// localAddress has to be set before this call, as it goes into both g_local and the credentials.
// The clock and the species table come before the module's start, and the resource check begins
// after it.
void Harness::start() {
    g_harness = this;
    clear();
    NetAddr_initFromString(&g_local, localAddress.c_str(), 5060, NET_PROTO_TCP);
    SIPAUTH_init(&auth);
    SipAuthCredential creds[SIPAUTH_NUM_CREDENTIALS] = {};
    creds[0].inUse = 1;
    g_strlcpy(creds[0].user, "alice", sizeof creds[0].user);
    g_strlcpy(creds[0].password, "secret", sizeof creds[0].password);
    SIPAUTH_copyCredentials(&auth, creds);
    SIPAUTH_setCredentials(&auth, "alice", "", "secret", localAddress.c_str());
    sys_useManualClock(true);
    fsmcfg_setSpeciesConfig(kSpecies);
    ASSERT_EQ(start_zul_icemodule(), 0);
    resources.begin();
}

// Undoes start(): the instances go idle first, so that the check at resources.end() does not count
// what a live registration holds. g_harness is cleared last, when no task can ask for its
// credentials any more.
void Harness::stop() {
    for (int i = 0; i < SIPREG_INSTANCES; ++i) postEmpty(SIP_Reset_To_Idle_Req, reg(i));
    settle();
    resources.end();
    stop_zul_icemodule();
    fsmcfg_setSpeciesConfig(nullptr);
    sys_useManualClock(false);
    g_harness = nullptr;
}

// Body may be null when size is 0. A message that could not be posted still belongs to the caller,
// so its buffer is freed here.
void Harness::post(uint32_t signal, FsmAddr to, FsmAddr from, const void* body, size_t size) {
    GlobData* glob = sys_getGlobData();
    MsgBuf* buf = sys_getBuf(glob, from, uint32_t(size));
    if (size) memcpy(fsm_msgData(buf), body, size);
    if (!sys_postMsg(glob, signal, to.specId, to.instance, from.specId, from.instance, buf)) {
        sys_freeBuf(buf);
        ADD_FAILURE() << "post failed";
    }
    settle();
}

// For payloads laid out in their own buffer, which a byte copy in post() would break. Takes over
// the buffer whether or not the post succeeds.
void Harness::postBuilt(uint32_t signal, FsmAddr to, MsgBuf* buf) {
    if (!sys_postMsg(sys_getGlobData(), signal, to.specId, to.instance, kUa.specId, kUa.instance, buf)) {
        sys_freeBuf(buf);
        ADD_FAILURE() << "post failed";
    }
    settle();
}

void Harness::settle() { EXPECT_TRUE(fsmtest::settleLoop()); }

void Harness::advance(uint64_t ms) {
    const uint64_t until = sys_manualClockNow() + ms;
    while (sys_manualClockFireNext(until)) settle();
    settle();
}

uint64_t Harness::now() const { return sys_manualClockNow(); }

// Returns a copy for the test to change before it goes to configure(). The check makes sure that
// the build gave it an instance id.
std::unique_ptr<SipConfig> Harness::config() {
    // Built as the stack builds it, from a request that carries a MAC address.
    std::unique_ptr<SipStackConfig> store(new SipStackConfig{});
    store->serverType = 0;
    store->macValid = 1;
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    memcpy(store->macAddress, mac, sizeof mac);
    store->bAnswerChallenges = 1;
    store->profile.inUse = 1;
    store->profile.ipVersion = 0;
    store->profile.eDefaultTransport = SIP_DT_UDP;
    store->profile.registrationExpires = 3600;
    g_strlcpy(store->profile.aszOutboundProxy[0], "192.0.2.50:5060", SIP_OUTBOUND_TEXT);
    store->profileCount = 1;
    std::unique_ptr<SipConfig> c(new SipConfig{});
    SipConfig_build(nullptr, nullptr, store.get(), c.get());
    EXPECT_TRUE(c->instanceIdValid);
    return c;
}

void Harness::configure(int i, const SipConfig& c) { post(SIP_Int_Config_Req, reg(i), kUa, &c, sizeof c); }

void Harness::registerReq(int i, const std::string& aor, const std::vector<std::string>& addrs, bool wait, bool tcp,
                          bool secure, const std::string& instance) {
    std::unique_ptr<SipUaRegisterReq> r(new SipUaRegisterReq{});
    r->profile = 0;
    r->regNum = 1;
    g_strlcpy(r->aor, aor.c_str(), sizeof r->aor);
    r->waitForNewConfig = wait ? 1 : 0;
    // Addresses beyond SIPUA_REG_COUNT are dropped without a failure; each one is written with its
    // port.
    for (size_t k = 0; k < addrs.size() && k < SIPUA_REG_COUNT; ++k) {
        EXPECT_TRUE(NetAddr_initFromIPPortString(&r->addrs[k], addrs[k].c_str(), tcp ? NET_PROTO_TCP : NET_PROTO_UDP));
        r->secure[k] = secure ? 1 : 0;
    }
    g_strlcpy(r->instance, instance.c_str(), sizeof r->instance);
    post(SIP_Register_Req, reg(i), kUa, r.get(), sizeof *r);
}

// Repeats the headers that tie a response to its request and adds a tag to To. Each line in extra
// must bring its own line break, as the length header follows directly. An empty body gives
// "Content-Length: 0" and the blank line that ends the message.
std::string Harness::response(const std::string& request, int code, const std::string& reason,
                              const std::string& extra, const std::string& body) {
    std::string t = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
    t += "Via: " + header(request, "Via") + "\r\n";
    t += "From: " + header(request, "From") + "\r\n";
    t += "To: " + header(request, "To") + ";tag=reg77\r\n";
    t += "Call-ID: " + header(request, "Call-ID") + "\r\n";
    t += "CSeq: " + header(request, "CSeq") + "\r\n";
    t += extra;
    t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return t;
}

void Harness::answer(int i, const std::string& responseText, bool secure, bool tlsVerified) {
    auto m = parse(responseText);
    // Built in its buffer: the message points into its own pool.
    MsgBuf* buf = sys_getBuf(sys_getGlobData(), kUa, uint32_t(sizeof(SipTransUserMsg)));
    auto* u = static_cast<SipTransUserMsg*>(fsm_msgData(buf));
    memset(u, 0, sizeof *u);
    u->iTransId = 3;
    // The instance number sits from bit 15 upwards: instance 2 gives 0x20000001 | 0x10000 =
    // 0x20010001. challenge() and reject() build the same value.
    u->iUserRef = 0x20000001 | (i << 15);
    NetAddr_initFromString(&u->RemoteAddr, "192.0.2.50", 5060, NET_PROTO_UDP);
    NetAddr_initFromString(&u->LocalAddr, localAddress.c_str(), 5060, NET_PROTO_UDP);
    SipMsg_copy(&u->Msg, m.get());
    u->bSecure = secure ? 1 : 0;
    u->bTlsVerified = tlsVerified ? 1 : 0;
    postBuilt(SIPTrans_Cnf, reg(i), buf);
}

// Delivers the request together with the response that challenged it, both copied into the one
// buffer.
void Harness::challenge(int i, const std::string& request, const std::string& responseText) {
    auto req = parse(request);
    auto rsp = parse(responseText);
    MsgBuf* buf = sys_getBuf(sys_getGlobData(), kUa, uint32_t(sizeof(SipTransAuthChallenge)));
    auto* c = static_cast<SipTransAuthChallenge*>(fsm_msgData(buf));
    memset(c, 0, sizeof *c);
    c->iTransId = 3;
    c->iUserRef = 0x20000001 | (i << 15);
    NetAddr_initFromString(&c->RemoteAddr, "192.0.2.50", 5060, NET_PROTO_UDP);
    SipMsg_copy(&c->Request, req.get());
    SipMsg_copy(&c->Response, rsp.get());
    postBuilt(SIPTrans_Auth_Challenge, reg(i), buf);
}

// Holds no message and so no pool, which is why a plain struct can go through post().
void Harness::reject(int i, int exception, const std::string& addr) {
    SipTransRej r{};
    r.iTransId = 3;
    r.iUserRef = 0x20000001 | (i << 15);
    r.iException = exception;
    EXPECT_TRUE(NetAddr_initFromIPPortString(&r.Addr, addr.c_str(), NET_PROTO_UDP));
    post(SIPTrans_Rej, reg(i), kUa, &r, sizeof r);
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

std::vector<Seen> Harness::requests() { return seen(SIPUA_Trans_Req); }

void Harness::clear() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_seen.clear();
}

std::string Harness::state(int i) {
    const char* n = fsm_getStateName(reg(i));
    return n ? n : "";
}

}  // namespace regtest

// The transport's address and the user agent's context, as the registrations read them.
__attribute__((weak)) const NetAddr* SipTrnsp_getLocalAddr(int family) { return family == 0 ? &regtest::g_local : nullptr; }
// Null for other profiles and whenever no harness is running, so a late caller never reaches a
// harness that has stopped.
__attribute__((weak)) SipAuthContext* SipUa_authContext(int32_t profile) {
    return profile == 0 && regtest::g_harness ? &regtest::g_harness->auth : nullptr;
}
