// What the stand-in service knows of each connected client and how it answers
// the client-life requests: the version check, the application identity, the
// client attributes and the event subscription.
#pragma once

#include "qmx/RpcMsg.h"

#include <QByteArray>
#include <QSet>
#include <QString>

struct ClientState {
    quint32 sessionId = 0;  // learnt from the subscription
    QSet<quint32> subscribed;
    QByteArray appId;       // the last 0xfd07 request, as sent
    QByteArray attributes;  // the last 0xfd08 request, as sent
};

// A subscription to a value covers every event of its group whose bit it holds
// (QMX_EVENT_NGHBR_ALL covers a neighbour arriving).
bool isSubscribed(const ClientState& state, quint32 event);

// Decodes and prints the request; fills the answer. False when the function is
// not one of these (the caller answers it as scripted or by echo).
bool answerClientRequest(const qmx::RpcMsg& query, ClientState& state, bool refuseVersion, int& result,
                         QByteArray& answer);

// An event for this client with its session id; empty when it did not subscribe to it.
QByteArray clientEventBody(const ClientState& state, quint32 event, quint64 handle);

// Every request's bytes as received, one "FID HEX" line each, when recording.
void recordRequest(const QString& file, const qmx::RpcMsg& query);
