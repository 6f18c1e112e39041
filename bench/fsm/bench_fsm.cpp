// Cost of the state-machine runtime: messages between two machines on the
// loop thread, and the round trip of a request from another thread, each
// beside plain GLib doing the same hand-over.
#include "../common/RatioReporter.h"
#include "cfg/applstrt.h"
#include "fsm/fsm.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

constexpr uint32_t SIG_PING = 0x80000;
constexpr uint32_t SIG_DONE = 0x80001;

struct Priv {
  FsmStateJob state;
};

struct PingPayload {
  uint32_t left;
  Waiter* waiter;
};

// Bounces one buffer between the two species until the count runs out.
void statePing(FsmTask* t) {
  PingPayload* p = static_cast<PingPayload*>(fsm_msgData(t->msg));
  if (t->signal == SIG_DONE || p->left == 0) {
    fsm_completeWaiter(p->waiter, 1);
    return;
  }
  --p->left;
  uint32_t other = t->self.specId == SPEC_connhandler ? SPEC_turn_prober : SPEC_connhandler;
  fsm_sendMsg(t, SIG_PING, other, 0, t->msg);
}

void construct(FsmTask* t) {
  Priv* priv = static_cast<Priv*>(calloc(1, sizeof(Priv)));
  priv->state = statePing;
  t->privData = priv;
}

void destruct(FsmTask* t) { free(t->privData); }

const SPEC_DESC kDesc = {fsm_runStateJob, construct, destruct, nullptr, nullptr, nullptr, nullptr};
const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
const FsmSpecCfg kSpecies[] = {
    {SPEC_connhandler, &kDesc, 1, &kOne},
    {SPEC_turn_prober, &kDesc, 1, &kOne},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

struct Runtime {
  Runtime() {
    fsmcfg_setSpeciesConfig(kSpecies);
    start_zul_icemodule();
  }
  ~Runtime() {
    stop_zul_icemodule();
    fsmcfg_setSpeciesConfig(nullptr);
  }
};

bool request(uint32_t signal, uint32_t count) {
  Waiter* waiter = fsm_createWaiter(0);
  MsgBuf* buf = sys_getBufFor(FsmAddr{SPEC_connhandler, 0}, sizeof(PingPayload));
  *static_cast<PingPayload*>(fsm_msgData(buf)) = PingPayload{count, waiter};
  sys_postMsg(sys_getGlobData(), signal, SPEC_connhandler, 0, SPEC_connhandler, 0, buf);
  return fsm_wait(waiter, 30000) == 1;
}

void BM_FsmMessagesBetweenTwoSpecies(benchmark::State& state) {
  Runtime runtime;
  const uint32_t perBatch = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    if (!request(SIG_PING, perBatch)) state.SkipWithError("no answer");
  }
  state.SetItemsProcessed(state.iterations() * perBatch);
}
BENCHMARK(BM_FsmMessagesBetweenTwoSpecies)->Arg(10000)->UseRealTime();

// Anchor: the same number of heap messages handed over through a GLib queue
// on one thread.
void BM_GlibQueueOneThread(benchmark::State& state) {
  GAsyncQueue* queue = g_async_queue_new();
  const uint32_t perBatch = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    void* msg = malloc(64);
    for (uint32_t i = 0; i < perBatch; ++i) {
      g_async_queue_push(queue, msg);
      msg = g_async_queue_try_pop(queue);
    }
    free(msg);
  }
  state.SetItemsProcessed(state.iterations() * perBatch);
  g_async_queue_unref(queue);
}
BENCHMARK(BM_GlibQueueOneThread)->Arg(10000)->UseRealTime();

void BM_FsmPostFromAnotherThread(benchmark::State& state) {
  Runtime runtime;
  for (auto _ : state) {
    if (!request(SIG_DONE, 0)) state.SkipWithError("no answer");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FsmPostFromAnotherThread)->UseRealTime();

// Anchor: an idle source attached from this thread to a context that another
// thread runs, answering through a mutex and a condition.
struct Answer {
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
};

gboolean answerIdle(gpointer data) {
  Answer* answer = static_cast<Answer*>(data);
  std::lock_guard<std::mutex> lock(answer->mutex);
  answer->done = true;
  answer->cond.notify_one();
  return G_SOURCE_REMOVE;
}

void BM_GlibIdleRoundTrip(benchmark::State& state) {
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, TRUE);
  std::thread runner([loop] { g_main_loop_run(loop); });
  for (auto _ : state) {
    Answer answer;
    GSource* idle = g_idle_source_new();
    g_source_set_priority(idle, -100);
    g_source_set_callback(idle, answerIdle, &answer, nullptr);
    g_source_attach(idle, ctx);
    g_source_unref(idle);
    std::unique_lock<std::mutex> lock(answer.mutex);
    answer.cond.wait(lock, [&answer] { return answer.done; });
  }
  state.SetItemsProcessed(state.iterations());
  g_main_loop_quit(loop);
  g_main_context_wakeup(ctx);
  runner.join();
  g_main_loop_unref(loop);
  g_main_context_unref(ctx);
}
BENCHMARK(BM_GlibIdleRoundTrip)->UseRealTime();

}  // namespace

// Ratio lines from this run: wall time, since the work runs on the loop thread.
int main(int argc, char** argv) {
  initializeInterleaved(argc, argv);
  tolqbench::RatioReporter reporter(
      std::vector<tolqbench::RatioPair>{
          {"BM_FsmMessagesBetweenTwoSpecies/10000", "BM_GlibQueueOneThread/10000",
           "state machine messages between two species", 1.0},
          {"BM_FsmPostFromAnotherThread", "BM_GlibIdleRoundTrip", "state machine post from another thread", 1.0}},
      true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
