// qmx_vm_get_stats answered with RTP statistics of 64 SSRCs, calls per second,
// beside the runtime's exchange of the same frames without decoding (goal
// 0.7x); qmx_vm_set_stats messages per second beside the runtime's sendMsg of
// the same payload (goal 0.8x). The service runs on its own thread in this process.
//
// Three threads share the two benchmark cores, and on a loaded host the rate
// of a loopback exchange drifts by more than the goals' margins within a
// fraction of a second. So each goal is one case whose iterations are pairs of
// short chunks, ours and the anchor's (which goes first alternates), each
// chunk timed on its own. A chunk of sends ends with one synchronous exchange,
// so it is timed until its messages are through the link (a sustained rate
// cannot outrun the link) and no chunk inherits another's backlog. A goal is
// judged on the median of the pairs' ratios; the usual table shows the pair
// case with both sides' time per item.
#include "qmx/QmxClient.h"

#include "../common/AnsweringService.h"
#include "../common/Summary.h"

#include "qmx/CppXdr.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

const uint32_t kSsrcs = 64;
const int kGetChunk = 20;    // calls per chunk: about 2 ms
const int kSetChunk = 100;   // messages per chunk: about 2 ms
const double kSeconds = 1.0;
const double kWarmUpSeconds = 0.2;

qmx_vm_statistics_t* rtpStatistics() {
    qmx_vm_statistics_t* s = nullptr;
    qmx_vm_statistics_create(QMX_VM_STATS_FLOW_RTP, &s);
    s->flow = 7;
    qmx_vm_statistics_resize_rtp_ssrcs(s, kSsrcs);
    for (uint32_t i = 0; i < kSsrcs; ++i) {
        s->u.flow_rtp.ssrcs[i].ssrc = 1000 + i;
        s->u.flow_rtp.ssrcs[i].rtp->pkt_count = 5000 + i;
        s->u.flow_rtp.ssrcs[i].rtp->jitter_us = 300 + i;
        s->u.flow_rtp.ssrcs[i].es->frame_count = 90 + i;
    }
    return s;
}

template <typename T>
QByteArray encode(const T& value) {
    qmx::CppXdrWriter w;
    w.handle(nullptr, const_cast<T&>(value));
    return w.getOutput();
}

qmx_vm_statistics_t* g_stats = nullptr;

// One synchronous exchange: everything sent before it has left the link once
// its answer is back.
bool drain() {
    auto rpc = qmx::Rpc::get();
    return rpc && rpc->callSync(0x0502) == 0;
}

// Each chunk: n operations; false when one failed.
bool oursGetStats(int n) {
    for (int i = 0; i < n; ++i) {
        qmx_vm_statistics_t* s = nullptr;
        const int r = qmx_vm_get_stats(0x5001, 1, &s);
        const bool ok = r == 0 && s->u.flow_rtp.ssrcs_count == kSsrcs;
        qmx_vm_statistics_free(s);
        if (!ok) return false;
    }
    return true;
}

bool bare0505(int n) {
    static const QByteArray request = encode(qmx_vm_getstats_tuple_t{0x5001, 1});
    auto rpc = qmx::Rpc::get();
    for (int i = 0; i < n; ++i) {
        quint16 tid = 0;
        if (rpc->sendMsg(0x0505, request, tid, qmx::BaseRpc::Sync) != 0 || rpc->waitForReply(tid) != 0) return false;
        delete rpc->getReply(tid);
    }
    return true;
}

bool oursSetStats(int n) {
    for (int i = 0; i < n; ++i)
        if (qmx_vm_set_stats(g_stats) != 0) return false;
    return true;
}

bool bareSendMsg0506(int n) {
    static const QByteArray payload = encode(*g_stats);
    auto rpc = qmx::Rpc::get();
    for (int i = 0; i < n; ++i) {
        quint16 tid = 0;
        if (rpc->sendMsg(0x0506, payload, tid, qmx::BaseRpc::Async) != 0) return false;
    }
    return true;
}

struct Goal {
    const char* name;     // the pair case
    const char* hotPath;  // for the summary table
    const char* anchorName;
    bool (*ours)(int);
    bool (*anchor)(int);
    int chunk;
    bool sends;   // one-way messages: drained after each chunk
    double goal;  // the least ours may reach, as a multiple of the anchor's rate
};

const Goal kGoals[] = {
    {"GetStats_vs_Bare0505", "qmx_vm_get_stats 64 SSRCs vs raw exchange", "bare 0x0505 exchange", oursGetStats, bare0505, kGetChunk, false,
     0.7},
    {"SetStats_vs_BareSendMsg0506", "qmx_vm_set_stats 64 SSRCs vs raw sendMsg", "bare sendMsg 0x0506", oursSetStats, bareSendMsg0506,
     kSetChunk, true, 0.8},
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One chunk's seconds: until the last operation returned, and until a send
// chunk was through the link (the same for calls); negative when it failed.
struct Chunk {
    double handedOver = -1;
    double through = -1;
};

Chunk timedChunk(const Goal& g, bool (*run)(int)) {
    Chunk c;
    const auto t0 = std::chrono::steady_clock::now();
    if (!run(g.chunk)) return c;
    const auto t1 = std::chrono::steady_clock::now();
    if (g.sends && !drain()) return c;
    const auto t2 = std::chrono::steady_clock::now();
    c.handedOver = std::chrono::duration<double>(t1 - t0).count();
    c.through = std::chrono::duration<double>(t2 - t0).count();
    return c;
}

// A send's rate is judged through the link: a message counts once the
// service has it, not while it waits in the runtime's queue. How fast the
// calls alone return is shown beside it ("handed over").
void Pair(benchmark::State& state, const Goal* g) {
    std::vector<double> ratios, handedOver, ours, anchor;
    bool oursFirst = true;
    for (auto _ : state) {
        Chunk o, a;
        if (oursFirst) {
            o = timedChunk(*g, g->ours);
            a = timedChunk(*g, g->anchor);
        } else {
            a = timedChunk(*g, g->anchor);
            o = timedChunk(*g, g->ours);
        }
        oursFirst = !oursFirst;
        if (o.through <= 0 || a.through <= 0) {
            state.SkipWithError("exchange failed");
            break;
        }
        state.SetIterationTime(o.through + a.through);
        ratios.push_back(a.through / o.through);  // the share of the anchor's rate that ours reaches
        handedOver.push_back(a.handedOver / o.handedOver);
        ours.push_back(o.through * 1e9 / g->chunk);
        anchor.push_back(a.through * 1e9 / g->chunk);
    }
    state.SetItemsProcessed(state.iterations() * 2 * g->chunk);
    state.counters["ours_ns"] = median(ours);
    state.counters["anchor_ns"] = median(anchor);
    state.counters["ratio"] = median(ratios);
    state.counters["handed_over"] = median(handedOver);
    state.counters["pairs"] = double(ratios.size());
}

void registerPairs() {
    for (const Goal& g : kGoals)
        benchmark::RegisterBenchmark(g.name, Pair, &g)
            ->UseManualTime()
            ->MinWarmUpTime(kWarmUpSeconds)
            ->MinTime(kSeconds);
}

// Prints each goal's median ratio with its verdict, and the "summary|" line
// that scripts/bench gathers: ours / anchor time beside the most it may be.
class PairReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            const auto ratio = r.counters.find("ratio");
            if (ratio == r.counters.end()) continue;
            Result& res = _results[r.run_name.function_name];
            res.ratio = ratio->second.value;
            res.ours = r.counters.at("ours_ns").value;
            res.anchor = r.counters.at("anchor_ns").value;
            res.pairs = r.counters.at("pairs").value;
            res.handedOver = r.counters.at("handed_over").value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const Goal& g : kGoals) {
            auto it = _results.find(g.name);
            if (it == _results.end() || it->second.ratio <= 0) continue;
            const Result& r = it->second;
            const bool met = r.ratio >= g.goal;
            std::printf("ratio %-28s %.2fx (goal >= %.2fx) %s; median of %.0f pairs, ours %.0f ns, anchor %.0f ns\n",
                        g.name, r.ratio, g.goal, met ? "met" : "NOT MET", r.pairs, r.ours, r.anchor);
            if (g.sends)
                std::printf("  (calls alone, until each returned with the message queued: %.2fx)\n", r.handedOver);
            char note[64];
            std::snprintf(note, sizeof note, "at least %.2fx its rate", g.goal);
            tolqbench::printRatio(g.hotPath, g.anchorName, tolqbench::formatTime(r.ours, "ns"),
                                  tolqbench::formatTime(r.anchor, "ns"), 1 / r.ratio, 1 / g.goal, note);
        }
        std::fflush(stdout);
    }

private:
    struct Result {
        double ratio = 0, ours = 0, anchor = 0, pairs = 0, handedOver = 0;
    };
    std::map<std::string, Result> _results;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    g_stats = rtpStatistics();
    auto* thread = new QThread();
    auto* server = new QTcpServer();
    server->listen(qmx::TcpIpc::getDefaultAddress(QString()), 0);
    const quint16 port = server->serverPort();
    const QByteArray stats = encode(*g_stats);
    auto* service = new benchsupport::AnsweringService([stats](const qmx::RpcMsg& q, QByteArray& values, QByteArray&) {
        if (q.getFunctionId() == 0x0505) values += stats;
    });
    service->start(server);
    server->moveToThread(thread);
    service->moveToThread(thread);
    thread->start();
    qputenv("QMX_IPC_PORT", QByteArray::number(port));

    qmx_client_attr_t attr{};
    if (qmx_init2("bench", "1", &attr) != 0) {
        std::fprintf(stderr, "bench: cannot start the client\n");
        return 1;
    }
    registerPairs();
    PairReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    qmx_exit();
    qmx_vm_statistics_free(g_stats);
    thread->quit();
    thread->wait();
    return 0;
}
