// qmx_vm_get_stats answered with RTP statistics of 64 SSRCs, calls per second,
// beside the runtime's exchange of the same frames without decoding (goal
// 0.7x); qmx_vm_set_stats messages per second beside the runtime's sendMsg of
// the same payload (goal 0.8x). The service runs on its own thread in this process.
#include "qmx/QmxClient.h"

#include "../common/AnsweringService.h"

#include "qmx/CppXdr.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

namespace {

const uint32_t kSsrcs = 64;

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
}

void Dorsel_SetStats(benchmark::State& state) {
    for (auto _ : state)
        if (qmx_vm_set_stats(g_stats) != 0) {
            state.SkipWithError("send failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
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
}

BENCHMARK(Dorsel_GetStats)->UseRealTime();
BENCHMARK(Bare_0505)->UseRealTime();
BENCHMARK(Dorsel_SetStats)->UseRealTime();
BENCHMARK(Bare_SendMsg0506)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                _perItem[r.benchmark_name()] = r.GetAdjustedRealTime() / double(r.threads);
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        struct Pair {
            const char* ours;
            const char* anchor;
            double goal;
        } pairs[] = {{"Dorsel_GetStats/real_time", "Bare_0505/real_time", 0.7},
                     {"Dorsel_SetStats/real_time", "Bare_SendMsg0506/real_time", 0.8}};
        for (const auto& p : pairs) {
            auto ours = _perItem.find(p.ours), anchor = _perItem.find(p.anchor);
            if (ours == _perItem.end() || anchor == _perItem.end()) continue;
            std::printf("ratio %-28s vs %-28s %.2fx (goal %.2fx)\n", p.ours, p.anchor, anchor->second / ours->second,
                        p.goal);
        }
    }

private:
    std::map<std::string, double> _perItem;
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
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    qmx_exit();
    qmx_vm_statistics_free(g_stats);
    thread->quit();
    thread->wait();
    return 0;
}
