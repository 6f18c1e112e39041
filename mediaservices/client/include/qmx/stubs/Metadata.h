// The metadata service: 0x0901-0x0905. Operations in slot order, each one RPC.
#pragma once

#include "qmx/ClientSessionInfo.h"
#include "qmx/qmx_client.h"

namespace qmx {

class MetadataInterface {
public:
    virtual ~MetadataInterface();
};

class MetadataStub : public MetadataInterface {
public:
};

}  // namespace qmx
