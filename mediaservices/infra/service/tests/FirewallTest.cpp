/*
 * Drives FirewallManager against the win32::fw layer, whose control functions let a test list
 * rules and ports, hide the advanced API or make a named call fail. Each test makes its own
 * manager, calls it, then compares the resulting firewall state and the captured log messages.
 * Firewall state and log capture are shared by the whole program, so SetUp resets both before each
 * test.
 */
#include "qmx/service/Firewall.h"

#include "LogCapture.h"
#include "win32/Firewall.h"

#include <gtest/gtest.h>

namespace fw = win32::fw;
using qmx::FirewallManager;

namespace {

class FirewallTest : public ::testing::Test {
protected:
    void SetUp() override {
        qmxtest::resetLogging();
        fw::control::reset();
    }
    // Taking the messages also removes them from the capture, so each check sees just what was
    // logged since the previous one.
    static QStringList errors() {
        QStringList out;
        for (const auto& c : qmxtest::CaptureBackend::take()) out << c.message;
        return out;
    }
};

TEST_F(FirewallTest, RsvpRuleAddedThenEnabledThenRemoved) {
    FirewallManager m;
    EXPECT_TRUE(m.isIncomingRsvpSupported());
    ASSERT_TRUE(m.allowRsvp());
    auto rules = fw::control::rules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].name, "Norvel Halvex (QMX): allow RSVP");
    EXPECT_EQ(rules[0].description, "Allow incoming RSVP network traffic");
    EXPECT_EQ(rules[0].protocol, 46);
    EXPECT_EQ(rules[0].localPorts, "*");
    EXPECT_EQ(rules[0].profiles, 7);
    EXPECT_EQ(rules[0].action, 1);
    EXPECT_EQ(rules[0].direction, 1);
    EXPECT_TRUE(rules[0].enabled);
    // Switched off behind the manager's back, so the next allowRsvp() has to turn the existing
    // rule on again without adding a second.
    fw::setRuleEnabled(rules[0].name, false);
    EXPECT_TRUE(m.allowRsvp());  // found by name: only enabled again
    // rules is a copy taken earlier, so it must be fetched again to show the change.
    rules = fw::control::rules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_TRUE(rules[0].enabled);
    EXPECT_TRUE(m.disallowRsvp());
    EXPECT_TRUE(fw::control::rules().empty());
    EXPECT_TRUE(errors().isEmpty());
    EXPECT_FALSE(m.disallowRsvp());
    EXPECT_EQ(errors(), QStringList{"Cannot remove firewall rule: The system cannot find the file specified."});
}

TEST_F(FirewallTest, RsvpFailures) {
    FirewallManager m;
    fw::control::setAdvancedApiPresent(false);
    EXPECT_FALSE(m.isIncomingRsvpSupported());
    EXPECT_FALSE(m.allowRsvp());
    EXPECT_TRUE(errors().isEmpty());  // an info line only
    fw::control::setAdvancedApiPresent(true);
    // The failures hit different steps: fetching the rules, creating one and adding it. The hint
    // about administrative permissions belongs to access denied alone. A code without a system
    // text is printed as signed decimal and hex, so 0x80001234 shows as -2147478988.
    const struct {
        const char* call;
        fw::HRESULT hr;
        const char* line;
    } cases[] = {
        {"addRule", fw::E_ACCESSDENIED_, "Cannot add firewall rule: Access is denied. QMX requires administrative permissions."},
        {"addRule", fw::E_FAIL_, "Cannot add firewall rule: Unspecified error"},
        {"getRules", fw::E_FAIL_, "Cannot get rules while adding: Unspecified error"},
        {"createRule", static_cast<fw::HRESULT>(0x80001234u), "Cannot create new firewall rule: unknown error -2147478988 (0x80001234)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fw::control::failCall(c.call, c.hr);
        EXPECT_FALSE(m.allowRsvp());
        EXPECT_EQ(errors(), QStringList{c.line});
        // Clears the injected failure; otherwise an addRule error could still be in force when the
        // getRules case runs.
        fw::control::failCall(c.call, fw::S_OK_);
    }
    EXPECT_TRUE(fw::control::rules().empty());
}

TEST_F(FirewallTest, TcpPortsInBothProfiles) {
    FirewallManager m;
    ASSERT_TRUE(m.allowTcpPort(8443, "mgmt"));
    // Repeating the call must succeed and still leave one entry per profile.
    ASSERT_TRUE(m.allowTcpPort(8443, "mgmt"));
    for (int profile : {fw::PROFILE_DOMAIN, fw::PROFILE_STANDARD}) {
        const auto ports = fw::control::openPorts(profile);
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_EQ(ports[0].port, 8443);
        EXPECT_EQ(ports[0].name, u"mgmt");
        EXPECT_TRUE(ports[0].enabled);
    }
    // Unlike the RSVP rule, a port entry is disabled and not removed, which is why at(0) still
    // finds it and a later allow can enable it again.
    EXPECT_TRUE(m.disallowTcpPort(8443, "mgmt"));
    EXPECT_FALSE(fw::control::openPorts(fw::PROFILE_STANDARD).at(0).enabled);
    EXPECT_TRUE(m.allowTcpPort(8443, "mgmt"));
    EXPECT_TRUE(fw::control::openPorts(fw::PROFILE_STANDARD).at(0).enabled);
    EXPECT_TRUE(errors().isEmpty());

    // The port number finds the entry and the name must then match: 8443 belongs to 'mgmt', so
    // 'other' may not change it.
    EXPECT_FALSE(m.allowTcpPort(8443, "other"));
    EXPECT_EQ(errors(), QStringList{"Another rule using port: 8443 is present ('mgmt'). Cannot enable/disable rule for 'other'."});
    EXPECT_FALSE(m.disallowTcpPort(9000, "never"));
    EXPECT_EQ(errors(), QStringList{"Cannot find rule for port : 9000 ('never')."});

    // The standard profile failing keeps what the domain profile got.
    fw::control::failCall("setOpenPortEnabled", fw::E_ACCESSDENIED_);
    EXPECT_FALSE(m.disallowTcpPort(8443, "mgmt"));
    // One message is expected even though both profiles hold the port; the 0 is the disabled state
    // being set.
    EXPECT_EQ(errors(), QStringList{"Cannot set enable field to 0: Access is denied."});
    fw::control::failCall("setOpenPortEnabled", fw::S_OK_);
    fw::control::failCall("getProfile", fw::E_FAIL_);
    EXPECT_FALSE(m.allowTcpPort(1, "x"));
    EXPECT_EQ(errors(), QStringList{"Cannot get current firewall profile while adding TCP port: Unspecified error"});
}

}  // namespace
