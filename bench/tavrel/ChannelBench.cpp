// Messages through vdihost + libTavrel.so <-> hostedsim, beside the ceiling of the
// stop-and-wait design and beside raw ZeroMQ over loopback. The bus's ports are
// fixed, so the program re-runs itself in a network namespace of its own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <zmq.hpp>

#include "../../tools/hostedsim/Wire.h"
#include "../../tools/hostedsim/testing/ChildProcess.h"

namespace {

// The plug-in pauses this long before it releases the waiting send (per packet).
constexpr double kAckPauseSeconds = 0.005;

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
        for (zmq::socket_t* s : {&out, &in, &x, &y}) {
            s->set(zmq::sockopt::linger, 0);
            s->set(zmq::sockopt::rcvtimeo, 60000);
        }
        out.bind(AddressOf(ctx, "QzcQ", "PUSH"));
        y.connect(AddressOf(ctx, "Y", "PULL"));
        x.bind(AddressOf(ctx, "X", "PUSH"));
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

size_t Packets(size_t n, int type) {
    const size_t room = (type == 1 ? 4992 : 1000) - 24;
    return n <= room ? 1 : (n + room - 1) / room;
}

// Thin client to hosted desktop: a local stream's message until the far end has it whole.
void BM_ThinToHosted(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const size_t n = static_cast<size_t>(state.range(1));
    Session& s = SessionFor(type);
    if (!s.ok) return state.SkipWithError("session did not start");
    const auto msg = hostedsim::PatternBytes(n, 1);
    for (auto _ : state) {
        s.out.send(zmq::buffer(msg.data(), msg.size()));
        if (s.sim->Expect("ROUTE QzcQ", 120000).empty()) return state.SkipWithError("message lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["ceiling_msgs_per_s"] = 1.0 / (static_cast<double>(Packets(n, type)) * kAckPauseSeconds);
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
void RouteSizes(benchmark::internal::Benchmark* b) {
    for (int type : {1, 2})
        for (int n : {100, 4096}) b->Args({type, n});
}
}  // namespace

BENCHMARK(BM_ThinToHosted)->Apply(Sizes)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThinToHosted)->Apply(LargeSizes)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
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
    std::error_code ignored;
    std::filesystem::remove_all(tmpl, ignored);
    return 0;
}
