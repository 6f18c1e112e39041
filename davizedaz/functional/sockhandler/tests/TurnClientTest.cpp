// The TURN client as a passive machine: a fake server in the test reads each
// request it sends and answers it through turnclient_handleResponse.
#include "sockhandler/turnclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// The tests drive the TURN client without a socket or a clock: sendFunc catches what the client
// sends, resultCb catches what it reports, and turnclient_tick stands for time passing. A typical
// test starts an allocation, lets answer() play the server on the newest entry of g_out, then
// compares g_results and the instance state. The captured data sits in globals, which SetUp
// empties for g_out and g_results, while g_log and g_msft are emptied by the tests that read them.
// An answer needs a request before it, because it borrows that request's transaction id and,
// unless told otherwise, its destination.
constexpr uint32_t kCtx = 0;
const char kUser[] = "u";
const char kPass[] = "p";
const char kRealm[] = "r";

// One captured send. The raw bytes are kept beside the decoded message because an integrity check
// needs the encoded form.
struct Out {
  std::vector<uint8_t> bytes;
  sockaddr_storage dest;
  bool redirect;
  StunMsg msg;
};

std::vector<Out> g_out;
std::vector<TurnCallBackData> g_results;

// Stands in for the socket. The bytes are copied into the entry, so tests can read them long after
// the call that sent them has returned.
void sendFunc(int, const uint8_t* buf, int len, const sockaddr* dest, void*, bool redirect) {
  Out o{std::vector<uint8_t>(buf, buf + len), {}, redirect, {}};
  // The length follows the address family, as copying a whole sockaddr_storage would read past the
  // end of a shorter sockaddr_in.
  memcpy(&o.dest, dest, dest->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  EXPECT_TRUE(stunlib_DecodeMessage(buf, size_t(len), &o.msg, nullptr, nullptr, false));
  g_out.push_back(o);
}

// Stores a copy of the whole struct, so an earlier result can still be compared after a later
// callback.
void resultCb(void*, TurnCallBackData* d) { g_results.push_back(*d); }

// Builds the address in network byte order, as the socket API has it, unlike stunAddr below, which
// takes host order.
sockaddr_in v4(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

StunIPAddress stunAddr(uint32_t ip, uint16_t port) {
  StunIPAddress a{};
  a.familyType = STUN_ADDR_IPv4Family;
  a.port = port;
  a.addr.v4Addr = ip;
  return a;
}

// Gives each test a fresh client context and the server's side of the exchange. The helpers build
// on each other: allocate() runs start() and two answers, and challenge() is an error() with realm
// and nonce added.
class TurnClient : public ::testing::Test {
 public:
  void SetUp() override {
    g_out.clear();
    g_results.clear();
    // The null argument leaves the client without a log function. Tests that look at the log shut
    // this context down and initialise it again with logFunc.
    ASSERT_TRUE(turnclient_init(kCtx, 50, 50, nullptr, false, "rumb"));
    // The server's copy of the key depends on kRealm, which challenge() also hands to the client.
    // If the two used different realms, signed answers would no longer verify.
    stunlib_createMD5Key(key, kUser, kRealm, kPass);
  }
  void TearDown() override { turnclient_shutdown(kCtx); }

  // Begins an allocation over IPv4 and returns the instance number. The first request has gone out
  // by the time this returns, so a test can answer at once. The client is given a pointer to the
  // fixture's data member, which outlives the context because TearDown comes before the fixture is
  // destroyed.
  int start(bool reliable = false, const char* server = "192.0.2.1") {
    sockaddr_in s = v4(server, 3478);
    return startAllocateTransaction(kCtx, nullptr, reinterpret_cast<sockaddr*>(&s), kUser, kPass, 3, AF_INET,
                                    sendFunc, nullptr, resultCb, &data, false, false, 0, 0, reliable);
  }
  // Answers the last request with type from where it went (or from); fill adds
  // attributes; authenticated answers carry MESSAGE-INTEGRITY under the
  // long-term key.
  bool answer(uint16_t type, std::function<void(StunMsg&)> fill = nullptr, bool integrity = true,
              const StunMsgId* id = nullptr, const sockaddr* from = nullptr) {
    // Returns what the client returns: true when it took the response, false when it dropped it.
    // Tests of dropped responses rely on that value.
    StunMsg r;
    // Clears the has... flags, so the encoder writes only the attributes that fill switches on.
    memset(&r, 0, sizeof r);
    r.msgHdr.msgType = type;
    // Without an explicit id the answer matches the newest request. That is why a test answers
    // before it provokes the next send, and why g_out must not be empty here.
    r.msgHdr.id = id ? *id : g_out.back().msg.msgHdr.id;
    if (fill) fill(r);
    uint8_t buf[600];
    uint32_t n = stunlib_encodeMessage(&r, buf, sizeof buf, integrity ? key : nullptr, integrity ? 16 : 0, nullptr,
                                       false);
    EXPECT_GT(n, 0u);
    // The response is encoded and decoded again instead of passing r on, so the client gets a
    // message as it would come off the wire, along with the exact bytes that its integrity covers.
    StunMsg d;
    EXPECT_TRUE(stunlib_DecodeMessage(buf, n, &d, nullptr, nullptr, false));
    return turnclient_handleResponse(kCtx, -1, &d, buf, n,
                                     from ? from : reinterpret_cast<const sockaddr*>(&g_out.back().dest));
  }
  // Splits a code into the two fields STUN carries: 438 becomes class 4 and number 38, and 401
  // becomes class 4 and number 1. It can't express an invalid pair, so the test of invalid codes
  // sets the fields itself.
  static void error(StunMsg& r, int code) {
    r.hasErrorCode = true;
    r.errorCode.errorClass = uint8_t(code / 100);
    r.errorCode.number = uint8_t(code % 100);
  }
  // Realm and nonce are both needed for the client to repeat its request with credentials. A test
  // below leaves out the nonce and gets a failure instead.
  static void challenge(StunMsg& r, const char* nonce) {
    error(r, 401);
    stunlib_addRealm(&r, kRealm, ' ');
    stunlib_addNonce(&r, nonce, ' ');
  }
  static void allocated(StunMsg& r, uint32_t lifetime) {
    r.hasXorRelayAddress = true;
    r.xorRelayAddress = stunAddr(0xC0000201, 50000);
    r.hasXorMappedAddress = true;
    r.xorMappedAddress = stunAddr(0xCB007101, 40000);
    r.hasLifetime = true;
    r.lifetime.value = lifetime;
  }
  // Each call to turnclient_tick counts as 50 ms, so tick(2000) makes 40 calls. A value that is no
  // multiple of 50 is rounded up to the next step.
  void tick(int ms) {
    for (int t = 0; t < ms; t += 50) turnclient_tick(kCtx);
  }
  // 401, then the authenticated Allocate, then success.
  int allocate(uint32_t lifetime = 600) {
    // Leaves two requests in g_out and one AllocOk in g_results. Tests that count later results
    // clear g_results after calling this.
    int inst = start();
    // The challenge goes out unsigned, since the client has no realm yet from which to form the
    // key.
    EXPECT_TRUE(answer(STUN_MSG_AllocateErrorResponseMsg, [](StunMsg& r) { challenge(r, "n1"); }, false));
    EXPECT_TRUE(answer(STUN_MSG_AllocateResponseMsg, [lifetime](StunMsg& r) { allocated(r, lifetime); }));
    return inst;
  }
  uint8_t key[16];
  TurnCallBackData data{};
};

// Takes the length from the attribute instead of looking for a terminating zero.
std::string text(const StunAtrString& s) { return std::string(s.value, s.sizeValue); }

TEST_F(TurnClient, ChallengeThenAuthenticatedAllocate) {
  int inst = start();
  ASSERT_EQ(inst, 0);
  ASSERT_EQ(g_out.size(), 1u);
  // A copy, not a reference: later sends append to g_out, which may move its elements. The second
  // request is copied for the same reason.
  const StunMsg first = g_out[0].msg;
  EXPECT_EQ(first.msgHdr.msgType, STUN_MSG_AllocateRequestMsg);
  EXPECT_FALSE(first.hasUsername);
  EXPECT_FALSE(first.hasMessageIntegrity);
  // 17 is the IP protocol number of UDP.
  EXPECT_EQ(first.requestedTransport.protocol, 17);
  EXPECT_EQ(text(first.softwareName), "rumb");
  ASSERT_TRUE(answer(STUN_MSG_AllocateErrorResponseMsg, [](StunMsg& r) { challenge(r, "n1"); }, false));
  ASSERT_EQ(g_out.size(), 2u);
  const Out second = g_out[1];
  EXPECT_EQ(text(second.msg.username), "u");
  EXPECT_EQ(text(second.msg.realm), "r");
  EXPECT_EQ(text(second.msg.nonce), "n1");
  // The key is MD5 of user:realm:password.
  EXPECT_TRUE(stunlib_checkIntegrity(second.bytes.data(), second.bytes.size(), &second.msg, key, 16));
  EXPECT_NE(memcmp(second.msg.msgHdr.id.octet, first.msgHdr.id.octet, 12), 0);  // a fresh id
  ASSERT_TRUE(answer(STUN_MSG_AllocateResponseMsg, [](StunMsg& r) { allocated(r, 600); }));
  ASSERT_EQ(g_results.size(), 1u);
  EXPECT_EQ(g_results[0].turnResult, TurnResult_AllocOk);
  const sockaddr_in* rel = reinterpret_cast<const sockaddr_in*>(&g_results[0].relAddr);
  EXPECT_EQ(ntohs(rel->sin_port), 50000);
  EXPECT_EQ(turnclient_instanceState(kCtx, inst), TURN_STATE_Allocated);
  // Refreshed every 300 s with the lifetime; a duplicate answer changes nothing.
  tick(299950);
  // 299950 ms are 5999 ticks without a new request. The single tick that follows is number 6000,
  // the 300 s mark, and must bring exactly one.
  EXPECT_EQ(g_out.size(), 2u);
  tick(50);
  ASSERT_EQ(g_out.size(), 3u);
  EXPECT_EQ(g_out[2].msg.msgHdr.msgType, STUN_MSG_RefreshRequestMsg);
  EXPECT_EQ(g_out[2].msg.lifetime.value, 600u);
  ASSERT_TRUE(answer(STUN_MSG_RefreshResponseMsg));
  EXPECT_FALSE(answer(STUN_MSG_RefreshResponseMsg));  // duplicate: discarded
  EXPECT_EQ(turnclient_instanceState(kCtx, inst), TURN_STATE_Allocated);
}

// Checks both sides of the deadline: nothing is reported one tick before it, and exactly one
// result on it.
TEST_F(TurnClient, NoAnswerReportsThreeAfterTheTable) {
  struct {
    bool reliable;
    int giveUpMs;
    // Counts the first request as well, so ten sends are one original and nine retransmissions,
    // and the reliable case repeats its request just once.
    size_t sends;
  } cases[] = {{false, 9600, 10}, {true, 2000, 2}};
  for (const auto& c : cases) {
    g_out.clear();
    g_results.clear();
    ASSERT_GE(start(c.reliable), 0);
    // For the unreliable case this is 9550 ms, or 191 ticks, and the next call makes the 192nd.
    // The reliable case runs 39 ticks and then the 40th.
    tick(c.giveUpMs - 50);
    EXPECT_TRUE(g_results.empty()) << c.reliable;
    tick(50);
    ASSERT_EQ(g_results.size(), 1u) << c.reliable;
    EXPECT_EQ(g_results[0].turnResult, TurnResult_AllocFailNoAnswer);
    EXPECT_EQ(g_out.size(), c.sends);
  }
}

TEST_F(TurnClient, StaleNonceOnRefreshResendsQuietly) {
  int inst = allocate(60);
  g_results.clear();
  tick(30000);
  ASSERT_EQ(g_out.back().msg.msgHdr.msgType, STUN_MSG_RefreshRequestMsg);
  size_t before = g_out.size();
  // The 438 is unsigned and still accepted. A success without integrity is refused, as
  // ResponsesThatProveNothingAreDropped shows.
  ASSERT_TRUE(answer(STUN_MSG_RefreshErrorResponseMsg, [](StunMsg& r) {
    error(r, 438);
    stunlib_addRealm(&r, kRealm, ' ');
    stunlib_addNonce(&r, "n2", ' ');
  }, false));
  ASSERT_EQ(g_out.size(), before + 1);
  EXPECT_EQ(text(g_out.back().msg.nonce), "n2");
  // The application hears nothing of the retry, and the instance goes on waiting for the refresh,
  // now under the new nonce.
  EXPECT_TRUE(g_results.empty());
  EXPECT_EQ(turnclient_instanceState(kCtx, inst), TURN_STATE_WaitAllocRefreshResp);
}

// A server that answers each new nonce with 438 again: four resends with the
// fresh nonce, then the request fails with its own result.
TEST_F(TurnClient, StaleNonceLoopsEnd) {
  // One kind of request, with the error type that answers it, the result it must end in and the
  // state the instance is left in. A failed permission or channel leaves the allocation standing,
  // while the other three end in Idle.
  struct Case {
    const char* name;
    std::function<void(TurnClient*, int)> begin;  // leaves the request to answer last in g_out
    uint16_t errorType;
    TurnResult want;
    int stateAfter;
  };
  sockaddr_in peer = v4("198.51.100.9", 7000);
  // Static, so that the lambdas below can use it without a capture. It points at the local peer,
  // so it is good only while this test runs.
  static const sockaddr* peers[1];
  peers[0] = reinterpret_cast<sockaddr*>(&peer);
  std::vector<Case> cases = {
      {"allocate", [](TurnClient* t, int) {
         // The challenge is answered first, so the request under test is the authenticated
         // Allocate, not the bare one before it.
         t->start();
         t->answer(STUN_MSG_AllocateErrorResponseMsg, [](StunMsg& r) { challenge(r, "n1"); }, false);
       }, STUN_MSG_AllocateErrorResponseMsg, TurnResult_AllocErrorResp, TURN_STATE_Idle},
      {"refresh", [](TurnClient* t, int) { t->tick(30000); }, STUN_MSG_RefreshErrorResponseMsg,
       TurnResult_RefreshFail, TURN_STATE_Idle},
      {"permission", [](TurnClient*, int inst) { turnclient_createPermission(kCtx, inst, 1, peers); },
       STUN_MSG_CreatePermissionErrorResponseMsg, TurnResult_CreatePermissionErrorResp, TURN_STATE_Allocated},
      {"channel", [](TurnClient*, int inst) { turnclient_bindChannel(kCtx, inst, 0x4001, peers[0]); },
       STUN_MSG_ChannelBindErrorResponseMsg, TurnResult_ChanBindErrorResp, TURN_STATE_Allocated},
      {"release", [](TurnClient*, int inst) { turnclient_release(kCtx, inst); }, STUN_MSG_RefreshErrorResponseMsg,
       TurnResult_RelayReleaseFailed, TURN_STATE_Idle},
  };
  for (Case& c : cases) {
    g_out.clear();
    g_results.clear();
    // The allocate case starts its own allocation in begin and relies on getting instance 0, which
    // holds because the context is still empty when it runs first.
    int inst = 0;
    if (strcmp(c.name, "allocate") != 0) {
      inst = allocate(60);
      g_results.clear();
    }
    c.begin(this, inst);
    // Counts what was sent before the loop, so that only the resends are left in the difference
    // checked below.
    const size_t first = g_out.size();
    ASSERT_GT(first, 0u) << c.name;
    const uint16_t requestType = g_out.back().msg.msgHdr.msgType;
    int answered = 0;
    // The answers stale0 to stale3 each bring a resend, and stale4 brings the result, so the loop
    // ends after five rounds. The limit of 10 stops it if the client were to go on for ever.
    for (; answered < 10 && g_results.empty(); ++answered) {
      const std::string nonce = "stale" + std::to_string(answered);
      ASSERT_TRUE(answer(c.errorType, [&nonce](StunMsg& r) {
        error(r, 438);
        stunlib_addRealm(&r, kRealm, ' ');
        stunlib_addNonce(&r, nonce.c_str(), ' ');
      }, false)) << c.name;
      // The last answer produces a result and no new request, so there is nothing to compare after
      // it.
      if (g_results.empty()) {
        EXPECT_EQ(g_out.back().msg.msgHdr.msgType, requestType) << c.name;
        EXPECT_EQ(text(g_out.back().msg.nonce), nonce) << c.name;
      }
    }
    EXPECT_EQ(g_out.size() - first, 4u) << c.name;
    ASSERT_EQ(g_results.size(), 1u) << c.name;
    EXPECT_EQ(g_results[0].turnResult, c.want) << c.name;
    EXPECT_EQ(turnclient_instanceState(kCtx, inst), c.stateAfter) << c.name;
    // The release needs its own answer before the instance is free, so both calls belong together.
    // The result it reports is cleared when the next case starts.
    if (c.stateAfter != TURN_STATE_Idle) turnclient_release(kCtx, inst), answer(STUN_MSG_RefreshResponseMsg);
  }

  // Any other answer starts the count again: four stale nonces on each refresh.
  g_out.clear();
  g_results.clear();
  int inst = allocate(60);
  // The second round is the proof: if the count carried over, its first 438 would be the fifth and
  // end the refresh with a failure.
  for (int round = 0; round < 2; ++round) {
    tick(30000);
    for (int k = 0; k < 4; ++k)
      ASSERT_TRUE(answer(STUN_MSG_RefreshErrorResponseMsg, [](StunMsg& r) {
        error(r, 438);
        stunlib_addRealm(&r, kRealm, ' ');
        // The nonce is the same text each time and is still resent, so what counts is the number
        // of 438 answers, not whether the nonce changed.
        stunlib_addNonce(&r, "again", ' ');
      }, false));
    ASSERT_TRUE(answer(STUN_MSG_RefreshResponseMsg)) << round;
    EXPECT_EQ(turnclient_instanceState(kCtx, inst), TURN_STATE_Allocated) << round;
  }
  // The single result is the one from allocate(), so eight stale nonces over two refreshes went
  // unreported.
  EXPECT_TRUE(g_results.size() == 1u && g_results[0].turnResult == TurnResult_AllocOk);
}

TEST_F(TurnClient, ChannelBindWaitsForThePermission) {
  int inst = allocate();
  g_results.clear();
  sockaddr_in peer = v4("198.51.100.9", 7000);
  const sockaddr* peers[] = {reinterpret_cast<sockaddr*>(&peer)};
  ASSERT_TRUE(turnclient_createPermission(kCtx, inst, 1, peers));
  // Accepted at once but not sent yet: the newest request is still the CreatePermission. The bind
  // goes out only when the permission has been answered.
  ASSERT_TRUE(turnclient_bindChannel(kCtx, inst, 0x4001, reinterpret_cast<sockaddr*>(&peer)));
  EXPECT_EQ(g_out.back().msg.msgHdr.msgType, STUN_MSG_CreatePermissionRequestMsg);
  EXPECT_EQ(g_out.back().msg.xorPeerAddress[0].port, 7000);
  ASSERT_TRUE(answer(STUN_MSG_CreatePermissionResponseMsg));
  EXPECT_EQ(g_out.back().msg.msgHdr.msgType, STUN_MSG_ChannelBindRequestMsg);
  EXPECT_EQ(g_out.back().msg.channelNumber.channelNumber, 0x4001);
  ASSERT_TRUE(answer(STUN_MSG_ChannelBindResponseMsg));
  ASSERT_EQ(g_results.size(), 2u);
  EXPECT_EQ(g_results[0].turnResult, TurnResult_CreatePermissionOk);
  EXPECT_EQ(g_results[1].turnResult, TurnResult_ChanBindOk);
  // Re-bound every 180 s, not reported again.
  tick(180000);
  // 180 s falls before the refresh due at 300 s for a lifetime of 600, so the newest request here
  // is the bind and not a Refresh.
  EXPECT_EQ(g_out.back().msg.msgHdr.msgType, STUN_MSG_ChannelBindRequestMsg);
  ASSERT_TRUE(answer(STUN_MSG_ChannelBindResponseMsg));
  EXPECT_EQ(g_results.size(), 2u);
  // One below 0x4000, where the channel numbers of TURN begin, so the call is refused.
  EXPECT_FALSE(turnclient_bindChannel(kCtx, inst, 0x3fff, reinterpret_cast<sockaddr*>(&peer)));
}

TEST_F(TurnClient, ReleaseAndItsFailures) {
  turnclient_release(kCtx, -1);  // no such instance: logged only
  int inst = allocate();
  g_results.clear();
  turnclient_release(kCtx, inst);
  EXPECT_EQ(g_out.back().msg.msgHdr.msgType, STUN_MSG_RefreshRequestMsg);
  // The flag is checked along with the value, because a zero alone could also come from an absent
  // attribute.
  EXPECT_TRUE(g_out.back().msg.hasLifetime);
  EXPECT_EQ(g_out.back().msg.lifetime.value, 0u);
  ASSERT_TRUE(answer(STUN_MSG_RefreshResponseMsg));
  ASSERT_EQ(g_results.size(), 1u);
  EXPECT_EQ(g_results[0].turnResult, TurnResult_RelayReleaseComplete);
  // This failure is reported straight from the call, with no request to answer.
  turnclient_release(kCtx, inst);  // not in use any more
  ASSERT_EQ(g_results.size(), 2u);
  EXPECT_EQ(g_results[1].turnResult, TurnResult_RelayReleaseFailed);
}

TEST_F(TurnClient, ResponsesThatProveNothingAreDropped) {
  int inst = start();
  ASSERT_TRUE(answer(STUN_MSG_AllocateErrorResponseMsg, [](StunMsg& r) { challenge(r, "n1"); }, false));
  // A success without integrity once the realm is known counts as no answer.
  EXPECT_FALSE(answer(STUN_MSG_AllocateResponseMsg, [](StunMsg& r) { allocated(r, 600); }, false));
  StunMsgId other;
  stunlib_createTransId(&other);
  // Correctly signed but with a foreign transaction id, so this shows that a valid key alone is
  // not enough.
  EXPECT_FALSE(answer(STUN_MSG_AllocateResponseMsg, [](StunMsg& r) { allocated(r, 600); }, true, &other));
  EXPECT_TRUE(g_results.empty());
  EXPECT_EQ(turnclient_instanceState(kCtx, inst), TURN_STATE_WaitAllocResp);
  // The two refused answers must leave the retransmission timer running. After two ticks the
  // pending Allocate goes out once more.
  size_t sends = g_out.size();
  tick(100);
  EXPECT_EQ(g_out.size(), sends + 1);  // retransmission goes on
}

// Each case runs to a single failure and must leave instance 0 idle, which also lets the next case
// start in the same place.
TEST_F(TurnClient, AllocationFailuresCarryTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(TurnClient*)> run;
    TurnResult want;
  };
  std::vector<Case> cases = {
      {"lifetime 0", [](TurnClient* t) {
         t->start();
         t->answer(STUN_MSG_AllocateErrorResponseMsg, [](StunMsg& r) { challenge(r, "n"); }, false);
         // A success that grants no time is treated as a refusal, even though it is signed and
         // carries a relay address.
         t->answer(STUN_MSG_AllocateResponseMsg, [](StunMsg& r) { allocated(r, 0); });
       }, TurnResult_AllocUnauthorised},
      {"quota", [](TurnClient* t) {
         t->start();
         t->answer(STUN_MSG_AllocateErrorResponseMsg, [](StunMsg& r) { challenge(r, "n"); }, false);
         t->answer(STUN_MSG_AllocateErrorResponseMsg, [](StunMsg& r) { error(r, 486); });
       }, TurnResult_AllocQuotaReached},
      {"401 without nonce", [](TurnClient* t) {
         t->start();
         t->answer(STUN_MSG_AllocateErrorResponseMsg, [](StunMsg& r) {
           error(r, 401);
           stunlib_addRealm(&r, kRealm, ' ');
         }, false);
       }, TurnResult_AllocUnauthorised},
      {"redirect loop", [](TurnClient* t) {
         t->start(false, "192.0.2.1");
         // 300 to .2, then back to .1: a server already tried.
         t->answer(STUN_MSG_AllocateErrorResponseMsg, [](StunMsg& r) {
           error(r, 300);
           r.hasAlternateServer = true;
           r.alternateServer = stunAddr(0xC0000202, 3478);
         }, false);
         // The redirect must be followed at once, and flagged to the send function along with the
         // new destination.
         EXPECT_TRUE(g_out.back().redirect);
         EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&g_out.back().dest)->sin_addr.s_addr, htonl(0xC0000202));
         t->answer(STUN_MSG_AllocateErrorResponseMsg, [](StunMsg& r) {
           error(r, 300);
           r.hasAlternateServer = true;
           r.alternateServer = stunAddr(0xC0000201, 3478);
         }, false);
       }, TurnResult_AllocUnauthorised},
  };
  for (Case& c : cases) {
    g_out.clear();
    g_results.clear();
    c.run(this);
    ASSERT_EQ(g_results.size(), 1u) << c.name;
    EXPECT_EQ(g_results[0].turnResult, c.want) << c.name;
    EXPECT_EQ(turnclient_instanceState(kCtx, 0), TURN_STATE_Idle) << c.name;
  }
}

// SetUp doesn't clear this, so a test has to empty it before the step whose log lines it looks
// for.
std::vector<std::string> g_log;
void logFunc(int, const char* text) { g_log.push_back(text); }
bool logged(const char* part) {
  for (const std::string& l : g_log)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// An ERROR-CODE outside class 3 to 6 or with a number of 100 or more is no
// error code, whatever class * 100 + number adds up to: the response fails as
// one with an unhandled code, logged.
TEST_F(TurnClient, InvalidErrorCodesAreNoCodes) {
  turnclient_shutdown(kCtx);
  ASSERT_TRUE(turnclient_init(kCtx, 50, 50, logFunc, false, "rumb"));
  // Sets the fields directly: class 3 with number 101 adds up to 401, and class 3 with 138 to 438.
  // Realm and nonce are supplied too, so a client that went by the sum would have what it needs to
  // retry.
  auto bad = [](StunMsg& r, uint8_t errorClass, uint8_t number) {
    r.hasErrorCode = true;
    r.errorCode.errorClass = errorClass;
    r.errorCode.number = number;
    stunlib_addRealm(&r, kRealm, ' ');
    stunlib_addNonce(&r, "n2", ' ');
  };
  struct Case {
    const char* name;
    std::function<void(TurnClient*)> run;
    TurnResult want;
  };
  std::vector<Case> cases = {
      {"3/101 as a challenge", [&](TurnClient* t) {
         t->start();
         t->answer(STUN_MSG_AllocateErrorResponseMsg, [&](StunMsg& r) { bad(r, 3, 101); }, false);
       }, TurnResult_AllocUnauthorised},
      {"2/100 as a redirect", [&](TurnClient* t) {
         t->start();
         t->answer(STUN_MSG_AllocateErrorResponseMsg, [&](StunMsg& r) {
           bad(r, 2, 100);
           r.hasAlternateServer = true;
           r.alternateServer = stunAddr(0xC0000202, 3478);
         }, false);
       }, TurnResult_AllocUnauthorised},
      {"1/186 as the quota", [&](TurnClient* t) {
         t->start();
         t->answer(STUN_MSG_AllocateErrorResponseMsg, [](StunMsg& r) { challenge(r, "n1"); }, false);
         t->answer(STUN_MSG_AllocateErrorResponseMsg, [&](StunMsg& r) { bad(r, 1, 186); });
       }, TurnResult_AllocErrorResp},
      {"3/138 as a stale nonce on the refresh", [&](TurnClient* t) {
         t->allocate(60);
         // Drops the AllocOk from the set-up, so that the check for exactly one result sees only
         // the failed refresh.
         g_results.clear();
         t->tick(30000);
         // A failed ASSERT here returns from the lambda only, and the checks after c.run still
         // execute.
         ASSERT_EQ(g_out.back().msg.msgHdr.msgType, STUN_MSG_RefreshRequestMsg);
         t->answer(STUN_MSG_RefreshErrorResponseMsg, [&](StunMsg& r) { bad(r, 3, 138); }, false);
       }, TurnResult_RefreshFail},
  };
  for (Case& c : cases) {
    g_out.clear();
    g_results.clear();
    g_log.clear();
    c.run(this);
    const size_t sends = g_out.size();
    ASSERT_EQ(g_results.size(), 1u) << c.name;
    EXPECT_EQ(g_results[0].turnResult, c.want) << c.name;
    EXPECT_EQ(turnclient_instanceState(kCtx, 0), TURN_STATE_Idle) << c.name;
    EXPECT_TRUE(logged("invalid ERROR-CODE")) << c.name;
    // Four ticks are enough to show a retransmission, since the test above sees one after two. No
    // further send means the request was given up.
    tick(200);
    EXPECT_EQ(g_out.size(), sends) << c.name;  // nothing answers it
  }
}

// Over UDP anyone can send a response with the right transaction id; only
// one from the server's address and port counts, and a stranger's leaves the
// exchange as it was.
TEST_F(TurnClient, ResponsesCountOnlyFromTheServer) {
  turnclient_shutdown(kCtx);
  ASSERT_TRUE(turnclient_init(kCtx, 50, 50, logFunc, false, "rumb"));
  const int inst = start();
  // One stranger differs in address and the other only in port, so both parts have to be compared.
  const sockaddr_in strangers[] = {v4("192.0.2.9", 3478), v4("192.0.2.1", 3479)};
  // Has the server's port but another family, which must also count as a different sender.
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(3478);
  for (const sockaddr_in& s : strangers) {
    // Cleared in each round, so the message found below belongs to this stranger and not to the
    // one before.
    g_log.clear();
    EXPECT_FALSE(answer(STUN_MSG_AllocateErrorResponseMsg, [](StunMsg& r) { challenge(r, "n1"); }, false, nullptr,
                        reinterpret_cast<const sockaddr*>(&s)));
    EXPECT_TRUE(logged("not from the server 192.0.2.1:3478"));
  }
  EXPECT_FALSE(answer(STUN_MSG_AllocateErrorResponseMsg, [](StunMsg& r) { challenge(r, "n1"); }, false, nullptr,
                      reinterpret_cast<const sockaddr*>(&v6)));
  EXPECT_EQ(g_out.size(), 1u);
  EXPECT_EQ(turnclient_instanceState(kCtx, inst), TURN_STATE_WaitAllocRespNotAut);
  // The server's own answer is no duplicate of what was dropped.
  ASSERT_TRUE(answer(STUN_MSG_AllocateErrorResponseMsg, [](StunMsg& r) { challenge(r, "n1"); }, false));
  ASSERT_EQ(g_out.size(), 2u);
  const sockaddr_in stranger = strangers[0];
  // The id and the signature are both right here, so the sender's address is the only reason to
  // drop it.
  EXPECT_FALSE(answer(STUN_MSG_AllocateResponseMsg, [](StunMsg& r) { allocated(r, 600); }, true, nullptr,
                      reinterpret_cast<const sockaddr*>(&stranger)));
  EXPECT_TRUE(g_results.empty());
  ASSERT_TRUE(answer(STUN_MSG_AllocateResponseMsg, [](StunMsg& r) { allocated(r, 600); }));
  ASSERT_EQ(g_results.size(), 1u);
  EXPECT_EQ(g_results[0].turnResult, TurnResult_AllocOk);
}

// Encodes with no allocation started, which this form allows, as it carries no credentials.
TEST_F(TurnClient, SendIndicationCarriesPeerAndData) {
  sockaddr_in peer = v4("198.51.100.9", 7000);
  uint8_t out[400];
  uint8_t payload[160];
  memset(payload, 0xab, sizeof payload);
  uint32_t n = turnclient_encodeSendIndication(out, payload, sizeof out, sizeof payload,
                                               reinterpret_cast<sockaddr*>(&peer), false, kCtx, 0);
  // The 36 bytes in front are the STUN header of 20, the IPv4 peer address attribute of 12 and the
  // DATA attribute's own header of 4. 160 is a multiple of 4, so no padding follows.
  EXPECT_EQ(n, 196u);  // 160 bytes go out as 196
  StunMsg m;
  ASSERT_TRUE(stunlib_DecodeMessage(out, n, &m, nullptr, nullptr, false));
  EXPECT_EQ(m.msgHdr.msgType, STUN_MSG_SendIndicationMsg);
  EXPECT_EQ(m.xorPeerAddress[0].port, 7000);
  ASSERT_EQ(m.data.dataLen, 160u);
  EXPECT_EQ(memcmp(m.data.pData, payload, 160), 0);
  // Data already in place.
  memset(out, 0, sizeof out);
  // 36 is that same offset. A null payload tells the encoder that the data is already there, so a
  // different attribute layout would break callers that place it in advance.
  memcpy(out + 36, payload, sizeof payload);
  EXPECT_EQ(turnclient_encodeSendIndication(out, nullptr, sizeof out, sizeof payload,
                                            reinterpret_cast<sockaddr*>(&peer), false, kCtx, 0),
            196u);
  ASSERT_TRUE(stunlib_DecodeMessage(out, 196, &m, nullptr, nullptr, false));
  EXPECT_EQ(memcmp(m.data.pData, payload, 160), 0);
}


// Microsoft mode: the mode's cookie, version and sequence numbers, MAPPED-ADDRESS
// as the relay, the active destination for a channel, Allocate requests for
// the release, and the Send request around media.
std::vector<StunMsg> g_msft;
// Like sendFunc, but decodes in the Microsoft encoding. A message that doesn't decode fails the
// test and isn't stored.
void msftSend(int, const uint8_t* buf, int len, const sockaddr*, void*, bool) {
  StunMsg m;
  ASSERT_TRUE(stunlib_DecodeMessage(buf, size_t(len), &m, nullptr, nullptr, true));
  g_msft.push_back(m);
}

TEST_F(TurnClient, MicrosoftModeAllocationDestinationAndRelease) {
  g_msft.clear();
  sockaddr_in s = v4("192.0.2.1", 443);
  const int inst = startAllocateTransaction(kCtx, nullptr, reinterpret_cast<sockaddr*>(&s), kUser, kPass, 3, AF_UNSPEC,
                                            msftSend, nullptr, resultCb, &data, true, false, 0, 0, false);
  ASSERT_EQ(inst, 0);
  ASSERT_EQ(g_msft.size(), 1u);
  EXPECT_EQ(g_msft[0].msgHdr.msgType, STUN_MSG_AllocateRequestMsg);
  EXPECT_TRUE(g_msft[0].hasMsftMagicCookie);
  EXPECT_TRUE(g_msft[0].hasMsftVersion);
  EXPECT_FALSE(g_msft[0].hasSoftware);
  EXPECT_FALSE(g_msft[0].hasRequestedTransport);

  // The fake server answers in the mode's encoding.
  auto answerMsft = [&](uint16_t type, std::function<void(StunMsg&)> fill, bool integrity) {
    StunMsg r;
    memset(&r, 0, sizeof r);
    r.msgHdr.msgType = type;
    r.msgHdr.id = g_msft.back().msgHdr.id;
    fill(r);
    uint8_t buf[600];
    const uint32_t n = stunlib_encodeMessage(&r, buf, sizeof buf, integrity ? key : nullptr, integrity ? 16 : 0,
                                             nullptr, true);
    StunMsg d;
    EXPECT_TRUE(stunlib_DecodeMessage(buf, n, &d, nullptr, nullptr, true));
    return turnclient_handleResponse(kCtx, -1, &d, buf, n, reinterpret_cast<const sockaddr*>(&s));
  };
  ASSERT_TRUE(answerMsft(STUN_MSG_AllocateErrorResponseMsg, [](StunMsg& r) { challenge(r, "n1"); }, false));
  ASSERT_EQ(g_msft.size(), 2u);
  EXPECT_TRUE(g_msft[1].hasUsername);
  // The client can't number its messages yet: the connection id and the first number come with the
  // server's success below.
  EXPECT_FALSE(g_msft[1].hasMsftSeqNum);
  ASSERT_TRUE(answerMsft(STUN_MSG_AllocateResponseMsg, [](StunMsg& r) {
    r.hasXorRelayAddress = true;
    r.xorRelayAddress = stunAddr(0xC0000201, 50000);
    r.hasXorMappedAddress = true;
    r.xorMappedAddress = stunAddr(0xCB007101, 40000);
    r.hasLifetime = true;
    r.lifetime.value = 480;
    r.hasMsftSeqNum = true;
    memset(r.msftSeqNum.connectionId, 7, sizeof r.msftSeqNum.connectionId);
    // The server's 1 is where the client counts on from, and its next request must carry 2.
    r.msftSeqNum.sequenceNum = 1;
  }, true));
  ASSERT_EQ(g_results.size(), 1u);
  ASSERT_EQ(g_results[0].turnResult, TurnResult_AllocOk);
  const auto* rel = reinterpret_cast<const sockaddr_in*>(&g_results[0].relAddr);
  EXPECT_EQ(ntohs(rel->sin_port), 50000);
  // For the one-letter user name this is 1 + 80, so 81 bytes.
  EXPECT_EQ(TurnClientGetSendReqHdrSize(kCtx, inst), int(strlen(kUser)) + 80);

  // No permission requests in this mode; a channel is an active destination.
  sockaddr_in peer = v4("198.51.100.7", 5000);
  const sockaddr* peers[] = {reinterpret_cast<sockaddr*>(&peer)};
  ASSERT_TRUE(turnclient_createPermission(kCtx, inst, 1, peers));
  // The call succeeds without sending anything. It adds no result either, as the count of two
  // further down shows.
  EXPECT_EQ(g_msft.size(), 2u);
  ASSERT_TRUE(turnclient_bindChannel(kCtx, inst, 0x4001, reinterpret_cast<sockaddr*>(&peer)));
  ASSERT_EQ(g_msft.size(), 3u);
  EXPECT_EQ(g_msft[2].msgHdr.msgType, STUN_MSG_SetActiveDestRequestMsg);
  // The codec reads DESTINATION-ADDRESS as a peer address.
  ASSERT_TRUE(g_msft[2].hasXorPeerAddress);
  EXPECT_EQ(g_msft[2].xorPeerAddress[0].port, 5000);
  ASSERT_TRUE(g_msft[2].hasMsftSeqNum);
  EXPECT_EQ(g_msft[2].msftSeqNum.sequenceNum, 2u);
  ASSERT_TRUE(answerMsft(STUN_MSG_SetActiveDestResponseMsg, [](StunMsg&) {}, true));
  ASSERT_EQ(g_results.size(), 2u);
  EXPECT_EQ(g_results[1].turnResult, TurnResult_SetActiveDestOk);

  // Media as the mode's Send request, under the instance's key.
  uint8_t payload[160], out[600];
  memset(payload, 0x33, sizeof payload);
  // Unlike the plain indication, this needs a real instance, whose key signs the message.
  const uint32_t n = turnclient_encodeSendIndication(out, payload, sizeof out, sizeof payload,
                                                     reinterpret_cast<sockaddr*>(&peer), true, kCtx, inst);
  ASSERT_GT(n, 0u);
  StunMsg sendReq;
  ASSERT_TRUE(stunlib_DecodeMessage(out, n, &sendReq, nullptr, nullptr, true));
  ASSERT_TRUE(sendReq.hasXorPeerAddress);
  EXPECT_EQ(sendReq.xorPeerAddress[0].port, 5000);
  ASSERT_TRUE(sendReq.hasData);
  EXPECT_EQ(memcmp(sendReq.data.pData, payload, 160), 0);
  EXPECT_TRUE(stunlib_checkIntegrity(out, n, &sendReq, key, 16));

  // The release is an Allocate request with LIFETIME 0.
  turnclient_release(kCtx, inst);
  ASSERT_EQ(g_msft.size(), 4u);
  EXPECT_EQ(g_msft[3].msgHdr.msgType, STUN_MSG_AllocateRequestMsg);
  EXPECT_TRUE(g_msft[3].hasLifetime);
  EXPECT_EQ(g_msft[3].lifetime.value, 0u);
  // An empty but signed success is enough to finish the release.
  ASSERT_TRUE(answerMsft(STUN_MSG_AllocateResponseMsg, [](StunMsg&) {}, true));
  ASSERT_EQ(g_results.size(), 3u);
  EXPECT_EQ(g_results[2].turnResult, TurnResult_RelayReleaseComplete);
}

}  // namespace
