// The INI-backed process configuration of the service side.
#pragma once

#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

namespace qmx {

class DynConf {
public:
    static DynConf* instance();
    // Reads the INI file; an empty path is a fatal configuration fault.
    static DynConf* init(const QString& path);
    static void shutdown();

    QString getString(const QString& section, const QString& key, const QString& def) const;
    bool getBool(const QString& section, const QString& key, bool def) const;
    static QStringList parseStringList(const QString& text);
    // Parses INI text into the section/key table.
    static QHash<QString, QHash<QString, QString>> parseIni(const QString& text);

    static const QString separator;

private:
    explicit DynConf(const QHash<QString, QHash<QString, QString>>& values) : _values(values) {}
    QHash<QString, QHash<QString, QString>> _values;
};

struct DnsConfig {
    QString domain;
    QStringList suffixes;
    bool isNull() const { return domain.isEmpty() && suffixes.isEmpty(); }
    static const DnsConfig null;
};

class PersistentStorage {
public:
    static QSet<QString> _instantiated;
};

namespace conf {
extern const QString trustStoreSection;
extern const QString certificateKey;
extern const QString revocationKey;
extern const QString fileScheme;
extern const QString lookupScheme;
extern const QString revocationScheme;
extern const QRegularExpression iniKeyLine;
extern const QRegularExpression iniSectionLine;
extern const QString defaultSectionName;
}  // namespace conf

}  // namespace qmx
