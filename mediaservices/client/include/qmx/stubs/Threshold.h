// The threshold service: 0x0b01-0x0b02. Operations in slot order, each one RPC.
#pragma once

#include "qmx/ClientSessionInfo.h"
#include "qmx/qmx_client.h"

namespace qmx {

class ThresholdInterface {
public:
    virtual ~ThresholdInterface();
};

class ThresholdStub : public ThresholdInterface {
public:
};

}  // namespace qmx
