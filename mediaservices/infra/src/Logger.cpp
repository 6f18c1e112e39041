/*
 * Keeps the loggers by name, turns configuration strings into backends, and passes messages on to
 * them. A configuration string is parsed into a LogInfo, with which getBackend finds a backend
 * already in use or creates one through the factory; the logger then publishes it in an atomic
 * pointer, so Logger::log needs no repository lock. Changes to the configuration run under one
 * recursive mutex. Code that caches a logger must compare the generation number, which changes
 * when the loggers are cleared.
 */
#include "qmx/Logger.h"

#include "qmx/HappensBefore.h"
#include "qmx/DynConf.h"
#include "qmx/Errors.h"
#include "qmx/LogBackends.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHostAddress>
#include <QMutexLocker>
#include <QTextStream>
#include <QUrl>
#include <QVariant>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qmx {

namespace {

std::atomic<int> g_generation{0};

bool isOffKeyword(const QString& k) {
    return k.isEmpty() || k.compare("off", Qt::CaseInsensitive) == 0 || k.compare("false", Qt::CaseInsensitive) == 0 ||
           k.compare("no", Qt::CaseInsensitive) == 0 || k == "0";
}

void qtMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& text) {
    static thread_local const Logger* cached = nullptr;
    static thread_local int cachedGeneration = -1;
    // Critical and fatal messages go to the "error" logger whatever the threshold of the "qt"
    // logger is; a fatal one ends the process after it has been logged.
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        log_error(text);
        if (type == QtFatalMsg) std::abort();
        return;
    }
    // Fetching a logger takes the repository mutex, so each thread keeps the pointer until the
    // generation changes. After clearLoggers the old pointer may lead to a freed logger.
    if (!cached || cachedGeneration != LoggerRepository::generation()) {
        cached = &LoggerRepository::getLogger("qt");
        cachedGeneration = LoggerRepository::generation();
    }
    const int severity = type == QtDebugMsg ? LoggerBase::Debug : (type == QtInfoMsg ? LoggerBase::Info : LoggerBase::Warn);
    if (cached->isEnabled(severity)) cached->log(text, severity);
}

}  // namespace

// ---- LoggerBackend ----

LoggerBackend::~LoggerBackend() = default;

bool LoggerBackend::init(const QStringList&, QString& error) {
    error.clear();
    return true;
}

// "yy/MM/dd hh:mm:ss.zzz" in local time. The part up to the seconds is kept per
// thread for the second it names: local time conversion looks at the time zone
// files on every call, which would cost more than the rest of a log line.
QString LoggerBackend::getTimeStamp() {
    char stamp[32];
    return QString::fromLatin1(stamp, formatTimeStamp(stamp));
}

int LoggerBackend::formatTimeStamp(char (&stamp)[32]) {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    thread_local time_t cachedSecond = -1;
    thread_local char prefix[24];
    if (now.tv_sec != cachedSecond) {
        tm local;
        ::localtime_r(&now.tv_sec, &local);
        std::strftime(prefix, sizeof prefix, "%y/%m/%d %H:%M:%S.", &local);
        cachedSecond = now.tv_sec;
    }
    // The prefix has 18 characters and the milliseconds add 3, so 22 bytes with the terminator go
    // into stamp. 47 ms gives the digits 0, 4 and 7.
    const size_t n = std::strlen(prefix);
    std::memcpy(stamp, prefix, n);
    const long ms = static_cast<long>(now.tv_nsec / 1000000);
    stamp[n] = static_cast<char>('0' + ms / 100);
    stamp[n + 1] = static_cast<char>('0' + ms / 10 % 10);
    stamp[n + 2] = static_cast<char>('0' + ms % 10);
    stamp[n + 3] = '\0';
    return static_cast<int>(n + 3);
}

LogBackendFactory::~LogBackendFactory() = default;

// ---- LogInfo ----

LogInfo::LogInfo(Type type, const QStringList& params) : _type(type), _params(params), _minSeverity(0) {
    if (_params.isEmpty()) return;
    // The position of a keyword is its severity, so "warn" gives 3. The keyword is removed so that
    // the first remaining parameter is the backend's own, such as the file path. If the first
    // parameter is no keyword, the minimum stays 0.
    static const char* const kKeywords[] = {"debug", "info", "success", "warn"};
    for (int i = 0; i < 4; ++i) {
        if (_params.first().compare(kKeywords[i], Qt::CaseInsensitive) == 0) {
            _minSeverity = i;
            _params.removeFirst();
            return;
        }
    }
}

LogInfo LogInfo::parse(const QString& loggerName, const QString& configuration) {
    QStringList list = DynConf::parseStringList(configuration);
    const QString keyword = list.isEmpty() ? QString() : list.takeFirst();
    Type type;
    if (isOffKeyword(keyword)) {
        // The "error" logger cannot be turned off: an off keyword sends it to stdout.
        type = loggerName == "error" ? Stdout : None;
    } else if (keyword.compare("stdout", Qt::CaseInsensitive) == 0 || keyword.compare("true", Qt::CaseInsensitive) == 0 ||
               keyword.compare("yes", Qt::CaseInsensitive) == 0 || keyword == "1") {
        type = Stdout;
    } else if (keyword.compare("stderr", Qt::CaseInsensitive) == 0) {
        type = Stderr;
    } else if (keyword.compare("syslog", Qt::CaseInsensitive) == 0) {
        type = Syslog;
    } else if (keyword.compare("file", Qt::CaseInsensitive) == 0) {
        type = File;
    } else if (keyword.compare("logcat", Qt::CaseInsensitive) == 0) {
        type = Logcat;
    } else {
        log_error("Unknown logger type for " + loggerName + ": " + keyword);
        return parse(loggerName, LoggerRepository::defaultBackend);
    }
    return LogInfo(type, list);
}

// Key order of the backend map, in which only the type and the first parameter count. The file
// "a.log" with a maximum of 100 and the same file with 200 are therefore one entry, so no second
// backend is made for that path; getBackend finds the difference with isSame.
bool LogInfo::operator<(const LogInfo& other) const {
    if (_type != other._type) return _type < other._type;
    if (_params.isEmpty() != other._params.isEmpty()) return !_params.isEmpty();
    if (_params.isEmpty()) return false;
    return _params.first() < other._params.first();
}

// Leaves out the minimum severity, because that is kept in the logger: two loggers can share a
// backend with different thresholds.
bool LogInfo::isSame(const LogInfo& other) const {
    return _type == other._type && _params == other._params;
}

bool LogInfo::operator==(const LogInfo& other) const {
    return isSame(other) && _minSeverity == other._minSeverity;
}

// ---- Logger ----

Logger::Logger(const char* name, LoggerConfigurator) : _name(QString::fromLocal8Bit(name)) {}

// A null _current means off. log() does not test the severity, so callers that want the threshold
// to apply ask here first.
bool Logger::isEnabled(int severity) const {
    return severity >= _minSeverity.load(std::memory_order_relaxed) && _current.load(std::memory_order_acquire);
}

void Logger::log(const QString& message, int severity) const {
    if (LoggerBackend* b = _current.load(std::memory_order_acquire)) b->log(_name, message, severity);
}

QString Logger::getTarget() const {
    LoggerBackend* b = _current.load(std::memory_order_acquire);
    return b ? b->getName() : QStringLiteral("off");
}

QString Logger::logType2str(const QString& target) {
    return target.isEmpty() ? QStringLiteral("off") : target;
}

// If a new configuration fails and the logger already had one, its backend, threshold and target
// stay as they were. On a first configuration the backend from getBackend is taken even then, and
// the error code is still returned.
int Logger::configure(const QString& configuration, LogBackendFactory& factory) {
    qmx::MutexLocker lock(&LoggerRepository::loggerRepoMutex);
    const bool wasConfigured = !_target.isNull();
    // A null _target means never configured. An empty configuration then changes nothing, and the
    // logger stays unconfigured.
    if (configuration == _target || (!wasConfigured && configuration.isEmpty())) return QMX_OK;
    // This goes to the old backend and the later message to the new one, so both logs show the
    // change.
    if (_backend)
        _backend->log(_name, "Logger is being configured: " + logType2str(_target) + " -> " + logType2str(configuration),
               Success);
    int result = QMX_OK;
    auto chosen = LoggerRepository::getBackend(_name, LogInfo::parse(_name, configuration), factory, result);
    if (result == QMX_OK || !wasConfigured) {
        _backend = chosen.first;
        _minSeverity = chosen.second;
        // Stored with release once the backend is ready for use, to pair with the acquire loads in
        // log() and isEnabled().
        _current.store(_backend.get(), std::memory_order_release);
        if (wasConfigured && chosen.first)
            chosen.first->log(_name,
                              "Logger has been configured: " + logType2str(_target) + " -> " +
                                  logType2str(configuration),
                              Success);
        // A null configuration is stored as an empty string, since null would mark the logger as
        // unconfigured.
        _target = configuration.isNull() ? QString("") : configuration;
    }
    return result;
}

// ---- LoggerRepository ----

// Allocated at load and never freed: loggers stay usable while other globals go away.
LoggerRepository::LoggerMap* LoggerRepository::_loggers = new LoggerRepository::LoggerMap;
LoggerRepository::BackendMap LoggerRepository::_backends;
// Recursive because Logger::configure calls getBackend with the lock held, and getLoggerLocked
// runs the configurator under it.
QRecursiveMutex LoggerRepository::loggerRepoMutex;
const QString LoggerRepository::defaultBackend = QStringLiteral("stdout;Debug");
QString LoggerRepository::_allowedDirs;
bool LoggerRepository::allowedDirsUnrestricted = false;
LoggerConfigurator LoggerRepository::_configurator = nullptr;

int LoggerRepository::generation() { return g_generation.load(); }

// The caller must hold loggerRepoMutex. The logger enters the map before it is configured, so a
// configurator that asks for the same name finds it instead of creating a second one. Without a
// configurator only "error" gets a backend here.
Logger& LoggerRepository::getLoggerLocked(const char* name) {
    const QString key = QString::fromLocal8Bit(name);
    auto it = _loggers->find(key);
    if (it != _loggers->end()) return *it->second;
    std::shared_ptr<Logger> logger(new Logger(name, _configurator));
    (*_loggers)[key] = logger;
    if (_configurator) {
        _configurator(*logger);
    } else if (key == "error") {
        DefaultLogBackendFactory factory;
        logger->configure(defaultBackend, factory);
    }
    return *logger;
}

const Logger& LoggerRepository::getLogger(const char* name) {
    qmx::MutexLocker lock(&loggerRepoMutex);
    return getLoggerLocked(name);
}

int LoggerRepository::configure(const char* name, const char* configuration, LogBackendFactory& factory) {
    qmx::MutexLocker lock(&loggerRepoMutex);
    return getLoggerLocked(name).configure(QString::fromLocal8Bit(configuration), factory);
}

int LoggerRepository::configure(const char* name, const char* configuration) {
    DefaultLogBackendFactory factory;
    return configure(name, configuration, factory);
}

std::pair<std::shared_ptr<LoggerBackend>, int> LoggerRepository::getBackend(const QString& loggerName,
                                                                            const LogInfo& info,
                                                                            LogBackendFactory& factory, int& result) {
    result = QMX_OK;
    qmx::MutexLocker lock(&loggerRepoMutex);
    auto found = _backends.find(info);
    if (found != _backends.end()) {
        // Same type and first parameter, but other parameters differ: the existing backend is
        // returned together with an error, and the caller decides whether to use it.
        if (!found->first.isSame(info)) {
            if (loggerName != "error")
                log_error("Trying to configure the logger <" + loggerName +
                          "> with the same backend as an existing one, but with different parameters: " +
                          info.getParams().join("\n"));
            result = QMX_ERR_INVALID_PARAMETER;
        }
        return {found->second, info.getMinSeverity()};
    }
    std::unique_ptr<LoggerBackend> backend(factory.createBackend(info.getType()));
    if (!backend) return {nullptr, info.getMinSeverity()};
    QString error;
    if (backend->init(info.getParams(), error)) {
        std::shared_ptr<LoggerBackend> shared(backend.release());
        // Registered only after init has succeeded, so a failed backend is not shared. The map
        // keeps the backend alive until clearRepository, even when no logger uses it any more.
        _backends[info] = shared;
        return {shared, info.getMinSeverity()};
    }
    result = QMX_ERR_INVALID_PARAMETER;
    backend.reset();
    const QString fallbackSpec =
        info == LogInfo::parse(loggerName, defaultBackend) ? QStringLiteral("stdout") : defaultBackend;
    // The fallback needs its own result, because the nested call starts by setting it to QMX_OK
    // and would hide the failure.
    int fallbackResult = QMX_OK;
    auto fallback = getBackend(loggerName, LogInfo::parse(loggerName, fallbackSpec), factory, fallbackResult);
    if (fallback.first) {
        // When the "error" logger itself is being configured, log_error would lead back to it, so
        // the message goes straight to the fallback.
        if (loggerName != "error")
            log_error(error);
        else
            fallback.first->log(loggerName, error, LoggerBase::Error);
    }
    return fallback;
}

// Returns a copy, so that configureLoggers can walk it without the lock while a configurator adds
// loggers; the shared pointers keep the entries alive.
LoggerRepository::LoggerMap LoggerRepository::getLoggers() {
    qmx::MutexLocker lock(&loggerRepoMutex);
    return *_loggers;
}

// Applies to loggers created from now on; existing ones change with configureLoggers. The former
// configurator is returned so that it can be put back.
LoggerConfigurator LoggerRepository::setConfigurator(LoggerConfigurator configurator) {
    qmx::MutexLocker lock(&loggerRepoMutex);
    LoggerConfigurator old = _configurator;
    _configurator = configurator;
    return old;
}

LoggerConfigurator LoggerRepository::getConfigurator() {
    return _configurator;
}

void LoggerRepository::setAllowedDirs(const QString& dirs) {
    qmx::MutexLocker lock(&loggerRepoMutex);
    _allowedDirs = dirs;
}

QString LoggerRepository::getAllowedDirs() {
    qmx::MutexLocker lock(&loggerRepoMutex);
    return _allowedDirs;
}

void LoggerRepository::configureLoggers() {
    if (LoggerConfigurator c = getConfigurator()) {
        for (auto& entry : getLoggers()) c(*entry.second);
    }
    configureQt();
}

void LoggerRepository::configureQt() {
    qInstallMessageHandler(qtMessageHandler);
}

// The Qt handler is removed and the generation raised before the loggers are freed, so that a
// later comparison shows cached pointers to be stale.
void LoggerRepository::clearLoggers() {
    qInstallMessageHandler(nullptr);
    ++g_generation;
    _loggers->clear();
}

void LoggerRepository::clearRepository() {
    clearLoggers();
    _backends.clear();
}

// ---- log_error ----

void log_error(const QString& message) {
    static thread_local bool fetching = false;
    static const Logger* cached = nullptr;
    static int cachedGeneration = -1;
    // True only while this thread fetches the "error" logger. An error raised during its
    // configuration would start the fetch again, so it goes to stderr instead.
    if (fetching) {
        std::fprintf(stderr, "Error: %s\n", message.toLocal8Bit().constData());
        return;
    }
    const Logger* logger;
    {
        qmx::MutexLocker lock(&LoggerRepository::loggerRepoMutex);
        if (!cached || cachedGeneration != LoggerRepository::generation()) {
            fetching = true;
            cached = &LoggerRepository::getLogger("error");
            fetching = false;
            cachedGeneration = LoggerRepository::generation();
        }
        logger = cached;
    }
    logger->log(message, LoggerBase::Error);
}

// ---- stream operators ----

QTextStream& operator<<(QTextStream& s, const unsigned char* utf8) { return s << QStringFromUtf8(utf8); }
QTextStream& operator<<(QTextStream& s, const QHostAddress& a) { return s << a.toString(); }
QTextStream& operator<<(QTextStream& s, const QFileInfo& f) { return s << f.absoluteFilePath(); }
QTextStream& operator<<(QTextStream& s, const QDateTime& d) { return s << d.toString(); }
QTextStream& operator<<(QTextStream& s, const QVariant& v) { return s << v.toString(); }
QTextStream& operator<<(QTextStream& s, timeval tv) {
    normalizeTimeval(tv);
    // The microseconds are padded to six digits: 3 seconds and 45 microseconds print as
    // "3.000045".
    return s << QString::number(tv.tv_sec) << "." << QString::number(tv.tv_usec).rightJustified(6, '0');
}
QTextStream& operator<<(QTextStream& s, const QUrl& u) { return s << u.toString(); }
QTextStream& operator<<(QTextStream& s, const QList<QString>& l) { return s << QStringList(l).join("\n"); }

}  // namespace qmx
