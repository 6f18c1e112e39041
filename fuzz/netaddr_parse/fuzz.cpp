// Address texts from configuration, SDP and peers: whatever parses must print
// and parse back to the same address.
#include <cstdlib>
#include <cstring>
#include <string>

#include "kqclib_string.h"
#include "netaddr.h"
#include "netaddrtab.h"
#include "sockaddr_util.h"

namespace {

// Feeds one text to the address parsers and to some number and string helpers, and aborts when a
// result is out of range. An address that parses, with its port in the text or with 5060 as the
// default, goes to roundTrip, which prints it, reads the print back and compares address and port.
// It then prints into sizes from 1 to 43 bytes.
void roundTrip(const NetAddr& a)
{
    char text[MAX_NET_ADDR_STRING_SIZE];
    if (!NetAddr_toString(&a, true, text, sizeof text)) abort();
    NetAddr b;
    NetAddr_init(&b);
    if (!NetAddr_initFromIPPortString(&b, text, a.protocol)) abort();
    if (!NetAddr_sameAddr(&a, &b) || NetAddr_getPort(&a) != NetAddr_getPort(&b)) abort();
    // Small buffers fail cleanly.
    for (size_t len = 1; len < 48; len += 7) {
        char small[48];
        NetAddr_toURLStringWithOptionalPort(&a, true, small, len);
        // strnlen returns len when it finds no NUL, so even a one-byte buffer must come back
        // terminated, and thus empty.
        if (strnlen(small, len) >= len) abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* s = text.c_str();  // stops at an embedded NUL, as callers' texts do

    NetAddr a;
    NetAddr_init(&a);
    if (NetAddr_initFromIPPortString(&a, s, NET_PROTO_UDP)) roundTrip(a);
    NetAddr_init(&a);
    if (NetAddr_initFromString(&a, s, 5060, NET_PROTO_TCP)) roundTrip(a);

    uint32_t v4 = 0;
    // This takes pointer and length, so unlike the parsers given s it also sees bytes after a NUL.
    size_t used = NetAddr_decodeIPv4Addr(text.data(), text.size(), &v4);
    if (used > text.size()) abort();
    uint8_t v6[16];
    int port = 0;
    if (NetAddr_decodeIPv6Addr(s, v6, &port) && (port < -1 || port > 65535)) abort();

    sockaddr_storage ss;
    if (sockaddr_initFromString(reinterpret_cast<sockaddr*>(&ss), s)) {
        char out[MAX_NET_ADDR_STRING_SIZE];
        if (!sockaddr_formatText(reinterpret_cast<sockaddr*>(&ss), out, sizeof out, true)) abort();
    }

    DnsAddrTab tab;
    // Junk instead of zeros exposes a parser that counts on a cleared table, through the count
    // checks below.
    memset(&tab, 0xA5, sizeof tab);
    int n = dnsresolver_parseAddressList(&tab, s);
    if (n < 0 || n > DNS_ADDR_TAB_SIZE || tab.count > DNS_ADDR_TAB_SIZE || n > tab.count) abort();

    int32_t hex = kqclib_hexToDecimal(text.data(), text.size());
    if (hex < -1) abort();
    kqclib_strToUInt64(text.data(), text.size());
    char copy[16];
    kqclib_strcpy(copy, sizeof copy, s);
    kqclib_strncpy(copy, sizeof copy, s, size);
    kqclib_strAppend(copy, sizeof copy, s);
    return 0;
}
