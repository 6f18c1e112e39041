// qmx-presence: the notification against its struct vector and schema, the
// optional "windows-domain" choice, and the address-list and hardware checkers.
#include "ModelTestSupport.h"

#include "qmx/model/YangStream.h"
#include "qmx/model/YangXml.h"
#include "qmx/model/gen/qmxp.h"

#include <gtest/gtest.h>

namespace {

using modeltest::encode;
using modeltest::sharedVector;
using modeltest::validate;

// The XML tests compare logged() with an exact list once per document, so they rely on each call
// returning only the lines logged since the one before.
class Presence : public modeltest::LoggedTest {};

typedef qmxp::PlatformGrouping::Platform Platform;
typedef Platform::WindowsDomain WindowsDomain;
typedef qmxp::ManagementAddressesGrouping::ManagementAddresses ManagementAddresses;
typedef ManagementAddresses::Interface Interface;
// Both alternatives are QString, so the type cannot tell them apart and callers must pick one by
// index.
typedef qmx::Union<QString, QString> Address;

Address address(const QString& text) {
    Address a;
    a.set<0>(text);
    return a;
}

// Builds the notification that must encode to the shared vector "qmxp_present" byte for byte, so
// changing a value here means changing the vector too. The setters are checked with EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value.
qmxp::QmxPresent present() {
    qmxp::QmxPresent p;
    EXPECT_TRUE(p.getNotificationBaseGrouping().setEventTime("2013-05-07T10:00:00Z"));
    p.getNotificationBaseGrouping().setMessageSeqNumber(1);
    EXPECT_TRUE(p.setQmxVersion("4.1.0.9000"));
    Platform platform;
    platform.setHardwareDescription("box");
    WindowsDomain wd;
    WindowsDomain::Cases cases;
    // The alternative set here must agree with the selector passed next: index 1 goes with DOMAIN,
    // and a mismatch makes the setter return false.
    cases.set<1>().setDomain("corp");
    EXPECT_TRUE(wd.setWindowsDomain(WindowsDomain::DOMAIN, cases));
    platform.setWindowsDomain(wd);
    platform.setOsName("Linux");
    platform.setOsVersion("6.1");
    platform.setLocalHostname("thin1");
    p.getPlatformGrouping().setPlatform(platform);
    Interface eth0;
    eth0.setName("eth0");
    EXPECT_TRUE(eth0.setIpAddresses({address("10.0.0.2"), address("fe80::2")}));
    EXPECT_TRUE(eth0.setHardwareAddress("00:11:22:aa:BB:cc"));
    ManagementAddresses addresses;
    addresses.setInterfaces({eth0});
    // The largest 16-bit value. A reader that took it as signed would give -1, which the port
    // check after the binary read would catch.
    addresses.setPort(65535);
    addresses.setRelativeUrl("/rest");
    p.getManagementAddressesGrouping().setManagementAddresses(addresses);
    p.setNmsClientId(1);
    p.setNmsSessionId(2);
    p.setNextHeartbeat(0);
    return p;
}

TEST_F(Presence, NotificationInBothFormats) {
    const qmxp::QmxPresent p = present();
    EXPECT_EQ(encode(p).toHex(), sharedVector("qmxp_present").toHex());
    qmxp::QmxPresent back;
    // The stream keeps its own shared copy of the bytes, so passing a temporary is fine.
    QDataStream in(sharedVector("qmxp_present"));
    ASSERT_TRUE(qmx::stream2yang(in, back));
    EXPECT_TRUE(back == p);
    EXPECT_EQ(back.getManagementAddressesGrouping().getManagementAddresses().getPort(), 65535);

    const QByteArray xml = qmx::yang2xml(qmxp::namespaceUri, "qmx-present", p);
    EXPECT_EQ(validate(xml, "qmxp"), "") << xml.constData();
    qmxp::QmxPresent fromXml;
    ASSERT_TRUE(qmx::xml2yang(qmxp::namespaceUri, "qmx-present", xml, fromXml)) << qPrintable(logged().join('\n'));
    EXPECT_TRUE(fromXml == p);
    WindowsDomain wd;
    ASSERT_TRUE(fromXml.getPlatformGrouping().getPlatform().getWindowsDomain(wd));
    // Starts on the other enumerator, so the DOMAIN check below cannot pass unless the getter
    // really writes the selector.
    WindowsDomain::WindowsDomainEnum selector = WindowsDomain::WORKGROUP;
    WindowsDomain::Cases cases;
    wd.getWindowsDomain(selector, cases);
    EXPECT_EQ(selector, WindowsDomain::DOMAIN);  // found in XML by trying the cases
    EXPECT_EQ(cases.get<1>().getDomain(), "corp");
}

// The setter accepts a selector only together with a union holding the matching case. Workgroup
// data passes with 0 but fails with 1 (the other case) and with 2 (no such case), and selector 0
// fails with an empty union.
TEST_F(Presence, ChoiceSetterTable) {
    WindowsDomain::Cases workgroup, empty;
    workgroup.set<0>().setWorkgroup("lab");
    struct Case {
        int selector;
        const WindowsDomain::Cases* cases;
        bool ok;
    } cases[] = {{0, &workgroup, true}, {1, &workgroup, false}, {2, &workgroup, false}, {0, &empty, false}};
    for (const Case& c : cases) {
        // Each row starts from a fresh object holding DOMAIN, so a refusal can be told from a
        // change and no row depends on the one before.
        WindowsDomain wd;
        WindowsDomain::Cases domain;
        domain.set<1>().setDomain("corp");
        ASSERT_TRUE(wd.setWindowsDomain(WindowsDomain::DOMAIN, domain));
        EXPECT_EQ(wd.setWindowsDomain(WindowsDomain::WindowsDomainEnum(c.selector), *c.cases), c.ok) << c.selector;
        WindowsDomain::WindowsDomainEnum selector;
        WindowsDomain::Cases held;
        wd.getWindowsDomain(selector, held);
        // After a refusal the selector must still be 1, the DOMAIN set before the call; after the
        // accepted row it is the row's own 0.
        EXPECT_EQ(int(selector), c.ok ? c.selector : 1);
    }
    WindowsDomain::WindowsDomainEnum e = WindowsDomain::WORKGROUP;
    EXPECT_TRUE(WindowsDomain::fromStringWindowsDomainEnum("domain", e));
    EXPECT_EQ(e, WindowsDomain::DOMAIN);
    // Names are matched with regard to case: "domain" is known, "Domain" is not.
    EXPECT_FALSE(WindowsDomain::fromStringWindowsDomainEnum("Domain", e));
    QString text;
    EXPECT_FALSE(WindowsDomain::toStringWindowsDomainEnum(WindowsDomain::WindowsDomainEnum(2), text));
}

// A choice flagged set but empty: "NULL" in the binary form; in XML the optional goes back unset.
TEST_F(Presence, SetButEmptyChoice) {
    Platform platform;
    platform.setWindowsDomain(WindowsDomain());  // unchecked: flag set, union empty
    const QByteArray bytes = encode(platform);
    Platform back;
    QDataStream in(bytes);
    // The reader is driven directly so that the exception and its text can be checked; stream2yang
    // only reports a bool.
    qmx::YangStreamReader reader(in);
    try {
        back.accept(reader);
        ADD_FAILURE() << "an empty choice read";
    } catch (const qmx::YangReaderError& e) {
        EXPECT_STREQ(e.what(), "NULL");
    }
    const QByteArray xml = qmx::yang2xml(qmxp::namespaceUri, "platform", platform);
    // Reads into the object the binary attempt gave up on, so the checks below also need the
    // choice to be unset whatever that attempt left behind.
    ASSERT_TRUE(qmx::xml2yang(qmxp::namespaceUri, "platform", xml, back)) << qPrintable(logged().join('\n'));
    EXPECT_FALSE(back.isWindowsDomainSet());
    EXPECT_FALSE(back.isHardwareDescriptionSet());
}

TEST_F(Presence, AddressListAndHardwareChecks) {
    Interface i;
    EXPECT_TRUE(i.setIpAddresses({}));
    // Sets the value that both refusals below must leave in place.
    ASSERT_TRUE(i.setIpAddresses({address("10.0.0.1")}));
    EXPECT_FALSE(i.setIpAddresses({address("10.0.0.2"), Address()}));
    EXPECT_FALSE(i.setIpAddresses({address("10.0.0.256")}));
    ASSERT_EQ(i.getIpAddresses().size(), 1);
    EXPECT_EQ(i.getIpAddresses()[0].get<0>(), "10.0.0.1");
    // An empty string counts as a valid hardware address. The order matters: the mixed-case text
    // comes last, so it is the value the refused ones must leave untouched.
    for (const char* ok : {"", "00:11:22:AA:bb:cc"}) EXPECT_TRUE(i.setHardwareAddress(ok)) << ok;
    for (const char* bad : {"001122aabbcc", "0:11:22:aa:bb:cc"}) EXPECT_FALSE(i.setHardwareAddress(bad)) << bad;
    EXPECT_EQ(i.getHardwareAddress(), "00:11:22:AA:bb:cc");

    const QByteArray ns = qmxp::namespaceUri.toUtf8();
    // In the first document only the second address is bad, and the empty hardware-address after
    // it is allowed, so one line about ip-address is expected. The second document fails for its
    // missing colons.
    struct Case {
        QByteArray doc;
        QString log;
    } cases[] = {
        {"<interface xmlns=\"" + ns + "\"><name>e</name><ip-address>1.2.3.4</ip-address><ip-address>x</ip-address>"
                                      "<hardware-address/></interface>",
         "Invalid YANG content for ip-address"},
        {"<interface xmlns=\"" + ns + "\"><name>e</name><hardware-address>001122aabbcc</hardware-address></interface>",
         "Invalid YANG content for hardware-address"},
    };
    for (const Case& c : cases) {
        Interface back;
        EXPECT_FALSE(qmx::xml2yang(qmxp::namespaceUri, "interface", c.doc, back));
        EXPECT_EQ(logged(), QStringList{c.log});
    }
}

}  // namespace
