// The agent against an in-process channel double and real local ZeroMQ sockets.
// Binds the bus's fixed ports, so it runs in a network namespace of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"
#include "vc_agent/Agent.h"
#include "vc_agent/CommandQueue.h"

using namespace VirtualChannelAgent;
namespace cap = Zvf::cantlow::testing;

namespace {

// Keeps each record the agent sends in parsed form, so that tests can wait for an operation and
// inspect its fields. The mutex is needed because the agent can send from a queue's thread while
// the test polls.
struct FakeChannel : Tavrel::VirtualChannel {
    std::mutex mutex;
    std::vector<Message> sent;
    Tavrel::Observer* observer = nullptr;
    int GetMaxPacketSize() override { return 4992; }
    int SendData(const uint8_t* data, int length) override {
        Message m;
        // Partial parsing also accepts a record that lacks required fields.
        m.ParsePartialFromArray(data, length);
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(m);
        return 0;
    }
    void AddObserver(Tavrel::Observer* o) override { observer = o; }
    void RemoveObserver(Tavrel::Observer*) override { observer = nullptr; }
    int GetType() override { return 1; }
    void Reset() override {}
    // Hands over what was sent so far and leaves the list empty. Tests also call it just to
    // discard earlier records before checking that nothing new goes out.
    std::vector<Message> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Message> out;
        out.swap(sent);
        return out;
    }
    // Finds the first record with this operation and removes it, leaving the others in place. Two
    // waits for the same operation therefore need two records, while the order between different
    // operations goes unchecked. The list is searched at least once, even with a limit of 0.
    bool WaitFor(ControlOperation op, Message* found = nullptr, int ms = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            {
                // The inner block releases the lock before the sleep; otherwise SendData would be
                // held up while the test waits.
                std::lock_guard<std::mutex> lock(mutex);
                for (size_t i = 0; i < sent.size(); ++i)
                    if (sent[i].ctrlop() == op) {
                        if (found) *found = sent[i];
                        sent.erase(sent.begin() + static_cast<long>(i));
                        return true;
                    }
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

// Builds a record with only the fields asked for. Without a name there is no queue part and the
// type is ignored; empty data leaves the data field unset.
Message Record(ControlOperation op, const std::string& name = "", int type = -1, const std::string& data = "") {
    Message m;
    m.set_ctrlop(op);
    if (!name.empty()) {
        m.mutable_queue()->set_name(name);
        m.mutable_queue()->set_type(type);
    }
    if (!data.empty()) m.set_data(data);
    return m;
}

// Runs a real agent between the fake channel, which plays the far side, and a subscriber on the
// info queue, which sees the notices local streams would see.
class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(6);
        // Capturing starts before the agent is built, so entries from its construction are
        // included.
        cap::startCapture();
        agent = std::make_unique<Agent>(&channel, "");
        info = std::make_unique<zmq::socket_t>(context, ZMQ_SUB);
        info->set(zmq::sockopt::linger, 0);
        info->set(zmq::sockopt::subscribe, "");
        info->connect(kInfoQueueAddress);
        // A publisher drops messages for subscribers that aren't connected yet, and connect
        // returns early. Without the pause the first notices could be lost.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    void TearDown() override {
        info.reset();
        agent.reset();
        cap::stopCapture();
        // The log controller is a singleton, so a level left at 6 would carry over into later
        // tests.
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(4);
    }
    // Plays a record from the far side. It is handled on the test's own thread, so tests can check
    // the agent's state right after the call. Partial serializing lets a record without its
    // required fields through.
    void Deliver(const Message& m) {
        std::string bytes;
        m.SerializePartialToString(&bytes);
        agent->OnVirtualChannelReceiveData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    // Reads until at least the given number of notices has arrived and the queue then stays quiet
    // for 100 ms, or until the time is up. The quiet spell lets surplus notices show up and fail
    // an exact comparison. With atLeast 0 the first quiet 100 ms ends the wait, which is how tests
    // check for silence.
    std::vector<std::string> Notices(size_t atLeast, int ms = 3000) {
        std::vector<std::string> out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            zmq::pollitem_t item{static_cast<void*>(*info), 0, ZMQ_POLLIN, 0};
            if (zmq::poll(&item, 1, std::chrono::milliseconds(out.size() >= atLeast ? 100 : 200)) <= 0) {
                if (out.size() >= atLeast) break;
                continue;
            }
            zmq::message_t msg;
            if (info->recv(msg)) out.push_back(msg.to_string());
        }
        return out;
    }
    // Goes through the whole handshake with the agent as the starting side. It also reads the two
    // notices this causes, so a later Notices call sees only new ones. A failed ASSERT leaves this
    // helper but not the calling test.
    void Connect() {
        agent->OnVirtualChannelAvailabilityChange(true);
        ASSERT_TRUE(channel.WaitFor(CTL_CONNECT));
        Deliver(Record(CTL_CONNECT_READY));
        ASSERT_TRUE(channel.WaitFor(CTL_CONNECTED));
        ASSERT_TRUE(agent->IsConnected());
        EXPECT_EQ(Notices(2), (std::vector<std::string>{"process id" + std::to_string(getpid()), "channel up"}));
    }
    // Counts entries, not occurrences: an entry holding the fragment twice adds one.
    size_t CountLogged(const std::string& fragment) {
        size_t n = 0;
        for (const auto& e : cap::capturedEntries())
            if (e.text.find(fragment) != std::string::npos) ++n;
        return n;
    }

    // Members are destroyed in reverse order, so the channel outlives the agent that points to it,
    // and the context outlives the info socket.
    FakeChannel channel;
    zmq::context_t context{1};
    std::unique_ptr<Agent> agent;
    std::unique_ptr<zmq::socket_t> info;
};

}  // namespace

// Pins the bytes on the wire, which the far side must be able to read. Renumbering a field or an
// enum value breaks this test even where both ends of the code still agree.
TEST(AgentRecords, GoldenEncodings) {
    Message connect;
    connect.set_ctrlop(CTL_CONNECT);
    EXPECT_EQ(connect.SerializeAsString(), std::string("\x08\x01", 2));
    Message flush;
    flush.set_ctrlop(CTL_LOGCONF);
    flush.mutable_logconf()->set_type(CTL_FLUSH);
    flush.mutable_logconf()->set_string_data("aaa");
    // 08 0A is the operation, 10. 22 07 opens field 4 with 7 bytes: 08 02 for the type and 12 03
    // plus three letters for the text.
    EXPECT_EQ(flush.SerializeAsString(), std::string("\x08\x0A\x22\x07\x08\x02\x12\x03\x61\x61\x61", 11));
}

TEST(SocketTypes, VocabularyAndPeers) {
    EXPECT_EQ(SocketTypeFromString("pull"), -1);
    EXPECT_EQ(SocketTypeFromString("PULL"), 7);
    EXPECT_EQ(SocketTypeToString(5), "");
    EXPECT_EQ(PeerSocketType(0), 0);
    EXPECT_EQ(PeerSocketType(6), -1);
    EXPECT_EQ(PeerSocketTypeName("PUB"), "SUB");
    EXPECT_EQ(PeerSocketTypeName("bogus"), "");
    // 5 and 6 are left out because they have no name here and are refused. Taking the peer twice
    // must lead back to the start, as in PUB, SUB, PUB.
    for (int t : {0, 1, 2, 3, 4, 7, 8}) {
        EXPECT_EQ(PeerSocketType(PeerSocketType(t)), t);
        EXPECT_EQ(SocketTypeFromString(SocketTypeToString(t)), t);
        EXPECT_TRUE(IsBindableSocketType(t) || IsConnectableSocketType(t));
    }
    zmq::context_t ctx(1);
    EXPECT_EQ(BindSocket("", 8, &ctx), nullptr);
    // Port 0 lets the system choose a free port; last_endpoint then tells which one it was.
    auto first = BindSocket("tcp://127.0.0.1:0", 8, &ctx);
    ASSERT_NE(first, nullptr);
    std::string taken = first->get(zmq::sockopt::last_endpoint);
    EXPECT_EQ(BindSocket(taken, 8, &ctx), nullptr);
    // Starts non-empty so that the test can see the address being cleared even when the call fails
    // at once for lack of an agent.
    std::string address = "unchanged";
    EXPECT_EQ(BindSocketAtRecommendedAddress(&ctx, nullptr, 8, "q", address), nullptr);
    EXPECT_EQ(address, "");
}

TEST_F(AgentTest, HandshakeNoticesAndRepeatedRecords) {
    agent->OnVirtualChannelAvailabilityChange(true);
    agent->OnVirtualChannelAvailabilityChange(true);
    // The repeat is logged, yet it still sends its own CTL_CONNECT. The two waits below prove
    // that, since each removes one record.
    EXPECT_EQ(CountLogged("Availability didn't actually change"), 1u);
    EXPECT_TRUE(channel.WaitFor(CTL_CONNECT));
    EXPECT_TRUE(channel.WaitFor(CTL_CONNECT));
    // An available channel isn't a connection yet: the far side has to answer first.
    EXPECT_FALSE(agent->IsConnected());
    Deliver(Record(CTL_CONNECT_READY));
    EXPECT_TRUE(channel.WaitFor(CTL_CONNECTED));
    EXPECT_EQ(Notices(2), (std::vector<std::string>{"process id" + std::to_string(getpid()), "channel up"}));
    // Already connected: answers go out, no further notice.
    Deliver(Record(CTL_CONNECT_READY));
    EXPECT_TRUE(channel.WaitFor(CTL_CONNECTED));
    Deliver(Record(CTL_CONNECT));
    EXPECT_TRUE(channel.WaitFor(CTL_CONNECT_READY));
    EXPECT_TRUE(Notices(0, 300).empty());
    agent->OnVirtualChannelAvailabilityChange(false);
    EXPECT_FALSE(agent->IsConnected());
    EXPECT_EQ(Notices(1), (std::vector<std::string>{"channel down"}));
    // The other side starting: connected on CTL_CONNECTED.
    Deliver(Record(CTL_CONNECTED));
    // CTL_CONNECTED alone is enough, with no CTL_CONNECT_READY before it.
    EXPECT_TRUE(agent->IsConnected());
    Deliver(Record(CTL_DISCONNECT));
    EXPECT_FALSE(agent->IsConnected());
    // The notices of both changes have queued up in the socket and are read in the order they were
    // published.
    EXPECT_EQ(Notices(3), (std::vector<std::string>{"process id" + std::to_string(getpid()), "channel up", "channel down"}));
}

TEST_F(AgentTest, BrokenAndUnknownRecordsChangeNothing) {
    const std::string noType("\x08\x08\x12\x03\x0a\x01q", 7);  // CTL_Q_ROUTE, queue {name "q"} without type
    // Operation 11 is counted as a broken record, like the empty one. Operation 7 further down
    // does parse and gets a log entry of its own as unknown.
    const std::string op11("\x08\x0b", 2);
    for (const std::string& bytes : {std::string(), op11, noType}) {
        agent->OnVirtualChannelReceiveData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    EXPECT_EQ(CountLogged("Message broken and cannot be processed [see DE18661]"), 3u);
    // Bytes are dumped in hex without padding, so 0x0a appears as "a", and a space follows the
    // last one too.
    EXPECT_EQ(CountLogged("HEX DATA ( 7 bytes  ): 8 8 12 3 a 1 71 "), 1u);
    Deliver(Record(CTL_Q_DELETE, "q", 7));
    EXPECT_EQ(CountLogged("Unknown ctrlOp code received '7'"), 1u);
    Deliver(Record(CTL_Q_ROUTE));
    EXPECT_EQ(CountLogged("Message routing not possible - destination not specified"), 1u);
    // A null buffer has its own log entry and doesn't add to the broken records above, whereas the
    // empty string was passed with a valid pointer and did.
    agent->OnVirtualChannelReceiveData(nullptr, 0);
    EXPECT_EQ(CountLogged("[DE18836]"), 1u);
    EXPECT_TRUE(channel.Take().empty());
    EXPECT_FALSE(agent->IsConnected());

    std::vector<uint8_t> big(200, 0x0A);
    // A fresh capture drops the earlier entries, so exactly one is expected.
    cap::startCapture();
    Agent::LogBinaryData(big.data(), 200);
    auto entries = cap::capturedEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, ZVF_LOG_DEBUG);
    std::string expected = "HEX DATA ( 200 bytes  ): ";
    // The heading gives the full size of 200, but only the first 128 bytes are dumped.
    for (int i = 0; i < 128; ++i) expected += "a ";
    EXPECT_EQ(entries[0].text, expected);
}

TEST_F(AgentTest, QueuesAreAnnouncedConfirmedAndRoutedBothWays) {
    // Before the handshake: registered, but the announcement is discarded.
    std::string address;
    // The type is that of the local stream. For PULL the agent binds the opposite end itself and
    // returns its address.
    ASSERT_TRUE(agent->RegisterQueue(address, kSocketPull, "QzccLibQ"));
    EXPECT_EQ(address.compare(0, 16, "tcp://127.0.0.1:"), 0);
    EXPECT_TRUE(channel.Take().empty());
    Connect();
    std::string again;
    // Registering again returns the same address and, now that the channel is up, sends the
    // announcement that was discarded before.
    ASSERT_TRUE(agent->RegisterQueue(again, kSocketPull, "QzccLibQ"));
    EXPECT_EQ(again, address);
    Message m;
    ASSERT_TRUE(channel.WaitFor(CTL_Q_CREATE, &m));
    EXPECT_EQ(m.queue().name(), "QzccLibQ");
    // Outgoing records carry the peer of the local stream's type, incoming ones the stream's own
    // type. The PULL stream is announced as PUSH and confirmed below as PULL.
    EXPECT_EQ(m.queue().type(), kSocketPush);
    // Having a socket isn't enough: the queue becomes routable once the far side confirms it.
    EXPECT_FALSE(agent->IsQueueRoutable(kSocketPull, "QzccLibQ"));
    Deliver(Record(CTL_Q_CREATED, "QzccLibQ", kSocketPull));
    EXPECT_EQ(Notices(1), (std::vector<std::string>{"queue up QzccLibQ PULL"}));
    EXPECT_TRUE(agent->IsQueueRoutable(kSocketPull, "QzccLibQ"));

    // Hosted to thin client: delivered to the receiving stream, empty data included.
    zmq::socket_t pull(context, ZMQ_PULL);
    pull.set(zmq::sockopt::linger, 0);
    pull.set(zmq::sockopt::rcvtimeo, 5000);
    pull.connect(address);
    // The stream must be connected before the first record arrives, because a delivery without a
    // receiver is given up and the message lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The explicit length keeps the zero byte, which would otherwise end the string after "a".
    Deliver(Record(CTL_Q_ROUTE, "QzccLibQ", kSocketPull, std::string("a\0b", 3)));
    Deliver(Record(CTL_Q_ROUTE, "QzccLibQ", kSocketPull));
    zmq::message_t got;
    ASSERT_TRUE(pull.recv(got));
    EXPECT_EQ(got.to_string(), std::string("a\0b", 3));
    ASSERT_TRUE(pull.recv(got));
    EXPECT_EQ(got.size(), 0u);
    // Payloads on both sides of the size from which they are handed over uncopied
    // arrive whole and in order.
    std::vector<std::string> payloads;
    for (size_t n : {1023u, 1024u, 1025u, 65536u}) {
        std::string p(n, '\0');
        // 131 is odd, so any 256 neighbouring bytes all differ and include a zero. A lost or
        // shifted byte therefore shows up in the comparison.
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(i * 131 + n);
        payloads.push_back(p);
        Deliver(Record(CTL_Q_ROUTE, "QzccLibQ", kSocketPull, p));
    }
    // Reading starts after all four were delivered, so this checks their order as well as their
    // content.
    for (const std::string& p : payloads) {
        ASSERT_TRUE(pull.recv(got));
        EXPECT_EQ(got.to_string(), p) << p.size();
    }

    // Thin client to hosted: the stream binds PUSH, the agent connects PULL once confirmed.
    zmq::socket_t push(context, ZMQ_PUSH);
    push.set(zmq::sockopt::linger, 0);
    push.bind("tcp://127.0.0.1:0");
    std::string pushAddress = push.get(zmq::sockopt::last_endpoint);
    // For a stream that binds, the address goes in rather than out: the agent has to connect to
    // it.
    ASSERT_TRUE(agent->RegisterQueue(pushAddress, kSocketPush, "QzcQ"));
    ASSERT_TRUE(channel.WaitFor(CTL_Q_CREATE, &m));
    EXPECT_EQ(m.queue().type(), kSocketPull);
    // A CTL_Q_CREATE from the far side for a queue registered here counts as confirmation. The
    // agent answers with CTL_Q_CREATED and starts the queue.
    Deliver(Record(CTL_Q_CREATE, "QzcQ", kSocketPush));  // the hosted side has its end too
    ASSERT_TRUE(channel.WaitFor(CTL_Q_CREATED, &m));
    EXPECT_EQ(m.queue().type(), kSocketPull);
    EXPECT_EQ(Notices(1), (std::vector<std::string>{"queue up QzcQ PUSH"}));
    // A PUSH socket without a peer blocks on send, so this returns only once the agent's PULL end
    // is connected.
    push.send(zmq::buffer(std::string("status")));
    ASSERT_TRUE(channel.WaitFor(CTL_Q_ROUTE, &m));
    EXPECT_EQ(m.queue().name(), "QzcQ");
    EXPECT_EQ(m.queue().type(), kSocketPull);
    EXPECT_EQ(m.data(), "status");
    // A binding stream registering again at its address keeps the running queue:
    // only the announcement is repeated, and messages keep flowing.
    EXPECT_EQ(agent->ReusableQueueAddress(kSocketPush, "QzcQ"), pushAddress);
    std::string same = pushAddress;
    ASSERT_TRUE(agent->RegisterQueue(same, kSocketPush, "QzcQ"));
    EXPECT_EQ(same, pushAddress);
    ASSERT_TRUE(channel.WaitFor(CTL_Q_CREATE, &m));
    EXPECT_TRUE(agent->IsQueueRoutable(kSocketPush, "QzcQ"));
    push.send(zmq::buffer(std::string("again")));
    ASSERT_TRUE(channel.WaitFor(CTL_Q_ROUTE, &m));
    EXPECT_EQ(m.data(), "again");

    // At another address it is a new queue: the old one and its thread go.
    zmq::socket_t push2(context, ZMQ_PUSH);
    push2.set(zmq::sockopt::linger, 0);
    push2.bind("tcp://127.0.0.1:0");
    std::string otherAddress = push2.get(zmq::sockopt::last_endpoint);
    ASSERT_TRUE(agent->RegisterQueue(otherAddress, kSocketPush, "QzcQ"));
    // The replacement has to be confirmed again, even though the queue of the same name was
    // running a moment ago.
    EXPECT_FALSE(agent->IsQueueRoutable(kSocketPush, "QzcQ"));
    EXPECT_EQ(agent->ReusableQueueAddress(kSocketPush, "QzcQ"), otherAddress);
    // This entry would mean that the replaced queue's thread had not ended in time.
    EXPECT_EQ(CountLogged("Processing thread didn't close in allocated time interval"), 0u);
}

// A queue the peer refuses (CTL_Q_ERROR) and never started gives back its socket;
// a running one stays.
TEST_F(AgentTest, RefusedQueuesAreReleased) {
    Connect();
    std::string address;
    ASSERT_TRUE(agent->RegisterQueue(address, kSocketPull, "Refused"));
    // FindQueue goes by the agent's own end, which is PUSH for a stream that registered as PULL.
    ASSERT_NE(agent->FindQueue(kSocketPush, "Refused"), nullptr);
    Deliver(Record(CTL_Q_ERROR, "Refused", kSocketPull));
    EXPECT_EQ(agent->FindQueue(kSocketPush, "Refused"), nullptr);
    // The port is free again once ZeroMQ's background thread has closed it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Binding the same address from outside the agent proves that the socket was really closed,
    // not just dropped from the list.
    zmq::socket_t rebind(context, ZMQ_PUSH);
    rebind.set(zmq::sockopt::linger, 0);
    EXPECT_NO_THROW(rebind.bind(address));

    std::string kept;
    ASSERT_TRUE(agent->RegisterQueue(kept, kSocketPull, "Kept"));
    Deliver(Record(CTL_Q_CREATED, "Kept", kSocketPull));
    // The same refusal as above, but the queue was confirmed and is running, so it is kept.
    Deliver(Record(CTL_Q_ERROR, "Kept", kSocketPull));
    EXPECT_NE(agent->FindQueue(kSocketPush, "Kept"), nullptr);
}

// A failed delivery loses that message only; over a channel that is down nothing
// is restarted at all.
TEST_F(AgentTest, FailedDeliveriesRestartNothing) {
    Connect();
    std::string address;
    ASSERT_TRUE(agent->RegisterQueue(address, kSocketPull, "QzccLibQ"));
    Deliver(Record(CTL_Q_CREATED, "QzccLibQ", kSocketPull));
    EXPECT_EQ(Notices(1), (std::vector<std::string>{"queue up QzccLibQ PULL"}));
    // Discards the announcement from registering, so that the empty check below sees only what the
    // failed deliveries cause.
    channel.Take();
    // No stream has connected to the queue: the delivery would block.
    Deliver(Record(CTL_Q_ROUTE, "QzccLibQ", kSocketPull, "lost"));
    Deliver(Record(CTL_Q_ROUTE, "QzccLibQ", kSocketPull, std::string(4096, 'l')));  // handed over, then freed
    // The 8 is the agent's own end, PUSH. Both messages fail alike, the short one and the one
    // large enough to be handed over uncopied.
    EXPECT_EQ(CountLogged("Could not deliver message to: QzccLibQ/8"), 2u);
    EXPECT_TRUE(Notices(0, 300).empty());
    EXPECT_TRUE(channel.Take().empty());
    EXPECT_TRUE(agent->IsConnected());

    // The host reports the channel down; a record still in flight for a missing
    // queue gets its error reply, but no "channel up" and no CTL_CONNECT.
    agent->OnVirtualChannelAvailabilityChange(false);
    EXPECT_EQ(Notices(1), (std::vector<std::string>{"channel down"}));
    Deliver(Record(CTL_Q_ROUTE, "Nobody", kSocketPush, "x"));
    EXPECT_TRUE(Notices(0, 300).empty());
    // Replies are allowed here; only a new CTL_CONNECT would mean that the agent tried to restart
    // a channel the host has reported down.
    for (const Message& sent : channel.Take()) EXPECT_NE(sent.ctrlop(), CTL_CONNECT);
}

TEST_F(AgentTest, RecordsForMissingQueues) {
    Connect();
    channel.Take();
    // An announcement for a queue no local stream has asked for is passed over without a reply.
    Deliver(Record(CTL_Q_CREATE, "Nobody", kSocketPush));
    EXPECT_TRUE(channel.Take().empty());
    // A confirmation for an unknown queue is answered with an error, and the reply carries the
    // peer type, PULL for PUSH.
    Deliver(Record(CTL_Q_CREATED, "Nobody", kSocketPush));
    Message m;
    ASSERT_TRUE(channel.WaitFor(CTL_Q_ERROR, &m));
    EXPECT_EQ(m.queue().type(), kSocketPull);
    // Data for this one name is dropped quietly, unlike data for any other missing queue, such as
    // the one below.
    Deliver(Record(CTL_Q_ROUTE, "DeviceManagerPush", kSocketPush, "x"));
    EXPECT_TRUE(channel.Take().empty());
    EXPECT_TRUE(Notices(0, 300).empty());
    // On a live channel, data for a missing queue brings an error reply and a restart: a new
    // CTL_CONNECT and the notices down and up. The agent counts as connected again without an
    // answer from the far side.
    Deliver(Record(CTL_Q_ROUTE, "Nobody", kSocketPush, "x"));
    ASSERT_TRUE(channel.WaitFor(CTL_Q_ERROR));
    ASSERT_TRUE(channel.WaitFor(CTL_CONNECT));
    EXPECT_EQ(Notices(2), (std::vector<std::string>{"channel down", "channel up"}));
    EXPECT_TRUE(agent->IsConnected());
    std::string address;
    // The info queue can only be subscribed to. It has a fixed address and is local, so
    // registering for it announces nothing.
    EXPECT_FALSE(agent->RegisterQueue(address, kSocketPush, "InfoQ"));
    EXPECT_TRUE(agent->RegisterQueue(address, kSocketSub, "InfoQ"));
    EXPECT_EQ(address, kInfoQueueAddress);
    EXPECT_TRUE(channel.Take().empty());
    address.clear();
    EXPECT_FALSE(agent->RegisterQueue(address, kSocketPush, "QzcQ"));  // a binding type needs an address
    EXPECT_FALSE(agent->RegisterQueue(address, 5, "QzcQ"));
}

TEST_F(AgentTest, RecommendedPortsWrapAndSkipConnectableTypes) {
    // The port counter is static and shared by all agents, so the test sets it. 65534 is the last
    // port of the cycle, and 10000 follows.
    Agent::SetNextPort(65534);
    EXPECT_EQ(agent->RecommendAddress(kSocketPush, "q"), "tcp://127.0.0.1:65534");
    EXPECT_EQ(agent->RecommendAddress(kSocketPush, "q"), "tcp://127.0.0.1:10000");
    EXPECT_EQ(agent->RecommendAddress(kSocketPull, "q"), "");
    EXPECT_EQ(agent->RecommendAddress(6, "q"), "");
}

TEST_F(AgentTest, LoggingControlFromTheHostedSide) {
    auto controller = Zvf::cantlow::LogController::GetInstance();
    // A negative type or a null value leaves its field out of the record. An empty text is
    // different from a null one: the field is then present.
    auto logconf = [&](int type, const char* value) {
        Message m;
        m.set_ctrlop(CTL_LOGCONF);
        if (type >= 0) m.mutable_logconf()->set_type(static_cast<CtlLogConfType>(type));
        if (value) m.mutable_logconf()->set_string_data(value);
        Deliver(m);
    };
    // Each row gives the state expected after its record, and the rows build on one another, so
    // their order matters. The lower-case "never" is unknown and leaves writing on as the row
    // before set it; likewise "detailed" leaves the level at 5.
    struct Case {
        int type;
        const char* value;
        bool writing;
        int level;
        const char* log;
    } cases[] = {
        {CTL_LOGWRITING, "Never", false, 6, "onLogWritingDesktopChanged: Never"},
        {CTL_LOGWRITING, "UserCanEnable", true, 6, "onLogWritingDesktopChanged: Always or UserCanEnable"},
        {CTL_LOGWRITING, "never", true, 6, "onLogWritingDesktopChanged: Unknown"},
        {CTL_DETAILEDLOGGING, "Detailed", true, 5, "onUserToggleDetailedLogging: Detailed"},
        {CTL_DETAILEDLOGGING, "detailed", true, 5, "onUserToggleDetailedLogging: Unknown"},
        {CTL_DETAILEDLOGGING, "Basic", true, 4, nullptr},
        {CTL_FLUSH, nullptr, true, 4, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        cap::startCapture();
        logconf(c.type, c.value);
        EXPECT_EQ(controller->isLogWritingEnabled(), c.writing);
        EXPECT_EQ(controller->getLogLevel(), c.level);
        // Rows without a text check only the writing flag and the level.
        if (c.log) { EXPECT_TRUE(cap::captured(c.log)); }
    }
    // The "Basic" row left the level at 4, so the fixture's level is set again before looking for
    // log entries.
    controller->setLogLevel(6);
    cap::startCapture();
    logconf(CTL_FLUSH, nullptr);
    // A flush request takes effect only if its text field is present, even if empty, as the next
    // call shows.
    EXPECT_FALSE(cap::captured("FlushLogs."));
    logconf(CTL_FLUSH, "");
    EXPECT_TRUE(cap::captured("FlushLogs."));
    // A type outside the enum is kept as an unknown field: no effect.
    const std::string bytes("\x08\x0a\x22\x05\x08\x07\x12\x01x", 9);
    cap::startCapture();
    agent->OnVirtualChannelReceiveData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // The record as a whole is accepted and logged; only its type, 7, leads to no action.
    EXPECT_TRUE(cap::captured("Received CTL_Q_LOGWRITING."));
    EXPECT_FALSE(cap::captured("onLogWriting"));
    // The controller outlives the test, and TearDown resets only the level, so writing has to be
    // left switched on here.
    controller->setLogWritingEnabled(true);
}
