// Socket library over GIO sockets, on the owning task's loop thread.
#include "sockhandler/socklib.h"

#include "kqssl/kqssl.h"
#include "stunclient.h"
#include "stunlib.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace {

// The fixed DH group of every TLS context is applied by KQSSL_setDefaultDHParams.

const char* specName(FsmAddr a) { return fsm_getSpecieName(a.specId); }

// An address counts as set by its species alone; the instance is not looked at. resetEntry marks
// both task addresses of an entry as unset with FSM_NO_ID.
bool addrSet(FsmAddr a) { return a.specId != FSM_NO_ID; }

void softAssert(SocklibCtx* ctx, int line, const char* what, long value);
// A failed condition is logged with a dump of the table, and then the code goes on. The lines
// after a use have to cope with the bad value themselves, as allocate does by clamping recvOffset.
// The do/while makes the macro a single statement, so it fits an if without braces.
#define SOCKLIB_assert(ctx, cond) \
  do {                            \
    if (!(cond)) softAssert((ctx), __LINE__, #cond, 0); \
  } while (0)

// The payload is cleared, so a field that the sender leaves out reads as 0 in the receiving task
// instead of showing old memory.
MsgBuf* newMsg(SocklibCtx* ctx, uint32_t len) {
  MsgBuf* buf = sys_getBuf(ctx->glob, ctx->owner, len);
  memset(fsm_msgData(buf), 0, len);
  return buf;
}

// Takes over buf in both outcomes: a message that cannot be posted is logged and freed here.
// Callers must not use buf afterwards. The sender named in the message is the library's owner
// task.
void post(SocklibCtx* ctx, uint32_t signal, FsmAddr dest, MsgBuf* buf) {
  if (!sys_postMsg(ctx->glob, signal, dest.specId, dest.instance, ctx->owner.specId, ctx->owner.instance, buf)) {
    g_debug("socklib: could not deliver %s to %s-%d\n", fsm_getSignalName(signal), specName(dest),
            static_cast<int>(dest.instance));
    sys_freeBuf(buf);
  }
}

void sendIdOnly(SocklibCtx* ctx, uint32_t signal, FsmAddr dest, uint32_t dwLocal, uint32_t dwGlobal) {
  MsgBuf* buf = newMsg(ctx, sizeof(NET_ID_ONLY));
  NET_ID_ONLY* m = static_cast<NET_ID_ONLY*>(fsm_msgData(buf));
  m->id = NETId{dwLocal, dwGlobal};
  post(ctx, signal, dest, buf);
}

void sendConnectRej(SocklibCtx* ctx, FsmAddr dest, uint32_t dwLocal, uint32_t dwGlobal, uint32_t reason) {
  MsgBuf* buf = newMsg(ctx, sizeof(NET_CONNECT_REJ));
  NET_CONNECT_REJ* m = static_cast<NET_CONNECT_REJ*>(fsm_msgData(buf));
  m->id = NETId{dwLocal, dwGlobal};
  m->reason = reason;
  post(ctx, NET_Connect_Rej, dest, buf);
}

void sendSslRej(SocklibCtx* ctx, FsmAddr dest, const NETId& id, uint32_t reason) {
  MsgBuf* buf = newMsg(ctx, sizeof(NET_SSL_REJ));
  NET_SSL_REJ* m = static_cast<NET_SSL_REJ*>(fsm_msgData(buf));
  m->id = id;
  m->reason = reason;
  post(ctx, NET_Ssl_Rej, dest, buf);
}

// There is no range check here: an index that comes from a request has to be tested against
// iMaxEntries first. entries and slots run in parallel, one index naming the same socket in both,
// and that index is also the dwGlobal by which tasks name the socket.
SockEntry& entryOf(SocklibCtx* ctx, int i) { return ctx->map.entries[i]; }
SockListEntry& slotOf(SocklibCtx* ctx, int i) { return ctx->map.slots[i]; }

// Overwrites the entry without releasing anything, so freeEntry gives back timers, buffers and TLS
// objects before it calls this. The slot with its generation is left alone. A threshold of 1 makes
// the first error print, and turn.instance -1 stands for no TURN instance.
void resetEntry(SockEntry& e, int i) {
  memset(&e, 0, sizeof e);
  e.dwLocal = NET_LOCAL_SOCKET_ID_UNDEF;
  e.dwGlobal = static_cast<uint32_t>(i);
  e.signalTask = FsmAddr{FSM_NO_ID, FSM_NO_ID};
  e.inputTask = FsmAddr{FSM_NO_ID, FSM_NO_ID};
  e.eProto = -1;
  e.sendErr.threshold = 1;
  e.recvErr.threshold = 1;
  e.wRecvOffset = SOCKLIB_RECV_OFFSET;
  e.turn.instance = -1;
  NetAddr_init(&e.turn.server);
  e.turn.requester = FsmAddr{FSM_NO_ID, FSM_NO_ID};
  e.turn.entry = i;
}

void dumpTable(SocklibCtx* ctx) {
  GString* out = g_string_new("   socklib - dump\n");
  for (int i = 0; i < ctx->map.iMaxEntries; ++i) {
    SockListEntry& s = slotOf(ctx, i);
    if (!s.sock) continue;
    SockEntry& e = entryOf(ctx, i);
    g_string_append_printf(out, "   [%d] local %d proto %d status 0x%03x signal %s-%d input %s-%d\n", i,
                           static_cast<int>(e.dwLocal), e.eProto, s.status, specName(e.signalTask),
                           static_cast<int>(e.signalTask.instance), specName(e.inputTask),
                           static_cast<int>(e.inputTask.instance));
  }
  g_debug("%s", out->str);
  g_string_free(out, TRUE);
}

// Logs and dumps but does not stop the program. ctx may be null, in which case the dump is left
// out.
void softAssert(SocklibCtx* ctx, int line, const char* what, long value) {
  g_debug("SOCKLIB_assert at line %d in %s: \"%s\" = %ld Dumping ctx:\n", line, __FILE__, what, value);
  if (ctx) dumpTable(ctx);
}

// ---- watched list and sources ------------------------------------------------

void watchAdd(SocklibCtx* ctx, int i) {
  // The watched flag keeps a slot from entering the list twice, which would tie the list into a
  // loop. updateWatch arms epoll only for a slot with this flag, so watchAdd has to come before it
  // for a new socket.
  SockListEntry& s = slotOf(ctx, i);
  if (s.watched) return;
  s.next = ctx->map.watched;
  ctx->map.watched = &s;
  s.watched = true;
}

void watchRemove(SocklibCtx* ctx, int i) {
  SockListEntry& s = slotOf(ctx, i);
  if (!s.watched) return;
  // p points at the link that leads to the current slot, so taking out the head works like taking
  // out a slot in the middle.
  for (SockListEntry** p = &ctx->map.watched; *p; p = &(*p)->next) {
    if (*p == &s) {
      *p = s.next;
      break;
    }
  }
  s.next = nullptr;
  s.watched = false;
}

// Detaches the source from its loop and drops the reference held here. Clearing the pointer makes
// a second call do nothing, which lets several paths stop the same timer. A timer callback that
// returns G_SOURCE_REMOVE just drops the reference itself, since GLib does the detaching then.
void destroySource(GSource** src) {
  if (!*src) return;
  g_source_destroy(*src);
  g_source_unref(*src);
  *src = nullptr;
}

gboolean processSocketEvent(GSocket* sock, GIOCondition cond, gpointer data);

// Translates epoll bits to GIO bits by name, so that processSocketEvent can work with conditions
// of one kind.
GIOCondition conditionOf(uint32_t events) {
  unsigned cond = 0;
  if (events & EPOLLIN) cond |= G_IO_IN;
  if (events & EPOLLOUT) cond |= G_IO_OUT;
  if (events & EPOLLPRI) cond |= G_IO_PRI;
  if (events & EPOLLERR) cond |= G_IO_ERR;
  if (events & EPOLLHUP) cond |= G_IO_HUP;
  return static_cast<GIOCondition>(cond);
}

// The kernel is told by descriptor, so this has to run while the slot still holds its socket;
// freeEntry therefore calls it before clearing s.sock.
void unpoll(SocklibCtx* ctx, int i) {
  SockEntry& e = entryOf(ctx, i);
  if (e.polled && slotOf(ctx, i).sock)
    epoll_ctl(ctx->epollFd, EPOLL_CTL_DEL, g_socket_get_fd(slotOf(ctx, i).sock), nullptr);
  e.polled = false;
  e.watchCond = static_cast<GIOCondition>(0);
}

// Level-triggered, as poll is: a socket stays reported while it is ready.
void updateWatch(SocklibCtx* ctx, int i) {
  // The interest is derived from the WAIT bits in s.status. Code that changes those bits calls
  // updateWatch afterwards, or runs inside processSocketEvent, which does so at its end. A slot
  // without a socket or outside the watched list ends up with no interest.
  SockListEntry& s = slotOf(ctx, i);
  SockEntry& e = entryOf(ctx, i);
  unsigned cond = 0;
  if (s.sock && s.watched) {
    if (s.status & (KQNET_SOCK_WAIT_ACCEPT | KQNET_SOCK_WAIT_READ)) cond |= G_IO_IN;
    if (s.status & (KQNET_SOCK_WAIT_WRITE | KQNET_SOCK_WAIT_CONNECT)) cond |= G_IO_OUT;
  }
  // Nothing to tell the kernel when the interest is the same as before, which saves a system call
  // per event on a busy socket. The second half lets a wanted but unregistered socket through to
  // the registration below.
  if (cond == static_cast<unsigned>(e.watchCond) && (e.polled || cond == 0)) return;
  if (cond == 0) {
    unpoll(ctx, i);
    return;
  }
  epoll_event ev{};
  // Urgent data is asked for besides the wanted bits. Errors and hang-ups need no request: epoll
  // reports them for a registered descriptor anyway.
  ev.events = EPOLLPRI;
  if (cond & G_IO_IN) ev.events |= EPOLLIN;
  if (cond & G_IO_OUT) ev.events |= EPOLLOUT;
  // The user data carries the slot index in the low half and its generation in the high half:
  // index 5 in generation 3 gives 0x0000000300000005. epollDispatch takes it apart again to spot
  // events meant for an earlier socket in the same slot.
  ev.data.u64 = uint64_t(s.generation) << 32 | uint32_t(i);
  const int fd = g_socket_get_fd(s.sock);
  // A descriptor already in the set has to be modified, as adding it again would fail. After a
  // failure the entry is marked as not polled with no interest, so the next updateWatch tries to
  // add it once more.
  if (epoll_ctl(ctx->epollFd, e.polled ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
    g_debug("socklib: cannot watch socket %d (fd %d): %s\n", i, fd, g_strerror(errno));
    e.polled = false;
    e.watchCond = static_cast<GIOCondition>(0);
    return;
  }
  e.polled = true;
  e.watchCond = static_cast<GIOCondition>(cond);
}

// GLib allocates this by size and treats it as a GSource, so base has to stay the first member.
// ctx is filled in by SOCKLIB_init.
struct EpollSource {
  GSource base;
  SocklibCtx* ctx;
};

// Runs when the epoll descriptor is readable, and hands the ready sockets one after another to
// processSocketEvent. The whole table hangs on the loop through this one source.
gboolean epollDispatch(GSource* source, GSourceFunc, gpointer) {
  SocklibCtx* ctx = reinterpret_cast<EpollSource*>(source)->ctx;
  epoll_event events[32];
  // With timeout 0 the call takes what is ready and does not block the loop. If more than 32
  // sockets are ready, the others are still reported at the next dispatch, readiness being
  // level-triggered. On an error n is -1 and the loop is skipped.
  const int n = epoll_wait(ctx->epollFd, events, 32, 0);
  for (int k = 0; k < n; ++k) {
    const int i = int(events[k].data.u64 & 0xffffffffu);
    const uint32_t generation = uint32_t(events[k].data.u64 >> 32);
    if (i < 0 || i >= ctx->map.iMaxEntries) continue;
    SockListEntry& s = slotOf(ctx, i);
    SockEntry& e = entryOf(ctx, i);
    // An earlier event of this batch may have closed or replaced the socket,
    // or changed what it waits for.
    if (!s.sock || s.generation != generation || !e.polled) continue;
    // The event was fetched before the earlier ones of the batch were handled, so readiness that
    // the socket no longer waits for is masked out here. Urgent data, errors and hang-ups pass
    // regardless.
    const unsigned wanted = unsigned(e.watchCond) | G_IO_PRI | G_IO_ERR | G_IO_HUP | G_IO_NVAL;
    const GIOCondition cond = static_cast<GIOCondition>(conditionOf(events[k].events) & wanted);
    if (cond) processSocketEvent(s.sock, cond, &s);
  }
  return G_SOURCE_CONTINUE;
}

// prepare and check may be null: the descriptor added with g_source_add_unix_fd tells GLib when
// the source is ready. Neither do the other hooks have work to do, as SOCKLIB_destroy closes the
// descriptor itself.
GSourceFuncs g_epollFuncs = {nullptr, nullptr, epollDispatch, nullptr, nullptr, nullptr};

// ---- entries -----------------------------------------------------------------

int allocate(SocklibCtx* ctx, GSocket* sock, uint32_t dwLocal, FsmAddr signalTask, FsmAddr inputTask, int proto,
             bool client, SockMsgLenCb cb, uint32_t timeoutSec, int32_t recvOffset, uint8_t* inputBuffer,
             uint32_t inputSize) {
  SockMap& m = ctx->map;
  // The search starts behind the last slot given out and wraps round. With 8 entries, nextAlloc 6
  // and slots 6 and 7 taken, k = 2 tries (6 + 2) % 8 = 0; if that is free, nextAlloc becomes 1. A
  // freed index is thus not handed out again at once, which helps against late messages that still
  // name it.
  for (int k = 0; k < m.iMaxEntries; ++k) {
    int i = (m.nextAlloc + k) % m.iMaxEntries;
    SockListEntry& s = slotOf(ctx, i);
    if (s.sock) continue;
    m.nextAlloc = (i + 1) % m.iMaxEntries;
    SockEntry& e = entryOf(ctx, i);
    // The entry starts from defaults, and then the caller's values go in. turn.lib is set again
    // here because resetEntry clears it, and the TURN callbacks return without doing anything when
    // it is null.
    resetEntry(e, i);
    e.turn.lib = ctx;
    e.dwLocal = dwLocal;
    e.signalTask = signalTask;
    e.inputTask = inputTask;
    e.eProto = proto;
    e.bClient = client;
    e.pCompleteMsgCB = cb;
    e.connectTimeoutSec = timeoutSec;
    // A negative offset keeps the default that resetEntry has set.
    if (recvOffset >= 0) {
      SOCKLIB_assert(ctx, uint32_t(recvOffset) >= SOCKLIB_RECV_OFFSET);
      // Never below the record itself, and leave room for data.
      uint32_t off = uint32_t(recvOffset);
      if (off < SOCKLIB_RECV_OFFSET) off = SOCKLIB_RECV_OFFSET;
      // The upper limit matters to doRecvIndForReliable, which stores HUGEBUF - 2 * off bytes.
      // Were HUGEBUF 1000, an offset of 600 would be cut to 499 and leave 1000 - 998 = 2 bytes,
      // where 600 itself would make the subtraction wrap.
      if (off > HUGEBUF / 2 - 1) off = HUGEBUF / 2 - 1;
      e.wRecvOffset = off;
    }
    // Read mode: data goes into the reader's own buffer and is indicated with NET_Read_Ind.
    // Without a buffer the socket sends NET_Recv_Ind messages that carry the data.
    if (inputBuffer && inputSize > 0) {
      e.readMode = true;
      e.input = SockInputBuffer{inputBuffer, inputSize, 0};
    }
    // Direct senders on other threads look up s.sock under tableLock, so it is published under
    // that lock, after the entry behind it has been filled in.
    pthread_mutex_lock(&ctx->tableLock);
    s.sock = sock;
    pthread_mutex_unlock(&ctx->tableLock);
    s.status = 0;
    // A new generation makes epoll events that were fetched for the former socket of this slot
    // fail the check in epollDispatch.
    ++s.generation;
    return i;
  }
  // The table is full. The socket still belongs to the caller, who has to close and release it; on
  // success the entry owns it.
  return -1;
}

void freeEntry(SocklibCtx* ctx, int i) {
  if (i < 0 || i >= ctx->map.iMaxEntries) {
    g_debug("SockMap_free: Illegal socket id: %ld\n", long(i));
    return;
  }
  SockListEntry& s = slotOf(ctx, i);
  SockEntry& e = entryOf(ctx, i);
  if (!s.sock) {
    g_debug("SockMap_free: Socket already free: %ld\n", long(i));
    return;
  }
  // Taken off the list and out of epoll before the socket pointer goes, because unpoll needs the
  // descriptor.
  watchRemove(ctx, i);
  if (e.readResPending > 0) {
    if (!e.deferredFree)
      g_debug("SockMap_free(): deferred freeing socket %li; waiting %i NET_Read_Res pending\n", long(i),
              e.readResPending);
    e.deferredFree = true;
    unpoll(ctx, i);
    return;
  }
  unpoll(ctx, i);
  destroySource(&e.connectTimeoutSource);
  destroySource(&e.handshakeTimer);
  // The relay goes with its socket; later results of it are ignored.
  if (e.turn.instance >= 0) turnclient_release(0, e.turn.instance);
  msgList_freeAll(&e.outHead);
  sys_freeBuf(e.pRecvIndMsgBuf);
  // Socket, TLS session and context leave the entry in one locked step, so a direct sender that
  // takes the lock finds either a complete set or no socket. The session and the context are given
  // back after the lock is released, so senders on other sockets do not wait for that.
  pthread_mutex_lock(&ctx->tableLock);
  GSocket* sock = s.sock;
  SSL* ssl = e.ssl;
  SSL_CTX* sslCtx = e.sslCtx;
  s.sock = nullptr;
  e.ssl = nullptr;
  e.sslCtx = nullptr;
  pthread_mutex_unlock(&ctx->tableLock);
  KQSSL_closeSession(ssl);
  KQSSL_freeContext(sslCtx);
  // No explicit close: a direct sender may still hold a reference and be in
  // sendto on the descriptor; the last reference closes it, so the number is
  // never reused under a send. References drop under the table lock.
  pthread_mutex_lock(&ctx->tableLock);
  g_object_unref(sock);
  pthread_mutex_unlock(&ctx->tableLock);
  s.status = 0;
  // The slot can be given out again from here on. References to the entry held by callers now show
  // the defaults, which is why they compare s.sock with the socket they started with.
  resetEntry(e, i);
}

// With readResPending at 0, freeEntry releases the slot now instead of waiting for an answer from
// the reader.
void closeAndFree(SocklibCtx* ctx, int i) {
  entryOf(ctx, i).readResPending = 0;
  freeEntry(ctx, i);
}

// Ends the socket: the indication is built first because it needs the ids, the signal task and the
// TLS state, which closeAndFree resets. Callers must not go on with the entry after this.
void sockException(SocklibCtx* ctx, int i, uint32_t code) {
  SockEntry& e = entryOf(ctx, i);
  MsgBuf* buf = newMsg(ctx, sizeof(NET_EXCPT_IND));
  NET_EXCPT_IND* m = static_cast<NET_EXCPT_IND*>(fsm_msgData(buf));
  m->id = NETId{e.dwLocal, e.dwGlobal};
  m->code = code;
  // Marks a TLS stream that ended without the peer's close_notify, so the receiver can tell an
  // orderly end from one that may have cut the data short. It stays 0 for a plain socket and for
  // other codes.
  m->noCloseNotify = code == NET_EXCPT_END_OF_STREAM && e.ssl && !KQSSL_closeNotifyReceived(e.ssl);
  post(ctx, NET_Excpt_Ind, e.signalTask, buf);
  closeAndFree(ctx, i);
}

// A request naming a socket by dwGlobal: the requester's species must be the
// socket's signal or input task's (an unset signal task accepts anyone).
int findByUserId(SocklibCtx* ctx, uint32_t dwGlobal, FsmAddr requester) {
  // The id comes from another task and may be out of date, so range and socket are tested before
  // the entry is looked at. The comparison is unsigned, so a huge id fails it as well.
  if (dwGlobal >= uint32_t(ctx->map.iMaxEntries) || !slotOf(ctx, int(dwGlobal)).sock) {
    g_debug("SockMap_findSocketEntryByUserId: Invalid UserId: %ld\n", long(int32_t(dwGlobal)));
    return -1;
  }
  SockEntry& e = entryOf(ctx, int(dwGlobal));
  // Only the species is compared, so another instance of the same species passes too.
  if (!addrSet(e.signalTask) || e.signalTask.specId == requester.specId || e.inputTask.specId == requester.specId)
    return int(dwGlobal);
  g_debug("SockMap_findSockEntryByUserId: Request FSM %s/%d differs from both signal FSM:%s/%d and input "
          "FSM:%s/%d!\n",
          specName(requester), int(requester.instance), specName(e.signalTask), int(e.signalTask.instance),
          specName(e.inputTask), int(e.inputTask.instance));
  return -1;
}

// ---- addresses -----------------------------------------------------------------

bool localAddress(GSocket* sock, NetAddr* out) {
  // out is initialised first and so holds a defined, unset address on failure. The result is false
  // when the address cannot be read or is not an IP address.
  NetAddr_init(out);
  GSocketAddress* a = g_socket_get_local_address(sock, nullptr);
  if (!a) return false;
  SOCKLIB_netAddrFromSocketAndAddress(sock, a, out);
  g_object_unref(a);
  return NetAddr_isSet(out);
}

// ---- STUN/TURN glue ---------------------------------------------------------

SOCKSTUN_RAW_SEND g_rawSend = nullptr;
// Gets the STUN Binding requests that handleIncoming finds. While it is null such requests are
// logged and dropped. It is a plain global, shared by all library contexts of the process.
SOCKSTUN_STUN_REQUEST g_stunRequest = nullptr;

// Converts address and port from network to host order, which is the form the NetAddr_initAs calls
// take here. The protocol is set to UDP whatever the socket was. For another family out stays
// unset and the result is false.
bool sockaddrToNetAddr(const sockaddr_storage& s, NetAddr* out) {
  NetAddr_init(out);
  if (s.ss_family == AF_INET) {
    const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&s);
    NetAddr_initAsIPv4(out, ntohl(a->sin_addr.s_addr), ntohs(a->sin_port), NET_PROTO_UDP);
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&s);
    NetAddr_initAsIPv6(out, reinterpret_cast<const uint8_t*>(&a->sin6_addr), ntohs(a->sin6_port), NET_PROTO_UDP);
    return true;
  }
  return false;
}

// A datagram's source as the address object would give it: an IPv4 sender on
// a dual-stack socket is an IPv4 address.
void sourceFromSockaddr(const sockaddr_storage& s, NetAddr* out) {
  NetAddr_init(out);
  if (s.ss_family == AF_INET6) {
    const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&s);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      // In an IPv4-mapped address the first 12 of the 16 bytes are a fixed prefix, so the IPv4
      // address is the four bytes from offset 12. Without this step the same sender would compare
      // as different from its IPv4 form, for example in sameTransport.
      uint32_t v4;
      memcpy(&v4, reinterpret_cast<const uint8_t*>(&a->sin6_addr) + 12, 4);
      NetAddr_initAsIPv4(out, ntohl(v4), ntohs(a->sin6_port), NET_PROTO_UDP);
      return;
    }
  }
  sockaddrToNetAddr(s, out);
}

// NetAddr keeps its port in network order, so it is copied without htons. A port that is not
// flagged as present becomes 0. The output is cleared first, and false tells that the address has
// no IP type.
bool netAddrToSockaddr(const NetAddr& a, sockaddr_storage* out) {
  memset(out, 0, sizeof *out);
  if (a.type == NET_ADDR_TYPE_IPV4) {
    sockaddr_in* s = reinterpret_cast<sockaddr_in*>(out);
    s->sin_family = AF_INET;
    s->sin_port = (a.flags & NET_ADDR_FLAG_PORT) ? a.port : 0;
    memcpy(&s->sin_addr, a.addr, 4);
    return true;
  }
  if (a.type == NET_ADDR_TYPE_IPV6) {
    sockaddr_in6* s = reinterpret_cast<sockaddr_in6*>(out);
    s->sin6_family = AF_INET6;
    s->sin6_port = (a.flags & NET_ADDR_FLAG_PORT) ? a.port : 0;
    memcpy(&s->sin6_addr, a.addr, 16);
    return true;
  }
  return false;
}

// How long a stream send waits for room in the socket before it gives up
// (a stalled peer would otherwise hold the caller for ever).
constexpr gint64 kStreamWaitUs = 5 * G_USEC_PER_SEC;

}  // namespace

// Stream send: the whole buffer, waiting while the socket is full. Bytes
// sent, -4 for a zero-byte send, -3 pending or would block, -1 otherwise.
int send_data_on_tcp_socket(GSocket* sock, const uint8_t* data, uint32_t length) {
  // done counts what the socket has accepted. Once that is more than 0, a later failure returns
  // the count and not the error: of 1000 bytes with 600 sent and then a stall, the result is 600.
  // Callers therefore compare the result with the length instead of testing its sign.
  uint32_t done = 0;
  while (done < length) {
    GError* err = nullptr;
    gssize n = g_socket_send(sock, reinterpret_cast<const gchar*>(data + done), length - done, nullptr, &err);
    if (n < 0) {
      if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
        g_error_free(err);
        // Blocks the calling thread until there is room, five seconds at most for one wait. The
        // limit starts anew after progress, so a slow peer that keeps reading can hold a long send
        // for more than that.
        if (!g_socket_condition_timed_wait(sock, G_IO_OUT, kStreamWaitUs, nullptr, nullptr)) {
          g_log("ICE", G_LOG_LEVEL_DEBUG, "%s: g_socket_condition_wait returned false?", "send_data_on_tcp_socket");
          return done ? int(done) : SOCK_IO_AGAIN;
        }
        continue;
      }
      g_debug("%s: socketRet %s, error: %s\n", "send_data_on_tcp_socket", "Unexpected", err->message);
      g_error_free(err);
      return done ? int(done) : SOCK_IO_ERROR;
    }
    if (n == 0) return done ? int(done) : SOCK_IO_EOF;
    done += uint32_t(n);
  }
  return int(done);
}

// TLS stream send over a secured socket: the TLS connection writes to the
// descriptor itself; a full socket is waited for like a plain one.
int sockstun_tlsSend(SSL* ssl, GSocket* sock, const uint8_t* data, uint32_t length) {
  uint32_t done = 0;
  while (done < length) {
    // KQSSL_write may take just a part, so the loop goes on behind what was accepted. When it asks
    // to try again, the socket is waited for as in the plain case; another result ends the send,
    // and it is returned only if nothing has gone out before.
    int n = KQSSL_write(ssl, data + done, int(length - done));
    if (n > 0) {
      done += uint32_t(n);
      continue;
    }
    if (n == SOCK_IO_AGAIN && g_socket_condition_timed_wait(sock, G_IO_OUT, kStreamWaitUs, nullptr, nullptr))
      continue;
    return done ? int(done) : n;
  }
  return int(done);
}

// For callers that need a whole frame sent: success is a result equal to length. ssl decides
// between the TLS and the plain path and may be null.
int send_reliably(GSocket* sock, SSL* ssl, const uint8_t* data, uint32_t length) {
  return ssl ? sockstun_tlsSend(ssl, sock, data, length) : send_data_on_tcp_socket(sock, data, length);
}

namespace {

// The TURN client's requests leave here.
void turnSend(int sockHandle, const uint8_t* buf, int len, const sockaddr* dest, void* userCtx, bool redirect) {
  // sockHandle is the table index that processAllocateTurnReq gave to startAllocateTransaction,
  // and userCtx is the entry's TurnCtx. A hook set with sockstun_setRawSend replaces the sending
  // below completely.
  TurnCtx* t = static_cast<TurnCtx*>(userCtx);
  if (!t || !t->lib) return;
  if (g_rawSend) {
    g_rawSend(t->lib, uint32_t(sockHandle), buf, uint32_t(len), dest, redirect);
    return;
  }
  GSocket* sock = slotOf(t->lib, sockHandle).sock;
  if (!sock) return;
  // On a stream the frame has to go out whole, as a partial one would put the server out of step
  // with the frame borders. The destination address is not needed there, since the connection
  // leads to the server.
  if (entryOf(t->lib, sockHandle).eProto != NET_PROTO_UDP) {
    if (send_reliably(sock, entryOf(t->lib, sockHandle).ssl, buf, uint32_t(len)) != len)
      g_debug("%s: error: %s\n", "sockstun_sendRaw", "stream send failed");
    return;
  }
  socklen_t dlen = dest->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // MSG_DONTWAIT keeps a full socket buffer from stopping the loop thread. A failed send is logged
  // and has no other effect here.
  if (sendto(g_socket_get_fd(sock), buf, size_t(len), MSG_DONTWAIT, dest, dlen) < 0)
    g_debug("%s: error: %s\n", "sockstun_sendRaw", g_strerror(errno));
}

// Writes the ids through NET_ID_ONLY, so a record passed in buf has to begin with its NETId. The
// answer goes to the task that asked for the allocation, even if a later request came from another
// one.
void turnAnswer(TurnCtx* t, uint32_t signal, MsgBuf* buf = nullptr) {
  SocklibCtx* ctx = t->lib;
  if (!buf) buf = newMsg(ctx, sizeof(NET_ID_ONLY));
  static_cast<NET_ID_ONLY*>(fsm_msgData(buf))->id = t->id;
  post(ctx, signal, t->requester, buf);
}

// Result mapping: each TURN client result becomes the requester's answer.
void turnResult(void* userCtx, TurnCallBackData* d) {
  TurnCtx* t = static_cast<TurnCtx*>(userCtx);
  // A result of an allocation this entry no longer carries (closed socket).
  if (!t || !t->lib || t->instance != d->instance || !t->allocated) return;
  SocklibCtx* ctx = t->lib;
  switch (d->turnResult) {
    // The confirmation carries the server in use, the reflexive address and the relayed address.
    case TurnResult_AllocOk: {
      MsgBuf* buf = newMsg(ctx, sizeof(NET_TURN_ALLOCATE_CNF));
      NET_TURN_ALLOCATE_CNF* m = static_cast<NET_TURN_ALLOCATE_CNF*>(fsm_msgData(buf));
      sockaddrToNetAddr(d->activeTurnServerAddr, &m->server);
      sockaddrToNetAddr(d->rflxAddr, &m->reflexive);
      sockaddrToNetAddr(d->relAddr, &m->relayed);
      // The 64-bit token is split with the high half first: 0x0000000100000002 gives token[0] = 1
      // and token[1] = 2.
      m->token[0] = uint32_t(d->token >> 32);
      m->token[1] = uint32_t(d->token);
      pthread_mutex_lock(&ctx->tableLock);
      // From now on handleIncoming can recognise datagrams from the server, and relayed datagram
      // sends have a destination. The lock is needed because direct senders copy this field on
      // their own threads.
      t->server = m->server;
      pthread_mutex_unlock(&ctx->tableLock);
      turnAnswer(t, NET_Turn_Allocate_Cnf, buf);
      break;
    }
    case TurnResult_CreatePermissionOk:
      turnAnswer(t, NET_Turn_CreatePermission_Cnf);
      break;
    case TurnResult_CreatePermissionNoAnswer:
    case TurnResult_CreatePermissionErrorResp:
      turnAnswer(t, NET_Turn_CreatePermission_Rej);
      break;
    case TurnResult_ChanBindOk:
      pthread_mutex_lock(&ctx->tableLock);
      // This flag switches sockTurn_sendto from Send indications to the shorter ChannelData
      // framing.
      t->channelBound = 1;
      pthread_mutex_unlock(&ctx->tableLock);
      turnAnswer(t, NET_Turn_ChannelBind_Cnf);
      break;
    case TurnResult_ChanBindErrorResp:
    case TurnResult_ChanBindFailNoAnswer:
      pthread_mutex_lock(&ctx->tableLock);
      // With channelRequested cleared, ChannelData that still arrives is dropped, and sends stay
      // with Send indications.
      t->channelRequested = 0;
      t->channelBound = 0;
      pthread_mutex_unlock(&ctx->tableLock);
      turnAnswer(t, NET_Turn_ChannelBind_Rej);
      break;
    // The requester asked for a channel bind, so the answer is the same message as for ChanBindOk.
    // In msftMode an active destination lets sockTurn_sendto send the data without framing.
    case TurnResult_SetActiveDestOk:
      pthread_mutex_lock(&ctx->tableLock);
      t->activeDest = 1;
      pthread_mutex_unlock(&ctx->tableLock);
      turnAnswer(t, NET_Turn_ChannelBind_Cnf);
      break;
    case TurnResult_SetActiveDestErrorResp:
    case TurnResult_SetActiveDestFailNoAnswer:
      pthread_mutex_lock(&ctx->tableLock);
      t->activeDest = 0;
      pthread_mutex_unlock(&ctx->tableLock);
      turnAnswer(t, NET_Turn_ChannelBind_Rej);
      break;
    case TurnResult_RelayReleaseComplete:
    case TurnResult_RelayReleaseFailed:
      // The instance is given up on a failed release as well. With instance at -1, later results
      // for the old number are ignored, and freeEntry does not release it a second time.
      pthread_mutex_lock(&ctx->tableLock);
      t->relaying = 0;
      t->instance = -1;
      pthread_mutex_unlock(&ctx->tableLock);
      turnAnswer(t, d->turnResult == TurnResult_RelayReleaseComplete ? NET_Turn_Release_Cnf : NET_Turn_Release_Rej);
      break;
    default:  // allocation failed or lost
      turnAnswer(t, NET_Turn_Allocate_Rej);
      break;
  }
}

// Adds a log line naming the request to the checks of findByUserId, which also tests the
// requester. A result of -1 means that the request is to be dropped.
int turnEntry(SocklibCtx* ctx, uint32_t id, const char* who, FsmAddr requester) {
  if (id >= uint32_t(ctx->map.iMaxEntries) || !slotOf(ctx, int(id)).sock) {
    g_debug("%s: Could not fnid SysSock for globalSockId %ld\n", who, long(int32_t(id)));
    return -1;
  }
  return findByUserId(ctx, id, requester);
}

void processAllocateTurnReq(SocklibCtx* ctx, MsgBuf* msg, FsmAddr requester) {
  NET_TURN_ALLOCATE_REQ* req = static_cast<NET_TURN_ALLOCATE_REQ*>(fsm_msgData(msg));
  int i = turnEntry(ctx, req->id.dwGlobal, "socklib_processAllocateTurnReq", requester);
  if (i < 0) return;
  SockEntry& e = entryOf(ctx, i);
  TurnCtx& t = e.turn;
  // The old instance is released first, because the memset below wipes its number and nothing
  // could release it afterwards.
  if (t.instance >= 0) turnclient_release(0, t.instance);
  pthread_mutex_lock(&ctx->tableLock);
  memset(&t, 0, sizeof t);
  t.instance = -1;
  NetAddr_init(&t.server);
  t.lib = ctx;
  t.entry = i;
  t.requester = requester;
  // These ids and the requester go into the answers that turnAnswer sends, so they are set before
  // the transaction is started, including the rejection further down.
  t.id = NETId{NET_LOCAL_SOCKET_ID_UNDEF, uint32_t(i)};
  t.msftMode = req->msftMode;
  t.allocated = 1;
  pthread_mutex_unlock(&ctx->tableLock);
  // The strings come from another task's message, so their last byte is set to zero before they
  // are used as C strings.
  req->server[sizeof req->server - 1] = '\0';
  req->user[sizeof req->user - 1] = '\0';
  req->password[sizeof req->password - 1] = '\0';
  NetAddr server;
  NetAddr_init(&server);
  sockaddr_storage serverAddr;
  bool parsed = NetAddr_initFromIPPortString(&server, req->server, NET_PROTO_UDP);
  // A server given without a port gets 3478, the standard port for STUN and TURN.
  if (parsed && NetAddr_getPort(&server) < 0) NetAddr_setIpPort(&server, 3478);
  int inst = -1;
  if (parsed && netAddrToSockaddr(server, &serverAddr)) {
    int family = server.type == NET_ADDR_TYPE_IPV6 ? AF_INET6 : AF_UNSPEC;
    // The instance is known only after the call; results before it (none
    // come synchronously) would be ignored.
    inst = startAllocateTransaction(0, &t, reinterpret_cast<sockaddr*>(&serverAddr), req->user, req->password, i,
                                    family, turnSend, nullptr, turnResult, &t.result, req->msftMode != 0,
                                    req->evenPort != 0, req->token[0], req->token[1], req->reliable != 0);
  }
  if (inst < 0) {
    // Nothing will ever answer it otherwise.
    g_debug("socklib_processAllocateTurnReq: cannot start an allocation on %s for socket %d\n", req->server, i);
    // Clearing allocated makes handleIncoming treat the socket as one without TURN again and lets
    // turnResult ignore further results.
    t.allocated = 0;
    turnAnswer(&t, NET_Turn_Allocate_Rej);
    return;
  }
  // turnResult compares this number with the one in the result, so it ties the entry to this
  // allocation and shuts out results of an earlier one.
  t.instance = inst;
}

void processTurnCreatePermissionReq(SocklibCtx* ctx, MsgBuf* msg, FsmAddr requester) {
  NET_TURN_CREATEPERMISSION_REQ* req = static_cast<NET_TURN_CREATEPERMISSION_REQ*>(fsm_msgData(msg));
  int i = turnEntry(ctx, req->id.dwGlobal, "socklib_processTurnCreatePermissionReq", requester);
  if (i < 0 || entryOf(ctx, i).turn.instance < 0) return;
  // The count comes from a message and is limited to the size of the local arrays before the loop
  // fills them.
  uint32_t count = std::min<uint32_t>(req->count, TURNCLIENT_MAX_PEERS);
  sockaddr_storage peers[TURNCLIENT_MAX_PEERS];
  const sockaddr* ptrs[TURNCLIENT_MAX_PEERS];
  for (uint32_t k = 0; k < count; ++k) {
    // One peer without an IP address ends the whole request, so the client is not called with a
    // partly filled list.
    if (!netAddrToSockaddr(req->peers[k], &peers[k])) return;
    ptrs[k] = reinterpret_cast<sockaddr*>(&peers[k]);
  }
  turnclient_createPermission(0, entryOf(ctx, i).turn.instance, int(count), ptrs);
}

void processTurnChannelBindReq(SocklibCtx* ctx, MsgBuf* msg, FsmAddr requester) {
  NET_TURN_CHANNELBIND_REQ* req = static_cast<NET_TURN_CHANNELBIND_REQ*>(fsm_msgData(msg));
  int i = turnEntry(ctx, req->id.dwGlobal, "socklib_processTurnChannelBindReq", requester);
  if (i < 0) return;
  TurnCtx& t = entryOf(ctx, i).turn;
  sockaddr_storage peer;
  if (t.instance < 0 || !netAddrToSockaddr(req->peer, &peer)) return;
  pthread_mutex_lock(&ctx->tableLock);
  // Relaying starts before the bind is answered. With channelBound at 0, sends go out as Send
  // indications until ChanBindOk or an active destination changes the framing.
  t.relaying = 1;
  t.channelRequested = 1;
  t.channelBound = 0;
  // The number is chosen and stored before the bind goes out, so ChannelData that comes back can
  // be compared with it in handleIncoming.
  t.channel = stunlib_createChannelNumber();
  pthread_mutex_unlock(&ctx->tableLock);
  turnclient_bindChannel(0, t.instance, t.channel, reinterpret_cast<sockaddr*>(&peer));
}

void processTurnEnable(SocklibCtx* ctx, MsgBuf* msg, FsmAddr requester) {
  NET_TURN_ENABLE* req = static_cast<NET_TURN_ENABLE*>(fsm_msgData(msg));
  int i = turnEntry(ctx, req->id.dwGlobal, "sockstun_setRelaying", requester);
  if (i < 0) return;
  pthread_mutex_lock(&ctx->tableLock);
  // Switches the direct senders between relayed and direct sending. The allocation and its channel
  // are left as they are, so relaying can be turned on again later.
  entryOf(ctx, i).turn.relaying = req->enable ? 1 : 0;
  pthread_mutex_unlock(&ctx->tableLock);
}

void processTurnReleaseReq(SocklibCtx* ctx, MsgBuf* msg, FsmAddr requester) {
  NET_ID_ONLY* req = static_cast<NET_ID_ONLY*>(fsm_msgData(msg));
  int i = turnEntry(ctx, req->id.dwGlobal, "socklib_processTurnReleaseReq", requester);
  if (i < 0) return;
  TurnCtx& t = entryOf(ctx, i).turn;
  pthread_mutex_lock(&ctx->tableLock);
  // Sending through the relay stops at once, while the instance number is kept until the result of
  // the release arrives: turnResult needs the match to pass on the answer.
  t.relaying = 0;
  pthread_mutex_unlock(&ctx->tableLock);
  if (t.instance >= 0) turnclient_release(0, t.instance);
}

// Compares address and port; the protocol is left out.
bool sameTransport(const NetAddr& a, const NetAddr& b) {
  return NetAddr_sameAddr(&a, &b) && NetAddr_getPort(&a) == NetAddr_getPort(&b);
}

// Tells the reader what to do with a datagram: pass it on as it is, pass on the inner part, or
// drop it because it has been dealt with.
enum Demux { DEMUX_WHOLE, DEMUX_DELIVER, DEMUX_CONSUMED };

// Sorts one incoming datagram of a socket: relayed media (deliver: inner
// offset and length, source the peer), TURN and STUN responses and Binding
// requests (consumed), anything else (whole).
Demux handleIncoming(SocklibCtx* ctx, int i, const uint8_t* data, uint32_t len, NetAddr* source, uint32_t* innerOff,
                     uint32_t* innerLen, int depth = 0) {
  TurnCtx& t = entryOf(ctx, i).turn;
  bool msft = false;
  // A stream reaches nothing but its TURN server.
  const bool stream = entryOf(ctx, i).eProto != NET_PROTO_UDP;
  // On a datagram socket the source has to match the server's address and port. Before the
  // allocation has succeeded t.server is unset, so nothing counts as coming from the server yet.
  bool fromServer = t.allocated && (stream || (NetAddr_isSet(&t.server) && sameTransport(t.server, *source)));
  // ChannelData has a header of 4 bytes, channel number and length, so shorter input is not
  // examined as such. On a socket without an allocation the same bytes may be ordinary data and go
  // on to the reader.
  if (len >= 4 && stunlib_isChannelData(data)) {
    if (!t.allocated) return DEMUX_WHOLE;
    uint16_t channel = 0, length = 0;
    stunlib_decodeChannelDataHeader(&channel, &length, data);
    if (!t.channelRequested || !fromServer) {
      g_debug("socklib_demux: ChannelData on socket %d without a channel or not from the TURN server, dropped\n", i);
      return DEMUX_CONSUMED;
    }
    // A single channel is in use per socket, so another number belongs to a former bind or to no
    // bind at all, and its peer is unknown here.
    if (channel != t.channel) {
      fprintf(stderr, "<socklib_doRecvIndForUnReliable> mismatch channelid expected %d, got %d\n", t.channel, channel);
      return DEMUX_CONSUMED;
    }
    // A frame cut short would reach the media path as a whole packet.
    if (length > len - 4) {
      // For example, a header that claims 160 bytes in a datagram of 100 has 96 behind it and is
      // dropped. More bytes than claimed are accepted, since padding may follow the data.
      g_debug("socklib_demux: ChannelData on socket %d claims %u bytes, %u arrived, dropped\n", i, unsigned(length),
              unsigned(len - 4));
      return DEMUX_CONSUMED;
    }
    *innerOff = 4;
    *innerLen = length;
    return DEMUX_DELIVER;
  }
  if (!stunlib_isStunMsg(data, len, &msft)) return DEMUX_WHOLE;
  StunMsg msg;
  // Something that looks like STUN but cannot be decoded is consumed, so it does not reach the
  // reader as media.
  if (!stunlib_DecodeMessage(data, len, &msg, nullptr, nullptr, msft)) {
    g_debug("<RTPSTUN> Unable to parse incomming STUN msg! Ignoring! (len: %i)\n", int(len));
    return DEMUX_CONSUMED;
  }
  uint16_t type = msg.msgHdr.msgType;
  if (type == STUN_MSG_DataIndicationMsg || (t.msftMode && type == STUN_MSG_MsftDataIndicationMsg)) {
    // Relayed media only from the socket's own TURN server, one level deep.
    if (!fromServer || depth > 0) {
      g_debug("<RTPSTUN> Data indication on socket %d not from its TURN server, dropped\n", i);
      return DEMUX_CONSUMED;
    }
    if (!msg.hasXorPeerAddress) {
      g_debug("<RTPSTUN> Missing PeerAddress in received DataInd");
      return DEMUX_CONSUMED;
    }
    if (!msg.hasData) {
      g_debug("<RTPSTUN> No data in STUN packet\n");
      return DEMUX_CONSUMED;
    }
    sockaddr_storage peer;
    memset(&peer, 0, sizeof peer);
    NetAddr peerAddr;
    NetAddr_init(&peerAddr);
    const StunIPAddress& x = msg.xorPeerAddress[0];
    // From here on the peer counts as the source, not the TURN server, so the reader and the
    // nested checks see the address that the data came from.
    if (x.familyType == STUN_ADDR_IPv4Family) NetAddr_initAsIPv4(&peerAddr, x.addr.v4Addr, x.port, NET_PROTO_UDP);
    else if (x.familyType == STUN_ADDR_IPv6Family) NetAddr_initAsIPv6(&peerAddr, x.addr.v6Addr, x.port, NET_PROTO_UDP);
    else return DEMUX_CONSUMED;
    *source = peerAddr;
    const uint8_t* inner = msg.data.pData;
    uint32_t innerLength = msg.data.dataLen;
    bool innerMsft = false;
    // The peer's own STUN traffic comes wrapped in the indication, so the inner bytes run through
    // the same sorting with depth 1. What is dealt with there is consumed as a whole; only the
    // rest is delivered. As a Data indication at depth 1 is dropped, the recursion ends after one
    // step.
    if (stunlib_isStunMsg(inner, innerLength, &innerMsft)) {
      uint32_t o = 0, l = 0;
      Demux d = handleIncoming(ctx, i, inner, innerLength, source, &o, &l, depth + 1);
      if (d != DEMUX_WHOLE) return DEMUX_CONSUMED;
    }
    *innerOff = uint32_t(inner - data);
    *innerLen = innerLength;
    // innerOff counts from the start of the datagram. The caller can thus leave the data where it
    // is and report the offset instead of copying the inner part.
    return DEMUX_DELIVER;
  }
  sockaddr_storage src;
  netAddrToSockaddr(*source, &src);
  if (type == STUN_MSG_BindResponseMsg || type == STUN_MSG_BindErrorResponseMsg) {
    // A negative result means that the STUN client did not take the answer. It then goes to the
    // reader if the socket was opened with stunAnswersToReader, but not when it came through the
    // relay.
    const int taken = StunClient_HandleIncResp(0, &msg, data, len, reinterpret_cast<sockaddr*>(&src));
    if (taken < 0 && depth == 0 && entryOf(ctx, i).stunAnswersToReader) return DEMUX_WHOLE;
    return DEMUX_CONSUMED;
  }
  if (stunlib_isResponse(type)) {
    switch (type) {
      case STUN_MSG_AllocateResponseMsg: case STUN_MSG_RefreshResponseMsg: case STUN_MSG_CreatePermissionResponseMsg:
      case STUN_MSG_ChannelBindResponseMsg: case STUN_MSG_AllocateErrorResponseMsg:
      case STUN_MSG_RefreshErrorResponseMsg: case STUN_MSG_CreatePermissionErrorResponseMsg:
      case STUN_MSG_ChannelBindErrorResponseMsg: case STUN_MSG_SetActiveDestResponseMsg:
      case STUN_MSG_SetActiveDestErrorResponseMsg:
        // A datagram's source must be the server, and what the relay carries
        // from a peer never is; a stream reaches nothing but the server.
        if (t.instance >= 0)
          turnclient_handleResponse(0, t.instance, &msg, data, len,
                                    stream && depth == 0 ? nullptr : reinterpret_cast<const sockaddr*>(&src));
        break;
      default:
        g_debug("<RTPTURN> unknown STUN response type  %d\n", type);
    }
    return DEMUX_CONSUMED;
  }
  if (type == STUN_MSG_BindRequestMsg) {
    // The last argument tells the handler whether the request came through the relay, so that it
    // can answer the same way. *source is then the peer behind the relay.
    if (g_stunRequest) g_stunRequest(ctx, uint32_t(i), &msg, data, len, source, depth > 0);
    else g_debug("<RTPSTUN> Binding request on socket %d: no handler, dropped\n", i);
    return DEMUX_CONSUMED;
  }
  // Other STUN messages, such as further requests and indications, end here and do not reach the
  // reader.
  return DEMUX_CONSUMED;
}

// ---- reads ---------------------------------------------------------------------

int mapGioError(GError* err) {
  // Frees err, so the caller must not use it afterwards. Would-block, pending and the unspecific
  // G_IO_ERROR_FAILED count as a reason to try again and leave the socket open; the rest becomes
  // SOCK_IO_ERROR.
  int r = SOCK_IO_ERROR;
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK) || g_error_matches(err, G_IO_ERROR, G_IO_ERROR_PENDING) ||
      g_error_matches(err, G_IO_ERROR, G_IO_ERROR_FAILED))
    r = SOCK_IO_AGAIN;
  g_error_free(err);
  return r;
}

void sslContinue(SocklibCtx* ctx, int i);

// Stream read (TLS-decrypted when secured) or datagram read with its source.
int readSocket(SocklibCtx* ctx, int i, uint8_t* dst, uint32_t size, NetAddr* source) {
  // The result is a byte count or a negative SOCK_IO code. On a datagram socket 0 is an empty
  // datagram, while on a plain stream the 0 of the system means the end and becomes SOCK_IO_EOF.
  // source is filled for datagrams and left unset for streams.
  SockListEntry& s = slotOf(ctx, i);
  SockEntry& e = entryOf(ctx, i);
  if (source) NetAddr_init(source);
  if (e.ssl) return KQSSL_read(e.ssl, dst, int(size));
  if (e.eProto == NET_PROTO_UDP) {
    // Datagrams straight from the descriptor: no address object per packet.
    sockaddr_storage from;
    socklen_t fromLen = sizeof from;
    ssize_t n;
    // A signal can interrupt the call before anything was read, so it is repeated. fromLen is set
    // anew each time because recvfrom uses it for input and output.
    do {
      fromLen = sizeof from;
      n = recvfrom(g_socket_get_fd(s.sock), dst, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const GIOErrorEnum code = g_io_error_from_errno(errno);
      return code == G_IO_ERROR_WOULD_BLOCK || code == G_IO_ERROR_FAILED ? SOCK_IO_AGAIN : SOCK_IO_ERROR;
    }
    if (source && fromLen > 0) sourceFromSockaddr(from, source);
    return int(n);
  }
  GError* err = nullptr;
  gssize n = g_socket_receive(s.sock, reinterpret_cast<gchar*>(dst), size, nullptr, &err);
  if (n < 0) return mapGioError(err);
  if (n == 0) return SOCK_IO_EOF;
  return int(n);
}

// A STUN header has 20 bytes, so shorter packets are ruled out at once. The test lets sockets
// without TURN skip handleIncoming for ordinary media packets.
bool looksLikeStun(const uint8_t* data, uint32_t len) {
  bool msft = false;
  return len >= 20 && stunlib_isStunMsg(data, len, &msft);
}

// consumed: the bytes that leave the input buffer with the answer (the whole
// packet when a relayed message was indicated inside it).
void sendReadInd(SocklibCtx* ctx, int i, uint32_t length, const NetAddr* source, uint32_t offset = 0,
                 uint32_t consumed = 0) {
  SockEntry& e = entryOf(ctx, i);
  // The state is set before the delivery, because the reader may answer with NET_Read_Res while
  // sys_deliverNow is still running. handlingInput keeps doReadInd away from the buffer until that
  // answer.
  e.handlingInput = true;
  ++e.readResPending;
  // processReadRes removes this many bytes. For a relayed packet of 200 bytes with 164 bytes of
  // media, the reader is told length 164 and the buffer gives up 200, framing included.
  e.lastIndLen = consumed ? consumed : length;
  MsgBuf* buf = newMsg(ctx, sizeof(NET_READ_IND));
  NET_READ_IND* m = static_cast<NET_READ_IND*>(fsm_msgData(buf));
  m->id = NETId{e.dwLocal, e.dwGlobal};
  m->length = length;
  if (source) m->source = *source;
  else NetAddr_init(&m->source);
  m->offset = offset;
  // Reading pauses until the reader has answered; in the meantime further data waits in the
  // kernel, which slows down a stream's sender.
  slotOf(ctx, i).status &= ~KQNET_SOCK_WAIT_READ;
  // The media path: on the loop thread the reader handles the indication (and
  // its NET_Read_Res) before this returns, when nothing is queued before it.
  e.deliveringNow = true;
  const bool delivered = sys_deliverNow(ctx->glob, NET_Read_Ind, e.inputTask.specId, e.inputTask.instance,
                                        ctx->owner.specId, ctx->owner.instance, buf);
  // The entry may have been reset meanwhile; the flag is clear either way.
  entryOf(ctx, i).deliveringNow = false;
  if (!delivered) {
    g_debug("socklib: could not deliver %s to %s-%d\n", fsm_getSignalName(NET_Read_Ind), specName(e.inputTask),
            static_cast<int>(e.inputTask.instance));
    sys_freeBuf(buf);
  }
}

int doReadInd(SocklibCtx* ctx, int i) {
  SockEntry& e = entryOf(ctx, i);
  // The reader is still working on the indicated bytes. 0 counts as no error, and reading goes on
  // after its NET_Read_Res.
  if (e.handlingInput) return 0;
  // The buffer is full and still holds no complete message. Going on would mean reading into zero
  // bytes, so the socket is given up with an error.
  if (e.input.wStored >= e.input.wSize) {
    g_debug("socklib_doReadInd: Exceeded buffer limit for user sock id %ld.\n", long(e.dwLocal));
    return SOCK_IO_ERROR;
  }
  NetAddr source;
  // New bytes go behind those already stored, and wStored is raised only once they are known to be
  // for the reader.
  int n = readSocket(ctx, i, e.input.buf + e.input.wStored, e.input.wSize - e.input.wStored, &source);
  if (n < 0) return n;
  if (e.eProto == NET_PROTO_UDP) {
    const uint8_t* packet = e.input.buf + e.input.wStored;
    if (e.turn.allocated || looksLikeStun(packet, uint32_t(n))) {
      uint32_t off = 0, len = 0;
      Demux d = handleIncoming(ctx, i, packet, uint32_t(n), &source, &off, &len);
      // A consumed datagram was not added to wStored, so the next read overwrites it. The second
      // test covers a socket that was closed while the packet was handled.
      if (d == DEMUX_CONSUMED || slotOf(ctx, i).sock == nullptr) return 0;
      if (d == DEMUX_DELIVER) {
        // The whole datagram counts as stored, although the reader is told only about the inner
        // part at off. The same number is passed as consumed, so NET_Read_Res clears it
        // completely.
        e.input.wStored += uint32_t(n);
        sendReadInd(ctx, i, len, &source, off, uint32_t(n));
        return n;
      }
    }
    e.input.wStored += uint32_t(n);
    sendReadInd(ctx, i, uint32_t(n), &source);
    return n;
  }
  e.input.wStored += uint32_t(n);
  uint32_t length = e.input.wStored;
  if (e.pCompleteMsgCB) {
    // The callback returns the length of the first message: 0 while it is incomplete, more than
    // the stored bytes for an error. With 300 bytes stored and a result of 120, 120 are indicated,
    // and the other 180 stay in the buffer for processReadRes to look at.
    length = e.pCompleteMsgCB(e.input.buf, e.input.wStored);
    if (length > e.input.wStored) {
      g_debug("socklib_doReadInd: message length %u beyond the %u stored bytes on socket %ld\n", length,
              e.input.wStored, long(i));
      return SOCK_IO_ERROR;
    }
    if (length == 0) return n;
  }
  // Without a callback everything stored is indicated as one message.
  sendReadInd(ctx, i, length, nullptr);
  return n;
}

void sendRecvInd(SocklibCtx* ctx, int i, MsgBuf* buf, uint32_t length, uint32_t part, const NetAddr* source,
                 uint32_t innerOffset = 0) {
  // params.offset counts from the payload's start: with wRecvOffset 100 and a relayed inner part
  // at 36 it is 136, which sockhandler_getRecvData adds to the payload pointer. The buffer passes
  // to post and must not be used afterwards.
  SockEntry& e = entryOf(ctx, i);
  NET_RECV_IND* m = static_cast<NET_RECV_IND*>(fsm_msgData(buf));
  m->id = NETId{e.dwLocal, e.dwGlobal};
  if (source) m->params.source = *source;
  else NetAddr_init(&m->params.source);
  m->params.length = length;
  m->params.part = part;
  m->params.offset = e.wRecvOffset + innerOffset;
  post(ctx, NET_Recv_Ind, e.inputTask, buf);
}

int doRecvIndForReliable(SocklibCtx* ctx, int i) {
  SockEntry& e = entryOf(ctx, i);
  const uint32_t off = e.wRecvOffset;
  // off is left free in front of the data and taken off once more from the size. Were HUGEBUF 2000
  // and off 100, the buffer would be 1900 long with 1800 for data.
  const uint32_t capacity = HUGEBUF - 2 * off;
  // Reads until the socket has nothing more or fails, so the result is a negative code, normally
  // SOCK_IO_AGAIN. Going on also empties what the TLS layer has already decrypted, which epoll
  // could not report.
  for (;;) {
    // The collecting buffer lives in the entry, so a message that arrives in pieces is put
    // together over several events.
    if (!e.pRecvIndMsgBuf) {
      e.pRecvIndMsgBuf = newMsg(ctx, HUGEBUF - off);
      e.recvStored = 0;
    }
    // The buffer is full and the callback has not found a complete message in it, so waiting
    // longer would not help.
    if (e.recvStored >= capacity) {
      g_debug("socklib_doRecvIndForReliable: Exceeded buffer limit for user sock id %ld.\n", long(e.dwLocal));
      return SOCK_IO_ERROR;
    }
    uint8_t* data = static_cast<uint8_t*>(fsm_msgData(e.pRecvIndMsgBuf)) + off;
    int n = readSocket(ctx, i, data + e.recvStored, capacity - e.recvStored, nullptr);
    if (n < 0) {
      if (n != SOCK_IO_AGAIN && n != SOCK_IO_EOF) g_debug("!OK sock ret: (%d)\n", n);
      return n;
    }
    e.recvStored += uint32_t(n);
    if (!e.pCompleteMsgCB) {
      MsgBuf* whole = e.pRecvIndMsgBuf;
      // The pointer is cleared before the buffer is handed over, so freeEntry cannot free a buffer
      // that belongs to the receiver.
      e.pRecvIndMsgBuf = nullptr;
      sendRecvInd(ctx, i, whole, e.recvStored, NET_RECV_PART_WHOLE, nullptr);
      e.recvStored = 0;
      continue;
    }
    uint32_t length;
    // Cuts complete messages off the front, each into a buffer of its own. With 300 bytes stored
    // and two messages of 120, two indications go out and 60 bytes move to the front, to be
    // completed by the next read.
    while (e.recvStored > 0 && (length = e.pCompleteMsgCB(data, e.recvStored)) > 0) {
      if (length > e.recvStored) {
        g_debug("socklib_doRecvIndForReliable: message length %u beyond the %u stored bytes on socket %ld\n",
                length, e.recvStored, long(i));
        return SOCK_IO_ERROR;
      }
      MsgBuf* one = newMsg(ctx, off + length);
      memcpy(static_cast<uint8_t*>(fsm_msgData(one)) + off, data, length);
      sendRecvInd(ctx, i, one, length, NET_RECV_PART_WHOLE, nullptr);
      // The two areas can overlap, so memmove is needed here.
      memmove(data, data + length, e.recvStored - length);
      e.recvStored -= length;
    }
    // An idle socket thus holds no large buffer. It also opens the way for a new receive offset,
    // which processSetSockOptsReq accepts only while no collecting buffer exists.
    if (e.recvStored == 0) {
      sys_freeBuf(e.pRecvIndMsgBuf);
      e.pRecvIndMsgBuf = nullptr;
    }
  }
}

// Size of the next datagram; -1 when none is waiting.
int pendingDatagram(GSocket* sock) {
  int fd = g_socket_get_fd(sock);
  int size = 0;
  if (ioctl(fd, FIONREAD, &size) == 0 && size > 0) return size;
  // FIONREAD cannot tell an empty datagram from none.
  char probe;
  // MSG_PEEK leaves the datagram in the queue and MSG_TRUNC returns its real length although one
  // byte is read. So 0 means an empty datagram, and -1 that none is waiting or the call failed.
  ssize_t r = recv(fd, &probe, sizeof probe, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
  return r < 0 ? -1 : int(r);
}

int doRecvIndForUnReliable(SocklibCtx* ctx, int i) {
  SockListEntry& s = slotOf(ctx, i);
  SockEntry& e = entryOf(ctx, i);
  const uint32_t off = e.wRecvOffset;
  // The most data that one message can carry behind its offset; larger datagrams are split further
  // down.
  const uint32_t piece = HUGEBUF - off;
  // Uses errno, so it has to be called before anything else can change it.
  // ErrorCount_shouldPrintError thins out repeated reports.
  const auto readError = [&](const char* path) {
    if (ErrorCount_shouldPrintError(&e.recvErr, errno))
      g_debug("socklib_doRecvIndForUnReliable: (%s) RecvFrom error on sock %ld/%ld/%d : %d, occurred %d times\n", path,
              long(e.dwLocal), long(i), g_socket_get_fd(s.sock), errno, e.recvErr.count);
  };
  for (;;) {
    NetAddr source;
    int size;
    // A plain datagram socket is read at once into the datagram buffer, which
    // holds any datagram: the read gives the size, one system call per datagram
    // where asking the size first took two (and two more to find none waiting).
    const bool inBigBuf = !e.ssl;
    if (inBigBuf) {
      size = readSocket(ctx, i, ctx->bigBuf, SOCKLIB_BIG_DATAGRAM, &source);
      // An empty queue is the normal end of the loop. A read error returns 0 too, so a datagram
      // socket stays open, for instance after the report that a former destination was
      // unreachable.
      if (size == SOCK_IO_AGAIN) return 0;
      if (size < 0) {
        readError("single");
        return 0;
      }
    } else if ((size = pendingDatagram(s.sock)) < 0) {
      return 0;
    }
    e.lastPendingSize = uint32_t(size);
    if (uint32_t(size) <= piece) {
      MsgBuf* buf = newMsg(ctx, off + uint32_t(size));
      uint8_t* data = static_cast<uint8_t*>(fsm_msgData(buf)) + off;
      int n = size;
      if (inBigBuf) {
        memcpy(data, ctx->bigBuf, uint32_t(size));
      } else if ((n = readSocket(ctx, i, data, uint32_t(size), &source)) < 0) {
        sys_freeBuf(buf);
        if (n == SOCK_IO_AGAIN) return SOCK_IO_AGAIN;
        readError("single");
        return 0;
      }
      // The check runs on the copy in the message, so relayed media can be sent on in the same
      // buffer with just a larger offset.
      if (e.turn.allocated || looksLikeStun(data, uint32_t(n))) {
        uint32_t innerOff = 0, innerLen = 0;
        Demux d = handleIncoming(ctx, i, data, uint32_t(n), &source, &innerOff, &innerLen);
        if (d == DEMUX_CONSUMED) {
          sys_freeBuf(buf);
          // Handling the STUN message may have closed the socket, in which case there is nothing
          // left to read from.
          if (slotOf(ctx, i).sock != s.sock || !s.sock) return 0;
          continue;
        }
        if (d == DEMUX_DELIVER) {
          sendRecvInd(ctx, i, buf, innerLen, NET_RECV_PART_WHOLE, &source, innerOff);
          continue;
        }
      }
      sendRecvInd(ctx, i, buf, uint32_t(n), NET_RECV_PART_WHOLE, &source);
      continue;
    }
    int n = size;
    if (!inBigBuf) {
      n = readSocket(ctx, i, ctx->bigBuf, SOCKLIB_BIG_DATAGRAM, &source);
      if (n < 0) {
        if (n == SOCK_IO_AGAIN) return SOCK_IO_AGAIN;
        readError("multi");
        return 0;
      }
      if (n != size) g_debug("socklib_doRecvIndForUnReliable: Recvd (%d) != available (%d)\n", n, size);
    }
    // Cuts a large datagram into numbered-off parts: with a piece of 1000, 2500 bytes go out as
    // FIRST with 1000, MIDDLE with 1000 and LAST with 500. This branch is for sizes above one
    // piece, so FIRST and LAST are separate messages. The source is repeated in each part.
    for (uint32_t done = 0; done < uint32_t(n);) {
      uint32_t len = std::min<uint32_t>(piece, uint32_t(n) - done);
      MsgBuf* buf = newMsg(ctx, off + len);
      memcpy(static_cast<uint8_t*>(fsm_msgData(buf)) + off, ctx->bigBuf + done, len);
      uint32_t part = done == 0 ? NET_RECV_PART_FIRST
                                : (done + len == uint32_t(n) ? NET_RECV_PART_LAST : NET_RECV_PART_MIDDLE);
      sendRecvInd(ctx, i, buf, len, part, &source);
      done += len;
    }
  }
}

// Datagrams taken in one readiness report at most: a busy port must not hold
// the loop from its other sockets and queued messages.
constexpr int kDatagramBurst = 16;
// After kBurstMisses bursts in a row whose second read found nothing (one
// datagram at a time, as an echo or a paced stream comes), kBurstRest reports
// take their one datagram without the read that would only say "none"; a
// datagram that came meanwhile is reported again, the watch being
// level-triggered. A stream whose reports often find more keeps its bursts.
constexpr uint8_t kBurstMisses = 4;
constexpr uint8_t kBurstRest = 8;

int readEvent(SocklibCtx* ctx, int i) {
  SockEntry& e = entryOf(ctx, i);
  if (e.readMode && e.eProto == NET_PROTO_UDP && !e.ssl) {
    // While each indication is answered at once, the datagrams already queued
    // are taken here: a poll and an epoll_wait less per datagram of a stream.
    // A datagram handled here (a STUN check or answer, 0) ends the burst: those
    // come one at a time, and the read after one finds nothing; a later one is
    // reported again, the watch being level-triggered.
    GSocket* sock = slotOf(ctx, i).sock;
    // sock is remembered because the reader may close the socket during the delivery, and the slot
    // could then be empty or hold another one.
    int r = doReadInd(ctx, i);
    // During a rest the report ends after its first datagram, and the count goes down by one.
    if (r > 0 && e.burstRest > 0) {
      --e.burstRest;
      return r;
    }
    for (int k = 1; k < kDatagramBurst && r > 0; ++k) {
      // An indication that was not answered at once leaves handlingInput set, and the buffer is
      // then still in use. The burst also stops when the socket has gone or has left read mode.
      if (slotOf(ctx, i).sock != sock || e.handlingInput || e.readMode == false) break;
      const int next = doReadInd(ctx, i);
      if (next == SOCK_IO_AGAIN) {
        // A miss counts only if the very second read found nothing. The fourth in a row sets
        // burstRest to 8. burstMisses stays at 4, so when those 8 reports are over, one further
        // miss starts the next rest, while a second read with a result sets the count back to 0.
        if (k == 1 && slotOf(ctx, i).sock == sock) {
          if (e.burstMisses < kBurstMisses) ++e.burstMisses;
          if (e.burstMisses == kBurstMisses) e.burstRest = kBurstRest;
        }
        break;
      }
      if (slotOf(ctx, i).sock == sock) e.burstMisses = 0;
      // Errors have to reach processSocketEvent, so r takes over the last result. An empty queue
      // is not passed on: the loop has ended above by then, and r still shows the earlier success.
      r = next;
    }
    return r;
  }
  // The remaining sockets go by mode first and then by protocol: with an input buffer to
  // NET_Read_Ind, without one to NET_Recv_Ind.
  if (e.readMode) return doReadInd(ctx, i);
  if (e.eProto == NET_PROTO_UDP) return doRecvIndForUnReliable(ctx, i);
  return doRecvIndForReliable(ctx, i);
}

// ---- writes ---------------------------------------------------------------------

int writeReliable(SocklibCtx* ctx, int i, const uint8_t* data, uint32_t len) {
  // Makes one attempt and may accept less than len; flushOutputQueue keeps the count and comes
  // back for the rest.
  SockEntry& e = entryOf(ctx, i);
  if (e.ssl) return KQSSL_write(e.ssl, data, int(len));
  GError* err = nullptr;
  gssize n = g_socket_send(slotOf(ctx, i).sock, reinterpret_cast<const gchar*>(data), len, nullptr, &err);
  if (n < 0) return mapGioError(err);
  return int(n);
}

// Data and length of a queued message.
void outputOf(MsgBuf* msg, const uint8_t** data, uint32_t* len, const NetAddr** dest) {
  // A write request points to memory of the requester, while a send request carries its bytes
  // behind its own header. The pointers given out for a send request and for dest lead into msg,
  // so they are valid only until it is freed.
  if (msg->signal == NET_Write_Req) {
    NET_WRITE_REQ* w = static_cast<NET_WRITE_REQ*>(fsm_msgData(msg));
    *data = w->data;
    *len = w->length;
    *dest = &w->dest;
  } else {
    NET_SEND_REQ* s = static_cast<NET_SEND_REQ*>(fsm_msgData(msg));
    *data = sockhandler_getSendData(msg) + s->params.dwOffset;
    *len = s->params.dwLength;
    *dest = &s->params.dest;
  }
}

// false: the socket was ended.
bool flushOutputQueue(SocklibCtx* ctx, int i) {
  SockListEntry& s = slotOf(ctx, i);
  SockEntry& e = entryOf(ctx, i);
  // Sends the queue in order and removes a message when it is finished. On a stream the head stays
  // in place while the socket is full, so messages do not overtake one another.
  while (e.outHead) {
    MsgBuf* msg = e.outHead;
    const uint8_t* data;
    uint32_t len;
    const NetAddr* dest;
    outputOf(msg, &data, &len, &dest);
    if (e.eProto != NET_PROTO_UDP) {
      // Until the TLS handshake is done, output waits in the queue; sslResult sets
      // KQNET_SOCK_WAIT_WRITE for it on success.
      if (e.handshaking) break;
      // Goes on behind what earlier rounds have written. A message without data is not written at
      // all and counts as finished.
      int n = len > e.iWrittenBytesOfCurrentBuffer
                  ? writeReliable(ctx, i, data + e.iWrittenBytesOfCurrentBuffer, len - e.iWrittenBytesOfCurrentBuffer)
                  : 0;
      if (n == SOCK_IO_AGAIN) break;
      if (n < 0) {
        g_warning("write failed: owner: %s/%d, %s/%d\n", specName(e.signalTask), int(e.signalTask.instance),
                  specName(e.inputTask), int(e.inputTask.instance));
        // Frees the entry with its queue, msg included, so the function has to leave at once. The
        // false tells the caller not to touch the socket again.
        sockException(ctx, i, NET_EXCPT_ERROR);
        return false;
      }
      // With 1000 bytes, 400 of them written before and 300 now, the count becomes 700 and the
      // message stays at the head until the socket is writable again.
      if (e.iWrittenBytesOfCurrentBuffer + uint32_t(n) < len) {
        e.iWrittenBytesOfCurrentBuffer += uint32_t(n);
        g_debug("%s: send dit not finish. %d / %d\n", "socklib_flushOutputQueue", int(e.iWrittenBytesOfCurrentBuffer),
                int(len));
        break;
      }
    } else {
      GError* err = nullptr;
      gssize n;
      // A set destination is used for this datagram; otherwise the socket has to be connected. If
      // no address object can be made, n is -1 without an err, which the error code below allows
      // for.
      if (NetAddr_isSet(dest)) {
        GSocketAddress* to = SOCKLIB_socketAddressFromNetAddr(dest);
        n = to ? g_socket_send_to(s.sock, to, reinterpret_cast<const gchar*>(data), len, nullptr, &err) : -1;
        if (to) g_object_unref(to);
      } else {
        n = g_socket_send(s.sock, reinterpret_cast<const gchar*>(data), len, nullptr, &err);
      }
      if (n < 0) {
        int code = err ? err->code : -1;
        if (err) g_error_free(err);
        // A failed datagram is logged and then leaves the queue like a sent one, so it cannot hold
        // up those behind it.
        if (ErrorCount_shouldPrintError(&e.sendErr, code))
          g_debug("socklib_processSendReq: SendTo error on sock %s/%ld/%ld/%p : %d, occured %d times\n",
                  specName(e.signalTask), long(e.dwLocal), long(i), static_cast<void*>(s.sock), code,
                  e.sendErr.count);
      }
    }
    // The message is unlinked before it is freed, and the written count goes back to 0 for the
    // next one.
    e.outHead = msg->next;
    msg->next = nullptr;
    e.iWrittenBytesOfCurrentBuffer = 0;
    // The confirmation tells the writer that its memory is no longer read. A NET_Send_Req brings
    // its own data and gets no confirmation.
    if (msg->signal == NET_Write_Req) sendIdOnly(ctx, NET_Write_Cnf, e.signalTask, e.dwLocal, e.dwGlobal);
    sys_freeBuf(msg);
  }
  // Writability is watched only while output is waiting, as a level-triggered watch on an idle
  // socket would fire without end.
  if (e.outHead) s.status |= KQNET_SOCK_WAIT_WRITE;
  else s.status &= ~KQNET_SOCK_WAIT_WRITE;
  return true;
}

// ---- connect, accept, events ------------------------------------------------------

void connectFailed(SocklibCtx* ctx, int i) {
  SockEntry& e = entryOf(ctx, i);
  destroySource(&e.connectTimeoutSource);
  // The rejection names the socket by the requester's dwLocal; the table index is not given out,
  // since the entry is freed in the next step. The message has to be built before that, as it
  // takes its values from the entry.
  sendConnectRej(ctx, e.signalTask, e.dwLocal, NET_GLOBAL_SOCKET_ID_UNDEF, NET_CONNECT_REJ_FAILED);
  closeAndFree(ctx, i);
}

void doPendingConnect(SocklibCtx* ctx, int i) {
  SockListEntry& s = slotOf(ctx, i);
  SockEntry& e = entryOf(ctx, i);
  // The attempt has been decided either way, so the timeout must not fire any more.
  destroySource(&e.connectTimeoutSource);
  GError* err = nullptr;
  // A refused or failed connect also reports the socket writable.
  if (!g_socket_check_connect_result(s.sock, &err)) {
    g_debug("socklib_doPendingConnect: connect failed: %s\n", err ? err->message : "");
    if (err) g_error_free(err);
    connectFailed(ctx, i);
    return;
  }
  NetAddr local;
  if (!localAddress(s.sock, &local)) {
    g_debug("socklib_doPendingConnect: Failed to get local addr: %s\n", "unreadable");
    connectFailed(ctx, i);
    return;
  }
  MsgBuf* buf = newMsg(ctx, sizeof(NET_CONNECT_CNF));
  NET_CONNECT_CNF* m = static_cast<NET_CONNECT_CNF*>(fsm_msgData(buf));
  // Here the requester learns dwGlobal, the table index that its later requests have to carry.
  m->id = NETId{e.dwLocal, e.dwGlobal};
  m->local = local;
  post(ctx, NET_Connect_Cnf, e.signalTask, buf);
  // The socket goes from connecting to reading. The epoll interest follows in updateWatch at the
  // end of processSocketEvent.
  s.status &= ~KQNET_SOCK_WAIT_CONNECT;
  s.status |= KQNET_SOCK_WAIT_READ;
}

gboolean connectTimedOut(gpointer data) {
  SockListEntry* s = static_cast<SockListEntry*>(data);
  SocklibCtx* ctx = s->ctx;
  SockEntry& e = entryOf(ctx, s->index);
  // The source is removed by the return value, so only the reference held here is dropped. The
  // pointer has to be cleared before closeAndFree, which would otherwise destroy and release the
  // source again.
  g_source_unref(e.connectTimeoutSource);
  e.connectTimeoutSource = nullptr;
  sendConnectRej(ctx, e.signalTask, e.dwLocal, NET_GLOBAL_SOCKET_ID_UNDEF, NET_CONNECT_REJ_TIMEOUT);
  closeAndFree(ctx, s->index);
  return G_SOURCE_REMOVE;
}

void doPendingAccept(SocklibCtx* ctx, int i) {
  SockListEntry& s = slotOf(ctx, i);
  SockEntry& l = entryOf(ctx, i);
  // Takes one connection per report; others that wait are reported again by the level-triggered
  // watch.
  GSocket* conn = g_socket_accept(s.sock, nullptr, nullptr);
  if (!conn) {
    g_debug("socklib_doPendingAccept: Failed to accept() socket on server sock %p\n", static_cast<void*>(s.sock));
    return;
  }
  // The new entry takes over tasks, protocol, callback and receive offset from the listener and is
  // marked as not a client, which later selects the server side of TLS. It has no dwLocal and no
  // input buffer until NET_Accept_Res brings them.
  int j = allocate(ctx, conn, NET_LOCAL_SOCKET_ID_UNDEF, l.signalTask, l.inputTask, l.eProto, false,
                   l.pCompleteMsgCB, 0, int32_t(l.wRecvOffset), nullptr, 0);
  if (j < 0) {
    g_debug("socklib_doPendingAccept: no free socket entry\n");
    dumpTable(ctx);
    g_socket_close(conn, nullptr);
    g_object_unref(conn);
    return;
  }
  MsgBuf* buf = newMsg(ctx, sizeof(NET_ACCEPT_IND));
  NET_ACCEPT_IND* m = static_cast<NET_ACCEPT_IND*>(fsm_msgData(buf));
  // The indication combines two sockets: dwLocal of the listener, so the receiver knows where the
  // connection came in, and dwGlobal of the new entry, to be used in the answer.
  m->id = NETId{l.dwLocal, uint32_t(j)};
  NetAddr_init(&m->remote);
  GSocketAddress* remote = g_socket_get_remote_address(conn, nullptr);
  if (remote) {
    SOCKLIB_netAddrFromSocketAndAddress(conn, remote, &m->remote);
    g_object_unref(remote);
  }
  localAddress(conn, &m->local);
  post(ctx, NET_Accept_Ind, l.signalTask, buf);
  g_socket_set_blocking(conn, FALSE);
  // Until the answer comes the entry is not watched, so arriving data stays in the kernel. The
  // flag also makes processAcceptRes and processAcceptRej refuse sockets that are not waiting for
  // them.
  entryOf(ctx, j).waitAcceptRes = true;
}

gboolean processSocketEvent(GSocket*, GIOCondition cond, gpointer data) {
  SockListEntry* s = static_cast<SockListEntry*>(data);
  SocklibCtx* ctx = s->ctx;
  const int i = s->index;
  SockEntry& e = entryOf(ctx, i);
  // Kept for the comparisons below: the steps can free the entry, and then neither e nor the
  // status may be used for this event any longer.
  GSocket* sock = s->sock;
  // Errors and hang-ups count as readable, so the read or accept call itself brings up the error
  // or the end of the stream.
  const unsigned any = G_IO_IN | G_IO_PRI | G_IO_ERR | G_IO_HUP | G_IO_NVAL;
  uint32_t ev = 0;
  if ((s->status & KQNET_SOCK_WAIT_ACCEPT) && (cond & any)) ev |= KQNET_SOCK_EVENT_ACCEPT;
  if ((s->status & KQNET_SOCK_WAIT_READ) && (cond & any)) ev |= KQNET_SOCK_EVENT_READ;
  // A connecting socket that reports neither writability nor urgent data has failed. Writable does
  // not mean success yet; doPendingConnect asks for the result.
  if (s->status & KQNET_SOCK_WAIT_CONNECT)
    ev |= (cond & (G_IO_OUT | G_IO_PRI)) ? KQNET_SOCK_EVENT_CONNECT : KQNET_SOCK_EVENT_CONNECT_ERR;
  if ((s->status & KQNET_SOCK_WAIT_WRITE) && (cond & (G_IO_PRI | G_IO_OUT | G_IO_ERR | G_IO_HUP | G_IO_NVAL)))
    ev |= KQNET_SOCK_EVENT_WRITE;
  if (!ev) softAssert(ctx, __LINE__, "event bits", long(cond));
  s->status |= ev;

  if (ev & KQNET_SOCK_EVENT_CONNECT) doPendingConnect(ctx, i);
  else if (ev & KQNET_SOCK_EVENT_CONNECT_ERR) connectFailed(ctx, i);
  if (s->sock != sock) return G_SOURCE_CONTINUE;

  // The handshake comes before the read, because the bytes on the wire still belong to it. If it
  // finishes here, the read below goes on in the same event and can pick up data that arrived
  // together with the last handshake message.
  if (e.handshaking && (ev & (KQNET_SOCK_EVENT_READ | KQNET_SOCK_EVENT_WRITE))) {
    sslContinue(ctx, i);
    if (s->sock != sock) return G_SOURCE_CONTINUE;
  }
  if ((ev & KQNET_SOCK_EVENT_READ) && !e.handshaking) {
    int r = readEvent(ctx, i);
    // 0 is a success too: a datagram that was consumed, or input that waits for the reader. An
    // empty socket is no error either. End of stream and real errors close the socket through
    // sockException.
    if (r >= 0 || r == SOCK_IO_AGAIN) {
      s->status &= ~KQNET_SOCK_EVENT_READ;
    } else if (r == SOCK_IO_EOF) {
      if (e.eProto == NET_PROTO_UDP)
        g_debug("socklib_processSocketEvent (I): Got EOF on non-reliable socket (%ld/%p) ?!?!\n", long(i),
                static_cast<void*>(sock));
      sockException(ctx, i, NET_EXCPT_END_OF_STREAM);
    } else if (r == SOCK_IO_ERROR) {
      sockException(ctx, i, NET_EXCPT_ERROR);
    } else {
      g_debug("Unknown socket RecvInd error code: %d\n", r);
    }
    if (s->sock != sock) return G_SOURCE_CONTINUE;
  }
  // A false result means that the socket was ended during the flush, so neither status nor watch
  // may be touched.
  if ((ev & KQNET_SOCK_EVENT_WRITE) && !flushOutputQueue(ctx, i)) return G_SOURCE_CONTINUE;
  if (ev & KQNET_SOCK_EVENT_ACCEPT) doPendingAccept(ctx, i);
  // Clears the event bits that were added for this round; the WAIT bits changed by the steps are
  // then turned into a new epoll interest.
  s->status &= ~KQNET_SOCK_DRIVER_STATUS_FLAGS;
  if (s->sock == sock) updateWatch(ctx, i);
  return G_SOURCE_CONTINUE;
}

// ---- TLS ------------------------------------------------------------------------

gboolean handshakeTimedOut(gpointer data) {
  SockListEntry* s = static_cast<SockListEntry*>(data);
  SocklibCtx* ctx = s->ctx;
  SockEntry& e = entryOf(ctx, s->index);
  // As in connectTimedOut, the return value removes the source, so only the own reference is
  // dropped and the pointer cleared.
  g_source_unref(e.handshakeTimer);
  e.handshakeTimer = nullptr;
  s->status &= ~KQNET_SOCK_WAIT_SSL;
  e.handshaking = false;
  sendSslRej(ctx, e.signalTask, NETId{e.dwLocal, e.dwGlobal}, NET_SSL_REJ_TIMEOUT);
  return G_SOURCE_REMOVE;
}

// Both the start of a handshake and its continuation end here, so one place decides between
// waiting, rejecting and confirming.
void sslResult(SocklibCtx* ctx, int i, int r) {
  SockListEntry& s = slotOf(ctx, i);
  SockEntry& e = entryOf(ctx, i);
  const NETId id{e.dwLocal, e.dwGlobal};
  if (r == KQSSL_HS_IN_PROGRESS) {
    KQSSL_debugPrint("Handshake still in progress\n");
    e.handshaking = true;
    // KQNET_SOCK_WAIT_SSL marks that the timer is already running. Later rounds leave it alone, so
    // the limit covers the whole handshake and is not extended by a peer that sends a little at a
    // time.
    if (!(s.status & KQNET_SOCK_WAIT_SSL)) {
      s.status |= KQNET_SOCK_WAIT_SSL;
      destroySource(&e.handshakeTimer);
      e.handshakeTimer = g_timeout_source_new(SOCKLIB_SSL_HANDSHAKE_MS);
      g_source_set_callback(e.handshakeTimer, handshakeTimedOut, &s, nullptr);
      g_source_attach(e.handshakeTimer, ctx->mainCtx);
    }
    // The handshake goes on when the socket is readable.
    if (!(s.status & KQNET_SOCK_WAIT_READ)) s.status |= KQNET_SOCK_WAIT_READ;
    watchAdd(ctx, i);
    updateWatch(ctx, i);
    return;
  }
  e.handshaking = false;
  s.status &= ~KQNET_SOCK_WAIT_SSL;
  destroySource(&e.handshakeTimer);
  if (r != KQSSL_HS_DONE) {
    KQSSL_debugPrint("SSL handshake failed\n");
    // takeSocket reads the pointer and takes its reference under this lock, so the pointer is
    // cleared under it before SSL_free drops the entry's reference. A sender that already has one
    // keeps the object alive until it is done.
    pthread_mutex_lock(&ctx->tableLock);
    SSL* ssl = e.ssl;
    e.ssl = nullptr;
    pthread_mutex_unlock(&ctx->tableLock);
    SSL_free(ssl);
    sendSslRej(ctx, e.signalTask, id, NET_SSL_REJ_HANDSHAKE);
    return;
  }
  KQSSL_debugPrint("SSL handshake succeeded\n");
  bool verified;
  // What verified means depends on the side: a client with a peerName has matched that name, a
  // client without one reports 0, and a server reports what KQSSL_peerVerified says. A wrong name
  // gives a rejection instead of a confirmation.
  if (e.bClient && e.peerName[0]) {
    if (!KQSSL_checkPeerName(e.ssl, e.peerName)) {
      sendSslRej(ctx, e.signalTask, id, NET_SSL_REJ_PEER_NAME);
      return;
    }
    verified = true;
  } else if (e.bClient) {
    verified = false;
  } else {
    verified = KQSSL_peerVerified(e.ssl);
  }
  MsgBuf* buf = newMsg(ctx, sizeof(NET_SSL_CNF));
  NET_SSL_CNF* m = static_cast<NET_SSL_CNF*>(fsm_msgData(buf));
  m->id = id;
  m->verified = verified ? 1 : 0;
  KQSSL_cipherName(e.ssl, m->cipher, sizeof m->cipher);
  post(ctx, NET_Ssl_Cnf, e.signalTask, buf);
  // Output queued during the handshake can go now.
  if (e.outHead) s.status |= KQNET_SOCK_WAIT_WRITE;
  updateWatch(ctx, i);
}

void sslContinue(SocklibCtx* ctx, int i) {
  SockEntry& e = entryOf(ctx, i);
  KQSSL_debugPrint("SSL handshake continuing\n");
  // The last argument is true for the server side, as in KQSSL_startHandshake.
  sslResult(ctx, i, KQSSL_continueHandshake(e.ssl, !e.bClient));
}

bool fileExists(const char* path) { return path[0] && g_file_test(path, G_FILE_TEST_IS_REGULAR); }

void processSslReq(SocklibCtx* ctx, MsgBuf* msg, FsmAddr requester) {
  NET_SSL_REQ* req = static_cast<NET_SSL_REQ*>(fsm_msgData(msg));
  int i = findByUserId(ctx, req->id.dwGlobal, requester);
  if (i < 0) {
    sendSslRej(ctx, requester, req->id, NET_SSL_REJ_NO_SOCKET);
    return;
  }
  SockListEntry& s = slotOf(ctx, i);
  SockEntry& e = entryOf(ctx, i);
  const NETId id{e.dwLocal, e.dwGlobal};
  // TLS can be put on a TCP socket that has neither a session nor a context yet. The context stays
  // in the entry after a failed handshake, so a second request on that socket is refused.
  if (e.ssl || e.sslCtx || e.eProto != NET_PROTO_TCP) {
    g_debug("socklib_processSslReq: socket %ld is not a plain stream socket\n", long(i));
    sendSslRej(ctx, e.signalTask, id, NET_SSL_REJ_CONTEXT);
    return;
  }
  SSL_CTX* sslCtx = nullptr;
  if (!KQSSL_init(e.bClient ? KQSSL_CLIENT : KQSSL_SERVER, &sslCtx)) {
    g_debug(e.bClient ? "socklib_processSslReq: Failed to initialise TLS context (client)\n"
                      : "socklib_processSslReq: Failed to initialise TLS context (!client)\n");
    sendSslRej(ctx, e.signalTask, id, NET_SSL_REJ_CONTEXT);
    return;
  }
  // The strings come from a message, so the last byte of each field is set to zero before they are
  // read as C strings.
  req->cipherList[sizeof req->cipherList - 1] = '\0';
  req->peerName[sizeof req->peerName - 1] = '\0';
  req->caFile[sizeof req->caFile - 1] = '\0';
  req->keyFile[sizeof req->keyFile - 1] = '\0';
  req->certFile[sizeof req->certFile - 1] = '\0';
  req->keyPassword[sizeof req->keyPassword - 1] = '\0';
  if (req->cipherList[0] && !KQSSL_setCipherList(sslCtx, req->cipherList)) {
    g_debug("socklib_processSslReq: KQSSL_setCipherList failure %s\n", req->cipherList);
    // Until the entry takes it over further down, the context belongs to this function, so each
    // early return has to free it.
    KQSSL_freeContext(sslCtx);
    sendSslRej(ctx, e.signalTask, id, NET_SSL_REJ_CONTEXT);
    return;
  }
  if (!KQSSL_setDefaultDHParams(sslCtx)) {
    g_debug("socklib_processSslReq: KQSSL_setTmpDHParams failure\n");
    KQSSL_freeContext(sslCtx);
    sendSslRej(ctx, e.signalTask, id, NET_SSL_REJ_CONTEXT);
    return;
  }
  // The name is copied to the entry because sslResult may need it many events later, when this
  // message has long been freed.
  g_strlcpy(e.peerName, req->peerName, sizeof e.peerName);
  if (fileExists(req->caFile)) KQSSL_loadVerifyLocations(sslCtx, req->caFile);
  if (e.bClient) KQSSL_setVerifyClient(sslCtx, req->verify != 0);
  else KQSSL_setVerifyServer(sslCtx, req->verify != 0);
  // A name with the secmod prefix is not a file, so it skips the file test and goes to the loader.
  // A key or certificate that cannot be loaded is logged, and the handshake is tried all the same.
  if (fileExists(req->keyFile) || g_str_has_prefix(req->keyFile, "secmod://"))
    if (!KQSSL_loadPrivateKeys(sslCtx, req->keyFile, req->keyPassword[0] ? req->keyPassword : nullptr))
      g_debug("socklib_processSslReq: private key %s not loaded\n", req->keyFile);
  if (fileExists(req->certFile) || g_str_has_prefix(req->certFile, "secmod://"))
    if (!KQSSL_loadServerCertificate(sslCtx, req->certFile))
      g_debug("socklib_processSslReq: certificate %s not loaded\n", req->certFile);
  KQSSL_debugPrint("SSL handshake starting\n");
  SSL* ssl = nullptr;
  int r = KQSSL_startHandshake(&ssl, g_socket_get_fd(s.sock), sslCtx, !e.bClient);
  // Session and context enter the entry together under the lock that takeSocket uses, and before
  // sslResult, which works on e.ssl.
  pthread_mutex_lock(&ctx->tableLock);
  e.sslCtx = sslCtx;
  e.ssl = ssl;
  pthread_mutex_unlock(&ctx->tableLock);
  sslResult(ctx, i, r);
}

// ---- requests -------------------------------------------------------------------

void processConnectReq(SocklibCtx* ctx, MsgBuf* msg, FsmAddr requester) {
  NET_CONNECT_REQ* req = static_cast<NET_CONNECT_REQ*>(fsm_msgData(msg));
  const NetAddr& a = req->addr;
  GSocketFamily family = a.type == NET_ADDR_TYPE_IPV4   ? G_SOCKET_FAMILY_IPV4
                         : a.type == NET_ADDR_TYPE_IPV6 ? G_SOCKET_FAMILY_IPV6
                                                        : G_SOCKET_FAMILY_INVALID;
  // Family and protocol have to be known before a socket can be made. There is no entry yet at
  // this point, so the rejection goes to the requester with the dwLocal of its request.
  if (family == G_SOCKET_FAMILY_INVALID || (a.protocol != NET_PROTO_TCP && a.protocol != NET_PROTO_UDP)) {
    g_debug("socklib_processConnectReq: address without IP type or protocol\n");
    sendConnectRej(ctx, requester, req->id.dwLocal, NET_GLOBAL_SOCKET_ID_UNDEF, NET_CONNECT_REJ_FAILED);
    return;
  }
  bool tcp = a.protocol == NET_PROTO_TCP;
  GError* err = nullptr;
  GSocket* sock = g_socket_new(family, tcp ? G_SOCKET_TYPE_STREAM : G_SOCKET_TYPE_DATAGRAM,
                               tcp ? G_SOCKET_PROTOCOL_TCP : G_SOCKET_PROTOCOL_UDP, &err);
  bool ok = sock != nullptr;
  const SockOpts& o = req->opts;
  if (ok) {
    // Set before connecting: on a non-blocking socket g_socket_connect returns at once with
    // G_IO_ERROR_PENDING, and the result follows as an event.
    g_socket_set_blocking(sock, o.blocking != 0);
    int fd = g_socket_get_fd(sock);
    // A size of 0 leaves the system's default in place.
    if (o.recvBufSize) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.recvBufSize, sizeof o.recvBufSize);
    if (o.sendBufSize) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &o.sendBufSize, sizeof o.sendBufSize);
  }
  if (ok && req->connect) {
    if (NetAddr_isSet(&o.bindAddr)) {
      GSocketAddress* bindTo = SOCKLIB_socketAddressFromNetAddr(&o.bindAddr);
      // err may be set by the bind, and then ok is false and the connect below is skipped, so err
      // is not filled twice.
      ok = bindTo && g_socket_bind(sock, bindTo, o.reuseAddr != 0, &err);
      if (bindTo) g_object_unref(bindTo);
    }
    if (ok) {
      GSocketAddress* to = SOCKLIB_socketAddressFromNetAddr(&a);
      // Pending counts as success here; KQNET_SOCK_WAIT_CONNECT then makes the event handler pick
      // up the result.
      ok = to && (g_socket_connect(sock, to, nullptr, &err) || g_error_matches(err, G_IO_ERROR, G_IO_ERROR_PENDING));
      if (to) g_object_unref(to);
    }
  } else if (ok) {
    GSocketAddress* at = SOCKLIB_socketAddressFromNetAddr(&a);
    // A listen request binds to the address; a datagram socket is ready with that, while a stream
    // socket also has to listen.
    ok = at && g_socket_bind(sock, at, o.reuseAddr != 0, &err);
    if (at) g_object_unref(at);
    if (ok && tcp) ok = g_socket_listen(sock, &err);
  }
  // err can be set although all went well, namely for a pending connect, so it is freed in both
  // cases but logged only on failure.
  if (err) {
    if (!ok) g_debug("socklib_processConnectReq: %s\n", err->message);
    g_error_free(err);
  }
  if (!ok) {
    if (sock) {
      g_socket_close(sock, nullptr);
      g_object_unref(sock);
    }
    sendConnectRej(ctx, requester, req->id.dwLocal, NET_GLOBAL_SOCKET_ID_UNDEF, NET_CONNECT_REJ_FAILED);
    return;
  }
  // Data goes to the input task of the options if there is one, otherwise to the requester.
  // Signals go to the requester.
  FsmAddr input = addrSet(o.inputTask) ? o.inputTask : requester;
  int i = allocate(ctx, sock, req->id.dwLocal, requester, input, a.protocol, req->connect != 0, o.msgLenCb,
                   req->connect ? req->timeoutSec : 0, o.recvOffset, o.inputBuffer, o.nso_buflen);
  if (i < 0) {
    g_debug("socklib_processConnectReq: no free socket entry\n");
    dumpTable(ctx);
    // allocate did not take the socket over, so it is closed and released here.
    g_socket_close(sock, nullptr);
    g_object_unref(sock);
    sendConnectRej(ctx, requester, req->id.dwLocal, NET_GLOBAL_SOCKET_ID_UNDEF, NET_CONNECT_REJ_NO_ENTRY);
    return;
  }
  SockListEntry& s = slotOf(ctx, i);
  SockEntry& e = entryOf(ctx, i);
  e.stunAnswersToReader = o.stunAnswersToReader != 0;
  // updateWatch at the end ignores slots outside the watched list, so the slot is added first.
  watchAdd(ctx, i);
  if (req->connect) {
    s.status |= KQNET_SOCK_WAIT_CONNECT;
    if (req->timeoutSec) {
      // The request gives seconds and GLib wants milliseconds: 30 becomes 30000. The slot is
      // passed as callback data, which works because the table is not moved while the library
      // runs. A timeout of 0 starts no timer.
      e.connectTimeoutSource = g_timeout_source_new(req->timeoutSec * 1000u);
      g_source_set_callback(e.connectTimeoutSource, connectTimedOut, &s, nullptr);
      g_source_attach(e.connectTimeoutSource, ctx->mainCtx);
    }
  } else {
    // A bound socket is ready at once, so it is confirmed here without waiting for an event. The
    // local address is read back from the socket and so shows the port that the system picked if
    // the request asked for port 0.
    MsgBuf* buf = newMsg(ctx, sizeof(NET_CONNECT_CNF));
    NET_CONNECT_CNF* m = static_cast<NET_CONNECT_CNF*>(fsm_msgData(buf));
    m->id = NETId{e.dwLocal, e.dwGlobal};
    localAddress(sock, &m->local);
    post(ctx, NET_Connect_Cnf, e.signalTask, buf);
    s.status |= tcp ? KQNET_SOCK_WAIT_ACCEPT : KQNET_SOCK_WAIT_READ;
  }
  updateWatch(ctx, i);
}

void processCloseReq(SocklibCtx* ctx, MsgBuf* msg, FsmAddr requester) {
  NET_ID_ONLY* req = static_cast<NET_ID_ONLY*>(fsm_msgData(msg));
  // The close names the socket by dwLocal, which is unique at most within one task, so species and
  // instance of the signal task have to match too. The first match is closed and the search ends.
  for (int i = 0; i < ctx->map.iMaxEntries; ++i) {
    SockEntry& e = entryOf(ctx, i);
    if (!slotOf(ctx, i).sock || e.dwLocal != req->id.dwLocal || e.signalTask.specId != requester.specId ||
        e.signalTask.instance != requester.instance)
      continue;
    // Sent before the entry is freed, as ids and task are taken from it.
    sendIdOnly(ctx, NET_Close_Cnf, e.signalTask, e.dwLocal, e.dwGlobal);
    closeAndFree(ctx, i);
    return;
  }
}

// Returns true when the message was queued (the library keeps it).
bool processSendReq(SocklibCtx* ctx, MsgBuf* msg, FsmAddr requester) {
  NET_SEND_REQ* req = static_cast<NET_SEND_REQ*>(fsm_msgData(msg));
  // A message too short for the header has no id to read, so the undefined one is used and the
  // lookup below is meant to refuse it.
  uint32_t id = msg->len >= sizeof(NET_SEND_REQ) ? req->id.dwGlobal : NET_GLOBAL_SOCKET_ID_UNDEF;
  if (id >= uint32_t(ctx->map.iMaxEntries) || !slotOf(ctx, int(id)).sock) {
    g_debug("socklib_processSendReq: Unable to find GSocket for socketid %ld (sender: %s-%d)\n", long(int32_t(id)),
            specName(requester), int(requester.instance));
    return false;
  }
  // The sum is built in 64 bits: offset 4294967295 plus length 1 would wrap to 0 in 32 bits and
  // pass the test. The check also keeps the flush from reading beyond the message.
  uint64_t need = uint64_t(req->params.dwOffset) + req->params.dwLength + sizeof(NET_SEND_REQ);
  if (need > msg->len) {
    g_debug("NETSendReq(pMsg)->Params.dwOffset(%d) + NETSendReq(pMsg)->Params.dwLength(%d) + sizeof "
            "(NET_SEND_REQ_PARAMS)(%d) > pMsg->BodyLastB(%d) !!!!!\nTrowing message - trying to move on...\n",
            int(req->params.dwOffset), int(req->params.dwLength), int(sizeof(NET_SEND_REQ)), int(msg->len));
    return false;
  }
  int i = findByUserId(ctx, id, requester);
  if (i < 0) {
    g_debug("socklib_processSendReq: %s-%i no longer owns GSocket %p\n", specName(requester), int(requester.instance),
            static_cast<void*>(slotOf(ctx, int(id)).sock));
    return false;
  }
  // The queue owns the message now, and the flush may already free it. So msg must not be used
  // after this, and true is returned even if the socket was ended, to keep SOCKLIB_processMessage
  // from freeing it again.
  msgList_append(&entryOf(ctx, i).outHead, msg);
  if (flushOutputQueue(ctx, i)) updateWatch(ctx, i);
  return true;
}

bool processWriteReq(SocklibCtx* ctx, MsgBuf* msg, FsmAddr requester) {
  NET_WRITE_REQ* req = static_cast<NET_WRITE_REQ*>(fsm_msgData(msg));
  int i = findByUserId(ctx, req->id.dwGlobal, requester);
  if (i < 0) {
    sendIdOnly(ctx, NET_Write_Rej, requester, req->id.dwLocal, req->id.dwGlobal);
    return false;
  }
  SockEntry& e = entryOf(ctx, i);
  req->id.dwLocal = e.dwLocal;
  // One write per socket may be open at a time; the next has to wait for NET_Write_Cnf. Send
  // requests in the queue do not count.
  if (msgList_countSignal(&e.outHead, NET_Write_Req) > 0) {
    g_debug("Already pending for socket written to from %s-%d\n", specName(requester), int(requester.instance));
    sendIdOnly(ctx, NET_Write_Rej, requester, e.dwLocal, e.dwGlobal);
    return false;
  }
  // outputOf and flushOutputQueue look at the signal to tell a write from a send, so it has to be
  // right before the message is queued.
  msg->signal = NET_Write_Req;
  msgList_append(&e.outHead, msg);
  if (flushOutputQueue(ctx, i)) updateWatch(ctx, i);
  return true;
}

void processReadRes(SocklibCtx* ctx, MsgBuf* msg, FsmAddr requester) {
  NET_ID_ONLY* req = static_cast<NET_ID_ONLY*>(fsm_msgData(msg));
  uint32_t id = req->id.dwGlobal;
  if (id >= uint32_t(ctx->map.iMaxEntries) || !slotOf(ctx, int(id)).sock) {
    g_debug("socklib_processReadRes: Could not find sys id for %ld from %s/%d\n", long(int32_t(id)),
            specName(requester), int(requester.instance));
    return;
  }
  int i = findByUserId(ctx, id, requester);
  if (i < 0) {
    g_debug("socklib_processReadRes: Could not find user id %ld from %s/%d\n", long(int32_t(id)),
            specName(requester), int(requester.instance));
    return;
  }
  SockListEntry& s = slotOf(ctx, i);
  SockEntry& e = entryOf(ctx, i);
  // An answer without an open indication is ignored, and the count is set back to 0, so that it
  // cannot cancel a later one.
  if (--e.readResPending < 0) {
    g_debug("processReadRes: ignoring ReadRes for socket %ld\n", long(i));
    e.readResPending = 0;
    return;
  }
  // The indicated message is consumed.
  uint32_t done = std::min(e.lastIndLen, e.input.wStored);
  memmove(e.input.buf, e.input.buf + done, e.input.wStored - done);
  e.input.wStored -= done;
  e.lastIndLen = 0;
  // The rest may already hold a complete message. It is indicated without reading the socket,
  // which might not report again for bytes that have left the kernel. handlingInput stays set in
  // that case.
  if (e.input.wStored > 0 && e.pCompleteMsgCB) {
    uint32_t length = e.pCompleteMsgCB(e.input.buf, e.input.wStored);
    if (length > e.input.wStored) {
      sockException(ctx, i, NET_EXCPT_ERROR);
      return;
    }
    if (length > 0) {
      sendReadInd(ctx, i, length, nullptr);
      return;
    }
  }
  if (e.deferredFree) {
    if (e.readResPending == 0) freeEntry(ctx, i);
    return;
  }
  e.handlingInput = false;
  s.status |= KQNET_SOCK_WAIT_READ;
  GSocket* sock = s.sock;
  // Answered inside the socket event: a datagram socket's watch stays armed
  // and reports the next datagram, so no read that would only say "none".
  // (A stream may hold decrypted bytes its descriptor no longer shows.)
  if (e.deliveringNow && e.eProto == NET_PROTO_UDP && !e.ssl) {
    updateWatch(ctx, i);
    return;
  }
  // Reads at once instead of waiting for epoll, and an end or error is handled as in
  // processSocketEvent.
  int r = doReadInd(ctx, i);
  if (r == SOCK_IO_EOF) sockException(ctx, i, NET_EXCPT_END_OF_STREAM);
  else if (r == SOCK_IO_ERROR) sockException(ctx, i, NET_EXCPT_ERROR);
  // sockException may have freed the slot, so the watch is renewed only if it still holds the same
  // socket.
  if (s.sock == sock) updateWatch(ctx, i);
}

void processAcceptRes(SocklibCtx* ctx, MsgBuf* msg, FsmAddr requester) {
  NET_ACCEPT_RES* req = static_cast<NET_ACCEPT_RES*>(fsm_msgData(msg));
  int i = findByUserId(ctx, req->id.dwGlobal, requester);
  if (i < 0 || !entryOf(ctx, i).waitAcceptRes) {
    g_debug("socklib_processAcceptRes: Invalid socket id %ld\n", long(int32_t(req->id.dwGlobal)));
    return;
  }
  SockEntry& e = entryOf(ctx, i);
  const SockOpts& o = req->opts;
  // Both buffer and size are needed for read mode; otherwise the socket stays with NET_Recv_Ind.
  if (o.inputBuffer && o.nso_buflen) {
    e.readMode = true;
    e.input = SockInputBuffer{o.inputBuffer, o.nso_buflen, 0};
  }
  // Only values that are set replace those taken over from the listener.
  if (addrSet(o.signalTask)) e.signalTask = o.signalTask;
  if (addrSet(o.inputTask)) e.inputTask = o.inputTask;
  if (o.msgLenCb) e.pCompleteMsgCB = o.msgLenCb;
  e.dwLocal = req->id.dwLocal;
  e.waitAcceptRes = false;
  // Watching starts here, so data that came in since the accept is reported now.
  slotOf(ctx, i).status |= KQNET_SOCK_WAIT_READ;
  watchAdd(ctx, i);
  updateWatch(ctx, i);
}

void processAcceptRej(SocklibCtx* ctx, MsgBuf* msg, FsmAddr requester) {
  NET_ID_ONLY* req = static_cast<NET_ID_ONLY*>(fsm_msgData(msg));
  int i = findByUserId(ctx, req->id.dwGlobal, requester);
  if (i < 0 || !entryOf(ctx, i).waitAcceptRes) {
    g_debug("socklib_processAcceptRej: Invalid socket id %ld\n", long(int32_t(req->id.dwGlobal)));
    return;
  }
  // The connection was not wanted: the entry is freed and the peer sees the connection end.
  closeAndFree(ctx, i);
}

void processSetSockOptsReq(SocklibCtx* ctx, MsgBuf* msg, FsmAddr requester, bool stackOnly) {
  NET_SETSOCKOPTS_REQ* req = static_cast<NET_SETSOCKOPTS_REQ*>(fsm_msgData(msg));
  uint32_t id = req->id.dwGlobal;
  if (id >= uint32_t(ctx->map.iMaxEntries) || !slotOf(ctx, int(id)).sock) {
    sendIdOnly(ctx, NET_SetSockOpts_Rej, requester, req->id.dwLocal, req->id.dwGlobal);
    return;
  }
  SockEntry& e = entryOf(ctx, int(id));
  const SockOpts& o = req->opts;
  if (o.recvOffset != -1) {
    uint32_t off = o.recvOffset < int32_t(SOCKLIB_RECV_OFFSET) ? SOCKLIB_RECV_OFFSET : uint32_t(o.recvOffset);
    if (off > HUGEBUF / 2 - 1) off = HUGEBUF / 2 - 1;
    // A collecting buffer holds data at the old offset, so the offset is left as it is while one
    // exists.
    if (!e.pRecvIndMsgBuf) e.wRecvOffset = off;
  }
  if (!stackOnly) {
    // No buffer means leaving read mode; the old one is forgotten, together with bytes still
    // stored in it.
    if (!o.inputBuffer) {
      e.readMode = false;
      e.input = SockInputBuffer{};
    } else if (e.readMode) {
      // The new buffer has to be at least as large as the old one, so that the stored bytes fit.
      // They are copied over, and an incomplete message can go on growing in the new memory.
      if (o.nso_buflen >= e.input.wSize) {
        memcpy(o.inputBuffer, e.input.buf, e.input.wStored);
        e.input.buf = o.inputBuffer;
        e.input.wSize = o.nso_buflen;
      } else {
        g_debug("socklib_processSetSockOptsReq: new input buffer smaller than the current one\n");
      }
    } else {
      e.readMode = true;
      e.input = SockInputBuffer{o.inputBuffer, o.nso_buflen, 0};
    }
    if (addrSet(o.signalTask)) e.signalTask = o.signalTask;
    if (addrSet(o.inputTask)) e.inputTask = o.inputTask;
    // The callback is replaced even by null, unlike in processAcceptRes, where null keeps the old
    // one.
    e.pCompleteMsgCB = o.msgLenCb;
    e.dwLocal = req->id.dwLocal;
  }
  sendIdOnly(ctx, NET_SetSockOpts_Cnf, requester, e.dwLocal, e.dwGlobal);
}

}  // namespace

// Thins out repeated errors: with the same code, the occurrences 1, 4, 16 and 64 are printed, as
// the threshold grows fourfold with each print. Another code starts over and is printed at once.
bool ErrorCount_shouldPrintError(ErrorCount* e, int code) {
  if (code != e->lastCode) {
    e->lastCode = code;
    e->count = 0;
    e->threshold = 1;
  }
  ++e->count;
  if (e->count < e->threshold) return false;
  e->threshold *= 4;
  return true;
}

// The caller owns the result and has to unref it. Null means that there is no IP address. A
// missing port, reported as a negative number, becomes 0.
GSocketAddress* SOCKLIB_socketAddressFromNetAddr(const NetAddr* a) {
  if (!a || (a->type != NET_ADDR_TYPE_IPV4 && a->type != NET_ADDR_TYPE_IPV6)) return nullptr;
  GInetAddress* ip = g_inet_address_new_from_bytes(
      a->addr, a->type == NET_ADDR_TYPE_IPV4 ? G_SOCKET_FAMILY_IPV4 : G_SOCKET_FAMILY_IPV6);
  int port = NetAddr_getPort(a);
  GSocketAddress* out = g_inet_socket_address_new(ip, port < 0 ? 0 : guint16(port));
  g_object_unref(ip);
  return out;
}

// out stays unset if the address is not an IP address. The protocol is not part of the address, so
// it comes from the socket. The GInetAddress is borrowed from the address object and is not
// released here.
void SOCKLIB_netAddrFromSocketAndAddress(GSocket* sock, GSocketAddress* address, NetAddr* out) {
  NetAddr_init(out);
  if (!G_IS_INET_SOCKET_ADDRESS(address)) return;
  GInetSocketAddress* inet = G_INET_SOCKET_ADDRESS(address);
  GInetAddress* ip = g_inet_socket_address_get_address(inet);
  const guint8* bytes = g_inet_address_to_bytes(ip);
  int type = g_inet_address_get_family(ip) == G_SOCKET_FAMILY_IPV4 ? NET_ADDR_TYPE_IPV4 : NET_ADDR_TYPE_IPV6;
  NetAddr_initFromByteArray(out, type, bytes);
  NetAddr_setIpPort(out, g_inet_socket_address_get_port(inet));
  NetAddr_setProto(out, g_socket_get_protocol(sock) == G_SOCKET_PROTOCOL_TCP ? NET_PROTO_TCP : NET_PROTO_UDP);
}

void SOCKLIB_init(SocklibCtx* ctx, int entries, FsmTask* owner) {
  memset(ctx, 0, sizeof *ctx);
  // A count that is not positive or is too large becomes the maximum.
  if (entries <= 0 || entries > SOCKLIB_MAX_ENTRIES) entries = SOCKLIB_MAX_ENTRIES;
  ctx->owner = owner->self;
  ctx->glob = owner->globData;
  ctx->mainCtx = fsm_getMainContext(owner);
  // One buffer serves all sockets of the context for large datagram reads. That works because
  // reads run one at a time on the loop thread and the data is copied out before the next one.
  ctx->bigBuf = static_cast<uint8_t*>(g_malloc(SOCKLIB_BIG_DATAGRAM));
  pthread_mutex_init(&ctx->tableLock, nullptr);
  ctx->epollFd = epoll_create1(EPOLL_CLOEXEC);
  // g_error ends the program, so the code below can count on a valid descriptor.
  if (ctx->epollFd < 0) g_error("socklib: epoll_create1: %s", g_strerror(errno));
  ctx->epollSource = g_source_new(&g_epollFuncs, sizeof(EpollSource));
  reinterpret_cast<EpollSource*>(ctx->epollSource)->ctx = ctx;
  // An epoll descriptor is itself readable when one of its sockets is ready, so the loop polls
  // this one descriptor, however many sockets are open.
  g_source_add_unix_fd(ctx->epollSource, ctx->epollFd, G_IO_IN);
  g_source_set_name(ctx->epollSource, "socklib sockets");
  // GLib blocks a source that may not recurse for each dispatch, taking its
  // descriptor out of the poll set and back, a wake-up of the loop each way.
  // Nothing here runs the loop from inside a socket event.
  g_source_set_can_recurse(ctx->epollSource, TRUE);
  g_source_attach(ctx->epollSource, ctx->mainCtx);
  ctx->map.iMaxEntries = entries;
  ctx->map.entries = static_cast<SockEntry*>(g_malloc0(sizeof(SockEntry) * size_t(entries)));
  ctx->map.slots = static_cast<SockListEntry*>(g_malloc0(sizeof(SockListEntry) * size_t(entries)));
  for (int i = 0; i < entries; ++i) {
    resetEntry(ctx->map.entries[i], i);
    // Timer and event callbacks get just the slot pointer, so the slot holds the way back to its
    // index and its context.
    ctx->map.slots[i].index = i;
    ctx->map.slots[i].ctx = ctx;
  }
}

void SOCKLIB_destroy(SocklibCtx* ctx) {
  // A second call finds no table and returns.
  if (!ctx->map.entries) return;
  for (int i = 0; i < ctx->map.iMaxEntries; ++i) {
    if (!ctx->map.slots[i].sock) continue;
    // Nobody will answer open indications any more, so the count is cleared to make freeEntry
    // release the slot now.
    ctx->map.entries[i].readResPending = 0;
    freeEntry(ctx, i);
  }
  // The source and the descriptor go after the sockets, since freeEntry still removes them from
  // epoll. The mutex goes last, as freeEntry locks it too.
  destroySource(&ctx->epollSource);
  if (ctx->epollFd >= 0) close(ctx->epollFd);
  ctx->epollFd = -1;
  g_free(ctx->map.entries);
  g_free(ctx->map.slots);
  g_free(ctx->bigBuf);
  pthread_mutex_destroy(&ctx->tableLock);
  ctx->map.entries = nullptr;
  ctx->map.slots = nullptr;
  ctx->bigBuf = nullptr;
}

// Takes over msg: it is freed at the end unless a send or write request has put it into an output
// queue. The requester is read from the message's sender fields and serves for the ownership tests
// and as the address for answers.
void SOCKLIB_processMessage(SocklibCtx* ctx, MsgBuf* msg) {
  const FsmAddr requester{msg->sendSpec, msg->sendInd};
  bool kept = false;
  switch (msg->signal) {
    case NET_Connect_Req:
      processConnectReq(ctx, msg, requester);
      break;
    case NET_Close_Req:
      processCloseReq(ctx, msg, requester);
      break;
    case NET_Write_Req:
      // True means that the queue has taken the message, or has already sent and freed it, so msg
      // must not be touched after that.
      kept = processWriteReq(ctx, msg, requester);
      break;
    case NET_Send_Req:
      kept = processSendReq(ctx, msg, requester);
      break;
    case NET_Read_Res:
      processReadRes(ctx, msg, requester);
      break;
    case NET_Accept_Res:
      processAcceptRes(ctx, msg, requester);
      break;
    case NET_Accept_Rej:
      processAcceptRej(ctx, msg, requester);
      break;
    case NET_SetSockOpts_Req:
      processSetSockOptsReq(ctx, msg, requester, false);
      break;
    case NET_SetNetStackSockOpts_Req:
      processSetSockOptsReq(ctx, msg, requester, true);
      break;
    case NET_Ssl_Req:
      processSslReq(ctx, msg, requester);
      break;
    case NET_Turn_Allocate_Req:
      processAllocateTurnReq(ctx, msg, requester);
      break;
    case NET_Turn_CreatePermission_Req:
      processTurnCreatePermissionReq(ctx, msg, requester);
      break;
    case NET_Turn_ChannelBind_Req:
      processTurnChannelBindReq(ctx, msg, requester);
      break;
    case NET_Turn_Enable:
      processTurnEnable(ctx, msg, requester);
      break;
    case NET_Turn_Release_Req:
      processTurnReleaseReq(ctx, msg, requester);
      break;
    case SOCKLIB_SIG_DUMP:
      dumpTable(ctx);
      break;
    case NET_Turn_CreatePermission_Rej:
    case NET_Turn_Release_Cnf:
    case NET_Turn_Release_Rej:
    case SOCKLIB_SIG_SPARE:
      break;
    default:
      g_debug("socklib_processMessage: Unexpected signal: %d\n", int(msg->signal));
      break;
  }
  if (!kept) sys_freeBuf(msg);
}

bool SOCKLIB_SetTos(SocklibCtx* ctx, uint32_t dwGlobal, int value) {
  if (dwGlobal >= uint32_t(ctx->map.iMaxEntries) || !slotOf(ctx, int(dwGlobal)).sock) {
    g_debug("%s: Unknown globalSockId %ld\n", "SOCKLIB_SetTos", long(int32_t(dwGlobal)));
    return false;
  }
  GSocket* sock = slotOf(ctx, int(dwGlobal)).sock;
  int fd = g_socket_get_fd(sock);
  // IPv6 keeps this value in the traffic class option, IPv4 in the TOS option, so the family of
  // the socket decides.
  if (g_socket_get_family(sock) == G_SOCKET_FAMILY_IPV6)
    return setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof value) == 0;
  return setsockopt(fd, IPPROTO_IP, IP_TOS, &value, sizeof value) == 0;
}

namespace {

// A reference to the entry's socket (and TLS connection), taken under the
// table lock, so a close on the loop thread never frees what is being sent on.
GSocket* takeSocket(SocklibCtx* ctx, uint32_t dwGlobal, SSL** ssl) {
  // The caller has to give both references back: SSL_free for the session and g_object_unref for
  // the socket, the latter under tableLock. *ssl is null for a socket without TLS.
  if (ssl) *ssl = nullptr;
  if (dwGlobal >= uint32_t(ctx->map.iMaxEntries)) return nullptr;
  pthread_mutex_lock(&ctx->tableLock);
  GSocket* sock = slotOf(ctx, int(dwGlobal)).sock;
  if (sock) g_object_ref(sock);
  if (sock && ssl && entryOf(ctx, int(dwGlobal)).ssl) {
    *ssl = entryOf(ctx, int(dwGlobal)).ssl;
    SSL_up_ref(*ssl);
  }
  pthread_mutex_unlock(&ctx->tableLock);
  return sock;
}

}  // namespace

namespace {

// A copy of the TURN state, taken under tableLock. With it the framing and the sending can run
// without the lock while the loop thread changes the original.
struct TurnSnapshot {
  bool relaying;
  bool channelBound;
  uint16_t channel;
  NetAddr server;
  bool msftMode;
  bool activeDest;
  int instance;
};

// Relayed send: ChannelData once the channel is bound, else a Send indication,
// to the TURN server. The framing goes around a copy of the data. Over a
// stream the ChannelData is padded to four bytes (RFC 5766 section 11.5) and
// the whole frame goes out with send_reliably.
bool sockTurn_sendto(GSocket* sock, SSL* ssl, bool stream, const TurnSnapshot& t, const uint8_t* data,
                     uint32_t length, const sockaddr_storage& peer) {
  uint8_t out[HUGEBUF];
  uint32_t n;
  if (t.msftMode && t.activeDest) {
    // The active destination takes the data as it is.
    if (length > sizeof out) return false;
    memcpy(out, data, length);
    n = length;
  } else if (t.msftMode) {
    n = turnclient_encodeSendIndication(out, data, sizeof out, length, reinterpret_cast<const sockaddr*>(&peer), true,
                                        0, t.instance);
    if (n == 0) return false;
  } else if (t.channelBound) {
    // On a stream the length is rounded up to a multiple of 4: 5 gives (5 + 3) & ~3 = 8, so 12
    // bytes go out with the header, while the header still says 5. The padding is cleared, so no
    // leftover stack bytes are sent.
    const uint32_t padded = stream ? (length + 3u) & ~3u : length;
    // Compares the padded size plus the header with the buffer, before anything is written to it.
    if (padded + 4 > sizeof out) return false;
    stunlib_encodeChannelDataHeader(t.channel, uint16_t(length), out);
    memcpy(out + 4, data, length);
    memset(out + 4 + length, 0, padded - length);
    n = padded + 4;
  } else {
    n = turnclient_encodeSendIndication(out, data, sizeof out, length, reinterpret_cast<const sockaddr*>(&peer),
                                        false, 0, 0);
    // An encoded length of 0 means that the indication could not be built.
    if (n == 0) return false;
  }
  // The stream leads to the server, so no address is needed; a frame that went out in part counts
  // as failed.
  if (stream) return send_reliably(sock, ssl, out, n) == int(n);
  sockaddr_storage server;
  if (!NetAddr_isSet(&t.server) || !netAddrToSockaddr(t.server, &server)) {
    g_debug("%s: error: %s\n", "sockTurn_sendto", "no TURN server address");
    return false;
  }
  socklen_t len = server.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (sendto(g_socket_get_fd(sock), out, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&server), len) < 0) {
    g_debug("%s: error: %s\n", "sockTurn_sendto", g_strerror(errno));
    return false;
  }
  return true;
}

bool toSockaddr(const NetAddr* dest, sockaddr_storage* to, socklen_t* toLen) {
  *toLen = 0;
  // Sets single fields, so the caller has to pass a cleared record. The port is already in network
  // order. A length of 0 stands for no usable destination and gives false.
  if (dest && dest->type == NET_ADDR_TYPE_IPV4) {
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(to);
    a->sin_family = AF_INET;
    a->sin_port = dest->port;
    memcpy(&a->sin_addr, dest->addr, 4);
    *toLen = sizeof *a;
  } else if (dest && dest->type == NET_ADDR_TYPE_IPV6) {
    sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(to);
    a->sin6_family = AF_INET6;
    a->sin6_port = dest->port;
    memcpy(&a->sin6_addr, dest->addr, 16);
    a->sin6_scope_id = dest->scopeId;
    *toLen = sizeof *a;
  }
  return *toLen != 0;
}

}  // namespace

bool SOCKLIB_UdpSendTo(SocklibCtx* ctx, uint32_t dwGlobal, const uint8_t* data, uint32_t length, uint32_t offset,
                       const NetAddr* dest, bool relay) {
  // The media path: straight to the descriptor, no address object per datagram.
  sockaddr_storage to{};
  socklen_t toLen = 0;
  if (dest && dest->type == NET_ADDR_TYPE_IPV4) {
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = dest->port;
    memcpy(&a->sin_addr, dest->addr, 4);
    toLen = sizeof *a;
  } else if (dest && dest->type == NET_ADDR_TYPE_IPV6) {
    sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = dest->port;
    memcpy(&a->sin6_addr, dest->addr, 16);
    a->sin6_scope_id = dest->scopeId;
    toLen = sizeof *a;
  }
  // May run on another thread than the loop, so the socket reference and the TURN state are both
  // taken in one locked step, and the lock is not held during the send.
  if (dwGlobal >= uint32_t(ctx->map.iMaxEntries)) return false;
  TurnSnapshot turn{};
  pthread_mutex_lock(&ctx->tableLock);
  GSocket* sock = slotOf(ctx, int(dwGlobal)).sock;
  if (sock) g_object_ref(sock);
  if (relay && sock) {
    const TurnCtx& t = entryOf(ctx, int(dwGlobal)).turn;
    turn = TurnSnapshot{t.relaying != 0, t.channelBound != 0, t.channel, t.server, t.msftMode != 0, t.activeDest != 0,
                        t.instance};
  }
  pthread_mutex_unlock(&ctx->tableLock);
  if (!sock) return false;
  bool ok;
  if (turn.relaying) {
    // Relaying needs a peer to address, so it fails without a destination, while a direct send may
    // go out on a connected socket.
    ok = toLen && sockTurn_sendto(sock, nullptr, false, turn, data + offset, length, to);
  } else {
    ssize_t n = toLen ? sendto(g_socket_get_fd(sock), data + offset, length, MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&to), toLen)
                      : send(g_socket_get_fd(sock), data + offset, length, MSG_DONTWAIT);
    // An empty datagram sends 0 bytes and is a success; for other lengths 0 is not.
    ok = n > 0 || (n == 0 && length == 0);
  }
  // Dropping the last reference closes the descriptor, so it is done under the lock, as in
  // freeEntry.
  pthread_mutex_lock(&ctx->tableLock);
  g_object_unref(sock);
  pthread_mutex_unlock(&ctx->tableLock);
  return ok;
}

namespace {

// Relayed checks of the binding client: turnInst is the socket's TurnCtx; the
// check goes to the peer as a Send indication to the socket's TURN server.
uint32_t relayWrap(void* turnInst, const uint8_t* msg, uint32_t len, const sockaddr* peer, uint8_t* out,
                   uint32_t outSize, sockaddr_storage* server) {
  const TurnCtx* t = static_cast<const TurnCtx*>(turnInst);
  // Returning 0 tells the binding client that the check cannot be relayed: there is no allocation,
  // no running instance or no known server address.
  if (!t || !t->allocated || t->instance < 0 || !TurnClientGetActiveTurnServerAddr(0, t->instance, server)) return 0;
  return turnclient_encodeSendIndication(out, msg, outSize, len, peer, t->msftMode != 0, 0, t->instance);
}

}  // namespace

void sockstun_turnInit() {
  // The client is told the length of a tick here, so sockstun_turnTick has to be called at that
  // pace for its timeouts to be right. relayWrap is installed so that checks through the relay get
  // their framing.
  turnclient_init(0, TURNCLIENT_MAX_INSTANCES, TURNCLIENT_TICK_MS, nullptr, false, "rumb");
  StunClient_setRelayWrap(relayWrap);
}
void sockstun_turnTick() { turnclient_tick(0); }
void sockstun_turnTerm() { turnclient_shutdown(0); }
// Passing null goes back to sending through the table's own socket.
void sockstun_setRawSend(SOCKSTUN_RAW_SEND fn) { g_rawSend = fn; }
void sockstun_setStunRequestHandler(SOCKSTUN_STUN_REQUEST fn) { g_stunRequest = fn; }

// Fills in what turnAnswer and turnResult need without starting a transaction; instance and server
// address are left as they are. Unknown sockets are ignored.
void socklib_FakeTurnAllocation(SocklibCtx* ctx, uint32_t dwGlobal, uint32_t dwLocal, FsmAddr requester) {
  if (dwGlobal >= uint32_t(ctx->map.iMaxEntries) || !slotOf(ctx, int(dwGlobal)).sock) return;
  TurnCtx& t = entryOf(ctx, int(dwGlobal)).turn;
  pthread_mutex_lock(&ctx->tableLock);
  t.lib = ctx;
  t.entry = int(dwGlobal);
  t.requester = requester;
  t.id = NETId{dwLocal, dwGlobal};
  t.allocated = 1;
  pthread_mutex_unlock(&ctx->tableLock);
}

bool SOCKLIB_TcpSend(SocklibCtx* ctx, uint32_t dwGlobal, const uint8_t* data, uint32_t length, const NetAddr* dest,
                     bool relay) {
  SSL* ssl = nullptr;
  // Both references are held until the send is over, so a close on the loop thread does not take
  // the socket or the session away.
  GSocket* sock = takeSocket(ctx, dwGlobal, &ssl);
  if (!sock) return false;
  TurnSnapshot turn{};
  if (relay) {
    pthread_mutex_lock(&ctx->tableLock);
    const TurnCtx& t = entryOf(ctx, int(dwGlobal)).turn;
    turn = TurnSnapshot{t.relaying != 0, t.channelBound != 0, t.channel, t.server, t.msftMode != 0, t.activeDest != 0,
                        t.instance};
    pthread_mutex_unlock(&ctx->tableLock);
  }
  bool ok;
  if (turn.relaying) {
    sockaddr_storage to{};
    socklen_t toLen = 0;
    // The peer address is needed for the framing, as the connection itself goes to the TURN
    // server.
    ok = toSockaddr(dest, &to, &toLen) && sockTurn_sendto(sock, ssl, true, turn, data, length, to);
  } else {
    ok = send_reliably(sock, ssl, data, length) == int(length) || length == 0;
  }
  // Gives back the references from takeSocket, the socket's under the lock, because the last one
  // closes the descriptor.
  if (ssl) SSL_free(ssl);
  pthread_mutex_lock(&ctx->tableLock);
  g_object_unref(sock);
  pthread_mutex_unlock(&ctx->tableLock);
  return ok;
}

int sockstun_handleIncomingStun(SocklibCtx* ctx, uint32_t dwGlobal, const uint8_t* data, uint32_t length,
                                NetAddr* source, uint32_t* innerOffset, uint32_t* innerLength) {
  // Without a socket the data is reported as consumed, so the caller drops it. Otherwise offset
  // and length are preset to the whole input, which suits an ordinary packet; *source can change
  // to the peer behind the relay.
  if (dwGlobal >= uint32_t(ctx->map.iMaxEntries) || !slotOf(ctx, int(dwGlobal)).sock) return SOCKSTUN_CONSUMED;
  *innerOffset = 0;
  *innerLength = length;
  switch (handleIncoming(ctx, int(dwGlobal), data, length, source, innerOffset, innerLength)) {
    case DEMUX_DELIVER: return SOCKSTUN_DELIVER;
    case DEMUX_CONSUMED: return SOCKSTUN_CONSUMED;
    default: return SOCKSTUN_WHOLE;
  }
}

bool sockstun_isRelaying(SocklibCtx* ctx, uint32_t dwGlobal) {
  if (dwGlobal >= uint32_t(ctx->map.iMaxEntries)) return false;
  pthread_mutex_lock(&ctx->tableLock);
  // Both values are read under the lock, so the answer fits one state of the entry. It may be out
  // of date as soon as the lock is released.
  const bool relaying = slotOf(ctx, int(dwGlobal)).sock && entryOf(ctx, int(dwGlobal)).turn.relaying;
  pthread_mutex_unlock(&ctx->tableLock);
  return relaying;
}

bool sockstun_channelAccepted(SocklibCtx* ctx, uint32_t dwGlobal, uint16_t channel) {
  if (dwGlobal >= uint32_t(ctx->map.iMaxEntries) || !slotOf(ctx, int(dwGlobal)).sock) return false;
  const TurnCtx& t = entryOf(ctx, int(dwGlobal)).turn;
  // A channel is accepted once a bind was requested, without waiting for its confirmation, as data
  // can arrive ahead of it.
  if (!t.allocated || !t.channelRequested) return false;
  if (channel != t.channel) {
    fprintf(stderr, "<socklib_doReadIndForUnReliable> mismatch channelid expected %d, got %d\n", t.channel, channel);
    return false;
  }
  return true;
}

// ---- the SOCKHANDLER species ------------------------------------------------------

namespace {

// The fsm_stateTable functions get the plain private pointer and no offset of the state, so state
// has to stay the first member.
struct SockHandlerPriv {
  FsmStateJob state;
  SocklibCtx lib;
};

void sockhandler_Ready(FsmTask* task) {
  SockHandlerPriv* priv = static_cast<SockHandlerPriv*>(task->privData);
  switch (task->signal) {
    case NET_Connect_Req:
    case NET_Close_Req:
    case NET_Write_Req:
    case NET_Read_Res:
    case NET_Send_Req:
    case NET_Accept_Res:
    case NET_Accept_Rej:
    case NET_SetSockOpts_Req:
    case NET_Ssl_Req:
    case NET_Turn_Allocate_Req:
    case NET_Turn_CreatePermission_Req:
    case NET_Turn_Enable:
    case NET_Turn_ChannelBind_Req:
    case NET_Turn_Release_Req:
    case SOCKLIB_SIG_DUMP:
    case SOCKLIB_SIG_SPARE: {
      MsgBuf* msg = task->msg;
      // The buffer has to be kept before the library gets it, because SOCKLIB_processMessage frees
      // or queues it itself; otherwise it would be released a second time after this state
      // function.
      fsm_keepMsgBuf(task);
      SOCKLIB_processMessage(&priv->lib, msg);
      break;
    }
    default:
      fsm_unexpectedMsg(task, task->msg);
      break;
  }
}

const FsmStateRow kSockStates[] = {{0, "Ready", sockhandler_Ready}};

void sockhandler_construct(FsmTask* task) {
  SockHandlerPriv* priv = static_cast<SockHandlerPriv*>(g_malloc0(sizeof(SockHandlerPriv)));
  priv->state = sockhandler_Ready;
  task->privData = priv;
  // The library stores its own address in the slots and in the epoll source, so the private record
  // must stay where it is until the task is destroyed.
  SOCKLIB_init(&priv->lib, SOCKLIB_MAX_ENTRIES, task);
}

void sockhandler_destruct(FsmTask* task) {
  SockHandlerPriv* priv = static_cast<SockHandlerPriv*>(task->privData);
  if (!priv) return;
  // The library has to be shut down before its memory goes, as its sources still point into the
  // record. A task without a private record is left alone.
  SOCKLIB_destroy(&priv->lib);
  g_free(priv);
  task->privData = nullptr;
}

const char* stateName(int index) { return fsm_stateTableName(kSockStates, 1, index); }
int stateIndex(const char* name) { return fsm_stateTableIndex(kSockStates, 1, name); }
int stateCurrent(const void* priv) { return fsm_stateTableCurrent(kSockStates, 1, priv); }
void stateSet(void* priv, int index) { fsm_stateTableSet(kSockStates, 1, priv, index); }

}  // namespace

// The pointer is cast without a check, so it has to be the private data of this species. Null
// gives null.
SocklibCtx* sockhandler_libraryOf(void* privData) {
  return privData ? &static_cast<SockHandlerPriv*>(privData)->lib : nullptr;
}

// The initialiser goes by position, so the order has to follow the members of SPEC_DESC.
const SPEC_DESC sockhandler_specDesc = {fsm_runStateJob, sockhandler_construct, sockhandler_destruct, stateName,
                                        stateIndex,      stateCurrent,          stateSet};
