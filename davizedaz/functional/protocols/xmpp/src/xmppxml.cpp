// Element tree and the stream reader over expat in namespace mode.
#include "xmpp/xmppxml.h"

#include <expat.h>
#include <glib.h>

#include <algorithm>
#include <cstring>

namespace {

// Builds element trees from an XMPP stream fed in pieces of any size and hands each complete
// stanza to a callback. xmpp_stream_reader_feed drives expat, whose handlers onStart, onText and
// onEnd grow one tree at a time under the stream element. Names have the form namespace!local,
// which the type table and the lookup functions rely on. Parents own their children, so freeing a
// stanza frees its whole tree. An error sticks until xmpp_stream_reader_reset, which also starts a
// new stream and may be called from within a callback.
struct TypeRow {
    const char* name;
    int type;
};

const TypeRow kStanzaTypes[] = {
    {XMPP_NS_STREAM "!features", XMPP_STANZA_FEATURES},
    {XMPP_NS_STREAM "!error", XMPP_STANZA_STREAM_ERROR},
    {XMPP_NS_CLIENT "!iq", XMPP_STANZA_IQ},
    {XMPP_NS_SERVER "!iq", XMPP_STANZA_IQ},
    {XMPP_NS_CLIENT "!message", XMPP_STANZA_MESSAGE},
    {XMPP_NS_SERVER "!message", XMPP_STANZA_MESSAGE},
    {XMPP_NS_CLIENT "!presence", XMPP_STANZA_PRESENCE},
    {XMPP_NS_SERVER "!presence", XMPP_STANZA_PRESENCE},
    {XMPP_NS_TLS "!starttls", XMPP_STANZA_STARTTLS},
    {XMPP_NS_TLS "!proceed", XMPP_STANZA_PROCEED},
    {XMPP_NS_TLS "!failure", XMPP_STANZA_TLS_FAILURE},
    {XMPP_NS_SASL "!auth", XMPP_STANZA_SASL_AUTH},
    {XMPP_NS_SASL "!challenge", XMPP_STANZA_SASL_CHALLENGE},
    {XMPP_NS_SASL "!response", XMPP_STANZA_SASL_RESPONSE},
    {XMPP_NS_SASL "!success", XMPP_STANZA_SASL_SUCCESS},
    {XMPP_NS_SASL "!failure", XMPP_STANZA_SASL_FAILURE},
};

// Data goes to the parser in slices of this size, so the stanza cap is
// checked while a large piece is parsed, not only between pieces.
constexpr size_t kSliceBytes = 4096;

}  // namespace

// Callbacks, userData and the two limits outlive a reset; the other fields describe the current
// stream and start over with it.
struct XmppStreamReader {
    XML_Parser parser;
    XmppStreamCallback onStreamStart;
    XmppStreamCallback onStreamEnd;
    XmppStanzaCallback onStanza;
    void* userData;
    XmppStreamHeader header;
    // Number of open elements, the stream included: 0 before the stream, 1 between stanzas, 2
    // directly inside a stanza.
    int depth;
    // Root of the tree being built, owned by the reader until onEnd hands it over; null between
    // stanzas. The stack only borrows pointers into this tree.
    XmppElement* stanza;
    std::vector<XmppElement*> stack;  // innermost last
    bool streamError;
    // Points to a string literal or expat's own static message, so it is not freed.
    const char* errorText;
    size_t maxStanzaBytes;
    int maxDepth;
    uint64_t fed;       // octets given to the parser since the reset
    uint64_t boundary;  // parser offset where the current stanza (or gap) began
    bool inFeed;
    bool resetPending;  // a callback asked for a reset during a feed
};

namespace {

// Leaves the pointers null, so the header can be filled or freed again without touching old
// strings.
void freeHeader(XmppStreamHeader* h) {
    g_free(h->to);
    g_free(h->from);
    g_free(h->version);
    g_free(h->lang);
    g_free(h->id);
    *h = XmppStreamHeader{};
}

// The first reason is kept when several failures follow each other. XML_FALSE makes the stop
// final, so XML_Parse returns an error and this parser cannot be resumed.
void fail(XmppStreamReader* r, const char* why) {
    if (!r->streamError) r->errorText = why;
    r->streamError = true;
    XML_StopParser(r->parser, XML_FALSE);
}

void markBoundary(XmppStreamReader* r) {
    XML_Index at = XML_GetCurrentByteIndex(r->parser);
    // Expat gives a negative index when it has no position; the earlier boundary then stays.
    if (at >= 0) r->boundary = uint64_t(at);
}

// Depth decides the role of the element: at 0 it must be the stream, at 1 it begins a stanza, and
// deeper ones join the innermost open element.
void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* r = static_cast<XmppStreamReader*>(ud);
    // Expat may still deliver a few events after XML_StopParser, so each handler that changes the
    // tree has to ignore them.
    if (r->streamError || r->resetPending) return;
    if (r->depth == 0) {
        r->depth++;
        if (strcmp(name, XMPP_NAME_STREAM) != 0) {
            fail(r, "first element is not the stream");
            return;
        }
        // Strings of an earlier header are released before the slots below are filled.
        freeHeader(&r->header);
        // Expat passes names and values in turn, ended by a null name, hence the step of 2.
        for (int i = 0; atts[i]; i += 2) {
            const char* n = atts[i];
            char** slot = nullptr;
            if (!strcmp(n, "to"))
                slot = &r->header.to;
            else if (!strcmp(n, "from"))
                slot = &r->header.from;
            else if (!strcmp(n, "version"))
                slot = &r->header.version;
            else if (!strcmp(n, XMPP_ATTR_LANG))
                slot = &r->header.lang;
            else if (!strcmp(n, "id"))
                slot = &r->header.id;
            if (slot) {
                g_free(*slot);
                *slot = g_strdup(atts[i + 1]);
            }
        }
        if (r->onStreamStart) r->onStreamStart(r, &r->header, r->userData);
        // The stream's start tag is complete, so its octets must not count toward the first
        // stanza.
        markBoundary(r);
        return;
    }
    // depth does not yet include this element. With maxDepth 2, a stanza (depth 1) and its child
    // (depth 2) are accepted, and a grandchild (depth 3) is refused.
    if (r->depth > r->maxDepth) {
        fail(r, "stanza nested too deep");
        return;
    }
    if (r->depth == 1) {
        r->stanza = xmpp_stanza_new(name, atts);
        r->stack.push_back(r->stanza);
    } else {
        if (r->stack.empty()) {
            fail(r, "element outside a stanza");
            return;
        }
        XmppElement* e = xmpp_element_new(name, atts);
        // Attached on opening rather than on closing, so freeing the root of a half-read stanza
        // also frees its open elements.
        xmpp_element_append_child(r->stack.back(), e);
        r->stack.push_back(e);
    }
    r->depth++;
}

void XMLCALL onEnd(void* ud, const XML_Char* name) {
    auto* r = static_cast<XmppStreamReader*>(ud);
    if (r->streamError || r->resetPending) return;
    // The depth before closing tells what ends: 2 is a stanza, more is an element within one, 1 is
    // the stream itself.
    const int d = r->depth;
    r->depth--;
    if (d == 2) {
        r->stack.clear();
        XmppElement* s = r->stanza;
        // Detached before the callback, so that a reset asked for in it cannot free a stanza the
        // callback has kept.
        r->stanza = nullptr;
        if (s) {
            // True from the callback means it now owns the tree and must call xmpp_element_free;
            // without a callback the tree is freed here.
            bool kept = r->onStanza && r->onStanza(r, s, r->userData);
            if (!kept) xmpp_element_free(s);
        }
        markBoundary(r);
    } else if (d - 1 > 0) {
        if (!r->stack.empty()) r->stack.pop_back();
    } else if (d - 1 == 0) {
        if (strcmp(name, XMPP_NAME_STREAM) == 0) {
            if (r->onStreamEnd) r->onStreamEnd(r, &r->header, r->userData);
        } else {
            fail(r, "stream closed by another element");
        }
    }
}

void XMLCALL onText(void* ud, const XML_Char* s, int len) {
    auto* r = static_cast<XmppStreamReader*>(ud);
    if (r->streamError || r->resetPending) return;
    if (r->stack.empty()) {
        // Whitespace keep-alives between stanzas.
        markBoundary(r);
        return;
    }
    // Expat may split one run of text over several calls, so it is appended. Text around children
    // runs together: <a>x<b/>y</a> leaves "xy" in a.
    r->stack.back()->text.append(s, size_t(len));
}

void XMLCALL onDefault(void*, const XML_Char*, int) {}

// An XMPP stream may not carry a document type or entity declarations.
void XMLCALL onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    fail(static_cast<XmppStreamReader*>(ud), "document type declaration");
}

void XMLCALL onEntity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                      const XML_Char*, const XML_Char*) {
    fail(static_cast<XmppStreamReader*>(ud), "entity declaration");
}

void createParser(XmppStreamReader* r) {
    // The '!' separator yields names such as jabber:client!iq; it must match the one written in
    // the table and in the lookups.
    r->parser = XML_ParserCreateNS(nullptr, '!');
    XML_SetUserData(r->parser, r);
    // The handler does nothing, but setting it stops expat from expanding internally defined
    // entities.
    XML_SetDefaultHandler(r->parser, onDefault);
    XML_SetCharacterDataHandler(r->parser, onText);
    XML_SetElementHandler(r->parser, onStart, onEnd);
    XML_SetStartDoctypeDeclHandler(r->parser, onDoctype);
    XML_SetEntityDeclHandler(r->parser, onEntity);
}

// Takes names and values in turn up to a null. A repeated name keeps its first place and takes the
// last value.
void copyAttributes(XmppElement* e, const char** atts) {
    if (!atts) return;
    for (int i = 0; atts[i] && atts[i + 1]; i += 2) {
        bool replaced = false;
        for (auto& a : e->attributes)
            if (a.first == atts[i]) {
                a.second = atts[i + 1];
                replaced = true;
            }
        if (!replaced) e->attributes.emplace_back(atts[i], atts[i + 1]);
    }
}

}  // namespace

// Expects a name that is not null; xmpp_stanza_new meets this by passing the element's own string.
int xmpp_stanza_type_of(const char* expandedName) {
    for (const TypeRow& row : kStanzaTypes)
        if (strcmp(row.name, expandedName) == 0) return row.type;
    return XMPP_STANZA_OTHER;
}

XmppElement* xmpp_element_new(const char* name, const char** attributes) {
    auto* e = new XmppElement();
    e->name = name ? name : "";
    e->stanzaType = XMPP_STANZA_OTHER;
    copyAttributes(e, attributes);
    return e;
}

// Only the top element of a stanza gets its type looked up; nested ones from xmpp_element_new stay
// XMPP_STANZA_OTHER.
XmppElement* xmpp_stanza_new(const char* name, const char** attributes) {
    XmppElement* e = xmpp_element_new(name, attributes);
    e->stanzaType = xmpp_stanza_type_of(e->name.c_str());
    return e;
}

// Frees the children first and recursively. An element still attached to a parent must not be
// freed alone, as the parent would free it again.
void xmpp_element_free(XmppElement* element) {
    if (!element) return;
    for (XmppElement* c : element->children) xmpp_element_free(c);
    delete element;
}

// The copy shares nothing with the source and has to be freed by its owner.
XmppElement* xmpp_element_copy(const XmppElement* element) {
    if (!element) return nullptr;
    auto* e = new XmppElement();
    e->name = element->name;
    e->attributes = element->attributes;
    e->text = element->text;
    e->stanzaType = element->stanzaType;
    for (const XmppElement* c : element->children) e->children.push_back(xmpp_element_copy(c));
    return e;
}

// The pointer belongs to the element and lasts until its attributes change or it is freed. Null
// means missing, while an empty value gives "".
const char* xmpp_element_attribute(const XmppElement* element, const char* name) {
    if (!element || !name) return nullptr;
    for (const auto& a : element->attributes)
        if (a.first == name) return a.second.c_str();
    return nullptr;
}

// Looks at direct children only and returns the first match, still owned by the parent.
XmppElement* xmpp_element_child(const XmppElement* element, const char* name) {
    if (!element || !name) return nullptr;
    for (XmppElement* c : element->children)
        if (c->name == name) return c;
    return nullptr;
}

bool xmpp_element_has_child(const XmppElement* element, const char* name) {
    return xmpp_element_child(element, name) != nullptr;
}

int xmpp_element_count_children(const XmppElement* element, const char* name) {
    if (!element || !name) return 0;
    int n = 0;
    for (const XmppElement* c : element->children)
        if (c->name == name) ++n;
    return n;
}

// With no array or a count of 0 or less, it stores the number of matches in *count and returns 0.
// Otherwise *count is the capacity and is left alone: three matches with a capacity of 2 fill two
// slots and return 2.
int xmpp_element_children_into(const XmppElement* element, const char* name, XmppElement** array, int* count) {
    if (!count) return 0;
    if (!array || *count <= 0) {
        *count = xmpp_element_count_children(element, name);
        return 0;
    }
    int n = 0;
    if (element && name)
        for (XmppElement* c : element->children)
            if (n < *count && c->name == name) array[n++] = c;
    return n;
}

XmppElement** xmpp_element_children(const XmppElement* element, const char* name) {
    const int total = xmpp_element_count_children(element, name);
    // One slot more than the matches, zeroed, so the array ends with null even when nothing
    // matches.
    auto** array = g_new0(XmppElement*, size_t(total) + 1);
    int n = total;
    if (total > 0) xmpp_element_children_into(element, name, array, &n);
    return array;
}

// Frees the array alone; the elements in it still belong to their parent.
void xmpp_element_children_free(XmppElement** array) { g_free(array); }

// The parent takes over the child. If either is null nothing happens, and a child without a parent
// stays with the caller.
void xmpp_element_append_child(XmppElement* parent, XmppElement* child) {
    if (parent && child) parent->children.push_back(child);
}

XmppStreamReader* xmpp_stream_reader_new(XmppStreamCallback onStreamStart, XmppStreamCallback onStreamEnd,
                                         XmppStanzaCallback onStanza, void* userData) {
    // The parentheses zero the plain fields, so depth, stanza, fed and the flags need no lines of
    // their own.
    auto* r = new XmppStreamReader();
    r->onStreamStart = onStreamStart;
    r->onStreamEnd = onStreamEnd;
    r->onStanza = onStanza;
    r->userData = userData;
    r->maxStanzaBytes = XMPP_DEFAULT_MAX_STANZA_BYTES;
    r->maxDepth = XMPP_DEFAULT_MAX_DEPTH;
    createParser(r);
    return r;
}

// A limit of 0 or less leaves the present value, so one can be changed without the other.
void xmpp_stream_reader_set_limits(XmppStreamReader* reader, size_t maxStanzaBytes, int maxDepth) {
    if (!reader) return;
    if (maxStanzaBytes > 0) reader->maxStanzaBytes = maxStanzaBytes;
    if (maxDepth > 0) reader->maxDepth = maxDepth;
}

bool xmpp_stream_reader_feed(XmppStreamReader* reader, const char* data, size_t length) {
    if (!reader || !data) return false;
    // A length of 0 means text ended by NUL, so the data must be terminated in that case.
    if (length == 0) length = strlen(data);
    if (reader->streamError) return false;
    size_t done = 0;
    // Slices are at most 4096 octets: 10000 go in as 4096, 4096 and 1808. XML_FALSE tells expat
    // that more may follow, so a stanza may span feeds.
    do {
        const size_t n = std::min(kSliceBytes, length - done);
        reader->inFeed = true;
        const XML_Status status = XML_Parse(reader->parser, data + done, int(n), XML_FALSE);
        reader->inFeed = false;
        // Must come before the status test: the reset stopped the parser, so XML_Parse reports an
        // error that is none. inFeed is already false here, or the reset below would only be put
        // off again.
        if (reader->resetPending) {
            // A new stream starts with the next data; the rest of this piece
            // belonged to the old one.
            reader->resetPending = false;
            xmpp_stream_reader_reset(reader);
            return true;
        }
        if (status != XML_STATUS_OK) {
            // If fail() already gave a reason it is kept, since expat would merely report that
            // parsing was aborted.
            if (!reader->streamError) {
                reader->errorText = XML_ErrorString(XML_GetErrorCode(reader->parser));
                reader->streamError = true;
            }
            return false;
        }
        done += n;
        // Added before the comparison, because the handlers may have moved boundary into this
        // slice, and the unsigned difference would wrap if fed lagged behind it.
        reader->fed += n;
        // Octets since the last stanza ended are the open stanza, however it
        // is cut (a start tag never closed counts too). Before the stream has
        // started, everything so far is its start tag: expat would buffer an
        // endless one as it would an endless stanza.
        if (reader->fed - reader->boundary > reader->maxStanzaBytes) {
            reader->streamError = true;
            reader->errorText = reader->depth == 0 ? "stream start too large" : "stanza too large";
            return false;
        }
    } while (done < length);
    return !reader->streamError;
}

void xmpp_stream_reader_reset(XmppStreamReader* reader) {
    if (!reader) return;
    if (reader->inFeed) {
        // The parser is on the stack: stop it and start afresh once it returns.
        reader->resetPending = true;
        XML_StopParser(reader->parser, XML_FALSE);
        return;
    }
    // The old parser cannot be used again after a stop, so it is replaced. The new one counts
    // octets from zero, which is why fed and boundary go back to 0 with it.
    XML_ParserFree(reader->parser);
    freeHeader(&reader->header);
    xmpp_element_free(reader->stanza);
    reader->stanza = nullptr;
    reader->stack.clear();
    reader->depth = 0;
    reader->streamError = false;
    reader->errorText = nullptr;
    reader->fed = 0;
    reader->boundary = 0;
    createParser(reader);
}

// Has no deferral as reset does, so it must not be called from a callback while the parser is
// running.
void xmpp_stream_reader_free(XmppStreamReader* reader) {
    if (!reader) return;
    XML_ParserFree(reader->parser);
    freeHeader(&reader->header);
    xmpp_element_free(reader->stanza);
    delete reader;
}

// Gives "" rather than null when there is no error or no reader, so the result can be printed
// directly.
const char* xmpp_stream_reader_error(const XmppStreamReader* reader) {
    return reader && reader->errorText ? reader->errorText : "";
}
