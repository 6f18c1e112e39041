/*
 * Validates metric unions that hold either a value or the reason it is missing. One template
 * covers the common rule, and the unions with an alternative that needs its own rule test that one
 * first.
 */
#include "qmx/model/gen/pzbase.h"

namespace pzbase {

namespace {

// Empty fails; a failure reason must be in its table; a number passes whatever its value.
template <class U>
bool checkMetric(const U& value) {
    // Must come first: the final return would pass an empty union.
    if (value.empty()) return false;
    if (value.is(1)) return qmx::enumContains(value.template get<1>());
    return true;
}

}  // namespace

bool PzUint8Pr::check(const qmx::Union<quint8, PzCollectFailEnum>& value) { return checkMetric(value); }
bool PzUint16Pr::check(const qmx::Union<quint16, PzCollectFailEnum>& value) { return checkMetric(value); }
bool PzUint32Pr::check(const qmx::Union<quint32, PzCollectFailEnum>& value) { return checkMetric(value); }
bool PzUint64Pr::check(const qmx::Union<quint64, PzCollectFailEnum>& value) { return checkMetric(value); }

bool PzBooleanPr::check(const qmx::Union<bool, PzCollectFailEnum, Pzbase1Enum>& value) {
    // Handled here because checkMetric would pass alternative 2 without looking at it.
    if (value.is(2)) return qmx::enumContains(value.get<2>());
    return checkMetric(value);
}

bool PzNtpTimePr::check(const qmx::Union<QString, PzCollectFailEnum>& value) {
    if (value.is(0)) return PzNtpTimeTextPr::check(value.get<0>());
    return checkMetric(value);
}

}  // namespace pzbase
