/*
 * Finds the dialog a SIP message belongs to, by Call-ID and tags, in a table of fixed size. A slot
 * is taken by allocOutgoing or allocIncoming, gets its missing tag once that is known, and is
 * given back by SipDialogMap_free. The texts of an entry lie in the entry's own pool, and lookups
 * scan the slots in order and return an index or -1. A second small table remembers the Call-IDs
 * of REFER subscriptions that outlive their dialog, each with a buffer that is later handed to the
 * callbacks of a SipOrphanPort.
 */
#include "sipdlgmap.h"

#include <glib.h>

#include <cassert>
#include <cstring>

namespace {

bool empty(const char* s) { return !s || !*s; }

// A tag missing on either side matches.
bool tagMatch(const char* a, const char* b) { return empty(a) || empty(b) || strcmp(a, b) == 0; }

// An empty tag is returned as null, so callers need to test for one form of "no tag" only.
const char* tagOf(const SipMsg* msg, int id) {
    const SipHdrSlot* s = SipMsg_getHeader(msg, id);
    if (!s) return nullptr;
    const char* t = SipParams_getValue(&s->nameAddr.params, &msg->pool, "tag", SIP_PARAM_MODE_HEADER);
    return empty(t) ? nullptr : t;
}

// Only drops the pointers; the pool behind them is started afresh by the next
// SipDialogMap_allocate. The index stays, as it belongs to the slot.
void clearEntry(SipDialogMapEntry* e) {
    e->bUsed = 0;
    e->userID = -1;
    e->stackID = -1;
    e->Id.szCallId = e->Id.szLocalTag = e->Id.szRemoteTag = nullptr;
}

char* poolCopy(StrPool* pool, const char* text) { return text ? StrPool_addString(pool, text) : nullptr; }

// Null for an index out of range or a free slot, so the setters below can ignore stale indexes.
SipDialogMapEntry* usedEntry(SipDialogMap* map, int index) {
    if (index < 0 || index >= map->count || !map->aSipDialogs[index].bUsed) return nullptr;
    return &map->aSipDialogs[index];
}

// localIsTo: the roles of a request (our tag in To).
int find(const SipDialogMap* map, const SipMsg* msg, bool localIsTo, bool withRemote) {
    const char* callId = SipUa_callId(msg);
    if (!callId) return -1;
    const char* local = localIsTo ? SipUa_toTag(msg) : SipUa_fromTag(msg);
    const char* remote = localIsTo ? SipUa_fromTag(msg) : SipUa_toTag(msg);
    for (int i = 0; i < map->count; ++i) {
        const SipDialogMapEntry* e = &map->aSipDialogs[i];
        if (!e->bUsed || !e->Id.szCallId || strcmp(e->Id.szCallId, callId) != 0) continue;
        // An entry with local tag "a" and no remote tag yet is found by a request with To tag "a"
        // and whatever From tag. As missing tags match, several entries can fit, and the lowest
        // index wins.
        if (!tagMatch(e->Id.szLocalTag, local)) continue;
        if (withRemote && !tagMatch(e->Id.szRemoteTag, remote)) continue;
        return i;
    }
    return -1;
}

}  // namespace

const char* SipUa_fromTag(const SipMsg* msg) { return tagOf(msg, SIPHDR_FROM); }
const char* SipUa_toTag(const SipMsg* msg) { return tagOf(msg, SIPHDR_TO); }
// The result points into the message and is valid only as long as that is. Null when the header is
// missing or has no text.
const char* SipUa_callId(const SipMsg* msg) {
    const SipHdrSlot* s = SipMsg_getHeader(msg, SIPHDR_CALL_ID);
    return s && (s->text.flags & 1) ? s->text.text : nullptr;
}

// g_try_malloc0 returns null instead of ending the program. In that case, or for n of 0 or less,
// the count is 0 and the map works as an empty one, since the loops run up to count.
bool SipDialogMap_create(SipDialogMap* map, int n) {
    map->aSipDialogs =
        n > 0 ? static_cast<SipDialogMapEntry*>(g_try_malloc0(sizeof(SipDialogMapEntry) * size_t(n))) : nullptr;
    map->count = map->aSipDialogs ? n : 0;
    SipDialogMap_init(map);
    return map->aSipDialogs != nullptr;
}

// The entries' texts lie inside the array, so a single free is enough. Entry pointers handed out
// earlier are invalid afterwards.
void SipDialogMap_destroy(SipDialogMap* map) {
    g_free(map->aSipDialogs);
    map->aSipDialogs = nullptr;
    map->count = 0;
}

// Empties the table and numbers the slots. The number is what the alloc functions return, so it
// must equal the position in the array.
void SipDialogMap_init(SipDialogMap* map) {
    for (int i = 0; i < map->count; ++i) {
        SipDialogMapEntry* e = &map->aSipDialogs[i];
        e->index = i;
        clearEntry(e);
    }
}

// Takes the first free slot and copies the identifiers into it, so the arguments need not outlive
// the call. Null means that no slot is free or the texts didn't fit. A negative profile becomes 0,
// and a proxy name too long for its field is cut.
SipDialogMapEntry* SipDialogMap_allocate(SipDialogMap* map, const char* callId, const char* localTag,
                                         const char* remoteTag, int profile, const char* proxy) {
    for (int i = 0; i < map->count; ++i) {
        SipDialogMapEntry* e = &map->aSipDialogs[i];
        if (e->bUsed) continue;
        SipPool_init(&e->Pool, e->aPoolBuf, sizeof e->aPoolBuf, SIPDLGMAP_POOL_PARAMS, SIPDLGMAP_POOL_URL_HEADERS);
        SipUrl_init(&e->RemoteContact);
        e->profile = profile < 0 ? 0 : profile;
        g_strlcpy(e->szOutboundProxy, proxy ? proxy : "", sizeof e->szOutboundProxy);
        e->Id.szCallId = poolCopy(&e->Pool, callId);
        e->Id.szLocalTag = poolCopy(&e->Pool, localTag);
        e->Id.szRemoteTag = poolCopy(&e->Pool, remoteTag);
        // A Call-ID or tag that was not stored whole would never match its messages, so the slot
        // is given up instead.
        if (StrPool_overflowed(&e->Pool) || (callId && !e->Id.szCallId)) {
            clearEntry(e);
            return nullptr;
        }
        // Set last, once the texts are in place. userID and stackID are still -1 from clearEntry
        // until a caller fills them in.
        e->bUsed = 1;
        return e;
    }
    return nullptr;
}

int SipDialogMap_allocOutgoing(SipDialogMap* map, const char* callId, const char* localTag, int profile,
                               const char* proxy, const SipCallRef* ref) {
    // The remote tag is unknown until the peer answers; SipDialogMap_setRemoteTag adds it then.
    SipDialogMapEntry* e = SipDialogMap_allocate(map, callId, localTag, nullptr, profile, proxy);
    if (!e) return -1;
    e->userID = ref->userID;
    e->stackID = ref->stackID;
    e->cookie = ref->cookie;
    return e->index;
}

// In a received INVITE our side is the To and the peer the From. A first INVITE has no To tag, so
// the local tag is added later by SipDialogMap_setLocalTag.
int SipDialogMap_allocIncoming(SipDialogMap* map, const SipMsg* invite) {
    SipDialogMapEntry* e =
        SipDialogMap_allocate(map, SipUa_callId(invite), SipUa_toTag(invite), SipUa_fromTag(invite), -1, nullptr);
    if (!e) return -1;
    e->stackID = -1;
    SipDialogMap_setRemoteContact(map, e->index, invite);
    return e->index;
}

void SipDialogMap_free(SipDialogMap* map, int index) {
    if (index < 0 || index >= map->count) return;
    clearEntry(&map->aSipDialogs[index]);
}

int SipDialogMap_countFree(const SipDialogMap* map) {
    int n = 0;
    for (int i = 0; i < map->count; ++i) n += map->aSipDialogs[i].bUsed ? 0 : 1;
    return n;
}

// Also true for a map without slots, where both numbers are 0.
bool SipDialogMap_allFree(const SipDialogMap* map) { return SipDialogMap_countFree(map) == map->count; }

// Looking for -1 finds the first used entry that has no call attached, such as one fresh from
// SipDialogMap_allocIncoming.
int SipDialogMap_findByStackId(const SipDialogMap* map, int32_t stackID) {
    for (int i = 0; i < map->count; ++i)
        if (map->aSipDialogs[i].bUsed && map->aSipDialogs[i].stackID == stackID) return i;
    return -1;
}

int SipDialogMap_findByIndex(const SipDialogMap* map, int index) {
    return index >= 0 && index < map->count && map->aSipDialogs[index].bUsed ? index : -1;
}

void SipDialogMap_setCallRef(SipDialogMap* map, int index, const SipCallRef* ref) {
    if (SipDialogMapEntry* e = usedEntry(map, index)) {
        e->userID = ref->userID;
        e->stackID = ref->stackID;
        e->cookie = ref->cookie;
    }
}

// Detaches the call but leaves the entry in use, so messages of the dialog are still recognised.
// SipDialogMap_free is what gives up the slot.
void SipDialogMap_clearCallRefByStackId(SipDialogMap* map, int32_t stackID) {
    const int i = SipDialogMap_findByStackId(map, stackID);
    if (i < 0) return;
    map->aSipDialogs[i].userID = -1;
    map->aSipDialogs[i].stackID = -1;
}

// Meant for received messages: in a request our tag is in the To, in a response to us it is in the
// From.
int SipDialogMap_findByMsg(const SipDialogMap* map, const SipMsg* msg) {
    return find(map, msg, SipMsg_isRequest(msg), true);
}

// Leaves the remote tag out of the comparison, so a response with a different To tag, as from
// another branch of a forked INVITE, still finds the dialog. ref may be null and is left untouched
// when nothing matches.
int SipDialogMap_findByCallIdLocalTag(const SipDialogMap* map, const SipMsg* msg, SipCallRef* ref) {
    const int i = find(map, msg, SipMsg_isRequest(msg), false);
    if (i >= 0 && ref) {
        ref->userID = map->aSipDialogs[i].userID;
        ref->stackID = map->aSipDialogs[i].stackID;
        ref->cookie = map->aSipDialogs[i].cookie;
    }
    return i;
}

// The tags of a Replaces header are seen from its receiver: to-tag is our local tag, from-tag the
// remote one (RFC 3891).
int SipDialogMap_findByReplaces(const SipDialogMap* map, const char* callId, const char* toTag, const char* fromTag) {
    if (!callId) return -1;
    for (int i = 0; i < map->count; ++i) {
        const SipDialogMapEntry* e = &map->aSipDialogs[i];
        if (!e->bUsed || !e->Id.szCallId || strcmp(e->Id.szCallId, callId) != 0) continue;
        if (tagMatch(e->Id.szLocalTag, toTag) && tagMatch(e->Id.szRemoteTag, fromTag)) return i;
    }
    return -1;
}

bool SipDialogMap_callIdInUse(const SipDialogMap* map, const char* callId) {
    for (int i = 0; i < map->count; ++i) {
        const SipDialogMapEntry* e = &map->aSipDialogs[i];
        if (e->bUsed && e->Id.szCallId && callId && strcmp(e->Id.szCallId, callId) == 0) return true;
    }
    return false;
}

// Looks at both sides of the used entries, whatever their Call-ID. An empty tag is never in use.
bool SipDialogMap_tagInUse(const SipDialogMap* map, const char* tag) {
    if (empty(tag)) return false;
    for (int i = 0; i < map->count; ++i) {
        const SipDialogMapEntry* e = &map->aSipDialogs[i];
        if (!e->bUsed) continue;
        if ((e->Id.szLocalTag && strcmp(e->Id.szLocalTag, tag) == 0) ||
            (e->Id.szRemoteTag && strcmp(e->Id.szRemoteTag, tag) == 0))
            return true;
    }
    return false;
}

// False means only that the pool is full. A stale index, an empty tag or a local tag already set
// counts as done, so the first tag stays and the call may be repeated.
bool SipDialogMap_setLocalTag(SipDialogMap* map, int index, const char* tag) {
    SipDialogMapEntry* e = usedEntry(map, index);
    if (!e || !empty(e->Id.szLocalTag) || empty(tag)) return true;
    char* copy = StrPool_addString(&e->Pool, tag);
    if (!copy) return false;
    e->Id.szLocalTag = copy;
    return true;
}

// The peer's tag is in the To because this is a response to our request. The first one received
// stays; a later response with another tag changes nothing.
bool SipDialogMap_setRemoteTag(SipDialogMap* map, int index, const SipMsg* response) {
    SipDialogMapEntry* e = usedEntry(map, index);
    const char* tag = SipUa_toTag(response);
    if (!e || !empty(e->Id.szRemoteTag) || !tag) return true;
    char* copy = StrPool_addString(&e->Pool, tag);
    if (!copy) return false;
    e->Id.szRemoteTag = copy;
    return true;
}

void SipDialogMap_setRemoteContact(SipDialogMap* map, int index, const SipMsg* msg) {
    if (index < 0 || index >= map->count) {
        g_log("SIP", G_LOG_LEVEL_MESSAGE, "SipDialogMap_setRemoteContact: ind(%d) >= max(%d)\n", index, map->count);
        return;
    }
    SipDialogMapEntry* e = &map->aSipDialogs[index];
    // A contact once stored is kept; later messages don't replace it.
    if (e->RemoteContact.user || e->RemoteContact.host) return;
    const SipHdrSlot* c = SipMsg_getHeaderAt(msg, SIPHDR_CONTACT, 0);
    if (!c || !(c->contact.flags & 1)) return;
    SipUrl_copy(&e->RemoteContact, &e->Pool, &c->contact.nameAddr.url, &msg->pool);
    if (StrPool_overflowed(&e->Pool))
        g_log("SIP", G_LOG_LEVEL_WARNING, "SIP_WARNING, File: %s, Line %d\n", "sipdlgmap.cpp", __LINE__);
}

// ---- orphaned REFER subscriptions -------------------------------------------------------------

void SIPUA_orphanedReferSubsInit(OrphanedReferSubs* subs) {
    // For fresh memory: it overwrites kept without looking at it. A table in use goes through
    // SIPUA_orphanedReferSubsForgetAll, which hands the buffers over first.
    for (int i = 0; i < SIPUA_ORPHANED_REFER_SUBS; ++i) {
        OrphanedReferSub* s = &subs->e[i];
        s->used = 0;
        s->callId[0] = '\0';
        s->index = uint8_t(i);
        s->kept = nullptr;
    }
}

void SIPUA_orphanedReferSubsForgetAll(OrphanedReferSubs* subs, const SipOrphanPort* port, LogModule* log) {
    for (int i = 0; i < SIPUA_ORPHANED_REFER_SUBS; ++i) {
        OrphanedReferSub* s = &subs->e[i];
        s->index = uint8_t(i);
        if (s->kept) {
            fsm_log(log, FSM_LOG_ERROR, "F We forget orphaned refer sub for '%s'", s->callId);
            MsgBuf* kept = s->kept;
            // Cleared before the callback runs, so the table no longer refers to a buffer the
            // callback may free.
            s->kept = nullptr;
            if (port && port->dropped) port->dropped(port->ctx, kept);
        }
        s->used = 0;
        s->callId[0] = '\0';
    }
}

// Only finds a slot and doesn't mark it; the caller must set used before asking again.
int SIPUA_orphanedReferSubAlloc(const OrphanedReferSubs* subs) {
    for (int i = 0; i < SIPUA_ORPHANED_REFER_SUBS; ++i) {
        assert(subs->e[i].index == i);
        if (!subs->e[i].used) return i;
    }
    return -1;
}

// Takes over kept and copies the dialog's Call-ID, so the dialog entry may be freed afterwards.
// When the table is full, the subscription in slot 0 is ended to make room, whether or not it is
// the oldest, and the next pass of the loop finds that slot.
int SIPUA_orphanedReferSub(OrphanedReferSubs* subs, const SipDialogMapEntry* dialog, MsgBuf* kept,
                           const SipOrphanPort* port, LogModule* log) {
    assert(dialog && dialog->bUsed);
    int i;
    while ((i = SIPUA_orphanedReferSubAlloc(subs)) < 0) {
        fsm_log(log, FSM_LOG_ERROR, "F We have too many orphaned refer subs to take care of");
        SIPUA_orphanedReferSubTerminate(subs, 0, port);
    }
    OrphanedReferSub* s = &subs->e[i];
    s->used = 1;
    g_strlcpy(s->callId, dialog->Id.szCallId ? dialog->Id.szCallId : "", sizeof s->callId);
    s->kept = kept;
    return i;
}

// The kept Call-ID is cut to its field: a longer one (an IPv6 host makes
// ours 58 characters) matches on what was kept, or its NOTIFY would never
// find the subscription.
int SIPUA_orphanedReferSubFind(const OrphanedReferSubs* subs, const char* callId) {
    if (!callId) return -1;
    const size_t cap = SIPUA_ORPHAN_CALLID - 1;
    for (int i = 0; i < SIPUA_ORPHANED_REFER_SUBS; ++i) {
        const OrphanedReferSub* s = &subs->e[i];
        if (!s->used) continue;
        if (strcmp(s->callId, callId) == 0) return i;
        // The prefix counts only when the stored text fills its field, so a short Call-ID doesn't
        // match a longer one that merely begins with it.
        if (strlen(s->callId) == cap && strlen(callId) > cap && strncmp(s->callId, callId, cap) == 0) return i;
    }
    return -1;
}

// The slot is already free when the callback runs, so the callback may use the table again. The
// buffer passes to port->ended. The index must be that of a used slot.
void SIPUA_orphanedReferSubTerminate(OrphanedReferSubs* subs, int i, const SipOrphanPort* port) {
    assert(i >= 0 && i < SIPUA_ORPHANED_REFER_SUBS);
    OrphanedReferSub* s = &subs->e[i];
    assert(s->used && s->index == i);
    s->used = 0;
    s->callId[0] = '\0';
    if (s->kept) {
        MsgBuf* kept = s->kept;
        s->kept = nullptr;
        if (port && port->ended) port->ended(port->ctx, kept);
    }
}
