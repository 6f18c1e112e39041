// Encode, and decode plus free, of a flow list (64 handles), the notification
// of a destroyed flow and a fully populated neighbour record, with our codec
// and with libtirpc's XDR routines writing the same bytes. Ratios follow.
#include "common/RatioReporter.h"
#include "TirpcRecords.h"
#include "XdrTestUtil.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace qmxtest;

// Compares our XDR codec with libtirpc on three records held in globals. setUp fills them once
// before the run, and the benchmarks reach them by address. The encode templates write a record
// again and again. The decode templates first make the bytes with our encoder, so both decoders
// read the same input, and then decode and free a new value in each round. main pairs the results
// by benchmark name and releases the records after the run.
qmx_flow_list_t g_flows{};
qmx_event_notification_t g_destroyed{};
qmx_nghbr_t g_nghbr{};
// g_destroyed points at this variable, so it has to live as long as the record; being static, it
// is not freed in main.
uint64_t g_handle = 0x0102030405060708ull;

void setUp() {
    g_flows.handles_count = 64;
    // main gives this array back with std::free, so it has to come from calloc or malloc, not from
    // new.
    g_flows.handles = static_cast<uint64_t*>(std::calloc(64, sizeof(uint64_t)));
    for (uint64_t i = 0; i < 64; ++i) g_flows.handles[i] = 0x1000 + i * 7;
    // The event is the union's tag and has to agree with the member set on the next line, since a
    // codec can tell only from the tag which member to follow.
    g_destroyed.event = QMX_EVENT_FLOW_DESTROYED;
    g_destroyed.u.handle = &g_handle;
    Filler f;
    f.handle(nullptr, g_nghbr);
}

template <typename T>
void ours_encode(benchmark::State& state, T* value) {
    for (auto _ : state) {
        qmx::CppXdrWriter w;
        w.handle(nullptr, *value);
        benchmark::DoNotOptimize(w.getOutput().constData());
    }
    state.SetItemsProcessed(state.iterations());
}

// The bytes are made once, outside the timing. Clearing the value, decoding it and the walk by
// CppXdrDtor that frees it are all inside.
template <typename T>
void ours_decode(benchmark::State& state, T* value) {
    const QByteArray bytes = encode(*value);
    for (auto _ : state) {
        T out;
        std::memset(static_cast<void*>(&out), 0, sizeof out);
        qmx::CppXdrReader r(bytes, false);
        r.handle(nullptr, out);
        benchmark::DoNotOptimize(&out);
        qmx::CppXdrDtor d;
        d.handle(nullptr, out);
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename T>
void tirpc_encode(benchmark::State& state, T* value, bool_t (*proc)(XDR*, T*)) {
    // One buffer of 65536 bytes serves all rounds, so no allocation for the output is timed. A
    // memory stream does not grow: a record that did not fit would make proc return false. The 64
    // handles take 512 bytes.
    std::vector<char> buf(1 << 16);
    for (auto _ : state) {
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        if (!proc(&x, value)) state.SkipWithError("tirpc encode failed");
        benchmark::DoNotOptimize(buf.data());
        xdr_destroy(&x);
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename T>
void tirpc_decode(benchmark::State& state, T* value, bool_t (*proc)(XDR*, T*)) {
    QByteArray bytes = encode(*value);
    for (auto _ : state) {
        T out;
        // libtirpc's decode routines allocate where they find a null pointer and write through one
        // that is not null, so leftover stack contents here would be taken for a buffer.
        std::memset(static_cast<void*>(&out), 0, sizeof out);
        XDR x;
        xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
        if (!proc(&x, &out)) state.SkipWithError("tirpc decode failed");
        benchmark::DoNotOptimize(&out);
        xdr_destroy(&x);
        // xdr_free runs the same routine again in XDR_FREE mode on a stream of its own, which is
        // why x can be destroyed before it.
        xdr_free(reinterpret_cast<xdrproc_t>(proc), reinterpret_cast<char*>(&out));
    }
    state.SetItemsProcessed(state.iterations());
}

void Ours_EncodeFlowList(benchmark::State& s) { ours_encode(s, &g_flows); }
void Tirpc_EncodeFlowList(benchmark::State& s) { tirpc_encode(s, &g_flows, tirpc::flowList); }
void Ours_DecodeFlowList(benchmark::State& s) { ours_decode(s, &g_flows); }
void Tirpc_DecodeFlowList(benchmark::State& s) { tirpc_decode(s, &g_flows, tirpc::flowList); }
void Ours_EncodeFlowDestroyed(benchmark::State& s) { ours_encode(s, &g_destroyed); }
void Tirpc_EncodeFlowDestroyed(benchmark::State& s) { tirpc_encode(s, &g_destroyed, tirpc::flowDestroyed); }
void Ours_DecodeFlowDestroyed(benchmark::State& s) { ours_decode(s, &g_destroyed); }
void Tirpc_DecodeFlowDestroyed(benchmark::State& s) { tirpc_decode(s, &g_destroyed, tirpc::flowDestroyed); }
void Ours_EncodeNeighbour(benchmark::State& s) { ours_encode(s, &g_nghbr); }
void Tirpc_EncodeNeighbour(benchmark::State& s) { tirpc_encode(s, &g_nghbr, tirpc::nghbr); }
void Ours_DecodeNeighbour(benchmark::State& s) { ours_decode(s, &g_nghbr); }
void Tirpc_DecodeNeighbour(benchmark::State& s) { tirpc_decode(s, &g_nghbr, tirpc::nghbr); }

// Registration stores only the function and its name, so it may happen before setUp has filled the
// records. The pairs in main find the results by these names and have to be spelled the same.
BENCHMARK(Ours_EncodeFlowList);
BENCHMARK(Tirpc_EncodeFlowList);
BENCHMARK(Ours_DecodeFlowList);
BENCHMARK(Tirpc_DecodeFlowList);
BENCHMARK(Ours_EncodeFlowDestroyed);
BENCHMARK(Tirpc_EncodeFlowDestroyed);
BENCHMARK(Ours_DecodeFlowDestroyed);
BENCHMARK(Tirpc_DecodeFlowDestroyed);
BENCHMARK(Ours_EncodeNeighbour);
BENCHMARK(Tirpc_EncodeNeighbour);
BENCHMARK(Ours_DecodeNeighbour);
BENCHMARK(Tirpc_DecodeNeighbour);

}  // namespace

int main(int argc, char** argv) {
    initializeInterleaved(argc, argv);
    setUp();
    tolqbench::RatioReporter reporter(std::vector<tolqbench::RatioPair>{
        {"Ours_EncodeFlowList", "Tirpc_EncodeFlowList", "XDR encode, flow list of 64", 1.0},
        {"Ours_DecodeFlowList", "Tirpc_DecodeFlowList", "XDR decode+free, flow list of 64", 1.0},
        {"Ours_EncodeFlowDestroyed", "Tirpc_EncodeFlowDestroyed", "XDR encode, flow destroyed", 1.0},
        {"Ours_DecodeFlowDestroyed", "Tirpc_DecodeFlowDestroyed", "XDR decode+free, flow destroyed", 1.0},
        {"Ours_EncodeNeighbour", "Tirpc_EncodeNeighbour", "XDR encode, neighbour", 1.0},
        {"Ours_DecodeNeighbour", "Tirpc_DecodeNeighbour", "XDR decode+free, neighbour", 1.0},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Only after the run, because the benchmarks read these records through the globals'
    // addresses.
    release(g_nghbr);
    std::free(g_flows.handles);
    return 0;
}
