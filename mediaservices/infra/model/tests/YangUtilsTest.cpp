// Conversions between runtime records and model values: addresses, protocol
// numbers and date texts (against date(1) in several time zones).
#include "ModelTestSupport.h"

#include "qmx/model/YangUtils.h"
#include "qmx/model/gen/yang.h"
#include "qmx/service/Network.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using namespace qmx::yangutils;

class YangUtils : public modeltest::LoggedTest {};

QString dateOf(qint64 seconds, const char* zone) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Only the child process gets this zone; with -u the output is UTC whatever TZ says, so date
    // serves as an independent reference.
    env.insert("TZ", zone);
    p.setProcessEnvironment(env);
    p.start("date", {"-u", "-d", "@" + QString::number(seconds), "+%Y-%m-%dT%H:%M:%SZ"});
    EXPECT_TRUE(p.waitForFinished(30000));
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The host's zone never shows in the text: it is the UTC time the "Z" claims.
TEST(YangUtilsDates, TextsAreUtcInEveryZone) {
    const char* oldTz = std::getenv("TZ");
    // Copied because the setenv() calls below may invalidate the pointer that getenv() returned.
    const QByteArray saved = oldTz ? QByteArray(oldTz) : QByteArray();
    for (const char* zone : {"UTC", "Europe/Berlin", "America/Los_Angeles"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        // 1735689599 is the last second of 2024 in UTC, when Berlin time is already in 2025, and
        // 4102444800 does not fit into 32 signed bits.
        for (qint64 s : {qint64(0), qint64(1367920800), qint64(1719792000), qint64(1735689599), qint64(4102444800)}) {
            const QString expected = dateOf(s, zone);
            // The 999 milliseconds must be cut off, not rounded up to the next second.
            EXPECT_EQ(qmxTimestampToYangDateTime(quint64(s) * 1000 + 999), expected) << s;
            // This QDateTime is in local time, the next one in UTC; both name the same instant and
            // must give the same text.
            EXPECT_EQ(qDateTimeToYangDateTime(QDateTime::fromSecsSinceEpoch(s)), expected) << s;
            EXPECT_EQ(qDateTimeToYangDateTime(QDateTime::fromSecsSinceEpoch(s, Qt::UTC)), expected) << s;
            EXPECT_TRUE(yang::DateAndTimePr::check(expected));
        }
    }
    // Later tests in the process see the zone left here. oldTz only tells whether one was set; its
    // text comes from saved.
    if (oldTz)
        setenv("TZ", saved.constData(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(qmxTimestampToYangDateTime(1999), qmxTimestampToYangDateTime(1000));
}

TEST_F(YangUtils, ProtocolTables) {
    struct Case {
        quint32 number;
        bool ok;
        skb::IpProtocol protocol;
    } cases[] = {{6, true, skb::TCP}, {17, true, skb::UDP}, {1, false, skb::TCP}, {0, false, skb::TCP}};
    for (const Case& c : cases) {
        // A marker value: finding it again shows that a failed conversion left the output alone.
        skb::IpProtocol p = skb::IpProtocol(9);
        EXPECT_EQ(qmxIpProtocolToYangIpProtocol(qmx_ip_protocol_t(c.number), p), c.ok) << c.number;
        EXPECT_EQ(p, c.ok ? c.protocol : skb::IpProtocol(9));
        // The one-argument form has no way to report failure and answers TCP for an unknown
        // number; both forms log, hence the two lines expected below.
        EXPECT_EQ(qmxIpProtocolToYangIpProtocol(qmx_ip_protocol_t(c.number)), c.protocol);
        const QStringList log = logged();
        if (c.ok)
            EXPECT_TRUE(log.isEmpty());
        else
            EXPECT_EQ(log, QStringList({"Invalid IP protocol: " + QString::number(c.number),
                                        "Invalid IP protocol: " + QString::number(c.number)}));
    }
    qmx_ip_protocol_t out = QMX_IP_PROTOCOL_ANY;
    EXPECT_TRUE(yangIpProtocolToQmxIpProtocol(skb::UDP, out));
    EXPECT_EQ(out, QMX_IP_PROTOCOL_UDP);
    // Protocol 2 has no counterpart, and out keeps the UDP of the call before.
    EXPECT_FALSE(yangIpProtocolToQmxIpProtocol(skb::IpProtocol(2), out));
    EXPECT_EQ(out, QMX_IP_PROTOCOL_UDP);
}

TEST(YangUtilsAddresses, SocketAddressesAndUnions) {
    sockaddr_storage s6;
    std::memset(&s6, 0, sizeof s6);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s6);
    in6->sin6_family = AF_INET6;
    // Network byte order here, while netaddrToYangIpPort gives the port back in host order.
    in6->sin6_port = htons(5004);
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::7", &in6->sin6_addr), 1);
    const inet::IpAddressUnion a6 = netaddrToYangIpAddress(s6);
    ASSERT_EQ(a6.index(), 0);
    EXPECT_EQ(a6.get<0>(), "2001:db8::7");
    EXPECT_TRUE(inet::IpAddressPr::check(a6));
    EXPECT_EQ(netaddrToYangIpPort(s6), 5004);
    const sockaddr_storage back = yangIpAddressToNetaddr(a6, 5004);
    EXPECT_EQ(qmx::NetAddr(back), qmx::NetAddr(s6));

    const sockaddr_storage s4 = qmx::NetAddr(80, QStringLiteral("10.1.2.3"));
    EXPECT_EQ(netaddrToYangIpAddress(s4).get<0>(), "10.1.2.3");
    EXPECT_EQ(netaddrToYangIpPort(s4), 80);

    // No address: the null QHostAddress and a socket address of zero bytes.
    sockaddr_storage none;
    // Zeroes the padding as well, which the memcmp below relies on.
    std::memset(&none, 0, sizeof none);
    EXPECT_TRUE(netaddrToYangIpAddress(none).empty());
    EXPECT_EQ(netaddrToYangIpPort(none), 0);
    inet::IpAddressUnion text;
    // A host name fits alternative 0 as text but is no numeric address. It gives the same null
    // result as an empty union, and the port 80 is dropped with it.
    text.set<0>("example.com");
    for (const inet::IpAddressUnion& u : {inet::IpAddressUnion(), text}) {
        EXPECT_TRUE(yangIpAddressToQHostAddress(u).isNull());
        const sockaddr_storage zero = yangIpAddressToNetaddr(u, 80);
        EXPECT_EQ(std::memcmp(&zero, &none, sizeof none), 0);
    }
}

}  // namespace
