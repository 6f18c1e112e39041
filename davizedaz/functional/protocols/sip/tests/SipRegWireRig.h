// The whole registration stack on the runtime with the real transport: the
// registration species, the user agent, the layer and the transactions, the
// transport species and the socket handler; recording species stand in for
// the stack, the dialogs, the event, out-of-session and service species
// (they answer configuration, reset, notices and unregistration at once).
// kamailio (tests/kamailio/sipreg.cfg) is the registrar; what reached it is
// read from its "seen" log lines. Manual clock: the sockets are real, the
// timers fire when a test moves the clock.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "FsmResourceCheck.h"
#include "FsmTestSupport.h"
#include "TestPki.h"
#include "cfg/applstrt.h"
#include "sip/sipconfig.h"
#include "sip/sipmodule.h"
#include "sip/sipreg.h"
#include "sip/siptrans.h"
#include "sip/siptrnsp.h"
#include "sip/sipua.h"
#include "sockhandler/socklib.h"

namespace regwire {


// registerAlice puts this number into both the UDP and the TCP port of the profile, so a Registrar
// on the loopback address needs other ports.
constexpr int kOurPort = 5180;  // our UDP and TCP listeners
constexpr FsmAddr kUa{SPEC_SipUa, 0};
// post names this address as the sender, so whatever the user agent answers to its sender lands in
// a recording species and can be counted in g_seen.
constexpr FsmAddr kStack{SPEC_SipStack, 0};

// Deadlines bound faults only; sanitizer trees run slower.
inline int scaled(int ms) { return getenv("TOLQ_SANITIZED") || getenv("ASAN_OPTIONS") ? ms * 5 : ms; }

// A file that does not exist or cannot be opened reads as an empty string, so a log that was never
// written looks like one without lines.
inline std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One message as a recording species got it. The payload is a copy, since the message buffer does
// not outlive its handling; for an INVITE request it is the Contact text instead of the structure.
// The receiving species is not kept, only the sender.
struct Seen {
    uint32_t signal;
    FsmAddr sender;
    std::string bytes;
};

// Guards g_seen: the species append on the loop thread while the test thread reads and clears.
inline std::mutex g_lock;
inline std::vector<Seen> g_seen;

// Answers the sender of the message in hand with an empty body. A buffer that could not be sent
// still belongs to this task, so it goes back to the pool here; after a successful send it must
// not be touched.
inline void reply(FsmTask* task, uint32_t signal) {
    MsgBuf* buf = fsm_getBuf(task, 0);
    if (!fsm_sendMsg(task, signal, task->sender.specId, task->sender.instance, buf)) fsm_returnMsgBuf(task, buf);
}

// Keeps what reaches it and answers configuration, reset, notices and unregistration at once.
inline void record(FsmTask* task) {
    Seen s{task->signal, task->sender, {}};
    const uint32_t len = task->msg ? task->msg->len : 0;
    // The size check comes before the cast, so a payload too short for the structure is never read
    // as one; it falls to the next branch and is kept as raw bytes.
    if (task->signal == SIPUA_Invite_Req && len >= sizeof(SipUaInviteReq)) {
        // The pool's pointers are good only now: the GRUU Contact as text.
        const auto* r = static_cast<const SipUaInviteReq*>(fsm_msgData(task->msg));
        char gruu[600] = "";
        // Without a host there is no GRUU and the text stays empty, which a test can tell from an
        // encoded Contact.
        if (r->gruuContact.host) SipUrl_encodeToString(&r->gruuContact, gruu, sizeof gruu, &r->pool.pool);
        s.bytes = gruu;
    } else if (len && len < 65536) {
        // A payload of 65536 bytes or more leaves the bytes empty, but the message itself is still
        // recorded and counted.
        s.bytes.assign(static_cast<const char*>(fsm_msgData(task->msg)), len);
    }
    {
        // The entry goes in before the answer below goes out, so a test that sees the effect of an
        // answer also finds the request behind it. The inner scope drops the lock before anything
        // is sent.
        std::lock_guard<std::mutex> guard(g_lock);
        g_seen.push_back(s);
    }
    switch (task->signal) {
    case SIP_Int_Config_Req: reply(task, SIP_Config_Cnf); break;
    case SIP_Reset_To_Idle_Req: reply(task, SIP_Reset_To_Idle_Cnf); break;
    case SIP_Config_Notice_Req: reply(task, SIP_Config_Notice_Cnf); break;
    case SIP_UnRegister_And_UnSubscribe_Req: reply(task, SIP_UnRegister_And_UnSubscribe_Cnf); break;
    default: break;
    }
}

struct RecPriv {
    FsmStateJob state;
};
const FsmStateRow kRecStates[] = {{0, "Recording", record}};
// The one state is set here because the recorder has no transitions that would set it later. The
// block comes from GLib, so recDestruct has to release it with g_free.
inline void recConstruct(FsmTask* task) {
    auto* p = static_cast<RecPriv*>(g_malloc0(sizeof(RecPriv)));
    p->state = record;
    task->privData = p;
}
inline void recDestruct(FsmTask* task) { g_free(task->privData); }
// This and the three helpers below give the number of rows as a literal 1; a second row in
// kRecStates needs all four changed.
inline const char* recName(int i) { return fsm_stateTableName(kRecStates, 1, i); }
inline int recIndex(const char* n) { return fsm_stateTableIndex(kRecStates, 1, n); }
inline int recCurrent(const void* p) { return fsm_stateTableCurrent(kRecStates, 1, p); }
inline void recSet(void* p, int i) { fsm_stateTableSet(kRecStates, 1, p, i); }
const SPEC_DESC kRecDesc = {fsm_runStateJob, recConstruct, recDestruct, recName, recIndex, recCurrent, recSet};

const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
const FsmInstCfg kEleven = {-1, nullptr, fsm_spreadEven, 0, 0, 11};
const FsmInstCfg kTwelve = {-1, nullptr, fsm_spreadEven, 0, 0, 12};
// The number of transaction instances follows SIPTRANS_COUNT, whatever the name says.
const FsmInstCfg kThirty = {-1, nullptr, fsm_spreadEven, 0, 0, SIPTRANS_COUNT};
// The table is handed over as a bare pointer, so the FSM_NO_ID row has to stay last to mark its
// end. Six species share kRecDesc and write to the same g_seen, so tests tell their entries apart
// by signal and sender.
const FsmSpecCfg kSpecies[] = {
    {SPEC_SipStack, &kRecDesc, 1, &kOne},
    {SPEC_SipDialog, &kRecDesc, 1, &kEleven},
    {SPEC_SipEvNotify, &kRecDesc, 1, &kOne},
    {SPEC_SipOoSessionInfo, &kRecDesc, 1, &kOne},
    {SPEC_SipService, &kRecDesc, 1, &kOne},
    {SPEC_turn_prober, &kRecDesc, 1, &kOne},
    {SPEC_SockHandler, &sockhandler_specDesc, 1, &kOne},
    {SPEC_SipTrnsp, &SipTrnsp_specDesc, 1, &kOne},
    {SPEC_SipTrans, &SipTrans_specDesc, 1, &kThirty},
    {SPEC_SipTrLay, &SipTrLay_specDesc, 1, &kOne},
    {SPEC_SipUa, &SipUa_specDesc, 1, &kOne},
    {SPEC_SipReg, &SipReg_specDesc, 1, &kTwelve},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

// A peer with its output and its errors in one file (kamailio logs to its errors).
inline pid_t spawnLogged(std::vector<std::string> args, const std::string& log) {
    // The pointers lead into the strings of args, which is taken by value and lives until the
    // spawn has returned. The list must end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Truncation drops the log of an earlier run, so requests() cannot count old lines.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    // File actions run in the order they were added: standard output must already be the log when
    // it is duplicated, or the errors would go to the test's own output.
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawnp returns its error instead of setting errno. A failed start becomes -1, which
    // ready() and stop() take as no process.
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Only TCP can be probed this way, since a UDP connect succeeds without a listener. The connection
// is closed at once and carries no data.
inline bool tcpPortOpen(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return open;
}

// kamailio as the registrar (tests/kamailio/sipreg.cfg) on 127.0.0.1:port over
// UDP and TCP, and over TLS on tlsPort when a certificate is given.
class Registrar {
public:
    // Starts the process without waiting for it, so call ready() before sending anything. Give pki
    // and tlsPort together or leave both out: ready() waits for every port that is not 0. The
    // directory must be this object's own, since the destructor removes it with all its content.
    Registrar(const std::string& dir, int port, bool outbound, const testpki::Pki* pki = nullptr, int tlsPort = 0,
              const std::string& define = "WITH_NOTHING")
        : dir_(dir), port_(port), tlsPort_(tlsPort) {
        mkdir(dir.c_str(), 0700);
        // No shell stands between, so the escaped quotes reach kamailio and make the control
        // socket's address a quoted string in its configuration.
        std::vector<std::string> args = {KAMAILIO_EXE, "-f", std::string(SIPREG_TEST_DIR) + "/kamailio/sipreg.cfg",
                                         "-DD", "-E", "-Y", dir, "-P", dir + "/kam.pid", "-m", "16", "-M", "8",
                                         "-A", "CTLSOCK=\"unix:" + dir + "/ctl\"",
                                         "-A", outbound ? "WITH_OUTBOUND" : "WITHOUT_OUTBOUND", "-A", define,
                                         "-l", "udp:127.0.0.1:" + std::to_string(port),
                                         "-l", "tcp:127.0.0.1:" + std::to_string(port)};
        if (pki && tlsPort) {
            std::ofstream t(dir + "/tls.cfg");
            t << "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\nrequire_certificate = no\n"
              << "private_key = " << pki->path("server.key") << "\ncertificate = " << pki->path("server.pem") << "\n";
            // Closing flushes the file before kamailio is started and reads it.
            t.close();
            for (const std::string& a : {std::string("-A"), std::string("WITH_TLS"), std::string("-A"),
                                         "TLSCFG=\"" + dir + "/tls.cfg\"", std::string("-l"),
                                         "tls:127.0.0.1:" + std::to_string(tlsPort)})
                args.push_back(a);
        }
        log_ = dir + "/kam.log";
        pid_ = spawnLogged(args, log_);
    }
    ~Registrar() {
        // Has to come first: stop() waits for the process to end, so nothing writes into the
        // directory while it is being removed.
        stop();
        const std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
    }
    bool ready() {
        // 10000 / 20 gives 500 tries with 20 ms between them, about ten seconds, or 2500 tries
        // when scaled.
        for (int i = 0; i < scaled(10000) / 20; ++i) {
            // The control socket is waited for too, because bindings() talks to kamailio through
            // it.
            if (pid_ > 0 && tcpPortOpen(port_) && (!tlsPort_ || tcpPortOpen(tlsPort_)) &&
                access((dir_ + "/ctl").c_str(), F_OK) == 0)
                return true;
            usleep(20000);
        }
        return false;
    }
    // Ends the process and reaps it. A test may call this to take the registrar away; the -1 left
    // behind makes the destructor's call do nothing.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    std::string bindings() const {
        // The errors of kamcmd are merged into the output, so a failed dump shows its cause in the
        // expectation below.
        const std::string cmd = std::string(KAMCMD_EXE) + " -s unix:" + dir_ + "/ctl ul.dump 2>&1";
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
    // Reads the file anew at each call, so a later call also sees the requests that came in
    // between.
    std::string log() const { return readFile(log_); }
    // Each request that reached it, in order: its "seen" line as fields
    // (method, ci, ft, cs, exp, au, sup, ct; "<null>" for an absent one).
    std::vector<std::map<std::string, std::string>> requests() const {
        std::vector<std::map<std::string, std::string>> out;
        std::istringstream in(log());
        std::string line;
        while (std::getline(in, line)) {
            // Text before the marker, such as a log prefix, is skipped. For example "0(12) seen
            // REGISTER|ci=ab|exp=3600" gives method REGISTER, ci ab and exp 3600; the 5 is the
            // length of "seen ".
            const size_t at = line.find("seen ");
            if (at == std::string::npos) continue;
            std::map<std::string, std::string> f;
            std::istringstream fields(line.substr(at + 5));
            std::string field;
            std::getline(fields, field, '|');
            f["method"] = field;
            while (std::getline(fields, field, '|')) {
                // The split is at the first equals sign, so a Contact value with ";transport=tcp"
                // in it stays whole. A part without an equals sign is left out of the map.
                const size_t eq = field.find('=');
                if (eq != std::string::npos) f[field.substr(0, eq)] = field.substr(eq + 1);
            }
            out.push_back(f);
        }
        return out;
    }

private:
    std::string dir_;
    int port_;
    // 0 means no TLS listener, and ready() then does not probe for one.
    int tlsPort_;
    pid_t pid_ = -1;
    std::string log_;
};

// One outbound flow of a registration. Its position in the vector ties its parts together:
// registerAlice writes the text to that index in the profile and the address and secure flag to
// the same index in the request.
struct Binding {
    std::string registrar;  // the outbound proxy text
    int port;
    NetProto proto;
    bool secure;
};

class WireTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new testpki::Pki;
        ASSERT_TRUE(pki->ok());
        // The certificate carries this DNS name and not the loopback address, so registerAlice has
        // to give the same name as the expected TLS peer.
        ASSERT_TRUE(pki->leaf("server", "registrar.test", "DNS:registrar.test"));
        chmod(pki->dir().c_str(), 0755);
    }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            // g_seen is global and outlives a test; without this, counts would start with the
            // messages of the test before.
            g_seen.clear();
        }
        // The clock and the species table are set before the runtime starts, so that it comes up
        // with both; TearDown puts them back after the runtime has stopped.
        sys_useManualClock(true);
        fsmcfg_setSpeciesConfig(kSpecies);
        ASSERT_EQ(start_zul_icemodule(), 0);
        // The resource check spans only the test itself: it begins once the runtime is up and ends
        // before the runtime is stopped.
        resources.begin();
        started = true;
    }
    void TearDown() override {
        // SetUp sets the flag last, so a runtime that failed to start is neither reset nor
        // stopped.
        if (!started) return;
        // Taken before the post, so an answer to an earlier reset does not pass for this one.
        const size_t answered = count(SIP_Reset_To_Idle_Cnf);
        post(SIP_Reset_To_Idle_Req, nullptr, 0);
        // The transport confirms once its sockets are closed.
        EXPECT_TRUE(waitUntil([&] { return count(SIP_Reset_To_Idle_Cnf) > answered; })) << "the reset was not answered";
        resources.end();
        stop_zul_icemodule();
        fsmcfg_setSpeciesConfig(nullptr);
        sys_useManualClock(false);
    }

    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    static std::string dir(const std::string& name) { return "/tmp/sipreg-wire-" + std::to_string(getpid()) + "-" + name; }

    // The stack's configuration with these registrars, then the register request for alice.
    // password: the profile's (the user agent's context answers challenges with it).
    void registerAlice(int transport, const std::vector<Binding>& bindings, std::vector<int> options, bool outbound,
                       const char* password = "secret") {
        // Value initialisation zeroes the whole structure, so what is not set below is 0 or empty.
        std::unique_ptr<SipStackConfig> store(new SipStackConfig{});
        store->serverType = serverType;
        store->macValid = 1;
        const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
        memcpy(store->macAddress, mac, sizeof mac);
        store->bAnswerChallenges = 1;
        store->profile.inUse = 1;
        store->profile.ipVersion = SIP_IP_V4;
        store->profile.eDefaultTransport = transport;
        store->profile.udpPortV4 = kOurPort;
        store->profile.tcpPortV4 = kOurPort;
        store->profile.registrationExpires = 3600;
        store->profile.credentials[0].inUse = 1;
        g_strlcpy(store->profile.credentials[0].user, "alice", sizeof store->profile.credentials[0].user);
        g_strlcpy(store->profile.credentials[0].password, password, sizeof store->profile.credentials[0].password);
        for (size_t i = 0; i < bindings.size(); ++i)
            g_strlcpy(store->profile.aszOutboundProxy[i], bindings[i].registrar.c_str(), SIP_OUTBOUND_TEXT);
        store->profileCount = 1;
        for (size_t i = 0; i < options.size(); ++i) store->optionList[i] = options[i];
        // The count is a signed 8-bit number, and the options must also fit optionList.
        store->optionCount = int8_t(options.size());
        store->bOutbound = outbound ? 1 : 0;
        store->bTlsAvailable = 1;
        store->bVerifyServer = 1;
        // The server certificate was issued by this CA, so with verification on a TLS flow can
        // succeed only against a registrar that uses the suite's pki.
        g_strlcpy(store->szTrustFile, pki->path("ca.pem").c_str(), sizeof store->szTrustFile);
        g_strlcpy(store->szTlsPeerName, "registrar.test", sizeof store->szTlsPeerName);
        std::unique_ptr<SipConfig> c(new SipConfig{});
        SipConfig_build(nullptr, nullptr, store.get(), c.get());
        // Kept so that a test can compare it with the Contact that reached the registrar.
        instanceId = c->instanceId;
        // Counted first, so a second call in the same test waits for its own confirmation and not
        // for the earlier one.
        const size_t confirmed = count(SIP_Config_Cnf);
        post(SIP_Int_Config_Req, c.get(), sizeof *c);
        // The transport confirms once its listeners are open.
        ASSERT_TRUE(waitUntil([&] { return count(SIP_Config_Cnf) > confirmed; })) << "the stack was not told";
        ASSERT_STREQ(fsm_getStateName(kUa), "Ready");

        std::unique_ptr<SipUaRegisterReq> r(new SipUaRegisterReq{});
        g_strlcpy(r->aor, "sip:alice@127.0.0.1", sizeof r->aor);
        for (size_t i = 0; i < bindings.size(); ++i) {
            // The request carries numeric addresses; the proxy texts went into the configuration
            // above.
            NetAddr_initFromString(&r->addrs[i], "127.0.0.1", bindings[i].port, bindings[i].proto);
            r->secure[i] = bindings[i].secure ? 1 : 0;
        }
        // registerAgain sends this copy.
        lastRegister = *r;
        post(SIP_Register_Req, r.get(), sizeof *r);
        advance(300);  // the work tick sends
    }
    // The layer above asks again (after a failure).
    void registerAgain() {
        // Only the request is repeated, not the configuration, so registerAlice must have run
        // before.
        post(SIP_Register_Req, &lastRegister, sizeof lastRegister);
        advance(300);
    }

    // The status indications of one registration instance, oldest first. The index is the instance
    // number of the registration species that sent them.
    std::vector<SipRegStatusInd> statuses(int index) {
        std::vector<SipRegStatusInd> out;
        for (const Seen& s : seen(SIP_Reg_Status_Ind)) {
            if (s.sender.specId != SPEC_SipReg || int(s.sender.instance) != index) continue;
            SipRegStatusInd st{};
            // Copies no more than both sides hold; a shorter payload leaves the remaining fields
            // 0.
            memcpy(&st, s.bytes.data(), std::min(s.bytes.size(), sizeof st));
            out.push_back(st);
        }
        return out;
    }
    // -1 means that this instance has reported nothing yet.
    int lastStatus(int index) {
        const auto st = statuses(index);
        return st.empty() ? -1 : st.back().status;
    }
    // Looks through the whole history, so a failure still counts after a later success; lastStatus
    // tells where things stand now.
    bool failedWith(int index, const std::string& reason) {
        for (const auto& st : statuses(index))
            if (st.status == SIP_REG_STATUS_FAILED && reason == st.reason) return true;
        return false;
    }

    // A MESSAGE through the default outbound proxy; the registrar refuses it
    // with the port it came in on. The reason text, or "" when none came.
    std::string probeDefaultProxy(int cookie) {
        std::unique_ptr<SipUaMessage> m(new SipUaMessage{});
        m->ref = SipCallRef{-1, -1, cookie};
        g_strlcpy(m->target, "sip:bob@127.0.0.1", sizeof m->target);
        g_strlcpy(m->originator, "sip:alice@127.0.0.1", sizeof m->originator);
        SipBody_set(&m->body, "hello", 5, "text/plain", "");
        // The number of refusals before the post, so that the one read below is new.
        const size_t before = seen(SIP_Message_Rej).size();
        post(SIP_Message_Req, m.get(), sizeof *m);
        if (!waitUntil([&] { return seen(SIP_Message_Rej).size() > before; })) return "";
        SipUaMessageRej rej{};
        const std::string b = seen(SIP_Message_Rej).back().bytes;
        memcpy(&rej, b.data(), std::min(b.size(), sizeof rej));
        // A refusal with status 403 and the text "port 5070" comes back as "403 port 5070".
        return std::to_string(rej.reason.status) + " " + rej.reason.text;
    }

    // Sends to the user agent as if from the stack. The body is copied into the message, so the
    // caller may free it afterwards. Answers that come over the sockets may still be outstanding
    // on return; wait for those with waitUntil.
    void post(uint32_t signal, const void* body, size_t size) {
        MsgBuf* buf = sys_getBuf(sys_getGlobData(), kStack, uint32_t(size));
        // With size 0 the body may be null, which memcpy must not be given.
        if (size) memcpy(fsm_msgData(buf), body, size);
        ASSERT_TRUE(sys_postMsg(sys_getGlobData(), signal, kUa.specId, kUa.instance, kStack.specId, kStack.instance, buf));
        EXPECT_TRUE(fsmtest::settleLoop());
    }
    // Moves the manual clock, firing every timer on the way.
    void advance(uint64_t ms) {
        // Messages still under way are handled first, so the timers they start count from the
        // present time.
        EXPECT_TRUE(fsmtest::settleLoop());
        // The end is fixed before the first timer fires. A timer restarted on the way fires again
        // if it falls due in time: advance(300) with one that rearms every 100 ms fires it at 100
        // and again at 200.
        const uint64_t until = sys_manualClockNow() + ms;
        while (sys_manualClockFireNext(until)) EXPECT_TRUE(fsmtest::settleLoop());
    }
    // Settles the loop until the condition holds (the peers answer in real time); false at the deadline.
    bool waitUntil(const std::function<bool()>& cond, int ms = 10000) {
        // The manual clock stands still here, so protocol timers do not run while waiting; use
        // advance for those. The default is 10000 / 10 = 1000 rounds with 10 ms between them.
        for (int i = 0; i < scaled(ms) / 10; ++i) {
            EXPECT_TRUE(fsmtest::settleLoop());
            if (cond()) return true;
            usleep(10000);
        }
        // One more look, for a condition that became true during the last sleep.
        return cond();
    }
    // Returns copies in order of arrival, so the caller can go through them without the lock while
    // the loop goes on recording.
    std::vector<Seen> seen(uint32_t signal) {
        std::lock_guard<std::mutex> guard(g_lock);
        std::vector<Seen> out;
        for (const Seen& s : g_seen)
            if (s.signal == signal) out.push_back(s);
        return out;
    }
    size_t count(uint32_t signal) { return seen(signal).size(); }

    // Runs fn on the loop thread between two messages; returns once it ran (false: the loop did not get to it).
    static bool onLoop(const std::function<void()>& fn) {
        struct Job {
            std::function<void()> fn;
            std::mutex lock;
            std::condition_variable cond;
            bool done = false;
        };
        // Shared between this call and the source: after a timeout this function returns, and the
        // job must still exist if the loop gets to it later. For the same reason, what fn captures
        // by reference has to outlive a false result.
        auto job = std::make_shared<Job>();
        job->fn = fn;
        GSource* idle = g_idle_source_new();
        g_source_set_callback(
            idle,
            [](gpointer data) -> gboolean {
                fsmtest::loopHandoff();
                Job& j = **static_cast<std::shared_ptr<Job>*>(data);
                // Runs without the lock held; the lock covers only the done flag.
                j.fn();
                std::lock_guard<std::mutex> guard(j.lock);
                j.done = true;
                j.cond.notify_all();
                // The source runs once. Removing it calls the notifier below, which deletes the
                // callback's share of the job.
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<Job>(job), [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
        fsmtest::loopHandoff();
        g_source_attach(idle, sys_getGlobData()->mainCtx);
        // The context took its own reference when the source was attached, so this one can go.
        g_source_unref(idle);
        std::unique_lock<std::mutex> guard(job->lock);
        // The predicate also covers a job that finished before the wait began. Never call this
        // from the loop thread: it would block the very loop that has to run the job.
        return job->cond.wait_for(guard, std::chrono::milliseconds(scaled(20000)), [&] { return job->done; });
    }

    // Made once for the suite and shared by its tests.
    static inline testpki::Pki* pki = nullptr;
    fsmtest::ResourceCheck resources;
    // Read when registerAlice builds the configuration, so a test has to change it before that
    // call.
    int serverType = SIP_SERVER_TYPE_0;  // of the configuration registerAlice gives
    bool started = false;
    std::string instanceId;  // the +sip.instance value of the configuration
    SipUaRegisterReq lastRegister{};
};

}  // namespace regwire
