// System message texts of the Windows error codes and HRESULTs our layers give.
#pragma once

#include <cstdint>

namespace win32 {

constexpr uint32_t FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
constexpr uint32_t FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;

// Writes the text of `code` (with the CR LF that system texts end with) into
// `buffer` of `size` characters; returns the characters written, 0 when the
// code has no text (GetLastError-style 317) or the buffer is too small (122).
uint32_t FormatMessageA(uint32_t flags, const void* source, uint32_t code, uint32_t language, char* buffer,
                        uint32_t size, void* arguments);

}  // namespace win32
