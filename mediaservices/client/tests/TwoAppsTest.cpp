// Two applications, each a mediaclient process over the shipped library, meet
// through the stand-in service: one serves a type, the other requests it, is
// redirected, then terminated, and hears when the serving process is killed.
#include "ClientTestSupport.h"

#include <QProcessEnvironment>

using dorseltest::ServiceFixture;

namespace {

// Runs the mediaclient program as a child process, types command lines into it and searches what
// it prints. The test keeps two of them in step by waiting for the printed answer of one process
// before giving the next command to the other. Output is gathered only while said() is polling,
// and it is never dropped, so a text matches even if it was printed before the call.
class App {
public:
    App() {
        // setProcessEnvironment replaces the whole environment, so it starts from a copy of this
        // process's own. It has to be set before start().
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QMX_IPC_CONN_TRIES", "1");
        _p.setProcessEnvironment(env);
        // readAll() reads one channel only; merged, it also gets what the program writes to
        // standard error.
        _p.setProcessChannelMode(QProcess::MergedChannels);
        _p.start(MEDIACLIENT_PATH, QStringList{});
    }
    ~App() {
        _p.kill();
        _p.waitForFinished(3000);
    }
    bool started() { return _p.waitForStarted(30000); }
    void send(const QByteArray& line) {
        _p.write(line + "\n");
        // write() only queues the bytes; with no event loop running here, this wait is what moves
        // them into the pipe.
        _p.waitForBytesWritten(1000);
    }
    // Waits for the text in the output seen so far.
    bool said(const QByteArray& text) {
        return dorseltest::waitFor(
            [&] {
                // Also stands in for the event loop: it takes new bytes from the pipe, or gives up
                // after 20 ms so that waitFor can check its limit.
                _p.waitForReadyRead(20);
                _seen += _p.readAll();
                return _seen.contains(text);
            },
            10000);
    }
    void kill() {
        _p.kill();
        _p.waitForFinished(3000);
    }
    const QByteArray& output() const { return _seen; }

private:
    QProcess _p;
    QByteArray _seen;
};

class TwoApps : public ServiceFixture {};

TEST_F(TwoApps, RequestRedirectTerminateAndALostServer) {
    service({});
    App server, client;
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(client.started());
    server.send("init");
    server.send("reg serve printing");
    server.send("reg events push");
    // The server must have its events enabled before the client sends its request, or the request
    // event below could be missed.
    ASSERT_TRUE(server.said("qmx_event_enable = 0")) << server.output().constData();
    client.send("init");
    client.send("reg events push");
    ASSERT_TRUE(client.said("qmx_event_enable = 0")) << client.output().constData();
    client.send("reg request printing 127.0.0.1:7000 data=hello");
    ASSERT_TRUE(client.said("request handle 1")) << client.output().constData();
    // The same request is handle 1 at the client and 1000 at the server; the 5 bytes are "hello".
    ASSERT_TRUE(server.said("event QMX_EVENT_SR_REG_REQUEST handle 1000 type printing error 0 neighbours 0 "
                            "locations 0 data 5 bytes"))
        << server.output().constData();

    server.send("reg redirect 192.0.2.80:9000");
    ASSERT_TRUE(server.said("qmx_reg_respond = 0")) << server.output().constData();
    EXPECT_TRUE(client.said("event QMX_EVENT_SR_REG_RESPONSE handle 1 type 4 error 0 data 0 bytes redirects "
                            "192.0.2.80:9000"))
        << client.output().constData();
    server.send("reg terminate");
    ASSERT_TRUE(server.said("qmx_reg_terminate = 0")) << server.output().constData();
    EXPECT_TRUE(client.said("event QMX_EVENT_SR_REG_TERMINATION handle 1 type 2"))
        << client.output().constData();

    // A killed process cannot say goodbye, so the client can learn of the loss only from the
    // service. The event still carries handle 1, although that registration was terminated above.
    server.kill();
    EXPECT_TRUE(client.said("event QMX_EVENT_SR_SERVER_CONNECTION_LOST handle 1 error 0"))
        << client.output().constData();
    client.send("exit");
    EXPECT_TRUE(client.said("qmx_exit = 0")) << client.output().constData();
}

}  // namespace
