// hqfsm on the runtime's manual clock with recording species in the places of
// SipStack, the resolver and the TURN prober: configuration into the SIP
// configuration record, proxy discovery into the pool, registration walking
// the pool, the registration report, incoming REGISTER, look-ups, logging
// control and the shutdown sequence, all seen through the callbacks.
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <memory>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "FsmResourceCheck.h"
#include "FsmTestSupport.h"
#ifdef HQFSM_WITH_DNSMASQ
#include "TestDnsmasq.h"
#endif
#include "cfg/applstrt.h"
#include "dnsresolver/dnsresolverfsm.h"
#include "hqfsm/hqfsm.h"
#include "hqfsmpriv.h"
#include "icefsm/icefsm.h"
#include "connhandler/connhandler.h"
#include "sip/sipmodule.h"
#include "sip/sipooinfo.h"
#include "sip/sipreg.h"
#include "sip/sipsession.h"
#include "sip/sipstack.h"
#include "sip/sipua.h"
#include "turn_prober/turn_prober.h"
#include "win32/SystemInfo.h"

namespace {

// Instance 0 of each species. The tests use these both as destinations and as sender addresses,
// because a reply such as SIP_Config_Cnf has to look as if it came from the species whose place
// the recorder takes.
constexpr FsmAddr kHq{SPEC_hqfsm_ID, 0};
constexpr FsmAddr kStack{SPEC_SipStack, 0};
constexpr FsmAddr kDns{SPEC_dnsresolver_ID, 0};
constexpr FsmAddr kProber{SPEC_turn_prober, 0};
constexpr FsmAddr kApp{SPEC_SipTest, 0};  // the sender address of the application's posts

// A copy of one delivered message: its signal, the instance it reached and its payload bytes. The
// copy lets a test look at the message long after the state job that received it has returned.
struct Seen {
    uint32_t signal;
    FsmAddr at;
    std::vector<char> data;
    // Reads the payload as a T. A payload shorter than T yields a zeroed T instead of a read past
    // the end, so a truncated message shows up as wrong field values in the checks. Otherwise the
    // reference points into data, so the Seen it came from must outlive it; that is why tests keep
    // the vector from seen() in a local variable.
    template <typename T>
    const T& as() const {
        static T empty{};
        return data.size() >= sizeof(T) ? *reinterpret_cast<const T*>(data.data()) : empty;
    }
};

// Guards g_seen and g_calls, which the recorders and callbacks fill while the state machines run
// and the test body reads. The readers in the fixture return copies taken under the lock, so a
// test can walk its result without holding it.
std::mutex g_lock;
std::vector<Seen> g_seen;
std::vector<std::string> g_calls;  // every callback as "name|arg|arg"

// The state job of every plain recording species. It notes the message and answers nothing, so a
// request from hqfsm stays open until the test posts the confirmation or rejection itself. A
// message without a buffer is noted with empty data.
void record(FsmTask* task) {
    Seen s{task->signal, task->self, {}};
    if (task->msg) {
        const char* b = static_cast<const char*>(fsm_msgData(task->msg));
        s.data.assign(b, b + task->msg->len);
    }
    std::lock_guard<std::mutex> guard(g_lock);
    g_seen.push_back(std::move(s));
}

// Private data of a recorder. The state-table helpers below receive this block as an untyped
// pointer together with the table, so the job pointer has to stay at its start.
struct RecPriv {
    FsmStateJob state;
};
const FsmStateRow kRecStates[] = {{0, "Recording", record}};
void recConstruct(FsmTask* task) {
    // Allocated with GLib and released by recDestruct with g_free; the two must stay a pair.
    // g_malloc0 ends the process when memory runs out, so there is no null to handle.
    auto* p = static_cast<RecPriv*>(g_malloc0(sizeof(RecPriv)));
    p->state = record;
    task->privData = p;
}
void recDestruct(FsmTask* task) { g_free(task->privData); }
const char* recName(int i) { return fsm_stateTableName(kRecStates, 1, i); }
int recIndex(const char* n) { return fsm_stateTableIndex(kRecStates, 1, n); }
int recCurrent(const void* p) { return fsm_stateTableCurrent(kRecStates, 1, p); }
void recSet(void* p, int i) { fsm_stateTableSet(kRecStates, 1, p, i); }
const SPEC_DESC kRecording = {fsm_runStateJob, recConstruct, recDestruct, recName, recIndex, recCurrent, recSet};

const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
// The real hqfsm surrounded by recorders. SPEC_SipTest is here as well because the application's
// posts carry its address as their sender. The FSM_NO_ID row closes the table and must stay last.
const FsmSpecCfg kSpecies[] = {
    {SPEC_hqfsm_ID, &hqfsm_specDesc, 1, &kOne},   {SPEC_SipStack, &kRecording, 1, &kOne},
    {SPEC_dnsresolver_ID, &kRecording, 1, &kOne}, {SPEC_turn_prober, &kRecording, 1, &kOne},
    {SPEC_SipTest, &kRecording, 1, &kOne},        {FSM_NO_ID, nullptr, -1, nullptr},
};

void called(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_calls.push_back(line);
}
// Makes a null text visible and keeps it apart from an empty one: a failed look-up is recorded as
// "dnsresult|(none)|0", while an empty conference URI gives "callconnected|3|0|1|" with nothing
// after the last bar. Building a std::string from a null pointer would be undefined.
std::string str(const char* s) { return s ? s : "(none)"; }

// Builds the table that writes each callback into g_calls as one line. The lambdas must stay free
// of captures, since the slots are plain function pointers; this is why they write to globals.
// Slots not set here, for example inviteack_cb, updaterej_cb and updateresack_cb, stay null from
// the zero initialization, so such events leave no line and a test cannot check them without
// adding a recorder.
HqfsmCallbacks recordingCallbacks() {
    HqfsmCallbacks cb{};
    cb.configcnf_cb = [](uint32_t) { called("configcnf"); };
    cb.configrej_cb = [](uint32_t) { called("configrej"); };
    cb.regstatus_cb = [](uint32_t, int ok, const char* t) { called("regstatus|" + std::to_string(ok) + "|" + str(t)); };
    cb.interface_cb = [](uint32_t, const char* a) { called("interface|" + str(a)); };
    cb.serverstatus_cb = [](uint32_t, const char* s, int f) {
        called("serverstatus|" + str(s) + "|" + std::to_string(f));
    };
    cb.resetcnf_cb = [](uint32_t u) { called("resetcnf|" + std::to_string(u)); };
    cb.callagent_cb = [](uint32_t u) { called("callagent|" + std::to_string(u)); };
    cb.dnsresult_cb = [](uint32_t, const char* s, int n) { called("dnsresult|" + str(s) + "|" + std::to_string(n)); };
    cb.registerind_cb = [](uint32_t, int t, const SipUaRegisterInd* r, int e) {
        called("registerind|" + std::to_string(t) + "|" + std::string(r->user) + "|" + std::to_string(e));
    };
    cb.icelog_cb = [](uint32_t, const char* t) { called("icelog|" + str(t)); };
    // The answer SDP is left out of the line. A test that cares about it has to look at what
    // reached the stack or ICE instead.
    cb.callconnected_cb = [](uint32_t, int u, int f, int q, const char* conf, const char*) {
        called("callconnected|" + std::to_string(u) + "|" + std::to_string(f) + "|" + std::to_string(q) + "|" +
               str(conf));
    };
    // Records the offer's length, not its text: the usual "v=0\r\n" appears as 5. The remote URI
    // is read from the HqSession and the display name from the separate argument, so the line
    // covers both sources.
    cb.incomingcall_cb = [](uint32_t, int st, int f, int q, const HqSession* s, const char* remote, int len,
                            const char*) {
        called("incomingcall|" + std::to_string(st) + "|" + std::to_string(f) + "|" + std::to_string(q) + "|" +
               std::string(s ? s->remoteUri : "(none)") + "|" + str(remote) + "|" + std::to_string(len));
    };
    cb.callfailed_cb = [](uint32_t, int u, int st, const char* t) {
        called("callfailed|" + std::to_string(u) + "|" + std::to_string(st) + "|" + str(t));
    };
    cb.callended_cb = [](uint32_t, int u, int st, const char* t) {
        called("callended|" + std::to_string(u) + "|" + std::to_string(st) + "|" + str(t));
    };
    cb.byecnf_cb = [](uint32_t, int u) { called("byecnf|" + std::to_string(u)); };
    cb.updatecnf_cb = [](uint32_t, int u, int len, const char* sdp, int q) {
        called("updatecnf|" + std::to_string(u) + "|" + std::to_string(len) + "|" + str(sdp) + "|" + std::to_string(q));
    };
    cb.updateind_cb = [](uint32_t, int u, int len, const char* sdp, int q) {
        called("updateind|" + std::to_string(u) + "|" + std::to_string(len) + "|" + str(sdp) + "|" + std::to_string(q));
    };
    // A null conclusion would be recorded as -1|-1, which cannot be confused with a conclusion of
    // zero lines. The validity shown is that of the first media line; the 16 extra bytes are
    // checked for presence and not for content.
    cb.icecompleted_cb = [](uint32_t, int u, const IceConclusion* c, const uint8_t* extra) {
        called("icecompleted|" + std::to_string(u) + "|" + std::to_string(c ? c->concludedLines : -1) + "|" +
               std::to_string(c ? int(c->lines[0].valid) : -1) + "|" + (extra ? "extra" : "(none)"));
    };
    cb.furind_cb = [](uint32_t, int u) { called("furind|" + std::to_string(u)); };
    cb.exception_cb = [](uint32_t) { called("exception"); };
    cb.referind_cb = [](uint32_t, const char* to, int u) { called("referind|" + str(to) + "|" + std::to_string(u)); };
    cb.refercnf_cb = [](uint32_t, int u) { called("refercnf|" + std::to_string(u)); };
    cb.notifyrefer_cb = [](uint32_t, int u, int st) {
        called("notifyrefer|" + std::to_string(u) + "|" + std::to_string(st));
    };
    cb.notifytimeout_cb = [](uint32_t) { called("notifytimeout"); };
    cb.unsubscribecnf_cb = [](uint32_t) { called("unsubscribecnf"); };
    cb.publishcnf_cb = [](uint32_t, int n, const char* u) { called("publishcnf|" + std::to_string(n) + "|" + str(u)); };
    cb.publishrej_cb = [](uint32_t, int n, const char* u, const char* t) {
        called("publishrej|" + std::to_string(n) + "|" + str(u) + "|" + str(t));
    };
    cb.messagecnf_cb = [](uint32_t, int n) { called("messagecnf|" + std::to_string(n)); };
    cb.messagerej_cb = [](uint32_t, int n, const char* t) { called("messagerej|" + std::to_string(n) + "|" + str(t)); };
    cb.messageind_cb = [](uint32_t, const char* a, const char* b, const char* c) {
        called("messageind|" + str(a) + "|" + str(b) + "|" + str(c));
    };
    cb.oosessioninfocnf_cb = [](uint32_t, int n, int len, const char* b) {
        called("oosessioninfocnf|" + std::to_string(n) + "|" + std::to_string(len) + "|" + str(b));
    };
    cb.oosessioninforej_cb = [](uint32_t, int n) { called("oosessioninforej|" + std::to_string(n)); };
    cb.subscribeind_cb = [](uint32_t, const char* a, const char* b) {
        called("subscribeind|" + str(a) + "|" + str(b));
    };
    cb.subscribecnf_cb = [](uint32_t, int prov, int n, const char* t, const char* tr, int f, const char* l,
                            const char* r) {
        called("subscribecnf|" + std::to_string(prov) + "|" + std::to_string(n) + "|" + str(t) + "|" + str(tr) + "|" +
               std::to_string(f) + "|" + str(l) + "|" + str(r));
    };
    cb.subscriberej_cb = [](uint32_t, int prov, int n, int status, const char* t, const char* reason, const char* a,
                            const char* dom, int v) {
        called("subscriberej|" + std::to_string(prov) + "|" + std::to_string(n) + "|" + std::to_string(status) + "|" +
               str(t) + "|" + str(reason) + "|" + str(a) + "|" + str(dom) + "|" + std::to_string(v));
    };
    cb.eventind_cb = [](uint32_t, int n, const char* ev, const char* pev, const char* st, int len, const char* body,
                        const char* extra) {
        called("eventind|" + std::to_string(n) + "|" + str(ev) + "|" + str(pev) + "|" + str(st) + "|" +
               std::to_string(len) + "|" + str(body) + "|" + str(extra));
    };
    return cb;
}

// Runs the real hqfsm on the manual clock for each test. A test posts signals, calls settle() so
// that everything queued is worked off, and then compares what the recorders and the callbacks
// noted. Derived fixtures change the surroundings by overriding species().
struct Hqfsm : ::testing::Test {
    fsmtest::ResourceCheck resources;

    virtual const FsmSpecCfg* species() const { return kSpecies; }

    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_seen.clear();
            g_calls.clear();
        }
        // One adapter with a hardware address, after a loopback without one.
        win32::testing::setAdapterSource([](std::vector<win32::AdapterAddresses>& out) {
            out.clear();
            win32::AdapterAddresses lo;
            lo.adapterName = "lo";
            out.push_back(lo);
            win32::AdapterAddresses eth;
            eth.adapterName = "eth0";
            // The address that hqfsm has to pick for the SIP configuration record.
            // TheConfigurationRecordCarriesTheSettings compares macAddress with these six bytes,
            // so a pick of the first adapter, which has none, would fail there.
            eth.physicalAddress = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
            out.push_back(eth);
            return 0L;
        });
        // With the manual clock no timer runs out by itself; time moves when a test calls
        // sys_manualClockFireNext. The clock and the species table have to be in place before the
        // runtime starts and uses them.
        sys_useManualClock(true);
        fsmcfg_setSpeciesConfig(species());
        ASSERT_EQ(start_zul_icemodule(), 0);
        // The check brackets the test body between start and stop of the runtime, so what the
        // start itself allocates does not count as a leak of the test.
        resources.begin();
    }
    void TearDown() override {
        // Works off what the test left in the queues before the resources are counted; a message
        // still waiting would otherwise be taken for a leak. After that the runtime is stopped
        // first, and the table, clock and adapter source it was using are withdrawn afterwards.
        settle();
        resources.end();
        stop_zul_icemodule();
        fsmcfg_setSpeciesConfig(nullptr);
        sys_useManualClock(false);
        win32::testing::setAdapterSource(nullptr);
    }

    static void settle() { EXPECT_TRUE(fsmtest::settleLoop()); }
    // Returns copies of the recorded messages with this signal, in order of arrival. The record
    // grows through the whole test unless it is cleared, so the counts in the checks are totals: a
    // second registration attempt makes the size 2, not 1.
    static std::vector<Seen> seen(uint32_t signal) {
        std::lock_guard<std::mutex> guard(g_lock);
        std::vector<Seen> out;
        for (const Seen& s : g_seen)
            if (s.signal == signal) out.push_back(s);
        return out;
    }
    static std::vector<std::string> calls() {
        std::lock_guard<std::mutex> guard(g_lock);
        return g_calls;
    }
    static void clearCalls() {
        std::lock_guard<std::mutex> guard(g_lock);
        g_calls.clear();
    }
    static std::string state() { return fsm_getStateName(kHq); }

    // The application's post: sys_sendFarMsg, as from another thread.
    static void post(uint32_t signal, const void* body, uint32_t size, FsmAddr from = kApp, FsmAddr to = kHq) {
        // The buffer belongs to this function until sys_sendFarMsg accepts it. A refused post
        // leaves it here, so it has to be freed, and the test is marked as failed because the
        // message would be missing without any other sign.
        MsgBuf* buf = sys_getBuf(sys_getGlobData(), from, size);
        // Messages without a body come in with a null pointer, which must not reach memcpy even
        // with length 0.
        if (size) memcpy(fsm_msgData(buf), body, size);
        if (!sys_sendFarMsg(signal, to.specId, to.instance, from.specId, from.instance, buf)) {
            sys_freeBuf(buf);
            ADD_FAILURE() << "post failed";
        }
    }
    // Posts a record by value with its exact size. Do not hand it a pointer: that would compile
    // and send the bytes of the pointer. Heap records therefore go through the other overload as
    // q.get() with sizeof *q.
    template <typename T>
    static void post(uint32_t signal, const T& body, FsmAddr from = kApp) {
        post(signal, &body, sizeof body, from);
    }
    static void postEmpty(uint32_t signal, FsmAddr from) { post(signal, nullptr, 0, from); }
    // Sends the text with its terminating zero, so an empty text is still a message of one byte
    // and the receiver always finds an end.
    static void postText(uint32_t signal, const std::string& text) {
        post(signal, text.c_str(), uint32_t(text.size() + 1));
    }

    // The callback table goes first, because storing the call-agent handle already triggers
    // callagent_cb. Tests that do not clear the calls afterwards therefore see "callagent|7" as
    // their first line.
    static void initialize(uint32_t user = 7) {
        const HqfsmCallbacks cb = recordingCallbacks();
        post(HQFSM_Initialize, cb);
        post(HQFSM_Save_Callagent_Instance, HqfsmCallagent{user});
    }
    // A zeroed configuration with a server, a transport and one account. Everything else is off or
    // zero: no ICE, no TURN server, no outbound, port 0. The user, password and domain here are
    // the values that the checks on the credentials and the ICE summary expect.
    static HqfsmConfig config(const char* server, const char* transport) {
        HqfsmConfig c{};
        g_strlcpy(c.server, server, sizeof c.server);
        g_strlcpy(c.transport, transport, sizeof c.transport);
        g_strlcpy(c.user, "2001", sizeof c.user);
        g_strlcpy(c.password, "secret", sizeof c.password);
        g_strlcpy(c.domain, "example.com", sizeof c.domain);
        return c;
    }
    // Configures and lets the recording stack confirm: state Ready.
    static SipStackConfig configureReady(const HqfsmConfig& c) {
        // The request has to be settled before the confirmation is posted, so that the stack has
        // been asked when its answer arrives. The round trip also produces an icelog and a
        // configcnf line, which is why many tests call clearCalls() right after it.
        post(HQFSM_Config_Req, c);
        settle();
        auto req = seen(SIP_Config_Req);
        EXPECT_FALSE(req.empty());
        postEmpty(SIP_Config_Cnf, kStack);
        settle();
        EXPECT_EQ(state(), "Ready");
        // The expectation above does not stop the test, so an absent request has to be caught
        // here; back() on an empty vector would be undefined.
        return req.empty() ? SipStackConfig{} : req.back().as<SipStackConfig>();
    }
    static void regStatus(const char* registrar, int port, int status, const char* reason, int cause = -1) {
        SipRegStatusInd s{};
        NetAddr_initFromString(&s.registrar, registrar, port, NET_PROTO_TCP);
        s.status = status;
        g_strlcpy(s.reason, reason, sizeof s.reason);
        s.cause = cause;
        post(SIP_Reg_Status_Ind, s, kStack);
    }
    static std::vector<std::string> registerTargets(const Seen& s) {
        const auto& r = s.as<SipUaRegisterReq>();
        std::vector<std::string> out;
        for (int i = 0; i < SIPUA_REG_COUNT; ++i) {
            if (r.addrs[i].type == NET_ADDR_TYPE_UNDEFINED) continue;
            char text[100];
            NetAddr_toURLStringWithOptionalPort(&r.addrs[i], NetAddr_getPort(&r.addrs[i]) > 0, text, sizeof text);
            out.push_back(std::to_string(i) + "=" + text + (r.secure[i] ? "/tls" : "/tcp"));
        }
        return out;
    }
    // Lists the occupied pool entries as "address/transport#state", with the state as the number
    // of HqProxyState: "#2" is available, "#3" is in use. Call it with the runtime settled, since
    // the pool belongs to the state-machine thread.
    static std::vector<std::string> pool() {
        HqfsmPoolView v;
        EXPECT_TRUE(hqfsm_poolView(&v));
        std::vector<std::string> out;
        for (int i = 0; i < HQFSM_PROXY_POOL; ++i)
            if (v.address[i][0])
                out.push_back(std::string(v.address[i]) + (v.secure[i] ? "/tls" : "/tcp") + "#" +
                              std::to_string(v.state[i]));
        return out;
    }
};

// The proxy array has a fixed size and unused entries are empty texts, so they are skipped; the
// order of the rest is kept and compared.
std::vector<std::string> proxiesOf(const SipStackConfig& c) {
    std::vector<std::string> out;
    for (const auto& p : c.profile.aszOutboundProxy)
        if (p[0]) out.push_back(p);
    return out;
}

// ---- configuration ---------------------------------------------------------------------------

TEST_F(Hqfsm, ProxyDiscoveryWithoutTheNetworkFillsTheConfigurationAndThePool) {
    // This test never calls initialize(), so it also shows that configuration and pool work
    // without a callback table. The server list goes into a temporary directory of its own,
    // removed at the end.
    gchar* made = g_dir_make_tmp("hqfsm-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    const std::string dir = made;
    g_free(made);
    const std::string file = dir + "/srv_list.txt";
    {
        std::ofstream f(file);
        for (int i = 1; i <= 13; ++i) f << "10.0.0." << i << " " << (6000 + i) << "\n";
    }
    struct Case {
        const char* server;
        const char* transport;
        std::vector<std::string> proxies;
        std::vector<std::string> pool;
    };
    std::vector<std::string> thirteen, twelvePool;
    for (int i = 1; i <= 12; ++i) {
        thirteen.push_back("10.0.0." + std::to_string(i) + ":" + std::to_string(6000 + i));
        twelvePool.push_back(thirteen.back() + "/tcp#2");
    }
    const Case cases[] = {
        {"192.0.2.7", "udp", {"192.0.2.7:5061", "192.0.2.7:5060"}, {"192.0.2.7:5061/tls#2", "192.0.2.7:5060/tcp#2"}},
        {"192.0.2.7", "", {"192.0.2.7:5061", "192.0.2.7:5060"}, {"192.0.2.7:5061/tls#2", "192.0.2.7:5060/tcp#2"}},
        {"192.0.2.7", "tcp", {"192.0.2.7:5060"}, {"192.0.2.7:5060/tcp#2"}},
        {"192.0.2.7", "tls", {"192.0.2.7:5061"}, {"192.0.2.7:5061/tls#2"}},
        {"192.0.2.7:5080",
         "udp",
         {"192.0.2.7:5080", "192.0.2.7:5080"},
         {"192.0.2.7:5080/tls#2", "192.0.2.7:5080/tcp#2"}},
        {"[2001:db8::1]", "tcp", {"[2001:db8::1]:5060"}, {"[2001:db8::1]:5060/tcp#2"}},
        {"192.0.2.1:5070;192.0.2.2",
         "udp",
         {"192.0.2.1:5070", "192.0.2.2"},
         {"192.0.2.1:5070/tcp#2", "192.0.2.2/tcp#2"}},
        {file.c_str(), "tcp", thirteen, twelvePool},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " over '" + c.transport + "'");
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_seen.clear();
        }
        post(HQFSM_Set_ToIdle, nullptr, 0);  // an empty pool for each case
        settle();
        // The recorders answer nothing, so the test supplies the three confirmations of the
        // shutdown in the order hqfsm waits for them: resolver, unregistration, stack reset. The
        // pool is emptied by the last one, and without it the previous case's proxies would still
        // be there.
        postEmpty(DNSRESOLVER_Force_To_Idle_Cnf, kDns);
        postEmpty(SIP_UnRegister_And_UnSubscribe_Cnf, kStack);
        postEmpty(SIP_Reset_To_Idle_Cnf, kStack);
        post(HQFSM_Config_Req, config(c.server, c.transport));
        settle();
        auto req = seen(SIP_Config_Req);
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(proxiesOf(req[0].as<SipStackConfig>()), c.proxies);
        EXPECT_EQ(pool(), c.pool);
        // Each configuration is also passed on to the resolver, once, even when the server is a
        // plain address that needs no look-up.
        EXPECT_EQ(seen(DNSRESOLVER_Config_Req).size(), 1u);
    }
    g_unlink(file.c_str());
    g_rmdir(dir.c_str());
}

#ifdef HQFSM_WITH_DNSMASQ
// Names go to dnsmasq, off the state-machine thread: SRV for "sips" and
// "sip" by transport, address records last; 13 servers keep 12.
TEST_F(Hqfsm, DnsProxyDiscoveryFillsThePoolWhenTheAnswerArrives) {
    std::string hosts = "127.0.0.99 plain.example.test\n";
    std::vector<std::string> srv;
    for (int i = 1; i <= 13; ++i) {
        hosts += "127.0.1." + std::to_string(i) + " s" + std::to_string(i) + ".example.test\n";
        // The fields after the target are port, priority and weight. The priority rises with i, so
        // the servers have a fixed order and it is certain which 12 of the 13 are kept: ports 6001
        // to 6012.
        srv.push_back("--srv-host=_sips._tcp.big.example.test,s" + std::to_string(i) + ".example.test," +
                      std::to_string(6000 + i) + "," + std::to_string(i) + ",10");
    }
    srv.push_back("--srv-host=_sips._tcp.two.example.test,s1.example.test,5061,0,10");
    srv.push_back("--srv-host=_sip._tcp.two.example.test,s2.example.test,5060,0,10");
    dnstest::Dnsmasq dns;
    ASSERT_TRUE(dns.start("/tmp/hqfsm-dns-XXXXXX", hosts, srv, false)) << "dnsmasq did not start";
    initialize();
    std::vector<std::string> twelve;
    for (int i = 1; i <= 12; ++i)
        twelve.push_back("127.0.1." + std::to_string(i) + ":" + std::to_string(6000 + i) + "/tls#2");
    struct Case {
        const char* server;
        const char* transport;
        std::vector<std::string> pool;
    };
    // "two" has an SRV record for each scheme, and the empty transport takes both, the secure one
    // first. "plain" has no SRV record, so its address record is used with the default port of the
    // transport: 5060 for "tcp", 5061 for "tls".
    const Case cases[] = {
        {"big.example.test", "tls", twelve},
        {"two.example.test", "", {"127.0.1.1:5061/tls#2", "127.0.1.2:5060/tcp#2"}},
        {"plain.example.test", "tcp", {"127.0.0.99:5060/tcp#2"}},
        {"plain.example.test", "tls", {"127.0.0.99:5061/tls#2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " over '" + c.transport + "'");
        post(HQFSM_Set_ToIdle, nullptr, 0);
        postEmpty(DNSRESOLVER_Force_To_Idle_Cnf, kDns);
        postEmpty(SIP_UnRegister_And_UnSubscribe_Cnf, kStack);
        postEmpty(SIP_Reset_To_Idle_Cnf, kStack);
        // The shutdown must be finished before the record is cleared and the next configuration
        // goes out, or messages of the previous case would be counted in this one.
        settle();
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_seen.clear();
        }
        post(HQFSM_Config_Req, config(c.server, c.transport));
        // The look-up runs outside the state-machine thread, so settle() can return while the
        // answer is still on its way. The loop polls in real time, every 5 ms and for at most 60
        // s; the manual clock does not help with a real name server.
        const auto deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
        while (seen(SIP_Config_Req).empty() && g_get_monotonic_time() < deadline) {
            settle();
            g_usleep(5000);
        }
        const auto req = seen(SIP_Config_Req);
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(pool(), c.pool);
        EXPECT_EQ(proxiesOf(req[0].as<SipStackConfig>()).size(), c.pool.size());
    }
    dns.stop();
}
#endif

TEST_F(Hqfsm, TheConfigurationRecordCarriesTheSettings) {
    initialize();
    struct Case {
        const char* transport;
        int32_t port;
        int32_t ipCode;
        uint8_t outbound;
        int32_t defaultTransport, ipVersion, udp4, tcp4, tls4, udp6, tcp6, tls6, optionCount;
        uint8_t tlsAvailable;
    };
    // A port of 0 opens UDP on 5060 for "udp" and nothing for the other transports. A given port
    // serves UDP and TCP, and TLS takes the next one: 5080 gives 5081. "tcp" opens no UDP port and
    // marks TLS as unavailable, and "TLS" shows that case does not matter. IP code 46 fills both
    // families, 6 just the second, other values the first. Outbound adds one option, 4 becoming 5.
    const Case cases[] = {
        {"udp", 0, 0, 0, SIP_DT_UDP, SIP_IP_V4, 5060, 0, 0, 0, 0, 0, 4, 1},
        {"udp", 5080, 46, 1, SIP_DT_UDP, SIP_IP_BOTH, 5080, 5080, 5081, 5080, 5080, 5081, 5, 1},
        {"tcp", 5090, 6, 0, SIP_DT_TCP, SIP_IP_V6, 0, 0, 0, 0, 5090, 5091, 4, 0},
        {"TLS", 0, 4, 0, SIP_DT_TLS, SIP_IP_V4, 0, 0, 0, 0, 0, 0, 4, 1},
        {"", 0, 0, 0, SIP_DT_TLS_TCP, SIP_IP_V4, 0, 0, 0, 0, 0, 0, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("transport '") + c.transport + "' port " + std::to_string(c.port));
        // With an empty server there is no proxy to find, yet the configuration still goes to the
        // stack. That is how the record can be checked here without any discovery.
        HqfsmConfig h = config("", c.transport);
        h.sipPort = c.port;
        h.ipVersionCode = c.ipCode;
        h.outbound = c.outbound;
        // The value 9 is deliberate: bSysAuth is expected to be 1, so the setting is reduced to
        // yes or no on its way and not copied.
        h.sysauth = 9;
        h.verifyCertificate = 1;
        h.keepAlive = 25;
        h.ice = 1;
        h.reservedFlag = 1;
        g_strlcpy(h.tlsServerName, "sip.example.com", sizeof h.tlsServerName);
        post(HQFSM_Config_Req, h);
        settle();
        const auto req = seen(SIP_Config_Req);
        ASSERT_FALSE(req.empty());
        const auto& s = req.back().as<SipStackConfig>();
        const auto& p = s.profile;
        EXPECT_EQ(p.eDefaultTransport, c.defaultTransport);
        EXPECT_EQ(p.ipVersion, c.ipVersion);
        EXPECT_EQ(p.udpPortV4, c.udp4);
        EXPECT_EQ(p.tcpPortV4, c.tcp4);
        EXPECT_EQ(p.tlsPortV4, c.tls4);
        EXPECT_EQ(p.udpPortV6, c.udp6);
        EXPECT_EQ(p.tcpPortV6, c.tcp6);
        EXPECT_EQ(p.tlsPortV6, c.tls6);
        EXPECT_EQ(s.optionCount, c.optionCount);
        EXPECT_EQ(s.bOutbound, c.outbound);
        EXPECT_EQ(s.bTlsAvailable, c.tlsAvailable);
        EXPECT_EQ(s.macValid, 1);
        EXPECT_EQ(0, memcmp(s.macAddress, "\x02\x11\x22\x33\x44\x55", 6));
        EXPECT_STREQ(s.szCipherList, "ALL:@STRENGTH");
        EXPECT_STREQ(s.szTlsPeerName, "sip.example.com");
        EXPECT_EQ(s.bVerifyServer, 1);
        EXPECT_EQ(s.bVerifyPeer, 0);
        EXPECT_EQ(s.bSysAuth, 1);
        EXPECT_EQ(s.reservedFlags[1], 1);
        EXPECT_EQ(s.bAnswerChallenges, 1);
        EXPECT_EQ(s.profileCount, 1);
        EXPECT_EQ(s.connectTimeout, 5);
        EXPECT_EQ(p.registrationExpires, 3600);
        EXPECT_EQ(p.keepAliveInterval, 25);
        EXPECT_EQ(p.keepAliveSet, 1);
        EXPECT_EQ(p.iceEnabled, 1);
        EXPECT_EQ(p.maxRegistrations, 1);
        EXPECT_EQ(p.credentials[0].inUse, 1);
        EXPECT_STREQ(p.credentials[0].user, "2001");
        EXPECT_STREQ(p.credentials[0].domain, "example.com");
        EXPECT_STREQ(p.credentials[0].password, "secret");
    }
    // The summary shows no password.
    const auto all = calls();
    ASSERT_FALSE(all.empty());
    // No TURN user was configured, so the summary falls back to the account's user, 2001. The
    // password shows as 'XXX'. This line is the last one because the recorder never confirms the
    // configuration here.
    EXPECT_EQ(all.back(),
              "icelog|ICE is ENABLED, TurnServer is 'not provided', TurnAuthUsername is '2001', TurnAuthPassword is "
              "'XXX', Force Turn Relay is 'OFF'");
}

TEST_F(Hqfsm, ConfirmationRejectionAndAnUnknownNameGiveTheirCallbacks) {
    initialize();
    // Sending the request does not change the state; hqfsm stays in Idle until the stack confirms.
    // A further confirmation in Ready is reported again, and a rejection takes the machine from
    // Ready back to Idle.
    post(HQFSM_Config_Req, config("192.0.2.7", "tcp"));
    settle();
    EXPECT_EQ(state(), "Idle");
    postEmpty(SIP_Config_Cnf, kStack);
    settle();
    EXPECT_EQ(state(), "Ready");
    postEmpty(SIP_Config_Cnf, kStack);
    postEmpty(SIP_Config_Rej, kStack);
    settle();
    EXPECT_EQ(state(), "Idle");
    // A name nobody knows (this test's namespace has no name server): no proxy, rejected.
    HqfsmConfig bad = config("no-such-host.invalid", "tcp");
    g_strlcpy(bad.turnServer, "turn.example.com", sizeof bad.turnServer);
    // Written in small letters on purpose: the summary expected below prints it as 'Force', so the
    // mode is recognised regardless of case.
    g_strlcpy(bad.turnRelayMode, "force", sizeof bad.turnRelayMode);
    post(HQFSM_Config_Req, bad);
    const auto deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    while (calls().size() < 6 && g_get_monotonic_time() < deadline) {
        settle();
        g_usleep(10000);
    }
    settle();
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "callagent|7",
                           "icelog|ICE is disabled, TurnServer is 'not provided', TurnAuthUsername is '2001', "
                           "TurnAuthPassword is 'XXX', Force Turn Relay is 'OFF'",
                           "configcnf", "configcnf", "configrej",
                           "icelog|ICE is disabled, TurnServer is 'turn.example.com', TurnAuthUsername is '2001', "
                           "TurnAuthPassword is 'XXX', Force Turn Relay is 'Force'",
                           "configrej"}));
    // The one request belongs to the first configuration. The name that could not be resolved was
    // rejected inside hqfsm, and the stack never heard of it.
    EXPECT_EQ(seen(SIP_Config_Req).size(), 1u);
    EXPECT_EQ(state(), "Idle");
}

// ---- registration ----------------------------------------------------------------------------

TEST_F(Hqfsm, FailedRegistrationsWalkThePoolOneProxyAtATime) {
    // lastCause goes with the failure of the last proxy, the one that gets reported. With -1 the
    // application receives the reason text; with 12 that text is replaced by the certificate error
    // document, although the reason is "408 Request Timeout" in both cases.
    struct Case {
        const char* name;
        int lastCause;
        std::string report;
    };
    const Case cases[] = {
        {"reason", -1, "regstatus|0|408 Request Timeout"},
        {"certificate", 12,
         "regstatus|0|<Error>  <Title>Certificate Error</Title>  <Message>Server is presenting an invalid "
         "certificate</Message></Error>"},
    };
    initialize();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        post(HQFSM_Set_ToIdle, nullptr, 0);
        postEmpty(DNSRESOLVER_Force_To_Idle_Cnf, kDns);
        postEmpty(SIP_UnRegister_And_UnSubscribe_Cnf, kStack);
        postEmpty(SIP_Reset_To_Idle_Cnf, kStack);
        settle();
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_seen.clear();
        }
        // Two proxies with different ports, so the targets and the pool entries below can be told
        // apart by address and port.
        configureReady(config("192.0.2.1:5070;192.0.2.2:5080", "tcp"));
        clearCalls();
        post(HQFSM_Register_Req, HqfsmRegisterReq{"2001", "example.com"});
        settle();
        auto reg = seen(SIP_Register_Req);
        ASSERT_EQ(reg.size(), 1u);
        EXPECT_STREQ(reg[0].as<SipUaRegisterReq>().aor, "2001@example.com");
        EXPECT_EQ(registerTargets(reg[0]), (std::vector<std::string>{"0=192.0.2.1:5070/tcp"}));
        // Asking for a registration moves the first proxy to in use (3); the second stays
        // available (2) as the reserve.
        EXPECT_EQ(pool(), (std::vector<std::string>{"192.0.2.1:5070/tcp#3", "192.0.2.2:5080/tcp#2"}));

        // The failure makes hqfsm take the next available proxy and send the request again by
        // itself. The second proxy travels in slot 1 with slot 0 left undefined, hence "1=" in the
        // expected target.
        regStatus("192.0.2.1", 5070, SIP_REG_STATUS_FAILED, "503 Service Unavailable");
        settle();
        reg = seen(SIP_Register_Req);
        ASSERT_EQ(reg.size(), 2u);
        EXPECT_EQ(registerTargets(reg[1]), (std::vector<std::string>{"1=192.0.2.2:5080/tcp"}));
        EXPECT_TRUE(calls().empty()) << "a failure with proxies left is not reported";

        regStatus("192.0.2.2", 5080, SIP_REG_STATUS_FAILED, "408 Request Timeout", c.lastCause);
        settle();
        EXPECT_EQ(seen(SIP_Register_Req).size(), 2u);
        EXPECT_EQ(calls(), std::vector<std::string>{c.report});
        // After the last failure no proxy is left over, neither the failed first one nor the
        // second. The next case therefore configures from the start.
        EXPECT_TRUE(pool().empty());
    }
}

// Once a registration has succeeded, a later failure is an outage to tell the user about and no
// reason to walk on through the pool: no second request is sent and both entries keep their state.
TEST_F(Hqfsm, AfterOneSuccessAFailureIsReportedAtOnceAndThePoolStays) {
    initialize();
    configureReady(config("192.0.2.1;192.0.2.2", "tcp"));
    clearCalls();
    post(HQFSM_Register_Req, HqfsmRegisterReq{"2001@example.org", "ignored"});
    // Of these five reports two reach the application. REGISTERED gives ok 1 with the fixed text
    // "ok" and not the reason "200 OK"; INACTIVE gives 0 with its reason. The intermediate states
    // and the unknown value 77 pass without a callback.
    regStatus("192.0.2.1", 0, SIP_REG_STATUS_REGISTER, "");
    regStatus("192.0.2.1", 0, SIP_REG_STATUS_REGISTERED, "200 OK");
    regStatus("192.0.2.1", 0, SIP_REG_STATUS_DEREGISTER, "");
    regStatus("192.0.2.1", 0, 77, "");
    regStatus("192.0.2.1", 0, SIP_REG_STATUS_INACTIVE, "Proxy Down");
    settle();
    EXPECT_EQ(calls(), (std::vector<std::string>{"regstatus|1|ok", "regstatus|0|Proxy Down"}));
    EXPECT_EQ(seen(SIP_Register_Req).size(), 1u);
    EXPECT_STREQ(seen(SIP_Register_Req)[0].as<SipUaRegisterReq>().aor, "2001@example.org");
    EXPECT_EQ(pool(), (std::vector<std::string>{"192.0.2.1/tcp#3", "192.0.2.2/tcp#2"}));
}

// With outbound set, one request registers through two proxies at the same time, in slots 0 and 1.
// The third proxy of the list is left out of the request.
TEST_F(Hqfsm, OutboundRegistersThroughTwoProxies) {
    initialize();
    HqfsmConfig c = config("192.0.2.1;192.0.2.2;192.0.2.3", "tcp");
    c.outbound = 1;
    configureReady(c);
    post(HQFSM_Register_Req, HqfsmRegisterReq{"2001", "example.com"});
    settle();
    auto reg = seen(SIP_Register_Req);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(registerTargets(reg[0]), (std::vector<std::string>{"0=192.0.2.1/tcp", "1=192.0.2.2/tcp"}));
}

// Two ways for a request to end before the stack: an empty pool is reported as a failed
// registration, while an address that is too long is dropped without a callback. The single
// regstatus line expected below belongs to the first.
TEST_F(Hqfsm, ARegisterWithoutProxiesOrWithAnOverlongAddressIsNotSent) {
    initialize();
    configureReady(config("", "udp"));
    clearCalls();
    post(HQFSM_Register_Req, HqfsmRegisterReq{"2001", "example.com"});
    HqfsmRegisterReq longOne{};
    // 200 characters, the "@" and 100 more make an address of 301. Each part fits its own field
    // and is terminated by the zeroed record, so it is the joined address that is too long.
    memset(longOne.user, 'u', 200);
    memset(longOne.domain, 'd', 100);
    post(HQFSM_Register_Req, longOne);
    settle();
    EXPECT_TRUE(seen(SIP_Register_Req).empty());
    EXPECT_EQ(calls(), std::vector<std::string>{"regstatus|0|no more proxys"});
}

// The stack's registration report carries the local interface address. It is passed to the
// application and starts the TURN connectivity test, whose outcome hqfsm does not wait for.
TEST_F(Hqfsm, TheRegistrationReportStartsTheConnectivityTestWithoutWaiting) {
    initialize();
    HqfsmConfig c = config("192.0.2.1", "tcp");
    c.mediaPortFirst = 20000;
    c.mediaPortLast = 20100;
    g_strlcpy(c.turnServer, "192.0.2.9:3478", sizeof c.turnServer);
    // The whole array is posted and not just the text, since the report is sent as a field of 100
    // bytes.
    char report[100] = "127.0.0.1";
    // Before the configuration is confirmed the report is dropped.
    post(SIP_Registration_Report, report, sizeof report, kStack);
    configureReady(c);
    clearCalls();
    post(SIP_Registration_Report, report, sizeof report, kStack);
    // The recorder in the prober's place never answers. That this text still arrives directly
    // behind the interface callback shows that the state machine went on after starting the test.
    postText(HQFSM_Audit_Ind, "after the report");
    settle();
    EXPECT_EQ(calls(), (std::vector<std::string>{"interface|127.0.0.1", "icelog|after the report"}));
    const auto server = seen(TURN_PROBER_Set_Server);
    ASSERT_EQ(server.size(), 1u);
    EXPECT_STREQ(server[0].data.data(), "192.0.2.9:3478");
    const auto test = seen(TURN_PROBER_Discover_Connectivity);
    ASSERT_EQ(test.size(), 1u) << "posted once, never waited for";
    // The body is two 32-bit numbers, the first and the last media port, taken from the
    // configuration given before the report.
    ASSERT_EQ(test[0].data.size(), 2 * sizeof(int32_t));
    int32_t range[2];
    memcpy(range, test[0].data.data(), sizeof range);
    EXPECT_EQ(range[0], 20000);
    EXPECT_EQ(range[1], 20100);
    EXPECT_EQ(test[0].at.specId, kProber.specId);
    // The test reaches the prober behind its server, never ahead of it.
    std::vector<uint32_t> order;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (const Seen& m : g_seen)
            if (m.signal == TURN_PROBER_Set_Server || m.signal == TURN_PROBER_Discover_Connectivity)
                order.push_back(m.signal);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{TURN_PROBER_Set_Server, TURN_PROBER_Discover_Connectivity}));
}

TEST_F(Hqfsm, ServerStatusAndIncomingRegisterReachTheApplication) {
    initialize();
    configureReady(config("", "udp"));
    clearCalls();
    SipServerStatusInd s{};
    // The status becomes a yes or no: answering is reported as 1 and a timeout as 0. The server's
    // text is passed on as it is in both cases.
    s.serverStatus = SIP_SERVER_STATUS_ANSWERING;
    g_strlcpy(s.server, "kamailio (5.6)", sizeof s.server);
    post(SIP_Server_Status_Ind, s, kStack);
    s.serverStatus = SIP_SERVER_STATUS_TIMEOUT;
    post(SIP_Server_Status_Ind, s, kStack);
    SipUaRegisterInd r{};
    g_strlcpy(r.user, "sip:2002@example.com", sizeof r.user);
    // The transaction number and the expiry are handed to the callback as arguments next to the
    // record; 41 and 600 are expected on either side of the user in the recorded line.
    r.transId = 41;
    r.expires = 600;
    post(SIP_Register_Ind, r, kStack);
    settle();
    EXPECT_EQ(calls(), (std::vector<std::string>{"serverstatus|kamailio (5.6)|1", "serverstatus|kamailio (5.6)|0",
                                                 "registerind|41|sip:2002@example.com|600"}));
}

// ---- look-ups and logging --------------------------------------------------------------------

TEST_F(Hqfsm, LookUpsGiveOneCallbackPerServer) {
    initialize();
    struct Case {
        const char* transport;
        int32_t scheme;
    };
    // The transport decides the scheme the resolver is asked for: "auto" and "tls" have values of
    // their own, anything else, here "udp", gives 0. The order of this table is also the order in
    // which the requests are compared below.
    const Case cases[] = {{"auto", DNSRES_SCHEME_AUTO}, {"tls", DNSRES_SCHEME_SECURE_SIP}, {"udp", 0}};
    for (const Case& c : cases) {
        HqfsmHostByNameReq q{};
        g_strlcpy(q.server, "example.com", sizeof q.server);
        g_strlcpy(q.transport, c.transport, sizeof q.transport);
        post(HQFSM_Send_HostByName_Req, q);
    }
    settle();
    const auto asked = seen(DNSRESOLVER_HostByName_Reg);
    ASSERT_EQ(asked.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const auto& q = asked[i].as<DNSRESOLVER_HOSTBYNAME_REQ>();
        EXPECT_STREQ(q.name, "example.com");
        EXPECT_EQ(q.scheme, cases[i].scheme);
        EXPECT_EQ(q.service, DNSRES_SERVICE_SIP);
        EXPECT_EQ(q.cookie, 0);
    }
    clearCalls();
    // One answer with three addresses makes three callbacks, each carrying the total count of 3.
    // Port 0 is left out of the text, and an IPv6 address is put in brackets so that its port can
    // be told from the address.
    DnsAddressTable t{};
    NetAddr_initFromString(&t.table.addr[0], "192.0.2.1", 5060, NET_PROTO_TCP);
    NetAddr_initFromString(&t.table.addr[1], "192.0.2.2", 0, NET_PROTO_TCP);
    NetAddr_initFromString(&t.table.addr[2], "2001:db8::3", 5061, NET_PROTO_TCP);
    t.table.count = 3;
    post(DNSRESOLVER_HostByName_Cnf, t, kDns);
    // A rejected look-up still makes one callback, with a null server and a count of 0, so the
    // application is never left waiting for an answer.
    post(DNSRESOLVER_HostByName_Rej, DNSRESOLVER_HOSTBYNAME_REJ{0}, kDns);
    settle();
    EXPECT_EQ(calls(), (std::vector<std::string>{"dnsresult|192.0.2.1:5060|3", "dnsresult|192.0.2.2|3",
                                                 "dnsresult|[2001:db8::3]:5061|3", "dnsresult|(none)|0"}));
}

TEST_F(Hqfsm, TraceLevelsAndNamedLogFlags) {
    // Reads the flags straight from the species descriptor. The return type is spelled out as int
    // so that they compare with the int columns of the table below.
    auto flags = [](uint32_t fsmId) { return int(sys_getSpecDesc(sys_getGlobData(), fsmId)->traceFlags); };
    struct Case {
        int level;
        int hq, stack, dns;
        bool logCmd;
        uint8_t on;
        int32_t cmdLevel;
    };
    // Level 1 switches on hqfsm and the resolver and leaves the stack alone, without a log
    // command. From level 2 on all three get the same flags and the stack is told level 2, even
    // when 5 was asked for. At 0 or below all flags are cleared and the stack is told to stop,
    // with the level passed on unchanged: -3 stays -3.
    const Case cases[] = {
        {1, 0x1200, 0, 0x1200, false, 0, 0},
        {2, 0x1203, 0x1203, 0x1203, true, 1, 2},
        {5, 0x1203, 0x1203, 0x1203, true, 1, 2},
        {0, 0, 0, 0, true, 0, 0},
        {-3, 0, 0, 0, true, 0, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level));
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_seen.clear();
        }
        post(HQFSM_Trace_Level, HqfsmTraceLevel{c.level});
        settle();
        EXPECT_EQ(flags(SPEC_hqfsm_ID), c.hq);
        EXPECT_EQ(flags(SPEC_SipStack), c.stack);
        EXPECT_EQ(flags(SPEC_dnsresolver_ID), c.dns);
        const auto cmd = seen(SIP_Log_Cmd);
        ASSERT_EQ(cmd.size(), c.logCmd ? 1u : 0u);
        if (c.logCmd) {
            const auto& l = cmd[0].as<HqLogCmd>();
            EXPECT_EQ(l.on, c.on);
            EXPECT_EQ(l.level, c.cmdLevel);
            EXPECT_EQ(l.zero, 0);
        }
    }
    fsmtest::LogCapture log;
    // The first word is skipped, whatever it is. The names behind it may be separated by a comma
    // or a semicolon and are matched regardless of case. An unknown name is logged and does not
    // prevent the others from being switched on. The empty text that follows changes nothing.
    postText(HQFSM_Enable_Log, "x sipstack,DNSRESOLVER;nosuchfsm");
    postText(HQFSM_Enable_Log, "");
    settle();
    EXPECT_EQ(flags(SPEC_hqfsm_ID), 0) << "the first word is not a species";
    EXPECT_EQ(flags(SPEC_SipStack), 0x1203);
    EXPECT_EQ(flags(SPEC_dnsresolver_ID), 0x1203);
    EXPECT_TRUE(log.contains("Could not find the SPECIE for fsm: nosuchfsm", "SIP"));
    // Takes back the flags the names switched on, so the test ends with tracing off.
    post(HQFSM_Trace_Level, HqfsmTraceLevel{0});
    settle();
}

// ---- local identity --------------------------------------------------------------------------

TEST(HqfsmLocalUri, TheUserPartIsPercentEscaped) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The scheme is removed whatever its case. Escaping covers the user part, which ends at the
    // first "@": in the last case "@x@y" is copied as it stands. Bytes are escaped singly, so the
    // two UTF-8 bytes of one letter become %C3%A9. The second case lists punctuation that must
    // remain unescaped.
    const Case cases[] = {
        {"sip:john doe@example.com", "john%20doe@example.com"},
        {"SIP:a!$&()*+,-.:=_~z@h", "a!$&()*+,-.:=_~z@h"},
        {"alice", "alice"},
        {"sip:\xc3\xa9#?/@x@y", "%C3%A9%23%3F%2F@x@y"},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_TRUE(hq_escapeLocalUri(c.in, &out)) << c.in;
        EXPECT_EQ(out, c.out);
    }
    std::string out;
    // Without a user part there is no identity to build, and the function reports that by
    // returning false, also for a bare scheme.
    EXPECT_FALSE(hq_escapeLocalUri("", &out));
    EXPECT_FALSE(hq_escapeLocalUri("sip:", &out));
    // A long user part stays within 254 characters and is never cut inside an escape.
    ASSERT_TRUE(hq_escapeLocalUri((std::string(100, 'a') + std::string(100, ' ') + "@d").c_str(), &out));
    // 100 letters and 51 escapes of three characters make 253. One more escape would make 256 and
    // pass the limit of 254, so it is dropped whole and 253 is where the user part ends. The
    // domain is appended after this cut.
    EXPECT_EQ(
        out, std::string(100, 'a') + [] {
            std::string s;
            for (int i = 0; i < 51; ++i) s += "%20";
            return s;
        }() + "@d");
}

// ---- provisioning ---------------------------------------------------------------------------

HqfsmProvisioningReq provisioning(const char* server, const char* profile, int number) {
    // A provisioning request for account 2001. Its server text is allocated here and hqfsm frees
    // it on arrival, so a record returned by this function may be posted once; posting a copy
    // again would hand over the same text twice.
    HqfsmProvisioningReq p{};
    g_strlcpy(p.profile, profile, sizeof p.profile);
    g_strlcpy(p.target, "sip:prov@example.com", sizeof p.target);
    g_strlcpy(p.account, "2001", sizeof p.account);
    g_strlcpy(p.domain, "example.com", sizeof p.domain);
    p.server = server ? g_strdup(server) : nullptr;
    p.requestNumber = number;
    p.provisioningValue = 99;
    p.delay = 2;
    g_strlcpy(p.contactId, "dev-1", sizeof p.contactId);
    return p;
}

TEST_F(Hqfsm, SipProvisioningSubscribesAndWaitsOnceForItsNotify) {
    initialize();
    configureReady(config("192.0.2.1", "tcp"));
    clearCalls();
    // With an empty profile the data is taken over but no subscription is started. The next
    // request is refused for its null server. The third is complete, and the single
    // SIP_Subscribe_Req expected below carries its number, 5.
    post(HQFSM_Provisioning_Subscribe_Req, provisioning("192.0.2.5:5060", "", 4));  // stored, nothing sent
    post(HQFSM_Provisioning_Subscribe_Req, provisioning(nullptr, "x", 4));          // no server: nothing
    post(HQFSM_Provisioning_Subscribe_Req, provisioning("192.0.2.5:5060", "application/x-profile", 5));
    settle();
    const auto sub = seen(SIP_Subscribe_Req);
    ASSERT_EQ(sub.size(), 1u);
    const auto& s = sub[0].as<HqSubscribeReq>();
    EXPECT_EQ(s.ref.cookie, 5);
    EXPECT_STREQ(s.event, "application/x-profile");
    // Where the addresses come from: request and sender are the account joined with its domain,
    // the recipient is the request's target and the route is the provisioning server. The request
    // number becomes the cookie by which answers are matched.
    EXPECT_STREQ(s.urls.requestUri, "2001@example.com");
    EXPECT_STREQ(s.urls.fromUri, "2001@example.com");
    EXPECT_STREQ(s.urls.toUri, "sip:prov@example.com");
    EXPECT_STREQ(s.urls.routeUri, "192.0.2.5:5060");
    EXPECT_EQ(s.expires, 900);
    EXPECT_EQ(s.delay, 2);
    EXPECT_EQ(s.body.length, 0);

    HqSubscribeCnf c{};
    c.cookie = 5;
    g_strlcpy(c.toUri, "sip:prov@example.com", sizeof c.toUri);
    NetAddr_initFromString(&c.local, "127.0.0.1", 5070, NET_PROTO_UDP);
    NetAddr_initFromString(&c.remote, "192.0.2.5", 5060, NET_PROTO_UDP);
    post(SIP_Subscribe_Cnf, c, kStack);
    fsmtest::settleLoop();
    sys_manualClockFireNext(20000);  // nothing due yet
    settle();
    post(SIP_Subscribe_Cnf, c, kStack);  // a refresh: the wait is not restarted
    settle();
    while (sys_manualClockFireNext(60000)) settle();
    EXPECT_EQ(calls(), (std::vector<std::string>{"subscribecnf|1|5|sip:prov@example.com|udp|0|127.0.0.1|192.0.2.5",
                                                 "subscribecnf|1|5|sip:prov@example.com|udp|0|127.0.0.1|192.0.2.5",
                                                 "notifytimeout"}));
    // The confirmation came twice, yet there is one notifytimeout: the first confirmation starts
    // the wait and the refresh neither restarts it nor adds a second one.
    EXPECT_EQ(sys_manualClockNow(), 60000u);

    // Rejections: the certificate failure is a 403 with its document.
    clearCalls();
    // The first value of the callback says whether the cookie belongs to the provisioning request:
    // 5 gives 1 and 6 gives 0. The account, the domain and the value 99 come from the stored
    // provisioning request in both lines. Status 12 turns into 403 with the certificate document
    // in place of the reason.
    HqSubscribeRej r{};
    r.cookie = 5;
    r.status = 404;
    g_strlcpy(r.reason, "Not Found", sizeof r.reason);
    g_strlcpy(r.toUri, "sip:prov@example.com", sizeof r.toUri);
    post(SIP_Subscribe_Rej, r, kStack);
    r.cookie = 6;
    r.status = 12;
    post(SIP_Subscribe_Rej, r, kStack);
    settle();
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "subscriberej|1|5|404|sip:prov@example.com|Not Found|2001|example.com|99",
                           "subscriberej|0|6|403|sip:prov@example.com|<Error>  <Title>Certificate Error</Title>  "
                           "<Message>Server is presenting an invalid certificate</Message></Error>|2001|example.com|"
                           "99"}));
}

TEST_F(Hqfsm, TheProvisioningNotifyStopsTheWait) {
    initialize();
    configureReady(config("192.0.2.1", "tcp"));
    post(HQFSM_Provisioning_Subscribe_Req, provisioning("192.0.2.5", "p", 5));
    HqSubscribeCnf c{};
    c.cookie = 5;
    post(SIP_Subscribe_Cnf, c, kStack);
    settle();
    // The confirmation has armed the wait for the profile. Checking this first gives the count of
    // 0 further down its meaning: the NOTIFY cancelled the timer.
    EXPECT_EQ(sys_armedTimerCount(), 1);
    HqEventInd e{};
    // Capital letters on purpose. The event is passed on as received, and its recognised form
    // "ua-profile" goes into the next argument.
    g_strlcpy(e.event, "UA-PROFILE", sizeof e.event);
    g_strlcpy(e.subscriptionState, "active", sizeof e.subscriptionState);
    g_strlcpy(e.body, "<profile/>", sizeof e.body);
    e.bodyLength = 10;
    e.cookie = 5;
    // A heap text that travels with the message. The test does not free it, so the receiving side
    // has to, and the resource check of the fixture would notice if it did not.
    e.extra = g_strdup("owned");
    clearCalls();
    post(SIP_Event_Ind, e, kStack);
    settle();
    EXPECT_EQ(sys_armedTimerCount(), 0);
    while (sys_manualClockFireNext(60000)) settle();
    EXPECT_EQ(calls(), std::vector<std::string>{"eventind|5|UA-PROFILE|ua-profile|active|10|<profile/>|owned"});
}

TEST_F(Hqfsm, ARegistrationNotifyNamingOurContactTerminatedSignsOut) {
    initialize();
    configureReady(config("192.0.2.1", "tcp"));
    // HTTP provisioning gives the contact id (no HTTP client runs here: only the start is seen).
    post(HQFSM_Provisioning_Subscribe_Req, provisioning("http://192.0.2.7/prov?a=1", "cfg?mac=1", 8));
    settle();
    // This text takes the place of the event: in each case exactly one callback is expected,
    // either this sign-out or the ordinary eventind.
    const std::string signOut =
        "regstatus|0|<Error>  <Title>Session Ended</Title>  <Message>You have signed in from another "
        "device</Message></Error>";
    struct Case {
        const char* event;
        std::string body;
        int lengthDelta;
        bool signsOut;
    };
    // The sign-out needs all of this: an empty event or the registration event, a length that
    // matches the text, well-formed XML with "registration" as its root, and our contact id in
    // state terminated. Case does not matter. A length off by one, an id given through an entity,
    // another root or an unclosed element make it an ordinary event. A DOCTYPE that names an
    // external DTD does not prevent the match.
    const Case cases[] = {
        {"", "<registration><contact id=\"dev-1\" state=\"terminated\"/></registration>", 0, true},
        {"com.norvel.x-reg", "<Registration><CONTACT ID=\"DEV-1\" State=\"Terminated\"/></Registration>", 0, true},
        {"", "<registration><contact id=\"dev-2\" state=\"terminated\"/></registration>", 0, false},
        {"", "<registration><contact id=\"dev-1\" state=\"active\"/></registration>", 0, false},
        {"", "<registration><contact id=\"dev-1\" state=\"terminated\"/></registration>", 1, false},
        {"presence", "<registration><contact id=\"dev-1\" state=\"terminated\"/></registration>", 0, false},
        {"", "<reginfo><contact id=\"dev-1\" state=\"terminated\"/></reginfo>", 0, false},
        {"",
         "<!DOCTYPE registration [<!ENTITY i \"dev-1\">]><registration><contact id=\"&i;\" "
         "state=\"terminated\"/></registration>",
         0, false},
        {"",
         "<!DOCTYPE registration SYSTEM \"http://192.0.2.9/x.dtd\"><registration><contact id=\"dev-1\" "
         "state=\"terminated\"/></registration>",
         0, true},
        {"", "<registration><contact id=\"dev-1\" state=\"terminated\">", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        clearCalls();
        HqEventInd e{};
        g_strlcpy(e.event, c.event, sizeof e.event);
        g_strlcpy(e.subscriptionState, "active", sizeof e.subscriptionState);
        g_strlcpy(e.body, c.body.c_str(), sizeof e.body);
        e.bodyLength = int32_t(c.body.size()) + c.lengthDelta;
        e.cookie = 3;
        post(SIP_Event_Ind, e, kStack);
        settle();
        const auto got = calls();
        ASSERT_EQ(got.size(), 1u);
        if (c.signsOut)
            EXPECT_EQ(got[0], signOut);
        else
            EXPECT_EQ(got[0].rfind("eventind|3|", 0), 0u) << got[0];
    }
}

TEST(HqfsmProvisioningText, UrlsAndHttpCodes) {
    // When the server URL already has a query, the profile's question marks become "&", so
    // "x?b=2?c" is added as "x&b=2&c" and the result keeps a single "?". Without a query the
    // profile is appended as written. If either part is empty there is no URL at all.
    EXPECT_EQ(hq_provisioningUrl("https://h/p?a=1", "x?b=2?c"), "https://h/p?a=1x&b=2&c");
    EXPECT_EQ(hq_provisioningUrl("https://h/p/", "x?b=2"), "https://h/p/x?b=2");
    EXPECT_EQ(hq_provisioningUrl("https://h/p/", ""), "");
    EXPECT_EQ(hq_provisioningUrl("", "x"), "");
    // Pairs of a client result and the status reported for it. Several small codes fall together
    // on 404, 403 or 408. Codes outside the mapping come back unchanged, as 7 does, and so does a
    // real HTTP status such as 500.
    const int codes[][2] = {{2, 404},  {3, 404},  {4, 404}, {12, 404}, {6, 403},
                            {11, 403}, {10, 408}, {7, 7},   {500, 500}};
    for (const auto& c : codes) EXPECT_EQ(hq_mapHttpCode(c[0]), c[1]) << c[0];
}

// ---- presence, publications, messages, phone book -------------------------------------------

TEST_F(Hqfsm, OutOfCallRequestsCarryTheLocalIdentity) {
    initialize();
    configureReady(config("192.0.2.1", "tcp"));
    // The identity has to be stored before the requests are posted, since each of them takes its
    // sender from it. The space in the name shows that the escaped form is used.
    postText(HQFSM_Save_Ind_Data, "sip:john doe@example.com");
    HqfsmSubscribePresenceReq p{};
    g_strlcpy(p.event, "presence", sizeof p.event);
    g_strlcpy(p.presentity, "sip:2002@example.com", sizeof p.presentity);
    p.requestNumber = 11;
    p.expires = 3600;
    post(HQFSM_Subscribe_Presence_Req, p);
    // The same record with expires and subscribe both 0 becomes an unsubscribe. It is sent as a
    // separate signal, which is why the subscribe count below stays at 1.
    p.expires = 0;
    p.subscribe = 0;
    post(HQFSM_Subscribe_Presence_Req, p);  // an unsubscribe
    // A scheme with nothing behind it counts as no presentity. subscribe is set again so that this
    // request fails for that reason and is not taken for another unsubscribe.
    g_strlcpy(p.presentity, "SIP:", sizeof p.presentity);
    p.subscribe = 1;
    post(HQFSM_Subscribe_Presence_Req, p);  // no presentity: nothing
    HqfsmPublishReq pub{};
    g_strlcpy(pub.contentType, "application/pidf+xml", sizeof pub.contentType);
    g_strlcpy(pub.event, "presence", sizeof pub.event);
    g_strlcpy(pub.document, "<presence/>", sizeof pub.document);
    pub.requestNumber = 12;
    post(HQFSM_Publish_Req, pub);
    HqfsmMessageReq m{};
    g_strlcpy(m.target, "sip:2002@example.com", sizeof m.target);
    g_strlcpy(m.text, "hello", sizeof m.text);
    g_strlcpy(m.contentType, "text/plain", sizeof m.contentType);
    m.requestNumber = 13;
    post(HQFSM_Message_Req, m);
    HqfsmOosessioninfoReq o{};
    g_strlcpy(o.target, "sip:book@example.com", sizeof o.target);
    g_strlcpy(o.document, "<book/>", sizeof o.document);
    o.requestNumber = 14;
    post(HQFSM_Oosessioninfo_Req, o);
    postText(HQFSM_Try_Send_Subscribe_With_Event, "dialog");
    postText(HQFSM_Try_Send_Subscribe_With_Event, "");  // refused
    settle();

    // The stored identity as it has to appear in the requests: the user part is escaped and the
    // scheme is put back in front.
    const std::string me = "sip:john%20doe@example.com";
    const auto sub = seen(SIP_Subscribe_Req);
    ASSERT_EQ(sub.size(), 1u);
    const auto& s = sub[0].as<HqSubscribeReq>();
    EXPECT_EQ(s.ref.cookie, 11);
    EXPECT_STREQ(s.event, "presence");
    EXPECT_STREQ(s.urls.requestUri, "sip:2002@example.com");
    EXPECT_STREQ(s.urls.toUri, "sip:2002@example.com");
    EXPECT_EQ(s.urls.fromUri, me);
    EXPECT_EQ(s.expires, 3600);
    const auto unsub = seen(SIP_Un_Subscribe_Req);
    ASSERT_EQ(unsub.size(), 1u);
    EXPECT_STREQ(unsub[0].as<HqUnSubscribeReq>().event, "presence");
    EXPECT_EQ(unsub[0].as<HqUnSubscribeReq>().urls.fromUri, me);
    const auto pubs = seen(SIP_Publish_Req);
    ASSERT_EQ(pubs.size(), 1u);
    const auto& pr = pubs[0].as<HqPublishReq>();
    EXPECT_EQ(pr.cookie, 12);
    EXPECT_EQ(pr.expires, 1800);
    EXPECT_STREQ(pr.body.text, "<presence/>");
    EXPECT_STREQ(pr.body.contentType, "application/pidf+xml");
    // A publication concerns our own presence, so it is addressed to our own identity. The request
    // URI is left empty.
    EXPECT_EQ(pr.urls.toUri, me);
    EXPECT_EQ(pr.urls.requestUri, std::string());
    const auto msgs = seen(SIP_Message_Req);
    ASSERT_EQ(msgs.size(), 1u);
    const auto& mr = msgs[0].as<SipUaMessage>();
    EXPECT_EQ(mr.ref.cookie, 13);
    EXPECT_STREQ(mr.target, "sip:2002@example.com");
    EXPECT_EQ(mr.originator, me);
    EXPECT_STREQ(mr.body.text, "hello");
    EXPECT_EQ(mr.body.length, 5);
    const auto infos = seen(SIP_Oosessioninfo_Req);
    ASSERT_EQ(infos.size(), 1u);
    const auto& ir = infos[0].as<SipOoInfoReq>();
    EXPECT_EQ(ir.requesterId, 14);
    EXPECT_STREQ(ir.body.contentType, "application/sovrak-phonebook+xml");
    EXPECT_STREQ(ir.toUri, "sip:book@example.com");
    EXPECT_EQ(ir.fromUri, me);
    const auto ev = seen(SIP_Subscribe_Send_Event_Req);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_STREQ(ev[0].data.data(), "dialog");
}

TEST_F(Hqfsm, OutOfCallResultsReachTheApplication) {
    initialize();
    configureReady(config("192.0.2.1", "tcp"));
    post(HQFSM_Register_Req, HqfsmRegisterReq{"2001", "example.com"});
    settle();
    clearCalls();
    post(SIP_Publish_Cnf, HqPublishCnf{12}, kStack);
    HqPublishRej pr{};
    pr.cookie = 12;
    pr.status = 489;
    // Status and reason are joined into one text for the application, giving "489: Bad Event". The
    // rejected message is treated the same way.
    g_strlcpy(pr.reason, "Bad Event", sizeof pr.reason);
    post(SIP_Publish_Rej, pr, kStack);
    SipUaMessageCnf mc{};
    // The top three bits hold the kind: 0xC0000000 shifted right by 29 is 6. The number below them
    // is 13, and the application must get just that. The rejection that follows carries the plain
    // number, so both forms have to be accepted.
    mc.ref.cookie = int32_t(0xC0000000u | 13u);  // as the user agent sends it: kind 6 above the request number
    post(SIP_Message_Cnf, mc, kStack);
    SipUaMessageRej mr{};
    mr.ref.cookie = 13;
    SipReason_set(&mr.reason, 1, 404, "Not Found");
    post(SIP_Message_Rej, mr, kStack);
    SipUaMessage mi{};
    g_strlcpy(mi.originator, "sip:2002@example.com", sizeof mi.originator);
    SipBody_set(&mi.body, "hi", 2, "text/plain", "");
    post(SIP_Message_Ind, mi, kStack);
    SipOoInfoCnf oc{};
    oc.requesterId = 14;
    g_strlcpy(oc.body, "<entries/>", sizeof oc.body);
    oc.bodyLength = 10;
    post(SIP_Oosessioninfo_Cnf, oc, kStack);
    // The status 500 has no place in the callback; the application learns the request number and
    // that the request failed.
    post(SIP_Oosessioninfo_Rej, SipOoInfoRej{14, 500}, kStack);
    HqSubscribeInd si{};
    g_strlcpy(si.event, "dialog", sizeof si.event);
    g_strlcpy(si.fromUri, "sip:2002@example.com", sizeof si.fromUri);
    post(SIP_Subscribe_Ind, si, kStack);
    post(SIP_Un_Subscribe_Cnf, int32_t(0), kStack);
    settle();
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "publishcnf|12|2001@example.com", "publishrej|12|2001@example.com|489: Bad Event",
                           "messagecnf|13", "messagerej|13|404: Not Found",
                           "messageind|sip:2002@example.com|text/plain|hi", "oosessioninfocnf|14|10|<entries/>",
                           "oosessioninforej|14", "subscribeind|dialog|sip:2002@example.com", "unsubscribecnf"}));
}

// ---- shutdown --------------------------------------------------------------------------------

TEST_F(Hqfsm, SetToIdleRunsTheShutdownSequenceToResetcnf) {
    initialize(7);
    configureReady(config("192.0.2.1", "tcp"));
    post(HQFSM_Register_Req, HqfsmRegisterReq{"2001", "example.com"});
    settle();
    clearCalls();
    post(HQFSM_Set_ToIdle, nullptr, 0);
    settle();
    EXPECT_EQ(state(), "Idle");
    // Each step waits for the confirmation of the one before: the resolver is stopped, then the
    // stack unregisters and unsubscribes, then it is reset. The test therefore checks at every
    // stage that the following request has not gone out yet. The state is Idle from the start of
    // the sequence.
    ASSERT_EQ(seen(DNSRESOLVER_Force_To_Idle_Req).size(), 1u);
    EXPECT_TRUE(seen(SIP_UnRegister_And_UnSubscribe_Req).empty());
    postEmpty(DNSRESOLVER_Force_To_Idle_Cnf, kDns);
    settle();
    ASSERT_EQ(seen(SIP_UnRegister_And_UnSubscribe_Req).size(), 1u);
    EXPECT_TRUE(seen(SIP_Reset_To_Idle_Req).empty());
    postEmpty(SIP_UnRegister_And_UnSubscribe_Cnf, kStack);
    settle();
    ASSERT_EQ(seen(SIP_Reset_To_Idle_Req).size(), 1u);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(pool(), std::vector<std::string>{"192.0.2.1:5060/tcp#3"}) << "kept until the stack is reset";
    postEmpty(SIP_Reset_To_Idle_Cnf, kStack);
    settle();
    EXPECT_EQ(calls(), std::vector<std::string>{"resetcnf|7"});
    EXPECT_TRUE(pool().empty());
    // The callbacks and the user data survive: a new configuration is confirmed to the same application.
    configureReady(config("192.0.2.1", "tcp"));
    EXPECT_EQ(calls().back(), "configcnf");
    // Without user data the sequence ends silently.
    post(HQFSM_Save_Callagent_Instance, HqfsmCallagent{0});
    post(HQFSM_Set_ToIdle, nullptr, 0);
    postEmpty(DNSRESOLVER_Force_To_Idle_Cnf, kDns);
    postEmpty(SIP_UnRegister_And_UnSubscribe_Cnf, kStack);
    postEmpty(SIP_Reset_To_Idle_Cnf, kStack);
    settle();
    EXPECT_EQ(calls().back(), "configcnf");
}

TEST_F(Hqfsm, SignalNamesInTheRuntimeTable) {
    for (uint32_t i = 0; i < HQFSM_SIGNAL_COUNT; ++i)
        EXPECT_STREQ(fsm_getSignalName(FSM_ID(FSMMOD_HQFSM, i)), hqfsm_signalName(FSM_ID(FSMMOD_HQFSM, i)));
    // Two null names would compare as equal in the loop above. This line and the next tie the
    // table down: the last signal has its real name, and the first id behind it has none.
    EXPECT_STREQ(hqfsm_signalName(HQFSM_Try_Send_Subscribe_With_Event), "HQFSM_Try_Send_Subscribe_With_Event");
    EXPECT_EQ(hqfsm_signalName(FSM_ID(FSMMOD_HQFSM, HQFSM_SIGNAL_COUNT)), nullptr);
}

TEST_F(Hqfsm, ShortApplicationInputIsDroppedWithAWarning) {
    initialize();
    fsmtest::LogCapture log;
    // One byte is too short for each of these records, and the single byte of HQFSM_Save_Ind_Data
    // is the terminator of an empty text. Nothing reaches the stack, and the one callback is the
    // callagent line from initialize().
    post(HQFSM_Config_Req, "x", 1);
    post(HQFSM_Save_Callagent_Instance, "x", 1);
    post(HQFSM_Save_Ind_Data, "", 1);
    post(HQFSM_Trace_Level, "x", 1);
    settle();
    EXPECT_TRUE(seen(SIP_Config_Req).empty());
    EXPECT_EQ(calls(), std::vector<std::string>{"callagent|7"});
    EXPECT_TRUE(log.contains("short configuration"));
    EXPECT_TRUE(log.contains("empty local identity"));
}

// ---- calls -----------------------------------------------------------------------------------

TEST(HqfsmCallText, DiallableTargets) {
    struct Case {
        const char* target;
        const char* domain;
        const char* fallback;
        const char* uri;
    } cases[] = {
        {"sip:192.0.2.7", "", "", "sip:192.0.2.7"},
        {"192.0.2.7", "", "", "sip:192.0.2.7"},
        {"sip:bob@example.com", "", "", "sip:bob@example.com"},
        {"bob", "prov.example.com", "default.example", "bob@prov.example.com"},
        {"bob", "abc", "default.example", "bob@default.example"},
        {"bob", "", "default.example", "bob@default.example"},
        {"bob", "", "abc", ""},
        {"bob", "", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hq_createValidSipUri(c.target, c.domain, c.fallback), c.uri) << c.target << " " << c.domain;
}

TEST(HqfsmCallText, RtcpPliForEveryPayloadType) {
    // The attribute counts when it names the wildcard "*" and plain "pli". Extra spaces and bare
    // line feeds are tolerated. A single payload type such as 96 is not enough, and neither is
    // "nack pli" or "ccm fir".
    struct Case {
        const char* sdp;
        bool pli;
    } cases[] = {
        {"v=0\r\nm=video 5000 RTP/AVP 96\r\na=rtcp-fb:* pli\r\n", true},
        {"v=0\nm=video 5000 RTP/AVP 96\na=rtcp-fb:*  pli \n", true},
        {"v=0\r\nm=video 5000 RTP/AVP 96\r\na=rtcp-fb:96 pli\r\n", false},
        {"v=0\r\nm=video 5000 RTP/AVP 96\r\na=rtcp-fb:* nack pli\r\n", false},
        {"v=0\r\nm=video 5000 RTP/AVP 96\r\na=rtcp-fb:* ccm fir\r\n", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(hq_offersRtcpPli(c.sdp, strlen(c.sdp)), c.pli) << c.sdp;
}

// The starting point of the call tests: configured, confirmed and with no callbacks recorded.
// callConfig() lets a derived fixture change the configuration before SetUp() uses it.
struct HqfsmCalls : Hqfsm {
    void SetUp() override {
        Hqfsm::SetUp();
        initialize(7);
        configureReady(callConfig());
        clearCalls();
    }
    virtual HqfsmConfig callConfig() const { return config("192.0.2.1", "tcp"); }
    template <typename T>
    static std::unique_ptr<T, void (*)(void*)> zeroed() {
        // The call records hold texts of up to 20000 bytes, so they live on the heap. They start
        // zeroed, which makes every text not set an empty one. post() copies the record into the
        // message, so it may be freed as soon as the helper returns.
        return std::unique_ptr<T, void (*)(void*)>(static_cast<T*>(g_malloc0(sizeof(T))), g_free);
    }
    static void invite(int userID, const char* target = "sip:bob@example.com", const char* offer = "v=0\r\n") {
        auto q = zeroed<HqfsmInviteReq>();
        q->userID = userID;
        g_strlcpy(q->target, target, sizeof q->target);
        g_strlcpy(q->offer, offer, sizeof q->offer);
        // A negative value says that no received REFER asked for this call. Zero would not do, as
        // the record defines just negative values as "none".
        q->referringUserID = -1;
        post(HQFSM_Invite_Req, q.get(), sizeof *q);
    }
    // The stack confirms the outgoing call of userID as stackID with this answer.
    static void answered(int userID, int stackID, const char* sdp, SipPeerInfo peer = SipPeerInfo{}) {
        auto c = zeroed<SipSessInviteCnf>();
        c->ref = SipCallRef{userID, stackID, 40 + stackID};
        SipBody_set(&c->answer, sdp, int(strlen(sdp)), "application/sdp", "");
        c->peer = peer;
        post(SIP_Invite_Cnf, c.get(), sizeof *c, kStack);
    }
    static void incoming(int stackID, const char* type, const char* body, SipPeerInfo peer = SipPeerInfo{},
                         int replacedStackID = -1) {
        auto i = zeroed<SipSessInviteInd>();
        i->ref = SipCallRef{0, stackID, 50 + stackID};
        g_strlcpy(i->from, "sip:carol@example.com", sizeof i->from);
        g_strlcpy(i->remoteDesc, "Carol", sizeof i->remoteDesc);
        // An empty body leaves the offer out completely. This is how the tests make a late offer,
        // where the session description comes later with the ACK.
        if (body[0]) SipBody_set(&i->offer, body, int(strlen(body)), type, "");
        i->peer = peer;
        // Zero is a valid stackID, so the default of -1 is what marks a call that replaces none.
        // The replaced call is named by its stackID, with the userID left at 0.
        if (replacedStackID >= 0) {
            i->hasReplaces = 1;
            i->replaced = SipCallRef{0, replacedStackID, 0};
        }
        post(SIP_Invite_Ind, i.get(), sizeof *i, kStack);
    }
    static void answer(int userID, int stackID) {
        // The alert ties the application's userID to the stack's call. It has to come first,
        // because the answer that follows names the call by userID alone.
        post(HQFSM_Alert_Req, HqfsmAlertReq{userID, stackID});
        auto r = zeroed<HqfsmInviteRes>();
        r->userID = userID;
        g_strlcpy(r->answer, "v=0\r\n", sizeof r->answer);
        post(HQFSM_Invite_Res, r.get(), sizeof *r);
    }
    static void infoInd(int userID, const char* type, const char* body) {
        auto m = zeroed<SipDialogBodyMsg>();
        m->ref = SipCallRef{userID, 0, 77};
        SipBody_set(&m->body, body, int(strlen(body)), type, "");
        post(SIP_Info_Ind, m.get(), sizeof *m, kStack);
    }
};

TEST_F(HqfsmCalls, AnOutgoingCallIsConnectedAndHungUp) {
    postText(HQFSM_Save_Ind_Data, "sip:2001@example.com");
    invite(3);
    settle();
    auto req = seen(SIP_Invite_Req);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].as<SipSessInviteReq>().ref.userID, 3);
    // The stack assigns its number when it confirms the call, so the first request carries -1.
    // From the confirmation on, the acknowledgement and the hang-up use the 4 learned there.
    EXPECT_EQ(req[0].as<SipSessInviteReq>().ref.stackID, -1);
    EXPECT_STREQ(req[0].as<SipSessInviteReq>().targetUri, "sip:bob@example.com");
    EXPECT_STREQ(req[0].as<SipSessInviteReq>().localUri, "sip:2001@example.com");
    EXPECT_STREQ(req[0].as<SipSessInviteReq>().offer.contentType, "application/sdp");
    answered(3, 4, "v=0\r\n");
    settle();
    auto ack = seen(SIP_Invite_Cnf_Ack);
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].as<SipSessBodyMsg>().ref.stackID, 4);
    post(HQFSM_Bye_Req, HqfsmCallEndReq{3, 0, 200, "bye"});
    settle();
    auto bye = seen(SIP_Bye_Req);
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_EQ(bye[0].as<SipSessByeMsg>().ref.stackID, 4);
    EXPECT_EQ(bye[0].as<SipSessByeMsg>().reason.kind, 8);
    post(SIP_Bye_Cnf, SipCallRef{3, 4, 44}, kStack);
    // A second confirmation finds no call; the userID is free again.
    post(SIP_Bye_Cnf, SipCallRef{3, 4, 44}, kStack);
    invite(3);
    settle();
    EXPECT_EQ(calls(), (std::vector<std::string>{"callconnected|3|0|1|", "byecnf|3", "byecnf|3"}));
    EXPECT_EQ(seen(SIP_Invite_Req).size(), 2u);
}

TEST_F(HqfsmCalls, TooManyCallsAndAnUndiallableTargetFail) {
    // The call table holds four calls. A fifth is refused with 480, and so is a userID that is
    // already in use, with the same text. Hanging up an unknown call sends nothing to the stack.
    for (int u = 1; u <= 4; ++u) invite(u);
    invite(5);
    invite(4);  // in use
    post(HQFSM_Bye_Req, HqfsmCallEndReq{9, 0, 200, "unknown"});
    settle();
    EXPECT_EQ(seen(SIP_Invite_Req).size(), 4u);
    EXPECT_TRUE(seen(SIP_Bye_Req).empty());
    post(SIP_Invite_Rej, SipSessInviteRej{SipCallRef{4, -1, -1}, SipReason{1, 486, "Busy Here"}, "", 0, -1, 0},
         kStack);
    invite(6, "bob");  // no domain anywhere
    settle();
    EXPECT_EQ(calls(), (std::vector<std::string>{"callfailed|5|480|too many ongoing calls",
                                                 "callfailed|4|480|too many ongoing calls",
                                                 "callfailed|4|486|Busy Here", "callfailed|6|400|invalid URI"}));
    // By now the refusal has ended call 4 and the target "bob" has failed, so calls 1 to 3 remain
    // and 7 finds room. With the four requests from the start this makes five.
    invite(7);  // the undiallable call's entry was freed
    settle();
    EXPECT_EQ(seen(SIP_Invite_Req).size(), 5u);
}

TEST_F(HqfsmCalls, AnOfferThatIsNotASessionDescriptionIsRefusedWith415) {
    // The type must be exactly "application/sdp": the spelling with capital letters is refused
    // too, and so is a body with a boundary, even under the right type. The accepted case has to
    // stay last, because the number of incomingcall lines is counted over the whole test and must
    // still be 0 for each refusal.
    struct Case {
        const char* type;
        const char* boundary;
        bool refused;
    } cases[] = {
        {"text/plain", "", true},
        {"application/sdp", "b1", true},
        {"application/SDP", "", true},
        {"application/sdp", "", false},
    };
    int stackID = 0;
    for (const Case& c : cases) {
        auto i = zeroed<SipSessInviteInd>();
        i->ref = SipCallRef{0, stackID, 1};
        SipBody_set(&i->offer, "v=0\r\n", 5, c.type, c.boundary);
        post(SIP_Invite_Ind, i.get(), sizeof *i, kStack);
        settle();
        const auto dny = seen(SIP_Invite_Dny);
        const auto lines = calls();
        const size_t incoming = size_t(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("incomingcall", 0) == 0;
        }));
        if (c.refused) {
            ASSERT_FALSE(dny.empty()) << c.type;
            EXPECT_EQ(dny.back().as<SipSessInviteDny>().reason.status, 415);
            EXPECT_STREQ(dny.back().as<SipSessInviteDny>().reason.text, "Unsupported Content-Type");
            EXPECT_EQ(dny.back().as<SipSessInviteDny>().ref.stackID, stackID);
            EXPECT_EQ(incoming, 0u) << c.type;
        } else {
            EXPECT_EQ(incoming, 1u);
        }
        ++stackID;
    }
    EXPECT_EQ(seen(SIP_Invite_Dny).size(), 3u);
}

TEST_F(HqfsmCalls, FurInfoIsPacedToOnePerSecond) {
    invite(3);
    answered(3, 4, "v=0\r\nm=video 5000 RTP/AVP 96\r\n");
    settle();
    // The first request is sent and opens a pause of one second. The second falls into the pause
    // and is discarded, not saved for later: after the pause the count grows by the one request
    // made then.
    post(HQFSM_Info_Req, HqfsmCallRef{3});
    post(HQFSM_Info_Req, HqfsmCallRef{3});
    settle();
    auto info = seen(SIP_Info_Req);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_STREQ(info[0].as<SipSessSecureBodyMsg>().body.contentType, "application/media_control+xml");
    EXPECT_STREQ(info[0].as<SipSessSecureBodyMsg>().body.text,
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?><media_control><vc_primitive><to_encoder>"
                 "<picture_fast_update></picture_fast_update></to_encoder></vc_primitive></media_control>\r\n");
    // The limit given to the clock is an absolute time. Nothing is due by 999 and the pause ends
    // at 1000. The second request is sent at that time, so its own pause ends at 2000, where the
    // last call lets it run out.
    EXPECT_FALSE(sys_manualClockFireNext(999));
    post(HQFSM_Info_Req, HqfsmCallRef{3});
    settle();
    EXPECT_EQ(seen(SIP_Info_Req).size(), 1u);
    EXPECT_TRUE(sys_manualClockFireNext(1000));
    settle();
    post(HQFSM_Info_Req, HqfsmCallRef{3});
    settle();
    EXPECT_EQ(seen(SIP_Info_Req).size(), 2u);
    EXPECT_TRUE(sys_manualClockFireNext(2000));
    settle();
}

TEST_F(HqfsmCalls, AReceivedFurFollowsTheRtcpPliRule) {
    const char* fur = "<media_control><picture_fast_update/></media_control>";
    invite(3);
    answered(3, 4, "v=0\r\nm=video 5000 RTP/AVP 96\r\n");
    invite(5);
    // The answer of this call offers "a=rtcp-fb:* pli", so the same INFO is treated differently
    // from the one on call 3. It still reaches the application as furind|5, but the peer is told
    // to use RTCP feedback instead.
    answered(5, 6, "v=0\r\nm=video 5000 RTP/AVP 96\r\na=rtcp-fb:* pli\r\n");
    settle();
    // The content type is compared regardless of case here, unlike the type of an offer. The
    // messages that follow fail for three different reasons: a body without the request, a call
    // with RTCP feedback and an unknown call. The refusals are compared in that order.
    infoInd(3, "Application/Media_Control+XML", fur);
    infoInd(3, "application/media_control+xml", "<other/>");
    infoInd(5, "application/media_control+xml", fur);
    infoInd(9, "application/media_control+xml", fur);
    settle();
    EXPECT_EQ(seen(SIP_Info_Res).size(), 1u);
    auto dny = seen(SIP_Info_Dny);
    ASSERT_EQ(dny.size(), 3u);
    EXPECT_STREQ(dny[0].as<SipSessInfoDny>().reason.text, "Invalid Info body");
    EXPECT_STREQ(dny[1].as<SipSessInfoDny>().reason.text, "Use RTCP Feedback Instead");
    EXPECT_STREQ(dny[2].as<SipSessInfoDny>().reason.text, "session does not exist");
    for (const Seen& d : dny) {
        EXPECT_EQ(d.as<SipSessInfoDny>().reason.status, 488);
        EXPECT_STREQ(d.as<SipSessInfoDny>().contentType, "application/media_control+xml");
    }
    EXPECT_EQ(calls(), (std::vector<std::string>{"callconnected|3|0|1|", "callconnected|5|0|1|", "furind|3",
                                                 "furind|5"}));
}

TEST_F(HqfsmCalls, AnsweringAReplacingCallEndsTheOldOneTransferred) {
    incoming(2, "application/sdp", "v=0\r\n");
    settle();
    answer(11, 2);
    settle();
    // The new call names call 2 as the one it replaces. Nothing happens to the old call yet; it
    // ends when the application answers the new one.
    incoming(3, "application/sdp", "v=0\r\n", SipPeerInfo{}, 2);
    settle();
    answer(12, 3);
    settle();
    auto res = seen(SIP_Invite_Res);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(res[1].as<SipSessInviteRes>().ref.stackID, 3);
    auto bye = seen(SIP_Bye_Req);
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_EQ(bye[0].as<SipSessByeMsg>().ref.stackID, 2);
    EXPECT_EQ(bye[0].as<SipSessByeMsg>().reason.status, 200);
    EXPECT_STREQ(bye[0].as<SipSessByeMsg>().reason.text, "Call has been Transferred");
    const auto c = calls();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], "incomingcall|2|0|1|sip:carol@example.com|Carol|5");
    // The replaced call is reported as ended with status 0 and "transferred", under its own userID
    // 11, while its peer gets a hang-up with status 200 and a different text.
    EXPECT_EQ(c[2], "callended|11|0|transferred");
}

TEST_F(HqfsmCalls, RemoteHangUpAndNoResponseEndTheCall) {
    incoming(2, "application/sdp", "v=0\r\n");
    settle();
    answer(11, 2);
    invite(3);
    answered(3, 4, "v=0\r\n");
    settle();
    SipSessByeMsg bye{};
    // userID 0: the remote hang-up is matched by its stackID 2 and is still reported under userID
    // 11. The repeated message finds the entry gone, so it gets neither a second response nor a
    // second callback.
    bye.ref = SipCallRef{0, 2, 9};
    SipReason_set(&bye.reason, 1, 200, "remote");
    post(SIP_Bye_Ind, bye, kStack);
    post(SIP_Bye_Ind, bye, kStack);  // already freed: no second callback
    // Value 6 is handed to the application as the status of the ended call. hqfsm also sends the
    // hang-up itself, with 404, and reports callended before exception. The same event for the
    // unknown call 8 sends no hang-up.
    post(SIP_Internal_Exception, SipSessException{SipCallRef{3, 4, 0}, 6}, kStack);
    post(SIP_Internal_Exception, SipSessException{SipCallRef{8, 9, 0}, 6}, kStack);
    settle();
    EXPECT_EQ(seen(SIP_Bye_Res).size(), 1u);
    auto byeReq = seen(SIP_Bye_Req);
    ASSERT_EQ(byeReq.size(), 1u);
    EXPECT_EQ(byeReq[0].as<SipSessByeMsg>().ref.stackID, 4);
    EXPECT_EQ(byeReq[0].as<SipSessByeMsg>().reason.status, 404);
    EXPECT_STREQ(byeReq[0].as<SipSessByeMsg>().reason.text, "No response from remote in an established dialog");
    const auto c = calls();
    ASSERT_GE(c.size(), 5u);
    EXPECT_EQ(c[2], "callended|11|200|remote");
    EXPECT_EQ(c[3], "callended|3|6|no response from remote");
    EXPECT_EQ(c[4], "exception");
}

TEST_F(HqfsmCalls, OlderServersAnswerNoFloorQuery) {
    // The three peer records show what the callbacks make of them: the third member appears as the
    // focus value, and {768, 1, 0} allows no floor query while {768, 2, 1} does. For an incoming
    // call the bar is different: the same {768, 1, 0} allows it there, and {72, 1, 0} does not.
    invite(3);
    answered(3, 4, "v=0\r\n", SipPeerInfo{768, 1, 0});
    invite(5);
    answered(5, 6, "v=0\r\n", SipPeerInfo{768, 2, 1});
    incoming(7, "application/sdp", "v=0\r\n", SipPeerInfo{768, 1, 0});
    // A second incoming call waits for none: while the first has no userID it cannot be taken.
    incoming(8, "application/sdp", "v=0\r\n", SipPeerInfo{72, 1, 0});
    // The alert gives the first incoming call its userID 21, which frees the way for the next one.
    // The same call 8 that was ignored a moment ago is now reported, and the single SIP_Alert_Req
    // belongs to call 7.
    post(HQFSM_Alert_Req, HqfsmAlertReq{21, 7});
    incoming(8, "application/sdp", "v=0\r\n", SipPeerInfo{72, 1, 0});
    settle();
    EXPECT_EQ(seen(SIP_Alert_Req).size(), 1u);
    EXPECT_EQ(calls(), (std::vector<std::string>{"callconnected|3|0|0|", "callconnected|5|1|1|",
                                                 "incomingcall|7|0|1|sip:carol@example.com|Carol|5",
                                                 "incomingcall|8|0|0|sip:carol@example.com|Carol|5"}));
}

TEST_F(HqfsmCalls, TheShutdownEmptiesTheCallTable) {
    // Four calls fill the table, so the four calls after the shutdown, under the same userIDs, can
    // succeed only if every entry was released. Four requests before and four after give the total
    // of 8.
    for (int u = 1; u <= 4; ++u) invite(u);
    post(HQFSM_Set_ToIdle, nullptr, 0);
    postEmpty(DNSRESOLVER_Force_To_Idle_Cnf, kDns);
    postEmpty(SIP_UnRegister_And_UnSubscribe_Cnf, kStack);
    postEmpty(SIP_Reset_To_Idle_Cnf, kStack);
    settle();
    configureReady(config("192.0.2.1", "tcp"));
    clearCalls();
    for (int u = 1; u <= 4; ++u) invite(u);
    settle();
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(seen(SIP_Invite_Req).size(), 8u);
}

TEST_F(HqfsmCalls, TransferOutAndIn) {
    invite(3);
    answered(3, 4, "v=0\r\n");
    settle();
    // Out: a blind transfer of call 3; an unknown call sends nothing.
    HqfsmReferReq out{};
    out.userID = 3;
    g_strlcpy(out.referTo, "sip:dave@example.com", sizeof out.referTo);
    post(HQFSM_Refer_Req, out);
    out.userID = 9;
    post(HQFSM_Refer_Req, out);
    post(HQFSM_Refer_Res, HqfsmCallRef{9});
    settle();
    auto refer = seen(SIP_Refer_Req);
    ASSERT_EQ(refer.size(), 1u);
    EXPECT_EQ(refer[0].as<SipSessReferReq>().ref.stackID, 4);
    EXPECT_STREQ(refer[0].as<SipSessReferReq>().referTo, "sip:dave@example.com");
    // A blind transfer names the call itself as the replaced one, so both references carry stackID
    // 4.
    EXPECT_EQ(refer[0].as<SipSessReferReq>().replaced.stackID, 4);
    EXPECT_EQ(refer[0].as<SipSessReferReq>().last, 1);
    post(SIP_Refer_Cnf, SipCallRef{3, 4, 0}, kStack);
    SipSessNotifyReferInd n{};
    n.ref = SipCallRef{3, 4, 0};
    n.status = 200;
    post(SIP_NotifyRefer_Ind, n, kStack);
    // In: the Refer-To without its Replaces part reaches the application; the
    // headers go with the new call.
    auto in = zeroed<SipSessReferInd>();
    in->ref = SipCallRef{3, 4, 61};
    // The target arrives with its Replaces part behind the "?" and the same part separately in
    // referToHeaders. The application is shown the text before the "?", while the headers are kept
    // with the call for the INVITE that may follow.
    g_strlcpy(in->referTo, "sip:erin@example.com?Replaces=abc%3Bto-tag%3D1", sizeof in->referTo);
    g_strlcpy(in->referToHeaders, "Replaces=abc%3Bto-tag%3D1", sizeof in->referToHeaders);
    g_strlcpy(in->referredBy, "sip:bob@example.com", sizeof in->referredBy);
    in->referSubscription = 17;
    post(SIP_Refer_Ind, in.get(), sizeof *in, kStack);
    settle();
    // Receiving the REFER answers nothing by itself. The acceptance and the first progress report
    // wait for the application's HQFSM_Refer_Res.
    EXPECT_TRUE(seen(SIP_Refer_Res).empty());
    EXPECT_TRUE(seen(SIP_ReferNotify_Req).empty());
    post(HQFSM_Refer_Res, HqfsmCallRef{3});
    settle();
    ASSERT_EQ(seen(SIP_Refer_Res).size(), 1u);
    auto trying = seen(SIP_ReferNotify_Req);
    ASSERT_EQ(trying.size(), 1u) << "the 100 sipfrag follows the acceptance at once";
    EXPECT_EQ(trying[0].as<SipStackReferNotifyReq>().status, 100);
    EXPECT_STREQ(trying[0].as<SipStackReferNotifyReq>().reason, "Trying");
    // The progress report names the subscription that came with the REFER, 17, so the peer can
    // match it to its request.
    EXPECT_EQ(trying[0].as<SipStackReferNotifyReq>().dialogRef, 17);
    auto q = zeroed<HqfsmInviteReq>();
    q->userID = 5;
    g_strlcpy(q->target, "sip:erin@example.com", sizeof q->target);
    // This links the new call to call 3, which received the REFER. From there hqfsm fills in the
    // call reference, the subscription, the referring party and the stored headers, none of which
    // the application has to repeat.
    q->referringUserID = 3;
    post(HQFSM_Invite_Req, q.get(), sizeof *q);
    HqfsmReferNotifyReq progress{};
    progress.userID = 3;
    progress.status = 200;
    g_strlcpy(progress.reason, "OK", sizeof progress.reason);
    post(HQFSM_Refernotify_Req, progress);
    settle();
    auto inv = seen(SIP_Invite_Req);
    ASSERT_EQ(inv.size(), 2u);
    const auto& r = inv[1].as<SipSessInviteReq>();
    EXPECT_EQ(r.transfer, 1);
    EXPECT_EQ(r.referCall.stackID, 4);
    EXPECT_EQ(r.referSubscription, 17);
    EXPECT_STREQ(r.referredBy, "sip:bob@example.com");
    EXPECT_STREQ(r.referToHeaders, "Replaces=abc%3Bto-tag%3D1");
    EXPECT_EQ(seen(SIP_ReferNotify_Req).size(), 2u);
    EXPECT_EQ(calls(), (std::vector<std::string>{"callconnected|3|0|1|", "refercnf|3", "notifyrefer|3|200",
                                                 "referind|sip:erin@example.com|3"}));
}

}  // namespace

// ---- ICE sessions of calls ----------------------------------------------------------------------

// ice_fsm's place: records, and gives the instance up on ICE_Free as ice_fsm does.
void iceRecord(FsmTask* task) {
    record(task);
    // The release makes the instance available to the next call. Without it every ended call would
    // keep one of the ICEFSM_MAX_INSTANCES instances, and the checks that it is free again would
    // fail. The message is recorded first, so "free" is still part of the trail.
    if (task->signal == ICE_Free) icefsm_release(int(task->self.instance));
}
void iceRecConstruct(FsmTask* task) {
    auto* p = static_cast<RecPriv*>(g_malloc0(sizeof(RecPriv)));
    // A separate constructor is needed because the state job is set here; the rest of the
    // recorder, including its destructor, is shared with the others.
    p->state = iceRecord;
    task->privData = p;
}
const SPEC_DESC kIceRecording = {fsm_runStateJob, iceRecConstruct, recDestruct, recName, recIndex, recCurrent, recSet};

const FsmInstCfg kTen = {-1, nullptr, fsm_spreadEven, 0, 0, ICEFSM_MAX_INSTANCES};
// ice_fsm is recorded with its full number of instances, so tests can see which one a call was
// given and answer in its name.
const FsmSpecCfg kIceRecordingSpecies[] = {
    {SPEC_hqfsm_ID, &hqfsm_specDesc, 1, &kOne},   {SPEC_SipStack, &kRecording, 1, &kOne},
    {SPEC_dnsresolver_ID, &kRecording, 1, &kOne}, {SPEC_turn_prober, &kRecording, 1, &kOne},
    {SPEC_SipTest, &kRecording, 1, &kOne},        {SPEC_ice_fsm, &kIceRecording, 1, &kTen},
    {FSM_NO_ID, nullptr, -1, nullptr},
};
// The ICE machine itself runs here. It passes its ports on to the connection handler, which is
// therefore the species to be recorded in this table.
const FsmSpecCfg kIceMachineSpecies[] = {
    {SPEC_hqfsm_ID, &hqfsm_specDesc, 1, &kOne},   {SPEC_SipStack, &kRecording, 1, &kOne},
    {SPEC_dnsresolver_ID, &kRecording, 1, &kOne}, {SPEC_turn_prober, &kRecording, 1, &kOne},
    {SPEC_SipTest, &kRecording, 1, &kOne},        {SPEC_ice_fsm, &ice_fsm_specDesc, 1, &kTen},
    {SPEC_connhandler, &kRecording, 1, &kOne},    {FSM_NO_ID, nullptr, -1, nullptr},
};

FsmAddr iceAt(int instance) { return FsmAddr{SPEC_ice_fsm, uint32_t(instance)}; }

struct HqfsmIce : HqfsmCalls {
    const FsmSpecCfg* species() const override { return kIceRecordingSpecies; }
    HqfsmConfig callConfig() const override {
        HqfsmConfig c = config("192.0.2.1", "tcp");
        c.ice = 1;
        // The value has a bit outside the low byte to show that it is cut off: 0x101 gives 1,
        // which the allocation request is expected to carry as manglingDetection.
        c.iceOption = 0x101;  // the low byte goes to every allocation
        return c;
    }
    void TearDown() override {
        // The runtime is stopped first, so no state machine is still using an instance when the
        // claims are withdrawn. Without the loop a test that claimed instances itself would leave
        // them taken for the next one.
        HqfsmCalls::TearDown();
        // What a test claimed for itself.
        for (int i = 0; i < ICEFSM_MAX_INSTANCES; ++i) icefsm_release(i);
    }

    // The ICE messages that reached instance i, in order, as "signal" names.
    static std::vector<std::string> iceTrail(int instance) {
        std::lock_guard<std::mutex> guard(g_lock);
        std::vector<std::string> out;
        for (const Seen& s : g_seen) {
            // Filters by species as well as instance, since messages to the other recorders are in
            // the same list. Signals without a name here are added as numbers, so an unexpected
            // message makes the comparison fail instead of going unnoticed.
            if (s.at.specId != SPEC_ice_fsm || s.at.instance != uint32_t(instance)) continue;
            switch (s.signal) {
            case ICE_Allocate_Req: out.push_back("allocate"); break;
            case ICE_Set_Local_Sdp: out.push_back("local"); break;
            case ICE_Set_Remote_Sdp: out.push_back("remote"); break;
            case ICE_Start: out.push_back("start"); break;
            case ICE_Update_Req: out.push_back("updatereq"); break;
            case ICE_Update_Res: out.push_back("updateres"); break;
            case ICE_Update_Cnf: out.push_back("updatecnf"); break;
            case ICE_Update_Ind: out.push_back("updateind"); break;
            case ICE_Stop: out.push_back("stop"); break;
            case ICE_Free: out.push_back("free"); break;
            default: out.push_back(std::to_string(s.signal)); break;
            }
        }
        return out;
    }
    static void clearSeen() {
        std::lock_guard<std::mutex> guard(g_lock);
        g_seen.clear();
    }
    static void update(int userID, const char* sdp) {
        auto q = zeroed<HqfsmUpdateReq>();
        q->userID = userID;
        g_strlcpy(q->sdp, sdp, sizeof q->sdp);
        post(HQFSM_Update_Req, q.get(), sizeof *q);
    }
    static void updateRes(int userID, const char* sdp) {
        auto q = zeroed<HqfsmUpdateReq>();
        q->userID = userID;
        g_strlcpy(q->sdp, sdp, sizeof q->sdp);
        post(HQFSM_Update_Res, q.get(), sizeof *q);
    }
    // An answer of ice_fsm instance i with its text.
    static void iceText(int instance, uint32_t signal, int userID, const char* sdp) {
        auto m = zeroed<ICE_UPDATE_TEXT>();
        // The userID comes back as requesterValue. hqfsm finds the call by it, so a test can
        // imitate a stray answer by sending an unknown value from a real instance.
        m->requesterValue = userID;
        g_strlcpy(m->sdp, sdp, sizeof m->sdp);
        post(signal, m.get(), sizeof *m, iceAt(instance));
    }
    static void completed(int instance, int userID, int concludedLines) {
        auto m = zeroed<ICE_COMPLETED_IND>();
        m->requesterValue = userID;
        m->concludedLines = concludedLines;
        // A first media line is marked valid just when something was concluded, so the callback
        // lines read "|1|1|" and "|0|0|" in the two cases. The kind is copied without a
        // terminator; the zeroed record supplies it.
        if (concludedLines > 0) m->conclusion[0].valid = 1;
        memcpy(m->kind, "Host", 4);
        post(ICE_Completed_Ind, m.get(), sizeof *m, iceAt(instance));
    }
    static std::vector<int> restartFlags() {
        std::vector<int> out;
        // Gathers the restart flag of every update request in order, so a test can state the whole
        // history in one comparison.
        for (const Seen& s : seen(ICE_Update_Req)) out.push_back(s.as<ICE_UPDATE_REQ>().updateFlag);
        return out;
    }
    static void connect(int userID, int stackID) {
        invite(userID);
        answered(userID, stackID, "v=0\r\n");
    }
};

TEST_F(HqfsmIce, AnOutgoingCallFeedsItsSessionAndUpdatesWaitForIce) {
    invite(3, "sip:bob@example.com", "v=0\r\na=offer\r\n");
    settle();
    ASSERT_EQ(seen(SIP_Invite_Req).size(), 1u);
    auto alloc = seen(ICE_Allocate_Req);
    ASSERT_EQ(alloc.size(), 1u);
    EXPECT_EQ(alloc[0].at.instance, 0u);
    // No waiter is named: hqfsm asks for the session and goes on without blocking for the result.
    EXPECT_EQ(alloc[0].as<ICE_ALLOCATE_REQ>().waiter, nullptr);
    EXPECT_EQ(alloc[0].as<ICE_ALLOCATE_REQ>().manglingDetection, 1);
    auto local = seen(ICE_Set_Local_Sdp);
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0].as<ICE_SET_LOCAL_SDP>().requesterValue, 3);
    EXPECT_STREQ(local[0].as<ICE_SET_LOCAL_SDP>().sdp, "v=0\r\na=offer\r\n");
    // The side that calls takes the controlling role. For an incoming call the same field is
    // expected to be 0.
    EXPECT_EQ(local[0].as<ICE_SET_LOCAL_SDP>().controlling, 1);

    answered(3, 4, "v=0\r\na=answer\r\n");
    settle();
    auto remote = seen(ICE_Set_Remote_Sdp);
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_STREQ(remote[0].as<ICE_SDP_TEXT>().sdp, "v=0\r\na=answer\r\n");
    ASSERT_EQ(seen(ICE_Start).size(), 1u);
    EXPECT_EQ(seen(ICE_Start)[0].as<ICE_START>().forceTcpRelay, 0);

    // Our offer goes to the SIP side only with what ICE made of it.
    update(3, "v=0\r\na=mine\r\n");
    settle();
    // The offer is held back until ICE has returned it. What then goes to the stack is ICE's text
    // and not the one the application gave.
    EXPECT_TRUE(seen(SIP_Update_Req).empty());
    auto req = seen(ICE_Update_Req);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].as<ICE_UPDATE_REQ>().requesterValue, 3);
    EXPECT_STREQ(req[0].as<ICE_UPDATE_REQ>().sdp, "v=0\r\na=mine\r\n");
    iceText(0, ICE_Update_Req_Cont, 3, "v=0\r\na=reduced\r\n");
    settle();
    auto sip = seen(SIP_Update_Req);
    ASSERT_EQ(sip.size(), 1u);
    EXPECT_EQ(sip[0].as<SipSessUpdateReq>().ref.stackID, 4);
    EXPECT_STREQ(sip[0].as<SipSessUpdateReq>().offer.text, "v=0\r\na=reduced\r\n");
    EXPECT_STREQ(sip[0].as<SipSessUpdateReq>().offer.contentType, "application/sdp");

    // The peer's answer reaches the application as ICE gives it back.
    auto cnf = zeroed<SipSessUpdateCnf>();
    cnf->ref = SipCallRef{3, 4, 44};
    // The length counts the line ends: 5 for "v=0\r\n" and 10 for "a=theirs\r\n" make 15. It must
    // fit the text, since the body is copied by length.
    SipBody_set(&cnf->answer, "v=0\r\na=theirs\r\n", 15, "application/sdp", "");
    post(SIP_Update_Cnf, cnf.get(), sizeof *cnf, kStack);
    settle();
    ASSERT_EQ(seen(ICE_Update_Cnf).size(), 1u);
    EXPECT_STREQ(seen(ICE_Update_Cnf)[0].as<ICE_UPDATE_TEXT>().sdp, "v=0\r\na=theirs\r\n");
    // The application has not been told yet. The answer waits for ICE as well, and the updatecnf
    // that follows carries ICE's text with its own length, 5 + 13 = 18.
    EXPECT_EQ(calls(), (std::vector<std::string>{"callconnected|3|0|1|"}));
    iceText(0, ICE_Update_Cnf_Cont, 3, "v=0\r\na=addresses\r\n");
    settle();
    EXPECT_EQ(calls(), (std::vector<std::string>{"callconnected|3|0|1|", "updatecnf|3|18|v=0\r\na=addresses\r\n|1"}));
    EXPECT_EQ(iceTrail(0),
              (std::vector<std::string>{"allocate", "local", "remote", "start", "updatereq", "updatecnf"}));
}

TEST_F(HqfsmIce, AnIncomingCallIsAnsweredThroughItsSession) {
    struct Case {
        const char* offer;  // empty: late offer, the ACK brings it
        // With an offer, the session gets the remote description at once and the body of the ACK
        // is not given to it again. With a late offer it first gets an empty one and then the text
        // of the ACK, which is the second "remote" in the trail, and it starts after that.
        std::vector<std::string> trail;
    } cases[] = {
        {"v=0\r\na=offer\r\n", {"allocate", "remote", "local", "start", "updateind", "updateres"}},
        {"", {"allocate", "remote", "local", "remote", "start", "updateind", "updateres"}},
    };
    int stackID = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offer);
        clearSeen();
        clearCalls();
        incoming(stackID, "application/sdp", c.offer);
        settle();
        auto remote = seen(ICE_Set_Remote_Sdp);
        ASSERT_EQ(remote.size(), 1u);
        EXPECT_STREQ(remote[0].as<ICE_SDP_TEXT>().sdp, c.offer);
        answer(11, stackID);
        settle();
        auto local = seen(ICE_Set_Local_Sdp);
        ASSERT_EQ(local.size(), 1u);
        // The session was set up before the application had chosen a userID. The local description
        // is the first place where 11 has to appear, so this shows that the number was taken over.
        EXPECT_EQ(local[0].as<ICE_SET_LOCAL_SDP>().requesterValue, 11);  // the session took the adopted userID
        EXPECT_EQ(local[0].as<ICE_SET_LOCAL_SDP>().controlling, 0);
        auto ack = zeroed<SipSessInviteResAck>();
        ack->ref = SipCallRef{11, stackID, 9};
        SipBody_set(&ack->body, "v=0\r\na=ack\r\n", 12, "application/sdp", "");
        post(SIP_Invite_Res_Ack, ack.get(), sizeof *ack, kStack);
        settle();
        if (!c.offer[0]) {
            EXPECT_STREQ(seen(ICE_Set_Remote_Sdp).back().as<ICE_SDP_TEXT>().sdp, "v=0\r\na=ack\r\n");
        }

        // A remote offer: ICE first, then the application; our answer likewise.
        auto ind = zeroed<SipSessUpdateInd>();
        ind->ref = SipCallRef{11, stackID, 10};
        SipBody_set(&ind->offer, "v=0\r\na=new\r\n", 12, "application/sdp", "");
        post(SIP_Update_Ind, ind.get(), sizeof *ind, kStack);
        settle();
        // Both directions are under way at once here: ICE returns the peer's offer for the
        // application, and our answer goes to ICE. The stack must not see the answer until
        // ICE_Update_Res_Cont arrives.
        iceText(0, ICE_Update_Ind_Cont, 11, "v=0\r\na=fromice\r\n");
        updateRes(11, "v=0\r\na=answer\r\n");
        settle();
        EXPECT_TRUE(seen(SIP_Update_Res).empty());
        iceText(0, ICE_Update_Res_Cont, 11, "v=0\r\na=answer-ice\r\n");
        settle();
        auto res = seen(SIP_Update_Res);
        ASSERT_EQ(res.size(), 1u);
        EXPECT_STREQ(res[0].as<SipSessSecureBodyMsg>().body.text, "v=0\r\na=answer-ice\r\n");
        EXPECT_EQ(res[0].as<SipSessSecureBodyMsg>().ref.stackID, stackID);
        const auto cb = calls();
        ASSERT_FALSE(cb.empty());
        EXPECT_EQ(cb.back(), "updateind|11|16|v=0\r\na=fromice\r\n|1");
        EXPECT_EQ(iceTrail(0), c.trail);
        // The remote side hangs up: the instance is free for the next case.
        SipSessByeMsg bye{};
        bye.ref = SipCallRef{0, stackID, 9};
        // Ending the call gives instance 0 back. The next case relies on it, because its trail is
        // read from instance 0 again; only the stackID changes.
        post(SIP_Bye_Ind, bye, kStack);
        settle();
        ++stackID;
    }
}

TEST_F(HqfsmIce, AConclusionAskingANewOfferSetsTheRestartFlagOnce) {
    connect(3, 4);
    // One concluded line asks for a new offer. The next update carries the flag and uses it up, so
    // the following one is back to 0.
    completed(0, 3, 1);
    settle();
    update(3, "v=0\r\n");
    update(3, "v=0\r\n");
    // A conclusion without concluded lines asks nothing.
    completed(0, 3, 0);
    update(3, "v=0\r\n");
    settle();
    // The flags of the three updates in order: 1 after the conclusion, 0 for the second because
    // the flag was used up, and 0 for the third because a conclusion without lines does not set
    // it.
    EXPECT_EQ(restartFlags(), (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(calls(), (std::vector<std::string>{"callconnected|3|0|1|", "icecompleted|3|1|1|extra",
                                                 "icecompleted|3|0|0|extra"}));
    // Without ICE's answers no update reached the SIP side.
    EXPECT_TRUE(seen(SIP_Update_Req).empty());
}

TEST_F(HqfsmIce, EndingACallTwiceStopsAndFreesItsSessionOnce) {
    struct Case {
        const char* name;
        // Each case ends the same call by two events. The second event must find the session
        // already given up, or the instance would be stopped or freed again, possibly when another
        // call already uses it.
        std::function<void()> end;
    };
    SipSessByeMsg byeInd{};
    byeInd.ref = SipCallRef{0, 4, 44};
    const SipSessInviteRej rej{SipCallRef{3, -1, -1}, SipReason{1, 486, "Busy Here"}, "", 0, -1, 0};
    const Case cases[] = {
        {"hang-up and its confirmation",
         [] {
             post(HQFSM_Bye_Req, HqfsmCallEndReq{3, 0, 200, "bye"});
             post(SIP_Bye_Cnf, SipCallRef{3, 4, 44}, kStack);
             post(SIP_Bye_Cnf, SipCallRef{3, 4, 44}, kStack);
         }},
        {"remote hang-up twice",
         [&] {
             post(SIP_Bye_Ind, byeInd, kStack);
             post(SIP_Bye_Ind, byeInd, kStack);
         }},
        {"local disconnect and a hang-up",
         [] {
             post(HQFSM_Fake_Disc_Ind, HqfsmFakeDiscInd{"gone", 3});
             // Settled in between so that the local disconnect is complete before the hang-up
             // arrives, which then meets a call that no longer exists.
             settle();
             post(HQFSM_Bye_Req, HqfsmCallEndReq{3, 0, 200, "bye"});
         }},
        {"refused twice",
         [&] {
             post(SIP_Invite_Rej, rej, kStack);
             post(SIP_Invite_Rej, rej, kStack);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearSeen();
        // A refusal concerns a call that has not been answered, so this case places the call and
        // leaves out the confirmation. The others need an established call.
        if (std::string(c.name) == "refused twice")
            invite(3);
        else
            connect(3, 4);
        settle();
        c.end();
        settle();
        const auto trail = iceTrail(0);
        ASSERT_GE(trail.size(), 2u);
        // Stopping has to come before freeing, since a freed instance may already belong to
        // someone else. The two counts below make sure that neither message appears a second time
        // earlier in the trail.
        EXPECT_EQ(std::vector<std::string>(trail.end() - 2, trail.end()), (std::vector<std::string>{"stop", "free"}));
        EXPECT_EQ(std::count(trail.begin(), trail.end(), "free"), 1);
        EXPECT_EQ(std::count(trail.begin(), trail.end(), "stop"), 1);
        // The entry and the instance are free again.
        EXPECT_FALSE(icefsm_isAllocated(0));
    }
}

TEST_F(HqfsmIce, WithoutAFreeSessionACallGoesOnWithoutIce) {
    // Every instance is held through the ICE interface by someone else.
    for (int i = 0; i < ICEFSM_MAX_INSTANCES; ++i) ASSERT_TRUE(icefsm_claim(i));
    connect(3, 4);
    incoming(20, "application/sdp", "v=0\r\n");
    settle();
    answer(11, 20);
    // Without a session there is nothing to wait for, so the update goes to the stack at once and
    // with the application's own text. The answer of call 11 takes the same direct way.
    update(3, "v=0\r\na=direct\r\n");
    updateRes(11, "v=0\r\na=direct-answer\r\n");
    post(HQFSM_Bye_Req, HqfsmCallEndReq{3, 0, 200, "bye"});
    post(SIP_Bye_Cnf, SipCallRef{3, 4, 44}, kStack);
    settle();
    for (int i = 0; i < ICEFSM_MAX_INSTANCES; ++i) EXPECT_TRUE(iceTrail(i).empty()) << i;
    ASSERT_EQ(seen(SIP_Update_Req).size(), 1u);
    EXPECT_STREQ(seen(SIP_Update_Req)[0].as<SipSessUpdateReq>().offer.text, "v=0\r\na=direct\r\n");
    ASSERT_EQ(seen(SIP_Update_Res).size(), 1u);
    EXPECT_EQ(seen(SIP_Invite_Res).size(), 1u);
    EXPECT_EQ(calls(), (std::vector<std::string>{"callconnected|3|0|1|",
                                                 "incomingcall|20|0|1|sip:carol@example.com|Carol|5", "byecnf|3"}));
    // One instance comes free: the next call drives that one.
    icefsm_release(6);
    invite(5);
    settle();
    EXPECT_EQ(iceTrail(6), (std::vector<std::string>{"allocate", "local"}));
    EXPECT_TRUE(icefsm_isAllocated(6));
}

TEST_F(HqfsmIce, AnswersOfIceForAnUnknownUserChangeNothing) {
    connect(3, 4);
    settle();
    clearCalls();
    // The messages come from instance 0, which serves call 3, but name user 99. The user decides,
    // so they are dropped and call 3 is neither updated nor marked for a restart.
    completed(0, 99, 1);
    for (uint32_t signal : {ICE_Update_Req_Cont, ICE_Update_Res_Cont, ICE_Update_Cnf_Cont, ICE_Update_Ind_Cont})
        iceText(0, signal, 99, "v=0\r\n");
    update(3, "v=0\r\n");
    settle();
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(seen(SIP_Update_Req).empty());
    EXPECT_TRUE(seen(SIP_Update_Res).empty());
    EXPECT_EQ(restartFlags(), (std::vector<int>{0}));  // call 3's flag was not touched
}

TEST_F(HqfsmIce, TheConfigurationDecidesIceAndTheForcedRelay) {
    // ICE is used when it is switched on or when the relay mode is "Force", even with ICE switched
    // off. The forced relay is asked for in that mode alone; "auto" and an empty mode leave the
    // flag at 0.
    struct Case {
        uint8_t ice;
        const char* relay;
        bool used;
        int forced;
    } cases[] = {
        {0, "Off", false, 0},
        {1, "", true, 0},
        {0, "Force", true, 1},
        {1, "auto", true, 0},
    };
    int userID = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.relay) + (c.ice ? " ice" : ""));
        HqfsmConfig cfg = config("192.0.2.1", "tcp");
        cfg.ice = c.ice;
        g_strlcpy(cfg.turnRelayMode, c.relay, sizeof cfg.turnRelayMode);
        clearSeen();
        // Configured again without a shutdown in between. The new ICE settings must apply to the
        // next call, not just to the first configuration after the start.
        configureReady(cfg);
        connect(userID, userID + 1);
        settle();
        const auto start = seen(ICE_Start);
        ASSERT_EQ(start.size(), c.used ? 1u : 0u);
        if (c.used) {
            EXPECT_EQ(start[0].as<ICE_START>().forceTcpRelay, c.forced);
        }
        EXPECT_EQ(seen(ICE_Allocate_Req).size(), c.used ? 1u : 0u);
        post(HQFSM_Bye_Req, HqfsmCallEndReq{userID, 0, 200, "bye"});
        post(SIP_Bye_Cnf, SipCallRef{userID, userID + 1, 0}, kStack);
        settle();
        EXPECT_EQ(seen(ICE_Free).size(), c.used ? 1u : 0u);
        // Steps by 2 because stackID is always userID + 1: the calls use 30 and 31, then 32 and
        // 33, and so on without overlap.
        userID += 2;
    }
}

TEST_F(HqfsmIce, TheShutdownFreesTheSessionsOfOpenCalls) {
    connect(3, 4);
    connect(5, 6);
    // The calls are not hung up first. The shutdown itself has to stop and free the sessions of
    // both, which took instances 0 and 1.
    post(HQFSM_Set_ToIdle, nullptr, 0);
    postEmpty(DNSRESOLVER_Force_To_Idle_Cnf, kDns);
    postEmpty(SIP_UnRegister_And_UnSubscribe_Cnf, kStack);
    postEmpty(SIP_Reset_To_Idle_Cnf, kStack);
    settle();
    for (int i : {0, 1}) {
        const auto trail = iceTrail(i);
        ASSERT_GE(trail.size(), 2u) << i;
        EXPECT_EQ(std::vector<std::string>(trail.end() - 2, trail.end()), (std::vector<std::string>{"stop", "free"}));
        EXPECT_FALSE(icefsm_isAllocated(i));
    }
}

// hqfsm with the ICE machine itself (the connection handler recorded).
struct HqfsmIceMachine : HqfsmIce {
    const FsmSpecCfg* species() const override { return kIceMachineSpecies; }
};

// A complete offer, because the real ICE machine parses it: user fragment, password and two host
// candidates, for components 1 and 2 on ports 50000 and 50001. The priorities follow the usual ICE
// sum, 126 * 2^24 + 65535 * 2^8 + (256 - component), which gives 2130706431 and 2130706430. Keep
// them consistent when changing the candidates.
constexpr char kOurOffer[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 50000 RTP/AVP 0\r\n"
    "a=ice-ufrag:LocalSdpU\r\na=ice-pwd:LocalSdpPasswordLocalSdpPass\r\n"
    "a=candidate:7 1 UDP 2130706431 127.0.0.1 50000 typ host\r\n"
    "a=candidate:7 2 UDP 2130706430 127.0.0.1 50001 typ host\r\n";
// The peer offers component 1 alone. Its credentials differ from ours so that the two descriptions
// cannot be confused. The text also serves as the peer's later offer and is compared character by
// character there.
constexpr char kTheirAnswer[] =
    "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 0\r\na=ice-ufrag:RemU\r\na=ice-pwd:RemotePasswordRemotePassw\r\n"
    "a=candidate:9 1 UDP 2130706431 127.0.0.1 4000 typ host\r\n";

TEST_F(HqfsmIceMachine, ACallRunsItsIceInstanceFromAllocationToFree) {
    invite(3, "sip:bob@example.com", kOurOffer);
    settle();
    EXPECT_TRUE(icefsm_isAllocated(0));
    EXPECT_STREQ(fsm_getStateName(iceAt(0)), "Ready");
    answered(3, 4, kTheirAnswer);
    settle();
    // ICE started from our offer's candidates: both ports go to the connection handler.
    EXPECT_EQ(seen(CONN_Set_Comp_Id).size(), 2u);
    // Its audit texts reach the application's ICE log.
    const auto audits = calls();
    // Searched for instead of compared by position, since the real machine may log other texts
    // around this one.
    EXPECT_NE(std::find(audits.begin(), audits.end(), "icelog|ICE started"), audits.end());

    // Before a conclusion ICE hands our offer back unchanged, and (mangling
    // detection on) the peer's as it came.
    update(3, kOurOffer);
    // This message names userID 3 and stackID 4 together, as the call is established. The real
    // machine answers by itself here, so the test posts no text in its name and one settle()
    // covers both directions.
    auto ind = zeroed<SipSessUpdateInd>();
    ind->ref = SipCallRef{3, 4, 10};
    SipBody_set(&ind->offer, kTheirAnswer, int(strlen(kTheirAnswer)), "application/sdp", "");
    post(SIP_Update_Ind, ind.get(), sizeof *ind, kStack);
    settle();
    auto sip = seen(SIP_Update_Req);
    ASSERT_EQ(sip.size(), 1u);
    EXPECT_STREQ(sip[0].as<SipSessUpdateReq>().offer.text, kOurOffer);
    const auto cb = calls();
    ASSERT_FALSE(cb.empty());
    EXPECT_EQ(cb.back(), "updateind|3|" + std::to_string(strlen(kTheirAnswer)) + "|" + kTheirAnswer + "|1");

    post(HQFSM_Bye_Req, HqfsmCallEndReq{3, 0, 200, "bye"});
    post(SIP_Bye_Cnf, SipCallRef{3, 4, 44}, kStack);
    settle();
    EXPECT_FALSE(icefsm_isAllocated(0));
    EXPECT_STREQ(fsm_getStateName(iceAt(0)), "Idle");
    // The instance serves the next call.
    invite(5, "sip:bob@example.com", kOurOffer);
    settle();
    EXPECT_TRUE(icefsm_isAllocated(0));
    // This time the confirmation is left out. The instance must be free after the request alone,
    // so ICE ends when the application hangs up and not when the peer agrees.
    post(HQFSM_Bye_Req, HqfsmCallEndReq{5, 0, 200, "bye"});
    settle();
    EXPECT_FALSE(icefsm_isAllocated(0));
}
