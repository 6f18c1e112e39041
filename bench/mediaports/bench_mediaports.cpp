// Media ports of the connection manager beside their anchors, in one run, in
// a network namespace of its own (loopback only):
// - send_data to recv_data through a UDP echo on loopback, 172 and 1250
//   bytes, beside a plain sendto/recvfrom round trip to the same echo (time
//   per round trip: the inverse of the packet rate; the p50 with
//   --benchmark_repetitions);
// - the same echo beside libnice's agent (RelayAnchors.cpp), its loop thread
//   delivering and the caller waiting on another thread, as ours;
// - the same relayed through coturn, over UDP (a port bound to the echo
//   without ICE: permission, then a channel) and over TCP (the port's TCP
//   leg), beside a TURN client of our own sending ChannelData through the same
//   server to the same echo over the same transport, unpaced (RelayAnchors.cpp),
//   interleaved: time and process CPU per packet. Both stream with up to 8
//   echoes in flight; one echo at a time is shown beside;
// - packets delivered per second on 10 ports while a DNS look-up of the TURN
//   server stalls (a name server that holds its answer), beside the same
//   without a look-up, and the longest round trip of each (goal: ratio near 1).
#include "../common/RatioReporter.h"
#include "../common/Repetitions.h"
#include "RelayAnchors.h"
#include "ostrel/ostrelconnectionmanager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kEchoPort = 3490;

sockaddr_in v4(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP echo on loopback; it notes when the datagrams of a run arrive.
class Echo {
 public:
  Echo() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = v4(kEchoPort);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        const auto now = std::chrono::steady_clock::now();
        {
          std::lock_guard<std::mutex> lock(lock_);
          if (count_++ == 0) first_ = now;
          last_ = now;
        }
        sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  void reset() {
    std::lock_guard<std::mutex> lock(lock_);
    count_ = 0;
  }
  // Datagrams per second between the first and the last one since reset().
  double rate(long* count) {
    std::lock_guard<std::mutex> lock(lock_);
    *count = count_;
    const double span = std::chrono::duration<double>(last_ - first_).count();
    return count_ > 1 && span > 0 ? double(count_ - 1) / span : 0;
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  long count_ = 0;
  std::chrono::steady_clock::time_point first_, last_;
};

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Counts the datagrams that come back through recv_data.
class Counter : public Quenby::ConnectionListener {
 public:
  void on_ports_allocated(int, int port, int conn_id, const std::string&, const std::string& relay,
                          const std::string&, bool) override {
    std::lock_guard<std::mutex> lock(lock_);
    if (port > 0 && conn == 0) {
      conn = conn_id;
      relayed = !relay.empty();
    }
    ++allocated;
    cond_.notify_all();
  }
  void on_data_received(int, const void*, unsigned) override {
    {
      std::lock_guard<std::mutex> lock(lock_);
      ++received;
    }
    cond_.notify_one();
  }
  void on_port_freed(int, int, int, bool) override {}
  bool waitAllocated(int n) {
    std::unique_lock<std::mutex> lock(lock_);
    return cond_.wait_for(lock, std::chrono::seconds(10), [&] { return allocated >= n; });
  }
  // Blocks until more than `seen` echoes came back (false after a second).
  bool waitReceived(int seen) {
    std::unique_lock<std::mutex> lock(lock_);
    return cond_.wait_for(lock, std::chrono::seconds(1), [&] { return received > seen; });
  }
  int received = 0;
  int conn = 0;
  bool relayed = false;
  int allocated = 0;

  std::mutex lock_;

 private:
  std::condition_variable cond_;
};

struct Port {
  Lurcan::RefPtr<Counter> counter;
  int allocation = -1;
};

Lurcan::RefPtr<Ostrel::ConnectionManager> g_manager;
Echo* g_echo = nullptr;
Port g_plainPort, g_udpRelayPort, g_tcpRelayPort;

bool openPort(Port& p, int low, int high, int peerPort) {
  p.counter = Lurcan::RefPtr<Counter>(new Counter);
  p.allocation = g_manager->next_allocation_id();
  g_manager->allocate_ports(p.allocation, 2, low, high, p.counter);
  if (!p.counter->waitAllocated(2) || p.counter->conn <= 0) return false;
  g_manager->bind_conn_to_remote(p.counter->conn, "127.0.0.1", peerPort);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // binding, permission, channel
  return true;
}

// One round trip per iteration: send, then wait for the echo.
void roundTrips(benchmark::State& state, Port& p) {
  if (p.counter.operator->() == nullptr || p.counter->conn <= 0) {
    state.SkipWithError("no port");
    return;
  }
  // An RTP-like first byte: 0x40-0x7f would read as TURN ChannelData.
  std::vector<unsigned char> packet(size_t(state.range(0)), 0x5a);
  packet[0] = 0x80;
  // Waits asleep, as the plain recvfrom does: a spinning waiter would take a
  // core from the loop thread, the echo and coturn.
  int seen = 0;
  {
    std::lock_guard<std::mutex> lock(p.counter->lock_);
    seen = p.counter->received;
  }
  for (auto _ : state) {
    g_manager->send_data(p.counter->conn, packet.data(), unsigned(packet.size()));
    if (!p.counter->waitReceived(seen)) {
      state.SkipWithError("an echo did not come back");
      return;
    }
    ++seen;
  }
  state.SetItemsProcessed(state.iterations());
}

// A stream of packets, as turnutils_uclient sends its own: up to kWindow
// echoes outstanding, each iteration one send; the time per item is the
// inverse of the packet rate through the relay.
constexpr int kWindow = 8;
void stream(benchmark::State& state, Port& p) {
  if (p.counter.operator->() == nullptr || p.counter->conn <= 0) {
    state.SkipWithError("no port");
    return;
  }
  std::vector<unsigned char> packet(size_t(state.range(0)), 0x5a);
  packet[0] = 0x80;
  int start = 0;
  {
    std::lock_guard<std::mutex> lock(p.counter->lock_);
    start = p.counter->received;
  }
  int sent = 0;
  for (auto _ : state) {
    if (sent - kWindow >= 0 && !p.counter->waitReceived(start + sent - kWindow)) {
      state.SkipWithError("an echo did not come back");
      return;
    }
    g_manager->send_data(p.counter->conn, packet.data(), unsigned(packet.size()));
    ++sent;
  }
  // The run ends when the last echo is back.
  if (sent > 0 && !p.counter->waitReceived(start + sent - 1)) state.SkipWithError("an echo did not come back");
  state.SetItemsProcessed(state.iterations());
}

void BM_Ours_SendDataEcho(benchmark::State& state) { roundTrips(state, g_plainPort); }
void BM_Ours_RelayedUdpEcho(benchmark::State& state) { roundTrips(state, g_udpRelayPort); }
void BM_Ours_RelayedTcpEcho(benchmark::State& state) { roundTrips(state, g_tcpRelayPort); }
void BM_Ours_RelayedUdpStream(benchmark::State& state) { stream(state, g_udpRelayPort); }
void BM_Ours_RelayedTcpStream(benchmark::State& state) { stream(state, g_tcpRelayPort); }

void BM_Plain_SendtoEcho(benchmark::State& state) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in echo = v4(kEchoPort);
  std::vector<char> packet(size_t(state.range(0)), 0x5a), in(2048);
  for (auto _ : state) {
    sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&echo), sizeof echo);
    recvfrom(fd, in.data(), in.size(), 0, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
}

BENCHMARK(BM_Ours_SendDataEcho)->Arg(172)->Arg(1250)->UseRealTime();
BENCHMARK(BM_Plain_SendtoEcho)->Arg(172)->Arg(1250)->UseRealTime();
BENCHMARK(BM_Ours_RelayedUdpEcho)->Arg(172)->Arg(1250)->UseRealTime();
BENCHMARK(BM_Ours_RelayedUdpStream)->Arg(172)->Arg(1250)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Ours_RelayedTcpEcho)->Arg(172)->Arg(1250)->UseRealTime();
BENCHMARK(BM_Ours_RelayedTcpStream)->Arg(172)->Arg(1250)->UseRealTime()->MeasureProcessCPUTime();

// ---- media while a look-up stalls ---------------------------------------------------

// The name server of the namespace: it holds every query until released, then
// answers with no record.
class StalledNameServer {
 public:
  StalledNameServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = v4(53);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        Held q;
        socklen_t len = sizeof q.from;
        const ssize_t n = recvfrom(fd_, q.bytes, sizeof q.bytes, 0, reinterpret_cast<sockaddr*>(&q.from), &len);
        if (n < 12) continue;
        q.length = size_t(n);
        std::lock_guard<std::mutex> lock(lock_);
        held_.push_back(q);
        cond_.notify_all();
        if (released_) answerAll();
      }
    });
  }
  ~StalledNameServer() {
    release();
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  bool bound() const { return bound_; }
  bool waitForQuery() {
    std::unique_lock<std::mutex> lock(lock_);
    return cond_.wait_for(lock, std::chrono::seconds(10), [&] { return !held_.empty(); });
  }
  void release() {
    std::lock_guard<std::mutex> lock(lock_);
    released_ = true;
    answerAll();
  }

 private:
  struct Held {
    uint8_t bytes[1500];
    size_t length;
    sockaddr_in from;
  };
  // The query back as a response with no answer and no additional record.
  void answerAll() {
    for (auto& q : held_) {
      q.bytes[2] = 0x81;
      q.bytes[3] = 0x80;
      q.bytes[10] = q.bytes[11] = 0;
      size_t end = 12;
      while (end < q.length && q.bytes[end] != 0) end += size_t(q.bytes[end]) + 1;
      end = std::min(end + 5, q.length);
      sendto(fd_, q.bytes, end, 0, reinterpret_cast<sockaddr*>(&q.from), sizeof q.from);
    }
    held_.clear();
  }
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable cond_;
  std::vector<Held> held_;
  bool released_ = false;
};

// Counts the echoes of a flow and its longest round trip (the send time
// travels in the packet).
class FlowCounter : public Quenby::ConnectionListener {
 public:
  void on_ports_allocated(int, int port, int conn_id, const std::string&, const std::string&, const std::string&,
                          bool) override {
    std::lock_guard<std::mutex> lock(lock_);
    if (port > 0) conns.push_back(conn_id);
    ++allocated;
    cond_.notify_all();
  }
  void on_data_received(int, const void* data, unsigned length) override {
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    int64_t sent = 0;
    if (length >= 1 + sizeof sent) memcpy(&sent, static_cast<const uint8_t*>(data) + 1, sizeof sent);
    std::lock_guard<std::mutex> lock(lock_);
    ++received;
    if (sent > 0) maxDelayNs = std::max(maxDelayNs, now - sent);
    cond_.notify_all();
  }
  void on_port_freed(int, int, int, bool) override {}
  bool waitAllocated(int n) {
    std::unique_lock<std::mutex> lock(lock_);
    return cond_.wait_for(lock, std::chrono::seconds(10), [&] { return allocated >= n; });
  }
  // Until at least n echoes came back; false after 30 s without one.
  bool waitReceived(long n) {
    std::unique_lock<std::mutex> lock(lock_);
    return cond_.wait_for(lock, std::chrono::seconds(30), [&] { return received >= n; });
  }
  std::mutex lock_;
  std::vector<int> conns;
  int allocated = 0;
  long received = 0;
  int64_t maxDelayNs = 0;

 private:
  std::condition_variable cond_;
};

struct FlowResult {
  double packetsPerSecond = 0;
  double maxDelayMs = 0;
};

// 2 s of 172-byte packets over 10 ports to the echo, 8 in flight.
FlowResult runFlow(FlowCounter& counter) {
  const auto& conns = counter.conns;
  std::vector<unsigned char> packet(172, 0x5a);
  packet[0] = 0x80;
  long start = 0;
  {
    std::lock_guard<std::mutex> lock(counter.lock_);
    start = counter.received;
    counter.maxDelayNs = 0;
  }
  const auto begin = std::chrono::steady_clock::now();
  long sent = 0;
  while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(2)) {
    if (sent >= kWindow && !counter.waitReceived(start + sent - kWindow + 1)) break;
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    memcpy(packet.data() + 1, &now, sizeof now);
    g_manager->send_data(conns[size_t(sent) % conns.size()], packet.data(), unsigned(packet.size()));
    ++sent;
  }
  counter.waitReceived(start + sent);
  const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::lock_guard<std::mutex> lock(counter.lock_);
  return {double(counter.received - start) / span, double(counter.maxDelayNs) / 1e6};
}

// The line of the look-up case: the flow with and without a stalled look-up.
void lookUpLine() {
  StalledNameServer names;
  Lurcan::RefPtr<FlowCounter> counter(new FlowCounter);
  std::vector<int> allocations;
  for (int i = 0; i < 5; ++i) {
    allocations.push_back(g_manager->next_allocation_id());
    g_manager->allocate_ports(allocations.back(), 2, 33000, 33100, counter);
  }
  if (!names.bound() || !counter->waitAllocated(10) || counter->conns.size() != 10) {
    printf("media while a look-up stalls: not measured (%s)\n", names.bound() ? "ports missing" : "no name server");
    return;
  }
  for (int conn : counter->conns) g_manager->bind_conn_to_remote(conn, "127.0.0.1", kEchoPort);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const FlowResult quiet = runFlow(*counter);
  std::thread lookUp([] { g_manager->configure_turn("u", "p", "turn.stall.test", 34000, 34100,
                                                     Ostrel::TURN_TRANSPORT_UDP); });
  const bool stalled = names.waitForQuery();
  const FlowResult during = runFlow(*counter);
  names.release();
  lookUp.join();
  for (int id : allocations) g_manager->free_ports(id);
  printf("media while a look-up stalls: %s; 10 ports, 172 B, %d in flight: %.0f packets/s delivered during the "
         "look-up, %.0f without one: ratio %.2f (goal near 1: %s); longest round trip %.1f ms during, %.1f ms "
         "without\n",
         stalled ? "the look-up waited" : "the look-up NEVER reached the name server", kWindow,
         during.packetsPerSecond, quiet.packetsPerSecond,
         quiet.packetsPerSecond > 0 ? during.packetsPerSecond / quiet.packetsPerSecond : 0,
         quiet.packetsPerSecond > 0 && during.packetsPerSecond / quiet.packetsPerSecond >= 0.8 ? "met" : "MISSED",
         during.maxDelayMs, quiet.maxDelayMs);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  initializeInterleaved(argc, argv);
  // Loopback of our own: coturn and the echo are seen by no one else.
  // A mount namespace too: its /etc/resolv.conf names the stalled name server.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || system("ip link set lo up") != 0) {
    fprintf(stderr, "bench_mediaports: needs a network namespace of its own (run as root)\n");
    return 1;
  }
  char dir[] = "/tmp/bench-mediaports-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string resolv = std::string(dir) + "/resolv.conf";
  if (FILE* f = fopen(resolv.c_str(), "w")) {
    fputs("nameserver 127.0.0.1\noptions attempts:1 timeout:30\n", f);
    fclose(f);
  }
  const bool resolvBound = mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  const pid_t server = spawn({"turnserver", "-n", "--lt-cred-mech", "--user", "u:p", "--realm", "r",
                              "--listening-ip", "127.0.0.1", "--relay-ip", "127.0.0.1", "--allow-loopback-peers",
                              "--no-tls", "--no-dtls", "--no-cli", "--userdb", std::string(dir) + "/turndb"});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    Echo echo;
    g_echo = &echo;
    g_manager = Ostrel::ConnectionManager::create();
    g_manager->set_local_ip("127.0.0.1");
    g_manager->configure("127.0.0.1", "", "", "", false);
    const bool plain = openPort(g_plainPort, 30000, 30010, kEchoPort);
    if (resolvBound) lookUpLine();
    else printf("media while a look-up stalls: not measured (/etc/resolv.conf not replaced)\n");
    g_manager->configure("127.0.0.1", "", "", "", false);
    // UDP to the server: the port's own relay, bound to the echo without ICE.
    g_manager->configure("127.0.0.1", "127.0.0.1:3478", "u", "p", true);
    const bool udpRelayed = openPort(g_udpRelayPort, 31000, 31010, kEchoPort) && g_udpRelayPort.counter->relayed;
    // TCP to the server: the prober finds it, each port gets its TCP leg.
    const bool found = g_manager->configure_turn("u", "p", "127.0.0.1:3478", 32000, 32010, Ostrel::TURN_TRANSPORT_TCP);
    const bool tcpRelayed = found && openPort(g_tcpRelayPort, 32000, 32010, kEchoPort) && g_tcpRelayPort.counter->relayed;
    printf("ports: plain %s, relayed over UDP %s, over TCP %s\n", plain ? "ok" : "missing",
           udpRelayed ? "ok" : "missing", tcpRelayed ? "ok" : "missing");
    relayanchors::start(3478, kEchoPort);
    // The bare sendto/recvfrom echo is the floor; the goals of the relayed cases
    // and of the echo are against the anchors of RelayAnchors.cpp.
    std::vector<tolqbench::RatioPair> pairs{
        {"BM_Ours_SendDataEcho/172", "BM_Plain_SendtoEcho/172", "send_data echo 172 B vs bare echo", 1.5},
        {"BM_Ours_SendDataEcho/1250", "BM_Plain_SendtoEcho/1250", "send_data echo 1250 B vs bare echo", 1.5}};
    for (auto& p : relayanchors::pairs()) pairs.push_back(p);
    tolqbench::RatioReporter reporter(pairs, true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    relayanchors::stop();
    for (Port* p : {&g_plainPort, &g_udpRelayPort, &g_tcpRelayPort})
      if (p->allocation >= 0) g_manager->free_ports(p->allocation);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_plainPort.counter.reset();
    g_udpRelayPort.counter.reset();
    g_tcpRelayPort.counter.reset();
    g_manager.reset();
    Ostrel::ConnectionManager::destroy();
    g_echo = nullptr;
  }
  if (server > 0) kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::string rm = std::string("rm -rf ") + dir;
  (void)system(rm.c_str());
  benchmark::Shutdown();
  return 0;
}
