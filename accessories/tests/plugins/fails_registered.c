/* A plug-in whose initialize registers its callback table, then refuses, and
 * which has no uninitialize to take the table back. */
#include <stdint.h>

#include "fennick/AccessoryPluginAPI.h"
#include "trace.h"

static Accessory_CallControlAPI_v1_0_t g_api;

static int16_t text(const char* t) {
    (void)t;
    plugin_trace("fails_registered", "setLocale");
    return 0;
}

static Accessory_Callbacks_v1_0_t g_callbacks;

int16_t initialize(Accessory_GetAPIFunc_t getApi) {
    Accessory_APIVersion_t cc = {ACCESSORY_CALL_CONTROL, 1, 0};
    plugin_trace("fails_registered", "initialize");
    if (getApi(cc, &g_api) != 0) return -1;
    g_callbacks.setLocale = text;
    g_api.registerCallbacks(&g_callbacks);
    return -1;
}
