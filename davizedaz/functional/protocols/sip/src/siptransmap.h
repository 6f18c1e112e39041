// Which transaction instance serves which transaction: the identities of
// client transactions (branch, method), of servers reached with an RFC 3261
// branch (branch, sent-by host, method) and of older servers (request URL,
// tags, Call-ID, CSeq, top Via), with the free and in-use lists.
#pragma once

#include <cstdint>

#include "sip/siptrans.h"
#include "sipmsg/sipmsg.h"

#define SIPTRANS_MAGIC_COOKIE "z9hG4bK"
#define SIPTRANS_ID_POOL_SIZE 1024
#define SIPTRANS_ID_POOL_PARAMS 16
#define SIPTRANS_ID_POOL_URL_HEADERS 16

enum SipTransIdType {
    SIPTRANS_ID_TYPE_UNDEF = -1,
    SIPTRANS_ID_TYPE_CLIENT = 0,
    SIPTRANS_ID_TYPE_OLD_SERVER = 1,
    SIPTRANS_ID_TYPE_NEW_SERVER = 2,
};

struct SIPTRANS_ID_CLIENT {
    char* szBranch;
    char* szMethod;
};
struct SIPTRANS_ID_NEW_SERVER {
    char* szBranch;
    char* szSentBy;
    char* szMethod;
};
struct SIPTRANS_ID_OLD_SERVER {
    SipUrl RequestUrl;
    char* szFromTag;
    char* szOrigToTag;
    char* szInvResp;
    char* szCallId;
    SipHdrCSeq CSeq;
    SipHdrVia Via;
};
struct SIPTRANS_ID {
    int32_t eType;
    SIPTRANS_ID_CLIENT client;
    SIPTRANS_ID_NEW_SERVER newServer;
    SIPTRANS_ID_OLD_SERVER oldServer;
};

struct SIPTRANS_ADDR {
    uint8_t bUsed;
    int32_t wInd;
    SIPTRANS_ID Id;
    char aPoolBuf[SIPTRANS_ID_POOL_SIZE];
    StrPool Pool;
    SIPTRANS_ADDR* pPrevious;
    SIPTRANS_ADDR* pNext;
};

struct SipTransMap {
    SIPTRANS_ADDR aSipTransAddrs[SIPTRANS_COUNT];
    SIPTRANS_ADDR* pFreeList;
    SIPTRANS_ADDR* pInUseList;
    int32_t iFreeCount;
    int32_t iInUseCount;
};

void SipTransMap_init(SipTransMap* map);
int SipTransMap_allocate(SipTransMap* map, const SipMsg* msg, bool client);
bool SipTransMap_free(SipTransMap* map, int index);
int SipTransMap_isUsed(const SipTransMap* map, int index);
int SipTransMap_lookupByMsg(SipTransMap* map, const SipMsg* msg, bool outgoing);
int SipTransMap_lookupCancelTrans(SipTransMap* map, const SipMsg* cancel);
void SipTransMap_print(const SipTransMap* map, LogModule* log, bool toLog);

bool SipTransId_initFromMsg(SIPTRANS_ID* id, const SipMsg* msg, bool client, StrPool* pool);
bool SipTransId_matchMsg(const SIPTRANS_ID* id, const SipMsg* msg, bool outgoing, const StrPool* pool, bool cancelRule);
