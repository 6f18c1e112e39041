// ICE: one incoming check end to end (decode, integrity, agent, response
// encode) beside libnice's validate and stun_usage_ice_conncheck_create_reply
// on the same request; the cost of one tick with six check lists of 40 pairs;
// the loop thread's wake-ups with ten ICE instances held.
#include "../common/RatioReporter.h"

#include "icelib.h"
#include "ostrel/ostrelconnectionmanager.h"
#include "sockaddr_util.h"
#include "stunclient.h"
#include "stunlib.h"

#include <benchmark/benchmark.h>
#include <stun/stunagent.h>
#include <stun/usages/ice.h>

#include <dirent.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

// Measures how an ICE agent answers a connectivity check, what one timer tick costs with full
// check lists, and how often the loop thread wakes when idle. One request is encoded up front and
// replayed in each round, against our agent and against libnice. Request and agents share the
// ufrags and the local password below, so the check authenticates on both sides. Our agent answers
// through a callback that encodes the response into an Answer, which the benchmark then inspects.
// The idle figure is no timed benchmark: it is counted from /proc after the others are done.
const char kLocalUfrag[] = "LocU1234";
const char kRemoteUfrag[] = "RemU5678";
const char kLocalPwd[] = "localPasswordlocalPassword012345";

sockaddr_storage addr(const char* text)
{
  sockaddr_storage s{};
  sockaddr_initFromString(reinterpret_cast<sockaddr*>(&s), text);
  return s;
}
// The result points into the argument, so the storage has to outlive its use; callers keep their
// addresses in named variables.
const sockaddr* sp(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }

// The check as it arrives: USERNAME local:remote, PRIORITY, ICE-CONTROLLED,
// integrity under our password, fingerprint.
uint32_t makeRequest(uint8_t* buf, uint32_t size)
{
  StunMsg m;
  // Cleared first so that the attributes not set below count as absent.
  memset(&m, 0, sizeof m);
  m.msgHdr.msgType = STUN_MSG_BindRequestMsg;
  stunlib_createTransId(&m.msgHdr.id);
  // The receiver's ufrag comes first, then the sender's: "LocU1234:RemU5678".
  const std::string user = std::string(kLocalUfrag) + ":" + kRemoteUfrag;
  stunlib_addUserName(&m, user.c_str(), ' ');
  m.hasPriority = true;
  m.priority.value = 1862270975;
  // The sender claims the controlled role because the agents it is sent to are controlling; the
  // same role on both sides would be a conflict to resolve, not a plain check.
  m.hasControlled = true;
  m.controlled.value = 0x0102030405060708ull;
  return stunlib_encodeMessage(&m, buf, size, reinterpret_cast<const uint8_t*>(kLocalPwd), sizeof kLocalPwd - 1,
                               nullptr, false);
}

// A len of zero stands for no answer: the benchmark clears it before each check and tests it
// afterwards.
struct Answer {
  uint8_t buf[512];
  uint32_t len;
};

// Called by the agent with the response it wants sent. Instead of going to a socket, the response
// is encoded into the Answer given as user, with the password the agent supplies, so the encoding
// is part of the timed check.
int encodeAnswer(void* user, uint32_t, uint32_t, uint32_t, const sockaddr*, const sockaddr*, const sockaddr* mapped,
                 uint16_t, StunMsgId id, bool, const char* pair, const char* pwd)
{
  auto* a = static_cast<Answer*>(user);
  StunMsg resp;
  CreateConnectivityBindingResp(&resp, id, pair, mapped);
  a->len = stunlib_encodeMessage(&resp, a->buf, sizeof a->buf, reinterpret_cast<const uint8_t*>(pwd),
                                 uint32_t(strlen(pwd)), nullptr, false);
  return 0;
}
// Outgoing checks are dropped and reported as successful, so the agent runs without sockets.
int noCheck(void*, const sockaddr*, const sockaddr*, uint32_t, uint32_t, uint32_t, bool, const char*, const char*,
            uint32_t, bool, bool, bool, uint64_t, StunMsgId)
{
  return 0;
}

// An agent with one media line each side, started controlling.
std::unique_ptr<ICELIB_INSTANCE> startedAgent(Answer* answer, int lines, int localCands, int remoteCands)
{
  std::unique_ptr<ICELIB_INSTANCE> a(new ICELIB_INSTANCE);
  ICELIB_CONFIGURATION cfg{20, 15, 40, false, false, 3};
  ICELIB_initAgent(a.get(), &cfg);
  // The agent keeps this pointer for its callbacks, so the Answer has to outlive it.
  ICELIB_setCallbackOutgoingBindingResponse(a.get(), encodeAnswer, answer);
  ICELIB_setCallbackOutgoingBindingRequest(a.get(), noCheck, nullptr);
  for (int l = 0; l < lines; ++l) {
    ICELIB_addLocalMediaStream(a.get(), uint32_t(l), uint32_t(5000 + l), 0, ICE_CAND_TYPE_HOST);
    for (int c = 0; c < localCands; ++c) {
      const std::string text = "10.0." + std::to_string(l) + "." + std::to_string(c + 1) + ":5000";
      auto host = addr(text.c_str());
      ICELIB_addLocalCandidate(a.get(), uint32_t(l), 1, sp(host), nullptr, ICE_CAND_TYPE_HOST, uint32_t(5000 + l), 0);
    }
    // Overwrites the stream's own credentials with the fixed ones that makeRequest encodes. This
    // needs the stream to exist and comes before the start.
    g_strlcpy(a->localIceMedia.mediaStream[l].ufrag, kLocalUfrag, sizeof a->localIceMedia.mediaStream[l].ufrag);
    g_strlcpy(a->localIceMedia.mediaStream[l].passwd, kLocalPwd, sizeof a->localIceMedia.mediaStream[l].passwd);
    auto def = addr("192.0.2.1:4000");
    ICELIB_addRemoteMediaStream(a.get(), kRemoteUfrag, "remotePasswordremotePassword", sp(def));
    for (int c = 0; c < remoteCands; ++c)
      ICELIB_addRemoteCandidate(a.get(), uint32_t(l), "R", 1, 1, 2130706431, "192.0.2.1", uint16_t(4000 + c),
                                ICE_CAND_TYPE_HOST);
  }
  ICELIB_Start(a.get(), true, false);
  return a;
}

void BM_Ours_IncomingCheck(benchmark::State& state)
{
  uint8_t req[512];
  const uint32_t n = makeRequest(req, sizeof req);
  Answer answer{};
  auto agent = startedAgent(&answer, 1, 1, 1);
  auto src = addr("192.0.2.1:4000"), dst = addr("10.0.0.1:5000");
  for (auto _ : state) {
    StunMsg msg;
    // The integrity check works on the decoded message, so it has to come second; the || skips it
    // when decoding fails.
    if (!stunlib_DecodeMessage(req, n, &msg, nullptr, nullptr, false) ||
        !stunlib_checkIntegrity(req, n, &msg, reinterpret_cast<const uint8_t*>(kLocalPwd), sizeof kLocalPwd - 1))
      state.SkipWithError("decode or integrity failed");
    StunClientBindReqInfo info;
    StunClient_readBindingRequest(0, &info, &msg, false);
    // Cleared so that the previous round's answer cannot pass for this one's.
    answer.len = 0;
    ICELIB_incommingBindingRequest(agent.get(), 5000, 0, info.ufrag, info.priority, info.useCandidate,
                                   info.iceControlling, info.iceControlled, info.tieBreaker, info.transactionId,
                                   sp(src), sp(dst), false, nullptr, 1);
    if (answer.len == 0) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(answer.buf);
  }
  state.SetItemsProcessed(state.iterations());
}

// Hands out the same password whatever the username. It points at static storage, so the key
// remains valid while the reply is being made.
bool niceValidater(StunAgent*, StunMessage*, uint8_t*, uint16_t, uint8_t** password, size_t* len, void*)
{
  *password = reinterpret_cast<uint8_t*>(const_cast<char*>(kLocalPwd));
  *len = sizeof kLocalPwd - 1;
  return true;
}

void BM_Nice_IncomingCheck(benchmark::State& state)
{
  uint8_t req[512];
  const uint32_t n = makeRequest(req, sizeof req);
  // The zero ends the list. An attribute that must be understood but is not listed here would make
  // validation fail.
  static const uint16_t known[] = {STUN_ATTRIBUTE_USERNAME, STUN_ATTRIBUTE_MESSAGE_INTEGRITY, STUN_ATTRIBUTE_PRIORITY,
                                   STUN_ATTRIBUTE_ICE_CONTROLLING, STUN_ATTRIBUTE_ICE_CONTROLLED,
                                   STUN_ATTRIBUTE_USE_CANDIDATE, STUN_ATTRIBUTE_FINGERPRINT, 0};
  StunAgent agent;
  stun_agent_init(&agent, known, STUN_COMPATIBILITY_RFC5389,
                  StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
  auto src = addr("192.0.2.1:4000");
  uint8_t out[512];
  for (auto _ : state) {
    StunMessage msg, reply;
    if (stun_agent_validate(&agent, &msg, req, n, niceValidater, nullptr) != STUN_VALIDATION_SUCCESS)
      state.SkipWithError("validate failed");
    // len and control are both passed by pointer and may be changed by the call: len goes in as
    // the buffer's capacity and comes out as the reply's size. Both are therefore set anew in each
    // round.
    size_t len = sizeof out;
    bool control = true;
    if (stun_usage_ice_conncheck_create_reply(&agent, &msg, &reply, out, &len, &src, sizeof(sockaddr_in), &control,
                                              0x0f0e0d0c0b0a0908ull,
                                              STUN_USAGE_ICE_COMPATIBILITY_RFC5245) != STUN_USAGE_ICE_RETURN_SUCCESS)
      state.SkipWithError("create_reply failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

// One tick of an agent with six check lists of 40 pairs each (7 x 6 candidates).
void BM_Tick_SixListsOf40Pairs(benchmark::State& state)
{
  Answer answer{};
  // Seven local and six remote candidates allow 42 pairs on a line. The test below insists on
  // exactly 40 in each of the six lists, so a tick goes over 240 pairs.
  auto agent = startedAgent(&answer, 6, 7, 6);
  for (int l = 0; l < 6; ++l)
    if (agent->streamControllers[l].numberOfPairs != 40) state.SkipWithError("check list not 40 pairs");
  for (auto _ : state) {
    agent->tickCount = 0;  // stay short of the 5000 ms failure
    // Puts the pairs' transaction counts back to zero, so that they do not pile up over the
    // rounds. These 240 writes are part of the measured time.
    for (int l = 0; l < 6; ++l)
      for (uint32_t p = 0; p < agent->streamControllers[l].numberOfPairs; ++p)
        agent->streamControllers[l].checkListPairs[p].numberOfTransactionIds = 0;
    ICELIB_timerTick(agent.get());
  }
  state.SetItemsProcessed(state.iterations());
}

// Finds the loop thread by its name among the process's threads and returns its count of voluntary
// context switches, or -1 if no such thread is found. A thread that wakes, works and blocks again
// adds one, so the difference of two readings approximates its wake-ups.
long loopThreadSwitches()
{
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  long switches = -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "fsm-in-a-box") continue;
    std::ifstream status(base + "/status");
    std::string line;
    // The comparison starts at the beginning of the line and covers the label's 24 characters, so
    // the "nonvoluntary_ctxt_switches:" line does not match.
    while (std::getline(status, line))
      if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) switches = atol(line.c_str() + 24);
  }
  closedir(dir);
  return switches;
}

void printIdleWakeUps()
{
  auto manager = Ostrel::ConnectionManager::create();
  int held = 0;
  // A negative return is a failed allocation, so held counts the instances really obtained and is
  // printed with the figure.
  for (int i = 0; i < 10; ++i) held += manager->ice_AllocateInstance(nullptr, nullptr) >= 0 ? 1 : 0;
  const long before = loopThreadSwitches();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after = loopThreadSwitches();
  printf("idle wake-ups of the loop thread: %ld in one second with %d ICE instances held\n", after - before, held);
  for (int i = 0; i < 10; ++i) manager->ice_Free(i);
  manager.reset();
  Ostrel::ConnectionManager::destroy();
}

}  // namespace

BENCHMARK(BM_Ours_IncomingCheck);
BENCHMARK(BM_Nice_IncomingCheck);
BENCHMARK(BM_Tick_SixListsOf40Pairs);

int main(int argc, char** argv)
{
  initializeInterleaved(argc, argv);
  // The tick benchmark has no libnice counterpart and so appears in no pair.
  tolqbench::RatioReporter reporter(
      {tolqbench::RatioPair("BM_Ours_IncomingCheck", "BM_Nice_IncomingCheck", "one incoming ICE check, end to end", 1.5)});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Run last, so that its ten instances and its one-second sleep do not disturb the timings.
  printIdleWakeUps();
  return 0;
}
