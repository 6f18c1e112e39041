// Device volumes: applied through the library's volume control, remembered in
// the descriptors and reported to the volume observers.
#include <algorithm>
#include <chrono>
#include <thread>

#include "DeviceManagerLog.h"
#include "devicemgr/DeviceManager.h"

using namespace devicemgr;

namespace {

ZvfLogger* const logger = ZvfLogger_getLogger("zvf.qzc.device");

// Spacing of per-device volume settings made in a row.
const std::chrono::milliseconds kVolumeSpacing(10);

}  // namespace

// An empty id gives 0 without reaching the library; otherwise the library's own result is
// returned.
int DeviceManager::setApplicationVolume(int volume, const std::string& id) {
    if (id.empty()) return 0;
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "deviceIdentifier: " << id << "QZCVolume:" << volume);
    return volumeControl_->setApplicationVolume(id, volume);
}

void DeviceManager::setSpeakerVolume(int volume, const std::string& id) {
    ZVF_LOG(logger, ZVF_LOG_INFO, "setSpeakerVolume() called for volume: " << volume);
    // While a ringtone plays the volume is only recorded; restoreSpeakerVolumes
    // applies it when the ringing ends.
    DeviceSounds* sounds = sounds_.load();
    // Without a sounds object the volume is also just recorded. The library is called before the
    // table lock is taken.
    if (sounds && !sounds->isRinging()) setApplicationVolume(volume, id);
    zvf::ScopedLock guard(tableLock_);
    auto it = speakers_.find(id);
    if (it != speakers_.end()) it->second.descriptor.setVolume(volume);
}

// Unlike the speaker's, this volume is applied at once even while a ringtone plays.
void DeviceManager::setMicrophoneVolume(int volume, const std::string& id) {
    ZVF_LOG(logger, ZVF_LOG_INFO, "setMicrophoneVolume() called for volume: " << volume);
    setApplicationVolume(volume, id);
    zvf::ScopedLock guard(tableLock_);
    auto it = microphones_.find(id);
    if (it != microphones_.end()) it->second.descriptor.setVolume(volume);
}

// The reverse of setSpeakerVolume: the volume is recorded at once and reaches the library only
// while a ringtone plays.
void DeviceManager::setRingerVolume(int volume, const std::string& id) {
    ZVF_LOG(logger, ZVF_LOG_INFO, "setRingerVolume() called for volume: " << volume);
    zvf::ScopedLock guard(tableLock_);
    auto it = ringers_.find(id);
    if (it != ringers_.end()) it->second.descriptor.setVolume(volume);
    DeviceSounds* sounds = sounds_.load();
    if (!sounds || !sounds->isRinging()) return;
    // The id is a std::string, so this compares the text and not the pointers.
    if (id != kAllDevices) {
        setApplicationVolume(volume, id);
        return;
    }
    // The ids are gathered first so that the library is not called while the table is being
    // walked. The pseudo row is left out, as it has no device to set.
    std::vector<std::string> ids;
    for (const auto& row : ringers_)
        if (row.first != kAllDevices) ids.push_back(row.second.descriptor.getId());
    for (const std::string& ringer : ids) {
        setApplicationVolume(volume, ringer);
        // The table lock is held through these pauses: five ringers keep other users of the tables
        // waiting for at least 50 ms.
        std::this_thread::sleep_for(kVolumeSpacing);
    }
}

// Gives each speaker the volume its descriptor remembers, including changes made during the
// ringing. Values are copied out before the library calls, and the table lock is held until the
// last one is set.
void DeviceManager::restoreSpeakerVolumes() {
    zvf::ScopedLock guard(tableLock_);
    std::vector<std::pair<std::string, int>> volumes;
    for (const auto& row : speakers_) volumes.emplace_back(row.second.descriptor.getId(), row.second.descriptor.getVolume());
    for (const auto& v : volumes) {
        setApplicationVolume(v.second, v.first);
        std::this_thread::sleep_for(kVolumeSpacing);
    }
}

// Sets the library's volume for speakers and microphones, and the input gain for microphones only.
// The volumes remembered in the descriptors are not changed.
void DeviceManager::applyDefaultVolumes() {
    zvf::ScopedLock guard(tableLock_);
    for (const auto& row : speakers_)
        if (row.second.info) volumeControl_->setVolume(row.second.info->getId(), defaultVolume_);
    for (const auto& row : microphones_) {
        if (!row.second.info) continue;
        volumeControl_->setVolume(row.second.info->getId(), defaultVolume_);
        volumeControl_->setInputGain(row.second.info->getId(), defaultMicVolume_);
    }
}

void DeviceManager::stepSpeakerVolume(int delta) {
    DeviceDescriptor speaker = getSpeakerDevice();
    // Step from what the device library holds: its report of an earlier step may
    // still be on its way and put an older value in the table, and a step taken
    // from that would be lost. While ringing the library holds the ring volume.
    int current = speaker.getVolume();
    DeviceSounds* sounds = sounds_.load();
    if (!speaker.getId().empty() && !(sounds && sounds->isRinging())) {
        const int held = volumeControl_->getApplicationVolume(speaker.getId());
        // A reading outside 0 to 100 is not usable as a volume, so the table's value stays the
        // starting point.
        if (held >= 0 && held <= 100) current = held;
    }
    // Held to the range: 98 and a step of 5 give 100, 3 and a step of -5 give 0.
    int volume = std::max(0, std::min(100, current + delta));
    setSpeakerVolume(volume, speaker.getId());
    // setSpeakerVolume tells no observers, so the new volume is reported here.
    onApplicationVolumeChange(speaker.getId(), volume);
}

void DeviceManager::increaseSpeakerVolume() { stepSpeakerVolume(5); }
void DeviceManager::decreaseSpeakerVolume() { stepSpeakerVolume(-5); }

// Records a speaker's or microphone's volume and tells the volume observers. It serves changes
// made in this class as well as reports of a new volume. A device the monitor does not know is
// ignored.
void DeviceManager::onApplicationVolumeChange(const std::string& deviceId, int volume) {
    ZVF_LOG(logger, ZVF_LOG_INFO, "onApplicationVolumeChange deviceIdentifier:" << deviceId << " newVolume:" << volume);
    std::shared_ptr<dqv::DeviceInfo> info = monitor_->getDeviceInfo(deviceId);
    if (!info) {
        ZVF_LOG(logger, ZVF_LOG_ERROR,
                "onApplicationVolumeChange getDeviceInfo returned null, ignoring event onDeviceVolumeChange");
        return;
    }
    zvf::ScopedLock guard(tableLock_);
    // The tables are searched with the id from the device info, not the one passed in. Speakers
    // come first, so an id in both tables counts as a speaker.
    auto it = speakers_.find(info->getId());
    if (it == speakers_.end()) {
        it = microphones_.find(info->getId());
        if (it == microphones_.end()) {
            ZVF_LOG(logger, ZVF_LOG_DEBUG, "Did not find the device " << deviceId);
            return;
        }
    }
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "Found the device " << deviceId);
    it->second.descriptor.setVolume(volume);
    DeviceDescriptor copy = it->second.descriptor;
    // Taken while the table lock is held, as in onRingerVolumeChange. Code that needs both locks
    // must keep this order or two threads can block each other.
    zvf::ScopedLock observersGuard(volumeObserverLock_);
    std::vector<Volume_Observer*> observers = volumeObservers_;
    for (Volume_Observer* o : observers) o->onApplicationVolumeChange(copy, volume);
}

// Reports a ringer's volume without storing it; setRingerVolume does the storing. The monitor is
// not asked, because "All Devices" has no library device and would be dropped.
void DeviceManager::onRingerVolumeChange(const std::string& deviceId, int volume) {
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "onRingerVolumeChange deviceIdentifier: " << deviceId << " newVolume:" << volume);
    zvf::ScopedLock guard(tableLock_);
    auto it = ringers_.find(deviceId);
    if (it == ringers_.end()) return;
    DeviceDescriptor copy = it->second.descriptor;
    zvf::ScopedLock observersGuard(volumeObserverLock_);
    std::vector<Volume_Observer*> observers = volumeObservers_;
    for (Volume_Observer* o : observers) o->onApplicationVolumeChange(copy, volume);
}

// Input gain changes are only logged; neither the descriptors nor the observers learn of them.
void DeviceManager::onInputGainChange(const std::string& deviceId, int volume) {
    ZVF_LOG(logger, ZVF_LOG_INFO, "onInputGainChange deviceIdentifier:" << deviceId << " newVolume:" << volume);
}

void DeviceManager::startPeakMeter(const std::string& id) { volumeControl_->startPeakMeter(id); }

void DeviceManager::stopPeakMeter(const std::string& id) { volumeControl_->stopPeakMeter(id); }

float DeviceManager::getPeakLevel() {
    std::string microphone;
    {
        // The id is written by selections on other threads.
        zvf::ScopedLock guard(tableLock_);
        microphone = selectedMicrophone_;
    }
    // The library is asked after the lock is released, so the regular polling by the peak thread
    // does not hold up other users of the tables.
    return volumeControl_->getPeakLevel(microphone);
}
