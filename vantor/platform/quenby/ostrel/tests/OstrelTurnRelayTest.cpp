// Media ports relayed by coturn through the exported class, without ICE: a
// port bound to a peer sends through its relay (the peer sees only the relay
// address), and a port relayed over TCP goes when its stream to the server
// ends. Runs in a network namespace of its own with coturn on loopback.
#include "OstrelResourceCheck.h"
#include "ostrel/ostrelconnectionmanager.h"
#include "TestPki.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "UdpEcho.h"

namespace {

using Manager = Ostrel::ConnectionManager;
using Event = Quenby::RecordingListener::Event;

using testpki::turnServerReady;

bool tcpOpen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = testpki::loopbackAddress(port);
  const bool open = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return open;
}

using ostreltest::Echo;

std::vector<Event> ofKind(const std::vector<Event>& all, Event::Kind kind) {
  std::vector<Event> out;
  for (const auto& e : all)
    if (e.kind == kind) out.push_back(e);
  return out;
}

// True once nothing holds the UDP port on loopback any more.
bool udpPortClosed(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = testpki::loopbackAddress(port);
  const bool closed = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return closed;
}

int portOf(const std::string& address) {
  const size_t colon = address.rfind(':');
  return colon == std::string::npos ? 0 : atoi(address.c_str() + colon + 1);
}

struct TurnRelay : ::testing::Test {
  Lurcan::RefPtr<Manager> manager;
  pid_t server = -1;
  char dir[32] = "/tmp/ostrel-relay-XXXXXX";

  void startServer(bool tcpOnly) {
    ASSERT_TRUE(mkdtemp(dir));
    std::vector<std::string> args{"turnserver", "-n", "--lt-cred-mech", "--user", "u:p", "--realm", "r",
                                  "--listening-ip", "127.0.0.1", "--relay-ip", "127.0.0.1", "--allow-loopback-peers",
                                  "--no-tls", "--no-dtls", "--no-cli", "--userdb", std::string(dir) + "/turndb",
                                  "--log-file", "stdout", "--simple-log"};
    if (tcpOnly) args.push_back("--no-udp");
    server = testpki::spawnQuiet(args, std::string(dir) + "/turn.log");
    ASSERT_GT(server, 0);
    ASSERT_TRUE(turnServerReady(std::string(dir) + "/turn.log"));
    ASSERT_TRUE(tcpOpen(3478));
  }
  void stopServer() {
    if (server <= 0) return;
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    server = -1;
  }
  // Ports id (two, in 20000-20010) for listener, the first bound to a peer at
  // peerPort once its relay is there.
  using Listener = decltype(Quenby::RecordingListener::create());
  Event allocateAndBind(int id, const Listener& listener, int peerPort) {
    manager->allocate_ports(id, 2, 20000, 20010, listener);
    EXPECT_TRUE(listener->wait_for(2, 10000));
    const auto events = listener->events();
    if (events.empty()) return Event{};
    const Event rtp = events[0];
    EXPECT_GT(rtp.port, 0);
    EXPECT_GT(portOf(rtp.relay_address), 0) << rtp.relay_address;
    manager->bind_conn_to_remote(rtp.conn_id, "127.0.0.1", peerPort);
    // The binding is posted to the loop thread.
    usleep(200000);
    return rtp;
  }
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
    stopServer();
    std::string rm = std::string("rm -rf ") + dir;
    (void)system(rm.c_str());
  }
};

TEST_F(TurnRelay, BoundUdpPortWithoutIceSendsThroughItsRelay) {
  startServer(false);
  Echo echo;
  manager->configure("127.0.0.1", "127.0.0.1:3478", "u", "p", true);
  auto listener = Quenby::RecordingListener::create();
  const int id = manager->next_allocation_id();
  const Event rtp = allocateAndBind(id, listener, echo.port());
  ASSERT_FALSE(HasFailure());
  const int relayPort = portOf(rtp.relay_address);
  constexpr int kPackets = 20;
  for (int i = 0; i < kPackets; ++i) {
    unsigned char packet[172];
    memset(packet, 0x80 | i, sizeof packet);
    manager->send_data(rtp.conn_id, packet, sizeof packet);
    ASSERT_TRUE(listener->wait_for(size_t(3 + i), 2000)) << "echo " << i << " did not come back";
  }
  const auto data = ofKind(listener->events(), Event::DataReceived);
  ASSERT_EQ(data.size(), size_t(kPackets));
  for (const auto& d : data) {
    EXPECT_EQ(d.conn_id, rtp.conn_id);
    EXPECT_EQ(d.data.size(), 172u);
  }
  // The peer saw the relay address only, never the port itself.
  const auto sources = echo.sources();
  ASSERT_EQ(sources.size(), size_t(kPackets));
  for (int source : sources) EXPECT_EQ(source, relayPort);

  manager->free_ports(id);
  ASSERT_TRUE(listener->wait_for(size_t(kPackets + 4), 5000));
}

// Media of a port relayed over TCP goes as padded ChannelData frames on the
// stream the TURN client also writes: a burst of lengths of every residue
// mod 4 comes back whole and in order.
TEST_F(TurnRelay, BurstOnAPortRelayedOverTcpComesBackWholeAndInOrder) {
  startServer(true);
  Echo echo;
  ASSERT_TRUE(manager->configure_turn("u", "p", "127.0.0.1:3478", 20000, 20010, Ostrel::TURN_TRANSPORT_TCP));
  manager->configure("127.0.0.1", "127.0.0.1:3478", "u", "p", true);
  auto listener = Quenby::RecordingListener::create();
  const int id = manager->next_allocation_id();
  const Event rtp = allocateAndBind(id, listener, echo.port());
  ASSERT_FALSE(HasFailure());
  constexpr int kPackets = 64;
  std::vector<std::vector<unsigned char>> sent;
  for (int i = 0; i < kPackets; ++i) {
    std::vector<unsigned char> packet(size_t(160 + i * 7 % 61));
    for (size_t k = 0; k < packet.size(); ++k) packet[k] = static_cast<unsigned char>(i + k);
    packet[0] = 0x80;
    packet[1] = static_cast<unsigned char>(i);
    manager->send_data(rtp.conn_id, packet.data(), unsigned(packet.size()));
    sent.push_back(packet);
  }
  ASSERT_TRUE(listener->wait_for(size_t(2 + kPackets), 10000));
  const auto data = ofKind(listener->events(), Event::DataReceived);
  ASSERT_EQ(data.size(), size_t(kPackets));
  for (int i = 0; i < kPackets; ++i) EXPECT_EQ(data[size_t(i)].data, sent[size_t(i)]) << "echo " << i;

  manager->free_ports(id);
  ASSERT_TRUE(listener->wait_for(size_t(kPackets + 4), 5000));
}

// The server keeps a released allocation until its next timer tick and
// refuses another from the same client address meanwhile (437). Each round
// takes the first even port of fresh ports alone, releases it, and then asks
// for one of the two even ports around it: the one just released is left
// alone and the other gets its relay.
TEST_F(TurnRelay, PortReleasedAMomentAgoIsNotTakenForTheNextAllocation) {
  startServer(false);
  manager->configure("127.0.0.1", "127.0.0.1:3478", "u", "p", true);
  const auto allocateOne = [&](int low, int high, Event* got) {
    auto listener = Quenby::RecordingListener::create();
    const int id = manager->next_allocation_id();
    manager->allocate_ports(id, 1, low, high, listener);
    ASSERT_TRUE(listener->wait_for(1, 10000));
    *got = listener->events()[0];
    ASSERT_EQ(got->kind, Event::PortsAllocated);
    ASSERT_GT(portOf(got->relay_address), 0) << "port " << got->port << " got no relay";
    manager->free_ports(id);
    ASSERT_TRUE(listener->wait_for(2, 5000));
    bool closed = false;
    for (int i = 0; i < 500 && !(closed = udpPortClosed(got->port)); ++i) usleep(10000);
    ASSERT_TRUE(closed) << "port " << got->port << " stayed open";
  };
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A range of its own: the handler remembers these ports a moment longer.
    const int base = 21000 + 4 * round;
    Event first, next;
    allocateOne(base, base + 1, &first);
    ASSERT_EQ(first.port, base);
    allocateOne(base, base + 3, &next);
    EXPECT_EQ(next.port, base + 2);
  }
}

TEST_F(TurnRelay, PortsRelayedOverTcpGoWhenTheServerDropsTheirStreams) {
  startServer(true);
  ASSERT_TRUE(manager->configure_turn("u", "p", "127.0.0.1:3478", 20000, 20010, Ostrel::TURN_TRANSPORT_TCP));
  manager->configure("127.0.0.1", "127.0.0.1:3478", "u", "p", true);
  auto listener = Quenby::RecordingListener::create();
  const int id = manager->next_allocation_id();
  manager->allocate_ports(id, 2, 20000, 20010, listener);
  ASSERT_TRUE(listener->wait_for(2, 10000));
  const auto allocated = ofKind(listener->events(), Event::PortsAllocated);
  ASSERT_EQ(allocated.size(), 2u);
  for (const auto& a : allocated) ASSERT_FALSE(a.relay_address.empty()) << "port " << a.port << " not relayed";

  // Without its leg nothing carries a port's media: both ports go, the
  // second one last.
  stopServer();
  ASSERT_TRUE(listener->wait_for(4, 5000));
  const auto freed = ofKind(listener->events(), Event::PortFreed);
  ASSERT_EQ(freed.size(), 2u);
  EXPECT_FALSE(freed[0].last);
  EXPECT_TRUE(freed[1].last);
  EXPECT_NE(freed[0].conn_id, freed[1].conn_id);
  for (const auto& f : freed) EXPECT_TRUE(f.conn_id == allocated[0].conn_id || f.conn_id == allocated[1].conn_id);
}

}  // namespace
