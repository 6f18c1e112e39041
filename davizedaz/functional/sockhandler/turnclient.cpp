// TURN client instances (standard mode).
#include "sockhandler/turnclient.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Runs TURN allocations as numbered state machines in up to four independent contexts; the caller
// supplies the socket, the clock and the received messages. Public calls, decoded responses and
// expired timers become signals that deliver passes to handle, whose branch for the current state
// sends the next request, arms timers and reports results through the callback. An instance has
// room for one outstanding request, kept encoded for resending and matched by transaction ID, so
// renewals that come due meanwhile are put off. turnclient_init comes first, then turnclient_tick
// once per tick interval, as timers count down only there. Nothing here locks.
const uint32_t kStandard[9] = {100, 200, 400, 800, 1600, 1600, 1600, 1600, 1600};
// For streams, where the transport itself resends. The zero after the first entry ends the table:
// a request goes out at 0 ms, once more at 1000 ms, and is given up at 2000 ms.
const uint32_t kReliable[9] = {1000, 0, 0, 0, 0, 0, 0, 0, 0};
// TURN keeps a channel binding for ten minutes and a permission for five; binding again every
// three minutes renews both in time.
const uint32_t kRefreshChannelMs = 180000;
// Four minutes, inside the five that a TURN permission lasts, which leaves a minute for resends
// and a stale nonce.
const uint32_t kRefreshPermissionMs = 240000;
// A release goes out at 0, 150 and 300 ms and counts as failed at 450 ms, far sooner than the
// standard table would give up.
const uint32_t kReleaseRetransmitMs = 150;
// Longest wait before a refresh, reached by lifetimes of 7200 s and more. It also keeps the value
// within the int that the timers use.
const uint64_t kMaxRefreshMs = 3600 * 1000;
// A server that answers every fresh nonce with 438 again would keep a request
// going for ever.
const int kMaxStaleInRow = 4;

// The inputs of the state machine: requests from the public functions, responses by type, and
// timer expiries. kSigNames is indexed by these values and sigName takes DeAllocate as the last
// one, so a new signal goes before it and into both lists at the same place.
enum Sig {
  AllocateReq, AllocateResp, AllocateRespError, CreatePermissionReq, CreatePermissionResp, CreatePermissionRespError,
  ChannelBindReq, ChannelBindResp, ChannelBindRespError, RefreshResp, RefreshRespError, SetActiveDestReq,
  SetActiveDestResp, SetActiveDestRespError, TimerTick, TimerRetransmit, TimerRefreshAlloc, TimerRefreshChannel,
  TimerRefreshPermission, TimerStunKeepAlive, DeAllocate
};
const char* const kSigNames[] = {"AllocateReq", "AllocateResp", "AllocateRespError", "CreatePermissionReq",
                                 "CreatePermissionResp", "CreatePermissionRespError", "ChannelBindReq",
                                 "ChannelBindResp", "ChannelBindRespError", "RefreshResp", "RefreshRespError",
                                 "SetActiveDestReq", "SetActiveDestResp", "SetActiveDestRespError", "TimerTick",
                                 "TimerRetransmit", "TimerRefreshAlloc", "TimerRefreshChannel",
                                 "TimerRefreshPermission", "TimerStunKeepAlive", "DeAllocate"};
// Indexed by the TURN_STATE_ value in setState and deliver, so the order has to follow the
// numbering of those constants.
const char* const kStateNames[] = {"Idle", "WaitAllocRespNotAut", "WaitAllocResp", "Allocated",
                                   "WaitAllocRefreshResp", "WaitChanBindResp", "WaitCreatePermResp",
                                   "WaitActiveDestResp", "WaitReleaseResp"};
const char* sigName(int s) { return s >= 0 && s <= DeAllocate ? kSigNames[s] : "???"; }

// Slots of the timers array. turnclient_tick walks them in this order, so a retransmission that
// gives up and frees the instance has cleared the other timers before that tick gets to them.
enum Timer { T_Retransmit, T_RefreshAlloc, T_RefreshChannel, T_RefreshPermission, T_KeepAlive, T_Count };
// Paired with Timer by position: when slot t runs out, kTimerSig[t] is delivered.
const Sig kTimerSig[T_Count] = {TimerRetransmit, TimerRefreshAlloc, TimerRefreshChannel, TimerRefreshPermission,
                                TimerStunKeepAlive};

// What one allocation was asked for, copied whole into the instance. The strings are copies, but
// userCtx and cbData stay the caller's pointers and must live as long as results can be reported.
struct Config {
  void* userCtx;
  // Rewritten on a redirect, so requests, resends and the source check all follow the new server.
  sockaddr_storage server;
  char user[513];
  char password[513];
  int sockHandle;
  int family;
  TURN_SEND_FUNC sendFunc;
  TURNCB cb;
  TurnCallBackData* cbData;
  // Waits in ms between transmissions, ended by the first zero or by the ninth entry.
  uint32_t intervals[9];
  bool evenPort;
  uint32_t token[2];
  bool msft;
};

// One allocation. Slots are not erased while the context lives, only marked free through inUse, so
// the index stays the caller's handle until a later allocation takes the slot over.
struct Instance {
  int state = TURN_STATE_Idle;
  bool inUse = false;
  int number = 0;
  Config cfg{};
  char realm[513] = {};
  char nonce[513] = {};
  // Long-term credential key. sendReq derives it for each request once a realm is known, and
  // turnclient_handleResponse checks success responses with it.
  uint8_t key[16] = {};
  sockaddr_storage relAddr{}, rflxAddr{};
  uint32_t lifetime = 0;
  uint64_t serverToken = 0;
  // The last request as encoded. Resends use these same bytes, so transaction ID and sequence
  // number stay as they were.
  uint8_t req[1024];
  uint32_t reqLen = 0;
  const char* reqName = "";
  // Stays set after the answer came, so a repeated answer still finds its instance and is then
  // dropped through lastRespId.
  StunMsgId reqId{};
  StunMsgId lastRespId{};
  bool haveLastResp = false;
  int retry = 0;
  // Milliseconds left for each Timer; 0 means stopped.
  int timers[T_Count] = {};
  // The two reported flags let just the first success of a permission or channel reach the
  // callback, so periodic renewals succeed silently. A new request from the caller clears its
  // flag.
  bool permissionActive = false, channelBound = false, permReported = false, chanReported = false;
  // Set when a bind was asked for while a CreatePermission was outstanding; its arguments wait in
  // channel and chanPeer.
  bool chanBindBuffered = false;
  uint16_t channel = 0;
  sockaddr_storage chanPeer{};
  int permCount = 0;
  sockaddr_storage permPeers[TURNCLIENT_MAX_PEERS]{};
  // Servers used by this allocation, the first included, so that redirects cannot lead in a
  // circle.
  std::vector<sockaddr_storage> triedServers;
  bool redirect = false;
  int staleInRow = 0;  // 438 answers since the last other response
  // Microsoft mode: the sequence number of the allocation (from its Allocate
  // response), counted on with each request.
  bool haveSeq = false;
  StunAtrSequenceNum seq{};
};

// The instances are held by pointer so that one stays in place when a callback starts another
// allocation and the vector grows in the middle of handle.
struct Context {
  std::vector<std::unique_ptr<Instance>> instances;
  int maxInstances = TURNCLIENT_MAX_INSTANCES;
  int tickMs = TURNCLIENT_TICK_MS;
  TURN_INFO_FUNC logFunc = nullptr;
  bool multithread = false;
  char software[100] = {};
};

// One context per threadCtx, 0 to 3; null before turnclient_init and again after
// turnclient_shutdown.
Context* g_ctx[4];

void logLine(const Context* c, const char* fmt, ...) G_GNUC_PRINTF(2, 3);
// Text beyond 255 characters is cut off. A null context is allowed and, like one without a log
// function, goes to GLib's log, so the public functions can log a failure before turnclient_init.
void logLine(const Context* c, const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (c && c->logFunc) c->logFunc(2, text);
  else g_log("ICE", G_LOG_LEVEL_DEBUG, "%s", text);
}

std::string addrText(const sockaddr_storage& s) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (s.ss_family == AF_INET) {
    const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&s);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (s.ss_family == AF_INET6) {
    const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&s);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "?";
}

// Copies by the size of the family: the caller's object may be no larger than a sockaddr_in, and
// copying a full sockaddr_storage would read past it. Null or another family returns false and
// leaves dst zeroed.
bool copyAddr(sockaddr_storage* dst, const sockaddr* src) {
  memset(dst, 0, sizeof *dst);
  if (!src) return false;
  if (src->sa_family == AF_INET) memcpy(dst, src, sizeof(sockaddr_in));
  else if (src->sa_family == AF_INET6) memcpy(dst, src, sizeof(sockaddr_in6));
  else return false;
  return true;
}

// Address and port only: the rest of a received source (flow label, padding)
// is not the sender's.
bool sameTransport(const sockaddr_storage& a, const sockaddr* b) {
  if (!b || a.ss_family != b->sa_family) return false;
  if (a.ss_family == AF_INET) {
    const sockaddr_in* x = reinterpret_cast<const sockaddr_in*>(&a);
    const sockaddr_in* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const sockaddr_in6* x = reinterpret_cast<const sockaddr_in6*>(&a);
    const sockaddr_in6* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port && memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
  }
  return false;
}

// Compares the whole socket address byte by byte, flow label and padding included, unlike
// sameTransport.
bool sameAddr(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  size_t n = a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  return memcmp(&a, &b, n) == 0;
}

// The STUN form holds port and IPv4 address in host order, the socket form in network order, hence
// the swaps. An IPv6 address is a byte string and goes over unchanged. Another family returns
// false with out zeroed.
bool toStun(const sockaddr_storage& s, StunIPAddress* out) {
  memset(out, 0, sizeof *out);
  if (s.ss_family == AF_INET) {
    const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&s);
    out->familyType = STUN_ADDR_IPv4Family;
    out->port = ntohs(a->sin_port);
    out->addr.v4Addr = ntohl(a->sin_addr.s_addr);
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&s);
    out->familyType = STUN_ADDR_IPv6Family;
    out->port = ntohs(a->sin6_port);
    memcpy(out->addr.v6Addr, &a->sin6_addr, 16);
    return true;
  }
  return false;
}

// The reverse of toStun. Zeroing first gives the fields that STUN does not carry a fixed value,
// which the byte comparison in sameAddr depends on.
bool fromStun(const StunIPAddress& x, sockaddr_storage* out) {
  memset(out, 0, sizeof *out);
  if (x.familyType == STUN_ADDR_IPv4Family) {
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(out);
    a->sin_family = AF_INET;
    a->sin_port = htons(x.port);
    a->sin_addr.s_addr = htonl(x.addr.v4Addr);
    return true;
  }
  if (x.familyType == STUN_ADDR_IPv6Family) {
    sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(x.port);
    memcpy(&a->sin6_addr, x.addr.v6Addr, 16);
    return true;
  }
  return false;
}

// -1 without ERROR-CODE, 0 for one that is no error code.
int errorCode(const StunMsg* m) { return m->hasErrorCode ? stunlib_errorCodeValue(&m->errorCode) : -1; }

// Taken by length, not by terminator, and capped at 512 so that with its terminator it fits the
// 513 bytes of realm and nonce.
std::string str(const StunAtrString& s) { return std::string(s.value, std::min<size_t>(s.sizeValue, 512)); }

void setState(Context* c, Instance* in, int next) {
  if (in->state != next)
    logLine(c, "<TURNCLIENT:%02d> State (%s -> %s)", in->number, kStateNames[in->state], kStateNames[next]);
  in->state = next;
}

void stopAllTimers(Context* c, Instance* in) {
  logLine(c, "<TURNCLIENT:%02d> StopAllTimers", in->number);
  for (int& t : in->timers) t = 0;
}

// Gives the slot back without telling the caller. cfg and number are left alone because report
// still needs them. The handlers free first and report second, so a callback that starts a new
// allocation finds this slot free.
void freeInstance(Context* c, Instance* in) {
  setState(c, in, TURN_STATE_Idle);
  stopAllTimers(c, in);
  in->inUse = false;
}

// Fills the caller's struct if there is one, else a local that lives only through the callback.
// Each report wipes the one before it, so a callback that keeps results has to copy them.
// Addresses and token are filled only for AllocOk.
void report(Context*, Instance* in, TurnResult r) {
  TurnCallBackData local{};
  TurnCallBackData* d = in->cfg.cbData ? in->cfg.cbData : &local;
  memset(d, 0, sizeof *d);
  d->turnResult = r;
  d->instance = in->number;
  if (r == TurnResult_AllocOk) {
    d->activeTurnServerAddr = in->cfg.server;
    d->rflxAddr = in->rflxAddr;
    d->relAddr = in->relAddr;
    d->token = in->serverToken;
  }
  if (in->cfg.cb) in->cfg.cb(in->cfg.userCtx, d);
}

// Realm and nonce are those last stored by takeRealmNonce. The integrity is not added here but in
// sendReq, which encodes with the key.
void addCredentials(Instance* in, StunMsg* m) {
  stunlib_addUserName(m, in->cfg.user, ' ');
  stunlib_addRealm(m, in->realm, ' ');
  stunlib_addNonce(m, in->nonce, ' ');
}

// Microsoft mode: the mode's cookie and version instead of SOFTWARE and
// REQUESTED-TRANSPORT, and the next sequence number once there is one.
void addMsft(Instance* in, StunMsg* m) {
  stunlib_addMsftMagicCookie(m);
  stunlib_addMsftVersion(m, 2);
  if (in->haveSeq) {
    // Counted up before use: after an Allocate response with number 5 the next request carries 6.
    ++in->seq.sequenceNum;
    stunlib_addMsftSeqNum(m, &in->seq);
  }
}

// Makes m the instance's outstanding request: new transaction ID, retry count back to zero, first
// wait armed. An answer to the request it replaces no longer matches reqId and is discarded.
void sendReq(Context* c, Instance* in, StunMsg* m, const char* name) {
  stunlib_createTransId(&m->msgHdr.id);
  // A known realm is what switches integrity on. The key is derived each time because a 438 may
  // have brought another realm.
  bool auth = in->realm[0] != '\0';
  if (auth) stunlib_createMD5Key(in->key, in->cfg.user, in->realm, in->cfg.password);
  in->reqLen = stunlib_encodeMessage(m, in->req, sizeof in->req, auth ? in->key : nullptr, auth ? 16 : 0, nullptr,
                                     in->cfg.msft);
  in->reqName = name;
  in->retry = 0;
  if (in->reqLen == 0) {
    logLine(c, "<TURNCLIENT:%02d>  SendTurnReq(), failed encode", in->number);
    return;
  }
  in->reqId = m->msgHdr.id;
  logLine(c, "<TURNCLIENT:%02d> %02x..%02x OUT-->STUN: %s sockh=%d Len=%i to %s", in->number, m->msgHdr.id.octet[0],
          m->msgHdr.id.octet[11], name, in->cfg.sockHandle, int(in->reqLen), addrText(in->cfg.server).c_str());
  // Runs before the handlers move to their waiting state, so the send function must not feed an
  // answer back from within this call. The last argument is true just for the first transmission
  // to an alternate server, which tells the caller to move its socket there.
  if (in->cfg.sendFunc)
    in->cfg.sendFunc(in->cfg.sockHandle, in->req, int(in->reqLen), reinterpret_cast<const sockaddr*>(&in->cfg.server),
                     in->cfg.userCtx, in->redirect);
  in->redirect = false;
  in->timers[T_Retransmit] = int(in->cfg.intervals[0]);
}

// The first Allocate goes without credentials, since realm and nonce are learned from the 401 it
// draws; the repeat carries them.
void sendAllocate(Context* c, Instance* in, bool authenticated) {
  StunMsg m;
  memset(&m, 0, sizeof m);
  m.msgHdr.msgType = STUN_MSG_AllocateRequestMsg;
  if (authenticated) addCredentials(in, &m);
  if (in->cfg.msft) {
    addMsft(in, &m);
    sendReq(c, in, &m, authenticated ? "allocateReq" : "initial allocateReq");
    return;
  }
  if (c->software[0]) stunlib_addSoftware(&m, c->software, ' ');
  // 17 is the IP protocol number of UDP: it names the transport between relay and peers, whatever
  // carries the requests to the server.
  stunlib_addRequestedTransport(&m, 17);
  if (in->cfg.family == AF_INET || in->cfg.family == AF_INET6) stunlib_addRequestedAddrFamily(&m, in->cfg.family);
  else if (in->cfg.family != AF_UNSPEC)
    logLine(c, "<TURNCLIENT:%02d> Requested Address Family  %i not supported in AllocateReq", in->number,
            in->cfg.family);
  // TURN does not allow EVEN-PORT together with RESERVATION-TOKEN, so a token is used only when no
  // even port is asked for. The top bit, 0x80, asks the server to reserve the next higher port as
  // well.
  if (in->cfg.evenPort) {
    m.hasEvenPort = true;
    m.evenPort.evenPort = 0x80;
  } else if (in->cfg.token[0] || in->cfg.token[1]) {
    m.hasReservationToken = true;
    // The first token word is the upper half: 1 and 2 give 0x0000000100000002. Both words zero
    // mean that there is no token.
    m.reservationToken.value = (uint64_t(in->cfg.token[0]) << 32) | in->cfg.token[1];
  }
  sendReq(c, in, &m, authenticated ? "allocateReq" : "initial allocateReq");
}

// A lifetime of 0 ends the allocation on the server, another value renews it.
void sendRefresh(Context* c, Instance* in, uint32_t lifetime) {
  StunMsg m;
  memset(&m, 0, sizeof m);
  m.msgHdr.msgType = STUN_MSG_RefreshRequestMsg;
  m.hasLifetime = true;
  m.lifetime.value = lifetime;
  addCredentials(in, &m);
  if (in->cfg.msft) {
    // The mode refreshes (and releases) with an Allocate request.
    m.msgHdr.msgType = STUN_MSG_AllocateRequestMsg;
    addMsft(in, &m);
  } else if (c->software[0]) {
    stunlib_addSoftware(&m, c->software, ' ');
  }
  sendReq(c, in, &m, "refreshReqChanId");
}

// Serves the first request and the renewals alike, from the peers kept in the instance. An address
// that toStun cannot convert leaves no gap, as the entry count moves only on success.
void sendCreatePermission(Context* c, Instance* in) {
  StunMsg m;
  memset(&m, 0, sizeof m);
  m.msgHdr.msgType = STUN_MSG_CreatePermissionRequestMsg;
  for (int i = 0; i < in->permCount && i < STUN_MAX_PEER_ADDR; ++i)
    if (toStun(in->permPeers[i], &m.xorPeerAddress[m.xorPeerAddrEntries])) ++m.xorPeerAddrEntries;
  m.hasXorPeerAddress = m.xorPeerAddrEntries > 0;
  addCredentials(in, &m);
  sendReq(c, in, &m, "createPermissionReq");
}

// Built from channel and chanPeer alone, so the periodic renewal repeats the same binding without
// new arguments.
void sendChannelBind(Context* c, Instance* in) {
  StunMsg m;
  memset(&m, 0, sizeof m);
  m.msgHdr.msgType = STUN_MSG_ChannelBindRequestMsg;
  stunlib_addChannelNumber(&m, in->channel);
  m.hasXorPeerAddress = toStun(in->chanPeer, &m.xorPeerAddress[0]);
  m.xorPeerAddrEntries = m.hasXorPeerAddress ? 1 : 0;
  addCredentials(in, &m);
  sendReq(c, in, &m, "channelBindReq");
}

// Microsoft mode's channel: the peer becomes the active destination.
void sendSetActiveDest(Context* c, Instance* in) {
  StunMsg m;
  memset(&m, 0, sizeof m);
  m.msgHdr.msgType = STUN_MSG_SetActiveDestRequestMsg;
  m.hasDestinationAddress = toStun(in->chanPeer, &m.destinationAddress);
  addCredentials(in, &m);
  addMsft(in, &m);
  sendReq(c, in, &m, "SetActiveDestReq");
}

void startRefreshTimer(Instance* in) {
  // Refreshes at half the lifetime: 600 s gives 300000 ms, 8 s gives 4000 ms. The 64-bit type
  // matters because a large 32-bit lifetime overflows once it is scaled to milliseconds.
  uint64_t ms = uint64_t(in->lifetime) / 2 * 1000;
  in->timers[T_RefreshAlloc] = int(std::min(ms, kMaxRefreshMs));
}

// Retransmits; false when the intervals are used up.
bool retransmit(Context* c, Instance* in) {
  // sendReq has already waited intervals[0], and the first resend arms that entry once more. With
  // the standard table the request goes out at 0, 100, 200, 400, 800, 1600, 3200, 4800, 6400 and
  // 8000 ms, and the call at 9600 ms returns false.
  if (in->retry < 9 && in->cfg.intervals[in->retry] != 0 && in->reqLen) {
    logLine(c, "<TURNCLIENT:%02d> %02x..%02x Retransmit %s Retry: %d", in->number, in->reqId.octet[0],
            in->reqId.octet[11], in->reqName, in->retry + 1);
    if (in->cfg.sendFunc)
      in->cfg.sendFunc(in->cfg.sockHandle, in->req, int(in->reqLen),
                       reinterpret_cast<const sockaddr*>(&in->cfg.server), in->cfg.userCtx, false);
    in->timers[T_Retransmit] = int(in->cfg.intervals[in->retry]);
    ++in->retry;
    return true;
  }
  logLine(c, "<TURNCLIENT:%02d> Retransmit %s failed after %d retries", in->number, in->reqName, in->retry);
  return false;
}

// The checks of an Allocate success: relayed, reflexive, a non-zero lifetime.
bool takeAllocation(Context* c, Instance* in, const StunMsg* m) {
  if (in->cfg.msft) {
    // The codec gives this mode's MAPPED-ADDRESS (the relay) as the relayed address.
    const bool ok = m->hasXorRelayAddress ? fromStun(m->xorRelayAddress, &in->relAddr)
                                          : m->hasMappedAddress && fromStun(m->mappedAddress, &in->relAddr);
    if (!ok) {
      logLine(c, "<TURNCLIENT:%02d> Missing RelayAddress (MappedAddress) in AllocResp", in->number);
      return false;
    }
  } else if (!m->hasXorRelayAddress || !fromStun(m->xorRelayAddress, &in->relAddr)) {
    logLine(c, "<TURNCLIENT:%02d> Missing Xor RelayAddress AllocResp", in->number);
    return false;
  }
  if (!m->hasXorMappedAddress || !fromStun(m->xorMappedAddress, &in->rflxAddr)) {
    logLine(c, "<TURNCLIENT:%02d> Missing XorMappedAddress AllocResp", in->number);
    return false;
  }
  if (!m->hasLifetime) {
    logLine(c, "<TURNCLIENT:%02d> Missing Lifetime in AllocResp", in->number);
    return false;
  }
  // A zero lifetime would stop the refreshes and lose the allocation silently.
  if (m->lifetime.value == 0) {
    logLine(c, "<TURNCLIENT:%02d> Lifetime 0 in AllocResp", in->number);
    return false;
  }
  in->lifetime = m->lifetime.value;
  in->serverToken = m->hasReservationToken ? m->reservationToken.value : 0;
  if (in->cfg.msft && m->hasMsftSeqNum) {
    in->seq = m->msftSeqNum;
    in->haveSeq = true;
  }
  logLine(c, "<TURNCLIENT:%02d> AllocResp Relay: %s  Rflx: %s lifetime %d sec from Server %s", in->number,
          addrText(in->relAddr).c_str(), addrText(in->rflxAddr).c_str(), int(in->lifetime),
          addrText(in->cfg.server).c_str());
  return true;
}

// Both attributes must be there before either is stored, so a failed call leaves the old pair
// intact. It has to run before the repeated request is built, which reads realm and nonce from the
// instance.
bool takeRealmNonce(Context* c, Instance* in, const StunMsg* m) {
  if (!m->hasRealm) {
    logLine(c, "<TURNCLIENT:%02d> No REALM in message!", in->number);
    return false;
  }
  if (!m->hasNonce) {
    logLine(c, "<TURNCLIENT:%02d> No NONCE in message!", in->number);
    return false;
  }
  g_strlcpy(in->realm, str(m->realm).c_str(), sizeof in->realm);
  g_strlcpy(in->nonce, str(m->nonce).c_str(), sizeof in->nonce);
  return true;
}

// One more 438 to answer with the new nonce; false once that has gone on too long.
bool retryStale(Context* c, Instance* in) {
  // Stale answers one to four in a row return true, the fifth returns false.
  // turnclient_handleResponse sets the count back to zero.
  if (++in->staleInRow <= kMaxStaleInRow) return true;
  logLine(c, "<TURNCLIENT:%02d> Stale Nonce %d times in a row, giving up", in->number, in->staleInRow);
  return false;
}

// Also counts the answer through retryStale, so ask it once per response. True means that realm
// and nonce are both present, which is why the handlers need not look at what takeRealmNonce
// returns afterwards.
bool isStaleNonce(Context* c, Instance* in, const StunMsg* m) {
  if (!m->hasErrorCode) {
    logLine(c, "<TURNCLIENT:%02d> No error code in RefreshRespError", in->number);
    return false;
  }
  if (errorCode(m) != 438) return false;
  if (!m->hasRealm) {
    logLine(c, "<TURNCLIENT:%02d> No REALM in RefreshRespError", in->number);
    return false;
  }
  if (!m->hasNonce) {
    logLine(c, "<TURNCLIENT:%02d> No NONCE in RefreshRespError", in->number);
    return false;
  }
  return retryStale(c, in);
}

// 300 Try Alternate: a new server, at most three per allocation, never one tried.
bool takeAlternate(Context* c, Instance* in, const StunMsg* m) {
  sockaddr_storage alt;
  if (!m->hasAlternateServer) {
    logLine(c, "<TURNCLIENT:%02d> Missing Alternative Server in AllocRespErr", in->number);
    return false;
  }
  if (!fromStun(m->alternateServer, &alt)) {
    logLine(c, "<TURNCLIENT:%02d> Alternative Server %d not supported in AllocRespErr", in->number,
            m->alternateServer.familyType);
    return false;
  }
  // The list begins with the original server, so its size is the number of redirects taken plus
  // one. With a limit of three, sizes 1 to 3 pass and 4 is refused.
  if (in->triedServers.size() > TURNCLIENT_MAX_REDIRECTS) {
    logLine(c, "<TURNCLIENT:%02d> Too many redirects in AllocRespErr", in->number);
    return false;
  }
  for (const sockaddr_storage& t : in->triedServers) {
    if (sameAddr(t, alt)) {
      logLine(c, "<TURNCLIENT:%02d> Alternative Server %s already tried", in->number, addrText(alt).c_str());
      return false;
    }
  }
  in->cfg.server = alt;
  in->triedServers.push_back(alt);
  // sendReq passes this on to the send function with the next Allocate and then clears it.
  in->redirect = true;
  return true;
}

void undefinedSignal(Context* c, Instance* in, int sig) {
  logLine(c, "<TURNCLIENT:%02d> undefned signal %s in state %d", in->number, sigName(sig), in->state);
}

// Timers stop first, so that no renewal falls due during the release.
void startRelease(Context* c, Instance* in) {
  stopAllTimers(c, in);
  in->lifetime = 0;
  sendRefresh(c, in, 0);
  // Has to follow sendRefresh, which has just armed the ordinary first wait; this replaces it with
  // the shorter one.
  in->timers[T_Retransmit] = int(kReleaseRetransmitMs);
  setState(c, in, TURN_STATE_WaitReleaseResp);
}

// Leaves the wait for a CreatePermission answer, after success and refusal alike: a bind held back
// meanwhile goes out now, else the instance is idle again in Allocated.
void sendBufferedOrStay(Context* c, Instance* in) {
  if (in->chanBindBuffered) {
    in->chanBindBuffered = false;
    logLine(c, "<TURNCLIENT:%02d> ChannelBindReq (buffered) chan: %d Peer %s", in->number, in->channel,
            addrText(in->chanPeer).c_str());
    sendChannelBind(c, in);
    setState(c, in, TURN_STATE_WaitChanBindResp);
  } else {
    setState(c, in, TURN_STATE_Allocated);
  }
}

void handle(Context* c, Instance* in, int sig, const StunMsg* m, const Config* cfg, const void* arg);

// ChanArg and PermArg carry the arguments through deliver's untyped pointer. They live on the
// stack of the public function, so handle copies what it keeps.
struct ChanArg {
  uint16_t channel;
  sockaddr_storage peer;
};
struct PermArg {
  int count;
  sockaddr_storage peers[TURNCLIENT_MAX_PEERS];
};

// The keep-alive of the path to the server: a Binding indication, then again
// after 15 seconds. Nothing starts the timer; an armed one keeps going.
const uint32_t kKeepAliveMs = 15000;
void sendKeepAlive(Context* c, Instance* in) {
  StunMsg m;
  memset(&m, 0, sizeof m);
  m.msgHdr.msgType = STUN_MSG_BindIndicationMsg;
  stunlib_createTransId(&m.msgHdr.id);
  uint8_t out[64];
  // An indication gets no answer, so it is encoded here without key or retry instead of going
  // through sendReq, which would replace the outstanding request.
  const uint32_t len = stunlib_encodeMessage(&m, out, sizeof out, nullptr, 0, nullptr, false);
  if (len > 0) {
    logLine(c, "<TURNCLIENT:%02d>  OUT-->STUNKEEPALIVE: Len=%i to %s", in->number, int(len),
            addrText(in->cfg.server).c_str());
    if (in->cfg.sendFunc)
      in->cfg.sendFunc(in->cfg.sockHandle, out, int(len), reinterpret_cast<const sockaddr*>(&in->cfg.server),
                       in->cfg.userCtx, false);
  }
  in->timers[T_KeepAlive] = int(kKeepAliveMs);
}

// Applies one signal to the current state. m is set for responses, cfg for AllocateReq and arg for
// permission and channel requests; otherwise they are null. A signal that the state has no branch
// for changes nothing.
void handle(Context* c, Instance* in, int sig, const StunMsg* m, const Config* cfg, const void* arg) {
  // Ahead of the switch because it works alike in each state but Idle and touches neither the
  // state nor the outstanding request.
  if (sig == TimerStunKeepAlive && in->state != TURN_STATE_Idle) {
    sendKeepAlive(c, in);
    return;
  }
  switch (in->state) {
    case TURN_STATE_Idle:
      if (sig == AllocateReq) {
        // Saved across the reset, which wipes the realm, key, timers, flags and last response left
        // by the slot's previous allocation.
        int number = in->number;
        *in = Instance();
        in->number = number;
        in->inUse = true;
        in->cfg = *cfg;
        in->triedServers.push_back(cfg->server);
        sendAllocate(c, in, false);
        setState(c, in, TURN_STATE_WaitAllocRespNotAut);
      } else if (sig != RefreshResp && sig != DeAllocate) {
        undefinedSignal(c, in, sig);
      }
      return;
    case TURN_STATE_WaitAllocRespNotAut:
    case TURN_STATE_WaitAllocResp: {
      // Both waits share this branch; authed tells whether the outstanding Allocate carried
      // credentials.
      bool authed = in->state == TURN_STATE_WaitAllocResp;
      if (sig == AllocateResp) {
        if (takeAllocation(c, in, m)) {
          in->timers[T_Retransmit] = 0;
          setState(c, in, TURN_STATE_Allocated);
          startRefreshTimer(in);
          // Reported last, with the state and the refresh timer in place, so the callback can ask
          // for a permission or a channel at once.
          report(c, in, TurnResult_AllocOk);
        } else {
          freeInstance(c, in);
          report(c, in, TurnResult_AllocUnauthorised);
        }
      } else if (sig == AllocateRespError) {
        int code = errorCode(m);
        if (authed) logLine(c, "<TURNCLIENT:%02d> Authorisation failed code %d", in->number, code);
        // Only a 401 to the request without credentials is answered. One that comes after they
        // were sent means they were refused, and ends in AllocErrorResp below.
        if (code == 401 && !authed) {
          if (!takeRealmNonce(c, in, m)) {
            freeInstance(c, in);
            report(c, in, TurnResult_AllocUnauthorised);
            return;
          }
          sendAllocate(c, in, true);
          setState(c, in, TURN_STATE_WaitAllocResp);
        } else if (code == 300) {
          if (!takeAlternate(c, in, m)) {
            freeInstance(c, in);
            report(c, in, TurnResult_AllocUnauthorised);
            return;
          }
          // The state stays as it is: before the 401 the alternate server gets a plain Allocate,
          // after it one with the realm and nonce at hand.
          sendAllocate(c, in, authed);
        } else if (code == 438 && authed && retryStale(c, in)) {
          // retryStale in the condition has counted this answer. Once it refuses, the 438 falls
          // through to AllocErrorResp.
          logLine(c, "<TURNCLIENT:%02d> Stale Nonce %d", in->number, code);
          if (!takeRealmNonce(c, in, m)) {
            freeInstance(c, in);
            report(c, in, TurnResult_AllocUnauthorised);
            return;
          }
          sendAllocate(c, in, true);
        } else if (code == 486 && authed) {
          freeInstance(c, in);
          report(c, in, TurnResult_AllocQuotaReached);
        } else if (authed) {
          freeInstance(c, in);
          report(c, in, TurnResult_AllocErrorResp);
        } else {
          if (code < 0) logLine(c, "<TURNCLIENT:%02d> Missing error code in AllocRespErr", in->number);
          else logLine(c, "<TURNCLIENT:%02d> Unhandled error code %d in AllocRespErr", in->number, code);
          freeInstance(c, in);
          report(c, in, TurnResult_AllocUnauthorised);
        }
      } else if (sig == TimerRetransmit) {
        if (!retransmit(c, in)) {
          freeInstance(c, in);
          report(c, in, TurnResult_AllocFailNoAnswer);
        }
      } else if (sig == DeAllocate) {
        // No allocation is known yet, so no Refresh is sent and, unlike a release from the later
        // states, no result is reported.
        freeInstance(c, in);
      } else {
        undefinedSignal(c, in, sig);
      }
      return;
    }
    case TURN_STATE_Allocated:
      if (sig == CreatePermissionReq) {
        const PermArg* p = static_cast<const PermArg*>(arg);
        // The new list replaces the earlier one, and later renewals name just these peers.
        in->permCount = p->count;
        for (int i = 0; i < p->count; ++i) {
          in->permPeers[i] = p->peers[i];
          logLine(c, "<TURNCLIENT:%02d> CreatePermReq Peer %s", in->number, addrText(p->peers[i]).c_str());
        }
        in->permReported = false;
        if (!in->cfg.msft) {  // the mode has no permissions
          sendCreatePermission(c, in);
          setState(c, in, TURN_STATE_WaitCreatePermResp);
        }
      } else if (sig == ChannelBindReq) {
        const ChanArg* a = static_cast<const ChanArg*>(arg);
        in->channel = a->channel;
        in->chanPeer = a->peer;
        in->chanReported = false;
        logLine(c, "<TURNCLIENT:%02d> ChannelBindReq chan: %d Peer %s", in->number, in->channel,
                addrText(in->chanPeer).c_str());
        if (in->cfg.msft) {
          sendSetActiveDest(c, in);
          setState(c, in, TURN_STATE_WaitActiveDestResp);
        } else {
          sendChannelBind(c, in);
          setState(c, in, TURN_STATE_WaitChanBindResp);
        }
      } else if (sig == TimerRefreshChannel) {
        // A renewal: chanReported is still set, so success stays silent while a failure is
        // reported.
        sendChannelBind(c, in);
        setState(c, in, TURN_STATE_WaitChanBindResp);
      } else if (sig == TimerRefreshAlloc) {
        sendRefresh(c, in, in->lifetime);
        setState(c, in, TURN_STATE_WaitAllocRefreshResp);
      } else if (sig == TimerRefreshPermission) {
        // In TURN a ChannelBind also renews the permission for its peer, so with a channel bound
        // the request is not repeated and this timer stays off.
        if (in->channelBound) {
          in->permissionActive = false;
        } else {
          sendCreatePermission(c, in);
          setState(c, in, TURN_STATE_WaitCreatePermResp);
        }
      } else if (sig == DeAllocate) {
        startRelease(c, in);
      } else {
        undefinedSignal(c, in, sig);
      }
      return;
    case TURN_STATE_WaitChanBindResp:
      if (sig == ChannelBindResp) {
        in->timers[T_Retransmit] = 0;
        in->channelBound = true;
        in->timers[T_RefreshChannel] = int(kRefreshChannelMs);
        setState(c, in, TURN_STATE_Allocated);
        // True for a bind the caller asked for, false for the renewals every three minutes.
        if (!in->chanReported) {
          in->chanReported = true;
          report(c, in, TurnResult_ChanBindOk);
        }
      } else if (sig == ChannelBindRespError) {
        if (isStaleNonce(c, in, m)) {
          logLine(c, "<TURNCLIENT:%02d> ChannelBind Refresh Stale Nonce %d", in->number, errorCode(m));
          takeRealmNonce(c, in, m);
          sendChannelBind(c, in);
        } else {
          in->timers[T_Retransmit] = 0;
          in->channelBound = false;
          logLine(c, "<TURNCLIENT:%02d>  ChannelBind Refresh got ErrorCode %d", in->number, errorCode(m));
          setState(c, in, TURN_STATE_Allocated);
          report(c, in, TurnResult_ChanBindErrorResp);
        }
      } else if (sig == TimerRetransmit) {
        if (!retransmit(c, in)) {
          in->channelBound = false;
          setState(c, in, TURN_STATE_Allocated);
          report(c, in, TurnResult_ChanBindFailNoAnswer);
        }
      } else if (sig == TimerRefreshAlloc) {
        // The one request slot is taken, so the refresh is tried again in 3 s instead of
        // overwriting the outstanding request. The other waiting states put off their timers in
        // the same way.
        in->timers[T_RefreshAlloc] = 3000;
      } else if (sig == TimerRefreshPermission) {
        in->timers[T_RefreshPermission] = 2000;
      } else if (sig == DeAllocate) {
        startRelease(c, in);
      } else {
        undefinedSignal(c, in, sig);
      }
      return;
    case TURN_STATE_WaitCreatePermResp:
      if (sig == CreatePermissionResp) {
        in->timers[T_Retransmit] = 0;
        in->permissionActive = true;
        in->timers[T_RefreshPermission] = int(kRefreshPermissionMs);
        // Noted before the flag is set, so that a renewal does not report again. The callback runs
        // last, when the state has moved on and a held-back bind is out.
        bool first = !in->permReported;
        in->permReported = true;
        sendBufferedOrStay(c, in);
        if (first) report(c, in, TurnResult_CreatePermissionOk);
      } else if (sig == CreatePermissionRespError) {
        in->permissionActive = false;
        if (isStaleNonce(c, in, m)) {
          logLine(c, "<TURNCLIENT:%02d> Stale Nonce %d", in->number, errorCode(m));
          takeRealmNonce(c, in, m);
          sendCreatePermission(c, in);
        } else {
          in->timers[T_Retransmit] = 0;
          logLine(c, "<TURNCLIENT:%02d> WaitCreatePermResp got ErrorCode %d", in->number, errorCode(m));
          // A refused permission does not cancel a held-back bind; the bind goes out before the
          // error is reported.
          sendBufferedOrStay(c, in);
          report(c, in, TurnResult_CreatePermissionErrorResp);
        }
      } else if (sig == ChannelBindReq) {
        const ChanArg* a = static_cast<const ChanArg*>(arg);
        in->channel = a->channel;
        in->chanPeer = a->peer;
        in->chanReported = false;
        // Asked for again before the permission is answered, a bind overwrites channel and peer,
        // so the latest one is sent.
        in->chanBindBuffered = true;
        logLine(c, "<TURNCLIENT:%02d> Buffering ChannelBindReq chan: %d Peer %s", in->number, in->channel,
                addrText(in->chanPeer).c_str());
      } else if (sig == TimerRetransmit) {
        if (!retransmit(c, in)) {
          in->permissionActive = false;
          setState(c, in, TURN_STATE_Allocated);
          report(c, in, TurnResult_CreatePermissionNoAnswer);
        }
      } else if (sig == TimerRefreshAlloc) {
        in->timers[T_RefreshAlloc] = 3000;
      } else if (sig == TimerRefreshChannel) {
        in->timers[T_RefreshChannel] = 2000;
      } else if (sig == DeAllocate) {
        startRelease(c, in);
      } else {
        undefinedSignal(c, in, sig);
      }
      return;
    case TURN_STATE_WaitAllocRefreshResp:
      if (sig == RefreshResp) {
        in->timers[T_Retransmit] = 0;
        startRefreshTimer(in);
        setState(c, in, TURN_STATE_Allocated);
      } else if (sig == RefreshRespError) {
        if (isStaleNonce(c, in, m)) {
          takeRealmNonce(c, in, m);
          sendRefresh(c, in, in->lifetime);
        } else {
          logLine(c, "<TURNCLIENT:%02d> Refresh failed code %d", in->number, errorCode(m));
          // A refused refresh ends the instance, unlike a refused permission or channel, which
          // leaves the allocation usable. The caller has to start a new one.
          freeInstance(c, in);
          report(c, in, TurnResult_RefreshFail);
        }
      } else if (sig == TimerRetransmit) {
        if (!retransmit(c, in)) {
          freeInstance(c, in);
          report(c, in, TurnResult_RefreshFailNoAnswer);
        }
      } else if (sig == TimerRefreshChannel) {
        in->timers[T_RefreshChannel] = 2000;
      } else if (sig == TimerRefreshPermission) {
        in->timers[T_RefreshPermission] = 3000;
      } else if (sig == DeAllocate) {
        startRelease(c, in);
      } else {
        undefinedSignal(c, in, sig);
      }
      return;
    case TURN_STATE_WaitActiveDestResp:
      if (sig == SetActiveDestResp) {
        in->timers[T_Retransmit] = 0;
        setState(c, in, TURN_STATE_Allocated);
        report(c, in, TurnResult_SetActiveDestOk);
      } else if (sig == SetActiveDestRespError) {
        in->timers[T_Retransmit] = 0;
        logLine(c, "<TURNCLIENT:%02d> SetActiveDestRespError ErrorCode %d", in->number, errorCode(m));
        setState(c, in, TURN_STATE_Allocated);
        report(c, in, TurnResult_SetActiveDestErrorResp);
      } else if (sig == TimerRetransmit) {
        if (!retransmit(c, in)) {
          setState(c, in, TURN_STATE_Allocated);
          report(c, in, TurnResult_SetActiveDestFailNoAnswer);
        }
      } else if (sig == TimerRefreshAlloc) {
        // The Microsoft mode arms neither the channel nor the permission timer, so the refresh is
        // the one renewal to put off here.
        in->timers[T_RefreshAlloc] = 2000;
      } else if (sig == DeAllocate) {
        startRelease(c, in);
      } else {
        undefinedSignal(c, in, sig);
      }
      return;
    case TURN_STATE_WaitReleaseResp:
      if (sig == RefreshResp) {
        freeInstance(c, in);
        report(c, in, TurnResult_RelayReleaseComplete);
      } else if (sig == RefreshRespError) {
        if (isStaleNonce(c, in, m)) {
          takeRealmNonce(c, in, m);
          sendRefresh(c, in, 0);
          // sendRefresh has armed the ordinary wait and set retry back to zero, so the short wait
          // is set again and the new request gets two resends of its own.
          in->timers[T_Retransmit] = int(kReleaseRetransmitMs);
        } else {
          logLine(c, "<TURNCLIENT:%02d> Refresh failed code %d", in->number, errorCode(m));
          freeInstance(c, in);
          report(c, in, TurnResult_RelayReleaseFailed);
        }
      } else if (sig == TimerRetransmit) {
        // Counts for itself instead of calling retransmit, so a release ends after two resends
        // whatever interval table the caller gave.
        if (in->retry < 2 && in->reqLen) {
          ++in->retry;
          logLine(c, "<TURNCLIENT:%02d> %02x..%02x Retransmit Refresh(0) Retry: %d", in->number, in->reqId.octet[0],
                  in->reqId.octet[11], in->retry);
          if (in->cfg.sendFunc)
            in->cfg.sendFunc(in->cfg.sockHandle, in->req, int(in->reqLen),
                             reinterpret_cast<const sockaddr*>(&in->cfg.server), in->cfg.userCtx, false);
          in->timers[T_Retransmit] = int(kReleaseRetransmitMs);
        } else {
          freeInstance(c, in);
          report(c, in, TurnResult_RelayReleaseFailed);
        }
      } else if (sig != DeAllocate) {
        // A second DeAllocate while the release runs is passed over quietly; the first one still
        // reports the outcome.
        undefinedSignal(c, in, sig);
      }
      return;
    default:
      undefinedSignal(c, in, sig);
  }
}

// Null for an index above 3 and for a context that is not initialised.
Context* context(uint32_t threadCtx) { return threadCtx < 4 ? g_ctx[threadCtx] : nullptr; }

// The one way into handle. A free slot takes only AllocateReq; a release of it is answered with
// RelayReleaseFailed through the callback left from its last use, so a caller waiting for an
// outcome gets one.
void deliver(Context* c, int inst, int sig, const StunMsg* m, const Config* cfg, const void* arg) {
  if (inst < 0 || size_t(inst) >= c->instances.size()) {
    logLine(c, "<TURNCLIENT> sig: %s illegal context %d exceeds %d\n ", sigName(sig), inst,
            int(c->instances.size()));
    return;
  }
  Instance* in = c->instances[size_t(inst)].get();
  logLine(c, "<TURNCLIENT:%02d> IN <-- %s (state %s)", in->number, sigName(sig), kStateNames[in->state]);
  if (sig == DeAllocate && !in->inUse) {
    report(c, in, TurnResult_RelayReleaseFailed);
    return;
  }
  if (in->inUse || sig == AllocateReq) handle(c, in, sig, m, cfg, arg);
}

}  // namespace

// On a context that already exists this changes only multithread and still returns true. For
// another tick, limit, log function or software name, shut the context down first.
bool turnclient_init(uint32_t threadCtx, int maxInstances, int tickMsec, TURN_INFO_FUNC logFunc, bool multithread,
                     const char* softwareName) {
  if (threadCtx >= 4) return false;
  if (g_ctx[threadCtx]) {
    g_ctx[threadCtx]->multithread = multithread;
    return true;
  }
  Context* c = new Context;
  // The caller can lower the built-in limit but not raise it.
  c->maxInstances = std::min(maxInstances, TURNCLIENT_MAX_INSTANCES);
  c->tickMs = tickMsec;
  c->logFunc = logFunc;
  c->multithread = multithread;
  if (softwareName) g_strlcpy(c->software, softwareName, sizeof c->software);
  g_ctx[threadCtx] = c;
  logLine(c, "\n<TURNCLIENT> startup, threadCtx %d MaxInstances %d CurrentInstances %d, tick %d msec MultiThread %d",
          int(threadCtx), c->maxInstances, 0, tickMsec, int(multithread));
  return true;
}

// Drops the instances without a Refresh or a callback, so a server keeps their allocations until
// the lifetime runs out; release them first where that matters. Calling it again is allowed, as
// deleting null does nothing.
void turnclient_shutdown(uint32_t threadCtx) {
  if (threadCtx >= 4) return;
  delete g_ctx[threadCtx];
  g_ctx[threadCtx] = nullptr;
}

// Starts an allocation and returns its handle. The first Allocate is sent before this returns, and
// the outcome comes later through cb. On -1 (no context, an unusable server address, a full table)
// the callback is not called.
int startAllocateTransaction(uint32_t threadCtx, void* userCtx, const sockaddr* server, const char* user,
                             const char* password, int sockHandle, int family, TURN_SEND_FUNC sendFunc,
                             const uint32_t* intervals, TURNCB cb, TurnCallBackData* cbData, bool msftMode,
                             bool evenPort, uint32_t token0, uint32_t token1, bool reliable) {
  Context* c = context(threadCtx);
  if (!c) {
    logLine(nullptr, "<TURNCLIENT> startAllocateTransaction failed,  Not initialised or  no memory, threadCtx %d",
            int(threadCtx));
    return -1;
  }
  Config cfg{};
  cfg.msft = msftMode;
  if (!copyAddr(&cfg.server, server)) return -1;
  cfg.userCtx = userCtx;
  g_strlcpy(cfg.user, user ? user : "", sizeof cfg.user);
  g_strlcpy(cfg.password, password ? password : "", sizeof cfg.password);
  cfg.sockHandle = sockHandle;
  cfg.family = family;
  cfg.sendFunc = sendFunc;
  cfg.cb = cb;
  cfg.cbData = cbData;
  // A table from the caller wins over the reliable flag.
  const uint32_t* table = intervals ? intervals : (reliable ? kReliable : kStandard);
  // Stops at the first zero, so a caller's table may be shorter than nine entries if a zero ends
  // it. The rest of cfg.intervals is zero already.
  for (int i = 0; i < 9 && table[i]; ++i) cfg.intervals[i] = table[i];
  cfg.evenPort = evenPort;
  cfg.token[0] = token0;
  cfg.token[1] = token1;
  int inst = -1;
  // The lowest free slot is reused, so a handle kept after its instance ended may come to mean
  // another allocation. The vector grows only when no slot is free.
  for (size_t i = 0; i < c->instances.size(); ++i) {
    if (!c->instances[i]->inUse) {
      inst = int(i);
      break;
    }
  }
  if (inst < 0) {
    if (int(c->instances.size()) >= c->maxInstances) {
      logLine(c, "\n<TURNCLIENT> Failed to Create thread %d inst %d, maximum instances %d exceeded  !!\n",
              int(threadCtx), int(c->instances.size()), c->maxInstances);
      return -1;
    }
    c->instances.emplace_back(new Instance);
    inst = int(c->instances.size()) - 1;
    c->instances.back()->number = inst;
  }
  deliver(c, inst, AllocateReq, nullptr, &cfg, nullptr);
  return inst;
}

// True means that the request was handed to the state machine, not that it was sent: handle takes
// it only in Allocated. The outcome comes through the callback.
bool turnclient_createPermission(uint32_t threadCtx, int inst, int count, const sockaddr* const* peers) {
  Context* c = context(threadCtx);
  if (!c) return false;
  if (inst < 0 || size_t(inst) >= c->instances.size()) {
    logLine(c, "<TURNCLIENT> CreatePerm - illegal context %d exceeds %d\n ", inst, int(c->instances.size()));
    return false;
  }
  PermArg arg{};
  arg.count = std::min(count, TURNCLIENT_MAX_PEERS);
  for (int i = 0; i < arg.count; ++i) {
    // One unusable address refuses the whole list, before the instance has seen any of it.
    if (!copyAddr(&arg.peers[i], peers[i])) {
      logLine(c, "<TURNCLIENT:%02d> CreatePerm - illegal peerTRansport Address\n ", inst);
      return false;
    }
  }
  deliver(c, inst, CreatePermissionReq, nullptr, nullptr, &arg);
  return true;
}

// In Allocated the bind goes out at once, while a CreatePermission is outstanding it is held back,
// and in other states it is dropped. True is returned in all three cases, so wait for the
// callback.
bool turnclient_bindChannel(uint32_t threadCtx, int inst, uint16_t channel, const sockaddr* peer) {
  Context* c = context(threadCtx);
  if (!c) return false;
  if (inst < 0 || size_t(inst) >= c->instances.size()) {
    logLine(c, "<TURNCLIENT> ChannelBindReq - illegal context %d exceeds %d\n ", inst, int(c->instances.size()));
    return false;
  }
  if (channel < 0x4000 || channel > 0xFFFE) {
    logLine(c, "<TURNCLIENT:%02d> ChannelBindReq - illegal channel number %0X\n ", inst, channel);
    return false;
  }
  ChanArg arg{};
  arg.channel = channel;
  if (!copyAddr(&arg.peer, peer)) {
    logLine(c, "<TURNCLIENT:%02d> ChannelBindReq - illegal peerTRansport Address\n ", inst);
    return false;
  }
  deliver(c, inst, ChannelBindReq, nullptr, nullptr, &arg);
  return true;
}

// Returns before the release is done. With an allocation in place the slot stays in use until the
// server answers or the resends run out, so keep ticking and feeding responses until
// RelayReleaseComplete or RelayReleaseFailed is reported.
void turnclient_release(uint32_t threadCtx, int inst) {
  Context* c = context(threadCtx);
  if (c) deliver(c, inst, DeAllocate, nullptr, nullptr, nullptr);
}

// Matches a response to its request and delivers it as a signal. False means that it was discarded
// and the state machine not touched; true says nothing about success, as error responses are
// delivered too. A negative inst has the instance looked up by transaction ID.
bool turnclient_handleResponse(uint32_t threadCtx, int inst, const StunMsg* msg, const uint8_t* raw, size_t rawLen,
                               const sockaddr* from) {
  Context* c = context(threadCtx);
  if (!c || !msg) return false;
  int sig;
  switch (msg->msgHdr.msgType) {
    case STUN_MSG_SetActiveDestResponseMsg: sig = SetActiveDestResp; break;
    case STUN_MSG_SetActiveDestErrorResponseMsg: sig = SetActiveDestRespError; break;
    case STUN_MSG_AllocateResponseMsg: sig = AllocateResp; break;
    case STUN_MSG_AllocateErrorResponseMsg: sig = AllocateRespError; break;
    case STUN_MSG_RefreshResponseMsg: sig = RefreshResp; break;
    case STUN_MSG_RefreshErrorResponseMsg: sig = RefreshRespError; break;
    case STUN_MSG_CreatePermissionResponseMsg: sig = CreatePermissionResp; break;
    case STUN_MSG_CreatePermissionErrorResponseMsg: sig = CreatePermissionRespError; break;
    case STUN_MSG_ChannelBindResponseMsg: sig = ChannelBindResp; break;
    case STUN_MSG_ChannelBindErrorResponseMsg: sig = ChannelBindRespError; break;
    default:
      logLine(c, "<TURNCLIENT> unknown STUN message type (0x%02x)", msg->msgHdr.msgType);
      return false;
  }
  if (inst < 0) {
    for (size_t i = 0; i < c->instances.size(); ++i) {
      Instance* in = c->instances[i].get();
      if (in->inUse && memcmp(in->reqId.octet, msg->msgHdr.id.octet, STUN_MSG_ID_SIZE) == 0) {
        inst = int(i);
        break;
      }
    }
    if (inst < 0) {
      logLine(c, "<TURNCLIENT> no instance with transId %02x..%02x, discarding, msgType %d\n ",
              msg->msgHdr.id.octet[0], msg->msgHdr.id.octet[11], msg->msgHdr.msgType);
      return false;
    }
  }
  if (size_t(inst) >= c->instances.size()) {
    logLine(c, "<TURNCLIENT> ChannelBindReq - illegal context %d exceeds %d\n ", inst, int(c->instances.size()));
    return false;
  }
  Instance* in = c->instances[size_t(inst)].get();
  // A resent request can draw two answers. Until a new request goes out the second still matches
  // reqId, and only this check keeps it from being handled again.
  if (in->haveLastResp && memcmp(in->lastRespId.octet, msg->msgHdr.id.octet, STUN_MSG_ID_SIZE) == 0) {
    logLine(c, "<TURNCLIENT:%02d> %02x..%02x %s silent discard duplicate\n", in->number, msg->msgHdr.id.octet[0],
            msg->msgHdr.id.octet[11], stunlib_getMsgName(msg->msgHdr.msgType));
    return false;
  }
  // Needed when the caller named the instance, as no lookup has compared the IDs then.
  if (!in->inUse || memcmp(in->reqId.octet, msg->msgHdr.id.octet, STUN_MSG_ID_SIZE) != 0) {
    logLine(c, "<TURNCLIENT:%02d> mismatched transId rec: %02x..%02x, exp: %02x..%02x discarding, msgType %s\n ",
            in->number, msg->msgHdr.id.octet[0], msg->msgHdr.id.octet[11], in->reqId.octet[0], in->reqId.octet[11],
            stunlib_getMsgName(msg->msgHdr.msgType));
    return false;
  }
  // Over UDP anyone who saw the request could answer it; only the server counts.
  if (from && !sameTransport(in->cfg.server, from)) {
    sockaddr_storage src;
    copyAddr(&src, from);
    logLine(c, "<TURNCLIENT:%02d> %02x..%02x %s from %s, not from the server %s, discarding\n", in->number,
            msg->msgHdr.id.octet[0], msg->msgHdr.id.octet[11], stunlib_getMsgName(msg->msgHdr.msgType),
            addrText(src).c_str(), addrText(in->cfg.server).c_str());
    return false;
  }
  // Success responses prove themselves once a REALM is known; a failing one
  // counts as no response.
  bool success = (msg->msgHdr.msgType & 0x0110) == 0x0100;
  // 0x0110 masks the two class bits of a STUN type: an Allocate success, 0x0103, leaves 0x0100 and
  // an error, 0x0113, leaves 0x0110. Errors are let through without integrity, because the first
  // 401 comes before there is a key.
  if (success && in->realm[0] &&
      (!raw || !msg->hasMessageIntegrity || !stunlib_checkIntegrity(raw, rawLen, msg, in->key, 16))) {
    logLine(c, "<TURNCLIENT:%02d>  HandleStunAllocate(), failed message integrity", in->number);
    return false;
  }
  // Remembered only after the checks above, so a message they discard leaves the request open for
  // the proper answer.
  in->lastRespId = msg->msgHdr.id;
  in->haveLastResp = true;
  if (msg->hasErrorCode && errorCode(msg) == 0)
    logLine(c, "<TURNCLIENT:%02d> error response with invalid ERROR-CODE class %d number %d", in->number,
            int(msg->errorCode.errorClass), int(msg->errorCode.number));
  // A success, or an error other than 438, ends the run that retryStale counts.
  if ((msg->msgHdr.msgType & 0x0110) != 0x0110 || errorCode(msg) != 438) in->staleInRow = 0;
  // Microsoft mode refreshes and releases with Allocate requests.
  if (in->cfg.msft && (in->state == TURN_STATE_WaitAllocRefreshResp || in->state == TURN_STATE_WaitReleaseResp)) {
    if (sig == AllocateResp) sig = RefreshResp;
    else if (sig == AllocateRespError) sig = RefreshRespError;
  }
  deliver(c, inst, sig, msg, nullptr, nullptr);
  return true;
}

// The sole source of time: with 50 ms ticks a wait of 100 ms ends on the second call, and calling
// late stretches all waits. The instance count is read on each pass because a callback may add
// one.
void turnclient_tick(uint32_t threadCtx) {
  Context* c = context(threadCtx);
  if (!c) return;
  for (size_t i = 0; i < c->instances.size(); ++i) {
    Instance* in = c->instances[i].get();
    for (int t = 0; t < T_Count; ++t) {
      if (in->timers[t] <= 0) continue;
      in->timers[t] -= c->tickMs;
      if (in->timers[t] <= 0) {
        // Cleared before delivery, so that the handler can arm the same timer again.
        in->timers[t] = 0;
        deliver(c, int(i), kTimerSig[t], nullptr, nullptr, nullptr);
      }
    }
  }
}

// Encodes a payload for peer into out and returns the length; sending is up to the caller. With
// data null the payload already lies in out, behind the room for the headers. Returns 0 for an
// unusable address or for in-place data that does not fit. Outside Microsoft mode the instance is
// not looked at.
uint32_t turnclient_encodeSendIndication(uint8_t* out, const uint8_t* data, uint32_t outSize, uint32_t dataLen,
                                         const sockaddr* peer, bool msftMode, uint32_t threadCtx, int inst) {
  sockaddr_storage p;
  if (!copyAddr(&p, peer)) return 0;
  StunMsg m;
  memset(&m, 0, sizeof m);
  stunlib_createTransId(&m.msgHdr.id);
  if (msftMode) {
    // The mode's Send request: the destination, the data, the realm and the
    // instance's integrity.
    Context* c = context(threadCtx);
    Instance* in = c && inst >= 0 && size_t(inst) < c->instances.size() ? c->instances[size_t(inst)].get() : nullptr;
    if (!in || in->state == TURN_STATE_Idle) {
      logLine(c, "<TURN:Send_Ind> MSSTUN,No instance data Ctx %d inst  %d or state is idle\n", int(threadCtx), inst);
      return 0;
    }
    std::vector<uint8_t> copy;
    if (!data) {
      // The place where the caller had to put the payload. Idle was ruled out above, so this is
      // the size for the instance's own user name.
      const uint32_t pos = uint32_t(TurnClientGetSendReqHdrSize(threadCtx, inst));
      if (pos + dataLen > outSize) return 0;
      copy.assign(out + pos, out + pos + dataLen);
      data = copy.data();
    }
    m.msgHdr.msgType = STUN_MSG_RefreshRequestMsg;  // the mode's Send request
    stunlib_addMsftMagicCookie(&m);
    stunlib_addUserName(&m, in->cfg.user, ' ');
    // Goes out as it stands; only addMsft counts it up.
    if (in->haveSeq) stunlib_addMsftSeqNum(&m, &in->seq);
    m.hasDestinationAddress = toStun(p, &m.destinationAddress);
    stunlib_addRealm(&m, in->realm, ' ');
    m.hasData = true;
    m.data.dataLen = dataLen;
    m.data.pData = data;
    return stunlib_encodeMessage(&m, out, outSize, in->key, 16, nullptr, true);
  }
  m.msgHdr.msgType = STUN_MSG_SendIndicationMsg;
  m.hasXorPeerAddress = toStun(p, &m.xorPeerAddress[0]);
  m.xorPeerAddrEntries = 1;
  // 20 bytes of STUN header, 12 for an IPv4 peer address or 24 for IPv6, and 4 for the DATA header
  // put the payload at 36 or 48. With 160 bytes for an IPv4 peer the message is 196 long.
  uint32_t dataPos = 20 + (p.ss_family == AF_INET ? 12 : 24) + 4;
  // Data already in place is copied aside: the encoder writes the headers first.
  std::vector<uint8_t> copy;
  if (!data) {
    if (dataPos + dataLen > outSize) return 0;
    copy.assign(out + dataPos, out + dataPos + dataLen);
    data = copy.data();
  }
  m.hasData = true;
  m.data.dataLen = dataLen;
  m.data.pData = data;
  return stunlib_encodeMessage(&m, out, outSize, nullptr, 0, nullptr, false);
}

// After a redirect this gives the alternate server. An instance that has ended still gives its
// last one until the slot is reused. On false, out is not written.
bool TurnClientGetActiveTurnServerAddr(uint32_t threadCtx, int inst, sockaddr_storage* out) {
  Context* c = context(threadCtx);
  if (!c || inst < 0 || size_t(inst) >= c->instances.size()) {
    logLine(c, "TurnClientGetActiveTurnServerAddr() invalid inst %d (thread %d)\n", inst, int(threadCtx));
    return false;
  }
  Instance* in = c->instances[size_t(inst)].get();
  if (in->cfg.server.ss_family != AF_INET && in->cfg.server.ss_family != AF_INET6) {
    logLine(c, "TurnClientGetActiveTurnServerAddr() serveraddr not set, inst %d (thread %d)\n", inst, int(threadCtx));
    return false;
  }
  *out = in->cfg.server;
  return true;
}

// Where to put the payload before turnclient_encodeSendIndication is called in Microsoft mode with
// null data. It depends on the user name and on whether a sequence number is known: three
// characters give 55 without one and 83 with it, so ask after the allocation succeeded.
int TurnClientGetSendReqHdrSize(uint32_t threadCtx, int inst) {
  Context* c = context(threadCtx);
  if (!c || inst < 0 || size_t(inst) >= c->instances.size() || c->instances[size_t(inst)]->state == TURN_STATE_Idle) {
    logLine(c, "<TurnClientGetSendReqHdrSize> MSSTUN,No instance data Ctx %d inst  %d or state is idle\n",
            int(threadCtx), inst);
    return 52;
  }
  const Instance* in = c->instances[size_t(inst)].get();
  return int(strlen(in->cfg.user)) + (in->haveSeq ? 80 : 52);
}

// Returns -1 for a bad context or handle, while an instance that has ended reads as
// TURN_STATE_Idle.
int turnclient_instanceState(uint32_t threadCtx, int inst) {
  Context* c = context(threadCtx);
  if (!c || inst < 0 || size_t(inst) >= c->instances.size()) return -1;
  return c->instances[size_t(inst)]->state;
}
