/*
 * Resolves textual threshold paths to 64-bit counters inside a statistics record, and allocates
 * and resizes such records. A single lookup checks the record type, finds the SSRC entry if the
 * path names one, strips the number from the path, checks the pointers and then searches a field
 * table. That order matters, because the record holds a union and each step relies on the one
 * before. A wildcard path is expanded into one single lookup per SSRC. The validity checks run the
 * same lookups, either on a given record or on a temporary one with the mask bits set, so they
 * accept what a real read would accept.
 */
#include "qmx/ThreshVariables.h"

#include "qmx/CppXdr.h"
#include "qmx/Logger.h"

#include <QRegularExpression>

#include <cstdlib>
#include <cstring>

namespace qmx {

namespace {

// Describes one counter: its path suffix, its byte offset from the start of the record, and its
// width in bits, not bytes.
struct Field {
    const char* name;
    size_t offset;
    int width;
};

// The member name is turned into the string that paths are compared with, so renaming a member in
// the record also changes the path that users must write.
#define HOST_F(n, w) Field{#n, offsetof(qmx_vm_stats_host_t, n), w},
#define IP_F(n, w) Field{#n, offsetof(qmx_vm_stats_ip_t, n), w},
#define TCP_F(n, w) Field{#n, offsetof(qmx_vm_stats_tcp_t, n), w},
#define RTP_F(n, w) Field{#n, offsetof(qmx_vm_stats_rtp_t, n), w},
#define ES_F(n, w) Field{#n, offsetof(qmx_vm_stats_elementary_stream_t, n), w},

// The position in each list is also the bit number in the record's mask. Reordering or inserting
// entries therefore changes which bit guards which field, and a list can hold at most 64 fields.
const QList<Field> hostFields = {QMX_VM_STATS_HOST_FIELDS(HOST_F)};
const QList<Field> ipFields = {QMX_VM_STATS_IP_FIELDS(IP_F)};
const QList<Field> tcpFields = {QMX_VM_STATS_TCP_FIELDS(TCP_F)};
const QList<Field> rtpFields = {QMX_VM_STATS_RTP_FIELDS(RTP_F)};
const QList<Field> esFields = {QMX_VM_STATS_ES_FIELDS(ES_F)};

// Reads field `rest` of a masked sub-record; false when unknown or its bit is clear.
bool readMasked(const void* record, const QList<Field>& fields, const QByteArray& rest, quint64& out) {
    if (!record) return false;
    const auto* base = static_cast<const unsigned char*>(record);
    // The mask is read from the first eight bytes, so each record type passed here must begin with
    // its 64-bit mask.
    quint64 mask;
    std::memcpy(&mask, base, sizeof mask);
    for (int i = 0; i < fields.size(); ++i) {
        if (rest != fields[i].name) continue;
        // The entry at index 3, for example, is readable only if mask & 8 is non-zero. A clear bit
        // ends the search at once, since the name has already matched.
        if (!(mask & (quint64(1) << i))) return false;
        const unsigned char* p = base + fields[i].offset;
        switch (fields[i].width) {
        case 8: out = *p; break;
        case 32: {
            quint32 v;
            std::memcpy(&v, p, 4);
            out = v;
            break;
        }
        // Widths other than 8 and 32 are copied as a full eight bytes, so a new width needs its
        // own case.
        default: std::memcpy(&out, p, 8);
        }
        return true;
    }
    return false;
}

// On a match, rest receives what follows the prefix; otherwise it keeps its earlier content, so
// callers test the result before using rest.
bool startsWith(const QByteArray& s, const char* prefix, QByteArray& rest) {
    const size_t n = std::strlen(prefix);
    if (!s.startsWith(prefix)) return false;
    rest = s.mid(int(n));
    return true;
}

}  // namespace

// Returns the decimal number between the brackets: "flow_rtp/ssrc[1234]/ssrc" gives 1234. Without
// digits, as in "ssrc[*]", or without the slash after the bracket, the result is -1. Digits that
// overflow a qint64 give 0.
qint64 getSsrcId(const QString& path) {
    static const QRegularExpression re(QStringLiteral("flow_rtp/ssrc\\[(\\d+)\\]/"));
    const QRegularExpressionMatch m = re.match(path);
    if (!m.hasMatch()) return -1;
    bool ok = false;
    const qint64 v = m.captured(1).toLongLong(&ok, 10);
    return ok ? v : 0;
}

QString cleanSsrc(const QString& path) {
    // Only the SSRC value goes: a digit anywhere else stays, so that the name
    // matches no field instead of reading another counter.
    static const QRegularExpression re(QStringLiteral("^(flow_rtp/ssrc\\[)\\d+(\\])"));
    QString out = path;
    // The two captured groups are put back without the digits, so "flow_rtp/ssrc[1234]/rtp/x"
    // becomes "flow_rtp/ssrc[]/rtp/x" and one set of prefixes serves every SSRC.
    return out.replace(re, QStringLiteral("\\1\\2"));
}

bool matchesSsrc(const QString& path) { return path.startsWith(QLatin1String("flow_rtp/ssrc")); }

bool isSsrcGlob(const QString& path) { return path.startsWith(QLatin1String("flow_rtp/ssrc[*]/")); }

// Checks the type first, because ssrcs is meaningful only when the union holds an RTP flow. If an
// SSRC occurs twice, the first entry wins; an empty list or an unknown SSRC gives -1.
int findSsrcIndex(const qmx_vm_statistics& stats, quint32 ssrc) {
    if (stats.stats_type != QMX_VM_STATS_FLOW_RTP || stats.u.flow_rtp.ssrcs_count == 0 || !stats.u.flow_rtp.ssrcs)
        return -1;
    for (quint32 i = 0; i < stats.u.flow_rtp.ssrcs_count; ++i)
        if (stats.u.flow_rtp.ssrcs[i].ssrc == ssrc) return int(i);
    return -1;
}

int getSsrcIndex(const QString& path, const qmx_vm_statistics& stats) {
    const qint64 id = getSsrcId(path);
    if (id == -1) return -1;
    return findSsrcIndex(stats, quint32(id));
}

// The first path component must name the union member that the type selects. An unknown type is
// logged and treated as wrong, so no path can read such a record.
bool isWrongStatsType(const QString& path, qmx_vm_stats_type type) {
    switch (type) {
    case QMX_VM_STATS_NONE: return true;
    case QMX_VM_STATS_HOST: return !path.startsWith(QLatin1String("host/"));
    case QMX_VM_STATS_FLOW_TCP: return !path.startsWith(QLatin1String("flow_tcp/"));
    case QMX_VM_STATS_FLOW_RTP: return !path.startsWith(QLatin1String("flow_rtp/"));
    default: log_error(QStringLiteral("Unknown stats type %1").arg(quint32(type))); return true;
    }
}

bool isWrongStatsType(const QString& path, const qmx_vm_statistics& stats) {
    return isWrongStatsType(path, stats.stats_type);
}

// Picks the union member by the path alone, so the caller must have matched the path to the record
// type beforehand. Only the pointers that the path needs are tested.
bool arePointersOk(const QString& path, const qmx_vm_statistics& stats) {
    if (path.startsWith(QLatin1String("flow_rtp/ip")) && !stats.u.flow_rtp.ip) return false;
    if (path.startsWith(QLatin1String("flow_rtp/ssrc"))) {
        const qmx_vm_stats_flow_rtp_t& f = stats.u.flow_rtp;
        if (!f.ssrcs) return false;
        const bool es = path.contains(QLatin1String("]/es/")), rtp = path.contains(QLatin1String("]/rtp/"));
        // Every entry is checked, not just the addressed one: a single entry without its es record
        // makes all "]/es/" paths fail on this record.
        for (quint32 i = 0; i < f.ssrcs_count; ++i) {
            if (es && !f.ssrcs[i].es) return false;
            if (rtp && !f.ssrcs[i].rtp) return false;
        }
        return true;
    }
    if (path.startsWith(QLatin1String("flow_tcp/ip")) && !stats.u.flow_tcp.ip) return false;
    if (path.startsWith(QLatin1String("flow_tcp/tcp")) && !stats.u.flow_tcp.tcp) return false;
    return true;
}

// Returns 0 on failure as well as for a counter that is really zero, so callers must look at err
// to tell them apart. A wildcard path fails here, since it carries no number from which to find an
// entry.
template <>
quint64 getThreshValue<quint64>(const QString& path, const qmx_vm_statistics& stats, int& err) {
    err = 0;
    if (isWrongStatsType(path, stats)) {
        err = QMX_ERR_INVALID_PARAMETER;
        log_error(QStringLiteral("qmx_vm_stats_t of the wrong type (%1) for threshold variable %2")
                      .arg(quint32(stats.stats_type))
                      .arg(path));
        return 0;
    }
    QString p = path;
    const qmx_vm_stats_rtp_ssrc_t* entry = nullptr;
    if (matchesSsrc(path)) {
        const int index = getSsrcIndex(path, stats);
        if (index < 0) {
            err = QMX_ERR_INVALID_PARAMETER;
            log_error(QStringLiteral("Invalid ssrc index for variable ") + path);
            return 0;
        }
        // The entry is found with the original path, because the next step removes the SSRC number
        // from it.
        entry = &stats.u.flow_rtp.ssrcs[index];
        p = cleanSsrc(path);
    }
    if (!arePointersOk(p, stats)) {
        err = QMX_ERR_INVALID_PARAMETER;
        log_error(QStringLiteral("NULL pointers in stats for variable ") + path);
        return 0;
    }
    const QByteArray s = p.toUtf8();
    QByteArray rest;
    quint64 v = 0;
    if (startsWith(s, "host/", rest) && readMasked(&stats.u.host, hostFields, rest, v)) return v;
    if (startsWith(s, "flow_tcp/ip/", rest) && readMasked(stats.u.flow_tcp.ip, ipFields, rest, v)) return v;
    if (startsWith(s, "flow_tcp/tcp/", rest) && readMasked(stats.u.flow_tcp.tcp, tcpFields, rest, v)) return v;
    if (startsWith(s, "flow_rtp/ip/", rest) && readMasked(stats.u.flow_rtp.ip, ipFields, rest, v)) return v;
    // The count is part of the flow record itself and has no mask bit, so it can be read even when
    // it is zero.
    if (startsWith(s, "flow_rtp/", rest) && rest == "num_ssrcs") return stats.u.flow_rtp.ssrcs_count;
    if (entry && startsWith(s, "flow_rtp/ssrc[]/", rest)) {
        if (rest == "ssrc") return entry->ssrc;
        // Sign extension keeps a negative direction recognisable: -1 becomes 0xFFFFFFFFFFFFFFFF,
        // which a caller can cast back to qint64.
        if (rest == "direction") return quint64(qint64(qint32(entry->direction)));
    }
    if (entry && startsWith(s, "flow_rtp/ssrc[]/rtp/", rest) && readMasked(entry->rtp, rtpFields, rest, v)) return v;
    if (entry && startsWith(s, "flow_rtp/ssrc[]/es/", rest) && readMasked(entry->es, esFields, rest, v)) return v;
    // A misspelt name and a field whose mask bit is clear both end here, which is why the message
    // mentions both.
    err = QMX_ERR_INVALID_PARAMETER;
    log_error(QStringLiteral("Unknown threshold variable ") + path + QStringLiteral(" or mask not set"));
    return 0;
}

// Returns one value per SSRC in list order. A flow without SSRCs is a success with an empty list.
// After an error the list may be partly filled, and it ends with the 0 returned by the failed
// lookup, so err must be checked first.
template <>
QList<quint64> getThreshValues<quint64>(const QString& path, const qmx_vm_statistics& stats, int& err) {
    err = -1;
    QList<quint64> out;
    if (!isSsrcGlob(path)) {
        log_error(QStringLiteral("getThreshValues only valid for flow_rtp/ssrc[*], not ") + path);
        return out;
    }
    // The SSRC list exists only in an RTP flow record; in any other the union
    // holds counters, not a list.
    if (stats.stats_type != QMX_VM_STATS_FLOW_RTP) {
        log_error(QStringLiteral("qmx_vm_stats_t of the wrong type (%1) for threshold variable %2")
                      .arg(quint32(stats.stats_type))
                      .arg(path));
        err = QMX_ERR_INVALID_PARAMETER;
        return out;
    }
    const qmx_vm_stats_flow_rtp_t& f = stats.u.flow_rtp;
    if (f.ssrcs_count > 0 && !f.ssrcs) {
        log_error(QStringLiteral("Cannot getThreshValues on NULL flow_rtp.ssrcs"));
        return out;
    }
    for (quint32 i = 0; i < f.ssrcs_count; ++i) {
        QString one = path;
        // With SSRCs 7 and 9, "flow_rtp/ssrc[*]/ssrc" is looked up as "flow_rtp/ssrc[7]/ssrc" and
        // then "flow_rtp/ssrc[9]/ssrc".
        one.replace(QLatin1Char('*'), QString::number(f.ssrcs[i].ssrc));
        int e = 0;
        out << getThreshValue<quint64>(one, stats, e);
        if (e < 0) {
            log_error(QStringLiteral("Error getting variable ") + one + QStringLiteral(" in getThreshValues"));
            err = QMX_ERR_INVALID_PARAMETER;
            return out;
        }
    }
    err = 0;
    return out;
}

// Performs the real lookup and discards the value, so a variable that exists but is masked out in
// this record counts as not OK. A null name is treated as an empty path and rejected.
bool isThreshVariableOk(const char* name, const qmx_vm_statistics& stats) {
    const QString path = QString::fromUtf8(name ? name : "");
    int err = 0;
    if (isSsrcGlob(path)) getThreshValues<quint64>(path, stats, err);
    else getThreshValue<quint64>(path, stats, err);
    return err >= 0;
}

namespace {
// Returns a zeroed record with each mask bit set, which makes each listed field readable with
// value 0. The caller owns the calloc memory; the result is null if allocation fails.
template <typename T>
T* allOnes() {
    T* r = static_cast<T*>(std::calloc(1, sizeof(T)));
    if (r) r->mask = ~quint64(0);
    return r;
}
}  // namespace

// Tells whether a name is valid at all, without a real record. It builds one of the type that the
// prefix asks for, with the fields unmasked, and tries the lookup on it. A path with none of the
// three prefixes is rejected by the type check.
bool isThreshVariableOk(const char* name) {
    const QString path = QString::fromUtf8(name ? name : "");
    qmx_vm_statistics_t stats;
    std::memset(&stats, 0, sizeof stats);
    if (path.startsWith(QLatin1String("host/"))) {
        stats.stats_type = QMX_VM_STATS_HOST;
        stats.u.host.mask = ~quint64(0);
    } else if (path.startsWith(QLatin1String("flow_tcp/"))) {
        stats.stats_type = QMX_VM_STATS_FLOW_TCP;
        stats.u.flow_tcp.ip = allOnes<qmx_vm_stats_ip_t>();
        stats.u.flow_tcp.tcp = allOnes<qmx_vm_stats_tcp_t>();
    } else if (path.startsWith(QLatin1String("flow_rtp/"))) {
        stats.stats_type = QMX_VM_STATS_FLOW_RTP;
        stats.u.flow_rtp.ip = allOnes<qmx_vm_stats_ip_t>();
        stats.u.flow_rtp.ssrcs =
            static_cast<qmx_vm_stats_rtp_ssrc_t*>(std::calloc(1, sizeof(qmx_vm_stats_rtp_ssrc_t)));
        if (stats.u.flow_rtp.ssrcs) {
            stats.u.flow_rtp.ssrcs_count = 1;
            const qint64 id = getSsrcId(path);
            // The single entry takes the SSRC from the path so that the lookup finds it. A
            // wildcard has no number and gets 5, which the expansion then puts into the path.
            stats.u.flow_rtp.ssrcs[0].ssrc = id == -1 ? 5u : quint32(id);
            stats.u.flow_rtp.ssrcs[0].rtp = allOnes<qmx_vm_stats_rtp_t>();
            stats.u.flow_rtp.ssrcs[0].es = allOnes<qmx_vm_stats_elementary_stream_t>();
        }
    }
    const bool ok = isThreshVariableOk(name, stats);
    CppXdrDtor dtor;
    // Frees the nested records allocated above, after the lookup has finished with them.
    dtor.handle(nullptr, stats);
    return ok;
}

// Leaves the record zeroed apart from its type and its sub-records. An RTP flow starts without
// SSRC entries; vm_statistics_resize_rtp_ssrcs adds them.
qmx_err_t vm_statistics_ctor(qmx_vm_stats_type type, qmx_vm_statistics& stats) {
    std::memset(&stats, 0, sizeof stats);
    stats.stats_type = type;
    switch (type) {
    case QMX_VM_STATS_HOST: return QMX_OK;
    case QMX_VM_STATS_FLOW_TCP:
        stats.u.flow_tcp.ip = static_cast<qmx_vm_stats_ip_t*>(std::calloc(1, sizeof(qmx_vm_stats_ip_t)));
        stats.u.flow_tcp.tcp = static_cast<qmx_vm_stats_tcp_t*>(std::calloc(1, sizeof(qmx_vm_stats_tcp_t)));
        if (stats.u.flow_tcp.ip && stats.u.flow_tcp.tcp) return QMX_OK;
        break;
    case QMX_VM_STATS_FLOW_RTP:
        stats.u.flow_rtp.ip = static_cast<qmx_vm_stats_ip_t*>(std::calloc(1, sizeof(qmx_vm_stats_ip_t)));
        if (stats.u.flow_rtp.ip) return QMX_OK;
        break;
    default: log_error(QStringLiteral("qmx_vm_statistics_create: invalid stats_type")); return QMX_ERR_INVALID_PARAMETER;
    }
    // One of two allocations may have succeeded, so it is released here, and the record is then
    // cleared so that no dangling pointer remains.
    CppXdrDtor dtor;
    dtor.handle(nullptr, stats);
    std::memset(&stats, 0, sizeof stats);
    stats.stats_type = type;
    return QMX_ERR_NO_MEMORY;
}

// Changes the number of SSRC entries, keeping the first min(old, count). Going from 3 to 5 keeps
// entries 0 to 2 and creates 3 and 4. If the array cannot be reallocated, the whole list is
// dropped and the count becomes 0.
qmx_err_t vm_statistics_resize_rtp_ssrcs(qmx_vm_stats_flow_rtp& flow, quint32 count) {
    const quint32 old = flow.ssrcs ? flow.ssrcs_count : 0;
    // Entries own their rtp and es records, so those of the removed tail must be freed before
    // realloc cuts the pointers off.
    for (quint32 i = count; i < old; ++i) {
        std::free(flow.ssrcs[i].rtp);
        std::free(flow.ssrcs[i].es);
        std::memset(&flow.ssrcs[i], 0, sizeof flow.ssrcs[i]);
    }
    if (count == 0) {
        std::free(flow.ssrcs);
        flow.ssrcs = nullptr;
        flow.ssrcs_count = 0;
        return QMX_OK;
    }
    auto* grown = static_cast<qmx_vm_stats_rtp_ssrc_t*>(std::realloc(flow.ssrcs, count * sizeof(qmx_vm_stats_rtp_ssrc_t)));
    if (!grown) {
        // A failed realloc leaves the old block allocated, so the surviving entries and the array
        // itself are freed here. The removed tail has been dealt with already.
        for (quint32 i = 0; i < qMin(old, count); ++i) {
            std::free(flow.ssrcs[i].rtp);
            std::free(flow.ssrcs[i].es);
        }
        std::free(flow.ssrcs);
        flow.ssrcs = nullptr;
        flow.ssrcs_count = 0;
        return QMX_ERR_NO_MEMORY;
    }
    flow.ssrcs = grown;
    // Memory gained through realloc is uninitialised, so each new entry is zeroed before its
    // pointers are set.
    for (quint32 i = old; i < count; ++i) {
        std::memset(&flow.ssrcs[i], 0, sizeof flow.ssrcs[i]);
        flow.ssrcs[i].rtp = static_cast<qmx_vm_stats_rtp_t*>(std::calloc(1, sizeof(qmx_vm_stats_rtp_t)));
        flow.ssrcs[i].es =
            static_cast<qmx_vm_stats_elementary_stream_t*>(std::calloc(1, sizeof(qmx_vm_stats_elementary_stream_t)));
    }
    flow.ssrcs_count = count;
    return QMX_OK;
}

}  // namespace qmx
