// STUN binding client: table-driven transactions per thread context.
#include "stunclient.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>

#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Milliseconds, used when the caller gives no list. stateIdle waits for entry 0 and retransmit
// waits for entry 0 again after the first resend. The request thus goes out at 0, 100, 200, 400,
// 800, 1600, 3200, 4800, 6400 and 8000 ms, and the transaction gives up at 9600 ms.
const uint32_t kDefaultIntervals[STUNCLIENT_MAX_RETRANSMITS] = {100, 200, 400, 800, 1600, 1600, 1600, 1600, 1600};

// The order must match kSignalNames, and SigCancel must stay last because signalName uses it as
// the upper bound of the table.
enum Signal { SigBindReq, SigBindResp, SigBindRespError, SigTimerTick, SigTimerRetransmit, SigDeAllocate, SigCancel };
const char* const kSignalNames[] = {"BindReq", "BindResp", "BindRespError", "TimerTick", "TimerRetransmit",
                                    "DeAllocate", "Cancel"};
// Indexed by the state value itself, so the entries must follow the numeric order of the
// StunClientState_ constants.
const char* const kStateNames[] = {"Idle", "WaitBindResp", "Cancelled"};

const char* signalName(int sig) { return sig >= 0 && sig <= SigCancel ? kSignalNames[sig] : "???"; }

// A copy of the caller's arguments, taken so that retransmissions and the final callback do not
// depend on the caller's address, name or password buffers. The pointers ownerCtx, turnInst and
// cbData are kept as they are, so what they point to must stay valid until the transaction ends.
struct StartData {
  void* ownerCtx;
  uint32_t ownerValue;
  sockaddr_storage dest;
  sockaddr_storage src;
  bool useRelay;
  char ufrag[STUNCLIENT_MAX_USERNAME + 1];
  char password[STUNCLIENT_MAX_PASSWORD + 1];
  uint32_t priority;
  bool useCandidate;
  bool iceControlling;
  bool iceControlled;
  uint64_t tieBreaker;
  StunMsgId transactionId;
  void* turnInst;
  STUN_SENDFUNC sendFunc;
  // A zero entry ends the list; retransmit gives up when it reaches one.
  uint32_t intervals[STUNCLIENT_MAX_RETRANSMITS];
  STUNCB cb;
  StunCallBackData* cbData;
};

// A reusable slot that runs one transaction at a time. Slots are appended and stay until the
// context is freed, so number equals the index in Context::instances.
struct Instance {
  int state = StunClientState_Idle;
  // Set by StunClient_startBindTransaction under the context lock and cleared by setState on the
  // way to Idle. Responses and cancels are matched only against slots where it is set.
  bool inUse = false;
  int number = 0;
  StartData start{};
  // Encoded once in stateIdle. Each retransmission sends these same bytes, so the transaction id
  // stays the one the response is matched by.
  uint8_t req[STUNCLIENT_REQ_BUFFER];
  uint32_t reqLen = 0;
  char rflxAddr[STUNCLIENT_ADDR_TEXT] = {};
  int rflxPort = 0;
  // Time left until the retransmission signal; zero means stopped. StunClient_HandleTick is what
  // counts it down.
  int timerMs = 0;
  int retry = 0;
  // Recursive because finish runs the owner's callback with the lock held, and that callback may
  // start a new transaction on this very slot.
  std::recursive_mutex lock;
};

// Signal payloads.
struct SigData {
  // Only SigBindReq fills start; the two response signals fill msg and from. Timer and cancel
  // signals leave all three null, so their handlers must not touch them. The pointers are good for
  // the one dispatch call.
  const StartData* start;
  const StunMsg* msg;
  const sockaddr* from;
};

struct Context {
  // Held by pointer so that an Instance keeps its address when the vector grows, for example when
  // a callback starts a transaction in the middle of a tick.
  std::vector<std::unique_ptr<Instance>> instances;
  int maxInstances = 0;
  int tickMs = 0;
  STUN_INFO_FUNC logFunc = nullptr;
  bool multithread = false;
  char software[100] = {};
  // Guards the choice and creation of a slot in StunClient_startBindTransaction. Like
  // Instance::lock, it is taken only in multithread mode.
  std::recursive_mutex lock;
};

// Read and written without a lock, so StunClient_Init and StunClient_free must not run alongside
// other calls for the same thread context.
Context* g_ctx[STUNCLIENT_MAX_THREAD_CTX];

// A context's own log function asked for every line; lines for GLib are
// formatted only while its default writer would show them.
bool linesWanted(const Context* c) {
  return (c && c->logFunc) || !g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, "ICE");
}

void logLine(const Context* c, int level, const char* fmt, ...) G_GNUC_PRINTF(3, 4);
void logLine(const Context* c, int level, const char* fmt, ...) {
  if (!linesWanted(c)) return;
  // Longer lines are cut to 255 characters by vsnprintf. The log function gets a pointer to this
  // stack buffer and must copy the text if it wants to keep it.
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (c && c->logFunc) c->logFunc(level, text);
  else g_log("ICE", G_LOG_LEVEL_DEBUG, "%s", text);
}

// Gives host:port, with brackets around an IPv6 host so that its colons cannot be mixed up with
// the port. A null address or another family gives "?:0".
std::string addrText(const sockaddr* a) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (a && a->sa_family == AF_INET) {
    const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(a);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
  } else if (a && a->sa_family == AF_INET6) {
    const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(a);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    return std::string("[") + host + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

// Copies just the size that belongs to the family, because the caller's sockaddr may be smaller
// than sockaddr_storage. A null source or another family leaves the target zeroed.
void copyAddr(sockaddr_storage* dst, const sockaddr* src) {
  memset(dst, 0, sizeof *dst);
  if (!src) return;
  if (src->sa_family == AF_INET) memcpy(dst, src, sizeof(sockaddr_in));
  else if (src->sa_family == AF_INET6) memcpy(dst, src, sizeof(sockaddr_in6));
}

bool sameId(const StunMsgId& a, const StunMsgId& b) { return memcmp(a.octet, b.octet, STUN_MSG_ID_SIZE) == 0; }

// Going to Idle also frees the slot for the next start. Whatever is still needed from the instance
// must therefore be copied out before that call.
void setState(Context* c, Instance* in, int next) {
  if (next > StunClientState_Cancelled) {
    logLine(c, 1, "<STUNCLIENT:%02d> SetNextState, Illegal State %d", in->number, next);
    return;
  }
  if (in->state != next)
    logLine(c, 2, "<STUNCLIENT:%02d> State (%s -> %s)", in->number, kStateNames[in->state], kStateNames[next]);
  in->state = next;
  if (next == StunClientState_Idle) in->inUse = false;
}

void startTimer(Context* c, Instance* in, uint32_t ms) {
  logLine(c, 2, "<STUNCLIENT:%02d> StartTimer(%s, %dms)", in->number, "TimerRetransmit", int(ms));
  // Only stores the time left. With a tick of 50 ms, a 100 ms timer fires on the second tick.
  in->timerMs = int(ms);
}

void stopTimer(Context* c, Instance* in) {
  logLine(c, 2, "<STUNCLIENT:%02d> StopTimer(%s)", in->number, "TimerRetransmit");
  in->timerMs = 0;
}

// One hook for the whole process, shared by all thread contexts. It is atomic so that it can be
// set while another thread is sending.
std::atomic<STUN_RELAY_WRAP> g_relayWrap{nullptr};

// Through the relay: the message wrapped for the TURN server, sent there.
bool sendRelayed(const uint8_t* msg, uint32_t len, const sockaddr* peer, void* turnInst, STUN_SENDFUNC sendFunc,
                 void* ownerCtx, uint32_t ownerValue) {
  STUN_RELAY_WRAP wrap = g_relayWrap.load();
  // The 64 extra bytes leave room for what the wrapping adds around a request of full size.
  uint8_t out[STUNCLIENT_REQ_BUFFER + 64];
  sockaddr_storage server{};
  // The hook writes the wrapped message to out and the address to send it to into server. A result
  // of zero, also used when no hook is set, means that nothing is sent.
  const uint32_t n = wrap ? wrap(turnInst, msg, len, peer, out, sizeof out, &server) : 0;
  if (n == 0) return false;
  sendFunc(ownerCtx, out, int(n), reinterpret_cast<const sockaddr*>(&server), 128, ownerValue, 0);
  return true;
}

// Sends the encoded request, through the relay when the check asks for it.
void sendRequest(Context* c, Instance* in, int retry) {
  const StartData& s = in->start;
  // A request that failed to encode is not sent here, yet the timer runs on, so the owner hears of
  // it as StunResult_BindFailNoAnswer when the intervals are used up.
  if (in->reqLen == 0 || !s.sendFunc) return;
  const sockaddr* dest = reinterpret_cast<const sockaddr*>(&s.dest);
  if (s.useRelay && s.turnInst) {
    const bool sent = sendRelayed(in->req, in->reqLen, dest, s.turnInst, s.sendFunc, s.ownerCtx, s.ownerValue);
    if (!linesWanted(c)) return;
    if (!sent)
      logLine(c, 1, "<STUNCLIENT:%02d> no TURN client to relay %s to peer %s, not sent", in->number, "BindReq",
              addrText(dest).c_str());
    else
      logLine(c, 2, "<STUNCLIENT:%02d> OUT --> STUN: %s Len=%i to peer %s through the relay", in->number, "BindReq",
              int(in->reqLen), addrText(dest).c_str());
    return;
  }
  if (linesWanted(c)) {
    if (retry == 0)
      logLine(c, 2, "<STUNCLIENT:%02d> OUT --> STUN: %s Len=%i to peer %s", in->number, "BindReq", int(in->reqLen),
              addrText(dest).c_str());
    else
      logLine(c, 2, "<STUNCLIENT:%02d> Retrans %s Retry: %d to %s", in->number, "BindReq", retry,
              addrText(dest).c_str());
  }
  s.sendFunc(s.ownerCtx, in->req, int(in->reqLen), dest, 128, s.ownerValue, 0);
}

// The single way a transaction reports its result. It fills the callback data, frees the slot and
// then calls the owner. Handlers call it as their last step, since the slot may already carry a
// new transaction when it returns. The callback must not free the context, because the instance
// lock and the callers' loops still use it.
void finish(Context* c, Instance* in, int result, const StunMsg* msg, const sockaddr* from) {
  const StartData& s = in->start;
  StunCallBackData* d = s.cbData;
  StunCallBackData local{};
  // Without a caller's record the callback gets this local one, which is gone once finish returns.
  if (!d) d = &local;
  memset(d, 0, sizeof *d);
  d->msgId = s.transactionId;
  d->stunResult = result;
  copyAddr(&d->transSrcAddr, reinterpret_cast<const sockaddr*>(&s.src));
  if (from) copyAddr(&d->srcAddr, from);
  if (result == StunResult_BindFail && msg && msg->hasErrorCode) {
    const StunAtrError& e = msg->errorCode;
    // Zero stands for a class or number out of range, so the owner never sees a made-up code.
    d->errorCode = stunlib_errorCodeValue(&e);
    if (d->errorCode == 0)
      logLine(c, 1, "<STUNCLIENT:%02d> error response with invalid ERROR-CODE class %d number %d", in->number,
              int(e.errorClass), int(e.number));
  }
  if (result == StunResult_BindOk && msg) {
    g_strlcpy(d->rflxAddr, in->rflxAddr, sizeof d->rflxAddr);
    d->rflxPort = in->rflxPort;
  }
  // Idle first: the callback may start the next transaction on this instance.
  STUNCB cb = s.cb;
  // s refers to in->start, which a new transaction overwrites, so the callback and its owner are
  // copied before the slot is freed.
  void* owner = s.ownerCtx;
  setState(c, in, StunClientState_Idle);
  if (cb) cb(owner, d);
}

void onBindResp(Context* c, Instance* in, const SigData& d) {
  // Stopped before finish, not after: the callback may start a new transaction here, and a later
  // stop would kill that one's timer.
  stopTimer(c, in);
  const StunMsg* m = d.msg;
  if (m->hasXorMappedAddress && (m->xorMappedAddress.familyType == STUN_ADDR_IPv4Family ||
                                 m->xorMappedAddress.familyType == STUN_ADDR_IPv6Family)) {
    const StunIPAddress& x = m->xorMappedAddress;
    if (x.familyType == STUN_ADDR_IPv4Family) {
      in_addr a;
      // The decoder keeps IPv4 addresses in host order, while inet_ntop wants network order. IPv6
      // addresses are kept as raw network-order bytes and need no swap.
      a.s_addr = htonl(x.addr.v4Addr);
      inet_ntop(AF_INET, &a, in->rflxAddr, sizeof in->rflxAddr);
    } else {
      inet_ntop(AF_INET6, x.addr.v6Addr, in->rflxAddr, sizeof in->rflxAddr);
    }
    in->rflxPort = x.port;
    if (linesWanted(c))
      logLine(c, 0, "<STUNCLIENT:%02d> BindResp Rflx: %s:%d from src: %s", in->number, in->rflxAddr, in->rflxPort,
              addrText(d.from).c_str());
    finish(c, in, StunResult_BindOk, m, d.from);
  } else {
    logLine(c, 1, "<STUNCLIENT:%02d> Missing XorMappedAddress BindResp", in->number);
    // The peer did answer, so this ends the transaction with its own result instead of going on
    // with retransmissions.
    finish(c, in, StunResult_BindOkNoXorMapped, m, d.from);
  }
}

void stateIdle(Context* c, Instance* in, int sig, const SigData& d) {
  if (sig != SigBindReq) return;  // a late response: nothing to do
  // Keep state, use, number; clear the rest.
  in->start = *d.start;
  in->reqLen = 0;
  in->rflxAddr[0] = '\0';
  in->rflxPort = 0;
  in->timerMs = 0;
  in->retry = 0;
  const StartData& s = in->start;
  StunMsg m;
  // Clears all the has flags, so the encoder writes only the attributes set below.
  memset(&m, 0, sizeof m);
  m.msgHdr.msgType = STUN_MSG_BindRequestMsg;
  m.msgHdr.id = s.transactionId;
  char user[513];
  g_strlcpy(user, s.ufrag, sizeof user);
  stunlib_addUserName(&m, user, ' ');
  m.hasPriority = true;
  m.priority.value = s.priority;
  m.hasUseCandidate = s.useCandidate;
  if (s.iceControlling) {
    m.hasControlling = true;
    m.controlling.value = s.tieBreaker;
  }
  if (s.iceControlled) {
    m.hasControlled = true;
    m.controlled.value = s.tieBreaker;
  }
  if (c->software[0]) stunlib_addSoftware(&m, c->software, ' ');
  // The password is the key for MESSAGE-INTEGRITY. Username, priority and role must be set before
  // this point, because the encoder signs what it has written.
  in->reqLen = stunlib_encodeMessage(&m, in->req, sizeof in->req, reinterpret_cast<const uint8_t*>(s.password),
                                     uint32_t(strlen(s.password)), nullptr, false);
  if (in->reqLen == 0) logLine(c, 1, "<STUNCLIENT:%02d>  SendStunReq(BindReq), failed encode", in->number);
  sendRequest(c, in, 0);
  in->retry = 0;
  if (s.intervals[0] != 0) startTimer(c, in, s.intervals[0]);
  setState(c, in, StunClientState_WaitBindResp);
}

// The retransmission step; send=false while cancelled.
void retransmit(Context* c, Instance* in, bool send) {
  const StartData& s = in->start;
  // For the intervals {100, 200, 0}: the timer fires at 100 ms, resends and waits 100; at 200 ms
  // it resends and waits 200; at 400 ms it meets the zero and finishes. The request has then been
  // sent three times.
  if (in->retry < STUNCLIENT_MAX_RETRANSMITS && s.intervals[in->retry] != 0) {
    if (send) sendRequest(c, in, in->retry + 1);
    startTimer(c, in, s.intervals[in->retry]);
    ++in->retry;
    return;
  }
  if (send) {
    finish(c, in, StunResult_BindFailNoAnswer, nullptr, nullptr);
  } else {
    if (linesWanted(c))
      logLine(c, 0, "<STUNCLIENT:%02d> Cancel complete %s to %s", in->number, "BindReq",
              addrText(reinterpret_cast<const sockaddr*>(&s.dest)).c_str());
    finish(c, in, StunResult_BindCancelled, nullptr, nullptr);
  }
}

// Both states share this handler. Cancelling only silences the resends: a response that arrives
// afterwards still ends the transaction with its normal result.
void stateWaitOrCancelled(Context* c, Instance* in, int sig, const SigData& d) {
  bool cancelled = in->state == StunClientState_Cancelled;
  switch (sig) {
    case SigBindResp:
      onBindResp(c, in, d);
      break;
    case SigBindRespError:
      stopTimer(c, in);
      finish(c, in, StunResult_BindFail, d.msg, d.from);
      break;
    case SigTimerRetransmit:
      retransmit(c, in, !cancelled);
      break;
    case SigDeAllocate:
      stopTimer(c, in);
      setState(c, in, StunClientState_Idle);
      break;
    case SigCancel:
      if (!cancelled) setState(c, in, StunClientState_Cancelled);
      break;
    default:
      break;
  }
}

// Entry point for every signal. In multithread mode the instance lock is held for the whole
// handling, including the calls to the send function and the owner's callback.
void dispatch(Context* c, Instance* in, int sig, const SigData& d) {
  std::unique_lock<std::recursive_mutex> guard(in->lock, std::defer_lock);
  if (c->multithread) guard.lock();
  logLine(c, 2, "<STUNCLIENT:%02d> IN <-- %s (state %s)", in->number, signalName(sig),
          in->state <= StunClientState_Cancelled ? kStateNames[in->state] : "???");
  if (in->state == StunClientState_Idle) stateIdle(c, in, sig, d);
  else if (in->state <= StunClientState_Cancelled) stateWaitOrCancelled(c, in, sig, d);
  else logLine(c, 1, "<STUNCLIENT:%02d> undefned state %d, sig %s", in->number, in->state, signalName(sig));
}

// The context does not exist when this fails, so the line goes to GLib instead of a context's own
// log function.
Context* ready(uint32_t threadCtx, const char* what) {
  Context* c = threadCtx < STUNCLIENT_MAX_THREAD_CTX ? g_ctx[threadCtx] : nullptr;
  if (!c) logLine(nullptr, 1, "<STUNCLIENT> %s() failed,  Not initialised or no memory, threadCtx %d", what,
                  int(threadCtx));
  return c;
}

// Port and IPv4 address become host order, which is the form the encoder expects. The IPv6 bytes
// are copied unchanged.
bool toStunAddr(const sockaddr* a, StunIPAddress* out) {
  memset(out, 0, sizeof *out);
  if (!a) return false;
  if (a->sa_family == AF_INET) {
    const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(a);
    out->familyType = STUN_ADDR_IPv4Family;
    out->port = ntohs(v4->sin_port);
    out->addr.v4Addr = ntohl(v4->sin_addr.s_addr);
    return true;
  }
  if (a->sa_family == AF_INET6) {
    const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(a);
    out->familyType = STUN_ADDR_IPv6Family;
    out->port = ntohs(v6->sin6_port);
    memcpy(out->addr.v6Addr, &v6->sin6_addr, 16);
    return true;
  }
  return false;
}

// FINGERPRINT, when the message ends with one, must be right.
bool fingerprintOk(const uint8_t* raw, size_t len) {
  // A message too short to hold a header and the 8-byte attribute has none to check. For a length
  // of 100, the attribute head is at 92, its value at 96, and the CRC covers bytes 0 to 91. The
  // length must end exactly at the end of the message.
  if (len < STUN_HEADER_SIZE + 8) return true;
  const uint8_t* attr = raw + len - 8;
  if (((attr[0] << 8) | attr[1]) != STUN_ATTR_FingerPrint || ((attr[2] << 8) | attr[3]) != 4) return true;
  return stunlib_checkFingerprint(raw, len - 4);
}

}  // namespace

bool StunClient_Init(uint32_t threadCtx, int maxInstances, int tickMsec, STUN_INFO_FUNC logFunc, bool multithread,
                     const char* softwareName) {
  if (threadCtx >= STUNCLIENT_MAX_THREAD_CTX) {
    logLine(nullptr, 1, "\n<STUNCLIENT> Init() threadCtx %d too big, max is %d\n", int(threadCtx),
            STUNCLIENT_MAX_THREAD_CTX - 1);
    return false;
  }
  // A second call for the same context succeeds but leaves the first settings in force, its new
  // arguments ignored.
  if (g_ctx[threadCtx]) return true;
  Context* c = new Context;
  c->maxInstances = maxInstances;
  c->tickMs = tickMsec;
  c->logFunc = logFunc;
  c->multithread = multithread;
  // Names longer than 99 characters are cut. The name goes into each request as the SOFTWARE
  // attribute.
  if (softwareName) g_strlcpy(c->software, softwareName, sizeof c->software);
  g_ctx[threadCtx] = c;
  logLine(c, 0, "\n<STUNCLIENT> startup, threadCtx %d MaxInstances %d CurrentInstances %d, tick %d msec MultiThread %d",
          int(threadCtx), maxInstances, 0, tickMsec, int(multithread));
  return true;
}

void StunClient_free(uint32_t threadCtx) {
  if (threadCtx >= STUNCLIENT_MAX_THREAD_CTX) return;
  // Deletes the instances with the context. Running transactions end without a callback.
  delete g_ctx[threadCtx];
  g_ctx[threadCtx] = nullptr;
}

// Takes a free slot, copies the arguments and sends the first request before it returns. The
// result is the slot number, or -1 if the context is missing or all slots are busy. The
// transaction id must differ from those still running, because responses and cancels go to the
// first slot that matches.
int StunClient_startBindTransaction(uint32_t threadCtx, void* ownerCtx, const sockaddr* dest, const sockaddr* src,
                                    bool useRelay, const char* ufrag, const char* password, uint32_t priority,
                                    bool useCandidate, bool iceControlling, bool iceControlled, uint64_t tieBreaker,
                                    StunMsgId transactionId, void* turnInst, STUN_SENDFUNC sendFunc,
                                    const uint32_t* intervals, STUNCB cb, StunCallBackData* cbData,
                                    uint32_t ownerValue) {
  Context* c = threadCtx < STUNCLIENT_MAX_THREAD_CTX ? g_ctx[threadCtx] : nullptr;
  if (!c) {
    logLine(nullptr, 1, "<STUNCLIENT> startBindTransaction() failed,  Not initialised or no memory, threadCtx %d",
            int(threadCtx));
    return -1;
  }
  Instance* in = nullptr;
  {
    std::unique_lock<std::recursive_mutex> guard(c->lock, std::defer_lock);
    if (c->multithread) guard.lock();
    for (auto& i : c->instances) {
      if (!i->inUse) {
        in = i.get();
        break;
      }
    }
    if (!in) {
      int n = int(c->instances.size());
      if (n >= c->maxInstances) {
        logLine(c, 1, "\n<STUNCLIENT> Failed to Create thread %d inst %d, maximum instances %d exceeded  !!\n",
                int(threadCtx), n, c->maxInstances);
        logLine(c, 1, "<STUNCLIENT> No free instances, sig: %s", signalName(SigBindReq));
        return -1;
      }
      c->instances.emplace_back(new Instance);
      in = c->instances.back().get();
      in->number = n;
      logLine(c, 2, "\n<STUNCLIENT> Create inst[%d].threadCtx %d\n", n, int(threadCtx));
    }
    // Marked while the context lock is still held, so two threads cannot pick the same slot.
    in->inUse = true;
  }
  StartData s{};
  s.ownerCtx = ownerCtx;
  s.ownerValue = ownerValue;
  copyAddr(&s.dest, dest);
  copyAddr(&s.src, src);
  s.useRelay = useRelay;
  g_strlcpy(s.ufrag, ufrag ? ufrag : "", sizeof s.ufrag);
  g_strlcpy(s.password, password ? password : "", sizeof s.password);
  s.priority = priority;
  s.useCandidate = useCandidate;
  s.iceControlling = iceControlling;
  s.iceControlled = iceControlled;
  s.tieBreaker = tieBreaker;
  s.transactionId = transactionId;
  s.turnInst = turnInst;
  s.sendFunc = sendFunc;
  const uint32_t* from = intervals ? intervals : kDefaultIntervals;
  // Stops at the first zero, so a caller's list may be shorter than the maximum if it ends with
  // one. The rest of the copy stays zero.
  for (int i = 0; i < STUNCLIENT_MAX_RETRANSMITS && from[i] != 0; ++i) s.intervals[i] = from[i];
  s.cb = cb;
  s.cbData = cbData;
  dispatch(c, in, SigBindReq, SigData{&s, nullptr, nullptr});
  return in->number;
}

// Must be called once per tickMs given to StunClient_Init; the length of every wait is counted in
// these calls.
void StunClient_HandleTick(uint32_t threadCtx) {
  Context* c = ready(threadCtx, "HandleTick");
  if (!c) return;
  // Walked by index with the size read anew each time, because a callback may add an instance and
  // so move the vector's storage.
  for (size_t i = 0; i < c->instances.size(); ++i) {
    Instance* in = c->instances[i].get();
    if (in->timerMs <= 0) continue;
    in->timerMs -= c->tickMs;
    if (in->timerMs <= 0) {
      in->timerMs = 0;
      dispatch(c, in, SigTimerRetransmit, SigData{nullptr, nullptr, nullptr});
    }
  }
}

// Finds the transaction by its id, checks the response and hands it on. It returns the slot
// number, or -1 when the response was not used. raw must be the bytes msg was decoded from, since
// the integrity check hashes them.
int StunClient_HandleIncResp(uint32_t threadCtx, const StunMsg* msg, const uint8_t* raw, size_t rawLen,
                             const sockaddr* srcAddr) {
  Context* c = ready(threadCtx, "HandleIncResp");
  if (!c || !msg) return -1;
  for (auto& p : c->instances) {
    Instance* in = p.get();
    if (!in->inUse || !sameId(in->start.transactionId, msg->msgHdr.id)) continue;
    int sig;
    if (msg->msgHdr.msgType == STUN_MSG_BindResponseMsg) sig = SigBindResp;
    else if (msg->msgHdr.msgType == STUN_MSG_BindErrorResponseMsg) sig = SigBindRespError;
    else {
      logLine(c, 1, "<STUNCLIENT> unknown STUN message type (0x%02x)", msg->msgHdr.msgType);
      return -1;
    }
    // A response counts only when it proves the peer knows the password: else
    // it is dropped as unmatched and the retransmissions go on.
    const StartData& s = in->start;
    if (s.password[0] && (!raw || !msg->hasMessageIntegrity ||
                          !stunlib_checkIntegrity(raw, rawLen, msg, reinterpret_cast<const uint8_t*>(s.password),
                                                  uint32_t(strlen(s.password))) ||
                          !fingerprintOk(raw, rawLen))) {
      if (linesWanted(c))
        logLine(c, 1, "<STUNCLIENT:%02d> response without valid integrity from %s, discarded", in->number,
                addrText(srcAddr).c_str());
      return -1;
    }
    dispatch(c, in, sig, SigData{nullptr, msg, srcAddr});
    return in->number;
  }
  if (linesWanted(c))
    logLine(c, 1, "<STUNCLIENT> no instance with transId, discarding, msgType %d, from %s\n ", msg->msgHdr.msgType,
            addrText(srcAddr).c_str());
  char hex[STUN_MSG_ID_SIZE * 2 + 1];
  for (int i = 0; i < STUN_MSG_ID_SIZE; ++i) snprintf(hex + 2 * i, 3, "%02x", msg->msgHdr.id.octet[i]);
  g_debug("%s: transaction id %s", "StunClient_HandleIncResp", hex);
  return -1;
}

// Reports nothing at once. The slot stays in use while the remaining intervals run without
// sending, and then the owner gets StunResult_BindCancelled, unless a response ends it earlier.
int StunClient_cancelBindingTransaction(uint32_t threadCtx, StunMsgId transactionId) {
  Context* c = ready(threadCtx, "cancelBindingTransaction");
  if (!c) return -1;
  for (auto& p : c->instances) {
    if (!p->inUse || !sameId(p->start.transactionId, transactionId)) continue;
    dispatch(c, p.get(), SigCancel, SigData{nullptr, nullptr, nullptr});
    return p->number;
  }
  return -1;
}

bool CreateConnectivityBindingResp(StunMsg* resp, StunMsgId transactionId, const char* username,
                                   const sockaddr* mappedAddr) {
  // Done before the address is checked, so a failed call leaves a cleared record.
  memset(resp, 0, sizeof *resp);
  StunIPAddress mapped;
  if (!toStunAddr(mappedAddr, &mapped)) return false;
  if (!g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, G_LOG_DOMAIN))
    g_debug("%s: mapped address: %s", "CreateConnectivityBindingResp", addrText(mappedAddr).c_str());
  resp->msgHdr.msgType = STUN_MSG_BindResponseMsg;
  resp->msgHdr.id = transactionId;
  resp->hasXorMappedAddress = true;
  resp->xorMappedAddress = mapped;
  if (username) stunlib_addUserName(resp, username, ' ');
  return true;
}

void StunClient_setRelayWrap(STUN_RELAY_WRAP wrap) { g_relayWrap.store(wrap); }

// Stateless: it takes no slot and nothing is retransmitted. The context serves only for logging,
// so a missing one does not stop the sending.
bool StunClient_sendConnectivityBindingResp(uint32_t threadCtx, void* ownerCtx, uint32_t ownerValue,
                                            StunMsgId transactionId, const char* username, const char* password,
                                            const sockaddr* mappedAddr, const sockaddr* dest, bool useRelay,
                                            void* turnInst, STUN_SENDFUNC sendFunc) {
  Context* c = threadCtx < STUNCLIENT_MAX_THREAD_CTX ? g_ctx[threadCtx] : nullptr;
  StunMsg resp;
  uint8_t buf[STUNCLIENT_REQ_BUFFER];
  uint32_t len = 0;
  if (CreateConnectivityBindingResp(&resp, transactionId, username, mappedAddr))
    len = stunlib_encodeMessage(&resp, buf, sizeof buf, reinterpret_cast<const uint8_t*>(password ? password : ""),
                                uint32_t(password ? strlen(password) : 0), nullptr, false);
  if (len == 0) {
    logLine(c, 1, "<STUNCLIENT>  Failed to encode Binding request response\n");
    return false;
  }
  if (!sendFunc) return false;
  if (useRelay && turnInst) {
    if (sendRelayed(buf, len, dest, turnInst, sendFunc, ownerCtx, ownerValue)) return true;
    logLine(c, 1, "<STUNCLIENT> no TURN client to relay %s, not sent", "BindResp");
    return false;
  }
  if (linesWanted(c))
    logLine(c, 2, "<STUNCLIENT> OUT --> STUN: %s Len=%i to %s", "BindResp", int(len), addrText(dest).c_str());
  sendFunc(ownerCtx, buf, int(len), dest, 128, ownerValue, 0);
  return true;
}

bool StunClient_readBindingRequest(uint32_t threadCtx, StunClientBindReqInfo* info, const StunMsg* req,
                                   bool fromRelay) {
  Context* c = threadCtx < STUNCLIENT_MAX_THREAD_CTX ? g_ctx[threadCtx] : nullptr;
  // The transaction id and relay flag are filled in even for a refused request. The other fields
  // are complete only when the result is true.
  memset(info, 0, sizeof *info);
  info->transactionId = req->msgHdr.id;
  info->fromRelay = fromRelay;
  if (!req->hasUsername) {
    logLine(c, 1, "<STUNCLIENT> Missing Username in Binding Request\n");
    return false;
  }
  // Never cut a USERNAME into something that might match another one.
  if (req->username.sizeValue >= sizeof info->ufrag) {
    logLine(c, 1, "<STUNCLIENT> Username of %d bytes in Binding Request is too long\n", req->username.sizeValue);
    return false;
  }
  memcpy(info->ufrag, req->username.value, req->username.sizeValue);
  info->ufrag[req->username.sizeValue] = '\0';
  if (!req->hasPriority) {
    logLine(c, 1, "<STUNCLIENT> Missing Priority in Binding Request\n");
    return false;
  }
  info->priority = req->priority.value;
  info->useCandidate = req->hasUseCandidate;
  if (req->hasControlling) {
    info->iceControlling = true;
    info->tieBreaker = req->controlling.value;
  }
  // If a request carries both roles, both flags are set and tieBreaker holds the controlled value.
  if (req->hasControlled) {
    info->iceControlled = true;
    info->tieBreaker = req->controlled.value;
  }
  return true;
}

// Valid numbers are those StunClient_startBindTransaction returned. It gives -1 for a missing
// context or a number that has no slot.
int StunClient_instanceState(uint32_t threadCtx, int instance) {
  Context* c = threadCtx < STUNCLIENT_MAX_THREAD_CTX ? g_ctx[threadCtx] : nullptr;
  if (!c || instance < 0 || size_t(instance) >= c->instances.size()) return -1;
  return c->instances[size_t(instance)]->state;
}
