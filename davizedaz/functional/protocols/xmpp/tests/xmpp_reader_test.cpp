// The stream reader fed the way a TCP connection delivers a stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xmpp/xmppxml.h"

namespace {

// Pushes raw stream text into the XMPP reader and checks what its callbacks report, whatever the
// size of the pieces. A Recorder creates a reader, registers itself as the callbacks' user data
// and gathers stream starts, ends and stanzas while a feed call is still running, so a test can
// check them as soon as feed returns. The header text here opens a stream and leaves it open, so
// stanzas can follow it directly or in a later feed. The last test builds element trees by hand
// and needs no reader.
const char* const kOpen =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "id='abc' from='example.test' version='1.0' xml:lang='en'>";

// Records what the reader reports; keeps copies of the stanzas.
struct Recorder {
    XmppStreamReader* reader = nullptr;
    int starts = 0;
    int ends = 0;
    std::string id;
    std::string lang;
    // Owned by the Recorder in both modes, as kept originals or as copies, so the destructor can
    // free them all alike.
    std::vector<XmppElement*> stanzas;
    bool keep = false;  // answer true and own the stanza
    // Asks for a reset from inside the stanza callback, while the reader is still working through
    // a feed.
    bool resetOnStanza = false;

    // The reader holds this address as user data for its whole life, so a Recorder must stay where
    // it was built. A copy would also free the same reader and stanzas twice.
    Recorder() { reader = xmpp_stream_reader_new(onStart, onEnd, onStanza, this); }
    ~Recorder() {
        for (XmppElement* s : stanzas) xmpp_element_free(s);
        xmpp_stream_reader_free(reader);
    }
    bool feed(const std::string& s) { return xmpp_stream_reader_feed(reader, s.data(), s.size()); }

    static void onStart(XmppStreamReader*, const XmppStreamHeader* h, void* ud) {
        auto* r = static_cast<Recorder*>(ud);
        r->starts++;
        // An attribute missing from the header arrives as null, which a std::string must not be
        // built from, so it is stored as empty text.
        r->id = h->id ? h->id : "";
        r->lang = h->lang ? h->lang : "";
    }
    static void onEnd(XmppStreamReader*, const XmppStreamHeader*, void* ud) { static_cast<Recorder*>(ud)->ends++; }
    // The return value settles ownership. True means the callback has taken the stanza and the
    // reader must leave it alone; false leaves it with the reader, so anything needed later has to
    // be copied before returning.
    static bool onStanza(XmppStreamReader* reader, XmppElement* s, void* ud) {
        auto* r = static_cast<Recorder*>(ud);
        if (r->keep) {
            r->stanzas.push_back(s);
        } else {
            r->stanzas.push_back(xmpp_element_copy(s));
        }
        if (r->resetOnStanza) xmpp_stream_reader_reset(reader);
        return r->keep;
    }
};

TEST(XmppReader, ResultCutOverTwoFeeds) {
    Recorder r;
    ASSERT_TRUE(r.feed(kOpen));
    EXPECT_EQ(1, r.starts);
    EXPECT_EQ("abc", r.id);
    EXPECT_EQ("en", r.lang);
    // The cut falls inside the id value: "4" ends this piece and "2" starts the next, and the
    // reader has to join them to "42".
    ASSERT_TRUE(r.feed("<iq type='result' id='4"));
    // The iq start tag is not even complete yet, and a stanza is reported once its end tag has
    // been read.
    EXPECT_TRUE(r.stanzas.empty());
    ASSERT_TRUE(r.feed("2'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>a@b/c</jid></bind></iq>"));
    ASSERT_EQ(1u, r.stanzas.size());
    const XmppElement* iq = r.stanzas[0];
    EXPECT_EQ(XMPP_STANZA_IQ, iq->stanzaType);
    EXPECT_STREQ("42", xmpp_element_attribute(iq, "id"));
    // Element names are looked up as namespace, exclamation mark, local name. The jid element
    // below declares no namespace itself and inherits the one of bind.
    const XmppElement* bind = xmpp_element_child(iq, "urn:ietf:params:xml:ns:xmpp-bind!bind");
    ASSERT_NE(nullptr, bind);
    const XmppElement* jid = xmpp_element_child(bind, "urn:ietf:params:xml:ns:xmpp-bind!jid");
    ASSERT_NE(nullptr, jid);
    EXPECT_EQ("a@b/c", jid->text);
    ASSERT_TRUE(r.feed("</stream:stream>"));
    EXPECT_EQ(1, r.ends);
}

TEST(XmppReader, TextNamesAndStanzaTypes) {
    Recorder r;
    // Several stanzas and keep-alive whitespace in one piece, reported in order.
    ASSERT_TRUE(r.feed(std::string(kOpen) +
                       " \n<message to='x@y' xml:lang='de'>\n <body>hi &lt;3</body>\n</message> "
                       "<presence/><stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
                       "</stream:features><proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
                       "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/><other xmlns='urn:x'/>"
                       "<iq xmlns='jabber:server'/><x:message xmlns:x='urn:y'/>"));
    // Whitespace between the stanzas yields no entry of its own, so the eight top-level elements
    // give exactly eight reports.
    ASSERT_EQ(8u, r.stanzas.size());
    const XmppElement* msg = r.stanzas[0];
    EXPECT_EQ("jabber:client!message", msg->name);
    // The newline and space before the body are joined with the newline after it. The body's own
    // text stays in the body element.
    EXPECT_EQ("\n \n", msg->text);  // only what sits directly in it
    EXPECT_STREQ("de", xmpp_element_attribute(msg, XMPP_ATTR_LANG));
    EXPECT_STREQ("x@y", xmpp_element_attribute(msg, "to"));
    // The xml:lang attribute is stored under its namespaced name, so a lookup by the bare local
    // name must miss it.
    EXPECT_EQ(nullptr, xmpp_element_attribute(msg, "lang"));
    const XmppElement* body = xmpp_element_child(msg, "jabber:client!body");
    ASSERT_NE(nullptr, body);
    EXPECT_EQ("hi <3", body->text);
    // The order follows the feed. An iq in jabber:server still counts as an iq, while a message in
    // the foreign namespace urn:y is classed as other, so the local name alone does not decide the
    // type.
    const int types[] = {XMPP_STANZA_MESSAGE,      XMPP_STANZA_PRESENCE, XMPP_STANZA_FEATURES, XMPP_STANZA_PROCEED,
                         XMPP_STANZA_SASL_SUCCESS, XMPP_STANZA_OTHER,    XMPP_STANZA_IQ,       XMPP_STANZA_OTHER};
    for (size_t i = 0; i < r.stanzas.size(); ++i) EXPECT_EQ(types[i], r.stanzas[i]->stanzaType) << i;
    EXPECT_TRUE(xmpp_element_has_child(r.stanzas[2], "urn:ietf:params:xml:ns:xmpp-tls!starttls"));
}

TEST(XmppReader, RefusedStreams) {
    struct Case {
        const char* name;
        std::string data;
    };
    // Eighty nested elements inside an iq, all left open. Unfinished input is normally accepted,
    // so the refusal has to come from the depth and not from the missing end tags.
    const std::string deep = std::string(kOpen) + "<iq>" + [] {
        std::string s;
        for (int i = 0; i < 80; ++i) s += "<a>";
        return s;
    }();
    const Case cases[] = {
        {"first element is not the stream", "<html xmlns='http://www.w3.org/1999/xhtml'><body/></html>"},
        {"stream element in no namespace", "<stream id='1'>"},
        {"malformed markup", std::string(kOpen) + "<iq><</iq>"},
        {"document type", "<?xml version='1.0'?><!DOCTYPE stream:stream []><stream:stream/>"},
        {"entity declaration",
         "<!DOCTYPE s [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;'>]>"
         "<stream:stream xmlns:stream='http://etherx.jabber.org/streams'>&b;"},
        {"nesting past the cap", deep},
        {"mismatched end", std::string(kOpen) + "<iq></message>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh reader per case, so an error from one input cannot carry over into the next.
        Recorder r;
        EXPECT_FALSE(r.feed(c.data));
        EXPECT_TRUE(r.stanzas.empty());
        EXPECT_STRNE("", xmpp_stream_reader_error(r.reader));
        // Stays refused until reset; then a new stream reads normally.
        EXPECT_FALSE(r.feed("<presence/>"));
        // Reset has to clear the error as well as the half-read input, since the next feed starts
        // again with a complete stream header.
        xmpp_stream_reader_reset(r.reader);
        ASSERT_TRUE(r.feed(std::string(kOpen) + "<presence/>"));
        // Just the new presence counts; nothing of the refused stream may surface after the reset.
        EXPECT_EQ(1u, r.stanzas.size());
    }
}

TEST(XmppReader, StanzaSizeCap) {
    Recorder r;
    // Sets the stanza cap to 10000 octets, small enough to pass with short test data.
    xmpp_stream_reader_set_limits(r.reader, 10000, 0);
    ASSERT_TRUE(r.feed(kOpen));
    // Many small stanzas together exceed the cap; none of them alone does.
    std::string many;
    // One round is 26 octets with its two trailing spaces, so 2000 of them make 52000, over five
    // times the cap. They pass only if the count starts afresh for later stanzas.
    for (int i = 0; i < 2000; ++i) many += "<presence from='a@b/c'/>  ";
    ASSERT_TRUE(r.feed(many));
    EXPECT_EQ(2000u, r.stanzas.size());
    // One body over the cap, arriving in small pieces.
    ASSERT_TRUE(r.feed("<message><body>"));
    bool refused = false;
    // Up to 100 pieces of 500 octets, 50000 in total, so the cap must be hit well before the loop
    // runs out. It stops at the first refusal because a refused reader stays refused.
    for (int i = 0; i < 100 && !refused; ++i) refused = !r.feed(std::string(500, 'x'));
    EXPECT_TRUE(refused);
    // A start tag that never closes counts as well.
    Recorder t;
    xmpp_stream_reader_set_limits(t.reader, 10000, 0);
    ASSERT_TRUE(t.feed(kOpen));
    // The quote is never closed, so no element exists yet when the limit is passed. The size has
    // to be counted on the raw input, not on finished elements.
    EXPECT_FALSE(t.feed("<message a='" + std::string(20000, 'y')));
    EXPECT_STREQ("stanza too large", xmpp_stream_reader_error(t.reader));
    // So does the stream's own start tag, and what comes before it (an open
    // comment, or space that never ends in the stream).
    const std::string endless[] = {"<stream:stream xmlns:stream='http://etherx.jabber.org/streams' a='",
                                   "<?xml version='1.0'?><!-- ", "<?xml version='1.0'?>"};
    for (const std::string& head : endless) {
        SCOPED_TRACE(head);
        Recorder h;
        xmpp_stream_reader_set_limits(h.reader, 10000, 0);
        bool refused = !h.feed(head);
        // The filler must keep each opening unfinished. After the bare XML declaration, which ends
        // in an angle bracket, that takes spaces; inside the attribute value or the comment it is
        // ordinary letters.
        for (int i = 0; i < 100 && !refused; ++i) refused = !h.feed(std::string(500, head.back() == '>' ? ' ' : 'y'));
        EXPECT_TRUE(refused);
        // A different text from the stanza case above, so the log tells which of the two limits
        // was hit.
        EXPECT_STREQ("stream start too large", xmpp_stream_reader_error(h.reader));
        EXPECT_EQ(0, h.starts);
    }
}

// The stanzas as one string each (name, attributes, text, children), to
// compare what two ways of cutting the same stream gave.
std::string shape(const XmppElement* e) {
    // A childless presence without attributes gives its name, the type number in round brackets,
    // then empty square and curly brackets. Attributes are written in stored order, so a change of
    // order shows up as a difference too.
    std::string s = e->name + "(" + std::to_string(e->stanzaType);
    for (const auto& a : e->attributes) s += " " + a.first + "=" + a.second;
    s += ")[" + e->text + "]{";
    for (const XmppElement* c : e->children) s += shape(c);
    return s + "}";
}

// Keeps the order of reporting, so comparing two results also catches lost, doubled or swapped
// stanzas.
std::vector<std::string> shapes(const Recorder& r) {
    std::vector<std::string> out;
    for (const XmppElement* s : r.stanzas) out.push_back(shape(s));
    return out;
}

// TCP may cut the stream anywhere: inside a name, an attribute value, an
// entity or character reference, a CDATA section, a multi-octet character.
TEST(XmppReader, StreamCutAtEveryOctet) {
    const std::string stream = std::string(kOpen) +
                               "<message from='b@x/r' to='a@x'><body>a &lt;b&gt; &amp; &#x263A; \xE2\x98\xBA "
                               "<![CDATA[<not> & markup]]> z</body></message>  \n"
                               "<iq type='result' id='roster_45'><query xmlns='jabber:iq:roster'>"
                               "<item jid='c@x' name='C &apos;q&apos;'><group>G</group></item></query></iq>"
                               "<presence/></stream:stream>";
    Recorder whole;
    ASSERT_TRUE(whole.feed(stream));
    ASSERT_EQ(3u, whole.stanzas.size());
    // The character reference and the three raw octets are the same character, so it appears
    // twice. The CDATA content comes through as plain text, joined to what surrounds it.
    EXPECT_EQ("a <b> & \xE2\x98\xBA \xE2\x98\xBA <not> & markup z",
              xmpp_element_child(whole.stanzas[0], "jabber:client!body")->text);
    EXPECT_EQ(1, whole.ends);
    const std::vector<std::string> expected = shapes(whole);

    // Runs from 1 to one less than the length, so both pieces hold at least one octet at every
    // cut.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        Recorder r;
        ASSERT_TRUE(r.feed(stream.substr(0, cut)));
        ASSERT_TRUE(r.feed(stream.substr(cut)));
        EXPECT_EQ(expected, shapes(r));
        EXPECT_EQ(1, r.ends);
    }
    Recorder octets;
    // The hardest cutting of all: no token longer than one octet ever arrives in a single piece.
    for (char c : stream) ASSERT_TRUE(octets.feed(std::string(1, c)));
    EXPECT_EQ(expected, shapes(octets));
    EXPECT_EQ(1, octets.starts);
    EXPECT_EQ("abc", octets.id);
}

TEST(XmppReader, ResetFromInsideACallback) {
    // The client restarts the stream after TLS or authentication; a reset
    // asked for while a stanza is reported takes effect after the feed.
    Recorder r;
    r.resetOnStanza = true;
    ASSERT_TRUE(r.feed(std::string(kOpen) + "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/><iq/>"));
    // The iq after the success is dropped although it was in the same feed, which still returns
    // true. What follows a reset request belongs to the abandoned stream.
    EXPECT_EQ(1u, r.stanzas.size());
    r.resetOnStanza = false;
    // The reader expects a new stream after the reset, so the header has to come first again. Both
    // counts below include the first feed.
    ASSERT_TRUE(r.feed(std::string(kOpen) + "<iq/>"));
    EXPECT_EQ(2, r.starts);
    EXPECT_EQ(2u, r.stanzas.size());
}

TEST(XmppReader, KeptStanzaAndFreeWithStanzaOpen) {
    Recorder r;
    r.keep = true;
    // Leaves iq and query open on purpose, so the reader is destroyed while it is still building a
    // stanza.
    ASSERT_TRUE(r.feed(std::string(kOpen) + "<message><body>kept</body></message><iq><query>"));
    ASSERT_EQ(1u, r.stanzas.size());
    // Read after the feed has returned and a further stanza was begun, so the kept one must not
    // share storage that the reader reuses.
    EXPECT_EQ("kept", xmpp_element_child(r.stanzas[0], "jabber:client!body")->text);
    // The half-built iq is freed with the reader (checked under the address sanitizer).
}

TEST(XmppElementTree, LookupsAndCopies) {
    // Names and values alternate, and a null pointer ends the list.
    const char* attrs[] = {"type", "get", "id", "7", nullptr};
    // The type is worked out from the qualified name, with no reader involved.
    XmppElement* root = xmpp_stanza_new(XMPP_NS_CLIENT "!iq", attrs);
    EXPECT_EQ(XMPP_STANZA_IQ, root->stanzaType);
    // Gives children a, b, a, a at indexes 0 to 3. The root owns them from here on, so freeing the
    // root is enough.
    for (const char* n : {"a", "b", "a", "a"}) xmpp_element_append_child(root, xmpp_element_new(n, nullptr));
    root->children[1]->text = "bee";
    EXPECT_EQ(3, xmpp_element_count_children(root, "a"));
    EXPECT_EQ(0, xmpp_element_count_children(root, "z"));

    // No match still gives an array, holding just the closing null, and it has to be released like
    // any other.
    XmppElement** none = xmpp_element_children(root, "z");
    EXPECT_EQ(nullptr, none[0]);
    xmpp_element_children_free(none);
    // Matches at indexes 0, 2 and 3 fill the first three places, followed by the null. The entries
    // point into the tree, so releasing the array leaves the elements alive.
    XmppElement** as = xmpp_element_children(root, "a");
    EXPECT_EQ(root->children[0], as[0]);
    EXPECT_EQ(root->children[3], as[2]);
    EXPECT_EQ(nullptr, as[3]);
    xmpp_element_children_free(as);

    int count = 0;
    // With no output array the call writes nothing and returns 0, but sets count to the number of
    // matches, here 3. A caller can size its array from that.
    EXPECT_EQ(0, xmpp_element_children_into(root, "a", nullptr, &count));
    EXPECT_EQ(3, count);
    XmppElement* two[2];
    // Going in, count is the room in the array. With room for 2 of the 3 matches, the first two
    // are written, indexes 0 and 2, and the third is left out.
    count = 2;
    EXPECT_EQ(2, xmpp_element_children_into(root, "a", two, &count));
    EXPECT_EQ(root->children[2], two[1]);

    XmppElement* copy = xmpp_element_copy(root);
    // The original goes first, so the checks below would read freed memory if the copy shared
    // attributes, text or children with it.
    xmpp_element_free(root);
    EXPECT_STREQ("7", xmpp_element_attribute(copy, "id"));
    EXPECT_EQ("bee", xmpp_element_child(copy, "b")->text);
    EXPECT_EQ(XMPP_STANZA_IQ, copy->stanzaType);
    xmpp_element_free(copy);
    // Freeing null must be harmless.
    xmpp_element_free(nullptr);
}

}  // namespace
