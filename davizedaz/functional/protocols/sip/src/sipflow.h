// Keep-alive flows towards the outbound proxies (RFC 5626): a STUN Binding
// Request over UDP, CR LF CR LF over TCP and TLS, the answer awaited, a dead
// flow reported to its registration instance.
#pragma once

#include <cstdint>

#include "fsm/fsm.h"
#include "netaddr.h"
#include "stunlib.h"

#define SIPTRNSP_FLOW_COUNT 12
// Answer waits and the UDP tolerance.
#define SIPFLOW_UDP_WAIT_SEC 3
#define SIPFLOW_STREAM_WAIT_SEC 10
#define SIPFLOW_UDP_MAX_PINGS 7

struct SipFlowMappedAddr {
    uint8_t family;
    uint16_t port;  // 0 until stored
    uint8_t addr[16];
};

struct SIPTRNSP_FLOW {
    int32_t iFlowIndex;
    NetAddr RemoteAddr;
    uint8_t bSecure;
    int32_t iPingsOutstanding;
    int32_t iIntervalSec;
    uint8_t bEnabled;
    uint8_t bExpectPong;
    uint32_t PongTimer;
    uint32_t IntervalTimer;
    SipFlowMappedAddr MappedAddr;
    StunMsgId TransId;
};

struct SipTrnspData;
struct SipTrnspKeepAliveCfg;
struct SIP_SOCK_MAP_ENTRY;

void SipTrnsp_initKeepAliveSlot(SIPTRNSP_FLOW* flow, int index);
SIPTRNSP_FLOW* SipTrnsp_findKeepAliveByAddr(SipTrnspData* p, const NetAddr* addr);
void SipTrnsp_stopKeepAlive(SipTrnspData* p, SIPTRNSP_FLOW* flow);
void SipTrnsp_pongReceived(SipTrnspData* p, SIPTRNSP_FLOW* flow);
void SipTrnsp_scheduleKeepAlive(SipTrnspData* p, SIPTRNSP_FLOW* flow);
void SipTrnsp_sendKeepAliveText(SipTrnspData* p, SIP_SOCK_MAP_ENTRY* entry, const char* text);
// The connection a TCP or TLS flow's keep-alives go on: one to the proxy that
// still reads, else one waiting to close; none for a UDP flow.
SIP_SOCK_MAP_ENTRY* SipTrnsp_flowCarrier(SipTrnspData* p, const SIPTRNSP_FLOW* flow);
// The keep-alive delay in seconds for a flow and a random value (0: none).
int SipTrnsp_keepAliveDelay(const SIPTRNSP_FLOW* flow, uint32_t random);

// Signal handlers.
void SipTrnsp_configureKeepAlive(SipTrnspData* p, const SipTrnspKeepAliveCfg* cfg);
void SipTrnsp_pingIntervalTimeout(SipTrnspData* p, uint32_t index);
void SipTrnsp_pongResponseTimeout(SipTrnspData* p, uint32_t index);
// A STUN message from a peer that has a flow.
void SipTrnsp_flowStunAnswer(SipTrnspData* p, SIPTRNSP_FLOW* flow, const uint8_t* data, uint32_t length);
// Every flow stopped and cleared (timers first).
void SipTrnsp_resetFlows(SipTrnspData* p);
