// Socket library hot paths beside their anchors, in one run:
// - SOCKLIB_UdpSendTo of 172 and 1250 bytes beside plain sendto on the same socket;
// - relayed sends (ChannelData, Send indication) of 172 and 1250 bytes beside
//   the same plain sendto;
// - a datagram reaching its task as NET_Recv_Ind beside a GSocket source
//   dispatched by a GMainContext on its own thread (100 datagrams a batch),
//   compared in the reading thread's CPU time.
//   Both do the same work: the library reads each datagram with its source and
//   hands its task (on the library's loop thread, the thread that read it) a
//   message of its own holding payload and source; the anchor reads each with
//   recvfrom into a sockaddr_storage and hands a consumer on its reading thread
//   a heap copy of payload and source, which the consumer owns and frees.
#include "../common/RatioReporter.h"
#include "cfg/applstrt.h"
#include "sockhandler/socklib.h"
#include "stunlib.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t SIG_RUN = 0x80000;
constexpr FsmAddr kLib{FSM_ID(FSMMOD_SOCKHANDLER, 0), 0};
constexpr int kBatch = 100;

std::mutex g_lock;
std::condition_variable g_cond;
std::function<void(FsmTask*)> g_fn;
bool g_ran = false;
std::atomic<int> g_received{0};
uint32_t g_id = NET_GLOBAL_SOCKET_ID_UNDEF;
int g_turnAnswers = 0;
int g_port = 0;

struct Priv {
  FsmStateJob state;
};

void client(FsmTask* t) {
  if (t->signal == SIG_RUN) {
    g_fn(t);
    std::lock_guard<std::mutex> lock(g_lock);
    g_ran = true;
    g_cond.notify_all();
  } else if (t->signal == NET_Connect_Cnf) {
    const NET_CONNECT_CNF* c = static_cast<const NET_CONNECT_CNF*>(fsm_msgData(t->msg));
    std::lock_guard<std::mutex> lock(g_lock);
    g_id = c->id.dwGlobal;
    g_port = NetAddr_getPort(&c->local);
    g_cond.notify_all();
  } else if (t->signal == NET_Turn_Allocate_Cnf || t->signal == NET_Turn_ChannelBind_Cnf) {
    std::lock_guard<std::mutex> lock(g_lock);
    ++g_turnAnswers;
    g_cond.notify_all();
  } else if (t->signal == NET_Recv_Ind) {
    if (g_received.fetch_add(1) + 1 == kBatch) {
      std::lock_guard<std::mutex> lock(g_lock);
      g_cond.notify_all();
    }
  }
}

void construct(FsmTask* t) {
  Priv* p = static_cast<Priv*>(calloc(1, sizeof(Priv)));
  p->state = client;
  t->privData = p;
}
void destruct(FsmTask* t) { free(t->privData); }
const SPEC_DESC kClient = {fsm_runStateJob, construct, destruct, nullptr, nullptr, nullptr, nullptr};
const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
const FsmSpecCfg kSpecies[] = {
    {SPEC_connhandler, &kClient, 1, &kOne},
    {FSM_ID(FSMMOD_SOCKHANDLER, 0), &sockhandler_specDesc, 1, &kOne},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

void runInClient(std::function<void(FsmTask*)> fn) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_fn = std::move(fn);
    g_ran = false;
  }
  MsgBuf* buf = sys_getBufFor(FsmAddr{SPEC_connhandler, 0}, 0);
  sys_postMsg(sys_getGlobData(), SIG_RUN, SPEC_connhandler, 0, SPEC_connhandler, 0, buf);
  std::unique_lock<std::mutex> lock(g_lock);
  g_cond.wait(lock, [] { return g_ran; });
}

// The runtime with one bound UDP socket of the library on 127.0.0.1.
struct Library {
  Library() {
    fsmcfg_setSpeciesConfig(kSpecies);
    start_zul_icemodule();
    g_id = NET_GLOBAL_SOCKET_ID_UNDEF;
    runInClient([](FsmTask* t) {
      NetAddr any;
      NetAddr_initAsIPv4(&any, 0x7f000001, 0, NET_PROTO_UDP);
      SockOpts opts;
      SockOpts_init(&opts);
      SockOpts_setRecvBufSize(&opts, 1 << 20);
      sockhandler_listen_req(t, kLib, 1, &any, &opts);
    });
    std::unique_lock<std::mutex> lock(g_lock);
    g_cond.wait(lock, [] { return g_id != NET_GLOBAL_SOCKET_ID_UNDEF; });
    lib = sockhandler_libraryOf(sys_getSpecDesc(sys_getGlobData(), kLib.specId)->indInfo[0].privData);
  }
  ~Library() {
    stop_zul_icemodule();
    fsmcfg_setSpeciesConfig(nullptr);
  }
  SocklibCtx* lib = nullptr;
};

int sinkSocket(sockaddr_in* addr) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *addr = a;
  return fd;
}

// A reader that empties the sink, so the sends never meet a full queue.
struct Drain {
  explicit Drain(int fd) : fd(fd), thread([this] {
    char buf[2048];
    while (!stop)
      if (recv(this->fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) usleep(50);
  }) {}
  ~Drain() {
    stop = true;
    thread.join();
  }
  int fd;
  std::atomic<bool> stop{false};
  std::thread thread;
};

void BM_Ours_UdpSendTo(benchmark::State& state) {
  Library library;
  sockaddr_in to;
  int sink = sinkSocket(&to);
  Drain drain(sink);
  NetAddr dest;
  NetAddr_initAsIPv4(&dest, 0x7f000001, ntohs(to.sin_port), NET_PROTO_UDP);
  std::vector<uint8_t> data(size_t(state.range(0)), 0x42);
  for (auto _ : state) {
    if (!SOCKLIB_UdpSendTo(library.lib, g_id, data.data(), uint32_t(data.size()), 0, &dest, false))
      state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
  close(sink);
}
BENCHMARK(BM_Ours_UdpSendTo)->Arg(172)->Arg(1250)->UseRealTime();

void BM_Plain_SendTo(benchmark::State& state) {
  Library library;
  sockaddr_in to;
  int sink = sinkSocket(&to);
  Drain drain(sink);
  int fd = g_socket_get_fd(library.lib->map.slots[g_id].sock);
  std::vector<uint8_t> data(size_t(state.range(0)), 0x42);
  for (auto _ : state) {
    if (sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
  close(sink);
}
BENCHMARK(BM_Plain_SendTo)->Arg(172)->Arg(1250)->UseRealTime();

// Answers one request read from the fake relay with a bare success of type.
void answerOne(int server, uint16_t type, bool allocation) {
  uint8_t req[600];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(server, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len);
  StunMsg r;
  if (n <= 0 || !stunlib_DecodeMessage(req, size_t(n), &r, nullptr, nullptr, false)) return;
  StunMsg a;
  memset(&a, 0, sizeof a);
  a.msgHdr.msgType = type;
  a.msgHdr.id = r.msgHdr.id;
  if (allocation) {
    a.hasXorRelayAddress = a.hasXorMappedAddress = a.hasLifetime = true;
    a.xorRelayAddress.familyType = a.xorMappedAddress.familyType = STUN_ADDR_IPv4Family;
    a.lifetime.value = 600;
  }
  uint8_t out[300];
  uint32_t m = stunlib_encodeMessage(&a, out, sizeof out, nullptr, 0, nullptr, false);
  sendto(server, out, m, 0, reinterpret_cast<sockaddr*>(&from), len);
}

void waitTurnAnswers(int n) {
  std::unique_lock<std::mutex> lock(g_lock);
  g_cond.wait_for(lock, std::chrono::seconds(5), [n] { return g_turnAnswers >= n; });
}

// Relayed sends through a scripted relay: a Send indication, or ChannelData
// once a channel is bound; beside BM_Plain_SendTo of the same payload.
void relayedSends(benchmark::State& state, bool channel) {
  Library library;
  sockaddr_in relay;
  int server = sinkSocket(&relay);
  g_turnAnswers = 0;
  static std::string text;
  text = "127.0.0.1:" + std::to_string(ntohs(relay.sin_port));
  runInClient([](FsmTask* t) {
    sockstun_turnInit();
    sockhandler_turn_allocate_req(t, kLib, g_id, text.c_str(), "u", "p", false, false, 0, 0, false);
  });
  answerOne(server, STUN_MSG_AllocateResponseMsg, true);
  waitTurnAnswers(1);
  static NetAddr peer;
  NetAddr_initAsIPv4(&peer, 0x7f000001, 9, NET_PROTO_UDP);
  if (channel) {
    runInClient([](FsmTask* t) { sockhandler_turn_channel_bind_req(t, kLib, g_id, &peer); });
    answerOne(server, STUN_MSG_ChannelBindResponseMsg, false);
    waitTurnAnswers(2);
  } else {
    runInClient([](FsmTask* t) { sockhandler_turn_enable(t, kLib, g_id, true); });
  }
  Drain drain(server);
  std::vector<uint8_t> data(size_t(state.range(0)), 0x42);
  for (auto _ : state) {
    if (!SOCKLIB_UdpSendTo(library.lib, g_id, data.data(), uint32_t(data.size()), 0, &peer, true))
      state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
  runInClient([](FsmTask*) { sockstun_turnTerm(); });
  close(server);
}

void BM_Ours_TurnChannelData(benchmark::State& state) { relayedSends(state, true); }
BENCHMARK(BM_Ours_TurnChannelData)->Arg(172)->Arg(1250)->UseRealTime();
void BM_Ours_TurnSendIndication(benchmark::State& state) { relayedSends(state, false); }
BENCHMARK(BM_Ours_TurnSendIndication)->Arg(172)->Arg(1250)->UseRealTime();

pid_t threadId() { return pid_t(syscall(SYS_gettid)); }

// How often the thread has slept so far (its voluntary switches). Each sleep of
// the reading thread amid a batch makes one send wake it, and those wake-ups
// set the batch's time more than the reader's own work does.
long sleepsOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) return atol(line.c_str() + 24);
  return 0;
}

void countSleeps(benchmark::State& state, long before, long after) {
  state.counters["reader_sleeps_per_datagram"] =
      benchmark::Counter(double(after - before) / double(state.iterations() * kBatch));
}

double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A batch's time is the reading thread's CPU time (reading, the message, the
// task's handler: what bringing a datagram to its task costs). Its wall time
// follows the sender instead: a reader that sleeps between datagrams makes
// each next sendto wake it, and a cheaper reader sleeps more. The wall time
// per datagram is shown beside.
class ReaderClock {
public:
  ReaderClock(benchmark::State& state, clockid_t reader) : state_(state), reader_(reader) {}
  void start() {
    cpu0_ = cpuSeconds(reader_);
    wall0_ = std::chrono::steady_clock::now();
  }
  void stop() {
    state_.SetIterationTime(cpuSeconds(reader_) - cpu0_);
    wall_ += std::chrono::steady_clock::now() - wall0_;
  }
  void report() {
    state_.counters["wall_ns_per_datagram"] = benchmark::Counter(
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(wall_).count()) /
        double(state_.iterations() * kBatch));
  }

private:
  benchmark::State& state_;
  clockid_t reader_;
  double cpu0_ = 0;
  std::chrono::steady_clock::time_point wall0_;
  std::chrono::steady_clock::duration wall_{};
};

void sendBatch(int fd, const sockaddr_in& to, size_t size) {
  static std::vector<uint8_t> data(2048, 0x17);
  for (int i = 0; i < kBatch; ++i) sendto(fd, data.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void BM_Ours_RecvInd(benchmark::State& state) {
  Library library;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(g_port));
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  static pid_t reader;
  static clockid_t readerClock;
  runInClient([](FsmTask*) {
    reader = threadId();
    pthread_getcpuclockid(pthread_self(), &readerClock);
  });
  const long sleeps = sleepsOf(reader);
  ReaderClock clock(state, readerClock);
  for (auto _ : state) {
    g_received = 0;
    clock.start();
    sendBatch(sender, to, size_t(state.range(0)));
    std::unique_lock<std::mutex> lock(g_lock);
    if (!g_cond.wait_for(lock, std::chrono::seconds(5), [] { return g_received >= kBatch; }))
      state.SkipWithError("datagrams lost");
    clock.stop();
  }
  clock.report();
  countSleeps(state, sleeps, sleepsOf(reader));
  state.SetItemsProcessed(state.iterations() * kBatch);
  close(sender);
}
BENCHMARK(BM_Ours_RecvInd)->Arg(172)->UseManualTime();

// What the anchor hands on: its own copy of the payload and the source, as a
// NET_Recv_Ind carries them.
struct Datagram {
  sockaddr_storage from;
  socklen_t fromLen;
  size_t length;
  uint8_t data[1];
};

struct Bare {
  GSocket* sock;
  void (*consume)(Bare*, Datagram*);
  std::atomic<int> count{0};
};

// The consumer owns the datagram; an out-of-line call, as a task's handler is.
__attribute__((noinline)) void bareConsume(Bare* bare, Datagram* d) {
  benchmark::DoNotOptimize(d->data[0]);
  free(d);
  if (bare->count.fetch_add(1) + 1 == kBatch) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_cond.notify_all();
  }
}

// Each datagram read with its source (a plain sockaddr, no address object) and
// handed to the consumer on the reading thread, where the socket library's
// indication is handled too.
gboolean bareReady(GSocket* sock, GIOCondition, gpointer data) {
  Bare* bare = static_cast<Bare*>(data);
  const int fd = g_socket_get_fd(sock);
  uint8_t buf[2048];
  for (;;) {
    sockaddr_storage from;
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) break;
    Datagram* d = static_cast<Datagram*>(malloc(offsetof(Datagram, data) + size_t(n)));
    d->from = from;
    d->fromLen = fromLen;
    d->length = size_t(n);
    memcpy(d->data, buf, size_t(n));
    bare->consume(bare, d);
  }
  return G_SOURCE_CONTINUE;
}

void BM_Glib_SocketSource(benchmark::State& state) {
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, TRUE);
  Bare bare;
  bare.consume = bareConsume;
  benchmark::DoNotOptimize(bare.consume);
  bare.sock = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
  g_socket_set_blocking(bare.sock, FALSE);
  GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* at = g_inet_socket_address_new(lo, 0);
  g_socket_bind(bare.sock, at, FALSE, nullptr);
  int size = 1 << 20;
  setsockopt(g_socket_get_fd(bare.sock), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  GSource* src = g_socket_create_source(bare.sock, G_IO_IN, nullptr);
  g_source_set_callback(src, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(bareReady)), &bare, nullptr);
  g_source_attach(src, ctx);
  std::atomic<pid_t> reader{0};
  clockid_t readerClock{};
  std::thread runner([loop, &reader, &readerClock] {
    pthread_getcpuclockid(pthread_self(), &readerClock);
    reader = threadId();
    g_main_loop_run(loop);
  });
  while (reader == 0) std::this_thread::yield();
  GSocketAddress* local = g_socket_get_local_address(bare.sock, nullptr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local)));
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  const long sleeps = sleepsOf(reader);
  ReaderClock clock(state, readerClock);
  for (auto _ : state) {
    bare.count = 0;
    clock.start();
    sendBatch(sender, to, size_t(state.range(0)));
    std::unique_lock<std::mutex> lock(g_lock);
    if (!g_cond.wait_for(lock, std::chrono::seconds(5), [&] { return bare.count >= kBatch; }))
      state.SkipWithError("datagrams lost");
    clock.stop();
  }
  clock.report();
  countSleeps(state, sleeps, sleepsOf(reader));
  state.SetItemsProcessed(state.iterations() * kBatch);
  close(sender);
  g_main_loop_quit(loop);
  g_main_context_wakeup(ctx);
  runner.join();
  g_source_destroy(src);
  g_source_unref(src);
  g_object_unref(local);
  g_object_unref(at);
  g_object_unref(lo);
  g_object_unref(bare.sock);
  g_main_loop_unref(loop);
  g_main_context_unref(ctx);
}
BENCHMARK(BM_Glib_SocketSource)->Arg(172)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  initializeInterleaved(argc, argv);
  tolqbench::RatioReporter reporter(
      std::vector<tolqbench::RatioPair>{
          {"BM_Ours_UdpSendTo/172", "BM_Plain_SendTo/172", "SOCKLIB_UdpSendTo 172 B", 1.2},
          {"BM_Ours_UdpSendTo/1250", "BM_Plain_SendTo/1250", "SOCKLIB_UdpSendTo 1250 B", 1.2},
          {"BM_Ours_RecvInd/172", "BM_Glib_SocketSource/172", "datagram to its task as NET_Recv_Ind 172 B, reading thread's CPU", 1.0},
          {"BM_Ours_TurnChannelData/172", "BM_Plain_SendTo/172", "sockTurn_sendto ChannelData 172 B", 1.2},
          {"BM_Ours_TurnChannelData/1250", "BM_Plain_SendTo/1250", "sockTurn_sendto ChannelData 1250 B", 1.2},
          {"BM_Ours_TurnSendIndication/172", "BM_Plain_SendTo/172", "sockTurn_sendto Send indication 172 B", 1.2},
          {"BM_Ours_TurnSendIndication/1250", "BM_Plain_SendTo/1250", "sockTurn_sendto Send indication 1250 B", 1.5}},
                                    true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
