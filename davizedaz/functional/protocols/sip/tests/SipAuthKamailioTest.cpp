// kamailio as the registrar: our Digest answers to its challenges, MD5 and
// SHA-256, with and without qop, over UDP on loopback. Runs in a network
// namespace of its own (fixed ports). qop auth-int is left out: this
// registrar's answer for it differs from the RFC 2617 formula that the
// hashlib cross-check proves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "SipMsgText.h"
#include "sip/sipauth.h"
#include "sip/siputil.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bounds only a fault; generous for sanitizer trees and loaded machines.
constexpr auto kDeadline = std::chrono::seconds(30);

// Looks for the port in the kernel's UDP table, where it stands in upper-case hex after the
// address: 5060 is searched for as ":13C4 ". Nothing is bound or sent, so the registrar's own
// start is not disturbed.
bool udpPortBound(int port) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    char want[16];
    snprintf(want, sizeof want, ":%04X ", port);
    while (std::getline(f, line))
        if (line.find(want) != std::string::npos && line.find(want) < 30) return true;
    return false;
}

// Runs one registrar as a child process and owns both the process and its working directory. The
// constructor returns at once, so ready() has to succeed before anything is sent.
struct Kamailio {
    Kamailio(int port, bool sha256) : port(port) {
        // Process id and port together make the name unique, so the two registrars of one run do
        // not share a directory or a log.
        dir = "/tmp/sipauth-kam-" + std::to_string(getpid()) + "-" + std::to_string(port);
        mkdir(dir.c_str(), 0700);
        std::string listen = "udp:127.0.0.1:" + std::to_string(port);
        std::string cfg = std::string(SIPAUTH_TEST_DIR) + "/kamailio/registrar.cfg";
        std::string log = dir + "/kam.log";
        pid = fork();
        if (pid == 0) {
            FILE* out = freopen(log.c_str(), "w", stderr);
            (void)out;
            // Standard error already goes to the log file; this sends standard output to the same
            // place, so log() shows both.
            dup2(2, 1);
            std::string pidFile = dir + "/kam.pid";
            // Both forms use the same configuration file; the define SHA256 selects the other
            // algorithm in it. With -DD the main process does not detach, so pid remains the
            // process to signal, and -E sends its messages to standard error and thus to the log.
            if (sha256)
                execl(KAMAILIO_EXE, "kamailio", "-f", cfg.c_str(), "-l", listen.c_str(), "-DD", "-E", "-A", "SHA256",
                      "-Y", dir.c_str(), "-P", pidFile.c_str(), "-m", "16", "-M", "8", nullptr);
            else
                execl(KAMAILIO_EXE, "kamailio", "-f", cfg.c_str(), "-l", listen.c_str(), "-DD", "-E", "-Y", dir.c_str(),
                      "-P", pidFile.c_str(), "-m", "16", "-M", "8", nullptr);
            // Reached only when the program could not be started. _exit leaves without running the
            // exit handlers copied from the test process, and ready() then sees the child gone.
            _exit(127);
        }
    }
    ~Kamailio() {
        // After a failed fork or an early exit pid is -1, and kill with -1 would signal every
        // process the user may reach.
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            // Waits for the process to end before its directory is removed, and leaves no zombie
            // behind.
            waitpid(pid, &status, 0);
        }
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
    }
    // Checks every 20 ms until the port is bound, the child has ended or the deadline has passed.
    // Watching the child makes a bad start fail at once instead of after 30 seconds.
    bool ready() {
        auto end = Clock::now() + kDeadline;
        while (Clock::now() < end) {
            if (udpPortBound(port)) return true;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // The child has been reaped here, so the destructor must neither signal nor wait
                // for this number again.
                pid = -1;
                return false;
            }
            usleep(20000);
        }
        return false;
    }
    std::string log() const {
        std::ifstream f(dir + "/kam.log");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    int port;
    pid_t pid = -1;
    std::string dir;
};

// A minimal user agent: one UDP socket on a fixed loopback port, with the From tag and Call-ID
// that its requests have in common.
struct Ua {
    explicit Ua(int localPort) : localPort(localPort) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(localPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A constructor cannot use a fatal assertion to stop the test, so the result is kept here
        // for the caller to check.
        bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Ua() { close(fd); }

    // A REGISTER through the codec, with the state's header when there is one.
    std::string registerText(const std::string& user, int cseq, const SipAuthState* state, const std::string& body) {
        std::string lp = std::to_string(localPort);
        char branch[100];
        // A new branch for each request. With the old one the registrar could take the second
        // REGISTER for a retransmission of the first.
        SIP_generateTag(branch, sizeof branch);
        std::string text =
            siptext::join({"REGISTER sip:example.com SIP/2.0",
                           ("Via: SIP/2.0/UDP 127.0.0.1:" + lp + ";branch=z9hG4bK" + branch).c_str(),
                           "Max-Forwards: 70", ("From: <sip:" + user + "@example.com>;tag=" + tag).c_str(),
                           ("To: <sip:" + user + "@example.com>").c_str(), ("Call-ID: " + callId).c_str(),
                           ("CSeq: " + std::to_string(cseq) + " REGISTER").c_str(),
                           ("Contact: <sip:" + user + "@127.0.0.1:" + lp + ">").c_str(), "Expires: 60",
                           body.empty() ? "Content-Length: 0" : "Content-Type: text/plain"},
                          body);
        auto msg = siptext::parse(text);
        if (!msg) return "";
        // Only a negative result is a failure; 0 means that the state had no header to add and the
        // request goes out without one.
        if (state && SIPAUTH_Msg_addAuth(msg.get(), &state->header) < 0) return "";
        std::string out(8000, '\0');
        StrBuf sb;
        StrBuf_init(&sb, &out[0], uint32_t(out.size()));
        if (!SipMsg_encode(msg.get(), &sb)) return "";
        // Cuts the string from the 8000 bytes of room down to what was encoded, so no null bytes
        // are sent after the message.
        out.resize(sb.length);
        return out;
    }

    // Sends once and waits for the one answer.
    std::unique_ptr<SipMsg> exchange(int port, const std::string& text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
            ssize_t(text.size()))
            return nullptr;
        pollfd p{fd, POLLIN, 0};
        // The deadline of 30 seconds becomes 30000 ms. A result of 0 is a timeout and a negative
        // one an error; both give null.
        if (poll(&p, 1, int(std::chrono::milliseconds(kDeadline).count())) != 1) return nullptr;
        // Larger than any UDP payload, so the answer is not truncated.
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return nullptr;
        return siptext::parse(std::string(buf, size_t(n)));
    }

    int localPort;
    int fd = -1;
    bool bound = false;
    // Made once for each object, so the request with credentials carries the same tag and Call-ID
    // as the challenged one and differs in CSeq and branch.
    std::string tag = [] {
        char t[100];
        SIP_generateTag(t, sizeof t);
        return std::string(t);
    }();
    std::string callId = [] {
        char c[100];
        SIPUA_generateCallID(c, sizeof c, "127.0.0.1");
        return std::string(c);
    }();
};

// Each case registers without credentials, answers the 401 and sends the request again. A real
// registrar decides whether the hash is right, so an error shared by our code and our own formulas
// would show here.
TEST(SipAuthKamailio, RegistrarAcceptsOurDigestAnswers) {
    Kamailio md5(5060, false), sha(5070, true);
    // Both registrars are up before the first exchange, since a request is sent only once and
    // never repeated. A failure prints the registrar's log.
    ASSERT_TRUE(md5.ready()) << md5.log();
    ASSERT_TRUE(sha.ready()) << sha.log();

    struct Case {
        const char* user;
        const char* password;
        Kamailio* registrar;
        const char* algorithm;  // of the challenge, as answered
        // Null stands for a challenge without qop, which leaves an empty string in the context.
        const char* qop;
        const char* body;
        bool accepted;
    } cases[] = {
        {"plain", "pw-plain", &md5, "MD5", nullptr, "", true},
        {"auth1", "pw-auth1", &md5, "MD5", "auth", "", true},
        {"auth3", "pw-auth3", &md5, "MD5", "auth", "hello body\r\n", true},
        {"auth2", "wrong", &md5, "MD5", "auth", "", false},
        {"sha", "pw-sha", &sha, "SHA-256", nullptr, "", true},
        {"authsha", "pw-authsha", &sha, "SHA-256", "auth", "", true},
    };
    // The six cases use the ports 5161 to 5166, one each, so a late datagram for one case cannot
    // be read by the next.
    int localPort = 5161;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        Ua ua(localPort++);
        ASSERT_TRUE(ua.bound);
        std::unique_ptr<SipAuthContext> ctx(new SipAuthContext);
        std::unique_ptr<SipAuthState> state(new SipAuthState);
        SIPAUTH_init(ctx.get());
        SipAuthCredential creds[SIPAUTH_NUM_CREDENTIALS] = {};
        creds[0].inUse = 1;
        snprintf(creds[0].user, sizeof creds[0].user, "%s", c.user);
        snprintf(creds[0].password, sizeof creds[0].password, "%s", c.password);
        snprintf(creds[0].realm, sizeof creds[0].realm, "example.com");
        SIPAUTH_copyCredentials(ctx.get(), creds);
        SIPAUTH_setCredentials(ctx.get(), c.user, "", c.password, "");
        SIPAUTH_resetState(state.get());
        SIPAUTH_resetNonceCount(state.get());

        // The first request has no credentials, and the 401 it draws supplies the nonce for the
        // answer. The same body goes into both requests and into the challenge handling.
        auto challenge = ua.exchange(c.registrar->port, ua.registerText(c.user, 1, nullptr, c.body));
        ASSERT_TRUE(challenge) << c.registrar->log();
        ASSERT_EQ(SipMsg_getStatusCode(challenge.get()), 401);
        ASSERT_TRUE(SIPAUTH_handleChallenge(challenge.get(), ctx.get(), state.get(), c.body));
        EXPECT_STREQ(ctx->algorithm, c.algorithm);
        EXPECT_STREQ(ctx->qop, c.qop ? c.qop : "");

        // CSeq goes up to 2 because this is a new request in the same registration, now with the
        // header that the state holds.
        auto answer = ua.exchange(c.registrar->port, ua.registerText(c.user, 2, state.get(), c.body));
        ASSERT_TRUE(answer) << c.registrar->log();
        if (c.accepted) {
            EXPECT_EQ(SipMsg_getStatusCode(answer.get()), 200) << c.registrar->log();
            EXPECT_TRUE(SIPAUTH_handleResponse(answer.get(), ctx.get(), state.get()));
            EXPECT_EQ(ctx->gState, SIPAUTH_G_DIGEST_ACCEPTED);
        } else {
            // With a wrong password the registrar sends another 401 that is not marked stale. It
            // must not be answered again, or the two sides would go on without end.
            EXPECT_EQ(SipMsg_getStatusCode(answer.get()), 401);
            // A second plain challenge ends the attempt.
            EXPECT_FALSE(SIPAUTH_handleChallenge(answer.get(), ctx.get(), state.get(), ""));
            EXPECT_EQ(ctx->gState, SIPAUTH_G_IDLE);
        }
    }
}

}  // namespace
