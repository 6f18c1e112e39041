// The process-wide client, its service stubs, its RPC endpoint and its event
// handling. Members marked QMX_CLIENT_EXPORT are part of the library's interface.
#pragma once

#include "qmx/event_attr.h"
#include "qmx/HappensBefore.h"
#include "qmx/qmx_client.h"

#include "qmx/Rpc.h"

#include <QMutex>
#include <QSet>
#include <QSharedPointer>
#include <QString>

#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <vector>

#include "qmx/ClientSessionInfo.h"
#include "qmx/stubs/Location.h"
#include "qmx/stubs/Metadata.h"
#include "qmx/stubs/Monitoring.h"
#include "qmx/stubs/Neighbor.h"
#include "qmx/stubs/Pathmark.h"
#include "qmx/stubs/Registration.h"
#include "qmx/stubs/ServiceDiscovery.h"
#include "qmx/stubs/Session.h"
#include "qmx/stubs/Threshold.h"

namespace qmx {

class TechInterface {
public:
    virtual ~TechInterface();
    virtual int loadTest(ClientSessionInfo& s, const qmx_test_data_t& data) = 0;          // 0xff01
    virtual int getServerVersion(ClientSessionInfo& s, qmx_version_t* version) = 0;      // 0x0301
    virtual int checkVersion(ClientSessionInfo& s, const qmx_version_t& version) = 0;    // 0x0302
    virtual int setLoggerConfig(ClientSessionInfo& s, const qmx_logger_config_t& c) = 0;  // 0xfd03
    virtual int getLogInfo(ClientSessionInfo& s, qmx_log_info_list_t* logs) = 0;         // 0xfd04
    virtual int getProtocols(ClientSessionInfo& s, qmx_proto_list_t* protos) = 0;                    // 0xfd05
    virtual int setProtocolStatus(ClientSessionInfo& s, const qmx_proto_set_status_params_t& p) = 0;  // 0xfd06
    virtual int setAppId(ClientSessionInfo& s, const qmx_set_app_id_params_t& p) = 0;    // 0xfd07
    virtual int setClientAttributes(ClientSessionInfo& s, const qmx_set_client_attributes_t& a) = 0;  // 0xfd08
    virtual int getClientAttributes(ClientSessionInfo& s, qmx_client_attr_t* attr) = 0;               // 0xfd09
};

class EventManagementInterface {
public:
    virtual ~EventManagementInterface();
    virtual int subscribe(ClientSessionInfo& s, const qmx_event_subscription_list_t& list) = 0;  // 0xfd01
    virtual int unsubscribe(ClientSessionInfo& s) = 0;                                          // 0xfd02
};

class InterfaceFactory {
public:
    virtual ~InterfaceFactory();
    virtual TechInterface* createTech() = 0;
    virtual NeighborInterface* createNeighbor() = 0;
    virtual LocationInterface* createLocation() = 0;
    virtual SessionInterface* createSession() = 0;
    virtual MonitoringInterface* createMonitoring() = 0;
    virtual PathmarkInterface* createPathmark() = 0;
    virtual ServiceDiscoveryInterface* createServiceDiscovery() = 0;
    virtual RegistrationInterface* createRegistration() = 0;
    virtual EventManagementInterface* createEventManagement() = 0;
    virtual MetadataInterface* createMetadata() = 0;
    virtual ThresholdInterface* createThreshold() = 0;
};

// Decodes the answer values of the stub operation with this function id into
// its output record and frees them: 0 or -1.
int decodeStubAnswer(quint16 fid, const QByteArray& rest);

// Deep copy and release of a notification (encode, then decode into a zeroed copy).
int copyNotification(const qmx_event_notification_t& from, qmx_event_notification_t& to);
void releaseNotification(qmx_event_notification_t& n);

// A decoded event on its way to a strategy. A flow handle may live in the
// record itself (handleInside: n.u.handle is to point at handle wherever the
// record is kept) rather than in a block of its own.
struct QueuedEvent {
    qmx_event_notification_t n;
    uint64_t handle;
    bool handleInside;
};

class QMX_CLIENT_EXPORT NorthBoundRpc : public BaseClientRpc {
public:
    explicit NorthBoundRpc(BaseIpc* ipc);
    ~NorthBoundRpc() override;
    void ipcError(int code, const QString& text) override;
    static int eventUnmarshall(quint32 sessionId, const RpcMsg& msg, qmx_event_notification_t& out);

protected:
    void onMessage(const RpcMsg& msg) override;
};

class ClientEventInterface {
public:
    virtual ~ClientEventInterface();
    virtual void handleEvent(const qmx_event_notification_t& n) = 0;
    virtual int dispatchEvents() = 0;
    virtual int timedDispatchEvents(int64_t timeoutMs) = 0;
    virtual int getSubscriptionCount() const = 0;
    virtual void abort() = 0;
    virtual bool hasSubscriptionForEvent(qmx_event_t value) const = 0;
    // Takes a notification over and leaves it empty: the event-loop thread's
    // freshly decoded event is kept as it is rather than copied once more.
    virtual void takeEvent(qmx_event_notification_t& n);
    // Whether takeEvents queues a whole batch at once (else the events go one by one).
    virtual bool takesBatches() const { return false; }
    // Takes every event of the batch over, in order, and leaves it empty.
    virtual void takeEvents(std::vector<QueuedEvent>& batch);
};

class EventHandlingInterface {
public:
    virtual ~EventHandlingInterface();
    virtual int handleEvent(const qmx_event_notification_t& n, quint32 sessionId) = 0;
    virtual QString toString() const = 0;
    virtual quint32 getId() const = 0;
};

class QMX_CLIENT_EXPORT EventHandling : public EventHandlingInterface {
public:
    explicit EventHandling(EventManagementInterface* stub);
    EventHandling(const EventHandling& other);
    ~EventHandling() override;
    int handleEvent(const qmx_event_notification_t& n, quint32 sessionId) override;
    QString toString() const override;
    quint32 getId() const override;
    int enableEvents(const event_attr& attr);
    int disableEvents();
    int dispatchEvents();
    int timedDispatchEvents(int64_t timeoutMs);
    void abort();
    bool isEventSubscribed(qmx_event_t value) const;
    // handleEvent for a notification the caller gives up (it is left empty).
    __attribute__((visibility("hidden"))) int handleOwnedEvent(qmx_event_notification_t& n);
    // The strategy as the event-loop thread sees it; there it is only ever
    // replaced on that thread, so a plain read is enough.
    __attribute__((visibility("hidden"))) std::shared_ptr<ClientEventInterface> loopStrategy() const;
    __attribute__((visibility("hidden"))) bool isLoopStrategy(const ClientEventInterface* s) const {
        return _strategy.get() == s;
    }
    // A thread is inside a dispatch (or its handler) of this object.
    __attribute__((visibility("hidden"))) bool isDispatching() const { return _dispatching.load() != 0; }
    // qmx_exit was called: every event still on its way is dropped, none handled.
    __attribute__((visibility("hidden"))) void markExited();

private:
    void changeClientEvent(std::shared_ptr<ClientEventInterface> strategy);
    __attribute__((visibility("hidden"))) int guardedDispatch(bool timed, int64_t timeoutMs);

    EventManagementInterface* _stub;
    std::shared_ptr<ClientEventInterface> _strategy;  // read and replaced with the atomic shared_ptr functions
    std::atomic<int> _dispatching{0};
    std::shared_ptr<std::atomic<bool>> _exited = std::make_shared<std::atomic<bool>>(false);
};

class QMX_CLIENT_EXPORT QmxClient {
public:
    class ShutdownCallback {
    public:
        virtual ~ShutdownCallback();
        virtual void run(QmxClient& client) = 0;
    };

    QmxClient();
    ~QmxClient();
    QmxClient(const QmxClient&) = delete;
    QmxClient& operator=(const QmxClient&) = delete;

    int init();
    void shutdown();
    void setupClientSession() {}
    bool checkEventSubscription(qmx_event_t value, const char* caller);
    void setRegServiceTypesFilter(const qmx_string_list_t* list);
    bool isRegServiceTypesFilterSet();
    bool isRegServiceTypeHandled(const QString& type);

    template <typename T>
    void addShutdownCallback(void (T::*member)(QmxClient&), T* object) {
        struct Entry : ShutdownCallback {
            Entry(void (T::*m)(QmxClient&), T* o) : m(m), o(o) {}
            void run(QmxClient& c) override { (o->*m)(c); }
            void (T::*m)(QmxClient&);
            T* o;
        };
        MutexLocker lock(&_mutex);
        _callbacks.push_back(std::make_shared<Entry>(member, object));
    }

    TechInterface& getTech() { return *_tech; }
    NeighborInterface& getNeighbor() { return *_neighbor; }
    LocationInterface& getLocation() { return *_location; }
    SessionInterface& getSession() { return *_sessionStub; }
    MonitoringInterface& getMonitoring() { return *_monitoring; }
    PathmarkInterface& getPathmark() { return *_pathmark; }
    ServiceDiscoveryInterface& getServiceDiscovery() { return *_serviceDiscovery; }
    RegistrationInterface& getRegistration() { return *_registration; }
    EventManagementInterface& getEventManagment() { return *_eventManagement; }
    MetadataInterface& getMetadata() { return *_metadata; }
    ThresholdInterface& getThreshold() { return *_threshold; }
    EventHandling& getEventHandling() { return _eventHandling; }
    ClientSessionInfo& getClientSession() { return _session; }

    static QmxClient* get() { return _instance.load(); }
    static bool isRunning() { return _running.load(); }

    static std::atomic<QmxClient*> _instance;
    static std::atomic<bool> _running;

private:
    int check_server_version();
    __attribute__((visibility("hidden"))) void deleteStubs();

    TechInterface* _tech;
    NeighborInterface* _neighbor;
    LocationInterface* _location;
    SessionInterface* _sessionStub;
    MonitoringInterface* _monitoring;
    PathmarkInterface* _pathmark;
    ServiceDiscoveryInterface* _serviceDiscovery;
    RegistrationInterface* _registration;
    EventManagementInterface* _eventManagement;
    EventHandling _eventHandling;
    MetadataInterface* _metadata;
    ThresholdInterface* _threshold;
    ClientSessionInfo _session;
    QMutex _mutex;
    QSet<QString> _regServiceTypes;
    std::list<std::shared_ptr<ShutdownCallback>> _callbacks;
};

// The reply time-out of the shared endpoint while a long call runs: set by the
// first running call, restored by the last.
class LongCallTimeout {
public:
    explicit LongCallTimeout(quint64 ms);
    ~LongCallTimeout();
};

}  // namespace qmx

// The library's own version, 4.1.0.0 build 7833.
void qmx_fill_sdk_version(qmx_version_t& v);
QMX_CLIENT_EXPORT void qmx_client_log_check_initialized();
QMX_CLIENT_EXPORT void qmx_client_log_shutdown();
