/*
 * Checks the SIP helpers for identifiers, reasons, bodies, transfer progress, instance UUIDs and
 * route sets against fixed expectations. Most tests walk a table of cases or repeat a random
 * generator. The ones that need a message build its text by hand, parse it with siptext::parse and
 * pass the result to the helper under test. Buffer sizes and text lengths often sit at or past a
 * limit, so that cutting and termination show in the result. The tests share no state beyond the
 * file's small helper functions.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "SipMsgText.h"
#include "sip/siputil.h"

namespace {

// Accepts an empty string, so callers check the length separately. The casts matter because
// isxdigit and isupper are undefined for negative char values.
bool lowerHex(const std::string& s) {
    for (char c : s)
        if (!isxdigit(static_cast<unsigned char>(c)) || isupper(static_cast<unsigned char>(c))) return false;
    return true;
}

// Two hundred tags must all differ; the set drops duplicates, so its final size shows whether one
// repeated.
TEST(SipIdentifiers, TagsAreSixteenLowerHexDigitsAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        char tag[100];
        // Filling the buffer with a non-hex character makes the length check depend on the
        // terminator that SIP_generateTag writes itself.
        memset(tag, 'x', sizeof tag);
        SIP_generateTag(tag, sizeof tag);
        std::string t(tag);
        ASSERT_EQ(t.size(), 16u) << t;
        EXPECT_TRUE(lowerHex(t)) << t;
        EXPECT_NE(t, "0000000000000000");
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// A Call-ID is 16 hex digits, '@' and the address. A bare IPv6 address gains brackets and a
// bracketed one is not wrapped twice: "::1" and "[::1]" both give 16 + 6 = 22 characters.
TEST(SipIdentifiers, CallIdForms) {
    struct Case {
        const char* address;
        const char* suffix;
    } cases[] = {
        {"127.0.0.1", "@127.0.0.1"},
        {"::1", "@[::1]"},
        {"[::1]", "@[::1]"},
        {"fe80::1:2", "@[fe80::1:2]"},
    };
    for (const Case& c : cases) {
        char id[100];
        SIPUA_generateCallID(id, sizeof id, c.address);
        std::string s(id);
        // Asserted before the substr calls, because substr(16) throws when the string has fewer
        // than 16 characters.
        ASSERT_EQ(s.size(), 16 + strlen(c.suffix)) << s;
        EXPECT_TRUE(lowerHex(s.substr(0, 16))) << s;
        EXPECT_EQ(s.substr(16), c.suffix);
    }
    // A field just large enough keeps the whole address.
    char small[16 + 1 + 11 + 1];
    // The 29 bytes are used up exactly: 16 digits, '@', 11 address characters and the NUL.
    SIPUA_generateCallID(small, sizeof small, "10.20.30.40");
    EXPECT_EQ(std::string(small).substr(16), "@10.20.30.40");
}

// The number keeps its least significant word first, while the byte and text forms start with the
// most significant byte. So words[1] supplies 01 23 45 67 and words[0] the rest.
TEST(SipIdentifiers, BigNumberBytesAndPrintable) {
    KqBigNum n{};
    n.words[0] = 0x89abcdef;
    n.words[1] = 0x01234567;
    uint8_t out[8];
    KQBIGNUM_UINtoBytes(&n, out, 0, 64);
    const uint8_t want[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(memcmp(out, want, 8), 0);
    uint8_t text[17];
    n.words[0] = 0x89abcdef;
    // The result counts bytes, not digits: 64 bits are 8 bytes, written as 16 digits plus a NUL.
    // One byte less of room, as in the 16 below, gives 0.
    EXPECT_EQ(KQBIGNUM_UINtoPrintable(&n, text, 17, 64), 8);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "0123456789abcdef");
    EXPECT_EQ(KQBIGNUM_UINtoPrintable(&n, text, 16, 64), 0);

    // Random numbers keep only the bits asked for.
    for (int i = 0; i < 50; ++i) {
        KQBIGNUM_setRandom(&n, 40);
        // Forty bits fill words[0] and the low 8 bits of words[1], so everything above 0xff there
        // must be clear.
        EXPECT_EQ(n.words[1] & ~0xffu, 0u);
        EXPECT_EQ(n.words[2], 0u);
        EXPECT_TRUE(n.words[0] || n.words[1]);
    }
}

TEST(SipIdentifiers, HexEncodeBoundsAndRandom16) {
    const uint8_t bytes[] = {0x00, 0xff, 0x10};
    char buf[6];
    // Six bytes leave five for digits after the NUL. The encoder writes whole pairs, so it stops
    // at four digits instead of leaving half a byte.
    SIP_hexEncode(bytes, 3, buf, sizeof buf);
    EXPECT_STREQ(buf, "00ff");  // two whole bytes fit in five characters
    // buf still holds "00ff" here, so an empty result shows that the terminator is written even
    // for zero bytes.
    SIP_hexEncode(bytes, 0, buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    for (int i = 0; i < 100; ++i) {
        uint16_t v = SIP_random16();
        // Neither half of the 16-bit value may be 0 or 255, so both bytes are tested separately.
        EXPECT_NE(v >> 8, 0);
        EXPECT_NE(v >> 8, 255);
        EXPECT_NE(v & 0xff, 0);
        EXPECT_NE(v & 0xff, 255);
    }
    // A missing tag on either side counts as a match; two present tags must be equal.
    EXPECT_TRUE(SIP_tagMatch(nullptr, "a"));
    EXPECT_TRUE(SIP_tagMatch("a", nullptr));
    EXPECT_TRUE(SIP_tagMatch("abc", "abc"));
    EXPECT_FALSE(SIP_tagMatch("abc", "abd"));
}

TEST(SipReasonRecord, SetCutsLongTextsAndUnsetRoundTrip) {
    SipReason r;
    SipReason_init(&r);
    EXPECT_TRUE(SipReason_isUnset(&r));
    std::string longText(400, 'x');
    // The 400 characters are cut to 254, and the status is kept beside the shortened text.
    SipReason_set(&r, SIP_REASON_ERROR_RESPONSE, 486, longText.c_str());
    EXPECT_TRUE(SipReason_isSet(&r));
    EXPECT_EQ(r.status, 486);
    EXPECT_EQ(strlen(r.text), 254u);
    // A null text must empty the field, not leave the long text of the previous call in place.
    SipReason_set(&r, SIP_REASON_TIMEOUT, 408, nullptr);
    EXPECT_STREQ(r.text, "");
}

// The type is stored without its parameters. The boundary loses its quotes but keeps inner spaces,
// and its parameter name matches in either case. A message without a Content-Type gives empty
// texts and length 0.
TEST(SipBodyRecord, FromMessage) {
    struct Case {
        const char* contentType;
        std::string body;
        const char* wantType;
        const char* wantBoundary;
        size_t wantLength;
    } cases[] = {
        {"Content-Type: multipart/mixed;boundary=\"b1 x\"", "abc", "multipart/mixed", "b1 x", 3},
        {"Content-Type: multipart/mixed;BOUNDARY=plain", "abc", "multipart/mixed", "plain", 3},
        {"Content-Type: application/sdp", std::string(25000, 'v'), "application/sdp", "", 19999},
        {nullptr, "", "", "", 0},
    };
    for (const Case& c : cases) {
        std::string text =
            "MESSAGE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\n"
            "To: <sip:c@d>\r\nCall-ID: x\r\nCSeq: 1 MESSAGE\r\n";
        if (c.contentType) text += std::string(c.contentType) + "\r\n";
        text += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
        // For the 25000-byte body the header is rewritten: the last 9 characters before the body,
        // "25000" and two line ends, are replaced by "0" and two line ends. The message then
        // parses without a body.
        bool big = c.body.size() > 20000;
        // Beyond the framer's own limit the body is put in directly.
        auto m = siptext::parse(big ? text.substr(0, text.size() - c.body.size() - 9) + "0\r\n\r\n" : text);
        // m is tested here because the ASSERT on the parse result comes only afterwards.
        if (m && big) SipMsg_setContent(m.get(), c.body.data(), uint32_t(c.body.size()));
        ASSERT_TRUE(m) << text.substr(0, 200);
        std::unique_ptr<SipBody> b(new SipBody);
        SipBody_fromMsg(b.get(), m.get());
        EXPECT_STREQ(b->contentType, c.wantType);
        EXPECT_STREQ(b->boundary, c.wantBoundary);
        // wantLength applies when the message carries the full body. It is the stored length, so
        // 25000 bytes give 19999.
        if (m->iContentLength == c.body.size()) {
            EXPECT_EQ(size_t(b->length), c.wantLength);
            EXPECT_EQ(strlen(b->text), c.wantLength);
        }
    }
}

TEST(SipBodyRecord, SetAndCopyKeepAtMost19999) {
    std::unique_ptr<SipBody> a(new SipBody), b(new SipBody);
    std::string big(25000, 'q');
    // Length 0 makes SipBody_set measure the text itself; the result is then cut to 19999
    // characters.
    SipBody_set(a.get(), big.c_str(), 0, "text/plain", "bnd");
    EXPECT_EQ(a->length, 19999);
    EXPECT_EQ(strlen(a->text), 19999u);
    SipBody_copy(b.get(), a.get());
    EXPECT_EQ(b->length, 19999);
    EXPECT_STREQ(b->contentType, "text/plain");
    EXPECT_STREQ(b->boundary, "bnd");
    // A nonzero length takes just that many characters, "hel" from "hello". The null type must
    // clear the "text/plain" set earlier.
    SipBody_set(a.get(), "hello", 3, nullptr, nullptr);
    EXPECT_STREQ(a->text, "hel");
    EXPECT_STREQ(a->contentType, "");
}

// Status and end are judged separately. With an active subscription, 200 and 603 end the transfer
// while 100 and 180 do not; a terminated one ends it even with 180 or a text/plain body. The type
// may carry parameters but is compared case-sensitively, and a request line or garbage gives
// status 0. The first row expects a 488 under "active;expires=60" to report nothing.
TEST(SipReferNotify, SipfragProgress) {
    struct Case {
        const char* contentType;
        const char* subState;
        const char* frag;
        int status;
        bool ended;
    } cases[] = {
        {"message/sipfrag", "active;expires=60", "SIP/2.0 488 Not Acceptable Here", 0, false},
        {"message/sipfrag", "active", "SIP/2.0 200 OK", 200, true},
        {"message/sipfrag", "active", "SIP/2.0 180 Ringing", 180, false},
        {"message/sipfrag", "terminated;reason=noresource", "SIP/2.0 180 Ringing", 180, true},
        {"message/sipfrag;version=2.0", "active", "SIP/2.0 100 Trying", 100, false},
        {"Message/Sipfrag", "active", "SIP/2.0 200 OK", 0, false},
        {"message/sipfrag", "active", "INVITE sip:a@b SIP/2.0", 0, false},
        {"message/sipfrag", "active", "SIP/2.0 603 Decline\r\nContent-Length: 0", 603, true},
        {"message/sipfrag", "active", "garbage", 0, false},
        {"text/plain", "terminated", "SIP/2.0 200 OK", 0, true},
    };
    for (const Case& c : cases) {
        std::string text = std::string("NOTIFY sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n") +
                           "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>;tag=2\r\nCall-ID: x\r\nCSeq: 2 NOTIFY\r\n" +
                           "Event: refer\r\nSubscription-State: " + c.subState + "\r\nContent-Type: " + c.contentType +
                           "\r\nContent-Length: " + std::to_string(strlen(c.frag)) + "\r\n\r\n" + c.frag;
        auto m = siptext::parse(text);
        ASSERT_TRUE(m) << c.frag;
        std::unique_ptr<SipMsg> scratch(new SipMsg);
        SipReferProgress p = SIP_referNotifyProgress(m.get(), scratch.get());
        EXPECT_EQ(p.status, c.status) << c.contentType << " / " << c.frag;
        EXPECT_EQ(p.ended, c.ended) << c.subState << " / " << c.frag;
        int32_t ids[3] = {1, 2, 3};
        // Must agree with the ended flag computed above from the same message, even with a null
        // first argument.
        EXPECT_EQ(SIP_processReferNotify(nullptr, 0, 0, m.get(), ids, scratch.get()), c.ended);
    }
}

// The UUID depends on the text alone, so fixed strings can be compared, including the one for an
// empty text.
TEST(SipInstanceUuid, EqualsNameBasedUuidOfPython) {
    // uuid.uuid5(uuid.UUID("03FBACFC738AEF4691B1E5EBEEABA4FE"), mac)
    struct Case {
        const char* mac;
        const char* uuid;
    } cases[] = {
        {"001122AABBCC", "3cff9ebe-1283-5f31-8295-b368ece51a66"},
        {"000000000000", "9a494fec-f8bf-5628-97df-9b73c9dc1807"},
        {"FFFFFFFFFFFF", "e632f68a-c8fd-5d9c-8239-470a8204cc24"},
        {"5254001234AB", "3320b6fb-6f79-5ddc-8098-bd9ed0ee5c94"},
        {"", "a56196ce-7f5f-5140-9b6e-e02f092fca91"},
    };
    for (const Case& c : cases) {
        char out[37] = "";
        ASSERT_TRUE(SIP_makeInstanceUuid(out, c.mac));
        EXPECT_STREQ(out, c.uuid) << c.mac;
        // In the 36-character form, index 14 holds the version digit and index 19 the variant,
        // whose two top bits 10 allow only 8, 9, a or b.
        EXPECT_EQ(out[14], '5');
        EXPECT_NE(strchr("89ab", out[19]), nullptr);
    }
    char out[37] = "unchanged";
    // A refused call must leave the output as it was, which the last check of this test confirms.
    EXPECT_FALSE(SIP_makeInstanceUuid(out, "001122AABBCC001122AAB"));  // 21 characters
    EXPECT_FALSE(SIP_makeInstanceUuid(out, nullptr));
    EXPECT_FALSE(SIP_makeInstanceUuid(nullptr, "001122AABBCC"));
    EXPECT_STREQ(out, "unchanged");
}

}  // namespace

namespace {

// Encodes one route back to text for comparison. The string is built from sb.length, so it does
// not rely on a terminator; i must be below set.count.
std::string routeText(const SipRouteSet& set, const StrPool* pool, uint32_t i) {
    char buf[512];
    StrBuf sb;
    StrBuf_init(&sb, buf, sizeof buf);
    SipNameAddr_encode(&set.routes[i].nameAddr, &sb, pool);
    return std::string(buf, sb.length);
}

TEST(SipRouteSet, FromRecordRoute) {
    // Builds a message with n Record-Route lines, numbered from p0 at the top, so a host name
    // tells its position in the message.
    auto withRoutes = [](bool request, int n) {
        std::string t = request ? "INVITE sip:b@h SIP/2.0\r\n" : "SIP/2.0 200 OK\r\n";
        t += "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:c@d>;tag=2\r\nCall-ID: x\r\n"
             "CSeq: 1 INVITE\r\n";
        for (int i = 0; i < n; ++i) t += "Record-Route: <sip:p" + std::to_string(i) + ".example.com;lr>\r\n";
        return siptext::parse(t + "Content-Length: 0\r\n\r\n");
    };
    // Keeps the pool together with its storage. It must outlive the route set, because routeText
    // needs the pool to turn a route into text.
    struct Pool {
        Pool() { SipPool_init(&pool, buf, sizeof buf, SIP_MAX_PARAMS, SIP_MAX_URL_HEADERS); }
        alignas(8) char buf[16384];
        StrPool pool;
    };
    for (bool request : {true, false}) {
        SCOPED_TRACE(request ? "request" : "response");
        auto m = withRoutes(request, 3);
        ASSERT_TRUE(m);
        std::unique_ptr<SipRouteSet> set(new SipRouteSet{});
        std::unique_ptr<Pool> p(new Pool);
        ASSERT_TRUE(SipRouteSet_fromRecordRoute(set.get(), &p->pool, m.get()));
        ASSERT_EQ(set->count, 3u);
        // A request keeps the order of the header lines and a response reverses it: p0, p1, p2
        // becomes p2, p1, p0.
        EXPECT_EQ(routeText(*set, &p->pool, 0), request ? "<sip:p0.example.com;lr>" : "<sip:p2.example.com;lr>");
        EXPECT_EQ(routeText(*set, &p->pool, 2), request ? "<sip:p2.example.com;lr>" : "<sip:p0.example.com;lr>");
    }
    auto many = withRoutes(true, 31);
    ASSERT_TRUE(many);
    std::unique_ptr<SipRouteSet> set(new SipRouteSet{});
    // A marker value: after the refused 31 routes, count must still be 7, so a failed call leaves
    // the old count alone.
    set->count = 7;
    std::unique_ptr<Pool> p(new Pool);
    EXPECT_FALSE(SipRouteSet_fromRecordRoute(set.get(), &p->pool, many.get()));
    EXPECT_EQ(set->count, 7u);
}

}  // namespace
