// The floor server and the floor participant as species of the state-machine
// runtime: bfcp_fcs (one state, Ready) and bfcp_fp (Idle, Common, LocalMode,
// UdpMode, TcpMode). They carry packets through the connection handler and
// talk to each other by signals; the signal ids are in sip/sipmodule.h.
#pragma once

#include <cstdint>

#include "bfcp/bfcpfcs.h"
#include "bfcp/bfcpfp.h"
#include "fsm/fsm.h"
#include "sip/sipmodule.h"

// ---- payloads of the server's signals ----------------------------------------

struct BFCP_FCS_CONFIG {
    uint32_t port;
    uint8_t udp;  // non-zero: a UDP socket; zero: a listening TCP socket
};
struct BFCP_FCS_CALL_CONNECT {
    uint32_t unused1;
    uint32_t userId;
    uint32_t conferenceId;
    char address[BFCP_FCS_ADDRESS_SIZE];
    uint32_t unused2;
    uint8_t local;
    uint8_t udp;
};
struct BFCP_FCS_ADD_LOCAL_FP {
    uint32_t conferenceId;
    uint32_t userId;
};
// The connection must already be owned by bfcp_fcs (opened with it as the
// receiver of its events): the handler has no hand-over of owners.
struct BFCP_FCS_ADD_REMOTE_FP {
    char address[BFCP_FCS_ADDRESS_SIZE];  // IP address; "IP:port" also re-binds the connection
    int32_t connectionId;
    uint32_t conferenceId;
    uint32_t userId;
};
// BFCP_Fcs_Local_Floor_Request and _Release.
struct BFCP_FCS_LOCAL_FLOOR {
    uint32_t userId;
    uint32_t floorId;
    uint32_t conferenceId;
};
struct BFCP_FCS_REMOVE_FP {
    uint32_t userId;
};
// BFCP_Fcs_Local_Floor_Request_Status and BFCP_Fcs_Local_Floor_Status.
struct BFCP_FCS_LOCAL_STATUS {
    uint32_t userId;
    uint32_t requestStatus;
};

// ---- payloads of the participant's signals -------------------------------------

struct BFCP_FP_CONFIG {
    uint32_t userData;
    BfcpFpConnectedCb onBfcpConnected;
    BfcpFpStatusCb onFloorRequestStatus;
    BfcpFpStatusCb onFloorStatus;
};
// BFCP_Tcp_Connect_Req and BFCP_Udp_Client_Mode_Req carry a BfcpConnectRequest.
struct BFCP_FP_LOCAL_MODE {
    int32_t connectionId;
    uint32_t conferenceId;
    uint32_t userId;
};
// BFCP_Fp_DisConnect_Req and BFCP_Fp_Floor_Stop.
struct BFCP_FP_CONNECTION {
    int32_t connectionId;
};
// BFCP_Fp_Floor_Request and BFCP_Fp_Floor_Release.
struct BFCP_FP_FLOOR {
    int32_t connectionId;
    uint32_t floorId;
};

extern const SPEC_DESC bfcp_fcs_specDesc;
extern const SPEC_DESC bfcp_fp_specDesc;

// Posts a signal with its payload to a floor species from outside any
// machine (the controller, a test). false: no runtime or no such species.
bool bfcp_post(uint32_t signal, uint32_t destSpec, const void* payload, uint32_t length);
