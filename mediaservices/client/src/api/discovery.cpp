// Service discovery: query attributes and results, the query registry, the
// listing calls and the handlers of the two discovery events.
#include "SdQueryRegistry.h"

#include "../RecordCopy.h"

#include "qmx/CppXdr.h"
#include "qmx/Logger.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace qmx {

namespace {

// The caller has already built the text, so the level check spares the log call and not the
// formatting.
void logClientInfo(const QString& text) {
    const Logger& l = LoggerRepository::getLogger("client");
    if (l.isEnabled(LoggerBase::Info)) l.log(text, LoggerBase::Info);
}

// The block itself must come from malloc or calloc. It is not zeroed after the release, since it
// is freed at once.
template <typename T>
void freeRecord(T* record) {
    if (!record) return;
    CppXdrDtor dtor;
    dtor.handle(nullptr, *record);
    std::free(record);
}

// The copy is released with std::free, as the destructor of SdQueryEntry does.
unsigned char* copyText(const char* s) { return reinterpret_cast<unsigned char*>(qmx_strdup(s)); }

}  // namespace

// Runs when the last shared pointer goes, which may be after qmx_sd_query_destroy if another
// thread is still using the entry. The application's qmx_sd_query_t points at this same record and
// is dead from then on.
SdQueryEntry::~SdQueryEntry() {
    if (!query) return;
    std::free(query->service_type);
    std::free(query->domain_search);
    std::free(query);
}

SdQueryRegistry& SdQueryRegistry::instance() {
    static SdQueryRegistry registry;
    return registry;
}

// Needs an entry with a record, because the handle is written into it; the C functions later read
// it back from there to find the entry.
uint32_t SdQueryRegistry::add(const std::shared_ptr<SdQueryEntry>& entry) {
    std::lock_guard<std::mutex> lock(_lock);
    // The counter starts at 1, so the first handle is 2. After 4294967295 the increment gives 0,
    // which is replaced by 1: zero is never handed out.
    uint32_t handle = ++_counter;
    if (handle == 0) handle = _counter = 1;
    entry->query->handle = handle;
    _table[handle] = entry;
    return handle;
}

// Returns a shared pointer, so the entry stays valid after the lock is dropped even if another
// thread takes it out of the table.
std::shared_ptr<SdQueryEntry> SdQueryRegistry::find(uint32_t handle) {
    std::lock_guard<std::mutex> lock(_lock);
    auto it = _table.find(handle);
    return it == _table.end() ? nullptr : it->second;
}

// A null client is allowed and skips the client part, so the caller can tell an unknown handle
// from a missing client.
std::shared_ptr<SdQueryEntry> SdQueryRegistry::findForExecute(uint32_t handle, QmxClient* client) {
    std::lock_guard<std::mutex> lock(_lock);
    auto it = _table.find(handle);
    if (it == _table.end()) return nullptr;
    if (client) {
        // The result is not used: a query without a subscription still goes ahead, whereas
        // qmx_sd_discover_service_types refuses. The registry lock is held here and is not
        // recursive, so these client calls must not come back into the registry.
        client->checkEventSubscription(QMX_EVENT_SD_QUERY_NEW_RESULT, "qmx_sd_query_execute");
        // One hook serves all queries. onShutdown resets the flag, so the first execute under the
        // next client registers again.
        if (!_hookSet) {
            client->addShutdownCallback(&SdQueryRegistry::onShutdown, this);
            _hookSet = true;
        }
    }
    return it->second;
}

// Lookup and removal happen under one lock, so of two threads destroying the same handle only one
// gets the entry. The record lives on until the returned pointer is dropped.
std::shared_ptr<SdQueryEntry> SdQueryRegistry::take(uint32_t handle) {
    std::lock_guard<std::mutex> lock(_lock);
    auto it = _table.find(handle);
    if (it == _table.end()) return nullptr;
    std::shared_ptr<SdQueryEntry> entry = it->second;
    _table.erase(it);
    return entry;
}

size_t SdQueryRegistry::size() {
    std::lock_guard<std::mutex> lock(_lock);
    return _table.size();
}

void SdQueryRegistry::onShutdown(QmxClient& client) {
    // Shared pointers, so a query destroyed by the application during the cancels below stays
    // alive until this function is done with it.
    std::vector<std::shared_ptr<SdQueryEntry>> running;
    {
        std::lock_guard<std::mutex> lock(_lock);
        for (auto& e : _table)
            if (e.second->pending.load()) running.push_back(e.second);
        // Reset under the lock that findForExecute holds when it tests the flag.
        _hookSet = false;
    }
    // The lock is never held across a request.
    for (auto& e : running) {
        // The result is ignored: the client is going away, so the query is marked idle whether or
        // not the service confirmed the cancel.
        client.getServiceDiscovery().cancelQuery(client.getClientSession(), e->query->handle);
        e->setPending(1, 0);
    }
}

namespace {

// Turns a query event into the application's callback. The event carries only a handle; the
// registry supplies the record, so the callback receives the same pointer that qmx_sd_query_create
// gave out.
class SdQueryHandler : public EventHandler {
public:
    explicit SdQueryHandler(qmx_sd_query_handler callback) : _callback(callback) {}
    void handle(const qmx_event_notification_t& n, qmx_event_ctx ctx) override {
        if (!QmxClient::get()) {
            log_error(QStringLiteral("sd_dispatch called after qmx_exit?"));
            return;
        }
        const qmx_sd_event_t* sd = n.u.sd;
        // A missing payload is logged as handle 0, a number that add never gives to a query.
        const uint64_t handle = sd ? sd->handle : 0;
        std::shared_ptr<SdQueryEntry> entry = SdQueryRegistry::instance().find(static_cast<uint32_t>(handle));
        if (!sd || !entry) {
            log_error(QStringLiteral("Received a SD event about an unknown query: %1").arg(handle));
            return;
        }
        // An error ends the query. It is marked idle before the callback runs, so the callback may
        // execute the same query again at once. If it is already idle, the swap does nothing.
        if (sd->error != 0) entry->setPending(1, 0);
        // The local entry pointer keeps the record alive through the callback, even if the
        // callback destroys the query. The result list is not copied: it is the notification's
        // own, and the cast only fits the callback's parameter type.
        _callback(n.event, entry->query, const_cast<qmx_sd_query_result_list_t*>(&sd->result), sd->error, ctx);
    }

private:
    qmx_sd_query_handler _callback;
};

// Service type discovery has no registry entry, so the handle goes to the callback as received,
// with no check that it is known.
class SdTypesHandler : public EventHandler {
public:
    explicit SdTypesHandler(qmx_sd_service_types_handler callback) : _callback(callback) {}
    void handle(const qmx_event_notification_t& n, qmx_event_ctx ctx) override {
        if (!QmxClient::get()) {
            log_error(QStringLiteral("sd_dispatch called after qmx_exit?"));
            return;
        }
        const qmx_sd_types_event_t* t = n.u.sd_types;
        // Unlike a query event, one without a payload still reaches the callback, as error 0,
        // handle 0 and an empty list.
        if (!t) {
            _callback(n.event, 0, 0, qmx_string_list_t{}, ctx);
            return;
        }
        _callback(n.event, t->error, t->handle, t->types, ctx);
    }

private:
    qmx_sd_service_types_handler _callback;
};

}  // namespace

}  // namespace qmx

using qmx::QmxClient;
using qmx::SdQueryEntry;
using qmx::SdQueryRegistry;
using qmx::log_error;

extern "C" {

// Everything starts at zero except netif, whose all-ones value is the default. qmx_sd_query_create
// gives a record the same default, so a fresh attr and a null attr describe the same query.
int qmx_sd_query_attr_create(qmx_sd_query_attr_t* attr) {
    if (!attr) {
        log_error(QStringLiteral("qmx_sd_query_attr_create called with a NULL attr"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    *attr = static_cast<qmx_sd_query_attr_impl_t*>(std::calloc(1, sizeof(qmx_sd_query_attr_impl_t)));
    if (!*attr) return QMX_ERR_NO_MEMORY;
    (*attr)->netif = ~uint64_t(0);
    return QMX_OK;
}

int qmx_sd_query_attr_set_netif(qmx_sd_query_attr_t attr, uint64_t netif) {
    if (!attr) {
        log_error(QStringLiteral("qmx_sd_query_attr_set_netif called with a NULL attr parameter"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    attr->netif = netif;
    return QMX_OK;
}

// Type and backend are stored together and unchecked; a second call replaces both.
int qmx_sd_query_attr_set_backend(qmx_sd_query_attr_t attr, qmx_sd_backend_type_t type, uint64_t backend) {
    if (!attr) {
        log_error(QStringLiteral("qmx_sd_query_attr_set_backend called with a NULL attr parameter"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    attr->type = type;
    attr->backend = backend;
    return QMX_OK;
}

// The setters store plain values, so freeing the block is enough, and null is accepted. A query
// copies its attr at creation, so the attr may be freed right afterwards.
void qmx_sd_query_attr_free(qmx_sd_query_attr_t attr) { std::free(attr); }

// The output is written only on success; after an error it still holds its old value.
int qmx_sd_query_result_get_backend_id(const qmx_sd_query_result_t* result, uint64_t* backend_id) {
    if (!result) {
        log_error(QStringLiteral("qmx_sd_query_result_get_backend_id called with NULL result"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (!result->extension) {
        log_error(QStringLiteral("qmx_sd_query_result_get_backend_id called with NULL extension"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (!backend_id) {
        log_error(QStringLiteral("qmx_sd_query_result_get_backend_id called with NULL backend_id"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    *backend_id = result->extension->backend_id;
    return QMX_OK;
}

// Hands out a deep copy that belongs to the caller and outlives the result. The output is
// untouched when an argument is refused, and null when memory or the copy fails.
int qmx_sd_query_result_get_properties(const qmx_sd_query_result_t* result, qmx_binary_map_t** properties) {
    if (!result) {
        log_error(QStringLiteral("qmx_sd_query_result_get_properties called with NULL result"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (!result->extension) {
        log_error(QStringLiteral("qmx_sd_query_result_get_properties called with NULL extension"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (!properties) {
        log_error(QStringLiteral("qmx_sd_query_result_get_properties called with NULL properties"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    *properties = nullptr;
    auto* copy = static_cast<qmx_binary_map_t*>(std::calloc(1, sizeof(qmx_binary_map_t)));
    if (!copy) return QMX_ERR_NO_MEMORY;
    // A failed copy is reported, not handed out as an empty success.
    if (qmx::copyRecord(result->extension->properties, *copy) != QMX_OK) {
        // copyRecord has already released a partial copy, so only the block is left to free.
        std::free(copy);
        return QMX_ERR_NO_MEMORY;
    }
    *properties = copy;
    return QMX_OK;
}

void qmx_sd_backend_list_free(qmx_sd_backend_list_t* list) { qmx::freeRecord(list); }

// The caller frees the list with qmx_sd_backend_list_free. Once the argument check has passed,
// each failure leaves a null pointer behind.
int qmx_sd_backend_get_all(qmx_sd_backend_list_t** backends) {
    if (!backends) {
        log_error(QStringLiteral("qmx_sd_backend_get_all called with NULL backends"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    QmxClient* client = QmxClient::get();
    if (!client) {
        log_error(QStringLiteral("qmx_sd_backend_get_all called before qmx_init"));
        *backends = nullptr;
        return QMX_ERR_NO_INIT;
    }
    *backends = static_cast<qmx_sd_backend_list_t*>(std::calloc(1, sizeof(qmx_sd_backend_list_t)));
    if (!*backends) return QMX_ERR_NO_MEMORY;
    const int r = client->getServiceDiscovery().getBackends(client->getClientSession(), *backends);
    // Only negative codes drop the list; zero and positive codes are returned along with it.
    if (r < 0) {
        qmx_sd_backend_list_free(*backends);
        *backends = nullptr;
    }
    return r;
}

// Works as qmx_sd_backend_get_all does, but the list is released with qmx_string_list_free.
int qmx_sd_service_type_get_all(qmx_string_list_t** types) {
    if (!types) {
        log_error(QStringLiteral("qmx_sd_service_type_get_all called with NULL types"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    QmxClient* client = QmxClient::get();
    if (!client) {
        log_error(QStringLiteral("qmx_sd_service_type_get_all called before qmx_init"));
        *types = nullptr;
        return QMX_ERR_NO_INIT;
    }
    *types = static_cast<qmx_string_list_t*>(std::calloc(1, sizeof(qmx_string_list_t)));
    if (!*types) return QMX_ERR_NO_MEMORY;
    const int r = client->getServiceDiscovery().getServiceTypes(client->getClientSession(), *types);
    if (r < 0) {
        qmx_string_list_free(*types);
        *types = nullptr;
    }
    return r;
}

// The client is checked before the arguments, so a call with null arguments before qmx_init
// reports QMX_ERR_NO_INIT.
int qmx_sd_discover_service_types(const char* domain_search, uint64_t* handle) {
    QmxClient* client = QmxClient::get();
    if (!client) {
        log_error(QStringLiteral("qmx_sd_discover_service_types called before qmx_init"));
        return QMX_ERR_NO_INIT;
    }
    if (!domain_search || !handle) {
        log_error(QStringLiteral("qmx_sd_discover_service_types: domain_search or handle is NULL"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    // The types arrive as events and not in the answer, so the subscription has to exist before
    // the request is made.
    if (!client->checkEventSubscription(QMX_EVENT_SD_SERVICE_TYPES_RESULT, "qmx_sd_discover_service_types"))
        return QMX_ERR_INVALID_SEQUENCE;
    return client->getServiceDiscovery().discoverServiceTypes(client->getClientSession(), domain_search, handle);
}

// Purely local and possible without a client. The strings and the attr are copied, so the caller
// may release its own right after the call.
int qmx_sd_query_create(const char* service_type, const char* domain_search, const qmx_sd_query_attr_t attr,
                        qmx_sd_query_t* query) {
    if (!query) {
        log_error(QStringLiteral("qmx_sd_query_create called with NULL query"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (!service_type) {
        log_error(QStringLiteral("qmx_sd_query_create called with NULL service_type"));
        *query = nullptr;
        return QMX_ERR_INVALID_PARAMETER;
    }
    auto* record = static_cast<qmx_sd_query_impl_t*>(std::calloc(1, sizeof(qmx_sd_query_impl_t)));
    *query = record;
    if (!record) return QMX_ERR_NO_MEMORY;
    record->service_type = qmx::copyText(service_type);
    record->domain_search = qmx::copyText(domain_search);
    record->attr.netif = ~uint64_t(0);
    // From here the entry owns the record, and the later error paths only have to clear the
    // caller's pointer.
    std::shared_ptr<SdQueryEntry> entry(new (std::nothrow) SdQueryEntry(record));
    // With no entry the record has no owner, so its parts are freed by hand.
    if (!entry) {
        std::free(record->service_type);
        std::free(record->domain_search);
        std::free(record);
        *query = nullptr;
        return QMX_ERR_NO_MEMORY;
    }
    // A null domain_search is allowed; a null copy counts as a failure only when there was text to
    // copy.
    if ((service_type && !record->service_type) || (domain_search && !record->domain_search)) {
        *query = nullptr;
        return QMX_ERR_NO_MEMORY;  // the entry releases the record
    }
    if (attr) {
        // copyRecord zeroes its target first, so the netif default set above gives way to the
        // value in attr.
        const int r = qmx::copyRecord(*attr, record->attr);
        if (r != QMX_OK) {
            *query = nullptr;
            return r;
        }
    }
    // Registered last, so a handle never leads to a half-built query.
    SdQueryRegistry::instance().add(entry);
    return QMX_OK;
}

// Moves a query from idle to running. It stays running until an error event, a cancel, a destroy
// or the client's shutdown.
int qmx_sd_query_execute(qmx_sd_query_t query) {
    if (!query) {
        log_error(QStringLiteral("qmx_sd_query_execute called with NULL query"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    QmxClient* client = QmxClient::get();
    // The handle is read from the record itself, so the pointer must belong to a query that has
    // not been destroyed.
    std::shared_ptr<SdQueryEntry> entry = SdQueryRegistry::instance().findForExecute(query->handle, client);
    if (!entry) {
        log_error(QStringLiteral("qmx_sd_query_execute called with an invalid query handle"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    // Marked running before the request goes out: the results, and the event
    // that ends the query, may be handled before the answer reaches this thread.
    if (!entry->setPending(0, 1)) {
        log_error(QStringLiteral(
            "qmx_sd_query_execute called a second time before qmx_sd_query_cancel or the query has completed"));
        return QMX_ERR_INVALID_SEQUENCE;
    }
    if (!client) {
        // Takes back the mark set just above. Since the mark is tried first, a query already
        // running reports QMX_ERR_INVALID_SEQUENCE even when there is no client.
        entry->setPending(1, 0);
        log_error(QStringLiteral("qmx_sd_query_execute called but QMX is not initialized"));
        return QMX_ERR_NO_INIT;
    }
    const int r = client->getServiceDiscovery().executeQuery(client->getClientSession(), *entry->query);
    // A refused request makes the query idle again, so it can be executed anew.
    if (r < 0) entry->setPending(1, 0);
    return r;
}

int qmx_sd_query_cancel(qmx_sd_query_t query) {
    if (!query) {
        log_error(QStringLiteral("qmx_sd_query_cancel called with NULL query"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    std::shared_ptr<SdQueryEntry> entry = SdQueryRegistry::instance().find(query->handle);
    if (!entry) {
        log_error(QStringLiteral("qmx_sd_query_cancel called with an invalid query handle"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    // Only a running query can be cancelled; one that an error event has already ended is refused
    // here.
    if (!entry->pending.load()) {
        log_error(QStringLiteral("qmx_sd_query_cancel called with a query not executed"));
        return QMX_ERR_INVALID_SEQUENCE;
    }
    QmxClient* client = QmxClient::get();
    if (!client) {
        log_error(QStringLiteral("qmx_sd_query_cancel called but QMX is not initialized"));
        return QMX_ERR_NO_INIT;
    }
    const int r = client->getServiceDiscovery().cancelQuery(client->getClientSession(), entry->query->handle);
    // After a failed cancel the query still counts as running, so the caller can try again.
    if (r >= 0) entry->setPending(1, 0);
    return r;
}

// Removes the query and cancels it first at the service if it is running. The application's
// pointer must not be used after the handle has been found.
int qmx_sd_query_destroy(qmx_sd_query_t query) {
    if (!query) {
        log_error(QStringLiteral("qmx_sd_query_destroy called with a NULL query"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    // Taken out before the client is checked: even when QMX_ERR_NO_INIT is returned below, the
    // query has left the registry and its record is released with the local pointer.
    std::shared_ptr<SdQueryEntry> entry = SdQueryRegistry::instance().take(query->handle);
    if (!entry) {
        log_error(QStringLiteral("qmx_sd_query_destroy called with an invalid query handle"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    const uint32_t handle = entry->query->handle;
    if (entry->pending.load()) {
        QmxClient* client = QmxClient::get();
        if (!client) {
            log_error(QStringLiteral("qmx_sd_query_destroy called but QMX is not initialized"));
            return QMX_ERR_NO_INIT;
        }
        qmx::logClientInfo(QStringLiteral("Canceling pending query %1").arg(handle));
        // A failed cancel is only logged; the destroy still completes and returns QMX_OK.
        if (client->getServiceDiscovery().cancelQuery(client->getClientSession(), handle) < 0)
            log_error(QStringLiteral("Failed to cancel query %1").arg(handle));
        entry->setPending(1, 0);
    }
    return QMX_OK;
}

// Wraps the C callback in an EventHandler for the query result event. A null callback passes a
// null handler on, so no wrapper exists that would call through a null pointer.
int qmx_event_attr_sd_query_handler_set(qmx_event_attr_t attr, qmx_sd_query_handler handler) {
    if (!attr) {
        log_error(QStringLiteral("qmx_event_attr_sd_query_handler_set called with NULL attr"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    EventHandler* h = handler ? new (std::nothrow) qmx::SdQueryHandler(handler) : nullptr;
    attr->setSubscription(h, QMX_EVENT_SD_QUERY_NEW_RESULT);
    return QMX_OK;
}

// Same scheme for the service types event; qmx_sd_discover_service_types refuses to start while
// the check for this event fails.
int qmx_event_attr_sd_service_types_handler_set(qmx_event_attr_t attr, qmx_sd_service_types_handler handler) {
    if (!attr) {
        log_error(QStringLiteral("qmx_event_attr_sd_service_types_handler_set called with NULL attr"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    EventHandler* h = handler ? new (std::nothrow) qmx::SdTypesHandler(handler) : nullptr;
    attr->setSubscription(h, QMX_EVENT_SD_SERVICE_TYPES_RESULT);
    return QMX_OK;
}

}  // extern "C"
