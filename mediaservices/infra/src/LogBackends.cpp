/*
 * Writes log lines to the standard streams, to a rotating file or to the platform's event log, and
 * creates the backend that a log type asks for. A backend is initialised with its parameters first
 * and then receives a logger name, a message and a severity per line. For a file, each line passes
 * prepareWrite, which opens or rotates the file and keeps the size count under the backend's
 * mutex, before the bytes go to the descriptor. For the event log, the severity chooses the type
 * and event id, and the logger name chooses the category.
 */
#include "qmx/LogBackends.h"

#include "qmx/HappensBefore.h"
#include "qmx/Errors.h"
#include "qmx/EventLog.h"
#include "qmx/Globals.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QThread>

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <vector>

namespace qmx {

// ---- standard output / error ----

const char* StdioLoggerBackend::severityLetter(int severity) {
    switch (severity) {
    case 0: return "D";
    case 1: return "I";
    case 2: return "S";
    case 3: return "W";
    case 4: return "";
    default: return "?";
    }
}

void StdioLoggerBackend::log(const QString& loggerName, const QString& message, int severity) {
    const unsigned long tid = static_cast<unsigned long>(reinterpret_cast<quintptr>(QThread::currentThreadId()));
    std::fputs("[", _stream);
    std::fputs(getTimeStamp().toLocal8Bit().constData(), _stream);
    std::fputs(" ", _stream);
    std::fputs(severityLetter(severity), _stream);
    // The last two digits of the thread id help to tell threads apart, though two threads can
    // share them: 140123 prints 23 and 140105 prints 5.
    std::fprintf(_stream, "%lu", tid % 100);
    std::fputs(" ", _stream);
    std::fputs(loggerName.toLocal8Bit().constData(), _stream);
    std::fputs("] ", _stream);
    std::fputs(message.toLocal8Bit().constData(), _stream);
    std::fputs("\n", _stream);
    std::fflush(_stream);
}

// ---- rotating file ----

FileLoggerBackend::FileLoggerBackend() = default;

FileLoggerBackend::~FileLoggerBackend() {
    delete _file;
}

QString FileLoggerBackend::fileName(const QString& path, int number) {
    return number == 0 ? path : path + "." + QString::number(number);
}

// The parameters are the path, the maximum size and the maximum number of files; the last two may
// be left out, and the members then keep their values. The path is checked against the allowed
// folders before anything is opened.
bool FileLoggerBackend::init(const QStringList& params, QString& error) {
    error.clear();
    if (params.isEmpty()) {
        error = QStringLiteral("Cannot instantiate a file logger backend without filename");
        return false;
    }
    _path = params.at(0);
    if (!LoggerRepository::allowedDirsUnrestricted &&
        PathChecker::checkPath(_path, LoggerRepository::getAllowedDirs()) != 0) {
        error = "Given filename is not allowed for logging: " + _path;
        return false;
    }
    bool ok = true;
    if (params.size() > 1) {
        _maxSize = params.at(1).toLongLong(&ok, 10);
        if (!ok) {
            error = "Cannot parse the maxSize for file logger " + _path + ": " + params.at(1);
            return false;
        }
    }
    if (params.size() > 2) {
        _maxFiles = params.at(2).toInt(&ok, 10);
        if (!ok) {
            error = "Cannot parse the maxFiles for file logger " + _path + ": " + params.at(2);
            return false;
        }
    }
    qmx::MutexLocker lock(&_mutex);
    // A write of length 0 opens the file now, so a path that cannot be opened fails here and not
    // at the first line.
    return prepareWrite(0);
}

// Makes room for n characters and counts them; the caller must hold _mutex and write only if this
// returns true. With a maximum of 100 and a size of 80, n = 20 stays in the file, while n = 21
// rotates first and starts the new file at 21. A line longer than the maximum is dropped, since no
// rotation could make it fit.
bool FileLoggerBackend::prepareWrite(qint64 n) {
    if (n > _maxSize) return false;
    if (_file) {
        if (_currentSize + n > _maxSize) {
            rotate();
            return openFile(n);
        }
        _currentSize += n;
        return true;
    }
    QFileInfo info(_path);
    if (info.exists() && info.isFile()) {
        // The file may hold lines from an earlier run, and they count towards the maximum.
        _currentSize = info.size();
        if (_currentSize + n > _maxSize) rotate();
    }
    return openFile(n);
}

void FileLoggerBackend::rotate() {
    // The file is closed before it is renamed or emptied; _file stays null until openFile.
    delete _file;
    _file = nullptr;
    _currentSize = 0;
    if (_maxFiles <= 1) {
        // A single file starts again rather than growing without bound.
        QFile::resize(_path, 0);
        return;
    }
    // Only the numbered files that exist are moved, highest first: a large maximum
    // number of files, or one stray file with a large number, must not cost one
    // file look-up per possible number at every rotation.
    const int top = _maxFiles - 2;
    // With a maximum of 3, top is 1: "a.log.1" becomes "a.log.2", then "a.log" becomes "a.log.1",
    // and the old "a.log.2" is lost. Going from the highest number down keeps a file from being
    // overwritten before it has moved.
    std::vector<int> numbers;
    if (top > 0) {
        const QFileInfo info(_path);
        const QString prefix = info.fileName() + ".";
        for (const QString& name : info.dir().entryList({prefix + "*"}, QDir::Files | QDir::Hidden)) {
            bool ok = false;
            const int k = name.midRef(prefix.size()).toInt(&ok, 10);
            // Comparing with the rebuilt name rejects spellings such as "a.log.01", which parse as
            // 1 but are not names that fileName makes.
            if (ok && k > 0 && k <= top && name == prefix + QString::number(k)) numbers.push_back(k);
        }
    }
    std::sort(numbers.begin(), numbers.end(), std::greater<int>());
    numbers.push_back(0);
    for (const int k : numbers) {
        const QString from = fileName(_path, k);
        if (!QFileInfo(from).isFile()) continue;
        const QString to = fileName(_path, k + 1);
        if (QFileInfo::exists(to)) QFile::remove(to);
        if (!QFile::rename(from, to)) log_error("Cannot rename " + from);
    }
}

// On failure _file is null and the size 0, so the next prepareWrite tries to open the file again.
bool FileLoggerBackend::openFile(qint64 n) {
    delete _file;
    _file = new QFile(_path);
    if (!_file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered)) {
        log_error("Cannot open '" + _path + "' for writing: " + _file->errorString());
        delete _file;
        _file = nullptr;
        _currentSize = 0;
        return false;
    }
    _currentSize += n;
    return true;
}

namespace {

// Appends the text in the local 8-bit encoding. Plain ASCII, what log lines almost
// always are, is the same in every encoding the locale can have and is copied
// without a conversion.
void appendLocal8Bit(std::string& out, const QString& text) {
    const QChar* c = text.constData();
    const int n = text.size();
    const size_t start = out.size();
    out.resize(start + static_cast<size_t>(n));
    char* d = &out[start];
    for (int i = 0; i < n; ++i) {
        const ushort u = c[i].unicode();
        if (u >= 0x80) {
            // The first non-ASCII character undoes the copy so far, and the whole text is
            // converted instead.
            out.resize(start);
            const QByteArray bytes = text.toLocal8Bit();
            out.append(bytes.constData(), static_cast<size_t>(bytes.size()));
            return;
        }
        d[i] = static_cast<char>(u);
    }
}

}  // namespace

void FileLoggerBackend::log(const QString& loggerName, const QString& message, int) {
    // Per thread: the line keeps its capacity and a logger's name is converted once,
    // so a line costs no allocation.
    thread_local std::string line;
    thread_local QString lastName;
    thread_local std::string lastNameBytes;
    // The bytes depend on the name alone, so one cache per thread serves different file backends.
    if (lastName.isNull() || lastName != loggerName) {
        lastName = loggerName;
        lastNameBytes.clear();
        appendLocal8Bit(lastNameBytes, loggerName);
    }
    char stamp[32];
    const int stampLength = formatTimeStamp(stamp);
    line.clear();
    line += '[';
    line.append(stamp, static_cast<size_t>(stampLength));
    line += ' ';
    line += lastNameBytes;
    line += "] ";
    appendLocal8Bit(line, message);
    // For the logger "client" and the message "Up" this is 1 + 21 + 1 + 6 + 2 + 2 + 1 = 34.
    line += '\n';
    // The size counts characters, as the line reads, not bytes.
    const qint64 characters = 1 + stampLength + 1 + loggerName.size() + 2 + message.size() + 1;
    // The line is complete before the lock is taken, so threads wait only for the size count, a
    // possible rotation and the write. Holding the lock through the loop keeps lines from mixing.
    qmx::MutexLocker lock(&_mutex);
    if (!prepareWrite(characters)) return;
    // Straight to the descriptor (the file is unbuffered): the line is on disk when
    // this returns.
    const int fd = _file->handle();
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        // write may take only part of the line, so the loop goes on from where it stopped. An
        // interrupted call is repeated; any other error gives up the rest of the line.
        const ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        left -= static_cast<size_t>(w);
    }
}

// ---- event log ----

int SyslogLoggerBackendBase::getEventType(int severity) {
    switch (severity) {
    case 0: return EventLog::Information;
    case 1: return EventLog::Success;
    case 2: return EventLog::Information;
    case 3: return EventLog::Warning;
    default: return EventLog::Error;
    }
}

uint32_t SyslogLoggerBackendBase::getEventId(int severity) {
    switch (severity) {
    case 0:
    case 1: return 0x400003EA;
    case 2: return 0x000003EB;
    case 3: return 0x800003E9;
    default: return 0xC00003E8;
    }
}

// Names without an entry get 0, for which the event text has no category prefix.
uint16_t SyslogLoggerBackendBase::getCategory(const QString& loggerName) const {
    return _categories.value(loggerName, 0);
}

// Tries to register its own source first and falls back to opening the Application log. If both
// fail, error keeps the reason of the first attempt, and log() writes to stderr while _eventLog is
// empty.
bool SyslogLoggerBackendBase::init(const QStringList&, QString& error) {
    error.clear();
    try {
        _eventLog.reset(EventLog::create(_sourceName, QString()));
        return true;
    } catch (const std::exception& e) {
        error = QString::fromLocal8Bit(e.what() && *e.what() ? e.what() : "???");
    }
    try {
        _eventLog.reset(EventLog::open(EventLog::Application, QString()));
        error.clear();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void SyslogLoggerBackendBase::log(const QString& loggerName, const QString& message, int severity) {
    if (!_eventLog) {
        std::fprintf(stderr, "%s\n", ("QMX: [" + loggerName + "] " + message).toLocal8Bit().constData());
        return;
    }
    const QDateTime now = QDateTime::currentDateTime();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%03d", now.date().year() % 10000,
                  now.date().month(), now.date().day(), now.time().hour(), now.time().minute(), now.time().second(),
                  now.time().msec());
    // The offset of 2 skips the century: "2024/03/05" is written as "24/03/05".
    const QString text = message + "<" + QString::fromLatin1(stamp + 2) + ">";
    _eventLog->report(getEventType(severity), getCategory(loggerName), getEventId(severity), QStringList{text});
}

SyslogLoggerBackend::SyslogLoggerBackend() : SyslogLoggerBackendBase(QStringLiteral("Norvel QMX Service")) {
    static const char* const kNames[] = {
        "error",
        "client",
        "client.ipc",
        "client.event",
        "server",
        "server.ipc",
        "server.client",
        "server.handlemgr",
        "server.services",
        "server.services.neighbor",
        "server.services.location",
        "server.services.session",
        "server.services.monitoring",
        "server.services.pathmark",
        "server.services.sd",
        "server.services.reg",
        "server.services.md",
        "server.services.management",
        "server.protocols",
        "server.protocols.rzp",
        "server.protocols.lldp",
        "server.protocols.dhcp",
        "server.protocols.rsvp",
        "server.protocols.qmx2qmx",
        "server.snmp",
        "server.ext.process",
    };
    // Numbers follow the list order from 1 and must match kCategories in the event log code:
    // "server.snmp" is the 25th name and category 25 is "QMX SNMP Events".
    uint16_t category = 1;
    for (const char* name : kNames) _categories.insert(QString::fromLatin1(name), category++);
}

// ---- factory ----

LoggerBackend* DefaultLogBackendFactory::createBackend(LogInfo::Type type) {
    // The caller owns the result. Null is the answer for a logger that is off, not a failure; a
    // value outside the enumeration ends up on stdout after an error message.
    switch (type) {
    case LogInfo::None: return nullptr;
    case LogInfo::Stdout: return new StdioLoggerBackend(stdout, QStringLiteral("stdout"));
    case LogInfo::Stderr: return new StdioLoggerBackend(stderr, QStringLiteral("stderr"));
    case LogInfo::Syslog:
    case LogInfo::Logcat: return new SyslogLoggerBackend;
    case LogInfo::File: return new FileLoggerBackend;
    }
    log_error("Unknown logger backend: " + QString::number(static_cast<int>(type)));
    return new StdioLoggerBackend(stdout, QStringLiteral("stdout"));
}

}  // namespace qmx
