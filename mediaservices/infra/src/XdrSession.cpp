// Session, flow and metadata records.
#include "XdrRecordMacros.h"

namespace qmx {

QMX_XDR_RECORD(qmx_session_attr_t) { x.handle("properties", r.properties); }
QMX_XDR_RECORD(qmx_flow_attr_t) {
    x.handle("status", r.status);
    x.handle("vm_type", r.vm_type);
    switch (r.vm_type) {
    case QMX_FLOW_STATS_COOKED_RTP: x.handle("rtp_cooked_interval", r.rtp_cooked_interval); break;
    case QMX_FLOW_STATS_NONE:
    case QMX_FLOW_STATS_RAW_TCP:
    case QMX_FLOW_STATS_RAW_RTP: break;
    default: x.unknownArm();
    }
    x.handle("properties", r.properties);
}
QMX_XDR_RECORD(qmx_flow_status_tuple_t) {
    x.handle("flow_handle", r.flow_handle);
    x.handle("flow_status", r.flow_status);
}
QMX_XDR_RECORD(qmx_flow_list_t) { x.handleList("handles", r.handles_count, r.handles); }
QMX_XDR_RECORD(qmx_md_attr_t) {
    x.handle("id", r.id);
    x.handle("value", r.value);
}
QMX_XDR_RECORD(qmx_md_attr_list_t) { x.handleList("attrs", r.attrs_count, r.attrs); }
QMX_XDR_RECORD(qmx_md_attribute_t) {
    x.handle("id", r.id);
    x.handle("value", r.value);
    x.handle("signal", r.signal);
}
QMX_XDR_RECORD(qmx_md_attribute_list_t) { x.handleList("attrs", r.attrs_count, r.attrs); }

}  // namespace qmx
