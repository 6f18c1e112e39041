// The monitoring service: 0x0501-0x0506.
#include "qmx/QmxClient.h"

#include "../StubSupport.h"

#include <cstring>

namespace qmx {

MonitoringInterface::~MonitoringInterface() = default;

MonitoringInterface* InterfaceFactoryImpl::createMonitoring() { return new (std::nothrow) MonitoringStub; }

// The handle is cleared before the call, so a call that fails without an answer leaves 0 and not
// an old value.
int MonitoringStub::createMonitor(ClientSessionInfo&, const qmx_vm_creation_tuple_t& tuple, uint64_t* monitor) {
    *monitor = 0;
    return rpcCall(0x0501, visitOfConst(tuple), visitOf(*monitor), releaseOf(*monitor));
}

// The parameter is this method's own copy, so the visit can refer to it while rpcCall runs.
int MonitoringStub::destroyMonitor(ClientSessionInfo&, uint64_t monitor) {
    return rpcCall(0x0502, visitOf(monitor), nullptr, nullptr);
}

int MonitoringStub::getFlow(ClientSessionInfo&, uint64_t monitor, uint64_t* flow) {
    *flow = 0;
    return rpcCall(0x0503, visitOf(monitor), visitOf(*flow), releaseOf(*flow));
}

int MonitoringStub::getMonitors(ClientSessionInfo&, uint64_t flow, qmx_vm_handle_list_t* list) {
    return rpcCall(0x0504, visitOf(flow), visitOf(*list), releaseOf(*list));
}

int MonitoringStub::getStats(ClientSessionInfo&, const qmx_vm_getstats_tuple_t& tuple, qmx_vm_statistics_t* stats) {
    return rpcCall(0x0505, visitOfConst(tuple), visitOf(*stats), releaseOf(*stats));
}

// Unlike the other calls here, this one bypasses rpcCall and does not wait for an answer. The
// return value therefore covers encoding and sending only; it does not tell whether the service
// accepted the report.
int MonitoringStub::setStats(ClientSessionInfo&, const qmx_vm_statistics_t& stats) {
    // The writer lives until the frame is sent, so that its buffer, which
    // nobody keeps, serves the next report without growing again.
    CppXdrWriter writer;
    // Encoding errors arrive as exceptions and are turned into a return code here. Nothing has
    // been sent at that point.
    try {
        writer.handle(nullptr, const_cast<qmx_vm_statistics_t&>(stats));
    } catch (const CppXdr::CppXdrError&) {
        return QMX_ERR_INVALID_PARAMETER;
    }
    // The shared pointer keeps the connection object alive during the send, even if the client
    // lets go of it meanwhile. A null pointer means that there is no connection.
    QSharedPointer<BaseRpc> rpc = Rpc::get();
    if (!rpc) return QMX_ERR_CONNECTION_LOST;
    // Sent as a query with transaction id 0: the service answers nothing.
    quint16 tid = 0;
    return rpc->sendMsg(0x0506, writer.getOutput(), tid, BaseRpc::Async);
}

// The calls that return a monitor and a flow share one case, since both answers are a single
// 64-bit handle. 0x0502 and 0x0506 are absent because they return no data, so they give false.
bool decodeMonitoringAnswer(quint16 fid, const QByteArray& rest, int& result) {
    switch (fid) {
    case 0x0501:
    case 0x0503: result = decodeAndFree<uint64_t>(rest); return true;
    case 0x0504: result = decodeAndFree<qmx_vm_handle_list_t>(rest); return true;
    case 0x0505: result = decodeAndFree<qmx_vm_statistics_t>(rest); return true;
    default: return false;
    }
}

}  // namespace qmx
