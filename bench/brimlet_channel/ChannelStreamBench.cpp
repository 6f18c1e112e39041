// Stream -> channel -> hosted side -> channel -> stream: a sending and a receiving
// stream of the stream library over vdihost + libTavrel.so, with hostedsim echoing
// the queue back; interleaved in the same session, raw ZeroMQ sockets on another
// pair of queues of the same channel as the anchor: what the streams add.
//
// The bus's ports are fixed, so the program re-runs itself in a network namespace.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <zmq.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "ChannelSession.h"
#include "../common/Summary.h"

using namespace QzcCommunication;

namespace {

struct Figures {
    double streamSeconds = 0, rawSeconds = 0;
    long messages = 0;
};
std::map<std::pair<int, int>, Figures> g_figures;  // by channel type and size

std::string AddressOf(zmq::context_t& ctx, const std::string& name, const std::string& type) {
    zmq::socket_t req(ctx, ZMQ_REQ);
    req.set(zmq::sockopt::linger, 0);
    req.set(zmq::sockopt::rcvtimeo, 10000);
    req.connect("tcp://127.0.0.1:5558");
    req.send(zmq::buffer("{ \"command\": \"getQueueAddress\", \"name\": \"" + name + "\", \"type\": \"" + type + "\" }"));
    zmq::message_t reply;
    if (!req.recv(reply)) return "";
    const std::string r = reply.to_string();
    const auto at = r.find("tcp://");
    return at == std::string::npos ? "" : r.substr(at, r.find('"', at) - at);
}

// One live session with its two streams per channel type, kept across benchmarks.
struct StreamSession {
    hosted_test::ChannelSession channel;
    IStream* sender = nullptr;
    IStream* receiver = nullptr;
    hosted_test::StreamRecorder recorder;
    bool ok = false;

    zmq::context_t ctx{1};
    zmq::socket_t rawOut{ctx, ZMQ_PUSH}, rawIn{ctx, ZMQ_PULL};

    explicit StreamSession(int type) {
        if (!channel.Start(type)) return;
        if (channel.SimSays("echo BenchQ BenchBackQ", "OK").empty()) return;
        if (channel.SimSays("echo RawQ RawBackQ", "OK").empty()) return;
        for (zmq::socket_t* s : {&rawOut, &rawIn}) s->set(zmq::sockopt::linger, 0);
        rawIn.set(zmq::sockopt::rcvtimeo, 60000);
        const std::string rawOutAddress = AddressOf(ctx, "RawQ", "PUSH");
        const std::string rawInAddress = AddressOf(ctx, "RawBackQ", "PULL");
        if (rawOutAddress.empty() || rawInAddress.empty()) return;
        rawOut.bind(rawOutAddress);
        rawIn.connect(rawInAddress);
        if (CreateStream(&receiver, "BenchBackQ", STREAM_RECEIVE, false, true) != STREAM_OK) return;
        receiver->RegisterObserver(&recorder);
        if (CreateStream(&sender, "BenchQ", STREAM_SEND, false, true) != STREAM_OK) return;
        ok = hosted_test::WaitUntil([&] { return sender->IsAvailable() && receiver->IsAvailable(); }, 30000);
        // The hosted side confirms the queue a moment after the stream is up.
        if (ok) ok = !channel.sim->Expect("QUEUE up BenchQ", 10000).empty();
        // The raw pair carries one message before the figures start.
        if (ok) {
            rawOut.send(zmq::buffer(std::string("warm")));
            zmq::message_t m;
            ok = rawIn.recv(m).has_value();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~StreamSession() {
        if (receiver) receiver->UnregisterObserver(&recorder);
        if (sender) ReleaseStream(sender);
        if (receiver) ReleaseStream(receiver);
    }
    // Sent once: the stream is available, so a refusal is a failure.
    bool Send(const std::string& m) { return sender->Send(m.data(), static_cast<int>(m.size())) == STREAM_OK; }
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
    Figures& f = g_figures[{type, size}];
    f = Figures();
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const size_t before = s.recorder.Count();
        if (!s.Send(message)) return state.SkipWithError("send refused");
        if (!s.recorder.WaitBeyond(before, 60000)) return state.SkipWithError("message lost");
        const auto t1 = Clock::now();
        // The anchor, in turn: the same round trip on raw sockets of the same channel.
        s.rawOut.send(zmq::buffer(message));
        zmq::message_t back;
        if (!s.rawIn.recv(back)) return state.SkipWithError("raw message lost");
        const auto t2 = Clock::now();
        f.streamSeconds += std::chrono::duration<double>(t1 - t0).count();
        f.rawSeconds += std::chrono::duration<double>(t2 - t1).count();
        f.messages++;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    state.counters["stream_rtt_ms"] = 1000 * f.streamSeconds / f.messages;
    state.counters["raw_rtt_ms"] = 1000 * f.rawSeconds / f.messages;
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

void PrintSummary() {
    for (const auto& e : g_figures) {
        const Figures& f = e.second;
        if (f.messages == 0 || f.rawSeconds <= 0) continue;
        // What the streams add to the channel's round trip: as for the local bus at 1 KiB.
        tolqbench::printSummary("streams over the channel, round trip " + std::to_string(e.first.second) + " B, " +
                                    (e.first.first == 1 ? "4992" : "1000") + " B packets",
                                "raw ZeroMQ on the same channel", f.streamSeconds / f.messages,
                                f.rawSeconds / f.messages, "s", 1.1);
    }
    std::fflush(stdout);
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_session.reset();
    PrintSummary();
    return 0;
}
