/*
 * Converts bytes to Base64 text and back for two alphabets through one shared pair of encode and
 * decode routines. An Encoding object supplies the alphabet, the decode table and the pads, so the
 * base64 and base64url functions at the end merely pick an instance. Encoding turns three bytes
 * into four characters, and encode adds pads by measuring the finished text. Decoding first checks
 * pads and line layout, then reduces the text to plain groups of four and looks the characters up.
 * The unpadded decoder completes the pads and hands over to the strict one.
 */
#include "zvf/Base64.h"

#include <algorithm>
#include <cstdint>

namespace zvf {

namespace {
const std::string kSeparator = "\r\n";
constexpr size_t kLineLength = 72;

// Entry 255 marks a character outside the alphabet. The pad gets 0 so that it passes the lookup
// and adds zero bits; decode cuts off the filler bytes at the end.
void buildTable(unsigned char* table, const std::string& alphabet) {
    for (int i = 0; i < 256; ++i) table[i] = 255;
    for (size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    table[static_cast<unsigned char>('=')] = 0;
}

size_t countSeparators(const std::string& text) {
    size_t count = 0;
    for (size_t pos = text.find(kSeparator); pos != std::string::npos;
         pos = text.find(kSeparator, pos + kSeparator.size()))
        ++count;
    return count;
}

// A separator takes two characters and does not count towards the groups of four. For 76
// characters with one separator, 74 % 4 is 2, so two pads are needed; the outer % 4 turns a result
// of 4 into 0.
size_t padsNeeded(size_t length, size_t separators) {
    return (4 - (length - 2 * separators) % 4) % 4;
}
}  // namespace

Base64Encoding::Base64Encoding() { buildTable(table_, alphabet()); }
const Base64Encoding& Base64Encoding::instance() {
    // Created on first use and not deleted, so the reference stays valid while static objects are
    // destroyed at exit.
    static const Base64Encoding* encoding = new Base64Encoding;
    return *encoding;
}
const std::string& Base64Encoding::alphabet() const {
    static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return a;
}
const unsigned char* Base64Encoding::decodeTable() const { return table_; }
const std::string& Base64Encoding::padRead() const {
    static const std::string pad = "=";
    return pad;
}
const std::string& Base64Encoding::padWritten() const { return padRead(); }

Base64urlEncoding::Base64urlEncoding() { buildTable(table_, alphabet()); }
const Base64urlEncoding& Base64urlEncoding::instance() {
    static const Base64urlEncoding* encoding = new Base64urlEncoding;
    return *encoding;
}
const std::string& Base64urlEncoding::alphabet() const {
    static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    return a;
}
const unsigned char* Base64urlEncoding::decodeTable() const { return table_; }
const std::string& Base64urlEncoding::padRead() const {
    static const std::string pad = "%3D";
    return pad;
}
const std::string& Base64urlEncoding::padWritten() const {
    static const std::string pad = "=";
    return pad;
}

// A last group of one byte gives two characters, one of two bytes gives three. A null pointer or
// zero length gives an empty text.
std::string encodeUnpadded(const Encoding& encoding, const void* bytes, size_t length, bool lineBreaks) {
    std::string out;
    if (!bytes || length == 0) return out;
    const auto* in = static_cast<const uint8_t*>(bytes);
    const std::string& a = encoding.alphabet();
    // A line of 72 characters holds 54 bytes and brings 2 separator characters, hence one extra
    // character per 27 bytes.
    out.reserve(length * 4 / 3 + 4 + (lineBreaks ? length / 27 : 0));
    size_t written = 0;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
        written += 4;
        // Testing after whole groups is enough because 72 is a multiple of 4. Input of exactly 54
        // bytes therefore ends with a separator.
        if (lineBreaks && written % kLineLength == 0) out += kSeparator;
    }
    size_t rest = length - i;
    if (rest == 1) {
        // The absent bytes count as zero bits: a single byte 77 gives the indexes 19 and 16.
        uint32_t v = uint32_t(in[i]) << 16;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
    } else if (rest == 2) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
    }
    return out;
}

std::string encode(const Encoding& encoding, const void* bytes, size_t length, bool lineBreaks) {
    std::string out = encodeUnpadded(encoding, bytes, length, lineBreaks);
    size_t n = padsNeeded(out.size(), countSeparators(out));
    for (size_t k = 0; k < n; ++k) out += encoding.padRead();
    return out;
}

// Failures found before the table lookup leave out as it was; those found during it empty the
// vector, including bytes it held before the call.
int decode(const Encoding& encoding, const std::string& input, std::vector<char>& out) {
    if (input.empty()) return kBase64Empty;
    const std::string& pad = encoding.padRead();
    std::string text = input;
    const size_t length = text.size();

    // Only pads and separators may follow the first pad.
    size_t padCount = 0;
    const size_t firstPad = text.find(pad);
    if (firstPad != std::string::npos) {
        size_t pos = firstPad;
        while (pos < length) {
            if (text.compare(pos, pad.size(), pad) == 0) {
                ++padCount;
                pos += pad.size();
            } else if (text[pos] == '\r' || text[pos] == '\n') {
                pos += kSeparator.size();
            } else {
                return kBase64Invalid;
            }
        }
    }

    // The first separator fixes the line length; every later line must match it.
    const size_t first = text.find(kSeparator);
    if (first != std::string::npos) {
        const size_t period = first + kSeparator.size();
        // With the first separator at 72 the period is 74, so the next must stand at 146, then at
        // 220. The last line may be shorter, and positions from the first pad on are exempt.
        for (size_t pos = first + period; pos < length; pos += period) {
            bool inPad = firstPad != std::string::npos && pos >= firstPad;
            if (!inPad && text.compare(pos, kSeparator.size(), kSeparator) != 0) return kBase64Invalid;
        }
    }

    const size_t separators = countSeparators(text);
    const size_t content = length - padCount * pad.size() - 2 * separators;
    // One leftover character carries 6 bits, too few for a byte. Leftovers of 2 or 3 characters
    // need two pads or one.
    if (content % 4 == 1) return kBase64Invalid;
    const size_t expected = (4 - content % 4) % 4;
    if (padCount < expected) return kBase64Invalid;
    // Pads beyond the expected number are taken off the end, which decodeUnpadded relies on.
    for (size_t surplus = padCount - expected; surplus > 0; --surplus) {
        size_t pos = text.rfind(pad);
        if (pos == std::string::npos) return kBase64Incomplete;
        text.erase(pos, pad.size());
    }
    if (encoding.isUrlSafe()) {
        // The three-character pad shrinks to one character, because the groups of four below count
        // a pad as one.
        for (size_t pos = text.find(pad); pos != std::string::npos; pos = text.find(pad, pos + 1))
            text.replace(pos, pad.size(), encoding.padWritten());
    }
    std::string compact;
    compact.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        if (text.compare(pos, kSeparator.size(), kSeparator) == 0) {
            pos += kSeparator.size();
        } else {
            compact += text[pos++];
        }
    }

    const unsigned char* table = encoding.decodeTable();
    const size_t start = out.size();
    for (size_t pos = 0; pos < compact.size(); pos += 4) {
        if (pos + 4 > compact.size()) {
            out.clear();
            return kBase64Incomplete;
        }
        unsigned v[4];
        for (int k = 0; k < 4; ++k) {
            v[k] = table[static_cast<unsigned char>(compact[pos + k])];
            if (v[k] == 255) {
                out.clear();
                return kBase64Invalid;
            }
        }
        // The mask keeps the low 8 bits. The values 19, 22, 5 and 46 give 77, then 353 & 0xFF = 97
        // and 366 & 0xFF = 110.
        out.push_back(static_cast<char>((4 * v[0] + v[1] / 16) & 0xFF));
        out.push_back(static_cast<char>((16 * v[1] + v[2] / 4) & 0xFF));
        out.push_back(static_cast<char>((64 * v[2] + v[3]) & 0xFF));
    }
    // A pad stands for one filler byte, so two pads leave one byte of the last three. The minimum
    // keeps the cut within what this call appended.
    out.resize(out.size() - std::min(expected, out.size() - start));
    return kBase64Ok;
}

// Pads already present are counted as ordinary characters here. "TWE%3D" has 6 characters, so the
// URL variant adds two pads; decode then finds three where one is expected and drops two. A text
// with one leftover character gets three pads and is still refused by decode.
int decodeUnpadded(const Encoding& encoding, const std::string& text, std::vector<char>& out) {
    std::string padded = text;
    size_t n = padsNeeded(padded.size(), countSeparators(padded));
    for (size_t k = 0; k < n; ++k) padded += encoding.padRead();
    return decode(encoding, padded, out);
}

std::string base64EncodeUnpadded(const void* b, size_t n, bool lb) {
    return encodeUnpadded(Base64Encoding::instance(), b, n, lb);
}
std::string base64Encode(const void* b, size_t n, bool lb) { return encode(Base64Encoding::instance(), b, n, lb); }
int base64Decode(const std::string& t, std::vector<char>& o) { return decode(Base64Encoding::instance(), t, o); }
int base64DecodeUnpadded(const std::string& t, std::vector<char>& o) {
    return decodeUnpadded(Base64Encoding::instance(), t, o);
}
std::string base64urlEncodeUnpadded(const void* b, size_t n, bool lb) {
    return encodeUnpadded(Base64urlEncoding::instance(), b, n, lb);
}
std::string base64urlEncode(const void* b, size_t n, bool lb) {
    return encode(Base64urlEncoding::instance(), b, n, lb);
}
int base64urlDecode(const std::string& t, std::vector<char>& o) { return decode(Base64urlEncoding::instance(), t, o); }
int base64urlDecodeUnpadded(const std::string& t, std::vector<char>& o) {
    return decodeUnpadded(Base64urlEncoding::instance(), t, o);
}

}  // namespace zvf
