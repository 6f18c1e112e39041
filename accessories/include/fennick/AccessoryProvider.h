// The accessories manager as the UC application sees it: the provider singleton,
// the controllers and preferences the application hands in, the version object
// and texts for the accessory enumerations.
#pragma once

#include <memory>
#include <string>

#include "fennick/AccessoryPluginAPI.h"
#include "morrow/CallControl.h"

namespace zvf {
namespace accessory {

class AccessoryPreferenceSettings;
class AccessoryDeviceActionsController;
class AccessoryCallActionsController;

class AccessoryProvider {
public:
    AccessoryProvider() = default;
    AccessoryProvider(const AccessoryProvider&) = default;
    AccessoryProvider& operator=(const AccessoryProvider&) = default;
    virtual ~AccessoryProvider() = default;

    virtual void setPreferences(AccessoryPreferenceSettings* preferences) = 0;
    virtual void setDeviceActionController(AccessoryDeviceActionsController* controller) = 0;
    virtual void setCallActionController(AccessoryCallActionsController* controller) = 0;
    virtual bool onVolumeChanged(Accessory_AudioType type, int level) = 0;
    virtual bool onSpeakerMute(Accessory_AudioType type) = 0;
    virtual bool onDialDigitsEntered(std::string digits) = 0;
    virtual bool onActiveDeviceChanged(Accessory_AccessoryType type, std::string deviceId,
                                       std::string deviceName) = 0;
    virtual bool setDeviceMicrophoneVolume(std::string deviceId, int level) = 0;
    virtual bool setDeviceSpeakerVolume(std::string deviceId, int level) = 0;
    virtual void setDoNotDisturb(bool enabled) = 0;
    virtual bool setLocale(std::string locale) = 0;
    virtual void ignorePlugin(const char* libraryFileName) = 0;
    virtual Accessory_PluginLoaderResult loadPluginsFromSystemDefault() = 0;
    virtual Accessory_PluginLoaderResult loadPluginsFromDirectory(const char* folder) = 0;
    virtual void setProduct(Accessory_PluginProductName product) = 0;

    // The process-wide provider; the argument counts only when none exists.
    static std::shared_ptr<AccessoryProvider> getInstance(mrw::CallControlManagerPtr callControlManager);
    // Gives up the library's hold; the manager goes when the last holder lets go.
    static void deleteInstance();
};

// Asked before a headset's call button acts on a call.
class AccessoryCallActionsController {
public:
    AccessoryCallActionsController() = default;
    AccessoryCallActionsController(const AccessoryCallActionsController&) = default;
    AccessoryCallActionsController& operator=(const AccessoryCallActionsController&) = default;
    virtual ~AccessoryCallActionsController() = default;
    // The call (decimal call id) to act on; empty leaves the choice to the manager.
    virtual std::string onAccessoryCallAction(Accessory_EventType event) = 0;
    // True with a number to dial written into number.
    virtual bool onAccessoryMakeCallAction(const std::string& deviceId, std::string& number) = 0;
    virtual bool onAccessoryVisualVoicemail() = 0;
};

// Asked before device-related commands; true lets the manager proceed.
class AccessoryDeviceActionsController {
public:
    AccessoryDeviceActionsController() = default;
    AccessoryDeviceActionsController(const AccessoryDeviceActionsController&) = default;
    AccessoryDeviceActionsController& operator=(const AccessoryDeviceActionsController&) = default;
    virtual ~AccessoryDeviceActionsController() = default;
    virtual void onAccessoryDeviceAction(Accessory_EventType event, const std::string& deviceId, int volumeLevel) = 0;
    virtual bool onAccessoryDeviceAction(Accessory_EventType event, Accessory_AccessoryType type) = 0;
    virtual bool onAccessoryDeviceAction(Accessory_EventType event, const std::string& deviceId) = 0;
};

class AccessoryPreferenceSettings {
public:
    AccessoryPreferenceSettings() = default;
    AccessoryPreferenceSettings(const AccessoryPreferenceSettings&) = default;
    AccessoryPreferenceSettings& operator=(const AccessoryPreferenceSettings&) = default;
    virtual ~AccessoryPreferenceSettings() = default;
    virtual int getVolume() = 0;
    virtual Accessory_VideoPreference getVideoPreference() = 0;
    virtual Accessory_VoicemailPreference getVoicemailPreference() = 0;
};

class AccessoryVersionInfo {
public:
    virtual ~AccessoryVersionInfo() = default;
    virtual int getMajor() = 0;
    virtual int getMinor() = 0;
    virtual int getRevision() = 0;
    virtual int getBuild() = 0;
    virtual std::string getMrwVersion() = 0;
    virtual std::string getVersionString() = 0;
    static std::shared_ptr<AccessoryVersionInfo> getVersionDetails();

protected:
    AccessoryVersionInfo() = default;
};

std::string toString(Accessory_AccessoryType value);
std::string toString(Accessory_AudioType value);
std::string toString(Accessory_CallDirection value);
std::string toString(Accessory_CallState value);
std::string toString(Accessory_EventType value);
std::string toString(Accessory_PhoneConnectionStatus value);
std::string toString(Accessory_PluginLoaderResult value);
std::string toString(Accessory_PluginProductName value);
std::string toString(Accessory_VideoPreference value);
std::string toString(Accessory_VoicemailPreference value);

}  // namespace accessory
}  // namespace zvf
