// Connections a peer opens to us: a listening stream socket of an owner state
// machine, the incoming connection offered to the owner and accepted by its
// answer, bytes both ways. Plain, and while the handler relays media over TCP
// through coturn (the prober found the server over TCP), where only
// listening sockets are opened.
#include "FsmResourceCheck.h"
#include "OneStateFsm.h"
#include "cfg/applstrt.h"
#include "connhandler/connhandler.h"
#include "turn_prober/turn_prober.h"
#include "TestPki.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t SPEC_owner = FSM_ID(FSMMOD_SOCKHANDLER, 0);
constexpr int kListenConn = 8000, kAcceptedConn = 8001;

std::mutex g_lock;
std::condition_variable g_cond;
int g_confirmed = 0;
int g_confirmations = 0;  // CONN_Connection_Cnf of any id
int g_terminated = 0;     // CONN_Connection_Terminate_Cnf
int g_offered = 0;
std::vector<int> g_lost;  // connection ids of CONN_Excpt_Ind
std::string g_data;

// The owner: takes the listening socket's confirmation, accepts what is
// offered under its own connection id, keeps what arrives on it.
void ownerState(FsmTask* task) {
  std::lock_guard<std::mutex> lock(g_lock);
  switch (task->signal) {
    case CONN_Connection_Cnf:
      g_confirmed = static_cast<const CONN_CONNECTION_CNF*>(fsm_msgData(task->msg))->connId;
      ++g_confirmations;
      break;
    case CONN_Connection_Terminate_Cnf:
      ++g_terminated;
      break;
    case CONN_Connection_Ind: {
      const auto* ind = static_cast<const CONN_CONNECTION_IND*>(fsm_msgData(task->msg));
      ++g_offered;
      MsgBuf* buf = fsm_getBuf(task, sizeof(CONN_CONNECTION_RES));
      *static_cast<CONN_CONNECTION_RES*>(fsm_msgData(buf)) =
          CONN_CONNECTION_RES{kAcceptedConn + 420, ind->newGlobalId, kAcceptedConn};
      if (!fsm_sendMsg(task, CONN_Connection_Res, SPEC_connhandler, 0, buf)) fsm_returnMsgBuf(task, buf);
      break;
    }
    case CONN_Incoming_Packet_Ind: {
      const auto* ind = static_cast<const CONN_INCOMING_PACKET_IND*>(fsm_msgData(task->msg));
      if (ind->connId == kAcceptedConn) g_data.append(reinterpret_cast<const char*>(ind->data), size_t(ind->length));
      break;
    }
    case CONN_Excpt_Ind:
      g_lost.push_back(static_cast<const CONN_CONNECTION_REJ*>(fsm_msgData(task->msg))->connId);
      break;
    default:
      break;
  }
  g_cond.notify_all();
}

constexpr char kOwnerStateName[] = "Common";
const SPEC_DESC& kOwnerDesc = fsmtest::OneStateSpecies<ownerState, kOwnerStateName>::desc;

const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
const FsmSpecCfg kSpecies[] = {{SPEC_connhandler, &connhandler_specDesc, 1, &kOne},
                               {SPEC_turn_prober, &turn_prober_specDesc, 1, &kOne},
                               {SPEC_owner, &kOwnerDesc, 1, &kOne},
                               {FSM_NO_ID, nullptr, -1, nullptr}};

template <typename F>
bool waitFor(F done) {
  std::unique_lock<std::mutex> lock(g_lock);
  // A bound for a fault only: a loaded machine can take seconds.
  return g_cond.wait_for(lock, std::chrono::seconds(30), done);
}

using testpki::turnServerReady;

bool portOpen(int port, int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in a = testpki::loopbackAddress(port);
  const bool open = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return open;
}

class ConnAccept : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    g_confirmed = g_confirmations = g_terminated = g_offered = 0;
    g_lost.clear();
    g_data.clear();
    fsmcfg_setSpeciesConfig(kSpecies);
    ASSERT_EQ(start_zul_icemodule(), 0);
    resources_.begin();
  }
  void TearDown() override {
    resources_.end();
    stop_zul_icemodule();
    fsmcfg_setSpeciesConfig(nullptr);
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
  }
  // With the case's parameter set: coturn over TCP, which the prober finds
  // and so leaves the handler relaying over TCP.
  void relayIfAsked() {
    if (!GetParam()) return;
    ASSERT_TRUE(mkdtemp(dir_));
    server_ = testpki::spawnQuiet({"turnserver", "-n", "--lt-cred-mech", "--user", "u:p", "--realm", "r",
                                   "--listening-ip", "127.0.0.1", "--relay-ip", "127.0.0.1", "--allow-loopback-peers",
                                   "--no-tls", "--no-dtls", "--no-cli", "--no-udp", "--userdb",
                                   std::string(dir_) + "/turndb", "--log-file", "stdout", "--simple-log"},
                                  std::string(dir_) + "/turn.log");
    ASSERT_GT(server_, 0);
    ASSERT_TRUE(turnServerReady(std::string(dir_) + "/turn.log"));
    ASSERT_TRUE(portOpen(3478, SOCK_STREAM));
    ASSERT_TRUE(connhandler_config_req("127.0.0.1", 0, "u", "p", true, false));
    ASSERT_TRUE(tp_set_local_active_ip("127.0.0.1"));
    ASSERT_TRUE(tp_set_server("127.0.0.1:3478", 0, 2));
    ASSERT_EQ(tp_discover_connectivity(20000, 20010), 1);
  }
  fsmtest::ResourceCheck resources_;
  pid_t server_ = -1;
  char dir_[32] = "/tmp/conn-accept-XXXXXX";
};

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = testpki::loopbackAddress(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer reads exactly this text next (a deadline bounds a fault).
bool peerReads(int fd, const std::string& text) {
  std::string got;
  while (got.size() < text.size()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return false;
    char in[64];
    const ssize_t n = recv(fd, in, sizeof in, 0);
    if (n <= 0) return false;
    got.append(in, size_t(n));
  }
  return got == text;
}

TEST_P(ConnAccept, PeerConnectsIsAcceptedAndBytesFlowBothWays) {
  // Each case its own port: the last case's closed connection holds its own.
  const int listenPort = GetParam() ? 8091 : 8090;
  ASSERT_NO_FATAL_FAILURE(relayIfAsked());
  const FsmAddr owner{SPEC_owner, 0};
  ASSERT_TRUE(connhandler_connection_req(kListenConn, listenPort, nullptr, 0, false, &owner, nullptr));
  ASSERT_TRUE(waitFor([] { return g_confirmed == kListenConn; }));

  const int peer = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = testpki::loopbackAddress(listenPort);
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(send(peer, "ping", 4, 0), 4);
  ASSERT_TRUE(waitFor([] { return g_data.size() >= 4; }));
  EXPECT_EQ(g_data, "ping");
  EXPECT_EQ(g_offered, 1);

  ASSERT_TRUE(connhandler_send_tcp_packet(kAcceptedConn, reinterpret_cast<const uint8_t*>("pong"), 4));
  char in[8] = {};
  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  EXPECT_EQ(recv(peer, in, sizeof in, 0), 4);
  EXPECT_STREQ(in, "pong");

  // The accepted connection and the listener go; the peer sees its end.
  ASSERT_TRUE(connhandler_connection_free(0, nullptr));
  ASSERT_TRUE(connhandler_connection_free(kListenConn, nullptr));
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  EXPECT_EQ(recv(peer, in, sizeof in, 0), 0);
  close(peer);
}

// A peer whose connection drops comes back: the owner hears of the loss, and
// the next connection is offered and accepted under the same connection id,
// with bytes both ways. A connection released by its owner reports no loss.
TEST_P(ConnAccept, PeerThatDropsIsAcceptedAgain) {
  const int listenPort = GetParam() ? 8093 : 8092;
  ASSERT_NO_FATAL_FAILURE(relayIfAsked());
  const FsmAddr owner{SPEC_owner, 0};
  ASSERT_TRUE(connhandler_connection_req(kListenConn, listenPort, nullptr, 0, false, &owner, nullptr));
  ASSERT_TRUE(waitFor([] { return g_confirmed == kListenConn; }));

  const int first = connectTo(listenPort);
  ASSERT_GE(first, 0);
  ASSERT_EQ(send(first, "one", 3, 0), 3);
  ASSERT_TRUE(waitFor([] { return g_data == "one"; }));
  close(first);
  ASSERT_TRUE(waitFor([] { return !g_lost.empty(); }));
  EXPECT_EQ(g_lost, std::vector<int>{kAcceptedConn});

  const int second = connectTo(listenPort);
  ASSERT_GE(second, 0);
  ASSERT_EQ(send(second, "two", 3, 0), 3);
  ASSERT_TRUE(waitFor([] { return g_data == "onetwo"; })) << g_data;
  EXPECT_EQ(g_offered, 2);
  ASSERT_TRUE(connhandler_send_tcp_packet(kAcceptedConn, reinterpret_cast<const uint8_t*>("back"), 4));
  EXPECT_TRUE(peerReads(second, "back"));

  ASSERT_TRUE(connhandler_connection_free(0, nullptr));
  pollfd p{second, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  char in[4];
  EXPECT_EQ(recv(second, in, sizeof in, 0), 0);
  close(second);
  ASSERT_TRUE(connhandler_connection_free(kListenConn, nullptr));
  ASSERT_TRUE(fsmtest::settleLoop());
  EXPECT_EQ(g_lost.size(), 1u);
}

// The owner releases its listening socket and at once asks for one under the
// same connection id, before the release is confirmed: the release is
// confirmed once, the new socket is confirmed and takes connections. The old
// socket's close must not end the new entry, nor be sent twice.
TEST_P(ConnAccept, IdReusedWhileItsEntryClosesGetsANewSocket) {
  const int firstPort = GetParam() ? 8095 : 8094, secondPort = firstPort + 10;
  ASSERT_NO_FATAL_FAILURE(relayIfAsked());
  const FsmAddr owner{SPEC_owner, 0};
  ASSERT_TRUE(connhandler_connection_req(kListenConn, firstPort, nullptr, 0, false, &owner, nullptr));
  ASSERT_TRUE(waitFor([] { return g_confirmations == 1; }));

  ASSERT_TRUE(connhandler_connection_free(kListenConn, nullptr));
  ASSERT_TRUE(connhandler_connection_req(kListenConn, secondPort, nullptr, 0, false, &owner, nullptr));
  ASSERT_TRUE(waitFor([] { return g_terminated == 1 && g_confirmations == 2; }))
      << "terminated " << g_terminated << ", confirmed " << g_confirmations;
  EXPECT_EQ(g_confirmed, kListenConn);
  EXPECT_FALSE(portOpen(firstPort, SOCK_STREAM));

  const int peer = connectTo(secondPort);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(send(peer, "new", 3, 0), 3);
  ASSERT_TRUE(waitFor([] { return g_data == "new"; })) << g_data;
  ASSERT_TRUE(connhandler_send_tcp_packet(kAcceptedConn, reinterpret_cast<const uint8_t*>("ok"), 2));
  EXPECT_TRUE(peerReads(peer, "ok"));

  // Asked for again while open (not while relaying, where an id in use is
  // refused): the old socket goes with no release to confirm.
  const int confirmations = GetParam() ? 2 : 3;
  if (!GetParam()) {
    ASSERT_TRUE(connhandler_connection_req(kListenConn, secondPort + 10, nullptr, 0, false, &owner, nullptr));
    ASSERT_TRUE(waitFor([] { return g_confirmations == 3; }));
    EXPECT_FALSE(portOpen(secondPort, SOCK_STREAM));
  }

  ASSERT_TRUE(connhandler_connection_free(0, nullptr));
  ASSERT_TRUE(connhandler_connection_free(kListenConn, nullptr));
  ASSERT_TRUE(waitFor([] { return g_terminated == 3; })) << g_terminated;
  close(peer);
  ASSERT_TRUE(fsmtest::settleLoop());
  EXPECT_EQ(g_terminated, 3);
  EXPECT_EQ(g_confirmations, confirmations);
  EXPECT_TRUE(g_lost.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, ConnAccept, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("RelayedOverTcp") : std::string("Plain");
                         });

}  // namespace
