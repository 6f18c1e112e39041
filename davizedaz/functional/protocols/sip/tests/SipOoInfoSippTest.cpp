// The out-of-session INFO and SERVICE species against SIPp as the far end,
// on UDP loopback in a network namespace of the test's own. SIPp checks our
// Digest answer to its challenge and the CSeq numbers of the SERVICE
// requests; the test checks what the species report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "PortProbe.h"
#include "SipEvBridge.h"
#include "SipEvTestHarness.h"
#include "sip/sipevnotify.h"
#include "sip/sipmodule.h"
#include "sip/sipooinfo.h"
#include "sip/sipservice.h"

namespace {

using Clock = std::chrono::steady_clock;
using sipev::headerOf;
using sipev::kStack;
using sipev::kUa;
using sipev::Seen;

// The far end's port also stands as text in the SIPp arguments and in the request URIs below; all
// of them must change together.
constexpr int kServerPort = 5070;
constexpr int kOwnPort = 5060;

using sippeer::udpPortBound;

// SIPp as the far end; it ends after `calls` Call-IDs, with status 0 when each went as scripted.
struct Sipp {
    // The process id in the directory name keeps parallel runs apart. Paths and arguments are put
    // together before the fork, so the child only redirects its output and starts SIPp.
    explicit Sipp(int calls) {
        dir = "/tmp/sipev-sipp-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        const std::string scenario = std::string(SIPEV_TEST_DIR) + "/sipp/oosinfo_service_uas.xml";
        const std::string count = std::to_string(calls);
        const std::string log = dir + "/sipp.log", errors = dir + "/errors.log";
        pid = fork();
        if (pid == 0) {
            // _exit skips the exit handlers and buffered output the child inherited from the test
            // program. 126 and 127 follow the shell's codes for a command that cannot be run or is
            // not found.
            if (chdir(dir.c_str()) != 0) _exit(126);
            FILE* out = freopen(log.c_str(), "w", stdout);
            (void)out;
            // Comes after stdout has been redirected, so stderr goes to the same log.
            dup2(1, 2);
            // SIPp ends by itself after the given number of calls; the 60 second timeout, made an
            // error, ends it when calls stay away.
            execl(SIPP_EXE, "sipp", "-sf", scenario.c_str(), "-i", "127.0.0.1", "-p", "5070", "-t", "u1", "-m",
                  count.c_str(), "-nostdin", "-trace_err", "-error_file", errors.c_str(), "-timeout", "60s",
                  "-timeout_error", nullptr);
            _exit(127);
        }
    }
    ~Sipp() {
        // ready() and finish() set pid to -1 once they have collected the child. Without this
        // check kill(-1) would signal every process the user may signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            waitpid(pid, &status, 0);
        }
        const std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
    }
    // Polls every 20 ms until the port is bound, since a request sent earlier would find nobody
    // listening. A SIPp that ends first, say over a bad scenario, is collected here and reported
    // at once instead of at the deadline.
    bool ready() {
        const auto end = Clock::now() + sipev::Bridge::kDeadline;
        while (Clock::now() < end) {
            if (udpPortBound(kServerPort)) return true;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            usleep(20000);
        }
        return false;
    }
    // Its exit status once it has ended (-1 when it does not end in time).
    int finish() {
        const auto end = Clock::now() + sipev::Bridge::kDeadline;
        while (Clock::now() < end && pid > 0) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                // An end by signal becomes 128, so it cannot pass for the status 0 of a good run.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            usleep(20000);
        }
        return -1;
    }
    std::string log() const {
        std::ifstream f(dir + "/sipp.log"), e(dir + "/errors.log");
        std::stringstream s;
        s << f.rdbuf() << e.rdbuf();
        return s.str();
    }
    pid_t pid = -1;
    std::string dir;
};

// The reader handed to SipEvNotify is a plain function without arguments, so the context has to be
// a global it can reach.
SipAuthContext g_ctx;
SipAuthContext* testContext() { return &g_ctx; }

void configureFor(sipev::Runtime& rt, uint32_t presence) {
    MsgBuf* buf;
    SipConfig* c = sipev::Runtime::build<SipConfig>(kUa, &buf);
    c->stackAddr = SipConfigAddr{int32_t(kStack.specId), 0};
    c->uaAddr = SipConfigAddr{int32_t(kUa.specId), 0};
    c->trLayAddr = SipConfigAddr{int32_t(sipev::kLayer.specId), 0};
    c->presenceAddr = SipConfigAddr{int32_t(presence), 0};
    c->profile.ipVersion = SIP_IP_V4;
    c->profile.eDefaultTransport = SIP_DT_UDP;
    c->profile.udpPortV4 = kOwnPort;
    SipServerQuirks_build(&c->serverQuirks, SIP_SERVER_TYPE_2);
    sipev::Runtime::send(SIP_Int_Config_Req, rt.subject(), kUa, buf);
}

struct OoInfoSipp : sipev::Runtime {
    OoInfoSipp() : Runtime(SPEC_SipOoSessionInfo, &SipOoSessionInfo_specDesc) {}
    void SetUp() override {
        Runtime::SetUp();
        SIPAUTH_init(&g_ctx);
        // Zeroed, so the slots after the first are not in use. The realm has to match that of the
        // far end's challenge for the credentials to be chosen.
        SipAuthCredential creds[SIPAUTH_NUM_CREDENTIALS] = {};
        creds[0].inUse = 1;
        g_strlcpy(creds[0].user, "alice", sizeof creds[0].user);
        g_strlcpy(creds[0].password, "secret", sizeof creds[0].password);
        g_strlcpy(creds[0].realm, "example.com", sizeof creds[0].realm);
        SIPAUTH_copyCredentials(&g_ctx, creds);
        SIPAUTH_setCredentials(&g_ctx, "alice", "", "secret", "");
        SipEvNotify_setAuthContextReader(testContext);
    }
    void TearDown() override {
        // The base class still runs the species for its reset, so the reader is removed only
        // afterwards.
        Runtime::TearDown();
        SipEvNotify_setAuthContextReader(nullptr);
    }
    // The user part of the target tells the far end which answer is wanted. The 8 is the length of
    // the body text and has to follow it.
    void info(int32_t requester, const std::string& user) {
        MsgBuf* buf;
        SipOoInfoReq* q = build<SipOoInfoReq>(kStack, &buf);
        q->requesterId = requester;
        SipBody_set(&q->body, "<query/>", 8, "application/xml", "");
        g_strlcpy(q->toUri, ("sip:" + user + "@127.0.0.1:5070").c_str(), sizeof q->toUri);
        g_strlcpy(q->fromUri, "sip:alice@example.com", sizeof q->fromUri);
        send(SIP_Oosessioninfo_Req, subject(), kStack, buf);
    }
};

TEST_F(OoInfoSipp, AnswersOfARealFarEnd) {
    // Four INFOs, each with its own Call-ID, make four calls; the INFO repeated with credentials
    // keeps its Call-ID and adds none.
    Sipp sipp(4);
    ASSERT_TRUE(sipp.ready()) << sipp.log();
    sipev::Bridge bridge(kOwnPort, kServerPort);
    ASSERT_TRUE(bridge.bound);
    configureFor(*this, FSM_NO_ID);
    info(1, "xml");
    info(2, "empty");
    info(3, "missing");
    info(4, "auth");
    // Counts confirmations and refusals together, so an answer of the wrong kind fails in the
    // checks below and not as a timeout.
    ASSERT_TRUE(bridge.until(*this, [&] {
        return seen(SIP_Oosessioninfo_Cnf).size() + seen(SIP_Oosessioninfo_Rej).size() == 4;
    })) << sipp.log();
    EXPECT_EQ(sipp.finish(), 0) << sipp.log();

    std::map<int32_t, std::string> bodies;
    for (const Seen& c : seen(SIP_Oosessioninfo_Cnf)) {
        const auto& m = c.as<SipOoInfoCnf>();
        bodies[m.requesterId] = m.body;
        EXPECT_EQ(std::string(m.contentType), "application/xml");
    }
    std::map<int32_t, int32_t> refused;
    for (const Seen& r : seen(SIP_Oosessioninfo_Rej))
        refused[r.as<SipOoInfoRej>().requesterId] = r.as<SipOoInfoRej>().status;
    EXPECT_EQ(bodies[1], "<state>ready</state>\r\n");
    EXPECT_EQ(bodies[4], "<ok>auth</ok>\r\n") << "the far end took our credentials";
    // Checked before refused[2] is read: the index operator would insert a missing entry with 0,
    // the very status expected.
    EXPECT_EQ(refused.count(2), 1u);
    EXPECT_EQ(refused[2], 0);
    EXPECT_EQ(refused[3], 404);
    // The challenged INFO went twice, the second time with a CSeq one higher.
    int authSent = 0;
    std::string first, second;
    for (const std::string& s : bridge.sent)
        if (s.compare(0, 14, "INFO sip:auth@") == 0) (authSent++ ? second : first) = s;
    ASSERT_EQ(authSent, 2);
    EXPECT_EQ(atoi(headerOf(second, "CSeq").c_str()), atoi(headerOf(first, "CSeq").c_str()) + 1);
}

struct ServiceSipp : sipev::Runtime {
    // The recording presence client runs as SPEC_HQFSM, so the configuration below has to name the
    // same species.
    ServiceSipp() : Runtime(SPEC_SipService, &SipService_specDesc, SPEC_HQFSM) {}
    void service() {
        MsgBuf* buf;
        SipServiceReq* q = build<SipServiceReq>(kStack, &buf);
        SipBody_set(&q->body, "<query/>", 0, "application/xml", "");
        g_strlcpy(q->fromUri, "sip:alice@example.com", sizeof q->fromUri);
        g_strlcpy(q->toUri, "sip:presence@127.0.0.1:5070", sizeof q->toUri);
        send(SIP_Service_Req, subject(), kStack, buf);
    }
};

TEST_F(ServiceSipp, ConsecutiveCSeqNumbersAreTakenByARealFarEnd) {
    // One call for two requests: both SERVICE requests go under one Call-ID, where the second CSeq
    // has to follow the first.
    Sipp sipp(1);
    ASSERT_TRUE(sipp.ready()) << sipp.log();
    sipev::Bridge bridge(kOwnPort, kServerPort);
    ASSERT_TRUE(bridge.bound);
    configureFor(*this, SPEC_HQFSM);
    service();
    ASSERT_TRUE(bridge.until(*this, [&] { return seen(SIP_Service_Cnf).size() == 1; })) << sipp.log();
    service();
    // Nothing clears the record in between, so the second confirmation brings the total to 2.
    ASSERT_TRUE(bridge.until(*this, [&] { return seen(SIP_Service_Cnf).size() == 2; })) << sipp.log();
    EXPECT_EQ(sipp.finish(), 0) << sipp.log();
    for (const Seen& c : seen(SIP_Service_Cnf)) EXPECT_EQ(c.as<SipServiceCnf>().status, 200);
}

}  // namespace
