// Events from the stand-in service: subscription, the strategies, dispatch and
// its guard, a lost service.
#include "ClientTestSupport.h"

#include "qmx/CppXdr.h"

#include <QFile>

#include <atomic>
#include <functional>
#include <vector>

using dorseltest::logged;
using dorseltest::ServiceFixture;
using dorseltest::waitFor;

namespace {

// Handles in the order of delivery, so tests can check sequence as well as count. It has no lock:
// when events arrive on another thread, it may be read only after delivery has ended, for example
// after qmx_exit.
std::vector<uint64_t> delivered;
// Atomic because in push mode the callback may run on another thread while the test polls the
// counter.
std::atomic<int> gone{0};
std::atomic<int> notifies{0};
// What qmx_event_dispatch returned when called from inside a handler, one entry per event.
std::vector<int> innerResults;

// Records the handle of each event, or 0 for an event without one. With dispatchInside it also
// tries a nested dispatch, which the client has to refuse.
class Recorder : public EventHandler {
public:
    explicit Recorder(bool dispatchInside = false) : _inside(dispatchInside) {}
    void handle(const qmx_event_notification_t& n, qmx_event_ctx) override {
        delivered.push_back(n.u.handle ? *n.u.handle : 0);
        if (_inside) innerResults.push_back(qmx_event_dispatch());
    }

private:
    bool _inside;
};

// The value 42 is set in SetUp; finding it here shows that the context reached the callback
// unchanged.
void onGone(qmx_event_ctx ctx) {
    EXPECT_EQ(42, ctx.value);
    ++gone;
}
void onNotify(qmx_event_ctx) { ++notifies; }

class ClientEvents : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // The recorders are globals shared by the tests in this program, so leftovers of an
        // earlier test have to be cleared here.
        delivered.clear();
        innerResults.clear();
        gone = 0;
        notifies = 0;
        ASSERT_EQ(0, qmx_event_attr_create(&_attr));
        qmx_event_ctx ctx;
        ctx.value = 42;
        qmx_event_attr_context_set(_attr, ctx);
        qmx_event_attr_daemon_gone_handler_set(_attr, &onGone);
    }
    // The attribute is freed after the base fixture has been taken down, in the reverse order of
    // SetUp.
    void TearDown() override {
        ServiceFixture::TearDown();
        qmx_event_attr_free(_attr);
    }
    qmx_event_attr_t _attr = nullptr;
};

// A handler set for a mask counts as one subscription but is found for each single event in it.
// Asking for the mask itself finds nothing, because lookups are by single event.
TEST(EventAttr, MultiBitHandlerServesEachSingleEvent) {
    event_attr a;
    a.setSubscription(new Recorder, QMX_EVENT_LOCATION_ALL);
    EXPECT_EQ(1, a.getSubscriptionCount());
    EXPECT_TRUE(a.hasSubscriptionForEvent(QMX_EVENT_BEST_LOCATION_CHANGED));
    EXPECT_TRUE(a.hasSubscriptionForEvent(QMX_EVENT_LOCATION_CHANGED));
    EXPECT_FALSE(a.hasSubscriptionForEvent(QMX_EVENT_LOCATION_ALL));
    // The copy is made before the removal, so the checks below can show that a change to the
    // original does not reach it.
    event_attr copy(a);
    a.setSubscription(nullptr, QMX_EVENT_LOCATION_ALL);
    EXPECT_EQ(0, a.getSubscriptionCount());
    EXPECT_FALSE(a.hasSubscriptionForEvent(QMX_EVENT_LOCATION_CHANGED));
    EXPECT_TRUE(copy.hasSubscriptionForEvent(QMX_EVENT_LOCATION_CHANGED));  // shares, keeps its own map

    // The daemon-gone handler is local: never in the subscription list.
    a.setSubscription(new DaemonGoneHandler(&onGone), QMX_EVENT_DAEMON_GONE);
    // With the daemon-gone handler as the only subscription, the list for the service must come
    // out empty, with a null array.
    qmx_event_subscription_list_t list{};
    EXPECT_EQ(0, a.fillSubscriptionList(list));
    EXPECT_EQ(0u, list.subs_count);
    EXPECT_EQ(nullptr, list.subs);
}

// None of these calls has a running client. The argument check comes before the check for a
// client: a valid attribute gives QMX_ERR_NO_INIT on enabling, a null one
// QMX_ERR_INVALID_PARAMETER.
TEST(EventAttr, ExportedFunctionsCheckTheirArguments) {
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_event_attr_create(nullptr));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_event_attr_dispatch_mode_set(nullptr, 0));
    qmx_event_attr_t a = nullptr;
    ASSERT_EQ(0, qmx_event_attr_create(&a));
    // 2 lies outside the accepted dispatch modes.
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_event_attr_dispatch_mode_set(a, 2));
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_event_enable(a));
    EXPECT_EQ(QMX_ERR_INVALID_PARAMETER, qmx_event_enable(nullptr));
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_event_dispatch());
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_event_timeddispatch(0));
    EXPECT_EQ(QMX_ERR_NO_INIT, qmx_event_disable());
    EXPECT_STREQ("QMX_EVENT_DAEMON_GONE", qmx_strevent(QMX_EVENT_DAEMON_GONE));
    EXPECT_STREQ("Success", qmx_strerror(0));
    EXPECT_STREQ("Unknown error", qmx_strerror(-12345));
    qmx_event_attr_free(a);
    qmx_event_attr_free(nullptr);
}

std::atomic<int> recordCalls{0};

// One template serves the different record types. It only tests the pointer and never reads the
// record, which lets the test pass in plain storage.
template <typename P>
void onRecord(qmx_event_t, P* record, qmx_event_ctx) {
    EXPECT_NE(nullptr, record);
    ++recordCalls;
}

// The callbacks that read their record never get an event that came without one:
// it is logged and dropped, and the next event with its record still goes through.
TEST(EventAttr, RecordCallbacksNeverGetAnEventWithoutItsRecord) {
    qmxtest::resetLogging();
    struct Case {
        const char* name;
        qmx_event_t event;
        // Installs the callback through the exported setter of its kind, so the test covers the
        // path an application uses.
        std::function<int(qmx_event_attr_t)> set;
    };
    const Case cases[] = {
        {"location", QMX_EVENT_LOCATION_CHANGED,
         [](qmx_event_attr_t a) { return qmx_event_attr_location_handler_set(a, &onRecord<qmx_location_t>); }},
        {"neighbour", QMX_EVENT_NGHBR_ARRIVED,
         [](qmx_event_attr_t a) { return qmx_event_attr_nghbr_handler_set(a, &onRecord<qmx_nghbr_t>); }},
        {"monitoring report", QMX_EVENT_VM_REPORT_READY,
         [](qmx_event_attr_t a) { return qmx_event_attr_vm_report_handler_set(a, &onRecord<qmx_vm_report_info_t>); }},
        {"Pathmark report", QMX_EVENT_PZ_REPORT_READY,
         [](qmx_event_attr_t a) { return qmx_event_attr_pz_report_handler_set(a, &onRecord<qmx_pz_report_info_t>); }},
        {"Pathmark status", QMX_EVENT_PZ_FAILED,
         [](qmx_event_attr_t a) { return qmx_event_attr_pz_status_handler_set(a, &onRecord<qmx_pz_statusevent_t>); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qmx_event_attr_t attr = nullptr;
        ASSERT_EQ(0, qmx_event_attr_create(&attr));
        ASSERT_EQ(0, c.set(attr));
        recordCalls = 0;
        // The zeroed notification has a null payload pointer, which is the case to be dropped.
        qmx_event_notification_t n{};
        n.event = c.event;
        attr->callHandler(n);
        EXPECT_EQ(0, recordCalls.load());
        const QString dropped = QStringLiteral("Received event 0x%1 without its payload: dropped");
        // The log message carries the event in hexadecimal without leading zeros, so the expected
        // text is built the same way.
        EXPECT_TRUE(logged(dropped.arg(quint32(c.event), 0, 16)));
        // The callback only looks at the pointer: zeroed storage stands for any record.
        alignas(8) unsigned char record[512] = {};
        // The payload pointers share their storage, so setting the handle pointer also sets the
        // record pointer that the handler reads.
        n.u.handle = reinterpret_cast<uint64_t*>(record);
        attr->callHandler(n);
        EXPECT_EQ(1, recordCalls.load());
        qmx_event_attr_free(attr);
    }
}

// Six events meet the default bound of five: event 1, the oldest, is dropped and 2 to 6 stay in
// order. One dispatch delivers what is queued, so the next one with a zero wait times out.
TEST_F(ClientEvents, PullKeepsTheLastFiveInOrder) {
    service({"0xfd01=0,events=6"});
    ASSERT_EQ(0, init());
    EXPECT_EQ(QMX_ERR_INVALID_SEQUENCE, qmx_event_dispatch());  // disabled
    _attr->setSubscription(new Recorder, QMX_EVENT_FLOW_DESTROYED);
    ASSERT_EQ(0, qmx_event_enable(_attr));
    sync();
    EXPECT_EQ(0, qmx_event_timeddispatch(0));
    EXPECT_EQ((std::vector<uint64_t>{2, 3, 4, 5, 6}), delivered);
    EXPECT_EQ(QMX_ERR_TIMEOUT, qmx_event_timeddispatch(0));
    // The service's own output confirms which session and events it was asked for, independent of
    // what the client believes.
    EXPECT_TRUE(serviceOutput().contains("subscribe session " +
                                         QByteArray::number(qmx::QmxClient::get()->getClientSession().getId()) +
                                         " events [QMX_EVENT_FLOW_DESTROYED]"));
}

// A bound of 0 keeps nothing, so the dispatch times out. Bounds from 0x80000000 upwards would be
// negative as signed 32-bit numbers; here they must simply be large and keep all three events.
TEST_F(ClientEvents, QueueBoundIsUnsigned) {
    struct Case {
        uint32_t bound;
        size_t kept;
    } cases[] = {{0, 0}, {1, 1}, {0x80000000u, 3}, {0xFFFFFFFFu, 3}};
    service({"0xfd01=0,events=3"});
    ASSERT_EQ(0, init());
    for (const Case& c : cases) {
        delivered.clear();
        _attr->setSubscription(new Recorder, QMX_EVENT_FLOW_DESTROYED);
        _attr->setMaxEvents(c.bound);
        // The rounds enable again without disabling first, which is allowed and puts the new bound
        // into effect.
        ASSERT_EQ(0, qmx_event_enable(_attr));
        sync();
        EXPECT_EQ(c.kept ? 0 : QMX_ERR_TIMEOUT, qmx_event_timeddispatch(0)) << c.bound;
        EXPECT_EQ(c.kept, delivered.size()) << c.bound;
    }
}

// The handler runs three times and its nested dispatch is refused each time with -15, yet the
// outer dispatch still delivers 1, 2 and 3 and returns success.
TEST_F(ClientEvents, DispatchFromAHandlerIsRefusedWhileTheOuterGoesOn) {
    service({"0xfd01=0,events=3"});
    ASSERT_EQ(0, init());
    _attr->setSubscription(new Recorder(true), QMX_EVENT_FLOW_DESTROYED);
    ASSERT_EQ(0, qmx_event_enable(_attr));
    sync();
    EXPECT_EQ(0, qmx_event_dispatch());
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), delivered);
    EXPECT_EQ((std::vector<int>{-15, -15, -15}), innerResults);
    EXPECT_TRUE(logged("Cannot dispatch events from within an event handler or from two threads at the same time"));
}

// With a notify handler, push mode only announces events; the application fetches them one at a
// time. After three events and three dispatches, a fourth is a sequence error, and the timed form
// is refused in this mode even while events are waiting.
TEST_F(ClientEvents, PushWithNotificationNeedsOneDispatchPerEvent) {
    service({"0xfd01=0,events=3"});
    ASSERT_EQ(0, init());
    qmx_event_attr_dispatch_mode_set(_attr, QMX_EVENT_DISPATCH_PUSH);
    qmx_event_attr_notify_handler_set(_attr, &onNotify);
    _attr->setSubscription(new Recorder, QMX_EVENT_FLOW_DESTROYED);
    ASSERT_EQ(0, qmx_event_enable(_attr));
    sync();
    EXPECT_EQ(3, notifies.load());
    EXPECT_EQ(QMX_ERR_INVALID_SEQUENCE, qmx_event_timeddispatch(10));
    for (size_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(0, qmx_event_dispatch());
        EXPECT_EQ(i, delivered.size());
    }
    EXPECT_EQ(QMX_ERR_INVALID_SEQUENCE, qmx_event_dispatch());
}

// Without a notify handler push mode delivers by itself, so an explicit dispatch is refused and
// logged.
TEST_F(ClientEvents, PushDeliversOnTheEventLoopThread) {
    service({"0xfd01=0,events=2"});
    ASSERT_EQ(0, init());
    qmx_event_attr_dispatch_mode_set(_attr, QMX_EVENT_DISPATCH_PUSH);
    _attr->setSubscription(new Recorder, QMX_EVENT_FLOW_DESTROYED);
    ASSERT_EQ(0, qmx_event_enable(_attr));
    EXPECT_EQ(QMX_ERR_INVALID_SEQUENCE, qmx_event_dispatch());
    EXPECT_TRUE(logged("Cannot call qmx_event_dispatch in PUSH mode"));
    // Both events handed over (an event still on the way when qmx_exit starts
    // is dropped); shutdown lets their pending deliveries run before it disables events.
    sync();
    EXPECT_EQ(0, qmx_exit());
    // Reading the vector is in order here because qmx_exit has returned and no delivery is running
    // any more.
    EXPECT_EQ((std::vector<uint64_t>{1, 2}), delivered);
}

// Enabling a second time must first cancel the old subscription, otherwise the service would hold
// two.
TEST_F(ClientEvents, EnableTwiceUnsubscribesFirst) {
    const QString rec = dorseltest::tempPath("enable-twice.rec");
    QFile::remove(rec);
    service({"--record", rec});
    ASSERT_EQ(0, init());
    _attr->setSubscription(new Recorder, QMX_EVENT_FLOW_DESTROYED);
    ASSERT_EQ(0, qmx_event_enable(_attr));
    ASSERT_EQ(0, qmx_event_enable(_attr));
    QFile f(rec);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QList<QByteArray> fids;
    // Only lines that begin with fd0 are kept, cut to the four digits of the function id; other
    // calls in the recording do not disturb the comparison.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("fd0")) fids << line.left(4);
    // fd01 subscribes and fd02 unsubscribes: the second enable adds the pair fd02, fd01 after the
    // first fd01.
    EXPECT_EQ((QList<QByteArray>{"fd08", "fd01", "fd02", "fd01"}), fids);
}

// The event carries the id of another session. It is logged as an error and never queued, so the
// dispatch finds nothing and times out.
TEST_F(ClientEvents, ForeignSessionIsDropped) {
    service({"0xfd01=0,events=1,foreign"});
    ASSERT_EQ(0, init());
    _attr->setSubscription(new Recorder, QMX_EVENT_FLOW_DESTROYED);
    ASSERT_EQ(0, qmx_event_enable(_attr));
    sync();
    EXPECT_TRUE(logged(QStringLiteral("Error unmarshalling event: ") + qmx_get_strerror(-3)));
    EXPECT_EQ(QMX_ERR_TIMEOUT, qmx_event_timeddispatch(0));
    EXPECT_TRUE(delivered.empty());
}

// The loss of the service reaches the application differently in each mode, but the handler runs
// exactly once. Every round starts its own service and client, since stopping the service ends the
// connection for good.
TEST_F(ClientEvents, DaemonGoneInEveryMode) {
    struct Case {
        const char* mode;
        bool push;
        bool notify;
    } cases[] = {{"pull", false, false}, {"push", true, false}, {"notify", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        gone = 0;
        notifies = 0;
        service({});
        ASSERT_EQ(0, init());
        qmx_event_attr_dispatch_mode_set(_attr, c.push ? QMX_EVENT_DISPATCH_PUSH : QMX_EVENT_DISPATCH_PULL);
        qmx_event_attr_notify_handler_set(_attr, c.notify ? &onNotify : nullptr);
        ASSERT_EQ(0, qmx_event_enable(_attr));
        stopService();
        if (!c.push) {
            // In pull mode the dispatch itself runs the handler and reports the abort.
            EXPECT_EQ(QMX_ERR_OPERATION_ABORTED, qmx_event_dispatch());
            EXPECT_EQ(1, gone.load());
            EXPECT_EQ(QMX_ERR_OPERATION_ABORTED, qmx_event_timeddispatch(-1));  // no wait after an abort
        } else if (!c.notify) {
            // In push mode the handler runs without any call from the test, at a time the test
            // cannot know, hence the polling.
            EXPECT_TRUE(waitFor([] { return gone.load() == 1; }));
        } else {
            // With notification the loss is first announced like an ordinary event. The handler
            // waits for the dispatch, which returns 0 here and not the abort code of pull mode.
            EXPECT_TRUE(waitFor([] { return notifies.load() == 1; }));
            EXPECT_EQ(0, gone.load());
            EXPECT_EQ(0, qmx_event_dispatch());
            EXPECT_EQ(1, gone.load());
        }
        EXPECT_TRUE(logged("Lost connection with the QMX service"));
        EXPECT_EQ(0, qmx_exit());
        // The old service object is dropped before the next round starts a new one.
        _service.reset();
    }
}

// The service closes the connection while a call is waiting. The bound of 2000 ms lies well below
// the 5000 passed to init, so a call that sat out such a long wait would fail the test.
TEST_F(ClientEvents, CloseMidCallEndsItAtOnce) {
    service({"0x0301=0,close"});
    ASSERT_EQ(0, init(5000));
    ASSERT_EQ(0, qmx_event_enable(_attr));
    QElapsedTimer t;
    t.start();
    qmx_version_t v;
    EXPECT_EQ(QMX_ERR_CONNECTION_LOST, qmx_get_srv_version(&v));
    EXPECT_LT(t.elapsed(), 2000);
    // The lost connection also ends event dispatch, and the handler has run once by the time this
    // returns.
    EXPECT_EQ(QMX_ERR_OPERATION_ABORTED, qmx_event_timeddispatch(1000));
    EXPECT_EQ(1, gone.load());
}

// Without a handler the loss is still reported through the return code of the dispatch; only the
// callback is missing, and the log says so.
TEST_F(ClientEvents, RemovedDaemonGoneHandlerDeliversNothing) {
    service({});
    ASSERT_EQ(0, init());
    qmx_event_attr_daemon_gone_handler_set(_attr, nullptr);
    ASSERT_EQ(0, qmx_event_enable(_attr));
    stopService();
    EXPECT_EQ(QMX_ERR_OPERATION_ABORTED, qmx_event_dispatch());
    EXPECT_EQ(0, gone.load());
    EXPECT_TRUE(logged("Event QMX_EVENT_DAEMON_GONE not subscribed"));
}

// Frames as the service writes them: a 24-bit length, then the body.
QByteArray frameOf(const QByteArray& body) {
    const int n = body.size();
    // The length goes out with its highest byte first and does not count its own three bytes: a
    // body of 300 bytes starts with 00 01 2C.
    return QByteArray(1, char(n >> 16)) + char(n >> 8) + char(n) + body;
}

// The payload is encoded first because the header has to state its size. The notification is taken
// by value since the writer needs a modifiable one.
QByteArray eventFrame(quint32 session, qmx_event_notification_t n) {
    qmx::CppXdrWriter w;
    w.handle(nullptr, n);
    const QByteArray payload = w.getOutput();
    return frameOf(qmx::RpcMsgHeader::createEvent(session, payload.size()).write() + payload);
}

QByteArray flowFrame(quint32 session, uint64_t handle) {
    qmx_event_notification_t n{};
    n.event = QMX_EVENT_FLOW_DESTROYED;
    // Points to the parameter, which is enough because eventFrame encodes the event before this
    // function returns.
    n.u.handle = &handle;
    return eventFrame(session, n);
}

// The frames of one socket read reach the client together: its events are
// queued in order around answers and unreadable frames, bounded, foreign ones
// dropped, and a lost service among them still ends the dispatch with -14.
TEST_F(ClientEvents, OneReadKeepsOrderAndBoundAroundOtherFrames) {
    service({});
    ASSERT_EQ(0, init());
    _attr->setSubscription(new Recorder, QMX_EVENT_FLOW_DESTROYED);
    const quint32 me = qmx::QmxClient::get()->getClientSession().getId();
    // An answer to function 0x0301 with transaction id 0xFFF0, for which no call is waiting. The 4
    // is the size of the result code that forms its whole payload.
    QByteArray strayAnswer;
    qmx::RpcMsg::writeQmxErr(strayAnswer, 0);
    strayAnswer = frameOf(
        qmx::RpcMsgHeader::createAnswer(qmx::RpcMsgHeader::createQuery(0x0301, 0, 0xFFF0), 4).write() + strayAnswer);
    // The explicit length of 8, one byte for the escape and seven letters, leaves out the
    // terminating zero.
    const QByteArray unreadable = frameOf(QByteArray("\x32garbage", 8));
    qmx_event_notification_t lost{};
    lost.event = QMX_EVENT_DAEMON_GONE;
    // Eight events against a bound of five: 1 to 3 are dropped and 4 to 8 remain.
    QByteArray eightFlows;
    for (uint64_t h = 1; h <= 8; ++h) eightFlows += flowFrame(me, h);

    struct Case {
        const char* name;
        QByteArray read;
        uint32_t bound;
        std::vector<uint64_t> delivered;
        int gone;
        int result;
    } cases[] = {
        {"around an answer, an unreadable frame and a foreign event",
         flowFrame(me, 1) + flowFrame(me, 2) + strayAnswer + unreadable + flowFrame(me, 3) + flowFrame(me + 1000, 9) +
             flowFrame(me, 4),
         10, {1, 2, 3, 4}, 0, 0},
        {"more than the bound", eightFlows, 5, {4, 5, 6, 7, 8}, 0, 0},
        {"a lost service among them", flowFrame(me, 1) + eventFrame(me, lost) + flowFrame(me, 2), 10, {1, 2}, 1,
         QMX_ERR_OPERATION_ABORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        gone = 0;
        _attr->setMaxEvents(c.bound);
        // Enabling anew in each round applies the bound that was just set.
        ASSERT_EQ(0, qmx_event_enable(_attr));
        QSharedPointer<qmx::BaseRpc> rpc = qmx::Rpc::get();
        ASSERT_TRUE(rpc);
        quint32 used = 0;
        // The whole block is handed over in one call through Runner::call, which bypasses the
        // socket; a real one might split the bytes over several reads. The test continues only
        // after the call, as it needs the count in used.
        qmx::Runner::call([&] {
            used = rpc->framesReceived(reinterpret_cast<const unsigned char*>(c.read.constData()),
                                       quint32(c.read.size()));
        });
        // Stray, unreadable and foreign frames must be consumed too, or the frames behind them
        // would never be reached.
        EXPECT_EQ(quint32(c.read.size()), used);
        // In the last case the flow event behind the loss is still delivered, the handler runs
        // once, and only then does the dispatch report the abort.
        EXPECT_EQ(c.result, qmx_event_timeddispatch(0));
        EXPECT_EQ(c.delivered, delivered);
        EXPECT_EQ(c.gone, gone.load());
    }
    // Both messages come from the first case: the stray answer and the frames that could not be
    // taken as events for this session are logged, not silently skipped.
    EXPECT_TRUE(logged("RPC: received an un-expected reply to function 0x301"));
    EXPECT_TRUE(logged(QStringLiteral("Error unmarshalling event: ") + qmx_get_strerror(QMX_ERR_INVALID_PARAMETER)));
}

}  // namespace
