// Debug text of model objects: one indented line per field.
#pragma once

#include "qmx/model/Yang.h"

#include <QTextStream>

namespace qmx {

// Turns every scalar into text and hands it to the QString write.
class YangBaseTxtWriter : public YangWriter {
public:
    using YangWriter::write;
    void write(const char* name, const QByteArray& value) override;
    void write(const char* name, quint64 value) override;
    void write(const char* name, quint32 value) override;
    void write(const char* name, qint32 value) override;
    void write(const char* name, quint16 value) override;
    void write(const char* name, quint8 value) override;
    void write(const char* name, bool value) override;
    void writeUnionIndex(const char* name, qint32 index) override;
    void writeEnum(const char* name, qint32 value, const QString& text) override;
};

// Fills in what depends on the output form: nested objects, strings, empty leaves, lists and set
// flags. The number and bool overloads stay inherited.
class YangTxtWriter : public YangBaseTxtWriter {
public:
    // Only the address is kept, so the stream must outlive the writer.
    explicit YangTxtWriter(QTextStream& stream) : _stream(&stream) {}
    using YangBaseTxtWriter::write;
    void write(const char* name, const YangBase& object) override;
    // The base's scalar overloads arrive here already turned into text.
    void write(const char* name, const QString& value) override;
    void writeEmptyFalse(const char* name, bool present) override;
    void beginList(const char* name, qint32 count) override;
    void endList(const char* name) override;
    void writeIsSet(const char* name, bool isSet) override;

private:
    void line(const QString& text);
    QTextStream* _stream;
    qint32 _level = 0;
};

}  // namespace qmx
