// State-machine runtime of the connection manager: species, instances,
// message buffers, delivery on the loop thread, waiters, timers, logging and
// name tables. "fsm_" functions run inside a state machine with its task;
// "sys_" functions are runtime internals and calls from outside any machine.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>

// ---- numbering -------------------------------------------------------------

#define FSM_MSG_MAGIC 0x4D736700u
#define FSM_MODULE_COUNT 15u
#define FSM_ID(module, index) ((static_cast<uint32_t>(module) << 16) | static_cast<uint32_t>(index))
#define FSM_MODULE_OF(id) (static_cast<uint32_t>(id) >> 16)
#define FSM_INDEX_OF(id) (static_cast<uint32_t>(id) & 0xffffu)
#define FSM_NO_ID 0xffffffffu

enum FsmModule {
  FSMMOD_FSMSTUFF = 0,
  FSMMOD_SOCKHANDLER = 2,
  FSMMOD_SIP = 3,
  FSMMOD_NONFSM = 4,
  FSMMOD_HQFSM = 5,
  FSMMOD_BFCP = 6,
  FSMMOD_CONNHANDLER = 8,
  FSMMOD_ICEFSM = 9,
  FSMMOD_DNSRESOLVER = 10,
  FSMMOD_XMPP = 11,
  FSMMOD_HTTPCLIENT = 12,
  FSMMOD_TURN_PROBER = 13,
};

constexpr uint32_t SPEC_SYSTEM = FSM_ID(FSMMOD_FSMSTUFF, 0);
constexpr uint32_t SPEC_FSM_TIMER = FSM_ID(FSMMOD_FSMSTUFF, 1);
constexpr uint32_t SPEC_connhandler = FSM_ID(FSMMOD_CONNHANDLER, 0);
constexpr uint32_t SPEC_ice_fsm = FSM_ID(FSMMOD_ICEFSM, 0);
constexpr uint32_t SPEC_turn_prober = FSM_ID(FSMMOD_TURN_PROBER, 0);

struct FsmAddr {
  uint32_t specId;
  uint32_t instance;
};

// ---- message buffers -------------------------------------------------------

// One heap block: this header, then the payload.
struct MsgBuf {
  uint32_t magic;
  MsgBuf* next;
  uint32_t recvSpec;  // owner: the allocating address, then the destination
  uint32_t recvInd;
  uint32_t sendSpec;  // FSM_NO_ID until sent
  uint32_t sendInd;
  uint32_t signal;    // 1 until sent
  uint32_t reqLen;
  uint32_t len;
};

inline void* fsm_msgData(MsgBuf* buf) { return reinterpret_cast<char*>(buf) + sizeof(MsgBuf); }
inline const void* fsm_msgData(const MsgBuf* buf) {
  return reinterpret_cast<const char*>(buf) + sizeof(MsgBuf);
}

// ---- task, descriptors, state tables ---------------------------------------

struct GlobData;

struct FsmTask {
  GlobData* globData;
  FsmAddr self;
  FsmAddr sender;
  MsgBuf* msg;
  void* privData;
  MsgBuf* pendHead;
  MsgBuf* pendTail;
  uint32_t signal;
  uint16_t traceFlags;
  char deliveryMarker;       // 'I' from the pending list, ' ' from the queue
  uint8_t freeAfterHandler;
};

typedef void (*FsmStateJob)(FsmTask* task);

struct SPEC_DESC {
  void (*runStateJob)(FsmTask* task);
  void (*construct)(FsmTask* task);
  void (*destruct)(FsmTask* task);
  const char* (*stateNameOfIndex)(int index);
  int (*stateIndexOfName)(const char* name);
  int (*currentStateIndex)(const void* privData);
  void (*setStateByIndex)(void* privData, int index);
};

struct FsmStateRow {
  int index;
  const char* name;
  FsmStateJob handler;
};

// Generic forms of descriptor operations 3 to 6 over a generated state table.
const char* fsm_stateTableName(const FsmStateRow* rows, int count, int index);
int fsm_stateTableIndex(const FsmStateRow* rows, int count, const char* name);
int fsm_stateTableCurrent(const FsmStateRow* rows, int count, const void* privData);
void fsm_stateTableSet(const FsmStateRow* rows, int count, void* privData, int index);
// The one place a species changes its state: a change to the state it is in is
// ignored, any other is logged ("SIP-state": species-instance old -> new) and made.
void fsm_stateTableEnter(const FsmStateRow* rows, int count, FsmAddr self, FsmStateJob* state, FsmStateJob next);

// Operation 0 of every species.
void fsm_runStateJob(FsmTask* task);

// ---- configuration ---------------------------------------------------------

struct FsmInstCfg;
// Processor number of one instance of a spread configuration.
typedef int (*FsmSpreadFunc)(const FsmInstCfg* cfg, uint32_t instance);

// count > 0: processors[count], one per instance.
// count == -1: spread over firstProc..lastProc, perProc instances on each.
struct FsmInstCfg {
  int count;
  const int* processors;
  FsmSpreadFunc spread;
  int firstProc;
  int lastProc;
  int perProc;
};

int fsm_spreadEven(const FsmInstCfg* cfg, uint32_t instance);

// One row of the species configuration ("fsmcfg"); ended by specId FSM_NO_ID.
struct FsmSpecCfg {
  uint32_t specId;
  const SPEC_DESC* desc;
  int procId;
  const FsmInstCfg* inst;
};

// One row of the process configuration; ended by procId -1.
struct FsmProcCfg {
  int procId;
  const char* name;
};

// Instance count of a configuration (0 when not legal).
uint32_t fsm_instCount(const FsmInstCfg* cfg);

// ---- runtime records -------------------------------------------------------

struct KQOS_ptrq;

struct IndInfo {
  int procHandle;  // 0 = this processor
  KQOS_ptrq* queue;
  void* privData;
};

struct SpecEntry {
  const SPEC_DESC* desc;  // null = not registered
  uint32_t highInd;
  IndInfo* indInfo;
  uint16_t traceFlags;
  uint16_t tracedInd;      // 0 = every instance, else instance + 1
  uint32_t excludedSignal; // FSM_NO_ID = none
  bool ownsDesc;
};

struct FsmNameRow {
  const char* const* names;  // null-terminated, indexed by the id's low 16 bits
  int module;                // -1 ends a source table
  const char* moduleName;
};

struct FsmProc {
  FsmTask task;
  KQOS_ptrq* queue;
  GMainContext* ctx;
  GSource* source;
  int procId;
};

struct GlobData {
  GMainContext* mainCtx;
  GList* procCtxList;
  struct {
    SpecEntry* entries;
    uint32_t count;
  } specTable[FSM_MODULE_COUNT];
  FsmNameRow* specNames;
  int specNameCount;
  FsmNameRow* sigNames;
  int sigNameCount;
  int procCount;
  FsmProc* procs;
  int ownProc;
  int procHandles[1];
  bool started;
};

// ---- buffers and sending ---------------------------------------------------

MsgBuf* fsm_getBuf(FsmTask* task, uint32_t len);
MsgBuf* sys_getBuf(GlobData* glob, FsmAddr owner, uint32_t len);
MsgBuf* sys_getBufFor(FsmAddr owner, uint32_t len);
void fsm_returnMsgBuf(FsmTask* task, MsgBuf* buf);
void sys_freeBuf(MsgBuf* buf);
void fsm_keepMsgBuf(FsmTask* task);
// Buffers allocated and not yet freed, process-wide (any thread).
long sys_outstandingBufCount();

// false: invalid destination; the caller still owns the buffer.
bool fsm_sendMsg(FsmTask* task, uint32_t signal, uint32_t destSpec, uint32_t destInd, MsgBuf* buf);
void fsm_sendQuickSelfMsg(FsmTask* task, uint32_t signal, MsgBuf* buf);
// Verified send from outside any machine; false leaves the buffer with the caller.
bool sys_sendFarMsg(uint32_t signal, uint32_t destSpec, uint32_t destInd, uint32_t srcSpec,
                    uint32_t srcInd, MsgBuf* buf);
// Unverified post to the destination's process queue; any thread. false (no
// such instance, or no runtime) leaves the buffer with the caller.
bool sys_postMsg(GlobData* glob, uint32_t signal, uint32_t destSpec, uint32_t destInd,
                 uint32_t srcSpec, uint32_t srcInd, MsgBuf* buf);
// sys_postMsg, except that on the destination's own loop thread, between
// messages and with nothing waiting in its queue, the message is handled at
// once (the order is the one posting would give, without the wake-up and the
// extra loop turn).
bool sys_deliverNow(GlobData* glob, uint32_t signal, uint32_t destSpec, uint32_t destInd,
                    uint32_t srcSpec, uint32_t srcInd, MsgBuf* buf);

void fsm_unexpectedMsg(FsmTask* task, MsgBuf* msg);
// A text for the call's audit log (cut to 254 characters), sent as HQFSM_Audit_Ind
// to the call state machine (HQFSM instance 0) when this runtime has one; false
// (nothing sent) when it has none.
bool fsm_sendAuditText(FsmTask* task, const char* text);

bool fsm_verifyAddr(GlobData* glob, FsmAddr addr);
bool sys_verifySpec(GlobData* glob, uint32_t specId);
uint32_t sys_getIndCount(uint32_t specId);
GlobData* sys_getGlobData();
SpecEntry* sys_getSpecDesc(GlobData* glob, uint32_t specId);
// The instance's queue record, or null when there is no such instance.
const IndInfo* sys_getIndInfo(GlobData* glob, uint32_t destSpec, uint32_t destInd);
// Addresses a buffer before it is queued or handled.
void sys_stampMsg(MsgBuf* buf, uint32_t signal, uint32_t destSpec, uint32_t destInd, uint32_t srcSpec,
                  uint32_t srcInd);
GMainContext* fsm_getMainContext(FsmTask* task);

// ---- waiters ---------------------------------------------------------------

struct Waiter;

Waiter* fsm_createWaiter(int initialResult);
// Blocks until completed or timed out; the waiter must not be used afterwards.
int fsm_wait(Waiter* waiter, int milliseconds);
// false when the waiting thread gave up (the result is dropped).
bool fsm_completeWaiter(Waiter* waiter, int result);
// Completes the waiter after write(ctx) filled the caller's output, both under
// the waiter's lock; nothing is written for a caller that gave up (false).
bool fsm_claimWaiter(Waiter* waiter, int result, void (*write)(void* ctx), void* ctx);

// ---- message lists ---------------------------------------------------------

void msgList_append(MsgBuf** head, MsgBuf* buf);
MsgBuf* msgList_popHead(MsgBuf** head);
int msgList_count(MsgBuf* const* head);
int msgList_countSignal(MsgBuf* const* head, uint32_t signal);
void msgList_freeAll(MsgBuf** head);

// ---- runtime start and stop (driven by the module start-up) ----------------

GlobData* sys_initGlobalData(GMainContext* mainCtx);
void sys_freeGlobalData(GlobData* glob);
// Registers the species and attaches the start-up idle to mainCtx.
void sys_startProcesses(GlobData* glob, const FsmProcCfg* procCfg, const FsmSpecCfg* specCfg,
                        GMainContext* mainCtx);
// Destroys every process's event source; queued messages are no longer handled.
void sys_stopSources(GlobData* glob);
// On the loop thread: destructs every instance and frees the runtime data.
void sys_stopProcesses(GlobData* glob);

// ---- timers ----------------------------------------------------------------

void fsm_setTimerContext(GList* procCtxList);
uint32_t fsm_startTimer(FsmTask* task, uint32_t milliseconds, uint32_t signal, uint32_t value);
uint32_t fsm_startTimerSec(FsmTask* task, uint32_t seconds, uint32_t signal, uint32_t value);
void fsm_stopTimer(FsmTask* task, uint32_t timerId);
void sys_cancelTimer(uint32_t timerId);
// Timers started and not yet fired or stopped, process-wide (any thread).
long sys_armedTimerCount();
// Test clock. While on, timers started from then on wait for the test instead
// of running on the loop; switching it (either way) drops those waiting and
// sets its time to 0. FireNext posts the earliest timer due at or before
// `until` (milliseconds), the clock taking its due time, and says so; with
// none it moves the clock to `until` and returns false.
void sys_useManualClock(bool on);
uint64_t sys_manualClockNow();
bool sys_manualClockFireNext(uint64_t until);

// ---- logging and tracing ---------------------------------------------------

// Levels of fsm_log: a module writes the lines at or below its own level
// (4 unless its trace flags ask for more).
enum FsmLogLevel {
  FSM_LOG_ERROR = 2,
  FSM_LOG_WARNING = 3,
  FSM_LOG_INFO = 4,
  FSM_LOG_DEBUG = 6,
  FSM_LOG_TRACE = 7,
};

struct LogModule {
  LogModule* next;
  uint8_t level;  // 0..7, 7 most detailed
  char name[81];
};

LogModule* fsm_getLogModule(const char* name);
void fsm_setLogLevel(LogModule* module, int level);
void fsm_log(LogModule* module, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void fsm_logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fsm_logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fsm_logWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fsm_logState(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fsm_logError(FsmTask* task, const char* format, ...) __attribute__((format(printf, 2, 3)));
void fsm_clearLogModules();
// Level a species' log module takes from its task's trace flags.
int fsm_logLevelFromTrace(const FsmTask* task);
bool fsm_traceEnabled(const FsmTask* task, uint16_t bits);

// ---- names -----------------------------------------------------------------

const char* fsm_getSignalName(uint32_t signal);
const char* fsm_getSpecieName(uint32_t specId);
const char* fsm_getStateName(FsmAddr addr);
uint32_t fsm_getSpecieByName(const char* name);
FsmNameRow* fsm_FillGlobNames(const FsmNameRow* rows, int* count);
// The compiled-in source rows.
extern const FsmNameRow fsm_specieNameRows[];
extern const FsmNameRow fsm_signalNameRows[];

// ---- string ring -----------------------------------------------------------

bool strRing_init(int ring, size_t size);
const char* strRing_store(int ring, uint32_t key, const char* text);
void strRing_free(int ring);

// ---- small utilities -------------------------------------------------------

void fsm_noop(...);
struct FsmPair {
  uint32_t flags;
  void* ptr;
};
void pair_init(FsmPair* pair);
unsigned httplib_tableSize(GHashTable* table);
