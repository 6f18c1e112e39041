#include "qmx/model/YangStream.h"

#include "qmx/Logger.h"

namespace qmx {

void YangStreamWriter::write(const char*, const YangBase& object) { object.accept(*this); }
void YangStreamWriter::write(const char*, const QByteArray& value) { *_stream << value; }
void YangStreamWriter::write(const char*, const QString& value) { *_stream << value; }
void YangStreamWriter::write(const char*, quint64 value) { *_stream << value; }
void YangStreamWriter::write(const char*, quint32 value) { *_stream << value; }
void YangStreamWriter::write(const char*, qint32 value) { *_stream << value; }
void YangStreamWriter::write(const char*, quint16 value) { *_stream << value; }
void YangStreamWriter::write(const char*, quint8 value) { *_stream << value; }
void YangStreamWriter::write(const char*, bool value) { *_stream << value; }
void YangStreamWriter::writeUnionIndex(const char*, qint32 index) { *_stream << index; }
void YangStreamWriter::writeEnum(const char*, qint32 value, const QString&) { *_stream << value; }
void YangStreamWriter::writeEmptyFalse(const char*, bool present) { *_stream << present; }
void YangStreamWriter::beginList(const char*, qint32 count) { *_stream << count; }
void YangStreamWriter::endList(const char*) {}
void YangStreamWriter::writeIsSet(const char*, bool isSet) { *_stream << isSet; }

namespace {
template <class T>
T take(QDataStream* stream) {
    T value{};
    *stream >> value;
    return value;
}

// Where a failed stream stands: every such position is the same place.
class DryPosition : public YangReaderPos {
public:
    bool equals(const YangReaderPos& other) const override { return dynamic_cast<const DryPosition*>(&other); }
};
}  // namespace

bool YangStreamReader::readNullableIsSet(const char*) { return take<bool>(_stream); }
qint32 YangStreamReader::readUnionIndex(const char*) { return take<qint32>(_stream); }
bool YangStreamReader::readBool(const char*) { return take<bool>(_stream); }
quint8 YangStreamReader::readUInt8(const char*) { return take<quint8>(_stream); }
quint16 YangStreamReader::readUInt16(const char*) { return take<quint16>(_stream); }
qint32 YangStreamReader::readInt(const char*) { return take<qint32>(_stream); }
quint32 YangStreamReader::readUInt32(const char*) { return take<quint32>(_stream); }
quint64 YangStreamReader::readUInt64(const char*) { return take<quint64>(_stream); }
QString YangStreamReader::readString(const char*) { return take<QString>(_stream); }
QByteArray YangStreamReader::readBytes(const char*) { return take<QByteArray>(_stream); }
void YangStreamReader::readYangBase(const char*, YangBase& object) { object.accept(*this); }
bool YangStreamReader::readEnum(const char*, qint32& value, QString&) {
    value = take<qint32>(_stream);
    return true;
}
bool YangStreamReader::readEmptyFalse(const char*) { return take<bool>(_stream); }
qint32 YangStreamReader::beginList(const char*) { return take<qint32>(_stream); }
void YangStreamReader::endList(const char*) {}

YangReaderPos* YangStreamReader::getPosition() const {
    if (_stream->status() == QDataStream::Ok) return nullptr;
    return new DryPosition;
}

void YangStreamReader::setPosition(const YangReaderPos&) {}

void yang2streamBase(const YangBase& object, QDataStream& stream) {
    YangStreamWriter writer(stream);
    writer.write("", object);
}

bool stream2yangBase(QDataStream& stream, YangBase& object) {
    YangStreamReader reader(stream);
    try {
        reader.readYangBase("", object);
    } catch (const YangReaderError&) {
        // A value refused because the data ran dry is reported as the short stream it is.
        if (stream.status() == QDataStream::Ok) {
            stream.setStatus(QDataStream::ReadCorruptData);
            return false;
        }
    }
    if (stream.status() != QDataStream::Ok) {
        log_error(QStringLiteral("Problem reading from the stream: ") + QString::number(int(stream.status())));
        stream.setStatus(QDataStream::ReadCorruptData);
        return false;
    }
    return true;
}

}  // namespace qmx
