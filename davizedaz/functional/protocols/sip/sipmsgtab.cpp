/*
 * Keeps two fixed-size tables of requests still in progress: incoming ones, found by transaction
 * id, and outgoing ones, found by the slot index handed out when they were added. An incoming
 * entry holds the request together with its message buffer until a response is made with removal,
 * which returns the buffer. Each table counts its used slots in iNoElements, and the add and
 * remove paths must change that count together with bUsed. Both tables have to be initialised
 * before use.
 */
#include <glib.h>

#include <cstdio>
#include <cstring>

#include "sip/sipmsgtab.h"

namespace {

// bUsed is tested first because a cleared slot has transId 0 and would otherwise match a search
// for 0. With duplicate ids the lowest slot wins.
SipMsgTabIncEntry* findInc(SIPMSGTAB_Inc* t, uint32_t transId) {
    for (SipMsgTabIncEntry& e : t->entries)
        if (e.bUsed && e.transId == transId) return &e;
    return nullptr;
}

void dumpInc(const SIPMSGTAB_Inc* t, const char* logCtx) {
    printf("Dumping SIPMSGTAB INC (iNoElements=%d)\n", t->iNoElements);
    if (logCtx) g_log("SIP", G_LOG_LEVEL_INFO, "%s Dumping SIPMSGTAB INC (iNoElements=%d)", logCtx, t->iNoElements);
    for (int i = 0; i < SIPMSGTAB_INC_ENTRIES; ++i) {
        const SipMsgTabIncEntry& e = t->entries[i];
        if (e.bUsed) {
            printf(" %d used for trans %d\n", i, int(e.transId));
            if (logCtx) g_log("SIP", G_LOG_LEVEL_INFO, "%s  %d used for trans %d", logCtx, i, int(e.transId));
        } else {
            printf(" %d free\n", i);
            if (logCtx) g_log("SIP", G_LOG_LEVEL_INFO, "%s  %d free", logCtx, i);
        }
    }
}

}  // namespace

void SIPMSGTAB_Inc_init(SIPMSGTAB_Inc* t) { memset(t, 0, sizeof *t); }

bool SIPMSGTAB_Inc_addRequest(FsmTask* task, SIPMSGTAB_Inc* t, uint32_t transId, SipMsg* request, MsgBuf* buffer,
                              const char* logCtx) {
    (void)logCtx;
    if (t->iNoElements >= SIPMSGTAB_INC_ENTRIES) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "SIPMSGTAB_Inc_addRequest - full: %d / %d", t->iNoElements,
              SIPMSGTAB_INC_ENTRIES);
        return false;
    }
    for (SipMsgTabIncEntry& e : t->entries) {
        if (e.bUsed) continue;
        e.bUsed = 1;
        e.transId = transId;
        e.request = request;
        e.buffer = buffer;
        ++t->iNoElements;
        // Reached only once a slot has been filled; when the table is full, the function returns
        // false without this call.
        fsm_keepMsgBuf(task);
        return true;
    }
    return false;
}

SipMsg* SIPMSGTAB_Inc_findRequest(SIPMSGTAB_Inc* t, uint32_t transId, const char* logCtx) {
    if (SipMsgTabIncEntry* e = findInc(t, transId)) return e->request;
    g_log("SIP", G_LOG_LEVEL_WARNING, "SipDialog(tid=%d) Could not find msg for trans id %d", int(transId),
          int(transId));
    dumpInc(t, logCtx);
    return nullptr;
}

bool SIPMSGTAB_Inc_makeResponse(FsmTask* task, SipMsg* response, uint16_t statusCode, const char* reason,
                                SIPMSGTAB_Inc* t, uint32_t transId, bool remove) {
    SipMsgTabIncEntry* e = findInc(t, transId);
    if (!e) return false;
    // The response must be built before the removal below, which clears the entry and gives up the
    // buffer stored with the request. Without remove the entry stays, so a later response can be
    // made for the same transaction.
    SipMsg_initResponse(response, e->request, statusCode, reason);
    if (remove) {
        fsm_returnMsgBuf(task, e->buffer);
        memset(e, 0, sizeof *e);
        --t->iNoElements;
    }
    return true;
}

bool SIPMSGTAB_Inc_makeFinalResponse(FsmTask* task, SipMsg* response, uint16_t statusCode, const char* reason,
                                     SIPMSGTAB_Inc* t, uint32_t transId) {
    return SIPMSGTAB_Inc_makeResponse(task, response, statusCode, reason, t, transId, true);
}

void SIPMSGTAB_Out_init(SIPMSGTAB_Out* t) { memset(t, 0, sizeof *t); }

int16_t SIPMSGTAB_Out_addRequest(SIPMSGTAB_Out* t, uint32_t value, const char* logCtx) {
    (void)logCtx;
    // The limit on entries in use is a constant of its own, apart from the number of slots.
    if (t->iNoElements >= SIPMSGTAB_OUT_IN_USE_MAX) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "SipDialog() SIPMSGTAB_Out_addRequest: queue full for %d", int(value));
        return -1;
    }
    for (int i = 0; i < SIPMSGTAB_OUT_ENTRIES; ++i) {
        SipMsgTabOutEntry& e = t->entries[i];
        if (e.bUsed) continue;
        e.bUsed = 1;
        e.value = value;
        ++t->iNoElements;
        return int16_t(i);
    }
    return -1;
}

// Zero means a bad index or a free slot, so a stored value of 0 cannot be told apart from a
// missing entry.
uint32_t SIPMSGTAB_Out_get(const SIPMSGTAB_Out* t, int index) {
    if (index < 0 || index >= SIPMSGTAB_OUT_ENTRIES || !t->entries[index].bUsed) return 0;
    return t->entries[index].value;
}

void SIPMSGTAB_Out_remove(FsmTask* task, SIPMSGTAB_Out* t, int index, const char* logCtx) {
    (void)task;
    (void)logCtx;
    if (index < 0 || index >= SIPMSGTAB_OUT_ENTRIES) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "SipDialog() E Remove unknown outgoing request from queue (%d)\n", index);
        return;
    }
    SipMsgTabOutEntry& e = t->entries[index];
    if (!e.bUsed) {
        g_log("SIP", G_LOG_LEVEL_WARNING, "SipDialog() E Tried to remove already removed element (%d)\n", index);
        return;
    }
    // Other entries do not move, so indexes already handed out stay valid; the freed index is
    // given to a later request.
    e.bUsed = 0;
    e.value = 0;
    --t->iNoElements;
}
