// vdihost with the real libTavrel.so against the hosted-desktop simulator, with
// local streams on the message bus. Binds the bus's fixed ports: own namespace.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <zmq.hpp>

#include "../../../../tools/hostedsim/Wire.h"
#include "../../../../tools/hostedsim/testing/ChildProcess.h"
#include "../../common/tests/TestEnv.h"

namespace {
const std::string& env = TestAppData();

std::string Str(const hostedsim::Bytes& b) { return std::string(b.begin(), b.end()); }

class EndToEnd : public ::testing::Test {
protected:
    // The notices are published: one sent before this subscriber has met the
    // agent's publishing socket is lost. So the channel goes active only once the
    // subscriber has met the agent (a monitor reports the handshake).
    void SetUp() override {
        info.set(zmq::sockopt::linger, 0);
        info.set(zmq::sockopt::subscribe, "");
        info.set(zmq::sockopt::rcvtimeo, 10000);
        monitor.set(zmq::sockopt::linger, 0);
        zmq_socket_monitor(info.handle(), "inproc://info-monitor", ZMQ_EVENT_HANDSHAKE_SUCCEEDED);
        monitor.connect("inproc://info-monitor");
        info.connect("tcp://127.0.0.1:5559");
        sim = std::make_unique<ChildProcess>(std::vector<std::string>{HOSTEDSIM_PATH, "--agent"});
        const std::string listening = sim->Expect("LISTENING");
        ASSERT_FALSE(listening.empty());
        host = std::make_unique<ChildProcess>(std::vector<std::string>{
            VDIHOST_PATH, "--lib", TAVREL_PATH, "--type", "1", "--port", listening.substr(10), "--no-active"});
        ASSERT_EQ(host->Expect("READY"), "READY");
        ASSERT_TRUE(AwaitSubscribed()) << "the notice subscriber never met the agent";
        host->Send("active 1");
        ASSERT_EQ(host->Expect("OK active 1"), "OK active 1");
        ASSERT_EQ(sim->Expect("AGENT connected", 15000), "AGENT connected");
    }
    void TearDown() override {
        zmq_socket_monitor(info.handle(), nullptr, 0);
        if (host) host->Send("quit");
        host.reset();
        sim.reset();
    }
    // The next handshake of the notice subscriber with an agent's publishing socket.
    bool AwaitSubscribed() {
        zmq::pollitem_t item{monitor.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::chrono::milliseconds(15000)) <= 0) return false;
        zmq::message_t event, address;
        return monitor.recv(event) && monitor.recv(address);
    }
    // Handshakes already reported, before one that is still to come.
    void ForgetHandshakes() {
        zmq::message_t part;
        while (monitor.recv(part, zmq::recv_flags::dontwait)) continue;
    }
    std::string Notice() {
        zmq::message_t m;
        return info.recv(m) ? m.to_string() : std::string("(none)");
    }
    // Reads notices until the wanted one; the restart sends further ones in between.
    bool AwaitNotice(const std::string& wanted) {
        for (int i = 0; i < 50; ++i) {
            std::string n = Notice();
            if (n == wanted) return true;
            if (n == "(none)") return false;
        }
        return false;
    }
    std::string Ask(const std::string& request, int timeoutMs = 10000) {
        zmq::socket_t req(context, ZMQ_REQ);
        req.set(zmq::sockopt::linger, 0);
        req.set(zmq::sockopt::rcvtimeo, timeoutMs);
        req.connect("tcp://127.0.0.1:5558");
        req.send(zmq::buffer(request));
        zmq::message_t reply;
        return req.recv(reply) ? reply.to_string() : std::string("(no reply)");
    }
    std::string AddressOf(const std::string& name, const std::string& type, const std::string& peer) {
        const std::string reply =
            Ask("{ \"command\": \"getQueueAddress\", \"name\": \"" + name + "\", \"type\": \"" + type + "\" }");
        const std::string head = "{\n    \"name\" : \"" + name + "\",\n    \"address\" : \"";
        const std::string tail = "\",\n    \"type\" : \"" + peer + "\"\n}";
        if (reply.compare(0, head.size(), head) != 0 || reply.size() < head.size() + tail.size() ||
            reply.compare(reply.size() - tail.size(), tail.size(), tail) != 0)
            return "bad reply: " + reply;
        return reply.substr(head.size(), reply.size() - head.size() - tail.size());
    }
    std::string SimSays(const std::string& command, const std::string& answer, int ms = 15000) {
        sim->Send(command);
        return sim->Expect(answer, ms);
    }

    zmq::context_t context{1};
    zmq::socket_t info{context, ZMQ_SUB};
    zmq::socket_t monitor{context, ZMQ_PAIR};
    std::unique_ptr<ChildProcess> sim, host;
};
}  // namespace

TEST_F(EndToEnd, HandshakeQueuesRoutingRestartAndLogFlush) {
    // Handshake: "process id<pid>" then "channel up".
    EXPECT_EQ(Notice().compare(0, 10, "process id"), 0);
    EXPECT_EQ(Notice(), "channel up");
    const std::string status = Ask("{ \"command\": \"getVirtualChannelStatus\" }");
    EXPECT_EQ(status.find("{\n    \"active\" : true,\n    \"processID\" : \""), 0u) << status;

    // A receiving stream (PULL) and a sending stream (PUSH), both opened on the hosted side too.
    ASSERT_EQ(SimSays("open QzccLibQ PUSH", "OK"), "OK open");
    ASSERT_EQ(SimSays("open QzcQ PULL", "OK"), "OK open");
    const std::string inAddress = AddressOf("QzccLibQ", "PULL", "PUSH");
    ASSERT_EQ(inAddress.compare(0, 16, "tcp://127.0.0.1:"), 0) << inAddress;
    zmq::socket_t in(context, ZMQ_PULL);
    in.set(zmq::sockopt::linger, 0);
    in.set(zmq::sockopt::rcvtimeo, 30000);
    in.connect(inAddress);
    EXPECT_TRUE(AwaitNotice("queue up QzccLibQ PULL"));
    const std::string outAddress = AddressOf("QzcQ", "PUSH", "PULL");
    ASSERT_EQ(outAddress.compare(0, 16, "tcp://127.0.0.1:"), 0) << outAddress;
    zmq::socket_t out(context, ZMQ_PUSH);
    out.set(zmq::sockopt::linger, 0);
    out.bind(outAddress);
    EXPECT_TRUE(AwaitNotice("queue up QzcQ PUSH"));
    EXPECT_EQ(Ask("{ \"command\": \"getQueueStatus\", \"name\": \"QzcQ\", \"type\": \"PUSH\" }"),
              "{\n    \"active\" : true\n}");

    for (size_t size : {size_t(0), size_t(1024), size_t(65536), size_t(1 << 20)}) {
        SCOPED_TRACE(size);
        const auto up = hostedsim::PatternBytes(size, 3);
        out.send(zmq::buffer(up.data(), up.size()));
        EXPECT_EQ(sim->Expect("ROUTE", 60000), "ROUTE QzcQ " + std::to_string(size) + " " + hostedsim::Fnv1a(up));
        EXPECT_EQ(SimSays("push QzccLibQ " + std::to_string(size) + " 5", "PUSHED").substr(0, 14), "PUSHED QzccLib");
        zmq::message_t down;
        ASSERT_TRUE(in.recv(down));
        EXPECT_TRUE(down.to_string() == Str(hostedsim::PatternBytes(size, 5)));
    }

    // Echo across the hosted side: sending stream "X" comes back on receiving stream "Y".
    ASSERT_EQ(SimSays("echo X Y", "OK"), "OK echo");
    zmq::socket_t y(context, ZMQ_PULL);
    y.set(zmq::sockopt::linger, 0);
    y.set(zmq::sockopt::rcvtimeo, 15000);
    y.connect(AddressOf("Y", "PULL", "PUSH"));
    zmq::socket_t x(context, ZMQ_PUSH);
    x.set(zmq::sockopt::linger, 0);
    x.bind(AddressOf("X", "PUSH", "PULL"));
    EXPECT_TRUE(AwaitNotice("queue up X PUSH"));
    x.send(zmq::buffer(std::string("ping\0pong", 9)));
    zmq::message_t echoed;
    ASSERT_TRUE(y.recv(echoed));
    EXPECT_EQ(echoed.to_string(), std::string("ping\0pong", 9));

    // A route for a queue unknown here restarts every queue.
    ASSERT_EQ(SimSays("push Nobody 3 1", "PUSHED"), "PUSHED Nobody 3 " + hostedsim::Fnv1a(hostedsim::PatternBytes(3, 1)));
    EXPECT_EQ(sim->Expect("QERROR"), "QERROR Nobody 8");
    EXPECT_TRUE(AwaitNotice("channel down"));
    EXPECT_EQ(Notice(), "channel up");
    EXPECT_EQ(sim->Expect("RECV CTL_CONNECT"), "RECV CTL_CONNECT");

    // The channel going down and up: the agents meet again and the streams register anew.
    host->Send("active 0");
    EXPECT_TRUE(AwaitNotice("channel down"));
    host->Send("active 1");
    EXPECT_TRUE(AwaitNotice("channel up"));
    EXPECT_EQ(AddressOf("QzccLibQ", "PULL", "PUSH"), inAddress);
    // A sending stream that registers again gets the queue it has, at its address;
    // one that comes back with a new socket there is announced once the agent has
    // reattached to it.
    EXPECT_EQ(AddressOf("QzcQ", "PUSH", "PULL"), outAddress);
    out.close();
    const std::string outAgain = AddressOf("QzcQ", "PUSH", "PULL");
    EXPECT_EQ(outAgain, outAddress);
    zmq::socket_t out2(context, ZMQ_PUSH);
    out2.set(zmq::sockopt::linger, 0);
    // The closed socket lets its port go on the library's I/O thread, a moment later.
    for (int waited = 0;; waited += 10) {
        try {
            out2.bind(outAgain);
            break;
        } catch (const zmq::error_t& e) {
            if (e.num() != EADDRINUSE || waited >= 5000) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(AwaitNotice("queue up QzcQ PUSH"));
    out2.send(zmq::buffer(std::string("after restart")));
    EXPECT_EQ(sim->Expect("ROUTE QzcQ", 15000), "ROUTE QzcQ 13 " + hostedsim::Fnv1a(hostedsim::Bytes(
                                                                     {'a', 'f', 't', 'e', 'r', ' ', 'r', 'e', 's', 't',
                                                                      'a', 'r', 't'})));
    SimSays("push QzccLibQ 7 9", "PUSHED");
    zmq::message_t again;
    ASSERT_TRUE(in.recv(again));
    EXPECT_TRUE(again.to_string() == Str(hostedsim::PatternBytes(7, 9)));

    // A flush from the hosted side writes the buffered log out.
    const std::string logPath = env + "/Norvel/Tolq/VirtualChannel.log";
    SimSays("logconf flush aaa", "OK");
    bool flushed = false;
    for (int i = 0; i < 100 && !flushed; ++i) {
        std::ifstream f(logPath);
        std::stringstream s;
        s << f.rdbuf();
        flushed = s.str().find("RegisterQueue: QzcQ") != std::string::npos;
        if (!flushed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(flushed);

    // A second InitialiseChannel keeps the one agent; Shutdown ends it and a later
    // InitialiseChannel starts a new one that meets the hosted agent again.
    host->Send("init");
    EXPECT_EQ(host->Expect("OK init"), "OK init");
    host->Send("shutdown");
    EXPECT_EQ(host->Expect("OK shutdown"), "OK shutdown");
    EXPECT_TRUE(AwaitNotice("channel down"));
    // No command queue while shut down.
    EXPECT_EQ(Ask("{ \"command\": \"getVirtualChannelStatus\" }", 1500), "(no reply)");
    // The new agent publishes from a new socket: active once the subscriber has met it.
    ForgetHandshakes();
    host->Send("init");
    EXPECT_EQ(host->Expect("OK init"), "OK init");
    EXPECT_TRUE(AwaitSubscribed()) << "the notice subscriber never met the new agent";
    host->Send("active 1");
    EXPECT_TRUE(AwaitNotice("channel up"));
    EXPECT_EQ(Ask("{ \"command\": \"getVirtualChannelStatus\" }").find("{\n    \"active\" : true"), 0u);
    SimSays("logconf flush aaa", "OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::ifstream f(logPath);
    std::stringstream s;
    s << f.rdbuf();
    EXPECT_EQ(s.str().find("can't use"), std::string::npos);
}
