// The framer over any bytes: the outcome of one message must not depend on
// how the bytes are cut; a decoded message encodes, and what it writes reads
// back.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SipFuzz.h"
#include "sipmsg/sippartialdecoder.h"

namespace {

struct Outcome {
    int result;
    size_t consumed;
    std::string error;
    std::string encoded;
};

std::string encode(const SipMsg* msg)
{
    static std::vector<char> out(70000);
    StrBuf sb;
    StrBuf_init(&sb, out.data(), uint32_t(out.size()));
    if (!SipMsg_encode(msg, &sb)) return "<refused>";
    if (StrBuf_getOverflow(&sb)) abort();  // a decoded message always fits this buffer
    return std::string(out.data(), sb.length);
}

Outcome feed(SIPPartialDecoder* d, const char* data, size_t size, bool reliable, uint32_t seed)
{
    SIPPartialDecoder_init(d);
    size_t at = 0;
    int r = SIP_PARTIAL_MORE;
    uint32_t x = seed;
    while (at < size && r == SIP_PARTIAL_MORE) {
        uint32_t n = uint32_t(size - at);
        if (seed) {
            x = x * 1103515245u + 12345u;
            uint32_t cut = 1 + (x >> 16) % (seed % 3 == 0 ? 3 : 300);
            if (cut < n) n = cut;
        }
        uint32_t left = 0;
        r = SIPPartialDecoder_process(d, data + at, n, reliable, &left);
        if (left > n) abort();
        at += n - left;
    }
    Outcome o{r, at, r == SIP_PARTIAL_COMPLETE ? "" : d->error, ""};
    if (r == SIP_PARTIAL_COMPLETE) o.encoded = encode(&d->msg);
    return o;
}

bool same(const Outcome& a, const Outcome& b)
{
    return a.result == b.result && a.consumed == b.consumed && a.error == b.error && a.encoded == b.encoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static sipfuzz::Setup setup;
    static std::unique_ptr<SIPPartialDecoder> d(new SIPPartialDecoder);
    if (size < 1 || size > 60000) return 0;
    const bool reliable = data[0] & 1;
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t n = size - 1;
    Outcome whole = feed(d.get(), text, n, reliable, 0);
    if (whole.consumed > n) abort();
    if (reliable) {
        // Datagrams are one read each; on a stream every cut gives the same outcome.
        if (!same(whole, feed(d.get(), text, n, reliable, 3u + data[0]))) abort();
        if (!same(whole, feed(d.get(), text, n, reliable, 7u + data[0]))) abort();
    }
    if (whole.result != SIP_PARTIAL_COMPLETE || whole.encoded == "<refused>") return 0;
    // What we write reads back; written and read once more it stays as it is.
    // (The first reading may still differ: the shared host and IPv6
    // recognizers accept some prefixes only before a particular character.)
    Outcome again = feed(d.get(), whole.encoded.data(), whole.encoded.size(), true, 0);
    if (again.result != SIP_PARTIAL_COMPLETE || again.encoded == "<refused>") abort();
    Outcome third = feed(d.get(), again.encoded.data(), again.encoded.size(), true, 0);
    if (third.result != SIP_PARTIAL_COMPLETE || third.encoded != again.encoded) abort();
    return 0;
}
