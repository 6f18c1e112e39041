// The service's INI configuration format: reader, writer and its names.
#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QMap>
#include <QString>

namespace qmx {

// A section or key name: compared, ordered and hashed by its lower-cased form,
// while the spelling it was written with is kept for writing back.
class IniKey {
public:
    IniKey() = default;
    IniKey(const IniKey&) = default;
    IniKey(const QString& text) : _lower(text.toLower()), _orig(text) {}  // NOLINT: implicit on purpose
    IniKey(const char* ascii) : IniKey(QString::fromLatin1(ascii)) {}     // NOLINT
    IniKey& operator=(const IniKey&) = default;
    IniKey& operator=(const QString& text) {
        _lower = text.toLower();
        _orig = text;
        return *this;
    }

    const QString& getOrigCase() const { return _orig; }
    const QString& lower() const { return _lower; }

    bool operator==(const IniKey& o) const { return _lower == o._lower; }
    bool operator!=(const IniKey& o) const { return _lower != o._lower; }
    bool operator<(const IniKey& o) const { return _lower < o._lower; }

private:
    QString _lower;
    QString _orig;
};

inline uint qHash(const IniKey& k, uint seed = 0) { return qHash(k.lower(), seed); }
QDataStream& operator>>(QDataStream& s, IniKey& k);
QDataStream& operator<<(QDataStream& s, const IniKey& k);

typedef QMap<IniKey, QString> IniSection;
typedef QMap<IniKey, IniSection> IniFile;

// A fault in configuration input, with where it was found.
class ConfigException {
public:
    ConfigException(const QString& message, int error = 0, int line = 0, const QString& file = QString());

    const QByteArray& getMessage() const { return _message; }
    int getError() const { return _error; }
    int getLineNumber() const { return _line; }
    const QString& getFilename() const { return _file; }
    void setLineNumber(int line) { _line = line; }
    void setFilename(const QString& file) { _file = file; }
    QString toString() const;

private:
    QByteArray _message;
    int _error;
    int _line;
    QString _file;
};

IniFile readIni(QIODevice& device);
IniFile readIni(const QString& path);
// False when the device did not take every byte.
bool writeIni(const IniFile& sections, QIODevice& device);

}  // namespace qmx
