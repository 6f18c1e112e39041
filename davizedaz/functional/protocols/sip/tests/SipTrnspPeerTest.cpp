// Real far ends, started by the test on loopback in its own network
// namespace: SIPp answers and places an OPTIONS and a call through our
// transport, layer and transactions (a recording user agent of the test in
// SipUa's place), and a capture times our INVITE's resends; kamailio carries
// TLS with a test CA (a verified name, a wrong name refused, TLS AUTO falling
// back to TCP) and answers a TCP flow's CR LF CR LF.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PortProbe.h"
#include "SipTrnspRig.h"
#include "TestPki.h"

using namespace trnsptest;

namespace {

// Used for our UDP and TCP listeners alike; the TLS listener takes the next port, 5161. It must
// stay clear of the far ends on the same loopback: SIPp on 5070 and 5071, kamailio on 5060 and
// 5061.
constexpr int kOurPort = 5160;
constexpr FsmAddr kUa{SPEC_SipUa, 0};

// A child that must end by itself: its exit code, or -1 at the deadline (then killed).
int waitExit(pid_t pid, int ms) {
    for (int i = 0; i < scaled(ms) / 20; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        usleep(20000);
    }
    kill(pid, SIGKILL);
    // SIGKILL cannot be ignored, so this wait is short; it reaps the child and leaves no zombie
    // behind.
    waitpid(pid, nullptr, 0);
    return -1;
}

// Read from the socket tables: a probe that binds the port could take it from SIPp.
bool udpPortTaken(int port) { return sippeer::udpPortBound(port); }

// Makes a real connection but sends no bytes, so the far end sees no SIP message from the probe.
bool tcpPortOpen(int port) {
    Sock probe;
    return probe.connectTcp(port);
}

// The limit counts rounds, not elapsed time: 10000 ms is 500 rounds of 20 ms before scaling, and
// whatever cond itself takes comes on top. The last check after the loop catches a condition that
// came true during the final sleep.
bool waitUntil(const std::function<bool()>& cond, int ms = 10000) {
    for (int i = 0; i < scaled(ms) / 20; ++i) {
        if (cond()) return true;
        usleep(20000);
    }
    return cond();
}

// A file that cannot be opened gives an empty string, so this can be used in failure messages
// without a check.
std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The user agent's side of the exchange: requests and answers as SipTransUserMsg.
void userPost(uint32_t signal, const std::string& text, int32_t transId = -1) {
    // This runs on the test's thread and therefore goes through the sys_ calls with the global
    // data; code on the loop thread, such as the recorder's callback below, uses the fsm_ calls
    // with its task instead.
    std::unique_ptr<SipMsg> msg = parse(text);
    GlobData* glob = sys_getGlobData();
    MsgBuf* buf = sys_getBuf(glob, kUa, uint32_t(sizeof(SipTransUserMsg)));
    auto* u = static_cast<SipTransUserMsg*>(fsm_msgData(buf));
    // Clears the buffer first, so that any field not set below goes out as zero and not as
    // leftover memory.
    memset(u, 0, sizeof *u);
    u->iTransId = transId;
    u->iUserRef = 11;
    NetAddr_init(&u->RemoteAddr);
    NetAddr_init(&u->LocalAddr);
    SipMsg_copy(&u->Msg, msg.get());
    // A posted buffer belongs to the receiver. Only when the post fails is it still ours to free.
    if (!sys_postMsg(glob, signal, kLayer.specId, 0, kUa.specId, 0, buf)) {
        sys_freeBuf(buf);
        ADD_FAILURE() << "post failed";
    }
}

// Our 200 to a request the far end sent (a To tag unless it has one; a Contact for INVITE).
std::string ourAnswer(const std::string& req) {
    // A request that opens a dialog has no To tag and gets ours; the BYE already carries that tag
    // from our 200 to the INVITE, and a second one would break the match.
    std::string to = header(req, "To");
    if (to.find(";tag=") == std::string::npos) to += ";tag=our1";
    std::string out = "SIP/2.0 200 OK\r\n";
    // Every Via, in order.
    for (size_t at = req.find("\r\nVia:"); at != std::string::npos; at = req.find("\r\nVia:", at + 2))
        out += "Via:" + req.substr(at + 6, req.find("\r\n", at + 2) - at - 6) + "\r\n";
    out += "From: " + header(req, "From") + "\r\nTo: " + to + "\r\nCall-ID: " + header(req, "Call-ID") +
           "\r\nCSeq: " + header(req, "CSeq") + "\r\n";
    // rfind with position 0 can match only at the start, so this is a prefix test. The Contact of
    // a 200 to INVITE is where the caller sends the later requests of the dialog.
    if (req.rfind("INVITE ", 0) == 0) out += "Contact: <sip:bob@127.0.0.1:" + std::to_string(kOurPort) + ">\r\n";
    return out + "Content-Length: 0\r\n\r\n";
}

// Runs our whole stack against a SIPp process, once per transport. The parameter selects SIPp's
// socket mode and, where we are the caller, the transport in the URI; the test bodies are
// otherwise shared.
class SipTrnspSippTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // SIPp is a separate process living in real time, so the rig must not use its manual clock
        // here.
        rig.start(false, true);
        rig.post(SIP_Int_Config_Req, kLayer, kUa, nullptr, 0);  // ignored: too short
        const SipConfig cfg = baseConfig(kOurPort, kOurPort);
        rig.post(SIP_Int_Config_Req, kLayer, kUa, &cfg, sizeof cfg);
        ASSERT_TRUE(Recorder::get().waitFor(SIP_Config_Cnf)) << "the layer did not confirm";
        // Any parameter other than "tcp" counts as UDP.
        tcp = std::string(GetParam()) == "tcp";
    }
    void TearDown() override { rig.stop(); }
    std::string sippArgs(const std::string& scenario) {
        return std::string(SIPP_SCENARIO_DIR) + "/" + scenario;
    }
    Rig rig;
    bool tcp = false;
};

// We are the caller: OPTIONS, INVITE, ACK, BYE. The confirm counts add up over the test, so the
// OPTIONS answer is number 1, the call's 200 number 2 and the BYE's 200 number 3.
TEST_P(SipTrnspSippTest, SippAnswersOurOptionsAndOurCall) {
    const int sippPort = 5070;
    const std::string log = "/tmp/siptrnsp-sipp-uas-" + std::to_string(getpid()) + ".log";
    // "-m 1" ends SIPp after one call, and "-timeout_error" turns a scenario that hangs for 30 s
    // into a failing exit code, which waitExit then reports.
    pid_t sipp = testpki::spawnQuiet({"sipp", "-sf", sippArgs("uas.xml"), "-i", "127.0.0.1", "-p",
                                      std::to_string(sippPort), "-t", tcp ? "t1" : "u1", "-m", "1", "-nostdin",
                                      "-timeout", "30s", "-timeout_error"},
                                     log);
    ASSERT_GT(sipp, 0);
    // Sending before SIPp listens would fail on TCP with a refused connection, so the port must be
    // up first.
    ASSERT_TRUE(waitUntil([&] { return tcp ? tcpPortOpen(sippPort) : udpPortTaken(sippPort); })) << "SIPp did not start";
    const std::string far = "sip:sipp@127.0.0.1:" + std::to_string(sippPort) + (tcp ? ";transport=tcp" : "");
    // The OPTIONS and the call share one Call-ID. SIPp tells calls apart by it, so with "-m 1"
    // both must belong to the same call.
    const std::string common = "From: <sip:bob@127.0.0.1>;tag=our9\r\nCall-ID: call-1@tolq\r\nMax-Forwards: 70\r\n";
    auto req = [&](const std::string& method, const std::string& to, int cseq, const std::string& branch,
                   const std::string& uri, const std::string& extra = "") {
        // The Via says UDP and has no port even in the TCP run. The text is only a starting point:
        // the transport writes the real protocol before sending, as the kamailio tests check on
        // the Via that comes back.
        return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=" + branch + "\r\n" + common +
               "To: " + to + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n" + extra +
               "Content-Length: 0\r\n\r\n";
    };
    userPost(SIPTrans_Req, req("OPTIONS", "<" + far + ">", 1, "z9hG4bKo1", far));
    Seen cnf;
    ASSERT_TRUE(Recorder::get().waitFor(SIPTrans_Cnf, 1, 10000, &cnf));
    EXPECT_EQ(cnf.text.rfind("SIP/2.0 200 OK", 0), 0u) << cnf.text;

    userPost(SIPTrans_Req,
             req("INVITE", "<" + far + ">", 2, "z9hG4bKi1", far,
                 "Contact: <sip:bob@127.0.0.1:" + std::to_string(kOurPort) + ">\r\n"));
    Seen prov, ok;
    ASSERT_TRUE(Recorder::get().waitFor(SIPTrans_Prov_Cnf, 1, 10000, &prov));
    EXPECT_EQ(prov.text.rfind("SIP/2.0 180", 0), 0u);
    ASSERT_TRUE(Recorder::get().waitFor(SIPTrans_Cnf, 2, 10000, &ok));
    ASSERT_EQ(ok.text.rfind("SIP/2.0 200 OK", 0), 0u) << ok.text;
    // The To of the 200 includes SIPp's tag. ACK and BYE must repeat it, or they would not belong
    // to the dialog.
    const std::string dialogTo = header(ok.text, "To");
    std::string contact = header(ok.text, "Contact");
    // Strips the angle brackets: in "<sip:a@b>" the '>' is at index 8, so 7 characters from index
    // 1 give "sip:a@b". The header has to begin with '<' for this to hold.
    contact = contact.substr(1, contact.find('>') - 1);
    // The ACK of a 200 is a request of the user agent itself: it has its own branch but keeps the
    // INVITE's CSeq number 2. Nothing confirms it, so the BYE follows at once.
    userPost(SIPTrans_200_Ack_Req, req("ACK", dialogTo, 2, "z9hG4bKa1", contact));
    userPost(SIPTrans_Req, req("BYE", dialogTo, 3, "z9hG4bKb1", contact));
    ASSERT_TRUE(Recorder::get().waitFor(SIPTrans_Cnf, 3, 10000, &ok));
    EXPECT_EQ(ok.text.rfind("SIP/2.0 200 OK", 0), 0u);
    // The method in the CSeq shows that this 200 answers the BYE and is not a repeat of the
    // INVITE's.
    EXPECT_NE(ok.text.find("BYE"), std::string::npos);
    EXPECT_EQ(waitExit(sipp, 20000), 0) << "SIPp's scenario did not complete:\n" << readFile(log);
    EXPECT_TRUE(Recorder::get().all(SIPTrans_Rej).empty());
    remove(log.c_str());
}

TEST_P(SipTrnspSippTest, SippPlacesOptionsAndACallThatWeAnswer) {
    // The recording user answers every request 200 from the loop thread.
    Recorder::get().setOnMessage([](FsmTask* task) {
        // The ACK of our 200 arrives under another signal, SIPTrans_200_Ack_Ind, and so gets no
        // answer, as SIP demands. The length check comes before the cast that reads the structure.
        if (task->signal != SIPTrans_Ind || !task->msg || task->msg->len < sizeof(SipTransUserMsg)) return;
        const auto* in = static_cast<const SipTransUserMsg*>(fsm_msgData(task->msg));
        const std::string req = encode(&in->Msg);
        std::unique_ptr<SipMsg> rsp = parse(ourAnswer(req));
        MsgBuf* buf = fsm_getBuf(task, sizeof(SipTransUserMsg));
        auto* u = static_cast<SipTransUserMsg*>(fsm_msgData(buf));
        memset(u, 0, sizeof *u);
        // The transaction id is taken over from the indication, which ties the response to the
        // request that is waiting for it.
        u->iTransId = in->iTransId;
        u->iUserRef = 12;
        NetAddr_copy(&u->RemoteAddr, &in->RemoteAddr);
        NetAddr_copy(&u->LocalAddr, &in->LocalAddr);
        SipMsg_copy(&u->Msg, rsp.get());
        // After a successful send the buffer is no longer ours; after a failed one it must be
        // handed back here.
        if (!fsm_sendMsg(task, SIPTrans_Res, kLayer.specId, 0, buf)) fsm_returnMsgBuf(task, buf);
    });
    const std::string log = "/tmp/siptrnsp-sipp-uac-" + std::to_string(getpid()) + ".log";
    // SIPp is the caller here, so there is no port to wait for: SetUp has already seen our layer's
    // confirm. The callback is installed beforehand, because SIPp sends as soon as it runs.
    pid_t sipp = testpki::spawnQuiet({"sipp", "127.0.0.1:" + std::to_string(kOurPort), "-sf", sippArgs("uac.xml"),
                                      "-i", "127.0.0.1", "-p", "5071", "-t", tcp ? "t1" : "u1", "-m", "1",
                                      "-nostdin", "-timeout", "30s", "-timeout_error"},
                                     log);
    ASSERT_GT(sipp, 0);
    EXPECT_EQ(waitExit(sipp, 30000), 0) << "SIPp's scenario did not complete:\n" << readFile(log);
    // OPTIONS, INVITE and BYE reached the user; the ACK of our 200 too.
    EXPECT_EQ(Recorder::get().all(SIPTrans_Ind).size(), 3u);
    // The counts are exact, so a request handed to the user twice fails the test just as a lost
    // one does.
    EXPECT_EQ(Recorder::get().all(SIPTrans_200_Ack_Ind).size(), 1u);
    remove(log.c_str());
}

// The INVITE's resend instants as the wire saw them, read from a capture:
// over UDP the interval doubles from 500 ms while SIPp lets it wait; over
// TCP it goes once. SIPp's late 486 is acknowledged on either.
TEST_P(SipTrnspSippTest, ACaptureShowsOurInviteResentOnlyOverUdpWithDoublingIntervals) {
    const int sippPort = 5070;
    const std::string tag = std::to_string(getpid());
    const std::string pcap = "/tmp/siptrnsp-resend-" + tag + ".pcapng";
    const std::string capLog = "/tmp/siptrnsp-resend-" + tag + ".dumpcap";
    const std::string sippLog = "/tmp/siptrnsp-sipp-late-" + tag + ".log";
    // 5070 is not a port tshark takes for SIP by itself; without these rules the sip.* filters
    // below would match nothing.
    const std::string decode = " -d udp.port==" + std::to_string(sippPort) + ",sip -d tcp.port==" +
                               std::to_string(sippPort) + ",sip";
    // Returns one string per matching frame, with its line end still attached, or nothing if
    // tshark cannot be run. The filter stands in single quotes on the shell line, so it may
    // contain double quotes but no single ones.
    auto frames = [&](const std::string& filter, const std::string& field) {
        std::vector<std::string> out;
        const std::string cmd = "tshark -n -r '" + pcap + "'" + decode + " -Y '" + filter + "' -T fields -e " +
                                field + " 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        // A longer output line would be split into two entries and counted twice; the fields asked
        // for here are short numbers.
        char line[256];
        while (p && fgets(line, sizeof line, p)) out.push_back(line);
        if (p) pclose(p);
        return out;
    };
    // A datagram to SIPp's port that the capture must hold before we go on:
    // the capture is live before the call and complete after it.
    Sock probe;
    ASSERT_TRUE(probe.bindUdp(0));
    // Sends the marker anew in every round, since one sent before dumpcap listens is lost. The
    // start marker goes out before SIPp is started and the end marker after it has exited, so
    // neither reaches the scenario.
    auto captured = [&](const std::string& marker) {
        return waitUntil([&] {
            probe.sendTo(marker, sippPort);
            usleep(100000);
            return !frames("udp contains \"" + marker + "\"", "frame.number").empty();
        });
    };
    // "exec" replaces the shell by dumpcap, so the pid held here is dumpcap's own and the later
    // SIGINT reaches it directly.
    pid_t capture = testpki::spawnQuiet(
        {"sh", "-c",
         "exec dumpcap -q -i lo -f 'port " + std::to_string(sippPort) + "' -w '" + pcap + "' 2>&1"},
        capLog);
    ASSERT_GT(capture, 0);
    ASSERT_TRUE(captured("tolq-capture-start")) << "dumpcap did not capture: " << readFile(capLog);
    pid_t sipp = testpki::spawnQuiet({"sipp", "-sf", sippArgs("uas_late_busy.xml"), "-i", "127.0.0.1", "-p",
                                      std::to_string(sippPort), "-t", tcp ? "t1" : "u1", "-m", "1", "-nostdin",
                                      "-timeout", "60s", "-timeout_error"},
                                     sippLog);
    ASSERT_GT(sipp, 0);
    ASSERT_TRUE(waitUntil([&] { return tcp ? tcpPortOpen(sippPort) : udpPortTaken(sippPort); })) << "SIPp did not start";

    const std::string far = "sip:sipp@127.0.0.1:" + std::to_string(sippPort) + (tcp ? ";transport=tcp" : "");
    userPost(SIPTrans_Req, "INVITE " + far +
                               " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKlate1\r\n"
                               "From: <sip:bob@127.0.0.1>;tag=our7\r\nTo: <" +
                               far +
                               ">\r\nCall-ID: late-1@tolq\r\nCSeq: 5 INVITE\r\nMax-Forwards: 70\r\n"
                               "Contact: <sip:bob@127.0.0.1:" +
                               std::to_string(kOurPort) + ">\r\nContent-Length: 0\r\n\r\n");
    Seen busy;
    // SIPp holds its answer back for 12 s, hence the longer limit here and the 60 s given to SIPp.
    ASSERT_TRUE(Recorder::get().waitFor(SIPTrans_Cnf, 1, 30000, &busy));
    EXPECT_EQ(busy.text.rfind("SIP/2.0 486 Busy Here", 0), 0u) << busy.text;
    // The test posts no ACK. For a 486 the INVITE transaction sends it by itself, unlike the ACK
    // of a 200, which the user supplies.
    EXPECT_EQ(waitExit(sipp, 20000), 0) << "SIPp did not get the ACK:\n" << readFile(sippLog);
    EXPECT_TRUE(captured("tolq-capture-end"));
    // On SIGINT dumpcap finishes the file and exits normally. Its exit is awaited before the final
    // reading of the capture.
    kill(capture, SIGINT);
    ASSERT_EQ(waitExit(capture, 20000), 0) << readFile(capLog);

    const std::string call = " && sip.Call-ID == \"late-1@tolq\"";
    std::vector<double> invites;
    // The times are seconds since the first captured frame, which is a marker and not the INVITE,
    // so only differences between them mean anything. stod stops at the line end.
    for (const std::string& t : frames("sip.Method == \"INVITE\"" + call, "frame.time_relative"))
        invites.push_back(std::stod(t));
    EXPECT_EQ(frames("sip.Status-Code == 486" + call, "frame.number").size(), 1u);
    EXPECT_EQ(frames("sip.Method == \"ACK\"" + call, "frame.number").size(), 1u);
    if (tcp) {
        EXPECT_EQ(invites.size(), 1u) << "a stream carries the INVITE once";
    } else {
        // SIPp answers 12 s after the first: sends at 0, 0.5, 1.5, 3.5 and
        // 7.5 s, the next would be due at 15.5 s.
        ASSERT_EQ(invites.size(), 5u);
        for (size_t i = 1; i < invites.size(); ++i) {
            // Gives 0.5, 1, 2 and 4 s for i = 1 to 4, which add up to the instants 0.5, 1.5, 3.5
            // and 7.5 s.
            const double expected = 0.5 * double(1u << (i - 1));
            // Only sending too early fails, with 20 ms of slack for the capture's timing; a busy
            // machine may send a little late. The count of 5 above catches resends that are
            // missing or too many.
            EXPECT_GE(invites[i] - invites[i - 1], expected - 0.02) << "resend " << i << " came early";
        }
    }
    remove(pcap.c_str());
    remove(capLog.c_str());
    remove(sippLog.c_str());
}

INSTANTIATE_TEST_SUITE_P(Transports, SipTrnspSippTest, ::testing::Values("udp", "tcp"));

// ---- kamailio ----------------------------------------------------------------------------------

// kamailio answering every request 200 statelessly; TLS on 5061 when a
// certificate is given, TCP and UDP on 5060.
class Kamailio {
public:
    // Writes the configuration and starts the process without waiting for it; call ready() before
    // sending anything. cert and key are used only with tls.
    Kamailio(const std::string& dir, bool tls, const std::string& cert = "", const std::string& key = "") {
        const std::string cfg = dir + "/kam.cfg";
        std::ofstream c(cfg);
        // tcp_crlf_ping is what makes kamailio answer CR LF CR LF with CR LF; the keep-alive test
        // depends on it.
        c << "#!KAMAILIO\nchildren=1\ntcp_children=1\nlog_stderror=yes\ndebug=2\nauto_aliases=no\n"
          << "tcp_crlf_ping=yes\n"
          << "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n";
        if (tls) {
            std::ofstream t(dir + "/tls.cfg");
            // The server asks for no client certificate, so the only verification in these tests
            // is ours of the server.
            t << "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\nrequire_certificate = no\n"
              << "private_key = " << key << "\ncertificate = " << cert << "\n";
            c << "enable_tls=yes\nloadmodule \"tls.so\"\nmodparam(\"tls\", \"config\", \"" << dir << "/tls.cfg\")\n";
        }
        c << "loadmodule \"sl.so\"\nrequest_route {\n    sl_send_reply(\"200\", \"OK\");\n    exit;\n}\n";
        // Flushes the file before kamailio is started, which would otherwise read a partial
        // configuration. The TLS file is already closed by the end of its block.
        c.close();
        // "-DD" keeps the main process in the foreground, so pid_ stays the process that stop()
        // must signal.
        std::vector<std::string> args = {"kamailio", "-f", cfg, "-DD", "-E", "-Y", dir, "-P", dir + "/kam.pid",
                                         "-m", "32", "-M", "8", "-l", "udp:127.0.0.1:5060", "-l",
                                         "tcp:127.0.0.1:5060"};
        if (tls) {
            args.push_back("-l");
            args.push_back("tls:127.0.0.1:5061");
        }
        log_ = dir + "/kam.log";
        pid_ = testpki::spawnQuiet(args, log_);
    }
    ~Kamailio() { stop(); }
    // Pass the same tls value as to the constructor: without TLS nothing listens on 5061, and
    // waiting for it would run to the limit.
    bool ready(bool tls) {
        return pid_ > 0 && waitUntil([&] { return tcpPortOpen(5060) && (!tls || tcpPortOpen(5061)); });
    }
    // Waits for the real end of the process, so that ports 5060 and 5061 are free for the next
    // test's instance. Resetting pid_ makes a second call, such as the destructor's, do nothing.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    std::string log() const { return readFile(log_); }

private:
    pid_t pid_ = -1;
    std::string log_;
};

// The test CA and the server certificate are made once and shared by the suite, while each test
// has its own rig. Their directory also holds kamailio's configuration and log.
class SipTrnspKamailioTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new testpki::Pki;
        ASSERT_TRUE(pki->ok());
        ASSERT_TRUE(pki->leaf("server", "sip.test", "DNS:sip.test"));
        // Lets processes of other users enter and list the directory; the files in it keep their
        // own modes.
        chmod(pki->dir().c_str(), 0755);
    }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    void TearDown() override { rig.stop(); }

    // Starts the stack with the server check switched on, our CA as trust file and kamailio's port
    // 5060 as outbound proxy, then waits for the layer's confirm so that a caller can send at
    // once.
    void startRig(int defaultTransport, const std::string& peerName, bool manualClock = false) {
        rig.start(manualClock);
        SipConfig cfg = baseConfig(kOurPort, kOurPort);
        cfg.profile.eDefaultTransport = defaultTransport;
        cfg.bTlsAvailable = 1;
        cfg.bVerifyServer = 1;
        snprintf(cfg.szTrustFile, sizeof cfg.szTrustFile, "%s", pki->path("ca.pem").c_str());
        // The name the server's certificate is checked against; the tests address kamailio by IP
        // address, which the certificate does not contain.
        snprintf(cfg.szTlsPeerName, sizeof cfg.szTlsPeerName, "%s", peerName.c_str());
        cfg.bOutbound = 1;
        snprintf(cfg.profile.aszOutboundProxy[0], SIP_OUTBOUND_TEXT, "127.0.0.1:5060");
        rig.configure(cfg);
        ASSERT_TRUE(Recorder::get().waitFor(SIP_Config_Cnf));
    }
    static testpki::Pki* pki;
    Rig rig;
};
testpki::Pki* SipTrnspKamailioTest::pki = nullptr;

TEST_F(SipTrnspKamailioTest, TlsToAVerifiedNameCarriesTheRequestAndAWrongNameIsRefusedWith12) {
    Kamailio kam(pki->dir(), true, pki->path("server.pem"), pki->path("server.key"));
    ASSERT_TRUE(kam.ready(true)) << kam.log();
    struct Case {
        const char* name;
        const char* peerName;
        bool verified;
    } cases[] = {{"the certificate's name", "sip.test", true}, {"another name", "other.test", false}};
    // One kamailio serves both cases, but the rig is restarted for each, so the refused case
    // cannot reuse the verified connection of the first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startRig(SIP_DT_TLS, c.peerName);
        rig.send(request("OPTIONS", "sips:bob@127.0.0.1:5061", "SIP/2.0/UDP x;branch=z9hG4bKtls1"), 1);
        if (c.verified) {
            Seen cnf, rsp;
            ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Send_Msg_Cnf, 1, 10000, &cnf)) << kam.log();
            EXPECT_EQ(cnf.secure, 1);
            EXPECT_EQ(cnf.verified, 1);
            ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Recv_Msg_Ind, 1, 10000, &rsp));
            EXPECT_EQ(rsp.text.rfind("SIP/2.0 200 OK", 0), 0u);
            EXPECT_EQ(rsp.secure, 1);
            // kamailio returns the Via as it received it. The request was built with UDP there, so
            // TLS shows that the transport rewrote it before sending.
            EXPECT_EQ(header(rsp.text, "Via").rfind("SIP/2.0/TLS ", 0), 0u);
        } else {
            Seen rej;
            ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Send_Msg_Rej, 1, 10000, &rej));
            EXPECT_EQ(rej.exception, SIPEXC_TLS_BAD_INPUT);
            EXPECT_TRUE(Recorder::get().all(SipTrnsp_Recv_Msg_Ind).empty());
        }
        rig.stop();
    }
}

TEST_F(SipTrnspKamailioTest, TlsAutoFallsBackToTcpWhenTheTlsConnectionIsRefused) {
    // Started without TLS, so it offers only UDP and TCP on 5060 and the TLS attempt has to fail.
    Kamailio kam(pki->dir() + "", false);
    ASSERT_TRUE(kam.ready(false)) << kam.log();
    startRig(SIP_DT_TLS_TCP, "sip.test");
    rig.send(request("OPTIONS", "sip:bob@127.0.0.1", "SIP/2.0/UDP x;branch=z9hG4bKauto"), 2);
    Seen cnf, rsp;
    ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Send_Msg_Cnf, 1, 10000, &cnf));
    EXPECT_EQ(cnf.addr, "127.0.0.1:5060");
    EXPECT_EQ(cnf.secure, 0);
    ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Recv_Msg_Ind, 1, 10000, &rsp));
    EXPECT_EQ(rsp.text.rfind("SIP/2.0 200 OK", 0), 0u);
    EXPECT_EQ(header(rsp.text, "Via").rfind("SIP/2.0/TCP ", 0), 0u);
    // The failed TLS attempt stays internal: the sender sees one confirm and no reject.
    EXPECT_TRUE(Recorder::get().all(SipTrnsp_Send_Msg_Rej).empty());
}

TEST_F(SipTrnspKamailioTest, KamailioAnswersATcpFlowsDoubleCrlf) {
    Kamailio kam(pki->dir(), false);
    ASSERT_TRUE(kam.ready(false)) << kam.log();
    // With the manual clock, timers move only by advanceBy, while the bytes to and from kamailio
    // still travel in real time.
    startRig(SIP_DT_TCP, "", true);
    // Must exist before the keep-alive goes out, as the log line of the answer is what the test
    // looks for.
    fsmtest::LogCapture capture;
    rig.send(request("REGISTER", "sip:127.0.0.1:5060;transport=tcp", "SIP/2.0/UDP x;branch=z9hG4bKreg",
                     "Route: <sip:127.0.0.1:5060;lr>\r\n"),
             3);
    // The answer proves that the TCP flow is up before keep-alives are configured for it.
    ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Recv_Msg_Ind)) << "no answer to the REGISTER";
    const SipTrnspKeepAliveCfg ka{0, 0, 1, 1, 30};
    rig.post(SipTrnsp_Configure_KeepAlive_Pings, kTransport, kLayer, &ka, sizeof ka);
    // 80 to 99 % of 30 s: the CR LF CR LF goes by 30 s; kamailio's CR LF is the answer.
    rig.advanceBy(30000);
    ASSERT_TRUE(waitUntil([&] { return capture.contains("Noted incoming data on socket to 127.0.0.1:5060"); }))
        << "kamailio's answer was not taken";
    // Lets the loop finish with the answer before the clock moves again.
    rig.settle();
    // Answered: the 10 s wait ends nothing.
    rig.advanceBy(10000);
    EXPECT_TRUE(Recorder::get().all(SipTrnsp_Connection_Lost_Ind).empty());
}

// Our TLS listener (our certificate) takes a connection from openssl s_client,
// and the IPv6 UDP listener a datagram from ::1.
TEST_F(SipTrnspKamailioTest, TheTlsAndIpv6ListenersTakeWhatArrives) {
    rig.start();
    // The third port turns on the TLS listener on 5161; it presents the same certificate that
    // kamailio uses in the other test.
    SipConfig cfg = baseConfig(kOurPort, kOurPort, kOurPort + 1);
    cfg.profile.udpPortV6 = kOurPort;
    snprintf(cfg.szCertFile, sizeof cfg.szCertFile, "%s", pki->path("server.pem").c_str());
    snprintf(cfg.szKeyFile, sizeof cfg.szKeyFile, "%s", pki->path("server.key").c_str());
    rig.configure(cfg);
    ASSERT_TRUE(Recorder::get().waitFor(SIP_Config_Cnf));

    const std::string req = request("OPTIONS", "sips:bob@127.0.0.1", "SIP/2.0/TLS 127.0.0.1:5999;branch=z9hG4bKs1");
    const std::string in = pki->dir() + "/options.txt";
    // The temporary stream is closed at the end of this statement, so the shell command finds the
    // complete request.
    std::ofstream(in) << req;
    // cat first passes on the request, then waits on sleep's output, which keeps openssl's input
    // open for 2 s; without that it could end the connection too early. The command runs in the
    // background, and timeout ends it after 10 s at the latest.
    const std::string cmd = "sleep 2 | cat " + in + " - | timeout 10 openssl s_client -quiet -connect 127.0.0.1:" +
                            std::to_string(kOurPort + 1) + " -CAfile " + pki->path("ca.pem") + " >/dev/null 2>&1 &";
    // With the command in the background, 0 says only that the shell started it; the indication
    // below is the real proof.
    ASSERT_EQ(system(cmd.c_str()), 0);
    Seen got;
    ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Recv_Msg_Ind, 1, 10000, &got));
    EXPECT_EQ(got.secure, 1);
    EXPECT_EQ(got.text.rfind("OPTIONS sips:bob@127.0.0.1 SIP/2.0", 0), 0u);

    // The socket is not bound, so the system picks the source port. That is why only the "[::1]:"
    // part of the sender's address is compared below.
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(uint16_t(kOurPort));
    to.sin6_addr = in6addr_loopback;
    const std::string v6 = request("OPTIONS", "sip:bob@[::1]", "SIP/2.0/UDP [::1]:5999;branch=z9hG4bKv6");
    ASSERT_EQ(sendto(fd, v6.data(), v6.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(v6.size()));
    ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Recv_Msg_Ind, 2, 10000, &got));
    EXPECT_EQ(got.addr.rfind("[::1]:", 0), 0u) << got.addr;
    // The request was sent without a received parameter; our side adds it to the Via from the
    // datagram's source address, with the brackets IPv6 needs.
    EXPECT_NE(header(got.text, "Via").find("received=[::1]"), std::string::npos) << got.text;
    close(fd);
}

}  // namespace
