// Runtime data, registration, process event sources, delivery and dispatch.
#include "fsmint.h"

#include "kqos/ptrq.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Written at start and stop only; the acquire/release pair lets the loop
// thread and API threads see a fully built runtime.
std::atomic<GlobData*> g_glob{nullptr};

// GLib allocates this as one block and hands it around as a GSource, so base has to stay first for
// the casts below to work.
struct ProcSource {
  GSource base;
  FsmProc* proc;
};

// A timeout of -1 sets no time limit, so an idle loop sleeps until some other event or a wake-up
// from wakeContext.
gboolean procPrepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return KQOS_ptrqLength(reinterpret_cast<ProcSource*>(source)->proc->queue) > 0;
}

gboolean procCheck(GSource* source) {
  return KQOS_ptrqLength(reinterpret_cast<ProcSource*>(source)->proc->queue) > 0;
}

// Takes one message per turn, but sys_processMsg also works off whatever lands on the pending list
// meanwhile. An empty pop does nothing and the source stays installed.
gboolean procDispatch(GSource* source, GSourceFunc, gpointer) {
  FsmProc* proc = reinterpret_cast<ProcSource*>(source)->proc;
  MsgBuf* msg = static_cast<MsgBuf*>(KQOS_ptrqTryPop(proc->queue));
  if (msg) sys_processMsg(&proc->task, msg);
  return G_SOURCE_CONTINUE;
}

void freeQueued(void* item) { sys_freeBuf(static_cast<MsgBuf*>(item)); }

// Runs when the last reference goes, not at g_source_destroy, so the queue outlives
// sys_stopSources. It reads proc, hence the process array must still be allocated.
void procFinalize(GSource* source) {
  FsmProc* proc = reinterpret_cast<ProcSource*>(source)->proc;
  KQOS_ptrqDestroy(proc->queue, freeQueued);
  proc->queue = nullptr;
}

GSourceFuncs g_procFuncs = {procPrepare, procCheck, procDispatch, procFinalize, nullptr, nullptr};

// The loop thread itself needs no wake-up: its next turn looks at the queue
// anyway (the process source's prepare).
void wakeContext(void* data) {
  GMainContext* ctx = static_cast<GMainContext*>(data);
  if (!g_main_context_is_owner(ctx)) g_main_context_wakeup(ctx);
}

// Every registered species, ascending id.
bool nextSpecie(GlobData* glob, uint32_t* species, bool first) {
  // Resumes just behind the previous id: after 0x00080000 the search goes on at module 8, index 1,
  // and past that table's end at module 9, index 0.
  uint32_t module = first ? 0 : FSM_MODULE_OF(*species);
  uint32_t index = first ? 0 : FSM_INDEX_OF(*species) + 1;
  for (; module < FSM_MODULE_COUNT; ++module, index = 0) {
    const auto& slot = glob->specTable[module];
    for (; slot.entries && index < slot.count; ++index) {
      if (slot.entries[index].desc) {
        *species = FSM_ID(module, index);
        return true;
      }
    }
  }
  return false;
}

// The process has one task for all its instances, so each one's identity is loaded into it before
// construct runs and the resulting private data is saved in the instance's record.
void resetTasks(GlobData* glob, FsmProc* proc) {
  FsmTask* task = &proc->task;
  uint32_t species = 0;
  for (bool ok = nextSpecie(glob, &species, true); ok; ok = nextSpecie(glob, &species, false)) {
    SpecEntry* entry = sys_getSpecDesc(glob, species);
    for (uint32_t i = 0; i <= entry->highInd; ++i) {
      IndInfo& ind = entry->indInfo[i];
      // Instances on another processor or in another process's queue are left out, so one call per
      // process constructs each local instance once.
      if (ind.procHandle != 0 || ind.queue != proc->queue) continue;
      task->self = FsmAddr{species, i};
      task->msg = nullptr;
      task->signal = FSM_NO_ID;
      task->sender = FsmAddr{FSM_NO_ID, FSM_NO_ID};
      task->freeAfterHandler = 0;
      task->traceFlags = entry->traceFlags;
      task->privData = nullptr;
      bool trace = fsm_traceEnabled(task, FSM_TRACE_CONSTRUCT);
      if (trace) g_print("fsm-A: %s-%d resetTask start\n", fsm_getSpecieName(species), i);
      if (entry->desc->construct) {
        // construct hands its data back through task->privData. That data must begin with the
        // state handler pointer, which fsm_runStateJob reads from the same place.
        entry->desc->construct(task);
        // A machine without a first state could never handle anything.
        if (!task->privData || !*static_cast<FsmStateJob*>(task->privData)) {
          g_print("fsm-W: %s-%d TFSM StateJob is NULL\n", fsm_getSpecieName(species), i);
          fflush(stdout);
          abort();
        }
      }
      ind.privData = task->privData;
      if (trace) g_print("fsm-A: %s-%d resetTask end\n", fsm_getSpecieName(species), i);
    }
  }
  task->privData = nullptr;
}

// Mirror of resetTasks: each instance gets its own private data back in the shared task before
// destruct runs. Needs the indInfo arrays, so it must run before they are freed.
void destructTasks(GlobData* glob, FsmProc* proc) {
  FsmTask* task = &proc->task;
  uint32_t species = 0;
  for (bool ok = nextSpecie(glob, &species, true); ok; ok = nextSpecie(glob, &species, false)) {
    SpecEntry* entry = sys_getSpecDesc(glob, species);
    for (uint32_t i = 0; i <= entry->highInd; ++i) {
      IndInfo& ind = entry->indInfo[i];
      if (ind.procHandle != 0 || ind.queue != proc->queue) continue;
      task->self = FsmAddr{species, i};
      task->msg = nullptr;
      task->signal = FSM_NO_ID;
      task->traceFlags = entry->traceFlags;
      task->privData = ind.privData;
      bool trace = fsm_traceEnabled(task, FSM_TRACE_CONSTRUCT);
      if (trace) g_print("fsm-A: %s-%d destructTask start\n", fsm_getSpecieName(species), i);
      if (entry->desc->destruct) entry->desc->destruct(task);
      ind.privData = nullptr;
      if (trace) g_print("fsm-A: %s-%d destructTask end\n", fsm_getSpecieName(species), i);
    }
  }
  task->privData = nullptr;
}

gboolean startupIdle(gpointer) {
  GlobData* glob = g_glob.load(std::memory_order_acquire);
  // The runtime may have been stopped before this idle got its turn.
  if (!glob) return G_SOURCE_REMOVE;
  // Separate passes: every process's instances exist before the first pending message is handled,
  // as a handler may address an instance of another process.
  for (int p = 0; p < glob->procCount; ++p) resetTasks(glob, &glob->procs[p]);
  for (int p = 0; p < glob->procCount; ++p) sys_processMsg(&glob->procs[p].task, nullptr);
  for (int p = 0; p < glob->procCount; ++p) {
    FsmProc& proc = glob->procs[p];
    // Attached last, so messages posted during start-up wait in the queue. Prepare tests the queue
    // length, so they are found without a new wake-up.
    if (proc.source) g_source_attach(proc.source, proc.ctx);
  }
  return G_SOURCE_REMOVE;
}

// Only reports unnamed species; sys_regSpec repeats the test and does the skipping.
void fsm_checkModules(GlobData* glob, const FsmSpecCfg* specCfg) {
  for (const FsmSpecCfg* row = specCfg; row->specId != FSM_NO_ID; ++row) {
    if (!sys_verifySpec(glob, row->specId))
      g_log(nullptr, G_LOG_LEVEL_DEBUG, "fsmcfg: species 0x%08x has no name, skipped", row->specId);
  }
}

void sys_regSpec(GlobData* glob, FsmProc* proc, const FsmSpecCfg* specCfg) {
  for (const FsmSpecCfg* row = specCfg; row->specId != FSM_NO_ID; ++row) {
    if (row->procId != proc->procId || !sys_verifySpec(glob, row->specId)) continue;
    uint32_t count = fsm_instCount(row->inst);
    if (count == 0) continue;  // 0 instances is not a legal configuration
    SpecEntry* entry = sys_getSpecDesc(glob, row->specId);
    // A species may occur in more than one row; the later row replaces the earlier one. Only
    // descriptors allocated below are freed, not those belonging to the configuration.
    if (entry->ownsDesc) free(const_cast<SPEC_DESC*>(entry->desc));
    free(entry->indInfo);
    entry->ownsDesc = false;
    const SPEC_DESC* desc = row->desc;
    // An all-null descriptor still marks the species as registered. It has no construct, and
    // fsm_dispatch passes its messages to fsm_unexpectedMsg.
    if (!desc) {
      desc = static_cast<SPEC_DESC*>(calloc(1, sizeof(SPEC_DESC)));
      if (!desc) g_error("assertion failed: sys_allocSpecDesc");
      entry->ownsDesc = true;
    }
    // Highest valid index, not the count: 3 instances give 2, and loops run up to and including
    // it. A count of 0 would wrap around, which the check above prevents.
    entry->highInd = count - 1;
    entry->desc = desc;
    entry->indInfo = static_cast<IndInfo*>(calloc(count, sizeof(IndInfo)));
    if (!entry->indInfo) g_error("assertion failed: sys_allocIndInfo");
    for (uint32_t i = 0; i < count; ++i) {
      // An explicit list wins over the spread function; with neither, the processor is 0. With
      // processors {0, 1} and ownProc 0, instance 0 gets handle 0 and instance 1 gets -1, so the
      // latter is neither constructed nor handled directly here.
      int processor = row->inst->count > 0 ? row->inst->processors[i]
                      : row->inst->spread           ? row->inst->spread(row->inst, i)
                                                    : 0;
      // One processor here: its handle is 0; any other number is not local.
      entry->indInfo[i] = IndInfo{processor == glob->ownProc ? glob->procHandles[0] : -1, proc->queue, nullptr};
    }
  }
}

}  // namespace

GlobData* sys_getGlobData() { return g_glob.load(std::memory_order_acquire); }

GlobData* sys_initGlobalData(GMainContext* mainCtx) {
  GlobData* glob = static_cast<GlobData*>(calloc(1, sizeof(GlobData)));
  if (!glob) sys_fatalError("sys_fatalError");
  glob->procCtxList = g_list_append(nullptr, g_main_context_ref(mainCtx));
  glob->specNames = fsm_FillGlobNames(fsm_specieNameRows, &glob->specNameCount);
  glob->sigNames = fsm_FillGlobNames(fsm_signalNameRows, &glob->sigNameCount);
  // The row position is the module number and each name gets one entry, so an id's two halves
  // index the tables directly. A species without a name has no entry to register in.
  for (int m = 0; m < glob->specNameCount && m < static_cast<int>(FSM_MODULE_COUNT); ++m) {
    const FsmNameRow& row = glob->specNames[m];
    if (!row.names) continue;
    uint32_t n = 0;
    while (row.names[n]) ++n;
    SpecEntry* entries = static_cast<SpecEntry*>(calloc(n, sizeof(SpecEntry)));
    if (!entries) {
      g_log(nullptr, G_LOG_LEVEL_DEBUG, "sys_initGlobalData: Unable to allocate species table of size %u\n", n);
      break;
    }
    // The zero left by calloc is itself a possible id, so "none" has to be set explicitly.
    for (uint32_t i = 0; i < n; ++i) entries[i].excludedSignal = FSM_NO_ID;
    glob->specTable[m].entries = entries;
    glob->specTable[m].count = n;
  }
  glob->ownProc = 0;
  glob->procHandles[0] = 0;
  return glob;
}

void sys_freeGlobalData(GlobData* glob) {
  if (!glob) return;
  // The timer code holds this list's pointer; it must let go before the contexts are released and
  // the list is freed.
  fsm_setTimerContext(nullptr);
  for (auto& slot : glob->specTable) {
    for (uint32_t i = 0; i < slot.count; ++i) {
      if (slot.entries[i].ownsDesc) free(const_cast<SPEC_DESC*>(slot.entries[i].desc));
      free(slot.entries[i].indInfo);
    }
    free(slot.entries);
    slot.entries = nullptr;
    slot.count = 0;
  }
  free(glob->specNames);
  free(glob->sigNames);
  for (GList* l = glob->procCtxList; l; l = l->next) g_main_context_unref(static_cast<GMainContext*>(l->data));
  g_list_free(glob->procCtxList);
  free(glob);
}

void sys_startProcesses(GlobData* glob, const FsmProcCfg* procCfg, const FsmSpecCfg* specCfg,
                        GMainContext* mainCtx) {
  glob->mainCtx = g_main_context_ref(mainCtx);
  int n = 0;
  while (procCfg[n].procId != -1) ++n;
  // calloc of zero elements may return null, which would pass for lack of memory. The zero fill
  // also gives every task an empty pending list and no current message.
  glob->procs = static_cast<FsmProc*>(calloc(n ? n : 1, sizeof(FsmProc)));
  if (!glob->procs) sys_fatalError("sys_fatalError");
  glob->procCount = n;
  fsm_checkModules(glob, specCfg);
  for (int p = 0; p < n; ++p) {
    FsmProc& proc = glob->procs[p];
    proc.procId = procCfg[p].procId;
    proc.queue = KQOS_ptrqCreate();
    KQOS_ptrqOnPost(proc.queue, wakeContext, mainCtx);
    proc.ctx = g_main_context_ref(mainCtx);
    proc.source = g_source_new(&g_procFuncs, sizeof(ProcSource));
    reinterpret_cast<ProcSource*>(proc.source)->proc = &proc;
    // GLib serves lower numbers first, so queued messages go ahead of sources at the default
    // priority 0.
    g_source_set_priority(proc.source, -100);
    // GLib otherwise blocks a source during its own dispatch, and a handler running a nested loop
    // on this context would see no queued messages.
    g_source_set_can_recurse(proc.source, TRUE);
    g_source_set_name(proc.source, "fsm process queue");
    proc.task.globData = glob;
    proc.task.deliveryMarker = ' ';
    sys_regSpec(glob, &proc, specCfg);
  }
  glob->started = true;
  // Published only after all queues and instance records exist. From here other threads can find
  // the runtime, while construction still waits for the idle below.
  g_glob.store(glob, std::memory_order_release);
  GSource* idle = g_idle_source_new();
  g_source_set_callback(idle, startupIdle, nullptr, nullptr);
  g_source_attach(idle, mainCtx);
  g_source_unref(idle);
}

// Destroying detaches the sources but keeps this runtime's references, so the queues remain.
// sys_deliverNow notices the destroyed source and posts instead.
void sys_stopSources(GlobData* glob) {
  for (int p = 0; p < glob->procCount; ++p) {
    if (glob->procs[p].source) g_source_destroy(glob->procs[p].source);
  }
}

// Destructors run first, while the runtime is still published and its tables and queues are
// intact. The process array goes only after the sources, whose finalize reads it.
void sys_stopProcesses(GlobData* glob) {
  fsm_freeLogModules();
  for (int p = 0; p < glob->procCount; ++p) destructTasks(glob, &glob->procs[p]);
  for (auto& slot : glob->specTable) {
    for (uint32_t i = 0; i < slot.count; ++i) {
      free(slot.entries[i].indInfo);
      // Cleared because sys_freeGlobalData frees this pointer again.
      slot.entries[i].indInfo = nullptr;
    }
  }
  g_glob.store(nullptr, std::memory_order_release);
  for (int p = 0; p < glob->procCount; ++p) {
    FsmProc& proc = glob->procs[p];
    msgList_freeAll(&proc.task.pendHead);
    proc.task.pendTail = nullptr;
    if (proc.source) {
      // Has no further effect if sys_stopSources already destroyed the source.
      g_source_destroy(proc.source);
      g_source_unref(proc.source);  // finalize frees the queue and what is left in it
      proc.source = nullptr;
    } else {
      KQOS_ptrqDestroy(proc.queue, freeQueued);
    }
    g_main_context_unref(proc.ctx);
  }
  free(glob->procs);
  glob->procs = nullptr;
  glob->procCount = 0;
  g_main_context_unref(glob->mainCtx);
  glob->mainCtx = nullptr;
  sys_freeGlobalData(glob);
}

// ---- delivery --------------------------------------------------------------

static void fsm_dispatch(FsmTask* task, MsgBuf* msg) {
  GlobData* glob = task->globData;
  task->signal = msg->signal;
  task->self = FsmAddr{msg->recvSpec, msg->recvInd};
  task->sender = FsmAddr{msg->sendSpec, msg->sendInd};
  // There is no range check here: the message must already be addressed to a registered instance.
  SpecEntry* entry = sys_getSpecDesc(glob, msg->recvSpec);
  task->privData = entry->indInfo[msg->recvInd].privData;
  // tracedInd holds instance + 1, so 3 traces instance 2 alone and 0 traces them all.
  task->traceFlags =
      (entry->tracedInd == 0 || entry->tracedInd == msg->recvInd + 1) ? entry->traceFlags : 0;
  fsm_traceRecv(task, msg);
  if (entry->desc->runStateJob) entry->desc->runStateJob(task);
  else fsm_unexpectedMsg(task, msg);
}

// With a message, handles it and then the pending list; with null, as at start-up, handles the
// pending list alone. Either way it returns only when that list is empty. If handling A leaves B
// pending and B leaves C, one call runs A, B and C, ahead of anything still in the process queue.
void sys_processMsg(FsmTask* task, MsgBuf* msg) {
  if (msg) {
    task->msg = msg;
    task->deliveryMarker = ' ';
  } else {
    if (!task->pendHead) return;
    task->msg = task->pendHead;
    task->deliveryMarker = 'I';
  }
  if (!msg) {
    task->pendHead = task->msg->next;
    if (!task->pendHead) task->pendTail = nullptr;
    task->msg->next = nullptr;
  }
  for (;;) {
    // Set anew for each message; if it is 0 after the handler, the buffer is not returned here and
    // has another owner.
    task->freeAfterHandler = 1;
    fsm_dispatch(task, task->msg);
    if (task->freeAfterHandler) fsm_returnMsgBuf(task, task->msg);
    if (!task->pendHead) break;
    task->msg = task->pendHead;
    task->pendHead = task->msg->next;
    if (!task->pendHead) task->pendTail = nullptr;
    task->msg->next = nullptr;
    task->deliveryMarker = 'I';
  }
  // A null msg marks the task as idle, which sys_deliverNow requires before it handles a message
  // directly.
  task->msg = nullptr;
  task->deliveryMarker = ' ';
}

void fsm_runStateJob(FsmTask* task) {
  FsmStateJob* job = static_cast<FsmStateJob*>(task->privData);
  if (!job || !*job) {
    fsm_unexpectedMsg(task, task->msg);
    return;
  }
  if (!fsm_traceEnabled(task, FSM_TRACE_STATE)) {
    (*job)(task);
    return;
  }
  FsmAddr self = task->self;
  uint32_t signal = task->signal;
  char before[64];
  // Saved before the job runs, because the same lookup afterwards gives the new state.
  g_strlcpy(before, fsm_getStateName(self), sizeof before);
  (*job)(task);
  const char* after = fsm_getStateName(self);
  if (strcmp(before, after) != 0)
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "fsm-X: %s-%d %s->%s %s\n", fsm_getSpecieName(self.specId), self.instance,
          before, after, fsm_getSignalName(signal));
}

bool sys_deliverNow(GlobData* glob, uint32_t signal, uint32_t destSpec, uint32_t destInd, uint32_t srcSpec,
                    uint32_t srcInd, MsgBuf* buf) {
  const IndInfo* ind = sys_getIndInfo(glob, destSpec, destInd);
  FsmProc* proc = nullptr;
  // The process is found by its queue. An unknown or non-local instance leaves proc null, and
  // sys_postMsg then decides the result.
  for (int p = 0; ind && ind->procHandle == 0 && p < glob->procCount; ++p) {
    if (glob->procs[p].queue == ind->queue) proc = &glob->procs[p];
  }
  // Only the loop thread looks at its task. Not while the task handles a
  // message (it would nest), nor once the runtime stops taking messages, nor
  // ahead of what is already queued.
  if (!proc || !g_main_context_is_owner(proc->ctx) || !proc->source || g_source_is_destroyed(proc->source) ||
      proc->task.msg || proc->task.pendHead || KQOS_ptrqLength(proc->queue) > 0)
    return sys_postMsg(glob, signal, destSpec, destInd, srcSpec, srcInd, buf);
  sys_stampMsg(buf, signal, destSpec, destInd, srcSpec, srcInd);
  // Takes over the buffer, so true means the caller must not touch it again.
  sys_processMsg(&proc->task, buf);
  return true;
}
