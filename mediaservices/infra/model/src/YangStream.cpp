/*
 * Carries model objects over a QDataStream as bare values: names are dropped, so writer and reader
 * only agree if the object visits its fields in the same order both times. The entry points
 * yang2streamBase and stream2yangBase hand a visitor to the object's accept. Reading goes through
 * one of two readers with the same results, one working directly on a QBuffer's bytes, the other
 * on any QDataStream. Neither throws when data runs short: they return zero or empty values and
 * record a status, which stream2yangBase checks at the end.
 */
#include "qmx/model/YangStream.h"

#include "qmx/Logger.h"

#include <QBuffer>
#include <QtEndian>

#include <cstring>

namespace qmx {

// A nested object is not framed by a name, length or end marker; its fields simply follow the ones
// before it.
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
// Only the number travels and the text is dropped, so renumbering an enum changes the meaning of
// bytes already written.
void YangStreamWriter::writeEnum(const char*, qint32 value, const QString&) { *_stream << value; }
void YangStreamWriter::writeEmptyFalse(const char*, bool present) { *_stream << present; }
// The count goes ahead of the entries and endList adds nothing, so the reader knows the length of
// a list only from this number.
void YangStreamWriter::beginList(const char*, qint32 count) { *_stream << count; }
void YangStreamWriter::endList(const char*) {}
void YangStreamWriter::writeIsSet(const char*, bool isSet) { *_stream << isSet; }

namespace {
template <class T>
T take(QDataStream* stream) {
    // Starts as zero or empty, so the result is defined even when the read fails; the failure
    // shows only in the stream's status.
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
// Returning true tells the caller that the number was filled in, not the text.
bool YangStreamReader::readEnum(const char*, qint32& value, QString&) {
    value = take<qint32>(_stream);
    return true;
}
bool YangStreamReader::readEmptyFalse(const char*) { return take<bool>(_stream); }
qint32 YangStreamReader::beginList(const char*) { return take<qint32>(_stream); }
void YangStreamReader::endList(const char*) {}

// Null while the stream is good. After a failure two positions compare equal, so a caller
// comparing them can see that no progress is made, whatever a corrupt list count promises.
YangReaderPos* YangStreamReader::getPosition() const {
    if (_stream->status() == QDataStream::Ok) return nullptr;
    return new DryPosition;
}

// Nothing is rewound: bytes already taken from the stream stay taken.
void YangStreamReader::setPosition(const YangReaderPos&) {}

namespace {
// The stream reader for the usual case of a stream over bytes in memory (a
// QBuffer): it takes the values straight from the bytes, exactly as QDataStream
// would (zero values and ReadPastEnd once the data runs short, ReadCorruptData
// for a string of an odd length), and hands the position and status back to the
// stream when it is done. Going through QIODevice for every number was a third
// of the time of reading a report.
class MemoryStreamReader : public YangReader {
public:
    // Null unless the stream qualifies: a readable, seekable QBuffer, status Ok,
    // no transaction, a string format other than Qt 1's.
    static QBuffer* bufferOf(QDataStream& stream) {
        // The cast gives null for a missing device as well as for another kind of device;
        // stream2yangBase then uses YangStreamReader.
        QBuffer* buffer = qobject_cast<QBuffer*>(stream.device());
        if (!buffer || !buffer->isReadable() || buffer->isSequential() || buffer->isTransactionStarted() ||
            stream.status() != QDataStream::Ok || stream.version() == 1)
            return nullptr;
        return buffer;
    }

    MemoryStreamReader(QDataStream& stream, QBuffer& buffer)
        : _buffer(buffer), _data(buffer.data()), _start(buffer.pos()),
          _little(stream.byteOrder() == QDataStream::LittleEndian) {
        // Clamped so that a position beyond the data gives an empty range: at position 10 of 8
        // bytes _p equals _end, and the first take fails cleanly.
        _p = _data.constData() + qMin<qint64>(_start, _data.size());
        _end = _data.constData() + _data.size();
    }
    // Where the stream goes on from, and how the read went.
    void finish(QDataStream& stream) {
        // Adds the bytes consumed to the original position: starting at 4, a bool and a quint32
        // take 5 bytes, so the buffer ends up at 9.
        _buffer.seek(_start + (_p - (_data.constData() + qMin<qint64>(_start, _data.size()))));
        if (_status != QDataStream::Ok) stream.setStatus(_status);
    }

    // A bool is one byte on the stream, and any value but zero counts as true.
    bool readNullableIsSet(const char*) override { return take<qint8>() != 0; }
    qint32 readUnionIndex(const char*) override { return take<qint32>(); }
    bool readBool(const char*) override { return take<qint8>() != 0; }
    quint8 readUInt8(const char*) override { return take<quint8>(); }
    quint16 readUInt16(const char*) override { return take<quint16>(); }
    qint32 readInt(const char*) override { return take<qint32>(); }
    quint32 readUInt32(const char*) override { return take<quint32>(); }
    quint64 readUInt64(const char*) override { return take<quint64>(); }
    QString readString(const char*) override {
        const quint32 bytes = take<quint32>();
        // The null marker is itself an odd number, so it must be tested before the check for odd
        // lengths.
        if (bytes == 0xffffffffu) return QString();
        if (bytes == 0) return QString(QLatin1String(""));
        // The length counts bytes, two for each UTF-16 unit. On an odd one _p stays just behind
        // the length; the text is not skipped.
        if (bytes & 1) {
            fail(QDataStream::ReadCorruptData);
            return QString();
        }
        // Checked before the string is allocated, so a corrupt length cannot ask for more memory
        // than the data left justifies.
        if (quint64(_end - _p) < bytes) {
            _p = _end;
            fail(QDataStream::ReadPastEnd);
            return QString();
        }
        // May stay uninitialized because the conversion below fills every unit: 6 bytes give 3
        // units.
        QString text(int(bytes / 2), Qt::Uninitialized);
        ushort* out = reinterpret_cast<ushort*>(text.data());
        if (_little)
            qFromLittleEndian<ushort>(_p, bytes / 2, out);
        else
            qFromBigEndian<ushort>(_p, bytes / 2, out);
        _p += bytes;
        return text;
    }
    QByteArray readBytes(const char*) override {
        const quint32 bytes = take<quint32>();
        if (bytes == 0xffffffffu) return QByteArray();
        if (quint64(_end - _p) < bytes) {
            _p = _end;
            fail(QDataStream::ReadPastEnd);
            return QByteArray();
        }
        // A deep copy, so the result does not depend on the reader's bytes. Length zero gives an
        // empty array, not a null one.
        QByteArray out(_p, int(bytes));
        _p += bytes;
        return out;
    }
    void readYangBase(const char*, YangBase& object) override { object.accept(*this); }
    bool readEnum(const char*, qint32& value, QString&) override {
        value = take<qint32>();
        return true;
    }
    bool readEmptyFalse(const char*) override { return take<qint8>() != 0; }
    qint32 beginList(const char*) override { return take<qint32>(); }
    void endList(const char*) override {}
    YangReaderPos* getPosition() const override { return _status == QDataStream::Ok ? nullptr : new DryPosition; }
    void setPosition(const YangReaderPos&) override {}

private:
    // Keeps the first failure, since later ones may merely follow from it.
    void fail(QDataStream::Status status) {
        if (_status == QDataStream::Ok) _status = status;
    }
    template <class T>
    T take() {
        // With 3 bytes left, a quint32 reads as zero and the 3 bytes are dropped, so later reads
        // fail too instead of picking up stray bytes.
        if (size_t(_end - _p) < sizeof(T)) {
            _p = _end;
            fail(QDataStream::ReadPastEnd);
            return T(0);
        }
        // _p need not be aligned, for instance after a one-byte bool; these functions read from
        // any address.
        const T value = _little ? qFromLittleEndian<T>(_p) : qFromBigEndian<T>(_p);
        _p += sizeof(T);
        return value;
    }

    QBuffer& _buffer;
    const QByteArray _data;  // a shared copy: the bytes stay put while they are read
    const qint64 _start;
    const bool _little;
    const char* _p;
    const char* _end;
    QDataStream::Status _status = QDataStream::Ok;
};
}  // namespace

// Returns nothing, so a caller learns of a failed write only from the stream's status.
void yang2streamBase(const YangBase& object, QDataStream& stream) {
    YangStreamWriter writer(stream);
    writer.write("", object);
}

// On false the object may already be partly filled.
bool stream2yangBase(QDataStream& stream, YangBase& object) {
    try {
        if (QBuffer* buffer = MemoryStreamReader::bufferOf(stream)) {
            MemoryStreamReader reader(stream, *buffer);
            try {
                reader.readYangBase("", object);
            } catch (const YangReaderError&) {
                // Must come before the rethrow: the outer handler looks at the stream's status,
                // and without this a short read would still look Ok there.
                reader.finish(stream);
                throw;
            }
            reader.finish(stream);
        } else {
            YangStreamReader reader(stream);
            reader.readYangBase("", object);
        }
    } catch (const YangReaderError&) {
        // A value refused because the data ran dry is reported as the short stream it is.
        if (stream.status() == QDataStream::Ok) {
            stream.setStatus(QDataStream::ReadCorruptData);
            return false;
        }
    }
    // Also reached without an exception, because an object can be filled to its end with the zero
    // values of a stream that ran dry.
    if (stream.status() != QDataStream::Ok) {
        log_error(QStringLiteral("Problem reading from the stream: ") + QString::number(int(stream.status())));
        stream.setStatus(QDataStream::ReadCorruptData);
        return false;
    }
    return true;
}

}  // namespace qmx
