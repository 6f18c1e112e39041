// session_map: the application interface's call table. Ten entries, but at
// most four calls at one time.
#include "fsm/fsm.h"
#include "sip/sipsession.h"

namespace {

LogModule* logOf() { return fsm_getLogModule("SipStack"); }

void resetEntry(SessionMapEntry* e) {
    e->inUse = 0;
    e->userID = -1;
    e->stackID = -1;
    e->cookie = 0;
    e->call = nullptr;
}

// The release hook runs before resetEntry clears the call pointer, which would otherwise be lost.
// An entry with no call, or a map with no hook, is simply reset.
void releaseCall(SessionMap* map, SessionMapEntry* e) {
    if (e->call && map->ops.release) map->ops.release(e->call);
    resetEntry(e);
}

}  // namespace

// Existing call pointers are overwritten without being released, so a map already in use has to go
// through session_map_clear first.
void session_map_init(SessionMap* map, SessionMapCallOps ops) {
    map->ops = ops;
    for (SessionMapEntry& e : map->entries) resetEntry(&e);
}

void session_map_clear(SessionMap* map) {
    for (SessionMapEntry& e : map->entries) releaseCall(map, &e);
}

// Returns the index of the new entry, or -1 when userID already belongs to a call or the limit is
// reached. Only userID is checked for duplicates, not stackID.
int session_map_take(SessionMap* map, int32_t userID, int32_t stackID, int32_t cookie) {
    for (const SessionMapEntry& e : map->entries) {
        if (e.inUse == 1 && e.userID == userID) {
            fsm_log(logOf(), FSM_LOG_WARNING, " userID %d, is already in use", userID);
            return -1;
        }
    }
    int used = 0;
    for (int i = 0; i < SESSION_MAP_ENTRIES; ++i) {
        SessionMapEntry* e = &map->entries[i];
        if (e->inUse == 1) {
            // The lowest free entry is always chosen, so with a limit of four only indexes 0 to 3
            // are ever filled. With 0, 1 and 3 in use, entry 2 is taken; with 0 to 3 in use, the
            // fourth hit ends the search.
            if (++used >= SESSION_MAP_MAX_CALLS) break;
            continue;
        }
        e->inUse = 1;
        e->userID = userID;
        e->stackID = stackID;
        e->cookie = cookie;
        // Without a create hook the entry is still taken, with a null call.
        e->call = map->ops.create ? map->ops.create() : nullptr;
        return i;
    }
    fsm_log(logOf(), FSM_LOG_WARNING, "No more room in session_map. Max %d sip sessions at one time",
            SESSION_MAP_MAX_CALLS);
    return -1;
}

int session_map_findByUserID(const SessionMap* map, int32_t userID) {
    for (int i = 0; i < SESSION_MAP_ENTRIES; ++i)
        if (map->entries[i].inUse == 1 && map->entries[i].userID == userID) return i;
    return -1;
}

int session_map_findByStackID(const SessionMap* map, int32_t stackID) {
    for (int i = 0; i < SESSION_MAP_ENTRIES; ++i)
        if (map->entries[i].inUse == 1 && map->entries[i].stackID == stackID) return i;
    return -1;
}

bool session_map_adoptStackID(SessionMap* map, int32_t userID, int32_t stackID) {
    const int i = session_map_findByUserID(map, userID);
    if (i < 0) return false;
    map->entries[i].stackID = stackID;
    return true;
}

bool session_map_adoptUserID(SessionMap* map, int32_t stackID, int32_t userID) {
    const int i = session_map_findByStackID(map, stackID);
    if (i < 0) return false;
    map->entries[i].userID = userID;
    return true;
}

// Either id is enough for a match, and only the first matching entry in table order is released.
bool session_map_free(SessionMap* map, int32_t userID, int32_t stackID) {
    for (SessionMapEntry& e : map->entries) {
        if (e.inUse == 1 && (e.stackID == stackID || e.userID == userID)) {
            releaseCall(map, &e);
            return true;
        }
    }
    fsm_log(logOf(), FSM_LOG_WARNING, "Could not find userid %d, so it has not been freed", userID);
    return false;
}
