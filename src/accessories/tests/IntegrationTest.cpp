// The accessories integration with the real broker, the real accessories manager
// and the recording headset plug-in, registered for qzc in a scratch registry.
// Buttons are pressed through the call-control table the plug-in was given.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "AccessoriesIntegration.h"
#include "BrokerFixtures.h"
#include "devicemgr/DeviceManager.h"
#include "fennick/AccessoryPluginAPI.h"
#include "win32/Registry.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"

using namespace brokertest;
using namespace NorvelParvoVC;
namespace capture = Zvf::cantlow::testing;

namespace {

// The recording plug-in as loaded by the manager (never loaded by the test itself).
struct Recorder {
    static void* handle() { return ::dlopen(RECORDER_PLUGIN, RTLD_NOW | RTLD_NOLOAD); }
    static bool loaded() {
        void* h = handle();
        if (h) ::dlclose(h);
        return h != nullptr;
    }
    static std::vector<std::string> journal() {
        std::vector<std::string> out;
        void* h = handle();
        if (!h) return out;
        if (auto fn = reinterpret_cast<char* (*)()>(::dlsym(h, "recorder_journal"))) {
            char* text = fn();
            std::istringstream in(text ? text : "");
            for (std::string line; std::getline(in, line);) out.push_back(line);
            std::free(text);
        }
        ::dlclose(h);
        return out;
    }
    static void clear() {
        void* h = handle();
        if (!h) return;
        if (auto fn = reinterpret_cast<void (*)()>(::dlsym(h, "recorder_clear"))) fn();
        ::dlclose(h);
    }
    static const Accessory_CallControlAPI_v1_0_t* buttons() {
        void* h = handle();
        if (!h) return nullptr;
        auto fn = reinterpret_cast<const Accessory_CallControlAPI_v1_0_t* (*)()>(::dlsym(h, "recorder_call_control"));
        ::dlclose(h);  // the manager keeps it loaded
        return fn ? fn() : nullptr;
    }
    static bool heard(const std::string& prefix) {
        for (const std::string& l : journal())
            if (l.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }
    static bool waitHeard(const std::string& prefix) { return waitFor([&] { return heard(prefix); }); }
};

// The headset's speaker and microphone share its hardware id, by which the
// manager names the headset.
const char* const kHeadset = "USB\\VID_HS&PID_01";

dqv::DeviceProfile device(const std::string& id, int type, const std::string& name, const std::string& hw = "") {
    dqv::DeviceProfile p;
    p.id = id;
    p.name = name;
    p.hardwareId = hw.empty() ? "PCI\\" + id : hw;
    p.type = type;
    return p;
}

// Remembers, at each speaker selection, whether a call was already connected.
struct SelectionWatch : DeviceManager_Observer {
    tolq::qzc::QzCCBroker* broker;
    std::mutex m;
    std::vector<std::string> seen;
    explicit SelectionWatch(tolq::qzc::QzCCBroker* b) : broker(b) {}
    void onDeviceAdded(const DeviceDescriptor&) override {}
    void onDeviceChanged(const DeviceDescriptor&) override {}
    void onDeviceRemoved(const DeviceDescriptor&) override {}
    void onBucketChanged(int, const DeviceDescriptor&) override {}
    void onBucketSelected(int bucket) override {
        std::lock_guard<std::mutex> g(m);
        seen.push_back("bucket " + std::to_string(bucket));
    }
    void onDeviceSelected(const DeviceDescriptor& d) override {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(d.getId() + "/" + std::to_string(d.getType()) + (broker->getConnectedCall() ? " connected" : " idle"));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m);
        auto out = seen;
        seen.clear();
        return out;
    }
};

class AccessoriesIntegrationTest : public BrokerTest {
protected:
    std::string registry;

    void writeConfig() override {
        folder->write("norvel.conf", "[AudioDeviceCategories]\nHandsFree=Laptop\n");
        registry = folder->path() + "/registry";
        const std::string key = registry + "/HKLM/64/SOFTWARE/Norvel Systems, Inc./Orvaine/Tolq Accessories/Recorder";
        std::system(("mkdir -p '" + key + "'").c_str());
        std::ofstream(key + "/@.sz") << RECORDER_PLUGIN;
        win32::setRegistryRoot(registry);
    }
    void SetUp() override {
        BrokerTest::SetUp();
        auto lib = broker->getDeviceLibrary();
        lib->control().addDevice(device("laptop-spk", dqv::DEVICE_PLAYOUT, "Laptop Speaker"));
        lib->control().addDevice(device("laptop-mic", dqv::DEVICE_RECORD, "Laptop Microphone"));
        lib->control().addDevice(device("hs-spk", dqv::DEVICE_PLAYOUT, "Speakers (Headset H1)", kHeadset));
        lib->control().addDevice(device("hs-mic", dqv::DEVICE_RECORD, "Microphone (Headset H1)", kHeadset));
        lib->control().addDevice(device("cam", dqv::DEVICE_CAPTURE, "Desk Camera"));
        lib->control().waitIdle();
        makeComponent();
        channelUp();
    }
    void TearDown() override {
        // The call-control stand-in does not wait for a delivery in flight when an
        // observer is removed: let its queue drain before the manager goes.
        if (manager) mrw::control::waitForEvents(manager);
        AccessoriesIntegration::deleteInstance();
        BrokerTest::TearDown();
        win32::setRegistryRoot("");
    }
    DeviceManager* devices() { return broker->getDeviceManager(); }
    // The hosted client's start-up notice, which starts the integration.
    void hostedClientSpeaks() {
        QZCCMessage m;
        m.set_type(UC_CLIENT_STARTUP);
        m.mutable_ucclientstartup()->set_ucclientname("torlix");
        m.mutable_ucclientstartup()->set_version("2.1");
        clientStream()->deliver(encode(m));
    }
    // Started, the plug-in loaded and told the active device.
    void start() {
        hostedClientSpeaks();
        ASSERT_TRUE(AccessoriesIntegration::exists());
        ASSERT_TRUE(Recorder::waitHeard("onActiveDeviceChanged")) << "plug-in not loaded or not told";
    }
};

}  // namespace

TEST_F(AccessoriesIntegrationTest, OneInstanceOneThreadOneProviderForManyMessages) {
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_TRACE);
    capture::startCapture();
    start();
    AccessoriesIntegration* first = AccessoriesIntegration::getInstance(manager, broker.get());
    std::vector<AccessoriesIntegration*> got(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = AccessoriesIntegration::getInstance(manager, broker.get()); });
    for (auto& t : threads) t.join();
    hostedClientSpeaks();
    for (auto* p : got) EXPECT_EQ(first, p);
    EXPECT_EQ(zvf::accessory::AccessoryProvider::getInstance(manager), first->provider());
    // One AccMgr thread loaded the plug-ins once.
    const auto entries = capture::capturedEntries();
    EXPECT_EQ(1, std::count_if(entries.begin(), entries.end(), [](const capture::Entry& e) {
                  return e.text.find("Number of plug-ins loaded and initialized") != std::string::npos;
              }));
    EXPECT_EQ(1, std::count_if(entries.begin(), entries.end(), [](const capture::Entry& e) {
                  return e.text.find("Starting AccMgr thread - run().") != std::string::npos;
              }));
    capture::stopCapture();
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_INFO);

    // Deleted when the call server connection goes, made again by the next message,
    // with freshly loaded plug-ins.
    AccessoriesIntegration::deleteInstance();
    EXPECT_FALSE(AccessoriesIntegration::exists());
    EXPECT_FALSE(Recorder::loaded());
    start();
    EXPECT_TRUE(Recorder::loaded());
}

// Deleted at once after creation, while the AccMgr thread may still be loading the
// plug-ins, and while stream threads keep asking for the instance: every thread
// is stopped and joined, every plug-in unloaded.
TEST_F(AccessoriesIntegrationTest, CreationAndDeletionRaceCleanly) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> askers;
    for (int i = 0; i < 2; ++i)
        askers.emplace_back([&] {
            while (!stop) AccessoriesIntegration::getInstance(manager, broker.get());
        });
    for (int round = 0; round < 10; ++round) {
        AccessoriesIntegration::getInstance(manager, broker.get());
        AccessoriesIntegration::deleteInstance();
    }
    stop = true;
    for (auto& t : askers) t.join();
    AccessoriesIntegration::deleteInstance();
    EXPECT_FALSE(AccessoriesIntegration::exists());
    EXPECT_FALSE(Recorder::loaded());
    start();
}

// The provider may outlive the integration while another thread still holds it (a
// device or locale notice in flight): headset buttons meanwhile reach no controller
// of the integration that is gone.
TEST_F(AccessoriesIntegrationTest, ButtonsAfterTheIntegrationWentReachNoController) {
    CallServer server;
    registerWithServer(server);
    start();
    std::shared_ptr<zvf::accessory::AccessoryProvider> held =
        AccessoriesIntegration::getInstance(manager, broker.get())->provider();
    ASSERT_TRUE(held);
    AccessoriesIntegration::deleteInstance();
    ASSERT_TRUE(Recorder::loaded());
    const Accessory_CallControlAPI_v1_0_t* api = Recorder::buttons();
    ASSERT_NE(nullptr, api);
    const int before = devices()->getSpeakerDevice().getVolume();
    // Nobody answers for the application any more: the manager steps the volume itself.
    EXPECT_EQ(0, api->speakerVolumeUp(kHeadset));
    EXPECT_EQ(before, devices()->getSpeakerDevice().getVolume());
    held.reset();
    EXPECT_FALSE(Recorder::loaded());
}

TEST_F(AccessoriesIntegrationTest, VolumeKeysStepTheDeviceManagerAndStopTheManager) {
    CallServer server;
    registerWithServer(server);
    start();
    ASSERT_TRUE(devices()->setDevice(kHeadset, DEVICE_TYPE_SPEAKER));
    const int before = devices()->getSpeakerDevice().getVolume();
    const Accessory_CallControlAPI_v1_0_t* api = Recorder::buttons();
    ASSERT_NE(nullptr, api);
    // The device library reports each step back on its own thread, so a report of an
    // earlier step may land after a later one: the volume settles on the last step.
    EXPECT_NE(0, api->speakerVolumeUp(kHeadset));  // the integration answers false
    EXPECT_TRUE(waitFor([&] { return devices()->getSpeakerDevice().getVolume() == before + 5; }));
    EXPECT_NE(0, api->speakerVolumeDown(kHeadset));
    EXPECT_NE(0, api->speakerVolumeDown(kHeadset));
    EXPECT_TRUE(waitFor([&] { return devices()->getSpeakerDevice().getVolume() == before - 5; }))
        << devices()->getSpeakerDevice().getVolume();
}

TEST_F(AccessoriesIntegrationTest, AnswerButtonSelectsTheHeadsetBeforeAnswering) {
    CallServer server;
    registerWithServer(server);
    start();
    ASSERT_TRUE(devices()->setDevice("laptop-spk", DEVICE_TYPE_SPEAKER));
    ASSERT_TRUE(devices()->setDevice("laptop-mic", DEVICE_TYPE_MICROPHONE));
    SelectionWatch watch(broker.get());
    devices()->addObserver(&watch);

    mrw::CC_CallPtr call = mrw::control::incomingCall(manager, "5001", "Alice");
    ASSERT_TRUE(call);
    ASSERT_TRUE(Recorder::waitHeard("onIncoming"));
    const Accessory_CallControlAPI_v1_0_t* api = Recorder::buttons();
    ASSERT_EQ(0, api->answerCall(kHeadset));
    ASSERT_TRUE(Recorder::waitHeard("onConnected"));
    EXPECT_EQ("hs-spk", devices()->getSpeakerDevice().getId());
    EXPECT_EQ("hs-mic", devices()->getMicrophoneDevice().getId());
    const auto seen = watch.take();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ("hs-spk/2 idle", seen[0]);
    EXPECT_EQ("hs-mic/1 idle", seen[1]);
    EXPECT_TRUE(broker->getConnectedCall());

    // The end button ends it.
    ASSERT_EQ(0, api->endCall(kHeadset));
    ASSERT_TRUE(Recorder::waitHeard("onOnHook"));
    EXPECT_TRUE(waitFor([&] { return broker->getAllCalls().empty(); }));
    devices()->removeObserver(&watch);
}

TEST_F(AccessoriesIntegrationTest, MakeCallButtonAsksTheHostedClientForTheDialPad) {
    CallServer server;
    registerWithServer(server);
    start();
    sendStream()->clearSent();
    mrw::control::clearJournal(manager);
    EXPECT_NE(0, Recorder::buttons()->makeCall(kHeadset, ""));
    auto sent = sentMessages();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(CONFIGURATION, sent[0].type());
    EXPECT_EQ(MAKECALL, sent[0].configuration().type());
    EXPECT_TRUE(broker->getAllCalls().empty());
    for (const std::string& op : mrw::control::journal(manager)) EXPECT_EQ(std::string::npos, op.find("originate")) << op;
}

TEST_F(AccessoriesIntegrationTest, DeviceAndLocaleChangesReachThePlugins) {
    start();
    Recorder::clear();
    // A camera selection says nothing.
    ASSERT_TRUE(devices()->setDevice("cam", DEVICE_TYPE_CAMERA));
    // Speaker and microphone on the headset: the headset's name alone.
    ASSERT_TRUE(devices()->setDevice(kHeadset, DEVICE_TYPE_SPEAKER));
    ASSERT_TRUE(devices()->setDevice(kHeadset, DEVICE_TYPE_MICROPHONE));
    ASSERT_TRUE(Recorder::waitHeard("onActiveDeviceChanged 1 hs-mic Headset H1"));
    // Speaker on the laptop, microphone still on the headset: no accessory, full name.
    ASSERT_TRUE(devices()->setDevice("laptop-spk", DEVICE_TYPE_SPEAKER));
    ASSERT_TRUE(Recorder::waitHeard("onActiveDeviceChanged 0 laptop-spk Laptop Speaker"));

    broker->updateLocale("fr_FR");
    ASSERT_TRUE(Recorder::waitHeard("setLocale fr_FR"));
    for (const std::string& l : Recorder::journal()) EXPECT_EQ(std::string::npos, l.find(" cam ")) << l;
}

TEST_F(AccessoriesIntegrationTest, PreferencesComeFromTheBroker) {
    start();
    AccessoriesIntegration* ai = AccessoriesIntegration::getInstance(manager, broker.get());
    const struct {
        int media;
        Accessory_VideoPreference want;
    } cases[] = {{0, ACCESSORY_VIDEO_DIRECTION_INACTIVE}, {1, ACCESSORY_VIDEO_DIRECTION_SENDONLY},
                 {2, ACCESSORY_VIDEO_DIRECTION_RECVONLY}, {3, ACCESSORY_VIDEO_DIRECTION_SENDRECV},
                 {4, ACCESSORY_VIDEO_DIRECTION_INACTIVE}, {9, ACCESSORY_VIDEO_DIRECTION_INACTIVE}};
    for (const auto& c : cases) {
        broker->updateAnswerWithVideoPreference(c.media);
        EXPECT_EQ(c.want, ai->getVideoPreference()) << c.media;
    }
    EXPECT_EQ(ACCESSORY_VOICEMAIL, ai->getVoicemailPreference());
    manager->setDefaultVolume(37);
    EXPECT_EQ(37, ai->getVolume());
    EXPECT_EQ("", ai->onAccessoryCallAction(ACC_ANSWER_CALL));
    EXPECT_FALSE(ai->onAccessoryVisualVoicemail());
}

TEST_F(AccessoriesIntegrationTest, DeviceActionAnswers) {
    start();
    AccessoriesIntegration* ai = AccessoriesIntegration::getInstance(manager, broker.get());
    for (Accessory_EventType e : {ACC_END_CALL, ACC_AUDIO_MUTE, ACC_AUDIO_UNMUTE, ACC_START_VIDEO, ACC_STOP_VIDEO,
                                  ACC_REDIAL, ACC_HOLD, ACC_RESUME, ACC_SEND_DIGIT, ACC_VOICEMAIL,
                                  ACC_AUDIO_DISCONNECTED, ACC_REJECT_CALL})
        EXPECT_TRUE(ai->onAccessoryDeviceAction(e, std::string(kHeadset))) << e;
    for (Accessory_EventType e : {ACC_NONE, ACC_MICROPHONE_VOLUME_CHANGED, ACC_SPEAKER_VOLUME_CHANGED,
                                  ACC_SET_DEFAULT_AUDIO_PATH, static_cast<Accessory_EventType>(77)})
        EXPECT_FALSE(ai->onAccessoryDeviceAction(e, std::string(kHeadset))) << e;
    // The default audio path by accessory type selects that bucket, and still answers false;
    // other events by type select nothing.
    SelectionWatch watch(broker.get());
    devices()->addObserver(&watch);
    EXPECT_FALSE(ai->onAccessoryDeviceAction(ACC_SET_DEFAULT_AUDIO_PATH, ACCESSORY_SPEAKER));
    EXPECT_FALSE(ai->onAccessoryDeviceAction(ACC_SET_DEFAULT_AUDIO_PATH, ACCESSORY_HEADSET));
    EXPECT_FALSE(ai->onAccessoryDeviceAction(ACC_ANSWER_CALL, ACCESSORY_HANDSET));
    EXPECT_EQ((std::vector<std::string>{"bucket 2", "bucket 3"}), watch.take());
    devices()->removeObserver(&watch);
}

TEST(AccessoriesIntegrationNames, HeadsetNameFromTheDeviceName) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Speakers (Headset H1)", "Headset H1"},
        {"Speakers", "Speakers"},
        {"Speakers (Headset H1", "Headset H1"},
        {"a) b (Headset", "Headset"},
        {"x) y (Headset H1)", "Headset H1)"},
        {"()", ""},
        {"(", ""},
        {"Haut-parleurs (Casque \xc3\xa9t\xc3\xa9 \xe2\x84\xa2)", "Casque \xc3\xa9t\xc3\xa9 \xe2\x84\xa2"},
        {"\xff\xfe (\x80\x81)", "\x80\x81"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, AccessoriesIntegration::headsetName(c.in)) << c.in;
}

TEST(AccessoriesIntegrationNames, BucketAndAccessoryTypeMappings) {
    EXPECT_EQ(ACCESSORY_HANDSET, AccessoriesIntegration::toAccessoryType(1));
    EXPECT_EQ(ACCESSORY_SPEAKER, AccessoriesIntegration::toAccessoryType(2));
    EXPECT_EQ(ACCESSORY_HEADSET, AccessoriesIntegration::toAccessoryType(3));
    for (int other : {0, 4, -1, 99}) EXPECT_EQ(ACCESSORY_NONE, AccessoriesIntegration::toAccessoryType(other));
    EXPECT_EQ(3, AccessoriesIntegration::toBucket(ACCESSORY_HEADSET));
    EXPECT_EQ(1, AccessoriesIntegration::toBucket(ACCESSORY_HANDSET));
    EXPECT_EQ(2, AccessoriesIntegration::toBucket(ACCESSORY_SPEAKER));
    EXPECT_EQ(0, AccessoriesIntegration::toBucket(ACCESSORY_NONE));
}
