// Devices that appear, disappear or change after start-up. Called on the device
// library's thread; the tables stay locked for the whole handler.
#include "DeviceManagerLog.h"
#include "devicemgr/DeviceManager.h"

using namespace devicemgr;

namespace {

ZvfLogger* const logger = ZvfLogger_getLogger("zvf.qzc.device");

const void* address(const std::shared_ptr<dqv::DeviceInfo>& info) { return info.get(); }

bool sameDevice(const DeviceEntry& row, const dqv::DeviceInfo& info) {
    return row.info && row.info->getId() == info.getId();
}

}  // namespace

void DeviceManager::onDeviceAdded(std::shared_ptr<dqv::DeviceInfo> info) {
    if (!info) return;
    zvf::ScopedLock guard(tableLock_);
    DeviceEntry row{info, convert(false, false, info)};
    const int libraryType = info->getType();
    DeviceTable& table = libraryType == 1 ? microphones_ : libraryType == 2 ? speakers_
                                                        : libraryType == 4 ? cameras_
                                                                           : others_;
    table.emplace(row.descriptor.getId(), row);

    DeviceEntry twin;
    if (libraryType == 2) {
        const DeviceDescriptor& s = row.descriptor;
        twin = DeviceEntry{info, DeviceDescriptor(s.getName(), s.getId(), s.getHwId(), DEVICE_TYPE_RINGER,
                                                  s.getBucketType(), 50)};
        ringers_.emplace(s.getId(), twin);
        if (ringers_.size() == 1) {
            DeviceEntry all = makeAllDevicesEntry();
            ringers_.emplace(kAllDevices, all);
            notifyObservers(DEVICE_ADDED, all);
        }
    }
    if (libraryType != 1 && libraryType != 2 && libraryType != 4) return;

    ZVF_LOG(logger, ZVF_LOG_DEBUG,
            "New device [" << info->getName() << "] {" << deviceTypeToString(row.descriptor.getType()) << "} ("
                           << bucketTypeToString(row.descriptor.getBucketType()) << ")"
                           << " info:" << address(info));
    notifyObservers(DEVICE_ADDED, row);
    if (libraryType == 2) notifyObservers(DEVICE_ADDED, twin);
}

void DeviceManager::onDeviceRemoved(std::shared_ptr<dqv::DeviceInfo> info) {
    if (!info) return;
    zvf::ScopedLock guard(tableLock_);

    // Scans one table; on a match the row is unselected, reported (unless silent)
    // and erased.
    auto scan = [&](DeviceTable& table, const char* scanning, const char* removed, bool byDescriptorId,
                    bool report) {
        for (auto it = table.begin(); it != table.end(); ++it) {
            const DeviceDescriptor& d = it->second.descriptor;
            ZVF_LOG(logger, ZVF_LOG_DEBUG,
                    scanning << d.getName() << "] {" << deviceTypeToString(d.getType()) << "} ("
                             << bucketTypeToString(d.getBucketType()) << ")"
                             << " ptr:" << address(info) << " info:" << address(it->second.info));
            bool match = byDescriptorId ? d.getId() == info->getId() : sameDevice(it->second, *info);
            if (!match) continue;
            ZVF_LOG(logger, ZVF_LOG_DEBUG, removed << describe(d).substr(1));
            const std::string key = it->first;
            if (report) {
                it->second.descriptor.setDeviceSelected(false);
                DeviceEntry copy = it->second;
                notifyObservers(DEVICE_REMOVED, copy);
            }
            table.erase(key);
            return true;
        }
        return false;
    };

    if (scan(microphones_, "Scanning microphone devices list [", "Microphone removed [", false, true)) return;
    if (scan(cameras_, "Scanning  camera devices list [", "Camera removed [", false, true)) return;
    // A speaker's ringer twin goes the same way, so the ringer table follows.
    bool speakerRemoved = scan(speakers_, "Scanning speaker devices list [", "Speaker removed [", false, true);
    if (scan(ringers_, "Scanning ringer devices list [", "Ringer removed [", true, true)) {
        if (ringers_.size() == 1 && ringers_.begin()->first == kAllDevices) {
            DeviceEntry all = ringers_.begin()->second;
            notifyObservers(DEVICE_REMOVED, all);
            ringers_.erase(kAllDevices);
        }
        return;
    }
    if (scan(others_, "Scanning other devices list [", "Device removed [", false, false)) return;
    if (!speakerRemoved)
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Device " << info->getName() << " " << address(info) << " not found!");
}

void DeviceManager::onDeviceChanged(std::shared_ptr<dqv::DeviceInfo> info) {
    if (!info) return;
    zvf::ScopedLock guard(tableLock_);
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "onDeviceChanged(" << info->getName() << ")");

    struct Place {
        DeviceTable* table;
        bool takesNewInfo;
        const char* text;
    };
    const Place places[] = {{&speakers_, true, "Changed speaker  ["},
                            {&microphones_, true, "Changed microphone  ["},
                            {&cameras_, false, "Changed camera  ["},
                            {&others_, false, "Changed device  ["}};
    for (const Place& p : places) {
        for (auto& row : *p.table) {
            if (!sameDevice(row.second, *info)) continue;
            DeviceEntry& e = row.second;
            if (p.takesNewInfo) e.info = info;
            e.descriptor = convert(e.descriptor.getBucketSelected(), e.descriptor.getDeviceSelected(), info);
            ZVF_LOG(logger, ZVF_LOG_DEBUG, p.text << describe(e.descriptor).substr(1));
            return;
        }
    }
    ZVF_LOG(logger, ZVF_LOG_ERROR, "Device " << info->getName() << " not found!");
}
