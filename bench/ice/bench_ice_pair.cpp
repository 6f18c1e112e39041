// A whole ICE connectivity check over sockets: two instances of our connection
// manager in one process, each with an RTP and an RTCP port on loopback, trade
// their candidate texts and check until both have concluded; beside it two libnice
// agents (RFC 5245, regular nomination, two components) on one loop thread do the
// same. Each repetition is one whole check from the candidate exchange to both
// conclusions, set-up and release of ports and agents left outside the timing.
// Compared in wall time (both are paced by their check timers) and in the
// process's CPU time per whole check.
//
// The connection manager's ports come from a fixed range, so the program re-runs
// itself in a network namespace of its own.
#include "../common/RatioReporter.h"

#include "ostrel/ostrelconnectionmanager.h"

#include <agent.h>
#include <benchmark/benchmark.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kLowPort = 30000, kHighPort = 30999;
const char kLocalIp[] = "127.0.0.1";
constexpr auto kFault = std::chrono::seconds(30);  // bounds a check that never concludes

using Clock = std::chrono::steady_clock;

// The agent's pacing is fixed: one check per 20 ms tick for the whole agent. Two
// components whose first checks cross (both agents tick in one wake-up here) take
// six ticks: each side's first check is cancelled by the peer's, the triggered
// check goes at the next tick, then the second component's the same way,
// nomination, and one USE-CANDIDATE per component. A whole check is held to that
// floor (with GLib's rounding of each wait up to the millisecond), not to
// libnice's, which checks at once and paces less.
constexpr double kTickMs = 20, kTicksForTwoComponents = 6, kPacingSlack = 1.05;
std::vector<double> g_oursWallMs;  // every whole check of ours, for the median

// ---- ours -------------------------------------------------------------------

struct Done {
  std::mutex lock;
  std::condition_variable cond;
  int count = 0;
};

void concluded(void* user, int)
{
  auto* d = static_cast<Done*>(user);
  std::lock_guard<std::mutex> guard(d->lock);
  ++d->count;
  d->cond.notify_all();
}

Ostrel::ConnectionManager& manager()
{
  static Lurcan::RefPtr<Ostrel::ConnectionManager> m = [] {
    auto created = Ostrel::ConnectionManager::create();
    created->set_local_ip(kLocalIp);
    created->configure(kLocalIp, "", "", "", false);
    return created;
  }();
  return *m;
}

std::vector<std::string> linesOf(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The peer's candidate text given to an instance, as a call's answer would.
bool takeRemote(Ostrel::ConnectionManager& m, int instance, const std::string& text)
{
  std::string ufrag, pwd, first;
  const auto lines = linesOf(text);
  for (const auto& l : lines) {
    if (l.compare(0, 12, "a=ice-ufrag:") == 0) ufrag = l;
    if (l.compare(0, 10, "a=ice-pwd:") == 0) pwd = l;
    char fnd[40], proto[8], addr[100];
    unsigned comp = 0, prio = 0, port = 0;
    if (first.empty() && l.compare(0, 12, "a=candidate:") == 0 &&
        sscanf(l.c_str() + 12, "%39s %u %7s %u %99s %u", fnd, &comp, proto, &prio, addr, &port) == 6)
      first = std::string(addr) + ":" + std::to_string(port);
  }
  if (m.ice_SetRemoteMedialineUfragAndPassword(instance, first, ufrag, pwd) < 0) return false;
  int added = 0;
  for (const auto& l : lines)
    if (l.compare(0, 12, "a=candidate:") == 0 && m.ice_AddRemoteMedialineAttributeLine(instance, 0, l)) ++added;
  return added > 0 && m.ice_AddingRemoteMedialinesCompleted(instance);
}

struct OurSide {
  int allocation = -1;
  decltype(Quenby::RecordingListener::create()) listener = Quenby::RecordingListener::create();
  std::string host1, host2;

  bool allocate(Ostrel::ConnectionManager& m)
  {
    allocation = m.next_allocation_id();
    m.allocate_ports(allocation, 2, kLowPort, kHighPort, listener);
    if (!listener->wait_for(2, 10000)) return false;
    const auto events = listener->events();
    if (events[0].port < 0 || events[1].port < 0) return false;
    host1 = std::string(kLocalIp) + ":" + std::to_string(events[0].port);
    host2 = std::string(kLocalIp) + ":" + std::to_string(events[1].port);
    return true;
  }
  void release(Ostrel::ConnectionManager& m)
  {
    const size_t before = listener->events().size();
    m.free_ports(allocation);
    listener->wait_for(before + 2, 5000);
  }
};

void BM_Ours_WholeCheck(benchmark::State& state)
{
  Ostrel::ConnectionManager& m = manager();
  for (auto _ : state) {
    OurSide offerer, answerer;
    if (!offerer.allocate(m) || !answerer.allocate(m)) return state.SkipWithError("ports not allocated");
    Done done;
    const int a = m.ice_AllocateInstance(&done, concluded), b = m.ice_AllocateInstance(&done, concluded);
    if (a < 0 || b < 0) return state.SkipWithError("no ICE instance");
    const auto t0 = Clock::now();
    bool ok = m.ice_AddLocalMedialineAttributes(a, 0, true, offerer.host1, "", "", 1, false) &&
              m.ice_AddLocalMedialineAttributes(a, 0, false, offerer.host2, "", "", 1, false) &&
              m.ice_AddingLocalMedialinesCompleted(a);
    const std::string offer = m.ice_GetAllCandidatesForMedialine(a, 0);
    ok = ok && m.ice_AddLocalMedialineAttributes(b, 0, true, answerer.host1, "", "", 1, false) &&
         m.ice_AddLocalMedialineAttributes(b, 0, false, answerer.host2, "", "", 1, false) && takeRemote(m, b, offer) &&
         m.ice_AddingLocalMedialinesCompleted(b);
    const std::string answer = m.ice_GetAllCandidatesForMedialine(b, 0);
    ok = ok && takeRemote(m, a, answer);
    bool concludedBoth = false;
    if (ok) {
      std::unique_lock<std::mutex> guard(done.lock);
      concludedBoth = done.cond.wait_for(guard, kFault, [&] { return done.count >= 2; });
    }
    const auto t1 = Clock::now();
    std::string rtpAddr, rtcpAddr;
    int rtpPort = 0, rtcpPort = 0;
    if (concludedBoth) m.ice_GetConclusion(a, 0, rtpAddr, rtpPort, rtcpAddr, rtcpPort);
    m.ice_Free(a);
    m.ice_Free(b);
    offerer.release(m);
    answerer.release(m);
    if (!ok) return state.SkipWithError("the candidate exchange failed");
    if (!concludedBoth || rtpPort <= 0) return state.SkipWithError("ICE did not conclude");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    g_oursWallMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- libnice ------------------------------------------------------------------

struct NiceLoop {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread{[this] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  }};
  ~NiceLoop()
  {
    g_main_loop_quit(loop);
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

NiceLoop& niceLoop()
{
  static NiceLoop loop;
  return loop;
}

struct NiceSide {
  NiceAgent* agent = nullptr;
  guint stream = 0;
  std::mutex lock;
  std::condition_variable cond;
  bool gathered = false, failed = false;
  int ready = 0;

  NiceSide(GMainContext* context, bool controlling)
  {
    agent = nice_agent_new_full(context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_REGULAR_NOMINATION);
    g_object_set(agent, "controlling-mode", controlling, "upnp", FALSE, "ice-tcp", FALSE, NULL);
    NiceAddress local;
    nice_address_init(&local);
    nice_address_set_from_string(&local, kLocalIp);
    nice_agent_add_local_address(agent, &local);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(&NiceSide::onGathered), this);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(&NiceSide::onState), this);
    stream = nice_agent_add_stream(agent, 2);
    for (guint comp = 1; comp <= 2; ++comp)
      nice_agent_attach_recv(agent, stream, comp, context, &NiceSide::onReceived, nullptr);
  }
  ~NiceSide()
  {
    nice_agent_remove_stream(agent, stream);
    g_object_unref(agent);
  }
  bool gather()
  {
    if (stream == 0 || !nice_agent_gather_candidates(agent, stream)) return false;
    std::unique_lock<std::mutex> guard(lock);
    return cond.wait_for(guard, kFault, [&] { return gathered; });
  }
  // Credentials and candidates to the peer, as a candidate text would carry them.
  bool giveTo(NiceSide& peer)
  {
    gchar *ufrag = nullptr, *pwd = nullptr;
    if (!nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd)) return false;
    const bool ok = nice_agent_set_remote_credentials(peer.agent, peer.stream, ufrag, pwd);
    g_free(ufrag);
    g_free(pwd);
    int set = 0;
    for (guint comp = 1; comp <= 2; ++comp) {
      GSList* cands = nice_agent_get_local_candidates(agent, stream, comp);
      set += nice_agent_set_remote_candidates(peer.agent, peer.stream, comp, cands);
      g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    }
    return ok && set >= 2;
  }
  bool waitReady()
  {
    std::unique_lock<std::mutex> guard(lock);
    return cond.wait_for(guard, kFault, [&] { return ready >= 2 || failed; }) && !failed;
  }

  static void onGathered(NiceAgent*, guint, gpointer self)
  {
    auto* s = static_cast<NiceSide*>(self);
    std::lock_guard<std::mutex> guard(s->lock);
    s->gathered = true;
    s->cond.notify_all();
  }
  static void onState(NiceAgent*, guint, guint, guint state, gpointer self)
  {
    auto* s = static_cast<NiceSide*>(self);
    std::lock_guard<std::mutex> guard(s->lock);
    if (state == NICE_COMPONENT_STATE_READY) ++s->ready;
    if (state == NICE_COMPONENT_STATE_FAILED) s->failed = true;
    s->cond.notify_all();
  }
  static void onReceived(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}
};

void BM_Nice_WholeCheck(benchmark::State& state)
{
  GMainContext* context = niceLoop().context;
  for (auto _ : state) {
    NiceSide controlling(context, true), controlled(context, false);
    if (!controlling.gather() || !controlled.gather()) return state.SkipWithError("libnice did not gather");
    const auto t0 = Clock::now();
    const bool ok = controlling.giveTo(controlled) && controlled.giveTo(controlling);
    const bool ready = ok && controlling.waitReady() && controlled.waitReady();
    const auto t1 = Clock::now();
    if (!ok) return state.SkipWithError("the candidate exchange failed");
    if (!ready) return state.SkipWithError("libnice did not conclude");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Ours_WholeCheck)->UseManualTime()->MeasureProcessCPUTime()->Iterations(10);
BENCHMARK(BM_Nice_WholeCheck)->UseManualTime()->MeasureProcessCPUTime()->Iterations(10);

int main(int argc, char** argv)
{
  if (std::getenv("ICE_BENCH_IN_NETNS") == nullptr) {
    setenv("ICE_BENCH_IN_NETNS", "1", 1);
    std::vector<char*> args{const_cast<char*>(NETNS_RUN), argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(NETNS_RUN, args.data());
    return 1;
  }
  initializeInterleaved(argc, argv);
  // No goal was written for a whole check: in CPU the plain one, at most libnice's
  // cost; in wall time the agent's own pacing (above), libnice's shown beside.
  tolqbench::RatioReporter reporter({
      tolqbench::RatioPair("BM_Ours_WholeCheck", "BM_Nice_WholeCheck",
                           "whole ICE check, two components, wall time, beside libnice", 0),
      tolqbench::RatioPair("BM_Ours_WholeCheck", "BM_Nice_WholeCheck", "whole ICE check, process CPU", 1.0).Cpu(),
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double floorMs = kTickMs * kTicksForTwoComponents;
  const double wallMs = g_oursWallMs.empty() ? -1 : tolqbench::median(g_oursWallMs);
  char value[64], goal[96];
  std::snprintf(value, sizeof value, "%.2f ms", wallMs);
  std::snprintf(goal, sizeof goal, "<= %.0f ms (%.0f ticks of %.0f ms, +%.0f %%)", floorMs * kPacingSlack,
                kTicksForTwoComponents, kTickMs, (kPacingSlack - 1) * 100);
  tolqbench::printFigure("whole ICE check, two components, wall time", value, wallMs, floorMs * kPacingSlack, goal);
  return 0;
}
