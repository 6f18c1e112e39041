// The service discovery: 0x0701-0x0706. Operations in slot order, each one RPC.
#pragma once

#include "qmx/ClientSessionInfo.h"
#include "qmx/qmx_client.h"

namespace qmx {

class ServiceDiscoveryInterface {
public:
    virtual ~ServiceDiscoveryInterface();
};

class ServiceDiscoveryStub : public ServiceDiscoveryInterface {
public:
};

}  // namespace qmx
