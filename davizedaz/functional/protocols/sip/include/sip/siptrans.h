// The records that travel between the transaction user, the transaction
// layer (SipTrLay), the transactions (SipTrans, one per instance) and the
// transport (SipTrnsp), and the exception codes they carry. Every SIP message
// in a signal is a whole SipMsg copy with its own pool: fill one with
// SipMsg_copy, never with a plain memory copy.
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "netaddr.h"
#include "sip/sipconfig.h"
#include "sipmsg/sipmsg.h"

// Number of transaction instances, and the call-carrying share kept free for
// INVITE, BYE and UPDATE (one per session instance).
#define SIPTRANS_COUNT 30
#define SIPTRANS_SESSION_COUNT 10

// Exception codes from the transport and the layer, carried on to the user.
enum SipTransException {
    SIPEXC_CONNECT = 1,         // connection refused or no address found
    SIPEXC_NO_TRANSACTION = 2,  // the layer has no transaction free
    SIPEXC_NO_VIA = 3,
    SIPEXC_NO_RESOURCE = 4,  // no queue item, no socket, queue full, send failed
    SIPEXC_ENCODE = 5,
    SIPEXC_NO_DNS_CLIENT = 7,  // retried by the transaction
    SIPEXC_SOCKET_CLOSED = 8,
    SIPEXC_TIMEOUT = 9,
    SIPEXC_TRANSPORT = 10,
    SIPEXC_TLS_REFUSED = 11,
    SIPEXC_TLS_BAD_INPUT = 12,
    SIPEXC_TLS_RESOURCES = 13,
};

// Layer -> one transaction: every SIPTrans_Send_* and SIPTrans_Recv_* signal.
struct SipTransMsg {
    int32_t iTransId;
    int32_t iUserRef;
    NetAddr RemoteAddr;
    NetAddr LocalAddr;
    uint8_t bSecure;
    uint8_t bTlsVerified;
    int32_t iProfile;
    SipMsg Msg;
};

// User <-> layer: SIPTrans_Req, _Prov_Res, _Res, _200_Ack_Req, _200_Ok_Req
// from the user; SIPTrans_Ind, _Prov_Cnf, _Cnf, _200_Ack_Ind, _200_Ok_Ind to it.
struct SipTransUserMsg {
    int32_t iTransId;
    int32_t iUserRef;
    NetAddr RemoteAddr;
    NetAddr LocalAddr;
    SipMsg Msg;
    uint8_t bSecure;
    uint8_t bTlsVerified;
    int32_t iProfile;
};

// SIPTrans_Auth_Challenge: a 401 or 407 final answer to a client transaction.
struct SipTransAuthChallenge {
    int32_t iTransId;
    int32_t iUserRef;
    NetAddr RemoteAddr;
    SipMsg Request;
    SipMsg Response;
};

// SIPTrans_Rej, both ways (to the user with the reason; from the user to
// abandon a server transaction).
struct SipTransRej {
    int32_t iTransId;
    int32_t iUserRef;
    int32_t iException;
    NetAddr Addr;
};

// SIPTrans_Term_Ind, SIPTrans_Term_Res, SipTrnsp_Trans_Term_Req.
struct SipTransTerm {
    int32_t iTransId;
};

// SipTrnsp_Send_Msg_Req.
struct SipTrnspSendMsgReq {
    int32_t iTransId;
    int32_t iUserRef;
    uint8_t bRetransCount;  // 1 on a response the transport built itself
    uint8_t bSecure;
    SipMsg Msg;
    int32_t iProfile;
};

// SipTrnsp_Send_Msg_Cnf.
struct SipTrnspSendMsgCnf {
    int32_t iTransId;
    int32_t iUnused;  // -1
    NetAddr DestAddr;
    uint8_t bSecure;
    uint8_t bTlsVerified;
};

// SipTrnsp_Send_Msg_Rej and SipTrnsp_Msg_Excpt.
struct SipTrnspSendMsgRej {
    int32_t iTransId;
    int32_t iUnused;
    int32_t iException;
    NetAddr Addr;
    uint8_t bRetry;  // SipTrnsp_Msg_Excpt only
};

// SipTrnsp_Recv_Msg_Ind.
struct SipTrnspRecvMsgInd {
    int32_t iTransId;
    int32_t iUserRef;
    NetAddr SrcAddr;
    NetAddr LocalAddr;
    uint8_t bSecure;
    uint8_t bTlsVerified;
    SipMsg Msg;
    int32_t iSocketId;
};

// SipTrnsp_Recv_Msg_Res and SipTrnsp_Recv_Msg_Dny.
struct SipTrnspRecvMsgRes {
    int32_t iTransId;
    int32_t iUnused;
    int32_t iSocketId;
};

// The configuration (SIP_Int_Config_Req) as the transactions, their layer and
// the transport read it; null when the payload is too short.
const SipConfig* sipTrans_config(const void* config, uint32_t length);
// An address of the configuration as the runtime's address.
inline FsmAddr sipTrans_addr(const SipConfigAddr& a) { return FsmAddr{uint32_t(a.species), uint32_t(a.instance)}; }

extern const SPEC_DESC SipTrans_specDesc;
extern const SPEC_DESC SipTrLay_specDesc;
