/*
 * Builds outgoing SIP requests and fills in what they still lack before they go to the transaction
 * layer. A request arrives as a task message, is copied into a fresh buffer and then gains, in
 * this order, a Contact, server-specific extras, proxy credentials, a Route and the "ob" mark; the
 * result is sent, rejected with 403 or dropped. Separate helpers create a MESSAGE request from
 * scratch, or post a request back to the own task with a new Via branch. Addresses, configuration
 * and authentication state come from SipUaBuildState, while header text is stored in the pool of
 * the message being built.
 */
#include "sip/sipuabuild.h"

#include <glib.h>
#include <openssl/evp.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "sip/sipmodule.h"
#include "sipmsg/siptok.h"

// Only logs: execution goes on after it, so a caller that must stop needs its own return. As a
// macro it reports the line where it is used.
#define SIPUABUILD_WARNING() \
    g_log("SIP", G_LOG_LEVEL_WARNING, "SIP_WARNING, File: %s, Line %d\n", "sipuabuild", __LINE__)

namespace {

// Looked up each time: the runtime frees its log modules when it starts again.
LogModule* logModule() { return fsm_getLogModule("SipStack"); }

// Without a configuration every quirk counts as off, so callers need no null check of their own.
bool quirk(const SipUaBuildState* ua, int word) {
    return ua->config && SipServerQuirks_isSet(&ua->config->serverQuirks, word);
}

// A missing table means that no extension is enabled.
bool supported(const SipUaBuildState* ua, const char* tag) {
    return ua->supported && SipSupportedTable_isEnabled(ua->supported, tag);
}

bool empty(const char* text) { return !text || !*text; }

// The local transport address of the IP version as URL text (IPv6 in
// brackets, no port). withAnyFallback: the any-address stands for loopback.
bool localHost(const SipUaBuildState* ua, bool v6, bool anyToLoopback, char* out, size_t size) {
    const NetAddr* a = v6 ? &ua->localAddrV6 : &ua->localAddrV4;
    // Replaces both an unset address and the any-address, which a peer could not use as a
    // destination. With anyToLoopback false such an address goes to the conversion below, and the
    // caller has to handle a false result.
    if (anyToLoopback && (!NetAddr_isSet(a) || NetAddr_isAddrAny(a))) {
        snprintf(out, size, "%s", v6 ? "[::1]" : "127.0.0.1");
        return true;
    }
    return NetAddr_toURLStringWithOptionalPort(a, false, out, size);
}

// GLib returns microseconds since the epoch, hence the division by 1000.
uint64_t nowMilliseconds() { return uint64_t(g_get_real_time() / 1000); }

// Bit 1 of the slot flags is tested before the URL is read; a missing or unmarked header gives
// null. The result is the message's own pointer, so it must not be freed.
const char* urlUser(const SipMsg* msg, int id) {
    const SipHdrSlot* s = SipMsg_getHeader(msg, id);
    return s && (s->flags & 1) ? s->nameAddr.nameAddr.url.user : nullptr;
}

}  // namespace

bool SIPUA_addHeaderText(SipMsg* msg, int id, const char* text) {
    if (!text) return false;
    // The lexer takes a writable buffer, so it works on a copy and the caller's text, often a
    // literal, stays untouched. For empty text &copy[0] is still valid and the length is 0.
    std::string copy(text);
    char errBuf[200];
    StrPool errors;
    // Gives the lexer its own small pool for errors, apart from the message pool that receives the
    // decoded header.
    StrPool_init(&errors, errBuf, sizeof errBuf);
    Lexer lex;
    Lexer_init(&lex, &copy[0], uint32_t(copy.size()), &siptok_table, &errors);
    return SipMsg_decodeHeaderValue(msg, &lex, &msg->pool, id);
}

void SipUaBuildState_init(SipUaBuildState* ua) {
    // Clears every pointer, flag and counter, which the other functions read as "not available".
    // It must come before the address set-up, which it would otherwise wipe out, and it requires
    // the struct to stay free of members with constructors.
    memset(ua, 0, sizeof *ua);
    ua->ipVersion = SIP_IP_V4;
    NetAddr_init(&ua->localAddrV4);
    NetAddr_init(&ua->localAddrV6);
}

// Appends one Contact. The URL is the GRUU if one is set and regParams is false, otherwise it is
// put together from local host, port and user. regParams also adds the parameters that belong to a
// registration. False means that no slot was available or that the message overflowed.
bool SIPUA_addContactToMsg(const SipUaBuildState* ua, SipMsg* msg, int profile, int outboundIndex, bool regParams) {
    const int at = SipMsg_addMultiHeader(msg, SIPHDR_CONTACT);
    if (at < 0) return false;
    SipHdrSlot* slot = SipMsg_getHeaderAt(msg, SIPHDR_CONTACT, uint32_t(at));
    SipHdr_init(slot, SIPHDR_CONTACT);
    slot->contact.flags |= 1;
    // Other profiles get a Contact that is marked as present but has no address filled in here,
    // and this counts as success.
    if (profile != 0) return true;
    SipUrl* url = &slot->contact.nameAddr.url;

    if (!regParams && !empty(ua->gruu)) {
        if (SipUrl_decodeFromString(url, ua->gruu, &msg->pool, true)) {
            fsm_log(logModule(), FSM_LOG_DEBUG, "SipUa GRUU added OK");
            return true;
        }
        fsm_log(logModule(), FSM_LOG_ERROR, "SipUa F SIPUA_addContactToMsg: invalid GRUU URI: '%s'", ua->gruu);
        // A failed decode may have filled part of the URL, so it is reset before the address is
        // built by hand.
        SipUrl_init(url);
    }

    // The loopback text stays in place for an undefined or unknown IP version, so the URL has a
    // host in every case. SIP_IP_BOTH is accepted and takes the IPv4 address.
    char host[MAX_NET_ADDR_STRING_SIZE] = "127.0.0.1";
    if (ua->ipVersion == SIP_IP_UNDEFINED) {
        fsm_log(logModule(), FSM_LOG_ERROR, "SipUa() F IP address type undefined (sendRegister)");
    } else if (ua->ipVersion < SIP_IP_UNDEFINED || ua->ipVersion > SIP_IP_BOTH) {
        fsm_log(logModule(), FSM_LOG_ERROR, "SipUa() F IP address type unknown (FIX ME!)(sendRegister)");
    } else if (!localHost(ua, ua->ipVersion == SIP_IP_V6, false, host, sizeof host)) {
        snprintf(host, sizeof host, "127.0.0.1");
    }
    url->host = StrPool_addString(&msg->pool, host);

    const SipProfileConfig* p = ua->config ? &ua->config->profile : nullptr;
    const int kind = p ? p->eDefaultTransport : SIP_DT_UDP;
    int32_t port = 0;
    // The port follows the default transport and IP version: TCP with IPv6 gives tcpPortV6, for
    // example, and kinds other than TCP and TLS use the UDP port. It stays 0 without a
    // configuration, for SIP_DT_TLS_TCP and for SIP_IP_BOTH.
    if (p && kind != SIP_DT_TLS_TCP) {
        if (ua->ipVersion == SIP_IP_V4)
            port = kind == SIP_DT_TCP ? p->tcpPortV4 : kind == SIP_DT_TLS ? p->tlsPortV4 : p->udpPortV4;
        else if (ua->ipVersion == SIP_IP_V6)
            port = kind == SIP_DT_TCP ? p->tcpPortV6 : kind == SIP_DT_TLS ? p->tlsPortV6 : p->udpPortV6;
    }
    // Keeps the low 16 bits, so 5070 stays 5070 and 65536 becomes 0. A result of 0 is stored as
    // -1, the mark for a URL without a port.
    port &= 0xffff;
    url->port = port ? port : -1;

    // The local party is in From when we send a request, but in To when we answer one.
    const char* user = urlUser(msg, SipMsg_isRequest(msg) ? SIPHDR_FROM : SIPHDR_TO);
    if (user) url->user = StrPool_addString(&msg->pool, user);

    // UDP is the SIP default and needs no parameter. A URL with "gr" is left as it is.
    if (!SipUrl_hasParam(url, "gr", &msg->pool)) {
        if (kind == SIP_DT_TCP) SipUrl_addParam(url, "transport", "tcp", &msg->pool);
        if (kind == SIP_DT_TLS) SipUrl_addParam(url, "transport", "tls", &msg->pool);
    }

    if (regParams) {
        SipParamSet* params = &slot->contact.params;
        if (supported(ua, "outbound") && ua->outboundOn) {
            char regId[16];
            // The index counts from 0 but reg-id starts at 1, so index 0 is sent as "1". Sixteen
            // bytes hold any 32-bit value with its sign.
            snprintf(regId, sizeof regId, "%d", outboundIndex + 1);
            SipParams_add(params, "reg-id", regId, &msg->pool);
        }
        if (ua->instanceEnabled && ua->instanceValue)
            SipParams_add(params, "+sip.instance", ua->instanceValue, &msg->pool);
        if (quirk(ua, SIP_QUIRK_CONTACT_FEATURES)) {
            SipParams_add(params, "audio", "TRUE", &msg->pool);
            SipParams_add(params, "video", "TRUE", &msg->pool);
            // The inner quotes are part of the value and go out on the wire, unlike the plain TRUE
            // of the two parameters before.
            SipParams_add(params, "mobility", "\"fixed\"", &msg->pool);
            SipParams_add(params, "duplex", "\"full\"", &msg->pool);
            SipParams_add(params, "description", "\"SOVRAK-SIP\"", &msg->pool);
        }
    }
    // The pool and parameter calls above are not tested one by one; the overflow flag of the
    // message decides the result.
    return !msg->bOverflow;
}

// Applies the server quirks to a message whose Contact and From are already in place, since
// several steps only edit those headers and do nothing when they are missing. This is why
// SIPUA_completeTransReq adds the Contact first.
void SIPUA_addServerTypeExtras(SipMsg* msg, const SipServerQuirks* quirks, int callInfoKind, const uint8_t* mac,
                               bool iceFlag) {
    if (SipServerQuirks_isSet(quirks, SIP_QUIRK_PROXY_REQUIRE_FIREWALL)) {
        static const char kFirewall[] = "com.nortelnetworks.firewall";
        bool present = false;
        // Looks through all Proxy-Require entries, because the tag may already stand beside
        // others. The comparison is exact, including case.
        for (uint32_t i = 0; i < SipMsg_numHeaders(msg, SIPHDR_PROXY_REQUIRE); ++i) {
            const SipHdrSlot* s = SipMsg_getHeaderAt(msg, SIPHDR_PROXY_REQUIRE, i);
            if ((s->flags & 1) && s->text.text && strcmp(s->text.text, kFirewall) == 0) present = true;
        }
        if (!present) SIPUA_addHeaderText(msg, SIPHDR_PROXY_REQUIRE, kFirewall);
    }
    if (SipServerQuirks_isSet(quirks, SIP_QUIRK_FROM_EPID) && mac) {
        SipHdrSlot* from = SipMsg_getHeader(msg, SIPHDR_FROM);
        if (from) {
            const char* epid = SipParams_getValue(&from->nameAddr.params, &msg->pool, "epid", SIP_PARAM_MODE_NOCASE);
            if (empty(epid)) {
                char text[13];
                // Two digits for each of six bytes give 12 characters plus the terminator, hence
                // text[13]; bytes 00 1A 2B 3C 4D 5E become "001A2B3C4D5E".
                snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
                // An epid without a value also reaches this point, so it is removed first;
                // otherwise the header would carry the parameter twice.
                SipParams_remove(&from->nameAddr.params, &msg->pool, "epid", SIP_PARAM_MODE_NOCASE);
                SipParams_add(&from->nameAddr.params, "epid", text, &msg->pool);
            }
        }
    }
    if (SipServerQuirks_isSet(quirks, SIP_QUIRK_CONTACT_PROXY_REPLACE)) {
        SipHdrSlot* c = SipMsg_getHeaderAt(msg, SIPHDR_CONTACT, 0);
        // Only the first Contact is considered, and one whose URL has a "gruu" parameter is left
        // alone. A proxy parameter that already has a value is kept.
        if (c && !SipUrl_hasParam(&c->contact.nameAddr.url, "gruu", &msg->pool)) {
            const char* proxy = SipParams_getValue(&c->contact.params, &msg->pool, "proxy", SIP_PARAM_MODE_NOCASE);
            if (empty(proxy)) {
                SipParams_remove(&c->contact.params, &msg->pool, "proxy", SIP_PARAM_MODE_NOCASE);
                SipParams_add(&c->contact.params, "proxy", "replace", &msg->pool);
            }
        }
    }
    // A Call-Info header that is already there wins. Kinds other than hold and resume add nothing,
    // which is the case for the SIP_CALLINFO_NONE passed by SIPUA_completeTransReq.
    if (SipServerQuirks_isSet(quirks, SIP_QUIRK_HOLD_CALL_INFO) && SipMsg_numHeaders(msg, SIPHDR_CALL_INFO) == 0) {
        if (callInfoKind == SIP_CALLINFO_HOLD)
            SIPUA_addHeaderText(msg, SIPHDR_CALL_INFO, "<urn:x-norvel-remotecc:hold>");
        if (callInfoKind == SIP_CALLINFO_RESUME)
            SIPUA_addHeaderText(msg, SIPHDR_CALL_INFO, "<urn:x-norvel-remotecc:resume>");
    }
    if (SipServerQuirks_isSet(quirks, SIP_QUIRK_MSRTC_EVENT_CATEGORIES))
        SIPUA_addHeaderText(msg, SIPHDR_SUPPORTED, "msrtc-event-categories");
    if (SipServerQuirks_isSet(quirks, SIP_QUIRK_GRUU10)) SIPUA_addHeaderText(msg, SIPHDR_SUPPORTED, "gruu-10");
    if (iceFlag && SipServerQuirks_isSet(quirks, SIP_QUIRK_CONTACT_SIP_ICE)) {
        SipHdrSlot* c = SipMsg_getHeaderAt(msg, SIPHDR_CONTACT, 0);
        if (c && !SipParams_has(&c->contact.params, &msg->pool, "sip.ice", SIP_PARAM_MODE_NOCASE))
            SipParams_add(&c->contact.params, "sip.ice", "TRUE", &msg->pool);
    }
}

// Forms the branch as the magic prefix, 32 hex digits of an MD5 hash, a dot and the number. The
// hash covers the request URL, From, To, Call-ID, CSeq and the time, so these headers should be in
// place before the call. The same message, number and time give the same branch; a later
// millisecond gives another one for an otherwise equal request.
void SIPUA_generateBranchAt(const SipMsg* msg, uint32_t number, uint64_t nowMs, char* out, size_t size) {
    if (!out || size == 0) return;
    char numText[16];
    snprintf(numText, sizeof numText, "%" PRIu32, number);
    if (strlen(numText) + 40 > size) SIPUABUILD_WARNING();

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    // Null parts are skipped, so a URL without a user still works. The pieces run together without
    // separators, which makes their order part of the result.
    auto feed = [ctx](const char* text) {
        if (text) EVP_DigestUpdate(ctx, text, strlen(text));
    };
    if (SipMsg_isRequest(msg)) {
        feed(msg->line.req.url.user);
        feed(msg->line.req.url.host);
    }
    for (int id : {SIPHDR_FROM, SIPHDR_TO}) {
        const SipHdrSlot* s = SipMsg_getHeader(msg, id);
        if (s && (s->flags & 1)) {
            feed(s->nameAddr.nameAddr.url.user);
            feed(s->nameAddr.nameAddr.url.host);
        }
    }
    const SipHdrSlot* callId = SipMsg_getHeader(msg, SIPHDR_CALL_ID);
    if (callId && (callId->flags & 1)) feed(callId->text.text);
    const SipHdrSlot* cseq = SipMsg_getHeader(msg, SIPHDR_CSEQ);
    char text[24];
    // For CSeq, bit 2 marks a valid number, whereas the other headers here use bit 1. Code that
    // sets the number must set this bit too, or the number is left out of the hash.
    if (cseq && (cseq->flags & 2)) {
        snprintf(text, sizeof text, "%" PRIu32, cseq->cseq.number);
        feed(text);
    }
    snprintf(text, sizeof text, "%" PRIu64, nowMs);
    feed(text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);

    char hex[33];
    // Each round writes two digits and a terminator that the next round overwrites; the last
    // terminator lands at index 32, which is why hex has 33 bytes. Byte 0x0a becomes "0a".
    for (unsigned i = 0; i < 16 && i < length; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    // snprintf stays within size, so a buffer that is too short yields a cut branch rather than an
    // overrun.
    snprintf(out, size, "%s%s.%s", SIP_BRANCH_MAGIC, hex, numText);
}

void SIPUA_generateBranch(const SipMsg* msg, uint32_t number, char* out, size_t size) {
    SIPUA_generateBranchAt(msg, number, nowMilliseconds(), out, size);
}

// Adds a Via with the host of the local address, without its port, and TCP as transport. A null
// branch asks for a generated one. A response or an existing Via is logged, but the entry is added
// all the same.
bool SIPUA_addVia(SipMsg* msg, const char* branch, const NetAddr* local) {
    if (!SipMsg_isRequest(msg) || SipMsg_numVia(msg) > 0) SIPUABUILD_WARNING();
    char host[MAX_NET_ADDR_STRING_SIZE];
    // The host is worked out before the header is added, so a bad address leaves no half-filled
    // Via behind.
    if (!local || !NetAddr_toURLStringWithOptionalPort(local, false, host, sizeof host)) return false;
    const int at = SipMsg_addMultiHeader(msg, SIPHDR_VIA);
    if (at < 0) return false;
    SipHdrSlot* slot = SipMsg_getHeaderAt(msg, SIPHDR_VIA, uint32_t(at));
    SipHdr_init(slot, SIPHDR_VIA);
    slot->via.protocol = StrPool_addString(&msg->pool, "SIP/2.0");
    slot->via.transport = StrPool_addString(&msg->pool, "TCP");
    slot->via.host = StrPool_addString(&msg->pool, host);
    slot->via.flags |= 1 | 2 | 4;
    // Declared outside the if because branch may point into it until SipParams_add has run.
    char fresh[64];
    if (!branch) {
        SIPUA_generateBranch(msg, 1, fresh, sizeof fresh);
        branch = fresh;
    }
    SipParams_add(&slot->via.params, "branch", branch, &msg->pool);
    return !msg->bOverflow;
}

// Builds a complete MESSAGE request in out, replacing what was there. An invalid sender is
// tolerated, an invalid target is not. After a false result out may be partly filled and should
// not be sent.
bool SIPUA_buildMessage(SipUaBuildState* ua, SipMsg* out, const char* callId, const char* fromUri, const char* toUri,
                        const SipBody* body) {
    SipMsg_initRequest(out);
    SipMsg_setMethod(out, SIPMETHOD_MESSAGE);

    SipHdrSlot* from = SipMsg_addHeader(out, SIPHDR_FROM);
    if (!from) return false;
    SipHdr_init(from, SIPHDR_FROM);
    from->nameAddr.flags |= 1;
    SipUrl* fromUrl = &from->nameAddr.nameAddr.url;
    // Serves as fallback: fromUri is decoded into a separate URL that is copied over only on
    // success, so a bad sender address leaves "localhost" in place.
    fromUrl->host = StrPool_addString(&out->pool, "localhost");
    SipUrl parsed;
    SipUrl_init(&parsed);
    if (SipUrl_decodeFromString(&parsed, fromUri, &out->pool, true))
        *fromUrl = parsed;
    else
        fsm_log(logModule(), FSM_LOG_ERROR, "SipEvNotify() F Trying to create MESSAGE with invalid URI: \"%s\"",
                fromUri ? fromUri : "");
    char tag[32];
    SIP_generateTag(tag, sizeof tag);
    SipParams_add(&from->nameAddr.params, "tag", tag, &out->pool);

    SipHdrSlot* to = SipMsg_addHeader(out, SIPHDR_TO);
    if (!to) return false;
    SipHdr_init(to, SIPHDR_TO);
    to->nameAddr.flags |= 1;
    if (!SipUrl_decodeFromString(&to->nameAddr.nameAddr.url, toUri, &out->pool, true)) {
        fsm_log(logModule(), FSM_LOG_ERROR, "SipEvNotify() F Trying to chreate MESSAGE with invalid URI: '%s'",
                toUri ? toUri : "");
        return false;
    }
    SipUrl reqUrl;
    SipUrl_init(&reqUrl);
    // The target is decoded a second time so that the request line gets a URL of its own.
    // SIPUA_completeTransReq may later fill in the host of the two separately.
    if (!SipUrl_decodeFromString(&reqUrl, toUri, &out->pool, true)) {
        fsm_log(logModule(), FSM_LOG_ERROR, "F Trying to create MESSAGE with invalid req URI: \"%s\"",
                toUri ? toUri : "");
        return false;
    }
    out->line.req.url = reqUrl;

    SipHdrSlot* cseq = SipMsg_addHeader(out, SIPHDR_CSEQ);
    if (!cseq) return false;
    SipHdr_init(cseq, SIPHDR_CSEQ);
    int32_t number = 1;
    // The counter holds the next number to use: 5 sends 5 and leaves 6, while 0 is raised to 1,
    // sends 1 and leaves 2. Without a counter the number is 1. The number is used up even if a
    // later step fails.
    if (ua->messageCSeq) {
        if (*ua->messageCSeq < 1) *ua->messageCSeq = 1;
        number = (*ua->messageCSeq)++;
    }
    cseq->cseq.number = uint32_t(number);
    cseq->cseq.flags |= 2;
    SipMsg_setCSeqMethod(out, SIPMETHOD_MESSAGE);

    SipHdrSlot* maxForwards = SipMsg_addHeader(out, SIPHDR_MAX_FORWARDS);
    if (maxForwards) {
        // 70 is the starting value that RFC 3261 recommends.
        maxForwards->number.value = 70;
        maxForwards->number.flags = 1;
    }
    SipHdrSlot* cid = SipMsg_addHeader(out, SIPHDR_CALL_ID);
    if (cid) {
        cid->text.text = StrPool_addString(&out->pool, callId ? callId : "");
        cid->text.flags = 1;
    }

    // Without a known IP version no local address can be chosen. The message then ends here
    // without Via, content type and body, and the result depends on the overflow flag alone.
    if (ua->ipVersion < SIP_IP_V4 || ua->ipVersion > SIP_IP_BOTH) {
        fsm_log(logModule(), FSM_LOG_ERROR, "SipUa() F IP address type unknown (FIX ME!)");
        return !out->bOverflow;
    }
    const bool v6 = ua->ipVersion == SIP_IP_V6;
    NetAddr local;
    NetAddr_copy(&local, v6 ? &ua->localAddrV6 : &ua->localAddrV4);
    // An unset or any-address cannot be reached by a reply, so the loopback address of the same IP
    // version takes its place in the Via. SIP_IP_BOTH counts as IPv4 here.
    if (!NetAddr_isSet(&local) || NetAddr_isAddrAny(&local))
        NetAddr_initAsLoopback(&local, v6 ? NET_ADDR_TYPE_IPV6 : NET_ADDR_TYPE_IPV4);
    // Has to follow From, To, CSeq and Call-ID, because the branch generated for the null argument
    // is hashed from them.
    if (!SIPUA_addVia(out, nullptr, &local)) return false;

    if (body && body->contentType[0]) {
        std::string type(body->contentType);
        // Type "multipart/mixed" with boundary "b1" becomes "multipart/mixed;boundary=b1".
        if (body->boundary[0]) type += std::string(";boundary=") + body->boundary;
        SIPUA_addHeaderText(out, SIPHDR_CONTENT_TYPE, type.c_str());
    }
    if (body && body->length > 0) SipMsg_setContent(out, body->text, uint32_t(body->length));
    return !out->bOverflow;
}

// Copies the request into out and completes the copy, so in stays unchanged. Headers that the
// request brought along take precedence: Contact, Proxy-Authorization and Route are added only if
// there is none. SEND means out is ready, REJECT that required proxy credentials could not be
// made, and DROP that the input was no request, in which case out is untouched.
SipUaCompleteResult SIPUA_completeTransReq(SipUaBuildState* ua, const struct SIPUA_Trans_Req* in,
                                           SipTransUserMsg* out) {
    if (in->profile != 0) SIPUABUILD_WARNING();
    if (!SipMsg_isRequest(&in->msg)) {
        fsm_log(logModule(), FSM_LOG_ERROR,
                "SipUa SIPUA_Ready_doSIPTransReq: Received request to send non-request message!");
        return SIPUA_COMPLETE_DROP;
    }
    out->iTransId = in->transId;
    out->iUserRef = in->cookie;
    out->bSecure = in->bSecure;
    out->bTlsVerified = 0;
    out->iProfile = in->profile;
    NetAddr_init(&out->RemoteAddr);
    NetAddr_init(&out->LocalAddr);
    SipMsg_copy(&out->Msg, &in->msg);
    SipMsg* msg = &out->Msg;

    if (SipMsg_numHeaders(msg, SIPHDR_CONTACT) == 0) {
        const bool reg = SipUaBuild_cookieKind(in->cookie) == SIPUA_BUILD_COOKIE_REG;
        // The registration parameters need both a registration cookie and GRUU or outbound in use;
        // any other request gets an ordinary Contact.
        SIPUA_addContactToMsg(ua, msg, in->profile, in->outboundIndex, reg && (ua->gruuInUse || ua->outboundOn));
    }

    if (ua->config)
        SIPUA_addServerTypeExtras(msg, &ua->config->serverQuirks, SIP_CALLINFO_NONE, ua->config->macAddress,
                                  ua->iceFlag != 0);

    if (SipMsg_numHeaders(msg, SIPHDR_PROXY_AUTHORIZATION) == 0 && ua->proxyChallengeActive) {
        // Stays false if the stored challenge, state or context is missing, so the request is
        // rejected instead of going out without credentials.
        bool ok = false;
        if (ua->storedChallenge && ua->authState && ua->authContext) {
            if (SIPAUTH_isDigest(ua->authState)) SIPAUTH_resetState(ua->authState);
            // Uses the caller's scratch message if there is one, otherwise a heap message that is
            // freed at the end of this block. The scratch message stays the caller's, but its
            // contents are overwritten.
            std::unique_ptr<SipMsg> heap;
            SipMsg* challenge = ua->scratch;
            if (!challenge) {
                heap.reset(new SipMsg);
                challenge = heap.get();
            }
            // Works on a copy because the CSeq is changed below and the stored challenge must stay
            // intact for later requests.
            SipMsg_copy(challenge, ua->storedChallenge);
            const SipHdrSlot* reqCseq = SipMsg_getHeader(msg, SIPHDR_CSEQ);
            SipHdrSlot* cseq = SipMsg_getHeader(challenge, SIPHDR_CSEQ);
            if (reqCseq && cseq) {
                // The challenge handler is not given the new request, so its number and method are
                // written into the copied challenge. If INVITE 3 was challenged and MESSAGE 7 is
                // going out, the copy reads 7 MESSAGE.
                cseq->cseq.number = reqCseq->cseq.number;
                cseq->cseq.flags |= 2;
                SipMsg_setCSeqMethod(challenge, SipMsg_getMethod(msg));
            }
            // The content is held with a length; the string adds the terminator that c_str()
            // needs.
            const std::string bodyText(msg->szContent ? std::string(msg->szContent, msg->iContentLength) : "");
            // The order matters: the first call prepares the header in authState that the second
            // adds to the message.
            ok = SIPAUTH_handleChallenge(challenge, ua->authContext, ua->authState, bodyText.c_str()) &&
                 SIPAUTH_Msg_addAuth(msg, &ua->authState->header) > 0;
        }
        if (!ok) return SIPUA_COMPLETE_REJECT;
    }

    if (!in->bKeepRouting && SipMsg_numHeaders(msg, SIPHDR_ROUTE) == 0) {
        const char* proxy = nullptr;
        // The owner's callback is asked only for cookies of kind 0. If it returns null, or was not
        // asked, the default outbound proxy is used; if that is empty too, no Route is added.
        if (SipUaBuild_cookieKind(in->cookie) == 0 && ua->dialogProxy) proxy = ua->dialogProxy(ua->owner, msg);
        if (!proxy) proxy = ua->defaultOutboundProxy;
        if (!empty(proxy)) {
            const int at = SipMsg_addMultiHeader(msg, SIPHDR_ROUTE);
            SipHdrSlot* route = at >= 0 ? SipMsg_getHeaderAt(msg, SIPHDR_ROUTE, uint32_t(at)) : nullptr;
            if (route) {
                SipHdr_init(route, SIPHDR_ROUTE);
                route->nameAddr.flags |= 1;
                SipUrl* url = &route->nameAddr.nameAddr.url;
                std::string text(proxy);
                // A proxy may be given without a scheme: "proxy1:5070" becomes "sip:proxy1:5070".
                if (text.compare(0, 4, "sip:") != 0 && text.compare(0, 5, "sips:") != 0) text = "sip:" + text;
                if (!SipUrl_decodeFromString(url, text.c_str(), &msg->pool, true)) {
                    SIPUABUILD_WARNING();
                    // Takes out the entry just added, so that no empty Route is sent or counted by
                    // the outbound step below. The request itself still goes out.
                    SipMsg_removeHeaderEntry(msg, SIPHDR_ROUTE, uint32_t(at));
                } else {
                    // "lr" stands for loose routing; under RFC 3261 a first Route without it calls
                    // for strict routing, which rewrites the request URL.
                    if (!SipUrl_hasParam(url, "lr", &msg->pool)) SipUrl_addParam(url, "lr", nullptr, &msg->pool);
                    SipHdrSlot* to = SipMsg_getHeader(msg, SIPHDR_TO);
                    // Completes targets that have only a user part. To takes the proxy's host
                    // first, then the request URL takes To's host, so with proxy1 both end up with
                    // proxy1. If To already names a host, the request URL gets that one instead.
                    if (to && !SipUrl_hasHost(&to->nameAddr.nameAddr.url))
                        to->nameAddr.nameAddr.url.host = StrPool_addString(&msg->pool, url->host);
                    if (!SipUrl_hasHost(&msg->line.req.url) && to && to->nameAddr.nameAddr.url.host)
                        msg->line.req.url.host = to->nameAddr.nameAddr.url.host;
                }
            }
        }
    }

    // Runs after the Route step because it depends on whether a Route exists, be it added above or
    // supplied with the request. "ob" is the URI parameter of RFC 5626 for outbound flows;
    // Contacts with "+sip.instance" are skipped.
    if (!in->bKeepRouting && ua->outboundOn && SipMsg_numHeaders(msg, SIPHDR_ROUTE) > 0) {
        for (uint32_t i = 0; i < SipMsg_numHeaders(msg, SIPHDR_CONTACT); ++i) {
            SipHdrSlot* c = SipMsg_getHeaderAt(msg, SIPHDR_CONTACT, i);
            if (!(c->flags & 1) ||
                SipParams_has(&c->contact.params, &msg->pool, "+sip.instance", SIP_PARAM_MODE_NOCASE))
                continue;
            if (!SipUrl_hasParam(&c->contact.nameAddr.url, "ob", &msg->pool))
                SipUrl_addParam(&c->contact.nameAddr.url, "ob", nullptr, &msg->pool);
        }
    }
    return SIPUA_COMPLETE_SEND;
}

// Completes the request in task->msg and forwards it to trLay. The new buffer is given away by a
// successful send and returned to the pool on every other path, so a new result case must do one
// or the other.
void SIPUA_Ready_doSIPTransReq(FsmTask* task, SipUaBuildState* ua, FsmAddr trLay) {
    const MsgBuf* in = task->msg;
    // The length is checked before the data is read as a SIPUA_Trans_Req; a longer message is
    // accepted.
    if (!in || in->len < sizeof(struct SIPUA_Trans_Req)) {
        fsm_log(logModule(), FSM_LOG_ERROR, "SipUa SIPUA_Ready_doSIPTransReq: short message dropped");
        return;
    }
    const auto* req = static_cast<const struct SIPUA_Trans_Req*>(fsm_msgData(in));
    MsgBuf* buf = fsm_getBuf(task, sizeof(SipTransUserMsg));
    auto* out = static_cast<SipTransUserMsg*>(fsm_msgData(buf));
    switch (SIPUA_completeTransReq(ua, req, out)) {
    case SIPUA_COMPLETE_SEND:
        if (!fsm_sendMsg(task, SIPTrans_Req, trLay.specId, trLay.instance, buf)) fsm_returnMsgBuf(task, buf);
        return;
    case SIPUA_COMPLETE_REJECT: {
        const int32_t transId = req->transId, cookie = req->cookie;
        fsm_returnMsgBuf(task, buf);
        // The rejection has a different layout and needs its own buffer. It goes to this task's
        // own address with the transaction id and cookie of the request, so it can be matched to
        // its origin.
        MsgBuf* rejBuf = fsm_getBuf(task, sizeof(SipTransRej));
        auto* rej = static_cast<SipTransRej*>(fsm_msgData(rejBuf));
        rej->iTransId = transId;
        rej->iUserRef = cookie;
        rej->iException = 403;
        NetAddr_init(&rej->Addr);
        if (!fsm_sendMsg(task, SIPTrans_Rej, task->self.specId, task->self.instance, rejBuf))
            fsm_returnMsgBuf(task, rejBuf);
        return;
    }
    case SIPUA_COMPLETE_DROP: fsm_returnMsgBuf(task, buf); return;
    }
}

// Wraps a copy of the request in a SIPUA_Trans_Req, the layout that SIPUA_Ready_doSIPTransReq
// reads, and posts it to the own task. True means only that it was posted. The caller's request
// keeps its old branch.
bool SIPUA_sendWithNewBranch(FsmTask* task, const SipMsg* request, int32_t transId, int32_t cookie, int32_t profile,
                             int32_t outboundIndex, uint8_t secure, uint8_t keepRouting) {
    MsgBuf* buf = fsm_getBuf(task, sizeof(struct SIPUA_Trans_Req));
    auto* req = static_cast<struct SIPUA_Trans_Req*>(fsm_msgData(buf));
    req->transId = transId;
    req->cookie = cookie;
    req->profile = profile;
    req->outboundIndex = outboundIndex;
    req->bSecure = secure;
    req->bKeepRouting = keepRouting;
    SipMsg_copy(&req->msg, request);
    SipHdrSlot* via = SipMsg_getHeaderAt(&req->msg, SIPHDR_VIA, 0);
    if (via) {
        char branch[64];
        SIPUA_generateBranch(&req->msg, 1, branch, sizeof branch);
        // The old branch is removed first so that the top Via ends up with exactly one. Further
        // Via entries are not touched, and a request without Via gets none.
        SipParams_remove(&via->via.params, &req->msg.pool, "branch", SIP_PARAM_MODE_NOCASE);
        SipParams_add(&via->via.params, "branch", branch, &req->msg.pool);
    }
    if (fsm_sendMsg(task, SIPUA_Trans_Req, task->self.specId, task->self.instance, buf)) return true;
    fsm_returnMsgBuf(task, buf);
    return false;
}

// Writes each listed entry as on or off, so a repeated call with a changed configuration also
// clears what is no longer wanted. SIPUA_addContactToMsg later looks up "outbound" in the table
// that ua->supported points to.
void SIPUA_setCapabilityFlags(SipAllowTable* allow, SipSupportedTable* sup, const SipConfig* config) {
    auto has = [config](int option) {
        // The second limit keeps the loop inside the array if optionCount is larger than the list.
        for (int i = 0; i < config->optionCount && i < SIP_MAX_OPTIONS; ++i)
            if (config->optionList[i] == option) return true;
        return false;
    };
    SipAllowTable_set(allow, "REFER", has(SIP_OPTION_REFER));
    SipAllowTable_set(allow, "MESSAGE", has(SIP_OPTION_MESSAGE));
    // Works the other way round from the options: UPDATE, and "timer" below, are on unless a quirk
    // turns them off.
    SipAllowTable_set(allow, "UPDATE", !SipServerQuirks_isSet(&config->serverQuirks, SIP_QUIRK_NO_UPDATE));
    SipSupportedTable_set(sup, "replaces", has(SIP_OPTION_REPLACES));
    SipSupportedTable_set(sup, "gruu", has(SIP_OPTION_GRUU));
    SipSupportedTable_set(sup, "outbound", has(SIP_OPTION_OUTBOUND));
    // Follows the outbound option as well, so "outbound" and "path" are always switched together.
    SipSupportedTable_set(sup, "path", has(SIP_OPTION_OUTBOUND));
    SipSupportedTable_set(sup, "com.sovrak.sdp.extensions.v1", has(SIP_OPTION_SDP_EXTENSIONS));
    SipSupportedTable_set(sup, "timer", !SipServerQuirks_isSet(&config->serverQuirks, SIP_QUIRK_NO_TIMER));
}

SipAllowTable* SIPUA_allowTable()
{
    // Set up once, on the first call, which C++ makes thread-safe; later changes through the
    // pointer have no lock here. All callers share this one table and must not free it.
    static SipAllowTable table = [] {
        SipAllowTable t;
        SipAllowTable_init(&t);
        return t;
    }();
    return &table;
}

SipSupportedTable* SIPUA_supportedTable()
{
    // Shared and set up once like the allow table. It takes effect on a Contact only if
    // ua->supported points to it.
    static SipSupportedTable table = [] {
        SipSupportedTable t;
        SipSupportedTable_init(&t);
        return t;
    }();
    return &table;
}
