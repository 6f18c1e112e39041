/*
 * Exercises the small helper functions the qmx library is built on, from error texts and socket
 * address ordering to time arithmetic, string copies and fatal error handling. Where many inputs
 * share one check, a table of rows drives a loop; exact texts and signs are spelled out, so a
 * changed message or result fails. Some tests change state that the whole process shares, such as
 * the crash handler and the list of test data folders, and put it back before they end. Checks
 * that must end the process run as death tests, in a child process. Tests that count captured
 * messages call qmxtest::resetLogging first.
 */
#include "LogCapture.h"
#include "qmx/Errors.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The known codes run from 1 down to -25 with a hole at -12. The hole and the values just past
// both ends, 2 and -26, must give "Unknown error" from both functions, so a lookup by index needs
// a bounds check and a filled gap.
TEST(ErrorTexts, EveryCodeHasItsNameAndText) {
    struct Row {
        int code;
        const char* name;
        const char* text;
    } rows[] = {
        {1, "QMX_ERR_NO_MORE_RESOURCE", "No more results are to be expected"},
        {0, "QMX_OK", "Success"},
        {-1, "QMX_ERR_FAILED", "General failure"},
        {-2, "QMX_ERR_NO_INIT", "QMX service not initialized"},
        {-3, "QMX_ERR_INVALID_PARAMETER", "Invalid parameter"},
        {-4, "QMX_ERR_VALUE_RANGE", "Parameter out of range"},
        {-5, "QMX_ERR_INVALID_HANDLE", "Invalid handle"},
        {-6, "QMX_ERR_NO_RESOURCES", "Insufficient resources"},
        {-7, "QMX_ERR_NO_MEMORY", "Insufficient memory"},
        {-8, "QMX_ERR_CONNECTION_LOST", "Lost connection with QMX service"},
        {-9, "QMX_ERR_TIMEOUT", "Request has timed out"},
        {-10, "QMX_ERR_QMX_UNAVAILABLE", "QMX service unavailable"},
        {-11, "QMX_ERR_SERVICE_UNAVAILABLE", "Requested service unavailable"},
        {-12, "Unknown error", "Unknown error"},
        {-13, "QMX_ERR_PERMISSION_DENIED", "Permission denied"},
        {-14, "QMX_ERR_OPERATION_ABORTED", "Operation has been aborted"},
        {-15, "QMX_ERR_OPERATION_PENDING", "Pending completion of other operation"},
        {-16, "QMX_ERR_RESOURCE_UNAVAILABLE", "Resource not available"},
        {-17, "QMX_ERR_RESOURCE_NOT_FOUND", "Resource not found"},
        {-18, "QMX_ERR_VERSION_MISMATCH", "Service version mismatch"},
        {-19, "QMX_ERR_INVALID_SEQUENCE", "Improper operation sequence"},
        {-20, "QMX_ERR_SERVICE_NO_INIT", "Requested service not initialized"},
        {-21, "QMX_ERR_WRONG_FORMAT", "Wrong format"},
        {-22, "QMX_ERR_SSL_FAILED", "SSL handshake failed"},
        {-23, "QMX_ERR_MGMT_BAD_METHOD", "Unknown management method"},
        {-24, "QMX_ERR_MGMT_NOT_AUTHORIZED", "No authorization for management method"},
        {-25, "QMX_ERR_PARAMETER_TOO_BIG", "Parameter takes too much memory"},
        {-26, "Unknown error", "Unknown error"},
        {2, "Unknown error", "Unknown error"},
    };
    for (const auto& r : rows) {
        // The loop goes on after a mismatch, so the code is streamed out to tell which row failed.
        EXPECT_STREQ(qmxErr2Str(r.code), r.name) << r.code;
        EXPECT_STREQ(qmx_get_strerror(r.code), r.text) << r.code;
    }
}

// The storage is zeroed first, so bytes that are not set here cannot make two equal addresses
// differ. ip must be a valid dotted literal, as bad text would leave the address at 0.0.0.0.
sockaddr_storage v4(const char* ip, uint16_t port) {
    sockaddr_storage ss{};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip, &a->sin_addr);
    return ss;
}

// Flow info and scope id stay 0 from the initialiser; a test that needs a scope sets it on a copy.
sockaddr_storage v6(const char* ip, uint16_t port) {
    sockaddr_storage ss{};
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    return ss;
}

TEST(NetaddrCompare, TotalOrder) {
    auto a = v4("127.0.0.1", 80), b = v4("127.0.0.1", 80);
    EXPECT_EQ(qmx_netaddr_cmp(&a, &b), 0);
    EXPECT_TRUE(qmx_netaddr_eq(&a, &b));
    // Null is a legal argument: two nulls are equal, and null sorts before a real address.
    EXPECT_EQ(qmx_netaddr_cmp(nullptr, nullptr), 0);
    EXPECT_TRUE(qmx_netaddr_eq(nullptr, nullptr));
    EXPECT_EQ(qmx_netaddr_cmp(nullptr, &a), -1);
    EXPECT_EQ(qmx_netaddr_cmp(&a, nullptr), 1);

    auto six = v6("::1", 80);
    EXPECT_EQ(qmx_netaddr_cmp(&a, &six), -1);  // IPv4 first
    EXPECT_EQ(qmx_netaddr_cmp(&six, &a), 1);

    // The port decides first, then the address; both as stored, read in host order.
    auto p81 = v4("127.0.0.1", 81);
    // If stored ports are read in host order, numeric order is not kept on a little-endian
    // machine: port 255 (bytes 00 FF) reads as 65280 and port 256 (01 00) as 1. The checks ask
    // only for a nonzero result whose sign flips when the arguments are swapped.
    EXPECT_NE(qmx_netaddr_cmp(&a, &p81), 0);
    EXPECT_EQ(qmx_netaddr_cmp(&a, &p81), -qmx_netaddr_cmp(&p81, &a));
    auto other = v4("127.0.0.2", 80);
    EXPECT_NE(qmx_netaddr_cmp(&a, &other), 0);

    // The two addresses differ only in the last of their 16 bytes, so a comparison that stopped
    // early would return 0.
    auto six2 = v6("::2", 80);
    EXPECT_EQ(qmx_netaddr_cmp(&six, &six2), -1);  // memcmp order
    // The copy differs in nothing but its scope id and must still compare equal, so the same
    // address on two interfaces counts as one.
    auto scoped = six;
    reinterpret_cast<sockaddr_in6*>(&scoped)->sin6_scope_id = 7;
    EXPECT_EQ(qmx_netaddr_cmp(&six, &scoped), 0);

    // For AF_UNIX only the family counts. The fill starts at offset 2 to leave the family field
    // alone, and the 20 differing bytes behind it must not change the result.
    sockaddr_storage u1{}, u2{};
    u1.ss_family = u2.ss_family = AF_UNIX;
    std::memset(reinterpret_cast<char*>(&u2) + 2, 0x55, 20);
    EXPECT_EQ(qmx_netaddr_cmp(&u1, &u2), 0);
}

TEST(TimeValues, NormaliseCompareSubtract) {
    struct Row {
        long as, au, bs, bu, rs, ru;
    } rows[] = {
        {5, 100, 3, 200, 1, 999900},
        {1, 0, 3, 0, -2, 0},
        {3, 2500000, 1, 0, 4, 500000},
        {0, -1500000, 0, 0, -2, 500000},
    };
    // The difference keeps its microseconds within 0 to 999999 and carries the sign in the
    // seconds. In the first row 100 - 200 gives -100, so one second is borrowed: 1 s and 999900.
    // In the third, 3 s and 2500000 count as 5 s and 500000 before 1 s is taken off.
    for (const auto& r : rows) {
        timeval a{r.as, r.au}, b{r.bs, r.bu};
        timeval d = a - b;
        EXPECT_EQ(d.tv_sec, r.rs);
        EXPECT_EQ(d.tv_usec, r.ru);
    }
    timeval t{1, 2500000};
    normalizeTimeval(t);
    EXPECT_EQ(t.tv_sec, 3);
    EXPECT_EQ(t.tv_usec, 500000);
    // A single microsecond below zero borrows a whole second, so {1, -1} becomes {0, 999999}.
    timeval n{1, -1};
    normalizeTimeval(n);
    EXPECT_EQ(n.tv_sec, 0);
    EXPECT_EQ(n.tv_usec, 999999);
    EXPECT_TRUE((timeval{1, 5}) < (timeval{1, 6}));
    // A normalised negative time has positive microseconds: {-1, 5} means -0.999995 s and comes
    // before zero. Seconds are therefore compared first.
    EXPECT_TRUE((timeval{-1, 5}) < (timeval{0, 0}));
    EXPECT_FALSE((timeval{2, 0}) < (timeval{1, 999999}));
}

TEST(ValueHelpers, FloatsAndStrings) {
    // The tolerance lies between the two differences tried here, 0.0000005 (equal) and 0.000002
    // (not equal). NaN equals nothing, itself included.
    EXPECT_TRUE(qmx_float_eq(1.0, 1.0000005));
    EXPECT_FALSE(qmx_float_eq(1.0, 1.000002));
    EXPECT_FALSE(qmx_float_eq(NAN, NAN));
    EXPECT_FALSE(qmx_float_eq(1.0, NAN));

    EXPECT_EQ(qmx_strdup(static_cast<const char*>(nullptr)), nullptr);
    char* s = qmx_strdup("abc");
    EXPECT_STREQ(s, "abc");
    // The copies are released with free, so the helpers must allocate with malloc or a relative,
    // not with new.
    std::free(s);
    EXPECT_TRUE(qmx_streq(nullptr, nullptr));
    EXPECT_FALSE(qmx_streq("a", nullptr));
    EXPECT_FALSE(qmx_streq(nullptr, "a"));
    EXPECT_TRUE(qmx_streq("ab", "ab"));
    EXPECT_FALSE(qmx_streq("ab", "abc"));

    char* src = nullptr;
    // The target starts as a pointer that is neither null nor valid. qmxCopy must overwrite it
    // without reading or freeing it, so a caller who holds an old copy has to free that first.
    char* dst = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(qmx::qmxCopy(dst, src), 0);
    EXPECT_EQ(dst, nullptr);
    char text[] = "copy";
    src = text;
    EXPECT_EQ(qmx::qmxCopy(dst, src), 0);
    EXPECT_STREQ(dst, "copy");
    EXPECT_NE(dst, src);
    std::free(dst);

    // Null and empty strings both come back as nullptr, so a caller cannot tell them apart by the
    // result.
    EXPECT_EQ(qmx::cppstrdup(QString()), nullptr);
    EXPECT_EQ(qmx::cppstrdup(QString("")), nullptr);
    char* c = qmx::cppstrdup("x");
    EXPECT_STREQ(c, "x");
    std::free(c);
    EXPECT_EQ(qmx::cppstrduputf8(QString("")), nullptr);
    // With false as the second argument an empty string yields a real buffer that holds just the
    // terminator, and the caller must free it.
    unsigned char* e = qmx::cppstrduputf8(QString(""), false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0], 0);
    std::free(e);
    // Four characters that take six bytes in UTF-8, so a copy sized by character count would be
    // cut short.
    unsigned char* u = qmx::cppstrduputf8(QString::fromUtf8("gr\xC3\xBC\xC3\x9F"));
    EXPECT_STREQ(reinterpret_cast<char*>(u), "gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(qmx::QStringFromUtf8(u), QString::fromUtf8("gr\xC3\xBC\xC3\x9F"));
    std::free(u);
    EXPECT_TRUE(qmx::QStringFromUtf8(nullptr).isNull());
}

TEST(ValueHelpers, TypeNames) {
    EXPECT_EQ(qmx::appTypeToString(0), "QMX_APP_TYPE_NONE");
    EXPECT_EQ(qmx::appTypeToString(8), "QMX_APP_TYPE_VIDEO_SIGNALLING");
    // The known values are not one unbroken run: 8 has a name, 9 has none, and 255 has one again.
    EXPECT_EQ(qmx::appTypeToString(9), "Unknown app type");
    EXPECT_EQ(qmx::appTypeToString(255), "QMX_APP_TYPE_GENERIC_DATA");
    EXPECT_STREQ(qmx::backendTypeToAscii(QMX_SD_BACKEND_NOT_SPEC), "NOT_SPEC");
    EXPECT_STREQ(qmx::backendTypeToAscii(QMX_SD_BACKEND_DNS_SD), "DNS_SD");
    EXPECT_STREQ(qmx::backendTypeToAscii(static_cast<qmx_sd_backend_type_t>(3)), "Unknown");
    // The null argument only selects the type, so getQmxType must not read through it.
    EXPECT_STREQ(qmx::getQmxType<uint16_t>(nullptr), "uint16_t");
    EXPECT_STREQ(qmx::getQmxType<sockaddr_storage>(nullptr), "qmx_netaddr_t");
    EXPECT_STREQ(qmx::getQmxType<unsigned char*>(nullptr), "unicode");
    EXPECT_STREQ(qmx::getQmxType<char*>(nullptr), "string");
    EXPECT_STREQ(qmx::getQmxType<qmx_ip_protocol>(nullptr), "qmx_ip_protocol");
}

// The crash handler is a plain function without a context argument, so the message has to leave it
// through a global.
QString g_crashMessage;
void recordingHandler(const char* message) { g_crashMessage = message; }

TEST(FatalError, LogsThenCallsTheHandler) {
    qmxtest::resetLogging();
    // recordingHandler returns, and fatalError then returns as well, which lets the test go on in
    // the same process.
    CrashHandler old = setCrashHandler(recordingHandler);
    fatalError("%s %d", "Aborting after", 3);
    EXPECT_EQ(g_crashMessage, "Aborting after 3");
    EXPECT_EQ(qmxtest::CaptureBackend::messages("error"), QStringList{"Aborting after 3"});
    // Restores the earlier handler and, by the returned value, checks that setCrashHandler hands
    // back the one it replaces.
    EXPECT_EQ(setCrashHandler(old), recordingHandler);
}

TEST(FatalErrorDeathTest, DefaultHandlerEndsAtOnce) {
    EXPECT_EXIT(fatalError("no config"), ::testing::ExitedWithCode(255), "");
}

// Called inside the EXPECT_DEATH statement, so it changes logging in the child process only. It is
// needed because EXPECT_DEATH matches its pattern against the child's stderr.
void errorsToStderr() {
    qmx::LoggerRepository::clearRepository();
    qmx::LoggerRepository::setConfigurator(nullptr);
    qmx::LoggerRepository::configure("error", "stderr");
}

// Qt's SIGNAL and SLOT macros put a 2 or a 1 in front of the signature, which is why those digits
// appear in the expected text.
TEST(SafeConnectDeathTest, RefusedConnectionAborts) {
    QObject a, b;
    EXPECT_DEATH(errorsToStderr(); qmx::safeConnect(&a, SIGNAL(noSuchSignal()), &b, SLOT(deleteLater())),
                 "Qt error while trying to connect signal \\[2noSuchSignal\\(\\)\\] to slot \\[1deleteLater\\(\\)\\]");
    // The two objects were never connected, so there is nothing to disconnect, and that too ends
    // the process.
    EXPECT_DEATH(errorsToStderr(); qmx::safeDisconnect(&a, &b), "Qt error while trying to disconnect receiver");
}

TEST(SafeConnect, WorkingConnection) {
    QObject a, b;
    // The object name is never set, so the signal does not fire. That matters, as deleteLater must
    // not run on an object that lives on the stack.
    qmx::safeConnect(&a, SIGNAL(objectNameChanged(QString)), &b, SLOT(deleteLater()));
    qmx::safeDisconnect(&a, SIGNAL(objectNameChanged(QString)), &b, SLOT(deleteLater()));
}

TEST(TestFiles, FoundAsNamedOrUnderTheInstallFolder) {
    qmxtest::resetLogging();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile f(dir.filePath("data.txt"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("payload\n");
    f.close();
    EXPECT_EQ(qmx_read_test_file(dir.filePath("data.txt")), "payload\n");
    EXPECT_TRUE(qmx_file_exists(dir.filePath("data.txt")));
    EXPECT_FALSE(qmx_file_exists(dir.path()));

    // testDataFolders returns a reference to the shared list, so the test keeps a copy and assigns
    // through the call, once to change the list and once to restore it.
    const QStringList saved = qmx::testDataFolders();
    qmx::testDataFolders() = QStringList{dir.path()};
    EXPECT_EQ(qmx_read_test_file("data.txt"), "payload\n");
    // A missing file gives a null result, which a caller can tell from an empty file.
    EXPECT_TRUE(qmx_read_test_file("missing.txt").isNull());
    qmx::testDataFolders() = saved;
    const QStringList errors = qmxtest::CaptureBackend::messages("error");
    // One message for the whole test: finding data.txt under the folder must not log a failed
    // first attempt.
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].startsWith("Could not open test data file missing.txt: ")) << errors[0].toStdString();
}

TEST(Credentials, ValueAndStream) {
    qmx::Credentials c("admin", "id", "https://root");
    EXPECT_FALSE(c.isEmpty());
    EXPECT_TRUE(qmx::Credentials::empty.isEmpty());
    EXPECT_TRUE(qmx::Credentials::empty.getRole().isNull());
    // An empty role alone makes the value empty, whatever the other two fields hold.
    EXPECT_TRUE(qmx::Credentials("", "id", "url").isEmpty());
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << c;
    }
    // Fixes the stream layout as three QStrings in the order role, identity, root URL. A changed
    // order in the operators would still pass the round trip below but fail this comparison.
    QByteArray expected;
    {
        QDataStream out(&expected, QIODevice::WriteOnly);
        out << QString("admin") << QString("id") << QString("https://root");
    }
    EXPECT_EQ(bytes, expected);
    qmx::Credentials back;
    QDataStream in(bytes);
    in >> back;
    EXPECT_EQ(back.getRole(), "admin");
    EXPECT_EQ(back.getIdentity(), "id");
    EXPECT_EQ(back.getRootUrl(), "https://root");
}

}  // namespace
