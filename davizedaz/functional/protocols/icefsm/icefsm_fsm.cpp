// The ice_fsm species: one call's ICE on the loop thread. Candidates come from
// the interface or the remote SDP, the agent is paced by a 20 ms tick, its
// checks and answers go to the connection handler, and the conclusion binds
// the chosen connections and tells the requester.
#include "icefsm/icefsm.h"

#include "connhandler/connhandler.h"
#include "connhandler/connhandler_ice.h"
#include "sdpheaders.h"
#include "sdpmsg.h"
#include "sipmedia.h"
#include "sockaddr_util.h"
#include "strbuf.h"

#include <glib.h>

#include <cstdio>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The CONN_ requests below go to this one instance, which finds the connection meant by the id
// carried in the message.
constexpr FsmAddr kConnHandler{SPEC_connhandler, 0};

// The allocated flags: claimed by the interface, released by the instance.
std::atomic<bool> g_allocated[ICEFSM_MAX_INSTANCES];

// The record of one instance, made in construct and freed in destruct. It owns localSdp, remoteSdp
// and candidatesText, which reset frees, and the agent, which lives as long as the record. The
// entries of remote are borrowed from the agent and are not freed here.
struct IcePriv {
  // The state table helpers receive this record as a bare pointer without an offset, so the field
  // must keep its place.
  FsmStateJob state;
  FsmTask* task;
  LogModule* log;
  int instance;
  // The sender of the allocate request. It gets the completion indication and the reduced update
  // texts.
  FsmAddr requester;
  // Set along with the local SDP and handed back in the indication and the callback, so the
  // requester can tell which call is meant.
  int requesterValue;
  char* localSdp;
  // relayInUse changes meaning over time: doStart sets it when the relay candidate is the default
  // address, and cbComplete clears it and sets it again when RTP concluded on a relay.
  // remoteRtcpMux makes localFromSdp use 0 as the fallback RTCP port.
  uint8_t remoteRtcpMux, relayInUse, forceTcpRelay, controlling, manglingDetection, relayRequired;
  SdpMsg* remoteSdp;  // the last remote description, decoded; null when none
  IcefsmConclusionRecord conclusion[ICELIB_MAX_NO_OF_MEDIALINES];
  // One more than the index of the last concluded line. Zero means there is no conclusion, and
  // update texts then pass unreduced.
  int concludedLines;
  const ICELIB_REMOTE_CANDIDATES* remote[ICELIB_MAX_NO_OF_MEDIALINES];
  ICELIB_INSTANCE* agent;
  bool agentClean;  // cleared with this config and not used since
  bool linesWanted;  // the agent's lines are read (iceLinesWanted) while this message is handled
  ICELIB_CONFIGURATION config;
  uint32_t tickTimer;
  void* userData;
  IcefsmCompletionCb callback;
  char* candidatesText;
  uint8_t localComplete, remoteComplete;
};

void Idle(FsmTask* task);
void Common(FsmTask* task);
void Ready(FsmTask* task);
void Completed(FsmTask* task);

// The first field of a row is its index. setState is called here with Idle, Ready and Completed;
// Common has a row too but runs as the default branch of the others.
const FsmStateRow kStates[] = {{0, "Idle", Idle}, {1, "Common", Common}, {2, "Ready", Ready}, {3, "Completed", Completed}};

IcePriv* privOf(FsmTask* task) { return static_cast<IcePriv*>(task->privData); }

void setState(IcePriv* p, FsmStateJob next)
{
  fsm_stateTableEnter(kStates, 4, FsmAddr{SPEC_ice_fsm, uint32_t(p->instance)}, &p->state, next);
}

template <typename T>
T* payload(FsmTask* task) { return static_cast<T*>(fsm_msgData(task->msg)); }

// Copies body into a message buffer, so a local variable may be passed. A buffer the send does not
// accept is still ours and goes back to the task.
template <typename T>
void sendTo(FsmTask* task, uint32_t signal, FsmAddr dest, const T& body)
{
  MsgBuf* buf = fsm_getBuf(task, sizeof(T));
  memcpy(fsm_msgData(buf), &body, sizeof(T));
  if (!fsm_sendMsg(task, signal, dest.specId, dest.instance, buf)) fsm_returnMsgBuf(task, buf);
}

const sockaddr* sa(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }
// A zeroed address has no IP family, which is how an address that was not given is told from a
// real one.
bool isSet(const sockaddr_storage& s) { return sockaddr_hasIpFamily(sa(s)); }

// Gives an empty string for null or for an address without an IP family, so callers can print the
// result without a test of their own.
std::string addrText(const sockaddr* a, bool withPort)
{
  char t[128] = "";
  if (a && sockaddr_hasIpFamily(a)) sockaddr_formatText(a, t, sizeof t, withPort);
  return t;
}

// A text for the call's audit log: to the call state machine when this runtime has
// one, and printed in every case.
void audit(IcePriv* p, const char* text)
{
  char cut[255];
  // Texts longer than 254 characters are cut here, both for the printed line and for the call
  // state machine.
  g_strlcpy(cut, text, sizeof cut);
  printf("%s:%s\n", "ICEFSM_send_audit_log", cut);
  fflush(stdout);
  fsm_sendAuditText(p->task, cut);
}

// Within this file type 2 is used when the remote side has no candidates, 3 when the agent refuses
// to start and 4 when the checks failed.
const char* failureName(int type)
{
  switch (type) {
    case 1: return "disabled";
    case 2: return "unsupported";
    case 3: return "mangled";
    case 4: return "FAILED";
    default: return "unknown";
  }
}

void auditFailure(IcePriv* p, int type)
{
  char text[255];
  snprintf(text, sizeof text, "<IceConclusion result=\"Failure\" type=\"%s\"/>\n", failureName(type));
  audit(p, text);
}

const char* typeName(ICE_CANDIDATE_TYPE t)
{
  switch (t) {
    case ICE_CAND_TYPE_HOST: return "host";
    case ICE_CAND_TYPE_SRFLX: return "srflx";
    case ICE_CAND_TYPE_RELAY: return "relay";
    case ICE_CAND_TYPE_PRFLX: return "prflx";
    default: return "unknown";
  }
}

void auditConclusion(IcePriv* p)
{
  std::string text = "<IceConclusion result=\"Success\">\n";
  char part[255];
  const bool have = p->concludedLines > 0 && p->conclusion[0].valid;
  snprintf(part, sizeof part, "\t<Local>\n\t\t<Address>%s</Address>\n\t\t<CandidateType>%s</CandidateType>\n\t</Local>\n",
           have ? addrText(sa(p->conclusion[0].rtp.connectionAddr), false).c_str() : "",
           have ? typeName(p->conclusion[0].rtp.type) : "unknown");
  text += part;
  const ICELIB_REMOTE_CANDIDATES* r = p->remote[0];
  const bool haveRemote = r && r->numberOfComponents > 0;
  snprintf(part, sizeof part, "\t<Remote>\n\t\t<Address>%s</Address>\n\t\t<CandidateType>%s</CandidateType>\n\t</Remote>\n",
           haveRemote ? addrText(sa(r->remoteCandidate[0].connectionAddr), false).c_str() : "",
           haveRemote ? typeName(r->remoteCandidate[0].type) : "unknown");
  text += part;
  text += "</IceConclusion>\n";
  audit(p, text.c_str());
}

// The candidate summary of media line 0 of one side.
void auditSummary(IcePriv* p, const char* side, const ICE_MEDIA_STREAM* m)
{
  if (!m) return;
  // A later candidate of the same kind overwrites an earlier one. If the RTP host candidate comes
  // before the RTCP one, the summary shows the RTCP address as host IP.
  std::string host, rflx, relay;
  // Stays in place when no candidate has the address and port of the default, which means that the
  // default address is not one of the addresses offered.
  const char* kind = "MANGELED ??";
  for (uint32_t i = 0; i < m->numberOfCandidates; ++i) {
    const ICE_CANDIDATE& c = m->candidate[i];
    const std::string a = addrText(sa(c.connectionAddr), true);
    if (c.type == ICE_CAND_TYPE_HOST) host = a;
    else if (c.type == ICE_CAND_TYPE_SRFLX || c.type == ICE_CAND_TYPE_PRFLX) rflx = a;
    else if (c.type == ICE_CAND_TYPE_RELAY) relay = a;
    if (sockaddr_equalAddrAndPort(sa(c.connectionAddr), sa(m->defaultAddr)))
      kind = c.type == ICE_CAND_TYPE_HOST ? "HOST" : c.type == ICE_CAND_TYPE_RELAY ? "RELAY" : "REFLEXIVE";
  }
  char text[512];
  snprintf(text, sizeof text,
           "ICE media candidates from %s side, with host IP: %s, reflexive IP: %s, relay IP %s. default candidate (%s) is "
           "IP: %s",
           side, host.c_str(), rflx.c_str(), relay.c_str(), kind, addrText(sa(m->defaultAddr), true).c_str());
  audit(p, text);
  (void)p;
}

// ---- agent callbacks -------------------------------------------------------------------

void toTransId(uint8_t out[12], const StunMsgId& id) { memcpy(out, id.octet, 12); }

// The agent calls this for a connectivity check it wants sent. The check becomes a message to the
// connection handler, which owns the sockets. uv1 is the candidate's userValue1, the host port set
// in addLocal or localFromSdp, and serves as connection id.
int cbSendCheck(void* user, const sockaddr* dest, const sockaddr* src, uint32_t uv1, uint32_t, uint32_t comp,
                bool useRelay, const char* username, const char* password, uint32_t priority, bool useCandidate,
                bool controlling, bool controlled, uint64_t tieBreaker, StunMsgId id)
{
  auto* p = static_cast<IcePriv*>(user);
  MsgBuf* buf = fsm_getBuf(p->task, sizeof(CONN_SEND_STUN_BINDING_REQ));
  auto* m = static_cast<CONN_SEND_STUN_BINDING_REQ*>(fsm_msgData(buf));
  memset(m, 0, sizeof *m);
  m->connId[0] = m->connId[1] = m->connId[2] = int(uv1);
  sockaddr_assign(reinterpret_cast<sockaddr*>(&m->destination), dest);
  sockaddr_assign(reinterpret_cast<sockaddr*>(&m->source), src);
  m->componentId = int(comp);
  m->useRelay = useRelay;
  g_strlcpy(m->username, username, sizeof m->username);
  g_strlcpy(m->password, password, sizeof m->password);
  m->priority = priority;
  m->useCandidate = useCandidate;
  m->iceControlling = controlling;
  m->iceControlled = controlled;
  // The 64-bit tie breaker travels as two words, low word first: 0x0000000100000002 becomes 2 in
  // entry 0 and 1 in entry 1.
  m->tieBreaker[0] = uint32_t(tieBreaker);
  m->tieBreaker[1] = uint32_t(tieBreaker >> 32);
  toTransId(m->transactionId, id);
  if (!fsm_sendMsg(p->task, CONN_Send_STUN_Binding_Req, kConnHandler.specId, kConnHandler.instance, buf))
    fsm_returnMsgBuf(p->task, buf);
  return 4;
}

// Answers a check that incomingCheck gave to the agent. The transaction id is the one from the
// request, so that the peer can match the two, and mapped is the address reported back to the
// peer.
int cbSendResponse(void* user, uint32_t uv1, uint32_t, uint32_t, const sockaddr*, const sockaddr* destination,
                   const sockaddr* mapped, uint16_t code, StunMsgId id, bool fromRelay, const char* ufragPair,
                   const char* password)
{
  auto* p = static_cast<IcePriv*>(user);
  MsgBuf* buf = fsm_getBuf(p->task, sizeof(CONN_SEND_STUN_BINDING_RESP));
  auto* m = static_cast<CONN_SEND_STUN_BINDING_RESP*>(fsm_msgData(buf));
  memset(m, 0, sizeof *m);
  m->connId[0] = m->connId[1] = int(uv1);
  toTransId(m->transactionId, id);
  g_strlcpy(m->username, ufragPair, sizeof m->username);
  g_strlcpy(m->password, password, sizeof m->password);
  sockaddr_assign(reinterpret_cast<sockaddr*>(&m->mapped), mapped);
  sockaddr_assign(reinterpret_cast<sockaddr*>(&m->destination), destination);
  m->fromRelay = fromRelay;
  m->responseCode = code;
  if (!fsm_sendMsg(p->task, CONN_Send_STUN_Binding_Resp, kConnHandler.specId, kConnHandler.instance, buf))
    fsm_returnMsgBuf(p->task, buf);
  return 0;
}

// Sends nothing; the agent's keep-alive request ends here.
int cbKeepAlive(void*, uint32_t, uint32_t, uint32_t) { return 4; }

// The transaction id alone names the check to be cancelled, so it must be the same id that
// cbSendCheck put into its request.
int cbCancel(void* user, uint32_t, StunMsgId id)
{
  auto* p = static_cast<IcePriv*>(user);
  CONN_CANCEL_STUN_BINDING_REQ m{};
  toTransId(m.transactionId, id);
  sendTo(p->task, CONN_Cancel_STUN_Binding_Req, kConnHandler, m);
  return 0;
}

// Tells the connection handler which password belongs to this instance. The key is uv2, which
// holds the instance number. Common calls this directly with an empty password when the instance
// is freed.
int cbPassword(void* user, uint32_t, uint32_t uv2, const char* password)
{
  auto* p = static_cast<IcePriv*>(user);
  MsgBuf* buf = fsm_getBuf(p->task, sizeof(CONN_ICE_PASSWORD_CHANGE_REQ));
  auto* m = static_cast<CONN_ICE_PASSWORD_CHANGE_REQ*>(fsm_msgData(buf));
  memset(m, 0, sizeof *m);
  m->key = int(uv2);
  g_strlcpy(m->password, password, sizeof m->password);
  if (!fsm_sendMsg(p->task, CONN_Ice_Password_Change_Req, kConnHandler.specId, kConnHandler.instance, buf))
    fsm_returnMsgBuf(p->task, buf);
  return 0;
}

// Every agent line goes out at debug level, which GLib's default writer drops
// unless debug output is on for "ICE" (G_MESSAGES_DEBUG, g_log_set_debug_enabled):
// a line it would drop is not formatted. A handler of its own that reads these
// lines turns debug output on while it listens.
bool iceLinesWanted() { return !g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, "ICE"); }

// Asked once per message the instance handles (GLib reads the environment each
// time), not for each of the agent's lines.
bool cbLogWanted(void* user, int level)
{
  // The range is the same as in cbLog: a level without a prefix there is not worth formatting.
  // linesWanted is refreshed by runStateJob before the handler runs.
  return level >= -1 && level <= 2 && static_cast<const IcePriv*>(user)->linesWanted;
}

void cbLog(void*, int level, const char* text)
{
  // All lines go out at debug level, so the agent's own severity survives only as this prefix.
  // Level -1 has an empty prefix and passes as plain text, while other levels give null and are
  // dropped.
  const char* prefix = level == 0 ? "INFO: " : level == 1 ? "WARNING: " : level == 2 ? "ERROR: " : level == -1 ? "" : nullptr;
  if (!prefix) return;
  if (*prefix) g_log("ICE", G_LOG_LEVEL_DEBUG, "%s%s", prefix, text);
  else g_log("ICE", G_LOG_LEVEL_DEBUG, "%s", text);
}

int cbComplete(void* user, uint32_t, bool controlling, bool failed);

// ---- instance life ------------------------------------------------------------------------

void stopTick(IcePriv* p)
{
  if (p->tickTimer) fsm_stopTimer(p->task, p->tickTimer);
  // Zero means that no timer runs, so calling this twice in a row stops the timer once.
  p->tickTimer = 0;
}

// Puts the record back to its starting values but leaves the agent alone. Callers that go on using
// the record follow it with buildAgent or clearAgent, and both read the config written here.
void reset(IcePriv* p)
{
  p->config = ICELIB_CONFIGURATION{20, 15, ICELIB_MAX_PAIRS, false, false, ICELIB_logDebug};
  stopTick(p);
  memset(p->conclusion, 0, sizeof p->conclusion);
  p->concludedLines = 0;
  memset(p->remote, 0, sizeof p->remote);
  g_free(p->remoteSdp);
  // Freed pointers are set to null because reset can run twice in a row: once when the instance is
  // freed and again at the next allocation.
  p->remoteSdp = nullptr;
  g_free(p->localSdp);
  p->localSdp = nullptr;
  g_free(p->candidatesText);
  p->candidatesText = nullptr;
  p->forceTcpRelay = p->controlling = p->remoteRtcpMux = p->localComplete = 0;
}

// An agent cleared at the instance's release is not cleared again: it is some
// 170 KB, written at every allocation.
void clearAgent(IcePriv* p)
{
  // Reads p->config, so reset must have run before.
  ICELIB_initAgent(p->agent, &p->config);
  p->agentClean = true;
}

// Makes the agent ready for a new call. A still clean agent is not initialised again. The flag
// drops before the callbacks are set, since from here on the agent counts as used, and an
// allocation that is given up leaves it that way for the next one to clear.
void buildAgent(IcePriv* p)
{
  if (!p->agentClean) ICELIB_initAgent(p->agent, &p->config);
  p->agentClean = false;
  ICELIB_setCallbackOutgoingBindingRequest(p->agent, cbSendCheck, p);
  ICELIB_setCallbackOutgoingBindingResponse(p->agent, cbSendResponse, p);
  ICELIB_setCallbackKeepAlive(p->agent, cbKeepAlive, p);
  ICELIB_setCallbackConnecitivityChecksComplete(p->agent, cbComplete, p);
  ICELIB_setCallbackOutgoingCancelRequest(p->agent, cbCancel, p);
  ICELIB_setCallbackPasswordUpdate(p->agent, cbPassword, p);
  ICELIB_setCallbackLog(p->agent, cbLog, p, p->config.logLevel);
  ICELIB_setCallbackLogWanted(p->agent, cbLogWanted);
  // reset leaves this flag alone, so it is cleared here. With the flag still set, doSetRemoteSdp
  // would not pass the new call's candidates to the agent.
  p->remoteComplete = 0;
}

// The waiter of a request that is refused: it gets its preset value at once.
void refuse(FsmTask* task)
{
  fsm_unexpectedMsg(task, task->msg);
  switch (task->signal) {
    case ICE_Allocate_Req:
    case ICE_Add_Local_Attributes:
    case ICE_Add_Local_Attributes_Complete:
    case ICE_Add_Remote_Attributes:
    case ICE_Add_Remote_Attributes_Complete:
    case ICE_Get_Candidates:
    case ICE_Get_Conclusion:
      // The payload is read as ICE_WAITER_ONLY whatever the request was. This works as long as the
      // waiter sits at the same place in all the request types listed here, so keep it there when
      // adding one.
      fsm_completeWaiter(payload<ICE_WAITER_ONLY>(task)->waiter, 0);
      break;
    case ICE_Set_Remote_Ufrag_Pass:
      // Zero would be a valid media line index here, so the refusal has to be -1.
      fsm_completeWaiter(payload<ICE_WAITER_ONLY>(task)->waiter, -1);
      break;
    default:
      break;
  }
}

// Order matters: reset writes the config, buildAgent uses it, and then the tick starts and the
// state changes. The waiter is completed last, when the instance can take the next request.
void doAllocate(IcePriv* p, FsmTask* task)
{
  fsm_log(p->log, FSM_LOG_DEBUG, "%s", "ice_fsm_Idle_doICEAllocateReq");
  const auto* m = payload<ICE_ALLOCATE_REQ>(task);
  reset(p);
  // Later answers go to this address. For a request posted by the interface it is the instance
  // itself.
  p->requester = task->sender;
  p->manglingDetection = m->manglingDetection;
  p->relayRequired = 0;
  p->userData = m->userData;
  p->callback = m->callback;
  buildAgent(p);
  stopTick(p);
  // The first tick of the chain; Common starts the next one each time a tick arrives.
  p->tickTimer = fsm_startTimer(task, 20, ICE_Lib_TickTimer, 0);
  setState(p, Ready);
  if (!fsm_completeWaiter(m->waiter, 1)) {
    // The caller gave up and let the instance go: it stays free.
    stopTick(p);
    setState(p, Idle);
  }
}

// ---- candidates ------------------------------------------------------------------------------

uint32_t portOf(const sockaddr_storage& s) { return isSet(s) ? sockaddr_portOf(sa(s)) : 0; }

// Adds the candidates of one component to a local media line. The port of the host address becomes
// userValue1 of all of them: with host port 5000 the reflexive and relay candidates carry 5000
// too, so each names the local connection it belongs to. Without a host address the value is 0.
bool addLocal(IcePriv* p, const ICE_ADD_LOCAL_ATTRIBUTES* m)
{
  if (m->mediaLine < 0 || m->mediaLine >= ICELIB_MAX_NO_OF_MEDIALINES) return false;
  const uint32_t line = uint32_t(m->mediaLine);
  const uint32_t comp = m->rtp ? 1 : 2;
  const uint32_t uv1 = portOf(m->host);
  const uint32_t uv2 = uint32_t(p->instance);
  const auto defaultType = ICE_CANDIDATE_TYPE(m->defaultType);
  bool ok = true;
  // The RTP call creates the media line. An RTCP call for the same line adds to what the RTP call
  // made, so it must come second.
  if (m->rtp) ok = ICELIB_addLocalMediaStream(p->agent, line, uv1, uv2, defaultType) > 0;
  ICE_MEDIA_STREAM* ms = &p->agent->localIceMedia.mediaStream[line];
  if (isSet(m->host)) {
    // The earlier result is tested after the call, so a candidate is still added when something
    // before it failed, yet the answer is false after a single failure.
    ok = ICELIB_addLocalCandidate(p->agent, line, comp, sa(m->host), nullptr, ICE_CAND_TYPE_HOST, uv1, uv2) > 0 && ok;
    if (m->rtp && defaultType == ICE_CAND_TYPE_HOST) {
      fsm_log(p->log, FSM_LOG_DEBUG, "Set Default Candidate to Host");
      // The default address is taken from the RTP call and from the candidate whose type matches
      // defaultType. If that candidate's address is empty, no default is set here.
      ms->defaultAddr = m->host;
    }
  }
  if (isSet(m->reflexive)) {
    // The fifth argument is the related address: the host address for a reflexive candidate and
    // the reflexive address for a relay one.
    ok = ICELIB_addLocalCandidate(p->agent, line, comp, sa(m->reflexive), sa(m->host), ICE_CAND_TYPE_SRFLX, uv1, uv2) > 0 && ok;
    if (m->rtp && defaultType == ICE_CAND_TYPE_SRFLX) {
      fsm_log(p->log, FSM_LOG_DEBUG, "Set Default Candidate to Server Reflexive");
      ms->defaultAddr = m->reflexive;
    }
  }
  if (isSet(m->relay)) {
    ok = ICELIB_addLocalCandidate(p->agent, line, comp, sa(m->relay), sa(m->reflexive), ICE_CAND_TYPE_RELAY, uv1, uv2) > 0 && ok;
    if (m->rtp && defaultType == ICE_CAND_TYPE_RELAY) {
      fsm_log(p->log, FSM_LOG_DEBUG, "Set Default Candidate to Relay");
      ms->defaultAddr = m->relay;
    }
  }
  // The flag is kept per instance, not per line, so the last call decides. doStart reads it before
  // it falls back to a relay without ICE.
  p->relayRequired = m->relayRequired;
  return ok;
}

bool hasRelayCandidate(const ICE_MEDIA_STREAM* m)
{
  for (uint32_t i = 0; i < m->numberOfCandidates; ++i)
    if (m->candidate[i].type == ICE_CAND_TYPE_RELAY) return true;
  return false;
}

// The start goes through the message queue instead of a direct call, so the current handler can
// finish first. doSetRemoteSdp relies on this: it posts the start before it stores remoteSdp,
// which doStart reads.
void postSelf(IcePriv* p, uint32_t signal, bool forceTcpRelay)
{
  sendTo(p->task, signal, p->task->self, ICE_START{forceTcpRelay});
}

// Remote media lines and candidates of a remote description.
void remoteFromSdp(IcePriv* p, SdpMsg* msg)
{
  // Media descriptions beyond the agent's line limit are ignored.
  for (uint32_t i = 0; i < SdpMsg_getMediaCount(msg) && i < ICELIB_MAX_NO_OF_MEDIALINES; ++i) {
    const SdpAddr* conn = SdpMsg_MD_getConnection(msg, i);
    NetAddr def;
    NetAddr_init(&def);
    if (conn) SdpAddr_getNetAddr(conn, &def, SdpMsg_MD_getPort(msg, i), NET_PROTO_UDP);
    auto* rec = static_cast<SipIceRemoteMedia*>(g_malloc0(sizeof(SipIceRemoteMedia)));
    SIPMEDIA_MD_getIceParams(rec, &def, msg, i);
    sockaddr_storage defSa{};
    sockaddr_netaddr_to_sockaddr(reinterpret_cast<sockaddr*>(&defSa), &def);
    // A description without candidates makes no remote line, so that doStart can tell a peer
    // without ICE by the agent's line count.
    if (rec->candidateCount > 0 && ICELIB_addRemoteMediaStream(p->agent, rec->ufrag, rec->pwd, sa(defSa)) > 0) {
      const uint32_t line = ICELIB_getNumberOfRemoteICEMediaLines(p->agent) - 1;
      for (uint32_t c = 0; c < rec->candidateCount; ++c) {
        const SipIceCandidate& cand = rec->candidates[c];
        const std::string ip = addrText(sa(cand.addr), false);
        const uint16_t port = sockaddr_portOf(sa(cand.addr));
        fsm_log(p->log, FSM_LOG_DEBUG, "%s: adding remote candidate connection: [%s]:%d, type %d\n", "set_ice_media_candidates_from_sdp",
                ip.c_str(), port, cand.type);
        ICELIB_addRemoteCandidate(p->agent, line, cand.foundation, uint32_t(strlen(cand.foundation)), cand.component,
                                  cand.priority, ip.c_str(), port, ICE_CANDIDATE_TYPE(cand.type));
      }
    }
    // The password has been given to the agent by now, so this copy is cleared before the memory
    // is released.
    memset(rec->pwd, 0, sizeof rec->pwd);
    g_free(rec);
  }
}

// True as soon as one media description has a private IPv4 connection address. Descriptions
// without a connection are skipped, and a missing message counts as false.
bool remoteSdpHasPrivateAddress(const SdpMsg* msg)
{
  if (!msg) return false;
  NetAddr a;
  for (uint32_t i = 0; i < SdpMsg_getMediaCount(msg); ++i) {
    const SdpAddr* conn = SdpMsg_MD_getConnection(msg, i);
    if (!conn) continue;
    NetAddr_init(&a);
    SdpAddr_getNetAddr(conn, &a, 0, NET_PROTO_UDP);
    if (NetAddr_isPrivateIPv4(&a)) return true;
  }
  return false;
}

void doSetRemoteSdp(IcePriv* p, FsmTask* task)
{
  const auto* m = payload<ICE_SDP_TEXT>(task);
  const size_t len = strnlen(m->sdp, sizeof m->sdp);
  // The old description goes before the new one is looked at. Empty text or text that does not
  // decode therefore leaves the instance with none.
  g_free(p->remoteSdp);
  p->remoteSdp = nullptr;
  if (len == 0) return;
  auto* msg = static_cast<SdpMsg*>(g_malloc0(sizeof(SdpMsg)));
  SdpMsg_init(msg);
  char* text = g_strndup(m->sdp, len);
  const bool decoded = SdpMsg_decode(msg, text, uint32_t(len)) != 0;
  g_free(text);
  if (!decoded) {
    fsm_log(p->log, FSM_LOG_WARNING, "%s: remote SDP does not decode", "ice_fsm_Ready_doICESetRemoteSdp");
    g_free(msg);
    return;
  }
  SdpMsg_dump(msg);
  // Once the remote side is complete, a further description is stored but its candidates no longer
  // reach the agent.
  if (!p->remoteComplete) {
    p->remoteRtcpMux = 0;
    for (uint32_t i = 0; i < SdpMsg_getMediaCount(msg); ++i)
      if (SdpAttr_hasRtcpMux(&msg->media[i].attrs, &msg->pool)) p->remoteRtcpMux = 1;
    remoteFromSdp(p, msg);
    if (ICELIB_getNumberOfRemoteICEMediaLines(p->agent) > 0) {
      auditSummary(p, "remote", ICELIB_getRemoteMediaLine(p->agent, 0));
      // Set only when at least one remote line came out of the text, so a description without
      // candidates leaves the way open for a later one that has them.
      p->remoteComplete = 1;
    } else {
      audit(p, "ICE disabled, no remote candidates");
    }
    // The local side was complete before the remote description arrived, so this side takes the
    // controlling role. The opposite order is handled in Ready, which sets the role to 0. The
    // start is posted even without remote candidates, because doStart also handles that case.
    if (p->localComplete) {
      p->controlling = 1;
      postSelf(p, ICE_Start, false);
      printf("%s - ICELIB_Start - isControlling == TRUE\n", "ice_fsm_Ready_doICESetRemoteSdp");
    }
  }
  // The record owns the decoded message from here on; reset or the next remote description frees
  // it.
  p->remoteSdp = msg;
}

// ---- start ------------------------------------------------------------------------------------

void sendPermissions(IcePriv* p)
{
  // Only a line that relays needs permissions on the TURN server.
  for (uint32_t i = 0; i < ICELIB_getNumberOfRemoteICEMediaLines(p->agent) && i < ICELIB_MAX_NO_OF_MEDIALINES; ++i) {
    const ICE_MEDIA_STREAM* local = &p->agent->localIceMedia.mediaStream[i];
    // The remote line number is used for the local line as well, so both sides are expected to
    // count their lines alike.
    if (!hasRelayCandidate(local)) continue;
    const ICE_MEDIA_STREAM* remote = ICELIB_getRemoteMediaLine(p->agent, i);
    for (uint32_t comp = 1; comp <= 2; ++comp) {
      CONN_SET_PEER_TURN_PERMISSION_REQ req{};
      // One request carries at most 12 peers; further remote candidates of the component are left
      // out.
      for (uint32_t c = 0; c < remote->numberOfCandidates && req.count < 12; ++c) {
        const ICE_CANDIDATE& rc = remote->candidate[c];
        // Component 1 takes the remote RTP candidates. The second round takes all the others,
        // whatever their number.
        if ((comp == 1) != (rc.componentid == 1)) continue;
        if (sockaddr_sockaddr_to_netaddr(&req.peers[req.count], sa(rc.connectionAddr))) ++req.count;
      }
      // The local candidates of a component share their connection id, so it does not matter that
      // the last match wins. An id of 0 means no known connection, and no request is sent.
      int connId = 0;
      for (uint32_t c = 0; c < local->numberOfCandidates; ++c)
        if (local->candidate[c].componentid == comp) connId = int(local->candidate[c].userValue1);
      if (req.count == 0 || connId <= 0) continue;
      req.connId = connId;
      sendTo(p->task, CONN_Set_Peer_Turn_Permission_Req, kConnHandler, req);
    }
  }
}

// Without ICE: permissions for the remote description's RTP (and RTCP)
// addresses on the connections of each local media line that relays. False
// when no line relays.
bool sendPermissionsFromSdp(IcePriv* p)
{
  bool any = false;
  const SdpMsg* msg = p->remoteSdp;
  for (uint32_t i = 0; msg && i < SdpMsg_getMediaCount(msg) && i < ICELIB_MAX_NO_OF_MEDIALINES; ++i) {
    const SdpAddr* conn = SdpMsg_MD_getConnection(msg, i);
    const uint16_t port = SdpMsg_MD_getPort(msg, i);
    // The first description without a connection or with port 0 ends the walk; later ones get no
    // permission.
    if (!conn || port == 0) break;
    const ICE_MEDIA_STREAM* local = &p->agent->localIceMedia.mediaStream[i];
    if (!hasRelayCandidate(local) || local->numberOfCandidates == 0) continue;
    any = true;
    // Finds the line's two connections by their ids. Candidates with the values 5000, 5000, 5001,
    // 5001 give first 5000 for RTP and second 5001 for RTCP. With one value throughout, second
    // stays 0 and the RTCP request is left out.
    int first = int(local->candidate[0].userValue1), second = 0;
    for (uint32_t c = 1; c < local->numberOfCandidates; ++c)
      if (int(local->candidate[c].userValue1) != first) second = int(local->candidate[c].userValue1);
    CONN_SET_PEER_TURN_PERMISSION_REQ req{};
    SdpAddr_getNetAddr(conn, &req.peers[0], port, NET_PROTO_UDP);
    req.count = 1;
    req.connId = first;
    sendTo(p->task, CONN_Set_Peer_Turn_Permission_Req, kConnHandler, req);
    if (second > 0) {
      // The peer's RTCP port is taken as its RTP port plus one, so for 6000 the second permission
      // names 6001.
      SdpAddr_getNetAddr(conn, &req.peers[0], port + 1, NET_PROTO_UDP);
      req.connId = second;
      sendTo(p->task, CONN_Set_Peer_Turn_Permission_Req, kConnHandler, req);
    }
  }
  return any;
}

// Local media lines and candidates of the local description (the call
// state machine's flow): its credentials, default addresses and candidates.
void localFromSdp(IcePriv* p)
{
  // The decoded message is built on the heap and freed on both ways out. What the agent needs is
  // handed to it before that.
  auto* msg = static_cast<SdpMsg*>(g_malloc0(sizeof(SdpMsg)));
  SdpMsg_init(msg);
  const size_t len = strlen(p->localSdp);
  char* text = g_strndup(p->localSdp, len);
  const bool decoded = len && SdpMsg_decode(msg, text, uint32_t(len)) != 0;
  g_free(text);
  if (!decoded) {
    fsm_log(p->log, FSM_LOG_WARNING, "%s: local SDP does not decode", "set_ice_media_candidates_from_sdp");
    g_free(msg);
    return;
  }
  auto* rec = static_cast<SipIceRemoteMedia*>(g_malloc0(sizeof(SipIceRemoteMedia)));
  const uint32_t inst = uint32_t(p->instance);
  for (uint32_t i = 0; i < SdpMsg_getMediaCount(msg) && i < ICELIB_MAX_NO_OF_MEDIALINES; ++i) {
    const SdpAddr* conn = SdpMsg_MD_getConnection(msg, i);
    const uint16_t rtpPort = SdpMsg_MD_getPort(msg, i);
    // With RTCP multiplexed on the RTP port there is no second port, so the value is 0. Otherwise
    // RTP port 5000 gives 5001.
    const uint16_t rtcpPort = p->remoteRtcpMux ? 0 : uint16_t(rtpPort + 1);
    NetAddr def;
    NetAddr_init(&def);
    if (conn) SdpAddr_getNetAddr(conn, &def, rtpPort, NET_PROTO_UDP);
    // The record is reused for all media lines, so it is zeroed each time to keep candidates of
    // the previous line out of this one.
    memset(rec, 0, sizeof *rec);
    SIPMEDIA_MD_getIceParams(rec, &def, msg, i);
    sockaddr_storage defSa{};
    sockaddr_netaddr_to_sockaddr(reinterpret_cast<sockaddr*>(&defSa), &def);
    // Host is assumed unless a relay candidate has exactly the default address and port.
    ICE_CANDIDATE_TYPE defaultType = ICE_CAND_TYPE_HOST;
    for (uint32_t c = 0; c < rec->candidateCount; ++c)
      if (rec->candidates[c].type == ICE_CAND_TYPE_RELAY && sockaddr_equalAddrAndPort(sa(rec->candidates[c].addr), sa(defSa)))
        defaultType = ICE_CAND_TYPE_RELAY;
    if (ICELIB_addLocalMediaStream(p->agent, i, rtpPort, inst, defaultType) < 0) continue;
    ICE_MEDIA_STREAM* line = &p->agent->localIceMedia.mediaStream[i];
    // The credentials in the description are the ones the peer gets to see, so they replace those
    // of the agent's line. Both must be present, otherwise the agent's pair is kept.
    if (rec->ufrag[0] && rec->pwd[0]) {
      g_strlcpy(line->ufrag, rec->ufrag, sizeof line->ufrag);
      g_strlcpy(line->passwd, rec->pwd, sizeof line->passwd);
    }
    line->defaultAddr = defSa;
    // A candidate's connection is its component's host port: the default
    // address may be a relayed or reflexive one, which names no connection.
    uint32_t hostPort[3] = {0, 0, 0};
    // The first host candidate of a component gives the port; later ones do not change it.
    // Components other than 1 and 2 are skipped because the array has no place for them.
    for (uint32_t c = 0; c < rec->candidateCount; ++c)
      if (rec->candidates[c].type == ICE_CAND_TYPE_HOST && rec->candidates[c].component >= 1 &&
          rec->candidates[c].component <= 2 && !hostPort[rec->candidates[c].component])
        hostPort[rec->candidates[c].component] = sockaddr_portOf(sa(rec->candidates[c].addr));
    for (uint32_t c = 0; c < rec->candidateCount; ++c) {
      const SipIceCandidate& cand = rec->candidates[c];
      const uint32_t own = cand.component >= 1 && cand.component <= 2 ? hostPort[cand.component] : 0;
      // If the default address is a relay with port 40000 and the host candidate has port 5000,
      // component 1 gets 5000. Without a host candidate it falls back to 40000, the port of the
      // media line.
      const uint32_t uv1 = own ? own : cand.component == 1 ? rtpPort : rtcpPort;
      if (ICELIB_addLocalCandidate(p->agent, i, cand.component, sa(cand.addr),
                                   cand.related.ss_family ? sa(cand.related) : nullptr, ICE_CANDIDATE_TYPE(cand.type),
                                   uv1, inst) < 0)
        continue;
      // The description's foundation and priority stand.
      for (uint32_t k = 0; k < line->numberOfCandidates; ++k) {
        ICE_CANDIDATE& added = line->candidate[k];
        // The candidate just added is found again by component and address, since the agent's call
        // returns no pointer to it.
        if (added.componentid != cand.component || !sockaddr_equalAddrAndPort(sa(added.connectionAddr), sa(cand.addr)))
          continue;
        g_strlcpy(added.foundation, cand.foundation, sizeof added.foundation);
        added.priority = cand.priority;
      }
    }
  }
  memset(rec->pwd, 0, sizeof rec->pwd);
  g_free(rec);
  g_free(msg);
}

void completedInd(IcePriv* p, const char* kind, bool withAudit);

// Prepares the local side, then takes one of three ways: start the agent, ask the requester to
// fall back without ICE, or relay the media without ICE. The last two are used when no remote line
// has candidates.
void doStart(IcePriv* p, FsmTask* task)
{
  const auto* m = payload<ICE_START>(task);
  ICELIB_INSTANCE* a = p->agent;
  // Must come first, because the loops below read the local lines that this fills. Without a local
  // SDP the lines come from the ICE_Add_Local_Attributes requests.
  if (p->localSdp) localFromSdp(p);
  for (uint32_t l = 0; l < a->localIceMedia.numberOfICEMediaLines && l < ICELIB_MAX_NO_OF_MEDIALINES; ++l) {
    const ICE_MEDIA_STREAM* ms = &a->localIceMedia.mediaStream[l];
    for (uint32_t c = 0; c < ms->numberOfCandidates; ++c) {
      const ICE_CANDIDATE& cand = ms->candidate[c];
      if (cand.type != ICE_CAND_TYPE_HOST) continue;
      fsm_log(p->log, FSM_LOG_DEBUG, "%s: port %d is %s component (id %d)", "ice_fsm_Ready_doICEStart", int(cand.userValue1),
              cand.componentid == 1 ? "RTP" : "RTCP", int(cand.componentid));
      // Two integers, the connection id and the component, tell the connection handler which of
      // its connections carries RTP and which RTCP.
      const int body[2] = {int(cand.userValue1), int(cand.componentid)};
      sendTo(task, CONN_Set_Comp_Id, kConnHandler, body);
    }
  }
  auditSummary(p, "local", &a->localIceMedia.mediaStream[0]);
  // The first line that has a relay candidate decides, and the search stops there. The result is
  // true when that candidate is also the line's default address.
  p->relayInUse = 0;
  for (uint32_t l = 0; l < a->localIceMedia.numberOfICEMediaLines && l < ICELIB_MAX_NO_OF_MEDIALINES; ++l) {
    const ICE_MEDIA_STREAM* ms = &a->localIceMedia.mediaStream[l];
    bool found = false;
    for (uint32_t c = 0; c < ms->numberOfCandidates && !found; ++c)
      if (ms->candidate[c].type == ICE_CAND_TYPE_RELAY) {
        found = true;
        p->relayInUse = sockaddr_equalAddrAndPort(sa(ms->candidate[c].connectionAddr), sa(ms->defaultAddr));
      }
    if (found) break;
  }
  fsm_log(p->log, FSM_LOG_DEBUG, "%s: %s candidate is default", "icefsm_is_turn_default", p->relayInUse ? "TURN" : "HOST");
  if (m->forceTcpRelay) fsm_log(p->log, FSM_LOG_DEBUG, "%s: %s", "ice_fsm_Ready_doICEStart", "Forcing TCP RELAY");
  p->forceTcpRelay = m->forceTcpRelay;
  // The first remote line with candidates is enough. The agent is started once for all lines, and
  // the function returns from inside the loop.
  for (uint32_t r = 0; r < ICELIB_getNumberOfRemoteICEMediaLines(a); ++r) {
    if (ICELIB_getRemoteMediaLine(a, r)->numberOfCandidates == 0) continue;
    // With a forced relay the connectivity checks are left out. The permissions are still
    // requested, and when one is confirmed Ready enables the relay on that connection.
    if (!p->forceTcpRelay) {
      if (!ICELIB_Start(a, p->controlling, p->manglingDetection)) {
        // The agent refused to start, so no permissions are requested either.
        auditFailure(p, 3);
        fsm_log(p->log, FSM_LOG_WARNING, "ICE NOT started, due to missing ICE support from remote");
        return;
      }
      audit(p, "ICE started");
    }
    sendPermissions(p);
    return;
  }
  auditFailure(p, 2);
  // Reached without remote candidates. If the default is a relay that nobody requires and the peer
  // gave a private address, the requester is told at once, with an empty conclusion, and no
  // permission is asked for.
  if (!p->forceTcpRelay && p->relayInUse && !p->relayRequired && remoteSdpHasPrivateAddress(p->remoteSdp)) {
    memset(p->conclusion, 0, sizeof p->conclusion);
    memset(p->remote, 0, sizeof p->remote);
    p->concludedLines = 0;
    completedInd(p, "Relay", false);
    audit(p, "Sending RE-INVITE to disable ICE and TURN RELAY");
    return;
  }
  fsm_log(p->log, FSM_LOG_DEBUG, "no ice candidates in remote sdp");
  audit(p, "no ice candidates in remote sdp, ICE disabled");
  // False means that no local line relays, and there is nothing left to set up.
  if (!sendPermissionsFromSdp(p)) return;
  audit(p, "setting permission on TURN server to relay media from remote");
  if (p->relayInUse) {
    fsm_log(p->log, FSM_LOG_DEBUG, "Turn Enabled");
    for (uint32_t l = 0; l < a->localIceMedia.numberOfICEMediaLines && l < ICELIB_MAX_NO_OF_MEDIALINES; ++l) {
      const ICE_MEDIA_STREAM* ms = &a->localIceMedia.mediaStream[l];
      for (uint32_t c = 0; c < ms->numberOfCandidates; ++c)
        if (ms->candidate[c].type == ICE_CAND_TYPE_RELAY && ms->candidate[c].userValue1 > 0)
          sendTo(p->task, CONN_Enable_Turn_Req, kConnHandler, int(ms->candidate[c].userValue1));
    }
    audit(p, "Turn Enabled");
  }
}

// ---- conclusion -------------------------------------------------------------------------------

void completedInd(IcePriv* p, const char* kind, bool withAudit)
{
  fsm_log(p->log, FSM_LOG_DEBUG, "%s", "ICEFSM_sendIceCompletedInd");
  ICE_COMPLETED_IND ind{};
  ind.requesterValue = p->requesterValue;
  memcpy(ind.conclusion, p->conclusion, sizeof ind.conclusion);
  ind.concludedLines = p->concludedLines;
  // Copies pointers, not the candidates they point to. They lead into the agent, so a receiver
  // should read them before the instance is freed or restarted.
  memcpy(ind.remote, p->remote, sizeof ind.remote);
  // ind starts zeroed, so a kind shorter than the field is terminated without copying its end.
  memcpy(ind.kind, kind, strnlen(kind, sizeof ind.kind));
  MsgBuf* buf = fsm_getBuf(p->task, sizeof ind);
  memcpy(fsm_msgData(buf), &ind, sizeof ind);
  if (!fsm_sendMsg(p->task, ICE_Completed_Ind, p->requester.specId, p->requester.instance, buf))
    fsm_returnMsgBuf(p->task, buf);
  if (withAudit) auditConclusion(p);
  // Runs on the loop thread inside the message being handled. The callback is null if none was
  // given or after ICE_Free.
  if (p->callback) p->callback(p->userData, p->requesterValue);
}

void sendEnableTurn(IcePriv* p, int connId)
{
  sendTo(p->task, CONN_Enable_Turn_Req, kConnHandler, connId);
}

// The agent calls this when its checks are over, from within a tick or an incoming message. It
// stores the conclusion, sets up the chosen connections and reports. All of this happens while the
// instance is still in Ready.
int cbComplete(void* user, uint32_t, bool controlling, bool failed)
{
  auto* p = static_cast<IcePriv*>(user);
  fsm_log(p->log, FSM_LOG_DEBUG, "ICEFSM_connectivityChecksComplete");
  p->relayInUse = 0;
  if (p->linesWanted) ICELIB_checkListDumpAllLog(p->agent);
  // The change to Completed follows by message, after the agent's call has returned. It is sent
  // before the result is looked at, so a failed run ends in Completed as well.
  fsm_sendQuickSelfMsg(p->task, ICE_Connectivity_Checks_Complete, fsm_getBuf(p->task, 4));
  ICELIB_INSTANCE* a = p->agent;
  if (failed) {
    fsm_log(p->log, FSM_LOG_DEBUG, "ICE connectivity checks failed. or Remote does not support ICE. Turning off ICE for this session!");
    auditFailure(p, 4);
    // After failed checks, media falls back to the relay: it is enabled for all relay candidates,
    // and the requester hears "Relay" without a conclusion being written.
    for (uint32_t l = 0; l < a->localIceMedia.numberOfICEMediaLines && l < ICELIB_MAX_NO_OF_MEDIALINES; ++l) {
      const ICE_MEDIA_STREAM* ms = &a->localIceMedia.mediaStream[l];
      for (uint32_t c = 0; c < ms->numberOfCandidates; ++c)
        if (ms->candidate[c].type == ICE_CAND_TYPE_RELAY && ms->candidate[c].userValue1 > 0)
          sendEnableTurn(p, int(ms->candidate[c].userValue1));
    }
    completedInd(p, "Relay", false);
    return 0;
  }
  fsm_log(p->log, FSM_LOG_DEBUG, "ICE connectivity checks PASSED. Using ICE for this session");
  for (uint32_t c = 0; c < a->numberOfMediaStreams; ++c) {
    p->remote[c] = ICELIB_getActiveRemoteCandidates(a, c);
    // Remembered per line, because a relay that was offered but not chosen has to be released
    // below.
    const bool relays = hasRelayCandidate(&a->localIceMedia.mediaStream[c]);
    IcefsmConclusionRecord& rec = p->conclusion[c];
    memset(&rec, 0, sizeof rec);
    for (uint32_t comp = 1; comp <= 2; ++comp) {
      const ICE_CANDIDATE* local = ICELIB_getConcludedLocalCandidate(a, c, comp);
      if (!local) continue;
      (comp == 1 ? rec.rtp : rec.rtcp) = *local;
      // Remote candidates are stored by component, so component 1 is entry 0. A componentId of 0
      // marks an entry that was not filled.
      const ICE_REMOTE_CANDIDATE* rc = p->remote[c] ? &p->remote[c]->remoteCandidate[comp - 1] : nullptr;
      if (rc && rc->componentId) {
        CONN_BIND_CONN_TO_REMOTE bind{};
        bind.connId = int(local->userValue1);
        g_strlcpy(bind.ip, addrText(sa(rc->connectionAddr), true).c_str(), sizeof bind.ip);
        // The text in ip already contains the port, so no separate one is given.
        bind.port = -1;
        sendTo(p->task, CONN_Bind_Conn_To_Remote, kConnHandler, bind);
      }
      // A relayed component needs two steps: enabling the relay on the connection and binding a
      // channel to the peer. Only RTP sets relayInUse, so a relayed RTCP alone does not count.
      if (local->type == ICE_CAND_TYPE_RELAY) {
        if (comp == 1) p->relayInUse = 1;
        sendEnableTurn(p, int(local->userValue1));
        CONN_CHANNEL_BIND_REQ cb{};
        cb.connId = int(local->userValue1);
        // Without a remote candidate the peer text stays empty, as cb starts zeroed.
        if (rc) g_strlcpy(cb.peer, addrText(sa(rc->connectionAddr), true).c_str(), sizeof cb.peer);
        sendTo(p->task, CONN_Channel_Bind_Req, kConnHandler, cb);
      } else if (relays) {
        if (comp == 1)
          fsm_log(p->log, FSM_LOG_DEBUG, "%s: ICE success and Relay is not needed.  Release turn channel. (conn_id %d)",
                  "ICEFSM_connectivityChecksComplete", int(local->userValue1));
        else
          fsm_log(p->log, FSM_LOG_DEBUG, "%s: Ice sucess and Relay is not needed.  Should be freed now. - conn_id %d",
                  "ICEFSM_connectivityChecksComplete", int(local->userValue1));
        sendTo(p->task, CONN_Channel_Release_Req, kConnHandler, int(local->userValue1));
      }
    }
    rec.valid = 1;
    // The lines are walked in rising order, so after the loop this is the last index plus one.
    p->concludedLines = int(c) + 1;
  }
  const char* kind = "";
  if (p->concludedLines > 0 && p->conclusion[0].valid) {
    switch (p->conclusion[0].rtp.type) {
      case ICE_CAND_TYPE_HOST: kind = "Host"; break;
      case ICE_CAND_TYPE_SRFLX:
      case ICE_CAND_TYPE_PRFLX: kind = "Rflx"; break;
      case ICE_CAND_TYPE_RELAY: kind = "Relay"; break;
      default: break;
    }
  }
  completedInd(p, kind, true);
  if (controlling) {
    fsm_log(p->log, FSM_LOG_DEBUG, "trigger concluding UPDATE: receive media via %s", kind);
    audit(p, "ICE completed and PASSED, sending ICE conclusion to remote");
  } else {
    auditConclusion(p);
  }
  if (p->relayInUse) audit(p, "ICE completed and PASSED, media will traverse through the TURN relay");
  return 0;
}

// ---- texts ----------------------------------------------------------------------------------

void appendCandidate(GString* s, const ICE_CANDIDATE& c)
{
  const std::string ip = addrText(sa(c.connectionAddr), false);
  const int port = sockaddr_portOf(sa(c.connectionAddr));
  // A host candidate has no related address, so its line ends after the type. The other types also
  // carry raddr and rport, taken from the base address.
  if (c.type == ICE_CAND_TYPE_HOST) {
    g_string_append_printf(s, "a=candidate:%s %d UDP %d %s %d typ %s\r\n", c.foundation, int(c.componentid),
                           int(c.priority), ip.c_str(), port, "host");
    return;
  }
  const char* name = c.type == ICE_CAND_TYPE_SRFLX ? "srflx" : c.type == ICE_CAND_TYPE_RELAY ? "relay"
                     : c.type == ICE_CAND_TYPE_PRFLX ? "prflx" : "ERROR";
  g_string_append_printf(s, "a=candidate:%s %d UDP %d %s %d typ %s raddr %s rport %d\r\n", c.foundation,
                         int(c.componentid), int(c.priority), ip.c_str(), port, name,
                         addrText(sa(c.baseAddr), false).c_str(), int(sockaddr_portOf(sa(c.baseAddr))));
}

// Returns new text that the caller owns, or null when the line is unknown or has no usable
// candidate. The credentials follow the candidates, so text is not returned with credentials
// alone.
char* localCandidateText(IcePriv* p, int line)
{
  ICELIB_INSTANCE* a = p->agent;
  if (line < 0 || uint32_t(line) >= a->localIceMedia.numberOfICEMediaLines || line >= ICELIB_MAX_NO_OF_MEDIALINES)
    return nullptr;
  const ICE_MEDIA_STREAM* m = &a->localIceMedia.mediaStream[line];
  GString* s = g_string_new(nullptr);
  bool any = false;
  for (uint32_t i = 0; i < m->numberOfCandidates; ++i) {
    if (!ICELIB_isUsableCandidate(&m->candidate[i])) continue;
    appendCandidate(s, m->candidate[i]);
    any = true;
  }
  if (!any) {
    g_string_free(s, TRUE);
    return nullptr;
  }
  g_string_append_printf(s, "a=ice-ufrag:%s\r\na=ice-pwd:%s\r\n", m->ufrag, m->passwd);
  // Passing FALSE frees the GString but hands over its characters, which are released later with
  // g_free.
  return g_string_free(s, FALSE);
}

// The counterpart of localCandidateText after the checks: just the concluded candidates, then the
// peer's and the credentials. The caller owns the text; null means that the line has no valid
// conclusion.
char* concludedCandidateText(IcePriv* p, int line)
{
  if (line < 0 || line >= p->concludedLines || !p->conclusion[line].valid) return nullptr;
  const IcefsmConclusionRecord& rec = p->conclusion[line];
  GString* s = g_string_new(nullptr);
  appendCandidate(s, rec.rtp);
  // RTCP may have no conclusion of its own, for example when it shares the RTP port. Its line is
  // then left out.
  if (ICELIB_isUsableCandidate(&rec.rtcp)) appendCandidate(s, rec.rtcp);
  printf("%s", s->str);
  const ICELIB_REMOTE_CANDIDATES* r = p->remote[line];
  if (r && r->numberOfComponents > 0) {
    const ICE_REMOTE_CANDIDATE& r1 = r->remoteCandidate[0];
    // Component, address and port are written in turn, and a second component continues the same
    // line, as in "a=remote-candidates:1 IP 5000 2 IP 5001". The line end is added after both.
    g_string_append_printf(s, "a=remote-candidates:%d %s %d", int(r1.componentId),
                           addrText(sa(r1.connectionAddr), false).c_str(), int(sockaddr_portOf(sa(r1.connectionAddr))));
    if (r->numberOfComponents > 1) {
      const ICE_REMOTE_CANDIDATE& r2 = r->remoteCandidate[1];
      g_string_append_printf(s, " %d %s %d", int(r2.componentId), addrText(sa(r2.connectionAddr), false).c_str(),
                             int(sockaddr_portOf(sa(r2.connectionAddr))));
    }
    g_string_append(s, "\r\n");
  }
  const ICE_MEDIA_STREAM* m = &p->agent->localIceMedia.mediaStream[line];
  g_string_append_printf(s, "a=ice-ufrag:%s\r\na=ice-pwd:%s\r\n", m->ufrag, m->passwd);
  return g_string_free(s, FALSE);
}

// Carries the target and the text to writeText, which receives a single context pointer.
struct TextReply {
  char** out;
  const char* text;
};
void writeText(void* ctx)
{
  auto* r = static_cast<TextReply*>(ctx);
  // The caller gets its own copy, because the original stays with the instance and is freed at the
  // next reply or reset. out points into the waiting caller's stack, so it is written from inside
  // fsm_claimWaiter and nowhere else.
  if (r->out) *r->out = r->text ? g_strdup(r->text) : nullptr;
}

// Takes ownership of text and replaces the one kept from the last reply. Null is allowed: the
// waiter then gets 0 and the caller sees no candidates.
void replyText(IcePriv* p, FsmTask* task, char* text)
{
  g_free(p->candidatesText);
  p->candidatesText = text;
  const auto* m = payload<ICE_GET_CANDIDATES>(task);
  TextReply r{m->out, text};
  fsm_claimWaiter(m->waiter, text ? 1 : 0, writeText, &r);
}

// The answer is put together here first, so the caller's memory is touched in one short
// assignment.
struct ConclusionReply {
  IcefsmConclusion* out;
  IcefsmConclusion value;
};
void writeConclusion(void* ctx)
{
  auto* r = static_cast<ConclusionReply*>(ctx);
  if (r->out) *r->out = r->value;
}

// Answers 0 unless the line exists and has a valid conclusion. A component without an address
// keeps port 0 and an empty text, so a caller can tell that RTCP was not concluded.
void replyConclusion(IcePriv* p, FsmTask* task)
{
  const auto* m = payload<ICE_GET_CONCLUSION>(task);
  const int line = m->mediaLine;
  if (line < 0 || uint32_t(line) >= p->agent->localIceMedia.numberOfICEMediaLines || line >= p->concludedLines ||
      !p->conclusion[line].valid) {
    fsm_completeWaiter(m->waiter, 0);
    return;
  }
  ConclusionReply r{m->out, {}};
  const IcefsmConclusionRecord& rec = p->conclusion[line];
  if (isSet(rec.rtp.connectionAddr)) {
    r.value.rtpPort = sockaddr_portOf(sa(rec.rtp.connectionAddr));
    g_strlcpy(r.value.rtpAddress, addrText(sa(rec.rtp.connectionAddr), false).c_str(), sizeof r.value.rtpAddress);
  }
  if (isSet(rec.rtcp.connectionAddr)) {
    r.value.rtcpPort = sockaddr_portOf(sa(rec.rtcp.connectionAddr));
    g_strlcpy(r.value.rtcpAddress, addrText(sa(rec.rtcp.connectionAddr), false).c_str(), sizeof r.value.rtcpAddress);
  }
  fsm_claimWaiter(m->waiter, 1, writeConclusion, &r);
}

// ---- SDP updates -----------------------------------------------------------------------------

// A decoded description; null when the text does not decode.
SdpMsg* decodeText(const char* text, size_t len)
{
  if (len == 0) return nullptr;
  auto* msg = static_cast<SdpMsg*>(g_malloc0(sizeof(SdpMsg)));
  SdpMsg_init(msg);
  // The decoder is given a private copy, so the message payload stays as it was received.
  char* copy = g_strndup(text, len);
  const bool decoded = SdpMsg_decode(msg, copy, uint32_t(len)) != 0;
  g_free(copy);
  if (decoded) return msg;
  g_free(msg);
  return nullptr;
}

// The writer offers our own keys: the keys read from the text become local.
void keysAsLocal(SipMediaSession* s)
{
  for (uint32_t i = 0; i < s->mediaCount && i < SIP_MEDIA_MAX_ENTRIES; ++i)
    for (uint32_t k = 0; k < s->crypto[i].count && k < 4; ++k) {
      // The remote keys stay as they are; the local ones are overwritten with them.
      SipCryptoSuite& cs = s->crypto[i].suites[k];
      cs.localCount = cs.remoteCount;
      memcpy(cs.local, cs.remote, sizeof cs.local);
    }
}

SipSdpOptions optionsOf(const SdpMsg* msg)
{
  SipSdpOptions o{};
  // Session id and version are carried over, so the rewritten text still describes the same
  // session in the same version.
  o.sessionId = msg->origin.sessionId;
  o.sessionVersion = msg->origin.sessionVersion;
  // The "AS" value is in kilobits per second and the option in bits, so 128 becomes 128000. With
  // another modifier the option stays 0, and writeSdp then leaves the bandwidth line out.
  if (msg->bw.modifier && strcmp(msg->bw.modifier, "AS") == 0) o.bandwidth = msg->bw.value * 1000;
  o.crypto = true;
  return o;
}

// Writes the description into out (NUL-terminated); false when it does not fit.
bool writeSdp(const SipMediaSession* s, const SipSdpOptions* o, const SipIceLocalMedia* ice, char* out, size_t size)
{
  auto* msg = static_cast<SdpMsg*>(g_malloc0(sizeof(SdpMsg)));
  auto* content = static_cast<SipSdpContent*>(g_malloc0(sizeof(SipSdpContent)));
  bool ok = SIPMEDIA_createSdp(msg, s, o, ice);
  // A text without a session bandwidth gets none: "b=AS:0" would ask the peer
  // to send nothing.
  if (o->bandwidth == 0) msg->flags &= ~SDP_BIT(SDP_LINE_B);
  // Strictly less than size, because the terminator needs a byte. out is not touched unless
  // everything succeeded, so callers can still put the original text there.
  ok = ok && SIPMEDIA_encodeSdp(content, msg) && content->length < size;
  if (ok) {
    memcpy(out, content->text, content->length);
    out[content->length] = 0;
  }
  // The encoded text can hold media keys and the ICE password, so it is cleared before the memory
  // is freed.
  memset(content->text, 0, sizeof content->text);
  g_free(content);
  g_free(msg);
  return ok;
}

void toSipCandidate(const ICE_CANDIDATE& c, SipIceCandidate* out)
{
  memset(out, 0, sizeof *out);
  g_strlcpy(out->foundation, c.foundation, sizeof out->foundation);
  out->component = c.componentid;
  out->priority = c.priority;
  out->addr = c.connectionAddr;
  // A host candidate is its own base, so it gets no related address.
  if (c.type != ICE_CAND_TYPE_HOST) out->related = c.baseAddr;
  out->type = int32_t(c.type);
}

void copyUnchanged(const char* in, char* out, size_t size)
{
  // At most one character less than the field: the text stays terminated.
  g_strlcpy(out, in, size < ICEFSM_SDP_SIZE ? size : ICEFSM_SDP_SIZE);
}

// The update text reduced to the concluded candidates: each concluded media
// line's default becomes its concluded candidate, its candidate lines only the
// concluded ones, and with the update flag the remote candidates follow. A
// text that does not decode, or any text before a conclusion, passes
// unchanged. False when the text does not decode.
bool ICEFSM_reduce_to_concluded_candidates(IcePriv* p, const char* in, bool updateFlag, char* out, size_t size)
{
  // The result tells doUpdateReduce whether the text may become the local description. It is also
  // true when a text that decodes is passed on unchanged, before a conclusion or because the
  // reduced form does not fit.
  const size_t len = strnlen(in, ICEFSM_SDP_SIZE - 1);
  SdpMsg* msg = decodeText(in, len);
  if (!msg) {
    fsm_log(p->log, FSM_LOG_WARNING, "%s: update text does not decode, passed unchanged", "ICEFSM_reduce_to_concluded_candidates");
    copyUnchanged(in, out, size);
    return false;
  }
  if (p->concludedLines == 0) {
    copyUnchanged(in, out, size);
    g_free(msg);
    return true;
  }
  auto* s = static_cast<SipMediaSession*>(g_malloc0(sizeof(SipMediaSession)));
  SIPMEDIA_getMediaDescriptions(s, msg);
  keysAsLocal(s);
  auto* ice = static_cast<SipIceLocalMedia*>(g_malloc0(sizeof(SipIceLocalMedia) * SIP_MEDIA_MAX_ENTRIES));
  auto* rec = static_cast<SipIceRemoteMedia*>(g_malloc0(sizeof(SipIceRemoteMedia)));
  for (uint32_t i = 0; i < s->mediaCount && i < SIP_MEDIA_MAX_ENTRIES; ++i) {
    SipIceLocalMedia& im = ice[i];
    // A line counts as concluded when it is within range, its record is valid and its RTP
    // candidate has an address. A text may have more lines than the agent concluded, and those are
    // kept as they are.
    const bool concluded = int(i) < p->concludedLines && i < ICELIB_MAX_NO_OF_MEDIALINES && p->conclusion[i].valid &&
                           isSet(p->conclusion[i].rtp.connectionAddr);
    if (!concluded) {
      // Not concluded: the line keeps the candidates and credentials it had.
      memset(rec, 0, sizeof *rec);
      SIPMEDIA_MD_getIceParams(rec, &s->media[i].rtpAddr, msg, i);
      im.candidateCount = rec->candidateCount < SIP_ICE_MAX_CANDIDATES ? rec->candidateCount : SIP_ICE_MAX_CANDIDATES;
      memcpy(im.candidates, rec->candidates, sizeof im.candidates);
      g_strlcpy(im.ufrag, rec->ufrag, sizeof im.ufrag);
      g_strlcpy(im.pwd, rec->pwd, sizeof im.pwd);
      continue;
    }
    const IcefsmConclusionRecord& c = p->conclusion[i];
    im.concluded = true;
    toSipCandidate(c.rtp, &im.concludedRtp);
    if (ICELIB_isUsableCandidate(&c.rtcp)) toSipCandidate(c.rtcp, &im.concludedRtcp);
    else NetAddr_init(&s->media[i].rtcpAddr);  // no stale RTCP address beside the concluded one
    const ICELIB_REMOTE_CANDIDATES* r = p->remote[i];
    // The component numbers are set by position, 1 for the first remote candidate and 2 for the
    // second, and the second is read only if it exists.
    if (r && r->numberOfComponents > 0) {
      im.haveRemote = true;
      im.remoteRtp.component = 1;
      im.remoteRtp.addr = r->remoteCandidate[0].connectionAddr;
      if (r->numberOfComponents > 1) {
        im.remoteRtcp.component = 2;
        im.remoteRtcp.addr = r->remoteCandidate[1].connectionAddr;
      }
    }
    const ICE_MEDIA_STREAM* m = &p->agent->localIceMedia.mediaStream[i];
    // The credentials come from the agent's line and not from the text, so they match what the
    // agent uses when it checks incoming requests.
    g_strlcpy(im.ufrag, m->ufrag, sizeof im.ufrag);
    g_strlcpy(im.pwd, m->passwd, sizeof im.pwd);
  }
  SipSdpOptions o = optionsOf(msg);
  o.useCandidates = true;
  // The remote candidates were collected above in either case; this option decides whether they
  // are written.
  o.remoteCandidates = updateFlag;
  if (!writeSdp(s, &o, ice, out, size)) {
    fsm_log(p->log, FSM_LOG_WARNING, "%s: the reduced text does not fit, passed unchanged", "ICEFSM_reduce_to_concluded_candidates");
    copyUnchanged(in, out, size);
  }
  // Both records hold ICE passwords and are cleared before they are freed.
  memset(rec, 0, sizeof *rec);
  memset(ice, 0, sizeof(SipIceLocalMedia) * SIP_MEDIA_MAX_ENTRIES);
  g_free(rec);
  g_free(ice);
  g_free(s);
  g_free(msg);
  return true;
}

// The peer's answer or indication: each media description's first and second
// ICE candidate become its RTP and RTCP addresses. Unchanged with mangling
// detection on, for a text that does not decode, and when a description has
// no candidate or more than two.
void candidatesAsAddresses(IcePriv* p, const char* in, char* out, size_t size)
{
  // The unchanged text is written first, so the early returns below leave out with a complete
  // description.
  copyUnchanged(in, out, size);
  if (p->manglingDetection) return;
  SdpMsg* msg = decodeText(in, strnlen(in, ICEFSM_SDP_SIZE - 1));
  if (!msg) {
    fsm_log(p->log, FSM_LOG_WARNING, "%s: update text does not decode, passed unchanged", "ICEFSM_candidates_as_addresses");
    return;
  }
  auto* s = static_cast<SipMediaSession*>(g_malloc0(sizeof(SipMediaSession)));
  SIPMEDIA_getMediaDescriptions(s, msg);
  keysAsLocal(s);
  auto* rec = static_cast<SipIceRemoteMedia*>(g_malloc0(sizeof(SipIceRemoteMedia)));
  // One unsuitable description spoils the whole text. Nothing has been written by then, as the
  // changes are made in the decoded session and go out only at the end.
  bool usable = s->mediaCount > 0;
  for (uint32_t i = 0; usable && i < s->mediaCount && i < SIP_MEDIA_MAX_ENTRIES; ++i) {
    memset(rec, 0, sizeof *rec);
    const uint32_t n = SIPMEDIA_MD_getIceParams(rec, &s->media[i].rtpAddr, msg, i);
    if (n == 0 || n > 2) {
      usable = false;
      break;
    }
    SipMediaDescr& d = s->media[i];
    // Both addresses are emptied first. With a single candidate the RTCP address then stays empty
    // instead of keeping an outdated one.
    NetAddr_init(&d.rtpAddr);
    NetAddr_init(&d.rtcpAddr);
    sockaddr_sockaddr_to_netaddr(&d.rtpAddr, sa(rec->candidates[0].addr));
    // A socket address does not say which transport it is for, so UDP is set after the conversion.
    NetAddr_setProto(&d.rtpAddr, NET_PROTO_UDP);
    if (n == 2) {
      sockaddr_sockaddr_to_netaddr(&d.rtcpAddr, sa(rec->candidates[1].addr));
      NetAddr_setProto(&d.rtcpAddr, NET_PROTO_UDP);
    }
  }
  if (usable) {
    const SipSdpOptions o = optionsOf(msg);
    if (!writeSdp(s, &o, nullptr, out, size)) {
      fsm_log(p->log, FSM_LOG_WARNING, "%s: the text does not fit, passed unchanged", "ICEFSM_candidates_as_addresses");
      copyUnchanged(in, out, size);
    }
  }
  memset(rec, 0, sizeof *rec);
  g_free(rec);
  g_free(s);
  g_free(msg);
}

// Logs an update text as the description's redacted dump: keys and ICE
// passwords never reach the log.
void logRedacted(IcePriv* p, const char* name, const char* text)
{
  SdpMsg* msg = decodeText(text, strnlen(text, ICEFSM_SDP_SIZE - 1));
  if (!msg) {
    // Text that does not decode cannot be redacted, so a fixed note is logged in its place.
    fsm_log(p->log, FSM_LOG_DEBUG, "%s:\n%s", name, "(not a session description)");
    return;
  }
  char* buf = static_cast<char*>(g_malloc0(ICEFSM_SDP_SIZE));
  StrBuf sb;
  StrBuf_init(&sb, buf, ICEFSM_SDP_SIZE);
  SdpMsg_encodeRedacted(msg, &sb);
  fsm_log(p->log, FSM_LOG_DEBUG, "%s:\n%s", name, buf);
  g_free(buf);
  g_free(msg);
}

// Same path as sendTo: body is copied into the buffer, so the caller may free it on return.
template <typename T>
void sendUpdateReply(FsmTask* task, uint32_t signal, FsmAddr to, const T& body)
{
  MsgBuf* buf = fsm_getBuf(task, sizeof body);
  memcpy(fsm_msgData(buf), &body, sizeof body);
  if (!fsm_sendMsg(task, signal, to.specId, to.instance, buf)) fsm_returnMsgBuf(task, buf);
}

// "ICE_Update_Req" (with its flag) and "ICE_Update_Res": the reduced text is
// the local description from now on and goes to the requester.
void doUpdateReduce(IcePriv* p, FsmTask* task, bool request)
{
  // The reply holds a whole SDP text, so it is kept on the heap instead of the stack.
  auto out = std::unique_ptr<ICE_UPDATE_TEXT>(new ICE_UPDATE_TEXT{});
  bool flag = false;
  const char* text;
  if (request) {
    const auto* m = payload<ICE_UPDATE_REQ>(task);
    out->requesterValue = m->requesterValue;
    // Only the request carries this flag. For a response it stays false and no remote candidates
    // are written.
    flag = m->updateFlag != 0;
    text = m->sdp;
  } else {
    const auto* m = payload<ICE_UPDATE_TEXT>(task);
    out->requesterValue = m->requesterValue;
    text = m->sdp;
  }
  // A text that does not decode is no local description: the one kept stays.
  if (ICEFSM_reduce_to_concluded_candidates(p, text, flag, out->sdp, sizeof out->sdp)) {
    // A later start reads this text in localFromSdp, so the record must hold what was actually
    // sent out.
    g_free(p->localSdp);
    p->localSdp = g_strdup(out->sdp);
  }
  logRedacted(p, request ? "doICEUpdateReq" : "doICEUpdateRes", out->sdp);
  sendUpdateReply(task, request ? ICE_Update_Req_Cont : ICE_Update_Res_Cont, p->requester, *out);
}

// "ICE_Update_Cnf" and "ICE_Update_Ind": back to the sender.
void doUpdatePeer(IcePriv* p, FsmTask* task, bool confirm)
{
  const auto* m = payload<ICE_UPDATE_TEXT>(task);
  auto out = std::unique_ptr<ICE_UPDATE_TEXT>(new ICE_UPDATE_TEXT{});
  out->requesterValue = m->requesterValue;
  // The peer's text is not stored; it is rewritten and returned, and the local and remote
  // descriptions of the instance stay as they are.
  candidatesAsAddresses(p, m->sdp, out->sdp, sizeof out->sdp);
  logRedacted(p, confirm ? "doICEUpdateCnf" : "doICEUpdateInd", out->sdp);
  sendUpdateReply(task, confirm ? ICE_Update_Cnf_Cont : ICE_Update_Ind_Cont, task->sender, *out);
}

// ---- states ------------------------------------------------------------------------------------

void incomingCheck(IcePriv* p, FsmTask* task)
{
  const auto* m = payload<ICE_STUN_BINDING_REQUEST_IND>(task);
  sockaddr_storage src{}, dst{}, relayBase{};
  sockaddr_netaddr_to_sockaddr(reinterpret_cast<sockaddr*>(&src), &m->source);
  sockaddr_netaddr_to_sockaddr(reinterpret_cast<sockaddr*>(&dst), &m->destination);
  bool haveRelayBase = false;
  // For a check that came through a relay, the agent also needs our own relay address. The media
  // line is found by the destination address, and then its relay candidate of the same component
  // is taken. If none fits, the agent gets null.
  if (m->fromRelay) {
    ICELIB_INSTANCE* a = p->agent;
    for (uint32_t l = 0; l < a->localIceMedia.numberOfICEMediaLines && l < ICELIB_MAX_NO_OF_MEDIALINES && !haveRelayBase; ++l) {
      const ICE_MEDIA_STREAM* ms = &a->localIceMedia.mediaStream[l];
      bool here = false;
      // The line is searched completely before a relay candidate is picked, because the matching
      // candidate and the relay one may be different entries.
      for (uint32_t c = 0; c < ms->numberOfCandidates; ++c)
        here = here || sockaddr_equalAddrAndPort(sa(ms->candidate[c].connectionAddr), sa(dst));
      if (!here) continue;
      for (uint32_t c = 0; c < ms->numberOfCandidates; ++c)
        if (ms->candidate[c].type == ICE_CAND_TYPE_RELAY && ms->candidate[c].componentid == m->componentId) {
          relayBase = ms->candidate[c].connectionAddr;
          haveRelayBase = true;
        }
    }
  }
  StunMsgId id;
  memcpy(id.octet, m->transactionId, sizeof id.octet);
  char username[ICE_USERNAME_SIZE];
  g_strlcpy(username, m->username, sizeof username);
  ICELIB_incommingBindingRequest(p->agent, uint32_t(m->userValue1), uint32_t(m->userValue2), username, m->priority,
                                 m->useCandidate, m->iceControlling, m->iceControlled, m->tieBreaker, id, sa(src),
                                 sa(dst), m->fromRelay, haveRelayBase ? sa(relayBase) : nullptr, m->componentId);
}

void bindingCnf(IcePriv* p, FsmTask* task)
{
  const auto* m = payload<ICE_STUN_BINDING_CNF>(task);
  StunMsgId id;
  // The id is the one cbSendCheck sent out; it lets the agent find the check this answer belongs
  // to.
  memcpy(id.octet, m->transactionId, sizeof id.octet);
  ICELIB_incommingBindingResponse(p->agent, m->responseCode, id, sa(m->source), sa(m->destination), sa(m->mapped));
}

// An instance not in use accepts an allocation and drops messages that may still arrive from its
// last call. Other signals go to Common, which refuses them, so a waiting caller is answered at
// once.
void Idle(FsmTask* task)
{
  IcePriv* p = privOf(task);
  switch (task->signal) {
    case ICE_Allocate_Req: doAllocate(p, task); break;
    case ICE_Free:  // nothing to free; the allocated flag may belong to a caller's claim
    case CONN_Connection_Terminate_Cnf:
    case CONN_Incoming_Packet_Ind:
    case ICE_STUN_Binding_Cnf:
    // A tick queued before the timer was stopped can still arrive. Passing it to Common would
    // start the timer again.
    case ICE_Lib_TickTimer:
      break;
    default:
      Common(task);
      break;
  }
}

void Common(FsmTask* task)
{
  IcePriv* p = privOf(task);
  switch (task->signal) {
    case CONN_Connection_Terminate_Cnf: break;
    case ICE_Free:
      fsm_log(p->log, FSM_LOG_DEBUG, "%s", "ice_fsm_Common_doICEFree");
      // The connection handler forgets this instance's password: checks for
      // a freed instance fail their integrity check.
      cbPassword(p, 0, uint32_t(p->instance), "");
      // The state changes before the cleanup, so nothing below runs as part of a live call.
      setState(p, Idle);
      reset(p);
      // Clears the agent now, with the config that reset has just written, so the next allocation
      // can skip this work.
      clearAgent(p);
      p->callback = nullptr;
      p->userData = nullptr;
      // Must stay the last step. Once the flag is down another thread may claim the instance, and
      // by then no data of the old call may be left.
      icefsm_release(p->instance);
      break;
    case ICE_Lib_TickTimer:
      // The timer fires once, so it is started anew at each tick. This happens before the agent
      // runs, which keeps the agent's own work from delaying the next tick. Completed gets here
      // too, so the agent is still paced after its conclusion.
      p->tickTimer = fsm_startTimer(task, 20, ICE_Lib_TickTimer, 0);
      ICELIB_timerTick(p->agent);
      break;
    default:
      refuse(task);
      break;
  }
}

// Collects candidates and descriptions from both sides, runs the checks and turns to Completed
// when cbComplete has reported. Signals without a case go to Common.
void Ready(FsmTask* task)
{
  IcePriv* p = privOf(task);
  switch (task->signal) {
    case ICE_Set_Local_Sdp: {
      const auto* m = payload<ICE_SET_LOCAL_SDP>(task);
      p->requesterValue = m->requesterValue;
      // The call state machine gives the role itself. In the other flows the role follows from
      // which side was complete first.
      p->controlling = m->controlling;
      g_free(p->localSdp);
      p->localSdp = g_strndup(m->sdp, strnlen(m->sdp, sizeof m->sdp));
      break;
    }
    case ICE_Add_Local_Attributes: {
      const auto* m = payload<ICE_ADD_LOCAL_ATTRIBUTES>(task);
      fsm_completeWaiter(m->waiter, addLocal(p, m) ? 1 : 0);
      break;
    }
    case ICE_Add_Local_Attributes_Complete:
      p->localComplete = 1;
      // The remote side was there first, so this side answers it and takes the controlled role.
      if (p->remoteComplete) {
        p->controlling = 0;
        postSelf(p, ICE_Start, false);
      }
      fsm_completeWaiter(payload<ICE_WAITER_ONLY>(task)->waiter, 1);
      break;
    case ICE_Set_Remote_Sdp: doSetRemoteSdp(p, task); break;
    case ICE_Set_Remote_Ufrag_Pass: {
      const auto* m = payload<ICE_SET_REMOTE_UFRAG_PASS>(task);
      char ufrag[257], pw[512];
      g_strlcpy(ufrag, m->ufrag, sizeof ufrag);
      g_strlcpy(pw, m->password, sizeof pw);
      const int32_t n = ICELIB_addRemoteMediaStream(p->agent, ufrag, pw, sa(m->defaultAddr));
      memset(pw, 0, sizeof pw);
      // The agent returns the number of lines, so 1 becomes index 0. Zero or less is a failure and
      // becomes -1.
      fsm_completeWaiter(m->waiter, n > 0 ? n - 1 : -1);
      break;
    }
    case ICE_Add_Remote_Attributes: {
      const auto* m = payload<ICE_ADD_REMOTE_ATTRIBUTES>(task);
      char foundation[33], address[100];
      g_strlcpy(foundation, m->foundation, sizeof foundation);
      g_strlcpy(address, m->address, sizeof address);
      // The ranges are tested before the values are cast to unsigned types: a port of -1 would
      // otherwise turn into 65535. A failed test skips the agent's call.
      const bool ok = m->mediaLine >= 0 && m->port >= 0 && m->port <= 65535 && m->componentId > 0 &&
                      ICELIB_addRemoteCandidate(p->agent, uint32_t(m->mediaLine), foundation,
                                                uint32_t(strlen(foundation)), uint32_t(m->componentId), m->priority,
                                                address, uint16_t(m->port), ICE_CANDIDATE_TYPE(m->type)) > 0;
      fsm_completeWaiter(m->waiter, ok ? 1 : 0);
      break;
    }
    case ICE_Add_Remote_Attributes_Complete: {
      const auto* m = payload<ICE_WAITER_ONLY>(task);
      // Completion without a remote line is refused and remoteComplete stays 0, so the caller can
      // add a line and try again.
      if (ICELIB_getNumberOfRemoteICEMediaLines(p->agent) == 0) {
        fsm_log(p->log, FSM_LOG_WARNING, "%s: no remote media line", "ice_fsm_Ready_doICEAddRemoteAttributesComplete");
        fsm_completeWaiter(m->waiter, 0);
        break;
      }
      p->remoteComplete = 1;
      p->remoteRtcpMux = 0;
      // If the local side is not complete yet, nothing starts here; its completion message will
      // start the agent.
      if (p->localComplete) {
        p->controlling = 1;
        postSelf(p, ICE_Start, false);
      }
      fsm_completeWaiter(m->waiter, 1);
      break;
    }
    case ICE_Get_Candidates: replyText(p, task, localCandidateText(p, payload<ICE_GET_CANDIDATES>(task)->mediaLine)); break;
    // There is no conclusion in this state yet, so the answer is 0 at once.
    case ICE_Get_Conclusion: fsm_completeWaiter(payload<ICE_GET_CONCLUSION>(task)->waiter, 0); break;
    case ICE_Start: doStart(p, task); break;
    case ICE_Stop: audit(p, "ICE stopped"); break;
    case ICE_Restart:
      fsm_log(p->log, FSM_LOG_DEBUG, "%s", "ice_fsm_Ready_doICERestart");
      ICELIB_restartAgent(p->agent);
      audit(p, "ICE RE-started");
      break;
    case ICE_STUN_Binding_Request_Ind: incomingCheck(p, task); break;
    case ICE_STUN_Binding_Cnf: bindingCnf(p, task); break;
    // Sent by cbComplete, after a success and a failure alike.
    case ICE_Connectivity_Checks_Complete: setState(p, Completed); break;
    case ICE_Update_Req: doUpdateReduce(p, task, true); break;
    case ICE_Update_Res: doUpdateReduce(p, task, false); break;
    case ICE_Update_Cnf: doUpdatePeer(p, task, true); break;
    case ICE_Update_Ind: doUpdatePeer(p, task, false); break;
    case CONN_Set_Peer_Turn_Permission_Cnf:
      // Enabling waits for the confirmed permission. The message holds the connection id as a
      // plain int, which goes straight into the next request.
      if (p->forceTcpRelay) sendEnableTurn(p, *payload<int>(task));
      break;
    case CONN_Set_Peer_Turn_Permission_Rej: {
      char text[128];
      snprintf(text, sizeof text, "Setting turn permission failed for conn %d", *payload<int>(task));
      audit(p, text);
      break;
    }
    case CONN_Enable_Turn_Cnf:
    case ICE_Completed_Ind:
      break;
    default:
      Common(task);
      break;
  }
}

// The checks are over. Incoming checks and answers still reach the agent, and update texts are now
// reduced to the conclusion. Requests to add candidates or to start have no case here and are
// refused through Common.
void Completed(FsmTask* task)
{
  IcePriv* p = privOf(task);
  switch (task->signal) {
    case ICE_Stop: audit(p, "ICE stopped"); break;
    case ICE_STUN_Binding_Request_Ind: incomingCheck(p, task); break;
    case ICE_STUN_Binding_Cnf: bindingCnf(p, task); break;
    case ICE_Update_Req: doUpdateReduce(p, task, true); break;
    case ICE_Update_Res: doUpdateReduce(p, task, false); break;
    case ICE_Update_Cnf: doUpdatePeer(p, task, true); break;
    case ICE_Update_Ind: doUpdatePeer(p, task, false); break;
    case CONN_Connection_Terminate_Cnf:
    case ICE_Completed_Ind:
    case CONN_Set_Peer_Turn_Permission_Cnf:
    case CONN_Enable_Turn_Cnf:
      break;
    // The same signal as in Ready has another answer here: the concluded candidates instead of all
    // local ones.
    case ICE_Get_Candidates: replyText(p, task, concludedCandidateText(p, payload<ICE_GET_CANDIDATES>(task)->mediaLine)); break;
    case ICE_Get_Conclusion: replyConclusion(p, task); break;
    default:
      Common(task);
      break;
  }
}

void construct(FsmTask* task)
{
  auto* p = static_cast<IcePriv*>(g_malloc0(sizeof(IcePriv)));
  // The state is set directly, since there is no earlier state to leave.
  p->state = Idle;
  p->task = task;
  p->instance = int(task->self.instance);
  p->log = fsm_getLogModule("icefsm");
  p->agent = static_cast<ICELIB_INSTANCE*>(g_malloc0(sizeof(ICELIB_INSTANCE)));
  task->privData = p;
  // reset must come before clearAgent, because it writes the config the agent is initialised with.
  // The zeroed record makes its frees harmless.
  reset(p);
  clearAgent(p);
}

void destruct(FsmTask* task)
{
  // A task without private data is accepted. The pointer is set to null at the end, so a second
  // call does nothing.
  IcePriv* p = privOf(task);
  if (!p) return;
  stopTick(p);
  reset(p);
  g_free(p->agent);
  g_free(p);
  task->privData = nullptr;
}

void runStateJob(FsmTask* task)
{
  // Refreshed ahead of the handler, so that cbLogWanted gives the same answer for all lines of one
  // message.
  if (IcePriv* p = privOf(task)) p->linesWanted = iceLinesWanted();
  fsm_runStateJob(task);
}

const char* stateName(int index) { return fsm_stateTableName(kStates, 4, index); }
int stateIndex(const char* name) { return fsm_stateTableIndex(kStates, 4, name); }
int stateCurrent(const void* priv) { return fsm_stateTableCurrent(kStates, 4, priv); }
void stateSet(void* priv, int index) { fsm_stateTableSet(kStates, 4, priv, index); }

}  // namespace

// The entries are positional and must keep the order of SPEC_DESC. runStateJob stands in front of
// the usual state call, to refresh linesWanted.
const SPEC_DESC ice_fsm_specDesc = {runStateJob, construct, destruct, stateName, stateIndex, stateCurrent, stateSet};


// A snapshot: another thread may claim or release the slot right after the load, so use
// icefsm_claim to take one.
bool icefsm_isAllocated(int instance)
{
  return instance >= 0 && instance < ICEFSM_MAX_INSTANCES && g_allocated[instance].load();
}

bool icefsm_claim(int instance)
{
  bool expected = false;
  // Test and set are one atomic step, so of two threads that try the same free slot just one gets
  // true. A number out of range gives false without touching the array.
  return instance >= 0 && instance < ICEFSM_MAX_INSTANCES && g_allocated[instance].compare_exchange_strong(expected, true);
}

// Called by Common when the instance is freed and by icefsm_AllocateInstance when the allocation
// was not answered with 1. Releasing a free slot changes nothing.
void icefsm_release(int instance)
{
  if (instance >= 0 && instance < ICEFSM_MAX_INSTANCES) g_allocated[instance].store(false);
}
