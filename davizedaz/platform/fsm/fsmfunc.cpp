// Buffers, sending, address checks, waiters, message lists and state tables.
#include "fsmint.h"

#include "kqos/ptrq.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Allocates message buffers, checks addresses and moves buffers between state machine instances,
// with helpers for blocking calls, message chains and state tables. A buffer starts out addressed
// to its owner and is restamped when sent; that receiver stamp later decides who may return it. A
// send within the same process and queue goes on the task's pending list, and other sends go
// through the receiver's queue. The address helpers index a table without checks of their own, so
// verification has to come before look-up. A waiter is shared by two parties and freed by the last
// one to let go.
void sys_fatalError(const char* what) {
  g_printerr("fsm: fatal: %s\n", what);
  g_assert_not_reached();  // ends the process naming this function
  // G_DISABLE_ASSERT compiles the GLib assertion out, and this call then keeps the promise not to
  // return.
  abort();
}

// ---- buffers ---------------------------------------------------------------

namespace {
// Tests read it to catch a leaked buffer where it leaked.
std::atomic<long> g_outstandingBufs{0};
}  // namespace

// The counter orders no other memory, so relaxed access is enough; while other threads allocate or
// free, the value is a snapshot.
long sys_outstandingBufCount() { return g_outstandingBufs.load(std::memory_order_relaxed); }

// One allocation holds the header and len payload bytes, so a single free releases both. The
// payload is not initialised. Running out of memory ends the process, so callers get a usable
// pointer.
MsgBuf* sys_getBuf(GlobData* glob, FsmAddr owner, uint32_t len) {
  (void)glob;
  MsgBuf* buf = static_cast<MsgBuf*>(malloc(sizeof(MsgBuf) + len));
  if (!buf) sys_fatalError("sys_fatalError");
  g_outstandingBufs.fetch_add(1, std::memory_order_relaxed);
  buf->magic = FSM_MSG_MAGIC;
  buf->next = nullptr;
  // Naming the owner as receiver lets fsm_returnMsgBuf accept a buffer that was allocated but not
  // sent.
  buf->recvSpec = owner.specId;
  buf->recvInd = owner.instance;
  buf->sendSpec = FSM_NO_ID;
  buf->sendInd = FSM_NO_ID;
  buf->signal = 1;
  buf->reqLen = len;
  buf->len = len;
  return buf;
}

MsgBuf* sys_getBufFor(FsmAddr owner, uint32_t len) { return sys_getBuf(sys_getGlobData(), owner, len); }

MsgBuf* fsm_getBuf(FsmTask* task, uint32_t len) {
  bool trace = fsm_traceEnabled(task, FSM_TRACE_BUFFERS);
  if (trace) g_print("fsm-P: %s-%d getBuf(%d)", fsm_getSpecieName(task->self.specId), task->self.instance, len);
  MsgBuf* buf = sys_getBuf(task->globData, task->self, len);
  if (trace) g_print("(%d)[%p]\n", len, static_cast<void*>(buf));
  return buf;
}

// Null is accepted. The buffer is not unlinked from a list, so the caller must have removed it
// first.
void sys_freeBuf(MsgBuf* buf) {
  if (!buf) return;
  g_outstandingBufs.fetch_sub(1, std::memory_order_relaxed);
  free(buf);
}

// Walks the whole pending list and compares pointers, so the cost grows with the number of waiting
// messages.
static bool isPending(const FsmTask* task, const MsgBuf* buf) {
  for (const MsgBuf* p = task->pendHead; p; p = p->next) {
    if (p == buf) return true;
  }
  return false;
}

// Frees a buffer on behalf of a task, provided the task is its current receiver. Sending to
// another instance rewrites the receiver, so returning the buffer afterwards ends in the error log
// instead of a free.
void fsm_returnMsgBuf(FsmTask* task, MsgBuf* buf) {
  if (!buf) return;
  if (fsm_traceEnabled(task, FSM_TRACE_BUFFERS)) {
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "fsm-P: %s-%d returnMsgBuf %s [%p]\n", fsm_getSpecieName(task->self.specId),
          task->self.instance, fsm_getSignalName(buf->signal), static_cast<void*>(buf));
  }
  // The instance counts too, and a buffer still waiting in the pending list is
  // never freed: an instance can send to another of its own species (or to
  // itself) and then return the same buffer.
  if (buf->recvSpec == task->self.specId && buf->recvInd == task->self.instance && !isPending(task, buf)) {
    if (buf == task->msg) {
      // Never leave the runtime holding a freed current message.
      task->msg = nullptr;
      // Cleared together with the pointer, so that no second release of this buffer stays
      // requested.
      task->freeAfterHandler = 0;
    }
    sys_freeBuf(buf);
    return;
  }
  // The refused buffer is left as it is. The leading F in the text matters, because fsm_logError
  // drops formats that start with neither F nor E.
  fsm_logError(task,
               "F Pool return other FSMs buffer or return twice. self: (%d-%s:%d) dest: (%d-%s)",
               task->self.specId, fsm_getSpecieName(task->self.specId), task->self.instance, buf->recvSpec,
               fsm_getSpecieName(buf->recvSpec));
}

// Lets a handler hold on to the current message after it ends. task->msg stays set; just the
// request to free it is withdrawn, and from then on the handler must send or return the buffer.
void fsm_keepMsgBuf(FsmTask* task) {
  if (fsm_traceEnabled(task, FSM_TRACE_BUFFERS))
    g_print("fsm-P: %s-%d Keep msg buffer\n", fsm_getSpecieName(task->self.specId), task->self.instance);
  // Zero here means an earlier keep, or a send that went through takeOverCurrent. It is logged and
  // otherwise tolerated.
  if (task->freeAfterHandler == 0) fsm_logError(task, "F keepMsgBuf called twice,or buffer already sent");
  task->freeAfterHandler = 0;
}

// ---- addresses -------------------------------------------------------------

SpecEntry* sys_getSpecDesc(GlobData* glob, uint32_t specId) {
  // Neither index is checked here, so sys_verifySpec has to accept the id first.
  return &glob->specTable[FSM_MODULE_OF(specId)].entries[FSM_INDEX_OF(specId)];
}

// Tells whether the id may be used as an index into the species table. It does not look at the
// entry's description or instances; fsm_verifyAddr adds those.
bool sys_verifySpec(GlobData* glob, uint32_t specId) {
  uint32_t module = FSM_MODULE_OF(specId);
  // The module range must be tested before the slot is referenced below, as the module number
  // comes straight from the id.
  if (!glob || module >= FSM_MODULE_COUNT) return false;
  const auto& slot = glob->specTable[module];
  return slot.entries != nullptr && slot.count > FSM_INDEX_OF(specId);
}

// Accepts an address when its species is described and the instance exists. highInd is the last
// valid instance, not a count: with highInd 3, instances 0 to 3 pass and 4 fails.
bool fsm_verifyAddr(GlobData* glob, FsmAddr addr) {
  if (!sys_verifySpec(glob, addr.specId)) return false;  // species is invalid
  const SpecEntry* entry = sys_getSpecDesc(glob, addr.specId);
  if (!entry->desc) return false;                        // pSpecDesc is NULL
  return entry->indInfo != nullptr && addr.instance <= entry->highInd;
}

// Turns the highest instance number into a count, so highInd 3 gives 4. An unknown species ends
// the process through g_error.
uint32_t sys_getIndCount(uint32_t specId) {
  GlobData* globData = sys_getGlobData();
  if (!sys_verifySpec(globData, specId)) g_error("assertion failed: sys_verifySpec(globData, specie)");
  return sys_getSpecDesc(globData, specId)->highInd + 1;
}

GMainContext* fsm_getMainContext(FsmTask* task) {
  GlobData* glob = task ? task->globData : nullptr;
  if (glob) {
    for (int i = 0; i < glob->procCount; ++i) {
      // The task is embedded in its process record, so comparing addresses identifies the record.
      // A copy of a task would not match.
      if (&glob->procs[i].task == task) return glob->procs[i].ctx;
    }
  }
  g_error("assertion failed: fsm_getMainContext");
}

// ---- sending ---------------------------------------------------------------

static void checkMagic(FsmTask* task, MsgBuf* buf, const char* where) {
  // A null buffer passes, because the senders allocate an empty one in that case. A wrong magic
  // value is logged and then ends the process, before the buffer is linked anywhere.
  if (buf && buf->magic != FSM_MSG_MAGIC) {
    fsm_logError(task, "F Sending buffer %p that has bad magic", static_cast<void*>(buf));
    g_error("assertion failed: %s: bad magic in buffer %p", where, static_cast<void*>(buf));
  }
}

// Forwarding the message being handled moves its ownership along with it. Without this the message
// could be freed after the handler while it still sits in a list or queue.
static void takeOverCurrent(FsmTask* task, MsgBuf* buf) {
  if (buf && buf == task->msg) {
    task->freeAfterHandler = 0;
    task->msg = nullptr;
  }
}

// Sends from a task by the shortest route: the pending list when the receiver shares the sender's
// queue and has procHandle 0, otherwise sys_postMsg. A null buffer stands for a message without
// payload.
bool fsm_sendMsg(FsmTask* task, uint32_t signal, uint32_t destSpec, uint32_t destInd, MsgBuf* buf) {
  checkMagic(task, buf, "fsm_sendMsg");
  takeOverCurrent(task, buf);
  GlobData* glob = task->globData;
  // Checked before an empty buffer is made, so a bad address with a null buffer leaves nothing to
  // release. It also makes the indexing of the destination below valid.
  if (!fsm_verifyAddr(glob, FsmAddr{destSpec, destInd})) {
    fsm_logError(task,
                 "F fsm_sendMsgWithPriority: Invalid destination address: Src: %s(0x%08x)-%d Dest: %s(0x%08x)-%d, "
                 "Msg: %s(%d)",
                 fsm_getSpecieName(task->self.specId), task->self.specId, task->self.instance,
                 fsm_getSpecieName(destSpec), destSpec, static_cast<int>(destInd), fsm_getSignalName(signal),
                 signal);
    return false;
  }
  if (!buf) buf = fsm_getBuf(task, 0);
  fsm_traceSend(task, destSpec, destInd, signal, buf);

  const IndInfo& ind = sys_getSpecDesc(glob, destSpec)->indInfo[destInd];
  const IndInfo& own = sys_getSpecDesc(glob, task->self.specId)->indInfo[task->self.instance];
  // Both conditions are needed: an instance with another queue or a non-zero handle is not served
  // from this task's pending list.
  if (ind.procHandle == 0 && ind.queue == own.queue) {
    buf->signal = signal;
    buf->recvSpec = destSpec;
    buf->recvInd = destInd;
    buf->sendSpec = task->self.specId;
    buf->sendInd = task->self.instance;
    buf->next = nullptr;
    // Appending keeps local messages in the order they were sent; sys_processMsg drains this list.
    if (task->pendTail) task->pendTail->next = buf;
    else task->pendHead = buf;
    task->pendTail = buf;
    return true;
  }
  if (!sys_postMsg(glob, signal, destSpec, destInd, task->self.specId, task->self.instance, buf)) {
    sys_freeBuf(buf);
    return false;
  }
  return true;
}

// Puts a message to the task itself in front of everything pending. Two quick sends in a row
// therefore come out in reverse: sending A and then B leaves B at the head.
void fsm_sendQuickSelfMsg(FsmTask* task, uint32_t signal, MsgBuf* buf) {
  checkMagic(task, buf, "fsm_sendQuickSelfMsg");
  takeOverCurrent(task, buf);
  if (!buf) buf = fsm_getBuf(task, 0);
  fsm_traceSend(task, task->self.specId, task->self.instance, signal, buf);
  buf->signal = signal;
  buf->sendSpec = task->self.specId;
  buf->sendInd = task->self.instance;
  // Just the sender and signal are stamped, since a buffer from fsm_getBuf already names this task
  // as receiver.
  buf->next = task->pendHead;
  task->pendHead = buf;
  // On an empty list the new head is also the tail; otherwise the next fsm_sendMsg would replace
  // the head and lose this message.
  if (!task->pendTail) task->pendTail = buf;
}

// Sends without a task, so the source is passed in and the message takes the queue route even for
// a near receiver. On failure a buffer supplied by the caller stays with the caller.
bool sys_sendFarMsg(uint32_t signal, uint32_t destSpec, uint32_t destInd, uint32_t srcSpec, uint32_t srcInd,
                    MsgBuf* buf) {
  GlobData* glob = sys_getGlobData();
  if (!fsm_verifyAddr(glob, FsmAddr{destSpec, destInd})) return false;
  // Remembers who allocated the buffer, so that the failure path frees just the one made here.
  bool made = false;
  if (!buf) {
    buf = sys_getBuf(glob, FsmAddr{srcSpec, srcInd}, 0);
    made = true;
  }
  if (!sys_postMsg(glob, signal, destSpec, destInd, srcSpec, srcInd, buf)) {
    if (made) sys_freeBuf(buf);
    return false;
  }
  return true;
}

// Gives a pointer into the instance table, not a copy, or null when the species or instance does
// not exist.
const IndInfo* sys_getIndInfo(GlobData* glob, uint32_t destSpec, uint32_t destInd) {
  if (!glob || !sys_verifySpec(glob, destSpec)) return nullptr;
  const SpecEntry* entry = sys_getSpecDesc(glob, destSpec);
  if (!entry->indInfo || destInd > entry->highInd) return nullptr;
  return &entry->indInfo[destInd];
}

// Writes the full routing header. The link is cleared as well, because a forwarded buffer may
// still carry one from an earlier list.
void sys_stampMsg(MsgBuf* buf, uint32_t signal, uint32_t destSpec, uint32_t destInd, uint32_t srcSpec,
                  uint32_t srcInd) {
  buf->recvSpec = destSpec;
  buf->recvInd = destInd;
  buf->sendSpec = srcSpec;
  buf->sendInd = srcInd;
  buf->signal = signal;
  buf->next = nullptr;
}

// Stamps the buffer and puts it on the receiver's queue. A false result means the buffer was
// neither changed nor queued.
bool sys_postMsg(GlobData* glob, uint32_t signal, uint32_t destSpec, uint32_t destInd, uint32_t srcSpec,
                 uint32_t srcInd, MsgBuf* buf) {
  const IndInfo* ind = sys_getIndInfo(glob, destSpec, destInd);
  if (!ind || !ind->queue) {
    g_print("E indData is NULL!\n");
    return false;
  }
  // Must come before the push: once queued, the buffer can be taken by the receiver and is no
  // longer ours to write.
  sys_stampMsg(buf, signal, destSpec, destInd, srcSpec, srcInd);
  KQOS_ptrqPush(ind->queue, buf);
  return true;
}

void fsm_unexpectedMsg(FsmTask* task, MsgBuf* msg) {
  // The handler may already have passed its message on, leaving no buffer to read; the signal
  // saved in the task is used then.
  const char* sig = fsm_getSignalName(msg ? msg->signal : task->signal);
  const char* species = fsm_getSpecieName(task->self.specId);
  const char* state = fsm_getStateName(task->self);
  fsm_logError(task, "E UNEXPECTED MESSAGE!: %s (%s(%d)) - state %s\n", sig, species, task->self.instance, state);
  g_print("E UNEXPECTED MESSAGE!: %s (%s(%d)) - state %s\n", sig, species, task->self.instance, state);
}

// ---- waiters ---------------------------------------------------------------

// Held by the waiting thread and by the one that completes it; the last of
// the two to let go frees it. The completer can then wake the waiter after
// unlocking, so the woken thread does not block at once on the lock it holds.
struct Waiter {
  // Holds the initial result until completion, and so doubles as the answer of a timed-out wait.
  int result;
  std::mutex mutex;
  std::condition_variable cond;
  // Guarded by the mutex, as are result and abandoned; done and abandoned are not both set.
  int done = 0;
  int abandoned = 0;
  // Starts at 2, one hold for the waiting side and one for the completing side. It is atomic
  // because holds are dropped outside the mutex.
  std::atomic<int> holders{2};
};

namespace {

// fetch_sub returns the value before the subtraction, so the first release sees 2 and the second
// sees 1 and deletes. The acquire-release order makes the other side's last writes visible before
// deletion.
void letGo(Waiter* waiter) {
  if (waiter->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete waiter;
}

}  // namespace

// The waiter must be passed to one wait and one completion; if either is left out, its hold
// remains and the object leaks.
Waiter* fsm_createWaiter(int initialResult) {
  Waiter* w = new Waiter;
  w->result = initialResult;
  return w;
}

// Blocks until completion or the deadline and gives up the caller's hold, so the pointer must not
// be used again. A negative time counts as 0, which still picks up a result that is already there.
int fsm_wait(Waiter* waiter, int milliseconds) {
  g_assert(waiter);
  // A monotonic deadline: a clock change must not stretch or cut the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
  std::unique_lock<std::mutex> lock(waiter->mutex);
  // The predicate covers a completion that came before the wait began as well as spurious
  // wake-ups.
  bool done = waiter->cond.wait_until(lock, deadline, [waiter] { return waiter->done != 0; });
  int result = waiter->result;
  // Set under the same lock as the test of done, so a late completer sees either a live wait or an
  // abandoned one.
  if (!done) waiter->abandoned = 1;
  // Unlocking comes first because letGo may delete the waiter together with this mutex.
  lock.unlock();
  letGo(waiter);
  if (!done)
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "fsm_wait: Abandoned, waited %d milliseconds for FSM call to complete.",
          milliseconds);
  return result;
}

bool fsm_completeWaiter(Waiter* waiter, int result) { return fsm_claimWaiter(waiter, result, nullptr, nullptr); }

// Completes a wait and can run write first, while the waiting caller's storage is still there.
// False means the caller has gone and write was not run. A null waiter gives true, also without
// running write.
bool fsm_claimWaiter(Waiter* waiter, int result, void (*write)(void* ctx), void* ctx) {
  if (!waiter) return true;
  std::unique_lock<std::mutex> lock(waiter->mutex);
  if (waiter->abandoned) {
    lock.unlock();
    letGo(waiter);
    return false;
  }
  // The caller is still waiting and cannot leave while the lock is held.
  if (write) write(ctx);
  waiter->result = result;
  waiter->done = 1;
  lock.unlock();
  // The completer's own hold keeps the condition variable alive here, even if the woken thread has
  // already let go.
  waiter->cond.notify_one();
  letGo(waiter);
  return true;
}

// ---- message lists ---------------------------------------------------------

void msgList_append(MsgBuf** head, MsgBuf* buf) {
  buf->next = nullptr;
  // Walking the address of each link lets an empty list and a tail be handled by the same
  // assignment.
  MsgBuf** at = head;
  while (*at) at = &(*at)->next;
  *at = buf;
}

// The list must not be empty; callers test the head first. The buffer leaves with its link cut and
// belongs to the caller.
MsgBuf* msgList_popHead(MsgBuf** head) {
  g_assert(*head);
  MsgBuf* buf = *head;
  *head = buf->next;
  buf->next = nullptr;
  return buf;
}

int msgList_count(MsgBuf* const* head) {
  int n = 0;
  for (MsgBuf* b = *head; b; b = b->next) ++n;
  return n;
}

// The comparison adds 1 for a match and 0 otherwise.
int msgList_countSignal(MsgBuf* const* head, uint32_t signal) {
  int n = 0;
  for (MsgBuf* b = *head; b; b = b->next) n += b->signal == signal;
  return n;
}

void msgList_freeAll(MsgBuf** head) {
  MsgBuf* b = *head;
  while (b) {
    // Read before the free, since the link lives inside the buffer being released.
    MsgBuf* next = b->next;
    sys_freeBuf(b);
    b = next;
  }
  *head = nullptr;
}

// ---- state tables ----------------------------------------------------------

const char* fsm_stateTableName(const FsmStateRow* rows, int count, int index) {
  // Rows are matched by their index field and not by position, so they may stand in any order. If
  // an index occurs twice, the first row wins.
  for (int i = 0; i < count; ++i)
    if (rows[i].index == index) return rows[i].name;
  return nullptr;
}

// The match is exact, including case. -1 stands for both a null and an unknown name.
int fsm_stateTableIndex(const FsmStateRow* rows, int count, const char* name) {
  if (!name) return -1;
  for (int i = 0; i < count; ++i)
    if (strcmp(rows[i].name, name) == 0) return rows[i].index;
  return -1;
}

// Finds the state by comparing the stored handler with the rows. Null data and an unlisted handler
// both give 0, which a caller cannot tell from a row whose index is 0.
int fsm_stateTableCurrent(const FsmStateRow* rows, int count, const void* privData) {
  if (!privData) return 0;
  // Private data must begin with the state handler, because the pointer is read as one directly.
  FsmStateJob current = *static_cast<const FsmStateJob*>(privData);
  for (int i = 0; i < count; ++i)
    if (rows[i].handler == current) return rows[i].index;
  return 0;
}

// Sets the handler without a log line, unlike fsm_stateTableEnter. An index without a row leaves
// the state unchanged.
void fsm_stateTableSet(const FsmStateRow* rows, int count, void* privData, int index) {
  for (int i = 0; i < count; ++i) {
    if (rows[i].index == index) {
      *static_cast<FsmStateJob*>(privData) = rows[i].handler;
      return;
    }
  }
}

static const char* stateRowName(const FsmStateRow* rows, int count, FsmStateJob job) {
  for (int i = 0; i < count; ++i)
    if (rows[i].handler == job) return rows[i].name;
  return "?";
}

// Changes state and logs the move. Entering the current state again does nothing, and the log line
// has to precede the assignment because it reads the old handler.
void fsm_stateTableEnter(const FsmStateRow* rows, int count, FsmAddr self, FsmStateJob* state, FsmStateJob next) {
  if (*state == next) return;
  fsm_logState("%s-%u %s -> %s", fsm_getSpecieName(self.specId), self.instance, stateRowName(rows, count, *state),
               stateRowName(rows, count, next));
  *state = next;
}

// ---- configuration helpers -------------------------------------------------

int fsm_spreadEven(const FsmInstCfg* cfg, uint32_t instance) {
  // With firstProc 2 and perProc 4, instance 9 lands on process 2 + 9 / 4 = 4. A perProc of zero
  // or less counts as 1, which avoids a division by zero.
  int per = cfg->perProc > 0 ? cfg->perProc : 1;
  return cfg->firstProc + static_cast<int>(instance) / per;
}

// An explicit positive count wins. With count -1 the number follows from the process range:
// firstProc 2, lastProc 4 and perProc 4 give 3 * 4 = 12, and fsm_spreadEven places instances 0 to
// 11 on those three processes. Other settings give 0.
uint32_t fsm_instCount(const FsmInstCfg* cfg) {
  if (!cfg) return 0;
  if (cfg->count > 0) return static_cast<uint32_t>(cfg->count);
  if (cfg->count == -1 && cfg->lastProc >= cfg->firstProc && cfg->perProc > 0)
    return static_cast<uint32_t>((cfg->lastProc - cfg->firstProc + 1) * cfg->perProc);
  return 0;
}

bool fsm_sendAuditText(FsmTask* task, const char* text) {
    // Index 32 is the position of HQFSM_Audit_Ind in the signal name table, counting from 0.
    constexpr uint32_t kCallMachine = FSM_ID(FSMMOD_HQFSM, 0), kAuditInd = FSM_ID(FSMMOD_HQFSM, 32);
    constexpr uint32_t kTextSize = 255;
    if (!task || !fsm_verifyAddr(sys_getGlobData(), FsmAddr{kCallMachine, 0})) return false;
    MsgBuf* buf = fsm_getBuf(task, kTextSize);
    if (!buf) return false;
    // g_strlcpy terminates within the given size, so at most 254 bytes of text are kept and longer
    // text is cut. The message length stays 255 whatever the text.
    g_strlcpy(static_cast<char*>(fsm_msgData(buf)), text ? text : "", kTextSize);
    if (fsm_sendMsg(task, kAuditInd, kCallMachine, 0, buf)) return true;
    fsm_returnMsgBuf(task, buf);
    return false;
}
