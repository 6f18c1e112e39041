// Stream -> channel -> hosted side -> channel -> stream: a sending and a receiving
// stream of the stream library over vdihost + libTavrel.so, with hostedsim echoing
// the queue back. Afterwards bench_tavrel_channel runs in the same namespace and
// the two sets of figures are printed side by side: what the streams add on top
// of raw sockets on the same queues, and raw ZeroMQ as the anchor.
//
// The bus's ports are fixed, so the program re-runs itself in a network namespace.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "ChannelSession.h"

using namespace QzcCommunication;

namespace {

struct Figures {
    double roundTripMs = 0;
    double msgsPerSecond = 0;
    double pipelinedMsgsPerSecond = 0;
};
std::map<std::pair<int, int>, Figures> g_streamFigures;  // by channel type and size

// One live session with its two streams per channel type, kept across benchmarks.
struct StreamSession {
    hosted_test::ChannelSession channel;
    IStream* sender = nullptr;
    IStream* receiver = nullptr;
    hosted_test::StreamRecorder recorder;
    bool ok = false;

    explicit StreamSession(int type) {
        if (!channel.Start(type)) return;
        if (channel.SimSays("echo BenchQ BenchBackQ", "OK").empty()) return;
        if (CreateStream(&receiver, "BenchBackQ", STREAM_RECEIVE, false, true) != STREAM_OK) return;
        receiver->RegisterObserver(&recorder);
        if (CreateStream(&sender, "BenchQ", STREAM_SEND, false, true) != STREAM_OK) return;
        ok = hosted_test::WaitUntil([&] { return sender->IsAvailable() && receiver->IsAvailable(); }, 30000);
        // The hosted side confirms the queue a moment after the stream is up.
        if (ok) ok = !channel.sim->Expect("QUEUE up BenchQ", 10000).empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~StreamSession() {
        if (receiver) receiver->UnregisterObserver(&recorder);
        if (sender) ReleaseStream(sender);
        if (receiver) ReleaseStream(receiver);
    }
    bool Send(const std::string& m) {
        return hosted_test::WaitUntil(
            [&] { return sender->Send(m.data(), static_cast<int>(m.size())) == STREAM_OK; }, 10000);
    }
};

std::unique_ptr<StreamSession> g_session;
int g_sessionType = 0;

StreamSession& SessionFor(int type) {
    if (!g_session || g_sessionType != type) {
        g_session.reset();
        g_session = std::make_unique<StreamSession>(type);
        g_sessionType = type;
    }
    return *g_session;
}

// One message at a time: the round trip's latency.
void BM_StreamRoundTrip(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const int size = static_cast<int>(state.range(1));
    StreamSession& s = SessionFor(type);
    if (!s.ok) return state.SkipWithError("session did not start");
    const std::string message(static_cast<size_t>(size), 'r');
    for (auto _ : state) {
        const size_t before = s.recorder.Count();
        if (!s.Send(message)) return state.SkipWithError("send refused");
        if (!s.recorder.WaitBeyond(before, 60000)) return state.SkipWithError("message lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A burst of messages in flight at once: what the channel carries when the sender does not wait.
constexpr int kBurst = 50;
void BM_StreamBurst(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const int size = static_cast<int>(state.range(1));
    StreamSession& s = SessionFor(type);
    if (!s.ok) return state.SkipWithError("session did not start");
    const std::string message(static_cast<size_t>(size), 'b');
    for (auto _ : state) {
        const size_t before = s.recorder.Count();
        for (int i = 0; i < kBurst; ++i)
            if (!s.Send(message)) return state.SkipWithError("send refused");
        if (!hosted_test::WaitUntil([&] { return s.recorder.Count() >= before + kBurst; }, 120000))
            return state.SkipWithError("messages lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size * kBurst);
    state.counters["msgs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBurst, benchmark::Counter::kIsRate);
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int type : {1, 2})
        for (int n : {100, 4096}) b->Args({type, n});
}

// Collects our own figures while the console reporter prints them as usual.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            const std::string name = run.benchmark_name();
            int type = 0, size = 0;
            const auto slash = name.find('/');
            if (slash == std::string::npos || std::sscanf(name.c_str() + slash, "/%d/%d", &type, &size) != 2) continue;
            Figures& f = g_streamFigures[{type, size}];
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            auto rate = run.counters.find("msgs_per_s");
            if (name.rfind("BM_StreamRoundTrip", 0) == 0) {
                f.roundTripMs = seconds * 1000.0;
                if (rate != run.counters.end()) f.msgsPerSecond = rate->second.value;
            } else if (name.rfind("BM_StreamBurst", 0) == 0 && rate != run.counters.end()) {
                f.pipelinedMsgsPerSecond = rate->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Runs bench_tavrel_channel's route and raw benchmarks here (the ports are free again)
// and returns its JSON report.
nlohmann::json RunChannelBench() {
    const std::string command = std::string(BENCH_TAVREL_CHANNEL_PATH) +
                                " --benchmark_filter='BM_RouteRoundTrip|BM_RawZmqRoundTrip'"
                                " --benchmark_format=json 2>/dev/null";
    setenv("TAVREL_BENCH_IN_NETNS", "1", 1);
    FILE* p = popen(command.c_str(), "r");
    if (!p) return nullptr;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
    return nlohmann::json::parse(text, nullptr, false);
}

double Milliseconds(const nlohmann::json& run) {
    const double t = run.value("real_time", 0.0);
    const std::string unit = run.value("time_unit", "ns");
    if (unit == "ns") return t / 1e6;
    if (unit == "us") return t / 1e3;
    if (unit == "s") return t * 1e3;
    return t;
}

void PrintSideBySide(const nlohmann::json& channel) {
    struct Raw {
        double routeMs = 0, routeRate = 0, zmqMs = 0;
    };
    std::map<std::pair<int, int>, Raw> raw;
    if (channel.is_object() && channel.contains("benchmarks")) {
        for (const auto& run : channel["benchmarks"]) {
            const std::string name = run.value("name", "");
            int type = 0, size = 0;
            const auto slash = name.find('/');
            if (slash == std::string::npos || std::sscanf(name.c_str() + slash, "/%d/%d", &type, &size) != 2) continue;
            Raw& r = raw[{type, size}];
            if (name.rfind("BM_RouteRoundTrip", 0) == 0) {
                r.routeMs = Milliseconds(run);
                r.routeRate = run.value("msgs_per_s", 0.0);
            } else if (name.rfind("BM_RawZmqRoundTrip", 0) == 0) {
                r.zmqMs = Milliseconds(run);
            }
        }
    } else {
        std::printf("\nbench_tavrel_channel gave no report; its columns stay empty.\n");
    }
    std::printf("\nRound trip stream -> channel -> hosted side -> channel -> stream, beside bench_tavrel_channel\n");
    std::printf("%-6s %-7s | %-14s %-12s %-16s | %-17s %-14s | %-14s %-10s\n", "type", "bytes", "streams rtt ms",
                "streams/s", "streams burst/s", "raw-socket rtt ms", "raw-socket/s", "raw zmq rtt ms",
                "x_route");
    std::map<std::pair<int, int>, bool> keys;
    for (const auto& f : g_streamFigures) keys[f.first] = true;
    for (const auto& r : raw) keys[r.first] = true;
    for (const auto& k : keys) {
        const Figures f = g_streamFigures.count(k.first) ? g_streamFigures[k.first] : Figures{};
        const Raw r = raw.count(k.first) ? raw[k.first] : Raw{};
        const double ratio = r.routeMs > 0 && f.roundTripMs > 0 ? f.roundTripMs / r.routeMs : 0;
        std::printf("%-6d %-7d | %-14.3f %-12.0f %-16.0f | %-17.3f %-14.0f | %-14.4f %-10.2f\n", k.first.first,
                    k.first.second, f.roundTripMs, f.msgsPerSecond, f.pipelinedMsgsPerSecond, r.routeMs, r.routeRate,
                    r.zmqMs, ratio);
    }
    std::printf("x_route: the streams' round trip over the raw sockets' round trip on the same channel.\n");
}

}  // namespace

BENCHMARK(BM_StreamRoundTrip)->Apply(Sizes)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamBurst)->Apply(Sizes)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (std::getenv("BRIMLET_CHANNEL_BENCH_IN_NETNS") == nullptr) {
        setenv("BRIMLET_CHANNEL_BENCH_IN_NETNS", "1", 1);
        std::vector<char*> args{const_cast<char*>(NETNS_RUN), argv[0]};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(NETNS_RUN, args.data());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g_session.reset();  // frees the bus ports for the channel benchmark
    PrintSideBySide(RunChannelBench());
    return 0;
}
