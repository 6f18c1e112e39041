// Inside the connection handler only (and the tests and fuzz target that
// reach into it): the 100-entry connection table, port choice for
// allocations, allocation lists, the reassembly of relayed streams and the
// handler's ICE work. Everything here belongs to the loop thread, except the
// allocation-id counter.
#pragma once

#include "connhandler/connhandler.h"
#include "connhandler/connhandler_ice.h"
#include "fsm/fsm.h"
#include "netaddr.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>

#define CONN_MAX_SESSIONS 100
#define CONN_PARTIAL_BUF_SIZE 30240
#define CONN_LOCAL_ID_OFFSET 420
#define CONN_TCP_LEG_OFFSET 100000
#define CONN_FIRST_ALLOCATION_ID 1000

struct TurnCtx;

struct ConnEntry {
  uint8_t inUse;
  int connId;
  int componentId;
  int pairedConnId;
  int allocationId;
  int localId;   // "dwLocal": connId + 420
  int globalId;  // "dwGlobal" of the socket library
  NetAddr local;
  NetAddr remote;
  uint8_t redirected;
  int datagram;  // 1 UDP, 0 stream, -1 not opened
  uint8_t server;
  uint8_t own;  // a connection of an owner's own: requested or accepted, not a media port or leg
  uint8_t input[CONN_INPUT_BUF_SIZE];
  uint8_t secureCopy[CONN_SECURE_COPY_SIZE];
  uint32_t secureCopyLen;
  uint8_t direct;
  uint8_t turnWanted;
  TurnCtx* turn;
  uint8_t channelBound, channelBindPending, releasePending, permissionCreated, remoteSet;
  uint8_t relayed;  // the port's own TURN allocation was confirmed
  ConnCallbacks cb;
  void* allocUser;  // the allocation's context
  void* dataUser;   // the data callback's own user data
  FsmAddr owner;
  FsmAddr iceOwner;
  void (*stunIndCb)(void* user, const void* indication);
  void* stunIndUser;
  int rangeLow, rangeHigh;
  uint8_t reopen;
  uint8_t* partial;  // CONN_PARTIAL_BUF_SIZE bytes, made on first use
  uint32_t partialFill;
  uint32_t padSkip;  // padding of the last ChannelData frame still to come
  uint32_t reservationToken[2];
  uint32_t bindFailures;  // ports of this allocation the system refused before this one
  uint8_t replaced;       // closed for a new request under its id: goes without a word to its owner
  // A connection request for this id that waits for the entry's close (heap).
  CONN_CONNECTION_REQ* held;
  FsmAddr heldFrom;
};

struct ConnSessMap {
  ConnEntry* conn_sessions;  // CONN_MAX_SESSIONS
};

void conn_sessmap_reset(ConnSessMap* map);
ConnEntry* _conn_sessmap_session_allocate(ConnSessMap* map, int allocationId, int connId, const FsmAddr* owner,
                                          uint8_t turnWanted, int rangeLow, int rangeHigh);
bool conn_sessmap_free(ConnSessMap* map, int connId);
ConnEntry* conn_sessmap_findByConnId(ConnSessMap* map, int connId);
ConnEntry* conn_sessmap_findByAllocationId(ConnSessMap* map, int allocationId);
ConnEntry* conn_sessmap_findByLocalId(ConnSessMap* map, int localId);
ConnEntry* conn_sessmap_findByGlobalId(ConnSessMap* map, int globalId);
int conn_sessmap_count(ConnSessMap* map, int allocationId);
bool conn_sessmap_setGlobalId(ConnEntry* entry, int globalId);
// Releases an entry's TURN context (set by the handler; none in tests).
void conn_sessmap_setTurnRelease(void (*release)(TurnCtx* turn));

int connhandler_get_random_even_port(int lowest, int highest, int portsNeeded);
int connhandler_get_next_unused_conn_id_in_range(int lowest, int highest, ConnSessMap* map, int failedPort,
                                                 bool lastFailed);
bool connhandler_port_in_range_and_free(ConnSessMap* map, int port, int lowest, int highest);

void connlist_append(ConnList* list, int connId, int port, const char* local, const char* relay,
                     const char* reflexive);
void connlist_destroy(ConnList* list);

// Allocation lists in progress, keyed by allocation id.
struct ConnAllocLists {
  GHashTable* byId;
};
void connalloc_init(ConnAllocLists* lists);
void connalloc_term(ConnAllocLists* lists);
ConnList* connalloc_create(ConnAllocLists* lists, int allocationId, int portCount);
ConnList* connalloc_find(ConnAllocLists* lists, int allocationId);
void connalloc_remove(ConnAllocLists* lists, int allocationId);

// What completing an allocation does beyond the list: the handler sends the
// owner CONN_Connection_Cnf when there is no ports-allocated callback, and
// queues CONN_Port_Alloc_Complete to itself.
struct ConnAllocDone {
  void (*connectionCnf)(void* ctx, ConnEntry* entry, const char* relay, const char* reflexive);
  void (*complete)(void* ctx);
  void* ctx;
  const char* turnServerText;
};
int connhandler_handle_port_alloc_response(ConnAllocLists* lists, ConnEntry* entry, const char* relay,
                                           const char* reflexive, const ConnAllocDone* done);

// The allocation-id counter: 1000, 1001, ...; never 0; -1 while stopped.
void connhandler_allocation_ids_start(int first = CONN_FIRST_ALLOCATION_ID);
void connhandler_allocation_ids_stop();

// Reassembly of a relayed stream (TURN over TCP or TLS). STUN messages go to
// stun(), ChannelData payloads to packet(); both framings are taken at any
// time, ChannelData with its padding to four bytes.
struct ConnStreamSink {
  void (*stun)(void* ctx, ConnEntry* entry, const uint8_t* msg, size_t length);
  void (*packet)(void* ctx, ConnEntry* entry, uint16_t channel, const uint8_t* data, size_t length);
  void* ctx;
};
void connhandler_tcp_relay_input(ConnEntry* entry, const uint8_t* data, size_t length, const ConnStreamSink* sink);

// ---- the handler's ICE work (connhandlerice.cpp) ----------------------------

struct SocklibCtx;
struct StunMsg;

// The four ICE requests (loop thread); false for any other signal.
bool connhandler_ice_handle(FsmTask* task, SocklibCtx* lib, ConnSessMap* map, LogModule* log);
// An incoming check on the entry's socket: read, its MESSAGE-INTEGRITY checked
// with the owner's local password, and handed to the owner. Dropped otherwise.
void connhandler_ice_incomingRequest(GlobData* glob, ConnEntry* entry, const StunMsg* request, const uint8_t* raw,
                                     uint32_t rawLen, const NetAddr* source, bool fromRelay);
// Cancels the checks in flight from this port (it is being freed): they
// send nothing more and report nothing.
void connhandler_ice_cancelChecks(int connId);
// Forgets the passwords and the checks in flight (handler destruct).
void connhandler_ice_reset();
// Builds a Binding error response (ERROR-CODE, USERNAME, MESSAGE-INTEGRITY,
// FINGERPRINT); its length, 0 on failure.
uint32_t connhandler_ice_encodeErrorResponse(uint8_t* buf, uint32_t size, const StunMsgId& id, uint16_t code,
                                             const char* username, const char* password);
