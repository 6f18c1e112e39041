// Stanza texts, request ids, stanza handling and the roster.
#include "xmpp/xmppstanza.h"

#include <glib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Turns parsed XMPP elements into session steps and writes the client's stanzas as text. The
// reader callbacks at the end pass finished stanzas to handleStanza, which sorts them by type:
// features lead to STARTTLS, PLAIN or bind, and iq results lead from bind to session, then carry
// the roster, server features and vCards. Requests draw their ids from newId, which also notes
// them as pending, and takeResultId later matches an answer against that list. Output leaves
// through port (text, signals to the client itself, indications) or through the callbacks.
const char* const kMechanisms[] = {"DIGEST-MD5", "PLAIN", "ANONYMOUS", "KERBEROS_V4", "EXTERNAL", "CRAM-MD5", "GSSAPI"};

// A missing type and an unknown word both give XMPP_IQ_OTHER, which handleIq logs and otherwise
// ignores.
int iqType(const char* type) {
    if (!type) return XMPP_IQ_OTHER;
    if (!strcmp(type, "set")) return XMPP_IQ_SET;
    if (!strcmp(type, "get")) return XMPP_IQ_GET;
    if (!strcmp(type, "result")) return XMPP_IQ_RESULT;
    if (!strcmp(type, "error")) return XMPP_IQ_ERROR;
    return XMPP_IQ_OTHER;
}

std::string textOf(const XmppElement* e) { return e ? e->text : std::string(); }

}  // namespace

// Returns the position in kMechanisms plus one: "PLAIN" is at index 1 and gives 2, which
// handleFeatures compares with XMPP_SASL_PLAIN. Table order and the XMPP_SASL_ constants must
// therefore change together. Case counts, so "plain" gives XMPP_SASL_OTHER.
int xmpp_sasl_mechanism(const char* name) {
    if (!name) return XMPP_SASL_OTHER;
    // The bound 7 is the length of kMechanisms; a name added to the table is not found until it is
    // raised too.
    for (int i = 0; i < 7; ++i)
        if (!strcmp(name, kMechanisms[i])) return i + 1;
    return XMPP_SASL_OTHER;
}

// Expects raw text and must run once per value: "&lt;" passed in again becomes "&amp;lt;". Both
// quote characters are replaced, so the result fits attributes in either quoting as well as
// element text. Null gives an empty string.
std::string xmpp_escape(const char* text) {
    std::string out;
    for (const char* p = text ? text : ""; *p; ++p) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: out += *p; break;
        }
    }
    return out;
}

// Joins user@domain, user and password with NUL octets and encodes the whole in base64. For user
// "bob", domain "x.org" and password "pw" that is 9 + 1 + 3 + 1 + 2 = 16 octets, giving 24
// characters.
std::string xmpp_plain_credentials(const std::string& user, const std::string& domain, const std::string& password) {
    std::string raw = user + "@" + domain;
    // Added as a char, because appending the literal "\0" would add nothing. The encoder gets
    // raw.size(), so the separators are counted.
    raw += '\0';
    raw += user;
    raw += '\0';
    raw += password;
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), raw.size());
    std::string out(b64);
    // The clear form held the password: do not leave it in freed memory.
    memset(&raw[0], 0, raw.size());
    g_free(b64);
    return out;
}

std::string xmpp_bare_jid(const char* jid) {
    if (!jid) return std::string();
    const char* slash = strchr(jid, '/');
    return slash ? std::string(jid, size_t(slash - jid)) : std::string(jid);
}

// Compares the whole JID with case, so a JID that carries a resource does not match a contact
// stored under its bare form. The roster keeps ownership of the contact returned.
XmppContact* XmppRoster::find(const char* jid) const {
    if (!jid) return nullptr;
    for (const auto& c : contacts)
        if (c->jid == jid) return c.get();
    return nullptr;
}

// Lines are cut at 1023 characters plus the terminator; vsnprintf ends the text within the buffer
// whatever the arguments hold.
void XmppSession::logf(const char* format, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    port.log(line);
}

// One counter serves every prefix, so numbers do not repeat between kinds of request: "resource"
// at 42 gives "resource_42", and the next call with "session" gives "session_43". The id is
// pending from here on, before its request is sent.
std::string XmppSession::newId(const char* prefix) {
    std::string id = std::string(prefix) + "_" + std::to_string(idCounter++);
    pendingIds.push_back(id);
    return id;
}

// The stream element is left open on purpose: it is the root that later stanzas are nested in, so
// closing it here would end the stream.
void XmppSession::sendStreamHeader() {
    port.sendText("<?xml version=\"1.0\"?><stream:stream to='" + xmpp_escape(domain.c_str()) +
                  "'  version='1.0'  xmlns='" XMPP_NS_CLIENT "'  xmlns:stream='" XMPP_NS_STREAM "'>");
}

void XmppSession::sendStartTls() { port.sendText("<starttls xmlns='" XMPP_NS_TLS "'/>"); }

void XmppSession::sendAuthPlain() {
    logf("authenticating .........");
    std::string credentials = xmpp_plain_credentials(user, domain, password);
    port.sendText("<auth xmlns=\"" XMPP_NS_SASL "\" mechanism=\"PLAIN\">" + credentials + "</auth>");
}

void XmppSession::sendBind() {
    port.sendText("<iq id='" + xmpp_escape(newId("resource").c_str()) +
                  "' type='set'>  <bind xmlns='" XMPP_NS_BIND "'>    <resource>" XMPP_RESOURCE
                  "</resource>  </bind></iq>");
}

void XmppSession::sendSession() {
    port.sendText("<iq id ='" + xmpp_escape(newId("session").c_str()) +
                  "' type='set'>  <session xmlns='" XMPP_NS_SESSION "'/></iq>");
}

void XmppSession::sendDiscoInfoQuery() {
    const std::string id = newId("discoinfo");
    port.sendText("<iq type='get' from='" + xmpp_escape(fullJid.c_str()) + "' to='" + xmpp_escape(domain.c_str()) +
                  "' id='" + xmpp_escape(id.c_str()) + "'><query xmlns='" XMPP_NS_DISCO_INFO "'/></iq>");
}

// Addressed to the user's own account (fullJid) rather than to the domain, since the roster
// belongs to the account.
void XmppSession::sendRosterQuery() {
    const std::string id = newId("roster");
    port.sendText("<iq from ='" + xmpp_escape(boundJid.c_str()) + "' id='" + xmpp_escape(id.c_str()) + "' to='" +
                  xmpp_escape(fullJid.c_str()) + "' type='get'>  <query xmlns='" XMPP_NS_ROSTER "'/></iq>");
}

void XmppSession::sendVcardQuery(const char* jid) {
    const std::string id = newId("vcard");
    port.sendText("<iq from='" + xmpp_escape(boundJid.c_str()) + "' to='" + xmpp_escape(jid) + "' id='" +
                  xmpp_escape(id.c_str()) + "' type='get'><vCard xmlns='" XMPP_NS_VCARD "'/></iq>");
}

void XmppSession::sendPresence(const char* show) {
    port.sendText("<presence>  <show>" + xmpp_escape(show) + "</show>  <priority>42</priority></presence>");
}

void XmppSession::sendChatMessage(const char* to, const char* body) {
    port.sendText("<message to='" + xmpp_escape(to) + "' from='" + xmpp_escape(boundJid.c_str()) +
                  "' type='chat' xml:lang='en'>  <body>" + xmpp_escape(body) + "</body></message>");
}

void XmppSession::reset() {
    roster.reset();
    idCounter = XMPP_FIRST_REQUEST_ID;
    streamId.clear();
    boundJid.clear();
    fullJid.clear();
    user.clear();
    // Overwritten before clear(), which only sets the length to zero and leaves the old characters
    // in the buffer.
    if (!password.empty()) memset(&password[0], 0, password.size());
    password.clear();
    domain.clear();
}

// Tells whether an iq result answers something asked for. A pending id is good for one answer: a
// second result with the same id is logged and dropped, as is one without an id.
bool XmppSession::takeResultId(const char* id) {
    // Ids that begin with "dummy", in either case, pass without a lookup and leave the pending
    // list as it is.
    if (id && g_ascii_strncasecmp(id, "dummy", 5) == 0) return true;
    if (id)
        for (auto it = pendingIds.begin(); it != pendingIds.end(); ++it)
            if (*it == id) {
                // erase invalidates the iterator, so the loop must be left at once.
                pendingIds.erase(it);
                return true;
            }
    logf("Got IQ Result with unknown ID: %s\n", id ? id : "(null)");
    return false;
}

// Called for each features stanza, and the order of the tests sets the order of the sign-in:
// STARTTLS first, then authentication, then bind. At most one of these steps is taken per stanza.
void XmppSession::handleFeatures(const XmppElement* s) {
    if (xmpp_element_has_child(s, XMPP_NS_TLS "!starttls")) {
        sendStartTls();
        return;
    }
    if (const XmppElement* mechanisms = xmpp_element_child(s, XMPP_NS_SASL "!mechanisms")) {
        // The whole list is read because PLAIN may stand anywhere in it. Without PLAIN, control
        // falls through to the bind test.
        bool plain = false;
        for (const XmppElement* m : mechanisms->children)
            if (m->name == XMPP_NS_SASL "!mechanism" && xmpp_sasl_mechanism(m->text.c_str()) == XMPP_SASL_PLAIN)
                plain = true;
        if (plain) {
            // PLAIN carries the password merely encoded in base64, so it needs an encrypted stream
            // or the explicit allowPlainWithoutTls setting. Otherwise the error is reported first
            // and the client then told to go idle.
            if (!encrypted && !allowPlainWithoutTls) {
                logf("server offers PLAIN on a stream without TLS: not sending the password");
                if (callbacks.onError)
                    callbacks.onError(callbacks.userData, XMPP_ERR_SERVER_UNREACHABLE,
                                      "xmpp server offers no TLS; password not sent");
                port.toSelf(XmppSelfSignal::FailureGoToIdle);
                return;
            }
            // The credentials are not sent here: the signal goes to the client itself, and
            // sendAuthPlain is a separate step.
            port.toSelf(XmppSelfSignal::AuthenticationChallenge);
            return;
        }
    }
    if (xmpp_element_has_child(s, XMPP_NS_BIND "!bind")) sendBind();
}

// Picks the branch by the payload found, not by the id's prefix, and the first match wins. Expects
// takeResultId to have accepted the id already.
void XmppSession::handleResult(const XmppElement* s, const char* from) {
    if (const XmppElement* bind = xmpp_element_child(s, XMPP_NS_BIND "!bind")) {
        // Kept for the from attribute of later requests and as the account that roster senders are
        // checked against. If the server names no JID, the old value stays and the session is
        // still asked for.
        if (const XmppElement* jid = xmpp_element_child(bind, XMPP_NS_BIND "!jid")) boundJid = jid->text;
        sendSession();
        return;
    }
    if (const XmppElement* query = xmpp_element_child(s, XMPP_NS_ROSTER "!query")) {
        // Without a roster callback nothing is stored, so a later vCard answer finds no contact to
        // attach to.
        if (!callbacks.onRoster) return;
        if (!roster) roster.reset(new XmppRoster());
        for (const XmppElement* item : query->children) {
            if (item->name != XMPP_NS_ROSTER "!item") continue;
            std::unique_ptr<XmppContact> c(new XmppContact());
            const char* jid = xmpp_element_attribute(item, "jid");
            const char* name = xmpp_element_attribute(item, "name");
            c->jid = jid ? jid : "";
            // Tells an item without a name from one with an empty name, since c->name is empty for
            // both.
            c->hasName = name != nullptr;
            c->name = name ? name : "";
            for (const XmppElement* g : item->children)
                if (g->name == XMPP_NS_ROSTER "!group") c->groups.push_back(g->text);
            // Contacts are held by pointer, so growing the list does not move those already handed
            // out.
            roster->contacts.push_back(std::move(c));
        }
        callbacks.onRoster(callbacks.userData, roster.get());
        logf("%s: server has vcard support!", "xmpp_client_stanza_cb");
        for (const auto& c : roster->contacts) {
            logf("%s: requesting vCard from %s", "xmpp_request_vcard_for_all_contacts", c->jid.c_str());
            sendVcardQuery(c->jid.c_str());
        }
        return;
    }
    if (const XmppElement* query = xmpp_element_child(s, XMPP_NS_DISCO_INFO "!query")) {
        for (const XmppElement* f : query->children) {
            if (f->name != XMPP_NS_DISCO_INFO "!feature") continue;
            const char* var = xmpp_element_attribute(f, "var");
            serverFeatures.push_back(var ? var : "");
            logf("%s: got feature %s", "xmpp_add_server_features", var ? var : "");
        }
        // A presence chosen earlier is published at this point, once the server's features have
        // arrived.
        if (hasPresenceShow) sendPresence(presenceShow.c_str());
        return;
    }
    if (const XmppElement* vcardElement = xmpp_element_child(s, XMPP_NS_VCARD "!vCard")) {
        XmppContact* contact = roster ? roster->find(from) : nullptr;
        // A deep copy, because the reader frees the stanza as soon as xmpp_client_stanza_cb
        // returns.
        std::unique_ptr<XmppVcard> vcard(new XmppVcard(xmpp_element_copy(vcardElement)));
        // Runs before the contact takes the vCard, so contact->vcard still holds the previous one
        // here. For an unknown sender contact is null and the vCard is freed on return; the
        // callback must not keep the pointer.
        if (callbacks.onVcard) callbacks.onVcard(callbacks.userData, contact, from, vcard.get());
        if (contact) {
            contact->vcard = std::move(vcard);
            for (const auto& l : contact->listeners) l.first(contact, contact->vcard.get(), l.second);
        }
        return;
    }
    // The session's answer has no payload, as in <iq type='result' id='session_43'/>, so an
    // accepted result with none of the payloads above counts as the session having started.
    port.toSelf(XmppSelfSignal::SessionStarted);
}

// The roster is the account's: it comes without a sender or from the
// account's bare JID. Any contact can send an iq result to our full JID (the
// resource is fixed), and an id of the "dummy" kind needs no guessing.
bool XmppSession::rosterFromElsewhere(const XmppElement* s, const char* from) const {
    // A result with a bind child is let through because handleResult reads bind before the roster,
    // so its query is not used.
    if (!from || xmpp_element_has_child(s, XMPP_NS_BIND "!bind") ||
        !xmpp_element_has_child(s, XMPP_NS_ROSTER "!query"))
        return false;
    // Before bind has answered, the JID from the connect request stands in for the bound one.
    const std::string account = xmpp_bare_jid(!boundJid.empty() ? boundJid.c_str() : fullJid.c_str());
    return account.empty() || g_ascii_strcasecmp(xmpp_bare_jid(from).c_str(), account.c_str()) != 0;
}

void XmppSession::handleIq(const XmppElement* s, const char* id, const char* from) {
    const int type = iqType(xmpp_element_attribute(s, "type"));
    switch (type) {
    case XMPP_IQ_GET:
        if (xmpp_element_has_child(s, XMPP_NS_DISCO_INFO "!query"))
            port.sendText("<iq type='result' from='" + xmpp_escape(boundJid.c_str()) + "' to='" + xmpp_escape(from) +
                          "' id='" + xmpp_escape(id) +
                          "'><query xmlns='" XMPP_NS_DISCO_INFO "'><feature var='" XMPP_NS_DISCO_INFO
                          "'/></query></iq>");
        else
            logf("unhandled XMPP_IQ_GET ?");
        break;
    case XMPP_IQ_ERROR:
        if (callbacks.onError) callbacks.onError(callbacks.userData, XMPP_ERR_IQ, from ? from : "");
        break;
    case XMPP_IQ_RESULT:
        // Checked before the id is taken: a forged result must not use up the
        // id the server's own answer comes back with.
        if (rosterFromElsewhere(s, from)) {
            logf("roster result from %s refused: not the account's own", from);
            break;
        }
        if (takeResultId(id)) handleResult(s, from);
        break;
    default: logf("unhandled IQ stanza type %d\n", type); break;
    }
}

// id and from may be null from here on; the helpers they are passed to take that into account.
void XmppSession::handleStanza(const XmppElement* s) {
    const char* id = xmpp_element_attribute(s, "id");
    const char* from = xmpp_element_attribute(s, "from");
    switch (s->stanzaType) {
    case XMPP_STANZA_FEATURES: handleFeatures(s); break;
    case XMPP_STANZA_PROCEED: port.startEncryption(); break;
    case XMPP_STANZA_SASL_SUCCESS: port.toSelf(XmppSelfSignal::AuthenticationConfirmed); break;
    case XMPP_STANZA_SASL_FAILURE:
        logf("sasl authentication REJECTED\n");
        port.toSelf(XmppSelfSignal::FailureGoToIdle);
        break;
    case XMPP_STANZA_IQ: handleIq(s, id, from); break;
    case XMPP_STANZA_MESSAGE:
        if (const XmppElement* body = xmpp_element_child(s, XMPP_NS_CLIENT "!body"))
            port.messageInd(xmpp_bare_jid(from), body->text, "text/plain");
        break;
    case XMPP_STANZA_PRESENCE: {
        const XmppElement* showChild = xmpp_element_child(s, XMPP_NS_CLIENT "!show");
        const char* type = xmpp_element_attribute(s, "type");
        // The show child wins, then the type attribute, then "chat": <presence
        // type='unavailable'/> gives "unavailable" and a bare <presence/> gives "chat".
        const std::string show = showChild ? showChild->text : (type ? std::string(type) : std::string("chat"));
        const XmppElement* status = xmpp_element_child(s, XMPP_NS_CLIENT "!status");
        // The last argument separates a missing status from an empty one, as textOf returns an
        // empty string for both.
        port.presenceInd(xmpp_bare_jid(from), show, textOf(status), status != nullptr);
        break;
    }
    default: logf("unhandled stanza (%s) of type 0x%x!!!!!!!\n", s->name.c_str(), unsigned(s->stanzaType)); break;
    }
}

bool xmpp_client_stanza_cb(XmppStreamReader*, XmppElement* stanza, void* userData) {
    if (stanza && userData) static_cast<XmppSession*>(userData)->handleStanza(stanza);
    // False leaves the stanza with the reader, which frees it; handlers must copy what they keep.
    return false;
}

void xmpp_client_stream_start_cb(XmppStreamReader*, const XmppStreamHeader* header, void* userData) {
    auto* session = static_cast<XmppSession*>(userData);
    // Copied into the session, since the header's strings belong to the reader and go at its next
    // reset.
    if (session && header && header->id) session->streamId = header->id;
}

void xmpp_client_stream_end_cb(XmppStreamReader*, const XmppStreamHeader*, void* userData) {
    if (userData) static_cast<XmppSession*>(userData)->reset();
}

XmppConnectTarget xmpp_connect_target(const char* server, const char* jid, const char* user, const char* domain) {
    XmppConnectTarget t;
    const char* at = jid ? strchr(jid, '@') : nullptr;
    if (jid && jid[0] && at)
        t.fullJid = jid;
    else if (user && user[0] && domain && domain[0])
        t.fullJid = std::string(user) + "@" + domain;
    // An explicit server wins over the JID's host, and the domain comes last. If none is given,
    // host stays empty, which the caller has to check.
    if (server && server[0])
        t.host = server;
    else if (at)
        t.host = at + 1;
    else if (domain && domain[0])
        t.host = domain;
    if (!t.host.empty()) t.literal = g_hostname_is_ip_address(t.host.c_str());
    return t;
}
