// The stand-in service as a child process, log capture and small waits for the
// client tests.
#pragma once

#include "LogCapture.h"

#include "qmx/QmxClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dorseltest {

// The test process's own temporary folder, made on first use and removed at its
// end: tests of two trees running at once never share a file.
inline const QString& processTempDir() {
    static const struct Folder {
        QString path;
        Folder() {
            std::string pattern = ::testing::TempDir();
            if (pattern.empty() || pattern.back() != '/') pattern += '/';
            pattern += "dorsel-test-XXXXXX";
            std::vector<char> buffer(pattern.begin(), pattern.end());
            buffer.push_back('\0');
            if (::mkdtemp(buffer.data())) {
                path = QString::fromLocal8Bit(buffer.data());
            } else {
                ADD_FAILURE() << "no temporary folder under " << pattern;
                path = QString::fromStdString(::testing::TempDir());
            }
        }
        ~Folder() {
            if (path.contains("dorsel-test-")) QDir(path).removeRecursively();
        }
    } folder;
    return folder.path;
}

// A file of this name in the test process's temporary folder.
inline QString tempPath(const QString& name) { return processTempDir() + "/" + name; }

// A script for the stand-in service, written to a temporary file of this name.
inline QString scriptFile(const QString& name, const QByteArray& text) {
    const QString path = tempPath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(text);
    return path;
}

// An IPv4 address and port as the client's records hold them.
inline qmx_netaddr_t ipv4(const char* ip, uint16_t port) {
    qmx_netaddr_t a{};
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip, &in->sin_addr);
    return a;
}

inline bool logged(const QString& text) {
    for (const QString& m : qmxtest::CaptureBackend::messages())
        if (m.contains(text)) return true;
    return false;
}

inline int countLogged(const QString& text) {
    int n = 0;
    for (const QString& m : qmxtest::CaptureBackend::messages())
        if (m.contains(text)) ++n;
    return n;
}

inline bool waitFor(const std::function<bool()>& done, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QThread::msleep(5);
    }
    return true;
}

class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        qmxtest::resetLogging();
        // Enough windows for a connect on a loaded machine; a test that wants the
        // absent service's answer sets 1 itself.
        qputenv("QMX_IPC_CONN_TRIES", "20");
        qunsetenv("WIN32_WSASTARTUP_ERROR");
    }
    void TearDown() override {
        if (qmx::QmxClient::get()) qmx_exit();
        stopService();
        qmx_set_pre_init(nullptr);
        qmx_set_post_exit(nullptr);
    }

    // Starts the stand-in with these arguments and waits until it listens. Its output
    // goes to a file: a pipe nobody drains while a test waits elsewhere fills up and
    // stops the service in the middle of a write.
    void service(const QStringList& args) {
        _service.reset(new QProcess());
        _outputPath = tempPath(QStringLiteral("service-%1.out").arg(++_starts));
        QFile::remove(_outputPath);
        _service->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _service->setStandardOutputFile(_outputPath);
        _service->start(QMXSERVICE_PATH, QStringList{"--serve"} + args);
        ASSERT_TRUE(_service->waitForStarted(30000));
        QElapsedTimer t;
        t.start();
        while (!readServiceFile().contains("listening") && t.elapsed() < 60000) QThread::msleep(20);
        _output = readServiceFile();
        ASSERT_TRUE(_output.contains("listening")) << _output.constData();
    }
    void stopService() {
        if (!_service) return;
        _service->kill();
        _service->waitForFinished(3000);
        _output = readServiceFile();
    }
    QByteArray serviceOutput() {
        if (_service) {
            // Lines written to its input leave only while something waits on the process.
            if (_service->bytesToWrite() > 0) _service->waitForBytesWritten(50);
            _output = readServiceFile();
        }
        return _output;
    }
    QByteArray readServiceFile() const {
        QFile f(_outputPath);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Initialises with this reply time-out: a bound for faults unless a test
    // means a call to run out of time.
    int init(int timeoutMs = 10000) {
        qmx_client_attr_t attr{};
        const int r = qmx_init2("tests", "1.0", &attr);
        if (qmx::Rpc::get()) qmx::Rpc::get()->setTimeoutMs(timeoutMs);
        return r;
    }
    // One round trip: every event the service sent before its answer has been
    // handed to the event handling when this returns.
    void sync() {
        qmx_version_t v;
        qmx_get_srv_version(&v);
    }

    std::unique_ptr<QProcess> _service;
    QByteArray _output;
    QString _outputPath;
    int _starts = 0;
};

}  // namespace dorseltest
