// Runtime internals shared by the runtime's source files.
#pragma once

#include "fsm/fsm.h"

// Trace bits of a species' trace flags.
#define FSM_TRACE_CONSTRUCT 0x80
#define FSM_TRACE_STATE 0x100
#define FSM_TRACE_RECV 0x600
#define FSM_TRACE_BUFFERS 0x800
#define FSM_TRACE_SEND 0x3000
#define FSM_TRACE_TIMER 0x4000

[[noreturn]] void sys_fatalError(const char* what);

void fsm_traceRecv(FsmTask* task, MsgBuf* msg);
void fsm_traceSend(FsmTask* task, uint32_t destSpec, uint32_t destInd, uint32_t signal, MsgBuf* buf);
void fsm_freeLogModules();

// Delivers one queued message (or, with null, drains the pending list) and
// everything its handling sends within the process.
void sys_processMsg(FsmTask* task, MsgBuf* msg);
