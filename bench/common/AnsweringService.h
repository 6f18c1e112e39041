// A media services stand-in for benchmarks: cuts the client's frames with the
// runtime's own frame cutter and answers every synchronous query with result 0
// and the values the benchmark's function gives (which may also put frames,
// such as events, ahead of the answer). Lives on a thread of its own.
#pragma once

#include "qmx/FrameCutter.h"
#include "qmx/RpcMsg.h"

#include <QByteArray>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <map>
#include <memory>

namespace benchsupport {

inline QByteArray frame(const QByteArray& body) {
    const quint32 n = quint32(body.size());
    QByteArray f;
    f.append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    return f + body;
}

class AnsweringService : public QObject {
public:
    // Gets the query; appends its answer values to `values`, and any frames to
    // send before the answer to `ahead`.
    using Answer = std::function<void(const qmx::RpcMsg& query, QByteArray& values, QByteArray& ahead)>;

    explicit AnsweringService(Answer answer) : _answer(std::move(answer)) {}

    void start(QTcpServer* server) {
        connect(server, &QTcpServer::newConnection, this, [this, server] {
            while (QTcpSocket* s = server->nextPendingConnection()) {
                s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                connect(s, &QTcpSocket::readyRead, this, [this, s] { onRead(s); });
            }
        });
    }

private:
    void onRead(QTcpSocket* s) {
        QByteArray& buf = _buffers[s];
        buf += s->readAll();
        QByteArray out;
        const quint32 used = qmx::cutFrames(
            reinterpret_cast<const uchar*>(buf.constData()), quint32(buf.size()), [&](const uchar* body, uint32_t n) {
                std::unique_ptr<qmx::RpcMsg> q(qmx::RpcMsg::fromBody(body, n));
                if (!q->isValid() || !q->isSyncQuery()) return;  // a query not awaited expects nothing
                QByteArray values;
                qmx::RpcMsg::writeQmxErr(values, 0);
                _answer(*q, values, out);
                out += frame(q->createAnswer(values.size()).write() + values);
            });
        buf.remove(0, int(used));
        if (!out.isEmpty()) s->write(out);
    }

    Answer _answer;
    std::map<QTcpSocket*, QByteArray> _buffers;
};

}  // namespace benchsupport
