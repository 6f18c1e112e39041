/*
 * Checks the URL decoder against one HttpUrl record that the fixture initialises before each test
 * and frees after it. The table test decodes its rows into that same record without a reset, so
 * accepted rows must fully overwrite what earlier rows left. The other tests cover the length
 * limits and what the record holds after a failed decode.
 */
#include <gtest/gtest.h>

#include <string>

#include "httpclient/httpurl.h"

namespace {

struct UrlCase {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* path;  // null: no path
};

class HttpUrlTest : public ::testing::Test {
protected:
    void SetUp() override { HttpUrl_init(&url_); }
    void TearDown() override { HttpUrl_free(&url_); }
    HttpUrl url_;
};

TEST_F(HttpUrlTest, DecodesHostPortAndPath) {
    const UrlCase cases[] = {
        {"https://[2001:db8::1]:8443/a/b?c", true, "[2001:db8::1]", 8443, "/a/b?c"},
        {"http://example.com?x=1", true, "example.com", 0, nullptr},
        {"http://example.com?x=/y", true, "example.com", 0, nullptr},
        {"http://example.com/p:q", true, "example.com", 0, "/p:q"},
        {"http://example.com:/x", true, "example.com", 0, "/x"},
        {"http://example.com:65535", true, "example.com", 65535, nullptr},
        {"http://example.com:080/", true, "example.com", 80, "/"},
        {"http://10.0.0.1:8080/prov.xml", true, "10.0.0.1", 8080, "/prov.xml"},
        {"https://[::1]", true, "[::1]", 0, nullptr},
        {"http://h", true, "h", 0, nullptr},
        {"http://example.com:123456/", false, nullptr, 0, nullptr},
        {"http://example.com:65536/", false, nullptr, 0, nullptr},
        {"HTTP://example.com/", false, nullptr, 0, nullptr},
        {"Https://example.com/", false, nullptr, 0, nullptr},
        {"ftp://example.com/", false, nullptr, 0, nullptr},
        {"http:/example.com/", false, nullptr, 0, nullptr},
        {"https://[::1/x", false, nullptr, 0, nullptr},
        {"http:///path", false, nullptr, 0, nullptr},
        {"", false, nullptr, 0, nullptr},
        // Blanks and control characters would end the request line or the Host header.
        {"http://example.com/a b", false, nullptr, 0, nullptr},
        {"http://example.com/a\r\nX-Injected: 1", false, nullptr, 0, nullptr},
        {"http://exa\nmple.com/", false, nullptr, 0, nullptr},
        {"http://example.com/\t", false, nullptr, 0, nullptr},
        {"http://example.com/\x7f", false, nullptr, 0, nullptr},
        {"http://example.com/caf\xc3\xa9", true, "example.com", 0, "/caf\xc3\xa9"},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        // A mismatch ends the whole test here, so later rows do not run. Rejected rows skip the
        // field checks, as their expected host is null.
        ASSERT_EQ(HttpUrl_decode(&url_, c.url), c.ok);
        if (!c.ok) continue;
        EXPECT_STREQ(HttpUrl_getHost(&url_), c.host);
        EXPECT_EQ(url_.port, c.port);
        if (c.path)
            EXPECT_STREQ(url_.path, c.path);
        else
            EXPECT_EQ(url_.path, nullptr);
        EXPECT_STREQ(url_.text, c.url + (c.url[4] == 's' ? 8 : 7));
    }
}

TEST_F(HttpUrlTest, LengthLimitsAndHostCut) {
    std::string base = "http://h/";
    // The base has 9 characters, so 2037 are added to reach 2046, the longest URL accepted.
    std::string atLimit = base + std::string(2046 - base.size(), 'a');
    ASSERT_TRUE(HttpUrl_decode(&url_, atLimit.c_str()));
    // The extra 1 is the slash, which base already counts: 2046 - 9 + 1 = 2038.
    EXPECT_EQ(std::string(url_.path).size(), 2046 - base.size() + 1);
    EXPECT_FALSE(HttpUrl_decode(&url_, (atLimit + "a").c_str()));

    std::string longHost = "http://" + std::string(300, 'h') + ":81/x";
    ASSERT_TRUE(HttpUrl_decode(&url_, longHost.c_str()));
    // An overlong host is cut to 254 characters rather than rejected, and the port after it is
    // still found.
    EXPECT_EQ(std::string(url_.host), std::string(254, 'h'));
    EXPECT_EQ(url_.port, 81);
}

TEST_F(HttpUrlTest, FailedDecodeKeepsThePreviousUrl) {
    ASSERT_TRUE(HttpUrl_decode(&url_, "http://a.example:81/one"));
    // Port 99999 is above 65535. Host and path differ from the first URL too, so a partial
    // overwrite would show.
    EXPECT_FALSE(HttpUrl_decode(&url_, "http://b.example:99999/two"));
    EXPECT_STREQ(url_.host, "a.example");
    EXPECT_EQ(url_.port, 81);
    EXPECT_STREQ(url_.path, "/one");
    // A second decode replaces the path (no leak under the sanitizer).
    ASSERT_TRUE(HttpUrl_decode(&url_, "http://b.example"));
    EXPECT_EQ(url_.path, nullptr);
}

}  // namespace
