// Session descriptions: lines, sections, limits, validation, writer, setters
// and address conversion.
#include <gtest/gtest.h>

#include <cstring>

#include "sdp_test_util.h"
#include "sipmedia.h"

using namespace sdptest;

namespace {

// Holds the session lines v, o, s, c and t in the order the decoder wants, with no m= line. On its
// own it is refused, as the NoMedia row shows, so each test adds at least one media section. Its
// c= line serves as the fallback for media that bring no connection of their own, which lets most
// cases leave that line out.
const char* kHead = "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n";

// The added text starts right after t=. Whatever stands before its first m= therefore still
// belongs to the session, which is how the cases with a leading r=, a=, c= or z= reach session
// level.
std::string withHead(const std::string& rest) { return crlf(std::string(kHead) + rest); }

// Counts by walking the set with the iterator. The entries are reached through the message's pool,
// so the set has to be one that belongs to the same message m. The walk also picks up entries that
// should not be there, which the tests on dropped lines and reused memory rely on.
uint32_t attrCount(SdpMsg* m, const SdpAttrSet* set)
{
    uint32_t n = 0;
    SdpAttrIter it;
    SdpAttr_iterInit(&it, set, &m->pool);
    while (SdpAttr_iterNext(&it)) ++n;
    return n;
}

} // namespace

TEST(SdpMsgDecode, MinimalDescriptionConsumesEveryLine)
{
    // The text is kept in a variable because the consumed count is compared with its full size,
    // line ends included. A non-zero count alone would not show that the last line was read.
    std::string text = withHead("m=audio 5004 RTP/AVP 0\n");
    Decoded d = decode(text);
    EXPECT_EQ(d.consumed, text.size());
    EXPECT_EQ(d.msg->mediaCount, 1u);
    EXPECT_EQ(d.msg->media[0].line.port, 5004);
    EXPECT_EQ(d.msg->media[0].line.transport, SDP_TRANSPORT_RTP_AVP);
    EXPECT_EQ(d.msg->media[0].line.formatKind, SDP_FMT_RTP);
    EXPECT_EQ(d.msg->origin.sessionId, 1u);
    EXPECT_STREQ(d.msg->conn.addr, "192.0.2.1");
}

TEST(SdpMsgDecode, NullOrEmptyTextGivesZero)
{
    // The record is handed over without SdpMsg_init. Zero is the failure result, so both calls
    // must give up before reading: the first has a length of 10 but no text, the second has text
    // but a length of 0.
    SdpMsg* m = new SdpMsg;
    char empty[1] = "";
    EXPECT_EQ(SdpMsg_decode(m, nullptr, 10), 0u);
    EXPECT_EQ(SdpMsg_decode(m, empty, 0), 0u);
    delete m;
}

// One line of a description and what becomes of it: the error text it logs
// (empty: none) and whether the whole description still decodes.
struct LineCase {
    // Becomes the last part of the test's name, so it must be unique in the table and use only
    // letters and digits, or GoogleTest rejects the suite.
    const char* name;
    // A std::string and not a char pointer, because the NulInLine row carries a zero byte in the
    // middle of its text.
    std::string text;
    // Looked up in the log with "Error: " put in front, so it must match the logged wording letter
    // by letter. It must not be null, since the test reads its first character.
    const char* error;
    // Can be true although an error is logged. A bad c=, b=, k= or a= line in a media section
    // costs only that line, while a bad v=, o= or first t= fails the whole text. A bad m= line
    // gives false here because it is the only one in its row; with a good media section before it,
    // decoding still succeeds.
    bool decodes;
};

class SdpMsgLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(SdpMsgLines, ReportsAndRecovers)
{
    const LineCase& c = GetParam();
    LogCapture log;
    Decoded d = decode(c.text);
    // Success means any non-zero count, not that the whole text was consumed. The captured log is
    // printed on a mismatch, since it tells which line was refused.
    EXPECT_EQ(d.consumed != 0, c.decodes) << log.all();
    if (c.error[0]) {
        EXPECT_TRUE(log.contains(std::string("Error: ") + c.error)) << log.all();
    } else {
        // An empty error text demands that no error at all is logged, so these rows also catch a
        // decoder that accepts the line but complains about it.
        EXPECT_FALSE(log.contains("Error:")) << log.all();
    }
    // The decoder takes a writable buffer, so it could leave changes behind in the caller's text.
    // The comparison runs for the failing rows too, which covers the early exits.
    EXPECT_EQ(d.text, c.text) << "the input was changed";
}

// Limits are tested from both sides: formats 0 to 23 make 24 entries and pass, 0 to 24 make 25 and
// fail. The oversized numbers are chosen so that a wrapped value would look valid.
// 18446744073709551625 is 2^64 + 9 and would become port 9, 65538 would become a port count of 2,
// 4294967423 is 2^32 + 127 and would become TTL 127, and 4294967360 would become a bandwidth of
// 64. Keep that property when changing a number, or the row no longer tells a refusal from a wrap.
const LineCase kLineCases[] = {
    {"HostNameInConnection", withHead("m=audio 5004 RTP/AVP 0\nc=IN IP4 media.example.com\n"),
     "SDP addr is hostname", true},
    {"Ip6WithDottedAddress", withHead("m=audio 5004 RTP/AVP 0\nc=IN IP6 192.0.2.9\n"), "Address type mismatch",
     true},
    {"Ip4WithIpv6Address", withHead("m=audio 5004 RTP/AVP 0\nc=IN IP4 2001:db8::1\n"), "Address type mismtach",
     true},
    {"TtlOutOfRange", withHead("m=audio 5004 RTP/AVP 0\nc=IN IP4 224.2.1.1/256\n"), "TTL out of range", true},
    {"TtlMissing", withHead("m=audio 5004 RTP/AVP 0\nc=IN IP4 224.2.1.1/\n"), "Invalid TTL value", true},
    {"UnknownNetType", withHead("m=audio 5004 RTP/AVP 0\nc=ATM NSAP 47.0\n"),
     "Unknown network type. Only IN supported", true},
    {"UnknownAddrType", withHead("m=audio 5004 RTP/AVP 0\nc=IN IPX 1.2.3.4\n"), "Unknown address type", true},
    {"TtlInOrigin", crlf("v=0\no=- 1 1 IN IP4 224.2.1.1/5\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 0 RTP/AVP 0\n"),
     "TTL not allowed in origin", false},
    {"WellKnownPort", withHead("m=audio 80 RTP/AVP 0\n"), "Port number not within valid range", false},
    {"Port1023", withHead("m=audio 1023 RTP/AVP 0\n"), "Port number not within valid range", false},
    {"PortNine", withHead("m=audio 9 RTP/AVP 0\n"), "", true},
    {"PortZero", withHead("m=audio 0 RTP/AVP 0\n"), "", true},
    {"PortCount", withHead("m=video 5004/2 RTP/AVP 31\n"), "", true},
    {"BadPortCount", withHead("m=video 5004/x RTP/AVP 31\n"), "Invalid port count", false},
    {"MediaWithoutFormats", withHead("m=audio 5004 RTP/AVP\n"), "Missing whitespace in media", false},
    {"TooManyFormats",
     withHead("m=audio 5004 RTP/AVP 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24\n"),
     "Too many media formats", false},
    {"TwentyFourFormats",
     withHead("m=audio 5004 RTP/AVP 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23\n"), "", true},
    {"RubbishLetter", withHead("m=audio 5004 RTP/AVP 0\nxy=1\n"), "Rubbish token at start of header", true},
    {"MissingEquals", withHead("m=audio 5004 RTP/AVP 0\na:rtcp-mux\n"), "Missing = in header \"a\"", true},
    {"UnknownLetter", withHead("m=audio 5004 RTP/AVP 0\nx=1\n"), "Unknown header \"x\"", true},
    {"NameBeforeOrigin", crlf("v=0\ns=-\no=- 1 1 IN IP4 192.0.2.1\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 0 RTP/AVP 0\n"),
     "Cannot determine current section", false},
    {"SecondSessionConnection", withHead("c=IN IP4 192.0.2.2\nm=audio 5004 RTP/AVP 0\n"),
     "Cannot determine current section", true},
    {"InfoAfterConnection",
     crlf("v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\ni=late\nt=0 0\nm=audio 0 RTP/AVP 0\n"),
     "Cannot determine current section", true},
    {"SecondRepeat", withHead("r=1\nr=2\nm=audio 5004 RTP/AVP 0\n"), "Cannot determine current section", true},
    {"ZoneAfterAttribute", withHead("a=recvonly\nz=0 -1h\nm=audio 5004 RTP/AVP 0\n"),
     "Cannot determine current section", true},
    {"MediaConnectionAfterBandwidth", withHead("m=audio 5004 RTP/AVP 0\nb=AS:64\nc=IN IP4 192.0.2.9\n"),
     "Cannot determine current section", true},
    {"SecondMediaConnection", withHead("m=audio 5004 RTP/AVP 0\nc=IN IP4 192.0.2.9\nc=IN IP4 192.0.2.8\n"),
     "Cannot determine current section", true},
    {"ThirdMediaBandwidth", withHead("m=audio 5004 RTP/AVP 0\nb=AS:64\nb=RS:0\nb=RR:0\n"), "", true},
    {"AddressWithTrailingColon", withHead("m=audio 5004 RTP/AVP 0\nc=IN IP6 2001:\n"), "Invalid address", true},
    {"NulInLine", withHead("m=audio 5004 RTP/AVP 0\na=label:a") + std::string(1, '\0') + "b\r\n",
     "NUL character in line", true},
    {"TimeAfterTime", withHead("t=1 2\nm=audio 5004 RTP/AVP 0\n"), "Cannot determine current section", true},
    {"ThirdTime", crlf("v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nr=1\nt=1 2\nr=2\nt=3 4\n"
                       "m=audio 5004 RTP/AVP 0\n"),
     "Too many time descrs in message", true},
    {"BadVersion", crlf("v=x\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 0 RTP/AVP 0\n"),
     "Bad SDP version", false},
    {"NoUserName", crlf("v=0\no= 1 1 IN IP4 192.0.2.1\ns=-\nt=0 0\nm=audio 0 RTP/AVP 0\n"), "No username in origin",
     false},
    {"BadBandwidth", withHead("m=audio 5004 RTP/AVP 0\nb=AS 64\n"), "Missing : in bandwidth", true},
    {"BadBandwidthValue", withHead("m=audio 5004 RTP/AVP 0\nb=AS:x\n"), "Invalid bandwidth value", true},
    {"KeyWithoutColon", withHead("m=audio 5004 RTP/AVP 0\nk=prompt\n"), "Invalid encryption method", true},
    {"BadStartTime", crlf("v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=x 0\nm=audio 0 RTP/AVP 0\n"),
     "Invalid start time", false},
    {"MissingMandatory", crlf("v=0\ns=-\nt=0 0\nm=audio 0 RTP/AVP 0\n"), "Missing mandatory field/section", false},
    {"NoMedia", crlf(kHead), "Missing mandatory field/section", false},
    {"MediaWithoutConnection",
     crlf("v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nt=0 0\nm=audio 0 RTP/AVP 0\nm=audio 5004 RTP/AVP 0\n"),
     "Missing connection for media line 1", false},
    {"DisabledMediaNeedsNoConnection", crlf("v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nt=0 0\nm=audio 0 RTP/AVP 0\n"), "",
     true},
    {"TwoSessionDirections", withHead("a=sendonly\na=sendonly\nm=audio 5004 RTP/AVP 0\n"),
     "Too many media direction attrs in session descr", false},
    {"TwoMediaDirections", withHead("m=audio 5004 RTP/AVP 0\na=sendonly\na=sendonly\n"), "", true},
    {"AttributeIdWithUnderscore", withHead("m=audio 5004 RTP/AVP 0\na=_x:1\n"), "Invalid attribute ID", true},
    // Numbers past what their field holds are refused, never wrapped into
    // another meaning (65536 a rejected stream, 65545 the placeholder 9).
    {"PortPast16Bits", withHead("m=audio 65536 RTP/AVP 0\n"), "Port number not within valid range", false},
    {"PortPast64Bits", withHead("m=audio 18446744073709551625 RTP/AVP 0\n"), "Port number not within valid range",
     false},
    {"PortCountPast16Bits", withHead("m=video 5004/65538 RTP/AVP 31\n"), "Invalid port count", false},
    {"FormatPast16Bits", withHead("m=audio 5004 RTP/AVP 8 65536\n"), "Invalid media format", false},
    {"TtlPast32Bits", withHead("m=audio 5004 RTP/AVP 0\nc=IN IP4 224.2.1.1/4294967423\n"), "Invalid TTL value",
     true},
    {"StartTimePast32Bits",
     crlf("v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=4294967296 0\nm=audio 0 RTP/AVP 0\n"),
     "Invalid start time", false},
    {"BandwidthPast32Bits", withHead("m=audio 5004 RTP/AVP 0\nb=AS:4294967360\n"), "Invalid bandwidth value", true},
    {"SessionIdPast64Bits",
     crlf("v=0\no=- 18446744073709551617 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 0 RTP/AVP 0\n"),
     "No session ID in origin", false},
    {"VersionPast32Bits",
     crlf("v=4294967296\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 0 RTP/AVP 0\n"),
     "Bad SDP version", false},
};

// Names each test after its row. Without the function GoogleTest would number them by position,
// and inserting a row would rename all those after it.
INSTANTIATE_TEST_SUITE_P(Table, SdpMsgLines, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

TEST(SdpMsgDecode, KeepsTtlAndFlagsAndFormatKinds)
{
    // Five media sections, indexed 0 to 4 in the order of their m= lines. Only the first has its
    // own c= line, and the last has port 0 yet still takes up an index.
    Decoded d = decode(withHead("m=audio 5004 RTP/AVP 0\nc=IN IP4 224.2.1.1/127\n"
                                "m=application 5006 UDP/BFCP *\nm=message 5008 TCP/MSRP *\n"
                                "m=application 5010 UDP/UDT/IX *\nm=video 0 RTP/AVP 31\n"));
    ASSERT_NE(d.consumed, 0u);
    SdpMsg* m = d.msg.get();
    EXPECT_EQ(m->media[0].conn.ttl, 127);
    EXPECT_TRUE(m->media[0].flags & SDP_BIT(SDP_LINE_C));
    EXPECT_EQ(m->media[1].line.formatKind, SDP_FMT_BFCP);
    // The wildcard is kept as its character code in the same array that holds numeric formats, so
    // formatKind has to be checked before an entry is read as a payload number.
    EXPECT_EQ(m->media[1].line.formats[0], '*');
    EXPECT_EQ(m->media[2].line.formatKind, SDP_FMT_MSRP);
    EXPECT_EQ(m->media[3].line.formatKind, SDP_FMT_IX);
    EXPECT_EQ(m->media[4].line.mediaType, SDP_MEDIA_VIDEO);
    // Other session lines set bits as well, so the flags are masked down to the two under test
    // before comparing.
    EXPECT_EQ(m->flags & (SDP_BIT(SDP_LINE_V) | SDP_BIT(SDP_LINE_C)), SDP_BIT(SDP_LINE_V) | SDP_BIT(SDP_LINE_C));
    // Media 1 has no c= line and gets the session's connection, media 0 gets its own. Comparing
    // addresses shows that a pointer into the message is returned, so it is valid only as long as
    // the message is.
    EXPECT_EQ(SdpMsg_MD_getConnection(m, 1), &m->conn);
    EXPECT_EQ(SdpMsg_MD_getConnection(m, 0), &m->media[0].conn);
}

TEST(SdpMsgDecode, TimeRepeatTimeIsAccepted)
{
    // An r= line belongs to the t= line before it, and another t= may follow it. The repeat text
    // is stored as written, without the "r=".
    Decoded d = decode(crlf("v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=1 2\nr=604800 3600 0\nt=3 4\n"
                            "m=audio 5004 RTP/AVP 0\n"));
    ASSERT_NE(d.consumed, 0u);
    EXPECT_EQ(d.msg->timeCount, 2u);
    EXPECT_STREQ(d.msg->times[0].repeat, "604800 3600 0");
    EXPECT_EQ(d.msg->times[1].start, 3u);
}

TEST(SdpMsgDecode, EleventhMediaAndItsLinesAreDropped)
{
    std::string body;
    // Each of the ten sections gets one label holding its own index, so the tenth can be
    // recognised by "9".
    for (int i = 0; i < 10; ++i) body += "m=audio " + std::to_string(5000 + 2 * i) + " RTP/AVP 0\na=label:" +
                                         std::to_string(i) + "\n";
    // The two attributes would raise the tenth section's count from 1 to 3 if they were attached
    // to the last section accepted.
    body += "m=audio 6000 RTP/AVP 0\na=label:eleventh\na=rtcp-mux\n";
    LogCapture log;
    Decoded d = decode(withHead(body));
    // Too many media sections is not fatal: the first ten are kept and the message still decodes.
    ASSERT_NE(d.consumed, 0u);
    EXPECT_TRUE(log.contains("Error: Too many media descrs in message"));
    EXPECT_EQ(d.msg->mediaCount, 10u);
    SdpMsg* m = d.msg.get();
    EXPECT_EQ(attrCount(m, &m->media[9].attrs), 1u) << "lines of the 11th landed in the 10th";
    EXPECT_STREQ(SdpAttr_findLabel(&m->media[9].attrs, &m->pool)->text, "9");
}

TEST(SdpMsgDecode, AfterAFailedSecondMediaEveryLaterMediaLineIsSkipped)
{
    // Port 80 makes the second m= line fail. The third is valid by itself but is skipped as well,
    // so the count stays at 1. The labels "two" and "three" must not end up in the first section,
    // which is why its attribute count is checked too.
    Decoded d = decode(withHead("m=audio 5004 RTP/AVP 0\na=label:one\nm=video 80 RTP/AVP 31\na=label:two\n"
                                "m=video 5008 RTP/AVP 31\na=label:three\n"));
    ASSERT_NE(d.consumed, 0u);
    SdpMsg* m = d.msg.get();
    EXPECT_EQ(m->mediaCount, 1u);
    EXPECT_EQ(attrCount(m, &m->media[0].attrs), 1u);
}

TEST(SdpMsgDecode, LastLineWithoutLineEndLosesItsText)
{
    // The tail is added after the line ends have been put in, so it is the one line without any.
    std::string text = withHead("m=audio 5004 RTP/AVP 0\n") + "a=label:tail";
    Decoded d = decode(text);
    ASSERT_NE(d.consumed, 0u);
    EXPECT_EQ(SdpAttr_findLabel(&d.msg->media[0].attrs, &d.msg->pool), nullptr);
    // The result is non-zero but smaller than the input. A caller that needs the whole text read
    // has to compare the count with the length instead of testing it for zero.
    EXPECT_LT(d.consumed, text.size());
}

TEST(SdpMsgDecode, FullAttributeStoreFailsTheLine)
{
    std::string body = "m=audio 5004 RTP/AVP 0\n";
    // One line more than the store can hold, all in one section, so that section's count must come
    // out as exactly the limit.
    for (int i = 0; i < SDP_MAX_ATTRS + 1; ++i) body += "a=x\n";
    LogCapture log;
    Decoded d = decode(withHead(body));
    ASSERT_NE(d.consumed, 0u);
    EXPECT_TRUE(log.contains("Error: Too many attributes"));
    EXPECT_EQ(attrCount(d.msg.get(), &d.msg->media[0].attrs), uint32_t(SDP_MAX_ATTRS));
}

// A record is decoded into whatever its memory held before: a longer
// description, zeroes (callers that clear it first) or any other bytes. Only
// the new description's attributes may be seen, and a full store still ends
// at its limit.
TEST(SdpMsgDecode, RecordMemoryBeforeDecodingLeavesNoTrace)
{
    // Leaves many more attributes in the record than the later text has, along with a second media
    // section, so leftovers would show up in the counts and lookups below.
    std::string longer = "m=audio 5004 RTP/AVP 0\n";
    for (int i = 0; i < 40; ++i) longer += "a=x-" + std::to_string(i) + "\n";
    longer += "m=video 5006 RTP/AVP 96\na=sendonly\na=rtpmap:96 H264/90000\n";
    const std::string shorter = withHead("a=recvonly\nm=audio 5004 RTP/AVP 0\na=rtcp-mux\na=ptime:20\n");
    Decoded fresh = decode(shorter);
    ASSERT_NE(fresh.consumed, 0u);
    // The encoded form of a decode into a separate record is the yardstick. Comparing whole texts
    // catches leftovers in fields that the single checks below do not look at.
    const std::string expected = encode(fresh.msg.get());

    struct Before {
        const char* name;
        int fill;  // byte written over the record, or -1: a longer description decoded first
    };
    for (const Before& b : {Before{"longer description", -1}, Before{"zeroes", 0x00}, Before{"ones", 0xFF},
                            Before{"pattern", 0x5A}}) {
        SCOPED_TRACE(b.name);
        std::unique_ptr<SdpMsg> m(new SdpMsg);
        if (b.fill < 0) {
            std::string t = withHead(longer);
            ASSERT_NE(SdpMsg_decode(m.get(), &t[0], uint32_t(t.size())), 0u);
        } else {
            // The cast to void* tells the compiler that overwriting the raw bytes of the record is
            // intended. SdpMsg_init is deliberately not called afterwards, since decoding has to
            // set up the record itself.
            memset(static_cast<void*>(m.get()), b.fill, sizeof *m);
        }
        // A new copy for each round, because the source is const and the decoder wants a writable
        // buffer.
        std::string t = shorter;
        ASSERT_EQ(SdpMsg_decode(m.get(), &t[0], uint32_t(t.size())), t.size());
        EXPECT_EQ(encode(m.get()), expected);
        // recvonly is the session's single attribute; rtcp-mux and ptime are the two of the media
        // section.
        EXPECT_EQ(attrCount(m.get(), &m->extra.attrs), 1u);
        EXPECT_EQ(attrCount(m.get(), &m->media[0].attrs), 2u);
        EXPECT_TRUE(SdpAttr_hasRtcpMux(&m->media[0].attrs, &m->pool));
        // Format 96 and "x-0" occur only in the longer description, so finding either would mean
        // that old entries are still reachable.
        EXPECT_EQ(SdpAttr_findRtpmap(&m->media[0].attrs, &m->pool, 96), nullptr);
        EXPECT_EQ(SdpAttr_countNamed(&m->media[0].attrs, &m->pool, "x-0"), 0u);

        std::string full = "m=audio 5004 RTP/AVP 0\n";
        for (int i = 0; i < SDP_MAX_ATTRS + 3; ++i) full += "a=y\n";
        // The byte patterns are written again because the record now holds a decoded message. In
        // the first round it is left alone, so the full store is built on top of the shorter
        // description.
        if (b.fill >= 0) memset(static_cast<void*>(m.get()), b.fill, sizeof *m);
        t = withHead(full);
        ASSERT_NE(SdpMsg_decode(m.get(), &t[0], uint32_t(t.size())), 0u);
        EXPECT_EQ(attrCount(m.get(), &m->media[0].attrs), uint32_t(SDP_MAX_ATTRS));
    }
}

// The session may carry one direction; the count covers all four names and
// only the session's own attributes.
TEST(SdpMsgDecode, SessionDirectionsAreCountedTogether)
{
    struct Case {
        const char* session;
        bool decodes;
    };
    // "sendrecv" with "tool:x" counts as one direction. The two "inactive" lines count as two even
    // with another attribute between them, so both repeats and distance matter. "sendonlyx" is not
    // counted, because the whole name has to match, which leaves one direction and a valid
    // message.
    for (const Case& c : {Case{"", true}, Case{"a=inactive\n", true}, Case{"a=sendrecv\na=tool:x\n", true},
                          Case{"a=sendonly\na=recvonly\n", false}, Case{"a=inactive\na=x\na=inactive\n", false},
                          Case{"a=sendonlyx\na=recvonly\n", true}}) {
        SCOPED_TRACE(c.session);
        // The media section carries two directions in every case. If they were added to the
        // session's count, the cases expected to decode would fail.
        Decoded d = decode(withHead(std::string(c.session) + "m=audio 5004 RTP/AVP 0\na=sendonly\na=recvonly\n"));
        EXPECT_EQ(d.consumed != 0, c.decodes);
    }
}

TEST(SdpMsgDecode, FullTextPoolEndsDecoding)
{
    std::string body = "m=audio 5004 RTP/AVP 0\n";
    // Ten values of 500 characters need 5000 characters of text storage. Unlike a full attribute
    // store, which costs only the line, running out of text storage makes the whole decode return
    // 0.
    for (int i = 0; i < 10; ++i) body += "a=note:" + std::string(500, 'x') + "\n";
    LogCapture log;
    Decoded d = decode(withHead(body));
    EXPECT_EQ(d.consumed, 0u);
    EXPECT_TRUE(log.contains("Error: StringPool is exhausted"));
}

TEST(SdpMsgDecode, ATransportEndingItsLineDoesNotSwallowTheNextLine)
{
    // The second m= line stops right after its transport, with no format list. A search for the
    // next space that ran past the line end would take "c=IN" into the transport. The section must
    // be refused instead, leaving only the first one.
    Decoded d = decode(withHead("m=audio 5004 RTP/AVP 0\nm=audio 5006 RTP/AVP\nc=IN IP4 192.0.2.7\n"));
    ASSERT_NE(d.consumed, 0u);
    EXPECT_EQ(d.msg->mediaCount, 1u);
    EXPECT_STREQ(d.msg->media[0].line.transportText, "RTP/AVP");
}

TEST(SdpMsgEncode, SettersBuildADescription)
{
    std::unique_ptr<SdpMsg> m(new SdpMsg);
    // The setters work on an existing message, so the record is initialised first; decoding has no
    // such need.
    SdpMsg_init(m.get());
    NetAddr na;
    ASSERT_TRUE(NetAddr_initFromIPv4String(&na, "192.0.2.5", 0, NET_PROTO_UDP));
    // SdpAddr holds its address as a plain pointer and the text is written to a buffer of the
    // caller, so keep this buffer in scope for as long as the address is used.
    char text[MAX_NET_ADDR_STRING_SIZE];
    SdpAddr a;
    SdpAddr_initFromNetAddr(&a, &na, -1, text);
    SdpMsg_setVersion(m.get());
    // The session ID is larger than 32 bits can hold, so a narrower field or a narrower print
    // format would change the expected text.
    SdpMsg_setOrigin(m.get(), "sovrak", 12345678901234ull, 2, &a);
    SdpMsg_setSessionName(m.get(), "-");
    SdpMsg_setConnection(m.get(), &a);
    SdpMsg_setBandwidth(m.get(), "AS", 512);
    // Returns the index of the new entry, or -1 once two are stored. The refused "3 4" must not
    // appear in the encoded text.
    EXPECT_EQ(SdpMsg_addTime(m.get(), 0, 0), 0);
    EXPECT_EQ(SdpMsg_addTime(m.get(), 1, 2), 1);
    EXPECT_EQ(SdpMsg_addTime(m.get(), 3, 4), -1);
    // The braces set the fields not assigned below to zero, so none of them reaches the encoder
    // with a random value.
    SdpMediaArgs args{};
    args.mediaType = "audio";
    args.port = 5004;
    args.transport = SDP_TRANSPORT_RTP_AVP;
    // The returned index 0 is what the following SdpMsg_MD calls use to pick the section, so the
    // test stops here if it is wrong.
    ASSERT_EQ(SdpMsg_addMedia(m.get(), &args), 0);
    EXPECT_TRUE(SdpMsg_MD_addBandwidth(m.get(), 0, "TIAS", 64000));
    EXPECT_TRUE(SdpMsg_MD_addBandwidth(m.get(), 0, "RS", 0));
    // A media section holds two bandwidth entries when built by setters, and the third is refused
    // with false. "b=RR:0" is therefore missing from the expected text.
    EXPECT_FALSE(SdpMsg_MD_addBandwidth(m.get(), 0, "RR", 0));
    // A null value writes the bare name, "a=sendrecv", without a colon.
    EXPECT_TRUE(SdpMsg_MD_addAttribute(m.get(), 0, "sendrecv", nullptr));
    EXPECT_EQ(encode(m.get()), crlf("v=0\no=sovrak 12345678901234 2 IN IP4 192.0.2.5\ns=-\nc=IN IP4 192.0.2.5\n"
                                    "b=AS:512\nt=0 0\nt=1 2\nm=audio 5004 RTP/AVP 0\nb=TIAS:64000\nb=RS:0\n"
                                    "a=sendrecv\n"));
}

TEST(SdpMsgEncode, SinkOverflowIsAFailure)
{
    Decoded d = decode(readFile(std::string(SDP_CORPUS_DIR) + "/softphone_ice_srtp.sdp"));
    // Decoding must succeed first, so that the failure below can come only from the small sink.
    ASSERT_NE(d.consumed, 0u);
    // Must stay smaller than the encoded description, otherwise nothing overflows and the test
    // loses its point.
    char small[100];
    StrBuf sb;
    StrBuf_init(&sb, small, sizeof small);
    EXPECT_FALSE(SdpMsg_encode(d.msg.get(), &sb));
}

TEST(SdpAddrConvert, BothWays)
{
    SdpAddr a;
    SdpAddr_init(&a);
    NetAddr n;
    NetAddr_init(&n);
    // An address that has only been initialised carries no type, so the output stays unset even
    // though a port is passed in.
    SdpAddr_getNetAddr(&a, &n, 5, NET_PROTO_UDP);
    EXPECT_FALSE(NetAddr_isSet(&n));

    a.netType = SDP_NETTYPE_IN;
    a.addrType = SDP_ADDRTYPE_IP6;
    a.addr = "2001:db8::7";
    // The port is a separate argument because a connection address in a session description has
    // none.
    SdpAddr_getNetAddr(&a, &n, 5004, NET_PROTO_UDP);
    ASSERT_EQ(n.type, NET_ADDR_TYPE_IPV6);
    EXPECT_EQ(NetAddr_getPort(&n), 5004);

    char buf[MAX_NET_ADDR_STRING_SIZE];
    SdpAddr back;
    // Turns the result back into text, which must match the address the conversion started from.
    SdpAddr_initFromNetAddr(&back, &n, -1, buf);
    EXPECT_EQ(back.addrType, SDP_ADDRTYPE_IP6);
    EXPECT_STREQ(back.addr, "2001:db8::7");

    // At this point n holds the IPv6 address with port 5004. The next call passes port 1, so
    // writing even just the port would show up in the comparison.
    NetAddr before = n;
    a.addrType = SDP_ADDRTYPE_IP4;
    a.isHostName = true;
    a.addr = "example.com";
    SdpAddr_getNetAddr(&a, &n, 1, NET_PROTO_UDP);
    EXPECT_EQ(memcmp(&n, &before, sizeof n), 0) << "a host name leaves the output unchanged";

    NetAddr undef;
    NetAddr_init(&undef);
    // back still holds the IPv6 result from above, so the -1 values prove that an unset address
    // overwrites both types and does not leave the old ones standing.
    SdpAddr_initFromNetAddr(&back, &undef, -1, buf);
    EXPECT_EQ(back.netType, -1);
    EXPECT_EQ(back.addrType, -1);
}
