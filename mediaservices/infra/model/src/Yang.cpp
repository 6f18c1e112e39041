/*
 * Shared base of the model readers and writers: raising errors, rewinding after a failed read,
 * comparing objects and visiting links and common names. Comparison goes through the binary stream
 * form, so it covers what that form writes.
 */
#include "qmx/model/Yang.h"

#include "qmx/model/YangStream.h"

namespace qmx {

void throwYangReaderInvalidContent(const char* name) {
    throw YangReaderError(QStringLiteral("Invalid YANG content for ") + QString::fromLatin1(name));
}

void throwYangReaderInvalidEnum(const char* name, const QString& text) {
    throw YangReaderError(QStringLiteral("Invalid value for enum ") + QString::fromLatin1(name) + QStringLiteral(": ") +
                              text,
                          YangReaderError::ValueRefused);
}

// With a saved position the error is dropped and the reader rewound, so the caller can go on;
// without one the error goes up.
void YangReader::rollbackOrQuit(const YangReaderPos* position, const YangReaderError& error) {
    if (!position) throw error;
    setPosition(*position);
}

// Says yes without looking; a reader that can look ahead overrides it, as the XML one does.
bool YangReader::canRead(const char*, Expect) const { return true; }

const QString YangLink::name = QStringLiteral("link");

void YangLink::accept(YangReader& reader) { visitRead(reader, "uri", _uri); }

void YangLink::accept(YangWriter& writer) const { visitWrite(writer, "uri", _uri); }

static QByteArray encode(const YangBase& object) {
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    yang2stream(object, stream);
    return bytes;
}

// The encoding carries no names or types, so objects of different classes with the same bytes
// compare equal.
bool YangBase::operator==(const YangBase& other) const {
    if (this == &other) return true;
    return encode(*this) == encode(other);
}

void VisitorRead<CommonName, 0>::read(YangReader& r, const char* name, CommonName& value) {
    const QString text = r.readString(name);
    // Parsed aside so that a refused text leaves value unchanged.
    CommonName parsed;
    if (!parsed.parse(text)) throw YangReaderError(QStringLiteral("Cannot parse this common name: ") + text);
    value = parsed;
}

void VisitorWrite<CommonName, 0>::write(YangWriter& w, const char* name, const CommonName& value) {
    w.write(name, static_cast<QString>(value));
}

}  // namespace qmx
