// A SIP message as one self-contained record: the start line, the known
// headers decoded into typed slots, unknown headers as raw texts, and the
// body. Every text lies in the record's own pool; nothing comes from the heap.
// The texts are pointers into that pool, so a record is duplicated with
// SipMsg_copy, never with a plain memory copy.
#pragma once

#include <cstdint>

#include "lexer.h"
#include "sipmsg/siphdr.h"
#include "sipmsg/sipparams.h"
#include "sipmsg/sipurl.h"
#include "strbuf.h"
#include "strpool.h"

// The values from 0 up index the per-header arrays of SipMsg, so they must stay consecutive.
enum SipHdrType {
    // Cannot be used as an index: test for it before reaching into any array sized by
    // SIPHDR_COUNT.
    SIPHDR_UNKNOWN = -1,
    SIPHDR_CSEQ = 0,
    SIPHDR_CALL_ID,
    SIPHDR_VIA,
    SIPHDR_REMOTE_PARTY_ID,
    SIPHDR_SUBJECT,
    SIPHDR_CONTENT_LENGTH,
    SIPHDR_CONTENT_TYPE,
    SIPHDR_CONTACT,
    SIPHDR_REFER_TO,
    SIPHDR_REFER_SUB,
    SIPHDR_REFERRED_BY,
    SIPHDR_FROM,
    SIPHDR_TO,
    SIPHDR_MAX_FORWARDS,
    SIPHDR_TIMESTAMP,
    SIPHDR_ROUTE,
    SIPHDR_RECORD_ROUTE,
    SIPHDR_PATH,
    SIPHDR_ALLOW,
    SIPHDR_SERVER,
    SIPHDR_USER_AGENT,
    SIPHDR_PROXY_REQUIRE,
    SIPHDR_RETRY_AFTER,
    SIPHDR_EXPIRES,
    SIPHDR_MIN_EXPIRES,
    SIPHDR_FLOW_TIMER,
    SIPHDR_DATE,
    SIPHDR_WWW_AUTHENTICATE,
    SIPHDR_PROXY_AUTHENTICATE,
    SIPHDR_AUTHORIZATION,
    SIPHDR_PROXY_AUTHORIZATION,
    SIPHDR_AUTHENTICATION_INFO,
    SIPHDR_MS_KEEP_ALIVE,
    SIPHDR_SUPPORTED,
    SIPHDR_UNSUPPORTED,
    SIPHDR_REQUIRE,
    SIPHDR_ERROR_INFO,
    SIPHDR_RSEQ,
    SIPHDR_RACK,
    SIPHDR_CALL_INFO,
    SIPHDR_EVENT,
    SIPHDR_REPLACES,
    SIPHDR_SESSION_EXPIRES,
    SIPHDR_MIN_SE,
    SIPHDR_ACCEPT,
    SIPHDR_P_ASSERTED_IDENTITY,
    SIPHDR_P_PREFERRED_IDENTITY,
    SIPHDR_ASSENT_SERVER,
    SIPHDR_ALLOW_EVENTS,
    SIPHDR_MS_CONVERSATION_ID,
    SIPHDR_REPLY_TO,
    SIPHDR_SUBSCRIPTION_STATE,
    SIPHDR_SIP_ETAG,
    SIPHDR_SIP_IF_MATCH,
    SIPHDR_X_ZULTAG,
    SIPHDR_WARNING,
    SIPHDR_REASON,
    SIPHDR_NORVEL_INSTANCE,
};
// Kept by hand as the last id plus one (57 + 1). A new id must raise it too, or the arrays sized
// by it are one entry short.
#define SIPHDR_COUNT 58

enum SipMethod {
    SIPMETHOD_UNKNOWN = -1,
    SIPMETHOD_INVITE = 0,
    SIPMETHOD_ACK,
    SIPMETHOD_CANCEL,
    SIPMETHOD_REGISTER,
    SIPMETHOD_BYE,
    SIPMETHOD_OPTIONS,
    SIPMETHOD_INFO,
    SIPMETHOD_UPDATE,
    SIPMETHOD_PRACK,
    SIPMETHOD_PING,
    SIPMETHOD_REFER,
    SIPMETHOD_SUBSCRIBE,
    SIPMETHOD_NOTIFY,
    SIPMETHOD_SERVICE,
    SIPMETHOD_BENOTIFY,
    SIPMETHOD_PUBLISH,
    SIPMETHOD_MESSAGE,
};
// Also kept by hand: the last method is 16.
#define SIPMETHOD_COUNT 17

// Header-line decoder results.
enum SipHdrDecodeResult {
    // Zero is the normal end of the headers and not a failure, so compare results by name instead
    // of testing them as true or false.
    SIP_HDR_END = 0,        // the empty line that ends the headers
    SIP_HDR_SKIPPED = 1,    // the header failed; the message stays usable
    SIP_HDR_STORED = 2,
    SIP_HDR_MANDATORY = 3,  // a mandatory header failed; the message cannot be used
};

// Texts are not the only use of this space: the parameter and URL-header tables lie at the pool's
// front, at 8 bytes an entry.
#define SIPMSG_POOL_SIZE 31480
// One supply for all header ids together. Two lists of 64 entries would need 128 slots, so the
// slots can run out before any single list is full.
#define SIPMSG_MAX_SLOTS 127
#define SIPMSG_MAX_ENTRIES 64
#define SIPMSG_MAX_UNKNOWN 48

// The method is kept as text, so one that has no SipMethod value can still be held. The URL's
// parameters are bits that mean something only together with the message's pool.
struct SipReqLine {
    uint16_t major;
    uint16_t minor;
    char* method;
    SipUrl url;
};
struct SipStatusLine {
    uint16_t major;
    uint16_t minor;
    uint16_t statusCode;
    char* reason;
};
struct SipMultiHdr {
    // Positions in SipMsg's aSlots, not the headers themselves; only the first count entries are
    // in use.
    int16_t slots[SIPMSG_MAX_ENTRIES];
    uint8_t commaList;
    uint32_t count;
};
struct SipUnknownHdr {
    char* name;
    char* value;
};

// A large record: the pool buffer and the 58 lists of 136 bytes alone come to more than 39,000
// bytes. Think of that before placing one on a small stack.
struct SipMsg {
    uint8_t bIsRequest;
    // bIsRequest tells which member is in use. Both share the same bytes, so reading the wrong one
    // takes a status code or a pointer for something else.
    union {
        SipReqLine req;
        SipStatusLine status;
    } line;
    // The tables at the pool's front are read in place as 32-bit words, so the buffer itself has
    // to start on an aligned address.
    alignas(8) char aPoolBuf[SIPMSG_POOL_SIZE];
    StrPool pool;
    int16_t aSingleHdr[SIPHDR_COUNT];
    SipMultiHdr aMultiHdr[SIPHDR_COUNT];
    SipHdrSlot aSlots[SIPMSG_MAX_SLOTS];
    uint32_t iNoSlots;
    SipUnknownHdr aUnknownHdrs[SIPMSG_MAX_UNKNOWN];
    uint32_t iNoUnknownHdrs;
    uint32_t iContentLength;
    // The body shares the pool with the header texts, so a large body leaves less room for headers
    // added later.
    char* szContent;
    uint8_t bContentDropped;
    uint8_t bReferToError;
    uint8_t bOverflow;
};

// Names, methods, kinds.
const char* SipHdr_name(int id);
// The length lets the name be a piece of the input line without a terminator, which
// SipMethod_fromText cannot accept.
int SipHdr_idOfName(const char* name, uint32_t length);
bool SipHdr_isMulti(int id);
const char* SipMethod_name(int method);
int SipMethod_fromText(const char* text);

// Life cycle and start line.
void SipMsg_init(SipMsg* msg, bool isRequest);
void SipMsg_initRequest(SipMsg* msg);
// Needs the request because a SIP response repeats its Via, From, To, Call-ID and CSeq.
bool SipMsg_initResponse(SipMsg* rsp, const SipMsg* req, uint16_t statusCode, const char* reasonText);
bool SipMsg_isRequest(const SipMsg* msg);
bool SipMsg_isValid(const SipMsg* msg);
void SipMsg_release(SipMsg* msg);
int SipMsg_getMethod(const SipMsg* msg);
const char* SipMsg_getMethodText(const SipMsg* msg);
void SipMsg_setMethod(SipMsg* msg, int method);
// A response has no method in its start line; its CSeq is what tells which kind of request it
// answers.
int SipMsg_getCSeqMethod(const SipMsg* msg);
void SipMsg_setCSeqMethod(SipMsg* msg, int method);
// Points into the message's start line, so it is meaningful for requests only. Texts and
// parameters added through it must go to the message's own pool.
SipUrl* SipMsg_getRequestUrl(SipMsg* msg);
const char* SipMsg_getRequestUrlUser(const SipMsg* msg);
const char* SipMsg_getRequestUrlHost(const SipMsg* msg);
// urlPool is the pool the given URL was built in; without it the parameter bits could not be
// resolved.
void SipMsg_setRequestUrl(SipMsg* msg, const SipUrl* url, const StrPool* urlPool);
// The texts go to outPool, so the copy does not depend on the message afterwards.
void SipMsg_getRequestUrlCopy(const SipMsg* msg, SipUrl* out, StrPool* outPool);
bool SipMsg_requestUrlEqual(const SipMsg* msg, const SipUrl* url, const StrPool* urlPool);
void SipMsg_copyRequestUrl(SipMsg* dst, const SipMsg* src);
void SipMsg_setRequestUrlFromContact(SipMsg* dst, const SipMsg* src, int i);
void SipMsg_setRequestUrlFromRecordRoute(SipMsg* dst, const SipMsg* src, int i);
uint32_t SipMsg_getRequestUrlParamCount(const SipMsg* msg);
uint32_t SipMsg_getRequestUrlHeaderCount(const SipMsg* msg);
// SIP does not allow a method parameter in a Request-URI, though a URL taken from a Refer-To may
// bring one along.
void SipMsg_removeRequestUrlMethodParam(SipMsg* msg);
uint16_t SipMsg_getStatusCode(const SipMsg* msg);
void SipMsg_setStatusCode(SipMsg* msg, uint16_t code);
const char* SipMsg_getReasonPhrase(const SipMsg* msg);
void SipMsg_setReasonPhrase(SipMsg* msg, const char* text);

// Headers.
SipHdrSlot* SipMsg_getHeader(SipMsg* msg, int id);
const SipHdrSlot* SipMsg_getHeader(const SipMsg* msg, int id);
bool SipMsg_hasHeader(const SipMsg* msg, int id);
// Here i counts within the entries of this id; it is not a slot number.
SipHdrSlot* SipMsg_getHeaderAt(SipMsg* msg, int id, uint32_t i);
const SipHdrSlot* SipMsg_getHeaderAt(const SipMsg* msg, int id, uint32_t i);
uint32_t SipMsg_numHeaders(const SipMsg* msg, int id);
uint32_t SipMsg_numVia(const SipMsg* msg);
bool SipMsg_headerPresent(const SipMsg* msg, int id);
SipHdrSlot* SipMsg_addHeader(SipMsg* msg, int id);
int SipMsg_addMultiHeader(SipMsg* msg, int id);
void SipMsg_removeHeader(SipMsg* msg, int id);
void SipMsg_removeHeaderEntry(SipMsg* msg, int id, uint32_t i);
void SipMsg_removeFirstHeaderEntry(SipMsg* msg, int id);
uint32_t SipMsg_clearMultiHeader(SipMsg* msg, int id);
void SipMsg_setCommaList(SipMsg* msg, int id);
bool SipMsg_hasMandatoryHeaders(const SipMsg* msg);
// The Via keeps its transport as text; this gives the matching SipTransport value.
SipTransport SipMsg_getViaTransport(const SipMsg* msg, uint32_t i);
void SipMsg_setViaTransport(SipMsg* msg, uint32_t i, int transport);
bool SipMsg_viaEqual(const SipMsg* msg, uint32_t i, const SipHdrVia* via, const StrPool* viaPool);
bool SipMsg_cseqEqual(const SipMsg* msg, const SipHdrCSeq* cseq, const StrPool* cseqPool);
void SipMsg_setFrom(SipMsg* msg, const SipHdrNameAddrParams* hdr, const StrPool* srcPool);
void SipMsg_setTo(SipMsg* msg, const SipHdrNameAddrParams* hdr, const StrPool* srcPool);
void SipMsg_setFromDisplayName(SipMsg* msg, const char* text);
void SipMsg_addRouteFromContact(SipMsg* dst, const SipMsg* src, int i);
// Each proxy puts its Record-Route in front: a request through P1 and then P2 arrives with P2, P1.
// The callee uses that order as it stands, while the caller must reverse it to reach P1 first.
void SipMsg_addRoutesFromRecordRoute(SipMsg* dst, const SipMsg* src, int first, int end, bool reverse);

// Copies.
int SipMsg_copy(SipMsg* dst, const SipMsg* src);
bool SipMsg_copyHeader(SipMsg* dst, const SipMsg* src, int id);
// ids comes without a count, so the list has to carry its own end mark.
bool SipMsg_copyHeaders(SipMsg* dst, const SipMsg* src, const int* ids);
void SipMsg_copyHeaderEntry(SipMsg* dst, const SipMsg* src, int id, uint32_t i);
// One byte per header id. C++ passes the array as a bare pointer, so the compiler will not notice
// one with fewer than SIPHDR_COUNT entries.
void SipMsg_copyExcept(SipMsg* dst, const SipMsg* src, const uint8_t skip[SIPHDR_COUNT]);

// Decoding (the lexer runs over one line; its error texts go to the caller's pool).
bool SipMsg_decodeTopLine(SipMsg* msg, Lexer* lex, StrPool* pool);
bool SipMsg_decodeStartLine(SipMsg* msg, const char* text, uint32_t length);
// Returns a SipHdrDecodeResult. Two pools are at work: header texts go to the message's own, error
// texts to the one passed in.
int SipMsg_decodeHeaderLine(SipMsg* msg, Lexer* lex, StrPool* pool);
bool SipMsg_decodeHeaderValue(SipMsg* msg, Lexer* lex, StrPool* pool, int id);
uint32_t SipMsg_setContent(SipMsg* msg, const char* body, uint32_t length);

// Encoding.
bool SipMsg_encode(const SipMsg* msg, StrBuf* sink);
bool SipReqLine_encode(const SipReqLine* line, StrBuf* sink, const StrPool* pool);
// Takes no pool, unlike the request line, because a status line has no parameters to look up.
void SipStatusLine_encode(const SipStatusLine* line, StrBuf* sink);
uint32_t SipMsg_encodeHead(const SipMsg* msg, const int* ids, char* buffer, uint32_t size);
void SipMsg_encodeHeader(const SipMsg* msg, StrBuf* sink, int id);
void SipMsg_encodeHeaderLine(const SipHdrSlot* slot, StrBuf* sink, const StrPool* pool, int id);
void SipMsg_encodeHeaderName(StrBuf* sink, int id);
// Writes the message to the debug log with its secrets replaced; nothing is
// encoded unless debug logging is on.
void SipMsg_log(const SipMsg* msg);

// The feature-value array of the server-quirk words.
#define SIP_FEATURE_VALUES 23
// Valid indexes run from 0 to 22.
struct SipFeatureValues {
    uint16_t values[SIP_FEATURE_VALUES];
};
void SipFeatureValues_clear(SipFeatureValues* f);
void SipFeatureValues_set(SipFeatureValues* f, int i);
void SipFeatureValues_reset(SipFeatureValues* f, int i);
uint16_t SipFeatureValues_get(const SipFeatureValues* f, int i);
bool SipFeatureValues_isSet(const SipFeatureValues* f, int i);
void SipFeatureValues_copy(SipFeatureValues* dst, const SipFeatureValues* src);
