// Offer and answer inside a call and the session timer, on the runtime's
// manual clock with the recording user agent, layer and stack.
#include <gtest/gtest.h>

#include <atomic>

#include "SipDialogRig.h"
#include "sipdialogcall.h"

using namespace dialogrig;

namespace {

// Serves both as our own offer or answer and as the body of the peer's 200. The glare test
// compares the tail of a repeated request with these exact bytes, so a change here must still
// leave a body that is sent unaltered.
const char* kSdp = "v=0\r\no=- 9 9 IN IP4 192.0.2.10\r\n";

// Builds a request as the peer sends it inside the call, so From is bob with tag b7 and To is
// alice with tag a1, the reverse of our own requests. The branch takes its ending from cseq, so 60
// gives z9hG4bKq60 and requests with different numbers count as different transactions. The extra
// text must consist of whole header lines, each with its own CRLF, because the next header is
// appended directly after it.
std::string peerRequest(const std::string& method, int cseq, const std::string& extra = "", bool sdp = false) {
    const std::string body = sdp ? "v=0\r\no=- 3 3 IN IP4 192.0.2.20\r\n" : "";
    std::string t = method + " sip:alice@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20;branch=z9hG4bKq" +
                    std::to_string(cseq) +
                    "\r\nFrom: <sip:bob@example.com>;tag=b7\r\nTo: \"Alice\" <sip:alice@example.com>;tag=a1\r\n"
                    "Call-ID: " +
                    std::string(kCallId) + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n" + extra;
    if (sdp) t += "Content-Type: application/sdp\r\n";
    return t + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Keeps one dialog in an answered outgoing call and offers the application's side of an update as
// helpers. The helpers only post messages, apart from connect, which also settles; a test decides
// itself when the queue is worked off and can therefore queue several messages back to back.
struct DialogUpdate : DialogRuntime {
    static constexpr uint32_t kD = 8;
    // The cookie that links a transaction's answer to this dialog's call. The first INVITE and the
    // later UPDATE or INVITE requests share it, so they are told apart by CSeq and method.
    static int32_t call() { return SipDialog_cookie(int(kD), SIPDIALOG_COOKIE_CALL); }

    // An answered outgoing call; extra: header lines of the peer's 200.
    void connect(const std::string& extra, void (*edit)(SipConfig*) = nullptr) {
        // The edit hook has to act here because the settings must be in place before the call is
        // set up.
        configure(kD, edit);
        settle();
        placeCall(kD);
        settle();
        // The first INVITE carries CSeq 100, which is why the tests expect 101 for the first
        // request after connect.
        deliver(SIPTrans_Cnf, kD, answer(200, "OK", 100, "Contact: <sip:bob@192.0.2.20>\r\n" + extra), call());
        settle();
        MsgBuf* buf;
        build<SipDialogSecureBodyMsg>(kStack, &buf);
        // The 200 alone does not complete the call: the dialog reaches Connected after the
        // application has acknowledged the confirmation.
        send(SIPUA_Invite_Cnf_Ack, dialog(kD), kStack, buf);
        settle();
        ASSERT_EQ(state(kD), "Connected");
        // Drops what the call setup recorded, so that counts in the tests start at zero with the
        // call already up.
        clear();
    }
    static void updateReq(const char* body, int kind = 0) {
        MsgBuf* buf;
        auto* m = build<SipDialogUpdateReq>(kStack, &buf);
        // An empty string leaves the offer unset, which asks for an update without SDP instead of
        // one with an empty body.
        if (body[0]) SipBody_set(&m->offer, body, int(strlen(body)), "application/sdp", "");
        m->kind = kind;
        send(SIPUA_Update_Req, dialog(kD), kStack, buf);
    }
    static void cnfAck() {
        MsgBuf* buf;
        build<SipDialogSecureBodyMsg>(kStack, &buf);
        send(SIPUA_Update_Cnf_Ack, dialog(kD), kStack, buf);
    }
    // Returns the texts in the order sent, accumulated since the last clear. A retry therefore
    // shows up as a second element next to the first request.
    static std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const Seen& s : seen(SIPUA_Trans_Req)) out.push_back(s.text);
        return out;
    }
    static std::string method(const std::string& text) { return text.substr(0, text.find(' ')); }
};

// UPDATE is chosen when the peer allows it, there is SDP to offer and feature 5 is off. If one of
// the three fails, the offer goes as INVITE, as the last three cases show one by one.
TEST_F(DialogUpdate, OffersGoAsUpdateOrReinviteByThePeersAllow) {
    struct Case {
        const char* allow;
        bool feature5;
        const char* body;
        const char* method;
    } cases[] = {
        {"Allow: INVITE, ACK, UPDATE\r\n", false, kSdp, "UPDATE"},
        {"Allow: INVITE, ACK, UPDATE\r\n", false, "", "INVITE"},
        {"Allow: INVITE, ACK\r\n", false, kSdp, "INVITE"},
        {"Allow: INVITE, ACK, UPDATE\r\n", true, kSdp, "INVITE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.allow) + c.body + (c.feature5 ? " feature 5" : ""));
        // The cast gives both branches a common function pointer type; a lambda and a bare nullptr
        // have none, and the expression would not compile.
        connect(c.allow, c.feature5 ? [](SipConfig* cfg) { cfg->serverQuirks.words[SIP_QUIRK_DIALOG_5] = 1; }
                                    : static_cast<void (*)(SipConfig*)>(nullptr));
        updateReq(c.body);
        settle();
        EXPECT_EQ(state(kD), "Update_Sent");
        auto reqs = sent();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(method(reqs[0]), c.method);
        EXPECT_EQ(headerOf(reqs[0], "CSeq"), std::string("101 ") + c.method);
        EXPECT_EQ(headerOf(reqs[0], "Min-SE"), "90");
        // The method is passed on so that the CSeq line of the answer matches the request, be it
        // 101 UPDATE or 101 INVITE.
        deliver(SIPTrans_Cnf, kD, answer(200, "OK", 101, "", kSdp, c.method), call());
        settle();
        ASSERT_EQ(seen(SIPUA_Update_Cnf).size(), 1u);
        EXPECT_EQ(state(kD), "Update_Sent") << "until the application acknowledges";
        cnfAck();
        settle();
        EXPECT_EQ(state(kD), "Connected");
        // SIP acknowledges a 200 with ACK for INVITE alone, and that ACK repeats the number of the
        // INVITE. After UPDATE the application's acknowledgement only ends Update_Sent.
        auto acks = seen(SIPTrans_200_Ack_Req);
        if (std::string(c.method) == "INVITE") {
            ASSERT_EQ(acks.size(), 1u);
            EXPECT_EQ(headerOf(acks[0].text, "CSeq"), "101 ACK");
        } else {
            EXPECT_TRUE(acks.empty());
        }
        // Brings the dialog back to Idle so that the next case can configure it and place a new
        // call; the clear in connect then discards this round's records.
        postEmpty(SIP_Reset_To_Idle_Req, dialog(kD), kUa);
        settle();
    }
}

TEST(SipDialogGlare, BackOffRangesInStepsOfTenMilliseconds) {
    uint32_t ownerMin = ~0u, ownerMax = 0, otherMin = ~0u, otherMax = 0;
    // The ranges below hold 191 and 200 steps of 10 ms. Since 7 shares no factor with either
    // number, these 10,000 samples cover every remainder of both, and the extremes can be checked
    // exactly.
    for (uint32_t r = 0; r < 70000; r += 7) {
        const uint32_t owner = SIPDIALOG_glareDelayMs(true, r);
        const uint32_t other = SIPDIALOG_glareDelayMs(false, r);
        EXPECT_EQ(owner % 10, 0u);
        EXPECT_EQ(other % 10, 0u);
        ownerMin = std::min(ownerMin, owner);
        ownerMax = std::max(ownerMax, owner);
        otherMin = std::min(otherMin, other);
        otherMax = std::max(otherMax, other);
    }
    // The two ranges do not overlap: the other side waits 1990 ms at most and the owner at least
    // 2100, so the two retries cannot fall on the same moment.
    EXPECT_EQ(ownerMin, 2100u);
    EXPECT_EQ(ownerMax, 4000u);
    EXPECT_EQ(otherMin, 0u);
    EXPECT_EQ(otherMax, 1990u);
}

TEST_F(DialogUpdate, Glare491IsRetriedAfterTheOwnersBackOffWithoutRejection) {
    connect("Allow: INVITE, UPDATE\r\n");
    updateReq(kSdp);
    settle();
    // The manual clock stands still until advanceTo, so this is also the time at which the 491 is
    // handled and the back-off begins.
    const uint64_t t0 = sys_manualClockNow();
    deliver(SIPTrans_Cnf, kD, answer(491, "Request Pending", 101, "", "", "UPDATE"), call());
    settle();
    EXPECT_EQ(state(kD), "Connected");
    EXPECT_TRUE(seen(SIPUA_Update_Rej).empty());
    // One millisecond short of the shortest back-off; only the first request may be there.
    advanceTo(t0 + 2099);
    EXPECT_EQ(sent().size(), 1u);
    // The longest back-off, by which the retry must be out whatever delay was drawn.
    advanceTo(t0 + 4000);
    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(method(reqs[1]), "UPDATE");
    EXPECT_EQ(headerOf(reqs[1], "CSeq"), "102 UPDATE");
    EXPECT_EQ(reqs[1].substr(reqs[1].size() - strlen(kSdp)), kSdp);
    // The delay is random, so the recorded send time is checked for its lower bound and its 10 ms
    // step, not for one value.
    const uint64_t at = seen(SIPUA_Trans_Req)[1].now - t0;
    EXPECT_GE(at, 2100u);
    EXPECT_EQ(at % 10, 0u);
    EXPECT_EQ(state(kD), "Update_Sent");
}

TEST_F(DialogUpdate, ThePeersReinviteDropsOurPendingRetry) {
    connect("Allow: INVITE, UPDATE\r\n");
    updateReq(kSdp);
    settle();
    deliver(SIPTrans_Cnf, kD, answer(491, "Request Pending", 101, "", "", "UPDATE"), call());
    settle();
    deliver(SIPTrans_Ind, kD, peerRequest("INVITE", 60, "", true), -1, 90);
    settle();
    EXPECT_EQ(state(kD), "Recv_NewSdp");
    ASSERT_EQ(seen(SIPUA_Update_Ind).size(), 1u);
    // The indication carries the transaction number 90 in its cookie. The application hands it
    // back with its answer, which is how the 200 finds the right request further down.
    EXPECT_EQ(seen(SIPUA_Update_Ind)[0].as<SipDialogAnswerMsg>()->ref.cookie, 90);
    // A second offer while the application prepares its answer gets 491.
    deliver(SIPTrans_Ind, kD, peerRequest("INVITE", 61, "", true), -1, 91);
    settle();
    auto res = seen(SIPTrans_Res);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].text.rfind("SIP/2.0 491 Request Pending\r\n", 0), 0u);
    EXPECT_EQ(res[0].transId, 91);
    // Well beyond the 4000 ms limit of the back-off, so a retry still pending would have been sent
    // by now.
    advanceTo(sys_manualClockNow() + 10000);
    EXPECT_EQ(sent().size(), 1u) << "the retry was dropped";

    // The answer: a 200 repeated until the ACK.
    MsgBuf* buf;
    auto* m = build<SipDialogSecureBodyMsg>(kStack, &buf);
    m->ref.cookie = 90;
    SipBody_set(&m->body, kSdp, int(strlen(kSdp)), "application/sdp", "");
    send(SIPUA_Update_Res, dialog(kD), kStack, buf);
    settle();
    EXPECT_EQ(state(kD), "RecvNewSdp_Wait_Ack");
    res = seen(SIPTrans_Res);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(res[1].text.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
    EXPECT_EQ(res[1].transId, 90);
    const uint64_t t0 = sys_manualClockNow();
    // The first 200 went out as SIPTrans_Res; the repeats use SIPTrans_200_Ok_Req. With SIP's
    // usual doubling from 500 ms they fall at 500 and 1500 ms, which makes two, and the next would
    // follow at 3500.
    advanceTo(t0 + 1600);
    EXPECT_EQ(seen(SIPTrans_200_Ok_Req).size(), 2u);
    // An INFO now gets 480 with Retry-After 10.
    deliver(SIPTrans_Ind, kD, peerRequest("INFO", 62), -1, 92);
    // Queued behind the INFO with no settle between, so the INFO still meets the dialog waiting
    // for its ACK. CSeq 60 is that of the INVITE being answered.
    deliver(SIPTrans_200_Ack_Ind, kD, peerRequest("ACK", 60));
    settle();
    res = seen(SIPTrans_Res);
    ASSERT_EQ(res.size(), 3u);
    EXPECT_EQ(res[2].text.rfind("SIP/2.0 480 Temporarily Unavailable\r\n", 0), 0u);
    EXPECT_EQ(headerOf(res[2].text, "Retry-After"), "10");
    EXPECT_EQ(state(kD), "Connected");
    EXPECT_EQ(seen(SIPUA_Update_Res_Ack).size(), 1u);
    advanceTo(t0 + 40000);
    EXPECT_EQ(seen(SIPTrans_200_Ok_Req).size(), 2u) << "the ACK stopped the repeats";
    EXPECT_TRUE(seen(SIPUA_Internal_Exception).empty());
}

TEST_F(DialogUpdate, Retry422AfterTwentyMillisecondsWithThePeersMinimum) {
    connect("Allow: INVITE, UPDATE\r\nSupported: timer\r\n");
    updateReq(kSdp);
    settle();
    const uint64_t t0 = sys_manualClockNow();
    deliver(SIPTrans_Cnf, kD, answer(422, "Session Interval Too Small", 101, "Min-SE: 3600\r\n", "", "UPDATE"), call());
    settle();
    advanceTo(t0 + 20);
    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(seen(SIPUA_Trans_Req)[1].now - t0, 20u);
    // The interval demanded by the 422 becomes both the new Session-Expires and the new Min-SE,
    // and we name ourselves (uac) as refresher.
    EXPECT_EQ(headerOf(reqs[1], "Session-Expires"), "3600;refresher=uac");
    EXPECT_EQ(headerOf(reqs[1], "Min-SE"), "3600");
    EXPECT_EQ(headerOf(reqs[1], "Require"), "timer");
    // The same minimum again is not worth another request: the application hears of it.
    deliver(SIPTrans_Cnf, kD, answer(422, "Session Interval Too Small", 102, "Min-SE: 3600\r\n", "", "UPDATE"), call());
    advanceTo(sys_manualClockNow() + 1000);
    EXPECT_EQ(sent().size(), 2u);
    ASSERT_EQ(seen(SIPUA_Update_Rej).size(), 1u);
    EXPECT_EQ(seen(SIPUA_Update_Rej)[0].number, 1);
}

TEST_F(DialogUpdate, OnlyTheLastOfTwoQuickOffersFollows) {
    connect("Allow: INVITE, UPDATE\r\n");
    updateReq("v=0\r\no=- 1\r\n");
    settle();
    // Both offers arrive while the first request is unanswered. Just one can wait, so the third
    // replaces the second and nothing is sent yet.
    updateReq("v=0\r\no=- 2\r\n");
    updateReq("v=0\r\no=- 3\r\n");
    settle();
    EXPECT_EQ(sent().size(), 1u);
    deliver(SIPTrans_Cnf, kD, answer(200, "OK", 101, "", kSdp, "UPDATE"), call());
    // The waiting offer goes out only after the running update is both answered and acknowledged.
    cnfAck();
    settle();
    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[1].find("o=- 3"), std::string::npos);
    EXPECT_EQ(state(kD), "Update_Sent");
}

TEST_F(DialogUpdate, UpdateWithoutSdpIsAnsweredAtOnceAndRefreshesTheTimer) {
    connect("Supported: timer\r\nAllow: INVITE, UPDATE\r\n");
    deliver(SIPTrans_Ind, kD, peerRequest("UPDATE", 70, "Session-Expires: 600;refresher=uac\r\nMin-SE: 2000\r\n"), -1,
            95);
    settle();
    EXPECT_EQ(state(kD), "Connected");
    // Without an offer there is nothing for the application to decide, so the dialog answers by
    // itself and stays Connected.
    EXPECT_TRUE(seen(SIPUA_Update_Ind).empty());
    auto res = seen(SIPTrans_Res);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].text.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
    // Min-SE 2000 raises both values; the peer (uac) refreshes.
    EXPECT_EQ(headerOf(res[0].text, "Session-Expires"), "2000;refresher=uac");
    EXPECT_EQ(headerOf(res[0].text, "Min-SE"), "2000");
    const uint64_t t0 = sys_manualClockNow();
    // Expiry is expected in the last five seconds of the 2000, so one check lies before that
    // window and one at its end. An interval of 600 would have ended the call long before.
    advanceTo(t0 + 1995 * 1000);
    EXPECT_TRUE(seen(SIPUA_Internal_Exception).empty());
    advanceTo(t0 + 2000 * 1000);
    auto exc = seen(SIPUA_Internal_Exception);
    ASSERT_EQ(exc.size(), 1u);
    EXPECT_EQ(exc[0].as<SipDialogInternalException>()->exception, SIPDIALOG_EXC_SESSION_EXPIRED);
}

// ---- session timer ----------------------------------------------------------------------------------

TEST_F(DialogUpdate, PeerRefresherRunsTheWholeIntervalThenTheCallEnds) {
    // We placed the call and are the uac, so refresher=uas leaves refreshing to the peer. The
    // dialog sends nothing itself and reports the expiry when no refresh comes.
    connect("Supported: timer\r\nSession-Expires: 1200;refresher=uas\r\n");
    const uint64_t t0 = sys_manualClockNow();
    advanceTo(t0 + 1195 * 1000);
    EXPECT_TRUE(seen(SIPUA_Internal_Exception).empty());
    advanceTo(t0 + 1200 * 1000);
    auto exc = seen(SIPUA_Internal_Exception);
    ASSERT_EQ(exc.size(), 1u);
    EXPECT_EQ(exc[0].as<SipDialogInternalException>()->exception, SIPDIALOG_EXC_SESSION_EXPIRED);
    EXPECT_TRUE(sent().empty());
}

TEST_F(DialogUpdate, LocalRefreshByUpdateOrByTheApplication) {
    // In both cases we are the refresher. A peer that allows UPDATE gets the refresh from the
    // dialog itself; otherwise the application is asked through SIPUA_Update_Req_Ind and no
    // request is sent.
    struct Case {
        const char* extra;
        bool update;
    } cases[] = {{"Supported: timer\r\nAllow: INVITE, UPDATE\r\nSession-Expires: 90;refresher=uac\r\n", true},
                 {"Session-Expires: 90;refresher=uac\r\n", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.update);
        connect(c.extra);
        const uint64_t t0 = sys_manualClockNow();
        // The refresh is due at half the interval: 90 / 2 = 45 s, less 0 to 4, so between 41 and
        // 45 s. The checks at 40 and 45 enclose that span.
        advanceTo(t0 + 40 * 1000);
        EXPECT_TRUE(sent().empty() && seen(SIPUA_Update_Req_Ind).empty()) << "not before 45 s less 0 to 4";
        advanceTo(t0 + 45 * 1000);
        if (c.update) {
            auto reqs = sent();
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(method(reqs[0]), "UPDATE");
            EXPECT_EQ(headerOf(reqs[0], "Content-Length"), "0");
            EXPECT_EQ(headerOf(reqs[0], "Session-Expires"), "90;refresher=uac");
            deliver(SIPTrans_Cnf, kD, answer(200, "OK", 101, "Supported: timer\r\n", "", "UPDATE"), call());
            settle();
            EXPECT_EQ(state(kD), "Connected") << "a refresh needs no acknowledgement";
            EXPECT_TRUE(seen(SIPUA_Update_Cnf).empty());
        } else {
            EXPECT_TRUE(sent().empty());
            EXPECT_EQ(seen(SIPUA_Update_Req_Ind).size(), 1u);
        }
        postEmpty(SIP_Reset_To_Idle_Req, dialog(kD), kUa);
        settle();
        clear();
    }
}

TEST_F(DialogUpdate, ARefreshThatMetGlareGoesAsReinviteAndIsAcknowledgedAtOnce) {
    connect("Supported: timer\r\nAllow: INVITE, UPDATE\r\nSession-Expires: 90;refresher=uac\r\n");
    // The latest moment for the refresh of a 90 s interval, so the UPDATE is certainly out.
    advanceTo(sys_manualClockNow() + 45 * 1000);
    ASSERT_EQ(sent().size(), 1u);
    deliver(SIPTrans_Cnf, kD, answer(491, "Request Pending", 101, "", "", "UPDATE"), call());
    advanceTo(sys_manualClockNow() + 4000);
    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 2u);
    // The first attempt was an UPDATE; after the 491 the refresh is repeated as an INVITE, still
    // without a body.
    EXPECT_EQ(method(reqs[1]), "INVITE");
    EXPECT_EQ(headerOf(reqs[1], "Content-Length"), "0");
    EXPECT_TRUE(seen(SIPUA_Update_Rej).empty());
    deliver(SIPTrans_Cnf, kD, answer(200, "OK", 102, "Supported: timer\r\n"), call());
    settle();
    // No cnfAck was sent here: the application did not ask for the refresh, so the dialog sends
    // the ACK on its own and reports neither rejection nor confirmation.
    EXPECT_EQ(state(kD), "Connected");
    auto acks = seen(SIPTrans_200_Ack_Req);
    ASSERT_EQ(acks.size(), 1u) << "no wait for the peer to repeat its 200";
    EXPECT_EQ(headerOf(acks[0].text, "CSeq"), "102 ACK");
    EXPECT_TRUE(seen(SIPUA_Update_Cnf).empty());
}

TEST_F(DialogUpdate, Feature20SwitchesSessionTimersOff) {
    configure(kD, [](SipConfig* cfg) { cfg->serverQuirks.words[SIP_QUIRK_NO_TIMER] = 1; });
    settle();
    // Taken before the call, so that timers already running do not count in the comparisons below.
    const long timers = sys_armedTimerCount();
    placeCall(kD);
    settle();
    EXPECT_EQ(state(kD), "Invite_Sent");
    EXPECT_EQ(sys_armedTimerCount(), timers) << "no answer guard";
    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(headerOf(reqs[0], "Session-Expires"), "");
    deliver(SIPTrans_Cnf, kD, answer(200, "OK", 100, "Contact: <sip:bob@192.0.2.20>\r\n"), call());
    settle();
    EXPECT_EQ(sys_armedTimerCount(), timers) << "no session timer";
}

// Atomic so that the count holds whichever thread writes the log message.
std::atomic<int> g_interval0;
void countInterval0(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    if (strstr(message, "Interval 0 not allowed!")) ++g_interval0;
}

TEST_F(DialogUpdate, CommandsSetTheTimerAndIntervalZeroStartsNothing) {
    configure(kD);
    settle();
    // Catches all levels of the SIP log domain. The handler is process-wide, hence its removal at
    // the end of the test.
    const guint handler = g_log_set_handler("SIP", GLogLevelFlags(G_LOG_LEVEL_MASK), countInterval0, nullptr);
    auto command = [](const char* line) {
        MsgBuf* buf;
        // The text follows a leading int32_t and keeps its terminating zero: "sessiontimer stop"
        // has 17 characters and needs 4 + 17 + 1 = 22 bytes.
        const uint32_t size = uint32_t(sizeof(int32_t) + strlen(line) + 1);
        char* p = build<char>(kUa, &buf, size);
        memcpy(p + sizeof(int32_t), line, strlen(line) + 1);
        send(CMD_Exec_Req, dialog(kD), kUa, buf);
    };
    const long timers = sys_armedTimerCount();
    command("sessiontimer interval 0");
    command("sessiontimer start");
    settle();
    // The two commands together log the refusal once, and no timer is armed.
    EXPECT_EQ(g_interval0.load(), 1);
    EXPECT_EQ(sys_armedTimerCount(), timers);
    command("sessiontimer interval 120");
    command("sessiontimer start");
    settle();
    // The refused start leaves no trace: with a valid interval the same command arms exactly one
    // timer, which stop removes again.
    EXPECT_EQ(sys_armedTimerCount(), timers + 1);
    command("sessiontimer stop");
    settle();
    EXPECT_EQ(sys_armedTimerCount(), timers);
    g_log_remove_handler("SIP", handler);
}

}  // namespace
