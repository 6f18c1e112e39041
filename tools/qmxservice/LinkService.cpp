// qmxservice --serve [--port N] [--local NAME] [--start-after MS] [--split] [--script FILE] [--rest PORT] [RULE...]
//   RULE = FID=RESULT[,payload=HEX][,delay=MS][,dup][,unexpected][,garbage][,close][,events=N][,ahead][,noanswer]
//   A query whose function id has no rule is answered with result 0 and its own payload,
//   except the client-life requests (ClientRequests.h). --refuse-version answers the
//   version check with -18; --record FILE appends every request's bytes to FILE;
//   the rule flag foreign sends the events with another client's session id,
//   ahead sends them before the answer instead of after it.
//   --split writes every frame in pieces of one or two bytes. --script FILE gives
//   the families (Families.h) their lines, one a line, before the first client;
//   lines on standard input are read the same way while the service runs.
//   --rest PORT serves GET of the REST paths over HTTP on 127.0.0.1 (RestService.h).
// qmxservice --call FID[,FID...]
//   Connects as a client does and calls each function once, printing results and events.
#include "LinkService.h"

#include "ClientRequests.h"
#include "Families.h"
#include "RestService.h"

#include "qmx/CppXdr.h"
#include "qmx/Events.h"
#include "qmx/FrameCutter.h"
#include "qmx/Rpc.h"
#include "qmx/RpcMsg.h"
#include "qmx/SocketIpc.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMap>
#include <QPointer>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

// What to do with one function id. The defaults describe a query without a rule: result 0, its own
// payload echoed, no delay and no extra frames.
struct Rule {
    int result = 0;
    QByteArray payload;
    bool echo = true;
    int delayMs = 0;
    bool dup = false;
    bool unexpected = false;
    bool garbage = false;
    bool close = false;
    bool noAnswer = false;
    int events = 0;
    bool foreign = false;  // events carry another client's session id
    bool ahead = false;    // events go before the answer
};

// Splits one RULE argument. "0x0302=-18,delay=50,dup" gives fid 0x0302, result -18, a 50 ms delay
// and a doubled answer. Base 0 lets both numbers be decimal or 0x hex. False means a missing or
// empty id, a result that is no number, or an unknown flag; the outputs may then be partly filled
// and must not be used.
bool parseRule(const QString& text, quint16& fid, Rule& rule) {
    const int eq = text.indexOf('=');
    if (eq <= 0) return false;
    bool ok = false;
    fid = static_cast<quint16>(text.left(eq).toUInt(&ok, 0));
    if (!ok) return false;
    const QStringList parts = text.mid(eq + 1).split(',');
    rule.result = parts.value(0).toInt(&ok, 0);
    if (!ok) return false;
    for (int i = 1; i < parts.size(); ++i) {
        const QString& p = parts[i];
        if (p.startsWith("payload=")) {
            rule.payload = QByteArray::fromHex(p.mid(8).toLatin1());
            // A given payload replaces the echo even when it is empty, so "payload=" yields an
            // answer with the result alone.
            rule.echo = false;
        } else if (p.startsWith("delay=")) {
            rule.delayMs = p.mid(6).toInt();
        } else if (p.startsWith("events=")) {
            rule.events = p.mid(7).toInt();
        } else if (p == "dup") {
            rule.dup = true;
        } else if (p == "unexpected") {
            rule.unexpected = true;
        } else if (p == "garbage") {
            rule.garbage = true;
        } else if (p == "close") {
            rule.close = true;
        } else if (p == "foreign") {
            rule.foreign = true;
        } else if (p == "ahead") {
            rule.ahead = true;
        } else if (p == "noanswer") {
            rule.noAnswer = true;
        } else {
            return false;
        }
    }
    return true;
}

// A body the 24-bit length cannot carry has no frame: empty, and the caller
// sends something else or nothing.
QByteArray frameOf(const QByteArray& body) {
    if (static_cast<quint64>(body.size()) > qmx::maxFrameBody) {
        std::printf("qmxservice: a body of %lld bytes is too big for a frame\n", static_cast<long long>(body.size()));
        std::fflush(stdout);
        return QByteArray();
    }
    const quint32 n = static_cast<quint32>(body.size());
    QByteArray f;
    // The length goes out as three bytes, highest first: a body of 300 bytes starts with 00 01 2C.
    // It counts the body only, not these three bytes.
    f.append(static_cast<char>(n >> 16)).append(static_cast<char>(n >> 8)).append(static_cast<char>(n));
    return f + body;
}

// Builds a flow-destroyed event without looking at subscriptions; handle uses it for clients that
// have no session id yet. The local h must outlive the writer call because the notification holds
// its address.
QByteArray eventBody(quint32 session, quint64 handle) {
    qmx_event_notification_t n{};
    n.event = QMX_EVENT_FLOW_DESTROYED;
    uint64_t h = handle;
    n.u.handle = &h;
    qmx::CppXdrWriter writer;
    writer.handle(nullptr, n);
    const QByteArray payload = writer.getOutput();
    return qmx::RpcMsgHeader::createEvent(session, payload.size()).write() + payload;
}

// Serves all connections from one thread. Buffer, order and client state are keyed by the device
// pointer: adopt sets up the first two, the client state appears on first use, and forget drops
// all three. Bytes go from onRead through cutFrames to handle, which works out the answer and
// passes it to write.
class Service : public QObject, public ServiceLink {
public:
    Service(QMap<quint16, Rule> rules, bool split) : _rules(std::move(rules)), _split(split) {}

    QList<QIODevice*> connections() const override { return _order; }  // in the order they came
    // Looking up a device that has no entry creates one with default state, so a caller always
    // gets a usable reference.
    ClientState& client(QIODevice* io) override { return _clients[io]; }
    bool sendEvent(QIODevice* to, const qmx_event_notification_t& n) override {
        const ClientState& st = _clients[to];
        // Nothing is encoded or sent unless the client subscribed to the event and the device is
        // still open; the false return tells the family so.
        if (!isSubscribed(st, n.event) || !to->isOpen()) return false;
        qmx::CppXdrWriter writer;
        writer.handle(nullptr, const_cast<qmx_event_notification_t&>(n));
        const QByteArray payload = writer.getOutput();
        // The frame goes through write, so events are cut into pieces too when --split is on.
        write(to, frameOf(qmx::RpcMsgHeader::createEvent(st.sessionId, payload.size()).write() + payload));
        return true;
    }
    void say(const QString& text) override {
        std::printf("qmxservice: %s\n", qPrintable(text));
        std::fflush(stdout);
    }
    // A script line for the families; false when none takes it.
    bool scriptLine(const QString& line) {
        const QStringList words = line.split(' ', Qt::SkipEmptyParts);
        // Blank lines and lines starting with # count as taken, so they raise no complaint.
        if (words.isEmpty() || words[0].startsWith('#')) return true;
        // Families are asked in the order they registered, and the first to return true ends the
        // search.
        for (const Family& f : families())
            if (f.script && f.script(words, *this)) return true;
        say("unknown script line: " + line);
        return false;
    }
    bool refuseVersion = false;
    QString recordFile;

    void adopt(QIODevice* io) {
        _buffers[io] = QByteArray();
        _order.append(io);
        QObject::connect(io, &QIODevice::readyRead, this, [this, io] { onRead(io); });
        // QIODevice has no disconnected signal, so each socket type is connected separately; both
        // lead to forget.
        if (auto* t = qobject_cast<QTcpSocket*>(io))
            QObject::connect(t, &QTcpSocket::disconnected, this, [this, io] { forget(io); });
        if (auto* l = qobject_cast<QLocalSocket*>(io))
            QObject::connect(l, &QLocalSocket::disconnected, this, [this, io] { forget(io); });
        std::printf("qmxservice: client connected\n");
        std::fflush(stdout);
    }

private:
    void forget(QIODevice* io) {
        // The families hear of it first, while connections() still lists the device and client()
        // still returns its state. After the removals below, a call to client() would create an
        // empty entry again.
        for (const Family& f : families())
            if (f.closed) f.closed(io, *this);
        _buffers.remove(io);
        _order.removeAll(io);
        _clients.remove(io);
        // Deletion is deferred because this runs inside a signal of the very device being dropped.
        io->deleteLater();
    }

    void write(QIODevice* io, const QByteArray& bytes) {
        if (!_split) {
            io->write(bytes);
            return;
        }
        // One or two bytes a write, each flushed on its own, so that the client
        // sees the frame in many pieces.
        int i = 0, step = 1;
        while (i < bytes.size()) {
            const int n = qMin(step, bytes.size() - i);
            io->write(bytes.constData() + i, n);
            if (auto* t = qobject_cast<QAbstractSocket*>(io)) t->flush();
            if (auto* l = qobject_cast<QLocalSocket*>(io)) l->flush();
            // The pause keeps the pieces from merging into one read at the other end. It blocks
            // the whole service: a 1500-byte frame takes 1000 pieces and so at least 300 ms.
            QThread::usleep(300);
            i += n;
            // Switches between 1 and 2, so five bytes leave as 1, 2, 1 and 1.
            step = 3 - step;
        }
    }

    // A read may end in the middle of a frame or carry several. Whole frames are cut out and the
    // remainder waits in the buffer for the next read.
    void onRead(QIODevice* io) {
        QByteArray& buf = _buffers[io];
        buf += io->readAll();
        QList<QByteArray> bodies;
        // The bodies are copied because the bytes they point into are removed before they are
        // handled. Handling comes last since it may close the device, and forget then removes the
        // buffer that buf refers to.
        const quint32 used = qmx::cutFrames(reinterpret_cast<const unsigned char*>(buf.constData()),
                                            static_cast<quint32>(buf.size()),
                                            [&bodies](const unsigned char* b, uint32_t n) {
                                                bodies << QByteArray(reinterpret_cast<const char*>(b), int(n));
                                            });
        buf.remove(0, int(used));
        for (const QByteArray& body : bodies) handle(io, body);
    }

    // Order matters here: the request is recorded and the client state updated first, then a rule
    // may override the answer, and only then are the frames put together and sent, at once or
    // after the delay.
    void handle(QIODevice* io, const QByteArray& body) {
        std::unique_ptr<qmx::RpcMsg> q(
            qmx::RpcMsg::fromBody(reinterpret_cast<const unsigned char*>(body.constData()), quint32(body.size())));
        // Such a body gets no answer, and it is neither recorded nor shown to the families.
        if (!q->isValid() || !q->isQuery()) {
            std::printf("qmxservice: dropped a body that is no query\n");
            std::fflush(stdout);
            return;
        }
        const Rule rule = _rules.value(q->getFunctionId(), Rule());
        const quint16 fid = q->getFunctionId();
        std::printf("qmxservice: query function 0x%x transaction %u payload %u bytes\n", fid, q->getTransactionId(),
                    q->getLength());
        std::fflush(stdout);
        recordRequest(recordFile, *q);
        ClientState& client = _clients[io];
        int clientResult = 0;
        QByteArray clientAnswer;
        // The known requests keep their state even when a rule answers them.
        bool known = answerClientRequest(*q, client, refuseVersion, clientResult, clientAnswer);
        try {
            // Stops at the first family that knows the id, and is skipped entirely when
            // answerClientRequest has taken the query.
            for (int i = 0; !known && i < families().size(); ++i)
                known = families()[i].answer(*q, io, *this, clientResult, clientAnswer);
        } catch (const std::exception& e) {
            // An answer that does not encode is refused, not the end of the service.
            std::printf("qmxservice: the answer to function 0x%x does not encode: %s\n", fid, e.what());
            std::fflush(stdout);
            known = true;
            clientResult = QMX_ERR_FAILED;
            clientAnswer.clear();
        }
        // From here on known means that the computed answer is to be used. With a rule for 0xfd01
        // the subscription has still been stored above, but the client receives the rule's result.
        known = known && !_rules.contains(fid);
        // The query has already been printed, recorded and applied to the state; the client just
        // sees the connection end without an answer.
        if (rule.close) {
            io->close();
            return;
        }
        QByteArray answerPayload;
        // The result code always comes first in the payload, with the answer values, the echo or
        // the rule's bytes behind it.
        qmx::RpcMsg::writeQmxErr(answerPayload, known ? clientResult : rule.result);
        if (known)
            answerPayload.append(clientAnswer);
        else if (rule.echo)
            answerPayload.append(reinterpret_cast<const char*>(q->getPayload()), int(q->getLength()));
        else
            answerPayload.append(rule.payload);
        // The header carries the payload size, so it can only be made once the payload is
        // complete.
        const qmx::RpcMsgHeader answerHeader = q->createAnswer(answerPayload.size());
        QByteArray out;
        // The length is given because 23 counts the escaped byte and the 22 characters after it.
        // This frame precedes the answer, so the client has to get past it first.
        if (rule.garbage) out += frameOf(QByteArray("\x32garbage-body-of-no-use", 23));
        // Only a synchronous query gets an answer. The other rule flags still work for the rest,
        // so an asynchronous query can set off events or a stray frame.
        if (!rule.noAnswer && q->isSyncQuery()) {
            QByteArray answer = frameOf(answerHeader.write() + answerPayload);
            if (answer.isEmpty()) {
                // Too big to frame: the caller learns of it instead of waiting.
                QByteArray refused;
                qmx::RpcMsg::writeQmxErr(refused, QMX_ERR_FAILED);
                answer = frameOf(q->createAnswer(refused.size()).write() + refused);
            }
            out += answer;
            if (rule.dup) out += answer;
        }
        if (rule.unexpected) {
            // Reuses the real answer with two header bytes changed, which leaves the size field
            // correct for the same payload.
            QByteArray stray = answerHeader.write();
            stray[3] = char(0xFF);  // a transaction nobody waits for
            stray[4] = char(0xFE);
            out += frameOf(stray + answerPayload);
        }
        // Kept apart from out so that they can be placed on either side of everything else.
        QByteArray events;
        for (int i = 0; i < rule.events; ++i) {
            // Before a subscription there is no id to use, so the events carry session 1 and skip
            // the subscription check. events=3 sends handles 1, 2 and 3; the foreign flag has no
            // effect in this branch.
            if (client.sessionId == 0) {
                events += frameOf(eventBody(1, quint64(i + 1)));
                continue;
            }
            // Only what this client subscribed to, with its own session id.
            ClientState sender = client;
            // Changes the copy only, so session 7 becomes 1007 in these events while the stored
            // state keeps 7.
            if (rule.foreign) sender.sessionId += 1000;
            const QByteArray body = clientEventBody(sender, QMX_EVENT_FLOW_DESTROYED, quint64(i + 1));
            if (!body.isEmpty()) events += frameOf(body);
        }
        // The events then come before the garbage frame as well, not just before the answer.
        if (rule.ahead) out.prepend(events);
        else out += events;
        // The connection may be gone when a delayed send fires. The guard turns null once the
        // device is deleted, and the open check covers the time between closing and deletion.
        QPointer<QIODevice> guard(io);
        auto send = [this, guard, out] {
            if (guard && guard->isOpen()) write(guard, out);
        };
        // A delay holds back this reply only: a later query without one is answered first.
        if (rule.delayMs > 0) QTimer::singleShot(rule.delayMs, this, send);
        else send();
    }

    QMap<quint16, Rule> _rules;
    bool _split;
    QMap<QIODevice*, QByteArray> _buffers;
    QList<QIODevice*> _order;
    QMap<QIODevice*, ClientState> _clients;
};

}  // namespace

namespace {
// Families register from static objects in other source files, whose construction order is not
// fixed. A static inside the function is built on first use, so the list exists whichever
// registrar runs first.
QList<Family>& familyList() {
    static QList<Family> list;
    return list;
}
}  // namespace

void registerFamily(const Family& family) { familyList().append(family); }
const QList<Family>& families() { return familyList(); }

// Returns 2 for a bad argument or an unreadable script, 1 when a server cannot start, and
// otherwise the exit code of the event loop.
int serveLink(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int port = qmx::TcpIpc::getDefaultPort();
    QString local;
    int startAfter = 0;
    bool split = false;
    bool refuseVersion = false;
    QString record;
    QString script;
    // -1 means that no REST service was asked for, since 0 is an accepted value.
    int restPort = -1;
    QMap<quint16, Rule> rules;
    // Starts at 2 because the first argument is the mode itself.
    for (int i = 2; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == "--port" && i + 1 < argc) {
            port = QString(argv[++i]).toInt();
        } else if (a == "--local" && i + 1 < argc) {
            local = QString::fromLocal8Bit(argv[++i]);
        } else if (a == "--start-after" && i + 1 < argc) {
            startAfter = QString(argv[++i]).toInt();
        } else if (a == "--split") {
            split = true;
        } else if (a == "--refuse-version") {
            refuseVersion = true;
        } else if (a == "--record" && i + 1 < argc) {
            record = QString::fromLocal8Bit(argv[++i]);
        } else if (a == "--script" && i + 1 < argc) {
            script = QString::fromLocal8Bit(argv[++i]);
        } else if (a == "--rest" && i + 1 < argc) {
            bool ok = false;
            restPort = QString(argv[++i]).toInt(&ok);
            if (!ok || restPort < 0 || restPort > 65535) {
                std::fprintf(stderr, "qmxservice: bad REST port %s\n", argv[i]);
                return 2;
            }
        } else {
            // Whatever is not a complete option ends up here. A trailing --port without its value
            // has no '=', so it is reported as a bad rule.
            quint16 fid = 0;
            Rule rule;
            if (!parseRule(a, fid, rule)) {
                std::fprintf(stderr, "qmxservice: bad rule %s\n", argv[i]);
                return 2;
            }
            // When an id is given twice, the later rule replaces the earlier one whole; flags are
            // not merged.
            rules[fid] = rule;
        }
    }
    Service service(rules, split);
    service.refuseVersion = refuseVersion;
    service.recordFile = record;
    if (restPort >= 0 && !startRestService(static_cast<quint16>(restPort), service, &service)) return 1;
    if (!script.isEmpty()) {
        QFile f(script);
        if (!f.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "qmxservice: cannot read %s\n", qPrintable(script));
            return 2;
        }
        QTextStream in(&f);
        // The return value is ignored: an unknown line is printed by scriptLine and the start goes
        // on.
        for (QString line; in.readLineInto(&line);) service.scriptLine(line);
    }
    // Script lines while running, for tests and the main job.
    QSocketNotifier input(0, QSocketNotifier::Read);
    // Holds the start of a line whose end has not been read yet.
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &service, [&] {
        char buf[4096];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
            // At end of input the descriptor stays readable, so the notifier would otherwise fire
            // without pause. The service itself keeps running.
            input.setEnabled(false);
            return;
        }
        pending.append(buf, int(n));
        // Takes complete lines only: "a", "b" and an unfinished "c" in one read run a and b and
        // leave c for the next read.
        for (int nl; (nl = pending.indexOf('\n')) >= 0; pending.remove(0, nl + 1))
            service.scriptLine(QString::fromUtf8(pending.left(nl)));
    });
    QTcpServer tcp;
    QLocalServer pipe;
    // Captures the servers and settings by reference, which holds because these locals last until
    // app.exec() returns.
    auto listen = [&]() {
        const QHostAddress address = qmx::TcpIpc::getDefaultAddress(QStringLiteral("QMX_IPC_REMOTE_ADDRESS"));
        if (!tcp.listen(address, static_cast<quint16>(port))) {
            std::fprintf(stderr, "qmxservice: cannot listen on %s:%d: %s\n", qPrintable(address.toString()), port,
                         qPrintable(tcp.errorString()));
            QCoreApplication::exit(1);
            return;
        }
        QObject::connect(&tcp, &QTcpServer::newConnection, &service, [&] {
            while (QTcpSocket* s = tcp.nextPendingConnection()) service.adopt(s);
        });
        if (!local.isEmpty()) {
            const QString path = qmx::LocalIpc::socketPath(local);
            // A socket file left by a run that ended abruptly would make listen fail, so it is
            // removed first.
            QLocalServer::removeServer(path);
            // Limits the socket to the same user, and has to be set before listen to take effect.
            pipe.setSocketOptions(QLocalServer::UserAccessOption);
            if (!pipe.listen(path)) {
                std::fprintf(stderr, "qmxservice: cannot listen on %s\n", qPrintable(path));
                QCoreApplication::exit(1);
                return;
            }
            QObject::connect(&pipe, &QLocalServer::newConnection, &service, [&] {
                while (QLocalSocket* s = pipe.nextPendingConnection()) service.adopt(s);
            });
        }
        // Printed only after every requested listener is up, so whoever started the service can
        // wait for this line before connecting.
        std::printf("qmxservice: listening on %s port %d\n", qPrintable(address.toString()), port);
        std::fflush(stdout);
    };
    // Runs from the event loop even with a delay of 0. That is needed because
    // QCoreApplication::exit, which listen calls on failure, does nothing before exec has started.
    QTimer::singleShot(startAfter, &app, listen);
    return app.exec();
}

namespace {

// Prints the events that arrive while callLink makes its calls.
class CallClient : public qmx::BaseClientRpc {
public:
    using qmx::BaseClientRpc::BaseClientRpc;

protected:
    void onMessage(const qmx::RpcMsg& msg) override {
        // Zeroed so that the clean-up at the end works after a complete read as well as after one
        // that threw halfway.
        qmx_event_notification_t n{};
        try {
            qmx::CppXdrReader reader(
                QByteArray(reinterpret_cast<const char*>(msg.getPayload()), int(msg.getLength())), false);
            reader.handle(nullptr, n);
            std::printf("client: event %s for session %u\n", qmx::strevent(n.event), msg.getSessionId());
        } catch (const qmx::CppXdr::CppXdrError&) {
            std::printf("client: an event that does not decode\n");
        }
        qmx::CppXdrDtor dtor;
        dtor.handle(nullptr, n);
        std::fflush(stdout);
    }
};

}  // namespace

// Returns 2 without a function list, 1 when the connection failed or a call lost its link or timed
// out, and 0 otherwise. Other result codes are only printed.
int callLink(int argc, char** argv) {
    if (argc < 3) return 2;
    QCoreApplication app(argc, argv);
    // This function never runs app.exec(), and callSync blocks it, so the event loop needs a
    // thread of its own, started before the connection is made.
    qmx::MainEventLoop::startThread();
    auto* ipc = new qmx::ClientTcpIpc(qmx::SocketConfiguration::instance);
    qmx::BaseRpc* rpc = new CallClient(ipc);
    int r = qmx::Rpc::init(rpc, ipc);
    std::printf("client: connect %s\n", qmx_get_strerror(r));
    // A failed connect counts as one failure and skips the calls, but the shutdown steps below
    // still run.
    int failures = r == 0 ? 0 : 1;
    if (r == 0) {
        // The ids are called one after another in the order given, each without arguments.
        for (const QString& f : QString::fromLocal8Bit(argv[2]).split(',')) {
            bool ok = false;
            const quint16 fid = static_cast<quint16>(f.toUInt(&ok, 0));
            const int code = qmx::Rpc::get()->callSync(fid);
            std::printf("client: function 0x%x answered %d (%s)\n", fid, code, qmx_get_strerror(code));
            std::fflush(stdout);
            // A result the service chose is an answer; only a lost link is a failure here.
            if (code == QMX_ERR_CONNECTION_LOST || code == QMX_ERR_TIMEOUT) ++failures;
        }
        // Events the last answer announced arrive behind it on the same stream.
        QThread::msleep(100);
    }
    qmx::Rpc::shutdown();
    // An empty task: only its place matters, after the shutdown and before the loop thread is
    // stopped.
    struct Barrier : qmx::MainEventLoop::Runnable {
        void run() override {}
    } barrier;
    qmx::MainEventLoop::runInEventLoopThread(barrier);
    qmx::MainEventLoop::stopThread();
    return failures ? 1 : 0;
}
