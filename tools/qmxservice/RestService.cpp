// GET over HTTP/1.1 on loopback, one request a connection: the path goes
// through the REST binding to its handler; the family that keeps the node
// gives its binary form, and the handler writes the XML body a REST client
// reads. Links in it are absolute URIs of this server.
#include "RestService.h"

#include "Families.h"
#include "ModuleList.h"

#include "qmx/model/CNameUriBinder.h"

#include <QHostAddress>
#include <QPointer>
#include <QScopedPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <cstdio>
#include <memory>

namespace {

// Longer request heads are refused: the paths of the table are far shorter.
const int kMaxHead = 8192;

struct Reply {
    int code = 200;
    QByteArray reason = "OK";
    QByteArray body;
    QByteArray type = "application/xml; charset=utf-8";
};

Reply text(int code, const char* reason, const QString& body) {
    Reply r;
    r.code = code;
    r.reason = reason;
    r.body = body.toUtf8() + '\n';
    r.type = "text/plain; charset=utf-8";
    return r;
}

class RestServer : public QTcpServer {
public:
    RestServer(ServiceLink& link, QObject* parent) : QTcpServer(parent), _link(link) {}

    bool start(quint16 port) {
        if (!listen(QHostAddress::LocalHost, port)) {
            std::fprintf(stderr, "qmxservice: cannot serve REST on 127.0.0.1:%u: %s\n", port,
                         qPrintable(errorString()));
            return false;
        }
        _binder.reset(new qmx::CNameUriBinder(true));
        _binder->getUriHandlersFactory().setRootUri(QStringLiteral("http://127.0.0.1:%1").arg(serverPort()));
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) adopt(s);
        });
        _link.say(QStringLiteral("REST on 127.0.0.1 port %1").arg(serverPort()));
        return true;
    }

private:
    void adopt(QTcpSocket* s) {
        struct Request {
            QByteArray head;
            bool answered = false;
        };
        auto req = std::make_shared<Request>();
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        connect(s, &QTcpSocket::readyRead, s, [this, s, req] {
            if (req->answered) {
                s->readAll();  // one request a connection
                return;
            }
            QByteArray* head = &req->head;
            *head += s->readAll();
            const int end = head->indexOf("\r\n\r\n");
            if (end < 0 && head->size() <= kMaxHead) return;
            const Reply r = end < 0 || end > kMaxHead ? text(431, "Request Header Fields Too Large", "request head too long")
                                                      : answer(head->left(end));
            QByteArray out = "HTTP/1.1 " + QByteArray::number(r.code) + ' ' + r.reason + "\r\n";
            if (r.code == 405) out += "Allow: GET\r\n";
            out += "Content-Type: " + r.type + "\r\nContent-Length: " + QByteArray::number(r.body.size()) +
                   "\r\nConnection: close\r\n\r\n" + r.body;
            s->write(out);
            s->disconnectFromHost();
            req->answered = true;
        });
    }

    Reply answer(const QByteArray& head) {
        const QList<QByteArray> line = head.left(head.indexOf("\r\n")).split(' ');
        if (line.size() != 3 || !line[2].startsWith("HTTP/1.") || !line[1].startsWith('/')) {
            _link.say("REST: a request that is no HTTP request line, dropped");
            return text(400, "Bad Request", "bad request line");
        }
        QByteArray target = line[1];
        const int query = target.indexOf('?');
        if (query >= 0) target.truncate(query);
        const QString path = QUrl::fromPercentEncoding(target);
        const Reply r = line[0] == "GET" ? get(path) : text(405, "Method Not Allowed", "only GET is served here");
        _link.say(QStringLiteral("REST %1 %2: %3").arg(QString::fromLatin1(line[0]), path).arg(r.code));
        return r;
    }

    Reply get(const QString& path) {
        QScopedPointer<qmx::UriHandler> h(_binder->getUriHandlersFactory().create(path));
        if (!h) return text(404, "Not Found", "no handler for " + path);
        if (h->hasInput()) return text(405, "Method Not Allowed", path + " takes a request body");
        const qmx::CommonName& cn = h->getCN();
        QByteArray binary;
        bool found = false, known = false;
        if (QString(cn) == QLatin1String("modules/modules")) {
            binary = moduleListBinary();
            known = found = true;
        }
        for (int i = 0; !known && i < families().size(); ++i)
            if (families()[i].rest) known = families()[i].rest(cn, _link, binary, found);
        if (!known || !found) return text(404, "Not Found", "nothing at " + path);
        QString xml;
        const int rc = h->output(binary, xml);
        if (rc != 0) return text(500, "Internal Server Error", QStringLiteral("output = %1").arg(rc));
        Reply r;
        r.body = xml.toUtf8();
        return r;
    }

    ServiceLink& _link;
    std::unique_ptr<qmx::CNameUriBinder> _binder;
};

}  // namespace

bool startRestService(quint16 port, ServiceLink& link, QObject* parent) {
    auto* server = new RestServer(link, parent);
    return server->start(port);
}
