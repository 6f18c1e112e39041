/*
 * Runs the Citrix and VMware channel variants in-process against a simulated hosted side and
 * checks that messages cross unchanged in both directions. An outgoing message leaves as packets
 * through the callback given to SetHostLink; Peer acknowledges them through ReceiveData and
 * reassembles the message into its Collector. An incoming one is split by Peer, fed to ReceiveData
 * and lands in RecordingObserver. Further tests pin down which acknowledgements are consumed, what
 * a shutdown reports and that malformed blocks go no further. Observers and the host link refer to
 * test locals, so they are detached before those go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "../../common/tests/TestEnv.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"
#include "tavrel/tc/ChannelVariant.h"
#include "tavrel/tc/HostLink.h"

using namespace Tavrel;
using namespace Tavrel::tc;

namespace {
const std::string& env = TestAppData();

// The mutex guards messages only. The tests read shutdowns directly, relying on Shutdown to notify
// the observer before it returns.
struct RecordingObserver : Observer {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> messages;
    std::vector<bool> availability;
    int shutdowns = 0;
    void OnVirtualChannelReceiveData(const uint8_t* d, size_t n) override {
        std::lock_guard<std::mutex> lock(mutex);
        // An empty message is stored as an empty vector, so it still raises the count.
        messages.emplace_back(d, d + n);
    }
    void OnVirtualChannelAvailabilityChange(bool a) override { availability.push_back(a); }
    void OnVirtualChannelShutdown() override { ++shutdowns; }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
};

// Filled on the channel's worker thread, read by the test's.
struct Collector : PacketizationObserver {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> messages;
    void OnFullPacketReceived(const uint8_t* d, size_t n) override {
        std::lock_guard<std::mutex> lock(mutex);
        messages.emplace_back(d, d + n);
    }
    std::vector<std::vector<uint8_t>> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        // Moving out leaves the member empty, so the next call returns only what arrived since.
        // The lock is held until the returned vector has been built.
        return std::move(messages);
    }
};

// The hosted side in-process: reassembles what the channel sends and acknowledges
// every packet at once by handing the answer back into the channel.
struct Peer {
    ChannelVariant* channel = nullptr;
    Collector received;
    // Serves both directions: it rebuilds what the channel sends and cuts up what Send feeds in.
    // Its packet limit has to equal the channel's.
    Packetization rx;
    std::atomic<size_t> packets{0};
    std::atomic<size_t> largest{0};
    bool acknowledge = true;
    explicit Peer(int maxPacket) : rx(maxPacket, &received) {}

    static int Callback(const void* data, int length, int flag, void* context) {
        auto* self = static_cast<Peer*>(context);
        EXPECT_EQ(flag, 1);
        Packet p(static_cast<const uint8_t*>(data), static_cast<size_t>(length));
        EXPECT_TRUE(p.IsValid());
        self->packets++;
        if (static_cast<size_t>(length) > self->largest) self->largest = length;
        // The answer enters ReceiveData while the channel is still inside its send callback, so
        // the channel must accept an acknowledgement that arrives before the send has returned.
        if (self->acknowledge) self->Acknowledge(p.Header().messageId);
        self->rx.EnqueuePacket(p);
        return 0;
    }
    void Acknowledge(uint32_t id) {
        // The id travels as signed decimal text, so 4294967295 goes out as -1.
        const std::string text = std::to_string(static_cast<int32_t>(id));
        PacketHeader h;
        h.packetNumber = h.packetCount = 1;
        h.messageId = id;
        h.payloadLength = static_cast<uint32_t>(text.size());
        // The total includes the 24-byte header: the seven digits of 1234567 give 31.
        h.totalLength = h.payloadLength + 24;
        auto block = Packet(reinterpret_cast<const uint8_t*>(text.data()), h).Serialize();
        channel->ReceiveData(block.data(), static_cast<int>(block.size()));
    }
    void Send(const std::vector<uint8_t>& msg) {
        std::deque<std::unique_ptr<Packet>> q;
        rx.PacketizeData(msg.data(), msg.size(), q);
        for (auto& p : q) {
            auto block = p->Serialize();
            channel->ReceiveData(block.data(), static_cast<int>(block.size()));
        }
    }
};

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    // The low byte of i * 31 repeats every 256 bytes; adding i >> 10 shifts it at each 1024, so
    // v[0] is 0 and v[1024] is 1. That exposes misplaced stretches which a purely periodic pattern
    // would hide.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 10));
    return v;
}

template <class Variant>
void RoundTrips(int maxPacket) {
    Acknowledgement ack(std::chrono::seconds(1), std::chrono::milliseconds(0));
    Peer peer(maxPacket);
    RecordingObserver obs;
    Variant channel(ack);
    peer.channel = &channel;
    channel.AddObserver(&obs);
    SetHostLink(&Peer::Callback, &peer, channel.GetType());
    size_t expectedPackets = 0;
    for (size_t n : {size_t(0), size_t(1024), size_t(65536), size_t(1 << 20)}) {
        SCOPED_TRACE(n);
        auto msg = Pattern(n);
        channel.SendData(msg.data(), static_cast<int>(msg.size()));
        // Rounds up to whole packets, each with 24 bytes of header. With a limit of 1000 the
        // payload is 976, so 1024 bytes need (1024 + 975) / 976 = 2 packets and 65536 need 68. An
        // empty message still takes one. The sum runs on because peer.packets is not reset between
        // sizes.
        expectedPackets += n == 0 ? 1 : (n + maxPacket - 25) / (maxPacket - 24);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::vector<std::vector<uint8_t>> got;
        // The loop tests the number of messages, not their length, so the zero-length one ends it
        // too. The deadline turns a lost message into a failed assertion instead of a hang.
        while (got.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            got = peer.received.Take();
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], msg);
        // Every packet went out once: each was acknowledged before the next left.
        EXPECT_EQ(peer.packets.load(), expectedPackets);
        peer.Send(msg);
        // No polling here: the observer is expected to have the message by the time the last
        // ReceiveData returns.
        ASSERT_EQ(obs.Count(), 1u);
        EXPECT_EQ(obs.messages[0], msg);
        obs.messages.clear();
    }
    EXPECT_LE(peer.largest.load(), static_cast<size_t>(maxPacket));
    channel.RemoveObserver(&obs);
    // The link still holds the address of peer, a local that dies on return.
    SetHostLink(nullptr, nullptr, 0);
}
}  // namespace

// These sizes are also passed to RoundTrips by the two tests below, so a changed limit has to
// change in both places.
TEST(ChannelVariants, ConstantsOfEachHost) {
    Acknowledgement ack;
    CitrixVirtualChannel c(ack);
    VMWareVirtualChannel v(ack);
    EXPECT_EQ(c.GetType(), 1);
    EXPECT_EQ(c.GetMaxPacketSize(), 4992);
    EXPECT_EQ(v.GetType(), 2);
    EXPECT_EQ(v.GetMaxPacketSize(), 1000);
}

TEST(ChannelVariants, VMwareMovesMessagesBothWaysByteExact) { RoundTrips<VMWareVirtualChannel>(1000); }
TEST(ChannelVariants, CitrixMovesMessagesBothWaysByteExact) { RoundTrips<CitrixVirtualChannel>(4992); }

TEST(ChannelVariants, AcknowledgementsReachTheObserverOnlyWhenNoSendAwaitsThem) {
    Acknowledgement ack(std::chrono::milliseconds(100), std::chrono::milliseconds(0));
    Peer peer(1000);
    peer.acknowledge = false;
    RecordingObserver obs;
    VMWareVirtualChannel channel(ack);
    peer.channel = &channel;
    channel.AddObserver(&obs);
    peer.Acknowledge(1234567);  // nothing waits: delivered as a one-packet message
    ASSERT_EQ(obs.Count(), 1u);
    EXPECT_EQ(std::string(obs.messages[0].begin(), obs.messages[0].end()), "1234567");
    // While a send waits: a leading zero or a trailing NUL is data, not the answer.
    ack.Expect(1234567);
    for (const std::string& text : {std::string("01234567"), std::string("1234567\0", 8)}) {
        PacketHeader h;
        h.packetNumber = h.packetCount = 1;
        h.messageId = 99;
        h.payloadLength = static_cast<uint32_t>(text.size());
        h.totalLength = h.payloadLength + 24;
        auto block = Packet(reinterpret_cast<const uint8_t*>(text.data()), h).Serialize();
        channel.ReceiveData(block.data(), static_cast<int>(block.size()));
    }
    ASSERT_EQ(obs.Count(), 3u);
    EXPECT_EQ(std::string(obs.messages[2].begin(), obs.messages[2].end()), std::string("1234567\0", 8));
    // Neither near match ended the wait.
    EXPECT_EQ(ack.PendingId(), 1234567);
    peer.Acknowledge(1234567);  // the awaited one: consumed
    EXPECT_EQ(obs.Count(), 3u);
    // The answer came before this call, which must still succeed.
    EXPECT_EQ(ack.WaitForAck(1234567), 0);
    channel.RemoveObserver(&obs);
}

TEST(ChannelVariants, ShutdownNotifiesTheObserverAndMalformedBlocksAreDropped) {
    Acknowledgement ack;
    RecordingObserver obs;
    CitrixVirtualChannel channel(ack);
    channel.AddObserver(&obs);
    // At 30 bytes the block is longer than a header, so its content and not its length gets it
    // dropped. The 3-byte call covers the too-short case.
    const uint8_t junk[30] = {0x5B, 0, 0x5C, 0};
    EXPECT_EQ(channel.ReceiveData(junk, sizeof junk), 0);
    EXPECT_EQ(channel.ReceiveData(junk, 3), 0);
    EXPECT_EQ(channel.ReceiveData(nullptr, 0), 0);
    EXPECT_EQ(obs.Count(), 0u);
    channel.Shutdown();
    EXPECT_EQ(obs.shutdowns, 1);
    channel.RemoveObserver(&obs);
    EXPECT_EQ(channel.CurrentObserver(), nullptr);
    channel.Shutdown();
    EXPECT_EQ(obs.shutdowns, 1);
}
