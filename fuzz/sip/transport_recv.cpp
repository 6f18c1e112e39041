// What the transport does with received bytes before the transaction layer,
// through its own entry point: one datagram, and a stream cut into reads of
// any size, each framed on the socket's decoder, checked, answered 400 when
// a request fails, or taken as STUN: a STUN message goes to a keep-alive
// flow as its answer (half the time the flow awaits the message's own
// transaction id). Whatever is delivered or answered encodes; every
// delivered request except an ACK gets a server identity that matches itself.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "SipFuzz.h"
#include "sipmsg/sippartialdecoder.h"
#include "siptransmap.h"
#include "siptrnsppriv.h"
#include "siptrnsprecv.h"

namespace {

void mustEncode(const SipMsg* msg) {
    static std::vector<char> out(70000);
    StrBuf sb;
    StrBuf_init(&sb, out.data(), uint32_t(out.size()));
    SipMsg_encode(msg, &sb);
    if (StrBuf_getOverflow(&sb)) abort();
}

SipTransMap* g_map = nullptr;

void deliver(void*, SIP_SOCK_MAP_ENTRY*, const NetAddr*, const SipMsg* msg) {
    mustEncode(msg);
    if (!SipMsg_isRequest(msg) || SipMsg_getMethod(msg) == SIPMETHOD_ACK) return;
    SipTransMap_init(g_map);
    const int index = SipTransMap_allocate(g_map, msg, false);
    if (index >= 0 && SipTransMap_lookupByMsg(g_map, msg, false) != index) abort();
}

void send400(void*, SIP_SOCK_MAP_ENTRY*, const SipMsg* rsp) {
    if (SipMsg_getStatusCode(rsp) != 400) abort();
    mustEncode(rsp);
}

// A flow that is not enabled: an accepted answer ends in no timer.
void stun(void*, const NetAddr*, const uint8_t* data, uint32_t length) {
    static std::unique_ptr<SipTrnspData> trnsp(new SipTrnspData());
    SipTrnspData* p = trnsp.get();
    p->log = fsm_getLogModule("SipTrnsp");
    SIPTRNSP_FLOW* flow = &p->aFlows[0];
    SipTrnsp_initKeepAliveSlot(flow, 0);
    NetAddr_initFromString(&flow->RemoteAddr, "192.0.2.1", 3478, NET_PROTO_UDP);
    flow->iPingsOutstanding = 1;
    if (length >= 20 && (data[length - 1] & 1)) memcpy(flow->TransId.octet, data + 8, sizeof flow->TransId.octet);
    SipTrnsp_flowStunAnswer(p, flow, data, length);
    if (flow->PongTimer || flow->IntervalTimer) abort();
}
bool listening(void*, int, int) { return true; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sipfuzz::Setup setup;
    static std::unique_ptr<SipTransMap> map(new SipTransMap);
    static std::unique_ptr<SIP_SOCK_MAP_ENTRY> entry(new SIP_SOCK_MAP_ENTRY());
    g_map = map.get();
    const SipTrnspRecvPort port{nullptr, deliver, send400, stun, listening};
    NetAddr peer;
    NetAddr_initFromString(&peer, "192.0.2.1", 40000 + int(size % 1000), NET_PROTO_UDP);

    SIPPartialDecoder_init(&entry->Decoder);
    const uint32_t datagram = uint32_t(size < SIPTRNSP_RECV_BUFFER_SIZE ? size : SIPTRNSP_RECV_BUFFER_SIZE);
    memcpy(entry->aRecvBuffer, data, datagram);
    SipTrnsp_processReceived(entry.get(), &peer, datagram, false, &port);

    SIPPartialDecoder_init(&entry->Decoder);
    uint32_t x = uint32_t(size) * 2654435761u;
    for (size_t at = 0; at < size;) {
        x = x * 1103515245u + 12345u;
        uint32_t n = 1 + (x >> 16) % 600;
        if (n > size - at) n = uint32_t(size - at);
        memcpy(entry->aRecvBuffer, data + at, n);
        at += n;
        if (!SipTrnsp_processReceived(entry.get(), &peer, n, true, &port)) break;  // the socket closes
    }
    return 0;
}
