// Selection of devices by id and by hardware identifier, and bucket selection.
#include <gtest/gtest.h>

#include "Fixtures.h"
#include "cantlow/Capture.h"

using namespace testutil;
namespace capture = Zvf::cantlow::testing;
// Follows a selection from the call into the manager to the events it raises: the old device is
// cleared, the new one set and announced, its volume reported, and the broker told. The tests
// cover lookup by id and by hardware identifier, ringers, buckets and the tables behind them.
// Start-up already selects the last device of each kind, so most expected sequences depend on the
// order in which devices are given. Reading the observer or the broker empties its record, and
// changes made through the library need rig.events() before the next expectation.
typedef std::vector<std::string> Events;

namespace {

class Selection : public ::testing::Test {
protected:
    WorkFolder folder;
    Rig rig;
};

TEST_F(Selection, SequencesRaiseChangedThenSelected) {
    rig.start({device("A", 2, "", "", 40), device("B", 2, "", "", 60)});
    // B was selected at start-up; choosing A unselects B first.
    EXPECT_TRUE(rig.manager->setSpeakerDevice("A"));
    // The volume event comes last and carries the volume the library reported for the chosen
    // device, 40 for A.
    EXPECT_EQ(rig.observer.take(), (Events{"changed B sel=0", "changed A sel=1", "selected A sel=1", "volume A 40"}));
    EXPECT_EQ(rig.broker.take(), (Events{"speaker A"}));

    // The already selected device: cleared, set, selected, and the broker is told again.
    EXPECT_TRUE(rig.manager->setSpeakerDevice("A"));
    EXPECT_EQ(rig.observer.take(), (Events{"changed A sel=0", "changed A sel=1", "selected A sel=1", "volume A 40"}));
    EXPECT_EQ(rig.broker.take(), (Events{"speaker A"}));

    // Unknown id: nothing changes.
    EXPECT_FALSE(rig.manager->setSpeakerDevice("nope"));
    EXPECT_TRUE(rig.observer.take().empty());
    EXPECT_EQ(rig.manager->getSpeakerDevice().getId(), "A");
}

TEST_F(Selection, FirstSelectionRaisesOnlySelected) {
    // Devices that arrive after an empty start are not selected by themselves, so there is no
    // earlier selection to clear and no "changed" event below.
    rig.start({});
    rig.lib->control().addDevice(device("mic", 1, "", "", 25));
    rig.lib->control().addDevice(device("cam", 4));
    rig.events();
    EXPECT_TRUE(rig.manager->setMicrophoneDevice("mic"));
    EXPECT_EQ(rig.observer.take(), (Events{"selected mic sel=1", "volume mic 25"}));
    EXPECT_TRUE(rig.manager->setCameraDevice("cam"));
    // A camera has no volume event, unlike the microphone above.
    EXPECT_EQ(rig.observer.take(), (Events{"selected cam sel=1"}));
    EXPECT_EQ(rig.broker.take(), (Events{"microphone mic", "camera cam"}));
}

TEST_F(Selection, UnpluggedPreviousSelectionIsSkipped) {
    rig.start({device("A", 2), device("B", 2)});
    rig.lib->control().removeDevice("B");
    rig.events();
    EXPECT_EQ(rig.manager->getSpeakerDevice().getId(), "");
    EXPECT_TRUE(rig.manager->setSpeakerDevice("A"));
    // Not the same as a first selection: B's id was still the selected one, so A is reported as
    // changed, but B is gone from the table and gets no "changed B sel=0".
    EXPECT_EQ(rig.observer.take(), (Events{"changed A sel=1", "selected A sel=1", "volume A 50"}));
}

TEST_F(Selection, RingerAllDevicesIsSelectableWithoutBrokerCall) {
    // Starting without a speaker creates the "All Devices" ringer, and it stays when a real
    // speaker arrives later.
    rig.start({});
    rig.lib->control().addDevice(device("spk", 2));
    rig.events();
    EXPECT_TRUE(rig.manager->setRingerDevice("AllDevices"));
    EXPECT_EQ(rig.observer.take(), (Events{"selected AllDevices sel=1", "volume AllDevices 50"}));
    // Selecting a ringer is not passed on to the broker, in contrast to speakers, microphones and
    // cameras.
    EXPECT_TRUE(rig.broker.take().empty());
    EXPECT_EQ(rig.manager->getRingerDevice().getName(), "All Devices");
    EXPECT_TRUE(rig.manager->setDevice("spk", 8));
    EXPECT_EQ(rig.manager->getRingerDevice().getId(), "spk");
}

struct KeyCase {
    const char* what;
    std::string text;
    int type;
    // The expected return value. When it is false, the loop does not compare the id column.
    bool selected;
    std::string id;  // the selected id afterwards
};

TEST_F(Selection, SetDeviceFindsDevicesByHardwareIdentifier) {
    // Shared by a speaker and a microphone, so the type passed to setDevice decides which of the
    // two is found.
    const std::string hw = "USB\\VID_0B0E&PID_0412&MI_00\\7&2A1B&0&0000";
    rig.start({device("spk-usb", 2, "Headset", hw), device("spk-other", 2, "Other", "HDAUDIO\\FUNC_01&VEN_10EC"),
               device("mic-usb", 1, "Headset Mic", hw), device("plain", 1, "Plain")});
    // Both USB identifiers reduce to USB\VID_0B0E&PID_0412, one cut at its second '&' and one at
    // the backslash, so a different tail still finds the device. The device path shows that case
    // does not matter.
    const KeyCase cases[] = {
        {"lower-case device path", "\\\\?\\swd#mmdevapi#{0.0.0.00000000}.{x}#usb\\vid_0b0e&pid_0412&mi_00", 2, true,
         "spk-usb"},
        {"USB identifier cut at its second '&'", "USB\\VID_0B0E&PID_0412&MI_00\\8&FFFF&0&0000", 2, true, "spk-usb"},
        {"USB identifier cut at a backslash", "USB\\VID_0B0E&PID_0412\\9", 1, true, "mic-usb"},
        {"USB text without '&' is an id", "USB-nothing", 2, false, "spk-usb"},
        {"key not in that kind's table", "vid_dead&pid_beef&", 2, false, "spk-usb"},
        {"plain id", "spk-other", 2, true, "spk-other"},
        {"plain microphone id", "plain", 1, true, "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rig.manager->setDevice(c.text, c.type), c.selected) << c.what;
        std::string now = c.type == 2 ? rig.manager->getSpeakerDevice().getId() : rig.manager->getMicrophoneDevice().getId();
        if (c.selected) {
            EXPECT_EQ(now, c.id) << c.what;
        }
        // Puts the selection back on the USB device, so that every later row starts from the same
        // state.
        if (c.type == 1) rig.manager->setMicrophoneDevice("mic-usb");
        if (c.type == 2) rig.manager->setSpeakerDevice("spk-usb");
    }
}

TEST_F(Selection, SetDeviceRefusesOtherTypes) {
    rig.start({device("spk", 2)});
    capture::startCapture();
    // Only the single kinds 1, 2, 4 and 8 are accepted. Combinations such as 3 and 5 are refused
    // here, although a request with such a type selects one device when it comes through the
    // proxy.
    for (int type : {0, 3, 5, 15, 16, -1}) {
        EXPECT_FALSE(rig.manager->setDevice("spk", type)) << type;
        EXPECT_TRUE(capture::captured("Trying to set an invalid type of device " + std::to_string(type))) << type;
    }
    capture::stopCapture();
    EXPECT_TRUE(rig.observer.take().empty());
}

TEST_F(Selection, RingerKeySearchPassesOverAllDevices) {
    rig.start({});
    // A speaker gets a ringer twin with the same id, and that twin is what the search below
    // returns.
    rig.lib->control().addDevice(device("ring", 2, "R", "USB\\VID_1111&PID_2222&MI_00"));
    rig.events();
    // "All Devices" has no library device, so the search skips it and finds the twin.
    EXPECT_TRUE(rig.manager->setDevice("USB\\VID_1111&PID_2222&MI_00", 8));
    EXPECT_EQ(rig.manager->getRingerDevice().getId(), "ring");
}

TEST_F(Selection, BucketSelectionOnlyReachesObservers) {
    rig.start({device("spk", 2)});
    EXPECT_TRUE(rig.manager->setAudioDevice(2));
    // The number is handed on as it is; no device is selected and the broker hears nothing.
    EXPECT_EQ(rig.observer.take(), (Events{"bucket 2"}));
    EXPECT_EQ(rig.manager->getSpeakerDevice().getId(), "spk");
    EXPECT_TRUE(rig.broker.take().empty());
}

TEST_F(Selection, TableOperations) {
    // Library type 9 is unknown and converts to 0, which puts the dock in the table of other
    // devices.
    rig.start({device("spk", 2), device("mic", 1), device("dock", 9, "Dock", "USB\\VID_AAAA&PID_BBBB&MI_01\\x")});
    rig.manager->setBucketSelected("spk", true);
    EXPECT_TRUE(rig.manager->getSpeakerDevice().getBucketSelected());
    rig.manager->deselectSpeaker("spk");
    // Deselecting clears the flag on the entry only, and neither this nor the bucket flag raises
    // an event.
    EXPECT_FALSE(rig.manager->getSpeakerDevice().getDeviceSelected());
    EXPECT_EQ(rig.manager->getSpeakerDevice().getId(), "spk");  // the id stays selected
    EXPECT_TRUE(rig.observer.take().empty());

    rig.manager->notifyDeviceChanged("mic", 1);
    rig.manager->notifyDeviceChanged("mic", 2);
    rig.manager->notifyDeviceChanged("mic", 3);
    // Three calls, one event: type 1 finds the microphone, type 2 looks among the speakers, where
    // there is no such id, and 3 names no table. It shows sel=1 because the microphone was
    // selected at start-up.
    EXPECT_EQ(rig.observer.take(), (Events{"changed mic sel=1"}));

    EXPECT_EQ(rig.manager->getOtherDeviceHardwareId("dock"), "USB\\VID_AAAA&PID_BBBB&MI_01\\x");
    // MI_07 finds the dock with MI_01, because the comparison ends before the second '&'.
    EXPECT_EQ(rig.manager->findOtherDeviceByHardwareId("USB\\VID_AAAA&PID_BBBB&MI_07"), "dock");
    // Without an '&' there is no vendor and product pair to compare, so nothing is found.
    EXPECT_EQ(rig.manager->findOtherDeviceByHardwareId("USB\\VID_AAAA"), "");
    EXPECT_EQ(rig.manager->findOtherDeviceByHardwareId("USB\\VID_CCCC&PID_BBBB"), "");
}

}  // namespace
