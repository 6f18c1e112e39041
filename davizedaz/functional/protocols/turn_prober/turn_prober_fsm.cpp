// The TURN prober species: connectivity discovery over the server table, one
// server after the other, through a relayed probe port of the connection
// handler.
#include "turn_prober/turn_prober.h"

#include "connhandler/connhandler.h"
#include "fsm/fsm.h"
#include "sockhandler/dnsresolver.h"

#include "kqos/kqos.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The state of one prober, owned through the task's private data. It belongs to the loop thread,
// except for connectivity, result and resultUser, which API threads also write and which are
// therefore touched under g_lock.
struct ProberPriv {
  // This stays the first member: the state table helpers get the private data as an untyped
  // pointer and cannot know another offset.
  FsmStateJob state;
  LogModule* log;
  TpServerTable table;
  // The port range of the latest request. It is kept so that a check restarted on a new table can
  // reuse it.
  int lowest, highest;
  // Above 0 while a probe port is held or asked for, -1 otherwise.
  int allocationId;
  int connId;
  // The relay address of the prober's own allocation. Probes are sent to it, so they come back
  // here as incoming packets.
  std::string destination;
  Waiter* connectivity;  // completed with 0 or 1
  int redirects;         // followed for the current table entry
  // The bandwidth caller and a request saved while a check runs.
  TpBandwidthResult result;
  void* resultUser;
  // Set when a bandwidth request arrives during a check. The check's end either starts the saved
  // request or answers it with 0.
  bool delayed;
  TpBandwidthReq saved;
  // The bandwidth test.
  int targetKbps, levelKbps, bestKbps;
  int durationSec;
  // The length of one level, and the gap between two ticks; a tick sends up to two packets.
  uint32_t levelMs, intervalMs;
  uint32_t levelStartMs, lastSendMs;  // when the level began and last sent
  // Counts down to below zero and doubles as the sequence number of the packet being sent.
  int packetsLeft;
  int packetLength;
  // Counts the extra ticks granted after the last packet of a level has gone out.
  int stragglers;
  unsigned sentThisLevel, packetsReceived;
  uint64_t bytesReceived;
  uint64_t flightSum;
  uint32_t flightMin, flightMax, flightAvg;
  std::unordered_map<int, uint32_t> outstanding;  // sequence number -> send time
  // Timer ids, 0 when not running. The handlers reset them when a timer fires, so that cleanUp
  // stops just the live ones.
  uint32_t packetTimer, completedTimer;
  // A server table being looked up off the loop thread, and the requests that
  // read the table, kept until it is in place.
  DnsJob* resolving;
  // Raised for each look-up. An answer that carries another number is stale and is dropped.
  uint32_t resolveSeq;
  // The body is a copy, so that the request can be sent again after the handling of its message
  // has ended.
  struct Deferred {
    uint32_t signal;
    std::vector<uint8_t> body;
  };
  std::vector<Deferred> deferred;
};

// The API side reads and writes the local IP and the connectivity waiter on
// the caller's thread: both under this lock.
std::mutex g_lock;
// Null while no prober exists, which is how the API functions know to refuse a request.
ProberPriv* g_prober = nullptr;
std::string g_localIp;

constexpr FsmAddr kSelf{SPEC_turn_prober, 0};
constexpr FsmAddr kConn{SPEC_connhandler, 0};

// Request bodies are copied byte by byte into message buffers, so they must stay trivially
// copyable: no std::string or other owning member.
struct SetServerReq {
  char text[TP_HOST_SIZE];
  int ipVersion;
  int mode;
};
// Points at the caller's own record. The caller may stop waiting before the answer comes, so the
// record is filled through the claim on the waiter and not written directly.
struct GetServersReq {
  TurnServerList* out;
  Waiter* waiter;
};
struct RangeReq {
  int lowest, highest;
};

// startLevel's factor 0.0008 is 1 / 1250, so changing this length means changing that factor too.
constexpr int kProbePacketLength = 1250;

ProberPriv* privOf(FsmTask* task) { return static_cast<ProberPriv*>(task->privData); }
template <typename T>
T* payload(FsmTask* task) { return static_cast<T*>(fsm_msgData(task->msg)); }

// Queues a message to the prober from outside its task context; API threads and the resolver's
// completion use it. The buffer passes to the runtime only if the send succeeds, otherwise it is
// freed here. False means that there is no runtime, no buffer or no delivery.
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

// The counterpart of post for code running inside the task. Here too a refused buffer has to be
// given back.
template <typename T>
void sendTo(FsmTask* task, uint32_t signal, FsmAddr dest, const T& body)
{
  MsgBuf* buf = fsm_getBuf(task, sizeof(T));
  memcpy(fsm_msgData(buf), &body, sizeof(T));
  if (!fsm_sendMsg(task, signal, dest.specId, dest.instance, buf)) fsm_returnMsgBuf(task, buf);
}

// The four bytes are left unset, so this suits only signals whose handlers read no body, such as
// the mode changes.
void quickSelf(FsmTask* task, uint32_t signal) { fsm_sendQuickSelfMsg(task, signal, fsm_getBuf(task, 4)); }

// An index outside the table gives an empty text, which covers -1 before a check and the count
// after a failed one.
std::string entryText(const ProberPriv* p, int i)
{
  char text[MAX_NET_ADDR_STRING_SIZE] = "";
  if (i >= 0 && i < p->table.count) NetAddr_toString(&p->table.addr[i], true, text, sizeof text);
  return text;
}

// The waiter is taken out of its slot under the lock and completed after it. A second call finds
// the slot empty, so each caller is answered once however many paths end the check.
void completeConnectivity(int result)
{
  g_lock.lock();
  Waiter* w = g_prober ? g_prober->connectivity : nullptr;
  if (g_prober) g_prober->connectivity = nullptr;
  g_lock.unlock();
  if (w) fsm_completeWaiter(w, result);
}

// Can be called repeatedly: the id is reset, so a port is freed once.
void freeProbePort(ProberPriv* p)
{
  if (p->allocationId > 0) connhandler_connection_free(p->allocationId, nullptr);
  p->allocationId = -1;
}

// Sets the server's address and certificate name before asking for the relay mode, because the
// handler's mode confirmation leads straight to an allocation on that server. TLS rows also carry
// the TCP protocol and so turn the mode on. The index must be valid; it is not checked here.
void relayModeFor(ProberPriv* p, FsmTask* task, int i)
{
  connhandler_set_turn_server(entryText(p, i).c_str(), p->table.secure[i] != 0);
  connhandler_set_turn_server_name(p->table.name[i]);
  const bool tcp = p->table.addr[i].protocol == NET_PROTO_TCP;
  sendTo(task, tcp ? CONN_TCP_Relay_Mode_On : CONN_TCP_Relay_Mode_OFF, kConn, 0);
}

bool takeResult(TpBandwidthResult* fn, void** user);
void Common(FsmTask* task);
void Idle(FsmTask* task);
void ConnCheck(FsmTask* task);
void UdpMode(FsmTask* task);
void TcpMode(FsmTask* task);
void TlsMode(FsmTask* task);
void FailureMode(FsmTask* task);

// The number 7 in the stateName, stateIndex, stateCurrent and stateSet wrappers is the row count
// of this table. A new state needs both changed.
const FsmStateRow kStates[] = {{0, "Common", Common},       {1, "Idle", Idle},       {2, "ConnCheck", ConnCheck},
                               {3, "UdpMode", UdpMode},     {4, "TcpMode", TcpMode}, {5, "TlsMode", TlsMode},
                               {6, "FailureMode", FailureMode}};

// Moves a check to the next candidate or ends it as failed. With two servers and current at 1, the
// step gives 2, which is not below the count, so the check fails. Current then stays equal to the
// count, which Get_Server_List reports as -1.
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
  if (p->delayed) {
    // A probing request waiting for the check never starts.
    p->delayed = false;
    TpBandwidthResult fn = nullptr;
    void* user = nullptr;
    if (takeResult(&fn, &user)) fn(user, 0);
  }
}

void startCheck(ProberPriv* p, FsmTask* task)
{
  const auto* m = payload<RangeReq>(task);
  p->lowest = m->lowest;
  p->highest = m->highest;
  // With no candidates the abort answers the waiting caller with 0, and the prober keeps the state
  // it was in.
  if (p->table.count == 0) {
    sendTo(task, TURN_PROBER_Abort, kSelf, 0);
    return;
  }
  turn_prober_dump_server_list(&p->table);
  p->table.current = 0;
  p->redirects = 0;
  // The state changes before the message is sent, since only ConnCheck handles
  // TURN_PROBER_Conn_Check.
  p->state = ConnCheck;
  sendTo(task, TURN_PROBER_Conn_Check, kSelf, 0);
}

// The bandwidth caller, taken under the lock (it is stored on its thread).
bool takeResult(TpBandwidthResult* fn, void** user)
{
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_prober || !g_prober->result) return false;
  *fn = g_prober->result;
  *user = g_prober->resultUser;
  // Clearing the callback makes it one-shot. When a test reports its result and then sends itself
  // an abort, the abort finds nothing here and does not report a second time with 0.
  g_prober->result = nullptr;
  return true;
}

// Drops the probe port, the timers and the measurements, but keeps bestKbps, destination and the
// callback. With levelKbps at 0 the next startLevel begins at the first step again.
void cleanUp(ProberPriv* p, FsmTask* task)
{
  if (p->allocationId > 0) freeProbePort(p);
  if (p->packetTimer) fsm_stopTimer(task, p->packetTimer);
  if (p->completedTimer) fsm_stopTimer(task, p->completedTimer);
  p->packetTimer = p->completedTimer = 0;
  p->outstanding.clear();
  p->levelKbps = 0;
  p->sentThisLevel = p->packetsReceived = 0;
  p->bytesReceived = p->flightSum = 0;
  p->flightMin = p->flightMax = p->flightAvg = 0;
  p->stragglers = 0;
  p->connId = 0;
}

// Answers with 0 whichever callers are still waiting, then cleans up. The state is left alone, so
// after a test the prober remains in the mode of the server it found.
void abortAll(ProberPriv* p, FsmTask* task)
{
  fsm_log(p->log, 6, "%s", "turn_prober_Common_doTURNPROBERAbort");
  TpBandwidthResult fn = nullptr;
  void* user = nullptr;
  if (takeResult(&fn, &user)) fn(user, 0);
  completeConnectivity(0);
  cleanUp(p, task);
}

void reportResult(ProberPriv* p, FsmTask* task)
{
  TpBandwidthResult fn = nullptr;
  void* user = nullptr;
  // Without a caller left there is neither a report nor an audit notice, so the several paths that
  // end a test can all call this.
  if (!takeResult(&fn, &user)) return;
  const std::string report = turn_prober_bandwidth_report(&p->table, p->bestKbps);
  if (!report.empty()) turn_prober_send_audit_log(task, report.c_str());
  fsm_log(p->log, 6, "%s: probing result: server: %s, bandwidth %d", "turn_prober_report_result",
          p->destination.empty() ? "unknown" : p->destination.c_str(), p->bestKbps);
  // The callback runs without g_lock held, so it may ask for another test; that call takes the
  // same non-recursive mutex.
  fn(user, uint16_t(p->bestKbps));
}

// ---- bandwidth test ------------------------------------------------------------

void startLevel(ProberPriv* p, FsmTask* task)
{
  p->levelKbps = tp_level_kbps(p->levelKbps, p->targetKbps);
  p->sentThisLevel = p->packetsReceived = 0;
  p->bytesReceived = p->flightSum = 0;
  p->flightMin = p->flightMax = p->flightAvg = 0;
  // One kbps is 1024 bits or 128 bytes a second, divided by 1250 bytes a packet. At 256 kbps that
  // is 26.2 packets a second.
  const float perSecond = float(p->levelKbps) * 128.0f * 0.0008f;
  // Two packets go out per tick, hence 2000 and not 1000: 2000 / 26.2 gives a tick every 76 ms.
  p->intervalMs = uint32_t(2000.0f / perSecond);
  // A 5000 ms level at 26.2 packets a second gets 131 packets; the fraction is cut off.
  p->packetsLeft = int(uint32_t(float(p->levelMs) * perSecond * 0.001f));
  p->packetLength = kProbePacketLength;
  p->stragglers = 0;
  // Both times start equal, so a level that sends nothing shows a span of 0 and packetTick falls
  // back on levelMs.
  p->levelStartMs = p->lastSendMs = kqos_getTimeMs();
  fsm_log(p->log, 6,
          "\n(state: %s) probing for BW %d, packets_per_Sec: %f, max_packets %d, priv->packet_send_interval %d, "
          "probing for %d seconds on this level\n",
          fsm_getStateName(task->self), p->levelKbps, double(perSecond), p->packetsLeft, int(p->intervalMs),
          int(p->levelMs / 1000));
}

// The id is remembered so that the port can be freed later. The handler's CONN_Connection_Cnf
// carries the test on through setPermissions.
void allocateProbePort(ProberPriv* p, FsmTask* task, bool direct)
{
  CONN_ALLOCATE_TURN_SOCKET req{};
  req.allocationId = connhandler_next_allocation_id();
  req.portsNeeded = 1;
  req.lowest = p->lowest;
  req.highest = p->highest;
  req.direct = direct;
  p->allocationId = req.allocationId;
  sendTo(task, CONN_Allocate_Turn_Socket, kConn, req);
}

void startProbing(ProberPriv* p, FsmTask* task, bool tls)
{
  const auto* m = payload<TpBandwidthReq>(task);
  // Must come before the allocation and the timer below: it frees the held port and stops the
  // timers whose ids are stored.
  cleanUp(p, task);
  p->lowest = m->lowest;
  p->highest = m->highest;
  p->durationSec = m->duration;
  p->targetKbps = m->bandwidth;
  p->bestKbps = 0;
  p->levelKbps = 0;
  allocateProbePort(p, task, tls || m->direct);
  // A backstop for a test that stalls: a 10 second test is ended after 20 seconds, with the best
  // rate proved so far.
  p->completedTimer = fsm_startTimerSec(task, uint32_t(m->duration) + 10, TURN_PROBER_Test_Completed_Timer, 0);
  const int levels = tp_level_count(p->targetKbps);
  // One share more than there are levels: at 1000 kbps over 10 seconds, four levels of 2000 ms use
  // 8 seconds and leave 2 for late packets.
  p->levelMs = uint32_t(p->durationSec * 1000 / (levels + 1));
  // This only works out the figures of the first level. Packets start to flow once startSending
  // has set the timer.
  startLevel(p, task);
}

void sendProbePacket(ProberPriv* p)
{
  char packet[kProbePacketLength];
  memset(packet, '.', sizeof packet);
  const uint32_t now = kqos_getTimeMs();
  // The header must keep its five fields split at ';', as turn_prober_read_probe_packet expects;
  // the filler after "DATA;" is the fifth.
  const int n = snprintf(packet, sizeof packet, "%d;%u;%d;DATA;", p->packetsLeft, now, p->packetLength);
  // Overwrites the terminator written by snprintf, so that the text does not end right after the
  // header.
  if (n > 0 && n < int(sizeof packet)) packet[n] = '-';
  // Seven letters and the terminating null make the eight bytes, so the whole packet also reads as
  // one string.
  memcpy(packet + sizeof packet - 8, "the end", 8);
  ++p->sentThisLevel;
  // The countdown is the key, so numbers repeat from level to level; packetTick empties the map
  // before it starts the next one.
  p->outstanding[p->packetsLeft] = now;
  connhandler_send_data(p->connId, p->destination.c_str(), reinterpret_cast<const uint8_t*>(packet), sizeof packet);
}

void packetTick(ProberPriv* p, FsmTask* task)
{
  // The timer that brought this call has fired. Its id is dropped first, so that a clean-up does
  // not stop it again.
  p->packetTimer = 0;
  // With 131 packets left, the first tick sends numbers 130 and 129. The last tick sends 0, and
  // the second decrement finds nothing more to send.
  if (--p->packetsLeft >= 0) {
    sendProbePacket(p);
    if (--p->packetsLeft >= 0) sendProbePacket(p);
    p->lastSendMs = kqos_getTimeMs();
  } else if (!p->outstanding.empty() && ++p->stragglers < 5) {
    // This happens at most four times: a 76 ms interval grows to 86, 96, 106 and 116 ms, and the
    // fifth tick closes the level whatever is missing. If all packets are back, the level closes
    // without waiting.
    p->intervalMs += 10;  // the stragglers get one more tick
  } else {
    const unsigned outstanding = unsigned(p->outstanding.size());
    // A busy loop thread ticks late and spreads the level's packets over a
    // longer time: what came back is measured over that time, never less
    // than the level's own (ticks on time give the level's figure).
    const uint32_t levelMs = std::max(p->levelMs, p->lastSendMs - p->levelStartMs);
    // At the 1016 kbps level, 208 packets of 1250 bytes over 2000 ms give 2080000 / 2000 = 1040
    // bits per ms, and 1040 * 1000 / 1024 is 1015 kbps. The integer steps round down.
    const int achieved = levelMs ? int(p->bytesReceived * 8 / levelMs * 1000 / 1024) : 0;
    const double loss = tp_loss_percent(outstanding, p->packetsReceived);
    if (tp_level_ends_test(outstanding, p->packetsReceived, achieved, p->targetKbps)) {
      // A lossy level still counts with what really came back, but it cannot lower the best rate
      // of an earlier level.
      p->bestKbps = std::max(p->bestKbps, achieved);
      // Only selects the log lines: a test that ended because the target was reached skips them.
      const bool lossy = uint64_t(outstanding) * 100 > (uint64_t(outstanding) + p->packetsReceived) * 7;
      if (lossy) {
        fsm_log(p->log, 6, "\n%s: too much packetloss (%5.2f percent) on %d kbps\n", "turn_prober_packet_tick", loss,
                p->levelKbps);
        fsm_log(p->log, 6, "%s: proved %d kbps with %5.2f percent packetloss, so reporting %d kbps",
                "turn_prober_packet_tick", achieved, loss, p->bestKbps);
      }
      // The report has to come before the abort, which would otherwise answer the caller with 0.
      reportResult(p, task);
      sendTo(task, TURN_PROBER_Abort, kSelf, 0);
      return;
    }
    p->bestKbps = std::max(p->bestKbps, achieved);
    // Up to 7 percent may still be missing here; those entries must not count as losses of the
    // next level.
    p->outstanding.clear();
    startLevel(p, task);
  }
  // The timer is set anew after each tick, because the interval changes with the level and with
  // the wait for stragglers.
  p->packetTimer = fsm_startTimer(task, p->intervalMs, TURN_PROBER_Send_Packet_Timer, 0);
}

void returnedPacket(ProberPriv* p, FsmTask* task)
{
  (void)task;
  const auto* m = payload<CONN_INCOMING_PACKET_IND>(task);
  // The length comes with the message and bounds the read of its data buffer, so it is checked
  // before anything is parsed.
  if (m->length <= 0 || m->length > CONN_INPUT_BUF_SIZE) return;
  int seq = 0;
  uint32_t sentAt = 0;
  if (!turn_prober_read_probe_packet(m->data, size_t(m->length), &seq, &sentAt))
    g_warning("turn_prober_%s: bad incoming data\n", "check_incoming_packet");
  // Only numbers still outstanding count. A duplicate finds its entry already erased, so it adds
  // neither a packet nor bytes.
  auto it = p->outstanding.find(seq);
  if (it == p->outstanding.end()) return;
  p->outstanding.erase(it);
  ++p->packetsReceived;
  p->bytesReceived += uint64_t(m->length);
  // The probe returns to its sender, so both times come from the same clock. The unsigned
  // difference also stays right when the millisecond counter wraps.
  const uint32_t flight = kqos_getTimeMs() - sentAt;
  p->flightSum += flight;
  // The first packet sets the minimum directly: it was reset to 0, which std::min would never
  // leave.
  p->flightMin = p->packetsReceived == 1 ? flight : std::min(p->flightMin, flight);
  p->flightMax = std::max(p->flightMax, flight);
  p->flightAvg = uint32_t(p->flightSum / p->packetsReceived);
}

void startSending(ProberPriv* p, FsmTask* task)
{
  const int connId = *payload<int>(task);
  connhandler_enable_turn_req(connId);
  connhandler_channel_bind_req(connId, p->destination.c_str());
  p->connId = connId;
  // A repeated permission confirmation must not start a second timer, which would double the
  // sending rate.
  if (!p->packetTimer) p->packetTimer = fsm_startTimer(task, p->intervalMs, TURN_PROBER_Send_Packet_Timer, 0);
}

// ---- server tables looked up off the loop thread ---------------------------------

// A name in the server text (or list) means DNS look-ups, which may take
// seconds against a slow resolver: they run on a worker thread while this
// thread goes on carrying every port's media.
struct ResolveJob {
  // The worker fills this table and never the prober's own, so the look-up needs no lock against
  // the loop thread.
  TpServerTable table;
  bool list;
  SetServerReq one;
  TurnServerList many;
  uint32_t seq;
};

// Carries the table by value, because the job it came from is deleted on its own schedule.
struct ResolvedMsg {
  TpServerTable table;
  uint32_t seq;
};

void resolveWork(void* data)
{
  auto* j = static_cast<ResolveJob*>(data);
  if (j->list) {
    turn_prober_set_server_list(&j->table, &j->many);
  } else {
    char text[TP_HOST_SIZE];
    g_strlcpy(text, j->one.text, sizeof text);
    turn_prober_set_server(&j->table, text, j->one.ipVersion, j->one.mode);
  }
}

// On the loop thread: the answer goes to the prober as a message.
void resolveDone(void* data)
{
  auto* j = static_cast<ResolveJob*>(data);
  ResolvedMsg m;
  memcpy(&m.table, &j->table, sizeof m.table);
  m.seq = j->seq;
  post(TURN_PROBER_Servers_Resolved, m);
}

void resolveFree(void* data) { delete static_cast<ResolveJob*>(data); }

// Tries to parse the text and throws the address away. The protocol is needed for the call but has
// no bearing on the answer.
bool isLiteral(const char* text)
{
  NetAddr a;
  NetAddr_init(&a);
  return text && NetAddr_initFromIPPortString(&a, text, NET_PROTO_UDP);
}

// Joins host and port into one text for the check, leaving out port 0. A single name among the
// entries sends the whole list to the worker.
bool listIsLiteral(const TurnServerList* list)
{
  const int count = list->count > TP_MAX_SERVERS ? TP_MAX_SERVERS : list->count;
  for (int i = 0; i < count; ++i) {
    const TurnServerListEntry& e = list->entries[i];
    char host[TP_HOST_SIZE];
    g_strlcpy(host, e.host, sizeof host);
    char text[TP_HOST_SIZE + 8];
    if (e.port != 0) snprintf(text, sizeof text, "%s:%d", host, int(e.port));
    else g_strlcpy(text, host, sizeof text);
    if (!isLiteral(text)) return false;
  }
  // An empty list counts as literal, so it takes effect at once without a job.
  return true;
}

// An answer already queued can still arrive after the cancel. serversResolved then drops it,
// because resolving is null or the number has moved on.
void stopResolving(ProberPriv* p)
{
  if (!p->resolving) return;
  dnsresolver_cancelJob(p->resolving);
  p->resolving = nullptr;
}

void startResolving(ProberPriv* p, ResolveJob* job)
{
  stopResolving(p);
  // The number goes into the job and comes back with its answer, which lets serversResolved tell
  // this request from an earlier one.
  job->seq = ++p->resolveSeq;
  turn_prober_clear_table(&job->table);
  job->table.current = p->table.current;
  // Until the answer the table is empty, as a cleared table is.
  turn_prober_clear_table(&p->table);
  fsm_log(p->log, 6, "%s: looking up the TURN servers (request %u)", "turn_prober_resolve", job->seq);
  // From here on the job is released through resolveFree, so it must not be touched again in this
  // thread's request code.
  p->resolving = dnsresolver_startJob(job, resolveFree, resolveWork, resolveDone);
}

// Requests that read the server table wait while it is looked up.
bool deferWhileResolving(ProberPriv* p, FsmTask* task)
{
  // The state handlers ask this first; true means the message was stored and must not be handled
  // now.
  if (!p->resolving) return false;
  switch (task->signal) {
    case TURN_PROBER_Discover_Connectivity:
    case TURN_PROBER_Get_Server_List:
    case TURN_PROBER_Start_Bw_Probing:
    case TURN_PROBER_Discover_UDP:
    case TURN_PROBER_Discover_TCP:
    case TURN_PROBER_Discover_TLS: {
      const auto* bytes = static_cast<const uint8_t*>(fsm_msgData(task->msg));
      p->deferred.push_back({task->signal, std::vector<uint8_t>(bytes, bytes + task->msg->reqLen)});
      return true;
    }
    // Set_Server and Set_Server_List pass through, so that a newer request can replace the
    // look-up. Aborts, timers and handler messages go on as usual.
    default:
      return false;
  }
}

void replayDeferred(ProberPriv* p, FsmTask* task);

void serversResolved(ProberPriv* p, FsmTask* task)
{
  const auto* m = payload<ResolvedMsg>(task);
  if (!p->resolving || m->seq != p->resolveSeq) return;  // a later request replaced it
  // Must be cleared before the replay, or the replayed requests would be deferred again.
  p->resolving = nullptr;
  // The answer holds the value from when the look-up began; the prober's own current is the one
  // that counts.
  const int current = p->table.current;
  memcpy(&p->table, &m->table, sizeof p->table);
  p->table.current = current;
  fsm_log(p->log, 6, "%s: %d TURN server entries (request %u)", "turn_prober_resolve", p->table.count, m->seq);
  replayDeferred(p, task);
}

// The waiting requests go on in their order, ahead of anything queued later.
void replayDeferred(ProberPriv* p, FsmTask* task)
{
  std::vector<ProberPriv::Deferred> waiting;
  // The list is emptied before anything is sent, so each stored request is replayed once.
  waiting.swap(p->deferred);
  for (const auto& d : waiting) {
    MsgBuf* buf = fsm_getBuf(task, uint32_t(d.body.size()));
    if (!d.body.empty()) memcpy(fsm_msgData(buf), d.body.data(), d.body.size());
    if (!fsm_sendMsg(task, d.signal, kSelf.specId, kSelf.instance, buf)) fsm_returnMsgBuf(task, buf);
  }
}

// A check running on a table that is being replaced would go on by index in
// the new one (another server, or past its end, where it waits for ever): it
// starts over on the new table, for the same caller, once that is in place.
void restartRunningCheck(ProberPriv* p, FsmTask* task)
{
  if (p->state != ConnCheck) return;
  fsm_log(p->log, 6, "%s: server table replaced during the connectivity check, starting over", "turn_prober_ConnCheck");
  freeProbePort(p);
  p->redirects = 0;
  // ConnCheck hands Discover_Connectivity to Common, which ignores it; from Idle the message below
  // starts the check.
  p->state = Idle;
  // The caller's waiter stays in its slot meanwhile, so the new run answers the original call. If
  // the new table needs a look-up, this message is deferred until it is there.
  sendTo(task, TURN_PROBER_Discover_Connectivity, kSelf, RangeReq{p->lowest, p->highest});
}

void setServer(ProberPriv* p, FsmTask* task, const SetServerReq& m)
{
  // Comes before any change to the table, while the running check's port is still known.
  restartRunningCheck(p, task);
  char text[TP_HOST_SIZE];
  g_strlcpy(text, m.text, sizeof text);
  if (isLiteral(text)) {
    stopResolving(p);
    turn_prober_set_server(&p->table, text, m.ipVersion, m.mode);
    // Replacing a look-up with an address means that no resolved message will come, so the
    // requests waiting for it are released here.
    replayDeferred(p, task);
    return;
  }
  auto* job = new ResolveJob{};
  job->one = m;
  job->table.mode = m.mode;
  p->table.mode = m.mode;
  startResolving(p, job);
}

void setServerList(ProberPriv* p, FsmTask* task, const TurnServerList& list)
{
  restartRunningCheck(p, task);
  if (listIsLiteral(&list)) {
    stopResolving(p);
    turn_prober_set_server_list(&p->table, &list);
    replayDeferred(p, task);
    return;
  }
  auto* job = new ResolveJob{};
  job->list = true;
  // The list lives in the message being handled, so the worker needs a copy of its own.
  job->many = list;
  startResolving(p, job);
}

// Runs as the callback of fsm_claimWaiter. Its context is a local variable of Common and holds
// only during that call.
void writeServers(void* ctx)
{
  auto* pair = static_cast<std::pair<const TpServerTable*, TurnServerList*>*>(ctx);
  turn_prober_read_server_list(pair->first, pair->second);
}

// The fallback for signals a state does not treat itself. It does not ask deferWhileResolving; the
// state handlers have done so before they come here.
void Common(FsmTask* task)
{
  ProberPriv* p = privOf(task);
  switch (task->signal) {
    case TURN_PROBER_Set_Server: setServer(p, task, *payload<SetServerReq>(task)); break;
    case TURN_PROBER_Set_Server_List: setServerList(p, task, *payload<TurnServerList>(task)); break;
    case TURN_PROBER_Servers_Resolved: serversResolved(p, task); break;
    case TURN_PROBER_Get_Server_List: {
      const auto* m = payload<GetServersReq>(task);
      // Current can be -1 before a check or equal to the count after a failed one; the caller gets
      // -1 for both.
      const int index = p->table.current >= 0 && p->table.current < p->table.count ? p->table.current : -1;
      std::pair<const TpServerTable*, TurnServerList*> ctx{&p->table, m->out};
      fsm_claimWaiter(m->waiter, index, writeServers, &ctx);
      break;
    }
    case TURN_PROBER_Abort: abortAll(p, task); break;
    // Time is up: the caller gets the best rate so far, and the abort then frees the port and
    // stops the packet timer.
    case TURN_PROBER_Test_Completed_Timer:
      fsm_log(p->log, 6, "%s", "turn_prober_Common_doTURNPROBERTestCompletedTimer");
      p->completedTimer = 0;
      reportResult(p, task);
      sendTo(task, TURN_PROBER_Abort, kSelf, 0);
      break;
    case CONN_Connection_Rej:
      fsm_log(p->log, 6, "%s", "turn_prober_Common_doCONNConnectionRej");
      sendTo(task, TURN_PROBER_Abort, kSelf, 0);
      break;
    case CONN_Set_Peer_Turn_Permission_Rej:
      fsm_log(p->log, 6, "%s", "turn_prober_Common_doCONNSetPeerTurnPermissionRej");
      reportResult(p, task);
      sendTo(task, TURN_PROBER_Abort, kSelf, 0);
      break;
    // A discovery asked for during a check arrives here and is dropped. tp_discover_connectivity
    // has already put its waiter in place of the earlier one, so the running check answers it.
    case CONN_Connection_Terminate_Cnf:
    case TURN_PROBER_Discover_Connectivity:
    case TURN_PROBER_Retry_After:
    case CONN_Enable_Turn_Cnf:
      break;
    default:
      fsm_unexpectedMsg(task, task->msg);
      break;
  }
}

void Idle(FsmTask* task)
{
  ProberPriv* p = privOf(task);
  if (deferWhileResolving(p, task)) return;
  switch (task->signal) {
    case TURN_PROBER_Discover_Connectivity: startCheck(p, task); break;
    case TURN_PROBER_Start_Bw_Probing: {
      TpBandwidthReq req = *payload<TpBandwidthReq>(task);
      // The lock is released before the call below, which takes it again to store the same
      // callback.
      g_lock.lock();
      TpBandwidthResult fn = p->result;
      void* user = p->resultUser;
      g_lock.unlock();
      // In Idle no check has settled a mode, so the request is sent round again as a UDP test.
      send_tp_discover_bandwidth(TURN_PROBER_Discover_UDP, user, fn, req.bandwidth, req.lowest, req.highest,
                                 req.duration, req.direct);
      break;
    }
    case TURN_PROBER_Discover_UDP:
    case TURN_PROBER_Discover_TCP:
    case TURN_PROBER_Discover_TLS:
      p->state = task->signal == TURN_PROBER_Discover_UDP ? UdpMode : (task->signal == TURN_PROBER_Discover_TCP ? TcpMode : TlsMode);
      fsm_log(p->log, 6, "%s", task->signal == TURN_PROBER_Discover_UDP ? "doTURNPROBERDiscoverUDP"
                               : (task->signal == TURN_PROBER_Discover_TCP ? "doTURNPROBERDiscoverTCP" : "doTURNPROBERDiscoverTLS"));
      startProbing(p, task, task->signal == TURN_PROBER_Discover_TLS);
      break;
    // Late messages of a test or port that has ended are ignored here, not logged as unexpected.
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
  // An empty relay text is how the handler says that the server gave no relay. Nothing is sent
  // then, and the caller decides what follows.
  if (m->connId < 1 || !relay[0]) return false;
  CONN_SET_PEER_TURN_PERMISSION_REQ req{};
  req.connId = m->connId;
  // The address is copied under the lock, since an API thread may replace it at this moment.
  g_lock.lock();
  const std::string local = g_localIp;
  g_lock.unlock();
  bool ok = false;
  // The local address may come with or without a port, so both forms are tried. Count moves on
  // only after a successful parse, so an unreadable address leaves no gap in the peers.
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

// One candidate takes a round of messages: Conn_Check sets server and mode, the mode confirmation
// asks for a port, the connection confirmation asks for permissions, and their confirmation means
// success. A refusal along the way leads to tryNext, which starts the next round with
// relayModeFor.
void ConnCheck(FsmTask* task)
{
  ProberPriv* p = privOf(task);
  if (deferWhileResolving(p, task)) return;
  const int i = p->table.current;
  switch (task->signal) {
    case TURN_PROBER_Conn_Check:
      fsm_log(p->log, 6, "%s: trying option %d of %d: %s\n", "turn_prober_ConnCheck", i + 1, p->table.count,
              entryText(p, i).c_str());
      relayModeFor(p, task, i);
      break;
    case CONN_TCP_Mode_CNF:
      // tryNext also switches the relay mode off after the last server. The confirmation of that
      // finds the index at the count and must not allocate.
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
      // The port has served its purpose once the permissions are confirmed; a bandwidth test
      // allocates its own.
      freeProbePort(p);
      const bool tcp = p->table.addr[i].protocol == NET_PROTO_TCP;
      // The mode change is queued before the caller is released. A bandwidth request handled while
      // still in ConnCheck would be saved as delayed, with no check left to start it.
      quickSelf(task, tcp ? (p->table.secure[i] ? TURN_PROBER_Goto_TlsMode : TURN_PROBER_Goto_TcpMode)
                          : TURN_PROBER_Goto_UdpMode);
      completeConnectivity(1);
      if (p->delayed) {
        p->delayed = false;
        fsm_log(p->log, 6, "%s:Starting delayed BW probing, since it was started before connCheck had been completed",
                "turn_prober_ConnCheck");
        g_lock.lock();
        TpBandwidthResult fn = p->result;
        void* user = p->resultUser;
        g_lock.unlock();
        send_tp_discover_bandwidth(TURN_PROBER_Start_Bw_Probing, user, fn, p->saved.bandwidth, p->saved.lowest,
                                   p->saved.highest, p->saved.duration, p->saved.direct);
      }
      break;
    }
    case TURN_PROBER_Start_Bw_Probing:
      fsm_log(p->log, 6,
              "%s: Conncheck has not completed yet, probing will start as soon as conncetivity checks has "
              "completed...",
              "turn_prober_ConnCheck");
      // There is one slot: a later request replaces an earlier one, just as its callback replaces
      // the stored one.
      p->saved = *payload<TpBandwidthReq>(task);
      p->delayed = true;
      break;
    case CONN_Connection_Rej: {
      fsm_log(p->log, 6, "%s: got REJ for index %d\n", "turn_prober_ConnCheck", i);
      const int reason = payload<CONN_CONNECTION_REJ>(task)->reason;
      // A positive reason is used as a number of seconds to wait, after which Retry_After moves on
      // to the next server. Zero or less moves on at once.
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
      // Redirects one to three are followed and the fourth gives up on this entry. The limit keeps
      // servers that point at each other from holding up the check.
      if (i >= p->table.count || ++p->redirects > 3) {
        tryNext(p, task);
        break;
      }
      NetAddr alternate = payload<CONN_ALTERNATE_RES>(task)->alternate;
      // The entry's transport is kept, since the address in the message brings a protocol of its
      // own.
      NetAddr_setProto(&alternate, p->table.addr[i].protocol);
      p->table.addr[i] = alternate;
      p->table.name[i][0] = '\0';
      // The old host name no longer fits the new server, so its address text becomes the name
      // expected in a TLS certificate.
      NetAddr_toString(&alternate, false, p->table.name[i], TP_HOST_SIZE);
      fsm_log(p->log, 6, "%s: got redirect for index %d to turn server %s\n", "turn_prober_ConnCheck", i,
              entryText(p, i).c_str());
      // Starts the round again at the same index, now with the alternate address.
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

// After discovery: a new check may start, and the bandwidth test runs in the
// mode of the server found.
void Probing(FsmTask* task, uint32_t discover, bool tls)
{
  ProberPriv* p = privOf(task);
  if (deferWhileResolving(p, task)) return;
  switch (task->signal) {
    case TURN_PROBER_Discover_Connectivity:
      // A bandwidth test may be running: its timers and port must be gone before the check
      // allocates ports of its own.
      cleanUp(p, task);
      startCheck(p, task);
      break;
    case CONN_Connection_Cnf:
      // Without a relay no level has run, so the best rate reported is still the 0 set by
      // startProbing.
      if (!setPermissions(p, task)) {
        reportResult(p, task);
        sendTo(task, TURN_PROBER_Abort, kSelf, 0);
      }
      break;
    case CONN_Set_Peer_Turn_Permission_Cnf: startSending(p, task); break;
    case CONN_Incoming_Packet_Ind: returnedPacket(p, task); break;
    case TURN_PROBER_Send_Packet_Timer: packetTick(p, task); break;
    case TURN_PROBER_Start_Bw_Probing:
      fsm_log(p->log, 6, "%s", discover == TURN_PROBER_Discover_UDP ? "doTURNPROBERDiscoverUDP"
                               : (discover == TURN_PROBER_Discover_TCP ? "doTURNPROBERDiscoverTCP" : "doTURNPROBERDiscoverTLS"));
      startProbing(p, task, tls);
      break;
    case CONN_TCP_Mode_CNF:
    case CONN_Packet_Send_Cnf:
    case CONN_Packet_Send_Rej:
    case CONN_Start_Encryption_Rej:
      break;
    default:
      // Each mode accepts only its own Discover signal; those of the other two modes go on to
      // Common as unexpected.
      if (task->signal == discover) {
        fsm_log(p->log, 6, "%s", discover == TURN_PROBER_Discover_UDP ? "doTURNPROBERDiscoverUDP"
                                 : (discover == TURN_PROBER_Discover_TCP ? "doTURNPROBERDiscoverTCP" : "doTURNPROBERDiscoverTLS"));
        startProbing(p, task, tls);
      } else {
        Common(task);
      }
      break;
  }
}

void UdpMode(FsmTask* task) { Probing(task, TURN_PROBER_Discover_UDP, false); }
void TcpMode(FsmTask* task) { Probing(task, TURN_PROBER_Discover_TCP, false); }
// The TLS mode differs in that it asks for a direct allocation even if the request did not.
void TlsMode(FsmTask* task) { Probing(task, TURN_PROBER_Discover_TLS, true); }

// Only a new discovery leads out of this state. A bandwidth request is answered with 0 at once,
// since no server was found.
void FailureMode(FsmTask* task)
{
  ProberPriv* p = privOf(task);
  if (deferWhileResolving(p, task)) return;
  switch (task->signal) {
    case TURN_PROBER_Discover_Connectivity: startCheck(p, task); break;
    case TURN_PROBER_Start_Bw_Probing: {
      fsm_log(p->log, 6, "%s", "turn_prober_FailureMode_doTURNPROBERStartBwProbing");
      TpBandwidthResult fn = nullptr;
      void* user = nullptr;
      if (takeResult(&fn, &user)) fn(user, 0);
      break;
    }
    // These are leftovers of the failed check, among them the confirmation of the relay mode that
    // tryNext switched off last.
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
  // Published last and under the lock, so that an API thread never sees a half-filled prober.
  std::lock_guard<std::mutex> lock(g_lock);
  g_prober = p;
}

void destruct(FsmTask* task)
{
  auto* p = privOf(task);
  if (!p) return;
  g_lock.lock();
  // Clearing the pointer and taking the waiter in one locked step means that no API call can add a
  // waiter that nobody would complete.
  g_prober = nullptr;
  Waiter* w = p->connectivity;
  g_lock.unlock();
  if (w) fsm_completeWaiter(w, 0);
  // The look-up has to be cancelled before its handle is lost with the struct.
  stopResolving(p);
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

// Needs a running prober. The text is not parsed here: an address that cannot be read shows up
// later, when setPermissions fails for each server.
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

// True means that the request was queued, not that the server was valid or its name found.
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
    // The waiter was made but never handed over, so it is completed and waited for here to bring
    // it to its end.
    fsm_completeWaiter(w, -1);
    fsm_wait(w, 0);
    return -1;
  }
  // During a look-up the request is deferred, so this limit can run out before the table is in
  // place.
  return fsm_wait(w, 3000);
}

int tp_discover_connectivity(int lowest, int highest)
{
  Waiter* w = fsm_createWaiter(0);
  g_lock.lock();
  const bool running = g_prober != nullptr;
  Waiter* old = running ? g_prober->connectivity : nullptr;
  // Stored before the message is posted, since the check could otherwise finish before there is a
  // waiter to answer. There is one slot, so a newer call ends the older one with 0.
  if (running) g_prober->connectivity = w;
  g_lock.unlock();
  if (old) fsm_completeWaiter(old, 0);
  if (!running || !post(TURN_PROBER_Discover_Connectivity, RangeReq{lowest, highest})) {
    completeConnectivity(0);
    // Without a prober the waiter was never stored, so completeConnectivity cannot reach it.
    if (!running) {
      fsm_completeWaiter(w, 0);
    }
    return fsm_wait(w, 0);
  }
  return fsm_wait(w, 30000);
}

// Serves both the API and the prober's own resending of a request; the signal decides where it is
// handled. The callback is stored before the message is posted, so it is in place when the test
// reports.
bool send_tp_discover_bandwidth(uint32_t signal, void* user, TpBandwidthResult fn, int bandwidth, int lowest,
                                int highest, int duration, int direct)
{
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_prober || !user || !fn || bandwidth < 32 || highest < lowest || duration == 0) {
      g_log("SIP", G_LOG_LEVEL_WARNING, "%s: input not accepted, bw %d", "send_tp_discover_bandwidth", bandwidth);
      return false;
    }
    g_prober->resultUser = user;
    g_prober->result = fn;
  }
  TpBandwidthReq req{uint16_t(bandwidth), uint16_t(lowest), uint16_t(highest), uint16_t(duration), direct};
  return post(signal, req);
}

bool tp_discover_bandwidth(void* user, TpBandwidthResult fn, int bandwidth, int lowest, int highest, int duration)
{
  return send_tp_discover_bandwidth(TURN_PROBER_Start_Bw_Probing, user, fn, bandwidth, lowest, highest, duration, 0);
}

// Steps of 256 kbps, the target rounded up: 256 gives 1 level, 257 gives 2 and 1000 gives 4.
int tp_level_count(int targetKbps) { return targetKbps <= 256 ? 1 : ((targetKbps - 1) >> 8) + 1; }
int tp_level_duration_ms(int durationSec, int targetKbps) { return durationSec * 1000 / (tp_level_count(targetKbps) + 1); }
int tp_level_kbps(int previousKbps, int targetKbps)
{
  const int next = previousKbps + 256;
  // The last level aims 16 above the target, because the measured rate is rounded down: at 1016
  // kbps, 1015 comes out, which still meets a target of 1000.
  return next > targetKbps ? targetKbps + 16 : next;
}
double tp_loss_percent(unsigned outstanding, unsigned received)
{
  // Guards the division, and treats a level without any packets as lost.
  if (outstanding + received == 0) return 100.0;
  return double(outstanding) / double(outstanding + received) * 100.0;
}
bool tp_level_ends_test(unsigned outstanding, unsigned received, int achievedKbps, int targetKbps)
{
  // In integers: 7 of 100 lost is exactly 7 percent, which is tolerated.
  const uint64_t total = uint64_t(outstanding) + received;
  // With 8 of 100 lost, 800 exceeds 700 and the test ends. A level without packets ends it too, so
  // the test cannot climb on without evidence.
  const bool tooMuchLoss = total == 0 || uint64_t(outstanding) * 100 > total * 7;
  return tooMuchLoss || achievedKbps >= targetKbps;
}
