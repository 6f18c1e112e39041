// The out-of-session INFO species on the runtime with a recording user agent
// and stack: the INFO it builds, the answers it reports, the ten in flight,
// the one challenge answered with credentials, failures and reset.
#include <glib.h>

#include <string>

#include "SipEvTestHarness.h"
#include "sip/sipevnotify.h"
#include "sip/sipmodule.h"
#include "sip/sipooinfo.h"

namespace {

using sipev::cseqOf;
using sipev::headerOf;
using sipev::kStack;
using sipev::kUa;

// Initialised again in each SetUp, so a challenge kept by one test does not add credentials to the
// INFOs of the next.
SipAuthContext g_ctx;
SipAuthContext* testContext() { return &g_ctx; }

struct OoInfo : sipev::Runtime {
    OoInfo() : Runtime(SPEC_SipOoSessionInfo, &SipOoSessionInfo_specDesc) {}

    void SetUp() override {
        Runtime::SetUp();
        SIPAUTH_init(&g_ctx);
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
        // The reset in the base class still runs the species, so it keeps its reader until that is
        // done.
        Runtime::TearDown();
        SipEvNotify_setAuthContextReader(nullptr);
    }

    // Posts one request as the stack would. The species reports under the requester id, so a test
    // gives each open INFO its own.
    void info(int32_t requester, const char* body = "<x/>", const char* type = "application/xml",
              const char* to = "sip:server@example.com") {
        MsgBuf* buf;
        SipOoInfoReq* q = build<SipOoInfoReq>(kStack, &buf);
        q->requesterId = requester;
        SipBody_set(&q->body, body, int(strlen(body)), type, "");
        g_strlcpy(q->toUri, to, sizeof q->toUri);
        g_strlcpy(q->fromUri, "sip:alice@example.com", sizeof q->fromUri);
        send(SIP_Oosessioninfo_Req, subject(), kStack, buf);
    }

    // Call-ID, tags and branch are fixed and not those of the request: an answer finds its INFO by
    // the user reference passed to deliver() and by the CSeq. Content-Length is written even for
    // an empty body, so the framer knows where the message ends.
    static std::string answer(int status, int cseq, const std::string& type = "", const std::string& body = "") {
        std::string t = "SIP/2.0 " + std::to_string(status) +
                        " X\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKx\r\nFrom: <sip:alice@example.com>;tag=a\r\n"
                        "To: <sip:server@example.com>;tag=s\r\nCall-ID: c1\r\nCSeq: " +
                        std::to_string(cseq) + " INFO\r\n";
        if (!type.empty()) t += "Content-Type: " + type + "\r\n";
        return t + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
};

// The cookie carries the requester in its low bits under 0xA0000000, so requester 7 gives
// 0xA0000007. Answers, rejections and challenges come back with this number.
TEST_F(OoInfo, BuildsTheInfoAndNumbersItsCookieByRequester) {
    configure();
    info(7, "<info>1</info>");
    info(8, "");
    settle();
    EXPECT_EQ(state(), "Active");
    auto sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 2u);
    const std::string t = sent[0].text;
    EXPECT_EQ(t.compare(0, 33, "INFO sip:server@example.com SIP/2"), 0) << t;
    EXPECT_EQ(sent[0].transId, 7);
    // The top bit is set, so the signed cookie is negative; the casts allow a comparison with the
    // plain hex value.
    EXPECT_EQ(uint32_t(sent[0].cookie), 0xA0000007u);
    EXPECT_EQ(uint32_t(sent[1].cookie), 0xA0000008u);
    // Numbering starts at 100 after configuration and goes up by one per INFO, whoever asked for
    // it.
    EXPECT_EQ(headerOf(t, "CSeq"), "100 INFO");
    EXPECT_EQ(headerOf(sent[1].text, "CSeq"), "101 INFO");
    EXPECT_EQ(headerOf(t, "Expires"), "10");
    EXPECT_EQ(headerOf(t, "Max-Forwards"), "70");
    EXPECT_EQ(headerOf(t, "Content-Type"), "application/xml");
    EXPECT_NE(t.find("\r\n\r\n<info>1</info>"), std::string::npos) << t;
    EXPECT_NE(headerOf(t, "Via").find("SIP/2.0/TCP 127.0.0.1;branch=z9hG4bK"), std::string::npos) << t;
    EXPECT_EQ(headerOf(t, "Contact"), "<sip:alice@127.0.0.1:5060>");
    EXPECT_NE(headerOf(t, "Call-ID").find("@127.0.0.1"), std::string::npos);
    EXPECT_NE(headerOf(t, "Call-ID"), headerOf(sent[1].text, "Call-ID")) << "a new Call-ID per INFO";
    // One local tag for every INFO, none on To.
    const std::string from = headerOf(t, "From");
    // Only the 28 characters up to the tag are compared, because the tag's value is not known
    // beforehand.
    EXPECT_EQ(from.compare(0, 28, "<sip:alice@example.com>;tag="), 0) << from;
    EXPECT_EQ(from, headerOf(sent[1].text, "From"));
    EXPECT_EQ(headerOf(t, "To"), "<sip:server@example.com>");
}

// One final answer and the report expected for it; rejStatus is read only when signal is the
// refusal.
struct AnswerCase {
    int status;
    const char* type;
    const char* body;
    uint32_t signal;
    int32_t rejStatus;
};

TEST_F(OoInfo, FinalAnswersAreReportedOnceAndFreeTheirEntry) {
    // A 2xx answer is confirmed only when it brings a body; without one it is refused with status
    // 0. Other final answers are refused with their own status, and the 302 is not followed
    // either.
    const AnswerCase cases[] = {
        {200, "application/xml", "<r>ok</r>", SIP_Oosessioninfo_Cnf, 0},
        {202, "text/plain", "yes", SIP_Oosessioninfo_Cnf, 0},
        {200, "", "", SIP_Oosessioninfo_Rej, 0},
        {200, "application/xml", "", SIP_Oosessioninfo_Rej, 0},
        {404, "", "", SIP_Oosessioninfo_Rej, 404},
        {603, "", "", SIP_Oosessioninfo_Rej, 603},
        {302, "", "", SIP_Oosessioninfo_Rej, 302},
    };
    configure();
    int32_t requester = 1;
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.status);
        // Empties the record, so the counts below belong to this case alone.
        clear();
        info(requester);
        settle();
        auto sent = seen(SIPUA_Trans_Req);
        ASSERT_EQ(sent.size(), 1u);
        deliver(SIPTrans_Cnf, answer(c.status, cseqOf(sent[0].text), c.type, c.body), sent[0].cookie);
        // The same answer again finds no entry.
        deliver(SIPTrans_Cnf, answer(c.status, cseqOf(sent[0].text), c.type, c.body), sent[0].cookie);
        settle();
        auto cnf = seen(SIP_Oosessioninfo_Cnf);
        auto rej = seen(SIP_Oosessioninfo_Rej);
        ASSERT_EQ(cnf.size() + rej.size(), 1u);
        if (c.signal == SIP_Oosessioninfo_Cnf) {
            ASSERT_EQ(cnf.size(), 1u);
            const auto& m = cnf[0].as<SipOoInfoCnf>();
            EXPECT_EQ(m.requesterId, requester);
            EXPECT_EQ(std::string(m.body), c.body);
            EXPECT_EQ(m.bodyLength, int32_t(strlen(c.body)));
            EXPECT_EQ(std::string(m.contentType), c.type);
            // The report goes back to the stack, which sent the request, and not to the user agent
            // that delivered the answer.
            EXPECT_EQ(cnf[0].at.specId, kStack.specId);
        } else {
            ASSERT_EQ(rej.size(), 1u);
            EXPECT_EQ(rej[0].as<SipOoInfoRej>().requesterId, requester);
            EXPECT_EQ(rej[0].as<SipOoInfoRej>().status, c.rejStatus);
        }
        ++requester;
    }
    // A provisional answer and an answer to another method change nothing.
    clear();
    info(50);
    settle();
    auto sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 1u);
    deliver(SIPTrans_Cnf, answer(183, cseqOf(sent[0].text)), sent[0].cookie);
    // Carries the right user reference but another method. Were it accepted, a 200 without a body
    // would show up as a refusal below.
    std::string other = answer(200, 1);
    other.replace(other.find("1 INFO"), 6, "1 MESSAGE");
    deliver(SIPTrans_Cnf, other, sent[0].cookie);
    settle();
    EXPECT_TRUE(seen(SIP_Oosessioninfo_Cnf).empty());
    EXPECT_TRUE(seen(SIP_Oosessioninfo_Rej).empty());
    // The INFO is still open after both ignored answers, so this one is reported.
    deliver(SIPTrans_Cnf, answer(404, cseqOf(sent[0].text)), sent[0].cookie);
    settle();
    EXPECT_EQ(seen(SIP_Oosessioninfo_Rej).size(), 1u);
}

TEST_F(OoInfo, TheEleventhInFlightIsRefusedAtOnce) {
    configure();
    // One more than there is room for. Requests are taken in order, so the last requester is the
    // one refused, with status 0 because no far end answered.
    for (int32_t r = 1; r <= SIPOOINFO_COUNT + 1; ++r) info(r);
    settle();
    auto sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), size_t(SIPOOINFO_COUNT));
    auto rej = seen(SIP_Oosessioninfo_Rej);
    ASSERT_EQ(rej.size(), 1u);
    EXPECT_EQ(rej[0].as<SipOoInfoRej>().requesterId, SIPOOINFO_COUNT + 1);
    EXPECT_EQ(rej[0].as<SipOoInfoRej>().status, 0);
    // One answered frees room for one more.
    deliver(SIPTrans_Cnf, answer(200, cseqOf(sent[3].text), "application/xml", "<a/>"), sent[3].cookie);
    info(20);
    info(21);
    settle();
    EXPECT_EQ(seen(SIPUA_Trans_Req).size(), size_t(SIPOOINFO_COUNT + 1));
    EXPECT_EQ(seen(SIP_Oosessioninfo_Rej).size(), 2u);
}

TEST_F(OoInfo, AChallengeIsAnsweredOnceWithCredentials) {
    configure();
    info(3);
    settle();
    auto sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 1u);
    // The realm equals that of the stored credential, so an answer can be computed.
    const std::string challenge401 =
        "SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKx\r\n"
        "From: <sip:alice@example.com>;tag=a\r\nTo: <sip:server@example.com>;tag=s\r\nCall-ID: c1\r\n"
        "CSeq: 100 INFO\r\nWWW-Authenticate: Digest realm=\"example.com\", nonce=\"n0nce\", qop=\"auth\"\r\n"
        "Content-Length: 0\r\n\r\n";
    challenge(sent[0].text, challenge401, sent[0].cookie);
    settle();
    // seen() returns a copy, so it has to be read again to show the repeated INFO.
    sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].cookie, sent[0].cookie) << "the same transaction id";
    // The repeat counts as a new request in the numbering, 101 after 100, while cookie and Call-ID
    // stay and the branch is new.
    EXPECT_EQ(cseqOf(sent[1].text), cseqOf(sent[0].text) + 1);
    const std::string auth = headerOf(sent[1].text, "Authorization");
    EXPECT_EQ(auth.compare(0, 7, "Digest "), 0) << sent[1].text;
    EXPECT_NE(auth.find("username=\"alice\""), std::string::npos) << sent[1].text;
    EXPECT_NE(auth.find("nonce=\"n0nce\""), std::string::npos);
    EXPECT_NE(headerOf(sent[1].text, "Via"), headerOf(sent[0].text, "Via")) << "a new branch";
    EXPECT_EQ(headerOf(sent[1].text, "Call-ID"), headerOf(sent[0].text, "Call-ID")) << "the same request again";

    // A second challenge for the same request is the end of it.
    challenge(sent[1].text, challenge401, sent[1].cookie);
    settle();
    EXPECT_EQ(seen(SIPUA_Trans_Req).size(), 2u);
    auto rej = seen(SIP_Oosessioninfo_Rej);
    ASSERT_EQ(rej.size(), 1u);
    EXPECT_EQ(rej[0].as<SipOoInfoRej>().requesterId, 3);
    EXPECT_EQ(rej[0].as<SipOoInfoRej>().status, 401);

    // Later INFOs carry credentials from the kept challenge.
    info(4);
    settle();
    sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_FALSE(headerOf(sent[2].text, "Authorization").empty());
}

TEST_F(OoInfo, FailuresAndUnknownNumbersAreReportedAndResetGoesIdle) {
    configure();
    info(9);
    settle();
    auto sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 1u);
    transRej(sent[0].cookie, 9);
    // Requester 0x7777 never sent anything, so this reference belongs to no entry; the challenge
    // below uses it too.
    transRej(int32_t(0xA0007777u), 9);
    challenge(sent[0].text, answer(401, 100), int32_t(0xA0007777u));
    settle();
    auto rej = seen(SIP_Oosessioninfo_Rej);
    // Three signals but two refusals: the known reference reports requester 9, and the two signals
    // with the unknown one add a single refusal, with requester -1 and status 0. Neither makes the
    // species send again.
    ASSERT_EQ(rej.size(), 2u);
    EXPECT_EQ(rej[0].as<SipOoInfoRej>().requesterId, 9);
    EXPECT_EQ(rej[1].as<SipOoInfoRej>().requesterId, -1);
    EXPECT_EQ(rej[1].as<SipOoInfoRej>().status, 0);
    EXPECT_EQ(seen(SIPUA_Trans_Req).size(), 1u);

    // Reset is not answered; an INFO in Idle is not sent; the CSeq starts again at 100.
    postEmpty(SIP_Reset_To_Idle_Req, subject(), kUa);
    settle();
    EXPECT_EQ(state(), "Idle");
    // Dropped in Idle: the INFO count stays at 1, so the next request after configuring is at
    // index 1.
    info(10);
    settle();
    EXPECT_EQ(seen(SIPUA_Trans_Req).size(), 1u);
    EXPECT_TRUE(seen(SIP_Reset_To_Idle_Cnf).empty());
    configure();
    info(11);
    settle();
    sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 2u);
    // Requester 11 gets 100 again, although requester 9 had already used it before the reset.
    EXPECT_EQ(cseqOf(sent[1].text), 100);
}

}  // namespace
