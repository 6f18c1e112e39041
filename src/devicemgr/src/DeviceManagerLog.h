// Logger and small text helpers shared by the device manager's sources.
#pragma once

#include <string>

#include "cantlow/ZvfLogger.h"
#include "devicemgr/DeviceDescriptor.h"

namespace devicemgr {

ZvfLogger* deviceLogger();

// "[name] {type} (bucket)" as the device log lines show a device.
inline std::string describe(const DeviceDescriptor& d) {
    return "[" + d.getName() + "] {" + deviceTypeToString(d.getType()) + "} (" + bucketTypeToString(d.getBucketType()) +
           ")";
}

// Id of the "All Devices" pseudo-ringer.
extern const char* const kAllDevices;
// The "All Devices" pseudo-ringer row.
DeviceEntry makeAllDevicesEntry();

}  // namespace devicemgr
