// Named loggers configured by configuration texts, sharing their back ends.
#pragma once

#include <QMap>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>

#include <sys/time.h>

#include <atomic>
#include <map>
#include <memory>

// Routes messages from named loggers to output sinks that several loggers can share. A
// configuration text is parsed into a LogInfo, and that value is the key under which the
// repository files a LoggerBackend, so equal settings lead to one sink. The repository is all
// static: its maps, configurator and recursive mutex serve the whole process. Callers get a const
// Logger and check a severity or log through it, while configuration needs a mutable one. Code
// that caches such a reference must compare the generation number and fetch the logger again once
// it has changed.
class QTextStream;
class QHostAddress;
class QFileInfo;
class QDateTime;
class QVariant;
class QUrl;

namespace qmx {

class LoggerBase {
public:
    // The values rise from Debug to Error, so a plain int can serve as a minimum: measured against
    // 3, Warn (3) and Error (4) reach it and Success (2) does not.
    enum Severity { Debug = 0, Info = 1, Success = 2, Warn = 3, Error = 4 };
};

class LoggerBackend {
public:
    LoggerBackend() = default;
    virtual ~LoggerBackend();
    virtual bool init(const QStringList& params, QString& error);
    virtual void log(const QString& loggerName, const QString& message, int severity) = 0;
    virtual QString getName() const = 0;
    static QString getTimeStamp();
    // The same text into a buffer; returns its length.
    static int formatTimeStamp(char (&stamp)[32]);
};

class LogInfo {
public:
    enum Type : int { None = 0, Stdout = 1, Stderr = 2, Syslog = 3, Logcat = 4, File = 5 };

    LogInfo(Type type = None, const QStringList& params = QStringList());
    static LogInfo parse(const QString& loggerName, const QString& configuration);

    // This ordering decides which configurations share a backend in BackendMap. Two infos of which
    // neither is less than the other are one key there, whatever operator== answers, so it must
    // stay a strict weak ordering.
    bool operator<(const LogInfo& other) const;
    bool isSame(const LogInfo& other) const;
    bool operator==(const LogInfo& other) const;

    Type getType() const { return _type; }
    const QStringList& getParams() const { return _params; }
    int getMinSeverity() const { return _minSeverity; }

private:
    Type _type;
    QStringList _params;
    int _minSeverity;
};

class LogBackendFactory {
public:
    virtual ~LogBackendFactory();
    virtual LoggerBackend* createBackend(LogInfo::Type type) = 0;
};

class Logger;
typedef void (*LoggerConfigurator)(Logger& logger);

class Logger : public LoggerBase {
public:
    bool isEnabled(int severity) const;
    void log(const QString& message, int severity) const;
    QString getName() const { return _name; }
    QString getTarget() const;
    int configure(const QString& configuration, LogBackendFactory& factory);

protected:
    // Protected, with the repository as a friend, so ordinary code cannot make loggers that the
    // repository does not know. std::make_shared cannot call it directly either.
    Logger(const char* name, LoggerConfigurator configurator);
    friend class LoggerRepository;

private:
    static QString logType2str(const QString& target);

    QString _name;
    std::shared_ptr<LoggerBackend> _backend;  // changed under the repository mutex
    // What log() reads without a lock. Every backend a logger ever had stays in the
    // repository's backend table until clearRepository, so the pointer stays valid.
    std::atomic<LoggerBackend*> _current{nullptr};
    std::atomic<int> _minSeverity{0};
    QString _target;
};

class LoggerRepository {
public:
    typedef std::map<QString, std::shared_ptr<Logger>> LoggerMap;
    typedef std::map<LogInfo, std::shared_ptr<LoggerBackend>> BackendMap;

    static const Logger& getLogger(const char* name);
    static int configure(const char* name, const char* configuration, LogBackendFactory& factory);
    static int configure(const char* name, const char* configuration);
    static std::pair<std::shared_ptr<LoggerBackend>, int> getBackend(const QString& loggerName, const LogInfo& info,
                                                                     LogBackendFactory& factory, int& result);
    static LoggerMap getLoggers();
    static LoggerConfigurator setConfigurator(LoggerConfigurator configurator);
    static LoggerConfigurator getConfigurator();
    static void setAllowedDirs(const QString& dirs);
    static QString getAllowedDirs();
    static void configureLoggers();
    static void configureQt();
    static void clearRepository();

    static const QString defaultBackend;
    static bool allowedDirsUnrestricted;
    // Recursive, so a thread that already holds it can enter another repository method that locks
    // it without blocking on itself.
    static QRecursiveMutex loggerRepoMutex;

    // Bumped whenever loggers are dropped, so that cached references are fetched again.
    static int generation();

protected:
    static void clearLoggers();

private:
    static Logger& getLoggerLocked(const char* name);

    static LoggerMap* _loggers;
    static BackendMap _backends;
    static QString _allowedDirs;
    static LoggerConfigurator _configurator;
};

void log_error(const QString& message);

// Without this overload QTextStream would take its const void* one and print the address instead
// of the text.
QTextStream& operator<<(QTextStream& s, const unsigned char* utf8);
QTextStream& operator<<(QTextStream& s, const QHostAddress& a);
QTextStream& operator<<(QTextStream& s, const QFileInfo& f);
QTextStream& operator<<(QTextStream& s, const QDateTime& d);
QTextStream& operator<<(QTextStream& s, const QVariant& v);
QTextStream& operator<<(QTextStream& s, timeval tv);
QTextStream& operator<<(QTextStream& s, const QUrl& u);
QTextStream& operator<<(QTextStream& s, const QList<QString>& l);

}  // namespace qmx
