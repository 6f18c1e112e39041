// What the call procedures send during a call on the runtime, read by an
// independent SIP parser (osip, from Debian): the INVITE's session timer,
// the PRACK's RAck, the callee's 200 with its Record-Route order, and the
// sipfrag NOTIFY of a transfer.
#include <gtest/gtest.h>
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <strings.h>

#include "SipDialogRig.h"

using namespace dialogrig;

namespace {

// The message as osip reads it: the start line and the named headers.
struct Parsed {
    // Stays false when osip cannot allocate or parse the message; the other fields are then empty,
    // so the tests assert ok before reading them.
    bool ok = false;
    std::string first;  // method or status
    // Number and method joined by one space, as in "100 INVITE".
    std::string cseq;
    std::string body, contentType;
    // URIs from top to bottom, without the angle brackets of the header.
    std::vector<std::string> recordRoutes;
    // The name is matched without regard to case and the first entry wins. A missing header and
    // one with an empty value both give "", so this cannot tell them apart.
    std::string header(const std::string& name) const {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
        return "";
    }
    // Holds just the headers for which osip has no field of its own, such as Session-Expires, RAck
    // or Event. CSeq, Content-Type and Record-Route are parsed into separate fields and have to be
    // read from the members above.
    std::vector<std::pair<std::string, std::string>> headers;
};

// Copies what the tests need out of osip's structure into plain strings, so that the osip message
// can be freed before returning.
Parsed parse(const std::string& text) {
    Parsed p;
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return p;
    if (osip_message_parse(m, text.data(), text.size()) != 0) {
        osip_message_free(m);
        return p;
    }
    p.ok = true;
    // osip sets a method for requests; without one the message is a response, and its status code
    // is turned into text, such as "200".
    p.first = m->sip_method ? m->sip_method : std::to_string(m->status_code);
    if (m->cseq) p.cseq = std::string(m->cseq->number) + " " + m->cseq->method;
    osip_body_t* body = nullptr;
    // The length is passed on because a body may contain zero bytes, and its line ends must
    // survive the comparison.
    if (osip_message_get_body(m, 0, &body) >= 0 && body && body->body) p.body.assign(body->body, body->length);
    if (m->content_type && m->content_type->type)
        p.contentType =
            std::string(m->content_type->type) + "/" + (m->content_type->subtype ? m->content_type->subtype : "");
    osip_record_route_t* rr = nullptr;
    for (int i = 0; osip_message_get_record_route(m, i, &rr) >= 0 && rr; ++i) {
        char* t = nullptr;
        // osip allocates the text, so it goes back through osip_free once it has been copied.
        if (osip_uri_to_str(rr->url, &t) == 0) {
            p.recordRoutes.push_back(t);
            osip_free(t);
        }
    }
    osip_header_t* h = nullptr;
    for (int i = 0; osip_message_get_header(m, i, &h) >= 0 && h; ++i)
        p.headers.emplace_back(h->hname ? h->hname : "", h->hvalue ? h->hvalue : "");
    osip_message_free(m);
    return p;
}

struct CallInterop : DialogRuntime {
    // osip's parser tables must be set up before the first parse; once for the suite is enough.
    static void SetUpTestSuite() { parser_init(); }
    // The cookie by which a delivered transaction answer finds the call of dialog i.
    static int32_t call(uint32_t i) { return SipDialog_cookie(int(i), SIPDIALOG_COOKIE_CALL); }
};

TEST_F(CallInterop, OutgoingInviteAndPrack) {
    configure(1);
    settle();
    placeCall(1);
    settle();
    auto reqs = seen(SIPUA_Trans_Req);
    ASSERT_EQ(reqs.size(), 1u);
    Parsed inv = parse(reqs[0].text);
    ASSERT_TRUE(inv.ok) << reqs[0].text;
    EXPECT_EQ(inv.first, "INVITE");
    EXPECT_EQ(inv.cseq, "100 INVITE");
    EXPECT_EQ(inv.header("Session-Expires"), "1800");
    EXPECT_EQ(inv.contentType, "application/sdp");

    // RAck is built from two messages: RSeq 4711 of this answer and CSeq "100 INVITE" of the
    // request it answers. The PRACK itself takes the next number, 101.
    deliver(SIPTrans_Prov_Cnf, 1,
            answer(183, "Session Progress", 100, "Require: 100rel\r\nRSeq: 4711\r\nContact: <sip:bob@192.0.2.20>\r\n"),
            call(1));
    settle();
    reqs = seen(SIPUA_Trans_Req);
    ASSERT_EQ(reqs.size(), 2u);
    Parsed prack = parse(reqs[1].text);
    ASSERT_TRUE(prack.ok) << reqs[1].text;
    EXPECT_EQ(prack.first, "PRACK");
    EXPECT_EQ(prack.cseq, "101 PRACK");
    EXPECT_EQ(prack.header("RAck"), "4711 100 INVITE");
}

TEST_F(CallInterop, CalleesAnswerKeepsTheRouteOrder) {
    configure(2);
    settle();
    auto m = siptext::parse(
        "INVITE sip:alice@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20;branch=z9hG4bKi\r\n"
        "From: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>\r\nCall-ID: ci@192.0.2.20\r\n"
        "CSeq: 1 INVITE\r\nContact: <sip:bob@192.0.2.20>\r\nRecord-Route: <sip:pa.example.com;lr>\r\n"
        "Record-Route: <sip:pb.example.com;lr>\r\nSupported: timer\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(m);
    MsgBuf* buf;
    auto* r = build<SipDialogRecvInviteReq>(kUa, &buf);
    // The same 5 comes back as the last member of the SipCallRef in the allocation below.
    r->ref.cookie = 5;
    SipMsg_copy(&r->invite, m.get());
    snprintf(r->localTag, sizeof r->localTag, "l9");
    r->replaced.stackID = -1;
    send(SIPUA_Recv_Invite_Req, dialog(2), kUa, buf);
    settle();
    build<SipDialogCallRefMsg>(kStack, &buf)->ref = SipCallRef{1, 2, 5};
    send(SIPUA_Dialog_Allocated, dialog(2), kStack, buf);
    auto* res = build<SipDialogInviteRes>(kStack, &buf);
    // The pool has to be initialised first, as the contact decoded next is given this pool for its
    // storage.
    SipDialogPayloadPool_init(&res->pool);
    SipUrl_decodeFromString(&res->contact, "sip:alice@192.0.2.10", &res->pool.pool, true);
    SipUrl_init(&res->gruuContact);
    // Five bytes: "v=0" and the CRLF.
    SipBody_set(&res->answer, "v=0\r\n", 5, "application/sdp", "");
    send(SIPUA_Invite_Res, dialog(2), kStack, buf);
    settle();
    auto out = seen(SIPTrans_Res);
    ASSERT_EQ(out.size(), 1u);
    Parsed ok = parse(out[0].text);
    ASSERT_TRUE(ok.ok) << out[0].text;
    EXPECT_EQ(ok.first, "200");
    ASSERT_EQ(ok.recordRoutes.size(), 2u);
    // Both ends derive their route sets from this list, so a response has to repeat the request's
    // order, pa before pb.
    EXPECT_EQ(ok.recordRoutes[0], "sip:pa.example.com;lr");
    EXPECT_EQ(ok.recordRoutes[1], "sip:pb.example.com;lr");
    // The INVITE supports the timer but asks for no interval, so the callee puts in 1800 and names
    // itself, the uas, as refresher.
    EXPECT_EQ(ok.header("Session-Expires"), "1800;refresher=uas");
    EXPECT_EQ(ok.body, "v=0\r\n");
}

TEST_F(CallInterop, TransferNotifyCarriesTheSipfrag) {
    configure(3);
    settle();
    placeCall(3);
    settle();
    deliver(SIPTrans_Cnf, 3, answer(200, "OK", 100, "Contact: <sip:bob@192.0.2.20>\r\n"), call(3));
    settle();
    MsgBuf* buf;
    build<SipDialogSecureBodyMsg>(kStack, &buf);
    send(SIPUA_Invite_Cnf_Ack, dialog(3), kStack, buf);
    // The REFER must fall inside the existing dialog: the same Call-ID, the peer's tag b7 in From
    // and the local tag a1 in To.
    deliver(SIPTrans_Ind, 3,
            "REFER sip:alice@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20;branch=z9hG4bKr\r\n"
            "From: <sip:bob@example.com>;tag=b7\r\nTo: <sip:alice@example.com>;tag=a1\r\nCall-ID: " +
                std::string(kCallId) +
                "\r\nCSeq: 9 REFER\r\nRefer-To: <sip:carol@192.0.2.30>\r\nContent-Length: 0\r\n\r\n",
            -1, 30);
    postEmpty(SIPUA_Refer_Res, dialog(3), kStack);
    settle();
    // Built as coming from dialog 4 but sent to dialog 3, which received the REFER and owes its
    // sender the NOTIFY.
    auto* frag = build<SipDialogSipFragInd>(dialog(4), &buf);
    snprintf(frag->text, sizeof frag->text, "SIP/2.0 200 OK");
    // "SIP/2.0 200 OK" is 14 characters; the terminating zero is not counted.
    frag->length = 14;
    frag->status = 200;
    send(SIPUA_SipFrag_Ind, dialog(3), dialog(4), buf);
    settle();
    auto reqs = seen(SIPUA_Trans_Req);
    ASSERT_FALSE(reqs.empty());
    // The INVITE is recorded here too, so the NOTIFY is taken from the end of the list.
    Parsed notify = parse(reqs.back().text);
    ASSERT_TRUE(notify.ok) << reqs.back().text;
    EXPECT_EQ(notify.first, "NOTIFY");
    EXPECT_EQ(notify.header("Event"), "refer");
    // A final status, here 200, ends the subscription with this very NOTIFY.
    EXPECT_EQ(notify.header("Subscription-State"), "terminated;reason=noresource");
    EXPECT_EQ(notify.contentType, "message/sipfrag");
    EXPECT_EQ(notify.body, "SIP/2.0 200 OK");
}

}  // namespace
