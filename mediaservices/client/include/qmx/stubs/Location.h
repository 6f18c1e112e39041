// The location service. Operations in slot order, each one RPC.
#pragma once

#include "qmx/ClientSessionInfo.h"
#include "qmx/qmx_client.h"

namespace qmx {

class LocationInterface {
public:
    virtual ~LocationInterface();
};

class LocationStub : public LocationInterface {
public:
};

}  // namespace qmx
