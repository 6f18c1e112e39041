// Header records: one kind per group of header ids, each beginning with a
// flags word whose bits say which fields are present.
#pragma once

#include <cstdint>

#include "lexer.h"
#include "sipmsg/rfc1123date.h"
#include "sipmsg/sipparams.h"
#include "sipmsg/sipurl.h"
#include "strbuf.h"
#include "strpool.h"

struct SipNameAddr {
    char* displayName;  // without its quotes
    SipUrl url;
};

struct SipHdrText {
    uint32_t flags;  // bit 0 text
    char* text;
};
struct SipHdrNumber {
    uint32_t flags;  // bit 0 value
    uint32_t value;
};
struct SipHdrCSeq {
    uint32_t flags;  // bit 0 method, bit 1 number
    char* method;
    uint32_t number;
};
struct SipHdrVia {
    uint32_t flags;  // bit 0 protocol, 1 transport, 2 host, 3 port
    char* protocol;  // "SIP/2.0"
    char* transport;
    char* host;
    uint32_t port;
    SipParamSet params;
};
struct SipHdrNameAddrParams {
    uint32_t flags;  // bit 0 name-addr
    SipNameAddr nameAddr;
    SipParamSet params;
};
struct SipHdrContact {
    uint32_t flags;  // bit 0 name-addr, bit 1 star
    SipNameAddr nameAddr;
    uint32_t bStar;
    SipParamSet params;
};
struct SipHdrTextParams {
    uint32_t flags;  // bit 0 text
    char* text;
    SipParamSet params;
};
struct SipHdrAuth {
    uint32_t flags;  // bit 0 scheme
    char* scheme;
    SipParamSet params;
};
struct SipHdrReferSub {
    uint32_t flags;  // bit 0 value
    uint8_t value;
};
struct SipHdrTimestamp {
    uint32_t flags;  // bit 0 stamp, bit 1 delay
    float stamp;
    float delay;
};
struct SipHdrDate {
    uint32_t flags;  // bit 0 date
    Rfc1123Date date;
};
struct SipHdrRAck {
    uint32_t flags;  // bit 0 response number, 1 CSeq number, 2 method
    uint32_t responseNumber;
    uint32_t cseqNumber;
    char* method;
};
struct SipHdrCallInfo {
    uint32_t flags;  // bit 0 URI, bit 1 raw text
    char* uri;
    char* raw;
    SipParamSet params;
};
struct SipHdrSessionExpires {
    uint32_t flags;  // bit 0 interval, bit 1 refresher
    uint32_t interval;
    char* refresher;
};
struct SipHdrWarning {
    uint32_t flags;  // bit 0 code, 1 agent, 2 port, 3 text
    uint32_t code;
    char* agent;
    int32_t port;
    char* text;
};
struct SipHdrReason {
    uint32_t flags;  // bit 0 protocol
    char* protocol;
    uint32_t cause;
    char* text;
    SipParamSet params;
};

// One header entry of a message.
union SipHdrSlot {
    uint32_t flags;
    SipHdrText text;
    SipHdrNumber number;
    SipHdrCSeq cseq;
    SipHdrVia via;
    SipHdrNameAddrParams nameAddr;
    SipHdrContact contact;
    SipHdrTextParams textParams;
    SipHdrAuth auth;
    SipHdrReferSub referSub;
    SipHdrTimestamp timestamp;
    SipHdrDate date;
    SipHdrRAck rack;
    SipHdrCallInfo callInfo;
    SipHdrSessionExpires sessionExpires;
    SipHdrWarning warning;
    SipHdrReason reason;
};

void SipHdr_init(SipHdrSlot* slot, int id);
void SipHdr_copy(SipHdrSlot* dst, StrPool* dstPool, const SipHdrSlot* src, const StrPool* srcPool, int id);
void SipHdr_encodeValue(const SipHdrSlot* slot, StrBuf* sink, int id, const StrPool* pool);
// The value decoder of one id; the lexer stands after the colon and its white space.
bool SipHdr_decodeValue(SipHdrSlot* slot, Lexer* lex, StrPool* pool, int id);

void SipHdr_copyCSeq(SipHdrCSeq* dst, StrPool* dstPool, const SipHdrCSeq* src, const StrPool* srcPool);
void SipHdr_copyVia(SipHdrVia* dst, StrPool* dstPool, const SipHdrVia* src, const StrPool* srcPool);
void SipHdr_copyNameAddr(SipHdrNameAddrParams* dst, StrPool* dstPool, const SipHdrNameAddrParams* src,
                         const StrPool* srcPool);
void SipHdr_copyAuth(SipHdrAuth* dst, StrPool* dstPool, const SipHdrAuth* src, const StrPool* srcPool);
void SipHdr_initNameAddr(SipHdrSlot* slot);
bool SipHdr_decodeReplaces(SipHdrSlot* slot, Lexer* lex, StrPool* pool);
bool SipHdr_decodeAngleUri(Lexer* lex, StrPool* pool, char** text);
bool SipHdr_viaEqual(const SipHdrVia* a, const StrPool* poolA, const SipHdrVia* b, const StrPool* poolB);
bool SipHdr_cseqEqual(const SipHdrCSeq* a, const StrPool* poolA, const SipHdrCSeq* b, const StrPool* poolB);
void SipHdr_printVia(const SipHdrVia* via, const StrPool* pool);
void SipHdr_printCSeq(const SipHdrCSeq* cseq, const StrPool* pool);

void SipNameAddr_init(SipNameAddr* nameAddr);
bool SipNameAddr_decode(SipNameAddr* nameAddr, Lexer* lex, StrPool* pool);
void SipNameAddr_encode(const SipNameAddr* nameAddr, StrBuf* sink, const StrPool* pool);
void SipNameAddr_copy(SipNameAddr* dst, StrPool* dstPool, const SipNameAddr* src, const StrPool* srcPool);
