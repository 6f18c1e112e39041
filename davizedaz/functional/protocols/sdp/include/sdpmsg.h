// Session descriptions: one flat record per description, decoded from and
// written to SDP text. Every text the record keeps lives in its own pool.
#pragma once

#include <cstdint>

#include "netaddr.h"
#include "sdpheaders.h"
#include "strbuf.h"
#include "strpool.h"

#define SDP_MAX_TIME 2
#define SDP_MAX_MEDIA 10
#define SDP_MAX_FORMATS 24
#define SDP_MAX_MEDIA_BW 2
#define SDP_TEXT_SIZE 4096
// Filler block (head and 8 bytes), the store's block head and its records, then the texts.
#define SDP_POOL_SIZE (12 + 4 + SDP_MAX_ATTRS * sizeof(SdpAttrRecord) + SDP_TEXT_SIZE)

// Line types; the index is also the line's bit in the flag words.
enum SdpLine {
    SDP_LINE_V = 0,
    SDP_LINE_O,
    SDP_LINE_S,
    SDP_LINE_I,
    SDP_LINE_U,
    SDP_LINE_E,
    SDP_LINE_P,
    SDP_LINE_C,
    SDP_LINE_B,
    SDP_LINE_Z,
    SDP_LINE_K,
    SDP_LINE_A,
    SDP_LINE_T,
    SDP_LINE_R,
    SDP_LINE_M,
    SDP_LINE_COUNT
};
#define SDP_BIT(line) (1u << (line))
// The letter of a line type; a space above 14.
char SdpMsg_lineLetter(int line);

enum SdpMediaType { SDP_MEDIA_NONE = -2, SDP_MEDIA_UNKNOWN = -1, SDP_MEDIA_AUDIO = 0, SDP_MEDIA_VIDEO,
                    SDP_MEDIA_AUDIO_VIDEO, SDP_MEDIA_APPLICATION, SDP_MEDIA_DATA, SDP_MEDIA_MESSAGE };
extern const char* const sdp_mediaTypeNames[6];

enum SdpTransport { SDP_TRANSPORT_UNKNOWN = -1, SDP_TRANSPORT_RTP_AVP = 0, SDP_TRANSPORT_RTP_AVPF, SDP_TRANSPORT_TCP,
                    SDP_TRANSPORT_UDP_BFCP, SDP_TRANSPORT_TCP_BFCP, SDP_TRANSPORT_TCP_TLS_BFCP,
                    SDP_TRANSPORT_RTP_SAVP, SDP_TRANSPORT_RTP_SAVPF, SDP_TRANSPORT_TCP_MSRP,
                    SDP_TRANSPORT_UDP_MSRP, SDP_TRANSPORT_UDP_UDT_IX, SDP_TRANSPORT_UDP_UDT_TLS_IX,
                    SDP_TRANSPORT_COUNT };
extern const char* const sdp_transportNames[SDP_TRANSPORT_COUNT];

enum SdpFormatKind { SDP_FMT_NONE = -1, SDP_FMT_RTP = 0, SDP_FMT_BFCP = 1, SDP_FMT_MSRP = 3, SDP_FMT_IX = 4 };

struct SdpBandwidth {
    const char* modifier;
    uint32_t value;
};

struct SdpKey {
    const char* method;
    const char* key;
};

struct SdpMediaLine {
    uint16_t port;
    uint16_t portCount;  // 1 when not given
    int32_t transport;   // SdpTransport
    const char* transportText;
    uint16_t formats[SDP_MAX_FORMATS];  // '*' in the first entry for the kinds 1, 3, 4
    int32_t formatKind;                 // SdpFormatKind
    uint32_t formatCount;
    int32_t mediaType;  // SdpMediaType
    const char* mediaTypeText;
};

struct SdpMedia {
    uint32_t flags;  // bits of m, i, c, b, k, a
    SdpMediaLine line;
    const char* info;
    SdpAddr conn;
    SdpBandwidth bw[SDP_MAX_MEDIA_BW];
    uint32_t bwCount;
    SdpKey key;
    SdpAttrSet attrs;
};

struct SdpTime {
    uint32_t flags;  // bits of t and r
    uint32_t start;
    uint32_t stop;
    const char* repeat;
};

struct SdpOrigin {
    const char* user;
    uint64_t sessionId;
    uint64_t sessionVersion;
    SdpAddr addr;
};

struct SdpSessionExtras {
    uint32_t flags;  // bits of z, k, a
    const char* timeZone;
    SdpKey key;
    SdpAttrSet attrs;
};

struct SdpMsg {
    alignas(8) char poolStorage[SDP_POOL_SIZE];
    StrPool pool;
    uint32_t flags;  // session-level bits of v, o, s, i, u, e, p, c, b
    uint32_t version;
    SdpOrigin origin;
    const char* name;
    const char* info;
    const char* uri;
    const char* email;
    const char* phone;
    SdpAddr conn;
    SdpBandwidth bw;
    SdpSessionExtras extra;
    SdpTime times[SDP_MAX_TIME];
    uint32_t timeCount;
    SdpMedia media[SDP_MAX_MEDIA];
    uint32_t mediaCount;
};

void SdpMsg_init(SdpMsg* msg);
// The text must be writable; it is left unchanged. Characters consumed, 0 on failure.
uint32_t SdpMsg_decode(SdpMsg* msg, char* text, uint32_t length);
bool SdpMsg_encode(SdpMsg* msg, StrBuf* sb);
// Debug log of the description without key texts and ICE passwords.
void SdpMsg_dump(SdpMsg* msg);
// The dump's text, for callers that log elsewhere.
bool SdpMsg_encodeRedacted(SdpMsg* msg, StrBuf* sb);

uint32_t SdpMsg_getMediaCount(const SdpMsg* msg);
const SdpAddr* SdpMsg_MD_getConnection(const SdpMsg* msg, uint32_t media);
uint16_t SdpMsg_MD_getPort(const SdpMsg* msg, uint32_t media);
struct SipMediaPayload;
// Optional outputs may be null; the texts are copied into the callers' buffers.
bool SdpMsg_MD_getMediaLine(SdpMsg* msg, uint32_t media, int* mediaType, char* mediaTypeText,
                            uint32_t mediaTypeSize, uint16_t* port, uint16_t* portCount, int* transport,
                            char* transportText, uint32_t transportSize, SipMediaPayload* payloads,
                            uint32_t* payloadCount);

void SdpMsg_setVersion(SdpMsg* msg);
bool SdpMsg_setOrigin(SdpMsg* msg, const char* user, uint64_t sessionId, uint64_t sessionVersion,
                      const SdpAddr* addr);
bool SdpMsg_setSessionName(SdpMsg* msg, const char* text);
bool SdpMsg_setConnection(SdpMsg* msg, const SdpAddr* addr);
bool SdpMsg_setBandwidth(SdpMsg* msg, const char* modifier, uint32_t value);
int SdpMsg_addTime(SdpMsg* msg, uint32_t start, uint32_t stop);
bool SdpMsg_MD_setConnection(SdpMsg* msg, uint32_t media, const SdpAddr* addr);
bool SdpMsg_MD_addBandwidth(SdpMsg* msg, uint32_t media, const char* modifier, uint32_t value);
// Copies an address into the pool (text included).
bool SdpAddr_copy(SdpAddr* dst, const SdpAddr* src, StrPool* pool);

void SdpAddr_getNetAddr(const SdpAddr* a, NetAddr* out, int port, NetProto proto);
// buffer: at least MAX_NET_ADDR_STRING_SIZE characters; the address text points there.
void SdpAddr_initFromNetAddr(SdpAddr* a, const NetAddr* n, int16_t ttl, char* buffer);
