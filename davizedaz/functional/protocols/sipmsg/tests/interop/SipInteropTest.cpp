// The codec beside two independent SIP parsers from Debian (osip and sofia):
// on the corpus they agree on accept or reject and on the values of the start
// line, Via, From, To, CSeq, Call-ID and Contact; our encoded messages are
// read by both and by tshark without a malformed packet. The outside
// libraries are C; ours are C++ symbols, so nothing can clash at link time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>

#include "../SipCorpus.h"
#include "../SipTestUtil.h"

namespace {

// Each parser's reading of a message is reduced to a verdict and a map of named values, and
// compare() sets our map against that of each other parser. The three readers must use the same
// keys and the same forms, such as lower-case hosts and an empty text for a missing port.
// Differences listed in kKnown are tolerated, and known() marks in g_used which entries were
// needed. The first test reads the corpus files, the second our encodings of them, and the last
// wraps those encodings in a capture for tshark.
struct Fields {
    bool accepted = false;
    std::map<std::string, std::string> values;
};

// A std::string can't be built from a null pointer, so null becomes an empty text. An absent field
// and an empty one therefore compare as equal.
std::string str(const char* s) { return s ? s : ""; }
std::string num(long v) { return std::to_string(v); }

std::string lower(std::string s)
{
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char above 0x7F can have.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(tolower(c)); });
    return s;
}

Fields ours(const std::string& text)
{
    Fields f;
    auto d = siptest::newDecoder();
    auto r = siptest::frame(d.get(), text);
    // Anything but a complete message counts as refused, including a text that the framer finds
    // too short.
    if (r.result != SIP_PARTIAL_COMPLETE) return f;
    f.accepted = true;
    // The message lives inside d, so its values are copied into the map before d is destroyed at
    // the return.
    const SipMsg* m = &d->msg;
    auto& v = f.values;
    if (m->bIsRequest) {
        v["method"] = str(m->line.req.method);
        v["ruri.user"] = str(m->line.req.url.user);
        v["ruri.host"] = lower(str(m->line.req.url.host));
        // The other parsers give the port as text, empty if there is none, so a negative port must
        // not be written as a number.
        v["ruri.port"] = m->line.req.url.port < 0 ? "" : num(m->line.req.url.port);
    } else {
        v["status"] = num(m->line.status.statusCode);
    }
    if (const SipHdrSlot* via = SipMsg_getHeaderAt(m, SIPHDR_VIA, 0)) {
        v["via.transport"] = lower(str(via->via.transport));
        v["via.host"] = lower(str(via->via.host));
        // The port is used only if this bit of flags is set; otherwise it reads as absent.
        v["via.port"] = (via->via.flags & 8) ? num(via->via.port) : "";
        v["via.branch"] = str(SipParams_getValue(&via->via.params, &m->pool, "branch", SIP_PARAM_MODE_HEADER));
    }
    for (auto id : {SIPHDR_FROM, SIPHDR_TO}) {
        const char* p = id == SIPHDR_FROM ? "from" : "to";
        if (const SipHdrSlot* h = SipMsg_getHeader(m, id)) {
            v[std::string(p) + ".user"] = str(h->nameAddr.nameAddr.url.user);
            v[std::string(p) + ".host"] = lower(str(h->nameAddr.nameAddr.url.host));
            v[std::string(p) + ".tag"] =
                str(SipParams_getValue(&h->nameAddr.params, &m->pool, "tag", SIP_PARAM_MODE_HEADER));
        }
    }
    if (const SipHdrSlot* c = SipMsg_getHeader(m, SIPHDR_CSEQ)) {
        v["cseq.number"] = num(c->cseq.number);
        v["cseq.method"] = str(c->cseq.method);
    }
    if (const SipHdrSlot* c = SipMsg_getHeader(m, SIPHDR_CALL_ID)) v["call-id"] = str(c->text.text);
    if (const SipHdrSlot* c = SipMsg_getHeaderAt(m, SIPHDR_CONTACT, 0)) {
        if (c->contact.bStar) {
            // A star contact sets the host alone, with no user or port key, and the other two
            // readers do the same.
            v["contact.host"] = "*";
        } else {
            v["contact.user"] = str(c->contact.nameAddr.url.user);
            v["contact.host"] = lower(str(c->contact.nameAddr.url.host));
            v["contact.port"] = c->contact.nameAddr.url.port < 0 ? "" : num(c->contact.nameAddr.url.port);
        }
    }
    return f;
}

// Returns the value of the first parameter with this name, ignoring case. A parameter without a
// value and a missing one both give an empty text.
std::string osipParam(osip_list_t* params, const char* name)
{
    for (int i = 0; i < osip_list_size(params); ++i) {
        auto* p = static_cast<osip_generic_param_t*>(osip_list_get(params, i));
        if (p && p->gname && strcasecmp(p->gname, name) == 0) return str(p->gvalue);
    }
    return "";
}

Fields osip(const std::string& text)
{
    Fields f;
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return f;
    if (osip_message_parse(m, text.data(), text.size()) != 0) {
        // The init call has already allocated the message, so it must be freed after a failed
        // parse too.
        osip_message_free(m);
        return f;
    }
    f.accepted = true;
    auto& v = f.values;
    if (MSG_IS_REQUEST(m)) {
        v["method"] = str(m->sip_method);
        if (m->req_uri) {
            v["ruri.user"] = str(m->req_uri->username);
            v["ruri.host"] = lower(str(m->req_uri->host));
            v["ruri.port"] = str(m->req_uri->port);
        }
    } else {
        v["status"] = num(m->status_code);
    }
    osip_via_t* via = nullptr;
    if (osip_message_get_via(m, 0, &via) >= 0 && via) {
        v["via.transport"] = lower(str(via->protocol));
        v["via.host"] = lower(str(via->host));
        v["via.port"] = str(via->port);
        v["via.branch"] = osipParam(&via->via_params, "branch");
    }
    // make_pair turns the names into plain character pointers, which gives both pairs one type and
    // lets them share a list.
    for (auto pair : {std::make_pair("from", m->from), std::make_pair("to", m->to)}) {
        if (!pair.second) continue;
        std::string p = pair.first;
        // The URL can be null while the header is present, so the tag is read outside this check.
        if (pair.second->url) {
            v[p + ".user"] = str(pair.second->url->username);
            v[p + ".host"] = lower(str(pair.second->url->host));
        }
        v[p + ".tag"] = osipParam(&pair.second->gen_params, "tag");
    }
    if (m->cseq) {
        // The number is held as text here. Converting it and printing it again drops leading
        // zeros, so 0001 matches our 1.
        v["cseq.number"] = num(strtol(str(m->cseq->number).c_str(), nullptr, 10));
        v["cseq.method"] = str(m->cseq->method);
    }
    // osip splits a Call-ID at the @, so abc@host arrives as abc and host and is joined again
    // before the comparison.
    if (m->call_id) v["call-id"] = str(m->call_id->number) + (m->call_id->host ? "@" + str(m->call_id->host) : "");
    osip_contact_t* c = nullptr;
    if (osip_message_get_contact(m, 0, &c) >= 0 && c) {
        // osip reports a star contact through the display name, so this is looked at before the
        // URL.
        if (c->displayname && strcmp(c->displayname, "*") == 0) {
            v["contact.host"] = "*";
        } else if (c->url) {
            v["contact.user"] = str(c->url->username);
            v["contact.host"] = lower(str(c->url->host));
            v["contact.port"] = str(c->url->port);
        }
    }
    osip_message_free(m);
    return f;
}

Fields sofia(const std::string& text)
{
    Fields f;
    msg_t* msg = msg_make(sip_default_mclass(), 0, text.data(), ssize_t(text.size()));
    if (!msg) return f;
    sip_t* sip = sip_object(msg);
    // A message counts as refused if it has no SIP view, is marked with an error, or has neither a
    // request line nor a status line.
    if (!sip || sip->sip_error || (!sip->sip_request && !sip->sip_status)) {
        msg_destroy(msg);
        return f;
    }
    f.accepted = true;
    auto& v = f.values;
    if (sip->sip_request) {
        v["method"] = str(sip->sip_request->rq_method_name);
        v["ruri.user"] = str(sip->sip_request->rq_url->url_user);
        v["ruri.host"] = lower(str(sip->sip_request->rq_url->url_host));
        v["ruri.port"] = str(sip->sip_request->rq_url->url_port);
    } else {
        v["status"] = num(sip->sip_status->st_status);
    }
    if (sip->sip_via) {
        std::string proto = str(sip->sip_via->v_protocol);
        // The protocol includes name and version: in SIP/2.0/UDP the last slash is at index 7, so
        // the text from 8 on is UDP. Without a slash, rfind gives npos, and adding 1 wraps to 0,
        // which keeps the whole text.
        v["via.transport"] = lower(proto.substr(proto.rfind('/') + 1));
        v["via.host"] = lower(str(sip->sip_via->v_host));
        v["via.port"] = str(sip->sip_via->v_port);
        v["via.branch"] = str(sip->sip_via->v_branch);
    }
    for (auto pair : {std::make_pair("from", sip->sip_from), std::make_pair("to", sip->sip_to)}) {
        if (!pair.second) continue;
        std::string p = pair.first;
        v[p + ".user"] = str(pair.second->a_url->url_user);
        v[p + ".host"] = lower(str(pair.second->a_url->url_host));
        v[p + ".tag"] = str(pair.second->a_tag);
    }
    if (sip->sip_cseq) {
        v["cseq.number"] = num(long(sip->sip_cseq->cs_seq));
        v["cseq.method"] = str(sip->sip_cseq->cs_method_name);
    }
    if (sip->sip_call_id) v["call-id"] = str(sip->sip_call_id->i_id);
    if (sip->sip_contact) {
        if (sip->sip_contact->m_url->url_type == url_any) {
            v["contact.host"] = "*";
        } else {
            v["contact.user"] = str(sip->sip_contact->m_url->url_user);
            v["contact.host"] = lower(str(sip->sip_contact->m_url->url_host));
            v["contact.port"] = str(sip->sip_contact->m_url->url_port);
        }
    }
    // The strings read above belong to the message, so it is destroyed only after they are copied.
    msg_destroy(msg);
    return f;
}

// Where a parser is known to read a message otherwise, and the rule of ours that decides.
struct KnownDifference {
    // Matched as a prefix of the name given to compare(), so one entry also covers the encoded
    // form of the file.
    const char* file;
    const char* parser;
    const char* field;  // "accept" for the verdict
    const char* rule;
};
const KnownDifference kKnown[] = {
    {"bad_statuscode.sip", "osip", "accept", "a status code must lie in 100..699"},
    {"bad_statuscode.sip", "sofia", "accept", "a status code must lie in 100..699"},
    {"refer.sip", "osip", "via.host", "hosts are kept as written, an IPv6 reference with its brackets"},
    {"refer.sip", "osip", "contact.host", "hosts are kept as written, an IPv6 reference with its brackets"},
};

// Runs parallel to kKnown, entry for entry. known() sets the flags, and CorpusReadAlike reads them
// after its last file.
bool g_used[sizeof kKnown / sizeof kKnown[0]] = {};

bool known(const std::string& file, const char* parser, const std::string& field)
{
    for (size_t i = 0; i < sizeof kKnown / sizeof kKnown[0]; ++i) {
        const auto& k = kKnown[i];
        // rfind with position 0 tests for a prefix: "refer.sip (encoded)" matches refer.sip. The
        // search ends at the first match, so a duplicate entry would stay unmarked and fail the
        // check in CorpusReadAlike.
        if (file.rfind(k.file, 0) == 0 && strcmp(parser, k.parser) == 0 && field == k.field) {
            g_used[i] = true;
            return true;
        }
    }
    return false;
}

class SipInterop : public ::testing::Test {
protected:
    // osip needs its parser set up before the first parse; doing it per suite covers all the tests
    // of this fixture.
    static void SetUpTestSuite() { parser_init(); }
};

// The first set of fields must be ours, since its keys decide what is compared. A value found only
// by the other parser is not reported.
void compare(const std::string& file, const Fields& a, const Fields& b, const char* parser)
{
    if (a.accepted != b.accepted) {
        // known() is asked only once the verdicts differ, so an entry is marked as used only by a
        // real difference. The comparison ends here because the refusing side has no values.
        EXPECT_TRUE(known(file, parser, "accept")) << file << ": " << parser << (b.accepted ? " accepts" : " refuses");
        return;
    }
    // Two refusals agree and leave nothing to compare.
    if (!a.accepted) return;
    for (const auto& kv : a.values) {
        auto it = b.values.find(kv.first);
        // A missing key gets a text of its own, so it differs from a key that is present but
        // empty.
        std::string theirs = it == b.values.end() ? "<absent>" : it->second;
        // The order matters: known() runs only if the values differ, and otherwise its mark would
        // keep outdated entries alive.
        if (theirs != kv.second && !known(file, parser, kv.first))
            ADD_FAILURE() << file << ": " << kv.first << " ours '" << kv.second << "' " << parser << " '" << theirs
                          << "'";
    }
}

TEST_F(SipInterop, CorpusReadAlike)
{
    auto files = siptest::corpusFiles();
    // With no files the loop below would compare nothing, so a minimum number is required first.
    ASSERT_GE(files.size(), 10u);
    for (const auto& file : files) {
        std::string text = siptest::readCorpusFile(file);
        Fields o = ours(text);
        compare(file, o, osip(text), "osip");
        compare(file, o, sofia(text), "sofia");
    }
    // Every entry of the table names a difference that still exists.
    for (size_t i = 0; i < sizeof kKnown / sizeof kKnown[0]; ++i)
        EXPECT_TRUE(g_used[i]) << kKnown[i].file << " " << kKnown[i].parser << " " << kKnown[i].field;
}

TEST_F(SipInterop, OurEncodingsReadAlike)
{
    for (const auto& file : siptest::corpusFiles()) {
        // Files with this prefix need not decode, so there may be no message to encode.
        if (file.rfind("bad_", 0) == 0) continue;
        auto d = siptest::newDecoder();
        ASSERT_EQ(siptest::frame(d.get(), siptest::readCorpusFile(file)).result, SIP_PARTIAL_COMPLETE) << file;
        std::string encoded = siptest::encode(&d->msg);
        Fields o = ours(encoded);
        ASSERT_TRUE(o.accepted) << file;
        // The addition goes at the end of the name because known() compares its start.
        compare(file + " (encoded)", o, osip(encoded), "osip");
        compare(file + " (encoded)", o, sofia(encoded), "sofia");
    }
}

// Every encoded corpus message in a UDP datagram of a capture file, read by tshark.
TEST_F(SipInterop, TsharkFindsNoMalformedPacket)
{
    if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
    // mkstemp writes the final name into this array, so it can't be a constant string.
    char path[] = "/tmp/sipinteropXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The stream takes over fd, so the fclose below closes both.
    FILE* out = fdopen(fd, "wb");
    // This is the pcap file header, written in host byte order, which the reader recognises from
    // the first word. On a little-endian host the second word puts major version 2 before minor
    // version 4.
    const uint32_t global[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};  // raw IPv4 link type
    fwrite(global, 1, sizeof global, out);
    int packets = 0;
    for (const auto& file : siptest::corpusFiles()) {
        if (file.rfind("bad_", 0) == 0) continue;
        auto d = siptest::newDecoder();
        ASSERT_EQ(siptest::frame(d.get(), siptest::readCorpusFile(file)).result, SIP_PARTIAL_COMPLETE);
        std::string sipText = siptest::encode(&d->msg);
        // 28 bytes hold an IPv4 header of 20 and a UDP header of 8. They start as zero, which the
        // checksum below needs for its own field, and a UDP checksum left at zero means none was
        // computed.
        std::string ip(28, '\0');
        // The length has 16 bits, so the SIP text may have at most 65507 bytes. A text of 500
        // gives 528, stored as the bytes 0x02 and 0x10.
        uint16_t total = uint16_t(28 + sipText.size());
        // Version 4 with a header of five 32-bit words; further down, 17 is the protocol number of
        // UDP.
        ip[0] = 0x45;
        ip[2] = char(total >> 8);
        ip[3] = char(total & 0xff);
        ip[8] = 64;
        ip[9] = 17;
        const unsigned char src[] = {127, 0, 0, 1};
        memcpy(&ip[12], src, 4);
        memcpy(&ip[16], src, 4);
        uint32_t sum = 0;
        // The header is summed as big-endian 16-bit words, after all its other fields are set. For
        // a total length of 528 the sum is 0x18523, folding the carry gives 0x8524, and the
        // complement stored is 0x7ADB.
        for (int i = 0; i < 20; i += 2) sum += (uint8_t(ip[i]) << 8) | uint8_t(ip[i + 1]);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        ip[10] = char(~sum >> 8);
        ip[11] = char(~sum & 0xff);
        // Both ports are 5060, the standard SIP port, by which tshark picks its SIP decoder.
        ip[20] = char(5060 >> 8);
        ip[21] = char(5060 & 0xff);
        ip[22] = char(5060 >> 8);
        ip[23] = char(5060 & 0xff);
        // The UDP length counts its own header but not the IP header: 508 for a text of 500 bytes.
        uint16_t udpLen = uint16_t(8 + sipText.size());
        ip[24] = char(udpLen >> 8);
        ip[25] = char(udpLen & 0xff);
        std::string packet = ip + sipText;
        // The packet number serves as the seconds of the timestamp. Captured and original length
        // are equal, so no packet looks cut off.
        const uint32_t record[] = {uint32_t(packets), 0, uint32_t(packet.size()), uint32_t(packet.size())};
        fwrite(record, 1, sizeof record, out);
        fwrite(packet.data(), 1, packet.size(), out);
        ++packets;
    }
    // The file must be closed before tshark opens it, or buffered packets could still be missing.
    fclose(out);
    auto run = [&](const std::string& filter) {
        // One line is printed per matching packet, so the line count is the number of matches. The
        // filter stands in single quotes and must not contain one.
        std::string cmd = "tshark -n -r " + std::string(path) + " -Y '" + filter + "' 2>/dev/null | wc -l";
        FILE* p = popen(cmd.c_str(), "r");
        int n = -1;
        // An unreadable count becomes -1, which equals neither expected number.
        if (p && fscanf(p, "%d", &n) != 1) n = -1;
        if (p) pclose(p);
        return n;
    };
    // This count also shows that tshark read the capture. A failed run prints no lines and would
    // satisfy the 0 expected next.
    EXPECT_EQ(run("sip"), packets);
    EXPECT_EQ(run("_ws.malformed || _ws.expert.severity >= error"), 0);
    unlink(path);
}

}  // namespace
