// The event log over the local syslog daemon: one datagram per event, in the
// classic syslog form, with the category and event identifier as fields.
// Creating the log connects to the daemon, so a missing daemon fails at once.
#include "qmx/EventLog.h"

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace qmx {

namespace {

QMutex g_pathMutex;
QString g_socketPath = QStringLiteral("/dev/log");

// Facility "user" (1); the level follows the event type.
int priorityOf(int eventType) {
    const int facility = 1 << 3;
    switch (eventType) {
    case EventLog::Success: return facility | 5;  // notice
    case EventLog::Warning: return facility | 4;  // warning
    case EventLog::Error: return facility | 3;    // err
    default: return facility | 6;                 // info
    }
}

bool fillAddress(const QString& path, sockaddr_un& addr) {
    const QByteArray p = path.toLocal8Bit();
    if (p.isEmpty() || static_cast<size_t>(p.size()) >= sizeof addr.sun_path) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.constData(), static_cast<size_t>(p.size()));
    return true;
}

int connectTo(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw SystemError(errno, std::strerror(errno));
    sockaddr_un addr;
    if (!fillAddress(path, addr)) {
        ::close(fd);
        throw SystemError(ENAMETOOLONG, std::strerror(ENAMETOOLONG));
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = errno;
        ::close(fd);
        throw SystemError(e, std::strerror(e));
    }
    return fd;
}

class SyslogEventLog : public EventLog {
public:
    SyslogEventLog(const QString& ident, const QString& path) : _ident(ident.toLocal8Bit()), _path(path) {
        _fd = connectTo(_path);
    }
    ~SyslogEventLog() override { ::close(_fd); }

    bool report(int eventType, uint16_t category, uint32_t eventId, const QStringList& strings) override {
        QByteArray text;
        for (const QString& s : strings) {
            QByteArray piece = s.left(kMaxStringLength).toLocal8Bit();
            if (!piece.isEmpty()) piece[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(piece[0])));
            if (!text.isEmpty()) text += ' ';
            text += piece;
        }
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::tm tm;
        localtime_r(&now, &tm);
        std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
        char head[128];
        std::snprintf(head, sizeof head, "<%d>%s ", priorityOf(eventType), stamp);
        QByteArray record(head);
        record += _ident;
        record += "[" + QByteArray::number(static_cast<qint64>(::getpid())) + "]: ";
        record += "[category=" + QByteArray::number(category) + " event_id=0x" +
                  QByteArray::number(eventId, 16).toUpper().rightJustified(8, '0') + "] ";
        record += text;
        if (::send(_fd, record.constData(), static_cast<size_t>(record.size()), MSG_NOSIGNAL) == record.size())
            return true;
        // The daemon may have restarted: connect afresh once, else this event is lost.
        try {
            const int fd = connectTo(_path);
            ::close(_fd);
            _fd = fd;
        } catch (const SystemError&) {
            return false;
        }
        return ::send(_fd, record.constData(), static_cast<size_t>(record.size()), MSG_NOSIGNAL) == record.size();
    }

    void clear() override {}  // the daemon owns its files

private:
    QByteArray _ident;
    QString _path;
    int _fd = -1;
};

void checkLocal(const QString& serverName) {
    if (!serverName.isNull() && !serverName.isEmpty())
        throw SystemError(EHOSTUNREACH, "Remote event logs are not supported: " + serverName.toStdString());
}

}  // namespace

EventLog::~EventLog() = default;

void EventLog::setSocketPath(const QString& path) {
    QMutexLocker lock(&g_pathMutex);
    g_socketPath = path;
}

QString EventLog::socketPath() {
    QMutexLocker lock(&g_pathMutex);
    return g_socketPath;
}

EventLog* EventLog::create(const QString& sourceName, const QString& serverName) {
    checkLocal(serverName);
    return new SyslogEventLog(sourceName, socketPath());
}

EventLog* EventLog::open(EventSource source, const QString& serverName) {
    checkLocal(serverName);
    static const char* const kNames[] = {"Application", "Security", "System"};
    const int i = source >= Application && source <= System ? source : Application;
    return new SyslogEventLog(QString::fromLatin1(kNames[i]), socketPath());
}

}  // namespace qmx
