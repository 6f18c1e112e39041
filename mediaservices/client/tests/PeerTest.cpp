// The client against a peer written apart (Python, struct only), and the
// stand-in's record of our request bytes against vectors that peer computes.
#include "ClientTestSupport.h"

#include <atomic>

using dorseltest::logged;
using dorseltest::ServiceFixture;

namespace {

// A running total, not a count: a repeated or additional event would change the sum as well as a
// wrong handle would.
std::atomic<int> handles{0};
std::atomic<int> goneCalls{0};

// Adds up the handles of destroyed flows and ignores other events. The handle is a pointer in the
// notification and is tested before it is read.
class HandleSum : public EventHandler {
public:
    void handle(const qmx_event_notification_t& n, qmx_event_ctx) override {
        if (n.event == QMX_EVENT_FLOW_DESTROYED && n.u.handle) handles += int(*n.u.handle);
    }
};

void onGone(qmx_event_ctx) { ++goneCalls; }

// Runs the peer script to its end and returns what it printed. Errors go to the test's own output,
// so they cannot mix with the result. A timeout or a nonzero exit marks the test as failed, but
// the text is still returned.
QByteArray runPython(const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start("python3", QStringList{PEER_SCRIPT} + args);
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(0, p.exitCode());
    return p.readAllStandardOutput();
}

class Peer : public ServiceFixture {};

TEST_F(Peer, IndependentPeerRefusesThenDeliversThenGoes) {
    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start("python3", {PEER_SCRIPT, "serve", "2754"});
    ASSERT_TRUE(peer.waitForStarted(30000));
    // Connecting before the peer listens would fail, so its output is read until it says so. The
    // text is kept, since the closing checks search all of it.
    QByteArray seen;
    while (!seen.contains("listening") && peer.waitForReadyRead(30000)) seen += peer.readAllStandardOutput();
    ASSERT_TRUE(seen.contains("listening")) << seen.constData();

    qmx_client_attr_t attr{};
    // The peer turns the first attempt down. No client may be left behind, or the second attempt
    // would not start afresh.
    EXPECT_EQ(QMX_ERR_VERSION_MISMATCH, qmx_init2("peer", "1.0", &attr));
    EXPECT_EQ(nullptr, qmx::QmxClient::get());
    ASSERT_EQ(0, qmx_init2("peer", "1.0", &attr));

    qmx_event_attr_t events = nullptr;
    ASSERT_EQ(0, qmx_event_attr_create(&events));
    events->setSubscription(new HandleSum, QMX_EVENT_FLOW_DESTROYED);
    qmx_event_attr_daemon_gone_handler_set(events, &onGone);
    ASSERT_EQ(0, qmx_event_enable(events));
    // The event, then the close: the first dispatch may see both at once.
    int r = qmx_event_dispatch();
    // A second dispatch is made only if the first has not yet seen the close; r then holds the
    // result of the call that did.
    if (goneCalls.load() == 0) r = qmx_event_dispatch();
    EXPECT_EQ(QMX_ERR_OPERATION_ABORTED, r);
    EXPECT_EQ(77, handles.load());
    EXPECT_EQ(1, goneCalls.load());
    EXPECT_EQ(0, qmx_exit());
    qmx_event_attr_free(events);

    // The peer ends by itself, and its exit code and last line tell whether the requests it
    // received were as it expected.
    EXPECT_TRUE(peer.waitForFinished(60000));
    seen += peer.readAllStandardOutput();
    EXPECT_EQ(0, peer.exitCode()) << seen.constData();
    EXPECT_TRUE(seen.contains("all requests held")) << seen.constData();
}

TEST_F(Peer, RecordedRequestBytesEqualStructVectors) {
    const QString rec = dorseltest::tempPath("vectors.rec");
    // Removes what an earlier run may have left, so the file holds this run's requests only.
    QFile::remove(rec);
    service({"--record", rec});
    qmx_client_attr_t attr{};
    ASSERT_EQ(0, qmx_init2("vectors", "2.5", &attr));
    qmx_event_attr_t events = nullptr;
    ASSERT_EQ(0, qmx_event_attr_create(&events));
    events->setSubscription(new HandleSum, QMX_EVENT_THRESHOLD_TRIGGERED);
    ASSERT_EQ(0, qmx_event_enable(events));
    // Read before qmx_exit(), while the client still exists. The number differs from run to run,
    // so the script needs it to compute the same bytes.
    const quint32 session = qmx::QmxClient::get()->getClientSession().getId();
    EXPECT_EQ(0, qmx_exit());
    qmx_event_attr_free(events);

    QFile f(rec);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray recorded;
    // Keeps the three kinds of request that the script computes. Splitting removes the line ends,
    // so they are put back for the comparison.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("302 ") || line.startsWith("fd08 ") || line.startsWith("fd01 ")) recorded += line + "\n";
    const QByteArray expected = runPython(
        {"vectors", "vectors", "2.5", QString::number(session), QString::number(QMX_EVENT_THRESHOLD_TRIGGERED)});
    EXPECT_EQ(expected, recorded);
}

}  // namespace
