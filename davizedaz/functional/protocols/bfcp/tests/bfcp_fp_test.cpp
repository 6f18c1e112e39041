// The floor participant on a manual clock, alone against scripted server
// messages, and wired in memory to our floor server over UDP and TCP.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bfcp/bfcpfcs.h"
#include "bfcp/bfcpfp.h"

namespace {

// One packet the participant sent, kept in decoded form. The time is the manual clock's value at
// the send, so tests can compare exact resend times.
struct Out {
    bool tcp;
    int connectionId;
    uint64_t at;  // seconds
    BfcpMessage msg;
};

// Rows the three callbacks append. A connected row is {user data, connection, user}; the other two
// drop the user data and are {connection, user, status}, which is why the tests read the status at
// index 2.
struct Calls {
    std::vector<std::vector<uint32_t>> connected, requestStatus, floorStatus;
};
// The callbacks are plain functions and cannot carry a test's state, so they reach the record
// through this pointer. FpFixture sets it and clears it again, so only one fixture may be alive at
// a time.
Calls* g_calls = nullptr;

void onConnected(uint32_t ud, int conn, uint32_t user) { g_calls->connected.push_back({ud, uint32_t(conn), user}); }
void onRequestStatus(uint32_t, int conn, uint32_t user, uint32_t s) {
    g_calls->requestStatus.push_back({uint32_t(conn), user, s});
}
void onFloorStatus(uint32_t, int conn, uint32_t user, uint32_t s) {
    g_calls->floorStatus.push_back({uint32_t(conn), user, s});
}

// Stands in for the transport, the timers and the server signals. Sends are decoded and stored,
// and timers fire only from advance(). A posted idle step waits until pump() runs it.
class FpPort : public BfcpFpPort {
public:
    struct Timer {
        BfcpFpTimer kind;
        uint64_t due;
    };
    uint64_t now = 0;
    // Ids start at 1 and are not reused, so stopping a timer that has already fired cannot hit a
    // newer one.
    uint32_t nextId = 1;
    std::map<uint32_t, Timer> timers;
    std::vector<Out> out;
    std::vector<std::string> logs;
    // Rows are {signal, user, floor, conference}, in the order toServer() receives them.
    std::vector<std::vector<uint32_t>> server;
    std::vector<int> released;
    // The first connection requested in a test gets 500, the number the TCP tests then use when
    // they confirm, feed and disconnect it.
    int nextConnection = 500;
    // Set by postGoToIdle() and consumed by pump(), so the idle step runs after the participant's
    // call has returned and not inside it.
    bool goToIdle = false;
    BfcpFp* fp = nullptr;
    // When set, packets go here instead of being recorded only.
    std::function<void(bool tcp, const uint8_t*, uint32_t)> wire;

    void sendDatagram(int c, const char*, const uint8_t* d, uint32_t n) override { record(false, c, d, n); }
    void sendTcp(int c, const uint8_t* d, uint32_t n) override { record(true, c, d, n); }
    uint32_t startTimer(BfcpFpTimer kind, uint32_t seconds) override {
        timers[nextId] = Timer{kind, now + seconds};
        return nextId++;
    }
    void stopTimer(uint32_t id) override { timers.erase(id); }
    void toServer(BfcpFpServerSignal s, uint32_t user, uint32_t floor, uint32_t conf) override {
        server.push_back({uint32_t(s), user, floor, conf});
    }
    int allocateConnection() override { return nextConnection++; }
    // Opens nothing: a test plays the outcome itself by calling connectionCnf().
    void connectTcp(int, const char*, uint32_t) override {}
    void releaseConnection(int c) override { released.push_back(c); }
    void takeOver(int, const char*) override {}
    // Feeds the rest straight back in, nested inside the call that reposted it, so the whole
    // datagram has been handled when the outer incomingPacket() returns.
    void repost(int c, const uint8_t* d, uint32_t n) override { fp->incomingPacket(c, d, n); }
    void postGoToIdle() override { goToIdle = true; }
    void log(const char* line) override { logs.emplace_back(line); }

    // Both send paths end here. Each packet must decode, so a malformed message fails the test
    // that caused it even if that test never looks at the packet.
    void record(bool tcp, int c, const uint8_t* d, uint32_t n) {
        BfcpPacket p;
        bfcp_packet_clear(&p);
        memcpy(p.data, d, n);
        p.length = n;
        Out o{tcp, c, now, {}};
        bool more = true;
        EXPECT_TRUE(bfcp_msg_decode(&o.msg, &p, &more));
        // Stored before it goes to the wire: the other side may answer inside that call and make
        // the participant send again, and out must keep the order of sending.
        out.push_back(o);
        if (wire) wire(tcp, d, n);
    }
    void pump() {
        if (goToIdle) {
            // Cleared before the call, so that a step posted from within onGoToIdle() is kept for
            // the next pump().
            goToIdle = false;
            fp->onGoToIdle();
        }
    }
    // Fires every timer due up to the new time, earliest first; on equal times the lower id wins,
    // because the map is walked in id order and the comparison is strict. Timers started by a
    // callback are seen by the next search, so a 2 s timer that restarts itself fires at 2, 4 and
    // 6 within advance(7), and the clock then stops at 7.
    void advance(uint64_t seconds) {
        const uint64_t end = now + seconds;
        for (;;) {
            auto next = timers.end();
            for (auto it = timers.begin(); it != timers.end(); ++it)
                if (it->second.due <= end && (next == timers.end() || it->second.due < next->second.due)) next = it;
            if (next == timers.end()) break;
            // Copied because the erase below destroys the map entry. The entry goes before the
            // callback runs, which may start or stop timers itself.
            Timer t = next->second;
            timers.erase(next);
            // The clock stands at the expiry during the callback, so a timer restarted there
            // counts from that moment and not from the end of the advance.
            now = t.due;
            if (t.kind == BfcpFpTimer::Hello)
                fp->onHelloTimer();
            else
                fp->onRetransmitTimer();
            // An idle step posted by this expiry runs before the next timer is chosen, so timers
            // it stops no longer fire.
            pump();
        }
        now = end;
    }
    // Times in seconds at which this primitive was sent, resends included, in order of sending.
    std::vector<uint64_t> sendTimes(uint32_t primitive) const {
        std::vector<uint64_t> t;
        for (const Out& o : out)
            if (o.msg.primitive == primitive) t.push_back(o.at);
        return t;
    }
    bool logged(const std::string& text) const {
        for (const std::string& l : logs)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

constexpr int kUdpConn = 7;

// A participant on a fresh port, with its callbacks going into calls. The tests act as user 4 in
// conference 1, except in local mode.
struct FpFixture {
    Calls calls;
    FpPort port;
    std::unique_ptr<BfcpFp> fp;
    FpFixture() {
        g_calls = &calls;
        fp.reset(new BfcpFp(port));
        port.fp = fp.get();
        fp->config(99, onConnected, onRequestStatus, onFloorStatus);
    }
    ~FpFixture() {
        // The participant goes first, while the port can still take its stopTimer() calls; only
        // then does an empty timer map show that it left nothing armed. The callback record is
        // unhooked last.
        fp.reset();
        EXPECT_TRUE(port.timers.empty());  // resource check
        g_calls = nullptr;
    }
    void startUdp(bool queryFloor = false) {
        BfcpConnectRequest r{};
        r.userData = 99;
        r.connectionId = kUdpConn;
        r.userId = 4;
        r.conferenceId = 1;
        r.floorId = 3;
        snprintf(r.serverAddress, sizeof r.serverAddress, "10.0.0.9");
        // The field has two uses: here a flag asking for a floor query once connected, in
        // requestTcp() the server's port.
        r.portOrFlag = queryFloor ? 1 : 0;
        fp->udpClientModeReq(r);
    }
    // A TCP connection to the server at 10.0.0.9 requested (port 0: none given).
    void requestTcp(uint32_t port = 0) {
        // Only asks for the connection. The participant stays Idle until the test calls
        // connectionCnf(500), the id the port hands out.
        BfcpConnectRequest r{};
        r.userId = 4;
        r.conferenceId = 1;
        snprintf(r.serverAddress, sizeof r.serverAddress, "10.0.0.9");
        r.portOrFlag = port;
        fp->tcpConnectReq(r);
    }
    // A message from the server.
    void deliver(uint32_t primitive, uint16_t tid, uint32_t status = 0, int conn = kUdpConn) {
        BfcpMessage m;
        BfcpPacket p;
        bfcp_msg_clear(&m);
        // Addressed to user 4 about floor 3 with request id 9. Only the primitive, transaction id
        // and status vary between tests.
        bfcp_msg_init(&m, primitive, 1, tid, 4, 3, 9, status, 0, 4, 1);
        bfcp_msg_encode(&p, &m);
        fp->incomingPacket(conn, p.data, p.length);
        // If the message made the participant post its idle step, that step is done before the
        // test goes on.
        port.pump();
    }
    // A HelloAck listing the given primitives.
    void helloAck(std::vector<uint8_t> prims, uint16_t tid) {
        // Built by hand to control the exact list. These are the 12 octets of the common header:
        // version 1, primitive, payload length (filled in last), conference 1, transaction id and
        // user 4.
        std::vector<uint8_t> bytes = {0x20, BFCP_HELLO_ACK, 0, 0, 0, 0, 0, 1, uint8_t(tid >> 8), uint8_t(tid), 0, 4};
        // Attribute type 11 in the upper seven bits, with the mandatory bit clear: 11 * 2 = 0x16.
        bytes.push_back(0x16);
        // The attribute length counts its own two header octets but not the padding. Eleven
        // primitives give 13, so the message grows from 25 octets to 28 when padded.
        bytes.push_back(uint8_t(2 + prims.size()));
        bytes.insert(bytes.end(), prims.begin(), prims.end());
        while (bytes.size() % 4) bytes.push_back(0);
        // The payload length counts 32-bit words after the common header, padding included, so it
        // can only be set now: (28 - 12) / 4 = 4 for eleven primitives.
        bytes[3] = uint8_t((bytes.size() - 12) / 4);
        fp->incomingPacket(kUdpConn, bytes.data(), uint32_t(bytes.size()));
    }
};

TEST(BfcpFp, UdpRequestResendsAndGivesUp) {
    FpFixture f;
    f.startUdp();
    EXPECT_EQ(BfcpFpState::UdpMode, f.fp->state());
    EXPECT_TRUE(f.port.logged("bfcp_fp: Idle -> UdpMode"));
    f.fp->floorRequest(kUdpConn, 3);
    f.port.advance(7);
    // Still waiting at 7 s: another request is refused.
    f.fp->floorRequest(kUdpConn, 3);
    ASSERT_EQ(2u, f.calls.requestStatus.size());
    EXPECT_EQ(BFCP_DENIED, f.calls.requestStatus[1][2]);
    // Emptied so that the check after the next second shows that giving up makes no callback.
    f.calls.requestStatus.clear();
    // Given up at 8 s, silently: a new request goes out at once.
    f.port.advance(1);
    EXPECT_TRUE(f.calls.requestStatus.empty());
    // One send and three resends, 2 s apart. The expiry at 8 s sends nothing and ends the request.
    EXPECT_EQ((std::vector<uint64_t>{0, 2, 4, 6}), f.port.sendTimes(BFCP_FLOOR_REQUEST));
    // Every resend carries the first send's transaction id.
    uint16_t tid = 0;
    for (const Out& o : f.port.out)
        if (o.msg.primitive == BFCP_FLOOR_REQUEST) {
            // Zero means no request seen yet: the first one sets the id that the others must
            // match.
            if (!tid) tid = o.msg.transactionId;
            EXPECT_EQ(tid, o.msg.transactionId);
            EXPECT_EQ(3, o.msg.floorIds[0]);
        }

    // The answer with the same id stops the resends.
    f.fp->floorRequest(kUdpConn, 3);
    EXPECT_EQ((std::vector<uint64_t>{0, 2, 4, 6, 8}), f.port.sendTimes(BFCP_FLOOR_REQUEST));
    const uint16_t second = f.port.out.back().msg.transactionId;
    EXPECT_NE(tid, second);
    // The answer arrives at 9 s, before the first resend would be due at 10 s. The ten seconds
    // that follow would show any resend still armed.
    f.port.advance(1);
    f.deliver(BFCP_FLOOR_REQUEST_STATUS, second, BFCP_GRANTED);
    f.port.advance(10);
    EXPECT_EQ(5u, f.port.sendTimes(BFCP_FLOOR_REQUEST).size());
    EXPECT_EQ((std::vector<uint32_t>{kUdpConn, 4, BFCP_GRANTED}), f.calls.requestStatus.back());
    // The grant reaches the floor status callback too, there as BFCP_RELEASED.
    EXPECT_EQ((std::vector<uint32_t>{kUdpConn, 4, BFCP_RELEASED}), f.calls.floorStatus.back());
    f.fp->disconnectReq(kUdpConn);
    // Runs the idle step the disconnect posted; the state is checked only after it.
    f.port.pump();
    EXPECT_EQ(BfcpFpState::Idle, f.fp->state());
    EXPECT_EQ(BFCP_GOODBYE, f.port.out.back().msg.primitive);
}

TEST(BfcpFp, SecondRequestWhileOneIsPending) {
    FpFixture f;
    f.startUdp();
    f.fp->floorRequest(kUdpConn, 3);
    f.port.advance(1);
    f.fp->floorRequest(kUdpConn, 3);
    EXPECT_EQ(1u, f.port.sendTimes(BFCP_FLOOR_REQUEST).size());
    // Only one request has gone out, yet two BFCP_DENIED reports have come back by now.
    ASSERT_EQ(2u, f.calls.requestStatus.size());
    EXPECT_EQ(BFCP_DENIED, f.calls.requestStatus[0][2]);
    EXPECT_EQ(BFCP_DENIED, f.calls.requestStatus[1][2]);
    // A release meanwhile is reported released and sent at once; the pending
    // request turns into that release, so its resends (at 2, 4 and 6 s of the
    // request's clock) carry the release, and giving up reports it released.
    f.fp->floorRelease(kUdpConn, 3);
    EXPECT_EQ(3u, f.calls.requestStatus.size());
    EXPECT_EQ(BFCP_RELEASED, f.calls.requestStatus.back()[2]);
    EXPECT_EQ(BFCP_FLOOR_RELEASE, f.port.out.back().msg.primitive);
    f.port.advance(20);
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 4, 6}), f.port.sendTimes(BFCP_FLOOR_RELEASE));
    EXPECT_EQ(1u, f.port.sendTimes(BFCP_FLOOR_REQUEST).size());
    // Two denials, the release at 1 s and the report on giving up at 8 s make four.
    EXPECT_EQ(4u, f.calls.requestStatus.size());
    EXPECT_EQ(BFCP_RELEASED, f.calls.requestStatus.back()[2]);
    f.fp->disconnectReq(kUdpConn);
}

TEST(BfcpFp, AcknowledgementsFollowTheServersList) {
    struct Case {
        const char* name;
        std::vector<uint8_t> listed;
        uint32_t requestStatusAck, floorStatusAck, errorAck;
    };
    // The two lists differ only in 14, 15 and 16, the acknowledgement primitives. A server that
    // does not list them must get 91, 92 and 93 instead.
    const Case cases[] = {
        {"standard server", {1, 2, 4, 7, 8, 11, 12, 13, 14, 15, 16}, 14, 16, 15},
        {"legacy server", {1, 2, 4, 7, 8, 11, 12, 13}, 91, 93, 92},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FpFixture f;
        f.startUdp(true);
        f.helloAck(c.listed, 1);
        ASSERT_EQ(1u, f.calls.connected.size());
        EXPECT_EQ(30u, f.fp->helloInterval());
        // The first HelloAck queries the floor (the server lists FloorQuery).
        EXPECT_EQ(BFCP_FLOOR_QUERY, f.port.out.back().msg.primitive);
        f.helloAck(c.listed, 2);
        // A repeated HelloAck must not report the connection a second time.
        EXPECT_EQ(1u, f.calls.connected.size());

        f.fp->floorRequest(kUdpConn, 3);
        // Read straight after the request, while that is still the last packet sent. The server's
        // answer has to carry this id.
        const uint16_t tid = f.port.out.back().msg.transactionId;
        // PENDING: acknowledged, no callback.
        f.deliver(BFCP_FLOOR_REQUEST_STATUS, tid, BFCP_PENDING);
        EXPECT_EQ(c.requestStatusAck, f.port.out.back().msg.primitive);
        EXPECT_EQ(tid, f.port.out.back().msg.transactionId);
        EXPECT_TRUE(f.calls.requestStatus.empty());
        f.deliver(BFCP_FLOOR_STATUS, 32771, BFCP_GRANTED);
        EXPECT_EQ(c.floorStatusAck, f.port.out.back().msg.primitive);
        // The acknowledgement echoes the id the server chose for its own message, not one of the
        // participant's.
        EXPECT_EQ(32771, f.port.out.back().msg.transactionId);
        f.deliver(BFCP_ERROR, 32772);
        EXPECT_EQ(c.errorAck, f.port.out.back().msg.primitive);
        f.deliver(BFCP_HELLO, 32773);
        EXPECT_EQ(BFCP_HELLO_ACK, f.port.out.back().msg.primitive);
        f.fp->disconnectReq(kUdpConn);
    }
}

// The same fields as FpFixture::deliver(), but returned as octets so that several messages can be
// joined into one stream.
std::vector<uint8_t> encoded(uint32_t primitive, uint16_t tid, uint32_t status) {
    BfcpMessage m;
    BfcpPacket p;
    bfcp_msg_clear(&m);
    bfcp_msg_init(&m, primitive, 1, tid, 4, 3, 9, status, 0, 4, 1);
    bfcp_msg_encode(&p, &m);
    return std::vector<uint8_t>(p.data, p.data + p.length);
}

// Over TCP the server's messages arrive as the stream is read: cut anywhere
// (inside the common header, an attribute header, a length, the padding),
// several in one read. Each is handled once, whole.
TEST(BfcpFp, TcpStreamCutAnywhere) {
    std::vector<uint8_t> stream;
    for (const auto& m : {encoded(BFCP_FLOOR_REQUEST_STATUS, 2, BFCP_GRANTED), encoded(BFCP_HELLO, 40000, 0),
                          encoded(BFCP_FLOOR_STATUS, 40001, BFCP_REVOKED), encoded(BFCP_HELLO_ACK, 3, 0)})
        stream.insert(stream.end(), m.begin(), m.end());
    // Feeds the stream to a fresh participant in pieces. Each cut is the end offset of a piece, so
    // they must rise and finish at the stream's size: {5, size} passes octets 0 to 4, then the
    // rest.
    auto run = [&](const std::vector<size_t>& cuts, Calls* calls, size_t* helloAcks) {
        FpFixture f;
        f.requestTcp(2345);
        f.fp->connectionCnf(500);
        size_t at = 0;
        for (size_t cut : cuts) {
            f.fp->incomingPacket(500, stream.data() + at, uint32_t(cut - at));
            at = cut;
        }
        EXPECT_FALSE(f.port.logged("dropped"));
        *calls = f.calls;
        *helloAcks = 0;
        // Counts what the participant sent, so the HelloAck inside the stream is not included and
        // the one Hello should give exactly 1. The results are taken before the disconnect, which
        // may send and report more.
        for (const Out& o : f.port.out) *helloAcks += o.msg.primitive == BFCP_HELLO_ACK;
        f.fp->disconnectReq(500);
        f.port.pump();
    };
    Calls whole;
    size_t wholeAcks = 0;
    run({stream.size()}, &whole, &wholeAcks);
    EXPECT_EQ(1u, wholeAcks);
    // Each of the two status messages is reported on both callbacks: the grant also as a floor
    // status of BFCP_RELEASED, the revoked floor status also as a request status of BFCP_REVOKED.
    EXPECT_EQ((std::vector<std::vector<uint32_t>>{{500, 4, BFCP_GRANTED}, {500, 4, BFCP_REVOKED}}),
              whole.requestStatus);
    EXPECT_EQ((std::vector<std::vector<uint32_t>>{{500, 4, BFCP_RELEASED}, {500, 4, BFCP_REVOKED}}),
              whole.floorStatus);
    // Tries every split into two pieces, so each boundary inside a header, attribute or padding is
    // met once. The result must equal that of the uncut stream.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        Calls c;
        size_t acks = 0;
        run({cut, stream.size()}, &c, &acks);
        EXPECT_EQ(whole.requestStatus, c.requestStatus);
        EXPECT_EQ(whole.floorStatus, c.floorStatus);
        EXPECT_EQ(1u, acks);
    }
    // The extreme case: one octet per call, so no header ever arrives in one piece.
    std::vector<size_t> octets;
    for (size_t i = 1; i <= stream.size(); ++i) octets.push_back(i);
    Calls c;
    size_t acks = 0;
    run(octets, &c, &acks);
    EXPECT_EQ(whole.requestStatus, c.requestStatus);
    EXPECT_EQ(1u, acks);
}

// A stream that holds no header where one must start cannot be followed: its
// data is dropped with a log line; a message of its own length that does not
// decode is dropped alone, and the next one is read.
TEST(BfcpFp, TcpStreamThatCannotBeFollowed) {
    FpFixture f;
    f.requestTcp(2345);
    f.fp->connectionCnf(500);
    // A FLOOR-ID attribute of length 0 inside a well-framed message.
    std::vector<uint8_t> bad = {0x20, BFCP_FLOOR_STATUS, 0, 1, 0, 0, 0, 1, 0, 9, 0, 4, 0x04, 0, 0, 0};
    std::vector<uint8_t> good = encoded(BFCP_FLOOR_STATUS, 10, BFCP_GRANTED);
    // The bad message still gives its size correctly, 12 + 1 * 4 = 16 octets, so the good one
    // behind it can be found in the same read.
    bad.insert(bad.end(), good.begin(), good.end());
    f.fp->incomingPacket(500, bad.data(), uint32_t(bad.size()));
    EXPECT_TRUE(f.port.logged("does not decode"));
    EXPECT_EQ((std::vector<std::vector<uint32_t>>{{500, 4, BFCP_GRANTED}}), f.calls.floorStatus);
    // Version 0: nothing after it can be placed.
    std::vector<uint8_t> junk = {0x00, 0x01, 0x00, 0x00};
    // The version sits in the top three bits of the first octet, so 0x20 is version 1 and 0x00 is
    // version 0. The good message behind it is lost as well, and the floor status count stays at
    // 1.
    junk.insert(junk.end(), good.begin(), good.end());
    f.fp->incomingPacket(500, junk.data(), uint32_t(junk.size()));
    EXPECT_TRUE(f.port.logged("no BFCP header where a message must start"));
    EXPECT_EQ(1u, f.calls.floorStatus.size());
    // A new connection starts clean, even after half a message on the old one.
    f.fp->incomingPacket(500, good.data(), 5);
    // The same id is confirmed again. The five octets kept from before must be forgotten, or they
    // would be read as the start of the next message.
    f.fp->connectionCnf(500);
    f.fp->incomingPacket(500, good.data(), uint32_t(good.size()));
    EXPECT_EQ(2u, f.calls.floorStatus.size());
    f.fp->disconnectReq(500);
    f.port.pump();
}

TEST(BfcpFp, KeepAliveHellos) {
    {
        FpFixture f;
        f.startUdp();
        // No HelloAck ever comes here, so this shows the limit on unanswered Hellos over UDP.
        f.port.advance(1000);
        // One Hello at the start, then at most eleven from the timer.
        EXPECT_EQ(12u, f.port.sendTimes(BFCP_HELLO).size());
        f.fp->disconnectReq(kUdpConn);
    }
    {
        FpFixture f;
        f.requestTcp(2345);
        EXPECT_EQ(BfcpFpState::Idle, f.fp->state());
        f.fp->connectionCnf(500);
        EXPECT_EQ(BfcpFpState::TcpMode, f.fp->state());
        EXPECT_EQ(1u, f.calls.connected.size());
        f.deliver(BFCP_HELLO_ACK, 1, 0, 500);
        // 1200 s hold forty intervals of 30 s, hence at least forty Hellos, far beyond the UDP
        // limit although only the first was answered.
        f.port.advance(30 * 40);
        // Every 30 s once the HelloAck came, without limit.
        EXPECT_GE(f.port.sendTimes(BFCP_HELLO).size(), 40u);
        for (const Out& o : f.port.out) EXPECT_TRUE(o.tcp);
        // A disconnect naming some other connection only logs.
        f.fp->disconnectReq(-1);
        EXPECT_EQ(BfcpFpState::TcpMode, f.fp->state());
        f.fp->disconnectReq(500);
        f.port.pump();
        EXPECT_EQ(BfcpFpState::Idle, f.fp->state());
        // Released exactly once, by the disconnect that named it; the one for -1 released nothing.
        EXPECT_EQ((std::vector<int>{500}), f.port.released);
    }
}

TEST(BfcpFp, LocalModeGoesThroughTheServerSignals) {
    FpFixture f;
    // The call returns true even though the request is refused; the refusal shows only in the
    // callback.
    EXPECT_TRUE(f.fp->floorRequest(1, 3));  // Idle: refused at once
    EXPECT_EQ(BFCP_DENIED, f.calls.requestStatus.back()[2]);
    // Connection 1, conference 8, user 0. The signal row below carries the user and conference,
    // and the callbacks report the connection.
    f.fp->localMode(1, 8, 0);
    EXPECT_EQ(BfcpFpState::LocalMode, f.fp->state());
    f.fp->floorRequest(1, 3);
    EXPECT_EQ((std::vector<uint32_t>{uint32_t(BfcpFpServerSignal::LocalFloorRequest), 0, 3, 8}), f.port.server.back());
    // The server's answer comes back through this call and not as a packet, and is reported on the
    // callback like one from the network.
    f.fp->localFloorRequestStatus(0, BFCP_GRANTED);
    EXPECT_EQ((std::vector<uint32_t>{1, 0, BFCP_GRANTED}), f.calls.requestStatus.back());
    EXPECT_FALSE(f.fp->incomingPacket(1, nullptr, 0));  // no packets in this mode
    f.fp->disconnectReq(1);
    // Idle at once: local mode needs no pump() after the disconnect.
    EXPECT_EQ(BfcpFpState::Idle, f.fp->state());
    EXPECT_EQ(uint32_t(BfcpFpServerSignal::Stop), f.port.server.back()[0]);
}

// Our participant against our server, in memory: UDP and TCP.
TEST(BfcpFpWithFcs, FloorRoundTrip) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        // Hands each server packet to the participant directly, whatever the transport. Its timers
        // are only noted and never fire, so the server resends nothing and every answer must come
        // from the first send.
        struct ServerPort : BfcpFcsPort {
            std::function<void(const uint8_t*, uint32_t)> toFp;
            std::map<uint32_t, int> timers;
            uint32_t next = 1;
            void sendDatagram(int, const char*, const uint8_t* d, uint32_t n) override { toFp(d, n); }
            void sendTcp(int, const uint8_t* d, uint32_t n) override { toFp(d, n); }
            uint32_t startTimer(BfcpFcsTimer, uint32_t, uint32_t) override {
                timers[next] = 1;
                return next++;
            }
            void stopTimer(uint32_t id) override { timers.erase(id); }
            void toLocalParticipant(BfcpFcsLocalSignal, uint32_t, uint32_t) override {}
            void repost(int, const char*, const uint8_t*, uint32_t) override {}
            void releaseConnection(int) override {}
            int allocateConnection() override { return 700; }
            void log(const char*) override {}
        } sport;
        FpFixture f;
        {
            BfcpFcs fcs(sport);
            const int conn = tcp ? 500 : kUdpConn;
            // The accepted TCP connection carries the participant's connection
            // id at the server, the one it was given when call-connected.
            const int serverConn = tcp ? 700 : kUdpConn;
            // Both directions are plain nested calls. When floorRequest() returns, the request,
            // the server's answer and the participant's acknowledgement have all been exchanged,
            // so the checks need no clock.
            sport.toFp = [&](const uint8_t* d, uint32_t n) { f.fp->incomingPacket(conn, d, n); };
            f.port.wire = [&](bool, const uint8_t* d, uint32_t n) {
                fcs.onIncomingPacket(serverConn, tcp ? "" : "10.0.0.4", d, n);
            };
            // The server must know user 4 before the participant starts: it does not answer a
            // Hello from a user it does not serve.
            if (tcp) {
                fcs.callConnect(4, 1, "10.0.0.4", false, false);
                f.requestTcp();
                f.fp->connectionCnf(500);
            } else {
                fcs.addRemoteParticipant("10.0.0.4", kUdpConn, 1, 4);
                f.startUdp();
            }
            ASSERT_EQ(1u, f.calls.connected.size());
            EXPECT_EQ(30u, f.fp->helloInterval());
            f.fp->floorRequest(conn, 3);
            EXPECT_TRUE(fcs.participant(4)->holdsFloor);
            ASSERT_FALSE(f.calls.requestStatus.empty());
            EXPECT_EQ(BFCP_GRANTED, f.calls.requestStatus.back()[2]);
            // Taken before the release, so the UDP case can show that the release added no report.
            const size_t calls = f.calls.requestStatus.size();
            f.fp->floorRelease(conn, 3);
            EXPECT_FALSE(fcs.participant(4)->holdsFloor);
            // Over TCP every status is reported; over UDP only while a request
            // is held, and the release ended that.
            if (tcp) {
                EXPECT_EQ(BFCP_RELEASED, f.calls.requestStatus.back()[2]);
            } else {
                EXPECT_EQ(calls, f.calls.requestStatus.size());
            }
            if (!tcp) {
                // Acknowledged by our participant: nothing is left to resend.
                EXPECT_TRUE(bfcp_queue_is_empty(&fcs.participant(4)->queue));
            }
            // Unhooked before the disconnect, so what that sends is only recorded. The function
            // also refers to fcs, which is destroyed at the end of this block while the
            // participant lives on.
            f.port.wire = nullptr;
            f.fp->disconnectReq(conn);
            f.port.pump();
        }
        // Checked after the block, when the server is gone and has had to stop each timer it
        // started.
        EXPECT_TRUE(sport.timers.empty());
    }
}

}  // namespace
