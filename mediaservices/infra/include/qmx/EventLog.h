// Operating-system errors with their message text, and the system event log.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <stdexcept>

namespace qmx {

// The text of a Windows error code or HRESULT.
QString qmxStrerror(int code);

// A platform refusal: what() is the system's text of the code, whatever
// context the thrower named.
class SystemError : public std::runtime_error {
public:
    explicit SystemError(int code);
    SystemError(const char* context, int code);
    SystemError(const QString& context, int code);
    ~SystemError() override;

    const char* what() const noexcept override { return _message.constData(); }
    virtual int error() const { return _error; }

private:
    QByteArray _message;
    int _error;
};

class EventLog {
public:
    enum EventType { Success = 0, Information = 1, Warning = 2, Error = 3 };
    // Any int is a source: those other than 1 and 2 name "Application".
    enum EventSource : int { Application = 0, Security = 1, System = 2 };

    virtual ~EventLog();
    virtual bool report(int eventType, uint16_t category, uint32_t eventId, const QStringList& strings) = 0;
    virtual bool clear() = 0;

    // Registers an event source of that name; a null server means this computer.
    static EventLog* create(const QString& sourceName, const QString& serverName);
    static EventLog* open(const QString& logName, const QString& serverName);
    static EventLog* open(EventSource source, const QString& serverName);

    // The syslog daemon's socket the events are mirrored to ("/dev/log" unless
    // set); an empty path writes the log files alone.
    static void setSocketPath(const QString& path);
    static QString socketPath();

    // The texts the event viewer shows: category 1..26, and the four message
    // identifiers (severity bits included) with "%1" filled in.
    static QString categoryText(int category);
    static QString messageText(uint32_t eventId, const QStringList& strings);
};

}  // namespace qmx
