// Volumes: what reaches the library, what is stored, what observers hear.
#include <gtest/gtest.h>

#include "Fixtures.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"

using namespace testutil;
namespace capture = Zvf::cantlow::testing;
// Drives a DeviceManager over an in-process device library and compares three records: the volume
// calls the library received, the volumes in the manager's tables, and the events an observer
// heard. Tests start a rig with chosen devices, and those that read these records first drain the
// start-up traffic with settle(), so later checks see only what the test caused. The library
// echoes applied volumes back on its own thread, so waitIdle() must come before a check or step
// that depends on the echo.
typedef std::vector<std::string> Events;

namespace {

class Volumes : public ::testing::Test {
protected:
    // Declared before the rig, so the folder is entered before the manager is built and removed
    // only after the manager is gone.
    WorkFolder folder;
    Rig rig;

    // The application volumes the manager set, as "id=level".
    std::vector<std::string> applied() {
        // Calls of other kinds are dropped and the order of the rest is kept, so comparisons also
        // check the order of application.
        std::vector<std::string> out;
        for (const auto& c : rig.lib->control().volumeCalls())
            if (c.op == dqv::VolumeCall::APPLICATION_VOLUME) out.push_back(c.deviceId + "=" + std::to_string(c.level));
        return out;
    }
    // Only rows of type 2 count, since an id alone does not say which kind of row it is. The -1
    // matches no volume used here, so a missing row fails the comparison.
    int storedSpeakerVolume(const std::string& id) {
        for (const auto& d : rig.manager->getAllDevices())
            if (d.getId() == id && d.getType() == 2) return d.getVolume();
        return -1;
    }
    // Waiting comes first: clearing before the library is idle would let queued events and echoes
    // land in the fresh records.
    void settle() {
        rig.lib->control().waitIdle();
        rig.lib->control().clearVolumeCalls();
        rig.observer.take();
    }
};

TEST_F(Volumes, SpeakerVolumeFollowsTheRingingState) {
    rig.start({device("s1", 2), device("s2", 2)});
    settle();
    struct Step {
        const char* what;
        DeviceSounds* sounds;
        bool ringing;
        int volume;
        Events applied;
    } steps[] = {
        {"before the sounds component registered", nullptr, false, 30, {}},
        {"not ringing", &rig.sounds, false, 40, {"s1=40"}},
        {"ringing", &rig.sounds, true, 70, {}},
    };
    // The steps build on each other. A null sounds component or a ringing one means the volume is
    // stored but not sent; only the second step, registered and silent, reaches the library.
    for (const auto& s : steps) {
        rig.manager->setSoundsAndAlerts(s.sounds);
        rig.sounds.ringing = s.ringing;
        rig.manager->setSpeakerVolume(s.volume, "s1");
        rig.lib->control().waitIdle();  // the library's echo of an applied volume
        EXPECT_EQ(applied(), s.applied) << s.what;
        EXPECT_EQ(storedSpeakerVolume("s1"), s.volume) << s.what;
        rig.lib->control().clearVolumeCalls();
    }
    // The ringtone ends: the recorded volumes go out, spaced.
    rig.sounds.ringing = false;
    rig.manager->restoreSpeakerVolumes();
    // s1 goes out with 70, which was only stored while ringing, not the 40 last applied. s2 was
    // never set and still has the fixture's default of 50.
    EXPECT_EQ(applied(), (Events{"s1=70", "s2=50"}));
    auto calls = rig.lib->control().volumeCalls();
    // Stops the test here if a call is missing, because the next line indexes both entries.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_GE(calls[1].when - calls[0].when, std::chrono::milliseconds(10));
}

TEST_F(Volumes, MicrophoneVolumeIsAlwaysApplied) {
    rig.start({device("m1", 1)});
    settle();
    // Ringing holds back speaker volumes, so setting it here shows that the microphone path does
    // not depend on it.
    rig.sounds.ringing = true;
    rig.manager->setSoundsAndAlerts(&rig.sounds);
    rig.manager->setMicrophoneVolume(33, "m1");
    EXPECT_EQ(applied(), (Events{"m1=33"}));
    EXPECT_EQ(rig.manager->getMicrophoneDevice().getVolume(), 33);
}

TEST_F(Volumes, RingerVolumeToAllDevicesWhileRinging) {
    rig.start({});
    // Added once the manager exists, so the devices reach it as add events, which settle() waits
    // for.
    rig.lib->control().addDevice(device("r1", 2));
    rig.lib->control().addDevice(device("r2", 2));
    rig.lib->control().addDevice(device("r3", 2));
    settle();
    rig.manager->setSoundsAndAlerts(&rig.sounds);

    // Not ringing: only stored, in the "All Devices" row.
    rig.manager->setRingerVolume(20, "AllDevices");
    EXPECT_TRUE(applied().empty());
    EXPECT_EQ(rig.manager->getRingerDevices().at("AllDevices").descriptor.getVolume(), 20);

    rig.sounds.ringing = true;
    rig.manager->setRingerVolume(80, "AllDevices");
    EXPECT_EQ(applied(), (Events{"r1=80", "r2=80", "r3=80"}));
    auto calls = rig.lib->control().volumeCalls();
    ASSERT_EQ(calls.size(), 3u);
    // Compares each call with the one before it, so three calls give two gaps to check.
    for (size_t i = 1; i < calls.size(); ++i)
        EXPECT_GE(calls[i].when - calls[i - 1].when, std::chrono::milliseconds(10));
    auto ringers = rig.manager->getRingerDevices();
    EXPECT_EQ(ringers.at("AllDevices").descriptor.getVolume(), 80);
    // The shared volume went to r1 as 80, yet its own row keeps 50: only the "AllDevices" row
    // records it.
    EXPECT_EQ(ringers.at("r1").descriptor.getVolume(), 50);
    rig.lib->control().clearVolumeCalls();

    // One ringer while ringing: applied and stored.
    rig.manager->setRingerVolume(60, "r2");
    EXPECT_EQ(applied(), (Events{"r2=60"}));
    EXPECT_EQ(rig.manager->getRingerDevices().at("r2").descriptor.getVolume(), 60);
}

TEST_F(Volumes, StepsAreClampedAndReported) {
    rig.start({device("spk", 2, "", "", 98)});
    rig.manager->setSoundsAndAlerts(&rig.sounds);
    settle();
    // A step is 5, so 98 would become 103 and is held at 100.
    rig.manager->increaseSpeakerVolume();
    EXPECT_EQ(applied(), (Events{"spk=100"}));
    EXPECT_EQ(rig.manager->getSpeakerDevice().getVolume(), 100);
    rig.lib->control().waitIdle();
    // The manager reports it itself; the library's echo reports it again.
    Events heard = rig.observer.take();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard[0], "volume spk 100");
    rig.lib->control().clearVolumeCalls();

    // Starts the downward case at 3, where a step of 5 would give -2 and is held at 0. The echo is
    // awaited and the call cleared so that only the step's own call remains.
    rig.manager->setSpeakerVolume(3, "spk");
    rig.lib->control().waitIdle();
    rig.lib->control().clearVolumeCalls();
    rig.manager->decreaseSpeakerVolume();
    EXPECT_EQ(applied(), (Events{"spk=0"}));
    EXPECT_EQ(rig.manager->getSpeakerDevice().getVolume(), 0);
}

TEST_F(Volumes, AStepIsNotLostToALateReportOfAnEarlierOne) {
    rig.start({device("spk", 2, "", "", 50)});
    rig.manager->setSoundsAndAlerts(&rig.sounds);
    settle();
    rig.manager->increaseSpeakerVolume();
    rig.manager->decreaseSpeakerVolume();
    rig.lib->control().clearVolumeCalls();
    // The library's report of the first step arrives only now, after the second.
    rig.manager->onApplicationVolumeChange("spk", 55);
    // The steps went 50, 55, 50, so this one must give 45. Starting from the late report of 55
    // would give 50 and lose a step.
    rig.manager->decreaseSpeakerVolume();
    EXPECT_EQ(applied(), (Events{"spk=45"}));
    rig.lib->control().waitIdle();
    EXPECT_EQ(rig.manager->getSpeakerDevice().getVolume(), 45);
}

TEST_F(Volumes, StepWithoutSelectedSpeakerTouchesNothing) {
    rig.start({});
    rig.manager->setSoundsAndAlerts(&rig.sounds);
    settle();
    capture::startCapture();
    rig.manager->increaseSpeakerVolume();
    // With no speaker the step still counts from 50, giving 55. The log line proves the request
    // got as far as setSpeakerVolume(), so the empty records below are not due to the call being
    // skipped.
    EXPECT_TRUE(capture::captured("setSpeakerVolume() called for volume: 55"));
    capture::stopCapture();
    EXPECT_TRUE(rig.lib->control().volumeCalls().empty());
    EXPECT_TRUE(rig.observer.take().empty());
}

TEST_F(Volumes, LibraryReportsUpdateRowsAndObservers) {
    rig.start({device("spk", 2), device("mic", 1)});
    settle();
    rig.lib->control().reportApplicationVolume("spk", 12);
    rig.lib->control().reportApplicationVolume("mic", 34);
    // The gain must not surface as an application volume: no third event follows and the
    // microphone row stays at 34.
    rig.lib->control().reportInputGain("mic", 99);
    EXPECT_EQ(rig.events(), (Events{"volume spk 12", "volume mic 34"}));
    EXPECT_EQ(rig.manager->getSpeakerDevice().getVolume(), 12);
    EXPECT_EQ(rig.manager->getMicrophoneDevice().getVolume(), 34);

    // Ids the tables do not hold as speaker or microphone.
    capture::startCapture();
    // The level belongs to a shared controller, so it is set back to info below before other tests
    // run.
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_DEBUG);
    rig.manager->onApplicationVolumeChange("AllDevices", 5);
    EXPECT_TRUE(capture::captured("onApplicationVolumeChange getDeviceInfo returned null"));
    rig.lib->control().addDevice(device("cam", 4));
    rig.lib->control().waitIdle();
    rig.manager->onApplicationVolumeChange("cam", 5);
    EXPECT_TRUE(capture::captured("Did not find the device cam"));
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_INFO);
    capture::stopCapture();
    // Drops the camera's add event, so the last check sees only what the repeated report causes.
    rig.observer.take();
    rig.manager->onApplicationVolumeChange("cam", 5);
    EXPECT_TRUE(rig.observer.take().empty());
}

TEST_F(Volumes, EmptyIdIsNeverApplied) {
    rig.start({});
    capture::startCapture();
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_DEBUG);
    EXPECT_EQ(rig.manager->setApplicationVolume(40, ""), 0);
    // Must be checked before the next call, which writes this very text. An empty id returns 0
    // without logging it, while an unknown id is logged and gets an error code.
    EXPECT_FALSE(capture::captured("QZCVolume"));
    EXPECT_EQ(rig.manager->setApplicationVolume(40, "unknown"), dqv::VOLUME_UNKNOWN_DEVICE);
    EXPECT_TRUE(capture::captured("deviceIdentifier: unknownQZCVolume:40"));
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_INFO);
    capture::stopCapture();
}

}  // namespace
