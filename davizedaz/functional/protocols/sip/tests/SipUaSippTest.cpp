// The whole stack against SIPp on loopback, in a network namespace of the
// test's own: the user agent, the dialog species, the transaction layer, the
// transactions, the transport species and the socket handler on the runtime,
// with recording species in the places of the registrations, event,
// out-of-session and stack species. SIPp places requests at the user agent
// (UAC) and answers its MESSAGE (UAS), over UDP and TCP. Where a test must see
// what reaches a dialog (a merged INVITE, a call that holds a configuration),
// recorders stand in for the dialogs; the sequences of configuration, reset
// and unregister run with the transport's listeners on the wire.
#include <arpa/inet.h>
#include <glib.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "SipUaHarness.h"

namespace {

using uatest::dialog;
using uatest::Harness;
using uatest::kEvNotify;
using uatest::kStack;
using uatest::kUa;
using uatest::reg;
using uatest::Script;

constexpr uint16_t kOurPort = 5060;
// SIPp's ports: one per kind of run, so that a connection of the last run
// still closing never holds the port of the next.
constexpr uint16_t kSippPort = 5070;
constexpr uint16_t kSippUasPort = 5072;
constexpr uint16_t kSippMergedPort = 5074;

int bindUdp(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

std::string md5Hex(const std::string& text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < n; ++i) {
        snprintf(hex, sizeof hex, "%02x", d[i]);
        out += hex;
    }
    return out;
}

int listenTcp(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Whether a socket is bound to the port (UDP) or listens on it (TCP), read from
// the kernel's table: looking must not take the port from the peer about to bind it.
bool portTaken(uint16_t port, bool tcp) {
    std::ifstream in(tcp ? "/proc/net/tcp" : "/proc/net/udp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        unsigned local = 0, localPort = 0, remote = 0, remotePort = 0, state = 0;
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X", &local, &localPort, &remote, &remotePort,
                        &state) != 5)
            continue;
        if (localPort == port && (!tcp || state == 0x0A)) return true;
    }
    return false;
}

// A connection of an earlier run may still be closing on the port.
void waitPortFree(uint16_t port, bool tcp) {
    for (int i = 0; i < 500; ++i) {
        const int probe = tcp ? listenTcp(port) : bindUdp(port);
        if (probe >= 0) {
            close(probe);
            return;
        }
        usleep(20000);
    }
}

class SipUaSippTest : public ::testing::Test {
protected:
    virtual bool tcp() const { return false; }
    // The SipDialog species itself, or recorders that show what reaches a dialog.
    virtual bool realDialogs() const { return true; }

    void SetUp() override {
        dir = g_dir_make_tmp("sipua-sipp-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        h.tcpDefault = tcp();
        h.start(realDialogs(), true);
    }
    void TearDown() override {
        h.stop();
        std::string cmd = std::string("rm -rf '") + dir + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
        g_free(dir);
    }

    std::string mode() const { return tcp() ? "-t t1 " : ""; }
    std::string ours() const { return "127.0.0.1:" + std::to_string(kOurPort); }

    std::string write(const std::string& name, const std::string& text) {
        const std::string path = std::string(dir) + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    // Runs SIPp to its end; its exit status (0: every call succeeded).
    int sipp(const std::string& scenario, const std::string& mode, int calls = 1, uint16_t port = kSippPort,
             bool waitFree = true) {
        const std::string cmd =
            "timeout 30 sipp -sf '" + scenario + "' -m " + std::to_string(calls) + " -i 127.0.0.1 -p " +
            std::to_string(port) + " -nr -timeout 10 -timeout_error -trace_err -error_file '" + dir +
            "/err.log' -trace_msg -message_file '" + dir + "/msg.log' " + mode + " > '" + dir + "/out.log' 2>&1";
        if (waitFree) waitPortFree(port, mode.find("-t t1") != std::string::npos);
        const int rc = std::system(cmd.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

    std::string log(const std::string& name) {
        std::ifstream in(std::string(dir) + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string errors() { return log("err.log"); }

    Harness h;
    char* dir = nullptr;

public:
    void runUac();
    void runMerged();
    void runUas();
};

// One request from SIPp and what must come back.
std::string uacScenario(const std::string& method, const std::string& extra, const std::string& toTag,
                        const std::string& expect, const std::string& regex) {
    std::string s = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="uac">
  <send>
    <![CDATA[

      )" + method + R"( sip:alice@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:bob@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:alice@[remote_ip]:[remote_port]>)" +
                    toTag + R"(
      Call-ID: [call_id]
      CSeq: 1 )" + method +
                    R"(
      Contact: <sip:bob@[local_ip]:[local_port]>
      Max-Forwards: 70
)" + extra + R"(      Content-Length: 0

    ]]>
  </send>
)";
    if (expect.empty()) {
        // Nothing may answer: an OPTIONS after a pause (another From tag, so
        // outside any dialog the first request made) gets its 200 as the only message.
        s += R"(  <pause milliseconds="300"/>
  <send>
    <![CDATA[

      OPTIONS sip:alice@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:bob@[local_ip]:[local_port]>;tag=probe[pid]
      To: <sip:alice@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 2 OPTIONS
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200"/>
)";
    } else {
        s += "  <recv response=\"" + expect + "\">\n";
        // "hdr:NAME|RE": RE over the header's value (every occurrence), else over the message.
        if (regex.rfind("hdr:", 0) == 0) {
            const size_t bar = regex.find('|');
            s += "    <action><ereg regexp=\"" + regex.substr(bar + 1) + "\" search_in=\"hdr\" header=\"" +
                 regex.substr(4, bar - 4) + "\" check_it=\"true\" assign_to=\"found\"/></action>\n";
        } else if (!regex.empty()) {
            s += "    <action><ereg regexp=\"" + regex +
                 "\" search_in=\"msg\" check_it=\"true\" assign_to=\"found\"/></action>\n";
        }
        s += "  </recv>\n";
        if (!regex.empty()) s += "  <Reference variables=\"found\"/>\n";
    }
    return s + "</scenario>\n";
}

TEST_F(SipUaSippTest, AnswersToSippAsUac) { runUac(); }

class SipUaSippTcpTest : public SipUaSippTest {
protected:
    bool tcp() const override { return true; }
};

TEST_F(SipUaSippTcpTest, AnswersToSippAsUac) { runUac(); }

void SipUaSippTest::runUac() {
    struct Case {
        const char* name;
        std::vector<int> options;
        bool forceProxy;
        std::string method;
        std::string extra;
        std::string toTag;
        std::string expect;
        std::string regex;
        uint32_t signal;  // also expected at the species (0: none)
        uint32_t at;
    } cases[] = {
        {"OPTIONS", {}, false, "OPTIONS", "", "", "200", "SIP/2.0 200 OK", 0, 0},
        {"stray BYE", {}, false, "BYE", "", ";tag=x", "481", "", 0, 0},
        {"stray ACK", {}, false, "ACK", "", ";tag=x", "", "", 0, 0},
        {"MESSAGE", {}, false, "MESSAGE", "      Content-Type: text/plain\n", "", "501", "", 0, 0},
        {"MESSAGE with option 5",
         {SIP_OPTION_MESSAGE},
         false,
         "MESSAGE",
         "      Content-Type: text/plain\n",
         "",
         "200",
         "",
         SIP_Message_Ind,
         SPEC_SipStack},
        {"INFO", {}, false, "INFO", "", "", "200", "SIP/2.0 200 OK, I will probe as requested", 0, 0},
        // Only the unknown tag is listed: the header's whole value is that tag.
        {"unknown Require",
         {},
         false,
         "INVITE",
         "      Require: com.sovrak.sdp.duo.enable, x-sipp-odd\n",
         "",
         "420",
         "hdr:Unsupported:|^[[:space:]]*x-sipp-odd[[:space:]]*$",
         0,
         0},
        // Accepted: the INVITE goes to a dialog, whose call procedures do not answer yet.
        {"Require we know", {}, false, "INVITE", "      Require: com.sovrak.sdp.duo.enable\n", "", "", "", 0, 0},
        {"two Refer-To",
         {},
         false,
         "REFER",
         "      Refer-To: <sip:carol@[local_ip]>\n      Refer-To: <sip:dave@[local_ip]>\n",
         "",
         "400",
         "",
         0,
         0},
        {"force proxy", {}, true, "INVITE", "", "", "305", "Contact: &lt;sip:proxy.example.net&gt;", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (h.uaState() == "Ready") {
            const size_t answered = h.count(SIP_Reset_To_Idle_Cnf, SPEC_SipStack);
            h.postEmpty(SIP_Reset_To_Idle_Req, kUa, kStack);
            ASSERT_TRUE(h.waitUntil([&] { return h.count(SIP_Reset_To_Idle_Cnf, SPEC_SipStack) > answered; }));
        }
        h.configure(c.options, c.forceProxy);
        h.clear();
        const std::string file = write("uac.xml", uacScenario(c.method, c.extra, c.toTag, c.expect, c.regex));
        EXPECT_EQ(sipp(file, mode() + ours()), 0) << errors() << log("msg.log");
        EXPECT_NE(log("msg.log").find(tcp() ? "TCP message sent" : "UDP message sent"), std::string::npos);
        if (c.signal) {
            EXPECT_TRUE(h.waitUntil([&] { return h.count(c.signal, c.at) == 1; })) << "one " << c.signal;
        }
        h.settle();
    }
}

class SipUaSippDialogRecTest : public SipUaSippTest {
protected:
    bool realDialogs() const override { return false; }
};
class SipUaSippDialogRecTcpTest : public SipUaSippDialogRecTest {
protected:
    bool tcp() const override { return true; }
};

TEST_F(SipUaSippDialogRecTest, ANewInviteIntoTheSameDialogIsALoop) { runMerged(); }
TEST_F(SipUaSippDialogRecTcpTest, ANewInviteIntoTheSameDialogIsALoop) { runMerged(); }

void SipUaSippTest::runMerged() {
    h.configure();
    // The first INVITE goes to a dialog (which does not answer here), its
    // Require tag accepted; the second, with a new branch, the same Call-ID and
    // From tag and no To tag, is a merged request.
    const std::string invite = R"(
      INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:bob@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:alice@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:bob@[local_ip]:[local_port]>
      Max-Forwards: 70
      Require: com.sovrak.sdp.duo.enable
      Content-Length: 0

)";
    const std::string scenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="merged">
  <send><![CDATA[)" + invite + R"(]]></send>
  <pause milliseconds="300"/>
  <send><![CDATA[)" + invite + R"(]]></send>
  <recv response="482"/>
</scenario>
)";
    EXPECT_EQ(sipp(write("merged.xml", scenario), mode() + ours(), 1, kSippMergedPort), 0)
        << errors() << log("msg.log");
    h.settle();
    EXPECT_EQ(h.seen(SIPUA_Recv_Invite_Req).size(), 1u);
}

TEST_F(SipUaSippTest, SippAnswersOurMessageAndChecksOurCredentials) { runUas(); }
TEST_F(SipUaSippTcpTest, SippAnswersOurMessageAndChecksOurCredentials) { runUas(); }

void SipUaSippTest::runUas() {
    auto cfg = h.config({SIP_OPTION_MESSAGE});
    SipAuthCredential& cred = cfg->profile.credentials[0];
    cred.inUse = 1;
    g_strlcpy(cred.user, "alice", sizeof cred.user);
    g_strlcpy(cred.password, "secret", sizeof cred.password);
    g_strlcpy(cred.realm, "tolq.test", sizeof cred.realm);
    // SIPp is the outbound proxy as well as the far end.
    g_strlcpy(cfg->profile.aszOutboundProxy[0], ("127.0.0.1:" + std::to_string(kSippUasPort)).c_str(),
              SIP_OUTBOUND_TEXT);
    h.post(SIP_Int_Config_Req, kUa, kStack, cfg.get(), sizeof *cfg);
    ASSERT_TRUE(h.waitUntil([&] { return h.count(SIP_Config_Cnf, SPEC_SipStack) == 1; }));
    ASSERT_EQ(h.uaState(), "Ready");
    auto answer = [](const std::string& status, const std::string& extra) {
        return R"(  <send>
    <![CDATA[

      SIP/2.0 )" +
               status + R"(
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]SIPpTag01[call_number]
      [last_Call-ID:]
      [last_CSeq:]
)" + extra + R"(      Content-Length: 0

    ]]>
  </send>
)";
    };
    // A proxy's 407 (SIPp cannot verify Proxy-Authorization itself: it
    // compares the response with the one the RFC 2617 formula gives here),
    // then a 401 that SIPp verifies on its own.
    // The authentication component names the From host as digest-uri.
    const std::string expected =
        md5Hex(md5Hex("alice:tolq.test:secret") + ":sippnonce:" + md5Hex("MESSAGE:sip:127.0.0.1"));
    // Two calls: the first MESSAGE carries no credentials and meets the 407;
    // the second carries the proxy's answer and meets a 401.
    const std::string scenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="uas">
  <recv request="MESSAGE">
    <action><ereg regexp="Proxy-Authorization: Digest" search_in="msg" check_it="false" assign_to="kept"/></action>
  </recv>
  <nop hide="true" test="kept" next="second"/>
)" +
                                 answer("407 Proxy Authentication Required",
                                        "      Proxy-Authenticate: Digest realm=\"tolq.test\", nonce=\"sippnonce\"\n") +
                                 R"(  <recv request="MESSAGE">
    <action>
      <ereg regexp="uri=\"sip:127.0.0.1\", response=\"([0-9a-f]*)\"" search_in="hdr"
            header="Proxy-Authorization:" check_it="true" assign_to="whole,resp"/>
      <strcmp assign_to="cmp" variable="resp" value=")" +
                                 expected + R"("/>
      <test assign_to="proxyok" variable="cmp" compare="equal" value="0"/>
    </action>
  </recv>
  <nop hide="true" test="proxyok" next="good"/>
  <nop hide="true" next="bad"/>
  <label id="second"/>
)" + answer("401 Unauthorized", "      WWW-Authenticate: Digest realm=\"tolq.test\", nonce=\"sippnonce2\"\n") +
                                 R"(  <recv request="MESSAGE">
    <action><verifyauth assign_to="authok" username="alice" password="secret"/></action>
  </recv>
  <nop hide="true" test="authok" next="good"/>
  <label id="bad"/>
)" + answer("403 Bad Credentials", "") +
                                 R"(  <nop hide="true" next="end"/>
  <label id="good"/>
)" + answer("200 OK", "") + R"(  <label id="end"/>
  <Reference variables="whole"/>
</scenario>
)";
    const std::string file = write("uas.xml", scenario);
    int rc = -1;
    // Freed here, before SIPp starts: a probe of ours must not be taken for SIPp.
    waitPortFree(kSippUasPort, tcp());
    std::thread peer([&] { rc = sipp(file, tcp() ? "-t t1" : "", 2, kSippUasPort, false); });
    for (int i = 0; i < 2000 && !portTaken(kSippUasPort, tcp()); ++i) usleep(5000);
    auto send = [&](int cookie) {
        std::unique_ptr<SipUaMessage> m(new SipUaMessage{});
        m->ref = SipCallRef{-1, -1, cookie};
        g_strlcpy(m->target, ("sip:bob@127.0.0.1:" + std::to_string(kSippUasPort)).c_str(), sizeof m->target);
        g_strlcpy(m->originator, "sip:alice@127.0.0.1", sizeof m->originator);
        SipBody_set(&m->body, "hello", 5, "text/plain", "");
        h.post(SIP_Message_Req, kUa, kStack, m.get(), sizeof *m);
    };
    send(21);
    // The confirmation of the first, then the second MESSAGE.
    h.waitUntil([&] { return !h.seen(SIP_Message_Cnf).empty() || !h.seen(SIP_Message_Rej).empty(); }, 20000);
    const bool first = h.seen(SIP_Message_Cnf).size() == 1u;
    if (first) send(22);
    peer.join();
    ASSERT_TRUE(first) << errors() << log("msg.log");
    EXPECT_EQ(rc, 0) << errors() << log("msg.log");
    EXPECT_TRUE(h.waitUntil([&] { return h.seen(SIP_Message_Cnf).size() == 2u; }));
    EXPECT_EQ(h.seen(SIP_Message_Rej).size(), 0u) << "SIPp refused our credentials";
    const auto cnf = h.seen(SIP_Message_Cnf);
    ASSERT_EQ(cnf.size(), 2u);
    SipCallRef ref;
    memcpy(&ref, cnf[0].bytes.data(), sizeof ref);
    EXPECT_EQ(ref.cookie, SipUa_makeCookie(SIPUA_TU_MESSAGE, 0, 21));
    ref = SipCallRef{};
    memcpy(&ref, cnf[1].bytes.data(), sizeof ref);
    EXPECT_EQ(ref.cookie, SipUa_makeCookie(SIPUA_TU_MESSAGE, 0, 22));
    // What SIPp received, retransmissions folded by branch: each MESSAGE sent
    // once and, challenged, once more; the second carried the proxy's answer
    // from the start.
    const std::string all = log("msg.log");
    const std::string mark = tcp() ? "TCP message received" : "UDP message received";
    std::vector<std::string> branches, texts;
    for (size_t at = all.find(mark); at != std::string::npos; at = all.find(mark, at + 1)) {
        const size_t start = all.find("\n\n", at);
        if (start == std::string::npos) break;
        const size_t end = all.find("-----------------------------------------------", start);
        const std::string text = all.substr(start + 2, end == std::string::npos ? end : end - start - 2);
        if (text.rfind("MESSAGE ", 0) != 0) continue;
        const size_t b = text.find("branch=");
        ASSERT_NE(b, std::string::npos) << text;
        const std::string branch = text.substr(b, text.find_first_of(";\r\n", b) - b);
        if (std::find(branches.begin(), branches.end(), branch) != branches.end()) continue;
        branches.push_back(branch);
        texts.push_back(text);
    }
    ASSERT_EQ(texts.size(), 4u) << all;
    EXPECT_EQ(texts[0].find("Proxy-Authorization:"), std::string::npos);
    EXPECT_NE(texts[1].find("Proxy-Authorization: Digest"), std::string::npos);
    EXPECT_NE(texts[2].find("Proxy-Authorization: Digest"), std::string::npos);
    EXPECT_NE(texts[3].find("Proxy-Authorization: Digest"), std::string::npos);
    EXPECT_NE(texts[3].find("\nAuthorization: Digest"), std::string::npos);
}

// ---- sequences with the transport's listeners on the wire ---------------------------------------

// The status line our stack answers an OPTIONS sent to the port with, from
// a socket of the test (over TCP, the server transaction ends with its
// answer); "" when nothing came before the deadline.
std::string optionsStatus(uint16_t port, bool overTcp = false) {
    const int fd = overTcp ? socket(AF_INET, SOCK_STREAM, 0) : bindUdp(5090);
    if (fd < 0) return "[no socket]";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (overTcp && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return "[no connection]";
    }
    sockaddr_in self{};
    socklen_t len = sizeof self;
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
    const std::string via = std::string(overTcp ? "TCP" : "UDP") + " 127.0.0.1:" + std::to_string(ntohs(self.sin_port));
    static int n = 0;
    ++n;
    const std::string req = "OPTIONS sip:alice@127.0.0.1:" + std::to_string(port) + " SIP/2.0\r\nVia: SIP/2.0/" + via +
                            ";branch=z9hG4bK-probe" + std::to_string(n) +
                            "\r\nFrom: <sip:probe@127.0.0.1>;tag=p1\r\nTo: <sip:alice@127.0.0.1>\r\n"
                            "Call-ID: probe-" +
                            std::to_string(n) +
                            "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    std::string status;
    if (sendto(fd, req.data(), req.size(), MSG_NOSIGNAL, overTcp ? nullptr : reinterpret_cast<sockaddr*>(&to),
               overTcp ? 0 : sizeof to) == ssize_t(req.size())) {
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        if (poll(&p, 1, getenv("ASAN_OPTIONS") ? 50000 : 10000) > 0) {
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got > 0) status.assign(buf, size_t(got));
            status = status.substr(0, status.find("\r\n"));
        }
    }
    close(fd);
    return status;
}

bool udpPortFree(uint16_t port) {
    const int fd = bindUdp(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

using SipUaSequenceTest = SipUaSippDialogRecTest;

TEST_F(SipUaSequenceTest, ConfigurationHeldDuringADialogIsAppliedWhenItEnds) {
    // Requests reach the stack over TCP only until the new configuration is
    // through: over UDP a server transaction would hold the layer's pass for 32 s.
    h.configure();
    ASSERT_FALSE(udpPortFree(kOurPort));
    // An outgoing call makes dialog 0 active.
    MsgBuf* buf;
    auto* r = h.build<SipUaInviteReq>(&buf);
    r->ref = SipCallRef{103, 3, -1};
    SipUaPayloadPool_init(&r->pool);
    h.postBuilt(SIPUA_Invite_Req, kUa, kStack, buf);
    ASSERT_TRUE(h.waitUntil([&] { return h.count(SIPUA_Invite_Req, SPEC_SipDialog) == 1; }));
    // A configuration that moves the listeners to another port is held.
    constexpr uint16_t kMoved = 5062;
    auto c = h.config({SIP_OPTION_MESSAGE});
    c->profile.udpPortV4 = c->profile.tcpPortV4 = kMoved;
    h.clear();
    h.post(SIP_Int_Config_Req, kUa, kStack, c.get(), sizeof *c);
    h.settle();
    // With no transaction to drain the layer takes requests on: the held
    // configuration must not keep the call's own requests (its BYE) out.
    EXPECT_EQ(optionsStatus(kOurPort, true), "SIP/2.0 200 OK") << "the old listener serves on";
    EXPECT_TRUE(udpPortFree(kMoved)) << "the transport has not been configured";
    EXPECT_EQ(h.count(SIP_Config_Cnf, SPEC_SipStack), 0u);
    EXPECT_EQ(h.uaState(), "Ready");
    // The dialog ends: the held configuration reaches the transport.
    SipDialogTermInd t{};
    t.ref = SipCallRef{103, 3, -1};
    h.post(SIPUA_Term_Ind, kUa, dialog(0), &t, sizeof t);
    ASSERT_TRUE(h.waitUntil([&] { return h.count(SIP_Config_Cnf, SPEC_SipStack) == 1; }));
    EXPECT_LT(h.find(SIPUA_Term_Ind, SPEC_SipStack), h.find(SIP_Config_Cnf, SPEC_SipStack));
    EXPECT_EQ(optionsStatus(kMoved), "SIP/2.0 200 OK");
    EXPECT_EQ(optionsStatus(kMoved, true), "SIP/2.0 200 OK");
    EXPECT_TRUE(udpPortFree(kOurPort)) << "the old listener is closed";
    EXPECT_EQ(h.uaState(), "Ready");
}

TEST_F(SipUaSequenceTest, ResetIsAnsweredAfterEveryDialogAndTheLayerWithItsTransport) {
    h.configure();
    Harness::holdBack(SPEC_SipDialog, &Script::reset);
    h.clear();
    h.postEmpty(SIP_Reset_To_Idle_Req, kUa, kStack);
    h.settle();
    for (int i = 0; i < 11; ++i) {
        EXPECT_FALSE(udpPortFree(kOurPort)) << "the layer and transport wait for dialog " << i;
        EXPECT_EQ(h.count(SIP_Reset_To_Idle_Cnf, SPEC_SipStack), 0u) << i;
        h.postEmpty(SIP_Reset_To_Idle_Cnf, kUa, dialog(i));
        h.settle();
    }
    // The transport confirms once its listeners are closed; only then the stack hears.
    ASSERT_TRUE(h.waitUntil([&] { return h.count(SIP_Reset_To_Idle_Cnf, SPEC_SipStack) == 1; }));
    EXPECT_TRUE(udpPortFree(kOurPort));
    EXPECT_EQ(h.uaState(), "Idle");
    for (uint32_t fsmId : {uint32_t(SPEC_SipReg), uint32_t(SPEC_SipEvNotify), uint32_t(SPEC_SipOoSessionInfo)})
        EXPECT_GE(h.find(SIP_Reset_To_Idle_Req, fsmId), 0) << fsmId;
    h.settle();
    EXPECT_EQ(h.count(SIP_Reset_To_Idle_Cnf, SPEC_SipStack), 1u) << "one answer to the stack";
}

TEST_F(SipUaSequenceTest, UnregisterAsksTheEventSpeciesFirstThenEveryRegistration) {
    h.configure();
    Harness::holdBack(SPEC_SipEvNotify, &Script::unregister);
    Harness::holdBack(SPEC_SipReg, &Script::unregister);
    h.clear();
    h.postEmpty(SIP_UnRegister_And_UnSubscribe_Req, kUa, kStack);
    h.settle();
    EXPECT_EQ(h.seen(SIP_UnRegister_And_UnSubscribe_Req).size(), 1u);
    EXPECT_GE(h.find(SIP_UnRegister_And_UnSubscribe_Req, SPEC_SipEvNotify), 0);
    h.postEmpty(SIP_UnRegister_And_UnSubscribe_Cnf, kUa, kEvNotify);
    h.settle();
    EXPECT_EQ(h.count(SIP_UnRegister_And_UnSubscribe_Req, SPEC_SipReg), 12u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(h.count(SIP_UnRegister_And_UnSubscribe_Cnf, SPEC_SipStack), 0u) << i;
        h.postEmpty(SIP_UnRegister_And_UnSubscribe_Cnf, kUa, reg(i));
        h.settle();
    }
    EXPECT_EQ(h.count(SIP_UnRegister_And_UnSubscribe_Cnf, SPEC_SipStack), 1u);
    // The transport is left as it was: the stack still answers.
    EXPECT_EQ(optionsStatus(kOurPort), "SIP/2.0 200 OK");
}

// Peers that reset their connection right after their request: our answer
// fails on the closed connection, nothing is kept, and the next peer is served.
TEST_F(SipUaSippTcpTest, PeersGoneBeforeTheAnswerCostNothing) {
    h.configure();
    for (int i = 0; i < 3; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kOurPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const std::string req =
            "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5091;branch=z9hG4bK-gone" +
            std::to_string(i) + "\r\nFrom: <sip:gone@127.0.0.1>;tag=g1\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: gone-" +
            std::to_string(i) + "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        EXPECT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
    }
    h.settle();
    EXPECT_EQ(optionsStatus(kOurPort, true), "SIP/2.0 200 OK");
    EXPECT_EQ(optionsStatus(kOurPort, false), "SIP/2.0 200 OK");
}

}  // namespace
