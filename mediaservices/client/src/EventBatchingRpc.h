// The client's endpoint as the library makes it: the events of one socket read
// reach a queueing strategy together, under one lock.
#pragma once

#include "qmx/QmxClient.h"

#include <memory>
#include <vector>

namespace qmx {

class EventBatchingRpc : public NorthBoundRpc {
public:
    using NorthBoundRpc::NorthBoundRpc;
    quint32 framesReceived(const unsigned char* buffer, quint32 fill) override;
    // An answer (or a frame not read in place) first lets the events before it go.
    void messageReceived(const unsigned char* body, quint32 length) override;
    void ipcError(int code, const QString& text) override;

protected:
    void onMessage(const RpcMsg& msg) override;

private:
    void flushEvents();

    // Only the event-loop thread, which reads the socket, touches these.
    bool _batching = false;
    bool _logReceived = false;
    std::shared_ptr<ClientEventInterface> _batchStrategy;
    std::vector<QueuedEvent> _batch;
};

}  // namespace qmx
