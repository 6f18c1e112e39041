// IPv4 and IPv6 text parsing against the C library's inet_pton on the same texts.
#include "../common/RatioReporter.h"
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "netaddr.h"

namespace {

// Both tables hold exactly four texts because the mixed loops pick one with `i++ & 3`, which runs
// 0, 1, 2, 3, 0 and so on. A fifth text would never be reached by that mask, nor by the ranges up
// to 3 further down.
const char* const kV4[] = {"192.168.1.1", "10.0.0.254", "172.16.31.7", "8.8.8.8"};
const char* const kV6[] = {"2001:db8::1", "fe80::1ff:fe23:4567:890a", "::ffff:192.0.2.128", "2001:db8:85a3:0:0:8a2e:370:7334"};

void BM_Ours_IPv4(benchmark::State& state)
{
    // The same work as inet_pton: a NUL-terminated text, its length found, the
    // whole text consumed (trailing text refused), an address value filled.
    size_t i = 0;
    for (auto _ : state) {
        NetAddr a;
        benchmark::DoNotOptimize(NetAddr_initFromIPv4String(&a, kV4[i++ & 3], -1, NET_PROTO_NONE));
        // The filled address goes through DoNotOptimize as well as the return value, so the
        // compiler cannot drop the stores into it as unused.
        benchmark::DoNotOptimize(a);
    }
    // One text is parsed per iteration, so the reported items per second are texts per second,
    // averaged over the four forms.
    state.SetItemsProcessed(state.iterations());
}

void BM_InetPton_IPv4(benchmark::State& state)
{
    size_t i = 0;
    for (auto _ : state) {
        in_addr a;
        benchmark::DoNotOptimize(inet_pton(AF_INET, kV4[i++ & 3], &a));
        benchmark::DoNotOptimize(a);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Ours_IPv6(benchmark::State& state)
{
    size_t i = 0;
    for (auto _ : state) {
        // Sixteen bytes is a whole IPv6 address, the same size as the in6_addr that the inet_pton
        // side fills.
        uint8_t b[16];
        benchmark::DoNotOptimize(NetAddr_decodeIPv6Addr(kV6[i++ & 3], b, nullptr));
        benchmark::DoNotOptimize(b);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_InetPton_IPv6(benchmark::State& state)
{
    size_t i = 0;
    for (auto _ : state) {
        in6_addr a;
        benchmark::DoNotOptimize(inet_pton(AF_INET6, kV6[i++ & 3], &a));
        benchmark::DoNotOptimize(a);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Ours_IPv6_Each(benchmark::State& state)
{
    // The text is chosen once, before the timed loop, so the figure belongs to that one form and
    // carries no indexing cost.
    const char* t = kV6[state.range(0)];
    for (auto _ : state) {
        uint8_t b[16];
        benchmark::DoNotOptimize(NetAddr_decodeIPv6Addr(t, b, nullptr));
        benchmark::DoNotOptimize(b);
    }
}

void BM_InetPton_IPv6_Each(benchmark::State& state)
{
    const char* t = kV6[state.range(0)];
    for (auto _ : state) {
        in6_addr a;
        benchmark::DoNotOptimize(inet_pton(AF_INET6, t, &a));
        benchmark::DoNotOptimize(a);
    }
}


} // namespace

// The registered names are the function names, and main repeats them as strings, so a rename has
// to be made in both places.
BENCHMARK(BM_Ours_IPv4);
BENCHMARK(BM_InetPton_IPv4);
BENCHMARK(BM_Ours_IPv6);
BENCHMARK(BM_InetPton_IPv6);
// DenseRange includes both ends, giving four runs whose names end in /0 to /3, the suffixes main
// builds with std::to_string.
BENCHMARK(BM_Ours_IPv6_Each)->DenseRange(0, 3);
BENCHMARK(BM_InetPton_IPv6_Each)->DenseRange(0, 3);

int main(int argc, char** argv)
{
    initializeInterleaved(argc, argv);
    std::vector<tolqbench::RatioPair> pairs = {{"BM_Ours_IPv4", "BM_InetPton_IPv4", "IPv4 text parse", 1.0},
                                               {"BM_Ours_IPv6", "BM_InetPton_IPv6", "IPv6 text parse", 1.0}};
    // Each IPv6 text alone, shown beside without a goal of its own.
    for (int i = 0; i < 4; ++i)
        pairs.emplace_back("BM_Ours_IPv6_Each/" + std::to_string(i), "BM_InetPton_IPv6_Each/" + std::to_string(i),
                           "IPv6 text parse " + std::to_string(i), 0);
    tolqbench::RatioReporter reporter(pairs);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
