// Keep-alive flows over UDP on the manual clock, through the real socket
// handler: coturn (--stun-only) answers the Binding requests, and a peer of
// the test, written from RFC 5389, answers with the right or a wrong
// transaction id. The clock moves only when the test says, and only once the
// answer to the last request has been handled.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SipTrnspRig.h"
#include "TestPki.h"

using namespace trnsptest;

namespace {

constexpr int kOurPort = 5160;
constexpr int kCoturnPort = 3478;
constexpr int kPeerPort = 3479;
constexpr int kSilentTcpPort = 5098;

// A STUN server of the test's own: each Binding Request gets a Binding
// Success with XOR-MAPPED-ADDRESS, its transaction id flipped when spoofing.
class StunPeer {
public:
    explicit StunPeer(bool spoof) : spoof_(spoof) {
        ok_ = sock_.bindUdp(kPeerPort);
        thread_ = std::thread([this] { run(); });
    }
    ~StunPeer() {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return ok_; }
    int answered() const { return answered_; }
    bool waitAnswered(int n) {
        for (int i = 0; i < scaled(1000) && answered_ < n; ++i) usleep(10000);
        return answered_ >= n;
    }

private:
    void run() {
        while (!stop_) {
            int from = 0;
            const std::string req = sock_.recv(50, &from);
            if (req.size() < 20 || uint8_t(req[0]) != 0x00 || uint8_t(req[1]) != 0x01) continue;
            std::string rsp(32, '\0');
            rsp[0] = 0x01;
            rsp[1] = 0x01;  // Binding Success Response
            rsp[3] = 12;    // one attribute of 8 bytes and its header
            memcpy(&rsp[4], &req[4], 16);  // cookie and transaction id
            if (spoof_) rsp[8] = char(rsp[8] ^ 0x5a);
            rsp[20] = 0x00;
            rsp[21] = 0x20;  // XOR-MAPPED-ADDRESS
            rsp[23] = 8;
            rsp[25] = 0x01;  // IPv4
            const uint16_t port = uint16_t(from) ^ 0x2112;
            rsp[26] = char(port >> 8);
            rsp[27] = char(port & 0xff);
            const uint32_t addr = 0x7f000001u ^ 0x2112A442u;
            for (int i = 0; i < 4; ++i) rsp[28 + i] = char(addr >> (24 - 8 * i));
            sock_.sendTo(rsp, from);
            ++answered_;
        }
    }
    bool spoof_;
    bool ok_ = false;
    Sock sock_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

class SipTrnspFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig.start(true);
        SipConfig cfg = baseConfig(kOurPort, kOurPort);
        cfg.bOutbound = 1;
        snprintf(cfg.profile.aszOutboundProxy[0], SIP_OUTBOUND_TEXT, "127.0.0.1:%d", kCoturnPort);
        snprintf(cfg.profile.aszOutboundProxy[1], SIP_OUTBOUND_TEXT, "127.0.0.1:%d", kPeerPort);
        snprintf(cfg.profile.aszOutboundProxy[2], SIP_OUTBOUND_TEXT, "127.0.0.1:%d", kSilentTcpPort);
        rig.configure(cfg);
        ASSERT_TRUE(Recorder::get().waitFor(SIP_Config_Cnf));
    }
    void TearDown() override { rig.stop(); }

    // A message through the proxy makes the flow; then its keep-alives start.
    void openFlow(int index, int proxyPort, int transId, const char* transport = "udp") {
        const std::string proxy = "127.0.0.1:" + std::to_string(proxyPort);
        const size_t sent = Recorder::get().all(SipTrnsp_Send_Msg_Cnf).size();
        rig.send(request("REGISTER", "sip:" + proxy + ";transport=" + transport, "SIP/2.0/UDP x;branch=z9hG4bKf" +
                         std::to_string(index), "Route: <sip:" + proxy + ";lr;transport=" + transport + ">\r\n"),
                 transId);
        ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Send_Msg_Cnf, sent + 1));
        const SipTrnspKeepAliveCfg ka{0, index, 1, 1, 30};
        rig.post(SipTrnsp_Configure_KeepAlive_Pings, kTransport, kLayer, &ka, sizeof ka);
        rig.settle();
    }
    size_t losses() { return Recorder::get().all(SipTrnsp_Connection_Lost_Ind).size(); }

    Rig rig;
};

TEST_F(SipTrnspFlowTest, CoturnAnswersKeepTheFlowAndItsSilenceLosesItAfterTheSeventhRequest) {
    const std::string log = "/tmp/siptrnsp-coturn.log";
    pid_t coturn = testpki::spawnQuiet({"turnserver", "-n", "--stun-only", "--listening-ip", "127.0.0.1",
                                        "--listening-port", std::to_string(kCoturnPort), "--no-tls", "--no-dtls",
                                        "--no-cli", "--log-file", "stdout", "--simple-log"},
                                       log);
    ASSERT_GT(coturn, 0);
    ASSERT_TRUE(testpki::turnServerReady(log)) << "coturn did not start";
    fsmtest::LogCapture capture;
    openFlow(0, kCoturnPort, 1);

    // The interval is 24 to 28 s over UDP; the answer is handled before the clock moves on.
    rig.advanceBy(28000);
    for (int i = 0; i < scaled(500) && !capture.contains("Storing xor mapped address"); ++i) usleep(10000);
    EXPECT_TRUE(capture.contains("Storing xor mapped address")) << "coturn's answer was not taken";
    rig.settle();
    // Answered: the 3 s answer wait was stopped, so no resend and no loss.
    const size_t sentBefore = capture.count("Have sent stun keepalive");
    rig.advanceBy(3000);
    EXPECT_EQ(capture.count("Have sent stun keepalive"), sentBefore);

    kill(coturn, SIGTERM);
    waitpid(coturn, nullptr, 0);
    // Unanswered now: requests go 3 s apart (manual clock), and the seventh
    // wait without an answer loses the flow.
    const size_t atKill = capture.count("Have sent stun keepalive");
    int seventhAt = -1, lostAt = -1;
    for (int second = 1; second <= 90 && lostAt < 0; ++second) {
        rig.advanceBy(1000);
        if (seventhAt < 0 && capture.count("Have sent stun keepalive") - atKill == 7) seventhAt = second;
        if (losses() > 0) lostAt = second;
    }
    ASSERT_GT(lostAt, 0) << "the flow was never lost";
    EXPECT_EQ(capture.count("Have sent stun keepalive") - atKill, 7u);
    EXPECT_EQ(lostAt - seventhAt, 3) << "lost 3 s after the seventh request";
    ASSERT_EQ(losses(), 1u);
    const Seen lost = Recorder::get().all(SipTrnsp_Connection_Lost_Ind)[0];
    EXPECT_EQ(lost.at, SPEC_SipReg);
    EXPECT_EQ(lost.instance, 0u);
    // Lost flows stop: no more keep-alives.
    const size_t after = capture.count("Have sent stun keepalive");
    rig.advanceBy(60000);
    EXPECT_EQ(capture.count("Have sent stun keepalive"), after);
    remove(log.c_str());
}

TEST_F(SipTrnspFlowTest, OnlyAnAnswerWithTheRequestsTransactionIdKeepsTheFlow) {
    fsmtest::LogCapture capture;
    for (bool spoof : {false, true}) {
        SCOPED_TRACE(spoof ? "wrong transaction id" : "its own transaction id");
        Recorder::get().clear();
        StunPeer peer(spoof);
        ASSERT_TRUE(peer.ok());
        openFlow(1, kPeerPort, 2);
        const size_t before = capture.count("Have sent stun keepalive");
        // Each request the clock makes is answered, and the answer handled, before the clock moves on.
        auto step = [&](uint64_t ms) {
            rig.advanceBy(ms);
            const int sent = int(capture.count("Have sent stun keepalive") - before);
            EXPECT_TRUE(peer.waitAnswered(sent));
            rig.settle();
        };
        step(28000);
        for (int i = 0; i < 7; ++i) step(3000);
        EXPECT_EQ(losses(), spoof ? 1u : 0u);
        if (spoof) {
            EXPECT_EQ(peer.answered(), 7) << "seven requests, then the loss";
        } else {
            EXPECT_GE(peer.answered(), 1);
        }
        if (spoof && losses() > 0) {
            EXPECT_EQ(Recorder::get().all(SipTrnsp_Connection_Lost_Ind)[0].instance, 1u);
        }
        // Switched off for the next round (a lost flow is off already).
        const SipTrnspKeepAliveCfg off{0, 1, 0, 0, 0};
        rig.post(SipTrnsp_Configure_KeepAlive_Pings, kTransport, kLayer, &off, sizeof off);
        rig.settle();
    }
}

TEST_F(SipTrnspFlowTest, ATcpFlowWithoutAnAnswerWithinTenSecondsIsClosedAndReported) {
    Sock proxy;
    ASSERT_TRUE(proxy.listenTcp(kSilentTcpPort));
    fsmtest::LogCapture capture;
    openFlow(2, kSilentTcpPort, 4, "tcp");
    std::unique_ptr<Sock> conn = proxy.accept();
    ASSERT_TRUE(conn);
    ASSERT_NE(conn->recvUntil("\r\n\r\n").find("REGISTER"), std::string::npos);
    // The keep-alive goes after 80 to 99 % of 30 s; the clock moves a second at a time.
    for (int second = 0; second < 30 && capture.count("Expecting pong from") == 0; ++second) rig.advanceBy(1000);
    ASSERT_EQ(capture.count("Expecting pong from"), 1u);
    EXPECT_EQ(conn->recvUntil("\r\n\r\n"), "\r\n\r\n");
    rig.advanceBy(9000);
    EXPECT_EQ(losses(), 0u);
    rig.advanceBy(1000);
    ASSERT_EQ(losses(), 1u);
    EXPECT_EQ(Recorder::get().all(SipTrnsp_Connection_Lost_Ind)[0].instance, 2u);
    EXPECT_TRUE(conn->waitClosed()) << "the dead flow's connection stayed open";
}

// A TCP flow whose first connection failed its input and waits to close goes
// on on the newer connection that the next request opened: its keep-alives
// go there, and the proxy closing the old one neither stops the flow nor
// reports it lost.
TEST_F(SipTrnspFlowTest, ATcpFlowGoesOnOnTheNewerConnectionWhenTheClosingOneGoes) {
    Sock proxy;
    ASSERT_TRUE(proxy.listenTcp(kSilentTcpPort));
    fsmtest::LogCapture capture;
    openFlow(2, kSilentTcpPort, 4, "tcp");
    std::unique_ptr<Sock> old = proxy.accept();
    ASSERT_TRUE(old);
    const std::string first = old->recvUntil("\r\n\r\n");
    ASSERT_NE(first.find("REGISTER"), std::string::npos);
    // An answer whose Call-ID does not decode: that connection reads nothing more.
    std::string bad = answer200(first);
    const size_t callId = bad.find("\r\nCall-ID:");
    ASSERT_NE(callId, std::string::npos);
    bad.replace(callId + 2, bad.find("\r\n", callId + 2) - callId - 2, "Call-ID: @127.0.0.1");
    ASSERT_TRUE(old->write(bad));
    auto failed = [&] {
        return capture.contains("Fatal decode error detected") || capture.contains("Failed to decode SIP message");
    };
    for (int i = 0; i < scaled(500) && !failed(); ++i) usleep(10000);
    ASSERT_TRUE(failed());
    rig.settle();

    const std::string route = "127.0.0.1:" + std::to_string(kSilentTcpPort);
    rig.send(request("REGISTER", "sip:" + route + ";transport=tcp", "SIP/2.0/UDP x;branch=z9hG4bKf2b",
                     "Route: <sip:" + route + ";lr;transport=tcp>\r\n", 2),
             5);
    std::unique_ptr<Sock> fresh = proxy.accept();
    ASSERT_TRUE(fresh) << "the next request did not open a connection of its own";
    ASSERT_NE(fresh->recvUntil("\r\n\r\n").find("z9hG4bKf2b"), std::string::npos);
    rig.settle();

    // Each keep-alive goes on the newer connection and is answered there.
    auto keepAlive = [&](size_t nth) {
        for (int second = 0; second < 30 && capture.count("Expecting pong from") < nth; ++second) rig.advanceBy(1000);
        ASSERT_EQ(capture.count("Expecting pong from"), nth) << "keep-alive " << nth << " never went";
        EXPECT_EQ(fresh->recvUntil("\r\n\r\n"), "\r\n\r\n") << "keep-alive " << nth << " not on the newer connection";
        const size_t noted = capture.count("Noted incoming data on socket");
        ASSERT_TRUE(fresh->write("\r\n"));
        for (int i = 0; i < scaled(500) && capture.count("Noted incoming data on socket") == noted; ++i) usleep(10000);
        ASSERT_GT(capture.count("Noted incoming data on socket"), noted) << "the answer was not taken";
    };
    keepAlive(1);
    const size_t exceptions = capture.count("NET exception for socketId");
    old->close();
    for (int i = 0; i < scaled(500) && capture.count("NET exception for socketId") == exceptions; ++i) usleep(10000);
    ASSERT_GT(capture.count("NET exception for socketId"), exceptions) << "the close was not seen";
    rig.settle();
    keepAlive(2);
    rig.advanceBy(10000);  // past the answer wait
    EXPECT_EQ(losses(), 0u);
    EXPECT_EQ(capture.count("Closing down connection"), 0u);
}

TEST_F(SipTrnspFlowTest, AResetStopsTheFlowTimersBeforeClearingTheFlows) {
    StunPeer peer(false);
    ASSERT_TRUE(peer.ok());
    fsmtest::LogCapture capture;
    openFlow(1, kPeerPort, 5);
    // The interval timer is armed; the reset must stop it, not only forget it.
    Recorder::get().clear();
    rig.post(SIP_Reset_To_Idle_Req, kTransport, kLayer, nullptr, 0);
    ASSERT_TRUE(Recorder::get().waitFor(SIP_Reset_To_Idle_Cnf));
    rig.advanceBy(120000);
    EXPECT_EQ(capture.count("Have sent stun keepalive"), 0u);
    EXPECT_FALSE(capture.contains("UNEXPECTED MESSAGE"));
    EXPECT_EQ(peer.answered(), 0);
}

}  // namespace
