// Placeholder for the sounds-and-alerts service, to be replaced by the real class:
// it only keeps the settings the broker hands it and plays nothing.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "bexon/Bexon.h"
#include "devicemgr/DeviceHooks.h"
#include "morrow/Interfaces.h"

class DeviceManager;

class SoundsAndAlerts : public mrw::Media_Observer, public DeviceSounds {
public:
    SoundsAndAlerts(std::shared_ptr<dqv::PcmPlayer> player, DeviceManager* deviceManager);
    ~SoundsAndAlerts() override;

    void playCallPickupAlertNotification() { ++pickupAlerts_; }
    // Counts requests, not playback: two calls followed by stopTestSound() still leave
    // testSoundsPlayed() at 2.
    void playTestSound() override { ++testSounds_; }
    void stopTestSound() override {}
    bool isRinging() override { return false; }
    // Stores any name unchecked, an empty one included.
    void setPersonalRingtone(const std::string& name) {
        std::lock_guard<std::mutex> g(lock_);
        personalRingtone_ = name;
    }
    // Returns a copy made under the lock, so a concurrent setter cannot change the text while the
    // caller reads it.
    std::string getPersonalRingtone() {
        std::lock_guard<std::mutex> g(lock_);
        return personalRingtone_;
    }
    void setMuteRingtones(bool mute) { muteRingtones_ = mute; }
    void setDNDState(bool dnd) { dnd_ = dnd; }
    bool getMuteRingtones() const { return muteRingtones_; }
    bool getDNDState() const { return dnd_; }
    int testSoundsPlayed() const { return testSounds_; }
    int pickupAlertsPlayed() const { return pickupAlerts_; }

private:
    // Not owned, and may be null, in which case no registration takes place.
    DeviceManager* deviceManager_;
    // Guards only personalRingtone_; the flags and counters are atomic and are read without it.
    std::mutex lock_;
    std::string personalRingtone_ = "Sunrise.wav";
    std::atomic<bool> muteRingtones_{false}, dnd_{false};
    std::atomic<int> testSounds_{0}, pickupAlerts_{0};
};
