/*
 * Converts text between bytes and UTF-16 units, checks UTF-8 and cuts product ids out of device
 * paths, with no state kept between calls. A round trip through widening and narrowing preserves
 * only ASCII, and only up to the first zero unit.
 */
#include "Text.h"

#include <cctype>

namespace harnwick {

std::u16string widenText(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    // The signed char step fixes the result where plain char is unsigned: 0xE9 becomes -23, then
    // U+FFE9.
    for (char c : text) out.push_back(static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(c))));
    return out;
}

std::string narrowText(const std::u16string& text) { return narrowText(text.data(), text.size()); }

std::string narrowText(const char16_t* text, size_t maxUnits) {
    std::string out;
    if (!text) return out;
    // The bound is tested before the read, so a full buffer needs no terminator.
    for (size_t i = 0; i < maxUnits && text[i] != 0; ++i)
        if (text[i] < 128) out.push_back(static_cast<char>(text[i]));
    return out;
}

bool isValidUtf8(const std::string& text) {
    size_t i = 0, n = text.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Rejects a sequence cut off by the end of the text before its continuation bytes are
        // read.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Refuses overlong forms (C0 80 decodes to 0, below 0x80), surrogates and values past
        // U+10FFFF.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::string productIdOf(const std::string& devicePath) {
    size_t amp = devicePath.find('&');
    size_t from = amp == std::string::npos ? 0 : amp + 1;
    return devicePath.substr(std::min(from, devicePath.size()), 8);
}

// The token match is case-sensitive. With "VID_2E4A&", the path "USB\VID_2E4A&PID_A1C3&MI_00\6&1"
// gives "pid_a1c3".
DeviceInfo parseDevicePath(const std::string& path, const std::string& vendorToken) {
    DeviceInfo info;
    size_t bs = path.find('\\');
    std::string rest = bs == std::string::npos ? path : path.substr(bs + 1);
    size_t start = 0;
    while (true) {
        size_t amp = rest.find('&', start);
        if (amp == std::string::npos) break;  // a trailing part without "&" is not examined
        std::string token = rest.substr(start, amp - start + 1);
        if (token == vendorToken) {
            info.isVendor = true;
            // amp + 1 is at most rest.size(), so substr cannot throw; a short tail gives a shorter
            // id.
            std::string pid = rest.substr(amp + 1, 8);
            for (char& c : pid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            info.productId = pid;
        }
        start = amp + 1;
    }
    return info;
}

}  // namespace harnwick
