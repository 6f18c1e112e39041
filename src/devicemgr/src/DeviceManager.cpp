#include "devicemgr/DeviceManager.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "utilities/ConfigFile.h"
#include "DeviceManagerLog.h"
#include "devicemgr/DeviceManagerProxy.h"

namespace devicemgr {

ZvfLogger* deviceLogger() {
    static ZvfLogger* logger = ZvfLogger_getLogger("zvf.qzc.device");
    return logger;
}

const char* const kAllDevices = "AllDevices";

}  // namespace devicemgr

using namespace devicemgr;

namespace {

ZvfLogger* const logger = ZvfLogger_getLogger("zvf.qzc.device");

// A device the system itself never offers.
const char* const kExcludedDeviceId = "/dev/snd/pcmC1D1p";

// Empty gives the fallback; otherwise the decimal number the text starts with
// (0 when it starts with none), held to the int range.
int readNumber(const std::string& text, int fallback) {
    if (text.empty()) return fallback;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str()) return 0;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

std::string withoutHighBytes(const std::string& text) {
    std::string out;
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x80) out += c;
    return out;
}

bool containsAny(const std::string& name, const std::set<std::string>& fragments) {
    for (const std::string& f : fragments) {
        // An empty list item would otherwise match every name.
        if (!f.empty() && name.find(f) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

DeviceEntry devicemgr::makeAllDevicesEntry() {
    DeviceEntry e;
    e.descriptor = DeviceDescriptor("All Devices", kAllDevices, kAllDevices, DEVICE_TYPE_RINGER, BUCKET_NONE, 50);
    return e;
}

DeviceManager::DeviceManager(DeviceBroker* broker, std::shared_ptr<dqv::DeviceMonitor> monitor,
                             std::shared_ptr<dqv::VolumeControl> volumeControl,
                             std::shared_ptr<dqv::PcmPlayer> pcmPlayer, StreamFactory* streams)
    : config_(new ConfigFile("norvel.conf")),
      monitor_(std::move(monitor)),
      volumeControl_(std::move(volumeControl)),
      pcmPlayer_(std::move(pcmPlayer)),
      broker_(broker) {
    readConfiguration();
    monitor_->addObserver(this);
    proxy_ = new DeviceManagerProxy(this, streams);

    dqv::DeviceInfoList infos = monitor_->getAllDeviceInfos();
    if (infos.empty())
        ZVF_LOG(logger, ZVF_LOG_ERROR, "After calling DQV's getAllDeviceInfos() the device list is still empty!");

    {
        zvf::ScopedLock guard(tableLock_);
        for (const auto& info : infos) {
            if (!info || info->getId() == kExcludedDeviceId) continue;
            DeviceEntry entry{info, convert(false, false, info)};
            const DeviceDescriptor& d = entry.descriptor;
            switch (d.getType()) {
            case DEVICE_TYPE_MICROPHONE: microphones_.emplace(d.getId(), entry); break;
            case DEVICE_TYPE_SPEAKER:
                speakers_.emplace(d.getId(), entry);
                insertSpeakerTwin(entry);
                break;
            case DEVICE_TYPE_CAMERA: cameras_.emplace(d.getId(), entry); break;
            default: others_.emplace(d.getId(), entry); break;
            }
            setDevice(d.getId(), d.getType());
            if (d.getType() == DEVICE_TYPE_SPEAKER) setDevice(d.getId(), DEVICE_TYPE_RINGER);
            ZVF_LOG(logger, ZVF_LOG_DEBUG, "Device " << describe(d));
        }
        if (ringers_.empty()) ringers_.emplace(kAllDevices, makeAllDevicesEntry());
        applyDefaultVolumes();
        volumeControl_->addObserver(this);
    }
}

DeviceManager::~DeviceManager() {
    // No library callback may reach this object once it is gone.
    monitor_->removeObserver(this);
    volumeControl_->removeObserver(this);
    delete proxy_;
    proxy_ = nullptr;
}

void DeviceManager::readConfiguration() {
    skipNames_ = config_->lookupValues("devices", "skip");
    ignoreNames_ = config_->lookupValues("devices", "ignore");
    internalName_ = config_->lookup("devices", "internal_name", true);
    handsetFragments_ = config_->lookupValues("AudioDeviceCategories", "Handsets");
    handsFreeFragments_ = config_->lookupValues("AudioDeviceCategories", "HandsFree");
    defaultVolume_ = readNumber(config_->lookup("devices", "default_volume"), 100);
    defaultMicVolume_ = readNumber(config_->lookup("devices", "default_mic_volume"), 100);
    defaultInternalMicVolume_ = readNumber(config_->lookup("devices", "default_internal_mic_volume"), 45);
}

void DeviceManager::insertSpeakerTwin(const DeviceEntry& speaker) {
    const DeviceDescriptor& s = speaker.descriptor;
    DeviceEntry twin{speaker.info,
                     DeviceDescriptor(s.getName(), s.getId(), s.getHwId(), DEVICE_TYPE_RINGER, s.getBucketType(), 50)};
    ringers_.emplace(s.getId(), twin);
}

DeviceDescriptor DeviceManager::convert(bool bucketSelected, bool deviceSelected,
                                        std::shared_ptr<dqv::DeviceInfo> info) {
    const std::string& vendor = info->getVendorId();
    const std::string& product = info->getProductId();
    std::string name = config_->lookup("FriendlyNames", vendor + ":" + product, true);
    if (!name.empty()) {
        ZVF_LOG(logger, ZVF_LOG_INFO,
                "Friendly name conversion vid:" << vendor << " pid:" << product << " name:" << name);
    } else {
        name = withoutHighBytes(info->getName());
    }

    int category = BUCKET_HEADSET;
    if (containsAny(name, handsetFragments_))
        category = BUCKET_HANDSET;
    else if (containsAny(name, handsFreeFragments_))
        category = BUCKET_HANDS_FREE;

    int type = 0, bucket = 0, volume = 50;
    switch (info->getType()) {
    case 1:
    case 2:
        type = info->getType();
        bucket = category;
        volume = volumeControl_->getApplicationVolume(info->getId());
        break;
    case 3: type = 3; bucket = BUCKET_HEADSET; break;
    case 4: type = 4; bucket = BUCKET_CAMERA; break;
    case 5: type = 5; bucket = BUCKET_CAMERA; break;
    case 6: type = 6; bucket = BUCKET_CAMERA; break;
    case 7: type = 15; bucket = BUCKET_NONE; break;
    default: break;
    }
    if (skipNames_.count(info->getName())) {
        type &= ~(DEVICE_TYPE_MICROPHONE | DEVICE_TYPE_SPEAKER);
        bucket = BUCKET_NONE;
    }
    if (ignoreNames_.count(info->getName())) {
        type = 0;
        bucket = BUCKET_NONE;
    }
    DeviceDescriptor d(name, info->getId(), info->getHardwareId(), type, bucket, volume);
    d.setBucketSelected(bucketSelected);
    d.setDeviceSelected(deviceSelected);
    return d;
}

void DeviceManager::addObserver(DeviceManager_Observer* observer) {
    zvf::ScopedLock guard(observerLock_);
    observers_.push_back(observer);
}

void DeviceManager::removeObserver(DeviceManager_Observer* observer) {
    zvf::ScopedLock guard(observerLock_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void DeviceManager::addVolumeObserver(Volume_Observer* observer) {
    zvf::ScopedLock guard(volumeObserverLock_);
    volumeObservers_.push_back(observer);
}

void DeviceManager::removeVolumeObserver(Volume_Observer* observer) {
    zvf::ScopedLock guard(volumeObserverLock_);
    volumeObservers_.erase(std::remove(volumeObservers_.begin(), volumeObservers_.end(), observer),
                           volumeObservers_.end());
}

void DeviceManager::notifyObservers(DeviceEvent event, DeviceEntry entry) {
    zvf::ScopedLock guard(observerLock_);
    // A copy, so that an observer removing itself does not upset the walk.
    std::vector<DeviceManager_Observer*> observers = observers_;
    const DeviceDescriptor& d = entry.descriptor;
    for (DeviceManager_Observer* o : observers) {
        switch (event) {
        case DEVICE_ADDED: o->onDeviceAdded(d); break;
        case DEVICE_CHANGED: o->onDeviceChanged(d); break;
        case DEVICE_REMOVED: o->onDeviceRemoved(d); break;
        case DEVICE_SELECTED: o->onDeviceSelected(d); break;
        case BUCKET_CHANGED: o->onBucketChanged(d.getBucketType(), d); break;
        default: ZVF_LOG(logger, ZVF_LOG_ERROR, "Unknown event to notify on " << static_cast<int>(event)); break;
        }
    }
}

void DeviceManager::notifyTestSoundFinished() {
    zvf::ScopedLock guard(observerLock_);
    std::vector<DeviceManager_Observer*> observers = observers_;
    for (DeviceManager_Observer* o : observers) o->onTestSoundFinished();
}

std::vector<DeviceDescriptor> DeviceManager::getAllDevices() {
    zvf::ScopedLock guard(tableLock_);
    std::vector<DeviceDescriptor> all;
    for (const DeviceTable* t : {&speakers_, &microphones_, &ringers_, &cameras_})
        for (const auto& row : *t) all.push_back(row.second.descriptor);
    return all;
}

DeviceDescriptor DeviceManager::selectedIn(const DeviceTable& table, const std::string& id) {
    zvf::ScopedLock guard(tableLock_);
    if (id.empty()) return DeviceDescriptor();
    auto it = table.find(id);
    return it == table.end() ? DeviceDescriptor() : it->second.descriptor;
}

DeviceDescriptor DeviceManager::getSpeakerDevice() {
    zvf::ScopedLock guard(tableLock_);
    return selectedIn(speakers_, selectedSpeaker_);
}

DeviceDescriptor DeviceManager::getMicrophoneDevice() {
    zvf::ScopedLock guard(tableLock_);
    return selectedIn(microphones_, selectedMicrophone_);
}

DeviceDescriptor DeviceManager::getCameraDevice() {
    zvf::ScopedLock guard(tableLock_);
    return selectedIn(cameras_, selectedCamera_);
}

DeviceDescriptor DeviceManager::getRingerDevice() {
    zvf::ScopedLock guard(tableLock_);
    return selectedIn(ringers_, selectedRinger_);
}

DeviceManager::DeviceTable DeviceManager::getRingerDevices() {
    zvf::ScopedLock guard(tableLock_);
    return ringers_;
}

void DeviceManager::setSoundsAndAlerts(DeviceSounds* sounds) { sounds_.store(sounds); }

void DeviceManager::playTestSound() {
    if (DeviceSounds* s = sounds_.load()) s->playTestSound();
}

void DeviceManager::stopTestSound() {
    if (DeviceSounds* s = sounds_.load()) s->stopTestSound();
}
