// The location service: 0x0201-0x0202. Operations in slot order, each one RPC.
#pragma once

#include "qmx/ClientSessionInfo.h"
#include "qmx/qmx_client.h"

namespace qmx {

class LocationInterface {
public:
    virtual ~LocationInterface();
    virtual int getAll(ClientSessionInfo& s, qmx_location_list_t& out) = 0;  // 0x0201
    virtual int getBest(ClientSessionInfo& s, qmx_location_t& out) = 0;      // 0x0202
};

}  // namespace qmx
