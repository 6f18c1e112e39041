// SDP-like text through the lexer and every recognizer. The first byte picks
// the kinds tried at each step, so the fuzzer steers the walk.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commontok.h"
#include "lexer.h"
#include "sdptok.h"
#include "strbuf.h"
#include "strpool.h"

// Offers every suffix of the text to four address recognizers, none of which may claim more than
// is left, then walks the same text with a lexer. Each step calls Lexer_mGetAt and then
// Lexer_mGet; a token must start where the lexer stood and its length must equal the distance
// moved. Tokens are also added to a small pool and a 64-byte buffer, so longer texts try them when
// full.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t steer = data[0];
    std::vector<char> text(data + 1, data + size);
    const uint32_t len = uint32_t(text.size());
    const char* t = text.data();

    for (uint32_t p = 0; p < len; ++p) {
        uint32_t r[] = {commontok_hostname(t + p, len - p), commontok_IPv6address(t + p, len - p),
                        commontok_IPv6reference(t + p, len - p), commontok_IPv4address(t + p, len - p)};
        for (uint32_t n : r)
            if (n > len - p) abort();
    }

    char poolBuf[256];
    StrPool pool;
    StrPool_init(&pool, poolBuf, sizeof poolBuf);
    Lexer lex;
    Lexer_init(&lex, text.data(), len, &sdptok_table, &pool);
    char outBuf[64];
    StrBuf out;
    StrBuf_init(&out, outBuf, sizeof outBuf);
    for (int step = 0; step < 4096 && Lexer_getPos(&lex) < len; ++step) {
        uint32_t i = (steer + uint32_t(step)) % sdptok_table.count;
        const LexKind kinds[] = {LexKind('='), LexKind(LEX_TABLE_BASE + i), SDPTOK_EOL, 0};
        const char* tok = nullptr;
        uint32_t n = 0;
        bool terminate = (step & 1) != 0;
        uint32_t before = Lexer_getPos(&lex);
        uint32_t at = 0;
        // The position was saved before this call, so the checks below also fail if this lookup
        // moves the lexer.
        Lexer_mGetAt(&lex, kinds, &at);
        if (at > len) abort();
        LexKind k = Lexer_mGet(&lex, kinds, &tok, &n, terminate);
        if (k == LEX_NONE || k == LEX_ERROR || k == LEX_END) {
            if (Lexer_getPos(&lex) != before) abort();
            Lexer_storeError(&lex, "no token at %u", before);
            // A failed read consumes nothing, so without this forced step the walk could stay on
            // the same character until the 4096 steps run out.
            Lexer_setPos(&lex, before + 1);  // skip a character and go on
            continue;
        }
        if (tok != text.data() + before || before + n != Lexer_getPos(&lex) || Lexer_getPos(&lex) > len) abort();
        StrPool_addStringN(&pool, tok, n);
        StrBuf_putBytes(&out, tok, n);
    }
    Lexer_flushTerminate(&lex);
    if (out.length > out.size) abort();
    return 0;
}
