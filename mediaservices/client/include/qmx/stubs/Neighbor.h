// The neighbour service: 0x0101-0x0108. Operations in slot order, each one RPC.
#pragma once

#include "qmx/ClientSessionInfo.h"
#include "qmx/qmx_client.h"

namespace qmx {

class NeighborInterface {
public:
    virtual ~NeighborInterface();
};

class NeighborStub : public NeighborInterface {
public:
};

}  // namespace qmx
