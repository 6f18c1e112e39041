// The floor server on a manual clock: a port that records what is sent and
// fires timers when the test moves time on.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bfcp/bfcpfcs.h"

namespace {

struct Sent {
    int connectionId;
    std::string address;
    bool tcp;
    uint64_t at;
    BfcpMessage msg;
};

class ManualPort : public BfcpFcsPort {
public:
    struct Timer {
        BfcpFcsTimer kind;
        uint64_t due;
        uint32_t userId;
    };
    uint64_t now = 0;
    uint32_t nextId = 1;
    std::map<uint32_t, Timer> timers;
    std::vector<Sent> sent;
    std::vector<std::string> logs;
    std::vector<std::vector<uint32_t>> local;  // signal, userId, status
    std::vector<std::pair<int, std::vector<uint8_t>>> reposted;
    std::vector<int> released;
    int nextConnection = 1000;  // ids the handler would give out
    BfcpFcs* fcs = nullptr;

    void sendDatagram(int connectionId, const char* address, const uint8_t* data, uint32_t length) override {
        record(connectionId, address, false, data, length);
    }
    void sendTcp(int connectionId, const uint8_t* data, uint32_t length) override {
        record(connectionId, "", true, data, length);
    }
    uint32_t startTimer(BfcpFcsTimer kind, uint32_t ms, uint32_t userId) override {
        timers[nextId] = Timer{kind, now + ms, userId};
        return nextId++;
    }
    void stopTimer(uint32_t id) override { timers.erase(id); }
    void toLocalParticipant(BfcpFcsLocalSignal s, uint32_t userId, uint32_t status) override {
        local.push_back({s == BfcpFcsLocalSignal::FloorStatus ? 1u : 0u, userId, status});
    }
    void repost(int connectionId, const char*, const uint8_t* data, uint32_t length) override {
        reposted.emplace_back(connectionId, std::vector<uint8_t>(data, data + length));
    }
    void releaseConnection(int connectionId) override { released.push_back(connectionId); }
    int allocateConnection() override { return nextConnection++; }
    void log(const char* line) override { logs.emplace_back(line); }

    void record(int connectionId, const char* address, bool tcp, const uint8_t* data, uint32_t length) {
        BfcpPacket p;
        bfcp_packet_clear(&p);
        memcpy(p.data, data, length);
        p.length = length;
        Sent s{connectionId, address, tcp, now, {}};
        bool more = true;
        EXPECT_TRUE(bfcp_msg_decode(&s.msg, &p, &more));
        EXPECT_FALSE(more);
        sent.push_back(s);
    }
    // Moves the clock on, firing due timers in order.
    void advance(uint64_t ms) {
        const uint64_t end = now + ms;
        for (;;) {
            auto next = timers.end();
            for (auto it = timers.begin(); it != timers.end(); ++it)
                if (it->second.due <= end && (next == timers.end() || it->second.due < next->second.due)) next = it;
            if (next == timers.end()) break;
            Timer t = next->second;
            timers.erase(next);
            now = t.due;
            if (t.kind == BfcpFcsTimer::Retransmit) fcs->onRetransmitTimeout(t.userId);
        }
        now = end;
    }
    bool logged(const std::string& text) const {
        for (const std::string& l : logs)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

struct Fixture {
    ManualPort port;
    std::unique_ptr<BfcpFcs> fcs;
    Fixture() {
        fcs.reset(new BfcpFcs(port));
        port.fcs = fcs.get();
    }
    ~Fixture() {
        fcs.reset();
        // Resource check: nothing left armed.
        EXPECT_TRUE(port.timers.empty());
    }
    // A datagram from a remote participant.
    void from(int connectionId, const char* address, const BfcpPacket& p) {
        fcs->onIncomingPacket(connectionId, address, p.data, p.length);
    }
    void send(int connectionId, const char* address, uint32_t primitive, uint16_t user, uint16_t tid,
              uint16_t floor = 0, uint16_t requestId = 0) {
        BfcpMessage m;
        BfcpPacket p;
        bfcp_msg_clear(&m);
        bfcp_msg_init(&m, primitive, 1, tid, user, floor, requestId, 0, 0, 0, 0);
        // Our own participant leaves the request id out of FloorRequest; other
        // participants send it.
        if (primitive == BFCP_FLOOR_REQUEST && requestId != 0) {
            m.floorRequestId = requestId;
            m.attributeList[1] = BFCP_FLOOR_REQUEST_ID;
        }
        bfcp_msg_encode(&p, &m);
        from(connectionId, address, p);
    }
};

const char* const kA = "10.0.0.1";
const char* const kB = "10.0.0.2";
constexpr int kConnA = 11, kConnB = 12;

struct Expect {
    const char* to;
    uint32_t primitive;
    uint16_t tid;
    uint32_t status;
    uint16_t requestId;
    uint16_t requestedBy;
};

void expectSent(const std::vector<Sent>& sent, size_t from, const std::vector<Expect>& want) {
    ASSERT_EQ(from + want.size(), sent.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const Sent& s = sent[from + i];
        EXPECT_EQ(want[i].to, s.address);
        EXPECT_EQ(want[i].primitive, s.msg.primitive);
        EXPECT_EQ(want[i].tid, s.msg.transactionId);
        EXPECT_EQ(want[i].status, s.msg.requestStatus);
        if (want[i].primitive == BFCP_FLOOR_REQUEST_STATUS) {
            EXPECT_EQ(want[i].requestId, s.msg.floorRequestId);
        }
        EXPECT_EQ(want[i].requestedBy, s.msg.requestedById);
        EXPECT_EQ(3, s.msg.floorIds[0]);
    }
}

TEST(BfcpFcs, LastRequesterWins) {
    Fixture f;
    ASSERT_TRUE(f.fcs->addRemoteParticipant(kA, kConnA, 1, 100));
    ASSERT_TRUE(f.fcs->addRemoteParticipant(kB, kConnB, 1, 200));

    // A asks: A is granted (its previous request id: none), B hears of it.
    f.send(kConnA, kA, BFCP_FLOOR_REQUEST, 100, 5, 3, 0x22);
    expectSent(f.port.sent, 0,
               {{kA, BFCP_FLOOR_REQUEST_STATUS, 5, BFCP_GRANTED, 65535, 100},
                {kB, BFCP_FLOOR_STATUS, 32770, BFCP_GRANTED, 5, 100}});
    EXPECT_TRUE(f.fcs->participant(100)->holdsFloor);
    f.send(kConnA, kA, BFCP_FLOOR_REQUEST_STATUS_ACK, 100, 5);
    f.send(kConnB, kB, BFCP_FLOOR_STATUS_ACK, 200, 32770);
    EXPECT_EQ(2u, f.port.sent.size());

    // B asks: A is revoked, B hears the revocation, and both the grant to B
    // and the news to A wait behind what each has not acknowledged yet.
    f.send(kConnB, kB, BFCP_FLOOR_REQUEST, 200, 7, 3, 0x33);
    expectSent(f.port.sent, 2,
               {{kA, BFCP_FLOOR_REQUEST_STATUS, 32771, BFCP_REVOKED, 0x22, 0},
                {kB, BFCP_FLOOR_STATUS, 32772, BFCP_REVOKED, 5, 100}});
    f.send(kConnB, kB, BFCP_FLOOR_STATUS_ACK, 200, 32772);
    f.send(kConnA, kA, BFCP_LEGACY_FLOOR_REQUEST_STATUS_ACK, 100, 32771);
    expectSent(f.port.sent, 4,
               {{kB, BFCP_FLOOR_REQUEST_STATUS, 7, BFCP_GRANTED, 65535, 200},
                {kA, BFCP_FLOOR_STATUS, 32773, BFCP_GRANTED, 5, 200}});
    EXPECT_FALSE(f.fcs->participant(100)->holdsFloor);
    EXPECT_TRUE(f.fcs->participant(200)->holdsFloor);
    EXPECT_EQ(0x33, f.fcs->participant(200)->floorRequestId);

    // B releases: its status, then A hears it.
    f.send(kConnB, kB, BFCP_FLOOR_REQUEST_STATUS_ACK, 200, 7);
    f.send(kConnA, kA, BFCP_FLOOR_STATUS_ACK, 100, 32773);
    f.send(kConnB, kB, BFCP_FLOOR_RELEASE, 200, 8, 3, 0x33);
    expectSent(f.port.sent, 6,
               {{kB, BFCP_FLOOR_REQUEST_STATUS, 8, BFCP_RELEASED, 0x33, 200},
                {kA, BFCP_FLOOR_STATUS, 32774, BFCP_RELEASED, 5, 200}});
    EXPECT_TRUE(f.port.logged("FCS sending Floor_Request_status : BFCP_RELEASED"));
    EXPECT_FALSE(f.fcs->participant(200)->holdsFloor);
}

TEST(BfcpFcs, ResendsUntilAcknowledged) {
    Fixture f;
    f.fcs->addRemoteParticipant(kA, kConnA, 1, 100);
    f.fcs->addRemoteParticipant(kB, kConnB, 1, 200);
    f.send(kConnA, kA, BFCP_FLOOR_REQUEST, 100, 5, 3);  // B: FloorStatus 32770
    f.send(kConnA, kA, BFCP_FLOOR_REQUEST, 100, 6, 3);  // B: FloorStatus 32771, queued
    std::vector<uint64_t> toB;
    auto collect = [&] {
        toB.clear();
        for (const Sent& s : f.port.sent)
            if (s.address == kB) toB.push_back(s.at * 100000 + s.msg.transactionId);
    };
    f.port.advance(3000);
    collect();
    // 32770 at 0, 700, 1400, 2100 (four sends), dropped at 2800; 32771 goes
    // out at the next expiry.
    EXPECT_EQ((std::vector<uint64_t>{32770, 70000000 + 32770, 140000000 + 32770, 210000000 + 32770}), toB);
    EXPECT_TRUE(f.port.logged("dropping packet for user 200, since it has been retransmitted 3 times"));
    f.port.advance(500);
    collect();
    ASSERT_EQ(5u, toB.size());
    EXPECT_EQ(350000000u + 32771, toB[4]);

    // A wrong id: logged, and the head goes out again at once.
    const size_t before = f.port.sent.size();
    f.send(kConnB, kB, BFCP_FLOOR_STATUS_ACK, 200, 999);
    EXPECT_TRUE(f.port.logged("Got ACK out of order or unknown trans_id 999?"));
    ASSERT_EQ(before + 1, f.port.sent.size());
    EXPECT_EQ(32771, f.port.sent.back().msg.transactionId);
    // The right id empties the queue: nothing more is sent.
    f.send(kConnB, kB, BFCP_FLOOR_STATUS_ACK, 200, 32771);
    f.send(kConnA, kA, BFCP_FLOOR_REQUEST_STATUS_ACK, 100, 6);
    f.send(kConnA, kA, BFCP_FLOOR_REQUEST_STATUS_ACK, 100, 5);
    const size_t settled = f.port.sent.size();
    f.port.advance(10000);
    // Only A's unanswered head (request 6's grant went out after 5's ack)
    // could remain; everything acknowledged stays quiet.
    for (size_t i = settled; i < f.port.sent.size(); ++i) EXPECT_NE(kB, f.port.sent[i].address);
}

TEST(BfcpFcs, QueriesHelloAndSeveralMessagesPerDatagram) {
    Fixture f;
    f.fcs->addRemoteParticipant(kA, kConnA, 1, 100);
    // From a user the server does not know: no answer.
    f.send(kConnB, kB, BFCP_FLOOR_QUERY, 999, 4, 3);
    f.send(kConnB, kB, BFCP_HELLO, 999, 4);
    EXPECT_TRUE(f.port.sent.empty());
    f.send(kConnA, kA, BFCP_FLOOR_QUERY, 100, 4, 3);
    expectSent(f.port.sent, 0, {{kA, BFCP_FLOOR_STATUS, 4, BFCP_ACCEPTED, 5, 0}});

    // Hello and FloorRequest in one datagram: HelloAck now, the rest reposted.
    BfcpMessage m;
    BfcpPacket hello, request;
    bfcp_build_hello(&hello, &m, 1, 100, 9);
    bfcp_msg_clear(&m);
    bfcp_msg_init(&m, BFCP_FLOOR_REQUEST, 1, 10, 100, 3, 0x22, 0, 0, 0, 0);
    bfcp_msg_encode(&request, &m);
    memcpy(hello.data + hello.length, request.data, request.length);
    hello.length += request.length;
    f.from(kConnA, kA, hello);
    ASSERT_EQ(2u, f.port.sent.size());
    EXPECT_EQ(BFCP_HELLO_ACK, f.port.sent[1].msg.primitive);
    EXPECT_EQ(9, f.port.sent[1].msg.transactionId);
    EXPECT_EQ(BFCP_FLOOR_REQUEST, f.port.sent[1].msg.supportedPrimitives[0]);
    ASSERT_EQ(1u, f.port.reposted.size());
    EXPECT_EQ(std::vector<uint8_t>(request.data, request.data + request.length), f.port.reposted[0].second);

    // Bad input is logged and changes nothing.
    const uint8_t junk[] = {0x20, 0x01, 0x00, 0x05, 0, 0, 0, 1};
    f.fcs->onIncomingPacket(kConnA, kA, junk, sizeof junk);
    EXPECT_TRUE(f.port.logged("does not decode"));
    EXPECT_EQ(2u, f.port.sent.size());
}

TEST(BfcpFcs, MessagesCountOnlyFromTheirOwnParticipant) {
    Fixture f;
    f.fcs->addRemoteParticipant(kA, kConnA, 1, 100);
    f.fcs->addRemoteParticipant(kB, kConnB, 1, 200);
    f.fcs->addLocalParticipant(1, 300);
    f.send(kConnA, kA, BFCP_FLOOR_REQUEST, 100, 5, 3);
    const size_t before = f.port.sent.size();
    // B's host claims to be A, then to be the local participant, then someone
    // the server does not serve at all (whose request would revoke A).
    f.send(kConnB, kB, BFCP_FLOOR_RELEASE, 100, 6, 3);
    f.send(kConnB, kB, BFCP_FLOOR_REQUEST, 300, 7, 3);
    f.send(kConnB, kB, BFCP_FLOOR_REQUEST_STATUS_ACK, 100, 5);
    f.send(kConnB, kB, BFCP_FLOOR_REQUEST, 999, 8, 3);
    EXPECT_TRUE(f.port.logged("user 999 is no participant"));
    EXPECT_EQ(before, f.port.sent.size());
    EXPECT_TRUE(f.fcs->participant(100)->holdsFloor);
    EXPECT_TRUE(f.port.logged("user 100 is not on that connection"));
    // A's status is still waiting for A's own acknowledgement.
    f.port.advance(700);
    bool resent = false;
    for (size_t i = before; i < f.port.sent.size(); ++i)
        resent |= f.port.sent[i].address == kA && f.port.sent[i].msg.transactionId == 5;
    EXPECT_TRUE(resent);
}

TEST(BfcpFcs, LocalParticipantAndFloorStop) {
    Fixture f;
    f.fcs->addRemoteParticipant(kA, kConnA, 1, 100);
    f.fcs->addLocalParticipant(1, 0);
    f.send(kConnA, kA, BFCP_FLOOR_REQUEST, 100, 5, 3, 0x22);
    // The local participant hears the grant as a floor status.
    ASSERT_EQ(1u, f.port.local.size());
    EXPECT_EQ((std::vector<uint32_t>{1, 0, BFCP_GRANTED}), f.port.local[0]);
    f.send(kConnA, kA, BFCP_FLOOR_REQUEST_STATUS_ACK, 100, 5);

    // The local participant takes the floor: A is revoked.
    f.fcs->localFloorRequest(0, 3, 1);
    EXPECT_EQ(BFCP_REVOKED, f.port.sent.back().msg.requestStatus);
    EXPECT_EQ(BFCP_FLOOR_REQUEST_STATUS, f.port.sent.back().msg.primitive);
    EXPECT_EQ((std::vector<uint32_t>{0, 0, BFCP_GRANTED}), f.port.local.back());
    EXPECT_TRUE(f.fcs->participant(0)->holdsFloor);
    EXPECT_FALSE(f.fcs->participant(100)->holdsFloor);

    f.fcs->localFloorRelease(0, 3, 1);
    EXPECT_EQ((std::vector<uint32_t>{0, 0, BFCP_RELEASED}), f.port.local[f.port.local.size() - 1]);
    EXPECT_FALSE(f.fcs->participant(0)->holdsFloor);

    // Floor stop revokes remote holders on floor 2 and tells the local side.
    Fixture g;
    g.fcs->addRemoteParticipant(kA, kConnA, 1, 100);
    g.send(kConnA, kA, BFCP_FLOOR_REQUEST, 100, 5, 3, 0x22);
    g.send(kConnA, kA, BFCP_FLOOR_REQUEST_STATUS_ACK, 100, 5);
    g.fcs->floorStop();
    EXPECT_EQ(BFCP_REVOKED, g.port.sent.back().msg.requestStatus);
    EXPECT_EQ(2, g.port.sent.back().msg.floorIds[0]);
    EXPECT_EQ(0x22, g.port.sent.back().msg.floorRequestId);
    EXPECT_EQ((std::vector<uint32_t>{1, 0, BFCP_RELEASED}), g.port.local.back());
    EXPECT_TRUE(g.fcs->participant(100)->holdsFloor);
}

TEST(BfcpFcs, TableLimitsReplacementAndStop) {
    Fixture f;
    for (uint32_t u = 1; u <= 10; ++u) ASSERT_TRUE(f.fcs->callConnect(u, 1, kA, false, u % 2 == 0));
    EXPECT_FALSE(f.fcs->addRemoteParticipant(kB, kConnB, 1, 11));
    EXPECT_TRUE(f.port.logged("fcs_add_participant failed"));
    EXPECT_EQ(nullptr, f.fcs->participant(11));
    // The same userId replaces its entry (and its queue) instead of taking a slot.
    f.send(0, kA, BFCP_FLOOR_REQUEST, 2, 5, 3);
    EXPECT_FALSE(f.port.sent.empty());
    EXPECT_TRUE(f.fcs->addRemoteParticipant(kB, kConnB, 7, 2));
    EXPECT_EQ(7u, f.fcs->participant(2)->conferenceId);
    EXPECT_FALSE(f.fcs->participant(2)->holdsFloor);
    // Each TCP participant has a connection id of its own (odd users are
    // TCP); UDP ones keep 0.
    EXPECT_EQ(1000, f.fcs->participant(1)->connectionId);
    EXPECT_EQ(1004, f.fcs->participant(9)->connectionId);
    EXPECT_EQ(0, f.fcs->participant(4)->connectionId);
    // Five TCP participants at kA: the connection gets an id of its own until
    // its first message says whose it is.
    EXPECT_EQ(1005, f.fcs->onIncomingConnection(kA));
    EXPECT_EQ(-2, f.fcs->onIncomingConnection("10.9.9.9"));

    // Stop frees everyone; of the TCP connections only the accepted one is
    // released, not the ids no connection ever took.
    f.fcs->stop();
    EXPECT_EQ((std::vector<int>{1005}), f.port.released);
    EXPECT_EQ(nullptr, f.fcs->participant(1));
    EXPECT_EQ(BFCP_FCS_FIRST_TRANSACTION_ID, f.fcs->transactionCounter());
    EXPECT_TRUE(f.port.timers.empty());
    EXPECT_FALSE(f.fcs->removeParticipant(99));
}

// Without a connection id from the handler a TCP participant cannot be told
// apart from the others: it is refused, an earlier entry of that user kept.
TEST(BfcpFcs, CallConnectWithoutAConnectionIdRefusesTheTcpParticipant) {
    Fixture f;
    ASSERT_TRUE(f.fcs->callConnect(100, 1, kA, false, false));
    f.port.nextConnection = -1;
    EXPECT_FALSE(f.fcs->callConnect(100, 2, kB, false, false));
    EXPECT_TRUE(f.port.logged("fcs_add_participant failed: no connection id for user 100"));
    ASSERT_NE(nullptr, f.fcs->participant(100));
    EXPECT_EQ(1000, f.fcs->participant(100)->connectionId);
    EXPECT_TRUE(f.fcs->callConnect(200, 1, kB, false, true));  // UDP needs none
    EXPECT_EQ(0, f.fcs->participant(200)->connectionId);
}

// A TCP participant's connection is released when it goes (removed, replaced
// or stopped) only while one is open under its id: never accepted, or lost
// at the handler, there is nothing to close.
TEST(BfcpFcs, OnlyAnOpenAcceptedConnectionIsReleased) {
    enum End { Remove, Replace, Stop };
    const struct {
        const char* what;
        bool accept;
        bool lose;
        End end;
        std::vector<int> released;
    } cases[] = {
        {"removed, never connected", false, false, Remove, {}},
        {"stopped, never connected", false, false, Stop, {}},
        {"removed while connected", true, false, Remove, {1000}},
        {"replaced while connected", true, false, Replace, {1000}},
        {"stopped while connected", true, false, Stop, {1000}},
        {"removed after the connection was lost", true, true, Remove, {}},
        {"stopped after the connection was lost", true, true, Stop, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        ASSERT_TRUE(f.fcs->callConnect(100, 1, kA, false, false));
        if (c.accept) EXPECT_EQ(1000, f.fcs->onIncomingConnection(kA));
        if (c.lose) f.fcs->onConnectionLost(1000);
        if (c.end == Remove) EXPECT_TRUE(f.fcs->removeParticipant(100));
        if (c.end == Replace) EXPECT_TRUE(f.fcs->callConnect(100, 1, kB, false, false));
        if (c.end == Stop) f.fcs->stop();
        EXPECT_EQ(c.released, f.port.released);
    }
}

std::vector<uint8_t> encoded(uint32_t primitive, uint16_t user, uint16_t tid, uint16_t floor) {
    BfcpMessage m;
    BfcpPacket p;
    bfcp_msg_clear(&m);
    bfcp_msg_init(&m, primitive, 1, tid, user, floor, 0, 0, 0, 0, 0);
    bfcp_msg_encode(&p, &m);
    return std::vector<uint8_t>(p.data, p.data + p.length);
}

// A TCP participant's messages arrive as its stream is read: cut anywhere,
// several in one read. Each is answered once; a message that cannot be
// placed drops that participant's data only.
TEST(BfcpFcs, TcpStreamCutAnywhere) {
    std::vector<uint8_t> stream;
    for (const auto& m : {encoded(BFCP_HELLO, 100, 1, 0), encoded(BFCP_FLOOR_REQUEST, 100, 2, 3),
                          encoded(BFCP_FLOOR_QUERY, 100, 3, 3), encoded(BFCP_FLOOR_RELEASE, 100, 4, 3)})
        stream.insert(stream.end(), m.begin(), m.end());
    auto run = [&](const std::vector<size_t>& cuts) {
        Fixture f;
        EXPECT_TRUE(f.fcs->callConnect(100, 1, kA, false, false));
        EXPECT_TRUE(f.fcs->addRemoteParticipant(kB, kConnB, 1, 200));
        EXPECT_EQ(1000, f.fcs->onIncomingConnection(kA));
        size_t at = 0;
        for (size_t cut : cuts) {
            f.fcs->onIncomingPacket(1000, "", stream.data() + at, uint32_t(cut - at));
            at = cut;
        }
        EXPECT_FALSE(f.port.logged("dropped"));
        std::vector<std::string> answers;
        for (const Sent& s : f.port.sent)
            answers.push_back(std::string(s.tcp ? "tcp " : "udp ") + std::to_string(s.msg.primitive) + "/" +
                              std::to_string(s.msg.transactionId & 0x7fff));
        return answers;
    };
    const std::vector<std::string> whole = run({stream.size()});
    // HelloAck, grant, status to B, floor status, release, status to B.
    // HelloAck, grant, status to B, floor status, release; B's second status
    // waits in its queue for the first one's acknowledgement.
    EXPECT_EQ((std::vector<std::string>{"tcp 12/1", "tcp 4/2", "udp 8/2", "tcp 8/3", "tcp 4/4"}), whole);
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(whole, run({cut, stream.size()}));
    }
    std::vector<size_t> octets;
    for (size_t i = 1; i <= stream.size(); ++i) octets.push_back(i);
    EXPECT_EQ(whole, run(octets));

    Fixture f;
    ASSERT_TRUE(f.fcs->callConnect(100, 1, kA, false, false));
    ASSERT_TRUE(f.fcs->callConnect(300, 1, kB, false, false));
    EXPECT_EQ(1000, f.fcs->onIncomingConnection(kA));
    const std::vector<uint8_t> hello = encoded(BFCP_HELLO, 100, 9, 0);
    std::vector<uint8_t> junk = {0x20, 0x63, 0x00, 0x00};  // primitive 99
    junk.insert(junk.end(), hello.begin(), hello.end());
    f.fcs->onIncomingPacket(1000, "", junk.data(), uint32_t(junk.size()));
    EXPECT_TRUE(f.port.logged("no BFCP header where a message must start"));
    EXPECT_TRUE(f.port.sent.empty());
    // Half a message, then the participant connects again: the new stream starts clean.
    f.fcs->onIncomingPacket(1000, "", hello.data(), 6);
    EXPECT_EQ(1000, f.fcs->onIncomingConnection(kA));
    f.fcs->onIncomingPacket(1000, "", hello.data(), uint32_t(hello.size()));
    ASSERT_EQ(1u, f.port.sent.size());
    EXPECT_EQ(uint32_t(BFCP_HELLO_ACK), f.port.sent[0].msg.primitive);
}

TEST(BfcpFcs, TransactionIdsWrap) {
    Fixture f;
    f.fcs->addRemoteParticipant(kA, kConnA, 1, 100);
    f.fcs->addRemoteParticipant(kB, kConnB, 1, 200);
    // Every request from A sends B one server-originated FloorStatus.
    uint32_t expected = 32770;
    for (int i = 0; i < 32767; ++i) {
        f.send(kConnA, kA, BFCP_FLOOR_REQUEST, 100, uint16_t(i + 1), 3);
        const Sent& s = f.port.sent.back();
        ASSERT_EQ(kB, s.address);
        ASSERT_EQ(expected, s.msg.transactionId) << i;
        f.send(kConnB, kB, BFCP_FLOOR_STATUS_ACK, 200, s.msg.transactionId);
        f.send(kConnA, kA, BFCP_FLOOR_REQUEST_STATUS_ACK, 100, uint16_t(i + 1));
        expected = expected == 65535 ? 32769 : expected + 1;
        f.port.sent.clear();
        f.port.logs.clear();
    }
    EXPECT_EQ(32770u, expected);  // went round once: ..., 65535, 32769, 32770
}

}  // namespace
