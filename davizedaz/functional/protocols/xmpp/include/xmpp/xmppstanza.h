// What the XMPP client says and how it answers: the exact stanza texts, the
// request ids, the handling of every stanza the reader hands over, the roster
// and vCards. Like the floor machines it owns no connection: texts, signals to
// itself and reports to the controller go through a port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "xmpp/xmppxml.h"

#define XMPP_NS_BIND "urn:ietf:params:xml:ns:xmpp-bind"
#define XMPP_NS_SESSION "urn:ietf:params:xml:ns:xmpp-session"
#define XMPP_NS_DISCO_INFO "http://jabber.org/protocol/disco#info"
#define XMPP_NS_ROSTER "jabber:iq:roster"
#define XMPP_NS_VCARD "vcard-temp"
#define XMPP_FIRST_REQUEST_ID 42
#define XMPP_RESOURCE "kestro_5-0"
#define XMPP_PRESENCE_PRIORITY 42

enum XmppErrorCode { XMPP_ERR_LOST_CONNECTION = 2, XMPP_ERR_SERVER_UNREACHABLE = 3, XMPP_ERR_IQ = 4 };

enum XmppSaslMechanism {
    XMPP_SASL_OTHER = 0,
    XMPP_SASL_DIGEST_MD5 = 1,
    XMPP_SASL_PLAIN = 2,
    XMPP_SASL_ANONYMOUS = 3,
    XMPP_SASL_KERBEROS_V4 = 4,
    XMPP_SASL_EXTERNAL = 5,
    XMPP_SASL_CRAM_MD5 = 6,
    XMPP_SASL_GSSAPI = 7,
};
int xmpp_sasl_mechanism(const char* name);

enum XmppIqType { XMPP_IQ_OTHER = 0, XMPP_IQ_SET = 1, XMPP_IQ_GET = 2, XMPP_IQ_RESULT = 3, XMPP_IQ_ERROR = 4 };

// The five predefined entities in place of & < > ' and the double quote.
std::string xmpp_escape(const char* text);
// Base64 of user@domain NUL user NUL password.
std::string xmpp_plain_credentials(const std::string& user, const std::string& domain, const std::string& password);
// The JID without its resource.
std::string xmpp_bare_jid(const char* jid);

struct XmppVcard {
    XmppElement* element;  // owned deep copy
    explicit XmppVcard(XmppElement* e) : element(e) {}
    ~XmppVcard() { xmpp_element_free(element); }
    XmppVcard(const XmppVcard&) = delete;
    XmppVcard& operator=(const XmppVcard&) = delete;
};

struct XmppContact;
typedef void (*XmppContactListener)(XmppContact* contact, XmppVcard* vcard, void* userData);

struct XmppContact {
    std::string jid;
    std::string name;
    bool hasName = false;
    std::vector<std::string> groups;
    std::unique_ptr<XmppVcard> vcard;
    std::vector<std::pair<XmppContactListener, void*>> listeners;
};

struct XmppRoster {
    std::vector<std::unique_ptr<XmppContact>> contacts;
    size_t count() const { return contacts.size(); }
    XmppContact* at(size_t i) const { return i < contacts.size() ? contacts[i].get() : nullptr; }
    XmppContact* find(const char* jid) const;
};

enum class XmppSelfSignal { AuthenticationChallenge, AuthenticationConfirmed, FailureGoToIdle, SessionStarted };

class XmppClientPort {
public:
    virtual ~XmppClientPort() = default;
    virtual void sendText(const std::string& text) = 0;
    // The first three go to the head of the client's own queue, SessionStarted
    // through the normal queue.
    virtual void toSelf(XmppSelfSignal signal) = 0;
    virtual void startEncryption() = 0;
    // To the controller as SIP_Message_Ind and SIP_Event_Ind.
    virtual void messageInd(const std::string& fromBareJid, const std::string& body, const char* contentType) = 0;
    virtual void presenceInd(const std::string& fromBareJid, const std::string& show, const std::string& status,
                             bool hasStatus) = 0;
    virtual void log(const char* line) = 0;
};

struct XmppClientCallbacks {
    void* userData = nullptr;
    void (*onSignedIn)(void* userData) = nullptr;
    void (*onDisconnected)(void* userData) = nullptr;
    void (*onError)(void* userData, int code, const char* text) = nullptr;
    void (*onRoster)(void* userData, XmppRoster* roster) = nullptr;
    void (*onVcard)(void* userData, XmppContact* contact, const char* fromJid, XmppVcard* vcard) = nullptr;
};

// The client's data the stanzas use, with the stanza handling.
struct XmppSession {
    explicit XmppSession(XmppClientPort& port) : port(port) {}
    XmppClientPort& port;
    XmppClientCallbacks callbacks;
    // Settings: SASL PLAIN on a stream without TLS hands the password to
    // anyone on the path; only a setting allows it.
    bool allowPlainWithoutTls = false;

    std::string user, password, domain, fullJid, boundJid, streamId, presenceShow;
    bool hasPresenceShow = false;
    uint32_t idCounter = XMPP_FIRST_REQUEST_ID;
    std::vector<std::string> pendingIds;
    std::vector<std::string> serverFeatures;
    bool encrypted = false;
    std::unique_ptr<XmppRoster> roster;

    void sendStreamHeader();
    void sendStartTls();
    void sendAuthPlain();
    void sendBind();
    void sendSession();
    void sendDiscoInfoQuery();
    void sendRosterQuery();
    void sendVcardQuery(const char* jid);
    void sendPresence(const char* show);
    void sendChatMessage(const char* to, const char* body);

    // The reader's onStanza: handles the stanza and leaves it to the reader.
    void handleStanza(const XmppElement* stanza);
    // Reset of the client data: ids restart at 42, texts and the roster go.
    void reset();

private:
    std::string newId(const char* prefix);
    bool takeResultId(const char* id);
    bool rosterFromElsewhere(const XmppElement* s, const char* from) const;
    void handleFeatures(const XmppElement* s);
    void handleIq(const XmppElement* s, const char* id, const char* from);
    void handleResult(const XmppElement* s, const char* from);
    void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// The reader callbacks: userData is the XmppSession. A new stream's id is kept;
// the server closing its stream resets the client data.
bool xmpp_client_stanza_cb(XmppStreamReader* reader, XmppElement* stanza, void* userData);
void xmpp_client_stream_start_cb(XmppStreamReader* reader, const XmppStreamHeader* header, void* userData);
void xmpp_client_stream_end_cb(XmppStreamReader* reader, const XmppStreamHeader* header, void* userData);

// Where a sign-in goes: the server field when set, else the host part of the
// JID, else the domain. A literal IPv4 or IPv6 address is dialled on 5222 at
// once; a name is looked up as the "xmpp-client" service first.
struct XmppConnectTarget {
    std::string host;
    bool literal = false;
    std::string fullJid;  // the JID when it holds "@", else user@domain, else empty
};
XmppConnectTarget xmpp_connect_target(const char* server, const char* jid, const char* user, const char* domain);
#define XMPP_DEFAULT_PORT 5222
