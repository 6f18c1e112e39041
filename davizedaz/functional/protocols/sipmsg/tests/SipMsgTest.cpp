// The message record: start lines, header lines, limits, bodies, copies and
// responses built from requests.
#include <gtest/gtest.h>

#include <string>

#include "SipTestUtil.h"

namespace {

using siptest::encode;
using siptest::encodeValue;
using siptest::headerLine;
using siptest::LexerOn;
using siptest::newMsg;

// The table goes through the entry that reads from a lexer and needs a line end. The two cases
// after it use the entry that takes a text and its length.
TEST(SipMsgDecode, StartLines)
{
    // Status codes 099 and 700 lie just outside the accepted range. 4294967496 is 2^32 + 200, so a
    // 32-bit sum that wraps round would take it for 200. Spacing is stricter in responses: two
    // spaces after the method pass, two after the version do not. The reason phrase may be
    // missing, with or without the space before it.
    const struct {
        std::string line;
        bool ok;
        std::string error;
    } cases[] = {
        {"INVITE sip:bob@biloxi.com SIP/2.0\r\n", true, ""},
        {"invite  sip:bob@biloxi.com sip/2.0\r\n", true, ""},
        {"SIP/2.0 200 OK\r\n", true, ""},
        {"SIP/2.0 200\r\n", true, ""},
        {"SIP/2.0 200 \r\n", true, ""},
        {"SIP/2.0 099 Ok\r\n", false, "Bad responseline statuscode"},
        {"SIP/2.0 700 Ok\r\n", false, "Bad responseline statuscode"},
        {"SIP/2.0 4294967496 Ok\r\n", false, "Bad responseline statuscode"},
        {"SIP/2.0  200 OK\r\n", false, "Bad responseline statuscode"},
        {"SIP/2.0 200OK\r\n", false, "Missing space in response-line"},
        {"SIP/x 200 OK\r\n", false, "Bad version"},
        {"SIP/2.0 200 \x01\r\n", false, "Bad reason phrase"},
        {"INVITEsip:bob@biloxi.com SIP/2.0\r\n", false, "Missing space in request-line"},
        {"INVITE sip:bob@biloxi.comSIP/2.0\r\n", false, "Missing space in request-line"},
        {"INVITE tel:123 SIP/2.0\r\n", false, "Unknown SIP URL prefix"},
        {"INVITE sip:bob@biloxi.com SIP/2\r\n", false, "Bad SIP version"},
        {"INVITE sip:bob@biloxi.com SIP/2.0", false, "Missing EOL at end of top line"},
        {"INVITE sip:bob@biloxi.com SIP/2.0 x\r\n", false, "Missing EOL at end of top line"},
        {"<x> sip:a@b SIP/2.0\r\n", false, "Bad method in request line"},
    };
    for (const auto& c : cases) {
        auto msg = newMsg();
        // A new lexer for each row also gives a new error list, so the text compared below comes
        // from this row alone.
        LexerOn l(c.line);
        EXPECT_EQ(SipMsg_decodeTopLine(msg.get(), &l.lex, &l.errors), c.ok) << c.line << l.error();
        if (!c.ok) {
            EXPECT_EQ(l.error(), c.error) << c.line;
        }
    }
    auto rsp = newMsg();
    // The length, 11, covers the text exactly and there is no line end. This entry accepts that,
    // while the table expects "Missing EOL at end of top line" for a request that stops there.
    ASSERT_TRUE(SipMsg_decodeStartLine(rsp.get(), "SIP/2.0 180", 11));
    EXPECT_FALSE(SipMsg_isRequest(rsp.get()));
    EXPECT_EQ(SipMsg_getStatusCode(rsp.get()), 180);
    // A missing reason phrase reads as null and not as an empty string, so callers must test for
    // it before using the text.
    EXPECT_EQ(SipMsg_getReasonPhrase(rsp.get()), nullptr);
    auto req = newMsg();
    ASSERT_TRUE(SipMsg_decodeStartLine(req.get(), "register sip:reg.example.com SIP/2.0", 36));
    // The method is written in lower case in the line and still maps to the known method id.
    EXPECT_EQ(SipMsg_getMethod(req.get()), SIPMETHOD_REGISTER);
    EXPECT_STREQ(SipMsg_getRequestUrlHost(req.get()), "reg.example.com");
}

// Separates two kinds of refusal: code 1 for a repeated single header or a bad optional one, code
// 3 for a Via that fails to decode. In both cases what was stored earlier must survive.
TEST(SipMsgDecode, DuplicateSingleAgainstFailedMandatory)
{
    auto msg = newMsg();
    std::string err;
    ASSERT_EQ(headerLine(msg.get(), "To: <sip:a@b>;tag=1"), 2);
    EXPECT_EQ(headerLine(msg.get(), "To: <sip:c@d>", &err), 1);
    EXPECT_EQ(err, "(To) Single header To appeared twice in message");
    // The first To wins. The refused second one must not overwrite its address or its tag.
    EXPECT_EQ(encodeValue(msg.get(), SIPHDR_TO), "<sip:a@b>;tag=1");
    EXPECT_EQ(headerLine(msg.get(), "Via: SIP/2.0/UDP a"), 2);
    EXPECT_EQ(headerLine(msg.get(), "Via: SIP/2.0/UDP b, SIP/2.0/TCP c"), 2);
    // One entry from the first line and two from the comma list in the second make three. The
    // list's form is also remembered in the commaList flag.
    EXPECT_EQ(SipMsg_numVia(msg.get()), 3u);
    EXPECT_TRUE(msg->aMultiHdr[SIPHDR_VIA].commaList);
    EXPECT_EQ(SipMsg_getViaTransport(msg.get(), 2), SIP_TRANSPORT_TCP);
    // Entries are counted from 0, so index 3 is one past the last of three. The accessor answers
    // with the unknown transport there.
    EXPECT_EQ(SipMsg_getViaTransport(msg.get(), 3), SIP_TRANSPORT_UNKNOWN);
    EXPECT_EQ(headerLine(msg.get(), "Via: SIP/2.0/UDP", &err), 3);
    EXPECT_EQ(err, "(Via) Missing LWS between protocol and sent-by in Via");
    EXPECT_EQ(SipMsg_numVia(msg.get()), 3u);
    EXPECT_EQ(headerLine(msg.get(), "Subject: \x02", &err), 1);
    EXPECT_EQ(err, "(Subject) Invalid text in Subject");
    EXPECT_EQ(headerLine(msg.get(), "Refer-To: <x>", &err), 1);
    // A bad Refer-To returns the ordinary code 1, but it also leaves a mark in the message, so the
    // failure can still be seen after decoding has gone on.
    EXPECT_TRUE(msg->bReferToError);
}

// Follows header names to their place: known names and compact letters go to numbered headers, the
// rest to a separate list that keeps name and value as text.
TEST(SipMsgDecode, NamesCompactLettersAndUnknownHeaders)
{
    auto msg = newMsg();
    std::string err;
    EXPECT_EQ(headerLine(msg.get(), "v: SIP/2.0/UDP host"), 2);
    EXPECT_EQ(SipMsg_numVia(msg.get()), 1u);
    // One letter outside the compact table is an unknown header; "x" is Session-Expires.
    EXPECT_EQ(headerLine(msg.get(), "e: value"), 2);
    // Compact letters match in either case: the capital X is Session-Expires and does not enter
    // the unknown list.
    EXPECT_EQ(headerLine(msg.get(), "X: 90"), 2);
    EXPECT_TRUE(SipMsg_hasHeader(msg.get(), SIPHDR_SESSION_EXPIRES));
    // The name is matched without regard to case, and a space before the colon is allowed.
    EXPECT_EQ(headerLine(msg.get(), "CALL-id : abc"), 2);
    EXPECT_EQ(headerLine(msg.get(), "X-Empty:"), 2);
    EXPECT_EQ(headerLine(msg.get(), "X-Folded: a\r\n b"), 2);
    // Three are left over: "e", "X-Empty" and "X-Folded". The v, X and CALL-id lines were
    // recognised and are not counted here.
    ASSERT_EQ(msg->iNoUnknownHdrs, 3u);
    EXPECT_STREQ(msg->aUnknownHdrs[0].name, "e");
    EXPECT_STREQ(msg->aUnknownHdrs[0].value, "value");
    EXPECT_STREQ(msg->aUnknownHdrs[1].value, "");
    // The value of an unknown header keeps its folding as received, line break included. An empty
    // value, checked just above, is stored as an empty string and not as null.
    EXPECT_STREQ(msg->aUnknownHdrs[2].value, "a\r\n b");
    EXPECT_EQ(encodeValue(msg.get(), SIPHDR_CALL_ID), "abc");
    EXPECT_EQ(headerLine(msg.get(), "Bad Name: x", &err), 1);
    EXPECT_EQ(err, "(Unknown) No colon after sipheader");
    EXPECT_EQ(headerLine(msg.get(), ": x", &err), 1);
    EXPECT_EQ(err, "(Unknown) Sip header id contains illegal chars");
    // Starts at 3 because three unknown headers are already stored, so this loop fills the list
    // exactly to its limit.
    for (int i = 3; i < SIPMSG_MAX_UNKNOWN; ++i) ASSERT_EQ(headerLine(msg.get(), "X-N" + std::to_string(i) + ": v"), 2);
    EXPECT_EQ(headerLine(msg.get(), "X-Last: v", &err), 1);
    EXPECT_EQ(err, "(Unknown) Max number of unknown headers exceeded");
    EXPECT_EQ(msg->iNoUnknownHdrs, uint32_t(SIPMSG_MAX_UNKNOWN));
    // A full list of unknown headers costs the extra header but not the message, which stays
    // valid.
    EXPECT_TRUE(SipMsg_isValid(msg.get()));
}

// Two limits apply: a number of entries for one header, and a number of slots shared by the whole
// record. The test reaches the first with Via and the second with Route.
TEST(SipMsgDecode, LimitsNeverWriteOutsideTheRecord)
{
    auto msg = newMsg();
    std::string err;
    for (int i = 0; i < SIPMSG_MAX_ENTRIES; ++i) ASSERT_EQ(headerLine(msg.get(), "Via: SIP/2.0/UDP h" + std::to_string(i)), 2);
    EXPECT_EQ(headerLine(msg.get(), "Via: SIP/2.0/UDP late", &err), 3);
    EXPECT_EQ(err, "(Via) All header space for header Via used");
    // The Via entries already hold SIPMSG_MAX_ENTRIES slots, so this many Route entries use up the
    // remainder. Another header is needed because Via itself is full.
    for (int i = 0; i < SIPMSG_MAX_SLOTS - SIPMSG_MAX_ENTRIES; ++i)
        ASSERT_EQ(headerLine(msg.get(), "Route: <sip:r" + std::to_string(i) + ">"), 2);
    EXPECT_EQ(headerLine(msg.get(), "Subject: x", &err), 1);
    EXPECT_EQ(err, "(Subject) All header space used");
    EXPECT_EQ(msg->iNoSlots, uint32_t(SIPMSG_MAX_SLOTS));
    // Adding a header from code has no error text to return, so the caller gets null. The overflow
    // flag stays in the message for code that did not check the pointer.
    EXPECT_EQ(SipMsg_addHeader(msg.get(), SIPHDR_EXPIRES), nullptr);
    EXPECT_TRUE(msg->bOverflow);
    EXPECT_FALSE(SipMsg_isValid(msg.get()));
    // Starts as true so that the encoder has to clear it. An overflowed message is written as
    // nothing at all, not as a shortened message.
    bool ok = true;
    EXPECT_EQ(encode(msg.get(), &ok), "");
    EXPECT_FALSE(ok);
}

// Header texts share one pool of fixed size. Once a text no longer fits, the message has lost data
// and must not be sent.
TEST(SipMsgDecode, PoolExhaustionMakesTheMessageInvalid)
{
    auto msg = newMsg();
    std::string big(4000, 'a');
    int last = 2;
    // Stops at the first refusal. Ten values of 4000 characters are offered, and the check below
    // fails if they were all stored, because the last code would then still be 2.
    for (int i = 0; i < 10 && last == 2; ++i) last = headerLine(msg.get(), "X-Big" + std::to_string(i) + ": " + big);
    EXPECT_EQ(last, 1);
    std::string err;
    EXPECT_NE(headerLine(msg.get(), "Subject: " + big, &err), 2);
    EXPECT_FALSE(SipMsg_isValid(msg.get()));
    bool ok = true;
    encode(msg.get(), &ok);
    EXPECT_FALSE(ok);
}

// A body can be shortened by Content-Length or dropped because it is too big. Neither makes the
// message invalid.
TEST(SipMsgBody, ContentLengthCutsAndDropFlag)
{
    auto msg = newMsg();
    ASSERT_EQ(headerLine(msg.get(), "Content-Length: 4"), 2);
    // Nine bytes are offered and the header says 4, so "v=0" and the carriage return are kept and
    // the line feed is cut off. The return value is the length stored, not the length offered.
    EXPECT_EQ(SipMsg_setContent(msg.get(), "v=0\r\nrest", 9), 4u);
    EXPECT_STREQ(msg->szContent, "v=0\r");
    auto full = newMsg();
    std::string big(SIPMSG_POOL_SIZE, 'b');
    // A body as long as the whole pool cannot fit. It is dropped completely, with length 0 and a
    // flag, so a reader does not mistake a part of it for the full body.
    EXPECT_EQ(SipMsg_setContent(full.get(), big.data(), uint32_t(big.size())), 0u);
    EXPECT_EQ(full->iContentLength, 0u);
    EXPECT_TRUE(full->bContentDropped);
    EXPECT_TRUE(SipMsg_isValid(full.get()));
}

// Builds a small request for the tests below and hands it over to the caller. It uses EXPECT
// throughout because the ASSERT macros need a function that returns void.
std::unique_ptr<SipMsg> request(const char* method)
{
    auto req = newMsg();
    SipMsg_initRequest(req.get());
    LexerOn l(std::string(method) + " sip:reg.example.com SIP/2.0\r\n");
    EXPECT_TRUE(SipMsg_decodeTopLine(req.get(), &l.lex, &l.errors));
    for (const char* h : {"Via: SIP/2.0/UDP a;branch=z9hG4bK1", "Via: SIP/2.0/UDP b;branch=z9hG4bK2",
                          "From: <sip:a@x>;tag=1", "To: <sip:a@x>", "Call-ID: c1@x", "Max-Forwards: 70"})
        EXPECT_EQ(headerLine(req.get(), h), 2) << h;
    // The CSeq method repeats the method of the start line, so the request agrees with itself
    // whatever method the test asks for.
    EXPECT_EQ(headerLine(req.get(), std::string("CSeq: 2 ") + method), 2);
    return req;
}

// Checks what a response takes from its request, what it leaves out and what it adds.
TEST(SipMsgResponse, BuiltFromTheRequest)
{
    auto req = request("REGISTER");
    auto rsp = newMsg(false);
    ASSERT_TRUE(SipMsg_initResponse(rsp.get(), req.get(), 200, "OK"));
    EXPECT_EQ(SipMsg_numVia(rsp.get()), 2u);
    // The Via entries must keep the order of the request, since a response finds its way back
    // along them. Entry 1 is still the one from host b.
    EXPECT_EQ(encodeValue(rsp.get(), SIPHDR_VIA, 1), "SIP/2.0/UDP b;branch=z9hG4bK2");
    // Added for this 200 to a REGISTER, although the request carries no such header. The 180 to an
    // INVITE further down must not have it.
    EXPECT_EQ(encodeValue(rsp.get(), SIPHDR_REQUIRE), "outbound");
    // A status line names no method, so the method of a response has to come from the request it
    // answers.
    EXPECT_EQ(SipMsg_getMethod(rsp.get()), SIPMETHOD_REGISTER);
    EXPECT_FALSE(SipMsg_hasHeader(rsp.get(), SIPHDR_MAX_FORWARDS));
    EXPECT_EQ(encodeValue(rsp.get(), SIPHDR_SERVER), "Sovrak/774 (ZDK 4.5.0.9)");
    auto fresh = newMsg();
    SipMsg_initRequest(fresh.get());
    EXPECT_EQ(encodeValue(fresh.get(), SIPHDR_USER_AGENT), "Sovrak/774 (ZDK 4.5.0.9) - Windows");

    auto invite = request("INVITE");
    auto rsp2 = newMsg(false);
    ASSERT_TRUE(SipMsg_initResponse(rsp2.get(), invite.get(), 180, "Ringing"));
    EXPECT_FALSE(SipMsg_headerPresent(rsp2.get(), SIPHDR_REQUIRE));

    SipMsg_removeHeader(invite.get(), SIPHDR_CALL_ID);
    // A response needs the request's Call-ID to be matched to it, so building one fails when that
    // header is gone.
    EXPECT_FALSE(SipMsg_initResponse(rsp2.get(), invite.get(), 200, "OK"));
    invite->bOverflow = 1;
    EXPECT_FALSE(SipMsg_initResponse(rsp2.get(), invite.get(), 200, "OK"));
}

// A copy must own its texts. Pointers that still led into the source's pool would work until the
// source changed or was freed.
TEST(SipMsgCopy, CopyIsIndependentOfItsSource)
{
    auto req = request("INVITE");
    ASSERT_EQ(headerLine(req.get(), "X-Custom: 1"), 2);
    ASSERT_EQ(headerLine(req.get(), "Content-Type: application/sdp"), 2);
    SipMsg_setContent(req.get(), "v=0\r\n", 5);
    std::string before = encode(req.get());
    auto copy = newMsg();
    // Success is 0 here, unlike the calls that return true, so the result must not be tested as a
    // bool.
    EXPECT_EQ(SipMsg_copy(copy.get(), req.get()), 0);
    memset(req->aPoolBuf, 'Z', sizeof req->aPoolBuf);  // the source's texts are gone
    // The text was written from the source before its pool was overwritten. One text still shared
    // with the source would show up as a run of Z.
    EXPECT_EQ(encode(copy.get()), before);

    auto bad = request("BYE");
    bad->bOverflow = 1;
    // Copying an overflowed message returns 1 and marks the target too. The target held a good
    // copy until now, and the mark keeps it from being used as if it were the new one.
    EXPECT_EQ(SipMsg_copy(copy.get(), bad.get()), 1);
    EXPECT_TRUE(copy->bOverflow);
}

// Covers calls that move entries within a message or between two messages.
TEST(SipMsgHeaders, EntriesMoveDownAndCopiesReplace)
{
    auto req = request("INVITE");
    for (const char* r : {"Record-Route: <sip:p1;lr>", "Record-Route: <sip:p2;lr>", "Record-Route: <sip:p3;lr>"})
        ASSERT_EQ(headerLine(req.get(), r), 2);
    // Removing the middle entry closes the gap: p3 moves from index 2 to index 1. Code that
    // deletes in a loop must allow for this shift.
    SipMsg_removeHeaderEntry(req.get(), SIPHDR_RECORD_ROUTE, 1);
    ASSERT_EQ(SipMsg_numHeaders(req.get(), SIPHDR_RECORD_ROUTE), 2u);
    EXPECT_EQ(encodeValue(req.get(), SIPHDR_RECORD_ROUTE, 1), "<sip:p3;lr>");
    SipMsg_removeHeaderEntry(req.get(), SIPHDR_RECORD_ROUTE, 5);  // warns, changes nothing
    EXPECT_EQ(SipMsg_numHeaders(req.get(), SIPHDR_RECORD_ROUTE), 2u);

    auto dst = newMsg();
    // With the last argument true the order is reversed: the source now holds p1, p3 and the
    // routes come out as p3, p1. A caller needs this when it faces the proxies from the other end.
    SipMsg_addRoutesFromRecordRoute(dst.get(), req.get(), 0, 2, true);
    EXPECT_EQ(encodeValue(dst.get(), SIPHDR_ROUTE, 0), "<sip:p3;lr>");
    EXPECT_EQ(encodeValue(dst.get(), SIPHDR_ROUTE, 1), "<sip:p1;lr>");

    // The list of ids ends with -1, which must be there to stop the walk.
    const int ids[] = {SIPHDR_CALL_ID, SIPHDR_CONTACT, SIPHDR_CSEQ, -1};
    // Copying stops at the first id the source lacks. Call-ID stands before Contact and is copied,
    // while CSeq stands after it and is not, so a false result can leave the target partly filled.
    EXPECT_FALSE(SipMsg_copyHeaders(dst.get(), req.get(), ids));  // no Contact in the source
    EXPECT_TRUE(SipMsg_hasHeader(dst.get(), SIPHDR_CALL_ID));
    EXPECT_FALSE(SipMsg_hasHeader(dst.get(), SIPHDR_CSEQ));
    // Returns how many entries were removed, here the two routes added above.
    EXPECT_EQ(SipMsg_clearMultiHeader(dst.get(), SIPHDR_ROUTE), 2u);
    EXPECT_FALSE(SipMsg_headerPresent(dst.get(), SIPHDR_ROUTE));
}

}  // namespace

namespace {

// Builds a BYE step by step from a received response, the way a new request inside a dialog takes
// its target, parties and route from it.
TEST(SipMsgHeaders, RequestUrlFromToAndViaAccessors)
{
    auto resp = newMsg(false);
    LexerOn top("SIP/2.0 200 OK\r\n");
    ASSERT_TRUE(SipMsg_decodeTopLine(resp.get(), &top.lex, &top.errors));
    for (const char* h : {"Contact: <sip:bob@192.0.2.4:5062;transport=tcp;method=INVITE?X=1>",
                          "Record-Route: <sip:p1.example.com;lr>", "Via: SIP/2.0/UDP a;branch=z9hG4bK1",
                          "From: \"Alice\" <sip:alice@a.example.com>;tag=f1", "To: <sip:bob@b.example.com>;tag=t1"})
        ASSERT_EQ(headerLine(resp.get(), h), 2) << h;

    auto req = newMsg();
    SipMsg_initRequest(req.get());
    SipMsg_setMethod(req.get(), SIPMETHOD_BYE);
    SipMsg_setRequestUrlFromContact(req.get(), resp.get(), 0);
    EXPECT_STREQ(SipMsg_getRequestUrlUser(req.get()), "bob");
    // The Contact URL brings its parts along: transport and method are the two parameters, and X=1
    // after the question mark is the one URL header.
    EXPECT_EQ(SipMsg_getRequestUrlParamCount(req.get()), 2u);
    EXPECT_EQ(SipMsg_getRequestUrlHeaderCount(req.get()), 1u);
    // A method parameter has done its work once the URL becomes the request target, so it is taken
    // out. The transport parameter stays, which leaves one.
    SipMsg_removeRequestUrlMethodParam(req.get());
    EXPECT_EQ(SipMsg_getRequestUrlParamCount(req.get()), 1u);
    siptest::Pool p;
    SipUrl copy;
    // The copy places its texts in the given pool. That is why the comparisons take this pool, and
    // why the copy keeps the old address after the request URL is replaced below.
    SipMsg_getRequestUrlCopy(req.get(), &copy, &p.pool);
    EXPECT_TRUE(SipMsg_requestUrlEqual(req.get(), &copy, &p.pool));
    SipMsg_setRequestUrlFromRecordRoute(req.get(), resp.get(), 0);
    EXPECT_STREQ(SipMsg_getRequestUrlHost(req.get()), "p1.example.com");
    EXPECT_FALSE(SipMsg_requestUrlEqual(req.get(), &copy, &p.pool));

    // From and To of the request take the response's records (a new pool, the same values).
    SipMsg_addHeader(req.get(), SIPHDR_FROM);
    SipMsg_addHeader(req.get(), SIPHDR_TO);
    // The parties change places: the To of the response becomes the From of the request, and the
    // other way round. The response's pool goes along because the records' texts are in it.
    SipMsg_setFrom(req.get(), &SipMsg_getHeader(resp.get(), SIPHDR_TO)->nameAddr, &resp->pool);
    SipMsg_setTo(req.get(), &SipMsg_getHeader(resp.get(), SIPHDR_FROM)->nameAddr, &resp->pool);
    // The name is given as plain text with bare quotes. Escaping is left to the encoder, and the
    // address and tag of the From stay as they were.
    SipMsg_setFromDisplayName(req.get(), "Bob \"B\"");
    EXPECT_EQ(encodeValue(req.get(), SIPHDR_FROM), "\"Bob \\\"B\\\"\" <sip:bob@b.example.com>;tag=t1");
    EXPECT_EQ(encodeValue(req.get(), SIPHDR_TO), "\"Alice\" <sip:alice@a.example.com>;tag=f1");

    SipMsg_addRouteFromContact(req.get(), resp.get(), 0);
    // The route keeps the whole Contact URL, including the method parameter that was removed from
    // the request URL, so the two calls treat the same Contact differently.
    EXPECT_EQ(encodeValue(req.get(), SIPHDR_ROUTE), "<sip:bob@192.0.2.4:5062;transport=tcp;method=INVITE?X=1>");

    SipMsg_copyHeaderEntry(req.get(), resp.get(), SIPHDR_VIA, 0);
    SipMsg_setViaTransport(req.get(), 0, SIP_TRANSPORT_TLS);
    EXPECT_EQ(SipMsg_getViaTransport(req.get(), 0), SIP_TRANSPORT_TLS);
    SipMsg_setViaTransport(req.get(), 0, 77);  // refused, stays TLS
    EXPECT_EQ(SipMsg_getViaTransport(req.get(), 0), SIP_TRANSPORT_TLS);

    // One byte for each header id, all zero at first. A nonzero byte leaves that header out of the
    // copy.
    uint8_t skip[SIPHDR_COUNT] = {};
    skip[SIPHDR_ROUTE] = 1;
    auto except = newMsg();
    SipMsg_copyExcept(except.get(), req.get(), skip);
    EXPECT_FALSE(SipMsg_headerPresent(except.get(), SIPHDR_ROUTE));
    EXPECT_EQ(encodeValue(except.get(), SIPHDR_FROM), encodeValue(req.get(), SIPHDR_FROM));
    // The start line is copied along with the headers, so the new message is still a BYE.
    EXPECT_EQ(SipMsg_getMethod(except.get()), SIPMETHOD_BYE);
}

}  // namespace
