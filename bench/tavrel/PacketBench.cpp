// Packetize + reassemble beside memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "tavrel/Packetization.h"

namespace {
struct Sink : Tavrel::PacketizationObserver {
    size_t delivered = 0;
    void OnFullPacketReceived(const uint8_t*, size_t length) override { delivered += length; }
};

double MemcpyNsPerCopy(size_t n) {
    std::vector<uint8_t> src(n, 1), dst(n);
    const int rounds = 200;
    for (int i = 0; i < 20; ++i) std::memcpy(dst.data(), src.data(), n);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / rounds;
}

void BM_PacketizeReassemble(benchmark::State& state) {
    const int maxPacket = static_cast<int>(state.range(0));
    const size_t n = static_cast<size_t>(state.range(1));
    std::vector<uint8_t> msg(n, 0x5A);
    Sink sink;
    Tavrel::Packetization tx(maxPacket, &sink), rx(maxPacket, &sink);
    Tavrel::MessageIdSource ids;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::deque<std::unique_ptr<Tavrel::Packet>> q;
        tx.PacketizeData(msg.data(), msg.size(), q, &ids);
        for (auto& p : q) {
            auto wire = p->Serialize();
            Tavrel::Packet read(wire.data(), wire.size());
            rx.EnqueuePacket(read);
        }
    }
    const double ours = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                        static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["x_memcpy"] = ours / MemcpyNsPerCopy(n);
}

void BM_Memcpy(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(1));
    std::vector<uint8_t> src(n, 1), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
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
