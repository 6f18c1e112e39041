// qmx_get_srv_version calls per second (1 and 8 threads) beside the runtime's
// bare 0x0301 exchange on the same link (goal 0.9x), and pull-dispatched events
// per second beside an endpoint whose onMessage only counts the same frames
// (goal 0.5x). The service runs on its own thread in this process.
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

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

// A query with this id sets off kEvents event frames, which the service in main sends ahead of its
// answer.
const quint16 kBurst = 0xEE01;  // payload: the session id the events carry
// Events per burst. The client's queue limit in main is set from it too, because a whole burst
// waits there before it is dispatched.
const int kEvents = 5000;

QByteArray versionPayload() {
    qmx_version_t v{};
    v.major = 4;
    v.minor = 1;
    qmx::CppXdrWriter w;
    w.handle(nullptr, v);
    return w.getOutput();
}

// The union holds a pointer to the local h, so the encoding has to be done before this returns.
QByteArray eventPayload() {
    qmx_event_notification_t n{};
    n.event = QMX_EVENT_FLOW_DESTROYED;
    uint64_t h = 7;
    n.u.handle = &h;
    qmx::CppXdrWriter w;
    w.handle(nullptr, n);
    return w.getOutput();
}


// The anchor's endpoint: it counts each message it is handed and decodes nothing. Counting_Events
// wants exactly kEvents, so an answer that also came through onMessage would fail the run.
class Counter : public qmx::BaseClientRpc {
public:
    using qmx::BaseClientRpc::BaseClientRpc;
    std::atomic<int> events{0};

protected:
    void onMessage(const qmx::RpcMsg&) override { events.fetch_add(1, std::memory_order_relaxed); }
};

std::atomic<int> pulled{0};
class Pulled : public EventHandler {
public:
    void handle(const qmx_event_notification_t&, qmx_event_ctx) override { ++pulled; }
};

QThread* g_serviceThread = nullptr;
Counter* g_counter = nullptr;

// Asks for one burst and waits for its answer. The session id travels as the four bytes
// writeQmxErr produces, and the service reads it back with readQmxErr. As the link keeps order,
// the events have arrived ahead of the answer. The reply is the caller's to delete.
int burst(qmx::BaseRpc& rpc, quint32 session) {
    QByteArray payload;
    qmx::RpcMsg::writeQmxErr(payload, int(session));
    quint16 tid = 0;
    if (rpc.sendMsg(kBurst, payload, tid, qmx::BaseRpc::Sync) != 0 || rpc.waitForReply(tid) != 0) return -1;
    delete rpc.getReply(tid);
    return 0;
}

void Dorsel_GetSrvVersion(benchmark::State& state) {
    for (auto _ : state) {
        qmx_version_t v;
        if (qmx_get_srv_version(&v) != 0) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The same exchange without decoding: the reply is dropped unread, so the gap to
// Dorsel_GetSrvVersion is what the call adds.
void Bare_0301(benchmark::State& state) {
    auto rpc = qmx::Rpc::get();
    for (auto _ : state) {
        quint16 tid = 0;
        if (rpc->sendMsg(0x0301, QByteArray(), tid, qmx::BaseRpc::Sync) != 0 || rpc->waitForReply(tid) != 0) {
            state.SkipWithError("call failed");
            break;
        }
        delete rpc->getReply(tid);
    }
    state.SetItemsProcessed(state.iterations());
}

void Dorsel_PulledEvents(benchmark::State& state) {
    auto rpc = qmx::Rpc::get();
    // The service stamps this id on the events, which addresses them to this client's session.
    const quint32 session = qmx::QmxClient::get()->getClientSession().getId();
    for (auto _ : state) {
        // Reset before the burst, so that the check below sees this iteration's events alone.
        pulled = 0;
        if (burst(*rpc, session) != 0) {
            state.SkipWithError("burst failed");
            break;
        }
        // Every event came before the answer and is queued.
        qmx_event_timeddispatch(0);
        if (pulled.load() != kEvents) {
            state.SkipWithError("events lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

// The session id can be any number here, as onMessage does not look at it.
void Counting_Events(benchmark::State& state) {
    for (auto _ : state) {
        g_counter->events = 0;
        // The count is read only once burst has seen the answer, when the events sent ahead of it
        // are in.
        if (burst(*g_counter, 1) != 0 || g_counter->events.load() != kEvents) {
            state.SkipWithError("burst failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

// Wall time, because the answering happens on the service's thread. UseRealTime and Threads also
// add "/real_time" and "/threads:N" to the run names, which the reporter's pairs spell out.
BENCHMARK(Dorsel_GetSrvVersion)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Bare_0301)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Dorsel_PulledEvents)->UseRealTime();
BENCHMARK(Counting_Events)->UseRealTime();

// One line per goal: ratio of wall time per item (above 1: ours is faster). The
// cases run as interleaved repetitions so that a change of machine load hits both
// sides alike; the medians are compared.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Times are per iteration, which for the event cases is a whole burst on both sides; that
    // factor and the division by threads cancel in the ratio.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                _perItem[r.run_name.str()].push_back(r.GetAdjustedRealTime() / double(r.threads));
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        struct Pair {
            const char* ours;
            const char* anchor;
            const char* hotPath;
            double goal;  // the least of the anchor's rate ours must reach
        } pairs[] = {{"Dorsel_GetSrvVersion/real_time/threads:1", "Bare_0301/real_time/threads:1",
                      "Dorsel server version, 1 thread", 0.9},
                     {"Dorsel_GetSrvVersion/real_time/threads:8", "Bare_0301/real_time/threads:8",
                      "Dorsel server version, 8 threads", 0.9},
                     {"Dorsel_PulledEvents/real_time", "Counting_Events/real_time", "Dorsel pulled events", 0.5}};
        for (const auto& p : pairs) {
            auto ours = _perItem.find(p.ours), anchor = _perItem.find(p.anchor);
            // A side that was filtered out or failed has no entry, and neither has a name that
            // differs from the registered one; the pair is then left out.
            if (ours == _perItem.end() || anchor == _perItem.end()) continue;
            const double o = tolqbench::median(ours->second), a = tolqbench::median(anchor->second);
            std::printf("ratio %s vs %s %.2fx (medians of %zu)\n", p.ours, p.anchor, a / o, ours->second.size());
            char note[64];
            std::snprintf(note, sizeof note, "at least %.2fx its rate", p.goal);
            // The goal is a share of the rate, the summary wants a cost, hence the inverse: 0.9
            // becomes at most 1.11. With ours at 12.5 us and the anchor at 10 us, the line above
            // prints 0.80x, and here 1.25 is over 1.11: MISSED.
            tolqbench::printSummary(p.hotPath, p.anchor, o, a, "ns", 1 / p.goal, note);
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
    g_serviceThread = new QThread();
    auto* server = new QTcpServer();
    // Port 0 lets the system choose a free one, so it can be read only after listen.
    server->listen(qmx::TcpIpc::getDefaultAddress(QString()), 0);
    const quint16 port = server->serverPort();
    // Static, so the service's lambda can use both without capturing them.
    static const QByteArray version = versionPayload();
    static const QByteArray event = eventPayload();
    auto* service = new benchsupport::AnsweringService([](const qmx::RpcMsg& q, QByteArray& values, QByteArray& ahead) {
        if (q.getFunctionId() == 0x0301) values += version;
        // The length check keeps readQmxErr within the payload. Frames put in ahead leave before
        // the answer, which burst relies on.
        if (q.getFunctionId() == kBurst && q.getLength() >= 4) {
            const quint32 session = quint32(qmx::RpcMsg::readQmxErr(q.getPayload()));
            const QByteArray f =
                benchsupport::frame(qmx::RpcMsgHeader::createEvent(session, event.size()).write() + event);
            for (int i = 0; i < kEvents; ++i) ahead += f;
        }
    });
    service->start(server);
    // Accepted sockets belong to the server's thread and their reads run in the service's, so both
    // move to the same one, and do so before it starts.
    server->moveToThread(g_serviceThread);
    service->moveToThread(g_serviceThread);
    g_serviceThread->start();
    // Set before qmx_init2, since the port is not among that call's arguments.
    qputenv("QMX_IPC_PORT", QByteArray::number(port));

    qmx_client_attr_t attr{};
    if (qmx_init2("bench", "1", &attr) != 0) {
        std::fprintf(stderr, "bench: cannot start the client\n");
        return 1;
    }
    qmx_log_client_debug_disable("client.event");
    qmx_event_attr_t events = nullptr;
    qmx_event_attr_create(&events);
    events->setMaxEvents(kEvents);
    events->setSubscription(new Pulled, QMX_EVENT_FLOW_DESTROYED);
    qmx_event_enable(events);

    // The anchor: a second connection whose endpoint only counts.
    auto* ipc = new qmx::ClientTcpIpc(qmx::SocketConfiguration::instance);
    g_counter = new Counter(ipc);
    ipc->connect(qmx::TcpIpc::getDefaultAddress(QString()), port);
    // The connection is made in the background; the first burst needs it up.
    if (!ipc->waitReady(3000)) {
        std::fprintf(stderr, "bench: the counting endpoint cannot connect\n");
        return 1;
    }

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The client closes while the service still runs, and the event attributes are freed only
    // after that.
    qmx_exit();
    qmx_event_attr_free(events);
    g_serviceThread->quit();
    g_serviceThread->wait();
    return 0;
}
