// The plug-in interface's entry points and the manager instance they act on.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "fennick/AccessoryPluginAPI.h"

namespace zvf {
namespace accessory {

class AccessoriesManager;

// The instance the call-control table acts on; null while there is none.
void setPluginApiManager(AccessoriesManager* manager);
AccessoriesManager* pluginApiManager();

// Held for the whole of a call-control entry: a plug-in's thread is inside the
// manager while one is alive on it.
class PluginEntryScope {
public:
    PluginEntryScope();
    ~PluginEntryScope();
    PluginEntryScope(const PluginEntryScope&) = delete;
    PluginEntryScope& operator=(const PluginEntryScope&) = delete;
};
bool inPluginEntry();

// Opens once the outermost entry that was in progress on the asking thread returns.
class PluginEntryExit {
public:
    void open();
    void wait();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};
// Null when no entry is in progress on this thread.
std::shared_ptr<PluginEntryExit> currentPluginEntryExit();

int16_t pluginGetLogger(const char* pluginName, void** loggerHandle);
int32_t pluginLogMessage(void** loggerHandle, int32_t level, const char* format, ...);

}  // namespace accessory
}  // namespace zvf
