/*
 * Picks one of our own listening addresses by the other side's address family and the transport,
 * and writes it into outgoing messages. The port, Contact and sent-by functions all look it up
 * through SipTrnsp_getListenAddr, which returns a pointer into the caller's table, so nothing is
 * copied or kept between calls. They treat a null from it differently: the port and Contact
 * functions keep the port they already had, while the sent-by function gives up with an exception
 * code.
 */
#include "siptrnspaddr.h"

#include "fsm/fsm.h"
#include "sipmsg/sipparams.h"
#include "sipsockmap.h"

namespace {

// Looked up each time: the runtime frees its log modules when it stops.
LogModule* logModule() { return fsm_getLogModule("SipTrnsp"); }

// The result is added to the first slot of a family, so it must follow the order of SipListenKind:
// TLS over IPv6 is 3 + 2 = 5, which is SIPLISTEN_TLS6.
int kindOffset(int transport) {
    switch (transport) {
    case SIP_TRANSPORT_UDP: return 0;
    case SIP_TRANSPORT_TCP: return 1;
    case SIP_TRANSPORT_TLS: return 2;
    default: return -1;
    }
}

}  // namespace

const NetAddr* SipTrnsp_getListenAddr(const SipTrnspListenAddrs* listen, const NetAddr* remote, int transport) {
    int base;
    if (remote->type == NET_ADDR_TYPE_UNDEFINED) {
        fsm_log(logModule(), FSM_LOG_ERROR, "SipTrnsp F Undefined remote addres type Sip Trnsp");
        return nullptr;
    } else if (remote->type == NET_ADDR_TYPE_IPV4) {
        base = SIPLISTEN_UDP4;
    } else if (remote->type == NET_ADDR_TYPE_IPV6) {
        base = SIPLISTEN_UDP6;
    } else {
        fsm_log(logModule(), FSM_LOG_ERROR, "SipTrnsp F Error in remote addr type");
        return nullptr;
    }
    const int offset = kindOffset(transport);
    if (offset < 0) {
        fsm_log(logModule(), FSM_LOG_ERROR,
                base == SIPLISTEN_UDP4 ? "SipTrnsp Unknown IPv4 SIP transport type: %d"
                                       : "SipTrnsp Unknown IPv6 SIP transport type: %d",
                transport);
        return nullptr;
    }
    return &listen->addr[base + offset];
}

int SipTrnsp_advertisedPort(const SipTrnspListenAddrs* listen, const NetAddr* local, bool secure) {
    const NetAddr* own = SipTrnsp_getListenAddr(listen, local, secure ? SIP_TRANSPORT_TLS : SIP_TRANSPORT_TCP);
    // No listening address gives -1, which fails the test below just as port 0 does, so both cases
    // end with the local address's port.
    const int port = own ? NetAddr_getPort(own) : -1;
    return port >= 10 ? port : NetAddr_getPort(local);
}

void SipTrnsp_updateContact(SipMsg* msg, const SipTrnspListenAddrs* listen, const NetAddr* dest, int transport) {
    if (SipMsg_numHeaders(msg, SIPHDR_CONTACT) == 0) return;
    // The Contact of a 3xx names where the caller should try next, so it must not be turned into
    // our own address.
    if (!SipMsg_isRequest(msg) && SipMsg_getStatusCode(msg) >= 300 && SipMsg_getStatusCode(msg) < 400) return;
    SipHdrSlot* contact = SipMsg_getHeaderAt(msg, SIPHDR_CONTACT, 0);
    SipUrl* url = &contact->contact.nameAddr.url;
    if (SipUrl_hasParam(url, "gr", &msg->pool)) return;
    // The old parameter goes first so that the Contact cannot name two transports; over UDP none
    // is put back.
    SipParams_remove(&url->params, &msg->pool, "transport", SIP_PARAM_MODE_URI);
    if (transport == SIP_TRANSPORT_TCP) SipUrl_addParam(url, "transport", "tcp", &msg->pool);
    if (transport == SIP_TRANSPORT_TLS) SipUrl_addParam(url, "transport", "tls", &msg->pool);
    const NetAddr* own = SipTrnsp_getListenAddr(listen, dest, transport);
    const int port = own ? NetAddr_getPort(own) : -1;
    if (port > 0 && port != NET_ADDR_NO_PORT) url->port = port;
}

int SipTrnsp_setSentBy(SipMsg* msg, const SipTrnspListenAddrs* listen, const NetAddr* dest, int transport,
                       int advertisedPort) {
    const NetAddr* own = SipTrnsp_getListenAddr(listen, dest, transport);
    if (!own) return SIPTRNSP_EXC_NO_VIA;
    char host[MAX_NET_ADDR_STRING_SIZE];
    if (!NetAddr_toURLString(own, host, sizeof host)) {
        fsm_log(logModule(), FSM_LOG_ERROR, "SipTrnsp E SIPTRNSP_Ready_doSIPSendMsg: Failed to init sent-by-addr");
        return SIPTRNSP_EXC_NO_VIA;
    }
    SipHdrSlot* slot = SipMsg_getHeaderAt(msg, SIPHDR_VIA, 0);
    if (!slot) {
        fsm_log(logModule(), FSM_LOG_WARNING, "SipTrnsp: request without Via");
        return SIPTRNSP_EXC_NO_VIA;
    }
    // The look-ups that can fail come before this first change, so an early return leaves the Via
    // as it was.
    SipMsg_setViaTransport(msg, 0, transport);
    slot->via.host = StrPool_addString(&msg->pool, host);
    // Flag 4 marks the host as present and flag 8 the port; readers of a Via test them before they
    // use the fields.
    slot->via.flags |= 4;
    slot->via.port = uint32_t(advertisedPort < 9 ? 5060 : advertisedPort);
    slot->via.flags |= 8;
    if (!SipParams_has(&slot->via.params, &msg->pool, "rport", SIP_PARAM_MODE_NOCASE))
        SipParams_add(&slot->via.params, "rport", nullptr, &msg->pool);
    return SipMsg_isValid(msg) ? 0 : SIPTRNSP_EXC_NO_VIA;
}
