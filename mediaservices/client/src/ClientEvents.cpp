// Event delivery: attributes, the four strategies, dispatch with its guard,
// the client's RPC endpoint and the exported event functions.
#include "qmx/QmxClient.h"

#include "EventBatchingRpc.h"

#include "qmx/HappensBefore.h"
#include "qmx/CppXdr.h"
#include "qmx/Logger.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Looked up once per thread (again after the repository changed): every event
// asks whether its messages are wanted.
const qmx::Logger& eventLogger() {
    static thread_local const qmx::Logger* cached = nullptr;
    static thread_local int cachedGeneration = -1;
    const int generation = qmx::LoggerRepository::generation();
    if (!cached || cachedGeneration != generation) {
        cached = &qmx::LoggerRepository::getLogger("client.event");
        cachedGeneration = generation;
    }
    return *cached;
}

void logEvent(int severity, const QString& text) {
    const qmx::Logger& l = eventLogger();
    if (l.isEnabled(severity)) l.log(text, severity);
}

bool eventLogEnabled(int severity) { return eventLogger().isEnabled(severity); }

QString eventName(uint32_t v) { return QString::fromLatin1(qmx::strevent(static_cast<qmx_event>(v))); }

}  // namespace

EventHandler::~EventHandler() = default;

qmx_event_dispatch_mode event_attr::getDispatchMode() const { return _mode; }
void event_attr::setDispatchMode(qmx_event_dispatch_mode mode) { _mode = mode; }
uint32_t event_attr::getMaxEvents() const { return _maxEvents; }
void event_attr::setMaxEvents(uint32_t n) { _maxEvents = n; }
qmx_event_notify_handler event_attr::getNotifyHandler() const { return _notify; }
void event_attr::setNotifyHandler(qmx_event_notify_handler h) { _notify = h; }
qmx_event_ctx event_attr::getUserCtx() const { return _ctx; }
void event_attr::setUserCtx(qmx_event_ctx ctx) { _ctx = ctx; }

void dropEmptyEvent(qmx_event_t event) {
    qmx::log_error(QStringLiteral("Received event 0x%1 without its payload: dropped").arg(quint32(event), 0, 16));
}

void DaemonGoneHandler::handle(const qmx_event_notification_t&, qmx_event_ctx ctx) {
    if (_callback) _callback(ctx);
}

event_attr::event_attr() : _mode(QMX_EVENT_DISPATCH_PULL), _maxEvents(5), _notify(nullptr), _ctx{} {}
event_attr::event_attr(const event_attr&) = default;
event_attr& event_attr::operator=(const event_attr&) = default;
event_attr::~event_attr() = default;

void event_attr::setSubscription(EventHandler* handler, qmx_event_t value) {
    std::shared_ptr<EventHandler> shared(handler);
    const uint32_t group = value & 0xFFFF0000u;
    for (uint32_t bit = 1; bit & 0xFFFFu; bit <<= 1) {
        if (!(value & bit)) continue;
        if (shared) _handlers[group | bit] = shared;
        else _handlers.erase(group | bit);
    }
    if (value == QMX_EVENT_DAEMON_GONE) return;
    if (shared) _subscriptions.insert(value);
    else _subscriptions.erase(value);
}

int event_attr::getSubscriptionCount() const { return static_cast<int>(_subscriptions.size()); }

bool event_attr::hasSubscriptionForEvent(qmx_event_t value) const { return _handlers.count(value) != 0; }

int event_attr::fillSubscriptionList(qmx_event_subscription_list_t& list) const {
    list.subs_count = 0;
    list.subs = nullptr;
    if (_subscriptions.empty()) return QMX_OK;
    list.subs = static_cast<qmx_event_subscription_t*>(
        std::calloc(_subscriptions.size(), sizeof(qmx_event_subscription_t)));
    if (!list.subs) return QMX_ERR_NO_MEMORY;
    for (uint32_t v : _subscriptions) {
        list.subs[list.subs_count].event = static_cast<qmx_event_t>(v);
        list.subs[list.subs_count].type = QMX_EVENT_SUBSCRIPTION_DEFAULT;
        ++list.subs_count;
    }
    return QMX_OK;
}

void event_attr::callHandler(const qmx_event_notification_t& n) const {
    EventHandler* h = findHandler(n.event);
    if (!h) {
        qmx::log_error("Event " + eventName(n.event) + " not subscribed");
        return;
    }
    h->handle(n, _ctx);
}

EventHandler* event_attr::findHandler(uint32_t value) const {
    auto it = _handlers.find(value);
    return it == _handlers.end() ? nullptr : it->second.get();
}

namespace qmx {

namespace {

class ClientEvent : public ClientEventInterface {
public:
    ClientEvent(const event_attr& attr, std::shared_ptr<const std::atomic<bool>> exited)
        : _attr(attr), _exited(std::move(exited)) {}
    int getSubscriptionCount() const override { return _attr.getSubscriptionCount(); }
    bool hasSubscriptionForEvent(qmx_event_t v) const override { return _attr.hasSubscriptionForEvent(v); }
    void abort() override {}
    const event_attr& attr() const { return _attr; }
    // On the event-loop thread, once another strategy took this one's place.
    void markReplaced() { _replaced.store(true, std::memory_order_release); }
    // Whether the event may still reach a handler; logs why not. What a
    // replaced strategy still holds (a pull pass its handler disabled or
    // enabled again in, push tasks still queued) goes with it.
    bool delivers(qmx_event_t event) const {
        if (exited()) {
            log_error("Event " + eventName(event) + " dropped: qmx_exit was called for its client");
            return false;
        }
        if (_replaced.load(std::memory_order_acquire)) {
            log_error("Event " + eventName(event) + " dropped: events were disabled or enabled again since it came");
            return false;
        }
        return true;
    }

protected:
    bool exited() const { return _exited->load(std::memory_order_acquire); }

    const event_attr _attr;
    // The client's flag, shared by every strategy it made.
    const std::shared_ptr<const std::atomic<bool>> _exited;
    std::atomic<bool> _replaced{false};
};

// Delivers the events of one pass: whether debug lines are wanted is asked
// once, and the handler found for an event value serves the following events
// of that value (the strategy's attributes never change).
// Once qmx_exit was called nothing reaches a handler of that client any more:
// not the rest of a pass a pull handler exited in, nor a push task still queued.
// The same holds for a strategy replaced by a disable or an enable.
class Deliverer {
public:
    explicit Deliverer(const ClientEvent& s) : _s(s), _debug(eventLogEnabled(LoggerBase::Debug)) {}
    void deliver(const qmx_event_notification_t& n) {
        if (!_s.delivers(n.event)) return;
        if (_debug) logEvent(LoggerBase::Debug, "Dispatching event " + eventName(n.event));
        if (!_known || static_cast<uint32_t>(n.event) != _value) {
            _value = static_cast<uint32_t>(n.event);
            _handler = _s.attr().findHandler(_value);
            _known = true;
        }
        if (_handler)
            _handler->handle(n, _s.attr().getUserCtx());
        else
            log_error("Event " + eventName(n.event) + " not subscribed");
        if (_debug) logEvent(LoggerBase::Debug, "Event " + eventName(n.event) + " dispatched");
    }

private:
    const ClientEvent& _s;
    const bool _debug;
    bool _known = false;
    uint32_t _value = 0;
    EventHandler* _handler = nullptr;
};

// Delivers one owned notification copy and releases it.
void dispatchOne(const ClientEvent& s, qmx_event_notification_t& n) {
    Deliverer(s).deliver(n);
    releaseNotification(n);
}

class ClientEventNull : public ClientEventInterface {
public:
    void handleEvent(const qmx_event_notification_t&) override {}
    int dispatchEvents() override {
        log_error(QStringLiteral("Cannot call qmx_event_dispatch when events are disabled"));
        return QMX_ERR_INVALID_SEQUENCE;
    }
    int timedDispatchEvents(int64_t) override {
        log_error(QStringLiteral("Cannot call qmx_event_timeddispatch when events are disabled"));
        return QMX_ERR_INVALID_SEQUENCE;
    }
    int getSubscriptionCount() const override { return 0; }
    void abort() override {}
    bool hasSubscriptionForEvent(qmx_event_t) const override { return false; }
};

class ClientEventPush : public ClientEvent {
public:
    using ClientEvent::ClientEvent;
    void handleEvent(const qmx_event_notification_t& n) override {
        auto* task = new Task(_self.lock());
        // A copy that fails leaves the empty notification, which finds no handler.
        copyNotification(n, task->n);
        MainEventLoop::runLater(task);
    }
    void takeEvent(qmx_event_notification_t& n) override {
        auto* task = new Task(_self.lock());
        task->n = n;
        n = qmx_event_notification_t{};
        MainEventLoop::runLater(task);
    }
    int dispatchEvents() override {
        log_error(QStringLiteral("Cannot call qmx_event_dispatch in PUSH mode"));
        return QMX_ERR_INVALID_SEQUENCE;
    }
    int timedDispatchEvents(int64_t) override {
        log_error(QStringLiteral("Cannot call qmx_event_timeddispatch in PUSH mode"));
        return QMX_ERR_INVALID_SEQUENCE;
    }
    std::weak_ptr<const ClientEventPush> _self;

private:
    struct Task : MainEventLoop::Runnable {
        // Holds the strategy so that its attributes outlive a replacement.
        Task(std::shared_ptr<const ClientEventPush> s) : s(std::move(s)) {}
        ~Task() noexcept(false) override { releaseNotification(n); }
        void run() override { dispatchOne(*s, n); }
        std::shared_ptr<const ClientEventPush> s;
        qmx_event_notification_t n{};
    };
};

class ClientEventQueue : public ClientEvent {
public:
    using ClientEvent::ClientEvent;
    ~ClientEventQueue() override {
        for (size_t i = _head; i < _queue.size(); ++i) releaseEntry(_queue[i]);
    }

protected:
    // A flow handle may live in its entry rather than in a block of its own
    // (the block would be allocated on the event-loop thread and freed on the
    // dispatching one); the notification points at it while it is delivered.
    using Entry = QueuedEvent;
    static void releaseEntry(Entry& e) {
        if (!e.handleInside) releaseNotification(e.n);
    }

    bool enqueue(const qmx_event_notification_t& n, bool* flagToSet = nullptr) {
        qmx_event_notification_t copy;
        if (copyNotification(n, copy) != QMX_OK) {
            if (flagToSet) {
                MutexLocker lock(&_mutex);
                *flagToSet = true;
            }
            return false;
        }
        enqueueOwned(copy, flagToSet);
        return true;
    }
    // Queues the notification itself and leaves the caller's empty. With
    // handleInside a flow handle moves into the entry and its block is freed
    // here, on the thread that allocated it.
    void enqueueOwned(qmx_event_notification_t& n, bool* flagToSet = nullptr, bool handleInside = false) {
        Entry e{n, 0, false};
        uint64_t* block = nullptr;
        if (handleInside && static_cast<uint32_t>(n.event) == QMX_EVENT_FLOW_DESTROYED && n.u.handle) {
            block = n.u.handle;
            e.handle = *block;
            e.n.u.handle = nullptr;
            e.handleInside = true;
        }
        n = qmx_event_notification_t{};
        {
            MutexLocker lock(&_mutex);
            if (flagToSet) *flagToSet = true;
            _queue.push_back(e);
            trimAndWake();
        }
        std::free(block);
    }
    size_t queued() const { return _queue.size() - _head; }
    // Under _mutex, after queueing.
    void trimAndWake() {
        // Unsigned: a bound of 2^31 or more is large, not negative.
        const size_t bound = static_cast<size_t>(_attr.getMaxEvents());
        if (queued() > bound) {
            while (queued() > bound) releaseEntry(_queue[_head++]);
            compact();
        }
        // Only a dispatcher blocked on an empty queue needs the wake-up.
        if (_waiters) _cond.notify();
    }
    // Under _mutex: the entry at the front, which the caller now owns.
    Entry popFront() {
        Entry e = _queue[_head++];
        compact();
        return e;
    }
    // Under _mutex: the gone front is dropped once it outweighs what is left, so
    // the storage stays within twice the queue.
    void compact() {
        if (_head < queued()) return;
        _queue.erase(_queue.begin(), _queue.begin() + static_cast<std::ptrdiff_t>(_head));
        _head = 0;
    }

    QMutex _mutex;
    Condition _cond{_mutex};
    int _waiters = 0;  // threads in _cond.wait, under _mutex
    // Under _mutex: the queue is _queue from _head on (the entries before it are
    // gone); its storage is kept and swapped with the dispatcher's, not freed.
    std::vector<Entry> _queue;
    size_t _head = 0;
    std::vector<Entry> _spare;
};

class ClientEventPull : public ClientEventQueue {
public:
    using ClientEventQueue::ClientEventQueue;
    void handleEvent(const qmx_event_notification_t& n) override {
        // The lost service is queued and the abort set at once, so that the
        // dispatch that delivers it always reports the abort.
        enqueue(n, n.event == QMX_EVENT_DAEMON_GONE ? &_aborted : nullptr);
    }
    void takeEvent(qmx_event_notification_t& n) override {
        enqueueOwned(n, n.event == QMX_EVENT_DAEMON_GONE ? &_aborted : nullptr, true);
    }
    bool takesBatches() const override { return true; }
    // One lock, one trim and at most one wake-up for the whole batch; the queue
    // ends as if the events had come one by one.
    void takeEvents(std::vector<QueuedEvent>& batch) override {
        bool gone = false;
        for (const QueuedEvent& q : batch) gone |= q.n.event == QMX_EVENT_DAEMON_GONE;
        {
            MutexLocker lock(&_mutex);
            _queue.insert(_queue.end(), batch.begin(), batch.end());
            if (gone) _aborted = true;
            trimAndWake();
        }
        batch.clear();
    }
    int dispatchEvents() override { return timedDispatchEvents(0xFFFFFFFFll); }
    int timedDispatchEvents(int64_t timeoutMs) override {
        bool first = true;
        std::vector<Entry> batch;
        for (;;) {
            size_t head;
            {
                MutexLocker lock(&_mutex);
                // The storage of the pass before goes back to be filled again.
                if (batch.capacity() > _spare.capacity()) {
                    batch.clear();
                    _spare.swap(batch);
                }
                if (first && queued() == 0 && !_aborted) {
                    ++_waiters;
                    const bool woken = _cond.wait(static_cast<quint64>(static_cast<uint32_t>(timeoutMs)));
                    --_waiters;
                    if (!woken && queued() == 0 && !_aborted) return QMX_ERR_TIMEOUT;
                }
                first = false;
                if (queued() == 0) return _aborted ? QMX_ERR_OPERATION_ABORTED : QMX_OK;
                // Everything queued now, in order, for one lock instead of one per event;
                // what arrives meanwhile is taken on the next pass.
                batch.clear();
                batch.swap(_queue);
                _queue.swap(_spare);
                head = _head;
                _head = 0;
            }
            Deliverer deliverer(*this);
            for (size_t i = head; i < batch.size(); ++i) {
                Entry& e = batch[i];
                if (e.handleInside) {
                    e.n.u.handle = &e.handle;
                    deliverer.deliver(e.n);
                } else {
                    qmx_event_notification_t n = e.n;
                    e.n = qmx_event_notification_t{};
                    deliverer.deliver(n);
                    releaseNotification(n);
                }
            }
            batch.clear();
        }
    }
    void abort() override {
        MutexLocker lock(&_mutex);
        _aborted = true;
        _cond.notifyAll();
    }

private:
    bool _aborted = false;
};

class ClientEventPushNotify : public ClientEventQueue {
public:
    using ClientEventQueue::ClientEventQueue;
    void handleEvent(const qmx_event_notification_t& n) override {
        // After qmx_exit the notify handler would only be told to dispatch for
        // a client that is gone.
        if (!delivers(n.event)) return;
        enqueue(n);
        if (qmx_event_notify_handler h = _attr.getNotifyHandler()) h(_attr.getUserCtx());
    }
    void takeEvent(qmx_event_notification_t& n) override {
        if (!delivers(n.event)) {
            releaseNotification(n);
            return;
        }
        enqueueOwned(n);
        if (qmx_event_notify_handler h = _attr.getNotifyHandler()) h(_attr.getUserCtx());
    }
    int dispatchEvents() override {
        qmx_event_notification_t n;
        {
            MutexLocker lock(&_mutex);
            if (queued() == 0) {
                logEvent(LoggerBase::Warn, QStringLiteral("qmx_event_dispatch called with no event available"));
                return QMX_ERR_INVALID_SEQUENCE;
            }
            n = popFront().n;  // never a handle inside: only the pull mode puts one there
        }
        if (MainEventLoop::inEventLoopThread()) {
            struct Task : MainEventLoop::Runnable {
                Task(std::shared_ptr<const ClientEventPushNotify> s, qmx_event_notification_t n) : s(std::move(s)), n(n) {}
                ~Task() noexcept(false) override { releaseNotification(n); }
                void run() override { dispatchOne(*s, n); }
                std::shared_ptr<const ClientEventPushNotify> s;
                qmx_event_notification_t n;
            };
            MainEventLoop::runLater(new Task(_self.lock(), n));
        } else {
            dispatchOne(*this, n);
        }
        return QMX_OK;
    }
    int timedDispatchEvents(int64_t) override {
        log_error(QStringLiteral("qmx_event_timeddispatch cannot be called in PUSH mode"));
        return QMX_ERR_INVALID_SEQUENCE;
    }
    std::weak_ptr<const ClientEventPushNotify> _self;
};

}  // namespace

ClientEventInterface::~ClientEventInterface() = default;

void ClientEventInterface::takeEvent(qmx_event_notification_t& n) {
    handleEvent(n);
    releaseNotification(n);
}

void ClientEventInterface::takeEvents(std::vector<QueuedEvent>& batch) {
    for (QueuedEvent& q : batch) {
        if (q.handleInside) {
            q.n.u.handle = &q.handle;
            handleEvent(q.n);  // copied: the record goes with the batch
        } else {
            takeEvent(q.n);
        }
    }
    batch.clear();
}
EventHandlingInterface::~EventHandlingInterface() = default;

EventHandling::EventHandling(EventManagementInterface* stub)
    : _stub(stub), _strategy(std::make_shared<ClientEventNull>()) {}

EventHandling::EventHandling(const EventHandling& other)
    : _stub(other._stub), _strategy(std::atomic_load(&other._strategy)), _exited(other._exited) {}

EventHandling::~EventHandling() = default;

int EventHandling::handleEvent(const qmx_event_notification_t& n, quint32) {
    std::shared_ptr<ClientEventInterface> s = std::atomic_load(&_strategy);
    s->handleEvent(n);
    return QMX_OK;
}

int EventHandling::handleOwnedEvent(qmx_event_notification_t& n) {
    // The strategy is only ever replaced on the event-loop thread: there a plain
    // copy is enough (the atomic load takes a lock).
    std::shared_ptr<ClientEventInterface> s =
        MainEventLoop::inEventLoopThread() ? _strategy : std::atomic_load(&_strategy);
    s->takeEvent(n);
    return QMX_OK;
}

std::shared_ptr<ClientEventInterface> EventHandling::loopStrategy() const {
    return MainEventLoop::inEventLoopThread() ? _strategy : std::atomic_load(&_strategy);
}

QString EventHandling::toString() const { return QStringLiteral("EventHandling"); }

quint32 EventHandling::getId() const {
    QmxClient* c = QmxClient::get();
    return c ? c->getClientSession().getId() : 0;
}

void EventHandling::changeClientEvent(std::shared_ptr<ClientEventInterface> strategy) {
    std::shared_ptr<ClientEventInterface> old;
    Runner::call([&] {
        old = std::atomic_exchange(&_strategy, std::move(strategy));
        // Nothing the old one still holds reaches its handlers any more.
        if (auto* replaced = dynamic_cast<ClientEvent*>(old.get())) replaced->markReplaced();
    });
    // The old one goes when its last holder (perhaps a dispatching thread) lets go.
}

int EventHandling::enableEvents(const event_attr& attr) {
    if (std::atomic_load(&_strategy)->getSubscriptionCount() > 0) disableEvents();
    std::shared_ptr<ClientEventInterface> next;
    if (attr.getDispatchMode() == QMX_EVENT_DISPATCH_PULL) {
        next = std::make_shared<ClientEventPull>(attr, _exited);
    } else if (attr.getDispatchMode() == QMX_EVENT_DISPATCH_PUSH) {
        if (attr.getNotifyHandler()) {
            auto s = std::make_shared<ClientEventPushNotify>(attr, _exited);
            s->_self = s;
            next = s;
        } else {
            auto s = std::make_shared<ClientEventPush>(attr, _exited);
            s->_self = s;
            next = s;
        }
    } else {
        log_error(QStringLiteral("Unsupported event dispatch mode: %1").arg(attr.getDispatchMode()));
        return QMX_ERR_INVALID_PARAMETER;
    }
    changeClientEvent(next);
    qmx_event_subscription_list_t list{};
    int r = attr.fillSubscriptionList(list);
    if (r != QMX_OK) return r;
    list.sub_id = getId();
    QmxClient* c = QmxClient::get();
    r = c ? _stub->subscribe(c->getClientSession(), list) : QMX_ERR_NO_INIT;
    std::free(list.subs);
    return r;
}

int EventHandling::disableEvents() {
    std::atomic_load(&_strategy)->abort();
    QmxClient* c = QmxClient::get();
    const int r = c ? _stub->unsubscribe(c->getClientSession()) : QMX_ERR_NO_INIT;
    if (r < 0) return r;
    changeClientEvent(std::make_shared<ClientEventNull>());
    return QMX_OK;
}

int EventHandling::guardedDispatch(bool timed, int64_t timeoutMs) {
    int r;
    if (_dispatching.fetch_add(1) != 0) {
        log_error(QStringLiteral(
            "Cannot dispatch events from within an event handler or from two threads at the same time"));
        r = QMX_ERR_OPERATION_PENDING;
    } else {
        std::shared_ptr<ClientEventInterface> s = std::atomic_load(&_strategy);
        r = timed ? s->timedDispatchEvents(timeoutMs) : s->dispatchEvents();
    }
    _dispatching.fetch_sub(1);
    return r;
}

int EventHandling::dispatchEvents() { return guardedDispatch(false, 0); }
int EventHandling::timedDispatchEvents(int64_t timeoutMs) { return guardedDispatch(true, timeoutMs); }
void EventHandling::abort() { std::atomic_load(&_strategy)->abort(); }
void EventHandling::markExited() { _exited->store(true, std::memory_order_release); }
bool EventHandling::isEventSubscribed(qmx_event_t v) const {
    return std::atomic_load(&_strategy)->hasSubscriptionForEvent(v);
}

NorthBoundRpc::NorthBoundRpc(BaseIpc* ipc) : BaseClientRpc(ipc) {}
// First of all: the event-loop thread may still be delivering the read whose
// answer woke the caller that destroys this endpoint.
NorthBoundRpc::~NorthBoundRpc() { detach(); }

EventBatchingRpc::~EventBatchingRpc() { detach(); }

namespace {

// eventUnmarshall; with a slot, a flow handle read in one step goes there.
int decodeEvent(quint32 sessionId, const RpcMsg& msg, qmx_event_notification_t& out, uint64_t* slot) {
    out = qmx_event_notification_t{};
    if (msg.getMsgType() != QMX_RPC_EVENT || msg.getSessionId() != sessionId) return QMX_ERR_INVALID_PARAMETER;
    if (msg.getLength() == 0) return QMX_OK;
    if (slot ? takeEventNotification(msg.getPayload(), msg.getLength(), out, slot)
             : takeEventNotification(msg.getPayload(), msg.getLength(), out))
        return QMX_OK;
    // Read in place (the payload outlives the reader) through one raw-data array
    // per thread, which setRawData points anew without allocating once it exists.
    static thread_local QByteArray raw;
    raw.setRawData(reinterpret_cast<const char*>(msg.getPayload()), msg.getLength());
    try {
        CppXdrReader reader(raw, false);
        reader.handle(nullptr, out);
    } catch (const CppXdr::CppXdrError&) {
        releaseNotification(out);
        return QMX_ERR_FAILED;
    }
    return QMX_OK;
}

void logUnmarshallError(int r) {
    log_error(QStringLiteral("Error unmarshalling event: ") + QString::fromLatin1(qmx_get_strerror(r)));
}

}  // namespace

int NorthBoundRpc::eventUnmarshall(quint32 sessionId, const RpcMsg& msg, qmx_event_notification_t& out) {
    return decodeEvent(sessionId, msg, out, nullptr);
}

void NorthBoundRpc::onMessage(const RpcMsg& msg) {
    QmxClient* c = QmxClient::get();
    if (!c) return;
    EventHandling& events = c->getEventHandling();
    qmx_event_notification_t n;
    const int r = eventUnmarshall(events.getId(), msg, n);
    if (r != QMX_OK) {
        logUnmarshallError(r);
        return;
    }
    if (eventLogEnabled(LoggerBase::Info)) logEvent(LoggerBase::Info, "Received event " + eventName(n.event));
    // The decoded notification is already the event handling's own copy.
    events.handleOwnedEvent(n);
    if (n.event != 0 || n.u.handle) releaseNotification(n);  // not taken over
}

void NorthBoundRpc::ipcError(int code, const QString& text) {
    if (code == QMX_ERR_CONNECTION_LOST) {
        log_error(QStringLiteral("Lost connection with the QMX service"));
        if (QmxClient* c = QmxClient::get()) {
            qmx_event_notification_t gone{};
            gone.event = QMX_EVENT_DAEMON_GONE;
            c->getEventHandling().handleEvent(gone, 0);
            c->getEventHandling().abort();
        }
    }
    BaseRpc::ipcError(code, text);
}

namespace {

// The events of the socket read the event-loop thread is delivering.
struct ReadBatch {
    bool logReceived = false;
    bool batches = false;  // whether the strategy takes batches
    std::shared_ptr<ClientEventInterface> strategy;
    std::vector<QueuedEvent> events;

    void flush() {
        if (!events.empty()) strategy->takeEvents(events);
    }
};
// Set while a read is delivered, on the reading thread only. Read once per event:
// a plain pointer (no initialisation to check) in the static block, reached
// without a call (eight bytes fit the room kept for libraries loaded later).
__attribute__((tls_model("initial-exec"))) thread_local ReadBatch* readBatch = nullptr;

}  // namespace

quint32 EventBatchingRpc::framesReceived(const unsigned char* buffer, quint32 fill) {
    // A read nested in another (a call waiting on this thread) adds to its batch.
    if (readBatch || !MainEventLoop::inEventLoopThread()) return BaseRpc::framesReceived(buffer, fill);
    // The batch's storage is kept from one read to the next.
    static thread_local std::vector<QueuedEvent> storage;
    struct Active {
        Active() {
            batch.events.swap(storage);
            readBatch = &batch;
        }
        ~Active() {
            readBatch = nullptr;
            // Left over only when delivery was cut short: nothing of it is kept.
            for (QueuedEvent& q : batch.events)
                if (!q.handleInside) releaseNotification(q.n);
            batch.events.clear();
            batch.events.swap(storage);
        }
        ReadBatch batch;
    } active;
    active.batch.logReceived = eventLogEnabled(LoggerBase::Info);
    const quint32 used = BaseRpc::framesReceived(buffer, fill);
    // Nothing of this endpoint from here on (see EventBatchingRpc.h).
    active.batch.flush();
    return used;
}

void EventBatchingRpc::messageReceived(const unsigned char* body, quint32 length) {
    // An answer is seen only after the events that came before it.
    if (ReadBatch* b = readBatch) b->flush();
    BaseRpc::messageReceived(body, length);
}

void EventBatchingRpc::onMessage(const RpcMsg& msg) {
    ReadBatch* b = readBatch;
    QmxClient* c = b ? QmxClient::get() : nullptr;
    if (!c) {
        NorthBoundRpc::onMessage(msg);
        return;
    }
    EventHandling& events = c->getEventHandling();
    // A strategy replaced meanwhile gets nothing more: what it was given goes first.
    if (!b->strategy || !events.isLoopStrategy(b->strategy.get())) {
        b->flush();
        b->strategy = events.loopStrategy();
        b->batches = b->strategy->takesBatches();
    }
    if (!b->batches) {
        NorthBoundRpc::onMessage(msg);
        return;
    }
    b->events.emplace_back();
    QueuedEvent& q = b->events.back();
    const int r = decodeEvent(c->getClientSession().getId(), msg, q.n, &q.handle);
    if (r != QMX_OK) {
        b->events.pop_back();
        logUnmarshallError(r);
        return;
    }
    q.handleInside = q.n.u.handle == &q.handle;
    if (b->logReceived) logEvent(LoggerBase::Info, "Received event " + eventName(q.n.event));
}

void EventBatchingRpc::ipcError(int code, const QString& text) {
    // Events read before the loss stay ahead of it (only the reading thread has a batch).
    if (ReadBatch* b = readBatch) b->flush();
    NorthBoundRpc::ipcError(code, text);
}

}  // namespace qmx

using qmx::QmxClient;

extern "C" {

int qmx_event_attr_create(qmx_event_attr_t* attr) {
    if (!attr) return QMX_ERR_INVALID_PARAMETER;
    *attr = new (std::nothrow) event_attr;
    return *attr ? QMX_OK : QMX_ERR_NO_MEMORY;
}

void qmx_event_attr_free(qmx_event_attr_t attr) { delete attr; }

int qmx_event_attr_dispatch_mode_set(qmx_event_attr_t attr, qmx_event_dispatch_mode mode) {
    if (!attr) {
        qmx::log_error(QStringLiteral("attr cannot be NULL in qmx_event_attr_dispatch_mode_set()"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (mode != QMX_EVENT_DISPATCH_PULL && mode != QMX_EVENT_DISPATCH_PUSH) {
        qmx::log_error(QStringLiteral("Unknown mode in qmx_event_attr_dispatch_mode_set()"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    attr->setDispatchMode(mode);
    return QMX_OK;
}

int qmx_event_attr_context_set(qmx_event_attr_t attr, qmx_event_ctx ctx) {
    if (!attr) {
        qmx::log_error(QStringLiteral("attr cannot be NULL in qmx_event_attr_context_set()"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    attr->setUserCtx(ctx);
    return QMX_OK;
}

int qmx_event_attr_notify_handler_set(qmx_event_attr_t attr, qmx_event_notify_handler handler) {
    if (!attr) {
        qmx::log_error(QStringLiteral("attr cannot be NULL in qmx_event_attr_notify_handler_set()"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    attr->setNotifyHandler(handler);
    return QMX_OK;
}

int qmx_event_attr_daemon_gone_handler_set(qmx_event_attr_t attr, qmx_daemon_gone_handler handler) {
    if (!attr) {
        qmx::log_error(QStringLiteral("attr cannot be NULL in qmx_event_attr_daemon_gone_handler_set()"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    attr->setSubscription(handler ? new DaemonGoneHandler(handler) : nullptr, QMX_EVENT_DAEMON_GONE);
    return QMX_OK;
}

int qmx_event_enable(qmx_event_attr_t attr) {
    if (!attr) {
        qmx::log_error(QStringLiteral("attr cannot be NULL in qmx_event_enable()"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    QmxClient* c = QmxClient::get();
    if (!c) {
        qmx::log_error(QStringLiteral("Cannot call qmx_event_enable before qmx_init"));
        return QMX_ERR_NO_INIT;
    }
    return c->getEventHandling().enableEvents(*attr);
}

int qmx_event_disable(void) {
    QmxClient* c = QmxClient::get();
    if (!c) {
        qmx::log_error(QStringLiteral("Cannot call qmx_event_disable before qmx_init"));
        return QMX_ERR_NO_INIT;
    }
    return c->getEventHandling().disableEvents();
}

int qmx_event_dispatch(void) {
    QmxClient* c = QmxClient::get();
    if (!c) {
        qmx::log_error(QStringLiteral("Cannot call qmx_event_dispatch before qmx_init"));
        return QMX_ERR_NO_INIT;
    }
    return c->getEventHandling().dispatchEvents();
}

int qmx_event_timeddispatch(int64_t timeout_ms) {
    QmxClient* c = QmxClient::get();
    if (!c) {
        qmx::log_error(QStringLiteral("Cannot call qmx_event_timeddispatch before qmx_init"));
        return QMX_ERR_NO_INIT;
    }
    return c->getEventHandling().timedDispatchEvents(timeout_ms);
}

const char* qmx_strevent(qmx_event_t event) { return qmx::strevent(event); }

}  // extern "C"
