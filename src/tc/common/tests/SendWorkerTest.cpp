/*
 * Runs the sending worker against a fake host and checks when packets are sent, resent, dropped or
 * given up. Packets queued on a WorkerThread leave through the callback installed with
 * SetHostLink; Peer records them there and may acknowledge from inside the call, while Closer
 * shuts the link instead. The Acknowledgement joins both sides by packet id, and its wait time
 * sets the pace of the resends. Sends run beside the test, so the tests poll counts or captured
 * log lines up to a deadline before they check the record.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "TestEnv.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"
#include "tavrel/Packetization.h"
#include "tavrel/tc/Acknowledgement.h"
#include "tavrel/tc/HostLink.h"
#include "tavrel/tc/WorkerThread.h"

using namespace Tavrel::tc;
using Clock = std::chrono::steady_clock;

namespace {

const std::string& env = TestAppData();

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A peer behind the host's send callback: records every send, answers the ones it is told to.
struct Peer {
    // Not owned. It must be set before answerOnSend becomes nonzero, because Callback then
    // dereferences it.
    Acknowledgement* ack = nullptr;
    std::mutex mutex;
    std::vector<Clock::time_point> sends;
    std::vector<std::string> blocks;
    int answerOnSend = 0;  // 0: never; n: acknowledge the n-th send at once
    std::string answer;

    static int Callback(const void* data, int length, int flag, void* context) {
        auto* self = static_cast<Peer*>(context);
        size_t n;
        int answerOnSend;
        std::string answer;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->sends.push_back(Clock::now());
            // Copied by length, so the record outlives the packet and keeps zero bytes.
            self->blocks.emplace_back(static_cast<const char*>(data), length);
            // The number of this send, counted from 1. With answerOnSend at 3, sends 1 and 2 get
            // no answer, while send 3 and each later one do.
            n = self->sends.size();
            // The settings are copied out so that CheckAck runs without this mutex held.
            answerOnSend = self->answerOnSend;
            answer = self->answer;
        }
        // Answer from inside the callback: only an id armed before the send can catch this.
        if (answerOnSend != 0 && static_cast<int>(n) >= answerOnSend)
            self->ack->CheckAck(Bytes(answer), answer.size());
        return 0;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return sends.size();
    }
};

class SendWorker : public ::testing::Test {
protected:
    void SetUp() override {
        SetHostLink(&Peer::Callback, &peer, kVMware);
        saved = Zvf::cantlow::LogController::GetInstance()->getLogLevel();
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(6);
        Zvf::cantlow::testing::startCapture();
    }
    // The link is cleared because it points at peer, which dies with the fixture. Workers local to
    // a test body are already destroyed by now.
    void TearDown() override {
        Zvf::cantlow::testing::stopCapture();
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(saved);
        SetHostLink(nullptr, nullptr, 0);
    }
    // Counts entries equal to the whole text, so an id inside the message keeps packets apart. The
    // count covers everything since SetUp.
    size_t CountLogged(const std::string& text) {
        size_t n = 0;
        for (const auto& e : Zvf::cantlow::testing::capturedEntries())
            if (e.text == text) ++n;
        return n;
    }
    Peer peer;
    int saved = 4;
};

}  // namespace

TEST(AcknowledgementCheck, OnlyTheExactDecimalIdIsAnAcknowledgement) {
    Acknowledgement ack(std::chrono::milliseconds(50), std::chrono::milliseconds(0));
    EXPECT_EQ(ack.CheckAck(Bytes("1700000000"), 10), -1);  // nothing pending
    // Near misses of the pending id: a leading zero, a trailing null byte (the explicit length 11
    // keeps it in the string), the next number, nothing, and one digit too few. A rejected payload
    // must not end the wait, which then times out.
    struct Case {
        std::string payload;
        int result;
    } cases[] = {
        {"1700000000", 0},
        {"01700000000", -1},
        {std::string("1700000000\0", 11), -1},
        {"1700000001", -1},
        {"", -1},
        {"170000000", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // Armed anew for each case, since a finished wait leaves nothing pending, whether it was
        // acknowledged or timed out.
        ack.Expect(1700000000);
        EXPECT_EQ(ack.CheckAck(Bytes(c.payload), c.payload.size()), c.result);
        EXPECT_EQ(ack.WaitForAck(1700000000), c.result == 0 ? 0 : kAckTimedOut);
        EXPECT_EQ(ack.PendingId(), -1);
    }
}

TEST_F(SendWorker, SilentPeerGetsFiveSendsOneSecondApartThenTheNextPacket) {
    Acknowledgement ack;  // the real one-second wait
    peer.ack = &ack;
    WorkerThread worker;
    worker.Start();
    worker.AddWork(std::make_unique<DataWorker>(Bytes("first"), 5, 4242, ack));
    worker.AddWork(std::make_unique<DataWorker>(Bytes("second"), 6, 4243, ack));
    // Five sends of the first packet, each followed by a one-second wait, put the sixth send about
    // five seconds in.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (peer.Count() < 6 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> lock(peer.mutex);
        // Send 6 has already gone unanswered, so the resend, number 7, is the first to be
        // acknowledged.
        peer.answerOnSend = 6;  // acknowledge the second packet at its next send
        peer.answer = "4243";
    }
    ASSERT_GE(peer.Count(), 6u);
    // Declared after worker and so released before it is destroyed; a callback waiting for this
    // mutex can then finish.
    std::lock_guard<std::mutex> lock(peer.mutex);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(peer.blocks[i], "first");
    EXPECT_EQ(peer.blocks[5], "second");
    // The bound leaves 100 ms for timing jitter. The last pair, sends 5 and 6, shows that the
    // second packet also waits out the first one's final timeout.
    for (int i = 1; i < 6; ++i) EXPECT_GE(peer.sends[i] - peer.sends[i - 1], std::chrono::milliseconds(900));
    EXPECT_EQ(CountLogged("WaitForAck(4242) timed out"), 5u);
    EXPECT_GE(CountLogged("AppendDataToBuffer()"), 6u);
}

TEST_F(SendWorker, AcknowledgedOnTheThirdSendOrAtOnceFromInsideTheCallback) {
    // With 1 the answer comes during the very first send; with 3 two waits of 200 ms run out
    // before it.
    for (int answerOn : {1, 3}) {
        SCOPED_TRACE(answerOn);
        Acknowledgement ack(std::chrono::milliseconds(200));
        Peer p;
        p.ack = &ack;
        p.answerOnSend = answerOn;
        p.answer = "77";
        SetHostLink(&Peer::Callback, &p, kVMware);
        {
            // The inner block destroys the worker while p and ack, which its sends use, still
            // exist.
            WorkerThread worker;
            worker.Start();
            worker.AddWork(std::make_unique<DataWorker>(Bytes("x"), 1, 77, ack));
            // The peer goes on answering 77, so id 78 is never acknowledged. This packet only
            // shows that the worker moved on after the first.
            worker.AddWork(std::make_unique<DataWorker>(Bytes("y"), 1, 78, ack));
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            while (p.Count() < static_cast<size_t>(answerOn) + 1 && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            worker.ResetQueue();
        }
        std::lock_guard<std::mutex> lock(p.mutex);
        // At least, not exactly: the second packet may have been resent before the worker stopped.
        ASSERT_GE(p.blocks.size(), static_cast<size_t>(answerOn) + 1);
        for (int i = 0; i < answerOn; ++i) EXPECT_EQ(p.blocks[i], "x");
        EXPECT_EQ(p.blocks[answerOn], "y");
    }
}

// A message's packets are written into its one buffer as each worker sends: the first
// packet's resends and the packets after it are all exactly what PacketizeData makes.
TEST_F(SendWorker, PacketsOfAMessageWrittenAsTheyGoAndResentUnchanged) {
    Acknowledgement ack(std::chrono::milliseconds(100));
    Tavrel::Packetization tx(1000, nullptr);
    // 1962 bytes make two payloads of 976 and a last one of 10, hence three packets.
    std::vector<uint8_t> msg(2 * 976 + 10);
    // i * 7 alone would repeat every 256 bytes. Adding i >> 8 shifts each block, so index 0 holds
    // 0 but index 256 holds 1, and data taken from a wrong offset shows up.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    // Separate sources give both calls the same message id, without which the bytes could not
    // match.
    Tavrel::MessageIdSource a, b;
    std::deque<std::unique_ptr<Tavrel::Packet>> expected;
    tx.PacketizeData(msg.data(), msg.size(), expected, &a);
    const Tavrel::PacketizedMessage m = tx.PacketizeMessage(msg.data(), msg.size(), &b);
    ASSERT_EQ(m.count, 3u);
    Peer p;
    p.ack = &ack;
    p.answerOnSend = 3;  // the first packet goes three times
    p.answer = std::to_string(static_cast<int>(m.messageId));
    SetHostLink(&Peer::Callback, &p, kVMware);
    {
        WorkerThread worker;
        worker.Start();
        for (size_t i = 0; i < m.count; ++i) worker.AddWork(std::make_unique<DataWorker>(m, i, ack));
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (p.Count() < 5 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> lock(p.mutex);
    // Exactly five: three sends of the first packet, then one each of the others. All three
    // packets are acknowledged by the message id, and from send 3 on the peer answers at once.
    ASSERT_EQ(p.blocks.size(), 5u);
    const size_t order[] = {0, 0, 0, 1, 2};
    for (size_t k = 0; k < 5; ++k) {
        const std::vector<uint8_t> wire = expected[order[k]]->Serialize();
        EXPECT_EQ(p.blocks[k], std::string(wire.begin(), wire.end())) << "send " << k + 1;
    }
}

TEST_F(SendWorker, ResetQueueDropsQueuedPacketsButNotTheOneInFlight) {
    Acknowledgement ack(std::chrono::milliseconds(300));
    peer.ack = &ack;
    WorkerThread worker;
    worker.Start();
    // Packet i carries one letter and the id 900 + i. The peer is silent and the wait is 300 ms,
    // so the first packet is still in flight when the queue is reset.
    for (int i = 0; i < 4; ++i) worker.AddWork(std::make_unique<DataWorker>(Bytes("abcd") + i, 1, 900 + i, ack));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (peer.Count() < 1 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    worker.ResetQueue();
    EXPECT_EQ(worker.QueueLength(), 0u);
    peer.answerOnSend = 1;  // the packet in flight is acknowledged at its next send
    peer.answer = "900";
    // No id is pending between a timeout and the next send either, so the second send is required
    // as well.
    while (ack.PendingId() != -1 || peer.Count() < 2) {
        ASSERT_LT(Clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Longer than the 300 ms wait, so a packet left in the queue would have been sent by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::lock_guard<std::mutex> lock(peer.mutex);
    for (const auto& b : peer.blocks) EXPECT_EQ(b, "a");
}

namespace {
// A host that shuts the channel down from within its own send callback.
struct Closer {
    // Incremented during the worker's sends and read by the test without a lock, hence atomic.
    std::atomic<int> calls{0};
    static int Callback(const void*, int, int, void* context) {
        ++static_cast<Closer*>(context)->calls;
        CloseHostLink();  // must not wait for the call it is made from
        return 0;
    }
};
}  // namespace

TEST_F(SendWorker, AClosedHostLinkIsNotCalledAgainUntilTheHostHandsItOverAgain) {
    Acknowledgement ack(std::chrono::milliseconds(300));
    Closer closer;
    SetHostLink(&Closer::Callback, &closer, kVMware);
    WorkerThread worker;
    worker.Start();
    for (int i = 0; i < 3; ++i) worker.AddWork(std::make_unique<DataWorker>(Bytes("abc") + i, 1, 700 + i, ack));
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Sends cannot be counted once the link is closed, so the destructor's log line marks a packet
    // as done, whether or not it reached the host.
    while (CountLogged("DataWorker::~DataWorker()") < 3) {
        ASSERT_LT(Clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The first packet reached the host once; its resend and the others went nowhere.
    EXPECT_EQ(closer.calls, 1);
    EXPECT_EQ(ack.PendingId(), -1);

    peer.ack = &ack;
    peer.answerOnSend = 1;
    peer.answer = "703";
    SetHostLink(&Peer::Callback, &peer, kVMware);
    worker.AddWork(std::make_unique<DataWorker>(Bytes("z"), 1, 703, ack));
    // The capture still holds the three earlier lines, so the fourth belongs to the new packet.
    while (CountLogged("DataWorker::~DataWorker()") < 4) {
        ASSERT_LT(Clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(closer.calls, 1);
    std::lock_guard<std::mutex> lock(peer.mutex);
    EXPECT_EQ(peer.blocks, std::vector<std::string>{"z"});
}
