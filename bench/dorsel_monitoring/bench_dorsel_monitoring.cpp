// qmx_vm_get_stats answered with RTP statistics of 64 SSRCs, calls per second,
// beside the runtime's exchange of the same frames without decoding (goal
// 0.7x); qmx_vm_set_stats messages per second beside the runtime's sendMsg of
// the same payload (goal 0.8x). The service runs on its own thread in this process.
//
// A round trip over loopback swings with the scheduler by more than the goals'
// margins, so each pair runs in interleaved rounds (ours first in odd rounds,
// the anchor first in even ones), every case after a warm-up and followed by an
// untimed exchange that drains what it left on the link; a goal is judged on
// the median of the rounds' ratios.
#include "qmx/QmxClient.h"

#include "../common/AnsweringService.h"

#include "qmx/CppXdr.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

const uint32_t kSsrcs = 64;
const int kRounds = 9;
const double kRoundSeconds = 0.2;
const double kWarmUpSeconds = 0.05;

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

// One synchronous exchange, outside the timing: everything sent before it has
// left the link once its answer is back.
void drain() {
    auto rpc = qmx::Rpc::get();
    if (rpc) rpc->callSync(0x0502);
}

void Dorsel_GetStats(benchmark::State& state) {
    for (auto _ : state) {
        qmx_vm_statistics_t* s = nullptr;
        const int r = qmx_vm_get_stats(0x5001, 1, &s);
        if (r != 0 || s->u.flow_rtp.ssrcs_count != kSsrcs) {
            qmx_vm_statistics_free(s);
            state.SkipWithError("call failed");
            break;
        }
        qmx_vm_statistics_free(s);
    }
    state.SetItemsProcessed(state.iterations());
    drain();
}

void Bare_0505(benchmark::State& state) {
    auto rpc = qmx::Rpc::get();
    const qmx_vm_getstats_tuple_t t{0x5001, 1};
    const QByteArray request = encode(t);
    for (auto _ : state) {
        quint16 tid = 0;
        if (rpc->sendMsg(0x0505, request, tid, qmx::BaseRpc::Sync) != 0 || rpc->waitForReply(tid) != 0) {
            state.SkipWithError("call failed");
            break;
        }
        delete rpc->getReply(tid);
    }
    state.SetItemsProcessed(state.iterations());
    drain();
}

void Dorsel_SetStats(benchmark::State& state) {
    for (auto _ : state)
        if (qmx_vm_set_stats(g_stats) != 0) {
            state.SkipWithError("send failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
    drain();
}

void Bare_SendMsg0506(benchmark::State& state) {
    auto rpc = qmx::Rpc::get();
    const QByteArray payload = encode(*g_stats);
    for (auto _ : state) {
        quint16 tid = 0;
        if (rpc->sendMsg(0x0506, payload, tid, qmx::BaseRpc::Async) != 0) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    drain();
}

struct Goal {
    const char* ours;
    const char* anchor;
    const char* hotPath;
    double goal;  // the least ours may reach, as a multiple of the anchor's rate
};

const Goal kGoals[] = {
    {"Dorsel_GetStats", "Bare_0505", "qmx_vm_get_stats 64 SSRCs vs raw exchange", 0.7},
    {"Dorsel_SetStats", "Bare_SendMsg0506", "qmx_vm_set_stats 64 SSRCs vs raw sendMsg", 0.8},
};

typedef void (*Case)(benchmark::State&);

Case caseOf(const std::string& name) {
    static const std::map<std::string, Case> cases{{"Dorsel_GetStats", Dorsel_GetStats},
                                                   {"Bare_0505", Bare_0505},
                                                   {"Dorsel_SetStats", Dorsel_SetStats},
                                                   {"Bare_SendMsg0506", Bare_SendMsg0506}};
    return cases.at(name);
}

void registerRounds() {
    for (const Goal& g : kGoals)
        for (int round = 1; round <= kRounds; ++round) {
            const char* first = round % 2 ? g.ours : g.anchor;
            const char* second = round % 2 ? g.anchor : g.ours;
            for (const char* name : {first, second})
                benchmark::RegisterBenchmark((std::string(name) + "/round:" + std::to_string(round)).c_str(),
                                             caseOf(name))
                    ->UseRealTime()
                    ->MinWarmUpTime(kWarmUpSeconds)
                    ->MinTime(kRoundSeconds);
        }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Collects each round's wall time per item and judges every goal on the
// median of the rounds' ratios (anchor time / ours: the share of the anchor's
// rate that we reach). The "summary|" line is the form scripts/bench gathers:
// ours / anchor time beside the most it may be.
class RoundsReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
            const std::string name = r.run_name.function_name;
            const size_t cut = name.find("/round:");
            if (cut == std::string::npos) continue;
            _times[name.substr(0, cut)][std::stoi(name.substr(cut + 7))] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const Goal& g : kGoals) {
            const auto& ours = _times[g.ours];
            const auto& anchor = _times[g.anchor];
            std::vector<double> ratios, oursTimes, anchorTimes;
            std::string each;
            for (const auto& o : ours) {
                auto a = anchor.find(o.first);
                if (a == anchor.end() || o.second <= 0) continue;
                ratios.push_back(a->second / o.second);
                oursTimes.push_back(o.second);
                anchorTimes.push_back(a->second);
                char one[16];
                std::snprintf(one, sizeof one, " %.2f", ratios.back());
                each += one;
            }
            if (ratios.empty()) continue;
            const double r = median(ratios);
            std::printf("ratio %-16s vs %-17s %.2fx (goal >= %.2fx) %s; median of %zu rounds:%s\n", g.ours, g.anchor, r,
                        g.goal, r >= g.goal ? "met" : "NOT MET", ratios.size(), each.c_str());
            std::printf("summary|%s|%.1f ns|%.1f ns|%.2f|<= %.2f|%s\n", g.hotPath, median(oursTimes),
                        median(anchorTimes), 1 / r, 1 / g.goal, r >= g.goal ? "met" : "MISSED");
        }
        std::fflush(stdout);
    }

private:
    // case -> round -> nanoseconds per item
    std::map<std::string, std::map<int, double>> _times;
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
    registerRounds();
    RoundsReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    qmx_exit();
    qmx_vm_statistics_free(g_stats);
    thread->quit();
    thread->wait();
    return 0;
}
