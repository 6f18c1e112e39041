// The registration service: 0x0801-0x0805. Operations in slot order, each one RPC.
#pragma once

#include "qmx/ClientSessionInfo.h"
#include "qmx/qmx_client.h"

namespace qmx {

class RegistrationInterface {
public:
    virtual ~RegistrationInterface();
    virtual int request(ClientSessionInfo& s, const qmx_reg_request_attr_impl_t& req) = 0;   // 0x0801
    virtual int cancel(ClientSessionInfo& s, const qmx_reg_cancel_attr_t& attr) = 0;         // 0x0802
    virtual int clientClose(ClientSessionInfo& s, uint64_t handle) = 0;                      // 0x0803
    virtual int respond(ClientSessionInfo& s, const qmx_reg_response_attr_t& attr) = 0;      // 0x0804
    virtual int serverClose(ClientSessionInfo& s, uint64_t handle) = 0;                      // 0x0805
};

}  // namespace qmx
