// Streams in a process that handles signals, as the host programs do (SIGTERM,
// SIGCHLD, crash handlers): a handler installed without SA_RESTART interrupts
// whatever wait the signalled thread is in, and the stream must behave as if no
// signal had come. A test program of its own, since the handler and the signal
// masks are the process's.
#include "FakeBus.h"
#include "brimlet/IStream.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace QzcCommunication;
using brimlet_test::AgentReplies;
using brimlet_test::FakeBus;
using brimlet_test::WaitFor;

namespace {

std::atomic<int> g_handled{0};

void OnSignal(int) { g_handled.fetch_add(1, std::memory_order_relaxed); }

// Installs the handler (no SA_RESTART) and blocks SIGUSR1 in the main thread and so
// in every thread it starts, such as the fake bus's: only the threads a test lets
// have it are interrupted.
class SignalEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        struct sigaction action = {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ASSERT_EQ(0, sigaction(SIGUSR1, &action, nullptr));
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &set, nullptr));
    }
};

const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new SignalEnvironment);

void SetSignalBlocked(bool blocked) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// A stream whose worker takes SIGUSR1: the worker starts with the creating
// thread's mask, and the library's ZeroMQ threads block every signal.
IStream* CreateSignalledStream(const char* name, int direction, bool callbackMode) {
    IStream* stream = nullptr;
    SetSignalBlocked(false);
    const int result = CreateStream(&stream, name, direction, false, callbackMode);
    SetSignalBlocked(true);
    EXPECT_EQ(STREAM_OK, result);
    return stream;
}

// Signals a target every 2 ms until stopped: `kill` of the process (taken by the
// one thread that leaves SIGUSR1 unblocked), or `pthread_kill` of a thread.
class Signaller {
public:
    explicit Signaller(std::function<void()> send) : send_(std::move(send)) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                send_();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~Signaller() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::function<void()> send_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void SignalProcess() { kill(getpid(), SIGUSR1); }

struct StateRecorder : IStreamObserver {
    void OnStreamStateChange(IStream* stream, bool available) override {
        if (hook) hook(stream, available);
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(available);
    }
    void OnStreamMessageReceived(IStream*, const char*, int) override {}
    std::vector<bool> States() {
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    }
    std::function<void(IStream*, bool)> hook;  // set before registering
    std::mutex mutex;
    std::vector<bool> states;
};

std::string Take(zmq::socket_t& socket, int timeoutMs = 5000) {
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(timeoutMs)) <= 0) return "<nothing>";
    zmq::message_t msg;
    (void)socket.recv(msg);
    return msg.to_string();
}

}  // namespace

// The agent calls the queue routable before the stream's peer has attached; signals
// keep coming while the stream waits for the peer, and it is announced only once
// the peer is there, so that what an observer sends on the announcement arrives.
TEST(SignalledWorker, SendingStreamAnnouncedOnlyOnceItsPeerAttached) {
    AgentReplies agent;  // outlives the bus's thread, which reads it
    agent.processId = std::to_string(getpid());
    agent.fixedAddress = brimlet_test::NextQueueAddress();
    FakeBus bus;
    bus.SetHandler(agent.Handler());

    std::atomic<bool> peerAttached{false};
    std::atomic<int> attachedAtAnnouncement{-1};
    std::atomic<int> sentOnAnnouncement{-1};
    StateRecorder observer;
    observer.hook = [&](IStream* stream, bool available) {
        if (!available || sentOnAnnouncement.load() >= 0) return;
        attachedAtAnnouncement = peerAttached.load() ? 1 : 0;
        sentOnAnnouncement = stream->Send("startup", 7);
    };
    IStream* stream = CreateSignalledStream("DeviceManagerPull", 0, true);
    ASSERT_NE(nullptr, stream);
    stream->RegisterObserver(&observer);

    ASSERT_TRUE(WaitFor([&] { return bus.Count("getQueueStatus") == 1; }));
    const int handledBefore = g_handled.load();
    Signaller signaller(SignalProcess);
    // Well inside the stream's wait for its peer (a reply wait), with signals taken meanwhile.
    ASSERT_TRUE(WaitFor([&] { return g_handled.load() >= handledBefore + 20; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    zmq::context_t context(1);
    zmq::socket_t peer(context, zmq::socket_type::pull);
    peer.set(zmq::sockopt::linger, 0);
    peerAttached = true;
    peer.connect(agent.fixedAddress);

    ASSERT_TRUE(WaitFor([&] { return sentOnAnnouncement.load() >= 0; }));
    signaller.Stop();
    EXPECT_EQ(1, attachedAtAnnouncement.load());
    EXPECT_EQ(STREAM_OK, sentOnAnnouncement.load());
    EXPECT_EQ("startup", Take(peer));
    EXPECT_EQ(std::vector<bool>{true}, observer.States());

    stream->UnregisterObserver(&observer);
    EXPECT_EQ(0, ReleaseStream(stream));
}

// A command-queue reply that takes a while still counts when signals interrupt
// the wait for it: the first status request is answered late and the stream
// comes up all the same.
TEST(SignalledWorker, LateRepliesAreWaitedFor) {
    AgentReplies agent;  // outlives the bus's thread, which reads it
    agent.processId = std::to_string(getpid());
    FakeBus bus;
    auto base = agent.Handler();
    bus.SetHandler([&](const nlohmann::json& req) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return base(req);
    });

    StateRecorder observer;
    IStream* stream = CreateSignalledStream("Stream_TelemetryData", 0, true);
    ASSERT_NE(nullptr, stream);
    stream->RegisterObserver(&observer);
    // The worker is still making its notification socket (a 100 ms pause).
    const int handledBefore = g_handled.load();
    Signaller signaller(SignalProcess);

    ASSERT_TRUE(WaitFor([&] { return stream->IsAvailable(); }, 20000));
    signaller.Stop();
    EXPECT_GT(g_handled.load(), handledBefore);
    // Each request was asked once and answered in time.
    EXPECT_EQ(1u, bus.Count("getVirtualChannelStatus"));
    EXPECT_EQ(1u, bus.Count("getQueueAddress"));
    EXPECT_EQ(1u, bus.Count("getQueueStatus"));

    stream->UnregisterObserver(&observer);
    EXPECT_EQ(0, ReleaseStream(stream));
}

// Receive called by a thread that signals interrupt: it waits out its time (or
// without limit) and returns the message that comes late, not a time-out.
TEST(SignalledReceive, WaitsOutItsTimeAndReturnsTheLateMessage) {
    AgentReplies agent;
    zmq::context_t context(1);
    zmq::socket_t queue(context, zmq::socket_type::push);
    queue.set(zmq::sockopt::linger, 0);
    const std::string address = brimlet_test::NextQueueAddress();
    queue.bind(address);
    FakeBus bus;
    bus.SetHandler([&](const nlohmann::json& req) {
        if (req.value("command", "") == "getQueueAddress")
            return FakeBus::Reply({{"name", "QzcSettingsQ"}, {"address", address}, {"type", "PUSH"}});
        return agent.Handler()(req);
    });
    IStream* stream = nullptr;
    ASSERT_EQ(STREAM_OK, CreateStream(&stream, "QzcSettingsQ", 1, false, false));
    ASSERT_TRUE(WaitFor([&] { return stream->IsAvailable(); }));

    const int timeouts[] = {5000, -1};
    for (int timeoutMs : timeouts) {
        SCOPED_TRACE(timeoutMs);
        const std::string text = "late " + std::to_string(timeoutMs);
        std::atomic<bool> receiving{false};
        int result = -1;
        std::string got;
        std::thread receiver([&] {
            SetSignalBlocked(false);
            receiving = true;
            char* data = nullptr;
            int size = 0;
            result = stream->Receive(&data, &size, timeoutMs);
            SetSignalBlocked(true);
            if (result == STREAM_OK) got.assign(data, static_cast<size_t>(size));
        });
        const pthread_t target = receiver.native_handle();
        // The receiver is joined on every path: no assertion returns before it.
        const bool started = WaitFor([&] { return receiving.load(); });
        const int handledBefore = g_handled.load();
        bool signalled = false;
        if (started) {
            Signaller signaller([target] { pthread_kill(target, SIGUSR1); });
            signalled = WaitFor([&] { return g_handled.load() >= handledBefore + 50; });
        }
        queue.send(zmq::buffer(text), zmq::send_flags::none);
        receiver.join();
        EXPECT_TRUE(started);
        EXPECT_TRUE(signalled);
        EXPECT_EQ(STREAM_OK, result);
        EXPECT_EQ(text, got);
    }
    EXPECT_EQ(0, ReleaseStream(stream));
}
