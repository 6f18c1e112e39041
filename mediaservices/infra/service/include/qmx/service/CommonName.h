// The service's internal address of a node of its data tree, such as
// session-service/sessions/session-element["5"].
#pragma once

#include <QDataStream>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTextStream>

namespace qmx {

class CommonNameElement {
public:
    CommonNameElement() = default;
    CommonNameElement(const char* name) : name(QString::fromLatin1(name)) {}  // NOLINT
    CommonNameElement(const QString& name) : name(name) {}                   // NOLINT

    const QString& getName() const { return name; }
    void setName(const QString& n) { name = n; }
    bool operator==(const CommonNameElement& o) const { return name == o.name && params == o.params; }
    bool operator!=(const CommonNameElement& o) const { return !(*this == o); }
    operator QString() const;

    QStringList params;
    QString name;
};

uint qHash(const CommonNameElement& e, uint seed = 0);
QTextStream& operator<<(QTextStream& s, const CommonNameElement& e);
QDataStream& operator<<(QDataStream& s, const CommonNameElement& e);
QDataStream& operator>>(QDataStream& s, CommonNameElement& e);

class CommonName : public QList<CommonNameElement> {
public:
    enum MatchType { Exact = 0, SameStructure = 1, StructurePrefix = 2 };
    static const int kMaxLength = 51200;

    CommonName() = default;
    // Throws std::runtime_error when the text does not parse.
    explicit CommonName(const QString& text);

    bool parse(const QString& text);
    bool isValid() const;
    bool matches(const CommonName& other, MatchType type) const;
    // For the program's own texts only: a failure ends the process.
    static CommonName create(const QString& text);
    static CommonName create(const char* text) { return create(QString::fromLatin1(text)); }

    operator QString() const;
};

QTextStream& operator<<(QTextStream& s, const CommonName& n);

}  // namespace qmx
