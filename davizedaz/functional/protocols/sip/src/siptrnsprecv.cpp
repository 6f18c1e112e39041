/*
 * Turns the bytes read from a socket into STUN packets, SIP messages or 400 answers.
 * SipTrnsp_processReceived feeds the socket entry's decoder, which keeps a half-received message
 * between reads on a stream but starts afresh for each datagram. A finished message passes the
 * header, Via and CSeq checks before it reaches the port's deliver callback. A request that fails
 * decoding or the top Via check is answered through send400, while bad responses and ACKs are
 * dropped. The request check also rewrites the top Via, so it is part of the processing and not a
 * mere test.
 */
#include "siptrnsprecv.h"

#include <glib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fsm/fsm.h"
#include "sipmsg/sipparams.h"
#include "sipmsg/sipredact.h"
#include "siptrnspdest.h"
#include "stunlib.h"

namespace {

// Looked up each time: the runtime frees its log modules when it stops.
LogModule* logModule() { return fsm_getLogModule("SipTrnsp"); }

// The fixed "%s" keeps a percent sign in the text from being taken as a format.
void logError(const char* text) { fsm_log(logModule(), FSM_LOG_ERROR, "%s", text); }

}  // namespace

// Control characters and bytes outside ASCII become %XX, so "a\nb" turns into "a%0Ab"; a raw line
// end would break the status line of the response. Text that is too long is cut, and a null or
// empty text gives "Bad Request".
void sanitiseParserReasonPhrase(const char* text, char* dest, size_t limit) {
    g_assert(limit > 0);  // maxSanitisedLength > 0
    size_t used = 0;
    for (const char* c = text; c && *c && used + 1 < limit; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        if (byte >= 0x20 && byte <= 0x7E) {
            dest[used++] = char(byte);
        } else {
            // With a limit of 8, an escape at used = 4 just fits (4 + 3 + 1), while at used = 5
            // the text ends before it, so an escape is never cut in half.
            if (used + 3 + 1 > limit) break;  // the escape and the terminator must both fit
            snprintf(dest + used, 4, "%%%02hhX", byte);
            used += 3;
        }
    }
    dest[used] = '\0';
    if (used == 0) g_strlcpy(dest, "Bad Request", limit);
}

// Records in the top Via where the request really came from, so that the response can be sent back
// there. The changes stay even when the result is false. A second run with the same peer, as
// SipTrnsp_build400 makes, removes the values of the first and writes the same ones again.
bool SipTrnsp_checkTopVia(SipMsg* request, const NetAddr* peer) {
    SipHdrSlot* slot = SipMsg_getHeaderAt(request, SIPHDR_VIA, 0);
    if (!slot) {
        logError("SipTrnsp() E No Via lines present");
        return false;
    }
    if (SipMsg_getViaTransport(request, 0) == SIP_TRANSPORT_UNKNOWN) {
        logError("SipTrnsp() E Unknown protocol supplied as top Via header");
        return false;
    }
    SipHdrVia* via = &slot->via;
    StrPool* pool = &request->pool;
    const bool rport = SipParams_has(&via->params, pool, "rport", SIP_PARAM_MODE_NOCASE);
    if (rport) SipParams_remove(&via->params, pool, "rport", SIP_PARAM_MODE_NOCASE);
    // Only the receiving side may state "received", so a value sent by the peer is dropped before
    // ours is added.
    SipParams_remove(&via->params, pool, "received", SIP_PARAM_MODE_NOCASE);
    char host[MAX_NET_ADDR_STRING_SIZE];
    if (!NetAddr_toURLString(peer, host, sizeof host)) {
        logError("SipTrnsp() E Failed encode RecvAddr into string");
        return false;
    }
    SipParams_add(&via->params, "received", host, pool);
    if (!(via->flags & 4) || !via->host) {
        logError("SipTrnsp() E Top-most Via line has no host");
        return false;
    }
    // rport goes in before the CSeq verdict, so that a 400 for a mismatch
    // still finds its way back through the peer's NAT.
    if (strcmp(via->host, host) != 0 || rport) {
        // The sent-by is compared as text with the peer's address, so a host name there counts as
        // different and gets an "rport" even if the peer did not ask for one. Twelve bytes hold
        // any 32-bit number with its sign and terminator.
        char port[12];
        snprintf(port, sizeof port, "%d", NetAddr_getPort(peer));
        SipParams_add(&via->params, "rport", port, pool);
    }
    const SipHdrSlot* cseq = SipMsg_getHeader(request, SIPHDR_CSEQ);
    if (cseq && (cseq->cseq.flags & 1)) {
        const char* method = SipMsg_getMethodText(request);
        // The comparison is case-sensitive, as SIP method names are. A request without a CSeq is
        // not refused at this point.
        if (!method || strcmp(method, cseq->cseq.method) != 0) {
            logError("SipTrnsp() E CSeq- and and Request-method does not match");
            return false;
        }
    }
    return true;
}

bool SipTrnsp_build400(SipMsg* request, const NetAddr* peer, const char* errorText, SipMsg* response) {
    SipTrnsp_checkTopVia(request, peer);  // its additions go into the answer; its verdict is already known
    char reason[SIPTRNSP_REASON_LIMIT];
    sanitiseParserReasonPhrase(errorText, reason, sizeof reason);
    return SipMsg_initResponse(response, request, 400, reason);
}

namespace {

bool debugOn() { return logModule()->level >= FSM_LOG_DEBUG; }

// Received text in the log: redacted, and built only when debug is on.
void logIncoming(const char* data, uint32_t length) {
    // Redacting copies the whole text, so the level is checked first. Very short input, such as a
    // keep-alive of two CRLF pairs (4 bytes), is not logged.
    if (!debugOn() || length < 6) return;
    const std::string text = SipRedact_text(data, length);
    fsm_log(logModule(), FSM_LOG_DEBUG, "Incoming SIP message: ---------------------------------------------\n%s\n\n",
            text.c_str());
}

// Empty input counts as false, so it is not taken for a keep-alive.
bool onlyLineEnds(const char* data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        if (data[i] != '\r' && data[i] != '\n') return false;
    return length > 0;
}

// A request that failed decoding or the top-Via check learns why (the peer
// would otherwise resend until it gives up); an ACK is never answered
// (RFC 3261 17.2.3), nor is a response.
void answer400(SIP_SOCK_MAP_ENTRY* entry, SipMsg* msg, const NetAddr* peer, const char* error,
               const SipTrnspRecvPort* port) {
    if (debugOn()) SipMsg_log(msg);
    if (!SipMsg_isRequest(msg)) {
        fsm_log(logModule(), FSM_LOG_DEBUG, "Receive Response Decode Error: %s", error ? error : "");
        return;
    }
    if (SipMsg_getMethod(msg) == SIPMETHOD_ACK) {
        fsm_log(logModule(), FSM_LOG_INFO, "ACK that failed decoding or validation - dropped unanswered");
        return;
    }
    // The response is freed when this function returns, so send400 must have finished with the
    // object by then.
    std::unique_ptr<SipMsg> rsp(new SipMsg);
    if (SipTrnsp_build400(msg, peer, error, rsp.get())) {
        port->send400(port->ctx, entry, rsp.get());
        return;
    }
    fsm_log(logModule(), FSM_LOG_INFO,
            "Request that failed decoding lacks a readable Via, From, To, Call-ID or CSeq - dropped unanswered");
}

void deliverDecoded(SIP_SOCK_MAP_ENTRY* entry, const NetAddr* peer, SipMsg* msg, const SipTrnspRecvPort* port) {
    // A message that lacks mandatory headers is dropped without an answer, even when it is a
    // request.
    if (!SipMsg_hasMandatoryHeaders(msg)) {
        logError("Incoming SIP message missing mandatory header(s)");
        return;
    }
    if (!SipMsg_isRequest(msg)) {
        if (SipTrnsp_checkResponse(msg, port)) port->deliver(port->ctx, entry, peer, msg);
        return;
    }
    if (!SipTrnsp_checkTopVia(msg, peer)) {
        answer400(entry, msg, peer, SIPTRNSP_VALIDATION_FAILED, port);
        return;
    }
    port->deliver(port->ctx, entry, peer, msg);
}

}  // namespace

// A response should carry the Via that we put into our own request, so its sent-by has to be an IP
// literal for which we have a listening address of that family and transport. A host name there is
// refused.
bool SipTrnsp_checkResponse(const SipMsg* response, const SipTrnspRecvPort* port) {
    if (SipMsg_isRequest(response)) {
        logError("SipTrnsp E SIPMSG is not a response");
        return false;
    }
    const uint16_t status = SipMsg_getStatusCode(response);
    // The Contact of a 2xx to an INVITE is where the ACK and later requests in the dialog go, so
    // the call could not continue without it.
    if (SipMsg_getCSeqMethod(response) == SIPMETHOD_INVITE && status >= 200 && status < 300 &&
        SipMsg_numHeaders(response, SIPHDR_CONTACT) == 0) {
        logError("SipTrnspE Contact header is mandatory for 2xx response to INVITE");
        return false;
    }
    const SipHdrSlot* slot = SipMsg_getHeaderAt(response, SIPHDR_VIA, 0);
    if (!slot) {
        logError("SipTrnsp E No Via lines in response");
        return false;
    }
    const SipTransport transport = SipMsg_getViaTransport(response, 0);
    if (transport == SIP_TRANSPORT_UNKNOWN) {
        logError("SipTrnsp E Unknown protocol in Via header");
        return false;
    }
    NetAddr sentBy;
    NetAddr_init(&sentBy);
    // The port plays no part in this check, so -1 is enough when the Via names none.
    const int viaPort = (slot->via.flags & 8) ? int(slot->via.port) : -1;
    if (!(slot->via.flags & 4) || !slot->via.host ||
        !SipTrnsp_literalAddr(slot->via.host, viaPort, transport, &sentBy)) {
        logError("SipTrnsp E Failed to get Via addr");
        return false;
    }
    if (!port->haveListenAddr(port->ctx, sentBy.type, transport)) {
        logError("SipTrnsp E Failed to get sentByAddr");
        return false;
    }
    return true;
}

// Returns false only when decoding failed. STUN packets, keep-alives and messages refused by the
// later checks still give true.
bool SipTrnsp_processReceived(SIP_SOCK_MAP_ENTRY* entry, const NetAddr* peer, uint32_t length, bool reliable,
                              const SipTrnspRecvPort* port) {
    if (length > SIPTRNSP_RECV_BUFFER_SIZE) length = SIPTRNSP_RECV_BUFFER_SIZE;
    const char* data = entry->aRecvBuffer;
    bool msft = false;
    // STUN shares the socket with SIP and has to be recognised before the SIP decoder sees the
    // bytes; the whole read is then passed on as one packet.
    if (stunlib_isStunMsg(reinterpret_cast<const uint8_t*>(data), length, &msft)) {
        fsm_log(logModule(), FSM_LOG_DEBUG, "Got STUN packet.");
        port->stun(port->ctx, peer, reinterpret_cast<const uint8_t*>(data), length);
        return true;
    }
    uint32_t decoded = 0;
    bool ok = true;
    bool stop = false;
    while (decoded < length && !stop) {
        uint32_t left = 0;
        const uint32_t offered = length - decoded;
        logIncoming(data + decoded, offered);
        const int r = SIPPartialDecoder_process(&entry->Decoder, data + decoded, offered, reliable, &left);
        // The decoder reports in left how many bytes it did not use. If a stream read of 900 bytes
        // holds messages of 500 and 400, the first pass leaves 400 and moves decoded to 500, and
        // the second leaves 0 and ends the loop.
        decoded += offered - left;
        switch (r) {
        case SIP_PARTIAL_COMPLETE:
            deliverDecoded(entry, peer, &entry->Decoder.msg, port);
            if (!reliable) stop = true;  // one message per datagram
            break;
        case SIP_PARTIAL_ERROR: {
            char error[SIP_PARTIAL_ERROR_SIZE];
            g_strlcpy(error, entry->Decoder.error, sizeof error);
            answer400(entry, &entry->Decoder.msg, peer, error, port);
            fsm_log(logModule(), FSM_LOG_INFO, "Failed to decode SIP message - may send an error response: '%s'",
                    error);
            // The reset must follow answer400, which builds its response from the message inside
            // this decoder. The rest of the read is discarded.
            SIPPartialDecoder_init(&entry->Decoder);
            ok = false;
            stop = true;
            break;
        }
        case SIP_PARTIAL_MORE:
            if (reliable) break;  // the rest comes with the next read
            // The whole datagram is tested, not just the part left over. A keep-alive is no error,
            // so ok stays true.
            if (onlyLineEnds(data, length)) {
                fsm_log(logModule(), FSM_LOG_DEBUG, "SipTrnsp: Keepalive packet received on socket 0x%0lx length %d",
                        static_cast<unsigned long>(entry->SocketId.dwLocal), int(length));
            } else {
                SIPPartialDecoder_setError(&entry->Decoder, "Incomplete message received over unreliable transport");
                fsm_log(logModule(), FSM_LOG_INFO,
                        "Failed to decode SIP message from unreliable transport - dropping message");
                ok = false;
            }
            SIPPartialDecoder_init(&entry->Decoder);
            stop = true;
            break;
        default:
            fsm_log(logModule(), FSM_LOG_INFO, "Fatal decode error detected: %s", entry->Decoder.error);
            {
                char error[SIP_PARTIAL_ERROR_SIZE];
                g_strlcpy(error, entry->Decoder.error, sizeof error);
                answer400(entry, &entry->Decoder.msg, peer, error, port);
            }
            SIPPartialDecoder_init(&entry->Decoder);
            ok = false;
            stop = true;
            break;
        }
        if (r != SIP_PARTIAL_MORE && offered == left) stop = true;  // no progress: never spin
    }
    if (decoded < length && (!ok || !reliable))
        fsm_log(logModule(), FSM_LOG_DEBUG, "Skipping bytes at end of recv SIP data (iDecodedLen %d, wLength %d)",
                int(decoded), int(length));
    // A datagram must not continue the one before it, so no decoder state is left behind. On a
    // stream the state stays, because the next read may complete the message.
    if (!reliable) SIPPartialDecoder_init(&entry->Decoder);
    return ok;
}
