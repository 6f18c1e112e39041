// The client link against the stand-in service (tools/qmxservice) and against
// an independent Python peer that checks the bytes on the wire.
#include "LinkTestApp.h"
#include "qmx/HappensBefore.h"
#include "qmx/Rpc.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSemaphore>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

class TestRpc : public qmx::BaseClientRpc {
public:
    using qmx::BaseClientRpc::BaseClientRpc;
    QList<quint32> sessions() {
        qmx::MutexLocker l(&_m);
        return _sessions;
    }
    QList<QByteArray> events() {
        qmx::MutexLocker l(&_m);
        return _events;
    }

protected:
    void onMessage(const qmx::RpcMsg& msg) override {
        qmx::MutexLocker l(&_m);
        _sessions << msg.getSessionId();
        _events << QByteArray(reinterpret_cast<const char*>(msg.getPayload()), int(msg.getLength()));
    }

private:
    QMutex _m;
    QList<quint32> _sessions;
    QList<QByteArray> _events;
};

struct Answer {
    int code;
    QByteArray payload;
};

// One call with a payload, in the order the client interface makes it.
Answer call(quint16 fid, const QByteArray& payload) {
    auto rpc = qmx::Rpc::get();
    quint16 tid = 0;
    int r = rpc->sendMsg(fid, payload, tid, qmx::BaseRpc::Sync);
    if (r < 0) return {r, {}};
    r = rpc->waitForReply(tid);
    if (r < 0) return {r, {}};
    std::unique_ptr<qmx::RpcMsg> reply(rpc->getReply(tid));
    return {reply->getRpcError(), QByteArray(reinterpret_cast<const char*>(reply->getPayload()), int(reply->getLength()))};
}

class ServiceLinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        linktest::app();
        qmx::MainEventLoop::startThread();
    }
    static void TearDownTestSuite() { qmx::MainEventLoop::stopThread(); }

    void SetUp() override {
        qmxtest::resetLogging();
        qunsetenv("QMX_IPC_CONN_TRIES");
        qunsetenv("QMX_IPC_PORT");
    }
    void TearDown() override {
        qmx::Rpc::shutdown();
        _rpc = nullptr;
        for (auto& p : _processes) {
            p->kill();
            p->waitForFinished(3000);
        }
    }

    QProcess* start(const QString& program, const QStringList& args, const QByteArray& ready) {
        _processes.emplace_back(new QProcess());
        QProcess* p = _processes.back().get();
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(program, args);
        EXPECT_TRUE(p->waitForStarted(30000));
        QByteArray seen;
        QElapsedTimer t;
        t.start();
        while (!ready.isEmpty() && !seen.contains(ready) && t.elapsed() < 60000) {
            p->waitForReadyRead(100);
            seen += p->readAllStandardOutput();
        }
        EXPECT_TRUE(ready.isEmpty() || seen.contains(ready)) << seen.constData();
        return p;
    }
    QProcess* service(const QStringList& args) { return start(QMXSERVICE_PATH, QStringList{"--serve"} + args, "listening"); }

    int connect() {
        auto* ipc = new qmx::ClientTcpIpc(qmx::SocketConfiguration::instance);
        _rpc = new TestRpc(ipc);
        qmx::BaseRpc* rpc = _rpc;
        return qmx::Rpc::init(rpc, ipc);
    }

    TestRpc* _rpc = nullptr;
    std::vector<std::unique_ptr<QProcess>> _processes;
};

bool waitFor(const std::function<bool()>& done, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QThread::msleep(5);
    return done();
}

}  // namespace

TEST_F(ServiceLinkTest, SplitFramesAreDeliveredOnce) {
    service({"--split", "0x20=0,payload=0102030405,events=3"});
    ASSERT_EQ(connect(), 0);
    const Answer a = call(0x20, "query-body");
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.payload.toHex(), QByteArray("0102030405"));
    ASSERT_TRUE(waitFor([&] { return _rpc->events().size() >= 3; }));
    QThread::msleep(100);
    EXPECT_EQ(_rpc->events().size(), 3);
    EXPECT_EQ(_rpc->sessions(), QList<quint32>({1, 1, 1}));
    EXPECT_EQ(qmxtest::CaptureBackend::messages().size(), 0) << qPrintable(qmxtest::CaptureBackend::messages().join('\n'));
}

// Events ahead of an answer on the stream reach the handler before the call
// returns, whichever thread reads them off the socket; an answer behind them
// and another call afterwards still come through.
TEST_F(ServiceLinkTest, EventsAheadOfAnAnswerAreDeliveredFirst) {
    service({"0x22=0,payload=aa,events=200,ahead", "0x23=0,payload=bb,events=1,ahead"});
    ASSERT_EQ(connect(), 0);
    for (int round = 1; round <= 3; ++round) {
        const Answer a = call(0x22, "x");
        EXPECT_EQ(a.code, 0);
        EXPECT_EQ(a.payload.toHex(), QByteArray("aa"));
        EXPECT_EQ(_rpc->events().size(), 200 * round);
    }
    const Answer b = call(0x23, "y");
    EXPECT_EQ(b.payload.toHex(), QByteArray("bb"));
    EXPECT_EQ(_rpc->events().size(), 601);
    EXPECT_EQ(qmxtest::CaptureBackend::messages().size(), 0) << qPrintable(qmxtest::CaptureBackend::messages().join('\n'));
}

TEST_F(ServiceLinkTest, TwoThreadsGetTheirOwnAnswers) {
    service({"0x30=0,delay=300", "0x31=5"});
    ASSERT_EQ(connect(), 0);
    Answer slow{}, fast{};
    // std::thread: its join is visible to ThreadSanitizer, QThread::wait is not.
    std::thread a([&] { slow = call(0x30, "from-a"); });
    QThread::msleep(20);
    std::thread b([&] { fast = call(0x31, "from-b"); });
    a.join();
    b.join();
    EXPECT_EQ(slow.code, 0);
    EXPECT_EQ(slow.payload, QByteArray("from-a"));
    EXPECT_EQ(fast.code, 5);
    EXPECT_EQ(fast.payload, QByteArray("from-b"));
}

// Calls from several threads at once, some with frames far larger than the
// socket's buffer (written partly by the caller, the rest by the event-loop
// thread): every frame reaches the service whole and every caller gets its own
// payload back.
TEST_F(ServiceLinkTest, LargeAndSmallFramesFromManyThreadsStayWhole) {
    service({"0x40=0", "0x41=0"});
    ASSERT_EQ(connect(), 0);
    // 24 MB each way through one service on a loaded machine: the reply time-out
    // bounds a fault only.
    qmx::Rpc::get()->setTimeoutMs(120000);
    const int threads = 4, calls = 4;
    std::vector<std::vector<Answer>> answers(threads);
    std::vector<std::thread> callers;
    auto payloadOf = [](int t, int c) {
        QByteArray p(t % 2 ? 3 * 1024 * 1024 + c : 100 + c, char('a' + t));
        p.replace(0, 8, QByteArray::number(t * 100 + c).rightJustified(8, '0'));
        return p;
    };
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([&, t] {
            for (int c = 0; c < calls; ++c) answers[t].push_back(call(t % 2 ? 0x40 : 0x41, payloadOf(t, c)));
        });
    for (auto& c : callers) c.join();
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(answers[t].size(), size_t(calls));
        for (int c = 0; c < calls; ++c) {
            EXPECT_EQ(answers[t][c].code, 0) << t << "/" << c;
            EXPECT_TRUE(answers[t][c].payload == payloadOf(t, c)) << t << "/" << c;
        }
    }
}

TEST_F(ServiceLinkTest, LateAnswerIsLoggedAndTheCallerTimesOut) {
    service({"0x40=0,delay=300"});
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(qmx::Rpc::get()->setTimeoutMs(100), 5000u);
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(qmx::Rpc::get()->callSync(0x40), -9);
    EXPECT_GE(t.elapsed(), 100);
    EXPECT_TRUE(linktest::logged("Timeout waiting for the RPC answer from the daemon"));
    EXPECT_TRUE(waitFor([] { return linktest::logged("RPC: received an un-expected reply to function 0x40"); }));
}

TEST_F(ServiceLinkTest, DuplicateStrayAndGarbageAnswersAreDropped) {
    service({"0x41=-20,dup,unexpected,garbage"});
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(qmx::Rpc::get()->callSync(0x41), -20);
    EXPECT_TRUE(waitFor([] { return linktest::logged("RPC: received an un-expected reply to function 0x41"); }));
    EXPECT_TRUE(linktest::logged("RPC: invalid version 3!=2"));
    EXPECT_TRUE(linktest::logged("RPC: failed to parse the header"));
    // The connection stays up after all of it.
    EXPECT_EQ(qmx::Rpc::get()->callSync(0x42), 0);
}

TEST_F(ServiceLinkTest, PeerCloseEndsEveryWaitAtOnce) {
    service({"0x50=0,delay=3000", "0x51=0,delay=3000", "0x52=0,close"});
    ASSERT_EQ(connect(), 0);
    int first = 0, second = 0;
    std::thread a([&] { first = qmx::Rpc::get()->callSync(0x50); });
    std::thread b([&] { second = qmx::Rpc::get()->callSync(0x51); });
    QThread::msleep(100);
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(qmx::Rpc::get()->callSync(0x52), -8);
    a.join();
    b.join();
    EXPECT_LT(t.elapsed(), 1000);
    EXPECT_EQ(first, -8);
    EXPECT_EQ(second, -8);
    EXPECT_EQ(qmx::Rpc::get()->getIpcError(), 0);
    EXPECT_EQ(qmx::Rpc::get()->callSync(0x53), -8);
    EXPECT_TRUE(linktest::logged("IPC: Trying to send to a closed socket"));
}

TEST_F(ServiceLinkTest, NoServiceGivesUpAfterTheTries) {
    qputenv("QMX_IPC_CONN_TRIES", "3");
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(connect(), -10);
    EXPECT_LT(t.elapsed(), 2000);
    EXPECT_TRUE(qmx::Rpc::get().isNull());
    EXPECT_EQ(linktest::countLogged("The daemon was not here, re-try later"), 2);
    EXPECT_TRUE(linktest::logged("Cannot contact the QMX daemon after 3 tries. IPC error -10"));
}

TEST_F(ServiceLinkTest, InvalidTriesFallBackToTen) {
    for (const char* v : {"0", "-2", "word"}) {
        qmxtest::CaptureBackend::take();
        qputenv("QMX_IPC_CONN_TRIES", v);
        service({});
        EXPECT_EQ(connect(), 0);
        EXPECT_TRUE(linktest::logged("Invalid value in environment variable QMX_IPC_CONN_TRIES using the default: 10"));
        qmx::Rpc::shutdown();
        _processes.back()->kill();
        _processes.back()->waitForFinished(3000);
    }
}

TEST_F(ServiceLinkTest, ServiceStartingLateIsReachedAndSecondInitRefused) {
    // Tries 200 ms apart: a loaded machine can take seconds to start the service.
    qputenv("QMX_IPC_CONN_TRIES", "300");
    start(QMXSERVICE_PATH, {"--serve", "--start-after", "700"}, QByteArray());
    ASSERT_EQ(connect(), 0);
    EXPECT_TRUE(linktest::logged("The daemon was not here, re-try later"));
    auto installed = qmx::Rpc::get();
    auto* ipc = new qmx::ClientTcpIpc(qmx::SocketConfiguration::instance);
    qmx::BaseRpc* second = new TestRpc(ipc);
    EXPECT_EQ(qmx::Rpc::init(second, ipc), -19);
    EXPECT_TRUE(linktest::logged("RPC client already initialized"));
    EXPECT_EQ(qmx::Rpc::get(), installed);
    EXPECT_EQ(installed->callSync(0x60), 0);
}

TEST_F(ServiceLinkTest, LocalSocketLink) {
    service({"--local", "qmx_link_test", "0x70=3"});
    auto* ipc = new qmx::ClientLocalIpc(QStringLiteral("\\\\.\\pipe\\qmx_link_test"));
    qmx::BaseRpc* rpc = new TestRpc(ipc);
    ASSERT_EQ(qmx::Rpc::init(rpc, ipc), 0);
    EXPECT_EQ(qmx::Rpc::get()->callSync(0x70), 3);
}

// The Python peer plays the service: it checks the query bytes the runtime
// writes and answers in one- and two-byte pieces, an event behind the answer.
TEST_F(ServiceLinkTest, IndependentPeerReadsOurQueries) {
    QProcess* peer = start("python3", {PEER_SCRIPT, "serve", "2754"}, "listening");
    ASSERT_EQ(connect(), 0);
    const Answer a = call(0x0102, "hello");
    EXPECT_EQ(a.code, -3);
    EXPECT_EQ(a.payload, QByteArray("olleh"));
    ASSERT_TRUE(waitFor([&] { return _rpc->events().size() == 1; }));
    EXPECT_EQ(_rpc->sessions(), QList<quint32>({0x01020304}));
    qmx::Rpc::shutdown();
    ASSERT_TRUE(peer->waitForFinished(60000));
    EXPECT_EQ(peer->exitCode(), 0) << peer->readAllStandardOutput().constData();
}

// The Python peer plays a client of the stand-in service and checks its answers and events.
TEST_F(ServiceLinkTest, IndependentPeerReadsTheServiceAnswers) {
    service({"0x0203=-9,payload=cafe,events=1"});
    QProcess* peer = start("python3", {PEER_SCRIPT, "client", "2754"}, QByteArray());
    ASSERT_TRUE(peer->waitForFinished(60000));
    EXPECT_EQ(peer->exitCode(), 0) << peer->readAllStandardOutput().constData();
}

// Sends queued from another thread and an IPC deleted before they ran: they are
// cancelled once and later run without touching the deleted IPC.
TEST_F(ServiceLinkTest, DeletingAnIpcCancelsQueuedSends) {
    auto* ipc = new qmx::ClientTcpIpc(qmx::SocketConfiguration::instance);
    QSemaphore posted;
    struct Deleter : qmx::MainEventLoop::Runnable {
        QSemaphore* posted;
        qmx::ClientTcpIpc* ipc;
        void run() override {
            posted->acquire();
            EXPECT_TRUE(ipc->deleteNow());
        }
    };
    auto* deleter = new Deleter;
    deleter->posted = &posted;
    deleter->ipc = ipc;
    qmx::MainEventLoop::runLater(deleter);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ipc->send(QByteArray(20, 'x')), 0);
    posted.release();
    struct Barrier : qmx::MainEventLoop::Runnable {
        void run() override {}
    } barrier;
    qmx::MainEventLoop::runInEventLoopThread(barrier);
    EXPECT_EQ(linktest::countLogged("IPC: canceling un-sent asynchronous messages"), 1);
}

namespace {

// What the endpoint below saw, kept outside it: read after it is gone.
std::atomic<int> teardownDelivered{0};
std::atomic<bool> teardownBegun{false};
std::atomic<bool> teardownDestroyed{false};
std::atomic<int> teardownLateCalls{0};

// Holds the first event of a read until its owner has begun destroying it, and
// then (when nothing waits for this delivery) until its destructor has run.
class TeardownRpc : public qmx::BaseClientRpc {
public:
    TeardownRpc(qmx::BaseIpc* ipc, bool detachFirst) : BaseClientRpc(ipc), _detachFirst(detachFirst) {}
    ~TeardownRpc() override {
        if (_detachFirst) detach();
        teardownDestroyed.store(true);
    }

protected:
    void onMessage(const qmx::RpcMsg& msg) override {
        if (teardownDestroyed.load()) ++teardownLateCalls;
        if (teardownDelivered.fetch_add(1) == 0) {
            waitFor([] { return teardownBegun.load(); }, 10000);
            waitFor([] { return teardownDestroyed.load(); }, 500);
        }
        _seen.push_back(msg.getSessionId());  // a member: ASan sees a write to a destroyed one
    }

private:
    bool _detachFirst;
    std::vector<quint32> _seen;
};

}  // namespace

// The caller woken by an answer destroys its endpoint at once while the rest of
// the same read, a burst of events, is still being delivered on the event-loop
// thread: no handler of the endpoint runs once its destructor has begun, whether
// the owner lets go of it or a derived destructor detaches it first.
TEST_F(ServiceLinkTest, EndpointDestroyedRightAfterAnAnswerGetsNoLaterEvents) {
    service({"0x40=0,payload=ab,events=200"});
    for (const bool byOwner : {true, false}) {
        SCOPED_TRACE(byOwner ? "the owner lets go" : "deleted directly");
        teardownDelivered = 0;
        teardownBegun = false;
        teardownDestroyed = false;
        teardownLateCalls = 0;
        auto* ipc = new qmx::ClientTcpIpc(qmx::SocketConfiguration::instance);
        auto* rpc = new TeardownRpc(ipc, !byOwner);
        if (byOwner) {
            qmx::BaseRpc* base = rpc;
            ASSERT_EQ(qmx::Rpc::init(base, ipc), 0);
        } else {
            ipc->connect(qmx::TcpIpc::getDefaultAddress(QString()), qmx::TcpIpc::getDefaultPort());
            ASSERT_TRUE(ipc->waitReady(5000));
        }
        quint16 tid = 0;
        ASSERT_EQ(rpc->sendMsg(0x40, "q", tid, qmx::BaseRpc::Sync), 0);
        ASSERT_EQ(rpc->waitForReply(tid), 0);
        delete rpc->getReply(tid);
        ASSERT_TRUE(waitFor([] { return teardownDelivered.load() > 0; }, 5000));
        teardownBegun = true;
        if (byOwner)
            qmx::Rpc::shutdown();
        else
            delete rpc;
        EXPECT_TRUE(teardownDestroyed.load());
        EXPECT_EQ(teardownLateCalls.load(), 0);
    }
}

namespace {

// Runs a call of its own from inside the first event's delivery, as an
// application's handler may, and records what it got.
class CallingRpc : public qmx::BaseClientRpc {
public:
    CallingRpc(qmx::BaseIpc* ipc, quint16 fid) : BaseClientRpc(ipc), _fid(fid) {}
    std::atomic<bool> done{false};
    Answer inner{};

protected:
    void onMessage(const qmx::RpcMsg&) override {
        if (_called) return;
        _called = true;
        inner = call(_fid, "inner");
        done.store(true);
    }

private:
    quint16 _fid;
    bool _called = false;
};

}  // namespace

// A call made on the event-loop thread while it delivers an event gets its
// answer at once; another thread's call on the same connection, waiting
// meanwhile, gets its own.
TEST_F(ServiceLinkTest, CallFromAnEventHandlerGetsItsAnswer) {
    service({"0x80=0,events=1", "0x82=0,delay=300"});
    auto* ipc = new qmx::ClientTcpIpc(qmx::SocketConfiguration::instance);
    auto* rpc = new CallingRpc(ipc, 0x81);
    qmx::BaseRpc* base = rpc;
    ASSERT_EQ(qmx::Rpc::init(base, ipc), 0);
    // Generous: only a fault waits this long.
    rpc->setTimeoutMs(20000);
    Answer other{};
    std::thread b([&] { other = call(0x82, "from-b"); });
    const Answer trigger = call(0x80, "go");
    EXPECT_EQ(trigger.code, 0);
    ASSERT_TRUE(waitFor([&] { return rpc->done.load(); }, 30000));
    b.join();
    EXPECT_EQ(rpc->inner.code, 0);
    EXPECT_EQ(rpc->inner.payload, QByteArray("inner"));
    EXPECT_EQ(other.code, 0);
    EXPECT_EQ(other.payload, QByteArray("from-b"));
    EXPECT_FALSE(linktest::logged("Timeout waiting for the RPC answer from the daemon"));
}

// A call on the event-loop thread that runs out of time ends alone: a call of
// another thread that began after it still gets its late answer, and callers
// still write and read the socket themselves afterwards.
TEST_F(ServiceLinkTest, ATimeOutOnTheEventLoopThreadFailsOnlyItsOwnCall) {
    QProcess* svc = service({"0x85=0,events=1", "0x83=0,noanswer", "0x84=0,delay=3000"});
    auto* ipc = new qmx::ClientTcpIpc(qmx::SocketConfiguration::instance);
    auto* rpc = new CallingRpc(ipc, 0x83);
    qmx::BaseRpc* base = rpc;
    ASSERT_EQ(qmx::Rpc::init(base, ipc), 0);
    // The handler's wait reads 1000 ms; the other caller, started once the
    // handler's query reached the service, reads a bound for faults only.
    rpc->setTimeoutMs(1000);
    EXPECT_EQ(call(0x85, "go").code, 0);
    QByteArray seen;
    QElapsedTimer t;
    t.start();
    while (!seen.contains("query function 0x83") && t.elapsed() < 20000) {
        svc->waitForReadyRead(100);
        seen += svc->readAllStandardOutput();
    }
    ASSERT_TRUE(seen.contains("query function 0x83")) << seen.constData();
    rpc->setTimeoutMs(30000);
    const Answer late = call(0x84, "late");
    EXPECT_EQ(late.code, 0);
    EXPECT_EQ(late.payload, QByteArray("late"));
    ASSERT_TRUE(waitFor([&] { return rpc->done.load(); }, 60000));
    EXPECT_EQ(rpc->inner.code, -9);
    EXPECT_TRUE(ipc->waitersCanRead());
    EXPECT_EQ(call(0x86, "after").payload, QByteArray("after"));
}

// An echo too big for a frame's 24-bit length is refused by the stand-in, not
// sent with its length cut: the link stays whole and the next call is answered.
TEST_F(ServiceLinkTest, StandInRefusesAnAnswerTooBigForAFrame) {
    service({});
    ASSERT_EQ(connect(), 0);
    qmx::Rpc::get()->setTimeoutMs(60000);  // a bound for faults: 16 MB each way
    const Answer big = call(0x90, QByteArray(16777199, 'x'));
    EXPECT_EQ(big.code, -1);
    EXPECT_TRUE(big.payload.isEmpty());
    const Answer next = call(0x91, "next");
    EXPECT_EQ(next.code, 0);
    EXPECT_EQ(next.payload, QByteArray("next"));
}
