// The threshold service: 0x0b01-0x0b02. Operations in slot order, each one RPC.
#pragma once

#include "qmx/ClientSessionInfo.h"
#include "qmx/qmx_client.h"

namespace qmx {

class ThresholdInterface {
public:
    virtual ~ThresholdInterface();
    virtual int create(ClientSessionInfo& s, const qmx_thresh_creation_tuple_t& tuple, uint64_t* threshold) = 0;  // 0x0b01
    virtual int destroy(ClientSessionInfo& s, uint64_t threshold) = 0;                                           // 0x0b02
};

}  // namespace qmx
