// One-shot timers that arrive as messages from FSM_TIMER instance 0.
#include "fsmint.h"

#include <atomic>

namespace {

std::atomic<GList*> g_timerCtx{nullptr};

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

GMainContext* timerContext() {
  GList* list = g_timerCtx.load(std::memory_order_acquire);
  return list ? static_cast<GMainContext*>(list->data) : nullptr;
}

}  // namespace

void fsm_setTimerContext(GList* procCtxList) { g_timerCtx.store(procCtxList, std::memory_order_release); }

uint32_t fsm_startTimer(FsmTask* task, uint32_t milliseconds, uint32_t signal, uint32_t value) {
  GMainContext* ctx = timerContext();
  if (!ctx) return 0;
  TimerRecord* rec = g_new(TimerRecord, 1);
  *rec = TimerRecord{signal, task->self.specId, task->self.instance, value};
  GSource* source = g_timeout_source_new(milliseconds);
  g_source_set_callback(source, timerExpired, rec, g_free);
  guint id = g_source_attach(source, ctx);
  g_source_unref(source);
  return id;
}

uint32_t fsm_startTimerSec(FsmTask* task, uint32_t seconds, uint32_t signal, uint32_t value) {
  return fsm_startTimer(task, seconds * 1000u, signal, value);
}

void sys_cancelTimer(uint32_t timerId) {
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
