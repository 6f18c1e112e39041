// The TURN client against coturn over UDP, TCP and TLS, started here on
// loopback in the test's own network namespace with turnutils_peer echoing:
// the 401 then authenticated Allocate, a 438 on the refresh at half of a short
// lifetime, 486 on a second allocation over the quota, 300 to another server,
// permissions, channels, media both ways, release.
#include "sockhandler/turnclient.h"
#include "TestPki.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

enum Kind { UDP, TCP, TLS };
std::string hex(unsigned v) {
  char b[16];
  snprintf(b, sizeof b, "%04x", v);
  return b;
}
const char* kindName(Kind k) { return k == UDP ? "udp" : (k == TCP ? "tcp" : "tls"); }

sockaddr_in v4(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// One path to a TURN server: a datagram socket, a TCP stream or TLS over it.
// Frames come out whole: a datagram, or a STUN message or a padded
// ChannelData frame cut from the stream.
class Link {
 public:
  ~Link() { close(); }
  bool open(Kind kind, const sockaddr_in& server, const std::string& caFile) {
    close();
    kind_ = kind;
    server_ = server;
    fd_ = socket(AF_INET, kind == UDP ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    if (kind == UDP) {
      sockaddr_in any = v4("127.0.0.1", 0);
      return bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    }
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return false;
    if (kind == TCP) return true;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_ || SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) return false;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }
  void close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
    in_.clear();
  }
  bool send(const uint8_t* data, size_t len) {
    if (kind_ == UDP)
      return sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) == ssize_t(len);
    if (kind_ == TLS) return SSL_write(ssl_, data, int(len)) == int(len);
    return write(fd_, data, len) == ssize_t(len);
  }
  // The next frame within ms milliseconds.
  bool next(std::vector<uint8_t>* frame, int ms) {
    if (take(frame)) return true;
    if (!(ssl_ && SSL_pending(ssl_) > 0)) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return false;
    }
    uint8_t buf[4096];
    socklen_t srcLen = sizeof source_;
    const ssize_t n = kind_ == TLS ? SSL_read(ssl_, buf, sizeof buf)
                      : kind_ == UDP ? recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&source_), &srcLen)
                                     : recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    if (kind_ == UDP) {
      frame->assign(buf, buf + n);
      return true;
    }
    in_.insert(in_.end(), buf, buf + n);
    return take(frame);
  }
  // Bytes on the wire of the last frames cut from the stream are not kept;
  // the sizes that matter are those the client sends.
  int fd() const { return fd_; }
  // The last datagram's source; none on a stream.
  const sockaddr* source() const { return kind_ == UDP ? reinterpret_cast<const sockaddr*>(&source_) : nullptr; }

 private:
  bool take(std::vector<uint8_t>* frame) {
    if (kind_ == UDP || in_.size() < 4) return false;
    size_t total;
    if (in_[0] >= 0x40 && in_[0] <= 0x7f) {
      const size_t len = size_t(in_[2]) << 8 | in_[3];
      total = 4 + ((len + 3) & ~size_t(3));
    } else {
      if (in_.size() < 20) return false;
      total = 20 + (size_t(in_[2]) << 8 | in_[3]);
    }
    if (in_.size() < total) return false;
    frame->assign(in_.begin(), in_.begin() + long(total));
    in_.erase(in_.begin(), in_.begin() + long(total));
    return true;
  }
  Kind kind_ = UDP;
  int fd_ = -1;
  sockaddr_in server_{};
  sockaddr_in source_{};
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::vector<uint8_t> in_;
};

struct Server {
  int port, tlsPort;
};
// A: a lifetime of 8 s and nonces stale after 3 s; B: one allocation per
// user; C: redirects every allocation to A.
const Server kA{3478, 5349}, kB{4478, 6349}, kC{5478, 7349};

std::vector<TurnCallBackData> g_results;
void resultCb(void*, TurnCallBackData* d) { g_results.push_back(*d); }

Link g_links[2];
Kind g_kind = UDP;
std::string g_ca;
std::vector<uint16_t> g_sentTypes;
std::vector<size_t> g_sentSizes;
std::vector<sockaddr_in> g_redirects;

// The client's send function: the handle picks the link; a redirect moves
// the link to the new server.
void sendFunc(int handle, const uint8_t* buf, int len, const sockaddr* dest, void*, bool redirect) {
  Link& link = g_links[handle];
  if (redirect) {
    const sockaddr_in to = *reinterpret_cast<const sockaddr_in*>(dest);
    g_redirects.push_back(to);
    if (!link.open(g_kind, to, g_ca)) return;
  }
  g_sentTypes.push_back(uint16_t(buf[0] << 8 | buf[1]));
  g_sentSizes.push_back(size_t(len));
  link.send(buf, size_t(len));
}

class TurnTransports : public ::testing::TestWithParam<Kind> {
 protected:
  static void SetUpTestSuite() {
    pki_.reset(new testpki::Pki);
    ASSERT_TRUE(pki_->ok());
    ASSERT_TRUE(pki_->leaf("turn", "127.0.0.1", "IP:127.0.0.1"));
    g_ca = pki_->path("ca.pem");
    servers_.emplace_back(start(kA, "50000", "51999", {"--max-allocate-lifetime=8", "--stale-nonce=3"}));
    // One user per transport: a released UDP allocation still counts until
    // its session times out.
    servers_.emplace_back(start(kB, "52000", "53999",
                                {"--user-quota=1", "--user", "udp:p", "--user", "tcp:p", "--user", "tls:p"}));
    servers_.emplace_back(start(kC, "54000", "55999",
                                {"--alternate-server=127.0.0.1:3478", "--tls-alternate-server=127.0.0.1:5349"}));
    for (auto& s : servers_) {
      ASSERT_TRUE(s->waitFor("Total General servers")) << s->output();
      s->keepReading();
    }
    peer_.reset(new testpki::Child({"turnutils_peer", "-L", "127.0.0.1", "-p", "3480"}));
    // Media sent before the echo peer is bound would be relayed to a closed port.
    ASSERT_TRUE(testpki::waitUdpBound(3480));
  }
  static std::unique_ptr<testpki::Child> start(const Server& s, const char* minPort, const char* maxPort,
                                               std::vector<std::string> extra) {
    const std::string dir = pki_->dir();
    std::vector<std::string> args = {"turnserver", "-n", "--lt-cred-mech", "--user", "u:p", "--realm", "r",
                                     "--listening-ip", "127.0.0.1", "--relay-ip", "127.0.0.1",
                                     "--allow-loopback-peers", "--no-dtls", "--no-cli", "--no-rfc5780",
                                     "--listening-port", std::to_string(s.port), "--tls-listening-port",
                                     std::to_string(s.tlsPort), "--min-port", minPort, "--max-port", maxPort,
                                     "--cert", dir + "/turn.pem", "--pkey", dir + "/turn.key", "--log-file", "stdout",
                                     "--simple-log", "--userdb", dir + "/turndb" + std::to_string(s.port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::unique_ptr<testpki::Child>(new testpki::Child(args));
  }
  static void TearDownTestSuite() {
    peer_.reset();
    servers_.clear();
    pki_.reset();
  }
  void SetUp() override {
    g_kind = GetParam();
    g_results.clear();
    g_sentTypes.clear();
    g_sentSizes.clear();
    g_redirects.clear();
    errors.clear();
    ASSERT_TRUE(turnclient_init(0, 50, 50, nullptr, false, "rumb"));
  }
  void TearDown() override {
    // A failure under load is read from what both sides saw, not guessed at.
    if (HasFailure()) {
      std::string sentText, errorText, resultText;
      for (uint16_t t : g_sentTypes) sentText += " 0x" + hex(t);
      for (int e : errors) errorText += " " + std::to_string(e);
      for (const TurnCallBackData& r : g_results) resultText += " " + std::to_string(int(r.turnResult));
      ADD_FAILURE() << "sent:" << sentText << "\nerror responses:" << errorText << "\nresults:" << resultText
                    << "\n--- servers:\n" << servers_[0]->output() << servers_[1]->output()
                    << servers_[2]->output();
    }
    turnclient_shutdown(0);
    for (Link& l : g_links) l.close();
  }
  sockaddr_in serverOf(const Server& s) { return v4("127.0.0.1", g_kind == TLS ? s.tlsPort : s.port); }
  int allocate(int handle, const Server& s, const char* user = "u") {
    sockaddr_in server = serverOf(s);
    if (!g_links[handle].open(g_kind, server, g_ca)) return -1;
    return startAllocateTransaction(0, nullptr, reinterpret_cast<sockaddr*>(&server), user, "p", handle, AF_INET,
                                    sendFunc, nullptr, resultCb, &data, false, false, 0, 0, g_kind != UDP);
  }
  // Runs the client: responses go to it (their error codes noted), other
  // frames to other; ticks every 50 ms.
  bool pump(std::function<bool()> until, int seconds = 15,
            std::function<void(const std::vector<uint8_t>&)> other = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (!until()) {
      auto now = std::chrono::steady_clock::now();
      if (now > deadline) return false;
      if (now >= nextTick) {
        turnclient_tick(0);
        nextTick += std::chrono::milliseconds(50);
      }
      for (Link& link : g_links) {
        if (link.fd() < 0) continue;
        std::vector<uint8_t> f;
        if (!link.next(&f, 5)) continue;
        bool msft = false;
        StunMsg m;
        if (stunlib_isStunMsg(f.data(), f.size(), &msft) &&
            stunlib_DecodeMessage(f.data(), f.size(), &m, nullptr, nullptr, false) &&
            stunlib_isResponse(m.msgHdr.msgType)) {
          if (m.hasErrorCode) errors.push_back(m.errorCode.errorClass * 100 + m.errorCode.number);
          turnclient_handleResponse(0, -1, &m, f.data(), f.size(), link.source());
        } else if (other) {
          other(f);
        }
      }
    }
    return true;
  }
  bool resultIs(size_t i, TurnResult r) { return g_results.size() > i && g_results[i].turnResult == r; }
  bool sawError(int code) { return std::find(errors.begin(), errors.end(), code) != errors.end(); }
  bool sent(uint16_t type) { return std::find(g_sentTypes.begin(), g_sentTypes.end(), type) != g_sentTypes.end(); }

  static std::unique_ptr<testpki::Pki> pki_;
  static std::vector<std::unique_ptr<testpki::Child>> servers_;
  static std::unique_ptr<testpki::Child> peer_;
  TurnCallBackData data{};
  std::vector<int> errors;
};

std::unique_ptr<testpki::Pki> TurnTransports::pki_;
std::vector<std::unique_ptr<testpki::Child>> TurnTransports::servers_;
std::unique_ptr<testpki::Child> TurnTransports::peer_;

TEST_P(TurnTransports, AllocateRelayRefreshThroughStaleNonceAndRelease) {
  const int inst = allocate(0, kA);
  ASSERT_EQ(inst, 0);
  ASSERT_TRUE(pump([] { return !g_results.empty(); }));
  ASSERT_TRUE(resultIs(0, TurnResult_AllocOk));
  EXPECT_TRUE(sawError(401));
  // The first Allocate and the authenticated one (a slow answer over UDP may
  // add retransmissions of either).
  EXPECT_GE(std::count(g_sentTypes.begin(), g_sentTypes.end(), STUN_MSG_AllocateRequestMsg), 2);

  sockaddr_in peer = v4("127.0.0.1", 3480);
  const sockaddr* peers[] = {reinterpret_cast<sockaddr*>(&peer)};
  ASSERT_TRUE(turnclient_createPermission(0, inst, 1, peers));
  ASSERT_TRUE(pump([] { return g_results.size() >= 2; }));
  EXPECT_TRUE(resultIs(1, TurnResult_CreatePermissionOk));

  uint8_t payload[160];
  memset(payload, 0x5a, sizeof payload);
  bool gotData = false, gotChannel = false;
  auto other = [&](const std::vector<uint8_t>& f) {
    StunMsg m;
    if (f.size() >= 20 && stunlib_DecodeMessage(f.data(), f.size(), &m, nullptr, nullptr, false) &&
        m.msgHdr.msgType == STUN_MSG_DataIndicationMsg) {
      EXPECT_EQ(m.xorPeerAddress[0].port, 3480);
      gotData = m.data.dataLen == 160 && memcmp(m.data.pData, payload, 160) == 0;
    } else if (f.size() >= 4 && stunlib_isChannelData(f.data())) {
      uint16_t ch = 0, len = 0;
      stunlib_decodeChannelDataHeader(&ch, &len, f.data());
      gotChannel = ch == 0x4000 && len == 160 && memcmp(f.data() + 4, payload, 160) == 0;
    }
  };
  // Media as a Send indication of 196 bytes; the echo comes back from the peer.
  uint8_t out[400];
  const uint32_t n = turnclient_encodeSendIndication(out, payload, sizeof out, sizeof payload,
                                                     reinterpret_cast<sockaddr*>(&peer), false, 0, inst);
  ASSERT_EQ(n, 196u);
  ASSERT_TRUE(g_links[0].send(out, n));
  ASSERT_TRUE(pump([&] { return gotData; }, 10, other));

  ASSERT_TRUE(turnclient_bindChannel(0, inst, 0x4000, reinterpret_cast<sockaddr*>(&peer)));
  ASSERT_TRUE(pump([] { return g_results.size() >= 3; }));
  EXPECT_TRUE(resultIs(2, TurnResult_ChanBindOk));
  uint8_t chan[164];
  stunlib_encodeChannelDataHeader(0x4000, 160, chan);
  memcpy(chan + 4, payload, 160);
  ASSERT_TRUE(g_links[0].send(chan, sizeof chan));
  ASSERT_TRUE(pump([&] { return gotChannel; }, 10, other));

  // The refresh goes at half the 8 s lifetime, after the nonce went stale: a
  // 438, the refresh again with the new nonce, nothing reported.
  const size_t before = g_results.size();
  pump([] { return false; }, 9, other);
  EXPECT_TRUE(sent(STUN_MSG_RefreshRequestMsg));
  EXPECT_TRUE(sawError(438));
  EXPECT_EQ(g_results.size(), before);
  EXPECT_EQ(turnclient_instanceState(0, inst), TURN_STATE_Allocated);
  // Past the first lifetime the channel still carries media.
  gotChannel = false;
  ASSERT_TRUE(g_links[0].send(chan, sizeof chan));
  ASSERT_TRUE(pump([&] { return gotChannel; }, 10, other));

  turnclient_release(0, inst);
  ASSERT_TRUE(pump([&] { return g_results.size() > before; }));
  EXPECT_TRUE(resultIs(before, TurnResult_RelayReleaseComplete));
}

TEST_P(TurnTransports, SecondAllocationOverTheQuotaIsRefused) {
  const int first = allocate(0, kB, kindName(g_kind));
  ASSERT_GE(first, 0);
  ASSERT_TRUE(pump([] { return !g_results.empty(); }));
  ASSERT_TRUE(resultIs(0, TurnResult_AllocOk));
  const int second = allocate(1, kB, kindName(g_kind));
  ASSERT_GE(second, 0);
  ASSERT_NE(second, first);
  ASSERT_TRUE(pump([] { return g_results.size() >= 2; }));
  EXPECT_TRUE(resultIs(1, TurnResult_AllocQuotaReached));
  EXPECT_EQ(g_results[1].instance, second);
  EXPECT_TRUE(sawError(486));
  turnclient_release(0, first);
  ASSERT_TRUE(pump([] { return g_results.size() >= 3; }));
  EXPECT_TRUE(resultIs(2, TurnResult_RelayReleaseComplete));
}

TEST_P(TurnTransports, RedirectedToTheAlternateServer) {
  const int inst = allocate(0, kC);
  ASSERT_GE(inst, 0);
  ASSERT_TRUE(pump([] { return !g_results.empty(); }));
  ASSERT_TRUE(resultIs(0, TurnResult_AllocOk));
  EXPECT_TRUE(sawError(300));
  ASSERT_EQ(g_redirects.size(), 1u);
  EXPECT_EQ(ntohs(g_redirects[0].sin_port), g_kind == TLS ? kA.tlsPort : kA.port);
  const auto* active = reinterpret_cast<const sockaddr_in*>(&g_results[0].activeTurnServerAddr);
  EXPECT_EQ(ntohs(active->sin_port), g_kind == TLS ? kA.tlsPort : kA.port);
  turnclient_release(0, inst);
  ASSERT_TRUE(pump([] { return g_results.size() >= 2; }));
  EXPECT_TRUE(resultIs(1, TurnResult_RelayReleaseComplete));
}

INSTANTIATE_TEST_SUITE_P(Transports, TurnTransports, ::testing::Values(UDP, TCP, TLS),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(kindName(i.param)); });

}  // namespace
