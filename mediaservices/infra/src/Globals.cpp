/*
 * Checks that paths lie in allowed folders, builds names for temporary output, and merges
 * registries of globals. A path check resolves both the path and the allowed folders to their real
 * locations before it compares them. Temporary names depend on a process-wide switch: while it is
 * on, getFixedTempPath moves a name into a folder closed to other users, and gives an empty name
 * when there is no such folder. Refused paths are reported through log_error.
 */
#include "qmx/Globals.h"

#include "qmx/Errors.h"
#include "qmx/Logger.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace qmx {

// ---- GlobalsLocator ----

std::string GlobalsLocator::formatError(const char* pattern, const char* typeName) {
    const QString type = QStringLiteral("type \"%1\"").arg(QString::fromLatin1(typeName));
    return QString::fromLatin1(pattern).arg(type).toLocal8Bit().toStdString();
}

// The check runs entry by entry: when a duplicate throws, the entries before it have already been
// merged.
void GlobalsLocator::mergeGlobals(const GlobalsLocator& other) {
    for (auto it = other._registrations.constBegin(); it != other._registrations.constEnd(); ++it) {
        if (_refuseDuplicates && _registrations.contains(it.key()))
            throw std::runtime_error("cannot merge globals collections because of duplicates");
        _registrations.insert(it.key(), it.value());
    }
}

// ---- PathChecker ----

const QChar PathChecker::pathSeparator = QLatin1Char('/');
const QChar PathChecker::listSeparator = QLatin1Char(';');

int PathChecker::checkPath(const QString& path, const QStringList& allowedDirs) {
    if (allowedDirs.isEmpty()) return QMX_ERR_INVALID_PARAMETER;
    if (path.isEmpty()) return QMX_ERR_VALUE_RANGE;
    const QFileInfo info(path);
    QString location = info.canonicalFilePath();
    // A file that does not exist yet has no canonical path, so its folder is judged instead: for a
    // new "/var/log/qmx/a.txt" the location is "/var/log/qmx/".
    if (location.isEmpty()) {
        const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
        if (folder.isEmpty()) {
            log_error("Invalid path given (" + path + ")");
            return QMX_ERR_INVALID_PARAMETER;
        }
        location = folder + pathSeparator;
    }
    for (const QString& dir : allowedDirs) {
        QString resolved = QFileInfo(QDir::cleanPath(dir)).canonicalFilePath();
        if (resolved.isEmpty()) continue;
        // The closing separator makes the prefix test stop at a folder boundary: "/var/log2/a"
        // does not start with "/var/log/". The allowed folder itself, which resolves without the
        // separator, does not match either.
        if (!resolved.endsWith(pathSeparator)) resolved += pathSeparator;
        if (location.startsWith(resolved, Qt::CaseSensitive)) return QMX_OK;
    }
    log_error("'" + location + "' (actual location of '" + path + "') is not in the list of allowed paths: " +
              allowedDirs.join(listSeparator));
    return QMX_ERR_VALUE_RANGE;
}

int PathChecker::checkPath(const QString& path, const QString& allowedDirs) {
    QStringList dirs;
    splitPath(allowedDirs, dirs);
    return checkPath(path, dirs);
}

// Pieces that are relative or do not exist are reported and dropped. If none is left, checkPath
// gets an empty list and refuses the path.
void PathChecker::splitPath(const QString& dirs, QStringList& out) {
    for (const QString& piece : dirs.split(listSeparator, Qt::SkipEmptyParts)) {
        if (QDir::isRelativePath(piece)) {
            log_error("The path '" + piece + "' must be absolute");
            continue;
        }
        if (QFileInfo(piece).canonicalFilePath().isEmpty()) {
            log_error("The directory '" + piece + "' in '" + dirs + "' is invalid");
            continue;
        }
        out.append(piece);
    }
}

// ---- temporary paths ----

namespace {

std::atomic<bool> g_useTempOutput{false};

void copyCut(char* buffer, int size, const char* text) {
    if (size <= 0) return;
    // strncpy writes no terminator when the text fills the space, so the last byte is set by hand:
    // size 4 and "abcdef" give "abc".
    std::strncpy(buffer, text, static_cast<size_t>(size - 1));
    buffer[size - 1] = '\0';
}

// A folder is private when it is a real folder (not a link), ours, and closed to others.
bool isPrivateFolder(const QByteArray& path) {
    struct stat st;
    if (::lstat(path.constData(), &st) != 0) return false;
    // Mode 0700 passes; 0750 leaves 050 under the mask and is refused.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

QString privateTempFolder() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(QString::fromLocal8Bit(runtime)) && isPrivateFolder(runtime))
        return QString::fromLocal8Bit(runtime);
    const QString folder = QDir::tempPath() + "/qmx-" + QString::number(::geteuid());
    const QByteArray f = folder.toLocal8Bit();
    // An existing folder is no failure here, but another user may have made it, so isPrivateFolder
    // decides in both cases.
    if (::mkdir(f.constData(), 0700) != 0 && errno != EEXIST) return QString();
    return isPrivateFolder(f) ? folder : QString();
}

char* getFixedTempPath(char* buffer, int size, const char* path) {
    if (!buffer || size <= 0) return buffer;
    copyCut(buffer, size, path ? path : "");
    if (!g_useTempOutput.load()) return buffer;
    QString name = QString::fromLocal8Bit(buffer);
    // Separators become underscores so that the name needs no subfolders: "logs/a.txt" ends up as
    // "/tmp/qmx-1000/logs_a.txt" for user 1000 when the fallback folder lies under /tmp.
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    const QString folder = privateTempFolder();
    if (folder.isEmpty()) {
        // No private folder: better no file than one others can read or replace.
        log_error("No private temporary folder for " + name);
        buffer[0] = '\0';
        return buffer;
    }
    const QString joined = QDir::isAbsolutePath(name) ? name : QDir(folder).filePath(name);
    copyCut(buffer, size, joined.toLatin1().constData());
    return buffer;
}

void setUseTempOutput(bool on) { g_useTempOutput = on; }
bool getUseTempOutput() { return g_useTempOutput.load(); }

}  // namespace qmx
