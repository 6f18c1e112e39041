// The command queue's replies, byte for byte, through the real REP socket.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "vc_agent/Agent.h"
#include "vc_agent/CommandQueue.h"

using namespace VirtualChannelAgent;

#ifdef TOLQ_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

namespace {
struct SilentChannel : Tavrel::VirtualChannel {
    int GetMaxPacketSize() override { return 1000; }
    int SendData(const uint8_t*, int) override { return 0; }
    void AddObserver(Tavrel::Observer*) override {}
    void RemoveObserver(Tavrel::Observer*) override {}
    int GetType() override { return 2; }
    void Reset() override {}
};

// Waits for a condition the code under test reaches on its own threads; the limit
// is only a deadline for a fault, far above any normal wait.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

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
    // waitMs only bounds the wait for a reply that must come.
    std::string Ask(const std::string& request, int waitMs = 60000) {
        zmq::socket_t req(context, ZMQ_REQ);
        req.set(zmq::sockopt::linger, 0);
        req.set(zmq::sockopt::rcvtimeo, waitMs);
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

namespace {
long ResidentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}
size_t OpenDescriptors() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n;
}
}  // namespace

// Hostile requests on the command queue: bounded names, bounded requests, a bounded
// number of queues, and the bus keeps working for everyone else.
TEST_F(CommandQueueTest, BoundsOnNamesRequestsAndQueues) {
    const std::string tooLong = "{\n    \"error\" : \"Queue name in request longer than 255 bytes\"\n}";
    const std::string name255(255, 'n');
    EXPECT_NE(Ask("{\"command\": \"getQueueAddress\", \"name\": \"" + name255 + "\", \"type\": \"PULL\"}").find("address"),
              std::string::npos);
    EXPECT_EQ(Ask("{\"command\": \"getQueueStatus\", \"name\": \"" + name255 + "n\", \"type\": \"PULL\"}"), tooLong);

    // An 8 MiB name: answered with the error at once, without a queue made for it
    // (whose request to the far side once held the channel for seconds), and
    // nothing stays behind.
    const std::string huge = "{\"command\": \"getQueueAddress\", \"name\": \"" + std::string(8 << 20, 'x') +
                             "\", \"type\": \"PUSH\"}";
    // The service thread lets go of a request once it has replied; the reply to the
    // next one shows it has.
    const auto settled = [this] {
        EXPECT_NE(Ask("{\"command\": \"getVirtualChannelStatus\"}").find("active"), std::string::npos);
    };
    // Large blocks straight from the kernel and back, so that what the process keeps shows.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    const size_t queuesBeforeHuge = agent->QueueCount();
    // A Debug build under a sanitizer reads the 8 MiB of JSON many times slower.
    const int hugeWaitMs = kSanitized ? 120000 : 60000;
    EXPECT_EQ(Ask(huge, hugeWaitMs), tooLong);
    settled();
    // Ten more leave less behind than one of them weighs. A sanitizer's allocator
    // holds freed blocks back and its checks slow every byte, so sizes are measured
    // in the plain build only.
    const long before = ResidentKiB();
    if (!kSanitized) {
        for (int i = 0; i < 10; ++i) EXPECT_EQ(Ask(huge, hugeWaitMs), tooLong);
        settled();
    }
    EXPECT_EQ(agent->QueueCount(), queuesBeforeHuge);
    if (!kSanitized) {
        // ZeroMQ's own threads free the last buffers they carried on their own time.
        EXPECT_TRUE(Eventually([&] { return ResidentKiB() - before < 4 * 1024; }))
            << "resident KiB before: " << before << ", now: " << ResidentKiB();
    }

    // Above the request bound the connection is closed unanswered; the next one is served.
    {
        zmq::socket_t req(context, ZMQ_REQ);
        req.set(zmq::sockopt::linger, 0);
        req.set(zmq::sockopt::rcvtimeo, 1500);
        req.connect("tcp://127.0.0.1:5558");
        req.send(zmq::buffer(std::string((16 << 20) + 1, ' ')));
        zmq::message_t reply;
        EXPECT_FALSE(req.recv(reply).has_value());
    }
    EXPECT_EQ(Ask("{\"command\": \"getQueueStatus\", \"name\": \"A\", \"type\": \"PULL\"}"), "{\n    \"active\" : false\n}");

    // 2,000 distinct queues nobody on the far side confirms: descriptors stay
    // bounded (the unconfirmed ones are released oldest first) and later queues work.
    // One requesting connection for all of them, so that the test's own sockets
    // do not count.
    zmq::socket_t req(context, ZMQ_REQ);
    req.set(zmq::sockopt::linger, 0);
    req.set(zmq::sockopt::rcvtimeo, 60000);
    req.connect("tcp://127.0.0.1:5558");
    const auto askOnce = [&req](const std::string& request) {
        req.send(zmq::buffer(request));
        zmq::message_t reply;
        return req.recv(reply) ? reply.to_string() : std::string("(no reply)");
    };
    askOnce("{\"command\": \"getVirtualChannelStatus\"}");
    const size_t fdsBefore = OpenDescriptors();
    for (int i = 0; i < 2000; ++i) {
        const std::string reply =
            askOnce("{\"command\": \"getQueueAddress\", \"name\": \"Flood" + std::to_string(i) + "\", \"type\": \"PULL\"}");
        ASSERT_NE(reply.find("tcp://127.0.0.1:"), std::string::npos) << i << ": " << reply;
    }
    EXPECT_LE(agent->QueueCount(), Agent::kMaxQueues);
    // Two descriptors a queue (its listening socket and its mailbox), which ZeroMQ
    // closes in the background for a released queue; unbounded, it would be 4,000.
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() < fdsBefore + 2 * Agent::kMaxQueues + 16; }))
        << "descriptors before: " << fdsBefore << ", now: " << OpenDescriptors();
    EXPECT_NE(askOnce("{\"command\": \"getQueueAddress\", \"name\": \"QzccLibQ2\", \"type\": \"PULL\"}").find("address"),
              std::string::npos);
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
