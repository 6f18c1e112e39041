// The transport species' instance record, shared by its handlers
// (siptrnsp.cpp) and its keep-alive flows (sipflow.cpp).
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "netaddr.h"
#include "sip/sipconfig.h"
#include "sip/siptrnsp.h"
#include "sipflow.h"
#include "sipsockmap.h"
#include "siptrnspaddr.h"
#include "siptrnspdest.h"

struct DnsJob;

// A host-name look-up in flight for one queue item.
struct SipTrnspDnsCtx {
    struct SipTrnspData* owner;
    int32_t iItem;      // index in the queue's items
    uint32_t dwSeq;     // the item's look-up generation: a late answer for an older one is dropped
    int32_t eStage;     // SipTrnspDnsStage
    DnsJob* job;
};

enum SipTrnspDnsStage {
    SIPTRNSP_DNS_NONE = 0,
    SIPTRNSP_DNS_SRV_SIPS = 1,
    SIPTRNSP_DNS_SRV_SIP = 2,
    SIPTRNSP_DNS_A = 3,
};

struct SipTrnspData {
    FsmStateJob state;  // first: the runtime's generic state operations read it
    LogModule* log;
    FsmAddr self;
    FsmAddr SockHandlerAddr;
    FsmAddr UserAddr;
    FsmAddr ConnLostAddr;
    int32_t iDynamicCount;
    int32_t iEntryCount;
    SockMap sockMap;  // the socket table (SockMap)
    int32_t iPendingCloseCnf;
    // The local ids of those sockets: a socket the handler closed by itself
    // (an exception crossing our close) is never confirmed, and counts as closed.
    uint32_t aPendingClose[2 * SIPTRNSP_ENTRY_COUNT];
    uint8_t bOutbound;
    char aszOutboundProxy[SIP_MAX_OUTBOUND][SIP_OUTBOUND_TEXT];
    SipTrnspListenAddrs listen;
    SIP_SOCK_MAP_ENTRY* pUdpV4Entry;
    SIP_SOCK_MAP_ENTRY* pUdpV6Entry;
    int32_t eDefaultTransport;
    uint8_t bVerifyPeer;
    uint8_t bVerifyServer;
    char szCertFile[129];
    char szCipherList[64];
    SipServerQuirks serverQuirks;
    int32_t iPendingListen;
    FsmAddr ListenReqAddr;
    int32_t iDnsIpVersion;
    uint32_t CountDownTimer;
    char szKeyPassword[33];
    char szKeyFile[129];
    char szTrustFile[257];
    char szTlsPeerName[257];
    SipMsgQueue queue;
    uint8_t bTlsAvailable;
    int32_t iConnectTimeout;
    SIPTRNSP_FLOW aFlows[SIPTRNSP_FLOW_COUNT];
    SipTrnspDnsCtx aDns[MAX_SIP_MSG_QUEUE_ITEMS];
    uint32_t dwDnsSeq;
    // The task of the handler running now: the tables' port sends with it.
    FsmTask* task;
};

SipTrnspData* SipTrnsp_instance();
