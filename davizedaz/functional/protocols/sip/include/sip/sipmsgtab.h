// The dialog's request tables: received requests kept, with the message
// buffers that carry them, until their response is built; and short
// reference numbers for requests sent and not yet answered.
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "sipmsg/sipmsg.h"

#define SIPMSGTAB_INC_ENTRIES 5
#define SIPMSGTAB_OUT_ENTRIES 10
#define SIPMSGTAB_OUT_IN_USE_MAX 5

struct SipMsgTabIncEntry {
    uint8_t bUsed;
    uint32_t transId;
    SipMsg* request;  // inside buffer
    MsgBuf* buffer;
};
struct SIPMSGTAB_Inc {
    SipMsgTabIncEntry entries[SIPMSGTAB_INC_ENTRIES];
    uint16_t iNoElements;
};

struct SipMsgTabOutEntry {
    uint8_t bUsed;
    uint32_t value;
};
struct SIPMSGTAB_Out {
    SipMsgTabOutEntry entries[SIPMSGTAB_OUT_ENTRIES];
    uint16_t iNoElements;
};

void SIPMSGTAB_Inc_init(SIPMSGTAB_Inc* t);
// Keeps the task's current message buffer; false when the table is full.
bool SIPMSGTAB_Inc_addRequest(FsmTask* task, SIPMSGTAB_Inc* t, uint32_t transId, SipMsg* request, MsgBuf* buffer,
                              const char* logCtx);
SipMsg* SIPMSGTAB_Inc_findRequest(SIPMSGTAB_Inc* t, uint32_t transId, const char* logCtx);
bool SIPMSGTAB_Inc_makeResponse(FsmTask* task, SipMsg* response, uint16_t statusCode, const char* reason,
                                SIPMSGTAB_Inc* t, uint32_t transId, bool remove);
bool SIPMSGTAB_Inc_makeFinalResponse(FsmTask* task, SipMsg* response, uint16_t statusCode, const char* reason,
                                     SIPMSGTAB_Inc* t, uint32_t transId);

void SIPMSGTAB_Out_init(SIPMSGTAB_Out* t);
int16_t SIPMSGTAB_Out_addRequest(SIPMSGTAB_Out* t, uint32_t value, const char* logCtx);
uint32_t SIPMSGTAB_Out_get(const SIPMSGTAB_Out* t, int index);
void SIPMSGTAB_Out_remove(FsmTask* task, SIPMSGTAB_Out* t, int index, const char* logCtx);
