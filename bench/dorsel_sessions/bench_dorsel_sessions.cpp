// qmx_session_get_flows answering 1000 handles, calls per second, beside the
// runtime's raw exchange of the same frames without decoding (goal 0.8x). The
// service runs on its own thread in this process.
#include "qmx/QmxClient.h"

#include "../common/AnsweringService.h"
#include "../common/Repetitions.h"
#include "../common/Summary.h"

#include "qmx/CppXdr.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <vector>

namespace {

const uint32_t kFlows = 1000;

// Encodes the reply body with the same writer the client's types use. The handles start at
// 0x100000000, so each needs more than 32 bits; the last is 0x1000003E7. The list only points into
// the vector, which must outlive the encoding.
QByteArray flowsPayload() {
    std::vector<uint64_t> handles(kFlows);
    for (uint32_t i = 0; i < kFlows; ++i) handles[i] = 0x100000000ull + i;
    qmx_flow_list_t list{kFlows, handles.data()};
    qmx::CppXdrWriter w;
    w.handle(nullptr, list);
    return w.getOutput();
}


void Dorsel_SessionGetFlows(benchmark::State& state) {
    for (auto _ : state) {
        qmx_flow_list_t* list = nullptr;
        // The test order matters: list is dereferenced only once the call has returned 0.
        if (qmx_session_get_flows(1, &list) != 0 || list->handles_count != kFlows) {
            state.SkipWithError("call failed");
            break;
        }
        // Each answer is released inside the timed loop, so freeing the list counts towards the
        // cost of a call.
        qmx_flow_list_free(list);
    }
    state.SetItemsProcessed(state.iterations());
}

// The same request frame, its answer taken and dropped undecoded.
void Raw_0405(benchmark::State& state) {
    auto rpc = qmx::Rpc::get();
    uint64_t session = 1;
    qmx::CppXdrWriter w;
    w.handle(nullptr, session);
    // Encoded once before the loop, so the anchor's time leaves out building the request; session
    // 1 matches the id passed in the other case.
    const QByteArray request = w.getOutput();
    for (auto _ : state) {
        quint16 tid = 0;
        if (rpc->sendMsg(0x0405, request, tid, qmx::BaseRpc::Sync) != 0 || rpc->waitForReply(tid) != 0) {
            state.SkipWithError("call failed");
            break;
        }
        // The reply is deleted by its receiver; without this each iteration would leak one.
        delete rpc->getReply(tid);
    }
    state.SetItemsProcessed(state.iterations());
}

// Wall time is needed because the answer is produced on the service thread, which this thread's
// CPU time would miss. It also adds the "/real_time" suffix that Finalize looks up.
BENCHMARK(Dorsel_SessionGetFlows)->UseRealTime();
BENCHMARK(Raw_0405)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Keeps individual repetitions only; aggregate rows such as means would distort the
        // medians. One iteration is one call, so the adjusted time is the time per call.
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                _perCall[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ours = _perCall.find("Dorsel_SessionGetFlows/real_time"), anchor = _perCall.find("Raw_0405/real_time");
        // A filtered or failed case leaves no entry, and then no ratio is printed.
        if (ours == _perCall.end() || anchor == _perCall.end()) return;
        // Dividing the anchor's time by ours gives a ratio of rates: 125 ns against 100 ns is
        // 0.80x, which is the 1.25 time limit passed below.
        const double o = tolqbench::median(ours->second), a = tolqbench::median(anchor->second);
        std::printf("ratio %-34s vs %-20s %.2fx (medians of %zu)\n", ours->first.c_str(), anchor->first.c_str(), a / o,
                    ours->second.size());
        tolqbench::printSummary("Dorsel session flows (0x0405)", anchor->first, o, a, "ns", 1 / 0.8,
                                "at least 0.80x its rate");
    }

private:
    std::map<std::string, std::vector<double>> _perCall;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    initializeInterleaved(argc, argv);
    auto* thread = new QThread();
    auto* server = new QTcpServer();
    // Port 0 lets the system pick a free port, so it can be read only after listening.
    server->listen(qmx::TcpIpc::getDefaultAddress(QString()), 0);
    const quint16 port = server->serverPort();
    static const QByteArray flows = flowsPayload();
    auto* service = new benchsupport::AnsweringService([](const qmx::RpcMsg& q, QByteArray& values, QByteArray&) {
        if (q.getFunctionId() == 0x0405) values += flows;
    });
    service->start(server);
    // Both objects move while this thread still owns them, before the service thread starts
    // running their events.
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
    thread->quit();
    thread->wait();
    return 0;
}
