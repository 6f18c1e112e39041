// The command queue's replies, byte for byte, through the real REP socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "vc_agent/Agent.h"
#include "vc_agent/CommandQueue.h"

using namespace VirtualChannelAgent;

namespace {
struct SilentChannel : Tavrel::VirtualChannel {
    int GetMaxPacketSize() override { return 1000; }
    int SendData(const uint8_t*, int) override { return 0; }
    void AddObserver(Tavrel::Observer*) override {}
    void RemoveObserver(Tavrel::Observer*) override {}
    int GetType() override { return 2; }
    void Reset() override {}
};

class CommandQueueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        agent = new Agent(&channel, "");
        queue = new CommandQueue(agent, "tcp://127.0.0.1:5558");
    }
    static void TearDownTestSuite() {
        delete queue;
        delete agent;
    }
    std::string Ask(const std::string& request) {
        zmq::socket_t req(context, ZMQ_REQ);
        req.set(zmq::sockopt::linger, 0);
        req.set(zmq::sockopt::rcvtimeo, 5000);
        req.connect("tcp://127.0.0.1:5558");
        req.send(zmq::buffer(request));
        zmq::message_t reply;
        if (!req.recv(reply)) return "(no reply)";
        return reply.to_string();
    }
    static SilentChannel channel;
    static Agent* agent;
    static CommandQueue* queue;
    zmq::context_t context{1};
};
SilentChannel CommandQueueTest::channel;
Agent* CommandQueueTest::agent = nullptr;
CommandQueue* CommandQueueTest::queue = nullptr;
}  // namespace

TEST_F(CommandQueueTest, RepliesByteForByte) {
    const std::string pid = std::to_string(getpid());
    struct Case {
        std::string request, reply;
    } cases[] = {
        {"not json", "{\n    \"error\" : \"Malformed request\"\n}"},
        {"[\"command\"]", "{\n    \"error\" : \"Malformed request\"\n}"},
        {"{\"name\": \"QzcQ\"}", "{\n}"},
        {"{\"command\": 7}", "{\n}"},
        {"{\"command\": \"getVirtualChannelStatus\"}",
         "{\n    \"active\" : false,\n    \"processID\" : \"" + pid + "\"\n}"},
        {"{ \"command\": \"getQueueStatus\", \"name\": \"QzcQ\", \"type\": \"PUSH\" }", "{\n    \"active\" : false\n}"},
        {"{\"command\": \"getQueueAddress\", \"name\": \"QzcQ\", \"type\": \"push\"}",
         "{\n    \"error\" : \"Unknown or unspecified <type> in request\"\n}"},
        {"{\"command\": \"getQueueStatus\", \"type\": \"PUSH\"}",
         "{\n    \"error\" : \"Unknown or unspecified <name> in request\"\n}"},
        {"{\"command\": \"getQueueAddress\", \"name\": 5, \"type\": \"PUSH\"}",
         "{\n    \"error\" : \"Unknown or unspecified <name> in request\"\n}"},
        {"{\"command\": \"getQueueStatus\", \"name\": \"QzcQ\"}",
         "{\n    \"error\" : \"Unknown or unspecified <type> in request\"\n}"},
        {"{\"command\": \"getSomething\"}", "{\n    \"error\" : \"Unknown or unspecified <command> in request\"\n}"},
        {"{\"command\": \"getQueueAddress\", \"name\": \"InfoQ\", \"type\": \"PUSH\"}",
         "{\n    \"error\" : \"Internal error. Logs should contain for more details.\"\n}"},
        {"{\"command\": \"getQueueAddress\", \"name\": \"InfoQ\", \"type\": \"SUB\"}",
         "{\n    \"name\" : \"InfoQ\",\n    \"address\" : \"tcp://127.0.0.1:5559\",\n    \"type\" : \"PUB\"\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(Ask(c.request), c.reply);
    }
}

TEST_F(CommandQueueTest, AddressesForBindingAndConnectingStreams) {
    Agent::SetNextPort(20000);
    const std::string push = Ask("{ \"command\": \"getQueueAddress\", \"name\": \"QzcQ\", \"type\": \"PUSH\" }");
    EXPECT_EQ(push, "{\n    \"name\" : \"QzcQ\",\n    \"address\" : \"tcp://127.0.0.1:20000\",\n    \"type\" : \"PULL\"\n}");
    // The port just handed out is free for the stream to bind.
    zmq::socket_t stream(context, ZMQ_PUSH);
    stream.set(zmq::sockopt::linger, 0);
    EXPECT_NO_THROW(stream.bind("tcp://127.0.0.1:20000"));
    const std::string pull = Ask("{ \"command\": \"getQueueAddress\", \"name\": \"QzccLibQ\", \"type\": \"PULL\" }");
    EXPECT_EQ(pull,
              "{\n    \"name\" : \"QzccLibQ\",\n    \"address\" : \"tcp://127.0.0.1:20001\",\n    \"type\" : \"PUSH\"\n}");
    EXPECT_EQ(Ask("{ \"command\": \"getQueueAddress\", \"name\": \"QzccLibQ\", \"type\": \"PULL\" }"), pull);
    // Two requesters at once each get their own answer.
    std::string a, b;
    std::thread ta([&] { a = Ask("{\"command\": \"getQueueStatus\", \"name\": \"A\", \"type\": \"PULL\"}"); });
    std::thread tb([&] { b = Ask("{\"command\": \"getSomething\"}"); });
    ta.join();
    tb.join();
    EXPECT_EQ(a, "{\n    \"active\" : false\n}");
    EXPECT_EQ(b, "{\n    \"error\" : \"Unknown or unspecified <command> in request\"\n}");
}

TEST_F(CommandQueueTest, OddFramingDoesNotSilenceTheBus) {
    // A raw peer sends a request in several frames and leaves before the reply.
    {
        zmq::socket_t dealer(context, ZMQ_DEALER);
        dealer.set(zmq::sockopt::linger, 0);
        dealer.connect("tcp://127.0.0.1:5558");
        dealer.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
        dealer.send(zmq::str_buffer("{\"command\": \"getVirtualChannelStatus\"}"), zmq::send_flags::sndmore);
        dealer.send(zmq::str_buffer("trailing frame"), zmq::send_flags::none);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Ask("{\"command\": \"getQueueStatus\", \"name\": \"A\", \"type\": \"PULL\"}"),
                  "{\n    \"active\" : false\n}");
}

TEST(JsonWriter, EscapesAndEmptyObject) {
    JsonReply r;
    std::string out;
    WriteJson(r, out);
    EXPECT_EQ(out, "{\n}");
    r.Set("name", std::string("a\"b\\c\n"));
    r.Set("ok", true);
    WriteJson(r, out);
    EXPECT_EQ(out, "{\n    \"name\" : \"a\\\"b\\\\c\\n\",\n    \"ok\" : true\n}");
}
