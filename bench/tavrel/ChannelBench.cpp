// Messages through vdihost + libTavrel.so <-> hostedsim, beside a minimal
// stop-and-wait loop over the same host path (run interleaved), from the hosted
// side beside a minimal receiver of our own, and beside raw ZeroMQ over loopback. The bus's ports are
// fixed, so the program re-runs itself in a network namespace of its own.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "../../tools/hostedsim/Wire.h"
#include "../common/Summary.h"
#include "../../tools/hostedsim/testing/ChildProcess.h"

namespace {


std::string AddressOf(zmq::context_t& ctx, const std::string& name, const std::string& type) {
    zmq::socket_t req(ctx, ZMQ_REQ);
    req.set(zmq::sockopt::linger, 0);
    req.set(zmq::sockopt::rcvtimeo, 10000);
    req.connect("tcp://127.0.0.1:5558");
    req.send(zmq::buffer("{ \"command\": \"getQueueAddress\", \"name\": \"" + name + "\", \"type\": \"" + type + "\" }"));
    zmq::message_t reply;
    if (!req.recv(reply)) return "";
    std::string r = reply.to_string();
    auto at = r.find("tcp://");
    return at == std::string::npos ? "" : r.substr(at, r.find('"', at) - at);
}

// One live session per channel type, kept for the whole run.
struct Session {
    zmq::context_t ctx{1};
    std::unique_ptr<ChildProcess> sim, host;
    zmq::socket_t out{ctx, ZMQ_PUSH}, in{ctx, ZMQ_PULL}, x{ctx, ZMQ_PUSH}, y{ctx, ZMQ_PULL};
    // Hosted to thin client: the hosted side's sending streams, read here.
    zmq::socket_t fromHost{ctx, ZMQ_PULL}, fromHostSmall{ctx, ZMQ_PULL};
    bool ok = false;

    explicit Session(int type) {
        sim = std::make_unique<ChildProcess>(std::vector<std::string>{
            HOSTEDSIM_PATH, "--agent", "--packet-size", type == 1 ? "4992" : "1000"});
        std::string l = sim->Expect("LISTENING");
        if (l.empty()) return;
        host = std::make_unique<ChildProcess>(std::vector<std::string>{
            VDIHOST_PATH, "--lib", TAVREL_PATH, "--type", std::to_string(type), "--port", l.substr(10)});
        if (sim->Expect("AGENT connected", 15000).empty()) return;
        sim->Send("open QzcQ PULL");
        sim->Send("echo X Y");
        sim->Send("open HostQ PUSH");
        sim->Send("open HostSmallQ PUSH");
        for (zmq::socket_t* s : {&out, &in, &x, &y, &fromHost, &fromHostSmall}) {
            s->set(zmq::sockopt::linger, 0);
            s->set(zmq::sockopt::rcvtimeo, 60000);
        }
        out.bind(AddressOf(ctx, "QzcQ", "PUSH"));
        y.connect(AddressOf(ctx, "Y", "PULL"));
        x.bind(AddressOf(ctx, "X", "PUSH"));
        fromHost.connect(AddressOf(ctx, "HostQ", "PULL"));
        fromHostSmall.connect(AddressOf(ctx, "HostSmallQ", "PULL"));
        if (sim->Expect("QUEUE up X", 10000).empty()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ok = true;
    }
    ~Session() {
        if (host) host->Send("quit");
        if (sim) sim->Send("quit");
    }
};

// One session at a time: both would serve the same fixed bus ports.
Session& SessionFor(int type) {
    static std::unique_ptr<Session> session;
    static int current = 0;
    if (!session || current != type) {
        session.reset();
        session = std::make_unique<Session>(type);
        current = type;
    }
    return *session;
}

// The anchor of the channel's throughput: the least a stop-and-wait sender can do
// over the same host path. A second hostedsim on loopback, packets of the same size
// written as the host writes them, each followed by waiting for its acknowledgement
// and the plug-in's pause; done when the far end reports the message whole.
struct StopAndWaitLoop {
    std::unique_ptr<ChildProcess> sim;
    int fd = -1;
    uint32_t nextId = 1;
    size_t packetSize = 0;

    explicit StopAndWaitLoop(int type) : packetSize(type == 1 ? 4992 : 1000) {
        sim = std::make_unique<ChildProcess>(
            std::vector<std::string>{HOSTEDSIM_PATH, "--packet-size", std::to_string(packetSize)});
        const std::string l = sim->Expect("LISTENING");
        if (l.size() <= 10) return;
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::atoi(l.substr(10).c_str())));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~StopAndWaitLoop() {
        if (fd >= 0) ::close(fd);
        if (sim) sim->Send("quit");
    }
    bool ok() const { return fd >= 0; }

    static bool WriteAll(int fd, const uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    static bool ReadAll(int fd, uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    // One message, packet by packet; false when something was lost. Like the plug-in,
    // the pause after an acknowledgement holds back the next packet, so a message
    // is whole at the far end before the pause after its last packet has ended
    // (that pause falls to the next message, as it does for the channel).
    bool Send(const hostedsim::Bytes& msg) {
        uint8_t prefix[4];
        hostedsim::Bytes ack;
        for (const hostedsim::Bytes& p : hostedsim::Split(msg, nextId++, packetSize)) {
            if (pausePending) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            for (int i = 0; i < 4; ++i) prefix[i] = static_cast<uint8_t>(p.size() >> (8 * i));
            if (!WriteAll(fd, prefix, 4) || !WriteAll(fd, p.data(), p.size())) return false;
            if (!ReadAll(fd, prefix, 4)) return false;
            ack.resize(hostedsim::Get32(prefix));
            if (!ReadAll(fd, ack.data(), ack.size())) return false;
            pausePending = true;
        }
        return !sim->Expect("MSG " + std::to_string(msg.size()), 120000).empty();
    }
    bool pausePending = false;
};

// The anchor from the hosted side to the thin client: the least a receiver can do
// over the same host path. A second hostedsim sends the same bytes on the wire to a
// reader of our own in place of the host: each packet read, acknowledged as the
// channel does, joined into its message and handed whole to a ZeroMQ PUSH over
// loopback, read on the caller's thread as a stream would read it.
struct MinimalReceiver {
    std::unique_ptr<ChildProcess> sim;
    int fd = -1;
    zmq::context_t ctx{1};
    zmq::socket_t pull{ctx, ZMQ_PULL};
    std::string endpoint;
    std::thread reader, drain;
    std::atomic<bool> stopping{false};

    explicit MinimalReceiver(int type) {
        sim = std::make_unique<ChildProcess>(
            std::vector<std::string>{HOSTEDSIM_PATH, "--packet-size", type == 1 ? "4992" : "1000"});
        const std::string l = sim->Expect("LISTENING");
        if (l.size() <= 10) return;
        pull.set(zmq::sockopt::linger, 0);
        pull.set(zmq::sockopt::rcvtimeo, 120000);
        pull.bind("tcp://127.0.0.1:0");
        endpoint = pull.get(zmq::sockopt::last_endpoint);
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::atoi(l.substr(10).c_str())));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (sim->Expect("CONNECTED").empty()) {
            ::close(fd);
            fd = -1;
            return;
        }
        reader = std::thread([this] { Read(); });
        // Its output (a line per message, our acknowledgements among them) must not fill the pipe.
        drain = std::thread([this] {
            while (!stopping) sim->ReadLine(100);
        });
    }
    ~MinimalReceiver() {
        stopping = true;
        if (drain.joinable()) drain.join();
        if (sim) sim->Send("quit");
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (reader.joinable()) reader.join();
        if (fd >= 0) ::close(fd);
    }
    bool ok() const { return fd >= 0; }

    void Read() {
        zmq::socket_t push(ctx, ZMQ_PUSH);
        push.set(zmq::sockopt::linger, 0);
        push.connect(endpoint);
        hostedsim::Joiner joiner;
        hostedsim::Bytes block, payload, msg;
        uint8_t prefix[4];
        uint32_t ackId = 0x40000000;
        for (;;) {
            if (!StopAndWaitLoop::ReadAll(fd, prefix, 4)) return;
            block.resize(hostedsim::Get32(prefix));
            if (!StopAndWaitLoop::ReadAll(fd, block.data(), block.size())) return;
            hostedsim::Header h;
            if (!hostedsim::Parse(block.data(), block.size(), h, payload)) continue;
            // The far end acknowledges our acknowledgements too: those carry no data.
            if (h.count == 1 && payload.size() <= 10 &&
                std::all_of(payload.begin(), payload.end(), [](uint8_t c) { return c >= '0' && c <= '9'; }))
                continue;
            const std::string text = std::to_string(h.id);
            hostedsim::Header ack;
            ack.id = ackId++;
            ack.payload = static_cast<uint32_t>(text.size());
            ack.total = ack.payload + 24;
            // Length prefix and packet in one write.
            hostedsim::Bytes out(4);
            const hostedsim::Bytes packet =
                hostedsim::MakePacket(ack, reinterpret_cast<const uint8_t*>(text.data()), text.size());
            hostedsim::Put32(out, 0, static_cast<uint32_t>(packet.size()));
            out.insert(out.end(), packet.begin(), packet.end());
            if (!StopAndWaitLoop::WriteAll(fd, out.data(), out.size())) return;
            if (joiner.Add(h, payload, msg)) push.send(zmq::buffer(msg.data(), msg.size()));
        }
    }
};

struct ThroughputFigures {
    double oursSeconds = 0, loopSeconds = 0;
    long messages = 0;
};
std::map<std::pair<int, int>, ThroughputFigures> g_throughput;

// Thin client to hosted desktop: a local stream's message until the far end has it
// whole, interleaved message by message with the minimal stop-and-wait loop carrying
// a message of the same size on the wire.
void BM_ThinToHosted(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const size_t n = static_cast<size_t>(state.range(1));
    Session& s = SessionFor(type);
    if (!s.ok) return state.SkipWithError("session did not start");
    StopAndWaitLoop loop(type);
    if (!loop.ok()) return state.SkipWithError("the stop-and-wait loop did not start");
    const auto msg = hostedsim::PatternBytes(n, 1);
    // The record around the payload: queue name, type and field tags.
    const auto onWire = hostedsim::PatternBytes(n + 16, 1);
    ThroughputFigures& f = g_throughput[{type, static_cast<int>(n)}];
    f = ThroughputFigures();
    using Clock = std::chrono::steady_clock;
    // Batches in turn: each side's last pause overlaps the other's batch alike.
    const size_t packets = hostedsim::Split(onWire, 1, loop.packetSize).size();
    const int batch = static_cast<int>(std::max<size_t>(1, std::min<size_t>(10, 100 / packets)));
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i) s.out.send(zmq::buffer(msg.data(), msg.size()));
        for (int i = 0; i < batch; ++i)
            if (s.sim->Expect("ROUTE QzcQ", 120000).empty()) return state.SkipWithError("message lost");
        auto t1 = Clock::now();
        loop.pausePending = false;
        for (int i = 0; i < batch; ++i)
            if (!loop.Send(onWire)) return state.SkipWithError("the stop-and-wait loop lost a message");
        auto t2 = Clock::now();
        f.oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        f.loopSeconds += std::chrono::duration<double>(t2 - t1).count();
        f.messages += batch;
    }
    state.SetBytesProcessed(static_cast<int64_t>(f.messages * n));
    state.counters["msgs_per_s"] = f.messages / f.oursSeconds;
    state.counters["loop_msgs_per_s"] = f.messages / f.loopSeconds;
    state.counters["of_loop"] = f.loopSeconds / f.oursSeconds;
}

// Hosted desktop to thin client: a message pushed by a hosted stream until the thin
// side's stream socket has it, interleaved message by message with the minimal
// receiver taking a message of the same size on the wire.
// Per message, each side's time: compared as medians, steadier than sums on a busy machine.
struct PairedTimes {
    std::vector<double> ours, loop;
};
std::map<std::pair<int, int>, PairedTimes> g_fromHost;

// The session's hostedsim reports each pushed message: read it off between messages.
void DrainOutput(ChildProcess& sim) {
    while (!sim.ReadLine(1).empty()) {
    }
}

void BM_HostedToThin(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const size_t n = static_cast<size_t>(state.range(1));
    Session& s = SessionFor(type);
    if (!s.ok) return state.SkipWithError("session did not start");
    MinimalReceiver loop(type);
    if (!loop.ok()) return state.SkipWithError("the minimal receiver did not start");
    PairedTimes& f = g_fromHost[{type, static_cast<int>(n)}];
    f = PairedTimes();
    using Clock = std::chrono::steady_clock;
    zmq::message_t m;
    for (auto _ : state) {
        auto t0 = Clock::now();
        s.sim->Send("push HostQ " + std::to_string(n) + " 4");
        if (!s.fromHost.recv(m) || m.size() != n) return state.SkipWithError("message lost");
        auto t1 = Clock::now();
        loop.sim->Send("send " + std::to_string(n + 16) + " 4");
        if (!loop.pull.recv(m) || m.size() != n + 16) return state.SkipWithError("the minimal receiver lost a message");
        auto t2 = Clock::now();
        f.ours.push_back(std::chrono::duration<double>(t1 - t0).count());
        f.loop.push_back(std::chrono::duration<double>(t2 - t1).count());
        DrainOutput(*s.sim);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["median_ms"] = 1e3 * tolqbench::median(f.ours);
    state.counters["loop_median_ms"] = 1e3 * tolqbench::median(f.loop);
}

// A small message queued behind a 1 MiB one, both from the hosted side, on another
// queue: how long the small one takes to reach the thin side, beside the same two
// messages through the minimal receiver.
std::map<int, PairedTimes> g_behind;

void BM_SmallBehindLarge(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    Session& s = SessionFor(type);
    if (!s.ok) return state.SkipWithError("session did not start");
    MinimalReceiver loop(type);
    if (!loop.ok()) return state.SkipWithError("the minimal receiver did not start");
    PairedTimes& f = g_behind[type];
    f = PairedTimes();
    using Clock = std::chrono::steady_clock;
    constexpr size_t kLarge = 1 << 20, kSmall = 100;
    zmq::message_t m;
    for (auto _ : state) {
        auto t0 = Clock::now();
        s.sim->Send("push HostQ " + std::to_string(kLarge) + " 5\npush HostSmallQ " + std::to_string(kSmall) + " 6");
        if (!s.fromHostSmall.recv(m) || m.size() != kSmall) return state.SkipWithError("small message lost");
        auto t1 = Clock::now();
        if (!s.fromHost.recv(m) || m.size() != kLarge) return state.SkipWithError("large message lost");
        auto t2 = Clock::now();
        loop.sim->Send("send " + std::to_string(kLarge + 16) + " 5\nsend " + std::to_string(kSmall + 16) + " 6");
        // The minimal receiver has one queue: the small message comes second.
        if (!loop.pull.recv(m) || m.size() != kLarge + 16) return state.SkipWithError("the minimal receiver lost a message");
        if (!loop.pull.recv(m) || m.size() != kSmall + 16) return state.SkipWithError("the minimal receiver lost a message");
        auto t3 = Clock::now();
        f.ours.push_back(std::chrono::duration<double>(t1 - t0).count());
        f.loop.push_back(std::chrono::duration<double>(t3 - t2).count());
        DrainOutput(*s.sim);
    }
    state.counters["small_ms"] = 1e3 * tolqbench::median(f.ours);
    state.counters["loop_small_ms"] = 1e3 * tolqbench::median(f.loop);
}

// Local stream -> CTL_Q_ROUTE -> hosted echo -> CTL_Q_ROUTE -> local stream.
void BM_RouteRoundTrip(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const size_t n = static_cast<size_t>(state.range(1));
    Session& s = SessionFor(type);
    if (!s.ok) return state.SkipWithError("session did not start");
    const auto msg = hostedsim::PatternBytes(n, 2);
    for (auto _ : state) {
        s.x.send(zmq::buffer(msg.data(), msg.size()));
        zmq::message_t back;
        if (!s.y.recv(back)) return state.SkipWithError("message lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The anchor: the same round trip as two raw PUSH/PULL hops over loopback.
void BM_RawZmqRoundTrip(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(1));
    zmq::context_t ctx(1);
    zmq::socket_t a(ctx, ZMQ_PUSH), b(ctx, ZMQ_PULL), c(ctx, ZMQ_PUSH), d(ctx, ZMQ_PULL);
    a.bind("tcp://127.0.0.1:0");
    b.connect(a.get(zmq::sockopt::last_endpoint));
    c.bind("tcp://127.0.0.1:0");
    d.connect(c.get(zmq::sockopt::last_endpoint));
    const auto msg = hostedsim::PatternBytes(n, 3);
    for (auto _ : state) {
        a.send(zmq::buffer(msg.data(), msg.size()));
        zmq::message_t m;
        (void)b.recv(m);
        c.send(m, zmq::send_flags::none);
        (void)d.recv(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int type : {1, 2})
        for (int n : {100, 4096, 65536}) b->Args({type, n});
}
void LargeSizes(benchmark::internal::Benchmark* b) {
    for (int type : {1, 2}) b->Args({type, 1 << 20});
}
void HostedSizes(benchmark::internal::Benchmark* b) {
    for (int type : {1, 2})
        for (int n : {100, 65536, 1 << 20}) b->Args({type, n});
}
void Types(benchmark::internal::Benchmark* b) {
    for (int type : {1, 2}) b->Args({type});
}
void RouteSizes(benchmark::internal::Benchmark* b) {
    for (int type : {1, 2})
        for (int n : {100, 4096}) b->Args({type, n});
}
}  // namespace

BENCHMARK(BM_ThinToHosted)->Apply(Sizes)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThinToHosted)->Apply(LargeSizes)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostedToThin)->Apply(HostedSizes)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallBehindLarge)->Apply(Types)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouteRoundTrip)->Apply(RouteSizes)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawZmqRoundTrip)->Apply(RouteSizes)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (std::getenv("TAVREL_BENCH_IN_NETNS") == nullptr) {
        setenv("TAVREL_BENCH_IN_NETNS", "1", 1);
        std::vector<char*> args{const_cast<char*>(NETNS_RUN), argv[0]};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(NETNS_RUN, args.data());
        return 1;
    }
    char tmpl[] = "/tmp/tavrel-bench-XXXXXX";
    if (mkdtemp(tmpl)) setenv("LOCALAPPDATA", tmpl, 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Throughput beside the loop, as a cost ratio: at least 95 % of the loop's rate.
    for (const auto& e : g_throughput) {
        const ThroughputFigures& f = e.second;
        if (f.messages == 0 || f.loopSeconds <= 0) continue;
        const double ratio = f.oursSeconds / f.loopSeconds;
        tolqbench::printRatio("channel thin->hosted " + std::to_string(e.first.second) + " B, " +
                                  (e.first.first == 1 ? "4992" : "1000") + " B packets",
                              "stop-and-wait loop", tolqbench::formatTime(f.oursSeconds / f.messages, "s"),
                              tolqbench::formatTime(f.loopSeconds / f.messages, "s"), ratio, 1 / 0.95,
                              "at least 95 % of the loop's rate");
    }
    // The other way, as a cost ratio of the medians, with the same goal as thin to hosted.
    for (const auto& e : g_fromHost) {
        const double ours = tolqbench::median(e.second.ours), loop = tolqbench::median(e.second.loop);
        if (loop <= 0) continue;
        tolqbench::printRatio("channel hosted->thin " + std::to_string(e.first.second) + " B, " +
                                  (e.first.first == 1 ? "4992" : "1000") + " B packets",
                              "minimal receiver", tolqbench::formatTime(ours, "s"), tolqbench::formatTime(loop, "s"),
                              ours / loop, 1 / 0.95, "at least 95 % of the receiver's rate");
    }
    for (const auto& e : g_behind) {
        const double ours = tolqbench::median(e.second.ours), loop = tolqbench::median(e.second.loop);
        if (loop <= 0) continue;
        tolqbench::printRatio(std::string("channel hosted->thin 100 B behind 1 MiB, ") +
                                  (e.first == 1 ? "4992" : "1000") + " B packets",
                              "minimal receiver", tolqbench::formatTime(ours, "s"), tolqbench::formatTime(loop, "s"),
                              ours / loop, 1 / 0.95, "as the rate");
    }
    std::fflush(stdout);
    std::error_code ignored;
    std::filesystem::remove_all(tmpl, ignored);
    return 0;
}
