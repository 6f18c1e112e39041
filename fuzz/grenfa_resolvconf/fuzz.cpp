// Input: resolver file text. Every name kept is a plain printable word.
#include "win32/Wmi.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string domain;
    bool has = false;
    std::vector<std::string> search;
    win32::wmi::parseResolvConf(std::string(reinterpret_cast<const char*>(data), size), domain, has, search);
    if (has && domain.empty()) std::abort();
    for (const std::string& s : search) {
        if (s.empty() || s.size() > 253) std::abort();
        for (unsigned char c : s)
            if (c <= 0x20 || c >= 0x7F) std::abort();
    }
    return 0;
}
