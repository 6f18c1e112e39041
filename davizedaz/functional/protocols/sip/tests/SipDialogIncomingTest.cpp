// The incoming call on the runtime's manual clock: set-up from the INVITE,
// the ring timer, 180 and 200, the 200's retransmissions until the ACK,
// rejections, the caller's CANCEL and requests before the ACK.
#include <gtest/gtest.h>

#include "SipDialogRig.h"
#include "sipdialogcall.h"

using namespace dialogrig;

namespace {

// A complete INVITE from the caller. extra holds whole header lines, each ending in CRLF, and goes
// in before Content-Type, which is written only for a non-empty body. Content-Length is counted
// from the body, so a test can change the body freely. The To header has no tag yet, because the
// callee's tag first appears in its answers.
std::string invite(const std::string& extra = "", const std::string& body = "v=0\r\no=- 5 5 IN IP4 192.0.2.20\r\n") {
    std::string t =
        "INVITE sip:alice@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20;branch=z9hG4bKinv\r\n"
        "From: \"Bob Caller\" <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>\r\n"
        "Call-ID: in-1@192.0.2.20\r\nCSeq: 20 INVITE\r\nContact: <sip:bob@192.0.2.20:5070>\r\n" +
        extra;
    if (!body.empty()) t += "Content-Type: application/sdp\r\n";
    return t + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A later request of the same caller. Call-ID and From tag repeat those of invite(), and the To
// tag l1 is the local tag that offer() hands to the dialog, so these have to change together. The
// branch comes from the number: 21 gives z9hG4bKr21. Content-Length stays the last header, which
// AnUpdateBeforeTheAckWaitsForIt relies on when it cuts the text there.
std::string inDialog(const std::string& method, int cseq, const std::string& extra = "") {
    return method + " sip:alice@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20;branch=z9hG4bKr" +
           std::to_string(cseq) +
           "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>;tag=l1\r\n"
           "Call-ID: in-1@192.0.2.20\r\nCSeq: " +
           std::to_string(cseq) + " " + method + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

struct DialogIncoming : DialogRuntime {
    static constexpr uint32_t kD = 6;
    // The transaction of the INVITE. It goes in as the cookie of the call reference and must come
    // back as transId on the 180, the 200 and the rejections, which tells these from answers to
    // other requests.
    static constexpr int32_t kInviteTrans = 41;

    // Hands the INVITE to a freshly configured dialog. What configure() caused is settled and
    // cleared first, so the counts in a test start with the INVITE. A failed ASSERT leaves only
    // this helper, not the test that called it.
    void offer(const std::string& text = invite()) {
        configure(kD);
        settle();
        clear();
        auto m = siptext::parse(text);
        ASSERT_TRUE(m) << text;
        MsgBuf* buf;
        auto* r = build<SipDialogRecvInviteReq>(kUa, &buf);
        r->ref.cookie = kInviteTrans;
        r->ref.stackID = -1;
        SipMsg_copy(&r->invite, m.get());
        r->dialogNumber = 2;
        // This tag must show up in the To header of the answers, and inDialog() writes the same
        // one.
        snprintf(r->localTag, sizeof r->localTag, "l1");
        r->replaced.stackID = -1;
        send(SIPUA_Recv_Invite_Req, dialog(kD), kUa, buf);
        settle();
    }
    // Plays the stack's side of the set-up and supplies the call reference the dialog was waiting
    // for. answerCall() and deny() repeat the same three values.
    void allocate() {
        MsgBuf* buf;
        auto* m = build<SipDialogCallRefMsg>(kStack, &buf);
        m->ref = SipCallRef{9, 4, kInviteTrans};
        send(SIPUA_Dialog_Allocated, dialog(kD), kStack, buf);
        settle();
    }
    // The common start for tests of the answer, the ring timer and the CANCEL. The two state
    // checks fix the order: the allocation comes after the INVITE, and the application's answer is
    // awaited only after the allocation.
    void ringing(const std::string& text = invite()) {
        offer(text);
        ASSERT_EQ(state(kD), "Wait_Dialog_Alloc");
        allocate();
        ASSERT_EQ(state(kD), "Wait_Invite_Res");
    }
    void answerCall() {
        MsgBuf* buf;
        auto* r = build<SipDialogInviteRes>(kStack, &buf);
        r->ref = SipCallRef{9, 4, kInviteTrans};
        // The message's pool has to be initialised before the URL is decoded, since the decoder is
        // given that pool to work with.
        SipDialogPayloadPool_init(&r->pool);
        SipUrl_decodeFromString(&r->contact, "sip:alice@192.0.2.10:5060", &r->pool.pool, true);
        SipUrl_init(&r->gruuContact);
        const char* sdp = "v=0\r\no=- 6 6 IN IP4 192.0.2.10\r\n";
        SipBody_set(&r->answer, sdp, int(strlen(sdp)), "application/sdp", "");
        send(SIPUA_Invite_Res, dialog(kD), kStack, buf);
        settle();
    }
    // Rejects the call for the application. Status 0 with an empty text leaves the choice to the
    // dialog, which then sends 480. forward is the redirect target and stays empty for a plain
    // refusal.
    void deny(int status, const char* text, const char* forward = "") {
        MsgBuf* buf;
        auto* r = build<SipDialogInviteDny>(kStack, &buf);
        r->ref = SipCallRef{9, 4, kInviteTrans};
        SipReason_set(&r->reason, 7, status, text);
        snprintf(r->forward, sizeof r->forward, "%s", forward);
        send(SIPUA_Invite_Dny, dialog(kD), kStack, buf);
        settle();
    }
};

TEST_F(DialogIncoming, TheInviteSetsUpTheDialogAndTellsTheApplication) {
    // These headers feed the fields checked below: Allow gives allowUpdate, Supported gives
    // replaces, Require gives the extension bit, and Call-Info gives appearance 3 and answerAfter
    // 5.
    offer(
        invite("Record-Route: <sip:pa.example.com;lr>\r\nRecord-Route: <sip:pb.example.com;lr>\r\n"
               "User-Agent: Sovrak/2 (J 1)\r\nAllow: INVITE, UPDATE, REFER\r\nSupported: timer, replaces\r\n"
               "Remote-Party-ID: \"Secret\" <sip:s@x>;party=calling;privacy=full\r\n"
               "Call-Info: <sip:example.com>;appearance-index=3;answer-after=5\r\n"
               "Require: com.sovrak.sdp.bfcp.udp\r\nAllow-Events: dialog\r\n"));
    EXPECT_EQ(state(kD), "Wait_Dialog_Alloc");
    auto ind = seen(SIPUA_Invite_Ind);
    ASSERT_EQ(ind.size(), 1u);
    const auto* m = ind[0].as<SipDialogInviteInd>();
    EXPECT_EQ(m->ref.cookie, kInviteTrans);
    // With that header passed over, the name comes from the display name in From.
    EXPECT_STREQ(m->remoteDesc, "Bob Caller") << "the private Remote-Party-ID is skipped";
    EXPECT_EQ(m->peer.kind, SIP_PEER_ENDPOINT);
    EXPECT_EQ(m->peer.version, 2);
    EXPECT_EQ(m->peer.focus, 1);
    EXPECT_EQ(m->allowUpdate, 1);
    EXPECT_EQ(m->replaces, 1);
    EXPECT_EQ(m->extensions, SIPDIALOG_EXT_BFCP_UDP);
    EXPECT_EQ(m->appearancePresent, 1);
    EXPECT_EQ(m->appearance, 3);
    EXPECT_EQ(m->answerAfter, 5);
    EXPECT_EQ(m->dialogNumber, 2);
    EXPECT_GT(m->offer.length, 0);
    EXPECT_EQ(seen(SipEvNotify_Event_Cap_Ind).size(), 1u);

    allocate();
    MsgBuf* buf;
    build<SipDialogCallRefSecureMsg>(kStack, &buf);
    send(SIPUA_Alert_Req, dialog(kD), kStack, buf);
    settle();
    auto prov = seen(SIPTrans_Prov_Res);
    ASSERT_EQ(prov.size(), 1u);
    EXPECT_EQ(prov[0].text.rfind("SIP/2.0 180 Ringing\r\n", 0), 0u);
    EXPECT_EQ(prov[0].transId, kInviteTrans);
    // The INVITE came without a To tag, so the 180 is where the caller first sees l1.
    EXPECT_NE(headerOf(prov[0].text, "To").find("tag=l1"), std::string::npos);

    answerCall();
    EXPECT_EQ(state(kD), "Wait_Ok_Ack");
    auto res = seen(SIPTrans_Res);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].text.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
    EXPECT_EQ(res[0].transId, kInviteTrans);
    // The cookie is made from the dialog's number and the kind of transaction, so that a later
    // event about this transaction can be matched to the call.
    EXPECT_EQ(res[0].cookie, SipDialog_cookie(int(kD), SIPDIALOG_COOKIE_CALL));
    const size_t rr = res[0].text.find("Record-Route: <sip:pa.example.com;lr>");
    ASSERT_NE(rr, std::string::npos) << res[0].text;
    EXPECT_LT(rr, res[0].text.find("pb.example.com")) << "the callee keeps the route order";
    EXPECT_EQ(headerOf(res[0].text, "Contact"), "<sip:alice@192.0.2.10:5060>");
    // The INVITE supports timer but brings no Session-Expires. The 200 therefore sets 1800 seconds
    // itself, names the callee as the refresher and adds Require: timer.
    EXPECT_EQ(headerOf(res[0].text, "Session-Expires"), "1800;refresher=uas");
    EXPECT_EQ(headerOf(res[0].text, "Require"), "timer");

    // The ACK: Connected, and the application learns it.
    deliver(SIPTrans_200_Ack_Ind, kD, inDialog("ACK", 20));
    settle();
    EXPECT_EQ(state(kD), "Connected");
    EXPECT_EQ(seen(SIPUA_Invite_Res_Ack).size(), 1u);
    // The ACK arrived before the clock reached the first repeat at 500 ms, so the 200 must not
    // have been sent again.
    EXPECT_TRUE(seen(SIPTrans_200_Ok_Req).empty());
    // A BYE from the application follows the route set.
    bye(kD, 0, "");
    settle();
    auto reqs = seen(SIPUA_Trans_Req);
    ASSERT_EQ(reqs.size(), 1u);
    // Both proxies are loose routers (lr), so the request line holds the INVITE's Contact, port
    // 5070 included, and not a proxy.
    EXPECT_EQ(reqs[0].text.rfind("BYE sip:bob@192.0.2.20:5070 SIP/2.0\r\n", 0), 0u) << reqs[0].text;
    // The callee numbers its own requests; the caller's 20 plays no part in it.
    EXPECT_EQ(headerOf(reqs[0].text, "CSeq"), "501 BYE");
    EXPECT_EQ(reqs[0].flag, 1) << "the callee keeps its route";
}

TEST_F(DialogIncoming, TheAnswerIsRepeatedUntilGivenUpAt32Seconds) {
    ringing();
    answerCall();
    const uint64_t t0 = sys_manualClockNow();
    // Eight seconds past the give-up, so that a further repeat or a second report would be caught
    // as well.
    advanceTo(t0 + 40000);
    std::vector<uint64_t> at;
    for (const Seen& s : seen(SIPTrans_200_Ok_Req)) {
        at.push_back(s.now - t0);
        EXPECT_EQ(s.text.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
    }
    // The gap starts at 500 ms and doubles each time: 500, 1000, 2000, 4000, 8000, 16000. The next
    // repeat would fall at 63500, long after the give-up at 32000.
    EXPECT_EQ(at, (std::vector<uint64_t>{500, 1500, 3500, 7500, 15500, 31500}));
    auto exc = seen(SIPUA_Internal_Exception);
    ASSERT_EQ(exc.size(), 1u);
    EXPECT_EQ(exc[0].now - t0, 32000u);
    EXPECT_EQ(exc[0].as<SipDialogInternalException>()->exception, SIPDIALOG_EXC_PEER_GONE);
    // Giving up only reports the missing peer. The dialog keeps its state until the application
    // ends the call.
    EXPECT_EQ(state(kD), "Wait_Ok_Ack");
    // The application ends the call: no ACK is awaited any more, the BYE goes at once.
    bye(kD, 0, "");
    settle();
    EXPECT_EQ(seen(SIPUA_Bye_Cnf).size(), 1u);
    auto reqs = seen(SIPUA_Trans_Req);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].text.rfind("BYE sip:bob@192.0.2.20:5070 SIP/2.0\r\n", 0), 0u) << reqs[0].text;
    EXPECT_EQ(state(kD), "Bye_Sent");
}

// A BYE the application asked for while the 200 was repeated goes at the give-up.
TEST_F(DialogIncoming, AByeWaitingForTheAckGoesAtTheGiveUp) {
    ringing();
    answerCall();
    const uint64_t t0 = sys_manualClockNow();
    bye(kD, 0, "");
    settle();
    // The application gets its confirmation at once, although the BYE itself is still held back.
    EXPECT_EQ(seen(SIPUA_Bye_Cnf).size(), 1u);
    advanceTo(t0 + 31999);
    // One millisecond before the limit nothing may have gone out, so a BYE sent too early fails
    // here.
    EXPECT_TRUE(seen(SIPUA_Trans_Req).empty());
    advanceTo(t0 + 32000);
    auto reqs = seen(SIPUA_Trans_Req);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].text.rfind("BYE ", 0), 0u) << reqs[0].text;
    EXPECT_EQ(reqs[0].now - t0, 32000u);
    EXPECT_TRUE(seen(SIPUA_Internal_Exception).empty()) << "the application already ended the call";
    EXPECT_EQ(state(kD), "Bye_Sent");
}

// The dialog rings ten seconds longer than Expires asks: 30 gives 40. A missing header and an
// Expires of 0 are treated alike and give 190, so a 0 does not end the call at once.
TEST_F(DialogIncoming, RingTimeFollowsExpires) {
    struct Case {
        const char* extra;
        uint64_t seconds;
    } cases[] = {{"Expires: 30\r\n", 40}, {"", 190}, {"Expires: 0\r\n", 190}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        ringing(invite(c.extra));
        const uint64_t t0 = sys_manualClockNow();
        // Just short of the limit the call must still ring, and one millisecond more ends it.
        // Together the two steps pin the timer exactly.
        advanceTo(t0 + c.seconds * 1000 - 1);
        EXPECT_EQ(state(kD), "Wait_Invite_Res");
        advanceTo(t0 + c.seconds * 1000);
        EXPECT_EQ(state(kD), "Canceled_Wait_Bye_Res");
        auto res = seen(SIPTrans_Res);
        ASSERT_EQ(res.size(), 1u);
        EXPECT_EQ(res[0].text.rfind("SIP/2.0 408 Request Timout\r\n", 0), 0u);
        auto byeInd = seen(SIPUA_Bye_Ind);
        ASSERT_EQ(byeInd.size(), 1u);
        EXPECT_EQ(byeInd[0].number, SIP_REASON_TIMEOUT);
        // Puts the dialog back to idle, because the next case starts again on the same instance.
        postEmpty(SIP_Reset_To_Idle_Req, dialog(kD), kUa);
        settle();
    }
}

// 4294967295 is the largest unsigned 32-bit value. Ten seconds added in 32 bits would give 9, and
// the ringing would soon stop. A full day on the clock shows that it goes on.
TEST_F(DialogIncoming, AHugeExpiresNeverWrapsIntoAShortRing) {
    ringing(invite("Expires: 4294967295\r\n"));
    advanceTo(sys_manualClockNow() + 86400ull * 1000);
    EXPECT_EQ(state(kD), "Wait_Invite_Res");
}

// The reason given to the application comes from the Reason header for SIP: in the second case the
// Q.850 line before it is passed over and 600 is taken, with an empty text as none was sent.
// Without a Reason header it is 487. Only the 200 with its text gives kind 8; the other two give
// 7.
TEST_F(DialogIncoming, CancelEndsTheRingingWithItsReason) {
    struct Case {
        const char* reason;
        int kind;
        int status;
        const char* text;
    } cases[] = {
        {"Reason: SIP ;cause=200 ;text=\"Call completed elsewhere\"\r\n", 8, 200, "Call completed elsewhere"},
        {"Reason: Q.850 ;cause=16\r\nReason: SIP ;cause=600\r\n", 7, 600, ""},
        {"", 7, 487, "Request Terminated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        ringing();
        // The CANCEL is a transaction of its own, 77, and needs an answer beside the one to the
        // INVITE.
        deliver(SIPTrans_Ind, kD, inDialog("CANCEL", 20, c.reason), -1, 77);
        settle();
        EXPECT_EQ(state(kD), "Canceled_Wait_Bye_Res");
        auto res = seen(SIPTrans_Res);
        ASSERT_EQ(res.size(), 2u);
        // The order counts too: first the 487 that ends the INVITE on 41, then the 200 for the
        // CANCEL on 77.
        EXPECT_EQ(res[0].text.rfind("SIP/2.0 487 Request Terminated\r\n", 0), 0u);
        EXPECT_EQ(res[0].transId, kInviteTrans);
        EXPECT_EQ(res[1].text.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
        EXPECT_EQ(res[1].transId, 77);
        auto byeInd = seen(SIPUA_Bye_Ind);
        ASSERT_EQ(byeInd.size(), 1u);
        const auto* m = byeInd[0].as<SipDialogReasonMsg>();
        EXPECT_EQ(m->reason.kind, c.kind);
        EXPECT_EQ(m->reason.status, c.status);
        EXPECT_STREQ(m->reason.text, c.text);
        // The dialog stays in Canceled_Wait_Bye_Res until the application has answered the
        // indication; this message moves it to Terminated.
        postEmpty(SIPUA_Bye_Res, dialog(kD), kStack);
        settle();
        EXPECT_EQ(state(kD), "Terminated");
        postEmpty(SIP_Reset_To_Idle_Req, dialog(kD), kUa);
        settle();
    }
}

// What the dialog adds to the application's rejection: a 302 without text gets its phrase and
// carries the forward target as Contact, a 415 names application/sdp in Accept, and status 0
// becomes 480. A 486 goes out as given.
TEST_F(DialogIncoming, RejectionsByStatus) {
    struct Case {
        int status;
        const char* text;
        const char* forward;
        const char* line;
        const char* header;
        const char* value;
    } cases[] = {
        {302, "", "sip:voicemail@192.0.2.50", "SIP/2.0 302 Moved Temporarily", "Contact", "<sip:voicemail@192.0.2.50>"},
        {415, "Unsupported Media Type", "", "SIP/2.0 415 Unsupported Media Type", "Accept", "application/sdp"},
        {0, "", "", "SIP/2.0 480 Temporarily Unavailable", "", ""},
        {486, "Busy Here", "", "SIP/2.0 486 Busy Here", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ringing();
        deny(c.status, c.text, c.forward);
        auto res = seen(SIPTrans_Res);
        ASSERT_EQ(res.size(), 1u);
        EXPECT_EQ(res[0].text.rfind(std::string(c.line) + "\r\n", 0), 0u) << res[0].text;
        EXPECT_EQ(res[0].transId, kInviteTrans);
        // An empty header name in the table means there is no extra header to check.
        if (c.header[0]) {
            EXPECT_EQ(headerOf(res[0].text, c.header), c.value);
        }
        // Here the application itself refused, so the dialog goes straight to Terminated and does
        // not wait for a SIPUA_Bye_Res as it does after a CANCEL.
        EXPECT_EQ(state(kD), "Terminated");
        EXPECT_EQ(seen(SIPUA_Term_Ind).size(), 1u);
        postEmpty(SIP_Reset_To_Idle_Req, dialog(kD), kUa);
        settle();
    }
}

TEST_F(DialogIncoming, RequestsBeforeTheAck) {
    ringing();
    answerCall();
    // A new INVITE and a late CANCEL arrive while the ACK is missing, as transactions 50 and 51.
    // Neither may disturb the waiting call.
    deliver(SIPTrans_Ind, kD, inDialog("INVITE", 21), -1, 50);
    deliver(SIPTrans_Ind, kD, inDialog("CANCEL", 20), -1, 51);
    settle();
    auto res = seen(SIPTrans_Res);
    // The first of the three is the 200 from answerCall(), so the new answers start at index 1.
    ASSERT_EQ(res.size(), 3u);
    EXPECT_EQ(res[1].text.rfind("SIP/2.0 480 Temporarily Unavailable\r\n", 0), 0u);
    // The wait is not fixed, only bounded to 2 to 5 seconds. An empty header value would make atoi
    // give 0 and fail the lower bound.
    const int retry = atoi(headerOf(res[1].text, "Retry-After").c_str());
    EXPECT_GE(retry, 2);
    EXPECT_LE(retry, 5);
    // The INVITE already has its final answer, so there is nothing left to cancel.
    EXPECT_EQ(res[2].text.rfind("SIP/2.0 481 Cancel Rejected\r\n", 0), 0u);
    EXPECT_EQ(state(kD), "Wait_Ok_Ack");

    // The application's BYE waits for the ACK.
    bye(kD, 0, "");
    settle();
    EXPECT_EQ(seen(SIPUA_Bye_Cnf).size(), 1u);
    EXPECT_TRUE(seen(SIPUA_Trans_Req).empty());
    deliver(SIPTrans_200_Ack_Ind, kD, inDialog("ACK", 20));
    settle();
    EXPECT_EQ(state(kD), "Bye_Sent");
    ASSERT_EQ(seen(SIPUA_Trans_Req).size(), 1u);
    // Once the application has ended the call it is not told of the ACK, which only releases the
    // held BYE.
    EXPECT_TRUE(seen(SIPUA_Invite_Res_Ack).empty());
}

TEST_F(DialogIncoming, AnUpdateBeforeTheAckWaitsForIt) {
    ringing();
    answerCall();
    std::string update = inDialog("UPDATE", 22, "Content-Type: application/sdp\r\n");
    // inDialog() closes with a Content-Length of 0. Cutting from there to the end and writing
    // length 5 with the five bytes of v=0 and CRLF gives the request a body.
    update.replace(update.find("Content-Length: 0"), std::string::npos, "Content-Length: 5\r\n\r\nv=0\r\n");
    deliver(SIPTrans_Ind, kD, update, -1, 52);
    settle();
    // The one answer counted is the call's own 200.
    EXPECT_EQ(seen(SIPTrans_Res).size(), 1u) << "held, not answered";
    EXPECT_TRUE(seen(SIPUA_Update_Ind).empty());
    deliver(SIPTrans_200_Ack_Ind, kD, inDialog("ACK", 20));
    settle();
    auto ind = seen(SIPUA_Update_Ind);
    ASSERT_EQ(ind.size(), 1u);
    // The UPDATE kept its transaction 52 while it was held, and the application has to hand that
    // number back with its answer.
    EXPECT_EQ(ind[0].as<SipDialogAnswerMsg>()->ref.cookie, 52);
    EXPECT_EQ(state(kD), "Recv_NewSdp");
    // The application's answer goes to the held UPDATE.
    MsgBuf* buf;
    auto* m = build<SipDialogSecureBodyMsg>(kStack, &buf);
    m->ref.cookie = 52;
    SipBody_set(&m->body, "v=0\r\n", 5, "application/sdp", "");
    send(SIPUA_Update_Res, dialog(kD), kStack, buf);
    settle();
    auto res = seen(SIPTrans_Res);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(res[1].text.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
    EXPECT_EQ(res[1].transId, 52);
    EXPECT_EQ(state(kD), "Connected");
}

}  // namespace
