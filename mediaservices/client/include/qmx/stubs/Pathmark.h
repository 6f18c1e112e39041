// The Pathmark service: 0x0601-0x0607. Operations in slot order, each one RPC.
#pragma once

#include "qmx/ClientSessionInfo.h"
#include "qmx/qmx_client.h"

namespace qmx {

class PathmarkInterface {
public:
    virtual ~PathmarkInterface();
};

class PathmarkStub : public PathmarkInterface {
public:
};

}  // namespace qmx
