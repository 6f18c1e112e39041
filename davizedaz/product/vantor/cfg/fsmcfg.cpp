// The species and process configuration of the connection manager.
#include "cfg/applstrt.h"

#include <atomic>
#include <cstdio>

#include "sip/sipmodule.h"

namespace {

const int kProcessor0[] = {0};
const FsmInstCfg kOneInstance = {1, kProcessor0, nullptr, 0, 0, 0};
const FsmInstCfg kIceInstances = {-1, nullptr, fsm_spreadEven, 0, 0, 10};

}  // namespace

// Weak: a program that links the runtime without the connection handler or the prober
// (the runtime's own tests) registers an empty row for it.
extern const SPEC_DESC connhandler_specDesc __attribute__((weak));
extern const SPEC_DESC turn_prober_specDesc __attribute__((weak));
extern const SPEC_DESC ice_fsm_specDesc __attribute__((weak));

namespace {

// The machines' descriptors join this table as each machine lands; until
// then a row registers an empty descriptor and messages to it are reported
// as unexpected.
const FsmSpecCfg kSpecies[] = {
    {SPEC_connhandler, &connhandler_specDesc, 1, &kOneInstance},
    {SPEC_ice_fsm, &ice_fsm_specDesc, 1, &kIceInstances},
    {SPEC_turn_prober, &turn_prober_specDesc, 1, &kOneInstance},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

const FsmProcCfg kProcesses[] = {{1, "FsmMain"}, {-1, nullptr}};

std::atomic<const FsmSpecCfg*> g_override{nullptr};
std::atomic<FsmCfgSelection> g_selection{FSMCFG_REDUCED};

}  // namespace

const FsmSpecCfg* fsmcfg_speciesConfig() {
  const FsmSpecCfg* rows = g_override.load();
  if (rows) return rows;
  return g_selection.load() == FSMCFG_FULL ? sip_fullSpeciesConfig() : kSpecies;
}

const FsmProcCfg* fsmcfg_processConfig() { return kProcesses; }

void fsmcfg_setSpeciesConfig(const FsmSpecCfg* rows) { g_override.store(rows); }

void fsmcfg_selectSpeciesConfig(FsmCfgSelection which) { g_selection.store(which); }

const char* cfg_getSoftwareVersion() {
  static char version[128];
  snprintf(version, sizeof version, "%s %s", "ZDK", "4.5.0.9");
  return version;
}

uint16_t cfg_getProductId() { return 774; }

bool kqssl_restrictedCiphers() { return false; }
