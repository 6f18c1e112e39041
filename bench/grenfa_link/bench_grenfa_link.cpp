// Synchronous calls per second and event throughput over loopback TCP: the
// runtime's RPC link (event-loop thread, framing, transaction wait) beside a
// plain blocking QTcpSocket that writes and reads the very same frames. Both
// talk to one echo service on its own thread. Goal: at least 0.8x the plain socket.
#include "../common/AnsweringService.h"
#include "../common/Repetitions.h"
#include "../common/Summary.h"
#include "qmx/Rpc.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

const quint16 kEcho = 1;
const quint16 kBurst = 2;  // answered after kEvents events
const int kEvents = 20000;  // a burst long enough that the one call around it hardly counts

class Client : public qmx::BaseClientRpc {
public:
    using qmx::BaseClientRpc::BaseClientRpc;
    std::atomic<int> events{0};

protected:
    // Only the event-loop thread counts; the caller reads after its answer came.
    void onMessage(const qmx::RpcMsg&) override { events.store(events.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
};

QThread* g_serviceThread = nullptr;
int g_port = 0;
Client* g_client = nullptr;

void setUp() {
    g_serviceThread = new QThread();
    auto* server = new QTcpServer();
    server->listen(qmx::TcpIpc::getDefaultAddress(QString()), 0);
    g_port = server->serverPort();
    // Every query is answered with result 0 and its own payload; a burst query
    // gets the asked events ahead of its answer.
    static const QByteArray event = QByteArray(8, 'e');
    auto* service = new benchsupport::AnsweringService([](const qmx::RpcMsg& q, QByteArray& values, QByteArray& ahead) {
        values.append(reinterpret_cast<const char*>(q.getPayload()), int(q.getLength()));
        if (q.getFunctionId() == kBurst) {
            const QByteArray f = benchsupport::frame(qmx::RpcMsgHeader::createEvent(1, event.size()).write() + event);
            for (int i = 0; i < kEvents; ++i) ahead += f;
        }
    });
    service->start(server);
    server->moveToThread(g_serviceThread);
    service->moveToThread(g_serviceThread);
    g_serviceThread->start();

    qputenv("QMX_IPC_PORT", QByteArray::number(g_port));
    qmx::MainEventLoop::startThread();
    auto* ipc = new qmx::ClientTcpIpc(qmx::SocketConfiguration::instance);
    g_client = new Client(ipc);
    qmx::BaseRpc* rpc = g_client;
    if (qmx::Rpc::init(rpc, ipc) != 0) {
        std::fprintf(stderr, "bench: cannot reach the echo service\n");
        std::exit(1);
    }
}

QTcpSocket* plainSocket() {
    static QTcpSocket* s = [] {
        auto* socket = new QTcpSocket();
        socket->connectToHost(qmx::TcpIpc::getDefaultAddress(QString()), quint16(g_port));
        socket->waitForConnected(3000);
        return socket;
    }();
    return s;
}

// Reads frames from the plain socket until `want` bodies have arrived.
void plainRead(QTcpSocket* s, QByteArray& buf, int want) {
    int got = 0;
    while (got < want) {
        if (buf.size() < 3 || buf.size() - 3 < ((uchar(buf[0]) << 16) | (uchar(buf[1]) << 8) | uchar(buf[2]))) {
            if (!s->waitForReadyRead(5000)) return;
            buf += s->readAll();
            continue;
        }
        int p = 0;
        while (got < want && buf.size() - p >= 3) {
            const int n = (uchar(buf[p]) << 16) | (uchar(buf[p + 1]) << 8) | uchar(buf[p + 2]);
            if (buf.size() - p - 3 < n) break;
            p += 3 + n;
            ++got;
        }
        buf.remove(0, p);
    }
}

void Rpc_SyncCall(benchmark::State& state) {
    auto rpc = qmx::Rpc::get();
    const QByteArray payload(int(state.range(0)), 'q');
    for (auto _ : state) {
        quint16 tid = 0;
        if (rpc->sendMsg(kEcho, payload, tid, qmx::BaseRpc::Sync) != 0 || rpc->waitForReply(tid) != 0) {
            state.SkipWithError("call failed");
            break;
        }
        delete rpc->getReply(tid);
    }
    state.SetItemsProcessed(state.iterations());
}

void PlainQt_SyncCall(benchmark::State& state) {
    QTcpSocket* s = plainSocket();
    const QByteArray payload(int(state.range(0)), 'q');
    QByteArray buf;
    quint16 tid = 0;
    for (auto _ : state) {
        if (++tid == 0) tid = 1;
        s->write(benchsupport::frame(qmx::RpcMsgHeader::createQuery(kEcho, payload.size(), tid).write() + payload));
        s->flush();
        plainRead(s, buf, 1);
    }
    state.SetItemsProcessed(state.iterations());
}

void Rpc_Events(benchmark::State& state) {
    auto rpc = qmx::Rpc::get();
    for (auto _ : state) {
        g_client->events.store(0);
        if (rpc->callSync(kBurst) != 0) {
            state.SkipWithError("call failed");
            break;
        }
        // The answer follows the events on the stream, so they are all in.
        if (g_client->events.load() != kEvents) state.SkipWithError("events missing");
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

void PlainQt_Events(benchmark::State& state) {
    QTcpSocket* s = plainSocket();
    QByteArray buf;
    quint16 tid = 0;
    for (auto _ : state) {
        if (++tid == 0) tid = 1;
        s->write(benchsupport::frame(qmx::RpcMsgHeader::createQuery(kBurst, 0, tid).write()));
        s->flush();
        plainRead(s, buf, kEvents + 1);
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

BENCHMARK(Rpc_SyncCall)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(PlainQt_SyncCall)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(Rpc_Events)->UseRealTime();
BENCHMARK(PlainQt_Events)->UseRealTime();

// Ratios of wall time per item (above 1: the link is faster than the plain socket),
// one line per goal. The cases run as interleaved repetitions so that a change
// of machine load hits both sides alike; the medians are compared.
class WallRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                _perItem[r.run_name.str()].push_back(r.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const char* pairs[][3] = {
            {"Rpc_SyncCall/16/real_time", "PlainQt_SyncCall/16/real_time", "media services link call, 16 B"},
            {"Rpc_SyncCall/4096/real_time", "PlainQt_SyncCall/4096/real_time", "media services link call, 4096 B"},
            {"Rpc_Events/real_time", "PlainQt_Events/real_time", "media services link events"}};
        const double goal = 0.8;  // the least of the anchor's rate ours must reach
        for (const auto& p : pairs) {
            auto ours = _perItem.find(p[0]), anchor = _perItem.find(p[1]);
            if (ours == _perItem.end() || anchor == _perItem.end()) continue;
            const double o = tolqbench::median(ours->second), a = tolqbench::median(anchor->second);
            std::printf("ratio %s vs %s %.2fx (medians of %zu)\n", p[0], p[1], a / o, ours->second.size());
            tolqbench::printSummary(p[2], p[1], o, a, "ns", 1 / goal, "at least 0.80x its rate");
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, std::vector<double>> _perItem;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    initializeInterleaved(argc, argv);
    setUp();
    WallRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    qmx::Rpc::shutdown();
    qmx::MainEventLoop::stopThread();
    g_serviceThread->quit();
    g_serviceThread->wait();
    return 0;
}
