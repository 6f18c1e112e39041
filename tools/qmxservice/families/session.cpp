// Sessions and flows as the service keeps them: handles, the 5-tuple given at
// creation, the flows of each session, stored attributes, and the
// flow-destroyed event to every subscriber when a flow or its session goes.
// Also the service's protocols (set by the script) and their on/off status.
// REST reads (RestService.h) show the sessions and flows as the sessions and
// flows modules describe them.
//   script: proto NAME HANDLE on|off     adds a protocol to the list
//           proto clear                  empties it
#include "../Families.h"
#include "../RestSupport.h"

#include "qmx/CppXdr.h"
#include "qmx/model/YangUtils.h"
#include "qmx/model/gen/skf.h"
#include "qmx/model/gen/sks.h"

#include <QHostAddress>
#include <QMap>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>

namespace {

// One flow as its creating request described it. A live entry is linked both ways: session names
// the owning session, and that session's flows list holds this flow's handle, so adding or
// removing one must change both places.
struct Flow {
    quint64 session = 0;
    sockaddr_storage local{};
    sockaddr_storage remote{};
    // Kept as a plain number and cast back to qmx_ip_protocol_t when it is encoded for a client or
    // converted for REST.
    quint32 protocol = 0;
    QByteArray attr;  // the encoded record as last set
    // True when the creating request's last value, isFlow, was false.
    bool view = false;
};

// One session and the handles of its flows in creation order. The flows themselves live in the
// flows map, so dropping a session takes a pass over this list, which sessionGone makes.
struct Session {
    // The connection that created the session. closed() matches on it, so a session is dropped
    // with its connection and this pointer does not outlive it.
    QIODevice* owner = nullptr;
    // The encoded qmx_session_attr_t. Keeping bytes rather than the decoded struct means no
    // decoded memory has to be owned here, and the record can be sent back as it is.
    QByteArray attr;
    bool started = false;
    QList<quint64> flows;
};

struct Protocol {
    QByteArray name;
    quint64 handle;
    bool enabled;
};

QMap<quint64, Session> sessions;
QMap<quint64, Flow> flows;
QList<Protocol> protocols;
// One counter serves both sessions and flows, so a handle never names one of each. The first
// session gets 4096, and a flow created next gets 4097. Handles are not reused after a destroy.
quint64 nextHandle = 0x1000;

// The one result for a session, flow or protocol handle that is not in the tables.
const int kUnknown = QMX_ERR_INVALID_HANDLE;

// Reads the request's values in order; false when they do not decode.
bool readRequest(const qmx::RpcMsg& q, const std::function<void(qmx::CppXdr&)>& visit) {
    // A failure part way through leaves the values before it already filled in. That is why
    // callers that decode attribute records release them on the false path too.
    try {
        qmx::CppXdrReader r(QByteArray(reinterpret_cast<const char*>(q.getPayload()), int(q.getLength())), false);
        visit(r);
        return true;
    } catch (const qmx::CppXdr::CppXdrError&) {
        return false;
    }
}

// Walks the value with the destructor visitor to free what decoding allocated inside it. Use it
// only on decoded records, not on structs whose pointers borrow from a QVector or QByteArray.
template <typename T>
void release(T& value) {
    qmx::CppXdrDtor dtor;
    dtor.handle(nullptr, value);
}

// Takes a non-const reference because the same handle() call serves readers, which fill the value,
// and writers, which only read it.
template <typename T>
QByteArray encode(T& value) {
    qmx::CppXdrWriter w;
    w.handle(nullptr, value);
    return w.getOutput();
}

QByteArray encodeHandle(quint64 h) {
    // quint64 and uint64_t can be distinct types of equal size, as on 64-bit Linux, so the handle
    // is copied into the type the other handle reads and writes use.
    uint64_t v = h;
    qmx::CppXdrWriter w;
    w.handle(nullptr, v);
    return w.getOutput();
}

QString addressText(const sockaddr_storage& a) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    QString host;
    if (a.ss_family == AF_INET || a.ss_family == AF_INET6)
        host = QHostAddress(reinterpret_cast<const sockaddr*>(&a)).toString();
    else
        host = QStringLiteral("family %1").arg(a.ss_family);
    // sin_port and sin6_port sit at the same offset, so the IPv4 view reads the port of either
    // family. It is in network order: bytes 0x13 0xc4 become 5060.
    return QStringLiteral("%1 port %2").arg(host).arg(ntohs(v4->sin_port));
}

// Joins the map for the log: two entries give "{a=1, b=2}", and none gives "{}".
QString propertiesText(const qmx_map_t& m) {
    QStringList items;
    for (uint32_t i = 0; i < m.items_count; ++i)
        items << QString::fromUtf8(reinterpret_cast<const char*>(m.items[i].key)) + "=" +
                     QString::fromUtf8(reinterpret_cast<const char*>(m.items[i].value));
    return "{" + items.join(", ") + "}";
}

// Removes the flow and then tells every connection, not just the owner's. It does not touch the
// session's flows list, so callers must already have removed the handle there or taken the whole
// session out.
void flowGone(quint64 handle, ServiceLink& link) {
    flows.remove(handle);
    uint64_t h = handle;
    qmx_event_notification_t n{};
    n.event = QMX_EVENT_FLOW_DESTROYED;
    // The notification only points at the local h, which therefore has to outlive the send loop
    // below.
    n.u.handle = &h;
    int sent = 0;
    for (QIODevice* io : link.connections())
        if (link.sendEvent(io, n)) ++sent;
    link.say(QStringLiteral("flow %1 destroyed, event sent to %2 client(s)").arg(handle).arg(sent));
}

void sessionGone(quint64 handle, ServiceLink& link) {
    // take() removes the session and hands back a copy, so the loop walks a list that nothing else
    // can change while the events go out. Each flow gets its own event, in creation order, before
    // the session's own line is logged.
    const Session s = sessions.take(handle);
    for (quint64 f : s.flows) flowGone(f, link);
    link.say(QStringLiteral("session %1 destroyed").arg(handle));
}

// The handle the request starts with, or false.
bool requestHandle(const qmx::RpcMsg& q, quint64& h) {
    // Only the leading handle is decoded. h is written on success alone, so a failed read leaves
    // the caller's value as it was.
    uint64_t v = 0;
    if (!readRequest(q, [&v](qmx::CppXdr& x) { x.handle(nullptr, v); })) return false;
    h = v;
    return true;
}

// Answers one request. The return value says whether the function id belongs to this family;
// success or failure of the call goes in result, with any reply payload in out. A failed call
// therefore still returns true, with out empty.
bool answer(const qmx::RpcMsg& q, QIODevice* from, ServiceLink& link, int& result, QByteArray& out) {
    const quint16 fid = q.getFunctionId();
    // Ids outside this family leave before result and out are touched.
    if (!((fid >= 0x0401 && fid <= 0x040d) || fid == 0xfd05 || fid == 0xfd06)) return false;
    result = 0;
    out.clear();
    quint64 h = 0;
    switch (fid) {
    case 0x0401: {
        qmx_session_attr_t a{};
        if (!readRequest(q, [&a](qmx::CppXdr& x) { x.handle(nullptr, a); })) {
            release(a);
            result = QMX_ERR_FAILED;
            link.say("session creation that does not decode");
            return true;
        }
        // The handle is drawn only after the request has decoded, so a refused creation uses up no
        // number.
        const quint64 handle = nextHandle++;
        Session s;
        s.owner = from;
        // The record is encoded again for storage, and its properties are logged, before
        // release(a) frees the strings both of them read.
        s.attr = encode(a);
        sessions.insert(handle, s);
        link.say(QStringLiteral("session %1 created, properties %2").arg(handle).arg(propertiesText(a.properties)));
        release(a);
        out = encodeHandle(handle);
        return true;
    }
    // These five calls share one shape: the request starts with a session handle, and the session
    // must exist.
    case 0x0402:
    case 0x0403:
    case 0x0404:
    case 0x0405:
    case 0x040d:
        if (!requestHandle(q, h)) {
            result = QMX_ERR_FAILED;
            return true;
        }
        // This check has to come before each sessions[h] below, because QMap's operator[] inserts
        // a default entry for a missing key and would create a session with no owner.
        if (!sessions.contains(h)) {
            result = kUnknown;
            link.say(QStringLiteral("no session %1").arg(h));
            return true;
        }
        if (fid == 0x0402) {
            sessionGone(h, link);
        } else if (fid == 0x0403 || fid == 0x0404) {
            // Starting or ending only sets the flag. The session and its flows stay until 0x0402
            // or until the owner's connection closes, and repeating the call succeeds again.
            sessions[h].started = fid == 0x0403;
            link.say(QStringLiteral("session %1 %2").arg(h).arg(fid == 0x0403 ? "started" : "ended"));
        } else if (fid == 0x0405) {
            qmx_flow_list_t list{};
            QVector<uint64_t> handles;
            for (quint64 f : sessions[h].flows) handles << f;
            list.handles_count = uint32_t(handles.size());
            // The list borrows the QVector's storage, so it must be encoded while handles is alive
            // and must not be passed to release(). A session without flows gives a count of 0.
            list.handles = handles.data();
            qmx::CppXdrWriter w;
            w.handle(nullptr, list);
            out = w.getOutput();
            link.say(QStringLiteral("session %1 has %2 flow(s)").arg(h).arg(handles.size()));
        } else {
            // The stored bytes are already in wire form and go out without being decoded.
            out = sessions[h].attr;
        }
        return true;
    case 0x040c: {
        qmx_session_attr_t a{};
        uint64_t v = 0;
        if (!readRequest(q, [&](qmx::CppXdr& x) {
                x.handle(nullptr, v);
                x.handle(nullptr, a);
            })) {
            release(a);
            result = QMX_ERR_FAILED;
            return true;
        }
        if (!sessions.contains(v)) {
            result = kUnknown;
        } else {
            // The new record replaces the old one whole; properties missing from the request are
            // not carried over.
            sessions[v].attr = encode(a);
            link.say(QStringLiteral("session %1 properties %2").arg(v).arg(propertiesText(a.properties)));
        }
        release(a);
        return true;
    }
    // Creates a flow or a flow view. The checks run in order: the request decodes, the session
    // exists, the session has room. Only then are a handle drawn and the tables changed, so a
    // refusal leaves no trace in them. Every path out releases the decoded attributes.
    case 0x0406: {
        uint64_t session = 0;
        Flow f;
        qmx_ip_protocol_t protocol{};
        qmx_flow_attr_t a{};
        bool isFlow = false;
        // The order of these reads is the wire order of the request. Moving one would make it take
        // another value's bytes.
        if (!readRequest(q, [&](qmx::CppXdr& x) {
                x.handle(nullptr, session);
                x.handle(nullptr, f.local);
                x.handle(nullptr, f.remote);
                x.handle(nullptr, protocol);
                x.handle(nullptr, a);
                x.handle(nullptr, isFlow);
            })) {
            release(a);
            result = QMX_ERR_FAILED;
            link.say("flow creation that does not decode");
            return true;
        }
        if (!sessions.contains(session)) {
            release(a);
            result = kUnknown;
            link.say(QStringLiteral("no session %1").arg(session));
            return true;
        }
        // The flow list of a session is answered as one counted list, which
        // carries at most 1024 handles.
        if (sessions[session].flows.size() >= int(qmx::CppXdr::MAX_ARRAY)) {
            release(a);
            result = QMX_ERR_NO_RESOURCES;
            link.say(QStringLiteral("session %1 already holds %2 flows").arg(session).arg(sessions[session].flows.size()));
            return true;
        }
        f.session = session;
        f.protocol = protocol;
        f.attr = encode(a);
        f.view = !isFlow;
        const quint64 handle = nextHandle++;
        // Both halves of the link are made together: the flow's entry here and its handle in the
        // session's list on the next line.
        flows.insert(handle, f);
        sessions[session].flows << handle;
        link.say(QStringLiteral("%1 %2 in session %3: %4 -> %5 protocol %6")
                     .arg(isFlow ? "flow" : "flow view")
                     .arg(handle)
                     .arg(session)
                     .arg(addressText(f.local))
                     .arg(addressText(f.remote))
                     .arg(f.protocol));
        release(a);
        out = encodeHandle(handle);
        return true;
    }
    // As with the session calls, these share a leading handle, here a flow's, which must be known
    // before flows[h] is used, since operator[] would insert an empty flow.
    case 0x0407:
    case 0x0408:
    case 0x0409:
    case 0x040b:
        if (!requestHandle(q, h)) {
            result = QMX_ERR_FAILED;
            return true;
        }
        if (!flows.contains(h)) {
            result = kUnknown;
            link.say(QStringLiteral("no flow %1").arg(h));
            return true;
        }
        if (fid == 0x0407) {
            // The session has to be read before flowGone removes the entry. Its list is then
            // cleared of the handle first, so that a later sessionGone does not announce the same
            // flow twice.
            const quint64 session = flows[h].session;
            if (sessions.contains(session)) sessions[session].flows.removeAll(h);
            flowGone(h, link);
        } else if (fid == 0x0408) {
            out = encodeHandle(flows[h].session);
        } else if (fid == 0x0409) {
            Flow& f = flows[h];
            // The writer needs a variable of the enum type to bind to, so the stored number is
            // cast into one. The reply is three values in a row: local address, remote address,
            // protocol.
            auto protocol = static_cast<qmx_ip_protocol_t>(f.protocol);
            qmx::CppXdrWriter w;
            w.handle(nullptr, f.local);
            w.handle(nullptr, f.remote);
            w.handle(nullptr, protocol);
            out = w.getOutput();
        } else {
            out = flows[h].attr;
        }
        return true;
    case 0x040a: {
        qmx_flow_attr_t a{};
        uint64_t v = 0;
        if (!readRequest(q, [&](qmx::CppXdr& x) {
                x.handle(nullptr, v);
                x.handle(nullptr, a);
            })) {
            release(a);
            result = QMX_ERR_FAILED;
            return true;
        }
        if (!flows.contains(v)) {
            result = kUnknown;
        } else {
            // Replaces the whole stored record, as 0x040c does for a session.
            flows[v].attr = encode(a);
            link.say(QStringLiteral("flow %1 status %2 acquisition %3 interval %4 properties %5")
                         .arg(v)
                         .arg(a.status)
                         .arg(a.vm_type)
                         .arg(a.vm_type == QMX_FLOW_STATS_COOKED_RTP ? a.rtp_cooked_interval : 0)
                         .arg(propertiesText(a.properties)));
        }
        release(a);
        return true;
    }
    case 0xfd05: {
        QVector<qmx_proto_t> list;
        // The loop goes by reference so that each name pointer leads into the stored protocol's
        // own buffer. Copies would die at the end of each pass and leave the list pointing at
        // freed text. The list is borrowed, so it is not released after encoding.
        for (Protocol& p : protocols) {
            qmx_proto_t e{};
            e.name = p.name.data();
            e.handle = p.handle;
            e.status = p.enabled ? QMX_PROTO_ENABLED : QMX_PROTO_DISABLED;
            list << e;
        }
        qmx_proto_list_t l{};
        l.protos_count = uint32_t(list.size());
        l.protos = list.data();
        qmx::CppXdrWriter w;
        w.handle(nullptr, l);
        out = w.getOutput();
        link.say(QStringLiteral("%1 protocol(s) listed").arg(list.size()));
        return true;
    }
    case 0xfd06: {
        qmx_proto_set_status_params_t p{};
        if (!readRequest(q, [&p](qmx::CppXdr& x) { x.handle(nullptr, p); })) {
            result = QMX_ERR_FAILED;
            return true;
        }
        // Starts as unknown and turns to 0 on a match. The loop does not stop there, so if the
        // script added the same handle twice, both entries change.
        result = kUnknown;
        for (Protocol& e : protocols)
            if (e.handle == p.handle) {
                e.enabled = p.enable;
                result = 0;
                link.say(QStringLiteral("protocol %1 %2").arg(QString::fromUtf8(e.name)).arg(p.enable ? "on" : "off"));
            }
        if (result) link.say(QStringLiteral("no protocol %1").arg(p.handle));
        return true;
    }
    default:
        return false;
    }
}

// Handles script lines whose first word is "proto" and returns false for others. A malformed proto
// line still returns true, after the usage text is logged, because the word was recognised.
bool script(const QStringList& w, ServiceLink& link) {
    if (w.value(0) != "proto") return false;
    // Tested before the argument count, so "clear" cannot serve as a protocol name: "proto clear 5
    // on" empties the list.
    if (w.value(1) == "clear") {
        protocols.clear();
        return true;
    }
    bool ok = false;
    // Base 0 follows the C prefixes: "0x10" is 16, "010" is 8 and "16" is 16. A missing word reads
    // as empty text and leaves ok false.
    const quint64 handle = w.value(2).toULongLong(&ok, 0);
    // The size test comes first so that w[3] is not indexed on a shorter line.
    if (w.size() != 4 || !ok || (w[3] != "on" && w[3] != "off")) {
        link.say("script: proto NAME HANDLE on|off, or proto clear");
        return true;
    }
    // Appends without looking for an earlier entry with the same name or handle.
    protocols << Protocol{w[1].toUtf8(), handle, w[3] == "on"};
    return true;
}

void closed(QIODevice* io, ServiceLink& link) {
    // The handles are collected first because sessionGone removes entries from sessions, which
    // would invalidate the iterator of a loop still running over it.
    QList<quint64> gone;
    for (auto it = sessions.begin(); it != sessions.end(); ++it)
        if (it->owner == io) gone << it.key();
    for (quint64 h : gone) sessionGone(h, link);
}

// ---- REST reads: what the client made, as the sessions and flows modules show it.

skb::PropertiesGrouping propertiesOf(const qmx_map_t& m) {
    // Keys and values are copied into QStrings, so the result stays valid after the caller
    // releases the record that m came from.
    QList<skb::PropertiesGrouping::Properties::Property> list;
    for (uint32_t i = 0; i < m.items_count; ++i) {
        skb::PropertiesGrouping::Properties::Property p;
        p.setKey(QString::fromUtf8(reinterpret_cast<const char*>(m.items[i].key)));
        p.setValue(QString::fromUtf8(reinterpret_cast<const char*>(m.items[i].value)));
        list << p;
    }
    skb::PropertiesGrouping::Properties props;
    props.setPropertys(list);
    skb::PropertiesGrouping g;
    g.setProperties(props);
    return g;
}

// The stored record decoded again; false when it does not decode.
template <typename T>
bool decoded(const QByteArray& bytes, T& out) {
    // Starts from an empty value, so whatever out held before is overwritten and not freed. On
    // success the caller owns the decoded contents and must release them.
    out = T{};
    try {
        qmx::CppXdrReader r(bytes, false);
        r.handle(nullptr, out);
        return true;
    } catch (const qmx::CppXdr::CppXdrError&) {
        release(out);
        return false;
    }
}

// These texts are used as link targets and must keep the shape that rest() parses, so that
// following a link leads back to the same element.
QString sessionCn(quint64 h) { return QStringLiteral("session-service/sessions/session-element[%1]").arg(h); }
QString flowCn(quint64 h) { return QStringLiteral("session/flows/flow-element[%1]").arg(h); }

// The flow a 5-tuple names: addresses as texts, ports, "tcp" or "udp".
bool flowOfTuple(const QStringList& p, quint64& handle) {
    // Other protocol texts become -1, so they are not looked up as TCP or UDP.
    const int protocol = p.value(4).compare("udp", Qt::CaseInsensitive) == 0   ? IPPROTO_UDP
                         : p.value(4).compare("tcp", Qt::CaseInsensitive) == 0 ? IPPROTO_TCP
                                                                               : -1;
    // The map is ordered by handle, so if two flows share a tuple the lower handle, the one
    // created earlier, is returned.
    for (auto it = flows.cbegin(); it != flows.cend(); ++it) {
        const Flow& f = it.value();
        if (int(f.protocol) != protocol) continue;
        // Addresses are compared in parsed form, so different spellings of one IPv6 address match,
        // such as "2001:db8::1" and "2001:DB8:0:0:0:0:0:1". The caller must have checked the
        // number of parameters, as p is indexed directly.
        if (QHostAddress(reinterpret_cast<const sockaddr*>(&f.local)) != QHostAddress(p[0]) ||
            QHostAddress(reinterpret_cast<const sockaddr*>(&f.remote)) != QHostAddress(p[2]))
            continue;
        if (qmx::yangutils::netaddrToYangIpPort(f.local) != p[1].toUInt() ||
            qmx::yangutils::netaddrToYangIpPort(f.remote) != p[3].toUInt())
            continue;
        handle = it.key();
        return true;
    }
    return false;
}

// Shows the flow from the client's side: local is the source and remote the destination.
// Attributes are given as a link, not embedded.
skf::FlowListGrouping::FlowElement flowElement(quint64 h, const Flow& f) {
    using qmx::yangutils::netaddrToYangIpAddress;
    using qmx::yangutils::netaddrToYangIpPort;
    skf::FlowListGrouping::FlowElement e;
    skb::FlowDescriptorGrouping& d = e.getFlowDescriptorGrouping();
    d.setSourceIp(netaddrToYangIpAddress(f.local));
    d.setDestinationIp(netaddrToYangIpAddress(f.remote));
    d.setSourcePort(netaddrToYangIpPort(f.local));
    d.setDestinationPort(netaddrToYangIpPort(f.remote));
    skb::IpProtocol protocol = skb::UDP;
    // A protocol with no YANG counterpart leaves the field unset; the UDP above is only a starting
    // value for the conversion.
    if (qmx::yangutils::qmxIpProtocolToYangIpProtocol(qmx_ip_protocol_t(f.protocol), protocol))
        d.setIpProtocol(protocol);
    e.setFlowAttributesLink(rest::link(flowCn(h) + "/flow-attributes"));
    e.getSessionIdGrouping().setSessionId(f.session);
    e.getFlowIdGrouping().setFlowId(h);
    return e;
}

// Serves reads by path shape. The return value says whether the path is one of this family's, and
// found whether the element exists, so an unknown handle under a known path gives true with found
// false.
bool rest(const qmx::CommonName& cn, ServiceLink& link, QByteArray& out, bool& found) {
    quint64 h = 0;
    found = true;
    if (rest::shaped(cn, {"session-service", "sessions"})) {
        sks::Sessions all;
        QList<qmx::YangLink> links;
        for (auto it = sessions.cbegin(); it != sessions.cend(); ++it) links << rest::link(sessionCn(it.key()));
        all.setSessionElementLinks(links);
        out = rest::binaryOf(all);
        return true;
    }
    if (rest::shaped(cn, {"session", "flows"})) {
        skf::Flows all;
        QList<qmx::YangLink> links;
        for (auto it = flows.cbegin(); it != flows.cend(); ++it) links << rest::link(flowCn(it.key()));
        all.getFlowListGrouping().setFlowElementLinks(links);
        out = rest::binaryOf(all);
        return true;
    }
    // Three segments name the session itself and a fourth one of its parts. Only the first three
    // are matched here; the fourth is told apart below.
    if (cn.size() >= 3 && cn.size() <= 4 && rest::shaped(cn.mid(0, 3), {"session-service", "sessions", "session-element"})) {
        // The number must parse before h is looked up, and the lookup must succeed before
        // sessions[h], which would otherwise insert an entry during a read.
        found = rest::number(cn, 2, h) && sessions.contains(h);
        if (!found) return true;
        const Session& s = sessions[h];
        if (cn.size() == 3) {
            sks::Sessions::SessionElement e;
            e.getClientIdGrouping().setClientId(s.owner ? link.client(s.owner).sessionId : 0);
            e.getSessionIdGrouping().setSessionId(h);
            e.getSessionDescriptorGrouping().setSessionAttributesLink(rest::link(sessionCn(h) + "/session-attributes"));
            e.getSessionDescriptorGrouping().setFlowsLink(rest::link(sessionCn(h) + "/flows"));
            out = rest::binaryOf(e);
        } else if (cn.at(3).getName() == QLatin1String("session-attributes")) {
            qmx_session_attr_t a{};
            sks::SessionDescriptorGrouping::SessionAttributes attrs;
            // If the stored record does not decode, the answer is still sent, with its properties
            // left at their default.
            if (decoded(s.attr, a)) attrs.getPropertiesGrouping() = propertiesOf(a.properties);
            release(a);
            out = rest::binaryOf(attrs);
        } else if (cn.at(3).getName() == QLatin1String("flows")) {
            sks::SessionDescriptorGrouping::Flows list;
            QList<sks::SessionDescriptorGrouping::Flows::FlowElement> entries;
            for (quint64 f : s.flows) {
                sks::SessionDescriptorGrouping::Flows::FlowElement e;
                e.getFlowIdGrouping().setFlowId(f);
                entries << e;
            }
            list.setFlowElements(entries);
            out = rest::binaryOf(list);
        } else {
            found = false;
        }
        return true;
    }
    if (cn.size() >= 3 && cn.size() <= 4 && rest::shaped(cn.mid(0, 3), {"session", "flows", "flow-element"})) {
        const QStringList& p = cn.at(2).params;
        // Five parameters are read as a tuple of local address, local port, remote address, remote
        // port and protocol; any other count is read as a handle, as in flow-element[4097]. Either
        // way h ends up as a key of flows.
        found = p.size() == 5 ? flowOfTuple(p, h) : rest::number(cn, 2, h) && flows.contains(h);
        if (!found) return true;
        const Flow& f = flows[h];
        if (cn.size() == 3) {
            out = rest::binaryOf(flowElement(h, f));
        } else if (cn.at(3).getName() == QLatin1String("flow-attributes")) {
            qmx_flow_attr_t a{};
            skf::FlowListGrouping::FlowElement::FlowAttributes attrs;
            if (decoded(f.attr, a)) {
                // Follows the same rule as the log line of 0x040a: the interval counts only for
                // cooked RTP and is otherwise given as 0.
                attrs.setMinimumMonInterval(a.vm_type == QMX_FLOW_STATS_COOKED_RTP ? a.rtp_cooked_interval : 0);
                attrs.getPropertiesGrouping() = propertiesOf(a.properties);
            }
            release(a);
            // Set outside the decoding branch, so metadata is shown even when the attributes do
            // not decode.
            attrs.getMetadataGrouping() = flowMetadata(h);
            out = rest::binaryOf(attrs);
        } else {
            found = false;
        }
        return true;
    }
    return false;
}

// Constructed during static initialisation, this hands the family's name and its four entry points
// over by position, so their order here matters.
FamilyRegistrar registrar({"session", answer, script, closed, rest});

}  // namespace

// Sits outside the unnamed namespace so that other source files can look up a flow without
// reaching the map. It copies the facts out, and on false leaves them untouched.
bool findFlow(quint64 handle, FlowFacts& facts) {
    if (!flows.contains(handle)) return false;
    const Flow& f = flows[handle];
    facts.session = f.session;
    facts.local = f.local;
    facts.remote = f.remote;
    facts.protocol = f.protocol;
    return true;
}
