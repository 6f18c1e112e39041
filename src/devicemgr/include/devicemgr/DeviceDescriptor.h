// How the program describes a local audio or video device, and the two
// callback interfaces through which the device manager reports device events.
#pragma once

#include <memory>
#include <string>

namespace dqv {
class DeviceInfo;
}

// Device type bits.
enum DeviceTypeBit {
    DEVICE_TYPE_NONE = 0,
    DEVICE_TYPE_MICROPHONE = 1,
    DEVICE_TYPE_SPEAKER = 2,
    DEVICE_TYPE_CAMERA = 4,
    DEVICE_TYPE_RINGER = 8,
};

// Audio categories.
enum DeviceBucket {
    BUCKET_NONE = 0,
    BUCKET_HANDSET = 1,
    BUCKET_HANDS_FREE = 2,
    BUCKET_HEADSET = 3,
    BUCKET_CAMERA = 4,
};

class DeviceDescriptor {
public:
    DeviceDescriptor() = default;
    DeviceDescriptor(const std::string& name, const std::string& id, const std::string& hwId, int type,
                     int bucketType, int volume)
        : name_(name), id_(id), hwId_(hwId), type_(type), bucketType_(bucketType), volume_(volume) {}

    const std::string& getName() const { return name_; }
    const std::string& getId() const { return id_; }
    const std::string& getHwId() const { return hwId_; }
    int getType() const { return type_; }
    int getBucketType() const { return bucketType_; }
    bool getBucketSelected() const { return bucketSelected_; }
    bool getDeviceSelected() const { return deviceSelected_; }
    int getVolume() const { return volume_; }

    void setBucketSelected(bool selected) { bucketSelected_ = selected; }
    void setDeviceSelected(bool selected) { deviceSelected_ = selected; }
    void setVolume(int volume) { volume_ = volume; }

private:
    std::string name_;
    std::string id_;
    std::string hwId_;
    int type_ = 0;
    int bucketType_ = 0;
    bool bucketSelected_ = false;
    bool deviceSelected_ = false;
    int volume_ = 50;
};

// "Camera", "Microphone", "Ringer" or "Speaker" for the first of the bits 4, 1, 8, 2
// that is set; empty when none is.
std::string deviceTypeToString(int type);
// "Handset", "Hands Free", "Headset", "Camera", else "Unknown".
std::string bucketTypeToString(int bucket);

// One row of a device table: the library's device (null only for the
// "All Devices" pseudo-ringer) and the descriptor built from it.
struct DeviceEntry {
    std::shared_ptr<dqv::DeviceInfo> info;
    DeviceDescriptor descriptor;
};

// Device events, called on the thread that caused them. The descriptor is valid
// for the duration of the call only.
class DeviceManager_Observer {
public:
    virtual void onDeviceAdded(const DeviceDescriptor& device) = 0;
    virtual void onDeviceChanged(const DeviceDescriptor& device) = 0;
    virtual void onDeviceRemoved(const DeviceDescriptor& device) = 0;
    virtual void onDeviceSelected(const DeviceDescriptor& device) = 0;
    virtual void onBucketChanged(int bucket, const DeviceDescriptor& device) = 0;
    virtual void onBucketSelected(int bucket) {}
    virtual void onTestSoundFinished() {}

protected:
    ~DeviceManager_Observer() = default;
};

class Volume_Observer {
public:
    virtual void onDeviceVolumeChanged(const DeviceDescriptor& device, int volume) = 0;
    virtual void onApplicationVolumeChange(const DeviceDescriptor& device, int volume) {}

protected:
    ~Volume_Observer() = default;
};
