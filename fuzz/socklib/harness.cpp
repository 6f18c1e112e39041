/*
 * Runs the socket library beside a small client state machine and lets a fuzz thread drive both.
 * run() passes a function through g_fn and a posted SIG_RUN, then blocks until client() has
 * executed it; other socket-library signals go to onNet. For each input, resetDone() comes before
 * the traffic, done() reports its end and waitDone() picks that up. Both flags are guarded by
 * g_lock and share g_cond, so each wait tests its own flag.
 */
#include "harness.h"

#include "cfg/applstrt.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace fuzzsock {

std::function<void(FsmTask*)> onNet;

namespace {

constexpr uint32_t SIG_RUN = 0x80000;
std::mutex g_lock;
std::condition_variable g_cond;
bool g_done = false;
bool g_ran = false;
std::function<void(FsmTask*)> g_fn;

struct Priv {
  FsmStateJob state;
};

void client(FsmTask* t) {
  if (t->signal == SIG_RUN) {
    // Called without g_lock, so the function may itself call done(), which takes that
    // non-recursive mutex.
    g_fn(t);
    std::lock_guard<std::mutex> lock(g_lock);
    g_ran = true;
    g_cond.notify_all();
    return;
  }
  if (FSM_MODULE_OF(t->signal) == FSMMOD_SOCKHANDLER && onNet) onNet(t);
}

void construct(FsmTask* t) {
  Priv* p = static_cast<Priv*>(calloc(1, sizeof(Priv)));
  p->state = client;
  t->privData = p;
}
void destruct(FsmTask* t) { free(t->privData); }

const SPEC_DESC kClient = {fsm_runStateJob, construct, destruct, nullptr, nullptr, nullptr, nullptr};
const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
const FsmSpecCfg kSpecies[] = {
    {SPEC_connhandler, &kClient, 1, &kOne},
    {FSM_ID(FSMMOD_SOCKHANDLER, 0), &sockhandler_specDesc, 1, &kOne},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

}  // namespace

void start() {
  static bool started = false;
  if (started) return;
  started = true;
  fsmcfg_setSpeciesConfig(kSpecies);
  start_zul_icemodule();
}

void run(std::function<void(FsmTask*)> fn) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_fn = std::move(fn);
    // Cleared before posting; otherwise the wait below could return on the previous call's true.
    g_ran = false;
  }
  MsgBuf* buf = sys_getBufFor(FsmAddr{SPEC_connhandler, 0}, 0);
  if (!sys_postMsg(sys_getGlobData(), SIG_RUN, SPEC_connhandler, 0, SPEC_connhandler, 0, buf)) abort();
  std::unique_lock<std::mutex> lock(g_lock);
  g_cond.wait(lock, [] { return g_ran; });
}

void done() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_done = true;
  g_cond.notify_all();
}

bool waitDone(int milliseconds) {
  std::unique_lock<std::mutex> lock(g_lock);
  // The flag persists until resetDone(), so a done() that came before this wait still counts;
  // false means timeout.
  return g_cond.wait_for(lock, std::chrono::milliseconds(milliseconds), [] { return g_done; });
}

void resetDone() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_done = false;
}

}  // namespace fuzzsock
