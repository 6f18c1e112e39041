// The library's loggers and the logging shorthand used throughout.
#pragma once

#include "cantlow/ZvfLogger.h"

namespace zvf {
namespace accessory {

ZvfLogger* lifecycleLogger();  // "zvf.accessory"
ZvfLogger* apiLogger();        // "zvf.accessory.api"
ZvfLogger* eventLogger();      // "zvf.accessory.event"

}  // namespace accessory
}  // namespace zvf

#define ACC_LOG(level, expr) ZVF_LOG(::zvf::accessory::lifecycleLogger(), level, expr)
#define API_LOG(level, expr) ZVF_LOG(::zvf::accessory::apiLogger(), level, expr)
#define EVT_LOG(level, expr) ZVF_LOG(::zvf::accessory::eventLogger(), level, expr)
