// A registration through the real user agent, transaction layer and
// transactions to kamailio: the user agent completes the REGISTER (Contact
// with +sip.instance), the layer and a transaction carry it, and a stand-in
// transport puts it on UDP to kamailio on loopback and hands the answer back
// to the layer. The GRUU kamailio grants becomes the Contact of the next call.
// Runs in a network namespace of its own (fixed ports); manual clock.
#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "FsmResourceCheck.h"
#include "cfg/applstrt.h"
#include "sip/sipauth.h"
#include "sip/sipconfig.h"
#include "sip/sipmodule.h"
#include "sip/sipreg.h"
#include "sip/siptrans.h"
#include "sip/siptrnsp.h"
#include "sip/sipua.h"
#include "sipmsg/sippartialdecoder.h"
#include "strbuf.h"

namespace {

using Clock = std::chrono::steady_clock;
// Real time, unlike the manual clock the stack runs on: it caps the wait for kamailio to come up
// and for each of its answers.
constexpr auto kDeadline = std::chrono::seconds(30);  // bounds only a fault
constexpr int kRegistrarPort = 5060;
constexpr int kOurPort = 5174;

std::mutex g_lock;
// Kept in order of arrival, so the n-th Send_Msg_Req and the n-th Recv_Msg_Ind belong together as
// long as every request got an answer.
std::vector<std::pair<uint32_t, std::string>> g_seen;  // signal, payload or text
int g_wire = -1;
NetAddr g_local;
SipAuthContext g_auth;

std::string encode(const SipMsg* m) {
    std::string out(40000, '\0');
    StrBuf sink;
    StrBuf_init(&sink, &out[0], uint32_t(out.size()));
    SipMsg_encode(m, &sink);
    out.resize(StrBuf_length(&sink));
    return out;
}

// The decoder is freed on return, so the message is copied out of it first. Text that does not
// hold one complete message gives null, and carry() then drops the answer.
std::unique_ptr<SipMsg> parse(const std::string& text) {
    std::unique_ptr<SIPPartialDecoder> d(new SIPPartialDecoder);
    SIPPartialDecoder_init(d.get());
    uint32_t rest = 0;
    if (SIPPartialDecoder_process(d.get(), text.data(), uint32_t(text.size()), false, &rest) != SIP_PARTIAL_COMPLETE)
        return nullptr;
    std::unique_ptr<SipMsg> m(new SipMsg);
    SipMsg_copy(m.get(), &d->msg);
    return m;
}

// Gives the value of the first header of exactly that name, or an empty string if there is none.
// The search key begins with a line break, so neither the start line nor the middle of a line can
// match.
std::string header(const std::string& text, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = text.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return text.substr(start, text.find("\r\n", start) - start);
}

// Swaps the value of the topmost Via and leaves the rest alone. The text must hold a Via: 7 is the
// length of the line break plus "Via: ", and the old value runs from there to the next line break.
std::string replaceVia(const std::string& text, const std::string& via) {
    std::string out = text;
    const size_t at = out.find("\r\nVia: ") + 7;
    out.replace(at, out.find("\r\n", at) - at, via);
    return out;
}

// Confirms with an empty payload to whoever sent the message in hand. When the send fails, the
// buffer is still ours and has to be handed back.
void reply(FsmTask* task, uint32_t signal) {
    MsgBuf* buf = fsm_getBuf(task, 0);
    if (!fsm_sendMsg(task, signal, task->sender.specId, task->sender.instance, buf)) fsm_returnMsgBuf(task, buf);
}

// The wire: a request goes to kamailio over UDP from our port, with a Via
// kamailio answers to; the answer comes back with our Via, as received.
void carry(FsmTask* task, const SipMsg* msg, int32_t transId) {
    // Runs inside the transport's state job and blocks it until the answer is in, so one request
    // is finished with before the next is taken.
    const std::string text = encode(msg);
    const std::string via = header(text, "Via");
    const size_t branch = via.find(";branch=");
    // The branch is kept because it ties the answer to its transaction; only the part before it
    // changes. A Via ending in ";branch=z9hG4bK7" goes out with our port 5174 and ends in
    // ";rport;branch=z9hG4bK7". Without a branch nothing follows rport.
    const std::string sent = replaceVia(text, "SIP/2.0/UDP 127.0.0.1:" + std::to_string(kOurPort) + ";rport" +
                                                  (branch == std::string::npos ? "" : via.substr(branch)));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(kRegistrarPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sendto(g_wire, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != ssize_t(sent.size()))
        return;
    {
        // Recorded once sent but before the wait, so a request without an answer still counts
        // while one that never left does not.
        std::lock_guard<std::mutex> guard(g_lock);
        g_seen.emplace_back(SipTrnsp_Send_Msg_Req, sent);
    }
    pollfd p{g_wire, POLLIN, 0};
    // A timeout or an error ends the exchange with no indication to the layer; the tests then find
    // fewer answers than requests.
    if (poll(&p, 1, int(std::chrono::milliseconds(kDeadline).count())) != 1) return;
    char buf[65536];
    const ssize_t n = recv(g_wire, buf, sizeof buf, 0);
    if (n <= 0) return;
    const std::string answer = replaceVia(std::string(buf, size_t(n)), via);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_seen.emplace_back(SipTrnsp_Recv_Msg_Ind, answer);
    }
    auto m = parse(answer);
    if (!m) return;
    MsgBuf* out = fsm_getBuf(task, sizeof(SipTrnspRecvMsgInd));
    auto* ind = static_cast<SipTrnspRecvMsgInd*>(fsm_msgData(out));
    memset(ind, 0, sizeof *ind);
    ind->iTransId = transId;
    ind->iUserRef = -1;
    NetAddr_initFromString(&ind->SrcAddr, "127.0.0.1", kRegistrarPort, NET_PROTO_UDP);
    NetAddr_initFromString(&ind->LocalAddr, "127.0.0.1", kOurPort, NET_PROTO_UDP);
    SipMsg_copy(&ind->Msg, m.get());
    ind->iSocketId = 1;
    if (!fsm_sendMsg(task, SipTrnsp_Recv_Msg_Ind, SPEC_SipTrLay, 0, out)) fsm_returnMsgBuf(task, out);
}

// The one state job of every stood-in task: it notes what arrives, then answers the signals that
// the switch names. Others are recorded and nothing more.
void stand(FsmTask* task) {
    const void* body = task->msg ? fsm_msgData(task->msg) : nullptr;
    const uint32_t len = task->msg ? task->msg->len : 0;
    std::string bytes;
    // An invite holds its Contact as a parsed URL, whose raw bytes could not be compared with a
    // header, so it is recorded as text. With no host set the text stays empty, which tells a call
    // without a GRUU from one with it.
    if (task->signal == SIPUA_Invite_Req && len >= sizeof(SipUaInviteReq)) {
        const auto* r = static_cast<const SipUaInviteReq*>(body);
        char gruu[600] = "";
        if (r->gruuContact.host) SipUrl_encodeToString(&r->gruuContact, gruu, sizeof gruu, &r->pool.pool);
        bytes = gruu;
    } else if (body && len < 65536 && task->signal != SipTrnsp_Send_Msg_Req) {
        bytes.assign(static_cast<const char*>(body), len);
    }
    if (task->signal != SipTrnsp_Send_Msg_Req) {  // the wire records what it sends
        std::lock_guard<std::mutex> guard(g_lock);
        g_seen.emplace_back(task->signal, bytes);
    }
    switch (task->signal) {
    case SIP_Int_Config_Req: reply(task, SIP_Config_Cnf); break;
    case SIP_Reset_To_Idle_Req: reply(task, SIP_Reset_To_Idle_Cnf); break;
    case SIP_Config_Notice_Req: reply(task, SIP_Config_Notice_Cnf); break;
    case SIP_UnRegister_And_UnSubscribe_Req: reply(task, SIP_UnRegister_And_UnSubscribe_Cnf); break;
    case SipTrnsp_Send_Msg_Req:
        if (len >= sizeof(SipTrnspSendMsgReq)) {
            const auto* r = static_cast<const SipTrnspSendMsgReq*>(body);
            // The confirm goes out before carry(), which blocks, and repeats the transaction id so
            // that the sender can match it.
            MsgBuf* buf = fsm_getBuf(task, sizeof(SipTrnspSendMsgCnf));
            auto* c = static_cast<SipTrnspSendMsgCnf*>(fsm_msgData(buf));
            memset(c, 0, sizeof *c);
            c->iTransId = r->iTransId;
            c->iUnused = -1;
            NetAddr_initFromString(&c->DestAddr, "127.0.0.1", kRegistrarPort, NET_PROTO_UDP);
            if (!fsm_sendMsg(task, SipTrnsp_Send_Msg_Cnf, task->sender.specId, task->sender.instance, buf))
                fsm_returnMsgBuf(task, buf);
            // Responses are confirmed but go no further: carry() would wait out its whole deadline
            // for an answer to them.
            if (SipMsg_isRequest(&r->Msg)) carry(task, &r->Msg, r->iTransId);
        }
        break;
    default: break;
    }
}

struct StandPriv {
    FsmStateJob state;
};
const FsmStateRow kStandStates[] = {{0, "Standing", stand}};
void standConstruct(FsmTask* task) {
    auto* p = static_cast<StandPriv*>(g_malloc0(sizeof(StandPriv)));
    p->state = stand;
    task->privData = p;
}
void standDestruct(FsmTask* task) { g_free(task->privData); }
const char* standName(int i) { return fsm_stateTableName(kStandStates, 1, i); }
int standIndex(const char* n) { return fsm_stateTableIndex(kStandStates, 1, n); }
int standCurrent(const void* p) { return fsm_stateTableCurrent(kStandStates, 1, p); }
void standSet(void* p, int i) { fsm_stateTableSet(kStandStates, 1, p, i); }
const SPEC_DESC kStandDesc = {fsm_runStateJob, standConstruct, standDestruct, standName, standIndex, standCurrent, standSet};

const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
const FsmInstCfg kEleven = {-1, nullptr, fsm_spreadEven, 0, 0, 11};
const FsmInstCfg kTwelve = {-1, nullptr, fsm_spreadEven, 0, 0, 12};
const FsmInstCfg kThirty = {-1, nullptr, fsm_spreadEven, 0, 0, SIPTRANS_COUNT};
const FsmSpecCfg kSpecies[] = {
    {SPEC_SipStack, &kStandDesc, 1, &kOne},
    {SPEC_SipDialog, &kStandDesc, 1, &kEleven},
    {SPEC_SipEvNotify, &kStandDesc, 1, &kOne},
    {SPEC_SipOoSessionInfo, &kStandDesc, 1, &kOne},
    {SPEC_SipService, &kStandDesc, 1, &kOne},
    {SPEC_turn_prober, &kStandDesc, 1, &kOne},
    {SPEC_SipTrnsp, &kStandDesc, 1, &kOne},
    {SPEC_SipTrans, &SipTrans_specDesc, 1, &kThirty},
    {SPEC_SipTrLay, &SipTrLay_specDesc, 1, &kOne},
    {SPEC_SipUa, &SipUa_specDesc, 1, &kOne},
    {SPEC_SipReg, &SipReg_specDesc, 1, &kTwelve},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

constexpr FsmAddr kUa{SPEC_SipUa, 0};
constexpr FsmAddr kStack{SPEC_SipStack, 0};

bool readLocal(int ipVersion, NetAddr* out) {
    if (ipVersion == 1) return false;
    NetAddr_copy(out, &g_local);
    return true;
}

// The kernel's table writes a port as four upper-case hex digits after the address, so 5060 is
// looked for as ":13C4 ". The file is opened anew on each call, which lets startRegistrar() poll
// it.
bool udpPortBound(int port) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    char want[16];
    snprintf(want, sizeof want, ":%04X ", port);
    while (std::getline(f, line))
        if (line.find(want) != std::string::npos && line.find(want) < 30) return true;
    return false;
}

class SipRegChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Bound before the module starts, because carry() sends and receives on it. The port is
        // fixed, so a second run in the same network namespace fails here.
        g_wire = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(kOurPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(g_wire, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        NetAddr_initFromString(&g_local, "127.0.0.1", kOurPort, NET_PROTO_UDP);
        SIPAUTH_init(&g_auth);
        SipAuthCredential creds[SIPAUTH_NUM_CREDENTIALS] = {};
        creds[0].inUse = 1;
        g_strlcpy(creds[0].user, "alice", sizeof creds[0].user);
        g_strlcpy(creds[0].password, "secret", sizeof creds[0].password);
        SIPAUTH_copyCredentials(&g_auth, creds);
        SIPAUTH_setCredentials(&g_auth, "alice", "", "secret", "127.0.0.1");
        SipUa_setLocalAddrReader(readLocal);
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_seen.clear();
        }
        // The clock and the species table are set before the module starts, since its tasks are
        // laid out from that table; the resource check begins once it runs.
        sys_useManualClock(true);
        fsmcfg_setSpeciesConfig(kSpecies);
        ASSERT_EQ(start_zul_icemodule(), 0);
        resources.begin();
    }
    void TearDown() override {
        // Brings the tasks to idle before the resource check, so that what a live registration
        // holds is not counted as lost. The module and kamailio are both still up, so a request
        // sent on the way down can be answered.
        post(SIP_Reset_To_Idle_Req, kUa, nullptr, 0);
        resources.end();
        stop_zul_icemodule();
        fsmcfg_setSpeciesConfig(nullptr);
        sys_useManualClock(false);
        SipUa_setLocalAddrReader(nullptr);
        // Closed once the module has stopped and carry() can no longer run.
        close(g_wire);
        g_wire = -1;
        if (dir.empty()) return;
        // A failed fork leaves -1 here, and kill() with -1 would signal every process it may
        // reach.
        if (kam > 0) {
            kill(kam, SIGTERM);
            int status;
            // Waits for the exit, so that kamailio no longer uses the directory when it is
            // removed.
            waitpid(kam, &status, 0);
        }
        const std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
    }

    // kamailio on 127.0.0.1:5060, with outbound support or without.
    void startRegistrar(bool outbound) {
        dir = "/tmp/sipreg-chain-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        const std::string cfg = std::string(SIPREG_TEST_DIR) + "/kamailio/sipreg.cfg";
        const std::string ctl = "CTLSOCK=\"unix:" + dir + "/ctl\"";
        const std::string log = dir + "/kam.log";
        const std::string pidFile = dir + "/kam.pid";
        kam = fork();
        if (kam == 0) {
            FILE* out = freopen(log.c_str(), "w", stderr);
            (void)out;
            dup2(2, 1);
            execl(KAMAILIO_EXE, "kamailio", "-f", cfg.c_str(), "-l", "udp:127.0.0.1:5060", "-DD", "-E", "-Y",
                  dir.c_str(), "-P", pidFile.c_str(), "-m", "16", "-M", "8", "-A", ctl.c_str(), "-A",
                  outbound ? "WITH_OUTBOUND" : "WITHOUT_OUTBOUND", nullptr);
            // Reached only if execl() fails; _exit() ends the child without running the test
            // program's own exit handlers.
            _exit(127);
        }
        const auto end = Clock::now() + kDeadline;
        // Both signs are waited for: the REGISTER needs the port, bindings() the control socket.
        // Looks again every 20 ms, for 30 s at most.
        while (Clock::now() < end && !(udpPortBound(kRegistrarPort) && access((dir + "/ctl").c_str(), F_OK) == 0))
            usleep(20000);
        ASSERT_TRUE(udpPortBound(kRegistrarPort)) << log;
    }
    std::string bindings() const {
        const std::string cmd = std::string(KAMCMD_EXE) + " -s unix:" + dir + "/ctl ul.dump 2>&1";
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        // No dump (kamcmd failed) must not pass for an empty list.
        EXPECT_NE(out.find("Domains"), std::string::npos) << out;
        return out;
    }

    // The stack's configuration of one registrar at 127.0.0.1:5060, then the register request.
    void registerAlice(std::vector<int> options, bool outbound) {
        std::unique_ptr<SipStackConfig> store(new SipStackConfig{});
        store->macValid = 1;
        const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
        memcpy(store->macAddress, mac, sizeof mac);
        store->bAnswerChallenges = 1;
        store->profile.inUse = 1;
        store->profile.ipVersion = 0;
        store->profile.eDefaultTransport = SIP_DT_UDP;
        store->profile.udpPortV4 = kOurPort;
        store->profile.registrationExpires = 3600;
        store->profile.credentials[0].inUse = 1;
        g_strlcpy(store->profile.credentials[0].user, "alice", sizeof store->profile.credentials[0].user);
        g_strlcpy(store->profile.credentials[0].password, "secret", sizeof store->profile.credentials[0].password);
        g_strlcpy(store->profile.aszOutboundProxy[0], "127.0.0.1:5060", SIP_OUTBOUND_TEXT);
        store->profileCount = 1;
        for (size_t i = 0; i < options.size(); ++i) store->optionList[i] = options[i];
        store->optionCount = int8_t(options.size());
        store->bOutbound = outbound ? 1 : 0;
        std::unique_ptr<SipConfig> c(new SipConfig{});
        SipConfig_build(nullptr, nullptr, store.get(), c.get());
        post(SIP_Int_Config_Req, kUa, c.get(), sizeof *c);
        // post() has let the loop settle, so both states are final by now. The register request
        // below relies on a user agent and a registration that took the configuration.
        ASSERT_STREQ(fsm_getStateName(kUa), "Ready");
        ASSERT_STREQ(fsm_getStateName(FsmAddr{SPEC_SipReg, 0}), "Active");

        std::unique_ptr<SipUaRegisterReq> r(new SipUaRegisterReq{});
        g_strlcpy(r->aor, "sip:alice@127.0.0.1", sizeof r->aor);
        NetAddr_initFromString(&r->addrs[0], "127.0.0.1", kRegistrarPort, NET_PROTO_UDP);
        post(SIP_Register_Req, kUa, r.get(), sizeof *r);
        advance(300);
    }
    std::vector<SipRegStatusInd> statuses() {
        std::vector<SipRegStatusInd> out;
        for (const std::string& b : seen(SIP_Reg_Status_Ind)) {
            SipRegStatusInd st{};
            memcpy(&st, b.data(), std::min(b.size(), sizeof st));
            out.push_back(st);
        }
        return out;
    }

    // Returns after the loop has settled, which takes in any exchange with kamailio, as carry()
    // runs within a state job. A test can read the record right away.
    void post(uint32_t signal, FsmAddr to, const void* body, size_t size) {
        MsgBuf* buf = sys_getBuf(sys_getGlobData(), kStack, uint32_t(size));
        if (size) memcpy(fsm_msgData(buf), body, size);
        ASSERT_TRUE(sys_postMsg(sys_getGlobData(), signal, to.specId, to.instance, kStack.specId, kStack.instance, buf));
        EXPECT_TRUE(fsmtest::settleLoop());
    }
    // The end is fixed once, then timers fire one by one with the loop settled after each, so a
    // timer set by a handler still fires if it falls in the window. From 1000, advance(300) covers
    // the time up to 1300.
    void advance(uint64_t ms) {
        const uint64_t until = sys_manualClockNow() + ms;
        while (sys_manualClockFireNext(until)) EXPECT_TRUE(fsmtest::settleLoop());
        EXPECT_TRUE(fsmtest::settleLoop());
    }
    std::vector<std::string> seen(uint32_t signal) {
        std::lock_guard<std::mutex> guard(g_lock);
        std::vector<std::string> out;
        for (const auto& s : g_seen)
            if (s.first == signal) out.push_back(s.second);
        return out;
    }

    std::string dir;
    pid_t kam = -1;
    fsmtest::ResourceCheck resources;
};

TEST_F(SipRegChainTest, UserAgentCompletesTheRegisterAndTheGrantedGruuBecomesTheCallsContact) {
    startRegistrar(false);
    registerAlice({SIP_OPTION_GRUU}, false);

    const auto sent = seen(SipTrnsp_Send_Msg_Req);
    const auto answers = seen(SipTrnsp_Recv_Msg_Ind);
    // The first REGISTER draws the 401, the second repeats it with credentials and is accepted.
    // Any further request would be a needless retry.
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].substr(0, 12), "SIP/2.0 401 ");
    EXPECT_EQ(answers[1].substr(0, 12), "SIP/2.0 200 ") << answers[1];
    // The user agent's Contact carries this device's instance; the second REGISTER our answer.
    EXPECT_NE(header(sent[0], "Contact").find("+sip.instance="), std::string::npos) << sent[0];
    EXPECT_NE(header(sent[1], "Authorization").find("username=\"alice\""), std::string::npos) << sent[1];

    const auto st = statuses();
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st.back().status, SIP_REG_STATUS_REGISTERED);
    // Well below the 3600 s the profile asks for, so the figure is not just the wish echoed back.
    EXPECT_EQ(st.back().remaining, 30u);
    // The user agent reports the registration that now serves as default proxy.
    EXPECT_FALSE(seen(SIP_Registration_Report).empty());

    const std::string contact = header(answers[1], "Contact");
    const size_t pub = contact.find("pub-gruu=\"");
    ASSERT_NE(pub, std::string::npos) << answers[1];
    // The mark is 10 characters long with its opening quote. If it stands at 40 and the closing
    // quote at 75, the value starts at 50 and is 75 - 40 - 10 = 25 characters long.
    const std::string gruu = contact.substr(pub + 10, contact.find('"', pub + 10) - pub - 10);

    // Built in its buffer and posted by hand: the request holds a pool that is initialised in
    // place, while post() copies a finished payload as bytes.
    MsgBuf* buf = sys_getBuf(sys_getGlobData(), kStack, uint32_t(sizeof(SipUaInviteReq)));
    auto* invite = static_cast<SipUaInviteReq*>(fsm_msgData(buf));
    memset(invite, 0, sizeof *invite);
    invite->ref = SipCallRef{101, 1, -1};
    SipUaPayloadPool_init(&invite->pool);
    ASSERT_TRUE(sys_postMsg(sys_getGlobData(), SIPUA_Invite_Req, kUa.specId, kUa.instance, kStack.specId,
                            kStack.instance, buf));
    EXPECT_TRUE(fsmtest::settleLoop());
    const auto calls = seen(SIPUA_Invite_Req);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], gruu);
}

TEST_F(SipRegChainTest, OutboundRegistrarStartsTheFlowsKeepAlivesAtItsFlowTimer) {
    startRegistrar(true);
    registerAlice({SIP_OPTION_OUTBOUND}, true);
    const auto sent = seen(SipTrnsp_Send_Msg_Req);
    const auto answers = seen(SipTrnsp_Recv_Msg_Ind);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_NE(header(sent[1], "Contact").find("reg-id=1"), std::string::npos) << sent[1];
    EXPECT_NE(header(answers[1], "Require").find("outbound"), std::string::npos) << answers[1];
    EXPECT_EQ(header(answers[1], "Flow-Timer"), "25");
    EXPECT_EQ(statuses().back().status, SIP_REG_STATUS_REGISTERED);
    // Through the user agent and the layer to the transport.
    const auto pings = seen(SipTrnsp_Configure_KeepAlive_Pings);
    ASSERT_EQ(pings.size(), 1u);
    SipTrnspKeepAliveCfg k{};
    memcpy(&k, pings[0].data(), std::min(pings[0].size(), sizeof k));
    EXPECT_EQ(k.iGroup, 0);
    EXPECT_EQ(k.iFlowIndex, 0);
    EXPECT_EQ(k.bEnable, 1);
    EXPECT_EQ(k.bExpectPong, 1);
    EXPECT_EQ(k.iIntervalSec, 25);
}

// The client asks for outbound while kamailio runs without it, so an accepted REGISTER is not
// enough: the binding has to be reported as failed and then taken back.
TEST_F(SipRegChainTest, RegistrarWithoutOutboundFailsTheBindingAndDeregisters) {
    startRegistrar(false);
    registerAlice({SIP_OPTION_OUTBOUND}, true);
    const auto sent = seen(SipTrnsp_Send_Msg_Req);
    const auto answers = seen(SipTrnsp_Recv_Msg_Ind);
    // The challenged REGISTER, its repeat with credentials, then the removal with Expires 0, which
    // is accepted without a new challenge.
    ASSERT_EQ(sent.size(), 3u);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(header(answers[1], "Require").find("outbound"), std::string::npos);
    EXPECT_EQ(header(sent[2], "Expires"), "0");
    EXPECT_EQ(answers[2].substr(0, 12), "SIP/2.0 200 ") << answers[2];
    // The failure is not the last status, as INACTIVE follows it, so the whole list is searched
    // for an entry with both the status and the reason.
    bool failed = false;
    for (const auto& st : statuses())
        failed |= st.status == SIP_REG_STATUS_FAILED && std::string(st.reason) == "Outbound not supported";
    EXPECT_TRUE(failed);
    EXPECT_EQ(statuses().back().status, SIP_REG_STATUS_INACTIVE);
    EXPECT_TRUE(seen(SipTrnsp_Configure_KeepAlive_Pings).empty());
    // Checked in kamailio's own store as well, since the stack's view alone cannot show that the
    // binding is gone.
    EXPECT_EQ(bindings().find("alice"), std::string::npos) << bindings();
}

}  // namespace

// The transport's address and the user agent's context as the registration
// reads them, where the program has none of its own.
__attribute__((weak)) const NetAddr* SipTrnsp_getLocalAddr(int family) { return family == 0 ? &g_local : nullptr; }
// Only profile 0, the one registerAlice() uses, has a context; other numbers get null. Being weak,
// this gives way at link time to an ordinary definition.
__attribute__((weak)) SipAuthContext* SipUa_authContext(int32_t profile) { return profile == 0 ? &g_auth : nullptr; }
