// The TURN client against coturn's turnserver over UDP, with turnutils_peer
// echoing, both started here on loopback in the test's own network namespace.
#include "sockhandler/turnclient.h"
#include "TestPki.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Drives the TURN client through one whole allocation against a live coturn: allocate, permit a
// peer, relay media both ways as indications and as ChannelData, release. The suite starts the
// server and the echo peer once, while each test gets its own client context and socket. pump is
// the client's only source of ticks and responses, so nothing moves unless a test is inside it.
// Results arrive through resultCb in g_results, and the test waits for that list to grow before it
// checks the next entry.
std::vector<TurnCallBackData> g_results;
// Copies the struct: the client wipes and refills the same TurnCallBackData for each report, so
// keeping the pointer would leave just the latest result.
void resultCb(void*, TurnCallBackData* d) { g_results.push_back(*d); }

// The address length is that of an IPv4 socket address, so this suits only AF_INET servers. The
// redirect flag is ignored because the one server here names no alternate.
void sendFunc(int fd, const uint8_t* buf, int len, const sockaddr* dest, void*, bool) {
  sendto(fd, buf, size_t(len), 0, dest, sizeof(sockaddr_in));
}

sockaddr_in v4(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

class Coturn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ostrel-turn-XXXXXX";
    dir_ = mkdtemp(tmpl);
    server_.reset(new testpki::Child({"turnserver", "-n", "--lt-cred-mech", "--user", "u:p", "--realm", "r",
                                      "--listening-ip", "127.0.0.1", "--relay-ip", "127.0.0.1",
                                      "--allow-loopback-peers", "--no-tls", "--no-dtls", "--no-cli", "--log-file",
                                      "stdout", "--simple-log", "--userdb", dir_ + "/turndb"}));
    ASSERT_TRUE(server_->waitFor("Total General servers")) << server_->output();
    peer_.reset(new testpki::Child({"turnutils_peer", "-L", "127.0.0.1", "-p", "3480"}));
    // Media sent before the echo peer is bound would be relayed to a closed port.
    ASSERT_TRUE(testpki::waitUdpBound(3480));
  }
  static void TearDownTestSuite() {
    // Both processes end before the directory goes, since the server keeps its user database in
    // it.
    peer_.reset();
    server_.reset();
    testpki::sh("rm -rf " + dir_);
  }
  void SetUp() override {
    g_results.clear();
    // The 50 ms tick given here has to match the pace at which pump calls turnclient_tick, or the
    // client's timers run fast or slow.
    ASSERT_TRUE(turnclient_init(0, 50, 50, nullptr, false, "rumb"));
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = v4("127.0.0.1", 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  }
  void TearDown() override {
    // Drops the context with its instances, so the next SetUp starts from an empty one and the
    // first handle is 0 again.
    turnclient_shutdown(0);
    close(fd);
  }
  // Runs the client: responses go to it, everything else to other; ticks every 50 ms.
  bool pump(std::function<bool()> until, int seconds = 15, std::function<void(const uint8_t*, size_t)> other = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (!until()) {
      auto now = std::chrono::steady_clock::now();
      if (now > deadline) return false;
      if (now >= nextTick) {
        turnclient_tick(0);
        // Advanced by a fixed step, not from the current time, so a late pass is made up by ticks
        // on the following passes.
        nextTick += std::chrono::milliseconds(50);
      }
      pollfd p{fd, POLLIN, 0};
      // A short wait, so that the loop comes back for the next tick even when nothing arrives.
      if (poll(&p, 1, 10) <= 0) continue;
      uint8_t buf[2048];
      sockaddr_in src{};
      socklen_t srcLen = sizeof src;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &srcLen);
      if (n <= 0) continue;
      bool msft = false;
      StunMsg m;
      if (stunlib_isStunMsg(buf, size_t(n), &msft) &&
          stunlib_DecodeMessage(buf, size_t(n), &m, nullptr, nullptr, false) && stunlib_isResponse(m.msgHdr.msgType)) {
        // With -1 the client finds the instance by transaction ID; the source goes along because
        // it accepts answers only from its server.
        turnclient_handleResponse(0, -1, &m, buf, size_t(n), reinterpret_cast<sockaddr*>(&src));
      } else if (other) {
        other(buf, size_t(n));
      }
    }
    return true;
  }
  bool resultIs(size_t i, TurnResult r) { return g_results.size() > i && g_results[i].turnResult == r; }

  static std::unique_ptr<testpki::Child> server_, peer_;
  static std::string dir_;
  int fd = -1;
  TurnCallBackData data{};
};

std::unique_ptr<testpki::Child> Coturn::server_, Coturn::peer_;
std::string Coturn::dir_;

TEST_F(Coturn, AllocatePermitBindRelayAndRelease) {
  sockaddr_in server = v4("127.0.0.1", 3478);
  int inst = startAllocateTransaction(0, nullptr, reinterpret_cast<sockaddr*>(&server), "u", "p", fd, AF_INET,
                                      sendFunc, nullptr, resultCb, &data, false, false, 0, 0, false);
  ASSERT_EQ(inst, 0);
  ASSERT_TRUE(pump([] { return !g_results.empty(); }));
  ASSERT_EQ(g_results[0].turnResult, TurnResult_AllocOk);
  const sockaddr_in* rel = reinterpret_cast<const sockaddr_in*>(&g_results[0].relAddr);
  EXPECT_EQ(rel->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_NE(rel->sin_port, 0);

  sockaddr_in peer = v4("127.0.0.1", 3480);
  const sockaddr* peers[] = {reinterpret_cast<sockaddr*>(&peer)};
  ASSERT_TRUE(turnclient_createPermission(0, inst, 1, peers));
  ASSERT_TRUE(pump([] { return g_results.size() >= 2; }));
  EXPECT_TRUE(resultIs(1, TurnResult_CreatePermissionOk));

  // Media as a Send indication: the echo comes back as a Data indication from the peer.
  uint8_t out[400], payload[160];
  memset(payload, 0x5a, sizeof payload);
  uint32_t n = turnclient_encodeSendIndication(out, payload, sizeof out, sizeof payload,
                                               reinterpret_cast<sockaddr*>(&peer), false, 0, inst);
  // 20 bytes of STUN header, 12 of IPv4 peer address, 4 of DATA header and 160 of payload.
  ASSERT_EQ(n, 196u);
  ASSERT_EQ(sendto(fd, out, n, 0, reinterpret_cast<sockaddr*>(&server), sizeof server), 196);
  bool gotData = false, gotChannel = false;
  auto other = [&](const uint8_t* buf, size_t len) {
    StunMsg m;
    if (len >= 20 && stunlib_DecodeMessage(buf, len, &m, nullptr, nullptr, false) &&
        m.msgHdr.msgType == STUN_MSG_DataIndicationMsg) {
      EXPECT_EQ(m.xorPeerAddress[0].port, 3480);
      EXPECT_EQ(m.data.dataLen, 160u);
      gotData = m.data.dataLen == 160 && memcmp(m.data.pData, payload, 160) == 0;
    } else if (len >= 4 && stunlib_isChannelData(buf)) {
      uint16_t ch = 0, dlen = 0;
      stunlib_decodeChannelDataHeader(&ch, &dlen, buf);
      // ChannelData is a 4-byte header of channel and length, then the payload; the channel number
      // stands in for the peer address.
      gotChannel = ch == 0x4000 && dlen == 160 && memcmp(buf + 4, payload, 160) == 0;
    }
  };
  ASSERT_TRUE(pump([&] { return gotData; }, 10, other));

  ASSERT_TRUE(turnclient_bindChannel(0, inst, 0x4000, reinterpret_cast<sockaddr*>(&peer)));
  ASSERT_TRUE(pump([] { return g_results.size() >= 3; }));
  EXPECT_TRUE(resultIs(2, TurnResult_ChanBindOk));
  // And as ChannelData (164 bytes) after the bind.
  uint8_t chan[164];
  stunlib_encodeChannelDataHeader(0x4000, 160, chan);
  memcpy(chan + 4, payload, 160);
  ASSERT_EQ(sendto(fd, chan, sizeof chan, 0, reinterpret_cast<sockaddr*>(&server), sizeof server), 164);
  ASSERT_TRUE(pump([&] { return gotChannel; }, 10, other));

  turnclient_release(0, inst);
  ASSERT_TRUE(pump([] { return g_results.size() >= 4; }));
  EXPECT_TRUE(resultIs(3, TurnResult_RelayReleaseComplete));
}

}  // namespace
