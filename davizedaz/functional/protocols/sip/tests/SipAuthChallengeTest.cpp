/*
 * Feeds parsed 401 and 407 messages to the Digest code and checks the header it prepares,
 * recomputing the response independently with OpenSSL. A challenge is built as text and parsed,
 * handled against a context (credentials, global state, kept signature) and a state (step, nonce
 * count, header to send), and the header is then read back from the state. The calls need an
 * order: initialise the context, give it credentials, reset the state and the nonce count, handle
 * the challenge, add the header to the request, handle the final response. The remaining tests
 * cover repeated and stale challenges, resets, a full message, what reaches the log, and how the
 * nonce quirk travels from configuration to context.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SipMsgText.h"
#include "sip/sipauth.h"
#include "sip/sipconfig.h"
#include "sipauthint.h"

namespace {

// Hashes with OpenSSL directly, so expected values do not depend on the code under test. The name
// must be one OpenSSL knows, such as "SHA512-256", which is not spelled like the SIP algorithm
// token "SHA-512-256".
std::string hashHex(const char* name, const std::string& s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_get_digestbyname(name), nullptr);
    std::string out;
    // Two hex digits and the terminating null for one digest byte; 0x0a becomes "0a", so leading
    // zeros are kept.
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", d[i]);
        out += b;
    }
    return out;
}
std::string md5(const std::string& s) { return hashHex("MD5", s); }

// Builds a complete response around the given authentication lines and parses it. A status other
// than 401 gets the proxy reason phrase. A failed parse is recorded as a test failure but still
// returns null, which is why callers that go on to use the message assert on it first.
std::unique_ptr<SipMsg> challenge(const std::vector<std::string>& authLines, int status = 401) {
    std::string t = "SIP/2.0 " + std::to_string(status) + (status == 401 ? " Unauthorized" : " Proxy Auth Required") +
                    "\r\nVia: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK1\r\nFrom: <sip:alice@example.com>;tag=1\r\n"
                    "To: <sip:alice@example.com>;tag=2\r\nCall-ID: c1\r\nCSeq: 1 REGISTER\r\n";
    for (const std::string& l : authLines) t += l + "\r\n";
    t += "Content-Length: 0\r\n\r\n";
    auto m = siptext::parse(t);
    EXPECT_TRUE(m) << t;
    return m;
}

// One client's authentication data, set up as it stands before the first challenge. A new object
// for each case keeps the nonce count and the global state of one case out of the next.
struct Auth {
    Auth() {
        SIPAUTH_init(ctx.get());
        // Entry 1 stays zeroed and entry 3 is filled but marked not in use, so the lookup by realm
        // has to step over both. The realm example.com selects bob in entry 2, while a realm
        // without a usable entry falls back to alice in entry 0.
        SipAuthCredential creds[SIPAUTH_NUM_CREDENTIALS] = {};
        set(creds[0], "alice", "alicepw", "other.org", 1);
        set(creds[2], "bob", "bobpw-secret", "example.com", 1);
        set(creds[3], "carol", "carolpw", "unused.org", 0);
        SIPAUTH_copyCredentials(ctx.get(), creds);
        // The same user and password as entry 0, so a fallback to alice yields the same hash
        // whichever of the two places it is read from.
        SIPAUTH_setCredentials(ctx.get(), "alice", "", "alicepw", "");
        SIPAUTH_resetState(state.get());
        // The nonce count has a reset of its own beside that of the state. Both run here, so the
        // first answer counts as 00000001.
        SIPAUTH_resetNonceCount(state.get());
    }
    static void set(SipAuthCredential& c, const char* u, const char* p, const char* r, int inUse) {
        c.inUse = uint8_t(inUse);
        snprintf(c.user, sizeof c.user, "%s", u);
        snprintf(c.password, sizeof c.password, "%s", p);
        snprintf(c.realm, sizeof c.realm, "%s", r);
    }
    // Returns whether the challenge was answered. On true the header to send is in state->header;
    // the body matters to the hash when qop is auth-int.
    bool answer(const SipMsg* m, const char* body = "") {
        return SIPAUTH_handleChallenge(m, ctx.get(), state.get(), body);
    }
    std::string param(const char* name) const {
        const char* v = SipParams_getValue(&state->header.hdr.params, &state->header.pool, name, SIP_PARAM_MODE_NOCASE);
        return v ? v : "<none>";
    }
    // Lists the parameter names in the order they will be written. SipParams_next moves the index
    // on by itself and ends the loop by returning null.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        int i = 0;
        // Names are looked up through the pool of the same header, so the parameters and the pool
        // must be passed as a pair from one header.
        for (const SipParam* p; (p = SipParams_next(&state->header.hdr.params, &state->header.pool, &i));)
            out.push_back(SipPool_text(&state->header.pool, p->name));
        return out;
    }
    std::unique_ptr<SipAuthContext> ctx{new SipAuthContext};
    std::unique_ptr<SipAuthState> state{new SipAuthState};
};

std::string unq(const std::string& s) { return s.size() >= 2 && s[0] == '"' ? s.substr(1, s.size() - 2) : s; }

// Follows one challenge through its whole life: answer, header in the request, encoding, parsing
// back, acceptance, and clearing of the signature.
TEST(SipAuthChallenge, DigestAnswerCarriesItsParametersInOrder) {
    Auth a;
    auto m =
        challenge({"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"abc123\", qop=\"auth\", "
                   "opaque=\"op1\""});
    ASSERT_TRUE(a.answer(m.get()));
    EXPECT_EQ(a.ctx->gState, SIPAUTH_G_DIGEST_RUNNING);
    EXPECT_EQ(a.state->eMode, SIPAUTH_MODE_DIGEST);
    EXPECT_EQ(a.state->header.eType, SIPHDR_AUTHORIZATION);
    // Order matters here because vectors are compared element by element: the parameters taken
    // over from the challenge come first, then the ones the client adds.
    EXPECT_EQ(a.names(), (std::vector<std::string>{"nonce", "realm", "qop", "opaque", "username", "uri", "response",
                                                   "algorithm", "nc", "cnonce"}));
    EXPECT_EQ(a.param("nonce"), "\"abc123\"");
    EXPECT_EQ(a.param("realm"), "\"example.com\"");
    // In the answer qop, algorithm and nc are bare tokens, while realm, nonce, opaque, username,
    // uri, cnonce and response are quoted. The challenge had qop in quotes, so it is not copied as
    // it came.
    EXPECT_EQ(a.param("qop"), "auth");
    EXPECT_EQ(a.param("opaque"), "\"op1\"");
    EXPECT_EQ(a.param("username"), "\"bob\"");
    EXPECT_EQ(a.param("uri"), "\"sip:example.com\"");
    EXPECT_EQ(a.param("algorithm"), "MD5");
    EXPECT_EQ(a.param("nc"), "00000001");
    std::string cnonce = unq(a.param("cnonce"));
    // The cnonce is generated, so only its form can be checked: 32 lower-case hex digits. Its
    // value is then fed into the recomputation below.
    ASSERT_EQ(cnonce.size(), 32u);
    EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    // HA1 covers user, realm and password, HA2 covers method and URI. With qop the response is the
    // hash of HA1:nonce:nc:cnonce:qop:HA2, here using the nonce abc123 and the count 00000001.
    std::string ha1 = md5("bob:example.com:bobpw-secret"), ha2 = md5("REGISTER:sip:example.com");
    EXPECT_EQ(a.param("response"), "\"" + md5(ha1 + ":abc123:00000001:" + cnonce + ":auth:" + ha2) + "\"");

    // The header goes into the re-sent request and reads back from its text.
    auto req = siptext::parse(
        siptext::join({"REGISTER sip:example.com SIP/2.0", "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK2",
                       "From: <sip:alice@example.com>;tag=1", "To: <sip:alice@example.com>", "Call-ID: c1",
                       "CSeq: 2 REGISTER", "Content-Length: 0"}));
    ASSERT_TRUE(req);
    // A return of 1 means that one header was added; 0 would mean nothing to add and a negative
    // value that the message had no room.
    EXPECT_EQ(SIPAUTH_Msg_addAuth(req.get(), &a.state->header), 1);
    SipMsg_removeHeader(req.get(), SIPHDR_CONTENT_LENGTH);
    char buf[4096];
    StrBuf sb;
    StrBuf_init(&sb, buf, sizeof buf);
    ASSERT_TRUE(SipMsg_encode(req.get(), &sb));
    // Only the sb.length characters written are parsed; the rest of the buffer is uninitialised.
    auto back = siptext::parse(std::string(buf, sb.length));
    ASSERT_TRUE(back);
    // Looked up in the parsed copy with that copy's own pool, so a match shows that the response
    // survived encoding and parsing.
    const SipHdrSlot* h = SipMsg_getHeaderAt(back.get(), SIPHDR_AUTHORIZATION, 0);
    ASSERT_TRUE(h);
    EXPECT_STREQ(h->auth.scheme, "Digest");
    EXPECT_STREQ(SipParams_getValue(&h->auth.params, &back->pool, "response", SIP_PARAM_MODE_NOCASE),
                 a.param("response").c_str());

    // Accepted: the signature store keeps the header; a 2xx after that needs nothing.
    EXPECT_TRUE(SIPAUTH_handleResponse(back.get(), a.ctx.get(), a.state.get()));
    EXPECT_EQ(a.ctx->gState, SIPAUTH_G_DIGEST_ACCEPTED);
    EXPECT_EQ(a.ctx->signatureType, SIPHDR_AUTHORIZATION);
    // The step becomes DONE with the first acceptance, and the second call below has to succeed
    // from that step without changing the outcome.
    EXPECT_EQ(a.state->step, SIPAUTH_STEP_DONE);
    EXPECT_TRUE(SIPAUTH_handleResponse(back.get(), a.ctx.get(), a.state.get()));
    SIPAUTH_clearSignature(a.ctx.get());
    // Clearing a stored signature takes the global state from accepted back to idle, so a later
    // challenge starts afresh.
    EXPECT_EQ(a.ctx->gState, SIPAUTH_G_IDLE);
    EXPECT_EQ(a.ctx->signatureType, SIPAUTH_TYPE_NONE);
}

// Each case: the challenge lines and body, what the answer holds, and the
// response recomputed from the RFC formulas.
TEST(SipAuthChallenge, DigestVariants) {
    // Of two qop tokens the last one is answered: "auth,auth-int" gives auth-int and "auth-int,
    // auth" gives auth. Of several challenge lines the first with a known algorithm is answered:
    // SHA-256 with n2 wins over the MD5 line after it, while SHA-1 is skipped and the next line's
    // n1 is used. A nonce of 255 characters is answered and one of 256 is not. A missing realm or
    // nonce, or a scheme other than Digest, leaves the challenge unanswered.
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        int status;
        const char* body;
        bool answered;
        std::map<std::string, std::string> want;  // parameter -> value; "<none>" = absent
    } cases[] = {
        {"no qop",
         {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\""},
         401,
         "",
         true,
         {{"qop", "<none>"}, {"nc", "<none>"}, {"cnonce", "<none>"}, {"algorithm", "MD5"}}},
        {"auth-int, empty body",
         {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth,auth-int\""},
         401,
         "",
         true,
         {{"qop", "auth-int"}}},
        {"auth-int, body",
         {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth,auth-int\""},
         401,
         "v=0\r\n",
         true,
         {{"qop", "auth-int"}}},
        {"qop list in other order",
         {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth-int, auth\""},
         401,
         "x",
         true,
         {{"qop", "auth"}}},
        {"MD5-sess",
         {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=auth, algorithm=MD5-sess"},
         401,
         "",
         true,
         {{"algorithm", "MD5-sess"}}},
        {"SHA-256 before MD5",
         {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n2\", qop=\"auth\", algorithm=SHA-256",
          "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth\", algorithm=MD5"},
         401,
         "",
         true,
         {{"algorithm", "SHA-256"}, {"nonce", "\"n2\""}}},
        {"unknown algorithm skipped",
         {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n2\", algorithm=SHA-1",
          "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", algorithm=SHA-512-256-sess, qop=auth"},
         401,
         "",
         true,
         {{"algorithm", "SHA-512-256-sess"}, {"nonce", "\"n1\""}}},
        {"unknown algorithm alone",
         {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n2\", algorithm=SHA-1"},
         401,
         "",
         false,
         {}},
        {"unknown realm takes entry 0",
         {"WWW-Authenticate: Digest realm=\"nowhere.net\", nonce=\"n1\", qop=auth"},
         401,
         "",
         true,
         {{"username", "\"alice\""}}},
        {"realm of entry not in use",
         {"WWW-Authenticate: Digest realm=\"unused.org\", nonce=\"n1\""},
         401,
         "",
         true,
         {{"username", "\"alice\""}}},
        {"proxy challenge",
         {"Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n1\""},
         407,
         "",
         true,
         {{"username", "\"bob\""}}},
        {"no nonce", {"WWW-Authenticate: Digest realm=\"example.com\", qop=auth"}, 401, "", false, {}},
        {"no realm", {"WWW-Authenticate: Digest nonce=\"n1\""}, 401, "", false, {}},
        {"nonce over 255",
         {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"" + std::string(256, 'n') + "\""},
         401,
         "",
         false,
         {}},
        {"nonce of 255",
         {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"" + std::string(255, 'n') + "\""},
         401,
         "",
         true,
         {}},
        {"Kerberos only", {"WWW-Authenticate: Kerberos realm=\"SIP Communications Service\""}, 401, "", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a new context and state; a second challenge on the same pair would
        // be refused as a repeat.
        Auth a;
        auto m = challenge(c.lines, c.status);
        ASSERT_TRUE(m);
        bool got = a.answer(m.get(), c.body);
        ASSERT_EQ(got, c.answered);
        // A refused challenge must leave nothing half done: the context is idle and the header has
        // no type, so adding it to a request would add nothing.
        if (!got) {
            EXPECT_EQ(a.ctx->gState, SIPAUTH_G_IDLE);
            EXPECT_EQ(a.state->header.eType, SIPAUTH_TYPE_NONE);
            continue;
        }
        // The header type follows the status: a 401 is answered with Authorization, a 407 with
        // Proxy-Authorization.
        EXPECT_EQ(a.state->header.eType, c.status == 401 ? SIPHDR_AUTHORIZATION : SIPHDR_PROXY_AUTHORIZATION);
        for (const auto& w : c.want) EXPECT_EQ(a.param(w.first.c_str()), w.second) << w.first;

        // The response from the RFC 2617 / 7616 formulas.
        std::string alg = a.param("algorithm"), qop = a.param("qop"), nonce = unq(a.param("nonce"));
        // The inputs are taken from the answer itself, so the hash is checked against what the
        // server will read. The table's expectations above check separately that these values are
        // the right ones.
        std::string realm = unq(a.param("realm")), user = unq(a.param("username")), uri = unq(a.param("uri"));
        // The suffix is five characters long. For "MD5-sess", of length 8, the comparison starts
        // at index 3 and the base name left is "MD5"; plain "MD5" is too short and is not
        // compared.
        bool sess = alg.size() > 5 && alg.compare(alg.size() - 5, 5, "-sess") == 0;
        std::string base = sess ? alg.substr(0, alg.size() - 5) : alg;
        // Maps the SIP token to the OpenSSL name. A name that is neither MD5 nor SHA-256 is taken
        // as SHA512-256, so a new algorithm in the table needs its own branch here.
        const char* md = base == "MD5" ? "MD5" : base == "SHA-256" ? "SHA256" : "SHA512-256";
        // The password is not in the answer and is chosen by user name; the table's realms lead to
        // bob or alice and to nobody else.
        std::string password = user == "bob" ? "bobpw-secret" : "alicepw";
        std::string cnonce = unq(a.param("cnonce"));
        // Without qop the answer has no cnonce parameter, yet a -sess HA1 still needs the value,
        // so it is read from the context. For the other algorithms it is then left out of the hash
        // altogether.
        if (cnonce == "<none>") cnonce = a.ctx->cnonce;
        std::string ha1 = hashHex(md, user + ":" + realm + ":" + password);
        // The session form hashes the first HA1 again together with nonce and cnonce, and this has
        // to happen before HA1 enters the response.
        if (sess) ha1 = hashHex(md, ha1 + ":" + nonce + ":" + cnonce);
        // With auth-int the body's hash is a third part of HA2, so the body passed to the answer
        // must be the one that is sent.
        std::string ha2 = qop == "auth-int" ? hashHex(md, "REGISTER:" + uri + ":" + hashHex(md, c.body))
                                            : hashHex(md, "REGISTER:" + uri);
        // The older form without qop leaves out nc, cnonce and qop: HA1:nonce:HA2.
        std::string want =
            qop == "<none>"
                ? hashHex(md, ha1 + ":" + nonce + ":" + ha2)
                : hashHex(md, ha1 + ":" + nonce + ":" + a.param("nc") + ":" + cnonce + ":" + qop + ":" + ha2);
        EXPECT_EQ(a.param("response"), "\"" + want + "\"");
        EXPECT_STREQ(a.state->nonceCount, "00000001");  // advances without qop too
    }
}

// A second challenge usually means that the credentials were refused, so answering again would
// loop. Only stale=true, bare and in either case, says that the nonce alone was too old; the
// quoted "true" is not taken as stale.
TEST(SipAuthChallenge, SecondChallengeEndsUnlessStale) {
    struct Case {
        const char* second;
        bool answered;
        // The count runs on over a changed nonce: n1 was answered with 00000001, and the stale n2
        // gets 00000002. A refused challenge leaves the count at 00000001.
        const char* nc;
    } cases[] = {
        {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n2\", qop=auth", false, "00000001"},
        {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n2\", qop=auth, stale=TRUE", true, "00000002"},
        {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n2\", qop=auth, stale=true", true, "00000002"},
        {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n2\", qop=auth, stale=\"true\"", false, "00000001"},
        {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n2\", qop=auth, stale=FALSE", false, "00000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        Auth a;
        auto first = challenge({"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=auth"});
        ASSERT_TRUE(a.answer(first.get()));
        // Handled by the same Auth as the first challenge, because the step left in the state is
        // what makes this one a repeat.
        auto second = challenge({c.second});
        EXPECT_EQ(a.answer(second.get()), c.answered);
        EXPECT_STREQ(a.state->nonceCount, c.nc);
        if (c.answered) {
            EXPECT_EQ(a.param("nonce"), "\"n2\"");
            EXPECT_EQ(a.ctx->gState, SIPAUTH_G_DIGEST_RUNNING);
        } else {
            // Giving up resets the step as well as the global state, so the next challenge counts
            // as a first one again.
            EXPECT_EQ(a.ctx->gState, SIPAUTH_G_IDLE);
            EXPECT_EQ(a.state->step, SIPAUTH_STEP_NONE);
        }
    }
}

// Each challenge is stale with a new nonce, so the stale rule alone would answer forever. The code
// has to stop by itself.
TEST(SipAuthChallenge, EndlessStaleChallengesEnd) {
    Auth a;
    int answered = 0;
    // The 50 only bounds the loop. The checks below ask for at least two answers and an end before
    // 50, without fixing the exact limit.
    for (int i = 0; i < 50; ++i) {
        auto m = challenge(
            {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n" + std::to_string(i) + "\", stale=TRUE"});
        if (!a.answer(m.get())) break;
        ++answered;
    }
    EXPECT_LT(answered, 50);
    EXPECT_GE(answered, 2);
    EXPECT_EQ(a.ctx->gState, SIPAUTH_G_IDLE);
}

TEST(SipAuthChallenge, LifecycleOperations) {
    Auth a;
    auto m = challenge({"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\""});
    // Leaves the state in Digest mode and the context running, from which the following steps
    // start; each step builds on what the one before it left.
    ASSERT_TRUE(a.answer(m.get()));
    // A 403: a Digest state is reset.
    SIPAUTH_reset403(a.state.get());
    EXPECT_EQ(a.state->eMode, SIPAUTH_MODE_NONE);
    EXPECT_EQ(a.state->header.eType, SIPAUTH_TYPE_NONE);
    // An NTLM state is kept.
    a.state->eMode = SIPAUTH_MODE_NTLM;
    // Mode and step are set by hand, as no NTLM exchange takes place here. Both must still be
    // there after the reset.
    a.state->step = SIPAUTH_STEP_SECOND;
    SIPAUTH_reset403(a.state.get());
    EXPECT_EQ(a.state->eMode, SIPAUTH_MODE_NTLM);
    EXPECT_EQ(a.state->step, SIPAUTH_STEP_SECOND);
    // A response in an unexpected combination resets the state.
    a.state->step = SIPAUTH_STEP_ANSWERED;
    // NTLM mode together with the ANSWERED step is the combination that is not accepted: the call
    // returns false and the mode falls back to none.
    EXPECT_FALSE(SIPAUTH_handleResponse(m.get(), a.ctx.get(), a.state.get()));
    EXPECT_EQ(a.state->eMode, SIPAUTH_MODE_NONE);
    // Clearing a signature that was never set changes nothing.
    SIPAUTH_clearSignature(a.ctx.get());
    // Still running from the first answer, since the resets in between touched the state and not
    // the context. With a stored signature the same call would have gone to idle.
    EXPECT_EQ(a.ctx->gState, SIPAUTH_G_DIGEST_RUNNING);
    // A cleared context answers nothing and becomes idle.
    SIPAUTH_init(a.ctx.get());
    // The context has lost its credentials through the init, and the state is reset so that the
    // refusal comes from that and not from a repeated challenge.
    SIPAUTH_resetState(a.state.get());
    EXPECT_FALSE(a.answer(m.get()));
    EXPECT_EQ(a.ctx->gState, SIPAUTH_G_IDLE);
    // Adding a header of no kind adds nothing; an unknown kind is refused.
    auto req =
        siptext::parse(siptext::join({"OPTIONS sip:x SIP/2.0", "Via: SIP/2.0/UDP h;branch=z9hG4bK3",
                                      "From: <sip:a@b>;tag=1", "To: <sip:c@d>", "Call-ID: q", "CSeq: 1 OPTIONS"}));
    ASSERT_TRUE(req);
    // The refused challenge left the header without a type, so there is nothing to add and 0 is
    // returned rather than an error.
    EXPECT_EQ(SIPAUTH_Msg_addAuth(req.get(), &a.state->header), 0);
    a.state->header.eType = SIPHDR_VIA;
    EXPECT_EQ(SIPAUTH_Msg_addAuth(req.get(), &a.state->header), 0);
    // The count stays at the one Via of the request, which shows that the header was not stored
    // under the foreign type.
    EXPECT_EQ(SipMsg_numHeaders(req.get(), SIPHDR_VIA), 1u);
}

// Adds the same valid header again and again until the message is full, to see that running out of
// room is reported and marked on the message.
TEST(SipAuthChallenge, MessageWithoutRoomIsMarkedOverflowed) {
    Auth a;
    auto m = challenge({"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\""});
    ASSERT_TRUE(a.answer(m.get()));
    auto req =
        siptext::parse(siptext::join({"OPTIONS sip:x SIP/2.0", "Via: SIP/2.0/UDP h;branch=z9hG4bK3",
                                      "From: <sip:a@b>;tag=1", "To: <sip:c@d>", "Call-ID: q", "CSeq: 1 OPTIONS"}));
    ASSERT_TRUE(req);
    int r = 0;
    // The request already holds headers, so SIPMSG_MAX_ENTRIES + 1 attempts are more than enough
    // to fill it. The loop stops at the first negative result, which keeps that result in r.
    for (int i = 0; i < SIPMSG_MAX_ENTRIES + 1 && r >= 0; ++i) r = SIPAUTH_Msg_addAuth(req.get(), &a.state->header);
    EXPECT_LT(r, 0);
    EXPECT_TRUE(req->bOverflow);
}

// Collects the log text at namespace scope, where the plain function that GLib calls can reach it.
std::string gLog;
void captureLog(const gchar*, GLogLevelFlags, const gchar* message, gpointer) { gLog += std::string(message) + "\n"; }

// Runs a first answer, a stale one, an acceptance and a refused challenge while capturing the log,
// then searches it for passwords, responses and HA1.
TEST(SipAuthChallenge, NoSecretReachesTheLog) {
    gLog.clear();
    g_log_set_debug_enabled(TRUE);
    // The mask takes in every level of the SIP domain, fatal and recursive messages too, so no
    // level escapes the search.
    guint id = g_log_set_handler("SIP", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                                 captureLog, nullptr);
    std::vector<std::string> responses;
    {
        Auth a;
        auto first = challenge({"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=auth"});
        ASSERT_TRUE(a.answer(first.get()));
        // Kept without quotes, so the search finds the bare hash however a log line would present
        // it.
        responses.push_back(unq(a.param("response")));
        auto stale = challenge({"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n2\", qop=auth, stale=true"});
        ASSERT_TRUE(a.answer(stale.get()));
        responses.push_back(unq(a.param("response")));
        SIPAUTH_handleResponse(stale.get(), a.ctx.get(), a.state.get());
        auto bad = challenge({"WWW-Authenticate: Digest realm=\"other.org\", algorithm=SHA-1, nonce=\"n3\""});
        // Ends the accepted state, so the SHA-1 challenge after it is handled as a new one and
        // takes the path of an unknown algorithm.
        SIPAUTH_clearSignature(a.ctx.get());
        a.answer(bad.get());
        SipMsg_log(first.get());
    }
    g_log_remove_handler("SIP", id);
    g_log_set_debug_enabled(FALSE);
    // Shows that the capture worked. With an empty log the searches below would succeed without
    // proving anything.
    EXPECT_NE(gLog.find("gState IDLE -> DIGEST_RUNNING"), std::string::npos) << gLog;
    // HA1 is searched for as well, because whoever has it can compute responses for that realm
    // without knowing the password.
    for (const std::string& secret : {std::string("bobpw-secret"), std::string("alicepw"), responses[0], responses[1],
                                      md5("bob:example.com:bobpw-secret")})
        EXPECT_EQ(gLog.find(secret), std::string::npos) << secret;
}

// The 64-character nonce form comes from the configuration: the request's
// flag is stored, makes the configuration NEW, becomes server-quirk word 0 of
// the built record, and the context takes it as the user agent hands it the
// configuration; the next configuration without it goes back to the RFC form.
TEST(SipAuthConfig, NonceFormFollowsTheConfiguration) {
    // Holds the cnonce fixed so that the expected hashes can be constants. The destructor restores
    // random values even when an assertion leaves the test early.
    struct FixedCnonce {
        FixedCnonce() { sipauth_setFixedCnonce("0a4f113b"); }
        ~FixedCnonce() { sipauth_setFixedCnonce(nullptr); }
    } fixed;
    // hashlib: md5(HA1:nonce:00000001:0a4f113b:auth:HA2), HA1 of
    // alice:example.com:alice-pw, HA2 of REGISTER:sip:example.com; the quirk
    // form has the nonce followed at once by the cnonce.
    const struct {
        const char* what;
        uint8_t flag;
        size_t nonceLength;
        const char* want;
    } cases[] = {
        {"default, 64", 0, 64, "810bf3e3180d51fc46f3794c2a6c7b56"},
        {"quirk, 64", 1, 64, "19feaaa00cb507e3a4ed06f2964f5db6"},
        {"quirk, 63", 1, 63, "b3d137a633cb2eac4e9de1fa0e77ccda"},
        {"quirk off again, 64", 0, 64, "810bf3e3180d51fc46f3794c2a6c7b56"},
    };
    // The store and the context live across all cases, so the last case shows that a configuration
    // without the flag really takes the quirk away again.
    std::unique_ptr<SipStackConfig> store(new SipStackConfig);
    memset(store.get(), 0, sizeof *store);
    std::unique_ptr<SipAuthContext> ctx(new SipAuthContext);
    SIPAUTH_init(ctx.get());
    // The flags run 0, 1, 1, 0. The first request is new because the store has no profile, the
    // second because the flag changes from 0 to 1, the third is not new as nothing differs, and
    // the fourth is new through the change back to 0. The first and last expect the same hash.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<SipStackConfig> req(new SipStackConfig);
        memset(req.get(), 0, sizeof *req);
        req->bNonce64Quirk = c.flag;
        req->profileCount = 1;
        req->profile.inUse = 1;
        SipAuthCredential& cred = req->profile.credentials[0];
        cred.inUse = 1;
        snprintf(cred.user, sizeof cred.user, "alice");
        snprintf(cred.password, sizeof cred.password, "alice-pw");
        snprintf(cred.realm, sizeof cred.realm, "example.com");
        // The first is new anyway (the store has no profile yet); later ones by the flag alone.
        EXPECT_EQ(SipStackConfig_isNew(store.get(), req.get()),
                  !store->profile.inUse || store->bNonce64Quirk != c.flag);
        // Must come after the question whether the request is new, since the merge brings the
        // request's flag into the store it is compared with.
        ASSERT_TRUE(SipStackConfig_merge(store.get(), req.get()));
        std::unique_ptr<SipConfig> cfg(new SipConfig);
        SipConfig_build(nullptr, nullptr, store.get(), cfg.get());
        EXPECT_EQ(SipServerQuirks_isSet(&cfg->serverQuirks, SIP_QUIRK_NONCE64_CNONCE), c.flag != 0);

        // What the user agent does with each configuration it activates.
        SIPAUTH_copyCredentials(ctx.get(), cfg->profile.credentials);
        // The context takes the flag from the built configuration, not from the request, so a flag
        // lost in the merge or the build would show in the hash.
        SIPAUTH_setServerQuirks(ctx.get(), &cfg->serverQuirks);
        SIPAUTH_setCredentials(ctx.get(), "alice", "", "alice-pw", "");
        // A new state for each round, so the challenge is a first one and not a repeat, and the
        // count is 00000001 as the expected hashes require.
        std::unique_ptr<SipAuthState> state(new SipAuthState);
        SIPAUTH_resetState(state.get());
        SIPAUTH_resetNonceCount(state.get());
        auto m = challenge({"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"" +
                            std::string(c.nonceLength, 'a') + "\", qop=\"auth\", algorithm=MD5"});
        ASSERT_TRUE(SIPAUTH_handleChallenge(m.get(), ctx.get(), state.get(), ""));
        const char* response =
            SipParams_getValue(&state->header.hdr.params, &state->header.pool, "response", SIP_PARAM_MODE_NOCASE);
        ASSERT_TRUE(response);
        EXPECT_EQ(std::string(response), std::string("\"") + c.want + "\"");
    }
}

}  // namespace
