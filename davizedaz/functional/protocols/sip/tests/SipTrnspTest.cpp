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

// A far end's request with one header line replaced (the name and what follows it).
std::string withLine(std::string text, const std::string& name, const std::string& line) {
    const size_t at = text.find("\r\n" + name + ":");
    if (at == std::string::npos) return text;
    const size_t end = text.find("\r\n", at + 2);
    return text.replace(at + 2, end - at - 2, line);
}

// Malformed messages from a far end, over UDP and over TCP: a request whose
// Via, From, To, Call-ID and CSeq can be read is answered 400 once, with a
// reason; anything else (and any response) is dropped. A well-formed request
// still arrives after each.
TEST_F(SipTrnspTest, AMalformedRequestIsAnswered400OnceWhenItCanBeAnsweredElseDropped) {
    configure(baseConfig(kOurPort, kOurPort));
    struct Case {
        const char* name;
        std::string method;
        std::string header;  // the line replaced, by its name
        std::string line;
        bool udpOnly;
        std::string reason;  // of the 400; empty: no answer at all
    } cases[] = {
        {"Call-ID with nothing before the @", "NOTIFY", "Call-ID", "Call-ID: @127.0.0.1", false,
         "(Call-ID) Invalid initial part of Call-ID"},
        {"Call-ID with nothing after the @", "OPTIONS", "Call-ID", "i: abc@", false,
         "(Call-ID) Invalid token after @ in Call-ID"},
        {"CSeq of another method", "NOTIFY", "CSeq", "CSeq: 4 INFO", false, "Primary request validation failed"},
        {"Max-Forwards not a number", "OPTIONS", "Max-Forwards", "Max-Forwards: many", false, "(Max-Forwards) "},
        {"Content-Length past the datagram", "MESSAGE", "Content-Length", "Content-Length: 40", true,
         "Message truncated due to unreliable transport"},
        // Nothing to answer with: a CSeq, Via or From that cannot be read.
        {"CSeq number not a number", "NOTIFY", "CSeq", "CSeq: x1 NOTIFY", false, ""},
        {"CSeq without a method", "NOTIFY", "CSeq", "CSeq: 5", false, ""},
        {"Via that does not decode", "OPTIONS", "Via", "Via: nonsense", false, ""},
        {"From that does not decode", "OPTIONS", "From", "From: <sip:alice@127.0.0.1", false, ""},
        {"Call-ID that cannot be written back", "OPTIONS", "Call-ID", "Call-ID: @a b", false, ""},
        // An ACK is never answered, whatever failed; neither is a response.
        {"ACK with a bad Call-ID", "ACK", "Call-ID", "Call-ID: @127.0.0.1", false, ""},
        {"ACK with Max-Forwards not a number", "ACK", "Max-Forwards", "Max-Forwards: many", false, ""},
        {"ACK with Content-Length past the datagram", "ACK", "Content-Length", "Content-Length: 40", true, ""},
        {"ACK whose CSeq names another method", "ACK", "CSeq", "CSeq: 1 INVITE", false, ""},
        {"response with a bad Call-ID", "", "Call-ID", "Call-ID: @127.0.0.1", false, ""},
    };
    size_t delivered = 0;
    int n = 0;
    for (const bool tcp : {false, true}) {
        for (const Case& c : cases) {
            if (tcp && c.udpOnly) continue;
            SCOPED_TRACE(std::string(c.name) + (tcp ? " over TCP" : " over UDP"));
            ++n;
            Sock far;
            ASSERT_TRUE(tcp ? far.connectTcp(kOurPort) : far.bindUdp(0));
            const std::string via = std::string(tcp ? "SIP/2.0/TCP" : "SIP/2.0/UDP") + " 127.0.0.1:" +
                                    std::to_string(tcp ? 5999 : far.port()) + ";branch=z9hG4bKm" + std::to_string(n);
            std::string text = c.method.empty()
                                   ? answer200(request("OPTIONS", "sip:bob@127.0.0.1", via))
                                   : request(c.method, "sip:bob@127.0.0.1", via);
            text = withLine(text, c.header, c.line);
            ASSERT_TRUE(tcp ? far.write(text) : far.sendTo(text, kOurPort));
            if (!c.reason.empty()) {
                const std::string answer = tcp ? far.recvUntil("\r\n\r\n") : far.recv();
                EXPECT_EQ(answer.rfind("SIP/2.0 400 " + c.reason, 0), 0u) << answer;
                const std::string callId = c.header == "Call-ID" ? c.line.substr(c.line.find(':') + 2)
                                                                 : header(text, "Call-ID");
                EXPECT_EQ(header(answer, "Call-ID"), callId) << answer;
                EXPECT_EQ(header(answer, "CSeq"), header(text, "CSeq")) << answer;
                EXPECT_NE(header(answer, "Via").find("branch=z9hG4bKm" + std::to_string(n)), std::string::npos)
                    << answer;
            }
            // Then a well-formed request, on a connection of its own over TCP
            // (one whose input failed reads nothing more).
            Sock next;
            ASSERT_TRUE(tcp ? next.connectTcp(kOurPort) : next.bindUdp(0));
            const std::string good =
                request("OPTIONS", "sip:bob@127.0.0.1",
                        std::string(tcp ? "SIP/2.0/TCP 127.0.0.1:5999" : "SIP/2.0/UDP 127.0.0.1:" +
                                                                              std::to_string(next.port())) +
                            ";branch=z9hG4bKg" + std::to_string(n));
            ASSERT_TRUE(tcp ? next.write(good) : next.sendTo(good, kOurPort));
            const Seen got = waitNth(SipTrnsp_Recv_Msg_Ind, ++delivered);
            EXPECT_NE(got.text.find("z9hG4bKg" + std::to_string(n)), std::string::npos) << got.text;
            // By now anything for the malformed one has been written: never a second answer.
            rig.settle();
            const std::string more = far.recv(0);
            EXPECT_TRUE(more.empty()) << more;
        }
    }
    rig.settle();
    EXPECT_EQ(Recorder::get().all(SipTrnsp_Recv_Msg_Ind).size(), delivered) << "a malformed one reached the layer";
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
