// Big-endian packets with fixed layouts: one layout routine runs against a
// decoder, an encoder or a sizer.
#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace qmx {

// Lets one routine describe a packet's layout and run it three ways: it calls the handle methods
// of a PacketStream in field order, and the concrete stream decides whether each call reads a
// field, appends it or only counts its bytes. Sizing and encoding therefore follow the same field
// order as decoding. PacketError carries the message of a failure as UTF-8 text that lives as long
// as the exception.
class PacketError : public std::exception {
public:
    explicit PacketError(const QString& message) : _message(message.toUtf8()) {}
    const char* what() const noexcept override { return _message.constData(); }

private:
    QByteArray _message;
};

class PacketStream {
public:
    enum Type { Decoder = 0, Encoder = 1, Sizer = 2 };

    virtual ~PacketStream();
    virtual void jumpBytes(int count) = 0;
    // By reference because the direction varies: a decoder stores into the value, while the
    // encoder and the sizer only read it.
    virtual void handleUInt8(uchar& value) = 0;
    virtual void handleByteArray(int count, QByteArray& bytes) = 0;
    virtual int getRemainingBytes() const = 0;
    virtual int getBytesProcessed() const = 0;
    virtual Type getType() const = 0;

    // The wider handlers are not virtual and this base holds no data, so they work through the
    // virtual ones above; a new kind of stream need not supply them.
    void handleUInt16(quint16& value);
    // The value travels in a wider type than its field, so it has to fit in 24 bits, at most
    // 0xFFFFFF; the 40- and 48-bit handlers have the same condition.
    void handleUInt24(quint32& value);
    void handleUInt32(quint32& value);
    void handleUInt40(quint64& value);
    void handleUInt48(quint64& value);
    void handleUInt64(quint64& value);
    void handleString(int count, QString& text);
    void handleNullString(int count, QString& text);
};

class PacketDecoder : public PacketStream {
public:
    PacketDecoder(const QByteArray& packet, int start = 0);
    // A copy starts over with the whole packet as its limit.
    PacketDecoder(const PacketDecoder& o) : PacketStream(), _packet(o._packet), _pos(o._pos), _limit(o._packet.size()) {}
    PacketDecoder& operator=(const PacketDecoder&) = delete;

    void jumpBytes(int count) override;
    void handleUInt8(uchar& value) override;
    void handleByteArray(int count, QByteArray& bytes) override;
    int getRemainingBytes() const override { return _limit - _pos; }
    int getBytesProcessed() const override { return _pos; }
    Type getType() const override { return Decoder; }

    int getPos() const { return _pos; }
    // The size counts from the start of the packet, not from the current position. In a 20-byte
    // packet at position 4, a size of 12 leaves 8 bytes remaining, and a size of 50 is cut to 20.
    // A size below the position makes getRemainingBytes negative.
    void setMaxSize(int size) { _limit = qMin(_packet.size(), size); }
    int getMaxSize() const { return _limit; }
    // Points into the decoder's own packet, so it must not outlive the decoder.
    const char* getCur() const { return _packet.constData() + _pos; }

private:
    QByteArray _packet;
    int _pos;
    int _limit;
};

class PacketEncoder : public PacketStream {
public:
    PacketEncoder() = default;
    PacketEncoder(const PacketEncoder& o) : PacketStream(), _buffer(o._buffer) {}
    PacketEncoder& operator=(const PacketEncoder& o) {
        _buffer = o._buffer;
        return *this;
    }

    using PacketStream::handleByteArray;
    void jumpBytes(int count) override;
    void handleUInt8(uchar& value) override { _buffer.append(static_cast<char>(value)); }
    void handleByteArray(int count, QByteArray& bytes) override;
    void handleByteArray(QByteArray& bytes) { handleByteArray(bytes.size(), bytes); }
    // Zero here does not mean the end of a packet; a layout that loops until nothing remains must
    // first check getType for Decoder.
    int getRemainingBytes() const override { return 0; }
    int getBytesProcessed() const override { return _buffer.size(); }
    Type getType() const override { return Encoder; }

    QByteArray& getBuffer() { return _buffer; }
    const QByteArray& getBuffer() const { return _buffer; }
    void reset() { _buffer.clear(); }

private:
    QByteArray _buffer;
};

class PacketSizer : public PacketStream {
public:
    PacketSizer() = default;
    PacketSizer(const PacketSizer& o) : PacketStream(), _count(o._count) {}
    PacketSizer& operator=(const PacketSizer& o) {
        _count = o._count;
        return *this;
    }

    void jumpBytes(int count) override { _count += count; }
    void handleUInt8(uchar&) override { ++_count; }
    // Adds the array's own size, not the count passed: a count of 8 with 6 bytes in the array adds
    // 6.
    void handleByteArray(int, QByteArray& bytes) override { _count += bytes.size(); }
    int getRemainingBytes() const override { return 0; }
    int getBytesProcessed() const override { return _count; }
    Type getType() const override { return Sizer; }
    int getSize() const { return _count; }

private:
    int _count = 0;
};

}  // namespace qmx
