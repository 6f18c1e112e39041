// Records that several SIP layers exchange: the call reference, the request
// a species hands to the user agent, the Allow and Supported capability
// tables, and the server-quirk words of the configured server type.
#pragma once

#include <cstdint>

#include "sipmsg/sipmsg.h"

struct SipCallRef {
    int32_t userID;   // the application's number; 0 for an incoming call not yet adopted
    int32_t stackID;  // the serving session instance; -1 while unknown
    int32_t cookie;   // opaque; -1 for a call the application starts
};

// Payload of SIPUA_Trans_Req.
struct SIPUA_Trans_Req {
    int32_t transId;  // -1 when the sender keeps no number
    int32_t cookie;   // the sender's transaction-user cookie
    int32_t profile;
    int32_t outboundIndex;  // 0..11
    SipMsg msg;
    uint8_t bSecure;
    uint8_t bKeepRouting;
};

struct SipCapabilityRow {
    const char* name;
    uint8_t enabled;
};

#define SIP_ALLOW_ROWS 10
struct SipAllowTable {
    SipCapabilityRow rows[SIP_ALLOW_ROWS];
};
#define SIP_SUPPORTED_ROWS 7
struct SipSupportedTable {
    SipCapabilityRow rows[SIP_SUPPORTED_ROWS];
};

void SipAllowTable_init(SipAllowTable* t);
// Unknown names leave the table unchanged.
void SipAllowTable_set(SipAllowTable* t, const char* method, bool enabled);
// An unknown name logs the internal warning and reads as off.
bool SipAllowTable_isEnabled(const SipAllowTable* t, const char* method);

void SipSupportedTable_init(SipSupportedTable* t);
void SipSupportedTable_set(SipSupportedTable* t, const char* tag, bool enabled);
bool SipSupportedTable_isEnabled(const SipSupportedTable* t, const char* tag);
// Whether a received Require of this option tag is acceptable.
bool SipSupportedTable_acceptsRequire(const SipSupportedTable* t, const char* tag);

enum SipServerType {
    SIP_SERVER_TYPE_0 = 0,
    SIP_SERVER_TYPE_1 = 1,
    SIP_SERVER_TYPE_2 = 2,
    SIP_SERVER_TYPE_3 = 3,
    SIP_SERVER_TYPE_4 = 4,
    SIP_SERVER_TYPE_5 = 5,
    SIP_SERVER_TYPE_6 = 6,
    SIP_SERVER_TYPE_7 = 7,
    SIP_SERVER_TYPE_TELIO = 8,
    SIP_SERVER_TYPE_9 = 9,
    SIP_SERVER_TYPE_10 = 10,
};

// Word 1: INFO requests a session may have outstanding; words 2..22 flags.
// Word 0, which no server type sets, is the configuration's own switch for
// Digest servers that want a 64-character nonce followed at once by the
// cnonce (SipStackConfig::bNonce64Quirk).
#define SIP_SERVER_QUIRK_WORDS 23
enum SipServerQuirk {
    SIP_QUIRK_NONCE64_CNONCE = 0,
    SIP_QUIRK_MAX_INFO = 1,
    SIP_QUIRK_PING_KEEPALIVE = 2,
    SIP_QUIRK_PROXY_REQUIRE_FIREWALL = 3,
    SIP_QUIRK_NO_UPDATE = 4,
    SIP_QUIRK_DIALOG_5 = 5,
    SIP_QUIRK_HOLD_CALL_INFO = 6,
    SIP_QUIRK_CONTACT_FEATURES = 7,
    SIP_QUIRK_NO_KEEPALIVE = 8,
    SIP_QUIRK_FROM_EPID = 9,
    SIP_QUIRK_CONTACT_PROXY_REPLACE = 10,
    SIP_QUIRK_MS_KEEPALIVE = 11,
    SIP_QUIRK_WHITESPACE_KEEPALIVE = 12,
    SIP_QUIRK_PROXY_DOWN = 13,
    SIP_QUIRK_MSRTC_EVENT_CATEGORIES = 14,
    SIP_QUIRK_GRUU10 = 15,
    SIP_QUIRK_TRANSPORT_16 = 16,
    SIP_QUIRK_DIALOG_17 = 17,
    SIP_QUIRK_DIALOG_18 = 18,
    SIP_QUIRK_DIALOG_19 = 19,
    SIP_QUIRK_NO_TIMER = 20,
    SIP_QUIRK_CONTACT_SIP_ICE = 21,
    SIP_QUIRK_TRANSPORT_22 = 22,
};

struct SipServerQuirks {
    uint16_t words[SIP_SERVER_QUIRK_WORDS];
};
void SipServerQuirks_build(SipServerQuirks* q, int serverType);
bool SipServerQuirks_isSet(const SipServerQuirks* q, int word);
