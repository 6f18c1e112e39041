// Outside text (device names, far-end numbers) shown on a line-based port or a
// terminal: its control bytes would end a line early or act on the terminal.
#pragma once

#include <string>

namespace tolq {
namespace qzc {

// Bytes below 0x20 and DEL written as \xNN; everything else unchanged.
inline std::string escapeControlBytes(const std::string& text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
            continue;
        }
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
    return out;
}

}  // namespace qzc
}  // namespace tolq
