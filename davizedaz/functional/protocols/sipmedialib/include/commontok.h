// Character classes and the recognizers of the common grammar.
#pragma once

#include <cstdint>

// Character-class bits.
#define CC_UPPER 0x1u
#define CC_LOWER 0x2u
#define CC_DIGIT 0x4u
// Classes overlap, so one character may carry several bits: '+' is in this class and in
// CC_BASE64_EXTRA.
#define CC_USER_UNRESERVED 0x8u
#define CC_PASSWORD_EXTRA 0x10u
#define CC_PARAM_UNRESERVED 0x20u
#define CC_HNV_UNRESERVED 0x40u
#define CC_MARK 0x80u
#define CC_ESCAPE 0x100u
#define CC_HEX 0x200u
#define CC_TOKEN_EXTRA 0x400u
#define CC_WSP 0x800u
#define CC_WSP_SEPARATORS 0x1000u
#define CC_WSP_WORD_EXTRA 0x2000u
#define CC_BLANK 0x4000u
#define CC_WORD_EXTRA 0x8000u
#define CC_SP_TAB 0x10000u
#define CC_DASH 0x20000u
#define CC_UNDERSCORE 0x40000u
#define CC_BASE64_EXTRA 0x80000u
#define CC_BASE64_NOPAD_EXTRA 0x100000u
#define CC_ALPHA (CC_UPPER | CC_LOWER)
#define CC_ALNUM (CC_UPPER | CC_LOWER | CC_DIGIT)

// Index it only with values below 128; commontok_isCharClass checks this and answers false for
// other bytes.
extern const uint32_t commontok_charClass[128];

// The recognizers answer how many characters match at the start of text, 0 for none. A match may
// end before length.
uint32_t commontok_CRLF(const char* text, uint32_t length);
uint32_t commontok_hostname(const char* text, uint32_t length);
uint32_t commontok_IPv4address(const char* text, uint32_t length);
uint32_t commontok_IPv6address(const char* text, uint32_t length);
uint32_t commontok_IPv6reference(const char* text, uint32_t length);
uint32_t siptok_span(const char* text, uint32_t length, uint32_t mask);
bool commontok_isCharClass(char c, uint32_t mask);
// True for null and empty text, so a caller that needs at least one character must check for it.
bool commontok_isAllCharClass(const char* text, uint32_t mask);
// IP-version setting (0, 1) to NET_ADDR_TYPE_IPV4/IPV6; -1 otherwise.
int siputils_addrTypeFromIpVersion(int ipVersion);
