/*
 * Runs a keep-alive cycle for each enabled flow slot on two timers. The interval timer sends a
 * ping; if an answer is expected the pong timer is then armed, otherwise the next interval starts
 * at once. Incoming data or a matching STUN answer clears the count of pings and starts a new
 * interval, while a pong timeout either repeats the ping or reports the flow lost and stops it.
 * Timers carry the slot index, which is checked when they fire, and a timer id of 0 means that
 * none is running.
 */
#include "sipflow.h"

#include <glib.h>

#include <cstring>
#include <string>

#include "sip/sipmodule.h"
#include "siptrnsppriv.h"
#include "sockhandler/sockhandler.h"

namespace {

std::string addrText(const NetAddr* a) {
    char text[MAX_NET_ADDR_STRING_SIZE];
    if (!a || !NetAddr_toString(a, NetAddr_getPort(a) >= 0, text, sizeof text)) return "[bad]";
    return text;
}

bool reliable(const SIPTRNSP_FLOW* flow) { return NetAddr_isReliable(&flow->RemoteAddr); }

// The index arrives with timers and configuration, so it is checked here before it reaches the
// array. Valid values are 0 to 11.
SIPTRNSP_FLOW* flowAt(SipTrnspData* p, uint32_t index) {
    if (index >= SIPTRNSP_FLOW_COUNT) {
        fsm_log(p->log, FSM_LOG_WARNING, "SipTrnsp() W keep-alive flow index %u out of range", index);
        return nullptr;
    }
    return &p->aFlows[index];
}

void stopTimer(SipTrnspData* p, uint32_t* timer) {
    if (*timer) fsm_stopTimer(p->task, *timer);
    *timer = 0;
}

// The transaction id is not made here but taken from the flow. Repeats of one ping therefore share
// an id, and a late answer to the first still matches.
void sendStunKeepAlive(SipTrnspData* p, SIPTRNSP_FLOW* flow) {
    SIP_SOCK_MAP_ENTRY* e = flow->RemoteAddr.type == NET_ADDR_TYPE_IPV6 ? p->pUdpV6Entry : p->pUdpV4Entry;
    if (!e || e->eState != SIPSOCK_INUSE) return;
    MsgBuf* buf = fsm_getBuf(p->task, sizeof(NET_SEND_REQ) + 1024);
    uint8_t* data = sockhandler_getSendData(buf);
    const uint32_t length = stunlib_encodeKeepAlive(false, &flow->TransId, data, 1024);
    if (length == 0) {
        fsm_log(p->log, FSM_LOG_WARNING, "Failed to encode stun packet.");
        fsm_returnMsgBuf(p->task, buf);
        return;
    }
    if (!sockhandler_send_req(p->task, p->SockHandlerAddr, e->SocketId.dwGlobal, buf, length, 0, &flow->RemoteAddr))
        return;
    e->iCloseCountdown = SIPTRNSP_COUNTDOWN_KEEPALIVE;
    fsm_log(p->log, FSM_LOG_INFO, "Have sent stun keepalive to %s.", addrText(&flow->RemoteAddr).c_str());
}

// A running pong timer is stopped first, or its id would be overwritten and it could no longer be
// stopped. The count goes up per wait begun, even when the ping itself could not be sent.
void expectPong(SipTrnspData* p, SIPTRNSP_FLOW* flow, int waitSec) {
    stopTimer(p, &flow->PongTimer);
    flow->PongTimer = fsm_startTimerSec(p->task, uint32_t(waitSec), SipTrnsp_Pong_Response_Timeout,
                                        uint32_t(flow->iFlowIndex));
    ++flow->iPingsOutstanding;
    fsm_log(p->log, FSM_LOG_INFO, "Expecting pong from %s in %d seconds.", addrText(&flow->RemoteAddr).c_str(),
            waitSec);
}

}  // namespace

// Wipes the timer ids without stopping the timers, so a slot in use must go through
// SipTrnsp_stopKeepAlive first. The index must be the slot's place in aFlows, because the timers
// send it back to find the slot.
void SipTrnsp_initKeepAliveSlot(SIPTRNSP_FLOW* flow, int index) {
    memset(flow, 0, sizeof *flow);
    flow->iFlowIndex = index;
    NetAddr_init(&flow->RemoteAddr);
}

SIPTRNSP_FLOW* SipTrnsp_findKeepAliveByAddr(SipTrnspData* p, const NetAddr* addr) {
    if (!addr) return nullptr;
    for (SIPTRNSP_FLOW& flow : p->aFlows)
        if (NetAddr_isSet(&flow.RemoteAddr) && NetAddr_alike(&flow.RemoteAddr, addr)) return &flow;
    return nullptr;
}

// The proxy address, the mapped address and the transaction id stay in the slot. The interval is
// lost, so a restart has to supply it again.
void SipTrnsp_stopKeepAlive(SipTrnspData* p, SIPTRNSP_FLOW* flow) {
    flow->iPingsOutstanding = 0;
    flow->iIntervalSec = 0;
    flow->bEnabled = 0;
    flow->bExpectPong = 0;
    stopTimer(p, &flow->PongTimer);
    stopTimer(p, &flow->IntervalTimer);
}

// TCP and TLS wait 80 to 99 percent of the interval: 120 seconds with random 7 gives 87 percent,
// so 104. An interval of 1 rounds down to 0, which means no ping. UDP ignores the interval and
// waits 24 to 28 seconds. The product is taken in 64 bits because a large interval times 99 would
// not fit in 32.
int SipTrnsp_keepAliveDelay(const SIPTRNSP_FLOW* flow, uint32_t random) {
    if (reliable(flow)) return int((uint64_t(random % 20 + 80) * uint64_t(uint32_t(flow->iIntervalSec))) / 100);
    return int(random % 5 + 24);
}

// Both early returns leave an interval timer that is already running as it is. bEnabled and the
// interval must be set before the call.
void SipTrnsp_scheduleKeepAlive(SipTrnspData* p, SIPTRNSP_FLOW* flow) {
    const int delay = SipTrnsp_keepAliveDelay(flow, g_random_int());
    if (delay <= 0) {
        fsm_log(p->log, FSM_LOG_WARNING, "Not scheduling keepalives at 0 seconds intervals.");
        return;
    }
    if (!flow->bEnabled) {
        fsm_log(p->log, FSM_LOG_DEBUG, "Not sheduling keep-alive for %s, it was not enabled.",
                addrText(&flow->RemoteAddr).c_str());
        return;
    }
    fsm_log(p->log, FSM_LOG_INFO, "Sheduling new keep-alive for %s in %d seconds.", addrText(&flow->RemoteAddr).c_str(),
            delay);
    stopTimer(p, &flow->IntervalTimer);
    flow->IntervalTimer =
        fsm_startTimerSec(p->task, uint32_t(delay), SipTrnsp_Ping_Interval_Timeout, uint32_t(flow->iFlowIndex));
}

// Scheduling replaces the interval timer, so each arrival of data moves the next ping a full delay
// ahead.
void SipTrnsp_pongReceived(SipTrnspData* p, SIPTRNSP_FLOW* flow) {
    fsm_log(p->log, FSM_LOG_INFO, "Noted incoming data on socket to %s, stopping keepalive timers.",
            addrText(&flow->RemoteAddr).c_str());
    flow->iPingsOutstanding = 0;
    stopTimer(p, &flow->PongTimer);
    if (flow->bEnabled)
        SipTrnsp_scheduleKeepAlive(p, flow);
    else
        fsm_log(p->log, FSM_LOG_WARNING, "Not renewing keepalive for %s.", addrText(&flow->RemoteAddr).c_str());
}

SIP_SOCK_MAP_ENTRY* SipTrnsp_flowCarrier(SipTrnspData* p, const SIPTRNSP_FLOW* flow) {
    if (!NetAddr_isSet(&flow->RemoteAddr) || !reliable(flow)) return nullptr;
    // Any non-zero flag counts as secure; both sides are reduced to bool so that differing
    // non-zero values still match.
    const bool secure = flow->bSecure != 0;
    // A closing connection discards what it reads, the flow's answers too.
    for (int i = 0; i < SIPTRNSP_DYNAMIC_COUNT; ++i) {
        SIP_SOCK_MAP_ENTRY* e = &p->sockMap.aEntries[i];
        if (e->eState != SIPSOCK_CONNECTING && e->eState != SIPSOCK_INUSE) continue;
        if (NetAddr_alike(&e->RemoteAddr, &flow->RemoteAddr) && bool(e->bSecure) == secure) return e;
    }
    return SipSockMap_findByRemote(&p->sockMap, &flow->RemoteAddr, secure);
}

// An entry without a global socket id gets nothing. The text is sent without its terminating zero,
// and the close countdown is renewed only when the send request was accepted.
void SipTrnsp_sendKeepAliveText(SipTrnspData* p, SIP_SOCK_MAP_ENTRY* e, const char* text) {
    if (!e || e->SocketId.dwGlobal == SIPTRNSP_NO_GLOBAL) return;
    const uint32_t length = uint32_t(strlen(text));
    MsgBuf* buf = fsm_getBuf(p->task, uint32_t(sizeof(NET_SEND_REQ)) + length);
    memcpy(sockhandler_getSendData(buf), text, length);
    if (!sockhandler_send_req(p->task, p->SockHandlerAddr, e->SocketId.dwGlobal, buf, length, 0, nullptr)) return;
    e->iCloseCountdown = SIPTRNSP_COUNTDOWN_KEEPALIVE;
}

void SipTrnsp_configureKeepAlive(SipTrnspData* p, const SipTrnspKeepAliveCfg* cfg) {
    // The negative index has to be refused before the cast to unsigned below. With only group 0
    // allowed, the flow index is the slot number, and flowAt refuses 12 and above.
    if (cfg->iGroup != 0 || cfg->iFlowIndex < 0) {
        fsm_log(p->log, FSM_LOG_WARNING, "SipTrnsp() W keep-alive slot %d/%d out of range", int(cfg->iGroup),
                int(cfg->iFlowIndex));
        return;
    }
    SIPTRNSP_FLOW* flow = flowAt(p, uint32_t(cfg->iGroup * SIPTRNSP_FLOW_COUNT + cfg->iFlowIndex));
    if (!flow) return;
    if (!cfg->bEnable) {
        if (flow->bEnabled) {
            fsm_log(p->log, FSM_LOG_INFO, "Stopping keep-alive pings on %s.", addrText(&flow->RemoteAddr).c_str());
            SipTrnsp_stopKeepAlive(p, flow);
        }
        return;
    }
    // For a flow already running, the new interval counts from the next scheduling on; the timer
    // in progress is not restarted.
    flow->iIntervalSec = cfg->iIntervalSec;
    if (!flow->bEnabled) {
        flow->iPingsOutstanding = 0;
        flow->bEnabled = 1;
        flow->bExpectPong = cfg->bExpectPong ? 1 : 0;
        SipTrnsp_scheduleKeepAlive(p, flow);
        fsm_log(p->log, FSM_LOG_INFO, "Starting keep-alive pings on %s; %s.", addrText(&flow->RemoteAddr).c_str(),
                cfg->bExpectPong ? "expecting pong" : "not expecting pong");
    }
    if (cfg->bExpectPong) {
        flow->bExpectPong = 1;
    } else if (flow->bExpectPong) {
        flow->bExpectPong = 0;
        // While a pong is awaited no interval timer has been started for the next ping. Treating
        // the pong as received stops the wait, which could otherwise end in closing the
        // connection, and schedules that ping.
        if (flow->iPingsOutstanding > 0) {
            fsm_log(p->log, FSM_LOG_INFO, "Terminating waiting for keepalive by spoofing pong for %s.",
                    addrText(&flow->RemoteAddr).c_str());
            SipTrnsp_pongReceived(p, flow);
        }
    }
}

void SipTrnsp_pingIntervalTimeout(SipTrnspData* p, uint32_t index) {
    SIPTRNSP_FLOW* flow = flowAt(p, index);
    if (!flow) return;
    // This timer has fired, so its id is forgotten before scheduling could try to stop it.
    flow->IntervalTimer = 0;
    int wait;
    if (reliable(flow)) {
        SIP_SOCK_MAP_ENTRY* e = SipTrnsp_flowCarrier(p, flow);
        // With no connection nothing is sent, but the wait below still begins. If a pong is
        // expected, the flow is then reported lost after 10 seconds.
        if (e)
            SipTrnsp_sendKeepAliveText(p, e, "\r\n\r\n");
        else
            fsm_log(p->log, FSM_LOG_WARNING, "Failed to find socket for tcp/tls connection to %s",
                    addrText(&flow->RemoteAddr).c_str());
        wait = SIPFLOW_STREAM_WAIT_SEC;
    } else {
        stunlib_createTransId(&flow->TransId, g_random_int(), 1);
        sendStunKeepAlive(p, flow);
        wait = SIPFLOW_UDP_WAIT_SEC;
    }
    // When a pong is expected, the next interval is left to SipTrnsp_pongReceived, so a new ping
    // does not start while the last one is unanswered.
    if (!flow->bExpectPong) {
        SipTrnsp_scheduleKeepAlive(p, flow);
        return;
    }
    expectPong(p, flow, wait);
}

void SipTrnsp_pongResponseTimeout(SipTrnspData* p, uint32_t index) {
    SIPTRNSP_FLOW* flow = flowAt(p, index);
    if (!flow) return;
    fsm_log(p->log, FSM_LOG_DEBUG, "Keepalive timed out for proxy %s.", addrText(&flow->RemoteAddr).c_str());
    flow->PongTimer = 0;
    // A count of 0 means data came in after the ping, so the timeout is out of date.
    if (reliable(flow) && flow->iPingsOutstanding == 0) return;
    // With a pong expected, UDP sends up to 7 pings 3 seconds apart. The first leaves the count at
    // 1, each timeout below 7 repeats the ping, and the timeout at 7, about 21 seconds after the
    // first, gives the flow up. TCP and TLS get one wait only.
    if (!reliable(flow) && flow->iPingsOutstanding < SIPFLOW_UDP_MAX_PINGS) {
        sendStunKeepAlive(p, flow);
        if (flow->bExpectPong) expectPong(p, flow, SIPFLOW_UDP_WAIT_SEC);
        return;
    }
    fsm_log(p->log, FSM_LOG_INFO, "Closing down connection to %s beacuse of keealive timeout.",
            addrText(&flow->RemoteAddr).c_str());
    // The flow index serves as the destination instance, so each flow's loss goes to the instance
    // of the same number.
    MsgBuf* buf = fsm_getBuf(p->task, 0);
    if (!fsm_sendMsg(p->task, SipTrnsp_Connection_Lost_Ind, p->ConnLostAddr.specId, uint32_t(flow->iFlowIndex), buf))
        fsm_returnMsgBuf(p->task, buf);
    flow->iPingsOutstanding = 0;
    if (reliable(flow))
        if (SIP_SOCK_MAP_ENTRY* e = SipTrnsp_flowCarrier(p, flow)) SipSockMap_free(&p->sockMap, e);
    // This also disables the flow; pings resume only after SipTrnsp_configureKeepAlive enables it
    // again.
    SipTrnsp_stopKeepAlive(p, flow);
}

// A message that fails one of the checks changes nothing in the flow, so a running pong timer goes
// on towards its timeout.
void SipTrnsp_flowStunAnswer(SipTrnspData* p, SIPTRNSP_FLOW* flow, const uint8_t* data, uint32_t length) {
    StunMsg msg;
    memset(&msg, 0, sizeof msg);
    bool accepted = false;
    if (!stunlib_DecodeMessage(data, length, &msg, nullptr, nullptr, false)) {
        fsm_log(p->log, FSM_LOG_INFO, "Failed to decode STUN message.");
    } else if (msg.msgHdr.msgType != STUN_MSG_BindResponseMsg) {
        fsm_log(p->log, FSM_LOG_INFO, "STUN message was not a binding response (type: %d).", int(msg.msgHdr.msgType));
    } else if (memcmp(msg.msgHdr.id.octet, flow->TransId.octet, sizeof flow->TransId.octet) != 0) {
        // Only the answer to our own request proves the flow alive.
        fsm_log(p->log, FSM_LOG_INFO, "STUN answer from %s does not match the flow's transaction id.",
                addrText(&flow->RemoteAddr).c_str());
    } else if (!msg.hasXorMappedAddress) {
        fsm_log(p->log, FSM_LOG_INFO, "STUN message did not contain a xor mapped address (we should tear down flow)");
    } else {
        accepted = true;
    }
    if (!accepted) {
        fsm_log(p->log, FSM_LOG_WARNING, "Stun response not accepted");
        return;
    }
    // Only the first accepted answer is stored, port 0 meaning none yet; a different mapped
    // address in a later answer does not replace it. An IPv4 address fills the first 4 of the 16
    // bytes, copied as it lies in memory.
    if (flow->MappedAddr.port == 0) {
        const StunIPAddress& x = msg.xorMappedAddress;
        flow->MappedAddr.family = x.familyType;
        flow->MappedAddr.port = x.port;
        if (x.familyType == STUN_ADDR_IPv6Family)
            memcpy(flow->MappedAddr.addr, x.addr.v6Addr, 16);
        else
            memcpy(flow->MappedAddr.addr, &x.addr.v4Addr, 4);
        fsm_log(p->log, FSM_LOG_INFO, "Storing xor mapped address in first STUN message (0x%x:%d).",
                x.familyType == STUN_ADDR_IPv4Family ? unsigned(x.addr.v4Addr) : 0u, int(x.port));
    }
    SipTrnsp_pongReceived(p, flow);
}

// Goes further than stopping: the proxy address is cleared too, so SipTrnsp_findKeepAliveByAddr
// passes over the slot until it is filled again.
void SipTrnsp_resetFlows(SipTrnspData* p) {
    for (int i = 0; i < SIPTRNSP_FLOW_COUNT; ++i) {
        SipTrnsp_stopKeepAlive(p, &p->aFlows[i]);
        SipTrnsp_initKeepAliveSlot(&p->aFlows[i], i);
    }
}
