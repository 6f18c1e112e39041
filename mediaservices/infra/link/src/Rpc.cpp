/*
 * Sends RPC queries over an IPC link and brings each answer back to the caller that waits for it,
 * matched by transaction id. `sendMsg` opens a slot before sending, the receiving side files the
 * answer in it and wakes the caller, and `waitForReply` leaves the answer for `getReply` to
 * collect. `_mutex` guards the slots, the time-out and the last link error. The client IPC classes
 * below do their socket work on the event-loop thread. `Rpc` holds the one shared endpoint,
 * connects it with retries and takes it down.
 */
#include "qmx/Rpc.h"

#include "qmx/HappensBefore.h"
#include "qmx/DaemonRunner.h"
#include "qmx/FrameCutter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcessEnvironment>

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace qmx {

IpcListener::~IpcListener() = default;

quint32 IpcListener::framesReceived(const unsigned char* buffer, quint32 fill) {
    return cutFrames(buffer, fill, [this](const unsigned char* body, quint32 n) { messageReceived(body, n); });
}

namespace {

// A caller's private wake-up word: one sleeping thread per word, woken alone
// instead of every caller waking for every answer. A caller reading the link
// itself polls its bell instead, and never needs waking by its own hand.
RpcReplies::Wake settle(RpcReplies::Waiter* w) {
    RpcReplies::Wake k;
    // Called with the mutex held: it only notes whom to wake, so that the system call can follow
    // once the mutex is free.
    if (w->bell >= 0) {
        if (!pthread_equal(w->thread, pthread_self())) k.bell = w->bell;
        return k;
    }
    // Set before the wake: a caller that has looked but does not sleep yet finds the word no
    // longer 0, and its futex wait returns at once.
    w->word.store(1, std::memory_order_release);
    k.word = &w->word;
    return k;
}

void wake(RpcReplies::Waiter* w) { settle(w).ring(); }

// Sleeps while the word is 0, at most ms milliseconds.
void sleepOnWord(std::atomic<int>* word, quint64 ms) {
    // Splits the time for the kernel: 1500 ms become 1 s and 500000000 ns. The sleep may also end
    // early, so the caller looks again after it.
    timespec t;
    t.tv_sec = static_cast<time_t>(ms / 1000);
    t.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    ::syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, 0, &t, nullptr, 0);
}

}  // namespace

// ---- RpcReplies

void RpcReplies::Wake::ring() const {
    // The eventfd keeps its count, so a ring that comes before the reader polls is not lost.
    if (bell >= 0) ::eventfd_write(bell, 1);
    // The word lies on the waiter's stack and may be gone when this runs after unlocking. A
    // private futex wake uses the address only as a key and does not access the memory.
    if (word) ::syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

RpcReplies::~RpcReplies() {
    if (!_entries.empty()) log_error(QStringLiteral("Some RPC replies have not been processed"));
    // Slots without an answer hold null, which `delete` accepts.
    for (auto& e : _entries) delete e.second.msg;
}

// Must come before the query is sent: an answer without a slot is dropped as unexpected.
int RpcReplies::expectReply(quint16 tid) {
    if (_entries.count(tid)) {
        log_error(QStringLiteral("RPC: cannot expect a reply twice for the same transaction"));
        return -1;
    }
    _entries[tid] = Entry();
    return 0;
}

// Takes ownership of `msg`, which is stored or deleted. With `due` the wake-up is left to the
// caller, to be rung after unlocking; without it the waiter is woken here.
void RpcReplies::addReply(RpcMsg* msg, Wake* due) {
    auto it = _entries.find(msg->getTransactionId());
    if (it == _entries.end()) {
        log_error(QStringLiteral("RPC: received an un-expected reply to function 0x%1").arg(msg->getFunctionId(), 0, 16));
        delete msg;
    } else if (it->second.msg) {
        log_error(QStringLiteral("Received two replies for the same transaction of function 0x%1")
                      .arg(msg->getFunctionId(), 0, 16));
        delete msg;
    } else {
        it->second.msg = msg;
        // The answer came before its caller began to wait; the caller finds it at its first look.
        if (!it->second.waiter) return;
        if (due) *due = settle(it->second.waiter);
        else wake(it->second.waiter);
    }
}

bool RpcReplies::hasReply(quint16 tid) const {
    auto it = _entries.find(tid);
    return it != _entries.end() && it->second.msg;
}

// Closes the slot, so the id can be used again, and passes the answer to the caller. Null means
// either an unknown id or a slot still without an answer.
RpcMsg* RpcReplies::removeReply(quint16 tid) {
    auto it = _entries.find(tid);
    if (it == _entries.end()) return nullptr;
    RpcMsg* m = it->second.msg;
    _entries.erase(it);
    return m;
}

void RpcReplies::failAll(int code) {
    // Slots that already have an answer keep it, and a slot that failed earlier keeps its first
    // error.
    for (auto& e : _entries)
        if (!e.second.msg && !e.second.error) e.second.error = code;
    wakeAll();
}

void RpcReplies::setWaiter(quint16 tid, Waiter* waiter) {
    auto it = _entries.find(tid);
    // The slot only borrows the waiter: it must be reset to null before the waiter goes out of
    // scope.
    if (it != _entries.end()) it->second.waiter = waiter;
}

void RpcReplies::wakeAll() {
    for (auto& e : _entries)
        if (e.second.waiter) wake(e.second.waiter);
}

int RpcReplies::slotError(quint16 tid) const {
    auto it = _entries.find(tid);
    // An unknown id gives 0, the same as a slot without an error.
    return it == _entries.end() ? 0 : it->second.error;
}

// ---- BaseRpc

BaseRpc::BaseRpc(BaseIpc* ipc, quint64 timeoutMs) : _ipc(ipc), _timeoutMs(timeoutMs) {
    if (_ipc) _ipc->setIpcListener(this);
}

BaseRpc::~BaseRpc() {
    if (_bell >= 0) ::close(_bell);
}

quint64 BaseRpc::setTimeoutMs(quint64 ms) {
    MutexLocker lock(&_mutex);
    const quint64 old = _timeoutMs;
    // A wait that has already begun copied the old value and keeps it.
    _timeoutMs = ms;
    return old;
}

QString BaseRpc::toString() const { return _ipc ? _ipc->toString() : QString(); }

int BaseRpc::getIpcError() const {
    MutexLocker lock(&_mutex);
    return _ipcError;
}

void BaseRpc::resetIpcError() {
    MutexLocker lock(&_mutex);
    _ipcError = 0;
}

void BaseRpc::ipcError(int code, const QString&) {
    MutexLocker lock(&_mutex);
    _ipcError = code;
    // Every call in flight learns of the failure, not only the first to look.
    if (code < 0) _replies.failAll(code);
    // Needed for codes that are not negative, where no slot is failed: the waiters look again and
    // go on waiting if nothing has changed.
    _replies.wakeAll();
}

void BaseRpc::messageReceived(const unsigned char* body, quint32 length) {
    // Read in place first: only an answer outlives this call and needs its own copy.
    RpcMsg view(body, length, true);
    if (!view.isValid()) {
        log_error(view.errorMsg());
        return;
    }
    if (view.isReply()) {
        takeAnswer(body, length);
        return;
    }
    // Detaching stops the events only; answers have been filed above, so calls in flight can still
    // finish.
    if (!_detached.load()) onMessage(view);
}

void BaseRpc::takeAnswer(const unsigned char* body, quint32 length) {
    // The copy is made before the lock is taken and the wake-up rung after it is released, so the
    // woken caller does not run straight into a held mutex.
    RpcMsg* msg = RpcMsg::fromBody(body, length);
    RpcReplies::Wake wake;
    {
        MutexLocker lock(&_mutex);
        _replies.addReply(msg, &wake);
    }
    wake.ring();
}

quint32 BaseRpc::answersReceived(const unsigned char* buffer, quint32 fill) {
    RpcMsg view;
    return cutFramesWhile(buffer, fill, [this, &view](const unsigned char* body, quint32 n) {
        // Stops at the first frame that is unreadable or not an answer. This runs on a calling
        // thread, where events must not be delivered.
        if (!view.readView(body, n) || !view.isReply()) return false;
        takeAnswer(body, n);
        return true;
    });
}

quint32 BaseRpc::framesReceived(const unsigned char* buffer, quint32 fill) {
    // A burst of events is read into one view, one frame after another, without
    // building a message or passing through the generic hand-over per frame.
    RpcMsg view;
    return cutFrames(buffer, fill, [this, &view](const unsigned char* body, quint32 n) {
        if (view.readView(body, n) && !view.isReply()) {
            if (!_detached.load()) onMessage(view);
        } else {
            // Answers and unreadable frames take the general way, which files the former and logs
            // the latter.
            messageReceived(body, n);
        }
    });
}

int BaseRpc::sendMsg(quint16 functionId, const QByteArray& payload, quint16& tid, MessageType type) {
    // Stays 0 for messages that expect no answer, which is why the loop below never gives 0 to a
    // synchronous call.
    tid = 0;
    if (type == Sync) {
        do {
            // Only the low 16 bits of the counter count: 65535 gives 65535, 65536 gives 0 and is
            // skipped, 65537 gives 1.
            tid = static_cast<quint16>(_counter.fetchAndAddOrdered(1));
        } while (tid == 0);
        MutexLocker lock(&_mutex);
        // Checked under the same lock that opens the slot: `endCalls` either finds the slot and
        // fails it, or the call is refused here. No call can slip in between and wait for its
        // time-out.
        if (_endedWith) return _endedWith;
        // After the ids have wrapped round, an old call may still hold this one; the new call then
        // fails and leaves the other's slot alone.
        if (_replies.expectReply(tid) != 0) return -1;
    }
    int result = 0;
    if (static_cast<quint64>(payload.size()) > 0xFFFFEFu) {
        log_error(QStringLiteral("RPC: message too big: %1").arg(payload.size()));
        result = QMX_ERR_INVALID_PARAMETER;
    } else {
        // Header and payload in one block: one allocation per query.
        QByteArray body(RpcMsgHeader::headerSize + payload.size(), Qt::Uninitialized);
        // The block is not initialized: the header fills its first `headerSize` bytes and the
        // payload the rest.
        RpcMsgHeader::createQuery(functionId, payload.size(), tid).writeTo(body.data());
        if (!payload.isEmpty()) std::memcpy(body.data() + RpcMsgHeader::headerSize, payload.constData(), size_t(payload.size()));
        result = _ipc ? _ipc->send(body) : QMX_ERR_CONNECTION_LOST;
    }
    if (result != 0 && type == Sync) {
        MutexLocker lock(&_mutex);
        // Takes the slot back, since no caller will wait on it and its id would stay occupied.
        delete _replies.removeReply(tid);
    }
    return result;
}

void BaseRpc::endCalls(int code) {
    MutexLocker lock(&_mutex);
    // Stays set, so later synchronous calls are refused as well.
    _endedWith = code;
    _replies.failAll(code);
}

// Call with the mutex held. An error ends the wait first; an answer that is there ends it even
// when the time is up as well.
bool BaseRpc::haveToWait(quint16 tid, bool timedOut) const {
    if (_ipcError < 0) return false;
    if (_replies.slotError(tid)) return false;
    return !_replies.hasReply(tid) && !timedOut;
}

namespace {
bool isUnitTestApp() {
    // Worked out once, at the first call, and kept: the application object and its name must be
    // set by then.
    static const bool unitTest = QCoreApplication::instance() &&
                                 QCoreApplication::applicationName() == QLatin1String("qmxutest");
    return unitTest;
}
}  // namespace

// Returns 0 with the answer still in its slot, for `getReply` to take. On an error or a time-out
// the slot is closed here and the code returned, so there is nothing left to collect.
int BaseRpc::waitForReply(quint16 tid) {
    QElapsedTimer timer;
    timer.start();
    quint64 timeout;
    {
        MutexLocker lock(&_mutex);
        timeout = _timeoutMs;
    }
    // Takes the mutex itself, so it serves only the event-loop branch, which does not hold it.
    auto over = [&]() {
        MutexLocker lock(&_mutex);
        return !haveToWait(tid, static_cast<quint64>(timer.elapsed()) > timeout);
    };
    // On the event-loop thread a sleep would block the very thread that reads the link, so the
    // caller drives the reading itself.
    if (MainEventLoop::inEventLoopThread()) {
        if (isUnitTestApp()) {
            QEventLoop loop;
            while (!over())
                if (!MainEventLoop::processEvents(loop)) QThread::msleep(1);
        } else {
            while (!over()) {
                const qint64 left = static_cast<qint64>(timeout) - timer.elapsed();
                if (left > 0) _ipc->waitForReadyRead(static_cast<int>(qMin<qint64>(left, INT_MAX)));
                // Without a socket the wait returns at once: the next look ends it.
                auto* socketIpc = dynamic_cast<SocketIpc*>(_ipc);
                if (!over() && left > 0 && socketIpc && !socketIpc->hasSocket()) QThread::msleep(1);
            }
        }
    } else {
        // Each caller sleeps on its own word, which the answer or an error for its
        // slot sets (under the mutex) before waking it: nothing is lost between the
        // look and the sleep, and an answer wakes only its own caller. While nobody
        // else does, one caller reads the link itself and hands over what it finds
        // (answers to their callers, the rest to the event-loop thread), which spares
        // the event-loop thread's hand-over on the way back; it polls its bell meanwhile.
        RpcReplies::Waiter w;
        bool follow = false;  // the link could not be read this way last time: sleep once
        MutexLocker lock(&_mutex);
        _replies.setWaiter(tid, &w);
        for (;;) {
            // Cleared under the mutex before the look: an answer filed earlier is seen by
            // `haveToWait`, a later one sets the word to 1 and keeps the sleep from starting.
            w.word.store(0, std::memory_order_relaxed);
            const quint64 elapsed = static_cast<quint64>(timer.elapsed());
            if (!haveToWait(tid, elapsed > timeout)) break;
            // With a time-out of 100 ms, 40 ms gone leave 61 and 100 gone leave 1. The extra one
            // carries the sleep past the limit, as only more than 100 counts as timed out; `qMin`
            // keeps the unsigned difference from wrapping.
            const quint64 left = timeout - qMin(elapsed, timeout) + 1;
            bool lead = !follow && !_leading && _ipc && _ipc->waitersCanRead();
            // The bell is made for the first caller that reads; without one, nobody does.
            if (lead && _bell < 0 && !_noBell) {
                // One bell serves the whole endpoint, since `_leading` lets only one caller read
                // at a time.
                _bell = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
                _noBell = _bell < 0;
            }
            lead = lead && _bell >= 0;
            _leading |= lead;
            // Tells `settle` how to reach this caller, so it is set before the mutex is released.
            w.bell = lead ? _bell : -1;
            lock.unlock();
            if (lead)
                follow = !_ipc->waitAndRead(_bell, static_cast<int>(qMin<quint64>(left, INT_MAX)));
            else {
                // The round of sleeping is over; the next one may try to read the link again.
                follow = false;
                sleepOnWord(&w.word, left);
            }
            lock.relock();
            // Gives up the reading after each round; whichever caller next passes the check above
            // may take it.
            if (lead) _leading = false;
        }
        w.bell = -1;
        // The waiter lives on this stack frame, so the slot must forget it under the mutex before
        // the block ends.
        _replies.setWaiter(tid, nullptr);
    }
    MutexLocker lock(&_mutex);
    if (int err = _replies.slotError(tid)) {
        // This call reports the failure, so the shared error is cleared with it and does not fail
        // the next call too.
        _ipcError = 0;
        delete _replies.removeReply(tid);
        return err;
    }
    // A link error wins over an answer that has also arrived; that answer is deleted with its
    // slot.
    if (_ipcError < 0) {
        const int err = _ipcError;
        _ipcError = 0;
        delete _replies.removeReply(tid);
        return err;
    }
    if (_replies.hasReply(tid)) return 0;
    log_error(QStringLiteral("Timeout waiting for the RPC answer from the daemon"));
    // An answer that comes after this finds no slot, and `addReply` logs and deletes it.
    delete _replies.removeReply(tid);
    return QMX_ERR_TIMEOUT;
}

RpcMsg* BaseRpc::getReply(quint16 tid) {
    MutexLocker lock(&_mutex);
    return _replies.removeReply(tid);
}

int BaseRpc::callSync(quint16 functionId) {
    quint16 tid = 0;
    int r = sendMsg(functionId, QByteArray(), tid, Sync);
    if (r < 0) return r;
    r = waitForReply(tid);
    if (r < 0) return r;
    RpcMsg* reply = getReply(tid);
    // Without a reply, because the slot was closed or empty, the call counts as failed.
    const int code = reply ? reply->getRpcError() : QMX_ERR_FAILED;
    delete reply;
    return code;
}

BaseIpc* BaseRpc::takeIpc() {
    MutexLocker lock(&_mutex);
    // The pointer is taken out under the mutex, so only one caller gets to delete the IPC; a later
    // one receives null.
    BaseIpc* i = _ipc;
    _ipc = nullptr;
    return i;
}

// Too late for a derived endpoint by now (see detach), still right for this layer.
BaseClientRpc::~BaseClientRpc() { detach(); }

void BaseClientRpc::detach() {
    BaseRpc::detach();
    // The deletion runs on the event-loop thread after the read it is in: the
    // listener stays whole meanwhile, so it is left in place (no unlocked write).
    if (BaseIpc* i = takeIpc())
        if (!i->deleteNow()) log_error(QStringLiteral("Timeout deleting the client IPC"));
}

// ---- ClientIpc

template <typename T>
bool ClientIpc<T>::isReady() const {
    {
        // The lock ends before the socket is asked: that question waits for the event-loop thread,
        // which may itself need this mutex in `setReady`.
        MutexLocker lock(&_readyMutex);
        if (!_ready) return false;
    }
    return socketConnected();
}

template <typename T>
bool ClientIpc<T>::socketConnected() const {
    // The socket lives on the event-loop thread, which deletes it when the peer
    // closes: it is looked up and asked there, never held across the hand-over.
    auto* self = this;
    return Runner::call<bool>([self]() {
        AbstractSocket* s = self->socket();
        return s && s->state() == QAbstractSocket::ConnectedState;
    });
}

template <typename T>
bool ClientIpc<T>::waitReady(int ms) {
    {
        MutexLocker lock(&_readyMutex);
        QElapsedTimer timer;
        timer.start();
        while (!_ready) {
            // Worked out anew each round, so an early wake-up does not lengthen the whole wait
            // beyond `ms`.
            const qint64 left = ms - timer.elapsed();
            if (left <= 0 || !_readyCond.wait(static_cast<quint64>(left))) break;
        }
    }
    // Ready may also mean that the attempt failed, as the TCP error handler sets it too, so the
    // socket state decides.
    return socketConnected();
}

template <typename T>
void ClientIpc<T>::setReady() {
    MutexLocker lock(&_readyMutex);
    _ready = true;
    _readyCond.notifyAll();
}

template <typename T>
void ClientIpc<T>::connect(ClientConnector& connector) {
    try {
        // The caller is blocked until `doConnect` has returned, so the connector may live on its
        // stack. Errors are only logged; the outcome shows in `waitReady`.
        Runner::call([this, &connector]() { doConnect(connector); });
    } catch (const std::exception& e) {
        log_error(QStringLiteral("Got an error while connecting IPC: ") + QString::fromLocal8Bit(e.what()));
    }
}

template <typename T>
void ClientIpc<T>::abort() {
    try {
        Runner::call([this]() { doAbort(); });
    } catch (const std::exception& e) {
        log_error(QStringLiteral("Got an error while aborting IPC connection: ") + QString::fromLocal8Bit(e.what()));
    }
}

template <typename T>
void ClientIpc<T>::doConnect(ClientConnector& connector) {
    AbstractSocket* s = this->socket();
    if (!s) {
        log_error(QStringLiteral("Connecting IPC with a NULL socket!"));
        return;
    }
    const bool debug = this->_logger.isEnabled(LoggerBase::Debug);
    // An attempt under way is left to finish, which lets the retry loop ask for a connection in
    // every round.
    if (s->state() == QAbstractSocket::ConnectingState || s->state() == QAbstractSocket::HostLookupState) {
        if (debug)
            this->_logger.log(QStringLiteral("IPC socket ") + s->toString() + QStringLiteral(" is still in connecting state"),
                              LoggerBase::Debug);
        return;
    }
    if (s->state() == QAbstractSocket::ConnectedState) {
        if (debug)
            this->_logger.log(QStringLiteral("IPC socket ") + s->toString() + QStringLiteral(" is already in connected state"),
                              LoggerBase::Debug);
        return;
    }
    if (debug) this->_logger.log(QStringLiteral("Connecting IPC using socket ") + s->toString() + "...", LoggerBase::Debug);
    connector.connect();
}

template <typename T>
void ClientIpc<T>::doAbort() {
    AbstractSocket* s = this->socket();
    if (s) {
        if (this->_logger.isEnabled(LoggerBase::Debug))
            this->_logger.log(QStringLiteral("Aborting IPC socket connection ") + s->toString() + "...", LoggerBase::Debug);
        this->disableDirectWrites();
        s->abort();
    }
    MutexLocker lock(&_readyMutex);
    // Without this the next `waitReady` would return at once on the outcome of the previous
    // attempt.
    _ready = false;
}

template <typename T>
void ClientIpc<T>::connectedSlot() {
    AbstractSocket* s = this->socket();
    if (this->_logger.isEnabled(LoggerBase::Debug) && s)
        this->_logger.log(QStringLiteral("Connection slot called for IPC socket ") + s->toString(), LoggerBase::Debug);
    this->enableDirectWrites();
    if (this->_listener) this->_listener->ipcConnected();
    // Comes last: a caller woken by it finds direct writes enabled and the listener already told.
    setReady();
}

template <typename T>
void ClientIpc<T>::remoteHostClosed() {
    AbstractSocket* s = this->socket();
    if (!s) return;
    if (this->_logger.isEnabled(LoggerBase::Info))
        this->_logger.log(QStringLiteral("Remote host closed connection for IPC socket ") + s->toString(), LoggerBase::Info);
    // The socket is named in the log before this call drops it; `s` is not used afterwards.
    const QString text = this->dropSocket();
    this->ipcError(QMX_ERR_CONNECTION_LOST, text);
}

// The template bodies are in this source file only, so both variants are instantiated here for
// other units to link against.
template class ClientIpc<TcpIpc>;
template class ClientIpc<LocalIpc>;

// ---- ClientTcpIpc, ClientLocalIpc

ClientTcpIpc::ClientTcpIpc(const BaseSocketConfiguration& config) : ClientIpc<TcpIpc>("client.ipc"), _config(config) {
    QTcpSocket* s = _config.createClientSocket(this, _logger);
    // The wrapper is built on the event-loop thread, so it belongs to the thread that will use it.
    setSocket(Runner::call<AbstractSocket*>([s]() -> AbstractSocket* { return new TcpSocket(s); }));
}

ClientTcpIpc::~ClientTcpIpc() = default;

void ClientTcpIpc::connect(const QHostAddress& address, int port) {
    if (_logger.isEnabled(LoggerBase::Debug))
        _logger.log(QStringLiteral("Trying to connect to %1:%2").arg(address.toString()).arg(port), LoggerBase::Debug);
    class Connector : public ClientConnector {
    public:
        Connector(TcpSocket* s, const QHostAddress& a, int p, const BaseSocketConfiguration& c)
            : _s(s), _a(a), _p(p), _c(c) {}
        void connect() override {
            // Runs on the event-loop thread, where the socket is looked at only now.
            if (_s && _s->getSocket()) _c.connect(_s->getSocket(), _a, _p);
        }

    private:
        TcpSocket* _s;
        QHostAddress _a;
        int _p;
        const BaseSocketConfiguration& _c;
    } connector(static_cast<TcpSocket*>(socket()), address, port, _config);
    ClientIpc<TcpIpc>::connect(connector);
}

void ClientTcpIpc::errorHandler(QAbstractSocket::SocketError e) {
    if (_logger.isEnabled(LoggerBase::Debug)) _logger.log(QStringLiteral("Got an error from IPC"), LoggerBase::Debug);
    // A refused connection gets its own code, the one that makes `connectLoop` pause and try
    // again.
    if (e == QAbstractSocket::ConnectionRefusedError) {
        AbstractSocket* s = socket();
        ipcError(QMX_ERR_QMX_UNAVAILABLE, s ? s->errorString() : QString());
    } else {
        SocketIpc::errorHandler(e);
    }
    // Ends `waitReady` at once on a failure instead of letting it use up its time.
    setReady();
}

void ClientTcpIpc::connectedSlot() { ClientIpc<TcpIpc>::connectedSlot(); }

ClientLocalIpc::ClientLocalIpc(const QString& serverName) : ClientIpc<LocalIpc>("client.ipc"), _serverName(serverName) {
    setSocket(Runner::call<AbstractSocket*>([this]() -> AbstractSocket* {
        // Made on the event-loop thread, which then owns the socket and delivers its signals.
        auto* s = new QLocalSocket();
        safeConnect(s, SIGNAL(readyRead()), this, SLOT(readyReadSlot()));
        safeConnect(s, SIGNAL(error(QLocalSocket::LocalSocketError)), this, SLOT(errorSlot(QLocalSocket::LocalSocketError)));
        safeConnect(s, SIGNAL(bytesWritten(qint64)), this, SLOT(bytesWrittenSlot(qint64)));
        safeConnect(s, SIGNAL(connected()), this, SLOT(connectedSlot()));
        safeConnect(s, SIGNAL(readChannelFinished()), this, SLOT(readChannelFinishedSlot()));
        return new LocalSocket(s);
    }));
}

ClientLocalIpc::~ClientLocalIpc() = default;

void ClientLocalIpc::connect() {
    if (_logger.isEnabled(LoggerBase::Debug))
        _logger.log(QStringLiteral("Trying to connect to ") + _serverName, LoggerBase::Debug);
    class Connector : public ClientConnector {
    public:
        Connector(LocalSocket* s, const QString& n) : _s(s), _n(n) {}
        void connect() override {
            if (_s && _s->getSocket()) _s->getSocket()->connectToServer(LocalIpc::socketPath(_n), QIODevice::ReadWrite);
        }

    private:
        LocalSocket* _s;
        QString _n;
    } connector(static_cast<LocalSocket*>(socket()), _serverName);
    ClientIpc<LocalIpc>::connect(connector);
}

void ClientLocalIpc::connectedSlot() { ClientIpc<LocalIpc>::connectedSlot(); }

void ClientLocalIpc::readChannelFinishedSlot() { remoteHostClosed(); }

// ---- Rpc

namespace {
// The last holder of the connection lets go: delivery stops before destruction begins.
void deleteEndpoint(BaseRpc* rpc) {
    rpc->detach();
    delete rpc;
}
}  // namespace

QSharedPointer<BaseRpc> Rpc::_instance;
std::shared_ptr<std::atomic<bool>> Rpc::_instanceGone;
QMutex Rpc::_instanceMutex;

int Rpc::getConnectionAttempts() {
    static const QString name = QStringLiteral("QMX_IPC_CONN_TRIES");
    const QString value = QProcessEnvironment::systemEnvironment().value(name, QStringLiteral("10"));
    bool ok = false;
    // "3" gives 3 and an unset variable 10; "0", "-2" and "abc" are logged and replaced by 10.
    const int n = value.toInt(&ok, 10);
    if (ok && n > 0) return n;
    log_error(QStringLiteral("Invalid value in environment variable %1 using the default: 10").arg(name));
    return 10;
}

template <typename I, typename C>
int Rpc::connectLoop(BaseRpc* rpc, I* ipc, C connectOnce) {
    bool installed = false;
    {
        MutexLocker lock(&_instanceMutex);
        if (!_instance) {
            auto gone = std::make_shared<std::atomic<bool>>(false);
            // Runs on whichever thread drops the last reference. The flag is captured by value, so
            // it outlives the reset of `_instanceGone`.
            _instance = QSharedPointer<BaseRpc>(rpc, [gone](BaseRpc* r) {
                deleteEndpoint(r);
                gone->store(true);
            });
            _instanceGone = gone;
            installed = true;
        }
    }
    if (!installed) {
        log_error(QStringLiteral("RPC client already initialized"));
        // The caller gave up its endpoint: it goes, the installed one stays. Its
        // deletion waits for the event-loop thread, so never under the lock that
        // every call's Rpc::get takes.
        deleteEndpoint(rpc);
        return QMX_ERR_INVALID_SEQUENCE;
    }
    auto clear = [] {
        // Declared before the lock and destroyed after it is released, so deleting the endpoint
        // never happens under `_instanceMutex`. After a failure the caller must not use its `rpc`
        // or `ipc` any more.
        QSharedPointer<BaseRpc> old;
        MutexLocker lock(&_instanceMutex);
        old.swap(_instance);
        _instanceGone.reset();
        lock.unlock();
    };
    const int n = getConnectionAttempts();
    int left = n;
    for (;;) {
        connectOnce();
        if (ipc->waitReady(500) && ipc->isReady()) {
            // An error left by an earlier refused try would otherwise fail the first call.
            rpc->resetIpcError();
            return 0;
        }
        // With 10 tries the tenth failure ends here, so at most nine pauses of 200 ms are made.
        if (--left <= 0) {
            const int e = rpc->getIpcError();
            const int result = e < 0 ? e : QMX_ERR_QMX_UNAVAILABLE;
            log_error(QStringLiteral("Cannot contact the QMX daemon after %1 tries. IPC error %2").arg(n).arg(result));
            clear();
            return result;
        }
        const int e = rpc->getIpcError();
        if (e == QMX_ERR_PERMISSION_DENIED) {
            log_error(QStringLiteral("Could not open IPC channel due to permission denied. IPC error %1").arg(e));
            clear();
            return e;
        }
        if (e == QMX_ERR_QMX_UNAVAILABLE) {
            log_error(QStringLiteral("The daemon was not here, re-try later"));
            // Resets the ready flag that the refusal has set, so the next try is waited for
            // properly.
            ipc->abort();
            QThread::msleep(200);
            continue;
        }
        if (e == QMX_ERR_CONNECTION_LOST) {
            log_error(QStringLiteral("The daemon refused the connection"));
            clear();
            return e;
        }
        // No error so far: the attempt is still under way, and the next round waits on for it.
        if (e >= 0) continue;
        clear();
        log_error(QStringLiteral("Unexpected IPC error: ") + QString::fromLatin1(qmx_get_strerror(e)));
        return e;
    }
}

int Rpc::init(BaseRpc*& rpc, ClientTcpIpc*& ipc) {
    ClientTcpIpc* i = ipc;
    return connectLoop(rpc, i, [i]() {
        i->connect(TcpIpc::getDefaultAddress(QStringLiteral("QMX_IPC_REMOTE_ADDRESS")), TcpIpc::getDefaultPort());
    });
}

int Rpc::init(BaseRpc*& rpc, ClientLocalIpc*& ipc) {
    ClientLocalIpc* i = ipc;
    return connectLoop(rpc, i, [i]() { i->connect(); });
}

QSharedPointer<BaseRpc> Rpc::get() {
    MutexLocker lock(&_instanceMutex);
    // The copy keeps the endpoint alive for as long as the caller holds it; it is null before
    // `init` and after `shutdown`.
    return _instance;
}

int Rpc::shutdown() {
    QSharedPointer<BaseRpc> old;
    std::shared_ptr<std::atomic<bool>> gone;
    {
        MutexLocker lock(&_instanceMutex);
        // From here on `get()` returns null, so no new holder can delay the deletion.
        old.swap(_instance);
        gone.swap(_instanceGone);
    }
    if (!old) return QMX_OK;
    // A caller still holding the endpoint would otherwise wait out its time-out
    // once the event-loop thread stops reading the connection.
    old->endCalls(QMX_ERR_CONNECTION_LOST);
    // Those callers let go at once; the endpoint is deleted when this returns, so
    // its deletion still finds the event-loop thread that it waits for (the owner
    // may stop that thread next). On that thread itself nothing waits.
    old.reset();
    if (!gone || MainEventLoop::inEventLoopThread()) return QMX_OK;
    QElapsedTimer timer;
    timer.start();
    while (!gone->load()) {
        // A holder that never lets go must not block the shutdown for good: after 30 seconds it is
        // logged and the wait given up.
        if (timer.elapsed() > 30000) {
            log_error(QStringLiteral("RPC client still in use after its shutdown"));
            break;
        }
        QThread::msleep(1);
    }
    return QMX_OK;
}

}  // namespace qmx
