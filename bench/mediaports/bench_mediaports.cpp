// Media ports of the connection manager beside their anchors, in one run, in
// a network namespace of its own (loopback only):
// - send_data to recv_data through a UDP echo on loopback, 172 and 1250
//   bytes, beside a plain sendto/recvfrom round trip to the same echo (time
//   per round trip: the inverse of the packet rate; the p50 with
//   --benchmark_repetitions);
// - the same relayed through coturn over TCP (a channel to turnutils_peer)
//   beside turnutils_uclient's packet rate over TCP through the same server
//   and peer.
#include "../common/RatioReporter.h"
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kEchoPort = 3490;
constexpr int kPeerPort = 3480;

sockaddr_in v4(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP echo on loopback.
class Echo {
 public:
  Echo() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = v4(kEchoPort);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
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
  void on_data_received(int, const void*, unsigned) override { received.fetch_add(1, std::memory_order_release); }
  void on_port_freed(int, int, int, bool) override {}
  bool waitAllocated(int n) {
    std::unique_lock<std::mutex> lock(lock_);
    return cond_.wait_for(lock, std::chrono::seconds(10), [&] { return allocated >= n; });
  }
  std::atomic<int> received{0};
  int conn = 0;
  bool relayed = false;
  int allocated = 0;

 private:
  std::mutex lock_;
  std::condition_variable cond_;
};

struct Port {
  Lurcan::RefPtr<Counter> counter;
  int allocation = -1;
};

Lurcan::RefPtr<Ostrel::ConnectionManager> g_manager;
Port g_plainPort, g_relayPort;
double g_uclientSecondsPerPacket[2] = {0, 0};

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
  for (auto _ : state) {
    const int before = p.counter->received.load(std::memory_order_acquire);
    g_manager->send_data(p.counter->conn, packet.data(), unsigned(packet.size()));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (p.counter->received.load(std::memory_order_acquire) == before) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("an echo did not come back");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Ours_SendDataEcho(benchmark::State& state) { roundTrips(state, g_plainPort); }
void BM_Ours_RelayedEcho(benchmark::State& state) { roundTrips(state, g_relayPort); }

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

// coturn's own client through the same server and peer: its time per packet,
// measured once before the run, stands for each iteration.
void BM_Uclient_Relayed(benchmark::State& state) {
  const double perPacket = g_uclientSecondsPerPacket[state.range(0) == 172 ? 0 : 1];
  if (perPacket <= 0) {
    state.SkipWithError("turnutils_uclient did not run");
    return;
  }
  for (auto _ : state) state.SetIterationTime(perPacket);
  state.SetItemsProcessed(state.iterations());
}

double runUclient(int length, int packets) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = spawn({"turnutils_uclient", "-u", "u", "-w", "p", "-e", "127.0.0.1", "-r", std::to_string(kPeerPort),
                     "-n", std::to_string(packets), "-l", std::to_string(length), "-z", "1", "-c", "-t",
                     "127.0.0.1"});
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / packets;
}

BENCHMARK(BM_Ours_SendDataEcho)->Arg(172)->Arg(1250)->UseRealTime();
BENCHMARK(BM_Plain_SendtoEcho)->Arg(172)->Arg(1250)->UseRealTime();
BENCHMARK(BM_Ours_RelayedEcho)->Arg(172)->Arg(1250)->UseRealTime();
BENCHMARK(BM_Uclient_Relayed)->Arg(172)->Arg(1250)->UseManualTime()->Iterations(1000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Loopback of our own: coturn, its peer and the echo are seen by no one else.
  if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) {
    fprintf(stderr, "bench_mediaports: needs a network namespace of its own (run as root)\n");
    return 1;
  }
  char dir[] = "/tmp/bench-mediaports-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const pid_t server = spawn({"turnserver", "-n", "--lt-cred-mech", "--user", "u:p", "--realm", "r",
                              "--listening-ip", "127.0.0.1", "--relay-ip", "127.0.0.1", "--allow-loopback-peers",
                              "--no-tls", "--no-dtls", "--no-cli", "--userdb", std::string(dir) + "/turndb"});
  const pid_t peer = spawn({"turnutils_peer", "-L", "127.0.0.1", "-p", std::to_string(kPeerPort)});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    Echo echo;
    g_manager = Ostrel::ConnectionManager::create();
    g_manager->set_local_ip("127.0.0.1");
    g_manager->configure("127.0.0.1", "", "", "", false);
    const bool plain = openPort(g_plainPort, 30000, 30010, kEchoPort);
    g_manager->configure("127.0.0.1", "127.0.0.1:3478", "u", "p", true);
    const bool found = g_manager->configure_turn("u", "p", "127.0.0.1:3478", 31000, 31010, Ostrel::TURN_TRANSPORT_TCP);
    const bool relayed = found && openPort(g_relayPort, 31000, 31010, kPeerPort) && g_relayPort.counter->relayed;
    g_uclientSecondsPerPacket[0] = runUclient(172, 2000);
    g_uclientSecondsPerPacket[1] = runUclient(1250, 2000);
    printf("ports: plain %s, relayed %s; turnutils_uclient %.1f us and %.1f us per packet\n", plain ? "ok" : "missing",
           relayed ? "ok" : "missing", g_uclientSecondsPerPacket[0] * 1e6, g_uclientSecondsPerPacket[1] * 1e6);
    tolqbench::RatioReporter reporter(
        {{"BM_Ours_SendDataEcho/172", "BM_Plain_SendtoEcho/172", "send_data echo 172 B", 1.5},
         {"BM_Ours_SendDataEcho/1250", "BM_Plain_SendtoEcho/1250", "send_data echo 1250 B", 1.5},
         {"BM_Ours_RelayedEcho/172", "BM_Uclient_Relayed/172",
          "relayed echo 172 B (packet time)", 1.25},
         {"BM_Ours_RelayedEcho/1250", "BM_Uclient_Relayed/1250",
          "relayed echo 1250 B (packet time)", 1.25}},
        true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    g_manager->free_ports(g_plainPort.allocation);
    g_manager->free_ports(g_relayPort.allocation);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_plainPort.counter.reset();
    g_relayPort.counter.reset();
    g_manager.reset();
    Ostrel::ConnectionManager::destroy();
  }
  if (peer > 0) kill(peer, SIGTERM);
  if (server > 0) kill(server, SIGTERM);
  waitpid(peer, nullptr, 0);
  waitpid(server, nullptr, 0);
  std::string rm = std::string("rm -rf ") + dir;
  (void)system(rm.c_str());
  benchmark::Shutdown();
  return 0;
}
