// The codec itself: wire kinds, limits, short and long structures, faults, dump.
#include "LogCapture.h"
#include "XdrTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace qmxtest;
using qmx::CppXdr;

// Fixture for the codec tests. SetUp calls resetLogging() so each test starts with its own
// captured messages, and TearDown clears the logger repository again. Most tests compare
// hand-written wire bytes with what the writer makes, or feed such bytes to the reader. When a
// decode or encode is refused, they read the reason from errors().
class XdrCodec : public ::testing::Test {
protected:
    void SetUp() override { resetLogging(); }
    void TearDown() override { qmx::LoggerRepository::clearRepository(); }
    // The list grows through a test, so callers take last() directly after the step that should
    // fail. A further failing step in between would put its own message there.
    static QStringList errors() { return CaptureBackend::messages("error"); }
};

// A string is a presence word, a length word, then its bytes padded with zeros to a multiple of
// four. Null is the lone word 0, while an empty string is present with length 0, so the two stay
// apart. "abcde" takes 4 + 4 + 5 + 3 = 16 bytes; "abcd" needs no padding and takes 12.
TEST_F(XdrCodec, StringsOnTheWire) {
    struct Row {
        const char* value;
        const char* hex;
    } rows[] = {
        {nullptr, "00 00 00 00"},
        {"", "00 00 00 01 00 00 00 00"},
        {"abcde", "00 00 00 01 00 00 00 05 61 62 63 64 65 00 00 00"},
        {"abcd", "00 00 00 01 00 00 00 04 61 62 63 64"},
    };
    for (const auto& r : rows) {
        qmx::CppXdrWriter w;
        // handle() is given a writable pointer, so the literal is copied. Null is kept as null,
        // because strdup must not be given one, and the free() below accepts it.
        char* s = r.value ? ::strdup(r.value) : nullptr;
        w.handle("s", s);
        EXPECT_EQ(w.getOutput(), hexBytes(r.hex)) << hexOf(w.getOutput());
        qmx::CppXdrSizer z;
        z.handle("s", s);
        // The sizer walks the same fields without producing bytes, so its total must equal the
        // length of the output, padding included.
        EXPECT_EQ(z.getSize(), static_cast<uint32_t>(w.getOutput().size()));
        std::free(s);

        char* back = nullptr;
        // With false as the second argument, an absent string comes back as null and not as an
        // empty one.
        qmx::CppXdrReader rd(hexBytes(r.hex), false);
        rd.handle("s", back);
        if (r.value) {
            EXPECT_STREQ(back, r.value);
        } else {
            EXPECT_EQ(back, nullptr);
        }
        // The string came from the reader, so it is released through the freeing visitor and not
        // with free() here.
        qmx::CppXdrDtor d;
        d.handle("s", back);
    }
}

// The wire keeps absent and empty apart, and the reader's flag decides whether the caller sees the
// difference. The same bytes, with value absent, give null with false and an allocated empty
// string with true.
TEST_F(XdrCodec, EmptyStringFlagTurnsAbsentIntoEmpty) {
    qmx_map_item_t item{};
    item.key = ustr("k");
    const QByteArray bytes = encode(item);
    release(item);
    Decoded<qmx_map_item_t> plain(bytes, false);
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(plain.value.value, nullptr);
    Decoded<qmx_map_item_t> filled(bytes, true);
    ASSERT_TRUE(filled.ok);
    ASSERT_NE(filled.value.value, nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(filled.value.value), "");
}

// Each structure starts with a length word that does not count itself: one 4-byte field gives
// length 4 and eight bytes in total, and a structure with no fields is the single word 0.
TEST_F(XdrCodec, StructuresAndFixedBytes) {
    qmx_pz_reverse_discovery_conf_t one{7};
    EXPECT_EQ(encode(one), hexBytes("00 00 00 04 00 00 00 07"));
    qmx::CppXdrWriter w;
    w.beginShrinkable("empty");
    w.endShrinkable();
    EXPECT_EQ(w.getOutput(), hexBytes("00 00 00 00"));

    qmx_physaddr_t mac{};
    mac.hw_family = QMX_PHYSADDR_MAC6;
    const uint8_t m[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(mac.addr.mac6, m, 6);
    // The body is 16 bytes: the family word, six address bytes with two of padding, and a final
    // zero word. Fixed-size bytes carry no length of their own, as the family settles how many
    // there are.
    EXPECT_EQ(encode(mac), hexBytes("00 00 00 10 00 00 00 01 01 02 03 04 05 06 00 00 00 00 00 00"));
    // Family 0 writes no address bytes, so the body shrinks from 16 to 8.
    qmx_physaddr_t none{};
    EXPECT_EQ(encode(none), hexBytes("00 00 00 08 00 00 00 00 00 00 00 00"));
}

// An address is written as a family word, a port word in host numbering and then the raw address
// bytes. For IPv4 that is 2, 5060 = 0x13C4 and C0 00 02 01, a body of 12.
TEST_F(XdrCodec, NetworkAddresses) {
    qmx_pz_reverse_target_conf_t t{};
    t.proxy_addr = ipv4("192.0.2.1", 5060);
    EXPECT_EQ(encode(t), hexBytes("00 00 00 0C 00 00 00 02 00 00 13 C4 C0 00 02 01"));
    Decoded<qmx_pz_reverse_target_conf_t> back(encode(t));
    ASSERT_TRUE(back.ok);
    EXPECT_TRUE(qmx_netaddr_eq(&back.value.proxy_addr, &t.proxy_addr));

    t.proxy_addr = ipv6("2001:db8::1", 443);
    // The 16 address bytes bring the body to 4 + 4 + 16 = 24, or 0x18. The family word 0x0A is
    // AF_INET6 as Linux numbers it.
    EXPECT_EQ(encode(t), hexBytes("00 00 00 18 00 00 00 0A 00 00 01 BB 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01"));
    Decoded<qmx_pz_reverse_target_conf_t> back6(encode(t));
    EXPECT_TRUE(qmx_netaddr_eq(&back6.value.proxy_addr, &t.proxy_addr));

    std::memset(&t.proxy_addr, 0, sizeof t.proxy_addr);
    // Family 0 still carries its port, so the body is two words. The cast reaches the port field
    // without setting the family.
    reinterpret_cast<sockaddr_in*>(&t.proxy_addr)->sin_port = htons(9);
    EXPECT_EQ(encode(t), hexBytes("00 00 00 08 00 00 00 00 00 00 00 09"));

    t.proxy_addr.ss_family = AF_UNIX;
    qmx::CppXdrWriter w;
    // AF_UNIX has no wire form. The writer throws, and the reader refuses the same family, 1, when
    // it arrives in the bytes below.
    EXPECT_THROW(w.handle(nullptr, t), CppXdr::CppXdrError);
    EXPECT_FALSE(Decoded<qmx_pz_reverse_target_conf_t>(hexBytes("00 00 00 08 00 00 00 01 00 00 00 09")).ok);
}

// No bytes at all, not even a length word, decode as a record of zeros and do not fail. For the
// variant this means datatype 0, which is QMX_DATATYPE_STRING, with a null string.
TEST_F(XdrCodec, EmptyPayloadDecodesAsZero) {
    Decoded<qmx_nghbr_t> n(QByteArray{});
    ASSERT_TRUE(n.ok);
    EXPECT_EQ(n.value.mtu, 0u);
    EXPECT_EQ(n.value.chassis_name, nullptr);
    EXPECT_EQ(n.value.addresses.addrs_count, 0u);
    EXPECT_EQ(n.value.net_addr.ss_family, 0);
    Decoded<qmx_location_t> l(QByteArray{});
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.value.civic, nullptr);
    Decoded<qmx_variant_t> v(QByteArray{});
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.value.datatype, QMX_DATATYPE_STRING);
    EXPECT_EQ(v.value.u.strvalue, nullptr);
}

TEST_F(XdrCodec, NewerPeersLongerRecordIsSkippedToItsEnd) {
    // A version record with two extra words, then a second item.
    const QByteArray bytes = hexBytes(
        "00 00 00 1C  00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 00  00 00 00 09"
        "00 00 00 04 00 00 00 07");
    // The length 0x1C is 28 bytes, or seven words: five version numbers, the zero reserved word
    // and the 9. The reader has to move to the end of those 28 bytes; if it stopped after the
    // fields it knows, the next record would take the 9 for its length.
    qmx::CppXdrReader r(bytes, false);
    qmx_version_t v{};
    qmx_pz_reverse_discovery_conf_t next{};
    r.handle(nullptr, v);
    r.handle(nullptr, next);
    EXPECT_EQ(v.major, 1);
    EXPECT_EQ(v.hot_fix, 4);
    EXPECT_EQ(v.build, 5u);
    EXPECT_EQ(next.discovery_timeout_s, 7u);
}

// A record may end early on a field boundary, and the fields after the cut then keep zero or null.
// This lets a peer with fewer fields talk to a newer decoder.
TEST_F(XdrCodec, OlderPeersShorterRecordLeavesTheRestZero) {
    qmx_nghbr_t n{};
    n.change_mask = 3;
    n.mtu = 1500;
    n.chassis_name = ustr("sw1");
    QByteArray full = encode(n);
    release(n);
    // Cut right after "mtu": length word, change_mask, netif, proto, physaddr struct (8+4),
    // netaddr (family 0 + port), 3 strings ("sw1", two absent), mtu.
    const int keep = 4 + 4 + 8 + 8 + 12 + 8 + (12 + 4 + 4) + 4;
    QByteArray shortRec = full.left(keep);
    // The length word must be rewritten to 68 - 4 = 64, highest byte first. With the old length
    // the record would be refused as bigger than the remaining bytes.
    const uint32_t len = keep - 4;
    shortRec[0] = char(len >> 24);
    shortRec[1] = char(len >> 16);
    shortRec[2] = char(len >> 8);
    shortRec[3] = char(len);
    Decoded<qmx_nghbr_t> d(shortRec);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.value.mtu, 1500u);
    EXPECT_STREQ(reinterpret_cast<char*>(d.value.chassis_name), "sw1");
    EXPECT_EQ(d.value.sys_cap.capabilities, 0u);
    EXPECT_EQ(d.value.device_info.sysname, nullptr);
    EXPECT_EQ(d.value.mgmt_addresses.addrs_count, 0u);
}

TEST_F(XdrCodec, StructBiggerThanTheRestAndHalfWords) {
    // The length 0x64 claims 100 bytes while 4 remain after it, so the structure is refused before
    // any field is read.
    EXPECT_FALSE(Decoded<qmx_map_t>(hexBytes("00 00 00 64 00 00 00 00")).ok);
    EXPECT_EQ(errors().last(), "XDR: Struct qmx_map_t bigger than the remaining bytes: 100>4");
    // The body of 6 bytes holds one whole word and half of the next. Ending between words is
    // accepted, ending inside a word that is being read is not.
    EXPECT_FALSE(Decoded<qmx_version_t>(hexBytes("00 00 00 06 00 00 00 01 00 00")).ok);
    EXPECT_EQ(errors().last(), "XDR: Half consumed bytes remaining");
}

// Each limit is inclusive and checked from both sides: the largest size goes through writer and
// reader, and one more is refused by each of them. The reader is given hand-made lengths, since
// the writer would not produce them.
TEST_F(XdrCodec, Limits) {
    // Strings: 51200 bytes pass, 51201 fail.
    for (uint32_t n : {51200u, 51201u}) {
        qmx_test_data_t t{};
        t.char_data = static_cast<char*>(std::malloc(n + 1));
        std::memset(t.char_data, 'x', n);
        t.char_data[n] = 0;
        qmx::CppXdrWriter w;
        if (n == 51200) {
            w.handle(nullptr, t);
            Decoded<qmx_test_data_t> back(w.getOutput());
            ASSERT_TRUE(back.ok);
            EXPECT_EQ(std::strlen(back.value.char_data), n);
        } else {
            EXPECT_THROW(w.handle(nullptr, t), CppXdr::CppXdrError);
            EXPECT_EQ(errors().last(), "XDR: String too big: 51201>51200");
        }
        release(t);
    }
    // A decoded string length above the limit fails before anything is allocated.
    EXPECT_FALSE(Decoded<qmx_test_data_t>(hexBytes("00 00 00 08 00 00 00 01 00 00 C8 01")).ok);
    EXPECT_EQ(errors().last(), "XDR: String char_data too big: 51201>51200");

    // Opaques: 204800 pass, 204801 fail.
    for (uint32_t n : {204800u, 204801u}) {
        qmx_buff_val_t b{n, static_cast<uint8_t*>(std::calloc(1, n))};
        qmx::CppXdrWriter w;
        if (n == 204800) {
            w.handle(nullptr, b);
            Decoded<qmx_buff_val_t> back(w.getOutput());
            ASSERT_TRUE(back.ok);
            EXPECT_EQ(back.value.len, n);
        } else {
            EXPECT_THROW(w.handle(nullptr, b), CppXdr::CppXdrError);
            EXPECT_EQ(errors().last(), "XDR: Byte array too big: 204801>204800");
        }
        release(b);
    }
    // 0x032001 is 204801, one above the opaque limit. Again no data follows, and the size is what
    // gets reported.
    EXPECT_FALSE(Decoded<qmx_buff_val_t>(hexBytes("00 00 00 04 00 03 20 01")).ok);
    EXPECT_EQ(errors().last(), "XDR: Byte array data too big: 204801>204800");
    // Here the length 5 is within the limit but only 4 bytes are left, so the refusal comes from
    // the end of the chunk.
    EXPECT_FALSE(Decoded<qmx_buff_val_t>(hexBytes("00 00 00 08 00 00 00 05 61 62 63 64")).ok);
    EXPECT_EQ(errors().last(), "XDR: Trying to read bytes (data) past the end of the chunk");

    // Lists: 1024 pass, 1025 fail; a failed decode leaves the count 0.
    for (uint32_t n : {1024u, 1025u}) {
        qmx_flow_list_t l{n, static_cast<uint64_t*>(std::calloc(n, sizeof(uint64_t)))};
        qmx::CppXdrWriter w;
        qmx::CppXdrSizer z;
        if (n == 1024) {
            w.handle(nullptr, l);
            z.handle(nullptr, l);
            // The length word and the count make 8 bytes, and each handle adds 8, giving 8200 for
            // 1024 handles.
            EXPECT_EQ(z.getSize(), 8u + 8 * 1024);
            Decoded<qmx_flow_list_t> back(w.getOutput());
            ASSERT_TRUE(back.ok);
            EXPECT_EQ(back.value.handles_count, 1024u);
        } else {
            EXPECT_THROW(w.handle(nullptr, l), CppXdr::CppXdrError);
            EXPECT_EQ(errors().last(), "XDR: array too big: 1025>1024");
            // The sizer applies the list limit too, so asking for the size of an oversized list
            // throws and gives no number to allocate by.
            EXPECT_THROW(z.handle(nullptr, l), CppXdr::CppXdrError);
        }
        release(l);
    }
    // The count 0x401 is 1025. The zeros appended below make the payload longer than the record's
    // length word claims, so the outer length is not what fails.
    QByteArray big = hexBytes("00 00 20 08 00 00 04 01");
    big += QByteArray(8 * 1025, '\0');
    Decoded<qmx_flow_list_t> tooMany(big);
    EXPECT_FALSE(tooMany.ok);
    EXPECT_EQ(tooMany.value.handles_count, 0u);
    EXPECT_EQ(tooMany.value.handles, nullptr);
}

// The count 0x3FF is 1023 and passes the limit of 1024, but only four bytes follow it. Refusing
// before the allocation leaves count and pointer at zero, so a few bytes cannot ask for a large
// array.
TEST_F(XdrCodec, CountsBeyondTheRemainingBytesAllocateNothing) {
    Decoded<qmx_nghbr_list_t> d(hexBytes("00 00 00 08 00 00 03 FF 00 00 00 00"));
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.value.nghbrs_count, 0u);
    EXPECT_EQ(d.value.nghbrs, nullptr);
    EXPECT_TRUE(errors().last().startsWith("XDR: array nghbrs of 1023 elements is longer than the remaining bytes"));
}


// Flow lists are read in one step when well formed; every other shape must come
// out as the field visit makes it, and the reader must stop where the record ends.
TEST_F(XdrCodec, FlowListShapes) {
    struct Case {
        const char* name;
        const char* bytes;
        bool ok;
        std::vector<uint64_t> handles;  // the decoded count is its size
        const char* error;              // the last error logged, when not ok
    };
    // Handles are eight bytes, high word first, so 1 followed by 5 is 0x100000005. A length of 20
    // leaves 16 bytes after the count: two handles. With a count of 3 the third starts at the
    // record's end and reads as 0, whereas with length 16 the second handle is cut in half and
    // refused.
    const Case cases[] = {
        {"two handles", "00 00 00 14 00 00 00 02 00 00 00 01 00 00 00 05 00 00 00 00 00 00 00 06", true,
         {0x100000005ull, 6}, nullptr},
        {"no handles", "00 00 00 04 00 00 00 00", true, {}, nullptr},
        {"empty record", "00 00 00 00", true, {}, nullptr},
        {"absent record", "", true, {}, nullptr},
        {"count ahead of the handles: the missing ones read as 0",
         "00 00 00 14 00 00 00 03 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 08", true, {7, 8, 0}, nullptr},
        {"a handle cut in half", "00 00 00 10 00 00 00 02 00 00 00 00 00 00 00 07 00 00 00 00", false, {},
         "XDR: Half consumed bytes remaining"},
        {"record longer than the payload", "00 00 00 14 00 00 00 01 00 00 00 00 00 00 00 07", false, {},
         "XDR: Struct qmx_flow_list_t bigger than the remaining bytes: 20>12"},
        {"count beyond the bytes", "00 00 00 08 00 00 00 03 00 00 00 00", false, {},
         "XDR: array handles of 3 elements is longer than the remaining bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded<qmx_flow_list_t> d(hexBytes(c.bytes));
        ASSERT_EQ(d.ok, c.ok);
        if (!c.ok) {
            EXPECT_TRUE(errors().last().startsWith(QString::fromLatin1(c.error))) << errors().last().toStdString();
            continue;
        }
        ASSERT_EQ(d.value.handles_count, c.handles.size());
        // A list without elements must have a null pointer, not an empty allocation.
        EXPECT_EQ(d.value.handles == nullptr, c.handles.empty());
        for (size_t i = 0; i < c.handles.size(); ++i) EXPECT_EQ(d.value.handles[i], c.handles[i]) << i;
    }

    // A newer peer's longer record: the words after the list are skipped, and the
    // next record is read from its own start.
    const QByteArray bytes = hexBytes("00 00 00 14 00 00 00 01 00 00 00 00 00 00 00 09 00 00 00 AA 00 00 00 BB"
                                      "00 00 00 04 00 00 00 07");
    // The length 20 covers the count (4), one handle (8) and the two unknown words (8).
    qmx::CppXdrReader r(bytes, false);
    qmx_flow_list_t list{};
    qmx_pz_reverse_discovery_conf_t next{};
    r.handle(nullptr, list);
    r.handle(nullptr, next);
    ASSERT_EQ(list.handles_count, 1u);
    EXPECT_EQ(list.handles[0], 9u);
    EXPECT_EQ(next.discovery_timeout_s, 7u);
    release(list);
}
// Small integers travel as whole words, so the reader checks the range and refuses what would not
// fit. The largest uint16, 65535, passes and 65536 does not.
TEST_F(XdrCodec, NarrowNumbersAndBools) {
    struct Row {
        const char* hex;
        bool ok;
        const char* message;
    } rows[] = {
        {"00 00 00 08 00 00 00 00 00 01 00 00", false, "XDR: Number too big to fit a uint16: 65536"},
        {"00 00 00 08 00 00 00 00 00 00 FF FF", true, nullptr},
    };
    for (const auto& r : rows) {
        Decoded<qmx_vlan_info_tag_t> d(hexBytes(r.hex));
        EXPECT_EQ(d.ok, r.ok) << r.hex;
        if (r.message) {
            EXPECT_EQ(errors().last(), r.message);
        }
    }
    char c = 0;
    // FF FF FF 7F is -129 as a signed word, one below the smallest int8.
    qmx::CppXdrReader i8(hexBytes("FF FF FF 7F"), false);
    EXPECT_THROW(i8.handle("n", c), CppXdr::CppXdrError);
    EXPECT_EQ(errors().last(), "XDR: Number too big to fit a int8: -129");
    short s = 0;
    qmx::CppXdrReader i16(hexBytes("FF FF 80 00"), false);
    i16.handle("n", s);
    EXPECT_EQ(s, -32768);
    qmx::CppXdrWriter w;
    // The writer extends the sign over the whole word: -32768 becomes FF FF 80 00, the bytes it
    // was read from.
    w.handle("n", s);
    EXPECT_EQ(w.getOutput(), hexBytes("FF FF 80 00"));

    EXPECT_FALSE(Decoded<qmx_version_t>(hexBytes("00 00 00 08 00 00 00 01 00 00 01 2C")).ok);
    EXPECT_EQ(errors().last(), "XDR: Number too big to fit a uint8: 300");
    EXPECT_FALSE(Decoded<qmx_sub_app_t>(hexBytes("00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 01 11 70")).ok);
    EXPECT_EQ(errors().last(), "XDR: Number too big to fit a uint16: 70000");

    Decoded<qmx_proto_set_status_params_t> b(hexBytes("00 00 00 0C 00 00 00 00 00 00 00 01 00 00 00 05"));
    ASSERT_TRUE(b.ok);
    EXPECT_TRUE(b.value.enable);
    // Any non-zero word reads as true, but true is written as 1. The 5 that came in goes out as 1,
    // so such bytes do not re-encode to themselves.
    EXPECT_EQ(encode(b.value), hexBytes("00 00 00 0C 00 00 00 00 00 00 00 01 00 00 00 01"));
}

TEST_F(XdrCodec, ReservedWordAlwaysNullAndItsPayloadSkipped) {
    // A non-zero reserved word is followed by an opaque that is read and dropped.
    Decoded<qmx_sys_cap_t> d(
        hexBytes("00 00 00 1C 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 01 00 00 00 03 61 62 63 00"));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.value.enabled, 2u);
    EXPECT_EQ(d.value.reserved, nullptr);
    qmx_sys_cap_t s{};
    // A made-up pointer shows that the field is not followed. The encoder writes the word 0 and
    // also clears the field in the caller's record, so encoding changes its input.
    s.reserved = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(encode(s), hexBytes("00 00 00 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(s.reserved, nullptr);
}

TEST_F(XdrCodec, MapDumpHasSevenLines) {
    qmx_map_t map{};
    map.items_count = 1;
    map.items = static_cast<qmx_map_item_t*>(std::calloc(1, sizeof(qmx_map_item_t)));
    map.items[0].key = ustr("k");
    // A list opens with "[" but gets no closing line, which is why one item makes seven lines and
    // not eight.
    EXPECT_EQ(dump(map),
              "qmx_map_t = {\n"
              "    items = [\n"
              "        qmx_map_item_t = {\n"
              "            key = k\n"
              "            value = <NULL>\n"
              "        }\n"
              "}");
    release(map);
}

// What must not reach a log is replaced by ***: user name, password and the private key. The
// domain and the client certificate stay readable.
TEST_F(XdrCodec, DumpMasksSecretsAndPrintsNumbers) {
    qmx_credentials_t c{};
    c.creds_type = QMX_CREDS_USERPASS;
    c.domain = ustr("corp");
    c.u.userpass.username = ustr("alice");
    c.u.userpass.password = ustr("hunter2");
    const QString text = dump(c);
    EXPECT_FALSE(text.contains("alice"));
    EXPECT_FALSE(text.contains("hunter2"));
    EXPECT_TRUE(text.contains("        username = ***\n        password = ***"));
    EXPECT_TRUE(text.contains("    domain = corp\n    trustedCA = <NULL>\n"));
    release(c);

    qmx_credentials_t k{};
    k.creds_type = QMX_CREDS_CERTS;
    uint8_t cert[2] = {0xAB, 0xCD};
    uint8_t key[2] = {0x12, 0x34};
    // The buffers are stack arrays, so this record is not released, unlike the one above.
    k.u.certs.client_cert = {2, cert};
    k.u.certs.key = {2, key};
    const QString certs = dump(k);
    EXPECT_TRUE(certs.contains("client_cert = {\n            value = 0xabcd\n"));
    EXPECT_TRUE(certs.contains("key = {\n            value = ***\n"));

    {
        qmx_pz_report_upload_event_t e{};
        e.error = -8;
        // The error is printed as an unsigned word: -8 becomes 4294967296 - 8 = 4294967288.
        EXPECT_EQ(dump(e), "qmx_pz_report_upload_event_t = {\n    error = 4294967288\n    headers = {\n    }\n}");
    }
    qmx_flow_list_t l{};
    uint64_t handles[2] = {5, 6};
    l.handles_count = 2;
    l.handles = handles;
    // Handles have no field name of their own, so each line starts with a bare " = " after the
    // indentation.
    EXPECT_EQ(dump(l), "qmx_flow_list_t = {\n    handles = [\n         = 5\n         = 6\n}");
    qmx_loc_geospatial_t g{};
    g.latitude = 47.123456789;
    // Doubles are printed with six significant digits, so the dump cannot be used to recover the
    // exact value.
    EXPECT_TRUE(dump(g).contains("    latitude = 47.1235\n"));
    qmx_pz_reverse_target_conf_t t{};
    t.proxy_addr = ipv4("192.0.2.1", 5060);
    EXPECT_EQ(dump(t), "qmx_pz_reverse_target_conf_t = {\n    addr_port = 5060\n    addr = 0xc0000201\n}");
}

TEST_F(XdrCodec, FreeAfterAFailedDecodeIsSafe) {
    // The third element's struct is too long: the first two are decoded, everything is freed.
    qmx_map_t map{};
    map.items_count = 3;
    map.items = static_cast<qmx_map_item_t*>(std::calloc(3, sizeof(qmx_map_item_t)));
    for (int i = 0; i < 3; ++i) map.items[i].key = ustr("key");
    QByteArray bytes = encode(map);
    release(map);
    // Each item takes 20 bytes, so the map takes 4 + 4 + 60 = 68. Dropping two leaves 66 and an
    // outer length of 62, which fits the two low bytes patched below. The third item still claims
    // 16 bytes when 14 are left.
    bytes.chop(2);
    const uint32_t outer = static_cast<uint32_t>(bytes.size() - 4);
    bytes[2] = char(outer >> 8);
    bytes[3] = char(outer);
    Decoded<qmx_map_t> d(bytes);
    EXPECT_FALSE(d.ok);
    // Once the array exists the count stays at 3 although the third item failed, so releasing the
    // record walks all three. A count refused before allocation stays 0 instead.
    EXPECT_EQ(d.value.items_count, 3u);
    EXPECT_STREQ(reinterpret_cast<char*>(d.value.items[0].key), "key");
}

}  // namespace
