/*
 * Tests the protect and unprotect calls against a key file in a fresh temporary directory for each
 * test. They cover creating and reusing the key, round trips, rejecting altered input, and
 * refusing a key file with loose permissions.
 */
#include "win32/DataProtection.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class DataProtectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/win32-dp-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        // The two directories in between do not exist yet, so the first protect call has to create
        // them along with the key.
        key_ = dir_ + "/sub/dir/key";
        win32::setDataProtectionKeyFile(key_);
    }
    void TearDown() override {
        win32::setDataProtectionKeyFile("");
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string dir_, key_;
};

TEST_F(DataProtectionTest, KeyFileIsPrivateAndReused) {
    EXPECT_EQ(key_, win32::dataProtectionKeyFile());
    std::vector<char> a, b, plain;
    ASSERT_TRUE(win32::protectData("secret", 6, a));
    struct stat st {};
    ASSERT_EQ(0, ::stat(key_.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(32, st.st_size);

    ASSERT_TRUE(win32::protectData("secret", 6, b));
    EXPECT_NE(a, b) << "each blob has its own nonce";
    // A fresh process (key forgotten in memory) reads the same key back.
    win32::setDataProtectionKeyFile(key_);
    ASSERT_TRUE(win32::unprotectData(a.data(), a.size(), plain));
    EXPECT_EQ("secret", std::string(plain.begin(), plain.end()));
}

TEST_F(DataProtectionTest, RejectsForeignAndDamagedBlobs) {
    // The leftover 'x' shows that a successful call on an empty secret really clears the output.
    std::vector<char> blob, plain = {'x'};
    ASSERT_TRUE(win32::protectData("", 0, blob));
    ASSERT_TRUE(win32::unprotectData(blob.data(), blob.size(), plain));
    EXPECT_TRUE(plain.empty());

    ASSERT_TRUE(win32::protectData("abc", 3, blob));
    plain = {'x'};
    std::vector<char> otherFormat = blob;
    // Changes only the first byte; the checks after it cut off the last byte, keep just three
    // bytes, and pass no data at all.
    otherFormat[0] = 'Y';
    EXPECT_FALSE(win32::unprotectData(otherFormat.data(), otherFormat.size(), plain));
    EXPECT_FALSE(win32::unprotectData(blob.data(), blob.size() - 1, plain));
    EXPECT_FALSE(win32::unprotectData(blob.data(), 3, plain));
    EXPECT_FALSE(win32::unprotectData(nullptr, 0, plain));
    EXPECT_EQ(std::vector<char>{'x'}, plain) << "output untouched on failure";
}

TEST_F(DataProtectionTest, RefusesAKeyFileOthersCanRead) {
    ASSERT_EQ(0, ::mkdir((dir_ + "/sub").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir((dir_ + "/sub/dir").c_str(), 0700));
    // The key has the expected 32 bytes, so its mode is what sets it apart from a usable one. The
    // temporary stream closes at the end of this statement, before chmod, which sets 0644 whatever
    // the umask.
    std::ofstream(key_) << std::string(32, 'k');
    ASSERT_EQ(0, ::chmod(key_.c_str(), 0644));
    std::vector<char> blob;
    EXPECT_FALSE(win32::protectData("abc", 3, blob));
    EXPECT_TRUE(blob.empty());
}

}  // namespace
