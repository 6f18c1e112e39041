// STUN/TURN message codec with the ICE attributes and the Microsoft TURN and
// ICE extensions (selected per call by the Microsoft-mode flag). Pure code:
// no state between calls, no allocation; all state lives in the caller's
// record and buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#ifndef STUN_MAGIC_COOKIE
// Can be defined before inclusion to replace the value; STUN_MAGIC_COOKIE_ARRAY does not follow
// such a change.
#define STUN_MAGIC_COOKIE 0x2112A442
#endif
// The same cookie as bytes in wire order, most significant first, for comparing or copying without
// a swap.
#define STUN_MAGIC_COOKIE_ARRAY {0x21, 0x12, 0xA4, 0x42}
#define STUN_MSFT_MAGIC_COOKIE 0x72C64BC6u
// The ASCII codes of "STUN". FINGERPRINT carries the CRC-32 of the message XORed with this.
#define STUN_FINGERPRINT_XOR 0x5354554Eu

// Type 2, length 2, cookie 4 and transaction id 12 bytes make 20. The length field in a STUN
// header does not count these.
#define STUN_HEADER_SIZE 20
#define STUN_MSG_ID_SIZE 12
#define STUN_MAX_STRING 512
#define STUN_MAX_REALM 128
// Bounds both lists of unknown types below, StunAtrUnknown and StunAtrUnknownList.
#define STUN_MAX_UNKNOWN_ATTRIBUTES 8
#define STUN_MAX_PEER_ADDR 10
#define STUN_SHA1_SIZE 20
#define STUN_MD5_KEY_SIZE 16
#define STUN_MSFT_CONNECTION_ID_SIZE 20

// Message types.
#define STUN_MSG_BindRequestMsg 0x0001
// Bits 0x0100 and 0x0010 hold the class: neither is a request, 0x0010 an indication, 0x0100 a
// success and both an error. Allocate, method 0x0003, thus has 0x0103 for success and 0x0113 for
// error.
#define STUN_MSG_BindResponseMsg 0x0101
#define STUN_MSG_BindErrorResponseMsg 0x0111
#define STUN_MSG_BindIndicationMsg 0x0011
#define STUN_MSG_AllocateRequestMsg 0x0003
#define STUN_MSG_AllocateResponseMsg 0x0103
#define STUN_MSG_AllocateErrorResponseMsg 0x0113
#define STUN_MSG_RefreshRequestMsg 0x0004
#define STUN_MSG_RefreshResponseMsg 0x0104
#define STUN_MSG_RefreshErrorResponseMsg 0x0114
#define STUN_MSG_SetActiveDestRequestMsg 0x0006
#define STUN_MSG_SetActiveDestResponseMsg 0x0106
#define STUN_MSG_SetActiveDestErrorResponseMsg 0x0116
#define STUN_MSG_CreatePermissionRequestMsg 0x0008
#define STUN_MSG_CreatePermissionResponseMsg 0x0108
#define STUN_MSG_CreatePermissionErrorResponseMsg 0x0118
#define STUN_MSG_ChannelBindRequestMsg 0x0009
#define STUN_MSG_ChannelBindResponseMsg 0x0109
#define STUN_MSG_ChannelBindErrorResponseMsg 0x0119
// Shares method 6 with SetActiveDest; only the class bits separate 0x0016 from the request 0x0006.
#define STUN_MSG_SendIndicationMsg 0x0016
#define STUN_MSG_DataIndicationMsg 0x0017
// Its class bits are those of an error response, so code that goes by these bits alone would not
// see an indication.
#define STUN_MSG_MsftDataIndicationMsg 0x0115

// Attribute types.
#define STUN_ATTR_MappedAddress 0x0001
#define STUN_ATTR_Username 0x0006
#define STUN_ATTR_MessageIntegrity 0x0008
#define STUN_ATTR_ErrorCode 0x0009
#define STUN_ATTR_UnknownAttribute 0x000A
#define STUN_ATTR_ChannelNumber 0x000C
#define STUN_ATTR_Lifetime 0x000D
#define STUN_ATTR_AlternateServerMsft 0x000E
#define STUN_ATTR_MsftMagicCookie 0x000F
#define STUN_ATTR_Bandwidth 0x0010
#define STUN_ATTR_DestinationAddress 0x0011
#define STUN_ATTR_XorPeerAddress 0x0012
#define STUN_ATTR_Data 0x0013
#define STUN_ATTR_Realm 0x0014
#define STUN_ATTR_Nonce 0x0015
#define STUN_ATTR_XorRelayAddress 0x0016
#define STUN_ATTR_RequestedAddrFamily 0x0017
#define STUN_ATTR_EvenPort 0x0018
#define STUN_ATTR_RequestedTransport 0x0019
#define STUN_ATTR_DontFragment 0x001A
#define STUN_ATTR_XorMappedAddress 0x0020
#define STUN_ATTR_ReservationToken 0x0022
#define STUN_ATTR_Priority 0x0024
#define STUN_ATTR_UseCandidate 0x0025
// From 0x8000 up STUN lets a receiver skip a type it does not know; an unknown type below that in
// a request is grounds for an error response.
#define STUN_ATTR_MsftVersion 0x8008
#define STUN_ATTR_XorMappedAddressOld 0x8020
#define STUN_ATTR_Software 0x8022
#define STUN_ATTR_AlternateServer 0x8023
#define STUN_ATTR_FingerPrint 0x8028
#define STUN_ATTR_ICEControlled 0x8029
#define STUN_ATTR_ICEControlling 0x802A
#define STUN_ATTR_MsftSequenceNumber 0x8050
#define STUN_ATTR_MsftCandidateIdentifier 0x8054
#define STUN_ATTR_MsftServiceQuality 0x8055

#define STUN_ADDR_IPv4Family 0x01
#define STUN_ADDR_IPv6Family 0x02

// Wrapping the array in a struct lets ids be assigned and passed by value.
struct StunMsgId {
    uint8_t octet[STUN_MSG_ID_SIZE];
};

// Not a wire image: on the wire the cookie stands between length and id, so fields have to be
// moved one by one.
struct StunMsgHdr {
    uint16_t msgType;
    uint16_t msgLength;
    StunMsgId id;
    uint32_t cookie;
};

struct StunIPAddress {
    uint8_t familyType;  // STUN_ADDR_IPv4Family or STUN_ADDR_IPv6Family
    uint16_t port;       // host order, un-XORed
    union {
        uint32_t v4Addr;     // host order, first octet most significant
        uint8_t v6Addr[16];  // network order
    } addr;
};

// Use sizeValue, never strlen: a full 512-byte value leaves no room for a terminator. STUN aligns
// attributes to four bytes, so a 5-byte value is followed by 3 bytes of padding.
struct StunAtrString {
    char value[STUN_MAX_STRING];  // not terminated
    uint8_t padChar;
    uint16_t sizeValue;
};

struct StunAtrIntegrity {
    // The HMAC covers the message up to this attribute, so a check needs the position as well as
    // the hash.
    uint16_t offset;  // of the attribute header from the message start
    uint8_t hash[STUN_SHA1_SIZE];
};

struct StunAtrError {
    uint16_t reserved;
    // The hundreds digit of the code: class 4 with number 38 is 438.
    uint8_t errorClass;
    uint8_t number;
    char reason[STUN_MAX_STRING];
    uint8_t padChar;
    uint16_t sizeReason;
};

struct StunAtrUnknown {
    uint16_t attrType[STUN_MAX_UNKNOWN_ATTRIBUTES];
    uint16_t numAttributes;
};

struct StunAtrValue {
    uint32_t value;
};

struct StunAtrDoubleValue {
    uint64_t value;
};

// Borrows its bytes, so the buffer must outlive the record. If a received message is copied
// elsewhere, pData still points into the old buffer, while offset remains usable with the new one.
struct StunAtrData {
    uint32_t dataLen;
    uint32_t offset;        // of the value from the start of the received buffer
    const uint8_t* pData;   // inside the received buffer, or the caller's bytes when encoding
};

struct StunAtrRequestedAddrFamily {
    uint8_t family;
    uint8_t rffu[3];
};

struct StunAtrChannelNumber {
    uint16_t channelNumber;
    uint16_t rffu;
};

struct StunAtrRequestedTransport {
    uint8_t protocol;
    uint8_t rffu[3];
};

struct StunAtrEvenPort {
    uint8_t evenPort;  // bit 7: reserve the next port
    uint8_t pad[3];
};

// 20 id bytes and a 4-byte counter, 24 in all.
struct StunAtrSequenceNum {
    uint8_t connectionId[STUN_MSFT_CONNECTION_ID_SIZE];
    uint32_t sequenceNum;
};

struct StunAtrServiceQuality {
    uint16_t streamType;
    uint16_t serviceQuality;
};

// Same layout as StunAtrUnknown but another role: this one is passed to stunlib_DecodeMessage
// beside the record, while the other is an attribute inside it.
struct StunAtrUnknownList {
    uint16_t attrType[STUN_MAX_UNKNOWN_ATTRIBUTES];
    uint16_t numAttributes;
};

// One record serves every message type. A has flag tells whether the value after it means
// anything, so start from a zeroed record before setting fields. Six 512-byte text buffers alone
// take 3 KB, which counts on small thread stacks.
struct StunMsg {
    StunMsgHdr msgHdr;

    bool hasMappedAddress;
    StunIPAddress mappedAddress;
    bool hasUsername;
    StunAtrString username;
    bool hasMessageIntegrity;
    StunAtrIntegrity integrity;
    bool hasErrorCode;
    StunAtrError errorCode;
    bool hasUnknownAttributes;
    StunAtrUnknown unknownAttributes;
    bool hasXorMappedAddress;
    StunIPAddress xorMappedAddress;
    bool hasSoftware;
    StunAtrString softwareName;
    bool hasLifetime;
    StunAtrValue lifetime;
    bool hasAlternateServer;
    StunIPAddress alternateServer;
    bool hasXorPeerAddress;
    // Number of slots in use, at most STUN_MAX_PEER_ADDR. The peer address has an array because
    // one message may repeat it, for example to ask for several permissions.
    uint32_t xorPeerAddrEntries;
    StunIPAddress xorPeerAddress[STUN_MAX_PEER_ADDR];
    bool hasData;
    StunAtrData data;
    bool hasNonce;
    StunAtrString nonce;
    bool hasRealm;
    StunAtrString realm;
    bool hasXorRelayAddress;
    StunIPAddress xorRelayAddress;
    bool hasRequestedAddrFamily;
    StunAtrRequestedAddrFamily requestedAddrFamily;
    bool hasChannelNumber;
    StunAtrChannelNumber channelNumber;
    bool hasPriority;
    StunAtrValue priority;
    bool hasControlling;
    StunAtrDoubleValue controlling;
    bool hasControlled;
    StunAtrDoubleValue controlled;
    bool hasRequestedTransport;
    StunAtrRequestedTransport requestedTransport;
    bool hasEvenPort;
    StunAtrEvenPort evenPort;
    bool hasReservationToken;
    StunAtrDoubleValue reservationToken;
    // This attribute and DONT-FRAGMENT have no value; their presence is the whole message.
    bool hasUseCandidate;
    bool hasDontFragment;
    bool hasMsftMagicCookie;
    StunAtrValue msftMagicCookie;
    bool hasBandwidth;
    StunAtrValue bandwidth;
    bool hasMsftVersion;
    StunAtrValue msftVersion;
    bool hasMsftSeqNum;
    StunAtrSequenceNum msftSeqNum;
    bool hasMsftCandidateIdentifier;
    StunAtrString msftCandidateIdentifier;
    bool hasDestinationAddress;
    StunIPAddress destinationAddress;
    bool hasMsftServiceQuality;
    StunAtrServiceQuality msftServiceQuality;
};

// Codec.
bool stunlib_DecodeMessage(const uint8_t* buf, size_t bufLen, StunMsg* msg, StunAtrUnknownList* unknowns,
                           FILE* trace, bool msftMode);
// msg is not const, so do not count on the record being unchanged afterwards. The key has an
// explicit length because an MD5 key is raw bytes and may contain zeros.
uint32_t stunlib_encodeMessage(StunMsg* msg, uint8_t* buf, uint32_t bufLen, const uint8_t* key, uint32_t keyLen,
                               FILE* trace, bool msftMode);
// buf must be the bytes msg was decoded from, since the offset in msg.integrity refers to them.
bool stunlib_checkIntegrity(const uint8_t* buf, size_t bufLen, const StunMsg* msg, const uint8_t* key,
                            uint32_t keyLen);
// Makes the key for long-term credentials, which STUN defines over user name, realm and password.
// Short-term credentials, as in ICE checks, use the password itself as key.
void stunlib_createMD5Key(uint8_t key[STUN_MD5_KEY_SIZE], const char* userName, const char* realm,
                          const char* password);
// Fills all 96 bits from a cryptographic random source. The value and byte of
// the older layout are accepted for callers and are no longer embedded: an id
// that can be guessed lets an off-path sender forge responses.
void stunlib_createTransId(StunMsgId* id, uint32_t value = 0, uint8_t byte = 0);
uint32_t stunlib_encodeKeepAlive(bool indication, const StunMsgId* id, uint8_t* buf, uint32_t bufLen);

// Recognition and classification.
bool stunlib_isStunMsg(const uint8_t* buf, size_t len, bool* isMsft);
bool stunlib_isRequest(uint16_t msgType);
bool stunlib_isResponse(uint16_t msgType);
// The code of an ERROR-CODE value (class * 100 + number) when it is one: class 3
// to 6, number below 100. Anything else gives 0.
uint16_t stunlib_errorCodeValue(const StunAtrError* e);
// No length is passed, so the caller must make sure the header bytes exist. TURN channel numbers
// start at 0x4000, which sets the top two bits to 01 where a STUN message has 00.
bool stunlib_isChannelData(const uint8_t* buf);
uint16_t stunlib_getMsgLength(const uint8_t* hdr);
const char* stunlib_getMsgName(uint16_t msgType);

// TURN ChannelData.
uint32_t stunlib_encodeChannelDataHeader(uint16_t channel, uint16_t length, uint8_t out[4]);
// The header is channel then length, both big-endian: 40 01 00 05 announces 5 bytes on channel
// 0x4001.
uint32_t stunlib_decodeChannelDataHeader(uint16_t* channel, uint16_t* length, const uint8_t in[4]);
uint16_t stunlib_createChannelNumber();

// FINGERPRINT.
uint32_t stunlib_calculateFingerprint(const uint8_t* buf, size_t len);
// Without a length argument the caller must ensure that the four-byte value at valuePos lies
// inside the buffer.
bool stunlib_checkFingerprint(const uint8_t* msg, size_t valuePos);

// Trace.
void stunlib_printMsg(FILE* file, const StunMsg* msg);
void stunlib_printBuffer(FILE* file, const uint8_t* buf, size_t len, const char* label);

// Record setters.
bool stunlib_addUserName(StunMsg* msg, const char* userName, char padChar);
bool stunlib_addRealm(StunMsg* msg, const char* realm, char padChar);
bool stunlib_addNonce(StunMsg* msg, const char* nonce, char padChar);
bool stunlib_addSoftware(StunMsg* msg, const char* software, char padChar);
// Takes an IP protocol number, 17 for UDP.
bool stunlib_addRequestedTransport(StunMsg* msg, uint8_t protocol);
bool stunlib_addRequestedAddrFamily(StunMsg* msg, int sockFamily);
bool stunlib_addChannelNumber(StunMsg* msg, uint16_t channel);
bool stunlib_addMsftVersion(StunMsg* msg, uint32_t value);
bool stunlib_addMsftSeqNum(StunMsg* msg, const StunAtrSequenceNum* seq);
bool stunlib_addMsftMagicCookie(StunMsg* msg);

// Helpers kept with the codec for the clients that share tables between threads.
struct Stun_Mutex;
// Stun_Mutex is only declared here, so callers can hold no more than a pointer, which this call
// hands back through m. Pair it with Stun_MutexDestroy once no thread uses the lock.
bool Stun_MutexCreate(Stun_Mutex** m, const char* name);
bool Stun_MutexLock(Stun_Mutex* m);
bool Stun_MutexUnlock(Stun_Mutex* m);
bool Stun_MutexDestroy(Stun_Mutex* m);
