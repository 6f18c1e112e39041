#include "qmx/model/YangXml.h"

#include "qmx/Logger.h"
#include "qmx/service/UriHandler.h"

#include <climits>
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

// What one parse shares across elements: the document's few names and namespaces,
// each kept once (elements share them instead of allocating a copy each), and per
// depth the children read so far, handed to their parent in one block of the
// right size once its end tag is read.
class XmlElement::Names {
public:
    QString get(const QStringRef& text) {
        for (const QString& s : _seen)
            if (text == s) return s;
        _seen.append(text.toString());
        return _seen.last();
    }
    std::vector<XmlElement>& children(int depth) { return _children[size_t(depth)]; }

private:
    QVector<QString> _seen;
    // Fixed in size: an element being read sits in its level's vector while its
    // own children fill the next level, so no level may move.
    std::vector<XmlElement> _children[kMaxDepth + 2];
};

bool XmlElement::readFrom(QXmlStreamReader& reader, QString& error) {
    Names names;
    return readFrom(reader, error, 1, names);
}

bool XmlElement::readFrom(QXmlStreamReader& reader, QString& error, int depth, Names& names) {
    error.clear();
    if (depth > kMaxDepth || reader.name() != _name) {
        error = QStringLiteral("XML parse error");
        return false;
    }
    {
        // Iterated as const: a non-const loop would detach and copy the reader's attributes.
        const QXmlStreamAttributes attributes = reader.attributes();
        for (const QXmlStreamAttribute& a : attributes) _attributes[names.get(a.name())] = a.value().toString();
    }
    std::vector<XmlElement>& children = names.children(depth);
    const size_t first = children.size();
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
            case QXmlStreamReader::StartElement: {
                children.emplace_back(names.get(reader.namespaceUri()), names.get(reader.name()));
                if (!children.back().readFrom(reader, error, depth + 1, names)) {
                    if (error.isEmpty()) error = QStringLiteral("XML parse error");
                    return false;
                }
                break;
            }
            case QXmlStreamReader::EndElement:
                if (reader.name() == _name) {
                    if (children.size() > first) {
                        _children.reserve(int(children.size() - first));
                        for (size_t i = first; i < children.size(); ++i) _children.append(std::move(children[i]));
                        children.erase(children.begin() + std::ptrdiff_t(first), children.end());
                    }
                    return true;
                }
                error = QStringLiteral("Unexpected closing tag </") + reader.name().toString() + QStringLiteral("> found");
                return false;
            case QXmlStreamReader::Characters:
                if (!reader.isWhitespace()) _value = reader.text().toString();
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

void YangXmlWriter::write(const char* name, const QString& value) {
    if (qstrcmp(name, "uri") == 0) {
        UriHook hook = cn2UriHook();
        _xml.writeAttribute(QStringLiteral("href"), hook ? hook(value) : value);
        return;
    }
    const QString n = QString::fromLatin1(name);
    if (_sections.isEmpty()) {
        startRoot(n);
        _xml.writeCharacters(value);
        _xml.writeEndElement();
        _xml.writeEndDocument();
        return;
    }
    _xml.writeTextElement(n, value);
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

bool YangXmlReader::inNamespace(const XmlElement& element) const {
    const QString& ns = element.nameSpace();
    if (ns.constData() == _nsSeen.constData() && ns.size() == _nsSeen.size()) return true;
    if (ns != _ns) return false;
    _nsSeen = ns;
    return true;
}

bool YangXmlReader::canRead(const char* name, Expect expect) const {
    // Before the root, and for a link's target (an attribute), the read itself decides.
    if (_depth == 0 || (expect != Expect::Node && qstrcmp(name, "uri") == 0)) return true;
    if (_index >= quint32(_cur->childNodesCount())) return false;
    const XmlElement& child = _cur->getChild(int(_index));
    if (child.name() != QLatin1String(name) || !inNamespace(child)) return false;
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
    if (child->name() != QLatin1String(name))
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
                          QString::fromLatin1(name));
}

namespace {
[[noreturn]] void badNumber(const QString& text, const char* name) {
    throw YangReaderError(QStringLiteral("Cannot parse number '") + text + QStringLiteral("' in element ") +
                          QString::fromLatin1(name));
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
    if (qstrcmp(name, "uri") == 0) {
        QString uri;
        if (!_cur->getAttribute(QStringLiteral("href"), uri))
            throw YangReaderError(QStringLiteral("Element ") + _cur->name() +
                                  QStringLiteral(" is missing the href attribute"));
        UriHook hook = uri2CnHook();
        return hook ? hook(uri) : uri;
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
    if (_cur->getChild(int(_index)).name() != QLatin1String(name)) return false;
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
        // The link hook refuses a name that is not a common name: no half document goes out.
        log_error(QString::fromUtf8(e.what()));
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
