// The transport species through the real socket handler, with plain sockets
// of the test as the far ends, on loopback in the test's own network
// namespace (our listeners on 5160, so that 5060 is free for far ends).
#include <gtest/gtest.h>

#include <string>

#include "SipTrnspRig.h"

using namespace trnsptest;

namespace {

constexpr int kOurPort = 5160;

class SipTrnspTest : public ::testing::Test {
protected:
    void SetUp() override { rig.start(); }
    void TearDown() override { rig.stop(); }

    // Configures the transport and waits for its confirmation.
    void configure(const SipConfig& cfg, size_t nth = 1) {
        rig.configure(cfg);
        ASSERT_TRUE(Recorder::get().waitFor(SIP_Config_Cnf, nth)) << "no SIP_Config_Cnf";
    }
    Seen waitNth(uint32_t signal, size_t n) {
        Seen s;
        EXPECT_TRUE(Recorder::get().waitFor(signal, n, 10000, &s)) << fsm_getSignalName(signal) << " #" << n;
        return s;
    }

    Rig rig;
};

TEST_F(SipTrnspTest, ConfirmsOnlyOnceTheListenersAreOpenAndReopensThemOnReconfiguration) {
    configure(baseConfig(kOurPort, kOurPort));
    // Confirmed means bound: the ports are taken by now.
    Sock udp, tcp;
    EXPECT_FALSE(udp.bindUdp(kOurPort)) << "UDP listener not open at the confirmation";
    EXPECT_FALSE(tcp.listenTcp(kOurPort)) << "TCP listener not open at the confirmation";

    // A connection of the old configuration goes with it.
    Sock old;
    ASSERT_TRUE(old.connectTcp(kOurPort));
    ASSERT_TRUE(old.write(request("OPTIONS", "sip:bob@127.0.0.1", "SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKold")));
    waitNth(SipTrnsp_Recv_Msg_Ind, 1);

    // Reconfigured with other ports: confirmed after the new listeners are open.
    configure(baseConfig(kOurPort + 1, kOurPort + 1), 2);
    EXPECT_TRUE(old.waitClosed()) << "the old configuration's connection stayed open";
    Sock udp2, tcp2;
    EXPECT_FALSE(udp2.bindUdp(kOurPort + 1));
    EXPECT_FALSE(tcp2.listenTcp(kOurPort + 1));
    Sock far;
    ASSERT_TRUE(far.bindUdp(0));
    ASSERT_TRUE(far.sendTo(request("OPTIONS", "sip:bob@127.0.0.1",
                                   "SIP/2.0/UDP 127.0.0.1:" + std::to_string(far.port()) + ";branch=z9hG4bKr1"),
                           kOurPort + 1));
    const Seen got = waitNth(SipTrnsp_Recv_Msg_Ind, 2);
    EXPECT_EQ(got.addr, "127.0.0.1:" + std::to_string(far.port()));
    EXPECT_EQ(got.secure, 0);
}

TEST_F(SipTrnspTest, ReceivedRequestsGetReceivedAndRportByTheirViaAndBadOnesNeverReachTheLayer) {
    configure(baseConfig(kOurPort, kOurPort));
    Sock far;
    ASSERT_TRUE(far.bindUdp(0));
    const std::string me = "127.0.0.1:" + std::to_string(far.port());
    struct Case {
        const char* name;
        std::string via;
        std::string expectVia;
    } cases[] = {
        {"host is the source, no rport", "SIP/2.0/UDP " + me + ";branch=z9hG4bKa",
         "SIP/2.0/UDP " + me + ";branch=z9hG4bKa;received=127.0.0.1"},
        {"host is the source, rport asked", "SIP/2.0/UDP " + me + ";branch=z9hG4bKb;rport",
         "SIP/2.0/UDP " + me + ";branch=z9hG4bKb;received=127.0.0.1;rport=" + std::to_string(far.port())},
        {"another host", "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKc",
         "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKc;received=127.0.0.1;rport=" + std::to_string(far.port())},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(far.sendTo(request("OPTIONS", "sip:bob@127.0.0.1", c.via), kOurPort));
        const Seen got = waitNth(SipTrnsp_Recv_Msg_Ind, ++n);
        EXPECT_EQ(header(got.text, "Via"), c.expectVia);
    }
    // Keep-alive, a cut datagram, a CSeq of another method: nothing delivered.
    ASSERT_TRUE(far.sendTo("\r\n\r\n", kOurPort));
    ASSERT_TRUE(far.sendTo("INV", kOurPort));
    ASSERT_TRUE(far.sendTo(request("INVITE", "sip:bob@127.0.0.1", "SIP/2.0/UDP " + me + ";branch=z9hG4bKd;rport", "",
                                   7, "BYE"),
                           kOurPort));
    // The mismatch is answered 400 at our address and port, through rport.
    const std::string answer = far.recv();
    EXPECT_EQ(answer.rfind("SIP/2.0 400 Primary request validation failed\r\n", 0), 0u) << answer;
    EXPECT_NE(header(answer, "Via").find("rport=" + std::to_string(far.port())), std::string::npos) << answer;
    // A good one after them still arrives, as the next one.
    ASSERT_TRUE(far.sendTo(request("OPTIONS", "sip:bob@127.0.0.1", "SIP/2.0/UDP " + me + ";branch=z9hG4bKe"),
                           kOurPort));
    const Seen last = waitNth(SipTrnsp_Recv_Msg_Ind, n + 1);
    EXPECT_NE(last.text.find("z9hG4bKe"), std::string::npos);
    rig.settle();
    EXPECT_EQ(Recorder::get().all(SipTrnsp_Recv_Msg_Ind).size(), n + 1);
}

TEST_F(SipTrnspTest, OverUdpASendIsConfirmedWithItsDestinationAndTheAnswerComesBack) {
    configure(baseConfig(kOurPort, kOurPort));
    Sock far;
    ASSERT_TRUE(far.bindUdp(0));
    rig.send(request("OPTIONS", "sip:bob@127.0.0.1:" + std::to_string(far.port()), "SIP/2.0/UDP x;branch=z9hG4bKs1",
                     "Contact: <sip:alice@127.0.0.1;transport=tcp>\r\n"),
             3);
    int from = 0;
    const std::string req = far.recv(10000, &from);
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(from, kOurPort);
    // Our sent-by, transport, advertised port and rport; the Contact carries
    // no transport for UDP and our port.
    const std::string via = header(req, "Via");
    EXPECT_EQ(via.rfind("SIP/2.0/UDP ", 0), 0u) << via;
    EXPECT_NE(via.find(":" + std::to_string(kOurPort) + ";branch=z9hG4bKs1;rport"), std::string::npos) << via;
    EXPECT_EQ(header(req, "Contact"), "<sip:alice@127.0.0.1:" + std::to_string(kOurPort) + ">");
    const Seen cnf = waitNth(SipTrnsp_Send_Msg_Cnf, 1);
    EXPECT_EQ(cnf.transId, 3);
    EXPECT_EQ(cnf.addr, "127.0.0.1:" + std::to_string(far.port()));

    ASSERT_TRUE(far.sendTo(answer200(req), kOurPort));
    const Seen rsp = waitNth(SipTrnsp_Recv_Msg_Ind, 1);
    EXPECT_EQ(rsp.text.rfind("SIP/2.0 200 OK", 0), 0u);
}

TEST_F(SipTrnspTest, OverTcpItConnectsWritesAndReadsTheAnswerOnTheSameConnection) {
    configure(baseConfig(kOurPort, kOurPort));
    Sock listener;
    ASSERT_TRUE(listener.listenTcp(0));
    const std::string uri = "sip:bob@127.0.0.1:" + std::to_string(listener.port()) + ";transport=tcp";
    rig.send(request("OPTIONS", uri, "SIP/2.0/UDP x;branch=z9hG4bKt1"), 4);
    rig.send(request("MESSAGE", uri, "SIP/2.0/UDP x;branch=z9hG4bKt2", "", 2), 5);
    std::unique_ptr<Sock> conn = listener.accept();
    ASSERT_TRUE(conn);
    // Both on the one connection, one after the other.
    const std::string both = conn->recvUntil("z9hG4bKt2");
    const size_t second = both.find("MESSAGE sip:");
    ASSERT_NE(second, std::string::npos) << both;
    const std::string first = both.substr(0, second);
    EXPECT_EQ(header(first, "Via").rfind("SIP/2.0/TCP ", 0), 0u) << first;
    waitNth(SipTrnsp_Send_Msg_Cnf, 2);
    // The answers, in one write, come back as two messages.
    ASSERT_TRUE(conn->write(answer200(first) + answer200(both.substr(second))));
    const Seen a = waitNth(SipTrnsp_Recv_Msg_Ind, 2);
    EXPECT_NE(a.text.find("MESSAGE"), std::string::npos);

    // A reset confirms only after the socket handler closed everything: the
    // connection is gone and the listening port is free again by then.
    Recorder::get().clear();
    rig.post(SIP_Reset_To_Idle_Req, kTransport, kLayer, nullptr, 0);
    ASSERT_TRUE(Recorder::get().waitFor(SIP_Reset_To_Idle_Cnf));
    EXPECT_TRUE(conn->waitClosed(2000)) << "the connection outlived the reset";
    Sock again;
    EXPECT_TRUE(again.listenTcp(kOurPort)) << "the listener outlived the reset";
    again.close();
    // Configured again for the fixture's own reset.
    configure(baseConfig(kOurPort, kOurPort));
}

TEST_F(SipTrnspTest, AnAcceptedConnectionDeliversEveryMessageAndAnswersOnIt) {
    configure(baseConfig(kOurPort, kOurPort));
    Sock far;
    ASSERT_TRUE(far.connectTcp(kOurPort));
    const std::string a = request("OPTIONS", "sip:bob@127.0.0.1", "SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKc1");
    const std::string b = request("INFO", "sip:bob@127.0.0.1", "SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKc2", "", 2);
    // Cut inside the second message's header: the rest comes with the next read.
    const std::string both = a + b;
    ASSERT_TRUE(far.write(both.substr(0, a.size() + 20)));
    waitNth(SipTrnsp_Recv_Msg_Ind, 1);
    ASSERT_TRUE(far.write(both.substr(a.size() + 20)));
    const Seen second = waitNth(SipTrnsp_Recv_Msg_Ind, 2);
    EXPECT_EQ(second.text.rfind("INFO sip:bob@127.0.0.1 SIP/2.0", 0), 0u);
    // Received over TCP: the 400 for a mismatch goes back on the connection.
    ASSERT_TRUE(far.write(request("BYE", "sip:bob@127.0.0.1", "SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKc3", "", 3,
                                  "INFO")));
    const std::string answer = far.recvUntil("\r\n\r\n");
    EXPECT_EQ(answer.rfind("SIP/2.0 400 Primary request validation failed", 0), 0u) << answer;
}

TEST_F(SipTrnspTest, ARefusedConnectionRejectsTheMessageWithOne) {
    configure(baseConfig(kOurPort, kOurPort));
    Sock closed;
    ASSERT_TRUE(closed.listenTcp(0));
    const int port = closed.port();
    closed.close();
    rig.send(request("OPTIONS", "sip:bob@127.0.0.1:" + std::to_string(port) + ";transport=tcp",
                     "SIP/2.0/UDP x;branch=z9hG4bKf1"),
             6);
    const Seen rej = waitNth(SipTrnsp_Send_Msg_Rej, 1);
    EXPECT_EQ(rej.transId, 6);
    EXPECT_EQ(rej.exception, SIPEXC_CONNECT);
    EXPECT_EQ(rej.addr, "127.0.0.1:" + std::to_string(port));
}

// The full species configuration runs the transport, the layer and the
// transactions themselves, each in its first state.
TEST(SipTrnspFullConfig, TheTransportLayerAndTransactionsRunInTheFullConfiguration) {
    fsmcfg_selectSpeciesConfig(FSMCFG_FULL);
    ASSERT_EQ(start_zul_icemodule(), 0);
    EXPECT_STREQ(fsm_getStateName(kTransport), "Idle");
    EXPECT_STREQ(fsm_getStateName(kLayer), "Idle");
    EXPECT_STREQ(fsm_getStateName(FsmAddr{SPEC_SipTrans, 29}), "Created");
    EXPECT_NE(SipTrnsp_getLocalAddr(0), nullptr);
    EXPECT_EQ(SipTrnsp_getLocalAddr(2), nullptr);
    stop_zul_icemodule();
    fsmcfg_selectSpeciesConfig(FSMCFG_REDUCED);
    EXPECT_EQ(SipTrnsp_getLocalAddr(0), nullptr) << "read after the species went";
}

}  // namespace
