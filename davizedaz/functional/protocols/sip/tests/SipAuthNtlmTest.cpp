// NTLM and Kerberos legs and the NTLM message signatures. The security layer
// runs in its deterministic mode: no server of this signature scheme exists
// here, so the tokens and signatures are the layer's fixed and HMAC forms.
#include <glib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SipMsgText.h"
#include "sip/sipauth.h"
#include "sipauthint.h"
#include "win32/Sspi.h"

namespace {

// Collects the messages of the "SIP" log domain, so that tests can look for those that must appear
// and for secrets that must not. It is global because the log handler is a plain function, and
// SetUp empties it for each test.
std::string gLog;
void capture(const gchar*, GLogLevelFlags, const gchar* m, gpointer) { gLog += std::string(m) + "\n"; }

// Nine bytes such as "CHALLENGE" give 12 characters; the buffer has 13, as the encoder adds a
// terminating zero, and the string is cut back to the 12.
std::string b64(const std::string& s) {
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(s.data()),
                            int(s.size()));
    out.resize(size_t(n));
    return out;
}

// Bad input gives "<bad>" instead of an empty string, so a failed comparison tells a broken token
// from an empty one.
std::string unb64(const std::string& s) {
    std::string out(s.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(s.data()),
                            int(s.size()));
    if (n < 0) return "<bad>";
    // The decoder counts each "=" as a zero byte. For "QUI=" it returns 3, the padding is 1, and 2
    // bytes are kept.
    size_t pad = s.size() - s.find_last_not_of('=') - 1;
    out.resize(size_t(n) - pad);
    return out;
}

std::string unq(const std::string& s) { return s.size() >= 2 && s[0] == '"' ? s.substr(1, s.size() - 2) : s; }

// The method goes into CSeq, and from there into the signature text, so a response to INVITE can
// be built as well as one to REGISTER. The message is checked here, but a failed parse still
// returns null.
std::unique_ptr<SipMsg> response(int status, const std::vector<std::string>& extra, const char* method = "REGISTER") {
    std::string t =
        "SIP/2.0 " + std::to_string(status) +
        " Whatever\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK1\r\n"
        "From: <sip:alice@example.com>;tag=ft1\r\nTo: <sip:alice@example.com>;tag=tt2\r\nCall-ID: call-1\r\n"
        "CSeq: 7 " +
        std::string(method) + "\r\n";
    for (const std::string& l : extra) t += l + "\r\n";
    t += "Content-Length: 0\r\n\r\n";
    auto m = siptext::parse(t);
    EXPECT_TRUE(m) << t;
    return m;
}

// Each test gets a new context and state with the same credentials, so the legs can be driven from
// a known start. The tests feed in parsed responses and look at the state, the answer header and
// the log.
struct Ntlm : testing::Test {
    void SetUp() override {
        // The mode is not tied to an object and would outlast the test, so TearDown switches it
        // off again.
        Sspi_setDeterministic(true);
        handles = Sspi_openHandles();
        SIPAUTH_init(ctx.get());
        // The user name has a domain suffix on purpose: TwoLegsAndTheAssociation checks that the
        // token names plain alice.
        SIPAUTH_setCredentials(ctx.get(), "alice@corp.example.com", "CORP", "alice-secret-pw", "127.0.0.1");
        SIPAUTH_resetState(state.get());
        SIPAUTH_resetNonceCount(state.get());
        gLog.clear();
        g_log_set_debug_enabled(TRUE);
        // The mask takes in all levels of this one domain, debug messages included. The id is kept
        // because the handler must be removed before the next test installs its own.
        logId = g_log_set_handler("SIP", GLogLevelFlags(G_LOG_LEVEL_MASK), capture, nullptr);
    }
    void TearDown() override {
        g_log_remove_handler("SIP", logId);
        g_log_set_debug_enabled(FALSE);
        SIPAUTH_init(ctx.get());  // deletes the security context
        EXPECT_EQ(Sspi_openHandles(), handles);
        Sspi_setDeterministic(false);
    }
    std::string param(const SipAuthHeader& h, const char* name) const {
        const char* v = SipParams_getValue(&h.hdr.params, &h.pool, name, SIP_PARAM_MODE_NOCASE);
        return v ? v : "<none>";
    }
    // Gives the names in the order they have in the header, so a test can compare the order as
    // well as the set.
    std::vector<std::string> names(const SipAuthHeader& h) const {
        std::vector<std::string> out;
        int i = 0;
        for (const SipParam* p; (p = SipParams_next(&h.hdr.params, &h.pool, &i));)
            out.push_back(SipPool_text(&h.pool, p->name));
        return out;
    }
    // Both NTLM legs and the accepting 200; the server token is returned.
    void handshake(std::string* serverToken = nullptr) {
        // A failed assertion in here ends this helper and not the test that called it, because it
        // returns by a plain return.
        auto first = response(407, {"Proxy-Authenticate: NTLM realm=\"SIP Communications Service\", "
                                    "targetname=\"sip/edge.example.com\", opaque=\"op1\""});
        ASSERT_TRUE(SIPAUTH_handleChallenge(first.get(), ctx.get(), state.get(), ""));
        std::string token = b64("NTLMSSP-TEST-CHALLENGE-1");
        if (serverToken) *serverToken = token;
        auto second = response(407, {"Proxy-Authenticate: NTLM realm=\"SIP Communications Service\", "
                                     "targetname=\"sip/edge.example.com\", opaque=\"op2\", gssapi-data=\"" +
                                     token + "\""});
        ASSERT_TRUE(SIPAUTH_handleChallenge(second.get(), ctx.get(), state.get(), ""));
        // This 200 has no Authentication-Info header, and that is enough to establish the
        // association. A response that has the header without an rspauth is refused, as
        // ServerSignatureOnTheAcceptingResponse shows.
        auto ok = response(200, {});
        ASSERT_TRUE(SIPAUTH_handleResponse(ok.get(), ctx.get(), state.get()));
        ASSERT_EQ(ctx->gState, SIPAUTH_G_NTLM_ESTABLISHED);
    }
    std::unique_ptr<SipAuthContext> ctx{new SipAuthContext};
    std::unique_ptr<SipAuthState> state{new SipAuthState};
    int handles = 0;
    guint logId = 0;
};

TEST_F(Ntlm, TwoLegsAndTheAssociation) {
    auto first = response(407, {"Proxy-Authenticate: NTLM realm=\"SIP Communications Service\", "
                                "targetname=\"sip/edge.example.com\", opaque=\"op1\""});
    ASSERT_TRUE(SIPAUTH_handleChallenge(first.get(), ctx.get(), state.get(), ""));
    EXPECT_EQ(ctx->gState, SIPAUTH_G_NTLM_RUNNING);
    EXPECT_EQ(state->eMode, SIPAUTH_MODE_NTLM);
    EXPECT_EQ(state->step, SIPAUTH_STEP_ANSWERED);
    // The kind of challenge decides the kind of answer: Proxy-Authenticate is answered in
    // Proxy-Authorization.
    EXPECT_EQ(state->header.eType, SIPHDR_PROXY_AUTHORIZATION);
    EXPECT_STREQ(state->header.hdr.scheme, "NTLM");
    EXPECT_EQ(names(state->header), (std::vector<std::string>{"qop", "realm", "targetname", "opaque", "gssapi-data"}));
    EXPECT_EQ(param(state->header, "qop"), "\"auth\"");
    EXPECT_EQ(param(state->header, "targetname"), "\"sip/edge.example.com\"");
    // On the first leg the parameter is present but empty, since the connectionless form sends no
    // opening NTLM message.
    EXPECT_EQ(param(state->header, "gssapi-data"), "\"\"");

    auto second = response(407, {"Proxy-Authenticate: NTLM realm=\"SIP Communications Service\", "
                                 "targetname=\"sip/edge.example.com\", opaque=\"op2\", gssapi-data=\"" +
                                 b64("NTLMSSP-TEST-CHALLENGE-1") + "\""});
    ASSERT_TRUE(SIPAUTH_handleChallenge(second.get(), ctx.get(), state.get(), ""));
    EXPECT_EQ(state->step, SIPAUTH_STEP_SECOND);
    // The identity names the user without its "@" suffix.
    std::string token = unb64(unq(param(state->header, "gssapi-data")));
    EXPECT_EQ(token.rfind("NTLMSSP-TEST-AUTHENTICATE:alice:", 0), 0u) << token;
    // The value -1 marks a context that is not held, so the second leg must have opened one.
    EXPECT_NE(ctx->ntlm.hContext[0], -1);

    auto ok = response(200, {});
    EXPECT_TRUE(SIPAUTH_handleResponse(ok.get(), ctx.get(), state.get()));
    EXPECT_EQ(ctx->gState, SIPAUTH_G_NTLM_ESTABLISHED);
    // Taken over once the association stands; it names the header that later signatures go into.
    EXPECT_EQ(ctx->signatureType, SIPHDR_PROXY_AUTHORIZATION);
    EXPECT_EQ(state->step, SIPAUTH_STEP_DONE);
    // Neither the password nor the token sent to the server may reach the log, even with debug
    // messages on.
    EXPECT_EQ(gLog.find("alice-secret-pw"), std::string::npos);
    EXPECT_EQ(gLog.find(unq(param(state->header, "gssapi-data"))), std::string::npos);
}

TEST_F(Ntlm, BadSecondChallengesEndTheAttempt) {
    struct Case {
        const char* what;
        std::string data;  // gssapi-data of the second challenge; empty: none
        const char* log;
    } cases[] = {
        {"not Base64", "\"abc!\"", "NTLM_createResponseData:NTLM_ERROR_INVALID_ARGUMENT < 0"},
        {"bad padding", "\"ab=c\"", "NTLM_createResponseData:NTLM_ERROR_INVALID_ARGUMENT < 0"},
        {"empty", "\"\"", "NTLM_createResponseData:NTLM_ERROR_INVALID_ARGUMENT < 0"},
        {"no gssapi-data", "", nullptr},
    };
    // The first two values have a length Base64 allows and fail on content: "abc!" has a character
    // outside the alphabet, and "ab=c" has padding before the end. The last two tell an empty
    // token from a missing one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before has left the attempt ended, so credentials and state are set again and
        // each case begins at the first leg.
        SIPAUTH_setCredentials(ctx.get(), "alice", "CORP", "alice-secret-pw", "127.0.0.1");
        SIPAUTH_resetState(state.get());
        gLog.clear();
        auto first = response(401, {"WWW-Authenticate: NTLM realm=\"r\", targetname=\"t\""});
        ASSERT_TRUE(SIPAUTH_handleChallenge(first.get(), ctx.get(), state.get(), ""));
        std::string line = "WWW-Authenticate: NTLM realm=\"r\", targetname=\"t\"";
        // The data brings its own quotes, so the empty string can stand for leaving the parameter
        // out, while a pair of quotes sends it empty.
        if (!c.data.empty()) line += ", gssapi-data=" + c.data;
        auto second = response(401, {line});
        EXPECT_FALSE(SIPAUTH_handleChallenge(second.get(), ctx.get(), state.get(), ""));
        EXPECT_EQ(ctx->gState, SIPAUTH_G_IDLE);
        // The case without gssapi-data names no log message, so there just the refusal and the
        // idle state are checked.
        if (c.log) {
            EXPECT_NE(gLog.find(c.log), std::string::npos) << gLog;
            EXPECT_NE(gLog.find("SIPAUTH_lctx_NTLM_Req_2:NTLM_createResponseData failed"), std::string::npos);
        }
    }
}

TEST_F(Ntlm, ThirdChallengeEmptiesTheSignature) {
    auto first = response(401, {"WWW-Authenticate: NTLM realm=\"r\", targetname=\"t\""});
    ASSERT_TRUE(SIPAUTH_handleChallenge(first.get(), ctx.get(), state.get(), ""));
    auto second = response(
        401, {"WWW-Authenticate: NTLM realm=\"r\", targetname=\"t\", gssapi-data=\"" + b64("CHALLENGE") + "\""});
    ASSERT_TRUE(SIPAUTH_handleChallenge(second.get(), ctx.get(), state.get(), ""));
    // The same challenge was answered the first time it came as a second leg. What has changed is
    // the step: once the second answer is out, a further challenge means that the server did not
    // take it, and the attempt ends.
    EXPECT_FALSE(SIPAUTH_handleChallenge(second.get(), ctx.get(), state.get(), ""));
    EXPECT_EQ(state->step, SIPAUTH_STEP_NONE);
    EXPECT_EQ(ctx->gState, SIPAUTH_G_IDLE);
    // The signature goes as well, so that no later message is signed for an association that was
    // never made.
    EXPECT_EQ(ctx->signatureType, SIPAUTH_TYPE_NONE);
}

TEST_F(Ntlm, ServerSignatureOnTheAcceptingResponse) {
    auto first = response(407, {"Proxy-Authenticate: NTLM realm=\"SIP Communications Service\", targetname=\"sip/e\""});
    ASSERT_TRUE(SIPAUTH_handleChallenge(first.get(), ctx.get(), state.get(), ""));
    auto second = response(407, {"Proxy-Authenticate: NTLM realm=\"SIP Communications Service\", targetname=\"sip/e\", "
                                 "gssapi-data=\"" +
                                 b64("CHALLENGE") + "\""});
    ASSERT_TRUE(SIPAUTH_handleChallenge(second.get(), ctx.get(), state.get(), ""));
    auto savedState = std::unique_ptr<SipAuthState>(new SipAuthState);
    *savedState = *state;
    // The copy is taken after the second leg, the last point all cases share, so each can start
    // from the state a client has while it waits for the accepting response.
    sipauth_copyHeader(&savedState->header, &state->header);

    // What the server signs: its srand and snum, realm, target and the response's fields.
    auto probe = response(200, {});
    // The probe has no Authentication-Info, yet it yields the text that the responses in the loop
    // are checked against: the srand, snum, realm and target are passed in, and the other fields
    // are the same.
    std::string text =
        sipauth_signatureText(probe.get(), "0badcafe", "1", "\"SIP Communications Service\"", "\"sip/e\"");
    // Each value sits in its own angle brackets with its quotes removed. A field the message lacks
    // keeps its place as an empty pair, as after tt2, so that values cannot shift into a
    // neighbouring field. The status comes last.
    EXPECT_EQ(text,
              "<NTLM><0badcafe><1><SIP Communications Service><sip/e><call-1><7><REGISTER>"
              "<sip:alice@example.com><ft1><tt2><><200>");
    // Room for 32 hex digits and the terminating zero. In the deterministic mode the client's own
    // function can play the server, since both ends make the same signature from the same text.
    char good[33];
    ASSERT_EQ(NTLM_makeSignature(&ctx->ntlm, text.c_str(), good), 32);
    std::string bad = good;
    // Swaps the first digit for another valid one, so the length and alphabet stay right and the
    // value alone is wrong.
    bad[0] = bad[0] == 'A' ? 'B' : 'A';

    struct Case {
        const char* what;
        std::string rspauth;  // empty: none
        bool accepted;
    } cases[] = {
        {"36 characters", "\"" + std::string(34, 'A') + "\"", false},
        {"missing", "", false},
        {"altered", "\"" + bad + "\"", false},
        {"valid", std::string("\"") + good + "\"", true},
    };
    // The valid signature comes last because it moves the context on to established, while the
    // refused ones must leave it running. The first case has 34 digits, which the two quotes bring
    // to 36 characters; a valid value has 32 and comes to 34.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        *state = *savedState;
        sipauth_copyHeader(&state->header, &savedState->header);
        std::string info =
            "Authentication-Info: NTLM srand=\"0badcafe\", snum=\"1\", qop=\"auth\", "
            "targetname=\"sip/e\", realm=\"SIP Communications Service\"";
        // An empty entry leaves the parameter out altogether and does not send it empty.
        if (!c.rspauth.empty()) info += ", rspauth=" + c.rspauth;
        auto ok = response(200, {info});
        EXPECT_EQ(SIPAUTH_handleResponse(ok.get(), ctx.get(), state.get()), c.accepted);
        EXPECT_EQ(ctx->gState, c.accepted ? SIPAUTH_G_NTLM_ESTABLISHED : SIPAUTH_G_NTLM_RUNNING);
        // A refusal wipes the mode from the state, which is why the saved copy is put back at the
        // start of each round.
        if (!c.accepted) {
            EXPECT_EQ(state->eMode, SIPAUTH_MODE_NONE);
        }
    }
}

// Gives the header in its wire form for the failure message of the signature test. The string is
// made from the counted length, so it does not rely on a terminating zero in the buffer.
std::string signedHeader(SipMsg* m) {
    char buf[4096];
    StrBuf sb;
    StrBuf_init(&sb, buf, sizeof buf);
    SipMsg_encodeHeader(m, &sb, SIPHDR_PROXY_AUTHORIZATION);
    return std::string(buf, sb.length);
}

TEST_F(Ntlm, EverySentMessageIsSigned) {
    handshake();
    // This request already carries an authorization header with an old token. Signing has to
    // replace it, so that exactly one header is left, and the token must not show up in the log.
    auto reg = siptext::parse(
        siptext::join({"REGISTER sip:example.com SIP/2.0", "Via: SIP/2.0/TLS h;branch=z9hG4bK9",
                       "From: <sip:alice@example.com>;tag=ft1", "To: <sip:alice@example.com>", "Call-ID: call-1",
                       "CSeq: 8 REGISTER", "Expires: 600", "Proxy-Authorization: NTLM gssapi-data=\"b2xkLXRva2Vu\""}));
    auto inv = siptext::parse(siptext::join({"INVITE sip:bob@example.com SIP/2.0", "Via: SIP/2.0/TLS h;branch=z9hG4bKa",
                                             "From: <sip:alice@example.com>;tag=f2", "To: <sip:bob@example.com>",
                                             "Call-ID: call-2", "CSeq: 1 INVITE"}));
    // Responses are signed as well as requests, and their text ends with the status code.
    auto rsp = response(486, {}, "INVITE");
    ASSERT_TRUE(reg && inv && rsp);
    // The counter runs on across messages and tests, so the checks are relative to its value here.
    // If it stands at 5, the three messages below must carry cnum 6, 7 and 8.
    uint32_t before = SIPAUTH_signatureCount();
    for (SipMsg* m : {reg.get(), inv.get(), rsp.get()}) SIPAUTH_signMessage(m, ctx.get());
    EXPECT_EQ(SIPAUTH_signatureCount(), before + 3);

    uint32_t cnum = before;
    // The order has to be the same as in the signing loop, because the expected cnum goes up by
    // one per message.
    for (SipMsg* m : {reg.get(), inv.get(), rsp.get()}) {
        ASSERT_EQ(SipMsg_numHeaders(m, SIPHDR_PROXY_AUTHORIZATION), 1u) << signedHeader(m);
        const SipHdrAuth& h = SipMsg_getHeaderAt(m, SIPHDR_PROXY_AUTHORIZATION, 0)->auth;
        auto p = [&](const char* n) {
            const char* v = SipParams_getValue(&h.params, &m->pool, n, SIP_PARAM_MODE_NOCASE);
            return std::string(v ? v : "<none>");
        };
        EXPECT_STREQ(h.scheme, "NTLM");
        EXPECT_EQ(p("gssapi-data"), "<none>");  // the old parameters are cleared
        std::string crand = unq(p("crand"));
        // The client's random value is written as 8 lower-case hex digits. Its content cannot be
        // foretold, so just its form is checked.
        ASSERT_EQ(crand.size(), 8u);
        EXPECT_EQ(crand.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(unq(p("cnum")), std::to_string(++cnum));
        EXPECT_EQ(p("realm"), "\"SIP Communications Service\"");
        EXPECT_EQ(p("targetname"), "\"sip/edge.example.com\"");
        EXPECT_EQ(p("opaque"), "\"op1\"");  // the first of the two the handshake appended
        // The text is rebuilt from the crand and cnum found in the header, and signed again with
        // the same context. This works because the deterministic signature depends on the text and
        // the key and not on how many were made before.
        std::string text = sipauth_signatureText(m, crand.c_str(), unq(p("cnum")).c_str(),
                                                 "\"SIP Communications Service\"", "\"sip/edge.example.com\"");
        char sig[33];
        NTLM_makeSignature(&ctx->ntlm, text.c_str(), sig);
        EXPECT_EQ(unq(p("response")), sig);
        if (m == rsp.get()) {
            EXPECT_EQ(text.substr(text.size() - 5), "<486>");
        }
        // The REGISTER is the one message here with an Expires header, and its value must be
        // covered by the signature.
        if (m == reg.get()) {
            EXPECT_NE(text.find("<600>"), std::string::npos);
        }
    }
    // The debug print of the message shows no token.
    EXPECT_NE(gLog.find("SIPAUTH_addNTLMSignature"), std::string::npos);
    EXPECT_EQ(gLog.find("b2xkLXRva2Vu"), std::string::npos) << gLog;

    // Cleared: nothing is signed any more.
    SIPAUTH_clearSignature(ctx.get());
    auto later = siptext::parse(
        siptext::join({"OPTIONS sip:x SIP/2.0", "Via: SIP/2.0/TLS h;branch=z9hG4bKb",
                       "From: <sip:alice@example.com>;tag=f3", "To: <sip:x>", "Call-ID: call-3", "CSeq: 1 OPTIONS"}));
    // The security context is still held at this point, so clearing the signature must be enough
    // by itself to stop signing: the message gets no header at all.
    SIPAUTH_signMessage(later.get(), ctx.get());
    EXPECT_EQ(SipMsg_numHeaders(later.get(), SIPHDR_PROXY_AUTHORIZATION), 0u);
}

TEST_F(Ntlm, KerberosAnsweredButNeverSigns) {
    // NTLM is listed first, but Kerberos must be chosen, so the order of the headers in the
    // response does not decide.
    auto ch = response(401, {"WWW-Authenticate: NTLM realm=\"r\", targetname=\"sip/t\"",
                             "WWW-Authenticate: Kerberos realm=\"r\", targetname=\"sip/edge.example.com\""});
    ASSERT_TRUE(SIPAUTH_handleChallenge(ch.get(), ctx.get(), state.get(), ""));
    EXPECT_EQ(ctx->gState, SIPAUTH_G_KERBEROS_RUNNING);
    EXPECT_STREQ(state->header.hdr.scheme, "Kerberos");
    EXPECT_EQ(names(state->header), (std::vector<std::string>{"realm", "targetname", "gssapi-data"}));
    // In the deterministic mode the token repeats the target it was made for. The two challenges
    // have different targets, so this shows that the one from the Kerberos line was used.
    EXPECT_EQ(unb64(unq(param(state->header, "gssapi-data"))), "KRB5-TEST-AP-REQ:sip/edge.example.com");
    auto ok = response(200, {});
    EXPECT_TRUE(SIPAUTH_handleResponse(ok.get(), ctx.get(), state.get()));
    // An accepted Kerberos answer does not move on to an established state as NTLM does, and so
    // there is nothing to sign with.
    EXPECT_EQ(ctx->gState, SIPAUTH_G_KERBEROS_RUNNING);
    auto m = siptext::parse(
        siptext::join({"OPTIONS sip:x SIP/2.0", "Via: SIP/2.0/TLS h;branch=z9hG4bKb",
                       "From: <sip:alice@example.com>;tag=f3", "To: <sip:x>", "Call-ID: c", "CSeq: 1 OPTIONS"}));
    SIPAUTH_signMessage(m.get(), ctx.get());
    // Both header types are checked, as the challenge came with 401 and a signature could have
    // gone into either.
    EXPECT_EQ(SipMsg_numHeaders(m.get(), SIPHDR_PROXY_AUTHORIZATION), 0u);
    EXPECT_EQ(SipMsg_numHeaders(m.get(), SIPHDR_AUTHORIZATION), 0u);
    // A new request is answered again; a second challenge to it ends the attempt.
    SIPAUTH_resetState(state.get());
    // The state was reset but the context was not, so Kerberos can answer again for a new request.
    // Without a reset, the repeated challenge on the next line is refused.
    ASSERT_TRUE(SIPAUTH_handleChallenge(ch.get(), ctx.get(), state.get(), ""));
    EXPECT_FALSE(SIPAUTH_handleChallenge(ch.get(), ctx.get(), state.get(), ""));
}

// Covers the calls below the scheme layer directly. The argument order differs from
// SIPAUTH_setCredentials: here the password comes before the domain, there after it.
TEST_F(Ntlm, CredentialForms) {
    NtlmContext n;
    EXPECT_EQ(NTLM_setCredentials(&n, nullptr, "p", "d", "w"), -1);
    EXPECT_EQ(NTLM_setCredentials(&n, "u", "p", "d", nullptr), -1);
    ASSERT_EQ(NTLM_setCredentials(&n, "bob@x.example", "p", "DOM", "10.0.0.1"), 0);
    EXPECT_STREQ(n.user, "bob");
    EXPECT_STREQ(n.domain, "DOM");
    // Setting credentials opens no context; the field holds the "none" mark until a challenge has
    // been answered.
    EXPECT_EQ(n.hContext[0], -1);
    KerberosCredentials k;
    // The Kerberos calls report null arguments with -3, where the NTLM call above gives -1.
    EXPECT_EQ(KERBEROS_setCredentials(&k, "u", nullptr, "d"), -3);
    EXPECT_EQ(KERBEROS_createRequestData(&k, nullptr, "t", nullptr, 0), -3);
    // The buffer starts out non-empty, so the last check proves that the failed call cleared it
    // and did not leave old text behind.
    char sig[33] = "x";
    EXPECT_EQ(NTLM_makeSignature(&n, "text", sig), 0);  // no context held
    EXPECT_STREQ(sig, "");
}

}  // namespace

namespace {

// The scheme choice hands a failed turn to the next scheme, and a scheme
// whose state moved on may answer on its next turn.
TEST_F(Ntlm, FailedTurnsPassToTheNextScheme) {
    auto first = response(401, {"WWW-Authenticate: NTLM realm=\"r\", targetname=\"t\""});
    ASSERT_TRUE(SIPAUTH_handleChallenge(first.get(), ctx.get(), state.get(), ""));
    // NTLM at its second leg fails; Digest without a nonce fails; NTLM's next
    // turn starts over and answers.
    auto both = response(401, {"WWW-Authenticate: NTLM realm=\"r\", targetname=\"t\", gssapi-data=\"abc!\"",
                               "WWW-Authenticate: Digest realm=\"r\""});
    SIPAUTH_setCredentials(ctx.get(), "alice", "CORP", "alice-secret-pw", "127.0.0.1");
    EXPECT_TRUE(SIPAUTH_handleChallenge(both.get(), ctx.get(), state.get(), ""));
    // The step tells which NTLM turn gave the answer: ANSWERED belongs to a first leg, whereas an
    // answer to the gssapi-data in the challenge would have left SECOND.
    EXPECT_EQ(state->eMode, SIPAUTH_MODE_NTLM);
    EXPECT_EQ(state->step, SIPAUTH_STEP_ANSWERED);
    // Only unusable challenges: the choice ends.
    SIPAUTH_resetState(state.get());
    // Neither scheme can give an answer here, Basic as offered and Digest for want of a nonce. The
    // choice must come to an end with false and not go round the schemes for ever.
    auto none = response(401, {"WWW-Authenticate: Basic realm=\"r\"", "WWW-Authenticate: Digest realm=\"r\""});
    EXPECT_FALSE(SIPAUTH_handleChallenge(none.get(), ctx.get(), state.get(), ""));
}

}  // namespace
