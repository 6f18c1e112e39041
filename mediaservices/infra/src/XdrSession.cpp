// Session, flow and metadata records.
#include "XdrRecordMacros.h"

#include <QtEndian>

#include <cstdlib>

namespace qmx {

namespace {

// A flow list read whole when it is complete and in range: the record length,
// the count and every handle inside the record. false: nothing was read or
// allocated, and the field visit takes the record (and refuses a faulty one).
bool takeFlowList(CppXdrReader& rd, qmx_flow_list_t& r) {
    const unsigned char* p = rd.cursor();
    const unsigned char* const end = rd.limit();
    if (end - p < 8) return false;
    const uint32_t len = qFromBigEndian<quint32>(p);
    if (len < 4 || len > static_cast<uint64_t>(end - p - 4)) return false;
    const uint32_t n = qFromBigEndian<quint32>(p + 4);
    if (n > CppXdr::MAX_ARRAY || n > (len - 4) / 8) return false;
    if (n > 0) {
        auto* handles = static_cast<uint64_t*>(std::malloc(n * sizeof(uint64_t)));
        if (!handles) return false;
        const unsigned char* q = p + 8;
        for (uint32_t i = 0; i < n; ++i, q += 8) handles[i] = qFromBigEndian<quint64>(q);
        r.handles = handles;
    }
    r.handles_count = n;
    rd.skipTo(p + 4 + len);
    return true;
}

}  // namespace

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
template <> const char* getQmxType<qmx_flow_list_t>(const qmx_flow_list_t*) { return "qmx_flow_list_t"; }

static void visitFields(CppXdr& x, qmx_flow_list_t& r) { x.handleList("handles", r.handles_count, r.handles); }

// A session's flows run to a thousand handles, and one virtual visit per handle
// cost more than the call around it: the decoder reads a well-formed list in one
// go and the release frees it without a visit per handle.
template <> void CppXdr::handle<qmx_flow_list_t>(const char* name, qmx_flow_list_t& value) {
    if (CppXdrReader* rd = reader()) {
        if (takeFlowList(*rd, value)) return;
    } else if (getDirection() == Free) {
        std::free(value.handles);
        return;
    }
    beginShrinkable(name ? name : "qmx_flow_list_t");
    visitFields(*this, value);
    endShrinkable();
}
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
