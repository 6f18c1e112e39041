// Connection table, port choice, allocation lists and relayed-stream
// reassembly of the connection handler.
#include "connhandlerfunc.h"

#include "stunlib.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace {

// Stays null until conn_sessmap_setTurnRelease is called; conn_sessmap_free then skips the release
// of the turn context.
void (*g_turnRelease)(TurnCtx*) = nullptr;

// Overwrites the partial and held pointers without freeing them, so callers free both first. The
// ids become -1 because zero could pass for a real one.
void entryClear(ConnEntry* e)
{
  memset(e, 0, sizeof(*e));
  e->localId = -1;
  e->globalId = -1;
  e->allocationId = -1;
  e->datagram = -1;
  NetAddr_init(&e->local);
  NetAddr_init(&e->remote);
}

// dst must have room for CONN_ADDR_TEXT_SIZE bytes. Longer text is cut but still terminated, and
// null becomes an empty string.
void copyText(char* dst, const char* src)
{
  if (!src) src = "";
  g_strlcpy(dst, src, CONN_ADDR_TEXT_SIZE);
}

// Network byte order: the bytes 0x40 0x01 give 0x4001.
uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The allocation-id counter is the one piece other threads touch.
std::mutex g_idMutex;
// Read and written only with g_idMutex held, as is g_idsRunning.
int g_nextId = -1;
bool g_idsRunning = false;

}  // namespace

void conn_sessmap_setTurnRelease(void (*release)(TurnCtx* turn)) { g_turnRelease = release; }

// The map must be zeroed or already in use before this call, because g_free gets whatever pointers
// the entries hold.
void conn_sessmap_reset(ConnSessMap* map)
{
  for (int i = 0; i < CONN_MAX_SESSIONS; ++i) {
    g_free(map->conn_sessions[i].partial);
    g_free(map->conn_sessions[i].held);
    entryClear(&map->conn_sessions[i]);
  }
}

// Returns null both when connId is already in use and when the table is full. The first test keeps
// connId unique among the entries in use, which the lookups and the port search rely on. The entry
// stays owned by the map.
ConnEntry* _conn_sessmap_session_allocate(ConnSessMap* map, int allocationId, int connId, const FsmAddr* owner,
                                          uint8_t turnWanted, int rangeLow, int rangeHigh)
{
  if (conn_sessmap_findByConnId(map, connId)) return nullptr;
  g_debug("%s, conn_id %d, allocation_id %d", "_conn_sessmap_session_allocate", connId, allocationId);
  for (int i = 0; i < CONN_MAX_SESSIONS; ++i) {
    ConnEntry* e = &map->conn_sessions[i];
    if (e->inUse) continue;
    g_free(e->partial);
    g_free(e->held);
    entryClear(e);
    e->inUse = 1;
    e->allocationId = allocationId;
    if (owner) e->owner = *owner;
    e->connId = connId;
    // A fixed offset from connId, so local ids are as unique as connection ids.
    e->localId = connId + CONN_LOCAL_ID_OFFSET;
    e->turnWanted = turnWanted;
    e->rangeLow = rangeLow;
    e->rangeHigh = rangeHigh;
    return e;
  }
  return nullptr;
}

bool conn_sessmap_free(ConnSessMap* map, int connId)
{
  ConnEntry* e = conn_sessmap_findByConnId(map, connId);
  if (!e) return false;
  // The hook runs before entryClear, which would wipe the turn pointer.
  if (e->turn && g_turnRelease) g_turnRelease(e->turn);
  g_free(e->partial);
  g_free(e->held);
  entryClear(e);
  return true;
}

// Builds one linear search per key field. The inUse test matters because cleared entries still
// hold 0 or -1 as keys and would match a search for those. Where entries share a key, as the ports
// of one allocation do, the lowest slot wins.
#define CONN_FIND(name, field)                                       \
  ConnEntry* name(ConnSessMap* map, int key)                         \
  {                                                                  \
    for (int i = 0; i < CONN_MAX_SESSIONS; ++i) {                    \
      ConnEntry* e = &map->conn_sessions[i];                         \
      if (e->inUse && e->field == key) return e;                     \
    }                                                                \
    return nullptr;                                                  \
  }
CONN_FIND(conn_sessmap_findByConnId, connId)
CONN_FIND(conn_sessmap_findByAllocationId, allocationId)
CONN_FIND(conn_sessmap_findByLocalId, localId)
CONN_FIND(conn_sessmap_findByGlobalId, globalId)
#undef CONN_FIND

int conn_sessmap_count(ConnSessMap* map, int allocationId)
{
  int n = 0;
  for (int i = 0; i < CONN_MAX_SESSIONS; ++i) {
    const ConnEntry* e = &map->conn_sessions[i];
    // An allocationId of -1 counts the entries of all allocations.
    if (e->inUse && (allocationId == -1 || e->allocationId == allocationId)) ++n;
  }
  return n;
}

bool conn_sessmap_setGlobalId(ConnEntry* entry, int globalId)
{
  if (!entry || !entry->inUse || entry->localId == -1) return false;
  entry->globalId = globalId;
  return true;
}

// Draws up to 500 times for an even port from which portsNeeded ports still fit. With 5000 to 5003
// and two ports needed, 5001 is refused for being odd, while 5002 passes because 5002 + 2 - 1 is
// 5003. Impossible arguments give -1. Whether a port is in use is not looked at here.
int connhandler_get_random_even_port(int lowest, int highest, int portsNeeded)
{
  if (lowest < 1 || highest < 1 || portsNeeded < 1 || highest < lowest) return -1;
  if (int64_t(highest) - lowest + 1 < portsNeeded) return -1;
  // Has to return before the distribution is built: highest - 1 would lie below lowest, which
  // uniform_int_distribution does not allow.
  if (lowest == highest) return lowest;
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(lowest, highest - 1);
  int p = lowest;
  for (int i = 0; i < 500; ++i) {
    p = pick(rng);
    // Added in 64 bits, as the sum could overflow an int near its upper limit.
    if (p % 2 == 0 && int64_t(p) + portsNeeded - 1 <= highest) break;
  }
  return p;
}

int connhandler_get_next_unused_conn_id_in_range(int lowest, int highest, ConnSessMap* map, int failedPort,
                                                 bool lastFailed)
{
  g_debug("%s: start=%d, end=%d, failed_port=%d, last_failed=%s", "connhandler_get_next_unused_conn_id_in_range",
          lowest, highest, failedPort, lastFailed ? "true" : "false");
  // After port 5000 the search starts at 5002 if that port failed, otherwise at its neighbour
  // 5001. From there it moves in steps of two, so the result keeps the parity of this first
  // candidate.
  int candidate = lastFailed ? failedPort + 2 : failedPort + 1;
  const int parity = candidate & 1;
  for (int i = 0; i < 101; ++i) {
    // Wraps to the lowest port of the same parity: with lowest 5000, an odd search resumes at
    // 5001.
    if (candidate > highest) candidate = (lowest & 1) == parity ? lowest : lowest + 1;
    // The range is tested again because a start below lowest has to climb first, and lowest + 1
    // can exceed highest in a one-port range.
    if (candidate >= lowest && candidate <= highest && !conn_sessmap_findByConnId(map, candidate)) return candidate;
    candidate += 2;
  }
  return -1;
}

bool connhandler_port_in_range_and_free(ConnSessMap* map, int port, int lowest, int highest)
{
  // Free means only that no entry in the table has this connId; no socket is tried.
  return port >= lowest && port <= highest && port >= 1 && !conn_sessmap_findByConnId(map, port);
}

void connlist_append(ConnList* list, int connId, int port, const char* local, const char* relay,
                     const char* reflexive)
{
  auto* n = g_new0(ConnListNode, 1);
  n->connId = connId;
  n->port = port;
  copyText(n->local, local);
  copyText(n->relay, relay);
  copyText(n->reflexive, reflexive);
  // tail points at the link to be set, so an empty list needs no case of its own and nodes stay in
  // order of arrival.
  ConnListNode** tail = &list->first;
  while (*tail) tail = &(*tail)->next;
  *tail = n;
}

void connlist_destroy(ConnList* list)
{
  for (ConnListNode* n = list->first; n;) {
    // Read before g_free, since n is gone afterwards.
    ConnListNode* next = n->next;
    g_free(n);
    n = next;
  }
  list->first = nullptr;
  list->portCount = 0;
  list->missing = 0;
}

// The table calls this when a list is removed or replaced and when the table is destroyed.
// connlist_destroy frees only the nodes, so the ConnList itself is freed here.
static void listFree(gpointer p)
{
  auto* list = static_cast<ConnList*>(p);
  connlist_destroy(list);
  g_free(list);
}

void connalloc_init(ConnAllocLists* lists)
{
  // The ids are stored in the key pointers themselves, so there is no key to free.
  lists->byId = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, listFree);
}

void connalloc_term(ConnAllocLists* lists)
{
  if (lists->byId) g_hash_table_destroy(lists->byId);
  lists->byId = nullptr;
}

// The table owns the returned list; the pointer holds until connalloc_remove, another create with
// the same id, or connalloc_term.
ConnList* connalloc_create(ConnAllocLists* lists, int allocationId, int portCount)
{
  auto* list = g_new0(ConnList, 1);
  list->allocationId = allocationId;
  list->portCount = portCount;
  list->missing = portCount;
  // A second list of the same id replaces the first (freeing it).
  g_hash_table_insert(lists->byId, GINT_TO_POINTER(allocationId), list);
  return list;
}

ConnList* connalloc_find(ConnAllocLists* lists, int allocationId)
{
  return static_cast<ConnList*>(g_hash_table_lookup(lists->byId, GINT_TO_POINTER(allocationId)));
}

void connalloc_remove(ConnAllocLists* lists, int allocationId)
{
  g_hash_table_remove(lists->byId, GINT_TO_POINTER(allocationId));
}

// Handles one port's answer. With portCount 2, the first call returns 1, and the second returns 0,
// reports the whole list and removes it. An entry without a list gives -1.
int connhandler_handle_port_alloc_response(ConnAllocLists* lists, ConnEntry* entry, const char* relay,
                                           const char* reflexive, const ConnAllocDone* done)
{
  ConnList* list = connalloc_find(lists, entry->allocationId);
  if (!list) {
    g_debug("WARNING: %s: unable to find list", "connhandler_handle_port_alloc_response");
    return -1;
  }
  list->missing -= 1;
  char local[CONN_ADDR_TEXT_SIZE] = "";
  if (NetAddr_isSet(&entry->local)) NetAddr_toString(&entry->local, false, local, sizeof local);
  connlist_append(list, entry->connId, entry->connId, local, relay, reflexive);
  // Copied because connalloc_remove below frees the list before the return.
  const int missing = list->missing;
  if (missing <= 0 || entry->connId == -1) {
    // When portsAllocated is set, connectionCnf is not used, even if the allocation id is not
    // positive and neither gets called. The callback must not keep the list pointer, and it must
    // leave entry in place, as its allocationId is read again for the removal.
    if (entry->cb.portsAllocated) {
      if (entry->allocationId > 0) entry->cb.portsAllocated(entry->allocUser, list);
    } else if ((entry->owner.specId || entry->owner.instance) && done && done->connectionCnf) {
      done->connectionCnf(done->ctx, entry, relay ? relay : "", reflexive ? reflexive : "");
    }
    connalloc_remove(lists, entry->allocationId);
    if (done && done->complete) done->complete(done->ctx);
    if (relay && done)
      g_debug("Turn allocation success, from turn server %s", done->turnServerText ? done->turnServerText : "");
  }
  return entry->connId == -1 ? 0 : missing;
}

void connhandler_allocation_ids_start(int first)
{
  g_idMutex.lock();
  g_nextId = first;
  g_idsRunning = true;
  g_idMutex.unlock();
}

void connhandler_allocation_ids_stop()
{
  g_idMutex.lock();
  g_idsRunning = false;
  g_idMutex.unlock();
}

// Gives -1 while the ids are stopped.
int connhandler_next_allocation_id()
{
  g_idMutex.lock();
  int id = -1;
  if (g_idsRunning) {
    id = g_nextId;
    // Zero is never handed out: when the counter reaches it, 1 is returned and 2 comes next.
    if (id == 0) {
      id = 1;
      g_nextId = 2;
    } else {
      // Wraps by hand, because INT32_MAX + 1 would be signed overflow.
      g_nextId = id == INT32_MAX ? INT32_MIN : id + 1;
    }
  }
  g_idMutex.unlock();
  return id;
}

// ---- relayed-stream reassembly ------------------------------------------------

namespace {

enum class Frame { Need, Stun, ChannelData, Garbage };

// Looks at the head of buf: what it is and, when complete, its length (with
// the ChannelData padding in pad).
Frame classify(const uint8_t* buf, size_t have, size_t* frameLen, size_t* pad)
{
  *pad = 0;
  // Need means that more bytes are required to decide, not an error. frameLen is set only for Stun
  // and ChannelData.
  if (have < 4) return Frame::Need;
  if (buf[0] >= 0x40 && buf[0] <= 0x7F) {
    // The length field counts neither the 4-byte header nor the padding: a length of 5 gives
    // frameLen 9 and pad 3, a length of 8 gives 12 and 0.
    const size_t len = rd16(buf + 2);
    *frameLen = 4 + len;
    *pad = (4 - (*frameLen & 3)) & 3;
    return Frame::ChannelData;
  }
  if (buf[0] <= 63) {
    if (have < 20) return Frame::Need;
    // The first byte alone does not prove STUN, so the library checks the header. Its length field
    // leaves out the 20 header bytes, which are added below.
    if (!stunlib_isStunMsg(buf, have, nullptr)) return Frame::Garbage;
    *frameLen = 20 + size_t(rd16(buf + 2));
    return Frame::Stun;
  }
  return Frame::Garbage;
}

// Takes whole frames from the head of buf; returns the bytes consumed.
size_t drain(ConnEntry* e, const uint8_t* buf, size_t have, const ConnStreamSink* sink, bool* garbage)
{
  size_t pos = 0;
  *garbage = false;
  while (pos < have) {
    // A frame is delivered without waiting for its padding. The bytes still owed are kept in the
    // entry, because they may only arrive with a later call.
    if (e->padSkip) {
      const size_t n = std::min<size_t>(e->padSkip, have - pos);
      pos += n;
      e->padSkip -= uint32_t(n);
      continue;
    }
    size_t frameLen = 0, pad = 0;
    const Frame f = classify(buf + pos, have - pos, &frameLen, &pad);
    if (f == Frame::Need) break;
    if (f == Frame::Garbage) {
      *garbage = true;
      return have;
    }
    // Tested before completeness, since such a frame could never be gathered in the partial buffer
    // and waiting for it would stall the stream.
    if (frameLen > CONN_PARTIAL_BUF_SIZE) {
      g_debug("connhandler: relayed frame of %zu bytes exceeds the %d-byte buffer, dropped with %zu bytes",
              frameLen, CONN_PARTIAL_BUF_SIZE, have - pos);
      return have;
    }
    if (have - pos < frameLen) break;
    if (f == Frame::Stun) {
      if (sink->stun) sink->stun(sink->ctx, e, buf + pos, frameLen);
    } else if (frameLen > 4 && sink->packet) {
      // The first two bytes are the channel number; header and padding are not passed on. The
      // pointer is good only during the call, as the buffer is reused. A frame with an empty
      // payload is consumed but not reported.
      sink->packet(sink->ctx, e, rd16(buf + pos), buf + pos + 4, frameLen - 4);
    }
    pos += frameLen;
    e->padSkip = uint32_t(pad);
  }
  return pos;
}

}  // namespace

void connhandler_tcp_relay_input(ConnEntry* e, const uint8_t* data, size_t length, const ConnStreamSink* sink)
{
  bool garbage = false;
  // Only an empty partial buffer allows this path; otherwise the stored bytes come first in the
  // stream and the input must be appended to them.
  if (e->partialFill == 0) {
    // Fast path: whole frames straight from the input.
    const size_t used = drain(e, data, length, sink, &garbage);
    data += used;
    length -= used;
    if (garbage) {
      g_debug("Expected turn channel data, but got something else...");
      return;
    }
    if (length == 0) return;
  }
  // Allocated when a frame is first cut, then kept for later calls until the entry is freed or
  // reset. g_malloc aborts when memory runs out, so there is no null to test for.
  if (!e->partial) e->partial = static_cast<uint8_t*>(g_malloc(CONN_PARTIAL_BUF_SIZE));
  // Fill the partial buffer piece by piece, taking whole frames each time: no
  // frame that fits the buffer is lost however the stream is cut.
  while (length > 0) {
    const size_t room = CONN_PARTIAL_BUF_SIZE - e->partialFill;
    const size_t n = std::min(room, length);
    memcpy(e->partial + e->partialFill, data, n);
    e->partialFill += uint32_t(n);
    data += n;
    length -= n;
    const size_t used = drain(e, e->partial, e->partialFill, sink, &garbage);
    if (garbage) {
      g_debug("Expected turn channel data, but got something else...");
      e->partialFill = 0;
      return;
    }
    // Moves the unfinished frame to the front, where the next drain expects a frame to start. The
    // regions can overlap, hence memmove.
    memmove(e->partial, e->partial + used, e->partialFill - used);
    e->partialFill -= uint32_t(used);
    // Without this exit a full buffer would leave room at 0, and the loop would copy nothing and
    // never end.
    if (used == 0 && e->partialFill == CONN_PARTIAL_BUF_SIZE) {
      g_debug("connhandler: partial-packet buffer full, %u bytes and %zu new dropped", e->partialFill, length);
      e->partialFill = 0;
      return;
    }
  }
}
