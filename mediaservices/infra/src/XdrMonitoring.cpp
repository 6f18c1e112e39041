// Monitors, statistics and thresholds. The statistics sub-records come from
// their field tables, so the five visitors see exactly the same fields.
#include "XdrRecordMacros.h"

namespace qmx {

#define QMX_STATS_VISIT_8(n) x.handle(#n, r.n);
#define QMX_STATS_VISIT_32(n) x.handle(#n, r.n);
#define QMX_STATS_VISIT_64(n) x.handle(#n, r.n);
#define QMX_STATS_VISIT(n, w) QMX_STATS_VISIT_##w(n)

#define QMX_STATS_BYTES_8 4
#define QMX_STATS_BYTES_32 4
#define QMX_STATS_BYTES_64 8
#define QMX_STATS_BYTES(n, w) +QMX_STATS_BYTES_##w
#define QMX_STATS_PUT(n, w) CppXdrWriter::put(p, r.n);

// The encoder writes these flat records whole: a statistics report holds
// dozens of them, and one visit per field dominated its encoding. The bytes
// are those of the visit: length, mask, fields, an empty reserved word.
#define QMX_STATS_RECORD(T, FIELDS)                                                   \
    template <> const char* getQmxType<T>(const T*) { return #T; }                  \
    static void visitFields(CppXdr& x, T& r) {                                      \
        x.handle("mask", r.mask);                                                   \
        FIELDS(QMX_STATS_VISIT)                                                     \
        x.handleReserved(r.reserved);                                               \
    }                                                                               \
    static void writeFields(CppXdrWriter& w, const T& r) {                          \
        const uint32_t body = (sizeof r.mask == 8 ? 8 : 4) FIELDS(QMX_STATS_BYTES) + 4; \
        char* p = w.claim(4 + body);                                                \
        CppXdrWriter::put(p, body);                                                 \
        CppXdrWriter::put(p, r.mask);                                               \
        FIELDS(QMX_STATS_PUT)                                                       \
        CppXdrWriter::put(p, uint32_t(0));                                          \
    }                                                                               \
    template <> void CppXdr::handle<T>(const char* name, T& value) {                \
        if (CppXdrWriter* w = writer()) {                                           \
            writeFields(*w, value);                                                 \
            return;                                                                 \
        }                                                                           \
        beginShrinkable(name ? name : #T);                                          \
        visitFields(*this, value);                                                  \
        endShrinkable();                                                            \
    }

QMX_STATS_RECORD(qmx_vm_stats_host_t, QMX_VM_STATS_HOST_FIELDS)
QMX_STATS_RECORD(qmx_vm_stats_ip_t, QMX_VM_STATS_IP_FIELDS)
QMX_STATS_RECORD(qmx_vm_stats_tcp_t, QMX_VM_STATS_TCP_FIELDS)
QMX_STATS_RECORD(qmx_vm_stats_rtp_t, QMX_VM_STATS_RTP_FIELDS)
QMX_STATS_RECORD(qmx_vm_stats_elementary_stream_t, QMX_VM_STATS_ES_FIELDS)

QMX_XDR_RECORD(qmx_vm_creation_tuple_t) {
    x.handle("flow_handle", r.flow_handle);
    x.handle("flags", r.flags);
    x.handle("monitor_period_s", r.monitor_period_s);
}
QMX_XDR_RECORD(qmx_vm_getstats_tuple_t) {
    x.handle("monitor_handle", r.monitor_handle);
    x.handle("seq_num", r.seq_num);
}
QMX_XDR_RECORD(qmx_vm_handle_list_t) { x.handleList("handles", r.handles_count, r.handles); }
QMX_XDR_RECORD(qmx_vm_report_info_t) {
    x.handle("monitor_handle", r.monitor_handle);
    x.handle("seq_number", r.seq_number);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_vm_stats_rtp_ssrc_t) {
    x.handle("ssrc", r.ssrc);
    x.handle("direction", r.direction);
    x.handleOptional("rtp", r.rtp);
    x.handleOptional("es", r.es);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_vm_stats_flow_tcp_t) {
    x.handleOptional("ip", r.ip);
    x.handleOptional("tcp", r.tcp);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_vm_stats_flow_rtp_t) {
    x.handleOptional("ip", r.ip);
    x.handleList("ssrcs", r.ssrcs_count, r.ssrcs);
    x.handleReserved(r.reserved);
}
QMX_XDR_RECORD(qmx_vm_statistics_t) {
    x.handle("stats_type", r.stats_type);
    x.handle("flow", r.flow);
    x.handle("interval_start", r.interval_start);
    x.handle("interval_end", r.interval_end);
    x.handle("loss_of_confidence", r.loss_of_confidence);
    switch (r.stats_type) {
    case QMX_VM_STATS_NONE: break;
    case QMX_VM_STATS_HOST: x.handle("host", r.u.host); break;
    case QMX_VM_STATS_FLOW_TCP: x.handle("flow_tcp", r.u.flow_tcp); break;
    case QMX_VM_STATS_FLOW_RTP: x.handle("flow_rtp", r.u.flow_rtp); break;
    default: x.unknownArm();
    }
    x.handleReserved(r.reserved);
}

QMX_XDR_RECORD(qmx_threshold_attr_t) {
    x.handle("threshold_variable", r.threshold_variable);
    x.handle("first_value", r.first_value);
    x.handle("second_value", r.second_value);
    x.handle("threshold_type", r.threshold_type);
}
QMX_XDR_RECORD(qmx_thresh_creation_tuple_t) {
    x.handle("vmHandle", r.vmHandle);
    x.handle("threshAttr", r.threshAttr);
}
QMX_XDR_RECORD(qmx_threshold_data_t) {
    x.handle("variable", r.variable);
    x.handle("value", r.value);
}
QMX_XDR_RECORD(qmx_threshold_event_t) {
    x.handle("thres_handle", r.thres_handle);
    x.handle("thres_data", r.thres_data);
}

}  // namespace qmx
