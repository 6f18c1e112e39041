/*
 * Tests the Digest computation by itself, without SIP messages: nonce, qop and algorithm are
 * written straight into a context and SIPAUTH_digestResponse is called with method, URI, body and
 * realm. Results are compared with published values, with constants from hashlib, and with a
 * Python script that recomputes random cases. A fixed cnonce makes each result repeatable, and it
 * has to be set before the computation. The nonce count is passed in by the caller and moved on by
 * the call, so a test that computes twice starts it again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "sip/sipauth.h"
#include "sipauthint.h"

namespace {

// Fixes the cnonce for as long as the object lives and goes back to generated ones at the end of
// the scope, also when an assertion returns early. Two of these must not overlap, since the first
// to end clears the value for both.
struct FixedCnonce {
    explicit FixedCnonce(const char* c) { sipauth_setFixedCnonce(c); }
    ~FixedCnonce() { sipauth_setFixedCnonce(nullptr); }
};

// Makes a context with one credential in entry 0 and the same user and password as the direct
// credentials. Nonce, qop and algorithm are left for the caller to fill in.
std::unique_ptr<SipAuthContext> contextWith(const char* user, const char* password, const char* realm) {
    std::unique_ptr<SipAuthContext> ctx(new SipAuthContext);
    SIPAUTH_init(ctx.get());
    SipAuthCredential creds[SIPAUTH_NUM_CREDENTIALS] = {};
    creds[0].inUse = 1;
    snprintf(creds[0].user, sizeof creds[0].user, "%s", user);
    snprintf(creds[0].password, sizeof creds[0].password, "%s", password);
    snprintf(creds[0].realm, sizeof creds[0].realm, "%s", realm);
    SIPAUTH_copyCredentials(ctx.get(), creds);
    SIPAUTH_setCredentials(ctx.get(), user, "", password, "");
    return ctx;
}

TEST(SipAuthDigest, PublishedKnownAnswers) {
    struct Case {
        const char* what;
        // Upper and lower case count: one RFC writes "Of" and the other "of", and the hashes
        // differ accordingly.
        const char* password;
        const char* realm;
        const char* nonce;
        const char* cnonce;
        const char* algorithm;
        const char* want;
    } cases[] = {
        {"RFC 2617 3.5", "Circle Of Life", "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b",
         "MD5", "6629fae49393a05397450978507c4ef1"},
        {"RFC 7616 3.9.1 MD5", "Circle of Life", "http-auth@example.org",
         "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "MD5",
         "8ca523f5e9506fed4657c9700eebdbec"},
        {"RFC 7616 3.9.1 SHA-256", "Circle of Life", "http-auth@example.org",
         "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "SHA-256",
         "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    for (const Case& c : cases) {
        FixedCnonce fixed(c.cnonce);
        auto ctx = contextWith("Mufasa", c.password, c.realm);
        // These three fields normally come from a challenge; the computation reads them from the
        // context, so setting them here takes the place of parsing one.
        snprintf(ctx->nonce, sizeof ctx->nonce, "%s", c.nonce);
        snprintf(ctx->qop, sizeof ctx->qop, "auth");
        snprintf(ctx->algorithm, sizeof ctx->algorithm, "%s", c.algorithm);
        // The call advances the count before hashing, so it starts at zero to give the 00000001 of
        // the published examples.
        char nc[SIPAUTH_NONCE_COUNT_SIZE] = "00000000";
        char out[129];
        ASSERT_TRUE(SIPAUTH_digestResponse(ctx.get(), "GET", "/dir/index.html", "", c.realm, nc, out, sizeof out))
            << c.what;
        EXPECT_STREQ(out, c.want) << c.what;
        EXPECT_STREQ(nc, "00000001");
        // The cnonce used is left in the context, from where a header can take it.
        EXPECT_STREQ(ctx->cnonce, c.cnonce);
    }
}

TEST(SipAuthDigest, NonceOfSixtyFourCharactersUsesTheRfcFormUnlessQuirked) {
    FixedCnonce fixed("0a4f113b");
    const std::string nonce(64, 'a');
    auto ctx = contextWith("Mufasa", "Circle Of Life", "r");
    snprintf(ctx->nonce, sizeof ctx->nonce, "%s", nonce.c_str());
    snprintf(ctx->qop, sizeof ctx->qop, "auth");
    snprintf(ctx->algorithm, sizeof ctx->algorithm, "MD5");
    char nc[SIPAUTH_NONCE_COUNT_SIZE] = "00000000";
    char rfc[129], quirk[129];
    ASSERT_TRUE(SIPAUTH_digestResponse(ctx.get(), "REGISTER", "sip:r", "", "r", nc, rfc, sizeof rfc));
    // hashlib: md5(HA1:nonce:00000001:0a4f113b:auth:HA2)
    EXPECT_STREQ(rfc, "539d7432fbc3258e982b0f6d67a7b516");
    ctx->bNonce64Quirk = 1;
    // The first call moved the count to 00000001. Set back to zero, both calls hash the same count
    // and differ by the quirk flag alone.
    snprintf(nc, sizeof nc, "00000000");
    ASSERT_TRUE(SIPAUTH_digestResponse(ctx.get(), "REGISTER", "sip:r", "", "r", nc, quirk, sizeof quirk));
    EXPECT_STREQ(quirk, "52d35cbd49bf9fb1fdacff38a4187cbf");
}

TEST(SipAuthDigest, ResponseNeedsRoomAndAKnownAlgorithm) {
    auto ctx = contextWith("u", "p", "r");
    snprintf(ctx->algorithm, sizeof ctx->algorithm, "SHA-256");
    char nc[SIPAUTH_NONCE_COUNT_SIZE] = "00000000";
    // Room for the 32 digits of MD5 and a null, but not for the 64 digits of SHA-256, so the call
    // must fail rather than cut the result short.
    char small[33];
    EXPECT_FALSE(SIPAUTH_digestResponse(ctx.get(), "REGISTER", "sip:r", "", "r", nc, small, sizeof small));
    snprintf(ctx->algorithm, sizeof ctx->algorithm, "SHA-1");
    char out[129];
    EXPECT_FALSE(SIPAUTH_digestResponse(ctx.get(), "REGISTER", "sip:r", "", "r", nc, out, sizeof out));
    // Names are recognised whatever their case, as "md5" and "sha-256-sess" show.
    for (const char* a : {"md5", "MD5-SESS", "sha-256-sess", "SHA-512-256", "SHA-512-256-sess"})
        EXPECT_TRUE(SIPAUTH_digestAlgorithmKnown(a)) << a;
}

TEST(SipAuthDigest, NonceCountAdvancesAsHexadecimal) {
    // The digits carry in base 16: 0000000f becomes 00000010. After ffffffff the count goes to
    // 00000001 and skips zero, and an empty string counts as zero.
    struct Case {
        const char* from;
        const char* to;
    } cases[] = {
        {"00000000", "00000001"}, {"00000009", "0000000a"}, {"0000000f", "00000010"}, {"000000ff", "00000100"},
        {"0fffffff", "10000000"}, {"ffffffff", "00000001"}, {"", "00000001"},
    };
    for (const Case& c : cases) {
        char nc[SIPAUTH_NONCE_COUNT_SIZE];
        snprintf(nc, sizeof nc, "%s", c.from);
        sipauth_advanceNonceCount(nc);
        EXPECT_STREQ(nc, c.to) << c.from;
    }
}

// Writes a field as hex so that spaces and quotes inside it cannot split the line. An empty field
// becomes "-", which keeps the number of fields on a line at eleven.
std::string hex(const std::string& s) {
    if (s.empty()) return "-";
    std::string out;
    char b[3];
    for (unsigned char ch : s) {
        snprintf(b, sizeof b, "%02x", ch);
        out += b;
    }
    return out;
}

// Random inputs through our computation and through Python's hashlib.
TEST(SipAuthDigest, AgreesWithPythonHashlib) {
    // A fixed seed, so a failing case comes back on the next run.
    std::mt19937 rng(20261218);
    auto text = [&](size_t maxLen) {
        static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@.:/+=-_ \"";
        // The length is 1 to maxLen, never zero; the sizeof below is reduced by one to keep the
        // terminating null out of the text.
        std::string s(rng() % maxLen + 1, ' ');
        for (char& c : s) c = kChars[rng() % (sizeof kChars - 1)];
        return s;
    };
    const char* algorithms[] = {"MD5", "MD5-sess", "SHA-256", "SHA-256-sess", "SHA-512-256", "SHA-512-256-sess"};
    const char* qops[] = {"", "auth", "auth-int"};
    std::string input;
    std::vector<std::string> ours;
    for (int i = 0; i < 60; ++i) {
        std::string user = text(20), password = text(30), realm = text(30), nonce = text(80);
        std::string method = i % 2 ? "REGISTER" : "INVITE", uri = "sip:" + text(20), body = i % 4 ? text(200) : "";
        const char* alg = algorithms[i % 6];
        // The algorithm changes with every case and the qop after every six, so 18 cases in a row
        // cover all pairs. Case 13 has 13 % 6 = 1, MD5-sess, and 13 / 6 = 2, auth-int.
        const char* qop = qops[(i / 6) % 3];
        char cnonce[33];
        snprintf(cnonce, sizeof cnonce, "%08x%08x%08x%08x", unsigned(rng()), unsigned(rng()), unsigned(rng()),
                 unsigned(rng()));
        FixedCnonce fixed(cnonce);
        auto ctx = contextWith(user.c_str(), password.c_str(), realm.c_str());
        snprintf(ctx->nonce, sizeof ctx->nonce, "%s", nonce.c_str());
        snprintf(ctx->qop, sizeof ctx->qop, "%s", qop);
        snprintf(ctx->algorithm, sizeof ctx->algorithm, "%s", alg);
        char nc[SIPAUTH_NONCE_COUNT_SIZE];
        snprintf(nc, sizeof nc, "%08x", unsigned(rng() % 0x1000));
        char out[129];
        ASSERT_TRUE(SIPAUTH_digestResponse(ctx.get(), method.c_str(), uri.c_str(), body.c_str(), realm.c_str(), nc, out,
                                           sizeof out));
        ours.push_back(out);
        // Written after the computation on purpose: nc now holds the advanced count, the one that
        // went into the hash, and the script needs that one.
        for (const std::string& f : {std::string(alg), user, realm, password, nonce, std::string(cnonce),
                                     std::string(nc), std::string(qop), method, uri, body})
            input += hex(f) + " ";
        input += "\n";
    }
    char path[] = "/tmp/sipauth-digest-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
    close(fd);
    std::string cmd = std::string("python3 ") + SIPAUTH_TEST_DIR + "/digest_check.py < " + path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::vector<std::string> theirs;
    char line[256];
    while (fgets(line, sizeof line, p)) theirs.push_back(std::string(line, strcspn(line, "\n")));
    // pclose waits for the script to end, so the input file can be removed after it; a script that
    // failed shows in the exit status.
    EXPECT_EQ(pclose(p), 0);
    unlink(path);
    // Equal counts are asserted before the loop, which indexes both lists with the same number.
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "case " << i;
}

}  // namespace
