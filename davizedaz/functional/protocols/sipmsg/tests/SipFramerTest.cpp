// The stream framer: results 0-3, cuts anywhere, folding, bodies, datagrams
// and the buffer limits.
#include <gtest/gtest.h>

#include <string>

#include "SipTestUtil.h"

namespace {

using siptest::encode;
using siptest::frame;
using siptest::newDecoder;

// Drives the partial decoder with whole, cut, folded, oversized and faulty messages and checks the
// result code, the number of bytes left unread and the record that was built. Simple cases go
// through frame, while tests that care about cuts call SIPPartialDecoder_process themselves and
// move on by the bytes it took. Decoding goes on while the result is SIP_PARTIAL_MORE; after a
// completed message the decoder is initialised before it reads the next one. The sample below has
// a body of exactly 10 bytes, two lines of 5, to match its Content-Length.
const std::string kInvite =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/TCP client.atlanta.example.com:5060;branch=z9hG4bK74b43\r\n"
    "Max-Forwards: 70\r\n"
    "Route: <sip:ss1.atlanta.example.com;lr>\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=9fxced76sl\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "Call-ID: 3848276298220188511@atlanta.example.com\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:alice@client.atlanta.example.com;transport=tcp>\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 10\r\n"
    "\r\n"
    "v=0\r\no=a\r\n";

TEST(SipFramer, WholeMessageAndTwoInOneRead)
{
    auto d = newDecoder();
    auto f = frame(d.get(), kInvite);
    EXPECT_EQ(f.result, SIP_PARTIAL_COMPLETE) << f.error;
    EXPECT_EQ(f.unconsumed, 0u);
    EXPECT_EQ(d->msg.iContentLength, 10u);
    EXPECT_STREQ(d->msg.szContent, "v=0\r\no=a\r\n");

    std::string two = kInvite + "\r\n\r\n" + kInvite;
    f = frame(d.get(), two);
    EXPECT_EQ(f.result, SIP_PARTIAL_COMPLETE);
    // Reading stops at the end of the first message: the 4 bytes of line ends and the whole second
    // message stay with the caller.
    EXPECT_EQ(f.unconsumed, kInvite.size() + 4);
    // Clears the finished message so that the same decoder can take the next one from the unread
    // bytes.
    SIPPartialDecoder_init(d.get());
    uint32_t left = 0;
    // The keep-alive line ends between the messages are consumed on the way.
    EXPECT_EQ(SIPPartialDecoder_process(d.get(), two.data() + kInvite.size(), f.unconsumed, true, &left),
              SIP_PARTIAL_COMPLETE);
    EXPECT_EQ(left, 0u);
}

TEST(SipFramer, OneBytePerCallGivesTheSameMessage)
{
    auto whole = newDecoder();
    ASSERT_EQ(frame(whole.get(), kInvite).result, SIP_PARTIAL_COMPLETE);
    auto d = newDecoder();
    for (size_t i = 0; i < kInvite.size(); ++i) {
        // Starts at a value other than 0, so the check below proves that the call sets it.
        uint32_t left = 99;
        int r = SIPPartialDecoder_process(d.get(), kInvite.data() + i, 1, true, &left);
        EXPECT_EQ(left, 0u);
        // Up to the last body byte the decoder must ask for more, including at the blank line,
        // because 10 bytes of body are still due.
        if (i + 1 < kInvite.size()) {
            ASSERT_EQ(r, SIP_PARTIAL_MORE) << "at byte " << i;
        } else {
            EXPECT_EQ(r, SIP_PARTIAL_COMPLETE);
        }
    }
    EXPECT_EQ(encode(&d->msg), encode(&whole->msg));
}

TEST(SipFramer, FoldedHeaderAndFinalLineEndAlone)
{
    const std::string text = "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h\r\nSubject: first\r\n\tsecond\r\n"
                             "From: <sip:a@b>;tag=1\r\nTo: <sip:a@b>\r\nCall-ID: x\r\nCSeq: 1 OPTIONS\r\n";
    auto d = newDecoder();
    uint32_t left;
    // The last header line is complete, but the blank line that closes the headers has not come,
    // so the message is not finished.
    EXPECT_EQ(SIPPartialDecoder_process(d.get(), text.data(), uint32_t(text.size()), true, &left), SIP_PARTIAL_MORE);
    // The blank line comes alone at the end of a read: no byte of a body is awaited.
    EXPECT_EQ(SIPPartialDecoder_process(d.get(), "\r\n", 2, true, &left), SIP_PARTIAL_COMPLETE);
    const SipHdrSlot* subject = SipMsg_getHeader(&d->msg, SIPHDR_SUBJECT);
    ASSERT_NE(subject, nullptr);
    // The stored value keeps the fold as it was received, line end and tab included; it is not
    // joined into one line.
    EXPECT_STREQ(subject->text.text, "first\r\n\tsecond");
}

// One row of the body table: the text to append, the mode, and the expected result code, unread
// bytes and body length. The length is compared just for rows that expect result 0.
struct BodyCase {
    const char* name;
    std::string headers;  // after the mandatory ones
    std::string rest;     // after the blank line
    bool reliable;
    int result;
    uint32_t unconsumed;
    uint32_t bodyLength;
};

TEST(SipFramer, BodiesByContentLength)
{
    const std::string head = "MESSAGE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h\r\nFrom: <sip:a@b>;tag=1\r\n"
                             "To: <sip:a@b>\r\nCall-ID: x\r\nCSeq: 1 MESSAGE\r\n";
    // The unread count shows where the body was taken to end. With length 3, abc is consumed and
    // the 16 bytes of the following status line remain. A datagram with length 2 and 5 bytes of
    // body leaves 3. Where the length is missing on a stream, larger than the datagram or over the
    // buffer, the body bytes stay unread. The last two rows separate a failed optional header,
    // result 1, from a failed mandatory one, result 3.
    const BodyCase cases[] = {
        {"typed, length 0", "Content-Type: text/plain\r\nContent-Length: 0\r\n", "", true, 0, 0, 0},
        // A body without a type is still consumed: it never becomes the next message.
        {"untyped body on a stream", "Content-Length: 10\r\n", "0123456789", true, 0, 0, 10},
        {"untyped body, next message after it", "Content-Length: 3\r\n", "abcSIP/2.0 200 OK\r\n", true, 0, 16, 3},
        {"typed without length on a stream", "Content-Type: text/plain\r\n", "hello", true, 1, 5, 0},
        {"datagram body runs to its end", "Content-Type: text/plain\r\n", "hello", false, 0, 0, 5},
        {"datagram shorter than its length", "Content-Type: text/plain\r\nContent-Length: 9\r\n", "hello", false, 1,
         5, 0},
        {"datagram with extra bytes", "Content-Type: text/plain\r\nContent-Length: 2\r\n", "hello", false, 0, 3, 2},
        {"body over the buffer", "Content-Type: text/plain\r\nContent-Length: 20001\r\n", "x", true, 1, 1, 0},
        {"failed optional header", "Expires: never\r\n", "", true, 1, 0, 0},
        {"failed mandatory header", "Via: nonsense\r\n", "", true, 3, 0, 0},
    };
    for (const auto& c : cases) {
        auto d = newDecoder();
        // head ends after its last header line, so a row can add headers before the blank line is
        // put in here.
        auto f = frame(d.get(), head + c.headers + "\r\n" + c.rest, c.reliable);
        EXPECT_EQ(f.result, c.result) << c.name << ": " << f.error;
        EXPECT_EQ(f.unconsumed, c.unconsumed) << c.name;
        if (f.result == 0) {
            EXPECT_EQ(d->msg.iContentLength, c.bodyLength) << c.name;
        }
    }
}

TEST(SipFramer, ErrorsKeepTheirText)
{
    auto d = newDecoder();
    // A bad status code fails at the first line; the V after it is the start of a header that is
    // not needed for the verdict.
    auto f = frame(d.get(), "SIP/2.0 099 Odd\r\nV");
    EXPECT_EQ(f.result, SIP_PARTIAL_ERROR);
    EXPECT_EQ(f.error, "Bad responseline statuscode");
    // The header's name is put in front of the error text, in brackets.
    f = frame(d.get(), "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h\r\nCSeq: 1 INVITE\r\nCSeq: 2 INVITE\r\n\r\n");
    EXPECT_EQ(f.result, SIP_PARTIAL_ERROR);
    EXPECT_EQ(f.error, "(CSeq) Single header CSeq appeared twice in message");
    // A null text must still leave a readable message, so a fixed default takes its place.
    SIPPartialDecoder_setError(d.get(), nullptr);
    EXPECT_STREQ(d->error, "Undefined Lexer Error.");
}

// A failed mandatory header ends the message at its blank line, not at the
// failed line: the headers after it are there for a 400, a failed Call-ID as
// its raw text when it can be written back, and the error names the mandatory
// header, whatever the cuts.
TEST(SipFramer, FailedMandatoryHeaderReadsOnToTheBlankLine)
{
    // The rows vary the two lines that may fail. error is compared as a prefix, so the CSeq row
    // fixes the header name and leaves the rest of the text open.
    struct Case {
        const char* name;
        std::string callId;  // the Call-ID line
        std::string cseq;    // the CSeq line
        std::string error;  // how the error text begins
        const char* keptCallId;  // null: no Call-ID in the record
        bool hasCSeq;
    } cases[] = {
        {"nothing before the @", "Call-ID: @127.0.0.1 \r\n", "CSeq: 1 NOTIFY\r\n",
         "(Call-ID) Invalid initial part of Call-ID", "@127.0.0.1", true},
        {"compact, nothing after the @", "i:abc@\r\n", "CSeq: 1 NOTIFY\r\n", "(Call-ID) Invalid token after @ in Call-ID",
         "abc@", true},
        {"spaced: not written back", "Call-ID: @a b\r\n", "CSeq: 1 NOTIFY\r\n",
         "(Call-ID) Invalid initial part of Call-ID", nullptr, true},
        {"folded: not written back", "Call-ID: @a\r\n b\r\n", "CSeq: 1 NOTIFY\r\n",
         "(Call-ID) Invalid initial part of Call-ID", nullptr, true},
        {"CSeq fails, the Call-ID stands", "Call-ID: ok@h\r\n", "CSeq: x NOTIFY\r\n", "(CSeq) ", "ok@h", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The invalid Expires is an optional header that fails as well. It comes after the Call-ID
        // and before the CSeq, so the mandatory failure must win whether it is first or second.
        // The OPTIONS at the end belongs to a next message and must stay unread.
        const std::string text = "NOTIFY sip:a@b SIP/2.0\r\n" + c.callId + "Expires: never\r\n" +
                                 "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:a@b>\r\n" +
                                 c.cseq + "Content-Length: 0\r\n\r\nOPTIONS";
        // One byte per call, small pieces that split lines at odd places, and the whole text at
        // once must all give the same outcome.
        for (uint32_t cut : {1u, 5u, uint32_t(text.size())}) {
            auto d = newDecoder();
            int r = SIP_PARTIAL_MORE;
            uint32_t left = 0;
            size_t at = 0;
            while (at < text.size() && r == SIP_PARTIAL_MORE) {
                const uint32_t n = uint32_t(std::min<size_t>(cut, text.size() - at));
                r = SIPPartialDecoder_process(d.get(), text.data() + at, n, true, &left);
                at += n - left;
            }
            EXPECT_EQ(r, SIP_PARTIAL_MANDATORY) << "cut " << cut;
            // Shows that reading went through the blank line and not one byte further.
            EXPECT_EQ(text.substr(at), "OPTIONS") << "cut " << cut;
            EXPECT_EQ(std::string(d->error).rfind(c.error, 0), 0u) << d->error << ", cut " << cut;
            // Via and To come after the failed Call-ID line, so finding them proves that decoding
            // carried on.
            EXPECT_EQ(SipMsg_numVia(&d->msg), 1u) << "cut " << cut;
            EXPECT_TRUE(SipMsg_hasHeader(&d->msg, SIPHDR_TO)) << "cut " << cut;
            EXPECT_EQ(SipMsg_hasHeader(&d->msg, SIPHDR_CSEQ), c.hasCSeq) << "cut " << cut;
            const SipHdrSlot* callId = SipMsg_getHeader(&d->msg, SIPHDR_CALL_ID);
            if (!c.keptCallId) {
                // A raw value with an inner space or a fold is left out of the record altogether.
                EXPECT_EQ(callId, nullptr) << "cut " << cut;
            } else {
                ASSERT_NE(callId, nullptr) << "cut " << cut;
                // The raw text is kept without the line's trailing space: the first row ends in a
                // space, the stored value does not.
                EXPECT_STREQ(callId->text.text, c.keptCallId) << "cut " << cut;
            }
        }
    }
}

TEST(SipFramer, OverlongHeaderLineIsDroppedAndTheNextDecodes)
{
    // The value alone is 20001 bytes. The mandatory headers all come after it, so the message can
    // complete just if the decoder finds the end of the long line and picks up at the next one.
    std::string text = "OPTIONS sip:a@b SIP/2.0\r\nX-Long: " + std::string(20001, 'a') +
                       "\r\nVia: SIP/2.0/UDP h\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:a@b>\r\nCall-ID: x\r\n"
                       "CSeq: 1 OPTIONS\r\n\r\n";
    // With small cuts the long line spans many calls, with the last cut it arrives in one; both
    // ways must drop it.
    for (uint32_t cut : {1u, 7u, 512u, 5120u, uint32_t(text.size())}) {
        auto d = newDecoder();
        int r = SIP_PARTIAL_MORE;
        uint32_t left = 0;
        size_t at = 0;
        while (at < text.size() && r == SIP_PARTIAL_MORE) {
            uint32_t n = uint32_t(std::min<size_t>(cut, text.size() - at));
            r = SIPPartialDecoder_process(d.get(), text.data() + at, n, true, &left);
            at += n - left;
        }
        EXPECT_EQ(r, SIP_PARTIAL_COMPLETE) << "cut " << cut;
        EXPECT_EQ(at, text.size());
        // The dropped line must leave no trace among the unknown headers, not even a shortened
        // value.
        EXPECT_EQ(d->msg.iNoUnknownHdrs, 0u) << "cut " << cut;
        EXPECT_TRUE(SipMsg_hasMandatoryHeaders(&d->msg)) << "cut " << cut;
    }
}

}  // namespace
