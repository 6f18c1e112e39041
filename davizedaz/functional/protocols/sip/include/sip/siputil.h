// Small shared pieces of the SIP stack: random tags and Call-IDs, big random
// numbers, the failure-reason and body records that cross the SIP interface,
// the REFER progress carried in sipfrag NOTIFY bodies, and the device's
// +sip.instance UUID.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sipmsg/sipmsg.h"

#define NUM_TAG_RANDOM_CHARS 16
#define NUM_CALLID_RANDOM_CHARS 16
#define NUM_TAG_RANDOM_BITS 64
#define NUM_CALLID_RANDOM_BITS 64
#define SIP_BRANCH_MAGIC "z9hG4bK"

// A number of up to KQBIGNUM_MAX_BITS bits in 32-bit words, least significant first.
#define KQBIGNUM_MAX_BITS 512
struct KqBigNum {
    uint32_t words[KQBIGNUM_MAX_BITS / 32 + 1];
};

void KQBIGNUM_setRandom(KqBigNum* number, int bits);
// Big-endian bytes, ((bits - 1) >> 3) + 1 of them, starting at word firstWord.
void KQBIGNUM_UINtoBytes(const KqBigNum* number, uint8_t* bytes, int firstWord, int bits);
// Lower-case hexadecimal; the bytes printed, or 0 when size < 2 x bytes + 1.
int KQBIGNUM_UINtoPrintable(const KqBigNum* number, uint8_t* buffer, int size, int bits);

void SIP_generateTag(char* buffer, int size);
// localAddress: the transport's address as text (IPv6 without brackets is bracketed).
void SIPUA_generateCallID(char* buffer, int size, const char* localAddress);
uint16_t SIP_random16();
void SIP_hexEncode(const uint8_t* bytes, int count, char* buffer, size_t size);
bool SIP_tagMatch(const char* a, const char* b);

// Reason kinds the SIP side sets.
enum SipReasonKind {
    SIP_REASON_NONE = -1,
    SIP_REASON_GENERAL = 0,
    SIP_REASON_TIMEOUT = 2,
    SIP_REASON_WRONG_STATE = 3,
    SIP_REASON_BAD_MESSAGE = 7,
    SIP_REASON_ERROR_RESPONSE = 9,
    SIP_REASON_NO_RESOURCE = 10,
    SIP_REASON_RETRY = 13,
};

#define SIP_REASON_TEXT_SIZE 255
struct SipReason {
    int32_t kind;
    int32_t status;
    char text[SIP_REASON_TEXT_SIZE];
};
void SipReason_init(SipReason* r);
void SipReason_set(SipReason* r, int kind, int status, const char* text);
bool SipReason_isSet(const SipReason* r);
bool SipReason_isUnset(const SipReason* r);

#define SIP_BODY_MAX 19999
#define SIP_BODY_TEXT_SIZE 255
struct SipBody {
    int32_t length;
    char text[SIP_BODY_MAX + 1];
    char contentType[SIP_BODY_TEXT_SIZE];
    char boundary[SIP_BODY_TEXT_SIZE];
};
void SipBody_clear(SipBody* b);
void SipBody_copy(SipBody* to, const SipBody* from);
void SipBody_set(SipBody* b, const char* text, int length, const char* contentType, const char* boundary);
void SipBody_fromMsg(SipBody* b, const SipMsg* msg);

// What a REFER NOTIFY says: the sipfrag status to report (0 = none) and
// whether the implicit subscription has ended.
struct SipReferProgress {
    int32_t status;
    char reason[100];
    bool ended;
};
// scratch: a message record the sipfrag status line is decoded into.
SipReferProgress SIP_referNotifyProgress(const SipMsg* notify, SipMsg* scratch);

// A dialog's route set: up to 30 name-addresses, texts in the caller's pool.
#define SIP_MAX_ROUTES 30
struct SipRouteSet {
    uint32_t count;
    SipHdrNameAddrParams routes[SIP_MAX_ROUTES];
};
// From the Record-Route values: message order for a request (the called
// side), reverse order for a response (the calling side). False, and the
// route set unchanged, for more than 30 values.
bool SipRouteSet_fromRecordRoute(SipRouteSet* set, StrPool* pool, const SipMsg* msg);

// The 36-character UUID text (RFC 4122 version 5) of a MAC text; out holds 37.
bool SIP_makeInstanceUuid(char* out, const char* macText);

struct FsmTask;
// Sends SIPUA_NotifyRefer_Ind (userID, stackID, third id, status, reason) to
// dest when the NOTIFY reports a status; true when the subscription ended.
// Without a task nothing is sent.
bool SIP_processReferNotify(FsmTask* task, uint32_t destSpec, uint32_t destInd, const SipMsg* notify,
                            const int32_t ids[3], SipMsg* scratch);
