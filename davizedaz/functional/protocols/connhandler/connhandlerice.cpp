// The connection handler's STUN work for ICE: checks run as transactions of the
// STUN binding client, answers (success or role conflict), cancellations, the
// local passwords, and incoming checks, whose MESSAGE-INTEGRITY is verified
// here before they reach ICE.
#include "connhandler/connhandler_ice.h"
#include "connhandlerfunc.h"

#include "sockaddr_util.h"
#include "sockhandler/sockhandler.h"
#include "sockhandler/socklib.h"
#include "sockhandler/turnclient.h"
#include "stunclient.h"

#include <glib.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Runs the STUN side of ICE for the connection handler. A check ICE asks for becomes a
// PendingCheck and a transaction of the binding client, which sends through sendForCheck and ends
// in checkDone, where the result goes back to the requester and the record is freed. Answers to a
// peer are sent at once and leave no record. An incoming check is verified with the password
// stored for the owner's ICE instance before the owner hears of it, so the password change must
// arrive before the peer's first check. The pending list and the passwords are shared without a
// lock.
constexpr FsmAddr kSelf{SPEC_connhandler, 0};

// Local passwords by ICE instance (loop thread only).
char g_passwords[CONN_ICE_MAX_INSTANCES][CONN_ICE_PASSWORD_SIZE];

// One check in flight: who asked, and the words to echo. A check names its
// port by connection id, not by socket: the socket (and its relay) is looked
// up at each send, so a port reopened on a new socket carries the
// retransmissions and a freed port, whose socket number another port may
// take, sends none.
struct PendingCheck {
  SocklibCtx* lib;
  ConnSessMap* map;  // where the port is looked up
  // Read again at each send, together with the entry's TURN context: a check with this flag goes
  // out directly from the socket while the port has no context.
  bool useRelay;
  StunMsgId id;
  FsmAddr requester;
  // Echoed whole to the requester. Index 0 names the port that sends, and it is the one the
  // lookups and the cancellation compare.
  int connId[3];
  // The binding client gets the address of this field at the start, so the record must stay where
  // it is until checkDone has run.
  StunCallBackData result;
};
// Holds pointers, not records: the client works with a check's address as its context, and growth
// of the vector would move records held by value.
std::vector<PendingCheck*> g_pending;

std::string text(const sockaddr* a)
{
  char t[128] = "";
  sockaddr_formatText(a, t, sizeof t, true);
  return t;
}

// Send function of the binding client: the owner context is the socket
// library, the owner value the socket's id.
void sendOnSocket(void* ownerCtx, const uint8_t* buf, int len, const sockaddr* dest, int, uint32_t ownerValue, int)
{
  NetAddr to;
  NetAddr_init(&to);
  if (len <= 0 || !sockaddr_sockaddr_to_netaddr(&to, dest)) return;
  // A sockaddr carries family, address and port but no transport, so the protocol has to be set
  // after the conversion.
  NetAddr_setProto(&to, NET_PROTO_UDP);
  SOCKLIB_UdpSendTo(static_cast<SocklibCtx*>(ownerCtx), ownerValue, buf, uint32_t(len), 0, &to, false);
}

// Through the socket's TURN relay: a Send indication to the TURN server.
void sendThroughRelay(SocklibCtx* lib, const TurnCtx* turn, const uint8_t* buf, int len, const sockaddr* dest,
                      uint32_t ownerValue)
{
  // Without a live allocation and a known server there is nobody to wrap the message for. The send
  // is skipped, and a later retransmission of a check may find the relay ready.
  if (!turn || !turn->allocated || !NetAddr_isSet(&turn->server) || len <= 0) {
    g_debug("%s: no TURN relay on socket %u, not sent", "connhandler_ice_sendThroughRelay", ownerValue);
    return;
  }
  // The 64 extra bytes hold what a Send indication adds: 20 of header, up to 24 for an IPv6 peer
  // address attribute, 4 of DATA header and at most 3 of padding, 51 together.
  uint8_t out[STUNCLIENT_REQ_BUFFER + 64];
  const uint32_t n = turnclient_encodeSendIndication(out, buf, sizeof out, uint32_t(len), dest, false, 0, 0);
  if (n == 0) return;
  // Addressed to the TURN server; the peer's address travels inside the indication.
  SOCKLIB_UdpSendTo(lib, ownerValue, out, n, 0, &turn->server, false);
}

// On the socket, or through its relay when there is one.
void sendVia(SocklibCtx* lib, const TurnCtx* relay, const uint8_t* buf, int len, const sockaddr* dest, int size,
             uint32_t ownerValue, int flags)
{
  // The presence of a TURN context chooses the path, not its state: with a context but no
  // allocation yet, the message is dropped rather than sent around the relay.
  if (relay) sendThroughRelay(lib, relay, buf, len, dest, ownerValue);
  else sendOnSocket(lib, buf, len, dest, size, ownerValue, flags);
}

// A check's send function: the owner context is the check.
void sendForCheck(void* ownerCtx, const uint8_t* buf, int len, const sockaddr* dest, int size, uint32_t, int flags)
{
  const auto* pc = static_cast<PendingCheck*>(ownerCtx);
  const ConnEntry* e = conn_sessmap_findByConnId(pc->map, pc->connId[0]);
  if (!e || e->globalId < 0) {
    g_debug("%s: conn %d has no socket, not sent", "connhandler_ice_sendForCheck", pc->connId[0]);
    return;
  }
  // The socket id comes from the entry. The one the client hands in was fixed when the check
  // began, so that parameter is left unnamed and unused.
  sendVia(pc->lib, pc->useRelay ? e->turn : nullptr, buf, len, dest, size, uint32_t(e->globalId), flags);
}

// An answer's: the owner context is the answer's route.
struct AnswerRoute {
  SocklibCtx* lib;
  const TurnCtx* relay;  // when the check came through the relay
};
void sendForAnswer(void* ownerCtx, const uint8_t* buf, int len, const sockaddr* dest, int size, uint32_t ownerValue,
                   int flags)
{
  const auto* route = static_cast<AnswerRoute*>(ownerCtx);
  sendVia(route->lib, route->relay, buf, len, dest, size, ownerValue, flags);
}

// A FINGERPRINT, when the message ends with one, must be right.
bool fingerprintRight(const uint8_t* raw, uint32_t len)
{
  // 28 bytes are the 20-byte STUN header plus the 8 bytes of a FINGERPRINT attribute; a shorter
  // message cannot hold one.
  if (len < 28) return true;
  const uint8_t* a = raw + len - 8;
  if (a[0] != 0x80 || a[1] != 0x28 || a[2] != 0 || a[3] != 4) return true;
  // len - 4 is the offset of the CRC value itself: 96 in a 100-byte message, whose FINGERPRINT
  // header begins at 92.
  return stunlib_checkFingerprint(raw, len - 4);
}

// Takes the check out of the list before freeing it, so that connhandler_ice_cancelChecks cannot
// meet a dead pointer. A check that is not in the list is freed all the same.
void forget(PendingCheck* pc)
{
  for (size_t i = 0; i < g_pending.size(); ++i)
    if (g_pending[i] == pc) {
      g_pending.erase(g_pending.begin() + long(i));
      break;
    }
  delete pc;
}

// Turns the client's result into a response code, reports it to the instance that asked and frees
// the record, also when no buffer can be had for the report. A code of 0 stands for nothing to
// report.
void checkDone(void* user, StunCallBackData* d)
{
  auto* pc = static_cast<PendingCheck*>(user);
  uint16_t code = 0;
  // A failure without an error code keeps 0 and counts as silence. A role conflict comes as a
  // failure with code 487 and is reported as such.
  if (d->stunResult == StunResult_BindOk) code = 200;
  else if (d->stunResult == StunResult_BindFail && d->errorCode) code = d->errorCode;
  // A time-out or a cancellation reports nothing: the agent's own time-out
  // covers the pair.
  if (code) {
    GlobData* glob = sys_getGlobData();
    MsgBuf* buf = glob ? sys_getBuf(glob, kSelf, sizeof(ICE_STUN_BINDING_CNF)) : nullptr;
    if (buf) {
      auto* cnf = static_cast<ICE_STUN_BINDING_CNF*>(fsm_msgData(buf));
      // Cleared first, so the mapped address stays zero in the confirmation of an error.
      memset(cnf, 0, sizeof *cnf);
      memcpy(cnf->connId, pc->connId, sizeof cnf->connId);
      cnf->responseCode = code;
      memcpy(cnf->transactionId, d->msgId.octet, sizeof cnf->transactionId);
      cnf->source = d->srcAddr;
      cnf->destination = d->transSrcAddr;
      if (code == 200) {
        NetAddr mapped;
        NetAddr_init(&mapped);
        if (NetAddr_initFromString(&mapped, d->rflxAddr, d->rflxPort, NET_PROTO_UDP))
          sockaddr_netaddr_to_sockaddr(reinterpret_cast<sockaddr*>(&cnf->mapped), &mapped);
      }
      // A message the system does not take leaves its buffer with the sender, which has to give it
      // back.
      if (!sys_sendFarMsg(ICE_STUN_Binding_Cnf, pc->requester.specId, pc->requester.instance, kSelf.specId,
                          kSelf.instance, buf))
        sys_freeBuf(buf);
    }
  }
  g_debug("<RTPSTUN> FREE stun context %d\n", pc->connId[0]);
  forget(pc);
}

// Starts one check from a port that must have an open socket. Without one the request ends in a
// warning and brings no confirmation, so the requester has to rely on its own time-out.
void startCheck(FsmTask* task, SocklibCtx* lib, ConnSessMap* map, LogModule* log)
{
  const auto* m = static_cast<const CONN_SEND_STUN_BINDING_REQ*>(fsm_msgData(task->msg));
  ConnEntry* e = conn_sessmap_findByConnId(map, m->connId[0]);
  if (!e || e->globalId < 0) {
    fsm_log(log, FSM_LOG_WARNING, "%s: unable to find entry for conn_id %d", "connhandler_doCONNSendSTUNBindingReq", m->connId[0]);
    return;
  }
  // A component number already known is kept; an entry still at 0 takes the one ICE names.
  if (e->componentId == 0) e->componentId = m->componentId;
  // Incoming checks on this port go to the asking ICE instance from now on, ahead of the entry's
  // general owner.
  e->iceOwner = task->sender;
  auto* pc = new PendingCheck{};
  pc->lib = lib;
  pc->map = map;
  pc->useRelay = m->useRelay != 0;
  pc->requester = task->sender;
  memcpy(pc->connId, m->connId, sizeof pc->connId);
  StunMsgId id;
  memcpy(id.octet, m->transactionId, sizeof id.octet);
  pc->id = id;
  char username[CONN_ICE_USERNAME_SIZE], password[CONN_ICE_PASSWORD_SIZE];
  g_strlcpy(username, m->username, sizeof username);
  g_strlcpy(password, m->password, sizeof password);
  // Two 32-bit halves, the low word first: {0x55667788, 0x11223344} becomes 0x1122334455667788.
  const uint64_t tieBreaker = uint64_t(m->tieBreaker[1]) << 32 | m->tieBreaker[0];
  g_pending.push_back(pc);
  // The transaction id is ICE's own and not made up by the client, so that the confirmation and a
  // later cancel can name the check by it.
  const int inst = StunClient_startBindTransaction(
      0, pc, reinterpret_cast<const sockaddr*>(&m->destination), reinterpret_cast<const sockaddr*>(&m->source),
      false, username, password, m->priority, m->useCandidate != 0, m->iceControlling != 0,
      m->iceControlled != 0, tieBreaker, id, nullptr, sendForCheck, nullptr,
      checkDone, &pc->result, uint32_t(e->globalId));
  memset(password, 0, sizeof password);
  // No transaction means no callback, so the record has to be freed here instead of in checkDone.
  if (inst < 0) {
    fsm_log(log, FSM_LOG_WARNING, "%s: unable to allocate stun session", "connhandler_doCONNSendSTUNBindingReq");
    forget(pc);
  }
}

void sendAnswer(FsmTask* task, SocklibCtx* lib, ConnSessMap* map, LogModule* log)
{
  const auto* m = static_cast<const CONN_SEND_STUN_BINDING_RESP*>(fsm_msgData(task->msg));
  ConnEntry* e = conn_sessmap_findByConnId(map, m->connId[0]);
  if (!e || e->globalId < 0) {
    fsm_log(log, FSM_LOG_WARNING, "%s: unable to find entry for conn_id %d", "connhandler_doCONNSendSTUNBindingResp", m->connId[0]);
    return;
  }
  StunMsgId id;
  memcpy(id.octet, m->transactionId, sizeof id.octet);
  char username[CONN_ICE_USERNAME_SIZE], password[CONN_ICE_PASSWORD_SIZE];
  g_strlcpy(username, m->username, sizeof username);
  g_strlcpy(password, m->password, sizeof password);
  const auto* dest = reinterpret_cast<const sockaddr*>(&m->destination);
  // A check that came through the relay is answered through it.
  AnswerRoute via{lib, m->fromRelay ? e->turn : nullptr};
  // A code left at 0 is answered as a success, like 200.
  if (m->responseCode == 200 || m->responseCode == 0) {
    StunClient_sendConnectivityBindingResp(0, &via, uint32_t(e->globalId), id, username, password,
                                           reinterpret_cast<const sockaddr*>(&m->mapped), dest, false, nullptr,
                                           sendForAnswer);
  } else {
    uint8_t buf[STUNCLIENT_REQ_BUFFER];
    const uint32_t len = connhandler_ice_encodeErrorResponse(buf, sizeof buf, id, m->responseCode, username, password);
    if (len) {
      fsm_log(log, FSM_LOG_DEBUG, "%s: error response %d to %s", "connhandler_doCONNSendSTUNBindingResp", int(m->responseCode),
              text(dest).c_str());
      sendVia(via.lib, via.relay, buf, int(len), dest, 128, uint32_t(e->globalId), 0);
    }
  }
  memset(password, 0, sizeof password);
}

}  // namespace

uint32_t connhandler_ice_encodeErrorResponse(uint8_t* buf, uint32_t size, const StunMsgId& id, uint16_t code,
                                             const char* username, const char* password)
{
  // Zeroed, because flags such as hasErrorCode tell the encoder which attributes are present.
  StunMsg msg;
  memset(&msg, 0, sizeof msg);
  msg.msgHdr.msgType = STUN_MSG_BindErrorResponseMsg;
  msg.msgHdr.id = id;
  msg.hasErrorCode = true;
  // The code travels as hundreds and remainder: 487 becomes class 4 and number 87.
  msg.errorCode.errorClass = uint8_t(code / 100);
  msg.errorCode.number = uint8_t(code % 100);
  const char* reason = code == 487 ? "Role Conflict" : "Error";
  g_strlcpy(msg.errorCode.reason, reason, sizeof msg.errorCode.reason);
  msg.errorCode.sizeReason = uint16_t(strlen(reason));
  msg.errorCode.padChar = ' ';
  if (username && *username) stunlib_addUserName(&msg, username, ' ');
  const char* key = password ? password : "";
  return stunlib_encodeMessage(&msg, buf, size, reinterpret_cast<const uint8_t*>(key), uint32_t(strlen(key)), nullptr,
                               false);
}

// A signal of its own gives true even when its request fails, since on false the caller reports an
// unexpected message.
bool connhandler_ice_handle(FsmTask* task, SocklibCtx* lib, ConnSessMap* map, LogModule* log)
{
  switch (task->signal) {
    case CONN_Send_STUN_Binding_Req:
      startCheck(task, lib, map, log);
      return true;
    case CONN_Send_STUN_Binding_Resp:
      sendAnswer(task, lib, map, log);
      return true;
    case CONN_Cancel_STUN_Binding_Req: {
      StunMsgId id;
      memcpy(id.octet, static_cast<const CONN_CANCEL_STUN_BINDING_REQ*>(fsm_msgData(task->msg))->transactionId,
             sizeof id.octet);
      StunClient_cancelBindingTransaction(0, id);
      return true;
    }
    case CONN_Ice_Password_Change_Req: {
      const auto* m = static_cast<const CONN_ICE_PASSWORD_CHANGE_REQ*>(fsm_msgData(task->msg));
      // The key is the ICE instance number and indexes the password table directly, so it must lie
      // between 0 and CONN_ICE_MAX_INSTANCES - 1.
      if (m->key < 0 || m->key >= CONN_ICE_MAX_INSTANCES) {
        fsm_log(log, FSM_LOG_WARNING, "%s: key %d out of range", "connhandler_doCONNIcePasswordChangeReq", m->key);
        return true;
      }
      g_strlcpy(g_passwords[m->key], m->password, sizeof g_passwords[m->key]);
      return true;
    }
    // The relay at ICE's conclusion. (Only reached while the handler's own
    // states do not take these messages.)
    case CONN_Enable_Turn_Req: {
      const int connId = *static_cast<const int*>(fsm_msgData(task->msg));
      ConnEntry* e = conn_sessmap_findByConnId(map, connId);
      // Without a socket or a TURN context the request is taken but not confirmed.
      if (!e || e->globalId < 0 || !e->turn) return true;
      sockhandler_turn_enable(task, kSelf, uint32_t(e->globalId), true);
      MsgBuf* buf = fsm_getBuf(task, sizeof connId);
      memcpy(fsm_msgData(buf), &connId, sizeof connId);
      if (!fsm_sendMsg(task, CONN_Enable_Turn_Cnf, task->sender.specId, task->sender.instance, buf))
        fsm_returnMsgBuf(task, buf);
      return true;
    }
    case CONN_Channel_Release_Req: {
      const int connId = *static_cast<const int*>(fsm_msgData(task->msg));
      ConnEntry* e = conn_sessmap_findByConnId(map, connId);
      if (!e || e->globalId < 0 || !e->turn || !e->turn->allocated) return true;
      fsm_log(log, FSM_LOG_DEBUG, "%s: conn_id %d", "connhandler_doCONNChannelReleaseReq", connId);
      sockhandler_turn_release_req(task, kSelf, uint32_t(e->globalId));
      e->channelBound = e->channelBindPending = 0;
      e->turnWanted = 0;
      return true;
    }
    default:
      return false;
  }
}

// Finds the ICE owner, reads the attributes, verifies the raw bytes and then sends the indication,
// in that order. A failure at one of these steps drops the request, and the peer gets no answer
// from here.
void connhandler_ice_incomingRequest(GlobData* glob, ConnEntry* e, const StunMsg* request, const uint8_t* raw,
                                     uint32_t rawLen, const NetAddr* source, bool fromRelay)
{
  // A port may belong to one species while ICE runs its checks: the recorded ICE owner goes first,
  // the entry's owner is the fallback.
  const FsmAddr owner = e->iceOwner.specId ? e->iceOwner : e->owner;
  StunClientBindReqInfo info{};
  // The instance indexes the password table below, so its bound is tested together with the
  // species.
  if (owner.specId != SPEC_ice_fsm || owner.instance >= CONN_ICE_MAX_INSTANCES ||
      !StunClient_readBindingRequest(0, &info, request, fromRelay)) {
    g_debug("%s: FAILURE: sock %ld", "conn_stun_handleIncomingStunRequest", long(e->globalId));
    return;
  }
  // Only a peer that knows our password may steer the checks (RFC 5245 7.2).
  const char* password = g_passwords[owner.instance];
  const bool fingerprintOk = raw && fingerprintRight(raw, rawLen);
  if (!password[0] || !raw || !request->hasMessageIntegrity ||
      !stunlib_checkIntegrity(raw, rawLen, request, reinterpret_cast<const uint8_t*>(password),
                              uint32_t(strlen(password))) ||
      !fingerprintOk) {
    char from[CONN_ADDR_TEXT_SIZE] = "";
    NetAddr_toString(source, true, from, sizeof from);
    g_log("ICE", G_LOG_LEVEL_WARNING, "%s: binding request from %s without valid MESSAGE-INTEGRITY, dropped",
          "conn_stun_handleIncomingStunRequest", from);
    return;
  }
  if (e->componentId == 0) {
    // By the RTP convention even ports carry RTP and odd ones RTCP. A media port's connection id
    // is its port number, so 5000 gives component 1 and 5001 gives 2.
    e->componentId = e->connId % 2 == 0 ? 1 : 2;
    g_debug("%s: Unknown component ID for conn %d, so using port # to make best guess: -> %d",
            "conn_stun_handleIncomingStunRequest", e->connId, e->componentId);
  }
  MsgBuf* buf = sys_getBuf(glob, kSelf, sizeof(ICE_STUN_BINDING_REQUEST_IND));
  if (!buf) return;
  auto* ind = static_cast<ICE_STUN_BINDING_REQUEST_IND*>(fsm_msgData(buf));
  memset(ind, 0, sizeof *ind);
  ind->userValue1 = e->connId;
  g_strlcpy(ind->username, info.ufrag, sizeof ind->username);
  ind->priority = info.priority;
  ind->useCandidate = info.useCandidate;
  ind->iceControlling = info.iceControlling;
  ind->iceControlled = info.iceControlled;
  ind->tieBreaker = info.tieBreaker;
  ind->fromRelay = info.fromRelay;
  memcpy(ind->transactionId, info.transactionId.octet, sizeof ind->transactionId);
  ind->source = *source;
  ind->destination = e->local;
  ind->componentId = uint16_t(e->componentId);
  if (!sys_sendFarMsg(ICE_STUN_Binding_Request_Ind, owner.specId, owner.instance, kSelf.specId, kSelf.instance, buf)) {
    sys_freeBuf(buf);
    g_debug("%s: FAILURE: sock %ld", "conn_stun_handleIncomingStunRequest", long(e->globalId));
  }
}

// The list is walked while cancelling. That holds as long as a cancel does not call checkDone at
// once, which would erase from the list under the loop.
void connhandler_ice_cancelChecks(int connId)
{
  // The cancel only marks the transaction: its callback, which forgets the
  // check, comes at the end of its schedule.
  for (const PendingCheck* pc : g_pending)
    if (pc->connId[0] == connId) StunClient_cancelBindingTransaction(0, pc->id);
}

// Runs after the binding client is freed, as the handler's destruct does it: a live transaction
// would still point to the checks deleted here.
void connhandler_ice_reset()
{
  memset(g_passwords, 0, sizeof g_passwords);
  for (PendingCheck* pc : g_pending) delete pc;
  g_pending.clear();
}
