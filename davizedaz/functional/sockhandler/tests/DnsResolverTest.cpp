// DNS look-ups through a fake resolver installed as GIO's default: which
// addresses are taken, in which order, with which flags, and the 25-entry limit.
#include "sockhandler/dnsresolver.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Keys are host names matched exactly; values are address literals, IPv4 and IPv6 mixed, handed
// out in the order they are stored.
std::map<std::string, std::vector<std::string>> g_hosts;
// Owns its targets as raw pointers, so they must be freed before an entry is dropped. Keys must be
// lower case because the look-up lowers the name first.
std::map<std::string, std::vector<GSrvTarget*>> g_services;
std::vector<std::string> g_queries;

}  // namespace

extern "C" {
typedef struct {
  GResolver parent;
} FakeResolver;
typedef struct {
  GResolverClass parent;
} FakeResolverClass;
}

// Generates fake_resolver_get_type() and expects fake_resolver_class_init and fake_resolver_init
// under exactly these names.
G_DEFINE_TYPE(FakeResolver, fake_resolver, G_TYPE_RESOLVER)

static GList* fakeLookupByName(GResolver*, const gchar* host, GCancellable*, GError** error) {
  // Logged before the search, so failed look-ups appear in g_queries too.
  g_queries.push_back(std::string("A ") + host);
  auto it = g_hosts.find(host);
  if (it == g_hosts.end()) {
    g_set_error(error, G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "no such host %s", host);
    return nullptr;
  }
  GList* list = nullptr;
  // Appending keeps the stored order, which the tests compare by index. The list and its addresses
  // pass to the caller.
  for (const std::string& a : it->second) list = g_list_append(list, g_inet_address_new_from_string(a.c_str()));
  return list;
}

static GList* fakeLookupService(GResolver*, const gchar* rrname, GCancellable*, GError** error) {
  // DNS names compare without case.
  gchar* lower = g_ascii_strdown(rrname, -1);
  std::string name(lower);
  g_free(lower);
  g_queries.push_back("SRV " + name);
  auto it = g_services.find(name);
  if (it == g_services.end()) {
    g_set_error(error, G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "no such service %s", rrname);
    return nullptr;
  }
  GList* list = nullptr;
  // The caller frees the list it gets along with its targets, so it receives copies and g_services
  // keeps its own.
  for (GSrvTarget* t : it->second) list = g_list_append(list, g_srv_target_copy(t));
  return list;
}

static void fake_resolver_class_init(FakeResolverClass* klass) {
  GResolverClass* r = G_RESOLVER_CLASS(klass);
  r->lookup_by_name = fakeLookupByName;
  r->lookup_service = fakeLookupService;
}

static void fake_resolver_init(FakeResolver*) {}

namespace {

class DnsLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GResolver* fake = G_RESOLVER(g_object_new(fake_resolver_get_type(), nullptr));
    // The default resolver holds its own reference, so dropping ours below leaves the fake
    // installed for the later tests.
    g_resolver_set_default(fake);
    g_object_unref(fake);
  }
  void SetUp() override {
    // Hosts, services and the query log are globals that outlive a fixture, so each test starts by
    // emptying them.
    g_hosts.clear();
    for (auto& s : g_services)
      for (GSrvTarget* t : s.second) g_srv_target_free(t);
    g_services.clear();
    g_queries.clear();
    table.count = 0;
  }
  std::string text(int i) {
    char buf[MAX_NET_ADDR_STRING_SIZE];
    NetAddr_toString(&table.addr[i], true, buf, sizeof buf);
    return buf;
  }
  DnsAddrTab table{};
};

// Version 0 takes only IPv4, 1 only IPv6 and 2 both in resolver order: dual.test gives two, one
// and three entries.
TEST_F(DnsLookup, VersionsPortAndProtocol) {
  g_hosts["dual.test"] = {"192.0.2.1", "2001:db8::1", "192.0.2.2"};
  g_hosts["six.test"] = {"2001:db8::6"};
  struct Case {
    const char* host;
    int version;
    std::vector<std::string> want;
  } cases[] = {
      {"dual.test", 0, {"192.0.2.1:3478", "192.0.2.2:3478"}},
      {"dual.test", 1, {"[2001:db8::1]:3478"}},
      {"dual.test", 2, {"192.0.2.1:3478", "[2001:db8::1]:3478", "192.0.2.2:3478"}},
      {"six.test", 0, {}},
      {"six.test", 2, {"[2001:db8::6]:3478"}},
      {"missing.test", 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " v" + std::to_string(c.version));
    // Look-ups add to what the table already holds, so each case must start from zero for the
    // returned count to match its own list.
    table.count = 0;
    EXPECT_EQ(dnsresolver_gio_A_recordLookup(&table, c.host, c.version, 3478, c.version == 1),
              int(c.want.size()));
    for (int i = 0; i < table.count; ++i) {
      EXPECT_EQ(text(i), c.want[i]);
      EXPECT_EQ(table.addr[i].protocol, NET_PROTO_TCP);
      EXPECT_EQ(table.secure[i], c.version == 1 ? 1 : 0);
    }
  }
  EXPECT_EQ(dnsresolver_gio_A_recordLookup(&table, nullptr, 2, 1, false), 0);
}

TEST_F(DnsLookup, SrvTargetsInOrderUntilTheTableIsFull) {
  std::vector<std::string> many;
  for (int i = 1; i <= 24; ++i) many.push_back("10.0.0." + std::to_string(i));
  g_hosts["first.test"] = many;
  g_hosts["second.test"] = {"10.0.1.1", "10.0.1.2"};
  g_hosts["third.test"] = {"10.0.2.1"};
  g_services["_turns._tcp.example.test"] = {g_srv_target_new("first.test", 5349, 0, 10),
                                            g_srv_target_new("second.test", 443, 1, 10),
                                            g_srv_target_new("third.test", 5350, 2, 10)};
  // The upper-case service name still finds the lower-case key and still marks the entries secure.
  EXPECT_EQ(dnsresolver_gio_srvlookup(&table, "TURNS", "tcp", "example.test", 2), 25);
  EXPECT_EQ(text(0), "10.0.0.1:5349");
  EXPECT_EQ(text(23), "10.0.0.24:5349");
  EXPECT_EQ(text(24), "10.0.1.1:443");
  for (int i = 0; i < 25; ++i) EXPECT_EQ(table.secure[i], 1) << i;
  // The third target is never asked for: the table was full.
  EXPECT_EQ(g_queries, (std::vector<std::string>{"SRV _turns._tcp.example.test", "A first.test", "A second.test"}));
}

TEST_F(DnsLookup, PlainServicesAreNotSecureAndEmptyDomainsAskNothing) {
  g_hosts["t.test"] = {"198.51.100.7"};
  g_services["_turn._udp.example.test"] = {g_srv_target_new("t.test", 3478, 0, 0)};
  EXPECT_EQ(dnsresolver_gio_srvlookup(&table, "turn", "udp", "example.test", 0), 1);
  EXPECT_EQ(table.secure[0], 0);
  EXPECT_EQ(table.addr[0].protocol, NET_PROTO_TCP);  // callers set UDP themselves
  // With no domain the result is 0 although the table still holds one entry; a failed query, as
  // below, returns the running count of 1 instead.
  EXPECT_EQ(dnsresolver_gio_srvlookup(&table, "turn", "udp", "", 0), 0);
  EXPECT_EQ(dnsresolver_gio_srvlookup(&table, "turn", "udp", nullptr, 0), 0);
  EXPECT_EQ(dnsresolver_gio_srvlookup(&table, "turn", "tcp", "nowhere.test", 2), 1);  // error: nothing added
  // The three are the SRV query for example.test, the address query for t.test and the failed SRV
  // query for nowhere.test.
  EXPECT_EQ(g_queries.size(), 3u);
}

// Case is ignored but the whole name must match: "Turns" is secure, while "turnss" is not, which
// rules out a prefix test. Empty and null names count as not secure.
TEST(DnsSecureService, Names) {
  struct {
    const char* name;
    bool secure;
  } cases[] = {{"sips", true}, {"HTTPS", true}, {"Turns", true}, {"turn", false},
               {"sip", false}, {"", false},     {nullptr, false}, {"turnss", false}};
  for (const auto& c : cases) EXPECT_EQ(dnsresolver_isSecureService(c.name), c.secure) << (c.name ? c.name : "null");
}

}  // namespace
