// The internal binary form of model objects: field values in order through a
// QDataStream with the caller's settings, no names, tags or record lengths.
#pragma once

#include "qmx/model/Yang.h"

#include <QDataStream>

namespace qmx {

class YangStreamWriter : public YangWriter {
public:
    explicit YangStreamWriter(QDataStream& stream) : _stream(&stream) {}
    void write(const char* name, const YangBase& object) override;
    void write(const char* name, const QByteArray& value) override;
    void write(const char* name, const QString& value) override;
    void write(const char* name, quint64 value) override;
    void write(const char* name, quint32 value) override;
    void write(const char* name, qint32 value) override;
    void write(const char* name, quint16 value) override;
    void write(const char* name, quint8 value) override;
    void write(const char* name, bool value) override;
    void writeUnionIndex(const char* name, qint32 index) override;
    void writeEnum(const char* name, qint32 value, const QString& text) override;
    void writeEmptyFalse(const char* name, bool present) override;
    void beginList(const char* name, qint32 count) override;
    void endList(const char* name) override;
    void writeIsSet(const char* name, bool isSet) override;

private:
    QDataStream* _stream;
};

class YangStreamReader : public YangReader {
public:
    explicit YangStreamReader(QDataStream& stream) : _stream(&stream) {}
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
    // None while the stream is sound. Once it has failed, one shared "dry" position,
    // so that a list whose count outruns the data stops at the next entry.
    YangReaderPos* getPosition() const override;
    void setPosition(const YangReaderPos& position) override;

private:
    QDataStream* _stream;
};

void yang2streamBase(const YangBase& object, QDataStream& stream);
bool stream2yangBase(QDataStream& stream, YangBase& object);

template <class T>
void yang2stream(const T& object, QDataStream& stream) {
    yang2streamBase(object, stream);
}

template <class T>
bool stream2yang(QDataStream& stream, T& object) {
    return stream2yangBase(stream, object);
}

}  // namespace qmx
