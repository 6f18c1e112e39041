// The plug-in interface's entry points and the manager instance they act on.
#pragma once

#include "fennick/AccessoryPluginAPI.h"

namespace zvf {
namespace accessory {

class AccessoriesManager;

// The instance the call-control table acts on; null while there is none.
void setPluginApiManager(AccessoriesManager* manager);
AccessoriesManager* pluginApiManager();

int16_t pluginGetLogger(const char* pluginName, void** loggerHandle);
int32_t pluginLogMessage(void** loggerHandle, int32_t level, const char* format, ...);

}  // namespace accessory
}  // namespace zvf
