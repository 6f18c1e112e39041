// Monitors, Pathmark sessions, thresholds and flow metadata (0x05xx, 0x06xx,
// 0x0bxx, 0x09xx). Flows belong to the sessions family: any flow handle a
// client names is taken, and a script line gives a flow its kind. REST reads
// (RestService.h) show the monitors with their reports, the thresholds and the
// Pathmark sessions as the model's modules describe them.
//
// Script lines:
//   vm ms                         periods count in milliseconds (tests), not seconds
//   vm flow HANDLE host|tcp|rtp [SSRCS]   the statistics kind of a flow (default rtp, 2 SSRCs)
//   pz fail HANDLE [TEXT]         the Pathmark session fails: QMX_EVENT_PZ_FAILED
//   pz route HANDLE [TEXT]        a route change: QMX_EVENT_PZ_ROUTE_CHANGE
#include "../Families.h"
#include "../RestSupport.h"

#include "qmx/CppXdr.h"
#include "qmx/ThreshVariables.h"
#include "qmx/model/YangUtils.h"
#include "qmx/model/YangXml.h"
#include "qmx/model/gen/pm.h"
#include "qmx/model/gen/pzbase.h"
#include "qmx/model/gen/pzep.h"
#include "qmx/model/gen/sktq.h"

#include <QDateTime>
#include <QLocale>
#include <QMap>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QVector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>

namespace {

// A list of fields to visit in wire order. Since it takes the base type CppXdr, the same list can
// be run by a reader to decode the fields and by a destructor to free them.
typedef std::function<void(qmx::CppXdr&)> Values;

// The request's values in order; false when they do not decode (what was
// decoded is released by the caller's record owners).
bool readRequest(const qmx::RpcMsg& q, const Values& values, const Values& release) {
    // On success the caller owns the decoded fields. On failure the release list frees whatever
    // had been decoded, so the records passed in must start zeroed.
    try {
        qmx::CppXdrReader reader(QByteArray(reinterpret_cast<const char*>(q.getPayload()), int(q.getLength())), false);
        values(reader);
        return true;
    } catch (const qmx::CppXdr::CppXdrError&) {
        qmx::CppXdrDtor dtor;
        release(dtor);
        return false;
    }
}

// For a single record the field list and the release list are the same, so one lambda serves as
// both.
template <typename T>
bool readOne(const qmx::RpcMsg& q, T& out) {
    out = T{};
    const Values v = [&out](qmx::CppXdr& x) { x.handle(nullptr, out); };
    return readRequest(q, v, v);
}

template <typename T>
void release(T& value) {
    qmx::CppXdrDtor dtor;
    dtor.handle(nullptr, value);
}

// The writer only reads the value; the cast is there because handle() takes a plain reference for
// reading and writing alike.
template <typename T>
QByteArray encode(const T& value) {
    qmx::CppXdrWriter writer;
    writer.handle(nullptr, const_cast<T&>(value));
    return writer.getOutput();
}

// Handles travel as uint64_t, which quint64 is not on every platform.
bool readOne(const qmx::RpcMsg& q, quint64& out) {
    // This overload is chosen for a quint64. The explicit <uint64_t> below selects the template;
    // without it, the call would come back here wherever the two types are the same.
    uint64_t v = 0;
    const bool ok = readOne<uint64_t>(q, v);
    out = v;
    return ok;
}
QByteArray encode(const quint64& value) { return encode<uint64_t>(uint64_t(value)); }

QString text(const unsigned char* s) { return s ? QString::fromUtf8(reinterpret_cast<const char*>(s)) : "(null)"; }

// The defaults matter: a flow without a script line is looked up with QMap::value(), which returns
// a default-built FlowKind, so it reports RTP statistics with two sources.
struct FlowKind {
    qmx_vm_stats_type_t type = QMX_VM_STATS_FLOW_RTP;
    quint32 ssrcs = 2;
};

// One monitor of a client. seq is the number of its latest report and stays 0 until the first
// tick. The statistics are not stored; statistics() computes them again from a report's number.
struct Monitor {
    quint64 flow = 0;
    // Counted in seconds, or in milliseconds after the script line "vm ms". It is never 0, since
    // the creation request raises 0 to 1.
    quint32 period = 0;
    quint32 seq = 0;
    QIODevice* owner = nullptr;
    // The map entry holds the only lasting reference, so removing the entry deletes the timer and
    // ends the ticks. Destroying a monitor and closing a connection both rely on this.
    std::shared_ptr<QTimer> timer;
    QDateTime created;  // report N covers the period N after it
};

// A condition on one variable of a monitor. For a range, first and second are the lower and upper
// limits. For the other types they are the threshold and the clearing value, and their order tells
// the direction: second below first means rising.
struct Threshold {
    quint64 monitor = 0;
    QString variable;
    qmx_threshold_type_t type = QMX_THRESHOLD_SINGLE_EDGE;
    quint64 first = 0;
    quint64 second = 0;
    // Remembers the last change that was reported, so a value that stays past the threshold gives
    // one event and not one per report.
    bool triggered = false;
    QIODevice* owner = nullptr;
};

// A session's configuration, status and reports are kept as the data model's
// objects, so what the service answers is what a REST client reads.
struct PzSession {
    quint64 flow = 0;
    quint32 seq = 0;
    // The interval of the report timer, at least 1. The value the client really sent, which may be
    // 0, is kept in config.
    quint32 collect = 0;
    // A failed session stays in the map and can still be queried, but it makes no further reports.
    bool failed = false;
    QIODevice* owner = nullptr;
    std::shared_ptr<QTimer> timer;
    pzep::EpPzSessionConfGrouping::PzConfig config;
    pzep::EpPzSessionStatusGrouping::PzStatus status;
    // Keyed by report number, so the first entry is the oldest one. pzReport() keeps at most 256
    // of them.
    QMap<quint32, pzep::EpPzSessionReportListGrouping::PzReport> reports;
};

struct MdEntry {
    QByteArray value;  // the variant as the wire carries it
    // Only the full list form (0x0904) carries this flag; entries set through the simple form keep
    // false.
    bool signal = false;
};

// The state of this family for all connections. Flow kinds and metadata are keyed by flow and
// outlive a connection, while monitors, thresholds and sessions carry an owner.
struct State {
    bool milliseconds = false;
    // One counter serves monitors, thresholds and sessions alike, so no two of them ever share a
    // handle. The first handle given out is 0x5001, which is 20481.
    quint64 next = 0x5000;
    QMap<quint64, FlowKind> flows;
    QMap<quint64, Monitor> monitors;
    QMap<quint64, Threshold> thresholds;
    QMap<quint64, PzSession> pz;
    QMap<quint64, QMap<quint32, MdEntry>> metadata;
};

// The object is built on first use, so it exists whenever another part of the program calls in,
// even during static initialisation.
State& state() {
    static State s;
    return s;
}

// The statistics of a monitor's report: every counter a small multiple of its
// place, doubled on even sequence numbers, so that thresholds cross and clear.
#define QMX_FILLER(T, FIELDS)                                                   \
    void fillStats(T& r, quint32 seq, quint64 base) {                          \
        quint64 k = 1;                                                         \
        const quint64 level = seq % 2 == 0 ? 2 : 1;                            \
        r.mask = ~quint64(0);                                                  \
        FIELDS(QMX_FILL_ONE)                                                   \
    }
// k counts the fields in list order. With base 0 the first three fields get 10, 20, 30 in report 1
// and 20, 40, 60 in report 2. With base 1, report 2 starts with 22 and 42. The cast fits the
// number to the type of the field.
#define QMX_FILL_ONE(n, w) r.n = static_cast<decltype(r.n)>((k++ * 10 + base) * level);
// Each line defines a fillStats() overload for one record type. Values depend on the place of a
// field in its list, so reordering a list changes the numbers that clients and thresholds see. The
// mask is all ones, so every counter counts as collected.
QMX_FILLER(qmx_vm_stats_host_t, QMX_VM_STATS_HOST_FIELDS)
QMX_FILLER(qmx_vm_stats_ip_t, QMX_VM_STATS_IP_FIELDS)
QMX_FILLER(qmx_vm_stats_tcp_t, QMX_VM_STATS_TCP_FIELDS)
QMX_FILLER(qmx_vm_stats_rtp_t, QMX_VM_STATS_RTP_FIELDS)
QMX_FILLER(qmx_vm_stats_elementary_stream_t, QMX_VM_STATS_ES_FIELDS)
#undef QMX_FILL_ONE
#undef QMX_FILLER

// Caller releases with release().
bool statistics(quint64 flow, const FlowKind& kind, quint32 seq, quint32 period, qmx_vm_statistics_t& s) {
    // The constructor function allocates the records that the kind needs; the code below only
    // fills them.
    if (qmx::vm_statistics_ctor(kind.type, s) != QMX_OK) return false;
    s.flow = flow;
    // Intervals follow from the number alone. With a period of 10, report 3 covers 20 to 30, so
    // consecutive reports meet without a gap.
    s.interval_start = quint64(seq - 1) * period;
    s.interval_end = quint64(seq) * period;
    switch (kind.type) {
    case QMX_VM_STATS_HOST: fillStats(s.u.host, seq, 0); break;
    case QMX_VM_STATS_FLOW_TCP:
        fillStats(*s.u.flow_tcp.ip, seq, 0);
        fillStats(*s.u.flow_tcp.tcp, seq, 0);
        break;
    case QMX_VM_STATS_FLOW_RTP:
        fillStats(*s.u.flow_rtp.ip, seq, 0);
        // The number of sources has to be set before the loop, which then follows the count found
        // in the record.
        qmx::vm_statistics_resize_rtp_ssrcs(s.u.flow_rtp, kind.ssrcs);
        for (quint32 i = 0; i < s.u.flow_rtp.ssrcs_count; ++i) {
            qmx_vm_stats_rtp_ssrc_t& e = s.u.flow_rtp.ssrcs[i];
            // Sources are numbered from 1000 and alternate in direction: 1000 is inbound, 1001
            // outbound, 1002 inbound again.
            e.ssrc = 1000 + i;
            e.direction = i % 2 ? QMX_FLOW_DIRECTION_OUT : QMX_FLOW_DIRECTION_IN;
            // The index goes in as the base, so the same counter differs from source to source.
            if (e.rtp) fillStats(*e.rtp, seq, i);
            if (e.es) fillStats(*e.es, seq, i);
        }
        break;
    default: break;
    }
    return true;
}

// Whether the value is past the threshold (triggered) or back (cleared); no
// change otherwise.
void crossing(const Threshold& t, quint64 v, bool& trigger, bool& clear) {
    // Both flags stay false between the two values of an edge or hysteresis threshold, and the
    // caller then keeps the state it has.
    trigger = clear = false;
    switch (t.type) {
    case QMX_THRESHOLD_RANGE:
        // The limits belong to the range. With 10 and 20 the values 10 and 20 count as cleared,
        // and 9 and 21 trigger. A range has no neutral zone, so one of the two flags is always
        // set.
        trigger = v < t.first || v > t.second;
        clear = !trigger;
        break;
    default:
        // With first 100 and second 80 a value of 100 triggers, 80 clears and 90 changes nothing.
        // With first 20 and second 40 the threshold is falling: 20 triggers, 40 clears and 30
        // changes nothing.
        if (t.second < t.first) {  // rising: past the threshold upwards, back below the clearing value
            trigger = v >= t.first;
            clear = v <= t.second;
        } else {
            trigger = v <= t.first;
            clear = v >= t.second;
        }
        break;
    }
}

// Compares one report with all thresholds of its monitor and sends an event for each change of
// state. For example, a counter that alternates between 20 and 40, with the values 30 and 25,
// triggers in report 2 and clears in report 3.
void checkThresholds(quint64 monitor, const qmx_vm_statistics_t& s, ServiceLink& link) {
    for (auto it = state().thresholds.begin(); it != state().thresholds.end(); ++it) {
        Threshold& t = it.value();
        if (t.monitor != monitor) continue;
        int err = 0;
        const quint64 v = qmx::getThreshValue<quint64>(t.variable, s, err);
        // A negative code means that these statistics give no value for the variable. The
        // threshold then keeps its state and waits for the next report.
        if (err < 0) continue;
        bool trigger = false, clear = false;
        crossing(t, v, trigger, clear);
        // Only the opposite change counts: a triggered threshold waits for clear, a cleared one
        // for trigger.
        if (t.triggered ? !clear : !trigger) continue;
        t.triggered = !t.triggered;
        qmx_threshold_event_t payload{};
        payload.thres_handle = it.key();
        // The payload points into this array, so it has to stay alive until the event has been
        // sent. The whole event lives on the stack and must not be released.
        QByteArray name = t.variable.toUtf8();
        payload.thres_data.variable = name.data();
        payload.thres_data.value = v;
        qmx_event_notification_t n{};
        n.event = t.triggered ? QMX_EVENT_THRESHOLD_TRIGGERED : QMX_EVENT_THRESHOLD_CLEARED;
        n.u.threshold = &payload;
        link.say(QStringLiteral("threshold %1 %2: %3 = %4")
                     .arg(it.key())
                     .arg(t.triggered ? "triggered" : "cleared", t.variable)
                     .arg(v));
        if (t.owner) link.sendEvent(t.owner, n);
    }
}

// One tick of a monitor. The number is raised first, so a client that reacts to the event can
// already ask for this report. Threshold events go out before the event that announces the report.
void report(quint64 handle, ServiceLink& link) {
    // operator[] would add an empty monitor for an unknown handle. That does not happen here
    // because the timer that calls this lives inside the entry.
    Monitor& m = state().monitors[handle];
    ++m.seq;
    qmx_vm_statistics_t s{};
    if (statistics(m.flow, state().flows.value(m.flow), m.seq, m.period, s)) checkThresholds(handle, s, link);
    // s started zeroed, so it can be released whether or not the statistics were made.
    release(s);
    qmx_vm_report_info_t info{handle, m.seq, nullptr};
    qmx_event_notification_t n{};
    n.event = QMX_EVENT_VM_REPORT_READY;
    n.u.vm_report = &info;
    if (m.owner) link.sendEvent(m.owner, n);
}

// Starts a repeating timer and returns its owner; the ticks stop once the last copy of the pointer
// is gone. The unit is read when the timer is made, so a later "vm ms" does not change timers that
// already run.
std::shared_ptr<QTimer> every(quint32 period, const std::function<void()>& tick) {
    auto timer = std::make_shared<QTimer>();
    // The product is formed in 64 bits and capped at one day, so it fits an int. For example
    // 100000 seconds would be 100000000 ms and is cut to 86400000.
    const int ms = int(qMin<quint64>(quint64(period) * (state().milliseconds ? 1 : 1000), 86400000u));
    timer->setInterval(qMax(ms, 1));
    QObject::connect(timer.get(), &QTimer::timeout, tick);
    timer->start();
    return timer;
}

// Handles only count up and are never reused, so an old handle cannot come to mean a newer object.
quint64 newHandle() { return ++state().next; }

// In the switch, break means that the request did not decode and leads to the common failure at
// the end. Returning true means the request was handled, possibly with an error in result; false
// means that the function id is not one of these.
bool answerMonitoring(const qmx::RpcMsg& q, QIODevice* from, ServiceLink& link, int& result, QByteArray& answer) {
    State& st = state();
    switch (q.getFunctionId()) {
    case 0x0501: {
        qmx_vm_creation_tuple_t t{};
        if (!readOne(q, t)) break;
        const quint64 h = newHandle();
        Monitor& m = st.monitors[h];
        m.flow = t.flow_handle;
        // A period of 0 is raised to 1, as the timer and the intervals of the reports both need a
        // positive length.
        m.period = t.monitor_period_s ? t.monitor_period_s : 1;
        m.owner = from;
        m.created = QDateTime::currentDateTimeUtc();
        // The timer keeps the handle and a pointer to the link, and report() looks the monitor up
        // on every tick. The link must outlive all monitors.
        ServiceLink* l = &link;
        m.timer = every(m.period, [h, l] { report(h, *l); });
        link.say(QStringLiteral("monitor %1 on flow %2 flags %3 every %4 %5")
                     .arg(h)
                     .arg(t.flow_handle)
                     .arg(t.flags)
                     .arg(m.period)
                     .arg(st.milliseconds ? "ms" : "s"));
        answer = encode(h);
        return true;
    }
    case 0x0502: {
        quint64 h = 0;
        if (!readOne(q, h)) break;
        // remove() returns the number of entries taken out, so 0 means an unknown handle.
        // Thresholds on this monitor stay in their map, but they are evaluated only when it
        // reports, so they send nothing more.
        result = st.monitors.remove(h) ? QMX_OK : QMX_ERR_INVALID_HANDLE;
        link.say(QStringLiteral("monitor %1 destroyed: %2").arg(h).arg(result));
        return true;
    }
    case 0x0503: {
        quint64 h = 0;
        if (!readOne(q, h)) break;
        // Checked before operator[] is used below, which would otherwise create a monitor for the
        // unknown handle.
        if (!st.monitors.contains(h)) {
            result = QMX_ERR_INVALID_HANDLE;
            return true;
        }
        answer = encode(st.monitors[h].flow);
        return true;
    }
    case 0x0504: {
        quint64 flow = 0;
        if (!readOne(q, flow)) break;
        QVector<quint64> hs;
        for (auto it = st.monitors.cbegin(); it != st.monitors.cend(); ++it)
            if (it.value().flow == flow) hs << it.key();
        qmx_vm_handle_list_t list{};
        list.handles_count = quint32(hs.size());
        // The list borrows the vector's memory, so hs must stay unchanged until encode() is done.
        // The cast bridges two names of an unsigned 64-bit type that may differ for the compiler.
        list.handles = hs.isEmpty() ? nullptr : reinterpret_cast<uint64_t*>(hs.data());
        answer = encode(list);
        link.say(QStringLiteral("flow %1 has %2 monitors").arg(flow).arg(hs.size()));
        return true;
    }
    case 0x0505: {
        qmx_vm_getstats_tuple_t t{};
        if (!readOne(q, t)) break;
        if (!st.monitors.contains(t.monitor_handle)) {
            result = QMX_ERR_INVALID_HANDLE;
            return true;
        }
        const Monitor& m = st.monitors[t.monitor_handle];
        // Reports count from 1. After five reports the numbers 1 to 5 are accepted, and 0 and 6
        // are out of range. Any earlier report can be asked for, since its figures are computed
        // again.
        if (t.seq_num == 0 || t.seq_num > m.seq) {
            result = QMX_ERR_VALUE_RANGE;
            return true;
        }
        qmx_vm_statistics_t s{};
        if (!statistics(m.flow, st.flows.value(m.flow), t.seq_num, m.period, s)) {
            result = QMX_ERR_NO_MEMORY;
            return true;
        }
        answer = encode(s);
        release(s);
        link.say(QStringLiteral("statistics of monitor %1 report %2").arg(t.monitor_handle).arg(t.seq_num));
        return true;
    }
    // Statistics that a client sets are printed and released. They do not change what its monitors
    // report.
    case 0x0506: {
        qmx_vm_statistics_t s{};
        if (!readOne(q, s)) break;
        link.say(QStringLiteral("statistics set for flow %1: type %2, %3 SSRCs, transaction %4")
                     .arg(s.flow)
                     .arg(s.stats_type)
                     .arg(s.stats_type == QMX_VM_STATS_FLOW_RTP ? s.u.flow_rtp.ssrcs_count : 0)
                     .arg(q.getTransactionId()));
        // The type is tested first because it tells which member of u holds data; the source list
        // may be read only for RTP statistics.
        for (quint32 i = 0; s.stats_type == QMX_VM_STATS_FLOW_RTP && i < s.u.flow_rtp.ssrcs_count; ++i) {
            const qmx_vm_stats_rtp_ssrc_t& e = s.u.flow_rtp.ssrcs[i];
            link.say(QStringLiteral("  ssrc %1 jitter_us %2 pkt_count %3")
                         .arg(e.ssrc)
                         .arg(e.rtp ? e.rtp->jitter_us : 0)
                         .arg(e.rtp ? e.rtp->pkt_count : 0));
        }
        release(s);
        return true;
    }
    default: return false;
    }
    // Reached only through break. The id is printed with four hex digits, as in 0x0501.
    link.say(QStringLiteral("request 0x%1 does not decode").arg(q.getFunctionId(), 4, 16, QLatin1Char('0')));
    result = QMX_ERR_FAILED;
    return true;
}

// The clock text of the model's time stamps, as "*10:15:30.123 UTC Mon Mar 04 2013".
QString clockText() {
    // The C locale keeps day and month names in English on every system. The quoted "UTC" is plain
    // text in the pattern, so the time passed in has to be UTC already.
    return QLocale::c().toString(QDateTime::currentDateTimeUtc(), QStringLiteral("'*'HH:mm:ss.zzz 'UTC' ddd MMM dd yyyy"));
}

// Makes a union value in one expression. The alternative is chosen by its index and not by its
// type, which is needed for Union<QString, QString>, where both alternatives have the same type.
template <class U, int I, class V>
U unionOf(V v) {
    U u;
    u.template set<I>(v);
    return u;
}

// Report seq: two hops whose round trip grows with the report.
pzep::EpPzSessionReportListGrouping::PzReport makeReport(quint32 seq) {
    using namespace pzbase;
    pzep::EpPzSessionReportListGrouping::PzReport r;
    r.setReportIndex(seq);
    PzRequestReportSingleGrouping::PZReportPerRequest per;
    PzRequestReportGrouping& g = per.getPzRequestReportGrouping();
    g.setRequestTimestamp(unionOf<qmx::Union<QString, PzCollectFailEnum>, 0>(clockText()));
    // These three counts have to agree with the two hops that the loop below builds.
    g.setTotalHopResponded(2);
    g.setHopsWithValidReport(2);
    g.setTotalPathmarkHops(2);
    // Integer division gives route 1 for reports 1 and 2, route 2 for reports 3 to 5 and route 3
    // from report 6 on. pzReport() sends its route event at the same multiples of three.
    g.setRouteIndex(1 + seq / 3);  // the path changes on every third report
    QList<PzHopReportListGrouping::PathmarkHop> hops;
    const char* const addresses[] = {"192.0.2.1", "198.51.100.1"};
    // Hop numbers start at 1 and the TTL drops by one per hop: hop 1 has 64 and hop 2 has 63. The
    // bound must not exceed the number of addresses.
    for (quint32 i = 0; i < 2; ++i) {
        PzHopReportListGrouping::PathmarkHop hop;
        PzHopReportGrouping& h = hop.getPzHopReportGrouping();
        h.setHopNum(i + 1);
        h.setHopName(QStringLiteral("hop%1").arg(i + 1));
        h.setTTL(quint8(64 - i));
        h.setMetricsCollectionStatus(SUCCESS);
        h.setReachabilityAddress(unionOf<qmx::Union<QString, QString>, 0>(QString::fromLatin1(addresses[i])));
        hops << hop;
    }
    g.getPzHopReportListGrouping().setPathmarkHops(hops);
    r.getPzRequestReportSingleGrouping().setPZReportPerRequest(per);
    return r;
}

// Prints the document in the service's output only; it is not sent to the client by this.
void sayDocument(ServiceLink& link, quint64 h, const QString& root, const QByteArray& xml) {
    link.say(QStringLiteral("pathmark session %1 %2 document:\n%3").arg(h).arg(root, QString::fromUtf8(xml).trimmed()));
}

void setOperationState(PzSession& p, pzbase::PzSessionStatusEnum state) {
    p.status.getPzSessionStatusGrouping().setSessionOperationState(state);
}

// The session must exist, since operator[] would add an empty one for an unknown handle. The
// script checks this before it calls, and pzReport() is run by a timer that the entry owns.
void pzEvent(quint64 h, qmx_event_t event, const QString& what, ServiceLink& link) {
    PzSession& p = state().pz[h];
    // The status document is updated before the event goes out, so a client that reacts by reading
    // it finds the failed state.
    if (event == QMX_EVENT_PZ_FAILED) setOperationState(p, pzbase::FAILED);
    qmx_pz_statusevent_t status{};
    status.pz_handle = h;
    status.activity = event == QMX_EVENT_PZ_FAILED ? QMX_PZ_ACTIVITY_IDLE : QMX_PZ_ACTIVITY_ACTIVE;
    // The event only points into this array, so it must live until sendEvent() has returned.
    QByteArray t = what.toUtf8();
    status.status_string = reinterpret_cast<unsigned char*>(t.data());
    qmx_event_notification_t n{};
    n.event = event;
    n.u.pz_status = &status;
    if (p.owner) link.sendEvent(p.owner, n);
}

// One tick of a session. The report is stored before the event is sent, so a client that asks for
// it at once finds it. On every third report the route event follows the report event.
void pzReport(quint64 h, ServiceLink& link) {
    PzSession& p = state().pz[h];
    if (p.failed) return;
    ++p.seq;
    p.reports.insert(p.seq, makeReport(p.seq));
    // A long session keeps its latest reports only; older ones are out of range.
    while (p.reports.size() > 256) p.reports.erase(p.reports.begin());
    qmx_pz_report_info_t info{h, p.seq, nullptr};
    qmx_event_notification_t n{};
    n.event = QMX_EVENT_PZ_REPORT_READY;
    n.u.pz_report = &info;
    if (p.owner) link.sendEvent(p.owner, n);
    // The path changes on every third report.
    if (p.seq % 3 == 0) pzEvent(h, QMX_EVENT_PZ_ROUTE_CHANGE, QStringLiteral("route changed at hop 2"), link);
}

// The profile type tells which member of u holds data, so any other type is printed by its number
// alone.
QString profileText(const qmx_pz_profile_conf_t& p) {
    if (p.profile_type == QMX_PZ_PROFILE_VM_RTP)
        return QStringLiteral("rtp interval %1 clock %2 dropout %3 reorder %4 min sequence %5")
            .arg(p.u.vm_rtp.monitoring_interval_s)
            .arg(text(p.u.vm_rtp.clock_freq))
            .arg(p.u.vm_rtp.max_dropout)
            .arg(p.u.vm_rtp.max_reorder)
            .arg(p.u.vm_rtp.min_sequence);
    if (p.profile_type == QMX_PZ_PROFILE_VM_TCP)
        return QStringLiteral("tcp interval %1").arg(p.u.vm_tcp.monitoring_interval_s);
    return QStringLiteral("type %1").arg(p.profile_type);
}

// The profile as the model configures it: TCP or RTP monitoring with its
// intervals and the clock rates given as "PT:HZ" pairs, or a plain hop trace.
pzbase::PzProfileConfGrouping profileOf(const qmx_pz_profile_conf_t& c) {
    // The index given to cases.set and the constant given to setProfileType have to name the same
    // case: 5 goes with VM_TCP, 6 with VM_RTP and 0 with HOP_DISCOVERY.
    typedef pzbase::PzProfileConfGrouping::PzProfileConf::ProfileType ProfileType;
    ProfileType type;
    ProfileType::Cases cases;
    if (c.profile_type == QMX_PZ_PROFILE_VM_TCP) {
        cases.set<5>().setMonitoringInterval(c.u.vm_tcp.monitoring_interval_s);
        type.setProfileType(ProfileType::VM_TCP, cases);
    } else if (c.profile_type == QMX_PZ_PROFILE_VM_RTP) {
        ProfileType::VmRtp& rtp = cases.set<6>();
        rtp.setMonitoringInterval(c.u.vm_rtp.monitoring_interval_s);
        QList<ProfileType::VmRtp::ClockRateMap> rates;
        // "96:48000, 97:90000" gives two entries, as the empty part between comma and blank is
        // skipped. A null text arrives here as "(null)", which has no colon and so gives no entry.
        for (const QString& pair : text(c.u.vm_rtp.clock_freq).split(QRegularExpression("[,; ]"), Qt::SkipEmptyParts)) {
            const QStringList pt = pair.split(':');
            bool okType = false, okRate = false;
            ProfileType::VmRtp::ClockRateMap m;
            m.setPayloadType(pt.value(0).toUInt(&okType));
            m.setClockFrequency(pt.value(1).toUInt(&okRate));
            // A pair counts only if it has exactly two parts and both are numbers, so "96",
            // "x:8000" and "96:8000:1" are left out.
            if (pt.size() == 2 && okType && okRate) rates << m;
        }
        rtp.setClockRateMaps(rates);
        rtp.setMaxDropout(c.u.vm_rtp.max_dropout);
        rtp.setMaxReorder(c.u.vm_rtp.max_reorder);
        rtp.setMinSequence(c.u.vm_rtp.min_sequence);
        type.setProfileType(ProfileType::VM_RTP, cases);
    } else if (c.profile_type == QMX_PZ_PROFILE_PLAIN) {
        cases.set<0>().setHopDiscovery(true);
        type.setProfileType(ProfileType::HOP_DISCOVERY, cases);
    }
    pzbase::PzProfileConfGrouping::PzProfileConf conf;
    // Other types have no case in the model: the choice stays unset.
    if (c.profile_type == QMX_PZ_PROFILE_VM_TCP || c.profile_type == QMX_PZ_PROFILE_VM_RTP ||
        c.profile_type == QMX_PZ_PROFILE_PLAIN)
        conf.setProfileType(type);
    pzbase::PzProfileConfGrouping g;
    g.setPzProfileConf(conf);
    return g;
}

// Common to the three requests that create a session. It makes the entry, starts its report timer
// and fills in the two documents that REST reads later. It copies what it needs from sc and pc,
// which stay the caller's to release.
quint64 startPz(quint64 flow, const qmx_pz_session_conf_t& sc, const qmx_pz_profile_conf_t& pc, const QString& what,
                QIODevice* from, ServiceLink& link) {
    const quint64 h = newHandle();
    PzSession& p = state().pz[h];
    p.flow = flow;
    // A collect period of 0 is raised to 1 for the timer, while the document below keeps the
    // number the client sent.
    p.collect = sc.collect_period_s ? sc.collect_period_s : 1;
    p.owner = from;
    ServiceLink* l = &link;
    // The timer keeps the handle and not a reference to the session, so pzReport() finds the
    // current entry on every tick.
    p.timer = every(p.collect, [h, l] { pzReport(h, *l); });
    pzbase::PzFlowSpecifierGrouping::FlowType flowType;
    pzbase::PzFlowSpecifierGrouping::FlowType::Cases byId;
    // Case 1 of this choice is the flow id, and it has to match the constant FLOW_ID passed below.
    byId.set<1>().getFlowIdGrouping().setFlowId(flow);
    flowType.setFlowType(pzbase::PzFlowSpecifierGrouping::FlowType::FLOW_ID, byId);
    p.config.getPzFlowSpecifierGrouping().setFlowType(flowType);
    pzbase::PzSessionParamGrouping::PzSessionParam param;
    param.setResponseTimeout(sc.response_timeout_s);
    param.setInactivityTimeout(sc.inactivity_timeout_s);
    param.setCollectPeriod(sc.collect_period_s);
    param.setSessionDuration(sc.session_duration_s);
    param.setPzReportCacheSize(sc.pz_report_cache_size);
    p.config.getPzSessionParamGrouping().setPzSessionParam(param);
    p.config.getPzProfileConfGrouping() = profileOf(pc);
    // The model has 32 bits for this id, so the low half of the handle is used. Handles start just
    // above 0x5000 and fit.
    p.status.getPzSessionStatusGrouping().setLocalSessionId(quint32(h));
    setOperationState(p, pzbase::ACTIVE);
    link.say(QStringLiteral("pathmark session %1 on flow %2: timeouts %3/%4, duration %5, collect %6, cache %7, %8")
                 .arg(h)
                 .arg(flow)
                 .arg(sc.response_timeout_s)
                 .arg(sc.inactivity_timeout_s)
                 .arg(sc.session_duration_s)
                 .arg(sc.collect_period_s)
                 .arg(sc.pz_report_cache_size)
                 .arg(what));
    sayDocument(link, h, QStringLiteral("pz-config"), qmx::yang2xml(pzep::namespaceUri, QStringLiteral("pz-config"), p.config));
    return h;
}

// Uses the same convention as answerMonitoring(): break for a request that does not decode, true
// for a handled one, false for a foreign id.
bool answerPathmark(const qmx::RpcMsg& q, QIODevice* from, ServiceLink& link, int& result, QByteArray& answer) {
    State& st = state();
    switch (q.getFunctionId()) {
    case 0x0601: {
        qmx_pz_creation_tuple_t t{};
        if (!readOne(q, t)) break;
        // The description is made and the session started while t still holds the texts of the
        // profile; only then is t released.
        const quint64 h = startPz(t.flow_handle, t.session_conf, t.profile_conf, "profile " + profileText(t.profile_conf) +
                                                                     (t.is_requestor ? ", requestor" : ""),
                                  from, link);
        release(t);
        answer = encode(h);
        return true;
    }
    case 0x0602:
    case 0x0603: {
        uint64_t flow = 0;
        qmx_pz_session_conf_t sc{};
        qmx_pz_profile_conf_t pc{};
        qmx_pz_reverse_discovery_conf_t dc{};
        qmx_pz_reverse_target_conf_t tc{};
        // The two requests share their first three fields and differ in the fourth: 0x0602 carries
        // the discovery settings, 0x0603 the target.
        const bool auto_ = q.getFunctionId() == 0x0602;
        // The fields have to be visited in the order in which they stand on the wire.
        const Values v = [&](qmx::CppXdr& x) {
            x.handle(nullptr, flow);
            x.handle(nullptr, sc);
            x.handle(nullptr, pc);
            if (auto_) x.handle(nullptr, dc);
            else x.handle(nullptr, tc);
        };
        // pc is the one record released here, after a failed decode by this list and after a good
        // one by release(pc) below.
        const Values r = [&](qmx::CppXdr& x) { x.handle(nullptr, pc); };
        if (!readRequest(q, v, r)) break;
        QString what = "reverse, profile " + profileText(pc);
        // The port lies at the same offset in the IPv4 and the IPv6 socket address, so the one
        // cast in the other branch reads it for both. ntohs() turns it from network into host
        // order.
        if (auto_) what += QStringLiteral(", discovery %1 s").arg(dc.discovery_timeout_s);
        else
            what += QStringLiteral(", proxy family %1 port %2")
                        .arg(tc.proxy_addr.ss_family)
                        .arg(ntohs(reinterpret_cast<const sockaddr_in&>(tc.proxy_addr).sin_port));
        answer = encode(startPz(flow, sc, pc, what, from, link));
        release(pc);
        return true;
    }
    case 0x0604: {
        quint64 h = 0;
        if (!readOne(q, h)) break;
        // Removing the entry also deletes its timer and its reports, so no event for this session
        // follows.
        result = st.pz.remove(h) ? QMX_OK : QMX_ERR_INVALID_HANDLE;
        link.say(QStringLiteral("pathmark session %1 destroyed: %2").arg(h).arg(result));
        return true;
    }
    case 0x0605: {
        quint64 h = 0;
        if (!readOne(q, h)) break;
        if (!st.pz.contains(h)) result = QMX_ERR_INVALID_HANDLE;
        else answer = encode(st.pz[h].flow);
        return true;
    }
    case 0x0606: {
        quint64 h = 0;
        if (!readOne(q, h)) break;
        if (!st.pz.contains(h)) {
            result = QMX_ERR_INVALID_HANDLE;
            return true;
        }
        const PzSession& p = st.pz[h];
        qmx_pz_status_t s{};
        s.activity = p.failed ? QMX_PZ_ACTIVITY_IDLE : QMX_PZ_ACTIVITY_ACTIVE;
        // The status record borrows these bytes, so the array is kept in a variable until encode()
        // has copied them.
        QByteArray t = (p.failed ? QStringLiteral("failed") : QStringLiteral("tracing, %1 reports").arg(p.seq)).toUtf8();
        s.status_string = reinterpret_cast<unsigned char*>(t.data());
        answer = encode(s);
        // The client gets the short record above; the full status document only goes to the
        // service's output.
        sayDocument(link, h, QStringLiteral("pz-status"), qmx::yang2xml(pzep::namespaceUri, QStringLiteral("pz-status"), p.status));
        return true;
    }
    case 0x0607: {
        qmx_pz_report_info_t info{};
        if (!readOne(q, info)) break;
        if (!st.pz.contains(info.pz_handle)) {
            result = QMX_ERR_INVALID_HANDLE;
            return true;
        }
        // Only kept reports can be read. After 300 reports the numbers 45 to 300 are still there,
        // and 44 is out of range just like 301.
        if (!st.pz[info.pz_handle].reports.contains(info.seq_number)) {
            result = QMX_ERR_VALUE_RANGE;
            return true;
        }
        // The report text is the written "pz-report" document.
        QByteArray t = qmx::yang2xml(pzep::namespaceUri, QStringLiteral("pz-report"),
                                     st.pz[info.pz_handle].reports.value(info.seq_number));
        // The tuple points into t, which owns the text of the document until encode() has copied
        // it.
        qmx_pz_report_tuple_t r{reinterpret_cast<unsigned char*>(t.data())};
        answer = encode(r);
        link.say(QStringLiteral("pathmark report %1 of session %2 sent").arg(info.seq_number).arg(info.pz_handle));
        return true;
    }
    default: return false;
    }
    link.say(QStringLiteral("request 0x%1 does not decode").arg(q.getFunctionId(), 4, 16, QLatin1Char('0')));
    result = QMX_ERR_FAILED;
    return true;
}

// Same convention as answerMonitoring(). A threshold needs an existing monitor and a known
// variable, and it gets its handle only after both checks.
bool answerThreshold(const qmx::RpcMsg& q, QIODevice* from, ServiceLink& link, int& result, QByteArray& answer) {
    State& st = state();
    switch (q.getFunctionId()) {
    case 0x0b01: {
        qmx_thresh_creation_tuple_t t{};
        if (!readOne(q, t)) break;
        Threshold th;
        th.monitor = t.vmHandle;
        // The name is copied into a QString here because t and its strings are released a few
        // lines below, before the checks.
        th.variable = QString::fromUtf8(t.threshAttr.threshold_variable ? t.threshAttr.threshold_variable : "");
        th.type = t.threshAttr.threshold_type;
        th.first = t.threshAttr.first_value;
        th.second = t.threshAttr.second_value;
        th.owner = from;
        release(t);
        if (!st.monitors.contains(th.monitor)) {
            result = QMX_ERR_INVALID_HANDLE;
            return true;
        }
        // The name is checked at creation, so the client learns about a wrong one at once.
        // Otherwise checkThresholds() would just skip the threshold at every report.
        if (!qmx::isThreshVariableOk(th.variable.toUtf8().constData())) {
            link.say("threshold variable refused: " + th.variable);
            result = QMX_ERR_INVALID_PARAMETER;
            return true;
        }
        const quint64 h = newHandle();
        st.thresholds[h] = th;
        link.say(QStringLiteral("threshold %1 on monitor %2: %3 type %4 values %5 %6")
                     .arg(h)
                     .arg(th.monitor)
                     .arg(th.variable)
                     .arg(th.type)
                     .arg(th.first)
                     .arg(th.second));
        answer = encode(h);
        return true;
    }
    case 0x0b02: {
        quint64 h = 0;
        if (!readOne(q, h)) break;
        result = st.thresholds.remove(h) ? QMX_OK : QMX_ERR_INVALID_HANDLE;
        link.say(QStringLiteral("threshold %1 destroyed: %2").arg(h).arg(result));
        return true;
    }
    default: return false;
    }
    link.say(QStringLiteral("request 0x%1 does not decode").arg(q.getFunctionId(), 4, 16, QLatin1Char('0')));
    result = QMX_ERR_FAILED;
    return true;
}

// Strings are put in quotes so that the text "5" can be told from the number 5 in the output.
// Types without a case are shown by their number only.
QString variantText(const qmx_variant_t& v) {
    switch (v.datatype) {
    case QMX_DATATYPE_STRING: return "\"" + text(v.u.strvalue) + "\"";
    case QMX_DATATYPE_ULONG: return QString::number(v.u.ulvalue);
    case QMX_DATATYPE_ULONGLONG: return QString::number(v.u.ullvalue);
    case QMX_DATATYPE_USHORT: return QString::number(v.u.usvalue);
    case QMX_DATATYPE_UCHAR: return QString::number(v.u.ucvalue);
    case QMX_DATATYPE_LONG: return QString::number(v.u.lvalue);
    case QMX_DATATYPE_DOUBLE: return QString::number(v.u.dvalue);
    default: return QStringLiteral("(datatype %1)").arg(v.datatype);
    }
}

// Stores either form of attribute list. Attributes are merged into what the flow already has: a
// known id is replaced, a new one is added, and ids that the list does not name stay as they are.
template <typename L>
void keep(quint64 flow, const L& list, ServiceLink& link) {
    QMap<quint32, MdEntry>& kept = state().metadata[flow];
    for (quint32 i = 0; i < list.attrs_count; ++i) {
        MdEntry e;
        // The value is kept in its encoded form. The map thus owns plain bytes and does not depend
        // on the strings of the request, which the caller releases afterwards.
        e.value = encode(list.attrs[i].value);
        // Compiled only for the full list form, the one that is read for its signal flag.
        if constexpr (std::is_same<L, qmx_md_attribute_list_t>::value) e.signal = list.attrs[i].signal;
        kept[list.attrs[i].id] = e;
        link.say(QStringLiteral("metadata of flow %1: %2 = %3").arg(flow).arg(list.attrs[i].id).arg(variantText(list.attrs[i].value)));
    }
}

// Rebuilds a list of the wanted form from the stored entries, encodes it and frees it again. A
// flow without metadata gives an empty list, not an error. Entries come out in the order of their
// ids.
template <typename L>
QByteArray kept(quint64 flow) {
    const QMap<quint32, MdEntry> entries = state().metadata.value(flow);
    L list{};
    typedef typename std::remove_pointer<decltype(list.attrs)>::type Entry;
    // Zeroed memory is needed because the reader decodes into these entries. At least one is
    // allocated even if the list is empty.
    list.attrs = static_cast<Entry*>(std::calloc(qMax(1, entries.size()), sizeof(Entry)));
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        // The count grows along with the entries, so it always covers those that have been
        // started.
        Entry& e = list.attrs[list.attrs_count++];
        e.id = it.key();
        qmx::CppXdrReader reader(it.value().value, false);
        // Decoding may allocate memory for the value. It belongs to the list from then on and is
        // freed by release(list) below.
        reader.handle(nullptr, e.value);
        if constexpr (std::is_same<L, qmx_md_attribute_list_t>::value) e.signal = it.value().signal;
    }
    const QByteArray out = encode(list);
    release(list);
    return out;
}

bool answerMetadata(const qmx::RpcMsg& q, QIODevice*, ServiceLink& link, int& result, QByteArray& answer) {
    switch (q.getFunctionId()) {
    case 0x0901:
    case 0x0904: {
        uint64_t flow = 0;
        qmx_md_attr_list_t simple{};
        qmx_md_attribute_list_t full{};
        // 0x0904 carries the full list with signal flags, 0x0901 the simple one. Both start with
        // the flow handle.
        const bool isFull = q.getFunctionId() == 0x0904;
        const Values v = [&](qmx::CppXdr& x) {
            x.handle(nullptr, flow);
            if (isFull) x.handle(nullptr, full);
            else x.handle(nullptr, simple);
        };
        // Both lists are released although only one was decoded; the other is still zeroed and
        // holds nothing to free.
        const Values r = [&](qmx::CppXdr& x) {
            x.handle(nullptr, simple);
            x.handle(nullptr, full);
        };
        if (!readRequest(q, v, r)) break;
        if (isFull) keep(flow, full, link);
        else keep(flow, simple, link);
        release(simple);
        release(full);
        return true;
    }
    case 0x0902:
    case 0x0905: {
        quint64 flow = 0;
        if (!readOne(q, flow)) break;
        // Either form can be read back whichever form was written. An attribute set through the
        // simple form appears in the full one with its signal flag off.
        answer = q.getFunctionId() == 0x0905 ? kept<qmx_md_attribute_list_t>(flow) : kept<qmx_md_attr_list_t>(flow);
        link.say(QStringLiteral("metadata of flow %1 read: %2 entries").arg(flow).arg(state().metadata.value(flow).size()));
        return true;
    }
    case 0x0903: {
        quint64 flow = 0;
        if (!readOne(q, flow)) break;
        state().metadata.remove(flow);
        link.say(QStringLiteral("metadata of flow %1 cleared").arg(flow));
        return true;
    }
    default: return false;
    }
    link.say(QStringLiteral("request 0x%1 does not decode").arg(q.getFunctionId(), 4, 16, QLatin1Char('0')));
    result = QMX_ERR_FAILED;
    return true;
}

// The high byte of the function id picks the group, so 0x0505 goes to answerMonitoring(). Each
// group still returns false for ids that it does not know.
bool answer(const qmx::RpcMsg& q, QIODevice* from, ServiceLink& link, int& result, QByteArray& out) {
    switch (q.getFunctionId() >> 8) {
    case 0x05: return answerMonitoring(q, from, link, result, out);
    case 0x06: return answerPathmark(q, from, link, result, out);
    case 0x09: return answerMetadata(q, from, link, result, out);
    case 0x0b: return answerThreshold(q, from, link, result, out);
    default: return false;
    }
}

// Lines that do not match one of the three forms return false, also those with too few words after
// "vm" or "pz".
bool script(const QStringList& w, ServiceLink& link) {
    if (w.size() >= 2 && w[0] == "vm" && w[1] == "ms") {
        // No script line switches back to seconds. Timers made before this line keep the interval
        // they were started with.
        state().milliseconds = true;
        link.say("monitoring periods in milliseconds");
        return true;
    }
    if (w.size() >= 4 && w[0] == "vm" && w[1] == "flow") {
        FlowKind k;
        // Any word other than "host" and "tcp" gives RTP statistics.
        k.type = w[3] == "host" ? QMX_VM_STATS_HOST : w[3] == "tcp" ? QMX_VM_STATS_FLOW_TCP : QMX_VM_STATS_FLOW_RTP;
        // The count is capped at 1024 to bound the size of a report. Without a fifth word it is 2,
        // as for a flow that has no script line.
        k.ssrcs = w.size() > 4 ? qMin(w[4].toUInt(), 1024u) : 2;
        state().flows[w[2].toULongLong(nullptr, 0)] = k;
        link.say("flow " + w[2] + " gives " + w[3] + " statistics");
        return true;
    }
    if (w.size() >= 3 && w[0] == "pz" && (w[1] == "fail" || w[1] == "route")) {
        const quint64 h = w[2].toULongLong(nullptr, 0);
        // Needed because the code below uses operator[], which would create a session for an
        // unknown handle.
        if (!state().pz.contains(h)) {
            link.say("no pathmark session " + w[2]);
            return true;
        }
        const QString why = w.size() > 3 ? QStringList(w.mid(3)).join(' ') : QStringLiteral("path lost");
        // Failing a session stops its timer and sets the flag, so no report follows the failure
        // event. The session itself stays until the client destroys it or disconnects.
        if (w[1] == "fail") {
            state().pz[h].failed = true;
            state().pz[h].timer.reset();
        }
        pzEvent(h, w[1] == "fail" ? QMX_EVENT_PZ_FAILED : QMX_EVENT_PZ_ROUTE_CHANGE, why, link);
        return true;
    }
    return false;
}

// What a client made goes with its connection.
void closed(QIODevice* io, ServiceLink&) {
    // The owner pointers are plain pointers, so no entry may stay once its connection is gone.
    // Dropping an entry also deletes its timer. Flow kinds and metadata belong to flows and stay.
    State& st = state();
    for (auto it = st.monitors.begin(); it != st.monitors.end();)
        it = it.value().owner == io ? st.monitors.erase(it) : it + 1;
    for (auto it = st.pz.begin(); it != st.pz.end();) it = it.value().owner == io ? st.pz.erase(it) : it + 1;
    for (auto it = st.thresholds.begin(); it != st.thresholds.end();)
        it = it.value().owner == io ? st.thresholds.erase(it) : it + 1;
}

// ---- REST reads: the monitors, their reports, thresholds and Pathmark
// sessions as the model's modules show them.

// Bit i of a statistics record's mask says whether its field i was collected.
#define QMX_BIT(n, w) n,
namespace hostbit { enum { QMX_VM_STATS_HOST_FIELDS(QMX_BIT) }; }
namespace ipbit { enum { QMX_VM_STATS_IP_FIELDS(QMX_BIT) }; }
namespace tcpbit { enum { QMX_VM_STATS_TCP_FIELDS(QMX_BIT) }; }
namespace rtpbit { enum { QMX_VM_STATS_RTP_FIELDS(QMX_BIT) }; }
namespace esbit { enum { QMX_VM_STATS_ES_FIELDS(QMX_BIT) }; }
#undef QMX_BIT

// A counter: the value, or "not collected" when the mask says so.
template <class U, class V>
U counter(V value, quint64 mask, int bit) {
    // A bit of 0 selects the second alternative. With the mask 5, which is binary 101, fields 0
    // and 2 give their values and field 1 gives NOT_COLLECTED. The cast turns the value into the
    // number type of the first alternative.
    U u;
    if ((mask >> bit & 1) == 0) u.template set<1>(skb::NOT_COLLECTED);
    else u.template set<0>(static_cast<typename U::template Alt<0>>(value));
    return u;
}
// Works only where g is the grouping and r the record, as in the fill() functions below. The union
// type is taken from the getter, so each call need not spell it out.
#define QMX_COUNTER(Setter, value, bit) \
    g.set##Setter(counter<std::decay_t<decltype(g.get##Setter())>>(value, r.mask, bit))

// Each fill() overload copies one record type into its grouping, field by field.
void fill(pm::HostStatGrouping& g, const qmx_vm_stats_host_t& r) {
// f is used twice, as the member of the record and as its bit number in the enum. C is defined
// anew in every fill() because the bits live in a different namespace each time.
#define C(S, f) QMX_COUNTER(S, r.f, hostbit::f)
    C(OctetsIn, octets_in); C(OctetsOut, octets_out); C(TcpCurrEstab, tcp_curr_estab);
    C(TcpAttemptsFail, tcp_attempts_fail); C(TcpSegsIn, tcp_segs_in); C(TcpSegsOut, tcp_segs_out);
    C(TcpSegsRetrans, tcp_segs_retrans);
#undef C
}

void fill(pm::IpStatGrouping& g, const qmx_vm_stats_ip_t& r) {
#define C(S, f) QMX_COUNTER(S, r.f, ipbit::f)
    C(DscpIn, dscp_in); C(DscpNumIn, dscp_num_in); C(DscpMaskIn, dscp_mask_in); C(TtlIn, ttl_in);
    C(TtlMinIn, ttl_min_in); C(TtlMaxIn, ttl_max_in); C(OctetsIn, octets_in); C(BitRateKbpsIn, bit_rate_kbps_in);
    C(PktCountIn, pkt_count_in); C(PktRateIn, pkt_rate_in); C(OctetsOut, octets_out);
    C(BitRateKbpsOut, bit_rate_kbps_out); C(PktCountOut, pkt_count_out); C(PktRateOut, pkt_rate_out);
#undef C
}

void fill(pm::TcpStatGrouping& g, const qmx_vm_stats_tcp_t& r) {
#define C(S, f) QMX_COUNTER(S, r.f, tcpbit::f)
    C(DataOctetsIn, data_octets_in); C(DataSegsIn, data_segs_in); C(SegsIn, segs_in);
    C(DataOctetsOut, data_octets_out); C(DataSegsOut, data_segs_out); C(SegsOut, segs_out);
    C(OctetsRetrans, octets_retrans); C(SegsRetrans, segs_retrans); C(RttSmoothedMs, rtt_smoothed_ms);
    C(RttSampleMs, rtt_sample_ms); C(RttSum, rtt_sum); C(RttCount, rtt_count); C(RttAverageMs, rtt_average_ms);
    C(RttMinMs, rtt_min_ms); C(RttMaxMs, rtt_max_ms); C(RttVar, rtt_var);
    C(RcvrOctetsOutoforder, rcvr_octets_outoforder); C(RcvrLostEventCount, rcvr_lost_event_count);
#undef C
}

void fill(pm::RtpStatGrouping& g, const qmx_vm_stats_rtp_t& r) {
#define C(S, f) QMX_COUNTER(S, r.f, rtpbit::f)
    C(CsrcCount, csrc_count); C(Csrc, csrc); C(PayloadType, payload_type); C(PktCount, pkt_count);
    C(PktExpectedCount, pkt_expected_count); C(OctetsCount, octets_count); C(BitRateKbps, bit_rate_kbps);
    C(PktRate, pkt_rate); C(LostPktCount, lost_pkt_count); C(FractionLost, fraction_lost);
    C(OutoforderPktCount, outoforder_pkt_count); C(LostEventCount, lost_event_count);
    C(JitterContinuousUs, jitter_continuous_us); C(JitterUs, jitter_us); C(JitterCount, jitter_count);
    C(JitterMinUs, jitter_min_us); C(JitterMaxUs, jitter_max_us); C(RttAvgMs, rtt_avg_ms); C(RttCount, rtt_count);
    C(RttMinMs, rtt_min_ms); C(RttMaxMs, rtt_max_ms); C(OwdAvgMs, owd_avg_ms); C(OwdCount, owd_count);
    C(OwdMinMs, owd_min_ms); C(OwdMaxMs, owd_max_ms); C(DiscardedPktCount, discarded_pkt_count);
    C(DiscardedPktRate, discarded_pkt_rate); C(DuplicatedPktCount, duplicated_pkt_count);
    C(PostRepairPktLossCount, post_repair_pkt_loss_count);
#undef C
}

// Most fields map one to one; the three request counters at the end are sums of two fields.
void fill(pm::ElementaryStreamStatGrouping& g, const qmx_vm_stats_elementary_stream_t& r) {
#define C(S, f) QMX_COUNTER(S, r.f, esbit::f)
    C(FrameCount, frame_count); C(FrameRate, frame_rate); C(FrameIdrCount, frame_idr_count);
    C(FrameGdrCount, frame_gdr_count); C(FrameLostCount, frame_lost_count);
    C(FrameDiscardedCount, frame_discarded_count); C(FrameRepairedCount, frame_repaired_count);
    C(FrameMaxJitterMs, frame_max_jitter_ms);
#undef C
    // The model counts these requests once, the record per direction.
    QMX_COUNTER(IntraRequest, r.intra_requests_sent + r.intra_requests_rcvd, esbit::intra_requests_sent);
    // The sum takes the mask bit of the sent counter for both directions. With 2 sent and 3
    // received the document shows 5.
    QMX_COUNTER(PictureLoss, r.picture_loss_sent + r.picture_loss_rcvd, esbit::picture_loss_sent);
    QMX_COUNTER(VideoRefreshRequest, r.video_refresh_req_sent + r.video_refresh_req_rcvd,
                esbit::video_refresh_req_sent);
}
#undef QMX_COUNTER

// Turns a statistics record into the nested choices of the model: host or IP flow, and within a
// flow TCP or RTP. The innermost part is filled first and then set on the choice around it.
pm::StatisticsGrouping statisticsOf(const qmx_vm_statistics_t& s) {
    typedef pm::StatisticsGrouping::StatType StatType;
    typedef pm::IpFlowStatGrouping::FlowType FlowType;
    StatType type;
    StatType::Cases cases;
    if (s.stats_type == QMX_VM_STATS_HOST) {
        fill(cases.set<0>().getHostStatGrouping(), s.u.host);
        type.setStatType(StatType::HOST, cases);
    } else {
        // Whatever is neither host nor TCP is read as an RTP flow.
        const bool tcp = s.stats_type == QMX_VM_STATS_FLOW_TCP;
        const qmx_vm_stats_ip_t* ipRecord = tcp ? s.u.flow_tcp.ip : s.u.flow_rtp.ip;
        // Its mask is 0, so a missing record gives a grouping in which every counter says "not
        // collected" instead of showing a false zero.
        const qmx_vm_stats_ip_t none{};  // nothing collected
        pm::IpFlowStatGrouping& flow = cases.set<1>().getIpFlowStatGrouping();
        pm::IpFlowStatGrouping::IpStatistics ip;
        fill(ip.getIpStatGrouping(), ipRecord ? *ipRecord : none);
        flow.setIpStatistics(ip);
        FlowType flowType;
        FlowType::Cases flowCases;
        if (tcp) {
            const qmx_vm_stats_tcp_t noTcp{};
            fill(flowCases.set<0>().getTcpStatGrouping(), s.u.flow_tcp.tcp ? *s.u.flow_tcp.tcp : noTcp);
            flowType.setFlowType(FlowType::TCP, flowCases);
        } else {
            typedef FlowType::Rtp::RtpStatElement Element;
            QList<Element> elements;
            // Every source gets an element, even without an RTP or elementary stream record. The
            // empty records then mark its counters as not collected.
            for (quint32 i = 0; i < s.u.flow_rtp.ssrcs_count; ++i) {
                const qmx_vm_stats_rtp_ssrc_t& r = s.u.flow_rtp.ssrcs[i];
                const qmx_vm_stats_rtp_t noRtp{};
                const qmx_vm_stats_elementary_stream_t noEs{};
                Element e;
                e.setSsrc(r.ssrc);
                // Any direction other than outbound is shown as inbound.
                e.setDirection(r.direction == QMX_FLOW_DIRECTION_OUT ? Element::OUTBOUND : Element::INBOUND);
                Element::RtpStatistics rtp;
                fill(rtp.getRtpStatGrouping(), r.rtp ? *r.rtp : noRtp);
                e.setRtpStatistics(rtp);
                Element::ElementaryStreamStatistics es;
                fill(es.getElementaryStreamStatGrouping(), r.es ? *r.es : noEs);
                e.setElementaryStreamStatistics(es);
                elements << e;
            }
            flowCases.set<1>().setRtpStatElements(elements);
            flowType.setFlowType(FlowType::RTP, flowCases);
        }
        flow.setFlowType(flowType);
        type.setStatType(StatType::IP_FLOW, cases);
    }
    pm::StatisticsGrouping g;
    g.setStatType(type);
    return g;
}

// These names are the links that REST clients follow. They have to keep the shape that the rest
// functions below take apart, such as monitor-service/monitors/mon-element[20481].
QString monitorCn(quint64 h) { return QStringLiteral("monitor-service/monitors/mon-element[%1]").arg(h); }
QString thresholdCn(quint64 h) {
    return QStringLiteral("threshold-service/threshold-conditions/threshold-condition[%1]").arg(h);
}
QString pzCn(quint64 h) { return QStringLiteral("pathmark/session[%1]").arg(h); }

// Reports listed under a monitor: the latest ones; older ones are still read by number.
const quint32 kListedReports = 16;

QString reportTime(const Monitor& m, quint64 periods) {
    // The time is counted in nominal periods from the creation, not from the real ticks. With a
    // period of 10 s, three periods are 30000 ms, so report 3 ends 30 seconds after the monitor
    // was made.
    const qint64 ms = qint64(periods * m.period * (state().milliseconds ? 1 : 1000));
    return qmx::yangutils::qDateTimeToYangDateTime(m.created.addMSecs(ms));
}

// Describes what the monitor watches. The flow's kind is looked up at the time of the call, so a
// later script line for the flow changes the descriptor too.
pm::Monitors::MonElement::MonitorDescriptor descriptorOf(const Monitor& m) {
    typedef pm::MonitorDescriptorGrouping::MonitorType MonitorType;
    pm::Monitors::MonElement::MonitorDescriptor d;
    pm::MonitorDescriptorGrouping& g = d.getMonitorDescriptorGrouping();
    qmx::Union<quint32, pm::MonitorDescriptorGrouping::MonitorDescriptorGrouping2Enum> interval;
    // Alternative 0 is the plain number. It is the period as the client gave it, also when the
    // script has switched the unit to milliseconds.
    interval.set<0>(m.period);
    g.setMonitorInterval(interval);
    const FlowKind kind = state().flows.value(m.flow);
    MonitorType type;
    MonitorType::Cases cases;
    if (kind.type == QMX_VM_STATS_HOST) {
        cases.set<0>().setHostStatsType(MonitorType::Host::NETWORK_STATISTICS);
        type.setMonitorType(MonitorType::HOST, cases);
    } else {
        MonitorType::Flow& f = cases.set<1>();
        FlowFacts facts;
        if (!findFlow(m.flow, facts)) {
            // A flow only the script named: no addresses are known.
            facts.protocol = kind.type == QMX_VM_STATS_FLOW_TCP ? IPPROTO_TCP : IPPROTO_UDP;
            reinterpret_cast<sockaddr_in&>(facts.local).sin_family = AF_INET;
            reinterpret_cast<sockaddr_in&>(facts.remote).sin_family = AF_INET;
        }
        f.getSessionIdGrouping().setSessionId(facts.session);
        f.getFlowIdGrouping().setFlowId(m.flow);
        skb::FlowDescriptorGrouping& fd = f.getFlowDescriptorGrouping();
        fd.setSourceIp(qmx::yangutils::netaddrToYangIpAddress(facts.local));
        fd.setDestinationIp(qmx::yangutils::netaddrToYangIpAddress(facts.remote));
        fd.setSourcePort(qmx::yangutils::netaddrToYangIpPort(facts.local));
        fd.setDestinationPort(qmx::yangutils::netaddrToYangIpPort(facts.remote));
        skb::IpProtocol protocol = skb::UDP;
        // The protocol is set only if the conversion knows it; otherwise the field stays unset.
        if (qmx::yangutils::qmxIpProtocolToYangIpProtocol(qmx_ip_protocol_t(facts.protocol), protocol))
            fd.setIpProtocol(protocol);
        f.setFlowStatsType(kind.type == QMX_VM_STATS_FLOW_TCP ? pm::TCP : pm::RTP);
        type.setMonitorType(MonitorType::FLOW, cases);
    }
    g.setMonitorType(type);
    return d;
}

// Returns whether the path belongs to the monitors, while found says whether the node exists.
// found arrives as true from rest(), so the branches change it only when something is missing.
bool restMonitor(const qmx::CommonName& cn, QByteArray& out, bool& found) {
    State& st = state();
    quint64 h = 0, n = 0;
    if (rest::shaped(cn, {"monitor-service", "monitors"})) {
        pm::Monitors all;
        QList<qmx::YangLink> links;
        for (auto it = st.monitors.cbegin(); it != st.monitors.cend(); ++it) links << rest::link(monitorCn(it.key()));
        all.setMonElementLinks(links);
        out = rest::binaryOf(all);
        return true;
    }
    // shaped() compares whole names, so the first three elements are cut out to recognise every
    // path below a monitor.
    if (cn.size() < 3 || !rest::shaped(cn.mid(0, 3), {"monitor-service", "monitors", "mon-element"})) return false;
    // A handle that is no number or is unknown still claims the path, so the search ends here with
    // a 404. The check also guards operator[] below against adding an entry.
    found = rest::number(cn, 2, h) && st.monitors.contains(h);
    if (!found) return true;
    const Monitor& m = st.monitors[h];
    if (cn.size() == 3) {
        pm::Monitors::MonElement e;
        e.getMonitorIdGrouping().setMonitorId(h);
        // The descriptor and the reports are given as links, and each of them is a document of its
        // own in the branches below.
        e.setMonitorDescriptorLink(rest::link(monitorCn(h) + "/monitor-descriptor"));
        e.getReportsGrouping().setReportsLink(rest::link(monitorCn(h) + "/reports"));
        out = rest::binaryOf(e);
    } else if (cn.size() == 4 && cn.at(3).getName() == QLatin1String("monitor-descriptor")) {
        out = rest::binaryOf(descriptorOf(m));
    } else if (cn.size() == 4 && cn.at(3).getName() == QLatin1String("reports")) {
        pm::ReportsGrouping::Reports reports;
        QList<qmx::YangLink> links;
        // Lists at most the last 16 reports: after 20 of them, numbers 5 to 20. With no report yet
        // the loop does not run. The test seq > 0 ends it if the counter wraps round to 0 after
        // the largest number.
        for (quint32 seq = m.seq > kListedReports ? m.seq - kListedReports + 1 : 1; seq <= m.seq && seq > 0; ++seq)
            links << rest::link(monitorCn(h) + QStringLiteral("/reports/report-element[%1]").arg(seq));
        reports.setReportElementLinks(links);
        out = rest::binaryOf(reports);
    } else if (rest::shaped(cn, {"monitor-service", "monitors", "mon-element", "reports", "report-element"})) {
        // The range is checked on the 64-bit number, so the conversions to quint32 below lose
        // nothing.
        found = rest::number(cn, 4, n) && n >= 1 && n <= m.seq;
        qmx_vm_statistics_t s{};
        // The statistics are made only when the number is valid. Otherwise s stays zeroed, and
        // releasing it at the end does nothing.
        found = found && statistics(m.flow, st.flows.value(m.flow), quint32(n), m.period, s);
        if (found) {
            pm::ReportsGrouping::Reports::ReportElement e;
            e.setSeqNumber(quint32(n));
            // Report n runs from n - 1 to n periods after the creation, so report 1 starts when
            // the monitor was made.
            e.setIntervalStartTime(reportTime(m, n - 1));
            e.setIntervalEndTime(reportTime(m, n));
            e.setLossOfConfidence(s.loss_of_confidence);
            e.getStatisticsGrouping() = statisticsOf(s);
            out = rest::binaryOf(e);
        }
        release(s);
    } else {
        // The path starts like a monitor's but names nothing that exists below it. It stays
        // claimed and is reported as not found.
        found = false;
    }
    return true;
}

// Follows the contract of restMonitor(): the return value claims the path, found tells whether the
// threshold exists.
bool restThreshold(const qmx::CommonName& cn, QByteArray& out, bool& found) {
    State& st = state();
    if (rest::shaped(cn, {"threshold-service", "threshold-conditions"})) {
        sktq::ThresholdConditions all;
        QList<qmx::YangLink> links;
        for (auto it = st.thresholds.cbegin(); it != st.thresholds.cend(); ++it)
            links << rest::link(thresholdCn(it.key()));
        all.setThresholdConditionLinks(links);
        out = rest::binaryOf(all);
        return true;
    }
    if (!rest::shaped(cn, {"threshold-service", "threshold-conditions", "threshold-condition"})) return false;
    quint64 h = 0;
    found = rest::number(cn, 2, h) && st.thresholds.contains(h);
    if (!found) return true;
    typedef sktq::ThresholdConfigGrouping::ThresholdType Type;
    const Threshold& t = st.thresholds[h];
    sktq::ThresholdConditions::ThresholdCondition c;
    c.getThresholdIdGrouping().setThresholdId(h);
    c.getMonitorIdGrouping().setMonitorId(t.monitor);
    Type type;
    Type::Cases cases;
    if (t.type == QMX_THRESHOLD_RANGE) {
        cases.set<1>().setLowVal(t.first);
        cases.set<1>().setHighVal(t.second);
        type.setThresholdType(Type::RANGE, cases);
    } else if (t.type == QMX_THRESHOLD_HYSTERESIS) {
        cases.set<2>().setThresholdVal(t.first);
        cases.set<2>().setClearingVal(t.second);
        type.setThresholdType(Type::HYSTERESIS, cases);
    } else {
        // An edge clears one below a rising threshold, one above a falling one.
        cases.set<0>().setThresholdVal(t.first);
        // Uses the same comparison as crossing(), so the document agrees with the events: 100 with
        // 99 is rising, 100 with 101 is falling.
        cases.set<0>().setDirection(t.second < t.first ? Type::SingleEdge::RISING : Type::SingleEdge::FALLING);
        type.setThresholdType(Type::SINGLE_EDGE, cases);
    }
    c.getThresholdConfigGrouping().setThresholdType(type);
    c.getThresholdConfigGrouping().setVariable(t.variable);
    c.getThresholdStatusGrouping().setStatus(t.triggered ? sktq::ThresholdStatusGrouping::TRIGGERED
                                                         : sktq::ThresholdStatusGrouping::CLEARED);
    out = rest::binaryOf(c);
    return true;
}

// Same contract as restMonitor(). A session document only links to its configuration, status and
// reports, which the later branches serve from the objects kept in PzSession.
bool restPathmark(const qmx::CommonName& cn, QByteArray& out, bool& found) {
    State& st = state();
    if (rest::shaped(cn, {"pathmark"})) {
        pzep::Pathmark all;
        QList<qmx::YangLink> links;
        for (auto it = st.pz.cbegin(); it != st.pz.cend(); ++it) links << rest::link(pzCn(it.key()));
        all.setSessionLinks(links);
        out = rest::binaryOf(all);
        return true;
    }
    if (cn.size() < 2 || !rest::shaped(cn.mid(0, 2), {"pathmark", "session"})) return false;
    quint64 h = 0, n = 0;
    found = rest::number(cn, 1, h) && st.pz.contains(h);
    if (!found) return true;
    const PzSession& p = st.pz[h];
    if (cn.size() == 2) {
        pzep::Pathmark::Session s;
        s.setSessionIndex(h);
        s.setPzConfigLink(rest::link(pzCn(h) + "/pz-config"));
        // All kept reports are linked, up to 256, unlike the shorter list under a monitor.
        QList<qmx::YangLink> reports;
        for (auto it = p.reports.cbegin(); it != p.reports.cend(); ++it)
            reports << rest::link(pzCn(h) + QStringLiteral("/pz-report[%1]").arg(it.key()));
        s.getEpPzSessionReportListGrouping().setPzReportLinks(reports);
        s.getEpPzSessionStatusGrouping().setPzStatusLink(rest::link(pzCn(h) + "/pz-status"));
        out = rest::binaryOf(s);
    } else if (rest::shaped(cn, {"pathmark", "session", "pz-config"})) {
        pzep::Pathmark::Session::PzConfig c;
        // The document has a type of its own, so the groupings are carried over one at a time. A
        // grouping added to the kept configuration needs a line here to become visible.
        c.getPzFlowSpecifierGrouping() = p.config.getPzFlowSpecifierGrouping();
        c.getPzSessionParamGrouping() = p.config.getPzSessionParamGrouping();
        c.getPzProfileConfGrouping() = p.config.getPzProfileConfGrouping();
        c.getPzReverseConfGrouping() = p.config.getPzReverseConfGrouping();
        out = rest::binaryOf(c);
    } else if (rest::shaped(cn, {"pathmark", "session", "pz-status"})) {
        out = rest::binaryOf(p.status);
    } else if (rest::shaped(cn, {"pathmark", "session", "pz-report"})) {
        // The limit is tested before the conversion. Without it 0x100000001 would be cut to 1 and
        // would return the wrong report.
        found = rest::number(cn, 2, n) && n <= 0xffffffffu && p.reports.contains(quint32(n));
        if (found) out = rest::binaryOf(p.reports.value(quint32(n)));
    } else {
        // Other names below an existing session are claimed and reported as not found.
        found = false;
    }
    return true;
}

bool rest(const qmx::CommonName& cn, ServiceLink&, QByteArray& out, bool& found) {
    // found starts as true and each function only clears it. The order of the three calls does not
    // matter, since their paths start with different names.
    found = true;
    return restMonitor(cn, out, found) || restThreshold(cn, out, found) || restPathmark(cn, out, found);
}

// Constructing this object at program start registers the family with all its functions, including
// the one that cleans up after a closed connection.
FamilyRegistrar registrar(Family{"monitoring", &answer, &script, &closed, &rest});

}  // namespace

// Stands outside the unnamed namespace so that other source files can call it. It decodes the
// stored attributes of a flow again and gives them in the form of the data model; a flow without
// metadata gives an empty list.
skf::MetadataGrouping flowMetadata(quint64 flow) {
    typedef skf::MetadataGrouping::Metadata::Attribute Attribute;
    QList<Attribute> list;
    const QMap<quint32, MdEntry> entries = state().metadata.value(flow);
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        qmx_variant_t v{};
        try {
            qmx::CppXdrReader reader(it.value().value, false);
            reader.handle(nullptr, v);
        } catch (const qmx::CppXdr::CppXdrError&) {
            // An entry that does not decode is left out and the others are still listed. What the
            // reader had already allocated for it is freed first.
            release(v);
            continue;
        }
        Attribute a;
        a.setId(it.key());
        a.setIsSignaled(it.value().signal);
        // The model carries every value as text next to its datatype. Strings go in without the
        // quotes that variantText() adds, and a type without a case becomes a string that names
        // its number.
        switch (v.datatype) {
        case QMX_DATATYPE_STRING: a.setDatatype(Attribute::STRING); a.setValue(text(v.u.strvalue)); break;
        case QMX_DATATYPE_DOUBLE: a.setDatatype(Attribute::DOUBLE); a.setValue(QString::number(v.u.dvalue)); break;
        case QMX_DATATYPE_LONG: a.setDatatype(Attribute::INT32); a.setValue(QString::number(v.u.lvalue)); break;
        case QMX_DATATYPE_ULONG: a.setDatatype(Attribute::UINT32); a.setValue(QString::number(v.u.ulvalue)); break;
        case QMX_DATATYPE_ULONGLONG: a.setDatatype(Attribute::UINT64); a.setValue(QString::number(v.u.ullvalue)); break;
        case QMX_DATATYPE_USHORT: a.setDatatype(Attribute::UINT16); a.setValue(QString::number(v.u.usvalue)); break;
        case QMX_DATATYPE_UCHAR: a.setDatatype(Attribute::UINT8); a.setValue(QString::number(v.u.ucvalue)); break;
        default: a.setDatatype(Attribute::STRING); a.setValue(variantText(v)); break;
        }
        // Released only now, because the text of a string value was read from v just above.
        release(v);
        list << a;
    }
    skf::MetadataGrouping::Metadata md;
    md.setAttributes(list);
    skf::MetadataGrouping g;
    g.setMetadata(md);
    return g;
}
