// Device library stand-in: a device list with hot-plug, per-device volumes,
// peak levels and PCM players, in memory or on the machine's devices. Observers are called on the library's own event
// thread; playouts pull their source on a thread of their own. BexonControl lets
// tests and the main job add, change and remove devices and script peak levels.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace dqv {

// Type bits of a device.
enum DeviceTypeBits { DEVICE_RECORD = 1, DEVICE_PLAYOUT = 2, DEVICE_CAPTURE = 4 };

// Everything the library knows about one device.
struct DeviceProfile {
    std::string id;
    std::string name;
    std::string vendorId;
    std::string productId;
    std::string hardwareId;
    int type = 0;  // sum of DeviceTypeBits
    std::string recordId, playoutId, captureId;
    std::string recordName, playoutName, captureName;
    int applicationVolume = 50;  // starting application volume, 0..100
};

class DeviceInfo {
public:
    explicit DeviceInfo(DeviceProfile profile) : profile_(std::move(profile)) {}
    const std::string& getId() const { return profile_.id; }
    const std::string& getName() const { return profile_.name; }
    const std::string& getVendorId() const { return profile_.vendorId; }
    const std::string& getProductId() const { return profile_.productId; }
    const std::string& getHardwareId() const { return profile_.hardwareId; }
    int getType() const { return profile_.type; }
    bool isRecordable() const { return (profile_.type & DEVICE_RECORD) != 0; }
    bool isPlayable() const { return (profile_.type & DEVICE_PLAYOUT) != 0; }
    bool isCapturable() const { return (profile_.type & DEVICE_CAPTURE) != 0; }
    const std::string& getRecordId() const { return profile_.recordId; }
    const std::string& getPlayoutId() const { return profile_.playoutId; }
    const std::string& getCaptureId() const { return profile_.captureId; }
    const std::string& getRecordName() const { return profile_.recordName; }
    const std::string& getPlayoutName() const { return profile_.playoutName; }
    const std::string& getCaptureName() const { return profile_.captureName; }
    const DeviceProfile& profile() const { return profile_; }

private:
    DeviceProfile profile_;
};

typedef std::shared_ptr<DeviceInfo> DeviceInfoPtr;
typedef std::vector<DeviceInfoPtr> DeviceInfoList;

class DeviceMonitor_Observer {
public:
    virtual void onDeviceAdded(DeviceInfoPtr info) = 0;
    virtual void onDeviceRemoved(DeviceInfoPtr info) = 0;
    virtual void onDeviceChanged(DeviceInfoPtr info) = 0;

protected:
    virtual ~DeviceMonitor_Observer() = default;
};

class VolumeControl_Observer {
public:
    virtual void onDeviceVolumeChange(const std::string& deviceId, int level) = 0;
    virtual void onApplicationVolumeChange(const std::string& deviceId, int level) = 0;
    virtual void onInputGainChange(const std::string& deviceId, int level) = 0;
    virtual void onDeviceMuteChange(const std::string& deviceId, int muted) = 0;
    virtual void onApplicationMuteChange(const std::string& deviceId, int muted) = 0;

protected:
    virtual ~VolumeControl_Observer() = default;
};

class DeviceMonitor {
public:
    virtual ~DeviceMonitor() = default;
    virtual void addObserver(DeviceMonitor_Observer* observer) = 0;
    // On return no callback to the observer runs or will run (unless the caller
    // is that callback itself, on the event thread).
    virtual void removeObserver(DeviceMonitor_Observer* observer) = 0;
    virtual DeviceInfoPtr getDeviceInfo(const std::string& id) = 0;
    virtual DeviceInfoList getAllDeviceInfos() = 0;
    virtual DeviceInfoList listDeviceInfos() = 0;
};

// Results of the volume operations.
enum VolumeResult { VOLUME_OK = 0, VOLUME_UNKNOWN_DEVICE = -1, VOLUME_BAD_LEVEL = -2 };

class VolumeControl {
public:
    virtual ~VolumeControl() = default;
    virtual void addObserver(VolumeControl_Observer* observer) = 0;
    virtual void removeObserver(VolumeControl_Observer* observer) = 0;
    virtual int setApplicationVolume(const std::string& deviceId, int level) = 0;
    // The current application volume, -1 for an unknown device.
    virtual int getApplicationVolume(const std::string& deviceId) = 0;
    virtual int setVolume(const std::string& deviceId, int level) = 0;
    virtual int setInputGain(const std::string& deviceId, int level) = 0;
    virtual int startPeakMeter(const std::string& deviceId) = 0;
    virtual int stopPeakMeter(const std::string& deviceId) = 0;
    // A fraction of full scale, exactly -1.0 when there is no reading.
    virtual float getPeakLevel(const std::string& deviceId) = 0;
};

// What a playout pulls its bytes from.
class Source {
public:
    virtual ~Source() = default;
    // Bytes placed in the buffer; 0 when nothing is left.
    virtual int read(char* buffer, int size) = 0;
};

class PcmPlayout {
public:
    virtual ~PcmPlayout() = default;
    virtual void stop() = 0;
    virtual bool isPlaying() = 0;
    virtual std::string deviceId() = 0;
    virtual long long bytesPlayed() = 0;
};
typedef std::shared_ptr<PcmPlayout> PcmPlayoutPtr;

class PcmPlayer_Observer {
public:
    // Called once per playout, on the playout's thread, when it ends (source
    // exhausted or stopped).
    virtual void onPlayoutStopped(PcmPlayoutPtr playout) = 0;

protected:
    virtual ~PcmPlayer_Observer() = default;
};

// Kinds of playout accepted by startPlayout.
enum PlayoutKind { PLAYOUT_PCM16_MONO_16K = 1 };

class PcmPlayer {
public:
    virtual ~PcmPlayer() = default;
    virtual void addObserver(PcmPlayer_Observer* observer) = 0;
    virtual void removeObserver(PcmPlayer_Observer* observer) = 0;
    // Null for an unknown kind or a null source.
    virtual PcmPlayoutPtr startPlayout(int kind, const std::string& deviceId, std::shared_ptr<Source> source) = 0;
};

// One call the system made on the volume control, kept for tests.
struct VolumeCall {
    enum Op { APPLICATION_VOLUME, VOLUME, INPUT_GAIN, START_PEAK, STOP_PEAK };
    Op op;
    std::string deviceId;
    int level;
    std::chrono::steady_clock::time_point when;
};

class BexonControl {
public:
    virtual ~BexonControl() = default;
    // Hot-plug: the list changes at once, observers hear of it on the event thread.
    virtual void addDevice(const DeviceProfile& profile) = 0;
    virtual bool changeDevice(const DeviceProfile& profile) = 0;
    virtual bool removeDevice(const std::string& id) = 0;
    // A change made outside the system (e.g. a mixer), reported to observers.
    virtual void reportApplicationVolume(const std::string& id, int level) = 0;
    virtual void reportInputGain(const std::string& id, int level) = 0;
    // Levels returned one per getPeakLevel read while the meter runs; the last
    // one repeats. An empty list means no reading (-1.0).
    virtual void setPeakLevels(const std::string& id, const std::vector<float>& levels) = 0;
    virtual bool isPeakMeterRunning(const std::string& id) = 0;
    virtual std::vector<VolumeCall> volumeCalls() = 0;
    virtual void clearVolumeCalls() = 0;
    virtual int deviceVolume(const std::string& id) = 0;
    virtual int inputGain(const std::string& id) = 0;
    // Playouts pull their sources without pacing.
    virtual void setInstantPlayout(bool instant) = 0;
    // Waits until every queued event has been delivered.
    virtual void waitIdle() = 0;
    // Probes the machine's devices again, as a hot-plug event does: what came
    // is added, what went removed, what differs changed. Nothing in memory.
    virtual void rescan() = 0;
};

// The in-memory devices (tests, the main job) or the machine's own: ALSA, V4L2
// and udev.
enum class BackendKind { Memory, Linux };

class Bexon {
public:
    // The back end named by the setting BEXON_BACKEND: "alsa" for the machine's
    // devices, "memory" (the default) for the in-memory list.
    static std::shared_ptr<Bexon> create();
    static std::shared_ptr<Bexon> create(BackendKind kind);
    virtual ~Bexon() = default;
    virtual std::shared_ptr<DeviceMonitor> getDeviceMonitor() = 0;
    virtual std::shared_ptr<VolumeControl> getVolumeControl() = 0;
    virtual std::shared_ptr<PcmPlayer> getPcmPlayer() = 0;
    virtual BexonControl& control() = 0;
};

}  // namespace dqv
