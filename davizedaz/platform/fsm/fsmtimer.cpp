// One-shot timers that arrive as messages from FSM_TIMER instance 0.
#include "fsmint.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace {

std::atomic<GList*> g_timerCtx{nullptr};
// A timer counts from its start until its source goes away (fired, stopped,
// or its context freed): the record's destroy function.
std::atomic<long> g_armedTimers{0};

struct TimerRecord {
  uint32_t signal;
  uint32_t specId;
  uint32_t instance;
  uint32_t value;
};

gboolean timerExpired(gpointer data) {
  const TimerRecord* rec = static_cast<const TimerRecord*>(data);
  GlobData* glob = sys_getGlobData();
  if (!glob) return G_SOURCE_REMOVE;  // the runtime stopped under this timer
  MsgBuf* buf = sys_getBuf(glob, FsmAddr{SPEC_FSM_TIMER, 0}, sizeof(uint32_t));
  *static_cast<uint32_t*>(fsm_msgData(buf)) = rec->value;
  if (!sys_postMsg(glob, rec->signal, rec->specId, rec->instance, SPEC_FSM_TIMER, 0, buf)) sys_freeBuf(buf);
  return G_SOURCE_REMOVE;
}

void freeRecord(gpointer data) {
  g_free(data);
  g_armedTimers.fetch_sub(1, std::memory_order_relaxed);
}

// The test clock: while it is on, timers wait here, ordered by due time and
// then by start, until the test moves the clock past them.
struct ManualClock {
  std::mutex lock;
  bool on = false;
  uint64_t now = 0;
  uint64_t sequence = 0;
  uint32_t nextId = 0x40000000u;  // apart from GLib's source ids
  std::map<std::pair<uint64_t, uint64_t>, std::pair<uint32_t, TimerRecord>> armed;
};
// Never destroyed: its first use may come after the module's stop at exit was
// registered, and its destructor would then run while timers still start.
ManualClock& manualClock() {
  static ManualClock* clock = new ManualClock;
  return *clock;
}

GMainContext* timerContext() {
  GList* list = g_timerCtx.load(std::memory_order_acquire);
  return list ? static_cast<GMainContext*>(list->data) : nullptr;
}

}  // namespace

long sys_armedTimerCount() { return g_armedTimers.load(std::memory_order_relaxed); }

void fsm_setTimerContext(GList* procCtxList) { g_timerCtx.store(procCtxList, std::memory_order_release); }

uint32_t fsm_startTimer(FsmTask* task, uint32_t milliseconds, uint32_t signal, uint32_t value) {
  {
    ManualClock& clock = manualClock();
    std::lock_guard<std::mutex> guard(clock.lock);
    if (clock.on) {
      const uint32_t id = clock.nextId++;
      clock.armed[{clock.now + milliseconds, clock.sequence++}] = {
          id, TimerRecord{signal, task->self.specId, task->self.instance, value}};
      g_armedTimers.fetch_add(1, std::memory_order_relaxed);
      return id;
    }
  }
  GMainContext* ctx = timerContext();
  if (!ctx) return 0;
  TimerRecord* rec = g_new(TimerRecord, 1);
  *rec = TimerRecord{signal, task->self.specId, task->self.instance, value};
  GSource* source = g_timeout_source_new(milliseconds);
  g_armedTimers.fetch_add(1, std::memory_order_relaxed);
  g_source_set_callback(source, timerExpired, rec, freeRecord);
  guint id = g_source_attach(source, ctx);
  g_source_unref(source);
  return id;
}

uint32_t fsm_startTimerSec(FsmTask* task, uint32_t seconds, uint32_t signal, uint32_t value) {
  return fsm_startTimer(task, seconds * 1000u, signal, value);
}

void sys_cancelTimer(uint32_t timerId) {
  {
    ManualClock& clock = manualClock();
    std::lock_guard<std::mutex> guard(clock.lock);
    for (auto it = clock.armed.begin(); it != clock.armed.end(); ++it) {
      if (it->second.first != timerId) continue;
      clock.armed.erase(it);
      g_armedTimers.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
  }
  GMainContext* ctx = timerContext();
  if (timerId == 0 || !ctx) return;
  GSource* source = g_main_context_find_source_by_id(ctx, timerId);
  if (source) g_source_destroy(source);
}

void fsm_stopTimer(FsmTask* task, uint32_t timerId) {
  if (fsm_traceEnabled(task, FSM_TRACE_TIMER))
    g_print("fsm-T: %s-%d stopTimer %u\n", fsm_getSpecieName(task->self.specId), task->self.instance, timerId);
  sys_cancelTimer(timerId);
}

void sys_useManualClock(bool on) {
  ManualClock& clock = manualClock();
  std::lock_guard<std::mutex> guard(clock.lock);
  clock.on = on;
  clock.now = 0;
  g_armedTimers.fetch_sub(long(clock.armed.size()), std::memory_order_relaxed);
  clock.armed.clear();
}

uint64_t sys_manualClockNow() {
  ManualClock& clock = manualClock();
  std::lock_guard<std::mutex> guard(clock.lock);
  return clock.now;
}

bool sys_manualClockFireNext(uint64_t until) {
  TimerRecord rec;
  {
    ManualClock& clock = manualClock();
    std::lock_guard<std::mutex> guard(clock.lock);
    auto first = clock.armed.begin();
    if (first == clock.armed.end() || first->first.first > until) {
      if (until > clock.now) clock.now = until;
      return false;
    }
    clock.now = first->first.first;
    rec = first->second.second;
    clock.armed.erase(first);
    g_armedTimers.fetch_sub(1, std::memory_order_relaxed);
  }
  GlobData* glob = sys_getGlobData();
  if (!glob) return true;
  MsgBuf* buf = sys_getBuf(glob, FsmAddr{SPEC_FSM_TIMER, 0}, sizeof(uint32_t));
  *static_cast<uint32_t*>(fsm_msgData(buf)) = rec.value;
  if (!sys_postMsg(glob, rec.signal, rec.specId, rec.instance, SPEC_FSM_TIMER, 0, buf)) sys_freeBuf(buf);
  return true;
}
