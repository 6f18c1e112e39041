// The monitoring service: 0x0501-0x0506. Operations in slot order, each one RPC.
#pragma once

#include "qmx/ClientSessionInfo.h"
#include "qmx/qmx_client.h"

namespace qmx {

class MonitoringInterface {
public:
    virtual ~MonitoringInterface();
};

class MonitoringStub : public MonitoringInterface {
public:
};

}  // namespace qmx
