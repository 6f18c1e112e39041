// The connection handler species: media ports of an allocation opened in the
// embedded socket library, their data passed up and sent, ports freed.
#include "connhandler/connhandler.h"
#include "connhandler/connhandler_ice.h"
#include "connhandlerfunc.h"

#include "sockhandler/sockhandler.h"
#include "sockhandler/socklib.h"
#include "turn_prober/turn_prober_servers.h"
#include "stunclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>
#include <string>

namespace {

// Runs the connection handler as a state machine on the loop thread. Plain functions at the end of
// the code post messages to it; its states hand them to handlers, which drive the embedded socket
// library and hear back through NET signals. A port is opened, optionally given a TURN allocation,
// and then counted in its allocation's list, whose completion tells the user. In relay mode a UDP
// port gets a paired stream leg that carries the allocation. Entries and TURN texts are shared
// with callers on other threads under g_lock, and closing comes before freeing wherever a socket
// is open.
struct ConnHandlerPriv {
  // Must stay the first member: the state-table helpers receive the private data as an untyped
  // pointer, with no offset to this field.
  FsmStateJob state;
  FsmTask* task;
  LogModule* log;
  // Its table holds the TURN contexts that the entries' turn pointers refer to, so those pointers
  // are good no longer than the library.
  SocklibCtx lib;
  ConnSessMap map;
  ConnAllocLists lists;
  NetAddr local;
  int ipVersion;
  uint8_t turnInUse;
  uint8_t tls;
  // Taken from the latest allocation request. When set, ports are opened one after another, and an
  // even-numbered port asks the server for an even relay port.
  uint8_t forcedPairs;
  char turnUser[CONN_SECRET_SIZE];
  char turnPassword[CONN_SECRET_SIZE];
  // Address text of the TURN server. While it is empty turnApplies is false for every port; a
  // serial allocation that succeeds replaces it with the server that answered.
  char turnServer[CONN_TEXT_SIZE];
  char turnServerName[CONN_TEXT_SIZE];
  // 0 while no tick is wanted; a tick that arrives then is ignored.
  uint32_t turnTimer;
  uint32_t keepAliveTimer;
  // The last ports whose relay allocation was released, oldest overwritten.
  struct {
    int port;
    gint64 at;  // monotonic, microseconds
  } releasedTurn[16];
  // Slot that the next release overwrites; wraps to 0 after 15.
  int releasedTurnNext;
};

// The handler's entries and texts are read by callers on other threads
// (send_data, the setters) while the loop thread changes them: both sides
// take this lock, and the handler pointer is cleared under it at destruct.
std::mutex g_lock;
// Callers on other threads must take g_lock first and then test for null, since the handler may be
// gone by the time they get the lock.
ConnHandlerPriv* g_handler = nullptr;

constexpr FsmAddr kSelf{SPEC_connhandler, 0};

ConnHandlerPriv* privOf(FsmTask* task) { return static_cast<ConnHandlerPriv*>(task->privData); }

template <typename T>
T* payload(FsmTask* task) { return static_cast<T*>(fsm_msgData(task->msg)); }

// Queues a message to the handler on behalf of a plain function. The body is copied, so it may
// live on the caller's stack. True means queued and not yet carried out; false means that there is
// no system, no buffer, or that the message was refused.
template <typename T>
bool post(uint32_t signal, const T& body)
{
  GlobData* glob = sys_getGlobData();
  if (!glob) return false;
  MsgBuf* buf = sys_getBuf(glob, kSelf, sizeof(T));
  if (!buf) return false;
  memcpy(fsm_msgData(buf), &body, sizeof(T));
  if (!sys_postMsg(glob, signal, kSelf.specId, kSelf.instance, kSelf.specId, kSelf.instance, buf)) {
    sys_freeBuf(buf);
    return false;
  }
  return true;
}

// For use within a step of the handler. A message that cannot be delivered is dropped and its
// buffer returned, so callers get no word of it.
template <typename T>
void sendTo(FsmTask* task, uint32_t signal, FsmAddr dest, const T& body)
{
  MsgBuf* buf = fsm_getBuf(task, sizeof(T));
  memcpy(fsm_msgData(buf), &body, sizeof(T));
  if (!fsm_sendMsg(task, signal, dest.specId, dest.instance, buf)) fsm_returnMsgBuf(task, buf);
}

// Species 0 with instance 0 stands for no owner. Requests posted by the plain functions without a
// reply address lead to such entries, which report through callbacks.
bool hasOwner(const ConnEntry* e) { return e->owner.specId != 0 || e->owner.instance != 0; }

// A port of the TURN prober uses the relay even when relaying is switched off; other ports need
// their own wish and the configuration's. A server text is required in both cases.
bool turnApplies(const ConnHandlerPriv* p, const ConnEntry* e)
{
  return p->turnServer[0] && ((e->turnWanted && p->turnInUse) || e->owner.specId == SPEC_turn_prober);
}

// The old timer is stopped first, so that a single tick runs however many allocations ask for it.
void restartTurnTick(ConnHandlerPriv* p, FsmTask* task)
{
  if (p->turnTimer) fsm_stopTimer(task, p->turnTimer);
  p->turnTimer = fsm_startTimer(task, 50, CONN_Turn_Timer, 0);
}

void stopTurnTick(ConnHandlerPriv* p, FsmTask* task)
{
  if (p->turnTimer) fsm_stopTimer(task, p->turnTimer);
  // The 0 also marks a tick that is already queued as stale, and Active drops it.
  p->turnTimer = 0;
}

void audit(FsmTask* task, const char* text) { turn_prober_send_audit_log(task, text); }

std::string addrText(const NetAddr& a)
{
  char text[CONN_TEXT_SIZE] = "";
  if (NetAddr_isSet(&a)) NetAddr_toString(&a, true, text, sizeof text);
  return text;
}

// A connection request that waited for the close of its id's old entry goes
// on, from its own sender.
void repostConnectionReq(const CONN_CONNECTION_REQ& req, FsmAddr from)
{
  GlobData* glob = sys_getGlobData();
  MsgBuf* buf = glob ? sys_getBuf(glob, kSelf, sizeof req) : nullptr;
  if (!buf) return;
  memcpy(fsm_msgData(buf), &req, sizeof req);
  // The original sender is put back as the source, because doConnectionReq takes the new
  // connection's owner from it.
  if (!sys_postMsg(glob, CONN_Connection_Req, kSelf.specId, kSelf.instance, from.specId, from.instance, buf))
    sys_freeBuf(buf);
}

// An entry leaves the table (under g_lock): its checks in flight end with it,
// and a request held for its id goes on.
void freeEntry(ConnHandlerPriv* p, int connId)
{
  // Cancelled while the id still names this entry; later the same number could belong to a new
  // port.
  connhandler_ice_cancelChecks(connId);
  ConnEntry* e = conn_sessmap_findByConnId(&p->map, connId);
  // The held request is taken out of the entry before the entry is cleared. Its heap block is then
  // owned here and freed once the repost has copied it.
  CONN_CONNECTION_REQ* held = e ? e->held : nullptr;
  const FsmAddr from = e ? e->heldFrom : FsmAddr{};
  if (e) e->held = nullptr;
  conn_sessmap_free(&p->map, connId);
  // Posted and not run directly: doConnectionReq takes g_lock, which the caller of this function
  // is holding.
  if (held) repostConnectionReq(*held, from);
  g_free(held);
}

// ---- relay legs -------------------------------------------------------------------

// A UDP port relayed over TCP or TLS has a stream leg (connection id + 100000)
// that carries its TURN allocation; the two name each other.
bool isLeg(const ConnEntry* e) { return e->datagram == 0 && e->connId >= CONN_TCP_LEG_OFFSET && e->pairedConnId; }

// Null without a pair, and also when the pair's id no longer names an entry, so callers have to
// test the result.
ConnEntry* pairOf(ConnHandlerPriv* p, const ConnEntry* e)
{
  return e->pairedConnId ? conn_sessmap_findByConnId(&p->map, e->pairedConnId) : nullptr;
}

// The entry whose socket carries the TURN allocation of a port.
ConnEntry* turnSocketOf(ConnHandlerPriv* p, ConnEntry* e)
{
  // For port 5000 with leg 105000 this gives the leg. For the leg itself it gives the leg too,
  // since its pair is a port and no leg.
  ConnEntry* pair = pairOf(p, e);
  return pair && isLeg(pair) ? pair : e;
}

// The port a leg stands for.
ConnEntry* portOf(ConnHandlerPriv* p, ConnEntry* e)
{
  // Leg 105000 gives port 5000; a leg whose port is gone stands for itself.
  ConnEntry* pair = isLeg(e) ? pairOf(p, e) : nullptr;
  return pair ? pair : e;
}

// Received media goes to the data callback, else to the owner.
void passUp(FsmTask* task, ConnEntry* e, const uint8_t* data, size_t length)
{
  // Tested before the copy into the indication's data array.
  if (length > CONN_INPUT_BUF_SIZE) return;
  // Media that came over a leg is reported under its port's id, so the receiver sees one
  // connection whatever path was used.
  const int connId = isLeg(e) ? e->pairedConnId : e->connId;
  // The callback runs within this step and must copy what it wants to keep: the data lies in a
  // receive buffer that is used again afterwards.
  if (e->cb.dataReceived) {
    e->cb.dataReceived(e->dataUser, connId, data, int(length));
  } else if (hasOwner(e)) {
    MsgBuf* buf = fsm_getBuf(task, sizeof(CONN_INCOMING_PACKET_IND));
    auto* ind = static_cast<CONN_INCOMING_PACKET_IND*>(fsm_msgData(buf));
    ind->connId = connId;
    memcpy(ind->data, data, length);
    ind->length = int(length);
    if (!fsm_sendMsg(task, CONN_Incoming_Packet_Ind, e->owner.specId, e->owner.instance, buf))
      fsm_returnMsgBuf(task, buf);
  }
}

// ---- port allocation ---------------------------------------------------------

void setEntryLocal(ConnHandlerPriv* p, ConnEntry* e, int port)
{
  // Without a configured address the port binds to the wildcard, whose family follows ipVersion: 1
  // means IPv6, other values IPv4.
  if (!NetAddr_isSet(&p->local) || NetAddr_isAddrAny(&p->local))
    NetAddr_initAsAny(&e->local, p->ipVersion == 1 ? NET_ADDR_TYPE_IPV6 : NET_ADDR_TYPE_IPV4);
  else
    NetAddr_copy(&e->local, &p->local);
  NetAddr_setIpPort(&e->local, port);
  NetAddr_setProto(&e->local, NET_PROTO_UDP);
}

// Takes an entry for the port number, which is also its connection id, and asks the library to
// listen. The outcome arrives later as NET_Connect_Cnf or NET_Connect_Rej, and the socket's global
// id is not known before that. Null when no entry could be had.
ConnEntry* openPort(ConnHandlerPriv* p, FsmTask* task, const CONN_ALLOCATE_TURN_SOCKET& req, int port,
                    const FsmAddr* owner)
{
  g_lock.lock();
  ConnEntry* e = _conn_sessmap_session_allocate(&p->map, req.allocationId, port, owner, 1, req.lowest, req.highest);
  if (e) {
    e->cb = req.cb;
    e->allocUser = req.context;
    // The data callback gets the allocation's context until doSetDataCb brings a user of its own.
    if (req.cb.dataReceived) e->dataUser = req.context;
    e->direct = req.direct;
    setEntryLocal(p, e, port);
    e->datagram = 1;
  }
  g_lock.unlock();
  if (!e) return nullptr;
  SockOpts opts;
  SockOpts_init(&opts);
  // The library receives straight into the entry, so the entry must outlive the socket. That is
  // why a port is closed first and freed when the close is answered.
  SockOpts_setInputBuffer(&opts, e->input, CONN_INPUT_BUF_SIZE);
  SockOpts_setRecvBufSize(&opts, 65536);
  SockOpts_setSendBufSize(&opts, 131072);
  sockhandler_listen_req(task, kSelf, uint32_t(e->localId), &e->local, &opts);
  return e;
}

// The server keeps a released allocation until its next timer tick, about a
// second at most.
constexpr gint64 kReleasedLatelyUs = 2 * G_USEC_PER_SEC;

// Uses the monotonic clock, so a change of the wall clock cannot stretch the wait. Unused slots
// hold port 0, which matches no real port.
bool releasedLately(const ConnHandlerPriv* p, int port)
{
  const gint64 now = g_get_monotonic_time();
  for (const auto& released : p->releasedTurn)
    if (released.port == port && now - released.at < kReleasedLatelyUs) return true;
  return false;
}

// The server may hold a released allocation a moment longer and refuses a new
// one from the same address (437, allocation mismatch): a free port of the
// range not released lately is taken instead while there is one.
int avoidReleasedLately(ConnHandlerPriv* p, const CONN_ALLOCATE_TURN_SOCKET& req, int port)
{
  // A start port must leave room for those after it: with 4 ports needed and 5010 as the highest,
  // 5007 is the last start that fits, since 5007 + 4 - 1 = 5010.
  const auto fits = [&](int c) { return c > 0 && !releasedLately(p, c) && c + req.portsNeeded - 1 <= req.highest; };
  // Searches on from the port at hand for at most 16 steps, the number of remembered releases, and
  // stops early when a port fits or the range has nothing more to give.
  int candidate = port;
  for (int i = 0; i < int(G_N_ELEMENTS(p->releasedTurn)) && candidate > 0 &&
                  !fits(candidate);
       ++i)
    candidate = connhandler_get_next_unused_conn_id_in_range(req.lowest, req.highest, &p->map, candidate, true);
  // With nothing better the first choice stands. Should the server refuse it, the port is handled
  // like one whose relay allocation failed.
  return fits(candidate) ? candidate : port;
}

// Opens the ports of a request in one go, or with firstOnly just the first, after which
// openOneMorePort continues on each answer. The list is created before a port is opened, because
// the answers look it up by allocation id.
void allocateNow(ConnHandlerPriv* p, FsmTask* task, const CONN_ALLOCATE_TURN_SOCKET& req, bool firstOnly)
{
  fsm_log(p->log, FSM_LOG_DEBUG, "%s state %s: %d ports within the range %d - %d", "UDP_doCONNAllocateTurnSocket",
          fsm_getStateName(task->self), req.portsNeeded, req.lowest, req.highest);
  ConnList* list = connalloc_create(&p->lists, req.allocationId, req.portsNeeded);
  int port = connhandler_get_random_even_port(req.lowest, req.highest, req.portsNeeded);
  if (req.portsNeeded < 1) return;
  // Requests from the plain functions carry the handler's own address as sender. They get no
  // owner, or the handler would send the answers to itself.
  const FsmAddr* owner = task->sender.specId == kSelf.specId ? nullptr : &task->sender;
  int requested = 0;
  const int wanted = firstOnly ? 1 : req.portsNeeded;
  for (int index = 0; index < wanted; ++index) {
    // A port in use is passed over and the search goes on from it; a result below 1 means the
    // range is used up.
    if (!connhandler_port_in_range_and_free(&p->map, port, req.lowest, req.highest))
      port = connhandler_get_next_unused_conn_id_in_range(req.lowest, req.highest, &p->map, port, true);
    // Applied to the start port alone, since the following ones count up from it.
    if (index == 0 && port > 0 && releasedLately(p, port)) port = avoidReleasedLately(p, req, port);
    if (port < 1) {
      fsm_log(p->log, FSM_LOG_WARNING, "%s: no more ports available to satisfy request", "UDP_doCONNAllocateTurnSocket");
      break;
    }
    fsm_log(p->log, FSM_LOG_DEBUG, "%s: allocation id %d, start port = %d, index = %d", "UDP_doCONNAllocateTurnSocket",
            req.allocationId, port, index);
    if (!openPort(p, task, req, port, owner)) {
      fsm_log(p->log, FSM_LOG_WARNING,
              "%s: entry returned from _conn_sessmap_session_allocate is null, dumping in-use entries of session "
              "map...",
              "UDP_doCONNAllocateTurnSocket");
      break;
    }
    ++requested;
    // The neighbour is next, so 5000 and 5001 stay a pair as long as both are free.
    port = port + 1;
  }
  if (requested == 0 || (!firstOnly && requested < req.portsNeeded && port < 1)) {
    if (requested == 0) {
      // Nothing opened: the list (empty) is the answer, the allocation is over. An owner
      // without that callback (the prober) hears a refusal, or it would wait for ever.
      if (req.cb.portsAllocated && req.allocationId > 0) req.cb.portsAllocated(req.context, list);
      else if (owner) sendTo(task, CONN_Connection_Rej, *owner, CONN_CONNECTION_REJ{-1, -1});
      connalloc_remove(&p->lists, req.allocationId);
      // No socket answer will come for this allocation, so the handler tells itself that it is
      // complete; otherwise it would stay in its allocation state.
      MsgBuf* done = fsm_getBuf(task, sizeof(CONN_PORT_ALLOC_COMPLETE));
      fsm_sendQuickSelfMsg(task, CONN_Port_Alloc_Complete, done);
      return;
    }
  }
  // The tick drives the STUN and TURN clients, so it must run before the opened ports ask for
  // their relays.
  if (requested > 0) restartTurnTick(p, task);
  // The list is cut to what was opened: with 4 ports wanted and 3 opened, 3 answers are awaited.
  // Left at 4 the allocation could not complete.
  if (!firstOnly && requested < req.portsNeeded) {
    list->portCount = requested;
    list->missing = requested;
  }
}

void allocConnectionCnf(void* ctx, ConnEntry* e, const char* relay, const char* reflexive)
{
  CONN_CONNECTION_CNF cnf{};
  cnf.connId = e->connId;
  g_strlcpy(cnf.relay, relay, sizeof cnf.relay);
  g_strlcpy(cnf.reflexive, reflexive, sizeof cnf.reflexive);
  sendTo(static_cast<FsmTask*>(ctx), CONN_Connection_Cnf, e->owner, cnf);
}

void allocComplete(void* ctx)
{
  auto* task = static_cast<FsmTask*>(ctx);
  fsm_sendQuickSelfMsg(task, CONN_Port_Alloc_Complete, fsm_getBuf(task, sizeof(CONN_PORT_ALLOC_COMPLETE)));
}

// Records one port's result in its allocation list, with null texts for a port without relay. The
// return value is the number of ports still missing, which is what makes a serial allocation go
// on.
int portAllocResponse(ConnHandlerPriv* p, FsmTask* task, ConnEntry* e, const char* relay, const char* reflexive)
{
  const ConnAllocDone done{allocConnectionCnf, allocComplete, task, p->turnServer};
  return connhandler_handle_port_alloc_response(&p->lists, e, relay, reflexive, &done);
}

// The next port of a serial allocation; with none left the last result
// stands for the missing ones so that the allocation completes.
void openOneMorePort(ConnHandlerPriv* p, FsmTask* task, ConnEntry* last, bool lastFailed)
{
  // The search continues from the last port and is told whether that port failed.
  const int next =
      connhandler_get_next_unused_conn_id_in_range(last->rangeLow, last->rangeHigh, &p->map, last->connId, lastFailed);
  fsm_log(p->log, FSM_LOG_DEBUG, "%s : allocation_id %d, next_conn_id %d", "open_one_more_port", last->allocationId, next);
  // The last entry carries the range, callbacks and context of the allocation, so the request for
  // the next port can be rebuilt from it. The port count stays 0 because openPort does not read
  // it.
  CONN_ALLOCATE_TURN_SOCKET req{};
  req.context = last->allocUser;
  req.allocationId = last->allocationId;
  req.lowest = last->rangeLow;
  req.highest = last->rangeHigh;
  req.direct = last->direct;
  req.cb = last->cb;
  ConnEntry* e = next > 0 ? openPort(p, task, req, next, hasOwner(last) ? &last->owner : nullptr) : nullptr;
  if (e) {
    // A token the server gave with an even relay port claims the neighbouring relay port it
    // reserved, so it has to travel to the next entry before that one asks for its allocation.
    memcpy(e->reservationToken, last->reservationToken, sizeof e->reservationToken);
    return;
  }
  // With two ports still missing the last entry is counted twice: the first call returns 1, the
  // second 0, which ends the loop.
  while (portAllocResponse(p, task, last, nullptr, nullptr) > 0) {
  }
}

// ---- states --------------------------------------------------------------------

void Common(FsmTask* task);
void doTurnAllocateRej(ConnHandlerPriv* p, FsmTask* task, bool serial);
void doPermissionReq(ConnHandlerPriv* p, FsmTask* task);
void Active(FsmTask* task);
void doTcpPacketSend(ConnHandlerPriv* p, FsmTask* task);
void doStartEncryptionReq(ConnHandlerPriv* p, FsmTask* task);
void doSslCnf(ConnHandlerPriv* p, FsmTask* task, bool relay);
void doSslRej(ConnHandlerPriv* p, FsmTask* task, bool relay);
void doWriteAnswer(ConnHandlerPriv* p, FsmTask* task);
void entryClosed(ConnHandlerPriv* p, FsmTask* task, ConnEntry* e);
void streamGone(ConnHandlerPriv* p, FsmTask* task, ConnEntry* e);
void doEnableTurn(ConnHandlerPriv* p, FsmTask* task);
void Portalloc(FsmTask* task);
void SeriAlloc(FsmTask* task);
void TcpRelay(FsmTask* task);

// The position, number and name of a state are what the description functions further down work
// with. The length 5 is written out at each use and has to follow this table.
const FsmStateRow kStates[] = {{0, "Common", Common},
                               {1, "Active", Active},
                               {2, "Portalloc", Portalloc},
                               {3, "SeriAlloc", SeriAlloc},
                               {4, "TcpRelay", TcpRelay}};

void setState(ConnHandlerPriv* p, FsmStateJob s) { fsm_stateTableEnter(kStates, 5, kSelf, &p->state, s); }

void setDataCb(ConnEntry* e, void* user, ConnDataCb data, ConnDataClearedCb cleared)
{
  // The old user hears of the change before the new callback is stored and outside g_lock, so its
  // code may call the plain functions that take that lock.
  if (e->cb.dataCleared) e->cb.dataCleared(e->dataUser, e->connId);
  g_lock.lock();
  e->cb.dataReceived = data;
  e->cb.dataCleared = cleared;
  e->dataUser = user;
  g_lock.unlock();
}

void doSetDataCb(ConnHandlerPriv* p, FsmTask* task)
{
  const auto m = *payload<CONN_SET_DATA_CB>(task);
  ConnEntry* e = conn_sessmap_findByConnId(&p->map, m.connId);
  if (!e) return;
  setDataCb(e, m.user, m.data, m.cleared);
  ConnEntry* pair = e->pairedConnId ? conn_sessmap_findByConnId(&p->map, e->pairedConnId) : nullptr;
  // The leg follows the port without a second notice: its callbacks are copies of the port's, and
  // that user has been told already.
  if (pair) {
    g_lock.lock();
    pair->cb.dataReceived = m.data;
    pair->cb.dataCleared = m.cleared;
    pair->dataUser = m.user;
    g_lock.unlock();
  }
}

void doClearDataCb(ConnHandlerPriv* p, FsmTask* task)
{
  const int connId = *payload<int>(task);
  ConnEntry* e = conn_sessmap_findByConnId(&p->map, connId);
  if (!e) return;
  if (e->cb.dataCleared) e->cb.dataCleared(e->dataUser, e->connId);
  ConnEntry* pair = e->pairedConnId ? conn_sessmap_findByConnId(&p->map, e->pairedConnId) : nullptr;
  // A species that clears the callback by message takes the connection over:
  // its data and events come to that species from now on.
  const bool takeOver = task->sender.specId != kSelf.specId && fsm_verifyAddr(task->globData, task->sender);
  g_lock.lock();
  for (ConnEntry* x : {e, pair}) {
    if (!x) continue;
    if (takeOver) x->owner = task->sender;
    x->cb.dataReceived = nullptr;
    x->cb.dataCleared = nullptr;
    // The data user falls back to the allocation's context, as it was when the port was opened.
    x->dataUser = x->allocUser;
  }
  g_lock.unlock();
}

void doConfig(ConnHandlerPriv* p, FsmTask* task)
{
  const auto* m = payload<CONN_CONFIG_REQ>(task);
  fsm_setLogLevel(p->log, fsm_logLevelFromTrace(task));
  char local[CONN_TEXT_SIZE];
  g_strlcpy(local, m->local, sizeof local);
  g_lock.lock();
  // A text that is no address leads to the wildcard. setEntryLocal then picks the family from
  // ipVersion, not from the IPv6 type set here.
  if (!NetAddr_initFromString(&p->local, local, 0, NET_PROTO_UDP)) NetAddr_initAsAny(&p->local, NET_ADDR_TYPE_IPV6);
  p->ipVersion = m->ipVersion;
  p->turnInUse = m->turnInUse;
  p->tls = m->tls;
  g_strlcpy(p->turnUser, m->user, sizeof p->turnUser);
  g_strlcpy(p->turnPassword, m->password, sizeof p->turnPassword);
  g_lock.unlock();
}

void startKeepAlive(ConnHandlerPriv* p, FsmTask* task)
{
  // One timer serves the whole table, so a start while it is running has no effect.
  if (!p->keepAliveTimer) p->keepAliveTimer = fsm_startTimer(task, 20000, CONN_Non_Ice_Keepalive_Req, 0);
}

void stopKeepAlive(ConnHandlerPriv* p, FsmTask* task)
{
  if (p->keepAliveTimer) fsm_stopTimer(task, p->keepAliveTimer);
  p->keepAliveTimer = 0;
}

// Keeps NAT bindings of bound media ports open without ICE: a Binding
// indication with a fixed transaction id to each port's remote.
void doKeepAlive(ConnHandlerPriv* p, FsmTask* task)
{
  fsm_log(p->log, FSM_LOG_DEBUG, "%s", "connhandler_Common_doCONNNonIceKeepaliveReq");
  // The timer has fired and its id is dead. Cleared here, it lets startKeepAlive arm the next
  // round at the end.
  p->keepAliveTimer = 0;
  // A bare 20-byte STUN header without attributes. An indication asks for no reply, so nothing has
  // to wait for one.
  uint8_t ind[20] = {0x00, 0x11, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 'K', 'e', 'e', 'p', 'a', ' ', 'R', 'T', 'P', 0, 0, 0};
  // The ids are gathered first and g_lock is not held here, since connhandler_send_data takes it
  // for each send and looks the entry up again.
  int ids[CONN_MAX_SESSIONS];
  int n = 0;
  for (int i = 0; i < CONN_MAX_SESSIONS; ++i) {
    const ConnEntry* e = &p->map.conn_sessions[i];
    if (e->inUse && e->datagram == 1 && NetAddr_isSet(&e->remote)) ids[n++] = e->connId;
  }
  for (int i = 0; i < n; ++i) connhandler_send_data(ids[i], nullptr, ind, sizeof ind);
  startKeepAlive(p, task);
}

// A request of the embedded socket library run at once on the loop thread,
// not queued behind this step: what it sends leaves before any media sent
// after it.
template <typename T>
void socklibNow(ConnHandlerPriv* p, FsmTask* task, uint32_t signal, const T& body)
{
  MsgBuf* buf = fsm_getBuf(task, sizeof(T));
  memcpy(fsm_msgData(buf), &body, sizeof(T));
  // Signal and sender are filled in by hand because this message skips the queue.
  buf->signal = signal;
  buf->sendSpec = kSelf.specId;
  buf->sendInd = kSelf.instance;
  // The library takes the buffer over, so it is not returned here.
  SOCKLIB_processMessage(&p->lib, buf);
}

// A peer on loopback is reachable through a relay on this host only.
bool relayReaches(const ConnHandlerPriv* p, const NetAddr& remote)
{
  // A server text that is no numeric address counts as a relay elsewhere, so a loopback peer is
  // then out of reach. A peer that is not on loopback passes whatever the server is.
  NetAddr server;
  NetAddr_init(&server);
  const bool localRelay =
      NetAddr_initFromIPPortString(&server, p->turnServer, NET_PROTO_UDP) && NetAddr_isLoopback(&server);
  return !NetAddr_isLoopback(&remote) || localRelay;
}

// A UDP port with a confirmed relay of its own that no ICE instance steers:
// the media engine gave its peer the relay address, so media must use it.
bool plainRelayedPort(const ConnHandlerPriv* p, const ConnEntry* e)
{
  // A pair is left out because its leg does the relaying. An owner, an ICE instance or a STUN
  // callback is left out because each of them steers permissions and relaying itself.
  return e->datagram == 1 && e->relayed && !e->pairedConnId && e->turn && e->globalId >= 0 &&
         !e->iceOwner.specId && !e->stunIndCb && !hasOwner(e) && turnApplies(p, e);
}

// Stores where a port's media goes and starts the relay steps the new remote needs. A plain
// relayed port has its permission requested before the remote is stored; a port with a stream leg
// has the channel bound on the leg; other relayed ports ask for a permission after the remote is
// set. A text that does not parse changes nothing.
void doBindToRemote(ConnHandlerPriv* p, FsmTask* task)
{
  const auto* m = payload<CONN_BIND_CONN_TO_REMOTE>(task);
  char ip[CONN_TEXT_SIZE];
  g_strlcpy(ip, m->ip, sizeof ip);
  fsm_log(p->log, FSM_LOG_DEBUG, "CONNBindConnToRemote: %d -> ip: %s", m->connId, ip);
  NetAddr remote;
  NetAddr_init(&remote);
  // A negative port means that the text holds address and port together.
  const bool ok = m->port < 0 ? NetAddr_initFromIPPortString(&remote, ip, NET_PROTO_UDP)
                              : NetAddr_initFromString(&remote, ip, m->port, NET_PROTO_UDP);
  if (!ok) {
    fsm_log(p->log, FSM_LOG_WARNING, "CONNBindConnToRemote: %d: bad remote %s", m->connId, ip);
    return;
  }
  // Entries change on this thread only: finding one needs no lock here.
  ConnEntry* e = conn_sessmap_findByConnId(&p->map, m->connId);
  if (!e) return;
  const NetAddr old = e->remote;
  // Address and port both count. Setting the same remote again stores it but asks the server for
  // no new permission.
  const bool changed = !(NetAddr_sameAddr(&old, &remote) && NetAddr_getPort(&old) == NetAddr_getPort(&remote));
  const std::string before = NetAddr_isSet(&old) ? addrText(old) : "invalid";
  // A relayed port without ICE: the permission is asked for and relaying
  // switched on before the remote is set, so no datagram to it leaves
  // around the relay or ahead of its permission; media goes as Send
  // indications until the channel, bound once the permission is there,
  // carries it.
  const bool viaRelay = changed && NetAddr_getPort(&remote) > 1 && plainRelayedPort(p, e) && relayReaches(p, remote);
  if (viaRelay) {
    fsm_log(p->log, FSM_LOG_DEBUG, "%s: Changing binding for conn_id %d from old remote ip %s to NEW remote ip %s:%d",
            "CONNBindConnToRemote", e->connId, before.c_str(), ip, NetAddr_getPort(&remote));
    NET_TURN_CREATEPERMISSION_REQ permission{};
    permission.id = NETId{NET_LOCAL_SOCKET_ID_UNDEF, uint32_t(e->globalId)};
    permission.count = 1;
    permission.peers[0] = remote;
    // The earlier permission was for the earlier remote. With this cleared and the bind marked as
    // pending, doPermissionCnf sends the channel bind once the new permission is confirmed.
    e->permissionCreated = 0;
    e->channelBindPending = 1;
    socklibNow(p, task, NET_Turn_CreatePermission_Req, permission);
    socklibNow(p, task, NET_Turn_Enable, NET_TURN_ENABLE{NETId{NET_LOCAL_SOCKET_ID_UNDEF, uint32_t(e->globalId)}, 1});
  }
  g_lock.lock();
  e->remote = remote;
  e->remoteSet = 1;
  // The leg takes the peer's address in place of the server's, because doPermissionCnf binds the
  // channel to the remote of the entry whose socket answered, and that is the leg.
  if (e->pairedConnId) {
    ConnEntry* pair = conn_sessmap_findByConnId(&p->map, e->pairedConnId);
    if (pair) pair->remote = remote;
  }
  g_lock.unlock();
  startKeepAlive(p, task);
  if (viaRelay) return;
  ConnEntry* leg = turnSocketOf(p, e);
  if (leg != e && NetAddr_getPort(&remote) > 1) {
    // A relay over TCP or TLS binds a channel to the remote once the
    // permission is there: media then goes out as ChannelData.
    leg->channelBindPending = 1;
    if (leg->permissionCreated) {
      fsm_log(p->log, FSM_LOG_DEBUG, "%s: calling fsm_TurnChannelBind, since tcp_entry->pending_channel_bind",
              "CONNBindConnToRemote");
      // Cleared before the bind goes out, so that a later permission answer does not send it
      // again.
      leg->channelBindPending = 0;
      sockhandler_turn_channel_bind_req(task, kSelf, uint32_t(leg->globalId), &remote);
    }
  }
  if (e->channelBindPending && e->permissionCreated) {
    fsm_log(p->log, FSM_LOG_DEBUG, "%s: binding turn channel for conn_id %d to remote %s:%d", "CONNBindConnToRemote", e->connId,
            ip, NetAddr_getPort(&remote));
    e->channelBindPending = 0;
    sockhandler_turn_channel_bind_req(task, kSelf, uint32_t(e->globalId), &remote);
    return;
  }
  // No permission is needed for a port without relay, cannot be asked for without a socket, and is
  // there already for an unchanged remote.
  if (!turnApplies(p, e) || leg->globalId < 0 || !changed) return;
  // A loopback peer cannot be reached through a relay elsewhere; through a
  // relay on this host it can.
  if (!relayReaches(p, remote)) {
    fsm_log(p->log, FSM_LOG_DEBUG, "Loopback Address, don't bind");
    return;
  }
  fsm_log(p->log, FSM_LOG_DEBUG, "%s: Changing binding for conn_id %d from old remote ip %s to NEW remote ip %s:%d",
          "CONNBindConnToRemote", e->connId, before.c_str(), ip, NetAddr_getPort(&remote));
  // Asked for on the leg's socket when there is a leg, since the allocation belongs to that
  // socket.
  sockhandler_turn_create_permission_req(task, kSelf, uint32_t(leg->globalId), 1, &remote);
}

void doSetTos(ConnHandlerPriv* p, FsmTask* task)
{
  const auto* m = payload<CONN_SET_TOS>(task);
  ConnEntry* e = conn_sessmap_findByConnId(&p->map, m->connId);
  if (!e || e->globalId < 0) {
    fsm_log(p->log, FSM_LOG_WARNING, "connhandler_Common_doCONNSetTos failed, since connection for %d could not be found",
            m->connId);
    return;
  }
  SOCKLIB_SetTos(&p->lib, uint32_t(e->globalId), m->tos);
}

// Starts the release of one entry and leaves it in the table; entryClosed or legGone frees it when
// the close is confirmed. A port with a leg waits for the leg. An entry with a TURN allocation
// gives that back first, and doTurnReleaseAnswer then closes the socket. The rest are closed at
// once.
void releasePort(ConnHandlerPriv* p, FsmTask* task, ConnEntry* e)
{
  ConnEntry* pair = pairOf(p, e);
  if (e->datagram == 1 && pair && isLeg(pair)) {
    // The port closes after its relay leg, so that its number (and the leg's)
    // is not taken again while the leg's allocation is being released.
    e->releasePending = 1;
  } else if (e->globalId >= 0 && (e->channelBound || (turnApplies(p, e) && e->turn))) {
    e->releasePending = 1;
    // Noted when the release is asked for, under the connection id, which for a media port is its
    // number. releasedLately looks it up when that number is about to be used again.
    p->releasedTurn[p->releasedTurnNext] = {e->connId, g_get_monotonic_time()};
    p->releasedTurnNext = (p->releasedTurnNext + 1) % int(G_N_ELEMENTS(p->releasedTurn));
    sockhandler_turn_release_req(task, kSelf, uint32_t(e->globalId));
  } else {
    // A stream whose socket fails before the close is answered has its release.
    if (e->own && e->datagram == 0) e->releasePending = 1;
    sockhandler_close_req(task, kSelf, uint32_t(e->localId));
  }
  // A leg stays silent: its callbacks are copies of its port's, and the same user would hear
  // twice.
  if (e->cb.dataCleared && !isLeg(e)) e->cb.dataCleared(e->dataUser, e->connId);
}

void doReleasePort(ConnHandlerPriv* p, FsmTask* task)
{
  const auto* m = payload<CONN_RELEASE_PORT_REQ>(task);
  fsm_log(p->log, FSM_LOG_DEBUG, "%s: allocation_id %d", "connhandler_Common_doCONNReleasePortReq", m->allocationId);
  ConnEntry* e = conn_sessmap_findByConnId(&p->map, m->port);
  // Id and allocation must both match, so a port number that another allocation has taken
  // meanwhile is left alone.
  if (!e || e->allocationId != m->allocationId) return;
  ConnEntry* leg = pairOf(p, e);
  releasePort(p, task, e);
  // The port merely waits after its own release; it is the end of the leg, in legGone, that closes
  // it.
  if (leg && isLeg(leg)) releasePort(p, task, leg);
}

// Last stop for signals the other states leave over: SeriAlloc and Portalloc fall back to Active,
// Active and TcpRelay to this function, and what is unknown here is offered to the ICE work before
// it counts as unexpected.
void Common(FsmTask* task)
{
  ConnHandlerPriv* p = privOf(task);
  switch (task->signal) {
    case NET_Connect_Req:
    case NET_Close_Req:
    case NET_Write_Req:
    case NET_Read_Res:
    case NET_Accept_Res:
    case NET_SetSockOpts_Req:
    case NET_Ssl_Req:
    case NET_Turn_Allocate_Req:
    case NET_Turn_CreatePermission_Req:
    case NET_Turn_Enable:
    case NET_Turn_ChannelBind_Req:
    case NET_Turn_Release_Req: {
      MsgBuf* msg = task->msg;
      // The library keeps the message beyond this step, so the state machine must not free it.
      fsm_keepMsgBuf(task);
      SOCKLIB_processMessage(&p->lib, msg);
      break;
    }
    case CONN_Release_Port_Req: doReleasePort(p, task); break;
    case NET_Turn_Allocate_Rej: doTurnAllocateRej(p, task, false); break;
    case CONN_Config_Req: doConfig(p, task); break;
    case CONN_TCP_Relay_Mode_On:
    case CONN_TCP_Relay_Mode_OFF:
      // The mode decides how later messages are handled. Ports already open are neither closed nor
      // given a leg by the change.
      setState(p, task->signal == CONN_TCP_Relay_Mode_On ? TcpRelay : Active);
      if (task->sender.specId != kSelf.specId) sendTo(task, CONN_TCP_Mode_CNF, task->sender, 0);
      break;
    case CONN_Set_Peer_Turn_Permission_Req: doPermissionReq(p, task); break;
    case CONN_Bind_Conn_To_Remote: doBindToRemote(p, task); break;
    case CONN_Non_Ice_Keepalive_Req: doKeepAlive(p, task); break;
    case CONN_Set_Data_Cb: doSetDataCb(p, task); break;
    case CONN_Clear_Data_Cb: doClearDataCb(p, task); break;
    case CONN_Set_Tos: doSetTos(p, task); break;
    case CONN_Set_Comp_Id: {
      // The body is two ints: connection id, then component.
      const int* m = payload<int>(task);
      ConnEntry* e = conn_sessmap_findByConnId(&p->map, m[0]);
      // ICE names its ports at its start: its checks may arrive before ours.
      if (e && task->sender.specId == SPEC_ice_fsm) e->iceOwner = task->sender;
      if (e) e->componentId = m[1];
      else fsm_log(p->log, FSM_LOG_WARNING, "%s: trying to set component Id on unknown entry (%d)", "connhandler_doCONNSetCompId", m[0]);
      break;
    }
    case NET_SetSockOpts_Cnf:
    case CONN_Connection_Terminate_Cnf:
    case CONN_TCP_Mode_CNF:
    case CONN_Enable_Turn_Cnf:
      break;
    default:
      if (!connhandler_ice_handle(task, &p->lib, &p->map, p->log)) fsm_unexpectedMsg(task, task->msg);
      break;
  }
}

// A socket is open, and what follows depends on the entry. A reopened port just takes its new
// socket id, a connection with a waiting owner is confirmed, a port that wants a relay asks for
// its allocation and is counted on that answer, and the rest are counted at once.
void doConnectCnf(ConnHandlerPriv* p, FsmTask* task, bool serial)
{
  const auto* m = payload<NET_CONNECT_CNF>(task);
  // Looked up by local id, the one name both sides have used since before the socket existed. The
  // global id becomes known with this message.
  ConnEntry* e = conn_sessmap_findByLocalId(&p->map, int(m->id.dwLocal));
  if (!e) {
    fsm_log(p->log, FSM_LOG_WARNING, "got connhandler NET_Connet_Cnf for unknown entry");
    return;
  }
  g_lock.lock();
  conn_sessmap_setGlobalId(e, int(m->id.dwGlobal));
  g_lock.unlock();
  // The port was reported to its user when it was first opened, so it must not be counted in the
  // list again.
  if (e->reopen) {
    e->reopen = 0;
    return;
  }
  if (serial) fsm_log(p->log, FSM_LOG_DEBUG, "%s : allocation id %d", "connhandler_SeriAlloc_doNETConnectCnf", e->allocationId);
  if (!e->cb.portsAllocated && !e->turnWanted && hasOwner(e)) {
    CONN_CONNECTION_CNF cnf{};
    cnf.connId = e->connId;
    sendTo(task, CONN_Connection_Cnf, e->owner, cnf);
    return;
  }
  if (e->turnWanted && turnApplies(p, e)) {
    if (NetAddr_isSet(&p->local) && !NetAddr_isAddrAny(&p->local)) {
      g_lock.lock();
      NetAddr_copyWithPortProto(&e->local, &p->local, e->connId, NET_PROTO_UDP);
      g_lock.unlock();
    }
    // In a forced pair the even port leads: 5000 asks for an even relay port, and 5001 then
    // presents the token that came with the answer.
    const bool evenPort = p->forcedPairs && e->connId % 2 == 0;
    // Points into the library's table at the socket's index, so it means this port's allocation
    // just as long as the socket id is in use.
    e->turn = &p->lib.map.entries[e->globalId].turn;
    sockhandler_turn_allocate_req(task, kSelf, uint32_t(e->globalId), p->turnServer, p->turnUser, p->turnPassword,
                                  false, evenPort, e->reservationToken[0], e->reservationToken[1], false);
    return;
  }
  const int missing = portAllocResponse(p, task, e, nullptr, nullptr);
  if (serial && missing > 0) openOneMorePort(p, task, e, false);
}

void doTurnAllocateCnf(ConnHandlerPriv* p, FsmTask* task, bool serial)
{
  const auto* m = payload<NET_TURN_ALLOCATE_CNF>(task);
  ConnEntry* e = conn_sessmap_findByGlobalId(&p->map, int(m->id.dwGlobal));
  if (!e) return;
  const std::string relay = addrText(m->relayed), reflexive = addrText(m->reflexive);
  // Kept in the entry because openOneMorePort hands it on to the next port of the series.
  e->reservationToken[0] = m->token[0];
  e->reservationToken[1] = m->token[1];
  e->relayed = 1;
  if (serial) {
    g_lock.lock();
    // The server that answered may be another than the configured one after a redirect. The rest
    // of the series has to go there, since a reservation token means nothing to a different
    // server.
    g_strlcpy(p->turnServer, addrText(m->server).c_str(), sizeof p->turnServer);
    g_lock.unlock();
  }
  const int missing = portAllocResponse(p, task, e, relay.c_str(), reflexive.c_str());
  if (serial && missing > 0) openOneMorePort(p, task, e, false);
}

// A refused relay does not close the port: it is reported without a relay address and stays open
// for direct media. In a serial allocation the next port is then opened.
void doTurnAllocateRej(ConnHandlerPriv* p, FsmTask* task, bool serial)
{
  const auto* m = payload<NET_ID_ONLY>(task);
  ConnEntry* e = conn_sessmap_findByGlobalId(&p->map, int(m->id.dwGlobal));
  if (!e) return;
  char notice[256];
  if (NetAddr_isSet(&e->remote))
    snprintf(notice, sizeof notice, "Turn allocation FAILED for conn %d, to %s", e->connId, addrText(e->remote).c_str());
  else
    snprintf(notice, sizeof notice, "Turn allocation FAILED for conn %d, server: %s", e->connId, p->turnServer);
  audit(task, notice);
  fsm_log(p->log, FSM_LOG_WARNING, "%s: conn_id: %d", "connhandler_doNETTurnAllocateRej", e->connId);
  // turnApplies is false for the port from here on, unless the prober owns it, so later binds ask
  // for no permission.
  if (serial) e->turnWanted = 0;
  const int missing = portAllocResponse(p, task, e, nullptr, nullptr);
  if (serial && missing > 0) openOneMorePort(p, task, e, true);
}

void doPermissionCnf(ConnHandlerPriv* p, FsmTask* task)
{
  const auto* m = payload<NET_ID_ONLY>(task);
  ConnEntry* e = conn_sessmap_findByGlobalId(&p->map, int(m->id.dwGlobal));
  if (!e) return;
  // Both entries are marked because both flags are read: doBindToRemote looks at the leg's,
  // doChannelBindReq at the port's.
  ConnEntry* port = portOf(p, e);
  e->permissionCreated = 1;
  port->permissionCreated = 1;
  // A bind that was wanted before the permission existed is sent now, provided there is a remote
  // to bind to.
  if (e->channelBindPending && NetAddr_getPort(&e->remote) > 1) {
    fsm_log(p->log, FSM_LOG_DEBUG, "%s: calling fsm_TurnChannelBind", "connhandler_doNETTurnCreatePermissionCnf");
    e->channelBindPending = 0;
    sockhandler_turn_channel_bind_req(task, kSelf, uint32_t(e->globalId), &e->remote);
  }
  // ICE goes first as the receiver, since doPermissionReq records the asking instance there.
  const FsmAddr to = port->iceOwner.specId ? port->iceOwner : port->owner;
  if (to.specId) sendTo(task, CONN_Set_Peer_Turn_Permission_Cnf, to, port->connId);
}

void doPermissionReq(ConnHandlerPriv* p, FsmTask* task)
{
  const auto* m = payload<CONN_SET_PEER_TURN_PERMISSION_REQ>(task);
  ConnEntry* e = conn_sessmap_findByConnId(&p->map, m->connId);
  if (!e) return;
  // Recorded before the request goes out, because doPermissionCnf finds the receiver of its answer
  // here.
  e->iceOwner = task->sender;
  const ConnEntry* s = turnSocketOf(p, e);
  if (!turnApplies(p, e) || s->globalId < 0 || m->count < 1) {
    sendTo(task, CONN_Set_Peer_Turn_Permission_Rej, task->sender, e->connId);
    return;
  }
  // One request takes at most 12 peers: of 15 given, the first 12 are used.
  const uint32_t count = uint32_t(m->count > 12 ? 12 : m->count);
  sockhandler_turn_create_permission_req(task, kSelf, uint32_t(s->globalId), count, m->peers);
}

void doChannelBindReq(ConnHandlerPriv* p, FsmTask* task)
{
  const auto* m = payload<CONN_CHANNEL_BIND_REQ>(task);
  ConnEntry* e = conn_sessmap_findByConnId(&p->map, m->connId);
  if (!e) return;
  // The port's own remote is the default and a peer text in the request replaces it; a text that
  // does not parse ends the request.
  NetAddr peer = e->remote;
  char text[CONN_TEXT_SIZE];
  g_strlcpy(text, m->peer, sizeof text);
  if (text[0] && !NetAddr_initFromIPPortString(&peer, text, NET_PROTO_UDP)) return;
  const std::string shown = addrText(peer);
  if (!e->permissionCreated) {
    // The server takes channel binds after the permission, so the wish is noted and
    // doPermissionCnf carries it out.
    if (NetAddr_getPort(&peer) > 1) e->channelBindPending = 1;
    else fsm_log(p->log, FSM_LOG_DEBUG, "Don't bind(pending) conn_id %d to remote %s, invalid port", e->connId, shown.c_str());
    return;
  }
  if (NetAddr_getPort(&peer) <= 1) {
    fsm_log(p->log, FSM_LOG_DEBUG, "Don't bind conn_id %d to remote %s, invalid port", e->connId, shown.c_str());
    return;
  }
  fsm_log(p->log, FSM_LOG_DEBUG, "%s: binding conn_id %d to remote %s", "connhandler_doCONNChannelBindReq", e->connId,
          shown.c_str());
  sockhandler_turn_channel_bind_req(task, kSelf, uint32_t(e->globalId), &peer);
}

// Confirmed or refused, the allocation is over, and the socket is closed if the release was the
// first half of closing the port. When just the allocation was given up, releasePending is 0 and
// the socket stays.
void doTurnReleaseAnswer(ConnHandlerPriv* p, FsmTask* task)
{
  const auto* m = payload<NET_ID_ONLY>(task);
  ConnEntry* e = conn_sessmap_findByGlobalId(&p->map, int(m->id.dwGlobal));
  if (e && e->releasePending) sockhandler_close_req(task, kSelf, uint32_t(e->localId));
}

// A media port the system refuses (held by another process) gives way to the
// next free port of the allocation's range of the same parity, so the pairs
// keep their even RTP port; the allocation fails only when none is left.
bool retryBusyPort(ConnHandlerPriv* p, FsmTask* task, ConnEntry* e)
{
  // Connections of their own are created with the range 0 to 0 and fail this test, so they keep
  // the number they asked for or fail with it.
  if (e->datagram != 1 || e->allocationId <= 0 || e->rangeLow < 1 || e->rangeHigh < e->rangeLow) return false;
  // Every port of that parity in the range tried once: the range has none.
  const uint32_t sameParity = uint32_t(e->rangeHigh - e->rangeLow) / 2 + 1;
  // A range of 5000 to 5010 has 10 / 2 + 1 = 6 ports of one parity. When the sixth is refused,
  // bindFailures is 5 and the search ends.
  if (e->bindFailures + 1 >= sameParity) return false;
  const int next =
      connhandler_get_next_unused_conn_id_in_range(e->rangeLow, e->rangeHigh, &p->map, e->connId, true);
  if (next < 1 || next == e->connId) return false;
  fsm_log(p->log, FSM_LOG_WARNING, "%s: port %d refused by the system, allocation %d tries port %d",
          "connhandler_handle_connect_rej", e->connId, e->allocationId, next);
  CONN_ALLOCATE_TURN_SOCKET req{};
  req.context = e->allocUser;
  req.allocationId = e->allocationId;
  req.lowest = e->rangeLow;
  req.highest = e->rangeHigh;
  req.direct = e->direct;
  req.cb = e->cb;
  // Copied by value, together with the values around it, because freeEntry clears the entry before
  // openPort needs them.
  const FsmAddr owner = e->owner;
  const bool owned = hasOwner(e);
  const uint32_t failures = e->bindFailures + 1;
  uint32_t token[2];
  memcpy(token, e->reservationToken, sizeof token);
  const int failed = e->connId;
  g_lock.lock();
  // The old entry goes before the next port is opened, so its slot is there even in a full table.
  freeEntry(p, failed);
  g_lock.unlock();
  ConnEntry* again = openPort(p, task, req, next, owned ? &owner : nullptr);
  if (!again) return false;
  // The count moves along, so that the limit covers the whole chain of retries and not a single
  // port.
  again->bindFailures = failures;
  memcpy(again->reservationToken, token, sizeof token);
  return true;
}

// Tries another port first. With none left, a media port is reported to its allocation as failed,
// an owner is refused, and the entry goes at once, since a socket that did not open brings no
// close answer.
void doConnectRej(ConnHandlerPriv* p, FsmTask* task, bool serial)
{
  const auto* m = payload<NET_CONNECT_REJ>(task);
  ConnEntry* e = conn_sessmap_findByLocalId(&p->map, int(m->id.dwLocal));
  if (!e) {
    fsm_log(p->log, FSM_LOG_WARNING, "%s: unable to find connection, so not freed %ld, %d", "connhandler_handle_connect_rej",
            long(m->id.dwLocal), int(m->reason));
    return;
  }
  if (e->reopen) {
    fsm_log(p->log, FSM_LOG_ERROR, "%s: unable to reopen socket for port %d", "connhandler_handle_connect_rej", e->connId);
    return;
  }
  // Kept aside because the entry's own id is -1 while the failure is reported, and the entry has
  // to be freed under its real number.
  const int connId = e->connId;
  if (retryBusyPort(p, task, e)) return;
  if (e->datagram == 1 || e->cb.portsAllocated) {
    // A port that cannot be bound, with no other left in its range, ends the
    // allocation with what it has.
    e->connId = -1;
    portAllocResponse(p, task, e, nullptr, nullptr);
    e->connId = connId;
    fsm_log(p->log, FSM_LOG_DEBUG, "connhandler_Active_doNETConnectRej: conn_id %d", connId);
    (void)serial;
  }
  if (hasOwner(e)) sendTo(task, CONN_Connection_Rej, e->owner, CONN_CONNECTION_REJ{-1, -1});
  g_lock.lock();
  freeEntry(p, connId);
  g_lock.unlock();
}

void doReadInd(ConnHandlerPriv* p, FsmTask* task)
{
  const auto* m = payload<NET_READ_IND>(task);
  ConnEntry* e = conn_sessmap_findByGlobalId(&p->map, int(m->id.dwGlobal));
  if (!e) {
    fsm_log(p->log, FSM_LOG_DEBUG, "connhandler_Active_doNETReadInd could not find socket owner, so throwing away packet");
  } else if (m->offset <= CONN_INPUT_BUF_SIZE && m->length <= CONN_INPUT_BUF_SIZE - m->offset) {
    // The offset was tested before the length, so the subtraction in the second test cannot wrap
    // below zero.
    passUp(task, e, e->input + m->offset, m->length);
  }
  // The read is answered on both paths, an unknown socket included, and after passUp is done with
  // the buffer, since new data may land there from then on.
  sockhandler_read_res(task, kSelf, m->id.dwGlobal);
}

// Starts the release of the allocation's entries, legs among them, because a leg shares its port's
// allocation id. The done callback runs once, if there was an entry at all, and means that the
// release has begun; the sockets close later.
void doTerminate(ConnHandlerPriv* p, FsmTask* task)
{
  const auto* m = payload<CONN_CONNECTION_TERMINATE_REQ>(task);
  fsm_log(p->log, FSM_LOG_DEBUG, "connhandler_Active_doCONNConnectionTerminate: %d", m->allocationId);
  void* lastUser = nullptr;
  bool matched = false;
  for (int i = 0; i < CONN_MAX_SESSIONS; ++i) {
    ConnEntry* e = &p->map.conn_sessions[i];
    if (!e->inUse || e->allocationId != m->allocationId) continue;
    matched = true;
    lastUser = e->allocUser;
    releasePort(p, task, e);
  }
  if (matched && m->done) m->done(lastUser, m->allocationId);
  if (conn_sessmap_count(&p->map, -1) == 0)
  {
    fsm_log(p->log, FSM_LOG_DEBUG, "connhandler_Active_doCONNConnectionTerminate: all connections are freed! :-)");
    stopTurnTick(p, task);
  }
}

// An allocation id of -1 counts the whole table. As long as one entry is left, its retransmissions
// and its NAT binding may still need the timers.
void stopTimersWhenIdle(ConnHandlerPriv* p, FsmTask* task)
{
  if (conn_sessmap_count(&p->map, -1) == 0) {
    stopTurnTick(p, task);
    stopKeepAlive(p, task);
  }
}

// A relay leg is gone (closed, or its stream failed): the entry goes quietly,
// its port reports for both. A port waiting for its leg closes now; in relay
// mode any port closes with its leg, since nothing else carries its media.
void legGone(ConnHandlerPriv* p, FsmTask* task, ConnEntry* leg, bool relayMode)
{
  ConnEntry* port = pairOf(p, leg);
  g_lock.lock();
  // Cut before the leg is freed, so that the port does not go on naming an id that a later leg
  // could take.
  if (port) port->pairedConnId = 0;
  freeEntry(p, leg->connId);
  g_lock.unlock();
  if (port && port->datagram == 1 && (port->releasePending || relayMode)) {
    // A port already in release has had its user told by releasePort. One that loses its leg
    // unexpectedly has not, so that is done here.
    if (!port->releasePending) {
      fsm_log(p->log, FSM_LOG_DEBUG, "%s: leg of conn_id %d closed, closing the port too", "connhandler_TcpRelay_doNETCloseCnf",
              port->connId);
      port->releasePending = 1;
      if (port->cb.dataCleared) port->cb.dataCleared(port->dataUser, port->connId);
    }
    sockhandler_close_req(task, kSelf, uint32_t(port->localId));
  }
  stopTimersWhenIdle(p, task);
}

void doCloseCnf(ConnHandlerPriv* p, FsmTask* task, bool relayMode)
{
  const auto* m = payload<NET_ID_ONLY>(task);
  ConnEntry* e = conn_sessmap_findByLocalId(&p->map, int(m->id.dwLocal));
  if (!e) {
    fsm_log(p->log, FSM_LOG_WARNING, "could not find entry when receiving Net_Close_Cnf in connhandler");
    return;
  }
  // Told by its id and not by isLeg: dropLeg clears the pair of an opened leg, and that leg must
  // still end as a leg when its close arrives.
  if (e->datagram == 0 && e->connId >= CONN_TCP_LEG_OFFSET) {
    legGone(p, task, e, relayMode);
    return;
  }
  // In relay mode a port's close also closes its leg (its allocation first).
  ConnEntry* leg = relayMode ? pairOf(p, e) : nullptr;
  if (leg && isLeg(leg)) {
    g_lock.lock();
    // The pair is cut on both sides first, so that the leg's own close finds no port to close
    // again.
    e->pairedConnId = 0;
    leg->pairedConnId = 0;
    g_lock.unlock();
    if (!leg->releasePending) {
      leg->releasePending = 1;
      // With an allocation the socket is closed in a second step, by doTurnReleaseAnswer, which
      // goes by the releasePending set above.
      if (leg->globalId >= 0 && leg->turn) sockhandler_turn_release_req(task, kSelf, uint32_t(leg->globalId));
      else sockhandler_close_req(task, kSelf, uint32_t(leg->localId));
    }
  }
  entryClosed(p, task, e);
}

// A connection's socket is closed: its owner has the release it asked for and
// the entry goes.
void entryClosed(ConnHandlerPriv* p, FsmTask* task, ConnEntry* e)
{
  const FsmAddr to = e->iceOwner.specId ? e->iceOwner : e->owner;
  if (e->replaced) {
    // Closed for a new request under its id: nobody asked for this release.
    g_lock.lock();
    freeEntry(p, e->connId);
    g_lock.unlock();
    stopTimersWhenIdle(p, task);
    return;
  }
  if (to.specId) sendTo(task, CONN_Connection_Terminate_Cnf, to, CONN_PORT_ALLOC_COMPLETE{});
  // Read before the entry is freed, since the callback at the end still needs these values.
  const int allocationId = e->allocationId, connId = e->connId;
  // Counts the allocation's entries without legs but with this one, which is still in the table.
  // Fewer than 2 therefore means that this is the last port.
  int left = 0;
  for (int i = 0; i < CONN_MAX_SESSIONS; ++i) {
    const ConnEntry* x = &p->map.conn_sessions[i];
    if (x->inUse && x->allocationId == allocationId && !(x->datagram == 0 && x->connId >= CONN_TCP_LEG_OFFSET)) ++left;
  }
  const ConnPortFreedCb freed = e->cb.portFreed;
  void* user = e->allocUser;
  g_lock.lock();
  freeEntry(p, connId);
  g_lock.unlock();
  // Called when the entry is gone and g_lock released, so the callback may use the plain functions
  // and ask for the same port again.
  if (freed) freed(user, allocationId, connId, left < 2);
  else fsm_log(p->log, FSM_LOG_DEBUG, "alloc_conn_free_cb is NULL");
  stopTimersWhenIdle(p, task);
}

void doExcptInd(ConnHandlerPriv* p, FsmTask* task)
{
  const auto* m = payload<NET_EXCPT_IND>(task);
  ConnEntry* e = conn_sessmap_findByGlobalId(&p->map, int(m->id.dwGlobal));
  if (!e) {
    fsm_log(p->log, FSM_LOG_ERROR, "connhandler unable to find entry in NETExcptInd");
    return;
  }
  fsm_log(p->log, FSM_LOG_DEBUG, "conn %d, connhandler_Active_doNETExcptInd: %d for dwGlobal %ld", e->connId, int(m->code),
          long(m->id.dwGlobal));
  if (e->datagram == 1) {
    // An allocated media port is opened again on the same number.
    fsm_log(p->log, FSM_LOG_DEBUG, "connhandler Exception -> REPOENING conn %d", e->connId);
    // Tells doConnectCnf that the coming answer brings a new socket for a port already reported,
    // and doConnectRej that it is no new allocation that failed.
    e->reopen = 1;
    SockOpts opts;
    SockOpts_init(&opts);
    SockOpts_setInputBuffer(&opts, e->input, CONN_INPUT_BUF_SIZE);
    SockOpts_setRecvBufSize(&opts, 65536);
    SockOpts_setSendBufSize(&opts, 131072);
    // The close goes out before the listen, because the new socket binds to the same address and
    // port.
    sockhandler_close_req(task, kSelf, uint32_t(e->localId));
    sockhandler_listen_req(task, kSelf, uint32_t(e->localId), &e->local, &opts);
  } else if (e->own) {
    streamGone(p, task, e);
  } else if (hasOwner(e)) {
    sendTo(task, CONN_Excpt_Ind, e->owner, CONN_CONNECTION_REJ{e->connId, 0});
  }
}

// The library has closed a failed stream of a connection of its own. Released
// already: that release is done. Else the owner learns of the loss. Either way
// the entry goes with its socket, so that its id can be accepted or opened
// again (an accepted connection's id was refused while the dead entry held it).
void streamGone(ConnHandlerPriv* p, FsmTask* task, ConnEntry* e)
{
  // The owner asked for the release before the stream failed, so it gets the ordinary release
  // answer and no report of a loss.
  if (e->releasePending) {
    entryClosed(p, task, e);
    return;
  }
  if (hasOwner(e)) sendTo(task, CONN_Excpt_Ind, e->owner, CONN_CONNECTION_REJ{e->connId, 0});
  g_lock.lock();
  freeEntry(p, e->connId);
  g_lock.unlock();
  stopTimersWhenIdle(p, task);
}

// ---- connections of their own -----------------------------------------------------

void doConnectionReq(ConnHandlerPriv* p, FsmTask* task, bool relayMode)
{
  // An id names one entry, so an old entry under it is settled first. A datagram client is dropped
  // at once; another entry is closed, and the request waits in it until freeEntry posts it again.
  const auto m = *payload<CONN_CONNECTION_REQ>(task);
  const bool server = m.server != 0;
  ConnEntry* old = conn_sessmap_findByConnId(&p->map, m.connId);
  if (relayMode) {
    fsm_log(p->log, FSM_LOG_DEBUG, "%s: %d, %s on port %d", "connhandler_TcpRelay_doCONNConnectionReq", m.connId,
            server ? "server socket" : "client socket", m.localPort);
    // Only listening sockets while the media is relayed; an id still in use
    // is refused, one whose entry is closing waits for the close.
    if (!server || (old && !old->releasePending)) return;
  } else {
    fsm_log(p->log, FSM_LOG_DEBUG, "%s: allocation id %d, %s on port %d", "connhandler_Active_doCONNConnectionReq", m.connId,
            server ? "server socket" : "client socket", m.localPort);
    // A datagram client has no socket: nothing to close or wait for.
    if (old && old->own && old->datagram == 1 && !old->server) {
      g_lock.lock();
      freeEntry(p, m.connId);
      g_lock.unlock();
      old = nullptr;
    } else if (old && !old->releasePending) {
      // Its socket goes first (its relay released, then closed), quietly.
      old->replaced = 1;
      old->releasePending = 1;
      if (old->globalId >= 0 && old->turn) sockhandler_turn_release_req(task, kSelf, uint32_t(old->globalId));
      else sockhandler_close_req(task, kSelf, uint32_t(old->localId));
    }
  }
  if (old) {
    // The new socket has the old one's local id: opened before the old close
    // is confirmed, that confirmation would end the new entry.
    fsm_log(p->log, FSM_LOG_INFO, "%s: connection %d is closing, the new request waits for its close",
            "connhandler_doCONNConnectionReq", m.connId);
    // A further request for the same id while one is waiting overwrites it in the same block, so
    // the latest one is carried out.
    if (!old->held) old->held = static_cast<CONN_CONNECTION_REQ*>(g_malloc(sizeof(CONN_CONNECTION_REQ)));
    *old->held = m;
    old->heldFrom = task->sender;
    return;
  }
  const FsmAddr* owner = task->sender.specId == kSelf.specId ? nullptr : &task->sender;
  g_lock.lock();
  // The connection id doubles as allocation id. The empty range keeps retryBusyPort from moving
  // the connection to another port.
  ConnEntry* e = _conn_sessmap_session_allocate(&p->map, m.connId, m.connId, owner, 0, 0, 0);
  if (e) {
    e->datagram = m.stream ? 0 : 1;
    e->server = m.server;
    e->own = 1;
    e->cb = m.cb;
    setEntryLocal(p, e, m.localPort);
    if (NetAddr_isSet(&m.remote)) {
      // The remote's family decides the local one.
      NetAddr_initAsAny(&e->local, m.remote.type == NET_ADDR_TYPE_IPV6 ? NET_ADDR_TYPE_IPV6 : NET_ADDR_TYPE_IPV4);
      NetAddr_setIpPort(&e->local, m.localPort);
      e->remote = m.remote;
      NetAddr_setIpPort(&e->remote, m.remotePort);
      NetAddr_setProto(&e->remote, m.stream ? NET_PROTO_TCP : NET_PROTO_UDP);
    }
    NetAddr_setProto(&e->local, m.stream ? NET_PROTO_TCP : NET_PROTO_UDP);
  }
  g_lock.unlock();
  if (!e) {
    fsm_log(p->log, FSM_LOG_ERROR, relayMode ? "%s:could not allocate a connection: %d" : "%s could not allocate a connection: %d",
            "connhandler_doCONNConnectionReq", m.connId);
    return;
  }
  SockOpts opts;
  SockOpts_init(&opts);
  SockOpts_setInputBuffer(&opts, e->input, CONN_INPUT_BUF_SIZE);
  // Listening and connecting are answered later by the library. A datagram client opens no socket
  // here, so its owner is confirmed at once.
  if (server) {
    sockhandler_listen_req(task, kSelf, uint32_t(e->localId), &e->local, &opts);
  } else if (m.stream) {
    // A list of one port under the connection id, for the case that the library's answer ends in
    // portAllocResponse.
    connalloc_create(&p->lists, m.connId, 1);
    sockhandler_connect_req(task, kSelf, uint32_t(e->localId), &e->remote, 10, &opts);
  } else if (hasOwner(e)) {
    CONN_CONNECTION_CNF cnf{};
    cnf.connId = e->connId;
    sendTo(task, CONN_Connection_Cnf, e->owner, cnf);
  }
}

// Passes a new stream to the owner of the listening connection, which decides by sending
// CONN_Connection_Res with the two ids given here. Without an owner nobody could decide, so the
// stream is refused.
void doAcceptInd(ConnHandlerPriv* p, FsmTask* task)
{
  const auto* m = payload<NET_ACCEPT_IND>(task);
  const std::string remote = addrText(m->remote);
  fsm_log(p->log, FSM_LOG_DEBUG, "NETAcceptInd: '%s', dwLocal %ld, dwGlobal %ld", remote.c_str(), long(m->id.dwLocal),
          long(m->id.dwGlobal));
  ConnEntry* e = conn_sessmap_findByLocalId(&p->map, int(m->id.dwLocal));
  if (!e || !hasOwner(e)) {
    fsm_log(p->log, FSM_LOG_DEBUG, "Connhandler - rejecting incoming connection from unknown local sock_id: '%s', dwLocal %ld",
            remote.c_str(), long(m->id.dwLocal));
    sockhandler_accept_rej(task, kSelf, m->id.dwGlobal);
    return;
  }
  CONN_CONNECTION_IND ind{};
  ind.listenLocalId = int(m->id.dwLocal);
  ind.newGlobalId = int(m->id.dwGlobal);
  ind.remote = m->remote;
  sendTo(task, CONN_Connection_Ind, e->owner, ind);
}

void doConnectionRes(ConnHandlerPriv* p, FsmTask* task)
{
  const auto m = *payload<CONN_CONNECTION_RES>(task);
  g_lock.lock();
  // The sender of the acceptance becomes the owner, which need not be the species that owns the
  // listening connection.
  ConnEntry* e = _conn_sessmap_session_allocate(&p->map, 0, m.connId, &task->sender, 0, 0, 0);
  if (e) {
    e->datagram = 0;
    e->own = 1;
    // Replaces the usual connId + 420, so that later library messages for this stream find the
    // entry by the id given in the acceptance.
    e->localId = m.localId;
    conn_sessmap_setGlobalId(e, m.globalId);
  }
  g_lock.unlock();
  if (!e) {
    fsm_log(p->log, FSM_LOG_ERROR, " connhandler_Active_doCONNConnectionOpen could not allocate a connection");
    // Refused explicitly, because without an entry the waiting stream would have nobody to close
    // it.
    sockhandler_accept_rej(task, kSelf, uint32_t(m.globalId));
    return;
  }
  SockOpts opts;
  SockOpts_init(&opts);
  SockOpts_setInputBuffer(&opts, e->input, CONN_INPUT_BUF_SIZE);
  sockhandler_accept_res(task, kSelf, uint32_t(m.globalId), uint32_t(m.localId), &opts);
}

// The TURN allocation of a connection (its leg's over a stream relay) is
// released; the connection keeps its socket.
void doChannelRelease(ConnHandlerPriv* p, FsmTask* task)
{
  const int connId = *payload<int>(task);
  ConnEntry* e = conn_sessmap_findByConnId(&p->map, connId);
  if (!e) return;
  ConnEntry* s = turnSocketOf(p, e);
  if (s->globalId >= 0 && s->turn) sockhandler_turn_release_req(task, kSelf, uint32_t(s->globalId));
  // Without a leg both names mean the same entry, which is then cleared twice to no effect.
  for (ConnEntry* x : {e, s}) {
    x->channelBound = x->channelBindPending = x->permissionCreated = x->relayed = 0;
    x->turnWanted = 0;
    // Forgotten with the request, so a later releasePort finds no allocation and closes the socket
    // directly.
    x->turn = nullptr;
  }
}

void Active(FsmTask* task)
{
  ConnHandlerPriv* p = privOf(task);
  switch (task->signal) {
    case CONN_Allocate_Turn_Socket: {
      const auto req = *payload<CONN_ALLOCATE_TURN_SOCKET>(task);
      // Set before the ports are opened: allocateNow may queue CONN_Port_Alloc_Complete, and
      // Portalloc is the state that returns to Active on it.
      setState(p, Portalloc);
      p->forcedPairs = req.forcedPairs;
      if (!req.forcedPairs) {
        allocateNow(p, task, req, false);
      } else {
        fsm_log(p->log, FSM_LOG_DEBUG, "%s: turn_allocations will be forced in pairs and in serial", "connhandler_Active");
        // The request is queued again together with the switch to SeriAlloc, so that it is carried
        // out there, one port at a time.
        MsgBuf* again = fsm_getBuf(task, sizeof req);
        memcpy(fsm_msgData(again), &req, sizeof req);
        fsm_sendQuickSelfMsg(task, CONN_Allocate_Turn_Socket, again);
        fsm_sendQuickSelfMsg(task, CONN_SeriAllocate_Turn_Sockets, fsm_getBuf(task, 4));
      }
      break;
    }
    case CONN_SeriAllocate_Turn_Sockets: setState(p, SeriAlloc); break;
    case NET_Connect_Cnf: doConnectCnf(p, task, false); break;
    case NET_Connect_Rej: doConnectRej(p, task, false); break;
    case NET_Read_Ind: doReadInd(p, task); break;
    case NET_Close_Cnf: doCloseCnf(p, task, false); break;
    case NET_Excpt_Ind: doExcptInd(p, task); break;
    case CONN_Connection_Terminate_Req: doTerminate(p, task); break;
    case NET_Turn_Allocate_Cnf: doTurnAllocateCnf(p, task, false); break;
    case NET_Turn_CreatePermission_Cnf: doPermissionCnf(p, task); break;
    case NET_Turn_ChannelBind_Cnf: {
      ConnEntry* e = conn_sessmap_findByGlobalId(&p->map, int(payload<NET_ID_ONLY>(task)->id.dwGlobal));
      if (e) e->channelBound = 1;
      break;
    }
    case NET_Turn_ChannelBind_Rej: fsm_log(p->log, FSM_LOG_ERROR, "%s: unable to bind channel", "connhandler_doNETTurnChannelBindRej"); break;
    case NET_Turn_Release_Cnf:
    case NET_Turn_Release_Rej: doTurnReleaseAnswer(p, task); break;
    case CONN_Channel_Bind_Req: doChannelBindReq(p, task); break;
    case CONN_Tcp_Packet_Send_Req: doTcpPacketSend(p, task); break;
    case CONN_Connection_Req: doConnectionReq(p, task, false); break;
    case CONN_Channel_Release_Req:
    case CONN_Release_Turn_Allocation_Req: doChannelRelease(p, task); break;
    case NET_Accept_Ind: doAcceptInd(p, task); break;
    case CONN_Connection_Res: doConnectionRes(p, task); break;
    case CONN_Start_Encryption_Req: doStartEncryptionReq(p, task); break;
    case NET_Ssl_Cnf: doSslCnf(p, task, false); break;
    case NET_Ssl_Rej: doSslRej(p, task, false); break;
    case NET_Write_Cnf:
    case NET_Write_Rej: doWriteAnswer(p, task); break;
    case CONN_Enable_Turn_Req: doEnableTurn(p, task); break;
    case CONN_Turn_Timer:
      // A tick queued before the timer was stopped finds 0 and ends here. A valid one runs both
      // clients and arms the next, since a timer fires once.
      if (p->turnTimer) {
        StunClient_HandleTick(0);
        sockstun_turnTick();
        p->turnTimer = fsm_startTimer(task, 50, CONN_Turn_Timer, 0);
      }
      break;
    case CONN_Incoming_Packet_Ind:
      fsm_log(p->log, FSM_LOG_DEBUG, "data cb not set or already freed for conn %d", payload<CONN_INCOMING_PACKET_IND>(task)->connId);
      break;
    case NET_Recv_Ind:
    case CONN_Packet_Send_Cnf:
    case CONN_Port_Alloc_Complete:
      break;
    default:
      Common(task);
      break;
  }
}

void Portalloc(FsmTask* task)
{
  ConnHandlerPriv* p = privOf(task);
  switch (task->signal) {
    case CONN_Allocate_Turn_Socket: {
      const auto req = *payload<CONN_ALLOCATE_TURN_SOCKET>(task);
      fsm_log(p->log, FSM_LOG_DEBUG, "%s: allocation id %d", "connhandler_Portalloc_doCONNAllocateTurnSocket", req.allocationId);
      // A list under this id means the allocation was started before. The first owner is refused,
      // the server text is cleared so that turnApplies fails, and the ports are opened afresh
      // without relay.
      if (connalloc_find(&p->lists, req.allocationId)) {
        ConnEntry* first = conn_sessmap_findByAllocationId(&p->map, req.allocationId);
        if (first && hasOwner(first)) sendTo(task, CONN_Connection_Rej, first->owner, CONN_CONNECTION_REJ{first->connId, 30});
        p->forcedPairs = 0;
        p->tls = 0;
        g_lock.lock();
        p->turnServer[0] = 0;
        g_lock.unlock();
        allocateNow(p, task, req, false);
      } else if (p->forcedPairs || req.forcedPairs) {
        // Still in Portalloc, the request goes round once more and waits for the switch to
        // SeriAlloc.
        MsgBuf* again = fsm_getBuf(task, sizeof req);
        memcpy(fsm_msgData(again), &req, sizeof req);
        fsm_sendQuickSelfMsg(task, CONN_Allocate_Turn_Socket, again);
        fsm_sendQuickSelfMsg(task, CONN_SeriAllocate_Turn_Sockets, fsm_getBuf(task, 4));
      } else {
        allocateNow(p, task, req, false);
      }
      break;
    }
    case CONN_SeriAllocate_Turn_Sockets: setState(p, SeriAlloc); break;
    case CONN_Port_Alloc_Complete: setState(p, Active); break;
    default:
      Active(task);
      break;
  }
}

// Opens the ports of an allocation one by one. Each answer leads to the next port through
// openOneMorePort, so the reservation token of an even port is at hand before its neighbour asks.
// The true passed to the handlers is what makes them do so.
void SeriAlloc(FsmTask* task)
{
  ConnHandlerPriv* p = privOf(task);
  switch (task->signal) {
    case CONN_Allocate_Turn_Socket: allocateNow(p, task, *payload<CONN_ALLOCATE_TURN_SOCKET>(task), true); break;
    case NET_Turn_Allocate_Cnf: doTurnAllocateCnf(p, task, true); break;
    case NET_Turn_Allocate_Rej: doTurnAllocateRej(p, task, true); break;
    case NET_Connect_Cnf: doConnectCnf(p, task, true); break;
    case NET_Connect_Rej: doConnectRej(p, task, true); break;
    case CONN_Port_Alloc_Complete: setState(p, Active); break;
    default:
      Active(task);
      break;
  }
}

// ---- TCP and TLS relays -----------------------------------------------------------

// The name a TLS TURN server must prove: the configured host name or SRV
// target, else the server's address text.
std::string expectedServerName(const ConnHandlerPriv* p)
{
  if (p->turnServerName[0]) return p->turnServerName;
  NetAddr a;
  NetAddr_init(&a);
  // With no configured name and no numeric address the result is empty, and startEncryption
  // refuses to go on with it.
  if (!NetAddr_initFromIPPortString(&a, p->turnServer, NET_PROTO_TCP)) return "";
  char text[CONN_TEXT_SIZE] = "";
  NetAddr_toString(&a, false, text, sizeof text);
  return text;
}

// Makes a local failure look like a refusal by the library, so both end in the same handler. It is
// queued and not called, because the caller may still be working with the entry.
void quickConnectRej(FsmTask* task, const ConnEntry* e, uint32_t reason)
{
  MsgBuf* buf = fsm_getBuf(task, sizeof(NET_CONNECT_REJ));
  auto* rej = static_cast<NET_CONNECT_REJ*>(fsm_msgData(buf));
  rej->id = NETId{uint32_t(e->localId), NET_LOCAL_SOCKET_ID_UNDEF};
  rej->reason = reason;
  fsm_sendQuickSelfMsg(task, NET_Connect_Rej, buf);
}

// The TCP leg of a UDP port: a stream to the TURN server that will carry the
// port's allocation ("do_tcp_turn_allocation").
void openTcpLeg(ConnHandlerPriv* p, FsmTask* task, ConnEntry* port)
{
  // Port 5000 gets leg 105000. The offset lies above the highest port number, 65535, so ids of
  // ports and legs cannot meet.
  const int legId = port->connId + CONN_TCP_LEG_OFFSET;
  g_lock.lock();
  ConnEntry* leg = _conn_sessmap_session_allocate(&p->map, port->allocationId, legId,
                                                  hasOwner(port) ? &port->owner : nullptr, 1, port->rangeLow,
                                                  port->rangeHigh);
  if (leg) {
    leg->datagram = 0;
    leg->pairedConnId = port->connId;
    port->pairedConnId = legId;
    // The leg carries the port's callbacks because media arriving on its stream is passed up from
    // the leg's entry.
    leg->cb = port->cb;
    leg->allocUser = port->allocUser;
    leg->dataUser = port->dataUser;
    memcpy(leg->reservationToken, port->reservationToken, sizeof leg->reservationToken);
    // On a leg this says that TLS is wanted: doTcpRelayConnectCnf then secures the stream before
    // it asks for the allocation.
    leg->direct = p->tls;
  }
  g_lock.unlock();
  if (!leg) {
    fsm_log(p->log, FSM_LOG_WARNING, "%s:Unable to allocate TCP turn connection (%s)", "do_tcp_turn_allocation", p->turnServer);
    // The port is counted without a relay, and a serial allocation goes on to its next port;
    // otherwise the list would wait for this one.
    const int missing = portAllocResponse(p, task, port, nullptr, nullptr);
    if (p->forcedPairs && missing > 0) openOneMorePort(p, task, port, true);
    return;
  }
  NetAddr server;
  NetAddr_init(&server);
  if (!NetAddr_initFromIPPortString(&server, p->turnServer, NET_PROTO_TCP)) {
    fsm_log(p->log, FSM_LOG_WARNING, "%s:Unable to allocate TCP turn connection (%s)", "do_tcp_turn_allocation", p->turnServer);
    quickConnectRej(task, leg, 5);
    return;
  }
  NetAddr_setProto(&server, NET_PROTO_TCP);
  // 3478 is the standard TURN port, used when the server text names none.
  if (NetAddr_getPort(&server) < 1 || NetAddr_getPort(&server) == NET_ADDR_NO_PORT) NetAddr_setIpPort(&server, 3478);
  g_lock.lock();
  // The local wildcard has to be of the server's family, or the stream could not connect.
  NetAddr_initAsAny(&leg->local, server.type == NET_ADDR_TYPE_IPV6 ? NET_ADDR_TYPE_IPV6 : NET_ADDR_TYPE_IPV4);
  NetAddr_setProto(&leg->local, NET_PROTO_TCP);
  leg->remote = server;
  g_lock.unlock();
  SockOpts opts;
  SockOpts_init(&opts);
  SockOpts_setInputBuffer(&opts, leg->input, CONN_INPUT_BUF_SIZE);
  if (!sockhandler_connect_req(task, kSelf, uint32_t(leg->localId), &server, 2, &opts)) quickConnectRej(task, leg, 5);
}

// A TURN allocation over the leg's stream (reliable: no retransmissions).
void allocateOverStream(ConnHandlerPriv* p, FsmTask* task, ConnEntry* leg)
{
  const ConnEntry* port = pairOf(p, leg);
  // The port's number decides, since the pair is made of ports; a leg that has lost its port asks
  // for no pair.
  const bool evenPort = p->forcedPairs && port && port->connId % 2 == 0;
  leg->turn = &p->lib.map.entries[leg->globalId].turn;
  sockhandler_turn_allocate_req(task, kSelf, uint32_t(leg->globalId), p->turnServer, p->turnUser, p->turnPassword,
                                false, evenPort, leg->reservationToken[0], leg->reservationToken[1], true);
}

// The leg failed (no connection, no TLS, no allocation): it goes, and its
// port stays without relay. With an owner that asked for encryption, the
// owner's refusal ends the allocation instead.
void dropLeg(ConnHandlerPriv* p, FsmTask* task, ConnEntry* leg, bool opened, bool ownerTold)
{
  ConnEntry* port = pairOf(p, leg);
  const int legId = leg->connId;
  g_lock.lock();
  if (port) port->pairedConnId = 0;
  // Cut on this side too, so that legGone, which runs when the close is confirmed, finds no port
  // to close along with the leg.
  leg->pairedConnId = 0;
  // A leg without an open socket gets no close answer, so its entry goes now. An opened one keeps
  // its entry until that answer.
  if (!opened) freeEntry(p, legId);
  g_lock.unlock();
  if (opened) sockhandler_close_req(task, kSelf, uint32_t(leg->localId));
  if (!port) return;
  if (ownerTold) {
    connalloc_remove(&p->lists, port->allocationId);
    return;
  }
  const int missing = portAllocResponse(p, task, port, nullptr, nullptr);
  if (p->forcedPairs && missing > 0) openOneMorePort(p, task, port, true);
}

void startEncryption(ConnHandlerPriv* p, FsmTask* task, ConnEntry* e, const std::string& peerName = std::string())
{
  fsm_log(p->log, FSM_LOG_DEBUG, "securing socket for conn_id: %d", e->connId);
  // A name given with the request goes first; without one the TURN server's name is expected.
  const std::string name = peerName.empty() ? expectedServerName(p) : peerName;
  if (name.empty()) {
    // Without a name to check, the server could be anyone.
    fsm_log(p->log, FSM_LOG_WARNING, "%s: no TURN server name to verify for conn_id %d", "doCONNStartEncryptionReq", e->connId);
    if (isLeg(e)) {
      if (hasOwner(e)) sendTo(task, CONN_Start_Encryption_Rej, e->owner, e->connId);
      dropLeg(p, task, e, true, hasOwner(e));
    } else if (hasOwner(e)) {
      sendTo(task, CONN_Start_Encryption_Rej, e->owner, e->connId);
    }
    return;
  }
  sockhandler_ssl_req(task, kSelf, uint32_t(e->globalId), true, "", "", "", "", "ALL:@STRENGTH", name.c_str());
}

void doStartEncryptionReq(ConnHandlerPriv* p, FsmTask* task)
{
  const int connId = *payload<int>(task);
  // The peer's name comes with the request when the caller has one.
  std::string peerName;
  // The message is either a bare connection id or the longer request with a peer name. Both begin
  // with the id, and the length tells them apart.
  if (task->msg->len >= sizeof(CONN_START_ENCRYPTION_REQ)) {
    const auto* m = payload<CONN_START_ENCRYPTION_REQ>(task);
    // Bounded by the array, so a name that fills it without a terminator is still read correctly.
    peerName.assign(m->peerName, strnlen(m->peerName, sizeof m->peerName));
  }
  ConnEntry* e = conn_sessmap_findByConnId(&p->map, connId);
  if (!e || e->globalId < 0) {
    fsm_log(p->log, FSM_LOG_WARNING, "could not find entry for conn_id %d", connId);
    return;
  }
  startEncryption(p, task, e, peerName);
}

void doSslCnf(ConnHandlerPriv* p, FsmTask* task, bool relay)
{
  const auto* m = payload<NET_SSL_CNF>(task);
  ConnEntry* e = conn_sessmap_findByGlobalId(&p->map, int(m->id.dwGlobal));
  if (!e) return;
  fsm_log(p->log, FSM_LOG_DEBUG, "%s", "doNETSslCnf");
  if (!m->verified) {
    // An unverified server never carries media.
    fsm_log(p->log, FSM_LOG_WARNING, "%s: server of conn_id %d not verified", "doNETSslCnf", e->connId);
    if (hasOwner(e)) sendTo(task, CONN_Start_Encryption_Rej, e->owner, e->connId);
    if (relay && isLeg(e)) dropLeg(p, task, e, true, hasOwner(e));
    return;
  }
  // From now on doTcpPacketSend uses the library's write request for this socket, at least while
  // it is not relaying.
  e->direct = 1;
  if (relay && isLeg(e)) {
    fsm_log(p->log, FSM_LOG_DEBUG, "%s: server %s", "connhandler_TcpRelay_doNETSslCnf", p->turnServer);
    allocateOverStream(p, task, e);
    return;
  }
  if (hasOwner(e)) sendTo(task, CONN_Start_Encryption_Cnf, e->owner, e->connId);
}

void doSslRej(ConnHandlerPriv* p, FsmTask* task, bool relay)
{
  const auto* m = payload<NET_SSL_REJ>(task);
  ConnEntry* e = conn_sessmap_findByGlobalId(&p->map, int(m->id.dwGlobal));
  fsm_log(p->log, FSM_LOG_DEBUG, "%s: err %d", "doNETSslRej", int(m->reason));
  if (!e) return;
  if (hasOwner(e)) sendTo(task, CONN_Start_Encryption_Rej, e->owner, e->connId);
  if (relay && isLeg(e)) {
    char notice[256];
    snprintf(notice, sizeof notice, "TCP Turn allocation FAILED for conn %d, server: %s", e->pairedConnId,
             p->turnServer);
    audit(task, notice);
    // The stream itself is open although TLS failed, so the leg is dropped as an opened one: its
    // socket is closed and the entry waits for that.
    dropLeg(p, task, e, true, hasOwner(e));
  }
}

void doTcpPacketSend(ConnHandlerPriv* p, FsmTask* task)
{
  const auto* m = payload<CONN_TCP_PACKET_SEND_REQ>(task);
  ConnEntry* e = conn_sessmap_findByConnId(&p->map, m->connId);
  if (!e || e->globalId < 0) {
    fsm_log(p->log, FSM_LOG_DEBUG, "CONNPacketSend failed, since connection for %d could not be found", m->connId);
    return;
  }
  NetAddr to = e->remote;
  char dest[CONN_TEXT_SIZE];
  g_strlcpy(dest, m->dest, sizeof dest);
  // The remote is assigned again on failure, since a failed parse may have left its marks in the
  // address.
  if (dest[0] && !NetAddr_initFromIPPortString(&to, dest, NET_PROTO_UDP)) to = e->remote;
  // Clamped to 0 at the low end and CONN_SECURE_COPY_SIZE at the high end, the size of the entry's
  // buffer that the data may be copied to.
  const uint32_t length = uint32_t(m->length < 0 ? 0 : (m->length > CONN_SECURE_COPY_SIZE ? CONN_SECURE_COPY_SIZE
                                                                                         : m->length));
  const bool relaying = sockstun_isRelaying(&p->lib, uint32_t(e->globalId));
  if (e->direct && (m->forceSecure || !relaying)) {
    // The write request takes a pointer, and the message's own data ends with this step, so the
    // bytes are kept in the entry.
    memcpy(e->secureCopy, m->data, length);
    e->secureCopyLen = length;
    sockhandler_write_req(task, kSelf, uint32_t(e->globalId), e->secureCopy, length, NetAddr_isSet(&to) ? &to : nullptr);
  } else if (!SOCKLIB_TcpSend(&p->lib, uint32_t(e->globalId), m->data, length, NetAddr_isSet(&to) ? &to : nullptr,
                              true)) {
    fsm_log(p->log, FSM_LOG_DEBUG, "TCP congestion detected, discarding current packet, conn_id: %d", e->connId);
  }
}

void doWriteAnswer(ConnHandlerPriv* p, FsmTask* task)
{
  const auto* m = payload<NET_ID_ONLY>(task);
  ConnEntry* e = conn_sessmap_findByGlobalId(&p->map, int(m->id.dwGlobal));
  if (!e) return;
  if (task->signal == NET_Write_Rej)
    fsm_log(p->log, FSM_LOG_DEBUG, "%s: conn_id : %d dwLocal %ld, dwGlobal %ld ", "connhandler_doNETWriteRej", e->connId,
            long(m->id.dwLocal), long(m->id.dwGlobal));
  // The leg's own TURN requests are not the owner's packets.
  if (hasOwner(e) && !isLeg(e))
    sendTo(task, task->signal == NET_Write_Cnf ? CONN_Packet_Send_Cnf : CONN_Packet_Send_Rej, e->owner, e->connId);
}

struct StreamSinkCtx {
  ConnHandlerPriv* p;
  FsmTask* task;
};

// Gives a STUN message from the leg's stream to the TURN client. Its own responses end there. On
// SOCKSTUN_DELIVER the message carried media, which lies at offset for inner bytes and is passed
// up after both are checked against the message length.
void streamStun(void* ctx, ConnEntry* leg, const uint8_t* msg, size_t length)
{
  auto* s = static_cast<StreamSinkCtx*>(ctx);
  NetAddr source;
  NetAddr_init(&source);
  uint32_t offset = 0, inner = 0;
  if (sockstun_handleIncomingStun(&s->p->lib, uint32_t(leg->globalId), msg, uint32_t(length), &source, &offset,
                                  &inner) == SOCKSTUN_DELIVER &&
      offset <= length && inner <= length - offset)
    passUp(s->task, leg, msg + offset, inner);
}

// The socket's TURN state must accept the channel number; frames for other channels are dropped
// without a word.
void streamPacket(void* ctx, ConnEntry* leg, uint16_t channel, const uint8_t* data, size_t length)
{
  auto* s = static_cast<StreamSinkCtx*>(ctx);
  if (sockstun_channelAccepted(&s->p->lib, uint32_t(leg->globalId), channel)) passUp(s->task, leg, data, length);
}

void doTcpRelayReadInd(ConnHandlerPriv* p, FsmTask* task)
{
  const auto* m = payload<NET_READ_IND>(task);
  ConnEntry* e = conn_sessmap_findByGlobalId(&p->map, int(m->id.dwGlobal));
  // The data of a leg is a stream of frames and goes through the reassembly. Other sockets hand up
  // what they read as it came.
  if (!e || !isLeg(e)) {
    doReadInd(p, task);
    return;
  }
  if (m->offset <= CONN_INPUT_BUF_SIZE && m->length <= CONN_INPUT_BUF_SIZE - m->offset) {
    // The reassembly calls the sink before it returns, so context and sink can both live on the
    // stack.
    StreamSinkCtx ctx{p, task};
    const ConnStreamSink sink{streamStun, streamPacket, &ctx};
    connhandler_tcp_relay_input(e, e->input + m->offset, m->length, &sink);
  }
  sockhandler_read_res(task, kSelf, m->id.dwGlobal);
}

// Runs twice for a relayed port: first for its UDP socket, which gets a leg, and then for the leg,
// which starts TLS or asks for the allocation. The port is counted in its list after the
// allocation's answer and not here.
void doTcpRelayConnectCnf(ConnHandlerPriv* p, FsmTask* task)
{
  const auto* m = payload<NET_CONNECT_CNF>(task);
  ConnEntry* e = conn_sessmap_findByLocalId(&p->map, int(m->id.dwLocal));
  if (!e || e->reopen || e->datagram == 1) {
    // An entry that has its leg already, is being reopened or uses no relay takes the ordinary
    // path below.
    if (e && e->datagram == 1 && !e->reopen && !e->pairedConnId && e->turnWanted && turnApplies(p, e)) {
      g_lock.lock();
      conn_sessmap_setGlobalId(e, int(m->id.dwGlobal));
      g_lock.unlock();
      openTcpLeg(p, task, e);
      return;
    }
    doConnectCnf(p, task, p->forcedPairs);
    return;
  }
  g_lock.lock();
  conn_sessmap_setGlobalId(e, int(m->id.dwGlobal));
  g_lock.unlock();
  // TLS comes before the allocation, so that the TURN exchange runs inside the secured stream;
  // doSslCnf then asks for the allocation.
  if (e->direct) {
    startEncryption(p, task, e);
  } else if (e->server || !isLeg(e)) {
    if (hasOwner(e)) {
      CONN_CONNECTION_CNF cnf{};
      cnf.connId = e->connId;
      sendTo(task, CONN_Connection_Cnf, e->owner, cnf);
    }
  } else {
    allocateOverStream(p, task, e);
  }
}

void doTcpRelayConnectRej(ConnHandlerPriv* p, FsmTask* task)
{
  const auto* m = payload<NET_CONNECT_REJ>(task);
  ConnEntry* e = conn_sessmap_findByLocalId(&p->map, int(m->id.dwLocal));
  if (!e || !isLeg(e)) {
    doConnectRej(p, task, p->forcedPairs);
    return;
  }
  char notice[256];
  snprintf(notice, sizeof notice, "TCP Turn allocation FAILED for conn %d, server: %s", e->pairedConnId,
           p->turnServer);
  audit(task, notice);
  // The stream did not come up, so there is nothing to close and the leg's entry is freed at once.
  dropLeg(p, task, e, false, false);
}

void doTcpRelayAllocateCnf(ConnHandlerPriv* p, FsmTask* task)
{
  const auto* m = payload<NET_TURN_ALLOCATE_CNF>(task);
  ConnEntry* e = conn_sessmap_findByGlobalId(&p->map, int(m->id.dwGlobal));
  if (!e) return;
  if (!isLeg(e)) {
    doTurnAllocateCnf(p, task, p->forcedPairs);
    return;
  }
  ConnEntry* port = pairOf(p, e);
  e->reservationToken[0] = m->token[0];
  e->reservationToken[1] = m->token[1];
  e->relayed = 1;
  // The port may have gone while its leg was waiting, and then there is nobody to report for.
  if (!port) return;
  // openOneMorePort reads the token from the entry it is given, and that is the port, so the leg's
  // copy alone would not do.
  port->reservationToken[0] = m->token[0];
  port->reservationToken[1] = m->token[1];
  const std::string relay = addrText(m->relayed), reflexive = addrText(m->reflexive);
  const int missing = portAllocResponse(p, task, port, relay.c_str(), reflexive.c_str());
  if (p->forcedPairs && missing > 0) {
    fsm_log(p->log, FSM_LOG_DEBUG, "%s: ok for conn_id %d, opening one more", "connhandler_TcpRelay_doNETTurnAllocateCnf",
            port->connId);
    openOneMorePort(p, task, port, false);
  }
}

void doTcpRelayAllocateRej(ConnHandlerPriv* p, FsmTask* task)
{
  const auto* m = payload<NET_ID_ONLY>(task);
  ConnEntry* e = conn_sessmap_findByGlobalId(&p->map, int(m->id.dwGlobal));
  if (!e) return;
  if (!isLeg(e)) {
    doTurnAllocateRej(p, task, p->forcedPairs);
    return;
  }
  char notice[256];
  snprintf(notice, sizeof notice, "Turn allocation FAILED for conn %d, server: %s", e->pairedConnId, p->turnServer);
  audit(task, notice);
  fsm_log(p->log, FSM_LOG_WARNING, "%s: conn_id: %d", "connhandler_doNETTurnAllocateRej", e->pairedConnId);
  // A refused allocation leaves nothing to give back to the server, so the leg no longer counts as
  // having one.
  e->turn = nullptr;
  dropLeg(p, task, e, true, false);
}

// Switches relaying on at the socket that holds the allocation, the leg's for a stream relay. The
// sender gets its confirmation even when there is no socket yet, but none for an unknown id.
void doEnableTurn(ConnHandlerPriv* p, FsmTask* task)
{
  const int connId = *payload<int>(task);
  ConnEntry* e = conn_sessmap_findByConnId(&p->map, connId);
  if (!e) return;
  const ConnEntry* s = turnSocketOf(p, e);
  if (s->globalId >= 0) sockhandler_turn_enable(task, kSelf, uint32_t(s->globalId), true);
  sendTo(task, CONN_Enable_Turn_Cnf, task->sender, connId);
}

// Handles ports whose media is relayed over TCP or TLS. It does not change to Portalloc or
// SeriAlloc: forcedPairs tells its handlers whether to open ports one by one, and a completed
// allocation changes no state.
void TcpRelay(FsmTask* task)
{
  ConnHandlerPriv* p = privOf(task);
  switch (task->signal) {
    case NET_Connect_Cnf: doTcpRelayConnectCnf(p, task); break;
    case NET_Connect_Rej: doTcpRelayConnectRej(p, task); break;
    case NET_Read_Ind: doTcpRelayReadInd(p, task); break;
    case NET_Close_Cnf: doCloseCnf(p, task, true); break;
    case NET_Write_Cnf:
    case NET_Write_Rej: doWriteAnswer(p, task); break;
    case NET_Ssl_Cnf: doSslCnf(p, task, true); break;
    case NET_Ssl_Rej: doSslRej(p, task, true); break;
    case CONN_Set_Peer_Turn_Permission_Req: doPermissionReq(p, task); break;
    case NET_Excpt_Ind: {
      const auto* m = payload<NET_EXCPT_IND>(task);
      fsm_log(p->log, FSM_LOG_DEBUG, "%s: conn %d, %d", "connhandler_TcpRelay_doNETExcptInd", int(m->id.dwLocal), int(m->code));
      // The library has closed a failed socket: a leg whose stream to the
      // TURN server ended is gone, and with it its port.
      ConnEntry* e = conn_sessmap_findByGlobalId(&p->map, int(m->id.dwGlobal));
      if (e && isLeg(e)) {
        // The socket is closed and its allocation went with it, so no release may be asked for
        // through this context.
        e->turn = nullptr;
        // Before its allocation was answered the leg simply failed: its port
        // stays, without relay.
        if (e->relayed) legGone(p, task, e, true);
        else dropLeg(p, task, e, false, false);
      } else if (e && e->own && e->datagram == 0) {
        streamGone(p, task, e);
      }
      break;
    }
    case CONN_Connection_Terminate_Req: doTerminate(p, task); break;
    case CONN_Tcp_Packet_Send_Req: doTcpPacketSend(p, task); break;
    case CONN_Connection_Req: doConnectionReq(p, task, true); break;
    // The listening sockets this mode opens accept what they are offered.
    case NET_Accept_Ind: doAcceptInd(p, task); break;
    case CONN_Connection_Res: doConnectionRes(p, task); break;
    case CONN_Channel_Release_Req: doChannelRelease(p, task); break;
    case CONN_Start_Encryption_Req: doStartEncryptionReq(p, task); break;
    case CONN_Enable_Turn_Req: doEnableTurn(p, task); break;
    case CONN_Allocate_Turn_Socket: {
      const auto req = *payload<CONN_ALLOCATE_TURN_SOCKET>(task);
      p->forcedPairs = req.forcedPairs;
      if (p->forcedPairs) fsm_log(p->log, FSM_LOG_DEBUG, "%s: turn_allocations will be forced in pairs", "connhandler_TcpRelay");
      // Pairs start with their first port alone, and the answers bring the following ones; other
      // allocations open in one go.
      allocateNow(p, task, req, req.forcedPairs);
      break;
    }
    case NET_Turn_Allocate_Cnf: doTcpRelayAllocateCnf(p, task); break;
    case NET_Turn_Allocate_Rej: doTcpRelayAllocateRej(p, task); break;
    case NET_Turn_CreatePermission_Cnf: doPermissionCnf(p, task); break;
    case NET_Turn_ChannelBind_Cnf:
    case NET_Turn_ChannelBind_Rej: Active(task); break;
    case NET_Turn_Release_Cnf:
    case NET_Turn_Release_Rej: doTurnReleaseAnswer(p, task); break;
    case CONN_Turn_Timer: Active(task); break;
    // Not needed in this state, because doBindToRemote and doPermissionCnf bind the channel on the
    // leg themselves.
    case CONN_Channel_Bind_Req:
    case CONN_Port_Alloc_Complete:
    case CONN_Packet_Send_Cnf:
    case NET_Recv_Ind:
      break;
    default:
      Common(task);
      break;
  }
}

// The TURN client's requests of a media socket leave through its entry: a
// datagram to the server, or the leg's stream (TLS when secured).
void sendRawStun(SocklibCtx* lib, uint32_t dwGlobal, const uint8_t* data, uint32_t length, const sockaddr* dest,
                 bool redirect)
{
  NetAddr to;
  NetAddr_init(&to);
  if (dest->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(dest);
    NetAddr_initAsIPv4(&to, ntohl(a->sin_addr.s_addr), ntohs(a->sin_port), NET_PROTO_UDP);
  } else if (dest->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(dest);
    NetAddr_initAsIPv6(&to, a->sin6_addr.s6_addr, ntohs(a->sin6_port), NET_PROTO_UDP);
  } else {
    return;
  }
  ConnHandlerPriv* p = g_handler;
  ConnEntry* e = p ? conn_sessmap_findByGlobalId(&p->map, int(dwGlobal)) : nullptr;
  if (!e) {
    g_debug("%s: unable to send data to socket, gwGlobal %d", "connhandler_sendRawStun", int(dwGlobal));
    return;
  }
  if (redirect) {
    ConnEntry* port = portOf(p, e);
    // The mark stays set, so that an owner is told once and further requests to the new server do
    // not repeat it.
    if (port->redirected) {
      g_debug("Connection %d has already been redirected!", port->connId);
    } else if (hasOwner(port)) {
      g_debug("Connection %d is being redirected!", port->connId);
      port->redirected = 1;
      MsgBuf* buf = sys_getBuf(p->task->globData, kSelf, sizeof(CONN_ALTERNATE_RES));
      if (buf) {
        auto* res = static_cast<CONN_ALTERNATE_RES*>(fsm_msgData(buf));
        res->connId = port->connId;
        res->alternate = to;
        if (!sys_sendFarMsg(CONN_Alternate_Res, port->owner.specId, port->owner.instance, kSelf.specId,
                            kSelf.instance, buf))
          sys_freeBuf(buf);
      }
    }
  }
  if (e->datagram == 1) SOCKLIB_UdpSendTo(lib, dwGlobal, data, length, 0, &to, false);
  else SOCKLIB_TcpSend(lib, dwGlobal, data, length, &to, false);
}

// An incoming check on a media socket goes to the connection's ICE owner.
void incomingStunRequest(SocklibCtx*, uint32_t dwGlobal, const StunMsg* request, const uint8_t* raw, uint32_t rawLen,
                         const NetAddr* source, bool fromRelay)
{
  ConnHandlerPriv* p = g_handler;
  ConnEntry* e = p ? conn_sessmap_findByGlobalId(&p->map, int(dwGlobal)) : nullptr;
  // A check that came through a leg is reported under its port, the connection that ICE knows.
  if (e && e->datagram == 0 && e->pairedConnId) e = conn_sessmap_findByConnId(&p->map, e->pairedConnId);
  if (!e) {
    g_debug("%s: FAILURE: sock %ld", "conn_stun_handleIncomingStunRequest", long(dwGlobal));
    return;
  }
  connhandler_ice_incomingRequest(p->task->globData, e, request, raw, rawLen, source, fromRelay);
}

// Builds the handler in the order of need: table and lists, then the library and its hooks, then
// the STUN client. g_handler is published to other threads after that, and the allocation ids
// start last, so a caller that gets an id finds a working handler.
void construct(FsmTask* task)
{
  // Zeroed memory already means empty texts, stopped timers and no remembered releases.
  auto* p = static_cast<ConnHandlerPriv*>(g_malloc0(sizeof(ConnHandlerPriv)));
  p->state = Active;
  p->task = task;
  task->privData = p;
  p->map.conn_sessions = static_cast<ConnEntry*>(g_malloc0(sizeof(ConnEntry) * CONN_MAX_SESSIONS));
  g_assert(p->map.conn_sessions != nullptr && "priv->session_map.conn_sessions != NULL");
  conn_sessmap_reset(&p->map);
  NetAddr_init(&p->local);
  connalloc_init(&p->lists);
  p->log = fsm_getLogModule("connhandler");
  sockstun_turnInit();
  SOCKLIB_init(&p->lib, SOCKLIB_MAX_ENTRIES, task);
  // Neither hook gets a pointer to the handler, so both find it through g_handler.
  sockstun_setRawSend(sendRawStun);
  sockstun_setStunRequestHandler(incomingStunRequest);
  StunClient_Init(0, 150, 50, nullptr, false, "kestro");
  strRing_init(0, 512);
  g_lock.lock();
  g_handler = p;
  g_lock.unlock();
  connhandler_allocation_ids_start();
}

// Takes things down roughly in reverse. The ids stop and g_handler is cleared first, so that other
// threads find no handler. The library and the STUN client go before the checks, the table and the
// lists, since they may still refer to those.
void destruct(FsmTask* task)
{
  auto* p = privOf(task);
  if (!p) return;
  connhandler_allocation_ids_stop();
  g_lock.lock();
  g_handler = nullptr;
  g_lock.unlock();
  stopTurnTick(p, task);
  sockstun_setRawSend(nullptr);
  sockstun_setStunRequestHandler(nullptr);
  SOCKLIB_destroy(&p->lib);
  StunClient_free(0);
  connhandler_ice_reset();
  sockstun_turnTerm();
  conn_sessmap_reset(&p->map);
  g_free(p->map.conn_sessions);
  connalloc_term(&p->lists);
  strRing_free(0);
  g_free(p);
  task->privData = nullptr;
}

const char* stateName(int index) { return fsm_stateTableName(kStates, 5, index); }
int stateIndex(const char* name) { return fsm_stateTableIndex(kStates, 5, name); }
int stateCurrent(const void* priv) { return fsm_stateTableCurrent(kStates, 5, priv); }
void stateSet(void* priv, int index) { fsm_stateTableSet(kStates, 5, priv, index); }

}  // namespace

const SPEC_DESC connhandler_specDesc = {fsm_runStateJob, construct, destruct, stateName,
                                        stateIndex,      stateCurrent, stateSet};

// ---- plain functions -------------------------------------------------------------

bool allocate_media_ports(void* context, const ConnCallbacks* cb, int allocationId, int portsNeeded, int lowest,
                          int highest, bool forcedPairs)
{
  // The span is computed in 64 bits because highest - lowest + 1 can overflow an int. A range of
  // 5000 to 5003 has room for exactly 4 ports.
  if (portsNeeded < 1 || portsNeeded > CONN_MAX_PORTS || lowest > highest ||
      int64_t(portsNeeded) > int64_t(highest) - lowest + 1)
    return false;
  CONN_ALLOCATE_TURN_SOCKET req{};
  req.context = context;
  req.allocationId = allocationId;
  req.portsNeeded = portsNeeded;
  req.lowest = lowest;
  req.highest = highest;
  req.forcedPairs = forcedPairs;
  if (cb) req.cb = *cb;
  g_debug("%s: %d ports, with allocation_id %d", "allocate_media_ports", portsNeeded, allocationId);
  // True means that the request is queued; the ports themselves are reported through the
  // callbacks.
  return post(CONN_Allocate_Turn_Socket, req);
}

bool connhandler_allocate_ports(void* context, const ConnCallbacks* cb, int allocationId, int portsNeeded,
                                int lowest, int highest)
{
  return allocate_media_ports(context, cb, allocationId, portsNeeded, lowest, highest, true);
}

// The done callback runs later on the loop thread, and not at all when no entry of the allocation
// is found.
bool connhandler_connection_free(int allocationId, ConnTerminateDone done)
{
  g_debug("%s: allocation_id %d", "connhandler_connection_free", allocationId);
  return post(CONN_Connection_Terminate_Req, CONN_CONNECTION_TERMINATE_REQ{allocationId, done});
}

bool connhandler_connection_free_one_port(int allocationId, int port)
{
  g_debug("%s: allocation_id %d", "connhandler_connection_free_one_port", allocationId);
  return post(CONN_Release_Port_Req, CONN_RELEASE_PORT_REQ{allocationId, port});
}

bool connhandler_config_req(const char* local, int ipVersion, const char* user, const char* password, bool turnInUse,
                            bool tls)
{
  CONN_CONFIG_REQ req{};
  g_strlcpy(req.local, local ? local : "", sizeof req.local);
  req.ipVersion = ipVersion;
  g_strlcpy(req.user, user ? user : "", sizeof req.user);
  g_strlcpy(req.password, password ? password : "", sizeof req.password);
  req.turnInUse = turnInUse;
  req.tls = tls;
  return post(CONN_Config_Req, req);
}

// Takes effect at once under the lock, unlike the posted configuration. Without a handler the call
// does nothing, and ports already open are not touched.
void connhandler_set_turn_server(const char* server, bool secure)
{
  g_lock.lock();
  if (g_handler) {
    g_strlcpy(g_handler->turnServer, server ? server : "", sizeof g_handler->turnServer);
    g_handler->tls = secure;
  }
  g_lock.unlock();
}

bool connhandler_configure(const char* local, int ipVersion, const char* server, const char* user,
                           const char* password, bool turnInUse, bool tls)
{
  // The two parts take effect at different times: server and TLS flag at once, address and
  // credentials when the loop thread reaches the message. A false result speaks for the posted
  // part alone.
  const bool ok = connhandler_config_req(local, ipVersion, user, password, turnInUse, tls);
  connhandler_set_turn_server(server, tls);
  return ok;
}

void connhandler_set_turn_server_name(const char* name)
{
  g_lock.lock();
  if (g_handler) g_strlcpy(g_handler->turnServerName, name ? name : "", sizeof g_handler->turnServerName);
  g_lock.unlock();
}

bool connhandler_connection_req(int connId, int localPort, const char* remote, int remotePort, bool datagram,
                                const FsmAddr* reply, const ConnCallbacks* cb)
{
  CONN_CONNECTION_REQ req{};
  req.connId = connId;
  req.localPort = localPort;
  NetAddr_init(&req.remote);
  // No remote text makes this a listening connection. A text that does not parse is refused here,
  // before something is queued.
  if (remote && *remote && !NetAddr_initFromString(&req.remote, remote, remotePort, datagram ? NET_PROTO_UDP
                                                                                             : NET_PROTO_TCP))
    return false;
  req.remotePort = remotePort;
  req.stream = !datagram;
  req.server = !(remote && *remote);
  if (cb) req.cb = *cb;
  // Built without post(), because the sender has to be the reply address: the handler makes it the
  // owner of the connection.
  GlobData* glob = sys_getGlobData();
  if (!glob) return false;
  MsgBuf* buf = sys_getBuf(glob, kSelf, sizeof req);
  if (!buf) return false;
  memcpy(fsm_msgData(buf), &req, sizeof req);
  const FsmAddr from = reply ? *reply : kSelf;
  if (!sys_postMsg(glob, CONN_Connection_Req, kSelf.specId, kSelf.instance, from.specId, from.instance, buf)) {
    sys_freeBuf(buf);
    return false;
  }
  return true;
}

// Posted in the handler's own name, so doClearDataCb drops the callback but leaves the owner as it
// is.
bool connhandler_clear_data_cb(int connId) { return post(CONN_Clear_Data_Cb, connId); }
bool connhandler_channel_release_req(int connId) { return post(CONN_Channel_Release_Req, connId); }

// Posted in the handler's own name, so no CONN_TCP_Mode_CNF is sent for it; a species that needs
// the confirmation has to send the message itself.
bool connhandler_tcp_relay_mode_on() { return post(CONN_TCP_Relay_Mode_On, 0); }
bool connhandler_tcp_relay_mode_off() { return post(CONN_TCP_Relay_Mode_OFF, 0); }
bool connhandler_start_encryption_req(int connId, const char* peerName)
{
  CONN_START_ENCRYPTION_REQ req{};
  req.connId = connId;
  g_strlcpy(req.peerName, peerName ? peerName : "", sizeof req.peerName);
  return post(CONN_Start_Encryption_Req, req);
}
bool connhandler_enable_turn_req(int connId) { return post(CONN_Enable_Turn_Req, connId); }

bool connhandler_send_tcp_packet(int connId, const uint8_t* bytes, int length)
{
  if (!bytes || length < 0) return false;
  // On the heap because the request holds a whole packet and would be large for the stack.
  auto* req = static_cast<CONN_TCP_PACKET_SEND_REQ*>(g_malloc0(sizeof(CONN_TCP_PACKET_SEND_REQ)));
  req->connId = connId;
  // Longer data is cut to CONN_SECURE_COPY_SIZE bytes here, whereas connhandler_send_data refuses
  // it for a stream.
  req->length = length > CONN_SECURE_COPY_SIZE ? CONN_SECURE_COPY_SIZE : length;
  memcpy(req->data, bytes, size_t(req->length));
  post(CONN_Tcp_Packet_Send_Req, *req);
  g_free(req);
  return true;
}

// The text is parsed before the lock is taken. The address is used for ports opened afterwards;
// those already open keep theirs.
void connhandler_set_local_ip(const char* text)
{
  NetAddr a;
  NetAddr_init(&a);
  int version = 0;
  if (text && NetAddr_initFromIPv4String(&a, text, 0, NET_PROTO_UDP)) {
    version = 0;
  } else if (text && NetAddr_initFromIPv6String(&a, text, 0, NET_PROTO_UDP)) {
    version = 1;
  } else {
    NetAddr_initAsAny(&a, NET_ADDR_TYPE_IPV6);
  }
  g_lock.lock();
  if (g_handler) {
    g_handler->local = a;
    g_handler->ipVersion = version;
  }
  g_lock.unlock();
}

void connhandler_set_ipv6(bool ipv6)
{
  g_lock.lock();
  if (g_handler) g_handler->ipVersion = ipv6 ? 1 : 0;
  g_lock.unlock();
}

bool connhandler_set_tos(int connId, int tos) { return post(CONN_Set_Tos, CONN_SET_TOS{connId, tos}); }

bool connhandler_bind_conn_to_remote(int connId, const char* ip, int port)
{
  CONN_BIND_CONN_TO_REMOTE req{};
  req.connId = connId;
  g_strlcpy(req.ip, ip ? ip : "", sizeof req.ip);
  req.port = port;
  return post(CONN_Bind_Conn_To_Remote, req);
}

bool connhandler_channel_bind_req(int connId, const char* peer)
{
  CONN_CHANNEL_BIND_REQ req{};
  req.connId = connId;
  g_strlcpy(req.peer, peer ? peer : "", sizeof req.peer);
  return post(CONN_Channel_Bind_Req, req);
}

// Answers for stream relays: the port must have a leg with an open socket that is relaying. A UDP
// port relayed through its own socket gives false.
bool connhandler_relaying(int connId)
{
  std::lock_guard<std::mutex> guard(g_lock);
  const ConnEntry* e = g_handler ? conn_sessmap_findByConnId(&g_handler->map, connId) : nullptr;
  const ConnEntry* leg = e && e->pairedConnId ? conn_sessmap_findByConnId(&g_handler->map, e->pairedConnId) : nullptr;
  return leg && leg->datagram == 0 && leg->globalId >= 0 &&
         sockstun_isRelaying(&g_handler->lib, uint32_t(leg->globalId));
}

// Sends from the calling thread. g_lock is held until the send is done, so the loop thread can
// neither free the entry nor take the handler away in the middle. For a stream, true means that
// the packet was queued.
bool connhandler_send_data(int connId, const char* dest, const uint8_t* bytes, int length)
{
  if (!bytes || length < 0) return false;
  g_lock.lock();
  bool sent = false;
  ConnEntry* e = g_handler ? conn_sessmap_findByConnId(&g_handler->map, connId) : nullptr;
  if (!e) {
    g_debug("connhandler_Active_doCONNUdpSendToReq failed, since connection for %d could not be found", connId);
  } else {
    NetAddr to;
    NetAddr_init(&to);
    // A destination may be address with port, or an address alone, which then takes the port of
    // the entry's remote. Without one the remote itself is used, and with no remote either the
    // packet is dropped.
    bool haveDest = false;
    if (dest && *dest)
      haveDest = NetAddr_initFromIPPortString(&to, dest, NET_PROTO_UDP) ||
                 NetAddr_initFromString(&to, dest, NetAddr_getPort(&e->remote), NET_PROTO_UDP);
    else if (NetAddr_isSet(&e->remote))
      haveDest = (to = e->remote, true);
    // A port relayed over TCP or TLS sends through its leg once that relays.
    ConnEntry* leg = e->pairedConnId ? conn_sessmap_findByConnId(&g_handler->map, e->pairedConnId) : nullptr;
    if (leg && leg->datagram == 0 && leg->globalId >= 0 && sockstun_isRelaying(&g_handler->lib, uint32_t(leg->globalId)))
      e = leg;
    if (!haveDest) {
      g_debug("connhandler dumping packet.  conn missing binding? %d", connId);
    } else if (e->datagram == 1 && e->globalId >= 0) {
      sent = SOCKLIB_UdpSendTo(&g_handler->lib, uint32_t(e->globalId), bytes, uint32_t(length), 0, &to, true);
    } else if (e->datagram == 0 && length <= CONN_SECURE_COPY_SIZE) {
      // Streams are written on the loop thread, where their TLS lives.
      GlobData* glob = sys_getGlobData();
      MsgBuf* buf = glob ? sys_getBuf(glob, kSelf, sizeof(CONN_TCP_PACKET_SEND_REQ)) : nullptr;
      if (buf) {
        auto* req = static_cast<CONN_TCP_PACKET_SEND_REQ*>(fsm_msgData(buf));
        req->connId = e->connId;
        // The destination travels as text with its port, and doTcpPacketSend parses it back on the
        // loop thread.
        NetAddr_toString(&to, true, req->dest, sizeof req->dest);
        memcpy(req->data, bytes, size_t(length));
        req->length = length;
        req->forceSecure = 0;
        sent = sys_postMsg(glob, CONN_Tcp_Packet_Send_Req, kSelf.specId, kSelf.instance, kSelf.specId, kSelf.instance,
                           buf);
        if (!sent) sys_freeBuf(buf);
      }
    }
  }
  g_lock.unlock();
  return sent;
}
