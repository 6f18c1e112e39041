#include "qmx/SocketIpc.h"

#include "qmx/HappensBefore.h"
#include "qmx/DaemonRunner.h"
#include "qmx/DynConf.h"
#include "qmx/FrameCutter.h"
#include "qmx/Rpc.h"

#include <QDir>
#include <QEvent>
#include <QNetworkInterface>
#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qmx {

namespace {
// What a waiting caller reads at once: room for the answers that end its wait.
const quint32 waiterChunk = 64 * 1024;
}  // namespace

// Hands the frames a waiting caller left in the receive buffer to the listener
// on the event-loop thread.
class SocketIpc::Drain : public MainEventLoop::Runnable {
public:
    explicit Drain(SocketIpc* ipc) : _ipc(ipc) {}
    ~Drain() override {
        if (_ipc) forget();  // never ran (no loop)
    }
    void run() override {
        SocketIpc* ipc = _ipc;
        if (!ipc) return;
        forget();  // frames left from now on need a drain of their own
        std::lock_guard<std::recursive_mutex> token(ipc->_readToken);
        ipc->deliverBuffered();
        ipc->takeSocketBuffer();
    }
    void detach() { _ipc = nullptr; }

private:
    void forget() {
        MutexLocker lock(&_ipc->_pendingMutex);
        _ipc->_drain = nullptr;
        _ipc = nullptr;
    }
    SocketIpc* _ipc;
};

struct SocketIpc::DirectFd {
    explicit DirectFd(int f) : fd(f) {}
    ~DirectFd() { ::close(fd); }
    DirectFd(const DirectFd&) = delete;
    DirectFd& operator=(const DirectFd&) = delete;
    const int fd;
};

AbstractSocket::AbstractSocket(QIODevice* device) : _device(device) {
    if (_device) safeConnect(_device, SIGNAL(destroyed()), this, SLOT(socketDestroyed()), Qt::DirectConnection);
}

AbstractSocket::~AbstractSocket() {
    if (_device) {
        safeDisconnect(_device, this);
        _device->deleteLater();
    }
}

void AbstractSocket::socketDestroyed() {
    _device = nullptr;
    doSocketDestroyed();
}

TcpSocket::TcpSocket(QTcpSocket* socket) : Socket<QTcpSocket>(socket) {
    const QHostAddress peer = socket->peerAddress();
    if (!peer.isNull() && peer != QHostAddress(QHostAddress::LocalHost) &&
        peer != QHostAddress(QHostAddress::LocalHostIPv6))
        socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
}

QString TcpSocket::toString() const {
    if (!_socket) return QStringLiteral("(no socket)");
    return QStringLiteral("%1:%2->%3:%4")
        .arg(_socket->localAddress().toString())
        .arg(_socket->localPort())
        .arg(_socket->peerAddress().toString())
        .arg(_socket->peerPort());
}

QString LocalSocket::toString() const {
    return QStringLiteral("LocalServer:") + (_socket ? _socket->serverName() : QString());
}

// ---- BaseIpc

BaseIpc::BaseIpc(const char* loggerName) : _logger(LoggerRepository::getLogger(loggerName)) {
    MainEventLoop::moveObject(this);
}

BaseIpc::~BaseIpc() = default;

void BaseIpc::messageReceived(const unsigned char* body, quint32 length) {
    if (_listener) _listener->messageReceived(body, length);
}

void BaseIpc::ipcError(qmx_err_t code, const QString& text) {
    if (_listener) _listener->ipcError(code, text);
}

bool BaseIpc::deleteNow() { return DeletionWaiter::deleteNow(this); }

// ---- SocketIpc

SocketIpc::SocketIpc(const char* loggerName) : BaseIpc(loggerName) {}

SocketIpc::~SocketIpc() {
    if (_logger.isEnabled(LoggerBase::Debug))
        _logger.log(QStringLiteral("IPC deleted socket=0x%1").arg(quintptr(_socket.load()), 0, 16), LoggerBase::Debug);
    {
        MutexLocker lock(&_pendingMutex);
        if (!_pending.empty()) {
            log_error(QStringLiteral("IPC: canceling un-sent asynchronous messages"));
            for (SocketIpcSender* s : _pending) s->detach();
            _pending.clear();
        }
        if (_drain) _drain->detach();
        _drain = nullptr;
        closeDirectFdLocked();
    }
    delete _socket.exchange(nullptr);
    std::lock_guard<std::recursive_mutex> token(_readToken);  // the last waiter's reads happened before
    std::free(_buffer);
}

int SocketIpc::send(const QByteArray& body) {
    if (!_socket.load()) {
        log_error(QStringLiteral("IPC: Trying to send to a closed socket"));
        return QMX_ERR_CONNECTION_LOST;
    }
    if (static_cast<quint64>(body.size()) > maxFrameBody) {
        log_error(QStringLiteral("IPC: Message size too big: %1").arg(body.size()));
        return QMX_ERR_FAILED;
    }
    const quint32 n = static_cast<quint32>(body.size());
    const char prefix[3] = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    const bool loopThread = MainEventLoop::inEventLoopThread();
    if (!loopThread && sendDirect(prefix, body)) return 0;
    QByteArray frame;
    frame.reserve(3 + body.size());
    frame.append(prefix, 3);
    frame.append(body);
    if (loopThread) {
        bool queue;
        {
            MutexLocker lock(&_pendingMutex);
            queue = _restsPending > 0;  // the end of a frame begun elsewhere goes first
        }
        if (!queue) {
            doSend(frame);
            return 0;
        }
    }
    auto* sender = new SocketIpcSender(this, frame);
    {
        MutexLocker lock(&_pendingMutex);
        _pending.insert(sender);
    }
    MainEventLoop::runLater(sender);
    return 0;
}

bool SocketIpc::sendDirect(const char prefix[3], const QByteArray& body) {
    MutexLocker lock(&_pendingMutex);
    if (!_direct || !_pending.empty() || _qtBacklog.load() || !MainEventLoop::getThread()) return false;
    const qint64 total = 3 + static_cast<qint64>(body.size());
    if (_logger.isEnabled(LoggerBase::Debug))
        _logger.log(QStringLiteral("Sending %1 bytes").arg(total), LoggerBase::Debug);
    iovec parts[2] = {{const_cast<char*>(prefix), 3}, {const_cast<char*>(body.constData()), size_t(body.size())}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = 2;
    ssize_t done;
    do {
        done = ::sendmsg(_direct->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (done < 0 && errno == EINTR);
    if (done == total) return true;
    // A full socket buffer or an error: the rest goes the queued way (whose write
    // reports an error as before), ahead of every later frame.
    if (done < 0) done = 0;
    QByteArray rest;
    rest.reserve(int(total - done));
    if (done < 3) rest.append(prefix + done, int(3 - done));
    rest.append(body.constData() + (done > 3 ? done - 3 : 0), int(body.size() - (done > 3 ? done - 3 : 0)));
    auto* sender = new SocketIpcSender(this, rest, true);
    _pending.insert(sender);
    ++_restsPending;
    // Posted under the mutex: no other frame can be queued or written before it.
    MainEventLoop::runLater(sender);
    return true;
}

void SocketIpc::enableDirectWrites() {
    auto* t = dynamic_cast<TcpSocket*>(_socket.load());
    QTcpSocket* q = t ? t->getSocket() : nullptr;
    // TLS bytes must pass the socket's own encryption: never for those.
    if (!q || q->inherits("QSslSocket") || q->state() != QAbstractSocket::ConnectedState) return;
    const qintptr fd = q->socketDescriptor();
    if (fd < 0) return;
    // A duplicate of our own: the number cannot be reused under us once Qt closes its descriptor.
    const int own = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
    if (own < 0) return;
    // Waiting callers may read the duplicate once the socket's own reads take the
    // reader token; without the socket's read notifier at hand they never do.
    bool filtered = false;
    for (QSocketNotifier* n : q->findChildren<QSocketNotifier*>())
        if (n->type() == QSocketNotifier::Read && n->socket() == fd) {
            n->installEventFilter(this);
            filtered = true;
        }
    MutexLocker lock(&_pendingMutex);
    closeDirectFdLocked();
    _direct = std::make_shared<DirectFd>(own);
    _qtBacklog.store(q->bytesToWrite() > 0);
    _waiterReads.store(filtered);
}

void SocketIpc::disableDirectWrites() {
    if (MainEventLoop::inEventLoopThread() && _sendLockHeld) {  // an error raised while doSend writes
        closeDirectFdLocked();
        return;
    }
    MutexLocker lock(&_pendingMutex);
    closeDirectFdLocked();
}

void SocketIpc::closeDirectFdLocked() {
    _waiterReads.store(false);
    // A waiter polling the duplicate lets go of it when rung; the last holder closes it.
    _direct.reset();
    if (_waiterBell >= 0) ::eventfd_write(_waiterBell, 1);
}

bool SocketIpc::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::SockAct) return BaseIpc::eventFilter(watched, event);
    // The socket reads (and emits readyRead, which empties its buffer) under the token.
    // A waiting caller holding it reads these very bytes now: no sleep on the token
    // for them; the notifier fires again if anything is left.
    std::unique_lock<std::recursive_mutex> token(_readToken, std::try_to_lock);
    if (!token.owns_lock()) {
        QThread::yieldCurrentThread();
        return true;
    }
    // Read straight into the receive buffer, one copy instead of two; the end of
    // the stream and errors are left to the socket's own read, which reports them.
    if (!_delivering && readOnLoop()) {
        takeSocketBuffer();
        return true;
    }
    watched->event(event);
    return true;
}

bool SocketIpc::readOnLoop() {
    std::shared_ptr<DirectFd> direct;
    {
        MutexLocker lock(&_pendingMutex);
        if (!_waiterReads.load()) return false;
        direct = _direct;
    }
    if (!direct) return false;
    // Delivering may close the link (then the duplicate is let go): stop there.
    while (_waiterReads.load()) {
        if (!roomForChunk()) return true;
        const size_t room = _capacity - _fill;
        ssize_t got;
        do {
            got = ::recv(direct->fd, _buffer + _fill, room, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (got <= 0) return false;
        _fill += static_cast<quint32>(got);
        deliverBuffered();
        if (static_cast<size_t>(got) < room) return true;
    }
    return true;
}

void SocketIpc::takeSocketBuffer() {
    AbstractSocket* s = _socket.load();
    if (s && s->bytesAvailable() > 0) readyReadSlot();
}

bool SocketIpc::waitAndRead(int bell, int ms) {
    // Frames the event-loop thread has yet to deliver go first: their reader waits.
    if (_loopOwes.load()) return false;
    std::shared_ptr<DirectFd> direct;
    {
        MutexLocker lock(&_pendingMutex);
        if (!_direct || !_waiterReads.load()) return false;
        direct = _direct;
        _waiterBell = bell;
    }
    pollfd fds[2] = {{bell, POLLIN, 0}, {direct->fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, ms < 0 ? 0 : ms);
    bool reading = true;
    if (ready > 0) {
        if (fds[0].revents & POLLIN) {
            eventfd_t rung;
            ::eventfd_read(bell, &rung);
        }
        if (fds[1].revents) {
            // Busy: the event-loop thread reads now and hands the answer over.
            std::unique_lock<std::recursive_mutex> token(_readToken, std::try_to_lock);
            reading = token.owns_lock() && readAsWaiter(direct->fd);
        }
    }
    MutexLocker lock(&_pendingMutex);
    _waiterBell = -1;
    return reading;
}

bool SocketIpc::readAsWaiter(int fd) {
    if (_loopOwes.load() || !_listener || !_waiterReads.load()) return false;
    if (!roomForChunk()) return false;
    ssize_t got;
    do {
        got = ::recv(fd, _buffer + _fill, _capacity - _fill, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        // The end of the stream or an error: the socket's own read on the event-loop
        // thread finds it too and reports it to every waiter.
        _waiterReads.store(false);
        return false;
    }
    if (got < 0) return true;
    _fill += static_cast<quint32>(got);
    consume(_listener->answersReceived(_buffer, _fill));
    if (holdsFrame(_buffer, _fill)) {
        // An event (or anything but an answer) heads the rest: it and all behind
        // it go to the event-loop thread, in order.
        _loopOwes.store(true);
        Drain* drain = nullptr;
        {
            MutexLocker lock(&_pendingMutex);
            if (!_drain) drain = _drain = new Drain(this);
        }
        if (drain) MainEventLoop::runLater(drain);
    }
    return true;
}

void SocketIpc::deliverBuffered() {
    // A delivery nested in another (a handler running the loop) leaves the frames to the outer one.
    if (_delivering) return;
    for (;;) {
        _delivering = true;
        const quint32 used = _listener ? _listener->framesReceived(_buffer, _fill)
                                       : cutFrames(_buffer, _fill, [](const unsigned char*, uint32_t) {});
        _delivering = false;
        consume(used);
        if (!_nestedActive) break;
        // What a handler's wait read meanwhile continues the stream from the
        // incomplete frame left at the end of the buffer (copied with it).
        _nestedActive = false;
        std::vector<unsigned char> rest;
        rest.swap(_nested);
        _fill = 0;
        if (rest.empty()) break;
        if (rest.size() > _capacity && !growBuffer(static_cast<quint32>(rest.size()))) break;
        std::memcpy(_buffer, rest.data(), rest.size());
        _fill = static_cast<quint32>(rest.size());
    }
    _loopOwes.store(false);
}

void SocketIpc::readNested() {
    AbstractSocket* s = _socket.load();
    if (!s) return;
    if (!_nestedActive) {
        // The receive buffer is being cut by the delivery under way and must not
        // move: new bytes gather here, after a copy of its incomplete last frame.
        const quint32 tail = cutFrames(_buffer, _fill, [](const unsigned char*, uint32_t) {});
        _nested.assign(_buffer + tail, _buffer + _fill);
        _nestedActive = true;
    }
    for (;;) {
        qint64 avail = s->bytesAvailable();
        if (avail <= 0) break;
        if (avail > maxReadPass) avail = maxReadPass;
        const size_t at = _nested.size();
        _nested.resize(at + static_cast<size_t>(avail));
        const qint64 got = s->read(reinterpret_cast<char*>(_nested.data() + at), avail);
        _nested.resize(at + static_cast<size_t>(got > 0 ? got : 0));
        if (got < 0) {
            log_error(QStringLiteral("IPC: Error while reading %1 bytes: ").arg(avail) + s->errorString());
            errorHandler(s->error());
            return;
        }
        if (got == 0) break;
    }
    if (!_listener) return;
    // Answers leave the stream for their callers; every other frame keeps its place.
    size_t keep = 0;
    size_t p = 0;
    while (_nested.size() - p >= 3) {
        const size_t n = 3 + frameBodyLength(_nested.data() + p);
        if (p + n > _nested.size()) break;
        if (_listener->answersReceived(_nested.data() + p, static_cast<quint32>(n)) != n) {
            if (keep != p) std::memmove(_nested.data() + keep, _nested.data() + p, n);
            keep += n;
        }
        p += n;
    }
    if (keep != p) {
        std::memmove(_nested.data() + keep, _nested.data() + p, _nested.size() - p);
        _nested.resize(keep + (_nested.size() - p));
    }
}

bool SocketIpc::roomForChunk() { return _capacity - _fill >= waiterChunk || growBuffer(_fill + waiterChunk); }

void SocketIpc::consume(quint32 used) {
    if (!used) return;
    std::memmove(_buffer, _buffer + used, _fill - used);
    _fill -= used;
}

bool SocketIpc::growBuffer(quint32 want) {
    auto* grown = static_cast<unsigned char*>(_buffer ? std::realloc(_buffer, want) : std::malloc(want));
    if (!grown) {
        ipcError(QMX_ERR_NO_MEMORY, _buffer ? QStringLiteral("Cannot resize the receive buffer")
                                            : QStringLiteral("Cannot allocate the receive buffer"));
        return false;
    }
    if (_buffer && _logger.isEnabled(LoggerBase::Debug))
        _logger.log(QStringLiteral("Receive buffer resized from %1 to %2").arg(_capacity).arg(want), LoggerBase::Debug);
    _buffer = grown;
    _capacity = want;
    return true;
}

SocketIpcSender::~SocketIpcSender() {
    if (_ipc) {
        MutexLocker lock(&_ipc->_pendingMutex);
        _ipc->_pending.erase(this);
        if (_rest) --_ipc->_restsPending;
    }
}

void SocketIpcSender::run() {
    if (_ipc) _ipc->doSend(_frame);
}

void SocketIpc::doSend(const QByteArray& frame) {
    AbstractSocket* s = _socket.load();
    if (!s) return;
    if (_logger.isEnabled(LoggerBase::Debug))
        _logger.log(QStringLiteral("Sending %1 bytes").arg(frame.size()), LoggerBase::Debug);
    bool failed = false;
    {
        // Direct writers wait meanwhile; what Qt cannot hand over at once holds them off
        // until it has (bytesWrittenSlot).
        MutexLocker lock(&_pendingMutex);
        _sendLockHeld = true;
        qint64 done = 0;
        while (done < frame.size()) {
            const qint64 n = s->write(frame.constData() + done, frame.size() - done);
            if (n < 0) {
                failed = true;
                break;
            }
            done += n;
        }
        if (!failed) s->flush();
        // The flush may have lost the socket (peer closed while writing).
        if (AbstractSocket* now = _socket.load()) _qtBacklog.store(now->bytesToWrite() > 0);
        _sendLockHeld = false;
    }
    if (failed) {
        s = _socket.load();
        if (!s) return;
        log_error(QStringLiteral("IPC: Cannot write to the socket: ") + s->errorString());
        errorHandler(s->error());
    }
}

void SocketIpc::close() {
    disableDirectWrites();
    if (AbstractSocket* s = _socket.load()) s->close();
}

QString SocketIpc::toString() const {
    AbstractSocket* s = _socket.load();
    return s ? s->toString() : QStringLiteral("(closed)");
}

bool SocketIpc::waitForReadyRead(int ms) {
    std::lock_guard<std::recursive_mutex> token(_readToken);
    AbstractSocket* s = _socket.load();
    return s ? s->waitForReadyRead(ms) : false;
}

QString SocketIpc::dropSocket() {
    disableDirectWrites();
    AbstractSocket* s = _socket.exchange(nullptr);
    if (!s) return QString();
    const QString text = s->errorString();
    delete s;
    return text;
}

void SocketIpc::readyReadSlot() {
    std::lock_guard<std::recursive_mutex> token(_readToken);
    // Emitted inside a delivery (a handler running the loop or waiting for the
    // answer to its own call): the answers go to their callers now, the rest waits.
    if (_delivering) {
        readNested();
        return;
    }
    for (;;) {
        AbstractSocket* s = _socket.load();
        if (!s) return;
        qint64 avail = s->bytesAvailable();
        if (avail <= 0) return;
        if (avail > maxReadPass) avail = maxReadPass;
        const quint32 a = static_cast<quint32>(avail);
        if (_fill + a > _capacity && !growBuffer(_fill + a)) return;
        const qint64 got = s->read(reinterpret_cast<char*>(_buffer + _fill), a);
        if (got < 0) {
            log_error(QStringLiteral("IPC: Error while reading %1 bytes: ").arg(a) + s->errorString());
            errorHandler(s->error());
            return;
        }
        _fill += static_cast<quint32>(got);
        if (_logger.isEnabled(LoggerBase::Debug))
            _logger.log(QStringLiteral("%1 received %2 bytes (totAvail=%3)").arg(toString()).arg(a).arg(_fill),
                        LoggerBase::Debug);
        // The listener may drop the socket (peer closed while delivering).
        deliverBuffered();
        if (got == 0) return;
    }
}

void SocketIpc::errorSlot(QAbstractSocket::SocketError e) { errorHandler(e); }

void SocketIpc::bytesWrittenSlot(qint64 bytes) {
    // Runs on this thread only, also inside doSend's flush: no lock here.
    if (_qtBacklog.load())
        if (AbstractSocket* s = _socket.load()) _qtBacklog.store(s->bytesToWrite() > 0);
    if (_logger.isEnabled(LoggerBase::Debug))
        _logger.log(toString() + QStringLiteral(" bytes written: %1").arg(bytes), LoggerBase::Debug);
}

void SocketIpc::errorHandler(QAbstractSocket::SocketError e) {
    AbstractSocket* s = _socket.load();
    // A blocking wait that ran out (a call made on this thread) or a read that
    // would block leaves the link as it was: the waiting call ends by its own
    // time-out, and the other calls and the direct writes go on.
    if (e == QAbstractSocket::SocketTimeoutError || e == QAbstractSocket::TemporaryError) {
        if (_logger.isEnabled(LoggerBase::Debug))
            _logger.log(QStringLiteral("IPC: Transient socket condition: ") + (s ? s->errorString() : QString()),
                        LoggerBase::Debug);
        return;
    }
    // Any other error: later frames take the socket's own way.
    disableDirectWrites();
    if (e == QAbstractSocket::RemoteHostClosedError || e == QAbstractSocket::NetworkError) {
        remoteHostClosed();
        return;
    }
    if (e == QAbstractSocket::SslHandshakeFailedError) {
        log_error(QStringLiteral("Handshake failed error: ") + (s ? s->errorString() : QString()));
        remoteHostClosed();
        return;
    }
    QString text;
    if (s) {
        text = s->errorString();
        if (_logger.isEnabled(LoggerBase::Info)) _logger.log(QStringLiteral("IPC: Socket error: ") + text, LoggerBase::Info);
    }
    ipcError(socketError2qmx(e), text);
}

qmx_err_t SocketIpc::socketError2qmx(QAbstractSocket::SocketError e) {
    switch (e) {
    case QAbstractSocket::ConnectionRefusedError: return QMX_ERR_QMX_UNAVAILABLE;
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::ProxyConnectionClosedError: return QMX_ERR_CONNECTION_LOST;
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::AddressInUseError:
    case QAbstractSocket::SocketAddressNotAvailableError:
    case QAbstractSocket::UnsupportedSocketOperationError:
    case QAbstractSocket::ProxyNotFoundError: return QMX_ERR_INVALID_PARAMETER;
    case QAbstractSocket::SocketAccessError:
    case QAbstractSocket::ProxyAuthenticationRequiredError:
    case QAbstractSocket::ProxyConnectionRefusedError: return QMX_ERR_PERMISSION_DENIED;
    case QAbstractSocket::SocketResourceError: return QMX_ERR_NO_RESOURCES;
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::ProxyConnectionTimeoutError: return QMX_ERR_TIMEOUT;
    case QAbstractSocket::SslHandshakeFailedError: return QMX_ERR_SSL_FAILED;
    default: return QMX_ERR_FAILED;
    }
}

// ---- TcpIpc, LocalIpc

QHostAddress TcpIpc::getDefaultAddress(const QString&) {
    for (const QHostAddress& a : QNetworkInterface::allAddresses())
        if (a == QHostAddress(QHostAddress::LocalHostIPv6)) return a;
    return QHostAddress(QHostAddress::LocalHost);
}

int TcpIpc::getDefaultPort() {
    static const QString name = QStringLiteral("QMX_IPC_PORT");
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!env.contains(name)) return 2754;
    const QString value = env.value(name);
    bool ok = false;
    const int port = value.toInt(&ok, 10);
    // A port outside 1..65535 cannot be dialled: treated like any invalid value.
    if (ok && port >= 1 && port <= 65535) return port;
    log_error(QStringLiteral("Invalid value in QMX_IPC_PORT (%1) switching to default: 2754").arg(value));
    return 2754;
}

QHostAddress TcpIpc::getPeerAddress() const {
    auto* s = dynamic_cast<TcpSocket*>(socket());
    return s ? s->peerAddress() : QHostAddress();
}

QString LocalIpc::getServerName() {
    QString name = QStringLiteral("qmx_server");
    if (DynConf::initialized())
        name = DynConf::instance().getString(QStringLiteral("Management"), QStringLiteral("server_name"), name);
    return QStringLiteral("\\\\.\\pipe\\") + name;
}

QString LocalIpc::socketPath(const QString& pipeName) {
    static const QString prefix = QStringLiteral("\\\\.\\pipe\\");
    QString name = pipeName.startsWith(prefix) ? pipeName.mid(prefix.size()) : pipeName;
    name.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
    QString base = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (base.isEmpty()) base = QDir::tempPath() + QStringLiteral("/qmx-%1").arg(::getuid());
    else base += QStringLiteral("/qmx");
    const QByteArray dir = QFile::encodeName(base);
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST)
        log_error(QStringLiteral("Cannot create the local socket folder %1").arg(base));
    return base + QLatin1Char('/') + name;
}

void LocalIpc::errorSlot(QLocalSocket::LocalSocketError e) {
    SocketIpc::errorSlot(static_cast<QAbstractSocket::SocketError>(e));
}

// ---- configurations and server

BaseSocketConfiguration::~BaseSocketConfiguration() = default;

const SocketConfiguration SocketConfiguration::instance;

void BaseSocketConfiguration::wireSocket(QObject* receiver, QTcpSocket* socket) {
    safeConnect(socket, SIGNAL(readyRead()), receiver, SLOT(readyReadSlot()));
    safeConnect(socket, SIGNAL(error(QAbstractSocket::SocketError)), receiver,
                SLOT(errorSlot(QAbstractSocket::SocketError)));
    safeConnect(socket, SIGNAL(bytesWritten(qint64)), receiver, SLOT(bytesWrittenSlot(qint64)));
}

QTcpSocket* SocketConfiguration::createClientSocket(QObject* receiver, const Logger&) const {
    return Runner::call<QTcpSocket*>([receiver]() {
        auto* socket = new QTcpSocket();
        wireSocket(receiver, socket);
        safeConnect(socket, SIGNAL(connected()), receiver, SLOT(connectedSlot()));
        return socket;
    });
}

void SocketConfiguration::connect(QTcpSocket* socket, const QString& host, int port) const {
    socket->connectToHost(host, static_cast<quint16>(port), QIODevice::ReadWrite);
    disableSocketInherit(*socket);
}

void SocketConfiguration::connect(QTcpSocket* socket, const QHostAddress& address, int port) const {
    connect(socket, address.toString(), port);
}

QTcpServer* SocketConfiguration::createServer(const Logger&) const { return new TcpServer(); }

void SocketConfiguration::wireServerEndPoint(QObject* receiver, QTcpSocket* socket) const {
    wireSocket(receiver, socket);
}

void TcpServer::incomingConnection(qintptr descriptor) {
    auto* socket = new QTcpSocket(this);
    socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite);
    emit newClient(socket);
}

int disableSocketInherit(const QAbstractSocket& socket) {
    const qintptr fd = socket.socketDescriptor();
    if (socket.state() == QAbstractSocket::UnconnectedState || fd < 0) {
        // Qt opens its sockets close-on-exec already; nothing more to do then.
        if (fd < 0) return 0;
        log_error(QStringLiteral("Socket is unconnected, cannot set handle information (disable inheritance)."));
        return -1;
    }
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0 || ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) < 0) {
        log_error(QStringLiteral("Cannot disable the socket inherit: ") + QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    }
    return 0;
}

}  // namespace qmx
