/*
 * Checks two separate helpers: the proof strings computed from user, password, domain and key, and
 * the body buffer that grows up to a cap. Each row of the proof table is run both ways, first
 * computing the proof and then checking it against the same inputs. The buffer test follows one
 * buffer through appends that fit, fill it exactly or go over.
 */
#include <gtest/gtest.h>

#include <string>

#include "httpclient/httpbodybuffer.h"
#include "httpclient/httpproof.h"

namespace {

// Expected values computed independently (Python hashlib) from the formulas.
const char kKey[] = "k3yOfEighteenChars";

// A null and an empty domain both count as no domain. An empty password is accepted without a
// domain but gives no proof with one, and neither does a missing user or an empty key.
TEST(HttpProofTest, ClientAndServerProofs) {
    struct Case {
        const char* user;
        const char* password;
        const char* domain;
        const char* key;
        const char* proof;  // "" when none results
    } cases[] = {
        {"alice", "secret", nullptr, kKey, "480fadde04377e23e3079d7777f6912bc93f89580be86696b24c18935b230152"},
        {"alice", "", "", kKey, "218841d2dddc2a171849687d783a3d7077d18657f851b283db768e058fc7df92"},
        {"alice", "secret", "example.org", kKey, "f6956eb80c4851f008d6fa8146949a6df036be3655fe7a661487460282d1ae28"},
        {"", "secret", nullptr, kKey, ""},
        {nullptr, "secret", nullptr, kKey, ""},
        {"alice", "", "example.org", kKey, ""},
        {"alice", "secret", "example.org", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + "/" + (c.domain ? c.domain : "(null)"));
        EXPECT_EQ(HTTP_clientProof(c.user, c.password, c.domain, c.key), c.proof);
        // Rows without a proof must also fail the check, so an empty proof never matches inputs
        // that yield none.
        EXPECT_EQ(HTTP_checkProof(c.proof, c.key, c.user, c.password, c.domain), *c.proof != '\0');
    }
    const char* right = "f6956eb80c4851f008d6fa8146949a6df036be3655fe7a661487460282d1ae28";
    // The other key has 18 characters too, so its content and not its length makes the check fail.
    EXPECT_FALSE(HTTP_checkProof(right, "another-key-of-18c", "alice", "secret", "example.org"));
    // The hex digits are compared with regard to case.
    EXPECT_FALSE(HTTP_checkProof("F692F9F9F1038A4EEC15FC57D74B619D0CE78ADECAE8D9C6CC55061085ADB834", kKey, "alice",
                                 "secret", "example.org"));
    // The first 63 of the 64 digits are not enough: a matching prefix is refused.
    EXPECT_FALSE(HTTP_checkProof(std::string(right).substr(0, 63).c_str(), kKey, "alice", "secret", "example.org"));
    EXPECT_FALSE(HTTP_checkProof(nullptr, kKey, "alice", "secret", "example.org"));
}

// Append returns the total length after the call, or -1 when the piece would pass the cap.
TEST(HttpBodyBufferTest, GrowsAcrossPiecesUpToTheCap) {
    HttpBodyBuffer b;
    HttpBodyBuffer_init(&b, 10000);
    // A first piece smaller than the body never limits what follows.
    std::string piece(1500, 'a');
    EXPECT_EQ(HttpBodyBuffer_append(&b, piece.data(), piece.size(), 0), 1500);
    EXPECT_EQ(HttpBodyBuffer_append(&b, piece.data(), piece.size(), 0), 3000);
    EXPECT_EQ(HttpBodyBuffer_append(&b, piece.data(), 1000, 4000), 4000);
    // Reading data as a C string works only because the buffer is terminated after the appended
    // bytes.
    EXPECT_EQ(std::string(b.data), std::string(4000, 'a'));
    // Over the cap: refused, nothing appended.
    std::string big(6001, 'b');
    // 4000 + 6001 is one over 10000. The refusal leaves the buffer usable, so 6000 bytes still fit
    // afterwards and fill it exactly.
    EXPECT_EQ(HttpBodyBuffer_append(&b, big.data(), big.size(), 0), -1);
    EXPECT_EQ(b.length, 4000u);
    EXPECT_EQ(HttpBodyBuffer_append(&b, big.data(), 6000, 0), 10000);
    EXPECT_EQ(HttpBodyBuffer_append(&b, "x", 1, 0), -1);
    HttpBodyBuffer_free(&b);

    // An announced length never reserves beyond the cap.
    HttpBodyBuffer_init(&b, 64);
    EXPECT_EQ(HttpBodyBuffer_append(&b, "abc", 3, 0x7FFFFFFF), 3);
    EXPECT_LE(b.capacity, 64u);
    HttpBodyBuffer_free(&b);
}

}  // namespace
