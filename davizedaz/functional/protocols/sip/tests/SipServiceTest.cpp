// The service species on the runtime with a recording user agent and, where
// a test names one, a recording presence client: the SERVICE requests, the
// answers and the GRUU passed on, reconfiguration and reset.
#include <glib.h>

#include <string>

#include "SipEvTestHarness.h"
#include "sip/sipmodule.h"
#include "sip/sipservice.h"
#include "sip/sipuabuild.h"

namespace {

using sipev::cseqOf;
using sipev::headerOf;
using sipev::kUa;

// A species the configuration knows and these tests do not otherwise start, as the presence client.
constexpr uint32_t kPresenceSpec = SPEC_HQFSM;
// Service requests are sent from this address, and the tests expect the confirmation to come back
// to the same species id.
constexpr FsmAddr kPresence{kPresenceSpec, 0};

// The presence argument tells the runtime which species acts as presence client. A test on this
// fixture gets kPresenceSpec by default; a derived fixture can pass another id.
struct Service : sipev::Runtime {
    explicit Service(uint32_t presence = kPresenceSpec) : Runtime(SPEC_SipService, &SipService_specDesc, presence) {}

    // Sends one SERVICE request as the presence client would. The 0 passed along with the body
    // text does not mean an empty body: the first test finds "<q/>" whole in the request.
    // g_strlcpy cuts a URI that is longer than its field and still terminates it.
    void service(const char* from, const char* to, const char* body = "", const char* type = "") {
        MsgBuf* buf;
        SipServiceReq* q = build<SipServiceReq>(kPresence, &buf);
        SipBody_set(&q->body, body, 0, type, "");
        g_strlcpy(q->fromUri, from, sizeof q->fromUri);
        g_strlcpy(q->toUri, to, sizeof q->toUri);
        send(SIP_Service_Req, subject(), kPresence, buf);
    }
    // Plays the user agent handing over a GRUU. The text sits behind a leading int32_t, so both
    // the buffer size and the write position count that field; at most 511 characters and the
    // terminator fit.
    void gruu(const char* text) {
        MsgBuf* buf = buffer(kUa, sizeof(int32_t) + 512);
        g_strlcpy(static_cast<char*>(fsm_msgData(buf)) + sizeof(int32_t), text, 512);
        send(SIPUA_Set_Gruu, subject(), kUa, buf);
    }
};

// FSM_NO_ID in place of a species id leaves the service without a client to report to.
struct ServiceWithoutPresence : Service {
    ServiceWithoutPresence() : Service(FSM_NO_ID) {}
};

// Two requests are queued before settle() runs them, so both come from one configuration and can
// be compared header by header.
TEST_F(Service, RequestsCarryConsecutiveCSeqOnOneCallIdAndTag) {
    configure(0, "proxy.example.com");
    service("sip:alice@example.com", "sip:pres@example.com:5070", "<q/>", "application/xml");
    service("sip:alice@example.com", "sip:pres@example.com");
    settle();
    EXPECT_EQ(state(), "Active");
    auto sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 2u);
    // The texts are copied because sent is assigned again further down, while a and b are still
    // needed for comparison there.
    const std::string a = sent[0].text;
    const std::string b = sent[1].text;
    // The 38 characters are the method, the URI with its port and "SIP/"; the protocol version
    // after them is left open.
    EXPECT_EQ(a.compare(0, 38, "SERVICE sip:pres@example.com:5070 SIP/"), 0) << a;
    EXPECT_EQ(sent[0].transId, -1);
    EXPECT_EQ(uint32_t(sent[0].cookie), 0x60000001u);
    EXPECT_EQ(cseqOf(b), cseqOf(a) + 1);
    // The first number is not fixed, so the test checks its range, 257 to 65278, and compares
    // later numbers relative to it.
    EXPECT_GE(cseqOf(a), 0x0101);
    EXPECT_LE(cseqOf(a), 0xfefe);
    EXPECT_EQ(headerOf(a, "Call-ID"), headerOf(b, "Call-ID"));
    EXPECT_NE(headerOf(a, "Call-ID").find("@127.0.0.1"), std::string::npos);
    // Taking the text from ";tag=" onward leaves the URI out of the comparison. If the tag were
    // missing, substr would throw on npos and the test would fail there.
    const std::string tagA = headerOf(a, "From").substr(headerOf(a, "From").find(";tag="));
    const std::string tagB = headerOf(b, "From").substr(headerOf(b, "From").find(";tag="));
    EXPECT_EQ(tagA, tagB);
    EXPECT_EQ(headerOf(a, "Allow"), "INVITE,ACK,CANCEL,BYE,UPDATE,INFO,OPTIONS,NOTIFY");
    EXPECT_EQ(headerOf(a, "Supported"), "100rel,timer");
    EXPECT_NE(headerOf(a, "Via").find("SIP/2.0/TCP 127.0.0.1;branch=z9hG4bK"), std::string::npos);
    EXPECT_EQ(headerOf(a, "Content-Type"), "application/xml");
    EXPECT_NE(a.find("\r\n\r\n<q/>"), std::string::npos);

    // A reconfiguration makes a new Call-ID, keeps the tag and the counter; a reset changes nothing.
    configure(0);
    // The reset gets no confirmation, and the species stays Active and goes on sending.
    postEmpty(SIP_Reset_To_Idle_Req, subject(), kUa);
    service("sip:alice@example.com", "sip:pres@example.com");
    settle();
    EXPECT_EQ(state(), "Active");
    EXPECT_TRUE(seen(SIP_Reset_To_Idle_Cnf).empty());
    // seen() returns the messages since the start of the test, so the new request is the third
    // one, at index 2.
    sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(cseqOf(sent[2].text), cseqOf(b) + 1);
    EXPECT_NE(headerOf(sent[2].text, "Call-ID"), headerOf(a, "Call-ID"));
    EXPECT_EQ(headerOf(sent[2].text, "From").substr(headerOf(sent[2].text, "From").find(";tag=")), tagA);
}

// The request is sent first because its cookie and CSeq are needed to make up a matching answer.
// Answer and GRUU then travel from the user agent's side through the species to the client.
TEST_F(Service, AnswersAndTheGruuGoToThePresenceClient) {
    configure();
    service("sip:alice@example.com", "sip:pres@example.com");
    settle();
    auto sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 1u);
    deliver(SIPTrans_Cnf,
            "SIP/2.0 200 OK\r\nVia: SIP/2.0/TCP 127.0.0.1;branch=z9hG4bKx\r\nFrom: <sip:alice@example.com>;tag=a\r\n"
            "To: <sip:pres@example.com>;tag=p\r\nCall-ID: c\r\nCSeq: " +
                std::to_string(cseqOf(sent[0].text)) +
                " SERVICE\r\nContent-Type: multipart/mixed;boundary=\"b1\"\r\nContent-Length: 5\r\n\r\nhello",
            sent[0].cookie, 77, 1);
    gruu("sip:alice@example.com;gr=urn:uuid:1");
    settle();
    auto cnf = seen(SIP_Service_Cnf);
    ASSERT_EQ(cnf.size(), 1u);
    EXPECT_EQ(cnf[0].at.specId, kPresenceSpec);
    const auto& c = cnf[0].as<SipServiceCnf>();
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.flag, 1);
    EXPECT_EQ(std::string(c.body.text), "hello");
    // The content type is passed on without its parameters; the boundary arrives in a field of its
    // own, with the quotes removed.
    EXPECT_EQ(std::string(c.body.contentType), "multipart/mixed");
    EXPECT_EQ(std::string(c.body.boundary), "b1");
    auto ind = seen(SIP_Service_Config_Ind);
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(std::string(ind[0].as<SipServiceConfigInd>().gruu), "sip:alice@example.com;gr=urn:uuid:1");
    EXPECT_EQ(std::string(ind[0].as<SipServiceConfigInd>().instance),
              "\"<urn:uuid:00000000-0000-5000-8000-000000000001>\"");
}

TEST_F(ServiceWithoutPresence, ResultsAreDroppedWhenNoPresenceClientExists) {
    // Before any configuration a SERVICE request is not the species' business.
    service("sip:alice@example.com", "sip:pres@example.com");
    // Settling before configure() has the early request handled while the species is still Idle,
    // so it is dropped and not sent later.
    settle();
    EXPECT_EQ(state(), "Idle");
    EXPECT_TRUE(seen(SIPUA_Trans_Req).empty());
    configure();
    service("sip:alice@example.com", "sip:pres@example.com");
    settle();
    auto sent = seen(SIPUA_Trans_Req);
    ASSERT_EQ(sent.size(), 1u);
    deliver(SIPTrans_Cnf,
            "SIP/2.0 404 Not Found\r\nVia: SIP/2.0/TCP 127.0.0.1;branch=z9hG4bKx\r\nFrom: <sip:a@b>;tag=a\r\n"
            "To: <sip:c@d>\r\nCall-ID: c\r\nCSeq: 1 SERVICE\r\nContent-Length: 0\r\n\r\n",
            sent[0].cookie);
    gruu("sip:alice@example.com;gr");
    postEmpty(CMD_Ignore, subject(), kUa);
    settle();
    EXPECT_EQ(state(), "Active");
    // The count covers every recorded message, so a confirmation or a GRUU indication sent in
    // spite of the absent client would raise it above 1.
    EXPECT_EQ(all().size(), 1u) << "nothing but the request left the species";
}

}  // namespace
