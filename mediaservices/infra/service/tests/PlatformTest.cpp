/*
 * Checks the file permission tests on real files in a temporary directory, and the time helpers
 * against fixed values and the running clock. For permissions, each file gets an exact mode, and
 * captured log output shows that refusals are reported. For time, the conversions have pure forms
 * that take their input as an argument, so wrap-around can be tested without waiting for it; the
 * forms that read the clock are compared with readings taken around the call.
 */
#include "qmx/service/Platform.h"

#include "LogCapture.h"

#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(Permissions, FileModesAndKinds) {
    qmxtest::resetLogging();
    QTemporaryDir dir;
    // The mode is set by chmod after writing: a mode given at creation would be narrowed by the
    // umask, and a 0400 file could not be reopened for writing by an ordinary user.
    auto make = [&](const char* name, mode_t mode) {
        const QString p = dir.filePath(name);
        QFile f(p);
        f.open(QIODevice::WriteOnly);
        f.write("x");
        f.close();
        ::chmod(QFile::encodeName(p).constData(), mode);
        return p;
    };
    struct Case {
        mode_t mode;
        bool key;
        bool cert;
    };
    // A key may give group and others no access at all, so 0640 and 0604 fail. Certificates and
    // configuration may be read by anyone but written only by the owner, so just 0664 and 0646
    // fail.
    const Case cases[] = {
        {0600, true, true}, {0400, true, true},  {0640, false, true},
        {0644, false, true}, {0604, false, true}, {0664, false, false}, {0646, false, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const QString p = make(qPrintable(QString("f%1").arg(i++)), c.mode);
        EXPECT_EQ(check_key_file_permission(p), c.key);
        EXPECT_EQ(check_certificate_file_permission(p), c.cert);
        EXPECT_EQ(check_config_file_permission(p), c.cert);
    }
    // Throws away what the table above logged, so that the count below covers only the three calls
    // that follow.
    qmxtest::CaptureBackend::take();
    EXPECT_FALSE(check_key_file_permission(dir.path()));
    EXPECT_FALSE(check_config_file_permission(dir.path()));
    EXPECT_FALSE(check_certificate_file_permission(dir.filePath("missing")));
    EXPECT_EQ(qmxtest::CaptureBackend::take().size(), 3u);  // each refusal logged
    // A key owned by another user is refused even with mode 0600.
    if (::geteuid() == 0) {
        // Only root can give a file away, hence the condition. The certificate check accepts the
        // foreign owner that the key check refuses.
        const QString p = make("other", 0600);
        ASSERT_EQ(::chown(QFile::encodeName(p).constData(), 65534, 65534), 0);
        EXPECT_FALSE(check_key_file_permission(p));
        EXPECT_TRUE(check_certificate_file_permission(p));
    }
}

TEST(TimeUtilsTest, TickWrapsButBootTimeDoesNot) {
    // 50 days are 4320000000 ms, more than 2^32 = 4294967296, so the 32-bit tick has wrapped once
    // and reads 25032704.
    const uint64_t fiftyDays = 50ULL * 24 * 3600 * 1000;
    EXPECT_LT(qmx::TimeUtils::tickOf(fiftyDays), static_cast<int64_t>(fiftyDays));
    EXPECT_EQ(qmx::TimeUtils::tickOf(fiftyDays), static_cast<int64_t>(fiftyDays - 4294967296ULL));
    EXPECT_EQ(qmx::TimeUtils::tickOf(4294967295ULL), 4294967295LL);
    const QDateTime boot = qmx::TimeUtils::getBootTime();
    const qint64 sinceBoot = boot.msecsTo(QDateTime::currentDateTime());
    // Wall clock and boot clock are read at different moments, so they are compared with two
    // seconds of tolerance; a repeated getBootTime must be exactly equal.
    EXPECT_NEAR(static_cast<double>(sinceBoot), static_cast<double>(qmx::TimeUtils::bootClockMs()), 2000.0);
    EXPECT_EQ(qmx::TimeUtils::getBootTime(), boot);
    EXPECT_EQ(qmx::TimeUtils::QMX_NTP_UTC_DIFF_SEC, 2208988800ULL);
    EXPECT_TRUE(isSupportedPlatform());
    EXPECT_FALSE(user_qmx_exists());
    EXPECT_FALSE(is_running_suid());
}

// The seconds field as it goes on the wire, byte by byte.
std::array<unsigned char, 4> wireBytes(uint64_t v) {
    // The result is a 32-bit field in a 64-bit integer, so the upper half must be empty. Copying
    // the lower half by memory shows the bytes as they would be sent, whatever the host's byte
    // order.
    EXPECT_EQ(v >> 32, 0u);
    const uint32_t low = static_cast<uint32_t>(v);
    std::array<unsigned char, 4> b{};
    std::memcpy(b.data(), &low, 4);
    return b;
}

TEST(TimeUtilsTest, NtpSecondsAreInNetworkOrder) {
    struct Case {
        uint64_t unixSeconds;
        std::array<unsigned char, 4> bytes;
    };
    // Each value is the Unix time plus 2208988800, modulo 2^32: 0 gives 0x83AA7E80, and 2085978495
    // gives 4294967295, the largest value that fits.
    const Case cases[] = {
        {0, {0x83, 0xAA, 0x7E, 0x80}},
        {1, {0x83, 0xAA, 0x7E, 0x81}},
        {2085978495ULL, {0xFF, 0xFF, 0xFF, 0xFF}},  // last second of NTP era 0
        {2085978496ULL, {0x00, 0x00, 0x00, 0x00}},  // era 1 starts again at 0
        {1798761600ULL, {0xEE, 0xE1, 0x6B, 0x00}},  // 2027-01-01
    };
    for (const Case& c : cases) EXPECT_EQ(wireBytes(qmx::TimeUtils::ntpSeconds(c.unixSeconds)), c.bytes) << c.unixSeconds;

    // The clock is read before and after the call, so a second that ticks over in between does not
    // fail the test.
    const uint64_t before = static_cast<uint64_t>(QDateTime::currentSecsSinceEpoch());
    const uint64_t ntp = qmx::TimeUtils::getNTPTime();
    const uint64_t after = static_cast<uint64_t>(QDateTime::currentSecsSinceEpoch());
    const uint32_t host = ntohl(static_cast<uint32_t>(ntp));
    EXPECT_GE(host, static_cast<uint32_t>(before + qmx::TimeUtils::QMX_NTP_UTC_DIFF_SEC));
    EXPECT_LE(host, static_cast<uint32_t>(after + qmx::TimeUtils::QMX_NTP_UTC_DIFF_SEC));
    EXPECT_EQ(ntp >> 32, 0u);

    const qint64 ms0 = QDateTime::currentMSecsSinceEpoch();
    const uint64_t ms = qmx::TimeUtils::getSystemTime();
    EXPECT_GE(static_cast<qint64>(ms), ms0);
    const QDateTime a = QDateTime::fromMSecsSinceEpoch(1000), b = QDateTime::fromMSecsSinceEpoch(-500);
    // The result is the second argument minus the first: -500 - 1000 = -1500, so times before 1970
    // work too.
    EXPECT_EQ(qmx::TimeUtils::msecsTo(a, b), -1500);
    EXPECT_EQ(qmx::TimeUtils::msecsTo(b, a), 1500);
}

}  // namespace
