// The single-line parsers, the fmtp parsers and the inline key reader. The
// first byte picks the parser; the rest is its text, which must come back
// unchanged.
#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "QuietSipLog.h"
#include "sdpmsg.h"
#include "sdptok.h"
#include "sipmedia.h"

// Copies the text after the selector byte, sets up a lexer and two pools, and runs one of ten
// cases. Cases 0 to 3 and the default read through the lexer; the others take the text directly.
// Whichever ran, the copy must still equal the input and the lexer must not stand past its end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static sdpfuzz::Setup setup;
    if (size < 1 || size > 8192) return 0;
    const uint8_t which = data[0] % 10;
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');  // for the parsers that take a C string; not part of the length
    const uint32_t len = uint32_t(size - 1);
    char errBuf[200], poolBuf[2048];
    StrPool errPool, pool;
    // Lexer errors and parsed values get separate pools, so a flood of one can't use up the
    // other's room.
    StrPool_init(&errPool, errBuf, sizeof errBuf);
    StrPool_init(&pool, poolBuf, sizeof poolBuf);
    Lexer lx;
    Lexer_init(&lx, text.data(), len, &sdptok_table, &errPool);
    switch (which) {
    case 0: {
        SdpCandidateAttr c;
        SdpAttr_parseCandidate(&c, &lx, &pool);
        break;
    }
    case 1: {
        SdpTextAttr t;
        SdpAttr_parseIceUfrag(&t, &lx, &pool);
        break;
    }
    case 2: {
        SdpTextAttr t;
        SdpAttr_parseIcePwd(&t, &lx, &pool);
        break;
    }
    case 3: {
        SdpCryptoAttr c;
        if (SdpAttr_parseCrypto(&c, &lx, &pool)) {
            // Checked before the loop, since keyCount bounds the index into keys.
            if (c.keyCount > SDP_MAX_CRYPTO_KEYS) abort();
            SipCryptoKey k;
            for (uint32_t i = 0; i < c.keyCount; ++i) SipCrypto_decodeInlineKey(c.keys[i].key, 3, &k);
        }
        break;
    }
    case 4: {
        SipH264Options o;
        SdpPayload_defaultH264(&o);
        SdpPayload_parseH264Fmtp(text.data(), len, &o);
        break;
    }
    case 5: {
        SipH263Options o{};
        SdpPayload_parseH263Fmtp(text.data(), len, &o);
        break;
    }
    case 6: {
        SipAacOptions o;
        SdpPayload_defaultAac(&o);
        SdpPayload_parseAacFmtp(text.data(), len, &o);
        break;
    }
    case 7: SdpPayload_parseG7221Fmtp(text.data(), len); break;
    case 8: {
        SipCryptoKey k;
        // The same text is tried under all four suites, and whatever is accepted must keep to the
        // key and salt lengths.
        for (int suite = 1; suite <= 4; ++suite)
            if (SipCrypto_decodeInlineKey(text.data(), suite, &k) &&
                (k.masterKeyLength > 32 || k.masterSaltLength != SIP_CRYPTO_SALT_BYTES))
                abort();
        break;
    }
    default: {
        // One attribute line into a set of its own, then written back.
        char msgPool[12 + 4 + SDP_MAX_ATTRS * sizeof(SdpAttrRecord) + 1024] __attribute__((aligned(8)));
        StrPool mp;
        StrPool_init(&mp, msgPool, sizeof msgPool);
        // The record store is set up in the pool before the line is parsed. The pool is sized for
        // SDP_MAX_ATTRS records plus some text, so failing here is an error and not a full pool.
        if (!SdpAttr_initStore(&mp)) abort();
        SdpAttrSet set{};
        SdpAttr_parseLine(&set, &lx, &mp);
        char out[4096];
        StrBuf sb;
        StrBuf_init(&sb, out, sizeof out);
        SdpAttr_writeSet(&set, &sb, &mp);
        break;
    }
    }
    // Only len bytes are compared, which leaves out the added terminator.
    if (memcmp(text.data(), data + 1, len) != 0) abort();
    if (Lexer_getPos(&lx) > len) abort();
    return 0;
}
