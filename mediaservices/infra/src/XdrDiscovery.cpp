// Service discovery queries and results, and service registration records.
#include "XdrRecordMacros.h"

namespace qmx {

QMX_XDR_RECORD(qmx_sd_backend_t) {
    x.handle("id", r.id);
    x.handle("type", r.type);
    x.handle("version", r.version);
    x.handle("name", r.name);
    x.handle("vendor_name", r.vendor_name);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_sd_backend_list_t) { x.handleList("backends", r.backends_count, r.backends); }
QMX_XDR_RECORD(qmx_sd_netres_named_instance_t) {
    x.handle("name", r.name);
    x.handle("host_name", r.host_name);
    x.handle("port", r.port);
    x.handleReserved(r.reserved);
}
// The type must come first because it selects the union member, on decoding as well as on
// encoding. The fields after the union have no fixed offset, as the length of the chosen arm
// decides where they start.
QMX_XDR_RECORD(qmx_sd_netres_id_t) {
    x.handle("type", r.type);
    switch (r.type) {
    case QMX_SD_NETID_IP: x.handle("ip", r.u.ip); break;
    case QMX_SD_NETID_URI: x.handle("uri", r.u.uri); break;
    // This arm holds a pointer, unlike ip and uri, which are visited in place. A presence word
    // goes first: 1 and then the instance, or 0 and nothing more. A decoded record of this type
    // can therefore have a null named_instance, and its users must allow for that.
    case QMX_SD_NETID_NAMED_INSTANCE: x.handleOptional("named_instance", r.u.named_instance); break;
    default: x.unknownArm();
    }
    // With an absent named instance, trans follows directly on the zero presence word.
    x.handle("trans", r.trans);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_sd_query_result_ext_t) {
    x.handle("backend_id", r.backend_id);
    x.handle("properties", r.properties);
}
QMX_XDR_RECORD(qmx_sd_query_result_t) {
    x.handle("netif", r.netif);
    x.handle("net_res", r.net_res);
    x.handle("specific", r.specific);
    // A result without an extension costs one zero word here and decodes to a null pointer.
    x.handleOptional("extension", r.extension);
}
QMX_XDR_RECORD(qmx_sd_query_result_list_t) { x.handleList("res", r.res_count, r.res); }
QMX_XDR_RECORD(qmx_sd_query_attr_impl_t) {
    x.handle("netif", r.netif);
    x.handle("type", r.type);
    x.handle("backend", r.backend);
}
QMX_XDR_RECORD(qmx_sd_query_impl_t) {
    x.handle("attr", r.attr);
    x.handle("service_type", r.service_type);
    x.handle("domain_search", r.domain_search);
    x.handle("handle", r.handle);
}
// result and error are both visited whatever their values, so an event that reports an error still
// carries a result on the wire.
QMX_XDR_RECORD(qmx_sd_event_t) {
    x.handle("handle", r.handle);
    x.handle("result", r.result);
    x.handle("error", r.error);
}
QMX_XDR_RECORD(qmx_sd_types_event_t) {
    x.handle("handle", r.handle);
    x.handle("types", r.types);
    x.handle("error", r.error);
}

QMX_XDR_RECORD(qmx_reg_request_attr_t) {
    x.handle("service_type", r.service_type);
    x.handle("dest", r.dest);
    x.handle("send_neighbors", r.send_neighbors);
    x.handle("send_locations", r.send_locations);
    x.handle("app_data", r.app_data);
    x.handleReserved(r.reserved);
}
// request_handle comes after the whole of attr, so a field added to attr moves it along the wire.
QMX_XDR_RECORD(qmx_reg_request_attr_impl_t) {
    x.handle("attr", r.attr);
    x.handle("request_handle", r.request_handle);
}
// Where qmx_reg_request_attr_t has send_neighbors and send_locations, this record has neighbors
// and locations themselves. The two layouts differ from the first field on, so one cannot be
// decoded as the other.
QMX_XDR_RECORD(qmx_reg_request_srv_attr_t) {
    x.handle("client_uuid", r.client_uuid);
    x.handle("service_type", r.service_type);
    x.handle("neighbors", r.neighbors);
    x.handle("locations", r.locations);
    x.handle("app_data", r.app_data);
    x.handle("request_handle", r.request_handle);
    x.handle("client_address", r.client_address);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_reg_response_attr_t) {
    x.handle("request_handle", r.request_handle);
    x.handle("type", r.type);
    x.handle("redirects", r.redirects);
    x.handle("app_data", r.app_data);
    x.handleReserved(r.reserved);
}
// Matches qmx_reg_response_attr_t up to app_data; server_uuid is then put in before the reserved
// part, which stays last. A change to the shared fields has to be made in both records.
QMX_XDR_RECORD(qmx_reg_response_clt_attr_t) {
    x.handle("request_handle", r.request_handle);
    x.handle("type", r.type);
    x.handle("redirects", r.redirects);
    x.handle("app_data", r.app_data);
    x.handle("server_uuid", r.server_uuid);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_reg_cancel_attr_t) {
    x.handle("request_handle", r.request_handle);
    x.handle("app_data", r.app_data);
    x.handleReserved(r.reserved);
}
// client_uuid is added to the fields of qmx_reg_cancel_attr_t in the same way, just ahead of the
// reserved part.
QMX_XDR_RECORD(qmx_reg_cancel_srv_attr_t) {
    x.handle("request_handle", r.request_handle);
    x.handle("app_data", r.app_data);
    x.handle("client_uuid", r.client_uuid);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_reg_connection_attr_t) {
    x.handle("request_handle", r.request_handle);
    x.handle("peer_uuid", r.peer_uuid);
    x.handleReserved(r.reserved);
}

// The events named below differ only in the type of attr, and that type selects how it is visited.
// A type given to this macro must have both members, and any further member it had would be left
// off the wire without a compile error.
#define QMX_REG_EVENT(T)             \
    QMX_XDR_RECORD(T) {              \
        x.handle("attr", r.attr);    \
        x.handle("error", r.error);  \
    }
// Each use expands to a function definition, so no semicolon follows.
QMX_REG_EVENT(qmx_reg_response_event_t)
QMX_REG_EVENT(qmx_reg_request_event_t)
QMX_REG_EVENT(qmx_reg_cancel_event_t)
QMX_REG_EVENT(qmx_reg_connection_event_t)

}  // namespace qmx
