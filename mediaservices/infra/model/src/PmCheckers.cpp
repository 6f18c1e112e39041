#include "qmx/model/gen/pm.h"

namespace pm {

namespace {

// An interval in seconds, or the one name the table holds ("SESSION WIDE").
template <class U>
bool checkInterval(const U& value) {
    if (value.is(0)) return true;
    return value.is(1) && qmx::enumContains(value.template get<1>());
}

}  // namespace

bool MonitorDescriptorGrouping::MonitorDescriptorGrouping1UnionPr::check(
    const qmx::Union<quint32, MonitorDescriptorGrouping2Enum>& value) {
    return checkInterval(value);
}

bool MonitorDescriptorRpcGrouping::MonitorDescriptorRpcGrouping1UnionPr::check(
    const qmx::Union<quint32, MonitorDescriptorRpcGrouping2Enum>& value) {
    return checkInterval(value);
}

}  // namespace pm
