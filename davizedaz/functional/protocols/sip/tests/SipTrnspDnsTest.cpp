// Where a request to a host name goes, against dnsmasq on 127.0.0.1:53 (the
// runner points resolv.conf at it): SRV "sips" then "sip", then address
// records on the transport's default port; a named port means address
// records on it alone. Every target is 127.0.0.1 on a port of its own, where
// a listener of the test shows which record was used.
#include <gtest/gtest.h>

#include <string>

#include "SipTrnspRig.h"
#include "TestDnsmasq.h"
#include "sockhandler/dnsresolver.h"

using namespace trnsptest;

namespace {

dnstest::Dnsmasq g_dnsmasq;
Sock g_silent;

class SipTrnspDnsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Questions about slow.test go to a server that reads them and never answers.
        ASSERT_TRUE(g_silent.bindUdp(5353));
        ASSERT_TRUE(g_dnsmasq.start("/tmp/siptrnsp-dns-XXXXXX",
                                    "127.0.0.1 target.test\n127.0.0.1 plain.test\n127.0.0.1 withsrv.test\n",
                                    {"--srv-host=_sip._tcp.order.test,target.test,5093,0,10",
                                     "--srv-host=_sips._tcp.both.test,target.test,5095,0,10",
                                     "--srv-host=_sip._tcp.both.test,target.test,5096,0,10",
                                     "--srv-host=_sip._tcp.withsrv.test,target.test,5097,0,10",
                                     "--server=/slow.test/127.0.0.1#5353"},
                                    false))
            << "dnsmasq did not start";
        // Ready once it answers: a look-up of the test's own, before any test asks.
        bool answers = false;
        for (int i = 0; i < scaled(100) && !answers; ++i) {
            DnsAddrTab probe{};
            answers = dnsresolver_gio_srvlookup(&probe, "sip", "tcp", "order.test", 0) > 0;
            if (!answers) usleep(50000);
        }
        ASSERT_TRUE(answers) << "dnsmasq does not answer";
    }
    static void TearDownTestSuite() {
        g_dnsmasq.stop();
        g_silent.close();
    }
    void SetUp() override {
        rig.start();
        SipConfig cfg = baseConfig(5160, 5160);
        cfg.profile.eDefaultTransport = SIP_DT_TLS_TCP;  // TLS not available: TCP, SRV asked for sips first
        cfg.bTlsAvailable = 0;
        rig.configure(cfg);
        ASSERT_TRUE(Recorder::get().waitFor(SIP_Config_Cnf));
    }
    void TearDown() override { rig.stop(); }
    Rig rig;
};

TEST_F(SipTrnspDnsTest, ARequestGoesWhereTheRecordsSayInTheirOrder) {
    struct Case {
        const char* name;
        std::string uri;
        int port;  // where it arrives
    } cases[] = {
        {"no sips record: the sip one", "sip:bob@order.test", 5093},
        {"sips before sip", "sip:bob@both.test", 5095},
        {"no SRV: address records on 5060", "sip:bob@plain.test", 5060},
        {"a named port: address records on it, SRV unasked", "sip:bob@withsrv.test:5094", 5094},
    };
    int trans = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sock listener;
        ASSERT_TRUE(listener.listenTcp(c.port));
        const std::string branch = "z9hG4bKdns" + std::to_string(++trans);
        rig.send(request("OPTIONS", c.uri, "SIP/2.0/UDP x;branch=" + branch), trans);
        std::unique_ptr<Sock> conn = listener.accept();
        ASSERT_TRUE(conn) << "nothing arrived on " << c.port;
        const std::string got = conn->recvUntil(branch);
        EXPECT_NE(got.find("OPTIONS " + c.uri + " SIP/2.0"), std::string::npos) << got;
        EXPECT_EQ(header(got, "Via").rfind("SIP/2.0/TCP ", 0), 0u) << got;
        Seen cnf;
        ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Send_Msg_Cnf, size_t(trans), 10000, &cnf));
        EXPECT_EQ(cnf.addr, "127.0.0.1:" + std::to_string(c.port));
    }
    // A name nobody knows: exception 1.
    rig.send(request("OPTIONS", "sip:bob@nowhere.test", "SIP/2.0/UDP x;branch=z9hG4bKdnsx"), 20);
    Seen rej;
    ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Send_Msg_Rej, 1, 20000, &rej));
    EXPECT_EQ(rej.transId, 20);
    EXPECT_EQ(rej.exception, SIPEXC_CONNECT);
}

TEST_F(SipTrnspDnsTest, AResponseToAViaHostNameGoesToItsAddressRecordsOnTheViaPort) {
    Sock far;
    ASSERT_TRUE(far.bindUdp(5094));
    const std::string req = request("OPTIONS", "sip:bob@127.0.0.1", "SIP/2.0/UDP plain.test:5094;branch=z9hG4bKrsp");
    rig.send(answer200(req), 9);
    const std::string got = far.recv();
    EXPECT_EQ(got.rfind("SIP/2.0 200 OK", 0), 0u) << got;
    Seen cnf;
    ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Send_Msg_Cnf, 1, 10000, &cnf));
    EXPECT_EQ(cnf.addr, "127.0.0.1:5094");
}

TEST_F(SipTrnspDnsTest, ASilentResolverHoldsUpNothingElse) {
    rig.send(request("OPTIONS", "sip:bob@slow.test", "SIP/2.0/UDP x;branch=z9hG4bKslow"), 1);
    Sock far;
    ASSERT_TRUE(far.bindUdp(0));
    rig.send(request("OPTIONS", "sip:bob@127.0.0.1:" + std::to_string(far.port()) + ";transport=udp",
                     "SIP/2.0/UDP x;branch=z9hG4bKfast"),
             2);
    // Sent and confirmed while the look-up still waits for its server.
    EXPECT_NE(far.recv(2000).find("z9hG4bKfast"), std::string::npos);
    Seen cnf;
    ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Send_Msg_Cnf, 1, 2000, &cnf));
    EXPECT_EQ(cnf.transId, 2);
    EXPECT_TRUE(Recorder::get().all(SipTrnsp_Send_Msg_Rej).empty());
    // The fixture's reset drops the waiting look-up; its late answer finds nothing.
}

}  // namespace
