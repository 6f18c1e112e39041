// Start and stop of the connection manager's module: the loop thread
// "fsm-in-a-box", its main context and loop, and the runtime on it.
#pragma once

#include "fsm/fsm.h"

// Returns when every state machine has been constructed. Never on the loop thread.
int start_zul_icemodule();
// On the loop thread (from a callback) or in a forked child it stops nothing:
// the loop cannot wait for itself, and the child has none. A module still
// running at exit() is stopped before the statics it uses are destroyed.
void stop_zul_icemodule();

int fsm_startRuntime(GMainContext* mainCtx);
int fsm_stopRuntime();
int icemodule_threadMain(GMainLoop* loop);

// The compiled-in configuration ("fsmcfg") and the one process "FsmMain".
const FsmSpecCfg* fsmcfg_speciesConfig();
const FsmProcCfg* fsmcfg_processConfig();
// Start option: the reduced configuration (the connection manager's three
// species, the default) or the full one that also runs the SIP side. Read at
// the next start.
enum FsmCfgSelection { FSMCFG_REDUCED = 0, FSMCFG_FULL = 1 };
void fsmcfg_selectSpeciesConfig(FsmCfgSelection which);
// Test hook: runs the runtime over another species table (null restores the
// built-in one). Only while the runtime is stopped.
void fsmcfg_setSpeciesConfig(const FsmSpecCfg* rows);

// Product facts.
const char* cfg_getSoftwareVersion();
uint16_t cfg_getProductId();
bool kqssl_restrictedCiphers();
