// Neighbours, locations and registration between the service's clients.
// Script lines:
//   nghbr add ID NETIF CHASSIS [IPV4]    a neighbour arrives (QMX_EVENT_NGHBR_ARRIVED)
//   nghbr change ID CHASSIS              its chassis name changes (QMX_EVENT_NGHBR_CHANGED)
//   nghbr remove ID                      it departs (QMX_EVENT_NGHBR_DEPARTED)
//   location add ID NETIF TEXT...        a location is learnt (QMX_EVENT_LOCATION_CHANGED)
//   location civic ID CC / location geo ID LAT LON   its optional records
//   location best ID                     the best location (QMX_EVENT_BEST_LOCATION_CHANGED)
//   reg types INDEX TYPE...              the connection (0 = the first to connect) serves
//                                        only these
// Registration: a request goes, as QMX_EVENT_SR_REG_REQUEST, to a connection
// that subscribed to it and serves the type (another one first), under a handle of the
// service's own; responses, cancellations and closes travel back and forth, and
// the peer of a connection that goes away hears of it.
#include "../Families.h"

#include "qmx/CppXdr.h"

#include <QHostAddress>
#include <QMap>
#include <QTcpSocket>
#include <QUuid>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The literal "(null)" stands in for a missing string, so optional names that were never set can
// go straight into log lines.
QString text(const unsigned char* s) { return s ? QString::fromUtf8(reinterpret_cast<const char*>(s)) : "(null)"; }
// The copy comes from strdup and belongs to the record it is put in, so it can be replaced with
// free, as the chassis name change does, or go with the whole record through release.
unsigned char* dup(const QString& s) { return reinterpret_cast<unsigned char*>(::strdup(s.toUtf8().constData())); }

// Runs the XDR destructor over the members and then zeroes the value, so no stale pointers or
// counts stay behind. The struct itself is not freed: a record that came from calloc needs its own
// free afterwards, while one on the stack needs nothing more.
template <typename T>
void release(T& value) {
    qmx::CppXdrDtor dtor;
    dtor.handle(nullptr, value);
    std::memset(static_cast<void*>(&value), 0, sizeof(T));
}

// On success the caller owns what the reader allocated and must release it or hand it on. On
// failure the value has already been released and zeroed, so callers simply return.
template <typename T>
bool decode(const qmx::RpcMsg& q, T& out) {
    // Zeroing comes before reading because a message can break off halfway: release then finds
    // null pointers for the members that were never reached, not stack garbage.
    std::memset(static_cast<void*>(&out), 0, sizeof(T));
    try {
        qmx::CppXdrReader reader(QByteArray(reinterpret_cast<const char*>(q.getPayload()), int(q.getLength())), false);
        reader.handle(nullptr, out);
        return true;
    } catch (const qmx::CppXdr::CppXdrError&) {
        release(out);
        return false;
    }
}

template <typename T>
QByteArray encode(const T& value) {
    // The writer goes through the same kind of handle call as the reader, which takes a mutable
    // reference, hence the const_cast.
    qmx::CppXdrWriter w;
    w.handle(nullptr, const_cast<T&>(value));
    return w.getOutput();
}

// Deep copy by way of XDR: the source is encoded and decoded again, so the copy has strings and
// nested records of its own and both sides can be released independently. The target is zeroed
// without being released, so it must not own anything on entry.
template <typename T>
void copyInto(const T& from, T& to) {
    std::memset(static_cast<void*>(&to), 0, sizeof(T));
    qmx::CppXdrReader reader(encode(from), false);
    reader.handle(nullptr, to);
}

// A counted list of records copied from a map's values.
template <typename Item>
Item* copyArray(const QList<Item*>& items) {
    // An empty list becomes a null pointer, which goes with the count of zero its callers set.
    if (items.isEmpty()) return nullptr;
    // One calloc block holds all the records side by side, as the list types expect; it becomes
    // part of the list it is assigned to and is given up with that list.
    auto* array = static_cast<Item*>(std::calloc(size_t(items.size()), sizeof(Item)));
    for (int i = 0; i < items.size(); ++i) copyInto(*items[i], array[i]);
    return array;
}

// Formats for the log only. A zeroed address falls through to the last line and reads "family 0";
// an IPv6 address is put in brackets so that its colons stay apart from the port, as in [::1]:443.
QString address(const qmx_netaddr_t& a) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        return QStringLiteral("%1:%2").arg(buf).arg(ntohs(in->sin_port));
    }
    if (a.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in->sin6_addr, buf, sizeof buf);
        return QStringLiteral("[%1]:%2").arg(buf).arg(ntohs(in->sin6_port));
    }
    return QStringLiteral("family %1").arg(a.ss_family);
}

// The service's own handle is not here because it is the key in State::sessions. The client's
// number is kept beside the connection because clients choose their numbers themselves and two of
// them may pick the same one. Both pointers are the same when a connection serves its own request.
struct Session {  // one registration request between two connections
    QIODevice* client = nullptr;
    quint64 clientHandle = 0;
    QIODevice* server = nullptr;
};

// The record maps own their calloc blocks, so replacing or removing an entry means release and
// then free. The QIODevice pointers are only borrowed as keys and must be dropped in closed when
// the connection goes.
struct State {
    QMap<int, qmx_nghbr_t*> nghbrs;
    QMap<int, qmx_location_t*> locations;
    // An ID rather than a pointer, so adding the same location again replaces the record without
    // leaving this dangling.
    int best = -1;
    qmx_endpoint_info_t endpoint{};
    QMap<QIODevice*, QString> uuids;
    QMap<QIODevice*, QStringList> servedTypes;  // absent: every type
    QMap<quint64, Session> sessions;            // by the service's handle
    // Must stay above zero, because sessionOfClient returns 0 for "not found".
    quint64 nextHandle = 1000;
};

// One state for the whole process, built on the first call, so it does not depend on the order in
// which static objects are set up.
State& state() {
    static State s;
    return s;
}

// Makes the identifier on first use and returns the same one until closed drops it, so a peer sees
// one UUID for a connection across requests, responses and the final loss event.
QString uuidOf(QIODevice* io) {
    QString& u = state().uuids[io];
    if (u.isEmpty()) u = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return u;
}

void toAll(ServiceLink& link, qmx_event_notification_t& n) {
    int sent = 0;
    for (QIODevice* io : link.connections())
        if (link.sendEvent(io, n)) ++sent;
    link.say(QStringLiteral("event %1 sent to %2 client(s)").arg(qmx::strevent(n.event)).arg(sent));
}

// The notification only borrows the record, so it is not released here; the caller must keep the
// record alive until this returns.
void nghbrEvent(ServiceLink& link, qmx_event_t event, qmx_nghbr_t* nghbr) {
    qmx_event_notification_t n{};
    n.event = event;
    n.u.nghbr = nghbr;
    toAll(link, n);
}

// Returns false for a line that is too short or names an unknown ID in change or remove, which
// passes the words on to the next parser in script.
bool nghbrScript(const QStringList& w, ServiceLink& link) {
    State& st = state();
    if (w[0] == "nghbr" && w.size() >= 5 && w[1] == "add") {
        const int id = w[2].toInt();
        auto* n = static_cast<qmx_nghbr_t*>(std::calloc(1, sizeof(qmx_nghbr_t)));
        n->change_mask = 0;
        n->netif_id = w[3].toULongLong();
        n->chassis_name = dup(w[4]);
        n->local_if_name = dup(QStringLiteral("eth%1").arg(n->netif_id));
        n->mtu = 1500;
        n->physical_addr.hw_family = QMX_PHYSADDR_MAC6;
        // The last byte is the low eight bits of the ID: neighbour 5 gets 02:00:5e:10:00:05.
        const unsigned char mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, static_cast<unsigned char>(id)};
        std::memcpy(n->physical_addr.addr.mac6, mac, 6);
        auto* in = reinterpret_cast<sockaddr_in*>(&n->net_addr);
        in->sin_family = AF_INET;
        // Without an IPV4 word the address is derived from the ID, so neighbour 7 gets 192.0.2.7.
        // The port stays zero from calloc.
        inet_pton(AF_INET, qPrintable(w.value(5, QStringLiteral("192.0.2.%1").arg(id))), &in->sin_addr);
        // Adding an ID again replaces the neighbour; the old record has to be freed before the map
        // slot is overwritten, and clients get another arrival event, not a change.
        if (st.nghbrs.contains(id)) {
            release(*st.nghbrs[id]);
            std::free(st.nghbrs[id]);
        }
        st.nghbrs[id] = n;
        link.say(QStringLiteral("neighbour %1 %2 on interface %3 arrived").arg(id).arg(w[4]).arg(n->netif_id));
        nghbrEvent(link, QMX_EVENT_NGHBR_ARRIVED, n);
        return true;
    }
    if (w[0] == "nghbr" && w.size() >= 4 && w[1] == "change" && st.nghbrs.contains(w[2].toInt())) {
        qmx_nghbr_t* n = st.nghbrs[w[2].toInt()];
        std::free(n->chassis_name);
        n->chassis_name = dup(w[3]);
        // The mask is set only while the change event goes out and is cleared right after, so
        // neighbour lists asked for later carry 0.
        n->change_mask = 0x1;
        link.say(QStringLiteral("neighbour %1 changed its chassis name to %2").arg(w[2], w[3]));
        nghbrEvent(link, QMX_EVENT_NGHBR_CHANGED, n);
        n->change_mask = 0;
        return true;
    }
    if (w[0] == "nghbr" && w.size() >= 3 && w[1] == "remove" && st.nghbrs.contains(w[2].toInt())) {
        // The record leaves the map first but is freed only after the event, which still points at
        // it.
        qmx_nghbr_t* n = st.nghbrs.take(w[2].toInt());
        link.say(QStringLiteral("neighbour %1 %2 departed").arg(w[2], text(n->chassis_name)));
        nghbrEvent(link, QMX_EVENT_NGHBR_DEPARTED, n);
        release(*n);
        std::free(n);
        return true;
    }
    return false;
}

// As in nghbrScript, false means the line was not taken. An add builds a fresh record, so adding
// an ID again also drops its civic and geospatial parts.
bool locationScript(const QStringList& w, ServiceLink& link) {
    State& st = state();
    if (w[0] != "location" || w.size() < 3) return false;
    const int id = w[2].toInt();
    if (w[1] == "add" && w.size() >= 5) {
        auto* l = static_cast<qmx_location_t*>(std::calloc(1, sizeof(qmx_location_t)));
        l->netif_id = w[3].toULongLong();
        l->timestamp = 1700000000;
        // The script line arrives split into words, so the rest of them are joined again to allow
        // spaces in the text.
        l->string = dup(w.mid(4).join(' '));
        if (st.locations.contains(id)) {
            release(*st.locations[id]);
            std::free(st.locations[id]);
        }
        st.locations[id] = l;
        link.say(QStringLiteral("location %1: %2").arg(id).arg(text(l->string)));
        qmx_event_notification_t n{};
        n.event = QMX_EVENT_LOCATION_CHANGED;
        n.u.loc = l;
        toAll(link, n);
        return true;
    }
    // From here on the commands work on an existing location only.
    if (!st.locations.contains(id)) return false;
    qmx_location_t* l = st.locations[id];
    if (w[1] == "civic" && w.size() >= 4) {
        // A null pointer means the location has no civic record; it is made on first use and later
        // civic lines overwrite it. No event is sent for this, so clients see it in the next list
        // or best-location answer.
        if (!l->civic) l->civic = static_cast<qmx_loc_civic_t*>(std::calloc(1, sizeof(qmx_loc_civic_t)));
        const QByteArray cc = w[3].toLatin1();
        // Exactly two characters are stored and there is no terminator: "USA" becomes U and S,
        // while "D" becomes D and a zero byte.
        l->civic->country_code[0] = cc.size() > 0 ? cc[0] : '\0';
        l->civic->country_code[1] = cc.size() > 1 ? cc[1] : '\0';
        link.say(QStringLiteral("location %1 in country %2").arg(id).arg(w[3]));
        return true;
    }
    if (w[1] == "geo" && w.size() >= 5) {
        if (!l->geospatial)
            l->geospatial = static_cast<qmx_loc_geospatial_t*>(std::calloc(1, sizeof(qmx_loc_geospatial_t)));
        l->geospatial->latitude = w[3].toDouble();
        l->geospatial->longitude = w[4].toDouble();
        link.say(QStringLiteral("location %1 at %2 %3").arg(id).arg(w[3], w[4]));
        return true;
    }
    if (w[1] == "best") {
        // The ID was checked above, so the best location names an existing record when it is set.
        st.best = id;
        link.say(QStringLiteral("best location %1: %2").arg(id).arg(text(l->string)));
        qmx_event_notification_t n{};
        n.event = QMX_EVENT_BEST_LOCATION_CHANGED;
        n.u.loc = l;
        toAll(link, n);
        return true;
    }
    return false;
}

// The index counts connections as they stand when the line runs, but the types are stored under
// the connection itself, so a later disconnect does not shift them to another client. A bad index
// still returns true, since the line was recognised.
bool regScript(const QStringList& w, ServiceLink& link) {
    if (w[0] != "reg" || w.size() < 3 || w[1] != "types") return false;
    const QList<QIODevice*> conns = link.connections();
    const int index = w[2].toInt();
    if (index < 0 || index >= conns.size()) {
        link.say(QStringLiteral("no connection %1").arg(index));
        return true;
    }
    // With no types after the index an empty list is stored, and the connection then serves
    // nothing; that differs from having no entry, which means every type.
    state().servedTypes[conns[index]] = w.mid(3);
    link.say(QStringLiteral("connection %1 serves %2").arg(index).arg(w.mid(3).join(' ')));
    return true;
}

// The first parser that recognises the line ends the chain. The word list must not be empty,
// because each parser looks at its first word.
bool script(const QStringList& w, ServiceLink& link) {
    return nghbrScript(w, link) || locationScript(w, link) || regScript(w, link);
}

// Returns deep copies in ascending ID order, which the caller must release. The separate flag
// leaves interface 0 usable as a real filter value.
qmx_nghbr_list_t nghbrList(bool byIf, quint64 netif) {
    QList<qmx_nghbr_t*> items;
    for (qmx_nghbr_t* n : state().nghbrs)
        if (!byIf || n->netif_id == netif) items << n;
    qmx_nghbr_list_t list{};
    list.nghbrs_count = uint32_t(items.size());
    list.nghbrs = copyArray(items);
    return list;
}

// The count and the array come from the same map with nothing changed in between, so they agree.
// The caller releases the list.
qmx_location_list_t locationList() {
    qmx_location_list_t list{};
    list.locs_count = uint32_t(state().locations.size());
    list.locs = copyArray(state().locations.values());
    return list;
}

void sayBytesOf(ServiceLink& link, const char* what, const qmx_buff_val_t& data) {
    link.say(QStringLiteral("%1 application data %2 bytes").arg(what).arg(data.len));
}

// A null target counts as not sent. The outcome is logged and returned, but an undelivered event
// does not undo what the caller has done to the session.
bool sendTo(ServiceLink& link, QIODevice* to, qmx_event_notification_t& n) {
    const bool sent = to && link.sendEvent(to, n);
    link.say(QStringLiteral("event %1 %2").arg(qmx::strevent(n.event), sent ? "forwarded" : "not subscribed, dropped"));
    return sent;
}

// The handle must be the number the receiver knows: the service's handle when the server is told,
// the client's own when the client is told. The peer is the side that went away.
void connectionLost(ServiceLink& link, QIODevice* to, qmx_event_t event, quint64 handle, QIODevice* peer) {
    qmx_reg_connection_event_t ev{};
    ev.attr.request_handle = handle;
    ev.attr.peer_uuid = dup(uuidOf(peer));
    qmx_event_notification_t n{};
    n.event = event;
    n.u.sr_connection_lost = &ev;
    sendTo(link, to, n);
    release(ev);
}

// Finds the session of the request handle that this connection, as client, sent.
quint64 sessionOfClient(QIODevice* io, quint64 clientHandle) {
    // Both the connection and the number must match, since numbers are unique only per client at
    // best. If one client reused a number, the oldest session wins, because the map is walked in
    // ascending order of service handles.
    for (auto it = state().sessions.cbegin(); it != state().sessions.cend(); ++it)
        if (it->client == io && it->clientHandle == clientHandle) return it.key();
    return 0;
}

// Picks a server, records the session, and turns the request into an event carrying the service's
// handle. The sender gets QMX_OK once the request is passed on; the server's answer comes later as
// an event through regRespond.
int regRequest(const qmx::RpcMsg& q, QIODevice* from, ServiceLink& link) {
    State& st = state();
    qmx_reg_request_attr_impl_t req{};
    if (!decode(q, req)) {
        link.say("registration request that does not decode");
        return QMX_ERR_FAILED;
    }
    const QString type = text(req.attr.service_type);
    link.say(QStringLiteral("registration request %1 for %2 to %3, neighbours %4, locations %5")
                 .arg(req.request_handle)
                 .arg(type, address(req.attr.dest))
                 .arg(req.attr.send_neighbors ? "yes" : "no", req.attr.send_locations ? "yes" : "no"));
    sayBytesOf(link, "request", req.attr.app_data);
    // Another connection first; the sender itself when it is the only one.
    QIODevice* server = nullptr;
    // The sender is remembered only as a fallback and the search goes on past it; the first other
    // match replaces it and ends the loop. With the sender first and a matching second connection,
    // the second one is chosen.
    for (QIODevice* io : link.connections()) {
        if (!isSubscribed(link.client(io), QMX_EVENT_SR_REG_REQUEST)) continue;
        if (st.servedTypes.contains(io) && !st.servedTypes[io].contains(type)) continue;
        if (io == from && server) continue;
        server = io;
        if (io != from) break;
    }
    if (!server) {
        link.say(QStringLiteral("no connection serves %1").arg(type));
        release(req);
        return QMX_ERR_FAILED;
    }
    // Clients may use equal numbers, so the server gets a unique one: request 1 from two clients
    // becomes, say, 1000 and 1001.
    const quint64 handle = st.nextHandle++;
    // The session is stored before the event goes out, so the handle is already known when the
    // server answers.
    st.sessions[handle] = Session{from, req.request_handle, server};
    qmx_reg_request_event_t ev{};
    ev.attr.client_uuid = dup(uuidOf(from));
    ev.attr.service_type = dup(type);
    // The neighbour and location lists are filled only if the client asked for them, and they are
    // copies, so releasing the event leaves the stored records alone.
    if (req.attr.send_neighbors) ev.attr.neighbors = nghbrList(false, 0);
    if (req.attr.send_locations) ev.attr.locations = locationList();
    ev.attr.app_data = req.attr.app_data;
    // The application data has moved to the event by plain struct copy. Clearing the source leaves
    // one owner; otherwise both releases at the end would free the same buffer.
    req.attr.app_data = qmx_buff_val_t{};
    ev.attr.request_handle = handle;
    // Only a TCP connection has an address to give; for other devices it stays zeroed. Qt returns
    // the port and the IPv4 address in host order, hence the conversions.
    if (auto* t = qobject_cast<QTcpSocket*>(from)) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ev.attr.client_address);
        in->sin_family = AF_INET;
        in->sin_port = htons(t->peerPort());
        in->sin_addr.s_addr = htonl(t->peerAddress().toIPv4Address());
    }
    qmx_event_notification_t n{};
    n.event = QMX_EVENT_SR_REG_REQUEST;
    n.u.sr_request = &ev;
    link.say(QStringLiteral("request %1 of the client is %2 at the server").arg(req.request_handle).arg(handle));
    sendTo(link, server, n);
    release(ev);
    release(req);
    return QMX_OK;
}

// The server answers under the service's handle, and the client is told under its own number. The
// session is only read here, so a server may send several responses to one request.
int regRespond(const qmx::RpcMsg& q, QIODevice* from, ServiceLink& link) {
    State& st = state();
    qmx_reg_response_attr_t resp{};
    if (!decode(q, resp)) {
        link.say("registration response that does not decode");
        return QMX_ERR_FAILED;
    }
    QStringList redirects;
    for (uint32_t i = 0; i < resp.redirects.addrs_count; ++i) redirects << address(resp.redirects.addrs[i]);
    link.say(QStringLiteral("registration response %1 type %2 redirects [%3]")
                 .arg(resp.request_handle)
                 .arg(uint32_t(resp.type))
                 .arg(redirects.join(' ')));
    sayBytesOf(link, "response", resp.app_data);
    // Only the connection the request was sent to may answer it. The contains test must come
    // first, because operator[] on the map would insert an empty session for an unknown handle.
    if (!st.sessions.contains(resp.request_handle) || st.sessions[resp.request_handle].server != from) {
        link.say(QStringLiteral("no request %1 at this connection").arg(resp.request_handle));
        release(resp);
        return QMX_ERR_INVALID_PARAMETER;
    }
    const Session s = st.sessions[resp.request_handle];
    // The pair stays known after a termination: only a cancellation, a close or
    // a lost connection ends it, and the peer hears of the last two.
    const bool terminate = resp.type == QMX_REG_TERMINATE;
    qmx_reg_response_event_t ev{};
    // Translates back: what the server calls 1000 may be 1 to the client.
    ev.attr.request_handle = s.clientHandle;
    ev.attr.type = resp.type;
    ev.attr.redirects = resp.redirects;
    ev.attr.app_data = resp.app_data;
    // The redirects and application data now belong to the event; the response gives them up so
    // that the two releases below do not free them twice.
    resp.redirects = qmx_netaddr_list_t{};
    resp.app_data = qmx_buff_val_t{};
    ev.attr.server_uuid = dup(uuidOf(from));
    qmx_event_notification_t n{};
    n.event = terminate ? QMX_EVENT_SR_REG_TERMINATION : QMX_EVENT_SR_REG_RESPONSE;
    n.u.sr_response = &ev;
    sendTo(link, s.client, n);
    release(ev);
    release(resp);
    return QMX_OK;
}

// Translates the other way from regRespond: the client names its own number and the server hears
// the service's handle.
int regCancel(const qmx::RpcMsg& q, QIODevice* from, ServiceLink& link) {
    qmx_reg_cancel_attr_t c{};
    if (!decode(q, c)) {
        link.say("registration cancellation that does not decode");
        return QMX_ERR_FAILED;
    }
    link.say(QStringLiteral("registration cancellation %1").arg(c.request_handle));
    sayBytesOf(link, "cancellation", c.app_data);
    const quint64 handle = sessionOfClient(from, c.request_handle);
    if (!handle) {
        link.say(QStringLiteral("no request %1 from this connection").arg(c.request_handle));
        release(c);
        return QMX_ERR_INVALID_PARAMETER;
    }
    // Taking the session out ends the pair, so a response the server sends afterwards is turned
    // down as unknown.
    const Session s = state().sessions.take(handle);
    qmx_reg_cancel_event_t ev{};
    ev.attr.request_handle = handle;
    ev.attr.app_data = c.app_data;
    // Ownership of the data passes to the event, as in regRequest.
    c.app_data = qmx_buff_val_t{};
    ev.attr.client_uuid = dup(uuidOf(from));
    qmx_event_notification_t n{};
    n.event = QMX_EVENT_SR_REG_CANCELLATION;
    n.u.sr_cancel = &ev;
    sendTo(link, s.server, n);
    release(ev);
    release(c);
    return QMX_OK;
}

// Serves both sides. A close ends the session and tells the peer through a connection-lost event.
// The decoded value is a plain integer, so there is nothing to release on any path.
int regClose(const qmx::RpcMsg& q, QIODevice* from, ServiceLink& link, bool asClient) {
    uint64_t handle = 0;
    if (!decode(q, handle)) {
        link.say("registration close that does not decode");
        return QMX_ERR_FAILED;
    }
    link.say(QStringLiteral("registration %1 close %2").arg(asClient ? "client" : "server").arg(handle));
    // A client sends its own number, which has to be looked up; a server already holds the
    // service's handle, which is the map key.
    const quint64 key = asClient ? sessionOfClient(from, handle) : handle;
    // The lookup has already tied a client's number to its connection, so only the server side
    // needs the ownership test here.
    if (!key || !state().sessions.contains(key) || (!asClient && state().sessions[key].server != from)) {
        link.say(QStringLiteral("no request %1 at this connection").arg(handle));
        return QMX_ERR_INVALID_PARAMETER;
    }
    const Session s = state().sessions.take(key);
    // For client number 1 under service handle 1000, a close by the client tells the server about
    // 1000, and a close by the server tells the client about 1.
    if (asClient) connectionLost(link, s.server, QMX_EVENT_SR_CLIENT_CONNECTION_LOST, key, from);
    else connectionLost(link, s.client, QMX_EVENT_SR_SERVER_CONNECTION_LOST, s.clientHandle, from);
    return QMX_OK;
}

// The return value says whether the function ID belongs here, not whether the call worked: a
// message that does not decode still returns true, with the error in result. The body stays empty
// unless a case encodes one.
bool answer(const qmx::RpcMsg& q, QIODevice* from, ServiceLink& link, int& result, QByteArray& out) {
    State& st = state();
    result = QMX_OK;
    out.clear();
    switch (q.getFunctionId()) {
    case 0x0101:
    case 0x0102: {
        uint64_t netif = 0;
        const bool byIf = q.getFunctionId() == 0x0102;
        // Only the per-interface variant carries an argument to decode.
        if (byIf && !decode(q, netif)) {
            result = QMX_ERR_FAILED;
            return true;
        }
        qmx_nghbr_list_t list = nghbrList(byIf, netif);
        link.say(QStringLiteral("neighbours asked%1: %2").arg(byIf ? QStringLiteral(" on interface %1").arg(netif) : "")
                     .arg(list.nghbrs_count));
        out = encode(list);
        // The list holds copies made for this answer, and encode has already written them to the
        // reply.
        release(list);
        return true;
    }
    case 0x0103:
        out = encode(st.endpoint);
        link.say(QStringLiteral("endpoint information asked: %1").arg(text(st.endpoint.chassis_name)));
        return true;
    case 0x0104: {
        qmx_endpoint_info_t e{};
        if (!decode(q, e)) {
            result = QMX_ERR_FAILED;
            link.say("endpoint information that does not decode");
            return true;
        }
        // The old information is freed first, then the decoded struct is taken over by plain
        // assignment. The local must therefore not be released: its pointers now belong to the
        // state, and the log line below merely reads them.
        release(st.endpoint);
        st.endpoint = e;
        link.say(QStringLiteral("endpoint information: chassis_name %1 model_name %2 sw_rev %3 sysname %4")
                     .arg(text(e.chassis_name), text(e.device_info.model_name), text(e.device_info.sw_rev),
                          text(e.device_info.sysname)));
        return true;
    }
    case 0x0105: {
        qmx_app_info_impl_t a{};
        if (!decode(q, a)) {
            result = QMX_ERR_FAILED;
            link.say("application information that does not decode");
            return true;
        }
        QStringList subs;
        for (uint32_t i = 0; i < a.sub_apps.sub_apps_count; ++i) {
            const qmx_sub_app_t& s = a.sub_apps.sub_apps[i];
            subs << QStringLiteral("type %1 unknown %2 tagged %3 vlan %4 priority %5 dscp %6")
                        .arg(s.app_type)
                        .arg(s.unknown_flag)
                        .arg(s.tagged_flag)
                        .arg(s.vlan_id)
                        .arg(s.l2_priority)
                        .arg(s.dscp);
        }
        link.say(QStringLiteral("application information %1: %2").arg(text(a.app_name), subs.join("; ")));
        release(a);
        return true;
    }
    case 0x0108: {
        qmx_nghbr_snmp_info_t s{};
        if (!decode(q, s)) {
            result = QMX_ERR_FAILED;
            link.say("SNMP information that does not decode");
            return true;
        }
        QStringList oid, addrs;
        for (uint32_t i = 0; i < s.sysObjectId.subs_count; ++i) oid << QString::number(s.sysObjectId.subs[i]);
        for (uint32_t i = 0; i < s.addresses.addrs_count; ++i) addrs << address(s.addresses.addrs[i]);
        link.say(QStringLiteral("SNMP information: sysObjectId %1 addresses [%2]").arg(oid.join('.'), addrs.join(' ')));
        release(s);
        return true;
    }
    case 0x0201: {
        qmx_location_list_t list = locationList();
        link.say(QStringLiteral("locations asked: %1").arg(list.locs_count));
        out = encode(list);
        release(list);
        return true;
    }
    case 0x0202:
        // Until a best location is set the reply is an empty body with QMX_OK. The contains test
        // also keeps operator[] from inserting a null record.
        if (st.locations.contains(st.best)) out = encode(*st.locations[st.best]);
        link.say(QStringLiteral("best location asked: %1").arg(st.locations.contains(st.best) ? st.best : -1));
        return true;
    case 0x0801:
        result = regRequest(q, from, link);
        return true;
    case 0x0802:
        result = regCancel(q, from, link);
        return true;
    case 0x0803:
        result = regClose(q, from, link, true);
        return true;
    case 0x0804:
        result = regRespond(q, from, link);
        return true;
    case 0x0805:
        result = regClose(q, from, link, false);
        return true;
    default:
        return false;
    }
}

// The application-specific TLVs the clients set, served back on request.
qmx_app_spec_tlv_list_t& storedTlvs() {
    // One list for the whole process, whichever connection set it; it starts zeroed, so asking
    // before any set returns an empty list.
    static qmx_app_spec_tlv_list_t tlvs{};
    return tlvs;
}

// The connection is ignored because the stored TLVs are shared between clients. Other function IDs
// return false so that answerAll goes on to answer.
bool answerTlvs(const qmx::RpcMsg& q, QIODevice*, ServiceLink& link, int& result, QByteArray& out) {
    result = QMX_OK;
    out.clear();
    if (q.getFunctionId() == 0x0106) {
        out = encode(storedTlvs());
        link.say(QStringLiteral("application TLVs asked: %1").arg(storedTlvs().tlvs_count));
        return true;
    }
    if (q.getFunctionId() != 0x0107) return false;
    qmx_app_spec_tlv_list_t t{};
    if (!decode(q, t)) {
        result = QMX_ERR_FAILED;
        link.say("application TLVs that do not decode");
        return true;
    }
    QStringList items;
    for (uint32_t i = 0; i < t.tlvs_count; ++i)
        items << QStringLiteral("protocol %1 tag %2 %3 bytes")
                     .arg(t.tlvs[i].protocol_id)
                     .arg(t.tlvs[i].tag)
                     .arg(t.tlvs[i].value_len);
    link.say(QStringLiteral("application TLVs: %1").arg(items.join("; ")));
    // A set replaces the whole list and does not merge. The old one is released before the
    // assignment, which hands the decoded memory over to the store, so the local is not released.
    release(storedTlvs());
    storedTlvs() = t;
    return true;
}

// The peer of every registration of a connection that went away hears of it.
void closed(QIODevice* io, ServiceLink& link) {
    State& st = state();
    // Entries are erased during the walk, so the iterator moves on through the result of erase,
    // and is incremented only when the entry stays.
    for (auto it = st.sessions.begin(); it != st.sessions.end();) {
        // A connection that served its own request matches here first, so its session yields one
        // event, not two.
        if (it->client == io) {
            connectionLost(link, it->server, QMX_EVENT_SR_CLIENT_CONNECTION_LOST, it.key(), io);
            it = st.sessions.erase(it);
        } else if (it->server == io) {
            connectionLost(link, it->client, QMX_EVENT_SR_SERVER_CONNECTION_LOST, it->clientHandle, io);
            it = st.sessions.erase(it);
        } else {
            ++it;
        }
    }
    // This comes after the loop because connectionLost reads the UUID of the lost connection;
    // removed earlier, uuidOf would make a new one the peers have never seen. Both entries must
    // go, since a later device can get the same address and would inherit them.
    st.uuids.remove(io);
    st.servedTypes.remove(io);

}

// Each handler resets result and out before looking at the function ID, so the one that declines
// leaves nothing behind for the other.
bool answerAll(const qmx::RpcMsg& q, QIODevice* from, ServiceLink& link, int& result, QByteArray& out) {
    return answerTlvs(q, from, link, result, out) || answer(q, from, link, result, out);
}

// Constructed during static initialisation, this hands the family's callbacks to the registrar,
// which is why nothing in this namespace is called by name from outside.
const FamilyRegistrar registrar(Family{"neighbours, locations and registration", answerAll, script, closed});

}  // namespace
