// Any datagram: decode in both modes; what decodes must encode and decode again.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "stunlib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FILE* devnull = fopen("/dev/null", "w");
    bool msft = false;
    stunlib_isStunMsg(data, size, &msft);
    for (bool mode : {false, true}) {
        StunMsg msg;
        StunAtrUnknownList unknowns;
        // Trace every few inputs so the dump code is covered without slowing every run.
        FILE* trace = (size > 0 && data[size - 1] == 0x7e) ? devnull : nullptr;
        if (!stunlib_DecodeMessage(data, size, &msg, &unknowns, trace, mode)) continue;
        // Both counts come from the datagram, so a decoder that lets one pass its array's capacity
        // is caught here.
        if (unknowns.numAttributes > STUN_MAX_UNKNOWN_ATTRIBUTES) abort();
        if (msg.xorPeerAddrEntries > STUN_MAX_PEER_ADDR) abort();
        const uint8_t key[] = "fuzz-key";
        // The result is ignored, since an arbitrary input need not carry a matching integrity;
        // sizeof key - 1 leaves out the terminating zero, giving 8 bytes.
        stunlib_checkIntegrity(data, size, &msg, key, sizeof key - 1);
        // Larger than any STUN message: a 20-byte header plus a 16-bit length is at most 65555
        // bytes. Static keeps it off the stack.
        static uint8_t out[70000];
        uint32_t n = stunlib_encodeMessage(&msg, out, sizeof out, key, sizeof key - 1, nullptr, mode);
        if (n == 0) continue;
        StunMsg again;
        if (!stunlib_DecodeMessage(out, n, &again, nullptr, nullptr, mode)) abort();
        // Here the integrity must match, because the message was encoded with this same key.
        if (!stunlib_checkIntegrity(out, n, &again, key, sizeof key - 1)) abort();
        // Sizes are compared first, so memcmp runs only on equal lengths.
        if (again.hasUsername != msg.hasUsername || again.username.sizeValue != msg.username.sizeValue ||
            memcmp(again.username.value, msg.username.value, msg.username.sizeValue) != 0)
            abort();
    }
    // A ChannelData header is two 16-bit fields, and these calls get no size, so four bytes must
    // be present.
    if (size >= 4 && stunlib_isChannelData(data)) {
        uint16_t ch, len;
        stunlib_decodeChannelDataHeader(&ch, &len, data);
    }
    return 0;
}
