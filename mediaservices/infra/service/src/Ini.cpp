// INI reader and writer. Lines are read as Latin-1 bytes; names escape what the
// reader would take for syntax, values escape per character.
#include "qmx/service/Ini.h"

#include "qmx/Errors.h"
#include "qmx/Logger.h"

#include <QFile>
#include <QTextStream>

namespace qmx {

namespace {

const char* const kHex = "0123456789ABCDEF";

bool isIniSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Works on the UTF-16 unit, so only ASCII digits and letters count; digits of other scripts give
// -1, as does any other character.
int hexValue(QChar c) {
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

// Every character a hexadecimal digit, at least one.
bool parseHex(const QString& digits, uint& value) {
    if (digits.isEmpty()) return false;
    value = 0;
    for (QChar c : digits) {
        const int v = hexValue(c);
        if (v < 0) return false;
        // No overflow check is needed here because the callers pass at most four digits: "0416"
        // runs through 0, 4, 0x41 to 0x416, and the ceiling is 0xFFFF.
        value = value * 16 + static_cast<uint>(v);
    }
    return true;
}

// Carries no position: the two readIni overloads add the line number and the file name as the
// exception passes through them.
ConfigException invalid(const char* message) {
    return ConfigException(QString::fromLatin1(message), QMX_ERR_INVALID_PARAMETER);
}

// Drops a comment: the first ";" outside double quotes; inside them a backslash
// protects the byte after it.
QByteArray stripComment(const QByteArray& line) {
    // Works on raw bytes before any decoding, so it must follow quotes by itself: `k = "a;b" ;
    // note` is cut at the second semicolon and leaves `k = "a;b" `.
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (quoted && c == '\\') {
            // Steps over the protected byte, so that `\"` inside quotes does not end the quoted
            // part and expose a later ";".
            ++i;
        } else if (!quoted && c == ';') {
            return line.left(i);
        }
    }
    return line;
}

// Knows the ASCII blanks only. trimText, used once the line is text, follows QChar::isSpace and so
// removes U+00A0 as well.
QByteArray trimBytes(const QByteArray& b) {
    int start = 0, end = b.size();
    while (start < end && isIniSpace(b[start])) ++start;
    while (end > start && isIniSpace(b[end - 1])) --end;
    return b.mid(start, end - start);
}

QString trimText(const QString& s) {
    int start = 0, end = s.size();
    while (start < end && s[start].isSpace()) ++start;
    while (end > start && s[end - 1].isSpace()) --end;
    return s.mid(start, end - start);
}

// Reverses escapeName: a backslash stands for "/", "%HH" for a unit up to U+00FF and "%U" plus
// four digits for one UTF-16 unit. "a\b%20c" becomes "a/b c". Only a capital U selects the long
// form.
QString unescapeName(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\\')) {
            out += QLatin1Char('/');
        } else if (c == QLatin1Char('%')) {
            uint code = 0;
            int width = 2;
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('U')) {
                ++i;
                width = 4;
            }
            // mid() returns fewer characters near the end of the text, so a shortened last escape
            // is still accepted if it has at least one digit.
            if (!parseHex(text.mid(i + 1, width), code)) throw invalid("Invalid hexadecimal character");
            out += QChar(static_cast<ushort>(code));
            // Advances over the digits really present. For "a%4" i is 1 and one character is left,
            // so i moves by 1, not 2, and the loop ends.
            i += qMin(width, text.size() - i - 1);
        } else {
            out += c;
        }
    }
    return out;
}

// Quotes are switches rather than delimiters: they are dropped wherever they stand, and `a"b c"d`
// gives `ab cd`. Escapes are decoded inside and outside them alike.
QString decodeValue(const QString& text) {
    QString out;
    out.reserve(text.size());
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
            continue;
        }
        if (c != QLatin1Char('\\')) {
            out += c;
            continue;
        }
        // Moves on to the character after the backslash; a value ending in a lone backslash is
        // refused.
        if (++i >= text.size()) throw invalid("Invalid quote (missing the character following the backslash)");
        const ushort e = text[i].unicode();
        switch (e) {
        case 'a': out += QChar(7); break;
        case 'b': out += QChar(8); break;
        case 't': out += QChar(9); break;
        case 'n': out += QChar(10); break;
        case 'v': out += QChar(11); break;
        case 'f': out += QChar(12); break;
        case 'r': out += QChar(13); break;
        case 'x': {
            // "\x{HHHH}" carries one UTF-16 code unit above U+00FF.
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('{')) {
                const int close = text.indexOf(QLatin1Char('}'), i + 2);
                uint code = 0;
                // The limit of four digits keeps the code within one UTF-16 unit. Fewer are
                // allowed, so `\x{41}` is "A", while empty braces fail in parseHex.
                if (close < 0 || close - (i + 2) > 4 || !parseHex(text.mid(i + 2, close - (i + 2)), code))
                    throw invalid("Illegal hex quote (bad hexa value)");
                out += QChar(static_cast<ushort>(code));
                // Leaves i on the closing brace; the loop increment then steps past it.
                i = close;
                break;
            }
            // Without braces exactly two digits are taken, so `\x414` is "A" followed by a plain
            // "4".
            if (i + 2 >= text.size()) throw invalid("Invalid hex quote (missing the 2 hexa chars)");
            const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) throw invalid("Illegal hex quote (bad hexa value)");
            out += QChar(static_cast<ushort>(hi * 16 + lo));
            i += 2;
            break;
        }
        // Any other character stands for itself, which is how `\"` and `\\` yield a literal quote
        // and backslash.
        default: out += text[i]; break;
        }
    }
    if (quoted) throw invalid("Missing quote end");
    return out;
}

// The result is pure printable ASCII without blanks, so neither trimming nor the Latin-1 output
// can change it. "/" takes over the backslash, hence a real backslash must go out as "%5C"; a
// blank becomes "%20" and "=" becomes "%3D", since the reader splits a line at its first "=".
QString escapeName(const QString& text, bool isKey) {
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const ushort u = text[i].unicode();
        if (u == '/') {
            out += QLatin1Char('\\');
        } else if (u >= 256) {
            out += QLatin1String("%U");
            // Writes the four digits from the highest down: U+0416 gives "%U0416".
            for (int shift = 12; shift >= 0; shift -= 4) out += QLatin1Char(kHex[(u >> shift) & 0xF]);
        } else if (u < 33 || u > 126 || u == '=' || u == '%' || u == '\\' || u == ';' || u == '"' ||
                   (isKey && i == 0 && u == '[')) {
            // ";" and the double quote would start a comment or a quote, and a
            // key line beginning with "[" would read as a section header.
            out += QLatin1Char('%');
            // The unit is below 256 in this branch, so two digits always hold it.
            out += QLatin1Char(kHex[u >> 4]);
            out += QLatin1Char(kHex[u & 0xF]);
        } else {
            out += QChar(u);
        }
    }
    return out;
}

// Counterpart of decodeValue. Each character outside printable ASCII is escaped, which lets
// writeIni use a Latin-1 stream without losing any text.
QString encodeValue(const QString& value) {
    static const char* const lowerHex = "0123456789abcdef";
    QString out;
    out.reserve(value.size() + 2);
    for (QChar ch : value) {
        const ushort u = ch.unicode();
        if (u >= 7 && u <= 13) {
            out += QLatin1Char('\\');
            // The string is ordered by code from 7 to 13: a tab, 9, picks index 2, "t", and a line
            // feed, 10, picks "n".
            out += QLatin1Char("abtnvfr"[u - 7]);
        } else if (u == '"' || u == '\\') {
            out += QLatin1Char('\\');
            out += ch;
        } else if (u < 32 || (u >= 127 && u <= 255)) {
            // Always two digits, the exact number the reader asks for: U+001B becomes `\x1b` and
            // U+00E9 becomes `\xe9`.
            out += QLatin1String("\\x");
            out += QLatin1Char(lowerHex[u >> 4]);
            out += QLatin1Char(lowerHex[u & 0xF]);
        } else if (u > 255) {
            out += QLatin1String("\\x{");
            for (int shift = 12; shift >= 0; shift -= 4) out += QLatin1Char(kHex[(u >> shift) & 0xF]);
            out += QLatin1Char('}');
        } else {
            out += ch;
        }
    }
    // The quotes keep ";" from starting a comment and outer blanks from being trimmed. A "," or
    // "=" would be read back by decodeValue without them too.
    const bool special = value.contains(QLatin1Char(',')) || value.contains(QLatin1Char(';')) ||
                         value.contains(QLatin1Char('='));
    if (special || out.startsWith(QLatin1Char(' ')) || out.endsWith(QLatin1Char(' ')))
        return QLatin1Char('"') + out + QLatin1Char('"');
    return out;
}

// Handles one physical line. The section is in-out state: a header replaces it, and the key lines
// that follow are stored under it until the next header.
void readLine(IniFile& result, IniKey& section, QByteArray bytes, int lineNumber) {
    // Comments go first so that the blanks in front of them are trimmed too; a line holding only a
    // comment ends up empty and is ignored.
    bytes = trimBytes(stripComment(bytes));
    // A byte order mark can only stand at the start of the input. The UTF-8 mark is dropped, but
    // the text after it is still read as Latin-1, one character per byte.
    if (lineNumber == 1) {
        if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF"))
            throw ConfigException(QStringLiteral("UTF-16 or UTF-32 encodings are not supported"),
                                  QMX_ERR_WRONG_FORMAT);
        if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
    }
    if (bytes.isEmpty()) return;
    // A NUL byte ends the line; whatever follows it is ignored.
    const int nul = bytes.indexOf('\0');
    const QString line = QString::fromLatin1(bytes.constData(), nul < 0 ? bytes.size() : nul);
    if (line.isEmpty()) return;

    if (line[0] == QLatin1Char('[')) {
        if (line.size() < 2 || !line.endsWith(QLatin1Char(']'))) throw invalid("Invalid section definition");
        int start = 1;
        const int end = line.size() - 1;
        while (start < end && line[start].isSpace()) ++start;
        const QString name = line.mid(start, end - start);
        // The raw name is compared before unescaping. "General" denotes the section with the empty
        // name, and "%General" a section really called General; unescapeName would reject the
        // latter, as "Ge" is not hexadecimal.
        if (name == QLatin1String("General"))
            section = IniKey();
        else if (name == QLatin1String("%General"))
            section = IniKey(QStringLiteral("General"));
        else
            section = unescapeName(name);
        // A header alone adds nothing to the result, so a section without keys does not appear in
        // it.
        return;
    }
    // Refuses a line without "=" and one that starts with it. Later "=" characters belong to the
    // value.
    const int eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0) throw invalid("Cannot parse line");
    const QString rawKey = trimText(line.left(eq));
    // A key of blanks only (U+00A0 and the like) would be an empty name, which
    // cannot be written back.
    if (rawKey.isEmpty()) throw invalid("Cannot parse line");
    const IniKey key(unescapeName(rawKey));
    // Trimming comes before decoding, so blanks within quotes or written as escapes survive. Both
    // decoders may throw, and they run before the result is touched.
    const QString value = decodeValue(trimText(line.mid(eq + 1)));
    IniSection& s = result[section];
    // For a repeated key the last value wins, while the stored key object stays, and with it the
    // spelling of its first occurrence.
    auto it = s.find(key);
    if (it != s.end())
        it.value() = value;
    else
        s.insert(key, value);
}

}  // namespace

QDataStream& operator>>(QDataStream& s, IniKey& k) {
    QString text;
    s >> text;
    k = text;
    return s;
}

// Streams the lower() form, so the spelling held by getOrigCase() does not survive a trip through
// a data stream.
QDataStream& operator<<(QDataStream& s, const IniKey& k) { return s << k.lower(); }

// The message is held as local 8-bit bytes; toString() decodes it with the same codec.
ConfigException::ConfigException(const QString& message, int error, int line, const QString& file)
    : _message(message.toLocal8Bit()), _error(error), _line(line), _file(file) {}

// Adds only the parts that are set: an empty file name, a line of 0 or an error of 0 is left out.
QString ConfigException::toString() const {
    QString out = QString::fromLocal8Bit(_message);
    if (!_file.isEmpty()) out += QLatin1String(" file=") + _file;
    if (_line > 0) out += QLatin1String(" line=") + QString::number(_line);
    if (_error != 0) out += QLatin1String(" error=") + QString::fromLatin1(qmx_get_strerror(_error));
    return out;
}

// Line numbers start at 1 and count blank and comment lines. The first bad line aborts the whole
// read, and the caller gets no partial result.
IniFile readIni(QIODevice& device) {
    IniFile result;
    IniKey section;
    int lineNumber = 0;
    while (!device.atEnd()) {
        const QByteArray bytes = device.readLine();
        ++lineNumber;
        try {
            readLine(result, section, bytes, lineNumber);
        } catch (ConfigException& e) {
            // The exception is caught by reference and rethrown with a bare throw, so the number
            // set here travels with the same object.
            e.setLineNumber(lineNumber);
            throw;
        }
    }
    return result;
}

IniFile readIni(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw ConfigException(QStringLiteral("Cannot open file"), QMX_ERR_NO_RESOURCES, 0, path);
    }
    try {
        return readIni(file);
    } catch (ConfigException& e) {
        e.setFilename(path);
        throw;
    }
}

// Writes what readIni accepts. False means that the stream reported an error; part of the text may
// have reached the device by then.
bool writeIni(const IniFile& sections, QIODevice& device) {
    QTextStream out(&device);
    out.setCodec("ISO-8859-1");
    bool first = true;
    for (auto s = sections.constBegin(); s != sections.constEnd(); ++s) {
        const IniSection& keys = s.value();
        // Skips a section with nothing writable, so that no bare header is left behind. The test
        // must match the key loop below, which leaves out empty names.
        if (keys.isEmpty() || (keys.size() == 1 && keys.firstKey().getOrigCase().isEmpty())) continue;
        if (!first) out << '\n';
        first = false;
        const QString& name = s.key().getOrigCase();
        out << '[';
        // Mirrors the special names in readLine: the empty section goes out as "General", and a
        // section really called General needs the percent sign to stay apart from it.
        if (name.isEmpty())
            out << "General";
        else if (name == QLatin1String("General"))
            out << "%General";
        else
            out << escapeName(name, false);
        out << "]\n";
        for (auto k = s.value().constBegin(); k != s.value().constEnd(); ++k) {
            if (k.key().getOrigCase().isEmpty()) {
                // The format has no spelling for an empty key: the reader would refuse the file.
                log_error(QLatin1String("Not writing a key without a name in section ") + name);
                continue;
            }
            out << escapeName(k.key().getOrigCase(), true) << " = " << encodeValue(k.value()) << '\n';
        }
    }
    // The stream buffers its output; flushing first lets the status cover the last writes too.
    out.flush();
    return out.status() == QTextStream::Ok;
}

}  // namespace qmx
