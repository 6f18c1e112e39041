// The device-monitor mirror over the stream library's own streams: a fake agent on
// the bus's fixed ports (the binary runs in a network namespace of its own) and the
// hosted side on the other end of "DqvPush" and "DqvPull".
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "DqvProxy.h"
#include "FakeBus.h"
#include "devicemgr/BrimletStreamFactory.h"

using brimlet_test::FakeBus;
using brimlet_test::WaitFor;

namespace {

const std::map<std::string, std::string> kQueueAddresses = {
    {"DqvPush", "tcp://127.0.0.1:21101"},
    {"DqvPull", "tcp://127.0.0.1:21102"},
};
const int kWaitMs = 8000;

// The hosted end of a queue the thin client sends on: connects the PULL end and
// waits for the handshake with the stream's bound socket.
class HostedReceiver {
public:
    HostedReceiver(zmq::context_t& context, const std::string& address)
        : socket_(context, zmq::socket_type::pull), monitor_(context, zmq::socket_type::pair) {
        socket_.set(zmq::sockopt::linger, 0);
        monitor_.set(zmq::sockopt::linger, 0);
        zmq_socket_monitor(socket_.handle(), "inproc://dqv-hosted", ZMQ_EVENT_HANDSHAKE_SUCCEEDED);
        monitor_.connect("inproc://dqv-hosted");
        socket_.connect(address);
    }
    ~HostedReceiver() { zmq_socket_monitor(socket_.handle(), nullptr, 0); }
    bool waitAttached() {
        zmq::pollitem_t item{monitor_.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::chrono::milliseconds(kWaitMs)) <= 0) return false;
        zmq::message_t event, address;
        return monitor_.recv(event) && monitor_.recv(address);
    }
    bool take(DqvVC::DqvMessage* m, int waitMs = kWaitMs) {
        zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::chrono::milliseconds(waitMs)) <= 0) return false;
        zmq::message_t msg;
        if (!socket_.recv(msg, zmq::recv_flags::dontwait)) return false;
        return m->ParseFromArray(msg.data(), static_cast<int>(msg.size()));
    }

private:
    zmq::socket_t socket_;
    zmq::socket_t monitor_;
};

// The stream library's own streams, kept in sight so the test can wait until both are up.
class WatchedStreams : public devicemgr::BrimletStreamFactory {
public:
    int createStream(QzcCommunication::IStream** stream, const char* name, int direction, bool publish,
                     bool callbackMode) override {
        int result = BrimletStreamFactory::createStream(stream, name, direction, publish, callbackMode);
        std::lock_guard<std::mutex> g(m_);
        if (result == 0) made_.push_back(*stream);
        return result;
    }
    bool allAvailable() {
        std::lock_guard<std::mutex> g(m_);
        for (auto* s : made_)
            if (!s->IsAvailable()) return false;
        return made_.size() == 2;
    }

private:
    std::mutex m_;
    std::vector<QzcCommunication::IStream*> made_;
};

dqv::DeviceProfile device(const std::string& id, int type) {
    dqv::DeviceProfile p;
    p.id = id;
    p.name = "Device " + id;
    p.hardwareId = "USB\\" + id;
    p.type = type;
    p.recordId = id + "-rec";
    p.playoutId = id + "-play";
    p.captureId = id + "-cap";
    return p;
}

std::string brief(const DqvVC::DqvMessage& m) {
    std::string out = DqvVC::DqvMessageType_Name(m.type());
    for (const auto& d : m.devices()) {
        out += " " + d.id() + ":";
        for (const auto& part : d.devices()) out += std::to_string(part.type());
    }
    return out;
}

}  // namespace

TEST(DqvProxyOverBus, AnnouncesDevicesAndAnswersTheListRequest) {
    FakeBus bus;
    bus.SetHandler([](const nlohmann::json& req) {
        const std::string command = req.is_object() ? req.value("command", "") : "";
        const std::string name = req.is_object() ? req.value("name", "") : "";
        nlohmann::json reply = nlohmann::json::object();
        if (command == "getVirtualChannelStatus" || command == "getQueueStatus") {
            reply["active"] = true;
        } else if (command == "getQueueAddress") {
            auto it = kQueueAddresses.find(name);
            reply["name"] = name;
            reply["address"] = it == kQueueAddresses.end() ? "" : it->second;
            reply["type"] = req.value("type", "") == "PUSH" ? "PULL" : "PUSH";
        }
        return FakeBus::Reply(reply);
    });
    zmq::context_t context(1);
    zmq::socket_t hostedPush(context, zmq::socket_type::push);
    hostedPush.set(zmq::sockopt::linger, 0);
    hostedPush.bind(kQueueAddresses.at("DqvPush"));
    HostedReceiver hostedPull(context, kQueueAddresses.at("DqvPull"));

    std::shared_ptr<dqv::Bexon> lib = dqv::Bexon::create();
    lib->control().addDevice(device("a", dqv::DEVICE_RECORD | dqv::DEVICE_PLAYOUT));
    lib->control().waitIdle();
    WatchedStreams streams;
    std::unique_ptr<DqvProxy> proxy(new DqvProxy(lib->getDeviceMonitor(), &streams));
    ASSERT_TRUE(hostedPull.waitAttached());
    ASSERT_TRUE(WaitFor([&] { return streams.allAvailable(); }, kWaitMs));

    // A device plugged in now goes out at once.
    lib->control().addDevice(device("b", dqv::DEVICE_RECORD | dqv::DEVICE_PLAYOUT | dqv::DEVICE_CAPTURE));
    DqvVC::DqvMessage m;
    ASSERT_TRUE(hostedPull.take(&m));
    EXPECT_EQ("eAdded b:124", brief(m));

    // The hosted client asks for the list once; it arrives once, in the monitor's order.
    DqvVC::DqvMessage ask;
    ask.set_type(DqvVC::eRequestList);
    const std::string block = ask.SerializeAsString();
    ASSERT_TRUE(hostedPush.send(zmq::buffer(block), zmq::send_flags::none).has_value());
    ASSERT_TRUE(hostedPull.take(&m));
    EXPECT_EQ("eList a:12 b:124", brief(m));
    EXPECT_EQ("USB\\a", m.devices(0).hardwareid());

    lib->control().removeDevice("a");
    ASSERT_TRUE(hostedPull.take(&m));
    EXPECT_EQ("eRemoved a:12", brief(m));
    EXPECT_FALSE(hostedPull.take(&m, 300)) << brief(m);
    proxy.reset();
}
