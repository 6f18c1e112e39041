// The service discovery: 0x0701-0x0706. Operations in slot order, each one RPC.
#pragma once

#include "qmx/ClientSessionInfo.h"
#include "qmx/qmx_client.h"

namespace qmx {

class ServiceDiscoveryInterface {
public:
    virtual ~ServiceDiscoveryInterface();
    virtual int getBackends(ClientSessionInfo& s, qmx_sd_backend_list_t* list) = 0;                // 0x0701
    virtual int getServiceTypes(ClientSessionInfo& s, qmx_string_list_t* types) = 0;              // 0x0702
    virtual int discoverServiceTypes(ClientSessionInfo& s, const char* domain, uint64_t* handle) = 0;  // 0x0706
    virtual int executeQuery(ClientSessionInfo& s, const qmx_sd_query_impl_t& query) = 0;         // 0x0703
    virtual int cancelQuery(ClientSessionInfo& s, uint32_t handle) = 0;                          // 0x0704
    virtual int setServiceTemplateDir(ClientSessionInfo& s, const qmx_test_data_t& dir) = 0;      // 0x0705
};

}  // namespace qmx
