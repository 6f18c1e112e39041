// Any received message handed to the client's endpoint as the event-loop
// thread does: the first byte picks the message type and whether the session id
// is the client's, the rest is the payload. Whatever decodes is queued and
// dispatched; whatever does not is logged and dropped.
#include "qmx/QmxClient.h"

#include "qmx/Logger.h"

#include <QCoreApplication>

#include <memory>

namespace {

class Endpoint : public qmx::NorthBoundRpc {
public:
    Endpoint() : qmx::NorthBoundRpc(nullptr) {}
    using qmx::NorthBoundRpc::onMessage;
};

class Count : public EventHandler {
public:
    void handle(const qmx_event_notification_t&, qmx_event_ctx) override { ++delivered; }
    int delivered = 0;
};

class Silent : public qmx::LogBackendFactory {
public:
    qmx::LoggerBackend* createBackend(qmx::LogInfo::Type) override { return nullptr; }
};

void silent(qmx::Logger& logger) {
    static Silent factory;
    logger.configure("stdout", factory);
}

struct World {
    World() {
        static int argc = 1;
        static char name[] = "fuzz";
        static char* argv[] = {name, nullptr};
        qmx::LoggerRepository::setConfigurator(&silent);
        new QCoreApplication(argc, argv);
        qmx::MainEventLoop::startThread();
        client = new qmx::QmxClient;
        qmx::QmxClient::_instance.store(client);
        event_attr attr;
        for (uint32_t group = 100; group <= 800; group += 100)
            attr.setSubscription(new Count, static_cast<qmx_event_t>(QMX_EVENT_VALUE(group, 0xFFFF)));
        attr.setMaxEvents(3);
        client->getEventHandling().enableEvents(attr);  // no link: the subscription fails, the strategy stays
    }
    qmx::QmxClient* client;
    Endpoint endpoint;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    const QByteArray payload(reinterpret_cast<const char*>(data + 1), int(size - 1));
    const quint32 own = world.client->getClientSession().getId();
    const quint32 session = (pick & 0x10) ? own + 1 + (pick >> 5) : own;
    QByteArray body = qmx::RpcMsgHeader::createEvent(session, payload.size()).write() + payload;
    body[0] = static_cast<char>((body[0] & 0xF0) | (pick & 0x0F));
    std::unique_ptr<qmx::RpcMsg> msg(
        qmx::RpcMsg::fromBody(reinterpret_cast<const unsigned char*>(body.constData()), quint32(body.size())));
    if (msg->isValid() && !msg->isReply()) world.endpoint.onMessage(*msg);
    world.client->getEventHandling().timedDispatchEvents(0);
    return 0;
}
