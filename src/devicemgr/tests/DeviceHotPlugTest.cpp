// Devices that come, go and change after start-up.
#include <gtest/gtest.h>

#include "Fixtures.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"

using namespace testutil;
namespace capture = Zvf::cantlow::testing;
typedef std::vector<std::string> Events;

namespace {

class HotPlug : public ::testing::Test {
protected:
    // Declared before rig, so the settings folder is constructed first and outlives the rig.
    WorkFolder folder{"[devices]\nskip = Skipped Speaker\n"};
    Rig rig;

    // Ids come back in the table's key order, not in order of arrival, so hs-spk is listed before
    // int-spk although it came later.
    std::vector<std::string> ringerIds() {
        std::vector<std::string> ids;
        for (const auto& row : rig.manager->getRingerDevices()) ids.push_back(row.first);
        return ids;
    }
};

TEST_F(HotPlug, HeadsetArrivesAsMicrophoneAndSpeaker) {
    rig.start({device("int-spk", 2)});
    rig.lib->control().addDevice(device("hs-mic", 1));
    rig.lib->control().addDevice(device("hs-spk", 2));
    // A speaker is reported twice, once for its speaker row and once for its twin in the ringer
    // table; a microphone has no twin and is reported once.
    EXPECT_EQ(rig.events(), (Events{"added hs-mic sel=0", "added hs-spk sel=0", "added hs-spk sel=0"}));
    EXPECT_EQ(ringerIds(), (std::vector<std::string>{"hs-spk", "int-spk"}));
    // Nothing is selected by a hot-plug.
    EXPECT_EQ(rig.manager->getSpeakerDevice().getId(), "int-spk");
    EXPECT_EQ(rig.manager->getMicrophoneDevice().getId(), "");
}

TEST_F(HotPlug, FirstSpeakerIntoAnEmptyRingerTableBringsAllDevices) {
    rig.start({});
    rig.lib->control().removeDevice("nothing");  // harmless
    // Drains what has been recorded so far, so that the next check sees the events of s1 alone.
    rig.events();
    // At start-up without devices "All Devices" is the only ringer; it stays.
    rig.lib->control().addDevice(device("s1", 2));
    EXPECT_EQ(rig.events(), (Events{"added s1 sel=0", "added s1 sel=0"}));
    EXPECT_EQ(ringerIds(), (std::vector<std::string>{"AllDevices", "s1"}));

    // Removing the last real ringer takes "All Devices" with it.
    rig.lib->control().removeDevice("s1");
    // The order matters: the speaker and its twin go first, and that leaves "All Devices" alone in
    // the ringer table, so it follows.
    EXPECT_EQ(rig.events(), (Events{"removed s1 sel=0", "removed s1 sel=0", "removed AllDevices sel=0"}));
    EXPECT_TRUE(ringerIds().empty());

    // Into the now empty ringer table: "All Devices" first, then the speaker and its twin.
    rig.lib->control().addDevice(device("s2", 2));
    EXPECT_EQ(rig.events(), (Events{"added AllDevices sel=0", "added s2 sel=0", "added s2 sel=0"}));
    EXPECT_EQ(ringerIds(), (std::vector<std::string>{"AllDevices", "s2"}));
}

TEST_F(HotPlug, UnpluggingTheSelectedSpeaker) {
    rig.start({device("A", 2), device("B", 2)});
    rig.lib->control().removeDevice("B");
    // B held the selection, yet both removals carry sel=0. The selection does not pass to A:
    // speaker and ringer read back as the empty device although A is still in the ringer table.
    EXPECT_EQ(rig.events(), (Events{"removed B sel=0", "removed B sel=0"}));
    EXPECT_EQ(rig.manager->getSpeakerDevice().getId(), "");
    EXPECT_EQ(rig.manager->getRingerDevice().getId(), "");
    EXPECT_EQ(ringerIds(), (std::vector<std::string>{"A"}));
    EXPECT_TRUE(rig.broker.take().empty());
}

TEST_F(HotPlug, DevicesOutsideTheFourKindsAreSilent) {
    rig.start({});
    capture::startCapture();
    // The log controller is one instance for the whole process, so the level set here is put back
    // to INFO below; otherwise it would carry over into later tests.
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_DEBUG);
    rig.lib->control().addDevice(device("dock", 7));
    EXPECT_TRUE(rig.events().empty());
    rig.lib->control().removeDevice("dock");
    EXPECT_TRUE(rig.events().empty());
    // Type 7 is 4+2+1, and the camera bit wins in the text, although the device is not announced
    // as a camera.
    EXPECT_TRUE(capture::captured("Device removed [Device dock] {Camera} (Unknown)"));
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_INFO);
    capture::stopCapture();
}

TEST_F(HotPlug, SkippedSpeakerLandsInTheSpeakerTableByLibraryType) {
    rig.start({});
    rig.lib->control().addDevice(device("skipped", 2, "Skipped Speaker"));
    // The skipped name leaves the descriptor with type 0 and bucket 0, but the library's type 2
    // still files it as a speaker, hence the usual pair of events.
    EXPECT_EQ(rig.events(), (Events{"added skipped sel=0", "added skipped sel=0"}));
    auto all = rig.manager->getAllDevices();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].getId(), "skipped");
    EXPECT_EQ(all[0].getType(), 0);
    EXPECT_EQ(all[0].getBucketType(), 0);
}

TEST_F(HotPlug, DuplicateAddKeepsTheRowButReportsAgain) {
    rig.start({device("mic", 1, "Old Name")});
    rig.lib->control().addDevice(device("mic", 1, "New Name"));
    // The id is already in the table, so the first descriptor stays, old name included, while the
    // observer is told of the arrival again.
    EXPECT_EQ(rig.events(), (Events{"added mic sel=0"}));
    EXPECT_EQ(rig.manager->getMicrophoneDevice().getName(), "Old Name");
}

TEST_F(HotPlug, ChangesRebuildDescriptorsButNotTheRingerTwin) {
    rig.start({device("spk", 2, "Old Speaker"), device("cam", 4, "Old Cam")});
    // Taken before the change, so the last check can show that the twin still refers to the same
    // info as before.
    auto oldTwinInfo = rig.manager->getRingerDevices().at("spk").info;
    rig.lib->control().changeDevice(device("spk", 2, "New Speaker"));
    rig.lib->control().changeDevice(device("cam", 4, "New Cam"));
    // A change updates the manager's rows without an event to the observer.
    EXPECT_TRUE(rig.events().empty());
    DeviceDescriptor speaker = rig.manager->getSpeakerDevice();
    EXPECT_EQ(speaker.getName(), "New Speaker");
    EXPECT_TRUE(speaker.getDeviceSelected());  // flags survive the rebuild
    EXPECT_EQ(rig.manager->getCameraDevice().getName(), "New Cam");
    auto twin = rig.manager->getRingerDevices().at("spk");
    EXPECT_EQ(twin.descriptor.getName(), "Old Speaker");
    EXPECT_EQ(twin.info, oldTwinInfo);
}

TEST_F(HotPlug, UnknownDevicesAreLoggedAndChangeNothing) {
    rig.start({device("spk", 2)});
    capture::startCapture();
    auto stranger = std::make_shared<dqv::DeviceInfo>(device("ghost", 1, "Ghost"));
    // The manager is called directly because the library never had this device and so could not
    // report it.
    rig.manager->onDeviceRemoved(stranger);
    rig.manager->onDeviceChanged(stranger);
    // The match stops at 0x because the digits after it are not fixed.
    EXPECT_TRUE(capture::captured("Device Ghost 0x"));
    EXPECT_TRUE(capture::captured("Device Ghost not found!"));
    capture::stopCapture();
    EXPECT_TRUE(rig.observer.take().empty());
    // One speaker counts as two devices here: its own row and its ringer twin.
    EXPECT_EQ(rig.manager->getAllDevices().size(), 2u);
}

}  // namespace
