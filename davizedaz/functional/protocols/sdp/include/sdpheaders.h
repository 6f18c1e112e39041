// SDP attribute lines ("a="): the attribute store kept at the front of an
// SdpMsg's pool, the attributes known by name, generic attributes, finders,
// adders and the writer.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "bitset.h"
#include "lexer.h"
#include "strbuf.h"
#include "strpool.h"

#define SDP_MAX_ATTRS 156
#define SDP_ATTR_VALUE_SIZE 104
#define SDP_MAX_CRYPTO_KEYS 4
#define SDP_MAX_ACCEPT_TYPES 5
#define SDP_MAX_REMOTE_CANDIDATES 2
// Longest ICE credentials a line may carry: the ICE records hold this many
// characters (RFC 5245 allows up to 256 of each).
#define SDP_ICE_UFRAG_MAX 256
#define SDP_ICE_PWD_MAX 511
// Tag of the attribute store's block in the message pool.
#define SDP_ATTR_STORE_TAG 0

// Connection address (c= lines, origin, rtcp attribute).
struct SdpAddr {
    int8_t netType;    // index in {"IN"}; -1 none
    int8_t addrType;   // SDP_ADDRTYPE_*; -1 none
    bool isHostName;
    int16_t ttl;       // -1 none
    const char* addr;  // in the message pool
};
#define SDP_NETTYPE_IN 0
#define SDP_ADDRTYPE_IP4 0
#define SDP_ADDRTYPE_IP6 1

void SdpAddr_init(SdpAddr* a);
// Parses "IN IP4 addr[/ttl]"; texts go to the pool; false with the lexer error.
bool SdpAddr_parse(SdpAddr* a, Lexer* lex, StrPool* pool, bool allowTtl);
void SdpAddr_write(const SdpAddr* a, StrBuf* sb);

enum SdpAttrType : int32_t {
    SDP_ATTR_FREE = -2,
    SDP_ATTR_GENERIC = -1,
    SDP_ATTR_RTPMAP = 0,
    SDP_ATTR_FMTP,
    SDP_ATTR_CONTENT,
    SDP_ATTR_FLOORCTRL,
    SDP_ATTR_CONFID,
    SDP_ATTR_USERID,
    SDP_ATTR_FLOORID,
    SDP_ATTR_SETUP,
    SDP_ATTR_CONNECTION,
    SDP_ATTR_LABEL,
    SDP_ATTR_RTCP,
    SDP_ATTR_RTCP_FB,
    SDP_ATTR_CRYPTO,
    SDP_ATTR_ANSWER,
    SDP_ATTR_CANDIDATE,
    SDP_ATTR_REMOTE_CANDIDATES,
    SDP_ATTR_ICE_LITE,
    SDP_ATTR_ICE_UFRAG,
    SDP_ATTR_ICE_PWD,
    SDP_ATTR_ACCEPT_TYPES,
    SDP_ATTR_PATH,
    SDP_ATTR_IXMAP,
    SDP_ATTR_EXTMAP,
    SDP_ATTR_RTCP_MUX,
    SDP_ATTR_NAMED_COUNT
};

// Value tables; builders pass indexes.
enum SdpDirection { SDP_DIR_NONE = -1, SDP_DIR_INACTIVE = 0, SDP_DIR_RECVONLY, SDP_DIR_SENDONLY, SDP_DIR_SENDRECV };
extern const char* const sdp_directionNames[4];
extern const char* const sdp_contentNames[7];
extern const char* const sdp_floorctrlNames[3];
extern const char* const sdp_setupNames[4];
extern const char* const sdp_connectionNames[2];
extern const char* const sdp_answerNames[1];
extern const char* const sdp_attrNames[SDP_ATTR_NAMED_COUNT];

enum SdpRtcpFbType : uint8_t { SDP_RTCPFB_NONE = 0, SDP_RTCPFB_ACK = 1, SDP_RTCPFB_NACK = 2, SDP_RTCPFB_CCM = 3 };
#define SDP_RTCPFB_PLI 0x01u
#define SDP_RTCPFB_SLI 0x02u
#define SDP_RTCPFB_RPSI 0x04u
#define SDP_RTCPFB_APP 0x08u
#define SDP_RTCPFB_FIR 0x10u
#define SDP_RTCPFB_TMMBR 0x20u

#define SDP_CRYPTO_UNENCRYPTED_SRTCP 0x1u
#define SDP_CRYPTO_UNENCRYPTED_SRTP 0x2u
#define SDP_CRYPTO_UNAUTHENTICATED_SRTP 0x4u

enum SdpCandidateType : uint8_t { SDP_CAND_NONE = 0, SDP_CAND_HOST, SDP_CAND_SRFLX, SDP_CAND_RELAY, SDP_CAND_PRFLX };

struct SdpRtpmapAttr {
    uint16_t payload;
    const char* name;
    uint32_t clockRate;
    const char* params;  // null when absent
};
struct SdpFmtpAttr {  // fmtp and ixmap share this layout
    uint16_t payload;
    const char* params;
    uint32_t length;
};
struct SdpTextAttr {  // content, floorctrl, setup, connection, answer, label, ice-ufrag, ice-pwd
    const char* text;
    uint32_t length;
};
struct SdpNumberAttr {  // confid, userid
    uint32_t value;
};
struct SdpFlooridAttr {
    uint32_t floorId;
    uint32_t streamId;
};
struct SdpRtcpAttr {
    uint32_t port;
    SdpAddr addr;  // netType -1 when absent
};
struct SdpRtcpFbAttr {
    uint32_t payload;
    bool wildcard;
    uint8_t type;    // SdpRtcpFbType
    uint8_t params;  // SDP_RTCPFB_* bits
};
struct SdpCryptoKeyParam {
    const char* key;  // Base64 text
    uint32_t mki;
    uint8_t lifetime;  // exponent of 2; 0 = none given
    uint8_t mkiLength;
};
struct SdpCryptoAttr {
    const char* suite;
    SdpCryptoKeyParam keys[SDP_MAX_CRYPTO_KEYS];
    uint32_t wsh;
    uint32_t tag;
    uint32_t kdr;
    uint8_t keyCount;
    uint8_t flags;  // SDP_CRYPTO_* bits
};
struct SdpCandidateAttr {
    const char* foundation;
    const char* addr;
    const char* relAddr;  // null when absent
    const char* ext;      // null when absent
    uint32_t foundationLength, addrLength, relAddrLength, extLength;
    uint32_t component;
    uint32_t priority;
    int32_t relPort;  // -1 none
    uint16_t port;
    uint8_t transport;  // 0 none, 1 UDP
    uint8_t type;       // SdpCandidateType
};
struct SdpRemoteCandidate {
    uint32_t component;
    const char* addr;
    uint32_t addrLength;
    uint16_t port;
};
struct SdpRemoteCandidatesAttr {
    SdpRemoteCandidate c[SDP_MAX_REMOTE_CANDIDATES];
    uint32_t count;
};
struct SdpAcceptType {
    const char* type;
    const char* subtype;
};
struct SdpAcceptTypesAttr {
    SdpAcceptType t[SDP_MAX_ACCEPT_TYPES];
};
struct SdpPathAttr {
    const char* addr;
    const char* scheme;
    const char* sessionId;
    const char* transport;
    uint32_t port;
};
struct SdpIxmapAttr {
    uint16_t id;
    const char* protocol;
};
struct SdpExtmapAttr {
    uint16_t id;
    int8_t direction;  // SdpDirection
    const char* uri;
    const char* ext;  // null when absent
};
struct SdpGenericAttr {
    const char* name;
    const char* value;  // null when absent
};

union SdpAttrValue {
    SdpRtpmapAttr rtpmap;
    SdpFmtpAttr fmtp;
    SdpTextAttr text;
    SdpNumberAttr number;
    SdpFlooridAttr floorid;
    SdpRtcpAttr rtcp;
    SdpRtcpFbAttr rtcpFb;
    SdpCryptoAttr crypto;
    SdpCandidateAttr candidate;
    SdpRemoteCandidatesAttr remoteCandidates;
    SdpAcceptTypesAttr acceptTypes;
    SdpPathAttr path;
    SdpIxmapAttr ixmap;
    SdpExtmapAttr extmap;
    SdpGenericAttr generic;
    uint8_t raw[SDP_ATTR_VALUE_SIZE];
};
static_assert(sizeof(SdpAttrValue) == SDP_ATTR_VALUE_SIZE, "attribute value keeps its size");

struct SdpAttrRecord {
    int32_t type;  // SdpAttrType
    SdpAttrValue v;
};

// One attribute set: bit i stands for record i of the store.
struct SdpAttrSet {
    uint32_t bits[BITSET_WORDS(SDP_MAX_ATTRS)];
};

struct SdpAttrIter {
    const SdpAttrSet* set;
    StrPool* pool;
    uint32_t next;
};

// Store set-up inside a fresh pool (before any string): a 4-byte filler block
// keeps the records 8-byte aligned, then the store's block.
bool SdpAttr_initStore(StrPool* pool);
SdpAttrRecord* SdpAttr_store(const StrPool* pool);

SdpAttrRecord* SdpAttr_alloc(SdpAttrSet* set, StrPool* pool);
void SdpAttr_free(SdpAttrSet* set, StrPool* pool, SdpAttrRecord* rec);
bool SdpAttr_parseLine(SdpAttrSet* set, Lexer* lex, StrPool* pool);
// redact leaves out key texts and ICE passwords (for logs).
void SdpAttr_writeSet(const SdpAttrSet* set, StrBuf* sb, StrPool* pool, bool redact = false);
void SdpAttr_write(const SdpAttrRecord* rec, StrBuf* sb, bool redact = false);
void SdpAttr_iterInit(SdpAttrIter* it, const SdpAttrSet* set, StrPool* pool);
SdpAttrRecord* SdpAttr_iterNext(SdpAttrIter* it);
const char* SdpAttr_getName(const SdpAttrRecord* rec);
int SdpAttr_getDirection(const SdpAttrSet* set, StrPool* pool);
uint32_t SdpAttr_countNamed(const SdpAttrSet* set, StrPool* pool, const char* name);

// Finders: the value of the first matching record, or null.
SdpRtpmapAttr* SdpAttr_findRtpmap(const SdpAttrSet* set, StrPool* pool, uint32_t payload);
SdpFmtpAttr* SdpAttr_findFmtp(const SdpAttrSet* set, StrPool* pool, uint32_t payload);
SdpCandidateAttr* SdpAttr_findCandidate(const SdpAttrSet* set, StrPool* pool, uint32_t n);
SdpCryptoAttr* SdpAttr_findCrypto(const SdpAttrSet* set, StrPool* pool, uint32_t n);
SdpExtmapAttr* SdpAttr_findExtmap(const SdpAttrSet* set, StrPool* pool, uint32_t n);
SdpIxmapAttr* SdpAttr_findIxmap(const SdpAttrSet* set, StrPool* pool, uint32_t n);
SdpRtcpFbAttr* SdpAttr_findRtcpFb(const SdpAttrSet* set, StrPool* pool, uint32_t n);
SdpTextAttr* SdpAttr_findContent(const SdpAttrSet* set, StrPool* pool);
SdpTextAttr* SdpAttr_findFloorctrl(const SdpAttrSet* set, StrPool* pool);
SdpNumberAttr* SdpAttr_findConfid(const SdpAttrSet* set, StrPool* pool);
SdpNumberAttr* SdpAttr_findUserid(const SdpAttrSet* set, StrPool* pool);
SdpFlooridAttr* SdpAttr_findFloorid(const SdpAttrSet* set, StrPool* pool);
SdpTextAttr* SdpAttr_findSetup(const SdpAttrSet* set, StrPool* pool);
SdpTextAttr* SdpAttr_findConnection(const SdpAttrSet* set, StrPool* pool);
SdpTextAttr* SdpAttr_findLabel(const SdpAttrSet* set, StrPool* pool);
SdpRtcpAttr* SdpAttr_findRtcp(const SdpAttrSet* set, StrPool* pool);
SdpTextAttr* SdpAttr_findAnswer(const SdpAttrSet* set, StrPool* pool);
SdpTextAttr* SdpAttr_findIceUfrag(const SdpAttrSet* set, StrPool* pool);
SdpTextAttr* SdpAttr_findIcePwd(const SdpAttrSet* set, StrPool* pool);
SdpAcceptTypesAttr* SdpAttr_findAcceptTypes(const SdpAttrSet* set, StrPool* pool);
SdpPathAttr* SdpAttr_findPath(const SdpAttrSet* set, StrPool* pool);
bool SdpAttr_hasRtcpMux(const SdpAttrSet* set, StrPool* pool);
uint32_t SdpAttr_countCrypto(const SdpAttrSet* set, StrPool* pool);
uint32_t SdpAttr_countIxmap(const SdpAttrSet* set, StrPool* pool);

// Adders: texts are copied into the pool; false (with a debug line) when the
// store is full.
struct SipMediaPayload;
struct SipFmtpOptions;
struct SipCryptoSuite;
bool SdpAttr_addRtpmap(SdpAttrSet* set, uint16_t payload, const SipMediaPayload* p, StrPool* pool);
bool SdpAttr_addFmtp(SdpAttrSet* set, uint16_t payload, const SipMediaPayload* p, const SipFmtpOptions* o,
                     StrPool* pool);
bool SdpAttr_addFmtpText(SdpAttrSet* set, uint16_t payload, const char* params, StrPool* pool);
bool SdpAttr_addContent(SdpAttrSet* set, const int* indexes, uint32_t count, StrPool* pool);
bool SdpAttr_addFloorctrl(SdpAttrSet* set, int index, StrPool* pool);
bool SdpAttr_addConfid(SdpAttrSet* set, uint32_t value, StrPool* pool);
bool SdpAttr_addUserid(SdpAttrSet* set, uint32_t value, StrPool* pool);
bool SdpAttr_addFloorid(SdpAttrSet* set, uint32_t floorId, uint32_t streamId, StrPool* pool);
bool SdpAttr_addSetup(SdpAttrSet* set, int index, StrPool* pool);
bool SdpAttr_addConnection(SdpAttrSet* set, int index, StrPool* pool);
bool SdpAttr_addLabel(SdpAttrSet* set, const char* text, StrPool* pool);
bool SdpAttr_addRtcp(SdpAttrSet* set, const SdpAddr* addr, uint32_t port, StrPool* pool);
bool SdpAttr_addRtcpFb(SdpAttrSet* set, bool wildcard, uint32_t payload, uint8_t type, uint8_t params,
                       StrPool* pool);
bool SdpAttr_addCrypto(SdpAttrSet* set, const SipCryptoSuite* suite, StrPool* pool);
bool SdpAttr_addAnswer(SdpAttrSet* set, const int* indexes, uint32_t count, StrPool* pool);
bool SdpAttr_addCandidate(SdpAttrSet* set, const char* foundation, uint32_t component, uint32_t priority,
                          const struct sockaddr* addr, int type, const struct sockaddr* related, StrPool* pool);
struct SdpRemoteCandidateIn {
    uint32_t component;
    const struct sockaddr* addr;
};
bool SdpAttr_addRemoteCandidates(SdpAttrSet* set, const SdpRemoteCandidateIn* list, uint32_t count,
                                 StrPool* pool);
bool SdpAttr_addIceUfrag(SdpAttrSet* set, const char* text, StrPool* pool);
bool SdpAttr_addIcePwd(SdpAttrSet* set, const char* text, StrPool* pool);
bool SdpAttr_addAcceptTypes(SdpAttrSet* set, const char* const types[SDP_MAX_ACCEPT_TYPES],
                            const char* const subtypes[SDP_MAX_ACCEPT_TYPES], StrPool* pool);
bool SdpAttr_addPath(SdpAttrSet* set, const char* scheme, const char* addr, const char* sessionId, uint32_t port,
                     const char* transport, StrPool* pool);
bool SdpAttr_addIxmap(SdpAttrSet* set, uint16_t id, const char* protocol, StrPool* pool);
bool SdpAttr_addExtmap(SdpAttrSet* set, uint16_t id, int direction, const char* uri, const char* ext,
                       StrPool* pool);
bool SdpAttr_addRtcpMux(SdpAttrSet* set, StrPool* pool);
bool SdpAttr_addGeneric(SdpAttrSet* set, const char* name, const char* value, StrPool* pool);

// Single-line parsers: the lexer stands behind the attribute name.
bool SdpAttr_parseCandidate(SdpCandidateAttr* v, Lexer* lex, StrPool* pool);
bool SdpAttr_parseIceUfrag(SdpTextAttr* v, Lexer* lex, StrPool* pool);
bool SdpAttr_parseIcePwd(SdpTextAttr* v, Lexer* lex, StrPool* pool);
bool SdpAttr_parseCrypto(SdpCryptoAttr* v, Lexer* lex, StrPool* pool);
