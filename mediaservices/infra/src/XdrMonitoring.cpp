// Monitors, statistics and thresholds. The statistics sub-records come from
// their field tables, so the five visitors see exactly the same fields.
#include "XdrRecordMacros.h"

#include <QtEndian>

#include <cstdlib>
#include <cstring>

namespace qmx {

namespace {

// Reads a big-endian word at any alignment and moves the caller's pointer past it. There is no
// bounds check, so the caller must first make sure that 4 bytes are left.
uint32_t get32(const unsigned char*& p) {
    const uint32_t v = qFromBigEndian<quint32>(p);
    p += 4;
    return v;
}

// The same for 8 bytes. Since each read moves the pointer, the order of the calls must be the
// order of the fields.
uint64_t get64(const unsigned char*& p) {
    const uint64_t v = qFromBigEndian<quint64>(p);
    p += 8;
    return v;
}

}  // namespace

#define QMX_STATS_VISIT_8(n) x.handle(#n, r.n);
#define QMX_STATS_VISIT_32(n) x.handle(#n, r.n);
#define QMX_STATS_VISIT_64(n) x.handle(#n, r.n);
// Pastes the width from the field table onto a macro name: an entry (n, 32) becomes
// QMX_STATS_VISIT_32(n). A new width in a table needs a matching macro in each of the visit, byte
// count and get families.
#define QMX_STATS_VISIT(n, w) QMX_STATS_VISIT_##w(n)

// XDR works in units of 4 bytes, so an 8-bit field still fills a whole word.
#define QMX_STATS_BYTES_8 4
#define QMX_STATS_BYTES_32 4
#define QMX_STATS_BYTES_64 8
// The leading plus lets the table expand into a sum. One 8-bit and one 64-bit field give 8 + 4 + 8
// + 4 = 24 bytes: the mask, the two fields and the reserved word.
#define QMX_STATS_BYTES(n, w) +QMX_STATS_BYTES_##w
// The member's type selects the put overload, while the claimed space comes from the width in the
// table. The two must agree, or the writer runs past its claim or leaves part of it unfilled.
#define QMX_STATS_PUT(n, w) CppXdrWriter::put(p, r.n);

// A word above 255 does not fit the field: 300 would be stored as 44. It clears narrowOk, which
// stays false whatever follows, so one test after all the fields is enough to hand the record to
// the field visit.
#define QMX_STATS_GET_8(n)              \
    {                                   \
        const uint32_t w = get32(q);    \
        narrowOk &= w <= 0xFFu;         \
        r.n = static_cast<uint8_t>(w);  \
    }
#define QMX_STATS_GET_32(n) r.n = get32(q);
#define QMX_STATS_GET_64(n) r.n = get64(q);
#define QMX_STATS_GET(n, w) QMX_STATS_GET_##w(n)

// A statistics report holds dozens to thousands of these flat records, and one
// visit per field dominated its encoding, decoding and release. So the encoder
// writes each whole; the decoder reads each whole when it is all there, at
// least as long as ours, every narrow field in range and no reserved bytes
// (anything else takes the field visit, which decodes or refuses it); the
// release has nothing to free. The bytes are those of the field visit: length,
// mask, fields, an empty reserved word.
#define QMX_STATS_RECORD(T, FIELDS)                                                            \
    template <> const char* getQmxType<T>(const T*) { return #T; }                           \
    static void visitFields(CppXdr& x, T& r) {                                               \
        x.handle("mask", r.mask);                                                            \
        FIELDS(QMX_STATS_VISIT)                                                              \
        x.handleReserved(r.reserved);                                                        \
    }                                                                                        \
    static constexpr uint32_t bodyBytes(const T*) { return 8 FIELDS(QMX_STATS_BYTES) + 4; }  \
    /* By value, so that the byte stores cannot alias the caller's pointer. */              \
    static char* putRecord(char* p, const T& r) {                                            \
        CppXdrWriter::put(p, bodyBytes(&r));                                                 \
        CppXdrWriter::put(p, r.mask);                                                        \
        FIELDS(QMX_STATS_PUT)                                                                \
        CppXdrWriter::put(p, uint32_t(0));                                                   \
        return p;                                                                            \
    }                                                                                        \
    /* The bytes after the record, or null to leave it to the field visit. */               \
    static const unsigned char* takeRecord(const unsigned char* q, const unsigned char* end, \
                                           T& r) {                                           \
        if (end - q < 4) return nullptr;                                                     \
        const uint32_t len = get32(q);                                                       \
        if (len < bodyBytes(&r) || len > static_cast<uint32_t>(end - q)) return nullptr;     \
        const unsigned char* next = q + len;                                                 \
        bool narrowOk = true;                                                                \
        r.mask = get64(q);                                                                   \
        FIELDS(QMX_STATS_GET)                                                                \
        if (!narrowOk || get32(q) != 0) return nullptr;                                      \
        r.reserved = nullptr;                                                                \
        return next;                                                                         \
    }                                                                                        \
    template <> void CppXdr::handle<T>(const char* name, T& value) {                         \
        if (CppXdrWriter* w = writer()) {                                                    \
            putRecord(w->claim(4 + bodyBytes(&value)), value);                               \
            return;                                                                          \
        }                                                                                    \
        if (CppXdrReader* rd = reader()) {                                                   \
            if (const unsigned char* next = takeRecord(rd->cursor(), rd->limit(), value)) {  \
                rd->skipTo(next);                                                            \
                return;                                                                      \
            }                                                                                \
        } else if (getDirection() == Free) {                                                 \
            value.reserved = nullptr;                                                        \
            return;                                                                          \
        }                                                                                    \
        beginShrinkable(name ? name : #T);                                                   \
        visitFields(*this, value);                                                           \
        endShrinkable();                                                                     \
    }

// These must stay above the SSRC entry and flow code, which calls their bodyBytes, putRecord and
// takeRecord overloads and needs the handle specializations declared before use. A longer record
// is accepted too: if ours has 24 body bytes and 32 arrive with a zero reserved word in its place,
// the last 8 are skipped. A refused record may already be partly filled in, which the field visit
// then overwrites.
QMX_STATS_RECORD(qmx_vm_stats_host_t, QMX_VM_STATS_HOST_FIELDS)
QMX_STATS_RECORD(qmx_vm_stats_ip_t, QMX_VM_STATS_IP_FIELDS)
QMX_STATS_RECORD(qmx_vm_stats_tcp_t, QMX_VM_STATS_TCP_FIELDS)
QMX_STATS_RECORD(qmx_vm_stats_rtp_t, QMX_VM_STATS_RTP_FIELDS)
QMX_STATS_RECORD(qmx_vm_stats_elementary_stream_t, QMX_VM_STATS_ES_FIELDS)

// The SSRC entries make up nearly all of an RTP report: each is written, read
// and released in one step too, under the same rules as the flat records.
template <> const char* getQmxType<qmx_vm_stats_rtp_ssrc_t>(const qmx_vm_stats_rtp_ssrc_t*) {
    return "qmx_vm_stats_rtp_ssrc_t";
}

// This order defines the entry's layout. entryBodyBytes, putEntry and takeEntry repeat it by hand,
// so a change here has to be made in all of them, and a new pointer also in both release paths.
static void visitFields(CppXdr& x, qmx_vm_stats_rtp_ssrc_t& r) {
    x.handle("ssrc", r.ssrc);
    x.handle("direction", r.direction);
    x.handleOptional("rtp", r.rtp);
    x.handleOptional("es", r.es);
    x.handleReserved(r.reserved);
}

// The terms follow the wire order and leave out the entry's own length word. An entry without
// sub-records comes to 20 bytes; a present one adds its body and 4 bytes for its length.
static uint32_t entryBodyBytes(const qmx_vm_stats_rtp_ssrc_t& r) {
    return 4 + 4 + 4 + (r.rtp ? 4 + bodyBytes(r.rtp) : 0) + 4 + (r.es ? 4 + bodyBytes(r.es) : 0) + 4;
}

// Writes without checking for room: the caller must have claimed 4 + entryBodyBytes(r) bytes at p.
// Returns the position just after the entry.
static char* putEntry(char* p, const qmx_vm_stats_rtp_ssrc_t& r) {
    CppXdrWriter::put(p, entryBodyBytes(r));
    CppXdrWriter::put(p, r.ssrc);
    CppXdrWriter::put(p, static_cast<uint32_t>(r.direction));
    CppXdrWriter::put(p, uint32_t(r.rtp ? 1 : 0));
    // putRecord moves only its own copy of the pointer, so the result must be stored back, or the
    // next word would overwrite the record.
    if (r.rtp) p = putRecord(p, *r.rtp);
    CppXdrWriter::put(p, uint32_t(r.es ? 1 : 0));
    if (r.es) p = putRecord(p, *r.es);
    CppXdrWriter::put(p, uint32_t(0));
    return p;
}

// Reads the sub-records into their new blocks; an entry not taken whole
// releases them again, so that the field visit starts afresh.
static bool takeEntry(CppXdrReader& rd, qmx_vm_stats_rtp_ssrc_t& r) {
    // Works on a copy of the cursor. The reader moves only on success, so after a refusal the
    // field visit starts from the same place.
    const unsigned char* q = rd.cursor();
    const unsigned char* end = rd.limit();
    if (end - q < 4) return false;
    const uint32_t len = get32(q);
    // Five words are the least an entry can have: ssrc, direction, two presence words and the
    // reserved word.
    if (len > static_cast<uint32_t>(end - q) || len < 4 * 5) return false;
    // From here on the limit is the end of this entry, so a sub-record whose length reaches into
    // the next entry is refused.
    end = q + len;
    const uint32_t ssrc = get32(q);
    const uint32_t direction = get32(q);
    // The blocks stay in locals until the whole entry is accepted, so a refused entry leaves r
    // untouched.
    qmx_vm_stats_rtp_t* rtp = nullptr;
    qmx_vm_stats_elementary_stream_t* es = nullptr;
    if (get32(q) != 0) {
        rtp = static_cast<qmx_vm_stats_rtp_t*>(std::calloc(1, sizeof *rtp));
        // A null q stands for failure from here on, whether the allocation or the sub-record
        // failed, and the tests below check it first.
        q = rtp ? takeRecord(q, end, *rtp) : nullptr;
    }
    // get32 consumes the presence word even when it is 0, which leaves q at the reserved word.
    // With fewer than 4 bytes left it is not called, and the same length test below then refuses
    // the entry.
    if (q && end - q >= 4 && get32(q) != 0) {
        es = static_cast<qmx_vm_stats_elementary_stream_t*>(std::calloc(1, sizeof *es));
        q = es ? takeRecord(q, end, *es) : nullptr;
    }
    if (!(q && end - q >= 4 && get32(q) == 0)) {
        // Freeing null is harmless, so one path serves however many blocks were allocated.
        std::free(rtp);
        std::free(es);
        return false;
    }
    r.ssrc = ssrc;
    r.direction = static_cast<qmx_flow_direction_t>(direction);
    r.rtp = rtp;
    r.es = es;
    r.reserved = nullptr;
    // Skips to the end of the entry and not to q, so a longer one is accepted: of 28 bytes without
    // sub-records, 20 are read and 8 passed over.
    rd.skipTo(end);
    return true;
}

template <> void CppXdr::handle<qmx_vm_stats_rtp_ssrc_t>(const char* name, qmx_vm_stats_rtp_ssrc_t& value) {
    if (CppXdrWriter* w = writer()) {
        putEntry(w->claim(4 + entryBodyBytes(value)), value);
        return;
    }
    if (CppXdrReader* rd = reader()) {
        if (takeEntry(*rd, value)) return;
    } else if (getDirection() == Free) {
        // The sub-records own no further blocks, so one free for each is enough.
        std::free(value.rtp);
        std::free(value.es);
        value.reserved = nullptr;
        return;
    }
    beginShrinkable(name ? name : "qmx_vm_stats_rtp_ssrc_t");
    visitFields(*this, value);
    endShrinkable();
}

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
// This record is visited field by field and has no one-step path of its own.
QMX_XDR_RECORD(qmx_vm_stats_flow_tcp_t) {
    x.handleOptional("ip", r.ip);
    x.handleOptional("tcp", r.tcp);
    x.handleReserved(r.reserved);
}
template <> const char* getQmxType<qmx_vm_stats_flow_rtp_t>(const qmx_vm_stats_flow_rtp_t*) {
    return "qmx_vm_stats_flow_rtp_t";
}

static void visitFields(CppXdr& x, qmx_vm_stats_flow_rtp_t& r) {
    x.handleOptional("ip", r.ip);
    x.handleList("ssrcs", r.ssrcs_count, r.ssrcs);
    x.handleReserved(r.reserved);
}

// The encoder writes an RTP flow in one claim; a list it cannot send whole
// (too long, or a count without its entries) takes the field visit. The
// release frees what the visit would, without walking every field.
template <> void CppXdr::handle<qmx_vm_stats_flow_rtp_t>(const char* name, qmx_vm_stats_flow_rtp_t& value) {
    CppXdrWriter* w = writer();
    // An empty list may have a null pointer, but a non-zero count needs its entries, as the loops
    // below read them without a further check.
    if (w && value.ssrcs_count <= MAX_ARRAY && (value.ssrcs || value.ssrcs_count == 0)) {
        // The length stands ahead of the data, so the size is added up before anything is written.
        // Without ip and with two bare entries, body is 12 + 2 * (4 + 20) = 60, and 64 bytes are
        // claimed.
        uint32_t body = 4 + (value.ip ? 4 + bodyBytes(value.ip) : 0) + 4 + 4;
        for (uint32_t i = 0; i < value.ssrcs_count; ++i) body += 4 + entryBodyBytes(value.ssrcs[i]);
        char* p = w->claim(4 + body);
        CppXdrWriter::put(p, body);
        CppXdrWriter::put(p, uint32_t(value.ip ? 1 : 0));
        if (value.ip) p = putRecord(p, *value.ip);
        CppXdrWriter::put(p, value.ssrcs_count);
        // Entries go through putEntry, as their space is already claimed; handle would claim it
        // again.
        for (uint32_t i = 0; i < value.ssrcs_count; ++i) p = putEntry(p, value.ssrcs[i]);
        CppXdrWriter::put(p, uint32_t(0));
        return;
    }
    if (!w && getDirection() == Free) {
        std::free(value.ip);
        // The sub-records must go before the array, since their pointers are stored in it.
        for (uint32_t i = 0; value.ssrcs && i < value.ssrcs_count; ++i) {
            std::free(value.ssrcs[i].rtp);
            std::free(value.ssrcs[i].es);
        }
        std::free(value.ssrcs);
        value.reserved = nullptr;
        return;
    }
    // Decoding comes this way too, as does an encoder whose list failed the test above.
    beginShrinkable(name ? name : "qmx_vm_stats_flow_rtp_t");
    visitFields(*this, value);
    endShrinkable();
}
QMX_XDR_RECORD(qmx_vm_statistics_t) {
    x.handle("stats_type", r.stats_type);
    x.handle("flow", r.flow);
    x.handle("interval_start", r.interval_start);
    x.handle("interval_end", r.interval_end);
    x.handle("loss_of_confidence", r.loss_of_confidence);
    // stats_type was visited first, so it is known here on decoding as well. The fields common to
    // all kinds come before the union, and QMX_VM_STATS_NONE sends those without any arm.
    switch (r.stats_type) {
    case QMX_VM_STATS_NONE: break;
    case QMX_VM_STATS_HOST: x.handle("host", r.u.host); break;
    case QMX_VM_STATS_FLOW_TCP: x.handle("flow_tcp", r.u.flow_tcp); break;
    case QMX_VM_STATS_FLOW_RTP: x.handle("flow_rtp", r.u.flow_rtp); break;
    default: x.unknownArm();
    }
    x.handleReserved(r.reserved);
}

// Both values are visited whatever threshold_type says, so the record has the same fields for
// every type.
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
