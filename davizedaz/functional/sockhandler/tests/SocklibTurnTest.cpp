// The STUN/TURN glue of the socket library: NET_Turn_* requests answered from
// the TURN client's results, relayed sends and the demultiplexing of what the
// relay sends back. A fake TURN server (a plain socket in the test) lets the
// test craft what the relay sends; coturn checks the real exchange.
#include "SocklibTestSupport.h"
#include "TestPki.h"
#include "stunclient.h"

#include <atomic>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

using namespace socktest;

namespace {

int udpSocket(int port = 0) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Receives one datagram (2 s at most); its source in from.
std::vector<uint8_t> receive(int fd, sockaddr_in* from = nullptr) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 2000) <= 0) return {};
  uint8_t buf[2048];
  sockaddr_in src{};
  socklen_t len = sizeof src;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
  if (from) *from = src;
  return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>();
}

class SocklibTurn : public SocklibTest {
 protected:
  void SetUp() override {
    SocklibTest::SetUp();
    run([](FsmTask*) {
      sockstun_turnInit();
      StunClient_Init(0, 150, 50, nullptr, false, "kestro");
    });
  }
  void TearDown() override {
    run([](FsmTask*) {
      sockstun_turnTerm();
      StunClient_free(0);
    });
    SocklibTest::TearDown();
  }
  // A bound UDP socket of the library; its id and port.
  uint32_t open(int* port) {
    static NetAddr any;
    any = addr("127.0.0.1:0", NET_PROTO_UDP);
    size_t before = count(NET_Connect_Cnf);
    run([](FsmTask* t) { sockhandler_listen_req(t, kLib, 1, &any, nullptr); });
    EXPECT_TRUE(waitFor(NET_Connect_Cnf, before + 1));
    NET_CONNECT_CNF c = received(NET_Connect_Cnf).back().as<NET_CONNECT_CNF>();
    *port = NetAddr_getPort(&c.local);
    return c.id.dwGlobal;
  }
  void allocate(uint32_t id, const std::string& server) {
    static uint32_t sid;
    static std::string text;
    sid = id;
    text = server;
    run([](FsmTask* t) {
      sockhandler_turn_allocate_req(t, kLib, sid, text.c_str(), "u", "p", false, false, 0, 0, false);
    });
  }
};

// An Allocate success relaying at 127.0.0.1:port, for 600 s.
StunMsg allocateSuccess(const StunMsgId& id, uint16_t port) {
  StunMsg a;
  memset(&a, 0, sizeof a);
  a.msgHdr.msgType = STUN_MSG_AllocateResponseMsg;
  a.msgHdr.id = id;
  a.hasXorRelayAddress = true;
  a.xorRelayAddress.familyType = STUN_ADDR_IPv4Family;
  a.xorRelayAddress.port = port;
  a.xorRelayAddress.addr.v4Addr = 0x7f000001;
  a.hasXorMappedAddress = true;
  a.xorMappedAddress = a.xorRelayAddress;
  a.hasLifetime = true;
  a.lifetime.value = 600;
  return a;
}

// An Allocate error with the given ERROR-CODE fields, realm "r" and nonce "n1".
StunMsg allocateError(const StunMsgId& id, uint8_t errorClass, uint8_t number) {
  StunMsg e;
  memset(&e, 0, sizeof e);
  e.msgHdr.msgType = STUN_MSG_AllocateErrorResponseMsg;
  e.msgHdr.id = id;
  e.hasErrorCode = true;
  e.errorCode.errorClass = errorClass;
  e.errorCode.number = number;
  stunlib_addRealm(&e, "r", ' ');
  stunlib_addNonce(&e, "n1", ' ');
  return e;
}

// Answers an Allocate from the fake server (no credentials asked).
void answerAllocate(int server, const std::vector<uint8_t>& req, const sockaddr_in& to) {
  StunMsg r;
  ASSERT_TRUE(stunlib_DecodeMessage(req.data(), req.size(), &r, nullptr, nullptr, false));
  ASSERT_EQ(r.msgHdr.msgType, STUN_MSG_AllocateRequestMsg);
  StunMsg a = allocateSuccess(r.msgHdr.id, 50000);
  uint8_t out[300];
  uint32_t n = stunlib_encodeMessage(&a, out, sizeof out, nullptr, 0, nullptr, false);
  ASSERT_EQ(sendto(server, out, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), ssize_t(n));
}

void sendTo(int fd, const uint8_t* data, size_t len, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(len));
}

// A Data indication from the relay: peer and data.
std::vector<uint8_t> dataIndication(int peerPort, const uint8_t* data, uint32_t len) {
  StunMsg m;
  memset(&m, 0, sizeof m);
  m.msgHdr.msgType = STUN_MSG_DataIndicationMsg;
  stunlib_createTransId(&m.msgHdr.id);
  m.hasXorPeerAddress = true;
  m.xorPeerAddrEntries = 1;
  m.xorPeerAddress[0].familyType = STUN_ADDR_IPv4Family;
  m.xorPeerAddress[0].port = uint16_t(peerPort);
  m.xorPeerAddress[0].addr.v4Addr = 0x7f000001;
  m.hasData = true;
  m.data.dataLen = len;
  m.data.pData = data;
  uint8_t out[1500];
  uint32_t n = stunlib_encodeMessage(&m, out, sizeof out, nullptr, 0, nullptr, false);
  return std::vector<uint8_t>(out, out + n);
}

}  // namespace

TEST_F(SocklibTurn, RelayedMediaIsSortedFromWhatTheRelaySends) {
  int server = udpSocket(), stranger = udpSocket(), port = 0;
  uint32_t id = open(&port);
  allocate(id, "127.0.0.1:" + std::to_string(portOf(server)));
  sockaddr_in from{};
  std::vector<uint8_t> req = receive(server, &from);
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(ntohs(from.sin_port), port);  // the request left from the media socket
  answerAllocate(server, req, from);
  ASSERT_TRUE(waitFor(NET_Turn_Allocate_Cnf, 1));
  NET_TURN_ALLOCATE_CNF cnf = received(NET_Turn_Allocate_Cnf)[0].as<NET_TURN_ALLOCATE_CNF>();
  EXPECT_EQ(NetAddr_getPort(&cnf.relayed), 50000);
  EXPECT_EQ(NetAddr_getPort(&cnf.server), portOf(server));
  EXPECT_EQ(cnf.id.dwGlobal, id);

  const uint8_t rtp[] = {0x80, 0x00, 0x01, 0x02, 'm', 'e', 'd', 'i', 'a'};
  std::vector<uint8_t> ind = dataIndication(7000, rtp, sizeof rtp);
  // From a stranger: dropped; from the server: delivered with the peer as source.
  sendTo(stranger, ind.data(), ind.size(), port);
  sendTo(server, ind.data(), ind.size(), port);
  ASSERT_TRUE(waitFor(NET_Recv_Ind, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(syncLoop());
  std::vector<Received> got = received(NET_Recv_Ind);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data(), std::string("\x80\x00\x01\x02media", 9));
  EXPECT_EQ(NetAddr_getPort(&got[0].as<NET_RECV_IND>().params.source), 7000);

  // ChannelData before any channel was requested, and plain data from elsewhere.
  uint8_t chan[8];
  stunlib_encodeChannelDataHeader(0x4001, 4, chan);
  memcpy(chan + 4, "abcd", 4);
  sendTo(server, chan, sizeof chan, port);
  sendTo(stranger, reinterpret_cast<const uint8_t*>("\x80plain"), 6, port);  // RTP-like
  ASSERT_TRUE(waitFor(NET_Recv_Ind, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(syncLoop());
  got = received(NET_Recv_Ind);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].data(), "\x80plain");

  // A Data indication carrying a Binding response reaches the binding client.
  static StunMsgId tid;
  static int started = -1;
  static std::atomic<int> resultCode{-1};  // set on the socket thread
  run([](FsmTask*) {
    stunlib_createTransId(&tid);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    started = StunClient_startBindTransaction(
        0, nullptr, reinterpret_cast<sockaddr*>(&dest), reinterpret_cast<sockaddr*>(&dest), false, "a:b", "", 1,
        false, true, false, 1, tid, nullptr, [](void*, const uint8_t*, int, const sockaddr*, int, uint32_t, int) {},
        nullptr, [](void*, StunCallBackData* d) { resultCode = d->stunResult; }, nullptr, 0);
  });
  ASSERT_GE(started, 0);
  StunMsg resp;
  memset(&resp, 0, sizeof resp);
  resp.msgHdr.msgType = STUN_MSG_BindResponseMsg;
  resp.msgHdr.id = tid;
  resp.hasXorMappedAddress = true;
  resp.xorMappedAddress.familyType = STUN_ADDR_IPv4Family;
  resp.xorMappedAddress.port = 9;
  uint8_t inner[200];
  uint32_t innerLen = stunlib_encodeMessage(&resp, inner, sizeof inner, nullptr, 0, nullptr, false);
  std::vector<uint8_t> wrapped = dataIndication(7000, inner, innerLen);
  sendTo(server, wrapped.data(), wrapped.size(), port);
  for (int i = 0; i < 200 && resultCode < 0; ++i) {
    syncLoop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(resultCode.load(), StunResult_BindOk);
  EXPECT_EQ(count(NET_Recv_Ind), 2u);  // nothing reached the media path

  // Relaying on: 160 bytes leave as a 196-byte Send indication to the server.
  static uint32_t sid;
  sid = id;
  run([](FsmTask* t) { sockhandler_turn_enable(t, kLib, sid, true); });
  static NetAddr peer;
  peer = addr("127.0.0.1:7000", NET_PROTO_UDP);
  uint8_t payload[160];
  memset(payload, 0x42, sizeof payload);
  ASSERT_TRUE(SOCKLIB_UdpSendTo(lib(), id, payload, sizeof payload, 0, &peer, true));
  std::vector<uint8_t> out = receive(server);
  ASSERT_EQ(out.size(), 196u);
  EXPECT_EQ(out[1], 0x16);

  // A channel: bound by the server's answer, then 164-byte ChannelData.
  run([](FsmTask* t) { sockhandler_turn_channel_bind_req(t, kLib, sid, &peer); });
  std::vector<uint8_t> bindReq = receive(server, &from);
  StunMsg br;
  ASSERT_TRUE(stunlib_DecodeMessage(bindReq.data(), bindReq.size(), &br, nullptr, nullptr, false));
  ASSERT_EQ(br.msgHdr.msgType, STUN_MSG_ChannelBindRequestMsg);
  uint16_t channel = br.channelNumber.channelNumber;
  StunMsg ok;
  memset(&ok, 0, sizeof ok);
  ok.msgHdr.msgType = STUN_MSG_ChannelBindResponseMsg;
  ok.msgHdr.id = br.msgHdr.id;
  uint8_t okBytes[100];
  uint32_t okLen = stunlib_encodeMessage(&ok, okBytes, sizeof okBytes, nullptr, 0, nullptr, false);
  sendTo(server, okBytes, okLen, port);
  ASSERT_TRUE(waitFor(NET_Turn_ChannelBind_Cnf, 1));
  ASSERT_TRUE(SOCKLIB_UdpSendTo(lib(), id, payload, sizeof payload, 0, &peer, true));
  out = receive(server);
  ASSERT_EQ(out.size(), 164u);
  EXPECT_EQ((out[0] << 8) | out[1], channel);
  EXPECT_EQ((out[2] << 8) | out[3], 160);

  // ChannelData on another channel is dropped; on ours it is delivered.
  uint8_t wrong[8], right[8];
  stunlib_encodeChannelDataHeader(uint16_t(channel == 0x4000 ? 0x4001 : channel - 1), 4, wrong);
  memcpy(wrong + 4, "bad!", 4);
  stunlib_encodeChannelDataHeader(channel, 4, right);
  memcpy(right + 4, "good", 4);
  // Sends a frame the relay must drop and one it must deliver: only the second
  // arrives, as the delivery number `nth`.
  auto dropOneDeliverOne = [&](const uint8_t* dropped, size_t droppedLen, const uint8_t* kept, size_t keptLen,
                               size_t nth) -> std::string {
    sendTo(server, dropped, droppedLen, port);
    sendTo(server, kept, keptLen, port);
    if (!waitFor(NET_Recv_Ind, nth)) return "<nothing delivered>";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!syncLoop()) return "<loop stuck>";
    auto all = received(NET_Recv_Ind);
    if (all.size() != nth) return "<" + std::to_string(all.size()) + " deliveries>";
    return all[nth - 1].data();
  };
  EXPECT_EQ(dropOneDeliverOne(wrong, sizeof wrong, right, sizeof right, 3), "good");

  // ChannelData that claims more than its datagram holds is dropped, not cut to
  // what arrived; padding behind a frame is not part of it.
  uint8_t cut[8], padded[12];
  stunlib_encodeChannelDataHeader(channel, 100, cut);
  memcpy(cut + 4, "cut!", 4);
  stunlib_encodeChannelDataHeader(channel, 5, padded);
  memcpy(padded + 4, "fine\0\0\0\0", 8);
  EXPECT_EQ(dropOneDeliverOne(cut, sizeof cut, padded, sizeof padded, 4), std::string("fine\0", 5));
  close(server);
  close(stranger);
}

// The request's transaction id travels in the clear: a response with it from
// anyone but the server (address and port) is dropped, and the server's own
// answer is taken after it. The server's 401 sets reserved bits beside its class.
TEST_F(SocklibTurn, AllocateAnswersCountOnlyFromTheServer) {
  int server = udpSocket(), stranger = udpSocket(), port = 0;
  uint32_t id = open(&port);
  allocate(id, "127.0.0.1:" + std::to_string(portOf(server)));
  sockaddr_in from{};
  std::vector<uint8_t> req = receive(server, &from);
  ASSERT_FALSE(req.empty());
  StunMsg r;
  ASSERT_TRUE(stunlib_DecodeMessage(req.data(), req.size(), &r, nullptr, nullptr, false));

  StunMsg forged = allocateSuccess(r.msgHdr.id, 40000);
  uint8_t out[300];
  uint32_t n = stunlib_encodeMessage(&forged, out, sizeof out, nullptr, 0, nullptr, false);
  sendTo(stranger, out, n, port);

  StunMsg challenge = allocateError(r.msgHdr.id, 4, 1);
  n = stunlib_encodeMessage(&challenge, out, sizeof out, nullptr, 0, nullptr, false);
  size_t at = 20;
  while (at + 4 <= n && (out[at] << 8 | out[at + 1]) != STUN_ATTR_ErrorCode)
    at += 4 + ((size_t(out[at + 2] << 8 | out[at + 3]) + 3) & ~size_t(3));
  ASSERT_LT(at + 8, size_t(n));
  out[at + 6] |= 0xa8;
  sendTo(server, out, n, port);

  std::vector<uint8_t> second = receive(server, &from);
  ASSERT_FALSE(second.empty()) << "the client did not take the server's challenge";
  StunMsg a;
  ASSERT_TRUE(stunlib_DecodeMessage(second.data(), second.size(), &a, nullptr, nullptr, false));
  ASSERT_EQ(a.msgHdr.msgType, STUN_MSG_AllocateRequestMsg);
  EXPECT_TRUE(a.hasUsername);
  EXPECT_TRUE(a.hasMessageIntegrity);
  uint8_t key[16];
  stunlib_createMD5Key(key, "u", "r", "p");
  StunMsg ok = allocateSuccess(a.msgHdr.id, 50000);
  n = stunlib_encodeMessage(&ok, out, sizeof out, key, 16, nullptr, false);
  sendTo(server, out, n, port);
  ASSERT_TRUE(waitFor(NET_Turn_Allocate_Cnf, 1));
  EXPECT_EQ(NetAddr_getPort(&received(NET_Turn_Allocate_Cnf)[0].as<NET_TURN_ALLOCATE_CNF>().relayed), 50000);
  EXPECT_EQ(count(NET_Turn_Allocate_Rej), 0u);
  close(server);
  close(stranger);
}

// An ERROR-CODE whose class and number only add up to 401 is no challenge:
// the allocation fails and no credentials go out.
TEST_F(SocklibTurn, ErrorCodeThatOnlyAddsUpToAChallengeFails) {
  int server = udpSocket(), port = 0;
  uint32_t id = open(&port);
  allocate(id, "127.0.0.1:" + std::to_string(portOf(server)));
  sockaddr_in from{};
  std::vector<uint8_t> req = receive(server, &from);
  ASSERT_FALSE(req.empty());
  StunMsg r;
  ASSERT_TRUE(stunlib_DecodeMessage(req.data(), req.size(), &r, nullptr, nullptr, false));
  StunMsg e = allocateError(r.msgHdr.id, 3, 101);
  uint8_t out[300];
  const uint32_t n = stunlib_encodeMessage(&e, out, sizeof out, nullptr, 0, nullptr, false);
  sendTo(server, out, n, port);
  ASSERT_TRUE(waitFor(NET_Turn_Allocate_Rej, 1));
  // A second Allocate would have left before the answer was posted.
  pollfd p{server, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  close(server);
}

TEST_F(SocklibTurn, UnusableServerTextIsRefused) {
  int port = 0;
  uint32_t id = open(&port);
  allocate(id, "not-an-address");
  ASSERT_TRUE(waitFor(NET_Turn_Allocate_Rej, 1));
}

TEST_F(SocklibTurn, AgainstCoturnThroughAChannel) {
  char tmpl[] = "/tmp/ostrel-turn-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  testpki::Child server({"turnserver", "-n", "--lt-cred-mech", "--user", "u:p", "--realm", "r", "--listening-ip",
                         "127.0.0.1", "--relay-ip", "127.0.0.1", "--allow-loopback-peers", "--no-tls", "--no-dtls",
                         "--no-cli", "--log-file", "stdout", "--simple-log", "--userdb", dir + "/turndb"});
  ASSERT_TRUE(server.waitFor("Total General servers"));
  int peer = udpSocket(), port = 0;
  uint32_t id = open(&port);
  allocate(id, "127.0.0.1:3478");
  // The TURN client's clock: the test ticks it on the loop thread.
  auto tickUntil = [this](uint32_t signal, size_t n) {
    for (int i = 0; i < 400 && count(signal) < n; ++i) {
      run([](FsmTask*) { sockstun_turnTick(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return count(signal) >= n;
  };
  ASSERT_TRUE(tickUntil(NET_Turn_Allocate_Cnf, 1));
  NET_TURN_ALLOCATE_CNF cnf = received(NET_Turn_Allocate_Cnf)[0].as<NET_TURN_ALLOCATE_CNF>();
  static NetAddr peerAddr;
  peerAddr = addr(("127.0.0.1:" + std::to_string(portOf(peer))).c_str(), NET_PROTO_UDP);
  static uint32_t sid;
  sid = id;
  run([](FsmTask* t) {
    sockhandler_turn_create_permission_req(t, kLib, sid, 1, &peerAddr);
    sockhandler_turn_channel_bind_req(t, kLib, sid, &peerAddr);
  });
  ASSERT_TRUE(tickUntil(NET_Turn_ChannelBind_Cnf, 1));
  EXPECT_EQ(count(NET_Turn_CreatePermission_Cnf), 1u);
  // Media through the relay as ChannelData: the peer gets the bare payload from the relayed address.
  const uint8_t media[] = "relayed-media";
  ASSERT_TRUE(SOCKLIB_UdpSendTo(lib(), id, media, sizeof media, 0, &peerAddr, true));
  sockaddr_in from{};
  std::vector<uint8_t> got = receive(peer, &from);
  EXPECT_EQ(std::string(got.begin(), got.end()), std::string(reinterpret_cast<const char*>(media), sizeof media));
  EXPECT_EQ(ntohs(from.sin_port), NetAddr_getPort(&cnf.relayed));
  // The peer answers: it comes back as ChannelData and reaches the media path.
  ASSERT_EQ(sendto(peer, "back", 4, 0, reinterpret_cast<sockaddr*>(&from), sizeof from), 4);
  ASSERT_TRUE(waitFor(NET_Recv_Ind, 1));
  EXPECT_EQ(received(NET_Recv_Ind)[0].data(), "back");
  // Release.
  run([](FsmTask* t) { sockhandler_turn_release_req(t, kLib, sid); });
  ASSERT_TRUE(tickUntil(NET_Turn_Release_Cnf, 1));
  close(peer);
  testpki::sh("rm -rf " + dir);
}
