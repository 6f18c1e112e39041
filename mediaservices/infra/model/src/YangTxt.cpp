/*
 * Prints model objects as indented text for people to read. The base writer turns each scalar into
 * a string and passes it to the string overload of write, so YangTxtWriter needs just that one to
 * lay out leaves; it tracks nesting in _level.
 */
#include "qmx/model/YangTxt.h"

namespace qmx {

// Hex digits, so the bytes 0x01 0xff print as 01ff.
void YangBaseTxtWriter::write(const char* name, const QByteArray& value) {
    write(name, QString::fromLatin1(value.toHex()));
}
void YangBaseTxtWriter::write(const char* name, quint64 value) { write(name, QString::number(value)); }
void YangBaseTxtWriter::write(const char* name, quint32 value) { write(name, QString::number(value)); }
void YangBaseTxtWriter::write(const char* name, qint32 value) { write(name, QString::number(value)); }
void YangBaseTxtWriter::write(const char* name, quint16 value) { write(name, QString::number(value)); }
void YangBaseTxtWriter::write(const char* name, quint8 value) { write(name, QString::number(value)); }
void YangBaseTxtWriter::write(const char* name, bool value) {
    write(name, value ? QStringLiteral("true") : QStringLiteral("false"));
}
void YangBaseTxtWriter::writeUnionIndex(const char*, qint32) {}
void YangBaseTxtWriter::writeEnum(const char* name, qint32, const QString& text) { write(name, text); }

// Four spaces a level, so level 2 indents by 8. Flushing here passes every line on at once.
void YangTxtWriter::line(const QString& text) {
    *_stream << QString(4 * _level, QLatin1Char(' ')) << text << '\n';
    _stream->flush();
}

void YangTxtWriter::write(const char* name, const YangBase& object) {
    line(QString::fromLatin1(name) + QStringLiteral(": {"));
    ++_level;
    object.accept(*this);
    --_level;
    line(QStringLiteral("}"));
}

void YangTxtWriter::write(const char* name, const QString& value) {
    line(QString::fromLatin1(name) + QStringLiteral(": ") + value);
}

void YangTxtWriter::writeEmptyFalse(const char* name, bool present) { YangBaseTxtWriter::write(name, present); }

void YangTxtWriter::beginList(const char* name, qint32) {
    line(QString::fromLatin1(name) + QStringLiteral(": ["));
    ++_level;
}

// The level drops first, so the bracket lines up with the line that opened the list.
void YangTxtWriter::endList(const char*) {
    --_level;
    line(QStringLiteral("]"));
}

// Only a null value gets a line here.
void YangTxtWriter::writeIsSet(const char* name, bool isSet) {
    if (!isSet) line(QString::fromLatin1(name) + QStringLiteral(": {NULL}"));
}

// Starts at level 0 without a name or braces around the object.
QTextStream& operator<<(QTextStream& stream, const YangBase& object) {
    YangTxtWriter writer(stream);
    object.accept(writer);
    return stream;
}

}  // namespace qmx
