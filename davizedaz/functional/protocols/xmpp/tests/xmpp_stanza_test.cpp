// The stanza handling fed through the reader as a server would send it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xmpp/xmppstanza.h"

namespace {

// Plays the server against a client session: stanza text goes through a real reader into the
// session's stanza callback, and the tests check the answers. The session replies through its
// port, which records sent text, signals and indications, and through user callbacks, which fill
// an Errors record. Client ties these together and opens the stream in its constructor, so a test
// can start with a stanza. Request ids come from one counter starting at 42, which is why the
// expected numbers depend on the order of the calls.
const char* const kServerOpen =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "id='s1' from='example.test' version='1.0'>";

// A port that records and does nothing else. Starting encryption does not mark the session as
// encrypted, and a signal to self triggers no next step, so a test has to carry out those steps
// itself.
struct RecordingPort : XmppClientPort {
    std::vector<std::string> sent;
    std::vector<XmppSelfSignal> self;
    int encryptionStarts = 0;
    std::vector<std::vector<std::string>> messages, presences;
    std::vector<std::string> logs;
    void sendText(const std::string& t) override { sent.push_back(t); }
    void toSelf(XmppSelfSignal s) override { self.push_back(s); }
    void startEncryption() override { encryptionStarts++; }
    void messageInd(const std::string& from, const std::string& body, const char* type) override {
        messages.push_back({from, body, type});
    }
    void presenceInd(const std::string& from, const std::string& show, const std::string& status,
                     bool hasStatus) override {
        // Keeps a missing status apart from an empty one, which the status text alone could not
        // show.
        presences.push_back({from, show, hasStatus ? status : "(none)"});
    }
    void log(const char* line) override { logs.emplace_back(line); }
    // Searches for a part of a line, so a test need not repeat the complete log text.
    bool logged(const std::string& text) const {
        for (const auto& l : logs)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

// Collects what the user callbacks receive. They have no captures and reach this record through
// the userData pointer, so it has to live as long as the session may call back.
struct Errors {
    std::vector<std::pair<int, std::string>> errors;
    std::vector<size_t> rosters;
    std::vector<std::string> vcards;
};

// The port is declared before the session because members are built in that order and the session
// is constructed from it. Userdata pointers lead to the session and to seen, so a Client must not
// be copied or moved.
struct Client {
    RecordingPort port;
    XmppSession session{port};
    XmppStreamReader* reader;
    Errors seen;
    Client() {
        // No callbacks for stream start and end, so in these tests the session gets stanzas and
        // nothing else. StreamStartAndEnd below wires up all three.
        reader = xmpp_stream_reader_new(nullptr, nullptr, xmpp_client_stanza_cb, &session);
        session.user = "alice";
        session.domain = "example.test";
        session.password = "s3cret";
        session.fullJid = "alice@example.test";
        session.callbacks.userData = &seen;
        session.callbacks.onError = [](void* ud, int code, const char* text) {
            static_cast<Errors*>(ud)->errors.emplace_back(code, text);
        };
        session.callbacks.onRoster = [](void* ud, XmppRoster* r) {
            static_cast<Errors*>(ud)->rosters.push_back(r->count());
        };
        // The contact is null when the sender is not in the roster, so the text records which of
        // the two it was.
        session.callbacks.onVcard = [](void* ud, XmppContact* c, const char* from, XmppVcard*) {
            static_cast<Errors*>(ud)->vcards.push_back(std::string(from) + (c ? " known" : " unknown"));
        };
        // A length of 0 makes the reader measure the text itself, up to its terminating NUL.
        EXPECT_TRUE(xmpp_stream_reader_feed(reader, kServerOpen, 0));
    }
    // Runs before the members are destroyed, so the session is still alive while the reader that
    // points to it is freed.
    ~Client() { xmpp_stream_reader_free(reader); }
    // A failed ASSERT leaves just this helper and the test carries on, so the rejected text is
    // added to the message.
    void feed(const std::string& s) { ASSERT_TRUE(xmpp_stream_reader_feed(reader, s.data(), s.size())) << s; }
    // Imitates the stream restart after TLS and after authentication. The session keeps its state;
    // the reader alone starts over.
    void newStream() {
        xmpp_stream_reader_reset(reader);
        feed(kServerOpen);
    }
};

TEST(XmppStanzas, SignInSequence) {
    Client c;
    c.session.sendStreamHeader();
    EXPECT_EQ(
        "<?xml version=\"1.0\"?><stream:stream to='example.test'  version='1.0'  xmlns='jabber:client'  "
        "xmlns:stream='http://etherx.jabber.org/streams'>",
        c.port.sent.back());
    // STARTTLS and PLAIN offered: only STARTTLS.
    c.feed(
        "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"
        "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism></mechanisms>"
        "</stream:features>");
    // Encryption comes first while the stream is still in the clear, even though a usable
    // mechanism is offered in the same features.
    EXPECT_EQ("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>", c.port.sent.back());
    EXPECT_TRUE(c.port.self.empty());
    c.feed("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
    EXPECT_EQ(1, c.port.encryptionStarts);

    // Done by hand in place of the TLS layer, as the port merely counted the request. The session
    // uses this flag to decide whether PLAIN may be used.
    c.session.encrypted = true;
    c.newStream();
    // PLAIN is listed second, behind a mechanism the session does not use, so the whole list has
    // to be searched.
    c.feed(
        "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>SCRAM-SHA-1</mechanism>"
        "<mechanism>PLAIN</mechanism></mechanisms></stream:features>");
    ASSERT_EQ(1u, c.port.self.size());
    EXPECT_EQ(XmppSelfSignal::AuthenticationChallenge, c.port.self[0]);
    // Features lead to a signal, not to the credentials themselves. The owner of the session sends
    // them in a separate step once it has handled the signal.
    c.session.sendAuthPlain();
    EXPECT_EQ("<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">" +
                  xmpp_plain_credentials("alice", "example.test", "s3cret") + "</auth>",
              c.port.sent.back());
    c.feed("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
    EXPECT_EQ(XmppSelfSignal::AuthenticationConfirmed, c.port.self.back());

    c.newStream();
    c.feed(
        "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
        "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></stream:features>");
    // Bind features are answered at once, without a signal. This is the first id handed out, so it
    // carries 42.
    EXPECT_EQ(
        "<iq id='resource_42' type='set'>  <bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>    "
        "<resource>kestro_5-0</resource>  </bind></iq>",
        c.port.sent.back());
    const std::string bound =
        "<iq type='result' id='resource_42'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
        "<jid>alice@example.test/kestro_5-0</jid></bind></iq>";
    // The id matches the pending request, so the session takes over the full JID and goes straight
    // on to the session request, numbered 43.
    c.feed(bound);
    EXPECT_EQ("alice@example.test/kestro_5-0", c.session.boundJid);
    EXPECT_EQ("<iq id ='session_43' type='set'>  <session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>",
              c.port.sent.back());
    // A repeated result is ignored.
    const size_t sent = c.port.sent.size();
    c.feed(bound);
    EXPECT_EQ(sent, c.port.sent.size());
    EXPECT_TRUE(c.port.logged("Got IQ Result with unknown ID: resource_42"));
    c.feed("<iq type='result' id='session_43'/>");
    EXPECT_EQ(XmppSelfSignal::SessionStarted, c.port.self.back());

    // Signed in: disco#info, then the presence asked for earlier goes out.
    c.session.presenceShow = "away";
    // The flag marks that a presence is waiting; the disco answer further down is what releases
    // it.
    c.session.hasPresenceShow = true;
    c.session.sendDiscoInfoQuery();
    EXPECT_EQ(
        "<iq type='get' from='alice@example.test' to='example.test' id='discoinfo_44'><query "
        "xmlns='http://jabber.org/protocol/disco#info'/></iq>",
        c.port.sent.back());
    c.feed(
        "<iq type='result' id='discoinfo_44'><query xmlns='http://jabber.org/protocol/disco#info'>"
        "<feature var='vcard-temp'/><feature var='jabber:iq:roster'/></query></iq>");
    // The features are kept in the order the server listed them.
    EXPECT_EQ((std::vector<std::string>{"vcard-temp", "jabber:iq:roster"}), c.session.serverFeatures);
    EXPECT_EQ("<presence>  <show>away</show>  <priority>42</priority></presence>", c.port.sent.back());
    // The ids 42, 43 and 44 were each removed by their answer. One left behind would let a later
    // result with that id be accepted.
    EXPECT_TRUE(c.session.pendingIds.empty());
}

TEST(XmppStanzas, PlainOnlyOverTls) {
    // The stream is unencrypted in both rounds and the features are the same, so the permission
    // flag alone makes the difference.
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        Client c;
        c.session.allowPlainWithoutTls = allowed;
        c.feed(
            "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism>"
            "</mechanisms></stream:features>");
        ASSERT_EQ(1u, c.port.self.size());
        if (allowed) {
            EXPECT_EQ(XmppSelfSignal::AuthenticationChallenge, c.port.self[0]);
            EXPECT_TRUE(c.seen.errors.empty());
        } else {
            // A refusal does two things: it signals the return to idle and tells the user through
            // the error callback.
            EXPECT_EQ(XmppSelfSignal::FailureGoToIdle, c.port.self[0]);
            ASSERT_EQ(1u, c.seen.errors.size());
        }
        // Holds in both rounds. Even when PLAIN is allowed, nothing goes out before sendAuthPlain
        // is called.
        EXPECT_TRUE(c.port.sent.empty());
    }
    // A SASL failure goes back to Idle too.
    Client c;
    c.feed("<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>");
    EXPECT_EQ(XmppSelfSignal::FailureGoToIdle, c.port.self.back());
    EXPECT_TRUE(c.port.logged("sasl authentication REJECTED"));
}

TEST(XmppStanzas, ResultIds) {
    struct Case {
        const char* id;
        bool accepted;
    };
    // An id passes without a pending request if it starts with the five letters of dummy in any
    // case; dumm is one letter short. The id roster_42 looks like a real one but was never
    // requested here, so it is refused.
    const Case cases[] = {{"DUMMY", true}, {"dummy-1", true},    {"DuMmYxyz", true},
                          {"dumm", false}, {"roster_42", false}, {"", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        Client c;
        c.feed(std::string("<iq type='result' id='") + k.id + "'/>");
        // A result that gets past the id check shows up as one signal to self, a refused one as
        // none.
        EXPECT_EQ(k.accepted ? 1u : 0u, c.port.self.size());
    }
    // No id at all.
    Client c;
    c.feed("<iq type='result'/>");
    EXPECT_TRUE(c.port.self.empty());
}

TEST(XmppStanzas, PresenceAndMessages) {
    struct Case {
        const char* stanza;
        std::vector<std::string> want;  // from, show, status
    };
    // Without a show element the value is chat, or unavailable when the type says so. An explicit
    // show wins over the type, as dnd does in the third case. The sender is cut at the first
    // slash, so a resource of a/b disappears completely, and an empty status element still counts
    // as a status.
    const Case cases[] = {
        {"<presence from='bob@example.test/desk'/>", {"bob@example.test", "chat", "(none)"}},
        {"<presence from='bob@example.test/desk' type='unavailable'/>", {"bob@example.test", "unavailable", "(none)"}},
        {"<presence from='bob@example.test' type='unavailable'><show>dnd</show><status>busy</status></presence>",
         {"bob@example.test", "dnd", "busy"}},
        {"<presence from='carol@example.test/a/b'><status/></presence>", {"carol@example.test", "chat", ""}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.stanza);
        Client c;
        c.feed(k.stanza);
        ASSERT_EQ(1u, c.port.presences.size());
        EXPECT_EQ(k.want, c.port.presences[0]);
    }
    Client c;
    // The second message carries just a typing notice and no body, so it must not reach the user
    // as an empty message.
    c.feed(
        "<message from='bob@example.test/desk' type='chat'><body>hi &lt;3</body></message>"
        "<message from='bob@example.test/desk'><composing xmlns='http://jabber.org/protocol/chatstates'/></message>");
    ASSERT_EQ(1u, c.port.messages.size());
    EXPECT_EQ((std::vector<std::string>{"bob@example.test", "hi <3", "text/plain"}), c.port.messages[0]);

    // Set directly since no sign-in has run; the message takes its sender from here.
    c.session.boundJid = "alice@example.test/kestro_5-0";
    // Contains all five characters that XML reserves. The ampersand must be escaped before the
    // others, or at least not again afterwards, or a less-than sign would end up escaped twice.
    c.session.sendChatMessage("bob@example.test", "a<b & 'c' \"d\" >");
    EXPECT_EQ(
        "<message to='bob@example.test' from='alice@example.test/kestro_5-0' type='chat' xml:lang='en'>  "
        "<body>a&lt;b &amp; &apos;c&apos; &quot;d&quot; &gt;</body></message>",
        c.port.sent.back());
}

TEST(XmppStanzas, RosterAndVcards) {
    Client c;
    c.session.boundJid = "alice@example.test/kestro_5-0";
    c.session.sendRosterQuery();
    EXPECT_EQ(
        "<iq from ='alice@example.test/kestro_5-0' id='roster_42' to='alice@example.test' type='get'>  <query "
        "xmlns='jabber:iq:roster'/></iq>",
        c.port.sent.back());
    c.feed(
        "<iq type='result' id='roster_42'><query xmlns='jabber:iq:roster'>"
        "<item jid='bob@example.test' name='Bob' subscription='both'><group>Team</group><group>Friends</group></item>"
        "<item jid='carol@example.test' subscription='to'/></query></iq>");
    // One callback for the whole roster, not one per contact.
    ASSERT_EQ((std::vector<size_t>{2}), c.seen.rosters);
    XmppRoster* r = c.session.roster.get();
    EXPECT_EQ("Bob", r->at(0)->name);
    EXPECT_EQ((std::vector<std::string>{"Team", "Friends"}), r->at(0)->groups);
    // Tells an absent name from an empty one, as carol's item has no name attribute.
    EXPECT_FALSE(r->at(1)->hasName);
    // A vCard query for every contact, in roster order.
    ASSERT_GE(c.port.sent.size(), 3u);
    // The roster query used 42, so the two contacts get 43 and 44. Bob's query is the last but one
    // sent, and the size check above keeps that index from running below zero.
    EXPECT_EQ(
        "<iq from='alice@example.test/kestro_5-0' to='bob@example.test' id='vcard_43' type='get'><vCard "
        "xmlns='vcard-temp'/></iq>",
        c.port.sent[c.port.sent.size() - 2]);
    EXPECT_NE(std::string::npos, c.port.sent.back().find("to='carol@example.test' id='vcard_44'"));

    // Static so that the listener, a lambda without captures, can reach it.
    static int listened = 0;
    r->at(0)->listeners.emplace_back([](XmppContact*, XmppVcard*, void*) { listened++; }, nullptr);
    // The first answer matches a pending id and a known contact. The second gets in through its
    // dummy id, though its sender is in no roster, and is still reported, with a null contact.
    c.feed(
        "<iq type='result' id='vcard_43' from='bob@example.test'><vCard xmlns='vcard-temp'><FN>Bob B</FN></vCard>"
        "</iq><iq type='result' id='dummy9' from='zed@example.test'><vCard xmlns='vcard-temp'/></iq>");
    EXPECT_EQ((std::vector<std::string>{"bob@example.test known", "zed@example.test unknown"}), c.seen.vcards);
    // The vCard stays with the contact after the callback, so later readers need not ask the
    // server again.
    ASSERT_TRUE(r->at(0)->vcard);
    EXPECT_EQ("Bob B", xmpp_element_child(r->at(0)->vcard->element, "vcard-temp!FN")->text);
    // Once, for bob's own card; the card from zed must not reach bob's listener.
    EXPECT_EQ(1, listened);

    // Without a roster callback the result is dropped; an iq error is reported.
    Client d;
    d.session.callbacks.onRoster = nullptr;
    d.session.sendRosterQuery();
    d.feed("<iq type='result' id='roster_42'><query xmlns='jabber:iq:roster'><item jid='x@y'/></query></iq>");
    EXPECT_FALSE(d.session.roster);
    // Two stanzas with different outcomes: the error goes to the error callback with the sender as
    // its text, while the disco request is answered to the asker under the asker's own id, q1.
    d.feed(
        "<iq type='error' id='x' from='example.test'/><iq type='get' id='q1' from='example.test'>"
        "<query xmlns='http://jabber.org/protocol/disco#info'/></iq>");
    EXPECT_EQ((std::vector<std::pair<int, std::string>>{{XMPP_ERR_IQ, "example.test"}}), d.seen.errors);
    EXPECT_NE(std::string::npos, d.port.sent.back().find("to='example.test' id='q1'><query"));
}

// Only the account's own server answers with its roster; a contact can reach
// our full JID with an iq result of a guessed or "dummy" id.
TEST(XmppStanzas, RosterOnlyFromTheAccount) {
    struct Case {
        const char* from;  // null: no from attribute
        bool accepted;
    };
    // The bare JID is compared as a whole and without regard to case, with or without a resource.
    // That refuses a longer domain that merely starts the same, and the server's domain alone. An
    // empty from is not the same as none: the missing one passes, the empty one does not.
    const Case cases[] = {
        {nullptr, true},
        {"alice@example.test", true},
        {"alice@example.test/kestro_5-0", true},
        {"Alice@Example.Test", true},
        {"bob@example.test", false},
        {"bob@example.test/desk", false},
        {"example.test", false},
        {"alice@example.test.evil", false},
        {"", false},
    };
    for (const Case& k : cases) {
        // The first id is really pending and the second skips the pending check, so the sender
        // must be checked on both paths.
        for (const char* id : {"roster_42", "dummy7"}) {
            SCOPED_TRACE(std::string(k.from ? k.from : "(none)") + " " + id);
            Client c;
            c.session.boundJid = "alice@example.test/kestro_5-0";
            c.session.sendRosterQuery();
            const std::string sender = k.from ? std::string(" from='") + k.from + "'" : "";
            c.feed(std::string("<iq type='result' id='") + id + "'" + sender +
                   "><query xmlns='jabber:iq:roster'><item jid='mallory@example.test' name='Boss'/></query></iq>");
            EXPECT_EQ(k.accepted ? 1u : 0u, c.seen.rosters.size());
            // A refused roster must leave no trace in the session either, not just go unreported.
            EXPECT_EQ(k.accepted, c.session.roster != nullptr);
            if (k.accepted) continue;
            EXPECT_TRUE(c.port.logged("refused"));
            // The server's own answer still finds its id pending.
            c.feed("<iq type='result' id='roster_42' from='alice@example.test'><query xmlns='jabber:iq:roster'>"
                   "<item jid='bob@example.test'/></query></iq>");
            // The refused result must not use up the pending id, or a forged answer could block
            // the real one. One roster with one contact shows that the real answer was taken and
            // the earlier one was not.
            ASSERT_EQ((std::vector<size_t>{1}), c.seen.rosters);
            EXPECT_EQ("bob@example.test", c.session.roster->at(0)->jid);
        }
    }
    // Other results keep their senders: a contact's vCard comes from the contact.
    Client c;
    c.session.boundJid = "alice@example.test/kestro_5-0";
    c.session.sendVcardQuery("bob@example.test");
    c.feed("<iq type='result' id='vcard_42' from='bob@example.test'><vCard xmlns='vcard-temp'/></iq>");
    // The sender differs from the account and is accepted, so the roster rule is not applied to
    // vCards. It counts as unknown because no roster was loaded.
    EXPECT_EQ((std::vector<std::string>{"bob@example.test unknown"}), c.seen.vcards);
}

TEST(XmppStanzas, PlainCredentials) {
    // One character each: u@d NUL u NUL p, seven octets.
    EXPECT_EQ("dUBkAHUAcA==", xmpp_plain_credentials("u", "d", "p"));
    // The parts are the bare JID with 18 octets, the user with 5 and the password with 6. Two NUL
    // separators make 31, which leaves one octet over after ten groups of three, hence the two
    // padding signs.
    EXPECT_EQ("YWxpY2VAZXhhbXBsZS50ZXN0AGFsaWNlAHMzY3JldA==",
              xmpp_plain_credentials("alice", "example.test", "s3cret"));
    EXPECT_EQ(XMPP_SASL_PLAIN, xmpp_sasl_mechanism("PLAIN"));
    EXPECT_EQ(XMPP_SASL_GSSAPI, xmpp_sasl_mechanism("GSSAPI"));
    // A mechanism without a value of its own falls back to this one instead of failing.
    EXPECT_EQ(XMPP_SASL_OTHER, xmpp_sasl_mechanism("SCRAM-SHA-1"));
    // Cut at the first slash, since a resource may contain slashes itself.
    EXPECT_EQ("a@b", xmpp_bare_jid("a@b/c/d"));
}

TEST(XmppStanzas, ConnectTarget) {
    struct Case {
        // The four inputs in the order the function takes them, followed by the expected results.
        const char *server, *jid, *user, *domain;
        const char *host, *fullJid;
        bool literal;
    };
    // A given server decides the host, otherwise the domain of the JID does, and failing that the
    // configured domain. A JID without an at sign is replaced by user and domain. With neither JID
    // nor user the full JID stays empty, even when a domain is known. IPv4 and IPv6 addresses are
    // flagged as literal.
    const Case cases[] = {
        {"192.0.2.7", "", "alice", "example.test", "192.0.2.7", "alice@example.test", true},
        {"2001:db8::1", "a@b", "alice", "example.test", "2001:db8::1", "a@b", true},
        {"", "alice@chat.example.test", "alice", "example.test", "chat.example.test", "alice@chat.example.test", false},
        {"", "alice", "alice", "example.test", "example.test", "alice@example.test", false},
        {"xmpp.example.test", "", "", "example.test", "xmpp.example.test", "", false},
        {"", "", "", "", "", "", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.server) + "|" + k.jid);
        XmppConnectTarget t = xmpp_connect_target(k.server, k.jid, k.user, k.domain);
        EXPECT_EQ(k.host, t.host);
        EXPECT_EQ(k.fullJid, t.fullJid);
        EXPECT_EQ(k.literal, t.literal);
    }
}

TEST(XmppStanzas, StreamStartAndEnd) {
    RecordingPort port;
    XmppSession session(port);
    XmppStreamReader* r =
        xmpp_stream_reader_new(xmpp_client_stream_start_cb, xmpp_client_stream_end_cb, xmpp_client_stanza_cb, &session);
    session.user = "alice";
    session.boundJid = "alice@example.test/x";
    // Moved away from its starting value so that the restart at 42 can be seen below.
    session.idCounter = 50;
    session.pendingIds.push_back("roster_49");
    ASSERT_TRUE(xmpp_stream_reader_feed(r, kServerOpen, 0));
    EXPECT_EQ("s1", session.streamId);
    // The server closes its stream: texts go, ids restart, pending ids stay.
    ASSERT_TRUE(xmpp_stream_reader_feed(r, "</stream:stream>", 0));
    EXPECT_TRUE(session.streamId.empty());
    EXPECT_TRUE(session.boundJid.empty());
    // The account texts are cleared with the stream data, so they have to be set again before the
    // next sign-in.
    EXPECT_TRUE(session.user.empty());
    EXPECT_EQ(42u, session.idCounter);
    EXPECT_EQ(1u, session.pendingIds.size());
    // Freed by hand as there is no Client here. The session is still alive at this point, which
    // the reader's user data relies on.
    xmpp_stream_reader_free(r);
}

}  // namespace
