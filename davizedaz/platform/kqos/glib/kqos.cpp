/*
 * Sends debug text to GLib's log and reads the wall clock in milliseconds.
 */
#include "kqos/kqos.h"

#include <glib.h>

#include <cstdarg>

void kqos_debugLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_logv(G_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, format, args);
  va_end(args);
}

void kqos_debugLogText(const char* text) { g_log(G_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "%s", text); }

uint32_t kqos_getTimeMs() {
  gint64 us = g_get_real_time();
  uint64_t seconds = static_cast<uint64_t>(us / G_USEC_PER_SEC);
  uint64_t micro = static_cast<uint64_t>(us % G_USEC_PER_SEC);
  // The sum is 64-bit and only the cast wraps: 4294968 seconds give 4294968000, returned as 704.
  return static_cast<uint32_t>(seconds * 1000u + micro / 1000u);
}
