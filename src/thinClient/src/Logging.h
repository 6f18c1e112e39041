// Logging of the log collector: every record goes to the logger "LogCollection"
// and names the function that writes it.
#pragma once

#include "cantlow/ZvfLogger.h"

#include <memory>

// Each source file keeps its own handle, fetched when the program is loaded.
#define SOLVARK_LOGGER() \
    static ZvfLogger* const g_log = ZvfLogger_getLogger("LogCollection")

#define SLOG(level, function, expr) ZVF_LOG_AT(g_log, (level), __FILE__, (function), expr)

namespace solvark {
Zvf::cantlow::LogController& Controller();
}
