/*
 * Parses, prints and compares slash-separated names whose elements may carry a bracketed parameter
 * list, such as a/b[1,"x"]. The parse loop collects element names and hands each bracket to the
 * Parser helper, which moves the shared index on and fills the element just appended. Printing is
 * the inverse and quotes whatever the parser would not take back bare, which lets isValid test a
 * name by printing and parsing it again. On bad text parse logs the error and returns false, the
 * constructor throws and create aborts the process.
 */
#include "qmx/service/CommonName.h"

#include "qmx/Logger.h"

#include <QHash>

#include <cstdlib>
#include <stdexcept>

namespace qmx {

namespace {

// Digits are not name characters: "host1" fails at the 1, while "host[1]" parses.
bool isNameChar(QChar c) {
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == '-';
}

// ASCII digits only; QChar's own digit test would also accept digits of other scripts.
bool isDigit(QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; }

QString formatParam(const QString& p) {
    // Unquoted only when it is plain digits: the number conversion alone would
    // also pass "+1" or " 1", which the parser does not take back.
    bool ok = !p.isEmpty();
    for (QChar c : p) ok = ok && isDigit(c);
    // The converted value is dropped. The call only clears ok when the digits do not fit in 64
    // bits, so 18446744073709551616 is printed in quotes.
    if (ok) p.toULongLong(&ok, 10);
    if (ok) return p;
    QString q = p;
    // Backslashes must be doubled first; done later, this would also double the ones the next two
    // replacements insert.
    q.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    q.replace(QLatin1Char('"'), QLatin1String("\\\""));
    q.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

void fail(const QString& what, int pos, const QString& text) {
    log_error(what + QLatin1String(" at pos=") + QString::number(pos) + QLatin1String(" in: ") + text);
}

class Parser {
public:
    explicit Parser(const QString& text) : _text(text) {}

    // Starts just after the opening quote and leaves i just after the closing one. The text is
    // appended to out, so the caller passes it empty. The accepted escapes are the three that
    // formatParam writes.
    bool quoted(int& i, QString& out) {
        for (;;) {
            if (i >= _text.size()) {
                log_error(QLatin1String("Invalid end of string in: ") + _text);
                return false;
            }
            const QChar c = _text[i];
            if (c == QLatin1Char('"')) {
                ++i;
                return true;
            }
            if (c != QLatin1Char('\\')) {
                out += c;
                ++i;
                continue;
            }
            if (++i >= _text.size()) {
                log_error(QLatin1String("Quote at the end of the string in: ") + _text);
                return false;
            }
            const QChar e = _text[i];
            if (e == QLatin1Char('n'))
                out += QLatin1Char('\n');
            else if (e == QLatin1Char('"') || e == QLatin1Char('\\'))
                out += e;
            else {
                fail(QStringLiteral("Invalid quoted character"), i, _text);
                return false;
            }
            ++i;
        }
    }

    // From just after "[" to just after "]".
    bool params(int& i, CommonNameElement& element) {
        QString current;
        for (;;) {
            if (i >= _text.size()) {
                log_error(QLatin1String("Unexpected end of parameter (missing ']') in: ") + _text);
                return false;
            }
            const QChar c = _text[i];
            if (c == QLatin1Char(']')) {
                // Nothing was collected since the bracket or the last comma, so "[]" and "[1,]"
                // are errors; an element without parameters is written without brackets.
                if (current.isEmpty()) {
                    fail(QStringLiteral("Empty last parameter"), i, _text);
                    return false;
                }
                element.params.append(current);
                ++i;
                return true;
            }
            if (c == QLatin1Char(',')) {
                if (current.isEmpty()) {
                    fail(QStringLiteral("Empty parameter"), i, _text);
                    return false;
                }
                element.params.append(current);
                current.clear();
                ++i;
                continue;
            }
            if (c == QLatin1Char('"')) {
                // A quote may only open a parameter, so 12"a" is refused.
                if (!current.isEmpty()) {
                    fail(QStringLiteral("Bad quote (not at the beginning)"), i, _text);
                    return false;
                }
                ++i;
                if (!quoted(i, current)) return false;
                if (i >= _text.size()) {
                    log_error(QLatin1String("Invalid end of parameter in: ") + _text);
                    return false;
                }
                const QChar after = _text[i];
                // Quoted text is appended here and not by the comma and bracket branches above, so
                // "" gives an empty parameter although a bare gap is an error. If a wrong
                // character follows, the parameter is taken out again below.
                element.params.append(current);
                current.clear();
                ++i;
                if (after == QLatin1Char(']')) return true;
                if (after == QLatin1Char(',')) continue;
                element.params.removeLast();
                fail(QStringLiteral("Invalid character '") + after + QLatin1String("' following an end of string"), i - 1,
                     _text);
                return false;
            }
            if (isDigit(c)) {
                current += c;
                ++i;
                continue;
            }
            fail(QStringLiteral("Invalid character '") + c + QLatin1String("' in un-quoted parameter"), i, _text);
            return false;
        }
    }

private:
    // Held by reference, so the text must outlive the parser, as it does within parse().
    const QString& _text;
};

}  // namespace

CommonNameElement::operator QString() const {
    if (params.isEmpty()) return name;
    QStringList parts;
    parts.reserve(params.size());
    for (const QString& p : params) parts.append(formatParam(p));
    return name + QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
}

// XOR ignores order and cancels pairs: x[1,2] and x[2,1] get the same hash, and x[1,1] gets that
// of plain x. Equal elements still hash alike, and equality has to separate the rest.
uint qHash(const CommonNameElement& e, uint seed) {
    uint h = ::qHash(e.name, seed);
    for (const QString& p : e.params) h ^= ::qHash(p, seed);
    return h;
}

QTextStream& operator<<(QTextStream& s, const CommonNameElement& e) { return s << QString(e); }

QDataStream& operator<<(QDataStream& s, const CommonNameElement& e) { return s << e.name << e.params; }

// Reads the fields in the order the writer above puts them, so the two must change together. The
// characters are not checked here.
QDataStream& operator>>(QDataStream& s, CommonNameElement& e) {
    QString name;
    QStringList params;
    s >> name >> params;
    e.name = name;
    e.params = params;
    return s;
}

CommonName::CommonName(const QString& text) {
    if (!parse(text)) throw std::runtime_error("CommonName constructor parse failure");
}

// Empty text gives an empty name and true, and one trailing slash is accepted, so "a/" equals "a".
// On false the list may still hold the elements read before the error, so callers must go by the
// result.
bool CommonName::parse(const QString& text) {
    clear();
    if (text.size() > kMaxLength) {
        log_error(QLatin1String("Too long common name: ") + text);
        return false;
    }
    Parser parser(text);
    QString current;
    for (int i = 0; i < text.size();) {
        const QChar c = text[i];
        if (c == QLatin1Char('/')) {
            if (current.isEmpty()) {
                fail(QStringLiteral("Empty element name"), i, text);
                return false;
            }
            append(CommonNameElement(current));
            current.clear();
            ++i;
        } else if (c == QLatin1Char('[')) {
            if (current.isEmpty()) {
                fail(QStringLiteral("Start of parameter with empty element name"), i, text);
                return false;
            }
            // Appended before its parameters are read, because params() fills it in place through
            // last().
            append(CommonNameElement(current));
            current.clear();
            int p = i + 1;
            if (!parser.params(p, last())) return false;
            if (p < text.size() && text[p] != QLatin1Char('/')) {
                fail(QStringLiteral("Invalid character following a parameter"), p, text);
                return false;
            }
            // Steps over the slash checked above: in a[1]/b, p is 4 and i becomes 5, the b. At the
            // end of the text i becomes size + 1, which ends the loop as well.
            i = p + 1;
        } else if (isNameChar(c)) {
            current += c;
            ++i;
        } else {
            fail(QStringLiteral("Unrecognized character"), i, text);
            return false;
        }
    }
    if (!current.isEmpty()) append(CommonNameElement(current));
    return true;
}

// Elements can reach the list without parse(), for instance from a data stream. Printing and
// parsing again catches a name with a forbidden character or a text longer than kMaxLength; an
// empty name counts as valid.
bool CommonName::isValid() const {
    CommonName check;
    return check.parse(QString(*this));
}

bool CommonName::matches(const CommonName& other, MatchType type) const {
    // Compares the number of parameters but not their values, so b[1] and b[2] have the same
    // shape.
    auto sameShape = [](const CommonNameElement& a, const CommonNameElement& b) {
        return a.name == b.name && a.params.size() == b.params.size();
    };
    switch (type) {
    case Exact: return static_cast<const QList<CommonNameElement>&>(*this) == other;
    case SameStructure:
        if (size() != other.size()) return false;
        break;
    case StructurePrefix:
        // Here other is the prefix: a/b[1]/c matches a/b[2]. The size check also keeps at(i) in
        // range in the loop below.
        if (size() < other.size()) return false;
        break;
    default: return false;
    }
    for (int i = 0; i < other.size(); ++i)
        if (!sameShape(at(i), other.at(i))) return false;
    return true;
}

// A parse failure ends the process, so this is only for text known to be well formed; parse()
// reports failure through its result instead.
CommonName CommonName::create(const QString& text) {
    CommonName n;
    if (!n.parse(text)) {
        log_error(QLatin1String("Cannot parse common name: ") + text);
        std::abort();
    }
    return n;
}

CommonName::operator QString() const {
    QStringList parts;
    parts.reserve(size());
    for (const CommonNameElement& e : *this) parts.append(QString(e));
    return parts.join(QLatin1Char('/'));
}

QTextStream& operator<<(QTextStream& s, const CommonName& n) { return s << QString(n); }

}  // namespace qmx
