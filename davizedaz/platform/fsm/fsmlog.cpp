// Logging through GLib, log modules and trace lines.
#include "fsmint.h"

#include <cstdarg>
#include <cstring>

namespace {

// Passes formatted text to GLib under the SIP domains and decides beforehand which lines go out.
// Log modules live in a linked list, are created on first look-up and carry the level that fsm_log
// compares with. Trace lines depend on a task's flag bits instead and take the path without a
// module, where level 7 passes as debug output. Module pointers stay valid until the list is
// freed.
LogModule* g_logModules = nullptr;  // loop thread only, newest first

void logv(const char* domain, GLogLevelFlags level, const char* format, va_list args) {
  g_logv(domain, level, format, args);
}

}  // namespace

// Finds a module by name, ignoring case, or creates it with level 0.
LogModule* fsm_getLogModule(const char* name) {
  if (!name) return nullptr;
  char cut[sizeof(LogModule::name)];
  // Cutting before the search makes a long name match its stored, shortened form instead of adding
  // a new module on each call.
  g_strlcpy(cut, name, sizeof cut);
  for (LogModule* m = g_logModules; m; m = m->next)
    if (g_ascii_strcasecmp(m->name, cut) == 0) return m;
  LogModule* m = g_new0(LogModule, 1);
  memcpy(m->name, cut, sizeof cut);
  m->next = g_logModules;
  g_logModules = m;
  return m;
}

void fsm_setLogLevel(LogModule* module, int level) {
  if (!module) return;
  // Limits the level to 0 to 7 before narrowing, so 12 becomes 7.
  module->level = static_cast<uint8_t>(CLAMP(level, 0, 7));
}

// Frees the whole list; pointers obtained from fsm_getLogModule are invalid afterwards.
void fsm_freeLogModules() {
  while (g_logModules) {
    LogModule* next = g_logModules->next;
    g_free(g_logModules);
    g_logModules = next;
  }
}

void fsm_clearLogModules() { fsm_freeLogModules(); }

// With a module of level 4, levels up to 4 are logged as info and 5 is dropped. Without a module,
// level 7 alone passes.
void fsm_log(LogModule* module, int level, const char* format, ...) {
  GLogLevelFlags glevel;
  if (module) {
    if (level > module->level) return;
    glevel = G_LOG_LEVEL_INFO;
  } else {
    if (level != 7) return;
    glevel = G_LOG_LEVEL_DEBUG;
  }
  va_list args;
  va_start(args, format);
  logv("SIP", glevel, format, args);
  va_end(args);
}

// A macro because va_start must run inside the variadic function itself; that function's last
// named parameter has to be called format.
#define FSM_LOG_FORWARD(domain, level) \
  va_list args;                        \
  va_start(args, format);              \
  logv(domain, level, format, args);   \
  va_end(args)

void fsm_logInfo(const char* format, ...) { FSM_LOG_FORWARD("SIP", G_LOG_LEVEL_INFO); }
void fsm_logMessage(const char* format, ...) { FSM_LOG_FORWARD("SIP", G_LOG_LEVEL_MESSAGE); }
void fsm_logWarning(const char* format, ...) { FSM_LOG_FORWARD("SIP", G_LOG_LEVEL_WARNING); }
void fsm_logState(const char* format, ...) { FSM_LOG_FORWARD("SIP-state", G_LOG_LEVEL_INFO); }

void fsm_logError(FsmTask* task, const char* format, ...) {
  // The first letter of the format is a filter: text starting with neither F nor E is dropped, as
  // is a call without a task.
  if (!task || !format || (format[0] != 'F' && format[0] != 'E')) return;
  FSM_LOG_FORWARD("SIP", G_LOG_LEVEL_DEBUG);
}

// Bit 0x2 is tested first, so flags 0x3 give 7 and not 6.
int fsm_logLevelFromTrace(const FsmTask* task) {
  if (!task || !task->globData) return 4;
  if (task->traceFlags & 0x2) return 7;
  if (task->traceFlags & 0x1) return 6;
  return 4;
}

// One matching bit is enough, so either bit of a two-bit mask such as 0x600 turns the trace on.
bool fsm_traceEnabled(const FsmTask* task, uint16_t bits) {
  return task && task->globData && (task->traceFlags & bits) != 0;
}

// A species can mute one signal, which keeps it out of both trace directions.
static bool signalExcluded(const FsmTask* task, uint32_t signal) {
  GlobData* glob = task->globData;
  if (!sys_verifySpec(glob, task->self.specId)) return false;
  return sys_getSpecDesc(glob, task->self.specId)->excludedSignal == signal;
}

void fsm_traceRecv(FsmTask* task, MsgBuf* msg) {
  // Timer messages are left out of the receive trace.
  if (!fsm_traceEnabled(task, FSM_TRACE_RECV) || msg->sendSpec == SPEC_FSM_TIMER ||
      signalExcluded(task, msg->signal))
    return;
  fsm_log(nullptr, 7, "fsm-%c: %s-%d (%s) <- %s-%d [%c] %s\n", 'R', fsm_getSpecieName(task->self.specId),
          task->self.instance, fsm_getStateName(task->self), fsm_getSpecieName(msg->sendSpec),
          static_cast<int>(msg->sendInd), task->deliveryMarker, fsm_getSignalName(msg->signal));
  if (fsm_traceEnabled(task, FSM_TRACE_BUFFERS)) g_log(nullptr, G_LOG_LEVEL_DEBUG, " [%p]", static_cast<void*>(msg));
}

// The destination and signal come as arguments because the buffer is not stamped yet when the
// senders call this.
void fsm_traceSend(FsmTask* task, uint32_t destSpec, uint32_t destInd, uint32_t signal, MsgBuf* buf) {
  if (!fsm_traceEnabled(task, FSM_TRACE_SEND) || signalExcluded(task, signal)) return;
  fsm_log(nullptr, 7, "fsm-%c: %s-%d -> %s-%d  %s\n", 'S', fsm_getSpecieName(task->self.specId),
          task->self.instance, fsm_getSpecieName(destSpec), static_cast<int>(destInd), fsm_getSignalName(signal));
  if (fsm_traceEnabled(task, FSM_TRACE_BUFFERS)) g_log(nullptr, G_LOG_LEVEL_DEBUG, " [%p]", static_cast<void*>(buf));
}
