// The video windows' logger and how they print window handles.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cantlow/ZvfLogger.h"

namespace renderer {

inline ZvfLogger* logger() {
    static ZvfLogger* l = ZvfLogger_getLogger("zvf.qzc.renderer");
    return l;
}

// A handle as a pointer is printed: 16 hexadecimal digits.
inline std::string handleText(const void* handle) {
    char text[32];
    std::snprintf(text, sizeof text, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle)));
    return text;
}

}  // namespace renderer
