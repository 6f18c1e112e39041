// SIP and SIPS URLs. Texts live in the SIP pool the caller names on every call.
#pragma once

#include <cstdint>

#include "lexer.h"
#include "sipmsg/sipparams.h"
#include "strbuf.h"
#include "strpool.h"

// Starts at 50, so a zeroed field matches none of these values and is not even
// SIP_TRANSPORT_UNKNOWN.
enum SipTransport {
    SIP_TRANSPORT_UNKNOWN = 50,
    SIP_TRANSPORT_TCP = 51,
    SIP_TRANSPORT_TLS = 52,
    SIP_TRANSPORT_UDP = 53,
};

// The text pointers and both bit sets refer to one pool. A plain assignment is therefore good only
// while that same pool is used; to move a URL to another pool use SipUrl_copy.
struct SipUrl {
    uint8_t bSecure;
    char* user;
    char* password;
    char* host;  // as written; brackets of an IPv6 reference kept
    int32_t port;  // -1 none
    // 128 bits cover the table limit of 120 parameters; the 64 bits of headers match their limit
    // exactly.
    SipParamSet params;
    SipUrlHeaderSet headers;
};

// Zero filling is no substitute, since a missing port is -1 and not 0.
void SipUrl_init(SipUrl* url);
bool SipUrl_decode(SipUrl* url, Lexer* lex, StrPool* pool);
// Stops after host and port: what follows belongs to the enclosing header.
bool SipUrl_decodeNoParams(SipUrl* url, Lexer* lex, StrPool* pool);
// The text must end in NUL, as no length is given. requireScheme separates "sip:bob@host" from a
// bare "bob@host".
bool SipUrl_decodeFromString(SipUrl* url, const char* text, StrPool* pool, bool requireScheme);
// Without a pool it has no way to reach parameters or URL headers.
void SipUrl_encodeAddr(const SipUrl* url, StrBuf* sink);
void SipUrl_encode(const SipUrl* url, StrBuf* sink, const StrPool* pool);
// Characters written, or minus the characters that did not fit.
int SipUrl_encodeToString(const SipUrl* url, char* buffer, uint32_t size, const StrPool* pool);
int SipUrl_encodeAddrToString(const SipUrl* url, char* buffer, uint32_t size);
// The bits cannot be carried over as they are: an entry's place in one pool's table says nothing
// about its place in the other.
void SipUrl_copy(SipUrl* dst, StrPool* dstPool, const SipUrl* src, const StrPool* srcPool);
bool SipUrl_equal(const SipUrl* a, const StrPool* poolA, const SipUrl* b, const StrPool* poolB);
const char* SipUrl_getParam(const SipUrl* url, const char* name, const StrPool* pool);
// Needed beside SipUrl_getParam for parameters such as ";lr", which are present but have no value
// to return.
bool SipUrl_hasParam(const SipUrl* url, const char* name, const StrPool* pool);
// Returns nothing, so a text that did not fit shows only in the pool's overflow flag.
void SipUrl_addParam(SipUrl* url, const char* name, const char* value, StrPool* pool);
bool SipUrl_hasHost(const SipUrl* url);
SipTransport SipUrl_getTransport(const SipUrl* url, const StrPool* pool);
SipTransport SipTransport_fromText(const char* text);
// SipTransport values are private to this code and must be converted before they reach the network
// layer.
int SipTransport_toNetProto(int transport);
bool SipUrl_isHost(const char* text);
bool SipUrl_isAddress(const char* text);

void SipUrlHeaders_clear(SipUrlHeaderSet* set);
bool SipUrlHeaders_isEmpty(const SipUrlHeaderSet* set);
uint32_t SipUrlHeaders_count(const SipUrlHeaderSet* set);
// The table belongs to the pool, so every URL kept there draws on the same entries.
SipUrlHeader* SipUrlHeaders_alloc(SipUrlHeaderSet* set, StrPool* pool);
SipUrlHeader* SipUrlHeaders_find(const SipUrlHeaderSet* set, const char* name, const StrPool* pool);
const SipUrlHeader* SipUrlHeaders_next(const SipUrlHeaderSet* set, const StrPool* pool, int* index);
bool SipUrlHeaders_decode(SipUrlHeaderSet* set, Lexer* lex, StrPool* pool);
void SipUrlHeaders_encode(const SipUrlHeaderSet* set, StrBuf* sink, const StrPool* pool);
void SipUrlHeaders_copy(SipUrlHeaderSet* dst, StrPool* dstPool, const SipUrlHeaderSet* src, const StrPool* srcPool);
// Compares through both pools, because equal headers may sit at different table positions.
bool SipUrlHeaders_equal(const SipUrlHeaderSet* a, const StrPool* poolA, const SipUrlHeaderSet* b,
                         const StrPool* poolB);
