// Threshold variables: names of the counters of a statistics record
// (host/..., flow_tcp/..., flow_rtp/ssrc[N]/...), their validation and values.
#pragma once

#include "qmx/Errors.h"
#include "qmx/XdrRecords.h"

#include <QList>
#include <QString>

namespace qmx {

typedef qmx_vm_statistics_t qmx_vm_statistics;
typedef qmx_vm_stats_flow_rtp_t qmx_vm_stats_flow_rtp;
typedef qmx_vm_stats_type_t qmx_vm_stats_type;

// The signed 64-bit result can hold every 32-bit SSRC as a non-negative number, the full range
// that `findSsrcIndex` takes as `quint32`.
qint64 getSsrcId(const QString& path);
QString cleanSsrc(const QString& path);
bool matchesSsrc(const QString& path);
bool isSsrcGlob(const QString& path);
int findSsrcIndex(const qmx_vm_statistics& stats, quint32 ssrc);
int getSsrcIndex(const QString& path, const qmx_vm_statistics& stats);
bool isWrongStatsType(const QString& path, qmx_vm_stats_type type);
bool isWrongStatsType(const QString& path, const qmx_vm_statistics& stats);
bool arePointersOk(const QString& path, const qmx_vm_statistics& stats);

// `T` appears only in the result, so the compiler cannot deduce it: callers must name it, as in
// `getThreshValue<quint64>(path, stats, err)`. `err` is a plain reference and needs a variable of
// the caller's.
template <typename T>
T getThreshValue(const QString& path, const qmx_vm_statistics& stats, int& err);
template <typename T>
QList<T> getThreshValues(const QString& path, const qmx_vm_statistics& stats, int& err);
// The language wants this specialization declared before its first use in a translation unit;
// without the declaration, callers would refer to the primary template instead.
template <>
quint64 getThreshValue<quint64>(const QString& path, const qmx_vm_statistics& stats, int& err);
template <>
QList<quint64> getThreshValues<quint64>(const QString& path, const qmx_vm_statistics& stats, int& err);

bool isThreshVariableOk(const char* name, const qmx_vm_statistics& stats);
bool isThreshVariableOk(const char* name);

qmx_err_t vm_statistics_ctor(qmx_vm_stats_type type, qmx_vm_statistics& stats);
qmx_err_t vm_statistics_resize_rtp_ssrcs(qmx_vm_stats_flow_rtp& flow, quint32 count);

}  // namespace qmx
