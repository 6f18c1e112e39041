// SIP string pools and the parameters kept in them. A pool's front holds two
// tables: the parameters (tag 0) and the URL headers (tag 1) of every record
// whose texts live in the pool; a URL or header keeps only a bit set of the
// entries that are its own.
#pragma once

#include <cstdint>

#include "lexer.h"
#include "strbuf.h"
#include "strpool.h"

// One table entry: offsets of the name and value texts in the pool's buffer
// (0 = none). An entry without a name is free.
struct SipParam {
    uint32_t name;
    uint32_t value;
};
typedef SipParam SipUrlHeader;

#define SIP_POOL_TAG_PARAMS 0
#define SIP_POOL_TAG_URL_HEADERS 1
#define SIP_MAX_PARAMS 120
#define SIP_MAX_URL_HEADERS 64

struct SipParamSet {
    uint32_t bits[4];
};
struct SipUrlHeaderSet {
    uint32_t bits[2];
};

// Which parameters a header knows and what values they may take.
struct SipParamDesc;
struct SipParamGroup;
extern const SipParamGroup sipParamGroup_uri;
extern const SipParamGroup sipParamGroup_via;
extern const SipParamGroup sipParamGroup_contact;
extern const SipParamGroup sipParamGroup_from;
extern const SipParamGroup sipParamGroup_to;
extern const SipParamGroup sipParamGroup_recordRoute;
extern const SipParamGroup sipParamGroup_route;
extern const SipParamGroup sipParamGroup_msKeepAlive;
extern const SipParamGroup sipParamGroup_referredBy;
extern const SipParamGroup sipParamGroup_referTo;
extern const SipParamGroup sipParamGroup_event;
extern const SipParamGroup sipParamGroup_remotePartyId;
extern const SipParamGroup sipParamGroup_replaces;
extern const SipParamGroup sipParamGroup_subscriptionState;
extern const SipParamGroup sipParamGroup_reason;
extern const SipParamGroup sipParamGroup_callInfo;

// Look-up modes: 0 URI-style (escapes decoded, letters without case, a
// reserved character escaped on one side only differs); 1 and 3 without case.
enum SipParamMode { SIP_PARAM_MODE_URI = 0, SIP_PARAM_MODE_HEADER = 1, SIP_PARAM_MODE_NOCASE = 3 };

void SipPool_init(StrPool* pool, char* buffer, uint32_t size, uint32_t nParams, uint32_t nUrlHeaders);
void Sip_dumpPool(const StrPool* pool);

// A pool text by offset; null for 0.
inline const char* SipPool_text(const StrPool* pool, uint32_t offset)
{
    return offset ? pool->buffer + offset : nullptr;
}
// Copies text into the pool; the offset, or 0 (overflow flag set) when it
// does not fit or text is null.
uint32_t SipPool_addText(StrPool* pool, const char* text, uint32_t length);

void SipParams_clear(SipParamSet* set);
bool SipParams_isEmpty(const SipParamSet* set);
uint32_t SipParams_count(const SipParamSet* set);
SipParam* SipParams_alloc(SipParamSet* set, StrPool* pool);
SipParam* SipParams_add(SipParamSet* set, const char* name, const char* value, StrPool* pool);
SipParam* SipParams_find(const SipParamSet* set, const StrPool* pool, const char* name, int mode, int* index);
const char* SipParams_getValue(const SipParamSet* set, const StrPool* pool, const char* name, int mode);
bool SipParams_has(const SipParamSet* set, const StrPool* pool, const char* name, int mode);
void SipParams_remove(SipParamSet* set, const StrPool* pool, const char* name, int mode);
void SipParams_copy(SipParamSet* dst, StrPool* dstPool, const SipParamSet* src, const StrPool* srcPool);
SipParam* SipParams_copyOne(SipParamSet* dst, StrPool* dstPool, const SipParamSet* src, const StrPool* srcPool,
                            const char* name, int mode);
bool SipParams_decode(SipParamSet* set, Lexer* lex, StrPool* pool, const SipParamGroup* group);
bool SipParams_check(Lexer* lex, const StrPool* pool, const SipParam* param, const SipParamGroup* group);
void SipParams_encode(const SipParamSet* set, StrBuf* sink, const StrPool* pool);

typedef bool (*SipParamMatchFn)(const char* nameA, const char* valueA, const char* nameB, const char* valueB);
bool SipParams_match(const SipParamSet* a, const StrPool* poolA, const SipParamSet* b, const StrPool* poolB, int mode,
                     SipParamMatchFn callback);
bool SipParams_equal(const SipParamSet* a, const StrPool* poolA, const SipParamSet* b, const StrPool* poolB, int mode,
                     SipParamMatchFn callback);
// Iteration in table order: the next entry of the set at or after *index
// (start at 0); null at the end.
const SipParam* SipParams_next(const SipParamSet* set, const StrPool* pool, int* index);

bool SipAuthParams_decode(SipParamSet* set, Lexer* lex, StrPool* pool);
void SipAuthParams_encode(const SipParamSet* set, StrBuf* sink, const StrPool* pool);
