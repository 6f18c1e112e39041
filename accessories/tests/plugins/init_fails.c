/* A plug-in whose initialize refuses: still counted as loaded, still unloaded. */
#include <stdint.h>

#include "fennick/AccessoryPluginAPI.h"
#include "trace.h"

int16_t initialize(Accessory_GetAPIFunc_t getApi) {
    (void)getApi;
    plugin_trace("init_fails", "initialize");
    return -1;
}

int16_t uninitialize(void) {
    plugin_trace("init_fails", "uninitialize");
    return 7;
}
