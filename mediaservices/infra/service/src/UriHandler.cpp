/*
 * Translates between REST paths and common names using a table of rows, each holding a path
 * pattern, a common name template and a reverse URI template. A path is tried against the rows in
 * order until one creates a handler; a common name is tried against the templates until one yields
 * a path. Cheap prefix, suffix and length tests, derived once from each pattern, spare most calls
 * to the regular expression matcher. The factory publishes itself and two conversion hooks in
 * globals while it lives, so that other code can convert without holding a reference to it. A null
 * string means "no answer" throughout, while an empty one is a real result.
 */
#include "qmx/service/UriHandler.h"

#include "qmx/Logger.h"

#include <QScopedPointer>
#include <QUrl>

#include <algorithm>
#include <cstring>

namespace qmx {

namespace {

UriHook g_uri2Cn = nullptr;
UriHook g_cn2Uri = nullptr;
UriHandlerFactory* g_current = nullptr;

// The handler is created only to obtain its common name and is deleted on return. Requires
// g_current to be set, which uriToCn tests first.
QString cnOfPath(const QString& path) {
    QScopedPointer<UriHandler> handler(g_current->create(path));
    return handler ? QString(handler->getCN()) : QString();
}

QString uriToCn(const QString& uri) {
    if (!g_current) return QString();
    const QString cn = cnOfPath(uri);
    if (!cn.isNull()) return cn;
    // The factory writes links as the root and the encoded path, or as the
    // path without its leading "/": both read back to the name they were made of.
    QString path = uri;
    // With root "/api", "/api/a%20b" becomes "/a b". The root is removed before decoding because
    // it was added unencoded in front of the encoded path.
    if (g_current->hasAbsoluteUris()) {
        const QString& root = g_current->getRootUri();
        if (!root.isEmpty() && path.startsWith(root)) path = path.mid(root.size());
        path = QUrl::fromPercentEncoding(path.toUtf8());
    }
    if (!path.startsWith(QLatin1Char('/'))) path.prepend(QLatin1Char('/'));
    // A link to no known node keeps no common name.
    return path == uri ? QString() : cnOfPath(path);
}

// Throws on text that is not a common name, but returns a null string when there is no factory or
// no row fits.
QString cnToUri(const QString& text) {
    CommonName cn;
    if (!cn.parse(text)) throw YangReaderError(QLatin1String("Invalid common name while serializing to XML: ") + text);
    return g_current ? g_current->uriFromCN(cn) : QString();
}

bool allDigits(const QString& s, int from, int to) {
    if (from >= to) return false;
    for (int i = from; i < to; ++i)
        if (s[i].unicode() < '0' || s[i].unicode() > '9') return false;
    return true;
}

// Necessary conditions on a path, read off a pattern's plain text. Anything the
// reader is unsure of leaves the shape open, so the matcher alone decides.
struct PatternShape {
    QString prefix;  // every match begins with it
    QString suffix;  // every match ends with it
    int maxLength = -1;  // -1: no bound
    bool literal = false;  // the whole pattern is the prefix
};

bool isPlainChar(QChar c) {
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '/' || u == '-' ||
           u == '_' || u == ':';
}

bool isEscapedLiteral(QChar c) {
    const ushort u = c.unicode();
    return u != 0 && u < 128 && std::strchr("[].()?*+{}|\\^$", static_cast<char>(u)) != nullptr;
}

bool isQuantifier(QChar c) {
    return c == QLatin1Char('?') || c == QLatin1Char('*') || c == QLatin1Char('+') || c == QLatin1Char('{');
}

// Two-character escapes (classes, anchors, control characters), not taken as text.
bool isShortClassEscape(QChar c) {
    const ushort u = c.unicode();
    return u != 0 && u < 128 && std::strchr("dDwWsSbBpPnrtfva", static_cast<char>(u)) != nullptr;
}

// Scans the pattern once, collecting literal text at its start and end. "/a/(\d+)/b" gives prefix
// "/a/", suffix "/b" and no length bound; "/ab?" gives prefix "/a", an empty suffix and a maximum
// length of 3. The result may be weaker than the pattern but must never exclude a path that the
// pattern accepts.
PatternShape shapeOf(const QString& p) {
    // Returned wherever the scan gives up. Its empty texts and missing bound let every path
    // through to the matcher.
    const PatternShape open;
    PatternShape shape;
    QString run;  // plain characters since the last other token, at top level
    bool inPrefix = true;
    bool bounded = true;  // only plain characters, each at most once
    int atoms = 0;
    int depth = 0;
    int i = 0;
    const int n = p.size();
    while (i < n) {
        const QChar c = p[i];
        QChar lit;
        int len = 1;
        if (c == QLatin1Char('\\')) {
            if (i + 1 >= n) return open;
            if (isEscapedLiteral(p[i + 1])) {
                lit = p[i + 1];
            } else if (!isShortClassEscape(p[i + 1])) {
                // Codes and back references may run on: read no further.
                return open;
            }
            len = 2;
        } else if (isPlainChar(c)) {
            lit = c;
        }
        if (!lit.isNull()) {
            // A quantifier applies to the character before it, so in "ab*" the "b" may be missing
            // and must not become part of the prefix or suffix.
            const bool quantified = i + len < n && isQuantifier(p[i + len]);
            if (depth == 0 && !quantified) {
                run += lit;
                if (inPrefix) shape.prefix += lit;
                ++atoms;
                i += len;
                continue;
            }
            run.clear();
            inPrefix = false;
            // A single "?" means at most one occurrence. If another quantifier follows it, the
            // reading is uncertain and the length is treated as unbounded.
            const bool once = quantified && p[i + len] == QLatin1Char('?') &&
                              !(i + len + 1 < n && isQuantifier(p[i + len + 1]));
            if (depth == 0 && once) {
                ++atoms;  // an optional character: still bounded
                i += len + 1;
                continue;
            }
            bounded = false;
            // Steps over the character alone; a quantifier after it is handled by the next round.
            i += len;
            continue;
        }
        run.clear();
        inPrefix = false;
        bounded = false;
        if (c == QLatin1Char('\\')) {
            i += 2;
        } else if (c == QLatin1Char('[')) {
            int j = i + 1;
            if (j < n && p[j] == QLatin1Char('^')) ++j;
            if (j < n && p[j] == QLatin1Char(']')) return open;
            // Brackets are counted because XML Schema classes can nest through subtraction, as in
            // [a-z-[aeiou]]. Stopping at the first "]" would take the rest of the class for path
            // text.
            int classes = 1;
            while (j < n && classes > 0) {
                if (p[j] == QLatin1Char('\\')) {
                    j += 2;
                    continue;
                }
                if (p[j] == QLatin1Char('[')) ++classes;
                else if (p[j] == QLatin1Char(']')) --classes;
                ++j;
            }
            if (classes > 0) return open;
            i = j;
        } else if (c == QLatin1Char('{')) {
            // Skips the whole repetition count. Otherwise the 3 in "\d{3}" would be taken as
            // literal text and end up in the suffix.
            const int close = p.indexOf(QLatin1Char('}'), i);
            if (close < 0) return open;
            i = close + 1;
        } else {
            // A "|" outside parentheses splits the whole pattern, so text found on one side is not
            // required of every match. Inside a group it is harmless, as group content is not
            // collected.
            if (c == QLatin1Char('(')) ++depth;
            else if (c == QLatin1Char(')') && --depth < 0) return open;
            else if (c == QLatin1Char('|') && depth == 0) return open;
            ++i;
        }
    }
    if (depth != 0) return open;
    // Text since the last non-literal token, so it is empty when the pattern ends in a group,
    // class or quantifier.
    shape.suffix = run;
    shape.literal = inPrefix;
    if (bounded) shape.maxLength = atoms;
    return shape;
}

// A negative start returns false, which covers a path shorter than the suffix looked for at its
// end.
bool hasAt(const QString& s, int from, const QString& part) {
    return from >= 0 && from + part.size() <= s.size() &&
           std::equal(part.constData(), part.constData() + part.size(), s.constData() + from);
}

}  // namespace

// Returns the previous hook so that a caller can put it back later.
UriHook registerUri2Cn(UriHook hook) {
    UriHook old = g_uri2Cn;
    g_uri2Cn = hook;
    return old;
}

UriHook registerCn2Uri(UriHook hook) {
    UriHook old = g_cn2Uri;
    g_cn2Uri = hook;
    return old;
}

UriHook uri2CnHook() { return g_uri2Cn; }
UriHook cn2UriHook() { return g_cn2Uri; }

void logXml2YangError(const CommonName& cn) {
    log_error(QLatin1String("Cannot fill the object from the XML. For: ") + QString(cn));
}

void logYang2XmlError(const CommonName& cn) {
    log_error(QLatin1String("Cannot write the XML of the output parameter for ") + QString(cn));
}

// Leftover bytes count as an error just like a failed read, since they suggest that the value was
// decoded as the wrong type.
bool checkInputStreamStatus(QDataStream& stream, const CommonName& cn) {
    if (stream.status() != QDataStream::Ok) {
        log_error(QLatin1String("Cannot decode the output parameter for ") + QString(cn));
        return false;
    }
    if (!stream.atEnd()) {
        log_error(QLatin1String("Didn't read everything (invalid type?) for the output parameter of ") + QString(cn));
        return false;
    }
    return true;
}

QString quoteXmlString(QString text) {
    // The ampersand has to go first; later it would also escape the ampersands of the entities
    // inserted by the other replacements.
    text.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    text.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    return text;
}

UriHandler::~UriHandler() = default;

int UriHandler::refuseInput() {
    log_error(QStringLiteral("Trying to deserialize an URI that was defined with outgoing payload only"));
    return -23;
}

int UriHandler::refuseOutput() {
    log_error(QStringLiteral("Trying to serialize an URI that was defined with incoming payload only"));
    return -1;
}

UriHandlerFactory::Factory::Factory(const QString& ns, const QString& pattern, const QString& cnTemplate,
                                    const QString& uriTemplate)
    : _ns(ns),
      _patternText(pattern),
      _pattern(pattern, Qt::CaseSensitive, QRegExp::W3CXmlSchema11),
      _cnTemplate(CommonName::create(cnTemplate)),
      _uriTemplate(uriTemplate) {
    // An invalid pattern skips the shape analysis.
    if (!_pattern.isValid()) return;
    const PatternShape shape = shapeOf(pattern);
    _prefix = shape.prefix;
    _suffix = shape.suffix;
    _maxLength = shape.maxLength;
    _literal = shape.literal;
}

UriHandlerFactory::Factory::~Factory() = default;

bool UriHandlerFactory::Factory::matchPath(const QString& path) {
    // Most rows share no prefix or suffix with the path: turn those down cheaply.
    if (_maxLength >= 0 && path.size() > _maxLength) return false;
    if (_literal && path.size() != _prefix.size()) return false;
    if (!hasAt(path, 0, _prefix) || !hasAt(path, path.size() - _suffix.size(), _suffix)) return false;
    // A successful match leaves its captures in _pattern, where getCommonName reads them. The two
    // calls therefore belong together, with no other match on this row in between.
    return _pattern.exactMatch(path);
}

// Only parameters that consist entirely of "$" and digits are replaced: "$2" takes the second
// capture, while "$2x" stays as written. A capture number that does not exist gives an empty
// parameter rather than a null one.
CommonName UriHandlerFactory::Factory::getCommonName() const {
    CommonName cn = _cnTemplate;
    for (CommonNameElement& e : cn)
        for (QString& p : e.params)
            if (p.size() > 1 && p[0] == QLatin1Char('$') && allDigits(p, 1, p.size())) {
                const int n = p.mid(1).toInt();
                p = n <= _pattern.captureCount() ? _pattern.cap(n) : QString();
                if (p.isNull()) p = QLatin1String("");
            }
    return cn;
}

// Placeholders count from 1: "$2" is the name of the second element and "$1.2" the second
// parameter of the first. In "/x/$1.2/$2" they cover positions 3 to 6 and 8 to 9. A null result
// means that the row does not fit or that a position is out of range.
QString UriHandlerFactory::Factory::uriFromCN(const CommonName& cn) const {
    if (!cn.matches(_cnTemplate, CommonName::SameStructure)) return QString();
    struct Placeholder {
        int start, end, a, b;
    };
    QList<Placeholder> found;
    const QString& t = _uriTemplate;
    for (int i = 0; i < t.size(); ++i) {
        if (t[i] != QLatin1Char('$')) continue;
        int j = i + 1;
        while (j < t.size() && t[j].isDigit() && t[j].unicode() < 128) ++j;
        if (j == i + 1) continue;
        Placeholder p{i, j, t.mid(i + 1, j - i - 1).toInt(), -1};
        // A dot belongs to the placeholder only if a digit follows, so in "$1.xml" it stays
        // ordinary text.
        if (j + 1 < t.size() && t[j] == QLatin1Char('.') && t[j + 1].unicode() >= '0' && t[j + 1].unicode() <= '9') {
            int k = j + 1;
            while (k < t.size() && t[k].unicode() >= '0' && t[k].unicode() <= '9') ++k;
            p.b = t.mid(j + 1, k - j - 1).toInt();
            p.end = k;
        }
        found.append(p);
        i = p.end - 1;
    }
    QString out = t.isNull() ? QLatin1String("") : t;
    // Working from the last placeholder to the first keeps the recorded positions of the earlier
    // ones valid, whatever the length of the inserted values.
    for (int n = found.size() - 1; n >= 0; --n) {
        const Placeholder& p = found[n];
        if (p.a < 1 || p.a > cn.size()) {
            log_error(QStringLiteral("Invalid element position $%1 in reverse URI=%2 for common name: %3")
                          .arg(p.a)
                          .arg(t, QString(cn)));
            return QString();
        }
        const CommonNameElement& e = cn.at(p.a - 1);
        QString value;
        if (p.b <= 0) {
            value = e.getName();
        } else if (p.b > e.params.size()) {
            log_error(QStringLiteral("Invalid parameter position $%1.%2 in reverse URI=%3 for common name: %4")
                          .arg(p.a)
                          .arg(p.b)
                          .arg(t, QString(cn)));
            return QString();
        } else {
            value = e.params.at(p.b - 1);
        }
        out.replace(p.start, p.end - p.start, value);
    }
    return out;
}

// The newest factory takes over the globals, and the destructor clears them without restoring
// earlier ones, so factories should not overlap in lifetime.
UriHandlerFactory::UriHandlerFactory(bool absolute) : absoluteUris(absolute) {
    g_current = this;
    registerUri2Cn(uriToCn);
    registerCn2Uri(cnToUri);
}

UriHandlerFactory::~UriHandlerFactory() {
    qDeleteAll(rows);
    g_current = nullptr;
    registerUri2Cn(nullptr);
    registerCn2Uri(nullptr);
}

UriHandlerFactory* UriHandlerFactory::current() { return g_current; }

// The first row that creates a handler wins, so row order matters where patterns overlap. The
// caller owns the handler, and null means that no row took the path or that it was too long.
UriHandler* UriHandlerFactory::create(const QString& path) const {
    if (path.size() > kMaxRestPathLength) {
        log_error(QStringLiteral("REST path of %1 characters refused (longest taken: %2)")
                      .arg(path.size())
                      .arg(kMaxRestPathLength));
        return nullptr;
    }
    for (Factory* row : rows)
        if (UriHandler* h = row->createHandler(path)) return h;
    return nullptr;
}

QString UriHandlerFactory::uriFromCN(const CommonName& cn) const {
    for (Factory* row : rows) {
        const QString path = row->uriFromCN(cn);
        if (path.isNull()) continue;
        if (absoluteUris) {
            // Never null once a row answered, even before a root is set.
            QString uri = rootUri.isNull() ? QLatin1String("") : rootUri;
            // Slashes are kept out of the encoding so that the path structure survives: "/a b"
            // under root "/api" becomes "/api/a%20b". The relative form below is not encoded and
            // gives "a b".
            return uri + QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
        }
        return path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
    }
    return QString();
}

}  // namespace qmx
