// Two agents wired to each other in memory: each one's checks and answers are
// handed to the other as the connection handler would hand them over, on a
// wire that knows which agent owns which address and drops the rest. A run is
// exact and takes no real time: the test ticks both agents itself.
#include "icelib.h"

#include "sockaddr_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

sockaddr_storage addr(const std::string& text)
{
  sockaddr_storage s{};
  EXPECT_TRUE(sockaddr_initFromString(reinterpret_cast<sockaddr*>(&s), text.c_str())) << text;
  return s;
}
const sockaddr* sp(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }
std::string text(const sockaddr* a)
{
  char t[128] = "";
  sockaddr_formatText(a, t, sizeof t, true);
  return t;
}

struct Wire;

struct Side {
  ICELIB_INSTANCE ice;
  Wire* wire = nullptr;
  int index = 0;
  std::vector<std::string> logs;
  std::vector<bool> completions;  // failed flags
  std::vector<bool> completedControlling;

  size_t logCount(const std::string& part) const
  {
    size_t n = 0;
    for (const auto& l : logs) n += l.find(part) != std::string::npos;
    return n;
  }
};

// One STUN message in flight.
struct Packet {
  bool request;
  int from;
  sockaddr_storage source, destination, mapped;
  std::string username, password;
  uint32_t priority;
  bool useCandidate, controlling, controlled;
  uint64_t tieBreaker;
  StunMsgId id;
  uint16_t code;
};

struct Wire {
  Side sides[2];
  std::deque<Packet> inFlight;
  bool dropAnswersOf[2] = {false, false};
  size_t requests = 0, dropped = 0;

  // The side that owns a host address, with the component it serves.
  int owner(const sockaddr* a, uint32_t* component) const
  {
    for (int s = 0; s < 2; ++s) {
      const ICE_MEDIA_STREAM& m = sides[s].ice.localIceMedia.mediaStream[0];
      for (uint32_t c = 0; c < m.numberOfCandidates; ++c) {
        if (m.candidate[c].type == ICE_CAND_TYPE_HOST && sockaddr_equalAddrAndPort(sp(m.candidate[c].connectionAddr), a)) {
          *component = m.candidate[c].componentid;
          return s;
        }
      }
    }
    return -1;
  }

  void deliver(const Packet& p)
  {
    uint32_t component = 0;
    const int to = owner(sp(p.destination), &component);
    if (to < 0 || to == p.from) {
      ++dropped;
      return;
    }
    ICELIB_INSTANCE* ice = &sides[to].ice;
    if (!p.request) {
      ICELIB_incommingBindingResponse(ice, p.code, p.id, sp(p.source), sp(p.destination), sp(p.mapped));
      return;
    }
    // The handler checks MESSAGE-INTEGRITY before ICE sees a check: a check
    // under another password is answered 401 and never reaches the agent.
    if (p.password != ice->localIceMedia.mediaStream[0].passwd) {
      Packet answer{};
      answer.from = to;
      answer.source = p.destination;
      answer.destination = p.source;
      answer.mapped = p.source;
      answer.id = p.id;
      answer.code = 401;
      inFlight.push_back(answer);
      return;
    }
    ICELIB_incommingBindingRequest(ice, sockaddr_portOf(sp(p.destination)), uint32_t(to), p.username.c_str(), p.priority,
                                   p.useCandidate, p.controlling, p.controlled, p.tieBreaker, p.id, sp(p.source),
                                   sp(p.destination), false, nullptr, uint16_t(component));
  }

  // Everything in flight, and whatever its handling sends, arrives in order.
  void drain()
  {
    while (!inFlight.empty()) {
      const Packet p = inFlight.front();
      inFlight.pop_front();
      deliver(p);
    }
  }
};

int onCheck(void* user, const sockaddr* destination, const sockaddr* source, uint32_t, uint32_t, uint32_t, bool,
            const char* ufrag, const char* passwd, uint32_t priority, bool useCandidate, bool controlling,
            bool controlled, uint64_t tieBreaker, StunMsgId id)
{
  auto* side = static_cast<Side*>(user);
  Packet p{};
  p.request = true;
  p.from = side->index;
  sockaddr_assign(reinterpret_cast<sockaddr*>(&p.source), source);
  sockaddr_assign(reinterpret_cast<sockaddr*>(&p.destination), destination);
  p.username = ufrag;
  p.password = passwd;
  p.priority = priority;
  p.useCandidate = useCandidate;
  p.controlling = controlling;
  p.controlled = controlled;
  p.tieBreaker = tieBreaker;
  p.id = id;
  ++side->wire->requests;
  side->wire->inFlight.push_back(p);
  return 0;
}

int onAnswer(void* user, uint32_t, uint32_t, uint32_t, const sockaddr* source, const sockaddr* destination,
             const sockaddr* mapped, uint16_t code, StunMsgId id, bool, const char*, const char*)
{
  auto* side = static_cast<Side*>(user);
  if (side->wire->dropAnswersOf[side->index]) return 0;
  Packet p{};
  p.from = side->index;
  sockaddr_assign(reinterpret_cast<sockaddr*>(&p.source), source);
  sockaddr_assign(reinterpret_cast<sockaddr*>(&p.destination), destination);
  sockaddr_assign(reinterpret_cast<sockaddr*>(&p.mapped), mapped);
  p.code = code;
  p.id = id;
  side->wire->inFlight.push_back(p);
  return 0;
}

struct Host {
  std::string rtp, rtcp;
  std::string deadReflexive;  // a reflexive address nobody answers on, or empty
};

void build(Wire& w, int s, const Host& host)
{
  Side& side = w.sides[s];
  side.wire = &w;
  side.index = s;
  ICELIB_CONFIGURATION cfg{20, 15, ICELIB_MAX_PAIRS, false, false, ICELIB_logDebug};
  ICELIB_initAgent(&side.ice, &cfg);
  ICELIB_setCallbackOutgoingBindingRequest(&side.ice, onCheck, &side);
  ICELIB_setCallbackOutgoingBindingResponse(&side.ice, onAnswer, &side);
  ICELIB_setCallbackConnecitivityChecksComplete(
      &side.ice,
      [](void* u, uint32_t, bool controlling, bool failed) {
        static_cast<Side*>(u)->completions.push_back(failed);
        static_cast<Side*>(u)->completedControlling.push_back(controlling);
        return 0;
      },
      &side);
  ICELIB_setCallbackOutgoingCancelRequest(&side.ice, [](void*, uint32_t, StunMsgId) { return 0; }, &side);
  ICELIB_setCallbackLog(
      &side.ice, [](void* u, int, const char* t) { static_cast<Side*>(u)->logs.push_back(t); }, &side, ICELIB_logDebug);
  const sockaddr_storage rtp = addr(host.rtp), rtcp = addr(host.rtcp);
  ASSERT_EQ(ICELIB_addLocalMediaStream(&side.ice, 0, sockaddr_portOf(sp(rtp)), uint32_t(s), ICE_CAND_TYPE_HOST), 1);
  ASSERT_GT(ICELIB_addLocalCandidate(&side.ice, 0, 1, sp(rtp), nullptr, ICE_CAND_TYPE_HOST, sockaddr_portOf(sp(rtp)), 0), 0);
  ASSERT_GT(ICELIB_addLocalCandidate(&side.ice, 0, 2, sp(rtcp), nullptr, ICE_CAND_TYPE_HOST, sockaddr_portOf(sp(rtcp)), 0),
            0);
  if (!host.deadReflexive.empty()) {
    const sockaddr_storage refl = addr(host.deadReflexive);
    ASSERT_GT(ICELIB_addLocalCandidate(&side.ice, 0, 1, sp(refl), sp(rtp), ICE_CAND_TYPE_SRFLX, sockaddr_portOf(sp(rtp)), 0),
              0);
  }
}

// What the offer and answer carry: the peer's credentials and candidates.
void tell(Wire& w, int to, bool wrongPassword)
{
  const ICE_MEDIA_STREAM& peer = w.sides[1 - to].ice.localIceMedia.mediaStream[0];
  std::string pw = peer.passwd;
  if (wrongPassword) pw[0] = pw[0] == 'x' ? 'y' : 'x';
  ASSERT_EQ(ICELIB_addRemoteMediaStream(&w.sides[to].ice, peer.ufrag, pw.c_str(), sp(peer.candidate[0].connectionAddr)),
            1);
  for (uint32_t c = 0; c < peer.numberOfCandidates; ++c) {
    const ICE_CANDIDATE& k = peer.candidate[c];
    char ip[64] = "";
    sockaddr_formatText(sp(k.connectionAddr), ip, sizeof ip, false);
    ASSERT_GT(ICELIB_addRemoteCandidate(&w.sides[to].ice, 0, k.foundation, uint32_t(strlen(k.foundation)), k.componentid,
                                        k.priority, ip, sockaddr_portOf(sp(k.connectionAddr)), k.type),
              0);
  }
}

// Ticks both agents (20 ms each) until both concluded; the tick count. The
// agents take turns (each one's checks arrive before the other ticks), or,
// crossing, both tick before anything arrives, as two agents whose ticks
// fall together do.
int run(Wire& w, int maxTicks = 400, bool crossing = false)
{
  int ticks = 0;
  while (ticks < maxTicks && (w.sides[0].completions.empty() || w.sides[1].completions.empty())) {
    ++ticks;
    for (Side& s : w.sides) {
      ICELIB_timerTick(&s.ice);
      if (!crossing) w.drain();
    }
    w.drain();
  }
  return ticks;
}

std::string concluded(Side& s, uint32_t component)
{
  const ICE_CANDIDATE* c = ICELIB_getConcludedLocalCandidate(&s.ice, 0, component);
  return c ? text(sp(c->connectionAddr)) : "";
}

std::string activeRemote(Side& s, uint32_t component)
{
  const ICELIB_REMOTE_CANDIDATES* r = ICELIB_getActiveRemoteCandidates(&s.ice, 0);
  if (!r) return "";
  for (uint32_t i = 0; i < r->numberOfComponents; ++i)
    if (r->remoteCandidate[i].componentId == component) return text(sp(r->remoteCandidate[i].connectionAddr));
  return "";
}

const Host kLeft{"10.0.0.1:5000", "10.0.0.1:5001", "203.0.113.1:7000"};
const Host kRight{"10.0.0.2:6000", "10.0.0.2:6001", ""};

}  // namespace

TEST(IceAgentPair, BothAgentsConcludeOnTheHostPairsWhateverTheirStartingRoles)
{
  struct Case {
    const char* name;
    bool leftControls, rightControls;
  } cases[] = {
      {"offerer controls", true, false},
      {"answerer controls", false, true},
      {"both start controlling: the tie-breakers decide", true, true},
      {"both start controlled: the tie-breakers decide", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto w = std::unique_ptr<Wire>(new Wire);
    build(*w, 0, kLeft);
    build(*w, 1, kRight);
    tell(*w, 0, false);
    tell(*w, 1, false);
    ASSERT_TRUE(ICELIB_Start(&w->sides[0].ice, k.leftControls, true));
    ASSERT_TRUE(ICELIB_Start(&w->sides[1].ice, k.rightControls, true));
    run(*w);

    for (Side& s : w->sides) {
      ASSERT_EQ(s.completions.size(), 1u);
      EXPECT_FALSE(s.completions[0]);
      EXPECT_EQ(s.ice.iceState, ICELIB_COMPLETED);
      EXPECT_EQ(s.ice.streamControllers[0].checkListState, ICELIB_CHECKLIST_COMPLETED);
    }
    // Exactly one side ends in control, and each knows its own role.
    EXPECT_NE(w->sides[0].completedControlling[0], w->sides[1].completedControlling[0]);
    if (k.leftControls != k.rightControls) {
      EXPECT_EQ(w->sides[0].completedControlling[0], k.leftControls);
    }
    // Both components on the host pair, never on the reflexive address nobody answers.
    EXPECT_EQ(concluded(w->sides[0], 1), "10.0.0.1:5000");
    EXPECT_EQ(concluded(w->sides[0], 2), "10.0.0.1:5001");
    EXPECT_EQ(concluded(w->sides[1], 1), "10.0.0.2:6000");
    EXPECT_EQ(concluded(w->sides[1], 2), "10.0.0.2:6001");
    EXPECT_EQ(activeRemote(w->sides[0], 1), "10.0.0.2:6000");
    EXPECT_EQ(activeRemote(w->sides[0], 2), "10.0.0.2:6001");
    EXPECT_EQ(activeRemote(w->sides[1], 1), "10.0.0.1:5000");
    EXPECT_EQ(activeRemote(w->sides[1], 2), "10.0.0.1:5001");

    // Each state change is logged once, through the one setter.
    for (Side& s : w->sides) {
      EXPECT_EQ(s.logCount("ICE changing state old=ICELIB_IDLE new=ICELIB_RUNNING"), 1u);
      EXPECT_EQ(s.logCount("ICE changing state old=ICELIB_RUNNING new=ICELIB_COMPLETED"), 1u);
      EXPECT_EQ(s.logCount("Checklist 0 changing state old=ICELIB_CHECKLIST_IDLE new=ICELIB_CHECKLIST_RUNNING"), 1u);
      EXPECT_EQ(s.logCount("Checklist 0 changing state old=ICELIB_CHECKLIST_RUNNING new=ICELIB_CHECKLIST_COMPLETED"), 1u);
      EXPECT_EQ(s.logCount("changing state old=ICELIB_CHECKLIST_RUNNING new=ICELIB_CHECKLIST_FAILED"), 0u);
    }
    // A restart clears the lists and says so; the agent's own state stays.
    ICELIB_restartAgent(&w->sides[0].ice);
    EXPECT_EQ(w->sides[0].logCount("Checklist 0 changing state old=ICELIB_CHECKLIST_COMPLETED new=ICELIB_CHECKLIST_IDLE"),
              1u);
    EXPECT_EQ(w->sides[0].ice.iceState, ICELIB_COMPLETED);
  }
}

// The pacing of a whole check with two components on host pairs: a check of
// each component, a tick that nominates, a USE-CANDIDATE check of each. When
// the first checks cross, each side's pair is in progress when the peer's
// check arrives: the rules cancel it and queue a triggered check, which goes
// out at the next tick although the cancelled check's answer made the pair
// valid meanwhile, so that case takes one tick more.
TEST(IceAgentPair, WholeCheckTakesFiveTicksOrSixWhenTheFirstChecksCross)
{
  const Host left{"10.0.0.1:5000", "10.0.0.1:5001", ""};
  for (bool crossing : {false, true}) {
    SCOPED_TRACE(crossing ? "crossing" : "taking turns");
    auto w = std::unique_ptr<Wire>(new Wire);
    build(*w, 0, left);
    build(*w, 1, kRight);
    tell(*w, 0, false);
    tell(*w, 1, false);
    ASSERT_TRUE(ICELIB_Start(&w->sides[0].ice, true, true));
    ASSERT_TRUE(ICELIB_Start(&w->sides[1].ice, false, true));
    EXPECT_EQ(run(*w, 400, crossing), crossing ? 6 : 5);
    for (Side& s : w->sides) {
      ASSERT_EQ(s.completions.size(), 1u);
      EXPECT_FALSE(s.completions[0]);
      EXPECT_EQ(s.logCount("Scheduling SUCCEEDED check without USE_CANDIDATE flag set"), crossing ? 2u : 0u);
    }
    EXPECT_EQ(concluded(w->sides[0], 2), "10.0.0.1:5001");
    EXPECT_EQ(activeRemote(w->sides[1], 1), "10.0.0.1:5000");
  }
}

// A side that was given the wrong password gets 401 for every check: its
// check list fails (and says so), and without a nomination neither side
// concludes before the overall time-out.
TEST(IceAgentPair, WrongPasswordFailsTheCheckListAndThenBothAgents)
{
  auto w = std::unique_ptr<Wire>(new Wire);
  build(*w, 0, kLeft);
  build(*w, 1, kRight);
  tell(*w, 0, true);
  tell(*w, 1, false);
  ASSERT_TRUE(ICELIB_Start(&w->sides[0].ice, true, true));
  ASSERT_TRUE(ICELIB_Start(&w->sides[1].ice, false, true));
  run(*w);

  Side& left = w->sides[0];
  EXPECT_EQ(left.ice.streamControllers[0].checkListState, ICELIB_CHECKLIST_FAILED);
  EXPECT_EQ(left.logCount("Checklist 0 changing state old=ICELIB_CHECKLIST_RUNNING new=ICELIB_CHECKLIST_FAILED"), 1u);
  for (Side& s : w->sides) {
    ASSERT_EQ(s.completions.size(), 1u);
    EXPECT_TRUE(s.completions[0]);
    EXPECT_EQ(s.ice.iceState, ICELIB_FAILED);
    EXPECT_EQ(s.logCount("ICE changing state old=ICELIB_RUNNING new=ICELIB_FAILED"), 1u);
  }
}

// Answers that never come back: the checks stay in progress, nothing fails
// early, and both agents give up at the time-out.
TEST(IceAgentPair, UnansweredChecksEndInTheTimeOut)
{
  auto w = std::unique_ptr<Wire>(new Wire);
  build(*w, 0, kLeft);
  build(*w, 1, kRight);
  tell(*w, 0, false);
  tell(*w, 1, false);
  w->dropAnswersOf[0] = w->dropAnswersOf[1] = true;
  ASSERT_TRUE(ICELIB_Start(&w->sides[0].ice, true, true));
  ASSERT_TRUE(ICELIB_Start(&w->sides[1].ice, false, true));
  const int ticks = run(*w);
  EXPECT_GT(w->requests, 0u);
  // 5000 ms of 20 ms ticks.
  EXPECT_EQ(ticks, ICELIB_FAIL_AFTER_MS / 20 + 1);
  for (Side& s : w->sides) {
    ASSERT_EQ(s.completions.size(), 1u);
    EXPECT_TRUE(s.completions[0]);
    EXPECT_EQ(s.ice.streamControllers[0].checkListState, ICELIB_CHECKLIST_RUNNING);
  }
}
