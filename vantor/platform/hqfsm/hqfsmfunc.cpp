// The pure steps of hqfsm's configuration and registration.
#include <glib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "hqfsmpriv.h"
#include "sip/sipsession.h"
#include "sockhandler/dnsresolver.h"
#include "win32/SystemInfo.h"

namespace {

constexpr int kPortSip = 5060, kPortSips = 5061;

// A null source is stored as an empty string. Text longer than the field is cut, and g_strlcpy
// still terminates it, so size has to be the full size of dst.
void copyText(char* dst, size_t size, const char* src) { g_strlcpy(dst, src ? src : "", size); }

void addEntry(DnsAddrTab* t, const NetAddr* a, bool secure) {
    // A full table drops further entries silently; the caller is not told, and the entries already
    // stored stay as they were.
    if (t->count >= DNS_ADDR_TAB_SIZE) return;
    t->addr[t->count] = *a;
    t->secure[t->count] = secure ? 1 : 0;
    ++t->count;
}

// Entries of a list may leave gaps where a part did not parse.
void compact(DnsAddrTab* t) {
    // The survivors are gathered in a fresh table and copied back, so their order is kept and the
    // slots after them are zero. Three entries with an undefined one in the middle become two, at
    // indexes 0 and 1.
    DnsAddrTab out{};
    for (int i = 0; i < t->count; ++i)
        if (t->addr[i].type != NET_ADDR_TYPE_UNDEFINED) addEntry(&out, &t->addr[i], t->secure[i] != 0);
    *t = out;
}

// Port 0 means that the address text named no port, which is the cue for the callers to fill in or
// leave out a default.
bool hasPort(const NetAddr* a) { return NetAddr_getPort(a) > 0; }

}  // namespace

int32_t hq_transportCode(const char* text) {
    if (!g_ascii_strcasecmp(text, "tls")) return SIP_DT_TLS;
    if (!g_ascii_strcasecmp(text, "tcp")) return SIP_DT_TCP;
    if (!g_ascii_strcasecmp(text, "udp")) return SIP_DT_UDP;
    // Any text other than the three names, an empty string included, selects TLS with TCP instead
    // of being reported as an error.
    return SIP_DT_TLS_TCP;
}

bool hq_firstMac(uint8_t mac[6]) {
    std::vector<win32::AdapterAddresses> adapters;
    // The adapter list is asked for up to three times, as the buffer the
    // system reports may grow between two calls.
    long rc = -1;
    for (int attempt = 0; attempt < 3 && rc != 0; ++attempt) rc = win32::getAdaptersAddresses(adapters);
    // On either failure return mac has not been written, so the caller must look at the result
    // before using the buffer.
    if (rc != 0) return false;
    for (const auto& a : adapters) {
        // Adapters with a shorter hardware address, or none, are passed over; this check also
        // keeps the six-byte loop and the memcpy within the vector. Of a longer address the first
        // six bytes are taken.
        if (a.physicalAddress.size() < 6) continue;
        bool zero = true;
        for (size_t i = 0; i < 6; ++i) zero = zero && a.physicalAddress[i] == 0;
        // An address whose first six bytes are all zero identifies no device, so the search goes
        // on to the next adapter.
        if (zero) continue;
        memcpy(mac, a.physicalAddress.data(), 6);
        return true;
    }
    return false;
}

void hq_fillStackConfig(const HqfsmConfig* req, const uint8_t* mac, const char* tlsServerName, SipStackConfig* c) {
    // The whole structure is wiped here, so this must run before hq_takeProxies, which writes its
    // proxy texts into the same profile. The fields not set below rely on being zero, such as
    // macValid when mac is null and the ports when none is configured.
    memset(c, 0, sizeof *c);
    const int32_t transport = hq_transportCode(req->transport);
    c->serverType = 0;
    if (mac) {
        c->macValid = 1;
        memcpy(c->macAddress, mac, 6);
    }
    c->bVerifyPeer = 0;
    c->bVerifyServer = req->verifyCertificate != 0;
    copyText(c->szCipherList, sizeof c->szCipherList, "ALL:@STRENGTH");
    c->reservedFlags[1] = req->reservedFlag;
    c->bAnswerChallenges = 1;
    c->bSysAuth = req->sysauth != 0;
    copyText(c->szTlsPeerName, sizeof c->szTlsPeerName, tlsServerName);
    c->profileCount = 1;
    c->bOutbound = req->outbound;
    c->bForceProxy = 0;
    // The running index keeps the option list dense whether or not outbound is asked for: four
    // options without it, five with it. optionCount is taken from the same index, so a new option
    // has to be added before that assignment.
    int n = 0;
    c->optionList[n++] = SIP_OPTION_REFER;
    c->optionList[n++] = SIP_OPTION_REPLACES;
    c->optionList[n++] = SIP_OPTION_GRUU;
    if (req->outbound) c->optionList[n++] = SIP_OPTION_OUTBOUND;
    // Without it the user agent refuses every MESSAGE (501) and messageind_cb never comes.
    c->optionList[n++] = SIP_OPTION_MESSAGE;
    c->optionCount = int8_t(n);
    c->connectTimeout = 5;
    c->connectTimeoutSet = 1;
    c->bTlsAvailable = transport != SIP_DT_TCP;

    SipProfileConfig* p = &c->profile;
    p->inUse = 1;
    // Only the codes 46 and 6 are told apart; every other value, 0 included, means IPv4.
    p->ipVersion = req->ipVersionCode == 46 ? SIP_IP_BOTH : req->ipVersionCode == 6 ? SIP_IP_V6 : SIP_IP_V4;
    p->registrationExpires = 3600;
    p->keepAliveInterval = req->keepAlive;
    // An interval of zero or below leaves the flag off.
    p->keepAliveSet = req->keepAlive > 0;
    p->iceEnabled = req->ice;
    SipAuthCredential* cred = &p->credentials[0];
    cred->inUse = 1;
    copyText(cred->user, sizeof cred->user, req->user);
    copyText(cred->domain, sizeof cred->domain, req->domain);  // 64 characters at most
    copyText(cred->password, sizeof cred->password, req->password);
    p->maxRegistrations = 1;
    p->eDefaultTransport = transport;

    const int32_t port = req->sipPort;
    const bool v4 = p->ipVersion == SIP_IP_V4 || p->ipVersion == SIP_IP_BOTH;
    const bool v6 = p->ipVersion == SIP_IP_V6 || p->ipVersion == SIP_IP_BOTH;
    if (v4) {
        // UDP always gets an explicit port, 5060 if none is configured, while the TCP and TLS
        // ports stay 0 without a configured one.
        if (transport == SIP_DT_UDP) p->udpPortV4 = port ? port : kPortSip;
        if (port) {
            p->tcpPortV4 = port;
            // TLS takes the port after the TCP one: sipPort 5070 gives TCP 5070 and TLS 5071. The
            // IPv6 block below follows the same rule.
            p->tlsPortV4 = port + 1;
        }
    }
    if (v6) {
        if (transport == SIP_DT_UDP) p->udpPortV6 = port ? port : kPortSip;
        if (port) {
            p->tcpPortV6 = port;
            p->tlsPortV6 = port + 1;
        }
    }
}

// Tries to fill the table without DNS, in three steps: a single literal address, then an address
// list, then an address file. False comes with an empty table and means that none of them gave a
// usable entry.
bool hq_discoverLocal(const char* server, int32_t transport, DnsAddrTab* out) {
    memset(out, 0, sizeof *out);
    NetAddr a;
    NetAddr_init(&a);
    // A semicolon marks a list, so such text goes straight to the list parser instead of being
    // read as one address.
    if (!strchr(server, ';') && NetAddr_initFromIPPortString(&a, server, NET_PROTO_TCP)) {
        const bool given = hasPort(&a);
        NetAddr tls = a, tcp = a;
        if (!given) {
            NetAddr_setIpPort(&tls, kPortSips);
            NetAddr_setIpPort(&tcp, kPortSip);
        }
        if (transport == SIP_DT_TCP) {
            addEntry(out, &tcp, false);
        } else if (transport == SIP_DT_TLS) {
            addEntry(out, &tls, true);
        } else {
            addEntry(out, &tls, true);
            addEntry(out, &tcp, false);
        }
        return true;
    }
    if (dnsresolver_parseAddressList(out, server) > 0) {
        compact(out);
        if (out->count > 0) return true;
    }
    // A list that failed may have left gaps or partial entries, so the table is cleared before the
    // file is tried, and again before false is returned.
    memset(out, 0, sizeof *out);
    if (strstr(server, "srv_list.txt") && dnsresolver_readAddressFile(out, server)) {
        compact(out);
        if (out->count > 0) return true;
    }
    memset(out, 0, sizeof *out);
    return false;
}

// Works from the most specific answer to the least: SRV records for the wanted transport, then the
// plain sip SRV records, then address records with a default port. Each fallback runs only while
// the table is still empty.
void hq_discoverDns(const char* server, int32_t transport, int ipVersion, DnsAddrTab* out) {
    memset(out, 0, sizeof *out);
    if (transport == SIP_DT_TLS || transport == SIP_DT_TLS_TCP) {
        dnsresolver_gio_srvlookup(out, "sips", "tcp", server, ipVersion);
        if (transport == SIP_DT_TLS_TCP) dnsresolver_gio_srvlookup(out, "sip", "tcp", server, ipVersion);
    }
    if (out->count == 0) dnsresolver_gio_srvlookup(out, "sip", "tcp", server, ipVersion);
    if (out->count == 0) {
        // With TLS and TCP both allowed, the host is looked up twice, for port 5061 as secure and
        // for port 5060 as plain. TLS alone uses only the first lookup, plain TCP only the second.
        if (transport == SIP_DT_TLS || transport == SIP_DT_TLS_TCP)
            dnsresolver_gio_A_recordLookup(out, server, ipVersion, kPortSips, true);
        if (transport != SIP_DT_TLS) dnsresolver_gio_A_recordLookup(out, server, ipVersion, kPortSip, false);
    }
}

// Writes the found addresses into the stack configuration and merges them into the pool in d. The
// two can differ: a duplicate in found gets its own line in the configuration but one pool entry,
// and older pool entries stay. The result counts the configured lines, not the new pool entries.
int hq_takeProxies(HqfsmData* d, const DnsAddrTab* found, int32_t transport, SipStackConfig* cfg,
                   std::string* logText) {
    int taken = 0;
    std::string lines;
    // The index i walks the found table while taken counts the accepted addresses, so skipped
    // entries leave no hole in aszOutboundProxy.
    for (int i = 0; i < found->count && taken < HQFSM_PROXY_POOL; ++i) {
        NetAddr a = found->addr[i];
        if (a.type == NET_ADDR_TYPE_UNDEFINED) continue;
        bool secure = found->secure[i] != 0;
        if (NetAddr_getPort(&a) == 0) {
            // A DNS answer without port: the transport's default.
            secure = secure || transport == SIP_DT_TLS;
            NetAddr_setIpPort(&a, transport == SIP_DT_TLS ? kPortSips : kPortSip);
        }
        char text[MAX_NET_ADDR_STRING_SIZE];
        NetAddr_toURLStringWithOptionalPort(&a, hasPort(&a), text, sizeof text);
        copyText(cfg->profile.aszOutboundProxy[taken], SIP_OUTBOUND_TEXT, text);
        char line[200];
        snprintf(line, sizeof line, "\tOutbound_proxy [%d]: '%s', transport :%s\n", taken, text,
                 secure ? "TLS" : "TCP");
        lines += line;
        ++taken;

        bool known = false;
        // An entry is the same proxy only if address, port and security all match. It is then left
        // untouched, so the state it has already reached survives a new discovery.
        for (const HqProxyEntry& e : d->pool)
            known = known || (e.address.type != NET_ADDR_TYPE_UNDEFINED && NetAddr_sameAddr(&e.address, &a) &&
                              NetAddr_getPort(&e.address) == NetAddr_getPort(&a) && (e.secure != 0) == secure);
        if (known) continue;
        for (HqProxyEntry& e : d->pool) {
            // An undefined address type marks a free slot, whether it was never filled or was
            // emptied by hq_removeProxy. If no slot is free, the proxy stays out of the pool and
            // proxyCount does not change.
            if (e.address.type != NET_ADDR_TYPE_UNDEFINED) continue;
            e.address = a;
            e.state = HQ_PROXY_AVAILABLE;
            e.secure = secure;
            ++d->proxyCount;
            break;
        }
    }
    char head[64];
    snprintf(head, sizeof head, "Found %d SIP proxys:\n", taken);
    *logText = head + lines;
    return taken;
}

// Percent-escapes the part before the @ and copies the host part unchanged. A leading sip: is
// dropped in any letter case. Text that is null, empty or only the scheme gives false and leaves
// out untouched.
bool hq_escapeLocalUri(const char* text, std::string* out) {
    if (!text || !*text) return false;
    if (!g_ascii_strncasecmp(text, "sip:", 4)) text += 4;
    if (!*text) return false;
    const char* at = strchr(text, '@');
    const size_t userLen = at ? size_t(at - text) : strlen(text);
    std::string user;
    for (size_t i = 0; i < userLen; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char piece[4];
        // The percent sign is not in the accepted set, so it is escaped as well: "a b%" becomes
        // "a%20b%25", and text that was already escaped is escaped a second time.
        if (g_ascii_isalnum(c) || strchr("!$&()*+,-.:=_~", c)) {
            piece[0] = char(c);
            piece[1] = '\0';
        } else {
            snprintf(piece, sizeof piece, "%%%02X", c);
        }
        // The escaped user part stays within 254 characters, never cut inside an escape.
        if (user.size() + strlen(piece) > 254) break;
        user += piece;
    }
    *out = at ? user + "@" + (at + 1) : user;
    return true;
}

std::string hq_iceSummary(const HqfsmData* d, const HqfsmConfig* req) {
    auto orNone = [](const char* s) { return (s && *s) ? std::string(s) : std::string("not provided"); };
    const char* mode = d->turnRelayMode == HQ_RELAY_OFF      ? "OFF"
                       : d->turnRelayMode == HQ_RELAY_FORCE  ? "Force"
                       : d->turnRelayMode == HQ_RELAY_SECURE ? "Secure"
                       : d->turnRelayMode == HQ_RELAY_AUTO   ? "Auto"
                                                             : "undefined";
    std::string s = "ICE is ";
    s += req->ice ? "ENABLED" : "disabled";
    s += ", TurnServer is '" + orNone(d->turnServer) + "', ";
    s += "TurnAuthUsername is '" + orNone(d->turnUser) + "', ";
    // Only the presence of a password is shown, never its text, so that the summary does not
    // disclose it.
    s += std::string("TurnAuthPassword is '") + (d->turnPassword[0] ? "XXX" : "not provided") + "', ";
    s += std::string("Force Turn Relay is '") + mode + "'";
    return s;
}

std::string hq_errorDocument(const char* title, const char* message) {
    return std::string("<Error>  <Title>") + title + "</Title>  <Message>" + message + "</Message></Error>";
}

// Empties at most one pool slot for the given registrar and returns false if none matches. The
// undefined address type frees the slot for hq_takeProxies, while the removed state tells it from
// one that was never used.
bool hq_removeProxy(HqfsmData* d, const NetAddr* registrar) {
    const int port = NetAddr_getPort(registrar);
    HqProxyEntry* match = nullptr;
    for (HqProxyEntry& e : d->pool) {
        if (e.address.type == NET_ADDR_TYPE_UNDEFINED || !NetAddr_sameAddr(&e.address, registrar)) continue;
        const int ep = NetAddr_getPort(&e.address);
        // Ports are compared only if both are known, so a registrar without a port matches an
        // entry of its address on any port.
        if (ep > 0 && port > 0 && ep != port) continue;
        // The entry a REGISTER went to first, else any entry of that address.
        if (!match || (match->state != HQ_PROXY_IN_USE && e.state == HQ_PROXY_IN_USE)) match = &e;
    }
    if (!match) return false;
    NetAddr_init(&match->address);
    match->address.type = NET_ADDR_TYPE_UNDEFINED;
    match->state = HQ_PROXY_REMOVED;
    match->secure = 0;
    if (d->proxyCount > 0) --d->proxyCount;
    return true;
}

std::string hq_localIdentity(const HqfsmData* d) {
    if (!d->localUri || !d->localUri[0]) return std::string();
    if (!g_ascii_strncasecmp(d->localUri, "sip:", 4) || !g_ascii_strncasecmp(d->localUri, "sips:", 5))
        return d->localUri;
    return std::string("sip:") + d->localUri;
}

void hq_resetData(HqfsmData* d) {
    if (d->calls) session_map_clear(d->calls);
    d->subscriptionEvent[0] = '\0';
    g_free(d->localUri);
    // Each freed pointer is set to null at once, since g_free accepts null and a second reset
    // would otherwise free the same block again.
    d->localUri = nullptr;
    g_free(d->registeredUri);
    d->registeredUri = nullptr;
    g_free(d->contactId);
    d->contactId = nullptr;
    d->provisioningValue = 0;
    d->provisioningRequest = 0;
    d->notifyArmed = 0;
    memset(d->account, 0, sizeof d->account);
    memset(d->provisioningDomain, 0, sizeof d->provisioningDomain);
    for (HqProxyEntry& e : d->pool) {
        NetAddr_init(&e.address);
        // The undefined type is what the other pool functions read as an empty slot, so it has to
        // be set along with the state, and proxyCount must return to 0 with it.
        e.address.type = NET_ADDR_TYPE_UNDEFINED;
        e.state = HQ_PROXY_NEVER_USED;
        e.secure = 0;
    }
    d->proxyCount = 0;
    d->turnRelayMode = HQ_RELAY_OFF;
    d->mediaPorts[0] = d->mediaPorts[1] = 0;
    d->turnServer[0] = '\0';
    d->iceOption = 1;
    d->verifyCertificate = 0;
    g_free(d->tlsServerName);
    d->tlsServerName = nullptr;
    d->registered = 0;
}

std::string hq_provisioningUrl(const char* server, const char* profile) {
    if (!server || !*server || !profile || !*profile) return std::string();
    std::string tail = profile;
    // A URL has one question mark before its query. If the server part already has it, those in
    // the profile become ampersands: host/p?a=1 with ?b=2 gives host/p?a=1&b=2. If either part is
    // missing, the result is empty.
    if (strchr(server, '?'))
        for (char& c : tail)
            if (c == '?') c = '&';
    return std::string(server) + tail;
}

int hq_mapHttpCode(int code) {
    switch (code) {
    case 2:
    case 3:
    case 4:
    case 12: return 404;
    case 6:
    case 11: return 403;
    case 10: return 408;
    // Codes not listed pass through unchanged, so a real HTTP status such as 200 or 503 keeps its
    // value.
    default: return code;
    }
}

// True only if one contact element directly under a registration root carries both our contact id
// and the state terminated. Names and values are compared without regard to letter case. An empty
// event name is accepted, but any other name must match.
bool hq_isSignOut(const char* event, const char* body, int32_t length, const char* contactId) {
    if (event[0] && g_ascii_strcasecmp(event, "com.norvel.x-reg") != 0) return false;
    // The body must be terminated text whose length is exactly the one given, so a zero byte
    // inside it makes the answer false. The length test comes first, so strlen is not reached for
    // an empty body.
    if (length <= 0 || size_t(length) != strlen(body)) return false;
    if (!contactId) return false;
    // No network, no DTD loading, no entity substitution: a document from a
    // peer is data, never a reference to something else.
    xmlDocPtr doc =
        xmlReadMemory(body, length, nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return false;
    bool found = false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root && root->name && !g_ascii_strcasecmp(reinterpret_cast<const char*>(root->name), "registration")) {
        for (xmlNodePtr n = root->children; n && !found; n = n->next) {
            if (n->type != XML_ELEMENT_NODE || g_ascii_strcasecmp(reinterpret_cast<const char*>(n->name), "contact"))
                continue;
            // Both flags start afresh for each contact, so an id on one element and a terminated
            // state on another do not add up to a match. The attributes may come in either order.
            bool idMatches = false, terminated = false;
            for (xmlAttrPtr a = n->properties; a; a = a->next) {
                if (!a->children || a->children->type != XML_TEXT_NODE || !a->children->content) continue;
                const char* name = reinterpret_cast<const char*>(a->name);
                const char* value = reinterpret_cast<const char*>(a->children->content);
                if (!g_ascii_strcasecmp(name, "id")) idMatches = !g_ascii_strcasecmp(value, contactId);
                if (!g_ascii_strcasecmp(name, "state")) terminated = !g_ascii_strcasecmp(value, "terminated");
            }
            found = idMatches && terminated;
        }
    }
    // The name and value pointers above belong to the document, so it is freed only after the
    // result has been worked out.
    xmlFreeDoc(doc);
    return found;
}

// ---- calls ----------------------------------------------------------------------------------

namespace {
bool isIpAddress(const std::string& text) {
    NetAddr a;
    NetAddr_init(&a);
    return !text.empty() && NetAddr_initFromIPPortString(&a, text.c_str(), NET_PROTO_UDP);
}
}  // namespace

std::string hq_createValidSipUri(const std::string& target, const char* domain, const std::string& fallback) {
    const bool sip = target.compare(0, 4, "sip:") == 0;
    if (sip && target.size() > 4 && isIpAddress(target.substr(4))) return target;
    if (!sip && isIpAddress(target)) return "sip:" + target;
    if (target.find('@') != std::string::npos) return target;
    std::string d = domain ? domain : "";
    // A domain of three characters or fewer counts as not configured and gives way to the
    // fallback. If that is also shorter than four, the empty result tells the caller that no URI
    // could be built.
    if (d.size() <= 3) d = fallback;
    if (d.size() < 4) return std::string();
    return target + "@" + d;
}

bool hq_offersRtcpPli(const char* sdp, size_t length) {
    if (!sdp || length == 0) return false;
    // The copy stops at length or at the first zero byte, whichever comes first, so sdp need not
    // be terminated.
    const std::string text(sdp, strnlen(sdp, length));
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The last line may lack a newline; it then runs to the end of the text, and the next
        // start lies past the end, which finishes the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        at = end + 1;
        // a=rtcp-fb:* pli (the wildcard payload type, the feedback type alone).
        static const char kHead[] = "a=rtcp-fb:*";
        if (line.compare(0, sizeof kHead - 1, kHead) != 0) continue;
        std::string rest = line.substr(sizeof kHead - 1);
        const size_t first = rest.find_first_not_of(" \t");
        // Whitespace must follow the asterisk and something must follow the whitespace, or the
        // line is skipped.
        if (first == std::string::npos || first == 0) continue;
        rest = rest.substr(first);
        const size_t last = rest.find_last_not_of(" \t");
        // The whole remainder must be pli once trailing blanks are cut, so "a=rtcp-fb:* pli "
        // counts but "a=rtcp-fb:* nack pli" does not.
        if (rest.substr(0, last + 1) == "pli") return true;
    }
    return false;
}
