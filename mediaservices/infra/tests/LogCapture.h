// A back end that keeps what it is given, and a factory that hands it out for
// standard output and error while leaving files and the event log real.
#pragma once

#include "qmx/LogBackends.h"
#include "qmx/HappensBefore.h"
#include "qmx/Logger.h"

#include <QMutex>
#include <QMutexLocker>

#include <vector>

namespace qmxtest {

struct Captured {
    QString logger;
    QString message;
    int severity;
};

class CaptureBackend : public qmx::LoggerBackend {
public:
    explicit CaptureBackend(const QString& name) : _name(name) {}
    void log(const QString& logger, const QString& message, int severity) override {
        qmx::MutexLocker lock(&mutex());
        lines().push_back({logger, message, severity});
    }
    QString getName() const override { return _name; }

    static std::vector<Captured>& lines() {
        static std::vector<Captured> l;
        return l;
    }
    static QMutex& mutex() {
        static QMutex m;
        return m;
    }
    static std::vector<Captured> take() {
        qmx::MutexLocker lock(&mutex());
        std::vector<Captured> out;
        out.swap(lines());
        return out;
    }
    static QStringList messages(const QString& logger = QString()) {
        qmx::MutexLocker lock(&mutex());
        QStringList out;
        for (const auto& c : lines())
            if (logger.isNull() || c.logger == logger) out << c.message;
        return out;
    }

private:
    QString _name;
};

class CaptureFactory : public qmx::LogBackendFactory {
public:
    qmx::LoggerBackend* createBackend(qmx::LogInfo::Type type) override {
        if (type == qmx::LogInfo::Stdout) return new CaptureBackend("stdout");
        if (type == qmx::LogInfo::Stderr) return new CaptureBackend("stderr");
        return real.createBackend(type);
    }
    qmx::DefaultLogBackendFactory real;
};

inline CaptureFactory& captureFactory() {
    static CaptureFactory f;
    return f;
}

// Every logger starts silent except "error", which goes to the capture.
inline void captureConfigurator(qmx::Logger& logger) {
    if (logger.getName() == "error") logger.configure("stdout", captureFactory());
}

// A clean repository whose error logger is captured.
inline void resetLogging() {
    qmx::LoggerRepository::clearRepository();
    qmx::LoggerRepository::setConfigurator(captureConfigurator);
    qmx::LoggerRepository::allowedDirsUnrestricted = true;
    qmx::LoggerRepository::setAllowedDirs(QString());
    CaptureBackend::take();
}

}  // namespace qmxtest
