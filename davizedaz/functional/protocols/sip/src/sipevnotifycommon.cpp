/*
 * Builds the headers and body of requests sent outside a dialog, adds credentials to them from a
 * kept challenge, and reads header values back from messages. Text and decoded URLs go into the
 * message's own string pool, so a slot filled here belongs with that message. The local address
 * and the authentication context come from two process-wide readers when set, else from weak
 * functions that are null when nothing defines them. CSeq and body must be in a request before
 * SipEvCommon_answerChallenge, which takes both from it.
 */
#include "sipevnotifycommon.h"

#include <glib.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "sip/sipevnotify.h"
#include "sip/sipuabuild.h"

// The transport's listening address (0 IPv4, 1 IPv6) and the user agent's
// credentials, when those species are linked in.
const NetAddr* SipTrnsp_getLocalAddr(int family) __attribute__((weak));
SipAuthContext* SipUa_authContext(int32_t profile) __attribute__((weak));

namespace {

SipEvLocalAddrReader g_localAddrReader;
SipEvAuthContextReader g_authContextReader;

}  // namespace

// Passing an empty reader brings the transport's own address back into use.
void SipEvNotify_setLocalAddrReader(SipEvLocalAddrReader reader) { g_localAddrReader = reader; }
void SipEvNotify_setAuthContextReader(SipEvAuthContextReader reader) { g_authContextReader = reader; }

void SipEvCommon_localAddr(int ipVersion, NetAddr* out) {
    NetAddr_init(out);
    const bool v6 = ipVersion == SIP_IP_V6;
    // A reader gets the IP version as it came, while the transport is asked with 1 for IPv6 and 0
    // for anything else. If neither fills the address, it stays as initialised above and the
    // loopback case below applies.
    if (g_localAddrReader) {
        g_localAddrReader(ipVersion, out);
    } else if (SipTrnsp_getLocalAddr) {
        const NetAddr* listening = SipTrnsp_getLocalAddr(v6 ? 1 : 0);
        if (listening) NetAddr_copy(out, listening);
    }
    if (!NetAddr_isSet(out) || NetAddr_isAddrAny(out))
        NetAddr_initAsLoopback(out, v6 ? NET_ADDR_TYPE_IPV6 : NET_ADDR_TYPE_IPV4);
}

std::string SipEvCommon_localAddrText(int ipVersion) {
    NetAddr a;
    SipEvCommon_localAddr(ipVersion, &a);
    char host[MAX_NET_ADDR_STRING_SIZE] = "";
    if (!NetAddr_toURLStringWithOptionalPort(&a, false, host, sizeof host)) return "127.0.0.1";
    return host;
}

SipAuthContext* SipEvCommon_authContext() {
    if (g_authContextReader) return g_authContextReader();
    return SipUa_authContext ? SipUa_authContext(0) : nullptr;
}

bool SipEvCommon_setParty(SipMsg* msg, int id, const char* uri, const char* tag) {
    SipHdrSlot* slot = SipMsg_addHeader(msg, id);
    if (!slot) return false;
    SipHdr_init(slot, id);
    slot->nameAddr.flags |= 1;
    SipUrl* url = &slot->nameAddr.nameAddr.url;
    url->host = StrPool_addString(&msg->pool, "localhost");
    // Decoding goes into a separate URL, so a text that fails partway cannot spoil the localhost
    // one already in the header. The tag is added in either case.
    SipUrl parsed;
    SipUrl_init(&parsed);
    const bool ok = uri && *uri && SipUrl_decodeFromString(&parsed, uri, &msg->pool, true);
    if (ok) *url = parsed;
    if (tag && *tag) SipParams_add(&slot->nameAddr.params, "tag", tag, &msg->pool);
    return ok;
}

// The request line changes only after the whole text has decoded; on failure the earlier
// Request-URI stays.
bool SipEvCommon_setRequestUri(SipMsg* msg, const char* uri) {
    SipUrl url;
    SipUrl_init(&url);
    if (!uri || !*uri || !SipUrl_decodeFromString(&url, uri, &msg->pool, true)) return false;
    msg->line.req.url = url;
    return true;
}

// An existing CSeq is overwritten instead of joined by a second one, which lets
// SipEvCommon_answerChallenge call this on a copied message. The method goes in last because
// SipHdr_init clears the slot.
void SipEvCommon_setCSeq(SipMsg* msg, int32_t number, int method) {
    SipHdrSlot* cseq = SipMsg_getHeader(msg, SIPHDR_CSEQ);
    if (!cseq) cseq = SipMsg_addHeader(msg, SIPHDR_CSEQ);
    if (!cseq) return;
    SipHdr_init(cseq, SIPHDR_CSEQ);
    cseq->cseq.number = uint32_t(number);
    // Bit 2 marks the number as present; SipEvCommon_cseq reports nothing without it.
    cseq->cseq.flags |= 2;
    SipMsg_setCSeqMethod(msg, method);
}

// Unlike SipEvCommon_setCSeq this does not look for a header already there, so call it once per
// message. A null id gives a header with empty text.
void SipEvCommon_setCallId(SipMsg* msg, const char* callId) {
    SipHdrSlot* cid = SipMsg_addHeader(msg, SIPHDR_CALL_ID);
    if (!cid) return;
    cid->text.text = StrPool_addString(&msg->pool, callId ? callId : "");
    cid->text.flags = 1;
}

void SipEvCommon_setNumber(SipMsg* msg, int id, uint32_t value) {
    SipHdrSlot* slot = SipMsg_addHeader(msg, id);
    if (!slot) return;
    slot->number.value = value;
    // SipEvCommon_number tests this bit before it trusts the value.
    slot->number.flags = 1;
}

bool SipEvCommon_addText(SipMsg* msg, int id, const char* text) { return SIPUA_addHeaderText(msg, id, text); }

bool SipEvCommon_addContact(SipMsg* msg, const SipConfig* config, int ipVersion) {
    SipUaBuildState ua;
    SipUaBuildState_init(&ua);
    ua.config = config;
    ua.ipVersion = ipVersion;
    SipEvCommon_localAddr(SIP_IP_V4, &ua.localAddrV4);
    SipEvCommon_localAddr(SIP_IP_V6, &ua.localAddrV6);
    // The overflow flag also counts when an earlier header raised it, so false can mean that the
    // message was already too full.
    return SIPUA_addContactToMsg(&ua, msg, 0, 0, false) && !msg->bOverflow;
}

bool SipEvCommon_addVia(SipMsg* msg, int ipVersion) {
    NetAddr local;
    SipEvCommon_localAddr(ipVersion, &local);
    return SIPUA_addVia(msg, nullptr, &local);
}

void SipEvCommon_setBody(SipMsg* msg, const SipBody* body) {
    if (!body) return;
    if (body->contentType[0]) {
        std::string type(body->contentType);
        if (body->boundary[0]) type += std::string(";boundary=") + body->boundary;
        SipEvCommon_addText(msg, SIPHDR_CONTENT_TYPE, type.c_str());
    }
    int32_t length = body->length;
    // A length outside 1 to SIP_BODY_MAX is replaced by the measured text: length 0 with the text
    // "abc" gives 3. The measuring stops at SIP_BODY_MAX even if no terminator is found.
    if (length <= 0 || length > SIP_BODY_MAX) length = int32_t(strnlen(body->text, SIP_BODY_MAX));
    SipMsg_setContent(msg, body->text, uint32_t(length));
}

bool SipEvCommon_answerChallenge(SipMsg* request, const SipMsg* challenge, SipAuthState* state) {
    SipAuthContext* ctx = SipEvCommon_authContext();
    if (!ctx || !challenge) return false;
    // SIPAUTH_handleChallenge is not given the request, so the request's CSeq number and method
    // are written into a copy of the challenge. The kept challenge stays unchanged and can be
    // answered again for a later request.
    std::unique_ptr<SipMsg> copy(new SipMsg);
    SipMsg_copy(copy.get(), challenge);
    int32_t number = 0;
    if (SipEvCommon_cseq(request, &number)) SipEvCommon_setCSeq(copy.get(), number, SipMsg_getMethod(request));
    if (SIPAUTH_isDigest(state)) SIPAUTH_resetState(state);
    const std::string body(request->szContent ? std::string(request->szContent, request->iContentLength) : "");
    return SIPAUTH_handleChallenge(copy.get(), ctx, state, body.c_str()) &&
           SIPAUTH_Msg_addAuth(request, &state->header) > 0;
}

// Values above the signed range are capped: 4294967295 reads as 2147483647, not as -1. When false
// is returned, out is untouched.
bool SipEvCommon_number(const SipMsg* msg, int id, int32_t* out) {
    const SipHdrSlot* slot = SipMsg_getHeader(msg, id);
    if (!slot || !(slot->number.flags & 1)) return false;
    *out = slot->number.value > 0x7fffffffu ? 0x7fffffff : int32_t(slot->number.value);
    return true;
}

const char* SipEvCommon_text(const SipMsg* msg, int id) {
    const SipHdrSlot* slot = SipMsg_getHeader(msg, id);
    if (!slot || !(slot->flags & 1)) return "";
    // These three headers keep their text beside a parameter list, in another member of the slot
    // than plain text headers. The pointer returned is the slot's own, not a copy, so it must not
    // outlive the message.
    const char* t = (id == SIPHDR_EVENT || id == SIPHDR_SUBSCRIPTION_STATE || id == SIPHDR_CONTENT_TYPE)
                        ? slot->textParams.text
                        : slot->text.text;
    return t ? t : "";
}

// Meant for headers stored as text with parameters; those of From and To lie in nameAddr, where
// SipEvCommon_tag looks.
const char* SipEvCommon_param(const SipMsg* msg, int id, const char* name) {
    const SipHdrSlot* slot = SipMsg_getHeader(msg, id);
    if (!slot || !(slot->flags & 1)) return nullptr;
    return SipParams_getValue(&slot->textParams.params, &msg->pool, name, SIP_PARAM_MODE_NOCASE);
}

const char* SipEvCommon_tag(const SipMsg* msg, int id) {
    const SipHdrSlot* slot = SipMsg_getHeader(msg, id);
    if (!slot || !(slot->flags & 1)) return nullptr;
    return SipParams_getValue(&slot->nameAddr.params, &msg->pool, "tag", SIP_PARAM_MODE_NOCASE);
}

bool SipEvCommon_cseq(const SipMsg* msg, int32_t* number) {
    const SipHdrSlot* slot = SipMsg_getHeader(msg, SIPHDR_CSEQ);
    if (!slot || !(slot->cseq.flags & 2)) return false;
    *number = int32_t(slot->cseq.number);
    return true;
}

// An absent header and a URL that cannot be encoded into the 512 bytes both come back as empty
// text.
std::string SipEvCommon_uri(const SipMsg* msg, int id) {
    const SipHdrSlot* slot = SipMsg_getHeader(msg, id);
    if (!slot || !(slot->flags & 1)) return "";
    char text[512] = "";
    if (SipUrl_encodeToString(&slot->nameAddr.nameAddr.url, text, sizeof text, &msg->pool) < 0) return "";
    return text;
}

std::string SipEvCommon_requestUri(const SipMsg* msg) {
    if (!SipMsg_isRequest(msg)) return "";
    char text[512] = "";
    if (SipUrl_encodeToString(&msg->line.req.url, text, sizeof text, &msg->pool) < 0) return "";
    return text;
}

// Text that does not fit is cut and still terminated: "abcdef" into size 4 leaves "abc". Size 0
// writes nothing.
void SipEvCommon_copyText(char* to, size_t size, const char* from) {
    if (!size) return;
    g_strlcpy(to, from ? from : "", size);
}

bool SipEvCommon_contains(const char* text, const char* part) {
    // Tested before the text, so an empty part is found even in a null text.
    if (!part || !*part) return true;
    return text && strstr(text, part) != nullptr;
}
