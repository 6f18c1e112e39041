// The Pathmark service: 0x0601-0x0607. Operations in slot order, each one RPC.
#pragma once

#include "qmx/ClientSessionInfo.h"
#include "qmx/qmx_client.h"

namespace qmx {

// Declares the calls through which a client creates, inspects and ends Pathmark sessions. Any of
// the three create calls hands back a 64-bit handle through pz, and destroySession, getFlow and
// getSessionStatus take that handle to name the session. Declaration order fixes the virtual
// slots, so moving an operation changes the table for implementers and callers alike.
class PathmarkInterface {
public:
    virtual ~PathmarkInterface();
    virtual int createSession(ClientSessionInfo& s, const qmx_pz_creation_tuple_t& tuple, uint64_t* pz) = 0;  // 0x0601
    virtual int createReverseSessionAuto(ClientSessionInfo& s, uint64_t flow, const qmx_pz_session_conf_t& session,
                                         const qmx_pz_profile_conf_t& profile,
                                         const qmx_pz_reverse_discovery_conf_t& discovery, uint64_t* pz) = 0;  // 0x0602
    // Differs from the Auto variant only in its last input, a reverse target instead of discovery
    // settings.
    virtual int createReverseSessionTargeted(ClientSessionInfo& s, uint64_t flow, const qmx_pz_session_conf_t& session,
                                             const qmx_pz_profile_conf_t& profile,
                                             const qmx_pz_reverse_target_conf_t& target, uint64_t* pz) = 0;  // 0x0603
    virtual int destroySession(ClientSessionInfo& s, uint64_t pz) = 0;                                        // 0x0604
    virtual int getFlow(ClientSessionInfo& s, uint64_t pz, uint64_t* flow) = 0;                               // 0x0605
    virtual int getSessionStatus(ClientSessionInfo& s, uint64_t pz, qmx_pz_status_t* status) = 0;             // 0x0606
    // Takes no handle of its own, unlike getSessionStatus: the request is described by info alone.
    virtual int getReport(ClientSessionInfo& s, const qmx_pz_report_info_t& info, qmx_pz_report_tuple_t* report) = 0;  // 0x0607
};

}  // namespace qmx
