#pragma once

#include <cstdint>

// Default GLib log domain, debug level.
void kqos_debugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void kqos_debugLogText(const char* text);

// Wall-clock milliseconds (seconds * 1000 + microseconds / 1000), wrapping at 32 bits.
uint32_t kqos_getTimeMs();
