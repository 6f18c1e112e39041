// Start and end of the client's life, versions, application identity, client
// logging and the free functions of the shared records.
#include "qmx/QmxClient.h"

#include "EventBatchingRpc.h"
#include "StubClasses.h"

#include "qmx/HappensBefore.h"
#include "qmx/CppXdr.h"
#include "qmx/DynConf.h"
#include "qmx/LogBackends.h"
#include "qmx/Logger.h"

#include "win32/Winsock.h"

#include <QCoreApplication>

#include <cstring>
#include <vector>

namespace {

// Brings the client up and down and serves the exported functions for versions, identity, logging
// and record release. qmx_init2 sets up Winsock, the Qt application, the event-loop thread, the
// pre-init hook and then the QmxClient with its RPC endpoint; qmx_exit shuts the client down first
// and stops the thread and Winsock last. The shared state is QmxClient::_instance: calls that need
// the service fetch the client and answer QMX_ERR_NO_INIT when there is none. Strings enter
// request records as heap copies, freed once the call has returned.
const int kMaxText = 128;
// The runtime's defaults for a client that gives no name.
const char kDefaultClientName[] = "undefined";
const char kDefaultClientVersion[] = "undefined";

int defaultPreInit() { return 0; }
int defaultPostExit() { return 0; }

// Neither hook is ever null, since the setters put the default in place of NULL; qmx_pre_init and
// qmx_post_exit can therefore call what they load without a check.
std::atomic<qmx_hook_t> preInitHook{&defaultPreInit};
std::atomic<qmx_hook_t> postExitHook{&defaultPostExit};

qmx::DefaultLogBackendFactory backendFactory;
bool logInitialised = false;
const qmx::Logger* clientLogger = nullptr;
const qmx::Logger* ipcLogger = nullptr;
const qmx::Logger* eventLogger = nullptr;


// Looks the logger up by name on each call instead of using clientLogger, which is null until
// logging is initialised and again after qmx_client_log_shutdown.
void logClient(int severity, const QString& text) {
    const qmx::Logger& l = qmx::LoggerRepository::getLogger("client");
    if (l.isEnabled(severity)) l.log(text, severity);
}

void configureStdoutInfo(qmx::Logger& logger) {
    logger.configure(QStringLiteral("stdout") + qmx::DynConf::separator + QStringLiteral("info"), backendFactory);
}

// The copy belongs to the caller and is released with std::free. NULL stays NULL, which lets an
// optional string pass through unchanged.
unsigned char* copyText(const char* s) {
    return s ? reinterpret_cast<unsigned char*>(::strdup(s)) : nullptr;
}

// Counts bytes without the terminator: a string of 128 passes, one of 129 is refused. NULL is not
// too long, so required strings need their own NULL check first.
bool tooLong(const char* s) { return s && std::strlen(s) > static_cast<size_t>(kMaxText); }

// Does no work itself; shutdown only needs it to pass through the event-loop thread. It is a local
// there, handed over by reference, so it must not be used after shutdown returns.
class QueueEmptier : public qmx::MainEventLoop::Runnable {
public:
    void run() override {}
};

}  // namespace

void qmx_fill_sdk_version(qmx_version_t& v) {
    v = qmx_version_t{};
    v.major = 4;
    v.minor = 1;
    v.service_pack = 0;
    v.hot_fix = 0;
    v.build = 7833;
    v.reserved = nullptr;
}

// Only the first call has an effect until qmx_client_log_shutdown clears the flag. A configurator
// that is already set is kept; the stdout one at info level is a fallback.
void qmx_client_log_check_initialized() {
    if (logInitialised) return;
    logInitialised = true;
    qmx::LoggerRepository::allowedDirsUnrestricted = true;
    if (!qmx::LoggerRepository::getConfigurator()) qmx::LoggerRepository::setConfigurator(&configureStdoutInfo);
    clientLogger = &qmx::LoggerRepository::getLogger("client");
    ipcLogger = &qmx::LoggerRepository::getLogger("client.ipc");
    eventLogger = &qmx::LoggerRepository::getLogger("client.event");
}

void qmx_client_log_shutdown() {
    if (!logInitialised) return;
    logInitialised = false;
    clientLogger = ipcLogger = eventLogger = nullptr;
}

namespace qmx {

// Set in init before the version check and cleared as the last step of shutdown, so it covers a
// longer span than _running, which turns true only once the server has accepted the version.
std::atomic<QmxClient*> QmxClient::_instance{nullptr};
std::atomic<bool> QmxClient::_running{false};


QmxClient::ShutdownCallback::~ShutdownCallback() = default;

// Members are initialised in the order the class declares them, not the order written here, so
// _eventManagement has to be declared before _eventHandling, which receives its pointer.
QmxClient::QmxClient()
    : _tech(InterfaceFactoryImpl::instance().createTech()),
      _neighbor(InterfaceFactoryImpl::instance().createNeighbor()),
      _location(InterfaceFactoryImpl::instance().createLocation()),
      _sessionStub(InterfaceFactoryImpl::instance().createSession()),
      _monitoring(InterfaceFactoryImpl::instance().createMonitoring()),
      _pathmark(InterfaceFactoryImpl::instance().createPathmark()),
      _serviceDiscovery(InterfaceFactoryImpl::instance().createServiceDiscovery()),
      _registration(InterfaceFactoryImpl::instance().createRegistration()),
      _eventManagement(InterfaceFactoryImpl::instance().createEventManagement()),
      _eventHandling(_eventManagement),
      _metadata(InterfaceFactoryImpl::instance().createMetadata()),
      _threshold(InterfaceFactoryImpl::instance().createThreshold()),
      _session(false) {
    // A constructor that throws gets no destructor call, so the stubs that were created must be
    // deleted here; deleting the null ones does nothing. qmx_init2 turns the exception into
    // QMX_ERR_NO_MEMORY.
    if (!_tech || !_neighbor || !_location || !_sessionStub || !_monitoring || !_pathmark || !_serviceDiscovery ||
        !_registration || !_eventManagement || !_metadata || !_threshold) {
        deleteStubs();
        throw std::bad_alloc();
    }
    setupClientSession();
}

// Deletes in reverse order of creation. _eventHandling still holds the _eventManagement pointer
// and is destroyed after this, so its destructor must not touch the stub.
void QmxClient::deleteStubs() {
    delete _threshold;
    delete _metadata;
    delete _eventManagement;
    delete _registration;
    delete _serviceDiscovery;
    delete _pathmark;
    delete _monitoring;
    delete _sessionStub;
    delete _location;
    delete _neighbor;
    delete _tech;
}

QmxClient::~QmxClient() {
    // After a failed init _running is still false, so only the stubs are deleted and the RPC layer
    // is not shut down a second time.
    if (_running.load()) {
        log_error(QStringLiteral("QmxClient deleted but not shutdown"));
        shutdown();
    }
    deleteStubs();
}

int QmxClient::init() {
    if (_running.load()) {
        log_error(QStringLiteral("QmxClient::init() called twice"));
        return QMX_ERR_INVALID_SEQUENCE;
    }
    logClient(LoggerBase::Info, QStringLiteral("Creating RPC client..."));
    ClientTcpIpc* ipc = new ClientTcpIpc(SocketConfiguration::instance);
    BaseRpc* rpc = new EventBatchingRpc(ipc);
    int r = Rpc::init(rpc, ipc);
    if (r < 0) {
        logClient(LoggerBase::Info, QStringLiteral("RPC client creation failed: ") + qmx_get_strerror(r));
        return r;
    }
    logClient(LoggerBase::Info, QStringLiteral("RPC client creation successful."));
    // Must come before the version check: check_server_version answers QMX_ERR_NO_INIT while no
    // instance is stored.
    _instance.store(this);
    logClient(LoggerBase::Info, QStringLiteral("Checking server version..."));
    r = check_server_version();
    if (r >= 0) {
        _running.store(true);
        return QMX_OK;
    }
    Rpc::shutdown();
    _instance.store(nullptr);
    return r;
}

int QmxClient::check_server_version() {
    qmx_version_t v;
    qmx_fill_sdk_version(v);
    if (!_instance.load()) return QMX_ERR_NO_INIT;
    return _tech->checkVersion(_session, v);
}

void QmxClient::shutdown() {
    if (!_running.load()) {
        log_error(QStringLiteral("QmxClient::shutdown() called twice"));
        return;
    }
    // Cleared before the work starts, so that a second call, or the destructor later, does not
    // repeat it.
    _running.store(false);
    QueueEmptier emptier;
    MainEventLoop::runInEventLoopThread(emptier);
    // What arrives from here on (before the unsubscribe is answered, say) and
    // what a pull dispatch still holds is of a client that has exited.
    _eventHandling.markExited();
    // Needs both the instance and the RPC layer, because the unsubscribe is itself a call to the
    // service; hence it precedes Rpc::shutdown and the clearing of _instance. Its result is not
    // needed to go on: the exited flag already keeps events from the handlers.
    _eventHandling.disableEvents();
    std::list<std::shared_ptr<ShutdownCallback>> callbacks;
    {
        // The list is copied under the lock and run without it, so a callback can use client
        // functions that take _mutex. The shared pointers in the copy keep each callback alive
        // while it runs.
        MutexLocker lock(&_mutex);
        callbacks = _callbacks;
    }
    for (auto& cb : callbacks) cb->run(*this);
    {
        MutexLocker lock(&_mutex);
        _callbacks.clear();
    }
    logClient(LoggerBase::Info, QStringLiteral("Shutting down RPC client..."));
    const int r = Rpc::shutdown();
    if (r < 0) log_error(QStringLiteral("RPC client shutdown error (") + qmx_get_strerror(r) + QStringLiteral(")."));
    else logClient(LoggerBase::Info, QStringLiteral("RPC client is down."));
    // From here on exported calls find no client, and qmx_init2 no longer refuses a new one.
    _instance.store(nullptr);
    logClient(LoggerBase::Info, QStringLiteral("QMX client down."));
}

// The value has to be one single event. Subscriptions are stored per bit, so subscribing to
// 0x00010003 stores 0x00010001 and 0x00010002, and asking for 0x00010003 itself gives false.
bool QmxClient::checkEventSubscription(qmx_event_t value, const char* caller) {
    if (_eventHandling.isEventSubscribed(value)) return true;
    log_error(QString::fromLatin1(strevent(value)) + QStringLiteral(" should be subscribed to before calling ") +
              QString::fromUtf8(caller ? caller : "") + QStringLiteral(" in order to avoid missing event notifications"));
    return false;
}

// Replaces the whole filter; NULL or an empty list leaves none set.
void QmxClient::setRegServiceTypesFilter(const qmx_string_list_t* list) {
    MutexLocker lock(&_mutex);
    _regServiceTypes.clear();
    for (uint32_t i = 0; list && i < list->strings_count; ++i)
        _regServiceTypes.insert(QString::fromUtf8(reinterpret_cast<const char*>(list->strings[i])));
}

bool QmxClient::isRegServiceTypesFilterSet() {
    MutexLocker lock(&_mutex);
    return !_regServiceTypes.isEmpty();
}

// Also false for every type when no filter is set; isRegServiceTypesFilterSet tells the two cases
// apart.
bool QmxClient::isRegServiceTypeHandled(const QString& type) {
    MutexLocker lock(&_mutex);
    return _regServiceTypes.contains(type);
}

}  // namespace qmx

using qmx::QmxClient;

namespace {
// Releases what the record points to and then the record itself, so the record must come from the
// malloc family, never from the stack or from new. NULL is ignored.
template <typename T>
void freeRecord(T* record) {
    if (!record) return;
    qmx::CppXdrDtor dtor;
    dtor.handle(nullptr, *record);
    std::memset(record, 0, sizeof(T));
    std::free(record);
}
}  // namespace

extern "C" {

int qmx_init(void) {
    qmx_client_attr_t attr{};
    return qmx_init2(kDefaultClientName, kDefaultClientVersion, &attr);
}

int qmx_init2(const char* client_name, const char* client_version, const qmx_client_attr_t* attr) {
    if (!attr) {
        qmx::log_error(QStringLiteral("qmx_initx: attr is NULL"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (!client_name || !client_version) {
        qmx::log_error(QStringLiteral("qmx_initx cannot be called with NULL client_name and/or client_version"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (tooLong(client_name) || tooLong(client_version)) {
        qmx::log_error(QStringLiteral("qmx_initx cannot be called with strings longer than %1 characters").arg(kMaxText));
        return QMX_ERR_INVALID_PARAMETER;
    }
    // An init that failed its version check has cleared the instance again, so the application may
    // try once more.
    if (QmxClient::get()) {
        qmx::log_error(QStringLiteral("Calling qmx_initx a second time"));
        return QMX_ERR_FAILED;
    }
    qmx_client_log_check_initialized();
    win32::WSAData wsa{};
    const int wsaError = win32::WSAStartup(win32::MakeWord(2, 2), &wsa);
    if (wsaError != 0) {
        qmx::log_error(QStringLiteral("Cannot initialize Winsock (%1)").arg(wsaError));
        return QMX_ERR_QMX_UNAVAILABLE;
    }
    if (!QCoreApplication::instance()) {
        // The application object keeps pointers to both for its whole life.
        static int argc = 1;
        static char name[] = "qmx_client";
        static char* argv[] = {name, nullptr};
        logClient(qmx::LoggerBase::Debug, QStringLiteral("Creating a QCoreApplication"));
        // qmx_exit leaves this object in place, so an init after an exit takes the other branch.
        new QCoreApplication(argc, argv);
    } else {
        logClient(qmx::LoggerBase::Debug, QStringLiteral("Not creating a QCoreApplication (already done)"));
    }
    qmx::MainEventLoop::startThread();
    int r = qmx_pre_init();
    // The post-exit hook runs even when the pre-init hook fails, so it has to cope with a
    // preparation that stopped halfway.
    if (r < 0) {
        qmx_post_exit();
        qmx::MainEventLoop::stopThread();
        return r;
    }
    QmxClient* client = nullptr;
    try {
        client = new QmxClient;
    } catch (const std::bad_alloc&) {
        qmx_post_exit();
        qmx::MainEventLoop::stopThread();
        return QMX_ERR_NO_MEMORY;
    }
    r = client->init();
    if (r < 0) {
        qmx_post_exit();
        qmx::MainEventLoop::stopThread();
        delete client;
        return r;
    }
    qmx_set_client_attributes_t request{};
    request.name = copyText(client_name);
    request.version = copyText(client_version);
    std::memcpy(&request.attr, attr, sizeof(request.attr));
    r = client->getTech().setClientAttributes(client->getClientSession(), request);
    std::free(request.name);
    std::free(request.version);
    return r;
}

namespace {
std::atomic<QmxClient*> retiredClient{nullptr};
// Retired clients that a dispatch was still inside when their turn to go came
// (a pull handler can stay in the application for any time); only qmx_exit,
// called from one thread, touches the list.
std::vector<QmxClient*> dispatchingClients;
}  // namespace

int qmx_exit(void) {
    QmxClient* client = QmxClient::get();
    if (!client) {
        qmx::log_error(QStringLiteral("qmx_exit called when qmx_init has not been called"));
        return QMX_ERR_NO_INIT;
    }
    // A push, notify or daemon-gone handler runs on the event-loop thread, which
    // the exit has to wait for and stop: the process would end there.
    if (qmx::MainEventLoop::inEventLoopThread() && !qmx::MainEventLoop::usesMainThread()) {
        qmx::log_error(QStringLiteral("qmx_exit cannot be called from an event handler running on the event thread"));
        return QMX_ERR_INVALID_SEQUENCE;
    }
    client->shutdown();
    // Application threads that took the client before its shutdown may still be in
    // its functions (a dispatch, a call that just ended): it is kept until the next
    // exit, and the one kept by the exit before goes now, on the event-loop thread,
    // unless a dispatch is still inside it (then a later exit that finds it idle).
    QmxClient* older = retiredClient.exchange(client);
    if (older) dispatchingClients.push_back(older);
    std::vector<QmxClient*> idle;
    for (auto it = dispatchingClients.begin(); it != dispatchingClients.end();) {
        if ((*it)->getEventHandling().isDispatching()) {
            ++it;
        } else {
            idle.push_back(*it);
            // erase returns the entry after the removed one, so only the branch that keeps a
            // client advances the iterator.
            it = dispatchingClients.erase(it);
        }
    }
    if (!dispatchingClients.empty())
        logClient(qmx::LoggerBase::Info, QStringLiteral("An earlier client is kept while a dispatch is inside it"));
    // The lambda holds idle by reference, so the call must have finished before this function goes
    // on, and it has to come before stopThread takes its thread away.
    if (!idle.empty())
        qmx::Runner::call([&idle] {
            for (QmxClient* c : idle) delete c;
        });
    // Runs with the client already down but the event loop still up. Its result becomes that of
    // qmx_exit, and the remaining steps are carried out even when it is negative.
    const int r = qmx_post_exit();
    qmx::MainEventLoop::stopThread();
    qmx_client_log_shutdown();
    win32::WSACleanup();
    return r;
}

// A NULL hook is the default hook.
void qmx_set_pre_init(qmx_hook_t hook) { preInitHook.store(hook ? hook : &defaultPreInit); }
void qmx_set_post_exit(qmx_hook_t hook) { postExitHook.store(hook ? hook : &defaultPostExit); }
int qmx_pre_init(void) { return preInitHook.load()(); }
int qmx_post_exit(void) { return postExitHook.load()(); }

// Needs no client and no service, so it also works before qmx_init, unlike qmx_get_srv_version.
int qmx_get_sdk_version(qmx_version_t* version) {
    if (!version) return QMX_ERR_INVALID_PARAMETER;
    qmx_fill_sdk_version(*version);
    return QMX_OK;
}

int qmx_get_srv_version(qmx_version_t* version) {
    if (!version) return QMX_ERR_INVALID_PARAMETER;
    QmxClient* client = QmxClient::get();
    if (!client) return QMX_ERR_NO_INIT;
    return client->getTech().getServerVersion(client->getClientSession(), version);
}

const char* qmx_strerror(int code) { return qmx_get_strerror(code); }

int qmx_set_app_id(const char* org_name, const char* app_name, const char* app_id_opaque) {
    if (!org_name || !app_name) {
        qmx::log_error(QStringLiteral("qmx_set_app_id cannot be called with NULL org_name and/or app_name"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    // app_id_opaque is optional: NULL passes this check and is sent as NULL.
    if (tooLong(org_name) || tooLong(app_name) || tooLong(app_id_opaque)) {
        qmx::log_error(
            QStringLiteral("qmx_set_app_id cannot be called with strings longer than %1 characters").arg(kMaxText));
        return QMX_ERR_INVALID_PARAMETER;
    }
    QmxClient* client = QmxClient::get();
    if (!client) {
        qmx::log_error(QStringLiteral("qmx_set_app_id cannot be called before qmx_init()"));
        return QMX_ERR_NO_INIT;
    }
    qmx_set_app_id_params_t p{copyText(org_name), copyText(app_name), copyText(app_id_opaque)};
    const int r = client->getTech().setAppId(client->getClientSession(), p);
    std::free(p.orgName);
    std::free(p.appName);
    std::free(p.appIdOpaque);
    return r;
}

int qmx_log_client_debug_enable(const char* logger, const char* configuration) {
    // Done before the arguments are checked, so this function can be used ahead of qmx_init2,
    // whose own call then finds logging set up and changes nothing.
    qmx_client_log_check_initialized();
    if (!logger || !configuration) return QMX_ERR_INVALID_PARAMETER;
    return qmx::LoggerRepository::configure(logger, configuration, backendFactory);
}

int qmx_log_client_debug_disable(const char* logger) { return qmx_log_client_debug_enable(logger, "off"); }

void qmx_string_list_free(qmx_string_list_t* list) { freeRecord(list); }
void qmx_netaddr_list_free(qmx_netaddr_list_t* list) { freeRecord(list); }
void qmx_buff_val_free(qmx_buff_val_t* value) { freeRecord(value); }
void qmx_variant_free(qmx_variant_t* value) { freeRecord(value); }
void qmx_log_info_list_free(qmx_log_info_list_t* list) { freeRecord(list); }

}  // extern "C"
