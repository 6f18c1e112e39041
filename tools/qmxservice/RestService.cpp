// GET over HTTP/1.1 on loopback, one request a connection: the path goes
// through the REST binding to its handler; the family that keeps the node
// gives its binary form (the clients, streams and subscriptions come from the
// link's client states), and the handler writes the XML body a REST client
// reads. Links in it are absolute URIs of this server.
#include "RestService.h"

#include "Families.h"
#include "ModuleList.h"

#include "RestSupport.h"

#include "qmx/CppXdr.h"
#include "qmx/Events.h"
#include "qmx/model/CNameUriBinder.h"
#include "qmx/model/gen/qmxc.h"
#include "qmx/model/gen/sks.h"
#include "qmx/model/gen/sub.h"

#include <QHostAddress>
#include <QMultiMap>
#include <QPointer>
#include <QScopedPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// Longer request heads are refused: the paths of the table are far shorter.
const int kMaxHead = 8192;

// The defaults describe a successful XML answer, so get() only has to fill in the body. Every
// other outcome is built by text(), which replaces all four fields.
struct Reply {
    int code = 200;
    QByteArray reason = "OK";
    QByteArray body;
    QByteArray type = "application/xml; charset=utf-8";
};

// Builds the plain-text answers for errors. The body is converted to UTF-8 here, so its size in
// bytes is what Content-Length later reports.
Reply text(int code, const char* reason, const QString& body) {
    Reply r;
    r.code = code;
    r.reason = reason;
    r.body = body.toUtf8() + '\n';
    r.type = "text/plain; charset=utf-8";
    return r;
}

// A null pointer becomes a null QString instead of being read, since a client may leave its name,
// its version or a property out of the record.
QString utf8(const unsigned char* s) { return s ? QString::fromUtf8(reinterpret_cast<const char*>(s)) : QString(); }

// The notification streams: the modules whose notifications the service sends.
const QString* const kStreams[] = {&sks::moduleName, &skf::moduleName, &pm::moduleName, &sktq::moduleName,
                                   &qmxc::moduleName, &qmxp::moduleName, &pzep::moduleName};

// The stream of a link event, by its group; null for groups no module notifies.
const QString* streamOf(quint32 event) {
    // The upper 16 bits of an event number are its group. For example 19660805 is 300 * 65536 + 5,
    // so the shift gives 300 and the event belongs to the pm stream.
    switch (event >> 16) {
        case 300: return &pm::moduleName;
        case 400: return &pzep::moduleName;
        case 700: return &skf::moduleName;
        case 800: return &sktq::moduleName;
        default: return nullptr;
    }
}

// The binary form a family gives for the node; empty when none keeps it.
QByteArray familyNode(const QString& cn, ServiceLink& link) {
    // The text is parsed once into a CommonName, and each family then matches on its elements.
    const qmx::CommonName name = qmx::CommonName::create(cn);
    QByteArray binary;
    bool found = false;
    // The first family whose rest function returns true owns the name and ends the search, even if
    // it reports the node itself as not found.
    for (const Family& f : families())
        if (f.rest && f.rest(name, link, binary, found)) return found ? binary : QByteArray();
    return QByteArray();
}

// Empty input counts as a failure and leaves out untouched, so the result of familyNode() can be
// passed in without a check of its own.
template <class T>
bool decodeNode(const QByteArray& binary, T& out) {
    QDataStream in(binary);
    return !binary.isEmpty() && qmx::stream2yang(in, out);
}

// Each session's owner, by client id, as the sessions family's documents give it.
QMultiMap<quint64, quint64> sessionsByClient(ServiceLink& link) {
    // The list document is read first, then each link in it is followed to the document of one
    // session. A session that cannot be read is left out. The map holds one pair per session, so a
    // client with three sessions has three values under its id.
    QMultiMap<quint64, quint64> owned;
    sks::Sessions all;
    if (!decodeNode(familyNode(QStringLiteral("session-service/sessions"), link), all)) return owned;
    for (const qmx::YangLink& l : all.getSessionElementLinks()) {
        sks::Sessions::SessionElement e;
        if (decodeNode(familyNode(l.getUri(), link), e))
            owned.insert(e.getClientIdGrouping().getClientId(), e.getSessionIdGrouping().getSessionId());
    }
    return owned;
}

// One entry per connected client that subscribed: its id, the name, version and
// properties it set (decoded from the record it sent) and the sessions it owns.
QByteArray clientsBinary(ServiceLink& link) {
    const QMultiMap<quint64, quint64> owned = sessionsByClient(link);
    QList<qmxc::Clients::ClientElement> entries;
    for (QIODevice* io : link.connections()) {
        const ClientState& st = link.client(io);
        // A connection whose sessionId is still 0 has no id to be listed under, so it gets no
        // entry.
        if (st.sessionId == 0) continue;
        qmxc::Clients::ClientElement e;
        qmxc::ClientDescriptorGrouping& d = e.getClientDescriptorGrouping();
        d.setClientId(st.sessionId);
        if (!st.attributes.isEmpty()) {
            // The record starts zeroed because the destructor below walks it even when decoding
            // stopped half way.
            qmx_set_client_attributes_t a{};
            try {
                qmx::CppXdrReader r(st.attributes, false);
                r.handle(nullptr, a);
                d.setClientName(utf8(a.name));
                d.setClientVersion(utf8(a.version));
                QList<skb::PropertiesGrouping::Properties::Property> list;
                // Keys and values are copied into QStrings here, since the record that holds the
                // bytes is released before the entry is used.
                for (uint32_t i = 0; i < a.attr.properties.items_count; ++i) {
                    skb::PropertiesGrouping::Properties::Property p;
                    p.setKey(utf8(a.attr.properties.items[i].key));
                    p.setValue(utf8(a.attr.properties.items[i].value));
                    list << p;
                }
                skb::PropertiesGrouping::Properties props;
                props.setPropertys(list);
                qmxc::ClientDescriptorGrouping::ClientAttributes attributes;
                attributes.getPropertiesGrouping().setProperties(props);
                d.setClientAttributes(attributes);
            } catch (const qmx::CppXdr::CppXdrError&) {
                // The exception leaves before any setter has run, so this client is still listed,
                // with its id and sessions but no name, version or properties.
                link.say(QStringLiteral("REST: the attributes kept for client %1 do not decode").arg(st.sessionId));
            }
            // This stands after the try block so that the decoded strings are released on both the
            // good and the failed path.
            qmx::CppXdrDtor dtor;
            dtor.handle(nullptr, a);
        }
        // QMultiMap returns the values of one key with the latest insertion first. Sorting gives
        // the sessions in ascending order whatever the order of insertion.
        QList<quint64> ids = owned.values(st.sessionId);
        std::sort(ids.begin(), ids.end());
        qmxc::Clients::ClientElement::Sessions sessions;
        sessions.setSessionIds(ids);
        e.setSessions(sessions);
        entries << e;
    }
    qmxc::Clients all;
    all.setClientElements(entries);
    return rest::binaryOf(all);
}

// A client's event subscription, per stream: the events it asked for as the filter.
QByteArray subscriptionsBinary(ServiceLink& link) {
    QList<sub::Subscriptions::Subscription> entries;
    for (QIODevice* io : link.connections()) {
        const ClientState& st = link.client(io);
        // A client gives one entry for each stream it has at least one event in. Two clients on
        // the same stream give two entries, as entries are not merged across connections.
        for (const QString* stream : kStreams) {
            QStringList events;
            // streamOf() returns the address of the same module name object that kStreams holds,
            // so comparing pointers is enough. An event of an unknown group yields null, which
            // equals no stream, and is left out.
            for (quint32 v : st.subscribed)
                if (streamOf(v) == stream) events << QString::fromLatin1(qmx::strevent(qmx_event(v)));
            if (events.isEmpty()) continue;
            // Sorting makes the filter text independent of the order in which the events were
            // subscribed.
            events.sort();
            sub::Subscriptions::Subscription e;
            e.getSubscriptionDescriptorGrouping().setStream(*stream);
            e.getSubscriptionDescriptorGrouping().setFilter(events.join(QLatin1Char(' ')));
            entries << e;
        }
    }
    sub::Subscriptions all;
    all.setSubscriptions(entries);
    return rest::binaryOf(all);
}

// Lists all of kStreams, including the sks, qmxc and qmxp streams, which streamOf() never returns
// and which therefore have no subscription entries.
QByteArray streamsBinary() {
    QList<QString> names;
    for (const QString* s : kStreams) names << *s;
    sub::Streams all;
    all.setStreams(names);
    return rest::binaryOf(all);
}

// Each connection passes through adopt(), which collects the request head, then answer(), which
// checks the request line, then get(), which finds the document. The link is held by reference and
// must outlive the server.
class RestServer : public QTcpServer {
public:
    RestServer(ServiceLink& link, QObject* parent) : QTcpServer(parent), _link(link) {}

    // Listening comes first because the root URI needs the real port: when port is 0, serverPort()
    // knows the number only after listen() has succeeded.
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
    // Sets up one connection. The socket deletes itself once it is disconnected, and that also
    // drops the lambda that holds the request state.
    void adopt(QTcpSocket* s) {
        // The state is shared with the readyRead lambda because the head may arrive in several
        // pieces, long after adopt() has returned.
        struct Request {
            QByteArray head;
            bool answered = false;
        };
        auto req = std::make_shared<Request>();
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        connect(s, &QTcpSocket::readyRead, s, [this, s, req] {
            // More bytes can arrive while the answer is still being sent. They are read and
            // dropped, so a second request on the connection is never answered.
            if (req->answered) {
                s->readAll();  // one request a connection
                return;
            }
            QByteArray* head = &req->head;
            *head += s->readAll();
            // The blank line ends the head. Whatever follows it, such as a request body, is not
            // passed on to answer().
            const int end = head->indexOf("\r\n\r\n");
            // An unfinished head of up to 8192 bytes waits for more data. From 8193 bytes without
            // a blank line on, the request is refused with 431 instead of growing further.
            if (end < 0 && head->size() <= kMaxHead) return;
            const Reply r = end < 0 || end > kMaxHead ? text(431, "Request Header Fields Too Large", "request head too long")
                                                      : answer(head->left(end));
            QByteArray out = "HTTP/1.1 " + QByteArray::number(r.code) + ' ' + r.reason + "\r\n";
            // HTTP requires a 405 answer to name the methods that are allowed.
            if (r.code == 405) out += "Allow: GET\r\n";
            out += "Content-Type: " + r.type + "\r\nContent-Length: " + QByteArray::number(r.body.size()) +
                   "\r\nConnection: close\r\n\r\n" + r.body;
            s->write(out);
            // disconnectFromHost() waits until the pending bytes are written before it closes, so
            // the answer queued just above is still sent in full.
            s->disconnectFromHost();
            req->answered = true;
        });
    }

    Reply answer(const QByteArray& head) {
        const QList<QByteArray> line = head.left(head.indexOf("\r\n")).split(' ');
        // The line must split at single spaces into method, target and protocol, as "GET /clients
        // HTTP/1.1" does. The target must be a path, so an absolute URI is refused too.
        if (line.size() != 3 || !line[2].startsWith("HTTP/1.") || !line[1].startsWith('/')) {
            _link.say("REST: a request that is no HTTP request line, dropped");
            return text(400, "Bad Request", "bad request line");
        }
        QByteArray target = line[1];
        // The query is cut off before percent-decoding, so an encoded question mark (%3F) stays
        // part of the path.
        const int query = target.indexOf('?');
        if (query >= 0) target.truncate(query);
        const QString path = QUrl::fromPercentEncoding(target);
        // Method names are compared with their case, so "get" is answered with 405.
        const Reply r = line[0] == "GET" ? get(path) : text(405, "Method Not Allowed", "only GET is served here");
        _link.say(QStringLiteral("REST %1 %2: %3").arg(QString::fromLatin1(line[0]), path).arg(r.code));
        return r;
    }

    // Finds the handler that knows the path, then the binary document under the handler's common
    // name, and lets the same handler turn that into XML.
    Reply get(const QString& path) {
        QScopedPointer<qmx::UriHandler> h(_binder->getUriHandlersFactory().create(path));
        if (!h) return text(404, "Not Found", "no handler for " + path);
        // A handler that expects input stands for an operation and not for a readable document, so
        // GET is refused with 405.
        if (h->hasInput()) return text(405, "Method Not Allowed", path + " takes a request body");
        const qmx::CommonName& cn = h->getCN();
        QByteArray binary;
        // known says that something answers for this name, found that the node exists. Both are
        // needed for a document; a monitor handle that does not exist gives known without found,
        // and so a 404.
        bool found = false, known = false;
        const QString name(cn);
        if (name == QLatin1String("modules/modules")) {
            binary = moduleListBinary();
            known = found = true;
        } else if (name == QLatin1String("clients/clients")) {
            binary = clientsBinary(_link);
            known = found = true;
        } else if (name == QLatin1String("notifications/streams")) {
            binary = streamsBinary();
            known = found = true;
        } else if (name == QLatin1String("notifications/subscriptions")) {
            binary = subscriptionsBinary(_link);
            known = found = true;
        }
        // These four names never reach the families. For other names the loop stops at the first
        // family that claims the name.
        for (int i = 0; !known && i < families().size(); ++i)
            if (families()[i].rest) known = families()[i].rest(cn, _link, binary, found);
        if (!known || !found) return text(404, "Not Found", "nothing at " + path);
        QString xml;
        // A return value other than 0 means that the binary form could not be written as XML, and
        // the code goes into the text of the 500 answer.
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

// The server is a child of parent, which keeps it serving after this function returns and deletes
// it in the end.
bool startRestService(quint16 port, ServiceLink& link, QObject* parent) {
    auto* server = new RestServer(link, parent);
    return server->start(port);
}
