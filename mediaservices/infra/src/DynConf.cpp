#include "qmx/DynConf.h"

#include "qmx/Errors.h"
#include "qmx/Logger.h"

#include <QFile>
#include <QMutexLocker>
#include <QTextStream>
#include <QVariant>

namespace qmx {

const QString DynConf::separator = QStringLiteral(";");
const DnsConfig DnsConfig::null;
QSet<QString> PersistentStorage::_instantiated;

namespace conf {
const QString trustStoreSection = QStringLiteral("Trust Store");
const QString certificateKey = QStringLiteral("certificate");
const QString revocationKey = QStringLiteral("revocation");
const QString fileScheme = QStringLiteral("file:");
const QString lookupScheme = QStringLiteral("lookup:");
const QString revocationScheme = QStringLiteral("crl:");
const QRegularExpression iniKeyLine(QStringLiteral("^([^=]+)=\\s*(.*)$"));
const QRegularExpression iniSectionLine(QStringLiteral("^\\[\\s*(.*)\\s*\\]$"));
const QString defaultSectionName = QStringLiteral("General");
}  // namespace conf

namespace {
QMutex g_mutex;
DynConf* g_instance = nullptr;
}  // namespace

DynConf* DynConf::instance() {
    QMutexLocker lock(&g_mutex);
    return g_instance;
}

QHash<QString, QHash<QString, QString>> DynConf::parseIni(const QString& text) {
    QHash<QString, QHash<QString, QString>> values;
    QString section = conf::defaultSectionName;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        QString line = raw;
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        if (line.trimmed().isEmpty() || line.trimmed().startsWith(QLatin1Char(';')) ||
            line.trimmed().startsWith(QLatin1Char('#')))
            continue;
        const auto s = conf::iniSectionLine.match(line);
        if (s.hasMatch()) {
            section = s.captured(1);
            // A section really called "General" is written with "%" in front.
            if (section == "%" + conf::defaultSectionName) section = conf::defaultSectionName;
            continue;
        }
        const auto k = conf::iniKeyLine.match(line);
        if (k.hasMatch()) values[section][k.captured(1)] = k.captured(2);
    }
    return values;
}

DynConf* DynConf::init(const QString& path) {
    if (path.isEmpty()) {
        fatalError("DynamicConfiguration called without configuration file. Aborting");
        return nullptr;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        log_error("Cannot read the configuration file " + path + ": " + file.errorString());
        return nullptr;
    }
    auto* conf = new DynConf(parseIni(QString::fromUtf8(file.readAll())));
    QMutexLocker lock(&g_mutex);
    delete g_instance;
    g_instance = conf;
    return conf;
}

void DynConf::shutdown() {
    QMutexLocker lock(&g_mutex);
    delete g_instance;
    g_instance = nullptr;
}

QString DynConf::getString(const QString& section, const QString& key, const QString& def) const {
    auto s = _values.constFind(section);
    if (s == _values.constEnd()) return def;
    auto k = s->constFind(key);
    return k == s->constEnd() ? def : k.value();
}

bool DynConf::getBool(const QString& section, const QString& key, bool def) const {
    auto s = _values.constFind(section);
    if (s == _values.constEnd()) return def;
    auto k = s->constFind(key);
    return k == s->constEnd() ? def : QVariant(k.value()).toBool();
}

QStringList DynConf::parseStringList(const QString& text) {
    QStringList out;
    for (const QString& piece : text.split(separator, Qt::SkipEmptyParts)) out.append(piece.trimmed());
    return out;
}

}  // namespace qmx
