// The RPC message of the link: 16-byte header, optional extension, payload.
// A frame on the stream is a 24-bit big-endian body length, then the body.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

typedef enum {
    QMX_RPC_EVENT = 1,
    QMX_RPC_QUERY = 2,
    QMX_RPC_ANSWER = 3,
} qmx_rpc_message_type_t;

namespace qmx {

class BaseRpc;
class RpcMsg;

class RpcMsgHeader {
public:
    static const int headerSize = 16;

    static RpcMsgHeader createQuery(quint16 functionId, int payloadLength, quint16 transactionId);
    static RpcMsgHeader createEvent(quint32 sessionId, int payloadLength);
    static RpcMsgHeader createAnswer(const RpcMsgHeader& query, int payloadLength);

    QByteArray write() const;
    // The same 16 bytes into out (room for headerSize bytes).
    void writeTo(char* out) const;
    quint32 getLength(quint32 rest) const { return _length < 0xFFFF ? _length : rest; }

    quint8 getVersion() const { return _version; }
    qmx_rpc_message_type_t getMsgType() const { return _type; }
    quint16 getFunctionId() const { return _functionId; }
    quint16 getTransactionId() const { return _transactionId; }
    quint32 getSessionId() const { return _sessionId; }
    quint16 getReserved() const { return _reserved; }

private:
    friend class RpcMsg;
    RpcMsgHeader() = default;
    int parse(const unsigned char* body, quint32 size, quint32& headerLength);
    // The well-formed case without a word logged (every received body passes
    // here first); false sends the caller to parse for the reason.
    Q_ALWAYS_INLINE bool parseQuiet(const unsigned char* body, quint32 size, quint32& headerLength) {
        if (size < static_cast<quint32>(headerSize)) return false;
        const int type = body[0] & 0x0F;
        if ((body[0] >> 4) != 2 || type < QMX_RPC_EVENT || type > QMX_RPC_ANSWER) return false;
        headerLength = headerSize + body[13];
        if (size < headerLength) return false;
        _version = 2;
        _type = static_cast<qmx_rpc_message_type_t>(type);
        _functionId = static_cast<quint16>((body[1] << 8) | body[2]);
        _transactionId = static_cast<quint16>((body[3] << 8) | body[4]);
        _length = static_cast<quint16>((body[5] << 8) | body[6]);
        _sessionId = (quint32(body[7]) << 24) | (quint32(body[8]) << 16) | (quint32(body[9]) << 8) | body[10];
        _reserved = static_cast<quint16>((body[11] << 8) | body[12]);
        return true;
    }
    void setLength(int length) { _length = length >= 0 && length < 0xFFFF ? static_cast<quint16>(length) : 0xFFFF; }

    quint8 _version = 2;
    qmx_rpc_message_type_t _type = QMX_RPC_QUERY;
    quint16 _functionId = 0;
    quint16 _transactionId = 0;
    quint16 _length = 0;
    quint32 _sessionId = 0;
    quint16 _reserved = 0;
};

class RpcMsg {
public:
    ~RpcMsg();
    RpcMsg(const RpcMsg&) = delete;
    RpcMsg& operator=(const RpcMsg&) = delete;

    bool isValid() const { return _error.isEmpty(); }
    QString errorMsg() const { return _error; }
    bool isReply() const { return _header.getMsgType() == QMX_RPC_ANSWER; }
    bool isQuery() const { return _header.getMsgType() == QMX_RPC_QUERY; }
    bool isSyncQuery() const { return isQuery() && _header.getTransactionId() != 0; }
    bool isAsyncQuery() const { return isQuery() && _header.getTransactionId() == 0; }
    const unsigned char* getPayload() const { return _payload; }
    quint32 getLength() const { return _length; }
    int getRpcError() const { return _result; }
    quint8 getVersion() const { return _header.getVersion(); }
    quint8 getMsgType() const { return static_cast<quint8>(_header.getMsgType()); }
    quint16 getFunctionId() const { return _header.getFunctionId(); }
    quint16 getTransactionId() const { return _header.getTransactionId(); }
    quint32 getSessionId() const { return _header.getSessionId(); }
    const RpcMsgHeader& header() const { return _header; }
    RpcMsgHeader createAnswer(int payloadLength) const { return RpcMsgHeader::createAnswer(_header, payloadLength); }

    static void writeQmxErr(QByteArray& out, int code);
    static int readQmxErr(const unsigned char* bytes) {
        return static_cast<int>((quint32(bytes[0]) << 24) | (quint32(bytes[1]) << 16) | (quint32(bytes[2]) << 8) |
                                bytes[3]);
    }

    // Reads one received body; the message is built by the RPC layer (and by
    // the service side, which reads the queries).
    static RpcMsg* fromBody(const unsigned char* body, quint32 size) { return new RpcMsg(body, size); }

private:
    friend class BaseRpc;
    // view: the payload points into the body (valid while the body is) and is not freed;
    // used for events, which live only for the handler's call.
    RpcMsg(const unsigned char* body, quint32 size, bool view = false) {
        // A view of a well-formed body is read here, inline: that is every event.
        if (view && readView(body, size)) return;
        build(body, size, view);
    }
    // An empty view, for reading one frame after another into the same message.
    RpcMsg() = default;
    // Reads a well-formed body as a view; false leaves the reason to build.
    // Inlined into the receive loops: it runs once per frame of an event burst.
    Q_ALWAYS_INLINE bool readView(const unsigned char* body, quint32 size) {
        quint32 headerLength = 0;
        if (!_header.parseQuiet(body, size, headerLength)) return false;
        quint32 n = _header.getLength(size - headerLength);
        if (n > size - headerLength) return false;
        const unsigned char* start = body + headerLength;
        _result = 0;
        if (_header.getMsgType() == QMX_RPC_ANSWER && n >= 4) {
            _result = readQmxErr(start);
            start += 4;
            n -= 4;
        }
        _view = true;
        _payload = const_cast<unsigned char*>(start);
        _length = n;
        return true;
    }
    void build(const unsigned char* body, quint32 size, bool view);

    RpcMsgHeader _header;
    unsigned char* _payload = nullptr;
    bool _view = false;
    quint32 _length = 0;
    int _result = 0;
    QString _error;
};

}  // namespace qmx
