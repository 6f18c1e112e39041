// The device proxy over the stream library's own streams: a fake agent on the
// bus's fixed ports (the binary runs in a network namespace of its own) and the
// hosted side on the other end of each of the four queues.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "DeviceManagerMessages.pb.h"
#include "DeviceRequests.h"
#include "FakeBus.h"
#include "Fixtures.h"
#include "devicemgr/BrimletStreamFactory.h"
#include "devicemgr/DeviceManagerProxy.h"

using namespace testutil;
using brimlet_test::FakeBus;
using brimlet_test::WaitFor;
using DeviceManagerVC::DeviceManagerMessage;
typedef std::vector<std::string> Texts;

namespace {

const char* const kMainPush = "DeviceManagerPush";
const char* const kTorlixPush = "Torlix_DeviceManagerPush";
const char* const kMainPull = "DeviceManagerPull";
const char* const kTorlixPull = "Torlix_DeviceManagerPull";

// The agent hands out one fixed address per queue, so the hosted side can sit there first.
const std::map<std::string, std::string> kQueueAddresses = {
    {kMainPush, "tcp://127.0.0.1:21001"},
    {kTorlixPush, "tcp://127.0.0.1:21002"},
    {kMainPull, "tcp://127.0.0.1:21003"},
    {kTorlixPull, "tcp://127.0.0.1:21004"},
};

const int kWaitMs = 8000;

// The real factory, remembering which stream it made for which queue.
class WatchedBrimletFactory : public devicemgr::BrimletStreamFactory {
public:
    int createStream(QzcCommunication::IStream** stream, const char* name, int direction, bool publish,
                     bool callbackMode) override {
        int result = BrimletStreamFactory::createStream(stream, name, direction, publish, callbackMode);
        std::lock_guard<std::mutex> g(m_);
        if (result == 0) streams_[name] = *stream;
        return result;
    }
    void releaseStream(QzcCommunication::IStream* stream) override {
        {
            std::lock_guard<std::mutex> g(m_);
            for (auto it = streams_.begin(); it != streams_.end(); ++it)
                if (it->second == stream) {
                    streams_.erase(it);
                    break;
                }
        }
        BrimletStreamFactory::releaseStream(stream);
    }
    bool available(const std::string& name) {
        std::lock_guard<std::mutex> g(m_);
        auto it = streams_.find(name);
        return it != streams_.end() && it->second->IsAvailable();
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m_);
        return streams_.size();
    }

private:
    std::mutex m_;
    std::map<std::string, QzcCommunication::IStream*> streams_;
};

// The hosted side of a queue the thin client receives on: binds the PUSH end.
class HostedSender {
public:
    HostedSender(zmq::context_t& context, const std::string& address) : socket_(context, zmq::socket_type::push) {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::sndhwm, 0);
        socket_.set(zmq::sockopt::sndtimeo, kWaitMs);
        socket_.bind(address);
    }
    bool send(const std::string& block) { return socket_.send(zmq::buffer(block), zmq::send_flags::none).has_value(); }

private:
    zmq::socket_t socket_;
};

// The hosted side of a queue the thin client sends on: connects the PULL end and
// watches for the handshake with the stream's bound socket.
class HostedReceiver {
public:
    HostedReceiver(zmq::context_t& context, const std::string& address, const std::string& name)
        : socket_(context, zmq::socket_type::pull), monitor_(context, zmq::socket_type::pair) {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::rcvhwm, 0);
        monitor_.set(zmq::sockopt::linger, 0);
        const std::string endpoint = "inproc://hosted-" + name;
        zmq_socket_monitor(socket_.handle(), endpoint.c_str(), ZMQ_EVENT_HANDSHAKE_SUCCEEDED);
        monitor_.connect(endpoint);
        socket_.connect(address);
    }
    ~HostedReceiver() { zmq_socket_monitor(socket_.handle(), nullptr, 0); }

    bool waitAttached() {
        zmq::pollitem_t item{monitor_.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::chrono::milliseconds(kWaitMs)) <= 0) return false;
        zmq::message_t event, address;
        if (!monitor_.recv(event) || !monitor_.recv(address) || event.size() < 2) return false;
        uint16_t id = 0;
        std::memcpy(&id, event.data(), sizeof id);
        return id == ZMQ_EVENT_HANDSHAKE_SUCCEEDED;
    }
    // The next block, or false when none came in time.
    bool take(std::string* block) {
        zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::chrono::milliseconds(kWaitMs)) <= 0) return false;
        zmq::message_t msg;
        if (!socket_.recv(msg, zmq::recv_flags::dontwait)) return false;
        *block = msg.to_string();
        return true;
    }

private:
    zmq::socket_t socket_;
    zmq::socket_t monitor_;
};

DeviceManagerMessage decode(const std::string& bytes) {
    DeviceManagerMessage m;
    m.ParseFromString(bytes);
    return m;
}

// "eAddDevice mic sel=0", "eSetSpeakVolume volume=30": type, devices and the fields that matter here.
std::string brief(const std::string& bytes) {
    DeviceManagerMessage m = decode(bytes);
    std::string out = DeviceManagerVC::DeviceMessageType_Name(m.type());
    for (const auto& d : m.devices()) out += " " + d.id() + " sel=" + (d.deviceselected() ? "1" : "0");
    if (m.has_volume()) out += " volume=" + std::to_string(m.volume());
    if (m.has_playtestsound()) out += std::string(" play=") + (m.playtestsound() ? "1" : "0");
    return out;
}

bool isProbeAnswer(const std::string& bytes) { return decode(bytes).type() == DeviceManagerVC::eCapture; }

class ProxyOverBus : public ::testing::Test {
protected:
    FakeBus bus;
    std::atomic<bool> mainPullUp{false};
    zmq::context_t context{1};
    HostedSender mainPush{context, kQueueAddresses.at(kMainPush)};
    HostedSender torlixPush{context, kQueueAddresses.at(kTorlixPush)};
    HostedReceiver mainPull{context, kQueueAddresses.at(kMainPull), kMainPull};
    HostedReceiver torlixPull{context, kQueueAddresses.at(kTorlixPull), kTorlixPull};
    WorkFolder folder;
    std::shared_ptr<dqv::Bexon> lib = dqv::Bexon::create();
    RecordingBroker broker;
    FakeSounds sounds;
    WatchedBrimletFactory streams;
    std::unique_ptr<DeviceManager> manager;

    void SetUp() override {
        bus.SetHandler([this](const nlohmann::json& req) {
            const std::string command = req.is_object() ? req.value("command", "") : "";
            const std::string name = req.is_object() ? req.value("name", "") : "";
            nlohmann::json reply = nlohmann::json::object();
            if (command == "getVirtualChannelStatus") {
                reply["active"] = true;
            } else if (command == "getQueueAddress") {
                auto it = kQueueAddresses.find(name);
                reply["name"] = name;
                reply["address"] = it == kQueueAddresses.end() ? "" : it->second;
                reply["type"] = req.value("type", "") == "PUSH" ? "PULL" : "PUSH";
            } else if (command == "getQueueStatus") {
                // The main sending queue comes up only when the test says so.
                reply["active"] = name != kMainPull || mainPullUp.load();
            }
            return FakeBus::Reply(reply);
        });
    }

    void TearDown() override {
        if (manager) {
            manager->setSoundsAndAlerts(nullptr);
            manager.reset();
        }
        EXPECT_EQ(streams.count(), 0u);
    }

    // Builds the manager over the devices; every stream comes up, the main sending
    // one last, and its coming up must be announced on both sending queues.
    void start(const std::vector<dqv::DeviceProfile>& devices) {
        for (const auto& d : devices) lib->control().addDevice(d);
        lib->control().waitIdle();
        manager.reset(new DeviceManager(&broker, lib->getDeviceMonitor(), lib->getVolumeControl(),
                                        lib->getPcmPlayer(), &streams));
        manager->setSoundsAndAlerts(&sounds);
        lib->control().waitIdle();

        ASSERT_TRUE(mainPull.waitAttached());
        ASSERT_TRUE(torlixPull.waitAttached());
        ASSERT_TRUE(WaitFor(
            [&] { return streams.available(kMainPush) && streams.available(kTorlixPush) && streams.available(kTorlixPull); },
            kWaitMs));
        ASSERT_FALSE(streams.available(kMainPull));
        ASSERT_TRUE(WaitFor([&] { return bus.Subscriptions() >= 4; }, kWaitMs));
        mainPullUp = true;
        bus.Publish(std::string("queue up ") + kMainPull + " PUSH");
        ASSERT_TRUE(WaitFor([&] { return streams.available(kMainPull); }, kWaitMs));
        std::string first;
        ASSERT_TRUE(mainPull.take(&first));
        EXPECT_EQ(decode(first).ShortDebugString(), "type: eStartup");
        ASSERT_TRUE(torlixPull.take(&first));
        EXPECT_EQ(decode(first).ShortDebugString(), "type: eStartup");
    }

    // Blocks from one sending queue up to the probe answer that closes them
    // (earlier probe answers the case itself expects are kept).
    static Texts untilProbe(HostedReceiver& from, int keptProbes) {
        Texts out;
        std::string b;
        while (from.take(&b)) {
            if (isProbeAnswer(b) && keptProbes-- == 0) return out;
            out.push_back(b);
        }
        out.push_back("<nothing more arrived>");
        return out;
    }

    // Sends a block from the hosted side and returns everything the proxy sent in
    // answer, then and from the library's thread, as full texts; both sending
    // queues must have carried the same bytes. A probe (eGetCapture) on the same
    // queue closes the synchronous answers, a second one after the library went
    // idle closes the rest.
    Texts exchange(const std::string& bytes, const char* on, int expectedCaptures = 0) {
        HostedSender& push = std::string(on) == kMainPush ? mainPush : torlixPush;
        const std::string probe = block(request(DeviceManagerVC::eGetCapture));
        EXPECT_TRUE(push.send(bytes));
        EXPECT_TRUE(push.send(probe));
        Texts main = untilProbe(mainPull, expectedCaptures);
        Texts torlix = untilProbe(torlixPull, expectedCaptures);
        lib->control().waitIdle();
        EXPECT_TRUE(push.send(probe));
        for (const auto& b : untilProbe(mainPull, 0)) main.push_back(b);
        for (const auto& b : untilProbe(torlixPull, 0)) torlix.push_back(b);
        EXPECT_EQ(torlix, main) << "the sending queues differ";
        return main;
    }

    // Everything the proxy sent on both queues once the library is idle.
    Texts notifications() {
        lib->control().waitIdle();
        return exchange(block(request(DeviceManagerVC::eRing)), kMainPush);  // eRing is ignored
    }

    static Texts texts(const Texts& blocks) {
        Texts out;
        for (const auto& b : blocks) out.push_back(decode(b).ShortDebugString());
        return out;
    }
    static Texts briefs(const Texts& blocks) {
        Texts out;
        for (const auto& b : blocks) out.push_back(brief(b));
        return out;
    }
};

TEST_F(ProxyOverBus, RequestsOnEitherQueueAreAnsweredOnBoth) {
    start({device("spk", 2, "Speaker", "HW1"), device("mic", 1, "Mic")});
    const std::string speaker = kSpeakerText, mic = kMicText, ringer = kRingerText, empty = kEmptyText;
    struct Case {
        const char* what;
        std::string bytes;
        Texts out;
        int captures;
    } cases[] = {
        {"list", block(request(DeviceManagerVC::eRequestList)), {"type: eList " + speaker + " " + mic + " " + ringer}, 0},
        {"record", block(request(DeviceManagerVC::eGetRecord)), {"type: eRecord " + mic}, 0},
        {"playout", block(request(DeviceManagerVC::eGetPlayout)), {"type: ePlayout " + speaker}, 0},
        {"capture without camera", block(request(DeviceManagerVC::eGetCapture)), {"type: eCapture " + empty}, 1},
        {"ring is not handled", block(request(DeviceManagerVC::eRing)), {}, 0},
        {"peak value is not a request", block(request(DeviceManagerVC::ePeakValue)), {}, 0},
        {"list is not a request", block(request(DeviceManagerVC::eList)), {}, 0},
        {"type outside the enum", std::string("\x08\x1e", 2), {}, 0},
        {"garbage", std::string("\xff\xff\xff", 3), {}, 0},
        {"volume without device", block(withVolume(request(DeviceManagerVC::eSetMicVolume), 50)), {}, 0},
        {"speaker volume out of range", block(withDevice(withVolume(request(DeviceManagerVC::eSetSpeakVolume), 101), "spk", 2)), {}, 0},
    };
    for (const char* on : {kMainPush, kTorlixPush})
        for (const auto& c : cases) EXPECT_EQ(texts(exchange(c.bytes, on, c.captures)), c.out) << c.what << " on " << on;
}

TEST_F(ProxyOverBus, ActionsReportWhatTheManagerDidOnBoth) {
    start({device("spk", 2), device("spk2", 2), device("mic", 1), device("mic2", 1)});
    DeviceManagerMessage play = request(DeviceManagerVC::ePlayTestSound);
    play.set_playtestsound(true);
    struct Case {
        const char* what;
        const char* on;
        DeviceManagerMessage message;
        Texts out;
    } cases[] = {
        {"select a microphone", kMainPush, withDevice(request(DeviceManagerVC::eSetDevice), "mic", 1),
         {"eChangeDevice mic2 sel=0", "eChangeDevice mic sel=1", "eDeviceSelected mic sel=1", "eSetMicVolume volume=50"}},
        {"audio selects the speaker", kTorlixPush, withDevice(request(DeviceManagerVC::eSetDevice), "spk", 3),
         {"eChangeDevice spk2 sel=0", "eChangeDevice spk sel=1", "eDeviceSelected spk sel=1",
          "eSetSpeakVolume volume=50"}},
        {"two devices select nothing", kMainPush,
         withDevice(withDevice(request(DeviceManagerVC::eSetDevice), "spk2", 2), "mic2", 1), {}},
        {"none selects nothing", kTorlixPush, withDevice(request(DeviceManagerVC::eSetDevice), "mic2", 0), {}},
        {"speaker volume comes back from the library", kMainPush,
         withDevice(withVolume(request(DeviceManagerVC::eSetSpeakVolume), 30), "spk", 2), {"eSetSpeakVolume volume=30"}},
        {"microphone volume", kTorlixPush,
         withDevice(withVolume(request(DeviceManagerVC::eSetMicVolume), 0), "mic", 1), {"eSetMicVolume volume=0"}},
        {"negative volume is refused", kMainPush,
         withDevice(withVolume(request(DeviceManagerVC::eSetMicVolume), -1), "mic", 1), {}},
        {"test sound", kTorlixPush, play, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(briefs(exchange(block(c.message), c.on)), c.out) << c.what;
    EXPECT_EQ(manager->getSpeakerDevice().getId(), "spk");
    EXPECT_EQ(manager->getMicrophoneDevice().getId(), "mic");
    EXPECT_EQ(manager->getSpeakerDevice().getVolume(), 30);
    EXPECT_EQ(manager->getMicrophoneDevice().getVolume(), 0);
    EXPECT_EQ(sounds.plays, 1);

    // The end of the test sound is reported on both.
    manager->notifyTestSoundFinished();
    EXPECT_EQ(briefs(notifications()), (Texts{"ePlayTestSound play=0"}));
}

TEST_F(ProxyOverBus, HotPlugReachesBothSendingQueues) {
    start({device("spk", 2), device("mic", 1)});
    struct Case {
        const char* what;
        std::function<void()> act;
        Texts out;
    } cases[] = {
        {"microphone arrives", [&] { lib->control().addDevice(device("hs-mic", 1)); }, {"eAddDevice hs-mic sel=0"}},
        {"speaker arrives with its ringer", [&] { lib->control().addDevice(device("hs-spk", 2)); },
         {"eAddDevice hs-spk sel=0", "eAddDevice hs-spk sel=0"}},
        // The manager keeps a changed device to itself.
        {"device changes", [&] { lib->control().changeDevice(device("hs-mic", 1, "Renamed")); }, {}},
        {"selected microphone goes", [&] { lib->control().removeDevice("mic"); }, {"eRemoveDevice mic sel=0"}},
        {"speaker goes with its ringer", [&] { lib->control().removeDevice("hs-spk"); },
         {"eRemoveDevice hs-spk sel=0", "eRemoveDevice hs-spk sel=0"}},
    };
    for (const auto& c : cases) {
        c.act();
        EXPECT_EQ(briefs(notifications()), c.out) << c.what;
    }
}

TEST_F(ProxyOverBus, PeakLevelsFlowUntilStopped) {
    start({device("mic", 1)});
    lib->control().setPeakLevels("mic", {0.5f});
    DeviceManagerMessage on = request(DeviceManagerVC::ePeakRequest);
    on.set_peakrequst(true);
    ASSERT_TRUE(torlixPush.send(block(on)));
    // A steady level is sent once.
    for (HostedReceiver* pull : {&mainPull, &torlixPull}) {
        std::string b;
        ASSERT_TRUE(pull->take(&b));
        EXPECT_EQ(brief(b), "ePeakValue volume=50");
    }
    ASSERT_TRUE(mainPush.send(block(request(DeviceManagerVC::ePeakRequest))));
    EXPECT_TRUE(WaitFor([&] { return !manager->getDeviceManagerProxy()->peaksWanted(); }, kWaitMs));
    EXPECT_TRUE(WaitFor([&] { return !lib->control().isPeakMeterRunning("mic"); }, kWaitMs));
    EXPECT_TRUE(notifications().empty());
}

}  // namespace

namespace {

// Teardown while both receiving workers are busy with queued requests and the
// peak thread runs: the streams' workers are joined mid-traffic without a hang
// or a callback into a freed proxy.
TEST_F(ProxyOverBus, TeardownInTheMiddleOfTraffic) {
    start({device("spk", 2), device("spk2", 2), device("mic", 1), device("mic2", 1)});
    lib->control().setPeakLevels("mic2", {0.1f, 0.9f});
    DeviceManagerMessage on = request(DeviceManagerVC::ePeakRequest);
    on.set_peakrequst(true);
    ASSERT_TRUE(mainPush.send(block(on)));
    const std::string requests[] = {
        block(request(DeviceManagerVC::eRequestList)),
        block(withDevice(request(DeviceManagerVC::eSetDevice), "mic", 1)),
        block(withDevice(request(DeviceManagerVC::eSetDevice), "mic2", 1)),
        block(withDevice(withVolume(request(DeviceManagerVC::eSetSpeakVolume), 40), "spk", 2)),
    };
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(mainPush.send(requests[i % 4]));
        ASSERT_TRUE(torlixPush.send(requests[(i + 1) % 4]));
    }
    std::string b;
    ASSERT_TRUE(mainPull.take(&b));
    // The peak meter is running before the teardown starts (a slow build may still be
    // working through the queued requests).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool metering = false;
    while (!metering && std::chrono::steady_clock::now() < until) {
        for (const auto& call : lib->control().volumeCalls())
            if (call.op == dqv::VolumeCall::START_PEAK) metering = true;
        if (!metering) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(metering);
    lib->control().addDevice(device("hs-spk", 2));
    manager->setSoundsAndAlerts(nullptr);
    manager.reset();
    // The peak thread was stopped on the way out and, as its last act, stopped
    // the meter of the microphone selected then (queued selections may still
    // have moved it, so which one is not fixed).
    int stops = 0;
    for (const auto& call : lib->control().volumeCalls())
        if (call.op == dqv::VolumeCall::STOP_PEAK) ++stops;
    EXPECT_GE(stops, 1);
}

}  // namespace
