/*
 * Checks the C address type NetAddr from text to struct and back, then the tables that hold
 * addresses and the string helpers. Text goes in through the decode and init functions, and the
 * tests look at the resulting bytes, port, protocol and flags, or print the address again and
 * compare the text. Two rules run through the tests: port -1 means "no port", and a target or
 * output is filled with a telltale value first, so that a function which forgets to write it is
 * noticed. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>
#include <glib.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kqclib_string.h"
#include "netaddr.h"
#include "netaddrtab.h"

namespace {

// The result of the print call is dropped on purpose: a failed print leaves "[bad]" in the buffer,
// so the caller's text comparison fails with a readable value.
std::string str(const NetAddr& a, bool withPort = true)
{
    char buf[MAX_NET_ADDR_STRING_SIZE];
    NetAddr_toString(&a, withPort, buf, sizeof buf);
    return buf;
}

// NetAddr_init comes first so that the struct has defined contents whatever the parser does with
// the text. The parser's result is dropped, so a test that depends on a real address has to check
// NetAddr_isSet itself.
NetAddr parse(const char* text, int port = -1)
{
    NetAddr a;
    NetAddr_init(&a);
    NetAddr_initFromString(&a, text, port, NET_PROTO_UDP);
    return a;
}

struct IPv4Case {
    const char* text;
    // Number of characters consumed, which can be less than the length of the text.
    size_t used;       // 0: refused
    uint32_t value;
};

TEST(NetAddrIPv4, DecodeTable)
{
    const IPv4Case cases[] = {
        {"1.2.3.4", 7, 0x01020304},
        {"255.255.255.255", 15, 0xFFFFFFFF},
        {"0.0.0.0", 7, 0},
        {"1.2.3.04", 8, 0x01020304},
        {"10.010.0.1", 10, 0x0A0A0001},
        {"1.2.3.4x", 7, 0x01020304},  // trailing text is the caller's business
        {"1.2.3.00", 0, 0},
        {"1.2.3.001", 0, 0},
        {"1.2.3", 0, 0},
        {"1.2.3.", 0, 0},
        {"256.1.1.1", 0, 0},
        {"1234.1.1.1", 0, 0},
        {"1.2.3.1234", 0, 0},
        {"a.b.c.d", 0, 0},
        {"", 0, 0},
        {".1.2.3", 0, 0},
    };
    for (const auto& c : cases) {
        uint32_t v = 0xDEADBEEF;
        size_t used = NetAddr_decodeIPv4Addr(c.text, strlen(c.text), &v);
        EXPECT_EQ(used, c.used) << c.text;
        if (c.used) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // The length bounds the read, the text may go on.
    uint32_t v = 0;
    EXPECT_EQ(NetAddr_decodeIPv4Addr("1.2.3.45", 7, &v), 7u);
    EXPECT_EQ(v, 0x01020304u);
    EXPECT_EQ(NetAddr_decodeIPv4Addr("1.2.3.4", 5, &v), 0u);
}

// The string forms read the NUL-terminated text in one pass: the address runs
// up to the first ':' or the end, and nothing else may follow it.
TEST(NetAddrIPv4, WholeTextForms)
{
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
        int port;  // by NetAddr_initFromIPv4PortString
    };
    // A colon with nothing after it is accepted and means no port. In "1.2.3:4" the address ends
    // at the colon with three octets, so it is refused.
    const Case cases[] = {
        {"1.2.3.4", true, 0x01020304, -1},
        {"255.255.255.255", true, 0xFFFFFFFF, -1},
        {"10.010.0.1", true, 0x0A0A0001, -1},
        {"1.2.3.04", true, 0x01020304, -1},
        {"1.2.3.4:5060", true, 0x01020304, 5060},
        {"1.2.3.4:", true, 0x01020304, -1},
        {"1.2.3.4x", false, 0, -1},
        {"1.2.3.4 ", false, 0, -1},
        {"1.2.3.4.5", false, 0, -1},
        {"1.2.3.256", false, 0, -1},
        {"1.2.3.2555", false, 0, -1},
        {"1.2.3.00", false, 0, -1},
        {"1.2.3", false, 0, -1},
        {"1.2.3.", false, 0, -1},
        {"1.2.3:4", false, 0, -1},
        {":1.2.3.4", false, 0, -1},
        {"", false, 0, -1},
    };
    for (const auto& c : cases) {
        NetAddr a;
        // The target starts as an IPv6 TCP address with port 9, unlike anything the call under
        // test should produce, so leftovers show up. The literal is there only for its first 16
        // bytes.
        NetAddr_initAsIPv6(&a, reinterpret_cast<const uint8_t*>("0123456789abcdef"), 9, NET_PROTO_TCP);
        const NetAddr before = a;
        ASSERT_EQ(NetAddr_initFromIPv4String(&a, c.text, 7, NET_PROTO_UDP), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(memcmp(&a, &before, sizeof a), 0) << c.text << " changed the target";
            EXPECT_FALSE(NetAddr_initFromIPv4PortString(&a, c.text, NET_PROTO_UDP)) << c.text;
            continue;
        }
        EXPECT_EQ(a.type, NET_ADDR_TYPE_IPV4) << c.text;
        EXPECT_EQ(NetAddr_getPort(&a), 7) << c.text;
        uint8_t bytes[4];
        NetAddr_toByteArray(&a, bytes, sizeof bytes);
        EXPECT_EQ(uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3], c.value)
            << c.text;
        ASSERT_TRUE(NetAddr_initFromIPv4PortString(&a, c.text, NET_PROTO_UDP)) << c.text;
        EXPECT_EQ(NetAddr_getPort(&a), c.port) << c.text;
    }
}

TEST(NetAddrIPv4, StringFormsAndPorts)
{
    NetAddr a;
    NetAddr_init(&a);
    ASSERT_TRUE(NetAddr_initFromIPPortString(&a, "192.168.1.1:5060", NET_PROTO_UDP));
    EXPECT_EQ(NetAddr_getPort(&a), 5060);
    // An IPv4 address alone carries 0x09, as the NET_PROTO_NONE case below shows. A port adds 0x04
    // and a protocol adds 0x02, which makes 0x0F here.
    EXPECT_EQ(a.flags, 0x09u | 0x04u | 0x02u);
    EXPECT_EQ(str(a), "192.168.1.1:5060");

    ASSERT_TRUE(NetAddr_initFromString(&a, "192.168.1.1:5060", 7, NET_PROTO_TCP));
    EXPECT_EQ(NetAddr_getPort(&a), 7);
    EXPECT_TRUE(NetAddr_isReliable(&a));

    ASSERT_TRUE(NetAddr_initFromIPPortString(&a, "10.0.0.1", NET_PROTO_NONE));
    EXPECT_EQ(NetAddr_getPort(&a), -1);
    EXPECT_EQ(a.flags, 0x09u);
    EXPECT_EQ(str(a), "10.0.0.1");

    // These refusals must leave the old address as it was. A port above 65535 refuses the whole
    // text, even though the address in front of it is good.
    for (const char* bad : {"1.2.3", "1.2.3.4x", "1.2.3.00", "1.2.3.4:99999", "x"}) {
        NetAddr keep;
        NetAddr_initAsIPv4(&keep, 0x01010101, 1, NET_PROTO_UDP);
        NetAddr before = keep;
        EXPECT_FALSE(NetAddr_initFromIPPortString(&keep, bad, NET_PROTO_UDP)) << bad;
        EXPECT_EQ(memcmp(&keep, &before, sizeof keep), 0) << bad << " changed the target";
    }
    // An empty text and a semicolon-separated list are refused too, but they also clear the
    // target. A caller therefore cannot count on the old address surviving every false result.
    for (const char* cleared : {"", "1.2.3.4;5.6.7.8"}) {
        NetAddr_initAsIPv4(&a, 0x01010101, 1, NET_PROTO_UDP);
        EXPECT_FALSE(NetAddr_initFromIPPortString(&a, cleared, NET_PROTO_UDP));
        EXPECT_FALSE(NetAddr_isSet(&a)) << cleared;
    }
    NetAddr_initAsIPv4(&a, 0x01010101, 1, NET_PROTO_UDP);
    EXPECT_FALSE(NetAddr_initFromString(&a, "", 1, NET_PROTO_UDP));
    EXPECT_FALSE(NetAddr_isSet(&a));
}

struct IPv6Case {
    const char* text;
    bool ok;
    const char* printed;  // NetAddr_ipv6ToString without port
    int port;             // with a port asked for
};

TEST(NetAddrIPv6, DecodeAndPrintTable)
{
    const IPv6Case cases[] = {
        {"::1", true, "::1", -1},
        {"::", true, "::", -1},
        {"1::", true, "1::", -1},
        {"1:0:2::3", true, "1:0:2::3", -1},
        {"2001:db8:0:0:1:0:0:1", true, "2001:db8::1:0:0:1", -1},
        {"1:0:2:3:4:5:6:7", true, "1:0:2:3:4:5:6:7", -1},
        {"FE80::ABCD", true, "fe80::abcd", -1},
        {"::ffff:1.2.3.4", true, "::ffff:102:304", -1},
        {"[2001:db8::1]:443", true, "2001:db8::1", 443},
        {"[2001:db8::1]", true, "2001:db8::1", -1},
        {"[::1]", true, "::1", -1},
        {"[::1]:5060", true, "::1", 5060},
        {"[::1]garbage", true, "::1", -1},
        {"[::]:7", true, "::", 7},
        {"[:1::2]", false, nullptr, -1},
        {":1::2", false, nullptr, -1},
        {"1:::2", false, nullptr, -1},
        {"1::2::3", false, nullptr, -1},
        {"1:2:3:4:5:6:7", false, nullptr, -1},
        {"1:2:3:4:5:6:7:8:9", false, nullptr, -1},
        {"1:2:3:4::5:6:7:8", false, nullptr, -1},
        {"12345::1", false, nullptr, -1},
        {"1:", false, nullptr, -1},
        {"1::g", false, nullptr, -1},
        {"::1.2.3", false, nullptr, -1},
        {"::1.2.3.4x", false, nullptr, -1},
        {"::255.255.255.255", true, "::ffff:ffff", -1},
        {"::1.2.3.256", false, nullptr, -1},
        {"::1.2.3.00", false, nullptr, -1},
        {"::1.2.3.4.5", false, nullptr, -1},
        {"[::1.2.3.4]:80", true, "::102:304", 80},
        {"[1::2", false, nullptr, -1},
        {"[1::2]:70000", false, nullptr, -1},
        {"", false, nullptr, -1},
    };
    for (const auto& c : cases) {
        uint8_t b[16];
        // An arbitrary port that no row expects, so the decoder has to write -1 itself when the
        // text has none.
        int port = 12345;
        bool ok = NetAddr_decodeIPv6Addr(c.text, b, &port);
        EXPECT_EQ(ok, c.ok) << c.text;
        // Refused rows have a null printed text and no decoded bytes, so nothing below may run for
        // them.
        if (!ok || !c.ok) continue;
        EXPECT_EQ(port, c.port) << c.text;
        char buf[MAX_NET_ADDR_STRING_SIZE];
        ASSERT_TRUE(NetAddr_ipv6ToString(b, -1, false, buf, sizeof buf));
        EXPECT_STREQ(buf, c.printed) << c.text;
        // Printed text reads back to the same bytes.
        uint8_t again[16];
        // The port pointer may be null when only the bytes are wanted.
        ASSERT_TRUE(NetAddr_decodeIPv6Addr(buf, again, nullptr)) << buf;
        EXPECT_EQ(memcmp(b, again, 16), 0) << buf;
    }
}

TEST(NetAddrIPv6, BracketsAndPorts)
{
    NetAddr a;
    NetAddr_init(&a);
    ASSERT_TRUE(NetAddr_initFromIPPortString(&a, "[2001:db8::1]:5060", NET_PROTO_UDP));
    EXPECT_EQ(NetAddr_getPort(&a), 5060);
    EXPECT_EQ(a.flags, 0x11u | 0x04u | 0x02u);
    // Brackets come with the port, because a colon alone could not separate it from the last
    // group. The URL form below has brackets even without a port.
    EXPECT_EQ(str(a, true), "[2001:db8::1]:5060");
    EXPECT_EQ(str(a, false), "2001:db8::1");
    char buf[MAX_NET_ADDR_STRING_SIZE];
    ASSERT_TRUE(NetAddr_toURLString(&a, buf, sizeof buf));
    EXPECT_STREQ(buf, "[2001:db8::1]");
    ASSERT_TRUE(NetAddr_toURLStringWithOptionalPort(&a, true, buf, sizeof buf));
    EXPECT_STREQ(buf, "[2001:db8::1]:5060");
    // Setting -1 takes the port away again, so the URL form leaves it out even though it is asked
    // for.
    NetAddr_setIpPort(&a, -1);
    ASSERT_TRUE(NetAddr_toURLStringWithOptionalPort(&a, true, buf, sizeof buf));
    EXPECT_STREQ(buf, "[2001:db8::1]");
    ASSERT_TRUE(NetAddr_ipv6ToString(a.addr, -1, true, buf, sizeof buf));
    EXPECT_STREQ(buf, "[2001:db8::1]");
}

TEST(NetAddrPrint, SmallBuffersGiveBad)
{
    char buf[32];
    EXPECT_FALSE(NetAddr_ipv4ToString(0x01020304, -1, buf, 15));
    EXPECT_STREQ(buf, "[bad]");
    EXPECT_TRUE(NetAddr_ipv4ToString(0xFFFFFFFF, -1, buf, 16));
    EXPECT_STREQ(buf, "255.255.255.255");
    EXPECT_FALSE(NetAddr_ipv4ToString(0xFFFFFFFF, 65535, buf, 20));
    EXPECT_STREQ(buf, "[bad]");
    // The longest form with a port is 21 characters, so with the terminator it needs exactly 22
    // bytes.
    EXPECT_TRUE(NetAddr_ipv4ToString(0xFFFFFFFF, 65535, buf, 22));
    EXPECT_STREQ(buf, "255.255.255.255:65535");

    uint8_t full[16];
    memset(full, 0xAB, sizeof full);
    EXPECT_FALSE(NetAddr_ipv6ToString(full, 1, false, buf, 20));
    EXPECT_STREQ(buf, "[bad]");
    // Filled without a terminator, so the check below also proves that one was written: two
    // characters of "[bad]" and the NUL.
    char tiny[3] = {'x', 'x', 'x'};
    EXPECT_FALSE(NetAddr_ipv6ToString(full, -1, false, tiny, sizeof tiny));
    EXPECT_STREQ(tiny, "[b");  // cut, still terminated

    NetAddr undef;
    NetAddr_init(&undef);
    EXPECT_FALSE(NetAddr_toString(&undef, true, buf, sizeof buf));
    EXPECT_STREQ(buf, "[bad]");
}

TEST(NetAddrCompare, SameAlikeAndPortProto)
{
    NetAddr u1, u2;
    NetAddr_init(&u1);
    NetAddr_init(&u2);
    // Two unset addresses count as the same and as alike, but not as having the same port and
    // protocol.
    EXPECT_TRUE(NetAddr_sameAddr(&u1, &u2));
    EXPECT_TRUE(NetAddr_alike(&u1, &u2));
    EXPECT_FALSE(NetAddr_samePortAndProto(&u1, &u2));

    NetAddr withPort = parse("10.1.2.3", 80), noPort = parse("10.1.2.3");
    EXPECT_TRUE(NetAddr_sameAddr(&withPort, &noPort));
    // NetAddr_alike also compares port and protocol, while NetAddr_sameAddr looks at the address
    // only. One address with a port and one without are therefore not alike.
    EXPECT_FALSE(NetAddr_alike(&withPort, &noPort));
    EXPECT_FALSE(NetAddr_samePortAndProto(&withPort, &noPort));
    NetAddr other = parse("10.1.2.3", 81);
    EXPECT_FALSE(NetAddr_alike(&withPort, &other));
    NetAddr_setIpPort(&other, 80);
    EXPECT_TRUE(NetAddr_alike(&withPort, &other));
    EXPECT_TRUE(NetAddr_samePortAndProto(&withPort, &other));
    NetAddr_setProto(&other, NET_PROTO_TCP);
    EXPECT_FALSE(NetAddr_alike(&withPort, &other));
    EXPECT_TRUE(NetAddr_sameAddr(&withPort, &other));

    NetAddr v6 = parse("::a01:203"), v4 = parse("10.1.2.3");
    EXPECT_FALSE(NetAddr_sameAddr(&v6, &v4));
    EXPECT_FALSE(NetAddr_sameAddr(&v4, &u1));

    NetAddr copy;
    NetAddr_copyWithPortProto(&copy, &noPort, 9, NET_PROTO_TCP);
    EXPECT_EQ(NetAddr_getPort(&copy), 9);
    EXPECT_EQ(copy.protocol, NET_PROTO_TCP);
    EXPECT_TRUE(NetAddr_sameAddr(&copy, &noPort));
}

TEST(NetAddrClassify, Table)
{
    struct Case {
        const char* text;
        bool any, loopback, priv;
    } cases[] = {
        {"0.0.0.0", true, false, false},        {"::", true, false, false},
        {"127.0.0.1", false, true, false},      {"::1", false, true, false},
        {"127.0.0.2", false, false, false},     {"10.0.0.0", false, false, true},
        {"10.255.255.255", false, false, true}, {"172.15.255.255", false, false, false},
        {"172.16.0.0", false, false, true},     {"172.31.255.255", false, false, true},
        {"172.32.0.0", false, false, false},    {"192.168.7.7", false, false, true},
        {"192.169.0.0", false, false, false},   {"169.254.1.1", false, false, false},
        {"fe80::1", false, false, false},
    };
    for (const auto& c : cases) {
        NetAddr a = parse(c.text);
        // Needed because an unset address answers false to the questions below, so a row that
        // expects only false could pass without its text being parsed.
        ASSERT_TRUE(NetAddr_isSet(&a)) << c.text;
        EXPECT_EQ(NetAddr_isAddrAny(&a), c.any) << c.text;
        EXPECT_EQ(NetAddr_isLoopback(&a), c.loopback) << c.text;
        EXPECT_EQ(NetAddr_isLinkLocal(&a), c.loopback) << c.text;
        EXPECT_EQ(NetAddr_isPrivateIPv4(&a), c.priv) << c.text;
    }
    NetAddr u;
    NetAddr_init(&u);
    EXPECT_FALSE(NetAddr_isAddrAny(&u));
    EXPECT_FALSE(NetAddr_isLoopback(&u));
    EXPECT_FALSE(NetAddr_isLinkLocal(&u));

    NetAddr net = parse("10.0.0.0"), host = parse("10.0.0.1"), v6 = parse("2001:db8::");
    EXPECT_TRUE(NetAddr_isNetworkAddress(&net, 8));
    EXPECT_FALSE(NetAddr_isNetworkAddress(&host, 8));
    EXPECT_TRUE(NetAddr_isNetworkAddress(&host, 32));
    EXPECT_TRUE(NetAddr_isNetworkAddress(&v6, 32));
    EXPECT_FALSE(NetAddr_isNetworkAddress(&v6, 16));
    EXPECT_TRUE(NetAddr_isNetworkAddress(&v6, 200));  // longer than the address: all bits kept

    EXPECT_TRUE(NetProto_isReliable(NET_PROTO_TCP));
    EXPECT_FALSE(NetProto_isReliable(NET_PROTO_UDP));
    // An unknown protocol number is simply not reliable here, whereas the init functions abort on
    // one.
    EXPECT_FALSE(NetProto_isReliable(7));
}

TEST(NetAddrInit, FlagsAndBytes)
{
    NetAddr a;
    NetAddr_init(&a);
    EXPECT_EQ(a.type, -1);
    EXPECT_EQ(a.protocol, -1);
    // 0xFFFF is also how port 65535 looks in either byte order, so the port field alone cannot
    // tell "no port" from 65535. The flags do that.
    EXPECT_EQ(a.port, 0xFFFF);
    EXPECT_EQ(a.flags, 0u);
    NetAddr_setIpPort(&a, 5);  // not an IP address: ignored
    EXPECT_EQ(a.flags, 0u);

    NetAddr_initAsLoopback(&a, NET_ADDR_TYPE_IPV6);
    EXPECT_EQ(a.flags, 0x11u);
    NetAddr_initAsIPv4(&a, 0xC0000201, 3478, NET_PROTO_UDP);
    EXPECT_EQ(a.flags, 0x0Fu);
    uint8_t b[16] = {};
    NetAddr_toByteArray(&a, b, 4);
    EXPECT_EQ(b[0], 0xC0);
    EXPECT_EQ(b[3], 0x01);
    EXPECT_EQ(a.port, htons(3478));
    NetAddr c;
    NetAddr_initFromByteArray(&c, NET_ADDR_TYPE_IPV4, b);
    EXPECT_TRUE(NetAddr_sameAddr(&a, &c));
    // Building from bytes sets neither port nor protocol, so only the plain IPv4 flags remain.
    EXPECT_EQ(c.flags, 0x09u);
}

TEST(NetAddrDeath, ProgrammingErrorsAreFatal)
{
    // The threadsafe style starts the test program anew for each death check instead of only
    // forking, which is slower but does not depend on which threads exist at that moment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NetAddr a;
    NetAddr_init(&a);
    EXPECT_DEATH(NetAddr_initAsAny(&a, 5), "Unknown addr type");
    // The expected message is a regular expression matched against the child's stderr, so literal
    // parentheses have to be escaped.
    EXPECT_DEATH(NetAddr_initAsLoopback(&a, 5), "NetAddr_initAsLoopback\\(\\): Unknown addr type");
    EXPECT_DEATH(NetAddr_setProto(&a, 1), "NetAddr_setProto: Not an IP address");
    EXPECT_DEATH(NetAddr_initAsIPv4(&a, 1, -1, 3), "NetAddr_initAsIPv4: Invald net proto: 3");
    const uint8_t bytes[16] = {};
    EXPECT_DEATH(NetAddr_initAsIPv6(&a, bytes, -1, 7), "NetAddr_initAsIPv6: Invald net proto: 7");
    EXPECT_DEATH(NetAddr_initFromByteArray(&a, 4, bytes), "NetAddr_initFromByteArray\\(\\): Unknown type 4");
    NetAddr bad = a;
    bad.type = 7;
    // The valid flag gets the call past the early answer for unset addresses, so that it reaches
    // the unknown type 7.
    bad.flags = NET_ADDR_FLAG_VALID;
    EXPECT_DEATH(NetAddr_alike(&bad, &bad), "NetAddr_alike: Unknown address type");
    EXPECT_DEATH(NetAddr_isAddrAny(&bad), "NetAddr_isAddrAny\\(\\): Unknown type");
    EXPECT_DEATH(NetAddr_isLoopback(&bad), "NetAddr_isLoopback\\(\\): Unknown type");
    EXPECT_DEATH(NetAddr_isLinkLocal(&bad), "NetAddr_isLinkLocal\\(\\): Unknown type");
    uint8_t out[16];
    EXPECT_DEATH(NetAddr_toByteArray(&bad, out, sizeof out), "NetAddr_toByteArray\\(\\): struct net_addr not of supported type.");
    EXPECT_DEATH(NetAddr_isNetworkAddress(&bad, 8), "NetAddr_isNetworkAddress: struct net_addr not of supported type.");
    NetAddrTab t;
    NetAddrTab_init(&t);
    NetAddr x = parse("1.1.1.1");
    // The same address is added each time and still takes a new slot, since the table does not
    // merge duplicates. The next add is one too many.
    for (int i = 0; i < NETADDRTAB_SIZE; ++i) NetAddrTab_add(&t, &x);
    EXPECT_DEATH(NetAddrTab_add(&t, &x), "NetAddrTab_add: Addr tab full");
}

TEST(NetAddrPort, OutOfRangePortsNeverWrap)
{
    NetAddr a;
    // Cut to 16 bits, 70000 would become port 4464. It has to count as no port instead, with the
    // port flag clear.
    NetAddr_initAsIPv4(&a, 0x7F000001, 70000, NET_PROTO_UDP);
    EXPECT_EQ(NetAddr_getPort(&a), -1);
    EXPECT_EQ(a.flags & NET_ADDR_FLAG_PORT, 0u);
    NetAddr_setIpPort(&a, 65535);
    EXPECT_EQ(NetAddr_getPort(&a), 65535);
    NetAddr_setIpPort(&a, 65536);  // refused: the port stays
    EXPECT_EQ(NetAddr_getPort(&a), 65535);
    // Port 0 is a port like any other and must stay distinct from -1.
    NetAddr_setIpPort(&a, 0);
    EXPECT_EQ(NetAddr_getPort(&a), 0);
    const uint8_t six[16] = {0x20, 0x01, 0x0d, 0xb8};
    // The low 16 bits of 1 << 20 are all zero, so a wrapped value would pass for port 0. Only the
    // protocol adds its 0x02 to the flags.
    NetAddr_initAsIPv6(&a, six, 1 << 20, NET_PROTO_TCP);
    EXPECT_EQ(NetAddr_getPort(&a), -1);
    EXPECT_EQ(a.flags, 0x11u | 0x02u);
}

TEST(NetAddrTab, AddGetAndApply)
{
    NetAddrTab t;
    NetAddrTab_init(&t);
    EXPECT_TRUE(NetAddrTab_isEmpty(&t));
    NetAddr a = parse("1.1.1.1"), b = parse("::2");
    NetAddrTab_add(&t, &a);
    NetAddrTab_add(&t, &b);
    ASSERT_NE(NetAddrTab_get(&t, 1), nullptr);
    EXPECT_TRUE(NetAddr_sameAddr(NetAddrTab_get(&t, 1), &b));
    // Two entries were added, so index 2 is the first one past the end. Indexes outside the filled
    // part give null instead of aborting.
    EXPECT_EQ(NetAddrTab_get(&t, 2), nullptr);
    EXPECT_EQ(NetAddrTab_get(&t, -1), nullptr);
    NetAddrTab_setIPPort(&t, 99);
    NetAddrTab_setProtocol(&t, NET_PROTO_TCP);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(NetAddr_getPort(NetAddrTab_get(&t, i)), 99);
        EXPECT_EQ(NetAddrTab_get(&t, i)->protocol, NET_PROTO_TCP);
    }
}

TEST(AddressList, ParseListAndFile)
{
    DnsAddrTab t;
    // Garbage in the table shows whether the parser sets the count and the entries itself.
    memset(&t, 0x5A, sizeof t);
    // The result counts the good entries, while t.count counts slots: the bad middle entry keeps
    // an unset slot so that later ones hold their position. A bad entry at the end, as in the next
    // list, takes no slot.
    EXPECT_EQ(dnsresolver_parseAddressList(&t, "1.2.3.4:3478;nonsense;[::1]:5349"), 2);
    EXPECT_EQ(t.count, 3);
    EXPECT_FALSE(NetAddr_isSet(&t.addr[1]));
    EXPECT_EQ(NetAddr_getPort(&t.addr[0]), 3478);
    EXPECT_EQ(t.addr[0].protocol, NET_PROTO_TCP);
    EXPECT_EQ(NetAddr_getPort(&t.addr[2]), 5349);
    EXPECT_EQ(dnsresolver_parseAddressList(&t, "1.2.3.4;bad"), 1);
    EXPECT_EQ(t.count, 1);
    EXPECT_EQ(dnsresolver_parseAddressList(&t, ""), 0);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(dnsresolver_parseAddressList(&t, nullptr), 0);
    std::string many;
    for (int i = 0; i < 30; ++i) many += "10.0.0." + std::to_string(i + 1) + ";";
    // Thirty entries are more than the table takes. The surplus is dropped without an error, and
    // the result is the table size.
    EXPECT_EQ(dnsresolver_parseAddressList(&t, many.c_str()), DNS_ADDR_TAB_SIZE);
    EXPECT_EQ(t.count, DNS_ADDR_TAB_SIZE);

    // Must be a writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/addrfileXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Space and comma both separate the port. The line that is no address, the empty line and the
    // one with port 99999 take no slot, which leaves three entries. A line without a port gives
    // port 0 here, not -1.
    const char body[] = "10.0.0.1 3478\nnot-an-address 1\n::1,5349\n\n192.168.0.9\n1.1.1.1 99999\n";
    ASSERT_EQ(write(fd, body, sizeof body - 1), ssize_t(sizeof body - 1));
    close(fd);
    EXPECT_TRUE(dnsresolver_readAddressFile(&t, path));
    EXPECT_EQ(t.count, 3);
    EXPECT_EQ(NetAddr_getPort(&t.addr[0]), 3478);
    EXPECT_EQ(NetAddr_getPort(&t.addr[1]), 5349);
    EXPECT_EQ(t.addr[1].type, NET_ADDR_TYPE_IPV6);
    EXPECT_EQ(NetAddr_getPort(&t.addr[2]), 0);
    unlink(path);
    // The file is gone by now, and the failed read must also empty the table, which still held
    // three entries.
    EXPECT_FALSE(dnsresolver_readAddressFile(&t, path));
    EXPECT_EQ(t.count, 0);
}

TEST(KqclibString, CopiesAndNumbers)
{
    char d[6];
    // Six bytes hold five characters and the terminator. The buffer size also wins over a larger
    // length, as with 100 below.
    kqclib_strcpy(d, sizeof d, "abcdefgh");
    EXPECT_STREQ(d, "abcde");
    kqclib_strncpy(d, sizeof d, "abcdefgh", 3);
    EXPECT_STREQ(d, "abc");
    kqclib_strncpy(d, sizeof d, "abcdefgh", 100);
    EXPECT_STREQ(d, "abcde");
    kqclib_strncpy(d, sizeof d, "ab", 5);
    EXPECT_STREQ(d, "ab");

    EXPECT_EQ(kqclib_strToUInt("123abc", 6), 123u);
    EXPECT_EQ(kqclib_strToUInt("123", 2), 12u);
    // Text without leading digits gives 0, so the result alone cannot tell it from a real zero.
    EXPECT_EQ(kqclib_strToUInt("x1", 2), 0u);
    EXPECT_EQ(kqclib_strToUInt("9", 0), 0u);
    EXPECT_EQ(kqclib_strToUInt64("18446744073709551615", 20), 18446744073709551615ull);

    // -1 stands for a bad digit or a value that does not fit: 80000000 is one more than the
    // largest int32_t. A NUL inside the given length ends the number, so "a\0zz" gives 10.
    struct {
        const char* text;
        size_t len;
        int32_t want;
    } hex[] = {{"80000000", 8, -1}, {"7fffffff", 8, 2147483647}, {"1g", 2, -1}, {"ff", 2, 255},
               {"FF", 2, 255},      {"123456789", 9, -1},        {"a\0zz", 4, 10}, {"", 0, 0}};
    for (const auto& h : hex) EXPECT_EQ(kqclib_hexToDecimal(h.text, h.len), h.want) << h.text;

    // Zero counts as having no digits, so code that sizes a buffer by this must allow for the
    // character "0" itself.
    EXPECT_EQ(kqclib_numDigits(0), 0);
    EXPECT_EQ(kqclib_numDigits(9), 1);
    EXPECT_EQ(kqclib_numDigits(10), 2);
    EXPECT_EQ(kqclib_numDigits(4294967295u), 10);

    // The null entry ends the table. The plain lookup ignores case but needs the whole word, so
    // "tc" does not find "TCP".
    const char* tab[] = {"udp", "TCP", "tls", nullptr};
    EXPECT_EQ(kqclib_strTabIndex(tab, "tcp"), 1);
    EXPECT_EQ(kqclib_strTabIndex(tab, "tc"), -1);
    EXPECT_EQ(kqclib_strTabIndex(nullptr, "tcp"), -1);
    // Only the first three characters of "tlsx" are compared. The last argument asks for matching
    // case, which is why "tcp" finds "TCP" only when it is false. A length of 0 matches nothing.
    EXPECT_EQ(kqclib_strTabIndexN(tab, "tlsx", 3, true), 2);
    EXPECT_EQ(kqclib_strTabIndexN(tab, "tcp", 3, true), -1);
    EXPECT_EQ(kqclib_strTabIndexN(tab, "tcp", 3, false), 1);
    EXPECT_EQ(kqclib_strTabIndexN(tab, "tcp", 0, false), -1);

    char buf[8] = "abc";
    // Returns the number of characters really added: of the 8 bytes, 3 are used and 1 is for the
    // terminator, so 4 of the 5 fit. Once the buffer is full the result is 0.
    EXPECT_EQ(kqclib_strAppend(buf, sizeof buf, "defgh"), 4u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(kqclib_strAppend(buf, sizeof buf, "x"), 0u);
}

} // namespace
