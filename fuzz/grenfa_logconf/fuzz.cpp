// Input: a logger name, a line break, then a configuration text. The text goes
// through the grammar and configures that logger; file back ends may only
// write under a private temporary folder, and nothing is printed.
#include "qmx/LogBackends.h"
#include "qmx/Logger.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

// Takes the place of the printing back ends: it drops each message but still answers with the name
// it was built with.
class NullBackend : public qmx::LoggerBackend {
public:
    explicit NullBackend(const char* name) : _name(name) {}
    void log(const QString&, const QString&, int) override {}
    QString getName() const override { return _name; }

private:
    QString _name;
};

// Real file back ends (their parameters are parsed and checked); the rest silent.
class Factory : public qmx::LogBackendFactory {
public:
    qmx::LoggerBackend* createBackend(qmx::LogInfo::Type type) override {
        switch (type) {
        case qmx::LogInfo::None: return nullptr;
        case qmx::LogInfo::Stdout: return new NullBackend("stdout");
        case qmx::LogInfo::Stderr: return new NullBackend("stderr");
        case qmx::LogInfo::Syslog:
        case qmx::LogInfo::Logcat: return new NullBackend("syslog");
        case qmx::LogInfo::File: return new qmx::FileLoggerBackend;
        }
        // Reached only for a value that matches none of the cases.
        return new NullBackend("stdout");
    }
};

Factory g_factory;
QTemporaryDir* g_dir = nullptr;

void configurator(qmx::Logger& logger) {
    // The configurator sets up only this logger and leaves other names alone. Its "stdout" is a
    // NullBackend from the factory, so nothing is printed.
    if (logger.getName() == "error") logger.configure("stdout", g_factory);
}

}  // namespace

// Runs once before the first input, so the folder limit is in place before a text can name a file.
// The current directory moves there too, so relative file names also resolve inside it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = new QTemporaryDir;
    qmx::LoggerRepository::setConfigurator(configurator);
    qmx::LoggerRepository::allowedDirsUnrestricted = false;
    qmx::LoggerRepository::setAllowedDirs(g_dir->path());
    QDir::setCurrent(g_dir->path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const int cut = text.indexOf('\n');
    // Without a line break the whole input is configuration for "client"; "a\nb" gives the name
    // "a" and the text "b".
    const QString name = cut < 0 ? QStringLiteral("client") : text.left(cut);
    const QString conf = cut < 0 ? text : text.mid(cut + 1);
    const QByteArray name8 = name.toLocal8Bit();

    const qmx::LogInfo info = qmx::LogInfo::parse(name, conf);
    if (info.getType() < qmx::LogInfo::None || info.getType() > qmx::LogInfo::File) std::abort();
    if (info.getMinSeverity() < 0 || info.getMinSeverity() > 3) std::abort();
    // No text may switch the "error" logger off. The configured logger is held to the same rule
    // below.
    if (name == "error" && info.getType() == qmx::LogInfo::None) std::abort();

    const int result = qmx::LoggerRepository::configure(name8.constData(), conf.toLocal8Bit().constData(), g_factory);
    // A result of -3 is accepted like 0, and the logger is still fetched and used afterwards.
    if (result != 0 && result != -3) std::abort();
    const qmx::Logger& logger = qmx::LoggerRepository::getLogger(name8.constData());
    if (name == "error" && logger.getTarget() == "off") std::abort();
    if (logger.isEnabled(4)) logger.log(conf, 4);
    qmx::log_error(conf);
    // Comes last because logger is a reference obtained from the repository.
    qmx::LoggerRepository::clearRepository();
    return 0;
}
