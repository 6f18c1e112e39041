// The service's families (sessions and flows, monitoring, neighbours, discovery
// ...): each answers its own function ids, keeps its own state, takes its own
// script lines and may send events to any connected client. A family lives in
// its own source file and registers itself with a static FamilyRegistrar.
#pragma once

#include "ClientRequests.h"

#include "qmx/Events.h"
#include "qmx/XdrRecords.h"
#include "qmx/RpcMsg.h"
#include "qmx/model/gen/skf.h"
#include "qmx/service/CommonName.h"

#include <QIODevice>
#include <QList>
#include <QStringList>

#include <sys/socket.h>

// What the service offers a family.
class ServiceLink {
public:
    virtual ~ServiceLink() = default;
    virtual QList<QIODevice*> connections() const = 0;
    virtual ClientState& client(QIODevice* io) = 0;
    // Sends the event to that client with its session id, when it subscribed
    // to it; false when it did not (nothing sent).
    virtual bool sendEvent(QIODevice* to, const qmx_event_notification_t& n) = 0;
    // Prints "qmxservice: TEXT" (passwords never reach it).
    virtual void say(const QString& text) = 0;
};

struct Family {
    const char* name;
    // A query with one of the family's function ids: decodes and prints it,
    // fills the result and the answer values. False when the id is not its own.
    bool (*answer)(const qmx::RpcMsg& q, QIODevice* from, ServiceLink& link, int& result, QByteArray& answer);
    // One line of the service's script, split into words; false when the
    // first word is not the family's. May be null.
    bool (*script)(const QStringList& words, ServiceLink& link);
    // A client connection went away. May be null.
    void (*closed)(QIODevice* io, ServiceLink& link);
    // A REST read of the node with that common name, from the family's state:
    // the binary form of the node's bound class. False when the name is not
    // one of the family's; found false when it is but names nothing kept.
    // May be null.
    bool (*rest)(const qmx::CommonName& cn, ServiceLink& link, QByteArray& binary, bool& found) = nullptr;
};

void registerFamily(const Family& family);
const QList<Family>& families();

struct FamilyRegistrar {
    explicit FamilyRegistrar(const Family& family) { registerFamily(family); }
};

// What the sessions family knows of a flow, for the other families' documents.
struct FlowFacts {
    quint64 session = 0;
    sockaddr_storage local{};
    sockaddr_storage remote{};
    quint32 protocol = 0;
};
// False when the sessions family has no flow of that handle.
bool findFlow(quint64 handle, FlowFacts& facts);

// The metadata the monitoring family keeps for a flow, as flow attributes carry it.
skf::MetadataGrouping flowMetadata(quint64 flow);
