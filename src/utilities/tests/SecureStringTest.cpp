#include "win32/DataProtection.h"
#include "zvf/SecureString.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

class SecureStringTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zvf-secure-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        win32::setDataProtectionKeyFile(dir_ + "/key");
    }
    void TearDown() override {
        win32::setDataProtectionKeyFile("");
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string revealed(const zvf::SecureString& s) {
        zvf::SecureBuffer b;
        s.reveal(b);
        return std::string(b.data(), b.size());
    }
    std::string dir_;
};

TEST_F(SecureStringTest, RoundTripKeepsBytesProtected) {
    const std::string secret("-----BEGIN PRIVATE KEY-----\0tail", 32);
    zvf::SecureString s(secret.data(), secret.size());
    EXPECT_FALSE(s.isEmpty());
    EXPECT_EQ(secret, revealed(s));
    std::vector<char> blob = s.getProtectedBytes();
    ASSERT_FALSE(blob.empty());
    EXPECT_EQ(std::string::npos, std::string(blob.begin(), blob.end()).find("PRIVATE KEY"));

    zvf::SecureString copy = s;
    EXPECT_EQ(secret, revealed(copy));
    zvf::SecureString fromBlob(blob);
    EXPECT_EQ(secret, revealed(fromBlob));
    zvf::SecureString fromText = zvf::SecureString::fromBase64(s.toBase64());
    EXPECT_EQ(secret, revealed(fromText));
}

TEST_F(SecureStringTest, EmptyValues) {
    zvf::SecureString none;
    zvf::SecureString emptyText(std::string(""));
    EXPECT_TRUE(none.isEmpty());
    EXPECT_TRUE(emptyText.isEmpty());
    zvf::SecureBuffer b;
    emptyText.reveal(b);
    EXPECT_EQ(0u, b.size());
    EXPECT_STREQ("", b.data());
    EXPECT_EQ("", emptyText.toBase64());
    EXPECT_TRUE(emptyText.getProtectedBytes().empty());
    EXPECT_TRUE(zvf::SecureString::fromBase64("").isEmpty());
    EXPECT_TRUE(zvf::SecureString::fromBase64("not base64!").isEmpty());
    EXPECT_TRUE(zvf::SecureString(std::vector<char>()).isEmpty());
}

TEST_F(SecureStringTest, Equality) {
    zvf::SecureString a(std::string("lsc"));
    zvf::SecureString b(std::string("lsc"));
    zvf::SecureString c(std::string("ctl"));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a != c);
    EXPECT_TRUE(a != zvf::SecureString());
    EXPECT_TRUE(zvf::SecureString() == zvf::SecureString(std::string()));
}

TEST_F(SecureStringTest, TamperedBlobRevealsNothing) {
    zvf::SecureString s(std::string("private key"));
    std::vector<char> blob = s.getProtectedBytes();
    for (size_t at : {size_t(0), size_t(5), blob.size() / 2, blob.size() - 1}) {
        std::vector<char> bad = blob;
        bad[at] ^= 0x01;
        zvf::SecureBuffer buffer;
        buffer.set("previous", 8);
        zvf::SecureString(bad).reveal(buffer);
        EXPECT_EQ("previous", std::string(buffer.data(), buffer.size())) << "flipped byte " << at;
    }
    std::vector<char> truncated(blob.begin(), blob.begin() + 10);
    EXPECT_EQ("", revealed(zvf::SecureString(truncated)));
}

TEST_F(SecureStringTest, BlobOfAnotherKeyRevealsNothing) {
    zvf::SecureString s(std::string("ctl file"));
    std::vector<char> blob = s.getProtectedBytes();
    win32::setDataProtectionKeyFile(dir_ + "/other-user-key");
    EXPECT_EQ("", revealed(zvf::SecureString(blob)));
    win32::setDataProtectionKeyFile(dir_ + "/key");
    EXPECT_EQ("ctl file", revealed(zvf::SecureString(blob)));
}

TEST_F(SecureStringTest, FallsBackToPlainWhenProtectionFails) {
    // A key file that cannot be created: the value stays usable but unprotected.
    win32::setDataProtectionKeyFile("/proc/self/no-such-dir/key");
    zvf::SecureString s(std::string("fallback"));
    EXPECT_FALSE(s.isEmpty());
    EXPECT_EQ("fallback", revealed(s));
    EXPECT_TRUE(s.getProtectedBytes().empty());
    EXPECT_EQ("", s.toBase64());
}

TEST(SecureBuffer, SetAndClear) {
    zvf::SecureBuffer b;
    EXPECT_STREQ("", b.data());
    EXPECT_TRUE(b.set("abc", 3));
    EXPECT_EQ(3u, b.size());
    EXPECT_EQ('\0', b.data()[3]);
    EXPECT_FALSE(b.set("abc", 0));
    EXPECT_EQ(0u, b.size());
    EXPECT_FALSE(b.set(nullptr, 3));
}

}  // namespace
