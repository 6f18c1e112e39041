// The transaction machines on the manual clock, between a recording layer,
// user and transport: resend schedules, time-outs, the ACK of a failure, the
// one-time retry of exception 7, cancellation and the server side's resends.
// Every test ends with the runtime's resource check.
#include <glib.h>

#include <string>
#include <vector>

#include "SipTransHarness.h"

namespace {

using siptest::Harness;
using siptest::kLayer;
using siptest::kTransport;
using siptest::kUa;
using siptest::parse;
using siptest::Seen;

// Two Via lines and a Route are here for the ACK test: the ACK has to carry the top branch and the
// Route but not the far Via. The To has no tag, so a tag in the ACK can only come from the answer.
const char kInvite[] =
    "INVITE sip:bob@192.0.2.9 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinv1\r\n"
    "Via: SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bKfar\r\n"
    "From: <sip:alice@192.0.2.1>;tag=a1\r\n"
    "To: <sip:bob@192.0.2.9>\r\n"
    "Call-ID: c1@192.0.2.1\r\n"
    "CSeq: 4 INVITE\r\n"
    "Route: <sip:proxy.example.net;lr>\r\n"
    "Contact: <sip:alice@192.0.2.1>\r\n"
    "Max-Forwards: 70\r\n"
    "Content-Length: 0\r\n\r\n";

// Via, From and Call-ID are always those of kInvite, whatever the method. That is enough here
// because toTrans addresses the instance directly instead of looking a transaction up. The default
// CSeq 4 fits kInvite; answers to request() pass 9.
std::string response(int status, const char* reason, const char* method, const char* toTag = "b486", int cseq = 4) {
    return std::string("SIP/2.0 ") + std::to_string(status) + " " + reason +
           "\r\n"
           "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinv1\r\n"
           "From: <sip:alice@192.0.2.1>;tag=a1\r\n"
           "To: <sip:bob@192.0.2.9>;tag=" +
           toTag +
           "\r\n"
           "Call-ID: c1@192.0.2.1\r\n"
           "CSeq: " +
           std::to_string(cseq) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
}

// The transport argument changes the Via text only; whether a transaction behaves as over a stream
// is set through Harness::script.reliable.
std::string request(const char* method, const char* transport = "UDP") {
    return std::string(method) + " sip:bob@192.0.2.9 SIP/2.0\r\nVia: SIP/2.0/" + transport +
           " 192.0.2.1:5060;branch=z9hG4bKreq1\r\n"
           "From: <sip:alice@192.0.2.1>;tag=a1\r\nTo: <sip:bob@192.0.2.9>\r\nCall-ID: c2@192.0.2.1\r\n"
           "CSeq: 9 " +
           method + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

std::vector<uint64_t> sendTimes(const std::vector<Seen>& sends) {
    std::vector<uint64_t> t;
    for (const Seen& s : sends) t.push_back(s.ms);
    return t;
}

// Gives each test a fresh runtime with configured transactions and a recorder in the layer's
// place. The tests therefore play the layer themselves: they pass requests and answers to an
// instance they pick, and confirm its end in expectTerminated.
class SipTransTest : public ::testing::Test {
protected:
    Harness h;
    void SetUp() override {
        h.start(false);
        // Configured one by one, as the layer does; each confirms to the layer.
        const SipConfig cfg = siptest::configAddrs();
        for (uint32_t i = 0; i < SIPTRANS_COUNT; ++i)
            h.post(SIP_Int_Config_Req, FsmAddr{SPEC_SipTrans, i}, kLayer, &cfg, sizeof cfg);
        h.settle();
        ASSERT_EQ(h.seen(SIP_Config_Cnf).size(), size_t(SIPTRANS_COUNT));
        // Without this the configuration confirmations would stay among the records the test looks
        // at.
        h.clear();
    }
    void TearDown() override { h.stop(); }

    std::string stateOf(int instance) { return fsm_getStateName(FsmAddr{SPEC_SipTrans, uint32_t(instance)}); }

    // The end of a transaction: the layer and the transport are told, once each.
    void expectTerminated(int instance) {
        // Counts run over the records since the last clear, so a test that ends several
        // transactions has to clear between them.
        const auto term = h.seen(SIPTrans_Term_Ind);
        ASSERT_EQ(term.size(), 1u);
        EXPECT_EQ(term[0].transId, instance);
        EXPECT_EQ(term[0].at, SPEC_SipTrLay);
        ASSERT_EQ(h.seen(SipTrnsp_Trans_Term_Req).size(), 1u);
        EXPECT_EQ(stateOf(instance), "Terminated");
        // The instance stays in Terminated until the layer answers; SIPTrans_Term_Res is what
        // returns it to Idle.
        const SipTransTerm res{instance};
        h.post(SIPTrans_Term_Res, FsmAddr{SPEC_SipTrans, uint32_t(instance)}, kLayer, &res, sizeof res);
        h.settle();
        EXPECT_EQ(stateOf(instance), "Idle");
    }
};

// The wait starts at 500 ms and doubles: 500, 1000, 2000, 4000, 8000 and 16000 give sends up to
// 31500. The next would be due at 63500, but the time-out at 32000 comes first. Running on to
// 40000 shows that nothing more is sent or reported. Times are compared as absolute values, so the
// clock has to stand at 0 when the INVITE is posted.
TEST_F(SipTransTest, UnansweredInviteOverUdpDoublesItsIntervalAndTimesOutAt32s) {
    h.toTrans(29, SIPTrans_Send_Invite_Request, *parse(kInvite));
    h.advanceTo(40000);
    const auto sends = h.seen(SipTrnsp_Send_Msg_Req);
    EXPECT_EQ(sendTimes(sends), (std::vector<uint64_t>{0, 500, 1500, 3500, 7500, 15500, 31500}));
    for (size_t i = 0; i < sends.size(); ++i) {
        EXPECT_EQ(sends[i].retransCount, i) << i;
        EXPECT_EQ(sends[i].text, sends[0].text);
        EXPECT_EQ(sends[i].userRef, 7);
    }
    const auto rej = h.seen(SIPTrans_Rej);
    ASSERT_EQ(rej.size(), 1u);
    EXPECT_EQ(rej[0].exception, SIPEXC_TIMEOUT);
    EXPECT_EQ(rej[0].ms, 32000u);
    EXPECT_EQ(rej[0].at, SPEC_SipUa);
    EXPECT_EQ(rej[0].userRef, 7);
    expectTerminated(29);
}

TEST_F(SipTransTest, ATimerAlreadyQueuedWhenItIsStoppedIsDropped) {
    h.toTrans(29, SIPTrans_Send_Invite_Request, *parse(kInvite));
    h.advanceTo(31999);
    // The 180 is queued first; timer B fires behind it before the loop gets to either.
    h.toTrans(29, SIPTrans_Recv_Invite_Response, *parse(response(180, "Ringing", "INVITE")));
    // Called directly because advanceTo settles first, which would handle the 180 and stop timer B
    // before it could fire. This way the expiry is already in the queue behind the 180 when the
    // 180 stops the timer.
    sys_manualClockFireNext(32000);
    h.settle();
    EXPECT_EQ(h.seen(SIPTrans_Prov_Cnf).size(), 1u);
    EXPECT_TRUE(h.seen(SIPTrans_Rej).empty()) << "a timer stopped by the answer must not end the call";
    EXPECT_EQ(stateOf(29), "Client_Invite_Proceeding");
    // Its own 180-s timer still ends it.
    h.advanceTo(32000 + 180000);
    // The 180 was handled with the clock at 32000, so its 180 s run out at 212000. One rejection
    // in all also shows that the dropped expiry did not surface later.
    ASSERT_EQ(h.seen(SIPTrans_Rej).size(), 1u);
    expectTerminated(29);
}

// The wait doubles only up to 4 s: 500, 1000, 2000, 4000, 4000 and so on, which gives 7500, 11500
// and on to 31500. With the 100 at 600 the send at 1500 still comes, then 5500 and every 4 s to
// 29500; the next, 33500, is past the time-out. That stays at 32 s in each case.
TEST_F(SipTransTest, NonInviteResendsAreCappedAndSlowToT2AfterAProvisional) {
    struct Case {
        const char* name;
        bool reliable;
        int64_t provisionalAt;  // -1: none
        std::vector<uint64_t> sends;
    } cases[] = {
        {"udp, no answer", false, -1, {0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}},
        // The 1xx comes while the 500-ms timer runs; from the next resend on the interval is 4 s.
        {"udp, 100 at 0.6 s", false, 600, {0, 500, 1500, 5500, 9500, 13500, 17500, 21500, 25500, 29500}},
        {"tcp, no answer", true, -1, {0}},
    };
    int instance = 29;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.clear();
        Harness::script.reliable = c.reliable;
        // The clock runs on from case to case (the second starts at 40000), so times are taken
        // relative to t0.
        const uint64_t t0 = sys_manualClockNow();
        h.toTrans(instance, SIPTrans_Send_Regular_Request, *parse(request("MESSAGE")));
        if (c.provisionalAt >= 0) {
            h.advanceTo(t0 + uint64_t(c.provisionalAt));
            h.toTrans(instance, SIPTrans_Recv_Regular_Response, *parse(response(100, "Trying", "MESSAGE", "x", 9)));
        }
        h.advanceTo(t0 + 40000);
        std::vector<uint64_t> rel;
        for (uint64_t t : sendTimes(h.seen(SipTrnsp_Send_Msg_Req))) rel.push_back(t - t0);
        EXPECT_EQ(rel, c.sends);
        const auto rej = h.seen(SIPTrans_Rej);
        ASSERT_EQ(rej.size(), 1u);
        EXPECT_EQ(rej[0].exception, SIPEXC_TIMEOUT);
        EXPECT_EQ(rej[0].ms - t0, 32000u);
        EXPECT_EQ(h.seen(SIPTrans_Prov_Cnf).size(), c.provisionalAt >= 0 ? 1u : 0u);
        expectTerminated(instance);
        --instance;
    }
}

// The same exchange over both transports: the failure reaches the user once and the transaction
// sends the ACK itself. Over a stream it ends there; over UDP it stays to answer repeats, then
// ends 5 s after the first 486.
TEST_F(SipTransTest, AFailedInviteIsAckedWithTheAnswersToTagAndTheSameAckAnswersARepeat) {
    struct Case {
        const char* name;
        bool reliable;
    } cases[] = {{"udp", false}, {"tcp", true}};
    int instance = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.clear();
        Harness::script.reliable = c.reliable;
        const uint64_t t0 = sys_manualClockNow();
        h.toTrans(instance, SIPTrans_Send_Invite_Request, *parse(kInvite));
        h.advanceTo(t0 + 200);
        h.toTrans(instance, SIPTrans_Recv_Invite_Response, *parse(response(486, "Busy Here", "INVITE")));
        h.settle();

        const auto cnf = h.seen(SIPTrans_Cnf);
        ASSERT_EQ(cnf.size(), 1u);
        EXPECT_NE(cnf[0].text.find("SIP/2.0 486 Busy Here"), std::string::npos);
        auto sends = h.seen(SipTrnsp_Send_Msg_Req);
        // The INVITE and its ACK; t0 + 200 comes before the first resend at 500, so nothing else
        // can be among them.
        ASSERT_EQ(sends.size(), 2u);
        const std::string ack = sends[1].text;
        EXPECT_EQ(ack.rfind("ACK sip:bob@192.0.2.9 SIP/2.0\r\n", 0), 0u) << ack;
        EXPECT_NE(ack.find("tag=b486"), std::string::npos) << ack;
        EXPECT_NE(ack.find("CSeq: 4 ACK"), std::string::npos) << ack;
        EXPECT_NE(ack.find("branch=z9hG4bKinv1"), std::string::npos) << ack;
        EXPECT_EQ(ack.find("z9hG4bKfar"), std::string::npos) << "only the top Via: " << ack;
        EXPECT_NE(ack.find("Route: <sip:proxy.example.net;lr>"), std::string::npos) << ack;
        EXPECT_NE(ack.find("Call-ID: c1@192.0.2.1"), std::string::npos) << ack;

        if (c.reliable) {
            expectTerminated(instance);  // no wait for repeats over a stream
        } else {
            EXPECT_EQ(stateOf(instance), "Client_Invite_Completed");
            h.advanceBy(1000);
            h.toTrans(instance, SIPTrans_Recv_Invite_Response, *parse(response(486, "Busy Here", "INVITE")));
            h.settle();
            sends = h.seen(SipTrnsp_Send_Msg_Req);
            ASSERT_EQ(sends.size(), 3u);
            EXPECT_EQ(sends[2].text, ack);
            EXPECT_EQ(h.seen(SIPTrans_Cnf).size(), 1u);  // the repeat is not reported again
            // The 5 s count from the first 486 at t0 + 200. The repeat at t0 + 1200 does not
            // restart them, so the end is at t0 + 5200 and not t0 + 6200.
            h.advanceTo(t0 + 200 + 4999);
            EXPECT_TRUE(h.seen(SIPTrans_Term_Ind).empty());
            h.advanceTo(t0 + 200 + 5000);
            expectTerminated(instance);
        }
        --instance;
    }
}

TEST_F(SipTransTest, AnAuthenticationChallengeCarriesTheRequestAndTheAnswer) {
    h.toTrans(29, SIPTrans_Send_Regular_Request, *parse(request("REGISTER")));
    h.settle();
    h.toTrans(29, SIPTrans_Recv_Regular_Response,
              *parse(response(407, "Proxy Authentication Required", "REGISTER", "p1", 9)));
    h.settle();
    const auto ch = h.seen(SIPTrans_Auth_Challenge);
    ASSERT_EQ(ch.size(), 1u);
    EXPECT_EQ(ch[0].text.rfind("REGISTER sip:bob@192.0.2.9", 0), 0u);
    EXPECT_EQ(ch[0].text2.rfind("SIP/2.0 407", 0), 0u);
    EXPECT_EQ(ch[0].userRef, 7);
    // The challenge takes the place of SIPTrans_Cnf; the user must not get the 407 twice.
    EXPECT_TRUE(h.seen(SIPTrans_Cnf).empty());
    h.advanceBy(5000);  // timer K over UDP
    expectTerminated(29);
}

TEST_F(SipTransTest, CancelStopsTheResendsOfACallingInviteAndLimitsAProceedingOne) {
    // Calling: no resends once cancelled; timer B still ends it.
    h.toTrans(29, SIPTrans_Send_Invite_Request, *parse(kInvite));
    h.advanceTo(600);  // one resend at 0.5 s
    h.postEmpty(SIPTrans_Canceled_Req, FsmAddr{SPEC_SipTrans, 29}, kLayer);
    h.advanceTo(31999);
    EXPECT_EQ(sendTimes(h.seen(SipTrnsp_Send_Msg_Req)), (std::vector<uint64_t>{0, 500}));
    EXPECT_TRUE(h.seen(SIPTrans_Rej).empty());
    h.advanceTo(32000);
    ASSERT_EQ(h.seen(SIPTrans_Rej).size(), 1u);
    expectTerminated(29);

    // Proceeding: 180 s after the first answer, but 30 s once cancelled.
    h.clear();
    const uint64_t t0 = sys_manualClockNow();
    h.toTrans(28, SIPTrans_Send_Invite_Request, *parse(kInvite));
    h.advanceTo(t0 + 100);
    h.toTrans(28, SIPTrans_Recv_Invite_Response, *parse(response(180, "Ringing", "INVITE")));
    h.advanceTo(t0 + 60000);
    EXPECT_EQ(h.seen(SIPTrans_Prov_Cnf).size(), 1u);
    EXPECT_EQ(h.seen(SipTrnsp_Send_Msg_Req).size(), 1u);  // no resends once answered
    EXPECT_TRUE(h.seen(SIPTrans_Rej).empty());
    // Cancelled at t0 + 60000, so the end moves to t0 + 90000; without the cancel it would be t0 +
    // 180100.
    h.postEmpty(SIPTrans_Canceled_Req, FsmAddr{SPEC_SipTrans, 28}, kLayer);
    h.advanceTo(t0 + 89999);
    EXPECT_TRUE(h.seen(SIPTrans_Rej).empty());
    h.advanceTo(t0 + 90000);
    const auto rej = h.seen(SIPTrans_Rej);
    ASSERT_EQ(rej.size(), 1u);
    EXPECT_EQ(rej[0].exception, SIPEXC_TIMEOUT);
    expectTerminated(28);
}

TEST_F(SipTransTest, TransportRefusalsEndTheTransactionExceptNoDnsClientWhichIsRetried) {
    struct Case {
        const char* name;
        int exception;
        bool retried;
    } cases[] = {{"no dns client", SIPEXC_NO_DNS_CLIENT, true},
                 {"refused", SIPEXC_CONNECT, false},
                 {"tls failed", SIPEXC_TLS_BAD_INPUT, false}};
    int instance = 29;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.clear();
        // One refusal for the first send. A retry finds the list empty and is confirmed, so the
        // retried case goes on normally.
        Harness::script.refusals = {c.exception};
        const uint64_t t0 = sys_manualClockNow();
        h.toTrans(instance, SIPTrans_Send_Invite_Request, *parse(kInvite));
        h.advanceTo(t0 + 499);
        // At 499 ms just the refused send is there in each case: the retry waits for 500 ms, and a
        // transaction that has ended sends no more.
        EXPECT_EQ(h.seen(SipTrnsp_Send_Msg_Req).size(), 1u);
        h.advanceTo(t0 + 500);
        if (c.retried) {
            EXPECT_EQ(sendTimes(h.seen(SipTrnsp_Send_Msg_Req)), (std::vector<uint64_t>{t0, t0 + 500}));
            EXPECT_TRUE(h.seen(SIPTrans_Rej).empty());
            EXPECT_EQ(stateOf(instance), "Client_Invite_Calling");
            // Answered from here as usual.
            h.toTrans(instance, SIPTrans_Recv_Invite_Response, *parse(response(200, "OK", "INVITE")));
            h.settle();
            EXPECT_EQ(h.seen(SIPTrans_Cnf).size(), 1u);
        } else {
            const auto rej = h.seen(SIPTrans_Rej);
            ASSERT_EQ(rej.size(), 1u);
            EXPECT_EQ(rej[0].exception, c.exception);
            EXPECT_EQ(rej[0].ms, t0);
        }
        // Both branches end here: the 200 ends the INVITE transaction at once, with no wait for
        // repeats, just as a refusal does.
        expectTerminated(instance);
        --instance;
    }
}

TEST_F(SipTransTest, AServerRepeatsItsLastAnswerToARepeatedRequest) {
    // Non-INVITE over UDP: the last 1xx while proceeding, the final answer once completed, for 32 s.
    auto req = parse(request("SUBSCRIBE"));
    h.toTrans(29, SIPTrans_Recv_Regular_Request, *req);
    h.settle();
    const auto ind = h.seen(SIPTrans_Ind);
    ASSERT_EQ(ind.size(), 1u);
    // toTrans passes 7 by default, yet the indication has -1: a server transaction has no user
    // reference until the user's answer brings one, here 55.
    EXPECT_EQ(ind[0].userRef, -1);
    EXPECT_EQ(ind[0].transId, 29);

    h.toTrans(29, SIPTrans_Send_Regular_Response, *parse(response(100, "Trying", "SUBSCRIBE", "s1", 9)), 55);
    h.settle();
    EXPECT_EQ(stateOf(29), "Server_Regular_Proceeding");
    h.toTrans(29, SIPTrans_Recv_Regular_Request, *req);
    h.settle();
    auto sends = h.seen(SipTrnsp_Send_Msg_Req);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[1].text, sends[0].text);
    EXPECT_EQ(sends[1].userRef, 55);

    h.toTrans(29, SIPTrans_Send_Regular_Response, *parse(response(200, "OK", "SUBSCRIBE", "s1", 9)), 55);
    h.settle();
    EXPECT_EQ(stateOf(29), "Server_Regular_Completed");
    const uint64_t done = sys_manualClockNow();
    h.toTrans(29, SIPTrans_Recv_Regular_Request, *req);
    h.settle();
    sends = h.seen(SipTrnsp_Send_Msg_Req);
    // Two sends of the 100 and two of the 200; after the final answer a repeated request gets
    // sends[2] again, no longer the 100.
    ASSERT_EQ(sends.size(), 4u);
    EXPECT_EQ(sends[3].text, sends[2].text);
    EXPECT_EQ(sends[3].text.rfind("SIP/2.0 200 OK", 0), 0u);
    h.advanceTo(done + 31999);
    EXPECT_TRUE(h.seen(SIPTrans_Term_Ind).empty());
    h.advanceTo(done + 32000);
    expectTerminated(29);
}

TEST_F(SipTransTest, AnInviteServerResendsItsFailureUntilAckedAndThenWaitsTimerI) {
    auto req = parse(request("INVITE"));
    h.toTrans(29, SIPTrans_Recv_Invite_Request, *req);
    h.settle();
    const uint64_t t0 = sys_manualClockNow();
    h.toTrans(29, SIPTrans_Send_Invite_Response, *parse(response(603, "Decline", "INVITE", "d1", 9)), 3);
    // Resent at 0.5, 1.5, 3.5 s (capped doubling) until the ACK comes at 4 s.
    h.advanceTo(t0 + 4000);
    // The waits are 500, 1000 and 2000 ms; the next is 4000, so a fifth send would be due at t0 +
    // 7500 if the ACK did not stop it.
    EXPECT_EQ(sendTimes(h.seen(SipTrnsp_Send_Msg_Req)), (std::vector<uint64_t>{t0, t0 + 500, t0 + 1500, t0 + 3500}));
    std::string ack = request("ACK");
    h.toTrans(29, SIPTrans_Recv_Ack, *parse(ack));
    h.settle();
    EXPECT_EQ(stateOf(29), "Server_Invite_Confirmed");
    // Passes t0 + 7500, where the resend would have been, and stops 1 ms before the end: the ACK
    // at 4000 plus 5 s gives 9000.
    h.advanceTo(t0 + 8999);
    EXPECT_EQ(h.seen(SipTrnsp_Send_Msg_Req).size(), 4u);
    EXPECT_TRUE(h.seen(SIPTrans_Term_Ind).empty());
    h.advanceTo(t0 + 9000);
    expectTerminated(29);
    EXPECT_TRUE(h.seen(SIPTrans_Rej).empty());  // a server ends without telling the user
}

}  // namespace
