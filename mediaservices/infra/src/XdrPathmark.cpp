// Path-tracing sessions, profiles, remote initiators, statuses and reports.
#include "XdrRecordMacros.h"

namespace qmx {

// Walks the path-tracing configuration, status and report records field by field, in wire order,
// with one routine for each record whatever the visitor does. Small records nest in larger ones:
// the creation tuple carries a flow handle, session settings, a profile and the requestor
// settings. The profile holds a union, so its type has to be visited before the arm that it
// selects.
QMX_XDR_RECORD(qmx_pz_session_conf_t) {
    x.handle("response_timeout_s", r.response_timeout_s);
    x.handle("inactivity_timeout_s", r.inactivity_timeout_s);
    x.handle("session_duration_s", r.session_duration_s);
    x.handle("collect_period_s", r.collect_period_s);
    x.handle("pz_report_cache_size", r.pz_report_cache_size);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_pz_vm_tcp_conf_t) {
    x.handle("monitoring_interval_s", r.monitoring_interval_s);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_pz_vm_rtp_conf_t) {
    x.handle("monitoring_interval_s", r.monitoring_interval_s);
    x.handle("clock_freq", r.clock_freq);
    x.handle("max_dropout", r.max_dropout);
    x.handle("max_reorder", r.max_reorder);
    x.handle("min_sequence", r.min_sequence);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_pz_profile_conf_t) {
    x.handle("profile_type", r.profile_type);
    // On decode the type has only just been read, and it decides which union member is valid. Type
    // 1 visits vm_rtp, types 2 to 6 share the dummy arm, and 7 would go to unknownArm.
    switch (static_cast<int>(r.profile_type)) {
    case 0: x.handle("vm_tcp", r.u.vm_tcp); break;
    case 1: x.handle("vm_rtp", r.u.vm_rtp); break;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6: x.handle("dummy", r.u.dummy); break;
    default: x.unknownArm();
    }
    // Follows the union whichever arm was taken, so an arm must not visit it as well.
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_pz_remote_initiator_conf_t) {
    x.handle("reversed_flow", r.reversed_flow);
    x.handle("remote_initiator", r.remote_initiator);
    x.handle("description", r.description);
    x.handle("userid", r.userid);
    x.handle("password", r.password);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_pz_creation_tuple_t) {
    x.handle("flow_handle", r.flow_handle);
    x.handle("session_conf", r.session_conf);
    x.handle("profile_conf", r.profile_conf);
    x.handle("is_requestor", r.is_requestor);
    x.handle("requestor_conf", r.requestor_conf);
}
QMX_XDR_RECORD(qmx_pz_reverse_discovery_conf_t) { x.handle("discovery_timeout_s", r.discovery_timeout_s); }
QMX_XDR_RECORD(qmx_pz_reverse_target_conf_t) { x.handle("proxy_addr", r.proxy_addr); }
QMX_XDR_RECORD(qmx_pz_status_t) {
    x.handle("activity", r.activity);
    x.handle("status_string", r.status_string);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_pz_statusevent_t) {
    // The handle comes first, then the same fields as in qmx_pz_status_t. The two layouts are
    // written out separately, so a change to one does not reach the other.
    x.handle("pz_handle", r.pz_handle);
    x.handle("activity", r.activity);
    x.handle("status_string", r.status_string);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_pz_report_info_t) {
    x.handle("pz_handle", r.pz_handle);
    x.handle("seq_number", r.seq_number);
    x.handleReserved(r.reserved);
}
// The count and the array go in together, as a decode has to set both.
QMX_XDR_RECORD(qmx_pz_report_info_list_t) { x.handleList("report_infos", r.report_infos_count, r.report_infos); }
QMX_XDR_RECORD(qmx_pz_report_tuple_t) { x.handle("report", r.report); }
QMX_XDR_RECORD(qmx_pz_report_upload_event_t) {
    x.handle("error", r.error);
    x.handle("headers", r.headers);
}

}  // namespace qmx
