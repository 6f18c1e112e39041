// File permission checks, privilege hooks, the platform check and the time base
// of the service side; the runtime's time helpers.
#pragma once

#include <QDateTime>
#include <QString>
#include <QThread>

#include <cstdint>

// A private key file must be a regular file owned by the effective user (or
// root) that nobody else may read or write.
bool check_key_file_permission(const QString& path);
// Certificates and configuration: regular files that only the owner may change.
bool check_certificate_file_permission(const QString& path);
bool check_config_file_permission(const QString& path);

enum privilege_model { PRIVILEGE_MODEL_DEFAULT = 0 };
// Privilege handling has nothing to do here: the service runs as it was started.
void initPlatformPerms();
void privilege_init(privilege_model model);
void privilege_raise();
void privilege_reduce();
bool user_qmx_exists();
bool is_running_suid();

bool isSupportedPlatform();

namespace qmx {

class TimeUtils : public QThread {
public:
    static constexpr uint64_t QMX_NTP_UTC_DIFF_SEC = 2208988800ULL;

    ~TimeUtils() override = default;

    static void msleep(unsigned long ms) { QThread::msleep(ms); }
    static int64_t msecsTo(const QDateTime& from, const QDateTime& to) { return from.msecsTo(to); }
    // Milliseconds since 1970-01-01 00:00 UTC.
    static uint64_t getSystemTime();
    // The seconds field of an NTP timestamp for now: whole seconds since 1900
    // modulo 2^32, its bytes in network order in the low 32 bits; no fraction.
    static uint64_t getNTPTime();
    // The same for a given count of seconds since 1970.
    static uint64_t ntpSeconds(uint64_t unixSeconds);
    // Milliseconds since boot from a 32-bit tick: wraps after about 49.7 days.
    static int64_t getUpTime();
    // The 32-bit tick of a count of milliseconds since boot.
    static int64_t tickOf(uint64_t msSinceBoot) { return static_cast<int64_t>(static_cast<uint32_t>(msSinceBoot)); }
    // Fixed by the first call; from the full boot clock, so it stays right past the wrap.
    static QDateTime getBootTime();
    // Milliseconds since boot, not wrapped.
    static uint64_t bootClockMs();
};

}  // namespace qmx
