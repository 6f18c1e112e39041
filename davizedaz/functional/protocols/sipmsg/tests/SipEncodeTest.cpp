// The message encoder: header order, line forms, Content-Length, refusals,
// the partial encoder and the redacted log.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SipTestUtil.h"
#include "sipmsg/sipredact.h"

namespace {

using siptest::encode;
using siptest::headerLine;
using siptest::LexerOn;
using siptest::newMsg;

// Builds messages from header lines and compares the encoder's output byte for byte, then checks
// what the encoder refuses, the head-only encoder, the redaction of secrets and the debug log.
// build decodes a top line first and then adds the headers in the order given, so a test controls
// the input order and can change the record before encoding. The log test swaps in its own GLib
// writer, which collects text through the global g_logged.
std::unique_ptr<SipMsg> build(const std::string& top, const std::vector<std::string>& headers)
{
    auto msg = newMsg();
    LexerOn l(top + "\r\n");
    EXPECT_TRUE(SipMsg_decodeTopLine(msg.get(), &l.lex, &l.errors)) << l.error();
    for (const auto& h : headers) EXPECT_EQ(headerLine(msg.get(), h), 2) << h;
    return msg;
}

TEST(SipEncode, HeaderOrderAndContentLength)
{
    // The headers are given out of order on purpose, since the encoder sets its own order. The
    // stated length of 99 must give way to the real body size, which is 0 here, and Content-Type
    // is left out while there is no body.
    auto msg = build("INVITE sip:b@h SIP/2.0", {"To: <sip:b@h>", "From: <sip:a@h>;tag=1", "Max-Forwards: 70",
                                                 "Contact: <sip:a@10.0.0.1>", "X-Foo: bar", "CSeq: 1 INVITE",
                                                 "Call-ID: c@h", "Via: SIP/2.0/UDP h;branch=z9hG4bK1",
                                                 "Content-Type: application/sdp", "Content-Length: 99"});
    EXPECT_EQ(encode(msg.get()), "INVITE sip:b@h SIP/2.0\r\n"
                                 "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
                                 "Call-ID: c@h\r\n"
                                 "CSeq: 1 INVITE\r\n"
                                 "Contact: <sip:a@10.0.0.1>\r\n"
                                 "From: <sip:a@h>;tag=1\r\n"
                                 "To: <sip:b@h>\r\n"
                                 "Max-Forwards: 70\r\n"
                                 "X-Foo: bar\r\n"
                                 "Content-Length: 0\r\n"
                                 "\r\n");
    // Five bytes: three characters and the line end. With a body present, Content-Type appears
    // just before Content-Length.
    SipMsg_setContent(msg.get(), "v=0\r\n", 5);
    EXPECT_EQ(encode(msg.get()), "INVITE sip:b@h SIP/2.0\r\n"
                                 "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
                                 "Call-ID: c@h\r\n"
                                 "CSeq: 1 INVITE\r\n"
                                 "Contact: <sip:a@10.0.0.1>\r\n"
                                 "From: <sip:a@h>;tag=1\r\n"
                                 "To: <sip:b@h>\r\n"
                                 "Max-Forwards: 70\r\n"
                                 "X-Foo: bar\r\n"
                                 "Content-Type: application/sdp\r\n"
                                 "Content-Length: 5\r\n"
                                 "\r\n"
                                 "v=0\r\n");
}

TEST(SipEncode, LineFormsOfMultiHeaders)
{
    // Values that came on one line go back on one line, joined by a comma without a space. A
    // status line without a reason text still gets the space after the code.
    auto comma = build("SIP/2.0 200", {"Via: SIP/2.0/UDP a, SIP/2.0/TCP b"});
    EXPECT_EQ(encode(comma.get()), "SIP/2.0 200 \r\nVia: SIP/2.0/UDP a,SIP/2.0/TCP b\r\nContent-Length: 0\r\n\r\n");
    // The empty Supported line counts as a third entry in the record but writes nothing.
    auto withEmpty = build("SIP/2.0 200 OK", {"Supported: path, gruu", "Supported:"});
    EXPECT_EQ(SipMsg_numHeaders(withEmpty.get(), SIPHDR_SUPPORTED), 3u);
    EXPECT_EQ(encode(withEmpty.get()), "SIP/2.0 200 OK\r\nSupported: path,gruu\r\nContent-Length: 0\r\n\r\n");
    // Values that came on separate lines stay on separate lines.
    auto lines = build("SIP/2.0 486 Busy Here", {"Via: SIP/2.0/UDP a", "Via: SIP/2.0/TCP b"});
    EXPECT_EQ(encode(lines.get()),
              "SIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP a\r\nVia: SIP/2.0/TCP b\r\nContent-Length: 0\r\n\r\n");
}

TEST(SipEncode, RefusalsWriteNothing)
{
    auto noMethod = newMsg(true);
    bool ok = true;
    EXPECT_EQ(encode(noMethod.get(), &ok), "");
    EXPECT_FALSE(ok);
    auto mismatch = build("SIP/2.0 200 OK", {});
    SipMsg_setContent(mismatch.get(), "abc", 3);
    // The length field now says 4 while 3 bytes were set, and the encoder refuses to write a
    // message whose length and body disagree.
    mismatch->iContentLength = 4;
    EXPECT_EQ(encode(mismatch.get(), &ok), "");
    EXPECT_FALSE(ok);
    auto overflow = build("SIP/2.0 200 OK", {});
    // Once the overflow flag is set on the pool, the record cannot be encoded, even though the
    // rest of it is valid.
    overflow->pool.overflow = true;
    EXPECT_EQ(encode(overflow.get(), &ok), "");
    EXPECT_FALSE(ok);
}

TEST(SipEncode, HeadOnlyInListOrder)
{
    auto msg = build("BYE sip:b@h SIP/2.0", {"Call-ID: c@h", "CSeq: 2 BYE", "From: <sip:a@h>;tag=1"});
    // The list ends at -1 and decides both choice and order: Contact is listed but absent and is
    // skipped, Call-ID is present but not listed and is left out.
    const int ids[] = {SIPHDR_FROM, SIPHDR_CSEQ, SIPHDR_CONTACT, -1};
    char buf[256];
    uint32_t n = SipMsg_encodeHead(msg.get(), ids, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), "BYE sip:b@h SIP/2.0\r\nFrom: <sip:a@h>;tag=1\r\nCSeq: 2 BYE\r\n");
    // The start line alone takes 21 bytes with its line end, so 20 is too small and the result is
    // 0 instead of a cut head.
    EXPECT_EQ(SipMsg_encodeHead(msg.get(), ids, buf, 20), 0u);
}

TEST(SipRedact, SecretsAreReplaced)
{
    // The rows fix the limits of the replacement. Header names match in any case and with a space
    // before the colon, but as whole names, so X-Authorization-Hint stays. A folded value is
    // replaced on its continuation line too, with the fold itself kept. An inline key ends at the
    // first bar, so the parameters after it remain.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"Authorization: Digest username=\"bob\", response=\"42ce\"\r\nTo: <sip:b>\r\n",
         "Authorization: <redacted>\r\nTo: <sip:b>\r\n"},
        {"proxy-authorization : Digest a=b,\r\n c=\"secret\"\r\nCSeq: 1 X\r\n",
         "proxy-authorization : <redacted>\r\n \r\nCSeq: 1 X\r\n"},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:32\r\n",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:<redacted>|2^20|1:32\r\n"},
        {"a=ice-pwd:asd88fgpdd777uzjYhagZg\r\na=ice-ufrag:8hhY\r\n", "a=ice-pwd:<redacted>\r\na=ice-ufrag:8hhY\r\n"},
        {"WWW-Authenticate: Digest nonce=\"x\"\r\n", "WWW-Authenticate: Digest nonce=\"x\"\r\n"},
        {"X-Authorization-Hint: 1\r\n", "X-Authorization-Hint: 1\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(SipRedact_text(c.in.data(), c.in.size()), c.out);
}

// Points to the running test's vector, or is null when nothing is to be collected.
std::vector<std::string>* g_logged = nullptr;

GLogWriterOutput captureWriter(GLogLevelFlags, const GLogField* fields, gsize n, gpointer)
{
    // Keeps just the message fields that hold this test's request line, so unrelated log output
    // does not change the count.
    for (gsize i = 0; i < n; ++i)
        if (g_logged && strcmp(fields[i].key, "MESSAGE") == 0 &&
            strstr(static_cast<const char*>(fields[i].value), "REGISTER sip:reg"))
            g_logged->push_back(static_cast<const char*>(fields[i].value));
    return G_LOG_WRITER_HANDLED;
}

TEST(SipEncode, LogCarriesNoSecret)
{
    auto msg = build("REGISTER sip:reg SIP/2.0",
                     {"Via: SIP/2.0/TLS h", "Authorization: Digest username=\"bob\", response=\"6629fae49393a053\""});
    std::vector<std::string> logged;
    g_logged = &logged;
    g_log_set_writer_func(captureWriter, nullptr, nullptr);
    setenv("G_MESSAGES_DEBUG", "all", 1);
    SipMsg_log(msg.get());
    unsetenv("G_MESSAGES_DEBUG");
    SipMsg_log(msg.get());  // debug is off: nothing is encoded or written
    // The writer stays installed after this test, so the pointer must be cleared before the local
    // vector goes away. This is done before the assertions, which may return early.
    g_logged = nullptr;
    // Two calls were made and one entry is expected, which shows that the second call logged
    // nothing.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("REGISTER sip:reg SIP/2.0"), std::string::npos);
    EXPECT_NE(logged[0].find("Authorization: <redacted>"), std::string::npos);
    EXPECT_EQ(logged[0].find("6629fae49393a053"), std::string::npos);
}

}  // namespace
