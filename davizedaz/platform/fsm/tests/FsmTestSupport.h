// Test species and helpers shared by the runtime's tests.
#pragma once

#include "api/bl.h"
#include "cfg/applstrt.h"
#include "fsm/fsm.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace fsmtest {

constexpr uint32_t SIG_A = 0x80000;
constexpr uint32_t SIG_B = 0x80001;
constexpr uint32_t SIG_C = 0x80002;
constexpr uint32_t SIG_D = 0x80003;
constexpr uint32_t SIG_X = 0x80004;
constexpr uint32_t SIG_Y = 0x80005;
constexpr uint32_t SIG_SYNC = 0x80040;  // beyond the named signals
constexpr uint32_t SPEC_EMPTY = FSM_ID(FSMMOD_SOCKHANDLER, 0);  // registered without a descriptor

struct Delivery {
  FsmAddr self;
  FsmAddr sender;
  uint32_t signal;
  char marker;
  const MsgBuf* buf;
  uint32_t payload;  // first payload word, when there is one
};

// What the test species received, in order (timers arrive at any time).
std::vector<Delivery> delivered();
void clearDeliveries();
extern std::function<void(FsmTask*)> onMessage;
extern std::function<void(FsmTask*)> onConstruct;

// connhandler (1 instance), ice_fsm (10), turn_prober (1), SockHandler (empty).
extern const FsmSpecCfg kTestSpecies[];
extern const FsmStateRow kStates[];

void stateOther(FsmTask* task);

// Posts a message carrying one payload word from this thread.
bool post(uint32_t signal, FsmAddr dest, uint32_t payload = 0);
// Returns once everything posted before it has been handled.
bool syncLoop();

// Captures GLib log lines (all domains and levels) while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool contains(const std::string& fragment, const char* domain = nullptr);
  size_t count(const std::string& fragment);

 private:
  GLogFunc previous_;
  gpointer previousData_;
};

std::vector<std::string> threadNames();

}  // namespace fsmtest
