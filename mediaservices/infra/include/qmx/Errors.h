// Result codes, value helpers and small shared types of the media services runtime.
#pragma once

#include <QDataStream>
#include <QString>
#include <QStringList>

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>

#include "qmx/qmx_errors.h"

// Gives the runtime one shared set of free functions for error text, comparisons, C string copies
// and checked signal connections, plus a small value class for credentials. Functions at global
// scope serve C callers or work on global types such as timeval, while those in the qmx namespace
// deal with Qt strings and the runtime's own types. Field type names are chosen at compile time
// from a pointer's type, and credentials pass through QDataStream by a pair of operators.
class QObject;

extern "C" {
const char* qmxErr2Str(int err);
const char* qmx_get_strerror(int err);
int qmx_netaddr_cmp(const struct sockaddr_storage* a, const struct sockaddr_storage* b);
bool qmx_netaddr_eq(const struct sockaddr_storage* a, const struct sockaddr_storage* b);
bool qmx_float_eq(double a, double b);
bool qmx_streq(const char* a, const char* b);
}

// Kept outside the extern "C" block because C linkage allows one function per name, and this one
// is overloaded.
char* qmx_strdup(const char* s);
unsigned char* qmx_strdup(const unsigned char* s);

void normalizeTimeval(timeval& tv);
bool operator<(const timeval& a, const timeval& b);
timeval operator-(const timeval& a, const timeval& b);

typedef void (*CrashHandler)(const char* message);
CrashHandler setCrashHandler(CrashHandler handler);
// The attribute makes the compiler check arguments from the second on against the format, so a
// QString must be converted first, for example with qPrintable.
void fatalError(const char* format, ...) __attribute__((format(printf, 1, 2)));

bool qmx_file_exists(const QString& path);
QString qmx_read_test_file(const QString& name);

namespace qmx {

char* qmxDup(const char* s);
unsigned char* qmxDup(const unsigned char* s);
// Both pointers are taken by non-const reference, so the call can change the caller's src as well
// as dst; a string literal cannot be passed.
int qmxCopy(char*& dst, char*& src);
int qmxCopy(unsigned char*& dst, unsigned char*& src);

char* cppstrdup(const QString& s);
unsigned char* cppstrduputf8(const QString& s, bool nullForEmpty);
unsigned char* cppstrduputf8(const QString& s);
QString QStringFromUtf8(const unsigned char* s);

QString appTypeToString(uint8_t appType);
const char* backendTypeToAscii(qmx_sd_backend_type_t type);

// Type names of the primitive field types; the record types add their own.
template <typename T> const char* getQmxType(const T*);
template <> const char* getQmxType<uint8_t>(const uint8_t*);
template <> const char* getQmxType<uint16_t>(const uint16_t*);
template <> const char* getQmxType<uint32_t>(const uint32_t*);
template <> const char* getQmxType<int32_t>(const int32_t*);
template <> const char* getQmxType<uint64_t>(const uint64_t*);
template <> const char* getQmxType<qmx_ip_protocol>(const qmx_ip_protocol*);
template <> const char* getQmxType<bool>(const bool*);
template <> const char* getQmxType<sockaddr_storage>(const sockaddr_storage*);
// T is the field's own type, not what it points to: for a field char* p, passing &p deduces T as
// char*. A type with no specialization still compiles but fails at link time.
template <> const char* getQmxType<unsigned char*>(unsigned char* const*);
template <> const char* getQmxType<char*>(char* const*);

// Connections whose failure is a programming error: log and abort.
void safeConnect(const QObject* sender, const char* signal, const QObject* receiver, const char* method);
void safeConnect(const QObject* sender, const char* signal, const QObject* receiver, const char* method,
                 Qt::ConnectionType type);
void safeDisconnect(const QObject* sender, const char* signal, const QObject* receiver, const char* method);
void safeDisconnect(const QObject* sender, const QObject* receiver);

// Folders searched for a test data file that is not found as named.
QStringList& testDataFolders();

class Credentials {
public:
    Credentials() = default;
    // Declaring the copy operations suppresses the implicit moves, so std::move on a Credentials
    // copies, which is cheap with QString's implicit sharing.
    Credentials(const Credentials&) = default;
    Credentials(const QString& role, const QString& identity, const QString& rootUrl)
        : _role(role), _identity(identity), _rootUrl(rootUrl) {}
    Credentials& operator=(const Credentials&) = default;

    const QString& getRole() const { return _role; }
    void setRole(const QString& v) { _role = v; }
    const QString& getIdentity() const { return _identity; }
    void setIdentity(const QString& v) { _identity = v; }
    const QString& getRootUrl() const { return _rootUrl; }
    void setRootUrl(const QString& v) { _rootUrl = v; }
    // The role alone decides: an identity or root URL set without a role still counts as empty.
    bool isEmpty() const { return _role.isEmpty(); }

    static const Credentials empty;

private:
    QString _role;
    QString _identity;
    QString _rootUrl;
};

// Both operators must handle the fields in the same order, since QDataStream stores no field
// names.
QDataStream& operator<<(QDataStream& s, const Credentials& c);
QDataStream& operator>>(QDataStream& s, Credentials& c);

}  // namespace qmx
