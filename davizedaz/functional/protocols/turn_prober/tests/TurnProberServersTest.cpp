// The prober's server table: candidates from literal addresses and lists,
// reading back, names, the bandwidth report.
#include "turn_prober/turn_prober_servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> rows(const TpServerTable& t)
{
  std::vector<std::string> out;
  for (int i = 0; i < t.count; ++i) {
    char text[100];
    NetAddr_toString(&t.addr[i], true, text, sizeof text);
    out.push_back(std::string(text) + (t.addr[i].protocol == NET_PROTO_UDP ? " udp" : t.secure[i] ? " tls" : " tcp"));
  }
  return out;
}

// Zero initialisation alone would leave current at 0, which reads as the first server being in
// use. The value -1 stands for a table on which no check has run.
TpServerTable fresh()
{
  TpServerTable t{};
  t.current = -1;
  turn_prober_clear_table(&t);
  return t;
}

// The rows are compared in order, so the cases also fix the order in which the prober tries
// transports: UDP, then TCP, then TLS.
TEST(TurnProberServers, LiteralCandidatesPerMode)
{
  struct Case { const char* text; int mode; std::vector<std::string> want; } cases[] = {
      {"10.1.1.1", TP_ALL, {"10.1.1.1:3478 udp", "10.1.1.1:3478 tcp", "10.1.1.1:5349 tls"}},
      // A port of its own holds for every transport; 3478 named keeps TLS on 5349.
      {"10.1.1.1:4000", TP_ALL, {"10.1.1.1:4000 udp", "10.1.1.1:4000 tcp", "10.1.1.1:4000 tls"}},
      {"10.1.1.1:3478", TP_ALL, {"10.1.1.1:3478 udp", "10.1.1.1:3478 tcp", "10.1.1.1:5349 tls"}},
      {"10.1.1.1:4000", TP_TLS, {"10.1.1.1:4000 tls"}},
      {"10.1.1.1", TP_TLS, {"10.1.1.1:5349 tls"}},
      {"10.1.1.1:4000", TP_UDP, {"10.1.1.1:4000 udp"}},
      {"10.1.1.1", TP_TCP, {"10.1.1.1:3478 tcp"}},
      {"[2001:db8::1]:4000", TP_TCP, {"[2001:db8::1]:4000 tcp"}},
  };
  for (const auto& c : cases) {
    TpServerTable t = fresh();
    EXPECT_TRUE(turn_prober_set_server(&t, c.text, 0, c.mode)) << c.text;
    EXPECT_EQ(rows(t), c.want) << c.text << " mode " << c.mode;
  }
}

// Entry 0 wants TLS and still lands fourth: the list is walked once per transport, so all UDP rows
// come before the TCP row and the TLS rows follow. Port 0 takes the transport's default, 3478 or
// 5349, while entry 1 keeps its own 4000.
TEST(TurnProberServers, ListInThreePassesCappedAt25)
{
  TurnServerList list{};
  list.count = 3;
  auto put = [&](int i, const char* host, int port, int transport) {
    snprintf(list.entries[i].host, sizeof list.entries[i].host, "%s", host);
    list.entries[i].port = port;
    list.entries[i].transport = transport;
  };
  put(0, "192.0.2.1", 0, TP_TLS);
  put(1, "192.0.2.2", 4000, TP_UDP);
  put(2, "192.0.2.3", 0, TP_ALL);
  TpServerTable t = fresh();
  turn_prober_set_server_list(&t, &list);
  EXPECT_EQ(rows(t), (std::vector<std::string>{"192.0.2.2:4000 udp", "192.0.2.3:3478 udp", "192.0.2.3:3478 tcp",
                                               "192.0.2.1:5349 tls", "192.0.2.3:5349 tls"}));
  // The mode ends as TP_TLS, the transport of the last pass, although entry 2 asked for TP_ALL.
  EXPECT_EQ(t.mode, TP_TLS);

  // The count claims 30 while the record has room for 25 entries, so the reader must cap it. The
  // UDP pass alone fills all 25 rows.
  TurnServerList many{};
  many.count = 30;
  for (int i = 0; i < TP_MAX_SERVERS; ++i) {
    snprintf(many.entries[i].host, sizeof many.entries[i].host, "198.51.100.%d", i + 1);
    many.entries[i].transport = TP_ALL;
  }
  turn_prober_set_server_list(&t, &many);
  ASSERT_EQ(t.count, TP_MAX_SERVERS);
  for (int i = 0; i < t.count; ++i) EXPECT_EQ(t.addr[i].protocol, NET_PROTO_UDP) << "later passes add nothing";
}

TEST(TurnProberServers, ReadBackAndNames)
{
  TpServerTable t = fresh();
  turn_prober_set_server(&t, "10.1.1.1", 0, TP_ALL);
  TurnServerList out;
  // The record is filled even when the returned index is -1: all three rows can be read before a
  // check has picked one.
  EXPECT_EQ(turn_prober_read_server_list(&t, &out), -1) << "before any check";
  ASSERT_EQ(out.count, 3);
  EXPECT_STREQ(out.entries[2].host, "10.1.1.1");
  EXPECT_EQ(out.entries[2].port, 5349);
  EXPECT_EQ(out.entries[0].transport, TP_UDP);
  EXPECT_EQ(out.entries[1].transport, TP_TCP);
  EXPECT_EQ(out.entries[2].transport, TP_TLS);
  EXPECT_EQ(turn_prober_transport_name(&t), "unknown");
  EXPECT_EQ(turn_prober_bandwidth_report(&t, 900), "");
  // Index 2 is the TLS row, as if a check had settled on it.
  t.current = 2;
  EXPECT_EQ(turn_prober_read_server_list(&t, &out), 2);
  EXPECT_EQ(turn_prober_transport_name(&t), "tls");
  // A TLS server is reported as transport TCP with encryption on, not as a transport of its own.
  EXPECT_EQ(turn_prober_bandwidth_report(&t, 900),
            "<BandwidthProbing>\n\t<TcpMediaRelay>auto</TcpMediaRelay>\n\t<TurnServer>10.1.1.1:5349</TurnServer>\n"
            "\t<MeasuredBandwidth>900</MeasuredBandwidth>\n\t<Transport>TCP</Transport>\n"
            "\t<Encryption>On</Encryption>\n</BandwidthProbing>\n");
  t.current = 0;
  EXPECT_EQ(turn_prober_transport_name(&t), "udp");
  // Mode 1 is named "off" although TP_UDP is also 1, so this function cannot stand in for
  // turn_prober_transport_name.
  EXPECT_STREQ(turn_prober_mode_name(1), "off");
  EXPECT_STREQ(turn_prober_mode_name(9), "unknown");
}

// Port 0 means that no usable port was given. An out-of-range 99999 and a non-numeric "x" both
// give it, yet the host part is still cut off before the colon. An IPv6 host keeps its brackets.
TEST(TurnProberServers, HostAndPortParts)
{
  struct Case { const char* text; const char* host; int port; } cases[] = {
      {"10.1.1.1:4000", "10.1.1.1", 4000}, {"10.1.1.1", "10.1.1.1", 0},
      {"[2001:db8::1]:3479", "[2001:db8::1]", 3479}, {"turn.example.org:443", "turn.example.org", 443},
      {"turn.example.org", "turn.example.org", 0}, {"", "", 0}, {"host:99999", "host", 0}, {"host:x", "host", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(turn_prober_host_part(c.text), c.host) << c.text;
    EXPECT_EQ(turn_prober_port_part(c.text), c.port) << c.text;
  }
}

}  // namespace

#include "turn_prober/turn_prober.h"

namespace {

// For 1000 kbps there are (999 >> 8) + 1 = 4 levels, and 10 seconds are split into five shares of
// 2000 ms. The last step would be 1024, above the target, so it becomes 1000 + 16 = 1016.
TEST(TurnProberLevels, RatesDurationsAndTheLossRule)
{
  struct Case { int target, seconds, levels, levelMs; std::vector<int> rates; } cases[] = {
      {1000, 10, 4, 2000, {256, 512, 768, 1016}},
      {100, 10, 1, 5000, {116}},
      {256, 10, 1, 5000, {256}},
      {257, 6, 2, 2000, {256, 273}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tp_level_count(c.target), c.levels) << c.target;
    EXPECT_EQ(tp_level_duration_ms(c.seconds, c.target), c.levelMs) << c.target;
    std::vector<int> rates;
    // Each rate is fed back in as the previous one, starting from 0, just as startLevel does.
    for (int rate = 0, n = 0; n < c.levels; ++n) rates.push_back(rate = tp_level_kbps(rate, c.target));
    EXPECT_EQ(rates, c.rates) << c.target;
  }
  EXPECT_TRUE(tp_level_ends_test(8, 92, 500, 1000)) << "8 percent loss";
  EXPECT_FALSE(tp_level_ends_test(7, 93, 500, 1000)) << "7 percent is tolerated";
  EXPECT_TRUE(tp_level_ends_test(0, 100, 1016, 1000)) << "target reached";
  // Nothing outstanding and nothing received counts as total loss, not as a perfect level.
  EXPECT_DOUBLE_EQ(tp_loss_percent(0, 0), 100.0);
}

}  // namespace
