// The user agent's dialog map: one entry per SipDialog instance with the
// dialog's identity, the application's call reference, the remote contact,
// the profile and the outbound proxy chosen when the dialog began; and the
// REFER subscriptions that outlived their dialog. Only the user agent
// touches them, on the runtime's one thread.
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "sip/sipshared.h"
#include "sipmsg/sipmsg.h"

#define SIPDLGMAP_POOL_SIZE 456
#define SIPDLGMAP_POOL_PARAMS 10
#define SIPDLGMAP_POOL_URL_HEADERS 2
#define SIPDLGMAP_PROXY_TEXT 100

struct SipDialogId {
    char* szCallId;
    char* szLocalTag;
    char* szRemoteTag;
};

struct SipDialogMapEntry {
    uint8_t bUsed;
    int32_t index;
    SipDialogId Id;
    int32_t userID;
    int32_t stackID;
    int32_t cookie;
    SipUrl RemoteContact;
    int32_t profile;
    char szOutboundProxy[SIPDLGMAP_PROXY_TEXT];
    StrPool Pool;
    alignas(8) char aPoolBuf[SIPDLGMAP_POOL_SIZE];
};

struct SipDialogMap {
    SipDialogMapEntry* aSipDialogs;
    int32_t count;
};

// Heap array of n entries, initialised; false when it cannot be had.
bool SipDialogMap_create(SipDialogMap* map, int n);
void SipDialogMap_destroy(SipDialogMap* map);
void SipDialogMap_init(SipDialogMap* map);

// profile -1 and proxy null stand for none. The entry, or null when none is
// free or its pool overflows.
SipDialogMapEntry* SipDialogMap_allocate(SipDialogMap* map, const char* callId, const char* localTag,
                                         const char* remoteTag, int profile, const char* proxy);
int SipDialogMap_allocOutgoing(SipDialogMap* map, const char* callId, const char* localTag, int profile,
                               const char* proxy, const SipCallRef* ref);
int SipDialogMap_allocIncoming(SipDialogMap* map, const SipMsg* invite);
void SipDialogMap_free(SipDialogMap* map, int index);
int SipDialogMap_countFree(const SipDialogMap* map);
int SipDialogMap_findByStackId(const SipDialogMap* map, int32_t stackID);
int SipDialogMap_findByIndex(const SipDialogMap* map, int index);
void SipDialogMap_setCallRef(SipDialogMap* map, int index, const SipCallRef* ref);
void SipDialogMap_clearCallRefByStackId(SipDialogMap* map, int32_t stackID);
// Requests match local tag to To tag and remote tag to From tag; responses
// the other way round. A tag missing on either side matches.
int SipDialogMap_findByMsg(const SipDialogMap* map, const SipMsg* msg);
// As findByMsg without the remote tag; ref (may be null) gets the entry's call reference.
int SipDialogMap_findByCallIdLocalTag(const SipDialogMap* map, const SipMsg* msg, SipCallRef* ref);
int SipDialogMap_findByReplaces(const SipDialogMap* map, const char* callId, const char* toTag, const char* fromTag);
bool SipDialogMap_callIdInUse(const SipDialogMap* map, const char* callId);
bool SipDialogMap_tagInUse(const SipDialogMap* map, const char* tag);
bool SipDialogMap_setLocalTag(SipDialogMap* map, int index, const char* tag);
bool SipDialogMap_setRemoteTag(SipDialogMap* map, int index, const SipMsg* response);
void SipDialogMap_setRemoteContact(SipDialogMap* map, int index, const SipMsg* msg);
bool SipDialogMap_allFree(const SipDialogMap* map);

// The tag parameter of From or To; null when absent or empty.
const char* SipUa_fromTag(const SipMsg* msg);
const char* SipUa_toTag(const SipMsg* msg);
// The Call-ID text; null when absent.
const char* SipUa_callId(const SipMsg* msg);

// ---- orphaned REFER subscriptions -------------------------------------------------------------

#define SIPUA_ORPHANED_REFER_SUBS 5
#define SIPUA_ORPHAN_CALLID 50

struct OrphanedReferSub {
    uint8_t used;
    char callId[SIPUA_ORPHAN_CALLID];
    uint8_t index;
    MsgBuf* kept;  // the SIPUA_Term_Ind of the ended dialog, kept out of the pool
};

// What happens to a kept SIPUA_Term_Ind: ended reports the call as over to
// the stack (and hands the buffer on), dropped returns it to the pool.
struct SipOrphanPort {
    void* ctx;
    void (*ended)(void* ctx, MsgBuf* kept);
    void (*dropped)(void* ctx, MsgBuf* kept);
};

struct OrphanedReferSubs {
    OrphanedReferSub e[SIPUA_ORPHANED_REFER_SUBS];
};

// First set-up: nothing is kept.
void SIPUA_orphanedReferSubsInit(OrphanedReferSubs* subs);
// Re-initialisation: every kept message is dropped through the port.
void SIPUA_orphanedReferSubsForgetAll(OrphanedReferSubs* subs, const SipOrphanPort* port, LogModule* log);
int SIPUA_orphanedReferSubAlloc(const OrphanedReferSubs* subs);
// Keeps the ended dialog's message under its Call-ID; a sixth pushes entry 0 out. The entry used.
int SIPUA_orphanedReferSub(OrphanedReferSubs* subs, const SipDialogMapEntry* dialog, MsgBuf* kept,
                           const SipOrphanPort* port, LogModule* log);
int SIPUA_orphanedReferSubFind(const OrphanedReferSubs* subs, const char* callId);
void SIPUA_orphanedReferSubTerminate(OrphanedReferSubs* subs, int i, const SipOrphanPort* port);
