// The log back ends: standard output or error, a rotating file, the event log.
#pragma once

#include "qmx/Logger.h"

#include <QMap>
#include <QMutex>

#include <cstdio>
#include <memory>

// Declares the concrete sinks behind the LoggerBackend interface, plus the factory that makes one
// for a given LogInfo type. A sink takes its settings as a string list through init and its lines
// through log, with logger name and severity beside the text. The file sink also carries a running
// size and a mutex of its own, while the stdio sink holds just a stream and a name.
class QFile;

namespace qmx {

class EventLog;

class StdioLoggerBackend : public LoggerBackend {
public:
    // The stream is kept as a bare pointer and no destructor is declared here, so whoever passes
    // it in has to keep it open while the backend can still log.
    StdioLoggerBackend(FILE* stream, const QString& name) : _stream(stream), _name(name) {}
    void log(const QString& loggerName, const QString& message, int severity) override;
    QString getName() const override { return _name; }
    static const char* severityLetter(int severity);

private:
    FILE* _stream;
    QString _name;
};

class FileLoggerBackend : public LoggerBackend {
public:
    FileLoggerBackend();
    ~FileLoggerBackend() override;
    bool init(const QStringList& params, QString& error) override;
    void log(const QString& loggerName, const QString& message, int severity) override;
    QString getName() const override { return "file:" + _path; }

    static QString fileName(const QString& path, int number);

private:
    bool prepareWrite(qint64 n);
    void rotate();
    bool openFile(qint64 n);

    QString _path;
    qint64 _maxSize = 51200;
    int _maxFiles = 1;
    qint64 _currentSize = 0;
    QFile* _file = nullptr;
    // QMutex cannot be copied, so neither can this class, and two backends never come to share one
    // raw _file pointer by copying.
    QMutex _mutex;
};

class SyslogLoggerBackendBase : public LoggerBackend {
public:
    explicit SyslogLoggerBackendBase(const QString& sourceName) : _sourceName(sourceName) {}
    bool init(const QStringList& params, QString& error) override;
    void log(const QString& loggerName, const QString& message, int severity) override;
    QString getName() const override { return QStringLiteral("syslog"); }

    static int getEventType(int severity);
    static uint32_t getEventId(int severity);
    uint16_t getCategory(const QString& loggerName) const;

protected:
    QMap<QString, uint16_t> _categories;
    std::shared_ptr<EventLog> _eventLog;
    QString _sourceName;
};

class SyslogLoggerBackend : public SyslogLoggerBackendBase {
public:
    SyslogLoggerBackend();
};

class DefaultLogBackendFactory : public LogBackendFactory {
public:
    LoggerBackend* createBackend(LogInfo::Type type) override;
};

}  // namespace qmx
