// Header grammars: what each decoder stores, its error texts, and what the
// encoder writes back.
#include <gtest/gtest.h>

#include <string>

#include "SipTestUtil.h"

namespace {

using siptest::encodeValue;
using siptest::headerLine;
using siptest::newMsg;

// One row is one header line fed to a fresh message. The result code decides how the last field is
// read: 2 means the line was stored and the field is the value written back, while 1 or 3 means it
// was refused and the field is the error text. In this table 3 is the refusal code for the CSeq,
// Call-ID, Via and From rows, and 1 is the code for the other headers.
struct HeaderCase {
    // A std::string and not a char pointer, because some rows hold a NUL byte. Those rows pass an
    // explicit length: the From row with the quoted NUL is 23 bytes long, and a plain literal
    // would end at the tenth, just before the NUL.
    std::string line;
    // The header expected in the record, whatever spelling the line uses: "i: abc" must land under
    // SIPHDR_CALL_ID. The same id is used to show that a refused line left nothing behind.
    int id;
    int result;
    std::string encodedOrError;  // the value written back (stored), or the stored error
};

// Drives the decoder and the encoder with one table. A stored value is compared in its written
// form, so a row can show normalising as well as a plain round trip: ".5" comes back as "0.5",
// "FALSE" as "false", and a bare To address gains angle brackets.
TEST(SipHeaders, GrammarsTextsAndEncodings)
{
    // Points to keep when adding rows: error texts start with the full header name even for a
    // compact letter ("l: x" gives "(Content-Length) ..."), and a comma list is checked by its
    // first entry, so "INVITE, ACK, BYE" expects "INVITE". The literal is split after \x19 because
    // a hex escape takes every hex digit that follows, and the B would become part of it.
    const HeaderCase cases[] = {
        {"CSeq: 4711 INVITE", SIPHDR_CSEQ, 2, "4711 INVITE"},
        {"CSeq: x INVITE", SIPHDR_CSEQ, 3, "(CSeq) Invalid CSeq sequence number"},
        {"CSeq: 1INVITE", SIPHDR_CSEQ, 3, "(CSeq) Missing LWS in CSeq"},
        {"CSeq: 1 ", SIPHDR_CSEQ, 3, "(CSeq) Invalid CSeq method"},
        {"Call-ID: a84b4c76e66710@pc33.atlanta.com", SIPHDR_CALL_ID, 2, "a84b4c76e66710@pc33.atlanta.com"},
        {"i: abc", SIPHDR_CALL_ID, 2, "abc"},
        {"Call-ID: @x", SIPHDR_CALL_ID, 3, "(Call-ID) Invalid initial part of Call-ID"},
        {"Call-ID: a@", SIPHDR_CALL_ID, 3, "(Call-ID) Invalid token after @ in Call-ID"},
        {"Via: SIP/2.0/UDP pc33.atlanta.com:5066;branch=z9hG4bK776asdhds;rport", SIPHDR_VIA, 2,
         "SIP/2.0/UDP pc33.atlanta.com:5066;branch=z9hG4bK776asdhds;rport"},
        {"v: SIP/2.0/TCP [2001:db8::9];received=2001:db8::1", SIPHDR_VIA, 2,
         "SIP/2.0/TCP [2001:db8::9];received=2001:db8::1"},
        {"Via: SIP/2.0 UDP h", SIPHDR_VIA, 3, "(Via) Missing / in Via protocol"},
        {"Via: SIP/2.0/UDPh", SIPHDR_VIA, 3, "(Via) Missing LWS between protocol and sent-by in Via"},
        {"Via: SIP/2.0/UDP h:x", SIPHDR_VIA, 3, "(Via) Invalid Via port"},
        {"Via: SIP/2.0/UDP h:4294967295", SIPHDR_VIA, 3, "(Via) Invalid Via port"},
        {"Via: SIP/2.0/UDP h;hidden=1", SIPHDR_VIA, 3, "(Via) Parameter \"hidden\" should have no value"},
        {"From: \"A \\\"B\\\" C\" <sip:a@b>;tag=1", SIPHDR_FROM, 2, "\"A \\\"B\\\" C\" <sip:a@b>;tag=1"},
        {"From: Front Desk <sip:b>", SIPHDR_FROM, 2, "\"Front Desk\" <sip:b>"},
        // A control character may stand in a display name only as a quoted pair, and is written back as one.
        {"From: \"A \\\x19" "B\" <sip:a@b>", SIPHDR_FROM, 2, "\"A \\\x19" "B\" <sip:a@b>"},
        // ... but not a NUL, which a stored text cannot hold: the quoted string is refused.
        {std::string("From: \"A \\\0B\" <sip:a@b>", 23), SIPHDR_FROM, 3, "(From) Rubbish in Name-Addr"},
        {std::string("WWW-Authenticate: Digest realm=\"a\", opaque=\"x\\\0y\"", 49), SIPHDR_WWW_AUTHENTICATE, 1,
         "(WWW-Authenticate) Missing token or quoted string for auth parameter in auth params"},
        {"From: Front sip:b", SIPHDR_FROM, 3, "(From) Rubbish display-name"},
        {"From: <sip:b", SIPHDR_FROM, 3, "(From) Missing > after URL"},
        {"From: \"x\" sip:b", SIPHDR_FROM, 3, "(From) Missing < after quoted-string"},
        {"From: ;tag=1", SIPHDR_FROM, 3, "(From) Rubbish in Name-Addr"},
        {"From: <sip:b>;tag", SIPHDR_FROM, 3, "(From) Parameter \"tag\" requires value"},
        {"To: sip:b;tag=1", SIPHDR_TO, 2, "<sip:b>;tag=1"},
        {"To: <sip:b;tag=1>", SIPHDR_TO, 2, "<sip:b;tag=1>"},
        {"t: Bob <sips:bob@biloxi.example.com>", SIPHDR_TO, 2, "\"Bob\" <sips:bob@biloxi.example.com>"},
        {"Subject: Project X  review", SIPHDR_SUBJECT, 2, "Project X  review"},
        {"Subject:", SIPHDR_SUBJECT, 2, ""},
        {"Subject:\r\n \r\n\tfolded twice", SIPHDR_SUBJECT, 2, "folded twice"},
        {"Subject: \x01", SIPHDR_SUBJECT, 1, "(Subject) Invalid text in Subject"},
        {"Content-Length: 42", SIPHDR_CONTENT_LENGTH, 2, "42"},
        {"l: x", SIPHDR_CONTENT_LENGTH, 1, "(Content-Length) Invalid Content-Length size"},
        {"Content-Type: application/sdp", SIPHDR_CONTENT_TYPE, 2, "application/sdp"},
        {"c: application/x-foo;charset=utf-8", SIPHDR_CONTENT_TYPE, 2, "application/x-foo;charset=utf-8"},
        {"Content-Type: X-a/b", SIPHDR_CONTENT_TYPE, 2, "X-a/b"},
        {"Content-Type: X-/b", SIPHDR_CONTENT_TYPE, 1, "(Content-Type) Bad extension"},
        {"Content-Type: text", SIPHDR_CONTENT_TYPE, 1, "(Content-Type) Missing / in content-type"},
        {"Contact: *", SIPHDR_CONTACT, 2, "*"},
        {"m: <sip:a@10.0.0.1:5060;transport=tcp>;expires=3600;+sip.instance=\"<urn:uuid:1>\"", SIPHDR_CONTACT, 2,
         "<sip:a@10.0.0.1:5060;transport=tcp>;expires=3600;+sip.instance=\"<urn:uuid:1>\""},
        {"Contact: <sip:a@b>;q=2", SIPHDR_CONTACT, 1, "(Contact) Parameter \"q\" had illegal value(2)"},
        {"Refer-Sub: FALSE", SIPHDR_REFER_SUB, 2, "false"},
        {"Refer-Sub: maybe", SIPHDR_REFER_SUB, 1, "(Refer-Sub) Invalid Refer-Sub"},
        {"Referred-By: <sip:r@h>;cid=1;ms-identity=xyz;MS-IDENTITY-ALG=a", SIPHDR_REFERRED_BY, 2, "<sip:r@h>;cid=1"},
        {"Max-Forwards: 70", SIPHDR_MAX_FORWARDS, 2, "70"},
        {"Max-Forwards: 256", SIPHDR_MAX_FORWARDS, 1, "(Max-Forwards) Hops value too large: 256"},
        {"Max-Forwards: -1", SIPHDR_MAX_FORWARDS, 1, "(Max-Forwards) Invalid characters in Max-Forwards hops"},
        {"Timestamp: 1.05 0.5", SIPHDR_TIMESTAMP, 2, "1.05 0.5"},
        {"Timestamp: .5", SIPHDR_TIMESTAMP, 2, "0.5"},
        {"Timestamp: x", SIPHDR_TIMESTAMP, 1, "(Timestamp) Failed to decode stamp"},
        {"Timestamp: 1 .5", SIPHDR_TIMESTAMP, 1, "(Timestamp) Failed to decode delay"},
        {"Record-Route: <sip:p1.example.com;lr>", SIPHDR_RECORD_ROUTE, 2, "<sip:p1.example.com;lr>"},
        {"Allow: INVITE, ACK, BYE", SIPHDR_ALLOW, 2, "INVITE"},
        {"Allow: <x>", SIPHDR_ALLOW, 1, "(Allow) Invalid Allow method"},
        {"Server: Vendor/1.0 (Linux)", SIPHDR_SERVER, 2, "Vendor/1.0 (Linux)"},
        {std::string("Server: \0 x", 11), SIPHDR_SERVER, 1, "(Server) Undefined Lexer Error."},
        {"User-Agent:", SIPHDR_USER_AGENT, 1, "(User-Agent) Undefined Lexer Error."},
        {"Expires: 3600", SIPHDR_EXPIRES, 2, "3600"},
        {"Expires: never", SIPHDR_EXPIRES, 1, "(Expires) No delta-seconds in expires"},
        {"Retry-After: x", SIPHDR_RETRY_AFTER, 1, "(Retry-After) No delta-seconds in retry-after"},
        {"Min-SE: x", SIPHDR_MIN_SE, 1, "(Min-SE) No delta-seconds in Min-SE"},
        {"Date: Sat, 13 Nov 2010 23:29:00 GMT", SIPHDR_DATE, 2, "Sat, 13 Nov 2010 23:29:00 GMT"},
        {"Date: Sat, 13 Nov 2010 23:29:00 UTC", SIPHDR_DATE, 1, "(Date) Invalid GMT string"},
        {"WWW-Authenticate: Digest realm=\"a.com\", nonce=\"84a4\", qop=\"auth\"", SIPHDR_WWW_AUTHENTICATE, 2,
         "Digest realm=\"a.com\", nonce=\"84a4\", qop=\"auth\""},
        {"Authorization: \"x\"", SIPHDR_AUTHORIZATION, 1,
         "(Authorization) Missing challenge / auth-type in Authenticate"},
        {"Supported: replaces, 100rel", SIPHDR_SUPPORTED, 2, "replaces"},
        {"k:", SIPHDR_SUPPORTED, 2, ""},
        {"Require: <", SIPHDR_REQUIRE, 1, "(Require) Invalid Require option"},
        {"Error-Info: <sip:x>", SIPHDR_ERROR_INFO, 2, "<sip:x>"},
        {"RSeq: 988789", SIPHDR_RSEQ, 2, "988789"},
        {"RAck: 776656 1 INVITE", SIPHDR_RACK, 2, "776656 1 INVITE"},
        {"RAck: 1 x INVITE", SIPHDR_RACK, 1, "(RAck) Invalid RAck 2nd number\n"},
        {"RAck: 1 2", SIPHDR_RACK, 1, "(RAck) Missing LWS in Rack"},
        {"Call-Info: <sip:x/y> ;purpose=icon", SIPHDR_CALL_INFO, 2, "<sip:x/y>;purpose=icon"},
        {"Call-Info: <http://wwww.example.com/alice/photo.jpg>;purpose=icon", SIPHDR_CALL_INFO, 2,
         "<http://wwww.example.com/alice/photo.jpg>;purpose=icon"},
        {"Call-Info: <sip:x/y?a=b>", SIPHDR_CALL_INFO, 1, "(Call-Info) Undefined Lexer Error."},
        {"Event: presence;id=1", SIPHDR_EVENT, 2, "presence;id=1"},
        {"o: <x>", SIPHDR_EVENT, 1, "(Event) Invalid Event method"},
        {"Replaces: 425928@bobster.example.org;to-tag=7743;from-tag=6472", SIPHDR_REPLACES, 2,
         "425928@bobster.example.org;to-tag=7743;from-tag=6472"},
        {"Replaces: ;to-tag=1", SIPHDR_REPLACES, 1, "(Replaces) Invalid initial part of Call-ID in replaces"},
        {"Session-Expires: 1800;refresher=uac", SIPHDR_SESSION_EXPIRES, 2, "1800;refresher=uac"},
        {"x: 90", SIPHDR_SESSION_EXPIRES, 2, "90"},
        {"Session-Expires: 1800;refresher", SIPHDR_SESSION_EXPIRES, 1,
         "(Session-Expires) Missing = in Session-Expires refresher parameter"},
        {"Session-Expires: x", SIPHDR_SESSION_EXPIRES, 1, "(Session-Expires) No delta-seconds in Session-Expires"},
        {"Accept: application/sdp;q=0.5, text/plain", SIPHDR_ACCEPT, 2, "application/sdp"},
        {"Accept: application", SIPHDR_ACCEPT, 1, "(Accept) Missing / in Accept"},
        {"Subscription-State: active;expires=600", SIPHDR_SUBSCRIPTION_STATE, 2, "active;expires=600"},
        {"Warning: 399 host:5060 \"Incompatible \\\"x\\\" format\"", SIPHDR_WARNING, 2,
         "399 host:5060 \"Incompatible \\\"x\\\" format\""},
        {"Warning: 1000 host \"x\"", SIPHDR_WARNING, 1, "(Warning) warn-code is more than 3DIGIT"},
        {"Warning: 399 host x", SIPHDR_WARNING, 1, "(Warning) Invalid quoted-string for warn-text in Warning"},
        {"Warning: 399 host", SIPHDR_WARNING, 1, "(Warning) Missing LWS between warn-agent and warn-text in Warning"},
        {"Reason: Q.850;cause=16;text=\"Terminated\"", SIPHDR_REASON, 2, "Q.850;cause=16;text=\"Terminated\""},
        {"Reason: SIP;cause=x", SIPHDR_REASON, 1, "(Reason) Parameter \"cause\" had illegal value"},
        {"P-Asserted-Identity: \"Cullen\" <sip:fluffy@cisco.com>", SIPHDR_P_ASSERTED_IDENTITY, 2,
         "\"Cullen\" <sip:fluffy@cisco.com>"},
        {"Norvel-Instance: abc-1", SIPHDR_NORVEL_INSTANCE, 2, "abc-1"},
        {"Min-Expires: 60", SIPHDR_MIN_EXPIRES, 2, "60"},
        {"Flow-Timer: 120", SIPHDR_FLOW_TIMER, 2, "120"},
        {"ms-keep-alive: UAS;hop-hop=yes", SIPHDR_MS_KEEP_ALIVE, 2, "UAS;hop-hop=yes"},
    };
    for (const auto& c : cases) {
        // A new message for each row keeps the rows independent. With a shared one, the second
        // From or To row would be refused as a duplicate, and the slot count checked below would
        // include earlier rows.
        auto msg = newMsg();
        std::string error;
        int r = headerLine(msg.get(), c.line, &error);
        // The error text is streamed into the failure output, so a row that is refused
        // unexpectedly also shows the decoder's reason.
        EXPECT_EQ(r, c.result) << c.line << " -> " << error;
        if (r == 2) {
            EXPECT_EQ(encodeValue(msg.get(), c.id), c.encodedOrError) << c.line;
        } else {
            EXPECT_EQ(error, c.encodedOrError) << c.line;
        }
        // A refused header must not look present, or later code would read a half-decoded entry.
        if (r != 2) {
            EXPECT_FALSE(SipMsg_headerPresent(msg.get(), c.id)) << c.line;
        }
        if (r != 2) {
            // Zero is the right count because the message started empty and got one line. A slot
            // that was taken for the entry and not released would show here as 1.
            EXPECT_EQ(msg->iNoSlots, 0u) << "the failed entry's slot is given back: " << c.line;
        }
        // Checked for refused rows too: a header with bad grammar is left out, but it does not
        // make the whole message invalid. Running out of record space is what does that.
        EXPECT_TRUE(SipMsg_isValid(msg.get())) << c.line;
    }
}

// Shows what the record holds behind the written form: the unescaped display name, and whether a
// parameter belongs to the URL or to the header.
TEST(SipHeaders, DisplayNamesAndBareAddresses)
{
    auto msg = newMsg();
    ASSERT_EQ(headerLine(msg.get(), "From: \"a\\\"b\" <sip:x@y>;tag=9"), 2);
    ASSERT_EQ(headerLine(msg.get(), "To: sip:b@h;tag=1"), 2);
    const SipHdrSlot* from = SipMsg_getHeader(msg.get(), SIPHDR_FROM);
    // The quoted pair is resolved when it is stored: the line has a\"b between its quotes, the
    // record has the three characters a"b. The encoder has to put the backslash back.
    EXPECT_STREQ(from->nameAddr.nameAddr.displayName, "a\"b");
    // Looked up as "TAG" although the line says "tag", so parameter names match without regard to
    // case. The lookup also takes the pool of the message that owns the parameters.
    EXPECT_STREQ(SipParams_getValue(&from->nameAddr.params, &msg->pool, "TAG", SIP_PARAM_MODE_HEADER), "9");
    const SipHdrSlot* to = SipMsg_getHeader(msg.get(), SIPHDR_TO);
    // Without angle brackets, what follows the semicolon belongs to the header. The URL therefore
    // has no parameters, and the tag is found in the header's list on the next check.
    EXPECT_EQ(SipParams_count(&to->nameAddr.nameAddr.url.params), 0u);
    EXPECT_STREQ(SipParams_getValue(&to->nameAddr.params, &msg->pool, "tag", SIP_PARAM_MODE_HEADER), "1");
    auto other = newMsg();
    ASSERT_EQ(headerLine(other.get(), "To: <sip:b@h;tag=1>"), 2);
    const SipHdrSlot* to2 = SipMsg_getHeader(other.get(), SIPHDR_TO);
    // The same text inside brackets goes the other way: tag=1 is now a URL parameter and the
    // header's own list is empty. Mixing up the two would lose or invent a dialog tag.
    EXPECT_EQ(SipParams_count(&to2->nameAddr.nameAddr.url.params), 1u);
    EXPECT_TRUE(SipParams_isEmpty(&to2->nameAddr.params));
}

// Pins down which differences matter when two Via or CSeq values are compared.
TEST(SipHeaders, ViaAndCSeqComparison)
{
    // The first row differs in transport (UDP against TCP) and in the case of protocol, host and
    // branch, and is still equal. Other differences count: a received parameter on one side, an
    // explicit port 5060 against none, and the case of an ordinary parameter value such as x=A
    // against x=a.
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } vias[] = {
        {"Via: SIP/2.0/UDP h;branch=Z9HG4BK1", "Via: sip/2.0/TCP H;branch=z9hG4bK1", true},
        {"Via: SIP/2.0/UDP h;branch=z9hG4bK1;received=1.2.3.4", "Via: SIP/2.0/UDP h;branch=z9hG4bK1", false},
        {"Via: SIP/2.0/UDP h:5060;branch=1", "Via: SIP/2.0/UDP h;branch=1", false},
        {"Via: SIP/2.0/UDP h;x=A", "Via: SIP/2.0/UDP h;x=a", false},
        // A repeated parameter: equal to itself and to its reordering, not to other values.
        {"Via: SIP/2.0/UDP h;x=1;x=2", "Via: SIP/2.0/UDP h;x=1;x=2", true},
        {"Via: SIP/2.0/UDP h;x=1;x=2", "Via: SIP/2.0/UDP h;x=2;x=1", true},
        {"Via: SIP/2.0/UDP h;x=1;x=1", "Via: SIP/2.0/UDP h;x=1;x=2", false},
    };
    // Each pair is compared in both directions because a one-way search can be fooled by repeats.
    // With x=1;x=1 against x=1;x=2, each parameter on the left finds a partner on the right, but
    // x=2 has none on the left.
    for (const auto& v : vias) {
        auto a = newMsg(), b = newMsg();
        ASSERT_EQ(headerLine(a.get(), v.a), 2);
        ASSERT_EQ(headerLine(b.get(), v.b), 2);
        // The left side is named by message and entry index, the right side by its record plus the
        // pool of its own message. Passing the wrong pool would look up the right side's texts in
        // another message.
        EXPECT_EQ(SipMsg_viaEqual(a.get(), 0, &SipMsg_getHeaderAt(b.get(), SIPHDR_VIA, 0)->via, &b->pool), v.equal)
            << v.a << " / " << v.b;
        EXPECT_EQ(SipMsg_viaEqual(b.get(), 0, &SipMsg_getHeaderAt(a.get(), SIPHDR_VIA, 0)->via, &a->pool), v.equal)
            << v.b << " / " << v.a;
    }
    auto a = newMsg(), b = newMsg(), c = newMsg();
    headerLine(a.get(), "CSeq: 1 INVITE");
    headerLine(b.get(), "CSeq: 1 INVITE");
    headerLine(c.get(), "CSeq: 1 invite");
    // Same number and same method, held in two different pools: the comparison must go by the text
    // and not by where it is stored.
    EXPECT_TRUE(SipMsg_cseqEqual(a.get(), &SipMsg_getHeader(b.get(), SIPHDR_CSEQ)->cseq, &b->pool));
    // The CSeq method is compared with regard to case, so "INVITE" and "invite" differ even though
    // the number is 1 in both.
    EXPECT_FALSE(SipMsg_cseqEqual(a.get(), &SipMsg_getHeader(c.get(), SIPHDR_CSEQ)->cseq, &c->pool));
}

}  // namespace

namespace {

// Tests the bracketed URI decoder on its own, without a header line around it.
TEST(SipHeaders, AngleUriEndsWithTheText)
{
    // The text may end inside the brackets (a line without its line end).
    for (const char* text : {"<sip:x", "<", "<sip:a@b"}) {
        siptest::Pool p;
        siptest::LexerOn l(text);
        char* uri = nullptr;
        // None of these texts has a closing bracket, so the decoder must report failure at the end
        // of the text and not read on in search of one.
        EXPECT_FALSE(SipHdr_decodeAngleUri(&l.lex, &p.pool, &uri)) << text;
    }
    siptest::Pool p;
    siptest::LexerOn l("<sip:a@b>");
    char* uri = nullptr;
    // An ASSERT, because the next line reads the pointer that is set on success. The result is the
    // text between the brackets, without the brackets themselves.
    ASSERT_TRUE(SipHdr_decodeAngleUri(&l.lex, &p.pool, &uri));
    EXPECT_STREQ(uri, "sip:a@b");
}

}  // namespace

namespace {

// A display name that is too long must be shortened in a way that still gives a well-formed
// header, with the address and tag after it intact.
TEST(SipHeaders, LongDisplayNameIsCutNeverDropped)
{
    // 300 characters with quotes to escape: too long for the display-name field once escaped.
    std::string name;
    // Each round adds three characters: a letter, a backslash and a quote. That makes 300 in the
    // line, which stand for 200 characters once the quoted pairs are resolved.
    for (int i = 0; i < 100; ++i) name += "a\\\"";
    auto msg = siptest::newMsg();
    ASSERT_EQ(siptest::headerLine(msg.get(), "From: \"" + name + "\" <sip:a@b>;tag=1"), 2);
    std::string written = siptest::encodeValue(msg.get(), SIPHDR_FROM);
    ASSERT_EQ(written.compare(0, 1, "\""), 0) << written;
    // Uncut, the closing quote would be at position 301: one opening quote and 300 escaped
    // characters come before it. A position under 290 proves the cut, and a missing tail fails as
    // well, because npos is the largest possible value.
    EXPECT_LT(written.find("\" <sip:a@b>;tag=1"), 290u);
    auto again = siptest::newMsg();
    // Decoding the shortened text again shows that the cut did not split a quoted pair. A lone
    // backslash left at the end would escape the closing quote, and the name would run on into the
    // address.
    ASSERT_EQ(siptest::headerLine(again.get(), "From: " + written), 2);
    // A second pass must change nothing: a name that was cut once fits, so it is not cut again.
    EXPECT_EQ(siptest::encodeValue(again.get(), SIPHDR_FROM), written);
}

}  // namespace
