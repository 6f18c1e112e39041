/*
 * Records what the test state machines receive and lets a test thread drive and observe them.
 * post() sends a word to a task; its state job ends in handle(), which appends a Delivery for
 * delivered() to copy out, then runs the onMessage hook. syncLoop() sends a waiter through the
 * same path, so a test can wait before it reads the list. Deliveries and captured log lines are
 * process-wide, each under its own mutex.
 */
#include "FsmTestSupport.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace fsmtest {

namespace {
std::mutex g_deliveryLock;
std::vector<Delivery> g_deliveries;
}  // namespace

std::vector<Delivery> delivered() {
  std::lock_guard<std::mutex> lock(g_deliveryLock);
  return g_deliveries;
}

void clearDeliveries() {
  std::lock_guard<std::mutex> lock(g_deliveryLock);
  g_deliveries.clear();
}
// Both hooks are read without a lock, so change them only while no test task can run.
std::function<void(FsmTask*)> onMessage;
std::function<void(FsmTask*)> onConstruct;

namespace {

struct Priv {
  FsmStateJob state;
};

void stateCommon(FsmTask* task);

void handle(FsmTask* task) {
  if (task->signal == SIG_SYNC) {
    // The payload is the waiter's address, not a number. Returning here keeps synchronisation
    // messages out of the delivery list and away from onMessage.
    Waiter* waiter;
    memcpy(&waiter, fsm_msgData(task->msg), sizeof waiter);
    fsm_completeWaiter(waiter, 1);
    return;
  }
  uint32_t payload = 0;
  // A missing or shorter message is recorded with payload 0: two bytes of data, for example, are
  // not read.
  if (task->msg && task->msg->len >= sizeof payload) memcpy(&payload, fsm_msgData(task->msg), sizeof payload);
  {
    std::lock_guard<std::mutex> lock(g_deliveryLock);
    g_deliveries.push_back(Delivery{task->self, task->sender, task->signal, task->deliveryMarker, task->msg, payload});
  }
  // Called after the lock is released, so the hook may itself call delivered() or
  // clearDeliveries().
  if (onMessage) onMessage(task);
}

void stateCommon(FsmTask* task) { handle(task); }

void construct(FsmTask* task) {
  Priv* priv = static_cast<Priv*>(calloc(1, sizeof(Priv)));
  priv->state = stateCommon;
  task->privData = priv;
  // The hook runs last, so it sees a task whose private data and first state are already set.
  if (onConstruct) onConstruct(task);
}

void destruct(FsmTask* task) { free(task->privData); }

const char* nameOf(int index) { return fsm_stateTableName(kStates, 2, index); }
int indexOf(const char* name) { return fsm_stateTableIndex(kStates, 2, name); }
int current(const void* priv) { return fsm_stateTableCurrent(kStates, 2, priv); }
void setState(void* priv, int index) { fsm_stateTableSet(kStates, 2, priv, index); }

const SPEC_DESC kDesc = {fsm_runStateJob, construct, destruct, nameOf, indexOf, current, setState};
const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
const FsmInstCfg kTen = {-1, nullptr, fsm_spreadEven, 0, 0, 10};

std::mutex g_logLock;
std::vector<std::pair<std::string, std::string>> g_logLines;

void captureLog(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
  std::lock_guard<std::mutex> lock(g_logLock);
  g_logLines.emplace_back(domain ? domain : "", message ? message : "");
}

}  // namespace

void stateOther(FsmTask* task) { handle(task); }

const FsmStateRow kStates[] = {{0, "Common", stateCommon}, {1, "Other", stateOther}};

const FsmSpecCfg kTestSpecies[] = {
    {SPEC_connhandler, &kDesc, 1, &kOne},
    {SPEC_ice_fsm, &kDesc, 1, &kTen},
    {SPEC_turn_prober, &kDesc, 1, &kOne},
    {SPEC_EMPTY, nullptr, 1, &kOne},
    {FSM_ID(14, 0), &kDesc, 1, &kOne},  // no such module: skipped
    {FSM_NO_ID, nullptr, -1, nullptr},
};

bool post(uint32_t signal, FsmAddr dest, uint32_t payload) {
  MsgBuf* buf = sys_getBufFor(dest, sizeof payload);
  memcpy(fsm_msgData(buf), &payload, sizeof payload);
  // The destination is passed as the sender too, so a Delivery from here has equal self and
  // sender. A refused buffer still belongs to this function, which frees it.
  if (sys_postMsg(sys_getGlobData(), signal, dest.specId, dest.instance, dest.specId, dest.instance, buf)) return true;
  sys_freeBuf(buf);
  return false;
}

bool syncLoop() {
  Waiter* waiter = fsm_createWaiter(0);
  MsgBuf* buf = sys_getBufFor(FsmAddr{SPEC_connhandler, 0}, sizeof waiter);
  memcpy(fsm_msgData(buf), &waiter, sizeof waiter);
  if (!sys_postMsg(sys_getGlobData(), SIG_SYNC, SPEC_connhandler, 0, SPEC_connhandler, 0, buf)) {
    sys_freeBuf(buf);
    // No task will complete the waiter after a refused post, so it is completed here with 0 before
    // the wait.
    fsm_completeWaiter(waiter, 0);
    return fsm_wait(waiter, 0) == 1;
  }
  return fsm_wait(waiter, 20000) == 1;
}

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_logLock);
    g_logLines.clear();
  }
  // Installed after the clearing, so lines from an earlier capture cannot match.
  previous_ = g_log_set_default_handler(captureLog, nullptr);
  previousData_ = nullptr;
}

LogCapture::~LogCapture() { g_log_set_default_handler(previous_, previousData_); }

bool LogCapture::contains(const std::string& fragment, const char* domain) {
  std::lock_guard<std::mutex> lock(g_logLock);
  for (const auto& line : g_logLines)
    if (line.second.find(fragment) != std::string::npos && (!domain || line.first == domain)) return true;
  return false;
}

size_t LogCapture::count(const std::string& fragment) {
  std::lock_guard<std::mutex> lock(g_logLock);
  size_t n = 0;
  // Counts lines, not occurrences: "abab" adds 1 for the fragment "ab".
  for (const auto& line : g_logLines) n += line.second.find(fragment) != std::string::npos;
  return n;
}

std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // A thread that ends before its comm file is read yields an empty name and is left out.
    if (!name.empty()) names.push_back(name);
  }
  closedir(dir);
  return names;
}

}  // namespace fsmtest
