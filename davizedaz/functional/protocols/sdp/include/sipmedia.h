// Media descriptions: the media-session record that ICE and the call layer
// use, filled from a decoded SdpMsg and turned back into one.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "netaddr.h"
#include "sdpext.h"
#include "sdpmsg.h"

// ---- payloads ----
enum SdpPayloadId {
    SDP_PT_PCMU = 0, SDP_PT_1016, SDP_PT_G726_32, SDP_PT_GSM, SDP_PT_G723, SDP_PT_DVI4, SDP_PT_LPC, SDP_PT_PCMA,
    SDP_PT_G722, SDP_PT_L16, SDP_PT_QCELP, SDP_PT_MPA, SDP_PT_G728, SDP_PT_G729, SDP_PT_GSM_HR, SDP_PT_GSM_EFR,
    SDP_PT_L8, SDP_PT_RED, SDP_PT_VDVI, SDP_PT_TELEPHONE_EVENT, SDP_PT_CELB, SDP_PT_JPEG, SDP_PT_NV, SDP_PT_H261,
    SDP_PT_MPV, SDP_PT_MP2T, SDP_PT_H263, SDP_PT_BT656, SDP_PT_H263_1998, SDP_PT_MP1S, SDP_PT_MP2P, SDP_PT_BMPEG,
    SDP_PT_G7221, SDP_PT_H264, SDP_PT_MP4A_LATM, SDP_PT_H264_RCDO, SDP_PT_H224, SDP_PT_COUNT
};
enum SdpMediaClass { SDP_CLASS_AUDIO = 0, SDP_CLASS_VIDEO = 1 };

const char* SdpPayload_payloadString(int id);
int SdpPayload_fromName(const char* name);  // -1 when unknown; letter case ignored
int SdpPayload_mediaClass(int id);          // 0 audio, 1 video, 2, 3; -2 above the table
// Static RTP payload number to (id, clock, channels); false when not static.
bool SdpPayload_static(uint32_t number, int* id, uint32_t* clockRate, uint8_t* channels);

// H.264 level_idc <-> level code (15 + 7 x position).
uint8_t SdpPayload_h264LevelCode(uint8_t levelIdc);
uint8_t SdpPayload_h264LevelIdc(uint8_t levelCode);

struct SipH264Options {
    uint8_t profileIdc;  // default 0x42
    uint8_t profileIop;
    uint8_t levelCode;  // default 15
    uint8_t packetizationMode;
    bool suppressProfileLevelId;
    uint32_t maxBr;  // fmtp value x 12
    uint32_t maxMbps;
    uint16_t maxFs;
    uint32_t maxSmbps;
};

// H.263 picture-format flags; the MPI of a format is mpi[bit position].
#define SIP_H263_SQCIF 0x1u
#define SIP_H263_QCIF 0x2u
#define SIP_H263_CIF 0x4u
#define SIP_H263_CIF4 0x8u
#define SIP_H263_512x288 0x10u
#define SIP_H263_1024x576 0x40u
#define SIP_H263_352x240 0x80u
#define SIP_H263_1280x720 0x100u
#define SIP_H263_720x480 0x400u
#define SIP_H263_640x480 0x1000u
#define SIP_H263_800x600 0x2000u
#define SIP_H263_1024x768 0x4000u
#define SIP_H263_1280x1024 0x8000u

struct SipH263Options {
    uint16_t flags;
    uint16_t maxbr;
    uint8_t mpi[16];
    bool n, w, l;
};

struct SipAacOptions {
    uint32_t profileLevelId;  // default 30
    uint32_t bitrate;
    uint32_t object;
    bool cpresent;  // default true
};

union SipCodecOptions {
    bool g729AnnexB;
    struct {
        uint8_t first, last;
    } dtmf;
    uint32_t g7221Bitrate;
    SipAacOptions aac;
    SipH264Options h264;
    SipH263Options h263;
    uint8_t raw[64];
};
static_assert(sizeof(SipCodecOptions) == 64, "codec options keep their size");

struct SipMediaPayload {
    bool present;
    int32_t encoding;  // SdpPayloadId
    uint32_t clockRate;
    uint8_t channels;
    uint16_t payloadType;
    SipCodecOptions opts;
};

// fmtp parsers over the fmtp text (copied: the text is not changed).
bool SdpPayload_parseH264Fmtp(const char* text, uint32_t length, SipH264Options* o);
bool SdpPayload_parseH263Fmtp(const char* text, uint32_t length, SipH263Options* o);
bool SdpPayload_parseAacFmtp(const char* text, uint32_t length, SipAacOptions* o);
uint32_t SdpPayload_parseG7221Fmtp(const char* text, uint32_t length);  // 0 on error
void SdpPayload_defaultH264(SipH264Options* o);
void SdpPayload_defaultAac(SipAacOptions* o);

struct SipFmtpOptions {
    bool spaceSeparator;         // " " instead of ";" between parameters
    uint32_t compatibilityLevel;
    uint32_t maxBitRate;         // bit/s; caps H.263 maxbr
};
// The fmtp text for a payload (empty when it takes none); false when it does not fit.
bool SdpPayload_buildFmtp(const SipMediaPayload* p, int mediaType, const SipFmtpOptions* o, char* out,
                          uint32_t size);

// ---- crypto ----
enum SipCryptoSuiteId { SIP_CRYPTO_NONE = 0, SIP_CRYPTO_AES_CM_128_HMAC_SHA1_32 = 1,
                        SIP_CRYPTO_AES_CM_128_HMAC_SHA1_80 = 2, SIP_CRYPTO_AES_CM_256_HMAC_SHA1_80 = 3,
                        SIP_CRYPTO_F8_128_HMAC_SHA1_80 = 4 };
const char* SipCrypto_suiteName(int id);  // null for an unknown id
#define SIP_CRYPTO_MAX_KEY_BYTES 512
#define SIP_CRYPTO_INLINE_MAX 70
#define SIP_CRYPTO_SALT_BYTES 14

struct SipCryptoKey {
    uint8_t masterKey[SIP_CRYPTO_MAX_KEY_BYTES];
    uint32_t masterKeyLength;  // 0: unset
    uint8_t masterSalt[SIP_CRYPTO_MAX_KEY_BYTES];
    uint32_t masterSaltLength;
    uint8_t lifetime;
    uint32_t mki;
    uint8_t mkiLength;
};

struct SipCryptoSuite {
    int32_t suite;  // SipCryptoSuiteId
    uint8_t flags;  // SDP_CRYPTO_* bits
    SipCryptoKey local[SDP_MAX_CRYPTO_KEYS];
    uint32_t localCount;
    SipCryptoKey remote[SDP_MAX_CRYPTO_KEYS];
    uint32_t remoteCount;
    uint32_t kdr;
    uint32_t tag;
    uint32_t wsh;
};

struct SipCryptoBlock {
    SipCryptoSuite suites[4];
    uint32_t count;
    int32_t unused;  // -1
};

// Decodes an inline key text into master key and salt; false (logged, key
// left unset) when its length does not suit the suite.
bool SipCrypto_decodeInlineKey(const char* base64, int suite, SipCryptoKey* key);

// ---- media descriptions ----
enum SipMediaKind { SIP_KIND_NONE = -1, SIP_KIND_RTP = 0, SIP_KIND_BFCP = 1, SIP_KIND_APP = 2, SIP_KIND_MSRP = 3,
                    SIP_KIND_IX = 4 };
#define SIP_MEDIA_MAX_PAYLOADS 24
#define SIP_MEDIA_MAX_ENTRIES 11
#define SIP_MEDIA_MAX_EXTHDR 5
#define SIP_MEDIA_MAX_IX 4

struct SipExtHeader {
    int32_t type;  // SdpExtHeaderType
    uint16_t id;
    int8_t direction;
};

struct SipIxProtocol {
    int32_t protocol;  // 0 ping, 1 mscp, 2 xcp
    uint16_t id;
};

struct SipMediaDescr {
    bool disabled;
    int32_t kind;  // SipMediaKind
    int32_t mediaType;
    char mediaTypeText[31];
    int32_t transport;
    char transportText[31];
    int32_t direction;
    uint32_t contentCount;
    int32_t content[6];
    uint32_t answerCount;
    int32_t answer[4];
    char label[31];
    uint32_t bandwidth;  // bit/s
    // BFCP
    uint32_t floorctrlCount;
    int32_t floorctrl[3];
    int32_t setup;
    int32_t connection;
    uint32_t confid;
    uint32_t userid;
    uint32_t floorId;
    // iX
    uint32_t ixCount;
    SipIxProtocol ix[SIP_MEDIA_MAX_IX];
    // MSRP
    char acceptType[SDP_MAX_ACCEPT_TYPES][100];
    char acceptSubtype[SDP_MAX_ACCEPT_TYPES][100];
    char pathAddr[256];
    char pathScheme[11];
    char pathSessionId[101];
    char pathTransport[11];
    uint32_t pathPort;
    NetAddr rtpAddr;
    NetAddr rtcpAddr;
    uint8_t rtcpFb;
    uint32_t extHeaderCount;
    SipExtHeader extHeaders[SIP_MEDIA_MAX_EXTHDR];
    bool rtcpMux;
    uint32_t payloadCount;
    SipMediaPayload payloads[SIP_MEDIA_MAX_PAYLOADS];
};

struct SipMediaSession {
    int16_t unused[7];  // -1
    NetAddr conn;
    uint32_t mediaCount;
    SipMediaDescr media[SIP_MEDIA_MAX_ENTRIES];
    SipCryptoBlock crypto[SIP_MEDIA_MAX_ENTRIES];
};

void SIPMEDIA_initSession(SipMediaSession* s);
void SIPMEDIA_initMediaDescr(SipMediaDescr* d);
void SIPMEDIA_getMediaDescriptions(SipMediaSession* s, SdpMsg* msg);
void SIPMEDIA_MD_getCryptoParams(SipCryptoBlock* b, SdpMsg* msg, uint32_t media);
void SIPMEDIA_MD_getExtensionHeaders(SipMediaDescr* d, SdpMsg* msg, uint32_t media);
void SIPMEDIA_MD_getIxMapProtocols(SipMediaDescr* d, SdpMsg* msg, uint32_t media);
bool SdpMsg_MD_getPayloads(SdpMsg* msg, uint32_t media, SipMediaPayload* payloads, uint32_t* count);
int SdpMsg_MD_getDirection(SdpMsg* msg, uint32_t media);

// ---- ICE records shared with the ICE module ----
#define SIP_ICE_MAX_CANDIDATES 12
struct SipIceCandidate {
    char foundation[34];
    uint32_t component;
    uint32_t priority;
    struct sockaddr_storage addr;
    struct sockaddr_storage related;  // family 0 when none
    int32_t type;                     // 0-4
};

struct SipIceRemoteMedia {
    NetAddr defaultAddr;
    char ufrag[SDP_ICE_UFRAG_MAX + 1];
    char pwd[SDP_ICE_PWD_MAX + 1];
    uint32_t candidateCount;
    SipIceCandidate candidates[SIP_ICE_MAX_CANDIDATES];
};

// Copies the ICE credentials and candidates of a media description; the
// number of candidates seen.
uint32_t SIPMEDIA_MD_getIceParams(SipIceRemoteMedia* rec, const NetAddr* defaultAddr, SdpMsg* msg, uint32_t media);

struct SipIceLocalMedia {
    bool concluded;
    SipIceCandidate concludedRtp;
    SipIceCandidate concludedRtcp;
    bool haveRemote;
    SipIceCandidate remoteRtp;
    SipIceCandidate remoteRtcp;
    uint32_t candidateCount;
    SipIceCandidate candidates[SIP_ICE_MAX_CANDIDATES];
    char ufrag[SDP_ICE_UFRAG_MAX + 1];
    char pwd[SDP_ICE_PWD_MAX + 1];
};

struct SipSdpOptions {
    uint64_t sessionId;
    uint64_t sessionVersion;
    uint32_t bandwidth;  // bit/s
    uint32_t compatibilityLevel;
    uint32_t holdMode;
    bool useCandidates;
    bool remoteCandidates;
    bool fmtpSpaceSeparator;
    bool crypto;
};

struct SdpMediaArgs {
    const char* mediaType;
    int kind;
    uint16_t port;
    const SdpAddr* rtcpAddr;
    uint16_t rtcpPort;
    uint16_t portCount;
    int transport;
    const char* transportText;
    const SipMediaPayload* payloads;
    uint32_t payloadCount;
    const SipCryptoBlock* crypto;
    uint32_t cryptoCount;
    bool useCrypto;
    uint8_t rtcpFb;
    bool fmtpSpaceSeparator;
    uint32_t compatibilityLevel;
    uint32_t maxBitRate;
};

int SdpMsg_addMedia(SdpMsg* msg, const SdpMediaArgs* a);
bool SdpMsg_MD_addAttribute(SdpMsg* msg, uint32_t media, const char* name, const char* value);
// ice: one entry per media entry, or null.
bool SIPMEDIA_createSdp(SdpMsg* msg, const SipMediaSession* s, const SipSdpOptions* o,
                        const SipIceLocalMedia* ice);

#define SIPMEDIA_MAX_CONTENT 20000
struct SipSdpContent {
    uint32_t length;
    char text[SIPMEDIA_MAX_CONTENT + 1];
    char contentType[256];
};
bool SIPMEDIA_encodeSdp(SipSdpContent* out, SdpMsg* msg);
