// Against the real kernel: interfaces, addresses and routes are made with ip(8)
// inside the test's own network namespace (the binary runs under netns-run).
#include "system/NetworkMonitor.h"
#include "system/SystemMonitorImpl.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace ZvfSystemMonitor;
using namespace systemmonitor_test;

::testing::AssertionResult run(const std::string& command) {
    // Only the exit status counts, since both output streams are discarded. The redirection is
    // appended to the text and so covers a single command, which is what the callers pass.
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed: " << command;
}

// Returns everything the command prints to stdout. The exit status is ignored, so a failed command
// and one that prints nothing both give an empty string.
std::string output(const std::string& command) {
    std::string out;
    if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
        // A line longer than 511 characters arrives in several pieces, which the appending joins
        // again.
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// The source address the kernel picks for a destination, or empty when it has no route.
std::string kernelSourceFor(const std::string& ip) {
    std::string out = output("ip -4 route get " + ip);
    size_t at = out.find(" src ");
    if (at == std::string::npos) return std::string();
    at += 5;
    return out.substr(at, out.find_first_of(" \n", at) - at);
}

// First default route's gateway as ip(8) lists it.
std::string kernelDefaultGateway() {
    std::string out = output("ip -4 route show default");
    size_t at = out.find("via ");
    if (at == std::string::npos) return std::string();
    at += 4;
    return out.substr(at, out.find_first_of(" \n", at) - at);
}

bool onlyLoopbackExists() {
    int others = 0;
    // if_nameindex asks the kernel about this process's own namespace (sysfs may
    // show another one).
    struct if_nameindex* list = if_nameindex();
    // When the list cannot be read the answer is false, so the tests are skipped rather than run
    // on an unknown network.
    if (!list) return false;
    {
        // The array ends with an entry of index 0 whose name is null, so the index must be tested
        // before the name is read.
        for (struct if_nameindex* i = list; i->if_index != 0; ++i)
            if (std::string(i->if_name) != "lo") ++others;
        if_freenameindex(list);
    }
    return others == 0;
}

class KernelNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        // Never reshape a real machine's network: only a fresh namespace has lo alone.
        if (!onlyLoopbackExists()) GTEST_SKIP() << "needs its own network namespace (run through ctest)";
        // TearDown runs even after a skip in SetUp. The flag then stays false, and no link of the
        // host is deleted.
        isolated_ = true;
    }
    void TearDown() override {
        // Deleting one end of a veth pair removes its peer, so sm1 and sm3 go too, along with the
        // addresses and routes on them. The next test then finds lo alone again. A link that was
        // not made just gives an ignored error.
        if (isolated_) std::system("ip link del sm0 >/dev/null 2>&1; ip link del sm2 >/dev/null 2>&1");
    }
    // A veth pair: both ends stay in this namespace; nothing leaves it.
    ::testing::AssertionResult addLink(const std::string& a, const std::string& b) {
        ::testing::AssertionResult r = run("ip link add " + a + " type veth peer name " + b);
        if (r) r = run("ip link set " + a + " up");
        // A veth end has a carrier only while its peer is up as well, so both are raised. The
        // first failing command ends the chain and is the one named in the result.
        if (r) r = run("ip link set " + b + " up");
        return r;
    }
    bool isolated_ = false;
};

TEST_F(KernelNetwork, DefaultGatewayFollowsTheRoutingTable) {
    EXPECT_EQ(NetworkMonitor::getDefaultGateway(), "") << "no default route";

    ASSERT_TRUE(addLink("sm0", "sm1"));
    ASSERT_TRUE(run("ip addr add 10.1.0.2/24 dev sm0"));
    // A route to one network is not a default route, so the gateway must still be empty. The
    // address has to be set first, because the kernel refuses a gateway it cannot reach.
    ASSERT_TRUE(run("ip route add 10.2.0.0/16 via 10.1.0.1"));
    EXPECT_EQ(NetworkMonitor::getDefaultGateway(), "");

    ASSERT_TRUE(run("ip route add default via 10.1.0.254 metric 50"));
    EXPECT_EQ(NetworkMonitor::getDefaultGateway(), "10.1.0.254");

    // The kernel lists the lower metric first; that one wins.
    ASSERT_TRUE(run("ip route add default via 10.1.0.253 metric 10"));
    // Checks the premise about the listing order with ip(8) before the monitor is held to it.
    EXPECT_EQ(kernelDefaultGateway(), "10.1.0.253");
    EXPECT_EQ(NetworkMonitor::getDefaultGateway(), "10.1.0.253");

    ASSERT_TRUE(run("ip route del default via 10.1.0.253"));
    EXPECT_EQ(NetworkMonitor::getDefaultGateway(), "10.1.0.254");
}

TEST_F(KernelNetwork, LocalAddressAgreesWithTheKernelsRouteChoice) {
    ASSERT_TRUE(addLink("sm0", "sm1"));
    ASSERT_TRUE(addLink("sm2", "sm3"));
    ASSERT_TRUE(run("ip addr add 10.1.0.2/24 dev sm0"));
    ASSERT_TRUE(run("ip addr add 192.168.7.2/24 dev sm2"));
    ASSERT_TRUE(run("ip route add default via 10.1.0.1"));
    ASSERT_TRUE(run("ip route add 172.16.0.0/12 via 192.168.7.1"));
    ASSERT_TRUE(run("ip route add 10.8.0.0/16 dev sm0 src 10.1.0.2"));

    const char* hosts[] = {"127.0.0.1", "10.1.0.77", "10.1.0.2", "192.168.7.9", "172.20.1.1",
                           "8.8.8.8",   "10.8.3.3",  "192.168.8.1"};
    for (const char* host : hosts) {
        SCOPED_TRACE(host);
        std::string expected = kernelSourceFor(host);
        // Without this check, two empty answers would count as agreement.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(NetworkMonitor::getLocalAddressFor(host), expected);
    }
    EXPECT_EQ(NetworkMonitor::getLocalAddressFor("localhost"), "127.0.0.1") << "a name is resolved first";

    ASSERT_TRUE(run("ip route del default via 10.1.0.1"));
    EXPECT_EQ(kernelSourceFor("8.8.8.8"), "");
    EXPECT_EQ(NetworkMonitor::getLocalAddressFor("8.8.8.8"), "") << "no route: no local address";
    // The directly connected network keeps its own route when the default one is gone.
    EXPECT_EQ(NetworkMonitor::getLocalAddressFor("192.168.7.9"), "192.168.7.2");
}

TEST_F(KernelNetwork, UnresolvableAndUnreachableHostsGiveNoAddress) {
    // Only lo: without a route the name server cannot be asked, so this fails fast.
    const char* hosts[] = {"", "no-such-host.invalid", "10.1.0.1"};
    for (const char* host : hosts) {
        SCOPED_TRACE(host);
        EXPECT_EQ(NetworkMonitor::getLocalAddressFor(host), "");
    }
    ASSERT_TRUE(run("ip link set lo down"));
    EXPECT_EQ(NetworkMonitor::getLocalAddressFor("127.0.0.1"), "") << "no address up at all";
    // TearDown removes only the veth links, so lo has to be raised here for the tests that follow.
    ASSERT_TRUE(run("ip link set lo up"));
    EXPECT_EQ(NetworkMonitor::getLocalAddressFor("127.0.0.1"), "127.0.0.1");
}

TEST_F(KernelNetwork, ManyLocalAddressesAreNoProblem) {
    ASSERT_TRUE(addLink("sm0", "sm1"));
    for (int i = 2; i <= 14; ++i) ASSERT_TRUE(run("ip addr add 10.3.0." + std::to_string(i) + "/24 dev sm0"));
    ASSERT_TRUE(run("ip addr add 10.4.0.2/24 dev sm1"));
    std::string expected = kernelSourceFor("10.3.0.200");
    // The 13 addresses share one subnet. The first one added is the primary, and the kernel picks
    // it as the source.
    ASSERT_EQ(expected, "10.3.0.2");
    EXPECT_EQ(NetworkMonitor::getLocalAddressFor("10.3.0.200"), expected);
    EXPECT_EQ(NetworkMonitor::getLocalAddressFor("10.4.0.9"), "10.4.0.2");
}

TEST_F(KernelNetwork, OnlineAddressChangedOfflineAsAddressesComeAndGo) {
    constexpr int kPollMs = 30;
    SystemMonitorImpl monitor(kPollMs);
    // The recorder asks the monitor for its address from within the notification, so each event is
    // stored with the address reported at that moment. That is why Online is expected with an
    // empty address and the following AddressChanged with the new one.
    NetworkRecorder recorder([&monitor] { return monitor.getLocalIpAddress(); });
    monitor.addNetworkObserver(&recorder);
    monitor.monitorAddress("10.5.0.1");
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kPollMs));
    EXPECT_TRUE(recorder.seen().empty()) << "unreachable from the start: nothing to tell";

    // Where sm0 is created it is raised last, with its address already set, so the host becomes
    // reachable in one go.
    struct Step {
        const char* what;
        std::vector<std::string> commands;
        std::vector<SeenEvent> expected;  // events this step adds
    } steps[] = {
        {"an interface with an address on the host's network",
         {"ip link add sm0 type veth peer name sm1", "ip link set sm1 up", "ip addr add 10.5.0.2/24 dev sm0",
          "ip link set sm0 up"},
         {{Online, ""}, {AddressChanged, "10.5.0.2"}}},
        {"a route that prefers another local address",
         {"ip addr add 10.5.0.3/24 dev sm0", "ip route add 10.5.0.1/32 dev sm0 src 10.5.0.3"},
         {{AddressChanged, "10.5.0.3"}}},
        {"the interface goes", {"ip link del sm0"}, {{Offline, ""}}},
        {"it comes back",
         {"ip link add sm0 type veth peer name sm1", "ip link set sm1 up", "ip addr add 10.5.0.2/24 dev sm0",
          "ip link set sm0 up"},
         {{Online, ""}, {AddressChanged, "10.5.0.2"}}},
    };
    std::vector<SeenEvent> expected;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (const std::string& c : step.commands) ASSERT_TRUE(run(c));
        // The recorder is never emptied, so the expected list grows with it: 2, 3, 4 and then 6
        // events.
        expected.insert(expected.end(), step.expected.begin(), step.expected.end());
        ASSERT_TRUE(waitFor([&] { return recorder.count() >= expected.size(); }));
        // A few more polls must not add anything.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * kPollMs));
        EXPECT_EQ(recorder.seen(), expected);
        // The last event carries the current address, which is empty after Offline.
        EXPECT_EQ(monitor.getLocalIpAddress(), expected.back().address);
        EXPECT_EQ(monitor.getLocalAddressFor("10.5.0.1"), kernelSourceFor("10.5.0.1"));
    }
    // The recorder is declared after the monitor and is destroyed before it, so it must be
    // unregistered while it still exists.
    monitor.removeNetworkObserver(&recorder);
}

}  // namespace
