// Construction, configuration, conversion of library devices and the queries.
#include <gtest/gtest.h>

#include "Fixtures.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"

using namespace testutil;
namespace capture = Zvf::cantlow::testing;

namespace {

// Tests the manager directly: how it reads its settings, turns library devices into descriptors,
// sorts them into tables, chooses the first selections and tells its observers. A test creates a
// WorkFolder with the settings before the manager is built, gives the library its devices, and
// then compares getters, the captured log and the events recorded by observer and broker. Taking
// recorded events empties the record, so each expectation covers what happened since the last one.
// The library works through a queue, so a test that uses it directly waits for it to become idle.
const char* const kConfig = R"([devices]
skip = Skipped Mic, Skipped Speaker,Skipped Combo
ignore = Ignored Cam
default_volume = 6 5
default_mic_volume = 40
[AudioDeviceCategories]
Handsets = Handset, Phone
HandsFree = Speakerphone, Room
[FriendlyNames]
0B0E:0412 = Friendly Headset
)";

// A library device and the descriptor expected from it. The expected type is not always the
// library's: 7 becomes 15, 9 becomes 0, and a skipped device of type 5 keeps only 4. The volume is
// the library's for a plain microphone or speaker, while the combined device reported at 20 is
// expected at 50.
struct ConvertCase {
    const char* what;
    dqv::DeviceProfile profile;
    std::string name;
    int type, bucket, volume;
};

// Takes the profile by value, so a caller's own profile stays as it was.
dqv::DeviceProfile withIds(dqv::DeviceProfile s, const std::string& vid, const std::string& pid) {
    s.vendorId = vid;
    s.productId = pid;
    return s;
}

TEST(DeviceManagerConvert, LibraryDevicesBecomeDescriptors) {
    WorkFolder folder(kConfig);
    // Buckets in the rows: 1 for a handset fragment in the name, 2 for a hands-free one, 3 for
    // other audio devices, 4 for cameras, 0 where skipping or the type leaves none. "Phone
    // Speakerphone" holds fragments of both lists and lands in 1. Vendor 0B0E and product 0412
    // together match the key 0B0E:0412 in the friendly names.
    const ConvertCase cases[] = {
        {"plain microphone", device("m1", 1, "USB Mic", "", 30), "USB Mic", 1, 3, 30},
        {"handset speaker", device("s1", 2, "Handset Speaker", "", 70), "Handset Speaker", 2, 1, 70},
        {"hands-free speaker", device("s2", 2, "Room Speaker"), "Room Speaker", 2, 2, 50},
        {"handset wins over hands-free", device("s3", 2, "Phone Speakerphone"), "Phone Speakerphone", 2, 1, 50},
        {"fragments are case-sensitive", device("s4", 2, "speakerphone"), "speakerphone", 2, 3, 50},
        {"microphone and speaker", device("c3", 3, "Combo", "", 20), "Combo", 3, 3, 50},
        {"camera", device("c4", 4, "Cam"), "Cam", 4, 4, 50},
        {"camera with microphone", device("c5", 5, "Cam Mic"), "Cam Mic", 5, 4, 50},
        {"camera with speaker", device("c6", 6, "Cam Spk"), "Cam Spk", 6, 4, 50},
        {"everything", device("c7", 7, "All In One"), "All In One", 15, 0, 50},
        {"unknown library type", device("c9", 9, "Odd"), "Odd", 0, 0, 50},
        {"skipped microphone", device("k1", 1, "Skipped Mic", "", 35), "Skipped Mic", 0, 0, 35},
        {"skip keeps the camera bit", device("k5", 5, "Skipped Combo"), "Skipped Combo", 4, 0, 50},
        {"ignored camera", device("i4", 4, "Ignored Cam"), "Ignored Cam", 0, 0, 50},
        {"friendly name", withIds(device("f1", 2, "Raw Name"), "0B0E", "0412"), "Friendly Headset", 2, 3, 50},
        {"skip list sees the library name", withIds(device("f2", 1, "Skipped Mic"), "0B0E", "0412"),
         "Friendly Headset", 0, 0, 50},
        {"non-ASCII bytes dropped", device("n1", 1, "Caf\xc3\xa9 Mic"), "Caf Mic", 1, 3, 50},
    };
    Rig rig;
    // Added before the manager is built, so it meets every device at construction. The ids must
    // differ, because each device is looked up by its id below.
    for (const auto& c : cases) rig.lib->control().addDevice(c.profile);
    rig.start({});
    for (const auto& c : cases) {
        auto info = rig.lib->getDeviceMonitor()->getDeviceInfo(c.profile.id);
        // Ends the test when the library does not know the id, so that convert is never handed a
        // null device.
        ASSERT_NE(info, nullptr) << c.what;
        // The two flags come back unchanged as bucket selected (true) and device selected (false),
        // as the last checks of the loop show.
        DeviceDescriptor d = rig.manager->convert(true, false, info);
        EXPECT_EQ(d.getName(), c.name) << c.what;
        EXPECT_EQ(d.getId(), c.profile.id) << c.what;
        EXPECT_EQ(d.getType(), c.type) << c.what;
        EXPECT_EQ(d.getBucketType(), c.bucket) << c.what;
        EXPECT_EQ(d.getVolume(), c.volume) << c.what;
        EXPECT_TRUE(d.getBucketSelected()) << c.what;
        EXPECT_FALSE(d.getDeviceSelected()) << c.what;
    }
}

TEST(DeviceManagerConfig, NumbersAreReadAsTheIniGivesThem) {
    struct Case {
        const char* config;
        // The expected numbers: "6 5" loses its blank and reads as 65, "30abc" stops at the
        // letters and gives 30, "loud" gives 0, and a missing entry gives 100. The value
        // 99999999999 does not fit an int and is held at 2147483647.
        int volume, micVolume;
    } cases[] = {
        {"[devices]\ndefault_volume = 6 5\ndefault_mic_volume = 40\n", 65, 40},
        {"[devices]\n", 100, 100},
        {"[devices]\ndefault_volume = 30abc\ndefault_mic_volume = loud\n", 30, 0},
        {"[devices]\ndefault_volume = 99999999999\n", 2147483647, 100},
    };
    for (const auto& c : cases) {
        // A new folder and manager for each row, with the folder first so that the settings are
        // there when the manager is built and outlive it.
        WorkFolder folder(c.config);
        Rig rig;
        rig.start({device("spk", 2), device("mic", 1)});
        EXPECT_EQ(rig.manager->defaultVolume(), c.volume) << c.config;
        EXPECT_EQ(rig.manager->defaultMicrophoneVolume(), c.micVolume) << c.config;
    }
}

TEST(DeviceManagerStartup, NoDevices) {
    WorkFolder folder;
    // Started before the rig, because the warning is logged while the manager is being built.
    capture::startCapture();
    Rig rig;
    rig.start({});
    EXPECT_TRUE(capture::captured("After calling DQV's getAllDeviceInfos() the device list is still empty!"));
    capture::stopCapture();

    auto all = rig.manager->getAllDevices();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].getId(), "AllDevices");
    EXPECT_EQ(all[0].getName(), "All Devices");
    EXPECT_EQ(all[0].getHwId(), "AllDevices");
    EXPECT_EQ(all[0].getType(), 8);
    EXPECT_FALSE(all[0].getDeviceSelected());
    auto ringers = rig.manager->getRingerDevices();
    ASSERT_EQ(ringers.size(), 1u);
    // The "All Devices" row has no library device behind it, so code that walks the ringers must
    // expect a null info.
    EXPECT_EQ(ringers.begin()->second.info, nullptr);
    for (const DeviceDescriptor& d : {rig.manager->getSpeakerDevice(), rig.manager->getMicrophoneDevice(),
                                      rig.manager->getCameraDevice(), rig.manager->getRingerDevice()}) {
        // "All Devices" is listed but not selected, so even the ringer getter returns an empty
        // descriptor.
        EXPECT_EQ(d.getId(), "");
        EXPECT_EQ(d.getType(), 0);
    }
}

TEST(DeviceManagerStartup, LastDeviceOfEachKindIsSelected) {
    WorkFolder folder("[devices]\ndefault_volume = 60\ndefault_mic_volume = 30\n");
    Rig rig;
    // Devices and manager are set up by hand here, because after the rig's start the broker's
    // record no longer holds the calls made during construction.
    rig.lib->control().addDevice(device("B", 2));
    rig.lib->control().addDevice(device("A", 2));
    rig.lib->control().addDevice(device("mic", 1));
    rig.lib->control().addDevice(device("cam", 4));
    // The library must have taken in all four devices before the manager is built, or some would
    // arrive later as new ones.
    rig.lib->control().waitIdle();
    rig.manager.reset(new DeviceManager(&rig.broker, rig.lib->getDeviceMonitor(), rig.lib->getVolumeControl(),
                                        rig.lib->getPcmPlayer()));
    // Library order decides: A came last.
    EXPECT_EQ(rig.broker.take(), (std::vector<std::string>{"speaker B", "speaker A", "microphone mic", "camera cam"}));
    EXPECT_EQ(rig.manager->getSpeakerDevice().getId(), "A");
    EXPECT_TRUE(rig.manager->getSpeakerDevice().getDeviceSelected());
    // The ringer follows the speaker at start-up, with type 8 in its own table.
    EXPECT_EQ(rig.manager->getRingerDevice().getId(), "A");
    EXPECT_EQ(rig.manager->getRingerDevice().getType(), 8);
    EXPECT_EQ(rig.manager->getMicrophoneDevice().getId(), "mic");
    EXPECT_EQ(rig.manager->getCameraDevice().getId(), "cam");

    // Speakers, microphones, ringers, cameras, each in key order; no "All Devices".
    std::vector<std::string> ids;
    for (const auto& d : rig.manager->getAllDevices()) ids.push_back(d.getId() + ":" + std::to_string(d.getType()));
    // The tables sort by id, so A comes before B although B was added first. Both speakers appear
    // twice, as type 2 and as type 8.
    EXPECT_EQ(ids, (std::vector<std::string>{"A:2", "B:2", "mic:1", "A:8", "B:8", "cam:4"}));
    auto ringers = rig.manager->getRingerDevices();
    EXPECT_EQ(ringers.count("AllDevices"), 0u);
    EXPECT_EQ(ringers.at("B").descriptor.getVolume(), 50);

    // Default volumes reach the library; descriptors keep what the library reported.
    EXPECT_EQ(rig.lib->control().deviceVolume("A"), 60);
    // The microphone gets both defaults, 60 as its volume and 30 as its input gain. The speaker
    // gets only the volume and keeps a gain of 50.
    EXPECT_EQ(rig.lib->control().deviceVolume("mic"), 60);
    EXPECT_EQ(rig.lib->control().inputGain("mic"), 30);
    EXPECT_EQ(rig.lib->control().inputGain("A"), 50);
}

TEST(DeviceManagerStartup, DevicesOutsideTheFourKinds) {
    WorkFolder folder("[devices]\nskip = Skipped Mic\n");
    Rig rig;
    capture::startCapture();
    rig.start({device("/dev/snd/pcmC1D1p", 2), device("combo", 7), device("skipped", 1, "Skipped Mic"),
               device("mic", 1)});
    // The combined device has library type 7 and becomes 15, the skipped microphone becomes 0.
    // Neither is one of the four single kinds, so selecting them at start-up is refused with a log
    // line.
    EXPECT_TRUE(capture::captured("Trying to set an invalid type of device 15"));
    EXPECT_TRUE(capture::captured("Trying to set an invalid type of device 0"));
    capture::stopCapture();

    std::vector<std::string> ids;
    for (const auto& d : rig.manager->getAllDevices()) ids.push_back(d.getId());
    // The excluded id is in no table; the combined and the skipped device sit in
    // the other-device table, which the list leaves out.
    EXPECT_EQ(ids, (std::vector<std::string>{"mic", "AllDevices"}));
    EXPECT_EQ(rig.manager->getOtherDeviceHardwareId("combo"), "");
    EXPECT_EQ(rig.manager->getMicrophoneDevice().getId(), "mic");
}

TEST(DeviceManagerObservers, RegistrationAndTestSoundEnd) {
    WorkFolder folder;
    Rig rig;
    rig.start({});
    // Declared after the rig and therefore destroyed before it, so it has to be off the manager's
    // list by the end of the test.
    RecordingObserver twice;
    rig.manager->addObserver(&twice);
    rig.manager->addObserver(&twice);
    rig.manager->notifyTestSoundFinished();
    // Registering the same observer twice is not merged: it is told once per registration.
    EXPECT_EQ(twice.take(), (std::vector<std::string>{"testSoundFinished", "testSoundFinished"}));
    EXPECT_EQ(rig.observer.take(), (std::vector<std::string>{"testSoundFinished"}));
    rig.manager->removeObserver(&twice);  // every occurrence
    rig.manager->notifyTestSoundFinished();
    EXPECT_TRUE(twice.take().empty());
    // The second notification still reached the rig's own observer; dropping it here keeps it out
    // of the last expectation.
    rig.observer.take();

    capture::startCapture();
    rig.manager->notifyObservers(static_cast<DeviceManager::DeviceEvent>(9), DeviceEntry());
    EXPECT_TRUE(capture::captured("Unknown event to notify on 9"));
    capture::stopCapture();
    rig.manager->notifyObservers(DeviceManager::BUCKET_CHANGED, DeviceEntry());
    // An empty entry has an empty id, which leaves the two spaces in a row in the text.
    EXPECT_EQ(rig.observer.take(), (std::vector<std::string>{"bucketChanged  sel=0"}));
}

TEST(DeviceManagerSounds, TestSoundGoesToTheRegisteredSounds) {
    WorkFolder folder;
    Rig rig;
    rig.start({});
    rig.manager->playTestSound();  // nobody registered yet: nothing happens
    rig.manager->setSoundsAndAlerts(&rig.sounds);
    rig.manager->playTestSound();
    rig.manager->stopTestSound();
    // One play although playTestSound was called twice: the call made before registration is
    // dropped, not kept for later.
    EXPECT_EQ(rig.sounds.plays, 1);
    EXPECT_EQ(rig.sounds.stops, 1);
}

TEST(DeviceManagerLifetime, NoLibraryCallbackReachesADestroyedManager) {
    WorkFolder folder;
    Rig rig;
    rig.start({device("spk", 2), device("mic", 1)});
    rig.manager->removeObserver(&rig.observer);
    rig.manager->removeVolumeObserver(&rig.observer);
    rig.manager.reset();
    // With the manager gone these would land on freed memory.
    rig.lib->control().addDevice(device("late", 2));
    rig.lib->control().reportApplicationVolume("spk", 10);
    rig.lib->control().reportInputGain("mic", 10);
    rig.lib->control().removeDevice("spk");
    // The library delivers its callbacks from a queue, so without this wait the test could end
    // before a late one had run.
    rig.lib->control().waitIdle();
    EXPECT_TRUE(rig.observer.take().empty());
}

}  // namespace
