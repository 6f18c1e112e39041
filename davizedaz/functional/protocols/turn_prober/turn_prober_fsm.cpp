// The TURN prober species: connectivity discovery over the server table, one
// server after the other, through a relayed probe port of the connection
// handler.
#include "turn_prober/turn_prober.h"

#include "connhandler/connhandler.h"
#include "fsm/fsm.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

namespace {

struct ProberPriv {
  FsmStateJob state;
  LogModule* log;
  TpServerTable table;
  int lowest, highest;
  int allocationId;
  int connId;
  std::string destination;
  Waiter* connectivity;  // completed with 0 or 1
  int redirects;         // followed for the current table entry
};

// The API side reads and writes the local IP and the connectivity waiter on
// the caller's thread: both under this lock.
std::mutex g_lock;
ProberPriv* g_prober = nullptr;
std::string g_localIp;

constexpr FsmAddr kSelf{SPEC_turn_prober, 0};
constexpr FsmAddr kConn{SPEC_connhandler, 0};

struct SetServerReq {
  char text[TP_HOST_SIZE];
  int ipVersion;
  int mode;
};
struct GetServersReq {
  TurnServerList* out;
  Waiter* waiter;
};
struct RangeReq {
  int lowest, highest;
};

ProberPriv* privOf(FsmTask* task) { return static_cast<ProberPriv*>(task->privData); }
template <typename T>
T* payload(FsmTask* task) { return static_cast<T*>(fsm_msgData(task->msg)); }

template <typename T>
bool post(uint32_t signal, const T& body)
{
  GlobData* glob = sys_getGlobData();
  if (!glob) return false;
  MsgBuf* buf = sys_getBuf(glob, kSelf, sizeof(T));
  if (!buf) return false;
  memcpy(fsm_msgData(buf), &body, sizeof(T));
  if (!sys_sendFarMsg(signal, kSelf.specId, kSelf.instance, kSelf.specId, kSelf.instance, buf)) {
    sys_freeBuf(buf);
    return false;
  }
  return true;
}

template <typename T>
void sendTo(FsmTask* task, uint32_t signal, FsmAddr dest, const T& body)
{
  MsgBuf* buf = fsm_getBuf(task, sizeof(T));
  memcpy(fsm_msgData(buf), &body, sizeof(T));
  if (!fsm_sendMsg(task, signal, dest.specId, dest.instance, buf)) fsm_returnMsgBuf(task, buf);
}

void quickSelf(FsmTask* task, uint32_t signal) { fsm_sendQuickSelfMsg(task, signal, fsm_getBuf(task, 4)); }

std::string entryText(const ProberPriv* p, int i)
{
  char text[MAX_NET_ADDR_STRING_SIZE] = "";
  if (i >= 0 && i < p->table.count) NetAddr_toString(&p->table.addr[i], true, text, sizeof text);
  return text;
}

void completeConnectivity(int result)
{
  g_lock.lock();
  Waiter* w = g_prober ? g_prober->connectivity : nullptr;
  if (g_prober) g_prober->connectivity = nullptr;
  g_lock.unlock();
  if (w) fsm_completeWaiter(w, result);
}

void freeProbePort(ProberPriv* p)
{
  if (p->allocationId > 0) connhandler_connection_free(p->allocationId, nullptr);
  p->allocationId = -1;
}

void relayModeFor(ProberPriv* p, FsmTask* task, int i)
{
  connhandler_set_turn_server(entryText(p, i).c_str(), p->table.secure[i] != 0);
  connhandler_set_turn_server_name(p->table.name[i]);
  const bool tcp = p->table.addr[i].protocol == NET_PROTO_TCP;
  sendTo(task, tcp ? CONN_TCP_Relay_Mode_On : CONN_TCP_Relay_Mode_OFF, kConn, 0);
}

void Common(FsmTask* task);
void Idle(FsmTask* task);
void ConnCheck(FsmTask* task);
void UdpMode(FsmTask* task);
void TcpMode(FsmTask* task);
void TlsMode(FsmTask* task);
void FailureMode(FsmTask* task);

const FsmStateRow kStates[] = {{0, "Common", Common},       {1, "Idle", Idle},       {2, "ConnCheck", ConnCheck},
                               {3, "UdpMode", UdpMode},     {4, "TcpMode", TcpMode}, {5, "TlsMode", TlsMode},
                               {6, "FailureMode", FailureMode}};

void tryNext(ProberPriv* p, FsmTask* task)
{
  freeProbePort(p);
  p->redirects = 0;
  ++p->table.current;
  if (p->table.current < p->table.count) {
    const int i = p->table.current;
    fsm_log(p->log, 6, "%s: trying option %d of %d: %s, transport %s, %s\n", "turn_prober_try_next_turn_alternative",
            i + 1, p->table.count, entryText(p, i).c_str(), turn_prober_transport_name(&p->table).c_str(),
            p->table.secure[i] ? "SECURE" : "unSecure");
    relayModeFor(p, task, i);
    return;
  }
  fsm_log(p->log, 6, "%s: no more options.. unable to connect -> (CONN_TCP_Relay_Mode_OFF) \n",
          "turn_prober_try_next_turn_alternative");
  quickSelf(task, TURN_PROBER_Goto_FailureMode);
  sendTo(task, CONN_TCP_Relay_Mode_OFF, kConn, 0);
  connhandler_set_turn_server(nullptr, false);
  completeConnectivity(0);
}

void startCheck(ProberPriv* p, FsmTask* task)
{
  const auto* m = payload<RangeReq>(task);
  p->lowest = m->lowest;
  p->highest = m->highest;
  if (p->table.count == 0) {
    sendTo(task, TURN_PROBER_Abort, kSelf, 0);
    return;
  }
  turn_prober_dump_server_list(&p->table);
  p->table.current = 0;
  p->redirects = 0;
  p->state = ConnCheck;
  sendTo(task, TURN_PROBER_Conn_Check, kSelf, 0);
}

void abortAll(ProberPriv* p)
{
  fsm_log(p->log, 6, "%s", "turn_prober_Common_doTURNPROBERAbort");
  completeConnectivity(0);
  freeProbePort(p);
}

void writeServers(void* ctx)
{
  auto* pair = static_cast<std::pair<const TpServerTable*, TurnServerList*>*>(ctx);
  turn_prober_read_server_list(pair->first, pair->second);
}

void Common(FsmTask* task)
{
  ProberPriv* p = privOf(task);
  switch (task->signal) {
    case TURN_PROBER_Set_Server: {
      const auto* m = payload<SetServerReq>(task);
      char text[TP_HOST_SIZE];
      g_strlcpy(text, m->text, sizeof text);
      turn_prober_set_server(&p->table, text, m->ipVersion, m->mode);
      break;
    }
    case TURN_PROBER_Set_Server_List: turn_prober_set_server_list(&p->table, payload<TurnServerList>(task)); break;
    case TURN_PROBER_Get_Server_List: {
      const auto* m = payload<GetServersReq>(task);
      const int index = p->table.current >= 0 && p->table.current < p->table.count ? p->table.current : -1;
      std::pair<const TpServerTable*, TurnServerList*> ctx{&p->table, m->out};
      fsm_claimWaiter(m->waiter, index, writeServers, &ctx);
      break;
    }
    case TURN_PROBER_Abort: abortAll(p); break;
    case CONN_Connection_Rej:
      fsm_log(p->log, 6, "%s", "turn_prober_Common_doCONNConnectionRej");
      sendTo(task, TURN_PROBER_Abort, kSelf, 0);
      break;
    case CONN_Set_Peer_Turn_Permission_Rej:
      fsm_log(p->log, 6, "%s", "turn_prober_Common_doCONNSetPeerTurnPermissionRej");
      sendTo(task, TURN_PROBER_Abort, kSelf, 0);
      break;
    case CONN_Connection_Terminate_Cnf:
    case TURN_PROBER_Discover_Connectivity:
    case TURN_PROBER_Retry_After:
    case TURN_PROBER_Test_Completed_Timer:
      break;
    default:
      fsm_unexpectedMsg(task, task->msg);
      break;
  }
}

void Idle(FsmTask* task)
{
  ProberPriv* p = privOf(task);
  switch (task->signal) {
    case TURN_PROBER_Discover_Connectivity: startCheck(p, task); break;
    case TURN_PROBER_Send_Packet_Timer:
    case CONN_Packet_Send_Cnf:
    case CONN_Packet_Send_Rej:
    case CONN_Incoming_Packet_Ind:
    case CONN_TCP_Mode_CNF:
      break;
    default: Common(task); break;
  }
}

// A relayed probe port: permissions for the local, reflexive and relayed
// addresses; success means the local active IP parsed.
bool setPermissions(ProberPriv* p, FsmTask* task)
{
  const auto* m = payload<CONN_CONNECTION_CNF>(task);
  char relay[CONN_TEXT_SIZE], reflexive[CONN_TEXT_SIZE];
  g_strlcpy(relay, m->relay, sizeof relay);
  g_strlcpy(reflexive, m->reflexive, sizeof reflexive);
  if (m->connId < 1 || !relay[0]) return false;
  CONN_SET_PEER_TURN_PERMISSION_REQ req{};
  req.connId = m->connId;
  g_lock.lock();
  const std::string local = g_localIp;
  g_lock.unlock();
  bool ok = false;
  if (NetAddr_initFromIPPortString(&req.peers[req.count], local.c_str(), NET_PROTO_UDP) ||
      NetAddr_initFromString(&req.peers[req.count], local.c_str(), 0, NET_PROTO_UDP)) {
    ++req.count;
    ok = true;
  }
  if (NetAddr_initFromIPPortString(&req.peers[req.count], reflexive, NET_PROTO_UDP)) ++req.count;
  if (NetAddr_initFromIPPortString(&req.peers[req.count], relay, NET_PROTO_UDP)) ++req.count;
  p->connId = m->connId;
  p->destination = relay;
  sendTo(task, CONN_Set_Peer_Turn_Permission_Req, kConn, req);
  return ok;
}

void ConnCheck(FsmTask* task)
{
  ProberPriv* p = privOf(task);
  const int i = p->table.current;
  switch (task->signal) {
    case TURN_PROBER_Conn_Check:
      fsm_log(p->log, 6, "%s: trying option %d of %d: %s\n", "turn_prober_ConnCheck", i + 1, p->table.count,
              entryText(p, i).c_str());
      relayModeFor(p, task, i);
      break;
    case CONN_TCP_Mode_CNF:
      if (i < p->table.count) {
        fsm_log(p->log, 6, "%s: trying next server, by sending allocate_request with %s", "turn_prober_ConnCheck",
                p->table.secure[i] ? "SECURE" : "unSecure");
        CONN_ALLOCATE_TURN_SOCKET req{};
        req.allocationId = connhandler_next_allocation_id();
        req.portsNeeded = 1;
        req.lowest = p->lowest;
        req.highest = p->highest;
        req.direct = uint8_t(p->table.secure[i]);
        p->allocationId = req.allocationId;
        sendTo(task, CONN_Allocate_Turn_Socket, kConn, req);
      }
      break;
    case CONN_Connection_Cnf:
      if (!setPermissions(p, task)) {
        fsm_log(p->log, 6, "%s: FAILURE, for index %d\n", "turn_prober_ConnCheck", i);
        tryNext(p, task);
      } else {
        fsm_log(p->log, 6, "%s: got CNF for index %d\n", "turn_prober_ConnCheck", i);
      }
      break;
    case CONN_Set_Peer_Turn_Permission_Cnf: {
      if (i >= p->table.count) break;
      const std::string text = entryText(p, i), transport = turn_prober_transport_name(&p->table);
      fsm_log(p->log, 6, "%s: Connectivitycheck SUCCESS :-) index %d: %s, transport %s", "turn_prober_ConnCheck", i,
              text.c_str(), transport.c_str());
      g_log("SIP-state", G_LOG_LEVEL_INFO, "TURN server connected: %s;%s", text.c_str(), transport.c_str());
      freeProbePort(p);
      const bool tcp = p->table.addr[i].protocol == NET_PROTO_TCP;
      quickSelf(task, tcp ? (p->table.secure[i] ? TURN_PROBER_Goto_TlsMode : TURN_PROBER_Goto_TcpMode)
                          : TURN_PROBER_Goto_UdpMode);
      completeConnectivity(1);
      break;
    }
    case CONN_Connection_Rej: {
      fsm_log(p->log, 6, "%s: got REJ for index %d\n", "turn_prober_ConnCheck", i);
      const int reason = payload<CONN_CONNECTION_REJ>(task)->reason;
      if (reason > 0) fsm_startTimerSec(task, uint32_t(reason), TURN_PROBER_Retry_After, 0);
      else tryNext(p, task);
      break;
    }
    case CONN_Set_Peer_Turn_Permission_Rej:
    case CONN_Start_Encryption_Rej:
      fsm_log(p->log, 6, "%s: got REJ for index %d\n", "turn_prober_ConnCheck", i);
      tryNext(p, task);
      break;
    case TURN_PROBER_Retry_After:
      fsm_log(p->log, 6, "%s: retry after will try index %d\n", "turn_prober_ConnCheck", i);
      tryNext(p, task);
      break;
    case CONN_Alternate_Res: {
      // The server named another: that one takes its place in the table
      // (same transport), at most three times for one entry.
      freeProbePort(p);
      fsm_log(p->log, 6, "%s: got redirect for index %d\n", "turn_prober_ConnCheck", i);
      if (i >= p->table.count || ++p->redirects > 3) {
        tryNext(p, task);
        break;
      }
      NetAddr alternate = payload<CONN_ALTERNATE_RES>(task)->alternate;
      NetAddr_setProto(&alternate, p->table.addr[i].protocol);
      p->table.addr[i] = alternate;
      p->table.name[i][0] = '\0';
      NetAddr_toString(&alternate, false, p->table.name[i], TP_HOST_SIZE);
      fsm_log(p->log, 6, "%s: got redirect for index %d to turn server %s\n", "turn_prober_ConnCheck", i,
              entryText(p, i).c_str());
      relayModeFor(p, task, i);
      break;
    }
    case TURN_PROBER_Goto_UdpMode: p->state = UdpMode; break;
    case TURN_PROBER_Goto_TcpMode: p->state = TcpMode; break;
    case TURN_PROBER_Goto_TlsMode: p->state = TlsMode; break;
    case TURN_PROBER_Goto_FailureMode: p->state = FailureMode; break;
    case CONN_Packet_Send_Cnf: break;
    default: Common(task); break;
  }
}

// After discovery: a new check may start; the bandwidth test is not part of
// this machine yet.
void Settled(FsmTask* task)
{
  ProberPriv* p = privOf(task);
  switch (task->signal) {
    case TURN_PROBER_Discover_Connectivity: startCheck(p, task); break;
    case CONN_TCP_Mode_CNF:
    case CONN_Packet_Send_Cnf:
    case CONN_Packet_Send_Rej:
    case CONN_Incoming_Packet_Ind:
    case CONN_Start_Encryption_Rej:
    case TURN_PROBER_Send_Packet_Timer:
    case CONN_Set_Peer_Turn_Permission_Cnf:
      break;
    default: Common(task); break;
  }
}
void UdpMode(FsmTask* task) { Settled(task); }
void TcpMode(FsmTask* task) { Settled(task); }
void TlsMode(FsmTask* task) { Settled(task); }
void FailureMode(FsmTask* task) { Settled(task); }

void construct(FsmTask* task)
{
  auto* p = new ProberPriv();
  p->state = Idle;
  p->log = fsm_getLogModule("turn_prober");
  turn_prober_clear_table(&p->table);
  p->table.current = -1;
  p->table.mode = TP_UDP;
  p->lowest = 10000;
  p->highest = 50000;
  p->allocationId = -1;
  task->privData = p;
  std::lock_guard<std::mutex> lock(g_lock);
  g_prober = p;
}

void destruct(FsmTask* task)
{
  auto* p = privOf(task);
  if (!p) return;
  g_lock.lock();
  g_prober = nullptr;
  Waiter* w = p->connectivity;
  g_lock.unlock();
  if (w) fsm_completeWaiter(w, 0);
  delete p;
  task->privData = nullptr;
}

const char* stateName(int index) { return fsm_stateTableName(kStates, 7, index); }
int stateIndex(const char* name) { return fsm_stateTableIndex(kStates, 7, name); }
int stateCurrent(const void* priv) { return fsm_stateTableCurrent(kStates, 7, priv); }
void stateSet(void* priv, int index) { fsm_stateTableSet(kStates, 7, priv, index); }

}  // namespace

const SPEC_DESC turn_prober_specDesc = {fsm_runStateJob, construct, destruct, stateName,
                                        stateIndex,      stateCurrent, stateSet};

bool tp_set_local_active_ip(const char* text)
{
  std::lock_guard<std::mutex> lock(g_lock);
  if (!text || !*text || !g_prober) {
    g_log("SIP", G_LOG_LEVEL_WARNING, "%s: input not accepted", "tp_set_local_active_ip");
    return false;
  }
  g_localIp = text;
  return true;
}

bool tp_set_server(const char* server, int ipVersion, int mode)
{
  if (!server || !*server) return false;
  SetServerReq req{};
  g_strlcpy(req.text, server, sizeof req.text);
  req.ipVersion = ipVersion;
  req.mode = mode;
  return post(TURN_PROBER_Set_Server, req);
}

bool tp_set_turn_servers(const TurnServerList* list) { return list && post(TURN_PROBER_Set_Server_List, *list); }

int tp_get_turn_servers(TurnServerList* list)
{
  Waiter* w = fsm_createWaiter(-1);
  if (!post(TURN_PROBER_Get_Server_List, GetServersReq{list, w})) {
    fsm_completeWaiter(w, -1);
    fsm_wait(w, 0);
    return -1;
  }
  return fsm_wait(w, 3000);
}

int tp_discover_connectivity(int lowest, int highest)
{
  Waiter* w = fsm_createWaiter(0);
  g_lock.lock();
  const bool running = g_prober != nullptr;
  Waiter* old = running ? g_prober->connectivity : nullptr;
  if (running) g_prober->connectivity = w;
  g_lock.unlock();
  if (old) fsm_completeWaiter(old, 0);
  if (!running || !post(TURN_PROBER_Discover_Connectivity, RangeReq{lowest, highest})) {
    completeConnectivity(0);
    if (!running) {
      fsm_completeWaiter(w, 0);
    }
    return fsm_wait(w, 0);
  }
  return fsm_wait(w, 30000);
}

int tp_level_count(int targetKbps) { return targetKbps <= 256 ? 1 : ((targetKbps - 1) >> 8) + 1; }
int tp_level_duration_ms(int durationSec, int targetKbps) { return durationSec * 1000 / (tp_level_count(targetKbps) + 1); }
int tp_level_kbps(int previousKbps, int targetKbps)
{
  const int next = previousKbps + 256;
  return next > targetKbps ? targetKbps + 16 : next;
}
double tp_loss_percent(unsigned outstanding, unsigned received)
{
  if (outstanding + received == 0) return 100.0;
  return double(outstanding) / double(outstanding + received) * 100.0;
}
bool tp_level_ends_test(unsigned outstanding, unsigned received, int achievedKbps, int targetKbps)
{
  // In integers: 7 of 100 lost is exactly 7 percent, which is tolerated.
  const uint64_t total = uint64_t(outstanding) + received;
  const bool tooMuchLoss = total == 0 || uint64_t(outstanding) * 100 > total * 7;
  return tooMuchLoss || achievedKbps >= targetKbps;
}
