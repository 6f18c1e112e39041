// The session and flow service: 0x0401-0x040d. Operations in slot order, each one RPC.
#pragma once

#include "qmx/ClientSessionInfo.h"
#include "qmx/qmx_client.h"

namespace qmx {

class SessionInterface {
public:
    virtual ~SessionInterface();
};

class SessionStub : public SessionInterface {
public:
};

}  // namespace qmx
