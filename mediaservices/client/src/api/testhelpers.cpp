// Helpers for tests and for cooperating processes: the configuration-file slot,
// test data handed to the service, the service template folder, and
// notifications through a small marker file.
#include "qmx/QmxClient.h"

#include "qmx/Globals.h"
#include "qmx/Logger.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using qmx::QmxClient;

namespace {

// The slot keeps the caller's pointer, not a copy of the text, so the string must stay alive and
// unchanged as long as someone may read the slot. The atomic covers the pointer only, not the
// characters behind it.
std::atomic<const char*> configFile{nullptr};

const int kPathSize = 300;

// Callers copy errno into a local before they build a message, because the string work around this
// call may overwrite it.
QString errorText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

}  // namespace

extern "C" {

void qmx_test_set_config_file(const char* file) { configFile.store(file); }

const char* qmx_test_get_config_file(void) { return configFile.load(); }

// The text travels as a copy that is freed once loadTest has returned, on success and on failure
// alike. The memory check asks for a non-null text first, so a null text is passed on and not
// reported as a lack of memory.
int qmx_test_load_string(const char* text) {
    QmxClient* client = QmxClient::get();
    if (!client) return QMX_ERR_NO_INIT;
    qmx_test_data_t data{qmx_strdup(text)};
    if (text && !data.char_data) return QMX_ERR_NO_MEMORY;
    const int r = client->getTech().loadTest(client->getClientSession(), data);
    std::free(data.char_data);
    return r;
}

// An empty result counts as a failure, so a file without content is refused just like one that
// gives no text. The converted bytes are a temporary that lives until the end of the return
// statement, long enough for the nested call.
int qmx_test_load_file(const char* file) {
    const QString text = qmx_read_test_file(QString::fromLatin1(file));
    if (text.isEmpty()) return QMX_ERR_FAILED;
    return qmx_test_load_string(text.toLocal8Bit().constData());
}

int qmx_set_service_template_dir(const char* dir) {
    QmxClient* client = QmxClient::get();
    if (!client) return QMX_ERR_NO_INIT;
    qmx_test_data_t data{qmx_strdup(dir)};
    if (dir && !data.char_data) return QMX_ERR_NO_MEMORY;
    const int r = client->getServiceDiscovery().setServiceTemplateDir(client->getClientSession(), data);
    std::free(data.char_data);
    return r;
}

// Writes the value without a terminator, replacing what the file held. The file is truncated
// before it is filled, so a waiter may briefly see it empty or incomplete; qmx_wait_notify_seconds
// treats that as no match yet.
int qmx_create_notify(const char* name, const char* value) {
    if (!name || !value) return QMX_ERR_FAILED;
    char path[kPathSize];
    qmx::getFixedTempPath(path, kPathSize, name);
    // A link planted at the file's place is not followed.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int e = errno;
        qmx::log_error(QStringLiteral("Cannot create the notification file ") + QString::fromLocal8Bit(path) +
                       QStringLiteral(" with value '") + QString::fromUtf8(value) + QStringLiteral(": ") +
                       errorText(e));
        return QMX_ERR_FAILED;
    }
    const size_t len = std::strlen(value);
    size_t done = 0;
    // A write may take only part of the bytes: if 6 of 10 go out, the next round starts at value +
    // 6 with 4 left. An empty value skips the loop and leaves an empty file, which matches a wait
    // for an empty value.
    while (done < len) {
        const ssize_t n = ::write(fd, value + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            qmx::log_error(QStringLiteral("Cannot write ") + QString::fromUtf8(value) + QStringLiteral(" to ") +
                           QString::fromLocal8Bit(path));
            ::close(fd);
            return QMX_ERR_FAILED;
        }
        done += size_t(n);
    }
    ::close(fd);
    return QMX_OK;
}

// Polls until the file holds exactly the expected value. The file is not removed afterwards, so a
// value left from before satisfies a later wait at once. With zero or negative seconds the loop
// never runs and the call fails without looking at the file.
int qmx_wait_notify_seconds(const char* name, const char* value, int32_t seconds) {
    if (!name || !value) return QMX_ERR_FAILED;
    char path[kPathSize];
    qmx::getFixedTempPath(path, kPathSize, name);
    const size_t len = std::strlen(value);
    // The clock counts whole seconds, so a wait can end up to one second early: begun at 100.9
    // with 5 seconds, it stops at 105.0.
    const int64_t deadline = int64_t(std::time(nullptr)) + seconds;
    // The extra byte exposes content that is longer than the value: waiting for "on" while the
    // file holds "one" reads 3 bytes, and 3 differs from 2.
    std::vector<char> buffer(len + 1);
    while (int64_t(std::time(nullptr)) < deadline) {
        const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            size_t got = 0;
            while (got < len + 1) {
                const ssize_t n = ::read(fd, buffer.data() + got, len + 1 - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += size_t(n);
            }
            ::close(fd);
            if (got == len && std::memcmp(buffer.data(), value, len) == 0) return QMX_OK;
        } else if (errno != ENOENT) {
            // A missing file is normal before the other side has written, so only other errors end
            // the wait early.
            const int e = errno;
            qmx::log_error(QStringLiteral("Cannot read the notification file ") + QString::fromLocal8Bit(path) +
                           QStringLiteral(": ") + errorText(e));
            return QMX_ERR_FAILED;
        }
        QThread::msleep(10);
    }
    qmx::log_error(QStringLiteral("Timeout waiting for notification '") + QString::fromUtf8(value) +
                   QStringLiteral("' on file ") + QString::fromLocal8Bit(path));
    return QMX_ERR_FAILED;
}

int qmx_wait_notify(const char* name, const char* value) { return qmx_wait_notify_seconds(name, value, 5); }

}  // extern "C"
