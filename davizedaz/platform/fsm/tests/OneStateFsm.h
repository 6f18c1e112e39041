// A species of one state for tests: it takes another machine's place and hands
// every message it gets to `Job`, which records or answers it.
#pragma once

#include <cstdlib>

#include "fsm/fsm.h"

namespace fsmtest {

// `Name` names the one state; it must have static storage (a constexpr char
// array at namespace scope).
template <FsmStateJob Job, const char* Name>
struct OneStateSpecies {
  struct Priv {
    FsmStateJob state;
  };
  static inline const FsmStateRow states[] = {{0, Name, Job}};

  static void construct(FsmTask* task) {
    auto* p = static_cast<Priv*>(calloc(1, sizeof(Priv)));
    p->state = Job;
    task->privData = p;
  }
  static void destruct(FsmTask* task) { free(task->privData); }
  static const char* name(int index) { return fsm_stateTableName(states, 1, index); }
  static int index(const char* n) { return fsm_stateTableIndex(states, 1, n); }
  static int current(const void* priv) { return fsm_stateTableCurrent(states, 1, priv); }
  static void set(void* priv, int i) { fsm_stateTableSet(states, 1, priv, i); }

  static inline const SPEC_DESC desc = {fsm_runStateJob, construct, destruct, name, index, current, set};
};

}  // namespace fsmtest
