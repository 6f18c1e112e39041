/* A vendor runtime that a plug-in links: it happens to export entry points named
 * like a plug-in's, which must never be taken for the plug-in's own. */
#include <stdint.h>

#include "trace.h"

int vendor_runtime_version(void) { return 3; }

int16_t initialize(void* unexpected) {
    (void)unexpected;
    plugin_trace("vendor_runtime", "initialize");
    return 0;
}

int16_t uninitialize(void) {
    plugin_trace("vendor_runtime", "uninitialize");
    return 0;
}
