// Text conversions where the host's narrow texts meet the runtime's UTF-16, and
// the device-path rules.
#pragma once

#include <string>

namespace harnwick {

// Each byte becomes one UTF-16 unit by sign extension (bytes 0x80-0xFF become
// U+FF80-U+FFFF), the way the runtime expects host texts.
std::u16string widenText(const std::string& text);
// Keeps every unit below 128, drops the others.
std::string narrowText(const std::u16string& text);
std::string narrowText(const char16_t* text, size_t maxUnits);
// Strict UTF-8 check: paths handed to the loader must be exactly what they say.
bool isValidUtf8(const std::string& text);

// The eight characters after the first "&" (the first eight when there is none).
std::string productIdOf(const std::string& devicePath);

// Walks the "&"-terminated tokens after the first "\"; a token equal to the
// vendor-id token ("VID_xxxx&") marks a vendor device and the lower-cased eight
// characters after it are its product id. A later match wins.
struct DeviceInfo {
    bool isVendor = false;
    std::string productId;
};
DeviceInfo parseDevicePath(const std::string& path, const std::string& vendorToken);

}  // namespace harnwick
