// Device manager messages as the hosted side sends them, built up field by field,
// and their bytes on the stream.
#pragma once

#include <string>

#include "DeviceManagerMessages.pb.h"

namespace testutil {

inline DeviceManagerVC::DeviceManagerMessage request(DeviceManagerVC::DeviceMessageType type) {
    DeviceManagerVC::DeviceManagerMessage m;
    m.set_type(type);
    return m;
}

inline DeviceManagerVC::DeviceManagerMessage withDevice(DeviceManagerVC::DeviceManagerMessage m, const std::string& id,
                                                        int type) {
    auto* d = m.add_devices();
    d->set_id(id);
    d->set_type(static_cast<DeviceManagerVC::DeviceType>(type));
    return m;
}

inline DeviceManagerVC::DeviceManagerMessage withVolume(DeviceManagerVC::DeviceManagerMessage m, int volume) {
    m.set_volume(volume);
    return m;
}

inline std::string block(const DeviceManagerVC::DeviceManagerMessage& m) {
    std::string out;
    m.SerializePartialToString(&out);
    return out;
}

}  // namespace testutil
