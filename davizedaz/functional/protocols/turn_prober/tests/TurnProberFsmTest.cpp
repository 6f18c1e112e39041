// The TURN prober's connectivity discovery against a scripted connection
// handler: the prober runs on the real runtime; the handler's place is taken
// by a test species that answers each request the way a server would (a
// relay, none, a redirect) and keeps what it was asked.
#include "FsmResourceCheck.h"
#include "FsmTestSupport.h"
#include "HoldingResolver.h"
#include "connhandler/connhandler.h"
#include "turn_prober/turn_prober.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One allocation's answer: a relay text (empty: none), or a redirect.
struct Answer {
  std::string relay;
  std::string alternate;  // set: CONN_Alternate_Res to this address
  bool silent = false;    // the server never answers
};

std::mutex g_lock;
std::deque<Answer> g_answers;
std::vector<std::string> g_asked;     // the handler's requests, by name
std::vector<std::string> g_peers;     // the permission request's peers
const char* kReflexive = "198.51.100.7:40000";

template <typename T>
void reply(FsmTask* task, uint32_t signal, const T& body) {
  MsgBuf* buf = fsm_getBuf(task, sizeof(T));
  memcpy(fsm_msgData(buf), &body, sizeof(T));
  if (!fsm_sendMsg(task, signal, task->sender.specId, task->sender.instance, buf)) fsm_returnMsgBuf(task, buf);
}

void scriptedHandler(FsmTask* task) {
  if (task->self.specId != SPEC_connhandler) return;
  std::lock_guard<std::mutex> lock(g_lock);
  switch (task->signal) {
    case CONN_TCP_Relay_Mode_On:
    case CONN_TCP_Relay_Mode_OFF:
      g_asked.push_back(task->signal == CONN_TCP_Relay_Mode_On ? "relay-mode-on" : "relay-mode-off");
      if (task->sender.specId == SPEC_turn_prober) reply(task, CONN_TCP_Mode_CNF, 0);
      break;
    case CONN_Allocate_Turn_Socket: {
      g_asked.push_back("allocate");
      const Answer a = g_answers.empty() ? Answer{} : g_answers.front();
      if (!g_answers.empty()) g_answers.pop_front();
      if (a.silent) break;
      if (!a.alternate.empty()) {
        CONN_ALTERNATE_RES res{};
        res.connId = 5000;
        NetAddr_init(&res.alternate);
        NetAddr_initFromIPPortString(&res.alternate, a.alternate.c_str(), NET_PROTO_UDP);
        reply(task, CONN_Alternate_Res, res);
        break;
      }
      CONN_CONNECTION_CNF cnf{};
      cnf.connId = 5000;
      g_strlcpy(cnf.relay, a.relay.c_str(), sizeof cnf.relay);
      g_strlcpy(cnf.reflexive, kReflexive, sizeof cnf.reflexive);
      reply(task, CONN_Connection_Cnf, cnf);
      break;
    }
    case CONN_Set_Peer_Turn_Permission_Req: {
      g_asked.push_back("permission");
      const auto* m = static_cast<const CONN_SET_PEER_TURN_PERMISSION_REQ*>(fsm_msgData(task->msg));
      for (int i = 0; i < m->count && i < 12; ++i) {
        char text[MAX_NET_ADDR_STRING_SIZE];
        NetAddr_toString(&m->peers[i], true, text, sizeof text);
        g_peers.push_back(text);
      }
      reply(task, CONN_Set_Peer_Turn_Permission_Cnf, m->connId);
      break;
    }
    default:
      break;  // frees and configuration: nothing to answer
  }
}

class ProberFsm : public ::testing::Test {
 protected:
  void SetUp() override {
    static const FsmSpecCfg rows[] = {
        fsmtest::kTestSpecies[0],  // the handler's place: the scripted species
        {SPEC_turn_prober, &turn_prober_specDesc, 1, fsmtest::kTestSpecies[2].inst},
        {FSM_NO_ID, nullptr, -1, nullptr},
    };
    fsmcfg_setSpeciesConfig(rows);
    fsmtest::onMessage = scriptedHandler;
    ASSERT_EQ(start_zul_icemodule(), 0);
    ASSERT_TRUE(tp_set_local_active_ip("127.0.0.1"));
    resources_.begin();
  }
  void TearDown() override {
    resources_.end();
    stop_zul_icemodule();
    fsmtest::onMessage = nullptr;
    fsmcfg_setSpeciesConfig(nullptr);
    std::lock_guard<std::mutex> lock(g_lock);
    g_answers.clear();
    g_asked.clear();
    g_peers.clear();
  }
  static TurnServerList list(const std::vector<std::pair<std::string, int>>& servers) {
    TurnServerList l{};
    for (size_t i = 0; i < servers.size(); ++i) {
      g_strlcpy(l.entries[i].host, servers[i].first.c_str(), sizeof l.entries[i].host);
      l.entries[i].transport = servers[i].second;
    }
    l.count = int32_t(servers.size());
    return l;
  }
  fsmtest::ResourceCheck resources_;
};

TEST_F(ProberFsm, ConnectivityOverTheServerTable) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> servers;
    std::vector<Answer> answers;
    int result;
    int index;  // get_turn_servers afterwards
    std::vector<std::string> asked;
    std::string server;  // the table entry in use
  } cases[] = {
      {"the first relays", {{"192.0.2.1:3478", TP_UDP}}, {{"192.0.2.1:50000", ""}}, 1, 0,
       {"relay-mode-off", "allocate", "permission"}, "192.0.2.1"},
      {"the first gives no relay, the second does",
       {{"192.0.2.1:3478", TP_UDP}, {"192.0.2.2:3478", TP_UDP}},
       {{"", ""}, {"192.0.2.2:50000", ""}},
       1,
       1,
       {"relay-mode-off", "allocate", "relay-mode-off", "allocate", "permission"},
       "192.0.2.2"},
      {"a TCP entry puts the handler in relay mode", {{"192.0.2.3:3478", TP_TCP}}, {{"192.0.2.3:50000", ""}}, 1, 0,
       {"relay-mode-on", "allocate", "permission"}, "192.0.2.3"},
      {"a redirect is followed to the alternate server", {{"192.0.2.4:3478", TP_UDP}},
       {{"", "192.0.2.5:3478"}, {"192.0.2.5:50000", ""}}, 1, 0,
       {"relay-mode-off", "allocate", "relay-mode-off", "allocate", "permission"}, "192.0.2.5"},
      {"no server relays", {{"192.0.2.1:3478", TP_UDP}, {"192.0.2.2:3478", TP_UDP}}, {{"", ""}, {"", ""}}, 0, -1,
       {"relay-mode-off", "allocate", "relay-mode-off", "allocate", "relay-mode-off"}, ""},
      {"an empty table", {}, {}, 0, -1, {}, ""},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(g_lock);
      g_answers.assign(c.answers.begin(), c.answers.end());
      g_asked.clear();
      g_peers.clear();
    }
    const TurnServerList l = list(c.servers);
    ASSERT_TRUE(tp_set_turn_servers(&l)) << c.what;
    EXPECT_EQ(tp_discover_connectivity(20000, 20100), c.result) << c.what;
    TurnServerList back{};
    const int index = tp_get_turn_servers(&back);
    EXPECT_EQ(index, c.index) << c.what;
    if (index >= 0) {
      EXPECT_STREQ(back.entries[index].host, c.server.c_str()) << c.what;
    }
    ASSERT_TRUE(fsmtest::syncLoop());
    std::lock_guard<std::mutex> lock(g_lock);
    EXPECT_EQ(g_asked, c.asked) << c.what;
    if (c.result == 1) {
      // The permission covers the local address, the reflexive one and the relay.
      ASSERT_EQ(g_peers.size(), 3u) << c.what;
      EXPECT_EQ(g_peers[0], "127.0.0.1");
      EXPECT_EQ(g_peers[1], kReflexive);
      EXPECT_EQ(g_peers[2], c.server + ":50000");
    }
  }
}

// A server named by host is looked up off the loop thread: the loop goes on
// meanwhile, the discovery asked for at once waits for the answer and then
// runs on the address found. A newer server request replaces a look-up
// still under way, whose late answer is then dropped.
TEST_F(ProberFsm, NamedServerIsLookedUpOffTheLoopThread) {
  GResolver* resolver = fsmtest::newHoldingResolver(
      {{{"held.example.test", "192.0.2.9"}, {"quick.example.test", "192.0.2.8"}}, {}});
  g_resolver_set_default(resolver);
  fsmtest::HoldingResolver& dns = fsmtest::holdingResolver();
  g_object_unref(resolver);
  struct Case {
    const char* what;
    std::vector<std::string> servers;  // given one after the other
    bool discoverFirst;                // the discovery asked for before the later servers
    std::string found;
  } cases[] = {
      {"one name", {"held.example.test"}, false, "192.0.2.9"},
      {"a name replaced by another", {"held.example.test", "quick.example.test"}, false, "192.0.2.8"},
      {"a name replaced by an address", {"held.example.test", "192.0.2.7"}, false, "192.0.2.7"},
      {"a discovery waiting for a name, the name then replaced by an address", {"held.example.test", "192.0.2.6"},
       true, "192.0.2.6"},
  };
  for (const auto& c : cases) {
    dns.hold();
    {
      std::lock_guard<std::mutex> lock(g_lock);
      g_answers.assign({Answer{c.found + ":50000", ""}});
      g_asked.clear();
      g_peers.clear();
    }
    // The first name's look-up is under way before anything else comes.
    ASSERT_TRUE(tp_set_server(c.servers[0].c_str(), 0, TP_UDP)) << c.what;
    ASSERT_TRUE(dns.waitAsked(std::chrono::seconds(10))) << c.what;
    int result = -1;
    std::thread discover;
    if (c.discoverFirst) {
      discover = std::thread([&] { result = tp_discover_connectivity(20000, 20100); });
      EXPECT_TRUE(fsmtest::syncLoop()) << c.what;
    }
    for (size_t i = 1; i < c.servers.size(); ++i) ASSERT_TRUE(tp_set_server(c.servers[i].c_str(), 0, TP_UDP));
    if (!c.discoverFirst) discover = std::thread([&] { result = tp_discover_connectivity(20000, 20100); });
    // The loop is free while the name is being looked up.
    EXPECT_TRUE(fsmtest::syncLoop()) << c.what;
    dns.release();
    discover.join();
    EXPECT_EQ(result, 1) << c.what;
    TurnServerList back{};
    ASSERT_EQ(tp_get_turn_servers(&back), 0) << c.what;
    EXPECT_EQ(back.count, 1) << c.what;
    EXPECT_STREQ(back.entries[0].host, c.found.c_str()) << c.what;
    ASSERT_TRUE(fsmtest::syncLoop());
    std::lock_guard<std::mutex> lock(g_lock);
    EXPECT_EQ(g_asked, (std::vector<std::string>{"relay-mode-off", "allocate", "permission"})) << c.what;
  }
}

// The server list is replaced while the check waits on a server that does not
// answer: the check starts over on the new list and finds its server, for the
// caller that asked.
TEST_F(ProberFsm, ListReplacedDuringTheCheckStartsItOver) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_answers.assign({Answer{"", "", true}, Answer{"192.0.2.22:50000", ""}});
    g_asked.clear();
  }
  const TurnServerList first = list({{"192.0.2.21:3478", TP_UDP}, {"192.0.2.23:3478", TP_UDP}});
  ASSERT_TRUE(tp_set_turn_servers(&first));
  int result = -1;
  std::thread discover([&] { result = tp_discover_connectivity(20000, 20100); });
  // A deadline bounds a fault only.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard<std::mutex> lock(g_lock);
      if (g_asked.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const TurnServerList second = list({{"192.0.2.22:3478", TP_UDP}});
  ASSERT_TRUE(tp_set_turn_servers(&second));
  discover.join();
  EXPECT_EQ(result, 1);
  TurnServerList back{};
  ASSERT_EQ(tp_get_turn_servers(&back), 0);
  EXPECT_EQ(back.count, 1);
  EXPECT_STREQ(back.entries[0].host, "192.0.2.22");
  ASSERT_TRUE(fsmtest::syncLoop());
  std::lock_guard<std::mutex> lock(g_lock);
  EXPECT_EQ(g_asked, (std::vector<std::string>{"relay-mode-off", "allocate", "relay-mode-off", "allocate", "permission"}));
}

}  // namespace
