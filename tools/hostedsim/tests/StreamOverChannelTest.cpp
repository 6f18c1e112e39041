// Streams of the stream library carried across the real channel plug-in: vdihost
// loads libTavrel.so, hostedsim plays the hosted desktop and echoes one queue back
// into another. Binds the bus's fixed ports, so it runs in its own namespace.
#include "ChannelSession.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <sys/wait.h>

using namespace QzcCommunication;
using hosted_test::ChannelSession;
using hosted_test::StreamRecorder;
using hosted_test::WaitUntil;

namespace {

std::string Numbered(int index, size_t size) {
    std::string text = "m" + std::to_string(index) + ":";
    while (text.size() < size) text += static_cast<char>('A' + (text.size() * 7 + index) % 26);
    text.resize(std::max(size, text.size()));
    return text;
}

struct EchoPair {
    IStream* sender = nullptr;
    IStream* receiver = nullptr;
    StreamRecorder recorder;

    EchoPair(const std::string& sendName, const std::string& receiveName) {
        if (CreateStream(&receiver, receiveName.c_str(), STREAM_RECEIVE, false, true) == STREAM_OK)
            receiver->RegisterObserver(&recorder);
        CreateStream(&sender, sendName.c_str(), STREAM_SEND, false, true);
    }
    ~EchoPair() {
        if (receiver) receiver->UnregisterObserver(&recorder);
        if (sender) ReleaseStream(sender);
        if (receiver) ReleaseStream(receiver);
    }
    bool BothAvailable() { return sender && receiver && sender->IsAvailable() && receiver->IsAvailable(); }
    bool BothUnavailable() { return !sender->IsAvailable() && !receiver->IsAvailable(); }
    // One send, never repeated: a failure is a failure.
    int Send(const std::string& m) { return sender->Send(m.data(), static_cast<int>(m.size())); }
};

// Waits until `count` messages have come back, then a little longer, so that a
// duplicate would show.
std::vector<std::string> Arrived(StreamRecorder& recorder, size_t count, int timeoutMs) {
    WaitUntil([&] { return recorder.Count() >= count; }, timeoutMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return recorder.Messages();
}

}  // namespace

TEST(StreamOverChannel, MessagesComeBackAndAvailabilityFollowsTheChannel) {
    ChannelSession session;
    ASSERT_TRUE(session.Start()) << session.failure;
    ASSERT_EQ(session.SimSays("echo EchoQ EchoBackQ", "OK"), "OK echo");

    EchoPair pair("EchoQ", "EchoBackQ");
    ASSERT_NE(pair.sender, nullptr);
    ASSERT_NE(pair.receiver, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return pair.BothAvailable(); }, 20000));
    ASSERT_TRUE(WaitUntil([&] { return pair.recorder.LastState() == 1; }, 10000));

    // Sizes around one packet of the channel (4992 bytes less the header) and many packets.
    const std::vector<size_t> sizes = {1, 100, 4967, 4968, 4969, 20000, 300000};
    std::vector<std::string> sent;
    for (size_t i = 0; i < sizes.size(); ++i) {
        sent.push_back(Numbered(static_cast<int>(i), sizes[i]));
        ASSERT_EQ(pair.Send(sent.back()), STREAM_OK) << "message " << i;
    }
    ASSERT_TRUE(WaitUntil([&] { return pair.recorder.Count() >= sent.size(); }, 60000))
        << "came back: " << pair.recorder.Count();
    EXPECT_EQ(pair.recorder.Messages(), sent);

    // The channel goes down: the streams report it and refuse to send.
    const size_t statesBefore = pair.recorder.States().size();
    ASSERT_EQ(session.HostSays("active 0", "OK"), "OK active 0");
    ASSERT_TRUE(WaitUntil([&] { return pair.recorder.LastState() == 0; }, 15000));
    EXPECT_TRUE(WaitUntil([&] { return !pair.sender->IsAvailable(); }, 15000));
    EXPECT_EQ(pair.sender->Send("x", 1), STREAM_NOT_AVAILABLE);

    // ... and comes back: available again, and messages flow as before.
    ASSERT_EQ(session.HostSays("active 1", "OK"), "OK active 1");
    ASSERT_TRUE(WaitUntil([&] { return pair.BothAvailable() && pair.recorder.LastState() == 1; }, 30000));
    const auto states = pair.recorder.States();
    ASSERT_GT(states.size(), statesBefore + 1);
    EXPECT_EQ(states[statesBefore], 0);

    const size_t countBefore = pair.recorder.Count();
    const std::string again = Numbered(99, 10000);
    ASSERT_EQ(pair.Send(again), STREAM_OK);
    ASSERT_TRUE(WaitUntil([&] { return pair.recorder.Count() > countBefore; }, 30000));
    EXPECT_EQ(pair.recorder.Messages().back(), again);
}

// Streams that start 0 to 500 ms before the channel comes up (as qzc's do on a
// thin client whose session connects later): every message sent once after
// "available" comes back exactly once. Then a down/up cycle with messages in
// flight: each one whose Send answered 0 arrives, exactly once.
TEST(StreamOverChannel, StreamsStartingBeforeTheChannelLoseNothing) {
    ChannelSession session;
    ASSERT_TRUE(session.Start(1, false)) << session.failure;
    ASSERT_EQ(session.SimSays("echo EchoQ EchoBackQ", "OK"), "OK echo");
    const int kRuns = 12;
    const int kMessages = 20;
    for (int run = 0; run < kRuns; ++run) {
        const int delayMs = run * 500 / (kRuns - 1);
        SCOPED_TRACE("run " + std::to_string(run) + ", streams " + std::to_string(delayMs) + " ms before channel up");
        EchoPair pair("EchoQ", "EchoBackQ");
        ASSERT_NE(pair.sender, nullptr);
        ASSERT_NE(pair.receiver, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ASSERT_EQ(session.HostSays("active 1", "OK"), "OK active 1");
        ASSERT_TRUE(WaitUntil([&] { return pair.BothAvailable(); }, 20000));

        std::vector<std::string> sent;
        for (int i = 0; i < kMessages; ++i) {
            sent.push_back("run" + std::to_string(run) + "-" + Numbered(i, 40 + 97 * i));
            ASSERT_EQ(pair.Send(sent.back()), STREAM_OK) << "message " << i;
        }
        EXPECT_EQ(Arrived(pair.recorder, sent.size(), 20000), sent);

        if (run % 3 == 2) {
            // Down with messages in flight, then up again: what was accepted arrives once.
            std::vector<std::string> accepted;
            for (int i = 0; i < 200; ++i) {
                if (i == 20) session.host->Send("active 0");
                const std::string m = "flight" + std::to_string(run) + "-" + Numbered(i, 300);
                if (pair.Send(m) == STREAM_OK) accepted.push_back(m);
            }
            ASSERT_FALSE(session.host->Expect("OK active 0", 15000).empty());
            ASSERT_TRUE(WaitUntil([&] { return pair.BothUnavailable(); }, 15000));
            EXPECT_EQ(pair.Send("refused"), STREAM_NOT_AVAILABLE);
            ASSERT_EQ(session.HostSays("active 1", "OK"), "OK active 1");
            ASSERT_TRUE(WaitUntil([&] { return pair.BothAvailable(); }, 20000));
            std::vector<std::string> expected = sent;
            expected.insert(expected.end(), accepted.begin(), accepted.end());
            EXPECT_GE(accepted.size(), 20u);
            EXPECT_EQ(Arrived(pair.recorder, expected.size(), 20000), expected);
        }

        ASSERT_EQ(session.HostSays("active 0", "OK"), "OK active 0");
        ASSERT_TRUE(WaitUntil([&] { return pair.BothUnavailable(); }, 15000));
    }
}

long ResidentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The host process does not grow with the channel going down and up: 200 cycles
// with two streams registering again each time, after 20 to warm up.
TEST(StreamOverChannel, ChannelFlapsLeaveTheHostProcessItsSize) {
    ChannelSession session;
    ASSERT_TRUE(session.Start()) << session.failure;
    ASSERT_EQ(session.SimSays("echo EchoQ EchoBackQ", "OK"), "OK echo");
    EchoPair pair("EchoQ", "EchoBackQ");
    ASSERT_TRUE(WaitUntil([&] { return pair.BothAvailable(); }, 20000));
    auto flap = [&] {
        if (session.HostSays("active 0", "OK") != "OK active 0") return false;
        if (!WaitUntil([&] { return pair.BothUnavailable(); }, 15000)) return false;
        if (session.HostSays("active 1", "OK") != "OK active 1") return false;
        return WaitUntil([&] { return pair.BothAvailable(); }, 20000);
    };
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(flap()) << "warm-up flap " << i;
    const long before = ResidentKiB(session.host->Pid());
    ASSERT_GT(before, 0);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(flap()) << "flap " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = ResidentKiB(session.host->Pid());
    std::printf("host process: %ld KiB before, %ld KiB after 200 flaps\n", before, after);
    // Far below the 78 KB a cycle that re-created every queue used to cost.
#ifndef TOLQ_SANITIZED  // a sanitizer's allocator holds freed blocks back
    EXPECT_LT(after - before, 1024) << "KiB before " << before << ", after " << after;
#endif
    // And the streams still carry messages.
    ASSERT_EQ(pair.Send("after the flaps"), STREAM_OK);
    EXPECT_EQ(Arrived(pair.recorder, 1, 20000), std::vector<std::string>{"after the flaps"});
}

// The stand-alone echo program against the same set-up.
TEST(StreamOverChannel, StreamEchoPassesAcrossTheChannel) {
    ChannelSession session;
    ASSERT_TRUE(session.Start()) << session.failure;
    ASSERT_EQ(session.SimSays("echo EchoQ EchoBackQ", "OK"), "OK echo");

    std::string output;
    FILE* p = popen(STREAMECHO_PATH " --count 200 --size 700 --timeout 60 2>&1", "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (fgets(buf, sizeof buf, p)) output += buf;
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("intact and in order 200"), std::string::npos) << output;
}
