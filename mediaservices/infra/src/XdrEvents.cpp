// Event subscriptions and the event notification, whose data the event value selects.
#include "XdrRecordMacros.h"

#include <QtEndian>

#include <cstdlib>

namespace qmx {

QMX_XDR_RECORD(qmx_event_subscription_t) {
    x.handle("event", r.event);
    x.handle("type", r.type);
}
QMX_XDR_RECORD(qmx_event_subscription_list_t) {
    x.handle("sub_id", r.sub_id);
    x.handleList("subs", r.subs_count, r.subs);
}
template <> const char* getQmxType<qmx_event_notification_t>(const qmx_event_notification_t*) {
    return "qmx_event_notification_t";
}
static void visitFields(CppXdr& x, qmx_event_notification_t& r);

namespace {

uint32_t get32(const unsigned char*& p) {
    const uint32_t v = qFromBigEndian<quint32>(p);
    p += 4;
    return v;
}

// Events without data and flow handles make up the bulk of a busy event
// stream: such a notification is read in one step when it is all there (its
// length, the event, for a handle the presence word and the handle). Anything
// else, short or not, takes the field visit, which decodes or refuses it.
// Returns the bytes after the record, or null. With a slot, a flow handle is
// stored there instead of in a block of its own.
const unsigned char* takeNotification(const unsigned char* q, const unsigned char* end,
                                      qmx_event_notification_t& r, uint64_t* slot = nullptr) {
    if (end - q < 8) return nullptr;
    const uint32_t len = get32(q);
    if (len < 4 || len > static_cast<uint32_t>(end - q)) return nullptr;
    const unsigned char* next = q + len;
    const uint32_t event = get32(q);
    switch (event) {
    case QMX_EVENT_DAEMON_GONE:
    case QMX_EVENT_VALUE(400, 0x8): break;
    case QMX_EVENT_FLOW_DESTROYED: {
        if (next - q < 4) return nullptr;
        if (get32(q) == 0) {
            r.u.handle = nullptr;
            break;
        }
        if (next - q < 8) return nullptr;
        auto* h = slot ? slot : static_cast<uint64_t*>(std::malloc(sizeof(uint64_t)));
        if (!h) return nullptr;
        *h = qFromBigEndian<quint64>(q);
        r.u.handle = h;
        break;
    }
    default: return nullptr;
    }
    r.event = static_cast<qmx_event_t>(event);
    return next;
}

// The same shapes written in one step, as the field visit would write them:
// length, event, and for a flow handle its presence word and the handle.
bool putNotification(CppXdrWriter& w, const qmx_event_notification_t& r) {
    const uint32_t event = static_cast<uint32_t>(r.event);
    switch (event) {
    case QMX_EVENT_DAEMON_GONE:
    case QMX_EVENT_VALUE(400, 0x8): {
        char* p = w.claim(8);
        CppXdrWriter::put(p, uint32_t(4));
        CppXdrWriter::put(p, event);
        return true;
    }
    case QMX_EVENT_FLOW_DESTROYED: {
        const bool present = r.u.handle != nullptr;
        char* p = w.claim(present ? 20 : 12);
        CppXdrWriter::put(p, uint32_t(present ? 16 : 8));
        CppXdrWriter::put(p, event);
        CppXdrWriter::put(p, uint32_t(present));
        if (present) CppXdrWriter::put(p, uint64_t(*r.u.handle));
        return true;
    }
    default: return false;
    }
}

}  // namespace

bool takeEventNotification(const unsigned char* data, uint32_t size, qmx_event_notification_t& out) {
    return takeNotification(data, data + size, out) != nullptr;
}

bool takeEventNotification(const unsigned char* data, uint32_t size, qmx_event_notification_t& out,
                           uint64_t* handleSlot) {
    return takeNotification(data, data + size, out, handleSlot) != nullptr;
}

template <> void CppXdr::handle<qmx_event_notification_t>(const char* name, qmx_event_notification_t& value) {
    if (CppXdrReader* rd = reader()) {
        if (const unsigned char* next = takeNotification(rd->cursor(), rd->limit(), value)) {
            rd->skipTo(next);
            return;
        }
    } else if (CppXdrWriter* wr = writer()) {
        if (putNotification(*wr, value)) return;
    } else if (getDirection() == Free && static_cast<uint32_t>(value.event) == QMX_EVENT_FLOW_DESTROYED) {
        std::free(value.u.handle);
        return;
    }
    beginShrinkable(name ? name : "qmx_event_notification_t");
    visitFields(*this, value);
    endShrinkable();
}

static void visitFields(CppXdr& x, qmx_event_notification_t& r) {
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
