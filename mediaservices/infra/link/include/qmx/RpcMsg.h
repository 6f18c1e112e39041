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
    static int readQmxErr(const unsigned char* bytes);

    // Reads one received body; the message is built by the RPC layer (and by
    // the service side, which reads the queries).
    static RpcMsg* fromBody(const unsigned char* body, quint32 size) { return new RpcMsg(body, size); }

private:
    friend class BaseRpc;
    // view: the payload points into the body (valid while the body is) and is not freed;
    // used for events, which live only for the handler's call.
    RpcMsg(const unsigned char* body, quint32 size, bool view = false);

    RpcMsgHeader _header;
    unsigned char* _payload = nullptr;
    bool _view = false;
    quint32 _length = 0;
    int _result = 0;
    QString _error;
};

}  // namespace qmx
