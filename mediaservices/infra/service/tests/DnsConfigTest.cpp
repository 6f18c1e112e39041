// Runs in the network namespace of the service network tests: a dummy link of
// its own, a temporary resolver file and systemd-resolved link folder.
#include "qmx/service/DnsConfig.h"

#include "LogCapture.h"
#include "qmx/service/Network.h"
#include "qmx/service/Registry.h"
#include "win32/Registry.h"
#include "win32/Wmi.h"

#include <QFile>
#include <QScopedPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <net/if.h>

#include <cstdlib>

using qmx::DnsConfig;

namespace {

// Discards the command's output and reports true only for exit status zero, so calls can be
// chained with && and ||.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Copies the answer into the caller's variable and counts its own destruction. It is made with new
// and handed over, so the callee has to delete it; the count shows that this happened exactly
// once. Both referenced variables must outlive it.
class Catch : public qmx::DnsConfigFuture {
public:
    Catch(DnsConfig& out, int& deleted) : _out(out), _deleted(deleted) {}
    ~Catch() override { ++_deleted; }
    void setResult(const DnsConfig& c) override { _out = c; }

private:
    DnsConfig& _out;
    int& _deleted;
};

TEST(DnsConfigValue, NullDefaultAndStream) {
    EXPECT_TRUE(DnsConfig::null.isNull());
    EXPECT_FALSE(DnsConfig(QString("")).isNull());
    EXPECT_TRUE(DnsConfig(QString("")).getDefaultDomain().isNull());
    DnsConfig c("d");
    c.setSearchSuffixes({"s1", "s2"});
    QString text;
    {
        QTextStream out(&text);
        out << c;
    }
    // Each suffix is followed by a comma, the last one too.
    EXPECT_EQ(text, "local_domain=d search_suffixes=s1,s2,");
    QString none;
    {
        QTextStream out(&none);
        out << DnsConfig::null;
    }
    EXPECT_TRUE(none.isEmpty());
    // Without a local domain, the default domain is taken from the search suffixes.
    EXPECT_EQ(DnsConfig().setSearchSuffixes({"a.example"}).getDefaultDomain(), "a.example");
    EXPECT_NE(c, DnsConfig("d"));
}

class DnsTest : public ::testing::Test {
protected:
    // Runs once for the whole suite. Where a dummy link cannot be added, a veth pair is tried, and
    // its peer must be brought up as well because a veth end has no carrier until then. If any
    // needed command fails, haveLink stays false and the tests that need the link skip themselves.
    static void SetUpTestSuite() {
        haveLink = (sh("ip link add msdns0 type dummy") ||
                    (sh("ip link add msdns0 type veth peer name msdns0p") && sh("ip link set msdns0p up"))) &&
                   sh("ip addr add 10.78.0.1/24 dev msdns0") && sh("ip link set msdns0 up");
    }
    // Points the resolver file, the per-link folder and the registry root into this test's
    // temporary folder. The folder is checked first because the three paths derive from it. These
    // settings hold for the whole process, which is why TearDown takes them back.
    void SetUp() override {
        qmxtest::resetLogging();
        win32::wmi::control::reset();
        ASSERT_TRUE(dir.isValid());
        qputenv("TOLQ_RESOLV_CONF", dir.filePath("resolv.conf").toLocal8Bit());
        qputenv("TOLQ_RESOLVED_NETIF_DIR", dir.filePath("netif").toLocal8Bit());
        win32::setRegistryRoot(dir.filePath("hives").toStdString());
    }
    void TearDown() override {
        win32::wmi::control::reset();
        win32::setRegistryRoot(std::string());
        qunsetenv("TOLQ_RESOLV_CONF");
        qunsetenv("TOLQ_RESOLVED_NETIF_DIR");
    }
    // Opening for writing truncates, so each call replaces the whole file. The QFile closes on
    // return, and the next query therefore reads complete text.
    void resolvConf(const QByteArray& text) {
        QFile f(dir.filePath("resolv.conf"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    // Starts from "unset" so that an answer never delivered differs from a null one. The result
    // and the count are locals, so the request has to be finished when getDnsConfig returns; the
    // count of 1 checks that.
    DnsConfig ask(const QNetworkInterface& iface) {
        DnsConfig out("unset");
        int deleted = 0;
        qmx::getDnsConfig(iface, qmx::LoggerRepository::getLogger("server"), new Catch(out, deleted));
        EXPECT_EQ(deleted, 1);
        return out;
    }
    static QStringList errors() {
        QStringList out;
        for (const auto& c : qmxtest::CaptureBackend::take()) out << c.message;
        return out;
    }
    QTemporaryDir dir;
    static bool haveLink;
};
bool DnsTest::haveLink = false;

TEST_F(DnsTest, MachineWideFromTheRegistry) {
    const std::string key = "SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters";
    DnsConfig out("unset");
    int deleted = 0;
    qmx::getDnsConfig(qmx::LoggerRepository::getLogger("server"), new Catch(out, deleted));
    EXPECT_TRUE(out.isNull());  // no key
    win32::regCreateKey(win32::Hive::LocalMachine, key);
    QScopedPointer<qmx::RegistryKey> k(
        qmx::RegistryKey::open(qmx::RegistryKey::LocalMachine, QString::fromStdString(key), qmx::RegistryKey::AllAccess, false));
    ASSERT_TRUE(k);
    qmx::getDnsConfig(qmx::LoggerRepository::getLogger("server"), new Catch(out, deleted));
    EXPECT_TRUE(out.localDomain().isEmpty());
    EXPECT_TRUE(out.searchSuffixes().isEmpty());
    EXPECT_TRUE(out.getDefaultDomain().isNull());
    // Domain holds no text here, so DhcpDomain supplies the answer; once Domain is filled in
    // below, it comes before the DHCP one.
    k->setValue("Domain", QString(""));
    k->setValue("DhcpDomain", QString("dhcp.example"));
    qmx::getDnsConfig(qmx::LoggerRepository::getLogger("server"), new Catch(out, deleted));
    EXPECT_EQ(out, DnsConfig("dhcp.example"));
    k->setValue("Domain", QString("corp.example"));
    qmx::getDnsConfig(qmx::LoggerRepository::getLogger("server"), new Catch(out, deleted));
    EXPECT_EQ(out, DnsConfig("corp.example"));
    // The counter is shared by the four calls above, and each must have deleted its own receiver.
    EXPECT_EQ(deleted, 4);
}

// What the registry does not say, the machine's resolver configuration does.
TEST_F(DnsTest, MachineWideFallsBackToTheResolver) {
    const std::string key = "SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters";
    auto machine = [] {
        DnsConfig out("unset");
        int deleted = 0;
        qmx::getDnsConfig(qmx::LoggerRepository::getLogger("server"), new Catch(out, deleted));
        EXPECT_EQ(deleted, 1);
        return out;
    };
    resolvConf("nameserver 10.0.0.1\nsearch lan.example other.example\n");
    EXPECT_EQ(machine(), DnsConfig("lan.example"));  // no key at all
    resolvConf("search a.example\ndomain site.example\n");  // the last line wins
    EXPECT_EQ(machine(), DnsConfig("site.example"));
    win32::regCreateKey(win32::Hive::LocalMachine, key);
    QScopedPointer<qmx::RegistryKey> k(
        qmx::RegistryKey::open(qmx::RegistryKey::LocalMachine, QString::fromStdString(key), qmx::RegistryKey::AllAccess, false));
    ASSERT_TRUE(k);
    EXPECT_EQ(machine(), DnsConfig("site.example"));  // a key without values
    k->setValue("Domain", QString("corp.example"));
    EXPECT_EQ(machine(), DnsConfig("corp.example"));  // the registry, when it says something
    k->setValue("Domain", QString(""));
    resolvConf("nameserver 10.0.0.1\n");
    const DnsConfig none = machine();
    // The key exists, so a machine without a domain gives a config that is not null, unlike the
    // first test, where there was neither a key nor a resolver file.
    EXPECT_FALSE(none.isNull());
    EXPECT_TRUE(none.localDomain().isEmpty());
}

TEST_F(DnsTest, PerInterfaceFromTheResolverAndLinkDomains) {
    if (!haveLink) GTEST_SKIP() << "cannot add a dummy link here";
    const QNetworkInterface lo = QNetworkInterface::interfaceFromName("lo");
    const QNetworkInterface link = QNetworkInterface::interfaceFromName("msdns0");
    ASSERT_TRUE(link.isValid());
    EXPECT_TRUE(ask(lo).isNull());

    resolvConf("nameserver 10.0.0.1\nsearch a.example b.example c.example\n");
    DnsConfig c = ask(link);
    EXPECT_EQ(c.searchSuffixes(), (QStringList{"a.example", "b.example", "c.example"}));
    // Local domain and suffixes are kept apart: the domain line gives corp.example, the last
    // search line gives the suffixes. Repeated blanks are skipped and the text from ';' on is
    // dropped, which leaves one.example.
    resolvConf("domain corp.example\n# comment\nsearch bad\x01name\nsearch  one.example ; trailing\n");
    c = ask(link);
    EXPECT_EQ(c.localDomain(), "corp.example");
    EXPECT_EQ(c.searchSuffixes(), QStringList{"one.example"});

    // The link's own domains win over the resolver file; routing-only ones are not searched.
    QDir().mkpath(dir.filePath("netif"));
    // systemd-resolved names its per-link files by interface index, not by name.
    QFile netif(dir.filePath("netif/" + QString::number(if_nametoindex("msdns0"))));
    ASSERT_TRUE(netif.open(QIODevice::WriteOnly));
    netif.write("# This is private data.\nLLMNR=yes\nDOMAINS=site.example ~route.example\n");
    // Closes the file so that the buffered text is on disk before the query reads it.
    netif.close();
    c = ask(link);
    EXPECT_EQ(c.localDomain(), "site.example");
    EXPECT_EQ(c.searchSuffixes(), QStringList{"site.example"});

    // A suffix list with two dimensions is not taken as a list: the suffixes are dropped, but the
    // local domain is still read.
    win32::wmi::control::setSuffixDimensions(2);
    c = ask(link);
    EXPECT_TRUE(c.searchSuffixes().isEmpty());
    EXPECT_EQ(c.localDomain(), "site.example");
}

TEST_F(DnsTest, FailingQueryIsLoggedAndFallsBackToTheHostName) {
    if (!haveLink) GTEST_SKIP() << "cannot add a dummy link here";
    const QNetworkInterface link = QNetworkInterface::interfaceFromName("msdns0");
    resolvConf("search a.example\n");
    // A failing HRESULT has its top bit set, so the value is negative once stored as a signed
    // 32-bit integer.
    const int32_t denied = static_cast<int32_t>(0x80070005u);
    // Makes each step of the query fail in turn. The reset clears the step set in the pass before,
    // and errors() empties the log, so every pass must produce its one message by itself.
    for (auto step : {win32::wmi::CreateLocator, win32::wmi::ConnectServer, win32::wmi::ExecQuery,
                      win32::wmi::Next, win32::wmi::Get}) {
        win32::wmi::control::reset();
        win32::wmi::control::failStep(step, denied);
        errors();
        const DnsConfig c = ask(link);
        EXPECT_TRUE(c.searchSuffixes().isEmpty()) << step;
        EXPECT_EQ(errors(), QStringList{"Interface ignored, error while retrieving domain name for interface "
                                        "'msdns0' : Access is denied."})
            << step;
        // The domain is the host's name without its first label, if it has one.
        QStringList parts = qmx::getHostFqdnFromInterface(link).split('.');
        // For example host.corp.example becomes corp.example, while a lone host is kept whole.
        if (parts.size() >= 2) parts.removeFirst();
        EXPECT_EQ(c.localDomain(), parts.join('.'));
    }
}

TEST(ResolvConfReader, BadLinesAreSkipped) {
    // A domain line also sets the search list, so "search a" then "domain d" searches d, while the
    // reverse order keeps the domain d and searches a. A domain line with no name or with two is
    // ignored. A bad name is dropped alone, so the ok after it survives, and a carriage return at
    // a line's end does no harm.
    const struct {
        const char* text;
        const char* domain;
        std::vector<std::string> search;
    } cases[] = {
        {"search a b c\n", "", {"a", "b", "c"}},
        {"domain d.example\n", "d.example", {"d.example"}},
        {"search a\ndomain d\n", "d", {"d"}},
        {"domain d\nsearch a\n", "d", {"a"}},
        {"domain\ndomain a b\nsearch\n", "", {}},
        {"search \x7f\xff ok\n", "", {"ok"}},
        {"options ndots:2\r\nsearch x.example\r\n", "", {"x.example"}},
    };
    for (const auto& c : cases) {
        std::string domain;
        bool has = false;
        std::vector<std::string> search;
        win32::wmi::parseResolvConf(c.text, domain, has, search);
        EXPECT_EQ(domain, c.domain) << c.text;
        EXPECT_EQ(search, c.search) << c.text;
    }
}

}  // namespace
