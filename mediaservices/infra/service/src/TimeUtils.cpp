/*
 * Provides time since boot, the moment of boot, and wall clock time in Unix milliseconds or NTP
 * seconds.
 */
#include "qmx/service/Platform.h"

#include <arpa/inet.h>
#include <time.h>

namespace qmx {

// CLOCK_BOOTTIME also counts time spent suspended. For example, 5 s and 250000000 ns give 5250.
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

uint64_t TimeUtils::getSystemTime() { return static_cast<uint64_t>(QDateTime::currentMSecsSinceEpoch()); }

// The sum is reduced to 32 bits, as in an NTP seconds field, and swapped to network byte order, so
// the result is meant for copying into a packet and not for arithmetic.
uint64_t TimeUtils::ntpSeconds(uint64_t unixSeconds) {
    const uint32_t seconds = static_cast<uint32_t>(unixSeconds + QMX_NTP_UTC_DIFF_SEC);
    return static_cast<uint64_t>(htonl(seconds));
}

uint64_t TimeUtils::getNTPTime() {
    return ntpSeconds(static_cast<uint64_t>(QDateTime::currentMSecsSinceEpoch() / 1000));
}

}  // namespace qmx
