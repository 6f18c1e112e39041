/*
 * Checks the standard and URL-safe Base64 codecs, from their tables up to full round trips.
 * Encoding and decoding run through lists of cases in which two flags select one of four
 * functions. The decoding tests fix the result codes, 0 for success, -1 for empty input and -2 for
 * malformed text, and also what happens to the output on failure.
 */
#include "zvf/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string str(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, Tables) {
    const zvf::Encoding& std64 = zvf::Base64Encoding::instance();
    const zvf::Encoding& url64 = zvf::Base64urlEncoding::instance();
    EXPECT_EQ(&std64, &zvf::Base64Encoding::instance());
    EXPECT_FALSE(std64.isUrlSafe());
    EXPECT_TRUE(url64.isUrlSafe());
    EXPECT_EQ("=", std64.padRead());
    EXPECT_EQ("=", std64.padWritten());
    EXPECT_EQ("%3D", url64.padRead());
    EXPECT_EQ("=", url64.padWritten());
    for (const zvf::Encoding* e : {&std64, &url64}) {
        ASSERT_EQ(64u, e->alphabet().size());
        // 255 marks a character outside the alphabet. The pad has an entry of its own with value
        // 0, which is why 65 entries count as valid and not 64.
        int valid = 0;
        for (int c = 0; c < 256; ++c)
            if (e->decodeTable()[c] != 255) ++valid;
        EXPECT_EQ(65, valid) << "64 letters and the pad";
        for (size_t i = 0; i < 64; ++i)
            EXPECT_EQ(i, e->decodeTable()[static_cast<unsigned char>(e->alphabet()[i])]);
        EXPECT_EQ(0, e->decodeTable()[static_cast<unsigned char>('=')]);
    }
    EXPECT_EQ(62, std64.decodeTable()[static_cast<unsigned char>('+')]);
    EXPECT_EQ(255, std64.decodeTable()[static_cast<unsigned char>('-')]);
    EXPECT_EQ(62, url64.decodeTable()[static_cast<unsigned char>('-')]);
    EXPECT_EQ(63, url64.decodeTable()[static_cast<unsigned char>('_')]);
    EXPECT_EQ(255, url64.decodeTable()[static_cast<unsigned char>('/')]);
}

struct EncodeCase {
    std::string input;
    bool url;
    bool padded;
    std::string expected;
};

// "a" is 0x61, which filled up with zero bits splits into 011000 and 010000, so 24 and 16 give
// "YQ". The bytes fb ff fe split into 62, 63, 63, 62, the two positions where the alphabets
// differ.
TEST(Base64, Encoding) {
    const EncodeCase cases[] = {
        {"abc", false, true, "YWJj"},
        {"ab", false, false, "YWI"},
        {"ab", false, true, "YWI="},
        {"a", false, true, "YQ=="},
        {"ab", true, true, "YWI%3D"},
        {"a", true, true, "YQ%3D%3D"},
        {"a", true, false, "YQ"},
        {"", false, true, ""},
        {std::string("\xfb\xff\xfe", 3), false, true, "+//+"},
        {std::string("\xfb\xff\xfe", 3), true, true, "-__-"},
    };
    for (const auto& c : cases) {
        std::string got = c.url ? (c.padded ? zvf::base64urlEncode(c.input.data(), c.input.size(), false)
                                            : zvf::base64urlEncodeUnpadded(c.input.data(), c.input.size(), false))
                                : (c.padded ? zvf::base64Encode(c.input.data(), c.input.size(), false)
                                            : zvf::base64EncodeUnpadded(c.input.data(), c.input.size(), false));
        EXPECT_EQ(c.expected, got) << c.input << " url=" << c.url << " padded=" << c.padded;
    }
    EXPECT_EQ("", zvf::base64Encode(nullptr, 3, false));
}

TEST(Base64, LineBreaksEvery72Characters) {
    // 54 bytes are 18 groups of 3 and so 72 characters, exactly one line. A full last line gets
    // its break too, hence 74.
    std::string in54(54, 'x');
    std::string out = zvf::base64Encode(in54.data(), in54.size(), true);
    ASSERT_EQ(74u, out.size());
    EXPECT_EQ("\r\n", out.substr(72));

    std::string in55(55, 'x');
    out = zvf::base64Encode(in55.data(), in55.size(), true);
    EXPECT_EQ("\r\n", out.substr(72, 2));
    EXPECT_EQ("eA==", out.substr(74));

    // 200 bytes give 268 characters: three lines of 72 and a last one of 52, which the decoder has
    // to accept although it is shorter.
    std::string in200(200, '\x5a');
    out = zvf::base64Encode(in200.data(), in200.size(), true);
    std::vector<char> back;
    ASSERT_EQ(0, zvf::base64Decode(out, back));
    EXPECT_EQ(in200, str(back));
}

struct DecodeCase {
    std::string text;
    bool url;
    bool unpadded;
    int result;
    std::string expected;
};

// Lines must be equally long except for a shorter last one: "YW" and "Jj" pass, but lines of 4, 2
// and 2 characters do not. A single left-over character carries 6 bits, less than a byte, so
// "YWJjZ" fails even where missing pads are completed.
TEST(Base64, StrictDecoding) {
    const DecodeCase cases[] = {
        {"YWJj", false, false, 0, "abc"},
        {"YWI=", false, false, 0, "ab"},
        {"YQ==", false, false, 0, "a"},
        {"", false, false, -1, ""},
        {"YWI", false, false, -2, ""},         // missing pad
        {"YWI", false, true, 0, "ab"},         // pads completed
        {"YWI==", false, false, 0, "ab"},      // surplus pad stripped
        {"YW I", false, false, -2, ""},        // character outside the table
        {"YWI=x", false, false, -2, ""},       // text after the pad
        {"Y", false, false, -2, ""},           // impossible length
        {"YWJjZ", false, true, -2, ""},
        {"YWI%3D", true, false, 0, "ab"},
        {"YQ%3D%3D", true, false, 0, "a"},
        {"-__-", true, false, 0, "\xfb\xff\xfe"},
        {"+//+", true, false, -2, ""},
        {"YW\r\nJj", false, false, 0, "abc"},
        {"YWJj\r\nYW\r\nJj", false, false, -2, ""},  // lines of unequal length
        {"YWI=\r\n", false, false, 0, "ab"},
    };
    for (const auto& c : cases) {
        // The output is fresh for each case, so a failing one must leave it empty to match
        // expected.
        std::vector<char> out;
        int r = c.url ? (c.unpadded ? zvf::base64urlDecodeUnpadded(c.text, out) : zvf::base64urlDecode(c.text, out))
                      : (c.unpadded ? zvf::base64DecodeUnpadded(c.text, out) : zvf::base64Decode(c.text, out));
        EXPECT_EQ(c.result, r) << "'" << c.text << "'";
        EXPECT_EQ(c.expected, str(out)) << "'" << c.text << "'";
    }
}

// The first two texts are rejected before decoding starts. "YW*j" has a valid length and fails
// only at its third character, when the old output is already gone, so it is checked last.
TEST(Base64, ErrorsBeforeDecodingLeaveOutputUntouched) {
    std::vector<char> out = {'k', 'e', 'e', 'p'};
    EXPECT_EQ(-2, zvf::base64Decode("YWI", out));
    EXPECT_EQ("keep", str(out));
    EXPECT_EQ(-1, zvf::base64Decode("", out));
    EXPECT_EQ("keep", str(out));
    EXPECT_EQ(-2, zvf::base64Decode("YW*j", out));
    EXPECT_TRUE(out.empty()) << "a bad character empties the output";
}

TEST(Base64, RoundTripsEveryLength) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Steps of 7 reach 252, and since 7 leaves 1 when divided by 3, the lengths cycle through all
    // three padding cases.
    for (size_t n = 0; n <= all.size(); n += 7) {
        for (bool breaks : {false, true}) {
            std::vector<char> a, b;
            std::string s = zvf::base64Encode(all.data(), n, breaks);
            std::string u = zvf::base64urlEncode(all.data(), n, breaks);
            // Empty input encodes to empty text, which the decoder answers with -1, so there is no
            // round trip to check.
            if (n == 0) continue;
            ASSERT_EQ(0, zvf::base64Decode(s, a)) << n;
            ASSERT_EQ(0, zvf::base64urlDecode(u, b)) << n;
            EXPECT_EQ(all.substr(0, n), str(a));
            EXPECT_EQ(all.substr(0, n), str(b));
        }
    }
}

}  // namespace
