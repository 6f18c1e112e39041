#include "FsmResourceCheck.h"
#include "FsmTestSupport.h"
#include "kqos/kqos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <unistd.h>

using namespace fsmtest;

namespace {

constexpr uint32_t SIG_E = 0x80006;
constexpr uint32_t SIG_T1 = 0x80010;
constexpr uint32_t SIG_T2 = 0x80011;

std::vector<uint32_t> signalsOf(const std::vector<Delivery>& list) {
  std::vector<uint32_t> out;
  for (const Delivery& d : list) out.push_back(d.signal);
  return out;
}

bool sameAddr(FsmAddr a, FsmAddr b) { return a.specId == b.specId && a.instance == b.instance; }

// Polls (through sync) until pred holds on the deliveries, up to a generous limit.
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!syncLoop()) return false;
    if (pred(delivered())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

size_t countSignal(const std::vector<Delivery>& list, uint32_t signal) {
  return static_cast<size_t>(std::count_if(list.begin(), list.end(), [&](const Delivery& d) { return d.signal == signal; }));
}

class FsmRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    clearDeliveries();
    onMessage = nullptr;
    onConstruct = nullptr;
    fsmcfg_setSpeciesConfig(kTestSpecies);
    ASSERT_EQ(start_zul_icemodule(), 0);
    resources_.begin();
  }
  void TearDown() override {
    resources_.end();
    stop_zul_icemodule();
    fsmcfg_setSpeciesConfig(nullptr);
    onMessage = nullptr;
  }
  const FsmAddr conn{SPEC_connhandler, 0};
  ResourceCheck resources_;
};

}  // namespace

TEST_F(FsmRuntime, RunToCompletionWithQuickSelfMessagesFirst) {
  onMessage = [](FsmTask* t) {
    if (t->signal == SIG_A) {
      EXPECT_TRUE(fsm_sendMsg(t, SIG_B, SPEC_ice_fsm, 3, nullptr));
      EXPECT_TRUE(fsm_sendMsg(t, SIG_C, SPEC_turn_prober, 0, nullptr));
      fsm_sendQuickSelfMsg(t, SIG_X, nullptr);
      fsm_sendQuickSelfMsg(t, SIG_Y, nullptr);
    } else if (t->signal == SIG_B) {
      EXPECT_TRUE(fsm_sendMsg(t, SIG_E, SPEC_connhandler, 0, nullptr));
    }
  };
  ASSERT_TRUE(post(SIG_A, conn));
  ASSERT_TRUE(post(SIG_D, FsmAddr{SPEC_ice_fsm, 0}));
  ASSERT_TRUE(syncLoop());
  const std::vector<Delivery> deliveries = delivered();

  // The last quick message first, then the normal ones in order, then what
  // their handling sent, and only then the next queued message.
  EXPECT_EQ(signalsOf(deliveries), (std::vector<uint32_t>{SIG_A, SIG_Y, SIG_X, SIG_B, SIG_C, SIG_E, SIG_D}));
  std::string markers;
  for (const Delivery& d : deliveries) markers += d.marker;
  EXPECT_EQ(markers, " IIIII ");
  ASSERT_EQ(deliveries.size(), 7u);
  EXPECT_TRUE(sameAddr(deliveries[1].self, conn));
  EXPECT_TRUE(sameAddr(deliveries[1].sender, conn));
  EXPECT_TRUE(sameAddr(deliveries[3].self, (FsmAddr{SPEC_ice_fsm, 3})));
  EXPECT_TRUE(sameAddr(deliveries[3].sender, conn));
  EXPECT_TRUE(sameAddr(deliveries[5].sender, (FsmAddr{SPEC_ice_fsm, 3})));
}

TEST_F(FsmRuntime, ForwardedAndReturnedBuffersChangeOwnerOnce) {
  static const MsgBuf* forwarded;
  static bool forwardOk;
  LogCapture logs;
  onMessage = [](FsmTask* t) {
    if (t->signal == SIG_A) {
      // Forward the received buffer: the runtime must not free it.
      forwarded = t->msg;
      forwardOk = fsm_sendMsg(t, SIG_B, SPEC_ice_fsm, 1, t->msg);
      // A buffer already sent belongs to its destination: returning it is refused.
      MsgBuf* sent = fsm_getBuf(t, sizeof(uint32_t));
      *static_cast<uint32_t*>(fsm_msgData(sent)) = 0xc0ffee;
      fsm_sendMsg(t, SIG_C, SPEC_turn_prober, 0, sent);
      fsm_returnMsgBuf(t, sent);
    } else if (t->signal == SIG_B) {
      // The receiver owns what it received: keep it, then give it back.
      fsm_keepMsgBuf(t);
      fsm_returnMsgBuf(t, t->msg);
    }
  };
  ASSERT_TRUE(post(SIG_A, conn, 0xfeed));
  ASSERT_TRUE(syncLoop());
  const std::vector<Delivery> deliveries = delivered();

  ASSERT_EQ(signalsOf(deliveries), (std::vector<uint32_t>{SIG_A, SIG_B, SIG_C}));
  EXPECT_TRUE(forwardOk);
  EXPECT_EQ(deliveries[1].buf, forwarded);
  EXPECT_EQ(deliveries[1].payload, 0xfeedu);
  EXPECT_EQ(deliveries[2].payload, 0xc0ffeeu);
  EXPECT_TRUE(logs.contains("F Pool return other FSMs buffer or return twice. self: (524288-connhandler:0) dest: "
                            "(851968-turn_prober)",
                            "SIP"));
}

// A buffer sent to another instance of the same species, or to the sender
// itself, is still queued: returning it must be refused, not free it.
TEST_F(FsmRuntime, ReturningABufferSentWithinTheSpeciesIsRefused) {
  static uint32_t target;
  for (uint32_t dest : {3u, 2u}) {
    SCOPED_TRACE(dest);
    clearDeliveries();
    target = dest;
    LogCapture logs;
    onMessage = [](FsmTask* t) {
      if (t->signal != SIG_A) return;
      MsgBuf* sent = fsm_getBuf(t, sizeof(uint32_t));
      *static_cast<uint32_t*>(fsm_msgData(sent)) = 0xabcd;
      ASSERT_TRUE(fsm_sendMsg(t, SIG_B, SPEC_ice_fsm, target, sent));
      fsm_returnMsgBuf(t, sent);
    };
    ASSERT_TRUE(post(SIG_A, FsmAddr{SPEC_ice_fsm, 2}));
    ASSERT_TRUE(syncLoop());
    const std::vector<Delivery> deliveries = delivered();
    ASSERT_EQ(signalsOf(deliveries), (std::vector<uint32_t>{SIG_A, SIG_B}));
    EXPECT_TRUE(sameAddr(deliveries[1].self, (FsmAddr{SPEC_ice_fsm, dest})));
    EXPECT_EQ(deliveries[1].payload, 0xabcdu);
    EXPECT_EQ(logs.count("F Pool return other FSMs buffer or return twice. self: (589824-ice_fsm:2) dest: "
                         "(589824-ice_fsm)"),
              1u);
  }
}

// Immediate delivery: only on the loop thread between messages and with
// nothing queued before it; otherwise it is an ordinary post, so the order of
// handling never changes and a handler never runs inside another.
namespace {

MsgBuf* wordBuf(FsmAddr dest, uint32_t word) {
  MsgBuf* buf = sys_getBufFor(dest, sizeof word);
  memcpy(fsm_msgData(buf), &word, sizeof word);
  return buf;
}

bool deliverNow(uint32_t signal, FsmAddr dest, uint32_t word = 0) {
  return sys_deliverNow(sys_getGlobData(), signal, dest.specId, dest.instance, dest.specId, dest.instance,
                        wordBuf(dest, word));
}

// GLib hands the idle's data over under locks ThreadSanitizer cannot see.
std::mutex g_handoff;

// Runs f on the loop thread outside any message and waits for it.
void onLoopThread(std::function<void()> f) {
  struct Call {
    std::function<void()> f;
    Waiter* done;
  } call{std::move(f), fsm_createWaiter(0)};
  { std::lock_guard<std::mutex> handoff(g_handoff); }
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer data) -> gboolean {
        { std::lock_guard<std::mutex> handoff(g_handoff); }
        Call* c = static_cast<Call*>(data);
        c->f();
        fsm_completeWaiter(c->done, 1);
        return G_SOURCE_REMOVE;
      },
      &call, nullptr);
  g_source_attach(idle, sys_getGlobData()->mainCtx);
  g_source_unref(idle);
  EXPECT_EQ(fsm_wait(call.done, 20000), 1);
}

}  // namespace

TEST_F(FsmRuntime, DeliverNowHandlesAtOnceOnlyWhereOrderAndNestingAllowIt) {
  static int depth, deepest;
  depth = deepest = 0;
  onMessage = [](FsmTask* t) {
    deepest = std::max(deepest, ++depth);
    // From inside a handler: queued behind it, not run within it.
    if (t->signal == SIG_C) {
      EXPECT_TRUE(deliverNow(SIG_D, FsmAddr{SPEC_turn_prober, 0}));
    }
    --depth;
  };
  size_t before = 0, after = 0;
  // Loop thread, idle, empty queue: handled before the call returns.
  onLoopThread([&] {
    before = delivered().size();
    EXPECT_TRUE(deliverNow(SIG_A, conn, 1));
    after = delivered().size();
  });
  EXPECT_EQ(after, before + 1);
  // Loop thread with a message already queued: it goes first.
  onLoopThread([&] {
    EXPECT_TRUE(post(SIG_X, conn, 2));
    before = delivered().size();
    EXPECT_TRUE(deliverNow(SIG_Y, conn, 3));
    after = delivered().size();
  });
  EXPECT_EQ(after, before);
  // Another thread: an ordinary post.
  EXPECT_TRUE(deliverNow(SIG_B, FsmAddr{SPEC_ice_fsm, 4}, 4));
  ASSERT_TRUE(post(SIG_C, conn));
  // Twice: what C's handler queues may come after the first sync message.
  ASSERT_TRUE(syncLoop());
  ASSERT_TRUE(syncLoop());
  EXPECT_EQ(signalsOf(delivered()), (std::vector<uint32_t>{SIG_A, SIG_X, SIG_Y, SIG_B, SIG_C, SIG_D}));
  EXPECT_EQ(deepest, 1);
  // No such instance: refused, the caller keeps the buffer.
  MsgBuf* buf = wordBuf(conn, 5);
  EXPECT_FALSE(sys_deliverNow(sys_getGlobData(), SIG_A, SPEC_ice_fsm, 10, SPEC_connhandler, 0, buf));
  sys_freeBuf(buf);
}

TEST_F(FsmRuntime, InvalidDestinationsAreRefusedAndTheCallerKeepsTheBuffer) {
  const FsmAddr invalid[] = {
      {FSM_ID(FSMMOD_SIP, 2), 0},          // named but never registered
      {FSM_ID(FSMMOD_DNSRESOLVER, 0), 0},
      {SPEC_ice_fsm, 10},                  // above the highest instance
      {SPEC_ice_fsm, FSM_NO_ID},
      {FSM_ID(15, 0), 0},                  // no such module
      {FSM_ID(FSMMOD_CONNHANDLER, 5), 0},  // no such index
      {FSM_NO_ID, FSM_NO_ID},
  };
  for (const FsmAddr& a : invalid) {
    MsgBuf* buf = sys_getBufFor(conn, 4);
    EXPECT_FALSE(sys_sendFarMsg(SIG_A, a.specId, a.instance, conn.specId, conn.instance, buf))
        << std::hex << a.specId << "-" << a.instance;
    EXPECT_EQ(buf->magic, FSM_MSG_MAGIC);
    sys_freeBuf(buf);
    EXPECT_FALSE(sys_sendFarMsg(SIG_A, a.specId, a.instance, conn.specId, conn.instance, nullptr));
  }

  LogCapture logs;
  static bool sentToSip = true;
  onMessage = [](FsmTask* t) {
    if (t->signal != SIG_A) return;
    MsgBuf* buf = fsm_getBuf(t, 0);
    sentToSip = fsm_sendMsg(t, SIG_B, FSM_ID(FSMMOD_SIP, 2), 0, buf);
    fsm_returnMsgBuf(t, buf);  // still ours
  };
  ASSERT_TRUE(sys_sendFarMsg(SIG_A, SPEC_ice_fsm, 9, SPEC_ice_fsm, 9, nullptr));
  // A species registered without a descriptor takes the message as unexpected.
  ASSERT_TRUE(sys_sendFarMsg(SIG_C, SPEC_EMPTY, 0, SPEC_EMPTY, 0, nullptr));
  ASSERT_TRUE(syncLoop());
  const std::vector<Delivery> deliveries = delivered();

  EXPECT_EQ(signalsOf(deliveries), (std::vector<uint32_t>{SIG_A}));
  EXPECT_FALSE(sentToSip);
  EXPECT_TRUE(logs.contains("F fsm_sendMsgWithPriority: Invalid destination address: Src: ice_fsm(0x00090000)-9 "
                            "Dest: SipTrans(0x00030002)-0, Msg: CONN_Connection_Cnf(524289)"));
  EXPECT_TRUE(logs.contains("E UNEXPECTED MESSAGE!: CONN_Connection_Rej (SockHandler(0))"));
}

// Without a call state machine in the runtime an audit text is not sent: no
// invalid-destination error, no buffer left behind (the resource check).
TEST_F(FsmRuntime, AuditTextWithoutACallMachineIsNotSent) {
  LogCapture logs;
  static int sent = -1;
  onMessage = [](FsmTask* t) {
    if (t->signal == SIG_A) sent = fsm_sendAuditText(t, "ICE started");
  };
  ASSERT_TRUE(sys_sendFarMsg(SIG_A, SPEC_ice_fsm, 0, SPEC_ice_fsm, 0, nullptr));
  ASSERT_TRUE(syncLoop());
  EXPECT_EQ(sent, 0);
  EXPECT_FALSE(logs.contains("Invalid destination"));
  EXPECT_FALSE(fsm_sendAuditText(nullptr, "no task"));
}

TEST_F(FsmRuntime, KeepingTwiceIsReported) {
  LogCapture logs;
  onMessage = [](FsmTask* t) {
    fsm_keepMsgBuf(t);
    fsm_keepMsgBuf(t);
    fsm_returnMsgBuf(t, t->msg);
  };
  ASSERT_TRUE(post(SIG_A, conn));
  ASSERT_TRUE(syncLoop());
  EXPECT_EQ(logs.count("F keepMsgBuf called twice,or buffer already sent"), 1u);
}

TEST_F(FsmRuntime, TimerStoppedInItsOwnHandlerNeverArrives) {
  static uint32_t ids[2];
  onMessage = [](FsmTask* t) {
    if (t->signal != SIG_A) return;
    ids[0] = fsm_startTimer(t, 5, SIG_T1, 1);
    ids[1] = fsm_startTimer(t, 60, SIG_T2, 2);
    fsm_stopTimer(t, ids[0]);
    fsm_stopTimer(t, 0);  // ignored
  };
  ASSERT_TRUE(post(SIG_A, FsmAddr{SPEC_ice_fsm, 4}));
  ASSERT_TRUE(eventually([](const std::vector<Delivery>& d) { return countSignal(d, SIG_T2) == 1; }));
  EXPECT_NE(ids[0], 0u);
  EXPECT_NE(ids[1], 0u);
  const std::vector<Delivery> deliveries = delivered();
  // The stopped timer was due long before the one that arrived.
  EXPECT_EQ(countSignal(deliveries, SIG_T1), 0u);
  const Delivery& expiry = deliveries.back();
  EXPECT_TRUE(sameAddr(expiry.self, (FsmAddr{SPEC_ice_fsm, 4})));
  EXPECT_TRUE(sameAddr(expiry.sender, (FsmAddr{SPEC_FSM_TIMER, 0})));
  EXPECT_EQ(expiry.payload, 2u);
}

TEST_F(FsmRuntime, TimerStoppedAfterItFiredStillArrives) {
  static uint32_t ids[2];
  onMessage = [](FsmTask* t) {
    if (t->signal == SIG_A) {
      ids[0] = fsm_startTimer(t, 1, SIG_T1, 1);
      ids[1] = fsm_startTimerSec(t, 0, SIG_T2, 2);
      // Both are due before the loop runs again, so both fire in one pass.
      g_usleep(30000);
    } else if (t->signal == SIG_T1 || t->signal == SIG_T2) {
      // The first expiry handled stops the other timer, which already fired.
      fsm_stopTimer(t, t->signal == SIG_T1 ? ids[1] : ids[0]);
    }
  };
  ASSERT_TRUE(post(SIG_A, conn));
  ASSERT_TRUE(eventually([](const std::vector<Delivery>& d) {
    return countSignal(d, SIG_T1) == 1 && countSignal(d, SIG_T2) == 1;
  }));
}

// The test clock: timers wait until the test moves the clock past them, then
// arrive in due order (equal times in start order); a stopped one never does.
TEST_F(FsmRuntime, TheManualClockFiresTimersInDueOrderOnlyWhenMoved) {
  struct ClockOn {
    ClockOn() { sys_useManualClock(true); }
    ~ClockOn() { sys_useManualClock(false); }
  } clock;
  onMessage = [](FsmTask* t) {
    if (t->signal != SIG_A) return;
    fsm_startTimer(t, 300, SIG_T2, 2);
    fsm_startTimer(t, 100, SIG_T1, 1);
    fsm_stopTimer(t, fsm_startTimer(t, 200, SIG_T1, 3));
    fsm_startTimer(t, 100, SIG_T1, 4);
  };
  const long timers = sys_armedTimerCount();
  ASSERT_TRUE(post(SIG_A, conn));
  ASSERT_TRUE(settleLoop());
  EXPECT_EQ(sys_armedTimerCount(), timers + 3);
  EXPECT_FALSE(sys_manualClockFireNext(99));
  ASSERT_TRUE(settleLoop());
  EXPECT_EQ(sys_manualClockNow(), 99u);
  EXPECT_EQ(countSignal(delivered(), SIG_T1) + countSignal(delivered(), SIG_T2), 0u);
  while (sys_manualClockFireNext(1000)) ASSERT_TRUE(settleLoop());
  EXPECT_EQ(sys_manualClockNow(), 1000u);
  std::vector<uint32_t> values;
  for (const Delivery& d : delivered())
    if (d.signal == SIG_T1 || d.signal == SIG_T2) values.push_back(d.payload);
  EXPECT_EQ(values, (std::vector<uint32_t>{1, 4, 2}));
  EXPECT_EQ(sys_armedTimerCount(), timers);
}

// What the end-of-test check reads: a timer counts from its start until it is
// stopped or its expiry is handled, a buffer until it is freed.
TEST_F(FsmRuntime, ArmedTimersAndOutstandingBuffersAreCounted) {
  static uint32_t longTimer;
  static MsgBuf* kept;
  onMessage = [](FsmTask* t) {
    switch (t->signal) {
      case SIG_A:
        longTimer = fsm_startTimer(t, 600000, SIG_T1, 1);
        fsm_startTimer(t, 1, SIG_T2, 2);
        kept = t->msg;
        fsm_keepMsgBuf(t);
        break;
      case SIG_B:
        fsm_stopTimer(t, longTimer);
        fsm_returnMsgBuf(t, kept);
        break;
      default:
        break;
    }
  };
  const long timers = sys_armedTimerCount(), buffers = sys_outstandingBufCount();
  ASSERT_TRUE(post(SIG_A, conn));
  ASSERT_TRUE(eventually([](const std::vector<Delivery>& d) { return countSignal(d, SIG_T2) == 1; }));
  ASSERT_TRUE(settleLoop());
  // The short timer fired and its expiry was handled; the long one is armed
  // and the kept message is still out.
  EXPECT_EQ(sys_armedTimerCount(), timers + 1);
  EXPECT_EQ(sys_outstandingBufCount(), buffers + 1);
  MsgBuf* mine = sys_getBufFor(conn, 8);
  EXPECT_EQ(sys_outstandingBufCount(), buffers + 2);
  sys_freeBuf(mine);
  ASSERT_TRUE(post(SIG_B, conn));
  ASSERT_TRUE(settleLoop());
  EXPECT_EQ(sys_armedTimerCount(), timers);
  EXPECT_EQ(sys_outstandingBufCount(), buffers);
  EXPECT_EQ(countSignal(delivered(), SIG_T1), 0u);
}

// The one state setter of a species: a change is made and logged with the
// names of both states, a change to the current state is not.
TEST_F(FsmRuntime, StateSetterChangesAndLogsOnlyRealChanges) {
  LogCapture logs;
  FsmStateJob state = kStates[0].handler;
  const FsmAddr self{SPEC_ice_fsm, 3};
  struct Case {
    int to;
    const char* line;  // null: nothing logged
  };
  const Case cases[] = {{1, "ice_fsm-3 Common -> Other"}, {1, nullptr}, {0, "ice_fsm-3 Other -> Common"}};
  size_t lines = 0;
  for (const Case& c : cases) {
    fsm_stateTableEnter(kStates, 2, self, &state, kStates[c.to].handler);
    EXPECT_EQ(state, kStates[c.to].handler);
    if (c.line) {
      ++lines;
      EXPECT_TRUE(logs.contains(c.line, "SIP-state")) << c.line;
    }
    EXPECT_EQ(logs.count(" -> "), lines);
  }
}

TEST_F(FsmRuntime, NamesOfIdsAndStates) {
  struct SignalCase {
    uint32_t id;
    const char* name;
  };
  const SignalCase signals[] = {
      {0x80000, "CONN_Connection_Req"},      {0x8002b, "CONN_Port_Alloc_Complete"},
      {0x8002c, "**********"},               {0x20025, "NET_Turn_Release_Rej"},
      {0x9001b, "ICE_Update_Ind_Cont"},      {0xd0010, "TURN_PROBER_Retry_After"},
      {0xd0011, "TURN_PROBER_Servers_Resolved"}, {0xd0012, "**********"},
      {0x00001, "POOL_not_msg"},
      {0xf0000, "**********"},               {FSM_NO_ID, "**********"},
  };
  for (const SignalCase& c : signals) EXPECT_STREQ(fsm_getSignalName(c.id), c.name) << std::hex << c.id;

  const SignalCase species[] = {
      {FSM_NO_ID, "***"},   {0x30002, "SipTrans"}, {0x3000b, "SipService"}, {0xd0000, "turn_prober"},
      {0x00001, "FSM_TIMER"}, {0x10000, "***"},    {0x30000 + 12, "***"},     {0x60001, "bfcp_fp"},
  };
  for (const SignalCase& c : species) EXPECT_STREQ(fsm_getSpecieName(c.id), c.name) << std::hex << c.id;

  EXPECT_EQ(fsm_getSpecieByName("TURN_PROBER"), 0xd0000u);
  EXPECT_EQ(fsm_getSpecieByName("sipoosessioninfo"), 0x3000au);
  EXPECT_EQ(fsm_getSpecieByName("turn_prober_"), FSM_NO_ID);
  EXPECT_EQ(fsm_getSpecieByName("turn_prober0123456789012345678"), FSM_NO_ID);  // 30 characters
  EXPECT_EQ(sys_getIndCount(SPEC_ice_fsm), 10u);

  onMessage = [](FsmTask* t) { *static_cast<FsmStateJob*>(t->privData) = stateOther; };
  ASSERT_TRUE(post(SIG_A, FsmAddr{SPEC_ice_fsm, 4}));
  ASSERT_TRUE(syncLoop());
  EXPECT_STREQ(fsm_getStateName(FsmAddr{SPEC_ice_fsm, 4}), "Other");
  EXPECT_STREQ(fsm_getStateName(FsmAddr{SPEC_ice_fsm, 3}), "Common");
  EXPECT_STREQ(fsm_getStateName(FsmAddr{SPEC_ice_fsm, 10}), "");
}

TEST_F(FsmRuntime, TraceLinesFollowTheSpeciesTraceFlags) {
  LogCapture logs;
  onMessage = [](FsmTask* t) {
    if (t->signal == SIG_A) {
      // Switched on from the loop thread, for the messages that follow.
      sys_getSpecDesc(t->globData, SPEC_connhandler)->traceFlags = 0x100 | 0x1000 | 0x200;
    } else if (t->signal == SIG_B) {
      *static_cast<FsmStateJob*>(t->privData) = stateOther;
      fsm_sendMsg(t, SIG_C, SPEC_turn_prober, 0, nullptr);
    }
  };
  ASSERT_TRUE(post(SIG_A, conn));
  ASSERT_TRUE(post(SIG_B, conn));
  ASSERT_TRUE(syncLoop());
  EXPECT_TRUE(logs.contains("fsm-X: connhandler-0 Common->Other CONN_Connection_Cnf"));
  EXPECT_TRUE(logs.contains("fsm-S: connhandler-0 -> turn_prober-0  CONN_Connection_Rej", "SIP"));
  EXPECT_TRUE(logs.contains("fsm-R: connhandler-0 (Common) <- connhandler-0 [ ] CONN_Connection_Cnf"));
  EXPECT_FALSE(logs.contains("fsm-R: turn_prober-0"));  // not traced
}

// ---- start and stop ----------------------------------------------------------

TEST(FsmRuntimeStart, ConstructorsRunAndTheirMessagesArriveBeforeStartReturns) {
  ResourceCheck resources;
  resources.begin();
  static int constructed;
  constructed = 0;
  clearDeliveries();
  onMessage = nullptr;
  onConstruct = [](FsmTask* t) {
    ++constructed;
    if (t->self.specId != SPEC_turn_prober) return;
    fsm_sendMsg(t, SIG_B, SPEC_connhandler, 0, nullptr);
    // Queued before the process source is attached: handled once it is.
    MsgBuf* early = sys_getBuf(t->globData, FsmAddr{SPEC_ice_fsm, 2}, 0);
    sys_postMsg(t->globData, SIG_C, SPEC_ice_fsm, 2, SPEC_turn_prober, 0, early);
  };
  fsmcfg_setSpeciesConfig(kTestSpecies);
  ASSERT_EQ(start_zul_icemodule(), 0);
  EXPECT_EQ(constructed, 12);
  const std::vector<Delivery> deliveries = delivered();
  EXPECT_EQ(signalsOf(deliveries), (std::vector<uint32_t>{SIG_B, SIG_C}));
  if (deliveries.size() == 2) {
    EXPECT_EQ(deliveries[0].marker, 'I');
    EXPECT_EQ(deliveries[1].marker, ' ');
  }
  stop_zul_icemodule();
  fsmcfg_setSpeciesConfig(nullptr);
  onConstruct = nullptr;
  resources.end();
}

TEST(FsmRuntimeStart, UseCountsOfTheRuntimeAndTheModule) {
  ResourceCheck resources;
  resources.begin();
  clearDeliveries();
  onMessage = nullptr;
  fsmcfg_setSpeciesConfig(kTestSpecies);

  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, TRUE);
  std::thread runner([&] { g_main_loop_run(loop); });

  EXPECT_EQ(fsm_startRuntime(ctx), 0);
  EXPECT_EQ(fsm_startRuntime(ctx), 0);
  EXPECT_EQ(fsm_stopRuntime(), 0);
  EXPECT_TRUE(syncLoop()) << "still running after one of two stops";
  EXPECT_EQ(fsm_stopRuntime(), 0);
  EXPECT_EQ(sys_getGlobData(), nullptr);
  EXPECT_FALSE(post(SIG_A, FsmAddr{SPEC_connhandler, 0}));
  EXPECT_STREQ(fsm_getSpecieName(SPEC_turn_prober), "***");
  FsmTask stray{};
  stray.self = FsmAddr{SPEC_connhandler, 0};
  EXPECT_EQ(fsm_startTimer(&stray, 10, SIG_A, 0), 0u);
  EXPECT_EQ(fsm_stopRuntime(), -1);

  // A full stop leaves nothing behind: a new start builds everything afresh.
  // A timer still running at the stop never arrives, though its context lives on.
  onMessage = [](FsmTask* t) {
    if (t->signal == SIG_A) {
      EXPECT_NE(fsm_startTimer(t, 150, SIG_T1, 1), 0u);
    }
  };
  EXPECT_EQ(fsm_startRuntime(ctx), 0);
  EXPECT_TRUE(post(SIG_A, FsmAddr{SPEC_connhandler, 0}));
  EXPECT_TRUE(syncLoop());
  EXPECT_EQ(fsm_stopRuntime(), 0);
  size_t before = countSignal(delivered(), SIG_T1);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(countSignal(delivered(), SIG_T1), before);
  onMessage = nullptr;

  g_main_loop_quit(loop);
  runner.join();
  g_main_loop_unref(loop);
  g_main_context_unref(ctx);

  // A joined thread can linger in /proc for a moment, and a new one names itself
  // shortly after it starts: wait a little for the expected count.
  auto loopThreads = [](long expected) {
    long n = 0;
    for (int i = 0; i < 300; ++i) {
      auto names = threadNames();
      n = std::count(names.begin(), names.end(), "fsm-in-a-box");
      if (n == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return n;
  };
  EXPECT_EQ(loopThreads(0), 0);
  ASSERT_EQ(start_zul_icemodule(), 0);
  ASSERT_EQ(start_zul_icemodule(), 0);
  EXPECT_EQ(loopThreads(1), 1);
  stop_zul_icemodule();
  EXPECT_EQ(loopThreads(1), 1);
  EXPECT_TRUE(syncLoop());
  stop_zul_icemodule();
  EXPECT_EQ(loopThreads(0), 0);
  stop_zul_icemodule();  // stopped: no effect
  fsmcfg_setSpeciesConfig(nullptr);
  resources.end();
}

TEST(FsmRuntimeDeathTest, ConstructWithoutAFirstStateEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);  // the line goes to standard output
        onConstruct = [](FsmTask* t) {
          if (t->self.specId == SPEC_ice_fsm && t->self.instance == 5) *static_cast<FsmStateJob*>(t->privData) = nullptr;
        };
        fsmcfg_setSpeciesConfig(kTestSpecies);
        start_zul_icemodule();
      },
      "fsm-W: ice_fsm-5 TFSM StateJob is NULL");
}

TEST(FsmRuntimeDeathTest, SendingABufferWithBadMagicEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    bool quick;
    const char* where;
  };
  const Case cases[] = {{false, "fsm_sendMsg"}, {true, "fsm_sendQuickSelfMsg"}};
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          static bool quick;
          quick = c.quick;
          onMessage = [](FsmTask* t) {
            MsgBuf* bad = fsm_getBuf(t, 0);
            bad->magic = 0;
            if (quick) fsm_sendQuickSelfMsg(t, SIG_B, bad);
            else fsm_sendMsg(t, SIG_B, SPEC_turn_prober, 0, bad);
          };
          fsmcfg_setSpeciesConfig(kTestSpecies);
          start_zul_icemodule();
          post(SIG_A, FsmAddr{SPEC_connhandler, 0});
          syncLoop();
        },
        c.where);
  }
}

// ---- waiters -----------------------------------------------------------------

TEST(FsmWaiter, CompletionTimeOutAndAbandonment) {
  Waiter* early = fsm_createWaiter(-1);
  EXPECT_TRUE(fsm_completeWaiter(early, 7));
  EXPECT_EQ(fsm_wait(early, 0), 7);  // completed before the wait: no time-out

  Waiter* abandoned = fsm_createWaiter(-1);
  EXPECT_EQ(fsm_wait(abandoned, 0), -1);
  EXPECT_FALSE(fsm_completeWaiter(abandoned, 7));  // late answer dropped, waiter freed

  Waiter* crossThread = fsm_createWaiter(-1);
  std::thread machine([crossThread] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fsm_completeWaiter(crossThread, 5));
  });
  EXPECT_EQ(fsm_wait(crossThread, 20000), 5);
  machine.join();

  EXPECT_TRUE(fsm_completeWaiter(nullptr, 1));
}

// ---- lists -------------------------------------------------------------------

TEST(FsmBufferList, OverflowDropsTheNewOrTheOldestBuffer) {
  ResourceCheck resources;
  resources.begin();
  struct Case {
    uint8_t mode;
    int fourthResult;
    int count;
    int firstPayload;  // of the head after the fourth add
  };
  const Case cases[] = {
      {BL_MODE_DROP_NEW, 0, 3, 0},
      {BL_MODE_RING, 1, 3, 1},
      {0, 1, 4, 0},  // no overflow policy: added anyway
      {BL_MODE_RING | BL_NO_WARNINGS, 1, 3, 1},
  };
  for (const Case& c : cases) {
    BufferList list;
    blInit(&list, 2, c.mode);
    EXPECT_EQ(list.warnings, (c.mode & BL_NO_WARNINGS) == 0);
    MsgBuf* bufs[4];
    for (int i = 0; i < 4; ++i) {
      bufs[i] = sys_getBuf(nullptr, FsmAddr{SPEC_connhandler, 0}, sizeof(int));
      *static_cast<int*>(fsm_msgData(bufs[i])) = i;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(blAddTail(&list, bufs[i]), 1);
    EXPECT_EQ(blAddTail(&list, bufs[3]), c.fourthResult) << int(c.mode);
    if (c.fourthResult == 0) sys_freeBuf(bufs[3]);
    EXPECT_EQ(list.bl_count, c.count);
    std::vector<int> order;
    while (MsgBuf* b = blRemHead(&list)) {
      order.push_back(*static_cast<int*>(fsm_msgData(b)));
      sys_freeBuf(b);
    }
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), c.firstPayload);
    EXPECT_EQ(static_cast<int>(order.size()), c.count);
    EXPECT_EQ(list.bl_count, 0);
    EXPECT_EQ(list.bl_tail, nullptr);
  }
  resources.end();
}

TEST(FsmMsgList, AppendPopCountAndFree) {
  ResourceCheck resources;
  resources.begin();
  MsgBuf* head = nullptr;
  const uint32_t sigs[] = {SIG_A, SIG_B, SIG_A};
  for (uint32_t s : sigs) {
    MsgBuf* b = sys_getBuf(nullptr, FsmAddr{SPEC_connhandler, 0}, 0);
    b->signal = s;
    b->next = b;  // stale link: append must clear it
    msgList_append(&head, b);
  }
  EXPECT_EQ(msgList_count(&head), 3);
  EXPECT_EQ(msgList_countSignal(&head, SIG_A), 2);
  MsgBuf* first = msgList_popHead(&head);
  EXPECT_EQ(first->signal, SIG_A);
  EXPECT_EQ(first->next, nullptr);
  sys_freeBuf(first);
  EXPECT_EQ(msgList_count(&head), 2);
  msgList_freeAll(&head);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(msgList_count(&head), 0);
  resources.end();
}

// ---- logging, ring, utilities ------------------------------------------------

TEST(FsmLog, ModulesLevelsAndDomains) {
  LogCapture logs;
  LogModule* mod = fsm_getLogModule("ConnHandler");
  EXPECT_EQ(fsm_getLogModule("CONNHANDLER"), mod);
  fsm_setLogLevel(mod, 4);
  fsm_log(mod, 5, "too detailed %d", 5);
  fsm_log(mod, 4, "module line %d", 4);
  fsm_log(nullptr, 6, "no module six");
  fsm_log(nullptr, 7, "no module seven");
  FsmTask task{};
  fsm_logError(nullptr, "F without task");
  fsm_logError(&task, "W not an error");
  fsm_logError(&task, "E an error %s", "here");
  fsm_logState("state %s", "line");
  kqos_debugLog("debug %d", 1);
  fsm_setLogLevel(nullptr, 3);  // ignored

  EXPECT_FALSE(logs.contains("too detailed"));
  EXPECT_TRUE(logs.contains("module line 4", "SIP"));
  EXPECT_FALSE(logs.contains("no module six"));
  EXPECT_TRUE(logs.contains("no module seven", "SIP"));
  EXPECT_FALSE(logs.contains("without task"));
  EXPECT_FALSE(logs.contains("not an error"));
  EXPECT_TRUE(logs.contains("E an error here", "SIP"));
  EXPECT_TRUE(logs.contains("state line", "SIP-state"));
  EXPECT_TRUE(logs.contains("debug 1", ""));

  struct TraceCase {
    uint16_t flags;
    int level;
  };
  const TraceCase traces[] = {{0x2, 7}, {0x3, 7}, {0x1, 6}, {0x0, 4}};
  GlobData* fake = reinterpret_cast<GlobData*>(&task);
  for (const TraceCase& c : traces) {
    task.globData = fake;
    task.traceFlags = c.flags;
    EXPECT_EQ(fsm_logLevelFromTrace(&task), c.level) << c.flags;
  }
  task.globData = nullptr;
  task.traceFlags = 0x2;
  EXPECT_EQ(fsm_logLevelFromTrace(&task), 4);
  fsm_clearLogModules();
}

TEST(FsmStringRing, KeysFindTheirSlotUntilOverwritten) {
  ASSERT_TRUE(strRing_init(0, 8));
  const char* first = strRing_store(0, 1, "hello world");
  EXPECT_STREQ(first, "hello w");  // cut to size - 1
  EXPECT_EQ(strRing_store(0, 1, "again"), first);
  EXPECT_STREQ(first, "again");
  const char* slotOf[150] = {};
  for (uint32_t key = 100; key < 149; ++key) slotOf[key] = strRing_store(0, key, "other");
  EXPECT_EQ(strRing_store(0, 1, "kept"), first);  // 50 slots: still there
  // Storing again under a key does not move it: the oldest slot is still key 1's.
  EXPECT_EQ(strRing_store(0, 200, "newest"), first);
  EXPECT_STREQ(first, "newest");
  EXPECT_EQ(strRing_store(0, 201, "newer"), slotOf[100]);  // key 100 is gone
  // Key 100 comes back in a new slot, the one of the next oldest key (101).
  const char* back = strRing_store(0, 100, "back");
  EXPECT_EQ(back, slotOf[101]);
  EXPECT_STREQ(slotOf[100], "newer");
  EXPECT_EQ(strRing_store(0, 201, "same"), slotOf[100]);
  EXPECT_EQ(strRing_store(0, 148, "same"), slotOf[148]);
  strRing_free(0);
  EXPECT_EQ(strRing_store(0, 1, "x"), nullptr);
}

TEST(FsmUtilities, ProductFactsAndSmallHelpers) {
  EXPECT_STREQ(cfg_getSoftwareVersion(), "ZDK 4.5.0.9");
  EXPECT_EQ(cfg_getProductId(), 774);
  EXPECT_FALSE(kqssl_restrictedCiphers());
  EXPECT_EQ(httplib_tableSize(nullptr), 0u);
  GHashTable* table = g_hash_table_new(g_direct_hash, g_direct_equal);
  g_hash_table_insert(table, GINT_TO_POINTER(1), nullptr);
  EXPECT_EQ(httplib_tableSize(table), 1u);
  g_hash_table_unref(table);
  FsmPair pair{5, &pair};
  pair_init(&pair);
  EXPECT_EQ(pair.flags, 0u);
  EXPECT_EQ(pair.ptr, nullptr);
  uint32_t expected = static_cast<uint32_t>(g_get_real_time() / 1000);
  EXPECT_LT(kqos_getTimeMs() - expected, 5000u);
}
