// The exported class against what a real deployment meets, in a network and
// mount namespace of its own: coturn on a port of its own (3479, with a rate
// cap), dnsmasq as the name server (/etc/resolv.conf points at it), a name
// server behind it that holds its answers until the test lets them go, and a
// port of the media range held by another socket.
#include "OstrelResourceCheck.h"
#include "ostrel/ostrelconnectionmanager.h"
#include "TestPki.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "UdpEcho.h"

namespace {

using Manager = Ostrel::ConnectionManager;
using Event = Quenby::RecordingListener::Event;
using ostreltest::Echo;

constexpr int kTurnPort = 3479;
// coturn's cap per session and direction: 40000 bytes/s, 312.5 kbps as the
// prober counts (kbps of 1024 bits).
constexpr int kCapBytesPerSecond = 40000;

std::vector<Event> ofKind(const std::vector<Event>& all, Event::Kind kind) {
  std::vector<Event> out;
  for (const auto& e : all)
    if (e.kind == kind) out.push_back(e);
  return out;
}

// A name server that dnsmasq forwards "stall.test" to: it keeps every query
// unanswered until release(), then answers A queries with 127.0.0.1 and the
// others with no record (RFC 1035 messages).
class HeldNameServer {
 public:
  explicit HeldNameServer(int port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = testpki::loopbackAddress(port);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    thread_ = std::thread([this] { run(); });
  }
  ~HeldNameServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  bool bound() const { return bound_; }
  bool waitForQuery(int timeoutMs) {
    std::unique_lock<std::mutex> hold(lock_);
    return cond_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return !held_.empty(); });
  }
  int answered() {
    std::lock_guard<std::mutex> hold(lock_);
    return answered_;
  }
  void release() {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    for (auto& q : held_) answer(q);
    held_.clear();
  }

 private:
  struct Query {
    std::vector<uint8_t> bytes;
    sockaddr_in from;
  };
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      Query q;
      q.bytes.resize(1500);
      socklen_t len = sizeof q.from;
      const ssize_t n = recvfrom(fd_, q.bytes.data(), q.bytes.size(), 0, reinterpret_cast<sockaddr*>(&q.from), &len);
      if (n < 12) continue;
      q.bytes.resize(size_t(n));
      std::lock_guard<std::mutex> hold(lock_);
      if (released_) {
        answer(q);
      } else {
        held_.push_back(q);
        cond_.notify_all();
      }
    }
  }
  // Header, the question as asked, and for an A question one answer.
  void answer(const Query& q) {
    size_t end = 12;
    while (end < q.bytes.size() && q.bytes[end] != 0) end += size_t(q.bytes[end]) + 1;
    end += 1;
    if (end + 4 > q.bytes.size()) return;
    const uint16_t type = uint16_t(q.bytes[end] << 8 | q.bytes[end + 1]);
    end += 4;
    std::vector<uint8_t> out(q.bytes.begin(), q.bytes.begin() + long(end));
    const bool a = type == 1;
    out[2] = 0x81;
    out[3] = 0x80;
    out[6] = 0;
    out[7] = a ? 1 : 0;
    out[8] = out[9] = out[10] = out[11] = 0;
    if (a) {
      const uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
      out.insert(out.end(), record, record + sizeof record);
    }
    sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
    ++answered_;
  }

  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable cond_;
  std::vector<Query> held_;
  bool released_ = false;
  int answered_ = 0;
};

// A failed check still lets the held name go and waits for the look-up's caller.
struct ReleaseAndJoin {
  HeldNameServer& names;
  std::thread& caller;
  ~ReleaseAndJoin() {
    names.release();
    if (caller.joinable()) caller.join();
  }
};

class RealNet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(mkdtemp(dir_));
    {
      std::ofstream hosts(std::string(dir_) + "/hosts");
      hosts << "127.0.0.1 turn.example.test\n";
    }
    dnsmasq_ = testpki::spawnQuiet({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                    "--conf-file=/dev/null", "--pid-file=", "--user=root",
                                    "--listen-address=127.0.0.1", "--bind-interfaces",
                                    "--log-facility=" + std::string(dir_) + "/dnsmasq.log",
                                    "--log-queries", "--addn-hosts=" + std::string(dir_) + "/hosts",
                                    "--server=/stall.test/127.0.0.1#5300"});
    ASSERT_GT(dnsmasq_, 0);
    turn_ = testpki::spawnQuiet({"turnserver", "-n", "-p", std::to_string(kTurnPort), "--lt-cred-mech", "--user",
                                 "u:p", "--realm", "r", "--listening-ip", "127.0.0.1", "--relay-ip", "127.0.0.1",
                                 "--allow-loopback-peers", "--no-tls", "--no-dtls", "--no-cli", "--max-bps",
                                 std::to_string(kCapBytesPerSecond), "--userdb", std::string(dir_) + "/turndb",
                                 "--log-file", "stdout", "--simple-log"},
                                std::string(dir_) + "/turn.log");
    ASSERT_GT(turn_, 0);
    ASSERT_TRUE(testpki::turnServerReady(std::string(dir_) + "/turn.log"));
    // dnsmasq answers once it has read its hosts file.
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      std::ifstream log(std::string(dir_) + "/dnsmasq.log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      up = text.find("/hosts - ") != std::string::npos;
      if (!up) usleep(100000);
    }
    ASSERT_TRUE(up) << "dnsmasq did not start";
  }
  static void TearDownTestSuite() {
    for (pid_t pid : {dnsmasq_, turn_})
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    (void)system((std::string("rm -rf ") + dir_).c_str());
  }
  void SetUp() override {
    resources.begin();
    manager = Manager::create();
    manager->set_local_ip("127.0.0.1");
  }
  void TearDown() override {
    manager = Lurcan::RefPtr<Manager>();
    Manager::destroy();
    resources.end();
  }

  Lurcan::RefPtr<Manager> manager;
  ostreltest::ResourceCheck resources;
  static char dir_[32];
  static pid_t dnsmasq_, turn_;
};

char RealNet::dir_[32] = "/tmp/ostrel-realnet-XXXXXX";
pid_t RealNet::dnsmasq_ = -1;
pid_t RealNet::turn_ = -1;

// Each test relays through ports of its own range: coturn holds a released
// allocation a moment longer and refuses a new one from the same address, and
// a new module does not know which ports the last one released.

// A server on a port of its own is tried on that port over every transport,
// named by address or by host name.
TEST_F(RealNet, TurnServerOnItsOwnPortIsFound) {
  struct Case { const char* server; Ostrel::TURNTransport transport; } cases[] = {
      {"127.0.0.1:3479", Ostrel::TURN_TRANSPORT_ANY},
      {"turn.example.test:3479", Ostrel::TURN_TRANSPORT_ANY},
      {"127.0.0.1:3479", Ostrel::TURN_TRANSPORT_UDP},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(manager->configure_turn("u", "p", c.server, 21000, 21100, c.transport)) << c.server;
    std::vector<Ostrel::TURNServer> servers;
    const int index = manager->get_turn_servers(servers);
    ASSERT_GE(index, 0) << c.server;
    ASSERT_LT(size_t(index), servers.size());
    EXPECT_EQ(servers[size_t(index)].host, "127.0.0.1");
    for (const auto& s : servers) EXPECT_EQ(s.port, unsigned(kTurnPort)) << c.server;
  }
}

// The bandwidth test reaches the server on its own port and measures what
// its cap lets through: above the first level, below the second.
TEST_F(RealNet, BandwidthThroughACappedServerOnItsOwnPort) {
  manager->configure("127.0.0.1", "127.0.0.1:3479", "u", "p", true);
  struct Result {
    std::mutex lock;
    std::condition_variable done;
    bool answered = false;
    unsigned kbps = 0;
  } result;
  const auto done = [](void* user, unsigned short kbps) {
    auto* r = static_cast<Result*>(user);
    std::lock_guard<std::mutex> hold(r->lock);
    r->answered = true;
    r->kbps = kbps;
    r->done.notify_all();
  };
  ASSERT_TRUE(manager->testbandwidth(&result, 4, 600, 23000, 23100, done));
  std::unique_lock<std::mutex> hold(result.lock);
  ASSERT_TRUE(result.done.wait_for(hold, std::chrono::seconds(60), [&] { return result.answered; }));
  // Levels of 256, 512 and 600 kbps: 256 passes the cap, 512 loses more than
  // 7 percent, and what came back at 512 is about the cap (coturn lets a
  // short burst through). Without a cap the same test measures the target
  // (mediaengine.bandwidth).
  const unsigned capKbps = unsigned(kCapBytesPerSecond) * 8 / 1024;
  EXPECT_GE(result.kbps, 200u);
  EXPECT_LE(result.kbps, capKbps * 3 / 2) << "cap " << capKbps << " kbps";
}

// A look-up that the name server does not answer leaves the media of the
// ports alone: while configure_turn waits for the name, 50 datagrams go out
// and come back one after the other; the name's answer then completes it.
TEST_F(RealNet, MediaFlowsWhileALookUpStalls) {
  HeldNameServer names(5300);
  ASSERT_TRUE(names.bound());
  Echo echo;
  auto listener = Quenby::RecordingListener::create();
  const int id = manager->next_allocation_id();
  manager->allocate_ports(id, 2, 20000, 20010, listener);
  ASSERT_TRUE(listener->wait_for(2, 10000));
  const int rtp = listener->events()[0].conn_id;
  ASSERT_GT(rtp, 0);
  manager->bind_conn_to_remote(rtp, "127.0.0.1", echo.port());

  std::atomic<int> configured{-1};
  std::thread turn([&] {
    configured = manager->configure_turn("u", "p", "turn.stall.test:3479", 24000, 24100,
                                         Ostrel::TURN_TRANSPORT_UDP) ? 1 : 0;
  });
  ReleaseAndJoin finish{names, turn};
  ASSERT_TRUE(names.waitForQuery(10000)) << "the look-up never reached the name server";
  constexpr int kPackets = 50;
  for (int i = 0; i < kPackets; ++i) {
    unsigned char packet[172];
    memset(packet, i, sizeof packet);
    manager->send_data(rtp, packet, sizeof packet);
    ASSERT_TRUE(listener->wait_for(size_t(3 + i), 5000)) << "echo " << i << " stuck behind the look-up";
  }
  EXPECT_EQ(names.answered(), 0) << "the look-up was to be still waiting";
  const auto data = ofKind(listener->events(), Event::DataReceived);
  ASSERT_EQ(data.size(), size_t(kPackets));
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_EQ(data[size_t(i)].data.size(), 172u);
    EXPECT_EQ(data[size_t(i)].data[0], i) << "in order, each once";
  }
  EXPECT_EQ(configured.load(), -1);

  names.release();
  turn.join();
  EXPECT_EQ(configured.load(), 1) << "the answer reached the prober and the server was found";
  manager->free_ports(id);
  ASSERT_TRUE(listener->wait_for(size_t(kPackets + 4), 5000));
}

// The module stops while a look-up waits: the caller waiting in
// configure_turn gets false, the look-up is dropped, nothing is left behind.
TEST_F(RealNet, StopWhileALookUpStalls) {
  HeldNameServer names(5300);
  ASSERT_TRUE(names.bound());
  std::atomic<int> configured{-1};
  Lurcan::RefPtr<Manager> caller = manager;
  std::thread turn([caller, &configured] {
    configured = caller->configure_turn("u", "p", "turn.stall.test:3479", 25000, 25100, Ostrel::TURN_TRANSPORT_UDP)
                     ? 1
                     : 0;
  });
  ReleaseAndJoin finish{names, turn};
  ASSERT_TRUE(names.waitForQuery(10000)) << "the look-up never reached the name server";
  manager = Lurcan::RefPtr<Manager>();
  Manager::destroy();
  turn.join();
  EXPECT_EQ(configured.load(), 0);
  // Started again, the module looks the same name up afresh.
  manager = Manager::create();
  manager->set_local_ip("127.0.0.1");
  names.release();
  EXPECT_TRUE(manager->configure_turn("u", "p", "turn.stall.test:3479", 25200, 25300, Ostrel::TURN_TRANSPORT_UDP));
}

// Another process holds a port of the range: each allocation moves on to the
// next free port of the same parity, and fails only when the range has none.
TEST_F(RealNet, AllocationMovesPastABusyPort) {
  for (int busy : {22002, 22003}) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = testpki::loopbackAddress(busy);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::vector<Lurcan::RefPtr<Quenby::RecordingListener>> listeners;
    std::vector<int> ids;
    std::vector<int> taken;
    // 22000-22007: three pairs fit beside the busy port.
    for (int i = 0; i < 3; ++i) {
      auto listener = Quenby::RecordingListener::create();
      const int id = manager->next_allocation_id();
      manager->allocate_ports(id, 2, 22000, 22007, listener);
      ASSERT_TRUE(listener->wait_for(2, 10000)) << "busy " << busy << ", allocation " << i;
      const auto events = listener->events();
      ASSERT_EQ(events.size(), 2u);
      EXPECT_GT(events[0].port, 0) << "busy " << busy << ", allocation " << i;
      EXPECT_GT(events[1].port, 0) << "busy " << busy << ", allocation " << i;
      EXPECT_EQ(events[0].port % 2, 0) << "the first port of a pair is even";
      EXPECT_EQ(events[1].port % 2, 1);
      EXPECT_TRUE(events[1].last);
      for (const auto& e : events) {
        EXPECT_NE(e.port, busy);
        taken.push_back(e.port);
      }
      listeners.push_back(listener);
      ids.push_back(id);
    }
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(std::unique(taken.begin(), taken.end()), taken.end()) << "no port given twice";
    // A fourth pair finds no port of the needed parity: the allocation fails.
    auto fourth = Quenby::RecordingListener::create();
    const int fourthId = manager->next_allocation_id();
    manager->allocate_ports(fourthId, 2, 22000, 22007, fourth);
    ASSERT_TRUE(fourth->wait_for(1, 10000));
    bool failed = false;
    for (int wait = 0; wait < 50 && !failed; ++wait) {
      for (const auto& e : fourth->events()) failed = failed || (e.conn_id == -1 && e.last);
      if (!failed) usleep(100000);
    }
    EXPECT_TRUE(failed) << "busy " << busy;
    for (size_t i = 0; i < ids.size(); ++i) {
      manager->free_ports(ids[i]);
      ASSERT_TRUE(listeners[i]->wait_for(4, 5000));
    }
    // The fourth may hold its first port (the handler may already have let it
    // go); every port it opened is freed before the next round.
    manager->free_ports(fourthId);
    auto settled = [&] {
      int opened = 0, freed = 0;
      for (const auto& e : fourth->events()) {
        if (e.kind == Quenby::RecordingListener::Event::PortsAllocated && e.conn_id > 0) ++opened;
        if (e.kind == Quenby::RecordingListener::Event::PortFreed) ++freed;
      }
      return freed >= opened;
    };
    for (int wait = 0; wait < 100 && !settled(); ++wait) usleep(50000);
    ASSERT_TRUE(settled()) << "busy " << busy << ": a port of the failed allocation was never freed";
    close(fd);
  }
}

}  // namespace
