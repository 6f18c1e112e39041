#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"
#include "tavrel/Packetization.h"

using namespace Tavrel;

namespace {

struct Collector : PacketizationObserver {
    std::vector<std::vector<uint8_t>> messages;
    void OnFullPacketReceived(const uint8_t* d, size_t n) override { messages.emplace_back(d, d + n); }
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

std::vector<uint8_t> Block(PacketHeader h, std::vector<uint8_t> payload, size_t extra = 0) {
    std::vector<uint8_t> b(kHeaderSize + payload.size() + extra, 0xEE);
    EncodeHeader(h, b.data());
    std::copy(payload.begin(), payload.end(), b.begin() + kHeaderSize);
    return b;
}

std::deque<std::unique_ptr<Packet>> Split(int maxPacket, const std::vector<uint8_t>& msg) {
    Collector c;
    Packetization p(maxPacket, &c);
    std::deque<std::unique_ptr<Packet>> q;
    p.PacketizeData(msg.data(), msg.size(), q);
    return q;
}

}  // namespace

TEST(PacketizeData, SizesAtTheEdgesOfBothVariants) {
    struct Case {
        int maxPacket;
        size_t n;
        std::vector<uint32_t> payloads;
    } cases[] = {
        {1000, 0, {0}},          {1000, 976, {976}},       {1000, 977, {976, 1}},
        {1000, 1952, {976, 976}}, {4992, 4968, {4968}},    {4992, 4969, {4968, 1}},
        {4992, 9937, {4968, 4968, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxPacket) + "/" + std::to_string(c.n));
        auto msg = Pattern(c.n);
        auto q = Split(c.maxPacket, msg);
        ASSERT_EQ(q.size(), c.payloads.size());
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < q.size(); ++i) {
            const auto& h = q[i]->Header();
            EXPECT_EQ(h.productCode, 0x5B);
            EXPECT_EQ(h.protocolVersion, 0x5B);
            EXPECT_EQ(h.packetNumber, i + 1);
            EXPECT_EQ(h.packetCount, q.size());
            EXPECT_EQ(h.messageId, q[0]->Header().messageId);
            EXPECT_EQ(h.payloadLength, c.payloads[i]);
            EXPECT_EQ(h.totalLength, c.n + 24);
            auto wire = q[i]->Serialize();
            EXPECT_LE(wire.size(), static_cast<size_t>(c.maxPacket));
            EXPECT_EQ(q[i]->GetPacketData(nullptr), c.n + 24);
            joined.insert(joined.end(), q[i]->Payload().begin(), q[i]->Payload().end());
        }
        EXPECT_EQ(joined, msg);
    }
}

TEST(PacketHeader, WireLayoutIsSixLittleEndianWords) {
    PacketHeader h;
    h.packetNumber = 2;
    h.packetCount = 3;
    h.messageId = 0x01020304;
    h.payloadLength = 5;
    h.totalLength = 0x100;
    uint8_t b[24];
    EncodeHeader(h, b);
    const uint8_t want[24] = {0x5B, 0, 0x5B, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 3, 2, 1, 5, 0, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(0, memcmp(b, want, 24));
}

TEST(PacketReader, ReadingRules) {
    PacketHeader ok;
    ok.packetNumber = ok.packetCount = 1;
    ok.messageId = 9;
    ok.payloadLength = 10;
    ok.totalLength = 34;
    struct Case {
        const char* what;
        std::vector<uint8_t> block;
        bool valid;
        const char* log;
    };
    PacketHeader badVersion = ok;
    badVersion.protocolVersion = 0x5C;
    PacketHeader anyProduct = ok;
    anyProduct.productCode = 0;
    PacketHeader tooLong = ok;
    tooLong.totalLength = 33;
    PacketHeader wrap = ok;  // 24 + 0xFFFFFFF0 wraps in 32 bits
    wrap.payloadLength = 0xFFFFFFF0u;
    wrap.totalLength = 0x10;
    std::vector<uint8_t> full = Block(ok, Pattern(10));
    Case cases[] = {
        {"short block", std::vector<uint8_t>(full.begin(), full.begin() + 23), false, nullptr},
        {"wrong version", Block(badVersion, Pattern(10)), false,
         "Packet belongs to an incompatible version of the protocol and cannot be used."},
        {"product code ignored", Block(anyProduct, Pattern(10)), true, nullptr},
        {"30 bytes for payload 10", std::vector<uint8_t>(full.begin(), full.begin() + 30), false,
         "Broken packet received. Ignoring it!"},
        {"one byte short", std::vector<uint8_t>(full.begin(), full.begin() + 33), false,
         "Broken packet received. Ignoring it!"},
        {"payload beyond total", Block(tooLong, Pattern(10)), false, "The packet size information is incorrect."},
        {"wrapping payload length", Block(wrap, {}), false, "Broken packet received. Ignoring it!"},
        {"extra bytes ignored", Block(ok, Pattern(10), 6), true, nullptr},
    };
    // The same rules and entries whether or not trace entries are written.
    const int before = Zvf::cantlow::LogController::GetInstance()->getLogLevel();
    for (int level : {ZVF_LOG_INFO, ZVF_LOG_TRACE}) {
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(level);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (level == ZVF_LOG_TRACE ? ", traced" : ""));
            Zvf::cantlow::testing::startCapture();
            Packet p(c.block.data(), c.block.size());
            EXPECT_EQ(p.IsValid(), c.valid);
            if (c.valid) {
                EXPECT_EQ(p.Payload(), Pattern(10));
            } else {
                EXPECT_EQ(p.GetPayloadData(nullptr), 0u);
                EXPECT_TRUE(Zvf::cantlow::testing::captured("The payload is NULL."));
            }
            if (c.log) { EXPECT_TRUE(Zvf::cantlow::testing::captured(c.log)); }
            Zvf::cantlow::testing::stopCapture();
        }
    }
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(before);
}

TEST(MessageIds, StrictlyIncreasingInOneSecondAndWhenTheClockGoesBack) {
    MessageIdSource ids;
    EXPECT_EQ(ids.Next(1000), 1000u);
    EXPECT_EQ(ids.Next(1000), 1001u);
    EXPECT_EQ(ids.Next(1000), 1002u);
    EXPECT_EQ(ids.Next(500), 1003u);   // clock went back
    EXPECT_EQ(ids.Next(2000), 2000u);  // clock overtook the counter
    uint32_t a = NextMessageId(), b = NextMessageId();
    EXPECT_GT(b, a);
}

class Reassembly : public ::testing::Test {
protected:
    Collector out;
    std::vector<uint8_t> Feed(Packetization& p, const Packet& pk) {
        auto wire = pk.Serialize();
        Packet read(wire.data(), wire.size());
        EXPECT_TRUE(read.IsValid());
        p.EnqueuePacket(read);
        return wire;
    }
};

TEST_F(Reassembly, OutOfOrderAndRoundTripsForBothVariants) {
    for (int maxPacket : {1000, 4992}) {
        for (size_t n : {size_t(0), size_t(1), size_t(1952), size_t(65536), size_t(100001)}) {
            out.messages.clear();
            auto msg = Pattern(n, static_cast<uint8_t>(n));
            auto q = Split(maxPacket, msg);
            Packetization rx(maxPacket, &out);
            // Adjacent packets swapped: 2, 1, 4, 3, ...; nothing is delivered before the last one.
            std::vector<size_t> order(q.size());
            std::iota(order.begin(), order.end(), 0);
            for (size_t i = 0; i + 1 < order.size(); i += 2) std::swap(order[i], order[i + 1]);
            for (size_t i = 0; i < order.size(); ++i) {
                EXPECT_TRUE(out.messages.empty());
                Feed(rx, *q[order[i]]);
            }
            ASSERT_EQ(out.messages.size(), 1u) << maxPacket << "/" << n;
            EXPECT_EQ(out.messages[0], msg);
            EXPECT_EQ(rx.IncompleteMessages(), 0u);
            EXPECT_EQ(rx.IncompleteBytes(), 0u);
        }
    }
}

TEST_F(Reassembly, DuplicatesAndBadNumbersDoNotCompleteAMessage) {
    auto msg = Pattern(3000);
    auto q = Split(1000, msg);  // 4 packets: 976 976 976 72
    ASSERT_EQ(q.size(), 4u);
    Packetization rx(1000, &out);
    Feed(rx, *q[0]);
    Feed(rx, *q[0]);  // duplicate
    Feed(rx, *q[1]);
    Feed(rx, *q[1]);  // duplicate: would make four arrivals without a third packet
    EXPECT_TRUE(out.messages.empty());
    PacketHeader h = q[2]->Header();
    for (uint32_t bad : {0u, 5u}) {
        h.packetNumber = bad;
        Feed(rx, Packet(q[2]->Payload().data(), h));
    }
    EXPECT_TRUE(out.messages.empty());
    Feed(rx, *q[3]);
    Feed(rx, *q[2]);
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(out.messages[0], msg);
    // A late duplicate starts a new incomplete message and is held, not delivered.
    Feed(rx, *q[0]);
    EXPECT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(rx.IncompleteMessages(), 1u);
}

TEST_F(Reassembly, InconsistentLengthsAreRefused) {
    Packetization rx(1000, &out);
    auto payload = Pattern(976);
    struct Case {
        uint32_t count, total;
    } cases[] = {
        {0, 1000},                 // no packet can belong to a message of count 0
        {2, 24 + 1},               // two packets for one byte
        {100000, 24 + 100000},     // above the maximum message size
    };
    ReassemblyLimits small;
    small.maxMessageSize = 50000;
    Packetization limited(1000, &out, small);
    for (const auto& c : cases) {
        PacketHeader h;
        h.packetNumber = 1;
        h.packetCount = c.count;
        h.messageId = 77;
        h.payloadLength = 1;
        h.totalLength = c.total;
        Packet pk(payload.data(), h);
        ASSERT_TRUE(pk.IsValid());
        limited.EnqueuePacket(pk);
    }
    EXPECT_EQ(limited.IncompleteMessages(), 0u);
    EXPECT_TRUE(out.messages.empty());
}

TEST_F(Reassembly, IncompleteMessagesAreCappedOldestFirst) {
    ReassemblyLimits lim;
    lim.maxIncompleteMessages = 3;
    lim.maxIncompleteBytes = 976 * 4;
    Packetization rx(1000, &out, lim);
    std::vector<std::deque<std::unique_ptr<Packet>>> msgs;
    MessageIdSource ids;
    Collector tx;
    Packetization txp(1000, &tx);
    for (int i = 0; i < 5; ++i) {
        std::deque<std::unique_ptr<Packet>> q;
        auto m = Pattern(2000, static_cast<uint8_t>(i));
        txp.PacketizeData(m.data(), m.size(), q, &ids);
        msgs.push_back(std::move(q));
    }
    Zvf::cantlow::testing::startCapture();
    for (auto& q : msgs) Feed(rx, *q[0]);
    EXPECT_EQ(rx.IncompleteMessages(), 3u);
    EXPECT_LE(rx.IncompleteBytes(), lim.maxIncompleteBytes);
    EXPECT_TRUE(Zvf::cantlow::testing::captured("Dropping incomplete message"));
    Zvf::cantlow::testing::stopCapture();
    // The oldest were dropped: finishing message 0 no longer delivers, message 4 does.
    Feed(rx, *msgs[0][1]);
    Feed(rx, *msgs[0][2]);
    Feed(rx, *msgs[4][1]);
    Feed(rx, *msgs[4][2]);
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(out.messages[0], Pattern(2000, 4));
}

// Each packet is written over the tail of the one before, as its send worker takes it:
// written in order, every packet is the one PacketizeData makes, also when it is written
// again (a resend), and the packets read in place make the message again. Sizes cut the
// message at, just before and just after every packet boundary.
TEST(PacketizeMessage, PacketsWrittenInOrderAreThoseOfPacketizeData) {
    struct Case {
        int maxPacket;
        size_t n;
    } cases[] = {{1000, 0},    {1000, 1},    {1000, 975},  {1000, 976},  {1000, 977},   {1000, 1951},
                 {1000, 1952}, {1000, 1953}, {1000, 2928}, {1000, 100001}, {4992, 4968}, {4992, 4969},
                 {4992, 9936}, {4992, 9937}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxPacket) + "/" + std::to_string(c.n));
        auto msg = Pattern(c.n);
        Collector none, out;
        Packetization p(c.maxPacket, &none), rx(c.maxPacket, &out);
        MessageIdSource a, b;
        std::deque<std::unique_ptr<Packet>> q;
        p.PacketizeData(msg.data(), msg.size(), q, &a);
        const PacketizedMessage m = p.PacketizeMessage(msg.data(), msg.size(), &b);
        ASSERT_EQ(m.count, q.size());
        EXPECT_EQ(m.messageId, q[0]->Header().messageId);
        for (size_t i = 0; i < m.count; ++i) {
            for (int attempt = 0; attempt < 2; ++attempt) {
                const uint8_t* at = m.WritePacket(i);
                EXPECT_EQ(at, m.PacketData(i));
                EXPECT_EQ(std::vector<uint8_t>(at, at + m.PacketLength(i)), q[i]->Serialize())
                    << "packet " << i + 1 << ", attempt " << attempt;
            }
            rx.EnqueuePacket(ReadPacket(m.PacketData(i), m.PacketLength(i)));
        }
        ASSERT_EQ(out.messages.size(), 1u);
        EXPECT_EQ(out.messages[0], msg);
        EXPECT_EQ(rx.IncompleteMessages(), 0u);
    }
}

// Blocks read in place, as the channel does; payloads placed ahead of a gap are held
// until the gap fills.
class ViewReassembly : public ::testing::Test {
protected:
    Collector out;
    static std::vector<std::vector<uint8_t>> Blocks(int maxPacket, const std::vector<uint8_t>& msg) {
        std::vector<std::vector<uint8_t>> blocks;
        for (const auto& p : Split(maxPacket, msg)) blocks.push_back(p->Serialize());
        return blocks;
    }
    static void Feed(Packetization& rx, const std::vector<uint8_t>& block) {
        rx.EnqueuePacket(ReadPacket(block.data(), block.size()));
    }
};

TEST_F(ViewReassembly, AnyArrivalOrderAndAnyPeerPacketSize) {
    // The peer may use smaller packets than ours: payloads join by number, not offset.
    struct Case {
        const char* what;
        int senderPacket;
        size_t n;
        std::vector<size_t> order;  // indices into the packets; empty: in order
    } cases[] = {
        {"in order", 1000, 5000, {}},
        {"reversed", 1000, 5000, {5, 4, 3, 2, 1, 0}},
        {"gap filled last", 1000, 5000, {0, 2, 3, 4, 5, 1}},
        {"first last", 1000, 5000, {1, 2, 3, 4, 5, 0}},
        {"smaller peer packets", 200, 5000, {}},
        {"smaller peer packets, reversed", 200, 1000, {5, 4, 3, 2, 1, 0}},
        // ... or larger ones: the memory caps bound them, not our own packet size.
        {"larger peer packets", 4992, 12000, {}},
        {"larger peer packets, reversed", 4992, 12000, {2, 1, 0}},
        // Longer than a kept buffer: the buffer grows as the payloads arrive.
        {"longer than a kept buffer", 1000, (5u << 20) + 7, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        out.messages.clear();
        auto msg = Pattern(c.n, 9);
        auto blocks = Blocks(c.senderPacket, msg);
        Packetization rx(1000, &out);
        std::vector<size_t> order = c.order;
        if (order.empty())
            for (size_t i = 0; i < blocks.size(); ++i) order.push_back(i);
        ASSERT_EQ(order.size(), blocks.size());
        for (size_t i : order) {
            EXPECT_TRUE(out.messages.empty());
            Feed(rx, blocks[i]);
        }
        ASSERT_EQ(out.messages.size(), 1u);
        EXPECT_EQ(out.messages[0], msg);
        EXPECT_EQ(rx.IncompleteMessages(), 0u);
        EXPECT_EQ(rx.IncompleteBytes(), 0u);
    }
}

TEST_F(ViewReassembly, InterleavedMessagesAndReusedBuffers) {
    Packetization rx(1000, &out);
    const auto big = Pattern(300000, 1), small = Pattern(1500, 2), mid = Pattern(50000, 3);
    auto b = Blocks(1000, big), s = Blocks(1000, small), m = Blocks(1000, mid);
    // Two messages at once, then one after the other: a smaller message after a larger
    // one must not carry over the larger one's bytes.
    for (size_t i = 0; i < b.size(); ++i) {
        Feed(rx, b[i]);
        if (i < s.size()) Feed(rx, s[i]);
    }
    for (const auto& blk : m) Feed(rx, blk);
    for (const auto& blk : s) Feed(rx, blk);
    ASSERT_EQ(out.messages.size(), 4u);
    EXPECT_EQ(out.messages[0], small);
    EXPECT_EQ(out.messages[1], big);
    EXPECT_EQ(out.messages[2], mid);
    EXPECT_EQ(out.messages[3], small);
}

TEST_F(ViewReassembly, PayloadThatWouldOverrunIsSkippedWhenTheMessageCompletes) {
    // Two packets of 976 claim a message of 1000 bytes: the second cannot fit.
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "second first" : "in order");
        out.messages.clear();
        Packetization rx(1000, &out);
        PacketHeader h;
        h.packetCount = 2;
        h.messageId = 5;
        h.payloadLength = 976;
        h.totalLength = 24 + 1000;
        h.packetNumber = 1;
        auto first = Block(h, Pattern(976, 1));
        h.packetNumber = 2;
        auto second = Block(h, Pattern(976, 2));
        Zvf::cantlow::testing::startCapture();
        Feed(rx, reversed ? second : first);
        EXPECT_FALSE(Zvf::cantlow::testing::captured("Unable to copy the data to the buffer."));
        Feed(rx, reversed ? first : second);
        const auto entries = Zvf::cantlow::testing::capturedEntries();
        Zvf::cantlow::testing::stopCapture();
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                                [](const auto& e) { return e.text == "Unable to copy the data to the buffer."; }),
                  1);
        ASSERT_EQ(out.messages.size(), 1u);
        auto want = Pattern(976, 1);
        want.resize(1000, 0);
        EXPECT_EQ(out.messages[0], want);
    }
}

TEST_F(ViewReassembly, MemoryFollowsThePacketsHeldNotTheClaimedCount) {
    // A header may claim tens of millions of packets; what is held must stay small.
    Packetization rx(1000, &out);
    PacketHeader h;
    h.packetCount = 60000000;
    h.messageId = 8;
    h.payloadLength = 976;
    h.totalLength = 24 + 60000000;
    const auto payload = Pattern(976);
    const auto before = mallinfo2();
    for (uint32_t number : {3u, 2u, 1u, 3u, 5u}) {
        h.packetNumber = number;
        Feed(rx, Block(h, payload));
    }
    const auto after = mallinfo2();
    const size_t grown = (after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd);
    EXPECT_LT(grown, 16u << 20);
    EXPECT_EQ(rx.IncompleteMessages(), 1u);
    EXPECT_EQ(rx.IncompleteBytes(), 4u * 976);  // the second copy of packet 3 is dropped
    EXPECT_TRUE(out.messages.empty());
}

// An empty message reaches the observer as a message: a valid pointer and length 0,
// so the agent reports it as a broken record, not as a null message.
TEST(EmptyMessage, ArrivesWithAValidPointer) {
    struct Seen : PacketizationObserver {
        std::vector<std::pair<const uint8_t*, size_t>> calls;
        void OnFullPacketReceived(const uint8_t* d, size_t n) override { calls.emplace_back(d, n); }
    } seen;
    Packetization tx(1000, nullptr);
    const PacketizedMessage m = tx.PacketizeMessage(nullptr, 0);
    ASSERT_EQ(m.count, 1u);
    Packetization rx(1000, &seen);
    rx.EnqueuePacket(ReadPacket(m.WritePacket(0), m.PacketLength(0)));
    ASSERT_EQ(seen.calls.size(), 1u);
    EXPECT_NE(seen.calls[0].first, nullptr);
    EXPECT_EQ(seen.calls[0].second, 0u);
}

// In-order packets take a short path when debug entries are off; every sequence must
// end the same whichever path its packets take, and the same entries at warning and up
// must be written.
TEST_F(ViewReassembly, SameOutcomeWithDebugLoggingOnAndOff) {
    struct Step {
        uint32_t id, number, count, payload, total;
        uint8_t seed;
    };
    auto whole = [](uint32_t id, size_t n, std::vector<Step>& steps, std::vector<uint32_t> order = {}) {
        const uint32_t count = static_cast<uint32_t>((n + 975) / 976);
        if (order.empty())
            for (uint32_t i = 1; i <= count; ++i) order.push_back(i);
        for (uint32_t i : order) {
            const uint32_t payload = static_cast<uint32_t>(std::min<size_t>(976, n - (i - 1) * 976));
            steps.push_back({id, i, count, payload, static_cast<uint32_t>(n + 24), static_cast<uint8_t>(id + i)});
        }
    };
    std::vector<Step> steps;
    whole(1, 3000, steps, {1, 2, 2, 3});           // a duplicate of the packet just taken
    whole(2, 2000, steps, {1});                    // another message between two packets
    whole(1, 3000, steps, {4});                    // ... and back: message 1 completes
    steps.push_back({3, 1, 2, 976, 24 + 1000, 3});  // the second payload cannot fit
    steps.push_back({3, 2, 2, 976, 24 + 1000, 4});
    steps.push_back({4, 1, 3, 976, 24 + 2500, 5});
    steps.push_back({4, 2, 3, 976, 24 + 2600, 6});  // disagrees with its first packet
    steps.push_back({4, 2, 3, 976, 24 + 2500, 7});
    steps.push_back({4, 4, 3, 976, 24 + 2500, 8});  // number past the count
    steps.push_back({4, 3, 3, 548, 24 + 2500, 9});
    whole(5, 6000, steps, {1, 3, 2, 4, 5, 6, 7});   // a gap, filled, then in order again
    // An empty payload that fills a gap releases what was held behind it.
    steps.push_back({7, 1, 3, 976, 24 + 1000, 10});
    steps.push_back({7, 3, 3, 24, 24 + 1000, 11});
    steps.push_back({7, 2, 3, 0, 24 + 1000, 12});
    steps.push_back({8, 1, 2, 5, 24 + 5, 13});  // an empty payload in order
    steps.push_back({8, 2, 2, 0, 24 + 5, 14});
    whole(6, 9000, steps);  // outgrows the byte cap while in order: 2 is dropped, then 6
    whole(2, 2000, steps, {2});  // so this starts message 2 afresh

    struct Outcome {
        std::vector<std::vector<uint8_t>> delivered;
        std::vector<std::pair<size_t, uint64_t>> held;  // after each step
        std::vector<std::string> warnings;
    };
    auto run = [&](int level) {
        Outcome o;
        Collector got;
        ReassemblyLimits lim;
        lim.maxIncompleteBytes = 976 * 8;
        Packetization rx(1000, &got, lim);
        Zvf::cantlow::testing::startCapture();
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(level);
        for (const Step& s : steps) {
            PacketHeader h;
            h.messageId = s.id;
            h.packetNumber = s.number;
            h.packetCount = s.count;
            h.payloadLength = s.payload;
            h.totalLength = s.total;
            Feed(rx, Block(h, Pattern(s.payload, s.seed)));
            o.held.emplace_back(rx.IncompleteMessages(), rx.IncompleteBytes());
        }
        for (const auto& e : Zvf::cantlow::testing::capturedEntries())
            if (e.level <= ZVF_LOG_WARN) o.warnings.push_back(e.text);
        Zvf::cantlow::testing::stopCapture();
        o.delivered = got.messages;
        return o;
    };
    const int before = Zvf::cantlow::LogController::GetInstance()->getLogLevel();
    const Outcome quiet = run(ZVF_LOG_INFO), traced = run(ZVF_LOG_TRACE);
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(before);

    EXPECT_EQ(quiet.delivered, traced.delivered);
    EXPECT_EQ(quiet.held, traced.held);
    EXPECT_EQ(quiet.warnings, traced.warnings);
    // Messages 1, 3, 4, 5, 7 and 8 complete; what is held at the end is message 6's last
    // packet and message 2's second, both ahead of a gap.
    ASSERT_EQ(quiet.delivered.size(), 6u);
    std::vector<uint8_t> first;
    for (uint8_t i = 1; i <= 4; ++i) {
        auto part = Pattern(i < 4 ? 976 : 72, static_cast<uint8_t>(1 + i));
        first.insert(first.end(), part.begin(), part.end());
    }
    EXPECT_EQ(quiet.delivered[0], first);
    auto third = Pattern(976, 3);
    third.resize(1000, 0);
    EXPECT_EQ(quiet.delivered[1], third);
    EXPECT_EQ(quiet.delivered[2].size(), 2500u);
    EXPECT_EQ(quiet.delivered[3].size(), 6000u);
    auto seventh = Pattern(976, 10), tail = Pattern(24, 11);
    seventh.insert(seventh.end(), tail.begin(), tail.end());
    EXPECT_EQ(quiet.delivered[4], seventh);
    EXPECT_EQ(quiet.delivered[5], Pattern(5, 13));
    EXPECT_EQ(quiet.held.back(), std::make_pair(size_t(2), uint64_t(9000 - 9 * 976 + 976)));
    EXPECT_FALSE(quiet.warnings.empty());
}
