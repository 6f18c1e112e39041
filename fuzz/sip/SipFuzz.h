// Shared by the SIP fuzz targets: debug logging on, so that the log paths run
// too, with the "SIP" lines going nowhere.
#pragma once

#include <glib.h>

namespace sipfuzz {

inline void quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

struct Setup {
    Setup()
    {
        g_log_set_debug_enabled(TRUE);
        g_log_set_handler("SIP", GLogLevelFlags(G_LOG_LEVEL_MASK), quiet, nullptr);
    }
};

}  // namespace sipfuzz
