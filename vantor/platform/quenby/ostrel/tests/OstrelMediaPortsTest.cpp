// Media ports through the exported class and the recording listener: ports
// allocated, datagrams echoed back through recv_data, ports freed. Runs in a
// network namespace of its own (fixed port numbers).
#include "OstrelResourceCheck.h"
#include "ostrel/ostrelconnectionmanager.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "UdpEcho.h"
#include "UdpPortProbe.h"

namespace {

using Manager = Ostrel::ConnectionManager;
using Event = Quenby::RecordingListener::Event;

using ostreltest::Echo;
using udpprobe::describeSocketsOn;
using udpprobe::loopback;
using udpprobe::portUnreachable;
using udpprobe::udpSocketOn;

struct MediaPorts : ::testing::Test {
  Lurcan::RefPtr<Manager> manager;
  ostreltest::ResourceCheck resources;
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
};

std::vector<Event> ofKind(const std::vector<Event>& all, Event::Kind kind) {
  std::vector<Event> out;
  for (const auto& e : all)
    if (e.kind == kind) out.push_back(e);
  return out;
}

// The library's log lines, every level, from start() on, shown when a test
// fails on something the library did out of sight; otherwise lines go to the
// default handler as before. Installed once and never removed: the loop thread
// may log while a test ends, and GLib calls a handler outside its lock.
class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture* capture = new LogCapture;
    return *capture;
  }
  void start() {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
    active_ = true;
  }
  std::string text() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  void stop() {
    std::lock_guard<std::mutex> guard(lock_);
    active_ = false;
  }

 private:
  LogCapture() {
    for (const char* domain : {static_cast<const char*>(nullptr), "SIP", "ICE"})
      g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                        &LogCapture::take, this);
  }
  static void take(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self) {
    auto* me = static_cast<LogCapture*>(self);
    {
      std::lock_guard<std::mutex> guard(me->lock_);
      if (me->active_) {
        me->lines_ += std::string(domain ? domain : "-") + ": " + (message ? message : "") + "\n";
        return;
      }
    }
    g_log_default_handler(domain, level, message, nullptr);
  }
  std::mutex lock_;
  std::string lines_;
  bool active_ = false;
};

TEST_F(MediaPorts, TwoPortsEchoAThousandDatagramsAndAreFreed) {
  auto listener = Quenby::RecordingListener::create();
  const int id = manager->next_allocation_id();
  manager->allocate_ports(id, 2, 20000, 20010, listener);
  ASSERT_TRUE(listener->wait_for(2, 5000));
  auto ports = listener->events();
  ASSERT_EQ(ports.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ports[i].kind, Event::PortsAllocated);
    EXPECT_EQ(ports[i].allocation_id, id);
    EXPECT_EQ(ports[i].port, ports[i].conn_id);
    EXPECT_EQ(ports[i].local_address, "127.0.0.1");
    EXPECT_EQ(ports[i].relay_address, "");
    EXPECT_EQ(ports[i].last, i == 1);
    EXPECT_EQ(ports[i].thread_name, "fsm-in-a-box");
  }
  const int rtp = ports[0].port;
  EXPECT_EQ(rtp % 2, 0);
  EXPECT_EQ(ports[1].port, rtp + 1);

  Echo echo;
  manager->bind_conn_to_remote(rtp, "127.0.0.1", echo.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the bind is posted
  for (int i = 0; i < 1000; ++i) {
    uint8_t packet[172];
    memset(packet, uint8_t(i), sizeof packet);
    memcpy(packet, &i, sizeof i);
    manager->send_data(rtp, packet, sizeof packet);
    ASSERT_TRUE(listener->wait_for(size_t(3 + i), 2000)) << "echo " << i;
  }
  auto data = ofKind(listener->events(), Event::DataReceived);
  ASSERT_EQ(data.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(data[size_t(i)].conn_id, rtp);
    ASSERT_EQ(data[size_t(i)].data.size(), 172u);
    int seq = -1;
    memcpy(&seq, data[size_t(i)].data.data(), sizeof seq);
    ASSERT_EQ(seq, i);
  }

  manager->free_ports(id);
  ASSERT_TRUE(listener->wait_for(1004, 5000));
  auto freed = ofKind(listener->events(), Event::PortFreed);
  ASSERT_EQ(freed.size(), 2u);
  EXPECT_FALSE(freed[0].last);
  EXPECT_TRUE(freed[1].last);
  EXPECT_EQ(freed[0].port, freed[0].conn_id);
}

// Datagrams that come one at a time make the port take each report's one
// datagram without a further read; a burst that then arrives all at once is
// still delivered whole and in order, however long the quiet spell before it.
TEST_F(MediaPorts, BurstsAfterSingleDatagramsArriveWholeAndInOrder) {
  auto listener = Quenby::RecordingListener::create();
  const int id = manager->next_allocation_id();
  manager->allocate_ports(id, 2, 20000, 20010, listener);
  ASSERT_TRUE(listener->wait_for(2, 5000));
  const int rtp = listener->events()[0].conn_id;
  const int peer = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(peer, 0);
  const sockaddr_in port = loopback(rtp);
  size_t expected = 2;
  int seq = 0;
  const auto sendOne = [&] {
    uint8_t packet[172] = {};
    memcpy(packet, &seq, sizeof seq);
    ++seq;
    return sendto(peer, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&port), sizeof port) ==
           ssize_t(sizeof packet);
  };
  // {datagrams sent one at a time, each waited for; then datagrams sent at once}
  const struct { int single, burst; } phases[] = {{1, 40}, {3, 2}, {20, 40}, {9, 17}, {30, 1}, {0, 60}};
  for (const auto& phase : phases) {
    for (int i = 0; i < phase.single; ++i) {
      ASSERT_TRUE(sendOne());
      ASSERT_TRUE(listener->wait_for(++expected, 5000)) << "datagram " << seq - 1;
    }
    for (int i = 0; i < phase.burst; ++i) ASSERT_TRUE(sendOne());
    expected += size_t(phase.burst);
    ASSERT_TRUE(listener->wait_for(expected, 5000)) << "burst of " << phase.burst << " after " << phase.single;
  }
  close(peer);
  const auto data = ofKind(listener->events(), Event::DataReceived);
  ASSERT_EQ(data.size(), size_t(seq));
  for (int i = 0; i < seq; ++i) {
    int got = -1;
    memcpy(&got, data[size_t(i)].data.data(), sizeof got);
    ASSERT_EQ(got, i);
  }
  manager->free_ports(id);
  ASSERT_TRUE(listener->wait_for(expected + 2, 5000));
}

TEST_F(MediaPorts, NoFreePortGivesOneFailedNotification) {
  auto first = Quenby::RecordingListener::create();
  const int a = manager->next_allocation_id();
  manager->allocate_ports(a, 2, 20000, 20001, first);
  ASSERT_TRUE(first->wait_for(2, 5000));

  auto second = Quenby::RecordingListener::create();
  const int b = manager->next_allocation_id();
  manager->allocate_ports(b, 2, 20000, 20001, second);
  ASSERT_TRUE(second->wait_for(1, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto events = second->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].allocation_id, b);
  EXPECT_EQ(events[0].port, -1);
  EXPECT_EQ(events[0].conn_id, -1);
  EXPECT_EQ(events[0].local_address, "0.0.0.0");
  EXPECT_TRUE(events[0].last);

  manager->free_ports(a);
  ASSERT_TRUE(first->wait_for(4, 5000));
}

// A request the handler refuses is answered at once with the failed
// allocation's one notification, on the loop thread, and leaves no listener.
TEST_F(MediaPorts, RefusedRequestsAreAnsweredAndLeaveNoListener) {
  struct Case { const char* what; int ports, lowest, highest; } cases[] = {
      {"21 ports", 21, 20000, 20100}, {"more ports than the range", 3, 20000, 20001},
      {"range upside down", 1, 20010, 20000}, {"no port", 0, 20000, 20010}};
  for (const auto& c : cases) {
    auto listener = Quenby::RecordingListener::create();
    const int id = manager->next_allocation_id();
    manager->allocate_ports(id, c.ports, c.lowest, c.highest, listener);
    ASSERT_TRUE(listener->wait_for(1, 5000)) << c.what;
    const auto events = listener->events();
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].kind, Event::PortsAllocated);
    EXPECT_EQ(events[0].allocation_id, id);
    EXPECT_EQ(events[0].port, -1);
    EXPECT_EQ(events[0].conn_id, -1);
    EXPECT_EQ(events[0].local_address, "0.0.0.0");
    EXPECT_TRUE(events[0].last);
    EXPECT_EQ(events[0].thread_name, "fsm-in-a-box");
    // Nothing stays registered for the id: a later notification of it reaches no one.
    manager->notify_ports_allocated(id, 1, 1, "127.0.0.1", "", "", true);
    EXPECT_EQ(listener->events().size(), 1u) << c.what;
  }
}

// send_data tries an unknown connection a second time; what reaches the peer
// is each datagram once from a known connection and nothing from a freed one.
TEST_F(MediaPorts, SendDataSendsOnceAndNothingOnAFreedConnection) {
  Echo echo;
  auto listener = Quenby::RecordingListener::create();
  const int id = manager->next_allocation_id();
  manager->allocate_ports(id, 2, 20000, 20010, listener);
  ASSERT_TRUE(listener->wait_for(2, 5000));
  const int rtp = listener->events()[0].conn_id;
  const int rtcp = listener->events()[1].conn_id;
  manager->bind_conn_to_remote(rtp, "127.0.0.1", echo.port());
  manager->bind_conn_to_remote(rtcp, "127.0.0.1", echo.port());
  // The bindings are posted to the loop thread; a call that waits for the
  // loop returns once they are in.
  std::vector<Ostrel::TURNServer> none;
  manager->get_turn_servers(none);
  const uint8_t packet[4] = {1, 2, 3, 4};
  manager->send_data(rtp, packet, sizeof packet);
  ASSERT_TRUE(listener->wait_for(3, 5000)) << "the echo did not come back";
  manager->free_one_port(id, rtcp);
  ASSERT_TRUE(listener->wait_for(4, 5000)) << "the port was not freed";
  manager->send_data(rtcp, packet, sizeof packet);  // gone: two attempts, nothing sent
  manager->send_data(rtp, packet, sizeof packet);
  ASSERT_TRUE(listener->wait_for(5, 5000));
  const auto sources = echo.sources();
  EXPECT_EQ(sources, (std::vector<int>{rtp, rtp})) << "each datagram once, none from the freed port";
  EXPECT_EQ(ofKind(listener->events(), Event::DataReceived).size(), 2u);
  manager->free_ports(id);
  ASSERT_TRUE(listener->wait_for(6, 5000));
}

// send_data from four threads while the ports are freed and the setters run:
// no entry is used after the loop thread frees it.
TEST_F(MediaPorts, SendersRaceFreeAndSetters) {
  auto listener = Quenby::RecordingListener::create();
  const int id = manager->next_allocation_id();
  manager->allocate_ports(id, 2, 20000, 20010, listener);
  ASSERT_TRUE(listener->wait_for(2, 5000));
  const int rtp = listener->events()[0].port;
  Echo echo;
  manager->bind_conn_to_remote(rtp, "127.0.0.1", echo.port());
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&] {
      const uint8_t packet[160] = {};
      while (!stop) manager->send_data(rtp, packet, sizeof packet);
    });
  std::thread setters([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      manager->set_local_ip(i % 2 ? "127.0.0.1" : "::1");
      manager->configure("127.0.0.1", "127.0.0.1:3478", "u", "p", false);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  manager->free_ports(id);
  // Echoed data is recorded too, so wait for the two ports' own notices.
  bool freed = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!freed && std::chrono::steady_clock::now() < until) {
    freed = ofKind(listener->events(), Event::PortFreed).size() >= 2;
    if (!freed) listener->wait_for(listener->events().size() + 1, 100);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (auto& s : senders) s.join();
  setters.join();
  ASSERT_TRUE(freed);
  EXPECT_EQ(ofKind(listener->events(), Event::PortFreed).size(), 2u);
}

// A media socket the system reports an error on (an ICMP port unreachable,
// which a socket with a peer hears) is opened again on the same port: data
// reaches the port and leaves it as before.
TEST_F(MediaPorts, SocketErrorReopensThePort) {
  LogCapture& log = LogCapture::instance();
  log.start();
  struct Stop {
    LogCapture& log;
    ~Stop() { log.stop(); }
  } stopAtEnd{log};
  Echo echo;
  auto listener = Quenby::RecordingListener::create();
  const int id = manager->next_allocation_id();
  manager->allocate_ports(id, 2, 20000, 20010, listener);
  ASSERT_TRUE(listener->wait_for(2, 5000));
  const int rtp = listener->events()[0].conn_id;

  bool connected = true;
  const int fd = udpSocketOn(rtp, &connected);
  ASSERT_GE(fd, 0) << "no socket on port " << rtp;
  ASSERT_FALSE(connected);
  // The port's socket gets a peer through a descriptor of the test's own,
  // closed again at once (the loop thread never shares it), so that it hears
  // the system's error about that peer.
  constexpr int kNowhere = 9;
  const int mine = dup(fd);
  ASSERT_GE(mine, 0);
  std::vector<Ostrel::TURNServer> none;
  manager->get_turn_servers(none);  // a round trip through the loop thread
  const sockaddr_in nowhere = loopback(kNowhere);
  ASSERT_EQ(connect(mine, reinterpret_cast<const sockaddr*>(&nowhere), sizeof nowhere), 0);
  close(mine);
  ASSERT_TRUE(portUnreachable(rtp, kNowhere)) << "no raw socket: " << std::strerror(errno);

  // The error ends that socket; a new one without a peer takes the port.
  ASSERT_TRUE(udpprobe::reopenedWithoutPeer(rtp, std::chrono::seconds(10)))
      << "port " << rtp << " was not opened again; its sockets:" << describeSocketsOn(rtp) << "\nthe library's log:\n"
      << log.text();

  // A datagram from outside reaches the port's listener.
  const int outside = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in to = loopback(rtp);
  ASSERT_EQ(sendto(outside, "outside", 7, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 7);
  ASSERT_TRUE(listener->wait_for(3, 5000))
      << "nothing arrived on the reopened port; its sockets:" << describeSocketsOn(rtp) << "\nthe library's log:\n"
      << log.text();
  close(outside);
  auto data = ofKind(listener->events(), Event::DataReceived);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].conn_id, rtp);
  EXPECT_EQ(std::string(data[0].data.begin(), data[0].data.end()), "outside");
  // And the port still sends to its peer, from its own number.
  manager->bind_conn_to_remote(rtp, "127.0.0.1", echo.port());
  manager->get_turn_servers(none);  // returns once the loop has taken the binding
  const uint8_t packet[4] = {1, 2, 3, 4};
  manager->send_data(rtp, packet, sizeof packet);
  ASSERT_TRUE(listener->wait_for(4, 5000)) << "the echo did not come back";
  EXPECT_EQ(echo.sources(), std::vector<int>{rtp});
  manager->free_ports(id);
  ASSERT_TRUE(listener->wait_for(6, 5000));
}

}  // namespace
