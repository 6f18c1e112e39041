// Sessions and flows: their attribute records, the thirteen service calls and
// the flow-destroyed event; the local accessors of the attribute records.
#include "qmx/QmxClient.h"

#include "qmx/Logger.h"

#include "../RecordCopy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <new>

using qmx::log_error;
using qmx::QmxClient;

namespace {

// Turns C calls on sessions and flows into requests on the client's session interface, after
// checking arguments and then that a client exists. Attribute records are zeroed blocks the caller
// creates, edits through local accessors and frees; those accessors need no client. Flow creation,
// with or without attributes and for views, runs through one shared routine that validates
// addresses before it builds the request. Calls that return a record or a list allocate it first
// and take it back when the result is negative. Properties go in and out as deep copies, with
// helpers that the client attributes share.
int refuse(const char* message, int code) {
    log_error(QString::fromLatin1(message));
    return code;
}

// The block comes zeroed from calloc, so a fresh record has null pointers and zero counts and can
// be freed or sent before anything is set. When the allocation fails, *out is NULL.
template <typename T>
int createRecord(T** out) {
    if (!out) return refuse("qmx_attr_create: attr is NULL", QMX_ERR_INVALID_PARAMETER);
    *out = static_cast<T*>(std::calloc(1, sizeof(T)));
    return *out ? QMX_OK : QMX_ERR_NO_MEMORY;
}

// The first two bytes are read as the address family, as Linux lays out sockaddr_storage. The
// value is only compared with another one read the same way, so its byte order does not matter.
uint16_t familyOf(const sockaddr_storage* a) {
    uint16_t f;
    std::memcpy(&f, a, sizeof f);
    return f;
}

// IPv4 and IPv6 socket addresses both keep the port at offset 2, in network byte order, so one
// read serves both families. Bytes 0x01 0xBB give 443 after ntohs. Copying with memcpy avoids an
// access through a mismatched type.
uint16_t portOf(const sockaddr_storage* a) {
    uint16_t p;
    std::memcpy(&p, reinterpret_cast<const char*>(a) + 2, sizeof p);
    return ntohs(p);
}

// The checks every flow creation shares, in their order; then the request.
int createFlow(const char* name, qmx_session_handle_t session, const sockaddr_storage* local,
               const sockaddr_storage* remote, qmx_ip_protocol_t protocol, const qmx_flow_attr_t* attr, bool flow,
               qmx_flow_handle_t* out) {
    // The name of the public entry point goes in front of most messages below, so that the log
    // tells which call was refused although the checks are shared.
    const QString fn = QString::fromLatin1(name);
    if (!out) {
        log_error(fn + QStringLiteral(": the flow handle is NULL"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    if (!local || !remote) {
        log_error(fn + QStringLiteral(": local_addr or remote_addr cannot be NULL"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    // A NULL record is refused, not taken as a request for defaults; callers that want defaults
    // pass a zeroed record.
    if (!attr) return refuse("qmx_flow_create_with_attr: flow_attr is NULL", QMX_ERR_INVALID_PARAMETER);
    if (protocol != QMX_IP_PROTOCOL_TCP && protocol != QMX_IP_PROTOCOL_UDP) {
        log_error(fn + QStringLiteral(": un-supported protocol ") + QString::number(uint32_t(protocol)));
        return QMX_ERR_INVALID_PARAMETER;
    }
    // This has to come after the NULL checks, since both addresses are read here. Only equality is
    // tested: an IPv4 local address with an IPv6 remote one is refused.
    if (familyOf(local) != familyOf(remote)) {
        log_error(fn + QStringLiteral(": Inconsistent IP address family"));
        return QMX_ERR_INVALID_PARAMETER;
    }
    // Both ends need a concrete port, so there is no wildcard: local 0 with remote 443 is refused,
    // and the message shows both numbers in host order.
    if (portOf(local) == 0 || portOf(remote) == 0) {
        log_error(QStringLiteral("Flow cannot have port 0. Local address port ") + QString::number(portOf(local)) +
                  QStringLiteral(". Remote address port ") + QString::number(portOf(remote)));
        return QMX_ERR_INVALID_PARAMETER;
    }
    // The client is looked up last, so a bad argument is reported as such even before
    // initialisation.
    QmxClient* c = QmxClient::get();
    if (!c) {
        log_error(fn + QStringLiteral(": cannot be called before qmx_init()"));
        return QMX_ERR_NO_INIT;
    }
    qmx::FlowCreationValues v;
    // memset also clears the padding between the fields, which assigning them one by one would
    // leave undefined.
    std::memset(static_cast<void*>(&v), 0, sizeof v);
    v.session = session;
    std::memcpy(&v.local, local, sizeof v.local);
    std::memcpy(&v.remote, remote, sizeof v.remote);
    v.protocol = protocol;
    // This is a byte copy, so any pointers inside, such as those of the properties map, still
    // belong to the caller's record. The request only borrows them: do not release v.attr here,
    // and keep the caller's record alive until the call returns.
    std::memcpy(static_cast<void*>(&v.attr), attr, sizeof v.attr);
    // True asks for a flow and false for a flow view; this flag is the one difference between the
    // two in the request.
    v.flow = flow;
    return c->getSession().createFlow(c->getClientSession(), v, out);
}

// Properties are kept as a deep copy; the copy is made before the old map goes.
int setProperties(qmx_map_t* target, const qmx_map_t* properties) {
    qmx_map_t copy{};
    // Copying first lets a caller pass the record's own map as the source; releasing first would
    // destroy what is about to be copied.
    const bool copied = qmx::copyRecord(*properties, copy) == QMX_OK;
    // The old map is released even when the copy failed, so after QMX_ERR_NO_MEMORY the previous
    // properties are gone.
    qmx::releaseRecord(*target);
    if (!copied) return QMX_ERR_NO_MEMORY;
    *target = copy;
    return QMX_OK;
}

// The caller receives a copy of its own, so changing or freeing it does not touch the record. On
// failure *out is NULL.
int getProperties(const qmx_map_t& source, qmx_map_t** out) {
    *out = qmx::newCopy(source);
    return *out ? QMX_OK : QMX_ERR_NO_MEMORY;
}

// Adapts a plain C callback to the event interface. It keeps only the function pointer; the
// context arrives with each notification and is passed on unchanged.
class FlowDestroyedHandler : public EventHandler {
public:
    explicit FlowDestroyedHandler(qmx_flow_destroyed_handler callback) : _callback(callback) {}
    void handle(const qmx_event_notification_t& n, qmx_event_ctx ctx) override {
        // Without its payload the notification says nothing to pass on.
        if (n.u.handle) _callback(n.event, *n.u.handle, ctx);
    }

private:
    qmx_flow_destroyed_handler _callback;
};

}  // namespace

namespace qmx {

// Shared by the session, flow and client attribute setters. The callers hold different record
// types, so they pass the address of the map and say separately whether the record was NULL;
// target is dereferenced only after that flag has been checked.
int propertiesSet(qmx_map_t* target, bool recordNull, const qmx_map_t* properties) {
    if (recordNull) return refuse("attr_set_properties: attr is NULL", QMX_ERR_INVALID_PARAMETER);
    if (!properties) return refuse("attr_set_properties: properties is NULL", QMX_ERR_INVALID_PARAMETER);
    return setProperties(target, properties);
}

// Mirrors the setter: source may be NULL only when recordNull is true, and the flag is tested
// before source is dereferenced.
int propertiesGet(const qmx_map_t* source, bool recordNull, qmx_map_t** out) {
    if (recordNull) return refuse("qmx_attr_get_properties: attr is NULL", QMX_ERR_INVALID_PARAMETER);
    if (!out) return refuse("qmx_attr_get_properties: properties is NULL", QMX_ERR_INVALID_PARAMETER);
    return getProperties(*source, out);
}

}  // namespace qmx

extern "C" {

int qmx_session_attr_create(qmx_session_attr_t** attr) { return createRecord(attr); }
void qmx_session_attr_free(qmx_session_attr_t* attr) { qmx::freeRecordBlock(attr); }
int qmx_flow_attr_create(qmx_flow_attr_t** attr) { return createRecord(attr); }
void qmx_flow_attr_free(qmx_flow_attr_t* attr) { qmx::freeRecordBlock(attr); }
void qmx_flow_list_free(qmx_flow_list_t* list) { qmx::freeRecordBlock(list); }

// Default attributes are a zeroed record that lives only for this call. A NULL session pointer is
// caught by the inner call, and the record is still freed because the result is returned only
// after the free.
int qmx_session_create(qmx_session_handle_t* session) {
    qmx_session_attr_t* attr = nullptr;
    int r = qmx_session_attr_create(&attr);
    if (r != QMX_OK) return r;
    r = qmx_session_create_with_attr(session, attr);
    qmx_session_attr_free(attr);
    return r;
}

int qmx_session_create_with_attr(qmx_session_handle_t* session, const qmx_session_attr_t* attr) {
    if (!session) return refuse("qmx_session_create(_with_attr): session is NULL", QMX_ERR_INVALID_PARAMETER);
    if (!attr) return refuse("qmx_session_create(_with_attr): attr is NULL", QMX_ERR_INVALID_PARAMETER);
    QmxClient* c = QmxClient::get();
    if (!c) return refuse("qmx_session_create(_with_attr) cannot be called before qmx_init()", QMX_ERR_NO_INIT);
    // The new handle is written by the session interface straight into the caller's variable;
    // nothing here sets it on the refused paths above.
    return c->getSession().createSession(c->getClientSession(), *attr, session);
}

// Destroying, starting and ending a session check only that a client exists. The handle itself
// goes through unexamined, and the result of the session interface is returned as it is.
int qmx_session_destroy(qmx_session_handle_t session) {
    QmxClient* c = QmxClient::get();
    if (!c) return refuse("qmx_session_destroy cannot be called before qmx_init()", QMX_ERR_NO_INIT);
    return c->getSession().destroySession(c->getClientSession(), session);
}

int qmx_session_start(qmx_session_handle_t session) {
    QmxClient* c = QmxClient::get();
    if (!c) return refuse("qmx_session_start cannot be called before qmx_init()", QMX_ERR_NO_INIT);
    return c->getSession().startSession(c->getClientSession(), session);
}

int qmx_session_end(qmx_session_handle_t session) {
    QmxClient* c = QmxClient::get();
    if (!c) return refuse("qmx_session_end cannot be called before qmx_init()", QMX_ERR_NO_INIT);
    return c->getSession().endSession(c->getClientSession(), session);
}

int qmx_session_get_flows(qmx_session_handle_t session, qmx_flow_list_t** flow_list) {
    if (!flow_list) return refuse("qmx_session_get_flows: flow_list is NULL", QMX_ERR_INVALID_PARAMETER);
    QmxClient* c = QmxClient::get();
    if (!c) return refuse("qmx_session_get_flows cannot be called before qmx_init()", QMX_ERR_NO_INIT);
    *flow_list = static_cast<qmx_flow_list_t*>(std::calloc(1, sizeof(qmx_flow_list_t)));
    if (!*flow_list) return QMX_ERR_NO_MEMORY;
    const int r = c->getSession().getFlows(c->getClientSession(), session, *flow_list);
    // Only a negative result counts as failure. The half-filled list is then freed and the pointer
    // cleared, so the caller never holds a stale block; on zero or above the caller owns the list
    // and frees it with qmx_flow_list_free.
    if (r < 0) {
        qmx_flow_list_free(*flow_list);
        *flow_list = nullptr;
    }
    return r;
}

int qmx_session_set_attr(qmx_session_handle_t session, const qmx_session_attr_t* attr) {
    if (!attr) return refuse("set_attr: attr is NULL", QMX_ERR_INVALID_PARAMETER);
    QmxClient* c = QmxClient::get();
    if (!c) return refuse("qmx_xxx_set_attr cannot be called before qmx_init()", QMX_ERR_NO_INIT);
    return c->getSession().setSessionAttr(c->getClientSession(), session, *attr);
}

int qmx_session_get_attr(qmx_session_handle_t session, qmx_session_attr_t** attr) {
    if (!attr) return refuse("get_attr: attr is NULL", QMX_ERR_INVALID_PARAMETER);
    QmxClient* c = QmxClient::get();
    if (!c) return refuse("qmx_xxx_get_attr cannot be called before qmx_init()", QMX_ERR_NO_INIT);
    // The record is made only after the client check, so a call before initialisation leaves *attr
    // as it was. From here on *attr is overwritten; a record it pointed to before is not freed.
    const int made = qmx_session_attr_create(attr);
    if (made != QMX_OK) return made;
    const int r = c->getSession().getSessionAttr(c->getClientSession(), session, *attr);
    if (r < 0) {
        qmx_session_attr_free(*attr);
        *attr = nullptr;
    }
    return r;
}

int qmx_flow_create(qmx_session_handle_t session, const sockaddr_storage* local_addr,
                    const sockaddr_storage* remote_addr, qmx_ip_protocol_t protocol, qmx_flow_handle_t* flow) {
    // The zeroed record stands for default attributes, since the shared routine refuses NULL. It
    // can be freed right after the call because the request that borrowed its contents has ended
    // by then.
    qmx_flow_attr_t* attr = nullptr;
    int r = qmx_flow_attr_create(&attr);
    if (r != QMX_OK) return r;
    r = createFlow("qmx_flow_create", session, local_addr, remote_addr, protocol, attr, true, flow);
    qmx_flow_attr_free(attr);
    return r;
}

// The attribute record stays with the caller and is only read. Messages from the shared checks
// name qmx_flow_create for this entry point too.
int qmx_flow_create_with_attr(qmx_session_handle_t session, const sockaddr_storage* local_addr,
                              const sockaddr_storage* remote_addr, qmx_ip_protocol_t protocol,
                              const qmx_flow_attr_t* flow_attr, qmx_flow_handle_t* flow) {
    return createFlow("qmx_flow_create", session, local_addr, remote_addr, protocol, flow_attr, true, flow);
}

// Takes the same path as creating a flow with default attributes, with the flag set to false so
// that the request asks for a view.
int qmx_flow_view_create(qmx_session_handle_t session, const sockaddr_storage* local_addr,
                         const sockaddr_storage* remote_addr, qmx_ip_protocol_t protocol, qmx_flow_handle_t* flow) {
    qmx_flow_attr_t* attr = nullptr;
    int r = qmx_flow_attr_create(&attr);
    if (r != QMX_OK) return r;
    r = createFlow("qmx_flow_view_create", session, local_addr, remote_addr, protocol, attr, false, flow);
    qmx_flow_attr_free(attr);
    return r;
}

int qmx_flow_destroy(qmx_flow_handle_t flow) {
    QmxClient* c = QmxClient::get();
    if (!c) return refuse("qmx_flow_destroy cannot be called before qmx_init()", QMX_ERR_NO_INIT);
    return c->getSession().destroyFlow(c->getClientSession(), flow);
}

int qmx_flow_get_session(qmx_flow_handle_t flow, qmx_session_handle_t* session_handle) {
    if (!session_handle) return refuse("qmx_flow_get_session: session_handle is NULL", QMX_ERR_INVALID_PARAMETER);
    QmxClient* c = QmxClient::get();
    if (!c) return refuse("qmx_flow_get_session cannot be called before qmx_init()", QMX_ERR_NO_INIT);
    return c->getSession().getFlowSession(c->getClientSession(), flow, session_handle);
}

int qmx_flow_get_5tuple(qmx_flow_handle_t flow, sockaddr_storage* local_addr, sockaddr_storage* remote_addr,
                        qmx_ip_protocol_t* protocol) {
    if (!local_addr || !remote_addr || !protocol)
        return refuse("qmx_flow_get_5tuple: local_addr, remote_addr and/or protocol is NULL",
                      QMX_ERR_INVALID_PARAMETER);
    QmxClient* c = QmxClient::get();
    if (!c) return refuse("qmx_flow_get_5tuple cannot be called before qmx_init()", QMX_ERR_NO_INIT);
    // The answer is collected in a local record first, so the caller's three outputs are written
    // together on success and stay untouched when the result is negative.
    qmx::FiveTuple t;
    std::memset(static_cast<void*>(&t), 0, sizeof t);
    const int r = c->getSession().getFiveTuple(c->getClientSession(), flow, &t);
    if (r >= 0) {
        std::memcpy(local_addr, &t.local, sizeof t.local);
        std::memcpy(remote_addr, &t.remote, sizeof t.remote);
        *protocol = t.protocol;
    }
    return r;
}

int qmx_flow_set_attr(qmx_flow_handle_t flow, const qmx_flow_attr_t* attr) {
    if (!attr) return refuse("set_attr: attr is NULL", QMX_ERR_INVALID_PARAMETER);
    QmxClient* c = QmxClient::get();
    if (!c) return refuse("qmx_xxx_set_attr cannot be called before qmx_init()", QMX_ERR_NO_INIT);
    return c->getSession().setFlowAttr(c->getClientSession(), flow, *attr);
}

int qmx_flow_get_attr(qmx_flow_handle_t flow, qmx_flow_attr_t** attr) {
    if (!attr) return refuse("get_attr: attr is NULL", QMX_ERR_INVALID_PARAMETER);
    QmxClient* c = QmxClient::get();
    if (!c) return refuse("qmx_xxx_get_attr cannot be called before qmx_init()", QMX_ERR_NO_INIT);
    const int made = qmx_flow_attr_create(attr);
    if (made != QMX_OK) return made;
    const int r = c->getSession().getFlowAttr(c->getClientSession(), flow, *attr);
    if (r < 0) {
        qmx_flow_attr_free(*attr);
        *attr = nullptr;
    }
    return r;
}

// A NULL handler passes a null subscription for the flow-destroyed event in place of an adapter.
// The nothrow form keeps an allocation exception from crossing the C interface.
int qmx_event_attr_flow_destroyed_handler_set(qmx_event_attr_t attr, qmx_flow_destroyed_handler handler) {
    if (!attr) return QMX_ERR_INVALID_PARAMETER;
    attr->setSubscription(handler ? new (std::nothrow) FlowDestroyedHandler(handler) : nullptr,
                          QMX_EVENT_FLOW_DESTROYED);
    return QMX_OK;
}

// ---- the local accessors of the attribute records ----

int qmx_flow_set_attr_tcp_raw(qmx_flow_attr_t* flow_attr) {
    if (!flow_attr) return refuse("qmx_flow_set_attr_tcp_raw: flow_attr is NULL", QMX_ERR_INVALID_PARAMETER);
    // Only the type changes. An interval left from an earlier cooked setting stays in the record,
    // but the interval getter refuses to report it while the type is raw.
    flow_attr->vm_type = QMX_FLOW_STATS_RAW_TCP;
    return QMX_OK;
}

int qmx_flow_set_attr_rtp_raw(qmx_flow_attr_t* flow_attr) {
    if (!flow_attr) return refuse("qmx_flow_set_attr_rtp_raw: flow_attr is NULL", QMX_ERR_INVALID_PARAMETER);
    flow_attr->vm_type = QMX_FLOW_STATS_RAW_RTP;
    return QMX_OK;
}

int qmx_flow_set_attr_rtp_cooked(qmx_flow_attr_t* flow_attr, uint16_t interval) {
    if (!flow_attr) return refuse("qmx_flow_set_attr_rtp_cooked: flow_attr is NULL", QMX_ERR_INVALID_PARAMETER);
    // The check comes before both writes, so a refused value leaves the record as it was: 5 is
    // stored and switches the type to cooked, while 7 changes nothing.
    if (interval != 1 && interval != 5 && interval != 10)
        return refuse("qmx_flow_set_attr_rtp_cooked: invalid interval (only 1, 5 and 10 are allowed)",
                      QMX_ERR_INVALID_PARAMETER);
    flow_attr->rtp_cooked_interval = interval;
    flow_attr->vm_type = QMX_FLOW_STATS_COOKED_RTP;
    return QMX_OK;
}

qmx_flow_stats_acquisition_type_t qmx_flow_get_attr_acquisition_type(const qmx_flow_attr_t* flow_attr) {
    // The return type has no room for an error code, so a NULL record answers QMX_FLOW_STATS_NONE,
    // the same as a record of that type; only the log tells them apart.
    if (!flow_attr) {
        log_error(QStringLiteral("qmx_flow_get_attr_acquisition_type: flow_attr is NULL"));
        return QMX_FLOW_STATS_NONE;
    }
    return flow_attr->vm_type;
}

int qmx_flow_get_attr_acquisition_interval(const qmx_flow_attr_t* flow_attr, uint16_t* interval) {
    if (!flow_attr || !interval)
        return refuse("qmx_flow_get_attr_acquisition_interval: flow_attr or interval are NULL",
                      QMX_ERR_INVALID_PARAMETER);
    // The interval has a meaning only for cooked RTP. For other types *interval is not written, so
    // the caller must check the result before using it.
    if (flow_attr->vm_type != QMX_FLOW_STATS_COOKED_RTP)
        return refuse("qmx_flow_get_attr_acquisition_interval: not applicable", QMX_ERR_INVALID_PARAMETER);
    *interval = flow_attr->rtp_cooked_interval;
    return QMX_OK;
}

int qmx_flow_set_status(qmx_flow_attr_t* flow_attr, qmx_flow_status_t status) {
    if (!flow_attr) return refuse("qmx_flow_set_status: flow_attr is NULL", QMX_ERR_INVALID_PARAMETER);
    // The cast to unsigned lets one comparison cover both ends: 0 to 6 pass, 7 is refused, and -1
    // becomes 4294967295 and is refused as well.
    if (uint32_t(status) > 6) return refuse("qmx_flow_set_status: invalid flow_status", QMX_ERR_INVALID_PARAMETER);
    flow_attr->status = status;
    return QMX_OK;
}

int qmx_flow_get_status(const qmx_flow_attr_t* flow_attr, qmx_flow_status_t* flow_status) {
    if (!flow_attr || !flow_status)
        return refuse("qmx_flow_get_status: flow_attr or flow_status is NULL", QMX_ERR_INVALID_PARAMETER);
    *flow_status = flow_attr->status;
    return QMX_OK;
}

int qmx_session_attr_set_properties(qmx_session_attr_t* attr, const qmx_map_t* properties) {
    // The conditional avoids forming a member address from a NULL record; the flag beside it makes
    // the helper report the NULL.
    return qmx::propertiesSet(attr ? &attr->properties : nullptr, !attr, properties);
}

int qmx_session_attr_get_properties(const qmx_session_attr_t* attr, qmx_map_t** properties) {
    return qmx::propertiesGet(attr ? &attr->properties : nullptr, !attr, properties);
}

int qmx_flow_attr_set_properties(qmx_flow_attr_t* attr, const qmx_map_t* properties) {
    return qmx::propertiesSet(attr ? &attr->properties : nullptr, !attr, properties);
}

int qmx_flow_attr_get_properties(const qmx_flow_attr_t* attr, qmx_map_t** properties) {
    // As with the other property getters, the result is a separate copy that the caller must
    // release.
    return qmx::propertiesGet(attr ? &attr->properties : nullptr, !attr, properties);
}

}  // extern "C"
