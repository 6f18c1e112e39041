// The proxy over in-process streams: requests, answers on both sending streams,
// notifications and the peak thread.
#include <gtest/gtest.h>

#include "DeviceManagerMessages.pb.h"
#include "DeviceRequests.h"
#include "Fixtures.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"
#include "devicemgr/DeviceManagerProxy.h"

using namespace testutil;
using DeviceManagerVC::DeviceManagerMessage;
namespace capture = Zvf::cantlow::testing;
// Drives the proxy through in-process streams: a test delivers serialized requests on a receiving
// stream or triggers a change in the manager or library, then compares the one-line texts decoded
// from the two sending streams. The fixture's rig holds the manager, the library, the streams and
// the recording observer, and gtest builds a new one for each test. Reading a stream empties it,
// so an expectation covers just what was sent since the previous read. The manager and its streams
// come to life in the rig's start, so settings such as failing streams must be made before it.
typedef std::vector<std::string> Texts;

namespace {

class Proxy : public ::testing::Test {
protected:
    // Declared before the rig, so it is constructed first and destroyed last; the manager inside
    // the rig lives entirely within the folder's lifetime.
    WorkFolder folder;
    Rig rig;

    // Settles at the end so that texts from start-up never show up in a test's first expectation.
    // A test about those very texts has to call the rig directly instead.
    void start(const std::vector<dqv::DeviceProfile>& devices) {
        rig.start(devices, true);
        rig.manager->setSoundsAndAlerts(&rig.sounds);
        settle();
    }
    FakeStream* stream(const std::string& name) { return rig.streams.get(name); }
    // Lets the library's echoes through, then forgets what was sent so far.
    void settle() {
        // The wait must come before the reads: an echo still queued in the library would otherwise
        // arrive after the streams were emptied and turn up in the next expectation.
        rig.lib->control().waitIdle();
        sent("DeviceManagerPull");
        sent("Torlix_DeviceManagerPull");
    }
    // What a sending stream carried, each block decoded to its one-line text.
    Texts sent(const std::string& name) {
        Texts out;
        // With no stream of that name the result is empty, so settle can run in a test where
        // creating a stream failed.
        if (!stream(name)) return out;
        for (const std::string& b : stream(name)->take()) {
            DeviceManagerMessage m;
            m.ParseFromString(b);
            out.push_back(m.ShortDebugString());
        }
        return out;
    }
    // Delivers a request and returns what came out, checking both sending
    // streams carried the same.
    Texts answer(const std::string& bytes, const std::string& on = "DeviceManagerPush") {
        // There is no wait between delivery and reading, so this suits only requests that are
        // answered before deliver returns. A change echoed later by the library would be missed
        // here and leak into the next read.
        stream(on)->deliver(bytes);
        Texts main = sent("DeviceManagerPull");
        // Reading the second stream also empties it, so consecutive calls do not see each other's
        // answers.
        EXPECT_EQ(sent("Torlix_DeviceManagerPull"), main);
        return main;
    }
};

TEST_F(Proxy, CreatesFourStreamsAndReleasesThemInOrder) {
    start({});
    // The receiving streams (dir=1) are created before the sending ones (dir=0), main before
    // Torlix within each pair.
    EXPECT_EQ(rig.streams.created,
              (Texts{"DeviceManagerPush callback dir=1", "Torlix_DeviceManagerPush callback dir=1",
                     "DeviceManagerPull callback dir=0", "Torlix_DeviceManagerPull callback dir=0"}));
    for (const char* name :
         {"DeviceManagerPush", "Torlix_DeviceManagerPush", "DeviceManagerPull", "Torlix_DeviceManagerPull"})
        EXPECT_NE(stream(name)->observer(), nullptr) << name;
    rig.manager->removeObserver(&rig.observer);
    rig.manager->removeVolumeObserver(&rig.observer);
    rig.manager.reset();
    // The release order is not the creation order: the main receiving and sending streams go
    // first, then the Torlix pair.
    EXPECT_EQ(rig.streams.released, (Texts{"DeviceManagerPush", "DeviceManagerPull", "Torlix_DeviceManagerPush",
                                           "Torlix_DeviceManagerPull"}));
    // No stream is released while another one can still call into the proxy.
    EXPECT_TRUE(rig.streams.observedAtRelease.empty());
}

TEST_F(Proxy, StartupAnnouncedOnlyWhenTheMainSendingStreamComesUp) {
    start({});
    stream("DeviceManagerPull")->setAvailable(true);
    EXPECT_EQ(sent("DeviceManagerPull"), (Texts{"type: eStartup"}));
    EXPECT_EQ(sent("Torlix_DeviceManagerPull"), (Texts{"type: eStartup"}));
    // None of these three changes may announce anything: the other sending stream coming up, a
    // receiving stream coming up, and the main sending stream going down. Both sending streams
    // were emptied above, so one extra text on either fails the test.
    stream("Torlix_DeviceManagerPull")->setAvailable(true);
    stream("DeviceManagerPush")->setAvailable(true);
    stream("DeviceManagerPull")->setAvailable(false);
    EXPECT_TRUE(sent("DeviceManagerPull").empty());
    EXPECT_TRUE(sent("Torlix_DeviceManagerPull").empty());
}

// The sending stream's worker may come up before its creator has stored it: the
// state change then names a stream the proxy must already know.
TEST_F(Proxy, StartupAnnouncedWhenTheSendingStreamIsUpAsSoonAsObserved) {
    // Has to be set before start, because the streams are created and observed during it.
    rig.streams.upOnRegister = {"DeviceManagerPull"};
    // Bypasses the fixture's start, whose settle would throw away the first block, the one this
    // test is about.
    rig.start({}, true);
    rig.lib->control().waitIdle();
    const std::vector<std::string> blocks = stream("DeviceManagerPull")->take();
    // An assertion that ends the test, since front on an empty vector is undefined. Only the first
    // block is compared; others may follow it.
    ASSERT_FALSE(blocks.empty());
    DeviceManagerMessage first;
    first.ParseFromString(blocks.front());
    EXPECT_EQ(first.ShortDebugString(), "type: eStartup");
}

TEST_F(Proxy, RequestTable) {
    // Two devices give three list entries, because a speaker is also kept as a ringer: the list
    // answer holds the speaker, the microphone and then the speaker's ringer twin.
    start({device("spk", 2, "Speaker", "HW1"), device("mic", 1, "Mic")});
    const std::string speaker = kSpeakerText, mic = kMicText, ringer = kRingerText, empty = kEmptyText;
    struct Case {
        const char* what;
        // Raw bytes rather than a message, so that a row can also hold an empty block, a type
        // outside the enum or garbage. For those the expected output is empty on both sending
        // streams.
        std::string bytes;
        Texts out;
    } cases[] = {
        {"list", block(request(DeviceManagerVC::eRequestList)),
         {"type: eList " + speaker + " " + mic + " " + ringer}},
        {"record", block(request(DeviceManagerVC::eGetRecord)), {"type: eRecord " + mic}},
        {"playout", block(request(DeviceManagerVC::eGetPlayout)), {"type: ePlayout " + speaker}},
        {"capture without camera", block(request(DeviceManagerVC::eGetCapture)), {"type: eCapture " + empty}},
        {"ring is not handled", block(request(DeviceManagerVC::eRing)), {}},
        {"peak value is not a request", block(request(DeviceManagerVC::ePeakValue)), {}},
        {"list is not a request", block(request(DeviceManagerVC::eList)), {}},
        {"empty block reads as startup", "", {}},
        {"type outside the enum", std::string("\x08\x1e", 2), {}},
        {"garbage", std::string("\xff\xff\xff", 3), {}},
    };
    for (const auto& c : cases) {
        // Each row is delivered twice, once per receiving stream, and the answer may not depend on
        // which one carried it.
        EXPECT_EQ(answer(c.bytes), c.out) << c.what;
        EXPECT_EQ(answer(c.bytes, "Torlix_DeviceManagerPush"), c.out) << c.what << " (torlix)";
    }
    capture::startCapture();
    // The log controller is one instance for the whole process, so the level has to go back to
    // info before the test ends or later tests would run with debug output.
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_DEBUG);
    // The table already shows that this request has no answer; the log line shows that it did
    // reach the proxy and was turned down for its type.
    answer(block(request(DeviceManagerVC::eRing)));
    EXPECT_TRUE(capture::captured("DeviceManagerProxy: Message Type Unknown"));
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_INFO);
    capture::stopCapture();
}

TEST_F(Proxy, ListWithoutDevicesCarriesAllDevices) {
    start({});
    // "All Devices" is the only row the manager lists.
    Texts out = answer(block(request(DeviceManagerVC::eRequestList)));
    // Ends the test on a wrong count, because the next line indexes the first text.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("id: \"AllDevices\""), std::string::npos);
}

TEST_F(Proxy, SetDeviceByTypeBits) {
    start({device("spk", 2), device("spk2", 2), device("mic", 1), device("mic2", 1), device("cam", 4),
           device("cam2", 4)});
    struct Case {
        const char* what;
        DeviceManagerMessage message;
        // Selections expected after the row, carried over from row to row, so the order of the
        // rows matters. The start is spk2, mic2, cam2 and ringer spk2, the last device of each
        // kind. Type 3 (1+2) moves the speaker to spk and leaves mic2 alone; type 5 (1+4) moves
        // the camera to cam and leaves the microphone; type 8 moves just the ringer. A message
        // with no device or with two changes nothing.
        std::string speaker, microphone, camera, ringer;
    } cases[] = {
        {"no device", request(DeviceManagerVC::eSetDevice), "spk2", "mic2", "cam2", "spk2"},
        {"two devices", withDevice(withDevice(request(DeviceManagerVC::eSetDevice), "spk", 2), "mic", 1), "spk2",
         "mic2", "cam2", "spk2"},
        {"audio selects the speaker only", withDevice(request(DeviceManagerVC::eSetDevice), "spk", 3), "spk", "mic2",
         "cam2", "spk2"},
        {"microphone", withDevice(request(DeviceManagerVC::eSetDevice), "mic", 1), "spk", "mic", "cam2", "spk2"},
        {"camera with microphone selects the camera", withDevice(request(DeviceManagerVC::eSetDevice), "cam", 5),
         "spk", "mic", "cam", "spk2"},
        {"ringer", withDevice(request(DeviceManagerVC::eSetDevice), "spk", 8), "spk", "mic", "cam", "spk"},
        {"none selects nothing", withDevice(request(DeviceManagerVC::eSetDevice), "mic2", 0), "spk", "mic", "cam",
         "spk"},
    };
    for (const auto& c : cases) {
        // Captured separately for each row, so that the check below looks at the log of its own
        // request.
        capture::startCapture();
        stream("DeviceManagerPush")->deliver(block(c.message));
        EXPECT_EQ(rig.manager->getSpeakerDevice().getId(), c.speaker) << c.what;
        EXPECT_EQ(rig.manager->getMicrophoneDevice().getId(), c.microphone) << c.what;
        EXPECT_EQ(rig.manager->getCameraDevice().getId(), c.camera) << c.what;
        EXPECT_EQ(rig.manager->getRingerDevice().getId(), c.ringer) << c.what;
        if (std::string(c.what) == "none selects nothing") {
            // The request carries type 0 while the logged number is 3, so the log does not show
            // the value that came over the stream.
            EXPECT_TRUE(capture::captured("Trying to set an invalid type of device 3"));
        }
        capture::stopCapture();
    }
    // A selection goes out as the manager reports it.
    settle();
    stream("Torlix_DeviceManagerPush")->deliver(block(withDevice(request(DeviceManagerVC::eSetDevice), "cam2", 4)));
    Texts out = sent("DeviceManagerPull");
    // At this point cam is selected, so choosing cam2 gives three texts: cam cleared, cam2 set,
    // cam2 selected. A camera adds no volume text. The types are compared as prefixes, since the
    // device fields follow them.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].rfind("type: eChangeDevice", 0), 0u);
    EXPECT_EQ(out[2].rfind("type: eDeviceSelected", 0), 0u);
    EXPECT_NE(out[2].find("id: \"cam2\""), std::string::npos);
}

TEST_F(Proxy, VolumeRequests) {
    start({device("spk", 2), device("mic", 1)});
    struct Case {
        const char* what;
        DeviceManagerMessage message;
        // Volumes after the row, carried from row to row. Both ends of the range, 100 and 0, are
        // accepted; 101 and -1 leave the speaker at 100. The 10 sent without a device leaves the
        // microphone at 50, and the ringer's 200 touches neither column.
        int speaker, microphone;
        // Null means that the row makes no claim about the log, not that the log must be empty.
        const char* error;
    } cases[] = {
        {"speaker 100", withDevice(withVolume(request(DeviceManagerVC::eSetSpeakVolume), 100), "spk", 2), 100, 50,
         nullptr},
        {"speaker 101", withDevice(withVolume(request(DeviceManagerVC::eSetSpeakVolume), 101), "spk", 2), 100, 50,
         "DeviceManagerProxy: eSetSpeakVolume: not supported value for volume: 101"},
        {"speaker -1", withDevice(withVolume(request(DeviceManagerVC::eSetSpeakVolume), -1), "spk", 2), 100, 50,
         "DeviceManagerProxy: eSetSpeakVolume: not supported value for volume: -1"},
        {"microphone without device", withVolume(request(DeviceManagerVC::eSetMicVolume), 10), 100, 50, nullptr},
        {"microphone 0", withDevice(withVolume(request(DeviceManagerVC::eSetMicVolume), 0), "mic", 1), 100, 0, nullptr},
        {"ringer 200", withDevice(withVolume(request(DeviceManagerVC::eSetRingVolume), 200), "spk", 8), 100, 0,
         "DeviceManagerProxy: eSetRingVolume: not supported value for volume: 200"},
    };
    for (const auto& c : cases) {
        capture::startCapture();
        stream("DeviceManagerPush")->deliver(block(c.message));
        // The library may still be echoing the new volume; waiting keeps a late echo out of the
        // checks and out of the next row.
        rig.lib->control().waitIdle();
        EXPECT_EQ(rig.manager->getSpeakerDevice().getVolume(), c.speaker) << c.what;
        EXPECT_EQ(rig.manager->getMicrophoneDevice().getVolume(), c.microphone) << c.what;
        if (c.error) {
            EXPECT_TRUE(capture::captured(c.error)) << c.what;
        }
        capture::stopCapture();
    }
    // Takes the sounds away again: a ringer volume must be stored in the ringer table even when
    // nobody is registered to play the ring.
    rig.manager->setSoundsAndAlerts(nullptr);
    stream("DeviceManagerPush")->deliver(block(withDevice(withVolume(request(DeviceManagerVC::eSetRingVolume), 30), "spk", 8)));
    EXPECT_EQ(rig.manager->getRingerDevices().at("spk").descriptor.getVolume(), 30);
}

TEST_F(Proxy, TestSoundRequests) {
    start({});
    DeviceManagerMessage play = request(DeviceManagerVC::ePlayTestSound);
    play.set_playtestsound(true);
    EXPECT_TRUE(answer(block(play)).empty());
    // Here the flag is left unset, which counts as false and therefore as a stop. The two requests
    // together give one play and one stop, and neither is answered.
    EXPECT_TRUE(answer(block(request(DeviceManagerVC::ePlayTestSound))).empty());
    EXPECT_EQ(rig.sounds.plays, 1);
    EXPECT_EQ(rig.sounds.stops, 1);
    // The end of the sound comes from the manager, not from a request, and goes out under the same
    // type with an explicit false.
    rig.manager->notifyTestSoundFinished();
    EXPECT_EQ(sent("DeviceManagerPull"), (Texts{"type: ePlayTestSound playTestSound: false"}));
}

TEST_F(Proxy, Notifications) {
    start({device("spk", 2), device("mic", 1)});
    // The pointer comes from the manager and is used only while the manager exists.
    DeviceManagerProxy* proxy = rig.manager->getDeviceManagerProxy();
    struct Case {
        const char* what;
        // Rows act through the manager, through the library, or on the proxy itself with a device
        // the manager does not hold. A volume's message type follows the device type: 2 gives
        // eSetSpeakVolume, 1 eSetMicVolume and 8 eSetRingVolume, while 3 matches none of them and
        // sends nothing.
        std::function<void()> act;
        // Type 15 has no name in the enum, so protobuf prints it as an unknown field by number,
        // "3: 15", after the named fields.
        Texts out;
    } cases[] = {
        {"bucket selection", [&] { rig.manager->setAudioDevice(2); }, {"type: eChangeBucket devices { bucketType: eHandsFree }"}},
        {"speaker volume", [&] { proxy->onApplicationVolumeChange(DeviceDescriptor("", "x", "", 2, 0, 0), 7); },
         {"type: eSetSpeakVolume volume: 7"}},
        {"microphone volume", [&] { proxy->onApplicationVolumeChange(DeviceDescriptor("", "x", "", 1, 0, 0), 8); },
         {"type: eSetMicVolume volume: 8"}},
        {"ringer volume", [&] { proxy->onApplicationVolumeChange(DeviceDescriptor("", "x", "", 8, 0, 0), 9); },
         {"type: eSetRingVolume volume: 9"}},
        {"combined device volume", [&] { proxy->onApplicationVolumeChange(DeviceDescriptor("", "x", "", 3, 0, 0), 9); }, {}},
        {"bucket change", [&] { proxy->onBucketChanged(1, DeviceDescriptor()); }, {}},
        {"device with all bits", [&] { proxy->onDeviceAdded(DeviceDescriptor("All", "a", "h", 15, 0, 0)); },
         {"type: eAddDevice devices { name: \"All\" id: \"a\" bucketType: eNoBucket bucketSelected: false "
          "deviceSelected: false hwId: \"h\" 3: 15 }"}},
        {"removal", [&] { rig.lib->control().removeDevice("mic"); rig.lib->control().waitIdle(); },
         {"type: eRemoveDevice devices { name: \"Device mic\" id: \"mic\" type: eMic bucketType: eHeadSets "
          "bucketSelected: false deviceSelected: false hwId: \"\" }"}},
    };
    for (const auto& c : cases) {
        // There is no wait after the action, so a row that goes through the library's queue, such
        // as the removal, has to wait inside its own function.
        c.act();
        EXPECT_EQ(sent("DeviceManagerPull"), c.out) << c.what;
        EXPECT_EQ(sent("Torlix_DeviceManagerPull"), c.out) << c.what;
    }
}

TEST_F(Proxy, MissingOrFailingStreams) {
    // One stream of each pair fails, which leaves the main receiving and the Torlix sending
    // stream. A request and its answer must still get through on those two.
    rig.streams.failing = {"DeviceManagerPull", "Torlix_DeviceManagerPush"};
    capture::startCapture();
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_DEBUG);
    // Runs inside the capture because the streams are created, and their failures logged, during
    // start.
    start({device("mic", 1)});
    EXPECT_TRUE(capture::captured("Failed to create sending stream."));
    EXPECT_TRUE(capture::captured("Failed to create torlix receiving stream."));
    stream("DeviceManagerPush")->deliver(block(request(DeviceManagerVC::eGetRecord)));
    EXPECT_EQ(sent("Torlix_DeviceManagerPull").size(), 1u);

    // Now the last working sending stream is down too. The next request is still handled, and the
    // failed send shows up in the log with its result instead of as a text.
    stream("Torlix_DeviceManagerPull")->setAvailable(false);
    stream("DeviceManagerPush")->deliver(block(request(DeviceManagerVC::eGetRecord)));
    EXPECT_TRUE(capture::captured("Message Sending to Torlix not okay: 8"));
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_INFO);
    capture::stopCapture();
}

TEST_F(Proxy, RefusesMalformedCallsFromTheStream) {
    start({});
    // Calls the observer directly, because deliver takes a string and cannot express a null
    // pointer or a negative length.
    stream("DeviceManagerPush")->observer()->OnStreamMessageReceived(stream("DeviceManagerPush"), nullptr, 5);
    // A length of -3 would become a huge size once converted to an unsigned type, so it must be
    // refused before any data is read.
    stream("DeviceManagerPush")->observer()->OnStreamMessageReceived(stream("DeviceManagerPush"), "x", -3);
    EXPECT_TRUE(sent("DeviceManagerPull").empty());
}

// Picks the peak values out of a mix of texts, in order. The 8 is the length of "volume: ", so
// "type: ePeakValue volume: 40" gives 40. A peak text must carry a volume: without one, stoi would
// find no number and throw.
std::vector<int> peakValues(const Texts& texts) {
    std::vector<int> v;
    for (const auto& t : texts) {
        if (t.rfind("type: ePeakValue", 0) == 0) v.push_back(std::stoi(t.substr(t.find("volume: ") + 8)));
    }
    return v;
}

TEST_F(Proxy, PeakThreadSendsReadingsThatMoved) {
    // The last microphone is the one selected at start-up and the meter runs on the selected one,
    // which is why the levels below are set for mic2.
    start({device("mic", 1), device("mic2", 1), device("spk", 2)});
    // 40 is sent (from 0); -1 leaves 40 as the last reading, so 42 stays within
    // 40/20; 100 moves; the repeated 100 does not.
    rig.lib->control().setPeakLevels("mic2", {0.40f, -1.0f, 0.42f, 1.0f});
    DeviceManagerMessage on = request(DeviceManagerVC::ePeakRequest);
    on.set_peakrequst(true);
    capture::startCapture();
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_DEBUG);
    stream("DeviceManagerPush")->deliver(block(on));
    stream("Torlix_DeviceManagerPush")->deliver(block(on));  // a second start changes nothing
    EXPECT_TRUE(rig.manager->getDeviceManagerProxy()->peaksWanted());
    // The wish for peaks is set by the time deliver returns, but the meter is started by the peak
    // thread, so this has to be polled.
    EXPECT_TRUE(eventually([&] { return rig.lib->control().isPeakMeterRunning("mic2"); }));

    Texts collected;
    EXPECT_TRUE(eventually([&] {
        // Every poll adds to the collection, because reading empties the stream and a value seen
        // in a failed round would otherwise be lost.
        for (const auto& t : sent("DeviceManagerPull")) collected.push_back(t);
        return peakValues(collected).size() >= 2;
    }));
    // Two values have ended the wait above; the extra time gives the thread the chance to send one
    // too many, such as a 42 or a second 100.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& t : sent("DeviceManagerPull")) collected.push_back(t);
    EXPECT_EQ(peakValues(collected), (std::vector<int>{40, 100}));

    // Selecting a speaker sends only the selection; a microphone moves the meter.
    rig.manager->setSpeakerDevice("spk");
    rig.manager->setMicrophoneDevice("mic");
    // Checked without polling: the meter must be on the new microphone by the time the selection
    // returns.
    EXPECT_TRUE(rig.lib->control().isPeakMeterRunning("mic"));

    DeviceManagerMessage off = request(DeviceManagerVC::ePeakRequest);
    stream("DeviceManagerPush")->deliver(block(off));
    EXPECT_FALSE(rig.manager->getDeviceManagerProxy()->peaksWanted());
    // Switching off is complete when deliver returns, again without polling.
    EXPECT_FALSE(rig.lib->control().isPeakMeterRunning("mic"));
    stream("DeviceManagerPush")->deliver(block(off));  // nothing running: nothing happens
    // The capture spans both start requests and the change of microphone, so a count of one shows
    // that neither of the later steps started another thread.
    int started = 0;
    for (const auto& e : capture::capturedEntries())
        if (e.text == "DeviceManagerProxy: Sending peak thread started.") ++started;
    EXPECT_EQ(started, 1);
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_INFO);
    capture::stopCapture();
}

TEST_F(Proxy, PeakLevelScaling) {
    start({device("mic", 1)});
    rig.lib->control().setPeakLevels("mic", {0.371f});
    DeviceManagerMessage on = request(DeviceManagerVC::ePeakRequest);
    on.set_peakrequst(true);
    stream("DeviceManagerPush")->deliver(block(on));
    Texts collected;
    EXPECT_TRUE(eventually([&] {
        for (const auto& t : sent("DeviceManagerPull")) collected.push_back(t);
        return !peakValues(collected).empty();
    }));
    // 0.371 times 100 is 37.1 and goes out as 37.
    EXPECT_EQ(peakValues(collected).front(), 37);
    // Teardown stops the running peak thread, which stops the library's meter.
    rig.manager->setSoundsAndAlerts(nullptr);
    rig.manager->removeObserver(&rig.observer);
    rig.manager->removeVolumeObserver(&rig.observer);
    rig.manager.reset();
    EXPECT_FALSE(rig.lib->control().isPeakMeterRunning("mic"));
}

// The hosted client's meter shows 0..100: readings beyond full scale or below
// silence are held at the ends, and a steady 0 is not sent again.
TEST_F(Proxy, PeakReadingsAreClampedToTheMetersRange) {
    start({device("mic", 1)});
    // The readings scale to 150, 50 and -50 and go out as 100, 50 and 0. Unlike the -1.0 in
    // PeakThreadSendsReadingsThatMoved, which sends nothing, -0.5 counts as a reading.
    rig.lib->control().setPeakLevels("mic", {1.5f, 0.5f, -0.5f});
    DeviceManagerMessage on = request(DeviceManagerVC::ePeakRequest);
    on.set_peakrequst(true);
    stream("DeviceManagerPush")->deliver(block(on));
    Texts collected;
    EXPECT_TRUE(eventually([&] {
        for (const auto& t : sent("DeviceManagerPull")) collected.push_back(t);
        return peakValues(collected).size() >= 3;
    }));
    // Several more rounds of the repeated -0.5.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    for (const auto& t : sent("DeviceManagerPull")) collected.push_back(t);
    EXPECT_EQ(peakValues(collected), (std::vector<int>{100, 50, 0}));
}

// A device type the enum does not name goes out with its bits and in field order,
// without tripping the generated setter's check in a build with assertions.
TEST_F(Proxy, MultiBitTypeKeepsTheWireLayout) {
    DeviceManagerVC::Device written;
    // Called on the class, so no started manager is needed.
    DeviceManagerProxy::fillDevice(DeviceDescriptor("N", "i", "h", 15, 3, 0), &written);
    std::string bytes;
    written.SerializePartialToString(&bytes);
    // The length is given because the bytes contain zeros, at which a plain C string would end. N,
    // i and h are not hex digits and so end the escape before them; a name starting with a to f
    // would be swallowed by it.
    const std::string expected("\x0a\x01N\x12\x01i\x18\x0f\x20\x03\x28\x00\x30\x00\x3a\x01h", 17);
    EXPECT_EQ(bytes, expected);
    DeviceManagerVC::Device plain;
    DeviceManagerProxy::fillDevice(DeviceDescriptor("N", "i", "h", 5, 3, 0), &plain);
    // Serializing replaces the old contents of the string. This device differs from the first only
    // in its type, 5 instead of 15, so just that one byte may differ.
    plain.SerializePartialToString(&bytes);
    EXPECT_EQ(bytes, std::string("\x0a\x01N\x12\x01i\x18\x05\x20\x03\x28\x00\x30\x00\x3a\x01h", 17));
}

}  // namespace
