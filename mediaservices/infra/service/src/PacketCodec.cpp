/*
 * Reads or writes the fields of a binary packet through one set of handle calls, so the same
 * sequence of calls serves both directions. Wider integers are split in two down to single bytes,
 * high part first, which puts them on the wire in big-endian order; only a Decoder joins the parts
 * again in the caller's variable. The decoder moves one position through a fixed array and throws
 * PacketError rather than leave it, while the encoder appends to a growing buffer. Fields must
 * therefore be handled in wire order.
 */
#include "qmx/service/PacketCodec.h"

namespace qmx {

PacketStream::~PacketStream() = default;

// A value of 0x1234 gives hi 0x12 and lo 0x34, handled in that order. When decoding, the calls
// overwrite both locals, so the earlier content of value does not matter.
void PacketStream::handleUInt16(quint16& value) {
    uchar hi = static_cast<uchar>(value >> 8), lo = static_cast<uchar>(value);
    handleUInt8(hi);
    handleUInt8(lo);
    if (getType() == Decoder) value = static_cast<quint16>(hi << 8 | lo);
}

void PacketStream::handleUInt24(quint32& value) {
    quint16 hi = static_cast<quint16>(value >> 8);
    uchar lo = static_cast<uchar>(value);
    handleUInt16(hi);
    handleUInt8(lo);
    if (getType() == Decoder) value = static_cast<quint32>(hi) << 8 | lo;
}

void PacketStream::handleUInt32(quint32& value) {
    quint16 hi = static_cast<quint16>(value >> 16), lo = static_cast<quint16>(value);
    handleUInt16(hi);
    handleUInt16(lo);
    if (getType() == Decoder) value = static_cast<quint32>(hi) << 16 | lo;
}

// The casts drop everything above the low 40 bits, so a larger value is written truncated without
// an error.
void PacketStream::handleUInt40(quint64& value) {
    quint32 hi = static_cast<quint32>(value >> 8);
    uchar lo = static_cast<uchar>(value);
    handleUInt32(hi);
    handleUInt8(lo);
    if (getType() == Decoder) value = static_cast<quint64>(hi) << 8 | lo;
}

void PacketStream::handleUInt48(quint64& value) {
    quint32 hi = static_cast<quint32>(value >> 16);
    quint16 lo = static_cast<quint16>(value);
    handleUInt32(hi);
    handleUInt16(lo);
    if (getType() == Decoder) value = static_cast<quint64>(hi) << 16 | lo;
}

void PacketStream::handleUInt64(quint64& value) {
    quint32 hi = static_cast<quint32>(value >> 32), lo = static_cast<quint32>(value);
    handleUInt32(hi);
    handleUInt32(lo);
    if (getType() == Decoder) value = static_cast<quint64>(hi) << 32 | lo;
}

// The encoder ignores count and writes all UTF-8 bytes of text. In both directions text is
// afterwards cut at the first NUL.
void PacketStream::handleString(int count, QString& text) {
    QByteArray bytes = text.toUtf8();
    handleByteArray(count, bytes);
    const int nul = bytes.indexOf('\0');
    text = QString::fromUtf8(bytes.constData(), nul < 0 ? bytes.size() : nul);
}

// Fixed-width Latin-1 field: with count 5, "abc" becomes three letters and two NULs, while a text
// of five or more characters fills the field without a terminator and comes back shortened to it.
void PacketStream::handleNullString(int count, QString& text) {
    QByteArray bytes = text.toLatin1();
    bytes.resize(qMax(count, 0));
    for (int i = qMin(text.size(), bytes.size()); i < bytes.size(); ++i) bytes[i] = '\0';
    handleByteArray(count, bytes);
    const int nul = bytes.indexOf('\0');
    text = QString::fromLatin1(bytes.constData(), nul < 0 ? bytes.size() : nul);
}

PacketDecoder::PacketDecoder(const QByteArray& packet, int start)
    : _packet(packet), _pos(start), _limit(packet.size()) {}

void PacketDecoder::jumpBytes(int count) {
    // The sum is taken in 64 bits so that a large count cannot wrap around. Landing exactly on
    // _limit is allowed, as that is the position after the last byte.
    const qint64 target = static_cast<qint64>(_pos) + count;
    if (target > _limit || target < 0)
        throw PacketError(QStringLiteral("Cannot jump: jump_position=%1  maxsize=%2").arg(target).arg(_limit));
    _pos = static_cast<int>(target);
}

void PacketDecoder::handleUInt8(uchar& value) {
    if (_pos >= _limit || _pos < 0)
        throw PacketError(QStringLiteral("Reading past the packet size: %1>=%2").arg(_pos).arg(_limit));
    value = static_cast<uchar>(_packet[_pos]);
    jumpBytes(1);
}

void PacketDecoder::handleByteArray(int count, QByteArray& bytes) {
    // A negative count would read backwards: refused like an overrun.
    if (count < 0 || _pos < 0 || static_cast<qint64>(_pos) + count > _limit)
        throw PacketError(
            QStringLiteral("Reading past the packet size: %1+%2>%3").arg(_pos).arg(count).arg(_limit));
    bytes = _packet.mid(_pos, count);
    jumpBytes(count);
}

void PacketEncoder::jumpBytes(int count) {
    for (int i = 0; i < count; ++i) {
        uchar zero = 0;
        handleUInt8(zero);
    }
}

void PacketEncoder::handleByteArray(int, QByteArray& bytes) { _buffer.append(bytes); }

}  // namespace qmx
