// The transport's fixed tables: every socket it uses (SockMap), the pool of
// outgoing messages waiting for a destination or a socket, the per-socket
// send queues and the record of which transaction last used which socket.
// Everything is allocated when the tables are made; nothing after.
// Side effects (closing a socket, telling a transaction, writing) go through
// a port, which the transport binds to its signals and tests to a recorder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaddr.h"
#include "netaddrtab.h"
#include "sipdlist.h"
#include "sipmsg/sipmsg.h"
#include "sipmsg/sippartialdecoder.h"

// N, the number of transaction instances; every table follows it.
#define SIP_TRANS_COUNT 30
#define SIPTRNSP_DYNAMIC_COUNT (SIP_TRANS_COUNT / 2)
#define SIPTRNSP_LISTEN_COUNT 6
#define SIPTRNSP_ENTRY_COUNT (SIPTRNSP_DYNAMIC_COUNT + SIPTRNSP_LISTEN_COUNT)
#define MAX_SIP_MSG_QUEUE_ITEMS (SIP_TRANS_COUNT / 2)
#define SIPTRNSP_SEND_QUEUE_MAX (SIP_TRANS_COUNT / 4)
#define SIPTRNSP_RECV_BUFFER_SIZE 5120
#define SIPTRNSP_SEND_BUFFER_SIZE 20000
#define SIPTRNSP_CIPHER_NAME_SIZE 64
#define SIPTRNSP_PEER_NAME_SIZE 128
// A socket idle this long, used by no transaction, may be recycled.
#define SIPTRNSP_RECYCLE_IDLE_MS 120000u
// Seconds a socket waits before the idle check may close it: fresh, after
// traffic, after a failed decode, after a keep-alive, and once the dialogs
// ended (accepted and outgoing connections).
#define SIPTRNSP_COUNTDOWN_NEW 20
#define SIPTRNSP_COUNTDOWN_TRAFFIC 900
#define SIPTRNSP_COUNTDOWN_CLOSEWAIT 30
#define SIPTRNSP_COUNTDOWN_KEEPALIVE 3600
#define SIPTRNSP_COUNTDOWN_INCOMING_IDLE 120
#define SIPTRNSP_COUNTDOWN_OUTGOING_IDLE 30
// The idle check runs every this many seconds.
#define SIPTRNSP_COUNTDOWN_TICK 30

// Exception codes carried to the transactions.
enum SipTrnspException {
    SIPTRNSP_EXC_CONNECT = 1,
    SIPTRNSP_EXC_NO_TRANS = 2,
    SIPTRNSP_EXC_NO_VIA = 3,
    SIPTRNSP_EXC_NO_RESOURCE = 4,
    SIPTRNSP_EXC_ENCODE = 5,
    SIPTRNSP_EXC_NO_DNS_CLIENT = 7,
    SIPTRNSP_EXC_SOCKET_CLOSED = 8,
    SIPTRNSP_EXC_TIMEOUT = 9,
    SIPTRNSP_EXC_TRANSPORT = 10,
    SIPTRNSP_EXC_TLS_REFUSED = 11,
    SIPTRNSP_EXC_TLS_BAD_INPUT = 12,
    SIPTRNSP_EXC_TLS_RESOURCES = 13,
};

enum SipQueueState {
    SIPQ_FREE = 0,
    SIPQ_ADDED = 1,
    SIPQ_DNS_SRV = 2,
    SIPQ_DNS_A = 3,
    SIPQ_DNS_NAPTR = 4,
    SIPQ_CONNECT = 5,
    SIPQ_READY = 6,
};
const char* SipQueueState_name(int state);

enum SipSockState {
    SIPSOCK_FREE = 0,
    SIPSOCK_ALLOCATED = 1,
    SIPSOCK_CONNECTING = 2,
    SIPSOCK_INUSE = 3,
    SIPSOCK_CLOSEWAIT = 4,
    SIPSOCK_CLOSED = 5,
};

enum SipSocketType {
    SIPSOCK_UNDEF = 0,
    SIPSOCK_TCP_INCO = 1,
    SIPSOCK_TCP_OUTG = 2,
    SIPSOCK_TLS_INCO = 3,
    SIPSOCK_TLS_OUTG = 4,
    SIPSOCK_PROXY = 5,
    SIPSOCK_SERV_UDP = 6,
    SIPSOCK_SERV_TCP = 7,
    SIPSOCK_SERV_TLS = 8,
};
// "Undefined" for a value above 8.
const char* SipSocketType_name(int type);

struct SIP_MSG_QUEUE_ITEM {
    SIP_MSG_QUEUE_ITEM* pNext;
    SIP_MSG_QUEUE_ITEM* pPrevious;
    int32_t eState;  // SipQueueState
    SipMsg Msg;
    int32_t iTransId;    // -1: no transaction
    int32_t eTransport;  // SipTransport
    int32_t iForcedPort;
    int32_t iDestPort;
    NetAddrTab DestTab;
    int32_t iDestCursor;
    uint8_t bSecure;
    const char* szTargetHost;
};

struct SipSocketId {
    uint32_t dwLocal;   // entry index in the low 16 bits, generation in the high 16
    uint32_t dwGlobal;  // the socket handler's id; 0xFFFFFFFF none
};
#define SIPTRNSP_NO_GLOBAL 0xFFFFFFFFu

struct SIP_SOCK_MAP_ENTRY {
    SipSocketId SocketId;
    int32_t eState;  // SipSockState
    NetAddr LocalAddr;
    NetAddr RemoteAddr;
    int32_t wAdvertisedPort;
    int32_t eSocketType;  // SipSocketType
    uint32_t dwLastUsed;
    int32_t iCloseCountdown;
    SIPPartialDecoder Decoder;
    uint8_t bSecure;
    uint8_t bTlsVerified;
    char szCipherName[SIPTRNSP_CIPHER_NAME_SIZE];
    char szPeerName[SIPTRNSP_PEER_NAME_SIZE];
    char aRecvBuffer[SIPTRNSP_RECV_BUFFER_SIZE];
    char aSendBuffer[SIPTRNSP_SEND_BUFFER_SIZE];
    DList SendQueue;
    int32_t iMaxQueued;
    int32_t iQueueOverflows;
    SIP_MSG_QUEUE_ITEM* pInFlight;
};

// What the tables ask of their owner.
struct SipSockMapPort {
    void* ctx;
    // NET_Close_Req for a socket the socket handler holds.
    void (*closeSocket)(void* ctx, uint32_t dwLocal);
    // SipTrnsp_Msg_Excpt to a transaction that used a socket now gone.
    void (*transException)(void* ctx, int32_t transId, int32_t code, const NetAddr* remote);
    // SipTrnsp_Send_Msg_Rej for a refused message (never for transaction -1).
    void (*rejectMsg)(void* ctx, int32_t transId, int32_t code, const NetAddr* dest);
    // A socket to a peer is being freed (its state still as it was): the
    // keep-alive flow towards that peer stops when this socket carries it.
    void (*stopFlow)(void* ctx, const SIP_SOCK_MAP_ENTRY* entry);
    // Encodes and writes one message on a socket: 0 written, else an exception code.
    int (*writeItem)(void* ctx, SIP_SOCK_MAP_ENTRY* entry, SIP_MSG_QUEUE_ITEM* item);
    // Wall-clock milliseconds.
    uint32_t (*nowMs)(void* ctx);
};

struct SipMsgQueue {
    SIP_MSG_QUEUE_ITEM* freeQueueElements;
    DList freeQueue;
    int32_t iLowestFree;
};

struct SockMap {
    SIP_SOCK_MAP_ENTRY* aEntries;  // dynamic entries, then the six listening ones
    int32_t* aTransUsageMap;       // dwLocal per transaction, -1 none
    uint16_t wGeneration;
    SipMsgQueue* queue;
    SipSockMapPort port;
};

// Allocates the tables once; false when memory is short.
bool SipSockMap_create(SockMap* map, SipMsgQueue* queue, const SipSockMapPort* port);
void SipSockMap_destroy(SockMap* map);

void SipSockMap_init(SockMap* map);
SIP_SOCK_MAP_ENTRY* SipSockMap_allocate(SockMap* map, uint32_t globalId, const NetAddr* local, const NetAddr* remote,
                                        int socketType);
// A fresh id for a new outgoing or accepted socket (listening entries keep their index).
void SipSockMap_assignFreshId(SockMap* map, SIP_SOCK_MAP_ENTRY* entry);
SIP_SOCK_MAP_ENTRY* SipSockMap_findByLocalId(SockMap* map, uint32_t id);
SIP_SOCK_MAP_ENTRY* SipSockMap_findByGlobalId(SockMap* map, uint32_t id);
SIP_SOCK_MAP_ENTRY* SipSockMap_findByRemote(SockMap* map, const NetAddr* remote, bool secure);
SIP_SOCK_MAP_ENTRY* SipSockMap_listenEntry(SockMap* map, int i);
int SipSockMap_indexOf(const SockMap* map, const SIP_SOCK_MAP_ENTRY* entry);
bool SipSockMap_isListening(const SockMap* map, const SIP_SOCK_MAP_ENTRY* entry);
void SipSockMap_free(SockMap* map, SIP_SOCK_MAP_ENTRY* entry);
void SipSockMap_setTransUsage(SockMap* map, int32_t transId, const SIP_SOCK_MAP_ENTRY* entry);
bool SipSockMap_isUsedByTrans(const SockMap* map, const SIP_SOCK_MAP_ENTRY* entry);

// The idle check (every SIPTRNSP_COUNTDOWN_TICK seconds): a countdown not
// yet run down is lowered; otherwise a socket in CLOSEWAIT, or one that no
// transaction uses and that is not still connecting, is freed.
void SipSockMap_countdown(SockMap* map);
// The dialogs ended: accepted connections get 120 s, our own 30 s, proxy
// connections keep theirs.
void SipSockMap_dialogsTerminated(SockMap* map);

// Text of an exception code for reports ("unable to connect" for most).
void SipTrnsp_exceptionText(char* buffer, size_t size, int code);

// The message pool.
void SipMsgQueue_reset(SipMsgQueue* queue);
SIP_MSG_QUEUE_ITEM* SipTrnsp_allocQueueItem(SipMsgQueue* queue, const SipMsg* msg, int32_t transId, bool secure);
void SipTrnsp_freeQueueItem(SipMsgQueue* queue, SIP_MSG_QUEUE_ITEM* item);
void SipTrnsp_rejectQueueItem(SockMap* map, SIP_MSG_QUEUE_ITEM* item, int code, const NetAddr* addr);
// The destination an item is tried at, or null.
const NetAddr* SipTrnsp_queueItemDest(SIP_MSG_QUEUE_ITEM* item);

// Send queues: at most SIPTRNSP_SEND_QUEUE_MAX waiting, one in flight.
bool SipTrnsp_enqueueOnSocket(SIP_SOCK_MAP_ENTRY* entry, SIP_MSG_QUEUE_ITEM* item);
void SipTrnsp_drainSocket(SockMap* map, SIP_SOCK_MAP_ENTRY* entry);
// The write in flight is done (confirmed or refused): the item, now the caller's.
SIP_MSG_QUEUE_ITEM* SipTrnsp_takeInFlight(SIP_SOCK_MAP_ENTRY* entry);
