// Streams of libBrimlet against a fake bus on the fixed ports (run in a network
// namespace of their own).
#include "FakeBus.h"
#include "brimlet/IStream.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>

using namespace QzcCommunication;
using brimlet_test::AgentReplies;
using brimlet_test::FakeBus;
using brimlet_test::WaitFor;

namespace {

// Records callbacks; an optional hook runs inside OnStreamStateChange.
class Recorder : public IStreamObserver {
public:
    void OnStreamStateChange(IStream* stream, bool available) override {
        std::function<void(IStream*, bool)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            states_.push_back(available);
            if (log_) log_->push_back(this);
            hook = onState_;
        }
        if (hook) hook(stream, available);
    }
    void OnStreamMessageReceived(IStream*, const char* data, int size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.emplace_back(data, size);
    }
    std::vector<bool> States() {
        std::lock_guard<std::mutex> lock(mutex_);
        return states_;
    }
    // The states once at least n were told (the stream's flag changes a moment
    // before its observers hear of it), or as they are when no more come in time.
    std::vector<bool> StatesAfter(size_t n) {
        WaitFor([&] { return States().size() >= n; });
        return States();
    }
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    void LogInto(std::vector<const Recorder*>* log) { log_ = log; }

    // Set while the stream's threads may be calling in.
    void SetOnState(std::function<void(IStream*, bool)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        onState_ = std::move(hook);
    }

private:
    std::mutex mutex_;
    std::vector<bool> states_;
    std::vector<std::string> messages_;
    std::vector<const Recorder*>* log_ = nullptr;
    std::function<void(IStream*, bool)> onState_;
};

// One stream with its observer, released at the end of the scope.
struct StreamUnderTest {
    StreamUnderTest(const char* name, int direction, bool publish = false, bool callbackMode = true) {
        EXPECT_EQ(STREAM_OK, CreateStream(&stream, name, direction, publish, callbackMode));
        if (stream) stream->RegisterObserver(&observer);
    }
    ~StreamUnderTest() {
        if (stream) {
            stream->UnregisterObserver(&observer);
            ReleaseStream(stream);
        }
    }
    IStream* stream = nullptr;
    Recorder observer;
};

// A peer socket on the test's side of a queue.
struct QueuePeer {
    QueuePeer(zmq::socket_type type) : context(1), socket(context, type) {
        socket.set(zmq::sockopt::linger, 0);
    }
    std::string Take(int timeoutMs = 5000) {
        zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::chrono::milliseconds(timeoutMs)) <= 0) return "<nothing>";
        zmq::message_t msg;
        (void)socket.recv(msg);
        return msg.to_string();
    }
    zmq::context_t context;
    zmq::socket_t socket;
};

std::vector<bool> Seq(std::initializer_list<bool> v) { return std::vector<bool>(v); }

}  // namespace

TEST(CreateStream, RefusesBadArgumentsWithoutTouchingTheOutPointer) {
    struct Case {
        int direction;
        int result;
    } cases[] = {{2, STREAM_NOT_ALLOWED}, {5, STREAM_BAD_DIRECTION}, {-1, STREAM_BAD_DIRECTION}, {3, STREAM_BAD_DIRECTION}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.direction);
        IStream* out = reinterpret_cast<IStream*>(0x1234);
        EXPECT_EQ(c.result, CreateStream(&out, "QzcQ", c.direction, false, true));
        EXPECT_EQ(reinterpret_cast<IStream*>(0x1234), out);
    }
    EXPECT_EQ(0, ReleaseStream(nullptr));
}

TEST(StreamWithoutAgent, RefusesOperationsAndReleasesPromptly) {
    IStream* sender = nullptr;
    IStream* receiver = nullptr;
    IStream* polled = nullptr;
    ASSERT_EQ(STREAM_OK, CreateStream(&sender, "QzcQ", 0, false, true));
    ASSERT_EQ(STREAM_OK, CreateStream(&receiver, "QzccLibQ", 1, false, true));
    ASSERT_EQ(STREAM_OK, CreateStream(&polled, "QzcSettingsQ", 1, true, false));

    EXPECT_FALSE(sender->IsAvailable());
    EXPECT_EQ(STREAM_NOT_AVAILABLE, sender->Send("x", 1));
    EXPECT_EQ(STREAM_NOT_ALLOWED, receiver->Send("x", 1));
    char* data = nullptr;
    int size = 0;
    EXPECT_EQ(STREAM_NOT_ALLOWED, receiver->Receive(&data, &size, 10));
    EXPECT_EQ(STREAM_NOT_ALLOWED, sender->Receive(&data, &size, 10));
    // Before any channel-up step the unattached socket just times out.
    EXPECT_EQ(STREAM_TIMEOUT, polled->Receive(&data, &size, 50));

    // Each worker is waiting for a command-queue reply that never comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (IStream* s : {sender, receiver, polled}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, ReleaseStream(s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    }
}

TEST(SendingStream, ComesUpAsksInTheRightLayoutAndDelivers) {
    AgentReplies agent;  // outlives the bus's thread, which reads it
    agent.fixedAddress = brimlet_test::NextQueueAddress();
    FakeBus bus;
    agent.processId = std::to_string(getpid());
    bus.SetHandler(agent.Handler());

    // The peer is there first: the stream is announced once it has attached.
    QueuePeer peer(zmq::socket_type::pull);
    peer.socket.connect(agent.fixedAddress);
    StreamUnderTest s("QzcQ", 0);
    ASSERT_TRUE(WaitFor([&] { return s.stream->IsAvailable(); }));
    EXPECT_EQ(Seq({true}), s.observer.StatesAfter(1));

    const auto exchanges = bus.Exchanges();
    ASSERT_GE(exchanges.size(), 3u);
    EXPECT_EQ("{ \"command\": \"getVirtualChannelStatus\" }", exchanges[0].request);
    EXPECT_EQ("{ \"command\": \"getQueueAddress\", \"name\": \"QzcQ\", \"type\": \"PUSH\" }", exchanges[1].request);
    EXPECT_EQ("{ \"command\": \"getQueueStatus\", \"name\": \"QzcQ\", \"type\": \"PUSH\" }", exchanges[2].request);

    ASSERT_EQ(STREAM_OK, s.stream->Send("hello", 5));
    const std::string big(100000, 'z');
    EXPECT_EQ(STREAM_OK, s.stream->Send(big.data(), static_cast<int>(big.size())));
    EXPECT_EQ(STREAM_OK, s.stream->Send("", 0));
    EXPECT_EQ("hello", peer.Take());
    EXPECT_EQ(big, peer.Take());
    EXPECT_EQ("", peer.Take());

    // "channel down" takes the stream down; "channel up" brings it back on a new address.
    bus.Publish("channel down");
    ASSERT_TRUE(WaitFor([&] { return !s.stream->IsAvailable(); }));
    EXPECT_EQ(STREAM_NOT_AVAILABLE, s.stream->Send("x", 1));
    bus.Publish("channel up");
    ASSERT_TRUE(WaitFor([&] { return s.stream->IsAvailable(); }));
    EXPECT_EQ(Seq({true, false, true}), s.observer.StatesAfter(3));
    EXPECT_EQ(2u, bus.Count("getQueueAddress"));
}

// The agent reports a sending queue routable once its own end is through the
// handshake, which can be a moment before the stream's socket has its end: the
// stream is announced only once a message sent at once (as the device dialogs'
// start-up notice is, from the callback) is taken.
TEST(SendingStream, AnnouncedOnceItsSocketCanTakeAMessage) {
    AgentReplies agent;  // outlives the bus's thread, which reads it
    agent.processId = std::to_string(getpid());
    agent.fixedAddress = brimlet_test::NextQueueAddress();
    FakeBus bus;
    bus.SetHandler(agent.Handler());

    std::atomic<int> sentOnAnnouncement{-1};
    StreamUnderTest s("DeviceManagerPull", 0);
    s.observer.SetOnState([&](IStream* stream, bool available) {
        if (available && sentOnAnnouncement.load() < 0) sentOnAnnouncement = stream->Send("startup", 7);
    });
    // The agent has answered "routable"; the stream's peer attaches a little later.
    ASSERT_TRUE(WaitFor([&] { return bus.Count("getQueueStatus") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    QueuePeer peer(zmq::socket_type::pull);
    peer.socket.connect(agent.fixedAddress);

    ASSERT_TRUE(WaitFor([&] { return sentOnAnnouncement.load() >= 0; }));
    EXPECT_EQ(STREAM_OK, sentOnAnnouncement.load());
    EXPECT_EQ("startup", peer.Take());
    EXPECT_EQ(Seq({true}), s.observer.StatesAfter(1));
}

// The agent keeps a live queue at its address: a repeated channel up, and a
// channel down/up cycle, keep the streams' sockets and what is queued in them.
TEST(StreamsKeepTheirSockets, AcrossRepeatedChannelUpAndADownUpCycle) {
    // What the bus's handler reads outlives the bus (and its thread).
    AgentReplies sendAgent;
    sendAgent.processId = std::to_string(getpid());
    sendAgent.fixedAddress = brimlet_test::NextQueueAddress();
    const std::string receiveAddress = brimlet_test::NextQueueAddress();
    QueuePeer receiveEnd(zmq::socket_type::push);
    receiveEnd.socket.bind(receiveAddress);
    FakeBus bus;
    auto base = sendAgent.Handler();
    bus.SetHandler([&](const nlohmann::json& req) {
        if (req.value("command", "") == "getQueueAddress" && req.value("type", "") == "PULL")
            return FakeBus::Reply({{"name", "BackQ"}, {"address", receiveAddress}, {"type", "PUSH"}});
        return base(req);
    });

    QueuePeer sendEnd(zmq::socket_type::pull);
    sendEnd.socket.connect(sendAgent.fixedAddress);
    StreamUnderTest s("QzcQ", 0);
    StreamUnderTest r("BackQ", 1);
    ASSERT_TRUE(WaitFor([&] { return s.stream->IsAvailable() && r.stream->IsAvailable(); }));
    ASSERT_EQ(STREAM_OK, s.stream->Send("a", 1));

    // A second "channel up" (the one queued while the stream asked for the status):
    // nothing changes for the streams.
    bus.Publish("channel up");
    ASSERT_TRUE(WaitFor([&] { return bus.Count("getQueueAddress") == 4; }));
    EXPECT_EQ(STREAM_OK, s.stream->Send("b", 1));

    bus.Publish("channel down");
    ASSERT_TRUE(WaitFor([&] { return !s.stream->IsAvailable() && !r.stream->IsAvailable(); }));
    EXPECT_EQ(STREAM_NOT_AVAILABLE, s.stream->Send("x", 1));
    // Sent towards the receiving stream while it is down: kept for it.
    receiveEnd.socket.send(zmq::buffer(std::string("while down")));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(r.observer.Messages().empty());

    bus.Publish("channel up");
    ASSERT_TRUE(WaitFor([&] { return s.stream->IsAvailable() && r.stream->IsAvailable(); }));
    EXPECT_EQ(STREAM_OK, s.stream->Send("c", 1));
    receiveEnd.socket.send(zmq::buffer(std::string("after up")));
    EXPECT_EQ("a", sendEnd.Take());
    EXPECT_EQ("b", sendEnd.Take());
    EXPECT_EQ("c", sendEnd.Take());
    ASSERT_TRUE(WaitFor([&] { return r.observer.Messages().size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"while down", "after up"}), r.observer.Messages());
    EXPECT_EQ(Seq({true, false, true}), s.observer.StatesAfter(3));
    EXPECT_EQ(Seq({true, false, true}), r.observer.StatesAfter(3));
}

TEST(SendingStream, QueueUpNoticeMustMatchTheWholeKey) {
    AgentReplies agent;  // outlives the bus's thread, which reads it
    FakeBus bus;
    auto base = agent.Handler();
    // The agent does not know the queue yet: only an error member comes back.
    bus.SetHandler([&](const nlohmann::json& req) {
        if (req.value("command", "") == "getQueueStatus")
            return FakeBus::Reply({{"error", "Unknown or unspecified <name> in request"}});
        return base(req);
    });

    StreamUnderTest s("QzcQ", 0);
    ASSERT_TRUE(WaitFor([&] { return bus.Count("getQueueStatus") == 1; }));
    for (const char* notice : {"queue up QzcQ PULL", "queue up QzcQ PUSH ", "queue up QzcQ", "queue up Qzc PUSH",
                               "QUEUE UP QzcQ PUSH", "queue up QzcQ PUB"})
        bus.Publish(notice);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_FALSE(s.stream->IsAvailable());
    EXPECT_TRUE(s.observer.States().empty());

    bus.Publish("queue up QzcQ PUSH");
    ASSERT_TRUE(WaitFor([&] { return s.stream->IsAvailable(); }));
    bus.Publish("queue up QzcQ PUSH");
    bus.Publish("queue down QzcQ PULL");
    bus.Publish("queue down QzcQ PUSH");
    ASSERT_TRUE(WaitFor([&] { return !s.stream->IsAvailable(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(Seq({true, false}), s.observer.StatesAfter(2));
}

TEST(SendingStream, ChannelUpWaitsForNoticeAndRepeatsWithoutAddress) {
    AgentReplies agent;  // outlives the bus's thread, which reads it
    FakeBus bus;
    agent.channelActive = false;
    auto base = agent.Handler();
    std::atomic<int> emptyAddresses{2};
    bus.SetHandler([&](const nlohmann::json& req) {
        if (req.value("command", "") == "getQueueAddress" && emptyAddresses-- > 0)
            return FakeBus::Reply({{"name", "QzcQ"}, {"address", ""}, {"type", "PULL"}});
        return base(req);
    });

    StreamUnderTest s("QzcQ", 0);
    ASSERT_TRUE(WaitFor([&] { return bus.Count("getVirtualChannelStatus") == 1 && bus.Subscriptions() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(0u, bus.Count("getQueueAddress"));

    bus.Publish("channel up");
    ASSERT_TRUE(WaitFor([&] { return s.stream->IsAvailable(); }));
    EXPECT_EQ(3u, bus.Count("getQueueAddress"));
    EXPECT_EQ(1u, bus.Count("getQueueStatus"));
}

TEST(SendingStream, ProcessIdNotices) {
    AgentReplies agent;  // outlives the bus's thread, which reads it
    FakeBus bus;
    const std::string self = std::to_string(getpid());
    agent.processId = self;
    agent.fixedAddress = brimlet_test::NextQueueAddress();
    bus.SetHandler(agent.Handler());

    QueuePeer peer(zmq::socket_type::pull);
    peer.socket.connect(agent.fixedAddress);
    StreamUnderTest s("QzcQ", 0);
    ASSERT_TRUE(WaitFor([&] { return s.stream->IsAvailable(); }));
    ASSERT_EQ(STREAM_OK, s.stream->Send("a", 1));

    // Junk ids are ignored: the data socket stays attached.
    for (const char* junk : {"process id12ab", "process id99999999999999999999", "process id", "process id-1",
                             "process id0"})
        bus.Publish(junk);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(STREAM_OK, s.stream->Send("b", 1));

    // The same id is the same agent: the socket stays, and so does the stream.
    bus.Publish("process id" + self);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(STREAM_OK, s.stream->Send("c", 1));
    EXPECT_TRUE(s.stream->IsAvailable());
    EXPECT_EQ(Seq({true}), s.observer.StatesAfter(1));
    EXPECT_EQ("a", peer.Take());
    EXPECT_EQ("b", peer.Take());
    EXPECT_EQ("c", peer.Take());

    // Another id means another agent: unavailable, and the socket is gone.
    bus.Publish("process id" + std::to_string(getpid() + 1));
    ASSERT_TRUE(WaitFor([&] { return !s.stream->IsAvailable(); }));
    EXPECT_EQ(STREAM_NOT_AVAILABLE, s.stream->Send("d", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(Seq({true, false}), s.observer.StatesAfter(2));
}

TEST(SendingStream, AgentProcessThatDiesTakesTheStreamDownOnce) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    AgentReplies agent;  // outlives the bus's thread, which reads it
    FakeBus bus;
    agent.processId = std::to_string(child);
    bus.SetHandler(agent.Handler());

    StreamUnderTest s("Stream_TelemetryData", 0);
    ASSERT_TRUE(WaitFor([&] { return s.stream->IsAvailable(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(s.stream->IsAvailable());

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(WaitFor([&] { return !s.stream->IsAvailable(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(Seq({true, false}), s.observer.StatesAfter(2));
}

TEST(SendingStream, EleventhFailureInARowTakesItDownAndAsksAgain) {
    AgentReplies agent;  // outlives the bus's thread, which reads it
    // The queue's address, moved by the test between channel-up steps.
    std::mutex addressLock;
    std::string sendAddress = brimlet_test::NextQueueAddress();
    const auto moveQueue = [&](const std::string& address) {
        std::lock_guard<std::mutex> lock(addressLock);
        sendAddress = address;
    };
    FakeBus bus;
    auto base = agent.Handler();
    bus.SetHandler([&](const nlohmann::json& req) {
        if (req.value("command", "") != "getQueueAddress") return base(req);
        std::lock_guard<std::mutex> lock(addressLock);
        return FakeBus::Reply({{"name", "QzcQ"}, {"address", sendAddress}, {"type", "PULL"}});
    });
    // Nobody at the queue: announced once its wait for a peer is over.
    StreamUnderTest s("QzcQ", 0);
    ASSERT_TRUE(WaitFor([&] { return s.stream->IsAvailable(); }));
    ASSERT_EQ(1u, bus.Count("getQueueAddress"));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(STREAM_TRANSPORT_ERROR, s.stream->Send("x", 1));

    // A success in between resets the count. The queue moves to where a peer
    // waits; the stream follows on the next channel up and is announced once
    // the peer has attached.
    {
        QueuePeer peer(zmq::socket_type::pull);
        const std::string peerAddress = brimlet_test::NextQueueAddress();
        peer.socket.connect(peerAddress);
        moveQueue(peerAddress);
        bus.Publish("channel up");
        ASSERT_TRUE(WaitFor([&] { return s.observer.States().size() == 3; }));
        ASSERT_TRUE(s.stream->IsAvailable());
        ASSERT_EQ(STREAM_OK, s.stream->Send("y", 1));
        EXPECT_EQ("y", peer.Take());
    }
    // The queue moves again, to where nobody listens: every send fails, and
    // the count starts from zero.
    moveQueue(brimlet_test::NextQueueAddress());
    bus.Publish("channel up");
    ASSERT_TRUE(WaitFor([&] { return s.observer.States().size() == 5; }));
    ASSERT_TRUE(s.stream->IsAvailable());
    const size_t asked = bus.Count("getQueueAddress");

    // The notification comes on the sending thread, with the socket lock free:
    // an observer may send, and the worker's new channel-up step (which takes
    // the socket lock) gets through while the observer is still being called.
    std::thread::id notifiedOn;
    int reentrantResult = -1;
    bool workerGotThrough = false;
    s.observer.SetOnState([&](IStream* stream, bool available) {
        if (available) return;
        notifiedOn = std::this_thread::get_id();
        reentrantResult = stream->Send("r", 1);
        workerGotThrough = WaitFor([&] { return bus.Count("getQueueAddress") == asked + 1; }, 5000);
    });
    for (int i = 1; i <= 10; ++i) {
        EXPECT_EQ(STREAM_TRANSPORT_ERROR, s.stream->Send("z", 1)) << i;
        EXPECT_TRUE(s.stream->IsAvailable()) << i;
    }
    EXPECT_EQ(STREAM_TRANSPORT_ERROR, s.stream->Send("z", 1));
    EXPECT_FALSE(s.stream->IsAvailable());
    EXPECT_EQ(std::this_thread::get_id(), notifiedOn);
    EXPECT_EQ(STREAM_NOT_AVAILABLE, reentrantResult);
    EXPECT_TRUE(workerGotThrough);
    s.observer.SetOnState(nullptr);

    // The worker performs a new channel-up step and the stream comes back.
    ASSERT_TRUE(WaitFor([&] { return bus.Count("getQueueAddress") == asked + 1 && s.stream->IsAvailable(); }));
    EXPECT_EQ(Seq({true, false, true, false, true, false, true}), s.observer.StatesAfter(7));
}

TEST(ReceivingStream, DeliversMessagesToObserversAndThroughReceive) {
    AgentReplies agent;
    // The agent binds the PUSH end of receiving queues.
    QueuePeer callbackQueue(zmq::socket_type::push);
    QueuePeer pollQueue(zmq::socket_type::push);
    const std::string callbackAddress = brimlet_test::NextQueueAddress();
    const std::string pollAddress = brimlet_test::NextQueueAddress();
    callbackQueue.socket.bind(callbackAddress);
    pollQueue.socket.bind(pollAddress);
    FakeBus bus;  // after what its handler reads, so that its thread ends first
    bus.SetHandler([&](const nlohmann::json& req) {
        if (req.value("command", "") == "getQueueAddress") {
            const bool poll = req.value("name", "") == "QzcSettingsQ";
            return FakeBus::Reply({{"name", req.value("name", "")},
                                   {"address", poll ? pollAddress : callbackAddress},
                                   {"type", "PUSH"}});
        }
        return agent.Handler()(req);
    });

    StreamUnderTest cb("QzccLibQ", 1);
    StreamUnderTest polled("QzcSettingsQ", 1, false, false);
    ASSERT_TRUE(WaitFor([&] { return cb.stream->IsAvailable() && polled.stream->IsAvailable(); }));

    for (const char* text : {"one", "", "two", "three"})
        callbackQueue.socket.send(zmq::buffer(std::string(text)), zmq::send_flags::none);
    ASSERT_TRUE(WaitFor([&] { return cb.observer.Messages().size() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), cb.observer.Messages());

    pollQueue.socket.send(zmq::buffer(std::string("polled")), zmq::send_flags::none);
    char* data = nullptr;
    int size = 0;
    ASSERT_EQ(STREAM_OK, polled.stream->Receive(&data, &size, 5000));
    EXPECT_EQ("polled", std::string(data, size));
    EXPECT_EQ(STREAM_TIMEOUT, polled.stream->Receive(&data, &size, 50));
    EXPECT_TRUE(polled.observer.Messages().empty());
}

// A notice that comes while messages stream in is acted on, and nothing is lost or
// reordered across it.
TEST(ReceivingStream, ANoticeAmidAFloodIsActedOnAndTheOrderKept) {
    AgentReplies agent;
    QueuePeer queue(zmq::socket_type::push);
    const std::string address = brimlet_test::NextQueueAddress();
    queue.socket.bind(address);
    FakeBus bus;
    bus.SetHandler([&](const nlohmann::json& req) {
        if (req.value("command", "") == "getQueueAddress")
            return FakeBus::Reply({{"name", "FloodQ"}, {"address", address}, {"type", "PUSH"}});
        return agent.Handler()(req);
    });
    StreamUnderTest r("FloodQ", 1);
    ASSERT_TRUE(WaitFor([&] { return r.stream->IsAvailable(); }));

    constexpr int kMessages = 20000;
    for (int i = 0; i < kMessages; ++i) queue.socket.send(zmq::buffer(std::to_string(i)), zmq::send_flags::none);
    bus.Publish("channel down");
    ASSERT_TRUE(WaitFor([&] { return !r.stream->IsAvailable(); }, 20000));
    bus.Publish("channel up");
    ASSERT_TRUE(WaitFor([&] { return r.observer.Messages().size() >= size_t(kMessages); }, 20000));
    const std::vector<std::string> got = r.observer.Messages();
    ASSERT_EQ(got.size(), size_t(kMessages));
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(got[size_t(i)], std::to_string(i)) << "at " << i;
    EXPECT_EQ(Seq({true, false, true}), r.observer.StatesAfter(3));
}

TEST(Observers, EachOnceInPointerOrderAndNotAfterUnregister) {
    AgentReplies agent;  // outlives the bus's thread, which reads it
    FakeBus bus;
    agent.queueActive = false;
    bus.SetHandler(agent.Handler());

    Recorder pair[2];
    Recorder* low = &pair[0];
    Recorder* high = &pair[1];
    std::vector<const Recorder*> order;
    low->LogInto(&order);
    high->LogInto(&order);

    IStream* stream = nullptr;
    ASSERT_EQ(STREAM_OK, CreateStream(&stream, "Tolq Info RX", 0, true, true));
    stream->RegisterObserver(high);
    stream->RegisterObserver(low);
    stream->RegisterObserver(high);
    ASSERT_TRUE(WaitFor([&] { return bus.Count("getQueueStatus") == 1; }));

    bus.Publish("queue up Tolq Info RX PUB");
    ASSERT_TRUE(WaitFor([&] { return high->States().size() == 1; }));
    EXPECT_EQ(Seq({true}), low->States());
    EXPECT_EQ((std::vector<const Recorder*>{low, high}), order);

    stream->UnregisterObserver(high);
    stream->UnregisterObserver(high);
    bus.Publish("queue down Tolq Info RX PUB");
    ASSERT_TRUE(WaitFor([&] { return low->States().size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Seq({true}), high->States());
    stream->UnregisterObserver(low);
    EXPECT_EQ(0, ReleaseStream(stream));
}

// A restarted agent announces itself and brings the channel up again at once,
// keeping the queue's address: the sending stream binds there anew and carries.
TEST(SendingStream, AgentRestartAtTheSameAddressCarriesAgain) {
    AgentReplies agent;  // outlives the bus's thread, which reads it
    FakeBus bus;
    agent.processId = std::to_string(getpid());
    agent.fixedAddress = brimlet_test::NextQueueAddress();
    bus.SetHandler(agent.Handler());

    QueuePeer peer(zmq::socket_type::pull);
    peer.socket.connect(agent.fixedAddress);
    StreamUnderTest s("QzcQ", 0);
    ASSERT_TRUE(WaitFor([&] { return s.stream->IsAvailable(); }));
    ASSERT_EQ(STREAM_OK, s.stream->Send("before", 6));
    EXPECT_EQ("before", peer.Take());

    // The new agent is another living process.
    bus.Publish("process id" + std::to_string(getppid()));
    bus.Publish("channel up");
    ASSERT_TRUE(WaitFor([&] { return s.observer.States().size() >= 3 && s.stream->IsAvailable(); }));
    EXPECT_EQ(Seq({true, false, true}), s.observer.StatesAfter(3));
    EXPECT_EQ(STREAM_OK, s.stream->Send("after", 5));
    EXPECT_EQ("after", peer.Take());
}
