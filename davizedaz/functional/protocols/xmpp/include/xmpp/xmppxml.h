// The XMPP stream as stanzas: an incremental reader over one endless XML
// document, and the element tree each stanza is built into. Names are
// expanded: namespace URI, "!", local name (the local name alone without a
// namespace).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#define XMPP_NS_STREAM "http://etherx.jabber.org/streams"
#define XMPP_NS_CLIENT "jabber:client"
#define XMPP_NS_SERVER "jabber:server"
#define XMPP_NS_TLS "urn:ietf:params:xml:ns:xmpp-tls"
#define XMPP_NS_SASL "urn:ietf:params:xml:ns:xmpp-sasl"
#define XMPP_NS_XML "http://www.w3.org/XML/1998/namespace"
#define XMPP_NAME_STREAM XMPP_NS_STREAM "!stream"
#define XMPP_ATTR_LANG XMPP_NS_XML "!lang"

// Default caps on one stanza; both can be changed per reader.
#define XMPP_DEFAULT_MAX_STANZA_BYTES (1024 * 1024)
#define XMPP_DEFAULT_MAX_DEPTH 64

enum XmppStanzaType : int {
    XMPP_STANZA_OTHER = 0,
    XMPP_STANZA_FEATURES = 1,
    XMPP_STANZA_STREAM_ERROR = 2,
    XMPP_STANZA_IQ = 3,
    XMPP_STANZA_MESSAGE = 4,
    XMPP_STANZA_PRESENCE = 5,
    XMPP_STANZA_STARTTLS = 6,
    XMPP_STANZA_PROCEED = 7,
    XMPP_STANZA_TLS_FAILURE = 8,
    XMPP_STANZA_SASL_AUTH = 9,
    XMPP_STANZA_SASL_CHALLENGE = 10,
    XMPP_STANZA_SASL_RESPONSE = 11,
    XMPP_STANZA_SASL_SUCCESS = 13,
    XMPP_STANZA_SASL_FAILURE = 14,
};

struct XmppElement {
    std::string name;
    // Name and value pairs in document order; a stanza carries a handful, so a
    // scan beats hashing.
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;                    // character data directly inside, in document order
    std::vector<XmppElement*> children;  // owned
    int stanzaType;
};

// Attribute pairs as the parser hands them: name, value, ..., ended by null.
XmppElement* xmpp_element_new(const char* name, const char** attributes);
XmppElement* xmpp_stanza_new(const char* name, const char** attributes);
int xmpp_stanza_type_of(const char* expandedName);
void xmpp_element_free(XmppElement* element);
XmppElement* xmpp_element_copy(const XmppElement* element);
const char* xmpp_element_attribute(const XmppElement* element, const char* name);
XmppElement* xmpp_element_child(const XmppElement* element, const char* name);
bool xmpp_element_has_child(const XmppElement* element, const char* name);
int xmpp_element_count_children(const XmppElement* element, const char* name);
// With no array or *count 0, stores the number of matching children in
// *count; otherwise fills up to *count of them and returns how many.
int xmpp_element_children_into(const XmppElement* element, const char* name, XmppElement** array, int* count);
// A new array of the matching children ended by null; free it with
// xmpp_element_children_free (the children stay with their parent).
XmppElement** xmpp_element_children(const XmppElement* element, const char* name);
void xmpp_element_children_free(XmppElement** array);
void xmpp_element_append_child(XmppElement* parent, XmppElement* child);

struct XmppStreamHeader {
    char* to;
    char* from;
    char* version;
    char* lang;
    char* id;
};

struct XmppStreamReader;
typedef void (*XmppStreamCallback)(XmppStreamReader* reader, const XmppStreamHeader* header, void* userData);
// Returns true when it keeps the stanza (and frees it itself later).
typedef bool (*XmppStanzaCallback)(XmppStreamReader* reader, XmppElement* stanza, void* userData);

XmppStreamReader* xmpp_stream_reader_new(XmppStreamCallback onStreamStart, XmppStreamCallback onStreamEnd,
                                         XmppStanzaCallback onStanza, void* userData);
// Caps kept across resets; 0 leaves a cap as it is.
void xmpp_stream_reader_set_limits(XmppStreamReader* reader, size_t maxStanzaBytes, int maxDepth);
// A length of 0 takes the data's text length. False once the data is not a
// well-formed XMPP stream (malformed XML, a wrong first element, a document
// type or entity declaration, a stanza over a cap); the reader then refuses
// everything until it is reset.
bool xmpp_stream_reader_feed(XmppStreamReader* reader, const char* data, size_t length);
void xmpp_stream_reader_reset(XmppStreamReader* reader);
void xmpp_stream_reader_free(XmppStreamReader* reader);
// Why the last refusal happened, for the log.
const char* xmpp_stream_reader_error(const XmppStreamReader* reader);
