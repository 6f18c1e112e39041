// The dialog's call procedures on the runtime's manual clock, with the
// recording user agent, layer and stack of SipDialogRig.h: the peer's
// capabilities and identity, challenges, and the outgoing call.
#include <gtest/gtest.h>

#include "SipDialogRig.h"
#include "sipdialogcall.h"
#include "sip/sipauth.h"

using namespace dialogrig;

namespace {

// Runs every test on one dialog and judges it by its state name and by the messages recorded on
// the way to the transaction layer, the user agent and the stack.
struct DialogCall : DialogRuntime {
    static constexpr uint32_t kD = 4;
    static int32_t call() { return SipDialog_cookie(int(kD), SIPDIALOG_COOKIE_CALL); }

    // The call placed and its INVITE sent.
    void startCall(const CallOptions& o = CallOptions()) {
        // Clearing after the configuration drops what was recorded so far, so the INVITE is
        // request 0 and later counts start from it. A failing ASSERT leaves just this helper; the
        // calling test goes on.
        configure(kD);
        settle();
        clear();
        placeCall(kD, o);
        settle();
        ASSERT_EQ(state(kD), "Invite_Sent");
    }
    // Everything recorded since the last clear, oldest first, so indexes stay valid as a test goes
    // on. The ACK of a 200 is absent, because it travels as SIPTrans_200_Ack_Req.
    static std::vector<std::string> requestsSent() {
        std::vector<std::string> out;
        for (const Seen& s : seen(SIPUA_Trans_Req)) out.push_back(s.text);
        return out;
    }
    // The static vector keeps the recorded message alive after the return. The next call replaces
    // it, so a returned pointer must not be used beyond that. Null means that no rejection was
    // recorded.
    static const SipDialogInviteRej* lastRej() {
        static std::vector<Seen> keep;
        keep = seen(SIPUA_Invite_Rej);
        return keep.empty() ? nullptr : keep.back().as<SipDialogInviteRej>();
    }
};

// ---- peer capabilities and identity -----------------------------------------------------------------

TEST(SipDialogPeer, PeerKindsFromProductTexts) {
    struct Case {
        const char* text;
        // Given as version, kind and focus. The number after the slash is the version, so "/17"
        // gives 17, while a slash without digits gives 0 and still counts as an endpoint. An
        // unrecognised product is unknown, and its 18 is not taken as a version.
        SipPeerInfo want;
    } cases[] = {
        {"Sovrak/2 (J 1.0)", {2, SIP_PEER_ENDPOINT, 1}}, {"Phone Sovrak/17 (Pro)", {17, SIP_PEER_ENDPOINT, 0}},
        {"Bridge Ferrow MX 4", {0, SIP_PEER_BRIDGE, 1}}, {"Asterisk PBX 18", {0, SIP_PEER_UNKNOWN, 0}},
        {"Sovrak/", {0, SIP_PEER_ENDPOINT, 0}},
    };
    for (const Case& c : cases) {
        const SipPeerInfo p = SIPDIALOG_getPeerInfo(c.text);
        EXPECT_EQ(p.kind, c.want.kind) << c.text;
        EXPECT_EQ(p.version, c.want.version) << c.text;
        EXPECT_EQ(p.focus, c.want.focus) << c.text;
    }
}

TEST(SipDialogPeer, RemoteDescriptionPrefersScreenedPublicRemotePartyId) {
    struct Case {
        // Whole header lines, each with its CRLF, since they are spliced in just before
        // Content-Length.
        const char* lines;
        const char* want;
    } cases[] = {
        // A private entry is skipped; one without parameters is used.
        {"Remote-Party-ID: \"Hidden\" <sip:h@x>;party=calling;privacy=full\r\n"
         "Remote-Party-ID: \"Shown\" <sip:s@x>\r\n",
         "Shown"},
        {"Remote-Party-ID: \"Unscreened\" <sip:u@x>;screen=no\r\nP-Asserted-Identity: \"Asserted\" <sip:p@x>\r\n",
         "Asserted"},
        {"Remote-Party-ID: \"Called\" <sip:c@x>;party=called\r\nP-Asserted-Identity: <sip:pai-user@x>\r\n", "pai-user"},
        {"", "Bob"},
    };
    // The sources are tried in the order Remote-Party-ID, P-Asserted-Identity, From. In the third
    // case the entry is for the called party while "calling" is asked for, so it is passed over;
    // the asserted identity has no display name, and its user part "pai-user" is used. Without
    // either header, From's "Bob" remains.
    for (const Case& c : cases) {
        auto m = siptext::parse(std::string("INVITE sip:a@x SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
                                            "From: \"Bob\" <sip:bob@x>;tag=1\r\nTo: <sip:a@x>\r\nCall-ID: c\r\n"
                                            "CSeq: 1 INVITE\r\n") +
                                c.lines + "Content-Length: 0\r\n\r\n");
        ASSERT_TRUE(m) << c.lines;
        char out[SIPDIALOG_DESC_TEXT];
        SIPDIALOG_remoteDescription(m.get(), "calling", SIPHDR_FROM, out, sizeof out);
        EXPECT_STREQ(out, c.want) << c.lines;
    }
}

// The text keeps its width: in "0000000f" the last digit wraps to 0 and carries into the next,
// giving "00000010". The result is the number of digits, or 0 when the carry runs out at the
// front, as "ffff" becoming "0000" shows.
TEST(SipDialogPeer, HexIncrementCarries) {
    struct Case {
        const char* in;
        const char* out;
        int result;
    } cases[] = {{"00000000", "00000001", 8},
                 {"0000000f", "00000010", 8},
                 {"00ff", "0100", 4},
                 {"9", "a", 1},
                 {"ffff", "0000", 0}};
    for (const Case& c : cases) {
        // The increment works in place, so the literal is first copied into a writable buffer.
        char text[16];
        snprintf(text, sizeof text, "%s", c.in);
        EXPECT_EQ(SIPDIALOG_hexIncrement(text), c.result) << c.in;
        EXPECT_STREQ(text, c.out) << c.in;
    }
}

// ---- the outgoing call -------------------------------------------------------------------------------

TEST_F(DialogCall, ReliableProvisionalGivesPrackAndItsSdpBecomesTheAnswer) {
    // Follows one call through all its phases: INVITE, reliable 183, PRACK, 200, the application's
    // acknowledgement and the first session refresh.
    startCall();
    auto reqs = requestsSent();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string invite = reqs[0];
    EXPECT_EQ(firstLine(invite), "INVITE sip:bob@192.0.2.20 SIP/2.0");
    EXPECT_EQ(headerOf(invite, "CSeq"), "100 INVITE");
    EXPECT_EQ(headerOf(invite, "Session-Expires"), "1800");
    EXPECT_EQ(headerOf(invite, "Min-SE"), "") << "the first INVITE carries no Min-SE";
    EXPECT_NE(headerOf(invite, "From").find("tag=a1"), std::string::npos);
    EXPECT_EQ(headerOf(invite, "Call-ID"), kCallId);

    // Only the 183 carries this description. The 200 further down has no body, so the answer
    // reported to the application can come from nowhere but the 183.
    const std::string sdp183 = "v=0\r\no=- 2 2 IN IP4 192.0.2.20\r\n";
    deliver(SIPTrans_Prov_Cnf, kD,
            answer(183, "Session Progress", 100,
                   "Require: 100rel\r\nRSeq: 7\r\nContact: <sip:bob@192.0.2.20:5070>\r\n"
                   "Record-Route: <sip:p1.example.com;lr>\r\n",
                   sdp183),
            call());
    settle();
    EXPECT_EQ(state(kD), "Recvd_Prov");
    reqs = requestsSent();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(firstLine(reqs[1]), "PRACK sip:bob@192.0.2.20:5070 SIP/2.0") << "the early dialog's remote target";
    EXPECT_EQ(headerOf(reqs[1], "RAck"), "7 100 INVITE");
    EXPECT_EQ(headerOf(reqs[1], "CSeq"), "101 PRACK");
    // With a single Record-Route the route set is that one proxy; the PRACK already uses it,
    // although the call is not yet answered.
    EXPECT_EQ(headerOf(reqs[1], "Route"), "<sip:p1.example.com;lr>");
    EXPECT_NE(headerOf(reqs[1], "To").find("tag=b7"), std::string::npos);
    auto prov = seen(SIPUA_Prov_Ind);
    ASSERT_EQ(prov.size(), 1u);
    EXPECT_EQ(prov[0].at, SPEC_SipStack);
    EXPECT_EQ(prov[0].as<SipDialogProvInd>()->status, 183);

    // The PRACK is a transaction of its own with its own cookie, so that cookie is read from the
    // recorded request. Its 200 must go there, while the INVITE's 200 goes to call().
    const int32_t prackCookie = seen(SIPUA_Trans_Req)[1].cookie;
    deliver(SIPTrans_Cnf, kD, answer(200, "OK", 101, "", "", "PRACK"), prackCookie);
    deliver(SIPTrans_Cnf, kD,
            answer(200, "OK", 100,
                   "Contact: <sip:bob@192.0.2.20:5070;isfocus>\r\nServer: Sovrak/3 (Kx)\r\nAllow: INVITE, UPDATE\r\n"),
            call());
    settle();
    EXPECT_EQ(state(kD), "OK_Wait_Cnf_Ack");
    auto cnf = seen(SIPUA_Invite_Cnf);
    ASSERT_EQ(cnf.size(), 1u);
    const auto* c = cnf[0].as<SipDialogInviteCnf>();
    // Compared by length, because the answer's text is a counted buffer.
    EXPECT_EQ(std::string(c->answer.text, size_t(c->answer.length)), sdp183);
    EXPECT_EQ(c->peer.kind, SIP_PEER_ENDPOINT);
    EXPECT_EQ(c->peer.version, 3);
    EXPECT_EQ(c->peer.focus, 1) << "isfocus of the Contact";
    EXPECT_EQ(c->allowUpdate, 1);
    EXPECT_STREQ(c->remoteDesc, "bob");

    // Defaults: the refresh timer runs half of 1800 s less 0 to 4, as local refresher.
    const uint64_t t0 = sys_manualClockNow();
    MsgBuf* buf;
    auto* ack = build<SipDialogSecureBodyMsg>(kStack, &buf);
    ack->ref = SipCallRef{7, 3, -1};
    send(SIPUA_Invite_Cnf_Ack, dialog(kD), kStack, buf);
    settle();
    EXPECT_EQ(state(kD), "Connected");
    auto acks = seen(SIPTrans_200_Ack_Req);
    // The ACK goes out after the application's acknowledgement and repeats the INVITE's number
    // 100, although the PRACK has used 101 since.
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(headerOf(acks[0].text, "CSeq"), "100 ACK");
    EXPECT_EQ(firstLine(acks[0].text), "ACK sip:bob@192.0.2.20:5070;isfocus SIP/2.0");
    // The timer may fire from 896 s (900 less 4) to 900 s. One millisecond short of 895 s is
    // therefore too early for every value, and 900 s is late enough for every value.
    advanceTo(t0 + 895 * 1000 - 1);
    EXPECT_TRUE(seen(SIPUA_Update_Req_Ind).empty());
    advanceTo(t0 + 900 * 1000);
    // The INVITE and the PRACK are the 2 taken off. What remains is either an UPDATE on the wire
    // or an indication to the application, and the sum accepts exactly one of them.
    EXPECT_EQ(seen(SIPUA_Update_Req_Ind).size() + requestsSent().size() - 2, 1u)
        << "one refresh: an UPDATE or the application asked";
}

TEST_F(DialogCall, RedirectsAreFollowedOnceEachAndAtMostFiveTimes) {
    startCall();
    deliver(SIPTrans_Cnf, kD, answer(302, "Moved Temporarily", 100, "Contact: <sip:carol@192.0.2.30>\r\n"), call());
    settle();
    auto reqs = requestsSent();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(firstLine(reqs[1]), "INVITE sip:carol@192.0.2.30 SIP/2.0");
    EXPECT_EQ(headerOf(reqs[1], "CSeq"), "101 INVITE");
    // Each new INVITE is a new transaction and needs its own branch, or its answers would match
    // the old one.
    EXPECT_NE(viaBranch(reqs[1]), viaBranch(reqs[0]));
    auto redirected = seen(SIP_Invite_Redirected);
    ASSERT_EQ(redirected.size(), 1u);
    EXPECT_STREQ(redirected[0].as<SipDialogRedirected>()->target, "sip:carol@192.0.2.30");
    EXPECT_EQ(seen(SIP_Refer_Start_Ind).size(), 1u);
    EXPECT_EQ(state(kD), "Invite_Sent");

    // Four more new targets are followed; the sixth redirect ends the call with it as the reason.
    for (int i = 0; i < 5; ++i) {
        // The first redirect raised CSeq to 101, so pass i answers number 101 + i. Targets t0 to
        // t3 are followed with 102 to 105. The last pass answers 105, is the sixth redirect in
        // all, and t4 is not called.
        const std::string target = "sip:t" + std::to_string(i) + "@192.0.2.40";
        deliver(SIPTrans_Cnf, kD, answer(302, "Moved Temporarily", 101 + i, "Contact: <" + target + ">\r\n"), call());
        settle();
    }
    // The first INVITE plus five followed redirects.
    EXPECT_EQ(requestsSent().size(), 6u);
    const auto* rej = lastRej();
    ASSERT_NE(rej, nullptr);
    EXPECT_EQ(rej->reason.kind, SIP_REASON_BAD_MESSAGE);
    EXPECT_EQ(rej->reason.status, 302);
    EXPECT_EQ(state(kD), "Terminated");
}

TEST_F(DialogCall, RedirectBackToATriedTargetFailsTheCall) {
    startCall();
    // The Contact equals the address first dialled, which already counts as tried; following it
    // would loop.
    deliver(SIPTrans_Cnf, kD, answer(302, "Moved", 100, "Contact: <sip:bob@192.0.2.20>\r\n"), call());
    settle();
    EXPECT_EQ(requestsSent().size(), 1u) << "the first target again is not tried";
    ASSERT_NE(lastRej(), nullptr);
    EXPECT_EQ(lastRej()->reason.status, 302);
    EXPECT_EQ(state(kD), "Terminated");
}

TEST_F(DialogCall, Retry422OnlyWhileMinSeRaises) {
    startCall();
    // Session-Expires was 1800 already, so the interval itself does not grow. The first INVITE had
    // no Min-SE, though, so 1800 counts as a raise and one retry is allowed, now with the Min-SE
    // header.
    deliver(SIPTrans_Cnf, kD, answer(422, "Session Interval Too Small", 100, "Min-SE: 1800\r\n"), call());
    settle();
    auto reqs = requestsSent();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(headerOf(reqs[1], "CSeq"), "101 INVITE");
    EXPECT_EQ(headerOf(reqs[1], "Session-Expires"), "1800");
    EXPECT_EQ(headerOf(reqs[1], "Min-SE"), "1800");
    // A CANCEL now carries the new INVITE's CSeq and branch.
    bye(kD, 0, "");
    settle();
    reqs = requestsSent();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(headerOf(reqs[2], "CSeq"), "101 CANCEL");
    EXPECT_EQ(viaBranch(reqs[2]), viaBranch(reqs[1]));
}

TEST_F(DialogCall, Repeated422WithTheSameMinSeEndsTheCall) {
    startCall();
    // The first 3600 raises the minimum and gives INVITE 101. The second asks for no more than
    // that INVITE already offered, so another try could not succeed and the call ends after two
    // requests.
    deliver(SIPTrans_Cnf, kD, answer(422, "Session Interval Too Small", 100, "Min-SE: 3600\r\n"), call());
    settle();
    deliver(SIPTrans_Cnf, kD, answer(422, "Session Interval Too Small", 101, "Min-SE: 3600\r\n"), call());
    settle();
    EXPECT_EQ(requestsSent().size(), 2u);
    ASSERT_NE(lastRej(), nullptr);
    EXPECT_EQ(lastRej()->reason.status, 422);
    EXPECT_EQ(state(kD), "Terminated");
}

TEST_F(DialogCall, FinalFailuresByStatus) {
    // Each row gives the peer's final answer and then the expected reason kind, text, retry bits
    // and dialog event flag. The text is normally the peer's phrase; the 600 without a phrase and
    // the 421 that requires the extension get texts of their own. The 421 also sets retry bit 1,
    // and the 486 sets the event flag because its Allow-Events lists "dialog".
    struct Case {
        int status;
        const char* phrase;
        const char* extra;
        int kind;
        const char* text;
        int bits;
        int dialogEvent;
    } cases[] = {
        {486, "Busy Here", "Allow-Events: presence, dialog\r\n", 9, "Busy Here", 0, 1},
        {600, "", "", 9, "Remote Busy", 0, 0},
        {421, "Extension Required", "Require: com.sovrak.sdp.duo.enable\r\n", 13, "Retry with Sovrak extension enabled",
         1, 0},
        {404, "Not Found", "", 7, "Not Found", 0, 0},
    };
    for (const Case& c : cases) {
        // Names the status in every failure message of this pass.
        SCOPED_TRACE(c.status);
        startCall();
        deliver(SIPTrans_Cnf, kD, answer(c.status, c.phrase, 100, c.extra), call());
        settle();
        const auto* rej = lastRej();
        ASSERT_NE(rej, nullptr);
        EXPECT_EQ(rej->reason.kind, c.kind);
        EXPECT_EQ(rej->reason.status, c.status);
        EXPECT_STREQ(rej->reason.text, c.text);
        EXPECT_EQ(rej->retryBits, c.bits);
        EXPECT_EQ(rej->dialogEvent, c.dialogEvent);
        EXPECT_EQ(rej->transferRef, -1);
        EXPECT_EQ(state(kD), "Terminated");
        // Takes the terminated dialog back to idle, so that the next pass can configure it and
        // place a call again.
        postEmpty(SIP_Reset_To_Idle_Req, dialog(kD), kUa);
        settle();
    }
}

TEST_F(DialogCall, AllowEventsOfTheFinalAnswerAreReportedAsFarAsTheyFit) {
    startCall();
    std::string events;
    // Each name is 39 equal letters and a digit, 40 characters, or 41 with its terminating zero.
    // Six take 246 bytes; a seventh would need 287 and is left out whole, not cut.
    for (int i = 0; i < 9; ++i)
        events += "Allow-Events: " + std::string(39, char('a' + i)) + std::to_string(i) + "\r\n";
    deliver(SIPTrans_Cnf, kD, answer(486, "Busy Here", 100, events), call());
    settle();
    auto cap = seen(SipEvNotify_Event_Cap_Ind);
    ASSERT_EQ(cap.size(), 1u);
    EXPECT_EQ(cap[0].at, SPEC_SipUa);
    const auto* m = cap[0].as<SipDialogEventCapInd>();
    EXPECT_EQ(m->count, 6) << "6 x 41 bytes fit into 256";
    EXPECT_STREQ(m->from, "sip:alice@example.com");
    // The names lie one after another, each with its zero, so the sixth starts at 5 x 41 = 205.
    EXPECT_EQ(std::string(m->events + 41 * 5), std::string(39, 'f') + "5");
}

// The 200 was on its way when the CANCEL went out. The call then exists at the peer and must be
// acknowledged and ended with a BYE, even though the user has hung up.
TEST_F(DialogCall, CancelCrossingTheAnswerEndsWithAckAndBye) {
    startCall();
    bye(kD, 0, "");
    settle();
    EXPECT_EQ(state(kD), "Cancel_Sent");
    // The hang-up is confirmed to the application at once, without waiting for the peer's answers.
    EXPECT_EQ(seen(SIPUA_Bye_Cnf).size(), 1u);
    deliver(SIPTrans_Cnf, kD, answer(200, "OK", 100, "Contact: <sip:bob@192.0.2.20>\r\n"), call());
    settle();
    EXPECT_EQ(state(kD), "Cleanup_Bye_Sent");
    auto acks = seen(SIPTrans_200_Ack_Req);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(headerOf(acks[0].text, "CSeq"), "100 ACK");
    auto reqs = requestsSent();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(firstLine(reqs[1]).substr(0, 6), "CANCEL");
    EXPECT_EQ(firstLine(reqs[2]), "BYE sip:bob@192.0.2.20 SIP/2.0");
    // The CANCEL reuses the INVITE's number 100, so the BYE is the first to take a new one.
    EXPECT_EQ(headerOf(reqs[2], "CSeq"), "101 BYE");
    EXPECT_TRUE(seen(SIPUA_Invite_Cnf).empty()) << "the application hung up: no answer reported";
    // The BYE's answer waits for the CANCEL's; that one ends the dialog.
    deliver(SIPTrans_Cnf, kD, answer(200, "OK", 101, "", "", "BYE"), call());
    settle();
    EXPECT_EQ(state(kD), "Wait_Cancel_Resp");
    deliver(SIPTrans_Cnf, kD, answer(200, "OK", 100, "", "", "CANCEL"), call());
    settle();
    EXPECT_EQ(state(kD), "Terminated");
}

// A forked INVITE can be answered by several phones. The first 200 keeps the dialog; each further
// one with another To tag needs its own ACK and BYE, which must leave the first call untouched.
TEST_F(DialogCall, AnotherForksAnswerIsAcknowledgedAndEnded) {
    startCall();
    deliver(SIPTrans_Cnf, kD, answer(200, "OK", 100, "Contact: <sip:bob@192.0.2.20>\r\n"), call());
    settle();
    ASSERT_EQ(state(kD), "OK_Wait_Cnf_Ack");
    std::string other = answer(200, "OK", 100, "Contact: <sip:bob2@192.0.2.21>\r\n");
    // The tag is what makes this a different dialog. Both strings have 6 characters; if answer()
    // stopped writing tag=b7, replace would throw for the missing position.
    other.replace(other.find("tag=b7"), 6, "tag=b8");
    deliver(SIPUA_Multiple200_Ind, kD, other, call());
    settle();
    EXPECT_EQ(state(kD), "OK_Wait_Cnf_Ack");
    auto acks = seen(SIPTrans_200_Ack_Req);
    // The single ACK is for the second phone, because the first answer still waits for the
    // application's acknowledgement.
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(viaBranch(acks[0].text), viaBranch(requestsSent()[0])) << "the INVITE's branch";
    EXPECT_NE(headerOf(acks[0].text, "To").find("tag=b8"), std::string::npos);
    auto reqs = requestsSent();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(firstLine(reqs[1]), "BYE sip:bob2@192.0.2.21 SIP/2.0");
    EXPECT_NE(headerOf(reqs[1], "To").find("tag=b8"), std::string::npos);
}

TEST_F(DialogCall, TransactionFailureRejectsWithItsKindAndCancels) {
    startCall();
    MsgBuf* buf;
    SipTransRej* rej = build<SipTransRej>(kUa, &buf);
    // The rejection has no SIP text to match, so this cookie is what ties it to the call's INVITE.
    rej->iUserRef = call();
    rej->iException = SIPEXC_TIMEOUT;
    send(SIPTrans_Rej, dialog(kD), kUa, buf);
    settle();
    ASSERT_NE(lastRej(), nullptr);
    EXPECT_EQ(lastRej()->reason.kind, 6);
    EXPECT_STREQ(lastRej()->reason.text, "Transaction timeout");
    // The application hears of the failure at once, while the dialog lives on until the CANCEL is
    // answered.
    EXPECT_EQ(state(kD), "Cancel_Sent");
    // With the INVITE timed out, the CANCEL's answer ends the dialog at once.
    deliver(SIPTrans_Cnf, kD, answer(200, "OK", 100, "", "", "CANCEL"), call());
    settle();
    EXPECT_EQ(state(kD), "Terminated");
}

TEST_F(DialogCall, AnswerGuardRejectsWithKindTwo) {
    startCall();
    // 600 000 ms, ten minutes without any answer. No SIP response is behind this rejection, hence
    // status 0.
    advanceTo(sys_manualClockNow() + 600 * 1000);
    EXPECT_EQ(state(kD), "Cancel_Sent");
    ASSERT_NE(lastRej(), nullptr);
    EXPECT_EQ(lastRej()->reason.kind, SIP_REASON_TIMEOUT);
    EXPECT_EQ(lastRej()->reason.status, 0);
}

// Passed as a function that the dialog code calls for the context. The context is static, so the
// returned pointer stays valid, and it is initialised and given its credentials on the first call
// only.
SipAuthContext* testAuthContext() {
    static SipAuthContext ctx;
    static bool ready = false;
    if (!ready) {
        SIPAUTH_init(&ctx);
        SIPAUTH_setCredentials(&ctx, "alice", "", "alicepw", "");
        ready = true;
    }
    return &ctx;
}

TEST_F(DialogCall, ProxyChallengeIsAnsweredOnceAndTheCancelFollowsTheNewInvite) {
    // Set before the call starts, so that the context is there when the challenge arrives.
    SipDialog_setAuthContextSource(testAuthContext);
    startCall();
    const std::string first = requestsSent()[0];
    auto req = siptext::parse(first);
    auto rsp =
        siptext::parse(answer(407, "Proxy Authentication Required", 100,
                              "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth\"\r\n"));
    ASSERT_TRUE(req && rsp);
    MsgBuf* buf;
    auto* c = build<SipTransAuthChallenge>(kUa, &buf);
    c->iUserRef = call();
    // The challenge carries the refused request next to the response: the digest is computed for
    // that request, with the realm and nonce of the response.
    SipMsg_copy(&c->Request, req.get());
    SipMsg_copy(&c->Response, rsp.get());
    send(SIPTrans_Auth_Challenge, dialog(kD), kUa, buf);
    settle();
    auto reqs = requestsSent();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(headerOf(reqs[1], "CSeq"), "101 INVITE");
    EXPECT_NE(headerOf(reqs[1], "Proxy-Authorization").find("Digest"), std::string::npos) << reqs[1];
    // The repeated INVITE is a new transaction, so a CANCEL sent now must name branch and number
    // of this one, not of the first.
    EXPECT_NE(viaBranch(reqs[1]), viaBranch(first));
    EXPECT_TRUE(seen(SIPUA_Invite_Rej).empty());
    bye(kD, 0, "");
    settle();
    reqs = requestsSent();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(headerOf(reqs[2], "CSeq"), "101 CANCEL");
    EXPECT_EQ(viaBranch(reqs[2]), viaBranch(reqs[1]));
    // The source is global and outlives the fixture. The next test depends on finding no context.
    SipDialog_setAuthContextSource(nullptr);
}

TEST_F(DialogCall, UnanswerableChallengeRejectsTheCall) {
    startCall();  // no authentication context: nothing can answer
    auto req = siptext::parse(requestsSent()[0]);
    auto rsp =
        siptext::parse(answer(401, "Unauthorized", 100, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"));
    MsgBuf* buf;
    auto* c = build<SipTransAuthChallenge>(kUa, &buf);
    c->iUserRef = call();
    SipMsg_copy(&c->Request, req.get());
    SipMsg_copy(&c->Response, rsp.get());
    send(SIPTrans_Auth_Challenge, dialog(kD), kUa, buf);
    settle();
    ASSERT_NE(lastRej(), nullptr);
    // The peer's 401 is passed on as the status of the reason, although the INVITE failed for want
    // of credentials on this side.
    EXPECT_EQ(lastRej()->reason.kind, SIP_REASON_BAD_MESSAGE);
    EXPECT_EQ(lastRej()->reason.status, 401);
    EXPECT_EQ(state(kD), "Terminated");
    auto reqs = requestsSent();
    ASSERT_EQ(reqs.size(), 2u);
    // A CANCEL is sent as well, but here the dialog is already terminated and does not wait for
    // its answer.
    EXPECT_EQ(firstLine(reqs[1]).substr(0, 6), "CANCEL");
}

}  // namespace
