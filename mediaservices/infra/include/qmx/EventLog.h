// The system event log, written to the local syslog daemon's socket.
#pragma once

#include <QStringList>

#include <cstdint>
#include <stdexcept>

namespace qmx {

// A platform refusal, with the platform's error text.
class SystemError : public std::runtime_error {
public:
    SystemError(int code, const std::string& text) : std::runtime_error(text), _code(code) {}
    int code() const { return _code; }

private:
    int _code;
};

class EventLog {
public:
    enum EventType { Success = 0, Information = 1, Warning = 2, Error = 3 };
    enum EventSource { Application = 0, Security = 1, System = 2 };

    virtual ~EventLog();
    virtual bool report(int eventType, uint16_t category, uint32_t eventId, const QStringList& strings) = 0;
    virtual void clear() = 0;

    // Registers an event source of that name; a null server means this computer.
    static EventLog* create(const QString& sourceName, const QString& serverName);
    static EventLog* open(EventSource source, const QString& serverName);

    // The daemon's socket ("/dev/log" unless set); tests point it at their own.
    static void setSocketPath(const QString& path);
    static QString socketPath();

    // Longest string of one event, as the platform takes it.
    static const int kMaxStringLength = 31839;
};

}  // namespace qmx
