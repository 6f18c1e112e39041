/*
 * Runs each test against a live module and turns what its clients receive into a list the test
 * thread can search. SetUp installs one message hook: SIG_A runs the function left in g_run, and
 * SOCKHANDLER signals are copied into g_received and then shown to onNet. run() posts SIG_A and
 * syncs, so test code executes inside connhandler's handler, while waitFor() and received() read
 * the record under g_lock.
 */
#include "SocklibTestSupport.h"

#include "cfg/applstrt.h"

#include <cstring>

namespace socktest {

namespace {

std::mutex g_lock;
std::vector<Received> g_received;
std::function<void(FsmTask*)> g_run;
std::vector<FsmSpecCfg> g_species;

}  // namespace

std::function<void(FsmTask*)> SocklibTest::onNet;

void SocklibTest::SetUp() {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_received.clear();
  }
  onNet = nullptr;
  g_species.clear();
  for (const FsmSpecCfg* row = fsmtest::kTestSpecies; row->specId != FSM_NO_ID; ++row) {
    FsmSpecCfg copy = *row;
    // The table row is const, so the descriptor is swapped in a copy; the library species then
    // runs on sockhandler_specDesc.
    if (copy.specId == kLib.specId) copy.desc = &sockhandler_specDesc;
    g_species.push_back(copy);
  }
  // The loop stops before the FSM_NO_ID row, so the end marker has to be added again.
  g_species.push_back(FsmSpecCfg{FSM_NO_ID, nullptr, -1, nullptr});
  fsmtest::onMessage = [](FsmTask* t) {
    if (t->signal == fsmtest::SIG_A) {
      g_run(t);
      return;
    }
    if (FSM_MODULE_OF(t->signal) != FSMMOD_SOCKHANDLER) return;
    const uint8_t* p = static_cast<const uint8_t*>(fsm_msgData(t->msg));
    {
      std::lock_guard<std::mutex> lock(g_lock);
      g_received.push_back(Received{t->self, t->sender, t->signal, std::vector<uint8_t>(p, p + t->msg->len)});
    }
    // Called after g_lock is released, because a hook that calls received() or count() would lock
    // the same non-recursive mutex again.
    if (onNet) onNet(t);
  };
  fsmcfg_setSpeciesConfig(g_species.data());
  ASSERT_EQ(start_zul_icemodule(), 0);
  resources_.begin();
}

void SocklibTest::TearDown() {
  resources_.end();
  stop_zul_icemodule();
  fsmcfg_setSpeciesConfig(nullptr);
  fsmtest::onMessage = nullptr;
  onNet = nullptr;
}

void SocklibTest::run(std::function<void(FsmTask*)> fn) {
  g_run = std::move(fn);
  ASSERT_TRUE(post(fsmtest::SIG_A, kConn));
  ASSERT_TRUE(syncLoop());
}

void SocklibTest::setOnNet(std::function<void(FsmTask*)> fn) {
  run([fn](FsmTask*) { onNet = fn; });
}

// want is a total since SetUp, not a number of new messages; callers that repeat a request add the
// count they saw before it.
bool SocklibTest::waitFor(uint32_t signal, size_t want, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!syncLoop()) return false;
    if (count(signal) >= want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look catches messages that came in during the final sleep.
  return count(signal) >= want;
}

std::vector<Received> SocklibTest::received(uint32_t signal) {
  std::lock_guard<std::mutex> lock(g_lock);
  std::vector<Received> out;
  for (const Received& r : g_received)
    if (r.signal == signal) out.push_back(r);
  return out;
}

SocklibCtx* SocklibTest::lib() {
  return sockhandler_libraryOf(sys_getSpecDesc(sys_getGlobData(), kLib.specId)->indInfo[0].privData);
}

NetAddr addr(const char* text, int proto) {
  NetAddr a;
  NetAddr_init(&a);
  EXPECT_TRUE(NetAddr_initFromIPPortString(&a, text, proto)) << text;
  return a;
}

std::string netText(const NetAddr& a) {
  char buf[MAX_NET_ADDR_STRING_SIZE];
  NetAddr_toString(&a, true, buf, sizeof buf);
  return buf;
}

}  // namespace socktest
