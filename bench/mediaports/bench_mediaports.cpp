// Media ports of the connection manager beside their anchors, in one run, in
// a network namespace of its own (loopback only):
// - send_data to recv_data through a UDP echo on loopback, 172 and 1250
//   bytes, beside a plain sendto/recvfrom round trip to the same echo (time
//   per round trip: the inverse of the packet rate; the p50 with
//   --benchmark_repetitions);
// - the same relayed through coturn, over UDP (a port bound to the echo
//   without ICE: permission, then a channel) and over TCP (the port's TCP
//   leg), beside turnutils_uclient sending through the same server to the
//   same echo over the same transport as fast as it can (-z 0). Its packet
//   rate is taken at the echo, from its first to its last datagram, so its
//   set-up and wind-down do not count. Ours streams too (up to 8 echoes in
//   flight) against the goal; one echo at a time is shown beside it.
#include "../common/RatioReporter.h"
#include "../common/Repetitions.h"
#include "ostrel/ostrelconnectionmanager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
// turnutils_uclient's packets per second through coturn: [UDP, TCP][172, 1250].
double g_uclientRate[2][2] = {{0, 0}, {0, 0}};
constexpr int kUclientPackets = 20000;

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

// coturn's own client through the same server to the same echo: its time
// per packet (the inverse of its rate, measured once before the run) stands
// for each iteration.
void uclientCase(benchmark::State& state, int transport) {
  const double rate = g_uclientRate[transport][state.range(0) == 172 ? 0 : 1];
  if (rate <= 0) {
    state.SkipWithError("turnutils_uclient did not run");
    return;
  }
  for (auto _ : state) state.SetIterationTime(1.0 / rate);
  state.SetItemsProcessed(state.iterations());
}
void BM_Uclient_RelayedUdp(benchmark::State& state) { uclientCase(state, 0); }
void BM_Uclient_RelayedTcp(benchmark::State& state) { uclientCase(state, 1); }

// turnutils_uclient as fast as it sends (-z 0), one session, no RTCP; its
// rate is what the echo saw. 0 when it failed or lost packets.
double runUclient(bool tcp, int length) {
  g_echo->reset();
  std::vector<std::string> args{"turnutils_uclient", "-u", "u", "-w", "p", "-e", "127.0.0.1", "-r",
                                std::to_string(kEchoPort), "-n", std::to_string(kUclientPackets), "-l",
                                std::to_string(length), "-z", "0", "-c"};
  if (tcp) args.push_back("-t");
  args.push_back("127.0.0.1");
  pid_t pid = spawn(args);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  long count = 0;
  const double rate = g_echo->rate(&count);
  return count >= kUclientPackets ? rate : 0;
}

BENCHMARK(BM_Ours_SendDataEcho)->Arg(172)->Arg(1250)->UseRealTime();
BENCHMARK(BM_Plain_SendtoEcho)->Arg(172)->Arg(1250)->UseRealTime();
BENCHMARK(BM_Ours_RelayedUdpEcho)->Arg(172)->Arg(1250)->UseRealTime();
BENCHMARK(BM_Ours_RelayedUdpStream)->Arg(172)->Arg(1250)->UseRealTime();
BENCHMARK(BM_Uclient_RelayedUdp)->Arg(172)->Arg(1250)->UseManualTime()->Iterations(1000);
BENCHMARK(BM_Ours_RelayedTcpEcho)->Arg(172)->Arg(1250)->UseRealTime();
BENCHMARK(BM_Ours_RelayedTcpStream)->Arg(172)->Arg(1250)->UseRealTime();
BENCHMARK(BM_Uclient_RelayedTcp)->Arg(172)->Arg(1250)->UseManualTime()->Iterations(1000);

// The ratio lines of the shared reporter, then the relayed cases once more in
// packets per second against the goal.
class Reporter : public tolqbench::RatioReporter {
 public:
  using tolqbench::RatioReporter::RatioReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if ((r.run_type != Run::RT_Iteration && !median) || r.error_occurred) continue;
      const std::string key = r.run_name.function_name + "/" + r.run_name.args;
      if (median || !times_.count(key)) times_[key] = r.GetAdjustedRealTime() * 1e-9;
    }
    tolqbench::RatioReporter::ReportRuns(runs);
  }
  void Finalize() override {
    tolqbench::RatioReporter::Finalize();
    const char* transports[2] = {"UDP", "TCP"};
    for (int t = 0; t < 2; ++t) {
      for (int length : {172, 1250}) {
        const std::string base = std::string("BM_Ours_Relayed") + (t ? "Tcp" : "Udp");
        const std::string suffix = "/" + std::to_string(length);
        const double theirs = g_uclientRate[t][length == 172 ? 0 : 1];
        const auto streamed = times_.find(base + "Stream" + suffix), echoed = times_.find(base + "Echo" + suffix);
        if (streamed == times_.end() || streamed->second <= 0 || theirs <= 0) {
          printf("relayed through coturn over %s, %d B: not measured (ours %s, turnutils_uclient %s)\n",
                 transports[t], length, streamed == times_.end() ? "missing" : "ok", theirs > 0 ? "ok" : "missing");
          continue;
        }
        const double ours = 1.0 / streamed->second;
        const double oneByOne = echoed != times_.end() && echoed->second > 0 ? 1.0 / echoed->second : 0;
        printf("relayed through coturn over %s, %d B: ours %.0f packets/s (send_data to recv_data, %d echoes in "
               "flight; %.0f with one), turnutils_uclient %.0f packets/s (-z 0, counted at the echo): ours at %.2fx "
               "its rate, goal at least 0.80x: %s\n",
               transports[t], length, ours, kWindow, oneByOne, theirs, ours / theirs,
               ours / theirs >= 0.8 ? "met" : "MISSED");
      }
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  initializeInterleaved(argc, argv);
  // Loopback of our own: coturn and the echo are seen by no one else.
  if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) {
    fprintf(stderr, "bench_mediaports: needs a network namespace of its own (run as root)\n");
    return 1;
  }
  char dir[] = "/tmp/bench-mediaports-XXXXXX";
  if (!mkdtemp(dir)) return 1;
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
    // UDP to the server: the port's own relay, bound to the echo without ICE.
    g_manager->configure("127.0.0.1", "127.0.0.1:3478", "u", "p", true);
    const bool udpRelayed = openPort(g_udpRelayPort, 31000, 31010, kEchoPort) && g_udpRelayPort.counter->relayed;
    // TCP to the server: the prober finds it, each port gets its TCP leg.
    const bool found = g_manager->configure_turn("u", "p", "127.0.0.1:3478", 32000, 32010, Ostrel::TURN_TRANSPORT_TCP);
    const bool tcpRelayed = found && openPort(g_tcpRelayPort, 32000, 32010, kEchoPort) && g_tcpRelayPort.counter->relayed;
    for (int t = 0; t < 2; ++t) {
      g_uclientRate[t][0] = runUclient(t == 1, 172);
      g_uclientRate[t][1] = runUclient(t == 1, 1250);
    }
    printf("ports: plain %s, relayed over UDP %s, over TCP %s; turnutils_uclient, %d packets each: UDP %.0f and %.0f, "
           "TCP %.0f and %.0f packets/s (172 and 1250 B)\n",
           plain ? "ok" : "missing", udpRelayed ? "ok" : "missing", tcpRelayed ? "ok" : "missing", kUclientPackets,
           g_uclientRate[0][0], g_uclientRate[0][1], g_uclientRate[1][0], g_uclientRate[1][1]);
    Reporter reporter(
        {{"BM_Ours_SendDataEcho/172", "BM_Plain_SendtoEcho/172", "send_data echo 172 B", 1.5},
         {"BM_Ours_SendDataEcho/1250", "BM_Plain_SendtoEcho/1250", "send_data echo 1250 B", 1.5},
         // At least 0.8x the anchor's packet rate: at most 1.25x its time per packet.
         {"BM_Ours_RelayedUdpStream/172", "BM_Uclient_RelayedUdp/172", "relayed UDP 172 B (time/packet)", 1.25},
         {"BM_Ours_RelayedUdpStream/1250", "BM_Uclient_RelayedUdp/1250", "relayed UDP 1250 B (time/packet)", 1.25},
         {"BM_Ours_RelayedTcpStream/172", "BM_Uclient_RelayedTcp/172", "relayed TCP 172 B (time/packet)", 1.25},
         {"BM_Ours_RelayedTcpStream/1250", "BM_Uclient_RelayedTcp/1250", "relayed TCP 1250 B (time/packet)",
          1.25}},
        true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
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
