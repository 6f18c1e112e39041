/* A plug-in with its own initialize but no uninitialize, linked to a runtime that
 * exports one: unloaded as a plug-in without uninitialize. */
#include <stdint.h>

#include "fennick/AccessoryPluginAPI.h"
#include "trace.h"

int vendor_runtime_version(void);

int16_t initialize(Accessory_GetAPIFunc_t getApi) {
    (void)getApi;
    plugin_trace("foreign_uninitialize", "initialize");
    return vendor_runtime_version() == 3 ? 0 : 1;
}
