// What a back end on real devices adds to the library's device list and event
// thread: device probing, mixer levels, peak meters and PCM output.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bexon/Bexon.h"

namespace dqv {

// Where a playout's bytes go, opened on the playout's thread.
class PcmSink {
public:
    virtual ~PcmSink() = default;
    // False when the device failed for good.
    virtual bool write(const char* data, int size) = 0;
    // The playout was stopped: what the device still holds is dropped instead
    // of played out when the sink closes.
    virtual void discard() {}
};

class Backend {
public:
    virtual ~Backend() = default;
    // The devices present now, in the machine's order.
    virtual std::vector<DeviceProfile> probe() = 0;
    // A level the system set (0..100), carried to the device's mixer when it has one.
    virtual void applyLevel(const DeviceProfile& device, VolumeCall::Op op, int level) = 0;
    virtual bool startMeter(const DeviceProfile& device) = 0;
    virtual void stopMeter(const std::string& id) = 0;
    // Fraction of full scale, -1.0 while the meter has no reading.
    virtual float peak(const std::string& id) = 0;
    // Null when the device cannot play.
    virtual std::unique_ptr<PcmSink> openPlayout(const DeviceProfile& device) = 0;
    // Calls `changed` (on a thread of its own) whenever devices may have come or
    // gone; stops on destruction.
    virtual void watch(std::function<void()> changed) = 0;
    // Stops the watch; no call of `changed` runs or follows after it returns.
    virtual void unwatch() = 0;
};

std::unique_ptr<Backend> makeLinuxBackend();

}  // namespace dqv
