// The RPC layer over an IPC endpoint, the client connection and the process's
// one service connection.
#pragma once

#include "qmx/MainEventLoop.h"
#include "qmx/RpcMsg.h"
#include "qmx/SocketIpc.h"

#include <QAtomicInt>
#include <QMutex>
#include <QSharedPointer>

#include <pthread.h>

#include <atomic>
#include <map>
#include <memory>

namespace qmx {

class IpcListener {
public:
    virtual ~IpcListener();
    virtual void messageReceived(const unsigned char* body, quint32 length) = 0;
    // Every complete frame of the receive buffer, in order; returns the bytes used.
    virtual quint32 framesReceived(const unsigned char* buffer, quint32 fill);
    // The answers at the front of the buffer, read by a waiting caller on its own
    // thread; returns the bytes used. Everything else stays for the event-loop thread.
    virtual quint32 answersReceived(const unsigned char*, quint32) { return 0; }
    virtual void ipcError(int code, const QString& text) = 0;
    virtual void ipcConnected() {}
};

class RpcReplies {
public:
    // A caller waiting for its slot: it sleeps on word, or (while it reads the
    // link itself) polls bell, an eventfd; either is set and woken alone when the
    // slot gets its answer or error.
    struct Waiter {
        std::atomic<int> word{0};
        int bell = -1;
        pthread_t thread = pthread_self();
    };

    // A wake-up settled under the lock and rung once it is let go, so that the
    // woken caller does not at once sleep again on the lock. Only the word's
    // address and the bell are kept: the waiter may be gone by the ring (a
    // stray wake-up of a later sleeper there is harmless, each one looks again).
    struct Wake {
        std::atomic<int>* word = nullptr;
        int bell = -1;
        void ring() const;
    };

    ~RpcReplies();
    int expectReply(quint16 tid);
    // Without due the slot's waiter is woken at once, else due says whom to ring.
    void addReply(RpcMsg* msg, Wake* due = nullptr);
    bool hasReply(quint16 tid) const;
    RpcMsg* removeReply(quint16 tid);
    // Ends every awaited slot with the error (a lost connection reaches every waiter).
    void failAll(int code);
    // The error a slot was ended with, 0 when none.
    int slotError(quint16 tid) const;
    // Who waits for this slot (null: none).
    void setWaiter(quint16 tid, Waiter* waiter);
    // Wakes every registered sleeper.
    void wakeAll();

private:
    struct Entry {
        RpcMsg* msg = nullptr;
        int error = 0;
        Waiter* waiter = nullptr;
    };
    std::map<quint16, Entry> _entries;
};

class BaseRpc : public IpcListener {
public:
    enum MessageType { Sync = 0, Async = 1 };

    BaseRpc(BaseIpc* ipc, quint64 timeoutMs);
    ~BaseRpc() override;
    quint64 setTimeoutMs(quint64 ms);
    QString toString() const;
    int getIpcError() const;
    void resetIpcError();
    void messageReceived(const unsigned char* body, quint32 length) override;
    quint32 framesReceived(const unsigned char* buffer, quint32 fill) override;
    quint32 answersReceived(const unsigned char* buffer, quint32 fill) override;
    void ipcError(int code, const QString& text) override;
    void ipcConnected() override { resetIpcError(); }
    int callSync(quint16 functionId);
    // The steps of a call, for the client interface built on this layer.
    int sendMsg(quint16 functionId, const QByteArray& payload, quint16& tid, MessageType type);
    int waitForReply(quint16 tid);
    RpcMsg* getReply(quint16 tid);
    // Ends the delivery of messages to onMessage: none starts once this began.
    // The owner, or the most derived destructor, calls it before anything of the
    // endpoint goes, since the event-loop thread may still be delivering the rest
    // of a read whose answer woke the caller now destroying the endpoint. Idempotent.
    virtual void detach() { _detached.store(true); }
    // The owner lets go of the connection while calls may still wait on it (the
    // event-loop thread may stop reading it next): every call in flight ends with
    // code now, and every later one at once.
    void endCalls(int code);

protected:
    virtual void onMessage(const RpcMsg& msg) = 0;
    BaseIpc* ipc() const { return _ipc; }
    // Takes the IPC away from this endpoint (null when already taken).
    BaseIpc* takeIpc();

private:
    bool haveToWait(quint16 tid, bool timedOut) const;
    void takeAnswer(const unsigned char* body, quint32 length);

    BaseIpc* _ipc;
    int _ipcError = 0;
    QAtomicInt _counter{1};
    RpcReplies _replies;
    mutable QMutex _mutex;
    quint64 _timeoutMs;
    // One waiting caller at a time reads the link itself (leading), woken by its bell.
    int _bell = -1;
    bool _noBell = false;  // no eventfd could be made
    bool _leading = false;
    std::atomic<bool> _detached{false};
    int _endedWith = 0;  // under the mutex: endCalls' code
};

class BaseClientRpc : public BaseRpc {
public:
    explicit BaseClientRpc(BaseIpc* ipc) : BaseRpc(ipc, 5000) {}
    ~BaseClientRpc() override;
    // Also deletes the IPC, which waits for a delivery in progress on the
    // event-loop thread and drops what it had yet to hand over.
    void detach() override;
};

template <typename T>
class ClientIpc : public T {
public:
    class ClientConnector {
    public:
        virtual ~ClientConnector() = default;
        virtual void connect() = 0;
    };

    bool isReady() const;
    bool waitReady(int ms);
    void abort();

protected:
    explicit ClientIpc(const char* loggerName) : T(loggerName) {}
    void connect(ClientConnector& connector);
    void connectedSlot();
    void remoteHostClosed() override;
    void setReady();

    mutable QMutex _readyMutex;
    Condition _readyCond{_readyMutex};
    bool _ready = false;

private:
    void doConnect(ClientConnector& connector);
    void doAbort();
    bool socketConnected() const;
};

class ClientTcpIpc : public ClientIpc<TcpIpc> {
    Q_OBJECT
public:
    explicit ClientTcpIpc(const BaseSocketConfiguration& config);
    void connect(const QHostAddress& address, int port);

protected:
    ~ClientTcpIpc() override;
    void errorHandler(QAbstractSocket::SocketError e) override;

protected slots:
    void connectedSlot();

private:
    const BaseSocketConfiguration& _config;
};

class ClientLocalIpc : public ClientIpc<LocalIpc> {
    Q_OBJECT
public:
    explicit ClientLocalIpc(const QString& serverName = QStringLiteral("\\\\.\\pipe\\qmx_server"));
    void connect();

protected:
    ~ClientLocalIpc() override;

protected slots:
    void connectedSlot();
    void readChannelFinishedSlot();

private:
    QString _serverName;
};

class Rpc {
public:
    static int init(BaseRpc*& rpc, ClientTcpIpc*& ipc);
    static int init(BaseRpc*& rpc, ClientLocalIpc*& ipc);
    static QSharedPointer<BaseRpc> get();
    static int shutdown();

private:
    static int getConnectionAttempts();
    template <typename I, typename C>
    static int connectLoop(BaseRpc* rpc, I* ipc, C connectOnce);

    static QSharedPointer<BaseRpc> _instance;
    // Set once the installed endpoint has been deleted (by its last holder).
    static std::shared_ptr<std::atomic<bool>> _instanceGone;
    static QMutex _instanceMutex;
};

}  // namespace qmx
