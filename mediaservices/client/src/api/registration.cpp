// Registration between applications: the request, response and cancellation
// records, the five calls, the served service types and the four handlers.
#include "qmx/QmxClient.h"
#include "qmx/Logger.h"

#include "../RecordCopy.h"

#include <atomic>
#include <cstring>

using qmx::QmxClient;

namespace {

// Process-wide; a value is consumed even when its request then fails.
std::atomic<int32_t> nextRequestHandle{1};

// An empty buffer may have a null pointer: length 0 with null data is valid, while length 5 with
// null data is not. Callers rely on this before they dereference the argument.
bool invalidData(const qmx_buff_val_t* data) { return !data || (data->len != 0 && !data->data); }

// The copy comes first: the new value may be the record's own.
int replaceData(qmx_buff_val_t& target, const qmx_buff_val_t& value) {
    qmx_buff_val_t copy{};
    const int r = qmx::copyRecord(value, copy);
    // The old value is released whether or not the copy succeeded, so after an error the target no
    // longer holds its former data. Assigning the struct moves the copy's storage into the target,
    // so copy must not be released as well.
    qmx::releaseRecord(target);
    if (r == QMX_OK) target = copy;
    return r;
}

void logError(const char* text) { qmx::log_error(QString::fromLatin1(text)); }

// The registration callbacks take the record at the start of the payload and
// its error code.
template <typename Event, typename Attr>
class RegHandler : public EventHandler {
public:
    // The attribute pointer handed to the callback points into the event's payload, not to a copy
    // made here.
    typedef void (*Callback)(qmx_event_t, Attr*, int32_t, qmx_event_ctx);
    explicit RegHandler(Callback callback) : _callback(callback) {}
    void handle(const qmx_event_notification_t& n, qmx_event_ctx ctx) override {
        // The cast is unchecked. It holds only if the event value given to setRegHandler delivers
        // an Event record, so the template arguments and the event value at each call must agree.
        auto* event = static_cast<Event*>(static_cast<void*>(n.u.handle));
        // A notification without a payload is dropped, because the callback is given the address
        // of a member inside it.
        if (!event) return;
        _callback(n.event, &event->attr, event->error, ctx);
    }

protected:
    Callback _callback;
};

// Delivers a request only for a service type this application serves.
class RegRequestHandler : public RegHandler<qmx_reg_request_event_t, qmx_reg_request_srv_attr_t> {
public:
    using RegHandler::RegHandler;
    void handle(const qmx_event_notification_t& n, qmx_event_ctx ctx) override {
        // The served types are kept by the client, so without one the filter cannot be asked and
        // the request is dropped.
        QmxClient* c = QmxClient::get();
        if (!c) {
            logError("reg_request called after qmx_exit?");
            return;
        }
        const qmx_reg_request_event_t* event = n.u.sr_request;
        if (!event) return;
        const char* type = reinterpret_cast<const char*>(event->attr.service_type);
        // The filter is asked at delivery, not when the handler is set. A null service_type is
        // looked up as an empty string, and a type that is not served is dropped without a log
        // entry.
        if (!c->isRegServiceTypeHandled(QString::fromUtf8(type ? type : ""))) return;
        // The qualified name calls the base version directly; an unqualified call would come back
        // to this override without end.
        RegHandler::handle(n, ctx);
    }
};

// H chooses the wrapper class and, through H::Callback, the callback signature that is accepted.
// attr is used without a check, so the public setters have to refuse null first.
template <typename H>
int setRegHandler(qmx_event_attr_t attr, typename H::Callback callback, qmx_event_t value) {
    EventHandler* wrapped = callback ? new (std::nothrow) H(callback) : nullptr;
    attr->setSubscription(wrapped, value);
    return QMX_OK;
}

}  // namespace

extern "C" {

// service_type and dst are required and fixed at creation. The application data and the two send
// flags are optional and have setters of their own.
int qmx_reg_request_attr_create(qmx_reg_request_attr_t** attr, const char* service_type, const qmx_netaddr_t* dst) {
    if (!attr || !service_type || !dst) {
        logError("qmx_reg_request_attr_create cannot be called with NULL attr, service_type or dst");
        return QMX_ERR_INVALID_PARAMETER;
    }
    qmx_reg_request_attr_t* record = qmx::zeroedBlock<qmx_reg_request_attr_t>();
    if (!record) return QMX_ERR_NO_MEMORY;
    // The record owns this copy, so the caller's string need not outlive the call.
    record->service_type = reinterpret_cast<unsigned char*>(::strdup(service_type));
    if (!record->service_type) {
        std::free(record);
        *attr = nullptr;
        return QMX_ERR_NO_MEMORY;
    }
    // Copies the address structure byte for byte into the record, which holds it by value and not
    // as a pointer to dst.
    std::memcpy(&record->dest, dst, sizeof(qmx_netaddr_t));
    *attr = record;
    return QMX_OK;
}

int qmx_reg_request_attr_set_send_nghbr(qmx_reg_request_attr_t* attr, int send) {
    if (!attr) return QMX_ERR_INVALID_PARAMETER;
    // Only the low byte decides: 1 and -1 give true, while 256 (0x100) has a low byte of 0 and
    // gives false.
    attr->send_neighbors = (send & 0xFF) != 0;
    return QMX_OK;
}

int qmx_reg_request_attr_set_send_loc(qmx_reg_request_attr_t* attr, int send) {
    if (!attr) return QMX_ERR_INVALID_PARAMETER;
    attr->send_locations = (send & 0xFF) != 0;
    return QMX_OK;
}

int qmx_reg_request_attr_set_app_data(qmx_reg_request_attr_t* attr, const qmx_buff_val_t* app_data) {
    if (!attr || invalidData(app_data)) return QMX_ERR_INVALID_PARAMETER;
    // The dereference is valid because invalidData has already refused a null pointer. The record
    // keeps a copy, so the caller still owns app_data.
    return replaceData(attr->app_data, *app_data);
}

void qmx_reg_request_attr_free(qmx_reg_request_attr_t* attr) { qmx::freeRecordBlock(attr); }

// The type chosen here decides what may follow: only QMX_REG_REDIRECT allows redirects to be set,
// and only QMX_REG_TERMINATE passes qmx_reg_terminate without a log entry.
int qmx_reg_response_attr_create(qmx_reg_response_attr_t** attr, qmx_reg_request_handle_t handle,
                                 qmx_reg_response_type_t type) {
    if (!attr) {
        logError("qmx_resp_request_attr_create cannot be called with NULL attr");
        return QMX_ERR_INVALID_PARAMETER;
    }
    qmx_reg_response_attr_t* record = qmx::zeroedBlock<qmx_reg_response_attr_t>();
    if (!record) return QMX_ERR_NO_MEMORY;
    record->request_handle = handle;
    record->type = type;
    *attr = record;
    return QMX_OK;
}

int qmx_reg_response_attr_set_redirects(qmx_reg_response_attr_t* attr, const qmx_netaddr_list_t* redirects) {
    // As with the data buffers, a list of zero addresses may have a null array. It is accepted
    // here, but qmx_reg_respond refuses a redirect response that has no address.
    if (!attr || !redirects || (redirects->addrs_count != 0 && !redirects->addrs)) {
        logError("qmx_reg_response_attr_set_redirects cannot be called with NULL attr, redirects or invalid redirects");
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (attr->type != QMX_REG_REDIRECT) {
        logError("qmx_reg_response_attr_set_redirects cannot be called when type is not QMX_REG_REDIRECT");
        return QMX_ERR_INVALID_PARAMETER;
    }
    // The copy comes first: the new list may be the record's own.
    qmx_netaddr_list_t copy{};
    const int r = qmx::copyRecord(*redirects, copy);
    // The old list goes even when the copy failed, so an error leaves the record without its
    // former redirects. On success the record takes over the storage of copy.
    qmx::releaseRecord(attr->redirects);
    if (r == QMX_OK) attr->redirects = copy;
    return r;
}

int qmx_reg_response_attr_set_app_data(qmx_reg_response_attr_t* attr, const qmx_buff_val_t* app_data) {
    if (!attr || invalidData(app_data)) {
        logError("qmx_reg_response_attr_set_app_data cannot be called with NULL attr, app_data or invalid app_data");
        return QMX_ERR_INVALID_PARAMETER;
    }
    return replaceData(attr->app_data, *app_data);
}

void qmx_reg_response_attr_free(qmx_reg_response_attr_t* attr) { qmx::freeRecordBlock(attr); }

// The handle names the request to cancel and is stored unchecked; application data can be added
// before the record is passed to qmx_reg_cancel.
int qmx_reg_cancel_attr_create(qmx_reg_cancel_attr_t** attr, qmx_reg_request_handle_t handle) {
    if (!attr) {
        logError("qmx_reg_cancel_attr_create cannot be called with NULL attr");
        return QMX_ERR_INVALID_PARAMETER;
    }
    qmx_reg_cancel_attr_t* record = qmx::zeroedBlock<qmx_reg_cancel_attr_t>();
    if (!record) return QMX_ERR_NO_MEMORY;
    record->request_handle = handle;
    *attr = record;
    return QMX_OK;
}

int qmx_reg_cancel_attr_set_app_data(qmx_reg_cancel_attr_t* attr, const qmx_buff_val_t* app_data) {
    if (!attr || invalidData(app_data)) {
        logError("qmx_reg_cancel_attr_set_app_data cannot be called with NULL attr or invalid app_data");
        return QMX_ERR_INVALID_PARAMETER;
    }
    return replaceData(attr->app_data, *app_data);
}

void qmx_reg_cancel_attr_free(qmx_reg_cancel_attr_t* attr) { qmx::freeRecordBlock(attr); }

// Sends a private copy of the caller's attributes together with a fresh handle. *request_handle is
// 0 on each failure after the argument check, and later calls need the value it holds on success.
int qmx_reg_request(const qmx_reg_request_attr_t* attr, qmx_reg_request_handle_t* request_handle) {
    if (!attr || !request_handle) {
        logError("qmx_reg_request cannot be called with NULL attr or NULL request_handle");
        return QMX_ERR_INVALID_PARAMETER;
    }
    *request_handle = 0;
    QmxClient* c = QmxClient::get();
    if (!c) {
        logError("qmx_reg_request cannot be called before qmx_init()");
        return QMX_ERR_NO_INIT;
    }
    // The result is not used, so the request goes on whatever this check finds.
    c->checkEventSubscription(QMX_EVENT_SR_REG_RESPONSE, "qmx_reg_request");
    qmx_reg_request_attr_impl_t request{};
    if (qmx::copyRecord(*attr, request.attr) != QMX_OK) return QMX_ERR_FAILED;
    // fetch_add returns the value before the addition, so the first request gets 1, and concurrent
    // callers get different numbers without a lock. A failed copy above returns before this step
    // and uses up no number.
    const int32_t handle = nextRequestHandle.fetch_add(1);
    // The widening goes through int64_t, so the sign is kept: after 2147483647 the counter wraps
    // to -2147483648, which becomes 0xFFFFFFFF80000000 as a handle.
    request.request_handle = static_cast<uint64_t>(static_cast<int64_t>(handle));
    *request_handle = request.request_handle;
    // The caller's variable already holds the handle while this call runs; the next line takes it
    // back if the result is negative.
    const int r = c->getRegistration().request(c->getClientSession(), request);
    if (r < 0) *request_handle = 0;
    // The copied attributes belong to this function and are released after success and failure
    // alike. The caller's own record is not touched.
    qmx::releaseRecord(request);
    return r;
}

// The client is checked before the argument, the reverse of qmx_reg_request, so a null attr before
// qmx_init() gives QMX_ERR_NO_INIT.
int qmx_reg_cancel(const qmx_reg_cancel_attr_t* attr) {
    QmxClient* c = QmxClient::get();
    if (!c) {
        logError("qmx_reg_cancel cannot be called before qmx_init()");
        return QMX_ERR_NO_INIT;
    }
    if (!attr) {
        logError("qmx_reg_cancel cannot be called with NULL attr");
        return QMX_ERR_INVALID_PARAMETER;
    }
    return c->getRegistration().cancel(c->getClientSession(), *attr);
}

int qmx_reg_client_close(qmx_reg_request_handle_t request_handle) {
    QmxClient* c = QmxClient::get();
    if (!c) {
        logError("qmx_reg_client_close cannot be called before qmx_init()");
        return QMX_ERR_NO_INIT;
    }
    return c->getRegistration().clientClose(c->getClientSession(), request_handle);
}

int qmx_reg_respond(const qmx_reg_response_attr_t* attr) {
    QmxClient* c = QmxClient::get();
    if (!c) {
        logError("qmx_reg_respond cannot be called before qmx_init()");
        return QMX_ERR_NO_INIT;
    }
    if (!attr) {
        logError("qmx_reg_respond cannot be called with NULL attr");
        return QMX_ERR_INVALID_PARAMETER;
    }
    // Type and redirects must agree in both directions. A redirect response needs at least one
    // address, and the test below refuses addresses under another type: a redirect with 0
    // addresses fails, and so does a different type with 2.
    if (attr->type == QMX_REG_REDIRECT && (attr->redirects.addrs_count == 0 || !attr->redirects.addrs)) {
        logError("qmx_reg_respond called without redirects when QMX_REG_REDIRECT is specified");
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (attr->type != QMX_REG_REDIRECT && attr->redirects.addrs_count != 0) {
        logError("qmx_reg_respond called with redirects when not in QMX_REG_REDIRECT mode");
        return QMX_ERR_INVALID_PARAMETER;
    }
    return c->getRegistration().respond(c->getClientSession(), *attr);
}

// Sends the termination as a response, through the same respond call as qmx_reg_respond. A record
// of another type is logged but still sent, as a copy whose type is changed to QMX_REG_TERMINATE.
int qmx_reg_terminate(const qmx_reg_response_attr_t* attr) {
    QmxClient* c = QmxClient::get();
    if (!c) {
        logError("qmx_reg_terminate cannot be called before qmx_init()");
        return QMX_ERR_NO_INIT;
    }
    if (!attr) {
        logError("qmx_reg_terminate cannot be called with NULL attr");
        return QMX_ERR_INVALID_PARAMETER;
    }
    // A record that already has the right type goes out directly, which saves the copy.
    if (attr->type == QMX_REG_TERMINATE) return c->getRegistration().respond(c->getClientSession(), *attr);
    logError("qmx_reg_terminate called with type != QMX_REG_TERMINATE");
    // The caller's record stays as it was.
    qmx_reg_response_attr_t copy{};
    if (qmx::copyRecord(*attr, copy) != QMX_OK) return QMX_ERR_FAILED;
    copy.type = QMX_REG_TERMINATE;
    const int r = c->getRegistration().respond(c->getClientSession(), copy);
    // The copy has storage of its own, so it is released here after the call, whatever the result.
    qmx::releaseRecord(copy);
    return r;
}

int qmx_reg_server_close(qmx_reg_request_handle_t request_handle) {
    QmxClient* c = QmxClient::get();
    if (!c) {
        logError("qmx_reg_server_close cannot be called before qmx_init()");
        return QMX_ERR_NO_INIT;
    }
    return c->getRegistration().serverClose(c->getClientSession(), request_handle);
}

// Call this after qmx_init() and before qmx_event_attr_reg_request_handler_set, which fails until
// a filter is set. RegRequestHandler uses these types to decide which requests reach the
// application.
int qmx_reg_register_service_types(const qmx_string_list_t* types) {
    QmxClient* c = QmxClient::get();
    if (!c) {
        logError("qmx_reg_register_service_types cannot be called before qmx_init()");
        return QMX_ERR_NO_INIT;
    }
    // An empty list is refused, so this call cannot be used to clear the filter.
    if (!types || types->strings_count == 0 || !types->strings) {
        logError("qmx_reg_register_service_types called with NULL or empty types");
        return QMX_ERR_INVALID_PARAMETER;
    }
    c->setRegServiceTypesFilter(types);
    return QMX_OK;
}

// Needs no client, so it may be called before qmx_init(). A null handler reaches setSubscription
// as a null subscription.
int qmx_event_attr_reg_resp_handler_set(qmx_event_attr_t attr, qmx_reg_response_handler handler) {
    if (!attr) {
        logError("qmx_event_attr_reg_resp_handler_set called with NULL attr");
        return QMX_ERR_INVALID_PARAMETER;
    }
    return setRegHandler<RegHandler<qmx_reg_response_event_t, qmx_reg_response_clt_attr_t>>(
        attr, handler, QMX_EVENT_SR_REG_RESPONSE_ALL);
}

// The one setter of the four that depends on the client, because its wrapper delivers nothing for
// unregistered types. The order is qmx_init(), qmx_reg_register_service_types(), then this call,
// and it holds for a null handler too.
int qmx_event_attr_reg_request_handler_set(qmx_event_attr_t attr, qmx_reg_request_handler handler) {
    if (!attr) {
        logError("qmx_event_attr_reg_request_handler_set called with NULL attr");
        return QMX_ERR_INVALID_PARAMETER;
    }
    QmxClient* c = QmxClient::get();
    if (!c) {
        logError("qmx_event_attr_reg_request_handler_set cannot be called before qmx_init()");
        return QMX_ERR_NO_INIT;
    }
    // A separate error code tells a wrong order of calls apart from a bad argument.
    if (!c->isRegServiceTypesFilterSet()) {
        logError("qmx_event_attr_reg_request_handler_set called before qmx_reg_register_service_types");
        return QMX_ERR_INVALID_SEQUENCE;
    }
    return setRegHandler<RegRequestHandler>(attr, handler, QMX_EVENT_SR_REG_REQUEST);
}

// Uses the plain RegHandler, so cancellations are delivered without a look at the service type.
int qmx_event_attr_reg_cancel_handler_set(qmx_event_attr_t attr, qmx_reg_cancel_handler handler) {
    if (!attr) {
        logError("qmx_event_attr_reg_cancel_handler_set called with NULL attr");
        return QMX_ERR_INVALID_PARAMETER;
    }
    return setRegHandler<RegHandler<qmx_reg_cancel_event_t, qmx_reg_cancel_srv_attr_t>>(
        attr, handler, QMX_EVENT_SR_REG_CANCELLATION);
}

// The event record, the attribute type and the event value form one set. RegHandler casts the
// payload on the strength of it, so change none of the three alone.
int qmx_event_attr_reg_connection_handler_set(qmx_event_attr_t attr, qmx_reg_connection_handler handler) {
    if (!attr) {
        logError("qmx_event_attr_reg_connection_handler_set called with NULL attr");
        return QMX_ERR_INVALID_PARAMETER;
    }
    return setRegHandler<RegHandler<qmx_reg_connection_event_t, qmx_reg_connection_attr_t>>(
        attr, handler, QMX_EVENT_SR_CONNECTION_ALL);
}

}  // extern "C"
