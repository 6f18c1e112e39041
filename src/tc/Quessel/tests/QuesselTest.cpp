// The plug-in against the host tool's tables, with the channel library's calls recorded.
#include "HostTables.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"
#include "quessel/Quessel.h"
#include "tavrel/Packet.h"
#include "tavrel/tc/ChannelVariant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Stands in for the channel library's state. The mutex guards the two vectors, which several
// threads may append to; send, context and channelType are written without it, when the plug-in
// initialises the channel.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::string> received;
    quessel::SendDataCallback send = nullptr;
    void* context = nullptr;
    int channelType = 0;
    // Neither 0 nor 1, so the exit test can tell that VDPService_PluginExit hands on this very
    // value rather than a plain success code.
    int shutdownResult = 7;
    void Add(const std::string& c) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(c);
    }
    // Compares whole entries, arguments included: "ChannelActive 1" does not match "ChannelActive
    // 0", and a bare "ChannelActive" matches nothing.
    int Count(const std::string& c) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const auto& x : calls) n += x == c;
        return n;
    }
};
// Points at the running test's Recorder from SetUp to the end of TearDown. The recording functions
// use it unchecked, so they may run only in that span.
Recorder* g_rec = nullptr;
// When set, received blobs go to this channel (the channel library's own reassembly).
Tavrel::tc::ChannelVariant* g_channel = nullptr;
// ReceiveData calls in progress, and the most there ever were at once.
std::atomic<int> g_receiving{0};
std::atomic<int> g_mostReceiving{0};

}  // namespace

namespace quessel {
// The plug-in reaches the channel library through this table, and defining it here puts recording
// functions in the library's place. The table is built once for the process, but its lambdas
// capture nothing and look up g_rec on each call, so every test gets its own records.
TavrelCalls& Tavrel() {
    static TavrelCalls calls{
        [](SendDataCallback send, int type, void* context) {
            g_rec->send = send;
            g_rec->channelType = type;
            g_rec->context = context;
            g_rec->Add("InitialiseChannel " + std::to_string(type));
            return 0;
        },
        [](const void* data, int length) {
            // With a real channel set, the data goes there and nothing is recorded; the counter
            // around the call shows whether two threads are ever inside it together.
            if (g_channel) {
                const int now = ++g_receiving;
                // Raises the maximum without a lock. With now 2 and most 1 the exchange stores 2;
                // if another thread stored 2 first, the exchange fails, reloads most as 2, and 2 >
                // 2 ends the loop.
                for (int most = g_mostReceiving.load(); now > most && !g_mostReceiving.compare_exchange_weak(most, now);) {
                }
                g_channel->ReceiveData(static_cast<const uint8_t*>(data), length);
                --g_receiving;
                return 0;
            }
            // Locks here instead of calling Add, so that both vectors change under one lock;
            // calling Add while holding it would lock the same non-recursive mutex twice.
            std::lock_guard<std::mutex> lock(g_rec->mutex);
            g_rec->received.emplace_back(static_cast<const char*>(data), static_cast<size_t>(length));
            g_rec->calls.push_back("ReceiveData " + std::to_string(length));
            return 0;
        },
        [](int state) { g_rec->Add("ChannelActive " + std::to_string(state)); },
        [](int level, const char* text) { g_rec->Add("LogMessage " + std::to_string(level) + " " + text); },
        []() {
            g_rec->Add("Shutdown");
            return g_rec->shutdownResult;
        }};
    return calls;
}
}  // namespace quessel

namespace {

using Zvf::cantlow::testing::captured;

// Each test gets a fresh host and Recorder and an initialised plug-in, but no instance: a test
// calls Create for that, then Up to connect it. A test that destroys the instance itself must set
// the pointer to null, or TearDown destroys it again.
class Plugin : public ::testing::Test {
protected:
    void SetUp() override {
        g_rec = &rec;
        // Set anew for every test, because the log controller is shared and the two-thread
        // delivery test lowers the level to 3.
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(6);
        Zvf::cantlow::testing::startCapture();
        ASSERT_TRUE(VDPService_PluginInit(&host, &vdphost::Host::QueryInterface));
    }
    void TearDown() override {
        // Comes before g_rec is cleared, since a library call made by the plug-in during the
        // destroy would go through g_rec.
        if (instance) VDPService_PluginDestroyInstance(instance);
        Zvf::cantlow::testing::stopCapture();
        g_rec = nullptr;
    }
    void Create() {
        ASSERT_TRUE(VDPService_PluginCreateInstance(&host, &instance));
        ASSERT_NE(instance, nullptr);
    }
    // As the host would bring a session up, from a thread of its own.
    void Up() {
        // The first argument is the current state and the second the transient one. The thread is
        // joined, so a test goes on only after all four steps have been made.
        std::thread([this] {
            host.SetConnection(2, 2);
            host.SetChannel(2, 2);
            host.AnnouncePeer("TavrelPeer");
            host.SetObjectState(2);
        }).join();
    }
    // Passes the size along with the pointer, so zero bytes inside the text are sent too. The
    // result is 0 even when the host loses the blob, and -1 only when the instance is refused.
    int Send(const std::string& bytes) {
        return quessel::AddDataToBuffer(bytes.data(), static_cast<int>(bytes.size()), 1, instance);
    }

    Recorder rec;
    vdphost::Host host;
    void* instance = nullptr;
};

// "Tavrel" has six letters and needs seven bytes with its terminator. Size 6 is the edge case: the
// letters alone would fit, yet the call must fail and leave the buffer as it was.
TEST_F(Plugin, TokenFitsOnlyWithItsTerminator) {
    for (int size : {0, 6, 7, 64}) {
        char buffer[64];
        // The filler makes a missing terminator visible in the seven-byte comparison, and a write
        // after a refusal visible in the first byte.
        std::memset(buffer, 'z', sizeof buffer);
        const bool fits = size >= 7;
        EXPECT_EQ(VDPService_PluginGetTokenName(buffer, size), fits ? 1 : 0) << size;
        if (fits)
            EXPECT_EQ(std::string(buffer, 7), std::string("Tavrel\0", 7));
        else
            EXPECT_EQ(buffer[0], 'z');
    }
    EXPECT_TRUE(captured("The plugin token name is not within the allocated size."));
    EXPECT_FALSE(VDPService_PluginGetTokenName(nullptr, 64));
}

TEST_F(Plugin, CreationRegistersConnectsAndInitialisesTheVmwareChannel) {
    Create();
    const auto journal = host.Journal();
    const std::vector<std::string> expected{"RegisterSink notify", "RegisterSink log", "Poll", "Connect"};
    // Asserted rather than expected, because the next line takes an iterator four entries in,
    // which a shorter journal would not have.
    ASSERT_GE(journal.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(journal.begin(), journal.begin() + 4), expected);
    EXPECT_EQ(rec.channelType, 2);
    // The library hands this context back with each send, which is how AddDataToBuffer finds its
    // instance.
    EXPECT_EQ(rec.context, instance);
    EXPECT_EQ(rec.send, &quessel::AddDataToBuffer);
    EXPECT_EQ(rec.Count("LogMessage 2 VDPService_PluginCreateInstance()"), 1);
    EXPECT_TRUE(captured(" | Connection Status: VDP_SERVICE_CONN_DISCONNECTED | Channel Status: "
                         "VDP_SERVICE_CHAN_DISCONNECTED |"));
}

// ChannelActive 1 comes from the object's state alone: Up reports connection, channel and object
// as 2, yet one call results. ChannelActive 0 comes from the connection and from the channel, each
// on its own.
TEST_F(Plugin, StatesDriveChannelActive) {
    Create();
    Up();
    EXPECT_EQ(host.Count("CreateObject TavrelPeer options 1"), 1);
    EXPECT_EQ(rec.Count("ChannelActive 1"), 1);
    host.SetObjectState(2);  // every report of state 2 counts
    host.SetObjectState(1);
    EXPECT_EQ(rec.Count("ChannelActive 1"), 2);
    EXPECT_TRUE(captured("| Object Status: VDP_RPC_OBJ_PENDING |"));

    // A transient state that differs: a warning, nothing called, also for state 0.
    host.SetChannel(0, 2);
    host.SetConnection(0, 1);
    EXPECT_EQ(rec.Count("ChannelActive 0"), 0);
    EXPECT_TRUE(captured("Transient channel state 1 does not match current state 0"));

    // Current and transient state now agree on 0, so each of the two reports gives one
    // ChannelActive 0, two in all.
    host.SetConnection(0, 0);
    host.SetChannel(0, 0);
    EXPECT_EQ(rec.Count("ChannelActive 0"), 2);
    // A state outside the known ones is logged as Unknown and calls nothing, so the count stays at
    // 2.
    host.SetChannel(7, 7);
    EXPECT_TRUE(captured("Channel Status: Unknown"));
    EXPECT_EQ(rec.Count("ChannelActive 0"), 2);
}

TEST_F(Plugin, OneObjectAtATimeAndANewOneAfterTheChannelWentDown) {
    Create();
    Up();
    // The first object still exists, so this announcement is refused with a warning and the host
    // sees no second CreateObject.
    host.AnnouncePeer("Second");
    EXPECT_EQ(host.Count("CreateObject"), 1);
    EXPECT_TRUE(captured("Object created earlier! Only one object at a time supported."));
    // The host keeps the instance across a reconnect: the next peer object is taken.
    host.SetChannel(0, 0);
    Up();
    EXPECT_EQ(host.Count("CreateObject TavrelPeer"), 2);
    EXPECT_EQ(rec.Count("ChannelActive 1"), 2);
    EXPECT_EQ(Send("after"), 0);
    EXPECT_EQ(host.Sent().back(), "after");
}

TEST_F(Plugin, ObjectStateWithoutAnObjectIsLogged) {
    Create();
    host.SetConnection(2, 2);
    // No peer was announced, so the instance is connected but holds no object; the report must be
    // logged without activating the channel.
    std::thread([this] { quessel::ObjectSink().OnObjectStateChanged(instance); }).join();
    EXPECT_TRUE(captured("The object handle is NULL."));
    EXPECT_EQ(rec.Count("ChannelActive 1"), 0);
}

TEST_F(Plugin, ReceivedCallsReachTheChannelAndAreAcknowledged) {
    Create();
    Up();
    std::string packet(1000, '\0');
    // Since 7 and 256 share no factor, the bytes run through all 256 values before repeating. A
    // copy that stops at a zero byte or alters high bytes would therefore show.
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<char>(i * 7);
    EXPECT_EQ(host.Deliver(101, packet), std::vector<std::string>{"ACK"});
    ASSERT_EQ(rec.received.size(), 1u);
    EXPECT_EQ(rec.received[0], packet);

    // Not a blob: acknowledged, not passed on.
    EXPECT_EQ(host.Deliver(101, "text", false), std::vector<std::string>{"ACK"});
    // Another command: no return value.
    EXPECT_TRUE(host.Deliver(7, packet).empty());
    EXPECT_EQ(rec.received.size(), 1u);
    EXPECT_TRUE(captured("Command 7 received."));

    // Blobs the channel cannot take: dropped with a warning, still acknowledged.
    VdpVariant odd;
    // Built by hand, because these cases need a size that does not agree with the data pointer.
    std::memset(&odd, 0, sizeof odd);
    odd.vt = VDP_VT_BLOB;
    odd.u.blob.size = 10;
    odd.u.blob.data = nullptr;
    EXPECT_EQ(host.DeliverVariant(101, odd), std::vector<std::string>{"ACK"});
    EXPECT_EQ(host.Deliver(101, std::string()), std::vector<std::string>{"ACK"});
    char one = 'x';
    odd.u.blob.data = &one;
    // One more than an int can hold, 2147483648, while the channel takes its length as an int.
    // Only one byte lies behind the pointer, so the plug-in has to refuse the blob before reading
    // it.
    odd.u.blob.size = static_cast<uint32_t>(INT_MAX) + 1u;
    EXPECT_EQ(host.DeliverVariant(101, odd), std::vector<std::string>{"ACK"});
    EXPECT_EQ(rec.received.size(), 1u);
    EXPECT_TRUE(captured("Dropped a received blob of 2147483648 bytes"));
}

// Whole messages as the channel's observer gets them.
class Messages : public Tavrel::Observer {
public:
    void OnVirtualChannelReceiveData(const uint8_t* data, size_t length) override {
        std::lock_guard<std::mutex> lock(mutex);
        got.emplace_back(reinterpret_cast<const char*>(data), length);
    }
    void OnVirtualChannelAvailabilityChange(bool) override {}
    void OnVirtualChannelShutdown() override {}
    std::mutex mutex;
    std::vector<std::string> got;
};

// A message as the far end packs it: 976 payload bytes per 1000-byte packet.
std::vector<std::string> Packets(uint32_t messageId, const std::string& message) {
    std::vector<std::string> packets;
    const size_t per = 976;
    // Rounds up: 2000 bytes give (2000 + 975) / 976 = 3 packets, with payloads of 976, 976 and 48
    // bytes. An empty message gives no packets.
    const uint32_t count = static_cast<uint32_t>((message.size() + per - 1) / per);
    for (uint32_t i = 0; i < count; ++i) {
        Tavrel::PacketHeader h;
        // Packet numbers start at 1, so the last one equals packetCount.
        h.packetNumber = i + 1;
        h.packetCount = count;
        h.messageId = messageId;
        const std::string payload = message.substr(i * per, per);
        h.payloadLength = static_cast<uint32_t>(payload.size());
        // The size of the whole message plus one header, the same in each of its packets: 2024 for
        // a message of 2000 bytes, whatever the packet's own payload.
        h.totalLength = static_cast<uint32_t>(message.size() + 24);
        std::string packet(24, '\0');
        Tavrel::EncodeHeader(h, reinterpret_cast<uint8_t*>(&packet[0]));
        packets.push_back(packet + payload);
    }
    return packets;
}

TEST_F(Plugin, TwoHostThreadsDeliveringAtOnceReachTheChannelOneAtATime) {
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(3);
    Messages messages;
    Tavrel::tc::VMWareVirtualChannel channel;
    channel.AddObserver(&messages);
    // From here on received blobs go to the local channel instead of the Recorder. The pointer is
    // cleared once the threads have joined, before the channel goes out of scope.
    g_channel = &channel;
    g_mostReceiving = 0;
    Create();
    Up();
    const int kPerThread = 150;
    std::map<std::string, int> expected;
    std::vector<std::vector<std::string>> blocks(2);
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < kPerThread; ++i) {
            // Two to four packets, contents unique to the message.
            std::string message(976 + static_cast<size_t>((i * 677 + t * 311) % 2000) + 1, '\0');
            for (size_t k = 0; k < message.size(); ++k) message[k] = static_cast<char>(k * 31 + i * 7 + t * 101);
            ++expected[message];
            // Ids run from 100000 to 100149 for the first thread and from 200000 to 200149 for the
            // second, so packets that arrive interleaved never share an id across messages.
            for (auto& p : Packets(static_cast<uint32_t>(100000 * (t + 1) + i), message)) blocks[t].push_back(p);
        }
    // Both host threads count into this, hence the atomic.
    std::atomic<int> badReplies{0};
    std::vector<std::thread> hostThreads;
    for (int t = 0; t < 2; ++t)
        hostThreads.emplace_back([&, t] {
            for (const auto& p : blocks[t])
                if (host.Deliver(101, p) != std::vector<std::string>{"ACK"}) ++badReplies;
        });
    for (auto& th : hostThreads) th.join();
    g_channel = nullptr;

    EXPECT_EQ(badReplies, 0);
    // Exactly 1: a 0 would mean that nothing reached the channel, a 2 that the plug-in let both
    // threads in together.
    EXPECT_EQ(g_mostReceiving, 1) << "the channel library got received packets on two threads at once";
    std::map<std::string, int> got;
    // Read without the mutex because the delivering threads have ended. Counting by content
    // ignores the order, which depends on how the threads interleaved.
    for (const auto& m : messages.got) ++got[m];
    EXPECT_EQ(messages.got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "messages lost, doubled or corrupted";
}

TEST_F(Plugin, SendsBecomeOneInvokeEachAndInitialiseTheThreadOnce) {
    Create();
    Up();
    // A new thread has not been initialised with the host yet, so its three sends must show
    // exactly one ThreadInitialize, while each send makes and destroys its own context.
    std::thread([this] {
        for (const char* text : {"one", "two", "three"}) EXPECT_EQ(Send(text), 0);
    }).join();
    EXPECT_EQ(host.Sent(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(host.Count("ThreadInitialize"), 1);
    EXPECT_EQ(host.hostValueSeen, &host);
    EXPECT_EQ(host.Count("SetCommand 101"), 3);
    EXPECT_EQ(host.Count("CreateContext"), 3);
    EXPECT_EQ(host.Count("DestroyContext"), 3);
    EXPECT_EQ(rec.Count("LogMessage 2 AddDataToBuffer()"), 3);
}

TEST_F(Plugin, HostFailuresOnTheSendPath) {
    Create();
    Up();
    host.failThreadInit = true;
    host.failContext = true;
    EXPECT_EQ(Send("lost"), 0);  // the channel waits for its acknowledgement and sends again
    EXPECT_TRUE(captured("Unable to create context."));
    EXPECT_TRUE(captured("ThreadInitialize call failed."));
    host.failContext = false;
    EXPECT_EQ(Send("again"), 0);
    // Thread initialisation still fails at this point, but both sends came from the same thread: a
    // failed attempt is not repeated, and it does not keep the second blob from going out.
    EXPECT_EQ(host.Count("ThreadInitialize"), 1);

    host.failAppend = true;
    EXPECT_EQ(Send("noparam"), 0);
    EXPECT_TRUE(captured("Append Failed DISASTER!!"));
    EXPECT_EQ(host.Count("Invoke command 101 params 0"), 1);  // invoked all the same
    host.failAppend = false;

    // A context id of 0 is refused after the context was made: nothing is invoked, but the context
    // must still be destroyed. The count further down checks this for the whole test, leaving out
    // creations the host refused.
    host.zeroContextId = true;
    const int invokes = host.Count("Invoke");
    EXPECT_EQ(Send("badid"), 0);
    EXPECT_TRUE(captured("Received invalid channel context id."));
    EXPECT_EQ(host.Count("Invoke"), invokes);
    EXPECT_EQ(host.Count("CreateContext") - host.Count("CreateContext refused"), host.Count("DestroyContext"));
    host.zeroContextId = false;

    EXPECT_EQ(quessel::AddDataToBuffer("x", 1, 0, nullptr), -1);
    EXPECT_EQ(rec.Count("LogMessage 5 The object passed in to AddDataToBuffer() is NULL."), 1);
    EXPECT_EQ(host.Sent(), std::vector<std::string>{"again"});
}

TEST_F(Plugin, TheBlobTraceStopsAtItsLength) {
    Create();
    Up();
    // No zero byte in the blob: the trace ends where the blob ends.
    std::vector<char> bytes(8, 'q');
    EXPECT_EQ(quessel::AddDataToBuffer(bytes.data(), 8, 1, instance), 0);
    bool found = false;
    for (const auto& e : Zvf::cantlow::testing::capturedEntries())
        if (e.text.rfind("Contents of blob: ", 0) == 0) found = e.text == "Contents of blob: qqqqqqqq";
    EXPECT_TRUE(found);
    // The explicit length keeps the zero byte in the string. The trace ends at it and shows "ab",
    // while all five bytes are sent.
    std::string withZero("ab\0cd", 5);
    EXPECT_EQ(Send(withZero), 0);
    EXPECT_TRUE(captured("Contents of blob: ab"));
    EXPECT_EQ(host.Sent().back(), withZero);
}

TEST_F(Plugin, FailedQueriesLeaveAnInstanceThatDoesNotCrash) {
    // Set after SetUp has initialised the plug-in, so the queries that fail are those of the
    // creation. Creation still succeeds, and a later send returns 0 with only a log entry.
    host.failQuery = true;
    Create();
    for (const char* which : {"channel", "context", "variant", "object"})
        EXPECT_TRUE(captured(std::string("Failed to query the ") + which + " interface.")) << which;
    EXPECT_TRUE(captured("Failed to register the callbacks."));
    EXPECT_TRUE(captured("Connect call failed."));
    EXPECT_EQ(Send("x"), 0);
    EXPECT_TRUE(captured("Unable to create context."));
}

TEST_F(Plugin, NullInstancesAndExit) {
    quessel::NotifySink().OnConnectionStateChanged(nullptr, 0, 0);
    quessel::ObjectSink().OnInvoke(nullptr, nullptr);
    EXPECT_EQ(rec.Count("ChannelActive 0"), 0);
    EXPECT_TRUE(VDPService_PluginDestroyInstance(nullptr));
    EXPECT_TRUE(captured("The host application passed us a NULL object."));
    Create();
    EXPECT_TRUE(VDPService_PluginDestroyInstance(instance));
    instance = nullptr;
    EXPECT_TRUE(captured("~VDPService()"));
    EXPECT_EQ(VDPService_PluginExit(), 7);
    EXPECT_EQ(rec.Count("Shutdown"), 1);
}

// A host may call the exports in any order and keeps the sinks and Tavrel keeps the
// send context after a destroy: whatever reaches a destroyed instance is refused.
TEST_F(Plugin, ADestroyedInstanceIsNeverReachedAgain) {
    // An address that never was an instance, and on the stack: the plug-in has to recognise it as
    // foreign without using or freeing it, and still return true.
    int notOurs = 0;
    EXPECT_TRUE(VDPService_PluginDestroyInstance(&notOurs));  // destroy before create
    Create();
    Up();
    void* stale = instance;
    EXPECT_TRUE(VDPService_PluginDestroyInstance(stale));
    instance = nullptr;
    EXPECT_TRUE(VDPService_PluginDestroyInstance(stale));  // twice
    // Counted after the destroy, so that a ChannelActive 0 made by the destroy itself would not be
    // mistaken for one from the stale calls.
    const int activeBefore = rec.Count("ChannelActive 0");
    quessel::NotifySink().OnConnectionStateChanged(stale, 0, 0);
    quessel::NotifySink().OnChannelStateChanged(stale, 0, 0);
    quessel::NotifySink().OnPeerObjectCreated(stale, "TavrelPeer");
    quessel::ObjectSink().OnObjectStateChanged(stale);
    quessel::ObjectSink().OnInvoke(stale, nullptr);
    EXPECT_EQ(rec.Count("ChannelActive 0"), activeBefore);
    const int invokes = host.Count("Invoke");
    EXPECT_EQ(quessel::AddDataToBuffer("late", 4, 0, stale), -1);
    EXPECT_EQ(host.Count("Invoke"), invokes);
    EXPECT_EQ(rec.Count("LogMessage 5 The object passed in to AddDataToBuffer() is no longer an instance."), 1);
    EXPECT_TRUE(captured("The host application passed us an object that is not a live instance."));

    // From two threads at once: freed exactly once (the sanitizer tree sees a second free).
    Create();
    // Each thread copies the pointer when it is created, so neither reads the fixture's member,
    // which is reset below. Both calls return true, though only one of them frees the instance.
    std::thread a([p = instance] { EXPECT_TRUE(VDPService_PluginDestroyInstance(p)); });
    std::thread b([p = instance] { EXPECT_TRUE(VDPService_PluginDestroyInstance(p)); });
    a.join();
    b.join();
    instance = nullptr;
}

// The send worker may be inside the instance when the host destroys it: the destroy
// waits for the send to leave; a destroy from within the send frees it on the way out.
TEST_F(Plugin, DestroyWaitsForASendInProgress) {
    Create();
    Up();
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    std::vector<std::string> order;
    // Runs on the sending thread in the middle of the host call and holds it there. Waiting gives
    // up the mutex, so the test and the destroyer can take it meanwhile.
    host.onSend = [&](const std::string&) {
        std::unique_lock<std::mutex> lock(m);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        order.push_back("host call returns");  // the send is still inside the instance
    };
    std::thread sender([&] { EXPECT_EQ(Send("in flight"), 0); });
    {
        // Without this wait the destroy could come first, and the send would then be refused with
        // -1 instead of being in progress.
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return inside; });
    }
    std::thread destroyer([&, p = instance] {
        EXPECT_TRUE(VDPService_PluginDestroyInstance(p));
        std::lock_guard<std::mutex> lock(m);
        order.push_back("destroyed");
    });
    instance = nullptr;
    // Gives a destroy that does not wait the chance to finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
    sender.join();
    destroyer.join();
    EXPECT_EQ(order, (std::vector<std::string>{"host call returns", "destroyed"}));

    Create();
    Up();
    void* self = instance;
    instance = nullptr;
    // Here the destroying thread is the sending one, so waiting for the send to leave would never
    // end. The destroy returns at once, the send still gives 0, and the instance is gone by the
    // next call, which gives -1.
    host.onSend = [self](const std::string&) { EXPECT_TRUE(VDPService_PluginDestroyInstance(self)); };
    EXPECT_EQ(quessel::AddDataToBuffer("x", 1, 0, self), 0);
    EXPECT_TRUE(captured("~VDPService()"));
    EXPECT_EQ(quessel::AddDataToBuffer("x", 1, 0, self), -1);
}

}  // namespace
