// Request completion by the user agent over message records: Contact forms,
// outbound Route, credentials after a proxy challenge, server-type extras,
// Via, branch and the user agent's own MESSAGE.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FsmResourceCheck.h"
#include "SipMsgText.h"
#include "cfg/applstrt.h"
#include "sip/sipmodule.h"
#include "sip/sipuabuild.h"
#include "strbuf.h"

namespace {

// The kind sits in the top three bits and the instance from bit 15 up, so an instance must stay
// below 16384 or it runs into the kind. SipTuCookie(1, 3) is 0x20000000 | 0x18000 = 0x20018000.
// The shifts are done unsigned because kind 4 and above reaches the sign bit; kind 5 gives a
// negative cookie.
int32_t SipTuCookie(int kind, int instance) { return int32_t(uint32_t(kind) << 29 | uint32_t(instance) << 15); }

// Encodes into a zero-filled string of 40000 bytes and then cuts it to the length the sink
// reports. The sink writes straight into the string's storage, so the string must not be resized
// before the encoding is done.
std::string encode(const SipMsg* m) {
    std::string out(40000, '\0');
    StrBuf sink;
    StrBuf_init(&sink, &out[0], uint32_t(out.size()));
    SipMsg_encode(m, &sink);
    out.resize(StrBuf_length(&sink));
    return out;
}

// Every value of the header, one per line of the encoding (comma lists split by the encoder's own lines).
std::string header(const SipMsg* m, const std::string& name) {
    // Works on the encoded text, so tests compare what would go on the wire rather than the parsed
    // fields. Several values are joined with "|", which makes an unwanted second header show up in
    // a plain equality check. A missing header gives "".
    const std::string text = encode(m);
    std::string values;
    // The leading line break ties the match to the start of a line, so a name that is only the
    // tail of a longer header name is not found.
    for (size_t at = text.find("\r\n" + name + ": "); at != std::string::npos;
         at = text.find("\r\n" + name + ": ", at + 2)) {
        // The 4 is the line break plus ": "; for "Via" the value starts at + 3 + 4.
        const size_t from = at + name.size() + 4;
        if (!values.empty()) values += "|";
        values += text.substr(from, text.find("\r\n", from) - from);
    }
    return values;
}

std::string contactUrl(const SipMsg* m, uint32_t i = 0) {
    const SipHdrSlot* c = SipMsg_getHeaderAt(m, SIPHDR_CONTACT, i);
    if (!c) return "<none>";
    char buf[512];
    SipUrl_encodeToString(&c->contact.nameAddr.url, buf, sizeof buf, &m->pool);
    return buf;
}

std::string contactParam(const SipMsg* m, const char* name) {
    const SipHdrSlot* c = SipMsg_getHeaderAt(m, SIPHDR_CONTACT, 0);
    if (!c || !SipParams_has(&c->contact.params, &m->pool, name, SIP_PARAM_MODE_NOCASE)) return "<none>";
    const char* v = SipParams_getValue(&c->contact.params, &m->pool, name, SIP_PARAM_MODE_NOCASE);
    return v ? v : "";
}

// Carries no Contact, Route or credentials, so whatever of these a test finds afterwards was added
// by the completion. Tests insert extra headers in front of "Max-Forwards" and replace "tag=f1",
// so both texts have to stay.
const char* kInvite =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKabc\r\n"
    "From: <sip:alice@example.com>;tag=f1\r\n"
    "To: <sip:bob@example.com>\r\n"
    "Call-ID: call-1@192.0.2.10\r\n"
    "CSeq: 101 INVITE\r\n"
    "Max-Forwards: 70\r\n"
    "Content-Length: 0\r\n\r\n";

// Has no Max-Forwards line, so the insertion trick used with kInvite does not work here: find
// would return npos and insert would throw.
const char* kRegister =
    "REGISTER sip:example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKreg\r\n"
    "From: <sip:alice@example.com>;tag=r1\r\n"
    "To: <sip:alice@example.com>\r\n"
    "Call-ID: reg-1@192.0.2.10\r\n"
    "CSeq: 1 REGISTER\r\n"
    "Content-Length: 0\r\n\r\n";

// Holds one build state and everything it points to. A test adjusts ua or config, loads a request
// with setRequest, runs complete() and reads the result through msg(). The state keeps raw
// pointers into the fixture, so it must not be used after the fixture is gone.
struct UaFixture : ::testing::Test {
    std::unique_ptr<SipConfig> config{new SipConfig};
    SipSupportedTable supportedTable;
    SipUaBuildState ua;
    std::unique_ptr<struct SIPUA_Trans_Req> req{new struct SIPUA_Trans_Req};
    std::unique_ptr<SipTransUserMsg> out{new SipTransUserMsg};
    // Reached through ua.messageCSeq, so the message builder advances this very variable from one
    // call to the next.
    int32_t messageCSeq = 1;
    // Together with dialogHasEntry this gives the callback three answers: null for no entry, ""
    // for an entry without a proxy, and a text to route by. The completion treats each
    // differently.
    std::string dialogProxyText;
    bool dialogHasEntry = false;

    void SetUp() override {
        // The plain new leaves the structure uninitialised, so it is cleared first; the quirks and
        // profile values below are written into the cleared memory and would be lost if the order
        // were turned round.
        memset(config.get(), 0, sizeof *config);
        SipServerQuirks_build(&config->serverQuirks, SIP_SERVER_TYPE_2);
        SipProfileConfig& p = config->profile;
        // Each transport and IP version has its own port, so the port in a Contact shows which
        // setting was picked: 5070 can only be TCP over IPv4, 5171 only TLS over IPv6.
        p.udpPortV4 = 5060;
        p.tcpPortV4 = 5070;
        p.tlsPortV4 = 5071;
        p.udpPortV6 = 5160;
        p.tcpPortV6 = 5170;
        p.tlsPortV6 = 5171;
        p.eDefaultTransport = SIP_DT_UDP;
        // The type 4 test expects these bytes back as the epid 001A2B3C4D5E.
        const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
        memcpy(config->macAddress, mac, 6);
        SipSupportedTable_init(&supportedTable);
        SipUaBuildState_init(&ua);
        ua.config = config.get();
        ua.supported = &supportedTable;
        NetAddr_initFromString(&ua.localAddrV4, "192.0.2.10", 5060, NET_PROTO_UDP);
        NetAddr_initFromString(&ua.localAddrV6, "2001:db8::10", 5060, NET_PROTO_UDP);
        ua.messageCSeq = &messageCSeq;
        // The callback has no captures, so it finds the fixture through this pointer. It is stored
        // as UaFixture* even when a derived fixture runs, which is the type the callback casts
        // back to.
        ua.owner = this;
        ua.dialogProxy = [](void* owner, const SipMsg*) -> const char* {
            auto* self = static_cast<UaFixture*>(owner);
            // The returned text belongs to dialogProxyText and holds only until that string is
            // next changed.
            return self->dialogHasEntry ? self->dialogProxyText.c_str() : nullptr;
        };
        // A default request is loaded here, so a test may call complete() without loading one
        // itself.
        setRequest(kInvite, 0);
    }

    // Loads a fresh request with transaction id 7. Fields such as outboundIndex and bKeepRouting
    // are wiped each time, so tests set them after this call. A failed parse ends only this
    // helper, not the calling test.
    void setRequest(const char* text, int32_t cookie, bool stripContact = false) {
        auto m = siptext::parse(text);
        ASSERT_TRUE(m) << text;
        memset(req.get(), 0, sizeof *req);
        req->transId = 7;
        req->cookie = cookie;
        SipMsg_copy(&req->msg, m.get());
        if (stripContact) SipMsg_clearMultiHeader(&req->msg, SIPHDR_CONTACT);
    }

    // Reads req and writes out; msg() then shows the result of the latest call, so a test must
    // read it before completing the next request.
    SipUaCompleteResult complete() { return SIPUA_completeTransReq(&ua, req.get(), out.get()); }
    SipMsg* msg() { return &out->Msg; }
};

// The IP version picks the address, and the transport picks the port and the transport parameter.
// IPv6 with TCP takes 2001:db8::10 and tcpPortV6, giving
// "sip:alice@[2001:db8::10]:5170;transport=tcp". With both versions no port is written, and an
// undefined or unknown version falls back to 127.0.0.1. The user is the one of From.
TEST_F(UaFixture, OrdinaryContactByIpVersionAndTransportKind) {
    struct Case {
        int ipVersion;
        int transport;
        const char* url;
    } cases[] = {
        {SIP_IP_V4, SIP_DT_UDP, "sip:alice@192.0.2.10:5060"},
        {SIP_IP_V4, SIP_DT_TCP, "sip:alice@192.0.2.10:5070;transport=tcp"},
        {SIP_IP_V4, SIP_DT_TLS, "sip:alice@192.0.2.10:5071;transport=tls"},
        {SIP_IP_V4, SIP_DT_TLS_TCP, "sip:alice@192.0.2.10"},
        {SIP_IP_V6, SIP_DT_UDP, "sip:alice@[2001:db8::10]:5160"},
        {SIP_IP_V6, SIP_DT_TCP, "sip:alice@[2001:db8::10]:5170;transport=tcp"},
        {SIP_IP_BOTH, SIP_DT_UDP, "sip:alice@192.0.2.10"},
        {SIP_IP_BOTH, SIP_DT_TLS, "sip:alice@192.0.2.10;transport=tls"},
        {SIP_IP_UNDEFINED, SIP_DT_UDP, "sip:alice@127.0.0.1"},
        {5, SIP_DT_UDP, "sip:alice@127.0.0.1"},
    };
    for (const Case& c : cases) {
        ua.ipVersion = c.ipVersion;
        config->profile.eDefaultTransport = c.transport;
        setRequest(kInvite, 0);
        ASSERT_EQ(complete(), SIPUA_COMPLETE_SEND);
        EXPECT_EQ(contactUrl(msg()), c.url) << c.ipVersion << "/" << c.transport;
        EXPECT_EQ(SipMsg_numHeaders(msg(), SIPHDR_CONTACT), 1u);
    }
    // A port of 0 is not written.
    ua.ipVersion = SIP_IP_V4;
    // The loop left an unknown IP version behind, so version and transport are both set again
    // before the port is taken away.
    config->profile.eDefaultTransport = SIP_DT_UDP;
    config->profile.udpPortV4 = 0;
    setRequest(kInvite, 0);
    complete();
    EXPECT_EQ(contactUrl(msg()), "sip:alice@192.0.2.10");
}

TEST_F(UaFixture, GruuIsTheContactOfAnInviteButNotOfARegister) {
    // ua.gruu is a bare pointer into this string, so the string has to live as long as the
    // completions that use it.
    const std::string gruu = "sip:alice@example.com;gr=urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6";
    ua.gruu = gruu.c_str();
    ua.gruuInUse = 1;
    ua.instanceEnabled = 1;
    // The quotes are part of the value itself; the Contact parameter is compared with them
    // included.
    ua.instanceValue = "\"<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>\"";
    // TCP makes a wrong result visible: the ordinary Contact would show port 5070 and
    // transport=tcp, neither of which the GRUU has.
    config->profile.eDefaultTransport = SIP_DT_TCP;

    setRequest(kInvite, 0);
    ASSERT_EQ(complete(), SIPUA_COMPLETE_SEND);
    // The GRUU keeps its own form: no transport, no port added.
    EXPECT_EQ(contactUrl(msg()), gruu);
    EXPECT_EQ(contactParam(msg(), "+sip.instance"), "<none>");

    // Same state, but a REGISTER with a cookie of kind 1: now the ordinary Contact is used and the
    // instance parameter appears, although the GRUU is still marked in use.
    setRequest(kRegister, SipTuCookie(1, 3));
    ASSERT_EQ(complete(), SIPUA_COMPLETE_SEND);
    EXPECT_EQ(contactUrl(msg()), "sip:alice@192.0.2.10:5070;transport=tcp");
    EXPECT_EQ(contactParam(msg(), "+sip.instance"), ua.instanceValue);

    // A GRUU that does not parse gives the ordinary Contact.
    ua.gruu = "not a uri";
    setRequest(kInvite, 0);
    complete();
    EXPECT_EQ(contactUrl(msg()), "sip:alice@192.0.2.10:5070;transport=tcp");
}

// reg-id needs outbound to be on and the "outbound" option tag to be supported, and is the
// outbound index plus one: 0, 4 and 11 give 1, 5 and 12.
TEST_F(UaFixture, RegisterContactCarriesRegIdAndInstance) {
    ua.outboundOn = 1;
    ua.instanceEnabled = 1;
    ua.instanceValue = "\"<urn:uuid:00000000-0000-5000-8000-000000000001>\"";
    SipSupportedTable_set(&supportedTable, "outbound", true);
    for (int index : {0, 4, 11}) {
        req->outboundIndex = index;
        setRequest(kRegister, SipTuCookie(1, 2));
        // setRequest has just zeroed the whole request, so the index has to be put in after it.
        // Without this line the later rounds would complete with index 0 and miss the expected 5
        // and 12.
        req->outboundIndex = index;
        ASSERT_EQ(complete(), SIPUA_COMPLETE_SEND);
        EXPECT_EQ(contactParam(msg(), "reg-id"), std::to_string(index + 1));
        EXPECT_EQ(contactParam(msg(), "+sip.instance"), ua.instanceValue);
    }
    // Without the option tag there is no reg-id; a dialog's request gets no registration parameters.
    SipSupportedTable_set(&supportedTable, "outbound", false);
    setRequest(kRegister, SipTuCookie(1, 2));
    complete();
    EXPECT_EQ(contactParam(msg(), "reg-id"), "<none>");
    // The instance parameter does not hang on the option tag, so it stays when reg-id goes.
    EXPECT_NE(contactParam(msg(), "+sip.instance"), "<none>");
    setRequest(kInvite, SipTuCookie(0, 2));
    complete();
    EXPECT_EQ(contactParam(msg(), "+sip.instance"), "<none>");
}

TEST_F(UaFixture, FeatureParametersUnderQuirk7) {
    SipServerQuirks_build(&config->serverQuirks, SIP_SERVER_TYPE_3);
    ua.outboundOn = 1;
    setRequest(kRegister, SipTuCookie(1, 0));
    ASSERT_EQ(complete(), SIPUA_COMPLETE_SEND);
    // The whole header is compared, so order and quoting count and any further parameter, such as
    // reg-id or "ob", would fail the test.
    EXPECT_EQ(header(msg(), "Contact"),
              "<sip:alice@192.0.2.10:5060>;audio=TRUE;video=TRUE;mobility=\"fixed\";"
              "duplex=\"full\";description=\"SOVRAK-SIP\"");
}

// Route and "ob" are decided separately. The Route comes from the request itself, else from the
// dialog's entry, else from the default proxy; "ob" also depends on outbound being on and on what
// the Contact already carries. The steps share one state, so later ones build on the proxy and
// flags set earlier.
TEST_F(UaFixture, OutboundRouteAndOb) {
    ua.outboundOn = 1;
    // Written without a scheme; the Route adds "sip:" and ";lr" around it. The dialog's proxy
    // further down already has its scheme, which is not doubled.
    ua.defaultOutboundProxy = "proxy.example.com:5070";
    // A new request without Route gets the default proxy, loose, and its Contact "ob".
    setRequest(kInvite, SipTuCookie(5, 0));
    ASSERT_EQ(complete(), SIPUA_COMPLETE_SEND);
    EXPECT_EQ(header(msg(), "Route"), "<sip:proxy.example.com:5070;lr>");
    EXPECT_EQ(contactUrl(msg()), "sip:alice@192.0.2.10:5060;ob");

    // A routed re-INVITE of a dialog keeps its own Route and gets "ob" on its Contact.
    std::string reInvite = kInvite;
    reInvite.insert(reInvite.find("Max-Forwards"),
                    "Route: <sip:edge.example.com;lr>\r\n"
                    "Contact: <sip:alice@192.0.2.10:5060>\r\n");
    setRequest(reInvite.c_str(), SipTuCookie(0, 1));
    ASSERT_EQ(complete(), SIPUA_COMPLETE_SEND);
    EXPECT_EQ(header(msg(), "Route"), "<sip:edge.example.com;lr>");
    EXPECT_EQ(contactUrl(msg()), "sip:alice@192.0.2.10:5060;ob");

    // Keep routing: no Route and no "ob".
    setRequest(kInvite, SipTuCookie(0, 1));
    // Has to follow setRequest, which clears the flag. The default proxy is still configured, so
    // the missing Route comes from this flag alone.
    req->bKeepRouting = 1;
    complete();
    EXPECT_EQ(SipMsg_numHeaders(msg(), SIPHDR_ROUTE), 0u);
    EXPECT_EQ(contactUrl(msg()), "sip:alice@192.0.2.10:5060");

    // A dialog's request takes the proxy its map entry stored; without an entry the default.
    dialogHasEntry = true;
    dialogProxyText = "sip:dialog-proxy.example.com";
    setRequest(kInvite, SipTuCookie(0, 4));
    complete();
    EXPECT_EQ(header(msg(), "Route"), "<sip:dialog-proxy.example.com;lr>");
    // An entry with an empty text adds no Route.
    dialogProxyText = "";
    setRequest(kInvite, SipTuCookie(0, 4));
    complete();
    // The default proxy is still set here, so an empty entry means "no Route" and does not fall
    // back to it as a missing entry does.
    EXPECT_EQ(SipMsg_numHeaders(msg(), SIPHDR_ROUTE), 0u);

    // Outbound off: the Route, but no "ob"; a Contact with +sip.instance never gets it.
    ua.outboundOn = 0;
    setRequest(kInvite, SipTuCookie(2, 0));
    complete();
    EXPECT_EQ(header(msg(), "Route"), "<sip:proxy.example.com:5070;lr>");
    EXPECT_EQ(contactUrl(msg()), "sip:alice@192.0.2.10:5060");
    ua.outboundOn = 1;
    std::string withInstance = kInvite;
    withInstance.insert(withInstance.find("Max-Forwards"),
                        "Contact: <sip:alice@192.0.2.10>;+sip.instance=\"<urn:uuid:1>\"\r\n");
    setRequest(withInstance.c_str(), SipTuCookie(2, 0));
    complete();
    // The given Contact goes out as it came: neither "ob" nor a port is added, although outbound
    // is on again.
    EXPECT_EQ(contactUrl(msg()), "sip:alice@192.0.2.10");
}

TEST_F(UaFixture, HostlessToAndRequestUriTakeTheProxy) {
    ua.defaultOutboundProxy = "proxy.example.com";
    setRequest(kInvite, SipTuCookie(2, 0));
    // The parsed URIs lose their hosts here while the users stay, so the completion has to join
    // "bob" with the proxy's host, in the To as well as in the request line.
    SipMsg_getHeader(&req->msg, SIPHDR_TO)->nameAddr.nameAddr.url.host = nullptr;
    req->msg.line.req.url.host = nullptr;
    ASSERT_EQ(complete(), SIPUA_COMPLETE_SEND);
    EXPECT_EQ(header(msg(), "To"), "<sip:bob@proxy.example.com>");
    EXPECT_EQ(encode(msg()).rfind("INVITE sip:bob@proxy.example.com SIP/2.0\r\n", 0), 0u);
}

TEST_F(UaFixture, NotARequestIsDropped) {
    auto inv = siptext::parse(kInvite);
    std::unique_ptr<SipMsg> rsp(new SipMsg);
    ASSERT_TRUE(SipMsg_initResponse(rsp.get(), inv.get(), 200, "OK"));
    // Only the message is replaced; the transaction id and cookie from SetUp stay. A response
    // gives DROP rather than REJECT, and the runtime test further down shows the difference:
    // nobody is told of a drop.
    SipMsg_copy(&req->msg, rsp.get());
    EXPECT_EQ(complete(), SIPUA_COMPLETE_DROP);
}

// Walks one state through three outcomes: credentials added, existing credentials kept, and the
// request rejected. The challenge flag stays on throughout, so the outcomes differ only by the
// request, the credentials and the stored challenge.
TEST_F(UaFixture, ProxyChallengeAddsCredentialsOrRejects) {
    std::unique_ptr<SipAuthContext> ctx(new SipAuthContext);
    std::unique_ptr<SipAuthState> state(new SipAuthState);
    SIPAUTH_init(ctx.get());
    SipAuthCredential creds[SIPAUTH_NUM_CREDENTIALS] = {};
    creds[0].inUse = 1;
    snprintf(creds[0].user, sizeof creds[0].user, "alice");
    snprintf(creds[0].password, sizeof creds[0].password, "secret");
    snprintf(creds[0].realm, sizeof creds[0].realm, "example.com");
    // The account is given twice, as a table entry tied to a realm and as a general user and
    // password. The last step therefore has to clear both.
    SIPAUTH_copyCredentials(ctx.get(), creds);
    SIPAUTH_setCredentials(ctx.get(), "alice", "", "secret", "");
    SIPAUTH_resetState(state.get());
    SIPAUTH_resetNonceCount(state.get());
    auto challenge = siptext::parse(
        "SIP/2.0 407 Proxy Authentication Required\r\nVia: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK1\r\n"
        "From: <sip:alice@example.com>;tag=1\r\nTo: <sip:bob@example.com>;tag=2\r\nCall-ID: x\r\nCSeq: 1 MESSAGE\r\n"
        "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"abc123\"\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(challenge);
    ua.proxyChallengeActive = 1;
    ua.storedChallenge = challenge.get();
    ua.authContext = ctx.get();
    ua.authState = state.get();

    ASSERT_EQ(complete(), SIPUA_COMPLETE_SEND);
    const std::string auth = header(msg(), "Proxy-Authorization");
    EXPECT_NE(auth.find("username=\"alice\""), std::string::npos) << auth;
    EXPECT_NE(auth.find("nonce=\"abc123\""), std::string::npos) << auth;
    // The answer is computed for this request's method (the stored challenge was for a MESSAGE).
    auto md5 = [](const std::string& s) {
        unsigned char d[16];
        unsigned n = 0;
        EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
        char hex[33];
        // Each round writes two digits and a terminator that the next round overwrites; the last
        // one starts at 30 and ends at 32, which just fits the 33 bytes.
        for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
        return std::string(hex);
    };
    // Digest without qop: MD5 of the hashed user, realm and password, the nonce, and the hashed
    // method and URI. As the challenge offers no qop, no client nonce or count enters. The URI is
    // "sip:example.com", without the user of the request line.
    const std::string expected = md5(md5("alice:example.com:secret") + ":abc123:" + md5("INVITE:sip:example.com"));
    EXPECT_NE(auth.find("response=\"" + expected + "\""), std::string::npos) << auth;

    // A request that already carries credentials is left alone.
    std::string withAuth = kInvite;
    withAuth.insert(withAuth.find("Max-Forwards"),
                    "Proxy-Authorization: Digest username=\"x\", realm=\"r\", "
                    "nonce=\"n\", uri=\"sip:b@c\", response=\"0\"\r\n");
    setRequest(withAuth.c_str(), 0);
    ASSERT_EQ(complete(), SIPUA_COMPLETE_SEND);
    // Counts headers rather than comparing text: a second set of credentials would make it 2.
    EXPECT_EQ(SipMsg_numHeaders(msg(), SIPHDR_PROXY_AUTHORIZATION), 1u);

    // No credentials for the realm: the request is not sent.
    creds[0].inUse = 0;
    SIPAUTH_copyCredentials(ctx.get(), creds);
    SIPAUTH_setCredentials(ctx.get(), "", "", "", "");
    SIPAUTH_resetState(state.get());
    setRequest(kInvite, 0);
    // proxyChallengeActive is still 1, so the request may not go out bare. With no stored
    // challenge and no account there is nothing to answer with, and the result is REJECT.
    ua.storedChallenge = nullptr;
    EXPECT_EQ(complete(), SIPUA_COMPLETE_REJECT);
}

TEST_F(UaFixture, ServerTypeExtras) {
    // Type 5: Proxy-Require firewall, once.
    SipServerQuirks_build(&config->serverQuirks, SIP_SERVER_TYPE_5);
    std::string withPr = kInvite;
    withPr.insert(withPr.find("Max-Forwards"), "Proxy-Require: com.nortelnetworks.firewall\r\n");
    // One text lacks the header and the other brings it along; both must end with a single value.
    // A duplicate would read as two values joined by "|".
    for (const char* text : {kInvite, withPr.c_str()}) {
        setRequest(text, 0);
        ASSERT_EQ(complete(), SIPUA_COMPLETE_SEND);
        EXPECT_EQ(header(msg(), "Proxy-Require"), "com.nortelnetworks.firewall");
        EXPECT_EQ(header(msg(), "Supported"), "");
    }

    // Type 4: epid on From, proxy=replace on Contact, two Supported values.
    SipServerQuirks_build(&config->serverQuirks, SIP_SERVER_TYPE_4);
    setRequest(kInvite, 0);
    ASSERT_EQ(complete(), SIPUA_COMPLETE_SEND);
    // The epid is the configured MAC address in upper-case hex without separators, appended after
    // the tag.
    EXPECT_EQ(header(msg(), "From"), "<sip:alice@example.com>;tag=f1;epid=001A2B3C4D5E");
    EXPECT_EQ(contactParam(msg(), "proxy"), "replace");
    const std::string supported = header(msg(), "Supported");
    // Looked up by substring, so the two values may come in either order, on one line or on two.
    EXPECT_NE(supported.find("msrtc-event-categories"), std::string::npos) << supported;
    EXPECT_NE(supported.find("gruu-10"), std::string::npos) << supported;
    EXPECT_EQ(header(msg(), "Proxy-Require"), "");

    // An existing epid stays; a Contact URI with "gruu" gets no proxy parameter.
    std::string withEpid = kInvite;
    withEpid.replace(withEpid.find("tag=f1"), 6, "tag=f1;epid=ABC");
    withEpid.insert(withEpid.find("Max-Forwards"), "Contact: <sip:alice@example.com;gruu>\r\n");
    setRequest(withEpid.c_str(), 0);
    complete();
    EXPECT_EQ(header(msg(), "From"), "<sip:alice@example.com>;tag=f1;epid=ABC");
    EXPECT_EQ(contactParam(msg(), "proxy"), "<none>");

    // Hold and resume Call-Info under quirk 6, only when none is present.
    SipServerQuirks q;
    SipServerQuirks_build(&q, SIP_SERVER_TYPE_3);
    for (int kind : {SIP_CALLINFO_NONE, SIP_CALLINFO_HOLD, SIP_CALLINFO_RESUME}) {
        auto m = siptext::parse(kInvite);
        // Calls the extras directly, without a completion. The message is parsed anew each round
        // because a Call-Info left from the hold round would keep the resume one from being added.
        SIPUA_addServerTypeExtras(m.get(), &q, kind, config->macAddress, false);
        const SipHdrSlot* info = SipMsg_getHeaderAt(m.get(), SIPHDR_CALL_INFO, 0);
        EXPECT_EQ(info ? info->callInfo.uri : "<none>",
                  std::string(kind == SIP_CALLINFO_NONE   ? "<none>"
                              : kind == SIP_CALLINFO_HOLD ? "urn:x-norvel-remotecc:hold"
                                                          : "urn:x-norvel-remotecc:resume"));
    }

    // sip.ice on the first Contact with the ICE flag under quirk 21 (type 6).
    SipServerQuirks_build(&config->serverQuirks, SIP_SERVER_TYPE_6);
    ua.iceFlag = 1;
    setRequest(kInvite, 0);
    complete();
    EXPECT_EQ(contactParam(msg(), "sip.ice"), "TRUE");
    // The server type stays the same, so the quirk alone is shown not to be enough; the flag is
    // needed too.
    ua.iceFlag = 0;
    setRequest(kInvite, 0);
    complete();
    EXPECT_EQ(contactParam(msg(), "sip.ice"), "<none>");
}

// A branch is "z9hG4bK", 32 hex digits, a dot and the caller's number. The time is passed in, so
// equal input can be repeated exactly; a change of one millisecond or of the CSeq changes the
// digits.
TEST(SipUaBranch, EqualWithinOneMillisecondDifferentOtherwise) {
    auto a = siptext::parse(kInvite);
    char b1[64], b2[64];
    SIPUA_generateBranchAt(a.get(), 1, 1000, b1, sizeof b1);
    SIPUA_generateBranchAt(a.get(), 1, 1000, b2, sizeof b2);
    EXPECT_STREQ(b1, b2);
    EXPECT_EQ(strncmp(b1, "z9hG4bK", 7), 0);
    EXPECT_EQ(strlen(b1), 7u + 32 + 2);
    // Offset 39 is the 7 characters of the prefix plus the 32 digits.
    EXPECT_STREQ(b1 + 39, ".1");

    SIPUA_generateBranchAt(a.get(), 1, 1001, b2, sizeof b2);
    EXPECT_STRNE(b1, b2);
    SipMsg_getHeader(a.get(), SIPHDR_CSEQ)->cseq.number = 102;
    SIPUA_generateBranchAt(a.get(), 1, 1000, b2, sizeof b2);
    EXPECT_STRNE(b1, b2);
    // A number above the signed 32-bit range must be printed unsigned. The result takes 7 + 32 + 1
    // + 10 = 50 characters, which fits the 64-byte buffer.
    SIPUA_generateBranchAt(a.get(), 4000000000u, 1000, b2, sizeof b2);
    EXPECT_NE(std::string(b2).find(".4000000000"), std::string::npos);

    // The digest is MD5 over the identity parts and the time, without separators.
    auto b = siptext::parse(kInvite);
    // Two of the three identities are bob's, from the request line and the To, and alice's is
    // From; then come the Call-ID, the CSeq number and the time. Tags and the old Via do not
    // enter. A new parse is used because the first message's CSeq was changed to 102.
    const std::string input = std::string("bob") + "example.com" + "alice" + "example.com" + "bob" + "example.com" +
                              "call-1@192.0.2.10" + "101" + "1000";
    unsigned char d[16];
    unsigned n = 0;
    EVP_Digest(input.data(), input.size(), d, &n, EVP_md5(), nullptr);
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    // The number 7 appears only after the dot; it is not part of the hashed input.
    SIPUA_generateBranchAt(b.get(), 7, 1000, b1, sizeof b1);
    EXPECT_EQ(std::string(b1), std::string("z9hG4bK") + hex + ".7");
}

TEST_F(UaFixture, ViaBuilder) {
    std::unique_ptr<SipMsg> m(new SipMsg);
    SipMsg_initRequest(m.get());
    SipMsg_setMethod(m.get(), SIPMETHOD_OPTIONS);
    // A given branch is used as it is. The address was set up with UDP and port 5060, yet the Via
    // names TCP and carries no port.
    ASSERT_TRUE(SIPUA_addVia(m.get(), "z9hG4bKgiven", &ua.localAddrV6));
    EXPECT_EQ(header(m.get(), "Via"), "SIP/2.0/TCP [2001:db8::10];branch=z9hG4bKgiven");
    NetAddr none;
    NetAddr_init(&none);
    // Starts the message over to remove the first Via, so that the count of 0 below shows that the
    // refused call added nothing.
    SipMsg_initRequest(m.get());
    EXPECT_FALSE(SIPUA_addVia(m.get(), nullptr, &none));
    EXPECT_EQ(SipMsg_numVia(m.get()), 0u);
}

TEST_F(UaFixture, MessageBuilder) {
    std::unique_ptr<SipMsg> m(new SipMsg);
    SipBody body;
    SipBody_set(&body, "hello", 5, "text/plain", "");
    NetAddr_initAsAny(&ua.localAddrV4, NET_ADDR_TYPE_IPV4);
    ASSERT_TRUE(SIPUA_buildMessage(&ua, m.get(), "msg-1@h", "sip:alice@example.com", "sip:bob@example.com", &body));
    const std::string text = encode(m.get());
    // 36 is the length of the compared text including its "\r", so this checks the complete
    // request line.
    EXPECT_EQ(text.compare(0, 36, "MESSAGE sip:bob@example.com SIP/2.0\r"), 0) << text;
    EXPECT_EQ(header(m.get(), "CSeq"), "1 MESSAGE");
    EXPECT_EQ(header(m.get(), "Max-Forwards"), "70");
    EXPECT_EQ(header(m.get(), "Call-ID"), "msg-1@h");
    EXPECT_EQ(header(m.get(), "To"), "<sip:bob@example.com>");
    EXPECT_EQ(header(m.get(), "From").rfind("<sip:alice@example.com>;tag=", 0), 0u);
    EXPECT_EQ(header(m.get(), "Via").rfind("SIP/2.0/TCP 127.0.0.1;branch=z9hG4bK", 0), 0u) << header(m.get(), "Via");
    EXPECT_EQ(header(m.get(), "Content-Type"), "text/plain");
    EXPECT_EQ(text.substr(text.size() - 5), "hello");

    // The counter moves on; a bad From stays "localhost"; a bad To fails.
    ASSERT_TRUE(SIPUA_buildMessage(&ua, m.get(), "msg-2@h", "::bad::", "sip:bob@example.com", &body));
    // The same message object is built again, and a single CSeq value shows that the build starts
    // over instead of adding to the old headers.
    EXPECT_EQ(header(m.get(), "CSeq"), "2 MESSAGE");
    EXPECT_EQ(header(m.get(), "From").rfind("<sip:localhost>;tag=", 0), 0u) << header(m.get(), "From");
    EXPECT_FALSE(SIPUA_buildMessage(&ua, m.get(), "msg-3@h", "sip:alice@example.com", "::bad::", &body));

    // Another IP version: no Via, no body.
    ua.ipVersion = 4;
    // The call still reports success, so its return value does not tell a caller that the Via and
    // the body are absent.
    ASSERT_TRUE(SIPUA_buildMessage(&ua, m.get(), "msg-4@h", "sip:alice@example.com", "sip:bob@example.com", &body));
    EXPECT_EQ(SipMsg_numVia(m.get()), 0u);
    EXPECT_EQ(m->iContentLength, 0u);
}

TEST(SipUaCapabilities, FlagsFollowOptionsAndQuirks) {
    std::unique_ptr<SipConfig> cfg(new SipConfig);
    memset(cfg.get(), 0, sizeof *cfg);
    SipAllowTable allow;
    SipSupportedTable sup;
    SipAllowTable_init(&allow);
    SipSupportedTable_init(&sup);
    SipServerQuirks_build(&cfg->serverQuirks, SIP_SERVER_TYPE_2);
    const int32_t options[] = {SIP_OPTION_REFER, SIP_OPTION_GRUU, SIP_OPTION_OUTBOUND, SIP_OPTION_MESSAGE};
    // The list is plain storage; only the first optionCount entries count, so the count has to be
    // set along with it.
    memcpy(cfg->optionList, options, sizeof options);
    cfg->optionCount = 4;
    SIPUA_setCapabilityFlags(&allow, &sup, cfg.get());
    EXPECT_TRUE(SipAllowTable_isEnabled(&allow, "REFER"));
    EXPECT_TRUE(SipAllowTable_isEnabled(&allow, "MESSAGE"));
    // UPDATE, like "timer" below, comes on without being listed; the quirks of some server types
    // switch them off.
    EXPECT_TRUE(SipAllowTable_isEnabled(&allow, "UPDATE"));
    EXPECT_FALSE(SipSupportedTable_isEnabled(&sup, "replaces"));
    EXPECT_TRUE(SipSupportedTable_isEnabled(&sup, "gruu"));
    EXPECT_TRUE(SipSupportedTable_isEnabled(&sup, "outbound"));
    EXPECT_TRUE(SipSupportedTable_isEnabled(&sup, "path"));
    EXPECT_FALSE(SipSupportedTable_isEnabled(&sup, "com.sovrak.sdp.extensions.v1"));
    EXPECT_TRUE(SipSupportedTable_isEnabled(&sup, "timer"));

    // Type 10 turns timer off, type 0 turns UPDATE off; an option past the count is not read.
    cfg->optionCount = 1;
    SipServerQuirks_build(&cfg->serverQuirks, SIP_SERVER_TYPE_10);
    SIPUA_setCapabilityFlags(&allow, &sup, cfg.get());
    EXPECT_FALSE(SipSupportedTable_isEnabled(&sup, "timer"));
    EXPECT_FALSE(SipAllowTable_isEnabled(&allow, "MESSAGE"));
    SipServerQuirks_build(&cfg->serverQuirks, SIP_SERVER_TYPE_0);
    SIPUA_setCapabilityFlags(&allow, &sup, cfg.get());
    EXPECT_FALSE(SipAllowTable_isEnabled(&allow, "UPDATE"));
}

}  // namespace

// ---- the completion as the user agent's handler, on the runtime ---------------------------------

namespace {

// What a species received. The field at holds the receiver's species id, which tells the layer,
// the registration and the user agent apart in one common list.
struct Seen {
    uint32_t signal;
    uint32_t at;
    int32_t transId;
    int32_t userRef;
    int32_t exception;
    std::string text;
};
// Guards g_seen, which the handlers fill and the test reads.
std::mutex g_lock;
std::vector<Seen> g_seen;
// The handlers get no fixture, so each test copies its state here before posting. The copy still
// points to the fixture's config and tables, and later changes to the fixture's ua do not reach
// it.
SipUaBuildState g_ua;
std::unique_ptr<SipMsg> g_resend;

constexpr FsmAddr kLayer{SPEC_SipTrLay, 0};
constexpr FsmAddr kUaAddr{SPEC_SipUa, 0};
constexpr FsmAddr kReg{SPEC_SipReg, 0};

void remember(Seen s) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_seen.push_back(std::move(s));
}

// The user agent's part that these functions play: completion of every
// request, and the 407 re-send (asked here by SIP_Options_Req).
void uaShim(FsmTask* task) {
    switch (task->signal) {
    case SIPUA_Trans_Req: SIPUA_Ready_doSIPTransReq(task, &g_ua, kLayer); return;
    // The rejection arrives at the user agent, not at the species that posted the request; only
    // the cookie in iUserRef says whose transaction it was.
    case SIPTrans_Rej: {
        const auto* r = static_cast<const SipTransRej*>(fsm_msgData(task->msg));
        remember(Seen{task->signal, task->self.specId, r->iTransId, r->iUserRef, r->iException, ""});
        return;
    }
    // The 9 and the cookie are the transaction id and user reference the test expects to see at
    // the layer.
    case SIP_Options_Req: SIPUA_sendWithNewBranch(task, g_resend.get(), 9, SipTuCookie(1, 4), 0, 2, 0, 0); return;
    default: fsm_unexpectedMsg(task, task->msg);
    }
}

// Stands in for both the layer and the registration. The message is read only for a transaction
// request long enough to hold one; anything else is recorded with -1, -1 and an empty text.
void layerRecorder(FsmTask* task) {
    Seen s{task->signal, task->self.specId, -1, -1, 0, ""};
    if (task->signal == SIPTrans_Req && task->msg->len >= sizeof(SipTransUserMsg)) {
        const auto* u = static_cast<const SipTransUserMsg*>(fsm_msgData(task->msg));
        s.transId = u->iTransId;
        s.userRef = u->iUserRef;
        s.text = encode(&u->Msg);
    }
    remember(s);
}

struct Priv {
    FsmStateJob state;
};
// Wraps one handler as a species with a single state. Each handler gives its own type, and so its
// own state table and descriptor, without further code.
template <FsmStateJob Job>
struct Species {
    static constexpr FsmStateRow rows[] = {{0, "Only", Job}};
    static void construct(FsmTask* task) {
        // Zeroed memory owned by the task; destruct frees it. The state job must be set here, as
        // the task starts out with this one.
        auto* p = static_cast<Priv*>(g_malloc0(sizeof(Priv)));
        p->state = Job;
        task->privData = p;
    }
    static void destruct(FsmTask* task) { g_free(task->privData); }
    static const char* name(int i) { return fsm_stateTableName(rows, 1, i); }
    static int index(const char* n) { return fsm_stateTableIndex(rows, 1, n); }
    static int current(const void* p) { return fsm_stateTableCurrent(rows, 1, p); }
    static void set(void* p, int i) { fsm_stateTableSet(rows, 1, p, i); }
    static constexpr SPEC_DESC desc = {fsm_runStateJob, construct, destruct, name, index, current, set};
};

const int kProc0[] = {0};
const FsmInstCfg kOneInst = {1, kProc0, nullptr, 0, 0, 0};
// The user agent's handler runs between two recorders, one instance each. The FSM_NO_ID row ends
// the table and has to stay last.
const FsmSpecCfg kShimSpecies[] = {
    {SPEC_SipUa, &Species<uaShim>::desc, 1, &kOneInst},
    {SPEC_SipTrLay, &Species<layerRecorder>::desc, 1, &kOneInst},
    {SPEC_SipReg, &Species<layerRecorder>::desc, 1, &kOneInst},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

// Runs the fixture's state on the real runtime with the shim species. A test copies ua to g_ua,
// posts with submit() and reads the records with seen().
struct UaRuntime : UaFixture {
    fsmtest::ResourceCheck resources;
    void SetUp() override {
        UaFixture::SetUp();
        ua.dialogProxy = nullptr;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_seen.clear();
        }
        // The clock and the species table are both set before the runtime starts, and TearDown
        // puts them back after it has stopped.
        sys_useManualClock(true);
        fsmcfg_setSpeciesConfig(kShimSpecies);
        ASSERT_EQ(start_zul_icemodule(), 0);
        // The resource check spans only the test's own traffic: it begins after the start, and
        // ends before the stop once the loop has settled.
        resources.begin();
    }
    void TearDown() override {
        EXPECT_TRUE(fsmtest::settleLoop());
        resources.end();
        stop_zul_icemodule();
        fsmcfg_setSpeciesConfig(nullptr);
        sys_useManualClock(false);
        // Freed only after the runtime has stopped, since the shim reads it while handling
        // SIP_Options_Req.
        g_resend.reset();
        UaFixture::TearDown();
    }
    // The request as a registration hands it to the user agent.
    void submit(const char* text, int32_t transId, int32_t cookie) {
        auto m = siptext::parse(text);
        ASSERT_TRUE(m);
        MsgBuf* buf = sys_getBuf(sys_getGlobData(), kReg, sizeof(struct SIPUA_Trans_Req));
        auto* r = static_cast<struct SIPUA_Trans_Req*>(fsm_msgData(buf));
        // Clears only the fields in front of msg. The message is filled by SipMsg_copy, and
        // bSecure and bKeepRouting are set by hand below.
        memset(r, 0, offsetof(struct SIPUA_Trans_Req, msg));
        r->transId = transId;
        r->cookie = cookie;
        SipMsg_copy(&r->msg, m.get());
        r->bSecure = 0;
        r->bKeepRouting = 0;
        ASSERT_TRUE(sys_postMsg(sys_getGlobData(), SIPUA_Trans_Req, kUaAddr.specId, 0, kReg.specId, 0, buf));
    }
    // Lets the loop settle first, so everything posted so far has been handled, then returns a
    // copy taken under the lock. The list is not emptied: counts in a test run on from call to
    // call.
    static std::vector<Seen> seen() {
        EXPECT_TRUE(fsmtest::settleLoop());
        std::lock_guard<std::mutex> guard(g_lock);
        return g_seen;
    }
};

TEST_F(UaRuntime, CompletedRequestGoesToTheLayerAndAFailedChallengeComesBackAs403) {
    ua.defaultOutboundProxy = "proxy.example.com";
    // Copied after the proxy is set; the other way round the handler would add no Route.
    g_ua = ua;
    submit(kRegister, 12, SipTuCookie(1, 3));
    auto s = seen();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].signal, uint32_t(SIPTrans_Req));
    EXPECT_EQ(s[0].at, kLayer.specId);
    EXPECT_EQ(s[0].transId, 12);
    EXPECT_EQ(s[0].userRef, SipTuCookie(1, 3));
    EXPECT_NE(s[0].text.find("\r\nContact: <sip:alice@192.0.2.10:5060>"), std::string::npos) << s[0].text;
    EXPECT_NE(s[0].text.find("\r\nRoute: <sip:proxy.example.com;lr>"), std::string::npos) << s[0].text;

    // A response handed in as a request is dropped: nothing reaches anyone.
    submit(
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK1\r\nFrom: <sip:a@x>;tag=1\r\n"
        "To: <sip:b@x>;tag=2\r\nCall-ID: c\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
        13, SipTuCookie(1, 3));
    // Still the one record from before: a dropped request produces neither a transaction nor a
    // rejection.
    EXPECT_EQ(seen().size(), 1u);

    // The proxy challenge is active but cannot be answered: the owner's transaction is rejected with 403.
    g_ua.proxyChallengeActive = 1;
    submit(kRegister, 14, SipTuCookie(1, 5));
    s = seen();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].signal, uint32_t(SIPTrans_Rej));
    EXPECT_EQ(s[1].at, kUaAddr.specId);
    EXPECT_EQ(s[1].transId, 14);
    EXPECT_EQ(s[1].userRef, SipTuCookie(1, 5));
    EXPECT_EQ(s[1].exception, 403);
}

TEST_F(UaRuntime, ResendAfterAChallengeTakesANewBranch) {
    g_ua = ua;
    g_resend = siptext::parse(kRegister);
    ASSERT_TRUE(g_resend);
    // The buffer is empty because the signal is only a trigger; the request to send again is taken
    // from g_resend, which therefore has to be set before the post.
    MsgBuf* buf = sys_getBuf(sys_getGlobData(), kReg, 0);
    ASSERT_TRUE(sys_postMsg(sys_getGlobData(), SIP_Options_Req, kUaAddr.specId, 0, kReg.specId, 0, buf));
    auto s = seen();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].signal, uint32_t(SIPTrans_Req));
    EXPECT_EQ(s[0].transId, 9);
    EXPECT_EQ(s[0].userRef, SipTuCookie(1, 4));
    const size_t at = s[0].text.find("\r\nVia: ");
    ASSERT_NE(at, std::string::npos);
    // The 7 skips the line break and "Via: ". The search for the end starts at + 2 so that it does
    // not find the line break it began with.
    const std::string via = s[0].text.substr(at + 7, s[0].text.find("\r\n", at + 2) - at - 7);
    EXPECT_EQ(via.find("z9hG4bKreg"), std::string::npos) << via;
    EXPECT_NE(via.find(";branch=z9hG4bK"), std::string::npos) << via;
    EXPECT_NE(via.find(".1"), std::string::npos) << via;
}

}  // namespace
