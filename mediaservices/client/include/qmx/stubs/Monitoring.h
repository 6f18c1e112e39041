// The monitoring service: 0x0501-0x0506. Operations in slot order, each one RPC.
#pragma once

#include "qmx/ClientSessionInfo.h"
#include "qmx/qmx_client.h"

namespace qmx {

class MonitoringInterface {
public:
    virtual ~MonitoringInterface();
    virtual int createMonitor(ClientSessionInfo& s, const qmx_vm_creation_tuple_t& tuple, uint64_t* monitor) = 0;  // 0x0501
    virtual int destroyMonitor(ClientSessionInfo& s, uint64_t monitor) = 0;                                       // 0x0502
    virtual int getFlow(ClientSessionInfo& s, uint64_t monitor, uint64_t* flow) = 0;                              // 0x0503
    virtual int getMonitors(ClientSessionInfo& s, uint64_t flow, qmx_vm_handle_list_t* list) = 0;                 // 0x0504
    virtual int getStats(ClientSessionInfo& s, const qmx_vm_getstats_tuple_t& tuple, qmx_vm_statistics_t* stats) = 0;  // 0x0505
    virtual int setStats(ClientSessionInfo& s, const qmx_vm_statistics_t& stats) = 0;  // 0x0506, not awaited
};

}  // namespace qmx
