// Parameter groups and their checks, SIP URLs: decoding, encoding, equality.
#include <gtest/gtest.h>

#include <string>

#include "SipTestUtil.h"
#include "sipint.h"
#include "sipmsg/sipurl.h"

namespace {

using siptest::LexerOn;
using siptest::Pool;

// Texts are run through the parameter group decoder, the auth parameter codec and the SIP URL
// codec, and the verdicts, error texts and decoded fields are compared with tables. LexerOn holds
// the text and the error of one decode, while the pool takes what was decoded. A set or URL
// belongs to the pool it was decoded into, so the two are passed together to the calls that look
// up, compare, copy or encode it.
struct GroupCase {
    const SipParamGroup* group;
    std::string text;
    bool ok;
    std::string error;
};

// The group decides which values a name may carry. For q, 1.000 passes, while 0.5555 fails with
// its fourth decimal and 1.1 fails for lying above 1. Some errors quote the value in parentheses
// and others don't, so the texts are compared whole.
TEST(SipParams, GroupChecksAndTheirTexts)
{
    const GroupCase cases[] = {
        {&sipParamGroup_uri, ";transport=TLS", true, ""},
        {&sipParamGroup_uri, ";transport=ws", true, ""},
        {&sipParamGroup_uri, ";transport=a/b", false, "Parameter \"transport\" had illegal value"},
        {&sipParamGroup_uri, ";lr", true, ""},
        {&sipParamGroup_uri, ";ttl=abc", false, "Parameter \"ttl\" had illegal value"},
        {&sipParamGroup_uri, ";maddr=-bad", false, "Parameter \"maddr\" had illegal value(-bad)"},
        {&sipParamGroup_uri, ";=x", false, "Parameter ID contained illegal characters"},
        {&sipParamGroup_uri, ";a=\"q\"", false, "Parameter URI value contained illegal characters"},
        {&sipParamGroup_via, ";hidden=1", false, "Parameter \"hidden\" should have no value"},
        {&sipParamGroup_via, ";received=2001:db8::1;branch=z9hG4bK1", true, ""},
        {&sipParamGroup_via, " ; branch = z9hG4bK1 ", true, ""},
        {&sipParamGroup_from, ";tag", false, "Parameter \"tag\" requires value"},
        {&sipParamGroup_contact, ";q=0.5", true, ""},
        {&sipParamGroup_contact, ";q=1.000", true, ""},
        {&sipParamGroup_contact, ";q=0.5555", false, "Parameter \"q\" had illegal value(0.5555)"},
        {&sipParamGroup_contact, ";q=1.1", false, "Parameter \"q\" had illegal value(1.1)"},
        {&sipParamGroup_contact, ";expires=3600", true, ""},
        {&sipParamGroup_contact, ";expires=\"Sun, 06 Nov 1994 08:49:37 GMT\"", true, ""},
        {&sipParamGroup_contact, ";expires=abc", false, "Parameter \"expires\" had illegal value(abc)"},
        {&sipParamGroup_contact, ";pub-gruu=\"sip:a@b;gr=x\"", true, ""},
        {&sipParamGroup_contact, ";pub-gruu=sip", false, "Parameter \"pub-gruu\" had illegal value(sip)"},
        {&sipParamGroup_subscriptionState, ";reason=timeout", true, ""},
        {&sipParamGroup_subscriptionState, ";reason=\"x", false, "Parameter value contained illegal characters"},
        {&sipParamGroup_replaces, ";early-only", true, ""},
        {&sipParamGroup_reason, ";cause=x1", false, "Parameter \"cause\" had illegal value"},
    };
    for (const auto& c : cases) {
        Pool p;
        LexerOn l(c.text);
        SipParamSet set;
        // SipParams_decode is given a cleared set; the clear must come before it.
        SipParams_clear(&set);
        EXPECT_EQ(SipParams_decode(&set, &l.lex, &p.pool, c.group), c.ok) << c.text;
        // The error column is read for refused rows only.
        if (!c.ok) {
            EXPECT_EQ(l.error(), c.error) << c.text;
        }
    }
}

TEST(SipParams, TableLimitAndRemovalKeepOrder)
{
    Pool p;
    std::string text;
    // The loop runs once past the limit, from p0 to p followed by SIP_MAX_PARAMS, so exactly one
    // parameter is too many.
    for (int i = 0; i < SIP_MAX_PARAMS + 1; ++i) text += ";p" + std::to_string(i);
    LexerOn l(text);
    SipParamSet set;
    SipParams_clear(&set);
    EXPECT_FALSE(SipParams_decode(&set, &l.lex, &p.pool, &sipParamGroup_uri));
    EXPECT_EQ(l.error(), "Too many params\n");
    // The refused decode also leaves the pool flagged as overflowed, so a caller that looks only
    // at the pool still learns of the loss. The parameters read up to the limit stay in the set.
    EXPECT_TRUE(StrPool_overflowed(&p.pool));
    EXPECT_EQ(SipParams_count(&set), uint32_t(SIP_MAX_PARAMS));

    Pool q;
    SipParamSet s2;
    SipParams_clear(&s2);
    // Adding doesn't merge names: method and METHOD become two entries. The removal ignores case
    // and takes both, leaving a, b and c in their old order.
    for (const char* n : {"a", "method", "b", "METHOD", "c"}) SipParams_add(&s2, n, "1", &q.pool);
    SipParams_remove(&s2, &q.pool, "method", SIP_PARAM_MODE_URI);
    std::string names;
    int i = 0;
    // SipParams_next moves i forward and ends with null, so i must start at 0 for a full walk.
    for (const SipParam* e; (e = SipParams_next(&s2, &q.pool, &i));) names += SipPool_text(&q.pool, e->name);
    EXPECT_EQ(names, "abc");
}

TEST(SipParams, AuthParamsRoundTrip)
{
    Pool p;
    LexerOn l("username=\"bob\", realm=\"atlanta.com\",nonce=\"ea9c\", uri=\"sip:a@b\", response=\"42ce\", "
              "algorithm=MD5\r\n");
    SipParamSet set;
    // No SipParams_clear comes before this call, so the count of 6 below relies on
    // SipAuthParams_decode starting the set itself.
    ASSERT_TRUE(SipAuthParams_decode(&set, &l.lex, &p.pool)) << l.error();
    EXPECT_EQ(SipParams_count(&set), 6u);
    // The lookup ignores the case of the name, and the stored value keeps its quotes, which lets
    // the encoder write quoted and bare values back as they came.
    EXPECT_STREQ(SipParams_getValue(&set, &p.pool, "REALM", SIP_PARAM_MODE_HEADER), "\"atlanta.com\"");
    char buf[512];
    StrBuf sb;
    StrBuf_init(&sb, buf, sizeof buf);
    SipAuthParams_encode(&set, &sb, &p.pool);
    // The encoder puts a comma and one space between parameters whatever the input had: realm and
    // nonce were separated by a bare comma.
    EXPECT_EQ(std::string(buf, sb.length), "username=\"bob\", realm=\"atlanta.com\", nonce=\"ea9c\", "
                                           "uri=\"sip:a@b\", response=\"42ce\", algorithm=MD5");
    // Each row stops one step later than the row before: no name at all, a name without the equals
    // sign, then an equals sign without a value.
    const struct {
        std::string text;
        std::string error;
    } bad[] = {
        {"", "Missing challenge / auth-type in digest authentication header"},
        {"realm", "Missing = after auth param name in auth params"},
        {"realm=", "Missing token or quoted string for auth parameter in auth params"},
    };
    for (const auto& b : bad) {
        LexerOn lb(b.text);
        EXPECT_FALSE(SipAuthParams_decode(&set, &lb.lex, &p.pool));
        EXPECT_EQ(lb.error(), b.error);
    }
}

TEST(SipUrl, DecodeFieldsAndEncodeBack)
{
    Pool p;
    SipUrl url;
    const char* text = "sip:alice:secret@host:5060;transport=tcp?Subject=x&Priority=urgent";
    ASSERT_TRUE(SipUrl_decodeFromString(&url, text, &p.pool, true));
    EXPECT_FALSE(url.bSecure);
    EXPECT_STREQ(url.user, "alice");
    EXPECT_STREQ(url.password, "secret");
    EXPECT_STREQ(url.host, "host");
    EXPECT_EQ(url.port, 5060);
    EXPECT_EQ(SipParams_count(&url.params), 1u);
    EXPECT_EQ(SipUrlHeaders_count(&url.headers), 2u);
    // The transport comes from the transport parameter here, not from the scheme.
    EXPECT_EQ(SipUrl_getTransport(&url, &p.pool), SIP_TRANSPORT_TCP);
    char buf[256];
    ASSERT_GT(SipUrl_encodeToString(&url, buf, sizeof buf, &p.pool), 0);
    // Only the first strlen(text) bytes are compared, so what follows them in buf plays no part.
    EXPECT_EQ(std::string(buf, strlen(text)), text);
    // Ten bytes can't hold the URL, and that gives a negative result, not the length of a cut
    // text.
    EXPECT_LT(SipUrl_encodeToString(&url, buf, 10, &p.pool), 0);
}

TEST(SipUrl, DecodeTable)
{
    // A port of -1 means that the URL named none. An empty user before the @ is accepted, but an
    // empty host is not, and an IPv6 host keeps its brackets.
    const struct {
        std::string text;
        bool requireScheme;
        bool ok;
        std::string user, host, error;
        int port;
    } cases[] = {
        {"sip:host", true, true, "", "host", "", -1},
        {"sip:@host", true, true, "", "host", "", -1},
        {"sips:[2001:db8::1]:5061", true, true, "", "[2001:db8::1]", "", 5061},
        {"sip:+1-555@10.0.0.1;user=phone", true, true, "+1-555", "10.0.0.1", "", -1},
        {"alice@example.com", false, true, "alice", "example.com", "", -1},
        {"tel:123", true, false, "", "", "Unknown SIP URL prefix", -1},
        {"sip:host:abc", true, false, "", "", "Bad port in URL", -1},
        {"sip:host?X", true, false, "", "", "Illegal chars in URL header value", -1},
        {"sip:host?=x", true, false, "", "", "Illegal chars in URL header ID", -1},
        {"sip:", true, false, "", "", "No valid host in URL", -1},
        {"sip:a@", true, false, "", "", "No valid host in URL", -1},
    };
    for (const auto& c : cases) {
        Pool p;
        LexerOn l(c.text);
        SipUrl url;
        bool ok;
        // Rows with a scheme go through the lexer, which makes the error text available in l. The
        // row without one needs the string call, whose last argument lets the scheme be absent.
        if (c.requireScheme) {
            ok = SipUrl_decode(&url, &l.lex, &p.pool);
        } else {
            ok = SipUrl_decodeFromString(&url, c.text.c_str(), &p.pool, false);
        }
        // A wrong verdict ends the test here, because the fields read below count only after a
        // successful decode.
        ASSERT_EQ(ok, c.ok) << c.text << " " << l.error();
        if (!ok) {
            // l has an error only if the lexer path ran, so a refused row must have requireScheme
            // set.
            EXPECT_EQ(l.error(), c.error) << c.text;
            continue;
        }
        // A null user and an empty one are taken as the same.
        EXPECT_EQ(url.user ? url.user : "", c.user) << c.text;
        EXPECT_STREQ(url.host, c.host.c_str()) << c.text;
        EXPECT_EQ(url.port, c.port) << c.text;
    }
}

TEST(SipUrl, TooManyUrlHeadersFail)
{
    Pool p;
    std::string text = "sip:h?";
    // The bound is inclusive, so the text holds one header more than allowed: h0=1, then &h1=1 and
    // so on. The whole decode fails; the surplus header is not just dropped.
    for (int i = 0; i <= SIP_MAX_URL_HEADERS; ++i) text += (i ? "&h" : "h") + std::to_string(i) + "=1";
    LexerOn l(text);
    SipUrl url;
    EXPECT_FALSE(SipUrl_decode(&url, &l.lex, &p.pool));
    EXPECT_EQ(l.error(), "To many headers in URL");
}

TEST(SipUrl, EqualityRules)
{
    // An unknown parameter on one side only is ignored, but user and maddr count even then. An
    // escaped letter equals the plain one (%61 and a), while %3B differs from a bare semicolon. A
    // port of 5060 differs from no port.
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"sip:a@host;transport=tcp", "sip:a@HOST;Transport=TCP", true},
        {"sip:a@host", "sip:A@host", false},
        {"sip:a@host;foo=1", "sip:a@host", true},
        {"sip:a@host;user=phone", "sip:a@host", false},
        {"sip:a@host;maddr=1.2.3.4", "sip:a@host", false},
        {"sips:a@host", "sip:a@host", false},
        {"sip:%61@host", "sip:a@host", true},
        {"sip:a%3Bb@host", "sip:a;b@host", false},
        {"sip:a@host:5060", "sip:a@host", false},
        {"sip:a@host?Subject=x", "sip:a@host?subject=x", true},
        {"sip:a@host?Subject=x", "sip:a@host", false},
        {"sip:a:pw@host", "sip:a:PW@host", false},
        {"sip:a@host;foo=1;foo=2", "sip:a@host;foo=1;foo=2", true},
        {"sip:a@host;foo=1;foo=1", "sip:a@host;foo=1;foo=2", false},
    };
    for (const auto& c : cases) {
        Pool pa, pb;
        SipUrl a, b;
        ASSERT_TRUE(SipUrl_decodeFromString(&a, c.a, &pa.pool, true)) << c.a;
        ASSERT_TRUE(SipUrl_decodeFromString(&b, c.b, &pb.pool, true)) << c.b;
        EXPECT_EQ(SipUrl_equal(&a, &pa.pool, &b, &pb.pool), c.equal) << c.a << " vs " << c.b;
        // Both orders are tried because a one-way search can miss a difference. With foo=1;foo=1
        // against foo=1;foo=2, each foo of the first finds a partner in the second, and only the
        // way back shows foo=2 without one.
        EXPECT_EQ(SipUrl_equal(&b, &pb.pool, &a, &pa.pool), c.equal) << c.b << " vs " << c.a;
    }
}

TEST(SipUrl, CopyRebuildsSetsInTheOtherPool)
{
    Pool pa, pb;
    SipUrl a, b;
    ASSERT_TRUE(SipUrl_decodeFromString(&a, "sips:u@h;lr;maddr=x.org?A=1", &pa.pool, true));
    SipUrl_init(&b);
    SipUrl_copy(&b, &pb.pool, &a, &pa.pool);
    // If b still pointed into the source pool, its encoding would show the letter Z in place of
    // the texts.
    memset(pa.buf + pa.pool.reserved, 'Z', pa.pool.used - pa.pool.reserved);  // the source texts are gone
    char buf[128];
    ASSERT_GT(SipUrl_encodeToString(&b, buf, sizeof buf, &pb.pool), 0);
    EXPECT_STREQ(buf, "sips:u@h;lr;maddr=x.org?A=1");
    // No transport parameter is present, so TLS follows from the sips scheme.
    EXPECT_EQ(SipUrl_getTransport(&b, &pb.pool), SIP_TRANSPORT_TLS);
}

}  // namespace
