// What the dialog's builders and the user agent's completion write, read by
// an independent SIP parser (osip, from Debian): every message parses, and
// the fields the protocol fixes (request line, CSeq, branch, Route order,
// Contact parameters, body) read back as the builders meant them.
#include <gtest/gtest.h>
#include <glib.h>
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SipMsgText.h"
#include "sip/sipmodule.h"
#include "sip/sipuabuild.h"
#include "sipdialog.h"
#include "strbuf.h"

namespace {

// Encodes straight into the string's storage, so the string is cut to the used length only
// afterwards. A message that does not encode within 40000 bytes marks the test as failed, but the
// function still returns.
std::string encode(const SipMsg* m) {
    std::string out(40000, '\0');
    StrBuf sink;
    StrBuf_init(&sink, &out[0], uint32_t(out.size()));
    EXPECT_TRUE(SipMsg_encode(m, &sink));
    out.resize(StrBuf_length(&sink));
    return out;
}

// osip leaves absent fields null, and a std::string must not be built from null.
std::string str(const char* s) { return s ? s : ""; }

// Looks up a parameter by name, ignoring case. One without a value gives (none) and a missing one
// gives an empty string, so a bare flag such as ob can be told from no flag at all.
std::string param(osip_list_t* params, const char* name) {
    for (int i = 0; i < osip_list_size(params); ++i) {
        auto* p = static_cast<osip_generic_param_t*>(osip_list_get(params, i));
        if (p && p->gname && strcasecmp(p->gname, name) == 0) return p->gvalue ? p->gvalue : "(none)";
    }
    return "";
}

// osip allocates the text, so it is copied and then given back with osip_free. A missing URI, or
// one osip cannot write out, gives an empty string.
std::string uriText(osip_uri_t* uri) {
    char* text = nullptr;
    if (!uri || osip_uri_to_str(uri, &text) != 0) return "";
    std::string out = text;
    osip_free(text);
    return out;
}

// The message as osip reads it.
struct Read {
    // Stays false when osip rejects the text. The other fields are then empty, so the tests check
    // this one first.
    bool parsed = false;
    std::string method, requestUri, cseqNumber, cseqMethod, branch, body;
    std::vector<std::string> routes;
    std::string contactUri, regId, instance, obParam, transportParam;
};

// The osip message lives only inside this function. Its fields are copied into strings and it is
// freed on both ways out after a successful init, so a Read holds no osip memory.
Read readBack(const std::string& text) {
    Read r;
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return r;
    if (osip_message_parse(m, text.data(), text.size()) != 0) {
        osip_message_free(m);
        return r;
    }
    r.parsed = true;
    r.method = str(m->sip_method);
    r.requestUri = uriText(m->req_uri);
    if (m->cseq) {
        r.cseqNumber = str(m->cseq->number);
        r.cseqMethod = str(m->cseq->method);
    }
    osip_via_t* via = nullptr;
    // Index 0 is the topmost Via, which names the current transaction. The getter returns a
    // negative value when there is no such header.
    if (osip_message_get_via(m, 0, &via) >= 0 && via) r.branch = param(&via->via_params, "branch");
    osip_route_t* route = nullptr;
    // Collects the Route headers from the top down so that their order can be checked, and stops
    // at the first index without one.
    for (int i = 0; osip_message_get_route(m, i, &route) >= 0 && route; ++i) r.routes.push_back(uriText(route->url));
    osip_contact_t* c = nullptr;
    if (osip_message_get_contact(m, 0, &c) >= 0 && c && c->url) {
        r.contactUri = uriText(c->url);
        // reg-id and +sip.instance are parameters of the Contact header, while ob and transport
        // belong to the URI inside it. osip keeps separate lists for them, so a parameter written
        // in the wrong place reads back as missing.
        r.regId = param(&c->gen_params, "reg-id");
        r.instance = param(&c->gen_params, "+sip.instance");
        r.obParam = param(&c->url->url_params, "ob");
        r.transportParam = param(&c->url->url_params, "transport");
    }
    osip_body_t* body = nullptr;
    // Copied by length, since a body may contain null bytes.
    if (osip_message_get_body(m, 0, &body) >= 0 && body && body->body) r.body.assign(body->body, body->length);
    osip_message_free(m);
    return r;
}

// A fixed address, so that the built messages do not depend on the machine. It serves IPv4 only
// and returns false for another family.
bool selfAddr(int family, NetAddr* out) {
    return family == NET_ADDR_TYPE_IPV4 && NetAddr_initFromString(out, "192.0.2.10", 5060, NET_PROTO_UDP);
}

struct Interop : ::testing::Test {
    // osip's parser has to be initialised before the first message is parsed; once for the suite
    // is enough.
    static void SetUpTestSuite() { parser_init(); }
    SipDialogData* d = nullptr;
    std::unique_ptr<SipMsg> msg{new SipMsg};

    // The address source is set outside the dialog data, so TearDown() takes it away again.
    // ipVersion has to be IPv4, because selfAddr() answers for no other family.
    void SetUp() override {
        SipDialog_setSelfAddrSource(selfAddr);
        d = static_cast<SipDialogData*>(g_malloc0(sizeof(SipDialogData)));
        SipDialogData_init(d, FsmAddr{SPEC_SipDialog, 0});
        d->ipVersion = SIP_IP_V4;
    }
    void TearDown() override {
        // What the data holds is released before the block itself is freed.
        SipDialogData_release(d);
        g_free(d);
        SipDialog_setSelfAddrSource(nullptr);
    }
};

TEST_F(Interop, DialogRequestsReadBackAsBuilt) {
    // The caller's dialog after a 2xx with a strict and a loose proxy on the way.
    auto ok = siptext::parse(
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bKinv\r\nFrom: <sip:alice@example.com>;tag=a1\r\n"
        "To: <sip:bob@example.com>;tag=b1\r\nCall-ID: i1@192.0.2.10\r\nCSeq: 101 INVITE\r\n"
        "Record-Route: <sip:p1.example.com;lr>\r\nRecord-Route: <sip:p2.example.com>\r\n"
        "Contact: <sip:bob@192.0.2.20:5070;transport=tcp>\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(ok);
    // The role is set before the route set is built, because the caller uses the Record-Route list
    // in reverse and the callee uses it as it stands.
    d->isUac = 1;
    SIPDIALOG_setCallId(d, "i1@192.0.2.10");
    SIPDIALOG_setParty(d, &d->fromParty, &SipMsg_getHeader(ok.get(), SIPHDR_FROM)->nameAddr, &ok->pool);
    SIPDIALOG_setParty(d, &d->toParty, &SipMsg_getHeader(ok.get(), SIPHDR_TO)->nameAddr, &ok->pool);
    // The INVITE's number, so the next request takes 102.
    d->localCSeq = 101;
    ASSERT_TRUE(SIPDIALOG_setRouteSet(d, ok.get()));
    ASSERT_TRUE(SIPDIALOG_setRemoteTarget(d, ok.get()));

    ASSERT_TRUE(SIPDIALOG_createRequest(d, msg.get(), SIPMETHOD_BYE, true, nullptr));
    Read r = readBack(encode(msg.get()));
    ASSERT_TRUE(r.parsed);
    EXPECT_EQ(r.method, "BYE");
    // Reversed, the route starts with p2, which has no lr and so is a strict router. Its URI moves
    // into the request line, p1 becomes the first Route, and the Contact of the 2xx goes last so
    // that the real target is not lost.
    EXPECT_EQ(r.requestUri, "sip:p2.example.com");
    ASSERT_EQ(r.routes.size(), 2u);
    EXPECT_EQ(r.routes[0], "sip:p1.example.com;lr");
    EXPECT_EQ(r.routes[1], "sip:bob@192.0.2.20:5070;transport=tcp");
    EXPECT_EQ(r.cseqNumber, "102");
    EXPECT_EQ(r.cseqMethod, "BYE");
    EXPECT_EQ(r.branch.rfind("z9hG4bK", 0), 0u);

    // The ACK of that 2xx and the BYE that follows it.
    NetAddr self;
    SIPDIALOG_getSelfAddr(d, &self);
    auto invite = siptext::parse(
        "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bKinv\r\n"
        "From: <sip:alice@example.com>;tag=a1\r\nTo: <sip:bob@example.com>\r\nCall-ID: i1@192.0.2.10\r\n"
        "CSeq: 101 INVITE\r\nContent-Length: 0\r\n\r\n");
    std::unique_ptr<SipMsg> ack(new SipMsg);
    ASSERT_TRUE(SIPDIALOG_constructAck(d, ack.get(), invite.get(), ok.get(), nullptr, &self));
    r = readBack(encode(ack.get()));
    ASSERT_TRUE(r.parsed);
    EXPECT_EQ(r.method, "ACK");
    // An ACK repeats the number of the INVITE it confirms instead of taking a new one.
    EXPECT_EQ(r.cseqNumber, "101");
    EXPECT_EQ(r.requestUri, "sip:p2.example.com");
    // This BYE is derived from the ACK, and its number is one above the ACK's 101.
    ASSERT_TRUE(SIPDIALOG_buildByeFromAck(d, msg.get(), ack.get()));
    r = readBack(encode(msg.get()));
    ASSERT_TRUE(r.parsed);
    EXPECT_EQ(r.method, "BYE");
    EXPECT_EQ(r.cseqNumber, "102");

    // CANCEL of the stored INVITE: same branch and number.
    SipMsg_copy(&d->invite, invite.get());
    // The stored INVITE loses its Via, so the CANCEL has to take the branch set on the next line.
    // The copy must come before this, as it would bring the Via back.
    SipMsg_clearMultiHeader(&d->invite, SIPHDR_VIA);
    SIPDIALOG_setInviteBranch(d, "z9hG4bKinv");
    ASSERT_TRUE(SIPDIALOG_buildCancel(d, msg.get()));
    r = readBack(encode(msg.get()));
    ASSERT_TRUE(r.parsed);
    EXPECT_EQ(r.method, "CANCEL");
    // A CANCEL goes where the INVITE went, so it keeps the INVITE's request line and ignores p2
    // from the route set learned later.
    EXPECT_EQ(r.requestUri, "sip:bob@example.com");
    EXPECT_EQ(r.cseqNumber, "101");
    EXPECT_EQ(r.cseqMethod, "CANCEL");
    EXPECT_EQ(r.branch, "z9hG4bKinv");
}

TEST_F(Interop, CompletedRegisterAndMessageReadBackAsBuilt) {
    std::unique_ptr<SipConfig> config(new SipConfig);
    // Settings not named below therefore stay zero.
    memset(config.get(), 0, sizeof *config);
    SipServerQuirks_build(&config->serverQuirks, SIP_SERVER_TYPE_2);
    // TCP and port 5070 must win over the UDP and 5060 in localAddrV4, as the Contact checked
    // below shows.
    config->profile.eDefaultTransport = SIP_DT_TCP;
    config->profile.tcpPortV4 = 5070;
    SipSupportedTable supported;
    SipSupportedTable_init(&supported);
    SipSupportedTable_set(&supported, "outbound", true);
    SipUaBuildState ua;
    SipUaBuildState_init(&ua);
    ua.config = config.get();
    ua.supported = &supported;
    NetAddr_initFromString(&ua.localAddrV4, "192.0.2.10", 5060, NET_PROTO_UDP);
    ua.outboundOn = 1;
    ua.instanceEnabled = 1;
    ua.instanceValue = "\"<urn:uuid:00000000-0000-5000-8000-00000000abcd>\"";
    // Given without lr; the Route made from it reads back with ;lr added.
    ua.defaultOutboundProxy = "sip:edge.example.com";
    int32_t counter = 1;
    // The build state keeps a pointer, so counter has to live as long as ua is used. It stands at
    // 1, the number the MESSAGE carries.
    ua.messageCSeq = &counter;

    auto reg = siptext::parse(
        "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/TCP 192.0.2.10;branch=z9hG4bKr\r\n"
        "From: <sip:alice@example.com>;tag=r1\r\nTo: <sip:alice@example.com>\r\nCall-ID: r1@192.0.2.10\r\n"
        "CSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n");
    std::unique_ptr<struct SIPUA_Trans_Req> req(new struct SIPUA_Trans_Req);
    // Clears only the fields in front of msg. The message itself is filled by SipMsg_copy.
    memset(req.get(), 0, offsetof(struct SIPUA_Trans_Req, msg));
    req->cookie = int32_t(0x20000001u | (2u << 15));
    // Index 2 becomes reg-id 3 in the Contact, one higher.
    req->outboundIndex = 2;
    SipMsg_copy(&req->msg, reg.get());
    req->bSecure = 0;
    req->bKeepRouting = 0;
    std::unique_ptr<SipTransUserMsg> out(new SipTransUserMsg);
    // The REGISTER above has neither Contact nor Route; completion adds both from the build state
    // and writes the result to out.
    ASSERT_EQ(SIPUA_completeTransReq(&ua, req.get(), out.get()), SIPUA_COMPLETE_SEND);
    Read r = readBack(encode(&out->Msg));
    ASSERT_TRUE(r.parsed);
    EXPECT_EQ(r.contactUri, "sip:alice@192.0.2.10:5070;transport=tcp");
    EXPECT_EQ(r.regId, "3");
    EXPECT_EQ(r.instance, "\"<urn:uuid:00000000-0000-5000-8000-00000000abcd>\"");
    EXPECT_EQ(r.obParam, "") << "a Contact with +sip.instance gets no ob";
    ASSERT_EQ(r.routes.size(), 1u) << encode(&out->Msg);
    EXPECT_EQ(r.routes[0], "sip:edge.example.com;lr");

    SipBody body;
    SipBody_set(&body, "hello there", 11, "text/plain", "");
    ASSERT_TRUE(
        SIPUA_buildMessage(&ua, msg.get(), "m1@192.0.2.10", "sip:alice@example.com", "sip:bob@example.com", &body));
    r = readBack(encode(msg.get()));
    ASSERT_TRUE(r.parsed);
    EXPECT_EQ(r.method, "MESSAGE");
    EXPECT_EQ(r.requestUri, "sip:bob@example.com");
    EXPECT_EQ(r.cseqNumber, "1");
    EXPECT_EQ(r.body, "hello there");
    // 41 characters in all, of which the first seven are the prefix z9hG4bK.
    EXPECT_EQ(r.branch.size(), 7u + 32 + 2);
}

}  // namespace
