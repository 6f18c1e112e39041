// The dialog's message builders over message records: route set and remote
// target, in-dialog requests with loose and strict routing, responses, the
// ACK of a final response, CANCEL, the BYE built from an ACK, Contact and
// capability headers.
#include <gtest/gtest.h>
#include <glib.h>

#include <cstring>
#include <memory>
#include <string>

#include "SipMsgText.h"
#include "sip/sipuabuild.h"
#include "sip/sipmodule.h"
#include "sipdialog.h"
#include "strbuf.h"

namespace {

// Renders the record with the real encoder, so the helpers built on it check the text that would
// be sent rather than the record's fields.
std::string encode(const SipMsg* m) {
    std::string out(40000, '\0');
    StrBuf sink;
    StrBuf_init(&sink, &out[0], uint32_t(out.size()));
    SipMsg_encode(m, &sink);
    // The buffer starts as 40000 zero bytes; cutting it to the written length keeps the unused
    // tail out of searches and comparisons.
    out.resize(StrBuf_length(&sink));
    return out;
}

// Collects each value of a header in message order and joins them with "|", so order and
// repetition can be checked in one comparison. A header that is absent gives an empty string. The
// leading line break in the search keeps a name from matching in the middle of a line.
std::string header(const SipMsg* m, const std::string& name) {
    const std::string text = encode(m);
    std::string values;
    for (size_t at = text.find("\r\n" + name + ": "); at != std::string::npos;
         at = text.find("\r\n" + name + ": ", at + 2)) {
        // Skips the two line-break characters, the name, and the colon and space: for "Via" that
        // is 3 + 4 = 7 characters from the match.
        const size_t from = at + name.size() + 4;
        if (!values.empty()) values += "|";
        values += text.substr(from, text.find("\r\n", from) - from);
    }
    return values;
}

std::string startLine(const SipMsg* m) {
    const std::string text = encode(m);
    return text.substr(0, text.find("\r\n"));
}

// The pool must be the one the route set was stored with, because the encoder resolves the URL's
// strings through it.
std::string routeUrl(const SipRouteSet& set, const StrPool* pool, uint32_t i) {
    char buf[300];
    SipUrl_encodeToString(&set.routes[i].nameAddr.url, buf, sizeof buf, pool);
    return buf;
}

// Stands in for the address lookup so that Via lines are predictable. Any family other than IPv4
// gets the IPv6 address.
bool selfAddr(int family, NetAddr* out) {
    return family == NET_ADDR_TYPE_IPV4 ? NetAddr_initFromString(out, "192.0.2.10", 5060, NET_PROTO_UDP)
                                        : NetAddr_initFromString(out, "2001:db8::10", 5060, NET_PROTO_UDP);
}

// The To header has no tag yet, and the Contact is Alice's. Together with the 200 below this lets
// a test tell which of the two messages a value was taken from.
const char* kInvite =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKinv1\r\n"
    "From: \"Alice\" <sip:alice@example.com>;tag=a1\r\n"
    "To: <sip:bob@example.com>\r\n"
    "Call-ID: dlg-1@192.0.2.10\r\n"
    "CSeq: 101 INVITE\r\n"
    "Record-Route: <sip:p1.example.com;lr>\r\n"
    "Record-Route: <sip:p2.example.com;lr>\r\n"
    "Contact: <sip:alice@192.0.2.10:5060>\r\n"
    "Content-Length: 0\r\n\r\n";

// Answers the INVITE above with the same Call-ID, branch and Record-Route lines, but adds the tag
// b1 and Bob's Contact.
const char* kOk =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKinv1\r\n"
    "From: \"Alice\" <sip:alice@example.com>;tag=a1\r\n"
    "To: <sip:bob@example.com>;tag=b1\r\n"
    "Call-ID: dlg-1@192.0.2.10\r\n"
    "CSeq: 101 INVITE\r\n"
    "Record-Route: <sip:p1.example.com;lr>\r\n"
    "Record-Route: <sip:p2.example.com;lr>\r\n"
    "Contact: <sip:bob@192.0.2.20:5070>\r\n"
    "Content-Length: 0\r\n\r\n";

// Gives each test a freshly initialised dialog and one message to build into. The address source
// and the allow-event list live outside the dialog, so they are reset both before and after each
// test to keep tests independent of their order.
struct DialogFixture : ::testing::Test {
    SipDialogData* d = nullptr;
    std::unique_ptr<SipMsg> msg{new SipMsg};

    void SetUp() override {
        SipDialog_setSelfAddrSource(selfAddr);
        SipDialog_resetAllowEvents();
        d = static_cast<SipDialogData*>(g_malloc0(sizeof(SipDialogData)));
        SipDialogData_init(d, FsmAddr{SPEC_SipDialog, 3});
        d->ipVersion = SIP_IP_V4;
    }
    void TearDown() override {
        // Release frees what the record holds, and only then is the record itself freed; the other
        // way round, release would read freed memory.
        SipDialogData_release(d);
        g_free(d);
        SipDialog_setSelfAddrSource(nullptr);
        SipDialog_resetAllowEvents();
    }

    // A dialog as the caller holds it after the 200 (or the callee after the INVITE).
    void establish(bool uac, const char* routeText = nullptr) {
        auto inv = siptext::parse(kInvite);
        auto ok = siptext::parse(kOk);
        ASSERT_TRUE(inv && ok);
        d->isUac = uac ? 1 : 0;
        SIPDIALOG_setCallId(d, "dlg-1@192.0.2.10");
        // The From party comes from the INVITE and the To party from the 200 on both sides of the
        // call. The stored parties therefore keep the INVITE's direction, and the request builder
        // swaps them for the callee.
        SIPDIALOG_setParty(d, &d->fromParty, &SipMsg_getHeader(inv.get(), SIPHDR_FROM)->nameAddr, &inv->pool);
        SIPDIALOG_setParty(d, &d->toParty, &SipMsg_getHeader(ok.get(), SIPHDR_TO)->nameAddr, &ok->pool);
        // The caller continues from the INVITE's 101. The callee gets the unrelated 500, so a BYE
        // numbered 501 proves that its own counter was used.
        d->localCSeq = uac ? 101 : 500;
        // The optional text replaces only the source of the route set. The remote target below
        // still comes from the standard messages, which is why tests with their own route text
        // expect Bob's address.
        if (routeText) {
            auto withRoutes = siptext::parse(routeText);
            ASSERT_TRUE(withRoutes);
            ASSERT_TRUE(SIPDIALOG_setRouteSet(d, withRoutes.get()));
        } else {
            ASSERT_TRUE(SIPDIALOG_setRouteSet(d, uac ? ok.get() : inv.get()));
        }
        ASSERT_TRUE(SIPDIALOG_setRemoteTarget(d, uac ? ok.get() : inv.get()));
    }
};

// Both calls use the same dialog with nothing else changed, so the order depends on the kind of
// message: a response's Record-Route list is stored reversed, a request's as it stands. The second
// call also replaces the first set instead of adding to it, since the count stays 2.
TEST_F(DialogFixture, RouteSetIsReversedAtTheCallerOnly) {
    auto inv = siptext::parse(kInvite);
    auto ok = siptext::parse(kOk);
    ASSERT_TRUE(SIPDIALOG_setRouteSet(d, ok.get()));
    ASSERT_EQ(SIPDIALOG_routeCount(&d->routeSet), 2u);
    EXPECT_EQ(routeUrl(d->routeSet, &d->pool, 0), "sip:p2.example.com;lr");
    EXPECT_EQ(routeUrl(d->routeSet, &d->pool, 1), "sip:p1.example.com;lr");
    ASSERT_TRUE(SIPDIALOG_setRouteSet(d, inv.get()));
    EXPECT_EQ(routeUrl(d->routeSet, &d->pool, 0), "sip:p1.example.com;lr");
    EXPECT_EQ(routeUrl(d->routeSet, &d->pool, 1), "sip:p2.example.com;lr");

    // More than 30 values fail and leave the route set as it was.
    std::string many = kOk;
    std::string lines;
    // These 31 lines join the two already in the 200, making 33.
    for (int i = 0; i < 31; ++i) lines += "Record-Route: <sip:r" + std::to_string(i) + ".example.com;lr>\r\n";
    many.insert(many.find("Contact:"), lines);
    auto tooMany = siptext::parse(many);
    // The parser has to accept the message, so that the failure below can only come from storing
    // the routes.
    ASSERT_TRUE(tooMany);
    EXPECT_FALSE(SIPDIALOG_setRouteSet(d, tooMany.get()));
    EXPECT_EQ(SIPDIALOG_routeCount(&d->routeSet), 2u);
    EXPECT_EQ(routeUrl(d->routeSet, &d->pool, 0), "sip:p1.example.com;lr");
}

// The 200 lists p1 then p2, so the caller's Route is p2 then p1. As p2 carries lr, the request
// line keeps the remote target and both routes stay in the Route header.
TEST_F(DialogFixture, InDialogRequestAtTheCallerWithLooseRoutes) {
    establish(true);
    // The true asks for a new sequence number, moving 101 to 102; the BYE further down passes
    // false and repeats 102. The given branch must appear unchanged in the Via.
    ASSERT_TRUE(SIPDIALOG_createRequest(d, msg.get(), SIPMETHOD_INFO, true, "z9hG4bKgiven"));
    EXPECT_EQ(startLine(msg.get()), "INFO sip:bob@192.0.2.20:5070 SIP/2.0");
    EXPECT_EQ(header(msg.get(), "Route"), "<sip:p2.example.com;lr>|<sip:p1.example.com;lr>");
    EXPECT_EQ(header(msg.get(), "From"), "\"Alice\" <sip:alice@example.com>;tag=a1");
    EXPECT_EQ(header(msg.get(), "To"), "<sip:bob@example.com>;tag=b1");
    EXPECT_EQ(header(msg.get(), "CSeq"), "102 INFO");
    EXPECT_EQ(header(msg.get(), "Call-ID"), "dlg-1@192.0.2.10");
    EXPECT_EQ(header(msg.get(), "Max-Forwards"), "70");
    // The Via is built from the dialog's own address, not copied from the INVITE, which had UDP
    // and a port.
    EXPECT_EQ(header(msg.get(), "Via"), "SIP/2.0/TCP 192.0.2.10;branch=z9hG4bKgiven");
    EXPECT_EQ(d->localCSeq, 102);

    // ACK and CANCEL never take a new number.
    for (int method : {SIPMETHOD_ACK, SIPMETHOD_CANCEL}) {
        // The request for a new number is passed as true here and must still be ignored.
        SIPDIALOG_createRequest(d, msg.get(), method, true, nullptr);
        EXPECT_EQ(d->localCSeq, 102);
    }
    // A new branch when none is given.
    SIPDIALOG_createRequest(d, msg.get(), SIPMETHOD_BYE, false, nullptr);
    // The rest of a generated branch cannot be predicted, so this checks only that the value
    // starts with the expected text, up to the fixed branch prefix.
    EXPECT_EQ(header(msg.get(), "Via").rfind("SIP/2.0/TCP 192.0.2.10;branch=z9hG4bK", 0), 0u);
    EXPECT_EQ(header(msg.get(), "CSeq"), "102 BYE");
}

// At the callee the stored To party, Bob, becomes From and Alice becomes To. The routes come from
// the INVITE and are not reversed.
TEST_F(DialogFixture, InDialogRequestAtTheCalleeSwapsThePartiesAndKeepsRouteOrder) {
    establish(false);
    ASSERT_TRUE(SIPDIALOG_createRequest(d, msg.get(), SIPMETHOD_BYE, true, nullptr));
    EXPECT_EQ(startLine(msg.get()), "BYE sip:alice@192.0.2.10:5060 SIP/2.0");
    EXPECT_EQ(header(msg.get(), "Route"), "<sip:p1.example.com;lr>|<sip:p2.example.com;lr>");
    EXPECT_EQ(header(msg.get(), "From"), "<sip:bob@example.com>;tag=b1");
    EXPECT_EQ(header(msg.get(), "To"), "\"Alice\" <sip:alice@example.com>;tag=a1");
    EXPECT_EQ(header(msg.get(), "CSeq"), "501 BYE");
}

// Reversed, the set is p2 then p1, and p2 has no lr. Its URL therefore moves to the request line,
// losing its method parameter, and the remote target goes to the end of Route so that the last hop
// can still find it.
TEST_F(DialogFixture, StrictFirstRouteBecomesTheRequestUri) {
    establish(true,
              "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK1\r\nFrom: <sip:a@x>;tag=1\r\n"
              "To: <sip:b@x>;tag=2\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n"
              "Record-Route: <sip:p1.example.com;lr>\r\nRecord-Route: <sip:p2.example.com;method=INVITE>\r\n"
              "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(SIPDIALOG_createRequest(d, msg.get(), SIPMETHOD_BYE, true, nullptr));
    EXPECT_EQ(startLine(msg.get()), "BYE sip:p2.example.com SIP/2.0");
    EXPECT_EQ(header(msg.get(), "Route"), "<sip:p1.example.com;lr>|<sip:bob@192.0.2.20:5070>");
}

// A message without Record-Route is still a success for the route setter: it leaves an empty set,
// and no Route header is written.
TEST_F(DialogFixture, WithoutRouteSetTheTargetIsTheRequestUri) {
    establish(true,
              "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK1\r\nFrom: <sip:a@x>;tag=1\r\n"
              "To: <sip:b@x>;tag=2\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(SIPDIALOG_createRequest(d, msg.get(), SIPMETHOD_UPDATE, true, nullptr));
    EXPECT_EQ(startLine(msg.get()), "UPDATE sip:bob@192.0.2.20:5070 SIP/2.0");
    EXPECT_EQ(header(msg.get(), "Route"), "");
}

// The Reason header needs both a code above 200 and a non-empty text; the second and third rows
// each break one of these conditions.
TEST_F(DialogFixture, ByeReasonHeaderOnlyAbove200WithText) {
    establish(true);
    struct Case {
        int code;
        const char* text;
        const char* reason;
    } cases[] = {
        {486, "Busy Here", "SIP ;cause=486 ;text=\"Busy Here\""},
        {200, "OK", ""},
        {486, "", ""},
    };
    for (const Case& c : cases) {
        d->byeReasonCode = c.code;
        // The dialog owns this text, so the old one is freed and the new one is allocated with
        // GLib. On the first pass the pointer may be null, which g_free accepts.
        g_free(d->byeReasonText);
        d->byeReasonText = g_strdup(c.text);
        // The same message is built into again and again. The second row expects no Reason header
        // after the first row wrote one, so the builder must start from an empty message.
        SIPDIALOG_createRequest(d, msg.get(), SIPMETHOD_BYE, true, nullptr);
        EXPECT_EQ(header(msg.get(), "Reason"), c.reason) << c.code << " " << c.text;
    }
    // Only a BYE carries it.
    SIPDIALOG_createRequest(d, msg.get(), SIPMETHOD_INFO, true, nullptr);
    EXPECT_EQ(header(msg.get(), "Reason"), "");
}

TEST_F(DialogFixture, CancelCarriesTheInviteBranchAndCSeqAndReplacesIt) {
    std::string invite = kInvite;
    // The extra Route line shows that CANCEL repeats the routing of the INVITE it cancels.
    invite.insert(invite.find("Contact:"), "Route: <sip:edge.example.com;lr>\r\n");
    auto inv = siptext::parse(invite);
    ASSERT_TRUE(inv);
    SipMsg_copy(&d->invite, inv.get());
    // Without its Via, the stored INVITE cannot supply the branch, so the builder has to combine
    // the separately kept branch with the dialog's own address. The branch must be the same,
    // because that is how the other side finds the transaction to cancel.
    SipMsg_clearMultiHeader(&d->invite, SIPHDR_VIA);
    SIPDIALOG_setInviteBranch(d, "z9hG4bKinv1");
    d->isUac = 1;

    ASSERT_TRUE(SIPDIALOG_buildCancel(d, msg.get()));
    EXPECT_EQ(startLine(msg.get()), "CANCEL sip:bob@example.com SIP/2.0");
    EXPECT_EQ(header(msg.get(), "Via"), "SIP/2.0/TCP 192.0.2.10;branch=z9hG4bKinv1");
    EXPECT_EQ(header(msg.get(), "CSeq"), "101 CANCEL");
    EXPECT_EQ(header(msg.get(), "Route"), "<sip:edge.example.com;lr>");
    EXPECT_EQ(header(msg.get(), "From"), "\"Alice\" <sip:alice@example.com>;tag=a1");
    EXPECT_EQ(header(msg.get(), "To"), "<sip:bob@example.com>");
    // Building the CANCEL overwrites the stored INVITE. Code that runs later must not expect the
    // INVITE method there, though the sequence number, request URL and parties remain.
    EXPECT_EQ(SipMsg_getMethod(&d->invite), SIPMETHOD_CANCEL);

    // The ACK of the 487 that follows still carries the INVITE's CSeq number and branch.
    auto r487 = siptext::parse(
        "SIP/2.0 487 Request Terminated\r\nVia: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKinv1\r\n"
        "From: \"Alice\" <sip:alice@example.com>;tag=a1\r\nTo: <sip:bob@example.com>;tag=b9\r\n"
        "Call-ID: dlg-1@192.0.2.10\r\nCSeq: 101 INVITE\r\nContent-Length: 0\r\n\r\n");
    NetAddr self;
    SIPDIALOG_getSelfAddr(d, &self);
    std::unique_ptr<SipMsg> ack(new SipMsg);
    // The stored request is the CANCEL by now, so the builder takes only the number 101 from it
    // and writes its own method. The To tag b9 comes from the 487, which has no Contact, so the
    // request line falls back to the stored request's URL.
    ASSERT_TRUE(SIPDIALOG_constructAck(d, ack.get(), &d->invite, r487.get(), d->inviteBranch, &self));
    EXPECT_EQ(startLine(ack.get()), "ACK sip:bob@example.com SIP/2.0");
    EXPECT_EQ(header(ack.get(), "CSeq"), "101 ACK");
    EXPECT_EQ(header(ack.get(), "To"), "<sip:bob@example.com>;tag=b9");
    EXPECT_EQ(header(ack.get(), "Via"), "SIP/2.0/TCP 192.0.2.10;branch=z9hG4bKinv1");
    EXPECT_EQ(header(ack.get(), "Content-Length"), "0");
}

// The ACK takes its routes and target from the response, not from the dialog, which is never
// established here. Without a Contact the target is the INVITE's own URL. In the strict row, the
// reversed list starts with p2, which has no lr, so p2 becomes the request line and Bob's Contact
// ends the Route list.
TEST_F(DialogFixture, AckOfAFinalResponseTakesItsRouting) {
    auto inv = siptext::parse(kInvite);
    NetAddr self;
    SIPDIALOG_getSelfAddr(d, &self);
    struct Case {
        const char* name;
        std::string extra;  // Record-Route and Contact lines of the response
        const char* requestLine;
        const char* route;
    } cases[] = {
        {"loose",
         "Record-Route: <sip:p1.example.com;lr>\r\nRecord-Route: <sip:p2.example.com;lr>\r\n"
         "Contact: <sip:bob@192.0.2.20>\r\n",
         "ACK sip:bob@192.0.2.20 SIP/2.0", "<sip:p2.example.com;lr>|<sip:p1.example.com;lr>"},
        {"loose without Contact", "Record-Route: <sip:p1.example.com;lr>\r\n", "ACK sip:bob@example.com SIP/2.0",
         "<sip:p1.example.com;lr>"},
        {"strict",
         "Record-Route: <sip:p1.example.com;lr>\r\nRecord-Route: <sip:p2.example.com;method=INVITE>\r\n"
         "Contact: <sip:bob@192.0.2.20>\r\n",
         "ACK sip:p2.example.com SIP/2.0", "<sip:p1.example.com;lr>|<sip:bob@192.0.2.20>"},
        {"no Record-Route", "Contact: <sip:bob@192.0.2.20>\r\n", "ACK sip:bob@192.0.2.20 SIP/2.0", ""},
        {"nothing", "", "ACK sip:bob@example.com SIP/2.0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text =
            "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bKinv1\r\n"
            "From: <sip:alice@example.com>;tag=a1\r\nTo: <sip:bob@example.com>;tag=b1\r\n"
            "Call-ID: dlg-1@192.0.2.10\r\nCSeq: 101 INVITE\r\n" +
            c.extra + "Content-Length: 0\r\n\r\n";
        auto rsp = siptext::parse(text);
        ASSERT_TRUE(rsp) << text;
        // No branch is passed in this call, unlike in the CANCEL test, and the builder must still
        // succeed.
        ASSERT_TRUE(SIPDIALOG_constructAck(d, msg.get(), inv.get(), rsp.get(), nullptr, &self));
        EXPECT_EQ(startLine(msg.get()), c.requestLine);
        EXPECT_EQ(header(msg.get(), "Route"), c.route);
        EXPECT_EQ(header(msg.get(), "CSeq"), "101 ACK");
    }
}

// The dialog's own counter plays no part, since no dialog is established: the BYE takes 101 from
// the ACK and adds one. Request URL, Route, parties and Via, with its UDP transport and branch,
// are carried over from the ACK as they are.
TEST_F(DialogFixture, ByeFromAckTakesTheNextCSeq) {
    auto ack = siptext::parse(
        "ACK sip:bob@192.0.2.20 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bKack\r\n"
        "From: <sip:alice@example.com>;tag=a1\r\nTo: <sip:bob@example.com>;tag=b1\r\nCall-ID: dlg-1@192.0.2.10\r\n"
        "CSeq: 101 ACK\r\nRoute: <sip:p2.example.com;lr>\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(ack);
    ASSERT_TRUE(SIPDIALOG_buildByeFromAck(d, msg.get(), ack.get()));
    EXPECT_EQ(startLine(msg.get()), "BYE sip:bob@192.0.2.20 SIP/2.0");
    EXPECT_EQ(header(msg.get(), "CSeq"), "102 BYE");
    EXPECT_EQ(header(msg.get(), "Route"), "<sip:p2.example.com;lr>");
    EXPECT_EQ(header(msg.get(), "To"), "<sip:bob@example.com>;tag=b1");
    EXPECT_EQ(header(msg.get(), "Via"), "SIP/2.0/UDP 192.0.2.10;branch=z9hG4bKack");
}

// Only plain TCP and TLS add a transport parameter. UDP and the combined TLS and TCP setting leave
// the URL as it is, and so does a URL with a gr parameter, even when the transport is TCP.
TEST_F(DialogFixture, ContactTransportUnlessGruu) {
    struct Case {
        const char* url;
        int transport;
        const char* contact;
    } cases[] = {
        {"sip:alice@192.0.2.10:5070", SIP_DT_TCP, "<sip:alice@192.0.2.10:5070;transport=tcp>"},
        {"sip:alice@192.0.2.10:5071", SIP_DT_TLS, "<sip:alice@192.0.2.10:5071;transport=tls>"},
        {"sip:alice@192.0.2.10", SIP_DT_UDP, "<sip:alice@192.0.2.10>"},
        {"sip:alice@192.0.2.10", SIP_DT_TLS_TCP, "<sip:alice@192.0.2.10>"},
        {"sip:alice@example.com;gr=urn:uuid:1", SIP_DT_TCP, "<sip:alice@example.com;gr=urn:uuid:1>"},
    };
    for (const Case& c : cases) {
        // The URL's strings are kept in this stack buffer, so the buffer has to outlive the
        // decoding and the hand-over to the dialog within the same pass.
        char poolBuf[2000];
        StrPool pool;
        SipPool_init(&pool, poolBuf, sizeof poolBuf, 10, 2);
        SipUrl url;
        SipUrl_init(&url);
        ASSERT_TRUE(SipUrl_decodeFromString(&url, c.url, &pool, true));
        SIPDIALOG_setLocalContact(d, &url, &pool);
        d->contactTransport = c.transport;
        // Starting a new request for each row keeps the previous row's Contact out of the result,
        // where header() would join the two with "|".
        SipMsg_initRequest(msg.get());
        SipMsg_setMethod(msg.get(), SIPMETHOD_INVITE);
        ASSERT_TRUE(SIPDIALOG_addContact(d, msg.get()));
        EXPECT_EQ(header(msg.get(), "Contact"), c.contact);
    }
}

TEST_F(DialogFixture, CapabilityHeadersFollowTheTablesAndTheAllowEvents) {
    // The capability tables are shared by the whole process, so they are copied here and written
    // back once the headers have been checked.
    SipAllowTable saved = *SIPUA_allowTable();
    SipSupportedTable savedSup = *SIPUA_supportedTable();
    SipAllowTable_set(SIPUA_allowTable(), "REFER", true);
    SipAllowTable_set(SIPUA_allowTable(), "UPDATE", false);
    SipSupportedTable_set(SIPUA_supportedTable(), "replaces", true);
    ASSERT_TRUE(SipDialog_addAllowEvent("talk"));
    ASSERT_TRUE(SipDialog_addAllowEvent("hold"));
    SipMsg_initRequest(msg.get());
    SipMsg_setMethod(msg.get(), SIPMETHOD_OPTIONS);
    SIPDIALOG_addCapabilities(d, msg.get());
    // The names come out in the table's order, not in the order they were switched on, and UPDATE
    // is gone because it was switched off. Allow-Events, by contrast, keeps the order in which
    // events were added.
    EXPECT_EQ(header(msg.get(), "Allow"), "INVITE,ACK,CANCEL,BYE,INFO,OPTIONS,REFER,NOTIFY");
    EXPECT_EQ(header(msg.get(), "Supported"), "replaces,100rel,timer");
    EXPECT_EQ(header(msg.get(), "Allow-Events"), "talk,hold");
    *SIPUA_allowTable() = saved;
    *SIPUA_supportedTable() = savedSup;

    // Counting starts at 2 because "talk" and "hold" already take two places. The repeated "x"
    // shows that duplicates are accepted and each uses up a place.
    for (int i = 2; i < SIPDIALOG_MAX_ALLOW_EVENTS; ++i) ASSERT_TRUE(SipDialog_addAllowEvent("x"));
    EXPECT_FALSE(SipDialog_addAllowEvent("eleventh"));
    EXPECT_EQ(SipDialog_allowEventCount(), SIPDIALOG_MAX_ALLOW_EVENTS);
}

// The INVITE's To has no tag, so a callee must add its own local tag, here b77, while the other
// dialog headers come from the request. Content-Length is 5 for the five characters of "v=0" and
// its line break.
TEST_F(DialogFixture, ResponseAtTheCalleeGetsTheLocalTagAndBody) {
    auto inv = siptext::parse(kInvite);
    d->isUac = 0;
    snprintf(d->localTag, sizeof d->localTag, "%s", "b77");
    SipBody body;
    SipBody_set(&body, "v=0\r\n", 5, "application/sdp", "");
    ASSERT_TRUE(SIPDIALOG_makeResponse(nullptr, d, msg.get(), inv.get(), 200, "OK", 4, &body));
    EXPECT_EQ(startLine(msg.get()), "SIP/2.0 200 OK");
    EXPECT_EQ(header(msg.get(), "To"), "<sip:bob@example.com>;tag=b77");
    EXPECT_EQ(header(msg.get(), "Content-Type"), "application/sdp");
    EXPECT_EQ(header(msg.get(), "Content-Length"), "5");
    EXPECT_EQ(header(msg.get(), "CSeq"), "101 INVITE");

    // The caller adds no tag; without the request and without a task nothing is found.
    d->isUac = 1;
    // The local tag is still set at this point, so its absence from To shows that the caller's
    // role alone prevents it from being added.
    ASSERT_TRUE(SIPDIALOG_makeResponse(nullptr, d, msg.get(), inv.get(), 180, "Ringing", 4, nullptr));
    EXPECT_EQ(header(msg.get(), "To"), "<sip:bob@example.com>");
    EXPECT_FALSE(SIPDIALOG_makeResponse(nullptr, d, msg.get(), nullptr, 200, "OK", 4, nullptr));
}

// IPv4 and the combined setting use the IPv4 address, and IPv6 gives a bracketed one. An undefined
// or unknown version, such as 7, falls back to loopback instead of failing.
TEST_F(DialogFixture, SelfAddressByIpVersion) {
    struct Case {
        int ipVersion;
        const char* addr;
    } cases[] = {
        {SIP_IP_V4, "192.0.2.10"},
        {SIP_IP_BOTH, "192.0.2.10"},
        {SIP_IP_V6, "[2001:db8::10]"},
        {SIP_IP_UNDEFINED, "127.0.0.1"},
        {7, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        d->ipVersion = c.ipVersion;
        NetAddr a;
        SIPDIALOG_getSelfAddr(d, &a);
        char text[100];
        // The false leaves the port out of the text, so the comparison needs only the address.
        ASSERT_TRUE(NetAddr_toURLStringWithOptionalPort(&a, false, text, sizeof text));
        EXPECT_STREQ(text, c.addr) << c.ipVersion;
    }
    // With no address source installed, even a valid IPv4 setting ends at the loopback address.
    SipDialog_setSelfAddrSource(nullptr);
    d->ipVersion = SIP_IP_V4;
    NetAddr a;
    SIPDIALOG_getSelfAddr(d, &a);
    char text[100];
    NetAddr_toURLStringWithOptionalPort(&a, false, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1");
}

// The check works in one direction only: a secure dialog refuses an insecure channel, but an
// ordinary dialog takes requests from either kind.
TEST_F(DialogFixture, SecureDialogDropsRequestsFromInsecureChannels) {
    struct Case {
        uint8_t dialogSecure;
        bool channelSecure;
        bool taken;
    } cases[] = {{0, false, true}, {0, true, true}, {1, true, true}, {1, false, false}};
    for (const Case& c : cases) {
        d->secure = c.dialogSecure;
        EXPECT_EQ(SIPDIALOG_verifyEnc(d, c.channelSecure), c.taken);
    }
}

TEST_F(DialogFixture, ResetLeavesAnIdleRecord) {
    establish(true);
    // Together with establish(), this fills the record with values that differ from the idle ones,
    // so the checks below show that the reset really changed them.
    d->call = SipCallRef{4, 2, 9};
    d->byeReasonText = g_strdup("x");
    SipDialogData_reset(d);
    EXPECT_EQ(d->call.stackID, -1);
    // Idle counters and references are -1, not 0, so a record that was merely zeroed is not the
    // same as one that was reset.
    EXPECT_EQ(d->localCSeq, -1);
    EXPECT_EQ(d->answeredCSeq, -1);
    EXPECT_EQ(SIPDIALOG_routeCount(&d->routeSet), 0u);
    EXPECT_FALSE(d->remoteTargetValid);
    EXPECT_EQ(d->callId, nullptr);
    EXPECT_EQ(d->byeReasonText, nullptr);
    // The session timer fields go back to working defaults, not to zero, so the next call can use
    // them directly.
    EXPECT_EQ(d->sessionInterval, 1800u);
    EXPECT_EQ(d->minInterval, 90u);
    EXPECT_EQ(d->localRefresher, 1);
    EXPECT_EQ(d->transferRef, -1);
    EXPECT_EQ(d->referTrans, -1);
    EXPECT_EQ(d->lastTransError, -1);
}

// The outcome is computed from the kind, the status and the text alone, so no dialog is needed. A
// provisional status such as 100 or 180 sends nothing and keeps the entry, while a final answer or
// a failure removes it. A 302 to a REFER still counts as confirmed. NOTIFY and PRACK answers are
// dropped silently, even a 481.
TEST(SipDialogOutgoing, AnswersToSentRequestsByKind) {
    struct Case {
        uint32_t kind;
        int status;  // -1: the transaction failed
        uint32_t signal;
        int reasonKind;
        int reasonStatus;
        const char* text;
        bool removed;
    } cases[] = {
        {SIPDIALOG_OUT_REFER, 202, SIPUA_Refer_Cnf, SIP_REASON_NONE, 0, "", true},
        {SIPDIALOG_OUT_REFER, 100, 0, SIP_REASON_NONE, 0, "", false},
        {SIPDIALOG_OUT_REFER, 302, SIPUA_Refer_Cnf, SIP_REASON_NONE, 0, "", true},
        {SIPDIALOG_OUT_REFER, 486, SIPUA_Refer_Rej, SIPDIALOG_REASON_PEER_ERROR, 486, "Busy Here", true},
        {SIPDIALOG_OUT_REFER, -1, SIPUA_Refer_Rej, SIPDIALOG_REASON_TRANSPORT, 0, "", true},
        {SIPDIALOG_OUT_INFO, 200, SIPUA_Info_Cnf, SIP_REASON_NONE, 0, "", true},
        {SIPDIALOG_OUT_INFO, 603, SIPUA_Info_Rej, SIPDIALOG_REASON_PEER_ERROR, 603, "Busy Here", true},
        {SIPDIALOG_OUT_INFO, -1, SIPUA_Info_Rej, SIP_REASON_WRONG_STATE, 0, "", true},
        {SIPDIALOG_OUT_INFO, 180, 0, SIP_REASON_NONE, 0, "", false},
        {SIPDIALOG_OUT_NOTIFY, 200, 0, SIP_REASON_NONE, 0, "", true},
        {SIPDIALOG_OUT_PRACK, 481, 0, SIP_REASON_NONE, 0, "", true},
    };
    for (const Case& c : cases) {
        // The same text is passed for each row, but a failed transaction must report an empty one:
        // the text belongs only to an error sent by the peer.
        const SipDialogOutcome o = SIPDIALOG_outgoingOutcome(c.kind, c.status, "Busy Here");
        SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.status));
        EXPECT_EQ(o.signal, c.signal);
        EXPECT_EQ(o.removeEntry, c.removed);
        // Rows without a reason kind check only the signal and the removal, so their status and
        // text columns are not compared.
        if (c.reasonKind != SIP_REASON_NONE) {
            EXPECT_EQ(o.reason.kind, c.reasonKind);
            EXPECT_EQ(o.reason.status, c.reasonStatus);
            EXPECT_STREQ(o.reason.text, c.text);
        }
    }
}

}  // namespace
