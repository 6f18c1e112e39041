// The neighbour service: 0x0101-0x0108. Operations in slot order, each one RPC.
#pragma once

#include "qmx/ClientSessionInfo.h"
#include "qmx/qmx_client.h"

namespace qmx {

class NeighborInterface {
public:
    virtual ~NeighborInterface();
    virtual int getAll(ClientSessionInfo& s, qmx_nghbr_list_t& out) = 0;                          // 0x0101
    virtual int getByIf(ClientSessionInfo& s, uint64_t netif, qmx_nghbr_list_t& out) = 0;         // 0x0102
    virtual int getEndpointInfo(ClientSessionInfo& s, qmx_endpoint_info_t& out) = 0;              // 0x0103
    virtual int setEndpointInfo(ClientSessionInfo& s, const qmx_endpoint_info_t& info) = 0;       // 0x0104
    virtual int setAppInfo(ClientSessionInfo& s, const qmx_app_info_impl_t& info) = 0;            // 0x0105
    virtual int getAppSpecTlv(ClientSessionInfo& s, qmx_app_spec_tlv_list_t& out) = 0;            // 0x0106
    virtual int setAppSpecTlv(ClientSessionInfo& s, const qmx_app_spec_tlv_list_t& tlvs) = 0;     // 0x0107
    virtual int setSnmpInfo(ClientSessionInfo& s, const qmx_nghbr_snmp_info_t& info) = 0;         // 0x0108
};

}  // namespace qmx
