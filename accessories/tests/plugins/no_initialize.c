/* A library that lacks "initialize": loaded, never initialised, unloaded. */
#include <stdint.h>

#include "trace.h"

int16_t uninitialize(void) {
    plugin_trace("no_initialize", "uninitialize");
    return 0;
}
