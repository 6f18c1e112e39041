// The event notification species on the runtime's manual clock with a
// recording user agent, layer and stack: subscriptions with their tick,
// refresh, Min-Expires, table limit, un-subscribe and challenge; the incoming
// subscription; incoming NOTIFY and BENOTIFY; publications with SIP-ETag;
// unsubscribe-all.
#include <glib.h>

#include <string>

#include "SipEvTestHarness.h"
#include "sip/sipevnotify.h"
#include "sip/sipmodule.h"

namespace {

using sipev::cseqOf;
using sipev::headerOf;
using sipev::kLayer;
using sipev::kStack;
using sipev::kUa;
using sipev::Seen;

// One context serves all the tests of this file. SetUp initialises it again before each of them,
// so credentials do not carry over from one test to the next.
SipAuthContext g_ctx;
SipAuthContext* testContext() { return &g_ctx; }

// The smallest XML document the publication tests need. PublishKeepsItsETagAndRefreshesWithIt
// first sends plain text and sees it refused, so a body that is to go out has to be XML like this
// one.
const char* kPidf = "<?xml version=\"1.0\"?><presence entity=\"sip:alice@example.com\"/>";

// Fixture that drives the species only through messages. The helpers below post requests as the
// stack or deliver network traffic, the runtime records what comes out, and the tests read it back
// with seen(). Nothing is handled until settle() or a clock advance runs the queue, so every check
// has to follow one of these.
struct EvNotify : sipev::Runtime {
    EvNotify() : Runtime(SPEC_SipEvNotify, &SipEvNotify_specDesc) {}

    // The runtime comes up first, then the context is filled, and only then is the reader
    // installed, so the species never sees a half-filled context through it.
    void SetUp() override {
        Runtime::SetUp();
        SIPAUTH_init(&g_ctx);
        // The array starts zeroed, so only slot 0 is in use. Its realm has to equal the one in the
        // 401 of the challenge test.
        SipAuthCredential creds[SIPAUTH_NUM_CREDENTIALS] = {};
        creds[0].inUse = 1;
        g_strlcpy(creds[0].user, "alice", sizeof creds[0].user);
        g_strlcpy(creds[0].password, "secret", sizeof creds[0].password);
        g_strlcpy(creds[0].realm, "example.com", sizeof creds[0].realm);
        SIPAUTH_copyCredentials(&g_ctx, creds);
        SIPAUTH_setCredentials(&g_ctx, "alice", "", "secret", "");
        SipEvNotify_setAuthContextReader(testContext);
    }
    void TearDown() override {
        // The runtime is torn down while the reader is still installed. Clearing the reader first
        // would leave the species without a context during its own teardown.
        Runtime::TearDown();
        SipEvNotify_setAuthContextReader(nullptr);
    }

    static void urls(SipEvUrls* u, const std::string& to) {
        g_strlcpy(u->toUri, to.c_str(), sizeof u->toUri);
        g_strlcpy(u->fromUri, "sip:alice@example.com", sizeof u->fromUri);
    }
    // Posts a subscribe request as the stack. The default cookie 5 is what the tests later expect
    // back in the confirmation and in the event indications of a known subscription. The expires
    // and delay values are in seconds, while the clock helpers take milliseconds.
    void subscribe(const std::string& to, int expires = 3600, int delay = 0, const char* event = "presence",
                   int32_t cookie = 5) {
        MsgBuf* buf;
        SipEvSubscribeReq* q = build<SipEvSubscribeReq>(kStack, &buf);
        q->stackID = 1;
        q->cookie = cookie;
        g_strlcpy(q->event, event, sizeof q->event);
        q->expires = expires;
        q->delay = delay;
        urls(&q->urls, to);
        send(SipEvNotify_Subscribe_Req, subject(), kStack, buf);
    }
    // Carries no cookie or Call-ID: the subscription to end is named by its event package and
    // URIs, so both must be the same as in the subscribe() call.
    void unsubscribe(const std::string& to, const char* event = "presence") {
        MsgBuf* buf;
        SipEvUnSubscribeReq* q = build<SipEvUnSubscribeReq>(kStack, &buf);
        g_strlcpy(q->event, event, sizeof q->event);
        urls(&q->urls, to);
        send(SipEvNotify_Un_Subscribe_Req, subject(), kStack, buf);
    }
    // The body length comes from strlen, so the text must be null-terminated and free of embedded
    // zeros. The publication is always for alice herself, with the same address as target and
    // sender.
    void publish(const char* body, int expires = 60, int32_t cookie = 9) {
        MsgBuf* buf;
        SipEvPublishReq* q = build<SipEvPublishReq>(kStack, &buf);
        q->cookie = cookie;
        g_strlcpy(q->event, "presence", sizeof q->event);
        SipBody_set(&q->body, body, int(strlen(body)), "application/pidf+xml", "");
        urls(&q->urls, "sip:alice@example.com");
        q->expires = expires;
        send(SipEvNotify_Publish_Req, subject(), kStack, buf);
    }

    // A final answer to a request we sent, with extra header lines.
    void answer(const Seen& req, int status, const std::string& extra = "") {
        const std::string& t = req.text;
        // Via, From, Call-ID and CSeq are copied from the request so that the answer belongs to
        // its transaction. The To tag is added only when the request had none: the first SUBSCRIBE
        // gets ";tag=srv", while a refresh that already carries it must not get a second one. The
        // extra text is placed straight before Content-Length, so each of its lines has to end in
        // CRLF.
        std::string r = "SIP/2.0 " + std::to_string(status) + " Reason\r\nVia: " + headerOf(t, "Via") +
                        "\r\nFrom: " + headerOf(t, "From") + "\r\nTo: " + headerOf(t, "To") +
                        (headerOf(t, "To").find(";tag=") == std::string::npos ? ";tag=srv" : "") +
                        "\r\nCall-ID: " + headerOf(t, "Call-ID") + "\r\nCSeq: " + headerOf(t, "CSeq") + "\r\n" + extra +
                        "Content-Length: 0\r\n\r\n";
        // The request's own cookie goes back with the answer. It names the transaction being
        // confirmed, so an older Seen would answer an older transaction.
        deliver(SIPTrans_Cnf, r, req.cookie);
    }

    // A request from the network for the species.
    void incoming(const std::string& method, const std::string& callId, const std::string& extra,
                  const std::string& body = "", int32_t transId = 40) {
        // The transaction id goes into the Via branch as well as to deliver(): 40 gives
        // "z9hG4bKin40". Each request of a test needs its own id, which the tests then look for in
        // the response. The From tag "peer", the To tag "x" and CSeq 3 are the same in every
        // request.
        std::string r = method + " sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.5;branch=z9hG4bKin" +
                        std::to_string(transId) +
                        "\r\nFrom: <sip:server@example.com>;tag=peer\r\nTo: <sip:alice@example.com>;tag=" +
                        "x\r\nCall-ID: " + callId + "\r\nCSeq: 3 " + method + "\r\n" + extra;
        // Content-Length is counted from the body, so an empty body still gives a complete message
        // with length 0. The Content-Type, when one is needed, has to come in through the extra
        // lines.
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        deliver(SIPTrans_Ind, r, 0, transId);
    }

    static std::vector<Seen> responses() { return seen(SIPTrans_Res); }
    // Skips the 8 characters of "SIP/2.0 " and lets atoi stop at the next blank, so "SIP/2.0 423
    // ..." gives 423. Use it only on responses, because a request line has no number there.
    static int statusOf(const Seen& s) { return atoi(s.text.c_str() + 8); }
};

TEST_F(EvNotify, SubscribeDelayRefreshAndMinExpiresFollowTheTick) {
    configure();
    settle();
    EXPECT_EQ(state(), "Active");
    // Delay 40: the countdown starts at 30 and the SUBSCRIBE leaves on the third tick.
    subscribe("sip:bob@example.com", 3600, 40);
    // Two ticks of 10 s have taken the countdown from 30 to 10, so nothing may have left yet.
    advanceTo(20000);
    EXPECT_TRUE(seen(SIPUA_Trans_Req).empty());
    advanceTo(30000);
    auto sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 1u);
    const std::string t = sent[0].text;
    EXPECT_EQ(t.compare(0, 34, "SUBSCRIBE sip:bob@example.com SIP/"), 0) << t;
    EXPECT_EQ(headerOf(t, "Event"), "presence");
    EXPECT_EQ(headerOf(t, "Expires"), "3600");
    EXPECT_EQ(headerOf(t, "Accept"), "application/pidf+xml");
    EXPECT_EQ(headerOf(t, "Max-Forwards"), "70");
    EXPECT_EQ(headerOf(t, "CSeq"), "201 SUBSCRIBE");
    EXPECT_EQ(headerOf(t, "To"), "<sip:bob@example.com>");
    // The cookie has its top bit set, bits 15 to 30 clear and the transaction id in the low 15
    // bits. Id 1, for example, would give 0x80000001. The next check takes the id back out with
    // 0x7fff and compares it with the transId the message was sent with.
    EXPECT_EQ(uint32_t(sent[0].cookie) & 0xffff8000u, 0x80000000u);
    EXPECT_EQ(sent[0].transId, int32_t(uint32_t(sent[0].cookie) & 0x7fffu));

    // 200 with Expires 3600: the refresh leaves 2700 s later, in the same dialog.
    answer(sent[0], 200, "Expires: 3600\r\n");
    settle();
    auto cnf = seen(SipEvNotify_Subscribe_Cnf);
    ASSERT_EQ(cnf.size(), 1u);
    EXPECT_EQ(cnf[0].as<SipEvSubscribeCnf>().cookie, 5);
    EXPECT_EQ(std::string(cnf[0].as<SipEvSubscribeCnf>().toUri), "sip:bob@example.com");
    // The refresh is due after three quarters of the granted time: 3600 s gives 2700 s, counted
    // from the answer at 30 s. The first check stands one tick earlier, at 2720 s, and the second
    // on the due tick at 2730 s.
    advanceTo(30000 + 2690000);
    EXPECT_EQ(seen(SIPUA_Trans_Req).size(), 1u);
    advanceTo(30000 + 2700000);
    sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 2u);
    // These three checks together show a refresh inside the dialog: the tag from the 200 is now in
    // To, the Call-ID stays and CSeq goes up by one. A new subscription would have another Call-ID
    // and no To tag.
    EXPECT_EQ(headerOf(sent[1].text, "To"), "<sip:bob@example.com>;tag=srv");
    EXPECT_EQ(headerOf(sent[1].text, "Call-ID"), headerOf(t, "Call-ID"));
    EXPECT_EQ(cseqOf(sent[1].text), cseqOf(t) + 1);

    // 423 with Min-Expires 1800: the next tick subscribes again with 1800.
    answer(sent[1], 423, "Min-Expires: 1800\r\n");
    settle();
    EXPECT_EQ(seen(SIPUA_Trans_Req).size(), 2u);
    advanceBy(10000);
    sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(headerOf(sent[2].text, "Expires"), "1800");
}

TEST_F(EvNotify, OneSubscribeInFlightAndTheFiftySecondIsRefused) {
    configure();
    // The loop runs one index past the table, from user0 to user51. The first 51 requests find a
    // place and the last one is refused, which is why the rejection below names user51.
    for (int i = 0; i < SIPEV_SUBSCRIPTIONS + 1; ++i) subscribe("sip:user" + std::to_string(i) + "@example.com");
    settle();
    auto sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 1u) << "one SUBSCRIBE at a time";
    auto rej = seen(SipEvNotify_Subscribe_Rej);
    ASSERT_EQ(rej.size(), 1u);
    EXPECT_EQ(rej[0].as<SipEvSubscribeRej>().status, 487);
    EXPECT_EQ(std::string(rej[0].as<SipEvSubscribeRej>().reason), "maximum 50 presence subscribes");
    EXPECT_EQ(std::string(rej[0].as<SipEvSubscribeRej>().toUri), "sip:user51@example.com");
    // Each answer lets the next one go, in table order, each on its own Call-ID.
    answer(sent[0], 200);
    settle();
    sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(headerOf(sent[1].text, "To"), "<sip:user1@example.com>");
    EXPECT_NE(headerOf(sent[1].text, "Call-ID"), headerOf(sent[0].text, "Call-ID"));
    // Separate subscriptions start 100 apart in CSeq, while requests within one dialog go up by
    // one.
    EXPECT_EQ(cseqOf(sent[1].text), cseqOf(sent[0].text) + 100);
    // An empty event package is refused and changes nothing.
    subscribe("sip:z@example.com", 3600, 0, "");
    settle();
    rej = seen(SipEvNotify_Subscribe_Rej);
    ASSERT_EQ(rej.size(), 2u);
    EXPECT_EQ(rej[1].as<SipEvSubscribeRej>().status, 400);
    // Still two: user1's SUBSCRIBE has not been answered, so the other waiting entries are held
    // back, and the refused request added none.
    EXPECT_EQ(seen(SIPUA_Trans_Req).size(), 2u);
}

// One final answer to a first SUBSCRIBE and what must follow. The two flags are never both set.
// With neither, the subscription survives and is tried again in its old dialog, as for 480 with
// Retry-After.
struct SubscribeAnswerCase {
    const char* event;
    int status;
    const char* extra;
    bool rejected;   // SipEvNotify_Subscribe_Rej
    bool recreated;  // a fresh subscription SUBSCRIBEs after its expires
};

TEST_F(EvNotify, RefusalsRejectOrRecreateByStatusAndPackage) {
    // The same status can end differently by package: 404 recreates a presence subscription but
    // rejects one for ua-profile. For presence, 403 and 503 are final, while 481 and 404 are not.
    const SubscribeAnswerCase cases[] = {
        {"presence", 403, "", true, false},   {"presence", 503, "", true, false},
        {"presence", 481, "", false, true},   {"presence", 404, "", false, true},
        {"ua-profile", 404, "", true, false}, {"presence", 480, "Retry-After: 60\r\n", false, false},
    };
    configure();
    int n = 0;
    for (const SubscribeAnswerCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.event);
        // Forgets what earlier cases sent, so the counts below start from zero for each case. The
        // species itself keeps its state, which is why every case also uses its own peer address.
        clear();
        const std::string to = "sip:peer" + std::to_string(n++) + "@example.com";
        subscribe(to, 600, 0, c.event);
        settle();
        auto sent = seen(SIPUA_Trans_Req);
        ASSERT_EQ(sent.size(), 1u);
        answer(sent[0], c.status, c.extra);
        settle();
        auto rej = seen(SipEvNotify_Subscribe_Rej);
        EXPECT_EQ(rej.size(), c.rejected ? 1u : 0u);
        if (c.rejected) {
            EXPECT_EQ(rej[0].as<SipEvSubscribeRej>().status, c.status);
        }
        EXPECT_EQ(seen(SIPUA_Trans_Req).size(), 1u) << "nothing is sent at once";
        // Moves just far enough for the retry to be due: 60 s from Retry-After for the 480,
        // otherwise the whole requested expires of 600 s. In the rejected cases the same wait
        // proves that no later tick sends again.
        advanceBy(c.status == 480 ? 60000 : 600000);
        sent = seen(SIPUA_Trans_Req);
        if (c.rejected) {
            EXPECT_EQ(sent.size(), 1u);
            continue;
        }
        ASSERT_EQ(sent.size(), 2u);
        // A recreated subscription is a new dialog and must have a new Call-ID. After Retry-After
        // the old one goes on and keeps its Call-ID.
        if (c.recreated) {
            EXPECT_NE(headerOf(sent[1].text, "Call-ID"), headerOf(sent[0].text, "Call-ID"));
        } else {
            EXPECT_EQ(headerOf(sent[1].text, "Call-ID"), headerOf(sent[0].text, "Call-ID"));
        }
        // Ends the surviving subscription and answers its last SUBSCRIBE. One left unanswered
        // would hold back the SUBSCRIBE of the next case, since only one may be in flight.
        answer(sent[1], 200);
        unsubscribe(to, c.event);
        settle();
        sent = seen(SIPUA_Trans_Req);
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(headerOf(sent[2].text, "Expires"), "0");
        answer(sent[2], 200);
    }
}

TEST_F(EvNotify, UnsubscribeSendsExpiresZeroAndAChallengeIsAnsweredWithCredentials) {
    configure();
    subscribe("sip:bob@example.com", 3600);
    settle();
    auto sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 1u);
    // Built by hand because a challenge does not go through answer(): challenge() hands over the
    // original request together with the 401. The realm is the one stored in SetUp, so the
    // credentials for alice can be found.
    const std::string challenge401 =
        "SIP/2.0 401 Unauthorized\r\nVia: " + headerOf(sent[0].text, "Via") +
        "\r\nFrom: " + headerOf(sent[0].text, "From") +
        "\r\nTo: <sip:bob@example.com>;tag=s\r\nCall-ID: " + headerOf(sent[0].text, "Call-ID") +
        "\r\nCSeq: " + headerOf(sent[0].text, "CSeq") +
        "\r\nWWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n"
        "Content-Length: 0\r\n\r\n";
    challenge(sent[0].text, challenge401, sent[0].cookie);
    settle();
    sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[1].cookie, sent[0].cookie) << "a new transaction";
    EXPECT_EQ(cseqOf(sent[1].text), cseqOf(sent[0].text) + 1);
    EXPECT_NE(headerOf(sent[1].text, "Authorization").find("username=\"alice\""), std::string::npos) << sent[1].text;
    answer(sent[1], 200);
    unsubscribe("sip:bob@example.com");
    // There is no such subscription, yet it is confirmed too. That gives two confirmations below
    // but only one more SUBSCRIBE, the one for bob.
    unsubscribe("sip:nobody@example.com");
    settle();
    EXPECT_EQ(seen(SipEvNotify_Un_Subscribe_Cnf).size(), 2u);
    sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(headerOf(sent[2].text, "Expires"), "0");
    // The credentials go along without a second 401, so the ending SUBSCRIBE does not need another
    // round trip.
    EXPECT_FALSE(headerOf(sent[2].text, "Authorization").empty());
    answer(sent[2], 200);
    // The ended subscription is gone after a tick: no more SUBSCRIBEs, and a NOTIFY no longer matches it.
    advanceBy(30000);
    EXPECT_EQ(seen(SIPUA_Trans_Req).size(), 3u);
}

TEST_F(EvNotify, IncomingSubscribeIsCheckedThenAnsweredByTheApplication) {
    configure();
    // Each entry fails a different check: Expires 10 is below the minimum of 30, "dialog" is not
    // an accepted package, and the last one has no Event header at all. None of them may reach the
    // application.
    struct Case {
        const char* extra;
        int status;
    } refused[] = {
        {"Event: zul-status\r\nExpires: 10\r\n", 423},
        {"Event: dialog\r\nExpires: 3600\r\n", 489},
        {"Expires: 3600\r\n", 500},
    };
    int32_t trans = 50;
    for (const Case& c : refused) {
        clear();
        incoming("SUBSCRIBE", "w-" + std::to_string(trans), c.extra, "", trans);
        settle();
        auto rsp = responses();
        ASSERT_EQ(rsp.size(), 1u) << c.extra;
        EXPECT_EQ(statusOf(rsp[0]), c.status);
        EXPECT_EQ(rsp[0].transId, trans);
        // The response goes to the layer, not to the stack that hosts the application.
        EXPECT_EQ(rsp[0].at.specId, kLayer.specId);
        if (c.status == 423) {
            EXPECT_EQ(headerOf(rsp[0].text, "Min-Expires"), "30");
        }
        EXPECT_TRUE(seen(SipEvNotify_Subscribe_Ind).empty());
        ++trans;
    }
    // Accepted: the application hears of it and answers; Expires 7200 becomes 200.
    clear();
    incoming("SUBSCRIBE", "watch-1", "Event: zul-status\r\nExpires: 7200\r\n", "", 60);
    settle();
    // The SUBSCRIBE is now kept and unanswered. The response is made only when the application
    // sends SIP_Subscribe_Res with the same Call-ID.
    EXPECT_TRUE(responses().empty());
    auto ind = seen(SipEvNotify_Subscribe_Ind);
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(std::string(ind[0].as<SipEvSubscribeInd>().callId), "watch-1");
    EXPECT_EQ(std::string(ind[0].as<SipEvSubscribeInd>().event), "zul-status");
    EXPECT_EQ(std::string(ind[0].as<SipEvSubscribeInd>().fromUri), "sip:server@example.com");
    // An answer that is no final status is refused and keeps the SUBSCRIBE for the real one.
    MsgBuf* buf;
    SipEvSubscribeRes* r = build<SipEvSubscribeRes>(kStack, &buf);
    // Both answers are queued before settle(). Exactly one response with status 200 shows that the
    // 99 was dropped without using up the kept SUBSCRIBE.
    r->status = 99;
    g_strlcpy(r->callId, "watch-1", sizeof r->callId);
    send(SIP_Subscribe_Res, subject(), kStack, buf);
    r = build<SipEvSubscribeRes>(kStack, &buf);
    r->status = 200;
    g_strlcpy(r->callId, "watch-1", sizeof r->callId);
    send(SIP_Subscribe_Res, subject(), kStack, buf);
    settle();
    auto rsp = responses();
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(statusOf(rsp[0]), 200);
    EXPECT_EQ(rsp[0].transId, 60);
    EXPECT_EQ(headerOf(rsp[0].text, "Expires"), "200");
    EXPECT_NE(headerOf(rsp[0].text, "To").find(";tag=x"), std::string::npos) << "the SUBSCRIBE's own To tag stays";
    // A second answer finds nothing kept: refused, nothing sent.
    r = build<SipEvSubscribeRes>(kStack, &buf);
    r->status = 200;
    send(SIP_Subscribe_Res, subject(), kStack, buf);
    // The application's NOTIFY goes to the watcher.
    SipEvNotifyReq* n = build<SipEvNotifyReq>(kStack, &buf);
    // Only the body is filled in. The target, tags, Call-ID and Event of the NOTIFY come from the
    // accepted subscription, as the checks below show.
    SipBody_set(&n->body, "<s/>", 4, "application/xml", "");
    send(SipEvNotify_Notify_Req, subject(), kStack, buf);
    settle();
    EXPECT_EQ(responses().size(), 1u);
    auto sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text.compare(0, 33, "NOTIFY sip:server@example.com SIP"), 0) << sent[0].text;
    EXPECT_EQ(headerOf(sent[0].text, "Subscription-State"), "active");
    EXPECT_EQ(headerOf(sent[0].text, "Call-ID"), "watch-1");
    // The roles are turned round for a NOTIFY: the subscriber's From, with its tag "peer", becomes
    // the To.
    EXPECT_EQ(headerOf(sent[0].text, "To"), "<sip:server@example.com>;tag=peer");
    EXPECT_EQ(headerOf(sent[0].text, "Event"), "zul-status");
    // Un-SUBSCRIBE: answered, then the final NOTIFY.
    incoming("SUBSCRIBE", "watch-1", "Event: zul-status\r\nExpires: 0\r\n", "", 61);
    settle();
    rsp = responses();
    ASSERT_EQ(rsp.size(), 2u);
    EXPECT_EQ(statusOf(rsp[1]), 200);
    sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(headerOf(sent[1].text, "Subscription-State"), "terminated;reason=timeout");
    EXPECT_EQ(cseqOf(sent[1].text), cseqOf(sent[0].text) + 1);
}

// There is room for one watcher only. It is taken as soon as the SUBSCRIBE is accepted for the
// application, even though no answer is given here, and it becomes free again when the 40 s run
// out.
TEST_F(EvNotify, AWatcherThatIsNotRefreshedLapses) {
    configure();
    incoming("SUBSCRIBE", "w-lapse", "Event: zul-status\r\nExpires: 40\r\n", "", 70);
    incoming("SUBSCRIBE", "w-other", "Event: zul-status\r\nExpires: 40\r\n", "", 71);
    settle();
    auto rsp = responses();
    ASSERT_EQ(rsp.size(), 1u) << "the second subscriber finds the watcher taken";
    EXPECT_EQ(statusOf(rsp[0]), 503);
    EXPECT_EQ(rsp[0].transId, 71);
    advanceBy(30000);
    // After three ticks 10 of the 40 s are left. The fourth tick ends the watcher and sends the
    // closing NOTIFY.
    EXPECT_TRUE(seen(SIPUA_Trans_Req).empty());
    advanceBy(10000);
    auto sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(headerOf(sent[0].text, "Subscription-State"), "terminated;reason=timeout");
    incoming("SUBSCRIBE", "w-other", "Event: zul-status\r\nExpires: 40\r\n", "", 72);
    settle();
    // One indication is for w-lapse and one for the second try of w-other. Its first try got a 503
    // and was not passed on.
    EXPECT_EQ(seen(SipEvNotify_Subscribe_Ind).size(), 2u);
}

// One incoming notification against a live subscription. When known is false it carries a foreign
// Call-ID, so the live subscription must stay untouched. An empty body also leaves out the
// Content-Type line.
struct NotifyCase {
    const char* method;
    bool known;
    const char* state;  // Subscription-State line or ""
    const char* body;
    int answer;  // 0: none
    bool indication;
    bool freed;
};

TEST_F(EvNotify, IncomingNotifyAndBenotifyGetAtMostOneAnswer) {
    // Two rules run through the table. The application hears of a notification only if it has a
    // body, whether the Call-ID is known or not. A NOTIFY is always answered, but a BENOTIFY only
    // when no subscription matches it.
    const NotifyCase cases[] = {
        {"NOTIFY", true, "Subscription-State: active;expires=600\r\n", "<p/>", 200, true, false},
        {"NOTIFY", true, "Subscription-State: active\r\n", "", 200, false, false},
        {"NOTIFY", true, "", "<p/>", 200, true, false},
        {"BENOTIFY", true, "", "<p/>", 0, true, false},
        {"BENOTIFY", true, "", "", 0, false, false},
        {"BENOTIFY", false, "", "<p/>", 200, true, false},
        {"NOTIFY", false, "", "", 200, false, false},
        {"NOTIFY", true, "Subscription-State: terminated;reason=noresource\r\n", "<p/>", 200, true, true},
    };
    configure();
    int32_t trans = 100;
    int n = 0;
    for (const NotifyCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " #" + std::to_string(n));
        clear();
        const std::string to = "sip:n" + std::to_string(n++) + "@example.com";
        subscribe(to, 600);
        settle();
        auto sent = seen(SIPUA_Trans_Req);
        ASSERT_EQ(sent.size(), 1u);
        answer(sent[0], 200, "Expires: 600\r\n");
        const std::string callId = c.known ? headerOf(sent[0].text, "Call-ID") : "unknown-call";
        const std::string type = *c.body ? "Content-Type: application/pidf+xml\r\n" : "";
        incoming(c.method, callId, std::string("Event: presence\r\n") + c.state + type, c.body, trans);
        settle();
        auto rsp = responses();
        ASSERT_EQ(rsp.size(), c.answer ? 1u : 0u);
        if (c.answer) {
            EXPECT_EQ(statusOf(rsp[0]), c.answer);
            EXPECT_EQ(rsp[0].transId, trans);
        }
        auto ind = seen(SipEvNotify_Event_Ind);
        ASSERT_EQ(ind.size(), c.indication ? 1u : 0u);
        if (c.indication) {
            const auto& e = ind[0].as<SipEvEventInd>();
            EXPECT_EQ(std::string(e.body), c.body);
            EXPECT_EQ(std::string(e.event), "presence");
            // For a known dialog the application gets back the cookie of its own subscribe
            // request. Without one the transaction id stands in its place.
            EXPECT_EQ(e.cookie, c.known ? 5 : trans);
        }
        // A freed subscription no longer refreshes; a kept one does.
        advanceBy(450000);
        // 450 s is three quarters of the granted 600 s, so a kept subscription has sent its
        // refresh by now. After "terminated" only the first SUBSCRIBE is counted.
        EXPECT_EQ(seen(SIPUA_Trans_Req).size(), c.freed ? 1u : 2u);
        // Closes the kept subscription completely, with each SUBSCRIBE answered, so that the next
        // case starts with none in flight.
        if (!c.freed) {
            sent = seen(SIPUA_Trans_Req);
            answer(sent[1], 200, "Expires: 600\r\n");
            unsubscribe(to);
            settle();
            sent = seen(SIPUA_Trans_Req);
            ASSERT_EQ(sent.size(), 3u);
            answer(sent[2], 200);
            settle();
        }
        ++trans;
    }
    // Another method is refused with 405.
    clear();
    incoming("MESSAGE", "m-1", "", "", 300);
    settle();
    auto rsp = responses();
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(statusOf(rsp[0]), 405);
}

TEST_F(EvNotify, PublishKeepsItsETagAndRefreshesWithIt) {
    configure();
    publish("not xml at all");
    settle();
    EXPECT_TRUE(seen(SIPUA_Trans_Req).empty()) << "a body that is not XML is refused";
    publish(kPidf, 60);
    settle();
    auto sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 1u);
    const std::string t = sent[0].text;
    EXPECT_EQ(t.compare(0, 36, "PUBLISH sip:alice@example.com SIP/2."), 0) << t;
    EXPECT_EQ(headerOf(t, "Event"), "presence");
    EXPECT_EQ(headerOf(t, "Expires"), "60");
    EXPECT_EQ(headerOf(t, "Content-Type"), "application/pidf+xml");
    // No entity tag has been handed out yet, so the first PUBLISH must not name one. The tag comes
    // with the SIP-ETag of the 200 and is used from the refresh on.
    EXPECT_TRUE(headerOf(t, "SIP-If-Match").empty());
    EXPECT_EQ(cseqOf(t), 101);
    // The tick does not publish again while the answer is awaited.
    advanceBy(10000);
    EXPECT_EQ(seen(SIPUA_Trans_Req).size(), 1u);
    answer(sent[0], 200, "Expires: 60\r\nSIP-ETag: et-1\r\n");
    settle();
    auto cnf = seen(SipEvNotify_Publish_Cnf);
    ASSERT_EQ(cnf.size(), 1u);
    EXPECT_EQ(cnf[0].as<SipEvPublishCnf>().cookie, 9);
    // Countdown 45: the refresh leaves on the fourth tick after, with SIP-If-Match.
    advanceBy(30000);
    // The countdown is three quarters of 60 s. Three ticks leave 15 s, so nothing is due; the
    // fourth leaves 5 s, less than one tick, and the refresh goes out.
    EXPECT_EQ(seen(SIPUA_Trans_Req).size(), 1u);
    advanceBy(10000);
    sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(headerOf(sent[1].text, "SIP-If-Match"), "et-1");
    EXPECT_EQ(headerOf(sent[1].text, "Call-ID"), headerOf(t, "Call-ID"));
    EXPECT_EQ(cseqOf(sent[1].text), cseqOf(t) + 1);
    // A refusal is reported with the Warning text and ends the publication.
    answer(sent[1], 403, "Warning: 399 example.com \"not allowed\"\r\n");
    settle();
    auto rej = seen(SipEvNotify_Publish_Rej);
    ASSERT_EQ(rej.size(), 1u);
    EXPECT_EQ(rej[0].as<SipEvPublishRej>().status, 403);
    EXPECT_EQ(std::string(rej[0].as<SipEvPublishRej>().reason), "not allowed");
    advanceBy(100000);
    EXPECT_EQ(seen(SIPUA_Trans_Req).size(), 2u);
}

TEST_F(EvNotify, UnsubscribeAllEndsEverythingThenConfirmsToTheUserAgent) {
    configure();
    subscribe("sip:a@example.com");
    subscribe("sip:b@example.com");
    publish(kPidf, 60);
    settle();
    auto sent = seen(SIPUA_Trans_Req);
    // The PUBLISH does not wait for the open SUBSCRIBE: the limit of one in flight holds between
    // subscriptions only. The SUBSCRIBE for b is still waiting and becomes sent[2] once the first
    // is answered.
    ASSERT_EQ(sent.size(), 2u);  // the first SUBSCRIBE and the PUBLISH
    answer(sent[1], 200, "SIP-ETag: et-9\r\n");
    answer(sent[0], 200);
    settle();
    sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 3u);
    answer(sent[2], 200);
    settle();
    clear();
    // Starts the shutdown with two confirmed subscriptions and one publication that has an entity
    // tag. The PUBLISH with Expires 0 and the first ending SUBSCRIBE leave together, and the
    // second SUBSCRIBE waits for the answer to the first.
    postEmpty(SIP_UnRegister_And_UnSubscribe_Req, subject(), kUa);
    settle();
    sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].text.compare(0, 8, "PUBLISH "), 0);
    EXPECT_EQ(headerOf(sent[0].text, "Expires"), "0");
    EXPECT_EQ(headerOf(sent[0].text, "SIP-If-Match"), "et-9");
    EXPECT_EQ(headerOf(sent[1].text, "Expires"), "0");
    EXPECT_EQ(headerOf(sent[1].text, "To"), "<sip:a@example.com>;tag=srv");
    answer(sent[1], 200);
    settle();
    sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(headerOf(sent[2].text, "To"), "<sip:b@example.com>;tag=srv");
    EXPECT_TRUE(seen(SIP_UnRegister_And_UnSubscribe_Cnf).empty());
    // The last ending SUBSCRIBE brings the confirmation. The removing PUBLISH has not been
    // answered in this test, and the confirmation does not wait for it.
    answer(sent[2], 200);
    settle();
    auto cnf = seen(SIP_UnRegister_And_UnSubscribe_Cnf);
    ASSERT_EQ(cnf.size(), 1u);
    EXPECT_EQ(cnf[0].at.specId, kUa.specId);
    // Nothing more: the cleanup timer was stopped and the tick no longer runs.
    advanceBy(60000);
    EXPECT_EQ(seen(SIP_UnRegister_And_UnSubscribe_Cnf).size(), 1u);
    EXPECT_EQ(seen(SIPUA_Trans_Req).size(), 3u);
}

TEST_F(EvNotify, UnsubscribeAllConfirmsAfterThreeSecondsWhenAnswersStayAway) {
    configure();
    subscribe("sip:a@example.com");
    settle();
    // The SUBSCRIBE for a is still unanswered and stays so. The confirmation can therefore come
    // only from the cleanup timer, which must not fire at 2 s but must have fired at 3 s.
    postEmpty(SIP_UnRegister_And_UnSubscribe_Req, subject(), kUa);
    advanceBy(2000);
    EXPECT_TRUE(seen(SIP_UnRegister_And_UnSubscribe_Cnf).empty());
    advanceBy(1000);
    EXPECT_EQ(seen(SIP_UnRegister_And_UnSubscribe_Cnf).size(), 1u);
    // Reset goes to Idle, stops every timer and takes a configuration again.
    postEmpty(SIP_Reset_To_Idle_Req, subject(), kUa);
    settle();
    EXPECT_EQ(state(), "Idle");
    EXPECT_EQ(sys_armedTimerCount(), 0);
    postEmpty(SIP_Config_Notice_Req, subject(), kUa);
    configure();
    settle();
    EXPECT_EQ(seen(SIP_Config_Notice_Cnf).size(), 1u);
    EXPECT_EQ(state(), "Active");
    // Going inactive also ends in Idle, and in addition it sends one SIPUA_Reset_Allow_Event.
    postEmpty(SipEvNotify_Go_Inactive, subject(), kUa);
    settle();
    EXPECT_EQ(state(), "Idle");
    EXPECT_EQ(seen(SIPUA_Reset_Allow_Event).size(), 1u);
}

TEST_F(EvNotify, TransportFailuresRejectProfileSubscriptionsAndRecreateOthers) {
    configure();
    subscribe("sip:prov@example.com", 600, 0, "ua-profile");
    settle();
    auto sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 1u);
    // A transport failure arrives with a cause number instead of a SIP response. For ua-profile
    // the application gets that number, 9, as the status of the rejection.
    transRej(sent[0].cookie, 9);
    settle();
    auto rej = seen(SipEvNotify_Subscribe_Rej);
    ASSERT_EQ(rej.size(), 1u);
    EXPECT_EQ(rej[0].as<SipEvSubscribeRej>().status, 9);
    EXPECT_EQ(std::string(rej[0].as<SipEvSubscribeRej>().reason), "unable to connect");

    subscribe("sip:bob@example.com", 600);
    settle();
    sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 2u);
    // For presence the failure is not reported. The subscription waits out its requested 600 s, so
    // nothing leaves at 590 s, and at 600 s a new one starts with its own Call-ID.
    transRej(sent[1].cookie, 1);
    advanceBy(590000);
    EXPECT_EQ(seen(SIPUA_Trans_Req).size(), 2u);
    advanceBy(10000);
    sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(headerOf(sent[2].text, "Call-ID"), headerOf(sent[1].text, "Call-ID"));
    // The single rejection is still the one for ua-profile.
    EXPECT_EQ(seen(SipEvNotify_Subscribe_Rej).size(), 1u);
}

}  // namespace
