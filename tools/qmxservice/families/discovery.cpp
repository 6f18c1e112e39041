// The service's discovery, its own loggers and its test loader.
// Script lines:
//   sd backend ID TYPE VERSION NAME VENDOR   a discovery back-end
//   sd type NAME                             a known service type
//   sd result SERVICE_TYPE URI [BACKEND [KEY=VALUE...]]
//                                            one result of a query for that type,
//                                            with an extension when BACKEND is given
//   sd end CODE                              the error of the event that ends each
//                                            query (0: queries never end; default 1)
//   sd event HANDLE ERROR                    a result event now, to every client
// A query is answered, then each of its results comes as an event, then the end.
// The service's loggers "service.discovery" and "service.tests" write to
// standard output; 0xfd04 lists every logger and 0xfd03 retargets one.
#include "../Families.h"

#include "qmx/CppXdr.h"
#include "qmx/Logger.h"

#include <QPointer>
#include <QTimer>

#include <cstdlib>
#include <vector>
#include <cstring>
#include <mutex>

namespace {

// One scripted result, with copies of its own of all texts. serviceType is compared byte for byte
// with the type a query asks for. backend and properties are sent only when extension is set.
struct Result {
    QByteArray serviceType;
    QByteArray uri;
    bool extension = false;
    quint64 backend = 0;
    QList<QPair<QByteArray, QByteArray>> properties;
};

// A back-end as the script gave it. The answer to 0x0701 points into name and vendor while it is
// encoded.
struct Backend {
    quint64 id = 0;
    uint32_t type = 0;
    uint32_t version = 0;
    QByteArray name;
    QByteArray vendor;
};

// What the script has set up so far, shared by all connections. The lists only grow, and a query
// is answered from the state at the moment its results are sent.
struct State {
    QList<Backend> backends;
    QList<QByteArray> types;
    QList<Result> results;
    int endCode = 1;
    quint64 nextDiscovery = 100;
} state;

// The copy comes from malloc, like the rest of an event record, so that the record can be released
// as a whole. It ends at the first zero byte.
unsigned char* dup(const QByteArray& b) { return reinterpret_cast<unsigned char*>(::strdup(b.constData())); }
QString text(const unsigned char* s) { return s ? QString::fromUtf8(reinterpret_cast<const char*>(s)) : "(null)"; }

// On success the caller owns what out points to and has to release it. On failure the partly
// decoded record is released and zeroed here, so the caller can simply return.
template <typename T>
bool decode(const qmx::RpcMsg& q, T& out) {
    out = T{};
    try {
        qmx::CppXdrReader reader(QByteArray(reinterpret_cast<const char*>(q.getPayload()), int(q.getLength())), false);
        reader.handle(nullptr, out);
        return true;
    } catch (const qmx::CppXdr::CppXdrError&) {
        qmx::CppXdrDtor dtor;
        dtor.handle(nullptr, out);
        out = T{};
        return false;
    }
}

// Only reads the value and leaves its memory alone, so records whose pointers are merely borrowed
// can be encoded. The parameter is not const because handle() takes a plain reference.
template <typename T>
QByteArray encode(T& value) {
    qmx::CppXdrWriter w;
    w.handle(nullptr, value);
    return w.getOutput();
}

template <typename T>
void release(T& value) {
    qmx::CppXdrDtor dtor;
    dtor.handle(nullptr, value);
}

const char* const kOwnLoggers[] = {"service.discovery", "service.tests"};

// The default target is set only once. A second configure() here would undo what a client set with
// 0xfd03, and most requests that touch loggers call this first.
void ownLoggers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char* name : kOwnLoggers) qmx::LoggerRepository::configure(name, "stdout;info");
    });
}

void logOn(const char* logger, const QString& message) {
    const qmx::Logger& l = qmx::LoggerRepository::getLogger(logger);
    if (l.isEnabled(qmx::LoggerBase::Info)) l.log(message, qmx::LoggerBase::Info);
}

// Builds the result as a tree of heap blocks, which release() frees together with the event that
// holds it. The network interface, the identifier type and the transport are the same for every
// scripted result.
qmx_sd_query_result_t* makeResult(const Result& r) {
    auto* res = static_cast<qmx_sd_query_result_t*>(std::calloc(1, sizeof(qmx_sd_query_result_t)));
    res->netif = 1;
    res->net_res.type = QMX_SD_NETID_URI;
    res->net_res.u.uri = dup(r.uri);
    res->net_res.trans = QMX_SD_TRANSPORT_TCP;
    res->specific = dup(r.serviceType);
    if (r.extension) {
        res->extension = static_cast<qmx_sd_query_result_ext_t*>(std::calloc(1, sizeof(qmx_sd_query_result_ext_t)));
        res->extension->backend_id = r.backend;
        qmx_binary_map_t& m = res->extension->properties;
        m.items_count = uint32_t(r.properties.size());
        // At least one item is allocated so that items is not a null pointer for an empty map;
        // items_count still says 0.
        m.items = static_cast<qmx_binary_map_item_t*>(std::calloc(qMax(1, r.properties.size()), sizeof(*m.items)));
        for (int i = 0; i < r.properties.size(); ++i) {
            m.items[i].key = dup(r.properties[i].first);
            const QByteArray& v = r.properties[i].second;
            m.items[i].value.len = uint32_t(v.size());
            // A value is a counted block without a closing zero, so it is copied by length and may
            // hold any bytes. An empty value still gets a one-byte block.
            m.items[i].value.data = static_cast<uint8_t*>(std::malloc(qMax(1, v.size())));
            std::memcpy(m.items[i].value.data, v.constData(), size_t(v.size()));
        }
    }
    return res;
}

// A result event: one result (or none) and an error.
bool sendResult(ServiceLink& link, QIODevice* to, quint64 handle, const Result* r, int error) {
    qmx_event_notification_t n{};
    n.event = QMX_EVENT_SD_QUERY_NEW_RESULT;
    // calloc leaves the result count at 0 and the pointer null, which is the form of an event
    // without a result.
    n.u.sd = static_cast<qmx_sd_event_t*>(std::calloc(1, sizeof(qmx_sd_event_t)));
    n.u.sd->handle = handle;
    n.u.sd->error = error;
    if (r) {
        n.u.sd->result.res_count = 1;
        qmx_sd_query_result_t* one = makeResult(*r);
        n.u.sd->result.res = one;
    }
    // The event is released whether or not it was sent. The return value lets the callers count
    // only the events that went out.
    const bool sent = link.sendEvent(to, n);
    release(n);
    return sent;
}

// Returns true when the function id belongs to this family, even if the request failed; the
// failure is then in result. False leaves the request to others, with result and out reset.
bool answer(const qmx::RpcMsg& q, QIODevice* from, ServiceLink& link, int& result, QByteArray& out) {
    result = 0;
    out.clear();
    switch (q.getFunctionId()) {
    case 0x0701: {
        // The records only borrow the bytes held in state.backends, so nothing is released here.
        // They have to stay unchanged until encode() has written them.
        std::vector<qmx_sd_backend_t> all;
        for (const Backend& b : state.backends) {
            qmx_sd_backend_t one{};
            one.id = b.id;
            one.type = static_cast<qmx_sd_backend_type_t>(b.type);
            one.version = b.version;
            one.name = reinterpret_cast<unsigned char*>(const_cast<char*>(b.name.constData()));
            one.vendor_name = reinterpret_cast<unsigned char*>(const_cast<char*>(b.vendor.constData()));
            all.push_back(one);
        }
        qmx_sd_backend_list_t list{uint32_t(all.size()), all.empty() ? nullptr : all.data()};
        out = encode(list);
        link.say(QStringLiteral("back-ends listed: %1").arg(list.backends_count));
        return true;
    }
    case 0x0702: {
        // As for the back-ends, the string pointers are borrowed from state.types and must not be
        // released.
        std::vector<unsigned char*> strings;
        for (const QByteArray& t : state.types)
            strings.push_back(reinterpret_cast<unsigned char*>(const_cast<char*>(t.constData())));
        qmx_string_list_t list{uint32_t(strings.size()), strings.empty() ? nullptr : strings.data()};
        out = encode(list);
        link.say(QStringLiteral("service types listed: %1").arg(list.strings_count));
        return true;
    }
    case 0x0703: {
        ownLoggers();
        qmx_sd_query_impl_t query{};
        if (!decode(q, query)) {
            result = QMX_ERR_FAILED;
            link.say("query that does not decode");
            return true;
        }
        // Type and handle are copied out before the query is released, since the lambda below runs
        // later and needs both.
        const QByteArray type = reinterpret_cast<const char*>(query.service_type ? query.service_type : (const unsigned char*)"");
        const quint64 handle = query.handle;
        link.say(QStringLiteral("query %1 for %2 in %3 netif %4 back-end %5")
                     .arg(handle)
                     .arg(text(query.service_type), text(query.domain_search))
                     .arg(query.attr.netif)
                     .arg(query.attr.backend));
        logOn("service.discovery", QStringLiteral("running query %1 for %2").arg(handle).arg(QString::fromUtf8(type)));
        release(query);
        // The results follow the answer on the same connection.
        QPointer<QIODevice> guard(from);
        // A zero timer runs only after control is back in the event loop, so the answer to the
        // query goes out before its first result. guard turns null if the connection is destroyed
        // in between.
        QTimer::singleShot(0, [guard, &link, handle, type] {
            if (!guard) return;
            int sent = 0;
            for (const Result& r : state.results)
                if (r.serviceType == type && sendResult(link, guard, handle, &r, 0)) ++sent;
            // The end event carries no result, just the error code. With two matching results and
            // code 1 the client gets three events, with the errors 0, 0 and 1; with code 0 it gets
            // only the first two.
            if (state.endCode != 0) sendResult(link, guard, handle, nullptr, state.endCode);
            link.say(QStringLiteral("query %1: %2 results%3")
                         .arg(handle)
                         .arg(sent)
                         .arg(state.endCode ? QStringLiteral(", ended with %1").arg(state.endCode) : QString()));
        });
        return true;
    }
    case 0x0704: {
        uint32_t handle = 0;
        if (!decode(q, handle)) {
            result = QMX_ERR_FAILED;
            return true;
        }
        // A cancellation is only reported. The events of a query are sent in one go from the event
        // loop, so there is no running query to stop.
        link.say(QStringLiteral("query %1 cancelled").arg(handle));
        return true;
    }
    case 0x0705: {
        qmx_test_data_t d{};
        if (!decode(q, d)) {
            result = QMX_ERR_FAILED;
            return true;
        }
        // The text is printed and then released; nothing of it is kept for later queries.
        link.say("service templates in " + QString::fromUtf8(d.char_data ? d.char_data : "(null)"));
        release(d);
        return true;
    }
    case 0x0706: {
        // The request is a bare string, which is released with free() and not by walking a record,
        // so it is decoded here without decode().
        char* domain = nullptr;
        try {
            qmx::CppXdrReader reader(QByteArray(reinterpret_cast<const char*>(q.getPayload()), int(q.getLength())), false);
            reader.handle(nullptr, domain);
        } catch (const qmx::CppXdr::CppXdrError&) {
            // The reader may have allocated the string before it failed; free() accepts the null
            // pointer if it had not.
            std::free(domain);
            result = QMX_ERR_FAILED;
            link.say("type discovery that does not decode");
            return true;
        }
        // Handles count up from 100 over all clients: the first discovery gets 100, the next one
        // 101.
        uint64_t handle = state.nextDiscovery++;
        out = encode(handle);
        link.say(QStringLiteral("discovering types in %1: handle %2").arg(QString::fromUtf8(domain ? domain : "(null)")).arg(handle));
        std::free(domain);
        QPointer<QIODevice> guard(from);
        // Runs after the answer has gone out, so the client knows the handle before the event that
        // refers to it. The event lists every scripted type, whatever domain was asked for.
        QTimer::singleShot(0, [guard, &link, handle] {
            if (!guard) return;
            qmx_event_notification_t n{};
            n.event = QMX_EVENT_SD_SERVICE_TYPES_RESULT;
            n.u.sd_types = static_cast<qmx_sd_types_event_t*>(std::calloc(1, sizeof(qmx_sd_types_event_t)));
            n.u.sd_types->handle = handle;
            n.u.sd_types->types.strings_count = uint32_t(state.types.size());
            n.u.sd_types->types.strings =
                static_cast<unsigned char**>(std::calloc(qMax(1, state.types.size()), sizeof(unsigned char*)));
            for (int i = 0; i < state.types.size(); ++i) n.u.sd_types->types.strings[i] = dup(state.types[i]);
            link.sendEvent(guard, n);
            release(n);
        });
        return true;
    }
    case 0xfd03: {
        ownLoggers();
        qmx_logger_config_t c{};
        // A record that decodes but lacks a name or a target is refused as well. Releasing it is
        // right in both cases, since decode() leaves a zeroed record behind when it fails.
        if (!decode(q, c) || !c.name || !c.target) {
            release(c);
            result = QMX_ERR_INVALID_PARAMETER;
            link.say("logger configuration that does not decode");
            return true;
        }
        // The code that configure() returns is passed on to the client as the result of the
        // request.
        result = qmx::LoggerRepository::configure(c.name, c.target);
        link.say(QStringLiteral("logger %1 set to %2: %3").arg(QString::fromUtf8(c.name), QString::fromUtf8(c.target)).arg(result));
        release(c);
        return true;
    }
    case 0xfd04: {
        ownLoggers();
        const qmx::LoggerRepository::LoggerMap loggers = qmx::LoggerRepository::getLoggers();
        QList<QByteArray> texts;
        std::vector<qmx_log_info_t> infos;
        for (const auto& l : loggers) {
            // Name and target alternate in the list, so logger k has its name at 2k and its target
            // at 2k + 1.
            texts << l.first.toUtf8() << l.second->getTarget().toUtf8();
        }
        // infos points into the bytes that texts owns, so texts has to live until encode() has
        // copied them.
        for (int i = 0; i + 1 < texts.size(); i += 2)
            infos.push_back(
                qmx_log_info_t{const_cast<char*>(texts[i].constData()), const_cast<char*>(texts[i + 1].constData())});
        qmx_log_info_list_t list{uint32_t(infos.size()), infos.empty() ? nullptr : infos.data()};
        out = encode(list);
        link.say(QStringLiteral("loggers listed: %1").arg(list.logs_count));
        return true;
    }
    case 0xff01: {
        ownLoggers();
        qmx_test_data_t d{};
        if (!decode(q, d)) {
            result = QMX_ERR_FAILED;
            return true;
        }
        const QString t = QString::fromUtf8(d.char_data ? d.char_data : "(null)");
        // The size is counted in UTF-8 bytes, while the excerpt is cut to 80 characters and has
        // its line breaks and runs of blanks folded into single blanks.
        link.say(QStringLiteral("test data %1 bytes: %2").arg(t.toUtf8().size()).arg(t.left(80).simplified()));
        logOn("service.tests", QStringLiteral("test data loaded"));
        release(d);
        return true;
    }
    default:
        return false;
    }
}

// Every line that starts with "sd" is taken, also a faulty one, which is reported and otherwise
// ignored. Other lines return false and are left to other families.
bool script(const QStringList& w, ServiceLink& link) {
    if (w.value(0) != "sd") return false;
    ownLoggers();
    const QString what = w.value(1);
    if (what == "backend" && w.size() >= 7) {
        Backend b;
        // Base 0 accepts C notation, so 0x10 is read as 16 and 10 as ten. A number that does not
        // parse becomes 0.
        b.id = w[2].toULongLong(nullptr, 0);
        b.type = w[3].toUInt();
        b.version = w[4].toUInt();
        b.name = w[5].toUtf8();
        b.vendor = w[6].toUtf8();
        state.backends << b;
    } else if (what == "type" && w.size() >= 3) {
        state.types << w[2].toUtf8();
    } else if (what == "result" && w.size() >= 4) {
        Result r;
        r.serviceType = w[2].toUtf8();
        r.uri = w[3].toUtf8();
        if (w.size() >= 5) {
            r.extension = true;
            r.backend = w[4].toULongLong(nullptr, 0);
            for (int i = 5; i < w.size(); ++i) {
                const int eq = w[i].indexOf('=');
                // Only the first "=" separates key and value, so "a=b=c" gives the key a with the
                // value "b=c". Words without "=" or with nothing before it are skipped.
                if (eq > 0) r.properties << qMakePair(w[i].left(eq).toUtf8(), w[i].mid(eq + 1).toUtf8());
            }
        }
        state.results << r;
    } else if (what == "end" && w.size() >= 3) {
        state.endCode = w[2].toInt();
    } else if (what == "event" && w.size() >= 4) {
        // This event is independent of queries: it goes at once to every connection, with the
        // handle taken from the script and no result in it.
        const quint64 handle = w[2].toULongLong(nullptr, 0);
        const int error = w[3].toInt();
        int sent = 0;
        for (QIODevice* io : link.connections())
            if (sendResult(link, io, handle, nullptr, error)) ++sent;
        link.say(QStringLiteral("result event for %1 error %2 to %3 clients").arg(handle).arg(error).arg(sent));
        return true;
    } else {
        link.say("bad sd line: " + w.join(' '));
        return true;
    }
    // Lines that changed the state are echoed here. The event line and faulty lines have already
    // returned with a message of their own.
    link.say("sd: " + w.mid(1).join(' '));
    return true;
}

// Constructing this object at program start registers the family. It keeps nothing per connection,
// so it has no function for closing ones, and it serves no REST paths.
const FamilyRegistrar registrar(Family{"discovery", &answer, &script, nullptr});

}  // namespace
