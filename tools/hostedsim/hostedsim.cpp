// Plays the hosted desktop's end of the virtual channel, independently of the
// channel library: it accepts one TCP connection from the host tool, reads
// length-prefixed blocks, acknowledges packets, reassembles messages and sends
// messages back as packets. It is driven by lines on stdin and answers on stdout.
//
//   hostedsim [--port N] [--packet-size 4992|1000] [--agent] [--ca FILE] [--telemetry]
// prints "LISTENING <port>", then "CONNECTED" when the host tool has connected.
// --ca and --telemetry play the hosted client's certificate checks and telemetry
// requests (as the commands "ca FILE" and "telemetry open" do).
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "Agent.h"
#include "BlockLink.h"
#include "HostedClient.h"
#include "Wire.h"

using namespace hostedsim;

namespace {

using toolsupport::Say;

// Reads two digits at a time; an odd last digit is dropped, so "0aff1" gives the two bytes 0x0A
// and 0xFF.
Bytes FromHex(const std::string& hex) {
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// The reader thread runs ReadLoop while the command thread sends and changes the settings, which
// is why the switches and counters are atomic. joiner_ and copies_ are touched by ReadLoop and
// Acknowledge alone, so they need no lock.
class Channel : public Link {
public:
    // Counts the 24-byte header too: 4992 leaves 4968 bytes of message per packet. It must stay
    // above 24, or Split has no room to divide by.
    size_t packetSize = 4992;

    // Ack behaviour towards the thin client.
    std::atomic<bool> ack{true};
    std::atomic<int> ackLateMs{0};
    std::atomic<bool> ackWrongId{false};
    std::atomic<int> ackOnCopy{1};  // acknowledge the n-th copy of a packet only

    std::atomic<int> packetsIn{0}, acksOut{0}, messagesIn{0}, rejected{0};
    Agent* agent = nullptr;

    // Blocks until one peer has connected on loopback. With port 0 the system picks a free port,
    // so getsockname has to read the real one back before it is announced.
    bool Accept(int port) {
        int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0) return false;
        socklen_t len = sizeof a;
        getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
        Say("LISTENING " + std::to_string(ntohs(a.sin_port)));
        fd_ = ::accept(lfd, nullptr, nullptr);
        ::close(lfd);
        if (fd_ < 0) return false;
        // Acknowledgements are tiny writes; without this the kernel may hold them back to merge
        // them with later data.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Say("CONNECTED");
        return true;
    }

    // Shuts the connection down without closing the descriptor: that ends a read ReadLoop is
    // blocked in, while fd_ stays valid for the other thread.
    void Close() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }

    // Acknowledgements from the reader thread and messages from the command thread share one
    // socket; the lock keeps their blocks from interleaving.
    void WriteBlock(const Bytes& b) {
        std::lock_guard<std::mutex> lock(writeMutex_);
        toolsupport::WriteBlock(fd_, b.data(), b.size());
    }

    // Ids follow the clock in seconds but strictly increase: after 1000, a second call within that
    // second gives 1001, and a call at 1005 gives 1005. Messages and acknowledgements draw from
    // the same sequence.
    uint32_t NextId() {
        std::lock_guard<std::mutex> lock(idMutex_);
        uint32_t now = static_cast<uint32_t>(std::time(nullptr));
        lastId_ = now > lastId_ ? now : lastId_ + 1;
        return lastId_;
    }

    // Ways to spoil a message on purpose. The packets are built correctly first and changed
    // afterwards, except for Oversize, which splits at twice the packet size.
    enum class Fault { None, Duplicate, Truncate, Oversize, BadVersion };

    void Send(const Bytes& msg) override { SendMessage(msg); }

    void SendMessage(const Bytes& msg, Fault fault = Fault::None) {
        // Shows only in messages too long for one normal packet: at 4992, one of up to 4968 bytes
        // comes out the same either way.
        const size_t size = fault == Fault::Oversize ? packetSize * 2 : packetSize;
        // NextId runs once for the whole loop, so all packets of a message carry the same id, by
        // which the receiver joins them.
        for (Bytes& p : Split(msg, NextId(), size)) {
            // The header still states the old payload length, one byte more than the block now
            // holds.
            if (fault == Fault::Truncate) p.pop_back();
            // Byte 2 is the low byte of the version word's upper half, as words are little-endian:
            // 0x005B005B becomes 0x005C005B.
            if (fault == Fault::BadVersion) p[2] = 0x5C;
            WriteBlock(p);
            if (fault == Fault::Duplicate) WriteBlock(p);
        }
    }

    void ReadLoop() {
        Bytes block, payload, msg;
        while (toolsupport::ReadBlock(fd_, block)) {
            const size_t n = block.size();
            Header h;
            if (!Parse(block.data(), block.size(), h, payload)) {
                // A malformed block is counted and reported but never acknowledged, and reading
                // goes on with the next block.
                rejected++;
                Say("REJECTED " + std::to_string(n));
                continue;
            }
            packetsIn++;
            // Comes before joining and for every well-formed packet, so a resent copy that the
            // joiner drops still gets its acknowledgement.
            Acknowledge(h);
            if (joiner_.Add(h, payload, msg)) {
                messagesIn++;
                if (agent != nullptr && agent->Enabled())
                    agent->OnMessage(msg);
                else
                    Say("MSG " + std::to_string(msg.size()) + " " + Fnv1a(msg));
            }
        }
        Say("DISCONNECTED");
    }

private:
    // Answers with a one-packet message whose payload is the packet's message id in decimal text.
    // While ack is off it returns before counting, so those copies do not count towards ackOnCopy.
    void Acknowledge(const Header& h) {
        if (!ack) return;
        // Id in the upper half, packet number in the lower: id 5, number 2 gives
        // 0x0000000500000002.
        const int copy = ++copies_[(uint64_t(h.id) << 32) | h.number];
        // With ackOnCopy at 3, copies 1 and 2 go unanswered; copy 3 and later ones are
        // acknowledged.
        if (copy < ackOnCopy) return;
        // Keeps the map from growing without end; afterwards a packet seen before counts as a
        // first copy again.
        if (copies_.size() > 100000) copies_.clear();
        // Sleeps on the reader thread, so delays add up: at 50 ms, the last of four packets
        // waiting together is answered after at least 200 ms.
        if (ackLateMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ackLateMs.load()));
        // The id is written as a signed number: 3000000000 goes out as "-1294967296".
        const int32_t named = static_cast<int32_t>(ackWrongId ? h.id + 1 : h.id);
        const std::string text = std::to_string(named);
        Header a;
        a.id = NextId();
        a.payload = static_cast<uint32_t>(text.size());
        a.total = a.payload + 24;
        WriteBlock(MakePacket(a, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        acksOut++;
    }

    int fd_ = -1;
    std::mutex writeMutex_;
    std::mutex idMutex_;
    uint32_t lastId_ = 0;
    Joiner joiner_;
    std::map<uint64_t, int> copies_;
};

Channel g_channel;
HostedClient* g_client = nullptr;

// Tests the condition before the deadline, so one that already holds succeeds even with ms at 0.
bool WaitUntil(const std::function<bool()>& cond, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs one line from stdin. Branches that return have given their own answer; the others fall
// through to the "OK" at the end.
void Command(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty()) return;
    if (cmd == "packetsize") {
        in >> g_channel.packetSize;
        // A word that is not a number reads as 0 and so also ends up at the default.
        if (g_channel.packetSize <= 24) g_channel.packetSize = 4992;
    } else if (cmd == "ack") {
        std::string v;
        in >> v;
        g_channel.ack = v != "off";
    } else if (cmd == "acklate") {
        int ms = 0;
        in >> ms;
        g_channel.ackLateMs = ms;
    } else if (cmd == "ackwrong") {
        std::string v;
        in >> v;
        g_channel.ackWrongId = v != "off";
    } else if (cmd == "ackcopy") {
        int k = 1;
        in >> k;
        g_channel.ackOnCopy = k;
    } else if (cmd == "send" || cmd == "sendbad") {
        std::string fault;
        // The fault's name comes before the size and seed, as in "sendbad dup 10000 7".
        if (cmd == "sendbad") in >> fault;
        size_t n = 0;
        uint32_t seed = 0;
        in >> n >> seed;
        Bytes msg = PatternBytes(n, seed);
        Channel::Fault f = Channel::Fault::None;
        if (fault == "dup") f = Channel::Fault::Duplicate;
        else if (fault == "trunc") f = Channel::Fault::Truncate;
        else if (fault == "oversize") f = Channel::Fault::Oversize;
        else if (fault == "badversion") f = Channel::Fault::BadVersion;
        else if (!fault.empty()) return Say("ERROR unknown fault " + fault);
        g_channel.SendMessage(msg, f);
        return Say("SENT " + std::to_string(n) + " " + Fnv1a(msg));
    } else if (cmd == "sendhex") {
        std::string hex;
        in >> hex;
        Bytes msg = FromHex(hex);
        g_channel.SendMessage(msg);
        return Say("SENT " + std::to_string(msg.size()) + " " + Fnv1a(msg));
    } else if (cmd == "stats") {
        std::ostringstream s;
        s << "STATS packets=" << g_channel.packetsIn << " acks=" << g_channel.acksOut
          << " messages=" << g_channel.messagesIn << " rejected=" << g_channel.rejected;
        return Say(s.str());
    } else if (cmd == "waitpackets") {
        int n = 0, ms = 5000;
        in >> n >> ms;
        // The count runs from the start of the program, not from this command. Later commands wait
        // meanwhile, but the reader thread keeps counting.
        return Say(WaitUntil([&] { return g_channel.packetsIn >= n; }, ms) ? "OK waitpackets" : "TIMEOUT");
    } else if (cmd == "close") {
        g_channel.Close();
    } else if (g_client != nullptr && g_client->Command(cmd, in)) {
        return;
    } else if (g_channel.agent != nullptr && g_channel.agent->Command(cmd, in)) {
        return;
    } else {
        return Say("ERROR unknown command: " + line);
    }
    Say("OK " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    bool agentOn = false;
    bool telemetry = false;
    std::string caFile;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
        else if (a == "--agent") agentOn = true;
        else if (a == "--ca" && i + 1 < argc) caFile = argv[++i];
        else if (a == "--telemetry") telemetry = true;
        else if (a == "--packet-size" && i + 1 < argc) g_channel.packetSize = std::strtoul(argv[++i], nullptr, 10);
        else {
            std::cerr << "usage: hostedsim [--port N] [--packet-size N] [--agent] [--ca FILE] [--telemetry]\n";
            return 2;
        }
    }
    // Writing to a peer that has gone would otherwise kill the process; now the write just fails.
    signal(SIGPIPE, SIG_IGN);
    // Message buffers stay with the process once freed: handed back to the system
    // after every message, each page of the next one costs a page fault (about a
    // millisecond per 64 KiB message on a virtual machine).
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    Agent agent(&g_channel, &Say);
    g_channel.agent = &agent;
    if (agentOn) {
        // Takes the same path as the line "agent on" typed on stdin.
        std::istringstream on("on");
        agent.Command("agent", on);
    }
    HostedClient client(&agent, &Say);
    g_client = &client;
    if (!caFile.empty()) {
        std::string error;
        if (!client.LoadCa(caFile, error)) {
            std::cerr << "hostedsim: " << error << "\n";
            return 2;
        }
    }
    if (telemetry) client.OpenTelemetry();
    // Agent, client and their pointers are set up before this, so the reader thread finds them in
    // place from the first block.
    if (!g_channel.Accept(port)) {
        std::cerr << "hostedsim: cannot listen on port " << port << "\n";
        return 1;
    }
    std::thread reader([] { g_channel.ReadLoop(); });
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        Command(line);
    }
    // Must come before the join: ReadLoop ends only when its read fails.
    g_channel.Close();
    reader.join();
    std::fflush(stdout);
    // Skips destructors and the flushing of stdio, hence the explicit flush before it.
    _exit(0);
}
