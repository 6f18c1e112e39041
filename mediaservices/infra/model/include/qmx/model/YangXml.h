// XML documents of the REST interface: a small element tree, the reader that
// fills a generated object from it and the writer that makes a document.
#pragma once

#include "qmx/model/YangTxt.h"

#include <QMap>
#include <QStringList>
#include <QVector>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace qmx {

class XmlElement {
public:
    // Deeper bodies are refused: the model's trees stay far shallower, and the parser recurses.
    static const int kMaxDepth = 64;

    XmlElement(const QString& nameSpace, const QString& name) : _ns(nameSpace), _name(name) {}
    XmlElement(const XmlElement&) = default;
    XmlElement(XmlElement&&) = default;
    XmlElement& operator=(const XmlElement&) = default;
    XmlElement& operator=(XmlElement&&) = default;
    virtual ~XmlElement() = default;

    const QString& name() const { return _name; }
    const QString& nameSpace() const { return _ns; }
    bool isNullElement() const { return _name.isEmpty(); }
    const QString& getValue() const { return _value; }
    void setValue(const QString& value) { _value = value; }
    const QMap<QString, QString>& getAttributes() const { return _attributes; }
    bool getAttribute(const QString& name, QString& value) const;
    void setAttribute(const QString& name, const QString& value) { _attributes[name] = value; }
    bool hasChildNodes() const { return !_children.isEmpty(); }
    int childNodesCount() const { return _children.size(); }
    const XmlElement& getChild(int index) const { return _children.at(index); }
    XmlElement& getChild(int index) { return _children[index]; }
    XmlElement& createChildElement(const QString& nameSpace, const QString& name);
    QMap<QString, XmlElement*> getAllChildren();

protected:
    friend class XmlDocument;
    friend class QVector<XmlElement>;
    XmlElement() = default;
    bool readFrom(QXmlStreamReader& reader, QString& error);

private:
    class Names;
    XmlElement(const QString& nameSpace, const QString& name, const QString& value)
        : _ns(nameSpace), _name(name), _value(value) {}
    bool readBody(QXmlStreamReader& reader, QString& error, int depth, Names& names, int self);

    QString _ns;
    QString _name;
    QString _value{QLatin1String("")};
    QVector<XmlElement> _children;
    QMap<QString, QString> _attributes;
};

}  // namespace qmx

// Its members are handles that stay valid when moved in memory: a growing vector
// of elements is relocated, not copied element by element.
Q_DECLARE_TYPEINFO(qmx::XmlElement, Q_MOVABLE_TYPE);

namespace qmx {

class XmlDocument {
public:
    virtual ~XmlDocument() = default;
    bool loadXml(const QString& text);
    bool loadXml(const QByteArray& bytes);
    const XmlElement& rootElement() const { return _root; }
    XmlElement& rootElement() { return _root; }
    const QString& getLastError() const { return _lastError; }

protected:
    bool loadXml(QXmlStreamReader& reader);

private:
    XmlElement _root;
    QString _lastError;
};

class YangXmlWriter : public YangBaseTxtWriter {
public:
    explicit YangXmlWriter(const QString& nameSpace);
    const QByteArray& getOutput() const { return _output; }
    bool hasError() const { return _xml.hasError(); }
    void beginSection(const QString& name);
    void endSection(const QString& name);

    using YangBaseTxtWriter::write;
    void write(const char* name, const YangBase& object) override;
    void write(const char* name, const QString& value) override;
    void writeEmptyFalse(const char* name, bool present) override;
    void beginList(const char* name, qint32 count) override;
    void endList(const char* name) override;
    void writeIsSet(const char* name, bool isSet) override;

private:
    void startRoot(const QString& name);
    void writeText(const QString& value);

    QString _ns;
    QByteArray _output;
    QXmlStreamWriter _xml;
    QStringList _sections;
};

class YangXmlReader : public YangReader {
public:
    class YangXmlReaderPos : public YangReaderPos {
    public:
        YangXmlReaderPos(const XmlElement* element, quint32 index) : element(element), index(index) {}
        bool equals(const YangReaderPos& other) const override;
        // Reading takes and drops positions all the time: blocks are kept for reuse.
        static void* operator new(std::size_t size);
        static void operator delete(void* block, std::size_t size) noexcept;
        const XmlElement* element;
        quint32 index;
    };

    YangXmlReader(const QString& nameSpace, const XmlElement* root) : _ns(nameSpace), _cur(root) {}
    const XmlElement* getCurChild(const char* name) const;
    const XmlElement* checkCurElement(const char* name) const;

    bool readNullableIsSet(const char* name) override;
    qint32 readUnionIndex(const char* name) override;
    bool readBool(const char* name) override;
    quint8 readUInt8(const char* name) override;
    quint16 readUInt16(const char* name) override;
    qint32 readInt(const char* name) override;
    quint32 readUInt32(const char* name) override;
    quint64 readUInt64(const char* name) override;
    QString readString(const char* name) override;
    QByteArray readBytes(const char* name) override;
    void readYangBase(const char* name, YangBase& object) override;
    bool readEnum(const char* name, qint32& value, QString& text) override;
    bool readEmptyFalse(const char* name) override;
    qint32 beginList(const char* name) override;
    void endList(const char* name) override;
    YangReaderPos* getPosition() const override;
    void setPosition(const YangReaderPos& position) override;
    bool canRead(const char* name, Expect expect) const override;

private:
    bool inNamespace(const XmlElement& element) const;

    QString _ns;
    // The last namespace string found equal to _ns, kept alive so that its data
    // address identifies it: the elements of a parsed document share one string.
    mutable QString _nsSeen;
    const XmlElement* _cur;
    quint32 _index = 0;
    qint32 _depth = 0;
};

using YangXmlReaderPos = YangXmlReader::YangXmlReaderPos;

// An empty array when the document could not be written whole (a link the hook
// refuses, text XML cannot carry); the reason is logged.
QByteArray yang2xmlBase(const QString& nameSpace, const QString& rootName, const YangBase& object);
bool xml2yangBase(const QString& nameSpace, const QString& rootName, const QByteArray& xml, YangBase& object);

template <class T>
QByteArray yang2xml(const QString& nameSpace, const QString& rootName, const T& object) {
    return yang2xmlBase(nameSpace, rootName, object);
}

template <class T>
bool xml2yang(const QString& nameSpace, const QString& rootName, const QByteArray& xml, T& object) {
    return xml2yangBase(nameSpace, rootName, xml, object);
}

}  // namespace qmx
