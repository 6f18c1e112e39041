/*
 * Checks the decoder for the head of an HTTP response, from finding where the head ends to reading
 * its fields or refusing it. The decode helper copies a head into a buffer it owns, has it decoded
 * in place, and returns the result, the error text and the lines the decoder handed to its
 * callback. Most tests are tables of heads with the expected field or message, run through that
 * helper. The accepted and refused values sit next to each other, so the tests together mark the
 * exact limits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpclient/httpmsg.h"

namespace {

// Keeps buffer beside msg because decoding works in place: leave buffer alive and unchanged for as
// long as the text fields of msg are read.
struct Decoded {
    bool ok = false;
    HttpMsg msg{};
    std::string error;
    std::vector<std::string> unknown;
    std::string buffer;  // the decoded (in place) head
};

// Copies by length, so it does not count on a terminator after the line. The user pointer must be
// the Decoded that decode passes in.
void collect(void* user, const char* line, uint32_t length) {
    static_cast<Decoded*>(user)->unknown.emplace_back(line, length);
}

// Decodes in a buffer that owns the head, as the connection does.
Decoded decode(const std::string& head) {
    Decoded d;
    d.buffer = head;
    // Starts empty so that error is a valid string even when the decoder writes no message.
    char error[200] = "";
    // The size leaves out the string's own terminator, so the decoder is told only of the bytes of
    // the head.
    d.ok = HttpMsg_decode(&d.msg, &d.buffer[0], uint32_t(d.buffer.size()), collect, &d, error, sizeof error);
    d.error = error;
    return d;
}

// The result is the offset just past the blank line, and 0 means that no complete head is there
// yet. In the second case 4 bytes of line ends, a space, a tab, 15 bytes of status line and 4
// closing bytes give 25, so leading bytes count and the body does not. In the last case 17 + 6 + 2
// gives 25 as well: the search stops at the first head, not at the second.
TEST(HttpMsgTest, FindHeadEnd) {
    struct Case {
        std::string bytes;
        uint32_t end;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", 19},
        {"\r\n\r\n \tHTTP/1.1 200 OK\r\n\r\nbody", 25},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r", 0},
        {"HTTP/1.1 200 OK\r\n\n\r\n", 0},
        {"\r\n\r\n\r\n", 0},
        {"", 0},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(HttpMsg_findHeadEnd(c.bytes.data(), uint32_t(c.bytes.size())), c.end);
    }
}

TEST(HttpMsgTest, DecodesStatusLineAndKnownHeaders) {
    Decoded d = decode(
        "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-Type: text/xml; charset=utf-8\r\n"
        "X-Serverproof: abc def\r\nconnection:close\r\nSet-Cookie: id=7; Path=/\r\n\r\n");
    // Asserted rather than expected, since the fields tell nothing once decoding has failed.
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_TRUE(Msg_isResponse(&d.msg));
    EXPECT_STREQ(d.msg.protocol, "HTTP");
    EXPECT_EQ(d.msg.major, 1);
    EXPECT_EQ(d.msg.minor, 1);
    EXPECT_EQ(d.msg.status, 200);
    EXPECT_STREQ(d.msg.reason, "OK");
    EXPECT_EQ(d.msg.contentLength, 12);
    EXPECT_EQ(d.msg.contentLengthPresent, 1);
    EXPECT_STREQ(d.msg.contentType, "text");
    EXPECT_STREQ(d.msg.contentSubtype, "xml");
    EXPECT_STREQ(d.msg.connection, "close");
    // Length and terminator must agree: the first check reads cookieLength bytes, here 12, and the
    // next one reads up to the terminator.
    EXPECT_EQ(std::string(d.msg.cookie, size_t(d.msg.cookieLength)), "id=7; Path=/");
    EXPECT_STREQ(d.msg.cookie, "id=7; Path=/");
    EXPECT_EQ(d.msg.chunked, 0);
    // Just one line arrives here although the head has five headers: those the decoder knows go
    // into msg and are not reported. The line comes without its closing line end.
    ASSERT_EQ(d.unknown.size(), 1u);
    EXPECT_EQ(d.unknown[0], "X-Serverproof: abc def");
}

TEST(HttpMsgTest, DefaultsWhenHeadersAreAbsent) {
    Decoded d = decode("HTTP/1.0 404 Not Found\r\n\r\n");
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.msg.minor, 0);
    EXPECT_STREQ(d.msg.reason, "Not Found");
    // Tells a missing header from an announced length of 0.
    EXPECT_EQ(d.msg.contentLengthPresent, 0);
    EXPECT_STREQ(d.msg.contentType, "text");
    EXPECT_STREQ(d.msg.contentSubtype, "HTML");
    // The default is the same for an HTTP/1.0 head, so this field alone does not show that the
    // server sent the header.
    EXPECT_STREQ(d.msg.connection, "keep-alive");
    EXPECT_EQ(d.msg.cookie, nullptr);
}

// The value is matched without regard to case but as a whole word. Another coding, or "chunkedx",
// is no error: the head decodes and chunked stays 0.
TEST(HttpMsgTest, TransferEncodingAndFolding) {
    struct Case {
        const char* header;
        int chunked;
    } cases[] = {
        {"Transfer-Encoding: chunked", 1}, {"transfer-encoding: Chunked", 1},  {"Transfer-Encoding: CHUNKED", 1},
        {"Transfer-Encoding: gzip", 0},    {"Transfer-Encoding: chunkedx", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        Decoded d = decode(std::string("HTTP/1.1 200 OK\r\n") + c.header + "\r\n\r\n");
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.msg.chunked, c.chunked);
    }
    // A folded unknown header reaches the callback whole; a folded reason too.
    Decoded d = decode("HTTP/1.1 200 All\r\n good\r\nX-Long: one\r\n\ttwo\r\nContent-Length:\r\n 5\r\n\r\n");
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_STREQ(d.msg.reason, "All\r\n good");
    ASSERT_EQ(d.unknown.size(), 1u);
    EXPECT_EQ(d.unknown[0], "X-Long: one\r\n\ttwo");
    EXPECT_EQ(d.msg.contentLength, 5);
    // The same length twice is one length.
    Decoded twice = decode("HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 005\r\n\r\n");
    ASSERT_TRUE(twice.ok) << twice.error;
    EXPECT_EQ(twice.msg.contentLength, 5);
}

// The messages are compared exactly, spelling included, so a new wording in the decoder must be
// made here too. Status codes are reported as numbers: 099 becomes 99, and one of twenty digits
// gives 1000001 rather than a wrapped value. A later Content-Length of 0 still conflicts with an
// earlier 5, even with another header between them. The last case shows that a head without its
// blank line is refused.
TEST(HttpMsgTest, RefusesBadHeadsWithTheirReason) {
    struct Case {
        std::string head;
        const char* error;
    } cases[] = {
        {"SIP/2.0 200 OK\r\n\r\n", "No HTTP response start token"},
        {"HTTP 200 OK\r\n\r\n", "No '/' in HTTP version"},
        {"HTTP/x.1 200 OK\r\n\r\n", "Invalid major HTTP version number"},
        {"HTTP/1,1 200 OK\r\n\r\n", "Invalid major/minor version separator"},
        {"HTTP/1. 200 OK\r\n\r\n", "Invalid minor HTTP version number"},
        {"HTTP/1.1\t200 OK\r\n\r\n", "Missing space in status-line"},
        {"HTTP/1.1 OK\r\n\r\n", "Invalid status code"},
        {"HTTP/1.1 200\r\n\r\n", "Missing space in status-line"},
        {"HTTP/1.1 200 \r\n\r\n", "Unable to get reasonphrase"},
        {"HTTP/1.1 099 Low\r\n\r\n", "Response code out of range: 99"},
        {"HTTP/1.1 600 High\r\n\r\n", "Response code out of range: 600"},
        {"HTTP/1.1 99999999999999999999 Huge\r\n\r\n", "Response code out of range: 1000001"},
        {"HTTP/1.1 200 OK\r\n: x\r\n\r\n", "Unexpected token at start of header line"},
        {"HTTP/1.1 200 OK\r\nX-Empty\r\n\r\n", "Could not find end of unknown header"},
        {"HTTP/1.1 200 OK\r\nContent-Length 5\r\n\r\n", "Missing colon after header 0"},
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", "No content lenght!"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", "Content-Length out of range"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", "Content-Length out of range"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\n", "Content-Length values differ"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX: y\r\nContent-Length: 0\r\n\r\n", "Content-Length values differ"},
        {"HTTP/1.1 200 OK\r\nContent-Type: /xml\r\n\r\n", "Error reading main content-type"},
        {"HTTP/1.1 200 OK\r\nContent-Type: text\r\n\r\n", "Missing slash in content-type"},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/\r\n\r\n", "Error reading sub content-type"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: ;\r\n\r\n", "Invalid transfer-encoding"},
        {"HTTP/1.1 200 OK\r\nConnection: \r\n\r\n", "Error reading connection"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "Unexpected token at start of header line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        Decoded d = decode(c.head);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.error, c.error);
    }
}

// 2147483647 is the largest length taken; one more is refused in the table above. An empty
// Set-Cookie leaves cookie null, just as a missing one does.
TEST(HttpMsgTest, LimitsThatStillDecode) {
    Decoded d = decode("HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\nSet-Cookie:\r\n\r\n");
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.msg.contentLength, 2147483647);
    EXPECT_EQ(d.msg.cookie, nullptr);
    // Leading line ends before the status line are skipped, as the head search does.
    Decoded lead = decode("\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(lead.ok) << lead.error;
    // 100 is the lowest status accepted, as 99 is refused.
    EXPECT_EQ(lead.msg.status, 100);
}

}  // namespace
