// The floor server and participant as runtime species with the real
// connection handler: over UDP on loopback (own network namespace), and in
// Local mode where they talk by signals. The participant's callbacks are
// what a controller would see.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FsmResourceCheck.h"
#include "FsmTestSupport.h"
#include "bfcp/bfcpfsm.h"
#include "cfg/applstrt.h"
#include "connhandler/connhandler.h"

extern const SPEC_DESC turn_prober_specDesc;

namespace {

const int kProcessor0[] = {0};
const FsmInstCfg kOne = {1, kProcessor0, nullptr, 0, 0, 0};
const FsmSpecCfg kSpecies[] = {
    {SPEC_connhandler, &connhandler_specDesc, 1, &kOne},
    {SPEC_turn_prober, &turn_prober_specDesc, 1, &kOne},
    {SPEC_bfcp_fcs, &bfcp_fcs_specDesc, 1, &kOne},
    {SPEC_bfcp_fp, &bfcp_fp_specDesc, 1, &kOne},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

struct Event {
    std::string kind;  // "connected", "request", "floor"
    int connectionId;
    uint32_t userId;
    uint32_t status;
    bool operator==(const Event& o) const {
        return kind == o.kind && connectionId == o.connectionId && userId == o.userId && status == o.status;
    }
};
std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << e.kind << "(" << e.connectionId << "," << e.userId << "," << e.status << ")";
}

std::mutex g_lock;
std::condition_variable g_cond;
std::vector<Event> g_events;

void record(const char* kind, int connectionId, uint32_t userId, uint32_t status) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_events.push_back(Event{kind, connectionId, userId, status});
    g_cond.notify_all();
}
void onConnected(uint32_t userData, int connectionId, uint32_t userId) {
    EXPECT_EQ(userData, 77u);
    record("connected", connectionId, userId, 0);
}
void onRequestStatus(uint32_t, int connectionId, uint32_t userId, uint32_t status) {
    record("request", connectionId, userId, status);
}
void onFloorStatus(uint32_t, int connectionId, uint32_t userId, uint32_t status) {
    record("floor", connectionId, userId, status);
}

// Waits until n events were recorded and returns them; a deadline ends only a fault.
std::vector<Event> waitEvents(size_t n) {
    std::unique_lock<std::mutex> lock(g_lock);
    g_cond.wait_for(lock, std::chrono::seconds(30), [&] { return g_events.size() >= n; });
    return g_events;
}

template <typename T>
void post(uint32_t signal, uint32_t species, const T& body) {
    ASSERT_TRUE(bfcp_post(signal, species, &body, sizeof body));
}

void postEmpty(uint32_t signal, uint32_t species) { ASSERT_TRUE(bfcp_post(signal, species, nullptr, 0)); }

constexpr uint32_t kConference = 1;
constexpr uint32_t kUser = 5;
constexpr uint32_t kFloor = 2;

class BfcpSpecies : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_events.clear();
        }
        fsmcfg_setSpeciesConfig(kSpecies);
        ASSERT_EQ(start_zul_icemodule(), 0);
        connhandler_set_local_ip("127.0.0.1");
        ASSERT_TRUE(connhandler_configure("127.0.0.1", 0, "", "", "", false, false));
        ASSERT_TRUE(fsmtest::settleLoop());
        resources_.begin();
        post(BFCP_Fp_Config, SPEC_bfcp_fp, BFCP_FP_CONFIG{77, onConnected, onRequestStatus, onFloorStatus});
    }
    void TearDown() override {
        resources_.end();
        stop_zul_icemodule();
        fsmcfg_setSpeciesConfig(nullptr);
    }
    // The server listens on port for kUser's participant to connect from
    // 127.0.0.1 over TCP.
    void serveTcpParticipant(uint16_t port) {
        post(BFCP_Fcs_Config, SPEC_bfcp_fcs, BFCP_FCS_CONFIG{port, 0});
        expectTcpParticipant(kUser, "127.0.0.1");
    }
    void expectTcpParticipant(uint32_t userId, const char* address) {
        BFCP_FCS_CALL_CONNECT call{};
        call.userId = userId;
        call.conferenceId = kConference;
        snprintf(call.address, sizeof call.address, "%s", address);
        post(BFCP_Fcs_Call_Connect, SPEC_bfcp_fcs, call);
    }
    // Our participant, as kUser, opens its TCP connection to a server on
    // 127.0.0.1:port.
    void connectParticipantOverTcp(uint16_t port) {
        BfcpConnectRequest req{};
        req.userData = 77;
        req.userId = kUser;
        req.conferenceId = kConference;
        req.floorId = kFloor;
        snprintf(req.serverAddress, sizeof req.serverAddress, "127.0.0.1");
        req.portOrFlag = port;
        post(BFCP_Tcp_Connect_Req, SPEC_bfcp_fp, req);
    }

    // One UDP media port at exactly this number; its connection id, -1 when none came.
    int allocatePort(int port) {
        const int allocation = connhandler_next_allocation_id();
        (port == 15070 ? serverAllocation_ : participantAllocation_) = allocation;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_allocated = 0;
        }
        static const ConnCallbacks cb{allocated, nullptr, nullptr, nullptr};
        if (!allocate_media_ports(nullptr, &cb, allocation, 1, port, port, false)) return -1;
        std::unique_lock<std::mutex> lock(g_lock);
        g_cond.wait_for(lock, std::chrono::seconds(30), [] { return g_allocated != 0; });
        return g_allocated;
    }
    static void allocated(void*, ConnList* list) {
        std::lock_guard<std::mutex> lock(g_lock);
        g_allocated = list && list->first ? list->first->connId : -1;
        g_cond.notify_all();
    }
    static int g_allocated;
    int serverAllocation_ = -1, participantAllocation_ = -1;
    fsmtest::ResourceCheck resources_;
};
int BfcpSpecies::g_allocated = 0;

// Over UDP the participant signs in with Hello, takes the floor (GRANTED to
// its own request, the floor as RELEASED by others), lets it go and takes it
// again; the server's messages are acknowledged, so its resend timers end. Going away
// ends with both sides quiet: no timer and no buffer is left.
TEST_F(BfcpSpecies, UdpParticipantTakesAndReleasesTheFloor) {
    fsmtest::LogCapture log;
    // Waits until the line was logged n times; a deadline ends only a fault.
    auto waitLogged = [&log](const std::string& line, size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (log.count(line) < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return log.count(line) >= n;
    };
    // The controller allocates a media port on each side and binds it to the
    // other; each species then takes its own port over.
    const int serverConn = allocatePort(15070);
    const int participantConn = allocatePort(15072);
    ASSERT_GT(serverConn, 0);
    ASSERT_GT(participantConn, 0);
    ASSERT_TRUE(connhandler_bind_conn_to_remote(serverConn, "127.0.0.1", 15072));
    ASSERT_TRUE(connhandler_bind_conn_to_remote(participantConn, "127.0.0.1", 15070));
    BFCP_FCS_ADD_REMOTE_FP add{};
    snprintf(add.address, sizeof add.address, "127.0.0.1");
    add.connectionId = serverConn;
    add.conferenceId = kConference;
    add.userId = kUser;
    post(BFCP_Fcs_Add_Remote_Fp, SPEC_bfcp_fcs, add);
    ASSERT_TRUE(fsmtest::settleLoop());

    BfcpConnectRequest req{};
    req.userData = 77;
    req.connectionId = participantConn;
    req.userId = kUser;
    req.conferenceId = kConference;
    req.floorId = kFloor;
    snprintf(req.serverAddress, sizeof req.serverAddress, "127.0.0.1");
    req.portOrFlag = 0;  // no FloorQuery after the Hello
    post(BFCP_Udp_Client_Mode_Req, SPEC_bfcp_fp, req);
    auto events = waitEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Event{"connected", participantConn, kUser, 0}));
    ASSERT_TRUE(fsmtest::settleLoop());
    EXPECT_STREQ(fsm_getStateName(FsmAddr{SPEC_bfcp_fp, 0}), "UdpMode");

    post(BFCP_Fp_Floor_Request, SPEC_bfcp_fp, BFCP_FP_FLOOR{participantConn, kFloor});
    events = waitEvents(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], (Event{"floor", participantConn, kUser, BFCP_RELEASED}));
    EXPECT_EQ(events[2], (Event{"request", participantConn, kUser, BFCP_GRANTED}));

    // The release is answered RELEASED, which the participant acknowledges
    // (no callback: it no longer asked for the floor). Its resend timer then
    // stops, so a new request goes out and is granted again.
    post(BFCP_Fp_Floor_Release, SPEC_bfcp_fp, BFCP_FP_FLOOR{participantConn, kFloor});
    ASSERT_TRUE(waitLogged(" bfcp FCS received ACK: 14 ", 2));
    post(BFCP_Fp_Floor_Request, SPEC_bfcp_fp, BFCP_FP_FLOOR{participantConn, kFloor});
    events = waitEvents(5);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3], (Event{"floor", participantConn, kUser, BFCP_RELEASED}));
    EXPECT_EQ(events[4], (Event{"request", participantConn, kUser, BFCP_GRANTED}));
    ASSERT_TRUE(waitLogged(" bfcp FCS received ACK: 14 ", 3));

    post(BFCP_Fp_DisConnect_Req, SPEC_bfcp_fp, BFCP_FP_CONNECTION{participantConn});
    ASSERT_TRUE(fsmtest::settleLoop());
    EXPECT_STREQ(fsm_getStateName(FsmAddr{SPEC_bfcp_fp, 0}), "Idle");
    post(BFCP_Fcs_Remove_Fp, SPEC_bfcp_fcs, BFCP_FCS_REMOVE_FP{kUser});
    postEmpty(BFCP_Fcs_Stop, SPEC_bfcp_fcs);
    connhandler_connection_free(serverAllocation_, nullptr);
    connhandler_connection_free(participantAllocation_, nullptr);
    ASSERT_TRUE(fsmtest::settleLoop());
}

// Over TCP the participant opens the connection, the server takes it for
// the participant it expects from that address, and the floor is granted
// and released over the stream (no acknowledgements on TCP).
TEST_F(BfcpSpecies, TcpParticipantConnectsToTheListeningServer) {
    serveTcpParticipant(15080);
    ASSERT_TRUE(fsmtest::settleLoop());

    connectParticipantOverTcp(15080);
    auto events = waitEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "connected");
    const int conn = events[0].connectionId;
    EXPECT_GT(conn, 0);
    ASSERT_TRUE(fsmtest::settleLoop());
    EXPECT_STREQ(fsm_getStateName(FsmAddr{SPEC_bfcp_fp, 0}), "TcpMode");

    post(BFCP_Fp_Floor_Request, SPEC_bfcp_fp, BFCP_FP_FLOOR{conn, kFloor});
    events = waitEvents(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], (Event{"request", conn, kUser, BFCP_GRANTED}));
    EXPECT_EQ(events[2], (Event{"floor", conn, kUser, BFCP_RELEASED}));

    post(BFCP_Fp_Floor_Release, SPEC_bfcp_fp, BFCP_FP_FLOOR{conn, kFloor});
    events = waitEvents(4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3], (Event{"request", conn, kUser, BFCP_RELEASED}));

    post(BFCP_Fp_DisConnect_Req, SPEC_bfcp_fp, BFCP_FP_CONNECTION{conn});
    ASSERT_TRUE(fsmtest::settleLoop());
    EXPECT_STREQ(fsm_getStateName(FsmAddr{SPEC_bfcp_fp, 0}), "Idle");
    postEmpty(BFCP_Fcs_Stop, SPEC_bfcp_fcs);
    connhandler_connection_free(int(SPEC_bfcp_fcs), nullptr);
    ASSERT_TRUE(fsmtest::settleLoop());
}

namespace {

std::vector<uint8_t> wire(uint32_t primitive, uint16_t tid, uint16_t user, uint16_t floor, uint32_t status,
                          uint32_t conference = kConference) {
    BfcpMessage m;
    BfcpPacket p;
    bfcp_msg_clear(&m);
    bfcp_msg_init(&m, primitive, conference, tid, user, floor, 0, status, 0, user, 0);
    bfcp_msg_encode(&p, &m);
    return std::vector<uint8_t>(p.data, p.data + p.length);
}

void sendOctets(int fd, const std::vector<uint8_t>& data) {
    for (uint8_t c : data) ASSERT_EQ(send(fd, &c, 1, MSG_NOSIGNAL), 1);
}

// Whole messages from a TCP stream, read until `count` have come (the
// deadline bounds only a fault).
std::vector<BfcpMessage> readMessages(int fd, size_t count) {
    std::vector<BfcpMessage> got;
    std::vector<uint8_t> stream;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t buf[2048];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        stream.insert(stream.end(), buf, buf + n);
        while (stream.size() >= BFCP_HEADER_SIZE) {
            const size_t total = BFCP_HEADER_SIZE + 4u * ((stream[2] << 8) | stream[3]);
            if (stream.size() < total) break;
            BfcpPacket packet;
            bfcp_packet_clear(&packet);
            memcpy(packet.data, stream.data(), total);
            packet.length = uint32_t(total);
            BfcpMessage m;
            bool more = false;
            EXPECT_TRUE(bfcp_msg_decode(&m, &packet, &more));
            got.push_back(m);
            stream.erase(stream.begin(), stream.begin() + long(total));
        }
    }
    return got;
}

int tcpSocket() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return fd;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A TCP connection to 127.0.0.1:port from the address `from` (any port); -1 when it fails.
int connectFrom(const char* from, uint16_t port) {
    const int fd = tcpSocket();
    sockaddr_in source{};
    source.sin_family = AF_INET;
    const sockaddr_in server = loopback(port);
    if (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, const std::vector<uint8_t>& data) {
    ASSERT_EQ(send(fd, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
}

// True once the other end has closed the connection (end of stream or a
// reset); whatever arrives before is read and dropped. The deadline bounds
// only a fault.
bool closedByPeer(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t buf[2048];
        if (read(fd, buf, sizeof buf) <= 0) return true;
    }
    return false;
}

}  // namespace

// Peers over TCP whose messages reach us one octet per segment, cut inside
// every header, attribute and length: a participant talking to the server
// species, and a server talking to the participant species. Every message is
// taken whole and answered.
TEST_F(BfcpSpecies, TcpPeersSendingOctetByOctet) {
    serveTcpParticipant(15081);
    ASSERT_TRUE(fsmtest::settleLoop());
    const sockaddr_in server = loopback(15081);
    const int fd = tcpSocket();
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
    std::vector<uint8_t> out = wire(BFCP_HELLO, 1, kUser, 0, 0);
    const std::vector<uint8_t> request = wire(BFCP_FLOOR_REQUEST, 2, kUser, kFloor, 0);
    out.insert(out.end(), request.begin(), request.end());
    sendOctets(fd, out);
    const std::vector<BfcpMessage> answers = readMessages(fd, 2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].primitive, uint32_t(BFCP_HELLO_ACK));
    EXPECT_EQ(answers[0].transactionId, 1);
    EXPECT_EQ(answers[1].primitive, uint32_t(BFCP_FLOOR_REQUEST_STATUS));
    EXPECT_EQ(answers[1].transactionId, 2);
    EXPECT_EQ(answers[1].requestStatus, uint32_t(BFCP_GRANTED));
    close(fd);
    postEmpty(BFCP_Fcs_Stop, SPEC_bfcp_fcs);
    connhandler_connection_free(int(SPEC_bfcp_fcs), nullptr);
    ASSERT_TRUE(fsmtest::settleLoop());

    // Our participant against a server that writes one octet at a time.
    const int listener = tcpSocket();
    const sockaddr_in at = loopback(15082);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    connectParticipantOverTcp(15082);
    const int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    int one = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto events = waitEvents(1);
    ASSERT_EQ(events.size(), 1u);
    const int conn = events[0].connectionId;
    const std::vector<BfcpMessage> hello = readMessages(peer, 1);
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0].primitive, uint32_t(BFCP_HELLO));
    std::vector<uint8_t> status = wire(BFCP_FLOOR_STATUS, 40000, kUser, kFloor, BFCP_GRANTED);
    const std::vector<uint8_t> ping = wire(BFCP_HELLO, 40001, kUser, 0, 0);
    status.insert(status.end(), ping.begin(), ping.end());
    sendOctets(peer, status);
    events = waitEvents(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], (Event{"floor", conn, kUser, BFCP_GRANTED}));
    const std::vector<BfcpMessage> ack = readMessages(peer, 1);
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].primitive, uint32_t(BFCP_HELLO_ACK));
    EXPECT_EQ(ack[0].transactionId, 40001);
    post(BFCP_Fp_DisConnect_Req, SPEC_bfcp_fp, BFCP_FP_CONNECTION{conn});
    ASSERT_TRUE(fsmtest::settleLoop());
    close(peer);
    close(listener);
    ASSERT_TRUE(fsmtest::settleLoop());
}

// A participant over TCP whose connection drops and who connects again: the
// server species takes the new connection as the participant's and answers
// its messages there, as it did on the first.
TEST_F(BfcpSpecies, TcpParticipantReconnectsAfterItsConnectionDrops) {
    serveTcpParticipant(15083);
    ASSERT_TRUE(fsmtest::settleLoop());
    const sockaddr_in server = loopback(15083);
    for (uint16_t round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first connection" : "after the drop");
        const int fd = tcpSocket();
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
        const uint16_t tid = uint16_t(10 * (round + 1));
        std::vector<uint8_t> out = wire(BFCP_HELLO, tid, kUser, 0, 0);
        const std::vector<uint8_t> request = wire(BFCP_FLOOR_REQUEST, uint16_t(tid + 1), kUser, kFloor, 0);
        out.insert(out.end(), request.begin(), request.end());
        ASSERT_EQ(send(fd, out.data(), out.size(), MSG_NOSIGNAL), ssize_t(out.size()));
        const std::vector<BfcpMessage> answers = readMessages(fd, 2);
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].primitive, uint32_t(BFCP_HELLO_ACK));
        EXPECT_EQ(answers[0].transactionId, tid);
        EXPECT_EQ(answers[1].primitive, uint32_t(BFCP_FLOOR_REQUEST_STATUS));
        EXPECT_EQ(answers[1].transactionId, tid + 1);
        EXPECT_EQ(answers[1].requestStatus, uint32_t(BFCP_GRANTED));
        close(fd);
        // The server hears of the loss before the participant comes back.
        ASSERT_TRUE(fsmtest::settleLoop());
    }
    postEmpty(BFCP_Fcs_Stop, SPEC_bfcp_fcs);
    connhandler_connection_free(int(SPEC_bfcp_fcs), nullptr);
    ASSERT_TRUE(fsmtest::settleLoop());
}

// Two participants over TCP connected at once, from two addresses: each is
// accepted on a connection of its own and hears the server there, its own
// answers and the floor news of the other's request.
TEST_F(BfcpSpecies, TwoTcpParticipantsAtOnceEachOnTheirOwnConnection) {
    constexpr uint32_t kOther = 6;
    serveTcpParticipant(15084);
    expectTcpParticipant(kOther, "127.0.0.2");
    ASSERT_TRUE(fsmtest::settleLoop());
    const sockaddr_in server = loopback(15084);
    const struct {
        uint32_t user;
        const char* from;
    } peers[] = {{kUser, "127.0.0.1"}, {kOther, "127.0.0.2"}};
    int fds[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(peers[i].from);
        fds[i] = tcpSocket();
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, peers[i].from, &source.sin_addr), 1);
        ASSERT_EQ(bind(fds[i], reinterpret_cast<const sockaddr*>(&source), sizeof source), 0);
        ASSERT_EQ(connect(fds[i], reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
        const std::vector<uint8_t> hello = wire(BFCP_HELLO, uint16_t(20 + i), uint16_t(peers[i].user), 0, 0);
        ASSERT_EQ(send(fds[i], hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
        const std::vector<BfcpMessage> ack = readMessages(fds[i], 1);
        ASSERT_EQ(ack.size(), 1u) << "no HelloAck on this participant's connection";
        EXPECT_EQ(ack[0].primitive, uint32_t(BFCP_HELLO_ACK));
        EXPECT_EQ(ack[0].userId, peers[i].user);
        EXPECT_EQ(ack[0].transactionId, 20 + i);
    }
    // The second one's request: granted to it, told to the first.
    const std::vector<uint8_t> request = wire(BFCP_FLOOR_REQUEST, 30, uint16_t(kOther), kFloor, 0);
    ASSERT_EQ(send(fds[1], request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    const std::vector<BfcpMessage> granted = readMessages(fds[1], 1);
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].primitive, uint32_t(BFCP_FLOOR_REQUEST_STATUS));
    EXPECT_EQ(granted[0].userId, kOther);
    EXPECT_EQ(granted[0].transactionId, 30);
    EXPECT_EQ(granted[0].requestStatus, uint32_t(BFCP_GRANTED));
    const std::vector<BfcpMessage> news = readMessages(fds[0], 1);
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].primitive, uint32_t(BFCP_FLOOR_STATUS));
    EXPECT_EQ(news[0].userId, kUser);
    EXPECT_EQ(news[0].requestStatus, uint32_t(BFCP_GRANTED));
    for (int fd : fds) close(fd);
    ASSERT_TRUE(fsmtest::settleLoop());
    postEmpty(BFCP_Fcs_Stop, SPEC_bfcp_fcs);
    connhandler_connection_free(int(SPEC_bfcp_fcs), nullptr);
    ASSERT_TRUE(fsmtest::settleLoop());
}

// Two participants behind one address (a NAT) over TCP: the address cannot
// tell their connections apart, so each belongs to the participant its first
// message names. The one expected second connects first; each is answered
// on its own connection and hears the other's floor there. A connection from
// that address whose first message names nobody behind it is closed, and
// the two participants are served on as before.
TEST_F(BfcpSpecies, TwoTcpParticipantsBehindOneAddress) {
    constexpr uint32_t kOther = 6, kElsewhere = 7;
    serveTcpParticipant(15085);
    expectTcpParticipant(kOther, "127.0.0.1");
    expectTcpParticipant(kElsewhere, "127.0.0.2");
    ASSERT_TRUE(fsmtest::settleLoop());
    const uint32_t users[] = {kOther, kUser};
    int fds[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(users[i]);
        fds[i] = connectFrom("127.0.0.1", 15085);
        ASSERT_GE(fds[i], 0);
        sendAll(fds[i], wire(BFCP_HELLO, uint16_t(40 + i), uint16_t(users[i]), 0, 0));
        const std::vector<BfcpMessage> ack = readMessages(fds[i], 1);
        ASSERT_EQ(ack.size(), 1u) << "no HelloAck on this participant's connection";
        EXPECT_EQ(ack[0].primitive, uint32_t(BFCP_HELLO_ACK));
        EXPECT_EQ(ack[0].userId, users[i]);
        EXPECT_EQ(ack[0].transactionId, 40 + i);
    }
    sendAll(fds[0], wire(BFCP_FLOOR_REQUEST, 50, uint16_t(kOther), kFloor, 0));
    const std::vector<BfcpMessage> granted = readMessages(fds[0], 1);
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].primitive, uint32_t(BFCP_FLOOR_REQUEST_STATUS));
    EXPECT_EQ(granted[0].userId, kOther);
    EXPECT_EQ(granted[0].requestStatus, uint32_t(BFCP_GRANTED));
    const std::vector<BfcpMessage> news = readMessages(fds[1], 1);
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].primitive, uint32_t(BFCP_FLOOR_STATUS));
    EXPECT_EQ(news[0].userId, kUser);
    EXPECT_EQ(news[0].requestStatus, uint32_t(BFCP_GRANTED));

    const struct {
        const char* what;
        std::vector<uint8_t> first;
    } strangers[] = {
        {"a participant behind another address", wire(BFCP_FLOOR_REQUEST, 60, uint16_t(kElsewhere), kFloor, 0)},
        {"no participant", wire(BFCP_FLOOR_REQUEST, 61, 99, kFloor, 0)},
        {"a participant of another conference", wire(BFCP_FLOOR_REQUEST, 62, uint16_t(kUser), kFloor, 0, 9)},
        {"no BFCP header", {0x20, 0x63, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& stranger : strangers) {
        SCOPED_TRACE(stranger.what);
        const int fd = connectFrom("127.0.0.1", 15085);
        ASSERT_GE(fd, 0);
        sendAll(fd, stranger.first);
        EXPECT_TRUE(closedByPeer(fd)) << "the connection stayed open";
        close(fd);
    }
    // Nothing of theirs took the floor or moved a participant's connection:
    // the second one's request revokes the first one's floor (news of it
    // to the second), then is granted.
    sendAll(fds[1], wire(BFCP_FLOOR_REQUEST, 70, uint16_t(kUser), kFloor, 0));
    const std::vector<BfcpMessage> second = readMessages(fds[1], 2);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].primitive, uint32_t(BFCP_FLOOR_STATUS));
    EXPECT_EQ(second[0].requestStatus, uint32_t(BFCP_REVOKED));
    EXPECT_EQ(second[1].primitive, uint32_t(BFCP_FLOOR_REQUEST_STATUS));
    EXPECT_EQ(second[1].transactionId, 70);
    EXPECT_EQ(second[1].requestStatus, uint32_t(BFCP_GRANTED));
    // The first one hears its floor revoked (and then the grant as news).
    const std::vector<BfcpMessage> revoked = readMessages(fds[0], 1);
    ASSERT_GE(revoked.size(), 1u);
    EXPECT_EQ(revoked[0].primitive, uint32_t(BFCP_FLOOR_REQUEST_STATUS));
    EXPECT_EQ(revoked[0].userId, kOther);
    EXPECT_EQ(revoked[0].requestStatus, uint32_t(BFCP_REVOKED));
    for (int fd : fds) close(fd);
    ASSERT_TRUE(fsmtest::settleLoop());
    postEmpty(BFCP_Fcs_Stop, SPEC_bfcp_fcs);
    connhandler_connection_free(int(SPEC_bfcp_fcs), nullptr);
    ASSERT_TRUE(fsmtest::settleLoop());
}

// A TCP participant that the controller replaces (connected again from a new
// address) or removes: the server closes the connection it had, which no one
// else could close; a replaced one is served on its new connection. The
// server's stop closes the connections of the participants it still has.
TEST_F(BfcpSpecies, TcpConnectionsEndWithTheirParticipant) {
    post(BFCP_Fcs_Config, SPEC_bfcp_fcs, BFCP_FCS_CONFIG{15086, 0});
    const struct {
        const char* what;
        uint32_t user;
        const char* from;
        const char* replacedBy;  // null: removed
    } cases[] = {
        {"replaced", kUser, "127.0.0.1", "127.0.0.2"},
        {"removed", 8, "127.0.0.3", nullptr},
    };
    uint16_t tid = 80;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectTcpParticipant(c.user, c.from);
        ASSERT_TRUE(fsmtest::settleLoop());
        const int fd = connectFrom(c.from, 15086);
        ASSERT_GE(fd, 0);
        sendAll(fd, wire(BFCP_HELLO, ++tid, uint16_t(c.user), 0, 0));
        ASSERT_EQ(readMessages(fd, 1).size(), 1u);
        if (c.replacedBy)
            expectTcpParticipant(c.user, c.replacedBy);
        else
            post(BFCP_Fcs_Remove_Fp, SPEC_bfcp_fcs, BFCP_FCS_REMOVE_FP{c.user});
        EXPECT_TRUE(closedByPeer(fd)) << "the old connection stayed open";
        close(fd);
        if (!c.replacedBy) continue;
        const int again = connectFrom(c.replacedBy, 15086);
        ASSERT_GE(again, 0);
        sendAll(again, wire(BFCP_HELLO, ++tid, uint16_t(c.user), 0, 0));
        const std::vector<BfcpMessage> ack = readMessages(again, 1);
        ASSERT_EQ(ack.size(), 1u);
        EXPECT_EQ(ack[0].transactionId, tid);
        // Still connected at the stop, which closes it.
        postEmpty(BFCP_Fcs_Stop, SPEC_bfcp_fcs);
        EXPECT_TRUE(closedByPeer(again)) << "the stop left the connection open";
        close(again);
    }
    connhandler_connection_free(int(SPEC_bfcp_fcs), nullptr);
    ASSERT_TRUE(fsmtest::settleLoop());
}

#ifdef BFCPPEER
// libre's floor participant, an independent implementation, against the
// server species over UDP: Hello, FloorRequest granted, FloorRelease
// answered. It acknowledges nothing, so the grant is resent four times
// before the answer to the release (queued behind it) goes out.
TEST_F(BfcpSpecies, LibreParticipantAgainstTheServer) {
    const int serverConn = allocatePort(15070);
    ASSERT_GT(serverConn, 0);
    ASSERT_TRUE(connhandler_bind_conn_to_remote(serverConn, "127.0.0.1", 15073));
    BFCP_FCS_ADD_REMOTE_FP add{};
    snprintf(add.address, sizeof add.address, "127.0.0.1");
    add.connectionId = serverConn;
    add.conferenceId = kConference;
    add.userId = kUser;
    post(BFCP_Fcs_Add_Remote_Fp, SPEC_bfcp_fcs, add);
    ASSERT_TRUE(fsmtest::settleLoop());

    const std::string cmd = std::string(BFCPPEER) + " participant 15070 " + std::to_string(kConference) + " " +
                            std::to_string(kUser) + " " + std::to_string(kFloor) + " 15073";
    FILE* peer = popen(cmd.c_str(), "r");
    ASSERT_NE(peer, nullptr);
    std::string out;
    char line[512];
    while (fgets(line, sizeof line, peer)) out += line;
    EXPECT_EQ(pclose(peer), 0) << out;
    EXPECT_NE(out.find("granted, request id"), std::string::npos) << out;
    EXPECT_NE(out.find("released 0"), std::string::npos) << out;

    post(BFCP_Fcs_Remove_Fp, SPEC_bfcp_fcs, BFCP_FCS_REMOVE_FP{kUser});
    postEmpty(BFCP_Fcs_Stop, SPEC_bfcp_fcs);
    connhandler_connection_free(serverAllocation_, nullptr);
    ASSERT_TRUE(fsmtest::settleLoop());
}
#endif

// In Local mode the two species talk by signals only: the participant's
// request is granted, then a remote holder's request revokes it (the local
// participant hears REVOKED for its own request), and a local release
// reaches the participant as RELEASED.
TEST_F(BfcpSpecies, LocalParticipantBySignals) {
    post(BFCP_Fcs_Add_Local_Fp, SPEC_bfcp_fcs, BFCP_FCS_ADD_LOCAL_FP{kConference, 0});
    post(BFCP_Fp_Local_Mode, SPEC_bfcp_fp, BFCP_FP_LOCAL_MODE{-1, kConference, 0});
    auto events = waitEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Event{"connected", -1, 0, 0}));
    ASSERT_TRUE(fsmtest::settleLoop());
    EXPECT_STREQ(fsm_getStateName(FsmAddr{SPEC_bfcp_fp, 0}), "LocalMode");

    post(BFCP_Fp_Floor_Request, SPEC_bfcp_fp, BFCP_FP_FLOOR{-1, kFloor});
    events = waitEvents(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], (Event{"request", -1, 0, BFCP_GRANTED}));

    post(BFCP_Fp_Floor_Release, SPEC_bfcp_fp, BFCP_FP_FLOOR{-1, kFloor});
    events = waitEvents(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2], (Event{"request", -1, 0, BFCP_RELEASED}));

    // The server's word on someone else's floor reaches onFloorStatus.
    post(BFCP_Fcs_Local_Floor_Status, SPEC_bfcp_fp, BFCP_FCS_LOCAL_STATUS{0, BFCP_GRANTED});
    events = waitEvents(4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3], (Event{"floor", -1, 0, BFCP_GRANTED}));

    // Disconnecting leaves Local mode and stops the server.
    post(BFCP_Fp_DisConnect_Req, SPEC_bfcp_fp, BFCP_FP_CONNECTION{-1});
    ASSERT_TRUE(fsmtest::settleLoop());
    EXPECT_STREQ(fsm_getStateName(FsmAddr{SPEC_bfcp_fp, 0}), "Idle");
    // A floor request in Idle is denied at once.
    post(BFCP_Fp_Floor_Request, SPEC_bfcp_fp, BFCP_FP_FLOOR{-1, kFloor});
    events = waitEvents(5);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[4].kind, "request");
    EXPECT_EQ(events[4].status, uint32_t(BFCP_DENIED));
}

// The module's signal ids and the runtime's name table agree, id by id.
TEST_F(BfcpSpecies, SignalNamesMatchTheirIds) {
    const struct {
        uint32_t id;
        const char* name;
    } cases[] = {
        {BFCP_Fcs_Config, "BFCP_Fcs_Config"},
        {BFCP_Fcs_Local_Floor_Request_Status, "BFCP_Fcs_Local_Floor_Request_Status"},
        {BFCP_Fcs_Retrans_Timeout, "BFCP_Fcs_Retrans_Timeout"},
        {BFCP_Fp_Config, "BFCP_Fp_Config"},
        {BFCP_Fp_GoToIdle, "BFCP_Fp_GoToIdle"},
        {BFCP_Fp_Retrans_Timer, "BFCP_Fp_Retrans_Timer"},
        {FSM_ID(FSMMOD_BFCP, BFCP_SIGNAL_COUNT), "**********"},
        {XMPP_Connect_Req, "XMPP_Connect_Req"},
        {XMPP_Roster_Req, "XMPP_Roster_Req"},
        {XMPPc_Failure_Go_To_Idle, "XMPPc_Failure_Go_To_Idle"},
        {FSM_ID(FSMMOD_XMPP, XMPP_SIGNAL_COUNT), "**********"},
    };
    for (const auto& c : cases) EXPECT_STREQ(fsm_getSignalName(c.id), c.name) << std::hex << c.id;
    EXPECT_EQ(BFCP_Fp_Retrans_Timer, FSM_ID(FSMMOD_BFCP, BFCP_SIGNAL_COUNT - 1));
    EXPECT_EQ(XMPPc_Failure_Go_To_Idle, FSM_ID(FSMMOD_XMPP, XMPP_SIGNAL_COUNT - 1));
    for (uint32_t i = 0; i < BFCP_SIGNAL_COUNT; ++i) EXPECT_STRNE(fsm_getSignalName(FSM_ID(FSMMOD_BFCP, i)), "**********");
    for (uint32_t i = 0; i < XMPP_SIGNAL_COUNT; ++i) EXPECT_STRNE(fsm_getSignalName(FSM_ID(FSMMOD_XMPP, i)), "**********");
}

}  // namespace
