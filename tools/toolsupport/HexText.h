// Bytes as lower-case hex text and back, as the tools print and take them.
#pragma once

#include <cstdlib>
#include <string>

namespace toolsupport {

inline std::string ToHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// False for an odd length or a pair that is not a number in hex.
inline bool FromHex(const std::string& hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        long v = std::strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) return false;
        out += static_cast<char>(v);
    }
    return true;
}

}  // namespace toolsupport
