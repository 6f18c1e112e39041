// The device-monitor mirror over stream doubles and the device library stand-in:
// what it writes is compared byte for byte with golden blocks that protoc decodes
// (dqv_golden/check.sh).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "DqvProxy.h"
#include "devicemgr/StreamFactory.h"

namespace {

// Stands in for one stream: keeps each block the proxy sends and lets a test play the hosted side
// through deliver(), which calls the observer directly, so the proxy's answer is in sent when it
// returns. The lock covers sent, not observer.
class FakeStream final : public QzcCommunication::IStream {
public:
    void RegisterObserver(QzcCommunication::IStreamObserver* o) override { observer = o; }
    void UnregisterObserver(QzcCommunication::IStreamObserver* o) override {
        // Clears only on a match, so a null observer afterwards shows that the proxy unregistered
        // itself.
        if (observer == o) observer = nullptr;
    }
    bool IsAvailable() override { return true; }
    int Send(const char* data, int size) override {
        std::lock_guard<std::mutex> g(m);
        sent.emplace_back(data, data + size);
        return 0;
    }
    int Receive(char**, int*, int) override { return QzcCommunication::STREAM_NOT_ALLOWED; }
    void deliver(const std::string& bytes) {
        if (observer) observer->OnStreamMessageReceived(this, bytes.data(), static_cast<int>(bytes.size()));
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> g(m);
        return sent;
    }

    std::mutex m;
    QzcCommunication::IStreamObserver* observer = nullptr;
    std::vector<std::string> sent;
};

// Makes a FakeStream for each name, or fails for the names in refuse, and records directions and
// releases for the tests to check.
class FakeStreams : public devicemgr::StreamFactory {
public:
    std::set<std::string> refuse;
    std::map<std::string, std::unique_ptr<FakeStream>> made;
    std::map<std::string, int> directions;
    std::vector<std::string> released;

    int createStream(QzcCommunication::IStream** stream, const char* name, int direction, bool publish,
                     bool callbackMode) override {
        // The proxy has to ask for callback mode, since it takes requests through its observer and
        // never calls Receive.
        EXPECT_FALSE(publish);
        EXPECT_TRUE(callbackMode);
        if (refuse.count(name)) {
            *stream = nullptr;
            return QzcCommunication::STREAM_NO_CONNECTION;
        }
        made[name].reset(new FakeStream());
        directions[name] = direction;
        *stream = made[name].get();
        return 0;
    }
    void releaseStream(QzcCommunication::IStream* stream) override {
        // Notes the name but keeps the stream alive in made, so its observer and blocks can still
        // be read once the proxy is gone.
        for (auto& m : made)
            if (m.second.get() == stream) released.push_back(m.first);
    }
    // Looks before indexing, because made[name] would insert an empty entry for a refused stream.
    FakeStream* get(const std::string& name) { return made.count(name) ? made[name].get() : nullptr; }
};

std::string golden(const std::string& name) {
    std::ifstream in(std::string(DQV_GOLDEN_DIR) + "/" + name + ".hex");
    std::string hex, bytes;
    in >> hex;
    // Two hex digits make one byte: "080412" gives 0x08, 0x04, 0x12. A lone last digit is left
    // out, and an unreadable file gives an empty string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

dqv::DeviceProfile headsetPro() {
    dqv::DeviceProfile p;
    p.id = "dev-a";
    p.name = "Headset Pro";
    p.vendorId = "0B0E";
    p.productId = "0412";
    p.hardwareId = "USB\\VID_0B0E&PID_0412";
    p.type = dqv::DEVICE_RECORD | dqv::DEVICE_PLAYOUT | dqv::DEVICE_CAPTURE;
    p.recordId = "rec-a";
    p.recordName = "Microphone (Headset Pro)";
    p.playoutId = "play-a";
    p.playoutName = "Speakers (Headset Pro)";
    p.captureId = "cam-a";
    p.captureName = "Camera (Headset Pro)";
    return p;
}

dqv::DeviceProfile part(const std::string& id, const std::string& name, const std::string& vendor,
                        const std::string& product, const std::string& hw, int type, const std::string& partId,
                        const std::string& partName) {
    dqv::DeviceProfile p;
    p.id = id;
    p.name = name;
    p.vendorId = vendor;
    p.productId = product;
    p.hardwareId = hw;
    p.type = type;
    // Compared with ==, so type has to be a single role; a combination of flags would leave every
    // part id and name unset.
    if (type == dqv::DEVICE_RECORD) p.recordId = partId, p.recordName = partName;
    if (type == dqv::DEVICE_PLAYOUT) p.playoutId = partId, p.playoutName = partName;
    if (type == dqv::DEVICE_CAPTURE) p.captureId = partId, p.captureName = partName;
    return p;
}

std::string request(DqvVC::DqvMessageType type) {
    DqvVC::DqvMessage m;
    m.set_type(type);
    return m.SerializePartialAsString();
}

// proxy is declared last and so destroyed first, while the streams it unregisters from still
// exist.
class DqvProxyTest : public ::testing::Test {
protected:
    std::shared_ptr<dqv::Bexon> lib = dqv::Bexon::create();
    FakeStreams streams;
    std::unique_ptr<DqvProxy> proxy;

    void start() {
        proxy.reset(new DqvProxy(lib->getDeviceMonitor(), &streams));
        lib->control().waitIdle();
    }
    // Needs DqvPull to have been created: get() returns null for a refused stream.
    std::vector<std::string> sent() { return streams.get("DqvPull")->taken(); }
};

}  // namespace

TEST_F(DqvProxyTest, StreamsAreMadeAndReleasedInOrder) {
    start();
    EXPECT_EQ(1, streams.directions["DqvPush"]);
    EXPECT_EQ(0, streams.directions["DqvPull"]);
    EXPECT_EQ(proxy.get(), streams.get("DqvPush")->observer);
    EXPECT_EQ(proxy.get(), streams.get("DqvPull")->observer);
    proxy.reset();
    EXPECT_EQ((std::vector<std::string>{"DqvPush", "DqvPull"}), streams.released);
    EXPECT_EQ(nullptr, streams.get("DqvPush")->observer);
    // No longer an observer of the monitor: a later device goes nowhere.
    lib->control().addDevice(headsetPro());
    lib->control().waitIdle();
    EXPECT_TRUE(streams.get("DqvPull")->taken().empty());
}

// Each monitor event and the list answer, byte for byte against protoc's encoding.
TEST_F(DqvProxyTest, WritesTheGoldenBlocks) {
    start();
    lib->control().addDevice(headsetPro());
    lib->control().waitIdle();
    ASSERT_EQ(1u, sent().size());
    EXPECT_EQ(golden("added_three_parts"), sent()[0]);

    dqv::DeviceProfile dock;
    dock.id = "dock-1";
    dock.name = "Dock";
    // Called on the proxy directly, so both blocks are sent before the calls return and no
    // waitIdle() is needed. The dock is given no role, hence no parts.
    proxy->onDeviceRemoved(std::make_shared<dqv::DeviceInfo>(dock));
    proxy->onDeviceChanged(std::make_shared<dqv::DeviceInfo>(part(
        "spk", "Speakers", "8086", "A348", "HDAUDIO\\FUNC_01", dqv::DEVICE_PLAYOUT, "spk-out",
        "Speakers (Realtime Audio)")));
    ASSERT_EQ(3u, sent().size());
    EXPECT_EQ(golden("removed_no_parts"), sent()[1]);
    EXPECT_EQ(golden("changed_playout"), sent()[2]);
}

TEST_F(DqvProxyTest, ListRequestsAreAnsweredInTheMonitorsOrder) {
    start();
    streams.get("DqvPush")->deliver(request(DqvVC::eRequestList));
    ASSERT_EQ(1u, sent().size());
    EXPECT_EQ(golden("list_empty"), sent()[0]);

    lib->control().addDevice(part("desk", "Desk Phone", "17EF", "A001", "USB\\VID_17EF&PID_A001", dqv::DEVICE_RECORD,
                                  "desk-rec", "Desk Phone Mic"));
    lib->control().addDevice(part("cam", "Webcam", "046D", "0825", "USB\\VID_046D&PID_0825", dqv::DEVICE_CAPTURE,
                                  "cam-cap", "Webcam Video"));
    lib->control().waitIdle();
    ASSERT_EQ(3u, sent().size());  // two eAdded
    // By now sent holds the empty list at 0 and two eAdded blocks at 1 and 2, so this answer lands
    // at index 3.
    streams.get("DqvPush")->deliver(request(DqvVC::eRequestList));
    ASSERT_EQ(4u, sent().size());
    EXPECT_EQ(golden("list_two"), sent()[3]);
}

// Only eRequestList is answered; other types, empty and broken blocks are dropped.
TEST_F(DqvProxyTest, OtherBlocksAreIgnored) {
    start();
    lib->control().addDevice(headsetPro());
    lib->control().waitIdle();
    // The headset's own eAdded block is already counted, so any answer to the blocks below would
    // raise the total.
    const size_t before = sent().size();
    for (const std::string& block :
         {request(DqvVC::eAdded), request(DqvVC::eList), request(DqvVC::eRemoved), std::string(),
          std::string("\x08\x04\x12\x05\x0a", 5), std::string("\xff\xff\xff", 3), std::string("\x08\x09", 2)})
        streams.get("DqvPush")->deliver(block);
    EXPECT_EQ(before, sent().size());
}

TEST_F(DqvProxyTest, WorksOnWithoutItsStreams) {
    streams.refuse = {"DqvPull"};
    start();
    EXPECT_EQ(nullptr, streams.get("DqvPull"));
    // The request and the device event both reach send(), which returns early because pullStream_
    // is null. Only DqvPush is then left to release.
    streams.get("DqvPush")->deliver(request(DqvVC::eRequestList));
    lib->control().addDevice(headsetPro());
    lib->control().waitIdle();
    proxy.reset();
    EXPECT_EQ((std::vector<std::string>{"DqvPush"}), streams.released);

    streams.refuse = {"DqvPush", "DqvPull"};
    // Clearing made destroys the fakes, so it has to follow proxy.reset(): the proxy holds plain
    // pointers to them.
    streams.made.clear();
    streams.released.clear();
    start();
    proxy.reset();
    EXPECT_TRUE(streams.released.empty());
}

TEST(DqvSchema, DeviceWithoutTypeIsRecordableAndUnknownTypesStayUnknown) {
    DqvVC::Device d;
    // has_type() tells an absent type from a set one; type() alone returns the default,
    // eRecordable.
    ASSERT_TRUE(d.ParseFromString(std::string("\x0a\x01x", 3)));
    EXPECT_FALSE(d.has_type());
    EXPECT_EQ(DqvVC::eRecordable, d.type());
    // ParseFromString clears the message first, so nothing is left from the parse above. The value
    // is outside the enum, so protobuf keeps it as an unknown field and type stays unset.
    ASSERT_TRUE(d.ParseFromString(std::string("\x18\x03", 2)));
    EXPECT_FALSE(d.has_type());
    EXPECT_EQ(1, d.GetReflection()->GetUnknownFields(d).field_count());
    // An unset type reads as eAdded, so type() cannot tell an empty block from an added event; the
    // failed parse can.
    DqvVC::DqvMessage m;
    EXPECT_FALSE(m.ParseFromString(std::string()));  // type is required
    EXPECT_EQ(DqvVC::eAdded, m.type());
}
