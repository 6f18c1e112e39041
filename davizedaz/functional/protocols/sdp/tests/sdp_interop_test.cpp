// Differential parse against GStreamer's SDP parser, an independent reading
// of the same texts: where both accept, the fields agree.
#include <gst/gst.h>
#include <gst/sdp/gstsdpmessage.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdp_test_util.h"

using namespace sdptest;

namespace {

// One description as a list of "field=value" texts, in order.
using Fields = std::vector<std::string>;

// Turns a null C string into empty text, because building a std::string from null is undefined.
// The helpers for both parsers use it, so a field one side leaves null compares equal to one the
// other holds as "".
std::string s(const char* t) { return t ? t : ""; }

// "name" and "value" of one written attribute line.
void splitAttr(const std::string& line, std::string* name, std::string* value)
{
    // The line must end in CR LF, as the writer leaves it: "a=mid:0\r\n" has 9 characters, and the
    // 5 taken from offset 2 are "mid:0". A bare LF would cost the value its last character.
    std::string body = line.substr(2, line.size() - 4);  // past "a=", before CR LF
    // Only the first colon splits, so the value of "fingerprint:sha-256 FA:14" keeps its own
    // colons. Without a colon the whole body becomes the name and the value is empty, which is the
    // same pair a bare "name:" gives.
    size_t colon = body.find(':');
    *name = body.substr(0, colon);
    *value = colon == std::string::npos ? "" : body.substr(colon + 1);
}

// Sends each record through the codec's own writer and splits the line again, so the comparison
// covers the stored value together with its written form. The entries come in the order the
// iterator returns the records, and the prefix tells the media description they belong to.
void ourAttrs(SdpMsg* m, const SdpAttrSet* set, const std::string& prefix, Fields* f)
{
    SdpAttrIter it;
    SdpAttr_iterInit(&it, set, &m->pool);
    while (SdpAttrRecord* r = SdpAttr_iterNext(&it)) {
        // The buffer is set up anew for each record, so the text taken below is that one line and
        // not the lines so far.
        char buf[1024];
        StrBuf sb;
        StrBuf_init(&sb, buf, sizeof buf);
        SdpAttr_write(r, &sb);
        std::string name, value;
        splitAttr(std::string(buf, StrBuf_length(&sb)), &name, &value);
        f->push_back(prefix + "a=" + name + "|" + value);
    }
}

// Gives an address in the form gaddr builds from GStreamer's strings. A network or address type
// code outside the ones named here prints "?", which then shows up as a difference in the
// comparison.
std::string addr(const SdpAddr& a)
{
    std::string out = a.netType == 0 ? "IN" : "?";
    out += std::string(" ") + (a.addrType == 0 ? "IP4" : a.addrType == 1 ? "IP6" : "?") + " " + s(a.addr);
    // Here -1 stands for no TTL, while gaddr takes 0 for none, its argument being unsigned. A
    // stored TTL of 0 would print "/0" on this side only.
    if (a.ttl != -1) out += "/" + std::to_string(a.ttl);
    return out;
}

// Flattens our decoded message in the order theirs uses: version, origin, name, connection,
// bandwidth, attributes, then the same again under each media line. The lists are compared by
// position, so a field added, moved or reworded here needs the same change in theirs.
Fields ours(SdpMsg* m)
{
    Fields f;
    f.push_back("v=" + std::to_string(m->version));
    f.push_back("o=" + s(m->origin.user) + " " + std::to_string(m->origin.sessionId) + " " +
                std::to_string(m->origin.sessionVersion) + " " + addr(m->origin.addr));
    f.push_back("s=" + s(m->name));
    // The connection is optional, so its flag bit decides whether it is listed at all. The
    // matching test in theirs is a non-null address.
    if (m->flags & SDP_BIT(SDP_LINE_C)) f.push_back("c=" + addr(m->conn));
    // Our message has one session bandwidth, whereas theirs lists as many as GStreamer holds, so a
    // text with two session-level b= lines would compare unequal.
    if (m->flags & SDP_BIT(SDP_LINE_B)) f.push_back("b=" + s(m->bw.modifier) + ":" + std::to_string(m->bw.value));
    // No t=: GStreamer 1.22 keeps none of them (times_len stays 0), so the
    // times are checked against the texts in the tests below instead.
    ourAttrs(m, &m->extra.attrs, "", &f);
    for (uint32_t i = 0; i < m->mediaCount; ++i) {
        const SdpMedia& md = m->media[i];
        std::string line = "m=" + s(md.line.mediaTypeText) + " " + std::to_string(md.line.port) + "/" +
                           std::to_string(md.line.portCount) + " " + s(md.line.transportText);
        bool star = md.line.formatCount == 1 && md.line.formats[0] == '*' && md.line.formatKind != SDP_FMT_RTP;
        for (uint32_t k = 0; k < md.line.formatCount; ++k)
            line += " " + (star ? std::string("*") : std::to_string(md.line.formats[k]));
        f.push_back(line);
        // The prefix keeps equal lines at different levels apart: "a=sendrecv" reads "a=sendrecv|"
        // for the session and "m0.a=sendrecv|" for the first media description.
        std::string p = "m" + std::to_string(i) + ".";
        if (md.flags & SDP_BIT(SDP_LINE_C)) f.push_back(p + "c=" + addr(md.conn));
        for (uint32_t k = 0; k < md.bwCount; ++k)
            f.push_back(p + "b=" + s(md.bw[k].modifier) + ":" + std::to_string(md.bw[k].value));
        ourAttrs(m, &md.attrs, p, &f);
    }
    return f;
}

// Counterpart of addr for GStreamer's text fields. A TTL of 0 means none was given and adds
// nothing.
std::string gaddr(const char* net, const char* type, const char* a, guint ttl)
{
    std::string out = s(net) + " " + s(type) + " " + s(a);
    if (ttl) out += "/" + std::to_string(ttl);
    return out;
}

// Gives the attribute value as GStreamer read it, except that a candidate's third field is put in
// upper case to match our writer. In "1 1 udp 2130706431" the blanks are at 1 and 3, so characters
// 4 to 6 become "UDP".
std::string gvalue(const GstSDPAttribute* a)
{
    std::string v = a->value ? a->value : "";
    // Our writer spells the candidate transport "UDP" whatever its case.
    if (a->key && strcmp(a->key, "candidate") == 0) {
        // If either blank is missing sp2 ends up as npos, and the short value is returned
        // unchanged.
        size_t sp1 = v.find(' '), sp2 = sp1 == std::string::npos ? sp1 : v.find(' ', sp1 + 1);
        if (sp2 != std::string::npos)
            for (size_t i = sp2 + 1; i < v.size() && v[i] != ' '; ++i) v[i] = char(toupper(static_cast<unsigned char>(v[i])));
    }
    return v;
}

// Reads the GStreamer message into the same list, in the same order and wording as ours. Call it
// only after a successful parse, which the tests assert through gstOk.
Fields theirs(const GstSDPMessage* g)
{
    Fields f;
    f.push_back("v=" + s(gst_sdp_message_get_version(g)));
    const GstSDPOrigin* o = gst_sdp_message_get_origin(g);
    // GStreamer keeps the session id and version as text while ours are numbers printed again, so
    // a value with leading zeros would differ. The 0 passed for the TTL leaves it out, as an
    // origin has none.
    f.push_back("o=" + s(o->username) + " " + s(o->sess_id) + " " + s(o->sess_version) + " " +
                gaddr(o->nettype, o->addrtype, o->addr, 0));
    f.push_back("s=" + s(gst_sdp_message_get_session_name(g)));
    const GstSDPConnection* c = gst_sdp_message_get_connection(g);
    if (c->address) f.push_back("c=" + gaddr(c->nettype, c->addrtype, c->address, c->ttl));
    for (guint i = 0; i < gst_sdp_message_bandwidths_len(g); ++i) {
        const GstSDPBandwidth* b = gst_sdp_message_get_bandwidth(g, i);
        f.push_back("b=" + s(b->bwtype) + ":" + std::to_string(b->bandwidth));
    }
    for (guint i = 0; i < gst_sdp_message_attributes_len(g); ++i) {
        const GstSDPAttribute* a = gst_sdp_message_get_attribute(g, i);
        f.push_back("a=" + s(a->key) + "|" + gvalue(a));
    }
    for (guint i = 0; i < gst_sdp_message_medias_len(g); ++i) {
        const GstSDPMedia* md = gst_sdp_message_get_media(g, i);
        // A port count of 0 is raised to 1, so "m=audio 8000" reads "8000/1" on both sides, while
        // "49170/2" keeps its 2.
        std::string line = "m=" + s(gst_sdp_media_get_media(md)) + " " + std::to_string(gst_sdp_media_get_port(md)) +
                           "/" + std::to_string(std::max(1u, gst_sdp_media_get_num_ports(md))) + " " +
                           s(gst_sdp_media_get_proto(md));
        for (guint k = 0; k < gst_sdp_media_formats_len(md); ++k) line += " " + s(gst_sdp_media_get_format(md, k));
        f.push_back(line);
        std::string p = "m" + std::to_string(i) + ".";
        // GStreamer holds a list of connections per media description and ours a single one, so a
        // second c= line would show as an extra entry here.
        for (guint k = 0; k < gst_sdp_media_connections_len(md); ++k) {
            const GstSDPConnection* mc = gst_sdp_media_get_connection(md, k);
            f.push_back(p + "c=" + gaddr(mc->nettype, mc->addrtype, mc->address, mc->ttl));
        }
        for (guint k = 0; k < gst_sdp_media_bandwidths_len(md); ++k) {
            const GstSDPBandwidth* b = gst_sdp_media_get_bandwidth(md, k);
            f.push_back(p + "b=" + s(b->bwtype) + ":" + std::to_string(b->bandwidth));
        }
        for (guint k = 0; k < gst_sdp_media_attributes_len(md); ++k) {
            const GstSDPAttribute* a = gst_sdp_media_get_attribute(md, k);
            f.push_back(p + "a=" + s(a->key) + "|" + gvalue(a));
        }
    }
    return f;
}

// Runs both parsers over one text and keeps the two results side by side. The unique_ptr inside
// Decoded rules out copying and the declared destructor suppresses moving, so the GStreamer
// message is freed exactly once.
struct Both {
    Decoded our;
    GstSDPMessage* gst = nullptr;
    bool gstOk = false;
    explicit Both(const std::string& text) : our(decode(text))
    {
        gst_sdp_message_new(&gst);
        // The outcome is only recorded here. The tests check it, and consumed on our side, before
        // they read fields from either message.
        gstOk = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), guint(text.size()), gst) ==
                GST_SDP_OK;
    }
    ~Both() { gst_sdp_message_free(gst); }
};

// Puts one field on a line, so that a failed comparison prints as a line by line difference.
std::string join(const Fields& f)
{
    std::string out;
    for (const auto& x : f) out += x + "\n";
    return out;
}

class GstEnv : public ::testing::Environment {
public:
    // GStreamer has to be initialised before its other functions are used, and gtest runs this
    // before the first test.
    void SetUp() override { gst_init(nullptr, nullptr); }
};
// The initialiser registers the environment before main starts the tests. gtest takes ownership of
// the object, so nothing here deletes it.
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new GstEnv);

// Descriptions in the shapes softphones and browsers send (bare LF line ends,
// session-level ICE, bundles, SSRC lines, trickle options).
const char* const kHandWritten[] = {
    "v=0\no=- 4611731400430051336 2 IN IP4 127.0.0.1\ns=-\nt=0 0\na=group:BUNDLE 0 1\na=msid-semantic: WMS\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 103 9 0 8 106 105 13 110 112 113 126\nc=IN IP4 0.0.0.0\n"
    "a=rtcp:9 IN IP4 0.0.0.0\na=ice-ufrag:khLS\na=ice-pwd:cxLzteJaJBou3DspNaPsJhlQ\na=ice-options:trickle\n"
    "a=fingerprint:sha-256 FA:14:42:3B:C7:97:1B:E8:AE:0C:2E:CE:AD:9A:4E:CB\na=setup:actpass\na=mid:0\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\na=sendrecv\na=rtcp-mux\na=rtpmap:111 opus/48000/2\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\na=rtpmap:0 PCMU/8000\n"
    "a=ssrc:1001 cname:Qm9vZ3Jh\n"
    "a=candidate:842163049 1 udp 1677729535 198.51.100.5 61665 typ srflx raddr 10.0.0.5 rport 61665 generation 0\n"
    "a=candidate:1 1 udp 2122260223 10.0.0.5 61666 typ host generation 0 network-id 1 network-cost 10\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\nc=IN IP4 0.0.0.0\na=mid:1\na=rtpmap:96 VP8/90000\na=rtcp-fb:96 goog-remb\n"
    "a=rtcp-fb:96 transport-cc\na=rtcp-fb:96 ccm fir\na=rtcp-fb:96 nack\na=rtcp-fb:96 nack pli\n"
    "a=rtpmap:97 rtx/90000\na=fmtp:97 apt=96\n",

    "v=0\r\no=Z 0 0 IN IP4 192.168.1.20\r\ns=Z\r\nc=IN IP4 192.168.1.20\r\nt=0 0\r\n"
    "m=audio 8000 RTP/AVP 8 0 3 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:3 GSM/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=sendrecv\r\n",

    "v=0\r\no=user1 53655765 2353687637 IN IP4 10.10.10.10\r\ns=-\r\nc=IN IP4 10.10.10.10\r\nb=AS:384\r\nt=0 0\r\n"
    "m=audio 6000 RTP/SAVP 9 0 101\r\nb=TIAS:64000\r\na=rtpmap:9 G722/8000\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e|2^31\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\n"
    "m=video 6002 RTP/SAVP 126 97\r\nb=TIAS:320000\r\na=rtpmap:126 H264/90000\r\n"
    "a=fmtp:126 profile-level-id=42e01f;packetization-mode=1\r\na=rtpmap:97 H263-1998/90000\r\n"
    "a=fmtp:97 CIF=1;QCIF=1\r\na=content:main\r\na=label:11\r\na=rtcp-fb:* nack pli\r\n"
    "m=application 6004 UDP/BFCP *\r\na=floorctrl:c-s\r\na=confid:1\r\na=userid:2\r\na=floorid:1 mstrm:11\r\n"
    "a=setup:actpass\r\na=connection:new\r\n",

    "v=0\r\no=- 1 1 IN IP6 2001:db8::1\r\ns=call\r\ni=info\r\nu=http://example.com/\r\ne=a@example.com\r\n"
    "p=+1 555 0100\r\nc=IN IP6 2001:db8::1\r\nt=3034423619 3042462419\r\nr=604800 3600 0 90000\r\n"
    "z=2882844526 -1h 2898848070 0\r\nk=clear:secret\r\na=recvonly\r\nm=audio 49170/2 RTP/AVP 0\r\n"
    "i=voice\r\nk=base64:c2VjcmV0\r\n",
};

} // namespace

TEST(SdpInterop, CanonicalCorpusAgrees)
{
    for (const std::string& name : corpusFiles()) {
        Both b(readFile(std::string(SDP_CORPUS_DIR) + "/" + name));
        // A consumed count of 0 means our decoder refused the description. These checks end the
        // test, as there would be no fields to compare, whereas a mere difference below lets the
        // loop go on to the next file.
        ASSERT_NE(b.our.consumed, 0u) << name;
        ASSERT_TRUE(b.gstOk) << name;
        EXPECT_EQ(join(ours(b.our.msg.get())), join(theirs(b.gst))) << name;
        const std::string text = readFile(std::string(SDP_CORPUS_DIR) + "/" + name);
        for (uint32_t i = 0; i < b.our.msg->timeCount; ++i) {
            // The line ends on both sides make the search match a whole line: without them "t=0 0"
            // would also be found in "t=0 01".
            std::string t = "\r\nt=" + std::to_string(b.our.msg->times[i].start) + " " +
                            std::to_string(b.our.msg->times[i].stop) + "\r\n";
            EXPECT_NE(text.find(t), std::string::npos) << name;
        }
    }
}

TEST(SdpInterop, HandWrittenAgree)
{
    // These texts are not in the writer's layout, so only the fields are compared and not the
    // bytes. The text itself serves as the failure message because there is no file name.
    for (const char* text : kHandWritten) {
        Both b(text);
        ASSERT_NE(b.our.consumed, 0u) << text;
        ASSERT_TRUE(b.gstOk) << text;
        EXPECT_EQ(join(ours(b.our.msg.get())), join(theirs(b.gst))) << text;
    }
}

// Where the two parsers part, and the rule on our side that decides it.
struct Divergence {
    // Becomes part of the gtest name, so it has to be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    // Null marks the description that the test builds itself.
    const char* text;
    // Looked for in the log directly after "Error: ", so it has to match the start of the message
    // but need not be all of it.
    const char* rule;
};

// The table below stores this string's c_str(), so it must be defined above the table and live as
// long. Initialisers within one source file run in order of definition.
const std::string kLongUfrag = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
                               "m=audio 5004 RTP/AVP 0\r\na=ice-ufrag:" +
                               std::string(257, 'u') + "\r\na=ice-pwd:cxLzteJaJBou3DspNaPsJhlQ\r\n";

const Divergence kDivergences[] = {
    // Connection addresses are IP literals; a host name fails the c= line, and
    // without a connection the media line has none (validation).
    {"HostNameInConnection",
     "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 media.example.com\r\nt=0 0\r\n"
     "m=audio 5004 RTP/AVP 0\r\n",
     "SDP addr is hostname"},
    // Media ports 1 to 1023 other than 9 are refused.
    {"WellKnownPort",
     "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 554 RTP/AVP 0\r\n",
     "Port number not within valid range"},
    // Numbers are never wrapped into their field: a BFCP conference id past
    // 32 bits fails its line.
    {"ConfidPast32Bits",
     "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
     "m=application 6004 UDP/BFCP *\r\na=floorctrl:c-s\r\na=confid:4294967297\r\na=userid:2\r\n",
     "Invalid confid format"},
    // An ICE credential longer than the ICE records hold fails its line.
    {"UfragPastTheIceRecord", kLongUfrag.c_str(), "ufrag too long"},
    // At most ten media descriptions.
    {"EleventhMedia", nullptr, "Too many media descrs in message"},
};

class SdpInteropDivergence : public ::testing::TestWithParam<Divergence> {};

// GStreamer must accept the text and our log must name the rule. Where our side still returns a
// message, its fields must also differ from GStreamer's, which shows that the rule had an effect
// on the result.
TEST_P(SdpInteropDivergence, IsDecidedByOurRule)
{
    const Divergence& d = GetParam();
    std::string text;
    if (d.text) {
        text = d.text;
    } else {
        text = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";
        // Eleven media lines on ports 5000, 5002 and so on up to 5020, clear of the refused range
        // 1 to 1023, so the port rule does not get in before the count.
        for (int i = 0; i < 11; ++i) text += "m=audio " + std::to_string(5000 + 2 * i) + " RTP/AVP 0\r\n";
    }
    // The capture has to exist before Both, whose constructor does the decoding.
    LogCapture log;
    Both b(text);
    ASSERT_TRUE(b.gstOk);
    EXPECT_TRUE(log.contains(std::string("Error: ") + d.rule)) << log.all();
    if (b.our.consumed) {
        EXPECT_NE(join(ours(b.our.msg.get())), join(theirs(b.gst)));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SdpInteropDivergence, ::testing::ValuesIn(kDivergences),
                         [](const ::testing::TestParamInfo<Divergence>& i) { return std::string(i.param.name); });

// Both ways: what we write GStreamer reads field for field, and GStreamer's
// text of a corpus description is one we read the same.
TEST(SdpInterop, EachReadsTheOthersText)
{
    for (const std::string& name : corpusFiles()) {
        Both b(readFile(std::string(SDP_CORPUS_DIR) + "/" + name));
        ASSERT_NE(b.our.consumed, 0u);
        // The text is allocated by GStreamer and belongs to the caller. Both decodes a copy of its
        // own, so it can be freed straight away.
        gchar* gtext = gst_sdp_message_as_text(b.gst);
        Both back(gtext);
        g_free(gtext);
        ASSERT_NE(back.our.consumed, 0u) << name;
        // Both lists come from our decoder, one from GStreamer's text and one from the file, so
        // differences in how GStreamer lays out its lines do not matter, only the fields do.
        EXPECT_EQ(join(ours(back.our.msg.get())), join(ours(b.our.msg.get()))) << name;
    }
}
