// What the transport checks on a received request, and the 400 answer to one
// that fails: "received" and "rport" by sent-by host and the peer, the CSeq
// method, and reason phrases made from decoder error texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sipmsg/sippartialdecoder.h"
#include "siptrnsprecv.h"
#include "strbuf.h"

namespace {

// Needs text that holds one whole message, since the decoder must report SIP_PARTIAL_COMPLETE; the
// text is printed when it does not. That check does not stop the test, so after a failure the
// caller still gets whatever the decoder held.
std::unique_ptr<SipMsg> parse(const std::string& text) {
    std::unique_ptr<SIPPartialDecoder> d(new SIPPartialDecoder);
    SIPPartialDecoder_init(d.get());
    uint32_t unconsumed = 0;
    EXPECT_EQ(SIPPartialDecoder_process(d.get(), text.data(), uint32_t(text.size()), false, &unconsumed),
              SIP_PARTIAL_COMPLETE)
        << text;
    // The message lives inside the decoder, which is freed on return, so the caller gets a copy of
    // its own.
    std::unique_ptr<SipMsg> m(new SipMsg);
    SipMsg_copy(m.get(), &d->msg);
    return m;
}

std::string encode(const SipMsg* m) {
    // The encoder writes straight into the string's storage, and the resize below cuts it to the
    // length written, so no trailing zero bytes are compared.
    std::string out(30000, '\0');
    StrBuf sink;
    StrBuf_init(&sink, &out[0], uint32_t(out.size()));
    SipMsg_encode(m, &sink);
    out.resize(StrBuf_length(&sink));
    return out;
}

// Takes what lies between the first "Via: " and its line end. For "Via: X\r\n" at 0 the line end
// is at 6, so 6 - 0 - 5 leaves one character. Text without a Via gives an empty string.
std::string topVia(const std::string& text) {
    const size_t at = text.find("Via: ");
    return at == std::string::npos ? "" : text.substr(at + 5, text.find("\r\n", at) - at - 5);
}

// The method in the request line is fixed at OPTIONS, so passing any other cseqMethod yields a
// message that parses but contradicts itself.
std::string request(const std::string& via, const std::string& cseqMethod = "OPTIONS") {
    return "OPTIONS sip:bob@192.0.2.9 SIP/2.0\r\nVia: " + via +
           "\r\nFrom: <sip:alice@192.0.2.1>;tag=a\r\nTo: <sip:bob@192.0.2.9>\r\nCall-ID: v1\r\nCSeq: 3 " + cseqMethod +
           "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

TEST(SipTrnspRecvTest, TopViaGetsReceivedAndRportByHostAndAsking) {
    NetAddr peer;
    // The port differs from the 5060 in the Vias below, so an rport of 40123 can only have come
    // from the peer address.
    ASSERT_TRUE(NetAddr_initFromString(&peer, "192.0.2.1", 40123, NET_PROTO_UDP));
    NetAddr peer6;
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    NetAddr_initAsIPv6(&peer6, v6, 5062, NET_PROTO_UDP);
    // The expected values show the rule: received is set in each row, while rport appears only if
    // the Via asked for it or its host is not the peer's address. A differing port alone is not
    // enough: the first row has 5060 against 40123 and gets no rport. Both parameters end up last,
    // wherever the input had them.
    struct Case {
        const char* name;
        std::string via;
        const NetAddr* peer;
        std::string expected;
    } cases[] = {
        {"same host, no rport", "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1", &peer,
         "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1;received=192.0.2.1"},
        {"same host, rport asked", "SIP/2.0/UDP 192.0.2.1:5060;rport;branch=z9hG4bK1", &peer,
         "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1;received=192.0.2.1;rport=40123"},
        {"other host", "SIP/2.0/UDP client.example.net;branch=z9hG4bK1", &peer,
         "SIP/2.0/UDP client.example.net;branch=z9hG4bK1;received=192.0.2.1;rport=40123"},
        {"stale received replaced", "SIP/2.0/TCP 192.0.2.1;received=198.51.100.4;branch=z9hG4bK1", &peer,
         "SIP/2.0/TCP 192.0.2.1;branch=z9hG4bK1;received=192.0.2.1"},
        {"IPv6 peer in brackets", "SIP/2.0/UDP [2001:db8::1]:5062;branch=z9hG4bK1", &peer6,
         "SIP/2.0/UDP [2001:db8::1]:5062;branch=z9hG4bK1;received=[2001:db8::1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The check edits the message in place, so each row needs a freshly parsed one.
        auto msg = parse(request(c.via));
        EXPECT_TRUE(SipTrnsp_checkTopVia(msg.get(), c.peer));
        EXPECT_EQ(topVia(encode(msg.get())), c.expected);
    }
}

TEST(SipTrnspRecvTest, ARequestWhoseCSeqMethodDiffersIsAnswered400) {
    NetAddr peer;
    ASSERT_TRUE(NetAddr_initFromString(&peer, "192.0.2.1", 40999, NET_PROTO_UDP));
    auto msg = parse(request("SIP/2.0/UDP 192.0.2.1:5060;rport;branch=z9hG4bK2", "INVITE"));
    EXPECT_FALSE(SipTrnsp_checkTopVia(msg.get(), &peer));

    // Parsed again so that the 400 is built from a request the failed check has not touched;
    // received and rport in the answer then come from SipTrnsp_build400 and the peer passed to it.
    auto req = parse(request("SIP/2.0/UDP 192.0.2.1:5060;rport;branch=z9hG4bK2", "INVITE"));
    std::unique_ptr<SipMsg> rsp(new SipMsg);
    ASSERT_TRUE(SipTrnsp_build400(req.get(), &peer, SIPTRNSP_VALIDATION_FAILED, rsp.get()));
    const std::string text = encode(rsp.get());
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("SIP/2.0 400 Primary request validation failed\r\n", 0), 0u) << text;
    // The answer goes back to the port the request came from, as the peer asked.
    EXPECT_EQ(topVia(text), "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK2;received=192.0.2.1;rport=40999");
}

TEST(SipTrnspRecvTest, ReasonPhrasesKeepPrintableTextAndEscapeTheRest) {
    // The limit counts the terminating zero, so "abcdef" with 4 gives "abc". An escape is written
    // whole or not at all: "ab\n" needs 2 + 3 + 1 = 6 bytes, and with 5 the escape is left out.
    // When nothing remains, the default phrase is used and cut as well, so "\n" with 3 gives "Ba".
    struct Case {
        const char* name;
        const char* text;
        size_t limit;
        std::string expected;
    } cases[] = {
        {"plain", "Invalid CSeq", 129, "Invalid CSeq"},
        {"line feed", "bad\nline", 129, "bad%0Aline"},
        {"high byte and tab", "a\tb\xff", 129, "a%09b%FF"},
        {"empty", "", 129, "Bad Request"},
        {"none", nullptr, 129, "Bad Request"},
        {"cut at the limit", "abcdef", 4, "abc"},
        {"no room for a whole escape", "ab\n", 5, "ab"},
        {"escape just fits", "ab\n", 6, "ab%0A"},
        {"only an escape that cannot fit", "\n", 3, "Ba"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[200];
        // Non-zero filling keeps a stray zero in the array from hiding a missing terminator.
        memset(out, 'x', sizeof out);
        sanitiseParserReasonPhrase(c.text, out, c.limit);
        EXPECT_EQ(std::string(out), c.expected);
        EXPECT_LT(strlen(out), c.limit);
    }
}

TEST(SipTrnspRecvTest, RequestsUnfitForTheTransactionLayerAreRefused) {
    NetAddr peer;
    ASSERT_TRUE(NetAddr_initFromString(&peer, "192.0.2.1", 5060, NET_PROTO_UDP));
    auto noVia = parse(request("SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK3"));
    // The Via is removed after decoding, so the check itself has to cope with a message that has
    // none.
    SipMsg_clearMultiHeader(noVia.get(), SIPHDR_VIA);
    EXPECT_FALSE(SipTrnsp_checkTopVia(noVia.get(), &peer));
    // The host equals the peer here, which leaves the transport name as the reason for the
    // refusal.
    auto sctp = parse(request("SIP/2.0/SCTP 192.0.2.1;branch=z9hG4bK3"));
    EXPECT_FALSE(SipTrnsp_checkTopVia(sctp.get(), &peer));
}

}  // namespace

namespace {

// ---- received bytes on a socket ---------------------------------------------------------------

struct RecvRecord {
    std::vector<std::string> delivered;  // encoded
    std::vector<std::string> answers;    // encoded 400s
    int stun = 0;
    // Read by the haveListenAddr callback. Resetting the record turns it on again, so a row that
    // wants it off must set it after the reset.
    bool listenUdp4 = true;
};

// The record reaches the callbacks through ctx, because lambdas without captures have nowhere else
// to keep it. It must outlive the port and stay at the same address.
SipTrnspRecvPort recordingRecvPort(RecvRecord* r) {
    SipTrnspRecvPort p{};
    p.ctx = r;
    // Encoding inside the callback means the record keeps text and no pointer to the message.
    p.deliver = [](void* c, SIP_SOCK_MAP_ENTRY*, const NetAddr*, const SipMsg* m) {
        static_cast<RecvRecord*>(c)->delivered.push_back(encode(m));
    };
    p.send400 = [](void* c, SIP_SOCK_MAP_ENTRY*, const SipMsg* m) {
        static_cast<RecvRecord*>(c)->answers.push_back(encode(m));
    };
    p.stun = [](void* c, const NetAddr*, const uint8_t*, uint32_t) { ++static_cast<RecvRecord*>(c)->stun; };
    // Only IPv4 over UDP counts as listened on, which matches the Via of kOk.
    p.haveListenAddr = [](void* c, int family, int transport) {
        return static_cast<RecvRecord*>(c)->listenUdp4 && family == NET_ADDR_TYPE_IPV4 &&
               transport == SIP_TRANSPORT_UDP;
    };
    return p;
}

const std::string kOptions = request("SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK7");
const std::string kOk =
    "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bK8\r\nFrom: <sip:a@192.0.2.9>;tag=1\r\n"
    "To: <sip:b@192.0.2.1>;tag=2\r\nCall-ID: r1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";

// Erases from the match through the line end. "Call-ID: v1" is 11 characters, so 11 + 2 = 13 go.
// Text without the line comes back unchanged.
std::string withHeaderRemoved(std::string text, const std::string& line) {
    const size_t at = text.find(line);
    return at == std::string::npos ? text : text.erase(at, text.find("\r\n", at) + 2 - at);
}

// Changes the first occurrence only, and returns the text as it was when there is none.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Plays received bytes into a socket entry without a socket. rec must be declared before port,
// whose initializer takes its address; tests reset rec by assignment, so that address stays valid.
struct RecvFixture : ::testing::Test {
    RecvRecord rec;
    SipTrnspRecvPort port = recordingRecvPort(&rec);
    std::unique_ptr<SIP_SOCK_MAP_ENTRY> entry{new SIP_SOCK_MAP_ENTRY()};
    NetAddr peer;
    void SetUp() override {
        SIPPartialDecoder_init(&entry->Decoder);
        NetAddr_initFromString(&peer, "192.0.2.1", 5060, NET_PROTO_UDP);
    }
    // SipTrnsp_processReceived is given only a length and finds the bytes in the entry's own
    // buffer, so they are copied there first. The bytes must fit into aRecvBuffer.
    bool feed(const std::string& bytes, bool reliable) {
        memcpy(entry->aRecvBuffer, bytes.data(), bytes.size());
        return SipTrnsp_processReceived(entry.get(), &peer, uint32_t(bytes.size()), reliable, &port);
    }
};

TEST_F(RecvFixture, DatagramsAndStreamReadsAreFramedAsTheTransportSays) {
    // With reliable set, the reads form one stream: a message may span reads and one read may hold
    // several. Without it each read stands alone, so "INV" fails and a second message in the
    // datagram is ignored.
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        bool reliable;
        bool lastOk;
        size_t delivered;
    } cases[] = {
        {"keep-alive datagram", {"\r\n\r\n"}, false, true, 0},
        {"a cut datagram", {"INV"}, false, false, 0},
        {"two messages in one datagram: the first only", {kOptions + kOptions}, false, true, 1},
        {"two messages in one read of a stream", {kOptions + kOk}, true, true, 2},
        {"one message over two reads", {kOptions.substr(0, 40), kOptions.substr(40)}, true, true, 1},
        {"a stream keep-alive before a message", {"\r\n\r\n" + kOptions}, true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rec = RecvRecord{};
        // Starts each row with an empty decoder, so that bytes left by one row cannot join the
        // next row's message.
        SIPPartialDecoder_init(&entry->Decoder);
        bool ok = true;
        // Overwritten by each read, so lastOk speaks of the last one only.
        for (const std::string& r : c.reads) ok = feed(r, c.reliable);
        EXPECT_EQ(ok, c.lastOk);
        EXPECT_EQ(rec.delivered.size(), c.delivered);
        EXPECT_TRUE(rec.answers.empty());
    }
}

TEST_F(RecvFixture, OnlyMessagesThatPassTheChecksReachTheLayer) {
    // The inner call turns the answer into one to an INVITE, and the outer one puts a Contact line
    // before Content-Length.
    const std::string invite200 = replaced(replaced(kOk, "CSeq: 1 OPTIONS", "CSeq: 1 INVITE"), "Content-Length",
                                           "Contact: <sip:b@192.0.2.1>\r\n"
                                           "Content-Length");
    // Of the refused rows only the CSeq mismatch is answered with a 400. The request without
    // Call-ID and the refused answers are dropped silently.
    struct Case {
        const char* name;
        std::string bytes;
        bool listening;
        bool delivered;
        const char* answer;  // start of the 400 sent back, or null
    } cases[] = {
        {"a good request", kOptions, true, true, nullptr},
        {"a good answer", kOk, true, true, nullptr},
        {"no Call-ID", withHeaderRemoved(kOptions, "Call-ID:"), true, false, nullptr},
        {"CSeq method not the request's", request("SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK7", "INFO"), true, false,
         "SIP/2.0 400 Primary request validation failed\r\n"},
        {"a 2xx to INVITE with a Contact", invite200, true, true, nullptr},
        {"a 2xx to INVITE without Contact", replaced(kOk, "CSeq: 1 OPTIONS", "CSeq: 1 INVITE"), true, false, nullptr},
        {"an answer whose Via names a host", replaced(kOk, "192.0.2.9:5060;", "me.example.net;"), true, false, nullptr},
        {"an answer for a transport we do not listen on", kOk, false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rec = RecvRecord{};
        rec.listenUdp4 = c.listening;
        SIPPartialDecoder_init(&entry->Decoder);
        // True even for refused messages, so the result does not tell whether anything was
        // delivered.
        EXPECT_TRUE(feed(c.bytes, false));
        EXPECT_EQ(rec.delivered.size(), c.delivered ? 1u : 0u);
        if (c.answer) {
            // Must stop the test on a mismatch, because the next line reads answers[0].
            ASSERT_EQ(rec.answers.size(), 1u);
            EXPECT_EQ(rec.answers[0].rfind(c.answer, 0), 0u) << rec.answers[0];
        } else {
            EXPECT_TRUE(rec.answers.empty());
        }
    }
    // A delivered request carries the peer in its top Via.
    rec = RecvRecord{};
    NetAddr_initFromString(&peer, "198.51.100.7", 6000, NET_PROTO_UDP);
    EXPECT_TRUE(feed(kOptions, false));
    ASSERT_EQ(rec.delivered.size(), 1u);
    EXPECT_EQ(topVia(rec.delivered[0]), "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK7;received=198.51.100.7;rport=6000");
}

TEST_F(RecvFixture, AStunMessageGoesToTheFlowsNotTheDecoder) {
    // A Binding success response header: type 0x0101, no attributes, the magic cookie.
    const uint8_t stun[20] = {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The length is passed because the header contains zero bytes; built as a C string it would
    // end after two.
    EXPECT_TRUE(feed(std::string(reinterpret_cast<const char*>(stun), sizeof stun), false));
    EXPECT_EQ(rec.stun, 1);
    EXPECT_TRUE(rec.delivered.empty());
}

}  // namespace
