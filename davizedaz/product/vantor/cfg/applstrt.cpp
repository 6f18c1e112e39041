// Module start and stop: the loop thread and the runtime's synchronous start
// and stop on it.
#include "cfg/applstrt.h"

#include "kqssl/kqssl.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace {

// Module globals, guarded by g_moduleLock.
std::mutex g_moduleLock;
GMainContext* g_mainCtx = nullptr;
GMainLoop* g_loop = nullptr;
GThread* g_thread = nullptr;
int g_moduleStarts = 0;
bool g_stopAtExitRegistered = false;
pid_t g_loopPid = 0;  // the process that runs the loop thread

std::mutex g_runtimeLock;  // the use count; held across the waits
int g_useCount = 0;

struct WaitRecord {
  std::mutex mutex;
  std::condition_variable cond;
  int counter = 0;
  GlobData* glob = nullptr;
};

gboolean countDown(gpointer data) {
  WaitRecord* rec = static_cast<WaitRecord*>(data);
  std::lock_guard<std::mutex> lock(rec->mutex);
  --rec->counter;
  rec->cond.notify_all();
  return G_SOURCE_REMOVE;
}

gboolean destroyRuntime(gpointer data) {
  WaitRecord* rec = static_cast<WaitRecord*>(data);
  std::lock_guard<std::mutex> lock(rec->mutex);
  sys_stopProcesses(rec->glob);
  rec->glob = nullptr;
  --rec->counter;
  rec->cond.notify_all();
  return G_SOURCE_REMOVE;
}

// GLib passes the idle's data to the loop thread under locks of its own that
// ThreadSanitizer cannot see; this lock makes the hand-over visible to it.
std::mutex g_handoffLock;

struct IdleCall {
  GSourceFunc func;
  gpointer data;
};

gboolean runIdle(gpointer data) {
  { std::lock_guard<std::mutex> handoff(g_handoffLock); }
  IdleCall* call = static_cast<IdleCall*>(data);
  return call->func(call->data);
}

void freeIdle(gpointer data) { delete static_cast<IdleCall*>(data); }

void attachIdle(GMainContext* ctx, int priority, GSourceFunc func, gpointer data) {
  IdleCall* call = new IdleCall{func, data};
  { std::lock_guard<std::mutex> handoff(g_handoffLock); }
  GSource* idle = g_idle_source_new();
  g_source_set_priority(idle, priority);
  g_source_set_callback(idle, runIdle, call, freeIdle);
  g_source_attach(idle, ctx);
  g_source_unref(idle);
}

void waitFor(WaitRecord& rec) {
  std::unique_lock<std::mutex> lock(rec.mutex);
  rec.cond.wait(lock, [&rec] { return rec.counter <= 0; });
}

gpointer threadMain(gpointer data) {
  icemodule_threadMain(static_cast<GMainLoop*>(data));
  return nullptr;
}

gboolean quitLoop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

int fsm_startRuntime(GMainContext* mainCtx) {
  std::lock_guard<std::mutex> use(g_runtimeLock);
  if (++g_useCount > 1) return 0;
  fsm_clearLogModules();
  GlobData* glob = sys_initGlobalData(mainCtx);
  fsm_setTimerContext(glob->procCtxList);
  sys_startProcesses(glob, fsmcfg_processConfig(), fsmcfg_speciesConfig(), mainCtx);

  WaitRecord rec;
  {
    std::lock_guard<std::mutex> lock(rec.mutex);
    rec.counter = glob->procCount;
  }
  for (int p = 0; p < glob->procCount; ++p) attachIdle(glob->procs[p].ctx, 300, countDown, &rec);
  GMainContext* own = g_main_context_get_thread_default();
  if (own && own != mainCtx) {
    while (g_main_context_pending(own)) g_main_context_iteration(own, FALSE);
  }
  waitFor(rec);
  return 0;
}

int fsm_stopRuntime() {
  std::lock_guard<std::mutex> use(g_runtimeLock);
  if (g_useCount == 0) return -1;
  if (g_useCount > 1) {
    --g_useCount;
    return 0;
  }
  g_useCount = 0;
  GlobData* glob = sys_getGlobData();
  if (!glob) return 0;
  GMainContext* mainCtx = g_main_context_ref(glob->mainCtx);

  WaitRecord drained;
  {
    std::lock_guard<std::mutex> lock(drained.mutex);
    drained.counter = glob->procCount;
  }
  sys_stopSources(glob);
  for (int p = 0; p < glob->procCount; ++p) attachIdle(glob->procs[p].ctx, 300, countDown, &drained);
  waitFor(drained);

  WaitRecord destroyed;
  {
    std::lock_guard<std::mutex> lock(destroyed.mutex);
    destroyed.counter = 1;
    destroyed.glob = glob;
  }
  attachIdle(mainCtx, 300, destroyRuntime, &destroyed);
  waitFor(destroyed);
  g_main_context_unref(mainCtx);
  return 0;
}

namespace {

// The kernel's scheduling attributes (sched_setattr(2)); glibc has no wrapper.
struct SchedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;
  uint64_t deadline;
  uint64_t period;
};

// The loop thread runs in short bursts (a datagram read and passed up, a timer),
// then sleeps. A short time slice lets the scheduler run it as soon as it wakes
// on a busy core instead of after the running task's full slice: every media
// echo waits for that wake. Only the slice changes (policy and nice stay); a
// kernel that does not take a slice for ordinary threads ignores it or refuses,
// and the thread runs as before.
void askShortSlice() {
  SchedAttr attr{};
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
  if (attr.policy != SCHED_OTHER) return;
  attr.size = sizeof attr;
  attr.runtime = 100 * 1000;  // ns: the shortest slice the kernel grants
  (void)syscall(SYS_sched_setattr, 0, &attr, 0);
}

}  // namespace

int icemodule_threadMain(GMainLoop* loop) {
  pthread_setname_np(pthread_self(), "fsm-in-a-box");
  askShortSlice();
  GMainContext* ctx = g_main_loop_get_context(loop);
  // GIO work started on this thread completes here.
  g_main_context_push_thread_default(ctx);
  g_main_loop_run(loop);
  g_main_context_pop_thread_default(ctx);
  return 0;
}

namespace {

// Under g_moduleLock. Not from one of the loop's own callbacks, nor in a child
// forked from the process that runs it.
bool canWaitForLoop() { return getpid() == g_loopPid && g_thread_self() != g_thread; }

// Under g_moduleLock, once the runtime has stopped.
void stopLoopThread() {
  if (g_loop && g_thread) {
    attachIdle(g_mainCtx, G_PRIORITY_DEFAULT_IDLE, quitLoop, g_loop);
    g_thread_join(g_thread);
    g_main_loop_unref(g_loop);
    g_thread = nullptr;
    g_loop = nullptr;
  }
  g_main_context_unref(g_mainCtx);
  g_mainCtx = nullptr;
}

// exit() with the module running destroys the statics it uses while the loop
// thread goes on using them, and a last reference dropped by a static
// destructor stops the runtime over them. Registered after the first start,
// this runs before those destructors and before the clean-up of what that
// start initialised, and stops the module whatever its users still hold. On
// the loop thread (exit from a callback) the loop is the thread running the
// destructors, and nothing else runs in the module; a forked child has no
// loop thread to stop.
void stopAtExit() {
  std::lock_guard<std::mutex> lock(g_moduleLock);
  if (!g_mainCtx || !canWaitForLoop()) return;
  while (fsm_stopRuntime() == 0) continue;  // one stop for each start still held
  g_moduleStarts = 0;
  stopLoopThread();
}

}  // namespace

int start_zul_icemodule() {
  std::lock_guard<std::mutex> lock(g_moduleLock);
  if (g_mainCtx) {
    // Already running: only count, so that the thread outlives every user.
    ++g_moduleStarts;
    return fsm_startRuntime(g_mainCtx);
  }
  // OpenSSL is initialised here, not at the loop thread's first use: its
  // clean-up at exit then comes after the stop at exit, and what its
  // initialisation keeps for the initialising thread is not lost when the loop
  // thread ends.
  KQSSL_loadLibrary();
  GMainContext* main_ctx = g_main_context_new();
  g_assert(main_ctx != NULL);
  GMainLoop* loop = g_main_loop_new(main_ctx, TRUE);
  g_assert(loop != NULL);
  GThread* thread = g_thread_try_new("fsm-in-a-box", threadMain, loop, nullptr);
  g_assert(thread != NULL);
  g_mainCtx = main_ctx;
  g_loop = loop;
  g_thread = thread;
  g_loopPid = getpid();
  g_moduleStarts = 1;
  const int started = fsm_startRuntime(main_ctx);
  if (!g_stopAtExitRegistered) g_stopAtExitRegistered = atexit(stopAtExit) == 0;
  return started;
}

void stop_zul_icemodule() {
  std::lock_guard<std::mutex> lock(g_moduleLock);
  if (!g_mainCtx || !canWaitForLoop()) return;
  fsm_stopRuntime();
  if (--g_moduleStarts > 0) return;
  stopLoopThread();
}
