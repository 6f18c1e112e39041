// The transaction layer with the real transactions behind it and recording
// species as user and transport: the configuration chain, the allocation
// limits, identities of the three kinds, CANCEL matching, messages without a
// transaction and the 480 answers while a configuration waits.
#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "SipTransHarness.h"
#include "siptransmap.h"

namespace {

using siptest::Harness;
using siptest::kLayer;
using siptest::kTransport;
using siptest::kUa;
using siptest::parse;
using siptest::Seen;

// Builds a parsable request whose Via decides the transaction. An empty branch leaves the
// parameter out altogether. Call-ID follows the branch and the CSeq number is fixed at 5, so an
// ACK or CANCEL made with an INVITE's branch agrees with that INVITE in these fields too.
std::string request(const std::string& method, const std::string& branch, const std::string& sentBy = "192.0.2.1:5060",
                    const std::string& extraVia = "", const std::string& toTag = "") {
    std::string text = method + " sip:bob@192.0.2.9 SIP/2.0\r\nVia: SIP/2.0/UDP " + sentBy;
    if (!branch.empty()) text += ";branch=" + branch;
    text += extraVia + "\r\nFrom: <sip:alice@192.0.2.1>;tag=a1\r\nTo: <sip:bob@192.0.2.9>" +
            (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: call-" + branch + "\r\nCSeq: 5 " +
            (method == "ACK" || method == "CANCEL" ? "" : "") + method +
            "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    return text;
}

// The counterpart for answers: its Via repeats the default sent-by address of request(), and the
// method goes into CSeq, because a response has no method in its first line to match on.
std::string response(int status, const std::string& method, const std::string& branch) {
    return "SIP/2.0 " + std::to_string(status) + " X\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=" + branch +
           "\r\nFrom: <sip:alice@192.0.2.1>;tag=a1\r\nTo: <sip:bob@192.0.2.9>;tag=t9\r\nCall-ID: call-" + branch +
           "\r\nCSeq: 5 " + method + "\r\nContact: <sip:bob@192.0.2.9>\r\nContent-Length: 0\r\n\r\n";
}

// ---- the map alone ----------------------------------------------------------------------------

struct MapCase {
    const char* name;
    std::string text;
    // For a type of -1 the allocation must fail; otherwise this is the eType that the allocated
    // entry has to carry.
    int type;  // -1: no identity can be built
};

// A branch that starts with the seven characters z9hG4bK gives the new form, even with nothing
// behind them. One character less, or no branch, falls back to the old form.
TEST(SipTransMapTest, TheBranchChoosesTheServerIdentity) {
    // Gives ";p0=1" up to ";p16=1". With the old form this many parameters make the identity
    // impossible; with a proper branch the same Via is accepted.
    std::string seventeen;
    for (int i = 0; i < 17; ++i) seventeen += ";p" + std::to_string(i) + "=1";
    const MapCase cases[] = {
        {"cookie and more", request("INVITE", "z9hG4bKabc"), SIPTRANS_ID_TYPE_NEW_SERVER},
        {"cookie alone", request("INVITE", "z9hG4bK"), SIPTRANS_ID_TYPE_NEW_SERVER},
        {"cookie cut short", request("INVITE", "z9hG4b"), SIPTRANS_ID_TYPE_OLD_SERVER},
        {"no branch", request("INVITE", ""), SIPTRANS_ID_TYPE_OLD_SERVER},
        {"17 Via parameters, old form", request("INVITE", "", "192.0.2.1:5060", seventeen), -1},
        {"17 Via parameters, new form", request("INVITE", "z9hG4bKp", "192.0.2.1:5060", seventeen),
         SIPTRANS_ID_TYPE_NEW_SERVER},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh map for each case keeps the expected index the same and stops an earlier case
        // from matching a later lookup.
        std::unique_ptr<SipTransMap> map(new SipTransMap);
        SipTransMap_init(map.get());
        auto msg = parse(c.text);
        const int index = SipTransMap_allocate(map.get(), msg.get(), false);
        if (c.type < 0) {
            EXPECT_EQ(index, -1);
            // A refused allocation must not use up an entry, so the free count is still the full
            // number.
            EXPECT_EQ(map->iFreeCount, SIPTRANS_COUNT);
            continue;
        }
        ASSERT_EQ(index, SIPTRANS_COUNT - 1);  // the first one handed out is the highest
        EXPECT_EQ(map->aSipTransAddrs[index].Id.eType, c.type);
        EXPECT_EQ(SipTransMap_lookupByMsg(map.get(), msg.get(), false), index) << "a retransmission matches";
        EXPECT_EQ(SipTransMap_lookupByMsg(map.get(), msg.get(), true), -1) << "a server never matches our own";
    }
}

// Two entries are taken, 29 for the incoming INVITE and 28 for our own, and a table of messages is
// looked up against both. The lookups change nothing, so the cases do not depend on their order.
TEST(SipTransMapTest, WhatMatchesAServerAndAClientTransaction) {
    std::unique_ptr<SipTransMap> map(new SipTransMap);
    SipTransMap_init(map.get());
    const int server =
        SipTransMap_allocate(map.get(), parse(request("INVITE", "z9hG4bKsrv", "host.example.net:5060")).get(), false);
    const int client = SipTransMap_allocate(map.get(), parse(request("INVITE", "z9hG4bKcli")).get(), true);
    ASSERT_GE(server, 0);
    ASSERT_GE(client, 0);
    // For a server entry the host is compared without regard to letter case, the port plays no
    // part and the branch must be identical. An ACK counts as its INVITE, a BYE does not. A client
    // entry is found by a response whose branch and CSeq method both fit.
    struct Case {
        const char* name;
        std::string text;
        bool outgoing;
        int expected;
    } cases[] = {
        {"sent-by host in other letters", request("INVITE", "z9hG4bKsrv", "HOST.Example.NET:5060"), false, server},
        {"another sent-by port", request("INVITE", "z9hG4bKsrv", "host.example.net:5070"), false, server},
        {"another sent-by host", request("INVITE", "z9hG4bKsrv", "other.example.net:5060"), false, -1},
        {"branch in other letters", request("INVITE", "z9hG4bKSRV", "host.example.net:5060"), false, -1},
        {"ACK with the INVITE's branch", request("ACK", "z9hG4bKsrv", "host.example.net:5060"), false, server},
        {"ACK with a new branch (to a 2xx)", request("ACK", "z9hG4bKnew", "host.example.net:5060"), false, -1},
        {"BYE with the INVITE's branch", request("BYE", "z9hG4bKsrv", "host.example.net:5060"), false, -1},
        {"the client's answer", response(180, "INVITE", "z9hG4bKcli"), false, client},
        {"an answer for another method", response(200, "BYE", "z9hG4bKcli"), false, -1},
        {"a request with the client's branch coming in", request("INVITE", "z9hG4bKcli"), false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SipTransMap_lookupByMsg(map.get(), parse(c.text).get(), c.outgoing), c.expected);
    }
    // An outgoing CANCEL finds the INVITE it cancels, never itself.
    auto cancel = parse(request("CANCEL", "z9hG4bKcli"));
    // The CANCEL gets an entry of its own, with the same branch as the INVITE in 28. The special
    // lookup has to pass over it and return the INVITE's.
    const int own = SipTransMap_allocate(map.get(), cancel.get(), true);
    ASSERT_GE(own, 0);
    EXPECT_EQ(SipTransMap_lookupCancelTrans(map.get(), cancel.get()), client);
    EXPECT_EQ(SipTransMap_lookupCancelTrans(map.get(), parse(request("CANCEL", "z9hG4bKnone")).get()), -1);
    // Freed entries come back first.
    EXPECT_TRUE(SipTransMap_free(map.get(), client));
    // An entry already free, a negative index and SIPTRANS_COUNT, one past the last index 29, are
    // refused. With 29, 28 and 27 handed out, an untouched entry would be 26; the next allocation
    // returns 28 instead, just freed.
    EXPECT_FALSE(SipTransMap_free(map.get(), client));
    EXPECT_FALSE(SipTransMap_free(map.get(), -1));
    EXPECT_FALSE(SipTransMap_free(map.get(), SIPTRANS_COUNT));
    EXPECT_EQ(SipTransMap_allocate(map.get(), parse(request("OPTIONS", "z9hG4bKo")).get(), true), client);
}

// ---- the layer on the runtime -----------------------------------------------------------------

class SipTrLayTest : public ::testing::Test {
protected:
    // The layer and its transactions are real; the user and the transport are recorded, so the
    // test has to give their confirmations itself.
    Harness h;
    // Brings the layer to Ready, as the tests expect it. The request passes through the
    // transactions to the transport, and the confirmation comes back the other way, so the layer
    // waits until the test answers for the transport.
    void SetUp() override {
        h.start(true);
        const SipConfig cfg = siptest::configAddrs();
        h.post(SIP_Int_Config_Req, kLayer, kUa, &cfg, sizeof cfg);
        h.settle();
        ASSERT_EQ(h.seen(SIP_Int_Config_Req).size(), 1u) << "the transport is configured after every transaction";
        EXPECT_TRUE(h.seen(SIP_Config_Cnf).empty()) << "nothing confirmed before the transport";
        h.postEmpty(SIP_Config_Cnf, kLayer, kTransport);
        h.settle();
        ASSERT_EQ(h.seen(SIP_Config_Cnf).size(), 1u);
        EXPECT_EQ(h.seen(SIP_Config_Cnf)[0].at, SPEC_SipUa);
        EXPECT_STREQ(fsm_getStateName(kLayer), "Ready");
        h.clear();
    }
    void TearDown() override { h.stop(); }

    // Plays a request or answer from the user. A new request leaves transId at -1 and lets the
    // layer choose; an answer must name the transaction it belongs to. Nothing is settled here, so
    // a test can queue several messages and let them run together.
    void fromUser(uint32_t signal, const std::string& text, int userRef, int transId = -1) {
        MsgBuf* buf;
        SipTransUserMsg* u = h.build<SipTransUserMsg>(kUa, &buf);
        u->iTransId = transId;
        u->iUserRef = userRef;
        NetAddr_init(&u->RemoteAddr);
        NetAddr_init(&u->LocalAddr);
        // The parsed message is a temporary that ends with this statement, so its contents are
        // copied into the buffer.
        SipMsg_copy(&u->Msg, parse(text).get());
        h.postBuilt(signal, kLayer, kUa, buf);
    }
    // Plays a message arriving from the network. The socket number comes back in
    // SipTrnsp_Recv_Msg_Res, where the recorder shows it as exception, so different numbers let a
    // test tell which arrival an answer belongs to.
    void fromTransport(const std::string& text, int socketId) {
        MsgBuf* buf;
        SipTrnspRecvMsgInd* ind = h.build<SipTrnspRecvMsgInd>(kTransport, &buf);
        ind->iTransId = -1;
        ind->iUserRef = -1;
        NetAddr_initFromString(&ind->SrcAddr, "192.0.2.1", 5060, NET_PROTO_UDP);
        NetAddr_initFromString(&ind->LocalAddr, "192.0.2.9", 5060, NET_PROTO_UDP);
        SipMsg_copy(&ind->Msg, parse(text).get());
        ind->iSocketId = socketId;
        h.postBuilt(SipTrnsp_Recv_Msg_Ind, kLayer, kTransport, buf);
    }
    // The transaction each user request went to, in order (-1 refused).
    std::vector<int> placed() {
        // Puts successes and refusals in one list, in order. A refusal becomes its exception times
        // -100, so exception 2 shows as -200 and cannot be mistaken for an index from 0 to 29.
        // Sends without a transaction are left out.
        std::vector<int> out;
        for (const Seen& s : h.seen())
            if (s.signal == SipTrnsp_Send_Msg_Req && s.transId >= 0)
                out.push_back(s.transId);
            else if (s.signal == SIPTrans_Rej)
                out.push_back(-s.exception * 100);
        return out;
    }
};

TEST_F(SipTrLayTest, CallsKeepTenTransactionsOtherRequestsCannotTake) {
    // These 21 requests take entries 29 down to 9, which leaves nine, 8 down to 0, for calls.
    for (int i = 0; i < 21; ++i) fromUser(SIPTrans_Req, request("MESSAGE", "z9hG4bKm" + std::to_string(i)), 100 + i);
    h.settle();
    std::vector<int> expected;
    for (int i = 0; i < 21; ++i) expected.push_back(SIPTRANS_COUNT - 1 - i);  // from 29 downwards
    EXPECT_EQ(placed(), expected);

    // The 22nd non-call request is refused with exception 2 and its own reference; calls still get one.
    h.clear();
    fromUser(SIPTrans_Req, request("SUBSCRIBE", "z9hG4bKs"), 500);
    // The first nine INVITEs get entries 8 to 0 and the tenth is refused. The list thus starts
    // with the SUBSCRIBE's -200, runs from 8 to 0 and ends with -200 again.
    for (int i = 0; i < 10; ++i) fromUser(SIPTrans_Req, request("INVITE", "z9hG4bKi" + std::to_string(i)), 600 + i);
    h.settle();
    expected = {-SIPEXC_NO_TRANSACTION * 100};
    for (int i = 0; i < 9; ++i) expected.push_back(8 - i);
    expected.push_back(-SIPEXC_NO_TRANSACTION * 100);  // all 30 in use
    EXPECT_EQ(placed(), expected);
    const auto rej = h.seen(SIPTrans_Rej);
    ASSERT_EQ(rej.size(), 2u);
    EXPECT_EQ(rej[0].userRef, 500);
    EXPECT_EQ(rej[0].transId, -1);
    // The tenth INVITE carries 600 + 9. A refusal has to return the user's own reference, as no
    // transaction exists by which the user could recognise the request.
    EXPECT_EQ(rej[1].userRef, 609);
}

// The INVITE alone would be sent again at 1500 ms, one second after its first repeat. The CANCEL
// at 600 ms has to prevent that while it runs its own repeats.
TEST_F(SipTrLayTest, AnOutgoingCancelStopsTheResendsOfItsInvite) {
    fromUser(SIPTrans_Req, request("INVITE", "z9hG4bKc1"), 1);
    h.advanceTo(600);  // sent at 0 and 0.5 s
    fromUser(SIPTrans_Req, request("CANCEL", "z9hG4bKc1"), 2);
    h.advanceTo(10000);
    std::vector<std::pair<int, uint64_t>> sends;
    // The CANCEL's gaps double from 500 ms up to 4 s: 600, 1100, 2100, 4100 and 8100. The next
    // would fall at 12100 ms, after the end of the observed time.
    for (const Seen& s : h.seen(SipTrnsp_Send_Msg_Req)) sends.emplace_back(s.transId, s.ms);
    // The INVITE (29) is not resent after 0.5 s; the CANCEL (28) follows its own schedule.
    std::vector<std::pair<int, uint64_t>> expected = {{29, 0},    {29, 500},  {28, 600}, {28, 1100},
                                                      {28, 2100}, {28, 4100}, {28, 8100}};
    EXPECT_EQ(sends, expected);
}

// Four arrivals, none of which fits an existing transaction. A 2xx and its ACK concern the user
// even so, because they outlive the INVITE's transaction; a provisional answer is of no use any
// more; a new request opens a transaction.
TEST_F(SipTrLayTest, MessagesWithoutTransactionGoToTheUserOrAreDropped) {
    fromTransport(response(200, "INVITE", "z9hG4bKgone"), 11);  // a 2xx repeat after its transaction ended
    fromTransport(request("ACK", "z9hG4bKack2xx"), 12);         // the ACK of a 2xx
    fromTransport(response(180, "INVITE", "z9hG4bKgone"), 13);  // dropped
    fromTransport(request("OPTIONS", "z9hG4bKopt"), 14);        // a new server transaction
    h.settle();
    const auto ok = h.seen(SIPTrans_200_Ok_Ind);
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].transId, -1);
    ASSERT_EQ(h.seen(SIPTrans_200_Ack_Ind).size(), 1u);
    const auto ind = h.seen(SIPTrans_Ind);
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0].transId, 29);
    // rfind with position 0 can match just at the start, so a result of 0 means that the text
    // begins with these characters.
    EXPECT_EQ(ind[0].text.rfind("OPTIONS ", 0), 0u);
    // The transport learns who took what: nobody (-1) for the 2xx and the ACK, 29 for the OPTIONS.
    std::vector<std::pair<int, int>> res;
    for (const Seen& s : h.seen(SipTrnsp_Recv_Msg_Res)) res.emplace_back(s.transId, s.exception);
    // Socket 13, the 180, is missing: a dropped message gets no report to the transport.
    EXPECT_EQ(res, (std::vector<std::pair<int, int>>{{-1, 11}, {-1, 12}, {29, 14}}));

    // A repeat of the OPTIONS reaches the same transaction, not the user again.
    fromTransport(request("OPTIONS", "z9hG4bKopt"), 15);
    h.settle();
    EXPECT_EQ(h.seen(SIPTrans_Ind).size(), 1u);
    EXPECT_EQ(h.seen(SipTrnsp_Recv_Msg_Res).back().transId, 29);
}

// Takes one incoming INVITE through ringing, refusal, repetition, ACK and the end of its
// transaction, with the user answering through the layer.
TEST_F(SipTrLayTest, AnIncomingInviteIsAnsweredThroughTheLayerAndItsAckStaysWithTheTransaction) {
    const std::string invite = request("INVITE", "z9hG4bKin");
    fromTransport(invite, 31);
    h.settle();
    const auto ind = h.seen(SIPTrans_Ind);
    ASSERT_EQ(ind.size(), 1u);
    const int trans = ind[0].transId;
    EXPECT_EQ(trans, 29);
    const std::string ringing = response(180, "INVITE", "z9hG4bKin");
    const std::string busy = response(486, "INVITE", "z9hG4bKin");
    // Both answers carry the transaction number from the indication. That number leads the layer
    // to the right transaction, while 77 is the user's own reference and returns with the send.
    fromUser(SIPTrans_Prov_Res, ringing, 77, trans);
    fromUser(SIPTrans_Res, busy, 77, trans);
    fromUser(SIPTrans_Res, busy, 78, 5);  // no such transaction: dropped
    h.settle();
    auto sends = h.seen(SipTrnsp_Send_Msg_Req);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].text.rfind("SIP/2.0 180", 0), 0u);
    EXPECT_EQ(sends[1].text.rfind("SIP/2.0 486", 0), 0u);
    EXPECT_EQ(sends[1].userRef, 77);
    EXPECT_EQ(sends[1].transId, trans);

    // The INVITE again: the 486 again, and nothing new for the user.
    fromTransport(invite, 31);
    h.settle();
    sends = h.seen(SipTrnsp_Send_Msg_Req);
    ASSERT_EQ(sends.size(), 3u);
    // The transaction repeats its last final answer by itself, so the text must be identical to
    // the first 486.
    EXPECT_EQ(sends[2].text, sends[1].text);
    // The ACK of the 486 (same branch) ends in the transaction, not at the user.
    fromTransport(request("ACK", "z9hG4bKin"), 31);
    h.settle();
    EXPECT_EQ(h.seen(SIPTrans_Ind).size(), 1u);
    EXPECT_TRUE(h.seen(SIPTrans_200_Ack_Ind).empty());
    EXPECT_STREQ(fsm_getStateName(FsmAddr{SPEC_SipTrans, uint32_t(trans)}), "Server_Invite_Confirmed");
    std::vector<int> takers;
    for (const Seen& s : h.seen(SipTrnsp_Recv_Msg_Res)) takers.push_back(s.transId);
    // The three arrivals, INVITE, repeat and ACK, were all claimed by the same transaction.
    EXPECT_EQ(takers, (std::vector<int>{trans, trans, trans}));

    // Timer I ends it; the layer frees the entry and the next request gets it again.
    h.advanceBy(5000);
    EXPECT_STREQ(fsm_getStateName(FsmAddr{SPEC_SipTrans, uint32_t(trans)}), "Idle");
    h.clear();
    fromTransport(request("OPTIONS", "z9hG4bKnext"), 32);
    h.settle();
    ASSERT_EQ(h.seen(SIPTrans_Ind).size(), 1u);
    EXPECT_EQ(h.seen(SIPTrans_Ind)[0].transId, trans);
}

TEST_F(SipTrLayTest, WhileAConfigurationWaitsRequestsAreAnswered480RetryAfter30) {
    // A transaction in use keeps the new configuration waiting.
    fromUser(SIPTrans_Req, request("OPTIONS", "z9hG4bKbusy"), 1);
    h.settle();
    h.postEmpty(SIP_Config_Notice_Req, kLayer, kUa);
    h.settle();
    ASSERT_EQ(h.seen(SIP_Config_Notice_Cnf).size(), 1u);
    EXPECT_EQ(h.seen(SIP_Config_Notice_Cnf)[0].at, SPEC_SipUa);
    h.clear();

    // The INVITE gets no transaction: the layer answers it directly, so both the report to the
    // transport and the send carry -1, and the user hears nothing of it.
    fromTransport(request("INVITE", "z9hG4bKnew"), 21);
    h.settle();
    EXPECT_TRUE(h.seen(SIPTrans_Ind).empty());
    const auto res = h.seen(SipTrnsp_Recv_Msg_Res);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].transId, -1);
    EXPECT_EQ(res[0].exception, 21);
    const auto sends = h.seen(SipTrnsp_Send_Msg_Req);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].transId, -1);
    EXPECT_EQ(sends[0].text.rfind("SIP/2.0 480 Configuration in Progess\r\n", 0), 0u) << sends[0].text;
    EXPECT_NE(sends[0].text.find("Retry-After: 30\r\n"), std::string::npos) << sends[0].text;
    // The answer has to carry the request's own Via branch, or the sender could not match it to
    // its INVITE.
    EXPECT_NE(sends[0].text.find("branch=z9hG4bKnew"), std::string::npos);

    // The busy transaction answers and ends (TCP-confirmed, so at once): the pass runs, and then requests pass.
    h.clear();
    // Branch and CSeq method equal those of the open OPTIONS, so this answer reaches that
    // transaction and lets it finish. No new configuration request is needed afterwards; the
    // waiting one starts once the entry is free.
    fromTransport(
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKbusy\r\nFrom: "
        "<sip:alice@192.0.2.1>;tag=a1\r\nTo: <sip:bob@192.0.2.9>;tag=t\r\nCall-ID: call-z9hG4bKbusy\r\n"
        "CSeq: 5 OPTIONS\r\nContent-Length: 0\r\n\r\n",
        22);
    h.advanceBy(5000);  // timer K ends it over UDP
    ASSERT_EQ(h.seen(SIP_Int_Config_Req).size(), 1u) << "the pass reaches the transport";
    EXPECT_STREQ(fsm_getStateName(kLayer), "Wait_Trnsp_Cfg");
    h.postEmpty(SIP_Config_Cnf, kLayer, kTransport);
    h.settle();
    EXPECT_STREQ(fsm_getStateName(kLayer), "Ready");
    // Back in Ready, the same kind of request that got a 480 before is now indicated to the user.
    fromTransport(request("INVITE", "z9hG4bKafter"), 23);
    h.settle();
    EXPECT_EQ(h.seen(SIPTrans_Ind).size(), 1u);
}

// The INVITE keeps transaction 29 busy with no answer in sight. Unlike a waiting configuration, a
// reset does not wait for it to finish.
TEST_F(SipTrLayTest, AResetRunsThroughEveryTransactionAndThenTheTransport) {
    fromUser(SIPTrans_Req, request("INVITE", "z9hG4bKr"), 1);
    h.settle();
    h.postEmpty(SIP_Reset_To_Idle_Req, kLayer, kUa);
    h.settle();
    ASSERT_EQ(h.seen(SIP_Reset_To_Idle_Req).size(), 1u);  // the transport, once all 30 confirmed
    EXPECT_TRUE(h.seen(SIP_Reset_To_Idle_Cnf).empty());
    // The user's confirmation depends on this last step: the layer passes the reset to the
    // transport after the transactions and reports back when the transport has confirmed.
    h.postEmpty(SIP_Reset_To_Idle_Cnf, kLayer, kTransport);
    h.settle();
    ASSERT_EQ(h.seen(SIP_Reset_To_Idle_Cnf).size(), 1u);
    EXPECT_EQ(h.seen(SIP_Reset_To_Idle_Cnf)[0].at, SPEC_SipUa);
    EXPECT_STREQ(fsm_getStateName(kLayer), "Idle");
    // Entry 29 is the one that held the INVITE, so its return to Idle shows that the reset also
    // ended a transaction in use.
    EXPECT_STREQ(fsm_getStateName(FsmAddr{SPEC_SipTrans, 29}), "Idle");
}

}  // namespace
