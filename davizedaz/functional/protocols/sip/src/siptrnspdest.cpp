/*
 * Chooses the transport and the address for an outgoing queue item, and the next thing to try when
 * a connection fails. The two resolve functions either put a literal address into DestTab or leave
 * a host name in szTargetHost for a DNS look-up. After a failure, SIPTRNSP_updateDestAddrOrTrnsp
 * first walks through DestTab and then may switch a request's transport and empty the table, after
 * which the item has to be resolved again. The state lives in the queue item: eTransport, DestTab,
 * iDestCursor and the port fields carry it from one call to the next.
 */
#include "siptrnspdest.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>

#include "fsm/fsm.h"
#include "sipmsg/sipparams.h"

namespace {

// Looked up each time: the runtime frees its log modules when it stops.
LogModule* logModule() { return fsm_getLogModule("SipTrnsp"); }

// TLS is given only when it is available, otherwise TCP takes its place; an unknown setting is
// logged and treated as UDP.
int defaultTransport(const SipTrnspDestConfig* cfg) {
    switch (cfg->eDefaultTransport) {
    case SIPTRNSP_DEFAULT_TCP: return SIP_TRANSPORT_TCP;
    case SIPTRNSP_DEFAULT_UDP: return SIP_TRANSPORT_UDP;
    case SIPTRNSP_DEFAULT_TLS:
    case SIPTRNSP_DEFAULT_TLS_AUTO: return cfg->bTlsAvailable ? SIP_TRANSPORT_TLS : SIP_TRANSPORT_TCP;
    default:
        fsm_log(logModule(), FSM_LOG_ERROR, "SipTrnsp F Unknown Default Sip Trnsp %d", cfg->eDefaultTransport);
        return SIP_TRANSPORT_UDP;
    }
}

void addDest(SIP_MSG_QUEUE_ITEM* item, const NetAddr* a) {
    NetAddrTab_add(&item->DestTab, a);
    // The next attempt starts at the first entry of the table, wherever an earlier round had
    // stopped.
    item->iDestCursor = 0;
}

// A response's host name: its address records, on the Via's port.
int needsLookup(SIP_MSG_QUEUE_ITEM* item, const char* host, int port) {
    item->szTargetHost = host;
    item->iDestPort = port;
    return SIPTRNSP_DEST_NEEDS_DNS;
}

}  // namespace

int SipTrnsp_defaultPort(int transport) {
    switch (transport) {
    case SIP_TRANSPORT_TCP:
    case SIP_TRANSPORT_UDP: return 5060;
    case SIP_TRANSPORT_TLS: return 5061;
    default: fsm_log(logModule(), FSM_LOG_WARNING, "SipTrnsp: no default port for transport %d", transport); return -1;
    }
}

// False also covers a null or empty host, so callers can pass a Via's host unchecked and read
// false as "not a literal". Brackets are stripped before parsing: "[::1]" has length 5, and the 3
// characters "::1" are copied.
bool SipTrnsp_literalAddr(const char* host, int port, int transport, NetAddr* out) {
    if (!host || !*host) return false;
    char text[MAX_NET_ADDR_STRING_SIZE];
    const size_t n = strlen(host);
    if (host[0] == '[') {
        // A length below 3 means nothing stands between the brackets; the last test keeps one byte
        // of the buffer for the terminator.
        if (n < 3 || host[n - 1] != ']' || n - 2 >= sizeof text) return false;
        memcpy(text, host + 1, n - 2);
        text[n - 2] = '\0';
    } else {
        if (n >= sizeof text) return false;
        memcpy(text, host, n + 1);
    }
    return NetAddr_initFromString(out, text, port, SipTransport_toNetProto(transport));
}

int SIPTRNSP_resolveRequestDest(const SipTrnspDestConfig* cfg, SIP_MSG_QUEUE_ITEM* item) {
    SipMsg* msg = &item->Msg;
    const StrPool* pool = &msg->pool;
    const SipUrl* url = SipMsg_getRequestUrl(msg);
    bool removeRoute = false;
    if (const SipHdrSlot* route = SipMsg_getHeaderAt(msg, SIPHDR_ROUTE, 0)) {
        const SipUrl* r = &route->nameAddr.nameAddr.url;
        // Only a loose-routing Route ("lr") is the next hop; without it the request URL remains
        // the target.
        if (SipUrl_hasParam(r, "lr", pool)) {
            url = r;
            // The removal is only noted here, because url now points into this Route and is still
            // read below.
            removeRoute = SipUrl_hasParam(r, "ds", pool);
        }
    }
    // A transport that is already set is kept. This is what makes the TCP retry after a failed TLS
    // attempt work: the second pass must not choose TLS again.
    if (item->eTransport == SIP_TRANSPORT_UNKNOWN) {
        if (item->bSecure) {
            fsm_log(logModule(), FSM_LOG_DEBUG, "SIPTRNSP_resolveRequestDest: secure channel enforced!");
            item->eTransport = SIP_TRANSPORT_TLS;
        } else {
            item->eTransport = SipUrl_getTransport(url, pool);
            if (item->eTransport == SIP_TRANSPORT_UNKNOWN) item->eTransport = defaultTransport(cfg);
        }
    }
    const char* maddr = SipUrl_getParam(url, "maddr", pool);
    // "maddr" replaces only the host; the port still comes from the URL, or from the transport's
    // default when the URL has none (a negative port).
    const char* host = maddr ? maddr : url->host;
    if (!host || !*host) return SIPTRNSP_EXC_CONNECT;
    const bool urlHasPort = url->port >= 0;
    int port = urlHasPort ? url->port : SipTrnsp_defaultPort(item->eTransport);
    NetAddr dest;
    if (!SipTrnsp_literalAddr(host, port, item->eTransport, &dest)) {
        item->szTargetHost = host;
        // A named port means address records on that port, without SRV (RFC 3263 4.2).
        if (urlHasPort) item->iForcedPort = port;
        if (removeRoute) SipMsg_removeFirstHeaderEntry(msg, SIPHDR_ROUTE);
        return SIPTRNSP_DEST_NEEDS_DNS;
    }
    if (!urlHasPort) {
        item->iDestPort = port;
        if (cfg->bTlsAvailable && item->eTransport == SIP_TRANSPORT_TLS &&
            cfg->eDefaultTransport == SIPTRNSP_DEFAULT_TLS_AUTO) {
            const int tlsPort = SipTrnsp_defaultPort(SIP_TRANSPORT_TLS);
            if (tlsPort != port) {
                fsm_log(logModule(), FSM_LOG_INFO, "SipTrnsp: Changing port for SIP TLS AUTO from %d to %d", port,
                        tlsPort);
                port = tlsPort;
                NetAddr_setIpPort(&dest, port);
            }
        }
    }
    char text[MAX_NET_ADDR_STRING_SIZE];
    NetAddr_toString(&dest, true, text, sizeof text);
    fsm_log(logModule(), FSM_LOG_INFO, "SipTrnsp: IP address or maddr in URL, sending Req to '%s'", text);
    if (removeRoute) SipMsg_removeFirstHeaderEntry(msg, SIPHDR_ROUTE);
    addDest(item, &dest);
    return SIPTRNSP_DEST_DONE;
}

// The places to look are tried in a fixed order: "maddr", then "received", then the sent-by host.
// A "maddr" settles the matter even when it is a name that must be looked up, so "received" and
// "rport" are then not read.
int SIPTRNSP_resolveResponseDest(SIP_MSG_QUEUE_ITEM* item) {
    SipMsg* msg = &item->Msg;
    const SipHdrSlot* slot = SipMsg_getHeaderAt(msg, SIPHDR_VIA, 0);
    if (!slot) {
        fsm_log(logModule(), FSM_LOG_INFO, "Got SIP response with no Via lines");
        return SIPTRNSP_EXC_NO_VIA;
    }
    if (item->bSecure) {
        fsm_log(logModule(), FSM_LOG_DEBUG, "SIPTRNSP_resolveResponseDest: secure channel enforced!");
        item->eTransport = SIP_TRANSPORT_TLS;
    } else {
        item->eTransport = SipMsg_getViaTransport(msg, 0);
    }
    if (item->eTransport == SIP_TRANSPORT_UNKNOWN) return SIPTRNSP_EXC_TRANSPORT;
    const SipHdrVia* via = &slot->via;
    const StrPool* pool = &msg->pool;
    int port = (via->flags & 8) ? int(via->port) : SipTrnsp_defaultPort(item->eTransport);
    NetAddr dest;
    if (const char* maddr = SipParams_getValue(&via->params, pool, "maddr", SIP_PARAM_MODE_NOCASE)) {
        if (!SipTrnsp_literalAddr(maddr, port, item->eTransport, &dest)) return needsLookup(item, maddr, port);
        addDest(item, &dest);
        return SIPTRNSP_DEST_DONE;
    }
    // This only warns, since "received" may still supply the address; without that, the last
    // return reports the failure.
    if (!(via->flags & 4) || !via->host) fsm_log(logModule(), FSM_LOG_WARNING, "SipTrnsp: response Via without host");
    if (const char* received = SipParams_getValue(&via->params, pool, "received", SIP_PARAM_MODE_NOCASE)) {
        const char* rport = SipParams_getValue(&via->params, pool, "rport", SIP_PARAM_MODE_NOCASE);
        // An "rport" without a value keeps the Via's port. With a value it wins: a Via port of
        // 5060 and rport=40123 send the response to port 40123, where the peer's NAT expects it.
        // The sent-by fallback below uses the changed port too.
        if (rport && *rport) {
            port = atoi(rport);
            item->iForcedPort = port;
            item->iDestPort = port;
        }
        if (SipTrnsp_literalAddr(received, port, item->eTransport, &dest)) {
            addDest(item, &dest);
            return SIPTRNSP_DEST_DONE;
        }
        fsm_log(logModule(), FSM_LOG_ERROR, "SipTrnsp(tid=%d) F Failed to decode received addr", int(item->iTransId));
    }
    if (SipTrnsp_literalAddr(via->host, port, item->eTransport, &dest)) {
        addDest(item, &dest);
        return SIPTRNSP_DEST_DONE;
    }
    if (via->host && *via->host) return needsLookup(item, via->host, port);
    return SIPTRNSP_EXC_CONNECT;
}

bool SIPTRNSP_updateDestAddrOrTrnsp(const SipTrnspDestConfig* cfg, SIP_MSG_QUEUE_ITEM* item) {
    // With three addresses the cursor goes 0, 1, 2, and the next failure falls through to the
    // transport rules.
    if (item->iDestCursor + 1 < item->DestTab.count) {
        ++item->iDestCursor;
        return true;
    }
    if (!SipMsg_isRequest(&item->Msg)) return false;
    // A secure item must not fall back to TCP, so it fails once its addresses are used up.
    if (item->bSecure) {
        item->eTransport = SIP_TRANSPORT_TLS;
        return false;
    }
    if (cfg->eDefaultTransport != SIPTRNSP_DEFAULT_TLS_AUTO) return false;
    int t = item->eTransport;
    // The comparison relies on UNKNOWN being the lowest and UDP the highest transport value.
    // Anything outside is handled as not yet chosen.
    if (t < SIP_TRANSPORT_UNKNOWN || t > SIP_TRANSPORT_UDP) {
        fsm_log(logModule(), FSM_LOG_WARNING,
                "SipTrnsp(tid=%d) SIPTRNSP_updateDestAddrOrTrnsp: UNKNOWN TRANSPORT: %d!!! Defaulting to TLS...",
                int(item->iTransId), t);
        t = SIP_TRANSPORT_UNKNOWN;
    }
    if (t == SIP_TRANSPORT_TLS)
        item->eTransport = SIP_TRANSPORT_TCP;
    else if (t == SIP_TRANSPORT_UNKNOWN)
        item->eTransport = cfg->bTlsAvailable ? SIP_TRANSPORT_TLS : SIP_TRANSPORT_TCP;
    else
        return false;
    // The old addresses were made for the previous transport and its port (5061 for TLS, 5060 for
    // TCP by default), so they cannot be reused.
    NetAddrTab_init(&item->DestTab);
    item->iDestCursor = 0;
    return true;
}
