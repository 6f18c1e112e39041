// URLs from text: a decoded URL encodes, decodes again and equals itself.
#include <cstdlib>
#include <cstring>
#include <string>

#include "SipFuzz.h"
#include "commontok.h"
#include "sipmsg/sipurl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static sipfuzz::Setup setup;
    if (size < 1 || size > 4096) return 0;
    const bool requireScheme = data[0] & 1;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.c_str();  // the decoder reads a NUL-terminated text
    alignas(8) static char bufA[16384], bufB[16384];
    StrPool a, b;
    SipPool_init(&a, bufA, sizeof bufA, SIP_MAX_PARAMS, SIP_MAX_URL_HEADERS);
    SipPool_init(&b, bufB, sizeof bufB, SIP_MAX_PARAMS, SIP_MAX_URL_HEADERS);
    SipUrl url, again;
    if (!SipUrl_decodeFromString(&url, text.c_str(), &a, requireScheme)) return 0;
    if (!url.host) abort();
    // A host name read from inside a longer text may end where it could not end
    // on its own ("a-" before a stray byte); only a host that stands alone is
    // expected to read back.
    uint32_t h = uint32_t(strlen(url.host));
    if (commontok_hostname(url.host, h) != h && commontok_IPv4address(url.host, h) != h &&
        commontok_IPv6reference(url.host, h) != h)
        return 0;
    char out[8192];
    int n = SipUrl_encodeToString(&url, out, sizeof out, &a);
    if (n <= 0 || StrPool_overflowed(&a)) return 0;
    if (!SipUrl_decodeFromString(&again, out, &b, true)) abort();
    // Equal to its reading, unless a repeated parameter name already makes it unequal to itself.
    if (SipUrl_equal(&url, &a, &url, &a) && !SipUrl_equal(&url, &a, &again, &b)) abort();
    char out2[8192];
    if (SipUrl_encodeToString(&again, out2, sizeof out2, &b) != n || memcmp(out, out2, size_t(n)) != 0) abort();
    return 0;
}
