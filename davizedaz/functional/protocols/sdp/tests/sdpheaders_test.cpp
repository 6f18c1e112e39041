// Attribute lines: grammars, error texts, written forms, the store, finders,
// adders and the single-line parsers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "sdp_test_util.h"
#include "sdptok.h"
#include "sipmedia.h"

using namespace sdptest;

namespace {

// Wraps attribute lines in a minimal description. They follow the only m= line and so belong to
// the first media description, and the session-level c= spares that one a connection of its own.
// Each line passed in must end in "\n", which crlf turns into CR LF.
std::string media(const std::string& lines)
{
    return crlf("v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=video 5004 RTP/AVP 96\n" + lines);
}

// Written attribute lines of the first media description.
std::string mediaAttrs(SdpMsg* m)
{
    char buf[8192];
    StrBuf sb;
    StrBuf_init(&sb, buf, sizeof buf);
    // The set only marks which records are its own. The records themselves sit in the message's
    // pool, so both have to be passed.
    SdpAttr_writeSet(&m->media[0].attrs, &sb, &m->pool);
    return std::string(buf, StrBuf_length(&sb));
}

} // namespace

// One attribute line: the error text (empty: accepted) and how it is written
// back (empty: the same line).
struct AttrCase {
    const char* name;
    // Written without a line end, which the test adds.
    const char* line;
    const char* error;
    const char* written;
};

class SdpAttrLines : public ::testing::TestWithParam<AttrCase> {};

// Puts one line into an otherwise good description and checks one of two outcomes: the named error
// with no record left, or no error at all and the expected written form.
TEST_P(SdpAttrLines, ParseAndWrite)
{
    const AttrCase& c = GetParam();
    LogCapture log;
    Decoded d = decode(media(std::string(c.line) + "\n"));
    // This holds for the refused lines too: a bad attribute line costs only itself, and the
    // description around it still decodes.
    ASSERT_NE(d.consumed, 0u) << log.all();
    std::string out = mediaAttrs(d.msg.get());
    if (c.error[0]) {
        EXPECT_TRUE(log.contains(std::string("Error: ") + c.error)) << log.all();
        EXPECT_EQ(out, "") << "a refused line keeps no record";
    } else {
        EXPECT_FALSE(log.contains("Error:")) << log.all();
        EXPECT_EQ(out, crlf(std::string(c.written[0] ? c.written : c.line) + "\n"));
    }
}

// Credentials as long as the ICE records hold, and one character more.
const std::string kUfrag256 = "a=ice-ufrag:" + std::string(SDP_ICE_UFRAG_MAX, 'u');
// The table keeps c_str() pointers to these strings, so they must be defined above it and must not
// change afterwards.
const std::string kUfrag257 = kUfrag256 + "u";
const std::string kPwd511 = "a=ice-pwd:" + std::string(SDP_ICE_PWD_MAX, 'p');
const std::string kPwd512 = kPwd511 + "p";

// "network-id " is 11 characters, so with 250 digits the extensions come to 261, past the 255 that
// are kept. The candidate is still accepted and is written back without them.
const std::string kCandidateLongExt =
    "a=candidate:1 1 UDP 2130706431 192.0.2.1 5004 typ host network-id " + std::string(250, '7');

// Two empty strings mean that the line is accepted and comes back unchanged. The overflow rows use
// numbers that would wrap to ordinary values: userid 4294967373 less 2^32 is 77, floorid
// 4294967298 is 2, stream 4294967308 is 12, extmap 65537 less 65536 is 1, and in 8 bits the
// lifetime 287 is 31 and the MKI length 260 is 4. Storing them unchecked would look like a valid
// line, so the expected result is an error. A row with a written form shows what the record does
// not keep, such as a sixth accept type.
const AttrCase kAttrCases[] = {
    {"Rtpmap", "a=rtpmap:96 H264/90000", "", ""},
    {"RtpmapChannels", "a=rtpmap:97 opus/48000/2", "", ""},
    {"RtpmapNoColon", "a=rtpmap 96 H264/90000", "Missing : in RtpMap", ""},
    {"RtpmapNoBlank", "a=rtpmap:96H264/90000", "Missing whitespace in rtpmap attr", ""},
    {"RtpmapNoClock", "a=rtpmap:96 H264/x", "Invalid clock rate", ""},
    {"RtpmapNoEncoding", "a=rtpmap:96 H264", "Missing encoding", ""},
    {"Fmtp", "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1", "", ""},
    {"FmtpNoColon", "a=fmtp 96 x=1", "Missing : in ftmp attribute", ""},
    {"FmtpNoBlank", "a=fmtp:96", "Missing whitespace in fmtp attr", ""},
    {"Content", "a=content:slides", "", ""},
    {"ContentNoColon", "a=content", "Missing : in content attribute", ""},
    {"Floorctrl", "a=floorctrl:c-only s-only", "", ""},
    {"Confid", "a=confid:4321", "", ""},
    {"ConfidNoColon", "a=confid 1", "Missing : in confid attribute", ""},
    {"Userid", "a=userid:77", "", ""},
    {"Floorid", "a=floorid:2 mstrm:12", "", ""},
    {"FlooridNoMstrm", "a=floorid:2 stream:12", "Missing mstrm in floorid attribute", ""},
    {"FlooridNoId", "a=floorid:x", "Invalid floorID format", ""},
    {"Setup", "a=setup:actpass", "", ""},
    {"Connection", "a=connection:new", "", ""},
    {"Label", "a=label:main audio", "", ""},
    {"LabelNoColon", "a=label", "Missing : in label attribute", ""},
    {"RtcpPortOnly", "a=rtcp:53020", "", ""},
    {"RtcpWithAddress", "a=rtcp:53020 IN IP6 2001:db8::9", "", ""},
    {"RtcpTrailingBlank", "a=rtcp:53020 ", "", "a=rtcp:53020"},
    {"RtcpJunk", "a=rtcp:53020x", "RtcpAttr; Unexpected token after portno", ""},
    {"RtcpNoPort", "a=rtcp:x", "Invalid portnum format", ""},
    {"RtcpFbNackPli", "a=rtcp-fb:* nack pli", "", ""},
    {"RtcpFbCcmFir", "a=rtcp-fb:96 ccm fir", "", ""},
    {"RtcpFbAckRpsi", "a=rtcp-fb:96 ack rpsi", "", ""},
    // Feedback the record cannot hold is kept as it came (RFC 4585 allows any token).
    {"RtcpFbGenericNack", "a=rtcp-fb:* nack", "", ""},
    {"RtcpFbGoogRemb", "a=rtcp-fb:111 goog-remb", "", ""},
    {"RtcpFbTransportCc", "a=rtcp-fb:111 transport-cc", "", ""},
    {"RtcpFbTrrInt", "a=rtcp-fb:* trr-int 100", "", ""},
    {"RtcpFbCcmWithMore", "a=rtcp-fb:96 ccm tmmbr smaxpr=120", "", ""},
    {"RtcpFbUnknownParam", "a=rtcp-fb:96 nack zzz", "", ""},
    {"RtcpFbAckWithoutParam", "a=rtcp-fb:96 ack", "", ""},
    {"RtcpFbNoPayload", "a=rtcp-fb:x nack pli", "Missing * or digit in rtcp-fb attribute", ""},
    {"RtcpFbNoType", "a=rtcp-fb:96 ", "Missing ack/nack", ""},
    {"CryptoTwoKeys",
     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e;"
     "inline:ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGC UNENCRYPTED_SRTCP",
     "", ""},
    {"CryptoLifetimeMki", "a=crypto:7 AES_CM_128_HMAC_SHA1_32 inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e|2^31|1:4",
     "", ""},
    {"CryptoDecimalLifetimeDropped",
     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e|1048576",
     "", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e"},
    {"CryptoParams",
     "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e KDR=3 WSH=128 "
     "UNENCRYPTED_SRTP UNAUTHENTICATED_SRTP",
     "", ""},
    {"CryptoUnknownParamEndsList",
     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e FEC_ORDER=FEC_SRTP "
     "UNENCRYPTED_SRTP",
     "", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e"},
    {"CryptoNoTag", "a=crypto:x AES_CM_128_HMAC_SHA1_80 inline:AAAA", "Invalid SDES profile index format", ""},
    {"CandidateHost", "a=candidate:1 1 UDP 2130706431 192.0.2.1 5004 typ host", "", ""},
    {"CandidateRelated", "a=candidate:4 2 UDP 16777214 198.51.100.1 60002 typ relay raddr 192.0.2.1 rport 5005", "",
     ""},
    {"CandidateLowerUdp", "a=candidate:1 1 udp 2130706431 192.0.2.1 5004 typ host",
     "", "a=candidate:1 1 UDP 2130706431 192.0.2.1 5004 typ host"},
    {"CandidateExtensionAtLineEnd", "a=candidate:1 1 UDP 2130706431 192.0.2.1 5004 typ host generation 0", "", ""},
    // Extension names are tokens: what browsers and other standard agents send.
    {"CandidateTokenExtensions",
     "a=candidate:2 1 UDP 2122260223 192.0.2.1 5004 typ host generation 0 network-id 1 network-cost 10", "", ""},
    {"CandidateExtensionsAfterRelated",
     "a=candidate:3 1 udp 1686052607 198.51.100.1 60002 typ srflx raddr 192.0.2.1 rport 5004 network-id 2 ufrag+x.y! z",
     "", "a=candidate:3 1 UDP 1686052607 198.51.100.1 60002 typ srflx raddr 192.0.2.1 rport 5004 network-id 2 ufrag+x.y! z"},
    {"CandidateExtensionsPast255", kCandidateLongExt.c_str(), "", "a=candidate:1 1 UDP 2130706431 192.0.2.1 5004 typ host"},
    {"CandidateTypePrefix", "a=candidate:1 1 UDP 2130706431 192.0.2.1 5004 typ hos", "",
     "a=candidate:1 1 UDP 2130706431 192.0.2.1 5004"},
    {"CandidateNoPort", "a=candidate:1 1 UDP 2130706431 192.0.2.1 x", "Invalid Candidate port format", ""},
    {"CandidateNoComponent", "a=candidate:1 x UDP 1 192.0.2.1 1", "Invalid Candidate componentid format", ""},
    {"IceUfrag", "a=ice-ufrag:8hhY", "", ""},
    {"IcePwd", "a=ice-pwd:asd88fgpdd777uzjYhagZg", "", ""},
    {"IceUfragNoColon", "a=ice-ufrag", "Missing : in ufrag attribute", ""},
    {"IcePwdEmpty", "a=ice-pwd:", "Invalid ice-pwd format", ""},
    // Cut to fit, a credential never matches the peer's.
    {"IceUfragOfRecordSize", kUfrag256.c_str(), "", ""},
    {"IceUfragPastRecord", kUfrag257.c_str(), "ufrag too long", ""},
    {"IcePwdOfRecordSize", kPwd511.c_str(), "", ""},
    {"IcePwdPastRecord", kPwd512.c_str(), "ice-pwd too long", ""},
    {"IceLite", "a=ice-lite", "", ""},
    {"RtcpMux", "a=rtcp-mux", "", ""},
    {"RemoteCandidatesKeepNoEntries", "a=remote-candidates:1 192.0.2.3 45664", "", "a=remote-candidates:"},
    {"AcceptTypes", "a=accept-types:message/cpim application/im-iscomposing+xml ", "", ""},
    {"AcceptTypesStar", "a=accept-types:*", "", ""},
    {"AcceptTypesKeepsFive", "a=accept-types:a/b c/d e/f g/h i/j k/l m/n", "",
     "a=accept-types:a/b c/d e/f g/h i/j "},
    {"Path", "a=path:msrp://192.0.2.1:7394/2s93i93idd;tcp", "", ""},
    {"PathNoPort", "a=path:msrp://192.0.2.1:x/2s93i93idd;tcp", "Invalid msrp port in path attribute", ""},
    {"PathNoSemicolon", "a=path:msrp://192.0.2.1:7394/2s93i93idd", "missing ';' before transport in path attribute",
     ""},
    {"Ixmap", "a=ixmap:2 xcp", "", ""},
    {"IxmapNoBlank", "a=ixmap:2", "Missing whitespace in ixmap attr", ""},
    {"Extmap", "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset", "", ""},
    {"ExtmapDirection", "a=extmap:3/sendonly urn:x-norvel:rtp-hdrext:stream-id", "", ""},
    {"ExtmapBadDirection", "a=extmap:3/sideways urn:x", "Failed decoding direction", ""},
    {"ExtmapNoUri", "a=extmap:3 ", "Missing ext uri", ""},
    // A name that is not exactly a known one is an attribute of its own.
    {"NameLongerThanKnown", "a=rtcp-muxx", "", ""},
    {"NameShorterThanKnown", "a=rtcp-mu", "", ""},
    {"NameInOtherCase", "a=RTCP-MUX", "", ""},
    {"NameOfKnownLengthNotKnown", "a=rtpmaq:96 H264/90000", "", ""},
    {"CandidateMixedCaseUdp", "a=candidate:1 1 uDp 2130706431 192.0.2.1 5004 typ host", "",
     "a=candidate:1 1 UDP 2130706431 192.0.2.1 5004 typ host"},
    {"GenericFlag", "a=sendrecv", "", ""},
    {"GenericValue", "a=fingerprint:sha-256 AB:CD", "", ""},
    {"GenericBlankAfterName", "a=foo bar", "Invalid attribute syntax.", ""},
    {"UnderscoreName", "a=_foo:1", "Invalid attribute ID", ""},
    // Numbers past their field are refused: wrapped, rtpmap 65632 would map
    // payload 96, the ports and the key parameters other values.
    {"RtpmapPayloadPast16Bits", "a=rtpmap:65632 H264/90000", "Invalid payload format", ""},
    {"FmtpPayloadPast16Bits", "a=fmtp:65632 packetization-mode=1", "Invalid payload format", ""},
    {"ExtmapIdPast16Bits", "a=extmap:65537 urn:ietf:params:rtp-hdrext:toffset", "Invalid payload format", ""},
    {"IxmapIdPast16Bits", "a=ixmap:65538 xcp", "Invalid payload format", ""},
    {"RtcpPortPast16Bits", "a=rtcp:70000 IN IP4 192.0.2.1", "Invalid portnum format", ""},
    {"CandidatePortPast16Bits", "a=candidate:1 1 UDP 2130706431 192.0.2.1 70004 typ host",
     "Invalid Candidate port format", ""},
    {"CandidateRelPortPast16Bits",
     "a=candidate:4 2 UDP 16777214 198.51.100.1 60002 typ relay raddr 192.0.2.1 rport 70005",
     "Invalid Candidate rel port", ""},
    {"CandidatePriorityPast32Bits", "a=candidate:1 1 UDP 4294967297 192.0.2.1 5004 typ host",
     "Invalid Candidate priority format", ""},
    {"CandidateComponentPast32Bits", "a=candidate:1 4294967297 UDP 1 192.0.2.1 5004 typ host",
     "Invalid Candidate componentid format", ""},
    {"CryptoLifetimePast8Bits", "a=crypto:7 AES_CM_128_HMAC_SHA1_32 inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e|2^287",
     "Invalid SDES key param format 2", ""},
    // BFCP numbers: wrapped, confid 4294967297 was conference 1.
    {"ConfidTop", "a=confid:4294967295", "", ""},
    {"ConfidLeadingDigits", "a=confid:12ab", "", "a=confid:12"},
    {"ConfidPast32Bits", "a=confid:4294967297", "Invalid confid format", ""},
    {"UseridPast32Bits", "a=userid:4294967373", "Invalid userid format", ""},
    {"FlooridTop", "a=floorid:4294967295 mstrm:4294967295", "", ""},
    {"FlooridPast32Bits", "a=floorid:4294967298 mstrm:12", "Invalid floorID format", ""},
    {"FlooridStreamPast32Bits", "a=floorid:2 mstrm:4294967308", "Invalid mstrm ID in floorid attribute", ""},
    {"CryptoMkiLengthPast8Bits",
     "a=crypto:7 AES_CM_128_HMAC_SHA1_32 inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e|2^31|1:260",
     "Invalid SDES key param format", ""},
};

// The row's name becomes the test name, so names must be unique in the table and free of blanks
// and dashes.
INSTANTIATE_TEST_SUITE_P(Table, SdpAttrLines, ::testing::ValuesIn(kAttrCases),
                         [](const ::testing::TestParamInfo<AttrCase>& i) { return std::string(i.param.name); });

// A browser's media description with lines that do not parse among good
// ones: each bad line is reported and skipped alone, the others stand in
// their order, and what the record holds is read back by the finders.
TEST(SdpAttrDecode, BadLinesAreSkippedAloneAmongABrowsersLines)
{
    // Created before decoding, since the errors are logged while the lines are read.
    LogCapture log;
    Decoded d = decode(media("a=candidate:1 1 udp 2122260223 192.0.2.1 5004 typ host generation 0 network-id 1\n"
                             "a=candidate:2 1 TCP 1518280447 192.0.2.1 9 typ host tcptype active\n"
                             "a=rtcp-fb:96 goog-remb\n"
                             "a=rtcp-fb:x nack\n"
                             "a=candidate:3 1 UDP 1686052607 198.51.100.1 60002 typ srflx raddr 192.0.2.1 rport 5004 "
                             "network-cost 10\n"
                             "a=rtcp-fb:96 nack\n"
                             "a=candidate:4 x UDP 1 192.0.2.1 1 typ host\n"
                             "a=rtcp-fb:96 nack pli\n"));
    ASSERT_NE(d.consumed, 0u) << log.all();
    // Of the eight lines five remain. The TCP candidate, the rtcp-fb without a payload number and
    // the candidate with component "x" are gone, and comparing the whole text also proves the
    // order of the rest.
    EXPECT_EQ(mediaAttrs(d.msg.get()),
              crlf("a=candidate:1 1 UDP 2122260223 192.0.2.1 5004 typ host generation 0 network-id 1\n"
                   "a=rtcp-fb:96 goog-remb\n"
                   "a=candidate:3 1 UDP 1686052607 198.51.100.1 60002 typ srflx raddr 192.0.2.1 rport 5004 "
                   "network-cost 10\n"
                   "a=rtcp-fb:96 nack\n"
                   "a=rtcp-fb:96 nack pli\n"));
    EXPECT_TRUE(log.contains("Missing * or digit in rtcp-fb attribute")) << log.all();
    EXPECT_TRUE(log.contains("Invalid Candidate componentid format")) << log.all();
    SdpMsg* m = d.msg.get();
    // The index counts the candidates that were kept, not the lines: "1" is at 0, the TCP one
    // takes no place, and "3" is at 1.
    const SdpCandidateAttr* c = SdpAttr_findCandidate(&m->media[0].attrs, &m->pool, 1);
    // Ends the test on null, because the next lines read through the pointer.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, SDP_CAND_SRFLX);
    EXPECT_EQ(c->relPort, 5004);
    EXPECT_STREQ(c->ext, "network-cost 10");
    // The generic NACK is a feedback record; goog-remb is kept as a line only.
    const SdpRtcpFbAttr* fb0 = SdpAttr_findRtcpFb(&m->media[0].attrs, &m->pool, 0);
    // Index 1 is "nack pli", as goog-remb takes no index although it was written back above. Index
    // 2 is therefore already past the end and gives null.
    const SdpRtcpFbAttr* fb1 = SdpAttr_findRtcpFb(&m->media[0].attrs, &m->pool, 1);
    ASSERT_NE(fb0, nullptr);
    ASSERT_NE(fb1, nullptr);
    EXPECT_EQ(fb0->type, SDP_RTCPFB_NACK);
    // A plain "nack" has no parameter, which is stored as 0 and tells it apart from "nack pli".
    EXPECT_EQ(fb0->params, 0);
    EXPECT_EQ(fb1->params, SDP_RTCPFB_PLI);
    EXPECT_EQ(SdpAttr_findRtcpFb(&m->media[0].attrs, &m->pool, 2), nullptr);
}

// Decodes one description and reads the typed fields through the finders. The rtpmap finder
// searches by payload number, while those for feedback, crypto, candidates and extmap take a
// position among the records of their kind, counted from 0.
TEST(SdpAttrDecode, ValuesOfNamedAttributes)
{
    Decoded d = decode(media(
        "a=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\na=rtcp-fb:* nack pli\na=rtcp-fb:96 ccm fir\n"
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e|2^31|1:4;"
        "inline:ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGC UNENCRYPTED_SRTCP\n"
        "a=candidate:2 1 UDP 1694498815 192.0.2.3 45664 typ srflx raddr 10.0.1.1 rport 8998\n"
        "a=extmap:3/sendonly urn:x\na=sendonly\n"));
    ASSERT_NE(d.consumed, 0u);
    SdpMsg* m = d.msg.get();
    const SdpAttrSet* set = &m->media[0].attrs;
    StrPool* pool = &m->pool;
    const SdpRtpmapAttr* rm = SdpAttr_findRtpmap(set, pool, 96);
    ASSERT_NE(rm, nullptr);
    EXPECT_STREQ(rm->name, "H264");
    EXPECT_EQ(rm->clockRate, 90000u);
    // A payload number without an rtpmap line gives null and not the nearest record.
    EXPECT_EQ(SdpAttr_findRtpmap(set, pool, 97), nullptr);
    // Position 1 is the second rtcp-fb line, "96 ccm fir". The "*" line before it is position 0.
    const SdpRtcpFbAttr* fb = SdpAttr_findRtcpFb(set, pool, 1);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->payload, 96u);
    EXPECT_EQ(fb->type, SDP_RTCPFB_CCM);
    EXPECT_EQ(fb->params, SDP_RTCPFB_FIR);
    const SdpCryptoAttr* c = SdpAttr_findCrypto(set, pool, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->keyCount, 2);
    // The stored lifetime is the exponent of "2^31" and not the power itself. The "1:4" after it
    // is split into MKI 1 and MKI length 4.
    EXPECT_EQ(c->keys[0].lifetime, 31);
    EXPECT_EQ(c->keys[0].mki, 1u);
    EXPECT_EQ(c->keys[0].mkiLength, 4);
    EXPECT_EQ(c->flags, SDP_CRYPTO_UNENCRYPTED_SRTCP);
    // The second key follows the ";" and is stored without its "inline:" prefix.
    EXPECT_STREQ(c->keys[1].key, "ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGC");
    const SdpCandidateAttr* cand = SdpAttr_findCandidate(set, pool, 0);
    ASSERT_NE(cand, nullptr);
    EXPECT_EQ(cand->type, SDP_CAND_SRFLX);
    // The related address and port come from "raddr" and "rport" and are kept apart from the
    // candidate's own port, 45664, checked below.
    EXPECT_STREQ(cand->relAddr, "10.0.1.1");
    EXPECT_EQ(cand->relPort, 8998);
    EXPECT_EQ(cand->port, 45664);
    EXPECT_EQ(cand->priority, 1694498815u);
    const SdpExtmapAttr* e = SdpAttr_findExtmap(set, pool, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->id, 3);
    // This direction was read from "3/sendonly" and belongs to the extmap record. The direction of
    // the media description is asked for separately on the next line.
    EXPECT_EQ(e->direction, SDP_DIR_SENDONLY);
    EXPECT_EQ(SdpAttr_getDirection(set, pool), SDP_DIR_SENDONLY);
    // Counts crypto records and not keys, so one line with two keys counts as 1.
    EXPECT_EQ(SdpAttr_countCrypto(set, pool), 1u);
}

TEST(SdpAttrStore, RecordsAreTakenLowestFirstAndGivenBackOnFailure)
{
    std::unique_ptr<SdpMsg> m(new SdpMsg);
    // Nothing is decoded in this test, so the message has to be initialised by hand before its
    // pool is used.
    SdpMsg_init(m.get());
    // Two sets draw on the one pool, so a record taken for one is not available to the other.
    SdpAttrSet a{}, b{};
    SdpAttrRecord* r0 = SdpAttr_alloc(&a, &m->pool);
    SdpAttrRecord* r1 = SdpAttr_alloc(&b, &m->pool);
    ASSERT_TRUE(r0 && r1);
    // The records are neighbours although they went to different sets: the pool hands out its
    // lowest free record whichever set asks.
    EXPECT_EQ(r1 - r0, 1);
    // Giving the record back clears its bit in the set and frees it in the pool, so the next
    // request gets the very same record.
    SdpAttr_free(&b, &m->pool, r1);
    EXPECT_TRUE(Bitset_isEmpty(b.bits, SDP_MAX_ATTRS));
    EXPECT_EQ(SdpAttr_alloc(&b, &m->pool), r1);
    // Two records are already taken, one by each set, so starting at 2 uses up exactly what is
    // left.
    for (int i = 2; i < SDP_MAX_ATTRS; ++i) ASSERT_NE(SdpAttr_alloc(&a, &m->pool), nullptr);
    EXPECT_EQ(SdpAttr_alloc(&a, &m->pool), nullptr);
    // Set a holds its first record and the ones from the loop, and the one missing to the full
    // number is in b.
    EXPECT_EQ(Bitset_count(a.bits, SDP_MAX_ATTRS), uint32_t(SDP_MAX_ATTRS - 1));
    LogCapture log;
    // With the pool full an adder returns false and logs which attribute it could not add, so
    // callers have to check the result.
    EXPECT_FALSE(SdpAttr_addRtcpMux(&a, &m->pool));
    EXPECT_TRUE(log.contains("SDP attribute space exhausted, tried to add rtcp-mux"));
}

// Fills one set through the adders and writes it without encoding a whole message. Each call takes
// the next record, so the lines come out in the order of the calls, and changing that order
// changes the expected text.
TEST(SdpAttrAdd, AddersWriteTheirForms)
{
    std::unique_ptr<SdpMsg> m(new SdpMsg);
    SdpMsg_init(m.get());
    SdpAttrSet s{};
    StrPool* p = &m->pool;
    // The codes 0 and 3 are written as "slides" and "main". The code 9 has no name and is written
    // as "UNDEF", but the call still succeeds.
    const int content[] = {0, 3, 9};
    EXPECT_TRUE(SdpAttr_addContent(&s, content, 3, p));
    EXPECT_TRUE(SdpAttr_addFloorctrl(&s, 2, p));
    EXPECT_TRUE(SdpAttr_addSetup(&s, 7, p));
    // An unknown code is treated differently by the two adders: setup 7 is accepted and written as
    // "UNDEF", while connection 2 is refused and leaves no line behind.
    EXPECT_FALSE(SdpAttr_addConnection(&s, 2, p));
    EXPECT_TRUE(SdpAttr_addConnection(&s, 1, p));
    const int answer[] = {0, 1};
    EXPECT_TRUE(SdpAttr_addAnswer(&s, answer, 2, p));
    // The true asks for "*" in place of a payload number, so the 0 after it does not appear in the
    // written line.
    EXPECT_TRUE(SdpAttr_addRtcpFb(&s, true, 0, SDP_RTCPFB_CCM, SDP_RTCPFB_TMMBR, p));
    sockaddr_in a{}, r{};
    a.sin_family = AF_INET;
    // Socket addresses hold the port in network byte order, hence htons. The written line shows
    // 5004 again.
    a.sin_port = htons(5004);
    inet_pton(AF_INET, "203.0.113.7", &a.sin_addr);
    r.sin_family = AF_INET;
    r.sin_port = htons(6000);
    inet_pton(AF_INET, "10.0.0.2", &r.sin_addr);
    EXPECT_TRUE(SdpAttr_addCandidate(&s, "7", 1, 100, reinterpret_cast<sockaddr*>(&a), 2,
                                     reinterpret_cast<sockaddr*>(&r), p));
    // Type 1 is written as "host", and a null related address leaves out both raddr and rport.
    EXPECT_TRUE(SdpAttr_addCandidate(&s, "8", 2, 99, reinterpret_cast<sockaddr*>(&a), 1, nullptr, p));
    // Pairs component 1 with the first address and component 2 with the second. The adder's
    // entries are written out in full, unlike those of a decoded remote-candidates line, which the
    // table above shows are not kept.
    SdpRemoteCandidateIn rc[] = {{1, reinterpret_cast<sockaddr*>(&a)}, {2, reinterpret_cast<sockaddr*>(&r)}};
    EXPECT_TRUE(SdpAttr_addRemoteCandidates(&s, rc, 2, p));
    EXPECT_TRUE(SdpAttr_addPath(&s, "msrp", "192.0.2.1", "abc", 7394, "tcp", p));
    // The -1 means no direction, so the line has "2" with no "/sendonly" or the like after it.
    EXPECT_TRUE(SdpAttr_addExtmap(&s, 2, -1, "urn:x", "ext", p));
    EXPECT_TRUE(SdpAttr_addFloorid(&s, 1, 10, p));
    // A null value makes a flag: the name is written without a colon.
    EXPECT_TRUE(SdpAttr_addGeneric(&s, "sendonly", nullptr, p));
    char buf[2048];
    StrBuf sb;
    StrBuf_init(&sb, buf, sizeof buf);
    SdpAttr_writeSet(&s, &sb, p);
    // Reads the buffer up to its terminating zero and not by StrBuf_length, so this comparison
    // also relies on the writer ending its text.
    EXPECT_EQ(std::string(buf), crlf("a=content:slides,main,UNDEF\na=floorctrl:c-s\na=setup:UNDEF\n"
                                     "a=connection:existing\na=answer:full,UNDEF\na=rtcp-fb:* ccm tmmbr\n"
                                     "a=candidate:7 1 UDP 100 203.0.113.7 5004 typ srflx raddr 10.0.0.2 rport 6000\n"
                                     "a=candidate:8 2 UDP 99 203.0.113.7 5004 typ host\n"
                                     "a=remote-candidates:1 203.0.113.7 5004 2 10.0.0.2 6000\n"
                                     "a=path:msrp://192.0.2.1:7394/abc;tcp\na=extmap:2 urn:x ext\n"
                                     "a=floorid:1 mstrm:10\na=sendonly\n"));
}

namespace {

// Holds what a single-line parser needs outside a message: the text, a lexer over it, one pool for
// error texts and one for values. The pools and the lexer are given addresses inside this object,
// so build it in place and do not copy it, and keep it alive while parsed strings are in use.
struct LineParser {
    std::string text;
    char errBuf[200];
    StrPool errPool;
    char poolBuf[1024];
    StrPool pool;
    Lexer lx;
    explicit LineParser(const std::string& t) : text(t)
    {
        StrPool_init(&errPool, errBuf, sizeof errBuf);
        StrPool_init(&pool, poolBuf, sizeof poolBuf);
        // Comes last because it needs the error pool set up. The value pool is not given to the
        // lexer; the tests pass it to each parser call.
        Lexer_init(&lx, &text[0], uint32_t(text.size()), &sdptok_table, &errPool);
    }
};

} // namespace

TEST(SdpAttrSingleLine, CandidateAndCredentialsOutsideADescription)
{
    // The text starts at the colon, since these parsers take over after the attribute name.
    LineParser c(":1 1 UDP 2130706431 192.0.2.1 5004 typ host\r\n");
    SdpCandidateAttr cand;
    ASSERT_TRUE(SdpAttr_parseCandidate(&cand, &c.lx, &c.pool));
    EXPECT_EQ(cand.type, SDP_CAND_HOST);
    // Without an rport the related port is -1, so it cannot be mistaken for a real port.
    EXPECT_EQ(cand.relPort, -1);

    // The extensions are kept up to 255 characters; longer ones are left out
    // with a log line and the candidate stands.
    for (uint32_t len : {255u, 256u}) {
        LogCapture log;
        // The fixed part "network-id " is 11 characters, so 244 digits make 255 in all, the
        // longest that is kept, and 245 make 256, the first that is not.
        const std::string ext = "network-id " + std::string(len - 11, '7');
        LineParser e(":1 1 UDP 2130706431 192.0.2.1 5004 typ host " + ext + "\r\n");
        SdpCandidateAttr withExt{};
        // The parse has to succeed for both lengths, because losing the extensions must not cost
        // the candidate.
        ASSERT_TRUE(SdpAttr_parseCandidate(&withExt, &e.lx, &e.pool)) << len;
        EXPECT_EQ(withExt.port, 5004u);
        if (len <= 255) {
            ASSERT_NE(withExt.ext, nullptr);
            EXPECT_EQ(withExt.ext, ext);
            EXPECT_FALSE(log.contains("left out")) << log.all();
        } else {
            // Extensions that are too long are dropped whole and not cut at the limit, which
            // leaves the pointer null.
            EXPECT_EQ(withExt.ext, nullptr);
            EXPECT_TRUE(log.contains("Candidate extensions past 255 characters left out")) << log.all();
        }
    }

    // Only the transport differs from the first candidate, so it alone is what causes the refusal.
    LineParser tcp(":1 1 TCP 2130706431 192.0.2.1 5004 typ host\r\n");
    EXPECT_FALSE(SdpAttr_parseCandidate(&cand, &tcp.lx, &tcp.pool));

    LineParser u(":Fq3g\r\n");
    SdpTextAttr t;
    ASSERT_TRUE(SdpAttr_parseIceUfrag(&t, &u.lx, &u.pool));
    EXPECT_STREQ(t.text, "Fq3g");
    // This text has no CR LF, so the credential is also ended by the end of the input.
    LineParser pw(":Vv2LJqHpTzQb6cNs8rXkYdE0");
    ASSERT_TRUE(SdpAttr_parseIcePwd(&t, &pw.lx, &pw.pool));
    EXPECT_EQ(t.length, 24u);
    // Without the leading colon the line is refused, and the reason can be read from the lexer.
    LineParser bad("Vv2L");
    EXPECT_FALSE(SdpAttr_parseIcePwd(&t, &bad.lx, &bad.pool));
    EXPECT_STREQ(Lexer_getError(&bad.lx), "Missing : in ice-pwd attribute");

    // The ICE module reads credentials with these parsers alone: one that
    // its record cannot hold is refused with a log line.
    LogCapture log;
    // One character past the limit. The refusal is reported twice, as the lexer's error text and
    // as a log line giving the length, 257.
    LineParser longUfrag(":" + std::string(SDP_ICE_UFRAG_MAX + 1, 'u') + "\r\n");
    EXPECT_FALSE(SdpAttr_parseIceUfrag(&t, &longUfrag.lx, &longUfrag.pool));
    EXPECT_STREQ(Lexer_getError(&longUfrag.lx), "ufrag too long");
    EXPECT_TRUE(log.contains("ice-ufrag of 257 characters refused")) << log.all();
}
