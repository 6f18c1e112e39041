// The socket transport of the link: socket wrappers, the framing IPC endpoint,
// TCP and local-socket flavours, the plain socket configuration and server.
#pragma once

#include "qmx/Errors.h"
#include "qmx/Logger.h"
#include "qmx/MainEventLoop.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QLocalSocket>
#include <QMutex>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class QNetworkRequest;

namespace qmx {

class IpcListener;

class AbstractSocket : public QObject {
    Q_OBJECT
public:
    explicit AbstractSocket(QIODevice* device);
    ~AbstractSocket() override;
    virtual QString toString() const = 0;
    virtual void close() = 0;
    virtual void abort() = 0;
    virtual qint64 bytesAvailable() const = 0;
    virtual QAbstractSocket::SocketError error() const = 0;
    virtual QAbstractSocket::SocketState state() const = 0;
    virtual void doSocketDestroyed() {}
    virtual bool waitForReadyRead(int ms) = 0;
    // Hands buffered bytes to the system now instead of at the next loop pass.
    virtual void flush() = 0;
    QString errorString() const { return _device ? _device->errorString() : QString(); }
    qint64 bytesToWrite() const { return _device ? _device->bytesToWrite() : 0; }
    qint64 read(char* data, qint64 max) { return _device ? _device->read(data, max) : -1; }
    qint64 write(const char* data, qint64 size) { return _device ? _device->write(data, size) : -1; }

private slots:
    void socketDestroyed();

protected:
    QIODevice* _device;
};

template <typename T>
class Socket : public AbstractSocket {
public:
    explicit Socket(T* socket) : AbstractSocket(socket), _socket(socket) {}
    ~Socket() override {
        if (_socket) _socket->abort();
    }
    T* getSocket() const { return _socket; }
    void close() override {
        if (_socket) _socket->close();
    }
    void abort() override {
        if (_socket) _socket->abort();
    }
    bool waitForReadyRead(int ms) override { return _socket ? _socket->waitForReadyRead(ms) : false; }
    void flush() override {
        if (_socket) _socket->flush();
    }
    qint64 bytesAvailable() const override { return _socket ? _socket->bytesAvailable() : 0; }
    QAbstractSocket::SocketError error() const override {
        return _socket ? static_cast<QAbstractSocket::SocketError>(_socket->error())
                       : QAbstractSocket::UnknownSocketError;
    }
    QAbstractSocket::SocketState state() const override {
        return _socket ? static_cast<QAbstractSocket::SocketState>(_socket->state())
                       : QAbstractSocket::UnconnectedState;
    }
    void doSocketDestroyed() override { _socket = nullptr; }

protected:
    T* _socket;
};

class TcpSocket : public Socket<QTcpSocket> {
public:
    explicit TcpSocket(QTcpSocket* socket);
    QString toString() const override;
    QHostAddress peerAddress() const { return _socket ? _socket->peerAddress() : QHostAddress(); }
};

class LocalSocket : public Socket<QLocalSocket> {
public:
    explicit LocalSocket(QLocalSocket* socket) : Socket<QLocalSocket>(socket) {}
    QString toString() const override;
};

class BaseIpc : public QObject {
    Q_OBJECT
public:
    ~BaseIpc() override;
    void setIpcListener(IpcListener* listener) { _listener = listener; }
    virtual int send(const QByteArray& body) = 0;
    virtual void close() = 0;
    virtual QString toString() const = 0;
    virtual bool isExternal() const = 0;
    virtual bool waitForReadyRead(int ms) = 0;
    // A thread waiting for an answer may read the link itself while nobody else
    // does, so that the event-loop thread need not wake to hand the answer over.
    virtual bool waitersCanRead() const { return false; }
    // Waits at most ms for bytes or a ring of bell (an eventfd rung for this
    // waiter), then reads what came and hands the answers at the front of the
    // stream to the listener (IpcListener::answersReceived); everything from the
    // first other frame on stays for the event-loop thread. False when the link
    // cannot be read this way (the caller then waits for the bell alone).
    virtual bool waitAndRead(int bell, int ms) {
        (void)bell;
        (void)ms;
        return false;
    }
    bool deleteNow();
    bool operator==(const BaseIpc& other) const { return this == &other; }

protected:
    explicit BaseIpc(const char* loggerName);
    void messageReceived(const unsigned char* body, quint32 length);

protected slots:
    void ipcError(qmx_err_t code, const QString& text);

protected:
    const Logger& _logger;
    IpcListener* _listener = nullptr;
};

class SocketIpc;

class SocketIpcSender : public MainEventLoop::Runnable {
public:
    SocketIpcSender(SocketIpc* ipc, const QByteArray& frame, bool rest = false)
        : _ipc(ipc), _frame(frame), _rest(rest) {}
    ~SocketIpcSender() override;
    void run() override;
    virtual void detach() { _ipc = nullptr; }

private:
    SocketIpc* _ipc;
    QByteArray _frame;
    bool _rest;  // the unwritten end of a frame begun on the socket directly
};

class SocketIpc : public BaseIpc {
    Q_OBJECT
public:
    ~SocketIpc() override;
    int send(const QByteArray& body) override;
    void close() override;
    QString toString() const override;
    bool waitForReadyRead(int ms) override;
    static qmx_err_t socketError2qmx(QAbstractSocket::SocketError e);
    // True while a socket is attached (the peer has not closed the link).
    bool hasSocket() const { return _socket.load() != nullptr; }
    bool waitersCanRead() const override { return _waiterReads.load(std::memory_order_relaxed); }
    bool waitAndRead(int bell, int ms) override;

protected:
    explicit SocketIpc(const char* loggerName);
    void setSocket(AbstractSocket* socket) { _socket.store(socket); }
    AbstractSocket* socket() const { return _socket.load(); }
    // Detaches and deletes the socket wrapper; returns its last error text.
    QString dropSocket();
    virtual void errorHandler(QAbstractSocket::SocketError e);
    virtual void remoteHostClosed() = 0;
    // Lets other threads write whole frames straight to the connected plain TCP
    // socket (under the mutex, in order with the queued ones) instead of waking
    // the event-loop thread for each; stopped before the socket is closed, aborted
    // or dropped, and on any socket error. Event-loop thread only.
    void enableDirectWrites();
    void disableDirectWrites();

protected slots:
    void errorSlot(QAbstractSocket::SocketError e);
    void readyReadSlot();
    void bytesWrittenSlot(qint64 bytes);

protected:
    // Holds the reader token around the socket's own reads on the event-loop thread.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class SocketIpcSender;
    struct DirectFd;
    class Drain;
    void doSend(const QByteArray& frame);
    // Token held: reads on a waiting caller's thread; false when it cannot go on.
    bool readAsWaiter(int fd);
    // Token held, event-loop thread: hands every complete frame of the buffer on.
    void deliverBuffered();
    // Token held, event-loop thread: reads the duplicate; false leaves the read
    // (the end of the stream, an error) to the socket.
    bool readOnLoop();
    // Token held, event-loop thread: moves what the socket buffered into the receive buffer.
    void takeSocketBuffer();
    // Token held, event-loop thread, during a delivery: reads the socket and hands
    // the answers on; the other frames wait in _nested for the delivery's end.
    void readNested();
    bool growBuffer(quint32 want);
    // Room for one waiter-sized read at the end of the receive buffer.
    bool roomForChunk();
    // Drops the bytes delivered from the front of the receive buffer.
    void consume(quint32 used);
    // Writes the frame on the calling thread; false when the direct way is closed.
    bool sendDirect(const char prefix[3], const QByteArray& body);
    void closeDirectFdLocked();

    std::atomic<AbstractSocket*> _socket{nullptr};
    quint32 _fill = 0;
    quint32 _capacity = 0;
    unsigned char* _buffer = nullptr;
    // Guards the pending senders and the direct-write state below; held while
    // a frame is written, so that frames never interleave on the stream.
    QMutex _pendingMutex;
    std::set<SocketIpcSender*> _pending;
    // Our own duplicate of the socket's descriptor (null: closed), shared with a
    // waiter reading it, so that the number is not reused while the waiter polls.
    std::shared_ptr<DirectFd> _direct;
    int _waiterBell = -1;      // the bell of the waiter reading the socket, -1: none
    int _restsPending = 0;     // queued frame ends that must go out before anything else
    std::atomic<bool> _qtBacklog{false};  // the Qt socket still holds unwritten bytes
    bool _sendLockHeld = false;  // event-loop thread: doSend holds the mutex
    // Whoever reads the socket holds this (the event-loop thread through the socket,
    // a waiting caller through the duplicate) and with it the receive buffer. The
    // socket's own buffer is emptied before the event-loop thread lets go of it, so
    // the bytes stay in stream order whoever reads them.
    std::recursive_mutex _readToken;
    std::atomic<bool> _waiterReads{false};  // the socket's reads pass the token
    std::atomic<bool> _loopOwes{false};     // the buffer holds frames for the event-loop thread
    Drain* _drain = nullptr;  // under the mutex: posted, not yet run
    bool _delivering = false;  // event-loop thread: deliverBuffered runs
    // Event-loop thread: the stream read during a delivery, from the buffer's
    // incomplete last frame on, answers taken out.
    std::vector<unsigned char> _nested;
    bool _nestedActive = false;
};

class TcpIpc : public SocketIpc {
    Q_OBJECT
public:
    static QHostAddress getDefaultAddress(const QString& ignored);
    static int getDefaultPort();
    QHostAddress getPeerAddress() const;
    bool isExternal() const override { return true; }

protected:
    explicit TcpIpc(const char* loggerName) : SocketIpc(loggerName) {}
};

class LocalIpc : public SocketIpc {
    Q_OBJECT
public:
    bool isExternal() const override { return false; }
    static QString getServerName();
    // The pipe name's place on this system: a Unix-domain socket in the user's
    // private runtime folder (created 0700 when missing).
    static QString socketPath(const QString& pipeName);

public slots:
    void errorSlot(QLocalSocket::LocalSocketError e);

protected:
    explicit LocalIpc(const char* loggerName) : SocketIpc(loggerName) {}
};

class BaseSocketConfiguration {
public:
    virtual ~BaseSocketConfiguration();
    virtual bool isValid() const = 0;
    virtual void setSslConfiguration(QNetworkRequest& request) const = 0;
    virtual QTcpSocket* createClientSocket(QObject* receiver, const Logger& logger) const = 0;
    virtual void connect(QTcpSocket* socket, const QString& host, int port) const = 0;
    virtual void connect(QTcpSocket* socket, const QHostAddress& address, int port) const = 0;
    virtual QTcpServer* createServer(const Logger& logger) const = 0;
    virtual void wireServerEndPoint(QObject* receiver, QTcpSocket* socket) const = 0;
    // A new TLS configuration over the service's identity; the caller owns it.
    static BaseSocketConfiguration* create();

protected:
    static void wireSocket(QObject* receiver, QTcpSocket* socket);
};

class SocketConfiguration : public BaseSocketConfiguration {
public:
    bool isValid() const override { return true; }
    void setSslConfiguration(QNetworkRequest&) const override {}
    QTcpSocket* createClientSocket(QObject* receiver, const Logger& logger) const override;
    void connect(QTcpSocket* socket, const QString& host, int port) const override;
    void connect(QTcpSocket* socket, const QHostAddress& address, int port) const override;
    QTcpServer* createServer(const Logger& logger) const override;
    void wireServerEndPoint(QObject* receiver, QTcpSocket* socket) const override;

    static const SocketConfiguration instance;
};

class TcpServer : public QTcpServer {
    Q_OBJECT
public:
    explicit TcpServer(QObject* parent = nullptr) : QTcpServer(parent) {}
signals:
    void newClient(QTcpSocket* socket);

protected:
    void incomingConnection(qintptr descriptor) override;
};

// Nothing to start for sockets on this system; kept so that owners pair up.
class SocketLibHolder {
public:
    SocketLibHolder() : _owns(true) {}
    ~SocketLibHolder() = default;
    SocketLibHolder(const SocketLibHolder& o) = default;
    SocketLibHolder& operator=(const SocketLibHolder& o) = default;
    void release() { _owns = false; }

private:
    bool _owns;
};

// Keeps a socket's descriptor out of child processes: 0, or -1 after a log line.
int disableSocketInherit(const QAbstractSocket& socket);

}  // namespace qmx
