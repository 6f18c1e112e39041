// DNS look-ups against a real dnsmasq, started here on 127.0.0.1:53 inside the
// test's own network and mount namespaces (the runner points /etc/resolv.conf
// at it). GIO's default resolver asks it through the C library.
#include "sockhandler/dnsresolver.h"

#include "TestDnsmasq.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One server serves the whole suite: SetUpTestSuite starts it, TearDownTestSuite stops it, and the
// tests in between only ask it questions.
dnstest::Dnsmasq g_dnsmasq;

// The address counts are chosen for the SRV test. The first target has 24, the second 2 and the
// third 1, so a table that stops at 25 holds all of the first target, one address of the second
// and none of the third. The dual name has one address of each IP version and the six name has no
// IPv4 address, which the look-ups by version rely on.
std::string hostsFile() {
  std::string hosts;
  for (int i = 1; i <= 24; ++i) hosts += "10.0.0." + std::to_string(i) + " first.example.test\n";
  hosts += "10.0.1.1 second.example.test\n10.0.1.2 second.example.test\n";
  hosts += "10.0.2.1 third.example.test\n";
  hosts += "192.0.2.5 dual.example.test\n2001:db8::5 dual.example.test\n";
  hosts += "2001:db8::6 six.example.test\n";
  return hosts;
}

// Starts dnsmasq and returns once it has read its host file.
bool startDnsmasq() {
  // After the service name, the fields are target, port, priority and weight. The lowest priority
  // number is tried first, so the turns targets rank first (0), second (1), third (2). Each has
  // its own port, which lets a test tell from the port which target an address came from.
  return g_dnsmasq.start("/tmp/ostrel-dns-XXXXXX", hostsFile(),
                         {// Priority order differs from the order given here.
                          "--srv-host=_turns._tcp.example.test,third.example.test,5351,2,10",
                          "--srv-host=_turns._tcp.example.test,first.example.test,5349,0,10",
                          "--srv-host=_turns._tcp.example.test,second.example.test,5350,1,10",
                          "--srv-host=_turn._udp.example.test,dual.example.test,3478,0,10"},
                         true);
}

class Dnsmasq : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(startDnsmasq()) << "dnsmasq did not start"; }
  static void TearDownTestSuite() { g_dnsmasq.stop(); }
  void SetUp() override { table.count = 0; }
  // Renders the filled part of the table as address:port text, with IPv6 addresses in brackets, so
  // that a failed comparison prints something readable.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (int i = 0; i < table.count; ++i) {
      char buf[MAX_NET_ADDR_STRING_SIZE];
      NetAddr_toString(&table.addr[i], true, buf, sizeof buf);
      out.push_back(buf);
    }
    return out;
  }
  DnsAddrTab table{};
};

TEST_F(Dnsmasq, AddressLookUpByVersion) {
  // The third argument picks the IP version: 0 asks for IPv4, 1 for IPv6 and 2 for both. The table
  // is emptied between look-ups so that the expected number is that of one look-up alone.
  EXPECT_EQ(dnsresolver_gio_A_recordLookup(&table, "dual.example.test", 0, 3478, false), 1);
  EXPECT_EQ(texts(), (std::vector<std::string>{"192.0.2.5:3478"}));
  table.count = 0;
  EXPECT_EQ(dnsresolver_gio_A_recordLookup(&table, "dual.example.test", 1, 3478, false), 1);
  EXPECT_EQ(texts(), (std::vector<std::string>{"[2001:db8::5]:3478"}));
  table.count = 0;
  EXPECT_EQ(dnsresolver_gio_A_recordLookup(&table, "dual.example.test", 2, 80, true), 2);
  // The sum is 2 when both entries carry the secure flag passed in, whichever of the two addresses
  // came first.
  EXPECT_EQ(table.secure[0] + table.secure[1], 2);
  table.count = 0;
  // A name that exists but has no address of the wanted version adds nothing, so the next look-up
  // can start without a reset.
  EXPECT_EQ(dnsresolver_gio_A_recordLookup(&table, "six.example.test", 0, 80, false), 0);
  EXPECT_EQ(dnsresolver_gio_A_recordLookup(&table, "six.example.test", 2, 80, false), 1);
  table.count = 0;
  EXPECT_EQ(dnsresolver_gio_A_recordLookup(&table, "nowhere.example.test", 2, 80, false), 0);
}

TEST_F(Dnsmasq, SrvTargetsByPriorityStopAtTwentyFive) {
  // The service is given in capitals while the record is in lower case; DNS names match without
  // regard to case. The first target gives 24 addresses and the second gives the last one, 24 + 1
  // = 25.
  EXPECT_EQ(dnsresolver_gio_srvlookup(&table, "TURNS", "tcp", "example.test", 0), 25);
  std::vector<std::string> got = texts();
  ASSERT_EQ(got.size(), 25u);
  for (int i = 0; i < 24; ++i) {
    // Port and address prefix are compared, not whole addresses, so the test does not depend on
    // the order in which the 24 addresses of one name are returned.
    EXPECT_EQ(got[i].substr(got[i].size() - 5), ":5349") << got[i];
    EXPECT_EQ(got[i].rfind("10.0.0.", 0), 0u) << got[i];
  }
  EXPECT_EQ(got[24].substr(got[24].size() - 5), ":5350");  // the second target's first address
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(table.secure[i], 1);
    EXPECT_EQ(table.addr[i].protocol, NET_PROTO_TCP);
  }
}

TEST_F(Dnsmasq, PlainServiceAndMissingRecords) {
  EXPECT_EQ(dnsresolver_gio_srvlookup(&table, "turn", "udp", "example.test", 2), 2);
  EXPECT_EQ(table.secure[0], 0);
  EXPECT_EQ(table.secure[1], 0);
  // The table is not emptied after the look-up above, so the 2 here are its entries, left in place
  // by a look-up that found nothing.
  EXPECT_EQ(dnsresolver_gio_srvlookup(&table, "turn", "tcp", "example.test", 2), 2);  // no such record
}

}  // namespace
