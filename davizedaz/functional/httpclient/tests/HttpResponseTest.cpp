/*
 * Checks the reader that turns the bytes of a connection into heads, body data and a final status,
 * whatever way the bytes are split. Feeder sets up a reader whose callbacks record into an
 * Outcome, feeds it pieces and optionally reports how the connection closed. One table of
 * responses serves several tests: each is fed whole, then cut at every position, then byte by
 * byte, and the outcomes must be equal. Further tests cover the body cap, a second response on the
 * same reader and the texts for codes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpclient/httpresponse.h"

namespace {

// All that must not depend on how the bytes were split. A field added here has to be added to the
// comparison too, or the tests that cut the input will not notice a difference in it.
struct Outcome {
    HttpReadStatus status = HttpReadStatus::More;
    int failCode = 0;
    int finalStatus = 0;
    int heads = 0;
    std::string body;
    std::vector<std::string> unknown;

    bool operator==(const Outcome& o) const {
        return status == o.status && failCode == o.failCode && finalStatus == o.finalStatus && heads == o.heads &&
               body == o.body && unknown == o.unknown;
    }
};

// What happens after the last piece. None leaves the connection open, so the reader is never told
// of a close.
enum class Close { None, Orderly, Abort };

// The callbacks get the address of this object, so it must stay where it was built: a copy's
// reader would still record into the first one. Results add up over calls of feed, which is why
// each case takes a new Feeder.
class Feeder {
public:
    // A cap of 0 means no cap, as the cases run with the default still expect their bodies.
    explicit Feeder(int64_t maxBody = 0) {
        HttpReaderCallbacks cb{};
        cb.user = this;
        cb.onHead = [](void* u, const HttpMsg* m) {
            auto* self = static_cast<Feeder*>(u);
            self->out.heads++;
            // Overwritten by each reported head, so the last one stays.
            self->out.finalStatus = m->status;
        };
        cb.onData = [](void* u, const char* d, uint32_t n) { static_cast<Feeder*>(u)->out.body.append(d, n); };
        cb.onHeader = [](void* u, const char* l, uint32_t n) {
            static_cast<Feeder*>(u)->out.unknown.emplace_back(l, n);
        };
        HttpReader_init(&reader, &cb, maxBody);
    }
    // Feeds the pieces in order, stopping at the first answer that is not More.
    Outcome feed(const std::vector<std::string>& pieces, Close close = Close::None) {
        for (const std::string& p : pieces) {
            out.status = HttpReader_feed(&reader, p.data(), uint32_t(p.size()));
            // Only a failure ends the loop; after Complete the next piece is still fed. That is
            // how surplus bytes are caught when the cut falls right before them: "ok" completes
            // the response, then "X" turns it into a failure.
            if (out.status == HttpReadStatus::Failed) break;
        }
        // A close is not reported after a failure, so the first failure's status and code are the
        // ones kept.
        if (out.status != HttpReadStatus::Failed && close != Close::None)
            out.status = HttpReader_closed(&reader, close == Close::Orderly);
        out.failCode = reader.failCode;
        return out;
    }
    HttpResponseReader reader;
    Outcome out;
};

// The body is what reached the callback, also before a failure. Some tests look cases up by name,
// so a renamed case must be renamed there as well.
struct Case {
    const char* name;
    std::string bytes;
    Close close;
    HttpReadStatus status;
    int failCode;
    const char* body;
};

// Chunk sizes are hexadecimal: 5, 1 and 10 stand for 5 + 1 + 16 = 22 body bytes. The extension
// after the semicolon and the trailer are not part of the body. It must be defined before the
// table, which copies it while being initialised.
const std::string kChunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5\r\nhello\r\n1;ext=1\r\n \r\n10\r\n0123456789abcdef\r\n0\r\nX-Trailer: t\r\n\r\n";

// Broken syntax or surplus bytes give the protocol error, a connection that ends too early the
// network error. Without a length or chunks, an HTTP/1.1 keep-alive response ends with its head,
// whereas HTTP/1.0 or "Connection: close" reads on until the close. A 304 ends with its head even
// if it announces a length. A chunk size may be at most 7FFFFFFF and has a limit on digits too:
// nine are refused although the value is 1. A chunk line may have 255 bytes, here "1;" plus 253.
const Case kCases[] = {
    {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Close::None, HttpReadStatus::Complete, 0, "hello"},
    {"length zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", Close::None, HttpReadStatus::Complete, 0, ""},
    {"chunked with trailer", kChunked, Close::None, HttpReadStatus::Complete, 0, "hello 0123456789abcdef"},
    {"chunked then close", kChunked, Close::Orderly, HttpReadStatus::Complete, 0, "hello 0123456789abcdef"},
    {"chunk size 7FFFFFFF open", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7FFFFFFF\r\nab", Close::None,
     HttpReadStatus::More, 0, "ab"},
    {"close delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", Close::Orderly,
     HttpReadStatus::Complete, 0, "until the end"},
    {"close delimited aborted", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\npart", Close::Abort,
     HttpReadStatus::Failed, HTTP_ERR_NETWORK, "part"},
    {"HTTP/1.0 without length waits for the close", "HTTP/1.0 200 OK\r\n\r\nold", Close::None, HttpReadStatus::More, 0,
     "old"},
    {"HTTP/1.0 without length ends at the close", "HTTP/1.0 200 OK\r\n\r\nold", Close::Orderly,
     HttpReadStatus::Complete, 0, "old"},
    {"HTTP/1.0 with length", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nab", Close::None, HttpReadStatus::Complete, 0,
     "ab"},
    {"304 carries no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", Close::None,
     HttpReadStatus::Complete, 0, ""},
    {"HTTP/1.1 keep-alive without length", "HTTP/1.1 204 No Content\r\n\r\n", Close::None, HttpReadStatus::Complete, 0,
     ""},
    {"100 Continue in the same read", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     Close::None, HttpReadStatus::Complete, 0, "ok"},
    {"two interim heads",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-A: 1\r\n\r\nHTTP/1.1 404 Not Found\r\n"
     "Content-Length: 0\r\n\r\n",
     Close::None, HttpReadStatus::Complete, 0, ""},
    {"bytes after length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokX", Close::None, HttpReadStatus::Failed,
     HTTP_ERR_PROTOCOL, "ok"},
    {"bytes after last chunk", kChunked + "X", Close::None, HttpReadStatus::Failed, HTTP_ERR_PROTOCOL,
     "hello 0123456789abcdef"},
    {"second response glued on", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", Close::None,
     HttpReadStatus::Failed, HTTP_ERR_PROTOCOL, ""},
    {"truncated length then close", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", Close::Orderly,
     HttpReadStatus::Failed, HTTP_ERR_NETWORK, "short"},
    {"truncated chunk then close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", Close::Orderly,
     HttpReadStatus::Failed, HTTP_ERR_NETWORK, "hel"},
    {"close before head", "HTTP/1.1 200 OK\r\n", Close::Orderly, HttpReadStatus::Failed, HTTP_ERR_NETWORK, ""},
    {"bad head", "HTTP/1.1 2000 OK\r\n\r\n", Close::None, HttpReadStatus::Failed, HTTP_ERR_PROTOCOL, ""},
    {"invalid chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", Close::None,
     HttpReadStatus::Failed, HTTP_ERR_PROTOCOL, ""},
    {"chunk size over 31 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\n", Close::None,
     HttpReadStatus::Failed, HTTP_ERR_PROTOCOL, ""},
    {"chunk size of nine digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n000000001\r\nx", Close::None,
     HttpReadStatus::Failed, HTTP_ERR_PROTOCOL, ""},
    {"chunk line of 255",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(253, 'e') + "\r\nx\r\n0\r\n\r\n",
     Close::None, HttpReadStatus::Complete, 0, "x"},
    {"chunk line of 256",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(254, 'e') + "\r\nx\r\n0\r\n\r\n",
     Close::None, HttpReadStatus::Failed, HTTP_ERR_PROTOCOL, ""},
    {"chunked wins over length",
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
     Close::None, HttpReadStatus::Complete, 0, "abcde"},
    {"head of 2000 bytes", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(2000 - 28, 'p') + "\r\n\r\n", Close::None,
     HttpReadStatus::Complete, 0, ""},
    {"head over 2000 bytes", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(2000 - 27, 'p') + "\r\n\r\n", Close::None,
     HttpReadStatus::Failed, HTTP_ERR_PROTOCOL, ""},
};

TEST(HttpResponseTest, WholeResponses) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Feeder run;
        Outcome o = run.feed({c.bytes}, c.close);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.failCode, c.failCode);
        EXPECT_EQ(o.body, c.body);
    }
    // The two head cases sit on either side of the limit.
    for (const Case& c : kCases) {
        if (std::string(c.name) == "head of 2000 bytes") {
            // The text around the padding takes 17 + 7 + 4 = 28 bytes, so 1972 bytes of padding
            // make exactly 2000. This guards the arithmetic in the table.
            EXPECT_EQ(c.bytes.size(), 2000u);
        }
        if (std::string(c.name) == "head over 2000 bytes") {
            EXPECT_EQ(c.bytes.size(), 2001u);
        }
    }
}

// Where the reads are cut never changes what the response gives: every cut
// into two reads, and one byte per read.
TEST(HttpResponseTest, SameOutcomeAtEveryCut) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Outcome whole = Feeder().feed({c.bytes}, c.close);
        // Both ends are included, so an empty piece is fed first or last: it must neither disturb
        // a fresh reader nor change a response that is already complete.
        for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            Outcome two = Feeder().feed({c.bytes.substr(0, cut), c.bytes.substr(cut)}, c.close);
            // Asserted so that the first bad cut ends the test instead of every later cut
            // reporting the same fault.
            ASSERT_TRUE(two == whole) << "cut at " << cut << ": body '" << two.body << "' code " << two.failCode;
        }
        std::vector<std::string> bytes;
        for (char ch : c.bytes) bytes.emplace_back(1, ch);
        Outcome single = Feeder().feed(bytes, c.close);
        EXPECT_TRUE(single == whole) << "byte by byte: body '" << single.body << "' code " << single.failCode;
    }
}

TEST(HttpResponseTest, InterimHeadsReachOnlyTheHeaderCallback) {
    const Case* twoInterim = nullptr;
    for (const Case& c : kCases)
        if (std::string(c.name) == "two interim heads") twoInterim = &c;
    // Guards the dereference below in case the table entry is renamed.
    ASSERT_NE(twoInterim, nullptr);
    Outcome o = Feeder().feed({twoInterim->bytes});
    // The input holds three heads, with status 100, 102 and 404, but only the last is reported as
    // a head. The header line comes from the 102 head, so unknown headers are passed on even from
    // interim ones.
    EXPECT_EQ(o.heads, 1);
    EXPECT_EQ(o.finalStatus, 404);
    ASSERT_EQ(o.unknown.size(), 1u);
    EXPECT_EQ(o.unknown[0], "X-A: 1");
}

// Going over the cap gives the internal error, not the protocol one. An announced length of 5
// against a cap of 4 fails at the head, before any body arrives. A chunk size is not judged that
// way: 7fffffff is accepted and the reader waits for more, since only 2 bytes have come. Chunks of
// 3 and 2 bytes fail because together they pass 4.
TEST(HttpResponseTest, BodyCap) {
    struct CapCase {
        const char* name;
        std::string bytes;
        int64_t cap;
        HttpReadStatus status;
        int failCode;
    } cases[] = {
        {"length at the cap", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", 4, HttpReadStatus::Complete, 0},
        {"length over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 4, HttpReadStatus::Failed,
         HTTP_ERR_INTERNAL},
        {"huge length, no allocation", "HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\n", 1 << 20,
         HttpReadStatus::Failed, HTTP_ERR_INTERNAL},
        {"chunks over the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n", 4,
         HttpReadStatus::Failed, HTTP_ERR_INTERNAL},
        {"huge chunk size, no allocation", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\nab", 4,
         HttpReadStatus::More, 0},
        {"close delimited over the cap", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcde", 4, HttpReadStatus::Failed,
         HTTP_ERR_INTERNAL},
    };
    for (const CapCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = Feeder(c.cap).feed({c.bytes});
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.failCode, c.failCode);
        EXPECT_LE(int64_t(o.body.size()), c.cap);
        // The bytes passed on before the failure do not depend on the cuts either.
        for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            // For the close-delimited case, a cut right before "e" delivers "abcd" first, so the
            // uncut run must also pass on those four bytes before it fails.
            Outcome two = Feeder(c.cap).feed({c.bytes.substr(0, cut), c.bytes.substr(cut)});
            ASSERT_TRUE(two == o) << "cut at " << cut << ": body '" << two.body << "'";
        }
    }
}

TEST(HttpResponseTest, RestartServesTheNextResponseOnTheConnection) {
    Feeder run;
    ASSERT_EQ(run.feed({"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"}).status, HttpReadStatus::Complete);
    // Without the restart, the next head would count as bytes after a finished response, which is
    // a protocol error. The callbacks stay in place, so the same Feeder goes on recording.
    HttpReader_restart(&run.reader);
    // Only the body is cleared; heads keeps counting, which is why 2 is expected at the end.
    run.out.body.clear();
    Outcome o = run.feed({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nb\r\n0\r\n\r\n"});
    EXPECT_EQ(o.status, HttpReadStatus::Complete);
    EXPECT_EQ(o.body, "b");
    EXPECT_EQ(o.heads, 2);
}

// Failure codes and HTTP status codes share one lookup, and a number known as neither gets the
// common unknown text. The comparison is exact, so the space at the end of the 226 text counts.
TEST(HttpResponseTest, ErrorAndStatusTexts) {
    struct TextCase {
        int code;
        const char* text;
    } cases[] = {
        {1, "Invalid URL"},
        {5, "HTTP protocol violation"},
        {9, "Internal error"},
        {11, "Certificate error"},
        {12, "SSL handshake error"},
        {13, "SSL rejected"},
        {0, "Unknown HTTP Error"},
        {14, "Unknown HTTP Error"},
        {200, "200 OK"},
        {226, "226 IM Used "},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {599, "599 (Informal convention) network connect timeout error"},
        {299, "Unknown HTTP Error"},
    };
    for (const TextCase& c : cases) EXPECT_STREQ(HTTP_errorText(c.code), c.text) << c.code;
}

}  // namespace
