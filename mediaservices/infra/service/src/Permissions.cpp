// The permission checks refuse what another account could have planted or
// read: a key readable by others, a certificate or configuration anyone may
// rewrite, anything that is not a plain file.
#include "qmx/service/Platform.h"

#include "qmx/Logger.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The content of st may be used only after a true result. stat follows symbolic links, so type,
// owner and mode are those of the target, and a link to a regular file passes.
bool statRegular(const QString& path, const char* what, struct stat& st) {
    const QByteArray p = QFile::encodeName(path);
    if (p.isEmpty() || ::stat(p.constData(), &st) != 0) {
        qmx::log_error(QStringLiteral("Cannot check the %1 file %2: %3")
                           .arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        qmx::log_error(QStringLiteral("Refusing the %1 file %2: not a regular file").arg(QLatin1String(what), path));
        return false;
    }
    return true;
}

// Mode 0644 passes, while 0664 is refused for its group write bit. Read access for others is
// accepted here, unlike for a key file.
bool notWritableByOthers(const QString& path, const char* what) {
    struct stat st;
    if (!statRegular(path, what, st)) return false;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        qmx::log_error(
            QStringLiteral("Refusing the %1 file %2: writable by group or others").arg(QLatin1String(what), path));
        return false;
    }
    return true;
}

}  // namespace

bool check_key_file_permission(const QString& path) {
    struct stat st;
    if (!statRegular(path, "key", st)) return false;
    // The owner must be the effective user of the process or root. An owner can change the mode at
    // will, so strict mode bits alone would prove little about a file held by another account.
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        qmx::log_error(QStringLiteral("Refusing the key file %1: owned by another user").arg(path));
        return false;
    }
    // A single group or other bit is enough to refuse, even execute: 0600 and 0400 pass, 0640 does
    // not.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        qmx::log_error(QStringLiteral("Refusing the key file %1: group or others have access").arg(path));
        return false;
    }
    return true;
}

bool check_certificate_file_permission(const QString& path) { return notWritableByOthers(path, "certificate"); }

bool check_config_file_permission(const QString& path) { return notWritableByOthers(path, "configuration"); }

void initPlatformPerms() {}
void privilege_init(privilege_model) {}
void privilege_raise() {}
void privilege_reduce() {}
bool user_qmx_exists() { return false; }
bool is_running_suid() { return false; }

// Every Linux this builds on is new enough.
bool isSupportedPlatform() { return true; }
