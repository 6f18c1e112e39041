// The record families: golden bytes of the cases that pin a layout, a round
// trip plus free of every record filled through its own routine, and the
// notification for every event value.
#include "LogCapture.h"
#include "XdrTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>

namespace {

using namespace qmxtest;
using qmx::CppXdr;

// Fixture for the record tests, with a fresh log for each. Known layouts go through golden(), and
// every record type goes through roundTrip() with generated contents. Where the codec handles a
// record in one step, the same input is also run through a visitor limited to the field-by-field
// path, and both results must agree.
class XdrRecords : public ::testing::Test {
protected:
    void SetUp() override { resetLogging(); }
    void TearDown() override { qmx::LoggerRepository::clearRepository(); }
};

// Encodes, checks the bytes, decodes them, checks the re-encoding, frees both.
template <typename T>
void golden(T& value, const char* hex, const std::function<void(T&)>& check = nullptr) {
    const QByteArray bytes = encode(value);
    // Both sides are turned into hex text so that a mismatch shows the bytes, with the type's name
    // beside them.
    EXPECT_EQ(hexOf(bytes), hexOf(hexBytes(hex))) << qmx::getQmxType<T>(nullptr);
    qmx::CppXdrSizer z;
    z.handle(nullptr, value);
    EXPECT_EQ(z.getSize(), static_cast<uint32_t>(bytes.size()));
    Decoded<T> back(bytes);
    // ASSERT_TRUE leaves only golden(), so the calling test goes on after a failed decode, and
    // check() is not run on a half-filled record.
    ASSERT_TRUE(back.ok);
    // Comparing the bytes again covers the fields that check() does not look at.
    EXPECT_EQ(encode(back.value), bytes);
    if (check) check(back.value);
}

TEST_F(XdrRecords, CommonRecords) {
    qmx_map_t empty{};
    golden(empty, "00 00 00 04 00 00 00 00");

    qmx_map_item_t item{};
    item.key = ustr("a");
    golden(item, "00 00 00 10 00 00 00 01 00 00 00 01 61 00 00 00 00 00 00 00");
    release(item);

    qmx_client_attr_t attr{};
    attr.credentials.domain = ustr("a");
    // The body is 36 bytes: the empty map takes 4 + 4 and the credentials 4 + 24. Inside the
    // credentials are the kind, the domain in 12 bytes, the absent trustedCA and the reserved
    // word; this kind adds nothing in between.
    golden(attr,
           "00 00 00 24  00 00 00 04 00 00 00 00  00 00 00 18  00 00 00 00  00 00 00 01 00 00 00 01 61 00 00 00"
           "00 00 00 00  00 00 00 00");
    EXPECT_EQ(encode(attr).size(), 40);
    release(attr);

    qmx_variant_t v{};
    v.datatype = QMX_DATATYPE_NETADDR;
    v.u.netaddrvalue = ipv4("192.0.2.1", 5060);
    // The kind is followed directly by the address's own words, with no length word around them: 4
    // + 4 + 4 + 4 = 16.
    golden<qmx_variant_t>(v, "00 00 00 10 00 00 00 06 00 00 00 02 00 00 13 C4 C0 00 02 01", [](qmx_variant_t& b) {
        EXPECT_EQ(b.datatype, QMX_DATATYPE_NETADDR);
        EXPECT_EQ(reinterpret_cast<sockaddr_in&>(b.u.netaddrvalue).sin_port, htons(5060));
    });
    v.datatype = QMX_DATATYPE_DOUBLE;
    v.u.dvalue = 1.5;
    // A double is its eight IEEE 754 bytes, highest first; 1.5 is 3F F8 followed by six zero
    // bytes.
    golden(v, "00 00 00 0C 00 00 00 01 3F F8 00 00 00 00 00 00");
    v.datatype = QMX_DATATYPE_LONG;
    v.u.lvalue = -2;
    // A signed long takes one word on the wire, so -2 is FF FF FF FE.
    golden(v, "00 00 00 08 00 00 00 02 FF FF FF FE");
    // An unknown kind has no known value to visit, so the writer throws and the reader refuses the
    // same number below.
    v.datatype = static_cast<qmx_data_type_t>(9);
    qmx::CppXdrWriter w;
    EXPECT_THROW(w.handle(nullptr, v), CppXdr::CppXdrError);
    EXPECT_FALSE(Decoded<qmx_variant_t>(hexBytes("00 00 00 04 00 00 00 09")).ok);

    qmx_version_t ver{1, 2, 3, 4, 5, nullptr};
    golden(ver, "00 00 00 18 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 00");

    qmx_string_list_t sl{};
    unsigned char* strings[2] = {ustr("x"), nullptr};
    sl.strings_count = 2;
    sl.strings = strings;
    // A null entry keeps its place as an absent string: count (4), "x" (12) and the word 0 (4)
    // make 20 bytes.
    golden(sl, "00 00 00 14 00 00 00 02 00 00 00 01 00 00 00 01 78 00 00 00 00 00 00 00");
    // The array lives on the stack, so only the one allocated string is freed and the list is not
    // passed to release().
    std::free(strings[0]);
}

TEST_F(XdrRecords, Credentials) {
    qmx_credentials_t c{};
    c.creds_type = QMX_CREDS_CERTS;
    uint8_t cert[1] = {0xAA}, key[2] = {0xBB, 0xCC};
    c.u.certs.client_cert = {1, cert};
    c.u.certs.key = {2, key};
    // The certificates sit in a structure of their own: client_cert and key each take a length
    // word, a byte count and data padded to four, 12 bytes apiece, hence 0x18. With kind, two
    // absent strings and the reserved word the body is 4 + 4 + 4 + 28 + 4 = 44.
    golden(c,
           "00 00 00 2C 00 00 00 02 00 00 00 00 00 00 00 00  00 00 00 18  00 00 00 08 00 00 00 01 AA 00 00 00"
           "00 00 00 08 00 00 00 02 BB CC 00 00  00 00 00 00");
    // An unknown kind neither encodes nor decodes; the free visitor still frees domain and trustedCA.
    c.creds_type = static_cast<qmx_creds_type_t>(3);
    qmx::CppXdrWriter w;
    EXPECT_THROW(w.handle(nullptr, c), CppXdr::CppXdrError);
    // Kind 3 comes first in the bytes, yet both strings after it are decoded before the kind is
    // refused. The failed record therefore owns "d" and "t", which a release has to cover.
    Decoded<qmx_credentials_t> bad(
        hexBytes("00 00 00 1C 00 00 00 03 00 00 00 01 00 00 00 01 64 00 00 00 00 00 00 01 00 00 00 01 74 00 00 00"));
    EXPECT_FALSE(bad.ok);
    EXPECT_STREQ(reinterpret_cast<char*>(bad.value.domain), "d");
    EXPECT_STREQ(reinterpret_cast<char*>(bad.value.trustedCA), "t");
}

TEST_F(XdrRecords, NeighbourRecords) {
    qmx_nghbr_t n{};
    Decoded<qmx_nghbr_t> empty(QByteArray{});
    // length, mask, two ids, physaddr, netaddr, three strings, mtu, sys_cap, phy_layer, tags,
    // device_info, trust, cos, tlvs, port status, two address lists, reserved
    EXPECT_EQ(encode(n).size(), 4 + 4 + 16 + 12 + 8 + 12 + 4 + 24 + 28 + 8 + 44 + 4 + 4 + 8 + 4 + 16 + 4);
    n.net_addr = ipv4("192.0.2.1", 5060);
    n.addresses.addrs_count = 1;
    // The list borrows the record's own net_addr, so this record must not be passed to release(),
    // which would free a pointer that was never allocated.
    n.addresses.addrs = &n.net_addr;
    const QByteArray bytes = encode(n);
    Decoded<qmx_nghbr_t> back(bytes);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.value.addresses.addrs_count, 1u);
    EXPECT_TRUE(qmx_netaddr_eq(&back.value.addresses.addrs[0], &n.net_addr));
    EXPECT_TRUE(dump(n).contains("    addresses = {\n        addrs = [\n            addr_port = 5060\n            addr = 0xc0000201\n"));
}

TEST_F(XdrRecords, LocationRecords) {
    // Entries of CAtypes 3, 128 and 3: all kept, index 3 is the last, one report for 128.
    qmx_loc_civic_t civic{};
    std::memcpy(civic.country_code, "US", 2);
    qmx_loc_catype_t entries[3] = {};
    entries[0].catype = 3;
    entries[0].u.strvalue = ustr("first");
    // CAtype 128 is reported but not refused, so the decode succeeds and the entry stays in the
    // list with its value.
    entries[1].catype = 128;
    entries[1].datatype = QMX_DATATYPE_ULONG;
    entries[1].u.lvalue = 9;
    entries[2].catype = 3;
    entries[2].datatype = QMX_DATATYPE_USHORT;
    civic.catypes_count = 3;
    civic.catypes = entries;
    const QByteArray bytes = encode(civic);
    // The two country letters follow the record's length word directly, padded to four bytes and
    // without a length of their own.
    EXPECT_EQ(hexOf(bytes.mid(4, 4)), "55 53 00 00");
    Decoded<qmx_loc_civic_t> back(bytes);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.value.catypes_count, 3);
    // The index points into the decoded array and does not copy entries, so its pointers are valid
    // only as long as that array. When a CAtype repeats, the later entry overwrites the earlier
    // one: index 3 leads to the third entry, not to "first".
    EXPECT_EQ(back.value.index[3], &back.value.catypes[2]);
    EXPECT_EQ(back.value.catypes[1].u.lvalue, 9u);
    EXPECT_EQ(CaptureBackend::messages("error"), QStringList{"Unknown location civic entry type 128"});
    std::free(entries[0].u.strvalue);

    // datatype 4: an 8-byte hyper named "lvalue"; datatype 7: nothing.
    qmx_loc_catype_t e{};
    e.catype = 1;
    e.datatype = QMX_DATATYPE_ULONG;
    e.u.lvalue = 0x0102030405060708ull;
    // The 20 bytes are catype, datatype, len and the eight-byte value.
    golden(e, "00 00 00 14 00 00 00 01 00 00 00 04 00 00 00 00 01 02 03 04 05 06 07 08");
    EXPECT_TRUE(dump(e).contains("lvalue = 72623859790382856"));
    e.datatype = QMX_DATATYPE_USHORT;
    // For this datatype the value left in the union from before is not written, and the body ends
    // after len at 12 bytes.
    golden(e, "00 00 00 0C 00 00 00 01 00 00 00 07 00 00 00 00");

    qmx_loc_civic_t none{};
    Decoded<qmx_loc_civic_t> noEntries(encode(none));
    ASSERT_TRUE(noEntries.ok);
    // Without entries each index pointer must be null, so a lookup needs no check of the count
    // first.
    for (auto* p : noEntries.value.index) EXPECT_EQ(p, nullptr);

    qmx_location_t loc{};
    const QByteArray l = encode(loc);
    // ... elin absent, then three presence words 0, then the reserved word.
    EXPECT_EQ(hexOf(l.right(20)), hexOf(hexBytes("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")));
    // The total is 88 bytes, and the last 20 of them are the five words compared above.
    EXPECT_EQ(l.size(), 4 + 32 + 28 + 4 + 4 + 12 + 4);
}

TEST_F(XdrRecords, PvalueLongerThanItsLengthFieldFails) {
    qmx_loc_catype_t e{};
    e.datatype = QMX_DATATYPE_POINTER;
    uint8_t bytes[3] = {1, 2, 3};
    e.len = 3;
    e.u.pvalue = bytes;
    // The length appears twice, once as the record's len field and once in front of the bytes, so
    // the 3 is there two times before 01 02 03.
    golden(e, "00 00 00 14 00 00 00 00 00 00 00 03 00 00 00 03 00 00 00 03 01 02 03 00");

    // The opaque is 65536 bytes, well under the general limit of 204800, but one more than the
    // 16-bit len field can hold. The outer length 0x10010 is 16 + 65536, so the record itself is
    // well formed and only this check refuses it, leaving pvalue null.
    QByteArray big = hexBytes("00 01 00 10 00 00 00 00 00 00 00 03 00 00 FF FF 00 01 00 00");
    big += QByteArray(65536, 'x');
    Decoded<qmx_loc_catype_t> d(big);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.value.u.pvalue, nullptr);
    EXPECT_EQ(CaptureBackend::messages("error").last(), "XDR: Byte array pvalue too long for its 16-bit length: 65536");
}

TEST_F(XdrRecords, SessionAndMonitoringRecords) {
    qmx_flow_attr_t f{};
    f.vm_type = QMX_FLOW_STATS_COOKED_RTP;
    f.rtp_cooked_interval = 5;
    // The interval is written only for cooked RTP, between the type and the nested empty map.
    // Without it the raw TCP record below is one word shorter, 16 bytes instead of 20.
    golden(f, "00 00 00 14 00 00 00 00 00 00 00 02 00 00 00 05 00 00 00 04 00 00 00 00");
    f.vm_type = QMX_FLOW_STATS_RAW_TCP;
    golden(f, "00 00 00 10 00 00 00 00 00 00 00 01 00 00 00 04 00 00 00 00");
    Decoded<qmx_flow_attr_t> bad(hexBytes("00 00 00 24 00 00 00 00 00 00 00 07 00 00 00 14 00 00 00 01 00 00 00 08 00 00 00 01 00 00 00 01 6B 00 00 00 00 00 00 00"));
    EXPECT_FALSE(bad.ok);

    qmx_flow_list_t none{};
    golden(none, "00 00 00 04 00 00 00 00");

    qmx_md_attribute_t md{};
    md.id = 2;
    md.value.u.strvalue = ustr("v");
    md.signal = true;
    // The variant is a nested structure of 16 bytes: datatype 0, presence, length and "v". With
    // its length word, the id and the signal that makes 28.
    golden(md, "00 00 00 1C 00 00 00 02 00 00 00 10 00 00 00 00 00 00 00 01 00 00 00 01 76 00 00 00 00 00 00 01");
    release(md);

    qmx_vm_statistics_t s{};
    s.stats_type = QMX_VM_STATS_NONE;
    // With no statistics kind the union is left out altogether. The common part of 32 bytes is
    // followed directly by the reserved word, hence 36.
    golden(s, "00 00 00 24 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
              "00 00 00 00 00 00 00 00");
    s.stats_type = QMX_VM_STATS_FLOW_RTP;
    qmx_vm_stats_rtp_ssrc_t ssrcs[2] = {};
    ssrcs[0].ssrc = 11;
    ssrcs[1].ssrc = 12;
    s.u.flow_rtp.ssrcs_count = 2;
    s.u.flow_rtp.ssrcs = ssrcs;
    const QByteArray rtp = encode(s);
    // stats_type..loss_of_confidence (32), flow_rtp struct: length, ip absent, count 2, two ssrc structs, reserved.
    EXPECT_EQ(hexOf(rtp.mid(36, 12)), hexOf(hexBytes("00 00 00 3C 00 00 00 00 00 00 00 02")));
    Decoded<qmx_vm_statistics_t> back(rtp);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.value.u.flow_rtp.ssrcs[1].ssrc, 12u);

    qmx_vm_stats_rtp_t r{};
    r.fraction_lost = 255;
    Decoded<qmx_vm_stats_rtp_t> ok(encode(r));
    EXPECT_TRUE(ok.ok);
    QByteArray bad256 = encode(r);
    // The offset is 74, the third byte of the word that starts at 72. It already holds 255, and
    // setting that byte to 1 adds 256, which gives the 511 in the message.
    bad256[4 + 8 + 4 + 4 + 4 + 8 * 6 + 2] = 1;  // fraction_lost word becomes 256 + 255
    EXPECT_FALSE(Decoded<qmx_vm_stats_rtp_t>(bad256).ok);
    EXPECT_EQ(CaptureBackend::messages("error").last(), "XDR: Number too big to fit a uint8: 511");

    // An older peer's TCP counters that stop after "segs_retrans".
    qmx_vm_stats_tcp_t tcp{};
    tcp.segs_retrans = 4;
    tcp.rtt_max_ms = 9;
    // The first 76 bytes are the length word, the 8-byte mask and eight 8-byte counters. The new
    // length 72 fits the lowest length byte. The 9 set above was encoded but lies behind the cut,
    // so it must read back as 0.
    QByteArray t = encode(tcp).left(4 + 8 + 8 * 8);
    t[3] = char(8 + 8 * 8);
    Decoded<qmx_vm_stats_tcp_t> oldTcp(t);
    ASSERT_TRUE(oldTcp.ok);
    EXPECT_EQ(oldTcp.value.segs_retrans, 4u);
    EXPECT_EQ(oldTcp.value.rtt_max_ms, 0u);
}

// The encoder writes the flat statistics records whole; the field-by-field
// visit, which every other visitor still takes, must give the same bytes.
class FieldByFieldWriter : public qmx::CppXdrWriter {
public:
    // Returning null hides the concrete writer, so the record code cannot take its one-step path
    // and visits each field through handle().
    qmx::CppXdrWriter* writer() override { return nullptr; }
};

template <typename T>
void sameBytesBothWays(T& value) {
    // The shortcut and the field visit are compared as hex text. A field added to only one of the
    // two paths shows up here as a difference.
    FieldByFieldWriter slow;
    slow.handle(nullptr, value);
    EXPECT_EQ(hexOf(encode(value)), hexOf(slow.getOutput())) << qmx::getQmxType<T>(nullptr);
}

// Every byte of the record distinct, so a field out of order or of the wrong
// width shows.
template <typename T>
void fillDistinct(T& value) {
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    // The step of 7 is odd, so the values modulo 256 do not repeat within 256 bytes: 1, 8, 15 and
    // so on. This suits only records made of plain numbers, since any pointer filled this way
    // would be invalid.
    for (size_t i = 0; i < sizeof value; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    // The reserved field is the one pointer in these records, and the pattern would leave it
    // pointing nowhere.
    value.reserved = nullptr;
}

TEST_F(XdrRecords, StatisticsWrittenWholeMatchTheirFieldVisit) {
    qmx_vm_stats_host_t host;
    qmx_vm_stats_ip_t ip;
    qmx_vm_stats_tcp_t tcp;
    qmx_vm_stats_rtp_t rtp;
    qmx_vm_stats_elementary_stream_t es;
    fillDistinct(host);
    fillDistinct(ip);
    fillDistinct(tcp);
    fillDistinct(rtp);
    fillDistinct(es);
    // The five flat records are compared on their own first, so a wrong layout is reported against
    // its own type before the nested cases below.
    sameBytesBothWays(host);
    sameBytesBothWays(ip);
    sameBytesBothWays(tcp);
    sameBytesBothWays(rtp);
    sameBytesBothWays(es);

    // Nested in a report: the enclosing lengths still cover them.
    qmx_vm_stats_rtp_ssrc_t ssrcs[2] = {};
    ssrcs[0].ssrc = 11;
    ssrcs[0].rtp = &rtp;
    ssrcs[0].es = &es;
    ssrcs[1].ssrc = 12;
    ssrcs[1].es = &es;
    qmx_vm_statistics_t s{};
    s.stats_type = QMX_VM_STATS_FLOW_RTP;
    s.u.flow_rtp.ip = &ip;
    s.u.flow_rtp.ssrcs_count = 2;
    s.u.flow_rtp.ssrcs = ssrcs;
    sameBytesBothWays(s);
    qmx_vm_statistics_t t{};
    t.stats_type = QMX_VM_STATS_FLOW_TCP;
    t.u.flow_tcp.ip = &ip;
    t.u.flow_tcp.tcp = &tcp;
    sameBytesBothWays(t);
    qmx_vm_statistics_t h{};
    h.stats_type = QMX_VM_STATS_HOST;
    // The host statistics are held by value in the union, while the flow kinds point to their
    // records.
    h.u.host = host;
    sameBytesBothWays(h);
    Decoded<qmx_vm_statistics_t> back(encode(s));
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.value.u.flow_rtp.ssrcs[0].rtp->jitter_us, rtp.jitter_us);
    EXPECT_EQ(back.value.u.flow_rtp.ssrcs[1].es->video_refresh_req_rcvd, es.video_refresh_req_rcvd);
}

// The decoder reads the flat statistics records and the SSRC entries whole
// where it can and leaves everything else to the field visit; both must decode
// the same record, refuse the same bytes with the same message, and leave
// nothing behind (the sanitizer build checks the releases).
class FieldByFieldReader : public qmx::CppXdrReader {
public:
    using qmx::CppXdrReader::CppXdrReader;
    // As with the writer, null hides the concrete reader and leaves only the field visit.
    qmx::CppXdrReader* reader() override { return nullptr; }
};

QByteArray word(uint32_t v) {
    QByteArray b(4, '\0');
    // Highest byte first, whatever the byte order of the machine: i = 0 takes the top eight bits,
    // so 256 becomes 00 00 01 00.
    for (int i = 0; i < 4; ++i) b[i] = char(v >> (24 - 8 * i));
    return b;
}

QByteArray hyper(uint64_t v) { return word(uint32_t(v >> 32)) + word(uint32_t(v)); }

// The length is that of the body alone. The case tables depend on this when they shorten or
// lengthen a body and wrap it again.
QByteArray structOf(const QByteArray& body) { return word(uint32_t(body.size())) + body; }

// One RTP report around the given SSRC entries, with an IP record.
QByteArray rtpReport(const QByteArray& ipBody, const QList<QByteArray>& entries) {
    // The leading 1 says that the IP record is present. The count comes from the entries given, so
    // a malformed entry is the only thing wrong with a report.
    QByteArray flow = word(1) + structOf(ipBody) + word(uint32_t(entries.size()));
    for (const QByteArray& e : entries) flow += e;
    flow += word(0);
    // The common part is the kind, three 8-byte numbers and one word, 32 bytes in all, and the
    // last word is the reserved one.
    return structOf(word(QMX_VM_STATS_FLOW_RTP) + hyper(7) + hyper(100) + hyper(200) + word(1) + structOf(flow) +
                    word(0));
}

QByteArray entry(uint32_t ssrc, const QByteArray& rtpBody, const QByteArray& esBody, const QByteArray& tail = word(0)) {
    QByteArray body = word(ssrc) + word(1);
    // A null byte array stands for an absent sub-record. An array that is empty but not null would
    // be written as present with length 0, which is why isNull() is tested and not isEmpty().
    body += rtpBody.isNull() ? word(0) : word(1) + structOf(rtpBody);
    body += esBody.isNull() ? word(0) : word(1) + structOf(esBody);
    // The tail is normally the reserved word 0. Cases replace it to add a reserved opaque or words
    // from a newer peer.
    return structOf(body + tail);
}

// Two readers are taken to agree when all three of these are equal.
struct ReaderResult {
    bool ok = false;
    QString dump;
    QString lastError;
};

// With leftovers, the dump covers what a failed decode left behind too.
template <typename Reader, typename T = qmx_vm_statistics_t>
ReaderResult decodeWith(const QByteArray& bytes, bool emptyStrings = false, bool leftovers = false) {
    // Clearing the log for each run ties lastError to this decode and not to the one before it.
    resetLogging();
    T value;
    // The record starts as zeros, so whatever a failed decode did not reach can still be dumped
    // and released.
    std::memset(static_cast<void*>(&value), 0, sizeof value);
    ReaderResult out;
    Reader r(bytes, emptyStrings);
    try {
        r.handle(nullptr, value);
        out.ok = true;
    } catch (const CppXdr::CppXdrError&) {
    }
    try {
        // After a failure the dump is taken only on request. A half-decoded record may be one that
        // the dumper refuses, for example because of an unknown kind, so that refusal becomes a
        // text that can be compared as well.
        if (out.ok || leftovers) out.dump = dump(value);
    } catch (const CppXdr::CppXdrError&) {
        out.dump = QStringLiteral("<dump refused>");
    }
    // The log is read after the dump, so anything the dump reports is compared too. The release
    // comes last because the dump still needs the record.
    const QStringList errors = CaptureBackend::messages("error");
    if (!errors.isEmpty()) out.lastError = errors.last();
    release(value);
    return out;
}

TEST_F(XdrRecords, StatisticsReadWholeMatchTheirFieldVisit) {
    qmx_vm_stats_ip_t ip;
    qmx_vm_stats_rtp_t rtp;
    qmx_vm_stats_elementary_stream_t es;
    fillDistinct(ip);
    fillDistinct(rtp);
    fillDistinct(es);
    ip.dscp_in = 46;
    ip.dscp_num_in = 1;
    ip.ttl_in = 64;
    ip.ttl_min_in = 60;
    ip.ttl_max_in = 70;
    rtp.csrc_count = 1;
    rtp.payload_type = 96;
    rtp.fraction_lost = 255;
    rtp.discarded_pkt_rate = 3;
    // The length word is stripped because structOf() puts a fitting one back after a case has
    // changed the body.
    const QByteArray ipBody = encode(ip).mid(4);
    const QByteArray rtpBody = encode(rtp).mid(4);
    const QByteArray esBody = encode(es).mid(4);
    const int fractionLost = 8 + 4 + 4 + 4 + 8 * 6;  // offset of its word in the body

    QByteArray rtp256 = rtpBody;
    // 256 is the first value above the uint8 range. In the whole read it must raise the same error
    // as in the field visit.
    rtp256.replace(fractionLost, 4, word(256));
    QByteArray withReserved = rtpBody;
    // The last word of the body is the reserved one. Set to 1 it announces an opaque, here two
    // bytes "ab" with two of padding, which the reader must consume and drop.
    withReserved.replace(withReserved.size() - 4, 4, word(1));
    withReserved += word(2) + QByteArray("ab\0\0", 4);

    // The cases mix full, short and long records with damaged ones. Bytes left over after the last
    // known field are accepted even if they are not whole words, as in the odd rtp length. A
    // record that ends inside a field, or claims more than its entry holds, is refused.
    const struct {
        const char* what;
        QByteArray bytes;
        bool ok;
    } cases[] = {
        {"whole entries", rtpReport(ipBody, {entry(11, rtpBody, esBody), entry(12, rtpBody, QByteArray())}), true},
        {"entry without sub-records", rtpReport(ipBody, {entry(13, QByteArray(), QByteArray())}), true},
        {"older peer: short rtp record", rtpReport(ipBody, {entry(11, rtpBody.left(8 + 4 * 3), esBody)}), true},
        {"older peer: entry ends after rtp", rtpReport(ipBody, {structOf(word(11) + word(0) + word(1) +
                                                                         structOf(rtpBody))}),
         true},
        {"older peer: short ip record", rtpReport(ipBody.left(12), {entry(11, rtpBody, esBody)}), true},
        {"newer peer: longer rtp record", rtpReport(ipBody, {entry(11, rtpBody + hyper(9), esBody)}), true},
        {"newer peer: longer entry", rtpReport(ipBody, {entry(11, rtpBody, esBody, word(0) + word(5))}), true},
        {"reserved bytes in rtp", rtpReport(ipBody, {entry(11, withReserved, esBody)}), true},
        {"reserved bytes in entry", rtpReport(ipBody, {entry(11, rtpBody, esBody, word(1) + word(1) + word(0))}),
         true},
        {"odd rtp length", rtpReport(ipBody, {entry(11, rtpBody + QByteArray(2, '\0'), esBody)}), true},
        {"fraction_lost 256", rtpReport(ipBody, {entry(11, rtp256, esBody)}), false},
        {"rtp longer than its entry",
         rtpReport(ipBody, {structOf(word(11) + word(0) + word(1) + word(uint32_t(rtpBody.size() + 8)) + rtpBody)}),
         false},
        {"entry cut in a word", rtpReport(ipBody, {structOf(word(11) + word(0) + word(1) + QByteArray(2, '\1'))}),
         false},
    };
    for (const auto& c : cases) {
        const ReaderResult whole = decodeWith<qmx::CppXdrReader>(c.bytes);
        const ReaderResult field = decodeWith<FieldByFieldReader>(c.bytes);
        EXPECT_EQ(whole.ok, c.ok) << c.what;
        EXPECT_EQ(field.ok, c.ok) << c.what;
        // For a refused case both dumps are empty, as leftovers were not asked for, and the error
        // text is what tells the two paths apart.
        EXPECT_EQ(whole.dump.toStdString(), field.dump.toStdString()) << c.what;
        EXPECT_EQ(whole.lastError.toStdString(), field.lastError.toStdString()) << c.what;
    }

    // What the whole read decodes is the record that was written.
    qmx_vm_stats_rtp_ssrc_t ssrcs[1] = {};
    ssrcs[0].ssrc = 11;
    ssrcs[0].direction = QMX_FLOW_DIRECTION_OUT;
    ssrcs[0].rtp = &rtp;
    ssrcs[0].es = &es;
    qmx_vm_statistics_t s{};
    s.stats_type = QMX_VM_STATS_FLOW_RTP;
    s.u.flow_rtp.ip = &ip;
    s.u.flow_rtp.ssrcs_count = 1;
    s.u.flow_rtp.ssrcs = ssrcs;
    Decoded<qmx_vm_statistics_t> back(encode(s));
    ASSERT_TRUE(back.ok);
    const qmx_vm_stats_rtp_ssrc_t& e = back.value.u.flow_rtp.ssrcs[0];
    EXPECT_EQ(e.direction, QMX_FLOW_DIRECTION_OUT);
    EXPECT_EQ(e.rtp->fraction_lost, 255);
    EXPECT_EQ(e.rtp->post_repair_pkt_loss_count, rtp.post_repair_pkt_loss_count);
    EXPECT_EQ(e.rtp->mask, rtp.mask);
    EXPECT_EQ(e.es->frame_max_jitter_ms, es.frame_max_jitter_ms);
    EXPECT_EQ(back.value.u.flow_rtp.ip->pkt_rate_out, ip.pkt_rate_out);
    EXPECT_EQ(back.value.u.flow_rtp.ip->ttl_max_in, 70);
    EXPECT_EQ(dump(back.value), dump(s));
}

// An RTP flow is written in one claim unless its list cannot go whole; the
// field visit decides those cases, so the bytes and refusals stay its own.
TEST_F(XdrRecords, RtpFlowWrittenWholeMatchesItsFieldVisit) {
    qmx_vm_stats_rtp_t rtp{};
    rtp.jitter_us = 5;
    // The three entries are one with an RTP record, one all zero and one with only its ssrc.
    qmx_vm_stats_rtp_ssrc_t ssrcs[3] = {};
    ssrcs[0].rtp = &rtp;
    ssrcs[2].ssrc = 9;
    qmx_vm_statistics_t s{};
    s.stats_type = QMX_VM_STATS_FLOW_RTP;
    sameBytesBothWays(s);  // no ip, no entries
    s.u.flow_rtp.ssrcs_count = 3;
    s.u.flow_rtp.ssrcs = ssrcs;
    sameBytesBothWays(s);
    s.u.flow_rtp.ssrcs = nullptr;  // a count without its entries is refused both ways
    qmx::CppXdrWriter whole;
    EXPECT_THROW(whole.handle(nullptr, s), CppXdr::CppXdrError);
    FieldByFieldWriter slow;
    EXPECT_THROW(slow.handle(nullptr, s), CppXdr::CppXdrError);
    // Both writers log, and last() is the slow one's message; for the first writer only the throw
    // is checked.
    EXPECT_EQ(CaptureBackend::messages("error").last(), "XDR: list ssrcs counted without its elements");

    // The element pointer is still null here, yet the message is about the size, so the limit is
    // tested before the missing elements.
    s.u.flow_rtp.ssrcs_count = CppXdr::MAX_ARRAY + 1;
    qmx::CppXdrWriter w;
    EXPECT_THROW(w.handle(nullptr, s), CppXdr::CppXdrError);
    EXPECT_EQ(CaptureBackend::messages("error").last(), "XDR: array too big: 1025>1024");
}

// A neighbour is read whole unless something in it is short, odd or wrong;
// whatever the bytes, the result must be the field visit's: the same record
// (what follows it in a list included), the same refusal, the same leftovers.
TEST_F(XdrRecords, NeighbourReadWholeMatchesItsFieldVisit) {
    qmx_nghbr_t n[2] = {};
    // The fillers must give chassis_name an allocation and the lists used below enough elements,
    // because the lines that follow write to addrs[1] and tlvs[1] without checking a count.
    Filler(3, 0).handle(nullptr, n[0]);
    Filler(3, 1).handle(nullptr, n[1]);
    n[0].physical_addr.hw_family = QMX_PHYSADDR_MAC6;
    n[1].physical_addr.hw_family = QMX_PHYSADDR_MAC8;
    // The second neighbour collects the odd but valid shapes: an IPv6 address, an address of
    // family 0, an absent string, an empty string and a TLV without a value.
    n[1].addresses.addrs[0] = ipv6("2001:db8::7", 5060);
    n[1].mgmt_addresses.addrs[1] = sockaddr_storage{};
    std::free(n[1].device_info.hw_rev);
    n[1].device_info.hw_rev = nullptr;
    n[1].chassis_name[0] = '\0';
    std::free(n[1].spec_tlvs.tlvs[1].value);
    // The pointer and its length are cleared together, so the record does not count bytes it no
    // longer has.
    n[1].spec_tlvs.tlvs[1].value = nullptr;
    n[1].spec_tlvs.tlvs[1].value_len = 0;
    // The list borrows the two local neighbours, which is why they are released one by one at the
    // end and the list is not.
    qmx_nghbr_list_t list{2, n};
    const QByteArray bytes = encode(list);
    const QByteArray one = encode(n[0]);

    const auto same = [](const QByteArray& b, bool emptyStrings, const std::string& what, bool asList) {
        // Leftovers are requested here, so the two readers must also agree on what a failed decode
        // had filled in before it stopped.
        const ReaderResult whole = asList ? decodeWith<qmx::CppXdrReader, qmx_nghbr_list_t>(b, emptyStrings, true)
                                          : decodeWith<qmx::CppXdrReader, qmx_nghbr_t>(b, emptyStrings, true);
        const ReaderResult field = asList ? decodeWith<FieldByFieldReader, qmx_nghbr_list_t>(b, emptyStrings, true)
                                          : decodeWith<FieldByFieldReader, qmx_nghbr_t>(b, emptyStrings, true);
        EXPECT_EQ(whole.ok, field.ok) << what;
        EXPECT_EQ(whole.dump.toStdString(), field.dump.toStdString()) << what;
        EXPECT_EQ(whole.lastError.toStdString(), field.lastError.toStdString()) << what;
        return whole;
    };

    for (bool emptyStrings : {false, true}) {
        const ReaderResult back = same(bytes, emptyStrings, "as written", true);
        EXPECT_TRUE(back.ok);
        // With the flag set, absent strings such as hw_rev come back empty, so the dump can no
        // longer equal that of the original list.
        if (!emptyStrings) {
            EXPECT_EQ(back.dump, dump(list));
        }
    }
    // Every word of the list replaced by values that are lengths, counts,
    // families, flags or out of range depending on where they land.
    for (int at = 0; at + 4 <= bytes.size(); at += 4)
        for (uint32_t v : {0u, 1u, 2u, 10u, 0x100u, 0x10000u, 0xFFFFFFFFu}) {
            // One word is changed at a time on a fresh copy, so a difference between the readers
            // points to a single position and value.
            QByteArray b = bytes;
            b.replace(at, 4, word(v));
            // The flag alternates with word index and value, which covers both settings without
            // doubling the runs: word 3 with value 10 gives 13, odd, so true. No outcome is
            // expected in advance; the two readers only have to agree.
            same(b, (at / 4 + v) % 2 != 0, "word " + std::to_string(at / 4) + " = " + std::to_string(v), true);
        }
    // Older peers: the neighbour cut anywhere, its length word saying so;
    // newer peers: words it does not know after its own.
    for (int keep = 4; keep <= one.size(); keep += 2)
        for (bool emptyStrings : {false, true})
            same(structOf(one.mid(4, keep - 4)), emptyStrings, "cut at " + std::to_string(keep), false);
    // Twelve unknown bytes follow the neighbour's own fields inside its length. They must be
    // skipped and leave no trace in the record.
    const ReaderResult longer = same(structOf(one.mid(4) + word(5) + hyper(6)), false, "newer peer", false);
    EXPECT_TRUE(longer.ok);
    EXPECT_EQ(longer.dump, dump(n[0]));

    // The padding after a six-byte MAC address stays out of the record.
    const int pad = 4 + 4 + 8 + 8 + 4 + 4 + 6;
    QByteArray padded = one;
    padded[pad] = padded[pad + 1] = char(0xEE);
    EXPECT_TRUE(same(padded, false, "mac6 padding", false).ok);
    Decoded<qmx_nghbr_t> mac(padded);
    ASSERT_TRUE(mac.ok);
    EXPECT_EQ(0, std::memcmp(mac.value.physical_addr.addr.mac6, n[0].physical_addr.addr.mac6, 6));
    // The six-byte and eight-byte forms share storage, so padding copied along with the address
    // would appear here as 0xEE.
    EXPECT_EQ(mac.value.physical_addr.addr.mac8[6], 0);
    EXPECT_EQ(mac.value.physical_addr.addr.mac8[7], 0);

    release(n[0]);
    release(n[1]);
}

TEST_F(XdrRecords, PathmarkAndDiscoveryRecords) {
    qmx_pz_profile_conf_t p{};
    p.profile_type = static_cast<qmx_pz_profile_t>(6);
    golden(p, "00 00 00 0C 00 00 00 06 00 00 00 00 00 00 00 00");
    p.profile_type = QMX_PZ_PROFILE_VM_TCP;
    p.u.vm_tcp.monitoring_interval_s = 5;
    // This type adds a nested structure of two words with the interval 5 in the first. The body is
    // 4 + 12 + 4 = 20.
    golden(p, "00 00 00 14 00 00 00 00 00 00 00 08 00 00 00 05 00 00 00 00 00 00 00 00");
    p.profile_type = static_cast<qmx_pz_profile_t>(7);
    qmx::CppXdrWriter w;
    // Type 6 encodes and 7 does not, so 6 is the last value known to the codec, and the reader
    // draws the same line.
    EXPECT_THROW(w.handle(nullptr, p), CppXdr::CppXdrError);
    EXPECT_FALSE(Decoded<qmx_pz_profile_conf_t>(hexBytes("00 00 00 08 00 00 00 07 00 00 00 00")).ok);

    qmx_pz_creation_tuple_t c{};
    Decoded<qmx_pz_creation_tuple_t> fromEmpty(encode(c));
    ASSERT_TRUE(fromEmpty.ok);
    // is_requestor false, then the whole requestor_conf: length 24, six zero words.
    EXPECT_EQ(encode(c).right(4 * 8),
              hexBytes("00 00 00 00 00 00 00 18 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));

    qmx_sd_netres_id_t id{};
    id.type = QMX_SD_NETID_NAMED_INSTANCE;
    golden(id, "00 00 00 10 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00");
    id.type = static_cast<qmx_sd_netid_type_t>(3);
    // The writer was already left part-way by the refused profile above. Only the throw counts
    // here, and its output is not used.
    EXPECT_THROW(w.handle(nullptr, id), CppXdr::CppXdrError);

    qmx_sd_query_result_t res{};
    const QByteArray r = encode(res);
    EXPECT_EQ(hexOf(r.right(8)), hexOf(hexBytes("00 00 00 00 00 00 00 00")));  // specific absent, no extension

    // A request from a peer that stops after "app_data".
    qmx_reg_request_srv_attr_t srv{};
    srv.request_handle = 77;
    srv.client_address = ipv4("10.0.0.1", 1);
    QByteArray full = encode(srv);
    // The cut is at 36 bytes, so the patched length is 32. The handle 77 and the client address
    // lie behind it and must read back as zero, although they were set in the encoded record.
    const int cut = 4 + 4 + 4 + 8 + 8 + 8;
    QByteArray part = full.left(cut);
    part[3] = char(cut - 4);
    Decoded<qmx_reg_request_srv_attr_t> older(part);
    ASSERT_TRUE(older.ok);
    EXPECT_EQ(older.value.request_handle, 0u);
    EXPECT_EQ(older.value.client_address.ss_family, 0);
}

TEST_F(XdrRecords, EventRecords) {
    qmx_event_notification_t n{};
    n.event = QMX_EVENT_FLOW_DESTROYED;
    uint64_t handle = 5;
    // The handle is a local variable, so n is not released anywhere in this test.
    n.u.handle = &handle;
    // The 16 bytes after the length are the event number, the presence word 1 and the 8-byte
    // handle, which has no length word of its own.
    golden<qmx_event_notification_t>(n, "00 00 00 10 02 BC 00 01 00 00 00 01 00 00 00 00 00 00 00 05",
                                     [](qmx_event_notification_t& b) { EXPECT_EQ(*b.u.handle, 5u); });
    // The common shapes are written in one step: after other bytes of the same
    // writer, and a flow without its handle, they still come out as the visit writes them.
    {
        qmx::CppXdrWriter w;
        uint32_t before = 7;
        // Four bytes already in the writer make sure the one-step path appends at the current
        // position and measures only its own record.
        w.handle("before", before);
        w.handle(nullptr, n);
        EXPECT_EQ(hexOf(w.getOutput()),
                  hexOf(hexBytes("00 00 00 07 00 00 00 10 02 BC 00 01 00 00 00 01 00 00 00 00 00 00 00 05")));
    }
    n.u.handle = nullptr;
    golden(n, "00 00 00 08 02 BC 00 01 00 00 00 00");
    n.event = QMX_EVENT_NGHBR_DEPARTED;
    n.u.nghbr = nullptr;
    golden(n, "00 00 00 08 00 64 00 04 00 00 00 00");
    n.event = QMX_EVENT_DAEMON_GONE;
    // An event without data has no presence word either, so the body is the event number alone. A
    // neighbour event without its neighbour, above, does write the 0.
    golden(n, "00 00 00 04 00 00 00 01");
    n.event = static_cast<qmx_event_t>(0x1900008);
    golden(n, "00 00 00 04 01 90 00 08");

    // Unknown numbers are refused even next to known ones: 0x640004 is NGHBR_DEPARTED, while
    // 0x640007 means nothing. As the number decides the type of the data, nothing may be allocated
    // for it, and the pointer must stay null.
    for (uint32_t bad : {0x640007u, 0x1900005u, 0u, 0x2580030u}) {
        Decoded<qmx_event_notification_t> d(hexBytes("00 00 00 08 00 00 00 00 00 00 00 01").replace(4, 4, [&] {
            QByteArray b(4, 0);
            b[0] = char(bad >> 24);
            b[1] = char(bad >> 16);
            b[2] = char(bad >> 8);
            b[3] = char(bad);
            return b;
        }()));
        EXPECT_FALSE(d.ok) << std::hex << bad;
        EXPECT_EQ(d.value.u.nghbr, nullptr);
    }

    qmx_event_subscription_list_t subs{};
    subs.sub_id = 3;
    golden(subs, "00 00 00 08 00 00 00 03 00 00 00 00");
}

// The shapes around the one-step read of a notification: what it takes must read
// as the field visit reads it, and what it leaves must still decode or fail there.
TEST_F(XdrRecords, EventNotificationShapes) {
    // The rows use the event with a handle and two without data. Any non-zero presence word counts
    // as present, so the row with 2 reads the handle 0x100000009 and skips four further bytes. A
    // record that ends after the event number has no handle, but one that ends inside the handle
    // is refused.
    struct Case {
        const char* hex;
        bool ok;
        uint32_t event;
        bool hasHandle;
        uint64_t handle;
        int tail;  // bytes after the record
    } cases[] = {
        {"00 00 00 10 02 BC 00 01 00 00 00 01 00 00 00 00 00 00 00 05", true, 0x2BC0001, true, 5, 0},
        {"00 00 00 14 02 BC 00 01 00 00 00 02 00 00 00 01 00 00 00 09 AA BB CC DD", true, 0x2BC0001, true, 0x100000009ull, 0},
        {"00 00 00 08 02 BC 00 01 00 00 00 00", true, 0x2BC0001, false, 0, 0},
        {"00 00 00 04 02 BC 00 01", true, 0x2BC0001, false, 0, 0},
        {"00 00 00 0C 02 BC 00 01 00 00 00 01 00 00 00 05", false, 0, false, 0, 0},
        {"00 00 00 10 02 BC 00 01 00 00 00 01 00 00 00 00 00 00", false, 0, false, 0, 0},
        {"00 00 00 08 00 00 00 01 00 00 00 07 00 00 00 03", true, 1, false, 0, 4},
        {"00 00 00 04 01 90 00 08", true, 0x1900008, false, 0, 0},
        {"00 00 00 03 00 00 00", false, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        const QByteArray bytes = hexBytes(c.hex);
        Decoded<qmx_event_notification_t> d(bytes);
        ASSERT_EQ(d.ok, c.ok) << c.hex;
        // Refused rows stop here, so takeEventNotification() is tried only on payloads that the
        // reader accepts.
        if (!c.ok) continue;
        EXPECT_EQ(static_cast<uint32_t>(d.value.event), c.event) << c.hex;
        ASSERT_EQ(d.value.u.handle != nullptr, c.hasHandle) << c.hex;
        if (c.hasHandle) {
            EXPECT_EQ(*d.value.u.handle, c.handle) << c.hex;
        }
        // The payload-wide form reads the same, or leaves the payload untouched.
        qmx_event_notification_t n{};
        // The tail is taken off because this form expects the record to fill the payload. It may
        // decline a valid shape by returning false, and then nothing further is checked.
        if (qmx::takeEventNotification(reinterpret_cast<const unsigned char*>(bytes.constData()),
                                       static_cast<uint32_t>(bytes.size() - c.tail), n)) {
            EXPECT_EQ(n.event, d.value.event) << c.hex;
            EXPECT_EQ(n.u.handle != nullptr, c.hasHandle) << c.hex;
            if (n.u.handle) {
                EXPECT_EQ(*n.u.handle, c.handle) << c.hex;
            }
            // Without a slot the handle is allocated, so a record that was taken has to be
            // released.
            release(n);
        }
        // With a slot the handle goes there and nothing is allocated (the same
        // acceptance as the allocating form).
        qmx_event_notification_t s{};
        uint64_t slot = 0;
        // With a slot the record points to this local variable, so s must not be released.
        const bool took = qmx::takeEventNotification(reinterpret_cast<const unsigned char*>(bytes.constData()),
                                                     static_cast<uint32_t>(bytes.size() - c.tail), s, &slot);
        qmx_event_notification_t plain{};
        const bool plainTook = qmx::takeEventNotification(reinterpret_cast<const unsigned char*>(bytes.constData()),
                                                          static_cast<uint32_t>(bytes.size() - c.tail), plain);
        release(plain);
        // Passing a slot may change only where the handle is stored, not which payloads are taken.
        EXPECT_EQ(took, plainTook) << c.hex;
        if (took) {
            EXPECT_EQ(s.event, d.value.event) << c.hex;
            EXPECT_EQ(s.u.handle, c.hasHandle ? &slot : nullptr) << c.hex;
            // When there is no handle the slot keeps its 0, so a caller has to look at the pointer
            // and not at the slot.
            EXPECT_EQ(slot, c.hasHandle ? c.handle : 0) << c.hex;
        }
    }
}

// Every record: fill, encode, decode, re-encode identically, size, dump, free;
// then every prefix of the bytes decodes or fails cleanly and is freed.
template <typename T>
void roundTrip(uint32_t modulus, uint32_t start, bool mustFill) {
    // The event number decides the type behind the notification's pointer, so a generated number
    // would not do. Notifications have their own test, which goes through the events one by one.
    if constexpr (std::is_same_v<T, qmx_event_notification_t>) {
        return;
    } else {
        T value;
        std::memset(static_cast<void*>(&value), 0, sizeof value);
        Filler f(modulus, start);
        bool filled = true;
        try {
            f.handle(nullptr, value);
        } catch (const CppXdr::CppXdrError&) {
            // For some starting values the filler reaches a choice the codec refuses, and it
            // throws part-way. That is accepted unless mustFill is set, but what had been filled
            // by then still has to be released.
            filled = false;
        }
        if (!filled) {
            EXPECT_FALSE(mustFill) << qmx::getQmxType<T>(nullptr);
            release(value);
            return;
        }
        const QByteArray bytes = encode(value);
        qmx::CppXdrSizer z;
        z.handle(nullptr, value);
        EXPECT_EQ(z.getSize(), static_cast<uint32_t>(bytes.size())) << qmx::getQmxType<T>(nullptr);
        EXPECT_FALSE(dump(value).isEmpty());
        {
            Decoded<T> back(bytes);
            EXPECT_TRUE(back.ok) << qmx::getQmxType<T>(nullptr);
            EXPECT_EQ(encode(back.value), bytes) << qmx::getQmxType<T>(nullptr);
            // Null strings become empty ones with this flag, so only the decode is checked and not
            // the bytes of a second encoding.
            Decoded<T> withEmpty(bytes, true);
            EXPECT_TRUE(withEmpty.ok);
        }
        // The cuts go 0, 3, 6 and so on, so they fall inside words as well as between them.
        // Nothing is asserted about the outcome; the point is that each partial record can be
        // decoded and dropped.
        for (int cut = 0; cut < bytes.size(); cut += 3) Decoded<T> part(bytes.left(cut));
        release(value);
    }
}

// Makes one test for each record type, with the type's name pasted into the test's name, so T has
// to be a plain identifier. Modulus 3 must succeed from both starts, while the nine starts of
// modulus 9 may hit refused choices and only have to clean up.
#define QMX_ROUND_TRIP_TEST(T)                           \
    TEST_F(XdrRecords, RoundTrip_##T) {                  \
        roundTrip<T>(3, 0, true);                        \
        roundTrip<T>(3, 1, true);                        \
        for (uint32_t s = 0; s < 9; ++s) roundTrip<T>(9, s, false); \
    }
QMX_XDR_RECORDS(QMX_ROUND_TRIP_TEST)

TEST_F(XdrRecords, RoundTripNotificationForEveryEvent) {
    // A new event must be added to this list and, if it carries data, to the switch below. In the
    // list alone it would be sent without data.
    const uint32_t events[] = {
        QMX_EVENT_DAEMON_GONE,       QMX_EVENT_NGHBR_ARRIVED,           QMX_EVENT_NGHBR_CHANGED,
        QMX_EVENT_NGHBR_DEPARTED,    QMX_EVENT_BEST_LOCATION_CHANGED,   QMX_EVENT_LOCATION_CHANGED,
        QMX_EVENT_VM_ALARM_START,    QMX_EVENT_VM_ALARM_END,            QMX_EVENT_VM_REPORT_READY,
        QMX_EVENT_PZ_ROUTE_CHANGE,   QMX_EVENT_PZ_FAILED,               QMX_EVENT_PZ_REPORT_READY,
        0x1900008,                   QMX_EVENT_SD_QUERY_NEW_RESULT,     QMX_EVENT_SD_SERVICE_TYPES_RESULT,
        QMX_EVENT_SR_REG_RESPONSE,   QMX_EVENT_SR_REG_TERMINATION,      QMX_EVENT_SR_REG_REQUEST,
        QMX_EVENT_SR_REG_CANCELLATION, QMX_EVENT_SR_SERVER_CONNECTION_LOST, QMX_EVENT_SR_CLIENT_CONNECTION_LOST,
        QMX_EVENT_FLOW_DESTROYED,    QMX_EVENT_THRESHOLD_TRIGGERED,     QMX_EVENT_THRESHOLD_CLEARED,
    };
    for (uint32_t e : events) {
        // The notification's own bytes: the event word, then the data as the filler makes it.
        qmx::CppXdrWriter w;
        // The bytes are put together by hand and not by encoding a notification, so they check the
        // decoder and the encoder independently of each other.
        w.beginShrinkable("n");
        uint32_t word = e;
        w.handle("event", word);
        Filler f;
        // The argument is a null pointer that only carries the type and is not dereferenced. The
        // data is written as a presence word followed by the record, and is released once its
        // bytes are in the writer.
        auto arm = [&](auto* proto) {
            using T = std::remove_pointer_t<decltype(proto)>;
            T data;
            std::memset(static_cast<void*>(&data), 0, sizeof data);
            f.handle(nullptr, data);
            bool present = true;
            w.handle("p", present);
            w.handle(nullptr, data);
            release(data);
        };
        switch (e) {
        case QMX_EVENT_NGHBR_ARRIVED: case QMX_EVENT_NGHBR_CHANGED: case QMX_EVENT_NGHBR_DEPARTED:
            arm(static_cast<qmx_nghbr_t*>(nullptr)); break;
        case QMX_EVENT_BEST_LOCATION_CHANGED: case QMX_EVENT_LOCATION_CHANGED:
            arm(static_cast<qmx_location_t*>(nullptr)); break;
        case QMX_EVENT_VM_ALARM_START: case QMX_EVENT_VM_ALARM_END: case QMX_EVENT_VM_REPORT_READY:
            arm(static_cast<qmx_vm_report_info_t*>(nullptr)); break;
        case QMX_EVENT_PZ_ROUTE_CHANGE: case QMX_EVENT_PZ_FAILED: arm(static_cast<qmx_pz_statusevent_t*>(nullptr)); break;
        case QMX_EVENT_PZ_REPORT_READY: arm(static_cast<qmx_pz_report_info_t*>(nullptr)); break;
        case QMX_EVENT_SD_QUERY_NEW_RESULT: arm(static_cast<qmx_sd_event_t*>(nullptr)); break;
        case QMX_EVENT_SD_SERVICE_TYPES_RESULT: arm(static_cast<qmx_sd_types_event_t*>(nullptr)); break;
        case QMX_EVENT_SR_REG_RESPONSE: case QMX_EVENT_SR_REG_TERMINATION:
            arm(static_cast<qmx_reg_response_event_t*>(nullptr)); break;
        case QMX_EVENT_SR_REG_REQUEST: arm(static_cast<qmx_reg_request_event_t*>(nullptr)); break;
        case QMX_EVENT_SR_REG_CANCELLATION: arm(static_cast<qmx_reg_cancel_event_t*>(nullptr)); break;
        case QMX_EVENT_SR_SERVER_CONNECTION_LOST: case QMX_EVENT_SR_CLIENT_CONNECTION_LOST:
            arm(static_cast<qmx_reg_connection_event_t*>(nullptr)); break;
        // This event carries a bare 8-byte number, so there is no record to fill and no nested
        // length word.
        case QMX_EVENT_FLOW_DESTROYED: {
            bool present = true;
            uint64_t h = 42;
            w.handle("p", present);
            w.handle("handle", h);
            break;
        }
        case QMX_EVENT_THRESHOLD_TRIGGERED: case QMX_EVENT_THRESHOLD_CLEARED:
            arm(static_cast<qmx_threshold_event_t*>(nullptr)); break;
        // Events without data end here with the event word alone, not even a presence word.
        default: break;
        }
        // The structure has to be closed before getOutput(), as its length word depends on what
        // was written since beginShrinkable().
        w.endShrinkable();
        const QByteArray bytes = w.getOutput();
        Decoded<qmx_event_notification_t> back(bytes);
        ASSERT_TRUE(back.ok) << std::hex << e;
        EXPECT_EQ(static_cast<uint32_t>(back.value.event), e);
        // Getting the same bytes back shows that the decoder picked the right record type for the
        // event and kept its whole contents.
        EXPECT_EQ(encode(back.value), bytes) << std::hex << e;
        EXPECT_FALSE(dump(back.value).isEmpty());
        for (int cut = 0; cut < bytes.size(); cut += 5) Decoded<qmx_event_notification_t> part(bytes.left(cut));
    }
}

}  // namespace
