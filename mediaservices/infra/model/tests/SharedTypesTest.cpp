// The shared types: the IETF address and time checkers against libxml2's XML
// Schema regular expressions, skarn-base and qmx-base in both formats, and the
// written documents against the schemas the generator wrote.
#include "ModelTestSupport.h"

#include "qmx/model/YangStream.h"
#include "qmx/model/YangXml.h"
#include "qmx/model/gen/inet.h"
#include "qmx/model/gen/qmxbase.h"
#include "qmx/model/gen/pzbase.h"
#include "qmx/model/gen/qmxm.h"
#include "qmx/model/gen/skb.h"
#include "qmx/model/gen/yang.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libxml/xmlregexp.h>

#include <arpa/inet.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <limits>

namespace {

using modeltest::binaryReadError;
using modeltest::encode;
using modeltest::sharedVectors;
using modeltest::validate;

// For the tests that look at the log; those that only call checkers use plain TEST with a suite
// name of their own.
class SharedTypes : public modeltest::LoggedTest {};

// The patterns a module table gives a checker, as written there.
QStringList tablePatterns(const QString& stem, const QString& checker) {
    QFile f(QString(QMX_MODULE_TABLE_DIR) + "/" + stem + ".json");
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    // If the file cannot be read or does not name the checker, the lookup ends in an empty list,
    // and the caller asserts that the list is not empty.
    const QJsonArray checkers = QJsonDocument::fromJson(f.readAll()).object()["checkers"].toArray();
    QStringList out;
    for (const QJsonValue& c : checkers)
        if (c.toObject()["name"].toString() == checker)
            for (const QJsonValue& p : c.toObject()["patterns"].toArray()) out << p.toString();
    return out;
}

// libxml2's verdict: one full match of any of the patterns.
bool libxmlMatches(const QStringList& patterns, const QString& text) {
    // The loop goes on after a match, so that a pattern libxml2 cannot compile is reported even
    // when an earlier one already matched.
    bool any = false;
    const QByteArray t = text.toUtf8();
    for (const QString& p : patterns) {
        // The temporary UTF-8 copy lives until the end of this statement, which is long enough as
        // the pointer is only needed during compilation.
        xmlRegexpPtr re = xmlRegexpCompile(reinterpret_cast<const xmlChar*>(p.toUtf8().constData()));
        EXPECT_TRUE(re) << p.toStdString();
        if (!re) continue;
        // Only 1 means a match; 0 is a mismatch and negative values are errors, which count as no
        // match here.
        if (xmlRegexpExec(re, reinterpret_cast<const xmlChar*>(t.constData())) == 1) any = true;
        // The compiled expression belongs to the caller and has to be freed on each round.
        xmlRegFreeRegexp(re);
    }
    return any;
}

// Ties a checker function to its patterns: stem picks the JSON table, and name is both the entry
// looked up there and the key the test cases use.
struct PatternChecker {
    const char* stem;
    const char* name;
    // std::function lets checkers with slightly different parameter types share one table.
    std::function<bool(const QString&)> check;
};

// A case can only name a checker listed here; one that is missing stops the test at the lookup. A
// new row needs an entry of the same name in its module table.
const PatternChecker kCheckers[] = {
    {"inet", "Ipv4AddressPr", inet::Ipv4AddressPr::check},
    {"inet", "Ipv6AddressPr", inet::Ipv6AddressPr::check},
    {"inet", "Ipv4PrefixPr", inet::Ipv4PrefixPr::check},
    {"inet", "Ipv6PrefixPr", inet::Ipv6PrefixPr::check},
    {"inet", "DomainNamePr", inet::DomainNamePr::check},
    {"yang", "ObjectIdentifierPr", yang::ObjectIdentifierPr::check},
    {"yang", "ObjectIdentifier128Pr", yang::ObjectIdentifier128Pr::check},
    {"yang", "DateAndTimePr", yang::DateAndTimePr::check},
    {"yang", "PhysAddressPr", yang::PhysAddressPr::check},
    {"yang", "MacAddressPr", yang::MacAddressPr::check},
    {"qmxbase", "QmxVersionPr", qmxbase::QmxVersionPr::check},
    {"qmxm", "DatePr", qmxm::DatePr::check},
    {"pzbase", "PzNtpTimeTextPr", pzbase::PzNtpTimeTextPr::check},
};

enum Verdict { No = 0, Yes = 1, Either = 2 };

// Each text gets two judgements: our checker must agree with libxml2 on the table's patterns, and
// both must match the verdict written here. Patterns judge form only, so DatePr accepts
// "2013-99-99" but not "2011-1-07". The NTP text allows any one character between seconds and
// fraction except a line break: "é" passes, "\n" does not.
TEST(SharedTypePatterns, OurCheckersGiveLibxml2sVerdict) {
    struct Case {
        const char* checker;
        // A QString rather than a C string, so that rows can hold text decoded from UTF-8, such as
        // a zone with an accented letter.
        QString text;
        Verdict expected;  // Either: only that both agree
    } cases[] = {
        {"Ipv4AddressPr", "192.168.1.1", Yes},
        {"Ipv4AddressPr", "192.168.1.256", No},
        {"Ipv4AddressPr", "01.2.3.4", No},
        {"Ipv4AddressPr", "1.2.3.4%eth0", Yes},
        {"Ipv4AddressPr", QString::fromUtf8("1.2.3.4%\xc3\xa9th0"), Yes},
        {"Ipv4AddressPr", "1.2.3.4%{", No},
        {"Ipv4AddressPr", "1.2.3.4%", No},
        {"Ipv4AddressPr", "1.2.3.4 ", No},
        {"Ipv4AddressPr", "1.2.3", No},
        {"Ipv4AddressPr", ".", No},
        {"Ipv4AddressPr", "", No},
        {"Ipv6AddressPr", "fe80::1", Yes},
        {"Ipv6AddressPr", "1:2:3:4:5:6:7:8", Yes},
        {"Ipv6AddressPr", "fe80::1%eth0", Yes},
        {"Ipv6AddressPr", "::ffff:1.2.3.4", Yes},
        {"Ipv6AddressPr", "::", Yes},
        {"Ipv6AddressPr", "1.2.3.4", No},
        {"Ipv6AddressPr", ":", Either},
        {"Ipv6AddressPr", "::1%a\rb", Either},
        {"Ipv6AddressPr", "::1%a\nb", Either},
        {"Ipv6AddressPr", "x:y:z::w%", Either},
        {"Ipv4PrefixPr", "10.0.0.0/8", Yes},
        {"Ipv4PrefixPr", "10.0.0.0/32", Yes},
        {"Ipv4PrefixPr", "10.0.0.0/33", No},
        {"Ipv4PrefixPr", "010.0.0.0/8", No},
        {"Ipv4PrefixPr", "10.0.0.0", No},
        {"Ipv6PrefixPr", "2001:db8::/32", Yes},
        {"Ipv6PrefixPr", "2001:db8::/129", Either},
        {"Ipv6PrefixPr", "2001:db8::", No},
        {"DomainNamePr", "example.com", Yes},
        {"DomainNamePr", "example.com.", Yes},
        {"DomainNamePr", ".", Yes},
        {"DomainNamePr", "-example.com", No},
        {"DomainNamePr", "a..b", No},
        {"DomainNamePr", "", No},
        {"DateAndTimePr", "2013-05-07T10:00:00Z", Yes},
        {"DateAndTimePr", "2013-05-07T10:00:00.5+02:00", Yes},
        {"DateAndTimePr", "2013-05-07 10:00:00Z", No},
        {"DateAndTimePr", "2013-05-07T10:00:00", No},
        {"DateAndTimePr", "2013-05-07T10:00:00Z ", No},
        {"DateAndTimePr", QString::fromUtf8("\xd9\xa2\xd9\xa0\xd9\xa1\xd9\xa3-05-07T10:00:00Z"), Either},
        {"PhysAddressPr", "", Yes},
        {"PhysAddressPr", "0a:Bc:DE:f0:12:34", Yes},
        {"PhysAddressPr", "0a:b", No},
        {"MacAddressPr", "", No},
        {"MacAddressPr", "0a:Bc:DE:f0:12:34", Yes},
        {"MacAddressPr", "0a:bc:de:f0:12", No},
        {"ObjectIdentifierPr", "1.3.6.1", Yes},
        {"ObjectIdentifierPr", "2.999.0", Yes},
        {"ObjectIdentifierPr", "3.1", No},
        {"ObjectIdentifierPr", "1.3.06", No},
        {"ObjectIdentifier128Pr", "1.3.6.1", Yes},
        {"QmxVersionPr", "4.1.0.7833", Yes},
        {"QmxVersionPr", "0.0.0.0", Yes},
        {"QmxVersionPr", "4.1.0", No},
        {"QmxVersionPr", "1.2.3.4.5", No},
        {"QmxVersionPr", "4.1.0.7833 ", No},
        {"QmxVersionPr", "4..1.0", No},
        {"QmxVersionPr", "a4.1.0.7", No},
        {"QmxVersionPr", "", No},
        {"DatePr", "2011-11-07", Yes},
        {"DatePr", "2013-99-99", Yes},
        {"DatePr", "2011-1-07", No},
        {"DatePr", "2011/11/07", No},
        {"DatePr", "2011-11-07 ", No},
        {"DatePr", "", No},
        {"PzNtpTimeTextPr", "*10:15:30.123 UTC Mon Mar 04 2013", Yes},
        {"PzNtpTimeTextPr", "*10:15:30,123 UTC Mon Mar 04 2013", Yes},
        {"PzNtpTimeTextPr", "10:15:30.123 UTC Mon Mar 04 2013", No},
        {"PzNtpTimeTextPr", "*10:15:30.123 UTC Mon Mar 4 2013", No},
        {"PzNtpTimeTextPr", "*10:15:30.123 UTC Mon Mar 04 2013 ", No},
        {"PzNtpTimeTextPr", "*10:15:30\n123 UTC Mon Mar 04 2013", No},
        {"PzNtpTimeTextPr", QString::fromUtf8("*10:15:30\xc3\xa9" "123 UTC Mon Mar 04 2013"), Yes},
    };
    for (const Case& c : cases) {
        const PatternChecker* pc = nullptr;
        // Compares the characters, since two equal literals need not share an address. Names in
        // the table are unique, so running on after a hit changes nothing.
        for (const PatternChecker& k : kCheckers)
            if (QLatin1String(k.name) == QLatin1String(c.checker)) pc = &k;
        ASSERT_TRUE(pc) << c.checker;
        SCOPED_TRACE(std::string(c.checker) + " '" + c.text.toStdString() + "'");
        const QStringList patterns = tablePatterns(pc->stem, pc->name);
        ASSERT_FALSE(patterns.isEmpty());
        const bool ours = pc->check(c.text);
        // This holds for Either rows too; they leave out only the fixed verdict below.
        EXPECT_EQ(ours, libxmlMatches(patterns, c.text));
        if (c.expected != Either) {
            EXPECT_EQ(ours, c.expected == Yes);
        }
    }
}

// Ranges are tested on both sides of their limit: 63 is the largest 6-bit value and 1048575 is
// 2^20 - 1, the largest 20-bit one.
TEST(SharedTypePatterns, RangesAndEnumerations) {
    EXPECT_TRUE(inet::DscpPr::check(63));
    EXPECT_FALSE(inet::DscpPr::check(64));
    EXPECT_TRUE(inet::Ipv6FlowLabelPr::check(1048575));
    EXPECT_FALSE(inet::Ipv6FlowLabelPr::check(1048576));

    // The marker shows that a failed conversion leaves the output string alone.
    QString text = "kept";
    EXPECT_FALSE(inet::toStringIpVersion(inet::IpVersion(3), text));
    EXPECT_EQ(text, "kept");
    ASSERT_TRUE(inet::toStringIpVersion(inet::IPV6, text));
    EXPECT_EQ(text, "ipv6");
    inet::IpVersion v = inet::UNKNOWN;
    EXPECT_FALSE(inet::fromStringIpVersion("IPv4", v));
    EXPECT_TRUE(inet::fromStringIpVersion("ipv4", v));
    EXPECT_EQ(v, inet::IPV4);
    EXPECT_FALSE(inet::IpVersionPr::check(inet::IpVersion(-1)));
    skb::SkbCollectFailEnum f = skb::NOT_SUPPORTED;
    // The text form has a space where the enumerator has an underscore, so the two spellings
    // cannot be swapped.
    EXPECT_TRUE(skb::fromStringSkbCollectFailEnum("NOT COLLECTED", f));
    EXPECT_EQ(f, skb::NOT_COLLECTED);
}

TEST(SharedTypeUnions, AddressPrefixHostAndCounterRules) {
    inet::IpAddressUnion address;
    // An empty union is refused: without a value there is nothing to check.
    EXPECT_FALSE(inet::IpAddressPr::check(address));
    address.set<1>("fe80::1");  // held as alternative 0
    EXPECT_EQ(address.index(), 0);
    EXPECT_TRUE(inet::IpAddressPr::check(address));
    address.set<0>("1.2.3.4");
    EXPECT_TRUE(inet::IpAddressPr::check(address));
    address.set<0>("example.com");
    EXPECT_FALSE(inet::IpAddressPr::check(address));

    inet::IpPrefixUnion prefix;
    prefix.set<0>("10.0.0.0/8");
    EXPECT_TRUE(inet::IpPrefixPr::check(prefix));
    prefix.set<0>("10.0.0.0/33");
    EXPECT_FALSE(inet::IpPrefixPr::check(prefix));

    inet::HostUnion host;
    EXPECT_FALSE(inet::HostPr::check(host));
    // Two levels: the outer set<0>() selects the address alternative and returns the inner union,
    // whose own set<0> takes the text.
    host.set<0>().set<0>("1.2.3.4");
    EXPECT_TRUE(inet::HostPr::check(host));
    host.set<0>().set<0>("example.com");
    EXPECT_FALSE(inet::HostPr::check(host));  // an address alternative is checked as an address
    host.set<1>("example.com");
    EXPECT_TRUE(inet::HostPr::check(host));
    host.set<1>("-example.com");
    EXPECT_FALSE(inet::HostPr::check(host));

    // A counter holds either a number or a reason why it was not collected. Any quint8 passes, up
    // to 255, while the second alternative passes only with a known enumerator.
    qmx::Union<quint8, skb::SkbCollectFailEnum> counter;
    EXPECT_FALSE(skb::SkbUint8Pr::check(counter));
    counter.set<0>(255);
    EXPECT_TRUE(skb::SkbUint8Pr::check(counter));
    counter.set<1>(skb::NOT_COLLECTED);
    EXPECT_TRUE(skb::SkbUint8Pr::check(counter));
    counter.set<1>(skb::SkbCollectFailEnum(5));
    EXPECT_FALSE(skb::SkbUint8Pr::check(counter));
    qmx::Union<quint64, skb::SkbCollectFailEnum> wide;
    wide.set<0>(std::numeric_limits<quint64>::max());
    EXPECT_TRUE(skb::SkbUint64Pr::check(wide));
}

// Every address leaf takes exactly what the C library reads as an address of
// either family (the zone after "%" aside, which the patterns decide).
TEST(SharedTypeUnions, AddressTextsAgreeWithInetPton) {
    // Besides plain addresses the list has near misses: too many groups, two "::", five digits in
    // a group, a leading or trailing blank, and a bad IPv4 tail.
    const char* texts[] = {
        "192.168.1.1", "0.0.0.0", "255.255.255.255", "192.168.1.256", "01.2.3.4", "1.2.3", "1.2.3.4.5", "1.2.3.4 ",
        "::", "::1", "fe80::1", "1:2:3:4:5:6:7:8", "::ffff:1.2.3.4", "2001:db8::", "1::8", "2001:DB8::A",
        "gggg::1", ":::", "2001:db8::1/64", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::1", ":1::2", "1:2:3:4:5:6:7::",
        "::1.2.3.256", "::ffff:1.2.3", "", ".", "example.com", " ::1", "1.2.3.4/8",
    };
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        // 16 bytes hold an IPv6 address, the larger of the two results; only the return value is
        // used.
        unsigned char out[16];
        const bool expected = inet_pton(AF_INET, t, out) == 1 || inet_pton(AF_INET6, t, out) == 1;
        inet::IpAddressUnion address;
        address.set<0>(QString::fromLatin1(t));
        EXPECT_EQ(inet::IpAddressPr::check(address), expected);
    }
    // These verdicts are written by hand because inet_pton does not take a zone. The address
    // before "%" must still be real, so "gggg::1%eth0" fails, and so does a "%" with nothing after
    // it.
    struct Case {
        const char* text;
        bool valid;
    } zoned[] = {
        {"fe80::1%eth0", true}, {"1.2.3.4%eth0", true}, {"gggg::1%eth0", false}, {"::1%", false},
        {"fe80::1%eth0%1", true},  // the wider pattern takes any zone text
        {"1.2.3.4%", false},
    };
    for (const Case& c : zoned) {
        SCOPED_TRACE(c.text);
        inet::IpAddressUnion address;
        address.set<0>(QString::fromLatin1(c.text));
        EXPECT_EQ(inet::IpAddressPr::check(address), c.valid);
    }
    // A NUL would end the text for the C library: what follows it is not ignored.
    inet::IpAddressUnion nul;
    // The explicit length of 5 keeps the zero byte and the "x" after it in the string; without it
    // the text would end as a valid "::1".
    nul.set<0>(QString::fromLatin1("::1\0x", 5));
    EXPECT_FALSE(inet::IpAddressPr::check(nul));

    // The length limit follows the family: 32 for IPv4, 128 for IPv6. The length is required and
    // must be bare digits, so "::" and "::/+64" both fail, though a lenient number parser would
    // take "+64".
    const Case prefixes[] = {
        {"10.0.0.0/8", true}, {"10.0.0.0/33", false}, {"2001:db8::/64", true}, {"::/0", true}, {"::/128", true},
        {"::/129", false}, {"gggg::/64", false}, {"::/abc", false}, {":::/64", false}, {"::/+64", false},
        {"::", false},
    };
    for (const Case& c : prefixes) {
        SCOPED_TRACE(c.text);
        inet::IpPrefixUnion prefix;
        prefix.set<0>(QString::fromLatin1(c.text));
        EXPECT_EQ(inet::IpPrefixPr::check(prefix), c.valid);
    }
}

// An address passes when its family's pattern matches and the C library reads it, zone
// aside; texts near addresses, and ones past ASCII, must get that answer however the
// check reaches it.
TEST(SharedTypeUnions, AddressCheckIsPatternAndInetPton) {
    // The reference answer, built from the pattern checkers and inet_pton without calling the
    // address check under test.
    auto expected = [](const QString& text) {
        const int zone = text.indexOf(QLatin1Char('%'));
        const QByteArray bytes = (zone < 0 || zone == text.size() - 1 ? text : text.left(zone)).toUtf8();
        unsigned char out[16];
        auto reads = [&](int family) {
            // A zero byte has to be ruled out first, since inet_pton would stop there and accept
            // the part before it.
            return !bytes.contains('\0') && inet_pton(family, bytes.constData(), out) == 1;
        };
        // Pattern and C library must agree on the same family; a text matching one family's
        // pattern and read as the other does not count.
        return (inet::Ipv4AddressPr::check(text) && reads(AF_INET)) ||
               (inet::Ipv6AddressPr::check(text) && reads(AF_INET6));
    };
    auto check = [](const QString& text) {
        inet::IpAddressUnion address;
        address.set<0>(text);
        return inet::IpAddressPr::check(address);
    };
    // The longest plain address here has 45 characters. With 30 more digits it is refused, yet a
    // short address with a 70-letter zone is valid, so length alone cannot decide. The literal
    // "\0" "5" is split because "\05" would be read as a single escape.
    struct Case {
        QString text;
        bool valid;
    } cases[] = {
        {QString::fromUtf8("\xef\xbc\x91.2.3.4"), false},  // a full-width digit
        {QString::fromUtf8("::\xef\xbc\x91"), false},
        {QString::fromUtf8("fe80::1%\xc3\xa9th0"), true},  // a zone may hold any letter
        {QString::fromUtf8("1.2.3.4%\xd9\xa3"), true},       // ... or digit
        {QString::fromLatin1("1.2.3.4\0", 8), false},
        {QString::fromLatin1("1.2.3.4\0" "5", 9), false},
        {QString::fromLatin1("::ffff:1.2.3.4"), true},
        {QString::fromLatin1("0000:0000:0000:0000:0000:ffff:255.255.255.255"), true},  // the longest
        {QString::fromLatin1("0000:0000:0000:0000:0000:ffff:255.255.255.255") + QString(30, QLatin1Char('0')), false},
        {QString::fromLatin1("fe80::1%") + QString(70, QLatin1Char('e')), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(check(c.text), c.valid);
        // Checks the reference itself against the hand-written verdicts before the random part
        // relies on it.
        EXPECT_EQ(expected(c.text), c.valid);
    }
    // Random texts over the characters addresses are made of, each checked against both.
    const char alphabet[] = "0123456789abcdefABCDEFg:::...%";
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    uint32_t seed = 12345;
    // A linear congruential generator on 32-bit unsigned arithmetic, where wrapping is well
    // defined. Only the upper 16 bits are used because the low bits of such a generator repeat
    // after short cycles.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    int valid = 0;
    for (int i = 0; i < 20000; ++i) {
        QString text;
        const int length = int(next() % 20);
        // One less than the array size, so the terminating zero is not drawn.
        for (int k = 0; k < length; ++k) text += QLatin1Char(alphabet[next() % (sizeof alphabet - 1)]);
        // Seeded with a real address now and then, so that many texts are near one.
        if (i % 3 == 0) text = (i % 2 ? QStringLiteral("10.1.2.") : QStringLiteral("fe80::")) + text.left(4);
        SCOPED_TRACE(text.toStdString());
        const bool want = expected(text);
        valid += want;
        // Stops at the first disagreement instead of reporting up to 20000 of them; the trace
        // shows the text.
        ASSERT_EQ(check(text), want);
    }
    // Guards against an empty success: if nearly all texts were invalid, a check that refuses
    // everything would pass the loop.
    EXPECT_GT(valid, 100);
}

// The one flow that the shared vector and the document from Python both describe; a change to its
// values has to be made in all three places.
skb::FlowDescriptorGrouping fullFlow() {
    skb::FlowDescriptorGrouping fd;
    modeltest::describeUdpFlow(fd, "10.1.2.3", "fe80::1%eth0", 5004, 443);
    return fd;
}

const QString kSkb = QStringLiteral("urn:norvel:params:xml:ns:yang:skarn-base");

TEST_F(SharedTypes, FlowDescriptorInBothFormats) {
    const auto vectors = sharedVectors();
    const skb::FlowDescriptorGrouping fd = fullFlow();
    EXPECT_EQ(encode(fd).toHex(), vectors["skb_flow_descriptor"].toHex());
    skb::FlowDescriptorGrouping back;
    // binaryReadError returns the error text, so an empty result means that the read succeeded.
    ASSERT_TRUE(binaryReadError(vectors["skb_flow_descriptor"], back).isEmpty());
    EXPECT_TRUE(back == fd);

    const QByteArray xml = qmx::yang2xml(kSkb, "flow-descriptor-grouping", fd);
    // The schema check is separate from the round trip: a writer and a reader that share a mistake
    // would still agree with each other.
    EXPECT_EQ(validate(xml, "skb"), "") << xml.constData();
    skb::FlowDescriptorGrouping fromXml;
    ASSERT_TRUE(qmx::xml2yang(kSkb, "flow-descriptor-grouping", xml, fromXml)) << qPrintable(logged().join('\n'));
    EXPECT_TRUE(fromXml == fd);
    // An IPv6 text read from XML is held as alternative 0.
    EXPECT_EQ(fromXml.getDestinationIp().index(), 0);
    EXPECT_EQ(fromXml.getDestinationIp().get<0>(), "fe80::1%eth0");

    // The same flow written by Python's xml.etree.
    QFile etree(QMX_ETREE_FLOW);
    ASSERT_TRUE(etree.open(QIODevice::ReadOnly));
    const QByteArray other = etree.readAll();
    EXPECT_EQ(validate(other, "skb"), "");
    skb::FlowDescriptorGrouping fromEtree;
    ASSERT_TRUE(qmx::xml2yang(kSkb, "flow-descriptor-grouping", other, fromEtree)) << qPrintable(logged().join('\n'));
    EXPECT_TRUE(fromEtree == fd);

    // Setters refuse what the checkers refuse and keep the previous value.
    skb::FlowDescriptorGrouping s = fd;
    EXPECT_FALSE(s.setIpProtocol(skb::IpProtocol(2)));
    EXPECT_EQ(s.getIpProtocol(), skb::UDP);
    EXPECT_FALSE(s.setSourceIp(inet::IpAddressUnion()));
    EXPECT_EQ(s.getSourceIp().get<0>(), "10.1.2.3");
}

TEST_F(SharedTypes, FlowDescriptorRefusals) {
    // A default descriptor writes, in both formats, but does not read back; its
    // document lacks the mandatory addresses, so the schema refuses it as well.
    const skb::FlowDescriptorGrouping empty;
    const QByteArray bytes = encode(empty);
    EXPECT_EQ(bytes.toHex(), sharedVectors()["skb_flow_descriptor_default"].toHex());
    skb::FlowDescriptorGrouping back;
    // The unset source-ip is the field that stops the read, in the binary form here and in XML
    // below, with the same message.
    EXPECT_EQ(binaryReadError(bytes, back), "Invalid YANG content for source-ip");
    const QByteArray xml = qmx::yang2xml(kSkb, "flow-descriptor-grouping", empty);
    // Expects the validator to name the absent element in its {namespace}name form; only the tail
    // is compared, which leaves the rest of the message open.
    EXPECT_THAT(validate(xml, "skb").toStdString(), testing::HasSubstr("skarn-base}source-ip )")) << xml.constData();
    EXPECT_FALSE(qmx::xml2yang(kSkb, "flow-descriptor-grouping", xml, back));
    EXPECT_EQ(logged(), QStringList{"Invalid YANG content for source-ip"});

    const QByteArray full = qmx::yang2xml(kSkb, "flow-descriptor-grouping", fullFlow());
    // Each row damages one element of the valid document. The text to replace includes the opening
    // tag but not the closing one, so the result stays well-formed. An unknown enum name, "UDP" in
    // capitals included, gets its own message, while text the checker refuses gets the general
    // one.
    struct Case {
        QByteArray from, to;
        QString log;
    } cases[] = {
        {"<ip-protocol>udp", "<ip-protocol>sctp", "Invalid value for enum ip-protocol: sctp"},
        {"<ip-protocol>udp", "<ip-protocol>UDP", "Invalid value for enum ip-protocol: UDP"},
        {"<source-ip>10.1.2.3", "<source-ip>10.1.2.256", "Invalid YANG content for source-ip"},
        {"<destination-ip>fe80::1%eth0", "<destination-ip>example.com", "Invalid YANG content for destination-ip"},
        {"<destination-ip>fe80::1%eth0", "<destination-ip>gggg::1", "Invalid YANG content for destination-ip"},
        {"<destination-ip>fe80::1%eth0", "<destination-ip>2001:db8::1/64", "Invalid YANG content for destination-ip"},
    };
    for (const Case& c : cases) {
        QByteArray doc = full;
        doc.replace(c.from, c.to);
        // Makes sure the replacement found its text; otherwise the unchanged valid document would
        // be read.
        ASSERT_NE(doc, full) << c.from.constData();
        skb::FlowDescriptorGrouping fd;
        EXPECT_FALSE(qmx::xml2yang(kSkb, "flow-descriptor-grouping", doc, fd));
        EXPECT_EQ(logged(), QStringList{c.log});
    }
    // The protocol number 3 in the binary form.
    QByteArray three = sharedVectors()["skb_flow_descriptor"];
    // The protocol is the last field, four bytes with the highest first. The length is given
    // because the literal begins with zero bytes.
    three.replace(three.size() - 4, 4, QByteArray("\x00\x00\x00\x03", 4));
    EXPECT_EQ(binaryReadError(three, back), "Invalid YANG content for ip-protocol");
}

TEST_F(SharedTypes, PropertiesKeepDuplicatesInOrder) {
    const auto vectors = sharedVectors();
    skb::PropertiesGrouping::Properties::Property ab;
    ab.setKey("a");
    ab.setValue("b");
    EXPECT_EQ(encode(ab).toHex(), vectors["skb_property_ab"].toHex());
    // Each one-letter string takes 4 bytes of length and 2 bytes of UTF-16, so key and value make
    // 2 x 6 = 12.
    EXPECT_EQ(encode(ab).size(), 12);

    // Two properties with the same key: they form a list, not a map, so both must survive and the
    // first must stay first.
    skb::PropertiesGrouping::Properties::Property k1, k2;
    k1.setKey("k");
    k1.setValue("1");
    k2.setKey("k");
    k2.setValue("2");
    skb::PropertiesGrouping::Properties props;
    props.setPropertys({k1, k2});
    EXPECT_EQ(encode(props).toHex(), vectors["skb_properties_dup"].toHex());
    skb::PropertiesGrouping grouping;
    grouping.setProperties(props);
    const QByteArray xml = qmx::yang2xml(kSkb, "properties-grouping", grouping);
    EXPECT_EQ(validate(xml, "skb"), "") << xml.constData();
    skb::PropertiesGrouping back;
    ASSERT_TRUE(qmx::xml2yang(kSkb, "properties-grouping", xml, back));
    // The size has to be settled before the indexing below.
    ASSERT_EQ(back.getProperties().getPropertys().size(), 2);
    EXPECT_EQ(back.getProperties().getPropertys()[0].getValue(), "1");
    EXPECT_EQ(back.getProperties().getPropertys()[1].getValue(), "2");

    // A document written by hand, as another writer would lay it out.
    const QByteArray hand = "<?xml version=\"1.0\"?>\n<properties-grouping xmlns=\"" + kSkb.toUtf8() +
                            "\">\n  <properties>\n    <property><key>x</key><value></value></property>\n"
                            "  </properties>\n</properties-grouping>\n";
    EXPECT_EQ(validate(hand, "skb"), "");
    ASSERT_TRUE(qmx::xml2yang(kSkb, "properties-grouping", hand, back)) << qPrintable(logged().join('\n'));
    // The object still held the two properties read before, so a size of 1 also shows that reading
    // replaces the list rather than adding to it.
    ASSERT_EQ(back.getProperties().getPropertys().size(), 1);
    EXPECT_EQ(back.getProperties().getPropertys()[0].getKey(), "x");
}

const QString kQmxBase = QStringLiteral("urn:norvel:params:xml:ns:yang:qmx-base");

TEST_F(SharedTypes, QmxBaseIdsAndNotificationHead) {
    const auto vectors = sharedVectors();
    // Both ends of the 64-bit range; the top one would be lost by a detour through a signed or
    // floating-point type. The two id classes are read back by different routes, binaryReadError
    // and stream2yang.
    for (quint64 id : {quint64(0), std::numeric_limits<quint64>::max()}) {
        qmxbase::FlowIdGrouping f;
        f.setFlowId(id);
        qmxbase::FlowIdGrouping back;
        ASSERT_TRUE(binaryReadError(encode(f), back).isEmpty());
        EXPECT_EQ(back.getFlowId(), id);
        qmxbase::ClientIdGrouping c;
        c.setClientId(id);
        qmxbase::ClientIdGrouping cback;
        QDataStream in(encode(c));
        ASSERT_TRUE(qmx::stream2yang(in, cback));
        EXPECT_EQ(cback.getClientId(), id);
    }
    qmxbase::FlowIdGrouping max;
    max.setFlowId(std::numeric_limits<quint64>::max());
    EXPECT_EQ(encode(max).toHex(), vectors["qmxbase_flow_id_max"].toHex());

    qmxbase::NotificationBaseGrouping n;
    // Refused while the field is still empty, so it must stay empty; the later refusal, with a
    // blank in place of "T", must keep the valid time set in between.
    EXPECT_FALSE(n.setEventTime("yesterday"));
    EXPECT_TRUE(n.getEventTime().isEmpty());
    ASSERT_TRUE(n.setEventTime("2013-05-07T10:00:00Z"));
    EXPECT_FALSE(n.setEventTime("2013-05-07 10:00:00Z"));
    EXPECT_EQ(n.getEventTime(), "2013-05-07T10:00:00Z");
    EXPECT_EQ(encode(n).toHex(), vectors["qmxbase_notification_base"].toHex());
    // Changing the copy must not reach the source: its sequence number stays 0, and the two then
    // compare unequal.
    qmxbase::NotificationBaseGrouping copy = n;
    copy.setMessageSeqNumber(9);
    EXPECT_EQ(n.getMessageSeqNumber(), 0u);
    EXPECT_FALSE(copy == n);

    const QByteArray xml = qmx::yang2xml(kQmxBase, "notification-base-grouping", n);
    EXPECT_EQ(validate(xml, "qmxbase"), "") << xml.constData();
    qmxbase::NotificationBaseGrouping back;
    ASSERT_TRUE(qmx::xml2yang(kQmxBase, "notification-base-grouping", xml, back));
    EXPECT_TRUE(back == n);

    // The head written while "eventTime" is still empty does not read back.
    const QByteArray empty = qmx::yang2xml(kQmxBase, "notification-base-grouping", qmxbase::NotificationBaseGrouping());
    // The element is written even without a value. Looking for the start of the tag accepts both
    // the short form and a pair of tags.
    EXPECT_TRUE(empty.contains("<eventTime")) << empty.constData();
    EXPECT_FALSE(qmx::xml2yang(kQmxBase, "notification-base-grouping", empty, back));
    EXPECT_EQ(logged(), QStringList{"Invalid YANG content for eventTime"});
    // The binary form is refused with the same message as the XML one.
    EXPECT_EQ(binaryReadError(encode(qmxbase::NotificationBaseGrouping()), back), "Invalid YANG content for eventTime");
}

}  // namespace
