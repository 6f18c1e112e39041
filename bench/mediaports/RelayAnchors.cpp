// Anchors for the media port benchmark that run in the same run as our cases:
// - a TURN client of our own, sending ChannelData through the same coturn to the
//   same echo as fast as its window allows (8 in flight, as ours), over UDP and
//   over TCP, the echoes taken on a thread of their own while the sender waits
//   on another, as ours: the time and the process CPU per relayed packet;
// - libnice's agent echoing through the same echo, with its loop on a thread of
//   its own delivering the echo and the caller waiting on another thread.
#include "RelayAnchors.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <glib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nice/agent.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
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

namespace {

constexpr uint32_t kCookie = 0x2112A442;
constexpr uint16_t kChannel = 0x4000;
constexpr int kWindow = 8;  // echoes in flight, as our stream case

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// ---- a minimal TURN client ---------------------------------------------------------

class StunWriter {
 public:
  StunWriter(uint16_t type, uint32_t id) : bytes_(20, 0) {
    put16(0, type);
    put32(4, kCookie);
    put32(8, id);
  }
  void attr(uint16_t type, const void* value, size_t length) {
    const size_t at = bytes_.size();
    bytes_.resize(at + 4 + ((length + 3) & ~size_t(3)), 0);
    put16(at, type);
    put16(at + 2, uint16_t(length));
    memcpy(&bytes_[at + 4], value, length);
    put16(2, uint16_t(bytes_.size() - 20));
  }
  void attr32(uint16_t type, uint32_t value) {
    const uint32_t v = htonl(value);
    attr(type, &v, 4);
  }
  // MESSAGE-INTEGRITY over everything before it, the length counting it.
  void integrity(const std::vector<uint8_t>& key) {
    const size_t at = bytes_.size();
    put16(2, uint16_t(at + 24 - 20));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned macLength = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), bytes_.data(), at, mac, &macLength);
    attr(0x0008, mac, 20);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void put16(size_t at, uint16_t v) {
    bytes_[at] = uint8_t(v >> 8);
    bytes_[at + 1] = uint8_t(v);
  }
  void put32(size_t at, uint32_t v) {
    put16(at, uint16_t(v >> 16));
    put16(at + 2, uint16_t(v));
  }
  std::vector<uint8_t> bytes_;
};

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The value of one attribute of a STUN message, empty when absent.
std::string findAttr(const std::vector<uint8_t>& m, uint16_t type) {
  size_t at = 20;
  while (at + 4 <= m.size()) {
    const uint16_t t = get16(&m[at]), length = get16(&m[at + 2]);
    if (at + 4 + length > m.size()) break;
    if (t == type) return std::string(reinterpret_cast<const char*>(&m[at + 4]), length);
    at += 4 + ((length + 3u) & ~3u);
  }
  return std::string();
}

class OwnTurnClient {
 public:
  OwnTurnClient(bool tcp, int serverPort, int peerPort) : tcp_(tcp) {
    fd_ = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    const sockaddr_in server = loopback(serverPort);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return;
    if (tcp) {
      int one = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ready_ = setUp(peerPort);
  }
  ~OwnTurnClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }

  bool sendData(const std::vector<uint8_t>& frame) {
    return ::send(fd_, frame.data(), frame.size(), 0) == ssize_t(frame.size());
  }
  // ChannelData frame of a payload (padded to 4 bytes over TCP).
  std::vector<uint8_t> frame(const std::vector<uint8_t>& payload) const {
    std::vector<uint8_t> f(4 + payload.size(), 0);
    f[0] = uint8_t(kChannel >> 8);
    f[1] = uint8_t(kChannel);
    f[2] = uint8_t(payload.size() >> 8);
    f[3] = uint8_t(payload.size());
    memcpy(&f[4], payload.data(), payload.size());
    if (tcp_) f.resize((f.size() + 3) & ~size_t(3), 0);
    return f;
  }
  // Reads until one ChannelData frame came back; false after the deadline.
  bool receiveData(int timeoutMs) {
    for (;;) {
      std::vector<uint8_t> m;
      if (!receive(m, timeoutMs)) return false;
      if (m.size() >= 4 && (m[0] & 0xC0) == 0x40) return true;
    }
  }

 private:
  bool setUp(int peerPort) {
    // Allocate: the first answer is the challenge with realm and nonce.
    std::vector<uint8_t> answer;
    StunWriter first(0x0003, ++id_);
    first.attr32(0x0019, 17u << 24);
    if (!exchange(first, answer)) return fail("no answer to the Allocate");
    realm_ = findAttr(answer, 0x0014);
    nonce_ = findAttr(answer, 0x0015);
    if (realm_.empty() || nonce_.empty()) return fail("no realm or nonce in the challenge");
    const std::string credentials = "u:" + realm_ + ":p";
    key_.resize(16);
    unsigned keyLength = 0;
    EVP_Digest(credentials.data(), credentials.size(), key_.data(), &keyLength, EVP_md5(), nullptr);
    StunWriter allocate(0x0003, ++id_);
    allocate.attr32(0x0019, 17u << 24);
    authenticate(allocate);
    if (!exchange(allocate, answer) || get16(answer.data()) != 0x0103) return fail("Allocate refused");
    // ChannelBind to the echo (it installs the permission too).
    StunWriter bind(0x0009, ++id_);
    bind.attr32(0x000C, uint32_t(kChannel) << 16);
    uint8_t peer[8] = {0, 1, 0, 0, 0, 0, 0, 0};
    const uint16_t xport = uint16_t(peerPort ^ (kCookie >> 16));
    const uint32_t xaddr = INADDR_LOOPBACK ^ kCookie;
    peer[2] = uint8_t(xport >> 8);
    peer[3] = uint8_t(xport);
    for (int i = 0; i < 4; ++i) peer[4 + i] = uint8_t(xaddr >> (24 - 8 * i));
    bind.attr(0x0012, peer, sizeof peer);
    authenticate(bind);
    if (!exchange(bind, answer) || get16(answer.data()) != 0x0109) return fail("ChannelBind refused");
    return true;
  }
  void authenticate(StunWriter& w) {
    w.attr(0x0006, "u", 1);
    w.attr(0x0014, realm_.data(), realm_.size());
    w.attr(0x0015, nonce_.data(), nonce_.size());
    w.integrity(key_);
  }
  bool exchange(const StunWriter& w, std::vector<uint8_t>& answer) {
    if (::send(fd_, w.bytes().data(), w.bytes().size(), 0) != ssize_t(w.bytes().size())) return false;
    while (receive(answer, 5000))
      if (answer.size() >= 20 && (answer[0] & 0xC0) == 0) return true;
    return false;
  }
  // One STUN message or ChannelData frame: a datagram, or framed on the stream.
  bool receive(std::vector<uint8_t>& m, int timeoutMs) {
    if (!tcp_) {
      m.resize(2048);
      if (!readable(timeoutMs)) return false;
      const ssize_t n = recv(fd_, m.data(), m.size(), 0);
      if (n <= 0) return false;
      m.resize(size_t(n));
      return true;
    }
    m.resize(4);
    if (!readExactly(m.data(), 4, timeoutMs)) return false;
    const size_t length = get16(&m[2]);
    const size_t rest = (m[0] & 0xC0) == 0x40 ? ((4 + length + 3) & ~size_t(3)) - 4 : 16 + length;
    m.resize(4 + rest);
    return readExactly(&m[4], rest, timeoutMs);
  }
  bool readable(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
  }
  bool readExactly(uint8_t* into, size_t n, int timeoutMs) {
    while (n > 0) {
      if (!readable(timeoutMs)) return false;
      const ssize_t got = recv(fd_, into, n, 0);
      if (got <= 0) return false;
      into += got;
      n -= size_t(got);
    }
    return true;
  }
  bool fail(const char* what) {
    error_ = what;
    return false;
  }

  bool tcp_;
  int fd_ = -1;
  bool ready_ = false;
  uint32_t id_ = 0x51000000;
  std::string realm_, nonce_, error_;
  std::vector<uint8_t> key_;
};

OwnTurnClient* g_turn[2] = {nullptr, nullptr};  // [UDP, TCP]

// The same stream as ours, in the same arrangement: the echoes are taken on a
// thread of their own, as ours arrive on the loop thread, and the sending thread
// waits for them there; each iteration one send, at most kWindow echoes
// outstanding; the run ends when the last echo is back.
void ownRelayedStream(benchmark::State& state, int transport) {
  OwnTurnClient* c = g_turn[transport];
  if (!c || !c->ready()) {
    state.SkipWithError(c ? c->error().c_str() : "no TURN client");
    return;
  }
  std::vector<uint8_t> payload(size_t(state.range(0)), 0x5a);
  payload[0] = 0x80;
  const std::vector<uint8_t> frame = c->frame(payload);
  std::mutex lock;
  std::condition_variable cond;
  long received = 0;
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      // A short wait, so that the thread sees the end of the run; a frame that
      // has begun to arrive is read whole.
      if (!c->receiveData(100)) continue;
      {
        std::lock_guard<std::mutex> g(lock);
        ++received;
      }
      cond.notify_one();
    }
  });
  const auto waitFor = [&](long n) {
    std::unique_lock<std::mutex> l(lock);
    return cond.wait_for(l, std::chrono::seconds(1), [&] { return received >= n; });
  };
  long sent = 0;
  bool ok = true;
  for (auto _ : state) {
    if (sent >= kWindow && !waitFor(sent - kWindow + 1)) {
      ok = false;
      state.SkipWithError("an echo did not come back");
      break;
    }
    if (!c->sendData(frame)) {
      ok = false;
      state.SkipWithError("send failed");
      break;
    }
    ++sent;
  }
  if (ok && !waitFor(sent)) state.SkipWithError("an echo did not come back");
  stop = true;
  receiver.join();
  state.SetItemsProcessed(state.iterations());
}
void BM_Own_RelayedUdpStream(benchmark::State& state) { ownRelayedStream(state, 0); }
void BM_Own_RelayedTcpStream(benchmark::State& state) { ownRelayedStream(state, 1); }

BENCHMARK(BM_Own_RelayedUdpStream)->Arg(172)->Arg(1250)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Own_RelayedTcpStream)->Arg(172)->Arg(1250)->UseRealTime()->MeasureProcessCPUTime();

// ---- libnice's agent echo ------------------------------------------------------------

class NiceEcho {
 public:
  explicit NiceEcho(int echoPort) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    agent_ = nice_agent_new(context_, NICE_COMPATIBILITY_RFC5245);
    g_object_set(agent_, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&NiceEcho::gathered), this);
    NiceAddress local;
    nice_address_init(&local);
    nice_address_set_from_string(&local, "127.0.0.1");
    nice_agent_add_local_address(agent_, &local);
    stream_ = nice_agent_add_stream(agent_, 1);
    nice_agent_attach_recv(agent_, stream_, 1, context_, &NiceEcho::received, this);
    if (stream_ == 0 || !nice_agent_gather_candidates(agent_, stream_)) return;
    {
      std::unique_lock<std::mutex> lock(lock_);
      if (!cond_.wait_for(lock, std::chrono::seconds(10), [&] { return gathered_; })) return;
    }
    // The echo as the selected remote candidate: no checks, it would only echo them.
    NiceCandidate* remote = nice_candidate_new(NICE_CANDIDATE_TYPE_HOST);
    remote->stream_id = stream_;
    remote->component_id = 1;
    remote->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    nice_address_set_from_string(&remote->addr, "127.0.0.1");
    nice_address_set_port(&remote->addr, guint(echoPort));
    ready_ = nice_agent_set_selected_remote_candidate(agent_, stream_, 1, remote);
    nice_candidate_free(remote);
  }
  ~NiceEcho() {
    if (agent_) {
      nice_agent_attach_recv(agent_, stream_, 1, context_, nullptr, nullptr);
      g_object_unref(agent_);
    }
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool ready() const { return ready_; }
  bool send(const std::vector<char>& packet) {
    return nice_agent_send(agent_, stream_, 1, guint(packet.size()), packet.data()) == int(packet.size());
  }
  // Blocks until more than `seen` echoes came back (false after a second).
  bool waitReceived(long seen) {
    std::unique_lock<std::mutex> lock(lock_);
    return cond_.wait_for(lock, std::chrono::seconds(1), [&] { return received_ > seen; });
  }
  long received() {
    std::lock_guard<std::mutex> lock(lock_);
    return received_;
  }

 private:
  static void gathered(NiceAgent*, guint, gpointer self) {
    auto* e = static_cast<NiceEcho*>(self);
    std::lock_guard<std::mutex> lock(e->lock_);
    e->gathered_ = true;
    e->cond_.notify_all();
  }
  static void received(NiceAgent*, guint, guint, guint, gchar*, gpointer self) {
    auto* e = static_cast<NiceEcho*>(self);
    {
      std::lock_guard<std::mutex> lock(e->lock_);
      ++e->received_;
    }
    e->cond_.notify_one();
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  bool ready_ = false;
  std::mutex lock_;
  std::condition_variable cond_;
  bool gathered_ = false;
  long received_ = 0;
};

NiceEcho* g_nice = nullptr;

// One round trip per iteration, as ours: send, then wait asleep for the echo.
void BM_Nice_AgentEcho(benchmark::State& state) {
  if (!g_nice || !g_nice->ready()) return state.SkipWithError("libnice agent not ready");
  std::vector<char> packet(size_t(state.range(0)), 0x5a);
  packet[0] = char(0x80);
  long seen = g_nice->received();
  for (auto _ : state) {
    if (!g_nice->send(packet)) return state.SkipWithError("nice_agent_send failed");
    if (!g_nice->waitReceived(seen)) return state.SkipWithError("an echo did not come back");
    ++seen;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Nice_AgentEcho)->Arg(172)->Arg(1250)->UseRealTime();

}  // namespace

namespace relayanchors {

void start(int turnPort, int echoPort) {
  g_turn[0] = new OwnTurnClient(false, turnPort, echoPort);
  g_turn[1] = new OwnTurnClient(true, turnPort, echoPort);
  g_nice = new NiceEcho(echoPort);
  std::printf("anchors: own TURN client over UDP %s, over TCP %s; libnice agent echo %s\n",
              g_turn[0]->ready() ? "ok" : g_turn[0]->error().c_str(),
              g_turn[1]->ready() ? "ok" : g_turn[1]->error().c_str(), g_nice->ready() ? "ok" : "missing");
}

void stop() {
  for (OwnTurnClient*& c : g_turn) {
    delete c;
    c = nullptr;
  }
  delete g_nice;
  g_nice = nullptr;
}

std::vector<tolqbench::RatioPair> pairs() {
  std::vector<tolqbench::RatioPair> p;
  for (const char* length : {"172", "1250"}) {
    const std::string l = length;
    p.emplace_back("BM_Ours_SendDataEcho/" + l, "BM_Nice_AgentEcho/" + l, "media port echo " + l + " B vs libnice agent",
                   1.0);
    for (const char* transport : {"Udp", "Tcp"}) {
      const std::string t = transport, name = t == "Udp" ? "UDP" : "TCP";
      p.emplace_back("BM_Ours_Relayed" + t + "Stream/" + l, "BM_Own_Relayed" + t + "Stream/" + l,
                     "relayed " + name + " " + l + " B, time per packet", 1.25, "at least 0.80x its packet rate");
      p.emplace_back("BM_Ours_Relayed" + t + "Stream/" + l, "BM_Own_Relayed" + t + "Stream/" + l,
                     "relayed " + name + " " + l + " B, process CPU per packet", 1.25);
      p.back().Cpu();
    }
  }
  return p;
}

}  // namespace relayanchors
