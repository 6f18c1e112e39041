// What the device manager needs of its owner and of the sounds component. The
// broker implements DeviceBroker; the sounds component implements DeviceSounds
// and registers itself with DeviceManager::setSoundsAndAlerts.
#pragma once

#include <string>

class DeviceBroker {
public:
    // Make the device the call-control side's playout, capture or video device.
    virtual void setSpeakerDevice(const std::string& id) = 0;
    virtual void setMicrophoneDevice(const std::string& id) = 0;
    virtual void setCameraDevice(const std::string& id) = 0;

protected:
    ~DeviceBroker() = default;
};

class DeviceSounds {
public:
    // True from the start of a ringtone to its end.
    virtual bool isRinging() = 0;
    virtual void playTestSound() = 0;
    virtual void stopTestSound() = 0;

protected:
    ~DeviceSounds() = default;
};
