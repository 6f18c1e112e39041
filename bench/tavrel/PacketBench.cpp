// Packetize + reassemble beside memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tavrel/Packetization.h"
#include "../common/Summary.h"

namespace {
struct Sink : Tavrel::PacketizationObserver {
    size_t delivered = 0;
    void OnFullPacketReceived(const uint8_t*, size_t length) override { delivered += length; }
};

// Both sides timed the same way: batches taken in turn, the best batch of each kept,
// so that a pause of the machine in one batch weighs on neither side.
template <typename Ours>
double RatioToMemcpy(size_t n, Ours&& ours, double* bestOursNs = nullptr) {
    // The destination is offset so that source and destination never alias by 4 KiB.
    std::vector<uint8_t> src(n, 1), dst(n + 96, 2);
    const int rounds = static_cast<int>(std::max<size_t>(10, (64u << 20) / std::max<size_t>(n, 1) / 64));
    double bestCopy = 1e300, bestOurs = 1e300;
    auto perRound = [rounds](std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / rounds;
    };
    for (int batch = 0; batch < 16; ++batch) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) {
            std::memcpy(dst.data() + 64, src.data(), n);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
        bestCopy = std::min(bestCopy, perRound(t0));
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) ours();
        bestOurs = std::min(bestOurs, perRound(t0));
    }
    if (bestOursNs) *bestOursNs = bestOurs;
    return bestOurs / bestCopy;
}

void BM_PacketizeReassemble(benchmark::State& state) {
    const int maxPacket = static_cast<int>(state.range(0));
    const size_t n = static_cast<size_t>(state.range(1));
    std::vector<uint8_t> msg(n, 0x5A);
    Sink sink;
    Tavrel::Packetization tx(maxPacket, &sink), rx(maxPacket, &sink);
    Tavrel::MessageIdSource ids;
    // The channel's own path: each packet written into the message's buffer as its send
    // worker hands it to the host, each block read in place on the far side and
    // reassembled.
    auto once = [&] {
        const Tavrel::PacketizedMessage m = tx.PacketizeMessage(msg.data(), msg.size(), &ids);
        for (size_t i = 0; i < m.count; ++i)
            rx.EnqueuePacket(Tavrel::ReadPacket(m.WritePacket(i), m.PacketLength(i)));
    };
    for (auto _ : state) once();
    if (sink.delivered != state.iterations() * n) return state.SkipWithError("messages lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    double best = 0;
    state.counters["x_memcpy"] = RatioToMemcpy(n, once, &best);
    state.counters["best_ns"] = best;  // the best batch, as for the ratio
}

void BM_Memcpy(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(1));
    std::vector<uint8_t> src(n, 1), dst(n + 96);
    for (auto _ : state) {
        std::memcpy(dst.data() + 64, src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int packet : {1000, 4992})
        for (int n : {1, 100, 4096, 65536, 1 << 20}) b->Args({packet, n});
}

// The summary lines: the ratio to memcpy measured beside each case (medians when
// repeated), and the fixed cost of a message, the time for a 1-byte one.
class PacketReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if ((r.run_type != Run::RT_Iteration && !median) || r.error_occurred) continue;
            if (r.run_name.function_name != "BM_PacketizeReassemble") continue;
            Figures& f = figures_[r.run_name.args];
            if (median || !f.median) {
                f.median = median;
                auto c = r.counters.find("x_memcpy");
                f.xMemcpy = c == r.counters.end() ? 0 : static_cast<double>(c->second);
                // Per message, the best batch (batches taken in turn with memcpy's), so
                // that a busy machine weighs on it as little as on the ratio.
                auto b = r.counters.find("best_ns");
                f.nanoseconds = b == r.counters.end() ? r.GetAdjustedCPUTime() : static_cast<double>(b->second);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* packet : {"1000", "4992"}) {
            auto one = figures_.find(std::string(packet) + "/1");
            if (one != figures_.end())
                tolqbench::printFigure(std::string("packetize+reassemble fixed cost per message, ") + packet +
                                           " B packets",
                                       tolqbench::formatTime(one->second.nanoseconds, "ns"), one->second.nanoseconds,
                                       60, "<= 60 ns");
            for (const char* size : {"65536", "1048576"}) {
                auto f = figures_.find(std::string(packet) + "/" + size);
                if (f == figures_.end()) continue;
                tolqbench::printRatio(std::string("packetize+reassemble ") + size + " B, " + packet + " B packets",
                                      "memcpy", tolqbench::formatTime(f->second.nanoseconds, "ns"),
                                      tolqbench::formatTime(f->second.nanoseconds / f->second.xMemcpy, "ns"),
                                      f->second.xMemcpy, 3);
            }
        }
        std::fflush(stdout);
    }

private:
    struct Figures {
        bool median = false;
        double nanoseconds = 0;
        double xMemcpy = 0;
    };
    std::map<std::string, Figures> figures_;
};
}  // namespace

BENCHMARK(BM_PacketizeReassemble)->Apply(Sizes);
BENCHMARK(BM_Memcpy)->Apply(Sizes);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    PacketReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
