// The client's endpoint as the library makes it: the events of one socket read
// reach a queueing strategy together, under one lock.
#pragma once

#include "qmx/QmxClient.h"

namespace qmx {

// The batch lives with the event-loop thread, not in the endpoint: a caller woken
// by an answer of the read may already be destroying the endpoint while the read
// finishes, and the events after the answer still reach their strategy then.
class EventBatchingRpc : public NorthBoundRpc {
public:
    using NorthBoundRpc::NorthBoundRpc;
    ~EventBatchingRpc() override;
    quint32 framesReceived(const unsigned char* buffer, quint32 fill) override;
    // An answer (or a frame not read in place) first lets the events before it go.
    void messageReceived(const unsigned char* body, quint32 length) override;
    void ipcError(int code, const QString& text) override;

protected:
    void onMessage(const RpcMsg& msg) override;
};

}  // namespace qmx
