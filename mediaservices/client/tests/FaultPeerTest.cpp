// The library as an application meets a misbehaving service (tests/fault_peer.py,
// written from the frame layout alone): a service that accepts and closes at
// once, answers cut at every field boundary, answers without the handle a
// creator expects.
#include "ClientTestSupport.h"

#include "qmx/qmx_client.h"

#include <QFile>
#include <QtEndian>

#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

using dorseltest::ServiceFixture;

namespace {

class FaultPeer : public ServiceFixture {
protected:
    void peer(const QStringList& args) {
        _peer.reset(new QProcess());
        _peer->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _peer->start("python3", QStringList{FAULT_PEER} + args);
        ASSERT_TRUE(_peer->waitForStarted(10000));
        QByteArray seen;
        QElapsedTimer t;
        t.start();
        while (!seen.contains("listening") && t.elapsed() < 60000) {
            _peer->waitForReadyRead(100);
            seen += _peer->readAllStandardOutput();
        }
        ASSERT_TRUE(seen.contains("listening")) << seen.constData();
    }
    void TearDown() override {
        ServiceFixture::TearDown();
        if (_peer) {
            _peer->kill();
            _peer->waitForFinished(5000);
        }
    }
    std::unique_ptr<QProcess> _peer;
};

// An answer's values as the fuzz seed holds them (after its function id).
QByteArray seedAnswer(const char* name) {
    QFile f(QStringLiteral(DORSEL_ANSWER_SEEDS "/") + name);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
    return f.readAll().mid(2);
}

// One getter through the exported interface: its result, and whether it handed
// out a record (it frees what it handed out).
struct Getter {
    const char* name;
    quint16 fid;
    const char* seed;
    std::function<int(bool& handedOut)> call;
};

template <typename T>
std::function<int(bool&)> getter(int (*get)(T**), void (*release)(T*)) {
    return [get, release](bool& handedOut) {
        T* out = reinterpret_cast<T*>(0x1);  // a caller's stale value
        const int r = get(&out);
        handedOut = out != nullptr;
        if (out) release(out);
        return r;
    };
}

template <typename T>
std::function<int(bool&)> getterOf(int (*get)(uint64_t, T**), void (*release)(T*)) {
    return [get, release](bool& handedOut) {
        T* out = reinterpret_cast<T*>(0x1);
        const int r = get(4096, &out);
        handedOut = out != nullptr;
        if (out) release(out);
        return r;
    };
}

const std::vector<Getter>& getters() {
    static const std::vector<Getter> table = {
        {"qmx_session_get_attr", 0x040d, "session-attr", getterOf(&qmx_session_get_attr, &qmx_session_attr_free)},
        {"qmx_flow_get_attr", 0x040b, "flow-attr-cooked", getterOf(&qmx_flow_get_attr, &qmx_flow_attr_free)},
        {"qmx_session_get_flows", 0x0405, "session-flows", getterOf(&qmx_session_get_flows, &qmx_flow_list_free)},
        // This one keeps its record whatever the outcome: empty after a failure.
        {"qmx_client_get_attr", 0xfd09, "tech-client-attr-userpass",
         [](bool& handedOut) {
             qmx_client_attr_t* out = nullptr;
             const int r = qmx_client_get_attr(&out);
             const qmx_client_attr_t empty{};
             handedOut = !out || std::memcmp(out, &empty, sizeof empty) != 0;
             qmx_client_attr_free(out);
             return r;
         }},
        {"qmx_proto_get_all", 0xfd05, "tech-protocols", getter(&qmx_proto_get_all, &qmx_proto_list_free)},
        {"qmx_location_get_all", 0x0201, "location_list", getter(&qmx_location_get_all, &qmx_location_list_free)},
        {"qmx_location_get_best", 0x0202, "location_best_full", getter(&qmx_location_get_best, &qmx_location_free)},
        {"qmx_nghbr_get_all", 0x0101, "nghbr_list", getter(&qmx_nghbr_get_all, &qmx_nghbr_list_free)},
        {"qmx_nghbr_get_by_if", 0x0102, "nghbr_list", getterOf(&qmx_nghbr_get_by_if, &qmx_nghbr_list_free)},
        {"qmx_nghbr_get_endpoint_info", 0x0103, "endpoint_info",
         getter(&qmx_nghbr_get_endpoint_info, &qmx_endpoint_info_free)},
        {"qmx_nghbr_get_appspec_tlv", 0x0106, "app_tlv", getter(&qmx_nghbr_get_appspec_tlv, &qmx_app_spec_tlv_list_free)},
        {"qmx_sd_backend_get_all", 0x0701, "sd_backends", getter(&qmx_sd_backend_get_all, &qmx_sd_backend_list_free)},
        {"qmx_sd_service_type_get_all", 0x0702, "sd_types", getter(&qmx_sd_service_type_get_all, &qmx_string_list_free)},
        {"qmx_log_server_get_logs", 0xfd04, "server_logs", getter(&qmx_log_server_get_logs, &qmx_log_info_list_free)},
        {"qmx_proto_get_by_name", 0xfd05, "tech-protocols",
         [](bool& handedOut) {
             qmx_proto_t* out = reinterpret_cast<qmx_proto_t*>(0x1);
             const int r = qmx_proto_get_by_name("sip", &out);
             handedOut = out != nullptr;
             if (out) qmx_proto_free(out);
             return r;
         }},
    };
    return table;
}

}  // namespace

// A service restarting under the application: accepted, then closed before
// anything is answered. Every connect is refused the same way, none crashes.
TEST_F(FaultPeer, ServiceThatAcceptsAndClosesIsRefusedEveryTime) {
    qputenv("QMX_IPC_CONN_TRIES", "20");
    peer({"close", "2754"});
    for (int round = 0; round < 200; ++round) {
        qmx_client_attr_t attr{};
        ASSERT_EQ(QMX_ERR_CONNECTION_LOST, qmx_init2("closing", "1.0", &attr)) << "round " << round;
        ASSERT_EQ(nullptr, qmx::QmxClient::get());
    }
}

// Each getter's answer cut at every field boundary: a decode that stops partway
// gives the documented -1 and leaves the out pointer NULL, with nothing freed
// twice (the sanitizer tree watches); the whole answer then decodes.
TEST_F(FaultPeer, AnswersCutAtEveryFieldLeaveNothingBehind) {
    QByteArray queue;
    std::vector<int> cuts(getters().size());
    for (size_t i = 0; i < getters().size(); ++i) {
        const Getter& g = getters()[i];
        const QByteArray whole = seedAnswer(g.seed);
        ASSERT_GE(whole.size(), 8) << g.seed;
        for (int cut = 8; cut < whole.size(); cut += 4) {
            // The answer's record says it ends at the cut, so its reader goes as
            // far as the cut before it stops: the fields before it are decoded.
            QByteArray part = whole.left(cut);
            qToBigEndian<quint32>(quint32(cut - 4), part.data());
            queue += QByteArray::number(g.fid, 16) + " " + part.toHex() + "\n";
            ++cuts[i];
        }
        queue += QByteArray::number(g.fid, 16) + " " + whole.toHex() + "\n";
    }
    peer({"answers", "2754", dorseltest::scriptFile("cut-answers", queue)});
    ASSERT_EQ(0, init(10000));
    for (size_t i = 0; i < getters().size(); ++i) {
        const Getter& g = getters()[i];
        SCOPED_TRACE(g.name);
        int failed = 0;
        for (int k = 0; k < cuts[i]; ++k) {
            // A cut between two fields of the record itself is a shorter record,
            // which decodes (the rest zero); a cut inside a field fails.
            bool handedOut = true;
            const int r = g.call(handedOut);
            if (r == 0) continue;
            ++failed;
            EXPECT_EQ(QMX_ERR_FAILED, r) << "cut " << 8 + k * 4;
            EXPECT_FALSE(handedOut) << "cut " << 8 + k * 4;
        }
        EXPECT_GT(failed, 0);
        bool handedOut = false;
        EXPECT_EQ(0, g.call(handedOut));
        EXPECT_TRUE(handedOut);
    }
}

// A list whose count is set but whose array is missing cannot be encoded: the
// request is refused before anything is sent, never sent as the count alone.
TEST_F(FaultPeer, ListCountedWithoutItsElementsIsNotSent) {
    peer({"answers", "2754", dorseltest::scriptFile("no-answers", "")});
    ASSERT_EQ(0, init(10000));
    qmx_app_spec_tlv_list_t tlvs{};
    tlvs.tlvs_count = 2;
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_nghbr_set_appspec_tlv(&tlvs));
    EXPECT_TRUE(dorseltest::logged("XDR: list tlvs counted without its elements"));
}

// The creators on an answer without payload: 0, and the handle written as 0
// over whatever the caller had in it.
TEST_F(FaultPeer, CreatorsAnsweredWithoutAHandleZeroIt) {
    peer({"answers", "2754", dorseltest::scriptFile("empty-answers", "0401\n0406\n0408\n")});
    ASSERT_EQ(0, init(10000));
    qmx_session_handle_t session = 0xDEADBEEF;
    EXPECT_EQ(0, qmx_session_create(&session));
    EXPECT_EQ(0u, session);
    const qmx_netaddr_t local = dorseltest::ipv4("127.0.0.1", 5004);
    const qmx_netaddr_t remote = dorseltest::ipv4("127.0.0.1", 5006);
    qmx_flow_handle_t flow = 0xDEADBEEF;
    EXPECT_EQ(0, qmx_flow_create(7, &local, &remote, QMX_IP_PROTOCOL_UDP, &flow));
    EXPECT_EQ(0u, flow);
    qmx_session_handle_t owner = 0xDEADBEEF;
    EXPECT_EQ(0, qmx_flow_get_session(9, &owner));
    EXPECT_EQ(0u, owner);
}

namespace {

// What the handlers saw; they run on the event-loop thread or the dispatcher.
std::atomic<int> flowCalls{0};
std::atomic<int> notifyCalls{0};
std::atomic<int> exitResult{1};
std::vector<qmx_flow_handle_t> seenFlows;  // the dispatching thread's only

void countFlow(qmx_event_t, qmx_flow_handle_t, qmx_event_ctx) { ++flowCalls; }
void countNotify(qmx_event_ctx) { ++notifyCalls; }
void exitOnFirstFlow(qmx_event_t, qmx_flow_handle_t, qmx_event_ctx) {
    if (flowCalls++ == 0) exitResult = qmx_exit();
}
void recordFlow(qmx_event_t, qmx_flow_handle_t flow, qmx_event_ctx) { seenFlows.push_back(flow); }

struct EventAttr {
    explicit EventAttr(qmx_event_dispatch_mode mode, qmx_flow_destroyed_handler h,
                       qmx_event_notify_handler notify = nullptr) {
        EXPECT_EQ(0, qmx_event_attr_create(&attr));
        EXPECT_EQ(0, qmx_event_attr_dispatch_mode_set(attr, mode));
        EXPECT_EQ(0, qmx_event_attr_flow_destroyed_handler_set(attr, h));
        EXPECT_EQ(0, qmx_event_attr_notify_handler_set(attr, notify));
    }
    ~EventAttr() { qmx_event_attr_free(attr); }
    qmx_event_attr_t attr = nullptr;
};

}  // namespace

// The service sends three events after the subscription and two more before it
// answers the unsubscribe of qmx_exit: those two, and in pull mode whatever is
// still queued when a handler exits, reach no handler and no notify callback.
TEST_F(FaultPeer, NoHandlerRunsOnceExitIsCalled) {
    peer({"events", "2754", "3", "2"});
    const auto drops = [] { return dorseltest::countLogged("dropped: qmx_exit was called for its client"); };
    flowCalls = 0;
    notifyCalls = 0;
    {
        SCOPED_TRACE("push");
        ASSERT_EQ(0, init(10000));
        EventAttr events(QMX_EVENT_DISPATCH_PUSH, countFlow);
        ASSERT_EQ(0, qmx_event_enable(events.attr));
        ASSERT_TRUE(dorseltest::waitFor([] { return flowCalls == 3; }));
        const int before = drops();
        EXPECT_EQ(0, qmx_exit());
        EXPECT_EQ(3, flowCalls);
        EXPECT_EQ(2, drops() - before);
    }
    {
        SCOPED_TRACE("push with notification");
        ASSERT_EQ(0, init(10000));
        EventAttr events(QMX_EVENT_DISPATCH_PUSH, countFlow, countNotify);
        ASSERT_EQ(0, qmx_event_enable(events.attr));
        ASSERT_TRUE(dorseltest::waitFor([] { return notifyCalls == 3; }));
        const int before = drops();
        EXPECT_EQ(0, qmx_exit());
        EXPECT_EQ(3, notifyCalls);
        EXPECT_EQ(2, drops() - before);
        EXPECT_EQ(QMX_ERR_NO_INIT, qmx_event_dispatch());
        EXPECT_EQ(3, flowCalls);
    }
    {
        SCOPED_TRACE("pull, the handler exits");
        flowCalls = 0;
        exitResult = 1;
        ASSERT_EQ(0, init(10000));
        EventAttr events(QMX_EVENT_DISPATCH_PULL, exitOnFirstFlow);
        ASSERT_EQ(0, qmx_event_enable(events.attr));
        sync();
        const int before = drops();
        // The exit aborted the strategy: the dispatch ends as after any abort.
        EXPECT_EQ(QMX_ERR_OPERATION_ABORTED, qmx_event_dispatch());
        EXPECT_EQ(0, exitResult);
        EXPECT_EQ(1, flowCalls);
        EXPECT_EQ(nullptr, qmx::QmxClient::get());
        // Two still queued behind the first, two that came while it exited.
        EXPECT_EQ(4, drops() - before);
    }
    {
        SCOPED_TRACE("the next client");
        seenFlows.clear();
        ASSERT_EQ(0, init(10000));
        EventAttr events(QMX_EVENT_DISPATCH_PULL, recordFlow);
        ASSERT_EQ(0, qmx_event_enable(events.attr));
        sync();
        EXPECT_EQ(0, qmx_event_dispatch());
        EXPECT_EQ((std::vector<qmx_flow_handle_t>{1, 2, 3}), seenFlows);
    }
}

namespace {

// The handler that disables or enables again on its first event, and what it gave.
qmx_event_attr_t nextAttr = nullptr;  // null: disable
std::atomic<int> changeResult{1};
std::vector<qmx_flow_handle_t> nextFlows;  // the new pull handler's, on the dispatcher

void changeOnFirstFlow(qmx_event_t, qmx_flow_handle_t flow, qmx_event_ctx) {
    if (seenFlows.empty()) changeResult = nextAttr ? qmx_event_enable(nextAttr) : qmx_event_disable();
    seenFlows.push_back(flow);
}
void recordNextFlow(qmx_event_t, qmx_flow_handle_t flow, qmx_event_ctx) { nextFlows.push_back(flow); }

}  // namespace

// Three events are queued for a pull handler that disables, or enables in another
// mode, on the first: the two behind it go with the old mode, reaching neither its
// handler nor the new one; the three the service sends after the new subscription
// all reach the new one.
TEST_F(FaultPeer, PullHandlerThatDisablesOrEnablesAgainEndsItsOldMode) {
    peer({"events", "2754", "3", "0"});
    const auto drops = [] { return dorseltest::countLogged("dropped: events were disabled or enabled again"); };
    struct Case {
        const char* name;
        bool enable;
        qmx_event_dispatch_mode mode;
    };
    for (const Case& c : {Case{"disable", false, QMX_EVENT_DISPATCH_PULL}, Case{"enable push", true, QMX_EVENT_DISPATCH_PUSH},
                          Case{"enable pull", true, QMX_EVENT_DISPATCH_PULL}}) {
        SCOPED_TRACE(c.name);
        seenFlows.clear();
        nextFlows.clear();
        flowCalls = 0;
        changeResult = 1;
        ASSERT_EQ(0, init(10000));
        EventAttr events(QMX_EVENT_DISPATCH_PULL, changeOnFirstFlow);
        EventAttr next(c.mode, c.mode == QMX_EVENT_DISPATCH_PUSH ? countFlow : recordNextFlow);
        nextAttr = c.enable ? next.attr : nullptr;
        ASSERT_EQ(0, qmx_event_enable(events.attr));
        sync();
        const int before = drops();
        // The unsubscribe aborted the old strategy first.
        EXPECT_EQ(QMX_ERR_OPERATION_ABORTED, qmx_event_dispatch());
        EXPECT_EQ(0, changeResult);
        EXPECT_EQ((std::vector<qmx_flow_handle_t>{1}), seenFlows);
        EXPECT_EQ(2, drops() - before);
        sync();
        if (!c.enable) {
            EXPECT_EQ(QMX_ERR_INVALID_SEQUENCE, qmx_event_dispatch());
        } else if (c.mode == QMX_EVENT_DISPATCH_PUSH) {
            EXPECT_TRUE(dorseltest::waitFor([] { return flowCalls == 3; }));
            sync();
            EXPECT_EQ(3, flowCalls);
        } else {
            EXPECT_EQ(0, qmx_event_dispatch());
            EXPECT_EQ((std::vector<qmx_flow_handle_t>{1, 2, 3}), nextFlows);
        }
        EXPECT_EQ((std::vector<qmx_flow_handle_t>{1}), seenFlows);
        EXPECT_EQ(0, qmx_exit());
    }
    nextAttr = nullptr;
}
