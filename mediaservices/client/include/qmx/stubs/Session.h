// The session and flow service: 0x0401-0x040d. Operations in slot order, each one RPC.
#pragma once

#include "qmx/ClientSessionInfo.h"
#include "qmx/qmx_client.h"

namespace qmx {

// The values of one flow creation request, in wire order.
struct FlowCreationValues {
    uint64_t session;
    sockaddr_storage local;
    sockaddr_storage remote;
    qmx_ip_protocol_t protocol;
    qmx_flow_attr_t attr;  // a shallow copy: the caller keeps the properties
    bool flow;             // false for a flow view
};

// The answer of 0x0409, in wire order.
struct FiveTuple {
    sockaddr_storage local;
    sockaddr_storage remote;
    qmx_ip_protocol_t protocol;
};

class SessionInterface {
public:
    virtual ~SessionInterface();
    virtual int createSession(ClientSessionInfo& s, const qmx_session_attr_t& attr, uint64_t* session) = 0;  // 0x0401
    virtual int destroySession(ClientSessionInfo& s, uint64_t session) = 0;                                  // 0x0402
    virtual int setSessionAttr(ClientSessionInfo& s, uint64_t session, const qmx_session_attr_t& attr) = 0;  // 0x040c
    virtual int getSessionAttr(ClientSessionInfo& s, uint64_t session, qmx_session_attr_t* attr) = 0;        // 0x040d
    virtual int startSession(ClientSessionInfo& s, uint64_t session) = 0;                                    // 0x0403
    virtual int endSession(ClientSessionInfo& s, uint64_t session) = 0;                                      // 0x0404
    virtual int getFlows(ClientSessionInfo& s, uint64_t session, qmx_flow_list_t* flows) = 0;                // 0x0405
    virtual int createFlow(ClientSessionInfo& s, const FlowCreationValues& values, uint64_t* flow) = 0;      // 0x0406
    virtual int destroyFlow(ClientSessionInfo& s, uint64_t flow) = 0;                                        // 0x0407
    virtual int getFlowSession(ClientSessionInfo& s, uint64_t flow, uint64_t* session) = 0;                  // 0x0408
    virtual int getFiveTuple(ClientSessionInfo& s, uint64_t flow, FiveTuple* tuple) = 0;                     // 0x0409
    virtual int setFlowAttr(ClientSessionInfo& s, uint64_t flow, const qmx_flow_attr_t& attr) = 0;           // 0x040a
    virtual int getFlowAttr(ClientSessionInfo& s, uint64_t flow, qmx_flow_attr_t* attr) = 0;                 // 0x040b
};

}  // namespace qmx
