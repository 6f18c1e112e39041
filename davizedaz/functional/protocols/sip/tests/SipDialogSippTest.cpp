// Calls through the whole stack against SIPp on loopback, in a network
// namespace of the test's own: the dialog species, the user agent, the
// transaction layer, the transactions, the transport species and the socket
// handler on the runtime, with a recording species in the place of the stack
// (it places and answers the calls). SIPp plays the far end of each call,
// over UDP and TCP, and checks on its side what our stack sends.
#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PortProbe.h"
#include "SipUaHarness.h"
#include "sip/sipdialog.h"
#include <openssl/evp.h>

namespace {

using uatest::Harness;
using uatest::kStack;
using uatest::kUa;
using uatest::Seen;

constexpr uint16_t kSippPort = 5080;

int probePort(uint16_t port, bool tcp) {
    const int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only a closing TCP connection is let through: a UDP peer that set the
    // option itself would otherwise never look busy.
    if (fd < 0 || (tcp && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// A response to the last request SIPp received, with its To tag.
std::string reply(const std::string& status, const std::string& extra = "", const std::string& body = "",
                  const std::string& contact = "sip:bob@[local_ip]:[local_port];transport=[transport]") {
    std::string s = R"(  <send>
    <![CDATA[

      SIP/2.0 )" + status + R"(
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]SIPpTag01[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <)" + contact + ">\n" + extra;
    if (body.empty()) return s + "      Content-Length: 0\n\n    ]]>\n  </send>\n";
    return s + "      Content-Type: application/sdp\n      Content-Length: [len]\n\n" + body + "\n    ]]>\n  </send>\n";
}

// The same inside the dialog, where the last request already carries SIPp's tag.
std::string replyInDialog(const std::string& status, const std::string& extra = "") {
    return R"(  <send>
    <![CDATA[

      SIP/2.0 )" +
           status + R"(
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
)" + extra +
           R"(      Content-Length: 0

    ]]>
  </send>
)";
}

// A request SIPp expects, with checks over header values: {header, regex}.
std::string expect(const std::string& method, const std::vector<std::pair<std::string, std::string>>& checks = {}) {
    if (checks.empty()) return "  <recv request=\"" + method + "\"/>\n";
    std::string s = "  <recv request=\"" + method + "\">\n    <action>\n";
    for (const auto& c : checks)
        s += "      <ereg regexp=\"" + c.second + "\" search_in=\"hdr\" header=\"" + c.first +
             "\" check_it=\"true\" assign_to=\"dummy\"/>\n";
    return s + "    </action>\n  </recv>\n";
}

const char* const kSdp = R"(      v=0
      o=- 7 7 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio 6000 RTP/AVP 0)";

std::string scenario(const std::string& name, const std::string& steps) {
    const bool checks = steps.find("assign_to=\"dummy\"") != std::string::npos;
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"" + name + "\">\n" + steps +
           (checks ? "  <Reference variables=\"dummy\"/>\n" : "") + "</scenario>\n";
}

class SipDialogSippTest : public ::testing::TestWithParam<bool> {
protected:
    bool tcp() const { return GetParam(); }
    // The server type of the configuration (its feature switches).
    virtual int serverType() const { return 0; }

    void SetUp() override {
        dir = g_dir_make_tmp("sipdialog-sipp-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        h.tcpDefault = tcp();
        h.start(true, true);
        auto cfg = h.config();
        // SIPp is the outbound proxy as well as the far end.
        g_strlcpy(cfg->profile.aszOutboundProxy[0], ("127.0.0.1:" + std::to_string(kSippPort)).c_str(),
                  SIP_OUTBOUND_TEXT);
        SipServerQuirks_build(&cfg->serverQuirks, serverType());
        SipAuthCredential& cred = cfg->profile.credentials[0];
        cred.inUse = 1;
        g_strlcpy(cred.user, "alice", sizeof cred.user);
        g_strlcpy(cred.password, "secret", sizeof cred.password);
        g_strlcpy(cred.realm, "tolq.test", sizeof cred.realm);
        h.post(SIP_Int_Config_Req, kUa, kStack, cfg.get(), sizeof *cfg);
        ASSERT_TRUE(h.waitUntil([&] { return h.count(SIP_Config_Cnf, SPEC_SipStack) == 1; }));
        ASSERT_EQ(h.uaState(), "Ready");
        h.clear();
    }
    void TearDown() override {
        if (peer.joinable()) peer.join();
        h.stop();
        std::string cmd = std::string("rm -rf '") + dir + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
        g_free(dir);
    }

    std::string log(const std::string& name) {
        std::ifstream in(std::string(dir) + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string trace() { return log("err.log") + log("msg.log"); }

    // SIPp as the far end of one call, in a thread of its own; returns once it
    // listens. seconds bounds SIPp's whole run (a fault only).
    void startPeer(const std::string& text, const std::string& remote = "", int seconds = 40) {
        const std::string path = std::string(dir) + "/peer.xml";
        std::ofstream(path) << text;
        // A connection of an earlier run may still be closing on the port.
        for (int i = 0; i < 500; ++i) {
            const int fd = probePort(kSippPort, tcp());
            if (fd >= 0) {
                close(fd);
                break;
            }
            usleep(20000);
        }
        const std::string cmd = "timeout " + std::to_string(seconds + 20) + " sipp -sf '" + path +
                                "' -m 1 -i 127.0.0.1 -p " + std::to_string(kSippPort) + " -nr -timeout " +
                                std::to_string(seconds) + " -timeout_error -trace_err -error_file '" + dir +
                                "/err.log' -trace_msg -message_file '" + dir + "/msg.log' " + (tcp() ? "-t t1 " : "") +
                                remote + " > '" + dir + "/out.log' 2>&1";
        peer = std::thread([this, cmd] {
            const int rc = std::system(cmd.c_str());
            peerRc = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        });
        // A calling SIPp starts at once; an answering one once it listens (read from
        // the socket tables: a probe that binds the port could take it from SIPp).
        for (int i = 0; remote.empty() && i < 2000; ++i) {
            if (tcp() ? sippeer::tcpPortListening(kSippPort) : sippeer::udpPortBound(kSippPort)) break;
            usleep(5000);
        }
    }
    int peerDone() {
        if (peer.joinable()) peer.join();
        return peerRc;
    }

    // The stack places a call to SIPp.
    void placeCall(int stackId, const std::string& user = "bob") {
        MsgBuf* buf;
        auto* r = h.build<SipUaInviteReq>(&buf);
        r->ref = SipCallRef{stackId, 3, -1};
        SipUaPayloadPool_init(&r->pool);
        StrPool* p = &r->pool.pool;
        const std::string far = "sip:" + user + "@127.0.0.1:" + std::to_string(kSippPort);
        SipUrl_decodeFromString(&r->from, "sip:alice@127.0.0.1", p, true);
        SipUrl_decodeFromString(&r->to, far.c_str(), p, true);
        SipUrl_decodeFromString(&r->contact, "sip:alice@127.0.0.1:5060", p, true);
        SipUrl_decodeFromString(&r->requestUri, far.c_str(), p, true);
        SipUrl_init(&r->replyTo);
        SipUrl_init(&r->referredBy);
        snprintf(r->displayName, sizeof r->displayName, "Alice");
        const char* offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 7000 RTP/AVP 0\r\n";
        SipBody_set(&r->offer, offer, int(strlen(offer)), "application/sdp", "");
        r->transferRef = -1;
        h.postBuilt(SIPUA_Invite_Req, kUa, kStack, buf);
    }

    template <typename T>
    T payload(const Seen& s) {
        T out{};
        EXPECT_GE(s.bytes.size(), sizeof out) << s.signal;
        if (s.bytes.size() >= sizeof out) memcpy(&out, s.bytes.data(), sizeof out);
        return out;
    }
    // The first record of the signal at the stack, once it came.
    bool waitFor(uint32_t signal, Seen* out = nullptr, size_t n = 1) {
        const bool ok = h.waitUntil([&] { return h.count(signal, SPEC_SipStack) >= n; }, 30000);
        if (ok && out) {
            size_t i = 0;
            for (const Seen& s : h.seen(signal))
                if (s.at.specId == SPEC_SipStack && ++i == n) *out = s;
        }
        return ok;
    }

    // Every message SIPp received, with the instant its trace gives (seconds).
    std::vector<std::pair<double, std::string>> receivedAt() {
        const std::string all = log("msg.log");
        const std::string mark = tcp() ? "TCP message received" : "UDP message received";
        const std::string rule = "----------------------------------------------- ";
        std::vector<std::pair<double, std::string>> out;
        for (size_t at = all.find(mark); at != std::string::npos; at = all.find(mark, at + 1)) {
            const size_t stamp = all.rfind(rule, at);
            const size_t start = all.find("\n\n", at);
            if (stamp == std::string::npos || start == std::string::npos) break;
            std::tm tm{};
            double seconds = 0;
            if (sscanf(all.c_str() + stamp + rule.size(), "%d-%d-%d %d:%d:%lf", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                       &tm.tm_hour, &tm.tm_min, &seconds) != 6)
                break;
            tm.tm_year -= 1900;
            tm.tm_mon -= 1;
            const size_t end = all.find(rule, start);
            out.emplace_back(double(timegm(&tm)) + seconds,
                             all.substr(start + 2, end == std::string::npos ? end : end - start - 2));
        }
        return out;
    }

    // The requests SIPp received, in order, retransmissions left out.
    std::vector<std::string> received() {
        const std::string all = log("msg.log");
        const std::string mark = tcp() ? "TCP message received" : "UDP message received";
        std::vector<std::string> out;
        for (size_t at = all.find(mark); at != std::string::npos; at = all.find(mark, at + 1)) {
            const size_t start = all.find("\n\n", at);
            if (start == std::string::npos) break;
            const size_t end = all.find("-----------------------------------------------", start);
            std::string text = all.substr(start + 2, end == std::string::npos ? end : end - start - 2);
            if (text.rfind("SIP/2.0", 0) == 0) continue;
            bool repeated = false;
            for (const auto& o : out) repeated = repeated || o == text;
            if (!repeated) out.push_back(text);
        }
        return out;
    }

    Harness h;
    char* dir = nullptr;
    std::thread peer;
    int peerRc = -1;
};

std::string headerValue(const std::string& text, const std::string& name) {
    const size_t at = text.find("\n" + name + ":");
    if (at == std::string::npos) return "";
    size_t from = at + name.size() + 2;
    while (from < text.size() && text[from] == ' ') ++from;
    return text.substr(from, text.find_first_of("\r\n", from) - from);
}

std::string branchOf(const std::string& text) {
    const std::string via = headerValue(text, "Via");
    const size_t at = via.find("branch=");
    return at == std::string::npos ? "" : via.substr(at + 7, via.find_first_of(";, ", at) - at - 7);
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

// A quoted parameter of an authorization header.
std::string authParam(const std::string& header, const std::string& name) {
    const size_t at = header.find(name + "=\"");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 2;
    return header.substr(from, header.find('"', from) - from);
}

// The final answer to the INVITE after an in-between exchange: SIPp keeps the
// INVITE's Via, CSeq and To in variables.
const char* const kKeepInvite = R"(  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" assign_to="via"/>
      <ereg regexp=".*" search_in="hdr" header="CSeq:" assign_to="cseq"/>
      <ereg regexp=".*" search_in="hdr" header="To:" assign_to="to"/>
    </action>
  </recv>
)";
const char* const kKeptVariables = "  <Reference variables=\"via,cseq,to\"/>\n";
std::string answerKept(const std::string& status, const std::string& toTag = "") {
    return R"(  <send>
    <![CDATA[

      SIP/2.0 )" + status + R"(
      Via: [$via]
      [last_From:]
      To: [$to])" + toTag + R"(
      [last_Call-ID:]
      CSeq: [$cseq]
      Contact: <sip:bob@[local_ip]:[local_port];transport=[transport]>
      Content-Length: 0

    ]]>
  </send>
)";
}

// ---- outgoing calls -----------------------------------------------------------------------------

// A reliable 183 gets its PRACK with RAck "<RSeq> <CSeq> INVITE"; the 200
// without body after it takes the 183's SDP as the answer; our ACK and BYE end it.
TEST_P(SipDialogSippTest, ReliableProvisionalThenAnswerWithoutBody) {
    // The 200 of the INVITE goes out after the PRACK's: its Via and CSeq are kept.
    const std::string steps = R"(  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" assign_to="via"/>
      <ereg regexp=".*" search_in="hdr" header="CSeq:" assign_to="cseq"/>
    </action>
  </recv>
)" + reply("183 Session Progress", "      Require: 100rel\n      RSeq: 4711\n", kSdp) +
                              expect("PRACK", {{"RAck:", "^ *4711 100 INVITE *$"}, {"CSeq:", "^ *101 PRACK"}}) +
                              replyInDialog("200 OK") + R"(  <send>
    <![CDATA[

      SIP/2.0 200 OK
      Via: [$via]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      CSeq: [$cseq]
      Contact: <sip:bob@[local_ip]:[local_port];transport=[transport]>
      Content-Length: 0

    ]]>
  </send>
)" + expect("ACK", {{"CSeq:", "^ *100 ACK"}}) +
                              expect("BYE") + replyInDialog("200 OK") +
                              "  <Reference variables=\"via,cseq\"/>\n";
    startPeer(scenario("prack", steps));
    placeCall(11);
    Seen prov;
    ASSERT_TRUE(waitFor(SIPUA_Prov_Ind, &prov)) << trace();
    EXPECT_EQ(payload<SipDialogProvInd>(prov).status, 183);
    Seen cnf;
    ASSERT_TRUE(waitFor(SIPUA_Invite_Cnf, &cnf)) << trace();
    const auto answer = payload<SipDialogInviteCnf>(cnf);
    EXPECT_NE(std::string(answer.answer.text, size_t(std::max(answer.answer.length, 0))).find("m=audio 6000"),
              std::string::npos)
        << "the 183's SDP is the answer";
    SipDialogSecureBodyMsg ack{};
    ack.ref = answer.ref;
    h.post(SIPUA_Invite_Cnf_Ack, kUa, kStack, &ack, sizeof ack);
    SipDialogByeReq bye{};
    bye.ref = answer.ref;
    SipReason_init(&bye.reason);
    h.post(SIPUA_Bye_Req, kUa, kStack, &bye, sizeof bye);
    EXPECT_TRUE(waitFor(SIPUA_Bye_Cnf)) << trace();
    EXPECT_EQ(peerDone(), 0) << trace();
}

// Final answers that end or redirect the call: what SIPp sees and what the stack is told.
TEST_P(SipDialogSippTest, FinalAnswersToTheInvite) {
    struct Case {
        const char* name;
        std::string steps;  // after the first INVITE
        int status;         // of the rejection reported
        int kind;
        int dialogEvent;
        int retryBits;
        std::function<void(const std::vector<std::string>&)> check;
    };
    const std::string busy = reply("486 Busy Here") + expect("ACK");
    const Case cases[] = {
        {"486 with Allow-Events dialog", reply("486 Busy Here", "      Allow-Events: presence, dialog\n") + expect("ACK"),
         486, SIP_REASON_ERROR_RESPONSE, 1, 0, nullptr},
        {"302 to a new target",
         reply("302 Moved Temporarily", "", "", "sip:carol@[local_ip]:[local_port]") + expect("ACK") + expect("INVITE", {{"CSeq:", "^ *101 INVITE"}}) + busy,
         486, SIP_REASON_ERROR_RESPONSE, 0, 0,
         [](const std::vector<std::string>& got) {
             ASSERT_GE(got.size(), 3u);
             EXPECT_EQ(got[0].rfind("INVITE sip:bob@", 0), 0u) << got[0];
             EXPECT_EQ(got[2].rfind("INVITE sip:carol@", 0), 0u) << got[2];
             EXPECT_NE(branchOf(got[0]), branchOf(got[2]));
         }},
        {"422 with Min-SE 1800",
         reply("422 Session Interval Too Small", "      Min-SE: 1800\n") + expect("ACK") +
             expect("INVITE", {{"CSeq:", "^ *101 INVITE"}, {"Session-Expires:", "^ *1800"}, {"Min-SE:", "^ *1800"}}) +
             busy,
         486, SIP_REASON_ERROR_RESPONSE, 0, 0, nullptr},
        {"421 requiring the duo extension",
         reply("421 Extension Required", "      Require: com.sovrak.sdp.duo.enable\n") + expect("ACK"), 421,
         SIP_REASON_RETRY, 0, SIPDIALOG_EXT_DUO, nullptr},
    };
    int stackId = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.clear();
        startPeer(scenario("final", expect("INVITE", {{"CSeq:", "^ *100 INVITE"}}) + c.steps));
        placeCall(++stackId);
        Seen rej;
        ASSERT_TRUE(waitFor(SIPUA_Invite_Rej, &rej)) << trace();
        const auto r = payload<SipDialogInviteRej>(rej);
        EXPECT_EQ(r.reason.status, c.status);
        EXPECT_EQ(r.reason.kind, c.kind);
        EXPECT_EQ(r.dialogEvent, c.dialogEvent);
        EXPECT_EQ(r.retryBits, c.retryBits);
        EXPECT_EQ(peerDone(), 0) << trace();
        if (c.check) c.check(received());
        EXPECT_EQ(h.count(SIPUA_Invite_Cnf, SPEC_SipStack), 0u);
    }
}

// A 407 is answered once with our credentials; the CANCEL of the call then
// goes with the branch and CSeq of the INVITE that carried them.
TEST_P(SipDialogSippTest, ProxyChallengeAnsweredOnceThenCancel) {
    const std::string steps =
        expect("INVITE") +
        reply("407 Proxy Authentication Required",
              "      Proxy-Authenticate: Digest realm=\"tolq.test\", nonce=\"sippnonce\"\n") +
        expect("ACK") + kKeepInvite + reply("180 Ringing") + expect("CANCEL", {{"CSeq:", "^ *101 CANCEL"}}) +
        replyInDialog("200 OK") + answerKept("487 Request Terminated", ";tag=[pid]SIPpTag01[call_number]") +
        expect("ACK") + kKeptVariables;
    startPeer(scenario("auth", steps));
    placeCall(31);
    Seen prov;
    ASSERT_TRUE(waitFor(SIPUA_Prov_Ind, &prov)) << trace();
    SipDialogByeReq bye{};
    bye.ref = payload<SipDialogProvInd>(prov).ref;
    SipReason_init(&bye.reason);
    h.post(SIPUA_Bye_Req, kUa, kStack, &bye, sizeof bye);
    EXPECT_TRUE(waitFor(SIPUA_Bye_Cnf)) << trace();
    EXPECT_EQ(peerDone(), 0) << trace();
    const auto got = received();
    ASSERT_EQ(got.size(), 5u) << log("msg.log");
    EXPECT_EQ(got[0].find("Proxy-Authorization:"), std::string::npos);
    const std::string auth = headerValue(got[2], "Proxy-Authorization");
    ASSERT_FALSE(auth.empty()) << got[2];
    EXPECT_EQ(authParam(auth, "username"), "alice");
    EXPECT_EQ(authParam(auth, "nonce"), "sippnonce");
    const std::string expected = md5Hex(md5Hex("alice:tolq.test:secret") + ":sippnonce:" +
                                        md5Hex("INVITE:" + authParam(auth, "uri")));
    EXPECT_EQ(authParam(auth, "response"), expected);
    EXPECT_NE(branchOf(got[0]), branchOf(got[2]));
    ASSERT_EQ(got[3].rfind("CANCEL ", 0), 0u) << got[3];
    EXPECT_EQ(branchOf(got[3]), branchOf(got[2]));
    EXPECT_EQ(headerValue(got[3], "CSeq"), "101 CANCEL");
}

// Our CANCEL crosses the peer's 200: the 200 is acknowledged and the call
// ended with a BYE; the stack is told once.
TEST_P(SipDialogSippTest, CancelCrossingTheAnswer) {
    const std::string steps = std::string(kKeepInvite) + reply("180 Ringing") + expect("CANCEL") + replyInDialog("200 OK") +
                              answerKept("200 OK", ";tag=[pid]SIPpTag01[call_number]") +
                              expect("ACK", {{"CSeq:", "^ *100 ACK"}}) +
                              expect("BYE", {{"To:", "tag=[0-9]*SIPpTag01"}}) + replyInDialog("200 OK") +
                              kKeptVariables;
    startPeer(scenario("crossing", steps));
    placeCall(41);
    Seen prov;
    ASSERT_TRUE(waitFor(SIPUA_Prov_Ind, &prov)) << trace();
    SipDialogByeReq bye{};
    bye.ref = payload<SipDialogProvInd>(prov).ref;
    SipReason_init(&bye.reason);
    h.post(SIPUA_Bye_Req, kUa, kStack, &bye, sizeof bye);
    EXPECT_EQ(peerDone(), 0) << trace();
    EXPECT_TRUE(waitFor(SIPUA_Bye_Cnf)) << trace();
    h.settle();
    EXPECT_EQ(h.count(SIPUA_Bye_Cnf, SPEC_SipStack), 1u);
    EXPECT_EQ(h.count(SIPUA_Invite_Cnf, SPEC_SipStack), 0u) << "a cancelled call is not connected";
}

// Two forks answer with different To tags: the first is the call; the second
// is acknowledged and ended with a BYE of its own, the call going on.
TEST_P(SipDialogSippTest, SecondForkAnswerGetsAckAndBye) {
    const std::string steps = std::string(kKeepInvite) + answerKept("200 OK", ";tag=forkA") +
                              expect("ACK", {{"To:", "tag=forkA"}}) + answerKept("200 OK", ";tag=forkB") +
                              expect("ACK", {{"To:", "tag=forkB"}}) + expect("BYE", {{"To:", "tag=forkB"}}) +
                              replyInDialog("200 OK") + expect("BYE", {{"To:", "tag=forkA"}}) +
                              replyInDialog("200 OK") + kKeptVariables;
    startPeer(scenario("forks", steps));
    placeCall(51);
    Seen cnf;
    ASSERT_TRUE(waitFor(SIPUA_Invite_Cnf, &cnf)) << trace();
    SipDialogSecureBodyMsg ack{};
    ack.ref = payload<SipDialogInviteCnf>(cnf).ref;
    h.post(SIPUA_Invite_Cnf_Ack, kUa, kStack, &ack, sizeof ack);
    // The second fork's BYE is answered before we end the call.
    ASSERT_TRUE(h.waitUntil([&] { return received().size() >= 4; }, 30000)) << trace();
    h.settle();
    EXPECT_EQ(h.count(SIPUA_Bye_Ind, SPEC_SipStack), 0u) << "the call goes on";
    SipDialogByeReq bye{};
    bye.ref = ack.ref;
    SipReason_init(&bye.reason);
    h.post(SIPUA_Bye_Req, kUa, kStack, &bye, sizeof bye);
    EXPECT_TRUE(waitFor(SIPUA_Bye_Cnf)) << trace();
    EXPECT_EQ(peerDone(), 0) << trace();
    EXPECT_EQ(h.count(SIPUA_Invite_Cnf, SPEC_SipStack), 1u);
}

// ---- mid-call -----------------------------------------------------------------------------------

// SIPp answers our INVITE with the Allow given and takes the ACK; it keeps
// what its own requests need: our Contact, From (with our tag) and its To.
std::string connected(const std::string& allow) {
    return R"(  <recv request="INVITE">
    <action>
      <ereg regexp="sip:[^>;]*" search_in="hdr" header="Contact:" assign_to="contact"/>
      <ereg regexp=".*" search_in="hdr" header="From:" assign_to="from"/>
      <ereg regexp=".*" search_in="hdr" header="To:" assign_to="to"/>
    </action>
  </recv>
)" + reply("200 OK", "      Allow: " + allow + "\n      Supported: timer\n", kSdp) + expect("ACK") +
           "  <Reference variables=\"contact,from,to\"/>\n";
}

// An answer inside the call, with SDP.
std::string replyWithSdp(const std::string& status) {
    return R"(  <send>
    <![CDATA[

      SIP/2.0 )" + status + R"(
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <sip:bob@[local_ip]:[local_port];transport=[transport]>
      Content-Type: application/sdp
      Content-Length: [len]

)" + kSdp + R"(
    ]]>
  </send>
)";
}

// A request of SIPp's inside the call we placed.
std::string peerRequest(const std::string& method, int cseq, const std::string& extra,
                        const std::string& body = "", const std::string& type = "") {
    std::string s = R"(  <send>
    <![CDATA[

      )" + method + R"( [$contact] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: [$to];tag=[pid]SIPpTag01[call_number]
      To: [$from]
      Call-ID: [call_id]
      CSeq: )" + std::to_string(cseq) + " " + method + R"(
      Contact: <sip:bob@[local_ip]:[local_port];transport=[transport]>
      Max-Forwards: 70
)" + extra;
    if (body.empty()) return s + "      Content-Length: 0\n\n    ]]>\n  </send>\n";
    return s + "      Content-Type: " + type + "\n      Content-Length: [len]\n\n      " + body + "\n    ]]>\n  </send>\n";
}

std::string sipfragNotify(int cseq, const std::string& state, const std::string& frag) {
    return peerRequest("NOTIFY", cseq, "      Event: refer\n      Subscription-State: " + state + "\n", frag,
                       "message/sipfrag") +
           "  <recv response=\"200\"/>\n";
}

class SipDialogSippMidTest : public SipDialogSippTest {
protected:
    // A plain server: feature 5 (never UPDATE) off.
    int serverType() const override { return 2; }
    // Places the call and acknowledges its answer; the stack's reference.
    bool connect(int stackId, SipCallRef* ref) {
        placeCall(stackId);
        Seen cnf;
        if (!waitFor(SIPUA_Invite_Cnf, &cnf)) return false;
        SipDialogSecureBodyMsg ack{};
        ack.ref = *ref = payload<SipDialogInviteCnf>(cnf).ref;
        h.post(SIPUA_Invite_Cnf_Ack, kUa, kStack, &ack, sizeof ack);
        return true;
    }
    void offer(const SipCallRef& ref) {
        SipDialogUpdateReq u{};
        u.ref = ref;
        const char* sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                          "m=audio 7004 RTP/AVP 0\r\n";
        SipBody_set(&u.offer, sdp, int(strlen(sdp)), "application/sdp", "");
        h.post(SIPUA_Update_Req, kUa, kStack, &u, sizeof u);
    }
    // The application takes the peer's answer (a re-INVITE's ACK goes out).
    void acceptAnswer(const SipCallRef& ref) {
        SipDialogSecureBodyMsg ack{};
        ack.ref = ref;
        h.post(SIPUA_Update_Cnf_Ack, kUa, kStack, &ack, sizeof ack);
    }
    void hangUp(const SipCallRef& ref) {
        SipDialogByeReq bye{};
        bye.ref = ref;
        SipReason_init(&bye.reason);
        h.post(SIPUA_Bye_Req, kUa, kStack, &bye, sizeof bye);
        EXPECT_TRUE(waitFor(SIPUA_Bye_Cnf)) << trace();
    }
};

// Our new offer goes as UPDATE when the peer's Allow lists it, else as re-INVITE.
TEST_P(SipDialogSippMidTest, OfferByThePeersAllow) {
    struct Case {
        const char* allow;
        std::string exchange;
    } cases[] = {
        {"INVITE, ACK, BYE, CANCEL, UPDATE", expect("UPDATE", {{"CSeq:", "^ *101 UPDATE"}}) + replyWithSdp("200 OK")},
        {"INVITE, ACK, BYE, CANCEL",
         expect("INVITE", {{"CSeq:", "^ *101 INVITE"}}) + replyWithSdp("200 OK") + expect("ACK", {{"CSeq:", "^ *101 ACK"}})},
    };
    int stackId = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.allow);
        h.clear();
        startPeer(scenario("offer", connected(c.allow) + c.exchange + expect("BYE") + replyInDialog("200 OK")));
        SipCallRef ref;
        ASSERT_TRUE(connect(++stackId, &ref)) << trace();
        offer(ref);
        ASSERT_TRUE(waitFor(SIPUA_Update_Cnf)) << trace();
        acceptAnswer(ref);
        hangUp(ref);
        EXPECT_EQ(peerDone(), 0) << trace();
        EXPECT_EQ(h.count(SIPUA_Update_Rej, SPEC_SipStack), 0u);
    }
}

// A 491 to our UPDATE is retried after the back-off with no rejection reported.
TEST_P(SipDialogSippMidTest, RequestPendingIsRetried) {
    startPeer(scenario("glare", connected("INVITE, ACK, BYE, CANCEL, UPDATE") +
                                    expect("UPDATE", {{"CSeq:", "^ *101 UPDATE"}}) + replyInDialog("491 Request Pending") +
                                    expect("UPDATE", {{"CSeq:", "^ *102 UPDATE"}}) + replyWithSdp("200 OK") +
                                    expect("BYE") + replyInDialog("200 OK")));
    SipCallRef ref;
    ASSERT_TRUE(connect(111, &ref)) << trace();
    offer(ref);
    ASSERT_TRUE(waitFor(SIPUA_Update_Cnf)) << trace();
    EXPECT_EQ(h.count(SIPUA_Update_Rej, SPEC_SipStack), 0u);
    acceptAnswer(ref);
    hangUp(ref);
    EXPECT_EQ(peerDone(), 0) << trace();
}

// A peer with timer support answers with Session-Expires 90: we refresh at
// half the interval (less 0 to 4 s) by an UPDATE without body, whose answer
// the application never hears of. Takes about 45 s.
TEST_P(SipDialogSippMidTest, SessionRefreshedByUpdate) {
    const std::string timer = "      Supported: timer\n      Require: timer\n      Session-Expires: 90;refresher=uac\n";
    const std::string steps =
        R"(  <recv request="INVITE">
    <action>
      <ereg regexp="sip:[^>;]*" search_in="hdr" header="Contact:" assign_to="contact"/>
    </action>
  </recv>
)" + reply("200 OK", "      Allow: INVITE, ACK, BYE, CANCEL, UPDATE\n" + timer, kSdp) +
        expect("ACK") +
        expect("UPDATE", {{"CSeq:", "^ *101 UPDATE *$"},
                          {"Session-Expires:", "^ *90;refresher=uac *$"},
                          {"Min-SE:", "^ *90 *$"},
                          {"Require:", "^ *timer *$"},
                          {"Content-Length:", "^ *0 *$"}}) +
        replyInDialog("200 OK", timer) + expect("BYE") + replyInDialog("200 OK") +
        "  <Reference variables=\"contact\"/>\n";
    startPeer(scenario("refresh", steps), "", 120);
    SipCallRef ref;
    ASSERT_TRUE(connect(115, &ref)) << trace();
    const auto answered = std::chrono::steady_clock::now();
    auto refreshed = [&] {
        for (const auto& r : received())
            if (r.rfind("UPDATE ", 0) == 0) return true;
        return false;
    };
    ASSERT_TRUE(h.waitUntil(refreshed, 90000)) << trace();
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count();
    // The timer runs 45 s less 0 to 4; it never fires early, the upper bound only catches a wrong interval.
    EXPECT_GE(after, 40.9);
    EXPECT_LE(after, 50.0);
    // Our BYE goes once the refresh is answered.
    hangUp(ref);
    EXPECT_EQ(peerDone(), 0) << trace();
    EXPECT_EQ(h.count(SIPUA_Update_Cnf, SPEC_SipStack), 0u) << "a refresh is not the application's update";
    EXPECT_EQ(h.count(SIPUA_Update_Rej, SPEC_SipStack), 0u);
    EXPECT_EQ(h.count(SIPUA_Update_Req_Ind, SPEC_SipStack), 0u) << "the peer allows UPDATE and supports timer";
    EXPECT_EQ(h.count(SIPUA_Internal_Exception, SPEC_SipStack), 0u);
}

// We transfer the peer: its NOTIFYs report the new call, except a 488
// (the peer's media answer, not the transfer's outcome); the final 486 is.
TEST_P(SipDialogSippMidTest, TransferByUs) {
    const std::string steps = connected("INVITE, ACK, BYE, CANCEL, UPDATE, REFER, NOTIFY") +
                              expect("REFER", {{"Refer-To:", "sip:carol@127.0.0.1:5099"}}) +
                              replyInDialog("202 Accepted") + sipfragNotify(1, "active;expires=60", "SIP/2.0 100 Trying") +
                              sipfragNotify(2, "active;expires=60", "SIP/2.0 488 Not Acceptable Here") +
                              sipfragNotify(3, "terminated;reason=noresource", "SIP/2.0 486 Busy Here") +
                              expect("BYE") + replyInDialog("200 OK");
    startPeer(scenario("transfer", steps));
    SipCallRef ref;
    ASSERT_TRUE(connect(121, &ref)) << trace();
    MsgBuf* buf;
    auto* r = h.build<SipUaReferReq>(&buf);
    r->ref = ref;
    SipUaPayloadPool_init(&r->pool);
    SipUrl_decodeFromString(&r->referTo, "sip:carol@127.0.0.1:5099", &r->pool.pool, true);
    SipUrl_init(&r->referredBy);
    h.postBuilt(SIPUA_Refer_Req, kUa, kStack, buf);
    ASSERT_TRUE(waitFor(SIPUA_Refer_Cnf)) << trace();
    ASSERT_TRUE(h.waitUntil([&] {
        for (const Seen& s : h.seen(SIPUA_NotifyRefer_Ind))
            if (payload<SipDialogNotifyReferInd>(s).status == 486) return true;
        return false;
    })) << trace();
    std::vector<int> reported;
    for (const Seen& s : h.seen(SIPUA_NotifyRefer_Ind)) reported.push_back(payload<SipDialogNotifyReferInd>(s).status);
    EXPECT_EQ(reported, (std::vector<int>{100, 486}));
    hangUp(ref);
    EXPECT_EQ(peerDone(), 0) << trace();
}

// The peer transfers us: 202, our NOTIFYs of the new call's progress (100,
// then the final 200 with the subscription ended); a second REFER meanwhile
// gets 480 with Retry-After 10.
TEST_P(SipDialogSippMidTest, TransferByThePeer) {
    const std::string steps =
        connected("INVITE, ACK, BYE, CANCEL, UPDATE, REFER, NOTIFY") +
        peerRequest("REFER", 1, "      Refer-To: <sip:carol@127.0.0.1:5099>\n") + "  <recv response=\"202\"/>\n" +
        expect("NOTIFY", {{"Event:", "refer"}}) + replyInDialog("200 OK") +
        peerRequest("REFER", 2, "      Refer-To: <sip:dave@127.0.0.1:5099>\n") +
        "  <recv response=\"480\">\n    <action><ereg regexp=\"^ *10 *$\" search_in=\"hdr\" header=\"Retry-After:\" "
        "check_it=\"true\" assign_to=\"dummy\"/></action>\n  </recv>\n" +
        expect("NOTIFY", {{"Subscription-State:", "^ *terminated;reason=noresource"}}) + replyInDialog("200 OK") +
        expect("BYE") + replyInDialog("200 OK");
    startPeer(scenario("transferred", steps));
    SipCallRef ref;
    ASSERT_TRUE(connect(131, &ref)) << trace();
    Seen ind;
    ASSERT_TRUE(waitFor(SIPUA_Refer_Ind, &ind)) << trace();
    SipDialogCallRefSecureMsg res{};
    res.ref = payload<SipDialogReferInd>(ind).ref;
    h.post(SIPUA_Refer_Res, kUa, kStack, &res, sizeof res);
    // The application reports the new call's progress.
    auto progress = [&](const char* line, int status) {
        SipUaSipFragReq frag{};
        frag.ref = ref;
        frag.dialogRef = -1;
        g_strlcpy(frag.text, line, sizeof frag.text);
        frag.length = int32_t(strlen(frag.text));
        frag.status = status;
        h.post(SIPUA_SipFrag_Req, kUa, kStack, &frag, sizeof frag);
    };
    progress("SIP/2.0 100 Trying", 100);
    // The second REFER is answered before the transfer's outcome.
    ASSERT_TRUE(h.waitUntil([&] { return log("msg.log").find("SIP/2.0 480") != std::string::npos; })) << trace();
    progress("SIP/2.0 200 OK", 200);
    ASSERT_TRUE(h.waitUntil([&] { return received().size() >= 4; })) << trace();
    const auto got = received();
    // INVITE, ACK, NOTIFY (100), NOTIFY (200).
    ASSERT_GE(got.size(), 4u);
    EXPECT_NE(got[2].find("SIP/2.0 100"), std::string::npos) << got[2];
    EXPECT_NE(got[3].find("SIP/2.0 200 OK"), std::string::npos) << got[3];
    hangUp(ref);
    EXPECT_EQ(peerDone(), 0) << trace();
    EXPECT_EQ(h.count(SIPUA_Refer_Ind, SPEC_SipStack), 1u) << "the second REFER is not reported";
}

INSTANTIATE_TEST_SUITE_P(Transport, SipDialogSippMidTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tcp" : "Udp"; });

// ---- through a record-routing proxy ------------------------------------------------------------

#ifdef KAMAILIO_EXE
constexpr uint16_t kProxyPort = 5090;

// kamailio relays the call and stays in its path; our own preloaded Route
// to it is taken off the first request. Over TCP it listens on TCP alone, so
// a hop that forgot its transport fails instead of falling back to UDP.
const char* const kProxyCfg = R"(#!KAMAILIO
children=1
log_stderror=yes
debug=2
mpath="/usr/lib/x86_64-linux-gnu/kamailio/modules/"
loadmodule "sl.so"
loadmodule "tm.so"
loadmodule "pv.so"
loadmodule "rr.so"
loadmodule "siputils.so"
loadmodule "textops.so"
request_route {
    if (has_totag()) {
        if (loose_route()) {
            t_relay();
            exit;
        }
        if (is_method("ACK") && t_check_trans()) t_relay();
        else sl_send_reply("404", "Not Here");
        exit;
    }
    if (is_method("CANCEL")) {
        if (t_check_trans()) t_relay();
        exit;
    }
    remove_hf("Route");
    record_route();
    if (proto == TCP) t_relay_to_tcp();
    else t_relay();
}
)";

class SipDialogSippProxyTest : public SipDialogSippMidTest {
protected:
    void SetUp() override {
        SipDialogSippMidTest::SetUp();
        const std::string cfg = std::string(dir) + "/proxy.cfg";
        std::ofstream(cfg) << kProxyCfg;
        const std::string log = std::string(dir) + "/kam.log";
        const std::string listen = std::string(tcp() ? "tcp" : "udp") + ":127.0.0.1:" + std::to_string(kProxyPort);
        kam = fork();
        if (kam == 0) {
            FILE* out = freopen(log.c_str(), "w", stderr);
            (void)out;
            dup2(2, 1);
            execl(KAMAILIO_EXE, "kamailio", "-f", cfg.c_str(), "-l", listen.c_str(), "-DD", "-E", "-Y", dir, "-m",
                  "16", "-M", "8", nullptr);
            _exit(127);
        }
        for (int i = 0; i < 1000; ++i) {
            if (tcp() ? sippeer::tcpPortListening(kProxyPort) : sippeer::udpPortBound(kProxyPort)) break;
            usleep(10000);
        }
        // Our calls go to the proxy instead of SIPp.
        auto c = h.config();
        SipServerQuirks_build(&c->serverQuirks, serverType());
        g_strlcpy(c->profile.aszOutboundProxy[0], ("127.0.0.1:" + std::to_string(kProxyPort)).c_str(),
                  SIP_OUTBOUND_TEXT);
        const size_t before = h.count(SIP_Config_Cnf, SPEC_SipStack);
        h.post(SIP_Int_Config_Req, kUa, kStack, c.get(), sizeof *c);
        ASSERT_TRUE(h.waitUntil([&] { return h.count(SIP_Config_Cnf, SPEC_SipStack) > before; }));
        h.clear();
    }
    void TearDown() override {
        if (kam > 0) {
            kill(kam, SIGTERM);
            int status;
            waitpid(kam, &status, 0);
        }
        SipDialogSippMidTest::TearDown();
    }
    pid_t kam = -1;
};

// Every request of the call after the INVITE, ours and the peer's BYE,
// passes the proxy by the route set the INVITE's answer carried, over the
// call's transport.
TEST_P(SipDialogSippProxyTest, RouteSetIsKept) {
    const std::string proto = tcp() ? "TCP" : "UDP";
    const std::string viaProxy = "^ *SIP/2.0/" + proto + " 127.0.0.1:" + std::to_string(kProxyPort);
    const std::string steps = R"(  <recv request="INVITE">
    <action>
      <ereg regexp="sip:[^>]*" search_in="hdr" header="Contact:" assign_to="contact"/>
      <ereg regexp=".*" search_in="hdr" header="From:" assign_to="from"/>
      <ereg regexp=".*" search_in="hdr" header="To:" assign_to="to"/>
      <ereg regexp=".*" search_in="hdr" header="Record-Route:" check_it="true" assign_to="rr"/>
    </action>
  </recv>
  <send>
    <![CDATA[

      SIP/2.0 200 OK
      [last_Via:]
      [last_Record-Route:]
      [last_From:]
      [last_To:];tag=[pid]SIPpTag01[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Allow: INVITE, ACK, BYE, CANCEL, UPDATE
      Contact: <sip:bob@[local_ip]:[local_port];transport=[transport]>
      Content-Type: application/sdp
      Content-Length: [len]

)" + std::string(kSdp) + R"(
    ]]>
  </send>
)" + expect("ACK", {{"Via:", viaProxy}}) +
                              expect("UPDATE", {{"Via:", viaProxy}}) + replyWithSdp("200 OK") +
                              R"(  <send>
    <![CDATA[

      BYE [$contact] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      Route: [$rr]
      From: [$to];tag=[pid]SIPpTag01[call_number]
      To: [$from]
      Call-ID: [call_id]
      CSeq: 1 BYE
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200"/>
  <Reference variables="contact,from,to,rr"/>
)";
    startPeer(scenario("proxied", steps));
    SipCallRef ref;
    ASSERT_TRUE(connect(141, &ref)) << trace() << log("kam.log");
    offer(ref);
    ASSERT_TRUE(waitFor(SIPUA_Update_Cnf)) << trace();
    acceptAnswer(ref);
    ASSERT_TRUE(waitFor(SIPUA_Bye_Ind)) << trace() << log("kam.log");
    EXPECT_EQ(peerDone(), 0) << trace();
    // INVITE, ACK and UPDATE, all through the proxy; each hop on the call's transport.
    const auto got = received();
    EXPECT_EQ(got.size(), 3u) << log("msg.log");
    for (const std::string& r : got) {
        SCOPED_TRACE(r);
        int vias = 0;
        for (size_t at = r.find("\nVia:"); at != std::string::npos; at = r.find("\nVia:", at + 1), ++vias)
            EXPECT_EQ(r.compare(at + 5, 9 + proto.size(), " SIP/2.0/" + proto), 0);
        EXPECT_EQ(vias, 2) << "the proxy's and ours";
    }
    const std::string rr = headerValue(got.empty() ? "" : got[0], "Record-Route");
    EXPECT_EQ(rr.find("transport=tcp") != std::string::npos, tcp()) << rr;
}

INSTANTIATE_TEST_SUITE_P(Transport, SipDialogSippProxyTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tcp" : "Udp"; });
#endif

// ---- incoming calls -----------------------------------------------------------------------------

// SIPp's INVITE to us, with a branch the CANCEL and the ACK of a failure repeat.
std::string callingInvite(const std::string& extra = "") {
    return R"(  <send>
    <![CDATA[

      INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-[pid]-inv
      From: <sip:bob@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:alice@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:bob@[local_ip]:[local_port];transport=[transport]>
      Max-Forwards: 70
)" + extra + R"(      Content-Type: application/sdp
      Content-Length: [len]

)" + kSdp + R"(
    ]]>
  </send>
)";
}

// A request of SIPp's inside the call (To carries our tag from the last response).
std::string callingRequest(const std::string& method, int cseq, const std::string& branch,
                           const std::string& extra = "") {
    return R"(  <send>
    <![CDATA[

      )" + method + R"( sip:alice@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=)" +
           branch + R"(
      From: <sip:bob@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      [last_To:]
      Call-ID: [call_id]
      CSeq: )" + std::to_string(cseq) + " " + (method == "ACK" && cseq == 1 ? "ACK" : method) + R"(
      Contact: <sip:bob@[local_ip]:[local_port];transport=[transport]>
      Max-Forwards: 70
)" + extra + R"(      Content-Length: 0

    ]]>
  </send>
)";
}

std::string ours() { return "127.0.0.1:5060"; }

struct Incoming {
    SipCallRef ref;
    int32_t dialog;
};

class SipDialogSippInTest : public SipDialogSippTest {
protected:
    // The stack takes the call SIPp placed: its dialog is allocated.
    bool takeCall(int stackId, Incoming* call) {
        Seen ind;
        if (!waitFor(SIPUA_Invite_Ind, &ind)) return false;
        const auto* m = reinterpret_cast<const SipDialogInviteInd*>(ind.bytes.data());
        if (ind.bytes.size() < sizeof *m) return false;
        call->ref = SipCallRef{stackId, 5, m->ref.cookie};
        call->dialog = m->dialogNumber;
        SipUaDialogAllocated a{};
        a.ref = call->ref;
        a.dialogIndex = call->dialog;
        h.post(SIPUA_Dialog_Allocated, kUa, kStack, &a, sizeof a);
        return true;
    }
    void alert(const Incoming& c) {
        SipDialogCallRefSecureMsg m{};
        m.ref = c.ref;
        h.post(SIPUA_Alert_Req, kUa, kStack, &m, sizeof m);
    }
    void answer(const Incoming& c) {
        MsgBuf* buf;
        auto* r = h.build<SipUaInviteRes>(&buf);
        r->ref = c.ref;
        SipUaPayloadPool_init(&r->pool);
        SipUrl_decodeFromString(&r->contact, "sip:alice@127.0.0.1:5060", &r->pool.pool, true);
        SipUrl_init(&r->gruuContact);
        const char* sdp = "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                          "m=audio 7002 RTP/AVP 0\r\n";
        SipBody_set(&r->answer, sdp, int(strlen(sdp)), "application/sdp", "");
        h.postBuilt(SIPUA_Invite_Res, kUa, kStack, buf);
    }
    void deny(const Incoming& c, int status, const char* forward = "") {
        SipUaInviteDny d{};
        d.ref = c.ref;
        d.dialogIndex = c.dialog;
        SipReason_set(&d.reason, SIP_REASON_GENERAL, status, "");
        g_strlcpy(d.forward, forward, sizeof d.forward);
        h.post(SIPUA_Invite_Dny, kUa, kStack, &d, sizeof d);
    }
    // How many times SIPp received a response with this status to the INVITE.
    size_t responses(const std::string& status) {
        const std::string all = log("msg.log");
        const std::string mark = tcp() ? "TCP message received" : "UDP message received";
        size_t n = 0;
        for (size_t at = all.find(mark); at != std::string::npos; at = all.find(mark, at + 1)) {
            const size_t start = all.find("\n\n", at);
            if (start != std::string::npos && all.compare(start + 2, 8 + status.size(), "SIP/2.0 " + status) == 0 &&
                all.find("CSeq: 1 INVITE", start) < all.find("-----", start))
                ++n;
        }
        return n;
    }
};

// Our 200 is sent again until the ACK comes: SIPp waits for the third copy;
// after the ACK no copy follows, and SIPp's BYE ends the call.
TEST_P(SipDialogSippInTest, AnswerRepeatedUntilTheAck) {
    const std::string steps = callingInvite() + "  <recv response=\"100\" optional=\"true\"/>\n" +
                              "  <recv response=\"200\"/>\n  <recv response=\"200\"/>\n  <recv response=\"200\"/>\n" +
                              callingRequest("ACK", 1, "z9hG4bK-[pid]-ack") +
                              // The next copy was due 2 s after the third.
                              "  <pause milliseconds=\"2500\"/>\n" + callingRequest("BYE", 2, "z9hG4bK-[pid]-bye") +
                              "  <recv response=\"200\"/>\n";
    startPeer(scenario("answer", steps), ours());
    Incoming call;
    ASSERT_TRUE(takeCall(61, &call)) << trace();
    answer(call);
    Seen bye;
    ASSERT_TRUE(waitFor(SIPUA_Bye_Ind, &bye)) << trace();
    EXPECT_EQ(payload<SipDialogReasonMsg>(bye).reason.kind, SIPDIALOG_REASON_PEER_BYE);
    EXPECT_EQ(h.count(SIPUA_Invite_Res_Ack, SPEC_SipStack), 1u);
    EXPECT_EQ(peerDone(), 0) << trace();
    EXPECT_EQ(responses("200"), 3u) << log("msg.log");
}

// SIPp cancels the ringing call with a Reason: 487 to the INVITE, then 200 to
// the CANCEL, and the stack hears the peer's cause.
TEST_P(SipDialogSippInTest, CancelWithReason) {
    const std::string steps =
        callingInvite() + "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"180\"/>\n" +
        R"(  <send>
    <![CDATA[

      CANCEL sip:alice@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-[pid]-inv
      From: <sip:bob@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:alice@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 CANCEL
      Max-Forwards: 70
      Reason: SIP;cause=200;text="Call completed elsewhere"
      Content-Length: 0

    ]]>
  </send>
  <recv response="487"/>
  <recv response="200"/>
)" + callingRequest("ACK", 1, "z9hG4bK-[pid]-inv");
    startPeer(scenario("cancel", steps), ours());
    Incoming call;
    ASSERT_TRUE(takeCall(71, &call)) << trace();
    alert(call);
    Seen bye;
    ASSERT_TRUE(waitFor(SIPUA_Bye_Ind, &bye)) << trace();
    const auto r = payload<SipDialogReasonMsg>(bye).reason;
    EXPECT_EQ(r.kind, SIPDIALOG_REASON_PEER_BYE);
    EXPECT_EQ(r.status, 200);
    EXPECT_STREQ(r.text, "Call completed elsewhere");
    EXPECT_EQ(peerDone(), 0) << trace();
}

// The stack refuses the call: 302 with the forward target, 415 with Accept.
TEST_P(SipDialogSippInTest, Refusals) {
    struct Case {
        int status;
        const char* forward;
        std::pair<std::string, std::string> check;
    } cases[] = {
        {302, "sip:carol@127.0.0.1:5099", {"Contact:", "sip:carol@127.0.0.1:5099"}},
        {415, "", {"Accept:", "application/sdp"}},
    };
    int stackId = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        h.clear();
        startPeer(scenario("refuse", callingInvite() + "  <recv response=\"100\" optional=\"true\"/>\n" +
                                         "  <recv response=\"" + std::to_string(c.status) +
                                         "\">\n    <action><ereg regexp=\"" + c.check.second +
                                         "\" search_in=\"hdr\" header=\"" + c.check.first +
                                         "\" check_it=\"true\" assign_to=\"dummy\"/></action>\n  </recv>\n" +
                                         callingRequest("ACK", 1, "z9hG4bK-[pid]-inv")),
                  ours());
        Incoming call;
        ASSERT_TRUE(takeCall(++stackId, &call)) << trace();
        deny(call, c.status, c.forward);
        EXPECT_EQ(peerDone(), 0) << trace();
    }
}

// An UPDATE and a re-INVITE before the ACK of our 200: the UPDATE waits, the
// re-INVITE gets 480 with Retry-After 2 to 5; after the ACK the UPDATE goes up
// and the application's answer reaches SIPp.
TEST_P(SipDialogSippInTest, ReInviteBeforeTheAckWhileAnUpdateWaits) {
    // Copies of our 200 keep coming until the ACK: optional before each answer awaited.
    const std::string copies =
        "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"200\" optional=\"true\"/>\n";
    const std::string update = R"(  <send>
    <![CDATA[

      UPDATE sip:alice@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-[pid]-upd
      From: <sip:bob@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 2 UPDATE
      Contact: <sip:bob@[local_ip]:[local_port];transport=[transport]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

)" + std::string(kSdp) + R"(
    ]]>
  </send>
)";
    const std::string steps =
        callingInvite() + "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"200\"/>\n" + update +
        callingRequest("INVITE", 3, "z9hG4bK-[pid]-reinv") + copies +
        "  <recv response=\"480\">\n    <action><ereg regexp=\"^ *[2-5] *$\" search_in=\"hdr\" "
        "header=\"Retry-After:\" check_it=\"true\" assign_to=\"dummy\"/></action>\n  </recv>\n" +
        callingRequest("ACK", 3, "z9hG4bK-[pid]-reinv") + callingRequest("ACK", 1, "z9hG4bK-[pid]-ack") +
        "  <recv response=\"200\">\n    <action><ereg regexp=\"^ *2 UPDATE *$\" search_in=\"hdr\" header=\"CSeq:\" "
        "check_it=\"true\" assign_to=\"dummy\"/></action>\n  </recv>\n" +
        callingRequest("BYE", 4, "z9hG4bK-[pid]-bye") + "  <recv response=\"200\"/>\n";
    startPeer(scenario("reinvite", steps), ours());
    Incoming call;
    ASSERT_TRUE(takeCall(91, &call)) << trace();
    answer(call);
    Seen ind;
    ASSERT_TRUE(waitFor(SIPUA_Update_Ind, &ind)) << trace();
    // The UPDATE went up only after the ACK.
    const int acked = h.find(SIPUA_Invite_Res_Ack, SPEC_SipStack);
    ASSERT_GE(acked, 0);
    EXPECT_GT(h.find(SIPUA_Update_Ind, SPEC_SipStack), acked);
    EXPECT_NE(log("msg.log").find("SIP/2.0 480"), std::string::npos) << "the re-INVITE was answered before";
    const auto offer = payload<SipDialogAnswerMsg>(ind);
    EXPECT_GT(offer.body.length, 0);
    SipDialogSecureBodyMsg res{};
    res.ref = SipCallRef{call.ref.userID, call.ref.stackID, offer.ref.cookie};
    const char* sdp =
        "v=0\r\no=- 2 3 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 7002 RTP/AVP 0\r\n";
    SipBody_set(&res.body, sdp, int(strlen(sdp)), "application/sdp", "");
    h.post(SIPUA_Update_Res, kUa, kStack, &res, sizeof res);
    ASSERT_TRUE(waitFor(SIPUA_Bye_Ind)) << trace();
    EXPECT_EQ(peerDone(), 0) << trace();
    EXPECT_EQ(h.count(SIPUA_Update_Ind, SPEC_SipStack), 1u) << "the re-INVITE is not reported";
}

// No ACK ever comes: our 200 is repeated 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s
// after it first went (instants from SIPp's trace), given up at 32 s; the
// application's BYE then goes at once. Takes about 33 s.
TEST_P(SipDialogSippInTest, AnswerGivenUpAt32Seconds) {
    std::string steps = callingInvite() + "  <recv response=\"100\" optional=\"true\"/>\n";
    for (int i = 0; i < 7; ++i) steps += "  <recv response=\"200\"/>\n";
    steps += expect("BYE") + replyInDialog("200 OK");
    startPeer(scenario("unacknowledged", steps), ours(), 90);
    Incoming call;
    ASSERT_TRUE(takeCall(95, &call)) << trace();
    answer(call);
    const auto answered = std::chrono::steady_clock::now();
    Seen exc;
    ASSERT_TRUE(h.waitUntil([&] { return h.count(SIPUA_Internal_Exception, SPEC_SipStack) > 0; }, 60000)) << trace();
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count();
    waitFor(SIPUA_Internal_Exception, &exc);
    EXPECT_EQ(payload<SipDialogInternalException>(exc).exception, SIPDIALOG_EXC_PEER_GONE);
    // The give-up timer never fires early; the upper bound only catches a wrong one.
    EXPECT_GE(after, 31.95);
    EXPECT_LE(after, 36.0);
    std::vector<double> copies;
    for (const auto& m : receivedAt())
        if (m.second.rfind("SIP/2.0 200", 0) == 0) copies.push_back(m.first);
    ASSERT_EQ(copies.size(), 7u) << log("msg.log");
    // Each gap doubles from 500 ms; a copy is late by the loop's latency at most, never early.
    const double due[] = {0.5, 1.5, 3.5, 7.5, 15.5, 31.5};
    for (size_t i = 1; i < copies.size(); ++i) {
        SCOPED_TRACE(i);
        const double gap = copies[i] - copies[i - 1];
        const double want = due[i - 1] - (i > 1 ? due[i - 2] : 0.0);
        EXPECT_GE(copies[i] - copies[0], due[i - 1] - 0.05);
        EXPECT_GE(gap, want - 0.4);
        EXPECT_LE(gap, want + 0.4);
    }
    SipDialogByeReq bye{};
    bye.ref = call.ref;
    SipReason_init(&bye.reason);
    h.post(SIPUA_Bye_Req, kUa, kStack, &bye, sizeof bye);
    EXPECT_TRUE(waitFor(SIPUA_Bye_Cnf)) << trace();
    EXPECT_EQ(peerDone(), 0) << trace();
    size_t after32 = 0;
    for (const auto& m : receivedAt())
        if (m.second.rfind("SIP/2.0 200", 0) == 0) ++after32;
    EXPECT_EQ(after32, 7u) << "no copy after the give-up";
}

INSTANTIATE_TEST_SUITE_P(Transport, SipDialogSippInTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tcp" : "Udp"; });

INSTANTIATE_TEST_SUITE_P(Transport, SipDialogSippTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tcp" : "Udp"; });

}  // namespace
