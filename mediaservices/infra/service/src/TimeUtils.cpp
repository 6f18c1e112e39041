#include "qmx/service/Platform.h"

#include <time.h>

namespace qmx {

uint64_t TimeUtils::bootClockMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int64_t TimeUtils::getUpTime() { return tickOf(bootClockMs()); }

QDateTime TimeUtils::getBootTime() {
    // First use belongs to start-up; a function-local static is also thread safe.
    static const QDateTime boot =
        QDateTime::currentDateTime().addMSecs(-static_cast<qint64>(bootClockMs()));
    return boot;
}

}  // namespace qmx
