// Runs in a network namespace of its own (the test wrapper makes it), so the
// links it adds and the IPv6 switches it flips touch nothing else.
#include "qmx/service/Network.h"

#include "LogCapture.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

using namespace qmx;

namespace {

// True only for exit status 0, so a missing tool or a lack of rights counts as failure just like a
// failed command.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

TEST(NetAddrValues, Layouts) {
    const InAddr four(192, 168, 1, 10), text(QString("192.168.1.10"));
    EXPECT_EQ(std::memcmp(&four, &text, 4), 0);
    EXPECT_EQ(four.toString(), "192.168.1.10");
    // Text of the other family, or text that is no address, gives the all-zero address instead of
    // an error. In6Addr does the same below, where an IPv4 text becomes "::".
    EXPECT_EQ(InAddr(QString("::1")).toCtype().s_addr, 0u);
    EXPECT_EQ(InAddr(QString("abc")).toCtype().s_addr, 0u);
    EXPECT_EQ(In6Addr(QString("10.0.0.1")).toString(), "::");
    EXPECT_EQ(In6Addr(QString("2001:db8::1")).toString(), "2001:db8::1");

    const NetAddr v6(5060, In6Addr(QString("2001:db8::1")));
    const sockaddr_storage s = v6;
    // Looks at the raw sockaddr_in6 bytes: the port sits at offset 2 in network order (5060 is
    // 0x13C4) and the address starts at offset 8, after the four bytes of flow information.
    const uchar* b = reinterpret_cast<const uchar*>(&s);
    EXPECT_EQ(s.ss_family, 10);  // AF_INET6 on Linux
    EXPECT_EQ(b[2], 0x13);
    EXPECT_EQ(b[3], 0xC4);
    EXPECT_EQ(b[8], 0x20);
    EXPECT_EQ(b[9], 0x01);
    EXPECT_EQ(v6.getPort(), 5060);
    EXPECT_EQ(v6.toString(), "2001:db8::1");

    // The "%1" scope of a link-local address is not carried into the socket address.
    const NetAddr scoped(1, QHostAddress("fe80::1%1"));
    EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&static_cast<const sockaddr_storage&>(sockaddr_storage(scoped)))
                  ->sin6_scope_id,
              0u);
    EXPECT_EQ(NetAddr().getPort(), 0);
    EXPECT_TRUE(NetAddr().toString().isEmpty());
    EXPECT_EQ(NetAddr(80, QString("10.0.0.1")), NetAddr(80, InAddr(10, 0, 0, 1)));
    EXPECT_NE(NetAddr(80, QString("10.0.0.1")), NetAddr(81, InAddr(10, 0, 0, 1)));
    // Equality takes in the family as well as the port: an IPv4 address and its IPv6-mapped form
    // are different values.
    EXPECT_NE(NetAddr(80, QString("10.0.0.1")), NetAddr(80, QString("::ffff:10.0.0.1")));
    EXPECT_EQ(NetAddr(80, QString("10.0.0.1")).toString(), "10.0.0.1");
}

TEST(NetworkSettings, FixedAnswers) {
    // Set to the opposite of the expected result before each call, so the check proves that the
    // function writes the flag.
    bool avail = true;
    EXPECT_TRUE(NetworkInterfaceSettings::getDuplex(QNetworkInterface(), avail));
    EXPECT_FALSE(avail);
    avail = true;
    EXPECT_FALSE(NetworkInterfaceSettings::isVlan(QNetworkInterface(), avail));
    EXPECT_FALSE(avail);
    EXPECT_EQ(NetworkInterfaceSettings::getMacPhyConfStatusParams(nullptr),
              std::make_tuple(true, false, false, static_cast<unsigned short>(0), static_cast<unsigned short>(0)));
    EXPECT_EQ(getWinIpHelper()->reserved(), 10000);
}

// Shares two links among its tests. msdum0 has a routable address, MTU 1400 and a fixed hardware
// address; msdum1 has only a link-local IPv4 address. They are made once for the suite, and if any
// step fails every test is skipped rather than failed.
class NamespaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Dummy links where the kernel has them, else veth pairs with their peers
        // up (a veth link runs only then) and without IPv6.
        auto add = [](const std::string& name) {
            if (sh("ip link add " + name + " type dummy")) return true;
            return sh("ip link add " + name + " type veth peer name " + name + "p") &&
                   sh("sysctl -w net.ipv6.conf." + name + "p.disable_ipv6=1") && sh("ip link set " + name + "p up");
        };
        haveLinks = add("msdum0") && sh("ip link set msdum0 mtu 1400") && sh("ip addr add 10.77.0.1/24 dev msdum0") &&
                    sh("ip link set msdum0 address 02:00:00:00:00:01") && sh("ip link set msdum0 up") &&
                    add("msdum1") && sh("sysctl -w net.ipv6.conf.msdum1.disable_ipv6=1") &&
                    sh("ip addr add 169.254.3.4/16 dev msdum1") && sh("ip link set msdum1 up");
    }
    void SetUp() override {
        // Drops log messages left by earlier tests, since a later check compares the whole
        // captured list.
        qmxtest::resetLogging();
        if (!haveLinks) GTEST_SKIP() << "cannot add dummy links here";
    }
    static bool haveLinks;
};
bool NamespaceTest::haveLinks = false;

TEST_F(NamespaceTest, InterfacesAndAdapters) {
    const QNetworkInterface dum = getIfFromIp(QHostAddress("10.77.0.1"));
    ASSERT_TRUE(dum.isValid());
    EXPECT_EQ(dum.name(), "msdum0");
    EXPECT_FALSE(getIfFromIp(QHostAddress("10.77.0.2")).isValid());
    EXPECT_EQ(getFirstIpAddr(dum, QAbstractSocket::IPv4Protocol), QHostAddress("10.77.0.1"));
    EXPECT_TRUE(hasIpAddr(dum));
    EXPECT_EQ(NetworkInterfaceSettings::rawHardwareAddress(dum), "020000000001");
    bool found = false;
    EXPECT_EQ(NetworkInterfaceSettings::getMTU(dum, found), 1400);
    EXPECT_TRUE(found);
    EXPECT_FALSE(NetworkInterfaceSettings::isWireless(dum, found));
    EXPECT_TRUE(found);
    // An invalid interface yields the fallback 1500 with found cleared, so callers can tell a
    // default from a measured MTU that happens to be equal.
    EXPECT_EQ(NetworkInterfaceSettings::getMTU(QNetworkInterface(), found), 1500);
    EXPECT_FALSE(found);

    bool sawDummy = false;
    // The adapter is searched by name because the list also holds loopback and other links, in no
    // order the test relies on.
    for (const IFConfData& d : getWinIpHelper()->getAdapters())
        if (d.name == "msdum0") {
            sawDummy = true;
            EXPECT_EQ(d.mtu, 1400);
            // Guards the indexing below, which must not touch an empty list.
            ASSERT_FALSE(d.addresses.isEmpty());
            EXPECT_EQ(d.addresses[0].ip(), QHostAddress("10.77.0.1"));
            EXPECT_EQ(d.addresses[0].prefixLength(), 24);
        }
    EXPECT_TRUE(sawDummy);
}

// Asks the same questions with IPv6 on and then off within one process, so an answer cached from
// the first round would fail the second.
TEST_F(NamespaceTest, LoopbackAndWildcardFollowIpv6) {
    ASSERT_TRUE(sh("sysctl -w net.ipv6.conf.lo.disable_ipv6=0"));
    ASSERT_TRUE(sh("sysctl -w net.ipv6.conf.msdum0.disable_ipv6=0"));
    EXPECT_EQ(getLocalAddress(), QHostAddress("::1"));
    EXPECT_TRUE(hasIPv6());
    EXPECT_EQ(getAnyAddress(), QHostAddress("::"));
    ASSERT_TRUE(sh("sysctl -w net.ipv6.conf.lo.disable_ipv6=1"));
    ASSERT_TRUE(sh("sysctl -w net.ipv6.conf.msdum0.disable_ipv6=1"));
    EXPECT_EQ(getLocalAddress(), QHostAddress("127.0.0.1"));
    EXPECT_FALSE(hasIPv6());
    EXPECT_EQ(getAnyAddress(), QHostAddress("0.0.0.0"));
    // Gives loopback its IPv6 back for tests that run later in the same namespace. The result is
    // not checked because this is only cleanup.
    sh("sysctl -w net.ipv6.conf.lo.disable_ipv6=0");
}

TEST_F(NamespaceTest, FqdnNullOnLoopbackAndLinkLocalOnly) {
    const QNetworkInterface lo = QNetworkInterface::interfaceFromName("lo");
    EXPECT_TRUE(getHostFqdnFromInterface(lo).isNull());
    // The buffer is zeroed and only 255 bytes are offered to gethostname, so the text is
    // terminated even if a long name gets cut.
    char host[256] = {};
    ::gethostname(host, 255);
    if (std::strchr(host, '.')) GTEST_SKIP() << "the host name has a dot: it is the answer";
    // The link must be running here; otherwise the null result would only repeat the case of a
    // link that is down, tested last.
    ASSERT_TRUE(QNetworkInterface::interfaceFromName("msdum1").flags() & QNetworkInterface::IsRunning);
    EXPECT_TRUE(getHostFqdnFromInterface(QNetworkInterface::interfaceFromName("msdum1")).isNull());
    // A link that is down is never asked.
    sh("ip link set msdum1 down");
    EXPECT_TRUE(getHostFqdnFromInterface(QNetworkInterface::interfaceFromName("msdum1")).isNull());
}

TEST_F(NamespaceTest, DisableInheritSetsCloseOnExec) {
    QTcpSocket idle;
    // Without a connection there is no descriptor to change: the call returns -1 and logs exactly
    // one message.
    EXPECT_EQ(SocketLib::disableInherit(idle), -1);
    EXPECT_EQ(qmxtest::CaptureBackend::messages(),
              QStringList{"Socket is unconnected, cannot set handle information (disable inheritance)."});
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress("127.0.0.1")));
    QTcpSocket client;
    // The server never accepts, yet the connection succeeds, because the kernel completes the
    // handshake for a listening socket by itself.
    client.connectToHost(QHostAddress("127.0.0.1"), server.serverPort());
    ASSERT_TRUE(client.waitForConnected(5000));
    const int fd = static_cast<int>(client.socketDescriptor());
    // Clears the descriptor flags first, so that FD_CLOEXEC seen afterwards comes from
    // disableInherit and not from the way the socket was opened.
    ASSERT_EQ(::fcntl(fd, F_SETFD, 0), 0);
    EXPECT_EQ(SocketLib::disableInherit(client), 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

}  // namespace
