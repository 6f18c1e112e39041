/*
 * Keeps a fixed table of SIP transport sockets and a fixed pool of message items that wait on them
 * to be sent. The front of the table is handed out on demand, while the tail belongs to the
 * listening sockets. A message is copied into a pool item, queued on an entry, passed to the
 * port's write callback and held as in flight until it is taken back and freed. A separate map
 * ties transactions to socket ids, so that closing a socket can notify those relying on it.
 * SipSockMap_create must succeed before the table or pool is used.
 */
#include "sipsockmap.h"

#include <glib.h>

#include <cstddef>
#include <cstring>

#include "fsm/fsm.h"

namespace {

// Looked up each time: the runtime frees its log modules when it stops.
LogModule* logModule() { return fsm_getLogModule("SipTrnsp"); }

// Indexed directly by the state value, so the order must follow the enum, with SIPQ_READY last.
// The socket type names below depend on their enum in the same way, up to SIPSOCK_SERV_TLS.
const char* const kQueueStateNames[] = {"FREE", "ADDED", "DNS_SRV", "DNS_A", "DNS_NAPTR", "CONNECT", "READY"};
const char* const kSocketTypeNames[] = {"UNDEF", "TCP_INCO", "TCP_OUTG", "TLS_INCO", "TLS_OUTG",
                                        "PROXY", "SERV_UDP", "SERV_TCP", "SERV_TLS"};
const int kListenTypes[SIPTRNSP_LISTEN_COUNT] = {SIPSOCK_SERV_UDP, SIPSOCK_SERV_TCP, SIPSOCK_SERV_TLS,
                                                 SIPSOCK_SERV_UDP, SIPSOCK_SERV_TCP, SIPSOCK_SERV_TLS};

// The links live inside the item itself, and the free list and the send queues share them. An item
// can therefore be on one list at a time and must be removed from it before being appended to
// another.
void initQueue(DList* list) {
    DList_init(list, offsetof(SIP_MSG_QUEUE_ITEM, pNext), offsetof(SIP_MSG_QUEUE_ITEM, pPrevious));
}

// Everything but the id and the buffers' contents.
void clearEntry(SIP_SOCK_MAP_ENTRY* e) {
    e->SocketId.dwGlobal = SIPTRNSP_NO_GLOBAL;
    e->eState = SIPSOCK_FREE;
    NetAddr_init(&e->LocalAddr);
    NetAddr_init(&e->RemoteAddr);
    e->wAdvertisedPort = 0;
    e->eSocketType = SIPSOCK_UNDEF;
    e->dwLastUsed = 0;
    e->iCloseCountdown = SIPTRNSP_COUNTDOWN_NEW;
    SIPPartialDecoder_init(&e->Decoder);
    e->bSecure = 0;
    e->bTlsVerified = 0;
    e->szCipherName[0] = '\0';
    e->szPeerName[0] = '\0';
    // This forgets whatever is still queued without returning it to the pool, so SipSockMap_free
    // empties the queue before it clears the entry.
    initQueue(&e->SendQueue);
    e->iMaxQueued = 0;
    e->iQueueOverflows = 0;
    e->pInFlight = nullptr;
}

// Leaves Msg and the list links alone. The message is initialised once in SipMsgQueue_reset and
// then overwritten by each allocation.
void resetItem(SIP_MSG_QUEUE_ITEM* item) {
    item->eState = SIPQ_FREE;
    item->iTransId = -1;
    item->eTransport = SIP_TRANSPORT_UNKNOWN;
    item->iForcedPort = -1;
    item->iDestPort = -1;
    NetAddrTab_init(&item->DestTab);
    item->iDestCursor = 0;
    item->bSecure = 0;
    item->szTargetHost = nullptr;
}

}  // namespace

const char* SipQueueState_name(int state) {
    return state >= 0 && state <= SIPQ_READY ? kQueueStateNames[state] : "Undefined";
}

const char* SipSocketType_name(int type) {
    return type >= 0 && type <= SIPSOCK_SERV_TLS ? kSocketTypeNames[type] : "Undefined";
}

bool SipSockMap_create(SockMap* map, SipMsgQueue* queue, const SipSockMapPort* port) {
    map->aEntries = static_cast<SIP_SOCK_MAP_ENTRY*>(g_try_malloc0(sizeof(SIP_SOCK_MAP_ENTRY) * SIPTRNSP_ENTRY_COUNT));
    map->aTransUsageMap = static_cast<int32_t*>(g_try_malloc0(sizeof(int32_t) * SIP_TRANS_COUNT));
    queue->freeQueueElements =
        static_cast<SIP_MSG_QUEUE_ITEM*>(g_try_malloc0(sizeof(SIP_MSG_QUEUE_ITEM) * MAX_SIP_MSG_QUEUE_ITEMS));
    // Set before the allocation check, because SipSockMap_destroy reaches the item array through
    // map->queue when it cleans up a partial failure.
    map->queue = queue;
    map->port = *port;
    map->wGeneration = 0;
    if (!map->aEntries || !map->aTransUsageMap || !queue->freeQueueElements) {
        SipSockMap_destroy(map);
        return false;
    }
    SipMsgQueue_reset(queue);
    SipSockMap_init(map);
    return true;
}

// Releases memory only: no socket is closed and no waiting message is rejected here. The queue
// struct stays with the caller, and the nulled pointers make a second call harmless.
void SipSockMap_destroy(SockMap* map) {
    g_free(map->aEntries);
    g_free(map->aTransUsageMap);
    map->aEntries = nullptr;
    map->aTransUsageMap = nullptr;
    if (map->queue) {
        g_free(map->queue->freeQueueElements);
        map->queue->freeQueueElements = nullptr;
    }
}

void SipSockMap_init(SockMap* map) {
    for (int i = 0; i < SIPTRNSP_ENTRY_COUNT; ++i) {
        SIP_SOCK_MAP_ENTRY* e = &map->aEntries[i];
        // The starting id is the bare index, which equals generation 0. Listening entries keep
        // this id, since SipSockMap_assignFreshId skips them.
        e->SocketId.dwLocal = uint32_t(i);
        clearEntry(e);
        if (i >= SIPTRNSP_DYNAMIC_COUNT) e->eSocketType = kListenTypes[i - SIPTRNSP_DYNAMIC_COUNT];
    }
    // The zeroed allocation would read as every transaction using socket 0, so unused slots have
    // to be set to -1.
    for (int t = 0; t < SIP_TRANS_COUNT; ++t) map->aTransUsageMap[t] = -1;
}

int SipSockMap_indexOf(const SockMap* map, const SIP_SOCK_MAP_ENTRY* entry) {
    return entry ? int(entry - map->aEntries) : -1;
}

bool SipSockMap_isListening(const SockMap* map, const SIP_SOCK_MAP_ENTRY* entry) {
    return SipSockMap_indexOf(map, entry) >= SIPTRNSP_DYNAMIC_COUNT;
}

SIP_SOCK_MAP_ENTRY* SipSockMap_listenEntry(SockMap* map, int i) {
    return i >= 0 && i < SIPTRNSP_LISTEN_COUNT ? &map->aEntries[SIPTRNSP_DYNAMIC_COUNT + i] : nullptr;
}

// Compares the full local id, generation included, so a transaction recorded under an earlier id
// of the same slot does not count.
bool SipSockMap_isUsedByTrans(const SockMap* map, const SIP_SOCK_MAP_ENTRY* entry) {
    for (int t = 0; t < SIP_TRANS_COUNT; ++t)
        if (map->aTransUsageMap[t] == int32_t(entry->SocketId.dwLocal)) return true;
    return false;
}

// Takes the first free dynamic entry, or else tries to recycle one; returns null if neither works.
// The slot's local id is left as it was, and SipSockMap_assignFreshId is the separate step that
// renews it.
SIP_SOCK_MAP_ENTRY* SipSockMap_allocate(SockMap* map, uint32_t globalId, const NetAddr* local, const NetAddr* remote,
                                        int socketType) {
    SIP_SOCK_MAP_ENTRY* taken = nullptr;
    if (!map || !map->aEntries || !remote) {
        fsm_log(logModule(), FSM_LOG_WARNING, "SipTrnsp() SipSockMap_allocate: no map or no remote address");
    } else {
        for (int i = 0; i < SIPTRNSP_DYNAMIC_COUNT && !taken; ++i)
            if (map->aEntries[i].eState == SIPSOCK_FREE) taken = &map->aEntries[i];
        if (!taken) {
            // The least recently used one, when it has been idle long enough
            // and no transaction still expects answers on it.
            const uint32_t now = map->port.nowMs(map->port.ctx);
            SIP_SOCK_MAP_ENTRY* oldest = nullptr;
            for (int i = 0; i < SIPTRNSP_DYNAMIC_COUNT; ++i) {
                SIP_SOCK_MAP_ENTRY* e = &map->aEntries[i];
                if (e->eState == SIPSOCK_FREE) continue;
                // Unsigned subtraction keeps the age right when the millisecond clock wraps: a
                // last use at 0xFFFFFFFB and a current time of 5 give 10 ms.
                if (!oldest || uint32_t(now - e->dwLastUsed) > uint32_t(now - oldest->dwLastUsed)) oldest = e;
            }
            // Only the single oldest entry is considered. If a transaction still uses it, the
            // allocation fails even when another entry would qualify.
            if (oldest && uint32_t(now - oldest->dwLastUsed) > SIPTRNSP_RECYCLE_IDLE_MS &&
                !SipSockMap_isUsedByTrans(map, oldest)) {
                SipSockMap_free(map, oldest);
                taken = oldest;
            }
        }
        if (taken) {
            taken->SocketId.dwGlobal = globalId;
            taken->eState = SIPSOCK_ALLOCATED;
            if (local) NetAddr_copy(&taken->LocalAddr, local);
            NetAddr_copy(&taken->RemoteAddr, remote);
            taken->eSocketType = socketType;
            taken->dwLastUsed = map->port.nowMs(map->port.ctx);
            taken->iCloseCountdown = SIPTRNSP_COUNTDOWN_NEW;
            taken->bSecure = 0;
            taken->bTlsVerified = 0;
            taken->szCipherName[0] = '\0';
            initQueue(&taken->SendQueue);
            taken->pInFlight = nullptr;
            SIPPartialDecoder_init(&taken->Decoder);
        }
    }
    fsm_log(logModule(), FSM_LOG_INFO, "SipTrnsp(si=%ld) SipSockMap_allocate: allocate %ld (global %ld) type=%s ",
            long(int32_t(globalId)), taken ? long(taken->SocketId.dwLocal) : -1L, long(int32_t(globalId)),
            SipSocketType_name(socketType));
    return taken;
}

// Puts the generation in the upper 16 bits and the index in the lower 16: generation 3 and index 5
// give 0x00030005. Call it before SipSockMap_setTransUsage, which stores the id by value and would
// keep the old one. Generations repeat after 65536 assignments, because the shift keeps only 16
// bits.
void SipSockMap_assignFreshId(SockMap* map, SIP_SOCK_MAP_ENTRY* entry) {
    const int index = SipSockMap_indexOf(map, entry);
    if (index < 0 || index >= SIPTRNSP_DYNAMIC_COUNT) return;
    entry->SocketId.dwLocal = (uint32_t(map->wGeneration) << 16) | uint32_t(index);
    ++map->wGeneration;
}

// The low half finds the slot and the full comparison turns down stale ids: once slot 5 holds
// 0x00030005, a search for 0x00020005 yields null. A freed slot keeps its id until a new one is
// assigned, so the result may be an entry in state SIPSOCK_FREE.
SIP_SOCK_MAP_ENTRY* SipSockMap_findByLocalId(SockMap* map, uint32_t id) {
    const uint32_t index = id & 0xFFFFu;
    if (index >= SIPTRNSP_ENTRY_COUNT) return nullptr;
    SIP_SOCK_MAP_ENTRY* e = &map->aEntries[index];
    if (e->SocketId.dwLocal != id) {
        fsm_log(logModule(), FSM_LOG_DEBUG,
                "SipTrnsp() pEntry->SocketId.dwLocal=0x%0lx does not match search id=0x%0lx",
                static_cast<unsigned long>(e->SocketId.dwLocal), static_cast<unsigned long>(id));
        return nullptr;
    }
    return e;
}

// Searches listening entries too. SIPTRNSP_NO_GLOBAL is no useful key, since cleared entries carry
// it and the first of them would be returned.
SIP_SOCK_MAP_ENTRY* SipSockMap_findByGlobalId(SockMap* map, uint32_t id) {
    for (int i = 0; i < SIPTRNSP_ENTRY_COUNT; ++i)
        if (map->aEntries[i].SocketId.dwGlobal == id) return &map->aEntries[i];
    return nullptr;
}

// Finds a connection that can be reused for the same peer. The secure flag has to match as well,
// so a plain connection is not returned for a secure request. Entries that are only allocated are
// passed over.
SIP_SOCK_MAP_ENTRY* SipSockMap_findByRemote(SockMap* map, const NetAddr* remote, bool secure) {
    for (int i = 0; i < SIPTRNSP_DYNAMIC_COUNT; ++i) {
        SIP_SOCK_MAP_ENTRY* e = &map->aEntries[i];
        if (e->eState != SIPSOCK_CONNECTING && e->eState != SIPSOCK_INUSE && e->eState != SIPSOCK_CLOSEWAIT) continue;
        if (NetAddr_alike(&e->RemoteAddr, remote) && bool(e->bSecure) == secure) return e;
    }
    return nullptr;
}

// Closes the socket, informs its transactions, rejects its messages and then clears the slot. The
// callbacks receive the remote address or the entry itself, so clearing has to come last.
void SipSockMap_free(SockMap* map, SIP_SOCK_MAP_ENTRY* entry) {
    const int index = SipSockMap_indexOf(map, entry);
    if (index < 0 || index >= SIPTRNSP_ENTRY_COUNT || (entry->SocketId.dwLocal & 0xFFFFu) != uint32_t(index)) {
        fsm_log(logModule(), FSM_LOG_WARNING, "SipTrnsp() SipSockMap_free: entry %d is not where its id says", index);
        // An id that disagrees with the slot is only logged and the entry is still freed; a null
        // or out-of-table pointer ends the call.
        if (index < 0 || index >= SIPTRNSP_ENTRY_COUNT) return;
    }
    const uint32_t local = entry->SocketId.dwLocal;
    if (entry->SocketId.dwGlobal != SIPTRNSP_NO_GLOBAL) map->port.closeSocket(map->port.ctx, local);
    for (int t = 0; t < SIP_TRANS_COUNT; ++t) {
        if (map->aTransUsageMap[t] != int32_t(local)) continue;
        // The link is removed before the callback, so code running inside it no longer sees this
        // transaction tied to the socket.
        map->aTransUsageMap[t] = -1;
        map->port.transException(map->port.ctx, t, SIPTRNSP_EXC_SOCKET_CLOSED, &entry->RemoteAddr);
    }
    NetAddr flightDest;
    NetAddr_init(&flightDest);
    bool haveFlightDest = false;
    if (SIP_MSG_QUEUE_ITEM* flying = entry->pInFlight) {
        entry->pInFlight = nullptr;
        if (const NetAddr* d = SipTrnsp_queueItemDest(flying)) {
            // Copied because rejecting the item resets its destination table, while the address is
            // needed again for the queued messages below. With nothing in flight, those are
            // rejected with a null address.
            NetAddr_copy(&flightDest, d);
            haveFlightDest = true;
        }
        SipTrnsp_rejectQueueItem(map, flying, SIPTRNSP_EXC_SOCKET_CLOSED, haveFlightDest ? &flightDest : nullptr);
    }
    while (auto* item = static_cast<SIP_MSG_QUEUE_ITEM*>(DList_removeFirst(&entry->SendQueue)))
        SipTrnsp_rejectQueueItem(map, item, SIPTRNSP_EXC_SOCKET_CLOSED, haveFlightDest ? &flightDest : nullptr);
    SIPPartialDecoder_init(&entry->Decoder);
    if (NetAddr_isSet(&entry->RemoteAddr)) map->port.stopFlow(map->port.ctx, entry);
    const int type = entry->eSocketType;
    clearEntry(entry);
    // A listening slot has a fixed role, so its type survives the clearing; a dynamic one goes
    // back to SIPSOCK_UNDEF.
    if (index >= SIPTRNSP_DYNAMIC_COUNT) entry->eSocketType = type;
}

// A transId of -1 means the message has no transaction and is ignored silently, while other
// out-of-range values are logged. A null entry removes the link.
void SipSockMap_setTransUsage(SockMap* map, int32_t transId, const SIP_SOCK_MAP_ENTRY* entry) {
    if (transId == -1) return;
    if (transId < 0 || transId >= SIP_TRANS_COUNT) {
        fsm_log(logModule(), FSM_LOG_WARNING, "SipTrnsp() SipSockMap_setTransUsage: transaction %d out of range",
                transId);
        return;
    }
    map->aTransUsageMap[transId] = entry ? int32_t(entry->SocketId.dwLocal) : -1;
}

// Rebuilds the free list from the whole array, whatever the items are doing. Run it only while no
// item is queued or in flight, or that item would be on two lists.
void SipMsgQueue_reset(SipMsgQueue* queue) {
    initQueue(&queue->freeQueue);
    for (int i = 0; i < MAX_SIP_MSG_QUEUE_ITEMS; ++i) {
        SIP_MSG_QUEUE_ITEM* item = &queue->freeQueueElements[i];
        resetItem(item);
        SipMsg_init(&item->Msg, true);
        DList_append(&queue->freeQueue, item);
    }
    g_assert(DList_getCount(&queue->freeQueue) == (int)MAX_SIP_MSG_QUEUE_ITEMS);
    queue->iLowestFree = MAX_SIP_MSG_QUEUE_ITEMS;
}

SIP_MSG_QUEUE_ITEM* SipTrnsp_allocQueueItem(SipMsgQueue* queue, const SipMsg* msg, int32_t transId, bool secure) {
    const int freeCount = DList_getCount(&queue->freeQueue);
    // Sampled before the removal, so the low mark reaches 0 only when a request finds the pool
    // empty. Taking the last item records 1.
    if (freeCount < queue->iLowestFree) queue->iLowestFree = freeCount;
    auto* item = static_cast<SIP_MSG_QUEUE_ITEM*>(DList_removeFirst(&queue->freeQueue));
    if (!item) return nullptr;
    resetItem(item);
    item->iTransId = transId;
    item->bSecure = secure ? 1 : 0;
    item->eState = SIPQ_ADDED;
    // Allocated items start with both ports at 0, unlike the -1 that resetItem leaves in free
    // ones.
    item->iForcedPort = 0;
    item->iDestPort = 0;
    SipMsg_copy(&item->Msg, msg);
    return item;
}

// The item must already be off any send queue, as appending rewrites its links. It joins the tail
// and is reused after the items already waiting there.
void SipTrnsp_freeQueueItem(SipMsgQueue* queue, SIP_MSG_QUEUE_ITEM* item) {
    resetItem(item);
    DList_append(&queue->freeQueue, item);
}

void SipTrnsp_rejectQueueItem(SockMap* map, SIP_MSG_QUEUE_ITEM* item, int code, const NetAddr* addr) {
    // The callback comes before the item is freed, because addr may come from the item's own
    // destination table, as it does in SipTrnsp_drainSocket. Messages without a transaction are
    // dropped with no report.
    if (item->iTransId != -1) map->port.rejectMsg(map->port.ctx, item->iTransId, code, addr);
    SipTrnsp_freeQueueItem(map->queue, item);
}

const NetAddr* SipTrnsp_queueItemDest(SIP_MSG_QUEUE_ITEM* item) {
    return NetAddrTab_get(&item->DestTab, item->iDestCursor);
}

// Queues only; SipTrnsp_drainSocket does the sending. On false the item still belongs to the
// caller, who has to free or reject it. The message in flight does not count towards the limit.
bool SipTrnsp_enqueueOnSocket(SIP_SOCK_MAP_ENTRY* entry, SIP_MSG_QUEUE_ITEM* item) {
    if (DList_getCount(&entry->SendQueue) >= SIPTRNSP_SEND_QUEUE_MAX) {
        ++entry->iQueueOverflows;
        return false;
    }
    DList_append(&entry->SendQueue, item);
    if (DList_getCount(&entry->SendQueue) > entry->iMaxQueued) entry->iMaxQueued = DList_getCount(&entry->SendQueue);
    return true;
}

// Allows one write at a time per socket. Messages queued before the connection is up stay put
// until the state becomes SIPSOCK_INUSE or SIPSOCK_CLOSEWAIT. After a write completes,
// SipTrnsp_takeInFlight must clear the slot before another call here can send the next message.
void SipTrnsp_drainSocket(SockMap* map, SIP_SOCK_MAP_ENTRY* entry) {
    if (entry->pInFlight) return;
    if (entry->eState != SIPSOCK_INUSE && entry->eState != SIPSOCK_CLOSEWAIT) return;
    while (auto* item = static_cast<SIP_MSG_QUEUE_ITEM*>(DList_removeFirst(&entry->SendQueue))) {
        const int code = map->port.writeItem(map->port.ctx, entry, item);
        if (code == 0) {
            entry->pInFlight = item;
            return;
        }
        // A failed write costs only this message: it is rejected with the returned code and the
        // loop tries the next one.
        SipTrnsp_rejectQueueItem(map, item, code, SipTrnsp_queueItemDest(item));
    }
}

// Hands ownership to the caller, who must return the item to the pool. Returns null when nothing
// was in flight.
SIP_MSG_QUEUE_ITEM* SipTrnsp_takeInFlight(SIP_SOCK_MAP_ENTRY* entry) {
    SIP_MSG_QUEUE_ITEM* item = entry->pInFlight;
    entry->pInFlight = nullptr;
    return item;
}

void SipSockMap_countdown(SockMap* map) {
    for (int i = 0; i < SIPTRNSP_DYNAMIC_COUNT; ++i) {
        SIP_SOCK_MAP_ENTRY* e = &map->aEntries[i];
        if (e->eState == SIPSOCK_FREE) continue;
        // Counts down in whole ticks, and a remainder smaller than one tick counts as expired. A
        // value of exactly one tick drops to 0 in this call and is acted on in the next.
        if (e->iCloseCountdown >= SIPTRNSP_COUNTDOWN_TICK) {
            e->iCloseCountdown -= SIPTRNSP_COUNTDOWN_TICK;
            continue;
        }
        // In SIPSOCK_CLOSEWAIT an expired entry is freed even if transactions still use it, and
        // they are told through SipSockMap_free. Otherwise a connecting or used entry stays, and
        // is checked again on each call.
        if (e->eState == SIPSOCK_CLOSEWAIT || (!SipSockMap_isUsedByTrans(map, e) && e->eState != SIPSOCK_CONNECTING))
            SipSockMap_free(map, e);
    }
}

// Closes nothing itself. It sets the countdown according to who opened the connection, and
// SipSockMap_countdown later frees the entry. Proxy connections keep the countdown they have.
void SipSockMap_dialogsTerminated(SockMap* map) {
    for (int i = 0; i < SIPTRNSP_DYNAMIC_COUNT; ++i) {
        SIP_SOCK_MAP_ENTRY* e = &map->aEntries[i];
        if (e->eState == SIPSOCK_FREE) continue;
        switch (e->eSocketType) {
        case SIPSOCK_TCP_INCO:
        case SIPSOCK_TLS_INCO: e->iCloseCountdown = SIPTRNSP_COUNTDOWN_INCOMING_IDLE; break;
        case SIPSOCK_TCP_OUTG:
        case SIPSOCK_TLS_OUTG: e->iCloseCountdown = SIPTRNSP_COUNTDOWN_OUTGOING_IDLE; break;
        case SIPSOCK_PROXY: break;
        default:
            fsm_log(logModule(), FSM_LOG_ERROR, "SipTrnsp() F unknown eSocketType %d when dialogs terminated",
                    int(e->eSocketType));
            continue;
        }
        fsm_log(logModule(), FSM_LOG_INFO, "SipTrnsp: mark local socket 0x%0lx of type %d for close in %d secs",
                static_cast<unsigned long>(e->SocketId.dwLocal), int(e->eSocketType), int(e->iCloseCountdown));
    }
}

// Codes without a text of their own, such as SIPTRNSP_EXC_SOCKET_CLOSED, get the general wording.
void SipTrnsp_exceptionText(char* buffer, size_t size, int code) {
    const char* text = "unable to connect";
    if (code == SIPTRNSP_EXC_TIMEOUT)
        text = "connection timed out";
    else if (code == SIPTRNSP_EXC_TRANSPORT)
        text = "transport proto not supported";
    else if (code == SIPTRNSP_EXC_TLS_REFUSED)
        text = "rejected SSL";
    // A size of 0 writes nothing. Otherwise the result is always terminated and is cut if it does
    // not fit; the longest text needs 30 bytes.
    if (size) g_strlcpy(buffer, text, size < 100 ? size : 100);
}
