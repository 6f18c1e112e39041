// Feeds arbitrary blocks to the device proxy as if they came from the hosted
// client, over a manager with a few devices and in-process streams.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "bexon/Bexon.h"
#include "brimlet/IStream.h"
#include "devicemgr/DeviceManager.h"
#include "devicemgr/DeviceManagerProxy.h"
#include "devicemgr/StreamFactory.h"

namespace {

// A stream without a peer: sends succeed for any size that is not negative, and nothing is ever
// received. The target reaches the proxy through the observer stored here.
class NullStream final : public QzcCommunication::IStream {
public:
    void RegisterObserver(QzcCommunication::IStreamObserver* o) override { observer = o; }
    void UnregisterObserver(QzcCommunication::IStreamObserver*) override { observer = nullptr; }
    bool IsAvailable() override { return true; }
    int Send(const char*, int size) override { return size >= 0 ? 0 : 4; }
    int Receive(char**, int*, int) override { return 6; }
    QzcCommunication::IStreamObserver* observer = nullptr;
};

// Each stream is allocated for the caller and lives until releaseStream deletes it. push only
// remembers the one named "DeviceManagerPush" and does not own it.
class Factory : public devicemgr::StreamFactory {
public:
    int createStream(QzcCommunication::IStream** stream, const char* name, int, bool, bool) override {
        NullStream* s = new NullStream;
        if (std::string(name) == "DeviceManagerPush") push = s;
        *stream = s;
        return 0;
    }
    // The cast holds because createStream makes nothing but NullStream objects.
    void releaseStream(QzcCommunication::IStream* stream) override { delete static_cast<NullStream*>(stream); }
    NullStream* push = nullptr;
};

struct Sounds : DeviceSounds {
    bool ringing = false;
    bool isRinging() override { return ringing; }
    void playTestSound() override {}
    void stopTestSound() override {}
};

// The manager is declared last and gets pointers to factory and sounds, so it is built after them
// and would be destroyed before them.
struct World {
    std::shared_ptr<dqv::Bexon> lib = dqv::Bexon::create();
    Factory factory;
    Sounds sounds;
    std::unique_ptr<DeviceManager> manager;
    World() {
        const char* ids[] = {"spk", "spk2", "mic", "cam"};
        const int types[] = {2, 2, 1, 4};
        for (int i = 0; i < 4; ++i) {
            dqv::DeviceProfile s;
            s.id = ids[i];
            s.name = ids[i];
            s.type = types[i];
            // The index becomes the last digit, so "mic" at index 2 ends in PID_0002.
            s.hardwareId = std::string("USB\\VID_0001&PID_000") + char('0' + i);
            lib->control().addDevice(s);
        }
        lib->control().setInstantPlayout(true);
        // Waits for the added devices to settle before the manager is built over the library's
        // monitor.
        lib->control().waitIdle();
        manager.reset(new DeviceManager(nullptr, lib->getDeviceMonitor(), lib->getVolumeControl(),
                                        lib->getPcmPlayer(), &factory));
        manager->setSoundsAndAlerts(&sounds);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World;  // kept for the whole run
    // Set while the World constructor builds the manager, so it may be read only after world
    // exists.
    NullStream* push = world->factory.push;
    // The first byte does double duty: its low bit sets ringing, and it is still part of the
    // message. 0x09 rings, 0x08 does not.
    world->sounds.ringing = size > 0 && (data[0] & 1);
    push->observer->OnStreamMessageReceived(push, reinterpret_cast<const char*>(data), static_cast<int>(size));
    // Leave no peak thread running between inputs.
    static const char stopPeaks[] = {0x08, 0x0f, 0x20, 0x00};
    // Goes the same way as the input itself. sizeof counts all four bytes, including the final
    // zero, which a string length would miss.
    push->observer->OnStreamMessageReceived(push, stopPeaks, sizeof stopPeaks);
    return 0;
}
