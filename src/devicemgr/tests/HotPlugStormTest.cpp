// Built with ThreadSanitizer: devices come and go on the library's thread while
// other threads select devices, set volumes, read the tables and drive the proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DeviceManagerMessages.pb.h"
#include "Fixtures.h"
#include "devicemgr/DeviceManagerProxy.h"

using namespace testutil;

namespace {

// Runs five threads against one manager and its proxy: one plugs and unplugs devices, one selects
// devices and sets volumes, two deliver client messages, and one reports ended test sounds. The
// plugging thread does a fixed number of rounds and then raises a shared stop flag that ends the
// others. The helper here builds the serialized client messages. Little is asserted at the end, as
// the aim is to make the calls overlap.
std::string block(DeviceManagerVC::DeviceMessageType type, const std::string& id = "", int deviceType = 0,
                  int volume = -2, int peak = -1) {
    DeviceManagerVC::DeviceManagerMessage m;
    m.set_type(type);
    if (!id.empty()) {
        auto* d = m.add_devices();
        d->set_id(id);
        d->set_type(static_cast<DeviceManagerVC::DeviceType>(deviceType));
    }
    // -2 means the field is left out, so -1 can still be sent as a real value. For the peak flag
    // below, a negative number leaves it out, 0 sends false and the rest send true.
    if (volume != -2) m.set_volume(volume);
    if (peak >= 0) m.set_peakrequst(peak != 0);
    return m.SerializePartialAsString();
}

TEST(HotPlugStorm, SelectionsDuringHotPlugRaceNothing) {
    WorkFolder folder;
    Rig rig;
    rig.start({device("spk0", 2), device("mic0", 1), device("cam0", 4)}, true);
    rig.manager->setSoundsAndAlerts(&rig.sounds);
    // These pointers belong to the stream factory in the rig, so they may be used only while the
    // manager keeps its streams.
    FakeStream* push = rig.streams.get("DeviceManagerPush");
    FakeStream* torlixPush = rig.streams.get("Torlix_DeviceManagerPush");
    rig.lib->control().setPeakLevels("mic1", {0.1f, 0.5f, 0.9f});

    std::atomic<bool> stop{false};
    const int kRounds = 400;
    std::vector<std::thread> threads;

    // The device library's side: plug, change and unplug in a loop.
    threads.emplace_back([&] {
        // Three names against every second round: spk1 goes in round 1, spk0 in round 3, spk2 in
        // round 5. Over six rounds each name is left in place once and removed once, so adds also
        // hit ids already present.
        for (int i = 0; i < kRounds; ++i) {
            std::string n = std::to_string(i % 3);
            rig.lib->control().addDevice(device("spk" + n, 2, "Speaker " + n));
            rig.lib->control().addDevice(device("mic" + n, 1, "Mic " + n));
            rig.lib->control().addDevice(device("cam" + n, 4));
            rig.lib->control().changeDevice(device("spk" + n, 2, "Renamed " + n));
            rig.lib->control().reportApplicationVolume("spk" + n, i % 100);
            if (i % 2) {
                rig.lib->control().removeDevice("spk" + n);
                rig.lib->control().removeDevice("mic" + n);
                rig.lib->control().removeDevice("cam" + n);
            }
        }
        // The other loops have no limit of their own; without this the joins below would never
        // return.
        stop = true;
    });
    // Selections and volumes from the console and the headset integration.
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            std::string n = std::to_string(i % 3);
            rig.manager->setSpeakerDevice("spk" + n);
            rig.manager->setDevice("mic" + n, 1);
            rig.manager->setRingerDevice(i % 4 ? "spk" + n : "AllDevices");
            rig.manager->setAudioDevice(i % 4);
            rig.manager->increaseSpeakerVolume();
            // Ringing one round in five switches the volume calls between storing and applying.
            // With ids cycling by three and ringers by four, the mix repeats only after 60 rounds.
            rig.sounds.ringing = (i % 5) == 0;
            rig.manager->setRingerVolume(i % 100, "AllDevices");
            rig.manager->getAllDevices();
            rig.manager->getRingerDevices();
        }
    });
    // The hosted client through both receiving streams.
    auto client = [&](FakeStream* stream) {
        // deliver() calls the observer on the calling thread, so two clients enter the proxy at
        // the same time with the same ids.
        for (int i = 0; !stop; ++i) {
            std::string n = std::to_string(i % 3);
            stream->deliver(block(DeviceManagerVC::eRequestList));
            stream->deliver(block(DeviceManagerVC::eSetDevice, "cam" + n, 4));
            // Modulo 101 covers 0 to 100, both ends included.
            stream->deliver(block(DeviceManagerVC::eSetSpeakVolume, "spk" + n, 2, i % 101));
            stream->deliver(block(DeviceManagerVC::eGetRecord));
            stream->deliver(block(DeviceManagerVC::ePeakRequest, "", 0, -2, i % 2));
        }
    };
    threads.emplace_back(client, push);
    threads.emplace_back(client, torlixPush);
    // The sounds component reporting ended playouts.
    threads.emplace_back([&] {
        while (!stop) {
            rig.manager->notifyTestSoundFinished();
            // Reads the ringing state and stored volumes while another thread is changing both.
            rig.manager->restoreSpeakerVolumes();
        }
    });
    // The threads hold references to locals of this test, so all must end before it returns.
    for (auto& t : threads) t.join();
    rig.lib->control().waitIdle();
    // Guards against an idle run: at least one message must have gone out.
    EXPECT_GT(rig.streams.get("DeviceManagerPull")->sentCount(), 0u);
}

}  // namespace
