// Packetize + reassemble beside memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "tavrel/Packetization.h"

namespace {
struct Sink : Tavrel::PacketizationObserver {
    size_t delivered = 0;
    void OnFullPacketReceived(const uint8_t*, size_t length) override { delivered += length; }
};

// Both sides timed the same way: batches taken in turn, the best batch of each kept,
// so that a pause of the machine in one batch weighs on neither side.
template <typename Ours>
double RatioToMemcpy(size_t n, Ours&& ours) {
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
    return bestOurs / bestCopy;
}

void BM_PacketizeReassemble(benchmark::State& state) {
    const int maxPacket = static_cast<int>(state.range(0));
    const size_t n = static_cast<size_t>(state.range(1));
    std::vector<uint8_t> msg(n, 0x5A);
    Sink sink;
    Tavrel::Packetization tx(maxPacket, &sink), rx(maxPacket, &sink);
    Tavrel::MessageIdSource ids;
    // The channel's own path: the packets as handed to the host, each block read in
    // place on the far side and reassembled.
    auto once = [&] {
        const Tavrel::PacketizedMessage m = tx.PacketizeMessage(msg.data(), msg.size(), &ids);
        for (size_t i = 0; i < m.count; ++i)
            rx.EnqueuePacket(Tavrel::ReadPacket(m.PacketData(i), m.PacketLength(i)));
    };
    for (auto _ : state) once();
    if (sink.delivered != state.iterations() * n) return state.SkipWithError("messages lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["x_memcpy"] = RatioToMemcpy(n, once);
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
        for (int n : {100, 4096, 65536, 1 << 20}) b->Args({packet, n});
}
}  // namespace

BENCHMARK(BM_PacketizeReassemble)->Apply(Sizes);
BENCHMARK(BM_Memcpy)->Apply(Sizes);
