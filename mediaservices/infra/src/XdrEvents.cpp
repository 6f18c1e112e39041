// Event subscriptions and the event notification, whose data the event value selects.
#include "XdrRecordMacros.h"

namespace qmx {

QMX_XDR_RECORD(qmx_event_subscription_t) {
    x.handle("event", r.event);
    x.handle("type", r.type);
}
QMX_XDR_RECORD(qmx_event_subscription_list_t) {
    x.handle("sub_id", r.sub_id);
    x.handleList("subs", r.subs_count, r.subs);
}
QMX_XDR_RECORD(qmx_event_notification_t) {
    x.handle("event", r.event);
    switch (static_cast<uint32_t>(r.event)) {
    case QMX_EVENT_DAEMON_GONE: break;
    case QMX_EVENT_NGHBR_ARRIVED:
    case QMX_EVENT_NGHBR_CHANGED:
    case QMX_EVENT_NGHBR_DEPARTED: x.handleOptional("nghbr", r.u.nghbr); break;
    case QMX_EVENT_BEST_LOCATION_CHANGED:
    case QMX_EVENT_LOCATION_CHANGED: x.handleOptional("loc", r.u.loc); break;
    case QMX_EVENT_VM_ALARM_START:
    case QMX_EVENT_VM_ALARM_END:
    case QMX_EVENT_VM_REPORT_READY: x.handleOptional("vm_report", r.u.vm_report); break;
    case QMX_EVENT_PZ_ROUTE_CHANGE:
    case QMX_EVENT_PZ_FAILED: x.handleOptional("pz_status", r.u.pz_status); break;
    case QMX_EVENT_PZ_REPORT_READY: x.handleOptional("pz_report", r.u.pz_report); break;
    case QMX_EVENT_VALUE(400, 0x8): break;
    case QMX_EVENT_SD_QUERY_NEW_RESULT: x.handleOptional("sd", r.u.sd); break;
    case QMX_EVENT_SD_SERVICE_TYPES_RESULT: x.handleOptional("sd_types", r.u.sd_types); break;
    case QMX_EVENT_SR_REG_RESPONSE:
    case QMX_EVENT_SR_REG_TERMINATION: x.handleOptional("sr_response", r.u.sr_response); break;
    case QMX_EVENT_SR_REG_REQUEST: x.handleOptional("sr_request", r.u.sr_request); break;
    case QMX_EVENT_SR_REG_CANCELLATION: x.handleOptional("sr_cancel", r.u.sr_cancel); break;
    case QMX_EVENT_SR_SERVER_CONNECTION_LOST:
    case QMX_EVENT_SR_CLIENT_CONNECTION_LOST:
        x.handleOptional("sr_connection_lost", r.u.sr_connection_lost);
        break;
    case QMX_EVENT_FLOW_DESTROYED: x.handleOptional("handle", r.u.handle); break;
    case QMX_EVENT_THRESHOLD_TRIGGERED:
    case QMX_EVENT_THRESHOLD_CLEARED: x.handleOptional("threshold", r.u.threshold); break;
    default: x.unknownArm();
    }
}

}  // namespace qmx
