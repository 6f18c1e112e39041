// A binding check through a TURN relay: the binding client's request leaves
// as a Send indication through coturn (started here on loopback in the test's
// own network namespace) to a responder built on libnice's ICE usage, which
// checks our MESSAGE-INTEGRITY and answers with its own; the answer comes back
// as a Data indication and completes the transaction with the relayed address.
#include "sockhandler/turnclient.h"
#include "stunclient.h"
#include "TestPki.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stun/stunagent.h>
#include <stun/usages/ice.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Both ends use this password: the binding client is given it for its check, and validate hands it
// to the responder. The array holds a terminator, hence the sizeof minus one where its length is
// needed.
const char kPass[] = "s3cr3t-ice-pwd";
const char kUser[] = "remoteUfrag:localUfrag";

// libnice calls this while validating a request, to learn the password for the user name it
// carries. The name comes with a length and no promised terminator, so the string is built from
// both. Returning false makes the validation fail, and the responder then sends no reply.
bool validate(StunAgent*, StunMessage*, uint8_t* username, uint16_t usernameLen, uint8_t** password,
              size_t* passwordLen, void*) {
  *password = reinterpret_cast<uint8_t*>(const_cast<char*>(kPass));
  *passwordLen = sizeof kPass - 1;
  return std::string(reinterpret_cast<char*>(username), usernameLen) == kUser;
}
// The agent takes this list as the attributes it understands, ended by 0. A request with a
// mandatory attribute missing from the list, such as PRIORITY or USE-CANDIDATE, would not
// validate.
const uint16_t kKnown[] = {STUN_ATTRIBUTE_USERNAME, STUN_ATTRIBUTE_MESSAGE_INTEGRITY, STUN_ATTRIBUTE_PRIORITY,
                           STUN_ATTRIBUTE_ICE_CONTROLLING, STUN_ATTRIBUTE_USE_CANDIDATE,
                           STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, STUN_ATTRIBUTE_FINGERPRINT, 0};

// Port 0 lets the system choose a free port. The caller owns the descriptor and closes it.
int udpSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any = testpki::loopbackAddress(0);
  bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  return fd;
}

// Kept global because stunSend is given no descriptor and has to find the socket here. The
// allocation uses the same socket, so everything from coturn arrives at one place.
int g_fd = -1;
// Its address is handed to the bind transaction and comes back to wrap as turnInst, so it must
// stay valid for as long as the check runs.
int g_inst = -1;
// The result callbacks are lambdas without captures and append their results here and to g_checks.
// The pump conditions watch the sizes of these two vectors to know when a step is finished.
std::vector<TurnCallBackData> g_turn;
std::vector<StunCallBackData> g_checks;

// The address length is that of an IPv4 address, which is enough because everything in this test
// is on 127.0.0.1.
void turnSend(int fd, const uint8_t* buf, int len, const sockaddr* dest, void*, bool) {
  sendto(fd, buf, size_t(len), 0, dest, sizeof(sockaddr_in));
}
void stunSend(void*, const uint8_t* buf, int len, const sockaddr* dest, int, uint32_t, int) {
  sendto(g_fd, buf, size_t(len), 0, dest, sizeof(sockaddr_in));
}
// What the glue does for relayed checks, over this test's allocation.
uint32_t wrap(void* turnInst, const uint8_t* msg, uint32_t len, const sockaddr* peer, uint8_t* out, uint32_t size,
              sockaddr_storage* server) {
  // turnInst is the pointer given to StunClient_startBindTransaction, here the address of g_inst.
  const int inst = *static_cast<int*>(turnInst);
  // The server address is filled in first, since the wrapped message goes to coturn while peer
  // names the final destination inside it. Without an active server the result is 0 and nothing is
  // encoded.
  if (!TurnClientGetActiveTurnServerAddr(0, inst, server)) return 0;
  return turnclient_encodeSendIndication(out, msg, size, len, peer, false, 0, inst);
}

TEST(RelayedCheck, ThroughCoturnToTheirIceResponder) {
  // mkdtemp writes the final name into its argument, so this has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/relayed-check-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // coturn refuses loopback peers unless told otherwise, and the responder is one. The user
  // database goes into the temporary directory, so the run leaves nothing behind once that is
  // removed.
  testpki::Child server({"turnserver", "-n", "--lt-cred-mech", "--user", "u:p", "--realm", "r", "--listening-ip",
                         "127.0.0.1", "--relay-ip", "127.0.0.1", "--allow-loopback-peers", "--no-tls", "--no-dtls",
                         "--no-cli", "--log-file", "stdout", "--simple-log", "--userdb", dir + "/turndb"});
  // Waiting for this line of output keeps the first Allocate from being sent before the server is
  // up.
  ASSERT_TRUE(server.waitFor("Total General servers")) << server.output();

  ASSERT_TRUE(turnclient_init(0, 50, 50, nullptr, false, "rumb"));
  ASSERT_TRUE(StunClient_Init(0, 150, 50, nullptr, false, "kestro"));
  // The hook is global to the binding client, so it is set before the check starts and cleared
  // again at the end of the test.
  StunClient_setRelayWrap(wrap);
  g_fd = udpSocket();
  const int responderFd = udpSocket();
  sockaddr_in responder{};
  socklen_t rlen = sizeof responder;
  // The responder was bound to port 0, so its real port has to be read back before it can be named
  // as the peer in the permission and in the check.
  getsockname(responderFd, reinterpret_cast<sockaddr*>(&responder), &rlen);

  // Runs both clients until done: responses and Data indications from the
  // server on ours, checks on the responder's socket.
  StunAgent agent;
  stun_agent_init(&agent, kKnown, STUN_COMPATIBILITY_RFC5389,
                  StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
  bool responderAccepted = false;
  sockaddr_in checkFrom{};
  // This one loop drives both clients and the responder on the calling thread. Each turn tests the
  // condition, gives the due ticks and handles at most one packet per socket. It returns false
  // after 10 seconds without the condition, so a lost step fails the test instead of hanging it.
  auto pump = [&](auto until) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto nextTick = std::chrono::steady_clock::now();
    while (!until()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (std::chrono::steady_clock::now() >= nextTick) {
        turnclient_tick(0);
        StunClient_HandleTick(0);
        // The next tick is counted from the planned time, not from now, so late ticks are made up.
        // If a turn starts 120 ms late, it ticks and moves the plan to 50, the next two turns tick
        // as well and the plan stands at 150.
        nextTick += std::chrono::milliseconds(50);
      }
      pollfd p[2] = {{g_fd, POLLIN, 0}, {responderFd, POLLIN, 0}};
      // The 10 ms limit brings the loop back to the ticks and the deadline even when no packet
      // arrives.
      if (poll(p, 2, 10) <= 0) continue;
      uint8_t buf[2048];
      if (p[0].revents & POLLIN) {
        sockaddr_in src{};
        socklen_t srcLen = sizeof src;
        const ssize_t n = recvfrom(g_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &srcLen);
        StunMsg m;
        if (n > 0 && stunlib_DecodeMessage(buf, size_t(n), &m, nullptr, nullptr, false)) {
          // A Data indication wraps the peer's bytes. They are a STUN message of their own,
          // decoded a second time and given to the binding client, while the outer message never
          // reaches the TURN client.
          if (m.msgHdr.msgType == STUN_MSG_DataIndicationMsg && m.hasData) {
            StunMsg inner;
            if (stunlib_DecodeMessage(m.data.pData, m.data.dataLen, &inner, nullptr, nullptr, false)) {
              // The answer is presented as coming from the peer named in the indication, not from
              // coturn, which was the sender of the packet. The host part can be fixed because the
              // responder is on loopback.
              sockaddr_in from = testpki::loopbackAddress(m.xorPeerAddress[0].port);
              StunClient_HandleIncResp(0, &inner, m.data.pData, m.data.dataLen, reinterpret_cast<sockaddr*>(&from));
            }
          } else if (stunlib_isResponse(m.msgHdr.msgType)) {
            // What is left are coturn's answers to the Allocate and CreatePermission requests.
            turnclient_handleResponse(0, -1, &m, buf, size_t(n), reinterpret_cast<sockaddr*>(&src));
          }
        }
      }
      if (p[1].revents & POLLIN) {
        socklen_t flen = sizeof checkFrom;
        const ssize_t n = recvfrom(responderFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&checkFrom), &flen);
        StunMessage req, msg;
        // Validation checks the user name and MESSAGE-INTEGRITY through the validate callback. A
        // request that fails gets no answer, so the check would then not complete successfully.
        if (n > 0 && stun_agent_validate(&agent, &req, buf, size_t(n), validate, nullptr) == STUN_VALIDATION_SUCCESS) {
          uint8_t out[512];
          // In and out: the size of the buffer before the call, the length of the reply after it.
          size_t outLen = sizeof out;
          bool control = false;
          sockaddr_storage peer{};
          // The reply reports this address back as the mapped address. It is the source the
          // responder saw, so it is the relayed address and not that of g_fd, which the last
          // expectation relies on.
          memcpy(&peer, &checkFrom, sizeof checkFrom);
          responderAccepted =
              stun_usage_ice_conncheck_create_reply(&agent, &req, &msg, out, &outLen, &peer, sizeof(sockaddr_in),
                                                    &control, 0x55ull, STUN_USAGE_ICE_COMPATIBILITY_RFC5245) ==
              STUN_USAGE_ICE_RETURN_SUCCESS;
          // The reply goes back to the relay address. coturn lets it through because a permission
          // for the responder exists by then, and turns it into the Data indication handled above.
          sendto(responderFd, out, outLen, 0, reinterpret_cast<sockaddr*>(&checkFrom), flen);
        }
      }
    }
    return true;
  };

  sockaddr_in turnServer = testpki::loopbackAddress(3478);
  g_inst = startAllocateTransaction(0, nullptr, reinterpret_cast<sockaddr*>(&turnServer), "u", "p", g_fd, AF_INET,
                                    turnSend, nullptr, [](void*, TurnCallBackData* d) { g_turn.push_back(*d); },
                                    nullptr, false, false, 0, 0, false);
  ASSERT_GE(g_inst, 0);
  // The callback runs inside pump, when the server's answer is handed to the client. The
  // permission needs a finished allocation, so the test waits here.
  ASSERT_TRUE(pump([] { return !g_turn.empty(); }));
  ASSERT_EQ(g_turn[0].turnResult, TurnResult_AllocOk);
  const sockaddr* peers[] = {reinterpret_cast<sockaddr*>(&responder)};
  // TURN passes data between the relay address and a peer only under a permission for that peer.
  // Without this step the Send indication would be dropped by the server and the check would never
  // be answered.
  ASSERT_TRUE(turnclient_createPermission(0, g_inst, 1, peers));
  // The allocation result is entry 0, so the second entry is the answer to the permission request.
  ASSERT_TRUE(pump([] { return g_turn.size() >= 2; }));
  ASSERT_EQ(g_turn[1].turnResult, TurnResult_CreatePermissionOk);

  StunMsgId id;
  stunlib_createTransId(&id);
  sockaddr_in src = testpki::loopbackAddress(0);
  // The user name and password match what validate expects. The address of g_inst ties the
  // transaction to the allocation, and wrap receives it when the request is sent.
  const int check = StunClient_startBindTransaction(
      0, nullptr, reinterpret_cast<sockaddr*>(&responder), reinterpret_cast<sockaddr*>(&src), true, kUser, kPass,
      1862270975, true, true, false, 0x1234ull, id, &g_inst, stunSend, nullptr,
      [](void*, StunCallBackData* d) { g_checks.push_back(*d); }, nullptr, 0);
  ASSERT_GE(check, 0);
  ASSERT_TRUE(pump([] { return !g_checks.empty(); }));
  EXPECT_TRUE(responderAccepted);
  EXPECT_EQ(g_checks[0].stunResult, StunResult_BindOk);
  // The responder saw the check come from the relay, and said so.
  const auto* relayed = reinterpret_cast<const sockaddr_in*>(&g_turn[0].relAddr);
  // Both ports are in network byte order and can be compared directly. rflxPort below is in host
  // order, so there the relayed port is converted first.
  EXPECT_EQ(checkFrom.sin_port, relayed->sin_port);
  EXPECT_EQ(g_checks[0].rflxPort, ntohs(relayed->sin_port));

  StunClient_setRelayWrap(nullptr);
  // The clients go before the sockets are closed, because their send functions use g_fd.
  StunClient_free(0);
  turnclient_shutdown(0);
  close(g_fd);
  close(responderFd);
  testpki::sh("rm -rf " + dir);
}

}  // namespace
