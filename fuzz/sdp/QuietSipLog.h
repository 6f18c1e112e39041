// Both SDP fuzz targets run with debug logging on, so that the error and dump
// paths run too; the "SIP" lines go nowhere.
#pragma once

#include <glib.h>

namespace sdpfuzz {

inline void quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

struct Setup {
    Setup()
    {
        g_log_set_debug_enabled(TRUE);
        g_log_set_handler("SIP", GLogLevelFlags(G_LOG_LEVEL_MASK), quiet, nullptr);
    }
};

} // namespace sdpfuzz
