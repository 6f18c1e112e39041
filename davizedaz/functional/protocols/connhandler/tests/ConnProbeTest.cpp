// The connection handler driven in process by a probe species that stands
// where the ICE state machine would: it allocates ports, has checks sent
// between them, answers the checks it is told of, binds and frees. Both
// sides of every exchange are the probe's, so each message is exact; the
// ports are loopback sockets of this process (own network namespace).
#include "FsmResourceCheck.h"
#include "OneStateFsm.h"
#include "cfg/applstrt.h"
#include "connhandler/connhandler.h"
#include "connhandler/connhandler_ice.h"
#include "sockaddr_util.h"
#include "UdpPortProbe.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

extern const SPEC_DESC turn_prober_specDesc;

namespace {

struct Received {
  uint32_t signal;
  FsmAddr sender;
  uint32_t instance;  // the probe instance it reached
  std::vector<uint8_t> body;

  template <typename T>
  T as() const
  {
    T out{};
    memcpy(&out, body.data(), std::min(sizeof out, body.size()));
    return out;
  }
};

std::mutex g_lock;
std::condition_variable g_cond;
std::vector<Received> g_received;
std::vector<std::pair<std::string, std::string>> g_logged;  // domain, text

void probeState(FsmTask* task)
{
  Received r{task->signal, task->sender, task->self.instance, {}};
  if (task->msg && task->msg->len) {
    const auto* at = static_cast<const uint8_t*>(fsm_msgData(task->msg));
    r.body.assign(at, at + task->msg->len);
  }
  std::lock_guard<std::mutex> guard(g_lock);
  g_received.push_back(std::move(r));
  g_cond.notify_all();
}

constexpr char kProbeStateName[] = "Probe";
const SPEC_DESC& kProbeDesc = fsmtest::OneStateSpecies<probeState, kProbeStateName>::desc;

const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
const FsmInstCfg kTen = {-1, nullptr, fsm_spreadEven, 0, 0, 10};
// The probe takes the ICE species' place: the handler hands incoming checks
// only to an owner of that species.
const FsmSpecCfg kSpecies[] = {
    {SPEC_connhandler, &connhandler_specDesc, 1, &kOne},
    {SPEC_ice_fsm, &kProbeDesc, 1, &kTen},
    {SPEC_turn_prober, &turn_prober_specDesc, 1, &kOne},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

std::vector<std::pair<int, int>> g_allocated;  // allocation id, port

void portsAllocated(void*, ConnList* list)
{
  std::lock_guard<std::mutex> guard(g_lock);
  for (const ConnListNode* n = list->first; n; n = n->next) g_allocated.emplace_back(list->allocationId, n->port);
  g_cond.notify_all();
}

void logHandler(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer)
{
  std::lock_guard<std::mutex> guard(g_lock);
  g_logged.emplace_back(domain ? domain : "", message ? message : "");
  g_cond.notify_all();
}

constexpr int kLow = 47200, kHigh = 47260;

sockaddr_storage loopback(int port)
{
  sockaddr_storage s{};
  EXPECT_TRUE(sockaddr_initFromString(reinterpret_cast<sockaddr*>(&s), ("127.0.0.1:" + std::to_string(port)).c_str()));
  return s;
}

class ConnProbe : public ::testing::Test {
 protected:
  void SetUp() override
  {
    {
      std::lock_guard<std::mutex> guard(g_lock);
      g_received.clear();
      g_logged.clear();
      g_allocated.clear();
    }
    // The STUN client writes its debug lines only while debug output is on.
    debugWas_ = g_log_get_debug_enabled();
    g_log_set_debug_enabled(TRUE);
    for (const char* domain : {"SIP", "ICE", "SIP-state"})
      handlers_.emplace_back(domain, g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_MASK), logHandler, nullptr));
    fsmcfg_setSpeciesConfig(kSpecies);
    ASSERT_EQ(start_zul_icemodule(), 0);
    connhandler_set_local_ip("127.0.0.1");
    ASSERT_TRUE(connhandler_configure("127.0.0.1", 0, "", "", "", false, false));
    ASSERT_TRUE(fsmtest::settleLoop());
    resources_.begin();
  }
  void TearDown() override
  {
    resources_.end();
    stop_zul_icemodule();
    fsmcfg_setSpeciesConfig(nullptr);
    for (auto& h : handlers_) g_log_remove_handler(h.first, h.second);
    g_log_set_debug_enabled(debugWas_);
  }

  // Posted to the handler as if the probe instance had sent it.
  template <typename T>
  void send(uint32_t instance, uint32_t signal, const T& body)
  {
    GlobData* glob = sys_getGlobData();
    const FsmAddr from{SPEC_ice_fsm, instance};
    MsgBuf* buf = sys_getBuf(glob, from, sizeof(T));
    memcpy(fsm_msgData(buf), &body, sizeof(T));
    if (!sys_postMsg(glob, signal, SPEC_connhandler, 0, from.specId, from.instance, buf)) {
      sys_freeBuf(buf);
      ADD_FAILURE() << "post refused";
    }
  }

  // Takes the first message of this signal that reached this probe instance.
  bool take(uint32_t signal, uint32_t instance, Received* out, int ms = 30000)
  {
    std::unique_lock<std::mutex> guard(g_lock);
    auto find = [&] {
      for (size_t k = 0; k < g_received.size(); ++k)
        if (g_received[k].signal == signal && g_received[k].instance == instance) return int(k);
      return -1;
    };
    if (!g_cond.wait_for(guard, std::chrono::milliseconds(ms), [&] { return find() >= 0; })) return false;
    const int at = find();
    *out = g_received[size_t(at)];
    g_received.erase(g_received.begin() + at);
    return true;
  }

  // What is left once the loop has settled.
  std::vector<Received> leftOver()
  {
    EXPECT_TRUE(fsmtest::settleLoop());
    std::lock_guard<std::mutex> guard(g_lock);
    return g_received;
  }

  size_t logged(const std::string& part, const char* domain = nullptr)
  {
    std::lock_guard<std::mutex> guard(g_lock);
    size_t n = 0;
    for (const auto& l : g_logged) n += l.second.find(part) != std::string::npos && (!domain || l.first == domain);
    return n;
  }

  // The ports of an allocation owned by the probe instance, as the
  // allocation's callback reports them (the media engine's part).
  std::vector<int> allocate(uint32_t instance, int allocationId, int ports)
  {
    CONN_ALLOCATE_TURN_SOCKET req{};
    req.allocationId = allocationId;
    req.portsNeeded = ports;
    req.lowest = kLow;
    req.highest = kHigh;
    req.direct = 1;
    req.cb.portsAllocated = portsAllocated;
    send(instance, CONN_Allocate_Turn_Socket, req);
    std::unique_lock<std::mutex> guard(g_lock);
    std::vector<int> ids;
    g_cond.wait_for(guard, std::chrono::seconds(30), [&] {
      ids.clear();
      for (const auto& p : g_allocated)
        if (p.first == allocationId) ids.push_back(p.second);
      return ids.size() >= size_t(ports);
    });
    return ids;
  }

  // Frees an allocation; each of its ports confirms to its owner.
  void terminate(uint32_t instance, int allocationId, const std::vector<uint32_t>& confirmers)
  {
    send(instance, CONN_Connection_Terminate_Req, CONN_CONNECTION_TERMINATE_REQ{allocationId, nullptr});
    for (uint32_t to : confirmers) {
      Received r;
      EXPECT_TRUE(take(CONN_Connection_Terminate_Cnf, to, &r)) << "no close confirmed to " << to;
    }
  }

  CONN_SEND_STUN_BINDING_REQ check(int from, int to, const char* password, uint8_t idByte)
  {
    CONN_SEND_STUN_BINDING_REQ req{};
    req.connId[0] = from;
    req.connId[1] = 11;
    req.connId[2] = 22;
    req.destination = loopback(to);
    req.source = loopback(from);
    req.componentId = 1;
    g_strlcpy(req.username, "ufTo:ufFrom", sizeof req.username);
    g_strlcpy(req.password, password, sizeof req.password);
    req.priority = 1862270975u;
    req.iceControlling = 1;
    req.tieBreaker[0] = 0x01020304;
    req.tieBreaker[1] = 0x05060708;
    memset(req.transactionId, idByte, sizeof req.transactionId);
    return req;
  }

  std::vector<std::pair<const char*, guint>> handlers_;
  gboolean debugWas_ = FALSE;
  fsmtest::ResourceCheck resources_;
};

const char kPasswordB[] = "PasswordOfTheSecondInstance0123";

}  // namespace

// Each port of an allocation is confirmed to the probe that asked; the
// handler passes through Portalloc and back, saying so; freeing confirms
// every port and stops the handler's timers.
TEST_F(ConnProbe, AllocationConfirmsEachPortAndFreeingConfirmsEachClose)
{
  const std::vector<int> ports = allocate(0, 4001, 3);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0] % 2, 0);
  EXPECT_EQ(ports[1], ports[0] + 1);
  EXPECT_EQ(ports[2], ports[0] + 2);
  for (int p : ports) {
    EXPECT_GE(p, kLow);
    EXPECT_LE(p, kHigh);
  }
  ASSERT_TRUE(fsmtest::settleLoop());
  EXPECT_EQ(logged("connhandler-0 Active -> Portalloc", "SIP-state"), 1u);
  EXPECT_EQ(logged("connhandler-0 Portalloc -> Active", "SIP-state"), 1u);
  // A second allocation avoids the ports in use.
  const std::vector<int> more = allocate(0, 4002, 2);
  ASSERT_EQ(more.size(), 2u);
  for (int p : more) EXPECT_TRUE(p < ports[0] || p > ports[2]) << p;

  terminate(0, 4001, {0, 0, 0});
  terminate(0, 4002, {0, 0});
  EXPECT_TRUE(leftOver().empty());
}

// An allocation that opens nothing (no range configured, or every port of
// the range taken) is refused to an owner that gave no callback, as the
// prober does; with a callback the empty list is the answer.
TEST_F(ConnProbe, AllocationThatOpensNothingIsRefusedToAnOwnerWithoutCallback)
{
  struct Case {
    const char* what;
    int lowest, highest;
  };
  const std::vector<int> taken = allocate(0, 4005, 2);
  ASSERT_EQ(taken.size(), 2u);
  for (const Case& c : {Case{"no range", 0, 0}, Case{"range taken", taken[0], taken[1]}}) {
    SCOPED_TRACE(c.what);
    CONN_ALLOCATE_TURN_SOCKET req{};
    req.allocationId = 4006;
    req.portsNeeded = 1;
    req.lowest = c.lowest;
    req.highest = c.highest;
    req.direct = 1;
    send(1, CONN_Allocate_Turn_Socket, req);
    Received r;
    ASSERT_TRUE(take(CONN_Connection_Rej, 1, &r)) << "the owner was never answered";
    EXPECT_EQ(r.as<CONN_CONNECTION_REJ>().connId, -1);
  }
  terminate(0, 4005, {0, 0});
  EXPECT_TRUE(leftOver().empty());
}

// A check from one port to another reaches the owner of the second port
// with every field; its answer comes back to the instance that asked, with
// the words to echo and the address the answer saw. Media bound to the
// second port arrives there as an indication to the allocation's owner.
TEST_F(ConnProbe, CheckBetweenTwoPortsIsIndicatedAnsweredAndConfirmed)
{
  const std::vector<int> ports = allocate(0, 4010, 2);
  ASSERT_EQ(ports.size(), 2u);
  const int a = ports[0], b = ports[1];
  // Instance 1 steers port b: it names it and gives its password.
  send(1, CONN_Set_Comp_Id, std::array<int, 2>{b, 1});
  CONN_ICE_PASSWORD_CHANGE_REQ pw{};
  pw.key = 1;
  g_strlcpy(pw.password, kPasswordB, sizeof pw.password);
  send(1, CONN_Ice_Password_Change_Req, pw);

  send(0, CONN_Send_STUN_Binding_Req, check(a, b, kPasswordB, 0x5a));
  Received r;
  ASSERT_TRUE(take(ICE_STUN_Binding_Request_Ind, 1, &r));
  const auto ind = r.as<ICE_STUN_BINDING_REQUEST_IND>();
  EXPECT_EQ(ind.userValue1, b);
  EXPECT_STREQ(ind.username, "ufTo:ufFrom");
  EXPECT_EQ(ind.priority, 1862270975u);
  EXPECT_EQ(ind.iceControlling, 1);
  EXPECT_EQ(ind.iceControlled, 0);
  EXPECT_EQ(ind.useCandidate, 0);
  EXPECT_EQ(ind.tieBreaker, 0x0506070801020304ull);
  EXPECT_EQ(ind.componentId, 1);
  EXPECT_EQ(NetAddr_getPort(&ind.source), a);
  EXPECT_EQ(NetAddr_getPort(&ind.destination), b);
  for (uint8_t byte : ind.transactionId) EXPECT_EQ(byte, 0x5a);

  CONN_SEND_STUN_BINDING_RESP resp{};
  resp.connId[0] = b;
  memcpy(resp.transactionId, ind.transactionId, sizeof resp.transactionId);
  g_strlcpy(resp.username, ind.username, sizeof resp.username);
  g_strlcpy(resp.password, kPasswordB, sizeof resp.password);
  sockaddr_netaddr_to_sockaddr(reinterpret_cast<sockaddr*>(&resp.mapped), &ind.source);
  sockaddr_netaddr_to_sockaddr(reinterpret_cast<sockaddr*>(&resp.destination), &ind.source);
  resp.responseCode = 200;
  send(1, CONN_Send_STUN_Binding_Resp, resp);

  ASSERT_TRUE(take(ICE_STUN_Binding_Cnf, 0, &r));
  const auto cnf = r.as<ICE_STUN_BINDING_CNF>();
  EXPECT_EQ(cnf.responseCode, 200);
  EXPECT_EQ(cnf.connId[0], a);
  EXPECT_EQ(cnf.connId[1], 11);
  EXPECT_EQ(cnf.connId[2], 22);
  for (uint8_t byte : cnf.transactionId) EXPECT_EQ(byte, 0x5a);
  EXPECT_EQ(sockaddr_portOf(reinterpret_cast<const sockaddr*>(&cnf.mapped)), a);

  // Media: a bound to b; what a sends arrives on b for the allocation's owner.
  CONN_BIND_CONN_TO_REMOTE bind{};
  bind.connId = a;
  g_strlcpy(bind.ip, "127.0.0.1", sizeof bind.ip);
  bind.port = b;
  send(0, CONN_Bind_Conn_To_Remote, bind);
  ASSERT_TRUE(fsmtest::settleLoop());
  const uint8_t media[] = {0x80, 0x00, 0x12, 0x34, 'm', 'e', 'd', 'i', 'a'};
  ASSERT_TRUE(connhandler_send_data(a, nullptr, media, int(sizeof media)));
  ASSERT_TRUE(take(CONN_Incoming_Packet_Ind, 0, &r));
  const auto packet = r.as<CONN_INCOMING_PACKET_IND>();
  EXPECT_EQ(packet.connId, b);
  ASSERT_EQ(packet.length, int(sizeof media));
  EXPECT_EQ(memcmp(packet.data, media, sizeof media), 0);

  // Port b's close goes to its ICE owner, port a's to the allocation's owner.
  terminate(0, 4010, {0, 1});
  EXPECT_TRUE(leftOver().empty());
}

// A check under the wrong password is dropped before ICE hears of it; the
// asking side hears nothing either when it cancels the check.
TEST_F(ConnProbe, CheckWithoutTheRightPasswordIsDroppedAndACancelReportsNothing)
{
  const std::vector<int> ports = allocate(0, 4020, 2);
  ASSERT_EQ(ports.size(), 2u);
  send(1, CONN_Set_Comp_Id, std::array<int, 2>{ports[1], 2});
  CONN_ICE_PASSWORD_CHANGE_REQ pw{};
  pw.key = 1;
  g_strlcpy(pw.password, kPasswordB, sizeof pw.password);
  send(1, CONN_Ice_Password_Change_Req, pw);

  send(0, CONN_Send_STUN_Binding_Req, check(ports[0], ports[1], "NotThePasswordOfTheSecondOne", 0x33));
  std::unique_lock<std::mutex> guard(g_lock);
  const bool warned = g_cond.wait_for(guard, std::chrono::seconds(30), [] {
    for (const auto& l : g_logged)
      if (l.first == "ICE" && l.second.find("without valid MESSAGE-INTEGRITY, dropped") != std::string::npos) return true;
    return false;
  });
  guard.unlock();
  EXPECT_TRUE(warned);
  CONN_CANCEL_STUN_BINDING_REQ cancel{};
  memset(cancel.transactionId, 0x33, sizeof cancel.transactionId);
  send(0, CONN_Cancel_STUN_Binding_Req, cancel);
  EXPECT_TRUE(leftOver().empty());

  terminate(0, 4020, {0, 1});
  EXPECT_TRUE(leftOver().empty());
}

// Requests naming a connection the handler does not have change nothing:
// one log line each and no message to anyone.
TEST_F(ConnProbe, RequestsForAnUnknownConnectionAreLoggedAndDropped)
{
  struct Case {
    const char* name;
    std::function<void()> send;
    const char* line;
  };
  const Case cases[] = {
      {"check", [this] { send(0, CONN_Send_STUN_Binding_Req, check(9999, 9998, "x", 1)); },
       "connhandler_doCONNSendSTUNBindingReq: unable to find entry for conn_id 9999"},
      {"answer", [this] { send(0, CONN_Send_STUN_Binding_Resp, CONN_SEND_STUN_BINDING_RESP{{9999, 0}, {}, "", "", {}, {}, 0, 200}); },
       "connhandler_doCONNSendSTUNBindingResp: unable to find entry for conn_id 9999"},
      {"component", [this] { send(0, CONN_Set_Comp_Id, std::array<int, 2>{9999, 1}); },
       "trying to set component Id on unknown entry (9999)"},
      {"type of service", [this] { send(0, CONN_Set_Tos, CONN_SET_TOS{9999, 46}); },
       "connhandler_Common_doCONNSetTos failed, since connection for 9999 could not be found"},
      {"password key", [this] { send(0, CONN_Ice_Password_Change_Req, CONN_ICE_PASSWORD_CHANGE_REQ{10, "x"}); },
       "connhandler_doCONNIcePasswordChangeReq: key 10 out of range"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.send();
    ASSERT_TRUE(fsmtest::settleLoop());
    EXPECT_EQ(logged(k.line), 1u);
  }
  EXPECT_TRUE(leftOver().empty());
}

// A peer that never answers: it counts what reaches it.
struct SilentPeer {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int port = 0;
  SilentPeer()
  {
    sockaddr_in at = udpprobe::loopback(0);
    socklen_t len = sizeof at;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0)
      port = ntohs(at.sin_port);
  }
  ~SilentPeer() { close(fd); }
  // Datagrams queued now.
  int drain()
  {
    int n = 0;
    uint8_t buf[2048];
    while (recv(fd, buf, sizeof buf, 0) > 0) ++n;
    return n;
  }
  // Waits for one datagram; its source port, 0 when none came.
  int next(int ms = 30000)
  {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, ms) != 1) return 0;
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) <= 0) return 0;
    return ntohs(from.sin_port);
  }
};

// A check in flight from a port that is freed sends nothing more, even once
// a new port has taken the freed port's socket number (the socket table
// hands its numbers out in turn): the check is cancelled with its port.
TEST_F(ConnProbe, CheckInFlightFromAFreedPortSendsNothingMore)
{
  SilentPeer silent;
  ASSERT_NE(silent.port, 0);
  const std::vector<int> ports = allocate(0, 4040, 1);
  ASSERT_EQ(ports.size(), 1u);
  send(0, CONN_Send_STUN_Binding_Req, check(ports[0], silent.port, kPasswordB, 0x44));
  ASSERT_EQ(silent.next(), ports[0]) << "the check never went out";
  // Whatever was sent before the close is queued on the peer by the time
  // the close is confirmed.
  terminate(0, 4040, {0});
  silent.drain();

  // Enough ports opened one after another that one takes the freed socket's
  // number while the check's schedule still runs.
  for (int k = 0; k < 90; ++k) {
    ASSERT_EQ(allocate(0, 5000 + k, 1).size(), 1u);
    terminate(0, 5000 + k, {0});
  }
  const std::vector<int> held = allocate(0, 6000, 20);
  ASSERT_EQ(held.size(), 20u);

  // The cancelled check ends with its schedule.
  const std::string ended = "Cancel complete BindReq to 127.0.0.1:" + std::to_string(silent.port);
  {
    std::unique_lock<std::mutex> guard(g_lock);
    EXPECT_TRUE(g_cond.wait_for(guard, std::chrono::seconds(30), [&] {
      for (const auto& l : g_logged)
        if (l.first == "ICE" && l.second.find(ended) != std::string::npos) return true;
      return false;
    })) << "the check was never cancelled";
  }
  EXPECT_EQ(silent.drain(), 0) << "a freed port's check went on being sent";
  terminate(0, 6000, std::vector<uint32_t>(20, 0));
  EXPECT_TRUE(leftOver().empty());
}

// A port whose socket fails is opened again on its number, and a check in
// flight from it goes on being retransmitted from the new socket.
TEST_F(ConnProbe, CheckInFlightGoesOnFromAReopenedPort)
{
  SilentPeer silent;
  ASSERT_NE(silent.port, 0);
  const std::vector<int> ports = allocate(0, 4050, 1);
  ASSERT_EQ(ports.size(), 1u);
  const int port = ports[0];
  send(0, CONN_Send_STUN_Binding_Req, check(port, silent.port, kPasswordB, 0x55));
  ASSERT_EQ(silent.next(), port) << "the check never went out";

  // The port's socket gets a peer through a descriptor of the test's own
  // (closed again at once), so that it hears the system's error about it.
  bool connected = true;
  const int fd = udpprobe::udpSocketOn(port, &connected);
  ASSERT_GE(fd, 0) << "no socket on port " << port;
  const int mine = dup(fd);
  ASSERT_GE(mine, 0);
  constexpr int kNowhere = 9;
  const sockaddr_in nowhere = udpprobe::loopback(kNowhere);
  ASSERT_EQ(connect(mine, reinterpret_cast<const sockaddr*>(&nowhere), sizeof nowhere), 0);
  close(mine);
  ASSERT_TRUE(udpprobe::portUnreachable(port, kNowhere)) << "no raw socket: " << std::strerror(errno);

  // The error ends that socket; a new one without a peer takes the port.
  ASSERT_TRUE(udpprobe::reopenedWithoutPeer(port, std::chrono::seconds(30))) << "port " << port << " was not opened again:" << udpprobe::describeSocketsOn(port);
  // Retransmissions from before the error may still be queued; the next ones
  // can only come from the new socket.
  silent.drain();
  EXPECT_EQ(silent.next(), port) << "no retransmission from the reopened port";

  CONN_CANCEL_STUN_BINDING_REQ cancel{};
  memset(cancel.transactionId, 0x55, sizeof cancel.transactionId);
  send(0, CONN_Cancel_STUN_Binding_Req, cancel);
  terminate(0, 4050, {0});
  EXPECT_TRUE(leftOver().empty());
}
