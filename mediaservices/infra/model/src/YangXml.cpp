#include "qmx/model/YangXml.h"

#include "qmx/Logger.h"
#include "qmx/service/UriHandler.h"

#include <climits>
#include <cstring>
#include <vector>
#include <typeinfo>

namespace qmx {

// ---- element tree

bool XmlElement::getAttribute(const QString& name, QString& value) const {
    auto it = _attributes.constFind(name);
    if (it == _attributes.constEnd()) return false;
    value = it.value();
    return true;
}

XmlElement& XmlElement::createChildElement(const QString& nameSpace, const QString& name) {
    _children.append(XmlElement(nameSpace, name));
    return _children.last();
}

QMap<QString, XmlElement*> XmlElement::getAllChildren() {
    QMap<QString, XmlElement*> out;
    for (XmlElement& c : _children) out[c._name] = &c;
    return out;
}

namespace {
// Equal texts, without the library's general comparison: names are short and
// nearly always equal to the one tried first.
inline bool sameText(const QString& known, const QStringRef& text) {
    const int n = text.size();
    return known.size() == n && std::memcmp(known.constData(), text.unicode(), size_t(n) * sizeof(QChar)) == 0;
}
}  // namespace

// What one parse shares across elements: the document's names and namespaces,
// each kept once (elements share them instead of allocating a copy each). Names
// are found by hash, so a body of many distinct names parses in time linear in
// its size. A document repeats its names in the same order (a list's entries, a
// container's leaves), so the name that last followed the previous sibling (or
// began the parent) is tried first, and the last namespace: most elements are
// found without hashing.
class XmlElement::Names {
public:
    // The index of text among the names, added when new; hint: the likely index, or -1.
    int find(const QStringRef& text, int hint) {
        if (hint >= 0 && sameText(_seen[size_t(hint)], text)) return hint;
        if (_seen.size() * 2 >= _slots.size()) grow();
        const uint h = qHash(text);
        size_t i = h & (_slots.size() - 1);
        for (int e; (e = _slots[i]) >= 0; i = (i + 1) & (_slots.size() - 1))
            if (_hashes[size_t(e)] == h && sameText(_seen[size_t(e)], text)) return e;
        _slots[i] = int(_seen.size());
        _hashes.push_back(h);
        // A copy of its own, never a share of the reader's buffer (see the text below).
        _seen.push_back(QString(text.unicode(), text.size()));
        _next.push_back(-1);
        _first.push_back(-1);
        return int(_seen.size() - 1);
    }
    const QString& at(int index) const { return _seen[size_t(index)]; }

    // An attribute's name: most often the last attribute's.
    int findAttribute(const QStringRef& text) { return _attribute = find(text, _attribute); }

    // The namespace of the next element: most often the last one's.
    int findNamespace(const QStringRef& text) { return _ns = find(text, _ns); }
    // The name of a child, predicted from its previous sibling's name (or its parent's).
    int findChild(const QStringRef& text, int parent, int previous) {
        int& hint = previous >= 0 ? _next[size_t(previous)] : _first[size_t(parent)];
        const int found = find(text, hint);
        // find may have grown the vectors: the hint is written through a fresh reference.
        (previous >= 0 ? _next[size_t(previous)] : _first[size_t(parent)]) = found;
        return found;
    }
    // The value of an element without text: one empty string, shared by all.
    const QString& noText() const { return _noText; }

private:
    void grow() {
        _slots.assign(_slots.empty() ? 64 : _slots.size() * 2, -1);
        for (size_t e = 0; e < _seen.size(); ++e) {
            size_t i = _hashes[e] & (_slots.size() - 1);
            while (_slots[i] >= 0) i = (i + 1) & (_slots.size() - 1);
            _slots[i] = int(e);
        }
    }

    std::vector<QString> _seen;
    std::vector<uint> _hashes;
    std::vector<int> _slots;  // open addressing, a power of two in size, at most half full
    std::vector<int> _next;   // by name: the name of the sibling that followed it last
    std::vector<int> _first;  // by name: the name of its first child last time
    int _ns = -1;
    int _attribute = -1;
    const QString _noText{QLatin1String("")};
};

bool XmlElement::readFrom(QXmlStreamReader& reader, QString& error) {
    error.clear();
    if (reader.name() != _name) {
        error = QStringLiteral("XML parse error");
        return false;
    }
    Names names;
    return readBody(reader, error, 1, names, names.find(QStringRef(&_name), -1));
}

// The element's start tag was read and its name matched (a child is made from the
// name its start tag carries).
bool XmlElement::readBody(QXmlStreamReader& reader, QString& error, int depth, Names& names, int self) {
    if (depth > kMaxDepth) {
        error = QStringLiteral("XML parse error");
        return false;
    }
    {
        // Iterated as const: a non-const loop would detach and copy the reader's attributes.
        const QXmlStreamAttributes attributes = reader.attributes();
        for (const QXmlStreamAttribute& a : attributes) {
            // Copies of their own, as for text below, moved into place.
            const QStringRef value = a.value();
            _attributes[names.at(names.findAttribute(a.name()))] = QString(value.unicode(), value.size());
        }
    }
    int previous = -1;  // the name of the last child read
    QString text;
    bool hasText = false;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
            case QXmlStreamReader::StartElement: {
                const int ns = names.findNamespace(reader.namespaceUri());
                previous = names.findChild(reader.name(), self, previous);
                // Filled in place: the children before it are done, so the vector
                // may move as it grows (elements are relocated, not copied).
                _children.append(XmlElement(names.at(ns), names.at(previous), names.noText()));
                if (!_children.last().readBody(reader, error, depth + 1, names, previous)) {
                    if (error.isEmpty()) error = QStringLiteral("XML parse error");
                    return false;
                }
                break;
            }
            case QXmlStreamReader::EndElement: {
                const QStringRef end = reader.name();
                if (sameText(_name, end)) {
                    if (hasText) _value = text;
                    return true;
                }
                error = QStringLiteral("Unexpected closing tag </") + end.toString() + QStringLiteral("> found");
                return false;
            }
            case QXmlStreamReader::Characters:
                // Text split by comments or CDATA sections is one text: the runs are
                // joined. Formatting whitespace alone gives no value.
                if (reader.isCDATA() || !reader.isWhitespace()) hasText = true;
                if (text.isNull()) {
                    // A copy of its own: sharing the reader's buffer would make the
                    // reader copy that buffer again before its next token.
                    const QStringRef run = reader.text();
                    text = QString(run.unicode(), run.size());
                } else
                    text += reader.text();
                break;
            default:
                break;
        }
    }
    error = QStringLiteral("Closing tag for element <") + _name + QStringLiteral("> not found");
    return false;
}

bool XmlDocument::loadXml(const QString& text) {
    _lastError.clear();
    QXmlStreamReader reader(text);
    return loadXml(reader);
}

bool XmlDocument::loadXml(const QByteArray& bytes) {
    _lastError.clear();
    QXmlStreamReader reader(bytes);
    return loadXml(reader);
}

bool XmlDocument::loadXml(QXmlStreamReader& reader) {
    reader.setNamespaceProcessing(true);
    auto readerError = [&] {
        _lastError = reader.hasError() && !reader.errorString().isEmpty() ? reader.errorString()
                                                                           : QStringLiteral("Invalid XML document");
    };
    if (reader.readNext() != QXmlStreamReader::StartDocument) {
        _lastError = QStringLiteral("Invalid XML document");
        return false;
    }
    while (true) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) break;
        if (reader.atEnd() || reader.hasError() || token == QXmlStreamReader::EndDocument) {
            readerError();
            return false;
        }
    }
    _root = XmlElement(reader.namespaceUri().toString(), reader.name().toString());
    if (!_root.readFrom(reader, _lastError)) {
        if (_lastError.isEmpty()) _lastError = QStringLiteral("XML parse error");
        return false;
    }
    while (true) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::EndDocument) return true;
        if (token == QXmlStreamReader::StartElement) {
            _lastError = QStringLiteral("Multiple root elements found in the XML document");
            return false;
        }
        if (reader.hasError() || reader.atEnd()) {
            readerError();
            return false;
        }
    }
}

// ---- writer

YangXmlWriter::YangXmlWriter(const QString& nameSpace) : _ns(nameSpace), _xml(&_output) {
    _xml.setCodec("UTF-8");
}

void YangXmlWriter::startRoot(const QString& name) {
    _xml.writeStartDocument();
    _xml.writeStartElement(name);
    _xml.writeDefaultNamespace(_ns);
}

void YangXmlWriter::beginSection(const QString& name) {
    if (_sections.isEmpty())
        startRoot(name);
    else
        _xml.writeStartElement(name);
    _sections.append(name);
}

void YangXmlWriter::endSection(const QString&) {
    if (_sections.isEmpty()) return;
    _sections.removeLast();
    _xml.writeEndElement();
    if (_sections.isEmpty()) _xml.writeEndDocument();
}

void YangXmlWriter::write(const char* name, const YangBase& object) {
    if (object.getType() != YangBase::DataNode && !_sections.isEmpty()) {
        object.accept(*this);
        return;
    }
    const QString n = QString::fromLatin1(name);
    beginSection(n);
    object.accept(*this);
    endSection(n);
}

namespace {
// XML 1.0 carries tab, line ends and the code points from U+0020 on, except lone
// surrogates and U+FFFE/U+FFFF. Any other text would be written as a malformed
// document (or lose characters), so it is refused, naming the leaf.
void checkXmlText(const char* name, const QString& text) {
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const ushort c = text.at(i).unicode();
        if (c >= 0x20 && c < 0xD800) continue;
        if (c == 0x9 || c == 0xA || c == 0xD || (c >= 0xE000 && c <= 0xFFFD)) continue;
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            ++i;
            continue;
        }
        throw YangReaderError(QStringLiteral("Cannot write the text of ") + QString::fromLatin1(name) +
                              QStringLiteral(" as XML: character U+") +
                              QString::number(c, 16).toUpper().rightJustified(4, QLatin1Char('0')) +
                              QStringLiteral(" at ") + QString::number(i) + QStringLiteral(" is not allowed"));
    }
}
}  // namespace

void YangXmlWriter::write(const char* name, const QString& value) {
    if (qstrcmp(name, "uri") == 0) {
        UriHook hook = cn2UriHook();
        const QString uri = hook ? hook(value) : value;
        checkXmlText(name, uri);
        _xml.writeAttribute(QStringLiteral("href"), uri);
        return;
    }
    checkXmlText(name, value);
    const QString n = QString::fromLatin1(name);
    if (_sections.isEmpty()) {
        startRoot(n);
        writeText(value);
        _xml.writeEndElement();
        _xml.writeEndDocument();
        return;
    }
    if (!value.contains(QLatin1Char('\r'))) {
        _xml.writeTextElement(n, value);
        return;
    }
    _xml.writeStartElement(n);
    writeText(value);
    _xml.writeEndElement();
}

void YangXmlWriter::writeText(const QString& value) {
    // A raw carriage return would read back as a line feed (XML normalises line
    // ends), so it goes out as a character reference.
    int from = 0;
    for (int cr; (cr = value.indexOf(QLatin1Char('\r'), from)) >= 0; from = cr + 1) {
        if (cr > from) _xml.writeCharacters(value.mid(from, cr - from));
        _xml.writeEntityReference(QStringLiteral("#13"));
    }
    if (from < value.size() || from == 0) _xml.writeCharacters(from == 0 ? value : value.mid(from));
}

void YangXmlWriter::writeEmptyFalse(const char* name, bool present) {
    if (present) _xml.writeEmptyElement(QString::fromLatin1(name));
}

void YangXmlWriter::beginList(const char* name, qint32) { _sections.append(QString::fromLatin1(name)); }

void YangXmlWriter::endList(const char*) {
    if (!_sections.isEmpty()) _sections.removeLast();
}

void YangXmlWriter::writeIsSet(const char*, bool) {}

// ---- reader

bool YangXmlReader::YangXmlReaderPos::equals(const YangReaderPos& other) const {
    if (typeid(other) != typeid(YangXmlReaderPos)) return false;
    const auto& o = static_cast<const YangXmlReaderPos&>(other);
    return o.element == element && o.index == index;
}

namespace {
// Per thread: positions are taken and dropped within one read on one thread.
struct PosBlocks {
    static const int kKeep = 32;
    void* blocks[kKeep];
    int count = 0;
    ~PosBlocks() {
        while (count > 0) ::operator delete(blocks[--count]);
    }
};
thread_local PosBlocks posBlocks;
}  // namespace

void* YangXmlReader::YangXmlReaderPos::operator new(std::size_t size) {
    if (size == sizeof(YangXmlReaderPos) && posBlocks.count > 0) return posBlocks.blocks[--posBlocks.count];
    return ::operator new(size);
}

void YangXmlReader::YangXmlReaderPos::operator delete(void* block, std::size_t size) noexcept {
    if (size == sizeof(YangXmlReaderPos) && posBlocks.count < PosBlocks::kKeep) {
        posBlocks.blocks[posBlocks.count++] = block;
        return;
    }
    ::operator delete(block);
}

namespace {
// A link's target: "uri" is the one name read from an attribute.
inline bool isUri(const char* name) { return name[0] == 'u' && name[1] == 'r' && name[2] == 'i' && name[3] == 0; }

// An element's name against a model name (ASCII, as Latin-1 compares it), without
// measuring the model name first: this runs for every element read and looked at.
inline bool isNamed(const QString& text, const char* name) {
    const QChar* c = text.constData();
    const int n = text.size();
    for (int i = 0; i < n; ++i)
        if (name[i] == 0 || c[i].unicode() != uchar(name[i])) return false;
    return name[n] == 0;
}

// The value of a link's href attribute, or null when it has none. A link's element
// carries that attribute alone, so the only one is tried before a lookup.
const QString* hrefOf(const XmlElement& element) {
    static const QString href = QStringLiteral("href");
    const QMap<QString, QString>& attributes = element.getAttributes();
    if (attributes.size() == 1) {
        const auto only = attributes.constBegin();
        return only.key() == href ? &only.value() : nullptr;
    }
    const auto it = attributes.constFind(href);
    return it == attributes.constEnd() ? nullptr : &it.value();
}
}  // namespace

bool YangXmlReader::inNamespace(const XmlElement& element) const {
    const QString& ns = element.nameSpace();
    // An element of no namespace has a null string, as _nsSeen has before its first
    // match: the shortcut only holds once a namespace was seen.
    if (!_nsSeen.isNull() && ns.constData() == _nsSeen.constData() && ns.size() == _nsSeen.size()) return true;
    if (ns != _ns) return false;
    _nsSeen = ns;
    return true;
}

bool YangXmlReader::canRead(const char* name, Expect expect) const {
    // Before the root, and for a link's target (an attribute), the read itself decides.
    if (_depth == 0 || (expect != Expect::Node && isUri(name))) return true;
    if (_index >= quint32(_cur->childNodesCount())) return false;
    const XmlElement& child = _cur->getChild(int(_index));
    if (!isNamed(child.name(), name) || !inNamespace(child)) return false;
    if (expect == Expect::Node) return true;
    if (child.hasChildNodes()) return false;
    const QString& text = child.getValue();
    bool ok = true;
    switch (expect) {
        case Expect::Bool: return text == QLatin1String("true") || text == QLatin1String("false");
        case Expect::UInt8: return text.toUShort(&ok, 10) <= 255 && ok;
        case Expect::UInt16: text.toUShort(&ok, 10); return ok;
        case Expect::Int: text.toInt(&ok, 10); return ok;
        case Expect::UInt32: text.toUInt(&ok, 10); return ok;
        case Expect::UInt64: text.toULongLong(&ok, 10); return ok;
        default: return true;
    }
}

const XmlElement* YangXmlReader::getCurChild(const char* name) const {
    if (_depth == 0) return _cur;
    if (_index >= quint32(_cur->childNodesCount()))
        throw YangReaderError(QStringLiteral("Missing XML element ") + QString::fromLatin1(name));
    return &_cur->getChild(int(_index));
}

const XmlElement* YangXmlReader::checkCurElement(const char* name) const {
    const XmlElement* child = getCurChild(name);
    // Compared without a copy: this runs once per element read.
    if (!isNamed(child->name(), name))
        throw YangReaderError(QStringLiteral("Wrong element name: '") + child->name() + QStringLiteral("' != '") +
                              QString::fromLatin1(name) + QStringLiteral("'"));
    if (!inNamespace(*child))
        throw YangReaderError(QStringLiteral("Invalid XML namespace for element ") + QString::fromLatin1(name) +
                              QStringLiteral(", expecting: ") + _ns + QStringLiteral(" got: ") + child->nameSpace());
    return child;
}

bool YangXmlReader::readNullableIsSet(const char*) { return true; }
qint32 YangXmlReader::readUnionIndex(const char*) { return -1; }

bool YangXmlReader::readBool(const char* name) {
    const QString text = readString(name);
    if (text == QLatin1String("true")) return true;
    if (text == QLatin1String("false")) return false;
    throw YangReaderError(QStringLiteral("Cannot parse boolean '") + text + QStringLiteral("' in element ") +
                              QString::fromLatin1(name),
                          YangReaderError::ValueRefused);
}

namespace {
[[noreturn]] void badNumber(const QString& text, const char* name) {
    throw YangReaderError(QStringLiteral("Cannot parse number '") + text + QStringLiteral("' in element ") +
                              QString::fromLatin1(name),
                          YangReaderError::ValueRefused);
}
}  // namespace

quint8 YangXmlReader::readUInt8(const char* name) {
    const QString text = readString(name);
    bool ok = false;
    const quint16 v = text.toUShort(&ok, 10);
    if (!ok || v > 255) badNumber(text, name);
    return quint8(v);
}

quint16 YangXmlReader::readUInt16(const char* name) {
    const QString text = readString(name);
    bool ok = false;
    const quint16 v = text.toUShort(&ok, 10);
    if (!ok) badNumber(text, name);
    return v;
}

qint32 YangXmlReader::readInt(const char* name) {
    const QString text = readString(name);
    bool ok = false;
    const qint32 v = text.toInt(&ok, 10);
    if (!ok) badNumber(text, name);
    return v;
}

quint32 YangXmlReader::readUInt32(const char* name) {
    const QString text = readString(name);
    bool ok = false;
    const quint32 v = text.toUInt(&ok, 10);
    if (!ok) badNumber(text, name);
    return v;
}

quint64 YangXmlReader::readUInt64(const char* name) {
    const QString text = readString(name);
    bool ok = false;
    const quint64 v = text.toULongLong(&ok, 10);
    if (!ok) badNumber(text, name);
    return v;
}

QString YangXmlReader::readString(const char* name) {
    if (isUri(name)) {
        const QString* uri = hrefOf(*_cur);
        if (!uri)
            throw YangReaderError(QStringLiteral("Element ") + _cur->name() +
                                  QStringLiteral(" is missing the href attribute"));
        UriHook hook = uri2CnHook();
        return hook ? hook(*uri) : *uri;
    }
    const XmlElement* el = checkCurElement(name);
    if (el->hasChildNodes()) throwYangReaderInvalidContent(name);
    ++_index;
    return el->getValue();
}

QByteArray YangXmlReader::readBytes(const char* name) { return QByteArray::fromHex(readString(name).toLatin1()); }

void YangXmlReader::readYangBase(const char* name, YangBase& object) {
    struct DepthGuard {
        qint32& depth;
        explicit DepthGuard(qint32& d) : depth(d) { ++depth; }
        ~DepthGuard() { --depth; }
    };
    if (object.getType() != YangBase::DataNode && _depth > 0) {
        DepthGuard guard(_depth);
        object.accept(*this);
        return;
    }
    const XmlElement* el = checkCurElement(name);
    const XmlElement* savedElement = _cur;
    const quint32 savedIndex = _index;
    {
        DepthGuard guard(_depth);
        _cur = el;
        _index = 0;
        object.accept(*this);
    }
    if (_index < quint32(el->childNodesCount()))
        throw YangReaderError(QStringLiteral("Unread XML elements at the end of ") + el->name() +
                              QStringLiteral(" starting with: ") + el->getChild(int(_index)).name());
    _cur = savedElement;
    _index = savedIndex + 1;
}

bool YangXmlReader::readEnum(const char* name, qint32&, QString& text) {
    text = readString(name);
    return false;
}

bool YangXmlReader::readEmptyFalse(const char* name) {
    if (_depth == 0 || _index >= quint32(_cur->childNodesCount())) return false;
    if (!isNamed(_cur->getChild(int(_index)).name(), name)) return false;
    ++_index;
    return true;
}

qint32 YangXmlReader::beginList(const char*) { return INT_MAX; }
void YangXmlReader::endList(const char*) {}

YangReaderPos* YangXmlReader::getPosition() const { return new YangXmlReaderPos(_cur, _index); }

void YangXmlReader::setPosition(const YangReaderPos& position) {
    const auto& p = static_cast<const YangXmlReaderPos&>(position);
    _cur = p.element;
    _index = p.index;
}

// ---- entry points

QByteArray yang2xmlBase(const QString& nameSpace, const QString& rootName, const YangBase& object) {
    YangXmlWriter writer(nameSpace);
    const QByteArray name = rootName.toLatin1();
    try {
        writer.write(name.constData(), object);
    } catch (const YangReaderError& e) {
        // A link the hook refuses, or text XML cannot carry: no half document goes out.
        log_error(QString::fromUtf8(e.what()));
        return QByteArray();
    }
    if (writer.hasError()) {
        log_error(QStringLiteral("Cannot write the XML document of ") + rootName);
        return QByteArray();
    }
    return writer.getOutput();
}

bool xml2yangBase(const QString& nameSpace, const QString& rootName, const QByteArray& xml, YangBase& object) {
    XmlDocument doc;
    if (!doc.loadXml(xml)) {
        log_error(QStringLiteral("Cannot parse XML: ") + doc.getLastError());
        return false;
    }
    YangXmlReader reader(nameSpace, &doc.rootElement());
    const QByteArray name = rootName.toLatin1();
    try {
        reader.readYangBase(name.constData(), object);
    } catch (const YangReaderError& e) {
        log_error(QString::fromUtf8(e.what()));
        return false;
    }
    return true;
}

}  // namespace qmx
