// The ICE agent without a network: candidates, check lists, checks answered
// by the test, role conflicts, nomination timing, time-out and completion.
#include "icelib.h"

#include "sockaddr_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A text that does not parse is recorded as a failure but the storage still comes back: EXPECT is
// used because the ASSERT macros can't stand in a function that returns a value.
sockaddr_storage addr(const char* text)
{
  sockaddr_storage s{};
  EXPECT_TRUE(sockaddr_initFromString(reinterpret_cast<sockaddr*>(&s), text)) << text;
  return s;
}
// The result points into the argument, so the storage must outlive each use; the tests pass named
// objects or fields of a recorded check.
const sockaddr* sp(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }

// One outgoing check as the library handed it to the callback. Addresses and strings are copied,
// so a test can read them long after the callback has returned; the id is what ties a later answer
// to this check.
struct SentCheck {
  sockaddr_storage dest, src;
  std::string username, password;
  bool useCandidate, controlling, controlled;
  StunMsgId id;
};
// One answer the agent gave to an incoming check, copied in the same way. The code is 200 for
// success or an error such as 487 for a role conflict.
struct SentResponse {
  uint16_t code;
  std::string ufragPair, password;
  sockaddr_storage dest;
};

// An agent under test together with a record of everything it sent or reported. The callbacks get
// a pointer to this object as user data, so it must stay at one address: a copy or a move would
// leave them writing into the old object.
struct Agent {
  ICELIB_INSTANCE ice;
  std::vector<SentCheck> checks;
  std::vector<SentResponse> responses;
  std::vector<bool> completions;  // failed flags
  std::vector<std::string> logs;
  int cancels = 0;
  int keepAlives = 0;

  // Registers recorders for every callback the tests look at. None of them calls back into the
  // library: a check is only stored, and the test decides later if and how it is answered.
  Agent()
  {
    ICELIB_CONFIGURATION cfg{};
    // One tick stands for 20 ms, so 50 ticks make a second. The tick counts in the nomination,
    // keep-alive and time-out tests are all worked out from this value and change with it.
    cfg.tickIntervalMS = 20;
    cfg.keepAliveIntervalS = 15;
    // The pair-cap test expects exactly this many pairs in a full check list.
    cfg.maxCheckListPairs = 40;
    ICELIB_initAgent(&ice, &cfg);
    // The lambdas capture nothing, which lets them convert to plain function pointers; the agent
    // reaches them through the user pointer instead.
    ICELIB_setCallbackOutgoingBindingRequest(
        &ice,
        [](void* u, const sockaddr* d, const sockaddr* s, uint32_t, uint32_t, uint32_t, bool, const char* user,
           const char* pw, uint32_t, bool uc, bool cing, bool ced, uint64_t, StunMsgId id) {
          SentCheck c{};
          sockaddr_assign(reinterpret_cast<sockaddr*>(&c.dest), d);
          sockaddr_assign(reinterpret_cast<sockaddr*>(&c.src), s);
          c.username = user;
          c.password = pw;
          c.useCandidate = uc;
          c.controlling = cing;
          c.controlled = ced;
          c.id = id;
          static_cast<Agent*>(u)->checks.push_back(c);
          return 0;
        },
        this);
    // Of the three addresses in this callback the second is where the answer goes, and that is the
    // one kept.
    ICELIB_setCallbackOutgoingBindingResponse(
        &ice,
        [](void* u, uint32_t, uint32_t, uint32_t, const sockaddr*, const sockaddr* dest, const sockaddr*,
           uint16_t code, StunMsgId, bool, const char* pair, const char* pw) {
          SentResponse r{};
          r.code = code;
          r.ufragPair = pair;
          r.password = pw;
          sockaddr_assign(reinterpret_cast<sockaddr*>(&r.dest), dest);
          static_cast<Agent*>(u)->responses.push_back(r);
          return 0;
        },
        this);
    // Just the failed flag is kept, one entry per call, so the size of the vector also shows
    // whether completion was reported more than once.
    ICELIB_setCallbackConnecitivityChecksComplete(
        &ice,
        [](void* u, uint32_t, bool, bool failed) {
          static_cast<Agent*>(u)->completions.push_back(failed);
          return 0;
        },
        this);
    ICELIB_setCallbackOutgoingCancelRequest(
        &ice,
        [](void* u, uint32_t, StunMsgId) {
          ++static_cast<Agent*>(u)->cancels;
          return 0;
        },
        this);
    ICELIB_setCallbackKeepAlive(
        &ice,
        [](void* u, uint32_t, uint32_t, uint32_t) {
          ++static_cast<Agent*>(u)->keepAlives;
          return 0;
        },
        this);
    // The threshold is debug, so that tests can search the low-level lines too. Two log tests
    // register this callback again with a higher threshold.
    ICELIB_setCallbackLog(
        &ice, [](void* u, int, const char* text) { static_cast<Agent*>(u)->logs.push_back(text); }, this,
        ICELIB_logDebug);
  }

  // Looks for a part of a line, since a logged line also carries its level, function, file and
  // line number around the message.
  bool logged(const std::string& part) const
  {
    for (const auto& l : logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  // Adds media line idx with the given candidates, all for one component. No related address is
  // passed, so a reflexive candidate that needs its base has to be added by hand. A failed ASSERT
  // leaves just this helper; the test itself goes on.
  void localLine(uint32_t idx, std::vector<std::pair<const char*, ICE_CANDIDATE_TYPE>> cands, uint32_t comp = 1)
  {
    ASSERT_EQ(ICELIB_addLocalMediaStream(&ice, idx, 5000, 0, ICE_CAND_TYPE_HOST), 1);
    for (auto& c : cands) {
      auto a = addr(c.first);
      ASSERT_GT(ICELIB_addLocalCandidate(&ice, idx, comp, sp(a), nullptr, c.second, 5000, 0), 0);
    }
  }
  void remoteLine(std::vector<std::pair<const char*, uint16_t>> cands, const char* foundation = "R",
                  ICE_CANDIDATE_TYPE type = ICE_CAND_TYPE_HOST, uint32_t comp = 1)
  {
    // The first candidate doubles as the default address, which is what the mangling check in
    // ICELIB_Start wants to find among the candidates. With no candidates a placeholder address is
    // used.
    auto def = addr(cands.empty() ? "192.0.2.1:1" : (std::string(cands[0].first) + ":" + std::to_string(cands[0].second)).c_str());
    // The library returns the new number of lines, so the index is one less: 1 becomes 0. A
    // refusal gives a negative index, caught below before the cast to unsigned.
    const int32_t idx = ICELIB_addRemoteMediaStream(&ice, "remU", "remotePassword0123456789", sp(def)) - 1;
    ASSERT_GE(idx, 0);
    for (auto& c : cands)
      ASSERT_GT(ICELIB_addRemoteCandidate(&ice, uint32_t(idx), foundation, uint32_t(strlen(foundation)), comp,
                                          ICELIB_calculatePriority(type, comp), c.first, c.second, type),
                0);
  }
  void tick(int n = 1)
  {
    for (int i = 0; i < n; ++i) ICELIB_timerTick(&ice);
  }
  // Answers a check as a peer whose view of us is the check's own source.
  void answer(const SentCheck& c, uint16_t code = 200)
  {
    // The answer comes from where the check went and arrives where it left. The mapped address
    // equals the check's source, as if no address translation lay between, so a 200 validates the
    // very pair that was checked. An error code takes the same path.
    ICELIB_incommingBindingResponse(&ice, code, c.id, sp(c.dest), sp(c.src), sp(c.src));
  }
  // A reference into the live instance, so a test that holds it sees the state change with each
  // tick and answer.
  ICELIB_CHECKLIST& list(int i = 0) { return ice.streamControllers[i]; }
};

// On the heap, so that the address given to the callbacks stays the same while the owner is passed
// around.
std::unique_ptr<Agent> makeAgent() { return std::unique_ptr<Agent>(new Agent); }

}  // namespace

// Priority is type preference << 24, plus local preference << 8, plus 256 minus the component. For
// a host, 126 << 24 is 2113929216; 65535 << 8 adds 16776960 and component 1 adds 255, giving
// 2130706431. Component 2 gives one less, and a relay with preference 0 keeps just 16777215.
TEST(IceAgentCandidates, PrioritiesByTypeAndComponent)
{
  struct Case {
    ICE_CANDIDATE_TYPE type;
    uint32_t comp;
    uint32_t want;
  } cases[] = {{ICE_CAND_TYPE_HOST, 1, 2130706431u},
               {ICE_CAND_TYPE_HOST, 2, 2130706430u},
               {ICE_CAND_TYPE_RELAY, 1, 16777215u},
               {ICE_CAND_TYPE_SRFLX, 1, (100u << 24) | (65535u << 8) | 255u},
               {ICE_CAND_TYPE_PRFLX, 2, (110u << 24) | (65535u << 8) | 254u}};
  for (const auto& c : cases) {
    auto a = makeAgent();
    ASSERT_EQ(ICELIB_addLocalMediaStream(&a->ice, 0, 5000, 0, ICE_CAND_TYPE_HOST), 1);
    auto host = addr("10.0.0.1:5000");
    // The same address serves for each type, because only type and component enter the priority.
    // The result 1 is the number of candidates now on the line.
    ASSERT_EQ(ICELIB_addLocalCandidate(&a->ice, 0, c.comp, sp(host), nullptr, c.type, 5000, 0), 1);
    EXPECT_EQ(a->ice.localIceMedia.mediaStream[0].candidate[0].priority, c.want) << c.type << "/" << c.comp;
  }
  auto a = makeAgent();
  // Bound before the media line exists; it refers to the slot inside the instance, so the values
  // filled in by the next call show through it.
  const ICE_MEDIA_STREAM& m = a->ice.localIceMedia.mediaStream[0];
  ASSERT_EQ(ICELIB_addLocalMediaStream(&a->ice, 0, 5000, 0, ICE_CAND_TYPE_HOST), 1);
  EXPECT_EQ(strlen(m.ufrag), 8u);
  EXPECT_EQ(strlen(m.passwd), 32u);
  // A span as long as the password itself means that no character lies outside the base64
  // alphabet.
  EXPECT_EQ(strspn(m.passwd, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), 32u);
  ICELIB_addLocalMediaStream(&a->ice, 1, 5002, 0, ICE_CAND_TYPE_HOST);
  // Credentials belong to a media line, not to the agent: two lines of one agent must not share a
  // password.
  EXPECT_STRNE(m.passwd, a->ice.localIceMedia.mediaStream[1].passwd);
  // A line added with port 0xffff is given no user fragment.
  ICELIB_addLocalMediaStream(&a->ice, 2, 0xffff, 0, ICE_CAND_TYPE_HOST);
  EXPECT_STREQ(a->ice.localIceMedia.mediaStream[2].ufrag, "");
}

TEST(IceAgentCandidates, LimitsRefuseTheThirteenthCandidateAndTheSeventhMediaLine)
{
  auto a = makeAgent();
  // Six media lines have the indices 0 to 5, so 6 is the first one out of range.
  EXPECT_EQ(ICELIB_addLocalMediaStream(&a->ice, 6, 5000, 0, ICE_CAND_TYPE_HOST), -1);
  ASSERT_EQ(ICELIB_addLocalMediaStream(&a->ice, 0, 5000, 0, ICE_CAND_TYPE_HOST), 1);
  for (int i = 0; i < 12; ++i) {
    auto host = addr(("10.0.0." + std::to_string(i + 1) + ":5000").c_str());
    // Success returns the new count, 1 to 12, which is why the other tests can check for a result
    // above zero.
    EXPECT_EQ(ICELIB_addLocalCandidate(&a->ice, 0, 1, sp(host), nullptr, ICE_CAND_TYPE_HOST, 5000, 0), i + 1);
  }
  auto extra = addr("10.0.1.1:5000");
  EXPECT_EQ(ICELIB_addLocalCandidate(&a->ice, 0, 1, sp(extra), nullptr, ICE_CAND_TYPE_HOST, 5000, 0), -1);
  EXPECT_TRUE(a->logged("MAX number of candidates reached"));
  EXPECT_EQ(ICELIB_addLocalCandidate(&a->ice, 0, 1, nullptr, nullptr, ICE_CAND_TYPE_HOST, 5000, 0), -1);

  auto def = addr("192.0.2.1:4000");
  // Remote lines are appended and the new count returned; the seventh call finds no room and gets
  // -1.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ICELIB_addRemoteMediaStream(&a->ice, "u", "p", sp(def)), i + 1);
  EXPECT_EQ(ICELIB_addRemoteMediaStream(&a->ice, "u", "p", sp(def)), -1);
  EXPECT_EQ(ICELIB_addRemoteCandidate(&a->ice, 6, "1", 1, 1, 1, "192.0.2.1", 4000, ICE_CAND_TYPE_HOST), -1);
  // A refused address must not use up a slot: the loop below still expects its first candidate to
  // be number 1.
  EXPECT_EQ(ICELIB_addRemoteCandidate(&a->ice, 0, "1", 1, 1, 1, "not an address", 4000, ICE_CAND_TYPE_HOST), -1);
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(ICELIB_addRemoteCandidate(&a->ice, 0, "1", 1, 1, 1, "192.0.2.1", uint16_t(4000 + i), ICE_CAND_TYPE_HOST), i + 1);
  EXPECT_EQ(ICELIB_addRemoteCandidate(&a->ice, 0, "1", 1, 1, 1, "192.0.2.1", 5000, ICE_CAND_TYPE_HOST), -1);
}

TEST(IceAgentCheckLists, PairCountIsCappedAndReflexivePairsArePrunedIntoTheirBase)
{
  auto a = makeAgent();
  std::vector<std::pair<const char*, ICE_CANDIDATE_TYPE>> local;
  static std::vector<std::string> texts;
  texts.clear();
  // All the texts are stored before the first c_str() is taken. A vector that grows moves its
  // strings, and a short string keeps its characters inside itself, so pointers taken earlier
  // would dangle.
  for (int i = 0; i < 12; ++i) texts.push_back("10.0.0." + std::to_string(i + 1) + ":5000");
  for (auto& t : texts) local.push_back({t.c_str(), ICE_CAND_TYPE_HOST});
  a->localLine(0, local);
  std::vector<std::pair<const char*, uint16_t>> remote;
  for (int i = 0; i < 12; ++i) remote.push_back({"192.0.2.1", uint16_t(4000 + i)});
  a->remoteLine(remote);
  ASSERT_TRUE(ICELIB_Start(&a->ice, true, false));
  // Twelve local times twelve remote candidates would make 144 pairs; the configured limit cuts
  // the list to 40.
  EXPECT_EQ(a->list().numberOfPairs, 40u);

  // A server-reflexive candidate and its base make one pair per remote.
  auto b = makeAgent();
  // Built without localLine, because the reflexive candidate has to name the host address as its
  // base.
  ASSERT_EQ(ICELIB_addLocalMediaStream(&b->ice, 0, 5000, 0, ICE_CAND_TYPE_HOST), 1);
  auto host = addr("10.0.0.1:5000"), rflx = addr("198.51.100.7:6000");
  ASSERT_GT(ICELIB_addLocalCandidate(&b->ice, 0, 1, sp(host), nullptr, ICE_CAND_TYPE_HOST, 5000, 0), 0);
  ASSERT_GT(ICELIB_addLocalCandidate(&b->ice, 0, 1, sp(rflx), sp(host), ICE_CAND_TYPE_SRFLX, 5000, 0), 0);
  b->remoteLine({{"192.0.2.1", 4000}});
  ASSERT_TRUE(ICELIB_Start(&b->ice, true, false));
  // Two local candidates and one remote give two pairs. Checks for a reflexive candidate leave
  // from its base, so its pair turns into a copy of the host pair and is dropped; the host
  // candidate is the one that stays.
  ASSERT_EQ(b->list().numberOfPairs, 1u);
  EXPECT_EQ(b->list().checkListPairs[0].pLocalCandidate->type, ICE_CAND_TYPE_HOST);
}

TEST(IceAgentCheckLists, InitialStatesWaitingFrozenAndSecondListFrozen)
{
  auto a = makeAgent();
  a->localLine(0, {{"10.0.0.1:5000", ICE_CAND_TYPE_HOST}, {"10.0.0.2:5000", ICE_CAND_TYPE_HOST}});
  a->localLine(1, {{"10.0.0.1:5002", ICE_CAND_TYPE_HOST}});
  a->remoteLine({{"192.0.2.1", 4000}});
  a->remoteLine({{"192.0.2.1", 4002}});
  ASSERT_TRUE(ICELIB_Start(&a->ice, true, false));
  ASSERT_EQ(a->ice.numberOfMediaStreams, 2u);
  ASSERT_EQ(a->list(0).numberOfPairs, 2u);
  // Only one pair of the first list starts out waiting. The other pair, and the whole second list,
  // stay frozen until something unfreezes them.
  EXPECT_EQ(a->list(0).checkListPairs[0].pairState, ICELIB_PAIR_WAITING);
  EXPECT_EQ(a->list(0).checkListPairs[1].pairState, ICELIB_PAIR_FROZEN);
  ASSERT_EQ(a->list(1).numberOfPairs, 1u);
  EXPECT_EQ(a->list(1).checkListPairs[0].pairState, ICELIB_PAIR_FROZEN);
}

// Follows one pair through the regular nomination: a plain check, its answer, a tick that picks
// the pair, a second check with USE-CANDIDATE, and completion on its answer.
TEST(IceAgentChecks, HostPairIsNominatedAtTheFirstTickAfterItTurnsValid)
{
  auto a = makeAgent();
  a->localLine(0, {{"10.0.0.1:5000", ICE_CAND_TYPE_HOST}});
  a->remoteLine({{"192.0.2.1", 4000}});
  ASSERT_TRUE(ICELIB_Start(&a->ice, true, false));
  a->tick();
  ASSERT_EQ(a->checks.size(), 1u);
  // The receiver's fragment comes first, then the sender's. An incoming check therefore carries
  // the two the other way round, as request() builds it. The password is the receiver's too.
  EXPECT_EQ(a->checks[0].username, "remU:" + std::string(a->ice.localIceMedia.mediaStream[0].ufrag));
  EXPECT_EQ(a->checks[0].password, "remotePassword0123456789");
  EXPECT_FALSE(a->checks[0].useCandidate);
  a->answer(a->checks[0]);
  ASSERT_EQ(a->list().validList.numberOfElements, 1u);
  // The answer makes the pair valid but does not nominate it; that decision is made in the timer
  // tick.
  EXPECT_FALSE(a->list().checkListPairs[0].useCandidate);
  a->tick();
  EXPECT_TRUE(a->list().checkListPairs[0].useCandidate);
  a->tick();
  ASSERT_EQ(a->checks.size(), 2u);
  EXPECT_TRUE(a->checks[1].useCandidate);
  // Sending the nominating check is not enough: completion waits for its answer and is then
  // reported from within the response call, without another tick.
  EXPECT_TRUE(a->completions.empty());
  a->answer(a->checks[1]);
  ASSERT_EQ(a->completions.size(), 1u);
  EXPECT_FALSE(a->completions[0]);
  EXPECT_EQ(a->ice.iceState, ICELIB_COMPLETED);
  const ICE_CANDIDATE* local = ICELIB_getConcludedLocalCandidate(&a->ice, 0, 1);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->type, ICE_CAND_TYPE_HOST);
  const ICELIB_REMOTE_CANDIDATES* remote = ICELIB_getActiveRemoteCandidates(&a->ice, 0);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->numberOfComponents, 1u);
  EXPECT_EQ(sockaddr_portOf(sp(remote->remoteCandidate[0].connectionAddr)), 4000);
}

TEST(IceAgentChecks, KeepAliveEverySixteenSecondsOnceCompleted)
{
  auto a = makeAgent();
  a->localLine(0, {{"10.0.0.1:5000", ICE_CAND_TYPE_HOST}});
  a->remoteLine({{"192.0.2.1", 4000}});
  ASSERT_TRUE(ICELIB_Start(&a->ice, true, false));
  a->tick();
  a->answer(a->checks[0]);
  // One tick to nominate the pair, one to send the USE-CANDIDATE check that is answered next.
  a->tick(2);
  a->answer(a->checks[1]);
  ASSERT_EQ(a->ice.iceState, ICELIB_COMPLETED);
  // 799 ticks are 15980 ms and still silent; the 800th reaches 16000 ms. The second period needs
  // 800 ticks again, so the count starts over after each keep-alive.
  a->tick(799);
  EXPECT_EQ(a->keepAlives, 0);
  a->tick();
  EXPECT_EQ(a->keepAlives, 1);  // one local media line
  a->tick(800);
  EXPECT_EQ(a->keepAlives, 2);
}

TEST(IceAgentChecks, UseCandidateCheckIsSentOnce)
{
  auto a = makeAgent();
  a->localLine(0, {{"10.0.0.1:5000", ICE_CAND_TYPE_HOST}});
  a->remoteLine({{"192.0.2.1", 4000}});
  ASSERT_TRUE(ICELIB_Start(&a->ice, true, false));
  a->tick();
  a->answer(a->checks[0]);
  a->tick(2);
  ASSERT_EQ(a->checks.size(), 2u);
  ASSERT_TRUE(a->checks[1].useCandidate);
  ICELIB_CHECKLIST& cl = a->list();
  // Puts the pair into the triggered queue by hand while its nominating check is still unanswered,
  // as a late check from the peer might do. The next tick takes it out and must log it rather than
  // send it again.
  ASSERT_TRUE(ICELIB_fifoPut(&cl.fifo, cl.checkListPairs[0].pairId));
  a->tick();
  EXPECT_EQ(a->checks.size(), 2u);
  EXPECT_TRUE(a->logged("Ignoring attempt to send USE_CANDIDATE check twice"));
}

TEST(IceAgentChecks, RelayPairIsNominatedOnlyAfterOneSecond)
{
  auto a = makeAgent();
  a->localLine(0, {{"10.0.0.1:5000", ICE_CAND_TYPE_HOST}, {"203.0.113.5:7000", ICE_CAND_TYPE_RELAY}});
  a->remoteLine({{"198.51.100.9", 8000}}, "9", ICE_CAND_TYPE_RELAY);
  ASSERT_TRUE(ICELIB_Start(&a->ice, true, false));
  // Two local candidates against one remote make two pairs, checked one per tick.
  a->tick(2);
  ASSERT_EQ(a->checks.size(), 2u);
  // Points into the vector of checks, so it is used at once, before a later tick can append to the
  // vector and move its elements. The relay check is known by its source port.
  const SentCheck* relayCheck = nullptr;
  for (auto& c : a->checks)
    if (sockaddr_portOf(sp(c.src)) == 7000) relayCheck = &c;
  ASSERT_NE(relayCheck, nullptr);
  // The host pair stays unanswered, which leaves the relay pair as the only valid one and puts its
  // nomination under the waiting time.
  a->answer(*relayCheck);
  ASSERT_EQ(a->list().validList.numberOfElements, 1u);
  int ticks = 0;
  // The bound of 200 ticks is 4 s, which ends the loop before the five-second time-out could
  // interfere.
  while (!a->list().stopChecks && ticks < 200) {
    a->tick();
    ++ticks;
  }
  ASSERT_TRUE(a->list().stopChecks);
  // Together the two limits allow a single value: tick 50 is at 1000 ms, while tick 49 is at 980
  // ms.
  EXPECT_GE(a->ice.tickCount * 20u, 1000u);
  EXPECT_LT((a->ice.tickCount - 1) * 20u, 1000u);
}

TEST(IceAgentChecks, ResponseFromAnotherAddressOrWithAnErrorFailsThePair)
{
  // Each round has one thing wrong: with 200 the answer comes from an address that was not asked,
  // with 400 the address is right but the answer is an error.
  for (uint16_t code : {200, 400}) {
    auto a = makeAgent();
    a->localLine(0, {{"10.0.0.1:5000", ICE_CAND_TYPE_HOST}});
    a->remoteLine({{"192.0.2.1", 4000}});
    ASSERT_TRUE(ICELIB_Start(&a->ice, true, false));
    a->tick();
    ASSERT_EQ(a->checks.size(), 1u);
    const SentCheck& c = a->checks[0];
    auto elsewhere = addr("192.0.2.99:4000");
    const sockaddr_storage& from = code == 200 ? elsewhere : c.dest;
    ICELIB_incommingBindingResponse(&a->ice, code, c.id, sp(from), sp(c.src), sp(c.src));
    EXPECT_EQ(a->list().checkListPairs[0].pairState, ICELIB_PAIR_FAILED) << code;
    EXPECT_EQ(a->list().validList.numberOfElements, 0u) << code;
    // The only pair has failed, so the list fails with it inside the response call; no tick is
    // needed.
    EXPECT_EQ(a->list().checkListState, ICELIB_CHECKLIST_FAILED) << code;
  }
}

TEST(IceAgentChecks, RoleConflictResponseSwapsTheRoleAndRequeuesThePair)
{
  auto a = makeAgent();
  a->localLine(0, {{"10.0.0.1:5000", ICE_CAND_TYPE_HOST}});
  // The remote type differs from the local one on purpose. Pair priority is 2^32 times the smaller
  // priority, plus twice the larger, plus 1 if the controlling side's is larger. Two equal
  // priorities would give the same value in either role, and the swap could not be seen.
  a->remoteLine({{"192.0.2.1", 4000}}, "R", ICE_CAND_TYPE_SRFLX);
  ASSERT_TRUE(ICELIB_Start(&a->ice, true, false));
  a->tick();
  ASSERT_EQ(a->checks.size(), 1u);
  const uint64_t before = a->list().checkListPairs[0].pairPriority;
  a->answer(a->checks[0], 487);
  EXPECT_FALSE(a->ice.iceControlling);
  EXPECT_TRUE(a->ice.iceControlled);
  EXPECT_EQ(a->list().checkListPairs[0].pairState, ICELIB_PAIR_WAITING);
  // The local host priority is the larger, so the last term is 1 while this agent controls and 0
  // once it is controlled. The priorities have to be worked out again after each swap.
  EXPECT_NE(a->list().checkListPairs[0].pairPriority, before);
  // The queue is what makes the next tick repeat the check, now with the new role in it.
  EXPECT_TRUE(ICELIB_fifoContains(&a->list().fifo, a->list().checkListPairs[0].pairId));
  a->tick();
  ASSERT_EQ(a->checks.size(), 2u);
  EXPECT_TRUE(a->checks[1].controlled);
  EXPECT_FALSE(a->checks[1].controlling);
}

namespace {

// A check from the peer, reduced to what the tests vary. The priority matters when the source is
// unknown: it becomes the priority of the candidate discovered there.
struct Incoming {
  const char* source;
  bool controlling, controlled, useCandidate;
  uint64_t tieBreaker;
  const char* username;  // null: the right one
  uint32_t priority;
};

void request(Agent& a, const Incoming& in)
{
  auto src = addr(in.source), dst = addr("10.0.0.1:5000");
  StunMsgId id{};
  // A fresh transaction id for each call, also where a test plays a retransmission.
  stunlib_createTransId(&id);
  std::string user = in.username ? in.username : std::string(a.ice.localIceMedia.mediaStream[0].ufrag) + ":remU";
  ICELIB_incommingBindingRequest(&a.ice, 5000, 0, user.c_str(), in.priority, in.useCandidate, in.controlling,
                                 in.controlled, in.tieBreaker, id, sp(src), sp(dst), false, nullptr, 1);
}

}  // namespace

TEST(IceAgentRequests, RoleConflictTieBreakersAndCredentials)
{
  // The larger tie-breaker ends in control. If that calls for the peer to change, the answer is
  // 487 and our role stays (9 against 5 while controlling); if we have to change, we switch first
  // and answer 200 (5 against 9 while controlling). For a controlled agent the outcomes are
  // mirrored.
  struct Case {
    const char* name;
    bool weControl;
    Incoming in;
    uint64_t ourTieBreaker;
    int wantCode;  // 0: no answer
    bool wantControlling;
  } cases[] = {
      {"controlling, larger tie-breaker answers 487", true, {"192.0.2.1:4000", true, false, false, 5, nullptr, 1}, 9, 487, true},
      {"controlling, smaller tie-breaker yields", true, {"192.0.2.1:4000", true, false, false, 9, nullptr, 1}, 5, 200, false},
      {"controlled, larger tie-breaker takes control", false, {"192.0.2.1:4000", false, true, false, 5, nullptr, 1}, 9, 200, true},
      {"controlled, smaller tie-breaker answers 487", false, {"192.0.2.1:4000", false, true, false, 9, nullptr, 1}, 5, 487, false},
      {"no conflict", true, {"192.0.2.1:4000", false, true, false, 1, nullptr, 1}, 9, 200, true},
      {"wrong user name is dropped", true, {"192.0.2.1:4000", false, true, false, 1, "x:remU", 1}, 9, 0, true},
  };
  for (const auto& c : cases) {
    auto a = makeAgent();
    a->localLine(0, {{"10.0.0.1:5000", ICE_CAND_TYPE_HOST}});
    a->remoteLine({{"192.0.2.1", 4000}});
    ASSERT_TRUE(ICELIB_Start(&a->ice, c.weControl, false));
    // Set after the start, replacing the agent's own value, so that each comparison has a known
    // outcome.
    a->ice.tieBreaker = c.ourTieBreaker;
    request(*a, c.in);
    if (c.wantCode == 0) {
      // A check with the wrong user name gets no error answer at all; the log line is its only
      // trace.
      EXPECT_TRUE(a->responses.empty()) << c.name;
      EXPECT_TRUE(a->logged("UfragPair mismatch!")) << c.name;
    } else {
      ASSERT_EQ(a->responses.size(), 1u) << c.name;
      EXPECT_EQ(a->responses[0].code, c.wantCode) << c.name;
      // The answer repeats the user name in the order of the request and is protected with our own
      // password, the one the peer used for its check.
      EXPECT_EQ(a->responses[0].ufragPair, std::string(a->ice.localIceMedia.mediaStream[0].ufrag) + ":remU") << c.name;
      EXPECT_EQ(a->responses[0].password, a->ice.localIceMedia.mediaStream[0].passwd) << c.name;
    }
    EXPECT_EQ(a->ice.iceControlling, c.wantControlling) << c.name;
  }
}

// Both sides start controlling and check at once: the peer's check makes us
// yield before its 487 to our own check arrives, which must not switch us back.
TEST(IceAgentRequests, RoleConflictAnsweredAfterWeYieldedKeepsUsControlled)
{
  auto a = makeAgent();
  a->localLine(0, {{"10.0.0.1:5000", ICE_CAND_TYPE_HOST}});
  a->remoteLine({{"192.0.2.1", 4000}});
  ASSERT_TRUE(ICELIB_Start(&a->ice, true, false));
  a->ice.tieBreaker = 5;
  a->tick();
  ASSERT_EQ(a->checks.size(), 1u);
  ASSERT_TRUE(a->checks[0].controlling);
  // 9 beats our 5, so the agent gives up control here, while its own check still in flight says
  // controlling.
  request(*a, {"192.0.2.1:4000", true, false, false, 9, nullptr, 1});
  ASSERT_FALSE(a->ice.iceControlling);
  // The 487 is about the role the check was sent with, and that role is already gone. Swapping on
  // every 487 would take control back and bring on the same conflict again.
  a->answer(a->checks[0], 487);
  EXPECT_FALSE(a->ice.iceControlling);
  EXPECT_TRUE(a->ice.iceControlled);
}

TEST(IceAgentRequests, UnknownSourceBecomesPeerReflexiveWithFoundationTwo)
{
  auto a = makeAgent();
  a->localLine(0, {{"10.0.0.1:5000", ICE_CAND_TYPE_HOST}});
  a->remoteLine({{"192.0.2.1", 4000}});
  ASSERT_TRUE(ICELIB_Start(&a->ice, false, false));
  // Neither the address nor the port was signalled. The priority is that of a peer-reflexive
  // candidate for component 1: 110 << 24, plus 65535 << 8, plus 255.
  request(*a, {"198.51.100.77:9999", true, false, false, 1, nullptr, 1862270975u});
  // Candidates learned from checks are kept in the check list, apart from those the peer
  // signalled.
  const ICE_MEDIA_STREAM& found = a->list().discoveredRemote;
  ASSERT_EQ(found.numberOfCandidates, 1u);
  EXPECT_STREQ(found.candidate[0].foundation, "2");
  EXPECT_EQ(found.candidate[0].priority, 1862270975u);
  EXPECT_EQ(found.candidate[0].type, ICE_CAND_TYPE_PRFLX);
  ASSERT_EQ(a->responses.size(), 1u);
  EXPECT_EQ(a->responses[0].code, 200);
  // The new pair waits as a triggered check.
  EXPECT_EQ(a->list().numberOfPairs, 2u);
  a->tick();
  // The first check goes to the discovered address, not to the signalled one on port 4000:
  // triggered checks come before ordinary ones.
  ASSERT_EQ(a->checks.size(), 1u);
  EXPECT_EQ(sockaddr_portOf(sp(a->checks[0].dest)), 9999);
}

TEST(IceAgentRequests, ControlledAgentCompletesOnNominationOfItsValidPair)
{
  auto a = makeAgent();
  a->localLine(0, {{"10.0.0.1:5000", ICE_CAND_TYPE_HOST}});
  a->remoteLine({{"192.0.2.1", 4000}});
  ASSERT_TRUE(ICELIB_Start(&a->ice, false, false));
  request(*a, {"192.0.2.1:4000", true, false, true, 1, nullptr, 1});
  EXPECT_TRUE(a->responses.empty()) << "not valid yet: no answer, the peer retransmits";
  a->tick();
  ASSERT_EQ(a->checks.size(), 1u);
  a->answer(a->checks[0]);
  // The pair is valid now, yet the nomination in the first, unanswered request does not count. The
  // repeated request has to bring it again.
  EXPECT_TRUE(a->completions.empty());
  // The peer's retransmission of its nominating check.
  request(*a, {"192.0.2.1:4000", true, false, true, 1, nullptr, 1});
  ASSERT_EQ(a->responses.size(), 1u);
  EXPECT_EQ(a->responses[0].code, 200);
  ASSERT_EQ(a->completions.size(), 1u);
  EXPECT_FALSE(a->completions[0]);
}

TEST(IceAgentEnd, NoValidPairFailsAfterFiveSecondsAndAnEmptyAgentCompletes)
{
  auto a = makeAgent();
  a->localLine(0, {{"10.0.0.1:5000", ICE_CAND_TYPE_HOST}});
  a->remoteLine({{"192.0.2.1", 4000}});
  ASSERT_TRUE(ICELIB_Start(&a->ice, true, false));
  // 250 ticks are exactly 5000 ms and not yet too long; the next tick goes past the limit. The one
  // check sent is never answered, so no pair becomes valid.
  a->tick(250);
  EXPECT_TRUE(a->completions.empty());
  a->tick();
  ASSERT_EQ(a->completions.size(), 1u);
  EXPECT_TRUE(a->completions[0]);
  EXPECT_EQ(a->ice.iceState, ICELIB_FAILED);

  // An agent without media lines has nothing to wait for, and its first tick reports success
  // instead of running into the time-out.
  auto e = makeAgent();
  ASSERT_TRUE(ICELIB_Start(&e->ice, true, false));
  e->tick();
  ASSERT_EQ(e->completions.size(), 1u);
  EXPECT_FALSE(e->completions[0]);
}

TEST(IceAgentStart, ManglingDetectionNeedsTheDefaultAmongTheCandidates)
{
  auto a = makeAgent();
  a->localLine(0, {{"10.0.0.1:5000", ICE_CAND_TYPE_HOST}});
  // Added by hand, because remoteLine would make the first candidate the default. Here the default
  // address differs from the only candidate, as when something on the way has rewritten it.
  auto def = addr("192.0.2.200:4000");
  ASSERT_EQ(ICELIB_addRemoteMediaStream(&a->ice, "remU", "pw", sp(def)), 1);
  ASSERT_EQ(ICELIB_addRemoteCandidate(&a->ice, 0, "1", 1, 1, 1, "192.0.2.1", 4000, ICE_CAND_TYPE_HOST), 1);
  EXPECT_FALSE(ICELIB_Start(&a->ice, true, true));
  // The refusal leaves the agent unstarted, so the same agent can be started again with the
  // detection off.
  EXPECT_FALSE(a->ice.iceStarted);
  EXPECT_TRUE(ICELIB_Start(&a->ice, true, false));
}

TEST(IceAgentLog, LocatedLinesCarryLevelPlaceAndAreCutAt199)
{
  auto a = makeAgent();
  struct Case {
    int level;
    const char* prefix;
  };
  for (const Case& c : {Case{ICELIB_logDebug, "-D- "}, Case{ICELIB_logInfo, "-I- "}, Case{ICELIB_logWarning, "-W- "},
                        Case{ICELIB_logError, "-E- "}, Case{5, "-?- "}}) {
    a->logs.clear();
    // Both statements must share one line: ICELIB_log records the line it stands on, and the
    // expected text is built from this value.
    const unsigned line = __LINE__; ICELIB_log(&a->ice, c.level, "pair %d of %s", 7, "list");
    ASSERT_EQ(a->logs.size(), 1u) << c.prefix;
    EXPECT_EQ(a->logs[0], std::string(c.prefix) + __func__ + " - '" + __FILE__ + "' (" + std::to_string(line) +
                              "): pair 7 of list\n");
  }
  // A long message is cut with the whole line at 199 characters, the line end with it.
  a->logs.clear();
  ICELIB_log(&a->ice, ICELIB_logInfo, "%s", std::string(300, 'x').c_str());
  ASSERT_EQ(a->logs.size(), 1u);
  // At 199 characters the message is still running, so the last one is an x and the line end is
  // lost.
  EXPECT_EQ(a->logs[0].size(), 199u);
  EXPECT_EQ(a->logs[0].compare(0, 4, "-I- "), 0);
  EXPECT_EQ(a->logs[0].back(), 'x');
  // Around the cut: the line end is kept only while the whole line fits.
  for (size_t extra : {0u, 1u, 2u, 3u}) {
    a->logs.clear();
    // The expected start of the line. The log call stands on the next line, hence at + 1; moving
    // either of them breaks the comparison.
    const unsigned at = __LINE__; const std::string head = std::string("-I- ") + __func__ + " - '" + __FILE__ + "' (" + std::to_string(at + 1) + "): ";
    // Start and message together have 197 + extra characters, and the line end adds one. With
    // extra 0 or 1 that is 198 or 199 and fits; with 2 the line end is cut, with 3 a y as well.
    // The start must be shorter than 197 characters, as the subtraction is unsigned.
    const std::string message(197 - head.size() + extra, 'y'); ICELIB_log(&a->ice, ICELIB_logInfo, "%s", message.c_str());
    ASSERT_EQ(a->logs.size(), 1u);
    EXPECT_EQ(a->logs[0], (head + message + "\n").substr(0, 199)) << extra;
    // A fixed text (no conversion in it) is cut the same way: a function name
    // as long as the message brings it to the same place.
    a->logs.clear();
    // The level mark takes 4 characters and the part after the function name 16, so 177 brings the
    // line to 197 before its end.
    const std::string function(177 + extra, 'f');  // 197 + extra with the fixed parts
    ICELIB_logVaString(&a->ice, ICELIB_logInfo, function.c_str(), "f", 1, "abcd");
    ASSERT_EQ(a->logs.size(), 1u);
    EXPECT_EQ(a->logs[0], ("-I- " + function + " - 'f' (1): abcd\n").substr(0, 199)) << extra;
  }
  // Below the threshold nothing reaches the callback.
  ICELIB_setCallbackLog(
      &a->ice, [](void* u, int, const char* text) { static_cast<Agent*>(u)->logs.push_back(text); }, a.get(),
      ICELIB_logWarning);
  a->logs.clear();
  ICELIB_log(&a->ice, ICELIB_logInfo, "quiet");
  ICELIB_log(&a->ice, ICELIB_logWarning, "loud");
  // The threshold itself is let through: a warning arrives, an info line does not.
  ASSERT_EQ(a->logs.size(), 1u);
  EXPECT_NE(a->logs[0].find("loud"), std::string::npos);
}

TEST(IceAgentLog, ALineTheSinkDoesNotWantIsNeitherFormattedNorWritten)
{
  auto a = makeAgent();
  // Static, because the callback below is a plain function pointer and can't capture locals. The
  // list is cleared first since it would outlive a repeated run of the test.
  static bool wanted;
  static std::vector<int> asked;
  asked.clear();
  ICELIB_setCallbackLogWanted(&a->ice, [](void* u, int level) {
    EXPECT_NE(u, nullptr);  // the log callback's user data
    asked.push_back(level);
    return wanted;
  });
  int evaluated = 0;
  // Counts how often the log call evaluates its argument. For an unwanted line that must be zero,
  // so an argument with side effects can't be relied on in a log call.
  auto argument = [&] { return ++evaluated; };
  // Going back to false in the last round shows that the sink is asked anew for each line and its
  // earlier answer is not kept.
  for (bool w : {false, true, false}) {
    wanted = w;
    a->logs.clear();
    evaluated = 0;
    asked.clear();
    ICELIB_log(&a->ice, ICELIB_logDebug, "n=%d", argument());
    ICELIB_logString(&a->ice, ICELIB_logWarning, "plain");
    // One question per line, in order, whether or not the line is then written.
    EXPECT_EQ(asked, (std::vector<int>{ICELIB_logDebug, ICELIB_logWarning})) << w;
    EXPECT_EQ(evaluated, w ? 1 : 0) << "arguments of an unwanted line were evaluated";
    ASSERT_EQ(a->logs.size(), w ? 2u : 0u);
    if (w) {
      EXPECT_NE(a->logs[0].find("n=1"), std::string::npos);
    }
  }
  // Below the threshold the sink is not even asked.
  ICELIB_setCallbackLog(
      &a->ice, [](void* u, int, const char* text) { static_cast<Agent*>(u)->logs.push_back(text); }, a.get(),
      ICELIB_logWarning);
  // The sink would now accept everything, so only the threshold can be holding the line back.
  wanted = true;
  asked.clear();
  a->logs.clear();
  ICELIB_log(&a->ice, ICELIB_logInfo, "quiet");
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(a->logs.empty());
  // Without an instance logging counts as off, even for errors.
  EXPECT_FALSE(ICELIB_logEnabled(nullptr, ICELIB_logError));
}

TEST(IceAgentFifo, RingOfFortyWithEmptiedSlots)
{
  // A zeroed queue is a valid empty one, and reading it gives the empty marker rather than an id.
  ICELIB_TRIGGERED_FIFO f{};
  EXPECT_EQ(ICELIB_fifoGet(&f), ICELIB_FIFO_ELEMENT_EMPTY);
  for (uint32_t i = 1; i <= 40; ++i) ASSERT_TRUE(ICELIB_fifoPut(&f, i));
  // All forty places are taken, so the next put is refused and overwrites nothing.
  EXPECT_FALSE(ICELIB_fifoPut(&f, 41));
  // Removal by id empties a slot where it stands and does not move the others up. The read below
  // has to step over the two holes to reach 3.
  ICELIB_fifoRemove(&f, 1);
  ICELIB_fifoRemove(&f, 2);
  EXPECT_EQ(ICELIB_fifoGet(&f), 3u);
  // The read has freed the front of the ring, so 41 wraps round into a place used before; the
  // search must find it there too.
  EXPECT_TRUE(ICELIB_fifoPut(&f, 41));
  EXPECT_TRUE(ICELIB_fifoContains(&f, 41));
}
