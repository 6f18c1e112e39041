// Registrations over the real transport species beside kamailio: UDP, TCP
// and TLS (a test CA, the registrar's name in its certificate), outbound
// keep-alives on a TCP flow, and two registrars of which one stops. Runs in
// a network namespace of its own (fixed ports).
#include "SipRegWireRig.h"

namespace {

using namespace regwire;

class SipRegWireTest : public WireTest {};

// Registered over each transport, kamailio holds the binding on that
// transport; the unregistration leaves kamailio's list empty.
TEST_F(SipRegWireTest, RegistersAndDeregistersOverUdpTcpAndTls) {
    struct Case {
        const char* name;
        int transport;
        Binding binding;
        const char* socket;  // kamailio's socket of the binding
    } cases[] = {
        {"udp", SIP_DT_UDP, {"127.0.0.1:5060", 5060, NET_PROTO_UDP, false}, "udp:127.0.0.1:5060"},
        {"tcp", SIP_DT_TCP, {"127.0.0.1:5060", 5060, NET_PROTO_TCP, false}, "tcp:127.0.0.1:5060"},
        {"tls", SIP_DT_TLS, {"127.0.0.1:5061", 5061, NET_PROTO_TCP, true}, "tls:127.0.0.1:5061"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) != "udp") {
            TearDown();
            SetUp();
        }
        Registrar kam(dir(c.name), 5060, false, pki, 5061);
        ASSERT_TRUE(kam.ready()) << kam.log();
        registerAlice(c.transport, {c.binding}, {}, false);
        ASSERT_TRUE(waitUntil([&] { return lastStatus(0) == SIP_REG_STATUS_REGISTERED; }))
            << "status " << lastStatus(0) << "\n" << kam.log();
        EXPECT_EQ(statuses(0).back().remaining, 30u);  // three quarters of kamailio's 40 s
        // The accepting answer came over TLS with the registrar's name verified, or in the clear.
        const auto servers = seen(SIP_Server_Status_Ind);
        ASSERT_FALSE(servers.empty());
        SipServerStatusInd ss{};
        memcpy(&ss, servers.back().bytes.data(), std::min(servers.back().bytes.size(), sizeof ss));
        EXPECT_EQ(ss.serverStatus, SIP_SERVER_STATUS_ANSWERING);
        EXPECT_EQ(ss.bSecure, c.binding.secure ? 1 : 0);
        EXPECT_EQ(ss.bTlsVerified, c.binding.secure ? 1 : 0);
        const std::string list = kam.bindings();
        EXPECT_NE(list.find("alice"), std::string::npos) << list;
        EXPECT_NE(list.find(c.socket), std::string::npos) << list;

        const size_t done = count(SIP_UnRegister_And_UnSubscribe_Cnf);
        post(SIP_UnRegister_And_UnSubscribe_Req, nullptr, 0);
        ASSERT_TRUE(waitUntil([&] { return count(SIP_UnRegister_And_UnSubscribe_Cnf) > done; }));
        EXPECT_EQ(lastStatus(0), SIP_REG_STATUS_INACTIVE);
        EXPECT_EQ(kam.bindings().find("alice"), std::string::npos) << kam.bindings();
    }
}

// Require "outbound" with Flow-Timer 25 over TCP: the flow sends its CR LF
// CR LF within 80..99 % of 25 s, kamailio's CR LF answers it, and the answer
// wait passes without the connection being reported lost.
TEST_F(SipRegWireTest, OutboundFlowKeepAlivesGoAtTheFlowTimerAndKamailioAnswersThem) {
    Registrar kam(dir("ob"), 5060, true);
    ASSERT_TRUE(kam.ready()) << kam.log();
    fsmtest::LogCapture capture;
    registerAlice(SIP_DT_TCP, {{"127.0.0.1:5060", 5060, NET_PROTO_TCP, false}}, {SIP_OPTION_OUTBOUND}, true);
    ASSERT_TRUE(waitUntil([&] { return lastStatus(0) == SIP_REG_STATUS_REGISTERED; })) << kam.log();
    EXPECT_TRUE(waitUntil([&] { return capture.contains("Starting keep-alive pings on 127.0.0.1:5060"); }));
    int scheduled = 0;
    for (int s = 20; s <= 24; ++s)
        if (capture.contains("keep-alive for 127.0.0.1:5060 in " + std::to_string(s) + " seconds")) scheduled = s;
    ASSERT_NE(scheduled, 0) << "the keep-alive was not scheduled within 80..99 % of 25 s";

    advance(uint64_t(scheduled) * 1000);
    ASSERT_TRUE(waitUntil([&] { return capture.contains("Noted incoming data on socket to 127.0.0.1:5060"); }))
        << "kamailio's answer was not taken";
    // Past the 10 s answer wait: answered, nothing is lost.
    advance(10000);
    waitUntil([&] { return lastStatus(0) == SIP_REG_STATUS_REGISTERED; });
    EXPECT_FALSE(failedWith(0, "Connection lost"));
    EXPECT_EQ(lastStatus(0), SIP_REG_STATUS_REGISTERED);
    EXPECT_NE(kam.bindings().find("alice"), std::string::npos);
}

// Two bindings over TCP to two kamailio instances: the one serving as default
// outbound proxy stops, its binding fails with "Connection lost" and requests
// go through the other.
TEST_F(SipRegWireTest, StoppingOneOfTwoRegistrarsFailsItsBindingAndMovesTheDefaultProxy) {
    std::unique_ptr<Registrar> kams[2] = {std::unique_ptr<Registrar>(new Registrar(dir("a"), 5060, true)),
                                          std::unique_ptr<Registrar>(new Registrar(dir("b"), 5062, true))};
    ASSERT_TRUE(kams[0]->ready()) << kams[0]->log();
    ASSERT_TRUE(kams[1]->ready()) << kams[1]->log();
    const std::vector<Binding> bindings = {{"127.0.0.1:5060", 5060, NET_PROTO_TCP, false},
                                           {"127.0.0.1:5062", 5062, NET_PROTO_TCP, false}};
    registerAlice(SIP_DT_TCP, bindings, {SIP_OPTION_OUTBOUND}, true);
    ASSERT_TRUE(waitUntil([&] {
        return lastStatus(0) == SIP_REG_STATUS_REGISTERED && lastStatus(1) == SIP_REG_STATUS_REGISTERED;
    })) << kams[0]->log() << kams[1]->log();

    const std::string first = probeDefaultProxy(31);
    int gone;
    if (first == "405 Method Not Allowed at 5060")
        gone = 0;
    else if (first == "405 Method Not Allowed at 5062")
        gone = 1;
    else
        FAIL() << "the MESSAGE got '" << first << "'";
    const int other = 1 - gone;
    kams[gone]->stop();
    ASSERT_TRUE(waitUntil([&] { return failedWith(gone, "Connection lost"); }))
        << "binding " << gone << " status " << lastStatus(gone);
    EXPECT_EQ(lastStatus(other), SIP_REG_STATUS_REGISTERED);
    EXPECT_FALSE(failedWith(other, "Connection lost"));
    EXPECT_EQ(probeDefaultProxy(32), "405 Method Not Allowed at " + std::to_string(bindings[other].port));
}

}  // namespace
