/*
 * Supplies the low-level helpers of the qmx layer: error lookup, address and time comparison, C
 * string copies, fatal error handling and Qt wrappers. Both error functions search one table, and
 * the string copies end in qmx_strdup, so their results come from malloc and the caller releases
 * them with free. fatalError logs its message and then runs a replaceable handler held in a
 * file-wide pointer. The connect and disconnect wrappers abort the process on failure instead of
 * returning a status.
 */
#include "qmx/Errors.h"

#include "qmx/Logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>

#include <netinet/in.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

struct ErrorEntry {
    int code;
    const char* name;
    const char* text;
};

// Codes must stay unique because the search stops at the first match, while row order has no
// effect. The strings are literals, so pointers handed out stay valid for the whole run and must
// not be freed.
const ErrorEntry kErrors[] = {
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
};

// Returns null for a code without a row, such as -12, which the public lookups turn into "Unknown
// error".
const ErrorEntry* findError(int code) {
    for (const auto& e : kErrors)
        if (e.code == code) return &e;
    return nullptr;
}

// Compares instead of subtracting because an unsigned difference wraps: for uint32_t, 1 - 2 gives
// 4294967295, which would look like "greater".
template <typename T>
int compareUnsigned(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

void defaultCrashHandler(const char* message) {
    std::printf("Fatal error: %s\n", message);
    // _exit does not flush stdio buffers, so without this call the message could be lost when
    // stdout is a pipe or file.
    std::fflush(stdout);
    ::_exit(-1);
}

CrashHandler g_crashHandler = defaultCrashHandler;

}  // namespace

extern "C" const char* qmxErr2Str(int err) {
    const ErrorEntry* e = findError(err);
    return e ? e->name : "Unknown error";
}

extern "C" const char* qmx_get_strerror(int err) {
    const ErrorEntry* e = findError(err);
    return e ? e->text : "Unknown error";
}

// Orders by family, then port, then address, with null before any real address and two nulls
// equal. The result is always -1, 0 or 1.
extern "C" int qmx_netaddr_cmp(const struct sockaddr_storage* a, const struct sockaddr_storage* b) {
    if (!a && !b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    if (a == b) return 0;
    if (a->ss_family != b->ss_family)
        return compareUnsigned<uint16_t>(static_cast<uint16_t>(a->ss_family), static_cast<uint16_t>(b->ss_family));
    if (a->ss_family == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in*>(b);
        // Ports and IPv4 addresses are compared as stored, in network byte order. On a
        // little-endian host port 256 reads as 1 and port 1 reads as 256, so 256 sorts first; use
        // the order for lookup, not for numeric sorting.
        if (int c = compareUnsigned<uint16_t>(x->sin_port, y->sin_port)) return c;
        return compareUnsigned<uint32_t>(x->sin_addr.s_addr, y->sin_addr.s_addr);
    }
    if (a->ss_family == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
        if (int c = compareUnsigned<uint16_t>(x->sin6_port, y->sin6_port)) return c;
        int c = std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr);
        // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1 here.
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return 0;
}

extern "C" bool qmx_netaddr_eq(const struct sockaddr_storage* a, const struct sockaddr_storage* b) {
    return qmx_netaddr_cmp(a, b) == 0;
}

// The tolerance is absolute, so 0.0000001 and 0.0000002 count as equal. Any comparison with NaN
// gives false.
extern "C" bool qmx_float_eq(double a, double b) {
    return std::fabs(a - b) < 0.000001;
}

extern "C" bool qmx_streq(const char* a, const char* b) {
    // Two nulls are equal, but null and an empty string are not.
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

// Null comes back both for null input and for a failed malloc; a caller that must tell them apart
// has to test the input first, as qmxCopy does.
char* qmx_strdup(const char* s) {
    if (!s) return nullptr;
    size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(std::malloc(n));
    if (p) std::memcpy(p, s, n);
    return p;
}

unsigned char* qmx_strdup(const unsigned char* s) {
    return reinterpret_cast<unsigned char*>(qmx_strdup(reinterpret_cast<const char*>(s)));
}

// Brings tv_usec into 0..999999 while keeping the total time: {2, -300000} becomes {1, 700000}.
// Each pass moves one second.
void normalizeTimeval(timeval& tv) {
    while (tv.tv_usec >= 1000000) {
        tv.tv_sec += 1;
        tv.tv_usec -= 1000000;
    }
    while (tv.tv_usec < 0) {
        tv.tv_sec -= 1;
        tv.tv_usec += 1000000;
    }
}

// Expects normalized operands, since microseconds count only when the seconds match: {1, 1500000}
// would sort before {2, 0}.
bool operator<(const timeval& a, const timeval& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_usec < b.tv_usec;
}

timeval operator-(const timeval& a, const timeval& b) {
    timeval r;
    r.tv_sec = a.tv_sec - b.tv_sec;
    long usec = a.tv_usec - b.tv_usec;
    long carry = usec / 1000000;
    usec %= 1000000;
    // Division truncates toward zero, so a negative remainder needs a borrow. For {5, 200000} -
    // {3, 700000}, usec is -500000 and carry 0; the borrow makes them 500000 and -1, giving {1,
    // 500000}. A negative result keeps tv_usec positive too: -1.5 seconds is {-2, 500000}.
    if (usec < 0) {
        usec += 1000000;
        carry -= 1;
    }
    r.tv_sec += carry;
    r.tv_usec = usec;
    return r;
}

// Returns the previous handler so that a caller can restore it later. Null is accepted and leaves
// fatalError with logging only.
CrashHandler setCrashHandler(CrashHandler handler) {
    CrashHandler old = g_crashHandler;
    g_crashHandler = handler;
    return old;
}

void fatalError(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const QString message = QString::vasprintf(format, ap);
    va_end(ap);
    // Log first, because the default handler ends the process and nothing after it would run.
    qmx::log_error(message);
    // The named array keeps the bytes alive while the handler uses the pointer.
    const QByteArray local = message.toLocal8Bit();
    // If the handler is null or returns, control goes back to the caller of fatalError.
    if (CrashHandler h = g_crashHandler) h(local.constData());
}

bool qmx_file_exists(const QString& path) {
    // A directory gives false, even though the path exists.
    return QFileInfo(path).isFile();
}

QString qmx_read_test_file(const QString& name) {
    QString path = name;
    // A name that exists as given wins; otherwise the folders are tried in list order and the
    // first hit is used. With no hit, path stays equal to name, so the open below fails and is
    // logged.
    if (!name.isNull() && !QFileInfo::exists(name)) {
        for (const QString& folder : qmx::testDataFolders()) {
            const QString candidate = QDir(folder).filePath(name);
            if (QFileInfo::exists(candidate)) {
                path = candidate;
                break;
            }
        }
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qmx::log_error("Could not open test data file " + name + ": " + file.errorString());
        return QString();
    }
    return QString(file.readAll());
}

namespace qmx {

const Credentials Credentials::empty;

// Returns a reference to the one shared list, so callers can add or reorder search folders. Being
// a function-local static, it is built on first use.
QStringList& testDataFolders() {
    // Where the installed service keeps its test data on this platform.
    static QStringList folders{QStringLiteral("/opt/norvel/halvex")};
    return folders;
}

char* qmxDup(const char* s) { return qmx_strdup(s); }
unsigned char* qmxDup(const unsigned char* s) { return qmx_strdup(s); }

// Overwrites dst without freeing it, so dst must not own a buffer on entry. A null src is a
// success with a null dst, which leaves QMX_ERR_NO_MEMORY for a failed allocation alone.
int qmxCopy(char*& dst, char*& src) {
    if (!src) {
        dst = nullptr;
        return QMX_OK;
    }
    dst = qmx_strdup(src);
    return dst ? QMX_OK : QMX_ERR_NO_MEMORY;
}

int qmxCopy(unsigned char*& dst, unsigned char*& src) {
    if (!src) {
        dst = nullptr;
        return QMX_OK;
    }
    dst = qmx_strdup(src);
    return dst ? QMX_OK : QMX_ERR_NO_MEMORY;
}

char* cppstrdup(const QString& s) {
    if (s.isEmpty()) return nullptr;
    // The temporary byte array lives until the end of this full expression, long enough for the
    // copy.
    return qmx_strdup(s.toLocal8Bit().constData());
}

unsigned char* cppstrduputf8(const QString& s, bool nullForEmpty) {
    // With nullForEmpty false, the caller gets a one-byte heap block holding just the terminator,
    // to be freed like any other result.
    if (s.isEmpty()) return nullForEmpty ? nullptr : qmx_strdup(reinterpret_cast<const unsigned char*>(""));
    return qmx_strdup(reinterpret_cast<const unsigned char*>(s.toUtf8().constData()));
}

unsigned char* cppstrduputf8(const QString& s) { return cppstrduputf8(s, true); }

QString QStringFromUtf8(const unsigned char* s) {
    if (!s) return QString();
    return QString::fromUtf8(reinterpret_cast<const char*>(s));
}

QString appTypeToString(uint8_t appType) {
    switch (appType) {
    case 0: return QStringLiteral("QMX_APP_TYPE_NONE");
    case 1: return QStringLiteral("QMX_APP_TYPE_VOICE");
    case 2: return QStringLiteral("QMX_APP_TYPE_VOICE_SIGNALING");
    case 3: return QStringLiteral("QMX_APP_TYPE_GUEST_VOICE");
    case 4: return QStringLiteral("QMX_APP_TYPE_GUEST_VOICE_SIGNALING");
    case 5: return QStringLiteral("QMX_APP_TYPE_SOFTPHONE_VOICE");
    case 6: return QStringLiteral("QMX_APP_TYPE_VIDEO_CONFERENCING");
    case 7: return QStringLiteral("QMX_APP_TYPE_VIDEO_STREAMING");
    case 8: return QStringLiteral("QMX_APP_TYPE_VIDEO_SIGNALLING");
    case 255: return QStringLiteral("QMX_APP_TYPE_GENERIC_DATA");
    default: return QStringLiteral("Unknown app type");
    }
}

const char* backendTypeToAscii(qmx_sd_backend_type_t type) {
    // The cast lets values outside the enumerators reach the default branch.
    switch (static_cast<int>(type)) {
    case 0: return "NOT_SPEC";
    case 1: return "DHCP";
    case 2: return "DNS_SD";
    default: return "Unknown";
    }
}

// The pointer argument only selects the specialization and is never read. Some names differ from
// the C++ type: unsigned char* reports "unicode" and char* reports "string".
template <> const char* getQmxType<uint8_t>(const uint8_t*) { return "uint8_t"; }
template <> const char* getQmxType<uint16_t>(const uint16_t*) { return "uint16_t"; }
template <> const char* getQmxType<uint32_t>(const uint32_t*) { return "uint32_t"; }
template <> const char* getQmxType<int32_t>(const int32_t*) { return "int32_t"; }
template <> const char* getQmxType<uint64_t>(const uint64_t*) { return "uint64_t"; }
template <> const char* getQmxType<qmx_ip_protocol>(const qmx_ip_protocol*) { return "qmx_ip_protocol"; }
template <> const char* getQmxType<bool>(const bool*) { return "bool"; }
template <> const char* getQmxType<sockaddr_storage>(const sockaddr_storage*) { return "qmx_netaddr_t"; }
template <> const char* getQmxType<unsigned char*>(unsigned char* const*) { return "unicode"; }
template <> const char* getQmxType<char*>(char* const*) { return "string"; }

void safeConnect(const QObject* sender, const char* signal, const QObject* receiver, const char* method) {
    safeConnect(sender, signal, receiver, method, Qt::AutoConnection);
}

void safeConnect(const QObject* sender, const char* signal, const QObject* receiver, const char* method,
                 Qt::ConnectionType type) {
    // String-based connections are checked at run time, so a misspelt signature shows up here.
    // abort is called directly, bypassing the handler set by setCrashHandler.
    if (!QObject::connect(sender, signal, receiver, method, type)) {
        log_error(QStringLiteral("Qt error while trying to connect signal [") + signal + "] to slot [" + method + "]");
        std::abort();
    }
}

void safeDisconnect(const QObject* sender, const char* signal, const QObject* receiver, const char* method) {
    // disconnect returns false when nothing matched, so removing the same connection twice aborts.
    if (!QObject::disconnect(sender, signal, receiver, method)) {
        log_error(QStringLiteral("Qt error while trying to disconnect signal [") + signal + "] to slot [" + method +
                  "]");
        std::abort();
    }
}

void safeDisconnect(const QObject* sender, const QObject* receiver) {
    // The null signal and method act as wildcards, dropping every connection between the pair. At
    // least one must exist, and both objects must be non-null because the failure message reads
    // their names.
    if (!QObject::disconnect(sender, nullptr, receiver, nullptr)) {
        log_error(QStringLiteral("Qt error while trying to disconnect receiver [") + receiver->objectName() +
                  "] from sender [" + sender->objectName() + "]");
        std::abort();
    }
}

// The field order is the stream format; operator>> must read role, identity and root URL in the
// same sequence.
QDataStream& operator<<(QDataStream& s, const Credentials& c) {
    return s << c.getRole() << c.getIdentity() << c.getRootUrl();
}

QDataStream& operator>>(QDataStream& s, Credentials& c) {
    QString role, identity, rootUrl;
    s >> role >> identity >> rootUrl;
    c = Credentials(role, identity, rootUrl);
    return s;
}

}  // namespace qmx
