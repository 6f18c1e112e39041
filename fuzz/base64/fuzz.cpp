// Any text through the four decoders; any bytes through encode then decode.
#include "zvf/Base64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
// Encodes the bytes and decodes them again, padded and then unpadded; the unpadded pass compares
// only the size, not the content.
void roundTrip(const zvf::Encoding& e, const uint8_t* data, size_t size, bool lineBreaks) {
    std::string text = zvf::encode(e, data, size, lineBreaks);
    std::vector<char> back;
    int r = zvf::decode(e, text, back);
    if (size == 0) {
        // Empty input encodes to empty text, which decode must report as kBase64Empty rather than
        // kBase64Ok.
        if (r != zvf::kBase64Empty) std::abort();
        return;
    }
    if (r != zvf::kBase64Ok || back.size() != size || std::memcmp(back.data(), data, size) != 0) std::abort();
    // Emptied so that bytes left from the padded pass cannot count towards the size checked next.
    back.clear();
    if (zvf::decodeUnpadded(e, zvf::encodeUnpadded(e, data, size, lineBreaks), back) != zvf::kBase64Ok ||
        back.size() != size)
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const zvf::Encoding* e :
         {static_cast<const zvf::Encoding*>(&zvf::Base64Encoding::instance()),
          static_cast<const zvf::Encoding*>(&zvf::Base64urlEncoding::instance())}) {
        std::vector<char> out;
        int r = zvf::decode(*e, text, out);
        // Result codes run from -3 to 0, so a positive value is as wrong as one below -3.
        if (r > 0 || r < -3) std::abort();
        if (r == zvf::kBase64Ok && out.size() > text.size()) std::abort();
        out.clear();
        r = zvf::decodeUnpadded(*e, text, out);
        if (r > 0 || r < -3) std::abort();
        // The parity of the size picks the line breaks: 4 bytes are encoded with them, 5 without.
        roundTrip(*e, data, size, size % 2 == 0);
    }
    return 0;
}
