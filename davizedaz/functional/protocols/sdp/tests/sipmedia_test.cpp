// Media descriptions: payloads, fmtp options, keys, directions, the session
// record, and building descriptions back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "sdp_test_util.h"
#include "sipmedia.h"

using namespace sdptest;

namespace {

// Drives SDP media handling in both directions: text is decoded into an SdpMsg, media records are
// filled from that message, and records are turned back into attribute text that is compared
// literally or decoded once more. The desc helper puts fixed session lines ahead of a test's media
// text, and payloads goes on to read the payload list of the first media section. The later tests
// fill a SipMediaSession, where media and crypto share one index. Refusals are mostly checked
// through log lines, so a LogCapture has to exist before the call whose messages a test looks for.
std::string desc(const std::string& media)
{
    // The caller's text follows the t= line directly, so a= or k= lines placed before its first m=
    // line count as session level. The session c= line gives an address to media sections that
    // have none of their own.
    return crlf("v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n" + media);
}

std::vector<SipMediaPayload> payloads(const std::string& media, uint32_t room = SIP_MEDIA_MAX_PAYLOADS)
{
    Decoded d = decode(desc(media));
    // EXPECT rather than ASSERT, because the fatal form returns without a value and does not
    // compile in a function that returns one.
    EXPECT_NE(d.consumed, 0u);
    std::vector<SipMediaPayload> out(room);
    // In and out parameter: it enters as the capacity of out and comes back as the number of
    // entries written, which the resize below relies on.
    uint32_t n = room;
    EXPECT_TRUE(SdpMsg_MD_getPayloads(d.msg.get(), 0, out.data(), &n));
    out.resize(n);
    return out;
}

} // namespace

TEST(SdpPayloadTable, NamesClassesAndStaticTypes)
{
    EXPECT_STREQ(SdpPayload_payloadString(SDP_PT_TELEPHONE_EVENT), "telephone-event");
    // An id without a name gets a fixed fallback text, not a null pointer, so the result can still
    // be compared as a string.
    EXPECT_STREQ(SdpPayload_payloadString(37), "unknown-SdpPayload_payloadString");
    EXPECT_EQ(SdpPayload_fromName("h264"), SDP_PT_H264);
    EXPECT_EQ(SdpPayload_fromName("opus"), -1);
    // An unknown id such as 37 yields -2, a different value from the -1 that the name lookup gives
    // for an unlisted name.
    struct {
        int id, cls;
    } classes[] = {{SDP_PT_PCMU, 0}, {SDP_PT_H263, 1}, {SDP_PT_H264_RCDO, 1}, {SDP_PT_MP2T, 2}, {SDP_PT_H224, 3},
                   {SDP_PT_G7221, 0}, {37, -2}};
    for (auto c : classes) EXPECT_EQ(SdpPayload_mediaClass(c.id), c.cls) << c.id;
    // The clock has to come from the payload number and not from the encoding: 6 and 17 are both
    // DVI4 but run at 16000 and 22050. Video, here 34, carries 255 as its channel count.
    struct {
        uint32_t number;
        int id;
        uint32_t clock;
        uint8_t channels;
    } statics[] = {{0, SDP_PT_PCMU, 8000, 1},     {6, SDP_PT_DVI4, 16000, 1},   {10, SDP_PT_L16, 44100, 2},
                   {18, SDP_PT_G729, 8000, 1},    {34, SDP_PT_H263, 90000, 255}, {17, SDP_PT_DVI4, 22050, 1}};
    for (auto s : statics) {
        int id;
        uint32_t clock;
        uint8_t ch;
        // Fatal on failure, since the three outputs are uninitialised and would be read just
        // below.
        ASSERT_TRUE(SdpPayload_static(s.number, &id, &clock, &ch)) << s.number;
        EXPECT_EQ(id, s.id);
        EXPECT_EQ(clock, s.clock);
        EXPECT_EQ(ch, s.channels);
    }
    int id;
    uint32_t clock;
    uint8_t ch;
    // 13 is comfort noise in the RTP audio/video profile but has no entry in this table; 96 opens
    // the dynamic range, which means nothing without an rtpmap.
    EXPECT_FALSE(SdpPayload_static(13, &id, &clock, &ch));
    EXPECT_FALSE(SdpPayload_static(96, &id, &clock, &ch));
}

TEST(SdpPayloads, StaticAndMappedAudio)
{
    // Four numbers give three entries: 0 and 8 are static and need no rtpmap, 101 is known through
    // its rtpmap, and 13 has neither a table entry nor a mapping and is dropped. The order of the
    // m= line is kept.
    auto p = payloads("m=audio 5004 RTP/AVP 0 8 101 13\na=rtpmap:101 telephone-event/8000\n");
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].encoding, SDP_PT_PCMU);
    EXPECT_EQ(p[1].encoding, SDP_PT_PCMA);
    EXPECT_EQ(p[2].encoding, SDP_PT_TELEPHONE_EVENT);
    EXPECT_EQ(p[2].payloadType, 101);
    // There is no fmtp line for 101, so the event range 0 to 15 is the default.
    EXPECT_EQ(p[2].opts.dtmf.first, 0);
    EXPECT_EQ(p[2].opts.dtmf.last, 15);
    for (auto& x : p) EXPECT_TRUE(x.present);
}

TEST(SdpPayloads, ChannelsFromTheRtpmap)
{
    auto p = payloads("m=audio 5004 RTP/AVP 96 97 98 99\na=rtpmap:96 L16/44100/2\na=rtpmap:97 L16/44100\n"
                      "a=rtpmap:98 L16/44100/256\na=rtpmap:99 opus/48000/2\n");
    // opus is not a known encoding name, so 99 is left out even though its rtpmap is well formed.
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].channels, 2);
    // An rtpmap without a channel count means one channel.
    EXPECT_EQ(p[1].channels, 1);
    EXPECT_EQ(p[2].channels, 255) << "a count whose low byte is 0 reads as 255";
}

TEST(SdpPayloads, NumbersPastSevenBitsAreNoRtpPayloadTypes)
{
    LogCapture log;
    // Cut to seven bits, 128 becomes 0 and 224 becomes 96. Both stand ahead of the genuine 0 and
    // 96 in the list, so a masked number would show up as a wrong encoding or an additional entry.
    auto p = payloads("m=audio 5004 RTP/AVP 128 0 224 96\na=rtpmap:128 PCMA/8000\na=rtpmap:224 G722/8000\n"
                      "a=rtpmap:96 telephone-event/8000\n");
    ASSERT_EQ(p.size(), 2u) << "128 would be sent as payload type 0";
    EXPECT_EQ(p[0].payloadType, 0);
    EXPECT_EQ(p[0].encoding, SDP_PT_PCMU);
    EXPECT_EQ(p[1].payloadType, 96);
    EXPECT_TRUE(log.contains("payload type 128"));
}

// H.264 fmtp values past their field are left out and the parameters after
// them still read; wrapped, each had read as another small value.
TEST(SdpPayloads, H264ValuesPastTheirFieldAreLeftOut)
{
    // The expected values are those of the options after parsing; 0 stands for a parameter that
    // was refused or not given.
    struct Case {
        const char* fmtp;
        uint32_t maxBr, maxMbps;
        uint16_t maxFs;
        uint8_t mode;
    };
    // max-br is stored times 12, so its limit lies below 32 bits: 357913941 * 12 = 4294967292
    // still fits, while 357913942 * 12 = 4294967304 would wrap to 8. In the first four rows the
    // bad value comes first, so the good one after it proves that parsing went on. The last row
    // holds the largest value each field takes.
    const Case cases[] = {
        {"max-fs=65537;packetization-mode=1", 0, 0, 0, 1},
        {"packetization-mode=257;max-fs=8160", 0, 0, 8160, 0},
        {"max-br=357913942;max-mbps=245760", 0, 245760, 0, 0},
        {"max-mbps=4294967296;max-fs=8160", 0, 0, 8160, 0},
        {"max-br=357913941;max-fs=65535;packetization-mode=255", 357913941u * 12, 0, 65535, 255},
    };
    for (const Case& c : cases) {
        SipH264Options o;
        // Parsing touches only the parameters it accepts, so the defaults must be in place first;
        // they are what a refused value leaves behind.
        SdpPayload_defaultH264(&o);
        // A value out of range is skipped and does not fail the parse, unlike an empty value,
        // which does.
        EXPECT_TRUE(SdpPayload_parseH264Fmtp(c.fmtp, uint32_t(strlen(c.fmtp)), &o)) << c.fmtp;
        EXPECT_EQ(o.maxBr, c.maxBr) << c.fmtp;
        EXPECT_EQ(o.maxMbps, c.maxMbps) << c.fmtp;
        EXPECT_EQ(o.maxFs, c.maxFs) << c.fmtp;
        EXPECT_EQ(o.packetizationMode, c.mode) << c.fmtp;
    }
}

// H.263, AAC and G.722.1 fmtp values past their field are left out with a
// debug line and the parameters after them still read. Wrapped, cif=257 read
// as MPI 1 and maxbr=65636 as 100; past 32 bits the rest of the text was lost.
TEST(SdpPayloads, H263AacAndG7221ValuesPastTheirFieldAreLeftOut)
{
    struct H263Case {
        const char* fmtp;
        uint16_t flags;
        uint8_t cifMpi;
        uint16_t maxbr;
        bool n;
    };
    // Each row holds at least one value out of range, because the log line is required for all of
    // them. 4294968016 is 2^32 + 720, so a wrapped height would pass for 1280x720; instead the
    // whole custom entry is dropped and no size flag is set. An unknown name such as foo has its
    // number checked as well.
    const uint16_t cif = SIP_H263_CIF, qcif = SIP_H263_QCIF, hd = SIP_H263_1280x720;
    const H263Case h263[] = {
        {"CIF=257;QCIF=2", qcif, 0, 0, false},
        {"CIF=255;maxbr=65636;N", cif, 255, 0, true},
        {"maxbr=65535;CIF=4294967296;N", 0, 0, 65535, true},
        {"CIF=2;custom=1280,720,256;QCIF=3", cif | qcif, 2, 0, false},
        {"custom=4294967296,720,1;CIF=1", cif, 1, 0, false},
        {"custom=1280,4294968016,1;N", 0, 0, 0, true},
        {"custom=1280,720,3;foo=99999999999;maxbr=3840", hd, 0, 3840, false},
    };
    for (const H263Case& c : h263) {
        // A fresh capture per row, so that the message of an earlier row cannot satisfy the check
        // of a later one.
        LogCapture log;
        SipH263Options o{};
        EXPECT_TRUE(SdpPayload_parseH263Fmtp(c.fmtp, uint32_t(strlen(c.fmtp)), &o)) << c.fmtp;
        EXPECT_EQ(o.flags, c.flags) << c.fmtp;
        // The mpi array is indexed by the bit position of a size's flag, which __builtin_ctz
        // computes; this works only for a constant with a single bit set.
        EXPECT_EQ(o.mpi[__builtin_ctz(SIP_H263_CIF)], c.cifMpi) << c.fmtp;
        EXPECT_EQ(o.maxbr, c.maxbr) << c.fmtp;
        EXPECT_EQ(o.n, c.n) << c.fmtp;
        EXPECT_TRUE(log.contains("H.263 fmtp value out of range")) << c.fmtp << "\n" << log.all();
    }

    struct AacCase {
        const char* fmtp;
        uint32_t profileLevelId, object, bitrate;
        bool cpresent;
    };
    // 30 is the default profile-level-id and shows where that parameter was refused. In the last
    // row cpresent is 2^32 + 1, which would wrap to 1 and read as true, the same as the default,
    // so there only the log line proves the refusal.
    const AacCase aac[] = {
        {"profile-level-id=4294967296;object=2;bitrate=64000;cpresent=0", 30, 2, 64000, false},
        {"profile-level-id=24;bitrate=99999999999;cpresent=0", 24, 0, 0, false},
        {"cpresent=4294967297;object=23", 30, 23, 0, true},
    };
    for (const AacCase& c : aac) {
        LogCapture log;
        SipAacOptions o;
        SdpPayload_defaultAac(&o);
        EXPECT_TRUE(SdpPayload_parseAacFmtp(c.fmtp, uint32_t(strlen(c.fmtp)), &o)) << c.fmtp;
        EXPECT_EQ(o.profileLevelId, c.profileLevelId) << c.fmtp;
        EXPECT_EQ(o.object, c.object) << c.fmtp;
        EXPECT_EQ(o.bitrate, c.bitrate) << c.fmtp;
        EXPECT_EQ(o.cpresent, c.cpresent) << c.fmtp;
        EXPECT_TRUE(log.contains("AAC fmtp value out of range")) << c.fmtp << "\n" << log.all();
        // A value that is present but too large must not be reported as a missing one.
        EXPECT_FALSE(log.contains("Missing value")) << c.fmtp;
    }

    LogCapture log;
    const char* g = "bitrate=4294967296";
    // The bitrate itself is the return value, so 0 means refused. 2^32 cut to 32 bits would be 0
    // too, which is why the log line is checked along with the result.
    EXPECT_EQ(SdpPayload_parseG7221Fmtp(g, uint32_t(strlen(g))), 0u);
    EXPECT_TRUE(log.contains("G.722.1 fmtp bitrate out of range")) << log.all();
    const char* top = "bitrate=4294967295";
    // The largest 32-bit value is still a valid rate and has to come through unchanged.
    EXPECT_EQ(SdpPayload_parseG7221Fmtp(top, uint32_t(strlen(top))), 4294967295u);
}

TEST(SdpPayloads, OutputRoomIsRespected)
{
    // All four types are known but only two fit. Running out of room is no failure: the helper
    // expects true, and the first entries are kept.
    auto p = payloads("m=audio 5004 RTP/AVP 0 8 9 18\n", 2);
    EXPECT_EQ(p.size(), 2u);
}

TEST(SdpPayloads, CodecOptionsFromFmtp)
{
    // 34 is static and gets its fmtp options without an rtpmap. The two G7221 entries differ only
    // in that 98 has no fmtp line, and the two H264 entries likewise set given options against
    // defaults.
    auto p = payloads("m=video 5004 RTP/AVP 96 97 98 99 100 34\na=rtpmap:96 H264/90000\n"
                      "a=fmtp:96 profile-level-id=42e01f;max-br=1000;sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==;"
                      "packetization-mode=1\n"
                      "a=rtpmap:97 H264/90000\na=rtpmap:98 G7221/16000\na=rtpmap:99 G7221/16000\na=fmtp:99 bitrate=24000\n"
                      "a=rtpmap:100 MP4A-LATM/90000\na=fmtp:100 profile-level-id=24;object=23;bitrate=64000;cpresent=0\n"
                      "a=fmtp:34 CIF=1;QCIF=2;custom=1280,720,3;custom=333,333,1;maxbr=3840;N\n");
    ASSERT_EQ(p.size(), 5u);
    const SipH264Options& h = p[0].opts.h264;
    // The six digits 42e01f split into profile 0x42, constraint byte 0xe0 and level 0x1f, which is
    // 31. Level 31 is the ninth in the level list, so its code is 15 + 7 * 8 = 71.
    EXPECT_EQ(h.profileIdc, 0x42);
    EXPECT_EQ(h.profileIop, 0xe0);
    EXPECT_EQ(h.levelCode, 71);
    // The fmtp value 1000 is held multiplied by 12; building an fmtp divides it again.
    EXPECT_EQ(h.maxBr, 12000u);
    EXPECT_EQ(h.packetizationMode, 1);
    // Payload 97 has no fmtp, so these are the defaults: level code 15 stands for level 10.
    const SipH264Options& def = p[1].opts.h264;
    EXPECT_EQ(def.profileIdc, 0x42);
    EXPECT_EQ(def.levelCode, 15);
    EXPECT_EQ(def.packetizationMode, 0);
    EXPECT_EQ(p[2].payloadType, 99) << "G7221 without fmtp is not listed";
    EXPECT_EQ(p[2].opts.g7221Bitrate, 24000u);
    EXPECT_EQ(p[3].opts.aac.profileLevelId, 24u);
    EXPECT_EQ(p[3].opts.aac.object, 23u);
    EXPECT_FALSE(p[3].opts.aac.cpresent);
    const SipH263Options& g = p[4].opts.h263;
    // The comparison is exact, so it also shows that custom=333,333, which is no known size, sets
    // no flag.
    EXPECT_EQ(g.flags, SIP_H263_CIF | SIP_H263_QCIF | SIP_H263_1280x720);
    EXPECT_EQ(g.mpi[__builtin_ctz(SIP_H263_QCIF)], 2);
    EXPECT_EQ(g.mpi[__builtin_ctz(SIP_H263_1280x720)], 3);
    EXPECT_EQ(g.maxbr, 3840);
    EXPECT_TRUE(g.n);
}

TEST(SdpPayloads, H264LevelsBothWays)
{
    // Codes start at 15 and rise by 7 per list position, whatever the gap between the level
    // numbers: 10 gives 15, 20 gives 43 and 51 gives 113. The order of this list is therefore part
    // of the check.
    const uint8_t idc[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51};
    for (uint32_t i = 0; i < sizeof idc; ++i) {
        EXPECT_EQ(SdpPayload_h264LevelCode(idc[i]), 15 + 7 * i);
        EXPECT_EQ(SdpPayload_h264LevelIdc(uint8_t(15 + 7 * i)), idc[i]);
    }
    // 10 is the answer for unknown input both ways, but with different meanings: as a code it
    // matches no listed level, as a level number it is the lowest one.
    EXPECT_EQ(SdpPayload_h264LevelCode(33), 10);
    EXPECT_EQ(SdpPayload_h264LevelIdc(16), 10);
    SipH264Options o;
    SdpPayload_defaultH264(&o);
    // Four digits instead of six: the parse still succeeds, but the level code becomes 10, the one
    // for an unrecognised level, and does not stay at the default 15.
    const char bad[] = "profile-level-id=42e0";
    ASSERT_TRUE(SdpPayload_parseH264Fmtp(bad, sizeof bad - 1, &o));
    EXPECT_EQ(o.levelCode, 10);
    // A name followed by = and nothing else makes the parse fail as a whole. The length passed
    // leaves out the terminating zero.
    const char noValue[] = "max-fs=;max-br=5";
    EXPECT_FALSE(SdpPayload_parseH264Fmtp(noValue, sizeof noValue - 1, &o));
}

// One row of the fmtp table. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores. In opts only the options of the row's own codec matter.
struct FmtpCase {
    const char* name;
    int encoding;
    int mediaType;
    SipCodecOptions opts;
    SipFmtpOptions o;
    const char* text;
};

class SdpFmtpBuild : public ::testing::TestWithParam<FmtpCase> {};

// Runs once per table row. The comparison is of the complete text, so parameter order and
// separators count, and a codec without options has to give an empty string.
TEST_P(SdpFmtpBuild, Writes)
{
    const FmtpCase& c = GetParam();
    SipMediaPayload p{};
    p.present = true;
    p.encoding = c.encoding;
    p.opts = c.opts;
    char out[512];
    ASSERT_TRUE(SdpPayload_buildFmtp(&p, c.mediaType, &c.o, out, sizeof out));
    EXPECT_STREQ(out, c.text);
}

// Starts from the defaults because the profile bytes are not set here: the 4280 at the start of
// the expected texts comes from them. maxBr is given in stored units, so 12000 is written as
// max-br=1000.
SipCodecOptions h264(uint8_t level, uint32_t maxBr, uint8_t mode)
{
    SipCodecOptions o{};
    SdpPayload_defaultH264(&o.h264);
    o.h264.levelCode = level;
    o.h264.maxBr = maxBr;
    o.h264.packetizationMode = mode;
    return o;
}

SipCodecOptions h263All()
{
    SipCodecOptions o{};
    // Clears bits 5, 9 and 11 and leaves 13 sizes set, which is the number of entries expected
    // when no level limits the list.
    o.h263.flags = 0xFFFF & ~0x0A20;
    for (auto& m : o.h263.mpi) m = 1;
    o.h263.maxbr = 5000;
    return o;
}

// A number that matches no branch, such as the 9 of the PCMU row, leaves the options zeroed.
SipCodecOptions simple(int which)
{
    SipCodecOptions o{};
    if (which == 0) o.g729AnnexB = true;
    if (which == 1) o.dtmf = {0, 15};
    if (which == 2) o.g7221Bitrate = 32000;
    // Only 30 and 2 appear in the expected text; the zero and the true value write nothing.
    if (which == 3) o.aac = {30, 0, 2, true};
    return o;
}

// For H.263 the last two option values limit what is written. Levels 10 and 20 each shorten the
// size list, while level 0 keeps it whole. A bit rate of 384000 lowers maxbr from 5000 to 3840,
// the rate divided by 100; a bit rate of 0 leaves 5000 alone.
const FmtpCase kFmtpCases[] = {
    {"H264Level31", SDP_PT_H264, SDP_MEDIA_VIDEO, h264(71, 12000, 1), {false, 0, 0},
     "profile-level-id=42801f;max-br=1000;packetization-mode=1"},
    {"H264SpaceSeparated", SDP_PT_H264, SDP_MEDIA_VIDEO, h264(15, 0, 0), {true, 0, 0}, "profile-level-id=42800a"},
    {"H263AllSizes", SDP_PT_H263, SDP_MEDIA_VIDEO, h263All(), {false, 0, 0},
     "custom=1280,1024,1;custom=1280,720,1;custom=1024,768,1;custom=1024,576,1;custom=800,600,1;cif4=1;"
     "custom=720,480,1;custom=640,480,1;custom=512,288,1;cif=1;custom=352,240,1;qcif=1;sqcif=1;maxbr=5000"},
    {"H263Level10", SDP_PT_H263, SDP_MEDIA_VIDEO, h263All(), {false, 10, 384000},
     "custom=1280,1024,1;custom=1024,768,1;custom=800,600,1;cif4=1;custom=640,480,1;custom=512,288,1;cif=1;"
     "qcif=1;sqcif=1;maxbr=3840"},
    {"H263Level20", SDP_PT_H263, SDP_MEDIA_VIDEO, h263All(), {false, 20, 0},
     "cif4=1;custom=512,288,1;cif=1;qcif=1;sqcif=1;maxbr=5000"},
    {"G729AnnexB", SDP_PT_G729, SDP_MEDIA_AUDIO, simple(0), {false, 0, 0}, "annexb=yes"},
    {"TelephoneEvent", SDP_PT_TELEPHONE_EVENT, SDP_MEDIA_AUDIO, simple(1), {false, 0, 0}, "0-15"},
    {"G7221", SDP_PT_G7221, SDP_MEDIA_AUDIO, simple(2), {false, 0, 0}, "bitrate=32000"},
    {"Aac", SDP_PT_MP4A_LATM, SDP_MEDIA_AUDIO, simple(3), {false, 0, 0}, "profile-level-id=30;object=2"},
    {"PcmuNone", SDP_PT_PCMU, SDP_MEDIA_AUDIO, simple(9), {false, 0, 0}, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, SdpFmtpBuild, ::testing::ValuesIn(kFmtpCases),
                         [](const ::testing::TestParamInfo<FmtpCase>& i) { return std::string(i.param.name); });

TEST(SdpCrypto, KeysFromInlineTexts)
{
    // 46 bytes for the 256-bit suite; an unknown suite counts as AES_CM_128_HMAC_SHA1_80.
    Decoded d = decode(desc(
        "m=audio 5004 RTP/SAVP 0\n"
        "a=crypto:1 AES_CM_256_HMAC_SHA1_80 inline:MjM0NTY3ODk6Ozw9Pj9AQUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eXw==|2^31|5:2\n"
        "a=crypto:2 NULL_CIPHER inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e;"
        "inline:ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGC KDR=2 WSH=64\n"
        "a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:AQIDBAUGBwgJCgsMDQ4P\n"
        "a=crypto:4 AES_CM_256_HMAC_SHA1_80 inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e\n"));
    ASSERT_NE(d.consumed, 0u);
    // Created after the decode, so the messages checked below come from reading the crypto
    // parameters and not from parsing the text.
    LogCapture log;
    SipCryptoBlock b{};
    SIPMEDIA_MD_getCryptoParams(&b, d.msg.get(), 0);
    // Lines whose keys are refused still take up their place, so the suite index keeps following
    // the order of the crypto lines.
    ASSERT_EQ(b.count, 4u);
    const SipCryptoSuite& s0 = b.suites[0];
    EXPECT_EQ(s0.suite, SIP_CRYPTO_AES_CM_256_HMAC_SHA1_80);
    // The 46 bytes run from 50 to 95: the first 32 are the key, 50 to 81, and the other 14 the
    // salt, 82 to 95. Checking both ends of each part would reveal a split at the wrong place.
    ASSERT_EQ(s0.remote[0].masterKeyLength, 32u);
    EXPECT_EQ(s0.remote[0].masterKey[0], 50);
    EXPECT_EQ(s0.remote[0].masterKey[31], 81);
    ASSERT_EQ(s0.remote[0].masterSaltLength, 14u);
    EXPECT_EQ(s0.remote[0].masterSalt[0], 82);
    EXPECT_EQ(s0.remote[0].masterSalt[13], 95);
    // The lifetime is kept as the exponent, 31 for 2^31, and 5:2 is an MKI of value 5 that is 2
    // bytes long.
    EXPECT_EQ(s0.remote[0].lifetime, 31);
    EXPECT_EQ(s0.remote[0].mki, 5u);
    EXPECT_EQ(s0.remote[0].mkiLength, 2);
    const SipCryptoSuite& s1 = b.suites[1];
    EXPECT_EQ(s1.suite, SIP_CRYPTO_AES_CM_128_HMAC_SHA1_80);
    EXPECT_TRUE(log.contains("Unknown crypto profile \"NULL_CIPHER\""));
    EXPECT_EQ(s1.remoteCount, 2u);
    // The second inline key starts at byte 101: 16 key bytes up to 116, then the salt from 117 to
    // 130.
    EXPECT_EQ(s1.remote[1].masterKey[0], 101);
    EXPECT_EQ(s1.remote[1].masterSalt[13], 130);
    EXPECT_EQ(s1.kdr, 2u);
    EXPECT_EQ(s1.wsh, 64u);
    // Too short for its suite: refused, left unset, never filled with stale bytes.
    EXPECT_EQ(b.suites[2].remote[0].masterKeyLength, 0u);
    // These 40 characters decode to 30 bytes, enough for a 128-bit suite but not for the 46 that
    // this one needs, so the required length has to follow the suite.
    EXPECT_EQ(b.suites[3].remote[0].masterKeyLength, 0u);
    EXPECT_TRUE(log.contains("refused"));
}

TEST(SdpCrypto, TooLongKeyIsRefused)
{
    std::string key(96, 'A');  // 72 bytes
    SipCryptoKey k{};
    EXPECT_FALSE(SipCrypto_decodeInlineKey(key.c_str(), SIP_CRYPTO_AES_CM_128_HMAC_SHA1_80, &k));
    EXPECT_EQ(k.masterKeyLength, 0u);
    // Four Base64 characters carry three bytes, so 92 and 96 are neighbouring lengths around the
    // limit. Bytes beyond the 30 that the suite uses are no reason for refusal by themselves.
    std::string ok(92, 'A');  // 69 bytes
    EXPECT_TRUE(SipCrypto_decodeInlineKey(ok.c_str(), SIP_CRYPTO_AES_CM_128_HMAC_SHA1_80, &k));
}

TEST(SdpCrypto, BuiltAttributeDecodesToTheSameKeys)
{
    SipCryptoSuite s{};
    s.suite = SIP_CRYPTO_AES_CM_128_HMAC_SHA1_32;
    s.tag = 3;
    s.localCount = 2;
    for (int k = 0; k < 2; ++k) {
        // Each key and salt gets its own run of values, so mixing up the two keys, or a key with
        // its salt, changes the expected text.
        for (int i = 0; i < 16; ++i) s.local[k].masterKey[i] = uint8_t(k * 40 + i);
        for (int i = 0; i < 14; ++i) s.local[k].masterSalt[i] = uint8_t(200 + k + i);
        s.local[k].masterKeyLength = 16;
        s.local[k].masterSaltLength = 14;
    }
    // Only the first key has a lifetime and only the second an MKI, so the text shows each
    // optional part without the other: |2^20 and |7:1.
    s.local[0].lifetime = 20;
    s.local[1].mki = 7;
    s.local[1].mkiLength = 1;
    s.flags = SDP_CRYPTO_UNENCRYPTED_SRTP;
    std::unique_ptr<SdpMsg> m(new SdpMsg);
    SdpMsg_init(m.get());
    SdpAttrSet set{};
    // The attribute's texts live in the message's pool, so the message must be initialised first,
    // outlive the set, and supply the same pool to the writing and the lookup below.
    ASSERT_TRUE(SdpAttr_addCrypto(&set, &s, &m->pool));
    char buf[512];
    StrBuf sb;
    StrBuf_init(&sb, buf, sizeof buf);
    SdpAttr_writeSet(&set, &sb, &m->pool);
    EXPECT_EQ(std::string(buf), "a=crypto:3 AES_CM_128_HMAC_SHA1_32 inline:AAECAwQFBgcICQoLDA0OD8jJysvMzc7P0NHS09TV|2^20;"
                                "inline:KCkqKywtLi8wMTIzNDU2N8nKy8zNzs/Q0dLT1NXW|7:1 UNENCRYPTED_SRTP\r\n");
    SipCryptoKey back{};
    ASSERT_TRUE(SipCrypto_decodeInlineKey(SdpAttr_findCrypto(&set, &m->pool, 0)->keys[1].key, s.suite, &back));
    EXPECT_EQ(memcmp(back.masterKey, s.local[1].masterKey, 16), 0);
    EXPECT_EQ(memcmp(back.masterSalt, s.local[1].masterSalt, 14), 0);
}

TEST(SdpMediaDirection, FromAttributesAndConnection)
{
    struct {
        const char* media;
        const char* session;
        int dir;
    } cases[] = {
        {"m=audio 5004 RTP/AVP 0\nc=IN IP4 0.0.0.0\na=recvonly\n", "", SDP_DIR_SENDONLY},
        {"m=audio 5004 RTP/AVP 0\nc=IN IP4 0.0.0.0\na=inactive\n", "", SDP_DIR_INACTIVE},
        {"m=audio 5004 RTP/AVP 0\na=recvonly\n", "", SDP_DIR_RECVONLY},
        {"m=audio 5004 RTP/AVP 0\n", "a=inactive\n", SDP_DIR_INACTIVE},
        {"m=audio 5004 RTP/AVP 0\n", "", SDP_DIR_SENDRECV},
    };
    for (auto& c : cases) {
        Decoded d = decode(desc(std::string(c.session) + c.media));
        ASSERT_NE(d.consumed, 0u) << c.media;
        EXPECT_EQ(SdpMsg_MD_getDirection(d.msg.get(), 0), c.dir) << c.session << c.media;
    }
}

TEST(SdpMediaSession, BandwidthInKilobitsPastThirtyTwoBitsOfBits)
{
    // 4294968 kbit/s is past what 32 bits of bit/s hold: the most, not 704 bit/s.
    Decoded d = decode(desc("m=audio 5004 RTP/AVP 0\nb=AS:4294968\nm=audio 5006 RTP/AVP 0\nb=AS:4294967\n"));
    ASSERT_NE(d.consumed, 0u);
    std::unique_ptr<SipMediaSession> s(new SipMediaSession);
    SIPMEDIA_getMediaDescriptions(s.get(), d.msg.get());
    ASSERT_EQ(s->mediaCount, 2u);
    EXPECT_EQ(s->media[0].bandwidth, UINT32_MAX);
    // The largest kilobit value whose product still fits in 32 bits, so it is multiplied exactly
    // and not replaced by the maximum.
    EXPECT_EQ(s->media[1].bandwidth, 4294967000u);
}

// A credential reaches the ICE record whole or not at all: cut to the record's
// room, it never matched the peer's and the checks failed without a word.
TEST(SdpMediaSession, IceCredentialsAreWholeOrRefused)
{
    const std::string pwd(SDP_ICE_PWD_MAX, 'p');
    // The two lengths sit on either side of the limit: the longest allowed ufrag must arrive
    // complete, and one character more must leave the field empty. The password is at its own
    // limit in both rounds.
    for (uint32_t len : {uint32_t(SDP_ICE_UFRAG_MAX), uint32_t(SDP_ICE_UFRAG_MAX + 1)}) {
        LogCapture log;
        const std::string ufrag(len, 'u');
        Decoded d = decode(desc("m=audio 5004 RTP/AVP 0\na=ice-ufrag:" + ufrag + "\na=ice-pwd:" + pwd + "\n"));
        ASSERT_NE(d.consumed, 0u);
        SipIceRemoteMedia ice{};
        // No RTP address is passed; the credentials are read without it.
        SIPMEDIA_MD_getIceParams(&ice, nullptr, d.msg.get(), 0);
        if (len <= SDP_ICE_UFRAG_MAX) {
            EXPECT_EQ(ice.ufrag, ufrag);
            EXPECT_EQ(ice.pwd, pwd);
        } else {
            EXPECT_STREQ(ice.ufrag, "");
            EXPECT_TRUE(log.contains("ufrag too long")) << log.all();
        }
    }
}

TEST(SdpMediaSession, FillsEveryKind)
{
    Decoded d = decode(readFile(std::string(SDP_CORPUS_DIR) + "/softphone_ice_srtp.sdp"));
    ASSERT_NE(d.consumed, 0u);
    std::unique_ptr<SipMediaSession> s(new SipMediaSession);
    SIPMEDIA_getMediaDescriptions(s.get(), d.msg.get());
    ASSERT_EQ(s->mediaCount, 2u);
    const SipMediaDescr& a = s->media[0];
    EXPECT_EQ(a.kind, SIP_KIND_RTP);
    EXPECT_FALSE(a.disabled);
    EXPECT_EQ(a.direction, SDP_DIR_SENDRECV);
    EXPECT_EQ(a.bandwidth, 64000u);
    EXPECT_STREQ(a.label, "main-audio");
    EXPECT_EQ(a.payloadCount, 4u);
    EXPECT_EQ(NetAddr_getPort(&a.rtpAddr), 50000);
    EXPECT_EQ(NetAddr_getPort(&a.rtcpAddr), 50001);
    char text[64];
    NetAddr_toString(&a.rtpAddr, false, text, sizeof text);
    EXPECT_STREQ(text, "203.0.113.7");
    // Keys are stored beside the media records, not inside them, under the same index as the media
    // line.
    EXPECT_EQ(s->crypto[0].count, 2u);
    EXPECT_EQ(s->crypto[0].suites[1].remote[0].masterKeyLength, 32u);
    const SipMediaDescr& v = s->media[1];
    EXPECT_EQ(v.direction, SDP_DIR_SENDONLY);
    EXPECT_EQ(v.bandwidth, 1024000u);
    EXPECT_EQ(v.rtcpFb, SDP_RTCPFB_PLI | SDP_RTCPFB_FIR);
    EXPECT_TRUE(v.rtcpMux);
    ASSERT_EQ(v.extHeaderCount, 2u);
    EXPECT_EQ(v.extHeaders[0].type, SDP_EXTHDR_STREAM_ID);
    EXPECT_EQ(v.extHeaders[0].direction, SDP_DIR_SENDONLY);
    EXPECT_EQ(v.extHeaders[1].type, SDP_EXTHDR_VAD_LEVEL);
    EXPECT_EQ(v.contentCount, 1u);
    EXPECT_EQ(v.content[0], 3);
    EXPECT_EQ(NetAddr_getPort(&v.rtcpAddr), 50003) << "without an rtcp attribute RTCP is on the next port";

    SipIceRemoteMedia ice{};
    // The return value is the number of candidates, the same as candidateCount.
    EXPECT_EQ(SIPMEDIA_MD_getIceParams(&ice, &a.rtpAddr, d.msg.get(), 0), 4u);
    EXPECT_STREQ(ice.ufrag, "Fq3g");
    EXPECT_STREQ(ice.pwd, "Vv2LJqHpTzQb6cNs8rXkYdE0");
    ASSERT_EQ(ice.candidateCount, 4u);
    EXPECT_EQ(ice.candidates[1].type, SDP_CAND_SRFLX);
    // Socket addresses hold the port in network byte order, so it is converted before comparing.
    // The related port of the server-reflexive candidate equals the media's RTP port.
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&ice.candidates[1].related)->sin_port), 50000);
    EXPECT_EQ(ice.candidates[3].component, 2u);

    Decoded x = decode(readFile(std::string(SDP_CORPUS_DIR) + "/ix_and_bfcp.sdp"));
    ASSERT_NE(x.consumed, 0u);
    // The same record is filled again without being cleared by the caller, so the call itself must
    // replace the counts and kinds left from the description before.
    SIPMEDIA_getMediaDescriptions(s.get(), x.msg.get());
    ASSERT_EQ(s->mediaCount, 3u);
    EXPECT_EQ(s->media[0].kind, SIP_KIND_IX);
    ASSERT_EQ(s->media[0].ixCount, 2u);
    EXPECT_EQ(s->media[0].ix[1].protocol, 2);
    EXPECT_EQ(s->media[0].setup, 2);
    EXPECT_EQ(s->media[1].kind, SIP_KIND_BFCP);
    EXPECT_EQ(s->media[1].floorctrl[0], 2);
    EXPECT_EQ(s->media[1].floorId, 3u);
    EXPECT_EQ(s->media[1].connection, 1);
    EXPECT_TRUE(s->media[2].disabled);
    EXPECT_FALSE(NetAddr_isSet(&s->media[2].rtpAddr)) << "a disabled media line has no RTP address";

    Decoded msrp = decode(readFile(std::string(SDP_CORPUS_DIR) + "/rfc4975_msrp.sdp"));
    ASSERT_NE(msrp.consumed, 0u);
    SIPMEDIA_getMediaDescriptions(s.get(), msrp.msg.get());
    EXPECT_EQ(s->media[0].kind, SIP_KIND_MSRP);
    EXPECT_STREQ(s->media[0].acceptSubtype[1], "plain");
    // The session id and the port are both taken from the MSRP path.
    EXPECT_STREQ(s->media[0].pathSessionId, "2s93i93idd");
    EXPECT_EQ(s->media[0].pathPort, 7394u);
}

TEST(SdpCreate, BuildsWhatItReadsBack)
{
    Decoded d = decode(readFile(std::string(SDP_CORPUS_DIR) + "/softphone_ice_srtp.sdp"));
    ASSERT_NE(d.consumed, 0u);
    std::unique_ptr<SipMediaSession> s(new SipMediaSession);
    SIPMEDIA_getMediaDescriptions(s.get(), d.msg.get());
    // Offer our own keys: the remote ones become local.
    for (uint32_t i = 0; i < s->mediaCount; ++i)
        for (uint32_t k = 0; k < s->crypto[i].count; ++k) {
            SipCryptoSuite& cs = s->crypto[i].suites[k];
            cs.localCount = cs.remoteCount;
            // Copies the whole array, unused slots included, so local and remote must keep the
            // same element type and size.
            memcpy(cs.local, cs.remote, sizeof cs.local);
        }
    // One entry per possible media line. The trailing parentheses zero them all, so media after
    // the first have no candidates or credentials.
    std::unique_ptr<SipIceLocalMedia[]> ice(new SipIceLocalMedia[SIP_MEDIA_MAX_ENTRIES]());
    SipIceLocalMedia& im = ice[0];
    im.candidateCount = 1;
    strcpy(im.candidates[0].foundation, "1");
    im.candidates[0].component = 1;
    // The ICE formula for a host candidate: 126 * 2^24 + 65535 * 2^8 + (256 - 1), with 1 being the
    // component set above.
    im.candidates[0].priority = 2130706431;
    im.candidates[0].type = 1;
    auto* sa = reinterpret_cast<sockaddr_in*>(&im.candidates[0].addr);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(50000);
    inet_pton(AF_INET, "10.1.2.3", &sa->sin_addr);
    strcpy(im.ufrag, "abcd");
    strcpy(im.pwd, "0123456789abcdefghijkl");
    SipSdpOptions o{};
    o.sessionId = 99;
    o.sessionVersion = 3;
    // Given in bit/s and written in kbit/s, hence b=AS:2048 below.
    o.bandwidth = 2048000;
    o.crypto = true;
    o.useCandidates = true;
    std::unique_ptr<SdpMsg> out(new SdpMsg);
    ASSERT_TRUE(SIPMEDIA_createSdp(out.get(), s.get(), &o, ice.get()));
    std::unique_ptr<SipSdpContent> content(new SipSdpContent);
    ASSERT_TRUE(SIPMEDIA_encodeSdp(content.get(), out.get()));
    EXPECT_STREQ(content->contentType, "application/sdp");
    const std::string text(content->text, content->length);
    // A search limited to position 0, which makes this a test of the prefix.
    EXPECT_EQ(text.rfind("v=0\r\no=sovrak 99 3 IN IP4 ", 0), 0u) << text;
    EXPECT_NE(text.find("b=AS:2048\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("m=audio 50000 RTP/SAVP 0 8 9 101\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a=fmtp:101 0-15\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a=candidate:1 1 UDP 2130706431 10.1.2.3 50000 typ host\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a=ice-ufrag:abcd\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a=fmtp:96 profile-level-id=42801f;max-br=1000;packetization-mode=1\r\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("a=rtcp-fb:* nack pli\r\na=rtcp-fb:* ccm fir\r\n"), std::string::npos) << text;

    // What we write we read back the same.
    Decoded again = decode(text);
    ASSERT_NE(again.consumed, 0u) << text;
    // Encoding the decoded text must give identical bytes, so nothing is lost or reordered in a
    // second pass.
    EXPECT_EQ(encode(again.msg.get()), text);
    std::unique_ptr<SipMediaSession> s2(new SipMediaSession);
    SIPMEDIA_getMediaDescriptions(s2.get(), again.msg.get());
    ASSERT_EQ(s2->mediaCount, 2u);
    EXPECT_EQ(s2->media[1].direction, SDP_DIR_SENDONLY);
    EXPECT_EQ(s2->media[0].payloadCount, 4u);
    ASSERT_EQ(s2->crypto[0].count, 2u);
    // The written keys were the local ones and come back as remote. They can be compared with the
    // first record's remote keys because those were copied into local above.
    EXPECT_EQ(memcmp(s2->crypto[0].suites[1].remote[0].masterKey, s->crypto[0].suites[1].remote[0].masterKey, 32), 0);
}

TEST(SdpCreate, TenMediaAtMostAndTooBigForTheContent)
{
    std::unique_ptr<SdpMsg> m(new SdpMsg);
    SdpMsg_init(m.get());
    SdpMediaArgs a{};
    a.mediaType = "audio";
    a.port = 5004;
    a.transport = SDP_TRANSPORT_RTP_AVP;
    // The return value is the index of the new media line, and -1 once the message is full.
    for (int i = 0; i < SDP_MAX_MEDIA; ++i) EXPECT_EQ(SdpMsg_addMedia(m.get(), &a), i);
    EXPECT_EQ(SdpMsg_addMedia(m.get(), &a), -1);

    std::unique_ptr<SdpMsg> big(new SdpMsg);
    SdpMsg_init(big.get());
    SdpMsg_setVersion(big.get());
    SdpAddr addr;
    SdpAddr_init(&addr);
    // Five values of 4000 letters ask for about 20000 characters of text, more than the content
    // record takes. Encoding has to fail and log it, not deliver a shortened description.
    for (int i = 0; i < 5; ++i) SdpAttr_addGeneric(&big->extra.attrs, "x", std::string(4000, 'y').c_str(), &big->pool);
    std::unique_ptr<SipSdpContent> content(new SipSdpContent);
    LogCapture log;
    EXPECT_FALSE(SIPMEDIA_encodeSdp(content.get(), big.get()));
    EXPECT_TRUE(log.contains("SIPMEDIA: sdp bigger than max content"));
}

TEST(SdpRedaction, LogsHoldNoKeysOrPasswords)
{
    const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e";  // bytes 1..30
    const std::string shortKey = "AQIDBAUGBwgJCgsMDQ4P";
    const std::string text = desc("k=clear:TopSecretSessionKey\n"
                                  "m=audio 5004 RTP/SAVP 0\nk=base64:TWVkaWFLZXlTZWNyZXQ=\n"
                                  "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|2^31\n"
                                  "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" + shortKey + "\n"
                                  "a=ice-ufrag:Fq3g\na=ice-pwd:Vv2LJqHpTzQb6cNs8rXkYdE0\n"
                                  "a=rtcp-fb:x nack\n"  // a failing line: error and dump
                                  "m=audio 80 RTP/AVP 0\n");  // a failing media line: dump again
    // Has to exist before the decode, since the two failing lines make the decoder itself log and
    // dump.
    LogCapture log;
    Decoded d = decode(text);
    ASSERT_NE(d.consumed, 0u);
    SdpMsg_dump(d.msg.get());
    std::unique_ptr<SipMediaSession> s(new SipMediaSession);
    SIPMEDIA_getMediaDescriptions(s.get(), d.msg.get());
    // Shows that the key really was read; without this and the two checks below, the search for
    // secrets could pass merely because nothing was processed or logged.
    ASSERT_EQ(s->crypto[0].suites[0].remote[0].masterKeyLength, 16u);
    ASSERT_TRUE(log.contains("SdpMsg_dump"));
    // The crypto line itself stays visible in the dump, with its lifetime but nothing between
    // inline: and the bar.
    ASSERT_TRUE(log.contains("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:|2^31")) << log.all();
    std::string bytes;
    // The decoded form of key, bytes 1 to 30. The list below looks for its 16 key bytes and 14
    // salt bytes in raw form, for the start of the key in hexadecimal, and for the first Base64
    // characters, which would catch a key that was logged only in part.
    for (int i = 1; i <= 30; ++i) bytes += char(i);
    const std::string secrets[] = {key, shortKey, "TopSecretSessionKey", "TWVkaWFLZXlTZWNyZXQ=",
                                   "Vv2LJqHpTzQb6cNs8rXkYdE0", bytes.substr(0, 16), bytes.substr(16),
                                   "0102030405060708", "AQIDBAUG"};
    for (const auto& secret : secrets) EXPECT_FALSE(log.contains(secret)) << secret << "\n" << log.all();
}
