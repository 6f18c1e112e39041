// The program's keeper of local audio and video devices: reads its rules from
// "norvel.conf", sorts the device library's devices into tables, keeps one
// selected device of each kind, follows hot-plug and volume events, and reports
// every change to its observers.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bexon/Bexon.h"
#include "devicemgr/DeviceDescriptor.h"
#include "devicemgr/DeviceHooks.h"
#include "zvf/Mutex.h"

class DeviceManagerProxy;

class ConfigFile;

namespace devicemgr {
class StreamFactory;
}  // namespace devicemgr

class DeviceManager : public dqv::DeviceMonitor_Observer, public dqv::VolumeControl_Observer {
public:
    enum DeviceEvent : int {
        DEVICE_ADDED = 0,
        DEVICE_CHANGED = 1,
        DEVICE_REMOVED = 2,
        DEVICE_SELECTED = 3,
        BUCKET_CHANGED = 4,
    };
    typedef std::map<std::string, DeviceEntry> DeviceTable;

    // The streams factory serves the device proxy; without one the proxy runs
    // without streams.
    DeviceManager(DeviceBroker* broker, std::shared_ptr<dqv::DeviceMonitor> monitor,
                  std::shared_ptr<dqv::VolumeControl> volumeControl, std::shared_ptr<dqv::PcmPlayer> pcmPlayer,
                  devicemgr::StreamFactory* streams = nullptr);
    ~DeviceManager() override;
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Observers ------------------------------------------------------------------
    void addObserver(DeviceManager_Observer* observer);
    void removeObserver(DeviceManager_Observer* observer);
    void addVolumeObserver(Volume_Observer* observer);
    void removeVolumeObserver(Volume_Observer* observer);
    void notifyObservers(DeviceEvent event, DeviceEntry entry);
    void notifyTestSoundFinished();

    // Queries ----------------------------------------------------------------------
    std::vector<DeviceDescriptor> getAllDevices();
    DeviceDescriptor getSpeakerDevice();
    DeviceDescriptor getMicrophoneDevice();
    DeviceDescriptor getCameraDevice();
    DeviceDescriptor getRingerDevice();
    DeviceTable getRingerDevices();

    // Sounds -------------------------------------------------------------------------
    void playTestSound();
    void stopTestSound();
    void setSoundsAndAlerts(DeviceSounds* sounds);
    DeviceManagerProxy* getDeviceManagerProxy() { return proxy_; }

    DeviceDescriptor convert(bool bucketSelected, bool deviceSelected, std::shared_ptr<dqv::DeviceInfo> info);

    // Selection ----------------------------------------------------------------------
    bool setDevice(const std::string& idOrHardwareId, int type);
    bool setSpeakerDevice(const std::string& id);
    bool setMicrophoneDevice(const std::string& id);
    bool setRingerDevice(const std::string& id);
    bool setCameraDevice(const std::string& id);
    bool setAudioDevice(int bucket);
    void setBucketSelected(const std::string& id, bool flag);
    void deselectSpeaker(const std::string& id);
    void deselectMicrophone(const std::string& id);
    void deselectRinger(const std::string& id);
    void deselectCamera(const std::string& id);
    void notifyDeviceChanged(const std::string& id, int type);
    std::string getOtherDeviceHardwareId(const std::string& id);
    std::string findOtherDeviceByHardwareId(const std::string& hardwareId);

    // Hot-plug (device library thread) ------------------------------------------------
    void onDeviceAdded(std::shared_ptr<dqv::DeviceInfo> info) override;
    void onDeviceRemoved(std::shared_ptr<dqv::DeviceInfo> info) override;
    void onDeviceChanged(std::shared_ptr<dqv::DeviceInfo> info) override;

    // Volumes ------------------------------------------------------------------------
    void setSpeakerVolume(int volume, const std::string& id);
    void setMicrophoneVolume(int volume, const std::string& id);
    void setRingerVolume(int volume, const std::string& id);
    int setApplicationVolume(int volume, const std::string& id);
    void restoreSpeakerVolumes();
    void applyDefaultVolumes();
    void increaseSpeakerVolume();
    void decreaseSpeakerVolume();
    void onDeviceVolumeChange(const std::string& deviceId, int volume) override {}
    void onApplicationVolumeChange(const std::string& deviceId, int volume) override;
    void onInputGainChange(const std::string& deviceId, int volume) override;
    void onDeviceMuteChange(const std::string& deviceId, int muted) override {}
    void onApplicationMuteChange(const std::string& deviceId, int muted) override {}
    void onRingerVolumeChange(const std::string& deviceId, int volume);
    void startPeakMeter(const std::string& id);
    void stopPeakMeter(const std::string& id);
    float getPeakLevel();

    // Configured values, as read at construction.
    int defaultVolume() const { return defaultVolume_; }
    int defaultMicrophoneVolume() const { return defaultMicVolume_; }

private:
    enum Kind { KIND_MICROPHONE, KIND_SPEAKER, KIND_CAMERA, KIND_RINGER };
    bool selectDevice(Kind kind, const std::string& id);
    void deselect(DeviceTable& table, const std::string& id);
    void readConfiguration();
    void insertSpeakerTwin(const DeviceEntry& speaker);
    void stepSpeakerVolume(int delta);
    DeviceDescriptor selectedIn(const DeviceTable& table, const std::string& id);

    DeviceTable speakers_, microphones_, ringers_, cameras_, others_;
    std::string selectedMicrophone_, selectedSpeaker_, selectedCamera_, selectedRinger_;
    int defaultVolume_ = 100;
    int defaultMicVolume_ = 100;
    int defaultInternalMicVolume_ = 45;
    std::set<std::string> skipNames_, ignoreNames_;
    std::string internalName_;
    std::set<std::string> handsetFragments_, handsFreeFragments_;
    std::unique_ptr<ConfigFile> config_;
    std::vector<DeviceManager_Observer*> observers_;
    std::vector<Volume_Observer*> volumeObservers_;
    zvf::Mutex tableLock_, observerLock_, volumeObserverLock_;
    std::shared_ptr<dqv::DeviceMonitor> monitor_;
    std::shared_ptr<dqv::VolumeControl> volumeControl_;
    std::shared_ptr<dqv::PcmPlayer> pcmPlayer_;
    DeviceBroker* broker_;
    std::atomic<DeviceSounds*> sounds_{nullptr};
    DeviceManagerProxy* proxy_ = nullptr;
};
