// qmxservice --events <folder>   (--serve and --call: see LinkService.cpp)
// Plays the local media services service's side of event delivery: builds the
// notifications it sends (a neighbour arriving, a threshold crossed, a flow
// destroyed) and the client attributes a client announces, encodes each in the
// wire records, and reads every payload back as a client does, showing the
// dump. The service logs to a rotating file in <folder>; the client's event
// logger writes to standard output. Exit 0 when every payload read back the same.
#include "LinkService.h"
#include "qmx/CppXdr.h"
#include "qmx/Events.h"
#include "qmx/Logger.h"

#include <QDir>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

unsigned char* text(const char* s) { return reinterpret_cast<unsigned char*>(::strdup(s)); }

template <typename T>
T* zeroed() {
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

template <typename T>
void release(T& value) {
    qmx::CppXdrDtor dtor;
    dtor.handle(nullptr, value);
}

// One payload out as the service sends it, and back in as a client reads it.
// The bytes are logged only for payloads without secrets.
template <typename T>
bool exchange(const char* what, T& value, bool showBytes) {
    const qmx::Logger& server = qmx::LoggerRepository::getLogger("server.services");
    const qmx::Logger& client = qmx::LoggerRepository::getLogger("client.event");
    QByteArray payload;
    try {
        qmx::CppXdrWriter writer;
        writer.handle(nullptr, value);
        payload = writer.getOutput();
    } catch (const qmx::CppXdr::CppXdrError&) {
        qmx::log_error(QStringLiteral("Cannot encode %1").arg(what));
        return false;
    }
    if (server.isEnabled(qmx::LoggerBase::Info))
        server.log(QStringLiteral("sending %1: %2 bytes%3")
                       .arg(what)
                       .arg(payload.size())
                       .arg(showBytes ? " " + QString(payload.toHex()) : QString()),
                   qmx::LoggerBase::Info);

    T* received = zeroed<T>();
    bool same = false;
    try {
        qmx::CppXdrReader reader(payload, false);
        reader.handle(nullptr, *received);
        qmx::CppXdrWriter again;
        again.handle(nullptr, *received);
        same = again.getOutput() == payload;
        qmx::CppXdrToString dump;
        dump.handle(nullptr, *received);
        if (client.isEnabled(qmx::LoggerBase::Info))
            client.log(QStringLiteral("received %1\n%2").arg(what, dump.getString()), qmx::LoggerBase::Info);
    } catch (const qmx::CppXdr::CppXdrError&) {
        qmx::log_error(QStringLiteral("Cannot decode %1").arg(what));
    }
    release(*received);
    std::free(received);
    return same;
}

bool notify(qmx_event_notification_t& n) {
    const bool ok = exchange(qmx::strevent(n.event), n, true);
    release(n);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0) return serveLink(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--call") == 0) return callLink(argc, argv);
    if (argc != 3 || std::strcmp(argv[1], "--events") != 0) {
        std::fprintf(stderr, "usage: %s --events <folder> | --serve [RULE...] | --call FID[,FID...]\n", argv[0]);
        return 2;
    }
    const QString folder = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "qmxservice: cannot create %s\n", argv[2]);
        return 1;
    }
    qmx::LoggerRepository::setAllowedDirs(folder);
    const QByteArray fileSpec = ("file;info;" + folder + "/qmxservice.log;51200;3").toLocal8Bit();
    if (qmx::LoggerRepository::configure("server.services", fileSpec.constData()) != 0) return 1;
    qmx::LoggerRepository::configure("client.event", "stdout;info");
    qmx::LoggerRepository::configureQt();

    bool ok = true;

    qmx_event_notification_t arrived{};
    arrived.event = QMX_EVENT_NGHBR_ARRIVED;
    qmx_nghbr_t* n = arrived.u.nghbr = zeroed<qmx_nghbr_t>();
    n->change_mask = 0x7;
    n->netif_id = 2;
    n->physical_addr.hw_family = QMX_PHYSADDR_MAC6;
    std::memcpy(n->physical_addr.addr.mac6, "\x00\x1b\x21\x3c\x4d\x5e", 6);
    auto* addr = reinterpret_cast<sockaddr_in*>(&n->net_addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(5060);
    inet_pton(AF_INET, "192.0.2.1", &addr->sin_addr);
    n->chassis_name = text("sw-lab-1");
    n->local_if_name = text("eth0");
    n->remote_if_name = text("Gi1/0/7");
    n->mtu = 1500;
    n->vlan_info_tags.tags_count = 1;
    n->vlan_info_tags.tags = zeroed<qmx_vlan_info_tag_t>();
    n->vlan_info_tags.tags[0].app_type = 1;
    n->vlan_info_tags.tags[0].vlan_id = 110;
    ok &= notify(arrived);

    qmx_event_notification_t crossed{};
    crossed.event = QMX_EVENT_THRESHOLD_TRIGGERED;
    crossed.u.threshold = zeroed<qmx_threshold_event_t>();
    crossed.u.threshold->thres_handle = 31;
    crossed.u.threshold->thres_data.variable = ::strdup("flow.rtp.jitter_us");
    crossed.u.threshold->thres_data.value = 45000;
    ok &= notify(crossed);

    qmx_event_notification_t destroyed{};
    destroyed.event = QMX_EVENT_FLOW_DESTROYED;
    destroyed.u.handle = zeroed<uint64_t>();
    *destroyed.u.handle = 5;
    ok &= notify(destroyed);

    // What a client announces: its credentials never show in a dump.
    qmx_set_client_attributes_t attrs{};
    attrs.name = text("softphone");
    attrs.version = text("1.0");
    attrs.attr.credentials.creds_type = QMX_CREDS_USERPASS;
    attrs.attr.credentials.domain = text("corp");
    attrs.attr.credentials.u.userpass.username = text("alice");
    attrs.attr.credentials.u.userpass.password = text("not-shown");
    ok &= exchange("client attributes", attrs, false);
    release(attrs);

    std::printf("qmxservice: %s\n", ok ? "every payload read back unchanged" : "a payload did not read back");
    return ok ? 0 : 1;
}
