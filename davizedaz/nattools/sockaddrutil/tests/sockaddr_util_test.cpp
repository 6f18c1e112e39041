/*
 * Checks the socket address helpers in two tests. The first sends address texts through parsing,
 * formatting and both NetAddr converters, then compares the end with the start. The second fixes
 * the byte order of ports and addresses and the answers for null, AF_UNIX and untyped input. Both
 * use the text helper to compare records as readable strings.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "sockaddr_util.h"

namespace {

std::string text(const sockaddr* sa, bool withPort = true)
{
    char buf[MAX_NET_ADDR_STRING_SIZE];
    const char* r = sockaddr_formatText(sa, buf, sizeof buf, withPort);
    // A failed format returns null but still fills buf, so a mismatch prints "(null) [bad]"
    // instead of building a string from a null pointer.
    return r ? r : std::string("(null) ") + buf;
}

TEST(SockaddrUtil, RoundTripThroughText)
{
    for (const char* t : {"192.0.2.1:3478", "[2001:db8::7]:5349", "0.0.0.0:0", "[::]:1"}) {
        sockaddr_storage ss;
        memset(&ss, 0x77, sizeof ss);
        ASSERT_TRUE(sockaddr_initFromString(reinterpret_cast<sockaddr*>(&ss), t)) << t;
        EXPECT_EQ(text(reinterpret_cast<sockaddr*>(&ss)), t);
        NetAddr a;
        ASSERT_TRUE(sockaddr_sockaddr_to_netaddr(&a, reinterpret_cast<sockaddr*>(&ss)));
        EXPECT_EQ(a.protocol, NET_PROTO_UDP);
        sockaddr_storage back;
        ASSERT_TRUE(sockaddr_netaddr_to_sockaddr(reinterpret_cast<sockaddr*>(&back), &a));
        EXPECT_TRUE(sockaddr_equalAddrAndPort(reinterpret_cast<sockaddr*>(&ss), reinterpret_cast<sockaddr*>(&back)));
    }
    sockaddr_storage ss;
    for (const char* bad : {"", "host.example", "1.2.3.4;5.6.7.8"})
        EXPECT_FALSE(sockaddr_initFromString(reinterpret_cast<sockaddr*>(&ss), bad)) << bad;
    EXPECT_FALSE(sockaddr_initFromString(reinterpret_cast<sockaddr*>(&ss), nullptr));
}

TEST(SockaddrUtil, NetworkOrderAndFamilies)
{
    sockaddr_in in;
    // 0xC0000201 is 192.0.2.1. Port 32853 is 0x8055, so a missed swap on a little-endian host
    // would read 0x5580, or 21888.
    sockaddr_makeIPv4(reinterpret_cast<sockaddr_in*>(&in), htonl(0xC0000201), htons(32853));
    const sockaddr* sa = reinterpret_cast<const sockaddr*>(&in);
    EXPECT_EQ(sockaddr_portOf(sa), 32853);
    EXPECT_EQ(text(sa), "192.0.2.1:32853");
    EXPECT_EQ(text(sa, false), "192.0.2.1");
    EXPECT_TRUE(sockaddr_hasIpFamily(sa));
    EXPECT_FALSE(sockaddr_isUnspecified(sa));
    sockaddr_putPort(reinterpret_cast<sockaddr*>(&in), 9);
    EXPECT_EQ(ntohs(in.sin_port), 9);

    sockaddr_in6 in6;
    uint8_t zero[16] = {};
    sockaddr_makeIPv6(&in6, zero, htons(1));
    EXPECT_TRUE(sockaddr_isUnspecified(reinterpret_cast<sockaddr*>(&in6)));
    EXPECT_FALSE(sockaddr_equalAddr(sa, reinterpret_cast<sockaddr*>(&in6)));

    sockaddr_storage other;
    memset(&other, 0, sizeof other);
    // AF_UNIX stands for the families that are not IP; the helpers must refuse it without reading
    // an address.
    other.ss_family = AF_UNIX;
    const sockaddr* o = reinterpret_cast<const sockaddr*>(&other);
    NetAddr a;
    EXPECT_FALSE(sockaddr_sockaddr_to_netaddr(&a, o));
    EXPECT_FALSE(sockaddr_hasIpFamily(o));
    EXPECT_FALSE(sockaddr_isUnspecified(o));
    EXPECT_EQ(sockaddr_portOf(o), 0);
    // Eight bytes are enough for "[bad]" and its terminator.
    char small[8] = {};
    EXPECT_EQ(sockaddr_formatText(o, small, sizeof small, true), nullptr);
    // Even a record compared with itself is unequal when its family is not IP.
    EXPECT_FALSE(sockaddr_equalAddrAndPort(o, o));
    EXPECT_FALSE(sockaddr_hasIpFamily(nullptr));
    EXPECT_EQ(sockaddr_portOf(nullptr), 0);

    NetAddr undef;
    NetAddr_init(&undef);
    // NetAddr_init alone leaves a type that is neither IPv4 nor IPv6, so the conversion is
    // refused.
    EXPECT_FALSE(sockaddr_netaddr_to_sockaddr(reinterpret_cast<sockaddr*>(&other), &undef));
    EXPECT_FALSE(sockaddr_netaddr_to_sockaddr(nullptr, &undef));

    sockaddr_storage copy;
    memset(&copy, 0, sizeof copy);
    sockaddr_assign(reinterpret_cast<sockaddr*>(&copy), o);  // another family: nothing
    // The family is still the 0 from memset, which shows that nothing was written.
    EXPECT_EQ(copy.ss_family, 0);
    sockaddr_assign(reinterpret_cast<sockaddr*>(&copy), reinterpret_cast<sockaddr*>(&in6));
    EXPECT_TRUE(sockaddr_equalAddrAndPort(reinterpret_cast<sockaddr*>(&copy), reinterpret_cast<sockaddr*>(&in6)));
}

} // namespace
