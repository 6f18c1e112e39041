// The channel variants against the hosted-desktop simulator over loopback TCP;
// the test plays the host, carrying length-prefixed blocks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include "../../../../tools/hostedsim/Wire.h"
#include "../../../../tools/hostedsim/testing/ChildProcess.h"
#include "../../common/tests/TestEnv.h"
#include "tavrel/tc/ChannelVariant.h"
#include "tavrel/tc/HostLink.h"

using namespace Tavrel;
using namespace Tavrel::tc;

namespace {
// Binding this reference calls TestAppData during static initialisation, ahead of the first
// LogMessage, which builds the log path from LOCALAPPDATA.
const std::string& env = TestAppData();

// Collects whole messages in order of arrival. The mutex is needed because the session's reader
// thread feeds the channel while the test thread looks at the list.
struct Inbox : Observer {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> messages;
    void OnVirtualChannelReceiveData(const uint8_t* d, size_t n) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The bytes are valid only during the call, so the message is copied.
        messages.emplace_back(d, d + n);
    }
    void OnVirtualChannelAvailabilityChange(bool) override {}
    void OnVirtualChannelShutdown() override {}
    // Polls every 5 ms and sleeps without the lock, so that a message can be added meanwhile. True
    // means n or more have arrived since the inbox was made; a test that needs an exact number
    // must check the size itself.
    bool WaitCount(size_t n, int seconds = 30) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (messages.size() >= n) return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

// One simulator process, one loopback connection and one channel. The host link is global to the
// process, so two sessions must not be alive at once. Open has to succeed before the channel is
// used.
template <class Variant>
class Session {
public:
    // The packet size comes from a temporary Variant, since sim is declared before channel and is
    // therefore built first.
    Session() : sim({HOSTEDSIM_PATH, "--packet-size", std::to_string(Variant().GetMaxPacketSize())}) {}

    bool Open() {
        std::string l = sim.Expect("LISTENING");
        if (l.empty()) return false;
        // Ten characters skip the word and its space: "LISTENING 40123" gives 40123.
        int port = std::stoi(l.substr(10));
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        // Write sends prefix and block separately; without TCP_NODELAY the block could be held
        // back until the prefix is acknowledged by TCP.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (sim.Expect("CONNECTED").empty()) return false;
        // Link and observer are in place before the reader starts, so the first block read already
        // finds its receiver.
        SetHostLink(&Session::Write, this, channel.GetType());
        channel.AddObserver(&inbox);
        reader = std::thread([this] {
            std::vector<uint8_t> block;
            for (;;) {
                uint8_t p[4];
                if (!Read(p, 4)) break;
                // The prefix is little-endian, as in Write. A length of 0 makes the next Read
                // succeed at once, and an empty block goes to the channel.
                block.resize(hostedsim::Get32(p));
                if (!Read(block.data(), block.size())) break;
                channel.ReceiveData(block.data(), static_cast<int>(block.size()));
            }
        });
        return true;
    }
    // The order matters: shutting the socket down wakes a reader blocked in recv, and the join
    // must precede the removal of the observer and the close, because the reader uses both the
    // channel and fd.
    ~Session() {
        sim.Send("quit");
        sim.Stop();
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (reader.joinable()) reader.join();
        channel.RemoveObserver(&inbox);
        SetHostLink(nullptr, nullptr, 0);
        if (fd >= 0) ::close(fd);
    }

    // The host's send callback. The length goes first, lowest byte first: 1024 becomes 00 04 00
    // 00. The lock keeps a prefix and its block together, and a partial send counts as a failure.
    static int Write(const void* data, int length, int, void* ctx) {
        auto* self = static_cast<Session*>(ctx);
        uint8_t p[4];
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(length) >> (8 * i));
        std::lock_guard<std::mutex> lock(self->writeMutex);
        return ::send(self->fd, p, 4, MSG_NOSIGNAL) == 4 &&
                       ::send(self->fd, data, length, MSG_NOSIGNAL) == length
                   ? 0
                   : -1;
    }
    // Loops because recv may deliver fewer bytes than asked for. End of stream and errors both
    // give false, which ends the reader thread.
    bool Read(uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    std::string Ask(const std::string& cmd, const std::string& answer, int ms = 10000) {
        sim.Send(cmd);
        return sim.Expect(answer, ms);
    }
    std::string Stats() { return Ask("stats", "STATS"); }

    ChildProcess sim;
    // Must stay above channel, which is constructed from it and has to be destroyed first.
    Acknowledgement ack;
    Variant channel{ack};
    Inbox inbox;
    int fd = -1;
    std::mutex writeMutex;
    std::thread reader;
};

// Sizes run from an empty message to 1 MiB. The two directions use different pattern arguments, 7
// and 9, so bytes merely echoed back would not pass.
template <class Variant>
void MovesMessagesBothWays() {
    Session<Variant> s;
    ASSERT_TRUE(s.Open());
    size_t n = 0;
    for (size_t size : {size_t(0), size_t(1024), size_t(65536), size_t(1 << 20)}) {
        SCOPED_TRACE(size);
        auto msg = hostedsim::PatternBytes(size, 7);
        s.channel.SendData(msg.data(), static_cast<int>(msg.size()));
        EXPECT_EQ(s.sim.Expect("MSG", 60000), "MSG " + std::to_string(size) + " " + hostedsim::Fnv1a(msg));
        EXPECT_EQ(s.Ask("send " + std::to_string(size) + " 9", "SENT"),
                  "SENT " + std::to_string(size) + " " + hostedsim::Fnv1a(hostedsim::PatternBytes(size, 9)));
        // The inbox is not emptied between sizes, so the awaited count grows with each round.
        ASSERT_TRUE(s.inbox.WaitCount(++n, 60));
        std::lock_guard<std::mutex> lock(s.inbox.mutex);
        EXPECT_TRUE(s.inbox.messages.back() == hostedsim::PatternBytes(size, 9));
    }
    // Every packet was acknowledged at once, so none was sent twice.
    const size_t p = Variant().GetMaxPacketSize() - 24;
    // Each message takes its size divided by the payload p, rounded up, and the empty one still
    // takes one packet. With p = 1000 that is 1 + 2 + 66 + 1049 = 1118.
    const size_t packets = 1 + (1024 + p - 1) / p + (65536 + p - 1) / p + ((1 << 20) + p - 1) / p;
    EXPECT_EQ(s.Stats(), "STATS packets=" + std::to_string(packets) + " acks=" + std::to_string(packets) +
                             " messages=4 rejected=0");
}
}  // namespace

TEST(Transport, CitrixMovesMessagesBothWays) { MovesMessagesBothWays<CitrixVirtualChannel>(); }
TEST(Transport, VMwareMovesMessagesBothWays) { MovesMessagesBothWays<VMWareVirtualChannel>(); }

TEST(Transport, UnacknowledgedPacketsAreResentAndAtMostFiveTimes) {
    // Acknowledgements that are missing or carry a wrong id use up all five attempts. An answer
    // 1400 ms late misses the first one-second wait but falls into the second, which awaits the
    // same id, hence two sends.
    struct Case {
        std::string setting;
        int expectedSends;
    } cases[] = {{"ack off", 5}, {"ackwrong on", 5}, {"ackcopy 3", 3}, {"acklate 1400", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        Session<VMWareVirtualChannel> s;
        ASSERT_TRUE(s.Open());
        ASSERT_EQ(s.Ask(c.setting, "OK"), "OK " + c.setting.substr(0, c.setting.find(' ')));
        const uint8_t one = 'x';
        s.channel.SendData(&one, 1);
        // The resent copies are one message to the peer.
        EXPECT_EQ(s.sim.Expect("MSG", 5000), "MSG 1 " + hostedsim::Fnv1a({'x'}));
        // With one second between attempts the fifth packet leaves after about four seconds, well
        // inside the 8000 ms.
        EXPECT_EQ(s.Ask("waitpackets " + std::to_string(c.expectedSends) + " 8000", "OK waitpackets", 10000),
                  "OK waitpackets");
        // Then the next message goes out, once the first is given up or acknowledged.
        s.Ask("ack on", "OK");
        s.Ask("ackwrong off", "OK");
        s.Ask("ackcopy 1", "OK");
        s.Ask("acklate 0", "OK");
        const uint8_t two = 'y';
        s.channel.SendData(&two, 1);
        EXPECT_EQ(s.sim.Expect("MSG", 10000), "MSG 1 " + hostedsim::Fnv1a({'y'}));
        // A late answer may arrive after a further resend; the other cases are exact.
        if (c.setting.compare(0, 7, "acklate") != 0) {
            // The result 0 ties the match to the start of the line, and the trailing space keeps 6
            // from matching 60. The extra packet is the second message.
            EXPECT_EQ(s.Stats().find("STATS packets=" + std::to_string(c.expectedSends + 1) + " "), 0u);
        }
    }
}

// The last argument differs per kind of fault, so the contents show which messages came through:
// none from the first two, one from the duplicate, one from the oversized packet and one from the
// ordinary send.
TEST(Transport, MisbehavingPeerPacketsAreDroppedOrCountedOnce) {
    Session<VMWareVirtualChannel> s;
    ASSERT_TRUE(s.Open());
    for (const char* fault : {"trunc", "badversion"}) s.Ask(std::string("sendbad ") + fault + " 3000 1", "SENT");
    s.Ask("sendbad dup 3000 2", "SENT");
    s.Ask("sendbad oversize 1500 3", "SENT");
    s.Ask("send 10 4", "SENT");
    ASSERT_TRUE(s.inbox.WaitCount(3, 10));
    // Gives a surplus message time to arrive, so that the exact count below would notice it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> lock(s.inbox.mutex);
    ASSERT_EQ(s.inbox.messages.size(), 3u);
    EXPECT_TRUE(s.inbox.messages[0] == hostedsim::PatternBytes(3000, 2));
    EXPECT_TRUE(s.inbox.messages[1] == hostedsim::PatternBytes(1500, 3));
    EXPECT_TRUE(s.inbox.messages[2] == hostedsim::PatternBytes(10, 4));
}
