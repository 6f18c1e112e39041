// Feeds arbitrary blocks to the device-monitor mirror as if they came from the
// hosted client on "DqvPush", over a device list of three devices; every block
// the mirror writes back must parse as a complete list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "DqvProxy.h"
#include "devicemgr/StreamFactory.h"

namespace {

// Plays the transport under the mirror. It keeps the observer registered on it, so the fuzz entry
// can hand input straight to that observer, and Send is where the mirror's output gets checked.
class CheckingStream final : public QzcCommunication::IStream {
public:
    void RegisterObserver(QzcCommunication::IStreamObserver* o) override { observer = o; }
    void UnregisterObserver(QzcCommunication::IStreamObserver*) override { observer = nullptr; }
    bool IsAvailable() override { return true; }
    // The 3 must match the number of devices World adds. A block that does not parse, or has
    // another type or count, aborts the run.
    int Send(const char* data, int size) override {
        DqvVC::DqvMessage m;
        if (!m.ParseFromArray(data, size) || m.type() != DqvVC::eList || m.devices_size() != 3) std::abort();
        return 0;
    }
    int Receive(char**, int*, int) override { return 6; }
    QzcCommunication::IStreamObserver* observer = nullptr;
};

class Factory : public devicemgr::StreamFactory {
public:
    int createStream(QzcCommunication::IStream** stream, const char* name, int, bool, bool) override {
        CheckingStream* s = new CheckingStream;
        // The observer of this stream is the way in for the input; streams of other names are made
        // but not kept here.
        if (std::string(name) == "DqvPush") push = s;
        *stream = s;
        return 0;
    }
    // The cast holds because createStream makes nothing but CheckingStream.
    void releaseStream(QzcCommunication::IStream* stream) override { delete static_cast<CheckingStream*>(stream); }
    CheckingStream* push = nullptr;
};

struct World {
    std::shared_ptr<dqv::Bexon> lib = dqv::Bexon::create();
    Factory factory;
    std::unique_ptr<DqvProxy> proxy;
    World() {
        for (int i = 0; i < 3; ++i) {
            dqv::DeviceProfile p;
            p.id = "dev" + std::to_string(i);
            p.name = "Device \xc3\xa9 " + std::to_string(i);
            // Gives the types 7, 1 and 2, so no device has type 0.
            p.type = i == 0 ? 7 : i;
            p.recordId = p.id + "-rec";
            p.playoutId = p.id + "-play";
            p.captureId = p.id + "-cap";
            lib->control().addDevice(p);
        }
        // Comes before the proxy is made because Send accepts only lists of all three devices.
        lib->control().waitIdle();
        proxy.reset(new DqvProxy(lib->getDeviceMonitor(), &factory));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One world serves all inputs and is not deleted, so what a block changes in the mirror
    // carries over to the next.
    static World* world = new World;
    world->factory.push->observer->OnStreamMessageReceived(world->factory.push,
                                                           reinterpret_cast<const char*>(data),
                                                           static_cast<int>(size));
    return 0;
}
