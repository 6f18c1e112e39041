/* A library that lacks "uninitialize": initialised, then released all the same. */
#include <stdint.h>

#include "fennick/AccessoryPluginAPI.h"
#include "trace.h"

int16_t initialize(Accessory_GetAPIFunc_t getApi) {
    Accessory_LoggerAPI_v1_0_t log;
    Accessory_APIVersion_t lg = {ACCESSORY_LOGGER, 1, 0};
    plugin_trace("no_uninitialize", "initialize");
    return getApi(lg, &log);
}
