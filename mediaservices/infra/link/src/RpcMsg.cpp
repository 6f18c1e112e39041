/*
 * Encodes and decodes the binary header that precedes each RPC payload, and splits a received body
 * into header, result code and payload. The create functions fill a header that write() turns into
 * big-endian bytes; build() goes the other way, letting parse() check the header before it touches
 * the payload. An answer carries its result code in the first four payload bytes, which
 * writeQmxErr() appends and build() strips.
 */
#include "qmx/RpcMsg.h"

#include "qmx/Logger.h"

#include <cstdlib>
#include <cstring>

namespace qmx {

namespace {
quint16 be16(const unsigned char* p) { return static_cast<quint16>((p[0] << 8) | p[1]); }
quint32 be32(const unsigned char* p) {
    // Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would
    // not fit a signed int.
    return (static_cast<quint32>(p[0]) << 24) | (static_cast<quint32>(p[1]) << 16) | (static_cast<quint32>(p[2]) << 8) |
           p[3];
}
void put16(char* p, quint16 v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
}
}  // namespace

RpcMsgHeader RpcMsgHeader::createQuery(quint16 functionId, int payloadLength, quint16 transactionId) {
    RpcMsgHeader h;
    h._type = QMX_RPC_QUERY;
    h._functionId = functionId;
    h._transactionId = transactionId;
    h.setLength(payloadLength);
    return h;
}

RpcMsgHeader RpcMsgHeader::createEvent(quint32 sessionId, int payloadLength) {
    RpcMsgHeader h;
    h._type = QMX_RPC_EVENT;
    h._sessionId = sessionId;
    h.setLength(payloadLength);
    return h;
}

RpcMsgHeader RpcMsgHeader::createAnswer(const RpcMsgHeader& query, int payloadLength) {
    // Copying the query keeps its function, transaction and session ids, so the caller can match
    // the answer to its call.
    RpcMsgHeader h = query;
    h._type = QMX_RPC_ANSWER;
    h.setLength(payloadLength);
    return h;
}

QByteArray RpcMsgHeader::write() const {
    QByteArray out(headerSize, Qt::Uninitialized);
    writeTo(out.data());
    return out;
}

void RpcMsgHeader::writeTo(char* p) const {
    // Bytes not written below stay zero, among them byte 13, which parse() adds to the header
    // length.
    std::memset(p, 0, headerSize);
    // Version in the high four bits, type in the low four: version 2 gives 0x20 plus the type.
    p[0] = static_cast<char>((_version << 4) | (static_cast<int>(_type) & 0x0F));
    put16(p + 1, _functionId);
    put16(p + 3, _transactionId);
    put16(p + 5, _length);
    put16(p + 7, static_cast<quint16>(_sessionId >> 16));
    put16(p + 9, static_cast<quint16>(_sessionId));
    put16(p + 11, _reserved);
}

int RpcMsgHeader::parse(const unsigned char* body, quint32 size, quint32& headerLength) {
    if (size < static_cast<quint32>(headerSize)) {
        log_error(QStringLiteral("RPC: Error parsing header: msg length too small"));
        return -1;
    }
    const int version = body[0] >> 4;
    if (version != 2) {
        log_error(QStringLiteral("RPC: invalid version %1!=2").arg(version));
        return -1;
    }
    const int type = body[0] & 0x0F;
    if (type < QMX_RPC_EVENT || type > QMX_RPC_ANSWER) {
        log_error(QStringLiteral("RPC: invalid message type: %1").arg(type));
        return -1;
    }
    _version = static_cast<quint8>(version);
    _type = static_cast<qmx_rpc_message_type_t>(type);
    _functionId = be16(body + 1);
    _transactionId = be16(body + 3);
    _length = be16(body + 5);
    _sessionId = be32(body + 7);
    _reserved = be16(body + 11);
    // Byte 13 counts extra header bytes: a value of 4 makes the payload start 4 bytes later. The
    // fields are already set if the check below fails, so callers must go by the return value.
    headerLength = headerSize + body[13];
    if (size < headerLength) {
        log_error(QStringLiteral("RPC: Error parsing header! Message length is too small"));
        return -1;
    }
    return 0;
}

void RpcMsg::build(const unsigned char* body, quint32 size, bool view) {
    _header = RpcMsgHeader();
    _payload = nullptr;
    _view = false;
    _length = 0;
    _result = 0;
    quint32 headerLength = 0;
    if (_header.parse(body, size, headerLength) != 0) {
        _error = QStringLiteral("RPC: failed to parse the header");
        return;
    }
    // The subtraction cannot wrap, because parse() has made sure that size covers headerLength.
    quint32 n = _header.getLength(size - headerLength);
    // Summed in 64 bits so that a large length cannot wrap past the check. With a 14-byte header
    // and n of 10, a size of 20 is rejected.
    if (static_cast<quint64>(headerLength) + n > size) {
        _error = QStringLiteral("RPC: incoherent length information");
        return;
    }
    const unsigned char* start = body + headerLength;
    // An answer shorter than four bytes keeps result 0 and its bytes stay in the payload.
    if (_header.getMsgType() == QMX_RPC_ANSWER && n >= 4) {
        _result = readQmxErr(start);
        start += 4;
        n -= 4;
    }
    if (view) {
        _view = true;
        // A view points into the caller's body, which must outlive this message; the destructor
        // leaves it alone.
        _payload = const_cast<unsigned char*>(start);
        _length = n;
        return;
    }
    // malloc(0) may return null, which would look like a failed allocation, so an empty payload
    // still asks for one byte.
    _payload = static_cast<unsigned char*>(std::malloc(n ? n : 1));
    if (!_payload) {
        _error = QStringLiteral("RPC: cannot allocate the payload");
        return;
    }
    if (n) std::memcpy(_payload, start, n);
    _length = n;
}

RpcMsg::~RpcMsg() {
    if (!_view) std::free(_payload);
}

void RpcMsg::writeQmxErr(QByteArray& out, int code) {
    // The unsigned copy keeps the bit pattern of negative codes: -2 goes out as FF FF FF FE.
    const quint32 v = static_cast<quint32>(code);
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out.append(b, 4);
}


}  // namespace qmx
