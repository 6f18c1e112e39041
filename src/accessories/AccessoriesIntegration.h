// qzc's side of the accessories manager: obtains the provider for the broker's
// call-control manager on a thread of its own (AccMgr), answers the manager's
// consultations, selects devices for headset buttons, loads the headset plug-ins
// and keeps the provider told of the active device, volumes and the locale.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "BrokerListener.h"
#include "devicemgr/DeviceDescriptor.h"
#include "fennick/AccessoryProvider.h"
#include "morrow/CallControl.h"
#include "zvf/ConditionVariable.h"
#include "zvf/Mutex.h"
#include "zvf/Thread.h"

namespace tolq {
namespace qzc {
class QzCCBroker;
}
}  // namespace tolq

class AccessoriesIntegration : public DeviceManager_Observer,
                               public Volume_Observer,
                               public zvf::accessory::AccessoryCallActionsController,
                               public zvf::accessory::AccessoryDeviceActionsController,
                               public zvf::accessory::AccessoryPreferenceSettings,
                               public tolq::qzc::BrokerListener,
                               public zvf::Runnable {
public:
    // The process-wide instance, created by the first call; later calls ignore their arguments.
    static AccessoriesIntegration* getInstance(mrw::CallControlManagerPtr manager, tolq::qzc::QzCCBroker* broker);
    // Deletes the instance, if any, and clears it.
    static void deleteInstance();
    static bool exists();

    ~AccessoriesIntegration() override;
    AccessoriesIntegration(const AccessoriesIntegration&) = delete;
    AccessoriesIntegration& operator=(const AccessoriesIntegration&) = delete;

    // AccessoryCallActionsController
    std::string onAccessoryCallAction(Accessory_EventType event) override;
    bool onAccessoryMakeCallAction(const std::string& deviceId, std::string& number) override;
    bool onAccessoryVisualVoicemail() override;

    // AccessoryDeviceActionsController
    void onAccessoryDeviceAction(Accessory_EventType event, const std::string& deviceId, int volumeLevel) override;
    bool onAccessoryDeviceAction(Accessory_EventType event, Accessory_AccessoryType type) override;
    bool onAccessoryDeviceAction(Accessory_EventType event, const std::string& deviceId) override;

    // AccessoryPreferenceSettings
    int getVolume() override;
    Accessory_VideoPreference getVideoPreference() override;
    Accessory_VoicemailPreference getVoicemailPreference() override;

    // DeviceManager_Observer
    void onDeviceAdded(const DeviceDescriptor& device) override;
    void onDeviceChanged(const DeviceDescriptor& device) override;
    void onDeviceRemoved(const DeviceDescriptor& device) override;
    void onDeviceSelected(const DeviceDescriptor& device) override;
    void onBucketChanged(int bucket, const DeviceDescriptor& device) override;

    // Volume_Observer
    void onDeviceVolumeChanged(const DeviceDescriptor& device, int volume) override;

    // BrokerListener
    void localeChange(std::string locale) override;

    // zvf::Runnable: the AccMgr thread.
    void run() override;

    static Accessory_AccessoryType toAccessoryType(int bucket);
    static int toBucket(Accessory_AccessoryType type);
    // The headset name of "Speakers (Headset X)": the text inside the first "(",
    // up to the first ")" or to the end when that is missing or comes earlier.
    static std::string headsetName(const std::string& name);

    // The provider once the AccMgr thread has it (tests).
    std::shared_ptr<zvf::accessory::AccessoryProvider> provider() const;

private:
    AccessoriesIntegration(mrw::CallControlManagerPtr manager, tolq::qzc::QzCCBroker* broker);

    bool startAccMgrThread();
    void stopAccMgrThread();
    void initializeAccessoryProvider();
    void loadPluginLibraries();
    void uninitializeAccessoryProvider();

    static std::mutex instanceLock_;
    static AccessoriesIntegration* instance_;

    tolq::qzc::QzCCBroker* broker_;
    mrw::CallControlManagerPtr callControlManager_;
    // Written by the AccMgr thread, read by every other: published atomically.
    std::shared_ptr<zvf::accessory::AccessoryProvider> provider_;
    zvf::Mutex mutex_;
    zvf::ConditionVariable condition_;
    bool running_ = false;
    bool started_ = false;  // the thread exists and has not been joined
    zvf::Thread thread_;
};
