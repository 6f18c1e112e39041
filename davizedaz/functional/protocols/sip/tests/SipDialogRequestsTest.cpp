// BYE, INFO, REFER and NOTIFY in an established call, on the runtime with
// the recording user agent, layer and stack of SipDialogRig.h.
#include <gtest/gtest.h>

#include "SipDialogRig.h"
#include "sip/sipauth.h"
#include "sipdialogcall.h"

using namespace dialogrig;

namespace {

// A request from the peer inside the call. From carries the peer's tag b7 and To the dialog's own
// a1, the reverse of what the dialog writes in its requests. extra holds whole lines ending in
// CRLF. An empty type leaves out Content-Type, and the branch follows the number, so requests with
// different numbers are different transactions.
std::string peerRequest(const std::string& method, int cseq, const std::string& extra = "",
                        const std::string& body = "", const char* type = "") {
    std::string t = method + " sip:alice@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20;branch=z9hG4bKp" +
                    std::to_string(cseq) +
                    "\r\nFrom: <sip:bob@example.com>;tag=b7\r\nTo: \"Alice\" <sip:alice@example.com>;tag=a1\r\n"
                    "Call-ID: " +
                    std::string(kCallId) + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n" + extra;
    if (type[0]) t += std::string("Content-Type: ") + type + "\r\n";
    return t + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct DialogRequests : DialogRuntime {
    // The cookie of the INVITE's transaction in dialog i; answers to the INVITE have to be
    // delivered with it.
    static int32_t call(uint32_t i) { return SipDialog_cookie(int(i), SIPDIALOG_COOKIE_CALL); }

    // An outgoing call answered and acknowledged: Connected.
    void connect(uint32_t i, void (*edit)(SipConfig*) = nullptr, const CallOptions& o = CallOptions()) {
        // edit can change the configuration before the call is placed, which is how a test
        // switches on a quirk.
        configure(i, edit);
        settle();
        placeCall(i, o);
        settle();
        // The INVITE has number 100, so the first request after it is 101. The Contact given here
        // becomes the request line of those later requests.
        deliver(SIPTrans_Cnf, i, answer(200, "OK", 100, "Contact: <sip:bob@192.0.2.20>\r\n"), call(i));
        settle();
        MsgBuf* buf;
        build<SipDialogSecureBodyMsg>(kStack, &buf);
        // The 200 alone is not enough: the application has to confirm it before the dialog counts
        // as Connected.
        send(SIPUA_Invite_Cnf_Ack, dialog(i), kStack, buf);
        settle();
        ASSERT_EQ(state(i), "Connected");
        // Drops the requests recorded during the set-up, so that index 0 of sent() is the first
        // request of the test itself.
        clear();
    }
    // Returns the requests recorded so far as a copy, so a test has to call it again after each
    // settle().
    static std::vector<Seen> sent() { return seen(SIPUA_Trans_Req); }
    static void info(uint32_t i, const char* text) {
        MsgBuf* buf;
        auto* m = build<SipDialogSecureBodyMsg>(kStack, &buf);
        SipBody_set(&m->body, text, int(strlen(text)), "application/dtmf-relay", "");
        send(SIPUA_Info_Req, dialog(i), kStack, buf);
    }
    // Plays the report of a transfer call, sent in the name of dialog 0. The status is passed
    // beside the line, and length leaves out the closing null.
    static void fragInd(uint32_t to, const char* line, int status) {
        MsgBuf* buf;
        auto* m = build<SipDialogSipFragInd>(dialog(0), &buf);
        snprintf(m->text, sizeof m->text, "%s", line);
        m->length = int32_t(strlen(line));
        m->status = status;
        send(SIPUA_SipFrag_Ind, dialog(to), dialog(0), buf);
    }
};

// Both conditions are needed: 480 with a text gives a Reason, 200 with a text does not, and
// neither does 486 without one.
TEST_F(DialogRequests, ByeCarriesAReasonOnlyAbove200WithText) {
    struct Case {
        int status;
        const char* text;
        const char* reason;
    } cases[] = {{480, "Gone away", "SIP ;cause=480 ;text=\"Gone away\""}, {200, "Fine", ""}, {486, "", ""}};
    // A new dialog for each case, because the one before is left in Bye_Sent and is not reset.
    uint32_t i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        connect(i);
        bye(i, c.status, c.text);
        settle();
        auto reqs = sent();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(firstLine(reqs[0].text), "BYE sip:bob@192.0.2.20 SIP/2.0");
        EXPECT_EQ(headerOf(reqs[0].text, "CSeq"), "101 BYE");
        EXPECT_EQ(headerOf(reqs[0].text, "Call-ID"), kCallId) << "the dialog keeps its Call-ID after the answer";
        EXPECT_EQ(headerOf(reqs[0].text, "Reason"), c.reason);
        EXPECT_EQ(state(i), "Bye_Sent");
        ++i;
    }
}

TEST_F(DialogRequests, InfoBothWays) {
    connect(1);
    info(1, "Signal=5\r\n");
    settle();
    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(firstLine(reqs[0].text), "INFO sip:bob@192.0.2.20 SIP/2.0");
    EXPECT_EQ(headerOf(reqs[0].text, "Content-Type"), "application/dtmf-relay");
    const int32_t cookie = reqs[0].cookie;
    // The low 15 bits hold the kind of transaction. The INFO must differ from the call there, or
    // its failure would be taken for the end of the call.
    EXPECT_NE(cookie & 0x7fff, SIPDIALOG_COOKIE_CALL);
    deliver(SIPTrans_Cnf, 1, answer(488, "Not Acceptable Here", 101, "", "", "INFO"), cookie);
    settle();
    auto rej = seen(SIPUA_Info_Rej);
    ASSERT_EQ(rej.size(), 1u);
    EXPECT_EQ(rej[0].number, SIPDIALOG_REASON_PEER_ERROR);
    // The number says that the peer refused, and the reason keeps the peer's own status.
    EXPECT_EQ(rej[0].as<SipDialogReasonMsg>()->reason.status, 488);

    // The peer's INFO goes up; the application's refusal 415 names what it accepts.
    deliver(SIPTrans_Ind, 1, peerRequest("INFO", 30, "", "x=1", "application/x-test"), -1, 60);
    deliver(SIPTrans_Ind, 1, peerRequest("INFO", 31), -1, 61);
    settle();
    auto ind = seen(SIP_Info_Ind);
    ASSERT_EQ(ind.size(), 2u);
    // Two INFOs are open at once, so the cookie is what ties each answer to its request: 60 is
    // refused and 61 accepted.
    EXPECT_EQ(ind[0].as<SipDialogBodyMsg>()->ref.cookie, 60);
    EXPECT_STREQ(ind[0].as<SipDialogBodyMsg>()->body.text, "x=1");
    MsgBuf* buf;
    auto* dny = build<SipDialogInfoDny>(kStack, &buf);
    dny->ref.cookie = 60;
    SipReason_set(&dny->reason, 7, 415, "Unsupported Media Type");
    snprintf(dny->contentType, sizeof dny->contentType, "application/dtmf-relay");
    send(SIPUA_Info_Dny, dialog(1), kStack, buf);
    // build() is called again for the second answer, because the first buffer was handed over with
    // send().
    auto* res = build<SipDialogCallRefSecureMsg>(kStack, &buf);
    res->ref.cookie = 61;
    send(SIPUA_Info_Res, dialog(1), kStack, buf);
    settle();
    auto out = seen(SIPTrans_Res);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(firstLine(out[0].text), "SIP/2.0 415 Unsupported Media Type");
    EXPECT_EQ(out[0].transId, 60);
    EXPECT_EQ(headerOf(out[0].text, "Accept"), "application/dtmf-relay");
    EXPECT_EQ(firstLine(out[1].text), "SIP/2.0 200 OK");
    EXPECT_EQ(out[1].transId, 61);
    // An answer for a request no longer kept is dropped.
    build<SipDialogCallRefSecureMsg>(kStack, &buf)->ref.cookie = 61;
    send(SIPUA_Info_Res, dialog(1), kStack, buf);
    settle();
    // The count stays at 2: 61 was already answered, and a second 200 on the same transaction
    // would be wrong.
    EXPECT_EQ(seen(SIPTrans_Res).size(), 2u);
}

// The source is a plain function without arguments, so the context is static. It is set up on the
// first call and is the same object on later ones.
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

TEST_F(DialogRequests, CredentialsAreKeptAfterA401ToInfo) {
    // Set before the call is placed and taken back at the end of the test, because the source is
    // not part of the dialog and would last into the tests that follow.
    SipDialog_setAuthContextSource(testAuthContext);
    connect(2);
    info(2, "a");
    settle();
    // The challenge carries the refused request and its answer as parsed messages, so the INFO is
    // read back from what was recorded.
    auto req = siptext::parse(sent()[0].text);
    auto rsp = siptext::parse(answer(401, "Unauthorized", 101,
                                     "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"abc\", qop=\"auth\"\r\n",
                                     "", "INFO"));
    ASSERT_TRUE(req && rsp);
    MsgBuf* buf;
    auto* c = build<SipTransAuthChallenge>(kUa, &buf);
    // This has to be the cookie of the INFO, as it tells the dialog which outgoing request was
    // refused.
    c->iUserRef = sent()[0].cookie;
    SipMsg_copy(&c->Request, req.get());
    SipMsg_copy(&c->Response, rsp.get());
    send(SIPTrans_Auth_Challenge, dialog(2), kUa, buf);
    settle();
    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 2u);
    // The repeat is a new request with the next number, since 101 was used up by the refused one.
    // nc=00000001 marks the first use of the nonce.
    EXPECT_EQ(headerOf(reqs[1].text, "CSeq"), "102 INFO");
    EXPECT_EQ(reqs[1].cookie, reqs[0].cookie) << "the same outgoing entry";
    EXPECT_NE(headerOf(reqs[1].text, "Authorization").find("nc=00000001"), std::string::npos) << reqs[1].text;
    // Every later request of the dialog carries credentials too.
    info(2, "b");
    bye(2, 0, "");
    settle();
    reqs = sent();
    // The INFO, its repeat, the second INFO and the BYE. The last two carry credentials without a
    // new challenge.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_NE(headerOf(reqs[2].text, "Authorization").find("Digest"), std::string::npos);
    EXPECT_EQ(firstLine(reqs[3].text).substr(0, 3), "BYE");
    EXPECT_NE(headerOf(reqs[3].text, "Authorization").find("Digest"), std::string::npos);
    SipDialog_setAuthContextSource(nullptr);
}

TEST_F(DialogRequests, ReferReceivedIsCarriedOutWithSipfragNotifies) {
    connect(3);
    // The isfocus parameter stands outside the angle brackets, so it belongs to the header and not
    // to the URI. It is expected as focus 1 in the indication.
    deliver(
        SIPTrans_Ind, 3,
        peerRequest("REFER", 40, "Refer-To: <sip:carol@192.0.2.30>;isfocus\r\nReferred-By: <sip:bob@example.com>\r\n"),
        -1, 70);
    settle();
    auto ind = seen(SIPUA_Refer_Ind);
    ASSERT_EQ(ind.size(), 1u);
    const auto* m = ind[0].as<SipDialogReferInd>();
    EXPECT_EQ(m->ref.cookie, 70);
    EXPECT_EQ(m->focus, 1);
    // The indication names the dialog that got the REFER, 3 here. A transfer call gives the same
    // number as its transferRef.
    EXPECT_EQ(m->instance, 3);
    // A second REFER meanwhile waits.
    deliver(SIPTrans_Ind, 3, peerRequest("REFER", 41, "Refer-To: <sip:dave@192.0.2.31>\r\n"), -1, 71);
    // Without Refer-To the request cannot be carried out at any time, so it gets 400 and not the
    // 480 with Retry-After that asks the peer to try again.
    deliver(SIPTrans_Ind, 3, peerRequest("REFER", 42), -1, 72);
    settle();
    auto res = seen(SIPTrans_Res);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(firstLine(res[0].text), "SIP/2.0 480 Temporarily Unavailable");
    EXPECT_EQ(headerOf(res[0].text, "Retry-After"), "10");
    EXPECT_EQ(firstLine(res[1].text), "SIP/2.0 400 Bad Request, missing Refer-To");

    // This message carries no reference, so the dialog itself has to remember that transaction 70
    // is the REFER being accepted.
    postEmpty(SIPUA_Refer_Res, dialog(3), kStack);
    settle();
    res = seen(SIPTrans_Res);
    ASSERT_EQ(res.size(), 3u);
    EXPECT_EQ(firstLine(res[2].text), "SIP/2.0 202 Accepted");
    EXPECT_EQ(res[2].transId, 70);

    // The transfer call (another dialog) reports through SIPUA_SipFrag_Ind.
    fragInd(3, "SIP/2.0 200 OK", 200);
    settle();
    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(firstLine(reqs[0].text).substr(0, 7), "NOTIFY ");
    EXPECT_EQ(headerOf(reqs[0].text, "Event"), "refer");
    // A 200 is a final status, so the one NOTIFY also ends the subscription that the REFER opened.
    EXPECT_EQ(headerOf(reqs[0].text, "Subscription-State"), "terminated;reason=noresource");
    EXPECT_EQ(headerOf(reqs[0].text, "Content-Type"), "message/sipfrag");
    // The sipfrag is exactly these 14 characters with no line end after them, so the end of the
    // whole message can be compared.
    EXPECT_EQ(reqs[0].text.substr(reqs[0].text.size() - 14), "SIP/2.0 200 OK");
    // The REFER is done: a new one is taken; a final report without one is not sent.
    fragInd(3, "SIP/2.0 486 Busy Here", 486);
    deliver(SIPTrans_Ind, 3, peerRequest("REFER", 43, "Refer-To: <sip:erin@192.0.2.32>\r\n"), -1, 73);
    settle();
    EXPECT_EQ(sent().size(), 1u);
    // The indications for 40 and 43. The two requests turned away in between never reached the
    // application.
    EXPECT_EQ(seen(SIPUA_Refer_Ind).size(), 2u);
}

// Two dialogs work together here: 3 got the REFER and 5 places the transfer call, whose final
// answer goes back to 3 and out as a NOTIFY. A 488 is not reported to the peer.
TEST_F(DialogRequests, TransferCallReportsItsFinalAnswerToTheReferrer) {
    struct Case {
        int status;
        const char* phrase;
        bool reported;
    } cases[] = {{486, "Busy Here", true}, {488, "Not Acceptable Here", false}, {200, "OK", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        connect(3);
        deliver(SIPTrans_Ind, 3, peerRequest("REFER", 40, "Refer-To: <sip:carol@192.0.2.30>\r\n"), -1, 70);
        postEmpty(SIPUA_Refer_Res, dialog(3), kStack);
        settle();
        // Dialog 5 carries the transfer out.
        CallOptions o;
        // transferRef links the new call to dialog 3, which is where its result has to be
        // reported.
        o.transferMode = 1;
        o.transferRef = 3;
        // The Replaces value sits inside the URI in escaped form: %40 is @, %3B is ; and %3D is =.
        // The INVITE must carry it unescaped, as a header of its own.
        o.referTo = "sip:carol@192.0.2.30?Replaces=abc%40h%3Bto-tag%3D1%3Bfrom-tag%3D2";
        configure(5);
        settle();
        placeCall(5, o);
        settle();
        // Dialog 5 has just sent its INVITE, so that is the last request recorded.
        const auto invite = sent().back().text;
        EXPECT_EQ(headerOf(invite, "Replaces"), "abc@h;to-tag=1;from-tag=2");
        deliver(SIPTrans_Prov_Cnf, 5, answer(180, "Ringing", 100), call(5));
        settle();
        deliver(SIPTrans_Cnf, 5, answer(c.status, c.phrase, 100, c.status == 200 ? "Contact: <sip:c@h>\r\n" : ""),
                call(5));
        settle();
        std::vector<std::string> notifies;
        // Both dialogs write to the same record, so the NOTIFYs are picked out by their request
        // line.
        for (const Seen& s : sent())
            if (s.text.rfind("NOTIFY ", 0) == 0) notifies.push_back(s.text);
        EXPECT_EQ(notifies.size(), c.reported ? 1u : 0u) << "a 180 is never reported";
        if (c.reported) {
            EXPECT_NE(notifies[0].find("SIP/2.0 " + std::to_string(c.status) + " " + c.phrase), std::string::npos);
        }
        if (c.status != 200) {
            auto rej = seen(SIPUA_Invite_Rej);
            ASSERT_FALSE(rej.empty());
            // The application hears of both refusals, 488 included, with the number of the dialog
            // that the transfer came from.
            EXPECT_EQ(rej.back().as<SipDialogInviteRej>()->transferRef, 3);
        }
        // Both dialogs are used again by the next case, so both go back to idle, and the record is
        // emptied to keep the counts per case.
        postEmpty(SIP_Reset_To_Idle_Req, dialog(3), kUa);
        postEmpty(SIP_Reset_To_Idle_Req, dialog(5), kUa);
        settle();
        clear();
    }
}

// With quirk 19 on, the peer's BYE after our REFER is put to the application: it gets a Bye_Ind
// and a second NotifyRefer_Ind, and the dialog waits in Wait_Bye_Res. With it off the dialog goes
// to Terminated by itself and sends neither.
TEST_F(DialogRequests, OurReferAndTheTransfersEnd) {
    struct Case {
        bool feature19;
        bool byeInd;
        bool notifyRefer;
        const char* state;
    } cases[] = {{false, false, false, "Terminated"}, {true, true, true, "Wait_Bye_Res"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.feature19);
        // A lambda without captures turns into a function pointer. The cast on the other branch
        // gives both sides of the choice one common type.
        connect(4, c.feature19 ? [](SipConfig* cfg) { cfg->serverQuirks.words[SIP_QUIRK_DIALOG_19] = 1; }
                               : static_cast<void (*)(SipConfig*)>(nullptr));
        MsgBuf* buf;
        auto* r = build<SipDialogReferReq>(kStack, &buf);
        // The message's pool has to be ready before the two URLs below are decoded, as both are
        // given it.
        SipDialogPayloadPool_init(&r->pool);
        SipUrl_decodeFromString(&r->referTo, "sip:carol@192.0.2.30", &r->pool.pool, true);
        SipUrl_decodeFromString(&r->referredBy, "sip:alice@example.com", &r->pool.pool, true);
        // This flag becomes the isfocus parameter behind the Refer-To address.
        r->bFocus = 1;
        send(SIPUA_Refer_Req, dialog(4), kStack, buf);
        settle();
        auto reqs = sent();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(headerOf(reqs[0].text, "Refer-To"), "<sip:carol@192.0.2.30>;isfocus");
        EXPECT_EQ(headerOf(reqs[0].text, "Referred-By"), "<sip:alice@example.com>");
        deliver(SIPTrans_Cnf, 4, answer(202, "Accepted", 101, "", "", "REFER"), reqs[0].cookie);
        settle();
        EXPECT_EQ(seen(SIPUA_Refer_Cnf).size(), 1u);
        // The transferee's progress, then its BYE.
        deliver(SIPTrans_Ind, 4,
                peerRequest("NOTIFY", 50, "Event: refer\r\nSubscription-State: active;expires=60\r\n",
                            "SIP/2.0 180 Ringing\r\n", "message/sipfrag"),
                -1, 80);
        settle();
        auto progress = seen(SIPUA_NotifyRefer_Ind);
        ASSERT_EQ(progress.size(), 1u);
        // The status is read from the first line of the sipfrag body, 180 here, not from a header.
        EXPECT_EQ(progress[0].as<SipDialogNotifyReferInd>()->status, 180);
        // The dialog answers the NOTIFY by itself; the test sends nothing for the application.
        EXPECT_EQ(firstLine(seen(SIPTrans_Res).back().text), "SIP/2.0 200 OK");
        deliver(SIPTrans_Ind, 4, peerRequest("BYE", 51), -1, 81);
        settle();
        EXPECT_EQ(state(4), c.state);
        EXPECT_EQ(seen(SIPUA_Bye_Ind).size(), c.byeInd ? 1u : 0u);
        EXPECT_EQ(seen(SIPUA_NotifyRefer_Ind).size(), c.notifyRefer ? 2u : 1u);
        // The next case connects the same dialog again, whichever state this one ended in.
        postEmpty(SIP_Reset_To_Idle_Req, dialog(4), kUa);
        settle();
        clear();
    }
}

TEST_F(DialogRequests, ApplicationNotifyInTheCall) {
    connect(6);
    MsgBuf* buf;
    auto* m = build<SipDialogNotifyReq>(kStack, &buf);
    snprintf(m->event, sizeof m->event, "conference");
    // The length is that of the body text, four bytes. Its type must come back as the Content-Type
    // of the NOTIFY.
    SipBody_set(&m->body, "<x/>", 4, "application/conference-info+xml", "");
    send(SIP_Notify_Req, dialog(6), kStack, buf);
    settle();
    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(firstLine(reqs[0].text), "NOTIFY sip:bob@192.0.2.20 SIP/2.0");
    EXPECT_EQ(headerOf(reqs[0].text, "Event"), "conference");
    // The NOTIFY takes its number from the call's own sequence, the first after the INVITE's 100.
    EXPECT_EQ(headerOf(reqs[0].text, "CSeq"), "101 NOTIFY");
    EXPECT_EQ(headerOf(reqs[0].text, "Content-Type"), "application/conference-info+xml");
}

}  // namespace
