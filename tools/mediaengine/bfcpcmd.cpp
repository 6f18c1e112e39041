// "mediaengine bfcp": our floor participant or floor server over UDP on a
// real socket, printing every floor event.
//
//   mediaengine bfcp participant --server IP:PORT [--tcp] [--conference C] [--user U] [--floor F]
//       Hello, then FloorRequest; once granted, FloorRelease; ends when the
//       release is answered. --tcp: over a TCP connection to the server.
//   mediaengine bfcp server --port PORT --participant USER@IP [--participant ...] [--conference C]
//       [--seconds N]
//       Serves the listed participants until N seconds passed (default 30).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bfcp/bfcpfcs.h"
#include "bfcp/bfcpfp.h"

namespace {

// Plays one side of a floor control exchange over a real socket: a participant that asks for a
// floor and gives it back, or a server that answers the listed participants for a set time. Both
// roles run on one thread around Loop::runOnce, which waits for a packet or a due timer and calls
// into the protocol object; that object sends and starts timers through a port class leading back
// to the same Loop. Messages the protocol object reposts wait in the port until its current call
// has returned. Due times use the steady clock in milliseconds, so setting the system time does
// not move them.
uint64_t nowMs() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Decodes a private copy for the printed lines only, so it has no effect on the state of the
// protocol objects.
std::string describe(const uint8_t* data, uint32_t length) {
    BfcpPacket p;
    bfcp_packet_clear(&p);
    memcpy(p.data, data, length < BFCP_PACKET_SIZE ? length : BFCP_PACKET_SIZE);
    // A message of BFCP_PACKET_SIZE octets or more gets length 0 here, while the copy above stays
    // within the buffer.
    p.length = length < BFCP_PACKET_SIZE ? length : 0;
    BfcpMessage m;
    bool more = false;
    if (!bfcp_msg_decode(&m, &p, &more)) return "undecodable packet";
    char line[200];
    // The status name is added for the two status messages only. snprintf cuts the text to fit, so
    // a long name cannot overrun line.
    snprintf(line, sizeof line, "%s tid %u user %u%s%s", bfcp_primitive_list_name(m.primitive), m.transactionId,
             m.userId, (m.primitive == BFCP_FLOOR_REQUEST_STATUS || m.primitive == BFCP_FLOOR_STATUS) ? " " : "",
             (m.primitive == BFCP_FLOOR_REQUEST_STATUS || m.primitive == BFCP_FLOOR_STATUS)
                 ? bfcp_request_status_name(m.requestStatus)
                 : "");
    return line;
}

bool parseAddress(const std::string& text, sockaddr_in* out) {
    const size_t colon = text.rfind(':');
    std::string ip = colon == std::string::npos ? text : text.substr(0, colon);
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(uint16_t(colon == std::string::npos ? 0 : atoi(text.c_str() + colon + 1)));
    return inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1;
}

// Timers and one socket shared by both roles: UDP datagrams, or a TCP stream
// cut into messages by their headers.
struct Loop {
    // Opened and closed by runParticipant and runServer; Loop itself only uses it.
    int fd = -1;
    bool tcp = false;
    // TCP octets received but not yet handed on, always beginning at the start of a message.
    std::vector<uint8_t> stream;
    uint32_t nextTimer = 1;
    // Set when the TCP peer ends the connection; runParticipant then leaves its loop.
    bool closed = false;
    // The tag is chosen by the port class and comes back unchanged in onTimer, where the role
    // reads it.
    std::map<uint32_t, std::pair<uint64_t, uint32_t>> timers;  // id -> due, tag
    bool verbose = getenv("BFCP_VERBOSE") != nullptr;

    // Returns the id that stop takes. Ids count up from 1, so the first timer is not mistaken for
    // 0.
    uint32_t start(uint64_t ms, uint32_t tag) {
        timers[nextTimer] = {nowMs() + ms, tag};
        return nextTimer++;
    }
    // An id that has already fired or was stopped before is simply not found, which does no harm.
    void stop(uint32_t id) { timers.erase(id); }
    void send(const sockaddr_in& to, const uint8_t* data, uint32_t length) {
        printf("sent %s\n", describe(data, length).c_str());
        fflush(stdout);
        // A connected stream has its peer already, so the address in to matters for UDP only.
        // MSG_NOSIGNAL makes sending to a closed peer return an error instead of ending the
        // process with SIGPIPE.
        if (tcp)
            ::send(fd, data, length, MSG_NOSIGNAL);
        else
            sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // Waits for a datagram or the next due timer; calls onTimer(tag) or onPacket.
    template <typename T, typename P>
    void runOnce(T onTimer, P onPacket) {
        // Caps the wait at one second, so that the callers get to check their own end time even
        // when nothing arrives and no timer is set.
        uint64_t due = nowMs() + 1000;
        for (auto& t : timers) due = std::min(due, t.second.first);
        const uint64_t now = nowMs();
        pollfd pfd{fd, POLLIN, 0};
        // With now at 5000 and a timer due at 5300 the wait is 300 ms; for a timer already overdue
        // it is 0, which also keeps the unsigned subtraction from wrapping.
        if (poll(&pfd, 1, due > now ? int(due - now) : 0) > 0) {
            uint8_t buf[BFCP_PACKET_SIZE];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (tcp && n > 0) {
                // One read may bring part of a message or several at once, so octets are collected
                // first and cut afterwards.
                stream.insert(stream.end(), buf, buf + n);
                // Whole messages only: 12 octets of header and the payload it announces.
                while (stream.size() >= BFCP_HEADER_SIZE) {
                    // Octets 2 and 3 hold the payload length, high octet first, in units of 4
                    // octets: 0x00 0x03 gives 12 + 4 * 3 = 24 octets in all.
                    const size_t size = BFCP_HEADER_SIZE + 4u * ((stream[2] << 8) | stream[3]);
                    // Leaves an incomplete message in stream for the next call to complete.
                    if (stream.size() < size) break;
                    std::vector<uint8_t> one(stream.begin(), stream.begin() + long(size));
                    // Removed before the callback, so stream again starts at a message boundary
                    // when onPacket runs.
                    stream.erase(stream.begin(), stream.begin() + long(size));
                    printf("received %s\n", describe(one.data(), uint32_t(one.size())).c_str());
                    fflush(stdout);
                    // The address text is empty for TCP, where the peer is fixed by the
                    // connection.
                    onPacket("", from, one.data(), uint32_t(one.size()));
                }
            } else if (tcp && n == 0) {
                closed = true;
            } else if (n > 0) {
                char ip[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
                printf("received %s\n", describe(buf, uint32_t(n)).c_str());
                fflush(stdout);
                onPacket(ip, from, buf, uint32_t(n));
            }
        }
        // Taken once for the whole pass, so a timer that a callback starts with a delay above 0 is
        // not due until a later call and the pass comes to an end.
        const uint64_t t = nowMs();
        for (auto it = timers.begin(); it != timers.end();) {
            if (it->second.first <= t) {
                const uint32_t tag = it->second.second;
                // Erased before the callback runs, so a timer fires once and onTimer is free to
                // start a new one.
                it = timers.erase(it);
                onTimer(tag);
                // The callback may have started or stopped timers, including the one it points to,
                // so the search begins again from the front.
                it = timers.begin();
            } else {
                ++it;
            }
        }
    }
};

// ---- participant ----

struct FpState {
    // Written by the callbacks below and read by the loop in runParticipant, which takes its next
    // step from it.
    bool connected = false, granted = false, released = false;
};
// The callbacks are plain functions without a context argument, so they reach the state through
// this pointer. It has to be set before the participant can call them, and it allows one
// participant at a time.
FpState* g_fp = nullptr;

void fpConnected(uint32_t, int conn, uint32_t user) {
    printf("connected to the floor server (connection %d, user %u)\n", conn, user);
    g_fp->connected = true;
}
void fpRequestStatus(uint32_t, int, uint32_t user, uint32_t status) {
    printf("floor request status: %s (user %u)\n", bfcp_fp_status_name(status), user);
    // Only a grant moves the run forward; any other status is just printed.
    if (status == BFCP_GRANTED) g_fp->granted = true;
}
void fpFloorStatus(uint32_t, int, uint32_t user, uint32_t status) {
    printf("floor status: %s (user %u)\n", bfcp_fp_status_name(status), user);
}

// Connects the participant's protocol object to the Loop. With a single server, the connection and
// address arguments of the send calls are not needed.
class FpUdpPort : public BfcpFpPort {
public:
    FpUdpPort(Loop& loop, const sockaddr_in& server) : loop_(loop), server_(server) {}
    BfcpFp* fp = nullptr;
    // Raised by postGoToIdle and handled in runParticipant after runOnce, so that onGoToIdle does
    // not run inside the call that asked for it.
    bool goToIdle = false;
    std::vector<std::vector<uint8_t>> reposts;

    void sendDatagram(int, const char*, const uint8_t* d, uint32_t n) override { loop_.send(server_, d, n); }
    void sendTcp(int, const uint8_t* d, uint32_t n) override { loop_.send(server_, d, n); }
    uint32_t startTimer(BfcpFpTimer kind, uint32_t seconds) override {
        // Loop counts in milliseconds, so 2 seconds become 2000. Tag 1 stands for Hello and 2 for
        // the other timers; the timer callback in runParticipant depends on these two values.
        return loop_.start(uint64_t(seconds) * 1000, kind == BfcpFpTimer::Hello ? 1 : 2);
    }
    void stopTimer(uint32_t id) override { loop_.stop(id); }
    void toServer(BfcpFpServerSignal, uint32_t, uint32_t, uint32_t) override {}
    int allocateConnection() override { return kTcpConnection; }
    void connectTcp(int, const char*, uint32_t) override {
        // Blocks until the attempt has ended; the outcome is kept for runParticipant to read.
        connected = ::connect(loop_.fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) == 0;
    }
    // Has to equal the connection that runParticipant uses for TCP, as allocateConnection returns
    // it.
    static constexpr int kTcpConnection = 2;
    bool connected = false;
    void releaseConnection(int) override {}
    void takeOver(int, const char*) override {}
    // Copies the octets, because they are processed only after the call that passed them has
    // returned.
    void repost(int, const uint8_t* d, uint32_t n) override { reposts.emplace_back(d, d + n); }
    void postGoToIdle() override { goToIdle = true; }
    void log(const char* line) override {
        if (loop_.verbose) fprintf(stderr, "fp: %s\n", line);
    }

private:
    Loop& loop_;
    sockaddr_in server_;
};

// Returns 0 once the release was answered, 1 when connecting or the exchange failed, and 2 for a
// bad server address.
int runParticipant(const std::string& serverText, bool tcp, uint32_t conference, uint32_t user, uint32_t floor) {
    sockaddr_in server;
    if (!parseAddress(serverText, &server) || server.sin_port == 0) {
        fprintf(stderr, "mediaengine bfcp: bad --server %s\n", serverText.c_str());
        return 2;
    }
    Loop loop;
    loop.tcp = tcp;
    loop.fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    FpState state;
    g_fp = &state;
    FpUdpPort port(loop, server);
    BfcpFp fp(port);
    port.fp = &fp;
    // UDP uses connection 1; TCP has to use the number the port hands out.
    const int kConnection = tcp ? FpUdpPort::kTcpConnection : 1;
    fp.config(0, fpConnected, fpRequestStatus, fpFloorStatus);
    BfcpConnectRequest req{};
    req.connectionId = kConnection;
    req.userId = user;
    req.conferenceId = conference;
    req.floorId = floor;
    inet_ntop(AF_INET, &server.sin_addr, req.serverAddress, sizeof req.serverAddress);
    if (tcp) {
        // What the connection handler does for the participant: connect, confirm.
        req.portOrFlag = ntohs(server.sin_port);
        fp.tcpConnectReq(req);
        // Still false when connectTcp failed or was not called; the rejection is then reported to
        // the participant before giving up.
        if (!port.connected) {
            fp.connectionRej();
            printf("cannot connect to the floor server\n");
            close(loop.fd);
            g_fp = nullptr;
            return 1;
        }
        fp.connectionCnf(kConnection);
    } else {
        fp.udpClientModeReq(req);
    }

    // Limits the whole exchange to 30 seconds, counted from after the connection setup.
    const uint64_t giveUp = nowMs() + 30000;
    bool requested = false, releasing = false;
    // Stays 1 on every way out of the loop except the answered release.
    int rc = 1;
    while (nowMs() < giveUp && !loop.closed) {
        bool releaseAnswered = false;
        loop.runOnce(
            [&](uint32_t tag) {
                if (tag == 1)
                    fp.onHelloTimer();
                else
                    fp.onRetransmitTimer();
            },
            [&](const char*, const sockaddr_in&, const uint8_t* d, uint32_t n) {
                BfcpPacket p;
                bfcp_packet_clear(&p);
                memcpy(p.data, d, n < BFCP_PACKET_SIZE ? n : 0);
                p.length = n < BFCP_PACKET_SIZE ? n : 0;
                BfcpMessage m;
                bool more = false;
                // Looks into the packet before the participant handles it. Counting only once
                // releasing is set keeps an earlier Released status from ending the run as a
                // success.
                if (releasing && bfcp_msg_decode(&m, &p, &more) && m.primitive == BFCP_FLOOR_REQUEST_STATUS &&
                    m.requestStatus == BFCP_RELEASED)
                    releaseAnswered = true;
                fp.incomingPacket(kConnection, d, n);
                // Feeds reposted messages back in order of arrival. Each is copied and removed
                // before the call, since incomingPacket may append to the same vector and so move
                // its elements.
                while (!port.reposts.empty()) {
                    std::vector<uint8_t> rest = port.reposts.front();
                    port.reposts.erase(port.reposts.begin());
                    fp.incomingPacket(kConnection, rest.data(), uint32_t(rest.size()));
                }
            });
        if (port.goToIdle) {
            // Cleared before the call, so that a new request made during onGoToIdle is kept for
            // the next pass.
            port.goToIdle = false;
            fp.onGoToIdle();
        }
        // The flags requested and releasing make each step happen once, although this test runs on
        // every pass.
        if (state.connected && !requested) {
            requested = true;
            printf("requesting floor %u\n", floor);
            fp.floorRequest(kConnection, floor);
        }
        // Can follow in the same pass as the request if the grant is already noted; the floor is
        // given back without being held for any time.
        if (state.granted && !releasing) {
            releasing = true;
            printf("releasing floor %u\n", floor);
            fp.floorRelease(kConnection, floor);
        }
        fflush(stdout);
        if (releaseAnswered) {
            printf("floor released\n");
            rc = 0;
            break;
        }
    }
    // Comes before the socket is closed, so the participant can still send while it disconnects.
    // It runs after a timeout or a closed connection too.
    fp.disconnectReq(kConnection);
    if (rc) printf("gave up waiting for the floor server\n");
    fflush(stdout);
    close(loop.fd);
    g_fp = nullptr;
    return rc;
}

// ---- server ----

class FcsUdpPort : public BfcpFcsPort {
public:
    explicit FcsUdpPort(Loop& loop) : loop_(loop) {}
    // Keyed by IP alone and refreshed with every packet, so replies go to the port that address
    // used last.
    std::map<std::string, sockaddr_in> peers;  // ip -> last address seen
    std::vector<std::pair<std::string, std::vector<uint8_t>>> reposts;

    // Drops the message silently when nothing has come from that address yet, since its port is
    // then unknown.
    void sendDatagram(int, const char* address, const uint8_t* d, uint32_t n) override {
        auto it = peers.find(address);
        if (it != peers.end()) loop_.send(it->second, d, n);
    }
    void sendTcp(int, const uint8_t*, uint32_t) override {}
    // Takes milliseconds, unlike the participant's port. Adding 1 keeps tag 0 free for Hello, so
    // user 0 becomes tag 1; runServer subtracts it again.
    uint32_t startTimer(BfcpFcsTimer kind, uint32_t ms, uint32_t userId) override {
        // Hello expiries do nothing; only resends need the user.
        return loop_.start(ms, kind == BfcpFcsTimer::Hello ? 0 : userId + 1);
    }
    void stopTimer(uint32_t id) override { loop_.stop(id); }
    void toLocalParticipant(BfcpFcsLocalSignal, uint32_t, uint32_t) override {}
    // Keeps the sender's address with the octets, because onIncomingPacket needs both when the
    // message is fed in again.
    void repost(int, const char* address, const uint8_t* d, uint32_t n) override {
        reposts.emplace_back(address, std::vector<uint8_t>(d, d + n));
    }
    void releaseConnection(int) override {}
    void log(const char* line) override {
        if (loop_.verbose) fprintf(stderr, "fcs: %s\n", line);
    }

private:
    Loop& loop_;
};

int runServer(int portNumber, uint32_t conference, const std::vector<std::string>& participants, int seconds) {
    Loop loop;
    loop.fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(uint16_t(portNumber));
    // Listens on the loopback address, so only participants on the same machine can reach this
    // server.
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(loop.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        perror("mediaengine bfcp: bind");
        return 2;
    }
    FcsUdpPort port(loop);
    BfcpFcs fcs(port);
    // All participants share this one connection number; what sets them apart is the IP and user
    // given to addRemoteParticipant.
    constexpr int kServerConnection = 0x60000;
    for (const std::string& p : participants) {
        const size_t at = p.find('@');
        if (at == std::string::npos) {
            fprintf(stderr, "mediaengine bfcp: --participant USER@IP, not %s\n", p.c_str());
            return 2;
        }
        fcs.addRemoteParticipant(p.c_str() + at + 1, kServerConnection, conference, uint32_t(atoi(p.c_str())));
    }
    printf("floor server on port %d\n", portNumber);
    fflush(stdout);
    // The state last printed for each user. A user not yet in the map counts as not holding, so
    // the first line appears with the first grant.
    std::map<uint32_t, bool> held;
    const uint64_t end = nowMs() + uint64_t(seconds) * 1000;
    while (nowMs() < end) {
        loop.runOnce(
            [&](uint32_t tag) {
                // Tag 0 is a Hello expiry and is left alone.
                if (tag) fcs.onRetransmitTimeout(tag - 1);
            },
            [&](const char* ip, const sockaddr_in& from, const uint8_t* d, uint32_t n) {
                // Recorded before the packet is processed, because the answer may be sent from
                // inside onIncomingPacket and looks the address up here.
                port.peers[ip] = from;
                fcs.onIncomingPacket(kServerConnection, ip, d, n);
                while (!port.reposts.empty()) {
                    // Taken out of the queue before the call, which may add further entries.
                    auto rest = port.reposts.front();
                    port.reposts.erase(port.reposts.begin());
                    fcs.onIncomingPacket(kServerConnection, rest.first.c_str(), rest.second.data(),
                                         uint32_t(rest.second.size()));
                }
            });
        // Compares states after each pass instead of following events, so a floor granted and
        // released within one pass prints nothing.
        for (const std::string& p : participants) {
            const uint32_t user = uint32_t(atoi(p.c_str()));
            const BfcpFcsParticipant* part = fcs.participant(user);
            // A user the server does not know counts as not holding the floor.
            const bool holds = part && part->holdsFloor;
            if (holds != held[user]) printf("user %u %s the floor\n", user, holds ? "holds" : "released");
            held[user] = holds;
        }
        fflush(stdout);
    }
    // Stops the server while the socket is still open and the port still exists, as it may use
    // both.
    fcs.stop();
    close(loop.fd);
    return 0;
}

}  // namespace

// Expects the role in argv[1] and options from argv[2] on. Returns the exit status: 2 for wrong
// usage, otherwise that of the chosen role.
int runBfcpCommand(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: mediaengine bfcp participant|server [options]\n");
        return 2;
    }
    const std::string role = argv[1];
    std::string server;
    uint32_t conference = 1, user = 1, floor = 1;
    int portNumber = 0, seconds = 30;
    std::vector<std::string> participants;
    bool tcp = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // The only option without a value, so it is dealt with before the check that a value
        // follows.
        if (arg == "--tcp") {
            tcp = true;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "mediaengine bfcp: %s needs a value\n", arg.c_str());
            return 2;
        }
        // Moves i on to the value, so the loop does not take it for an option. A value is accepted
        // even if it starts with dashes.
        const char* v = argv[++i];
        if (arg == "--server")
            server = v;
        else if (arg == "--conference")
            conference = uint32_t(strtoul(v, nullptr, 10));
        else if (arg == "--user")
            user = uint32_t(strtoul(v, nullptr, 10));
        else if (arg == "--floor")
            floor = uint32_t(strtoul(v, nullptr, 10));
        else if (arg == "--port")
            portNumber = atoi(v);
        else if (arg == "--participant")
            participants.push_back(v);
        else if (arg == "--seconds")
            seconds = atoi(v);
        else {
            fprintf(stderr, "mediaengine bfcp: unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    // A missing --server arrives as an empty string, which parseAddress refuses.
    if (role == "participant") return runParticipant(server, tcp, conference, user, floor);
    // A server without a usable port falls through to the usage text, as does an unknown role.
    if (role == "server" && portNumber > 0) return runServer(portNumber, conference, participants, seconds);
    fprintf(stderr,
            "usage: mediaengine bfcp participant --server IP:PORT | server --port PORT --participant USER@IP\n");
    return 2;
}
