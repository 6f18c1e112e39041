// The registration service: 0x0801-0x0805. Operations in slot order, each one RPC.
#pragma once

#include "qmx/ClientSessionInfo.h"
#include "qmx/qmx_client.h"

namespace qmx {

class RegistrationInterface {
public:
    virtual ~RegistrationInterface();
};

class RegistrationStub : public RegistrationInterface {
public:
};

}  // namespace qmx
