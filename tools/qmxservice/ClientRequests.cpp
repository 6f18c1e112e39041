/*
 * Answers a client's version, subscription, application and attribute requests and builds the
 * events that client may receive. A query's payload is decoded, printed and, where later calls
 * need it, kept in the caller's ClientState, so an event body stays empty until a subscription has
 * filled that state. A function id outside the switch returns false and the caller looks further.
 * Decoded records can own memory: decode frees them itself on failure, while the subscription,
 * application and attribute cases call release after their last use of the record.
 */
#include "ClientRequests.h"

#include "qmx/CppXdr.h"
#include "qmx/Events.h"

#include <QFile>

#include <cstdio>

namespace {

QString text(const unsigned char* s) { return s ? QString::fromUtf8(reinterpret_cast<const char*>(s)) : "(null)"; }

template <typename T>
bool decode(const qmx::RpcMsg& q, T& out) {
    out = T{};
    try {
        qmx::CppXdrReader reader(QByteArray(reinterpret_cast<const char*>(q.getPayload()), int(q.getLength())), false);
        reader.handle(nullptr, out);
        return true;
    } catch (const qmx::CppXdr::CppXdrError&) {
        // The read may stop halfway with some members already allocated. Because out was zeroed
        // before reading, this pass can free what was filled and skip the rest.
        qmx::CppXdrDtor dtor;
        dtor.handle(nullptr, out);
        return false;
    }
}

template <typename T>
void release(T& value) {
    qmx::CppXdrDtor dtor;
    dtor.handle(nullptr, value);
}

void say(const QString& line) {
    std::printf("qmxservice: %s\n", qPrintable(line));
    std::fflush(stdout);
}

}  // namespace

// A payload that does not decode still counts as handled: result becomes -1 and the return value
// is true, so the caller does not offer the request to anyone else.
bool answerClientRequest(const qmx::RpcMsg& q, ClientState& st, bool refuseVersion, int& result, QByteArray& answer) {
    const QByteArray raw(reinterpret_cast<const char*>(q.getPayload()), int(q.getLength()));
    result = 0;
    answer.clear();
    switch (q.getFunctionId()) {
    case 0x0301: {
        qmx_version_t v{};
        v.major = 4;
        v.minor = 1;
        v.build = 9000;
        qmx::CppXdrWriter w;
        w.handle(nullptr, v);
        answer = w.getOutput();
        say("version asked, answered 4.1.0.0 build 9000");
        return true;
    }
    case 0x0302: {
        qmx_version_t v{};
        if (!decode(q, v)) {
            result = -1;
            say("version check that does not decode");
            return true;
        }
        // Only major and minor decide: 4.1 with another build is accepted, 4.2 gets -18, and
        // refuseVersion turns even 4.1 away.
        const bool accepted = !refuseVersion && v.major == 4 && v.minor == 1;
        result = accepted ? 0 : -18;
        say(QStringLiteral("version check %1.%2.%3.%4 build %5: %6")
                .arg(v.major)
                .arg(v.minor)
                .arg(v.service_pack)
                .arg(v.hot_fix)
                .arg(v.build)
                .arg(accepted ? "accepted" : "refused"));
        return true;
    }
    case 0xfd01: {
        qmx_event_subscription_list_t list{};
        if (!decode(q, list)) {
            result = -1;
            say("subscription that does not decode");
            return true;
        }
        st.sessionId = list.sub_id;
        // A new subscription replaces the earlier one instead of adding to it.
        st.subscribed.clear();
        QStringList names;
        for (uint32_t i = 0; i < list.subs_count; ++i) {
            st.subscribed.insert(list.subs[i].event);
            // A value of several bits covers each single event of its group.
            const quint32 group = list.subs[i].event & 0xFFFF0000u;
            // The value 0x00020003 adds 0x00020001 and 0x00020002 beside itself. The loop ends
            // when bit reaches 0x10000, outside the low half.
            for (quint32 bit = 1; bit & 0xFFFFu; bit <<= 1)
                if (list.subs[i].event & bit) st.subscribed.insert(group | bit);
            names << qmx::strevent(list.subs[i].event);
        }
        say(QStringLiteral("subscribe session %1 events [%2]").arg(list.sub_id).arg(names.join(' ')));
        release(list);
        return true;
    }
    case 0xfd02:
        // The session id stays; the empty set alone is enough to stop clientEventBody.
        st.subscribed.clear();
        say("unsubscribe");
        return true;
    case 0xfd07: {
        qmx_set_app_id_params_t p{};
        if (!decode(q, p)) {
            result = -1;
            return true;
        }
        st.appId = raw;
        say("application " + text(p.orgName) + " / " + text(p.appName) + " id " + text(p.appIdOpaque));
        release(p);
        return true;
    }
    case 0xfd08: {
        qmx_set_client_attributes_t a{};
        if (!decode(q, a)) {
            result = -1;
            return true;
        }
        // Kept undecoded because 0xfd09 decodes it afresh. A request that failed above has already
        // returned and leaves the earlier bytes in place.
        st.attributes = raw;
        QString creds;
        if (a.attr.credentials.creds_type == QMX_CREDS_USERPASS)
            creds = " user " + text(a.attr.credentials.u.userpass.username) + " password (hidden)";
        say("client " + text(a.name) + " version " + text(a.version) +
            QStringLiteral(" properties %1").arg(a.attr.properties.items_count) + creds);
        release(a);
        return true;
    }
    case 0xfd09: {
        // The attributes kept for this connection, as the client sent them.
        qmx_set_client_attributes_t a{};
        if (!st.attributes.isEmpty()) {
            try {
                qmx::CppXdrReader r(st.attributes, false);
                r.handle(nullptr, a);
                qmx::CppXdrWriter w;
                // Only the attr part goes back, without name and version. With nothing stored the
                // answer stays empty and the result 0.
                w.handle(nullptr, a.attr);
                answer = w.getOutput();
            } catch (const qmx::CppXdr::CppXdrError&) {
            }
            release(a);
        }
        say("client attributes read");
        return true;
    }
    default:
        return false;
    }
}

// The upper halves must be equal and v must hold all low bits of the event: 0x00050003 covers
// 0x00050002 but not 0x00050004.
bool isSubscribed(const ClientState& st, quint32 event) {
    for (quint32 v : st.subscribed)
        if (v == event || ((v & 0xFFFF0000u) == (event & 0xFFFF0000u) && (v & event & 0xFFFFu) == (event & 0xFFFFu)))
            return true;
    return false;
}

QByteArray clientEventBody(const ClientState& st, quint32 event, quint64 handle) {
    if (!isSubscribed(st, event)) return QByteArray();
    qmx_event_notification_t n{};
    n.event = static_cast<qmx_event_t>(event);
    // The notification only points at the handle, so this local has to live until the writer is
    // done.
    uint64_t h = handle;
    if (event == QMX_EVENT_FLOW_DESTROYED) n.u.handle = &h;
    qmx::CppXdrWriter writer;
    writer.handle(nullptr, n);
    const QByteArray payload = writer.getOutput();
    return qmx::RpcMsgHeader::createEvent(st.sessionId, payload.size()).write() + payload;
}

void recordRequest(const QString& file, const qmx::RpcMsg& q) {
    if (file.isEmpty()) return;
    QFile f(file);
    if (!f.open(QIODevice::Append)) return;
    const QByteArray raw(reinterpret_cast<const char*>(q.getPayload()), int(q.getLength()));
    // The id is written in hex without a prefix: 0x0301 with no payload gives "301", a space and
    // the line end.
    f.write(QByteArray::number(q.getFunctionId(), 16) + " " + raw.toHex() + "\n");
}
