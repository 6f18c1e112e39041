// SipReg's requests (REGISTER, de-registration, OPTIONS, PING) and its
// status reports to the stack, the user agent and the event species.
#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sip/sipmodule.h"
#include "sip/sipua.h"
#include "sip/sipuabuild.h"
#include "sip/siputil.h"
#include "sipregctl.h"
#include "sipregpriv.h"
#include "sipfsmhelpers.h"

// The transport's listening address of a family, and the user agent's
// authentication context of a profile; both are read on the runtime's one
// thread. Weak: either may be absent from a program (and tests stand in).
const NetAddr* SipTrnsp_getLocalAddr(int family) __attribute__((weak));
SipAuthContext* SipUa_authContext(int32_t profile) __attribute__((weak));

#define SIPREG_WARNING() g_log("SIP", G_LOG_LEVEL_WARNING, "SIP_WARNING, File: %s, Line %d\n", "sipregfunc.cpp", __LINE__)

namespace {

using sipspecies::newBuf;
using sipspecies::post;

// Fixed bits of the cookie that sendRequest puts on outgoing requests; the instance number is ORed
// in from bit 15 upward.
constexpr int32_t kCookieBase = 0x20000001;

// Treats a null pointer and a zero-length string alike, so callers need only one test for a text
// that is not set.
bool empty(const char* s) { return !s || !*s; }

// Gives the decoder a full URI whether or not the configured registrar has a scheme: "proxy:5070"
// becomes "sip:proxy:5070", while "sips:proxy" stays as it is. The registrar must not be null,
// since it goes straight into a std::string; addRegistrarRoute and SIPREG_registrarAddr test for
// that first.
std::string registrarUri(const char* registrar) {
    std::string text(registrar);
    if (text.compare(0, 4, "sip:") != 0 && text.compare(0, 5, "sips:") != 0) text = "sip:" + text;
    return text;
}

// Route to the registrar with "lr"; a registrar that is no URI gets none.
void addRegistrarRoute(SipRegData* p, SipMsg* m) {
    if (empty(p->target.registrar)) return;
    // The Route entry is added before its text is decoded, because the URL is decoded straight
    // into the slot. Every later failure must therefore remove the entry again, or the request
    // would go out with a half-filled Route.
    const int at = SipMsg_addMultiHeader(m, SIPHDR_ROUTE);
    if (at < 0) return;
    SipHdrSlot* route = SipMsg_getHeaderAt(m, SIPHDR_ROUTE, uint32_t(at));
    SipHdr_init(route, SIPHDR_ROUTE);
    SipUrl* url = &route->nameAddr.nameAddr.url;
    if (!SipUrl_decodeFromString(url, registrarUri(p->target.registrar).c_str(), &m->pool, true) ||
        !SipUrl_hasHost(url)) {
        fsm_log(p->log, FSM_LOG_ERROR, "%s: '%s'", "SIPREG_outboundRoute", p->target.registrar);
        SipMsg_removeHeaderEntry(m, SIPHDR_ROUTE, uint32_t(at));
        return;
    }
    route->nameAddr.flags |= 1;
    // The parameter is added only when the configured registrar does not bring its own "lr", so it
    // does not appear twice.
    if (!SipUrl_hasParam(url, "lr", &m->pool)) SipUrl_addParam(url, "lr", nullptr, &m->pool);
}

// The registrar text's host and port (the part after an optional scheme, before parameters).
void registrarHostPort(const char* registrar, std::string* host, int* port) {
    // The decoded strings live in a pool on this stack frame, so the host is copied into the
    // caller's std::string before the function returns.
    SipUrl url;
    SipUrl_init(&url);
    char buf[2048];
    StrPool pool;
    SipPool_init(&pool, buf, sizeof buf, 4, 4);
    *port = -1;
    // "proxy:5070" yields host "proxy" and port 5070. If the text does not decode or has no host,
    // the whole registrar text becomes the host and the port stays -1, which callers read as "not
    // given".
    if (SipUrl_decodeFromString(&url, registrarUri(registrar).c_str(), &pool, true) && url.host) {
        *host = url.host;
        *port = url.port;
    } else {
        *host = registrar;
    }
}

// Fills a From or To slot from URI text. It returns false when the text does not decode; the slot
// then holds the "localhost" placeholder host, and the callers give up the whole request.
bool setNameAddrFromText(SipHdrSlot* slot, int id, const char* text, SipMsg* m) {
    SipHdr_init(slot, id);
    slot->nameAddr.flags |= 1;
    SipUrl* url = &slot->nameAddr.nameAddr.url;
    url->host = StrPool_addString(&m->pool, "localhost");
    // Decoding goes into a separate URL so that a failed parse cannot leave a partial result in
    // the slot. On success the struct replaces the placeholder entirely, so the host may be null
    // afterwards; addAorParties checks for that.
    SipUrl parsed;
    SipUrl_init(&parsed);
    if (!SipUrl_decodeFromString(&parsed, text, &m->pool, false)) return false;
    *url = parsed;
    return true;
}

// From = To = the AOR with our tag; the Request-URI the From host and port.
bool addAorParties(SipRegData* p, SipMsg* m, const char* invalidLog) {
    SipHdrSlot* from = SipMsg_addHeader(m, SIPHDR_FROM);
    if (!from) return false;
    if (!setNameAddrFromText(from, SIPHDR_FROM, p->reg.aor, m)) {
        fsm_log(p->log, FSM_LOG_ERROR, invalidLog, p->reg.aor);
        return false;
    }
    SipUrl* url = &from->nameAddr.nameAddr.url;
    // An AOR without a host borrows the registrar's. With registrar "proxy:5070" the From URL gets
    // host "proxy" and port 5070; with no port in the registrar, the URL's own port field is left
    // alone.
    if (!SipUrl_hasHost(url)) {
        std::string host;
        int port;
        registrarHostPort(p->target.registrar, &host, &port);
        url->host = StrPool_addString(&m->pool, host.c_str());
        if (port >= 0) url->port = port;
    }
    SipHdrSlot* to = SipMsg_addHeader(m, SIPHDR_TO);
    if (!to) return false;
    SipHdr_init(to, SIPHDR_TO);
    // To is copied before the tag is added to From. The other order would copy our tag into To,
    // which must carry none in a request outside a dialog.
    SipHdr_copyNameAddr(&to->nameAddr, &m->pool, &from->nameAddr, &m->pool);
    SipParams_add(&from->nameAddr.params, "tag", p->reg.fromTag, &m->pool);

    // The Request-URI is built from scratch with host and port only, so the user part and the
    // parameters of the AOR do not get into it.
    SipUrl req;
    SipUrl_init(&req);
    req.host = StrPool_addString(&m->pool, url->host ? url->host : "");
    req.port = url->port;
    m->line.req.url = req;
    return true;
}

// Adds one header holding plain text. If the pool cannot store the text, the flag stays 0, and
// readers such as packList test that flag before they use the text. A header that cannot be added
// is skipped without a result; the builders check bOverflow at their end.
void addText(SipMsg* m, int id, const char* text) {
    SipHdrSlot* s = SipMsg_addHeader(m, id);
    if (!s) return;
    s->text.text = StrPool_addString(&m->pool, text);
    s->text.flags = s->text.text ? 1 : 0;
}

// Adds one numeric header; value and flag are set together because readers such as
// SIPREG_refreshTime ignore a number whose flag is clear.
void addNumber(SipMsg* m, int id, uint32_t value) {
    SipHdrSlot* s = SipMsg_addHeader(m, id);
    if (!s) return;
    s->number.value = value;
    s->number.flags = 1;
}

// REGISTER, OPTIONS and PING draw from the same counter, as they also share p->callId; within one
// Call-ID the CSeq number has to rise from request to request. The counter advances when the
// header is built, so a request that is dropped later leaves a gap in the numbers, which is
// harmless to the order.
void addCSeq(SipRegData* p, SipMsg* m, int method) {
    SipHdrSlot* cseq = SipMsg_addHeader(m, SIPHDR_CSEQ);
    if (!cseq) return;
    SipHdr_init(cseq, SIPHDR_CSEQ);
    cseq->cseq.number = p->cseq++;
    cseq->cseq.flags |= 2;
    SipMsg_setCSeqMethod(m, method);
}

// A Via for the local address of the IP version; false for an IP version we cannot use.
bool addVia(SipRegData* p, SipMsg* m) {
    // The undefined value gets its own message, so it is tested before the range check, which
    // would otherwise let it through as the lower bound.
    if (p->ipVersion == SIP_IP_UNDEFINED) {
        fsm_log(p->logErr, FSM_LOG_ERROR, "SipReg F IP address type undefined");
        return false;
    }
    if (p->ipVersion < SIP_IP_UNDEFINED || p->ipVersion > SIP_IP_BOTH) {
        fsm_log(p->logErr, FSM_LOG_ERROR, "SipReg F IP address type unknown (FIX ME!)");
        return false;
    }
    // Only SIP_IP_V6 selects the IPv6 address; SIP_IP_BOTH uses IPv4 here and in the loopback
    // choice below. A wildcard address, which SIPREG_localAddr gives when no listening address is
    // known, cannot be reached by a reply, so the loopback address takes its place in the Via.
    NetAddr local;
    SIPREG_localAddr(p->ipVersion, &local);
    if (NetAddr_isAddrAny(&local)) NetAddr_initAsLoopback(&local, p->ipVersion == SIP_IP_V6 ? NET_ADDR_TYPE_IPV6 : NET_ADDR_TYPE_IPV4);
    return SIPUA_addVia(m, nullptr, &local);
}

// One header entry is added per enabled row, and afterwards the set is marked as a comma list. The
// marking is skipped when no row was enabled, so that it applies only to headers that exist.
void addCapabilities(SipRegData* p, SipMsg* m) {
    for (const SipCapabilityRow& r : p->allow.rows)
        if (r.enabled && r.name) SIPUA_addHeaderText(m, SIPHDR_ALLOW, r.name);
    if (SipMsg_numHeaders(m, SIPHDR_ALLOW)) SipMsg_setCommaList(m, SIPHDR_ALLOW);
    for (const SipCapabilityRow& r : p->supported.rows)
        if (r.enabled && r.name) SIPUA_addHeaderText(m, SIPHDR_SUPPORTED, r.name);
    if (SipMsg_numHeaders(m, SIPHDR_SUPPORTED)) SipMsg_setCommaList(m, SIPHDR_SUPPORTED);
}

// Authorization from the stored challenge, when one is due. False when it is due and cannot be built.
bool addCredentials(SipRegData* p, SipMsg* m, bool withCredentials) {
    SipAuthState* st = p->target.authState;
    // Credentials are due when the caller asks for them or the state is already in digest mode,
    // and in both cases only with authentication enabled and a challenge stored. Otherwise the
    // request goes out without them and the result is true, since nothing has failed.
    if (!(withCredentials || SIPAUTH_isDigest(st)) || !p->authEnabled || !p->challengeStored) return true;
    // The context comes from a weak function and may be null. The result is then false, and the
    // caller drops the request instead of sending it without the credentials that were due.
    SipAuthContext* ctx = SIPREG_uaAuthContext();
    if (!ctx) return false;
    if (!SIPAUTH_handleChallenge(p->challenge, ctx, st, "")) return false;
    return SIPAUTH_Msg_addAuth(m, &st->header) >= 0;
}

// Common last step of all four request kinds: fills in the routing fields around the finished
// message and posts it to the user agent. The buffer goes away with the post, so neither this
// function nor its callers may touch it afterwards. The constant true lets callers return the call
// directly.
bool sendRequest(FsmTask* task, SipRegData* p, MsgBuf* buf) {
    auto* r = static_cast<struct SIPUA_Trans_Req*>(fsm_msgData(buf));
    r->transId = -1;
    // The instance is shifted as an unsigned number to avoid overflow of a signed shift. Instance
    // 2 gives 0x20000001 | 0x10000 = 0x20010001. Every request of one instance carries the same
    // cookie, so it tells instances apart, not requests.
    r->cookie = kCookieBase | int32_t(uint32_t(p->self.instance) << 15);
    r->profile = 0;
    r->outboundIndex = p->outboundIndex;
    r->bSecure = p->secure;
    r->bKeepRouting = 0;
    post(task, SIPUA_Trans_Req, p->ua, buf);
    return true;
}

// Seconds of a parameter value: digits only, else -1.
int64_t secondsOf(const char* text) {
    if (empty(text)) return -1;
    // The scan comes first because strtoull alone would accept leading spaces, a sign and trailing
    // text: "-5" and "60s" both give -1 here.
    for (const char* c = text; *c; ++c)
        if (*c < '0' || *c > '9') return -1;
    // strtoull sets errno only on failure and never clears it, so an old ERANGE would otherwise be
    // taken for an overflow. A value too long for 64 bits becomes the maximum instead of "no
    // value".
    errno = 0;
    const unsigned long long v = strtoull(text, nullptr, 10);
    if (errno == ERANGE) return int64_t(SIPREG_MAX_SECONDS);
    return int64_t(SIPREG_clampSeconds(v));
}

// One pair of surrounding double quotes off, cut to what the user agent keeps.
std::string gruuText(const char* value) {
    std::string g(value ? value : "");
    // The size test keeps a lone quote character from being counted as both the opening and the
    // closing one. Quotes come off before the cut, so they do not use up room.
    if (g.size() >= 2 && g.front() == '"' && g.back() == '"') g = g.substr(1, g.size() - 2);
    if (g.size() > SIPREG_GRUU_KEEP) g.resize(SIPREG_GRUU_KEEP);
    return g;
}

// Tokens of a list header stored one after another, each ended by NUL, as
// many as fit in 255 characters. The number stored; *total: the number present.
int packList(const SipMsg* m, int id, char out[SIPREG_LIST_TEXT], int* total) {
    // The zero fill supplies the NUL after each token, since only the characters are copied below.
    // The tokens "path" and "gruu" take 10 bytes: 4 + 1 + 4 + 1.
    memset(out, 0, SIPREG_LIST_TEXT);
    size_t used = 0;
    int stored = 0;
    bool full = false;
    const uint32_t n = SipMsg_numHeaders(m, id);
    *total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const SipHdrSlot* s = SipMsg_getHeaderAt(m, id, i);
        if (!s || !(s->text.flags & 1) || !s->text.text) continue;
        ++*total;
        const size_t len = strlen(s->text.text);
        // The last byte is kept out of use, so a zero always follows the final token's own NUL.
        // Once a token does not fit, later ones are only counted even if they are shorter; the
        // stored list is thus an unbroken beginning of the header's list, and the caller can
        // compare the result with *total.
        if (full || used + len + 1 > SIPREG_LIST_TEXT - 1) {
            full = true;
            continue;
        }
        memcpy(out + used, s->text.text, len);
        used += len + 1;
        ++stored;
    }
    return stored;
}

// Tells the user agent about the granted GRUU, and the service as well when the server has the
// event categories quirk.
void sendGruu(FsmTask* task, SipRegData* p, const std::string& gruu) {
    SipUaSetGruu* g;
    MsgBuf* buf = newBuf(task, &g);
    g->profile = 0;
    g_strlcpy(g->gruu, gruu.c_str(), sizeof g->gruu);
    if (SipServerQuirks_isSet(&p->target.quirks, SIP_QUIRK_MSRTC_EVENT_CATEGORIES)) {
        SipUaSetGruu* copy;
        MsgBuf* second = newBuf(task, &copy);
        // The copy is taken while the first buffer is still ours; it must not move below the post
        // to p->ua.
        memcpy(copy, g, sizeof *copy);
        post(task, SIPUA_Set_Gruu, p->service, second);
    }
    post(task, SIPUA_Set_Gruu, p->ua, buf);
}

// The Contacts of a 2xx: our expires (-1: none) and the GRUU granted to us.
int64_t handleContactHeader(SipRegData* p, const SipMsg* m, std::string* gruu) {
    const uint32_t n = SipMsg_numHeaders(m, SIPHDR_CONTACT);
    const StrPool* pool = &m->pool;
    // Servers with this quirk are matched by instance id and offer a "gruu" parameter; the others
    // are matched by contact host and flow.
    if (SipServerQuirks_isSet(&p->target.quirks, SIP_QUIRK_GRUU10)) {
        // Our instance id without the quotes it is configured with.
        std::string ours(p->instanceId);
        if (ours.size() >= 2 && ours.front() == '"' && ours.back() == '"') ours = ours.substr(1, ours.size() - 2);
        for (uint32_t i = 0; i < n; ++i) {
            const SipHdrSlot* c = SipMsg_getHeaderAt(m, SIPHDR_CONTACT, i);
            if (!c) continue;
            const char* inst = SipParams_getValue(&c->contact.params, pool, "+sip.instance", SIP_PARAM_MODE_HEADER);
            // A Contact without an instance id counts as ours, and so does each one when we have
            // no instance id configured. The first usable GRUU is kept, and later matches do not
            // replace it.
            if (!inst || (!ours.empty() && strstr(inst, ours.c_str()))) {
                const char* g = SipParams_getValue(&c->contact.params, pool, "gruu", SIP_PARAM_MODE_HEADER);
                fsm_log(p->log, FSM_LOG_DEBUG, "Contact %d: Indeed our. gruu='%s' instanceId='%s'\n", int(i),
                        g ? g : "", p->instanceId);
                if (g && gruu->empty()) *gruu = gruuText(g);
            } else {
                fsm_log(p->log, FSM_LOG_DEBUG, "Contact %d: Not our. instanceId='%s'", int(i), inst);
            }
        }
        // This branch reads no expires from the Contacts, so SIPREG_refreshTime goes on to the
        // Expires header.
        return -1;
    }
    NetAddr local;
    SIPREG_localAddr(p->ipVersion == SIP_IP_V6 ? SIP_IP_V6 : SIP_IP_V4, &local);
    char host[MAX_NET_ADDR_STRING_SIZE] = "";
    // The address is written without its port, because it is compared with the host part of each
    // Contact URL only.
    NetAddr_toURLStringWithOptionalPort(&local, false, host, sizeof host);
    for (uint32_t i = 0; i < n; ++i) {
        const SipHdrSlot* c = SipMsg_getHeaderAt(m, SIPHDR_CONTACT, i);
        if (!c || !c->contact.nameAddr.url.host || g_ascii_strcasecmp(c->contact.nameAddr.url.host, host) != 0)
            continue;
        const char* expires = nullptr;
        const char* regId = SipParams_getValue(&c->contact.params, pool, "reg-id", SIP_PARAM_MODE_HEADER);
        if (regId) {
            char flowId[16];
            // Flow ids count from 1 and outboundIndex from 0, so index 0 matches reg-id "1". A
            // Contact with another reg-id belongs to a different flow and is passed over; one
            // without any reg-id is accepted on its host alone.
            g_snprintf(flowId, sizeof flowId, "%d", int(p->outboundIndex) + 1);
            if (strcmp(regId, flowId) == 0) {
                fsm_log(p->log, FSM_LOG_DEBUG, "%s: Got flow ID %s", p->target.registrar, regId);
                expires = SipParams_getValue(&c->contact.params, pool, "expires", SIP_PARAM_MODE_HEADER);
            } else {
                continue;
            }
        } else {
            expires = SipParams_getValue(&c->contact.params, pool, "expires", SIP_PARAM_MODE_HEADER);
        }
        const char* pub = SipParams_getValue(&c->contact.params, pool, "pub-gruu", SIP_PARAM_MODE_HEADER);
        const char* temp = SipParams_getValue(&c->contact.params, pool, "temp-gruu", SIP_PARAM_MODE_HEADER);
        // The public GRUU wins over the temporary one. With neither present, *gruu keeps its
        // value, and an empty one means that nothing is sent to the user agent.
        if (!empty(pub)) *gruu = gruuText(pub);
        else if (!empty(temp)) *gruu = gruuText(temp);
        fsm_log(p->log, FSM_LOG_DEBUG, "Found matching Contact, using expires=%s", expires ? expires : "not set");
        return secondsOf(expires);
    }
    // No Contact matched, for instance because the registrar sees us under another address. The
    // first Contact's expires is used as the best answer available, but its GRUU is not taken, as
    // it may belong to another device.
    const SipHdrSlot* first = n ? SipMsg_getHeaderAt(m, SIPHDR_CONTACT, 0) : nullptr;
    return first ? secondsOf(SipParams_getValue(&first->contact.params, pool, "expires", SIP_PARAM_MODE_HEADER)) : -1;
}

}  // namespace

// The limit is applied before the narrowing cast; a bare cast would wrap, turning 4294967297
// seconds into 1.
uint32_t SIPREG_clampSeconds(uint64_t seconds) {
    return seconds > SIPREG_MAX_SECONDS ? SIPREG_MAX_SECONDS : uint32_t(seconds);
}

// Always leaves a usable address in *out: the transport's listening address if the function is
// linked in and the address is set, else the wildcard address of the same family. Any version
// other than SIP_IP_V6 is treated as IPv4.
void SIPREG_localAddr(int ipVersion, NetAddr* out) {
    const int family = ipVersion == SIP_IP_V6 ? 1 : 0;
    const NetAddr* a = SipTrnsp_getLocalAddr ? SipTrnsp_getLocalAddr(family) : nullptr;
    if (a && NetAddr_isSet(a))
        NetAddr_copy(out, a);
    else
        NetAddr_initAsAny(out, family == 1 ? NET_ADDR_TYPE_IPV6 : NET_ADDR_TYPE_IPV4);
}

// Testing the weak function's address keeps the call from jumping to null in a program that does
// not link it. Callers must be ready for a null context.
SipAuthContext* SIPREG_uaAuthContext() { return SipUa_authContext ? SipUa_authContext(0) : nullptr; }

// Turns the registrar text into a network address. *out is initialised before the first return, so
// SIPREG_setStatus can ignore the result and still send a defined value.
bool SIPREG_registrarAddr(const SipRegData* p, NetAddr* out) {
    NetAddr_init(out);
    if (empty(p->target.registrar)) return false;
    const NetProto proto = p->target.transportKind == SIP_DT_UDP ? NET_PROTO_UDP : NET_PROTO_TCP;
    std::string host;
    int port;
    registrarHostPort(p->target.registrar, &host, &port);
    // Without an explicit port the SIP defaults apply: 5061 for TLS, 5060 for UDP and TCP.
    if (port < 0) port = p->target.transportKind == SIP_DT_TLS ? 5061 : 5060;
    return NetAddr_initFromString(out, host.c_str(), port, proto);
}

// Serves both registration and de-registration: SIPREG_sendDeregister passes expires 0, which asks
// the registrar to remove the binding. The header helpers do not report a lack of room, so the
// overflow flag is checked once at the end. On false the message is incomplete and must not be
// sent.
bool SIPREG_buildRegister(SipRegData* p, SipMsg* m, uint32_t expires) {
    SipMsg_initRequest(m);
    SipMsg_setMethod(m, SIPMETHOD_REGISTER);
    addRegistrarRoute(p, m);
    if (!addAorParties(p, m, "SipReg Trying to REGISTER/UnRegister with invalid URI: '%s'")) return false;
    addText(m, SIPHDR_CALL_ID, p->callId);
    if (!empty(p->target.instanceText)) addText(m, SIPHDR_NORVEL_INSTANCE, p->target.instanceText);
    addCSeq(p, m, SIPMETHOD_REGISTER);
    addNumber(m, SIPHDR_EXPIRES, expires);
    addNumber(m, SIPHDR_MAX_FORWARDS, 70);
    addCapabilities(p, m);
    if (!addVia(p, m)) return false;
    return !m->bOverflow;
}

// Asks for the registrar's capabilities on behalf of this host, not of a user: From is the local
// IPv4 address with a newly generated tag, so neither the AOR nor its registration tag is used.
bool SIPREG_buildOptions(SipRegData* p, SipMsg* m) {
    SipMsg_initRequest(m);
    SipMsg_setMethod(m, SIPMETHOD_OPTIONS);
    addRegistrarRoute(p, m);
    NetAddr local;
    SIPREG_localAddr(SIP_IP_V4, &local);
    char host[MAX_NET_ADDR_STRING_SIZE] = "";
    NetAddr_toURLStringWithOptionalPort(&local, false, host, sizeof host);
    const std::string fromText = std::string("sip:") + host;
    SipHdrSlot* from = SipMsg_addHeader(m, SIPHDR_FROM);
    if (!from) return false;
    if (!setNameAddrFromText(from, SIPHDR_FROM, fromText.c_str(), m)) {
        fsm_log(p->logErr, FSM_LOG_ERROR, "SipReg F Trying to ask for OPTIONS with invalid URI: '%s'", fromText.c_str());
        return false;
    }
    char tag[32];
    SIP_generateTag(tag, sizeof tag);
    SipParams_add(&from->nameAddr.params, "tag", tag, &m->pool);
    SipUrl req;
    SipUrl_init(&req);
    req.host = StrPool_addString(&m->pool, from->nameAddr.nameAddr.url.host);
    m->line.req.url = req;
    SipHdrSlot* to = SipMsg_addHeader(m, SIPHDR_TO);
    if (!to) return false;
    if (!setNameAddrFromText(to, SIPHDR_TO, registrarUri(p->target.registrar).c_str(), m)) {
        fsm_log(p->log, FSM_LOG_ERROR, "dust");
        return false;
    }
    addText(m, SIPHDR_CALL_ID, p->callId);
    addCSeq(p, m, SIPMETHOD_OPTIONS);
    if (!addVia(p, m)) return false;
    SIPUA_addHeaderText(m, SIPHDR_ACCEPT, "application/sdp");
    return !m->bOverflow;
}

// Uses the same parties, Call-ID and counter as REGISTER, but adds no capabilities, and
// SIPREG_sendPing adds no credentials.
bool SIPREG_buildPing(SipRegData* p, SipMsg* m) {
    SipMsg_initRequest(m);
    SipMsg_setMethod(m, SIPMETHOD_PING);
    addRegistrarRoute(p, m);
    if (!addAorParties(p, m, "SipReg F Trying to PING with invalid URI: '%s'")) return false;
    addText(m, SIPHDR_CALL_ID, p->callId);
    addCSeq(p, m, SIPMETHOD_PING);
    addNumber(m, SIPHDR_EXPIRES, p->target.expires);
    if (!addVia(p, m)) return false;
    return !m->bOverflow;
}

bool SIPREG_sendRegister(FsmTask* task, SipRegData* p, bool withCredentials) {
    struct SIPUA_Trans_Req* r;
    MsgBuf* buf = newBuf(task, &r);
    // Credentials are added to the finished request, so the build must come first, and its failure
    // skips them. On either failure the buffer is still ours and has to be returned; after
    // sendRequest it is not.
    if (!SIPREG_buildRegister(p, &r->msg, p->target.expires) || !addCredentials(p, &r->msg, withCredentials)) {
        fsm_returnMsgBuf(task, buf);
        return false;
    }
    fsm_log(p->log, FSM_LOG_TRACE, "Sending register request for %s to %s.", p->reg.aor, p->target.registrar);
    return sendRequest(task, p, buf);
}

bool SIPREG_sendDeregister(FsmTask* task, SipRegData* p, bool withCredentials) {
    struct SIPUA_Trans_Req* r;
    MsgBuf* buf = newBuf(task, &r);
    if (!SIPREG_buildRegister(p, &r->msg, 0) || !addCredentials(p, &r->msg, withCredentials)) {
        fsm_log(p->logErr, FSM_LOG_ERROR, "failed to init Register in sendDeregister");
        fsm_returnMsgBuf(task, buf);
        return false;
    }
    fsm_log(p->log, FSM_LOG_DEBUG, "Sending deregister request for %s to %s.", p->reg.aor, p->target.registrar);
    return sendRequest(task, p, buf);
}

bool SIPREG_sendOptions(FsmTask* task, SipRegData* p) {
    struct SIPUA_Trans_Req* r;
    MsgBuf* buf = newBuf(task, &r);
    if (!SIPREG_buildOptions(p, &r->msg)) {
        fsm_returnMsgBuf(task, buf);
        return false;
    }
    fsm_log(p->log, FSM_LOG_DEBUG, "Sending option request to %s.", p->target.registrar);
    return sendRequest(task, p, buf);
}

bool SIPREG_sendPing(FsmTask* task, SipRegData* p) {
    struct SIPUA_Trans_Req* r;
    MsgBuf* buf = newBuf(task, &r);
    if (!SIPREG_buildPing(p, &r->msg)) {
        fsm_returnMsgBuf(task, buf);
        return false;
    }
    fsm_log(p->log, FSM_LOG_DEBUG, "Sending ping request for %s to %s.", p->reg.aor, p->target.registrar);
    return sendRequest(task, p, buf);
}

// Maps the stored failure cause to the status shown to the stack. With no cause the registrar
// counts as answering, provided one is configured. An unknown cause is logged and reported as
// "other", so a new cause needs its own case here.
int SIPREG_serverStatusOfCause(const SipRegData* p, int cause) {
    switch (cause) {
    case 1: return SIP_SERVER_STATUS_UNREACHABLE;
    case 6:
    case 7: return SIP_SERVER_STATUS_NO_RESOURCE;
    case 9: return SIP_SERVER_STATUS_TIMEOUT;
    case 11:
    case 12:
    case 13: return SIP_SERVER_STATUS_TLS;
    case SIPREG_CAUSE_NONE: return empty(p->target.registrar) ? SIP_SERVER_STATUS_NONE : SIP_SERVER_STATUS_ANSWERING;
    case 0:
    case 2:
    case 3:
    case 4: return SIP_SERVER_STATUS_OTHER;
    default:
        fsm_log(p->logErr, FSM_LOG_ERROR, "SipReg F Unexpected server status: %d", cause);
        return SIP_SERVER_STATUS_OTHER;
    }
}

void SIPREG_sendServerStatus(FsmTask* task, SipRegData* p, const SipMsg* response) {
    SipServerStatusInd* s;
    MsgBuf* buf = newBuf(task, &s);
    s->profile = 0;
    s->outboundIndex = p->outboundIndex;
    g_strlcpy(s->registrar, p->target.registrar, sizeof s->registrar);
    // The status is derived from p->reg.cause, so a caller must store the new cause before
    // calling, as SIPREG_setStatus does.
    s->serverStatus = SIPREG_serverStatusOfCause(p, p->reg.cause);
    const SipAuthState* st = p->target.authState;
    // The mode is reported only once the exchange is complete, and only for NTLM and digest.
    if (st && st->step == SIPAUTH_STEP_DONE && (st->eMode == SIPAUTH_MODE_NTLM || st->eMode == SIPAUTH_MODE_DIGEST))
        s->authState = st->eMode;
    // The security flags describe the last connection, so they are filled in only while the server
    // answers.
    if (s->serverStatus == SIP_SERVER_STATUS_ANSWERING) {
        s->bSecure = p->lastSecure;
        s->bTlsVerified = p->lastTlsVerified;
    }
    if (response) {
        int total;
        s->supportedCount = packList(response, SIPHDR_SUPPORTED, s->supported, &total);
        const SipHdrSlot* server = SipMsg_getHeader(response, SIPHDR_SERVER);
        if (server && (server->text.flags & 1) && server->text.text)
            g_strlcpy(s->server, server->text.text, sizeof s->server);
    }
    post(task, SIP_Server_Status_Ind, p->stack, buf);
}

// Single place where the registration status changes: it stores the new values, then reports to
// the stack and the user agent. A null reason is stored as empty text, and a null local address is
// reported as empty text.
void SIPREG_setStatus(FsmTask* task, SipRegData* p, int status, uint32_t remaining, const char* reason, int cause,
                      const NetAddr* local) {
    // The old values are saved first, because the decisions below on what to report compare them
    // with the new ones.
    const int old = p->reg.status;
    const int oldCause = p->reg.cause;
    p->reg.status = status;
    p->reg.remaining = remaining;
    g_strlcpy(p->reg.reason, reason ? reason : "", sizeof p->reg.reason);
    p->reg.cause = cause;
    if (old != status)
        fsm_log(p->log, FSM_LOG_DEBUG, "SipReg(%d) %s -> %s", int(p->self.instance), SipRegStatus_name(old),
                SipRegStatus_name(status));
    // Runs before the early return, so a changed cause reaches the stack even during a silent
    // refresh.
    if (cause != oldCause) SIPREG_sendServerStatus(task, p, nullptr);
    // Only this one transition is held back. The next change, whether back to REGISTERED or to
    // FAILED, starts from REGISTER and is reported in full.
    if (old == SIP_REG_STATUS_REGISTERED && status == SIP_REG_STATUS_REGISTER) return;  // a silent refresh

    char localText[SIPREG_LOCAL_ADDR_TEXT] = "";
    if (local && NetAddr_isSet(local)) NetAddr_toURLStringWithOptionalPort(local, true, localText, sizeof localText);

    SipRegStatusInd* ind;
    MsgBuf* buf = newBuf(task, &ind);
    ind->profile = 0;
    ind->remaining = remaining;
    ind->outboundIndex = p->outboundIndex;
    SIPREG_registrarAddr(p, &ind->registrar);
    g_strlcpy(ind->aor, p->reg.aor, sizeof ind->aor);
    ind->status = status;
    g_strlcpy(ind->reason, p->reg.reason, sizeof ind->reason);
    ind->cause = cause;
    g_strlcpy(ind->localAddr, localText, sizeof ind->localAddr);
    post(task, SIP_Reg_Status_Ind, p->stack, buf);

    SipUaRegistrationReport* rep;
    buf = newBuf(task, &rep);
    rep->profile = 0;
    g_strlcpy(rep->aor, p->reg.aor, sizeof rep->aor);
    g_strlcpy(rep->slot.registrar, p->target.registrar, sizeof rep->slot.registrar);
    rep->slot.index = p->outboundIndex;
    // The user agent knows just three slot states: REGISTER, DEREGISTER and INACTIVE all arrive
    // there as unused.
    rep->slot.status = status == SIP_REG_STATUS_REGISTERED ? SIPUA_REG_REGISTERED
                       : status == SIP_REG_STATUS_FAILED   ? SIPUA_REG_DOWN
                                                           : SIPUA_REG_UNUSED;
    g_strlcpy(rep->localAddr, localText, sizeof rep->localAddr);
    post(task, SIPUA_Registration_Report, p->ua, buf);
}

void SIPREG_sendRedirect(FsmTask* task, SipRegData* p, const SipMsg* response) {
    // Only the first Contact of the redirect is passed on, and without one no indication is sent.
    const SipHdrSlot* c = SipMsg_getHeaderAt(response, SIPHDR_CONTACT, 0);
    if (!c) return;
    SipRegisterRedirectInd* r;
    MsgBuf* buf = newBuf(task, &r);
    // A negative result means that the URL was not fully encoded; ending the buffer by hand keeps
    // the field a valid string.
    if (SipUrl_encodeToString(&c->contact.nameAddr.url, r->contact, sizeof r->contact, &response->pool) < 0)
        r->contact[sizeof r->contact - 1] = '\0';
    post(task, SIP_Register_Redirect_Ind, p->stack, buf);
}

// Passes the event packages the server listed in Allow-Events to the event species, together with
// the From URL they apply to. The indication is sent even when the list is empty.
void SIPREG_updateEvNotify(FsmTask* task, SipRegData* p, const SipMsg* response) {
    SipEvNotifyEventCapInd* e;
    MsgBuf* buf = newBuf(task, &e);
    const SipHdrSlot* from = SipMsg_getHeader(response, SIPHDR_FROM);
    if (from && (from->nameAddr.flags & 1) &&
        SipUrl_encodeToString(&from->nameAddr.nameAddr.url, e->from, sizeof e->from, &response->pool) < 0)
        e->from[sizeof e->from - 1] = '\0';
    e->source = SIPEVCAP_SOURCE_REGISTRATION;
    int total;
    e->count = packList(response, SIPHDR_ALLOW_EVENTS, e->events, &total);
    // packList stops at the first token that does not fit, so a smaller stored count means that
    // the end of the list was dropped. The shortened list is still sent.
    if (e->count < total)
        fsm_log(p->logErr, FSM_LOG_ERROR, "SipReg updateEvNotify: Not room for all events! (%d/%d)", int(e->count),
                total);
    post(task, SipEvNotify_Event_Cap_Ind, p->evNotify, buf);
}

// Starts a registration attempt. Missing configuration ends in INACTIVE, not FAILED, since there
// is nothing to send yet.
void SIPREG_doRegister(FsmTask* task, SipRegData* p) {
    if (empty(p->reg.aor)) {
        SIPREG_setStatus(task, p, SIP_REG_STATUS_INACTIVE, 0, "Empty URI", SIPREG_CAUSE_NONE, nullptr);
        return;
    }
    if (empty(p->target.registrar)) {
        SIPREG_setStatus(task, p, SIP_REG_STATUS_INACTIVE, 0, "No proxy configured", SIPREG_CAUSE_NONE, nullptr);
        return;
    }
    // The status changes before the request is sent, so a failure to build it moves from REGISTER
    // to FAILED. That step is reported even if we were REGISTERED when the attempt began.
    SIPREG_setStatus(task, p, SIP_REG_STATUS_REGISTER, 0, nullptr, SIPREG_CAUSE_NONE, nullptr);
    // Each attempt begins with a fresh count of challenged answers.
    p->answersChallenged = 0;
    if (!SIPREG_sendRegister(task, p, true)) {
        fsm_log(p->logErr, FSM_LOG_ERROR,
                "Unable to send scheduled register req - invalid message (probably missing local ip address).");
        SIPREG_setStatus(task, p, SIP_REG_STATUS_FAILED, 0, "Internal error", SIPREG_CAUSE_NONE, nullptr);
    }
}

// A Retry-After of 0 or more takes precedence over the failure count and is raised to the minimum
// if it is shorter; a negative value means that the server gave none.
uint32_t SIPREG_retryDelay(int failures, int64_t retryAfter) {
    if (retryAfter >= 0) {
        const uint32_t v = SIPREG_clampSeconds(uint64_t(retryAfter));
        return v < SIPREG_MIN_RETRY_AFTER_S ? SIPREG_MIN_RETRY_AFTER_S : v;
    }
    int n = failures < 1 ? 1 : failures > 10 ? 10 : failures;
    // The wait grows by 45 seconds per failure up to 180: 45, 90, 135, then 180 from the fourth
    // failure on. Clamping n beforehand keeps the product small however many failures there were.
    const int64_t base = 45 * n > 180 ? 180 : 45 * n;
    KqBigNum r;
    KQBIGNUM_setRandom(&r, 32);
    // A signed remainder keeps its sign, so the jitter runs from -9 to 9 and the first retry comes
    // after 36 to 54 seconds. It spreads out clients that lost the server at the same moment.
    const int32_t jitter = int32_t(r.words[0]) % 10;
    return uint32_t(base + jitter);
}

// Gives the seconds until the next refresh after a 2xx. The Contact's expires comes first, then
// the Expires header, then a fixed default; a GRUU found on the way is sent to the user agent.
uint32_t SIPREG_refreshTime(FsmTask* task, SipRegData* p, const SipMsg* response) {
    int64_t contactExpires = -1;
    std::string gruu;
    if (SipMsg_numHeaders(response, SIPHDR_CONTACT)) contactExpires = handleContactHeader(p, response, &gruu);
    if (!gruu.empty()) sendGruu(task, p, gruu);
    // An explicit 0 in the Contact does not lead to an immediate refresh; the configured expiry is
    // used whole.
    if (contactExpires == 0) return SIPREG_clampSeconds(p->target.expires);
    // Refreshing at three quarters of the lifetime leaves time for retries before the binding
    // lapses: 3600 gives 2700. The division comes first, so 3599 gives 899 * 3 = 2697.
    if (contactExpires > 0) return SIPREG_clampSeconds(uint64_t(contactExpires) / 4 * 3);
    const SipHdrSlot* e = SipMsg_getHeader(response, SIPHDR_EXPIRES);
    if (e && (e->number.flags & 1) && e->number.value != 0)
        return SIPREG_clampSeconds(uint64_t(e->number.value) / 4 * 3);
    fsm_log(p->log, FSM_LOG_DEBUG, "SipReg 200 OK missing expires, therefore using %d by default.",
            int(SIPREG_NO_EXPIRES_LOGGED_S));
    return SIPREG_NO_EXPIRES_REFRESH_S;
}

// Returns string literals, so the result needs no freeing and stays valid; an unknown status gives
// "?" and not null, which keeps it fit for the "%s" in SIPREG_setStatus.
const char* SipRegStatus_name(int status) {
    switch (status) {
    case SIP_REG_STATUS_INACTIVE: return "SIP_REG_STATUS_INACTIVE";
    case SIP_REG_STATUS_REGISTER: return "SIP_REG_STATUS_REGISTER";
    case SIP_REG_STATUS_REGISTERED: return "SIP_REG_STATUS_REGISTERED";
    case SIP_REG_STATUS_DEREGISTER: return "SIP_REG_STATUS_DEREGISTER";
    case SIP_REG_STATUS_FAILED: return "SIP_REG_STATUS_FAILED";
    default: return "?";
    }
}
